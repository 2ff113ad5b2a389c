// The new-buffer event: registration, the 16-byte record, time-outs, kills from other threads and
// unregistering while a thread waits.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "tests/unit/datastream/stream_fixture.h"

using namespace tess_test;

namespace {

// Runs a wait on its own thread; Result() joins it.
class Waiter {
public:
    // The lambda captures `this`, so a Waiter has to stay where it was built until its thread
    // ends. The atomic and future members already rule out copying.
    Waiter(EVENT_HANDLE event, uint64_t timeout)
        : future(std::async(std::launch::async, [event, timeout, this] {
              // Wait fills `taken` before `done` is set, so a caller that sees Done() return true
              // can also read `taken`.
              const int32_t result = Wait(event, taken, timeout);
              done = true;
              return result;
          })) {}
    bool Done() const { return done; }
    // The future gives its value once, so call this a single time per Waiter. Read `taken` only
    // after it returns.
    int32_t Result() { return future.get(); }
    NewBuffer taken;

private:
    // Declared ahead of `future`, as `taken` is, so both exist before the thread starts. In
    // destruction the future goes first and blocks until the thread has ended, so the thread never
    // writes to dead members.
    std::atomic<bool> done{false};
    std::future<int32_t> future;
};

// Kills until the wait has ended: a kill that comes before the waiter is inside its wait changes
// nothing, so the first ones may be lost.
int32_t KillUntilDone(EVENT_HANDLE event, Waiter& waiter) {
    // The loop also ends when the wait finishes for another reason, such as a delivery or a
    // time-out. The caller must check the returned code to know that a kill did it.
    while (!waiter.Done()) {
        EXPECT_EQ(EventKill(event), GC_ERR_SUCCESS);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return waiter.Result();
}

} // namespace

TEST_F(Stream, RegistrationRules) {
    EVENT_HANDLE second = nullptr;
    // SetUp has already registered the new-buffer event, and a stream takes one registration at a
    // time.
    EXPECT_EQ(GCRegisterEvent(ds, EVENT_NEW_BUFFER, &second), GC_ERR_RESOURCE_IN_USE);
    EXPECT_EQ(GCRegisterEvent(ds, EVENT_REMOTE_DEVICE, &second), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(GCRegisterEvent(ds, EVENT_NEW_BUFFER, nullptr), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(GCUnregisterEvent(ds, EVENT_REMOTE_DEVICE), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(GCUnregisterEvent(ds, EVENT_NEW_BUFFER), GC_ERR_SUCCESS);
    EXPECT_EQ(GCUnregisterEvent(ds, EVENT_NEW_BUFFER), GC_ERR_SUCCESS); // none registered
    // Stored in the fixture's `event`, because the old handle went with the unregistration and the
    // call below needs a live one.
    EXPECT_EQ(GCRegisterEvent(ds, EVENT_NEW_BUFFER, &event), GC_ERR_SUCCESS);
    size_t size = 16;
    uint8_t raw[16];
    EXPECT_EQ(EventGetDataInfo(event, raw, 16, EVENT_DATA_ID, nullptr, raw, &size), GC_ERR_NOT_IMPLEMENTED);
}

TEST_F(Stream, WaitHandsOutTheBufferAndItsPointer) {
    int tag = 0;
    BUFFER_HANDLE buffer = Alloc(64, &tag);
    ASSERT_EQ(DSQueueBuffer(ds, buffer), GC_ERR_SUCCESS);
    ASSERT_EQ(DSFlushQueue(ds, ACQ_QUEUE_INPUT_TO_OUTPUT), GC_ERR_SUCCESS);

    // One byte more than the record, so that a write past byte 15 shows in raw[16].
    uint8_t raw[17] = {};
    // The size must be exactly 16: both 15 and 17 are refused, although 17 bytes would hold the
    // record.
    size_t size = 15;
    EXPECT_EQ(EventGetData(event, raw, &size, 0), GC_ERR_INVALID_PARAMETER);
    size = 17;
    EXPECT_EQ(EventGetData(event, raw, &size, 0), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(EventGetData(event, nullptr, &size, 0), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(EventGetData(event, raw, nullptr, 0), GC_ERR_INVALID_PARAMETER);
    // The refused calls must not have consumed the buffer, so a wait of 0 ms still finds it.
    size = 16;
    ASSERT_EQ(EventGetData(event, raw, &size, 0), GC_ERR_SUCCESS); // the buffer waited meanwhile
    EXPECT_EQ(size, 16u);
    BUFFER_HANDLE handed;
    void* privateData;
    // The record is the buffer handle in bytes 0 to 7 and the private pointer in bytes 8 to 15. It
    // is copied out because a byte array need not be aligned for pointers.
    std::memcpy(&handed, raw, 8);
    std::memcpy(&privateData, raw + 8, 8);
    EXPECT_EQ(handed, buffer);
    EXPECT_EQ(privateData, &tag);
    EXPECT_EQ(raw[16], 0);
}

TEST_F(Stream, TimeOuts) {
    NewBuffer taken;
    auto start = Clock::now();
    EXPECT_EQ(Wait(event, taken, 0), GC_ERR_TIMEOUT);
    // A time-out of 0 only polls. The 50 ms are slack for a busy machine, not an expected
    // duration.
    EXPECT_LT(Clock::now() - start, milliseconds(50));
    start = Clock::now();
    EXPECT_EQ(Wait(event, taken, 100), GC_ERR_TIMEOUT);
    // A wait may end late but not early, so only the lower bound is checked.
    EXPECT_GE(Clock::now() - start, milliseconds(100));
}

TEST_F(Stream, AWaitEndsWithTheDeliveryThatItWaitsFor) {
    AllocQueued(1);
    // The grab thread now holds the record but has no frame budget, so nothing is delivered before
    // Produce(1).
    ASSERT_EQ(DSStartAcquisition(ds, 0, 0), GC_ERR_SUCCESS);
    Waiter waiter(event, 5000);
    std::this_thread::sleep_for(milliseconds(10));
    stream->Produce(1);
    // Joining here comes before the read of `waiter.taken`, which the other thread writes.
    EXPECT_EQ(waiter.Result(), GC_ERR_SUCCESS);
    EXPECT_EQ(Info(waiter.taken.buffer, BUFFER_INFO_FRAMEID), 1u);
}

TEST_F(Stream, KillEndsInfiniteAndHugeWaits) {
    // These values would break a deadline computed as now plus time-out. Even 2^44 ms is about
    // 1.76e19 ns, beyond the 9.22e18 that a signed 64-bit nanosecond count holds. A wrapped
    // deadline would give GC_ERR_TIMEOUT in place of GC_ERR_ABORT.
    for (uint64_t timeout : {kInfinite, kInfinite - 1, uint64_t(1) << 63, uint64_t(1) << 44}) {
        // Repeated because the kill races with the start of the wait, and each round can meet it
        // at another point.
        for (int i = 0; i < 20; ++i) {
            Waiter waiter(event, timeout);
            EXPECT_EQ(KillUntilDone(event, waiter), GC_ERR_ABORT) << timeout;
        }
    }
}

TEST_F(Stream, KillWithoutAWaiterChangesNothing) {
    EXPECT_EQ(EventKill(event), GC_ERR_SUCCESS);
    EXPECT_EQ(EventKill(event), GC_ERR_SUCCESS);
    NewBuffer taken;
    // A kill is not remembered: had one of the two above been kept, this wait would end with
    // GC_ERR_ABORT.
    EXPECT_EQ(Wait(event, taken, 30), GC_ERR_TIMEOUT);
    // ... and a buffer that waits is handed out after a kill all the same.
    AllocQueued(1);
    ASSERT_EQ(DSFlushQueue(ds, ACQ_QUEUE_INPUT_TO_OUTPUT), GC_ERR_SUCCESS);
    EXPECT_EQ(EventKill(event), GC_ERR_SUCCESS);
    EXPECT_EQ(Wait(event, taken, 0), GC_ERR_SUCCESS);
}

// Two waiters, one buffer: the one that finds nothing keeps waiting until its own deadline.
TEST_F(Stream, AWakeUpWithNothingToTakeWaitsOnToTheDeadline) {
    AllocQueued(1);
    // Both start at 1, which is neither of the two expected results, so a thread that stored
    // nothing would spoil the sum.
    std::atomic<int> results[2] = {{1}, {1}};
    auto wait = [&](int i) {
        uint8_t raw[16];
        size_t size = 16;
        const auto start = Clock::now();
        const int32_t result = stream->NewBufferEventGetData(raw, &size, 300);
        // The waiter that loses is woken after about 50 ms and must still use up its full 300 ms.
        // Either thread may be the loser, so both carry the check.
        if (result == GC_ERR_TIMEOUT) {
            EXPECT_GE(Clock::now() - start, milliseconds(300));
        }
        results[i] = result;
    };
    std::thread a(wait, 0), b(wait, 1);
    // Gives both threads time to block, so that the flush wakes waiters and is not found by a
    // first poll.
    std::this_thread::sleep_for(milliseconds(50));
    ASSERT_EQ(DSFlushQueue(ds, ACQ_QUEUE_INPUT_TO_OUTPUT), GC_ERR_SUCCESS);
    a.join();
    b.join();
    // The sum does not depend on which thread got the buffer.
    EXPECT_EQ(results[0] + results[1], GC_ERR_SUCCESS + GC_ERR_TIMEOUT);
}

TEST_F(Stream, UnregisteringOrClosingEndsAWaitOnTheEvent) {
    for (int i = 0; i < 10; ++i) {
        Waiter waiter(event, kInfinite);
        // The delay grows from 0 to 900 microseconds, so the unregistration falls before the wait
        // in some rounds and inside it in others.
        std::this_thread::sleep_for(std::chrono::microseconds(100 * i));
        EXPECT_EQ(GCUnregisterEvent(ds, EVENT_NEW_BUFFER), GC_ERR_SUCCESS);
        const int32_t result = waiter.Result();
        // Ended inside the wait, or refused when the handle was gone before the call got to it.
        EXPECT_TRUE(result == GC_ERR_ABORT || result == GC_ERR_INVALID_HANDLE) << result;
        // The handle is dead as soon as the unregistration returns, so the next round needs the
        // new one that is registered below.
        EXPECT_EQ(EventKill(event), GC_ERR_INVALID_HANDLE);
        ASSERT_EQ(GCRegisterEvent(ds, EVENT_NEW_BUFFER, &event), GC_ERR_SUCCESS);
    }
    Waiter waiter(event, kInfinite);
    std::this_thread::sleep_for(milliseconds(5));
    ASSERT_EQ(DSClose(ds), GC_ERR_SUCCESS);
    // Keeps TearDown from closing the same handle again.
    ds = nullptr;
    const int32_t result = waiter.Result();
    EXPECT_TRUE(result == GC_ERR_ABORT || result == GC_ERR_INVALID_HANDLE) << result;
}

TEST_F(Stream, FlushThroughTheEventDiscardsAllQueues) {
    auto buffers = AllocQueued(2);
    ASSERT_EQ(DSFlushQueue(ds, ACQ_QUEUE_INPUT_TO_OUTPUT), GC_ERR_SUCCESS);
    // One buffer now waits for the consumer and another sits in the input queue, so the flush has
    // to empty both.
    ASSERT_EQ(DSQueueBuffer(ds, Alloc()), GC_ERR_SUCCESS);
    EXPECT_EQ(EventFlush(event), GC_ERR_SUCCESS);
    NewBuffer taken;
    // Shows that the output queue is empty; the refused start below shows the same for the input
    // queue.
    EXPECT_EQ(Wait(event, taken, 0), GC_ERR_TIMEOUT);
    EXPECT_EQ(DSStartAcquisition(ds, 0, 0), GC_ERR_INVALID_BUFFER); // nothing queued any more
}
