// Typed answers into a caller's buffer (the GenTL info protocol) for one value.
//
// How to use it:
//     return GenTL::InfoUtils::SetInfoBuffer(std::string("Device"), piType, pBuffer, piSize);
//     return GenTL::InfoUtils::SetInfoBuffer(static_cast<GenTL::bool8_t>(1), pBuffer, piSize); // register read
//     return GenTL::InfoUtils::GetPortInfo("Interface", iInfoCmd, piType, pBuffer, piSize);
// Rules: null piType (four-argument forms) or null piSize gives GC_ERR_INVALID_PARAMETER; a null
// buffer is a size query (*piSize = needed, *piType untouched, 0); *piSize below the needed size
// gives GC_ERR_INVALID_BUFFER; otherwise the value's bytes (a text with its zero) are written,
// *piSize becomes the needed size and *piType the value's data type. Failures write nothing.
// Pass a bool8_t, never a bool (bool would pick the 32-bit overload, so it is refused).
#pragma once

#include <cstdint>
#include <string>

#include "gentl/include/TessarineGenTL.h"

namespace GenTL {

class InfoUtils {
public:
    static int32_t SetInfoBuffer(const std::string& value, INFO_DATATYPE* piType, void* pBuffer, size_t* piSize);
    static int32_t SetInfoBuffer(bool8_t value, INFO_DATATYPE* piType, void* pBuffer, size_t* piSize);
    static int32_t SetInfoBuffer(uint32_t value, INFO_DATATYPE* piType, void* pBuffer, size_t* piSize);
    static int32_t SetInfoBuffer(int32_t value, INFO_DATATYPE* piType, void* pBuffer, size_t* piSize);
    static int32_t SetInfoBuffer(uint64_t value, INFO_DATATYPE* piType, void* pBuffer, size_t* piSize);
    static int32_t SetInfoBuffer(bool value, INFO_DATATYPE* piType, void* pBuffer, size_t* piSize) = delete;

    // Register reads: the same answers without the data type.
    static int32_t SetInfoBuffer(const std::string& value, void* pBuffer, size_t* piSize);
    static int32_t SetInfoBuffer(bool8_t value, void* pBuffer, size_t* piSize);
    static int32_t SetInfoBuffer(uint32_t value, void* pBuffer, size_t* piSize);
    static int32_t SetInfoBuffer(int32_t value, void* pBuffer, size_t* piSize);
    static int32_t SetInfoBuffer(uint64_t value, void* pBuffer, size_t* piSize);
    static int32_t SetInfoBuffer(bool value, void* pBuffer, size_t* piSize) = delete;

    // The port information of a module's own port: PORT_INFO_MODULE answers the port name, the
    // four access commands answer as a port that is readable and writable.
    static int32_t GetPortInfo(const std::string& portName, PORT_INFO_CMD iInfoCmd, INFO_DATATYPE* piType,
                               void* pBuffer, size_t* piSize);
    // The access commands (7..10) of a port that is always readable and writable.
    static int32_t GetPortInfoAccess(PORT_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer, size_t* piSize);
    // The access commands as a device access status allows them.
    static int32_t GetPortInfoAccess(DEVICE_ACCESS_STATUS accessStatus, PORT_INFO_CMD iInfoCmd, INFO_DATATYPE* piType,
                                     void* pBuffer, size_t* piSize);
};

// True when bit (taken modulo 32; 0 = least significant) is set in value.
bool IsBitSet(uint32_t value, uint8_t bit);

}  // namespace GenTL
