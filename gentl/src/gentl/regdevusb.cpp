// The USB device register space.
#include "gentl/src/gentl/regdevusb.h"

#include <cstring>
#include <string>

#include "gentl/src/gentl/deviceusb.h"
#include "gentl/src/gentl/errordata.h"
#include "gentl/src/gentl/infoutils.h"
#include "gentl/src/gentl/messages.h"
#include "gentl/src/logging/Logger.h"
#include "hal/include/HalByteOrder.h"

namespace GenTL {
namespace {

// Serves reads and writes on a USB device's own port by switching on the address. Reads come from
// the device object, from the camera's bootstrap registers through ReadCamera, or from the
// settings map; writes change the map alone and never reach the camera. Addresses without a case
// go on to DevRegisters. The constructor fills the map from the archive and the destructor saves
// it, so the map is the only state that lasts between calls.
constexpr const char* kRead = "GenTL::UsbDevRegisters::Read";
constexpr const char* kWrite = "GenTL::UsbDevRegisters::Write";

// USB3 Vision bootstrap registers behind the space's live registers.
constexpr uint64_t kCameraDeviceVersion = 0x00C4;
constexpr uint64_t kCameraUserId = 0x0184;
constexpr uint64_t kCameraSbrmAddress = 0x01D8;
// An offset from the address that the camera reports in the register above, not an address of its
// own.
constexpr uint64_t kSbrmCurrentSpeed = 0x40;
constexpr size_t kTextRegisterSize = 64;

uint32_t U32(size_t value) { return static_cast<uint32_t>(value); }

}  // namespace

UsbDevRegisters::UsbDevRegisters(std::shared_ptr<DeviceUsb> device) {
    // Must not be null: Usb() and ReadCamera dereference it without a check.
    device_ = std::move(device);
    SettingsMap loaded;
    SettingsArchive::UsbDevice().Load(loaded);
    settings_ = FromSettingsMap<UsbDevRegisterSpace>(loaded);
}

// The device is still held during the save, because the base class releases device_ only after
// this body.
UsbDevRegisters::~UsbDevRegisters() { SettingsArchive::UsbDevice().Save(ToSettingsMap(settings_)); }

// The constructor takes only a DeviceUsb, which is what makes the unchecked downcast valid.
DeviceUsb& UsbDevRegisters::Usb() const { return static_cast<DeviceUsb&>(*device_); }

// A key that is missing, or holds a value of another kind, reads as 0 or the empty text.
uint64_t UsbDevRegisters::Unsigned(UsbDevRegisterSpace key) {
    // A value of another kind gives a null pointer here, not an exception. Looking up a missing
    // key with [] also inserts it, so reading a setting can add an entry to the map.
    const uint64_t* value = boost::get<uint64_t>(&settings_[key]);
    return value != nullptr ? *value : 0;
}

std::string UsbDevRegisters::Text(UsbDevRegisterSpace key) {
    const std::string* value = boost::get<std::string>(&settings_[key]);
    return value != nullptr ? *value : std::string();
}

// The address is 64 bits wide because the link speed read uses an address supplied by the camera.
int32_t UsbDevRegisters::ReadCamera(uint64_t address, void* buffer, size_t size, const char* failure) {
    const int32_t result = device_->ReadRemotePort(address, buffer, &size);
    if (result != GC_ERR_SUCCESS) {
        return GENTL_ERROR(result, Translate(failure), kRead);
    }
    return GC_ERR_SUCCESS;
}

int32_t UsbDevRegisters::Read(uint64_t iAddress, void* pBuffer, size_t* piSize) {
    if (piSize == nullptr) {
        return GENTL_ERROR(GC_ERR_INVALID_PARAMETER, MsgInvalidParameterNull("size_t* piSize"), kRead);
    }
    if (pBuffer == nullptr) {
        return GENTL_ERROR(GC_ERR_INVALID_PARAMETER, MsgInvalidParameterNull("void *pBuffer"), kRead);
    }
    switch (iAddress) {
        case kUsbRegDeviceInstanceId: {
            const std::string id = Usb().GetDeviceInstanceId();
            // The closing zero counts: an ID of 10 characters needs 11 bytes, and a size of 10 is
            // refused. On success the caller's size is left unchanged.
            const size_t needed = id.size() + 1;
            if (*piSize < needed) {
                return GENTL_ERROR(GC_ERR_INVALID_PARAMETER,
                                   MsgInvalidParameterExpectedGreater("size_t *piSize", U32(*piSize), U32(needed)),
                                   kRead);
            }
            std::memcpy(pBuffer, id.c_str(), needed);
            GENTL_LOG_TRACE(LogPriority::Debug, kRead);
            return GC_ERR_SUCCESS;
        }
        case kDevRegDeviceVersion:
        case kDevRegUserId: {
            const bool version = iAddress == kDevRegDeviceVersion;
            char text[kTextRegisterSize] = {};
            // Both texts take the same path, and a failed read of either is returned as an error;
            // a missing user ID is not replaced by an empty text as it is for GigE.
            if (const int32_t result =
                    ReadCamera(version ? kCameraDeviceVersion : kCameraUserId, text, sizeof text,
                               version ? "Error reading from remote port for DeviceVersion"
                                       : "Error reading from remote port for DeviceUserId")) {
                return result;
            }
            // The bounded search covers a camera text that uses all 64 bytes and so has no closing
            // zero.
            return InfoUtils::SetInfoBuffer(std::string(text, strnlen(text, sizeof text)), pBuffer, piSize);
        }
        case kUsbRegLinkSpeed: {
            constexpr const char* kFailure = "Error reading from remote port for DeviceLinkSpeed";
            unsigned char address[8] = {};
            // The speed takes two reads, because its register lies at a place that the camera
            // itself reports. If the first read gives 0x10000, the second reads four bytes at
            // 0x10040. A failure of either returns before the client's buffer is touched.
            if (const int32_t result = ReadCamera(kCameraSbrmAddress, address, sizeof address, kFailure)) {
                return result;
            }
            unsigned char speed[4] = {};
            if (const int32_t result = ReadCamera(hal_load_le64(address) + kSbrmCurrentSpeed, speed, sizeof speed, kFailure)) {
                return result;
            }
            // USB3 Vision registers are little-endian, so the bytes are decoded explicitly and the
            // result does not depend on the host's byte order.
            return InfoUtils::SetInfoBuffer(hal_load_le32(speed), pBuffer, piSize);
        }
        case kUsbRegSetting0:
        case kUsbRegSetting1:
            return InfoUtils::SetInfoBuffer(Unsigned(static_cast<UsbDevRegisterSpace>(iAddress)), pBuffer, piSize);
        case kUsbRegTextSetting0:
        case kUsbRegTextSetting1:
            return SetTextSetting(Text(static_cast<UsbDevRegisterSpace>(iAddress)), pBuffer, piSize);
        case kUsbRegIsU3V:
            return InfoUtils::SetInfoBuffer(static_cast<bool8_t>(Usb().GetIsU3V() != 0 ? 1 : 0), pBuffer, piSize);
        default:
            return DevRegisters::Read(iAddress, pBuffer, piSize);
    }
}

int32_t UsbDevRegisters::Write(uint64_t iAddress, const void* pBuffer, size_t* piSize) {
    if (piSize == nullptr) {
        return GENTL_ERROR(GC_ERR_INVALID_PARAMETER, MsgInvalidParameterNull("size_t* piSize"), kWrite);
    }
    if (pBuffer == nullptr) {
        return GENTL_ERROR(GC_ERR_INVALID_PARAMETER, MsgInvalidParameterNull("void *pBuffer"), kWrite);
    }
    switch (iAddress) {
        case kUsbRegSetting0:
        case kUsbRegSetting1: {
            uint32_t value = 0;
            if (*piSize < sizeof value) {
                return GENTL_ERROR(GC_ERR_INVALID_PARAMETER,
                                   MsgInvalidParameterExpectedLess("size_t *piSize", U32(*piSize), U32(sizeof value)),
                                   kWrite);
            }
            std::memcpy(&value, pBuffer, sizeof value);
            // Widened to uint64_t because Unsigned finds only that type. Bytes after the first
            // four are ignored.
            settings_[static_cast<UsbDevRegisterSpace>(iAddress)] = uint64_t{value};
            GENTL_LOG_TRACE(LogPriority::Debug, kWrite);
            return GC_ERR_SUCCESS;
        }
        case kUsbRegTextSetting0:
        case kUsbRegTextSetting1: {
            const char* text = static_cast<const char*>(pBuffer);
            const void* end = std::memchr(text, '\0', *piSize);
            // Without a zero in the buffer the whole size is taken as text, so the client need not
            // send a terminator. A leading zero stores the empty text.
            const size_t length = end != nullptr ? static_cast<size_t>(static_cast<const char*>(end) - text) : *piSize;
            settings_[static_cast<UsbDevRegisterSpace>(iAddress)] = std::string(text, length);
            GENTL_LOG_TRACE(LogPriority::Debug, kWrite);
            return GC_ERR_SUCCESS;
        }
        default:
            return DevRegisters::Write(iAddress, pBuffer, piSize);
    }
}

}  // namespace GenTL
