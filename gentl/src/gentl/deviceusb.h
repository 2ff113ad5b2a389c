// The device module of a USB3 Vision camera (DeviceUsb). The maker-protocol and basic USB devices
// (devicekdxusb.h, deviceusbbasic.h) derive from it.
//
// How the USB interface makes one, for every camera record the HAL hands it:
//     std::shared_ptr<GenTL::Device> device = std::make_shared<GenTL::DeviceUsb>(cameraRecord);
// The device takes over the record. It shares it with its data stream (UsbCameraRecord), so the
// record is freed with HAL_UsbFreeCamera, once, when both the device and its stream are gone.
//
// Ownership: held through shared pointers by the interface's device lists, the device handle and,
// while open, the remote-device module and the register space (UsbDevRegisters). It owns its one
// data stream (index 0) and its event record (from HalRegisterEvent to HalUnregisterEvent).
//
// Threads: no thread of its own; each call runs under the lock of the handle it came through, and
// the HAL serialises the camera's control transactions. The one lock of its own keeps the event
// record from being freed under an EventKill, which takes no handle lock.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "gentl/src/gentl/device.h"
#include "gentl/src/gentl/usbhal.h"

namespace GenTL {

// Takes over a camera record for a device and its stream: the last owner frees it with the HAL's
// freeCamera, and a failure there becomes an error record.
UsbCameraRecord MakeUsbCameraRecord(UsbCameraInfo* camera, const UsbHal& hal);

class DeviceUsb : public Device {
public:
    // Takes over the camera record.
    explicit DeviceUsb(UsbCameraInfo* camera);
    ~DeviceUsb() override;

    int32_t HalRegisterEvent() override;
    int32_t HalUnregisterEvent() override;
    int32_t HalEventWait(void* pBuffer, size_t* piSize, uint64_t iTimeout) override;
    int32_t HalEventKill() override;
    int32_t HalEventFlush() override;
    int32_t HalEventMaxSize(size_t* piMaxSize) override;
    int32_t GetDeviceEventId(const void* pInBuffer, size_t iInSize, uint64_t* piEventId) override;
    int32_t GetDeviceEventMsg(const void* pInBuffer, size_t iInSize, void** ppMsg, size_t* piMsgSize) override;
    int32_t SetDeviceAccessStatus(DEVICE_ACCESS_STATUS status) override;
    int32_t Open(DEVICE_ACCESS_FLAGS iOpenFlags) override;
    int32_t Close() override;
    int32_t GetRemotePortURL(char* sURL, size_t* piSize) override;
    int32_t GetRemoteNumPortURLs(uint32_t* piNumURLs) override;
    int32_t GetRemotePortURLInfo(uint32_t iURLIndex, URL_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer,
                                 size_t* piSize) override;
    int32_t ReadRemotePort(uint64_t iAddress, void* pBuffer, size_t* piSize) override;
    int32_t WriteRemotePort(uint64_t iAddress, const void* pBuffer, size_t* piSize) override;

    // The camera's Windows device instance ID; empty when the HAL gives none.
    virtual std::string GetDeviceInstanceId();

    uint8_t GetIsU3V() const { return isU3V_; }
    void SetIsU3V(uint8_t value) { isU3V_ = value; }

protected:
    // The derived classes' construction: the camera record and nothing read from the camera yet.
    DeviceUsb(UsbCameraInfo* camera, bool derived);

    UsbCameraInfo* Camera() const { return camera_.get(); }
    // Puts a text into a zero-terminated field of the device, cut to the field.
    template <size_t N>
    static void SetText(char (&field)[N], const std::string& text) {
        const size_t length = std::min(text.size(), N - 1);
        std::memcpy(field, text.data(), length);
        field[length] = '\0';
    }
    // Appends the one data stream (index 0) over the shared camera record.
    void AddDataStream();
    // The driver text: "KDXUSBCam3.sys : 2.3.10.0", "none : 0.0.0.0", or "unknown".
    std::string GetUsbDriverName() const;

    const UsbHal& hal_;

private:
    UsbCameraRecord camera_;           // shared with the data stream
    // Guards event_ against a kill that comes while the record is being freed; held by
    // HalRegisterEvent, HalUnregisterEvent and HalEventKill only (a wait, a flush and a size query
    // run under the event handle's lock, which the unregistration takes first).
    std::mutex eventMutex_;
    U3VEventInfo* event_ = nullptr;    // the HAL's event record while the event is registered
    uint8_t isU3V_ = 1;
};

}  // namespace GenTL
