// The basic USB device module: a camera on an incompatible driver, listed with its device
// instance ID and refused everything that would reach it.
#include "gentl/src/gentl/deviceusbbasic.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "gentl/src/gentl/errordata.h"
#include "gentl/src/gentl/messages.h"

namespace GenTL {
namespace {

// Shared answer of all the overrides below: an error record under the name of the refused
// function, and the not-implemented code. Arguments are never looked at, so null pointers are
// harmless here.
int32_t Refuse(const char* function) { return GENTL_ERROR(GC_ERR_NOT_IMPLEMENTED, MsgNotImplemented(), function); }

}  // namespace

// Uses the protected constructor, which skips the bootstrap reads of a USB3 Vision device; the
// identity is made of fixed texts and what the HAL knows about the driver.
DeviceUsbBasic::DeviceUsbBasic(UsbCameraInfo* camera) : DeviceUsb(camera, true) {
    SetIsU3V(0);
    hal_.setFlag(Camera(), 0);
    // Takes the place of the serial number, which is not read here. An ID longer than the field is
    // cut, and a failed query leaves it empty.
    SetText(deviceId_, GetDeviceInstanceId());
    SetText(vendorName_, "unknown");
    SetText(modelName_, "unknown");
    SetText(tlType_, "Custom");
    SetText(displayName_, "DISPLAYNAME_INCOMPATIBLE_DRIVER");
    accessStatus_ = DEVICE_ACCESS_STATUS_NOACCESS;
    SetText(driverName_, GetUsbDriverName());
    driverCompatible_ = 0;
    AddDataStream();
}

DeviceUsbBasic::~DeviceUsbBasic() = default;

// Since registration never gets to the base class, its event record stays null for the life of the
// device.
int32_t DeviceUsbBasic::HalRegisterEvent() { return Refuse("GenTL::DeviceUsbBasic::HalRegisterEvent"); }
int32_t DeviceUsbBasic::HalUnregisterEvent() { return Refuse("GenTL::DeviceUsbBasic::HalUnregisterEvent"); }
int32_t DeviceUsbBasic::HalEventWait(void*, size_t*, uint64_t) {
    return Refuse("GenTL::DeviceUsbBasic::HalEventWait");
}
int32_t DeviceUsbBasic::HalEventKill() { return Refuse("GenTL::DeviceUsbBasic::HalEventKill"); }
int32_t DeviceUsbBasic::HalEventFlush() { return Refuse("GenTL::DeviceUsbBasic::HalEventFlush"); }
int32_t DeviceUsbBasic::HalEventMaxSize(size_t*) { return Refuse("GenTL::DeviceUsbBasic::HalEventMaxSize"); }
int32_t DeviceUsbBasic::ReadRemotePort(uint64_t, void*, size_t*) {
    return Refuse("GenTL::DeviceUsbBasic::ReadRemotePort");
}
int32_t DeviceUsbBasic::WriteRemotePort(uint64_t, const void*, size_t*) {
    return Refuse("GenTL::DeviceUsbBasic::WriteRemotePort");
}

}  // namespace GenTL
