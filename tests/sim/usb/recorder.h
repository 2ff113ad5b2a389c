// The recorder of bus-event callbacks and the fixture of the notification suites.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "camerafixture.h"
#include "hal/include/HalUsb.h"
#include "platform/sim/SimPlatform.h"

namespace usbtest {

namespace platform = tess::platform;

constexpr const char* kCamClass = "{CC881AAE-9030-40C1-9CC3-2E515D68065E}";
constexpr const char* kGen3Class = "{E0A56CDB-FBD5-491F-B514-AC6F1C9A9341}";

struct Call {
    uint32_t event;
    uint32_t type;
    uint32_t a, b, d;
    uint64_t serial;
    std::string instanceId;
    std::string controllerId;
    bool operator==(const Call& o) const
    {
        return event == o.event && type == o.type && a == o.a && b == o.b && d == o.d && serial == o.serial &&
               instanceId == o.instanceId && controllerId == o.controllerId;
    }
};

inline std::ostream& operator<<(std::ostream& out, const Call& c)
{
    return out << "{" << c.event << "," << c.type << "," << c.serial << "," << c.instanceId << ","
               << c.controllerId << "}";
}

// What one registration received; the callbacks run on the notification thread.
class Recorder {
public:
    static void Callback(HALBusEvent event, void* context, HALInterfaceType type, uint32_t a, uint32_t b,
                         uint64_t c, uint32_t d, std::string instanceId, std::string controllerId)
    {
        auto* self = static_cast<Recorder*>(context);
        std::lock_guard<std::mutex> guard(self->mutex_);
        self->calls_.push_back({event, type, a, b, d, c, instanceId, controllerId});
        self->order_->push_back(self);
        self->changed_.notify_all();
    }

    explicit Recorder(std::vector<Recorder*>* order) : order_(order) {}

    // The calls once there are n (or what came within the time limit).
    std::vector<Call> WaitFor(size_t n)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(5), [&] { return calls_.size() >= n; });
        return calls_;
    }
    std::vector<Call> Calls()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return calls_;
    }

private:
    std::mutex mutex_;  // guards calls_ and the shared order list
    std::condition_variable changed_;
    std::vector<Call> calls_;
    std::vector<Recorder*>* order_;
};

class UsbNotification : public usbtest::CameraFixture {
protected:
    UsbNotification() { HAL_UsbSetEnumerationFlag(0); }

    static uint32_t ListedControllers()
    {
        UsbInterfaceInfo* entries[100] = {};
        uint32_t count = 100;
        EXPECT_EQ(HAL_OK, HAL_UsbGetInterfaces(entries, &count));
        for (uint32_t i = 0; i < count; ++i)
            HAL_UsbFreeInterface(entries[i]);
        return count;
    }

    std::vector<Recorder*> order_;  // guarded by the recorders' own mutexes (one thread calls them)
};

}  // namespace usbtest
