// The device information registers of every device module's own port.
#include "gentl/src/gentl/regdev.h"

#include <cstring>

#include "gentl/src/gentl/device.h"
#include "gentl/src/gentl/errordata.h"
#include "gentl/src/gentl/infoutils.h"
#include "gentl/src/gentl/messages.h"
#include "gentl/src/gentl/xmldata.h"
#include "gentl/src/logging/Logger.h"

namespace GenTL {
namespace {

// Serves a device module's registers by address. Read fetches the value behind a known address
// from the device and passes it to InfoUtils::SetInfoBuffer, while the XML description goes
// through ReadDescription, which copies it whole. Write takes the access status address alone and
// hands the value to the device. Both reject null pointers before they look at the address, and
// both need device_ to point to a device. SetBuffer and SetTextSetting are separate helpers with
// their own size rules, which Read does not use.
constexpr const char* kRead = "GenTL::DevRegisters::Read";
constexpr const char* kWrite = "GenTL::DevRegisters::Write";
constexpr const char* kSetBuffer = "GenTL::DevRegisters::SetBuffer";
constexpr const char* kSetTextSetting = "GenTL::DevRegisters::SetTextSetting";

// Narrows a size for message text only; the size checks compare the full size_t. A size of
// 4294967300 would print as 4.
uint32_t U32(size_t value) { return static_cast<uint32_t>(value); }

// Writes exactly sizeof value bytes in the machine's byte order. A larger buffer is accepted and
// its remaining bytes stay untouched, and *piSize is not updated, so the caller must know the
// width. Neither pointer is checked for null here.
template <class T>
int32_t CopyNumber(T value, void* pBuffer, const size_t* piSize) {
    if (*piSize < sizeof value) {
        return GENTL_ERROR(GC_ERR_INVALID_BUFFER,
                           MsgInvalidParameterExpectedGreater("size_t *piSize", U32(*piSize), U32(sizeof value)),
                           kSetBuffer);
    }
    std::memcpy(pBuffer, &value, sizeof value);
    GENTL_LOG_TRACE(LogPriority::Debug, kSetBuffer);
    return GC_ERR_SUCCESS;
}

// The description's text and its terminating zero.
int32_t ReadDescription(const XmlData& xml, void* pBuffer, const size_t* piSize) {
    const std::string& text = xml.GetXmlText();
    // A text of 100 characters needs 101 bytes. A shorter buffer is refused before anything is
    // copied, so no partial description is handed out.
    const size_t needed = text.size() + 1;
    if (*piSize < needed) {
        return GENTL_ERROR(GC_ERR_INVALID_PARAMETER,
                           MsgInvalidParameterExpectedGreater("size_t* piSize", U32(*piSize), U32(needed)), kRead);
    }
    std::memcpy(pBuffer, text.c_str(), needed);
    // Tested after the copy: with GC_ERR_NO_DATA the buffer already holds whatever text the
    // XmlData returned. A buffer that is too short is reported first, even when the path was not
    // found.
    if (xml.GetDirectory() == XmlData::kPathNotFound) {
        return GENTL_ERROR(GC_ERR_NO_DATA, xml.GetFileName() + " file path not found", kRead);
    }
    GENTL_LOG_TRACE(LogPriority::Debug, kRead);
    return GC_ERR_SUCCESS;
}

}  // namespace

// The position in the table is the returned number, so "U3V" gives 8 and reordering or inserting
// names changes what register readers see. The comparison is case-sensitive. An unknown name gives
// 0, the same answer as "Mixed".
uint32_t TLTypeFromString(const std::string& name) {
    static const char* const kNames[] = {"Mixed", "Custom", "GEV", "CL", "IIDC", "UVC",
                                         "CXP",   "CLHS",   "U3V", "Ethernet", "PCI"};
    for (uint32_t i = 0; i < sizeof kNames / sizeof kNames[0]; ++i) {
        if (name == kNames[i]) {
            return i;
        }
    }
    return 0;
}

DevRegisters::~DevRegisters() = default;

// The type of value picks the width: this overload writes 4 bytes and the uint64_t one 8. With
// *piSize at 4, the 64-bit overload answers GC_ERR_INVALID_BUFFER and leaves the buffer alone.
int32_t DevRegisters::SetBuffer(uint32_t value, void* pBuffer, const size_t* piSize) {
    return CopyNumber(value, pBuffer, piSize);
}

int32_t DevRegisters::SetBuffer(uint64_t value, void* pBuffer, const size_t* piSize) {
    return CopyNumber(value, pBuffer, piSize);
}

// A buffer of exactly the text's length gets the bare characters without a terminating zero: "Off"
// with *piSize 3 fills three bytes. Any other size, and an empty text, goes to
// InfoUtils::SetInfoBuffer. The caller must pass a valid piSize, as it is read here unchecked.
int32_t DevRegisters::SetTextSetting(const std::string& text, void* pBuffer, size_t* piSize) {
    if (!text.empty() && *piSize == text.size()) {
        std::memcpy(pBuffer, text.data(), text.size());
        GENTL_LOG_TRACE(LogPriority::Debug, kSetTextSetting);
        return GC_ERR_SUCCESS;
    }
    return InfoUtils::SetInfoBuffer(text, pBuffer, piSize);
}

int32_t DevRegisters::Read(uint64_t iAddress, void* pBuffer, size_t* piSize) {
    if (piSize == nullptr) {
        return GENTL_ERROR(GC_ERR_INVALID_PARAMETER, MsgInvalidParameterNull("size_t* piSize"), kRead);
    }
    // A null buffer is an error here, so a caller cannot ask for the needed size by passing null.
    if (pBuffer == nullptr) {
        return GENTL_ERROR(GC_ERR_INVALID_PARAMETER, MsgInvalidParameterNull("void *pBuffer"), kRead);
    }
    const Device& device = *device_;
    switch (iAddress) {
        case kDevRegDeviceId:
            return InfoUtils::SetInfoBuffer(std::string(device.GetID()), pBuffer, piSize);
        case kDevRegDeviceType:
            // The transport-layer type leaves as its table number, not as the device's string.
            return InfoUtils::SetInfoBuffer(TLTypeFromString(device.GetTLType()), pBuffer, piSize);
        case kDevRegVendorName:
            return InfoUtils::SetInfoBuffer(std::string(device.GetVendor()), pBuffer, piSize);
        case kDevRegModelName:
            return InfoUtils::SetInfoBuffer(std::string(device.GetModel()), pBuffer, piSize);
        case kDevRegDisplayName:
            return InfoUtils::SetInfoBuffer(std::string(device.GetDisplayName()), pBuffer, piSize);
        case kDevRegAccessStatus:
            return InfoUtils::SetInfoBuffer(static_cast<uint32_t>(device.GetDeviceAccessStatus()), pBuffer, piSize);
        case kDevRegDriverName:
            return InfoUtils::SetInfoBuffer(std::string(device.GetDriverName()), pBuffer, piSize);
        case kDevRegUpdaterMode:
            // The cast fixes the type given to SetInfoBuffer, and with it the width of the
            // register.
            return InfoUtils::SetInfoBuffer(static_cast<bool8_t>(device.GetIsUpdaterMode() ? 1 : 0), pBuffer, piSize);
        case kDevRegXmlDescription:
            return ReadDescription(device.GetXmlData(), pBuffer, piSize);
        // The bounds in the message are text only. The cases above decide, so an address between 0
        // and 8328 without a case ends here too.
        default:
            return GENTL_ERROR(GC_ERR_ERROR,
                               MsgInvalidEnumRange("uint64_t iAddress", static_cast<uint32_t>(iAddress), 0, 8328),
                               kRead);
    }
}

int32_t DevRegisters::Write(uint64_t iAddress, const void* pBuffer, size_t* piSize) {
    if (piSize == nullptr) {
        return GENTL_ERROR(GC_ERR_INVALID_PARAMETER, MsgInvalidParameterNull("size_t* piSize"), kWrite);
    }
    if (pBuffer == nullptr) {
        return GENTL_ERROR(GC_ERR_INVALID_PARAMETER, MsgInvalidParameterNull("const void* pBuffer"), kWrite);
    }
    // The address is judged before the size, so a wrong address with a short buffer is reported as
    // a wrong address.
    if (iAddress != kDevRegAccessStatus) {
        return GENTL_ERROR(GC_ERR_INVALID_ADDRESS,
                           MsgInvalidEnumExpectedEqual("uint64_t iAddress", static_cast<uint32_t>(iAddress),
                                                       kDevRegAccessStatus),
                           kWrite);
    }
    if (*piSize < 8) {
        return GENTL_ERROR(GC_ERR_INVALID_BUFFER, MsgInvalidParameterExpectedLess("size_t *piSize", U32(*piSize), 8),
                           kWrite);
    }
    uint32_t status = 0;
    // Copying the bytes avoids any alignment demand on the caller's buffer. The status comes from
    // the first four bytes; the others are not read.
    std::memcpy(&status, pBuffer, sizeof status);
    // The number is cast without a range check, and the device's answer is returned unchanged as
    // the result of the write.
    return device_->SetDeviceAccessStatus(static_cast<DEVICE_ACCESS_STATUS>(status));
}

}  // namespace GenTL
