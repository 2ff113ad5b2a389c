// The device module of a USB camera that speaks the maker's own protocol on a compatible driver
// (its register 0 does not answer a USB3 Vision control read). Its remote-device port reads and
// writes the camera's 32-bit registers in whole quadlets through the camera driver; it has no
// device events. Made by the USB interface as DeviceUsb is (see deviceusb.h), and owned the same
// way.
#pragma once

#include <cstdint>

#include "gentl/src/gentl/deviceusb.h"

namespace GenTL {

class DeviceKdxUsb : public DeviceUsb {
public:
    // Takes over the camera record and marks it for the maker's protocol.
    explicit DeviceKdxUsb(UsbCameraInfo* camera);
    ~DeviceKdxUsb() override;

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
