// The socket stream channel against the simulated camera over a veth: whole streams with every
// pixel checked, injected loss with and without resend, duplicates and reordering, foreign and
// malformed datagrams on the wire, stop and start cycles, and the packet-size probe.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "hal/src/gigeprobe.h"
#include "simrate.h"
#include "streamsim.h"

using namespace std::chrono_literals;
using namespace streamsim;
namespace gs = tess::gigesim;

namespace {

constexpr uint32_t kWidth = 640;
constexpr uint32_t kHeight = 480;
constexpr uint32_t kImage = kWidth * kHeight;
constexpr uint32_t kBuffers = 16;

class ReceiverSim : public ::testing::Test {
protected:
    // The camera streams at 300 frames a second (92 MB/s) unless a test says otherwise: well within
    // what a loaded machine or a sanitizer build receives.
    void StartCamera(int mtu, uint32_t packetSize, const gs::StreamFaults& faults = {}, uint16_t firstBlock = 1)
    {
        StartCameraWith(mtu, packetSize, faults, [firstBlock](gs::CameraConfig& c) { c.firstBlockId = firstBlock; });
    }
    void StartCameraWith(int mtu, uint32_t packetSize, const gs::StreamFaults& faults,
                         const std::function<void(gs::CameraConfig&)>& edit)
    {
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
        c.interface = "gstc0";
        c.addAddress = true;
        c.alternateAddress = "10.71.0.3";
        edit(c);
        camera = &link->Start(c);
        control = std::make_unique<SimStreamCamera>(*camera);
    }
    // Opens the receiver, points the camera at it and starts it.
    void StartReceiver(uint32_t packetSize, bool resend, BufferPool& pool)
    {
        ASSERT_EQ(rx.Open(ReceiverConfig(packetSize, kImage, kBuffers, resend)), HAL_OK);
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
};

TEST_F(ReceiverSim, ThousandFramesAcrossTheBlockIdWrapEveryPixelRight)
{
    StartCamera(1500, 1500, {}, 65000);
    BufferPool pool(kBuffers, kImage);
    StartReceiver(1500, true, pool);
    EXPECT_GE(rx.ReceiveBufferBytes(), 1u << 20);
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
TEST_F(ReceiverSim, FaultsThatAreMendedLeaveEveryFrameWhole)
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

TEST_F(ReceiverSim, LossOfAllPacketsLeavesEveryFrameAccountedFor)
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
TEST_F(ReceiverSim, BlockIdsThatStartAgainMidStreamAreANewSequence)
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
TEST_F(ReceiverSim, PacketsLostToAFullSocketBufferAreAskedFor)
{
    StartCamera(1500, 1500);
    BufferPool pool(kBuffers, kImage);
    pool.OnDone([this](const GvspFrameInfo& info) {
        if (info.blockId != 1)
            return;
        // Block 2 goes out whole while nobody reads the socket.
        camera->StartAcquisition();
        camera->WaitForBlocks(2, 10s);
    });
    auto cfg = ReceiverConfig(1500, kImage, kBuffers, true);
    cfg.receiveBufferBytes = 65536;  // far less than one block of 210 packets
    ASSERT_EQ(rx.Open(cfg), HAL_OK);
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
TEST_F(ReceiverSim, AnswerQueuedBehindNewerBlocksStillCompletesItsBlock)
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
TEST_F(ReceiverSim, LostResendsAreAskedForAgainAndUnavailableBlocksAreGivenUpAtOnce)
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

TEST_F(ReceiverSim, StopAndStartCyclesWithRequestsOutstanding)
{
    gs::StreamFaults faults;
    faults.lossAll = 0.02;
    StartCamera(1500, 1500, faults);
    BufferPool pool(kBuffers, kImage, false);
    ASSERT_EQ(rx.Open(ReceiverConfig(1500, kImage, kBuffers, true)), HAL_OK);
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

TEST_F(ReceiverSim, ForeignAndMalformedDatagramsNeverCorruptTheStream)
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
    EXPECT_EQ(Count(GVSP_COUNT_FOREIGN_SENDER), 20u * 34u);
    EXPECT_EQ(Count(GVSP_COUNT_SHORT_PACKET), 40u);
    EXPECT_EQ(Count(GVSP_COUNT_BAD_STATUS), 20u);
    EXPECT_EQ(Count(GVSP_COUNT_BLOCK_ID_ZERO), 20u);
    EXPECT_EQ(Count(GVSP_COUNT_UNKNOWN_FORMAT), 20u);
    EXPECT_EQ(Count(GVSP_COUNT_TRUNCATED), 20u);
}

TEST_F(ReceiverSim, ExtendedIdPacketsAreRecognisedAndRefused)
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

TEST_F(ReceiverSim, TakenPortMovesToTheNextAndBadSettingsAreRefused)
{
    StartCamera(1500, 1500);
    const int other = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = NetAddress(kHostIp);
    a.sin_port = htons(8881);
    ASSERT_EQ(bind(other, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(rx.Open(ReceiverConfig(1500, kImage, kBuffers, true)), HAL_OK);
    EXPECT_EQ(rx.Port(), 8882);
    close(other);
    rx.Close();
    EXPECT_FALSE(rx.IsOpen());
    EXPECT_EQ(rx.Open(ReceiverConfig(36, kImage, kBuffers, true)), HAL_INVALID_ARGUMENT);
    EXPECT_EQ(rx.Open(ReceiverConfig(1500, kImage, 0, true)), HAL_INVALID_ARGUMENT);
    auto elsewhere = ReceiverConfig(1500, kImage, kBuffers, true);
    elsewhere.hostAddress = NetAddress("10.99.99.99");  // not an address of this host
    EXPECT_EQ(rx.Open(elsewhere), HAL_FAILED);
    EXPECT_FALSE(rx.IsOpen());
}

class ProbeSim : public ReceiverSim {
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
