// The maker-protocol USB device module: identity from the camera driver's configuration
// information, register access in quadlets over the camera driver, no device events.
#include "gentl/src/gentl/devicekdxusb.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "gentl/src/gentl/errordata.h"
#include "gentl/src/gentl/messages.h"
#include "gentl/src/gentl/translater.h"
#include "gentl/src/logging/Logger.h"
#include "hal/include/HalStatus.h"

namespace GenTL {
namespace {

// Presents a USB camera that speaks the maker's own protocol as a GenTL device whose registers are
// reached through the camera driver. The constructor does the identity work once: it reads the
// texts, sets the access status and adds the data stream. Afterwards each remote port read or
// write passes the same argument check and is then cut into pieces the driver call can carry, with
// HAL statuses translated to GenTL codes on the way out. Event calls are all refused with "not
// implemented".
constexpr const char* kUnknown = "unknown";
constexpr uint32_t kTextSize = 256;
// Quadlets per HAL call: the byte count of one request fits in 16 bits.
constexpr uint64_t kMaxQuadletsPerCall = 16383;
constexpr uint64_t kAddressMask = 0xFFFFFFFFFFFFull;  // the camera's 48-bit address space

// The camera's serial number (decimal), vendor and model texts from the camera driver.
int32_t GetConfigInfoFromUsbDev(const UsbHal& hal, UsbCameraInfo* camera, std::string* id, std::string* vendor,
                                std::string* model) {
    // The driver fills five numbers, of which only the one at index 2 is used, as the device id.
    uint32_t numbers[5] = {0, 0, 0, 0, 0};
    char vendorText[kTextSize] = {};
    char modelText[kTextSize] = {};
    // The sizes go in as the buffers' capacities. What the call leaves in them is not used, as the
    // text lengths are measured below.
    uint32_t vendorSize = kTextSize;
    uint32_t modelSize = kTextSize;
    const uint32_t status = hal.readDeviceInfo(camera, numbers, vendorText, modelText, &vendorSize, &modelSize);
    if (status != HAL_OK) {
        GENTL_LOG_TRACE(LogPriority::Info, "GenTL::(anonymous namespace)::GetConfigInfoFromUsbDev");
        return TranslateHalError(status);
    }
    // strnlen stops at the buffer's end, so a text that fills all 256 bytes without a terminator
    // is still read within bounds.
    vendor->assign(vendorText, strnlen(vendorText, sizeof vendorText));
    model->assign(modelText, strnlen(modelText, sizeof modelText));
    *id = std::to_string(numbers[2]);
    return GC_ERR_SUCCESS;
}

// Takes the caller's name so that the error names the event call that was refused and not this
// helper.
int32_t Refuse(const char* function) { return GENTL_ERROR(GC_ERR_NOT_IMPLEMENTED, MsgNotImplemented(), function); }

// Checks a quadlet access: buffer and size given, the size whole quadlets.
int32_t CheckQuadletAccess(const void* pBuffer, const size_t* piSize, const char* function) {
    if (piSize == nullptr) {
        return GENTL_ERROR(GC_ERR_INVALID_PARAMETER, MsgInvalidParameterNull("size_t *piSize"), function);
    }
    // A null buffer is refused even when the size is 0.
    if (pBuffer == nullptr) {
        return GENTL_ERROR(GC_ERR_INVALID_PARAMETER, MsgInvalidParameterNull("void *pBuffer"), function);
    }
    if (*piSize % 4 != 0) {
        return GENTL_ERROR(GC_ERR_INVALID_PARAMETER,
                           MsgInvalidParameterValue("size_t *piSize", static_cast<uint32_t>(*piSize)), function);
    }
    return GC_ERR_SUCCESS;
}

// Runs an access in calls of at most kMaxQuadletsPerCall quadlets at ascending addresses; the
// first failing call ends it with its status.
template <class Call>
uint32_t InQuadletPieces(uint64_t address, size_t size, Call call) {
    // Relies on CheckQuadletAccess having refused sizes that are not a multiple of 4; a remainder
    // would be dropped here.
    const uint64_t total = size / 4;
    uint64_t done = 0;
    uint32_t status = HAL_OK;
    // The body runs before the test, so a size of 0 still makes one call with a count of 0, and
    // its status is the result.
    do {
        // For 100000 bytes (25000 quadlets) the first call takes 16383 and the second the
        // remaining 8617, at byte offset 65532.
        const uint64_t count = std::min(total - done, kMaxQuadletsPerCall);
        // The sum is made in 64 bits so that a carry out of the low word reaches the high part:
        // 0x1FFFFFFFC plus 4 gives low 0, high 2. The mask keeps the high part within 16 bits.
        const uint64_t at = (address + done * 4) & kAddressMask;
        status = call(static_cast<uint32_t>(at), static_cast<uint16_t>(at >> 32), done * 4,
                      static_cast<uint32_t>(count));
        done += count;
    } while (status == HAL_OK && done < total);
    return status;
}

}  // namespace

DeviceKdxUsb::DeviceKdxUsb(UsbCameraInfo* camera) : DeviceUsb(camera, true) {
    SetIsU3V(0);
    hal_.setFlag(Camera(), 0);
    std::string id;
    std::string vendor;
    std::string model;
    // The three texts stand or fall together: the helper assigns them only on success, and a
    // failure does not stop the construction.
    if (GetConfigInfoFromUsbDev(hal_, Camera(), &id, &vendor, &model) != GC_ERR_SUCCESS) {
        id = vendor = model = kUnknown;
    }
    SetText(deviceId_, id);
    SetText(vendorName_, vendor);
    SetText(modelName_, model);
    // Starts at 0 because the call's status is not looked at; if nothing is stored here, the
    // camera counts as not being in updater mode.
    uint8_t updater = 0;
    hal_.readStatusRegister(Camera(), &updater);
    updaterMode_ = updater != 0 ? 1 : 0;
    accessStatus_ = DEVICE_ACCESS_STATUS_READWRITE;
    SetText(tlType_, "Custom");
    SetText(displayName_, "KDX Protocol Usb3 Camera");
    SetText(driverName_, GetUsbDriverName());
    AddDataStream();
}

DeviceKdxUsb::~DeviceKdxUsb() = default;

int32_t DeviceKdxUsb::HalRegisterEvent() { return Refuse("GenTL::DeviceKdxUsb::HalRegisterEvent"); }
int32_t DeviceKdxUsb::HalUnregisterEvent() { return Refuse("GenTL::DeviceKdxUsb::HalUnregisterEvent"); }
int32_t DeviceKdxUsb::HalEventWait(void*, size_t*, uint64_t) { return Refuse("GenTL::DeviceKdxUsb::HalEventWait"); }
int32_t DeviceKdxUsb::HalEventKill() { return Refuse("GenTL::DeviceKdxUsb::HalEventKill"); }
int32_t DeviceKdxUsb::HalEventFlush() { return Refuse("GenTL::DeviceKdxUsb::HalEventFlush"); }
int32_t DeviceKdxUsb::HalEventMaxSize(size_t*) { return Refuse("GenTL::DeviceKdxUsb::HalEventMaxSize"); }

int32_t DeviceKdxUsb::ReadRemotePort(uint64_t iAddress, void* pBuffer, size_t* piSize) {
    constexpr const char* kFunction = "GenTL::DeviceKdxUsb::ReadRemotePort";
    // GC_ERR_SUCCESS is 0, so any nonzero result is a refusal and is returned before the HAL is
    // called.
    if (const int32_t refused = CheckQuadletAccess(pBuffer, piSize, kFunction)) {
        return refused;
    }
    auto* bytes = static_cast<unsigned char*>(pBuffer);
    const uint32_t status =
        InQuadletPieces(iAddress, *piSize, [&](uint32_t low, uint16_t high, uint64_t offset, uint32_t count) {
            // The offset counts bytes while the count is in quadlets, hence the byte pointer.
            return hal_.readMem(Camera(), low, high, bytes + offset, count);
        });
    GENTL_LOG_TRACE(LogPriority::Info, kFunction);
    // If a later piece fails, the earlier ones are already in pBuffer, and *piSize keeps the
    // requested size.
    return TranslateHalError(status);
}

int32_t DeviceKdxUsb::WriteRemotePort(uint64_t iAddress, const void* pBuffer, size_t* piSize) {
    constexpr const char* kFunction = "GenTL::DeviceKdxUsb::WriteRemotePort";
    if (const int32_t refused = CheckQuadletAccess(pBuffer, piSize, kFunction)) {
        return refused;
    }
    const auto* bytes = static_cast<const unsigned char*>(pBuffer);
    const uint32_t status =
        InQuadletPieces(iAddress, *piSize, [&](uint32_t low, uint16_t high, uint64_t offset, uint32_t count) {
            return hal_.writeMem(Camera(), low, high, bytes + offset, count);
        });
    GENTL_LOG_TRACE(LogPriority::Info, kFunction);
    // A write of several pieces is not atomic: pieces sent before a failing one are not undone.
    return TranslateHalError(status);
}

}  // namespace GenTL
