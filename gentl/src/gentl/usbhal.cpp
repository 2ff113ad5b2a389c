// The USB HAL operations of the GenTL USB modules, and the set the modules use.
#include "gentl/src/gentl/usbhal.h"

#include <atomic>

#include "hal/include/HalUtilities.h"

namespace GenTL {
namespace {

// Adapts the HAL function, which takes five separate number pointers, to the table's signature
// with one array. The caller's array must have room for all five; the order of the elements is the
// order of the HAL's parameters.
uint32_t ReadDeviceInfo(UsbCameraInfo* camera, uint32_t numbers[5], char* vendor, char* model, uint32_t* vendorSize,
                        uint32_t* modelSize) {
    return HAL_UsbReadDeviceInfo(camera, &numbers[0], &numbers[1], &numbers[2], &numbers[3], &numbers[4], vendor,
                                 model, vendorSize, modelSize);
}

// Filled by position, so the order must follow the members of UsbHal. Entries with the same
// signature, such as HAL_UsbKillEvent and HAL_UsbFlushEvent, could be swapped without a compile
// error.
const UsbHal kRealHal = {
    &HAL_UsbGetInterfaces,
    &HAL_UsbFreeInterface,
    &HAL_UsbGetInterfaceName,
    &HAL_UsbGetCameraList,
    &HAL_UsbGetCamerasFromInterface,
    &HAL_UsbCheckDriver,
    &HAL_UsbReadRegisterZero,
    &HAL_UsbOpenInterface,
    &HAL_UsbCloseInterface,
    &HAL_UsbReadRegister,
    &HAL_UsbWriteRegister,
    &HAL_UsbReadMem,
    &HAL_UsbWriteMem,
    &HAL_UsbReadStatusRegister,
    &HAL_UsbSetFlag,
    &HAL_UsbGetSpeed,
    &GetDriverFileInfo,
    &ReadDeviceInfo,
    &HAL_UsbGetDeviceInstanceId,
    &HAL_UsbFreeCamera,
    &HAL_UsbRegisterEvent,
    &HAL_UsbUnregisterEvent,
    &HAL_UsbWaitForEvent,
    &HAL_UsbKillEvent,
    &HAL_UsbFlushEvent,
    &HAL_UsbGetEventId,
    &HAL_UsbGetEventMaxSize,
    &HAL_UsbGetEventData,
    &HAL_UsbIsoInit,
    &HAL_UsbIsoStart,
    &HAL_UsbIsoRequeueBuffer,
    &HAL_UsbIsoStop,
    &HAL_UsbIsoCleanup,
    &HAL_UsbSetStreamValue,
    &HAL_UsbGetStreamValue,
    &HAL_UsbIsoHoldsRecords,
};

// Atomic, so reading and exchanging the pointer need no lock.
std::atomic<const UsbHal*> g_hal{&kRealHal};

}  // namespace

const UsbHal& RealUsbHal() { return kRealHal; }

const UsbHal& GetUsbHal() { return *g_hal.load(); }

// Only the address is kept, so the set must outlive this object and every module that still holds
// a reference to it.
ScopedUsbHal::ScopedUsbHal(const UsbHal& hal) : previous_(g_hal.exchange(&hal)) {}

// Nested scopes must end in reverse order, or an earlier set is put back too soon.
ScopedUsbHal::~ScopedUsbHal() { g_hal.store(previous_); }

}  // namespace GenTL
