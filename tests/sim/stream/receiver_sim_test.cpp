// The stream channel's receiver against the simulated camera over a veth, on each receive path
// (the socket, and the packet ring where this process may open one): whole streams with every
// pixel checked, injected loss with and without resend, duplicates and reordering, foreign and
// malformed datagrams on the wire, stop and start cycles, and the packet-size probe.
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <linux/sock_diag.h>
#include <net/if.h>
#include <poll.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "hal/src/gigeprobe.h"
#include "hal/src/gvspring.h"
#include "simrate.h"
#include "streamsim.h"
#include "tests/unit/front/capture.h"

using namespace std::chrono_literals;
using namespace streamsim;
namespace gs = tess::gigesim;

namespace {

constexpr uint32_t kWidth = 640;
constexpr uint32_t kHeight = 480;
constexpr uint32_t kImage = kWidth * kHeight;
constexpr uint32_t kBuffers = 16;

// Whether this process may open packet sockets (and so a packet ring).
bool PacketSocketsAllowed()
{
    if (tess::test::UnprivilegedRun())
        return false;
    const int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    if (fd >= 0)
        close(fd);
    return fd >= 0;
}

class ReceiverBase : public ::testing::Test {
protected:
    virtual GvspReceivePath Path() const { return GvspReceivePath::kSocket; }
    // The receiver's settings on this test's path.
    GvspSocketConfig Settings(uint32_t packetSize, uint32_t imageSize, uint32_t buffers, bool resend) const
    {
        GvspSocketConfig c = ReceiverConfig(packetSize, imageSize, buffers, resend);
        c.path = Path();
        return c;
    }
    void OpenReceiver(const GvspSocketConfig& c)
    {
        ASSERT_EQ(rx.Open(c), HAL_OK) << rx.RingRefusal();
        ASSERT_EQ(rx.UsesRing(), c.path == GvspReceivePath::kRing);
    }
    // The camera streams at 300 frames a second (92 MB/s) unless a test says otherwise: well within
    // what a loaded machine or a sanitizer build receives.
    void StartCamera(int mtu, uint32_t packetSize, const gs::StreamFaults& faults = {}, uint16_t firstBlock = 1)
    {
        StartCameraWith(mtu, packetSize, faults, [firstBlock](gs::CameraConfig& c) { c.firstBlockId = firstBlock; });
    }
    void StartCameraWith(int mtu, uint32_t packetSize, const gs::StreamFaults& faults,
                         const std::function<void(gs::CameraConfig&)>& edit)
    {
        unprivileged.reset();
        control.reset();
        camera = nullptr;
        rx.Close();
        link.reset();
        link = std::make_unique<SimLink>(mtu);
        gs::CameraConfig c = link->Config();
        c.width = kWidth;
        c.height = kHeight;
        c.packetSize = packetSize;
        c.maxPacketSize = 9000;
        c.streamFaults = faults;
        c.frameRate = SimFrameRate(300);
        // Spread over time as a gigabit link spreads them, not sent in bursts as fast as the
        // sender can: a receive buffer as small as a default host grants carries such a stream.
        c.lineRateBps = SimLineRate(1000000000ull);
        c.interface = "gstc0";
        c.addAddress = true;
        c.alternateAddress = "10.71.0.3";
        edit(c);
        camera = &link->Start(c);
        control = std::make_unique<SimStreamCamera>(*camera);
        // The network stands: from here on the code under test may run without privileges.
        unprivileged = std::make_unique<tess::test::ScopedUnprivileged>();
    }
    // Opens the receiver, points the camera at it and starts it.
    void StartReceiver(uint32_t packetSize, bool resend, BufferPool& pool)
    {
        OpenReceiver(Settings(packetSize, kImage, kBuffers, resend));
        if (HasFatalFailure())
            return;
        ProgramChannel(*control, rx.Port(), packetSize);
        ASSERT_EQ(rx.Start(pool, &sender), HAL_OK);
    }
    // Streams `frames` blocks and waits until as many buffers came back.
    void Stream(BufferPool& pool, uint64_t frames, std::chrono::milliseconds timeout = 60s)
    {
        camera->SetFrameLimit(frames);
        camera->StartAcquisition();
        EXPECT_TRUE(pool.WaitFrames(frames, timeout)) << "only " << pool.Frames().size() << " of " << frames;
        EXPECT_TRUE(camera->WaitStreamIdle(5s));
    }
    uint64_t Count(GvspCount k) const { return rx.Counters().Get(k); }

    // Every block id of the stream came back exactly once, in camera order (ids wrap 65535 -> 1).
    static void ExpectEachBlockOnce(const std::vector<Frame>& frames, uint16_t first, size_t count)
    {
        ASSERT_EQ(frames.size(), count);
        std::set<uint64_t> ids;
        for (const auto& f : frames)
            EXPECT_TRUE(ids.insert(f.blockId).second) << "block " << f.blockId << " twice";
        uint16_t id = first;
        for (size_t i = 0; i < count; ++i) {
            EXPECT_EQ(ids.count(id), 1u) << "block " << id << " missing";
            id = gs::NextBlockId16(id);
        }
    }

    std::unique_ptr<SimLink> link;
    gs::Camera* camera = nullptr;
    std::unique_ptr<SimStreamCamera> control;
    UdpResendSender sender;
    GvspSocketReceiver rx;
    std::unique_ptr<tess::test::ScopedUnprivileged> unprivileged;
};

// Every test of the receiver runs on both paths; the ring's where this process may open packet
// sockets.
class ReceiverSim : public ReceiverBase, public ::testing::WithParamInterface<GvspReceivePath> {
protected:
    void SetUp() override
    {
        if (GetParam() != GvspReceivePath::kRing)
            return;
        if (!PacketSocketsAllowed())
            GTEST_SKIP() << "this process may not open packet sockets (no CAP_NET_RAW): no packet ring";
    }
    GvspReceivePath Path() const override { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Paths, ReceiverSim, ::testing::Values(GvspReceivePath::kSocket, GvspReceivePath::kRing),
                         [](const ::testing::TestParamInfo<GvspReceivePath>& info) {
                             return std::string(info.param == GvspReceivePath::kRing ? "Ring" : "Socket");
                         });

TEST_P(ReceiverSim, ThousandFramesAcrossTheBlockIdWrapEveryPixelRight)
{
    StartCamera(1500, 1500, {}, 65000);
    BufferPool pool(kBuffers, kImage);
    StartReceiver(1500, true, pool);
    if (!rx.UsesRing()) {
        EXPECT_GE(rx.ReceiveBufferBytes(), 1u << 20);
    }
    Stream(pool, 1000);
    const auto frames = pool.Frames();
    ExpectEachBlockOnce(frames, 65000, 1000);
    for (const auto& f : frames) {
        EXPECT_EQ(f.info.status, HAL_OK) << f.blockId;
        EXPECT_TRUE(f.pixelsMatch) << f.blockId;
        EXPECT_EQ(f.info.width, kWidth);
        EXPECT_EQ(f.info.height, kHeight);
        EXPECT_EQ(f.info.payloadSize, kImage);
        EXPECT_EQ(f.info.bytesReceived, kImage);
    }
    EXPECT_EQ(rx.Counters().Rejected(), 0u);
    EXPECT_EQ(Count(GVSP_COUNT_RESEND_REQUESTS), 0u);
    rx.Stop();
    EXPECT_EQ(pool.FreeCount(), kBuffers);
}

// Faults that resend (or the per-packet bookkeeping) mends: every frame whole and right.
TEST_P(ReceiverSim, FaultsThatAreMendedLeaveEveryFrameWhole)
{
    struct Case {
        const char* name;
        double lossFirst, duplicate, reorder;
        GvspCount evidence;  // what shows that the fault happened and was dealt with
        uint64_t atLeast;
    } cases[] = {
        {"1 % of first transmissions lost", 0.01, 0, 0, GVSP_COUNT_RESEND_RECEIVED, 300},
        {"2 % duplicated, 2 % reordered", 0, 0.02, 0.02, GVSP_COUNT_DUPLICATE, 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gs::StreamFaults faults;
        faults.lossFirst = c.lossFirst;
        faults.duplicate = c.duplicate;
        faults.reorder = c.reorder;
        faults.seed = 7;
        StartCamera(1500, 1500, faults);
        BufferPool pool(kBuffers, kImage);
        StartReceiver(1500, true, pool);
        Stream(pool, 300);
        const auto frames = pool.Frames();
        ExpectEachBlockOnce(frames, 1, 300);
        for (const auto& f : frames) {
            EXPECT_EQ(f.info.status, HAL_OK) << f.blockId;
            EXPECT_TRUE(f.pixelsMatch) << f.blockId;
            EXPECT_EQ(f.info.bytesReceived, kImage) << f.blockId;
        }
        EXPECT_GE(Count(c.evidence), c.atLeast);
        EXPECT_EQ(Count(GVSP_COUNT_RESEND_TIMEOUTS), 0u);
        if (HasFailure())
            for (uint32_t k = 0; k < GVSP_COUNT_KINDS; ++k)
                std::printf("%s: %llu\n", GvspCountName(static_cast<GvspCount>(k)),
                            static_cast<unsigned long long>(Count(static_cast<GvspCount>(k))));
        rx.Close();
    }
}

TEST_P(ReceiverSim, LossOfAllPacketsLeavesEveryFrameAccountedFor)
{
    for (const bool resend : {true, false}) {
        SCOPED_TRACE(resend ? "resend on" : "resend off");
        gs::StreamFaults faults;
        faults.lossAll = 0.01;
        faults.seed = resend ? 3 : 4;
        StartCamera(1500, 1500, faults);
        BufferPool pool(kBuffers, kImage);
        StartReceiver(1500, resend, pool);
        Stream(pool, 200);
        const auto frames = pool.Frames();
        ExpectEachBlockOnce(frames, 1, 200);
        size_t complete = 0;
        for (const auto& f : frames) {
            if (f.info.status == HAL_OK) {
                ++complete;
                EXPECT_TRUE(f.pixelsMatch) << f.blockId;
            } else {
                EXPECT_TRUE(f.info.incomplete);
                EXPECT_LT(f.info.bytesReceived, kImage + 1);
            }
        }
        // Without resend nearly every 210-packet frame loses a packet; with it most are mended.
        if (resend)
            EXPECT_GT(complete, 150u);
        else
            EXPECT_LT(complete, 50u);
        rx.Stop();
        EXPECT_EQ(pool.FreeCount(), kBuffers);
        rx.Close();
    }
}

// The camera stops and starts its acquisition while the stream runs, and starts its block ids
// again at 1: the second run's blocks are a new sequence, each one delivered.
TEST_P(ReceiverSim, BlockIdsThatStartAgainMidStreamAreANewSequence)
{
    StartCamera(1500, 1500);
    BufferPool pool(kBuffers, kImage);
    StartReceiver(1500, true, pool);
    Stream(pool, 40);
    camera->SetNextBlockId(1);
    camera->SetFrameLimit(40);
    camera->StartAcquisition();
    EXPECT_TRUE(pool.WaitFrames(80, 30s)) << "only " << pool.Frames().size() << " of 80";
    const auto frames = pool.Frames();
    ASSERT_EQ(frames.size(), 80u);
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].blockId, i % 40 + 1);
        EXPECT_EQ(frames[i].info.status, HAL_OK) << i;
        EXPECT_TRUE(frames[i].pixelsMatch) << i;
    }
    EXPECT_EQ(Count(GVSP_COUNT_RESTARTS), 1u);
    EXPECT_EQ(Count(GVSP_COUNT_LATE_BLOCK), 0u);
}

// The stream thread is held up while a block arrives, so the socket buffer overflows and drops most
// of the block: the lost packets are asked for like any others, in requests within the limit, and
// the block comes whole.
TEST_P(ReceiverSim, PacketsLostToAFullSocketBufferAreAskedFor)
{
    if (Path() == GvspReceivePath::kRing)
        GTEST_SKIP() << "the packet ring has no socket buffer to overflow";
    StartCamera(1500, 1500);
    BufferPool pool(kBuffers, kImage);
    pool.OnDone([this](const GvspFrameInfo& info) {
        if (info.blockId != 1)
            return;
        // Block 2 goes out whole while nobody reads the socket.
        camera->StartAcquisition();
        camera->WaitForBlocks(2, 10s);
    });
    auto cfg = Settings(1500, kImage, kBuffers, true);
    cfg.receiveBufferBytes = 65536;  // far less than one block of 210 packets
    OpenReceiver(cfg);
    ProgramChannel(*control, rx.Port(), 1500);
    ASSERT_EQ(rx.Start(pool, &sender), HAL_OK);
    camera->SetFrameLimit(1);
    camera->StartAcquisition();
    EXPECT_TRUE(pool.WaitFrames(2, 60s));
    const auto frames = pool.Frames();
    ASSERT_EQ(frames.size(), 2u);
    for (const auto& f : frames) {
        EXPECT_EQ(f.info.status, HAL_OK) << f.blockId;
        EXPECT_TRUE(f.pixelsMatch) << f.blockId;
    }
    EXPECT_GT(Count(GVSP_COUNT_RESEND_REQUESTED), 100u);
    EXPECT_GT(Count(GVSP_COUNT_RESEND_REQUESTS), 10u);
    EXPECT_LE(sender.Longest(), 10u);
    EXPECT_EQ(Count(GVSP_COUNT_RESEND_REFUSED), 0u);
}

// The stream thread is held up (a busy host) just as it asks for block 5's lost packet, while the
// camera sends four more blocks into the socket buffer; the answer queues behind them. The thread
// then takes those blocks first, long after it made the request, and block 5 still waits for its
// answer and comes complete.
TEST_P(ReceiverSim, AnswerQueuedBehindNewerBlocksStillCompletesItsBlock)
{
    class HeldSender : public UdpResendSender {
    public:
        explicit HeldSender(std::function<void()> hold) : hold_(std::move(hold)) {}
        uint32_t SendPacketResend(uint16_t channel, uint16_t blockId, uint32_t first, uint32_t last) override
        {
            if (!held_) {
                held_ = true;  // the stream thread alone calls this
                hold_();
            }
            return UdpResendSender::SendPacketResend(channel, blockId, first, last);
        }

    private:
        std::function<void()> hold_;
        bool held_ = false;
    };
    constexpr uint32_t kLines = 16;  // 7 payload packets: the held-up blocks fit any socket buffer
    gs::StreamFaults faults;
    faults.drops.push_back({5, 3, 1});
    StartCameraWith(1500, 1500, faults, [](gs::CameraConfig& c) {
        c.height = kLines;
        c.frameRate = 100;
    });
    HeldSender held([this] { EXPECT_TRUE(camera->WaitForBlocks(9, 10s)); });
    BufferPool pool(kBuffers, kImage);
    ASSERT_EQ(rx.Open(ReceiverConfig(1500, kImage, kBuffers, true)), HAL_OK);
    ProgramChannel(*control, rx.Port(), 1500);
    ASSERT_EQ(rx.Start(pool, &held), HAL_OK);
    Stream(pool, 12);
    const auto frames = pool.Frames();
    ExpectEachBlockOnce(frames, 1, 12);
    for (const auto& f : frames) {
        EXPECT_EQ(f.info.status, HAL_OK) << f.blockId;
        EXPECT_TRUE(f.pixelsMatch) << f.blockId;
        EXPECT_EQ(f.info.bytesReceived, kWidth * kLines) << f.blockId;
    }
    EXPECT_EQ(Count(GVSP_COUNT_RESEND_RECEIVED), 1u);
    EXPECT_EQ(Count(GVSP_COUNT_STALE_BLOCKS), 0u);
    EXPECT_EQ(Count(GVSP_COUNT_RESEND_UNMATCHED), 0u);
    rx.Stop();
    EXPECT_EQ(pool.FreeCount(), kBuffers);
}

// A resent packet lost on the way is asked for once more; a block the camera no longer holds is
// given up as soon as the camera says so ("packet unavailable"), not at the end of the time-out.
TEST_P(ReceiverSim, LostResendsAreAskedForAgainAndUnavailableBlocksAreGivenUpAtOnce)
{
    {
        SCOPED_TRACE("a resent packet lost");
        gs::StreamFaults faults;
        faults.drops.push_back({3, 40, 2});  // the original and its first resend
        StartCamera(1500, 1500, faults);
        BufferPool pool(kBuffers, kImage);
        StartReceiver(1500, true, pool);
        Stream(pool, 4);  // no block lags block 3 far enough to make it stale
        ExpectEachBlockOnce(pool.Frames(), 1, 4);
        for (const auto& f : pool.Frames())
            EXPECT_TRUE(f.info.status == HAL_OK && f.pixelsMatch) << f.blockId;
        EXPECT_EQ(Count(GVSP_COUNT_RESEND_RETRIES), 1u);
        EXPECT_EQ(camera->GetCounters().resendRequests, 2u);
        rx.Close();
    }
    {
        SCOPED_TRACE("the camera no longer holds the block");
        gs::StreamFaults faults;
        gs::BlockInfo b;
        b.width = kWidth;
        b.height = kHeight;
        b.packetSize = 1500;
        faults.drops.push_back({3, b.TrailerId(), 1});
        StartCameraWith(1500, 1500, faults, [](gs::CameraConfig& c) { c.resendRingBlocks = 1; });
        BufferPool pool(kBuffers, kImage);
        StartReceiver(1500, true, pool);
        Stream(pool, 4);
        const auto frames = pool.Frames();
        ExpectEachBlockOnce(frames, 1, 4);
        for (const auto& f : frames)
            EXPECT_EQ(f.info.status == HAL_OK, f.blockId != 3) << f.blockId;
        EXPECT_EQ(Count(GVSP_COUNT_RESEND_GIVEN_UP), 1u);
        EXPECT_EQ(Count(GVSP_COUNT_RESEND_TIMEOUTS), 0u);  // nothing waited for its deadline
        EXPECT_GE(camera->GetCounters().resendUnavailable, 1u);
    }
}

TEST_P(ReceiverSim, StopAndStartCyclesWithRequestsOutstanding)
{
    gs::StreamFaults faults;
    faults.lossAll = 0.02;
    StartCamera(1500, 1500, faults);
    BufferPool pool(kBuffers, kImage, false);
    OpenReceiver(Settings(1500, kImage, kBuffers, true));
    ProgramChannel(*control, rx.Port(), 1500);
    camera->SetFrameRate(SimFrameRate(500));
    camera->StartAcquisition();
    for (int cycle = 0; cycle < 15; ++cycle) {
        pool.Clear();
        ASSERT_EQ(rx.Start(pool, &sender), HAL_OK);
        EXPECT_EQ(rx.Start(pool, &sender), HAL_DEVICE_BUSY);
        EXPECT_TRUE(pool.WaitFrames(3, 10s));
        rx.Stop();  // mid-stream: blocks in flight and waiting for resends end here
        EXPECT_FALSE(rx.Running());
        pool.ReclaimAll();  // the stream takes back what the channel held
        const size_t delivered = pool.Frames().size();
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(pool.Frames().size(), delivered) << "a buffer came after the stop";
    }
    camera->StopAcquisition();
    rx.Close();
    EXPECT_EQ(rx.Start(pool, &sender), HAL_NOT_INITIALIZED);
}

TEST_P(ReceiverSim, ForeignAndMalformedDatagramsNeverCorruptTheStream)
{
    StartCamera(9000, 1500);
    BufferPool pool(kBuffers, kImage);
    StartReceiver(1500, true, pool);
    camera->SetFrameRate(SimFrameRate(200));
    camera->SetFrameLimit(100);
    camera->StartAcquisition();

    // A foreign sender imitating the next blocks' first payload packets with wrong pixels.
    std::vector<uint8_t> fake(1472, 0xEE);
    fake[0] = fake[1] = 0;
    fake[4] = 3;
    fake[7] = 1;
    // Malformed datagrams from the camera's own address, one of each kind.
    std::vector<std::vector<uint8_t>> malformed = {
        {0x00, 0x00, 0x00},                                          // shorter than a header
        {0x00, 0x00, 0x00, 0x05, 0x83, 0x00, 0x00, 0x01},            // extended id, cut short
        {0x80, 0x01, 0x00, 0x05, 0x03, 0x00, 0x00, 0x01, 0xEE},      // error status
        {0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x01, 0xEE},      // block id 0
        {0x00, 0x00, 0x00, 0x05, 0x09, 0x00, 0x00, 0x01, 0xEE},      // unknown format
        std::vector<uint8_t>(1600, 0),                               // longer than a 1500 packet
    };
    for (int round = 0; round < 20; ++round) {
        for (uint16_t b = 1; b <= 100; b += 3) {
            fake[2] = static_cast<uint8_t>(b >> 8);
            fake[3] = static_cast<uint8_t>(b);
            camera->SendStreamRaw(fake, gs::Sender::kAlternateAddress);
        }
        for (const auto& m : malformed)
            camera->SendStreamRaw(m, gs::Sender::kCamera);
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(pool.WaitFrames(100, 30s));
    const auto frames = pool.Frames();
    ExpectEachBlockOnce(frames, 1, 100);
    for (const auto& f : frames) {
        EXPECT_EQ(f.info.status, HAL_OK) << f.blockId;
        EXPECT_TRUE(f.pixelsMatch) << f.blockId;
    }
    // The system drops the foreign sender's datagrams (the socket is connected to the camera, the
    // ring's filter takes only the camera's): none reaches the assembler.
    EXPECT_EQ(Count(GVSP_COUNT_FOREIGN_SENDER), 0u);
    EXPECT_EQ(Count(GVSP_COUNT_SHORT_PACKET), 40u);
    EXPECT_EQ(Count(GVSP_COUNT_BAD_STATUS), 20u);
    EXPECT_EQ(Count(GVSP_COUNT_BLOCK_ID_ZERO), 20u);
    EXPECT_EQ(Count(GVSP_COUNT_UNKNOWN_FORMAT), 20u);
    EXPECT_EQ(Count(GVSP_COUNT_TRUNCATED), 20u);
}

TEST_P(ReceiverSim, ExtendedIdPacketsAreRecognisedAndRefused)
{
    StartCamera(1500, 1500);
    camera->WriteRegister(0x0960, 0x40000000u);  // the camera's extended-id mode
    BufferPool pool(kBuffers, kImage);
    StartReceiver(1500, true, pool);
    camera->SetFrameLimit(3);
    camera->StartAcquisition();
    ASSERT_TRUE(camera->WaitForBlocks(3, 10s));
    ASSERT_TRUE(camera->WaitStreamIdle(5s));
    std::this_thread::sleep_for(50ms);
    EXPECT_GE(Count(GVSP_COUNT_EXTENDED_ID), 3u * 212u);
    EXPECT_TRUE(pool.Frames().empty());
    camera->WriteRegister(0x0960, 0);
    Stream(pool, 5);
    for (const auto& f : pool.Frames())
        EXPECT_TRUE(f.info.status == HAL_OK && f.pixelsMatch) << f.blockId;
}

TEST_P(ReceiverSim, TakenPortMovesToTheNextAndBadSettingsAreRefused)
{
    StartCamera(1500, 1500);
    const int other = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = NetAddress(kHostIp);
    a.sin_port = htons(8881);
    ASSERT_EQ(bind(other, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    OpenReceiver(Settings(1500, kImage, kBuffers, true));
    EXPECT_EQ(rx.Port(), 8882);
    close(other);
    rx.Close();
    EXPECT_FALSE(rx.IsOpen());
    EXPECT_EQ(rx.Open(Settings(36, kImage, kBuffers, true)), HAL_INVALID_ARGUMENT);
    EXPECT_EQ(rx.Open(Settings(1500, kImage, 0, true)), HAL_INVALID_ARGUMENT);
    auto elsewhere = Settings(1500, kImage, kBuffers, true);
    elsewhere.hostAddress = NetAddress("10.99.99.99");  // not an address of this host
    EXPECT_EQ(rx.Open(elsewhere), HAL_FAILED);
    EXPECT_FALSE(rx.IsOpen());
}

// The stream thread is held up in its first buffer request while the camera streams on: what
// neither the socket buffer nor the ring can hold is dropped by the system, and counted. Every
// datagram the camera sent is accounted for: taken, refused, or dropped by the system.
TEST_P(ReceiverSim, PacketsTheSystemDroppedAreCounted)
{
    class GatedPool : public BufferPool {
    public:
        using BufferPool::BufferPool;
        bool TakeBuffer(GvspTarget* target) override
        {
            {
                std::unique_lock<std::mutex> lock(gate_);
                entered_ = true;
                changed_.notify_all();
                changed_.wait(lock, [&] { return open_; });
            }
            return BufferPool::TakeBuffer(target);
        }
        void WaitEntered()
        {
            std::unique_lock<std::mutex> lock(gate_);
            changed_.wait(lock, [&] { return entered_; });
        }
        void Open()
        {
            std::lock_guard<std::mutex> lock(gate_);
            open_ = true;
            changed_.notify_all();
        }

    private:
        std::mutex gate_;  // guards entered_ and open_
        std::condition_variable changed_;
        bool entered_ = false, open_ = false;
    };
    StartCamera(1500, 1500);
    GatedPool pool(kBuffers, kImage, false);
    GvspSocketConfig settings = Settings(1500, kImage, kBuffers, false);
    settings.receiveBufferLimit = 65536;
    OpenReceiver(settings);
    ProgramChannel(*control, rx.Port(), 1500);
    ASSERT_EQ(rx.Start(pool, &sender), HAL_OK);
    camera->SetFrameRate(0);
    camera->SetFrameLimit(40);  // 12 MB: more than the ring holds, far more than the socket buffer
    camera->StartAcquisition();
    pool.WaitEntered();
    ASSERT_TRUE(camera->WaitStreamIdle(30s));
    pool.Open();
    const uint64_t sent = camera->GetCounters().packetsSent;
    auto accounted = [&] { return Count(GVSP_COUNT_PACKETS) + rx.Counters().Rejected() + Count(GVSP_COUNT_KERNEL_DROPS); };
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (accounted() < sent && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(5ms);
    rx.Stop();
    EXPECT_GT(Count(GVSP_COUNT_KERNEL_DROPS), 0u);
    EXPECT_EQ(accounted(), sent);
    if (!rx.UsesRing()) {
        // The count is the system's own.
        uint32_t info[SK_MEMINFO_VARS] = {};
        socklen_t length = sizeof info;
        ASSERT_EQ(getsockopt(rx.Socket(), SOL_SOCKET, SO_MEMINFO, info, &length), 0);
        EXPECT_EQ(Count(GVSP_COUNT_KERNEL_DROPS), info[SK_MEMINFO_DROPS]);
    }
}

// One line says which path a channel receives on; a socket buffer smaller than one image is
// warned about, naming the limit to raise.
TEST_P(ReceiverSim, TheReceivePathIsLoggedAndASmallBufferNamesTheLimitToRaise)
{
    StartCamera(1500, 1500);
    const struct {
        const char* name;
        uint32_t image, limit;
        bool warned;
    } cases[] = {{"the default limit, a 5 MB image", 5u << 20, 212992, true}, {"no limit, a small image", kImage, 0, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fronttest::LogCapture capture;
        GvspSocketConfig settings = Settings(1500, c.image, kBuffers, true);
        settings.receiveBufferLimit = c.limit;
        OpenReceiver(settings);
        std::vector<std::string> path, warnings;
        for (const auto& line : capture.Take()) {
            if (line.message.find("receives on") != std::string::npos)
                path.push_back(line.message);
            if (line.priority == 400)
                warnings.push_back(line.message);
        }
        ASSERT_EQ(path.size(), 1u);
        const std::string port = "stream port " + std::to_string(rx.Port());
        EXPECT_NE(path[0].find(port), std::string::npos) << path[0];
        if (rx.UsesRing()) {
            EXPECT_NE(path[0].find("receives on a packet ring on gsth0"), std::string::npos) << path[0];
            EXPECT_TRUE(warnings.empty());
        } else {
            EXPECT_NE(path[0].find("receives on its socket, receive buffer " + std::to_string(rx.ReceiveBufferBytes())),
                      std::string::npos)
                << path[0];
            ASSERT_EQ(warnings.size(), c.warned ? 1u : 0u);
            if (c.warned) {
                EXPECT_EQ(rx.ReceiveBufferBytes(), 212992u);
                EXPECT_NE(warnings[0].find("net.core.rmem_max"), std::string::npos) << warnings[0];
            }
        }
        rx.Close();
    }
}

namespace ring {

// An Ethernet frame from the camera's veth end to the host's: IPv4, UDP to `port`, the payload
// starting with the marker.
std::vector<uint8_t> Frame(uint8_t marker, uint16_t port, size_t payload = 64, size_t options = 0)
{
    const size_t ihl = 20 + options;
    std::vector<uint8_t> f(14 + ihl + 8 + payload, 0);
    const uint8_t dst[6] = {0x02, 0, 0, 0x71, 0, 0x01}, src[6] = {0x02, 0, 0, 0x71, 0, 0x02};
    std::memcpy(&f[0], dst, 6);
    std::memcpy(&f[6], src, 6);
    f[12] = 0x08;
    uint8_t* ip = &f[14];
    ip[0] = static_cast<uint8_t>(0x40 | (ihl / 4));
    const size_t total = ihl + 8 + payload;
    ip[2] = static_cast<uint8_t>(total >> 8);
    ip[3] = static_cast<uint8_t>(total);
    ip[8] = 64;
    ip[9] = IPPROTO_UDP;
    const uint32_t from = NetAddress(kCamIp), to = NetAddress(kHostIp);
    std::memcpy(ip + 12, &from, 4);
    std::memcpy(ip + 16, &to, 4);
    for (size_t k = 0; k < options; ++k)
        ip[20 + k] = 1;  // no-operation options
    uint8_t* udp = ip + ihl;
    udp[0] = 0x30;
    udp[1] = 0x39;
    udp[2] = static_cast<uint8_t>(port >> 8);
    udp[3] = static_cast<uint8_t>(port);
    udp[4] = static_cast<uint8_t>((8 + payload) >> 8);
    udp[5] = static_cast<uint8_t>(8 + payload);
    udp[8] = marker;
    for (size_t k = 1; k < payload; ++k)
        udp[8 + k] = static_cast<uint8_t>(marker + k);
    return f;
}

void IpChecksum(std::vector<uint8_t>* f)
{
    uint8_t* ip = &(*f)[14];
    const size_t ihl = static_cast<size_t>(ip[0] & 0x0F) * 4;
    ip[10] = ip[11] = 0;
    uint32_t sum = 0;
    for (size_t k = 0; k + 1 < ihl && 14 + k + 1 < f->size(); k += 2)
        sum += static_cast<uint32_t>(ip[k] << 8 | ip[k + 1]);
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    ip[10] = static_cast<uint8_t>(~sum >> 8);
    ip[11] = static_cast<uint8_t>(~sum);
}

}  // namespace ring

// The ring's filter in the kernel passes only whole, unfragmented IPv4 UDP datagrams from the
// camera to the channel's address and port whose header lengths agree with the frame; what passes
// reaches the stream as its UDP payload.
class RingFilterSim : public ReceiverBase {
protected:
    void SetUp() override
    {
        if (!PacketSocketsAllowed())
            GTEST_SKIP() << "this process may not open packet sockets (no CAP_NET_RAW): no packet ring";
    }
};

TEST_F(RingFilterSim, PassesOnlyTheChannelsWholeDatagrams)
{
    link = std::make_unique<SimLink>(1500);
    constexpr uint16_t kPort = 8881;
    struct Case {
        const char* name;
        bool passes;
        size_t payload, options;
        void (*change)(std::vector<uint8_t>*);
    };
    const Case cases[] = {
        {"a datagram", true, 64, 0, nullptr},
        {"a header with options", true, 64, 4, nullptr},
        {"a short datagram in a padded frame", true, 4, 0, [](std::vector<uint8_t>* f) { f->resize(60, 0); }},
        {"more fragments to come", false, 64, 0, [](std::vector<uint8_t>* f) { (*f)[20] = 0x20; }},
        {"a later fragment", false, 64, 0, [](std::vector<uint8_t>* f) { (*f)[21] = 0x10; }},
        {"another sender", false, 64, 0, [](std::vector<uint8_t>* f) { (*f)[29] = 0x63; }},
        {"another destination", false, 64, 0, [](std::vector<uint8_t>* f) { (*f)[33] = 0x63; }},
        {"another port", false, 64, 0, [](std::vector<uint8_t>* f) { (*f)[37] = 0x99; }},
        {"TCP", false, 64, 0, [](std::vector<uint8_t>* f) { (*f)[23] = IPPROTO_TCP; }},
        {"not IPv4", false, 64, 0, [](std::vector<uint8_t>* f) { (*f)[14] = 0x65; }},
        {"a header shorter than 20 bytes", false, 64, 0, [](std::vector<uint8_t>* f) { (*f)[14] = 0x44; }},
        {"UDP longer than the datagram", false, 64, 0, [](std::vector<uint8_t>* f) { (*f)[39] += 8; }},
        {"UDP shorter than the datagram", false, 64, 0, [](std::vector<uint8_t>* f) { (*f)[39] -= 4; }},
        {"a datagram longer than its frame", false, 64, 0, [](std::vector<uint8_t>* f) { (*f)[17] += 100; }},
        {"not an IP frame", false, 64, 0, [](std::vector<uint8_t>* f) { (*f)[13] = 0x06; }},
    };
    GvspRingFilter filter;
    filter.interfaceIndex = if_nametoindex(kHostIf);
    filter.sourceAddress = NetAddress(kCamIp);
    filter.destinationAddress = NetAddress(kHostIp);
    filter.destinationPort = kPort;
    GvspPacketRing packetRing;
    std::string why;
    ASSERT_EQ(packetRing.Open(filter, GvspRingSizeFor(kImage, 1500), &why), HAL_OK) << why;
    link->Namespace().Run([&] {
        const int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0);
        sockaddr_ll to{};
        to.sll_family = AF_PACKET;
        to.sll_ifindex = static_cast<int>(if_nametoindex("gstc0"));
        to.sll_halen = 6;
        for (uint8_t i = 0; i < std::size(cases); ++i) {
            std::vector<uint8_t> f = ring::Frame(static_cast<uint8_t>(0x40 + i), kPort, cases[i].payload, cases[i].options);
            ring::IpChecksum(&f);
            if (cases[i].change != nullptr)
                cases[i].change(&f);
            EXPECT_EQ(sendto(fd, f.data(), f.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to),
                      static_cast<ssize_t>(f.size()))
                << cases[i].name;
        }
        close(fd);
    });
    size_t expected = 0;
    for (const auto& c : cases)
        expected += c.passes ? 1 : 0;
    std::map<uint8_t, std::vector<uint8_t>> taken;
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (taken.size() < expected && std::chrono::steady_clock::now() < end) {
        pollfd p{packetRing.Fd(), POLLIN, 0};
        poll(&p, 1, 100);
        GvspRingDatagram d;
        while (packetRing.Next(&d)) {
            ASSERT_EQ(d.kind, GvspRingDatagram::kDatagram);
            ASSERT_GT(d.length, 0u);
            taken[d.data[0]].assign(d.data, d.data + d.length);
        }
    }
    for (uint8_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        const auto it = taken.find(static_cast<uint8_t>(0x40 + i));
        ASSERT_EQ(it != taken.end(), cases[i].passes);
        if (it == taken.end())
            continue;
        ASSERT_EQ(it->second.size(), cases[i].payload);
        for (size_t k = 0; k < it->second.size(); ++k)
            EXPECT_EQ(it->second[k], static_cast<uint8_t>(0x40 + i + k)) << k;
    }
    EXPECT_EQ(taken.size(), expected);
}

class ProbeSim : public ReceiverBase {
protected:
    uint32_t Probe(uint32_t* size)
    {
        GigEProbeTarget t;
        t.hostAddress = NetAddress(kHostIp);
        t.cameraAddress = NetAddress(kCamIp);
        return GigEProbePacketSize(*control, t, size);
    }
};

TEST_F(ProbeSim, FindsTheLargestSizeTheLinkCarriesAndRestoresTheCamera)
{
    // Nobody held control and the channel was off (port 0); or this host held control and the
    // channel sent elsewhere. Either way the camera is as it was afterwards.
    const struct {
        int mtu;
        uint32_t ccp, address, port;
    } cases[] = {{1500, 0, 0x0A480063, 0}, {9000, GEV_CCP_CONTROL, 0x0A480064, 20202}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mtu);
        StartCamera(c.mtu, 1400);
        camera->WriteRegister(GEV_REG_CCP, c.ccp);
        camera->WriteRegister(GevStreamRegister(0, GEV_REG_SCDA), c.address);
        camera->WriteRegister(GevStreamRegister(0, GEV_REG_SCP), c.port);
        uint32_t scpsBefore = 0;
        camera->ReadRegister(GevStreamRegister(0, GEV_REG_SCPS), &scpsBefore);
        uint32_t size = 0;
        EXPECT_EQ(Probe(&size), HAL_OK);
        EXPECT_EQ(size, static_cast<uint32_t>(c.mtu));
        uint32_t scps = 0, ccp = 7, scda = 0, scp = 1;
        camera->ReadRegister(GevStreamRegister(0, GEV_REG_SCPS), &scps);
        camera->ReadRegister(GEV_REG_CCP, &ccp);
        camera->ReadRegister(GevStreamRegister(0, GEV_REG_SCDA), &scda);
        camera->ReadRegister(GevStreamRegister(0, GEV_REG_SCP), &scp);
        EXPECT_EQ(scps, scpsBefore);
        EXPECT_EQ(ccp, c.ccp);
        EXPECT_EQ(scda, c.address);
        EXPECT_EQ(scp, c.port);
        control.reset();
        camera = nullptr;
        link.reset();
    }
}

TEST_F(ProbeSim, StrayDatagramsOfACandidateSizeAreNotTakenForTheTestPacket)
{
    StartCamera(1500, 1400);
    std::atomic<bool> stop{false};
    std::thread stray([&] {
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        std::vector<uint8_t> big(9000 - 28, 0x55);
        while (!stop.load()) {
            for (uint16_t port = 8881; port < 8884; ++port) {
                sockaddr_in to{};
                to.sin_family = AF_INET;
                to.sin_addr.s_addr = NetAddress(kHostIp);
                to.sin_port = htons(port);
                sendto(fd, big.data(), big.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            }
            std::this_thread::sleep_for(5ms);
        }
        close(fd);
    });
    uint32_t size = 0;
    EXPECT_EQ(Probe(&size), HAL_OK);
    stop.store(true);
    stray.join();
    EXPECT_EQ(size, 1500u);
}

TEST_F(ProbeSim, NoSizeArrivesOrTheCameraCannotBeProbed)
{
    StartCamera(500, 500);  // not even 576 bytes pass this link
    camera->WriteRegister(GEV_REG_CCP, GEV_CCP_CONTROL);
    control->writes.clear();
    uint32_t size = 99;
    EXPECT_EQ(Probe(&size), HAL_FAILED);
    EXPECT_EQ(size, 0u);
    size_t fired = 0;
    for (const auto& w : control->writes) {
        EXPECT_NE(w.first, GEV_REG_CCP) << "control was held already: CCP is left alone";
        if (w.first == GevStreamRegister(0, GEV_REG_SCPS) && (w.second & GEV_SCPS_FIRE_TEST_PACKET))
            ++fired;
    }
    EXPECT_EQ(fired, std::size(kGigEProbeSizes));

    GigEProbeTarget busy;
    busy.channelRunning = true;
    EXPECT_EQ(GigEProbePacketSize(*control, busy, &size), HAL_DEVICE_BUSY);
    GigEProbeTarget updater;
    updater.updaterMode = true;
    control->writes.clear();
    EXPECT_EQ(GigEProbePacketSize(*control, updater, &size), HAL_INVALID_DEVICE);
    EXPECT_TRUE(control->writes.empty());
}

}  // namespace
