// The block assembler of a socket stream channel, fed packet by packet: completion, loss, resend,
// time-outs, stale blocks, stalls, wrap-around, and packets that must be dropped.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <set>

#include "streamfixture.h"

using namespace streamtest;

namespace {

constexpr uint32_t kPacketSize = 1036;  // 1000 data bytes per packet
constexpr uint32_t kWidth = 100;
constexpr uint32_t kHeight = 200;       // 20 payload packets, trailer id 21
constexpr uint32_t kImage = kWidth * kHeight;

class AssemblerTest : public ::testing::Test {
protected:
    void Make(bool resend, uint32_t capacity = kImage, size_t buffers = 4, uint32_t maxPackets = 10)
    {
        assembler.reset();
        counters.Reset();
        host = std::make_unique<FakeHost>(buffers, capacity);
        GvspAssemblerConfig cfg;
        cfg.packetSize = kPacketSize;
        cfg.imageSize = capacity;
        cfg.bufferCount = static_cast<uint32_t>(buffers);
        cfg.resend.enabled = resend;
        cfg.resend.maxPackets = maxPackets;
        cfg.stallTimeoutMs = 250;
        assembler = std::make_unique<GvspAssembler>(cfg, *host, counters);
        assembler->SetNow(1000);
    }
    void Feed(const Packet& p) { assembler->OnPacket(p.data(), p.size()); }
    // Feeds the block's packets except those listed.
    void FeedExcept(const std::vector<Packet>& block, const std::set<uint32_t>& skip = {})
    {
        for (uint32_t i = 0; i < block.size(); ++i)
            if (skip.count(i) == 0)
                Feed(block[i]);
    }
    // What the stream thread does when a deadline passes.
    void Expire(uint64_t key)
    {
        host->timers.erase(key);
        assembler->OnResendTimeout(key);
    }
    void ExpireAll()
    {
        while (!host->timers.empty())
            Expire(host->timers.begin()->first);
    }
    const Delivery& Last() const { return host->deliveries.back(); }
    uint64_t Count(GvspCount k) const { return counters.Get(k); }

    std::unique_ptr<FakeHost> host;
    GvspCounters counters;
    std::unique_ptr<GvspAssembler> assembler;
};

TEST(BlockIds, RelationAndDistance)
{
    struct Case {
        uint16_t n, c;
        int relation;
        uint16_t distance;
    } cases[] = {
        {10, 10, GVSP_BLOCK_CURRENT, 0},
        {11, 10, GVSP_BLOCK_NEWER, 1},
        {500, 10, GVSP_BLOCK_NEWER, 490},
        {10, 11, GVSP_BLOCK_OLDER, 1},
        {10, 59, GVSP_BLOCK_OLDER, 49},    // 49 behind: a late packet
        {10, 60, GVSP_BLOCK_NEWER, 65485}, // 50 behind: the ids restarted
        {1, 65535, GVSP_BLOCK_NEWER, 1},   // wrap: 65535 is followed by 1
        {2, 65535, GVSP_BLOCK_NEWER, 2},
        {65535, 1, GVSP_BLOCK_OLDER, 1},   // a late packet from before the wrap
        {65500, 3, GVSP_BLOCK_OLDER, 38},
        {65400, 3, GVSP_BLOCK_NEWER, 65397},
    };
    for (const auto& c : cases) {
        uint16_t d = 0xBEEF;
        EXPECT_EQ(CompareBlockIds(c.n, c.c, &d), c.relation) << c.n << " vs " << c.c;
        EXPECT_EQ(d, c.distance) << c.n << " vs " << c.c;
    }
}

TEST(BlockIds, PacketsPerImageRoundUp)
{
    EXPECT_EQ(GetPacketsPerImage(1036, 5000), 5u);
    EXPECT_EQ(GetPacketsPerImage(1036, 5001), 6u);
    EXPECT_EQ(GetPacketsPerImage(1036, 1), 1u);
    EXPECT_EQ(GetPacketsPerImage(1500, 5242880), 3582u);    // 1464 bytes a packet
    EXPECT_EQ(GetPacketsPerImage(9000, 5242880), 585u);     // 8964 bytes a packet
    EXPECT_EQ(GetPacketsPerImage(36, 5000), 0u);
    EXPECT_EQ(GetPacketsPerImage(1036, 0xFFFFFFFFu), 4294968u);
}

TEST_F(AssemblerTest, CompleteBlockInOrder)
{
    Make(true);
    FeedExcept(MakeBlock(7, kWidth, kHeight, kPacketSize));
    ASSERT_EQ(host->deliveries.size(), 1u);
    const GvspFrameInfo& i = Last().info;
    EXPECT_EQ(i.status, HAL_OK);
    EXPECT_FALSE(i.incomplete);
    EXPECT_TRUE(Last().pixelsMatch);
    EXPECT_EQ(i.blockId, 7u);
    EXPECT_EQ(i.width, kWidth);
    EXPECT_EQ(i.height, kHeight);
    EXPECT_EQ(i.pixelFormat, kMono8);
    EXPECT_EQ(i.payloadType, GVSP_PAYLOAD_IMAGE);
    EXPECT_EQ(i.timestamp, 0x0102030405060708ull);
    EXPECT_EQ(i.payloadSize, kImage);
    EXPECT_EQ(i.bytesReceived, kImage);
    EXPECT_TRUE(host->resends.empty());
    EXPECT_EQ(Count(GVSP_COUNT_BLOCKS_COMPLETE), 1u);
    EXPECT_EQ(Count(GVSP_COUNT_PACKETS), 22u);
}

TEST_F(AssemblerTest, BufferLargerThanImageIsCompleteWithTheImageSize)
{
    Make(false, kImage + 4096);
    FeedExcept(MakeBlock(3, kWidth, 150, kPacketSize));  // 15000 bytes, last packet full
    FeedExcept(MakeBlock(4, kWidth, 155, kPacketSize));  // 15500 bytes, last packet 500
    ASSERT_EQ(host->deliveries.size(), 2u);
    EXPECT_EQ(host->deliveries[0].info.status, HAL_OK);
    EXPECT_EQ(host->deliveries[0].info.payloadSize, 15000u);
    EXPECT_EQ(host->deliveries[1].info.status, HAL_OK);
    EXPECT_EQ(host->deliveries[1].info.payloadSize, 15500u);
    EXPECT_TRUE(host->deliveries[1].pixelsMatch);
}

TEST_F(AssemblerTest, LostPacketWithoutResendIsIncompleteAtTheTrailer)
{
    Make(false);
    FeedExcept(MakeBlock(5, kWidth, kHeight, kPacketSize), {5});
    ASSERT_EQ(host->deliveries.size(), 1u);
    const GvspFrameInfo& i = Last().info;
    EXPECT_EQ(i.status, HAL_IMAGE_CONSISTENCY_ERROR);
    EXPECT_TRUE(i.incomplete);
    EXPECT_EQ(i.statusFlags[1], 1);          // missing packets
    EXPECT_EQ(i.statusFlags[5] + i.statusFlags[6], 0);
    EXPECT_EQ(i.bytesReceived, kImage - 1000);  // what was filled
    EXPECT_EQ(i.payloadSize, kImage);           // what the block carries
    EXPECT_EQ(i.width, kWidth);
    EXPECT_EQ(i.blockId, 5u);
    EXPECT_TRUE(host->resends.empty());
}

TEST_F(AssemblerTest, DuplicatesNeverCountTwice)
{
    Make(true);
    const auto block = MakeBlock(9, kWidth, kHeight, kPacketSize);
    for (const auto& p : block) {
        Feed(p);
        if (&p != &block.back())
            Feed(p);
    }
    ASSERT_EQ(host->deliveries.size(), 1u);
    EXPECT_EQ(Last().info.status, HAL_OK);
    EXPECT_EQ(Last().info.bytesReceived, kImage);
    EXPECT_EQ(Count(GVSP_COUNT_DUPLICATE), 21u);
    // A copy of the last packet after completion belongs to a finished block.
    Feed(block[20]);
    EXPECT_EQ(Count(GVSP_COUNT_LATE_BLOCK), 1u);
    EXPECT_EQ(host->deliveries.size(), 1u);
}

TEST_F(AssemblerTest, ReorderedPacketAnswersItsOwnResendRequest)
{
    Make(true);
    auto block = MakeBlock(2, kWidth, kHeight, kPacketSize);
    std::swap(block[6], block[7]);
    FeedExcept(block);
    ASSERT_EQ(host->resends.size(), 1u);
    EXPECT_EQ(host->resends[0].first, 6u);
    EXPECT_EQ(host->resends[0].last, 6u);
    EXPECT_TRUE(host->timers.empty());  // the late original ended the request
    ASSERT_EQ(host->deliveries.size(), 1u);
    EXPECT_EQ(Last().info.status, HAL_OK);
    EXPECT_TRUE(Last().pixelsMatch);
    // The camera's resent copy arrives after all: nothing waits for it.
    Feed(AsResent(MakeBlock(2, kWidth, kHeight, kPacketSize)[6]));
    EXPECT_EQ(Count(GVSP_COUNT_RESEND_UNMATCHED), 1u);
    EXPECT_EQ(host->deliveries.size(), 1u);
}

TEST_F(AssemblerTest, ResendOfTenPacketsBeforeAndAfterTheTrailer)
{
    for (const bool beforeTrailer : {true, false}) {
        SCOPED_TRACE(beforeTrailer ? "resent before trailer" : "resent after trailer");
        Make(true);
        const auto block = MakeBlock(4, kWidth, kHeight, kPacketSize);
        std::set<uint32_t> lost;
        for (uint32_t k = 5; k <= 14; ++k)
            lost.insert(k);
        for (uint32_t i = 0; i <= 15; ++i)
            if (!lost.count(i))
                Feed(block[i]);
        ASSERT_EQ(host->resends.size(), 1u);  // one command for the whole gap
        EXPECT_EQ(host->resends[0].block, 4u);
        EXPECT_EQ(host->resends[0].first, 5u);
        EXPECT_EQ(host->resends[0].last, 14u);
        ASSERT_EQ(host->timers.size(), 1u);
        auto resendAll = [&] {
            for (uint32_t k : lost)
                Feed(AsResent(block[k]));
        };
        if (beforeTrailer)
            resendAll();
        for (uint32_t i = 16; i < block.size(); ++i)
            Feed(block[i]);
        if (!beforeTrailer) {
            EXPECT_TRUE(host->deliveries.empty());  // waits aside for its packets
            resendAll();
        }
        ASSERT_EQ(host->deliveries.size(), 1u);
        EXPECT_EQ(Last().info.status, HAL_OK);
        EXPECT_TRUE(Last().pixelsMatch);
        EXPECT_TRUE(host->timers.empty());
        EXPECT_EQ(Count(GVSP_COUNT_RESEND_RECEIVED), 10u);
        EXPECT_EQ(Count(GVSP_COUNT_RESEND_REQUESTED), 10u);
    }
}

TEST_F(AssemblerTest, GapLargerThanTheLimitIsRefusedAndDeliveredIncomplete)
{
    Make(true);
    std::set<uint32_t> lost;
    for (uint32_t k = 5; k <= 15; ++k)
        lost.insert(k);
    FeedExcept(MakeBlock(4, kWidth, kHeight, kPacketSize), lost);
    EXPECT_TRUE(host->resends.empty());
    EXPECT_EQ(Count(GVSP_COUNT_RESEND_REFUSED), 1u);
    ASSERT_EQ(host->deliveries.size(), 1u);
    EXPECT_EQ(Last().info.status, HAL_IMAGE_CONSISTENCY_ERROR);
    EXPECT_EQ(Last().info.bytesReceived, kImage - 11000);
}

TEST_F(AssemblerTest, RequestsBeyondTheInFlightLimitWaitForAFreeSlot)
{
    Make(true, kImage, 4, 3);
    const auto block = MakeBlock(4, kWidth, kHeight, kPacketSize);
    FeedExcept(block, {3, 6, 9, 12});
    ASSERT_EQ(host->resends.size(), 3u);  // the fourth gap finds three requests in flight
    EXPECT_EQ(host->timers.size(), 3u);
    EXPECT_EQ(Count(GVSP_COUNT_RESEND_DEFERRED), 1u);
    EXPECT_TRUE(host->deliveries.empty());
    Feed(AsResent(block[3]));
    ASSERT_EQ(host->resends.size(), 4u);  // its slot goes to the waiting request
    EXPECT_EQ(host->resends[3].first, 12u);
    EXPECT_EQ(host->timers.size(), 3u);
    for (uint32_t k : {6u, 9u, 12u})
        Feed(AsResent(block[k]));
    ASSERT_EQ(host->deliveries.size(), 1u);
    EXPECT_EQ(Last().info.status, HAL_OK);
    EXPECT_TRUE(Last().pixelsMatch);
    EXPECT_TRUE(host->timers.empty());
    EXPECT_EQ(Count(GVSP_COUNT_RESEND_REFUSED), 0u);
}

TEST_F(AssemblerTest, WaitingRequestThatCannotBeSentEndsItsBlock)
{
    Make(true, kImage, 4, 1);
    const auto a = MakeBlock(4, kWidth, kHeight, kPacketSize);
    const auto b = MakeBlock(5, kWidth, kHeight, kPacketSize);
    FeedExcept(a, {3});
    FeedExcept(b, {3});  // waits: one request in flight at most
    ASSERT_EQ(host->resends.size(), 1u);
    host->sendStatus = HAL_INVALID_DATA;
    Feed(AsResent(a[3]));  // block 4 is whole; the waiting request of 5 fails to go out
    ASSERT_EQ(host->deliveries.size(), 1u);
    EXPECT_EQ(Last().info.blockId, 4u);
    assembler->Tick();
    ASSERT_EQ(host->deliveries.size(), 2u);
    EXPECT_EQ(Last().info.blockId, 5u);
    EXPECT_EQ(Last().info.status, HAL_IMAGE_CONSISTENCY_ERROR);
    EXPECT_TRUE(host->timers.empty());
    EXPECT_EQ(host->Held(), 0u);
}

TEST_F(AssemblerTest, FailedSendGivesTheBlockUp)
{
    Make(true);
    host->sendStatus = HAL_INVALID_DATA;
    FeedExcept(MakeBlock(4, kWidth, kHeight, kPacketSize), {8});
    EXPECT_TRUE(host->timers.empty());
    ASSERT_EQ(host->deliveries.size(), 1u);
    EXPECT_EQ(Last().info.status, HAL_IMAGE_CONSISTENCY_ERROR);
}

TEST_F(AssemblerTest, TimedOutRequestDeliversOnceAndLaterPacketsArePassedOver)
{
    Make(true);
    const auto block = MakeBlock(4, kWidth, kHeight, kPacketSize);
    FeedExcept(block, {8});
    ASSERT_EQ(host->timers.size(), 1u);
    EXPECT_TRUE(host->deliveries.empty());
    const uint64_t key = host->timers.begin()->first;
    Expire(key);
    ASSERT_EQ(host->deliveries.size(), 1u);
    EXPECT_EQ(Last().info.status, HAL_IMAGE_CONSISTENCY_ERROR);
    Feed(AsResent(block[8]));
    EXPECT_EQ(Count(GVSP_COUNT_RESEND_UNMATCHED), 1u);
    // A deadline that fires again (or late) for an ended request does nothing.
    assembler->OnResendTimeout(key);
    EXPECT_EQ(host->deliveries.size(), 1u);
    EXPECT_EQ(host->Held(), 0u);
}

TEST_F(AssemblerTest, TimeOutWhileTheBlockIsStillArrivingDeliversAtItsEnd)
{
    Make(true);
    const auto block = MakeBlock(4, kWidth, kHeight, kPacketSize);
    for (uint32_t i = 0; i <= 10; ++i)
        if (i != 3)
            Feed(block[i]);
    ASSERT_EQ(host->timers.size(), 1u);
    Expire(host->timers.begin()->first);
    EXPECT_TRUE(host->deliveries.empty());  // the grab goes on filling it
    for (uint32_t i = 11; i < block.size(); ++i)
        Feed(block[i]);
    ASSERT_EQ(host->deliveries.size(), 1u);
    EXPECT_EQ(Last().info.status, HAL_IMAGE_CONSISTENCY_ERROR);
    EXPECT_EQ(Last().info.bytesReceived, kImage - 1000);
}

TEST_F(AssemblerTest, StaleBlockWaitsForItsGraceBeforeItIsGivenUp)
{
    Make(true);
    FeedExcept(MakeBlock(7, kWidth, kHeight, kPacketSize), {4});
    EXPECT_TRUE(host->deliveries.empty());
    FeedExcept(MakeBlock(8, kWidth, kHeight, kPacketSize));
    ASSERT_EQ(host->deliveries.size(), 1u);
    EXPECT_EQ(host->deliveries[0].info.blockId, 8u);  // 7 still waits
    // Block 9 begins right after the request went out: its answer may be queued behind.
    const auto nine = MakeBlock(9, kWidth, kHeight, kPacketSize);
    Feed(nine[0]);
    EXPECT_EQ(host->deliveries.size(), 1u);
    FeedExcept(nine, {0});
    assembler->SetNow(1020);  // the request has had its grace
    Feed(MakeBlock(10, kWidth, kHeight, kPacketSize)[0]);
    ASSERT_EQ(host->deliveries.size(), 3u);
    EXPECT_EQ(host->deliveries[2].info.blockId, 7u);
    EXPECT_EQ(host->deliveries[2].info.status, HAL_IMAGE_CONSISTENCY_ERROR);
    EXPECT_EQ(Count(GVSP_COUNT_STALE_BLOCKS), 1u);
    EXPECT_TRUE(host->timers.empty());
}

TEST_F(AssemblerTest, StaleBlockIsGivenUpTwoBlocksBehindNotOne)
{
    Make(true);
    FeedExcept(MakeBlock(7, kWidth, kHeight, kPacketSize), {4});
    assembler->SetNow(1050);
    FeedExcept(MakeBlock(8, kWidth, kHeight, kPacketSize));
    EXPECT_EQ(host->deliveries.size(), 1u);  // 7 still waits
    assembler->SetNow(1060);
    Feed(MakeBlock(9, kWidth, kHeight, kPacketSize)[0]);
    ASSERT_EQ(host->deliveries.size(), 2u);
    EXPECT_EQ(host->deliveries[1].info.blockId, 7u);
    EXPECT_EQ(host->deliveries[1].info.status, HAL_IMAGE_CONSISTENCY_ERROR);
    EXPECT_EQ(Count(GVSP_COUNT_STALE_BLOCKS), 1u);
    EXPECT_TRUE(host->timers.empty());
}

TEST_F(AssemblerTest, LostTrailerFollowedBySilence)
{
    for (const bool resend : {true, false}) {
        SCOPED_TRACE(resend ? "resend on" : "resend off");
        Make(resend);
        const auto block = MakeBlock(4, kWidth, kHeight, kPacketSize);
        FeedExcept(block, {21});
        assembler->SetNow(1200);
        assembler->Tick();
        EXPECT_TRUE(host->deliveries.empty());
        assembler->SetNow(1300);
        assembler->Tick();
        EXPECT_EQ(Count(GVSP_COUNT_STALLS), 1u);
        if (resend) {
            ASSERT_EQ(host->resends.size(), 1u);
            EXPECT_EQ(host->resends[0].first, 21u);
            EXPECT_EQ(host->resends[0].last, 21u);
            Feed(AsResent(block[21]));
            ASSERT_EQ(host->deliveries.size(), 1u);
            EXPECT_EQ(Last().info.status, HAL_OK);
        } else {
            ASSERT_EQ(host->deliveries.size(), 1u);
            EXPECT_EQ(Last().info.status, HAL_IMAGE_CONSISTENCY_ERROR);
            EXPECT_EQ(Last().info.statusFlags[6], 1);  // trailer missing
            EXPECT_EQ(Last().info.payloadSize, kImage);
        }
    }
}

TEST_F(AssemblerTest, LostTrailerThenNextBlockAsksForTheTrailer)
{
    Make(true);
    const auto a = MakeBlock(65535, kWidth, kHeight, kPacketSize);
    const auto b = MakeBlock(1, kWidth, kHeight, kPacketSize);  // the ids wrap
    FeedExcept(a, {21});
    Feed(b[0]);
    ASSERT_EQ(host->resends.size(), 1u);
    EXPECT_EQ(host->resends[0].block, 65535u);
    EXPECT_EQ(host->resends[0].first, 21u);
    EXPECT_EQ(host->resends[0].last, 21u);  // the leader announced 20 payload packets
    FeedExcept(b, {0});
    Feed(AsResent(a[21]));
    ASSERT_EQ(host->deliveries.size(), 2u);
    EXPECT_EQ(host->deliveries[0].info.blockId, 1u);
    EXPECT_EQ(host->deliveries[1].info.blockId, 65535u);
    EXPECT_EQ(host->deliveries[0].info.status, HAL_OK);
    EXPECT_EQ(host->deliveries[1].info.status, HAL_OK);
    EXPECT_TRUE(host->deliveries[0].pixelsMatch && host->deliveries[1].pixelsMatch);
}

TEST_F(AssemblerTest, LostLeaderIsAskedForSoTheGeometryIsKnown)
{
    Make(true);
    const auto block = MakeBlock(4, kWidth, kHeight, kPacketSize);
    FeedExcept(block, {0});
    ASSERT_EQ(host->resends.size(), 1u);
    EXPECT_EQ(host->resends[0].first, 0u);
    EXPECT_EQ(host->resends[0].last, 0u);
    Feed(AsResent(block[0]));
    ASSERT_EQ(host->deliveries.size(), 1u);
    EXPECT_EQ(Last().info.status, HAL_OK);
    EXPECT_EQ(Last().info.width, kWidth);
}

TEST_F(AssemblerTest, LostLeaderWithoutResendIsIncompleteWithoutGeometry)
{
    Make(false);
    FeedExcept(MakeBlock(4, kWidth, kHeight, kPacketSize), {0});
    ASSERT_EQ(host->deliveries.size(), 1u);
    EXPECT_EQ(Last().info.status, HAL_IMAGE_CONSISTENCY_ERROR);
    EXPECT_EQ(Last().info.statusFlags[5], 1);
    EXPECT_EQ(Last().info.width, 0u);
    EXPECT_EQ(Last().info.bytesReceived, kImage);
}

TEST_F(AssemblerTest, TrailerOfAnUnopenedBlockGivesItsBufferUp)
{
    Make(false);
    Feed(MakeBlock(4, kWidth, kHeight, kPacketSize)[21]);
    ASSERT_EQ(host->deliveries.size(), 1u);
    EXPECT_EQ(Last().info.status, HAL_IMAGE_CONSISTENCY_ERROR);
    EXPECT_EQ(Last().info.bytesReceived, 0u);
}

TEST_F(AssemblerTest, WhollyLostBlockIsReportedNotSkipped)
{
    Make(false);
    FeedExcept(MakeBlock(4, kWidth, kHeight, kPacketSize));
    FeedExcept(MakeBlock(6, kWidth, kHeight, kPacketSize));  // 5 never came
    ASSERT_EQ(host->deliveries.size(), 3u);
    EXPECT_EQ(host->deliveries[1].info.blockId, 5u);
    EXPECT_EQ(host->deliveries[1].info.status, HAL_IMAGE_CONSISTENCY_ERROR);
    EXPECT_EQ(host->deliveries[1].info.bytesReceived, 0u);
    EXPECT_EQ(host->deliveries[2].info.blockId, 6u);
    EXPECT_EQ(host->deliveries[2].info.status, HAL_OK);
}

TEST_F(AssemblerTest, NoFreeBufferDropsTheBlockAndTheNextOneGetsOne)
{
    Make(false, kImage, 1);
    host->requeue = false;
    FeedExcept(MakeBlock(4, kWidth, kHeight, kPacketSize));
    FeedExcept(MakeBlock(5, kWidth, kHeight, kPacketSize));
    EXPECT_EQ(host->deliveries.size(), 1u);
    EXPECT_EQ(Count(GVSP_COUNT_BLOCKS_NO_BUFFER), 1u);
    EXPECT_EQ(Count(GVSP_COUNT_NO_BUFFER), 21u);
    host->Release(0);
    FeedExcept(MakeBlock(6, kWidth, kHeight, kPacketSize));
    ASSERT_EQ(host->deliveries.size(), 2u);
    EXPECT_EQ(Last().info.blockId, 6u);
    EXPECT_EQ(Last().info.status, HAL_OK);
}

// A copy of a payload packet cut short that arrives before the packet itself must not pass for
// the block's short last packet: the block is never called complete with bytes missing.
TEST_F(AssemblerTest, TruncatedCopyAheadOfItsPacketIsNeverTakenForTheLastPacket)
{
    for (const bool resend : {true, false}) {
        SCOPED_TRACE(resend ? "resend on" : "resend off");
        Make(resend);
        const auto block = MakeBlock(4, kWidth, kHeight, kPacketSize);
        for (uint32_t i = 0; i < block.size(); ++i) {
            if (i == 5)
                Feed(Packet(block[5].begin(), block[5].begin() + 300));
            Feed(block[i]);
        }
        if (resend) {
            ASSERT_EQ(host->resends.size(), 1u);
            EXPECT_EQ(host->resends[0].first, 5u);
            EXPECT_EQ(host->resends[0].last, 5u);
            Feed(AsResent(block[5]));
            ASSERT_EQ(host->deliveries.size(), 1u);
            EXPECT_EQ(Last().info.status, HAL_OK);
            EXPECT_TRUE(Last().pixelsMatch);
        } else {
            ASSERT_EQ(host->deliveries.size(), 1u);
            EXPECT_EQ(Last().info.status, HAL_IMAGE_CONSISTENCY_ERROR);
            EXPECT_EQ(Last().info.bytesReceived, kImage - 1000);
        }
    }
}

TEST_F(AssemblerTest, ImageLargerThanItsBufferIsNeverComplete)
{
    Make(false, kImage - 1500);  // 18500 bytes: 19 packets, the last one cut
    FeedExcept(MakeBlock(4, kWidth, kHeight, kPacketSize));
    ASSERT_EQ(host->deliveries.size(), 1u);
    EXPECT_EQ(Last().info.status, HAL_IMAGE_CONSISTENCY_ERROR);
    EXPECT_EQ(Last().info.statusFlags[0], 1);
    EXPECT_EQ(Last().info.bytesReceived, kImage - 1500);
    EXPECT_TRUE(host->GuardsIntact());
}

// Each packet of the table goes into the middle of a good block: it is counted as its kind of
// reject, and the block still completes with every pixel right, nothing written outside buffers.
TEST_F(AssemblerTest, MalformedAndForeignPacketsAreDroppedAndCounted)
{
    const auto good = MakeBlock(30, kWidth, kHeight, kPacketSize);
    auto with = [&](size_t i, auto edit) {
        Packet p = good[i];
        edit(p);
        return p;
    };
    struct Case {
        const char* name;
        Packet packet;
        GvspCount kind;
        bool resend;
    };
    std::vector<Case> cases = {
        {"empty", {}, GVSP_COUNT_SHORT_PACKET, true},
        {"seven bytes", Packet(good[3].begin(), good[3].begin() + 7), GVSP_COUNT_SHORT_PACKET, true},
        {"extended id", with(3, [](Packet& p) { p[4] |= 0x80; }), GVSP_COUNT_EXTENDED_ID, true},
        {"error status", with(3, [](Packet& p) { p[0] = 0x80; p[1] = 0x01; }), GVSP_COUNT_BAD_STATUS, true},
        {"unavailable", with(3, [](Packet& p) { p[0] = 0x80; p[1] = 0x0C; }), GVSP_COUNT_UNAVAILABLE, true},
        {"resent while off", AsResent(good[3]), GVSP_COUNT_RESEND_WHILE_OFF, false},
        {"resent, no such block", with(3, [](Packet& p) { p = AsResent(p); p[3] = 99; }),
         GVSP_COUNT_RESEND_UNMATCHED, true},
        {"block id zero", with(3, [](Packet& p) { p[2] = p[3] = 0; }), GVSP_COUNT_BLOCK_ID_ZERO, true},
        {"payload id zero", with(3, [](Packet& p) { p[5] = p[6] = p[7] = 0; }), GVSP_COUNT_BAD_PACKET_ID, true},
        {"leader id five", with(0, [](Packet& p) { p[7] = 5; }), GVSP_COUNT_BAD_PACKET_ID, true},
        {"trailer id zero", with(21, [](Packet& p) { p[7] = 0; }), GVSP_COUNT_BAD_PACKET_ID, true},
        {"payload id past the image", with(3, [](Packet& p) { p[5] = 0xFF; p[6] = 0xFF; p[7] = 0xFF; }),
         GVSP_COUNT_PAST_IMAGE, true},
        {"payload longer than a packet", with(3, [](Packet& p) { p.push_back(0); }), GVSP_COUNT_OVERSIZED_DATA,
         true},
        {"payload without data", Packet(good[3].begin(), good[3].begin() + 8), GVSP_COUNT_SHORT_PACKET, true},
        {"leader cut short", Packet(good[0].begin(), good[0].begin() + 20), GVSP_COUNT_SHORT_PACKET, true},
        {"trailer cut short", Packet(good[21].begin(), good[21].begin() + 10), GVSP_COUNT_SHORT_PACKET, true},
        {"format seven", with(3, [](Packet& p) { p[4] = 7; }), GVSP_COUNT_UNKNOWN_FORMAT, true},
        {"format zero", with(3, [](Packet& p) { p[4] = 0; }), GVSP_COUNT_UNKNOWN_FORMAT, true},
        {"late block", with(3, [](Packet& p) { p[3] = 20; }), GVSP_COUNT_LATE_BLOCK, true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Make(c.resend);
        // Block 29 went before, so that block 20 is an older one.
        FeedExcept(MakeBlock(29, kWidth, kHeight, kPacketSize));
        const uint64_t before = Count(c.kind);
        // Garbage goes in before and after the genuine packet it imitates.
        for (uint32_t i = 0; i < good.size(); ++i) {
            if (i == 4 || i == 19)
                Feed(c.packet);
            Feed(good[i]);
        }
        EXPECT_EQ(Count(c.kind) - before, 2u);
        ASSERT_EQ(host->deliveries.size(), 2u);
        EXPECT_EQ(Last().info.blockId, 30u);
        EXPECT_EQ(Last().info.status, HAL_OK);
        EXPECT_TRUE(Last().pixelsMatch);
        EXPECT_TRUE(host->GuardsIntact());
        EXPECT_TRUE(host->resends.empty());
    }
}

// Random loss, duplication, reordering and garbage over many blocks: every buffer comes back
// exactly once per fill (the fake host checks it), every complete buffer is right, nothing is
// written outside a buffer, and every block is accounted for.
TEST_F(AssemblerTest, RandomFaultsNeverBreakTheBookkeeping)
{
    struct Run {
        bool resend;
        uint32_t maxPackets;  // 2: most requests wait for a free slot
    };
    for (const Run run : {Run{true, 10}, Run{true, 2}, Run{false, 10}}) {
        const bool resend = run.resend;
        SCOPED_TRACE(testing::Message() << (resend ? "resend on, limit " : "resend off, limit ") << run.maxPackets);
        Make(resend, kImage, 6, run.maxPackets);
        std::mt19937 rng(resend ? 11 + run.maxPackets : 12);
        std::uniform_real_distribution<double> u(0, 1);
        uint16_t id = 65500;
        uint64_t now = 1000;
        constexpr int kBlocks = 300;
        for (int n = 0; n < kBlocks; ++n) {
            auto block = MakeBlock(id, kWidth, kHeight, kPacketSize);
            std::vector<Packet> wire;
            for (auto& p : block) {
                const double r = u(rng);
                if (r < 0.03)
                    continue;  // lost
                wire.push_back(p);
                if (r > 0.97)
                    wire.push_back(p);  // duplicated
                if (r > 0.5 && r < 0.51)
                    wire.push_back(Packet(p.begin(), p.begin() + (rng() % p.size())));  // cut short
            }
            for (size_t i = 0; i + 1 < wire.size(); ++i)
                if (u(rng) < 0.03)
                    std::swap(wire[i], wire[i + 1]);
            for (const auto& p : wire) {
                assembler->SetNow(now);
                Feed(p);
            }
            // The camera answers every request that reached it, most of the time.
            for (const auto& r : host->resends) {
                if (r.block != id || u(rng) < 0.1)
                    continue;
                for (uint32_t k = r.first; k <= r.last && k < block.size(); ++k)
                    Feed(AsResent(block[k]));
            }
            host->resends.clear();
            if (u(rng) < 0.2)
                ExpireAll();
            now += 5;
            id = id == 0xFFFF ? 1 : static_cast<uint16_t>(id + 1);
        }
        ExpireAll();
        assembler->SetNow(now + 1000);
        assembler->Tick();
        EXPECT_TRUE(host->GuardsIntact());
        EXPECT_EQ(host->Held(), 0u);
        std::set<uint64_t> seen;
        for (const auto& d : host->deliveries) {
            EXPECT_TRUE(seen.insert(d.info.blockId).second) << "block delivered twice: " << d.info.blockId;
            if (d.info.status == HAL_OK) {
                EXPECT_TRUE(d.pixelsMatch) << d.info.blockId;
                EXPECT_EQ(d.info.bytesReceived, kImage);
            }
            EXPECT_LE(d.info.bytesReceived, kImage);
        }
        EXPECT_EQ(host->deliveries.size(), static_cast<size_t>(kBlocks));
        EXPECT_GT(Count(GVSP_COUNT_BLOCKS_COMPLETE), resend ? 150u : 5u);
    }
}

}  // namespace
