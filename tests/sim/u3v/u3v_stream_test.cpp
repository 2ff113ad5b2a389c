// The USB3 Vision stream channel against the simulated camera: every frame delivered once with
// its pixels, its description and its status; pieces of large buffers; faulty leaders and
// trailers; requeue rules; stop, clean-up, restart and unplugging.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "platform/Errors.h"
#include "tests/sim/u3v/u3vfixture.h"
#include "tests/support/heldcancels.h"

namespace {

using tess::u3vsim::Camera;
using tess::u3vsim::Config;
using tess::u3vsim::FrameFault;

// One delivered record as the callback saw it.
struct Delivery {
    HALBuffer* record = nullptr;
    uint32_t status = 0;
    uint64_t blockId = 0;
    bool pixelsMatch = false;
};

// Stands in for the data stream: the callback checks the pixels and queues the record; the test
// thread takes deliveries and gives the buffers back.
struct Sink {
    std::mutex mutex;  // guards deliveries
    std::condition_variable arrived;
    std::deque<Delivery> deliveries;

    static uint32_t Callback(HALBuffer* record, void* context, uint32_t status)
    {
        auto* sink = static_cast<Sink*>(context);
        Delivery d;
        d.record = record;
        d.status = status;
        d.blockId = record->blockId;
        d.pixelsMatch = true;
        const auto* bytes = static_cast<const uint8_t*>(record->memory);
        for (uint64_t i = 0; i < record->bytesReceived && i < record->bufferSize; ++i) {
            if (bytes[i] != Camera::PatternByte(record->blockId, i)) {
                d.pixelsMatch = false;
                break;
            }
        }
        std::lock_guard<std::mutex> lock(sink->mutex);
        sink->deliveries.push_back(d);
        sink->arrived.notify_all();
        return 0;
    }

    bool Take(Delivery* d, int timeoutMs = 5000)
    {
        std::unique_lock<std::mutex> lock(mutex);
        if (!arrived.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return !deliveries.empty(); }))
            return false;
        *d = deliveries.front();
        deliveries.pop_front();
        return true;
    }
    // Waits until n deliveries wait to be taken; false on time-out.
    bool WaitCount(size_t n, int timeoutMs = 5000)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return arrived.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return deliveries.size() >= n; });
    }
    size_t Count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return deliveries.size();
    }
};

class U3VStream : public u3vtest::U3VFixture {
protected:
    explicit U3VStream(Config config = Distinct()) : U3VFixture(config) {}

    static Config Distinct()
    {
        Config c;
        c.width = 40;
        c.height = 30;
        c.bytesPerPixel = 2;
        c.pixelFormat = 0x01100003;
        c.offsetX = 6;
        c.offsetY = 9;
        c.paddingX = 3;
        c.firstBlockId = 11;
        c.firstTimestamp = 777000;
        return c;
    }

    uint32_t Payload() const { return config_.width * config_.height * config_.bytesPerPixel; }

    // Init and start with count buffers of size bytes each.
    uint32_t Start(uint32_t count, uint32_t size)
    {
        memory_.assign(count, std::vector<uint8_t>(size, 0));
        array_ = MakeHalBufferArray(count);
        for (uint32_t i = 0; i < count; ++i) {
            HALBuffer& r = array_->records[i];
            r.bufferSize = r.expectedSize = size;
            r.bufferId = 100 + i;
            r.memory = memory_[i].data();
        }
        resources_ = IsoResources{};
        resources_.words[2] = resources_.words[3] = size;
        resources_.words[4] = count;
        resources_.words[6] = 1;
        const uint32_t init = U3VIsoInit(record_.get(), &resources_);
        if (init != HAL_OK)
            return init;
        return U3VIsoStart(record_.get(), array_.get(), &Sink::Callback, &sink_);
    }

    void StopAndCleanUp()
    {
        U3VIsoStop(record_.get());
        EXPECT_EQ(U3VIsoCleanup(record_.get(), resources_), HAL_OK);
        EXPECT_EQ(record_->grab, nullptr);
        EXPECT_EQ(sim_.devices.OpenHandles(), 0u);
    }

    // Takes n deliveries, checks each against the camera's frame and gives it back.
    void ExpectFrames(uint64_t n, uint64_t firstBlock)
    {
        for (uint64_t k = 0; k < n; ++k) {
            Delivery d;
            ASSERT_TRUE(sink_.Take(&d)) << "frame " << k;
            const HALBuffer& r = *d.record;
            EXPECT_EQ(d.blockId, firstBlock + k);
            EXPECT_EQ(d.status, HAL_OK);
            EXPECT_EQ(r.incomplete, 0);
            for (int f = 0; f < 8; ++f)
                EXPECT_EQ(r.statusFlags[f], 0) << "indicator " << f << " of block " << d.blockId;
            EXPECT_TRUE(d.pixelsMatch) << "block " << d.blockId;
            EXPECT_EQ(r.payloadSize, Payload());
            EXPECT_EQ(r.bytesReceived, Payload());
            EXPECT_EQ(r.width, config_.width);
            EXPECT_EQ(r.height, config_.height);
            EXPECT_EQ(r.offsetX, config_.offsetX);
            EXPECT_EQ(r.offsetY, config_.offsetY);
            EXPECT_EQ(r.paddingX, config_.paddingX);
            EXPECT_EQ(r.pixelFormat, config_.pixelFormat);
            EXPECT_EQ(r.payloadType, config_.payloadType);
            EXPECT_EQ(r.timestamp, config_.firstTimestamp + d.blockId * 1000);
            ASSERT_EQ(U3VIsoRequeueBuffer(record_.get(), d.record), HAL_OK);
        }
    }

    Sink sink_;
    std::vector<std::vector<uint8_t>> memory_;
    std::shared_ptr<HALBufferArray> array_;
    IsoResources resources_;
};

TEST_F(U3VStream, ManyFramesEachOnceWithItsPixelsThenRestart)
{
    ASSERT_EQ(Start(4, Payload()), HAL_OK);
    ExpectFrames(300, config_.firstBlockId);
    const auto sirm = config_.sirmAddress;
    EXPECT_EQ(camera_->ReadU32(sirm + 0x1C), 0x400000u);
    EXPECT_EQ(camera_->ReadU32(sirm + 0x20), 0u);
    EXPECT_EQ(camera_->ReadU32(sirm + 0x24), Payload());
    EXPECT_EQ(camera_->ReadU32(sirm + 0x28), 0u);
    // After the stop every frame the camera finished reaches the stream, and nothing more.
    ASSERT_EQ(U3VIsoStop(record_.get()), HAL_OK);
    ASSERT_TRUE(camera_->WaitIdle(5000));
    const uint64_t sent = camera_->GetStats().framesSent;
    ASSERT_GE(sent, 300u);
    EXPECT_TRUE(sink_.WaitCount(sent - 300));
    EXPECT_EQ(U3VIsoCleanup(record_.get(), resources_), HAL_OK);
    EXPECT_EQ(sink_.Count(), sent - 300);
    EXPECT_EQ(sim_.devices.OpenHandles(), 0u);
    auto stats = camera_->GetStats();
    EXPECT_EQ(stats.streamEnables, 1u);
    EXPECT_EQ(stats.streamDisables, 1u);
    EXPECT_EQ(stats.endpointHalts, 1u);
    EXPECT_EQ(stats.endpointClears, 1u);
    EXPECT_EQ(stats.badStreamRequests, 0u);
    EXPECT_EQ(stats.overruns, 0u);

    // A new init and start streams again from where the camera is.
    sink_.deliveries.clear();
    ASSERT_EQ(Start(3, Payload()), HAL_OK);
    Delivery d;
    ASSERT_TRUE(sink_.Take(&d));
    EXPECT_TRUE(d.pixelsMatch);
    EXPECT_GT(d.blockId, config_.firstBlockId + 299);
    ASSERT_EQ(U3VIsoRequeueBuffer(record_.get(), d.record), HAL_OK);
    ExpectFrames(20, d.blockId + 1);
    StopAndCleanUp();
}

TEST_F(U3VStream, RequeueRules)
{
    camera_->LimitFrames(1);
    ASSERT_EQ(Start(2, Payload()), HAL_OK);
    Delivery d;
    ASSERT_TRUE(sink_.Take(&d));
    // The other buffer is still queued: a requeue of it changes nothing.
    HALBuffer* other = d.record == &array_->records[0] ? &array_->records[1] : &array_->records[0];
    const uint64_t posted = camera_->GetStats().streamReadsPosted;
    EXPECT_EQ(U3VIsoRequeueBuffer(record_.get(), other), HAL_OK);
    EXPECT_EQ(camera_->GetStats().streamReadsPosted, posted);
    ASSERT_EQ(U3VIsoRequeueBuffer(record_.get(), d.record), HAL_OK);
    EXPECT_EQ(camera_->GetStats().streamReadsPosted, posted + 3);  // leader, one piece, trailer
    EXPECT_EQ(U3VIsoRequeueBuffer(record_.get(), d.record), HAL_OK);  // queued now
    EXPECT_EQ(camera_->GetStats().streamReadsPosted, posted + 3);

    ASSERT_EQ(U3VIsoStop(record_.get()), HAL_OK);
    EXPECT_FALSE(camera_->StreamEnabled());
    camera_->LimitFrames(5);
    ASSERT_TRUE(false == sink_.Take(&d, 50)) << "nothing streams after the stop";
    EXPECT_EQ(U3VIsoCleanup(record_.get(), resources_), HAL_OK);
    EXPECT_EQ(sim_.devices.OpenHandles(), 0u);
    EXPECT_EQ(U3VIsoRequeueBuffer(record_.get(), d.record), HAL_INVALID_ARGUMENT);  // no stream any more
}

TEST_F(U3VStream, RequeueAfterStopIsRefused)
{
    camera_->LimitFrames(1);
    ASSERT_EQ(Start(2, Payload()), HAL_OK);
    Delivery d;
    ASSERT_TRUE(sink_.Take(&d));
    ASSERT_EQ(U3VIsoStop(record_.get()), HAL_OK);
    const uint64_t posted = camera_->GetStats().streamReadsPosted;
    EXPECT_EQ(U3VIsoRequeueBuffer(record_.get(), d.record), HAL_DRIVER_IO_FAILED);
    EXPECT_EQ(camera_->GetStats().streamReadsPosted, posted);
    EXPECT_EQ(U3VIsoCleanup(record_.get(), resources_), HAL_OK);
}

// Frames with a fault are delivered incomplete with the matching indicator and status 30; the
// frame after each one is complete again (the reads stay in step with the camera).
TEST_F(U3VStream, FaultyFramesAreDeliveredIncomplete)
{
    const struct {
        FrameFault fault;
        int flag;
    } cases[] = {
        {FrameFault::kBadLeaderMagic, 5}, {FrameFault::kZeroLeaderSize, 5}, {FrameFault::kShortLeader, 5},
        {FrameFault::kBadTrailerMagic, 6}, {FrameFault::kNoSystemResources, 7}, {FrameFault::kTrailerOverclaim, 1},
    };
    for (const auto& c : cases) {
        camera_->ScriptFrame(c.fault);
        camera_->ScriptFrame(FrameFault::kNone);
    }
    // Buffers larger than the payload, so that a trailer claiming 1000 bytes more still fits.
    ASSERT_EQ(Start(3, Payload() + 4096), HAL_OK);
    uint64_t block = config_.firstBlockId;
    for (const auto& c : cases) {
        SCOPED_TRACE("flag " + std::to_string(c.flag));
        Delivery d;
        ASSERT_TRUE(sink_.Take(&d));
        EXPECT_EQ(d.record->incomplete, 1);
        EXPECT_EQ(d.status, HAL_IMAGE_CONSISTENCY_ERROR);
        for (int f = 0; f < 8; ++f)
            EXPECT_EQ(d.record->statusFlags[f], f == c.flag ? 1 : 0) << "indicator " << f;
        if (c.fault == FrameFault::kShortLeader) {
            EXPECT_EQ(d.blockId, 0u) << "no leader, no block id";
        } else {
            EXPECT_EQ(d.blockId, block);
            EXPECT_TRUE(d.pixelsMatch);
        }
        EXPECT_LE(d.record->payloadSize, d.record->bufferSize);
        ++block;
        ASSERT_EQ(U3VIsoRequeueBuffer(record_.get(), d.record), HAL_OK);
        ExpectFrames(1, block++);
    }
    StopAndCleanUp();
}

// A trailer claiming more than the buffer holds never reports more than the buffer's size.
TEST_F(U3VStream, PayloadSizeNeverExceedsTheBuffer)
{
    camera_->ScriptFrame(FrameFault::kTrailerOverclaim);
    // Buffers exactly the payload size: the claim of 1000 bytes more does not fit.
    ASSERT_EQ(Start(2, Payload()), HAL_OK);
    Delivery d;
    ASSERT_TRUE(sink_.Take(&d));
    EXPECT_EQ(d.record->payloadSize, d.record->bufferSize);
    EXPECT_EQ(d.record->statusFlags[3], 1);
    EXPECT_EQ(d.record->incomplete, 1);
    StopAndCleanUp();
}

// Buffers smaller than the payload cannot take the reads: the start refuses, the clean-up works.
TEST_F(U3VStream, BufferSmallerThanThePayloadIsRefused)
{
    memory_.assign(2, std::vector<uint8_t>(Payload(), 0));
    array_ = MakeHalBufferArray(2);
    for (uint32_t i = 0; i < 2; ++i) {
        array_->records[i].bufferSize = i == 0 ? Payload() : Payload() - 1;
        array_->records[i].memory = memory_[i].data();
    }
    resources_.words[2] = resources_.words[3] = Payload();
    ASSERT_EQ(U3VIsoInit(record_.get(), &resources_), HAL_OK);
    EXPECT_EQ(U3VIsoStart(record_.get(), array_.get(), &Sink::Callback, &sink_), HAL_INVALID_ARGUMENT);
    EXPECT_EQ(U3VIsoCleanup(record_.get(), resources_), HAL_OK);
    EXPECT_EQ(sim_.devices.OpenHandles(), 0u);
}

// A camera that refuses its stream programming: the start fails with the camera's answer after
// its grab thread is running, and the clean-up ends that thread and every read.
TEST_F(U3VStream, FailedProgrammingIsCleanedUp)
{
    camera_->FailAddress(config_.sirmAddress + 0x20);  // payload transfer count
    EXPECT_EQ(Start(3, Payload()), HAL_INVALID_DATA);
    EXPECT_FALSE(camera_->StreamEnabled());
    EXPECT_EQ(camera_->PostedStreamReads(), 3u * 3u);
    EXPECT_EQ(U3VIsoCleanup(record_.get(), resources_), HAL_OK);
    EXPECT_EQ(camera_->PostedStreamReads(), 0u);
    EXPECT_EQ(record_->grab, nullptr);
    EXPECT_EQ(sim_.devices.OpenHandles(), 0u);
    for (uint32_t i = 0; i < 3; ++i)
        EXPECT_EQ(array_->records[i].transportData, nullptr);
    EXPECT_EQ(sink_.Count(), 0u);
}

TEST_F(U3VStream, UnpluggedCameraEndsTheGrabThread)
{
    ASSERT_EQ(Start(3, Payload()), HAL_OK);
    ExpectFrames(5, config_.firstBlockId);
    camera_->LimitFrames(0);
    ASSERT_TRUE(camera_->WaitIdle(5000));
    for (uint64_t taken = 5; taken < camera_->GetStats().framesSent; ++taken) {  // frames sent before the limit
        Delivery d;
        ASSERT_TRUE(sink_.Take(&d));
    }
    sim_.devices.Unregister(u3vtest::kPath);
    // The clean-up still succeeds; nothing more is delivered.
    EXPECT_EQ(U3VIsoCleanup(record_.get(), resources_), HAL_OK);
    EXPECT_EQ(sink_.Count(), 0u);
    EXPECT_EQ(sim_.devices.OpenHandles(), 0u);
}

// Every length comes from the driver's result blocks, and never counts more than its read holds.
TEST_F(U3VStream, ResultBlocksNeverCountMoreThanTheirReadHolds)
{
    camera_->ScriptFrame(FrameFault::kResultOverclaim);
    ASSERT_EQ(Start(2, Payload()), HAL_OK);
    ExpectFrames(3, config_.firstBlockId);
    StopAndCleanUp();
}

// A camera unplugged while it streams (its driver answers 1167 or 55): the grab thread ends, the
// stop cannot reach the camera, and the transport says that it uses no record any more. A stop
// that fails while the camera still streams leaves the transport holding its records.
TEST_F(U3VStream, AfterAnUnplugTheTransportHoldsNoRecord)
{
    for (const uint32_t gone : {tess::platform::kErrorDeviceNotConnected, tess::platform::kErrorDevNotExist}) {
        SCOPED_TRACE("unplugged with " + std::to_string(gone));
        camera_->Attach(sim_.devices, u3vtest::kPath);
        sink_.deliveries.clear();
        ASSERT_EQ(Start(3, Payload()), HAL_OK);
        Delivery d;
        ASSERT_TRUE(sink_.Take(&d));
        ASSERT_EQ(U3VIsoRequeueBuffer(record_.get(), d.record), HAL_OK);
        sim_.devices.Unregister(u3vtest::kPath, gone);
        EXPECT_EQ(U3VIsoStop(record_.get()), HAL_INVALID_DEVICE);
        EXPECT_FALSE(U3VIsoHoldsRecords(record_.get()));
        EXPECT_EQ(U3VIsoCleanup(record_.get(), resources_), HAL_OK);
        EXPECT_EQ(sim_.devices.OpenHandles(), 0u);
    }
    camera_->Attach(sim_.devices, u3vtest::kPath);
    camera_->LimitFrames(0);
    ASSERT_EQ(Start(2, Payload()), HAL_OK);
    camera_->SetSilent(true);
    EXPECT_EQ(U3VIsoStop(record_.get()), HAL_TIMEOUT);
    EXPECT_TRUE(U3VIsoHoldsRecords(record_.get())) << "its reads are still posted";
    camera_->SetSilent(false);
    EXPECT_EQ(U3VIsoCleanup(record_.get(), resources_), HAL_OK);
    EXPECT_FALSE(U3VIsoHoldsRecords(record_.get()));
}

// The clean-up cancels every read, and the driver ends a cancelled read only later: the clean-up
// waits for each before its records and buffers go.
TEST_F(U3VStream, CleanUpWaitsUntilEveryCancelledReadHasEnded)
{
    camera_->LimitFrames(4);
    ASSERT_EQ(Start(3, Payload()), HAL_OK);
    ExpectFrames(4, config_.firstBlockId);  // each buffer given back: all three posted again
    ASSERT_EQ(U3VIsoStop(record_.get()), HAL_OK);
    ASSERT_TRUE(camera_->WaitIdle(5000));
    ASSERT_EQ(camera_->PostedStreamReads(), 9u);
    // Each of the 9 reads and its result request.
    EXPECT_EQ(tess::test::ReturnsAfterItsCancelsEnd(sim_.devices, 18,
                                                    [&] { return U3VIsoCleanup(record_.get(), resources_); }),
              HAL_OK);
    EXPECT_EQ(camera_->PostedStreamReads(), 0u);
    EXPECT_EQ(sim_.devices.OpenHandles(), 0u);
}

// Reads that cannot be posted: a start fails with 21 and its clean-up takes back what was posted;
// a requeue fails with 21 after taking back what it posted, and the next requeue posts the buffer
// afresh, in step with the camera.
TEST_F(U3VStream, ReadsThatCannotBePostedAreTakenBack)
{
    camera_->RefuseStreamReads(1);
    EXPECT_EQ(Start(2, Payload()), HAL_DRIVER_IO_FAILED);
    EXPECT_EQ(U3VIsoCleanup(record_.get(), resources_), HAL_OK);
    EXPECT_EQ(camera_->PostedStreamReads(), 0u);
    EXPECT_EQ(sim_.devices.OpenHandles(), 0u);

    camera_->LimitFrames(1);
    ASSERT_EQ(Start(2, Payload()), HAL_OK);
    Delivery d;
    ASSERT_TRUE(sink_.Take(&d));
    camera_->RefuseStreamReads(1);
    const size_t posted = camera_->PostedStreamReads();
    EXPECT_EQ(U3VIsoRequeueBuffer(record_.get(), d.record), HAL_DRIVER_IO_FAILED);
    EXPECT_EQ(camera_->PostedStreamReads(), posted);
    ASSERT_EQ(U3VIsoRequeueBuffer(record_.get(), d.record), HAL_OK);
    camera_->LimitFrames(2);
    ExpectFrames(2, d.blockId + 1);
    StopAndCleanUp();

    // A stream handle that cannot be opened fails the set-up.
    auto missing = u3vtest::U3VFixture::MakeRecord("\\\\?\\usb#vid_1e4e&pid_0100#gone#{a4b2c3d1-0000-4000-8000-000000000001}");
    IsoResources resources = resources_;
    EXPECT_EQ(U3VIsoInit(missing.get(), &resources), HAL_FAILED);
    EXPECT_EQ(sim_.devices.OpenHandles(), 0u);
}

// The consumer holds every buffer (none queued): the clean-up still ends the waiting thread.
TEST_F(U3VStream, CleanUpWithEveryBufferHeldByTheConsumer)
{
    ASSERT_EQ(Start(3, Payload()), HAL_OK);
    for (int k = 0; k < 3; ++k) {
        Delivery d;
        ASSERT_TRUE(sink_.Take(&d));
    }
    StopAndCleanUp();
}

struct PieceCase {
    const char* name;
    uint32_t payload;
    uint32_t count;
    uint32_t final1;
};

class U3VStreamPieces : public U3VStream, public testing::WithParamInterface<PieceCase> {
protected:
    U3VStreamPieces() : U3VStream(ConfigFor(GetParam().payload)) {}
    static Config ConfigFor(uint32_t payload)
    {
        Config c = Distinct();
        c.bytesPerPixel = 1;
        c.width = 1024;
        c.height = payload / 1024;
        return c;
    }
};

// Large buffers go in pieces of 4 MiB straight into the buffer; the camera is programmed to match.
TEST_P(U3VStreamPieces, PiecesAndTheirProgramming)
{
    const PieceCase& c = GetParam();
    ASSERT_EQ(Start(2, c.payload), HAL_OK);
    ExpectFrames(3, config_.firstBlockId);
    const auto sirm = config_.sirmAddress;
    EXPECT_EQ(camera_->ReadU32(sirm + 0x1C), 0x400000u);
    EXPECT_EQ(camera_->ReadU32(sirm + 0x20), c.count);
    EXPECT_EQ(camera_->ReadU32(sirm + 0x24), c.final1);
    EXPECT_EQ(camera_->ReadU32(sirm + 0x28), 0u);
    // The reads of one buffer: leader, the pieces, trailer.
    std::vector<uint32_t> sizes;
    for (const auto& e : sim_.log.Find(tess::platform::sim::LogEntry::Kind::kSubmit, 0x222412))
        sizes.push_back(e.outputSize);
    const uint32_t pieces = U3VPieceCount(c.payload, 0x400000);
    ASSERT_GE(sizes.size(), pieces + 2u);
    EXPECT_EQ(sizes[0], 1024u);
    uint32_t total = 0;
    for (uint32_t j = 0; j < pieces; ++j) {
        EXPECT_LE(sizes[1 + j], 0x400000u);
        total += sizes[1 + j];
    }
    EXPECT_EQ(total, c.payload);
    EXPECT_EQ(sizes[pieces + 1], 1024u);
    StopAndCleanUp();
    EXPECT_EQ(camera_->GetStats().overruns, 0u);
}

// A camera whose payload is smaller than the buffers sends it in the transfers it needs and then
// its trailer: the reads and the camera's programming follow its payload, so every frame arrives
// whole and the reads stay in step. A payload larger than the buffers is refused.
class U3VStreamSmallPayload : public U3VStream {
protected:
    U3VStreamSmallPayload() : U3VStream(FiveMiB()) {}
    static Config FiveMiB()
    {
        Config c = Distinct();
        c.bytesPerPixel = 1;
        c.width = 1024;
        c.height = 5 * 1024;
        return c;
    }
};

TEST_F(U3VStreamSmallPayload, TheCamerasPayloadSetsTheTransfers)
{
    ASSERT_EQ(Start(2, 10u << 20), HAL_OK);
    ExpectFrames(4, config_.firstBlockId);
    const auto sirm = config_.sirmAddress;
    EXPECT_EQ(camera_->ReadU32(sirm + 0x20), 1u);
    EXPECT_EQ(camera_->ReadU32(sirm + 0x24), 1u << 20);
    std::vector<uint32_t> sizes;
    for (const auto& e : sim_.log.Find(tess::platform::sim::LogEntry::Kind::kSubmit, 0x222412))
        sizes.push_back(e.outputSize);
    ASSERT_GE(sizes.size(), 4u);
    EXPECT_EQ(sizes[1], 4u << 20);
    EXPECT_EQ(sizes[2], 1u << 20);
    EXPECT_EQ(sizes[3], 1024u) << "the trailer read follows the payload's two pieces";
    StopAndCleanUp();
    EXPECT_EQ(Start(2, Payload() - 1024), HAL_BUFFER_TOO_SMALL);
    EXPECT_EQ(U3VIsoCleanup(record_.get(), resources_), HAL_OK);
    EXPECT_EQ(sim_.devices.OpenHandles(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Sizes, U3VStreamPieces,
                         testing::Values(PieceCase{"10 MiB", 10u << 20, 2, 2u << 20},
                                         PieceCase{"8 MiB", 8u << 20, 2, 0},
                                         PieceCase{"4 MiB + 1 KiB", (4u << 20) + 1024, 1, 1024}),
                         [](const testing::TestParamInfo<PieceCase>& info) {
                             return std::to_string(info.index);
                         });

// On a USB 2.0 connection leader and trailer reads are 512 bytes.
class U3VStreamUsb2 : public U3VStream {
protected:
    U3VStreamUsb2() : U3VStream(Usb2()) {}
    static Config Usb2()
    {
        Config c = Distinct();
        c.bcdUsb = 0x0200;
        return c;
    }
};

TEST_F(U3VStreamUsb2, LeaderAndTrailerReadsOf512)
{
    ASSERT_EQ(Start(2, Payload()), HAL_OK);
    ExpectFrames(4, config_.firstBlockId);
    const auto reads = sim_.log.Find(tess::platform::sim::LogEntry::Kind::kSubmit, 0x222412);
    ASSERT_GE(reads.size(), 3u);
    EXPECT_EQ(reads[0].outputSize, 512u);
    EXPECT_EQ(reads[1].outputSize, Payload());
    EXPECT_EQ(reads[2].outputSize, 512u);
    StopAndCleanUp();
}

// Payload types other than image and chunk: no leader check, the chunk layout id from the trailer.
class U3VStreamExtendedChunk : public U3VStream {
protected:
    U3VStreamExtendedChunk() : U3VStream(Extended()) {}
    static Config Extended()
    {
        Config c = Distinct();
        c.payloadType = 0x4001;
        c.chunkLayoutId = 0x5EED0042;
        return c;
    }
};

TEST_F(U3VStreamExtendedChunk, ChunkLayoutIdAndNoLeaderCheck)
{
    camera_->ScriptFrame(FrameFault::kBadLeaderMagic);
    ASSERT_EQ(Start(2, Payload()), HAL_OK);
    Delivery d;
    ASSERT_TRUE(sink_.Take(&d));
    EXPECT_EQ(d.record->incomplete, 0);
    EXPECT_EQ(d.record->statusFlags[5], 0);
    EXPECT_EQ(d.record->chunkLayoutId, 0x5EED0042u);
    EXPECT_EQ(d.record->payloadType, 0x4001u);
    EXPECT_TRUE(d.pixelsMatch);
    StopAndCleanUp();
}

}  // namespace
