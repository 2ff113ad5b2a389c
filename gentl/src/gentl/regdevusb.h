// The register space of a USB device module's own port: the camera's device instance ID, a few
// USB3 Vision bootstrap registers read live through the remote port, the USB3 Vision flag, and
// four saved settings that it only stores and answers. Every other address goes to DevRegisters.
//
// Settings: the map is loaded from the archive "GenTLUsbReg.ini" in the product folder when the
// space is made (defaults when there is none) and written back when the space is destroyed.
//
// Ownership: made by DeviceUsb::Open with a shared pointer to the device, which the space holds
// until it is destroyed; DeviceUsb::Close drops it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "gentl/src/gentl/regdev.h"
#include "gentl/src/gentl/settingsarchive.h"

namespace GenTL {

class DeviceUsb;

// The USB register addresses; the saved ones are keys of the settings map.
enum UsbDevRegisterSpace : uint64_t {
    kUsbRegDeviceInstanceId = 16384,
    kUsbRegSetting0 = 16488,
    kUsbRegSetting1 = 16502,
    kUsbRegTextSetting0 = 16516,
    kUsbRegTextSetting1 = 16530,
    kUsbRegLinkSpeed = 16896,
    kUsbRegIsU3V = 17132,
};

class UsbDevRegisters : public DevRegisters {
public:
    explicit UsbDevRegisters(std::shared_ptr<DeviceUsb> device);
    ~UsbDevRegisters() override;

    int32_t Read(uint64_t iAddress, void* pBuffer, size_t* piSize) override;
    int32_t Write(uint64_t iAddress, const void* pBuffer, size_t* piSize) override;

private:
    DeviceUsb& Usb() const;
    uint64_t Unsigned(UsbDevRegisterSpace key);
    std::string Text(UsbDevRegisterSpace key);
    // A camera register read through the device's remote port into a buffer of `size` bytes.
    int32_t ReadCamera(uint64_t address, void* buffer, size_t size, const char* failure);

    std::map<UsbDevRegisterSpace, SettingsValue> settings_;
};

}  // namespace GenTL
