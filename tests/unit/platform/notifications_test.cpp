// The notification hub: sinks by name, watches, delivery, and waking a waiting thread.
#include <gtest/gtest.h>

#include <thread>

#include "platform/Errors.h"
#include "platform/Notifications.h"

namespace tp = tess::platform;
using Kind = tp::DeviceNotice::Kind;

namespace {
// Upper case here, yet a post that spells this class in lower case still reaches its watch, so
// matching ignores letter case.
constexpr const char* kU3v = "{CC881AAE-9030-40C1-9CC3-2E515D68065E}";
constexpr const char* kU3vGen3 = "{E0A56CDB-FBD5-491F-B514-AC6F1C9A9341}";
}  // namespace

TEST(NotificationHub, SinkNamesAreUniqueWhileOpen) {
    tp::NotificationHub hub;
    std::shared_ptr<tp::NotificationSink> a, b;
    ASSERT_EQ(hub.CreateSink("Tessarine Usb Device Callback Window", &a), 0u);
    EXPECT_EQ(hub.CreateSink("Tessarine Usb Device Callback Window", &b), tp::kErrorClassAlreadyExists);
    EXPECT_FALSE(b);
    EXPECT_TRUE(hub.CloseSink("Tessarine Usb Device Callback Window"));
    EXPECT_FALSE(hub.CloseSink("Tessarine Usb Device Callback Window"));
    tp::DeviceNotice n;
    // The shared pointer keeps the object alive after its sink is closed, so calls through it
    // remain possible and report an invalid handle.
    EXPECT_EQ(a->Wait(0, &n), tp::kErrorInvalidHandle) << "closed by name";
    uint64_t id = 0;
    EXPECT_EQ(a->WatchInterfaceClass(kU3v, &id), tp::kErrorInvalidHandle);
    ASSERT_EQ(hub.CreateSink("Tessarine Usb Device Callback Window", &b), 0u);
    // Dropping the last reference closes a sink too.
    b.reset();
    // The reference still held in a does not block the name, because that sink was closed by name
    // above.
    EXPECT_EQ(hub.CreateSink("Tessarine Usb Device Callback Window", &b), 0u);
}

TEST(NotificationHub, NoticesGoToSinksThatWatchTheirClass) {
    tp::NotificationHub hub;
    std::shared_ptr<tp::NotificationSink> usb, other;
    ASSERT_EQ(hub.CreateSink("usb", &usb), 0u);
    ASSERT_EQ(hub.CreateSink("other", &other), 0u);
    uint64_t w1 = 0, w2 = 0, w3 = 0;
    ASSERT_EQ(usb->WatchInterfaceClass(kU3v, &w1), 0u);
    ASSERT_EQ(usb->WatchInterfaceClass(kU3vGen3, &w2), 0u);
    ASSERT_EQ(other->WatchInterfaceClass(kU3vGen3, &w3), 0u);
    EXPECT_NE(w1, w2);

    const std::string path = "\\\\?\\usb#vid_1234&pid_5678#0042#{cc881aae-9030-40c1-9cc3-2e515d68065e}";
    EXPECT_EQ(hub.PostInterfaceArrival("{cc881aae-9030-40c1-9cc3-2e515d68065e}", path), 1u);
    // The result counts deliveries: usb and other both watch this class, which gives 2, while the
    // arrival above matched w1 alone.
    EXPECT_EQ(hub.PostInterfaceRemoval(kU3vGen3, "p2"), 2u);
    EXPECT_EQ(hub.PostInterfaceArrival("{00000000-0000-0000-0000-000000000000}", "p3"), 0u);

    tp::DeviceNotice n;
    ASSERT_EQ(usb->Wait(0, &n), 0u);
    EXPECT_EQ(n.kind, Kind::kInterfaceArrival);
    EXPECT_EQ(n.devicePath, path);
    EXPECT_EQ(n.watchId, w1);
    ASSERT_EQ(usb->Wait(0, &n), 0u);
    EXPECT_EQ(n.kind, Kind::kInterfaceRemoval);
    EXPECT_EQ(n.watchId, w2);
    // Both matching notices were taken in the order they were posted, so nothing is queued and the
    // wait runs out.
    EXPECT_EQ(usb->Wait(10, &n), tp::kErrorWaitTimeout);
    ASSERT_EQ(other->Wait(0, &n), 0u);
    EXPECT_EQ(n.devicePath, "p2");

    ASSERT_EQ(usb->Unwatch(w1), 0u);
    EXPECT_EQ(usb->Unwatch(w1), tp::kErrorNotFound);
    EXPECT_EQ(hub.PostInterfaceArrival(kU3v, path), 0u);
}

TEST(NotificationHub, ClosingWakesAWaitingThread) {
    tp::NotificationHub hub;
    std::shared_ptr<tp::NotificationSink> sink;
    ASSERT_EQ(hub.CreateSink("s", &sink), 0u);
    // Starts at the success code, so the final check holds only if Wait stored the error.
    uint32_t result = 0;
    std::thread waiter([&] {
        tp::DeviceNotice n;
        result = sink->Wait(tp::kInfinite, &n);
    });
    // Gives the waiter time to block inside Wait. If it starts late the result is the same, since
    // waiting on a closed sink reports an invalid handle too.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    sink->Close();
    waiter.join();
    EXPECT_EQ(result, tp::kErrorInvalidHandle);
}
