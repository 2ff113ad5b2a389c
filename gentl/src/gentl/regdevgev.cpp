// The GigE device register space.
#include "gentl/src/gentl/regdevgev.h"

#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "gentl/src/gentl/devicegev.h"
#include "gentl/src/gentl/errordata.h"
#include "gentl/src/gentl/infoutils.h"
#include "gentl/src/gentl/messages.h"
#include "gentl/src/logging/Logger.h"

namespace GenTL {
namespace {

// Serves reads and writes on a GigE device's own port by switching on the address. A read is
// answered from one of three sources: the device object, a live read of the camera through
// ReadCamera or ReadRemotePort, or the settings map; addresses without a case go on to
// DevRegisters. Writes reach the device object or the map, and a changed time-out or retry count
// is also passed on through ApplyAsyncTimeout. The map is filled in the constructor and handed
// back to the archive in the destructor, so a written setting stays in memory until then.
constexpr const char* kRead = "GenTL::GevDevRegisters::Read";
constexpr const char* kWrite = "GenTL::GevDevRegisters::Write";

// GigE Vision bootstrap registers behind the space's live registers.
constexpr uint32_t kCameraVersion = 0x0000;
constexpr uint32_t kCameraDeviceMode = 0x0004;
constexpr uint32_t kCameraDeviceVersion = 0x0088;
constexpr uint32_t kCameraUserName = 0x00E8;
constexpr uint32_t kCameraLinkSpeed = 0x0670;
constexpr uint32_t kCameraCcp = 0x0A00;

// These lengths serve both as the size of the local text buffer and as the number of bytes asked
// from the camera, so the two stay equal.
constexpr size_t kDeviceVersionSize = 32;
constexpr size_t kUserNameSize = 16;

uint32_t U32(size_t value) { return static_cast<uint32_t>(value); }

// The first four bytes of a write; refuses a shorter buffer.
int32_t FirstWord(const void* pBuffer, const size_t* piSize, uint32_t* value) {
    // The buffer may be longer than four bytes; what follows the first word is ignored. The
    // caller's size is left as it was.
    if (*piSize < sizeof *value) {
        return GENTL_ERROR(GC_ERR_INVALID_PARAMETER,
                           MsgInvalidParameterExpectedLess("size_t *piSize", U32(*piSize), U32(sizeof *value)),
                           kWrite);
    }
    // Copied bytewise because a client's buffer need not be aligned for a uint32_t.
    std::memcpy(value, pBuffer, sizeof *value);
    return GC_ERR_SUCCESS;
}

}  // namespace

GevDevRegisters::GevDevRegisters(std::shared_ptr<DeviceGev> device) {
    // Assigned in the body because device_ belongs to the base class, whose constructor takes no
    // arguments. The pointer must not be null, since Gev() and ReadCamera dereference it
    // unchecked.
    device_ = std::move(device);
    SettingsMap loaded;
    SettingsArchive::GevDevice().Load(loaded);
    // Loading only fills the map. The saved time-out and retry count reach the device when
    // ApplyAsyncTimeout is called, which the constructor does not do.
    settings_ = FromSettingsMap<GevDevRegisterSpace>(loaded);
}

// The body runs before the base class releases device_, so the device is still held while the
// settings are saved.
GevDevRegisters::~GevDevRegisters() { SettingsArchive::GevDevice().Save(ToSettingsMap(settings_)); }

// The downcast holds because the constructor accepts nothing but a DeviceGev.
DeviceGev& GevDevRegisters::Gev() const { return static_cast<DeviceGev&>(*device_); }

// A key that is missing, or holds a value of another kind, reads as 0 or the empty text.
uint64_t GevDevRegisters::Unsigned(GevDevRegisterSpace key) {
    // The pointer form of boost::get gives null for another kind of value instead of throwing. The
    // [] operator adds an entry for a missing key, so this method cannot be const and even a read
    // can enlarge the map that the destructor saves.
    const uint64_t* value = boost::get<uint64_t>(&settings_[key]);
    return value != nullptr ? *value : 0;
}

std::string GevDevRegisters::Text(GevDevRegisterSpace key) {
    const std::string* value = boost::get<std::string>(&settings_[key]);
    return value != nullptr ? *value : std::string();
}

int32_t GevDevRegisters::ReadCamera(uint32_t address, void* buffer, size_t size, const char* failure) {
    // The size is a by-value parameter, so whatever the port writes to it stays in this call and
    // the client's piSize is untouched.
    const int32_t result = device_->ReadRemotePort(address, buffer, &size);
    if (result != GC_ERR_SUCCESS) {
        return GENTL_ERROR(result, Translate(failure), kRead);
    }
    return GC_ERR_SUCCESS;
}

int32_t GevDevRegisters::Read(uint64_t iAddress, void* pBuffer, size_t* piSize) {
    if (piSize == nullptr) {
        return GENTL_ERROR(GC_ERR_INVALID_PARAMETER, MsgInvalidParameterNull("size_t* piSize"), kRead);
    }
    if (pBuffer == nullptr) {
        return GENTL_ERROR(GC_ERR_INVALID_PARAMETER, MsgInvalidParameterNull("void *pBuffer"), kRead);
    }
    DeviceGev& device = Gev();
    uint32_t word = 0;
    // Switching on the plain integer lets labels of both address enums stand together. The device
    // version and user ID are caught here, so the base class does not get them for a GigE device.
    switch (iAddress) {
        case kGevRegIpAddress:
            return SetBuffer(device.GetIPAddress(), pBuffer, piSize);
        case kGevRegSubnetMask:
            return SetBuffer(device.GetSubnetMask(), pBuffer, piSize);
        case kGevRegGateway:
            return SetBuffer(device.GetGateway(), pBuffer, piSize);
        case kGevRegMacAddress:
            // The high part is widened before the shift; shifting a 32-bit value by 32 would be
            // undefined. High 0x0011 and low 0x22334455 give 0x0000001122334455.
            return SetBuffer((uint64_t{device.GetMACAddressHigh()} << 32) | device.GetMACAddressLow(), pBuffer,
                             piSize);
        case kGevRegLinkSpeed:
        case kGevRegVersion:
        case kGevRegCcp: {
            const uint32_t camera = iAddress == kGevRegLinkSpeed ? kCameraLinkSpeed
                                    : iAddress == kGevRegVersion ? kCameraVersion
                                                                 : kCameraCcp;
            const char* failure = iAddress == kGevRegLinkSpeed ? "Unable to read remote port for GEV Link Speed"
                                  : iAddress == kGevRegVersion ? "Error reading remote port for Gev Version"
                                                               : "Error reading remote port for Gev CCP";
            // The camera is read into a local word first, so a failed read leaves the client's
            // buffer unwritten. The word is passed on without a byte swap, unlike the device mode
            // below.
            if (const int32_t result = ReadCamera(camera, &word, sizeof word, failure)) {
                return result;
            }
            return SetBuffer(word, pBuffer, piSize);
        }
        case kGevRegMulticastReceiver: {
            bool8_t receiver = 0;
            if (const int32_t result = device.GetIsReceiverMode(&receiver)) {
                return GENTL_ERROR(result, Translate("Error getting receiver mode"), kRead);
            }
            // Answered with the four bytes that a write of the register takes.
            return InfoUtils::SetInfoBuffer(static_cast<uint32_t>(receiver ? 1 : 0), pBuffer, piSize);
        }
        case kGevRegSetting0:
        case kGevRegSetting1:
            return SetBuffer(Unsigned(static_cast<GevDevRegisterSpace>(iAddress)), pBuffer, piSize);
        case kGevRegTextSetting0:
        case kGevRegTextSetting1: {
            const int32_t result = SetTextSetting(Text(static_cast<GevDevRegisterSpace>(iAddress)), pBuffer, piSize);
            GENTL_LOG_TRACE(LogPriority::Debug, kRead);
            return result;
        }
        case kGevRegDeviceModeBigEndian:
            if (const int32_t result =
                    ReadCamera(kCameraDeviceMode, &word, sizeof word, "Error reading remote port for Device Mode")) {
                return result;
            }
            // The word arrives in network order and has to be swapped before its top bit can be
            // taken. Camera bytes 80 00 00 01 become 0x80000001 after ntohl on any host, and the
            // shift by 31 leaves 1; bytes 00 00 00 01 give 0.
            return InfoUtils::SetInfoBuffer(static_cast<uint32_t>((ntohl(word) >> 31) & 1u), pBuffer, piSize);
        case kGevRegGvcpTimeout:
        case kGevRegGvcpRetryCount:
            return InfoUtils::SetInfoBuffer(Unsigned(static_cast<GevDevRegisterSpace>(iAddress)), pBuffer, piSize);
        case kGevRegControlPort:
            return SetBuffer(device.GetControlPort(), pBuffer, piSize);
        case kGevRegPacketSize:
            return SetBuffer(device.GetPacketSize(), pBuffer, piSize);
        case kGevRegLinkSpeedSupported:
            return InfoUtils::SetInfoBuffer(static_cast<bool8_t>(device.GetCapabilityFlag() ? 1 : 0), pBuffer,
                                            piSize);
        case kGevRegWrongSubnet:
            return InfoUtils::SetInfoBuffer(static_cast<bool8_t>(device.GetIsWrongSubnet() ? 1 : 0), pBuffer,
                                            piSize);
        case kDevRegDeviceVersion: {
            char text[kDeviceVersionSize] = {};
            if (const int32_t result = ReadCamera(kCameraDeviceVersion, text, sizeof text,
                                                  "Error reading remote port for DeviceVersion")) {
                return result;
            }
            // A text that fills all 32 bytes has no closing zero, so the search for its end is
            // bounded by the array. "1.0" followed by zeros gives a length of 3.
            return InfoUtils::SetInfoBuffer(std::string(text, strnlen(text, sizeof text)), pBuffer, piSize);
        }
        case kDevRegUserId: {
            char text[kUserNameSize] = {};
            size_t size = sizeof text;
            // Calls the port directly because ReadCamera would turn a failure into an error. Every
            // failure code takes this branch, so an empty answer can also mean that the camera
            // could not be reached.
            if (device.ReadRemotePort(kCameraUserName, text, &size) != GC_ERR_SUCCESS) {
                // Cameras without the user-defined name register answer the empty text.
                GENTL_LOG_TRACE(LogPriority::Info, kRead);
                return InfoUtils::SetInfoBuffer(std::string(), pBuffer, piSize);
            }
            return InfoUtils::SetInfoBuffer(std::string(text, strnlen(text, sizeof text)), pBuffer, piSize);
        }
        default:
            return DevRegisters::Read(iAddress, pBuffer, piSize);
    }
}

int32_t GevDevRegisters::Write(uint64_t iAddress, const void* pBuffer, size_t* piSize) {
    if (piSize == nullptr) {
        return GENTL_ERROR(GC_ERR_INVALID_PARAMETER, MsgInvalidParameterNull("size_t* piSize"), kWrite);
    }
    if (pBuffer == nullptr) {
        return GENTL_ERROR(GC_ERR_INVALID_PARAMETER, MsgInvalidParameterNull("void *pBuffer"), kWrite);
    }
    uint32_t value = 0;
    switch (iAddress) {
        case kGevRegMulticastReceiver: {
            if (const int32_t refused = FirstWord(pBuffer, piSize, &value)) {
                return refused;
            }
            // Any nonzero word switches the mode on: 5 is passed as 1.
            if (const int32_t result = Gev().SetIsReceiverMode(value != 0 ? 1 : 0)) {
                return result;
            }
            GENTL_LOG_TRACE(LogPriority::Debug, kWrite);
            return GC_ERR_SUCCESS;
        }
        case kGevRegSetting0:
        case kGevRegSetting1:
        case kGevRegGvcpTimeout:
        case kGevRegGvcpRetryCount: {
            if (const int32_t refused = FirstWord(pBuffer, piSize, &value)) {
                return refused;
            }
            // Stored as uint64_t because Unsigned asks for exactly that type; a value kept as
            // another kind would read back as 0.
            settings_[static_cast<GevDevRegisterSpace>(iAddress)] = uint64_t{value};
            if (iAddress == kGevRegGvcpTimeout || iAddress == kGevRegGvcpRetryCount) {
                // The new value is already in the map when it is applied, so it stays there even
                // if the device refuses it. Setting both registers makes two calls, and the first
                // one still carries the old value of the other register.
                return ApplyAsyncTimeout();
            }
            GENTL_LOG_TRACE(LogPriority::Debug, kWrite);
            return GC_ERR_SUCCESS;
        }
        case kGevRegTextSetting0:
        case kGevRegTextSetting1: {
            const char* text = static_cast<const char*>(pBuffer);
            const void* end = std::memchr(text, '\0', *piSize);
            // The text ends at its first zero or, without one, at the given size. Eight bytes
            // starting with "cam" and a zero store 3 characters; eight bytes without a zero store
            // all 8.
            const size_t length = end != nullptr ? static_cast<size_t>(static_cast<const char*>(end) - text) : *piSize;
            settings_[static_cast<GevDevRegisterSpace>(iAddress)] = std::string(text, length);
            GENTL_LOG_TRACE(LogPriority::Debug, kWrite);
            return GC_ERR_SUCCESS;
        }
        case kGevRegDiscoverPacketSize: {
            if (const int32_t refused = FirstWord(pBuffer, piSize, &value)) {
                return refused;
            }
            // Only the value 1 starts the discovery. Other values succeed and do nothing.
            if (value == 1) {
                if (const int32_t result = Gev().DiscoverMaxPacketSize()) {
                    return GENTL_ERROR(result, Translate("Error discovering maximum packet size"), kWrite);
                }
                GENTL_LOG_TRACE(LogPriority::Debug, kWrite);
            }
            return GC_ERR_SUCCESS;
        }
        default:
            return DevRegisters::Write(iAddress, pBuffer, piSize);
    }
}

int32_t GevDevRegisters::ApplyAsyncTimeout() {
    // Both values are sent together, and one that was never set goes out as 0. The casts keep the
    // low 32 bits, which loses nothing for values stored by Write, since it takes a 32-bit word.
    return Gev().SetAsyncTimeout(static_cast<uint32_t>(Unsigned(kGevRegGvcpTimeout)),
                                 static_cast<uint32_t>(Unsigned(kGevRegGvcpRetryCount)));
}

}  // namespace GenTL
