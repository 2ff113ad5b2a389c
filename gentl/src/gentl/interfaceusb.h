// The interface module of one USB host controller.
//
// How the system module makes one, for every host-controller record the HAL lists:
//     auto iface = std::make_shared<GenTL::InterfaceUsb>(name, "USB Interface 0", "U3V", record);
// The interface takes over the record (it frees it with HAL_UsbFreeInterface when it dies). Its
// device lists hold a DeviceUsb for each USB3 Vision camera of the controller, a DeviceKdxUsb for
// each camera on the maker's protocol and a DeviceUsbBasic for each camera on an incompatible
// driver; each device takes over the camera record the HAL handed out for it.
//
// Ownership: held by the system's interface list, by every open interface handle and, while open,
// by its UsbIfaceRegisters. It owns its host-controller record and its bus-event registration,
// which it closes at the latest when it is destroyed, so the HAL never calls a destroyed interface.
//
// Threads: the IF functions run on consumer threads; the HAL's USB notification thread calls the
// arrival and removal handler, which reads only the interface's table of listed cameras (the
// device and instance IDs, under cameraMutex_) and pushes onto the event queue.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "gentl/src/gentl/interface.h"
#include "gentl/src/gentl/usbhal.h"

namespace GenTL {

class InterfaceUsb : public Interface {
public:
    // Takes over the host-controller record.
    InterfaceUsb(const std::string& id, const std::string& displayName, const std::string& tlType,
                 UsbInterfaceInfo* halInterface);
    ~InterfaceUsb() override;

    int32_t RegisterHalEvents() override;
    int32_t DeRegisterHalEvents() override;
    int32_t Close() override;
    int32_t Open() override;
    int32_t UpdateDeviceList(bool8_t* pbChanged, uint64_t iTimeout) override;
    int32_t SendActionCommand(uint32_t iDeviceKey, uint32_t iGroupKey, uint32_t iGroupMask, uint64_t iActionTime,
                              uint32_t* piResultSize, GCActionCommandResult* pResults) override;

    // The arrival and removal handler (the HAL's notification thread).
    void HandleBusEvent(uint32_t event, uint32_t a, uint32_t b, uint64_t c, uint32_t d,
                        const std::string& instanceId, const std::string& controllerId);

private:
    // The device ID and the device instance ID of one listed camera.
    using CameraIds = std::pair<std::string, std::string>;

    const UsbHal& hal_;
    UsbInterfaceInfo* halInterface_ = nullptr;  // owned
    UsbBusEventHandle* halEventRegistration_ = nullptr;  // owned from RegisterHalEvents to DeRegisterHalEvents

    std::mutex cameraMutex_;                    // guards firstCameras_, secondCameras_
    std::vector<CameraIds> firstCameras_;       // in the order of the first device list
    std::vector<CameraIds> secondCameras_;      // in the order of the second device list
};

}  // namespace GenTL
