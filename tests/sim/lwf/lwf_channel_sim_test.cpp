// A GigE stream channel served through the simulated filter driver, on a camera record found by
// discovery (the camera answers the registers; the driver fills the images): set-up with its
// configuration block, start, many frames with every pixel checked, incomplete and dropped
// frames, stop and restart with every request cancelled, and the failures of the driver path.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "hal/include/Hal.h"
#include "hal/include/HalGigE.h"
#include "hal/include/HalGigEStream.h"
#include "hal/src/GigECamera.h"
#include "hal/src/GigEStream.h"
#include "hal/src/brdlnx.h"
#include "platform/Threads.h"
#include "platform/sim/SimPlatform.h"
#include "tests/sim/stream/guardedrecords.h"
#include "tests/sim/stream/halcamera.h"
#include "tests/support/lwfsim/LwfDriver.h"

using namespace std::chrono_literals;
namespace lwf = tess::lwfsim;
namespace sim = tess::platform::sim;
using streamsim::HostOrder;
using streamsim::kCamIp;
using streamsim::kHostIp;

namespace {

constexpr uint32_t kSide = 128;
constexpr uint32_t kImage = kSide * kSide;

// The stream's side: records over guarded memory, the buffer-done callback, and each delivered
// buffer handed back at once unless told otherwise.
class Stream : public streamsim::GuardedRecords {
public:
    Stream(uint64_t camera, uint32_t count, uint32_t size = kImage)
        : GuardedRecords(camera, std::vector<uint32_t>(count, size), 200)
    {
    }
    uint32_t Start() { return GuardedRecords::Start(&Stream::Done, this); }

    struct Frame {
        uint32_t bufferId;
        uint32_t status;
        uint64_t blockId;
        uint32_t bytesReceived;
        uint8_t incomplete;
        uint8_t missingPackets;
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
    bool requeue = true;
    uint32_t requeueResult = HAL_OK;

private:
    static uint32_t Done(HALBuffer* r, void* context, uint32_t status)
    {
        auto* self = static_cast<Stream*>(context);
        Frame f{r->bufferId, status, r->blockId, r->bytesReceived, r->incomplete, r->statusFlags[1], false};
        f.pixelsMatch = r->bytesReceived <= r->bufferSize &&
                        lwf::PatternMismatch(static_cast<const uint8_t*>(r->memory), r->bytesReceived, r->blockId) < 0;
        const uint32_t requeued = self->requeue ? self->Requeue(r) : HAL_OK;
        std::lock_guard<std::mutex> lock(self->mutex_);
        if (requeued != HAL_OK)
            self->requeueResult = requeued;
        self->frames_.push_back(f);
        self->changed_.notify_all();
        return 0;
    }

    std::mutex mutex_;  // guards frames_ and requeueResult
    std::condition_variable changed_;
    std::vector<Frame> frames_;
};

class LwfChannel : public streamsim::HalCamera {
protected:
    LwfChannel() { sim_.devices.Register(BRDLNX_LWF_PATH, driver_); }
    void TearDown() override
    {
        HalCamera::TearDown();
        EXPECT_EQ(sim_.devices.OpenHandles(), 0u);
        const auto faults = driver_->Faults();
        EXPECT_TRUE(faults.empty()) << faults.front();
    }
    lwf::Frame Image(uint64_t blockId) const
    {
        lwf::Frame f;
        f.blockId = blockId;
        f.width = kSide;
        f.height = kSide;
        return f;
    }
    IsoPrivateGigEInfo& Channel() { return GigERecord(handle_)->streamChannels[0]; }

    sim::SimPlatform sim_;
    tess::platform::ScopedInstall<tess::platform::DeviceIo> io_{sim_.devices};
    std::shared_ptr<lwf::LwfDriver> driver_ = std::make_shared<lwf::LwfDriver>();
};

TEST_F(LwfChannel, SetUpConfiguresTheDriverAndStartPointsTheCameraAtItsPort)
{
    Open(Config());
    // A packet delay that makes an image take about a quarter of a second on the wire.
    const double frequency = double(Register(0x093C)) * 4294967296.0 + Register(0x0940);
    ASSERT_GT(frequency, 0);
    camera_->WriteRegister(GevStreamRegister(0, 0x08), static_cast<uint32_t>(0.25 * frequency / 11.2));
    uint32_t txMs = 0;
    ASSERT_EQ(GetImageTxTimeAndPacketDelay(handle_, 1500, kImage, &txMs), HAL_OK);
    ASSERT_GT(txMs, 200u);
    Stream s(handle_, 4);
    SetResend(false);
    ASSERT_EQ(s.Init(), HAL_OK);
    EXPECT_EQ(driver_->Config()->imageTimeoutMs, static_cast<uint32_t>(txMs * 1.2));
    EXPECT_EQ(driver_->Config()->resendEnabled, 0);
    SetResend(true);
    ASSERT_EQ(s.Init(), HAL_OK);
    EXPECT_EQ(driver_->Config()->imageTimeoutMs, static_cast<uint32_t>(txMs * 1.2) + 100);
    EXPECT_EQ(GigERecord(handle_)->filterDriverStream.load(), 1);
    const auto config = driver_->Config();
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(config->cameraAddress, HostOrder(kCamIp));
    EXPECT_GE(config->hostPort, 8881);
    EXPECT_LE(config->hostPort, 13881);
    EXPECT_EQ(config->frameSize, 1500u + 14);
    EXPECT_EQ(config->packetsPerImage, (kImage + 732) / 1464);  // rounded to the nearest
    EXPECT_EQ(config->resendTimeoutMs, 100u);
    EXPECT_EQ(config->resendEnabled, 1);
    EXPECT_EQ(config->resendMaxPackets, 10u);

    // The resend frame goes from this host's adapter and control port to the camera.
    const auto& frame = config->resendFrame;
    const auto mac = camera_->Mac();
    EXPECT_TRUE(std::equal(mac.begin(), mac.end(), frame.begin()));
    const uint8_t hostMac[6] = {0x02, 0x00, 0x00, 0x72, 0x00, 0x01};
    EXPECT_TRUE(std::equal(hostMac, hostMac + 6, frame.begin() + 6));
    auto be32 = [&](size_t at) {
        return uint32_t{frame[at]} << 24 | uint32_t{frame[at + 1]} << 16 | uint32_t{frame[at + 2]} << 8 | frame[at + 3];
    };
    auto be16 = [&](size_t at) { return static_cast<uint16_t>(frame[at] << 8 | frame[at + 1]); };
    EXPECT_EQ(be32(26), HostOrder(kHostIp));
    EXPECT_EQ(be32(30), HostOrder(kCamIp));
    EXPECT_EQ(be16(34), ntohs(GigERecord(handle_)->localAddress.sin_port));
    EXPECT_EQ(be16(36), 3956);

    ASSERT_EQ(s.Start(), HAL_OK);
    EXPECT_EQ(Register(GevStreamRegister(0, GEV_REG_SCP)), config->hostPort);
    EXPECT_EQ(Register(GevStreamRegister(0, GEV_REG_SCDA)), HostOrder(kHostIp));
    EXPECT_EQ(driver_->HeldBuffers(), 4u);
    // The grab loop asks for the driver's images above normal priority, where this process may.
    ASSERT_TRUE(driver_->Deliver(Image(1), 5s));
    ASSERT_TRUE(s.Wait(1, 10s));
    const int process = getpriority(PRIO_PROCESS, 0);
    ASSERT_TRUE(driver_->ReceiverNice().has_value());
    if (geteuid() == 0) {
        EXPECT_EQ(*driver_->ReceiverNice(), std::max(-20, process - tess::platform::kAboveNormalNiceSteps));
    }

    EXPECT_EQ(s.Stop(), HAL_OK);
    EXPECT_EQ(Register(GevStreamRegister(0, GEV_REG_SCP)), 0u);
    EXPECT_EQ(driver_->StopRequests(), 1u);
    EXPECT_EQ(Channel().streamSocket, -1);
    EXPECT_EQ(s.Cleanup(), HAL_OK);
    EXPECT_EQ(Channel().driverStream, nullptr);
}

TEST_F(LwfChannel, ThousandFramesAcrossTheBlockIdWrapEveryPixelRight)
{
    Open(Config());
    Stream s(handle_, 8);
    ASSERT_EQ(s.Init(), HAL_OK);
    ASSERT_EQ(s.Start(), HAL_OK);
    const uint64_t first = 0xFFFFFE00ull;  // the low half wraps midway
    for (uint64_t i = 0; i < 1000; ++i)
        ASSERT_TRUE(driver_->Deliver(Image(first + i), 5s)) << i;
    ASSERT_TRUE(s.Wait(1000, 10s));
    EXPECT_EQ(s.Stop(), HAL_OK);
    EXPECT_EQ(s.Cleanup(), HAL_OK);

    const auto frames = s.Frames();
    ASSERT_EQ(frames.size(), 1000u);
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].status, HAL_OK) << i;
        EXPECT_EQ(frames[i].blockId, first + i);
        EXPECT_EQ(frames[i].bytesReceived, kImage);
        EXPECT_TRUE(frames[i].pixelsMatch) << i;
        EXPECT_EQ(frames[i].bufferId, 200 + i % 8);  // handed back and filled again in order
    }
    EXPECT_EQ(s.requeueResult, HAL_OK);
    EXPECT_TRUE(s.GuardsIntact());
}

TEST_F(LwfChannel, IncompleteAndDroppedFramesAreAccountedFor)
{
    Open(Config());
    Stream s(handle_, 4);
    ASSERT_EQ(s.Init(), HAL_OK);
    ASSERT_EQ(s.Start(), HAL_OK);
    s.requeue = false;
    lwf::Frame missing = Image(11);
    missing.status = 2;
    missing.written = kImage / 2;
    lwf::Frame noTrailer = Image(12);
    noTrailer.status = 8;
    ASSERT_TRUE(driver_->Deliver(Image(10), 1s));
    ASSERT_TRUE(driver_->Deliver(missing, 1s));
    ASSERT_TRUE(driver_->Deliver(noTrailer, 1s));
    ASSERT_TRUE(driver_->Deliver(Image(13), 1s));
    // Every buffer is with the stream: the driver drops what comes now and counts it.
    EXPECT_FALSE(driver_->Deliver(Image(14), 10ms));
    EXPECT_FALSE(driver_->Deliver(Image(15), 10ms));
    ASSERT_TRUE(s.Wait(4, 5s));
    // The next image reads the driver's count.
    ASSERT_EQ(HAL_GigEIsoRequeueStreamBuffer(handle_, 0, &s.Record(0)), HAL_OK);
    ASSERT_TRUE(driver_->Deliver(Image(16), 1s));
    ASSERT_TRUE(s.Wait(5, 5s));
    StreamStats stats;
    ASSERT_EQ(HAL_GigEGetStreamStats(handle_, 0, &stats), HAL_OK);
    EXPECT_EQ(stats.field9, 2u);
    s.Stop();
    s.Cleanup();

    const auto frames = s.Frames();
    ASSERT_EQ(frames.size(), 5u);
    const uint64_t ids[] = {10, 11, 12, 13, 16};
    const uint32_t statuses[] = {HAL_OK, HAL_IMAGE_CONSISTENCY_ERROR, HAL_IMAGE_CONSISTENCY_ERROR, HAL_OK, HAL_OK};
    for (size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(frames[i].blockId, ids[i]);
        EXPECT_EQ(frames[i].status, statuses[i]);
        EXPECT_EQ(frames[i].incomplete, statuses[i] == HAL_OK ? 0 : 1);
        EXPECT_TRUE(frames[i].pixelsMatch);
    }
    EXPECT_EQ(frames[1].bytesReceived, kImage / 2);
    EXPECT_EQ(frames[1].missingPackets, 1);
    EXPECT_EQ(frames[2].missingPackets, 0);
    EXPECT_TRUE(s.GuardsIntact());
}

TEST_F(LwfChannel, StopCancelsEveryRequestAndTheChannelStartsAgain)
{
    Open(Config());
    Stream s(handle_, 4);
    for (uint64_t cycle = 0; cycle < 3; ++cycle) {
        SCOPED_TRACE(cycle);
        ASSERT_EQ(s.Init(), HAL_OK);
        ASSERT_EQ(s.Start(), HAL_OK);
        for (uint64_t i = 0; i < 20; ++i)
            ASSERT_TRUE(driver_->Deliver(Image(cycle * 100 + i), 5s));
        ASSERT_TRUE(s.Wait((cycle + 1) * 20, 5s));
        // The grab loop waits for the next image when the stop comes.
        EXPECT_EQ(s.Stop(), HAL_OK);
        EXPECT_EQ(driver_->HeldBuffers(), 0u);
        EXPECT_EQ(driver_->PendingReceives(), 0u);
        EXPECT_FALSE(Channel().workerThread.joinable());
        EXPECT_FALSE(driver_->Deliver(Image(999), 10ms));  // nothing is left to fill
        EXPECT_EQ(s.Cleanup(), HAL_OK);
        EXPECT_EQ(sim_.devices.OpenHandles(), 0u);
    }
    EXPECT_EQ(s.Frames().size(), 60u);
    EXPECT_EQ(driver_->StopRequests(), 3u);
    // A buffer given back after the stop is not the driver's any more.
    EXPECT_EQ(HAL_GigEIsoRequeueStreamBuffer(handle_, 0, &s.Record(0)), HAL_INVALID_ARGUMENT);

    // A set-up without a stop or close in between closes the earlier driver stream first.
    ASSERT_EQ(s.Init(), HAL_OK);
    ASSERT_EQ(s.Init(), HAL_OK);
    EXPECT_EQ(sim_.devices.OpenHandles(), 1u);
    // A close while streaming stops first.
    ASSERT_EQ(s.Start(), HAL_OK);
    EXPECT_EQ(s.Cleanup(), HAL_OK);
    EXPECT_EQ(Channel().running.load(), 0);
    EXPECT_EQ(driver_->HeldBuffers(), 0u);
    EXPECT_EQ(sim_.devices.OpenHandles(), 0u);
}

TEST_F(LwfChannel, ADriverThatGoesAwayMidStreamStillStopsCleanly)
{
    Open(Config());
    Stream s(handle_, 4);
    ASSERT_EQ(s.Init(), HAL_OK);
    ASSERT_EQ(s.Start(), HAL_OK);
    ASSERT_TRUE(driver_->Deliver(Image(1), 1s));
    ASSERT_TRUE(s.Wait(1, 5s));
    sim_.devices.Unregister(BRDLNX_LWF_PATH);  // every request it held ends
    EXPECT_EQ(driver_->HeldBuffers(), 0u);
    std::this_thread::sleep_for(50ms);  // the grab loop meets the failures meanwhile
    EXPECT_EQ(s.Stop(), HAL_OK);
    EXPECT_FALSE(Channel().workerThread.joinable());
    EXPECT_EQ(s.Cleanup(), HAL_OK);
    EXPECT_EQ(sim_.devices.OpenHandles(), 0u);
    EXPECT_EQ(s.Frames().size(), 1u);
    EXPECT_TRUE(s.GuardsIntact());
}

TEST_F(LwfChannel, FailuresOfTheDriverPathLeaveNothingBehind)
{
    Open(Config());
    Stream s(handle_, 4);

    driver_->Fail(lwf::kConfigure, tess::platform::kErrorGenFailure);
    EXPECT_EQ(s.Init(), HAL_DRIVER_IO_FAILED);
    EXPECT_EQ(Channel().streamSocket, -1);
    EXPECT_EQ(Channel().driverStream, nullptr);
    EXPECT_EQ(sim_.devices.OpenHandles(), 0u);
    driver_->Fail(lwf::kConfigure, 0);

    // A refused hand-over fails the start; what was handed over is taken back.
    ASSERT_EQ(s.Init(), HAL_OK);
    driver_->Fail(lwf::kHandOver, tess::platform::kErrorNotEnoughMemory);
    EXPECT_EQ(s.Start(), HAL_MEMORY_ALLOC_ERROR);
    EXPECT_EQ(Channel().running.load(), 0);
    EXPECT_EQ(driver_->HeldBuffers(), 0u);
    driver_->Fail(lwf::kHandOver, 0);

    // A record without memory fails the start.
    void* memory = s.Record(2).memory;
    s.Record(2).memory = nullptr;
    EXPECT_EQ(s.Start(), HAL_FAILED);
    EXPECT_EQ(driver_->HeldBuffers(), 0u);
    s.Record(2).memory = memory;

    // A refused give-back is the requeue's failure.
    ASSERT_EQ(s.Start(), HAL_OK);
    driver_->Fail(lwf::kGiveBack, tess::platform::kErrorGenFailure);
    ASSERT_TRUE(driver_->Deliver(Image(5), 1s));
    ASSERT_TRUE(s.Wait(1, 5s));
    s.Stop();
    EXPECT_EQ(s.requeueResult, HAL_MEMORY_ALLOC_ERROR);
    s.Cleanup();

    // Without the driver the channel is served on its socket; the driver stream of the set-up
    // before is closed.
    ASSERT_EQ(s.Init(), HAL_OK);
    EXPECT_EQ(sim_.devices.OpenHandles(), 1u);
    sim_.devices.Unregister(BRDLNX_LWF_PATH);
    ASSERT_EQ(s.Init(), HAL_OK);
    EXPECT_EQ(GigERecord(handle_)->filterDriverStream.load(), 0);
    EXPECT_EQ(Channel().driverStream, nullptr);
    EXPECT_EQ(sim_.devices.OpenHandles(), 0u);
    EXPECT_TRUE(Channel().socketStream && Channel().socketStream->Receiver().IsOpen());
    s.Stop();
    s.Cleanup();
}

}  // namespace
