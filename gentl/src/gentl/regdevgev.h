// The register space of a GigE device module's own port: the camera's network identity, a few
// GigE Vision bootstrap registers read live from the camera (their bytes as the camera sends
// them), the multicast-receiver switch, the packet-size discovery, and the saved control-channel
// settings (GVCP time-out and retry count) that it applies to the camera. Every other address goes
// to DevRegisters.
//
// Settings: the map is loaded from the archive "GenTLGevReg.ini" in the product folder when the
// space is made (defaults when there is none) and the whole map is written back when the space is
// destroyed, so the space destroyed last decides the file.
//
// Ownership: made by DeviceGev::Open with a shared pointer to the device, which the space holds
// until it is destroyed; DeviceGev::Close drops it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>

#include "gentl/src/gentl/regdev.h"
#include "gentl/src/gentl/settingsarchive.h"

namespace GenTL {

class DeviceGev;

// The GigE register addresses; the saved ones are keys of the settings map.
enum GevDevRegisterSpace : uint64_t {
    kGevRegIpAddress = 16384,
    kGevRegSubnetMask = 16392,
    kGevRegGateway = 16406,
    kGevRegMacAddress = 16424,
    kGevRegLinkSpeed = 16438,
    kGevRegVersion = 16452,
    kGevRegMulticastReceiver = 16466,
    kGevRegCcp = 16480,
    kGevRegSetting0 = 16488,
    kGevRegSetting1 = 16502,
    kGevRegTextSetting0 = 16516,
    kGevRegTextSetting1 = 16530,
    kGevRegDeviceModeBigEndian = 16640,
    kGevRegGvcpTimeout = 16648,
    kGevRegGvcpRetryCount = 16656,
    kGevRegControlPort = 16664,
    kGevRegDiscoverPacketSize = 16672,
    kGevRegPacketSize = 16680,
    kGevRegLinkSpeedSupported = 16688,
    kGevRegWrongSubnet = 16696,
};

class GevDevRegisters : public DevRegisters {
public:
    explicit GevDevRegisters(std::shared_ptr<DeviceGev> device);
    ~GevDevRegisters() override;

    int32_t Read(uint64_t iAddress, void* pBuffer, size_t* piSize) override;
    int32_t Write(uint64_t iAddress, const void* pBuffer, size_t* piSize) override;

    // Gives the saved GVCP time-out (microseconds) and retry count to the device's camera access.
    virtual int32_t ApplyAsyncTimeout();

private:
    DeviceGev& Gev() const;
    uint64_t Unsigned(GevDevRegisterSpace key);
    std::string Text(GevDevRegisterSpace key);
    // A camera register read through the device's remote port into a buffer of `size` bytes.
    int32_t ReadCamera(uint32_t address, void* buffer, size_t size, const char* failure);

    std::map<GevDevRegisterSpace, SettingsValue> settings_;
};

}  // namespace GenTL
