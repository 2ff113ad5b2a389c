// The simulated device I/O: byte-for-byte requests, overlapped requests with completion,
// cancelling, closing and unplugging, completion queues, the request log, and the loud failures
// when a simulated device or the code under test breaks the rules on buffers.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "platform/Errors.h"
#include "platform/sim/SimPlatform.h"

namespace tp = tess::platform;
namespace sim = tess::platform::sim;
using Bytes = std::vector<uint8_t>;
using Kind = sim::LogEntry::Kind;

namespace {

// The fixture registers the scripted device under this mixed-case spelling. Tests also open it, or
// post notices to it, in all upper or lower case, so lookups have to ignore letter case.
constexpr const char* kLwf = "\\\\.\\KdxLwf";
constexpr uint32_t kHandshake = 0x22218C;
constexpr uint32_t kWaitImage = 0x22200C;
constexpr uint32_t kHandOver = 0x22200A;

// A handle opened with default parameters refuses Submit with kErrorInvalidParameter, so tests
// that submit requests open with these parameters instead.
tp::OpenParams Overlapped() {
    tp::OpenParams p;
    p.overlapped = true;
    return p;
}

// Members are built in declaration order, so the platform exists before it is installed, and
// device_ is ready when the constructor body registers it. At the end installed_ goes before sim_,
// which puts the previous services back while the simulation still exists.
class SimDevicesTest : public ::testing::Test {
protected:
    SimDevicesTest() : installed_(sim_) { sim_.devices.Register(kLwf, device_); }

    // Uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
    // A failed open is recorded, but the test goes on.
    std::unique_ptr<tp::DeviceHandle> Open(const tp::OpenParams& params = Overlapped()) {
        std::unique_ptr<tp::DeviceHandle> h;
        EXPECT_EQ(tp::DeviceIo::Current().Open(kLwf, params, &h), 0u);
        return h;
    }

    sim::SimPlatform sim_;
    sim::SimPlatform::Installed installed_;
    std::shared_ptr<sim::ScriptedDevice> device_ = std::make_shared<sim::ScriptedDevice>();
};

}  // namespace

TEST_F(SimDevicesTest, ControlRequestsTravelByteForByteAndAreLogged) {
    const Bytes reply = {0x11, 0x22, 0x33, 0x44, 0x0C, 0, 0, 0, 0x78, 0x56, 0x34, 0x12};
    Bytes seen;
    uint32_t seenOutSize = 0;
    // The handler writes to locals through references, while device_ outlives the test body. No
    // request with this code may therefore run after the body has ended.
    device_->On(kHandshake, [&](const Bytes& in, uint32_t outSize, Bytes* out) {
        seen = in;
        seenOutSize = outSize;
        *out = reply;
        return 0u;
    });
    tp::OpenParams params;
    // The two rights combine to 0x100080. The device sees that mask unchanged, and the log keeps
    // it in the code field of the open entry.
    params.access = tp::kAccessSynchronize | tp::kAccessReadAttributes;
    std::unique_ptr<tp::DeviceHandle> h;
    ASSERT_EQ(tp::DeviceIo::Current().Open("\\\\.\\KDXLWF", params, &h), 0u) << "paths ignore letter case";
    EXPECT_EQ(device_->LastOpen().access, 0x100080u);

    const uint8_t block[12] = {0xA1, 0xB2, 0xC3, 0xD4, 0x0C, 0, 0, 0, 0, 0, 0, 0};
    uint8_t out[12] = {};
    uint32_t returned = 0;
    ASSERT_EQ(h->Control(kHandshake, block, sizeof block, out, sizeof out, &returned), 0u);
    EXPECT_EQ(seen, Bytes(block, block + 12));
    EXPECT_EQ(seenOutSize, 12u);
    EXPECT_EQ(Bytes(out, out + 12), reply);
    EXPECT_EQ(returned, 12u);

    // An answer larger than the caller's buffer writes nothing.
    uint8_t small[8];
    // The handler still answers 12 bytes, but only 8 fit. The 0xEE fill would show even a partial
    // copy, and returned still holds 12 from the call before, so the zero checked below proves
    // that a failure resets it.
    std::memset(small, 0xEE, sizeof small);
    EXPECT_EQ(h->Control(kHandshake, block, sizeof block, small, sizeof small, &returned), tp::kErrorInsufficientBuffer);
    EXPECT_EQ(returned, 0u);
    EXPECT_EQ(Bytes(small, small + 8), Bytes(8, 0xEE));
    // A code the device does not know.
    EXPECT_EQ(h->Control(0x222000, nullptr, 0, nullptr, 0, &returned), tp::kErrorInvalidFunction);
    // Control reports a failure twice, as its return value and through LastError.
    EXPECT_EQ(tp::LastError(), tp::kErrorInvalidFunction);

    // Find filters by kind and code, so the request with the unknown code is not among these two.
    // They are the answered request and the one whose buffer was too small, in call order.
    const auto controls = sim_.log.Find(Kind::kControl, kHandshake);
    ASSERT_EQ(controls.size(), 2u);
    // The log keeps the path as the caller spelled it at the open, not as it was registered.
    EXPECT_EQ(controls[0].path, "\\\\.\\KDXLWF");
    EXPECT_EQ(controls[0].input, Bytes(block, block + 12));
    EXPECT_EQ(controls[0].outputSize, 12u);
    EXPECT_EQ(controls[0].result, 0u);
    EXPECT_EQ(controls[0].bytes, 12u);
    EXPECT_EQ(controls[1].result, tp::kErrorInsufficientBuffer);
    ASSERT_EQ(sim_.log.Find(Kind::kOpen).size(), 1u);
    EXPECT_EQ(sim_.log.Find(Kind::kOpen)[0].code, 0x100080u);

    // Close ends the handle but not the object, which h still owns. That is why a late call can be
    // answered with kErrorInvalidHandle.
    h->Close();
    EXPECT_EQ(h->Control(kHandshake, block, sizeof block, out, sizeof out, &returned), tp::kErrorInvalidHandle);
    EXPECT_EQ(sim_.devices.OpenHandles(), 0u);
    EXPECT_EQ(sim_.log.Find(Kind::kClose).size(), 1u);
}

// Two different causes are kept apart: a path nobody registered, and a registered device that
// refuses. The refusal code reaches the caller unchanged, and a refused open leaves no handle
// behind and does not count as open.
TEST_F(SimDevicesTest, OpensThatFail) {
    std::unique_ptr<tp::DeviceHandle> h;
    EXPECT_EQ(tp::DeviceIo::Current().Open("\\\\.\\KDXGIGE", {}, &h), tp::kErrorFileNotFound);
    device_->RefuseOpen(tp::kErrorAccessDenied);
    EXPECT_EQ(tp::DeviceIo::Current().Open(kLwf, {}, &h), tp::kErrorAccessDenied);
    EXPECT_FALSE(h);
    EXPECT_EQ(sim_.devices.OpenHandles(), 0u);
}

TEST_F(SimDevicesTest, OverlappedRequestsCompleteLaterIntoTheCallersBuffer) {
    // Hold keeps requests with this code pending until the test calls CompleteHeld, while Reply
    // makes the device answer within the call itself.
    device_->Hold(kWaitImage);
    device_->Reply(0x222010, {}, 0);
    auto h = Open();
    uint8_t reply[200];
    std::memset(reply, 0, sizeof reply);
    std::shared_ptr<tp::IoRequest> r;
    ASSERT_EQ(h->Submit(kWaitImage, nullptr, 0, reply, sizeof reply, 77, &r), tp::kErrorIoPending);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Tag(), 77u);
    uint32_t bytes = 0;
    EXPECT_EQ(r->Result(&bytes), tp::kErrorIoIncomplete);
    EXPECT_FALSE(r->Wait(2000)) << "a long wait runs fast on the simulated clock";

    // The bytes run from 1 to 136, so none is zero and each copied byte differs from the cleared
    // buffer. Index 136 is the first one past the answer and has to stay zero.
    Bytes info(136);
    for (size_t i = 0; i < info.size(); ++i) info[i] = static_cast<uint8_t>(i + 1);
    ASSERT_TRUE(device_->CompleteHeld(kWaitImage, 0, info));
    // A wait of zero succeeds because CompleteHeld has finished the request by the time it
    // returns.
    EXPECT_TRUE(r->Wait(0));
    EXPECT_EQ(r->Result(&bytes), 0u);
    EXPECT_EQ(bytes, 136u);
    EXPECT_EQ(Bytes(reply, reply + 136), info);
    EXPECT_EQ(reply[136], 0) << "nothing past the answer";

    // A device that answers at once: the request is finished when Submit returns.
    uint64_t address = 0x1122334455667788ull;
    // Putting the new request into r lets go of the first one, which is allowed because that one
    // has finished. Success at once still yields a request object, whose result can be read
    // without waiting.
    ASSERT_EQ(h->Submit(0x222010, &address, 8, nullptr, 0, 1, &r), 0u);
    EXPECT_EQ(r->Result(&bytes), 0u);
    // Overlapped requests need an overlapped handle.
    auto plain = Open(tp::OpenParams{});
    EXPECT_EQ(plain->Submit(kWaitImage, nullptr, 0, reply, sizeof reply, 0, &r), tp::kErrorInvalidParameter);
    EXPECT_FALSE(r);
}

// A cancel only asks for the end: the request stays pending until the simulation carries the
// cancel out, and a device that completes it first gives it its own status.
TEST_F(SimDevicesTest, CancelsAndClosesEndRequestsLaterWithTheirOwnStatus) {
    device_->Hold(kHandOver);
    auto h = Open();
    // Each request needs memory of its own, because the output of a new request may not overlap
    // that of a pending one.
    std::vector<Bytes> buffers(4, Bytes(64, 0));
    std::vector<std::shared_ptr<tp::IoRequest>> r(4);
    for (size_t i = 0; i < 4; ++i) {
        ASSERT_EQ(h->Submit(kHandOver, nullptr, 0, buffers[i].data(), 64, i, &r[i]), tp::kErrorIoPending);
    }
    // Cancels are parked from here until ReleaseCancels, which gives the test a stable moment in
    // which a cancel has been asked for but not carried out.
    sim_.devices.HoldCancels();
    ASSERT_EQ(h->Cancel(*r[1]), 0u);
    ASSERT_TRUE(sim_.devices.WaitHeldCancels(1, 5000));
    uint32_t bytes = 9;
    EXPECT_EQ(r[1]->Result(&bytes), tp::kErrorIoIncomplete) << "still pending until the cancel is carried out";
    EXPECT_EQ(device_->HeldCount(kHandOver), 4u);
    EXPECT_EQ(h->Cancel(*r[1]), 0u) << "asked again while its cancel is on its way";

    // A request of another handle cannot be cancelled through this one.
    auto other = Open();
    EXPECT_EQ(other->Cancel(*r[0]), tp::kErrorNotFound);
    EXPECT_EQ(other->CancelAll(), tp::kErrorNotFound);

    // Asked to end, but the device completes it first: it keeps the device's result.
    ASSERT_EQ(h->CancelAll(), 0u);
    // One call completes one held request, the earliest submitted. That is request 0, whose cancel
    // is already parked, so its later release must not change the result. Requests 1 to 3 are left
    // to be aborted.
    ASSERT_TRUE(device_->CompleteHeld(kHandOver, 0, Bytes(64, 0xAB)));
    sim_.devices.ReleaseCancels();
    for (auto& request : r) EXPECT_TRUE(request->Wait(tp::kInfinite));
    EXPECT_EQ(r[0]->Result(&bytes), 0u);
    EXPECT_EQ(bytes, 64u);
    EXPECT_EQ(buffers[0], Bytes(64, 0xAB));
    for (size_t i = 1; i < 4; ++i) {
        EXPECT_EQ(r[i]->Result(&bytes), tp::kErrorOperationAborted) << i;
        EXPECT_EQ(bytes, 0u);
    }
    EXPECT_EQ(device_->HeldCount(kHandOver), 0u) << "the device let go of every cancelled one";
    EXPECT_EQ(h->Cancel(*r[1]), tp::kErrorNotFound) << "not pending any more";

    ASSERT_EQ(h->Submit(kHandOver, nullptr, 0, buffers[3].data(), 64, 5, &r[3]), tp::kErrorIoPending);
    // Close has to release a thread blocked in an endless wait. The join comes before r[3] is read
    // or passed to Submit again, because the waiter uses the same shared pointer.
    std::thread waiter([&] { EXPECT_TRUE(r[3]->Wait(tp::kInfinite)); });
    h->Close();
    waiter.join();
    EXPECT_EQ(r[3]->Result(&bytes), tp::kErrorOperationAborted);
    EXPECT_EQ(h->Submit(kHandOver, nullptr, 0, buffers[3].data(), 64, 6, &r[3]), tp::kErrorInvalidHandle);
    // Cancels are carried out apart from the calls that ask for them, so the log is counted after
    // they are done. Four requests ended as aborted, 1 to 3 of the first batch and the one ended
    // by Close. The device completed one, request 0.
    ASSERT_TRUE(sim_.devices.WaitCancelsDone(5000));
    EXPECT_EQ(sim_.log.Find(Kind::kCancel).size(), 4u);
    EXPECT_EQ(sim_.log.Find(Kind::kComplete).size(), 1u);
}

TEST_F(SimDevicesTest, CompletionQueueGivesFinishedRequestsInOrder) {
    device_->Hold(kHandOver);
    device_->Hold(kWaitImage);
    device_->Reply(0x222014, {}, tp::kErrorGenFailure);
    auto h = Open();
    // The queue is attached before anything is submitted, so the requests below report their end
    // through it.
    ASSERT_EQ(h->AttachCompletionQueue(), 0u);
    Bytes image(256), info(200);
    std::shared_ptr<tp::IoRequest> send, receive, failed;
    ASSERT_EQ(h->Submit(kHandOver, nullptr, 0, image.data(), 256, 1, &send), tp::kErrorIoPending);
    ASSERT_EQ(h->Submit(kWaitImage, nullptr, 0, info.data(), 200, 2, &receive), tp::kErrorIoPending);
    // A request that fails at once is answered by Submit alone: nothing is queued for it.
    EXPECT_EQ(h->Submit(0x222014, nullptr, 0, nullptr, 0, 3, &failed), tp::kErrorGenFailure);
    EXPECT_FALSE(failed);

    std::shared_ptr<tp::IoRequest> got;
    // Both requests are still held and the failed one left no entry, so the queue is empty and the
    // wait runs out.
    EXPECT_EQ(h->WaitCompletion(1000, &got), tp::kErrorWaitTimeout);
    ASSERT_TRUE(device_->CompleteHeld(kWaitImage, 0, Bytes(200, 7)));
    ASSERT_EQ(h->Cancel(*send), 0u);
    // The order is that of finishing, not of submitting: tag 2 was completed first and is already
    // queued, so a zero wait finds it. The cancel of tag 1 may still be on its way, hence the
    // endless wait for that one.
    ASSERT_EQ(h->WaitCompletion(0, &got), 0u);
    EXPECT_EQ(got->Tag(), 2u);
    ASSERT_EQ(h->WaitCompletion(tp::kInfinite, &got), 0u);
    EXPECT_EQ(got->Tag(), 1u);
    uint32_t bytes = 0;
    EXPECT_EQ(got->Result(&bytes), tp::kErrorOperationAborted) << "a cancelled request is queued too";
    EXPECT_EQ(h->WaitCompletion(0, &got), tp::kErrorWaitTimeout);

    uint32_t waitResult = 0;
    // Close has to wake a thread blocked on an empty queue. The pause gives the waiter time to
    // block first, and waitResult is a plain variable that may be read once the join has returned.
    std::thread waiter([&] { waitResult = h->WaitCompletion(tp::kInfinite, &got); });
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    h->Close();
    waiter.join();
    EXPECT_EQ(waitResult, tp::kErrorInvalidHandle);
}

// An unplug ends the pending requests with the error the driver answers then (1167, or 55).
TEST_F(SimDevicesTest, UnpluggingEndsRequestsAndLaterOnesFail) {
    // The second round registers the device again because Unregister took the path away. It also
    // opens a new handle, since the old one keeps answering with the unplug error.
    for (const uint32_t gone : {tp::kErrorDeviceNotConnected, tp::kErrorDevNotExist}) {
        sim_.devices.Register(kLwf, device_);
        device_->Hold(kWaitImage);
        device_->Reply(kHandshake, Bytes(12, 1));
        auto h = Open();
        Bytes info(200);
        std::shared_ptr<tp::IoRequest> r;
        ASSERT_EQ(h->Submit(kWaitImage, nullptr, 0, info.data(), 200, 1, &r), tp::kErrorIoPending);
        sim_.devices.Unregister(kLwf, gone);
        uint32_t bytes = 0;
        // The result is read without a wait, because Unregister ends pending requests before it
        // returns.
        EXPECT_EQ(r->Result(&bytes), gone);
        EXPECT_EQ(device_->HeldCount(kWaitImage), 0u);
        uint8_t out[12];
        EXPECT_EQ(h->Control(kHandshake, nullptr, 0, out, 12, &bytes), gone);
        EXPECT_EQ(h->Submit(kWaitImage, nullptr, 0, info.data(), 200, 2, &r), gone);
        std::unique_ptr<tp::DeviceHandle> again;
        // The unplug error belongs to handles that were already open. A new open finds no such
        // path, whichever error was given.
        EXPECT_EQ(tp::DeviceIo::Current().Open(kLwf, {}, &again), tp::kErrorFileNotFound);
    }
}

// Completions from another thread race with CancelAll over 300 rounds. Whichever side wins, both
// requests must end with one of the two allowed results, and no write may land after a cancel,
// since the simulation stops the test on such a write.
TEST_F(SimDevicesTest, ADeviceCompletingWhileTheCallerCancelsNeverWritesAfterTheCancel) {
    device_->Hold(kHandOver);
    auto h = Open();
    std::atomic<bool> stop{false};
    std::thread completer([&] {
        while (!stop) device_->CompleteHeld(kHandOver, 0, Bytes(32, 0x5A));
    });
    for (int round = 0; round < 300; ++round) {
        // The buffers are declared before the requests and so outlive them. Each round also waits
        // for both requests before leaving the scope, or the memory would be freed while a request
        // could still write to it.
        Bytes a(32, 0), b(32, 0);
        std::shared_ptr<tp::IoRequest> ra, rb;
        const uint32_t sa = h->Submit(kHandOver, nullptr, 0, a.data(), 32, 1, &ra);
        const uint32_t sb = h->Submit(kHandOver, nullptr, 0, b.data(), 32, 2, &rb);
        // Zero is possible although the code is held, because the other thread may complete the
        // request before Submit returns.
        ASSERT_TRUE(sa == tp::kErrorIoPending || sa == 0) << sa;
        ASSERT_TRUE(sb == tp::kErrorIoPending || sb == 0) << sb;
        // The result is ignored on purpose: if both requests have already completed, nothing is
        // pending and CancelAll answers kErrorNotFound.
        h->CancelAll();
        // Each either completed or was cancelled, once it finished.
        for (auto* p : {&ra, &rb}) {
            ASSERT_TRUE((*p)->Wait(tp::kInfinite));
            uint32_t bytes = 0;
            const uint32_t e = (*p)->Result(&bytes);
            EXPECT_TRUE(e == 0 || e == tp::kErrorOperationAborted) << e;
        }
    }
    stop = true;
    completer.join();
}

// A device that ignores cancelling, as a faulty driver would (the test lets go of what it kept).
class RogueDevice : public sim::SimDevice {
public:
    // Keeping the request without answering leaves it pending. The next submit replaces the kept
    // one, so a test that still needs the earlier request must hold its own reference.
    void OnSubmit(const std::shared_ptr<sim::SimRequest>& r) override { kept = r; }
    std::shared_ptr<sim::SimRequest> kept;
};

// Adds a second device that holds on to its request even after a cancel or close, so that tests
// can misuse it and check that the simulation stops the process with a fitting message.
class SimDevicesDeathTest : public SimDevicesTest {
protected:
    SimDevicesDeathTest() {
        // In this style gtest runs the test binary again for each death check, instead of only
        // forking a process that may already have threads. Everything before the check, this
        // constructor included, is run again in the child.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        sim_.devices.Register("\\\\.\\KDXGIGE", rogue_);
        EXPECT_EQ(tp::DeviceIo::Current().Open("\\\\.\\KDXGIGE", Overlapped(), &handle_), 0u);
    }
    // The handle is closed before the device lets go of its request, so that request has ended by
    // then. Some tests have already closed the handle, so Close must accept a second call.
    ~SimDevicesDeathTest() override {
        handle_->Close();
        rogue_->kept.reset();
    }
    std::shared_ptr<RogueDevice> rogue_ = std::make_shared<RogueDevice>();
    std::unique_ptr<tp::DeviceHandle> handle_;
};

TEST_F(SimDevicesDeathTest, WritingIntoARequestAfterItEndedStopsTheTest) {
    Bytes buffer(16);
    std::shared_ptr<tp::IoRequest> r;
    ASSERT_EQ(handle_->Submit(kWaitImage, nullptr, 0, buffer.data(), 16, 1, &r), tp::kErrorIoPending);
    ASSERT_EQ(handle_->Cancel(*r), 0u);
    ASSERT_TRUE(r->Wait(tp::kInfinite));
    // The misuse happens in a child process, so the parent's request is unchanged and can serve
    // the next check.
    EXPECT_DEATH(rogue_->kept->Complete(0, Bytes(16, 1)), "after the request was cancelled or its handle closed");
    EXPECT_DEATH(rogue_->kept->WriteOutput(0, buffer.data(), 4), "after the request was cancelled or its handle closed");

    ASSERT_EQ(handle_->Submit(kWaitImage, nullptr, 0, buffer.data(), 16, 2, &r), tp::kErrorIoPending);
    handle_->Close();
    ASSERT_TRUE(r->Wait(tp::kInfinite));
    EXPECT_DEATH(rogue_->kept->Complete(0, {}), "after the request was cancelled or its handle closed");
}

// The submitter keeps its request until it finished; dropping it earlier (and with it the only way
// to wait for it) stops the test, and so does handing its buffer out again before it finished.
TEST_F(SimDevicesDeathTest, LettingGoOfAPendingRequestStopsTheTest) {
    Bytes buffer(16);
    // Called only inside EXPECT_DEATH, so the submit happens in the child and the parent's buffer
    // stays free for the later steps. The reset drops the last reference of the submitter while
    // the request is pending.
    auto dropped = [&] {
        std::shared_ptr<tp::IoRequest> r;
        handle_->Submit(kWaitImage, nullptr, 0, buffer.data(), 16, 1, &r);
        r.reset();
    };
    EXPECT_DEATH(dropped(), "before it finished");
    auto reusedAtOnce = [&] {
        std::shared_ptr<tp::IoRequest> r;
        std::shared_ptr<tp::IoRequest> again;
        handle_->Submit(kWaitImage, nullptr, 0, buffer.data(), 16, 1, &r);
        sim_.devices.HoldCancels();  // the cancel is surely not carried out yet
        handle_->Cancel(*r);
        handle_->Submit(kWaitImage, nullptr, 0, buffer.data(), 16, 2, &again);
    };
    EXPECT_DEATH(reusedAtOnce(), "overlaps the output of pending");
    // Waited for after its cancel: let go of without harm.
    std::shared_ptr<tp::IoRequest> r;
    ASSERT_EQ(handle_->Submit(kWaitImage, nullptr, 0, buffer.data(), 16, 3, &r), tp::kErrorIoPending);
    ASSERT_EQ(handle_->Cancel(*r), 0u);
    ASSERT_TRUE(r->Wait(tp::kInfinite));
    r.reset();
}

TEST_F(SimDevicesDeathTest, DeviceMistakesAndBuffersGivenTwiceStopTheTest) {
    Bytes buffer(64);
    std::shared_ptr<tp::IoRequest> r, second;
    ASSERT_EQ(handle_->Submit(kHandOver, nullptr, 0, buffer.data(), 64, 1, &r), tp::kErrorIoPending);
    const std::shared_ptr<sim::SimRequest> first = rogue_->kept;
    // 60 + 8 = 68 goes past the 64 bytes of output, although the write starts inside them. Below,
    // a count of 65 is the smallest that is too large.
    EXPECT_DEATH(first->WriteOutput(60, buffer.data(), 8), "write beyond the output");
    EXPECT_DEATH(first->Finish(0, 65), "byte count beyond the output");
    // The same memory handed to the device again while still pending.
    EXPECT_DEATH(handle_->Submit(kHandOver, nullptr, 0, buffer.data() + 32, 16, 2, &second), "overlaps the output of pending");
    first->Finish(0, 64);
    EXPECT_DEATH(first->Finish(0, 64), "after the request completed");
    // Once finished, the memory may be handed over again.
    EXPECT_EQ(handle_->Submit(kHandOver, nullptr, 0, buffer.data(), 64, 3, &second), tp::kErrorIoPending);
    // Ends the last request before buffer goes out of scope, since the device will not answer it
    // by itself.
    handle_->Close();
    EXPECT_TRUE(second->Wait(tp::kInfinite));
}

TEST_F(SimDevicesTest, NoticesForWatchedHandles) {
    auto h = Open();
    std::shared_ptr<tp::NotificationSink> sink;
    ASSERT_EQ(tp::NotificationHub::Current().CreateSink("bus events", &sink), 0u);
    uint64_t watch = 0;
    ASSERT_EQ(sink->WatchHandle(*h, &watch), 0u);
    const Bytes data = {'1', 'f', ',', '0', ',', '0', ',', '0', ',', '0', ',', '0', ',', 'x', 0};
    // The return value counts deliveries: one for the watched handle, found despite the lower-case
    // path, and zero below for a path that nobody watches.
    EXPECT_EQ(sim_.notices.PostCustomEvent("\\\\.\\kdxlwf", "{AF7D31F2-56F0-461A-84DB-74035B9702A1}", data), 1u);
    EXPECT_EQ(sim_.notices.PostHandleRemoval(kLwf), 1u);
    EXPECT_EQ(sim_.notices.PostCustomEvent("\\\\.\\KDXGIGE", "{AF7D31F2-56F0-461A-84DB-74035B9702A1}", data), 0u);
    tp::DeviceNotice n;
    // Notices come out in the order they were posted. The watch id ties one to its handle, and the
    // data arrives whole, with its closing zero byte.
    ASSERT_EQ(sink->Wait(0, &n), 0u);
    EXPECT_EQ(n.kind, tp::DeviceNotice::Kind::kCustomEvent);
    EXPECT_EQ(n.watchId, watch);
    EXPECT_EQ(n.eventGuid, "{AF7D31F2-56F0-461A-84DB-74035B9702A1}");
    EXPECT_EQ(n.data, data);
    ASSERT_EQ(sink->Wait(0, &n), 0u);
    EXPECT_EQ(n.kind, tp::DeviceNotice::Kind::kHandleRemoval);
    EXPECT_EQ(sink->Wait(1000, &n), tp::kErrorWaitTimeout);
}
