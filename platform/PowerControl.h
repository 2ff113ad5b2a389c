// The host power-control library (power over Ethernet on the adapters' ports).
//
// The calls and their results are the library's own (0 success). A device is named by its
// 40-byte device record as the enumeration filled it (bytes 32 to 37: the adapter's hardware
// address). On a Linux host the library is not present: Present() is false and every call
// answers kPowerNotPresent.
#pragma once

#include <cstdint>

#include "platform/Service.h"

namespace tess::platform {

inline constexpr uint32_t kPowerDeviceRecordSize = 40;
inline constexpr uint32_t kPowerHardwareAddressOffset = 32;
inline constexpr int32_t kPowerNotPresent = -1;

class PowerControl : public Service<PowerControl> {
public:
    static PowerControl& Linux();
    virtual ~PowerControl() = default;

    virtual bool Present() = 0;
    // Fills up to capacity records of kPowerDeviceRecordSize bytes at records; *count = records filled.
    virtual int32_t EnumerateSupportedDevices(uint32_t* count, uint8_t* records, uint32_t capacity) = 0;
    // record: kPowerDeviceRecordSize bytes.
    virtual int32_t ToggleHostPowerDeliveryOn(const uint8_t* record, uint32_t port) = 0;
    virtual int32_t ToggleHostPowerDeliveryOff(const uint8_t* record, uint32_t port) = 0;
    // *on nonzero when the port delivers power.
    virtual int32_t GetHostPowerStatus(const uint8_t* record, uint8_t* on, uint32_t port) = 0;
};

}  // namespace tess::platform
