// Camera arrival and removal through the simulated notification hub.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hal/include/HalUsb.h"
#include "hal/src/camdriver.h"
#include "hal/src/usbinternal.h"
#include "platform/sim/SimPlatform.h"
#include "recorder.h"

namespace sim = tess::platform::sim;
namespace platform = tess::platform;

namespace {

using namespace usbtest;

constexpr const char* kSinkName = "Tessarine Usb Device Message Processing Loop\\Tessarine Usb Device Callback Window";
const std::string kPath = "\\\\?\\usb#vid_2f1c&pid_0301#5001#{cc881aae-9030-40c1-9cc3-2e515d68065e}";

TEST_F(UsbNotification, OneThreadServesEveryRegistrationUntilTheLastCloses)
{
    Recorder first(&order_), second(&order_);
    UsbBusEventHandle* a = nullptr;
    UsbBusEventHandle* b = nullptr;
    ASSERT_EQ(HAL_OK, HAL_UsbOpenInterface(&a, &Recorder::Callback, &first));
    ASSERT_EQ(HAL_OK, HAL_UsbOpenInterface(&b, &Recorder::Callback, &second));

    // The listing is kept until a device notice: a controller added now shows after the notice.
    EXPECT_EQ(0u, ListedControllers());
    sim_.tree.Add(0, {"PCI\\VEN_8086&DEV_A12F\\3&1", "{36FC9E60-C465-11CF-8056-444553540000}", "PCI", "xHCI",
                      true, platform::DriverInfo{"xHCI", "Microsoft", 0, 0}});
    EXPECT_EQ(0u, ListedControllers());
    EXPECT_EQ(1u, sim_.notices.PostInterfaceRemoval(kCamClass, kPath));  // one sink for both
    const Call removal{HAL_BUS_EVENT_REMOVAL, HAL_INTERFACE_USB, 0, 0, 0, 0, "USB\\vid_2f1c&pid_0301\\5001", ""};
    EXPECT_EQ(std::vector<Call>{removal}, first.WaitFor(1));
    EXPECT_EQ(std::vector<Call>{removal}, second.WaitFor(1));
    EXPECT_EQ((std::vector<Recorder*>{&first, &second}), order_);
    EXPECT_EQ(1u, ListedControllers());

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

// A callback that holds the notification thread until released, and notes whether its
// registration's close had returned by the time it left.
struct HeldCallback {
    static void Callback(HALBusEvent, void* context, HALInterfaceType, uint32_t, uint32_t, uint64_t, uint32_t,
                         std::string, std::string)
    {
        auto* self = static_cast<HeldCallback*>(context);
        std::unique_lock<std::mutex> lock(self->mutex);
        self->entered = true;
        self->changed.notify_all();
        self->changed.wait_for(lock, std::chrono::seconds(5), [&] { return self->released; });
        self->closedBeforeLeaving = self->closeReturned.load();
    }

    std::mutex mutex;  // guards entered and released
    std::condition_variable changed;
    bool entered = false;
    bool released = false;
    std::atomic<bool> closeReturned{false};
    bool closedBeforeLeaving = true;
};

TEST_F(UsbNotification, CloseWaitsForItsCallbackToReturn)
{
    platform::sim::SimClock realTime(1.0);  // the close's wait lasts its real 2 seconds
    platform::ScopedInstall<platform::Clock> clock(realTime);
    HeldCallback held;
    Recorder other(&order_);
    UsbBusEventHandle* a = nullptr;
    UsbBusEventHandle* b = nullptr;
    ASSERT_EQ(HAL_OK, HAL_UsbOpenInterface(&a, &HeldCallback::Callback, &held));
    ASSERT_EQ(HAL_OK, HAL_UsbOpenInterface(&b, &Recorder::Callback, &other));
    EXPECT_EQ(1u, sim_.notices.PostInterfaceRemoval(kCamClass, kPath));
    {
        std::unique_lock<std::mutex> lock(held.mutex);
        ASSERT_TRUE(held.changed.wait_for(lock, std::chrono::seconds(5), [&] { return held.entered; }));
    }
    std::thread closer([&] {
        EXPECT_EQ(HAL_OK, HAL_UsbCloseInterface(a));
        held.closeReturned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    {
        std::lock_guard<std::mutex> guard(held.mutex);
        held.released = true;
        held.changed.notify_all();
    }
    closer.join();
    EXPECT_FALSE(held.closedBeforeLeaving);
    EXPECT_EQ(1u, other.WaitFor(1).size());
    EXPECT_EQ(HAL_OK, HAL_UsbCloseInterface(b));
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

// The thread's sink is the message window of the USB class and title: the window helper that
// closes windows by class and title finds it.
TEST_F(UsbNotification, TheThreadsSinkIsClosedByItsWindowClassAndTitle)
{
    Recorder recorder(&order_);
    UsbBusEventHandle* handle = nullptr;
    ASSERT_EQ(HAL_OK, HAL_UsbOpenInterface(&handle, &Recorder::Callback, &recorder));
    EXPECT_EQ(0u, CloseDeviceMessageWindow("Tessarine Usb Device Message Processing Loop",
                                           "Tessarine Usb Device Callback Window"));
    EXPECT_EQ(0u, sim_.notices.PostInterfaceRemoval(kCamClass, kPath)) << "the thread ended with its sink";
    std::shared_ptr<platform::NotificationSink> again;
    ASSERT_EQ(0u, sim_.notices.CreateSink(kSinkName, &again));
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
