// Linux power control: the host power-control library does not exist on Linux.
#include "platform/PowerControl.h"

namespace tess::platform {

namespace {

// Stands in for the power library with an object that reports itself absent and answers
// kPowerNotPresent to the enumerate, toggle and status calls.
class AbsentPowerControl final : public PowerControl {
public:
    bool Present() override { return false; }
    int32_t EnumerateSupportedDevices(uint32_t* count, uint8_t*, uint32_t) override {
        // Zeroed despite the failure, so a caller that reads the count without checking the result
        // finds no records to walk.
        if (count != nullptr) *count = 0;
        return kPowerNotPresent;
    }
    int32_t ToggleHostPowerDeliveryOn(const uint8_t*, uint32_t) override { return kPowerNotPresent; }
    int32_t ToggleHostPowerDeliveryOff(const uint8_t*, uint32_t) override { return kPowerNotPresent; }
    int32_t GetHostPowerStatus(const uint8_t*, uint8_t* on, uint32_t) override {
        if (on != nullptr) *on = 0;
        return kPowerNotPresent;
    }
};

}  // namespace

PowerControl& PowerControl::Linux() {
    return Immortal<AbsentPowerControl>();
}

}  // namespace tess::platform
