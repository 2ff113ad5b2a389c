// The GigE data stream through the DS, event and port exports, on a discovered camera record
// streaming over real UDP: 1000 frames with every pixel and the buffer information checked, loss
// of first transmissions mended by resend, loss of every kind of packet with every frame
// accounted for, and the stream's port.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "gentl/include/TessarineGenTL.h"
#include "gentl/src/gentl/datastreamgev.h"
#include "gentl/src/gentl/devicegev.h"
#include "gentl/src/gentl/handles.h"
#include "tests/sim/stream/datastreamcamera.h"
#include "tests/support/joinedcallback.h"
#include "tools/gigesim/Gvsp.h"

using namespace GenTL;
using namespace streamsim;

namespace {

constexpr uint64_t kWaitMs = 5000;
constexpr uint64_t kAcquireAll = 0xFFFFFFFFFFFFFFFFull;

// Buffers each stream announces and queues.
constexpr int kBuffers = 16;

const auto* const initLib = ::testing::AddGlobalTestEnvironment(new GenTLLibrary);

struct Delivered {
    uint64_t frameId;
    bool incomplete;
    uint64_t sizeFilled;
    bool pixelsMatch;
};

class DataStreamSim : public DataStreamCamera {
protected:
    // The camera found and controlled, its data stream opened through a handle with `count`
    // buffers announced and queued and the new-buffer event registered.
    void OpenStream(const gs::CameraConfig& c, int count = kBuffers) { OpenDataStream(c, count, kImage); }
    // Takes `frames` buffers as a consumer does, checks each and queues it again. With `quiet`, a
    // wait that ends without a buffer sets it instead of failing.
    std::vector<Delivered> Consume(size_t frames, bool* quiet = nullptr)
    {
        std::vector<Delivered> out;
        for (size_t n = 0; n < frames; ++n) {
            uint8_t raw[16] = {};
            size_t size = sizeof raw;
            const int32_t r = EventGetData(event, raw, &size, kWaitMs);
            if (quiet != nullptr && r == GC_ERR_TIMEOUT) {
                *quiet = true;
                break;
            }
            EXPECT_EQ(r, GC_ERR_SUCCESS) << "after " << n << " frames";
            if (r != GC_ERR_SUCCESS)
                break;
            BUFFER_HANDLE b = nullptr;
            std::memcpy(&b, raw, sizeof b);
            Delivered d{};
            d.frameId = Info(b, BUFFER_INFO_FRAMEID);
            d.incomplete = Info(b, BUFFER_INFO_IS_INCOMPLETE) != 0;
            d.sizeFilled = Info(b, BUFFER_INFO_SIZE_FILLED);
            if (!d.incomplete) {
                EXPECT_EQ(Info(b, BUFFER_INFO_WIDTH), kWidth);
                EXPECT_EQ(Info(b, BUFFER_INFO_HEIGHT), kHeight);
                EXPECT_EQ(d.sizeFilled, kImage + (chunkDataBytes > 0 ? 16 + chunkDataBytes : 0));
                EXPECT_EQ(Info(b, BUFFER_INFO_PIXELFORMAT), 0x01080001u);
                const auto* base = reinterpret_cast<const uint8_t*>(Info(b, BUFFER_INFO_BASE));
                d.pixelsMatch = gs::FindPatternMismatch(base, kWidth, kHeight, d.frameId) < 0;
                if (chunkDataBytes > 0)
                    ExpectTheCamerasChunks(b);
            }
            out.push_back(d);
            EXPECT_EQ(DSQueueBuffer(ds, b), GC_ERR_SUCCESS);
        }
        return out;
    }
    // The chunks of the camera's extended chunk mode, found from the end of the payload: its data
    // chunk, then the image.
    void ExpectTheCamerasChunks(BUFFER_HANDLE b)
    {
        SINGLE_CHUNK_DATA chunks[4] = {};
        size_t count = 4;
        ASSERT_EQ(DSGetBufferChunkData(ds, b, chunks, &count), GC_ERR_SUCCESS);
        ASSERT_EQ(count, 2u);
        EXPECT_EQ(chunks[0].ChunkID, gs::kSimChunkId);
        EXPECT_EQ(chunks[0].ChunkOffset, static_cast<ptrdiff_t>(kImage + 8));
        EXPECT_EQ(chunks[0].ChunkLength, chunkDataBytes);
        EXPECT_EQ(chunks[1].ChunkID, gs::kSimImageChunkId);
        EXPECT_EQ(chunks[1].ChunkOffset, 0);
        EXPECT_EQ(chunks[1].ChunkLength, kImage);
    }
    // Every frame id of the camera's run of `total` frames once, from `first` (ids wrap 65535 -> 1),
    // but for `missing` frames reported as found without a buffer. A frame that waited for resent
    // packets may come after a newer one. With `edgesMayGo`, frames at the very start or end of the
    // run that are neither delivered nor reported are allowed too: where the host dropped datagrams,
    // a block lost whole before the first block the stream saw, or after the last, leaves no trace
    // in the ids that did come, so no receiver can count it; any other gap must be reported.
    static void ExpectEachFrameOnce(const std::vector<Delivered>& frames, uint16_t first, size_t total = 0,
                                    uint64_t missing = 0, bool edgesMayGo = false)
    {
        if (total == 0)
            total = frames.size();
        std::map<uint64_t, int> seen;
        for (const auto& f : frames)
            ++seen[f.frameId];
        uint16_t id = first;
        size_t absent = 0, inRun = 0;
        std::string absentIds;
        std::vector<bool> present(total, false);
        for (size_t i = 0; i < total; ++i, id = gs::NextBlockId16(id)) {
            const auto it = seen.find(id);
            present[i] = it != seen.end();
            if (it == seen.end()) {
                ++absent;
                absentIds += " " + std::to_string(id) + " (" + std::to_string(i + 1) + " of " + std::to_string(total) + ")";
                continue;
            }
            EXPECT_EQ(it->second, 1) << "frame " << id;
            ++inRun;
        }
        // The absent ids at either end of the run.
        size_t head = 0, tail = 0;
        while (head < total && !present[head])
            ++head;
        while (tail < total - head && !present[total - 1 - tail])
            ++tail;
        EXPECT_GE(absent, missing) << "more frames reported lost than absent";
        if (edgesMayGo && absent > missing && absent - missing <= head + tail) {
            std::printf("%zu frames at the run's ends neither delivered nor reported (lost whole by the host):%s\n",
                        absent - static_cast<size_t>(missing), absentIds.c_str());
        } else {
            EXPECT_EQ(absent, missing) << "frames neither delivered nor reported lost; not delivered:" << absentIds;
        }
        EXPECT_EQ(inRun, seen.size()) << "a frame id the camera did not send";
    }
    // The stream's counters, GVSP_COUNT_KINDS of them.
    std::vector<uint64_t> Counts()
    {
        std::vector<uint64_t> v(GVSP_COUNT_KINDS);
        EXPECT_EQ(HAL_GigEGetStreamCounters(handle_, 0, v.data(), GVSP_COUNT_KINDS), HAL_OK);
        return v;
    }
    // Images the stream reported lost: found without a buffer, or lost whole.
    uint64_t Unbuffered()
    {
        const auto v = Counts();
        return v[GVSP_COUNT_BLOCKS_NO_BUFFER] + v[GVSP_COUNT_BLOCKS_LOST];
    }
    void PrintCountsOnFailure()
    {
        if (!HasFailure())
            return;
        const auto v = Counts();
        for (uint32_t k = 0; k < GVSP_COUNT_KINDS; ++k)
            if (v[k] != 0)
                std::printf("%s: %llu\n", GvspCountName(static_cast<GvspCount>(k)), static_cast<unsigned long long>(v[k]));
    }
    // Opens the stream on a camera of this configuration and takes `frames` frames of one run.
    std::vector<Delivered> Acquire(const gs::CameraConfig& c, size_t frames, size_t bufferSize = kImage)
    {
        OpenDataStream(c, kBuffers, bufferSize);
        camera_->SetFrameLimit(frames);
        EXPECT_EQ(DSStartAcquisition(ds, ACQ_START_FLAGS_DEFAULT, kAcquireAll), GC_ERR_SUCCESS);
        camera_->StartAcquisition();
        // A consumer held up for longer than its queued buffers last (a busy host, a sanitizer
        // build) loses frames: each must be reported as found without a buffer.
        std::vector<Delivered> delivered;
        bool quiet = false;
        while (delivered.size() + Unbuffered() < frames) {
            const auto next = Consume(1, &quiet);
            if (next.empty())
                break;
            delivered.push_back(next.front());
        }
        unbuffered = Unbuffered();
        // Only where the host dropped datagrams may the run's first or last blocks be gone whole.
        const bool dropped = Counts()[GVSP_COUNT_KERNEL_DROPS] > 0;
        if (!dropped || !quiet) {
            EXPECT_FALSE(quiet) << "no frame came for " << kWaitMs << " ms after " << delivered.size() << " frames";
            EXPECT_EQ(delivered.size() + unbuffered, frames);
        }
        ExpectEachFrameOnce(delivered, c.firstBlockId, frames, unbuffered, dropped);
        if (unbuffered > 0)
            std::printf("%llu of %zu frames found no buffer (the consumer was held up)\n",
                        static_cast<unsigned long long>(unbuffered), frames);
        return delivered;
    }
    // Every frame whole, unless the consumer was held up: a frame waiting for resent packets then
    // gives its buffer to a newer one and goes out incomplete.
    void ExpectEveryFrameWhole(const std::vector<Delivered>& frames) const
    {
        size_t incomplete = 0;
        for (const auto& f : frames) {
            incomplete += f.incomplete;
            if (!f.incomplete) {
                EXPECT_TRUE(f.pixelsMatch) << f.frameId;
            }
        }
        if (unbuffered == 0) {
            EXPECT_EQ(incomplete, 0u);
        } else {
            EXPECT_LT(incomplete, frames.size() / 4);
        }
    }
    // stopped: the acquisition was stopped already (to read what the stop counted).
    void StopAndRevoke(bool stopped = false)
    {
        PrintCountsOnFailure();
        if (!stopped) {
            EXPECT_EQ(DSStopAcquisition(ds, ACQ_STOP_FLAGS_DEFAULT), GC_ERR_SUCCESS);
        }
        EXPECT_EQ(DSFlushQueue(ds, ACQ_QUEUE_ALL_DISCARD), GC_ERR_SUCCESS);
        for (BUFFER_HANDLE b : buffers)
            EXPECT_EQ(DSRevokeBuffer(ds, b, nullptr, nullptr), GC_ERR_SUCCESS);
        buffers.clear();
    }

    uint32_t chunkDataBytes = 0;  // the camera's data chunk after each image
    uint64_t unbuffered = 0;      // frames of the last Acquire found without a buffer
};

TEST_F(DataStreamSim, ThousandFramesWithEveryPixelAndTheBufferInformation)
{
    gs::CameraConfig c = Config();
    c.firstBlockId = 65000;
    ExpectEveryFrameWhole(Acquire(c, 1000));
    StopAndRevoke();
    EXPECT_EQ(stream->GetCallbackCount(), 1000u - unbuffered);
}

TEST_F(DataStreamSim, LossOfFirstTransmissionsWithResendLeavesEveryFrameWhole)
{
    gs::CameraConfig c = Config();
    c.streamFaults.lossFirst = 0.01;
    ExpectEveryFrameWhole(Acquire(c, 300));
    EXPECT_GT(camera_->GetCounters().packetsResent, 300u);
    StopAndRevoke();
}

// A single buffer goes back to the camera's stream between two frames: at 5 frames per second a
// consumer that queues it again at once gets every frame of the run, the first two included.
TEST_F(DataStreamSim, OneBufferQueuedAgainBetweenFramesTakesEveryFrame)
{
    gs::CameraConfig c = Config();
    c.frameRate = 5;
    OpenStream(c, 1);
    camera_->SetFrameLimit(10);
    ASSERT_EQ(DSStartAcquisition(ds, ACQ_START_FLAGS_DEFAULT, kAcquireAll), GC_ERR_SUCCESS);
    camera_->StartAcquisition();
    std::vector<Delivered> frames;
    for (size_t n = 0; n < 10; ++n) {
        uint8_t raw[16] = {};
        size_t size = sizeof raw;
        ASSERT_EQ(EventGetData(event, raw, &size, kWaitMs), GC_ERR_SUCCESS) << "after " << n << " frames";
        BUFFER_HANDLE b = nullptr;
        std::memcpy(&b, raw, sizeof b);
        frames.push_back({Info(b, BUFFER_INFO_FRAMEID), Info(b, BUFFER_INFO_IS_INCOMPLETE) != 0, 0, false});
        ASSERT_EQ(DSQueueBuffer(ds, b), GC_ERR_SUCCESS);
    }
    ExpectEachFrameOnce(frames, c.firstBlockId);
    for (const auto& f : frames)
        EXPECT_FALSE(f.incomplete) << f.frameId;
    StopAndRevoke();
}

TEST_F(DataStreamSim, LossOfAllPacketsLosesNoFrameFromTheBufferLists)
{
    gs::CameraConfig c = Config();
    c.streamFaults.lossAll = 0.01;
    const auto frames = Acquire(c, 300);
    size_t incomplete = 0;
    for (const auto& f : frames) {
        if (f.incomplete) {
            ++incomplete;
            EXPECT_LE(f.sizeFilled, kImage);
        } else {
            EXPECT_TRUE(f.pixelsMatch) << f.frameId;
        }
    }
    EXPECT_LT(incomplete, 100u);
    StopAndRevoke();
}

// A camera in extended chunk mode whose trailers get lost: each trailer is asked for, every frame
// completes with the chunk after its image, and the chunk is found through the exports.
TEST_F(DataStreamSim, ChunkDataOfFramesWhoseTrailerWasLostIsFound)
{
    gs::CameraConfig c = Config();
    chunkDataBytes = 1000;
    c.chunkDataBytes = chunkDataBytes;
    gs::BlockInfo block;
    block.width = kWidth;
    block.height = kHeight;
    block.packetSize = c.packetSize;
    block.chunkDataBytes = chunkDataBytes;
    for (uint16_t id : {2, 5, 9})
        c.streamFaults.drops.push_back({id, block.TrailerId(), 1});
    ExpectEveryFrameWhole(Acquire(c, 12, block.PayloadSize()));
    // Each lost trailer is resent; so is each packet the system dropped from a small socket buffer
    // (an unprivileged run), counted as it is seen.
    const uint64_t systemDrops = Counts()[GVSP_COUNT_KERNEL_DROPS];
    if (systemDrops == 0)
        EXPECT_EQ(camera_->GetCounters().packetsResent, 3u);
    else
        EXPECT_GE(camera_->GetCounters().packetsResent, 3u + systemDrops);
    StopAndRevoke();
}

// A frame that lost a packet, without resend, is delivered incomplete with the bytes that were
// placed as its filled size. Where the system dropped packets too (a small socket buffer on a busy
// host), the frames they belonged to are incomplete as well, and hold fewer bytes still.
TEST_F(DataStreamSim, AnIncompleteFrameReportsTheBytesPlacedAsItsFilledSize)
{
    gs::CameraConfig c = Config();
    c.streamFaults.drops.push_back({3, 5, 1});
    OpenStream(c);
    SetResend(false);
    camera_->SetFrameLimit(6);
    ASSERT_EQ(DSStartAcquisition(ds, ACQ_START_FLAGS_DEFAULT, kAcquireAll), GC_ERR_SUCCESS);
    camera_->StartAcquisition();
    const auto frames = Consume(6);
    ASSERT_EQ(frames.size(), 6u);
    EXPECT_TRUE(camera_->WaitStreamIdle(5s));
    EXPECT_EQ(DSStopAcquisition(ds, ACQ_STOP_FLAGS_DEFAULT), GC_ERR_SUCCESS);
    const uint64_t systemDrops = Counts()[GVSP_COUNT_KERNEL_DROPS];
    const uint64_t oneLost = kImage - (c.packetSize - 36);
    uint64_t othersIncomplete = 0;
    for (const auto& f : frames) {
        if (f.frameId == 3) {
            EXPECT_TRUE(f.incomplete);
            if (systemDrops == 0)
                EXPECT_EQ(f.sizeFilled, oneLost);
            else
                EXPECT_LE(f.sizeFilled, oneLost);
        } else if (f.incomplete) {
            ++othersIncomplete;
            EXPECT_LT(f.sizeFilled, kImage) << f.frameId;
        }
    }
    EXPECT_LE(othersIncomplete, systemDrops);
    StopAndRevoke(true);
    SetResend(true);
}

// A data stream handle outlives its device (a new device list or the system's close drops the
// device, which frees its camera handle): the stream holds a handle of its own and streams on.
TEST_F(DataStreamSim, AStreamHandleOutlivesItsDevice)
{
    Open(Config());
    uint64_t copy = 0;
    ASSERT_EQ(HAL_GigEDuplicateCamera(handle_, &copy), HAL_OK);
    auto device = std::make_shared<DeviceGev>(copy);  // takes over the copy
    ASSERT_EQ(device->OpenDataStream("0", &ds), GC_ERR_SUCCESS);
    device.reset();  // frees the device's handle
    AnnounceQueueAndRegister(kBuffers, kImage);
    camera_->SetFrameLimit(20);
    ASSERT_EQ(DSStartAcquisition(ds, ACQ_START_FLAGS_DEFAULT, kAcquireAll), GC_ERR_SUCCESS);
    camera_->StartAcquisition();
    const auto frames = Consume(20);
    EXPECT_EQ(frames.size(), 20u);
    for (const auto& f : frames)
        EXPECT_TRUE(!f.incomplete && f.pixelsMatch) << f.frameId;
    StopAndRevoke();
}

// ---- A logging callback on a line of the stream's receive thread ----------------------------------

// DSStopAcquisition joins the stream's receive thread while it holds the stream handle; a callback
// on a line of that thread (an incomplete buffer) that calls the stream must not wait for the
// stop, nor the stop for it.
TEST_F(DataStreamSim, ACallbackOnTheReceiveThreadsLineMayCallTheStreamWhileItStops)
{
    gs::CameraConfig c = Config();
    c.streamFaults.lossAll = 0.05;
    OpenStream(c);
    SetResend(false);
    char type[8] = {};
    const auto readThePort = [&] {
        size_t size = sizeof type;
        return GCReadPort(ds, 0xFA, type, &size);
    };
    // At 400 the consumer's own traces below stay away from the callbacks.
    tess::test::JoinedCallback callback("Failed Buffer Detected.", ds, readThePort, 400);
    ASSERT_EQ(DSStartAcquisition(ds, ACQ_START_FLAGS_DEFAULT, kAcquireAll), GC_ERR_SUCCESS);
    camera_->StartAcquisition();
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!callback.Entered() && std::chrono::steady_clock::now() < end) {
        uint8_t raw[16] = {};
        size_t size = sizeof raw;
        BUFFER_HANDLE b = nullptr;
        if (EventGetData(event, raw, &size, 100) == GC_ERR_SUCCESS) {
            std::memcpy(&b, raw, sizeof b);
            DSQueueBuffer(ds, b);
        }
    }
    ASSERT_TRUE(callback.Entered()) << "no incomplete buffer was reported";
    EXPECT_EQ(callback.Join([&] { return DSStopAcquisition(ds, ACQ_STOP_FLAGS_DEFAULT); }), GC_ERR_SUCCESS);
    EXPECT_EQ(callback.Result(), GC_ERR_SUCCESS);
    EXPECT_STREQ(type, "GEV");
    SetResend(true);
}

// The stream statistics of the port are the socket path's own counts of the acquisition: packets
// taken, resent packets taken, packets asked for again, incomplete images and lost images.
TEST_F(DataStreamSim, ThePortServesTheSocketPathsStatistics)
{
    OpenStream(Config());
    const struct {
        const char* name;
        bool resend;
        double lossFirst, lossAll;
        std::vector<uint16_t> lostBlocks;  // blocks lost whole, from block 1000 on
        uint64_t lost;                     // of them, those that are not delivered
    } cases[] = {
        {"resend on, first transmissions lost", true, 0.01, 0, {}, 0},
        {"resend off, packets lost", false, 0, 0.01, {}, 0},
        {"resend on, first transmissions and whole blocks lost", true, 0.01, 0, {1010, 1011, 1012, 1050, 1051}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gs::StreamFaults faults;
        faults.lossFirst = c.lossFirst;
        faults.lossAll = c.lossAll;
        faults.lostBlocks = c.lostBlocks;
        camera_->SetStreamFaults(faults);
        if (!c.lostBlocks.empty())
            camera_->SetNextBlockId(1000);
        SetResend(c.resend);
        camera_->SetFrameLimit(100);
        ASSERT_EQ(DSStartAcquisition(ds, ACQ_START_FLAGS_DEFAULT, kAcquireAll), GC_ERR_SUCCESS);
        camera_->StartAcquisition();
        const auto frames = Consume(100 - c.lost);
        ASSERT_EQ(frames.size(), 100u - c.lost);
        EXPECT_TRUE(camera_->WaitStreamIdle(5s));
        EXPECT_EQ(DSStopAcquisition(ds, ACQ_STOP_FLAGS_DEFAULT), GC_ERR_SUCCESS);
        uint64_t incomplete = 0;
        for (const auto& f : frames)
            incomplete += f.incomplete ? 1 : 0;
        const auto counts = Counts();
        auto read64 = [&](uint64_t address) {
            uint64_t v = ~0ull;
            size_t size = sizeof v;
            EXPECT_EQ(GCReadPort(ds, address, &v, &size), GC_ERR_SUCCESS) << address;
            return v;
        };
        EXPECT_EQ(read64(0x4008), counts[GVSP_COUNT_PACKETS]);
        // Every frame's packets arrived, but for the camera's own losses and what the system
        // dropped (a small socket buffer on a busy host).
        EXPECT_GT(read64(0x4008) + counts[GVSP_COUNT_KERNEL_DROPS], 100u * 200u);
        EXPECT_EQ(read64(0x4020), counts[GVSP_COUNT_RESEND_RECEIVED]);
        EXPECT_EQ(read64(0x4060), counts[GVSP_COUNT_RESEND_REQUESTED]);
        EXPECT_EQ(read64(0x4040), incomplete);
        EXPECT_EQ(read64(0x4048), counts[GVSP_COUNT_BLOCKS_NO_BUFFER] + c.lost);
        if (c.resend) {
            EXPECT_GT(read64(0x4020), 0u);
            EXPECT_GE(read64(0x4060), read64(0x4020));
        } else {
            EXPECT_GT(read64(0x4040), 0u);
            EXPECT_EQ(read64(0x4060), 0u);
        }
        PrintCountsOnFailure();
        EXPECT_EQ(DSFlushQueue(ds, ACQ_QUEUE_ALL_TO_INPUT), GC_ERR_SUCCESS);
    }
    SetResend(true);
}

TEST_F(DataStreamSim, ThePortServesTheGigERegisters)
{
    OpenStream(Config());
    char type[8] = {};
    size_t size = sizeof type;
    ASSERT_EQ(GCReadPort(ds, 0xFA, type, &size), GC_ERR_SUCCESS);
    EXPECT_STREQ(type, "GEV");
    // Resend off through the port: the next acquisition asks for nothing.
    uint8_t off = 0;
    size = 1;
    ASSERT_EQ(GCWritePort(ds, 0x4000, &off, &size), GC_ERR_SUCCESS);
    HALGigEPktResendInfo info;
    ASSERT_EQ(HAL_GigEGetPktResendConfig(handle_, &info), HAL_OK);
    EXPECT_EQ(info.enabled, 0);
    camera_->SetStreamFaults([] {
        gs::StreamFaults f;
        f.lossFirst = 0.05;
        return f;
    }());
    camera_->SetFrameLimit(20);
    ASSERT_EQ(DSStartAcquisition(ds, ACQ_START_FLAGS_DEFAULT, kAcquireAll), GC_ERR_SUCCESS);
    camera_->StartAcquisition();
    const auto frames = Consume(20);
    EXPECT_EQ(frames.size(), 20u);
    EXPECT_EQ(camera_->GetCounters().resendRequests, 0u);
    uint32_t delivered = 0;
    size = sizeof delivered;
    ASSERT_EQ(GCReadPort(ds, 0x4088, &delivered, &size), GC_ERR_SUCCESS);
    EXPECT_GE(delivered, 20u);
    StopAndRevoke();
    info.enabled = 1;
    HAL_GigESetPktResendConfig(handle_, &info);
}

}  // namespace
