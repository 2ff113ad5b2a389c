// The GenTL system (transport-layer) module: one per TLOpen, owned only by its system handle.
// It owns the interface list (GigE interfaces first, then USB). The operations after the port
// operations are called by the TL exports under the system handle's mutex.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "gentl/src/gentl/gentlmodule.h"

namespace GenTL {

class Interface;

class System : public GenTLModule {
public:
    System();
    ~System() override;

    // The system has no port of its own: each answers GC_ERR_NOT_IMPLEMENTED.
    int32_t GetPortURL(char* sURL, size_t* piSize) override;
    int32_t GetNumPortURLs(uint32_t* piNumURLs) override;
    int32_t GetPortURLInfo(uint32_t iURLIndex, URL_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer,
                           size_t* piSize) override;
    int32_t ReadPort(uint64_t iAddress, void* pBuffer, size_t* piSize) override;
    int32_t WritePort(uint64_t iAddress, const void* pBuffer, size_t* piSize) override;
    int32_t GetPortInfo(PORT_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer, size_t* piSize) override;

    virtual int32_t Open();
    virtual int32_t Close();
    virtual int32_t GetNumInterfaces(uint32_t* piNumIfaces);
    virtual int32_t GetInterfaceID(uint32_t iIndex, char* sIfaceID, size_t* piSize);
    virtual int32_t GetInterfaceInfo(const char* sIfaceID, INTERFACE_INFO_CMD iInfoCmd, INFO_DATATYPE* piType,
                                     void* pBuffer, size_t* piSize);
    virtual int32_t OpenInterface(const char* sIfaceID, IF_HANDLE* phIface);
    virtual int32_t UpdateInterfaceList(bool8_t* pbChanged, uint64_t iTimeout);

protected:
    std::vector<std::shared_ptr<Interface>> interfaces_;  // creation order; index = position
};

}  // namespace GenTL
