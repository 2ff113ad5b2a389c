// The device module of a USB camera whose driver failed the HAL's driver check. It stands in the
// interface's device list with the camera's device instance ID and the display name
// "DISPLAYNAME_INCOMPATIBLE_DRIVER"; its remote-device port and its device events refuse every
// request without reaching the camera. Made and owned as DeviceUsb (see deviceusb.h).
#pragma once

#include <cstdint>

#include "gentl/src/gentl/deviceusb.h"

namespace GenTL {

class DeviceUsbBasic : public DeviceUsb {
public:
    // Takes over the camera record.
    explicit DeviceUsbBasic(UsbCameraInfo* camera);
    ~DeviceUsbBasic() override;

    int32_t HalRegisterEvent() override;
    int32_t HalUnregisterEvent() override;
    int32_t HalEventWait(void* pBuffer, size_t* piSize, uint64_t iTimeout) override;
    int32_t HalEventKill() override;
    int32_t HalEventFlush() override;
    int32_t HalEventMaxSize(size_t* piMaxSize) override;
    int32_t ReadRemotePort(uint64_t iAddress, void* pBuffer, size_t* piSize) override;
    int32_t WriteRemotePort(uint64_t iAddress, const void* pBuffer, size_t* piSize) override;
};

}  // namespace GenTL
