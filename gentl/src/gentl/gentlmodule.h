// The common base of the system, interface, device, remote-device and data-stream modules: the
// six port operations that the port exports (GCReadPort and its companions) call on whatever
// module a handle holds. Modules are owned through shared pointers (a parent's list, a handle, a
// call in progress) and die with their last owner.
#pragma once

#include <cstddef>
#include <cstdint>

#include "gentl/include/TessarineGenTL.h"

namespace GenTL {

class GenTLModule {
public:
    virtual ~GenTLModule() = default;
    virtual int32_t GetPortURL(char* sURL, size_t* piSize) = 0;
    virtual int32_t GetNumPortURLs(uint32_t* piNumURLs) = 0;
    virtual int32_t GetPortURLInfo(uint32_t iURLIndex, URL_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer,
                                   size_t* piSize) = 0;
    virtual int32_t ReadPort(uint64_t iAddress, void* pBuffer, size_t* piSize) = 0;
    virtual int32_t WritePort(uint64_t iAddress, const void* pBuffer, size_t* piSize) = 0;
    virtual int32_t GetPortInfo(PORT_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer, size_t* piSize) = 0;
};

}  // namespace GenTL
