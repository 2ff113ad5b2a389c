// The USB3 Vision event channel against the simulated camera: registration, events in order with
// their ids and data, time-outs, small buffers, kill, flush, unregistration and unplugging.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "hal/src/u3vcodec.h"
#include "tests/sim/u3v/u3vfixture.h"

namespace {

using tess::u3vsim::Config;

constexpr uint64_t kForever = ~uint64_t{0};

// Polls cond (real time) until it holds; false after timeoutMs.
template <class Cond>
bool Eventually(Cond cond, int timeoutMs = 5000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

class U3VEvents : public u3vtest::U3VFixture {
protected:
    void SetUp() override
    {
        U3VFixture::SetUp();
        ASSERT_EQ(U3VRegisterEvent(record_.get(), &event_), HAL_OK);
        ASSERT_NE(event_, nullptr);
    }
    void TearDown() override
    {
        if (event_ != nullptr) {
            EXPECT_EQ(U3VUnregisterEvent(record_.get(), event_), HAL_OK);
        }
        EXPECT_EQ(sim_.devices.OpenHandles(), 0u);
        U3VFixture::TearDown();
    }

    U3VEventInfo* event_ = nullptr;
};

TEST_F(U3VEvents, RegistrationEnablesTheChannelAndPostsReads)
{
    EXPECT_TRUE(camera_->EventsEnabled());
    EXPECT_TRUE(Eventually([&] { return camera_->PostedEventReads() == 100; }));
    uint64_t size = 0;
    ASSERT_EQ(U3VGetEventMaxSize(event_, &size), HAL_OK);
    EXPECT_EQ(size, config_.maxEventTransfer);
    EXPECT_EQ(U3VGetEventMaxSize(nullptr, &size), HAL_INVALID_ARGUMENT);
}

TEST_F(U3VEvents, EventsArriveInOrderWithIdAndData)
{
    ASSERT_TRUE(Eventually([&] { return camera_->PostedEventReads() == 100; }));
    const std::vector<std::vector<uint8_t>> data = {{0x10, 0x21}, {0x32, 0x43, 0x54, 0x65}, {}};
    for (size_t i = 0; i < data.size(); ++i)
        ASSERT_TRUE(camera_->SendEvent(static_cast<uint16_t>(0x9000 + i), data[i], 0x1122334400 + i));
    for (size_t i = 0; i < data.size(); ++i) {
        std::vector<uint8_t> buffer(256, 0xEE);
        uint64_t size = buffer.size();
        ASSERT_EQ(U3VEventWait(event_, buffer.data(), &size, kForever), HAL_OK);
        ASSERT_EQ(size, 24 + data[i].size());
        uint64_t id = 0;
        ASSERT_EQ(U3VGetEventId(buffer.data(), size, &id), HAL_OK);
        EXPECT_EQ(id, 0x9000 + i);
        const void* specific = nullptr;
        uint64_t specificSize = 0;
        ASSERT_EQ(U3VGetEventData(buffer.data(), size, &specific, &specificSize), HAL_OK);
        EXPECT_EQ(specific, buffer.data() + 12);
        EXPECT_EQ(specificSize, 12 + data[i].size());
        EXPECT_EQ(std::vector<uint8_t>(buffer.begin() + 24, buffer.begin() + size), data[i]);
    }
    // Every read went back to the driver.
    EXPECT_TRUE(Eventually([&] { return camera_->PostedEventReads() == 100; }));
}

TEST_F(U3VEvents, TimeOuts)
{
    uint8_t buffer[256];
    uint64_t size = sizeof buffer;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(U3VEventWait(event_, buffer, &size, 0), HAL_TIMEOUT);
    EXPECT_EQ(U3VEventWait(event_, buffer, &size, 20), HAL_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
    EXPECT_EQ(size, sizeof buffer);

    // A time-out too long for the clock waits like the infinite one: for the next event.
    std::thread sender([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        camera_->SendEvent(0x0101, {});
    });
    EXPECT_EQ(U3VEventWait(event_, buffer, &size, ~uint64_t{0} - 1), HAL_OK);
    sender.join();
    EXPECT_EQ(size, 24u);
}

TEST_F(U3VEvents, SmallBufferLeavesTheEventQueued)
{
    ASSERT_TRUE(camera_->SendEvent(0x1234, {1, 2, 3, 4, 5, 6}));
    std::vector<uint8_t> buffer(64, 0);
    uint64_t size = 29;  // one byte short of the 30-byte event
    ASSERT_TRUE(Eventually([&] {
        uint64_t probe = 29;
        return U3VEventWait(event_, buffer.data(), &probe, 0) == HAL_BUFFER_INVALID;
    }));
    EXPECT_EQ(U3VEventWait(event_, buffer.data(), &size, kForever), HAL_BUFFER_INVALID);
    EXPECT_EQ(size, 29u);
    size = buffer.size();
    ASSERT_EQ(U3VEventWait(event_, buffer.data(), &size, kForever), HAL_OK);
    EXPECT_EQ(size, 30u);
    uint64_t id = 0;
    ASSERT_EQ(U3VGetEventId(buffer.data(), size, &id), HAL_OK);
    EXPECT_EQ(id, 0x1234u);
}

TEST_F(U3VEvents, KillEndsAWaitAndTheReception)
{
    ASSERT_TRUE(Eventually([&] { return camera_->PostedEventReads() == 100; }));
    std::atomic<uint32_t> result{0};
    std::thread waiter([&] {
        uint8_t buffer[256];
        uint64_t size = sizeof buffer;
        result = U3VEventWait(event_, buffer, &size, kForever);
    });
    // The kill wakes the waiter whether it already waits or not yet: a wait that begins after
    // the kill finds no event and waits on, so kill until it has returned.
    ASSERT_TRUE(Eventually([&] {
        U3VEventKill(event_);
        return result != 0;
    }));
    waiter.join();
    EXPECT_EQ(result.load(), HAL_OPERATION_ABORTED);

    // The event thread has ended: events the camera sends now are not received.
    camera_->SendEvent(0x0777, {9});
    uint8_t buffer[256];
    uint64_t size = sizeof buffer;
    EXPECT_EQ(U3VEventWait(event_, buffer, &size, 50), HAL_TIMEOUT);
}

TEST_F(U3VEvents, FlushReturnsEveryEventToTheDriver)
{
    ASSERT_TRUE(Eventually([&] { return camera_->PostedEventReads() == 100; }));
    for (uint16_t i = 0; i < 5; ++i)
        ASSERT_TRUE(camera_->SendEvent(i, {static_cast<uint8_t>(i)}));
    ASSERT_TRUE(Eventually([&] { return camera_->PostedEventReads() == 95; }));
    // Each flush gives back what has reached the completed queue so far.
    ASSERT_TRUE(Eventually([&] {
        EXPECT_EQ(U3VEventFlush(event_), HAL_OK);
        return camera_->PostedEventReads() == 100;
    }));
    uint8_t buffer[256];
    uint64_t size = sizeof buffer;
    EXPECT_EQ(U3VEventWait(event_, buffer, &size, 0), HAL_TIMEOUT);
}

// Unplugged (the driver ends the reads with 1167 or 55): the channel still unregisters.
TEST_F(U3VEvents, UnregisterAfterUnplug)
{
    for (const uint32_t gone : {1167u, 55u}) {
        SCOPED_TRACE(gone);
        if (event_ == nullptr) {
            camera_->Attach(sim_.devices, u3vtest::kPath);
            ASSERT_EQ(U3VRegisterEvent(record_.get(), &event_), HAL_OK);
        }
        sim_.devices.Unregister(u3vtest::kPath, gone);
        uint8_t buffer[256];
        uint64_t size = sizeof buffer;
        EXPECT_EQ(U3VEventWait(event_, buffer, &size, 0), HAL_TIMEOUT);
        EXPECT_EQ(U3VUnregisterEvent(record_.get(), event_), HAL_OK);
        event_ = nullptr;
    }
}

TEST_F(U3VEvents, RegisterAgainAfterUnregister)
{
    ASSERT_EQ(U3VUnregisterEvent(record_.get(), event_), HAL_OK);
    event_ = nullptr;
    EXPECT_EQ(camera_->PostedEventReads(), 0u);
    ASSERT_EQ(U3VRegisterEvent(record_.get(), &event_), HAL_OK);
    ASSERT_TRUE(camera_->SendEvent(0x0042, {7, 7}));
    uint8_t buffer[256];
    uint64_t size = sizeof buffer;
    ASSERT_EQ(U3VEventWait(event_, buffer, &size, kForever), HAL_OK);
    uint64_t id = 0;
    ASSERT_EQ(U3VGetEventId(buffer, size, &id), HAL_OK);
    EXPECT_EQ(id, 0x42u);
}

class U3VEventSetUp : public u3vtest::U3VFixture {};

// The reads take the camera's maximum event transfer length, at most 64 KiB; a length that cannot
// hold an event's header is refused before anything is opened or posted.
TEST_F(U3VEventSetUp, EventReadsTakeTheCamerasLengthUpTo64KiB)
{
    const struct {
        uint32_t length;
        uint32_t status;
        uint32_t readSize;
    } cases[] = {{0x20000, HAL_OK, 0x10000}, {0x10000, HAL_OK, 0x10000}, {24, HAL_OK, 24}, {23, HAL_INVALID_DATA, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE("maximum event transfer length " + std::to_string(c.length));
        camera_->WriteU32(config_.eirmAddress + 4, c.length);
        sim_.log.Clear();
        U3VEventInfo* event = nullptr;
        ASSERT_EQ(U3VRegisterEvent(record_.get(), &event), c.status);
        const auto reads = sim_.log.Find(tess::platform::sim::LogEntry::Kind::kSubmit, 0x22241A);
        if (c.status != HAL_OK) {
            EXPECT_EQ(event, nullptr);
            EXPECT_TRUE(reads.empty());
            EXPECT_EQ(sim_.devices.OpenHandles(), 0u);
            continue;
        }
        uint64_t size = 0;
        ASSERT_EQ(U3VGetEventMaxSize(event, &size), HAL_OK);
        EXPECT_EQ(size, c.readSize);
        ASSERT_EQ(reads.size(), 100u);
        for (const auto& read : reads)
            EXPECT_EQ(read.outputSize, c.readSize);
        EXPECT_EQ(U3VUnregisterEvent(record_.get(), event), HAL_OK);
    }
}

// A registration whose event handle cannot be opened, or whose reads cannot all be posted, fails
// with 1, hands out no record and leaves no read or handle behind; the channel stays enabled.
TEST_F(U3VEventSetUp, FailedRegistrationsLeaveNothingBehind)
{
    camera_->RefuseOverlappedOpens(true);
    U3VEventInfo* event = nullptr;
    EXPECT_EQ(U3VRegisterEvent(record_.get(), &event), HAL_FAILED);
    EXPECT_EQ(event, nullptr);
    EXPECT_TRUE(camera_->EventsEnabled());
    camera_->RefuseOverlappedOpens(false);

    camera_->RefuseEventRead(50);
    EXPECT_EQ(U3VRegisterEvent(record_.get(), &event), HAL_FAILED);
    EXPECT_EQ(event, nullptr);
    EXPECT_EQ(camera_->GetStats().eventReadsPosted, 50u);
    EXPECT_EQ(camera_->PostedEventReads(), 0u) << "the reads posted were taken back";
    EXPECT_EQ(sim_.devices.OpenHandles(), 0u);

    ASSERT_EQ(U3VRegisterEvent(record_.get(), &event), HAL_OK);
    ASSERT_TRUE(camera_->SendEvent(0x0007, {1}));
    uint8_t buffer[64];
    uint64_t size = sizeof buffer;
    EXPECT_EQ(U3VEventWait(event, buffer, &size, kForever), HAL_OK);
    EXPECT_EQ(U3VUnregisterEvent(record_.get(), event), HAL_OK);
    EXPECT_EQ(sim_.devices.OpenHandles(), 0u);
}

class U3VNoEvents : public u3vtest::U3VFixture {
protected:
    U3VNoEvents() : U3VFixture(NoEventInterface()) {}
    static Config NoEventInterface()
    {
        Config c;
        c.eventInterface = false;
        return c;
    }
};

TEST_F(U3VNoEvents, RegistrationWithoutEventInterface)
{
    U3VEventInfo* event = nullptr;
    EXPECT_EQ(U3VRegisterEvent(record_.get(), &event), HAL_NOT_SUPPORTED);
    EXPECT_EQ(event, nullptr);
    EXPECT_EQ(camera_->GetStats().writeMems, 0u);
    EXPECT_EQ(sim_.devices.OpenHandles(), 0u);
}

TEST(U3VEventPackets, MalformedPackets)
{
    uint8_t packet[32] = {};
    ASSERT_EQ(u3v_build_event(packet, sizeof packet, 1, 0xBEEF, 5, "\x01\x02", 2), 26u);
    uint64_t id = 0;
    const void* data = nullptr;
    uint64_t size = 0;
    EXPECT_EQ(U3VGetEventId(nullptr, 26, &id), HAL_INVALID_ARGUMENT);
    EXPECT_EQ(U3VGetEventId(packet, 23, &id), HAL_INVALID_ARGUMENT);
    EXPECT_EQ(U3VGetEventData(nullptr, 26, &data, &size), HAL_INVALID_ARGUMENT);
    EXPECT_EQ(U3VGetEventData(packet, 23, &data, &size), HAL_INVALID_ARGUMENT);
    ASSERT_EQ(U3VGetEventId(packet, 24, &id), HAL_OK);
    EXPECT_EQ(id, 0xBEEFu);
    // A length field that claims more than the packet holds: the data end with the packet.
    packet[8] = 0xFF;
    packet[9] = 0xFF;
    ASSERT_EQ(U3VGetEventData(packet, 26, &data, &size), HAL_OK);
    EXPECT_EQ(data, packet + 12);
    EXPECT_EQ(size, 14u);
    EXPECT_EQ(U3VEventWait(nullptr, packet, &size, 0), HAL_INVALID_ARGUMENT);
    EXPECT_EQ(U3VEventKill(nullptr), HAL_INVALID_ARGUMENT);
    EXPECT_EQ(U3VEventFlush(nullptr), HAL_INVALID_ARGUMENT);
}

}  // namespace
