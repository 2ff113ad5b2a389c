// Camera arrival and removal through the simulated notification hub.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "hal/include/HalUsb.h"
#include "hal/src/usbinternal.h"
#include "platform/sim/SimPlatform.h"

namespace sim = tess::platform::sim;
namespace platform = tess::platform;

namespace {

constexpr const char* kCamClass = "{CC881AAE-9030-40C1-9CC3-2E515D68065E}";
constexpr const char* kGen3Class = "{E0A56CDB-FBD5-491F-B514-AC6F1C9A9341}";
constexpr const char* kSinkName = "Tessarine Usb Device Callback Window";
const std::string kPath = "\\\\?\\usb#vid_2f1c&pid_0301#5001#{cc881aae-9030-40c1-9cc3-2e515d68065e}";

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

std::ostream& operator<<(std::ostream& out, const Call& c)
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

class UsbNotification : public testing::Test {
protected:
    UsbNotification() = default;

    sim::IsolatedSettings settings_;
    sim::SimPlatform sim_;
    sim::SimPlatform::Installed installed_{sim_};
    std::vector<Recorder*> order_;  // guarded by the recorders' own mutexes (one thread calls them)
};

TEST_F(UsbNotification, OneThreadServesEveryRegistrationUntilTheLastCloses)
{
    Recorder first(&order_), second(&order_);
    UsbBusEventHandle* a = nullptr;
    UsbBusEventHandle* b = nullptr;
    ASSERT_EQ(HAL_OK, HAL_UsbOpenInterface(&a, &Recorder::Callback, &first));
    ASSERT_EQ(HAL_OK, HAL_UsbOpenInterface(&b, &Recorder::Callback, &second));

    HAL_UsbSetEnumerationFlag(1);
    EXPECT_EQ(1u, sim_.notices.PostInterfaceRemoval(kCamClass, kPath));  // one sink for both
    const Call removal{HAL_BUS_EVENT_REMOVAL, HAL_INTERFACE_USB, 0, 0, 0, 0, "USB\\vid_2f1c&pid_0301\\5001", ""};
    EXPECT_EQ(std::vector<Call>{removal}, first.WaitFor(1));
    EXPECT_EQ(std::vector<Call>{removal}, second.WaitFor(1));
    EXPECT_EQ((std::vector<Recorder*>{&first, &second}), order_);
    // The notice cleared the flag, and the lookup of the camera's host controller read the tree
    // again at once.
    EXPECT_EQ(1u, HAL_UsbGetEnumerationFlag());

    // The first close leaves the second registration its callbacks.
    ASSERT_EQ(HAL_OK, HAL_UsbCloseInterface(a));
    EXPECT_EQ(1u, sim_.notices.PostInterfaceRemoval(kGen3Class, kPath));
    EXPECT_EQ(2u, second.WaitFor(2).size());
    EXPECT_EQ(1u, first.Calls().size());

    ASSERT_EQ(HAL_OK, HAL_UsbCloseInterface(b));
    EXPECT_EQ(0u, sim_.notices.PostInterfaceRemoval(kCamClass, kPath));  // no sink any more
    EXPECT_FALSE(sim_.notices.CloseSink(kSinkName));

    // A new registration starts a new thread.
    ASSERT_EQ(HAL_OK, HAL_UsbOpenInterface(&a, &Recorder::Callback, &first));
    EXPECT_EQ(1u, sim_.notices.PostInterfaceRemoval(kCamClass, kPath));
    EXPECT_EQ(2u, first.WaitFor(2).size());
    EXPECT_EQ(HAL_OK, HAL_UsbCloseInterface(a));
}

TEST_F(UsbNotification, AStaleSinkOfTheSameNameIsClosedFirst)
{
    std::shared_ptr<platform::NotificationSink> stale;
    ASSERT_EQ(0u, sim_.notices.CreateSink(kSinkName, &stale));
    Recorder recorder(&order_);
    UsbBusEventHandle* handle = nullptr;
    ASSERT_EQ(HAL_OK, HAL_UsbOpenInterface(&handle, &Recorder::Callback, &recorder));
    platform::DeviceNotice notice;
    EXPECT_EQ(platform::kErrorInvalidHandle, stale->Wait(0, &notice));
    EXPECT_EQ(1u, sim_.notices.PostInterfaceRemoval(kCamClass, kPath));
    EXPECT_EQ(1u, recorder.WaitFor(1).size());
    EXPECT_EQ(HAL_OK, HAL_UsbCloseInterface(handle));
}

TEST_F(UsbNotification, CloseFailsWhileTheSinkIsGone)
{
    Recorder recorder(&order_);
    UsbBusEventHandle* handle = nullptr;
    ASSERT_EQ(HAL_OK, HAL_UsbOpenInterface(&handle, &Recorder::Callback, &recorder));
    ASSERT_TRUE(sim_.notices.CloseSink(kSinkName));  // the thread ends with its sink
    EXPECT_EQ(HAL_FAILED, HAL_UsbCloseInterface(handle));

    // The registration stays valid: once a sink of the name exists again, the close goes through
    // and joins the ended thread.
    std::shared_ptr<platform::NotificationSink> again;
    ASSERT_EQ(0u, sim_.notices.CreateSink(kSinkName, &again));
    EXPECT_EQ(HAL_OK, HAL_UsbCloseInterface(handle));
    EXPECT_EQ(HAL_INVALID_ARGUMENT, HAL_UsbCloseInterface(nullptr));
    EXPECT_EQ(HAL_INVALID_ARGUMENT, HAL_UsbOpenInterface(nullptr, &Recorder::Callback, nullptr));
}

TEST(UsbPathTexts, InstanceIdFromDevicePath)
{
    EXPECT_EQ("USB\\VID_2F1C&PID_0301\\0123ABC",
              UsbPathToInstanceId("\\\\?\\USB#VID_2F1C&PID_0301#0123ABC#{e0a56cdb-fbd5-491f-b514-ac6f1c9a9341}"));
    EXPECT_EQ("USB\\vid_1&pid_2\\9", UsbPathToInstanceId("##\\\\?\\usb##vid_1&pid_2##9"));
    EXPECT_EQ("", UsbPathToInstanceId("\\\\?\\usb#vid_1&pid_2"));
    EXPECT_EQ("", UsbPathToInstanceId(""));
}

}  // namespace
