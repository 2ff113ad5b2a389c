// The GigE stream channel entry points of the HAL on a discovered camera record: a stream's
// HALBuffer records filled through set-up, start, hand-back and stop, the camera's stream
// registers as the channel programs them, resend over the camera's control socket, resend settings
// changed mid-stream, failed starts, and the packet-size probe on the record.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "hal/include/Hal.h"
#include "hal/include/HalGigE.h"
#include "hal/include/HalGigEStream.h"
#include "hal/src/GigECamera.h"
#include "hal/src/GigEStream.h"
#include "hal/src/gigestreamcamera.h"
#include "hal/src/gvspassembler.h"
#include "tests/sim/stream/guardedrecords.h"
#include "tests/sim/stream/halcamera.h"
#include "platform/sim/SimPlatform.h"
#include "tests/support/netns.h"
#include "tools/gigesim/Camera.h"
#include "tools/gigesim/Gvsp.h"
#include "tools/gigesim/Registers.h"

using namespace std::chrono_literals;
namespace gs = tess::gigesim;
using streamsim::HostOrder;
using streamsim::kCamIp;
using streamsim::kHostIp;
using streamsim::SimFrameRate;

namespace {

using streamsim::kHeight;
using streamsim::kImage;
using streamsim::kWidth;

// The stream's side: HALBuffer records over guarded memory, the buffer-done callback, and every
// delivered buffer handed back at once (as the stream's worker does when the consumer requeues).
class Stream : public streamsim::GuardedRecords {
public:
    Stream(uint64_t camera, const std::vector<uint32_t>& sizes) : GuardedRecords(camera, sizes, 100) {}
    uint32_t Start() { return GuardedRecords::Start(&Stream::Done, this); }

    struct Frame {
        uint32_t bufferId;
        uint32_t status;
        uint64_t blockId;
        uint32_t width, height, bytesReceived;
        uint64_t payloadSize;
        uint8_t incomplete;
        bool pixelsMatch;
    };
    bool Wait(size_t n, std::chrono::milliseconds limit)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return frames_.size() >= n; });
    }
    std::vector<Frame> Frames()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return frames_;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        frames_.clear();
    }
    bool requeue = true;

private:
    static uint32_t Done(HALBuffer* record, void* context, uint32_t status)
    {
        auto* self = static_cast<Stream*>(context);
        Frame f{record->bufferId, status, record->blockId, record->width, record->height,
                record->bytesReceived, record->payloadSize, record->incomplete, false};
        if (status == HAL_OK && static_cast<uint64_t>(f.width) * f.height <= record->bufferSize)
            f.pixelsMatch = gs::FindPatternMismatch(static_cast<const uint8_t*>(record->memory), f.width, f.height,
                                                    f.blockId) < 0;
        {
            std::lock_guard<std::mutex> lock(self->mutex_);
            self->frames_.push_back(f);
            self->changed_.notify_all();
        }
        if (self->requeue)
            self->Requeue(record);
        return 0;
    }

    std::mutex mutex_;  // guards frames_
    std::condition_variable changed_;
    std::vector<Frame> frames_;
};

class ChannelSim : public streamsim::HalCamera {
protected:
    void Acquire(Stream& s, uint64_t frames)
    {
        camera_->SetFrameLimit(frames);
        camera_->StartAcquisition();
        EXPECT_TRUE(s.Wait(frames, 30s)) << s.Frames().size() << " of " << frames;
        EXPECT_TRUE(camera_->WaitStreamIdle(5s));
        PrintCountsOnFailure();
    }
    void PrintCountsOnFailure()
    {
        if (HasFailure())
            for (uint32_t k = 0; k < GVSP_COUNT_KINDS; ++k)
                if (Counter(static_cast<GvspCount>(k)) != 0)
                    std::printf("%s: %llu\n", GvspCountName(static_cast<GvspCount>(k)),
                                static_cast<unsigned long long>(Counter(static_cast<GvspCount>(k))));
    }
};

TEST_F(ChannelSim, AcquisitionProgramsTheChannelInHostOrderAndFillsEveryRecord)
{
    gs::CameraConfig c = Config();
    c.firstBlockId = 65530;
    Open(c);
    Stream s(handle_, std::vector<uint32_t>(16, kImage));
    ASSERT_EQ(s.Init(), HAL_OK);
    ASSERT_EQ(s.Start(), HAL_OK);
    const IsoPrivateGigEInfo& channel = GigERecord(handle_)->streamChannels[0];
    EXPECT_EQ(channel.running.load(), 1);
    // The camera sends to the port the socket is bound to and to the host's address.
    EXPECT_EQ(Register(GevStreamRegister(0, GEV_REG_SCP)), ntohs(channel.hostAddress.sin_port));
    EXPECT_GE(ntohs(channel.hostAddress.sin_port), 8881);
    EXPECT_EQ(Register(GevStreamRegister(0, GEV_REG_SCDA)), HostOrder(kHostIp));
    EXPECT_EQ(Register(GevStreamRegister(0, GEV_REG_SCPS)) & 0xFFFF, 1500u);
    Acquire(s, 300);
    const auto frames = s.Frames();
    ASSERT_EQ(frames.size(), 300u);
    std::set<uint64_t> ids;
    for (const auto& f : frames) {
        EXPECT_EQ(f.status, HAL_OK) << f.blockId;
        EXPECT_TRUE(f.pixelsMatch) << f.blockId;
        EXPECT_EQ(f.width, kWidth);
        EXPECT_EQ(f.height, kHeight);
        EXPECT_EQ(f.payloadSize, kImage);
        EXPECT_EQ(f.bytesReceived, kImage);
        EXPECT_EQ(f.incomplete, 0);
        ids.insert(f.blockId);
    }
    EXPECT_EQ(ids.size(), 300u);
    PrintCountsOnFailure();
    EXPECT_EQ(ids.count(65535), 1u);
    EXPECT_EQ(ids.count(1), 1u);
    EXPECT_EQ(s.Stop(), HAL_OK);
    EXPECT_EQ(s.Cleanup(), HAL_OK);
    EXPECT_EQ(channel.running.load(), 0);
    EXPECT_EQ(channel.streamSocket, -1);
    EXPECT_EQ(Register(GevStreamRegister(0, GEV_REG_SCP)), 0u);  // the channel is closed
    EXPECT_TRUE(s.GuardsIntact());
    // A buffer that is not one of this acquisition's records is refused.
    HALBuffer stray;
    EXPECT_EQ(HAL_GigEIsoRequeueStreamBuffer(handle_, 0, &stray), HAL_INVALID_ARGUMENT);
}

TEST_F(ChannelSim, ResendGoesOnTheControlSocketAndItsCountsReachTheRecord)
{
    gs::CameraConfig c = Config();
    c.streamFaults.lossFirst = 0.01;
    Open(c);
    Stream s(handle_, std::vector<uint32_t>(16, kImage));
    ASSERT_EQ(s.Init(), HAL_OK);
    ASSERT_EQ(s.Start(), HAL_OK);
    Acquire(s, 200);
    for (const auto& f : s.Frames()) {
        EXPECT_EQ(f.status, HAL_OK) << f.blockId;
        EXPECT_TRUE(f.pixelsMatch) << f.blockId;
    }
    uint64_t requested = 0;
    EXPECT_EQ(GigEHal_GetResendPacketCount(*GigERecord(handle_), &requested), HAL_OK);
    EXPECT_GT(requested, 100u);
    EXPECT_EQ(requested, Counter(GVSP_COUNT_RESEND_REQUESTED));
    EXPECT_EQ(camera_->GetCounters().resendPacketsRequested, requested);
    s.Stop();
    s.Cleanup();
}

// A camera whose GVCP capability register denies PACKETRESEND answers no request: it is asked for
// none, and a frame that lost packets is delivered incomplete at once rather than held aside for
// answers that never come while newer frames find no buffer.
TEST_F(ChannelSim, ACameraWithoutResendIsNotAskedAndLosesNoFrame)
{
    gs::CameraConfig c = Config();
    c.gvcpCapability &= ~gs::cap::kPacketResend;
    c.streamFaults.lossFirst = 0.01;
    Open(c);
    SetResend(true);
    Stream s(handle_, std::vector<uint32_t>(16, kImage));
    ASSERT_EQ(s.Init(), HAL_OK);
    ASSERT_EQ(s.Start(), HAL_OK);
    Acquire(s, 200);
    std::set<uint64_t> ids;
    size_t incomplete = 0;
    for (const auto& f : s.Frames()) {
        ids.insert(f.blockId);
        if (f.status != HAL_OK)
            ++incomplete;
        else
            EXPECT_TRUE(f.pixelsMatch) << f.blockId;
    }
    EXPECT_EQ(ids.size(), 200u);
    EXPECT_GT(incomplete, 20u);  // most frames lose one of their packets
    EXPECT_EQ(Counter(GVSP_COUNT_BLOCKS_NO_BUFFER) + Counter(GVSP_COUNT_BLOCKS_LOST), 0u);
    EXPECT_EQ(Counter(GVSP_COUNT_RESEND_REQUESTS), 0u);
    EXPECT_EQ(camera_->GetCounters().packetResend, 0u);
    PrintCountsOnFailure();
    s.Stop();
    s.Cleanup();
}

TEST_F(ChannelSim, ResendSwitchedOffMidStreamTakesEffectAtTheNextStart)
{
    gs::CameraConfig c = Config();
    c.streamFaults.lossFirst = 0.01;
    Open(c);
    SetResend(true);
    Stream s(handle_, std::vector<uint32_t>(16, kImage));
    ASSERT_EQ(s.Init(), HAL_OK);
    ASSERT_EQ(s.Start(), HAL_OK);
    camera_->SetFrameRate(SimFrameRate(300));
    camera_->StartAcquisition();
    ASSERT_TRUE(s.Wait(20, 10s));
    SetResend(false);  // the running acquisition keeps the settings it started with
    const uint64_t before = Counter(GVSP_COUNT_RESEND_REQUESTS);
    ASSERT_TRUE(s.Wait(60, 10s));
    EXPECT_GT(Counter(GVSP_COUNT_RESEND_REQUESTS), before);
    EXPECT_EQ(s.Stop(), HAL_OK);  // requests may be outstanding: they end here
    EXPECT_EQ(s.Cleanup(), HAL_OK);
    camera_->StopAcquisition();
    ASSERT_TRUE(camera_->WaitStreamIdle(5s));

    s.Clear();
    ASSERT_EQ(s.Init(), HAL_OK);
    ASSERT_EQ(s.Start(), HAL_OK);
    Acquire(s, 50);
    size_t incomplete = 0;
    for (const auto& f : s.Frames())
        incomplete += f.status != HAL_OK ? 1 : 0;
    EXPECT_GT(incomplete, 10u);  // nearly every frame loses a packet and nothing asks for it
    EXPECT_EQ(Counter(GVSP_COUNT_RESEND_REQUESTS), 0u);
    s.Stop();
    s.Cleanup();
}

TEST_F(ChannelSim, FailedStartsLeaveNothingOpen)
{
    gs::CameraConfig c = Config();
    c.minPacketSize = 1;
    Open(c);
    const IsoPrivateGigEInfo& channel = GigERecord(handle_)->streamChannels[0];
    {
        Stream s(handle_, std::vector<uint32_t>(4, kImage));
        EXPECT_EQ(s.Start(), HAL_NOT_INITIALIZED);  // no set-up
    }
    {
        Stream s(handle_, std::vector<uint32_t>(4, kImage));
        s.Array()->records[2].memory = nullptr;
        ASSERT_EQ(s.Init(), HAL_OK);
        EXPECT_NE(channel.streamSocket, -1);
        EXPECT_EQ(s.Start(), HAL_FAILED);
        EXPECT_EQ(channel.streamSocket, -1);
        EXPECT_EQ(channel.running.load(), 0);
    }
    {
        // The camera refuses the packet-size write: the start fails and frees its socket.
        Stream s(handle_, std::vector<uint32_t>(4, kImage));
        ASSERT_EQ(s.Init(), HAL_OK);
        camera_->AddFault({0x0082, true, GevStreamRegister(0, GEV_REG_SCPS), 0, gs::kForever,
                           [] {
                               gs::FaultAction a;
                               a.overrideStatus = true;
                               a.status = 0x8003;
                               return a;
                           }()});
        EXPECT_NE(s.Start(), HAL_OK);
        EXPECT_EQ(channel.streamSocket, -1);
        EXPECT_EQ(channel.running.load(), 0);
        camera_->ClearFaults();
    }
    {
        // A packet size too small to carry data is refused at set-up.
        camera_->WriteRegister(GevStreamRegister(0, GEV_REG_SCPS), 36);
        Stream s(handle_, std::vector<uint32_t>(4, kImage));
        EXPECT_EQ(s.Init(), HAL_INVALID_DATA);
        EXPECT_EQ(channel.streamSocket, -1);
        camera_->WriteRegister(GevStreamRegister(0, GEV_REG_SCPS), 1500);
    }
    {
        // A set-up whose start never came (the stream's worker could not be made): the stream's
        // clean-up frees the socket.
        Stream s(handle_, std::vector<uint32_t>(4, kImage));
        ASSERT_EQ(s.Init(), HAL_OK);
        EXPECT_NE(channel.streamSocket, -1);
        EXPECT_EQ(s.Cleanup(), HAL_OK);
        EXPECT_EQ(channel.streamSocket, -1);
        EXPECT_FALSE(channel.socketStream->Receiver().IsOpen());
    }
    EXPECT_EQ(HAL_GigEIsoInitStream(handle_, 4, nullptr), HAL_INVALID_ARGUMENT);
    EXPECT_EQ(HAL_GigEIsoInitStream(0, 0, nullptr), HAL_INVALID_HANDLE);
    EXPECT_EQ(HAL_GigEIsoStopStream(handle_, 7), HAL_OK);
}

TEST_F(ChannelSim, StopStartCyclesAndBuffersOfDifferentSizes)
{
    Open(Config());
    // Packets a small socket buffer drops on a busy host are asked for again.
    SetResend(true);
    // One buffer too small for the image: what lands in it is incomplete, nothing spills over (a
    // block that cannot be whole asks for none of its lost packets, so on a host that drops some
    // it holds fewer bytes than its buffer).
    std::vector<uint32_t> sizes(8, kImage);
    sizes[3] = kImage / 2;
    sizes[5] = kImage + 10000;
    Stream s(handle_, sizes);
    camera_->SetFrameRate(SimFrameRate(400));
    camera_->StartAcquisition();
    for (int cycle = 0; cycle < 8; ++cycle) {
        s.Clear();
        ASSERT_EQ(s.Init(), HAL_OK);
        ASSERT_EQ(s.Start(), HAL_OK);
        ASSERT_TRUE(s.Wait(12, 10s));
        EXPECT_EQ(s.Stop(), HAL_OK);
        EXPECT_EQ(s.Cleanup(), HAL_OK);
        const auto frames = s.Frames();
        std::this_thread::sleep_for(10ms);
        EXPECT_EQ(s.Frames().size(), frames.size()) << "a buffer came after the stop";
        for (const auto& f : frames) {
            if (f.bufferId == 103) {
                EXPECT_EQ(f.status, HAL_IMAGE_CONSISTENCY_ERROR);
                EXPECT_LE(f.bytesReceived, kImage / 2);
            } else {
                EXPECT_EQ(f.status, HAL_OK) << f.blockId;
                EXPECT_TRUE(f.pixelsMatch) << f.blockId;
            }
        }
    }
    camera_->StopAcquisition();
    EXPECT_TRUE(s.GuardsIntact());
}

// A multicast receiver streams where another application (the controller) pointed the camera's
// channel: it writes no channel register, joins the group and takes every frame; a channel that is
// not open, or that streams to another host, is refused at set-up.
TEST_F(ChannelSim, MulticastReceiverReceivesWhereTheControllerPointedTheChannel)
{
    Open(Config());
    ASSERT_EQ(HAL_GigESetIsMulticastReceiver(handle_, 1), HAL_OK);
    const struct {
        const char* name;
        uint32_t destination, port;
        uint32_t setup;
    } cases[] = {
        {"channel not open", HostOrder("239.72.0.5"), 0, HAL_NOT_INITIALIZED},
        {"another host's address", HostOrder("10.72.0.9"), 20000, HAL_INVALID_ARGUMENT},
        {"a multicast group", HostOrder("239.72.0.5"), 20000, HAL_OK},
        {"this host's address", HostOrder(kHostIp), 20002, HAL_OK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // What the controller wrote.
        camera_->WriteRegister(GevStreamRegister(0, GEV_REG_SCDA), c.destination);
        camera_->WriteRegister(GevStreamRegister(0, GEV_REG_SCP), c.port);
        Stream s(handle_, std::vector<uint32_t>(8, kImage));
        ASSERT_EQ(s.Init(), c.setup);
        if (c.setup != HAL_OK)
            continue;
        camera_->ClearRequests();
        ASSERT_EQ(s.Start(), HAL_OK);
        Acquire(s, 30);
        for (const auto& r : camera_->Requests())
            EXPECT_FALSE(r.command == 0x0082 && r.address >= 0x0D00 && r.address < 0x0E00) << std::hex << r.address;
        const auto frames = s.Frames();
        EXPECT_EQ(frames.size(), 30u);
        for (const auto& f : frames)
            EXPECT_TRUE(f.status == HAL_OK && f.pixelsMatch) << f.blockId;
        EXPECT_EQ(ntohs(GigERecord(handle_)->streamChannels[0].hostAddress.sin_port), c.port);
        s.Stop();
        s.Cleanup();
        // The channel stays the controller's.
        EXPECT_EQ(Register(GevStreamRegister(0, GEV_REG_SCP)), c.port);
        camera_->StopAcquisition();
        ASSERT_TRUE(camera_->WaitStreamIdle(5s));
    }
    HAL_GigESetIsMulticastReceiver(handle_, 0);
}

TEST_F(ChannelSim, ProbeOnTheRecordFindsTheLinkMtu)
{
    Open(Config());
    uint32_t size = 0;
    EXPECT_EQ(HAL_GigEProbePacketSize(handle_, &size), HAL_OK);
    EXPECT_EQ(size, 9000u);
    EXPECT_EQ(Register(GEV_REG_CCP), GEV_CCP_CONTROL);  // held before, so left alone
    EXPECT_EQ(Register(GevStreamRegister(0, GEV_REG_SCPS)) & 0xFFFF, 1500u);
    tess::test::Ip({"link", "set", "gsch0", "mtu", "1500"});
    EXPECT_EQ(HAL_GigEProbePacketSize(handle_, &size), HAL_OK);
    EXPECT_EQ(size, 1500u);
    // While channel 0 streams the probe refuses.
    Stream s(handle_, std::vector<uint32_t>(4, kImage));
    ASSERT_EQ(s.Init(), HAL_OK);
    ASSERT_EQ(s.Start(), HAL_OK);
    EXPECT_EQ(HAL_GigEProbePacketSize(handle_, &size), HAL_DEVICE_BUSY);
    EXPECT_EQ(size, 0u);
    s.Stop();
    s.Cleanup();
}

// A stream set up and started while a probe borrows channel 0 waits for the probe: it reads the
// camera's own packet size, not a test size, and the probe finds its size undisturbed.
TEST_F(ChannelSim, AStreamStartedDuringAProbeWaitsForIt)
{
    Open(Config());
    tess::test::Ip({"link", "set", "gsch0", "mtu", "1500"});  // 16000 to 4000 time out first
    camera_->ClearRequests();
    uint32_t probed = 0;
    uint32_t probeStatus = 99;
    std::thread probe([&] { probeStatus = HAL_GigEProbePacketSize(handle_, &probed); });
    auto fired = [&] {
        for (const auto& r : camera_->Requests())
            if (r.command == 0x0082 && r.address == GevStreamRegister(0, GEV_REG_SCPS))
                return true;
        return false;
    };
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (!fired() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(fired()) << "the probe fired no test packet";
    Stream s(handle_, std::vector<uint32_t>(8, kImage));
    const uint32_t init = s.Init();
    const uint32_t start = init == HAL_OK ? s.Start() : init;
    probe.join();
    EXPECT_EQ(probeStatus, HAL_OK);
    EXPECT_EQ(probed, 1500u);
    ASSERT_EQ(init, HAL_OK);
    ASSERT_EQ(start, HAL_OK);
    const IsoPrivateGigEInfo& channel = GigERecord(handle_)->streamChannels[0];
    EXPECT_EQ(channel.packetSize, 1500u);
    EXPECT_EQ(Register(GevStreamRegister(0, GEV_REG_SCPS)) & 0xFFFF, 1500u);
    EXPECT_EQ(Register(GevStreamRegister(0, GEV_REG_SCP)), ntohs(channel.hostAddress.sin_port));
    Acquire(s, 20);
    for (const auto& f : s.Frames()) {
        EXPECT_EQ(f.status, HAL_OK) << f.blockId;
        EXPECT_TRUE(f.pixelsMatch) << f.blockId;
    }
    s.Stop();
    s.Cleanup();
}

}  // namespace
