// The 1394 bus-event thread against the simulated 1394 installation and the notification hub.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hal/include/Hal1394.h"
#include "hal/src/camdriver.h"
#include "platform/sim/SimPlatform.h"
#include "tests/support/sim1394/Sim1394.h"

namespace {

namespace sim = tess::platform::sim;
namespace s1394 = tess::sim1394;

struct Event {
    uint32_t event, type, first, second, code;
    bool operator==(const Event& o) const
    {
        return event == o.event && type == o.type && first == o.first && second == o.second && code == o.code;
    }
};

std::ostream& operator<<(std::ostream& os, const Event& e)
{
    return os << "{" << e.event << "," << e.type << "," << e.first << "," << e.second << "," << e.code << "}";
}

// The calls one callback received, for the test thread to wait on.
struct Recorder {
    std::mutex mutex;  // guards events
    std::condition_variable changed;
    std::vector<Event> events;

    static void Callback(uint32_t event, void* context, uint32_t type, uint32_t first, uint32_t second, uint32_t code)
    {
        auto* self = static_cast<Recorder*>(context);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->events.push_back({event, type, first, second, code});
        self->changed.notify_all();
    }
    // Waits until at least n calls arrived and takes them all.
    std::vector<Event> Take(size_t n)
    {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, std::chrono::seconds(10), [&] { return events.size() >= n; });
        std::vector<Event> taken;
        taken.swap(events);
        return taken;
    }
};

class BusEventThread : public testing::Test {
protected:
    void SetUp() override
    {
        s1394::HostSpec a;
        a.busFirst = 3;
        a.busSecond = 7;
        s1394::HostSpec b;
        b.busFirst = 4;
        b.busSecond = 9;
        bus.AddHost(a);
        bus.AddHost(b);
    }
    void TearDown() override
    {
        for (Hal1394BusEventHandle* h : handles)
            HAL_1394StopBusEventThread(h);
    }
    Hal1394BusEventHandle* Start(Recorder& recorder)
    {
        Hal1394BusEventHandle* h = nullptr;
        EXPECT_EQ(HAL_1394StartBusEventThread(&h, &Recorder::Callback, &recorder), 0u);
        handles.push_back(h);
        return h;
    }
    uint32_t Stop(Hal1394BusEventHandle* h)
    {
        handles.erase(std::remove(handles.begin(), handles.end(), h), handles.end());
        return HAL_1394StopBusEventThread(h);
    }
    size_t PostCustom(uint32_t host, const char* guid, const std::string& data = {})
    {
        return sim.notices.PostCustomEvent(bus.BusDriverPath(host), guid,
                                           std::vector<uint8_t>(data.begin(), data.end()));
    }

    sim::IsolatedSettings settings;
    sim::SimPlatform sim;
    s1394::Sim1394 bus{sim};
    sim::SimPlatform::Installed installed{sim};
    std::vector<Hal1394BusEventHandle*> handles;
};

TEST_F(BusEventThread, ReportsClassNotices)
{
    Recorder recorder;
    Start(recorder);

    // Class notices: every watched class, first and second 0.
    for (const char* cls : {s1394::kImagingClass, s1394::kCameraDriverClass0, s1394::kCameraDriverClass2,
                            s1394::kVirtualDriverClass, s1394::kHostControllerClass}) {
        ASSERT_EQ(sim.notices.PostInterfaceArrival(cls, "\\\\?\\1394#cam#1"), 1u) << cls;
        EXPECT_EQ(recorder.Take(2), (std::vector<Event>{{0, 0, 0, 0, 0}, {1, 0, 0, 0, 0}})) << cls;
    }
    ASSERT_EQ(sim.notices.PostInterfaceRemoval(s1394::kImagingClass, "\\\\?\\1394#cam#1"), 1u);
    EXPECT_EQ(recorder.Take(2), (std::vector<Event>{{0, 0, 0, 0, 0}, {2, 0, 0, 0, 0}}));
    EXPECT_EQ(sim.notices.PostInterfaceArrival(s1394::kBusDriverClass, "\\\\?\\other"), 0u)
        << "the bus driver's own class is watched through its bus handles only";

}

TEST_F(BusEventThread, ReportsBusDriverNotices)
{
    Recorder recorder;
    Start(recorder);
    // Bus-driver events name their bus by its two identifiers.
    testing::internal::CaptureStdout();
    ASSERT_EQ(PostCustom(1, s1394::kEventArrival), 1u);
    EXPECT_EQ(recorder.Take(2), (std::vector<Event>{{0, 0, 4, 9, 0}, {1, 0, 4, 9, 0}}));
    ASSERT_EQ(PostCustom(0, s1394::kEventRemoval), 1u);
    EXPECT_EQ(recorder.Take(2), (std::vector<Event>{{0, 0, 3, 7, 0}, {2, 0, 3, 7, 0}}));
    ASSERT_EQ(PostCustom(0, s1394::kEventBusError, "1f,2,3,4,5,6,overrun"), 1u);
    EXPECT_EQ(recorder.Take(1), (std::vector<Event>{{3, 0, 3, 7, 0x1F}}));
    // Unknown events and a bus error without its code are dropped; the next notice still arrives.
    ASSERT_EQ(PostCustom(0, "{00000000-0000-0000-0000-000000000001}"), 1u);
    ASSERT_EQ(PostCustom(1, s1394::kEventBusError, "overrun"), 1u);
    ASSERT_EQ(PostCustom(1, s1394::kEventBusError, "2a,0,0,0,0,0,x"), 1u);
    EXPECT_EQ(recorder.Take(1), (std::vector<Event>{{3, 0, 4, 9, 0x2A}}));
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("HAL DEVICE_ARRIVAL: 1394 [4,9]\n"), std::string::npos) << printed;
    EXPECT_NE(printed.find("HAL DEVICE_REMOVAL:1394 [3,7]\n"), std::string::npos) << printed;
    EXPECT_NE(printed.find("HAL BUS_ERROR_NOTIFICATION: 1394 [3,7] error code=31\n"), std::string::npos) << printed;
}

TEST_F(BusEventThread, OneThreadForEveryStartAndStopJoinsIt)
{
    Recorder first, second;
    Hal1394BusEventHandle* a = Start(first);
    Hal1394BusEventHandle* b = Start(second);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // One sink only, and the second callback is never used.
    ASSERT_EQ(sim.notices.PostInterfaceArrival(s1394::kImagingClass, "\\\\?\\1394#cam#2"), 1u);
    EXPECT_EQ(first.Take(2).size(), 2u);
    EXPECT_TRUE(second.Take(0).empty());

    EXPECT_EQ(Stop(a), 0u);
    EXPECT_EQ(sim.notices.PostInterfaceArrival(s1394::kImagingClass, "\\\\?\\1394#cam#2"), 0u)
        << "the stop closed the sink";
    EXPECT_EQ(sim.devices.OpenHandles(), 0u) << "the bus handles were closed";
    EXPECT_EQ(Stop(b), 0u) << "nothing runs any more";

    // A new start runs a new thread with its own callback.
    Start(second);
    ASSERT_EQ(sim.notices.PostInterfaceArrival(s1394::kImagingClass, "\\\\?\\1394#cam#2"), 1u);
    EXPECT_EQ(second.Take(2).size(), 2u);
}

// A callback that blocks until the test lets it return.
struct BlockingCallback {
    std::mutex mutex;  // guards entered and released
    std::condition_variable changed;
    bool entered = false;
    bool released = false;

    static void Callback(uint32_t, void* context, uint32_t, uint32_t, uint32_t, uint32_t)
    {
        auto* self = static_cast<BlockingCallback*>(context);
        std::unique_lock<std::mutex> lock(self->mutex);
        self->entered = true;
        self->changed.notify_all();
        self->changed.wait(lock, [&] { return self->released; });
    }
    void Release()
    {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        changed.notify_all();
    }
};

// A thread held inside its callback: the stop waits three times a second for it and then returns;
// the thread is joined once it has ended, and a later start runs a new one.
TEST_F(BusEventThread, StopWaitsAtMostThreeSecondsForTheThread)
{
    BlockingCallback blocking;
    const size_t handlesBefore = sim.devices.OpenHandles();
    Hal1394BusEventHandle* h = nullptr;
    ASSERT_EQ(HAL_1394StartBusEventThread(&h, &BlockingCallback::Callback, &blocking), 0u);
    ASSERT_EQ(sim.notices.PostInterfaceArrival(s1394::kImagingClass, "\\\\?\\1394#cam#4"), 1u);
    {
        std::unique_lock<std::mutex> lock(blocking.mutex);
        ASSERT_TRUE(blocking.changed.wait_for(lock, std::chrono::seconds(10), [&] { return blocking.entered; }));
    }
    std::future<uint32_t> stop = std::async(std::launch::async, [&] { return HAL_1394StopBusEventThread(h); });
    const bool returned = stop.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    blocking.Release();
    ASSERT_TRUE(returned) << "the stop waited for the thread without limit";
    EXPECT_EQ(stop.get(), 0u);
    // The thread ends once its callback returned: its bus handles close (what it does after that
    // no longer reaches the simulation, which the test takes down at its end).
    for (int i = 0; i < 10000 && sim.devices.OpenHandles() != handlesBefore; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(sim.devices.OpenHandles(), handlesBefore);

    Recorder recorder;
    Start(recorder);
    ASSERT_EQ(sim.notices.PostInterfaceArrival(s1394::kImagingClass, "\\\\?\\1394#cam#5"), 1u);
    EXPECT_EQ(recorder.Take(2).size(), 2u);
}

TEST_F(BusEventThread, StopWithoutItsSinkAnswersOne)
{
    Recorder recorder;
    Hal1394BusEventHandle* a = Start(recorder);
    // The sink closed from outside, found by its window's class and title: the thread ends by itself.
    ASSERT_EQ(CloseDeviceMessageWindow(HAL_1394_EVENT_WINDOW_CLASS, HAL_1394_EVENT_WINDOW_TITLE), 0u);
    EXPECT_EQ(sim.notices.PostInterfaceArrival(s1394::kImagingClass, "\\\\?\\1394#cam#3"), 0u);
    EXPECT_EQ(Stop(a), 1u);
    // The thread ended with its sink; a later start replaces it.
    Start(recorder);
    ASSERT_EQ(sim.notices.PostInterfaceArrival(s1394::kImagingClass, "\\\\?\\1394#cam#3"), 1u);
    EXPECT_EQ(recorder.Take(2).size(), 2u);
}

}  // namespace
