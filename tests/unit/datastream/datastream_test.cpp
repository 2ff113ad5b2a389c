// The data stream through the DS, port and event exports, with a test transport that fills buffers
// from its own thread: buffer lists, acquisition, delivery by buffer-handling mode, new-buffer
// events and buffer information.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <condition_variable>
#include <future>
#include <thread>
#include <vector>

#include "tests/support/deadline.h"
#include "tests/support/threadstate.h"
#include "tests/unit/datastream/stream_fixture.h"

using namespace tess_test;

// Allocation failures are part of what is tested: the sanitizers answer them with null as the
// plain allocator does.
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
    return "allocator_may_return_null=1";
}
extern "C" __attribute__((visibility("default"), used)) const char* __tsan_default_options() {
    return "allocator_may_return_null=1";
}

namespace {

class InitLib : public ::testing::Environment {
public:
    void SetUp() override { ASSERT_EQ(GCInitLib(), GC_ERR_SUCCESS); }
    void TearDown() override { GCCloseLib(); }
};
const auto* const initLib = ::testing::AddGlobalTestEnvironment(new InitLib);

} // namespace

// ---- Buffer lists -------------------------------------------------------------------------------

TEST_F(Stream, AnnounceAndRevokeHandBackTheConsumersPointers) {
    std::vector<uint8_t> memory(256);
    int tag = 0;
    BUFFER_HANDLE own = nullptr;
    ASSERT_EQ(DSAnnounceBuffer(ds, memory.data(), memory.size(), &tag, &own), GC_ERR_SUCCESS);
    EXPECT_EQ(Info(own, BUFFER_INFO_BASE), reinterpret_cast<uint64_t>(memory.data()));
    EXPECT_EQ(Info(own, BUFFER_INFO_SIZE), memory.size());
    EXPECT_EQ(Info(own, BUFFER_INFO_USER_PTR), reinterpret_cast<uint64_t>(&tag));
    BUFFER_HANDLE library = Alloc(100, &memory);
    EXPECT_NE(Info(library, BUFFER_INFO_BASE), 0u);
    EXPECT_EQ(Info(library, BUFFER_INFO_SIZE), 100u);

    void* base = nullptr;
    void* privateData = nullptr;
    EXPECT_EQ(DSRevokeBuffer(ds, own, &base, &privateData), GC_ERR_SUCCESS);
    EXPECT_EQ(base, memory.data());
    EXPECT_EQ(privateData, &tag);
    EXPECT_EQ(DSRevokeBuffer(ds, library, &base, &privateData), GC_ERR_SUCCESS);
    EXPECT_EQ(base, nullptr);
    EXPECT_EQ(privateData, &memory);
    // A revoked handle is no handle of the stream any more.
    EXPECT_EQ(DSQueueBuffer(ds, own), GC_ERR_INVALID_HANDLE);
    EXPECT_EQ(DSRevokeBuffer(ds, library, nullptr, nullptr), GC_ERR_INVALID_HANDLE);
}

TEST_F(Stream, RefusesNullArgumentsAndHandlesThatAreNotItsBuffers) {
    auto other = std::make_shared<TestTransport>();
    DS_HANDLE otherDs = OpenHandle(other);
    BUFFER_HANDLE foreign = nullptr;
    ASSERT_EQ(DSAllocAndAnnounceBuffer(otherDs, 64, nullptr, &foreign), GC_ERR_SUCCESS);
    BUFFER_HANDLE mine = Alloc();
    uint8_t memory[16];
    BUFFER_HANDLE out = nullptr;
    INFO_DATATYPE type;
    size_t size = 8;
    uint64_t value;
    size_t chunks = 0;

    EXPECT_EQ(DSAnnounceBuffer(ds, nullptr, 16, nullptr, &out), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(DSAnnounceBuffer(ds, memory, 16, nullptr, nullptr), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(DSAllocAndAnnounceBuffer(ds, 16, nullptr, nullptr), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(DSQueueBuffer(ds, nullptr), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(DSRevokeBuffer(ds, nullptr, nullptr, nullptr), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(DSGetBufferInfo(ds, nullptr, BUFFER_INFO_SIZE, &type, &value, &size), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(DSGetBufferInfo(ds, mine, BUFFER_INFO_SIZE, nullptr, &value, &size), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(DSGetBufferInfo(ds, mine, BUFFER_INFO_SIZE, &type, &value, nullptr), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(DSGetBufferChunkData(ds, mine, nullptr, nullptr), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(DSGetBufferChunkData(ds, nullptr, nullptr, &chunks), GC_ERR_INVALID_PARAMETER);

    // Another stream's buffer, a handle of another kind and an address that is no handle at all.
    for (BUFFER_HANDLE wrong : {foreign, static_cast<BUFFER_HANDLE>(ds), static_cast<BUFFER_HANDLE>(memory)}) {
        EXPECT_EQ(DSQueueBuffer(ds, wrong), GC_ERR_INVALID_HANDLE);
        EXPECT_EQ(DSRevokeBuffer(ds, wrong, nullptr, nullptr), GC_ERR_INVALID_HANDLE);
        EXPECT_EQ(DSGetBufferInfo(ds, wrong, BUFFER_INFO_SIZE, &type, &value, &size), GC_ERR_INVALID_HANDLE);
        EXPECT_EQ(DSGetBufferChunkData(ds, wrong, nullptr, &chunks), GC_ERR_INVALID_HANDLE);
    }
    // The foreign buffer was not queued here: this stream still has one announced, unqueued buffer.
    EXPECT_EQ(DSStartAcquisition(ds, 0, 0), GC_ERR_INVALID_BUFFER);
    EXPECT_EQ(DSClose(otherDs), GC_ERR_SUCCESS);
}

TEST_F(Stream, AnAllocationThatFailsAnnouncesNothing) {
    const size_t handles = CountLiveHandles();
    BUFFER_HANDLE buffer = nullptr;
    EXPECT_EQ(DSAllocAndAnnounceBuffer(ds, size_t(1) << 62, nullptr, &buffer), GC_ERR_OUT_OF_MEMORY);
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(CountLiveHandles(), handles);
    EXPECT_EQ(DSStartAcquisition(ds, 0, 0), GC_ERR_INVALID_BUFFER); // nothing announced
}

TEST_F(Stream, QueueRevokeAndFlushKeepEachBufferOnce) {
    auto buffers = AllocQueued(1);
    EXPECT_EQ(DSQueueBuffer(ds, buffers[0]), GC_ERR_SUCCESS); // second time: still one entry
    EXPECT_EQ(DSRevokeBuffer(ds, buffers[0], nullptr, nullptr), GC_ERR_RESOURCE_IN_USE);
    EXPECT_EQ(DSFlushQueue(ds, ACQ_QUEUE_INPUT_TO_OUTPUT), GC_ERR_SUCCESS);
    EXPECT_EQ(DSRevokeBuffer(ds, buffers[0], nullptr, nullptr), GC_ERR_RESOURCE_IN_USE); // waiting in output
    NewBuffer taken;
    EXPECT_EQ(Wait(event, taken, 0), GC_ERR_SUCCESS);
    EXPECT_EQ(taken.buffer, buffers[0]);
    EXPECT_EQ(Wait(event, taken, 0), GC_ERR_TIMEOUT); // it was listed once
    EXPECT_EQ(DSRevokeBuffer(ds, buffers[0], nullptr, nullptr), GC_ERR_SUCCESS);
}

TEST_F(Stream, FlushOperations) {
    struct Case {
        const char* name;
        ACQ_QUEUE_TYPE operation;
        std::vector<int> expected; // buffers that a following input-to-output flush delivers, in order
    } cases[] = {
        {"input to output", ACQ_QUEUE_INPUT_TO_OUTPUT, {3, 1}},
        {"discard output", ACQ_QUEUE_OUTPUT_DISCARD, {3, 1}},
        {"all to input", ACQ_QUEUE_ALL_TO_INPUT, {0, 1, 2, 3, 4}},
        {"unqueued to input", ACQ_QUEUE_UNQUEUED_TO_INPUT, {3, 1, 0, 2, 4}},
        {"discard all", ACQ_QUEUE_ALL_DISCARD, {}},
    };
    for (const Case& c : cases) {
        std::vector<BUFFER_HANDLE> buffers;
        for (int i = 0; i < 5; ++i)
            buffers.push_back(Alloc(64, reinterpret_cast<void*>(uintptr_t(i + 1))));
        ASSERT_EQ(DSQueueBuffer(ds, buffers[3]), GC_ERR_SUCCESS);
        ASSERT_EQ(DSQueueBuffer(ds, buffers[1]), GC_ERR_SUCCESS);
        EXPECT_EQ(DSFlushQueue(ds, c.operation), GC_ERR_SUCCESS) << c.name;
        if (c.operation == ACQ_QUEUE_INPUT_TO_OUTPUT) {
            // Already delivered: discard nothing more, take them below.
        } else {
            EXPECT_EQ(DSFlushQueue(ds, ACQ_QUEUE_INPUT_TO_OUTPUT), GC_ERR_SUCCESS);
        }
        std::vector<int> delivered;
        NewBuffer taken;
        while (Wait(event, taken, 0) == GC_ERR_SUCCESS)
            delivered.push_back(static_cast<int>(reinterpret_cast<uintptr_t>(taken.privateData)) - 1);
        EXPECT_EQ(delivered, c.expected) << c.name;
        EXPECT_EQ(DSFlushQueue(ds, ACQ_QUEUE_ALL_DISCARD), GC_ERR_SUCCESS);
        for (BUFFER_HANDLE buffer : buffers)
            EXPECT_EQ(DSRevokeBuffer(ds, buffer, nullptr, nullptr), GC_ERR_SUCCESS) << c.name;
    }
    EXPECT_EQ(DSFlushQueue(ds, 5), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(DSFlushQueue(ds, -1), GC_ERR_INVALID_PARAMETER);
}

TEST_F(Stream, ModeSettingsRefuseValuesOutOfRange) {
    EXPECT_EQ(stream->SetGrabMode(3), GC_ERR_SUCCESS);
    EXPECT_EQ(stream->SetGrabMode(5), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(stream->GetGrabMode(), 3u);
    EXPECT_EQ(stream->SetBufferCountMode(0), GC_ERR_SUCCESS);
    EXPECT_EQ(stream->SetBufferCountMode(2), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(stream->GetBufferCountMode(), 0u);
}

TEST_F(Stream, BufferIdsAreProcessWideAndNeverReused) {
    auto other = std::make_shared<TestTransport>();
    DS_HANDLE otherDs = OpenHandle(other);
    BUFFER_HANDLE a0 = Alloc(64);
    BUFFER_HANDLE spare = Alloc(64);
    EXPECT_EQ(DSRevokeBuffer(ds, spare, nullptr, nullptr), GC_ERR_SUCCESS);
    BUFFER_HANDLE b0 = nullptr;
    ASSERT_EQ(DSAllocAndAnnounceBuffer(otherDs, 64, nullptr, &b0), GC_ERR_SUCCESS);
    BUFFER_HANDLE a1 = Alloc(64);
    for (BUFFER_HANDLE b : {a0, a1})
        ASSERT_EQ(DSQueueBuffer(ds, b), GC_ERR_SUCCESS);
    ASSERT_EQ(DSQueueBuffer(otherDs, b0), GC_ERR_SUCCESS);
    ASSERT_EQ(DSStartAcquisition(ds, 0, 0), GC_ERR_SUCCESS);
    ASSERT_EQ(DSStartAcquisition(otherDs, 0, 0), GC_ERR_SUCCESS);
    ASSERT_EQ(stream->recordsAtStart.size(), 2u);
    ASSERT_EQ(other->recordsAtStart.size(), 1u);
    const uint32_t first = stream->recordsAtStart[0].first;
    EXPECT_EQ(other->recordsAtStart[0].first, first + 2);
    EXPECT_EQ(stream->recordsAtStart[1].first, first + 3);
    EXPECT_EQ(DSClose(otherDs), GC_ERR_SUCCESS);
}

// ---- Acquisition ------------------------------------------------------------------------------

TEST_F(Stream, StartNeedsEveryAnnouncedBufferQueued) {
    EXPECT_EQ(DSStartAcquisition(ds, 0, 0), GC_ERR_INVALID_BUFFER);
    AllocQueued(3);
    Alloc();
    EXPECT_EQ(DSStartAcquisition(ds, 0, 0), GC_ERR_INVALID_BUFFER);
    EXPECT_EQ(calls->initCalls, 0);
    EXPECT_FALSE(stream->IsAcquiring());
}

TEST_F(Stream, StartAndStopRunTheTransportOnceAndRefuseTheWrongState) {
    AllocQueued(3, 1000);
    EXPECT_EQ(DSStopAcquisition(ds, 0), GC_ERR_NOT_INITIALIZED);
    ASSERT_EQ(DSStartAcquisition(ds, 0x35, 7), GC_ERR_SUCCESS);
    EXPECT_EQ(stream->flagsAtStart, 5u);
    EXPECT_EQ(stream->resourcesAtInit.words[2], 1000u);
    EXPECT_EQ(stream->resourcesAtInit.words[3], 1000u);
    EXPECT_EQ(stream->resourcesAtInit.words[4], 3u);
    EXPECT_EQ(stream->resourcesAtInit.words[6], 1u);
    EXPECT_EQ(stream->Held(), 3u);
    EXPECT_EQ(DSStartAcquisition(ds, 0, 0), GC_ERR_RESOURCE_IN_USE);
    EXPECT_EQ(calls->initCalls, 1);
    EXPECT_EQ(calls->startCalls, 1);
    EXPECT_EQ(DSStopAcquisition(ds, 0), GC_ERR_SUCCESS);
    EXPECT_EQ(calls->cleanupCalls, 1);
    EXPECT_EQ(stream->Records(), nullptr);
    EXPECT_EQ(DSStopAcquisition(ds, 0), GC_ERR_NOT_INITIALIZED);
    EXPECT_EQ(calls->stopCalls, 1);
}

TEST_F(Stream, EveryRecordCarriesItsOwnBuffersSize) {
    // Consumer memory: 64 bytes followed by a guard area, one larger buffer, and one whose stated
    // size exceeds 4 GiB (the transport writes far less than its low 32 bits allow).
    std::vector<uint8_t> small(64 + 64, 0xEE);
    std::vector<uint8_t> large(256);
    std::vector<uint8_t> huge(128);
    const uint64_t hugeSize = 0x100000000ull + 96;
    BUFFER_HANDLE buffers[3];
    ASSERT_EQ(DSAnnounceBuffer(ds, large.data(), large.size(), nullptr, &buffers[0]), GC_ERR_SUCCESS);
    ASSERT_EQ(DSAnnounceBuffer(ds, small.data(), 64, nullptr, &buffers[1]), GC_ERR_SUCCESS);
    ASSERT_EQ(DSAnnounceBuffer(ds, huge.data(), hugeSize, nullptr, &buffers[2]), GC_ERR_SUCCESS);
    for (BUFFER_HANDLE b : buffers)
        ASSERT_EQ(DSQueueBuffer(ds, b), GC_ERR_SUCCESS);
    stream->imageBytes = 200;
    ASSERT_EQ(DSStartAcquisition(ds, 0, 0), GC_ERR_SUCCESS);
    ASSERT_EQ(stream->recordsAtStart.size(), 3u);
    EXPECT_EQ(stream->recordsAtStart[0].second, 256u);
    EXPECT_EQ(stream->recordsAtStart[1].second, 64u);
    EXPECT_EQ(stream->recordsAtStart[2].second, 96u); // low 32 bits
    EXPECT_EQ(stream->resourcesAtInit.words[2], 64u);  // the smallest buffer
    EXPECT_EQ(stream->resourcesAtInit.words[3], 64u);
    stream->Produce(3);
    ASSERT_TRUE(stream->WaitCompletions(3));
    EXPECT_EQ(Info(buffers[0], BUFFER_INFO_SIZE_FILLED), 200u);
    EXPECT_EQ(Info(buffers[1], BUFFER_INFO_SIZE_FILLED), 64u);
    EXPECT_EQ(Info(buffers[2], BUFFER_INFO_SIZE_FILLED), 96u);
    EXPECT_EQ(Info(buffers[2], BUFFER_INFO_SIZE), hugeSize);
    EXPECT_TRUE(std::all_of(small.begin() + 64, small.end(), [](uint8_t b) { return b == 0xEE; }));
    EXPECT_EQ(DSStopAcquisition(ds, 0), GC_ERR_SUCCESS);
}

// A transport reports an image's own payload size; an image larger than its buffer (the GigE
// socket path delivers it incomplete, filled to the buffer's end) never claims more bytes than the
// buffer holds, and still counts as a failed buffer.
TEST_F(Stream, AnImageLargerThanItsBufferFillsNoMoreThanTheBuffer) {
    auto buffers = AllocQueued(1, 64);
    stream->imageBytes = 64;
    stream->SetDecorate([](HALBuffer& record, uint64_t) {
        record.payloadSize = 200;
        record.incomplete = 1;
    });
    ASSERT_EQ(DSStartAcquisition(ds, 0, 0), GC_ERR_SUCCESS);
    stream->Produce(1);
    ASSERT_TRUE(stream->WaitCompletions(1));
    EXPECT_EQ(Info(buffers[0], BUFFER_INFO_SIZE_FILLED), 64u);
    EXPECT_EQ(Info(buffers[0], BUFFER_INFO_IS_INCOMPLETE) & 0xFF, 1u);
    EXPECT_EQ(stream->GetFailedBufferCount(), 1u);
    EXPECT_EQ(DSStopAcquisition(ds, 0), GC_ERR_SUCCESS);
}

TEST_F(Stream, DeliveryByBufferHandlingMode) {
    struct Phase {
        uint32_t mode;
        uint64_t frames;
    };
    struct Case {
        const char* name;
        int buffers;
        std::vector<Phase> phases;
        std::vector<uint64_t> taken; // frame ids the consumer then takes, in order
        uint64_t underruns;
    } cases[] = {
        {"0: oldest first", 3, {{0, 3}}, {1, 2, 3}, 0},
        {"2: newest first", 3, {{2, 3}}, {3, 2, 1}, 0},
        {"1: recycles the oldest beyond buffers minus 2", 5, {{1, 7}}, {5, 6, 7}, 0},
        {"1: one buffer is never recycled", 1, {{1, 1}}, {1}, 0},
        {"1: two buffers keep only the newest", 2, {{1, 4}}, {4}, 0},
        {"3: keeps only the newest", 5, {{3, 5}}, {5}, 4},
        {"4: keeps only the newest", 4, {{4, 6}}, {6}, 5},
        {"3: recycles every waiting buffer", 4, {{0, 2}, {3, 1}}, {3}, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto buffers = AllocQueued(c.buffers);
        ASSERT_EQ(DSStartAcquisition(ds, 0, 0), GC_ERR_SUCCESS);
        EXPECT_EQ(stream->GetBufferUnderrunCount(), 0u);
        const uint64_t base = stream->Completions();
        uint64_t frames = 0;
        for (const Phase& phase : c.phases) {
            ASSERT_EQ(stream->SetGrabMode(phase.mode), GC_ERR_SUCCESS);
            stream->Produce(phase.frames);
            frames += phase.frames;
            ASSERT_TRUE(stream->WaitCompletions(base + frames));
        }
        std::vector<uint64_t> expected;
        for (uint64_t f : c.taken)
            expected.push_back(base + f);
        EXPECT_EQ(TakeAll(), expected);
        EXPECT_EQ(stream->GetBufferUnderrunCount(), c.underruns);
        ASSERT_EQ(DSStopAcquisition(ds, 0), GC_ERR_SUCCESS);
        ASSERT_EQ(DSFlushQueue(ds, ACQ_QUEUE_ALL_DISCARD), GC_ERR_SUCCESS);
        for (BUFFER_HANDLE b : buffers)
            ASSERT_EQ(DSRevokeBuffer(ds, b, nullptr, nullptr), GC_ERR_SUCCESS);
    }
}

TEST_F(Stream, TwoStreamsInModeOneDoNotDisturbEachOthersDelivery) {
    auto otherCalls = std::make_shared<TransportLog>();
    auto other = std::make_shared<TestTransport>(false, otherCalls);
    DS_HANDLE otherDs = OpenHandle(other);
    AllocQueued(5);
    ASSERT_EQ(stream->SetGrabMode(1), GC_ERR_SUCCESS);
    ASSERT_EQ(DSStartAcquisition(ds, 0, 0), GC_ERR_SUCCESS);
    stream->Produce(3);
    ASSERT_TRUE(stream->WaitCompletions(3));

    // The other stream starts (resetting the process-wide counts) and its consumer takes buffers.
    BUFFER_HANDLE b = nullptr;
    ASSERT_EQ(DSAllocAndAnnounceBuffer(otherDs, 64, nullptr, &b), GC_ERR_SUCCESS);
    ASSERT_EQ(DSQueueBuffer(otherDs, b), GC_ERR_SUCCESS);
    ASSERT_EQ(other->SetGrabMode(1), GC_ERR_SUCCESS);
    ASSERT_EQ(DSStartAcquisition(otherDs, 0, 0), GC_ERR_SUCCESS);
    EVENT_HANDLE otherEvent = nullptr;
    ASSERT_EQ(GCRegisterEvent(otherDs, EVENT_NEW_BUFFER, &otherEvent), GC_ERR_SUCCESS);
    for (int i = 0; i < 3; ++i) {
        other->Produce(1);
        ASSERT_TRUE(other->WaitCompletions(i + 1));
        NewBuffer taken;
        ASSERT_EQ(Wait(otherEvent, taken, 1000), GC_ERR_SUCCESS);
        ASSERT_EQ(DSQueueBuffer(otherDs, taken.buffer), GC_ERR_SUCCESS);
    }

    // This stream still keeps at most three buffers waiting.
    stream->Produce(2);
    ASSERT_TRUE(stream->WaitCompletions(5));
    EXPECT_EQ(TakeAll(), (std::vector<uint64_t>{3, 4, 5}));
    EXPECT_EQ(DSClose(otherDs), GC_ERR_SUCCESS);
}

TEST_F(Stream, TransportFailuresAtEachStep) {
    auto buffers = AllocQueued(2);

    stream->initResult = GC_ERR_IO;
    EXPECT_EQ(DSStartAcquisition(ds, 0, 0), GC_ERR_IO);
    EXPECT_EQ(calls->startCalls, 0);
    stream->initResult = 0;
    // The lists were left as they were: the same buffers still pass the start checks.
    stream->startResult = GC_ERR_BUSY;
    EXPECT_EQ(DSStartAcquisition(ds, 0, 0), GC_ERR_BUSY);
    EXPECT_EQ(calls->cleanupCalls, 1);
    EXPECT_FALSE(stream->IsAcquiring());
    EXPECT_EQ(stream->Records(), nullptr);
    // Every buffer left the lists when the transport was to take them.
    EXPECT_EQ(DSStartAcquisition(ds, 0, 0), GC_ERR_INVALID_BUFFER);
    for (BUFFER_HANDLE b : buffers)
        EXPECT_EQ(DSRevokeBuffer(ds, b, nullptr, nullptr), GC_ERR_SUCCESS);
    buffers = AllocQueued(2);
    stream->startResult = 0;
    ASSERT_EQ(DSStartAcquisition(ds, 0, 0), GC_ERR_SUCCESS);

    stream->stopResult = GC_ERR_IO;
    EXPECT_EQ(DSStopAcquisition(ds, 0), GC_ERR_IO);
    EXPECT_TRUE(stream->IsAcquiring());
    EXPECT_EQ(DSRevokeBuffer(ds, buffers[0], nullptr, nullptr), GC_ERR_RESOURCE_IN_USE);
    stream->stopResult = 0;
    EXPECT_EQ(DSStopAcquisition(ds, 0), GC_ERR_SUCCESS);
    EXPECT_EQ(DSFlushQueue(ds, ACQ_QUEUE_ALL_TO_INPUT), GC_ERR_SUCCESS);
    EXPECT_EQ(DSStartAcquisition(ds, 0, 0), GC_ERR_SUCCESS);

    // A failed stop of a transport that holds no record any more (its stream ended by itself) is a
    // stop: the failure is reported once, the acquisition ends and the buffers come back.
    const int cleanups = calls->cleanupCalls;
    stream->stopResult = GC_ERR_IO;
    stream->holdsRecordsAfterFailedStop = false;
    EXPECT_EQ(DSStopAcquisition(ds, 0), GC_ERR_IO);
    EXPECT_FALSE(stream->IsAcquiring());
    EXPECT_EQ(stream->Records(), nullptr);
    EXPECT_EQ(calls->cleanupCalls, cleanups + 1);
    EXPECT_EQ(DSStopAcquisition(ds, 0), GC_ERR_NOT_INITIALIZED);
    EXPECT_EQ(DSRevokeBuffer(ds, buffers[0], nullptr, nullptr), GC_ERR_SUCCESS);
    stream->stopResult = 0;
}

TEST_F(Stream, BuffersWithTheTransportCannotBeRevokedOrQueuedTwice) {
    auto buffers = AllocQueued(3);
    ASSERT_EQ(DSStartAcquisition(ds, 0, 0), GC_ERR_SUCCESS);
    for (BUFFER_HANDLE b : buffers)
        EXPECT_EQ(DSRevokeBuffer(ds, b, nullptr, nullptr), GC_ERR_RESOURCE_IN_USE);
    EXPECT_EQ(DSQueueBuffer(ds, buffers[0]), GC_ERR_SUCCESS); // it is queued already
    EXPECT_EQ(DSFlushQueue(ds, ACQ_QUEUE_ALL_TO_INPUT), GC_ERR_SUCCESS);
    stream->Produce(1);
    ASSERT_TRUE(stream->WaitCompletions(1));
    std::this_thread::sleep_for(milliseconds(20));
    EXPECT_EQ(calls->requeueCalls, 0); // none of them was handed over a second time
    EXPECT_EQ(stream->Held(), 2u);
    NewBuffer taken;
    ASSERT_EQ(Wait(event, taken, 0), GC_ERR_SUCCESS);
    EXPECT_EQ(DSRevokeBuffer(ds, taken.buffer, nullptr, nullptr), GC_ERR_SUCCESS); // with the consumer
    EXPECT_EQ(DSStopAcquisition(ds, 0), GC_ERR_SUCCESS);
    for (BUFFER_HANDLE b : buffers) {
        if (b != taken.buffer) {
            EXPECT_EQ(DSRevokeBuffer(ds, b, nullptr, nullptr), GC_ERR_SUCCESS);
        }
    }
}

// A buffer delivered and not yet taken counts as queued: queuing it changes nothing, the transport
// does not fill it while it waits, and every frame comes to the consumer with its own pixels.
TEST_F(Stream, ABufferWaitingForTheConsumerIsNotQueuedTwice) {
    const auto buffers = AllocQueued(3);
    ASSERT_EQ(DSStartAcquisition(ds, 0, 0), GC_ERR_SUCCESS);
    stream->Produce(3);
    ASSERT_TRUE(stream->WaitCompletions(3));
    NewBuffer first;
    ASSERT_EQ(Wait(event, first, 0), GC_ERR_SUCCESS);
    ASSERT_EQ(first.buffer, buffers[0]);
    EXPECT_EQ(DSQueueBuffer(ds, buffers[1]), GC_ERR_SUCCESS); // still waiting in the output list
    EXPECT_EQ(DSQueueBuffer(ds, first.buffer), GC_ERR_SUCCESS);
    stream->Produce(1);
    ASSERT_TRUE(stream->WaitCompletions(4));
    EXPECT_EQ(calls->requeueCalls, 1) << "only the taken buffer went back to the transport";

    std::vector<uint64_t> frames;
    NewBuffer taken;
    while (Wait(event, taken, 0) == GC_ERR_SUCCESS) {
        const uint64_t frame = Info(taken.buffer, BUFFER_INFO_FRAMEID);
        frames.push_back(frame);
        const auto* pixels = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(Info(taken.buffer, BUFFER_INFO_BASE)));
        EXPECT_EQ(pixels[0], frame & 0xFF) << "the pixels of frame " << frame;
    }
    EXPECT_EQ(frames, (std::vector<uint64_t>{2, 3, 4}));
    // Taken again, the buffer is queued once more and filled once more.
    EXPECT_EQ(DSQueueBuffer(ds, buffers[1]), GC_ERR_SUCCESS);
    stream->Produce(1);
    ASSERT_TRUE(stream->WaitCompletions(5));
    ASSERT_EQ(Wait(event, taken, 0), GC_ERR_SUCCESS);
    EXPECT_EQ(taken.buffer, buffers[1]);
    EXPECT_EQ(Info(taken.buffer, BUFFER_INFO_FRAMEID), 5u);
    ASSERT_EQ(DSStopAcquisition(ds, 0), GC_ERR_SUCCESS);
    for (BUFFER_HANDLE b : buffers)
        EXPECT_EQ(DSRevokeBuffer(ds, b, nullptr, nullptr), GC_ERR_SUCCESS);
}

TEST_F(Stream, QueuedBuffersReachTheTransportOnceAndRefusedOnesStayQueued) {
    auto buffers = AllocQueued(2);
    ASSERT_EQ(DSStartAcquisition(ds, 0, 0), GC_ERR_SUCCESS);
    stream->Produce(1);
    ASSERT_TRUE(stream->WaitCompletions(1));
    NewBuffer taken;
    ASSERT_EQ(Wait(event, taken, 0), GC_ERR_SUCCESS);
    ASSERT_EQ(DSQueueBuffer(ds, taken.buffer), GC_ERR_SUCCESS);
    ASSERT_TRUE(Eventually([&] { return stream->Held() == 2; }));
    EXPECT_EQ(calls->requeueCalls, 1);

    // The transport refuses the next one: it stays queued, and is not offered again.
    stream->Produce(1);
    ASSERT_TRUE(stream->WaitCompletions(2));
    ASSERT_EQ(Wait(event, taken, 0), GC_ERR_SUCCESS);
    stream->requeueResult = GC_ERR_IO;
    ASSERT_EQ(DSQueueBuffer(ds, taken.buffer), GC_ERR_SUCCESS);
    ASSERT_TRUE(Eventually([&] { return calls->requeueCalls == 2; }));
    EXPECT_EQ(DSRevokeBuffer(ds, taken.buffer, nullptr, nullptr), GC_ERR_RESOURCE_IN_USE);
    EXPECT_EQ(DSQueueBuffer(ds, taken.buffer), GC_ERR_SUCCESS);

    // A buffer announced during the acquisition has no record: it stays queued as well.
    BUFFER_HANDLE late = Alloc();
    ASSERT_EQ(DSQueueBuffer(ds, late), GC_ERR_SUCCESS);
    std::this_thread::sleep_for(milliseconds(20));
    EXPECT_EQ(calls->requeueCalls, 2);
    EXPECT_EQ(DSRevokeBuffer(ds, late, nullptr, nullptr), GC_ERR_RESOURCE_IN_USE);

    ASSERT_EQ(DSStopAcquisition(ds, 0), GC_ERR_SUCCESS);
    ASSERT_EQ(DSFlushQueue(ds, ACQ_QUEUE_INPUT_TO_OUTPUT), GC_ERR_SUCCESS);
    std::vector<BUFFER_HANDLE> back;
    while (Wait(event, taken, 0) == GC_ERR_SUCCESS)
        back.push_back(taken.buffer);
    EXPECT_EQ(back.size(), 2u); // the refused and the late buffer, never lost
    EXPECT_NE(std::find(back.begin(), back.end(), late), back.end());
    stream->requeueResult = 0;
    ASSERT_EQ(DSFlushQueue(ds, ACQ_QUEUE_ALL_TO_INPUT), GC_ERR_SUCCESS);
    ASSERT_EQ(DSStartAcquisition(ds, 0, 0), GC_ERR_SUCCESS);
    EXPECT_EQ(stream->recordsAtStart.size(), 3u);
}

TEST_F(Stream, CompletionStatusAndShortPayloadsReachTheBuffer) {
    auto buffers = AllocQueued(3);
    ASSERT_EQ(DSStartAcquisition(ds, 0, 0), GC_ERR_SUCCESS);
    stream->shortBytes = 1;
    stream->Produce(2);
    ASSERT_TRUE(stream->WaitCompletions(2));
    EXPECT_EQ(stream->GetFailedBufferCount(), 2u);
    stream->shortBytes = 0;
    stream->completionStatus = HAL_IMAGE_CONSISTENCY_ERROR;
    stream->Produce(1);
    ASSERT_TRUE(stream->WaitCompletions(3));
    EXPECT_EQ(stream->GetFailedBufferCount(), 2u);
    NewBuffer taken;
    std::vector<uint64_t> incomplete;
    while (Wait(event, taken, 0) == GC_ERR_SUCCESS)
        incomplete.push_back(Info(taken.buffer, BUFFER_INFO_IS_INCOMPLETE) & 0xFF);
    EXPECT_EQ(incomplete, (std::vector<uint64_t>{0, 0, 1}));
    // Any stream's start sets the process-wide counts back to zero.
    ASSERT_EQ(DSStopAcquisition(ds, 0), GC_ERR_SUCCESS);
    ASSERT_EQ(DSFlushQueue(ds, ACQ_QUEUE_ALL_TO_INPUT), GC_ERR_SUCCESS);
    ASSERT_EQ(DSStartAcquisition(ds, 0, 0), GC_ERR_SUCCESS);
    EXPECT_EQ(stream->GetFailedBufferCount(), 0u);
}

// The filled size of an image delivered incomplete is what was placed in it, never the size the
// image should have had; a complete one reports its payload size.
TEST_F(Stream, AnIncompleteImageReportsTheBytesPlacedAsItsFilledSize) {
    struct Case {
        const char* name;
        uint32_t status;
        bool recordIncomplete;
        uint32_t shortBytes;
        uint64_t sizeFilled;
    } cases[] = {
        {"complete", HAL_OK, false, 0, 64},
        {"delivered incomplete", HAL_IMAGE_CONSISTENCY_ERROR, false, 24, 40},
        {"marked incomplete by the transport", HAL_OK, true, 24, 40},
        {"incomplete, nothing placed", HAL_IMAGE_CONSISTENCY_ERROR, false, 64, 0},
        {"incomplete, every byte placed", HAL_IMAGE_CONSISTENCY_ERROR, false, 0, 64},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto buffers = AllocQueued(1, 64);
        stream->imageBytes = 64;
        stream->shortBytes = c.shortBytes;
        stream->completionStatus = c.status;
        const bool incomplete = c.recordIncomplete;
        stream->SetDecorate([incomplete](HALBuffer& record, uint64_t) { record.incomplete = incomplete ? 1 : 0; });
        ASSERT_EQ(DSStartAcquisition(ds, 0, 0), GC_ERR_SUCCESS);
        const uint64_t base = stream->Completions();
        stream->Produce(1);
        ASSERT_TRUE(stream->WaitCompletions(base + 1));
        EXPECT_EQ(Info(buffers[0], BUFFER_INFO_SIZE_FILLED), c.sizeFilled);
        EXPECT_EQ(DSStopAcquisition(ds, 0), GC_ERR_SUCCESS);
        EXPECT_EQ(DSFlushQueue(ds, ACQ_QUEUE_ALL_DISCARD), GC_ERR_SUCCESS);
        EXPECT_EQ(DSRevokeBuffer(ds, buffers[0], nullptr, nullptr), GC_ERR_SUCCESS);
    }
}

TEST_F(Stream, BufferInformationOfEveryCommand) {
    std::vector<uint8_t> memory(4096);
    int tag = 0;
    BUFFER_HANDLE buffer = nullptr;
    ASSERT_EQ(DSAnnounceBuffer(ds, memory.data(), memory.size(), &tag, &buffer), GC_ERR_SUCCESS);
    ASSERT_EQ(DSQueueBuffer(ds, buffer), GC_ERR_SUCCESS);
    stream->imageBytes = 3000;
    stream->SetDecorate([](HALBuffer& r, uint64_t) {
        r.width = 1001;
        r.height = 1002;
        r.offsetX = 1003;
        r.offsetY = 1004;
        r.paddingX = 1005;
        r.paddingY = 1006;
        r.blockId = 0x1234567890ull;
        r.pixelFormat = 0x01080009;
        r.payloadType = 0x4001;
        r.incomplete = 1;
        const uint8_t flags[8] = {1, 0, 1, 1, 0, 1, 0, 1};
        std::memcpy(r.statusFlags, flags, 8);
        r.timestamp = 0x1122334455667788ull;
        r.chunkLayoutId = 0x77;
    });
    ASSERT_EQ(DSStartAcquisition(ds, 0, 0), GC_ERR_SUCCESS);
    stream->Produce(1);
    ASSERT_TRUE(stream->WaitCompletions(1));

    struct Case {
        int32_t command;
        INFO_DATATYPE type;
        size_t size;
        uint64_t value;
    } cases[] = {
        {BUFFER_INFO_BASE, INFO_DATATYPE_PTR, 8, reinterpret_cast<uint64_t>(memory.data())},
        {BUFFER_INFO_SIZE, INFO_DATATYPE_SIZET, 8, 4096},
        {BUFFER_INFO_USER_PTR, INFO_DATATYPE_PTR, 8, reinterpret_cast<uint64_t>(&tag)},
        {BUFFER_INFO_IS_INCOMPLETE, INFO_DATATYPE_BOOL8, 1, 1},
        {BUFFER_INFO_SIZE_FILLED, INFO_DATATYPE_SIZET, 8, 3000},
        {BUFFER_INFO_WIDTH, INFO_DATATYPE_SIZET, 8, 1001},
        {BUFFER_INFO_HEIGHT, INFO_DATATYPE_SIZET, 8, 1002},
        {BUFFER_INFO_XOFFSET, INFO_DATATYPE_SIZET, 8, 1003},
        {BUFFER_INFO_YOFFSET, INFO_DATATYPE_SIZET, 8, 1004},
        {BUFFER_INFO_XPADDING, INFO_DATATYPE_SIZET, 8, 1005},
        {BUFFER_INFO_YPADDING, INFO_DATATYPE_SIZET, 8, 1006},
        {BUFFER_INFO_FRAMEID, INFO_DATATYPE_UINT64, 8, 0x1234567890ull},
        {BUFFER_INFO_PAYLOADTYPE, INFO_DATATYPE_SIZET, 8, 0x4001},
        {BUFFER_INFO_PIXELFORMAT, INFO_DATATYPE_UINT64, 8, 0x01080009},
        {BUFFER_INFO_PIXELFORMAT_NAMESPACE, INFO_DATATYPE_UINT64, 8, 1},
        {BUFFER_INFO_CHUNKLAYOUTID, INFO_DATATYPE_UINT64, 8, 0x77},
        {28, INFO_DATATYPE_UINT64, 8, 0x1122334455667788ull},
        {1001, INFO_DATATYPE_BOOL8, 1, 1},
        {1002, INFO_DATATYPE_BOOL8, 1, 0},
        {1003, INFO_DATATYPE_BOOL8, 1, 1},
        {1004, INFO_DATATYPE_BOOL8, 1, 1},
        {1005, INFO_DATATYPE_BOOL8, 1, 0},
        {1006, INFO_DATATYPE_BOOL8, 1, 1},
        {1007, INFO_DATATYPE_BOOL8, 1, 0},
        {1008, INFO_DATATYPE_BOOL8, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        INFO_DATATYPE type = -1;
        uint64_t value = 0xABABABABABABABABull;
        size_t size = 0;
        EXPECT_EQ(DSGetBufferInfo(ds, buffer, c.command, &type, nullptr, &size), GC_ERR_INVALID_BUFFER);
        EXPECT_EQ(size, c.size);
        size = c.size - 1;
        EXPECT_EQ(DSGetBufferInfo(ds, buffer, c.command, &type, &value, &size), GC_ERR_INVALID_BUFFER);
        size = 8;
        ASSERT_EQ(DSGetBufferInfo(ds, buffer, c.command, &type, &value, &size), GC_ERR_SUCCESS);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(size, c.size);
        const uint64_t expected = c.size == 1 ? (0xABABABABABABAB00ull | c.value) : c.value;
        EXPECT_EQ(value, expected);
    }
    for (int32_t refused : {3, 4, 5, 6, 8, 17, 25, 999, 1009, -1}) {
        INFO_DATATYPE type;
        uint64_t value;
        size_t size = 8;
        EXPECT_EQ(DSGetBufferInfo(ds, buffer, refused, &type, &value, &size), GC_ERR_NOT_IMPLEMENTED) << refused;
    }
}

// Consumers taking and queueing buffers while the acquisition starts and stops: every frame the
// transport reports is taken by the consumer or still waiting for it.
TEST_F(Stream, EveryFrameIsAccountedForAcrossStartsAndStops) {
    AllocQueued(4);
    stream->FreeRun(true);
    for (int round = 0; round < 15; ++round) {
        SCOPED_TRACE(round);
        const uint64_t before = stream->Completions();
        ASSERT_EQ(DSStartAcquisition(ds, 0, 0), GC_ERR_SUCCESS);
        std::atomic<bool> done{false};
        std::atomic<bool> finished{false};
        std::atomic<uint64_t> taken{0};
        std::thread consumer([&] {
            while (!done) {
                NewBuffer b;
                if (Wait(event, b, kInfinite) == GC_ERR_SUCCESS) {
                    ++taken;
                    DSQueueBuffer(ds, b.buffer);
                }
            }
            finished = true;
        });
        std::this_thread::sleep_for(milliseconds(5));
        ASSERT_EQ(DSStopAcquisition(ds, round % 2 == 0 ? ACQ_STOP_FLAGS_DEFAULT : ACQ_STOP_FLAGS_KILL), GC_ERR_SUCCESS);
        done = true;
        while (!finished) {
            EventKill(event); // ends the consumer's wait once it is inside it
            std::this_thread::sleep_for(milliseconds(1));
        }
        consumer.join();
        const uint64_t left = TakeAll().size();
        EXPECT_EQ(stream->Completions() - before, taken + left);
        EXPECT_GT(stream->Completions() - before, 0u);
        ASSERT_EQ(DSFlushQueue(ds, ACQ_QUEUE_ALL_TO_INPUT), GC_ERR_SUCCESS);
    }
}

// A device hands out a new data stream handle on every DevOpenDataStream: calls through two handles
// of one stream run at the same time, and the stream keeps its acquisition and its event whole.
TEST_F(Stream, CallsThroughTwoHandlesOfOneStreamNeverStartTwoWorkers) {
    AllocQueued(2);
    DS_HANDLE second = OpenHandle(stream);
    std::atomic<int> started{0}, events{0};
    auto run = [&](DS_HANDLE handle) {
        for (int i = 0; i < 150; ++i) {
            if (DSStartAcquisition(handle, 0, 0) == GC_ERR_SUCCESS)
                ++started;
            DSStopAcquisition(handle, 0);
            DSFlushQueue(handle, ACQ_QUEUE_ALL_TO_INPUT);
            EVENT_HANDLE e = nullptr;
            if (GCRegisterEvent(handle, EVENT_NEW_BUFFER, &e) == GC_ERR_SUCCESS)
                ++events;
            GCUnregisterEvent(handle, EVENT_NEW_BUFFER);
        }
    };
    const size_t handlesBefore = CountLiveHandles();
    std::thread a(run, ds), b(run, second);
    a.join();
    b.join();
    EXPECT_FALSE(stream->IsAcquiring());
    EXPECT_GT(started.load(), 0);
    EXPECT_EQ(calls->startCalls.load(), started.load());
    EXPECT_EQ(calls->cleanupCalls.load(), started.load()); // every worker ended after its clean-up
    EXPECT_EQ(CountLiveHandles(), handlesBefore - 1);      // the fixture's event went, none was left
    EXPECT_GT(events.load(), 0);
    event = nullptr;
    DeleteHandle(second);
}

// While DSStartAcquisition sets the transport up, calls through another handle of the stream
// change its buffers: a buffer announced then has no record and stays the consumer's, and a buffer
// of the acquisition cannot be revoked from under the transport.
TEST_F(Stream, BufferCallsThroughAnotherHandleWhileTheStartSetsUpTheTransport) {
    const auto buffers = AllocQueued(2);
    DS_HANDLE second = OpenHandle(stream);
    BUFFER_HANDLE late = nullptr;
    int32_t revoked = GC_ERR_SUCCESS;
    stream->onInit = [&] {
        EXPECT_EQ(DSAllocAndAnnounceBuffer(second, 4096, nullptr, &late), GC_ERR_SUCCESS);
        EXPECT_EQ(DSFlushQueue(second, ACQ_QUEUE_ALL_DISCARD), GC_ERR_SUCCESS);
        revoked = DSRevokeBuffer(second, buffers[0], nullptr, nullptr);
    };
    ASSERT_EQ(DSStartAcquisition(ds, 0, 0), GC_ERR_SUCCESS);
    stream->onInit = nullptr;
    EXPECT_EQ(revoked, GC_ERR_RESOURCE_IN_USE);
    EXPECT_EQ(stream->recordsAtStart.size(), 2u);
    // Both records are filled and delivered, the revoked one's memory included.
    stream->Produce(2);
    ASSERT_TRUE(stream->WaitCompletions(2));
    EXPECT_EQ(TakeAll(), (std::vector<uint64_t>{1, 2}));
    // The late buffer was never with the transport: it can be revoked at once.
    EXPECT_EQ(DSRevokeBuffer(ds, late, nullptr, nullptr), GC_ERR_SUCCESS);
    ASSERT_EQ(DSStopAcquisition(ds, 0), GC_ERR_SUCCESS);
    DeleteHandle(second);
}

namespace {

// A register space whose first access waits inside until released; it counts accesses that run
// while another one is inside.
class GatedRegisters : public Registers {
public:
    int32_t Read(uint64_t, void* pBuffer, size_t* piSize) override {
        Enter();
        std::memset(pBuffer, 0, *piSize);
        return GC_ERR_SUCCESS;
    }
    int32_t Write(uint64_t, const void*, size_t*) override {
        Enter();
        return GC_ERR_SUCCESS;
    }
    void WaitEntered() {
        std::unique_lock<std::mutex> lock(mutex);
        cond.wait(lock, [&] { return entered; });
    }
    void Release() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            released = true;
        }
        cond.notify_all();
    }
    std::atomic<int> accesses{0};
    std::atomic<int> overlaps{0};

private:
    void Enter() {
        if (inside.fetch_add(1) > 0)
            ++overlaps;
        ++accesses;
        std::unique_lock<std::mutex> lock(mutex);
        if (!entered) {
            entered = true;
            cond.notify_all();
            cond.wait(lock, [&] { return released; });
        }
        inside.fetch_sub(1);
    }
    std::atomic<int> inside{0};
    std::mutex mutex;
    std::condition_variable cond;
    bool entered = false;
    bool released = false;
};

} // namespace

// The stream's register space takes no lock of its own: port calls through two handles of the
// stream reach it one at a time.
TEST_F(Stream, PortCallsThroughTwoHandlesReachTheRegisterSpaceOneAtATime) {
    const auto space = std::make_shared<GatedRegisters>();
    stream->InstallRegisters(space);
    DS_HANDLE second = OpenHandle(stream);
    std::thread writer([&] {
        uint64_t value = 1;
        size_t size = sizeof value;
        EXPECT_EQ(GCWritePort(ds, 0x1010, &value, &size), GC_ERR_SUCCESS);
    });
    space->WaitEntered();
    std::atomic<pid_t> readerThread{0};
    std::thread reader([&] {
        readerThread = gettid();
        uint64_t value = 0;
        size_t size = sizeof value;
        EXPECT_EQ(GCReadPort(second, 0x1010, &value, &size), GC_ERR_SUCCESS);
    });
    while (readerThread.load() == 0)
        std::this_thread::yield();
    // The reader either waits for the writer's access to end or reaches the space beside it.
    EXPECT_TRUE(tess::test::WaitUntilAsleepOr(readerThread.load(), [&] { return space->overlaps.load() > 0; }));
    EXPECT_EQ(space->overlaps.load(), 0) << "the read reached the space while the write was inside";
    space->Release();
    writer.join();
    reader.join();
    EXPECT_EQ(space->accesses.load(), 2);
    EXPECT_EQ(space->overlaps.load(), 0);
    stream->InstallRegisters(nullptr);
    DeleteHandle(second);
}

// ---- Logging callbacks that call into the stream ------------------------------------------------

namespace {

DS_HANDLE g_reenteredStream = nullptr;
BUFFER_HANDLE g_reenteredBuffer = nullptr;
std::atomic<int> g_transportLines{0};
std::atomic<int> g_reentryFailures{0};

// On every line of the test transport, asks the stream (through its handle) for a buffer's size.
void AskTheStreamOnTransportLines(GCLoggingEvent& event) {
    const char* text = event.GetLogMessage();
    if (text == nullptr || std::strncmp(text, "TestTransport ", 14) != 0)
        return;
    ++g_transportLines;
    uint64_t size = 0;
    size_t sizeSize = sizeof(size);
    INFO_DATATYPE type = 0;
    if (DSGetBufferInfo(g_reenteredStream, g_reenteredBuffer, BUFFER_INFO_SIZE, &type, &size, &sizeSize) !=
            GC_ERR_SUCCESS ||
        size != 4096)
        ++g_reentryFailures;
}

using tess::test::ReturnsInTime;

} // namespace

// The worker logs the transport's lines while the consumer's start waits for it and while the
// consumer's stop joins it; a callback that then calls the stream must not wait for them forever.
TEST_F(Stream, ACallbackMayCallTheStreamWhileItsWorkerStartsAndStops) {
    const auto buffers = AllocQueued(2);
    g_reenteredStream = ds;
    g_reenteredBuffer = buffers[0];
    g_transportLines = 0;
    g_reentryFailures = 0;
    stream->traceOperations = true;
    ASSERT_EQ(RegisterLoggingCallback(&AskTheStreamOnTransportLines), GC_ERR_SUCCESS);

    EXPECT_EQ(ReturnsInTime([&] { return DSStartAcquisition(ds, 0, 0); }), GC_ERR_SUCCESS);
    EXPECT_TRUE(Eventually([] { return g_transportLines.load() == 2; })); // init, start
    EXPECT_EQ(ReturnsInTime([&] { return DSStopAcquisition(ds, 0); }), GC_ERR_SUCCESS);
    EXPECT_TRUE(Eventually([] { return g_transportLines.load() == 4; })); // stop, clean-up

    // A start that the transport refuses: the starter joins the worker after its clean-up.
    ASSERT_EQ(DSFlushQueue(ds, ACQ_QUEUE_ALL_TO_INPUT), GC_ERR_SUCCESS);
    stream->startResult = GC_ERR_BUSY;
    EXPECT_EQ(ReturnsInTime([&] { return DSStartAcquisition(ds, 0, 0); }), GC_ERR_BUSY);
    EXPECT_TRUE(Eventually([] { return g_transportLines.load() == 7; })); // init, start, clean-up

    EXPECT_EQ(UnregisterLoggingCallback(&AskTheStreamOnTransportLines), GC_ERR_SUCCESS);
    stream->traceOperations = false;
    EXPECT_EQ(g_reentryFailures.load(), 0);
}

namespace {

std::atomic<int> g_handOverPhase{0}; // 0 waiting, 1 inside the callback, 2 done
std::atomic<int32_t> g_handOverResult{1};

// On the worker's line of its hand-over of a queued buffer: waits while the consumer stops the
// acquisition (which joins the worker), then asks the stream for a buffer's size.
void AskTheStreamOnAHandOverLine(GCLoggingEvent& event) {
    const char* text = event.GetLogMessage();
    if (text == nullptr || std::strcmp(text, "TestTransport HalIsoRequeueBuffer") != 0)
        return;
    int waiting = 0;
    if (!g_handOverPhase.compare_exchange_strong(waiting, 1))
        return;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    uint64_t size = 0;
    size_t sizeSize = sizeof(size);
    INFO_DATATYPE type = 0;
    g_handOverResult = DSGetBufferInfo(g_reenteredStream, g_reenteredBuffer, BUFFER_INFO_SIZE, &type, &size, &sizeSize);
    g_handOverPhase = 2;
}

} // namespace

// Between its start and its stop the worker hands queued buffers to the transport, and a stop may
// begin at any moment of that: a callback on such a line that calls the stream must not wait for
// the stop, which joins the worker while it holds the stream's handle.
TEST_F(Stream, ACallbackOnTheWorkersHandOverMayCallTheStreamWhileItStops) {
    const auto buffers = AllocQueued(2);
    g_reenteredStream = ds;
    g_reenteredBuffer = buffers[0];
    ASSERT_EQ(DSStartAcquisition(ds, 0, 0), GC_ERR_SUCCESS);
    stream->Produce(1);
    ASSERT_TRUE(stream->WaitCompletions(1));
    stream->traceOperations = true;
    ASSERT_EQ(RegisterLoggingCallback(&AskTheStreamOnAHandOverLine), GC_ERR_SUCCESS);
    NewBuffer taken;
    ASSERT_EQ(Wait(event, taken, 0), GC_ERR_SUCCESS);
    EXPECT_EQ(DSQueueBuffer(ds, taken.buffer), GC_ERR_SUCCESS); // the delivered one goes to the worker
    EXPECT_TRUE(Eventually([] { return g_handOverPhase.load() != 0; }));
    EXPECT_EQ(ReturnsInTime([&] { return DSStopAcquisition(ds, 0); }), GC_ERR_SUCCESS);
    EXPECT_TRUE(Eventually([] { return g_handOverPhase.load() == 2; }));
    EXPECT_EQ(g_handOverResult.load(), GC_ERR_SUCCESS);
    EXPECT_EQ(UnregisterLoggingCallback(&AskTheStreamOnAHandOverLine), GC_ERR_SUCCESS);
    stream->traceOperations = false;
}

// ---- Close and destruction --------------------------------------------------------------------

TEST_F(Stream, CloseStopsTheAcquisitionAndFreesItsBuffersAndEvent) {
    const size_t handlesBefore = CountLiveHandles();
    AllocQueued(3);
    ASSERT_EQ(DSStartAcquisition(ds, 0, 0), GC_ERR_SUCCESS);
    stream->Produce(1);
    ASSERT_TRUE(stream->WaitCompletions(1));
    EXPECT_EQ(CountLiveHandles(), handlesBefore + 3);
    ASSERT_EQ(DSClose(ds), GC_ERR_SUCCESS);
    ds = nullptr;
    EXPECT_EQ(calls->stopCalls, 1);
    EXPECT_EQ(calls->cleanupCalls, 1);
    EXPECT_FALSE(stream->IsAcquiring());
    EXPECT_EQ(CountLiveHandles(), handlesBefore - 2); // buffers, event and the stream handle
    EXPECT_EQ(EventKill(event), GC_ERR_INVALID_HANDLE);
}

TEST_F(Stream, DestroyingARunningStreamStopsItsTransport) {
    AllocQueued(2);
    ASSERT_EQ(DSStartAcquisition(ds, 0, 0), GC_ERR_SUCCESS);
    stream->FreeRun(true);
    DeleteHandle(ds);
    ds = nullptr;
    stream.reset();
    EXPECT_EQ(calls->stopCalls, 1);
    EXPECT_EQ(calls->cleanupCalls, 1);
}

// Holds the transport's stop: WaitReached returns once a thread is inside it, Release lets it go on.
struct HeldStop {
    explicit HeldStop(TestTransport& transport) {
        transport.onStop = [this] {
            reached.set_value();
            released.wait();
        };
    }
    void WaitReached() { reached.get_future().wait(); }
    void Release() { release.set_value(); }

    std::promise<void> reached, release;
    std::shared_future<void> released = release.get_future().share();
};

// The stop at exit meets a stream that another thread destroys: while that thread is inside the
// transport's stop, the stop at exit waits for it rather than returning as if nothing ran.
TEST_F(Stream, TheStopAtExitWaitsForAStreamThatIsBeingDestroyed) {
    AllocQueued(2);
    ASSERT_EQ(DSStartAcquisition(ds, 0, 0), GC_ERR_SUCCESS);
    HeldStop stop(*stream);
    DeleteHandle(ds);
    ds = nullptr;
    std::thread destroyer([&] { stream.reset(); });
    stop.WaitReached();
    std::atomic<pid_t> exitTid{0};
    std::atomic<bool> exitReturned{false};
    std::thread exiting([&] {
        exitTid = gettid();
        TestTransport::StopAllAcquisitions();
        exitReturned = true;
    });
    while (exitTid.load() == 0)
        std::this_thread::yield();
    ASSERT_TRUE(tess::test::WaitUntilAsleepOr(exitTid.load(), [&] { return exitReturned.load(); }));
    EXPECT_FALSE(exitReturned.load());
    stop.Release();
    destroyer.join();
    exiting.join();
    EXPECT_TRUE(exitReturned.load());
    EXPECT_EQ(calls->stopCalls, 1);
    EXPECT_EQ(calls->cleanupCalls, 1);
}

// The consumer lets go of a stream while the stop at exit stops it: the stream then ends on the
// exit's thread, once, and the stop at exit returns.
TEST_F(Stream, TheStopAtExitMayHoldTheLastReferenceToAStream) {
    AllocQueued(2);
    ASSERT_EQ(DSStartAcquisition(ds, 0, 0), GC_ERR_SUCCESS);
    HeldStop stop(*stream);
    DeleteHandle(ds);
    ds = nullptr;
    std::weak_ptr<TestTransport> watched = stream;
    std::promise<void> exitDone;
    std::future<void> exitReturned = exitDone.get_future();
    std::thread exiting([&] {
        TestTransport::StopAllAcquisitions();
        exitDone.set_value();
    });
    stop.WaitReached();
    stream.reset();
    EXPECT_FALSE(watched.expired());  // the stop at exit holds it
    stop.Release();
    if (exitReturned.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        std::fprintf(stderr, "deadlock: the stop at exit never returned after destroying the stream\n");
        std::_Exit(1);
    }
    exiting.join();
    EXPECT_TRUE(watched.expired());
    EXPECT_EQ(calls->stopCalls, 1);
    EXPECT_EQ(calls->cleanupCalls, 1);
}

// ---- Port -------------------------------------------------------------------------------------

TEST_F(Stream, PortOperations) {
    size_t size = 0;
    ASSERT_EQ(GCGetPortURL(ds, nullptr, &size), GC_ERR_SUCCESS);
    std::vector<char> url(size);
    size_t tooSmall = size - 1;
    EXPECT_EQ(GCGetPortURL(ds, url.data(), &tooSmall), GC_ERR_INVALID_BUFFER);
    EXPECT_EQ(GCGetPortURL(ds, url.data(), &size), GC_ERR_SUCCESS);
    EXPECT_EQ(url.back(), '\0');
    EXPECT_EQ(GCGetPortURL(ds, url.data(), nullptr), GC_ERR_INVALID_PARAMETER);

    uint8_t value[8];
    size = sizeof(value);
    EXPECT_EQ(GCReadPort(ds, 0, value, &size), GC_ERR_NOT_IMPLEMENTED); // no register space
    EXPECT_EQ(GCWritePort(ds, 0, value, &size), GC_ERR_NOT_IMPLEMENTED);
    char name[32] = {};
    INFO_DATATYPE type;
    size = sizeof(name);
    EXPECT_EQ(GCGetPortInfo(ds, PORT_INFO_MODULE, &type, name, &size), GC_ERR_SUCCESS);
    EXPECT_STREQ(name, "DataStream");
}
