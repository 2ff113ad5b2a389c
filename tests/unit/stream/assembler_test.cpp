// The block assembler of a socket stream channel, fed packet by packet: completion, loss, resend,
// time-outs, stale blocks, stalls, wrap-around, and packets that must be dropped.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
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
        now = 1000;
        assembler->SetNow(now);
    }
    // Time passes on the stream thread: the clock moves on, the wait before holes are asked for
    // ends when it was running, and the assembler's tick runs.
    void Pass(uint64_t ms)
    {
        now += ms;
        assembler->SetNow(now);
        if (host->holeTimer && ms >= 2) {
            host->holeTimer = false;
            assembler->OnResendTimeout(GvspAssembler::kHoleTimer);
        }
        assembler->Tick();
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
    uint64_t now = 1000;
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

// A packet overtaken by up to four of its successors is no loss: nothing is asked for it. One
// that falls farther behind is asked for, and then ends its own request when it comes.
TEST_F(AssemblerTest, ReorderedPacketsAreAskedForOnlyWhenFarBehind)
{
    struct Case {
        const char* name;
        uint32_t packet;  // the packet that comes late
        uint32_t after;   // ... right after this one
        bool asked;
    } cases[] = {
        {"one behind", 6, 7, false},
        {"four behind", 6, 10, false},
        {"five behind", 6, 11, true},
        {"last payload packet after the trailer", 20, 21, false},
        {"leader after the first payload packets", 0, 4, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Make(true);
        const auto block = MakeBlock(2, kWidth, kHeight, kPacketSize);
        for (uint32_t i = 0; i < block.size(); ++i) {
            if (i == c.packet)
                continue;
            Feed(block[i]);
            if (i == c.after)
                Feed(block[c.packet]);
        }
        Feed(MakeBlock(3, kWidth, kHeight, kPacketSize)[0]);
        Pass(1);
        if (c.asked) {
            ASSERT_EQ(host->resends.size(), 1u);
            EXPECT_EQ(host->resends[0].first, c.packet);
            EXPECT_EQ(host->resends[0].last, c.packet);
        } else {
            EXPECT_TRUE(host->resends.empty());
        }
        EXPECT_TRUE(host->timers.empty());  // the late original ended any request
        ASSERT_EQ(host->deliveries.size(), 1u);
        EXPECT_EQ(Last().info.status, HAL_OK);
        EXPECT_TRUE(Last().pixelsMatch);
        // The camera's resent copy arrives after all: nothing waits for it.
        Feed(AsResent(block[c.packet]));
        EXPECT_EQ(Count(GVSP_COUNT_RESEND_UNMATCHED), 1u);
        EXPECT_EQ(host->deliveries.size(), 1u);
    }
}

// When no packet follows (the camera pauses after a block), a hole at the block's end is asked for
// as soon as the short wait for overtaken packets has passed.
TEST_F(AssemblerTest, HoleAtTheEndOfABlockIsAskedForAfterAShortWait)
{
    Make(true);
    const auto block = MakeBlock(2, kWidth, kHeight, kPacketSize);
    FeedExcept(block, {20});
    EXPECT_TRUE(host->resends.empty());
    EXPECT_TRUE(host->holeTimer);
    Pass(2);
    ASSERT_EQ(host->resends.size(), 1u);
    EXPECT_EQ(host->resends[0].first, 20u);
    EXPECT_EQ(host->resends[0].last, 20u);
    EXPECT_FALSE(host->holeTimer);
    Feed(AsResent(block[20]));
    ASSERT_EQ(host->deliveries.size(), 1u);
    EXPECT_EQ(Last().info.status, HAL_OK);
}

// The trailer of one block overtaken by the next block's first packets: nothing is asked for.
TEST_F(AssemblerTest, TrailerOvertakenByTheNextBlockIsNoLoss)
{
    Make(true);
    const auto a = MakeBlock(8, kWidth, kHeight, kPacketSize);
    const auto b = MakeBlock(9, kWidth, kHeight, kPacketSize);
    FeedExcept(a, {21});
    Feed(b[0]);
    Feed(b[1]);
    Feed(a[21]);
    FeedExcept(b, {0, 1});
    Pass(5);
    EXPECT_TRUE(host->resends.empty());
    ASSERT_EQ(host->deliveries.size(), 2u);
    EXPECT_EQ(host->deliveries[0].info.blockId, 8u);
    EXPECT_EQ(host->deliveries[0].info.status, HAL_OK);
    EXPECT_EQ(host->deliveries[1].info.status, HAL_OK);
    EXPECT_EQ(Count(GVSP_COUNT_RESTARTS), 0u);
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
        for (uint32_t i = 0; i <= 19; ++i)  // four packets after the gap show it is no reordering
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
        for (uint32_t i = 20; i < block.size(); ++i)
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

// A hole longer than one request may cover is asked for in several, at most maxPackets at a time
// in flight; the rest go out as answers come. Every block comes whole.
TEST_F(AssemblerTest, LongHolesAreSplitIntoRequestsWithinTheLimits)
{
    constexpr uint32_t kLines = 2000;  // 200 payload packets
    struct Case {
        uint32_t first, count;  // the hole
        uint32_t maxPackets;
        size_t requests;
    } cases[] = {
        {5, 10, 10, 1}, {5, 11, 10, 2}, {5, 25, 10, 3}, {3, 150, 10, 15}, {1, 199, 4, 50},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.count << " lost from " << c.first << ", limit " << c.maxPackets);
        Make(true, kWidth * kLines, 2, c.maxPackets);
        const auto block = MakeBlock(4, kWidth, kLines, kPacketSize);
        std::set<uint32_t> lost;
        for (uint32_t k = c.first; k < c.first + c.count; ++k)
            lost.insert(k);
        FeedExcept(block, lost);
        Pass(5);
        // The camera answers what it was asked, in order, as the requests come.
        size_t answered = 0;
        while (answered < host->resends.size()) {
            const auto r = host->resends[answered++];
            EXPECT_LE(r.last - r.first + 1, c.maxPackets);
            EXPECT_LE(host->timers.size(), c.maxPackets);
            for (uint32_t k = r.first; k <= r.last; ++k)
                Feed(AsResent(block[k]));
        }
        EXPECT_EQ(host->resends.size(), c.requests);
        EXPECT_EQ(Count(GVSP_COUNT_RESEND_REQUESTED), c.count);
        EXPECT_EQ(Count(GVSP_COUNT_RESEND_REFUSED), 0u);
        ASSERT_EQ(host->deliveries.size(), 1u);
        EXPECT_EQ(Last().info.status, HAL_OK);
        EXPECT_TRUE(Last().pixelsMatch);
        EXPECT_TRUE(host->timers.empty());
    }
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
    Pass(5);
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

// A request whose packets do not come (the command or the resent packets were lost) is made once
// more; when that one is answered the block is whole, when it times out too the block is delivered
// once, incomplete, and later packets of it are passed over.
TEST_F(AssemblerTest, TimedOutRequestIsMadeOnceMoreThenTheBlockIsGivenUp)
{
    for (const bool secondAnswered : {true, false}) {
        SCOPED_TRACE(secondAnswered ? "the second request is answered" : "the second request times out");
        Make(true);
        const auto block = MakeBlock(4, kWidth, kHeight, kPacketSize);
        FeedExcept(block, {8});
        ASSERT_EQ(host->timers.size(), 1u);
        const uint64_t key = host->timers.begin()->first;
        Expire(key);
        EXPECT_TRUE(host->deliveries.empty());
        ASSERT_EQ(host->resends.size(), 2u);
        EXPECT_EQ(host->resends[1].first, 8u);
        EXPECT_EQ(host->resends[1].last, 8u);
        ASSERT_EQ(host->timers.size(), 1u);
        EXPECT_EQ(Count(GVSP_COUNT_RESEND_RETRIES), 1u);
        if (secondAnswered) {
            Feed(AsResent(block[8]));
            ASSERT_EQ(host->deliveries.size(), 1u);
            EXPECT_EQ(Last().info.status, HAL_OK);
            EXPECT_TRUE(Last().pixelsMatch);
            EXPECT_TRUE(host->timers.empty());
            continue;
        }
        Expire(host->timers.begin()->first);
        ASSERT_EQ(host->deliveries.size(), 1u);
        EXPECT_EQ(Last().info.status, HAL_IMAGE_CONSISTENCY_ERROR);
        EXPECT_EQ(host->resends.size(), 2u);  // no third request
        Feed(AsResent(block[8]));
        EXPECT_EQ(Count(GVSP_COUNT_RESEND_UNMATCHED), 1u);
        // A deadline that fires again (or late) for an ended request does nothing.
        assembler->OnResendTimeout(key);
        EXPECT_EQ(host->deliveries.size(), 1u);
        EXPECT_EQ(host->Held(), 0u);
    }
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
    ASSERT_EQ(host->timers.size(), 1u);  // asked once more
    Expire(host->timers.begin()->first);
    EXPECT_TRUE(host->deliveries.empty());  // the grab goes on filling it
    for (uint32_t i = 11; i < block.size(); ++i)
        Feed(block[i]);
    ASSERT_EQ(host->deliveries.size(), 1u);
    EXPECT_EQ(Last().info.status, HAL_IMAGE_CONSISTENCY_ERROR);
    EXPECT_EQ(Last().info.bytesReceived, kImage - 1000);
    EXPECT_EQ(host->resends.size(), 2u);
}

// The camera answers a request with "packet unavailable" (0x800C): it no longer has the block, so
// the block is delivered at once, not at the end of the time-out.
TEST_F(AssemblerTest, PacketUnavailableGivesTheBlockUpAtOnce)
{
    Make(true);
    const auto block = MakeBlock(4, kWidth, kHeight, kPacketSize);
    FeedExcept(block, {8, 9, 15});
    FeedExcept(MakeBlock(5, kWidth, kHeight, kPacketSize));
    ASSERT_EQ(host->resends.size(), 2u);
    ASSERT_EQ(host->deliveries.size(), 1u);  // 5; 4 waits
    Feed(Unavailable(4, 30));  // a packet it was not asked for: passed over
    Feed(Unavailable(6, 8));   // another block's
    EXPECT_EQ(host->deliveries.size(), 1u);
    Feed(Unavailable(4, 9));
    ASSERT_EQ(host->deliveries.size(), 2u);
    EXPECT_EQ(Last().info.blockId, 4u);
    EXPECT_EQ(Last().info.status, HAL_IMAGE_CONSISTENCY_ERROR);
    EXPECT_EQ(Last().info.statusFlags[1], 1);
    EXPECT_TRUE(host->timers.empty());
    EXPECT_EQ(Count(GVSP_COUNT_RESEND_GIVEN_UP), 1u);
    EXPECT_EQ(Count(GVSP_COUNT_UNAVAILABLE), 3u);
    EXPECT_EQ(host->Held(), 0u);
}

// The stream thread fell behind (a busy host, a slow build): when block 7's request went out, the
// packets of the blocks after it were already waiting in the socket buffer, and the resent packet
// queues behind them. However many of them the thread works through first, and however long it
// takes over them, block 7 keeps its request until the answer comes.
TEST_F(AssemblerTest, WaitingBlockTakesItsAnswerBehindNewerBlocksTakenLate)
{
    struct Case {
        uint32_t newer;       // blocks taken before the answer
        uint64_t msPerBlock;  // how long the thread takes over each of them
    } cases[] = {{2, 40}, {3, 25}, {6, 10}, {14, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.newer) + " blocks, " + std::to_string(c.msPerBlock) + " ms each");
        Make(true, kImage, 16);
        const auto seven = MakeBlock(7, kWidth, kHeight, kPacketSize);
        FeedExcept(seven, {4});
        ASSERT_EQ(host->resends.size(), 1u);
        for (uint16_t id = 8; id < 8 + c.newer; ++id) {
            Pass(c.msPerBlock);
            FeedExcept(MakeBlock(id, kWidth, kHeight, kPacketSize));
        }
        ASSERT_EQ(host->deliveries.size(), c.newer);  // the newer ones; 7 still waits
        Feed(AsResent(seven[4]));
        ASSERT_EQ(host->deliveries.size(), c.newer + 1);
        EXPECT_EQ(Last().info.blockId, 7u);
        EXPECT_EQ(Last().info.status, HAL_OK);
        EXPECT_TRUE(Last().pixelsMatch);
        EXPECT_EQ(Count(GVSP_COUNT_STALE_BLOCKS), 0u);
        EXPECT_EQ(Count(GVSP_COUNT_RESEND_UNMATCHED), 0u);
        EXPECT_TRUE(host->timers.empty());
    }
}

// Waiting blocks do not hold the stream's buffers hostage: a newer block that finds no free buffer
// gives up the oldest waiting block that lags it by two blocks (staleBlocks) or more, and takes the
// buffer that comes back; one block behind it, a waiting block keeps its buffer. Each new block
// gives up at most one.
TEST_F(AssemblerTest, BlockWithoutBufferGivesUpAWaitingBlockTwoBehindNotOne)
{
    // One buffer: 7 waits with it; 8 finds none (7 lags 1), 9 takes it back from 7.
    Make(true, kImage, 1);
    FeedExcept(MakeBlock(7, kWidth, kHeight, kPacketSize), {4});
    FeedExcept(MakeBlock(8, kWidth, kHeight, kPacketSize));
    EXPECT_TRUE(host->deliveries.empty());
    EXPECT_EQ(Count(GVSP_COUNT_BLOCKS_NO_BUFFER), 1u);
    FeedExcept(MakeBlock(9, kWidth, kHeight, kPacketSize));
    ASSERT_EQ(host->deliveries.size(), 2u);
    EXPECT_EQ(host->deliveries[0].info.blockId, 7u);
    EXPECT_EQ(host->deliveries[0].info.status, HAL_IMAGE_CONSISTENCY_ERROR);
    EXPECT_EQ(host->deliveries[0].info.statusFlags[1], 1);
    EXPECT_EQ(host->deliveries[1].info.blockId, 9u);
    EXPECT_EQ(host->deliveries[1].info.status, HAL_OK);
    EXPECT_EQ(Count(GVSP_COUNT_STALE_BLOCKS), 1u);
    EXPECT_EQ(Count(GVSP_COUNT_BLOCKS_NO_BUFFER), 1u);
    EXPECT_TRUE(host->timers.empty());
    EXPECT_EQ(host->Held(), 0u);

    // The buffers given up do not come back at once (the consumer holds them): each block that
    // finds none gives up one waiting block, the oldest.
    Make(true, kImage, 3);
    host->requeue = false;
    for (uint16_t id = 7; id <= 9; ++id)
        FeedExcept(MakeBlock(id, kWidth, kHeight, kPacketSize), {4});
    EXPECT_TRUE(host->deliveries.empty());
    Feed(MakeBlock(10, kWidth, kHeight, kPacketSize)[0]);
    ASSERT_EQ(host->deliveries.size(), 1u);
    EXPECT_EQ(Last().info.blockId, 7u);
    FeedExcept(MakeBlock(11, kWidth, kHeight, kPacketSize));
    ASSERT_EQ(host->deliveries.size(), 2u);
    EXPECT_EQ(Last().info.blockId, 8u);
    EXPECT_EQ(Count(GVSP_COUNT_STALE_BLOCKS), 2u);
    EXPECT_EQ(Count(GVSP_COUNT_BLOCKS_NO_BUFFER), 2u);
    EXPECT_EQ(host->Held(), 1u);  // 9 still waits for its packet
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
    for (uint32_t i = 0; i <= 3; ++i)
        Feed(b[i]);
    EXPECT_TRUE(host->resends.empty());  // the trailer may only be late
    Feed(b[4]);
    ASSERT_EQ(host->resends.size(), 1u);
    EXPECT_EQ(host->resends[0].block, 65535u);
    EXPECT_EQ(host->resends[0].first, 21u);
    EXPECT_EQ(host->resends[0].last, 21u);  // the leader announced 20 payload packets
    FeedExcept(b, {0, 1, 2, 3, 4});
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

// Blocks of which not one packet came, between the newest block seen and a newer one: the first
// of them is delivered incomplete (a resend may still bring it), each other one is counted lost,
// whether or not the block before them ended with its trailer and across the wrap of the ids
// (65535 is followed by 1), for gaps as long as a receiver held up on a busy host makes. A jump of
// 1000 blocks or more is a new sequence: its gap counts nothing.
TEST_F(AssemblerTest, BlocksLostWholeAreEachDeliveredIncompleteOrCountedLost)
{
    struct Case {
        const char* name;
        std::vector<uint16_t> sent;  // blocks whose packets come, in order
        uint16_t noTrailer;          // of them, the one whose trailer is lost (0: none)
        bool resend;
        std::set<uint64_t> delivered;
        uint64_t lost;
    } cases[] = {
        {"one lost", {4, 6}, 0, false, {4, 5, 6}, 0},
        {"two in a row lost", {4, 7}, 0, false, {4, 5, 7}, 1},
        {"two in a row lost, resend on", {4, 7}, 0, true, {4, 5, 7}, 1},
        {"one lost after a block without its trailer", {4, 6}, 4, false, {4, 5, 6}, 0},
        {"two lost after a block without its trailer", {4, 7}, 4, false, {4, 5, 7}, 1},
        {"three lost after a block without its trailer, resend on", {4, 8}, 4, true, {4, 5, 8}, 2},
        {"lost across the wrap", {65534, 2}, 0, false, {65534, 65535, 2}, 1},
        {"lost across the wrap after a block without its trailer", {65535, 3}, 65535, false, {65535, 1, 3}, 1},
        {"a receiver held up for 500 blocks", {10, 511}, 0, true, {10, 11, 511}, 499},
        {"the widest gap that continues the sequence", {10, 1010}, 0, false, {10, 11, 1010}, 998},
        {"a jump far ahead is a new sequence", {10, 1011}, 0, false, {10, 1011}, 0},
        {"a jump far ahead across the wrap is a new sequence", {65000, 466}, 0, false, {65000, 466}, 0},
        {"ids that start again at 1 from near the wrap are a new sequence", {65000, 1}, 0, false, {65000, 1}, 0},
        {"the wrap to 1 after a few lost blocks continues the sequence", {65530, 1}, 0, false, {65530, 65531, 1}, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Make(c.resend);
        for (const uint16_t id : c.sent) {
            const std::set<uint32_t> skip = id == c.noTrailer ? std::set<uint32_t>{21} : std::set<uint32_t>{};
            FeedExcept(MakeBlock(id, kWidth, kHeight, kPacketSize), skip);
        }
        // What is asked for again never comes: each request is made once more, then given up.
        Pass(5);
        ExpireAll();
        Pass(5);
        std::set<uint64_t> ids;
        for (const auto& d : host->deliveries) {
            EXPECT_TRUE(ids.insert(d.info.blockId).second) << "block " << d.info.blockId << " twice";
            const bool whole = d.info.blockId == c.sent.back() || (d.info.blockId == c.sent.front() && c.noTrailer == 0);
            EXPECT_EQ(d.info.status, whole ? HAL_OK : HAL_IMAGE_CONSISTENCY_ERROR) << d.info.blockId;
        }
        EXPECT_EQ(ids, c.delivered);
        EXPECT_EQ(Count(GVSP_COUNT_BLOCKS_LOST), c.lost);
        EXPECT_EQ(Count(GVSP_COUNT_BLOCKS_NO_BUFFER), 0u);
        // A new sequence delivers no block for its gap.
        EXPECT_EQ(Count(GVSP_COUNT_RESTARTS), c.delivered.size() == c.sent.size() ? 1u : 0u);
        EXPECT_EQ(host->Held(), 0u);
    }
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
        Pass(5);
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

// The trailer's line count stands only when it is non-zero and agrees with the bytes placed (a
// camera that sent fewer lines than its leader announced); otherwise the leader's geometry does.
TEST_F(AssemblerTest, TrailerLineCountIsTakenOnlyWhenTheBytesAgree)
{
    struct Case {
        const char* name;
        uint32_t linesSent;
        uint32_t trailerSizeY;
        bool complete;
        uint32_t height;
    } cases[] = {
        {"size y 0", kHeight, 0, true, kHeight},
        {"size y as announced", kHeight, kHeight, true, kHeight},
        {"fewer lines sent and named", 150, 150, true, 150},
        {"fewer lines named than sent", kHeight, 150, true, kHeight},
        {"more lines named than announced", kHeight, 300, true, kHeight},
        {"fewer lines sent, size y 0", 150, 0, false, kHeight},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const bool resend : {true, false}) {
            Make(resend);
            BlockShape shape;
            shape.width = kWidth;
            shape.height = c.linesSent;
            shape.trailerSizeY = c.trailerSizeY;
            auto block = MakeBlockOf(6, shape, kPacketSize);
            // The leader announces the full height whatever was sent.
            block[0] = MakeBlock(6, kWidth, kHeight, kPacketSize)[0];
            FeedExcept(block);
            Pass(5);
            ASSERT_EQ(host->deliveries.size(), 1u);
            const GvspFrameInfo& i = Last().info;
            EXPECT_EQ(i.status == HAL_OK, c.complete);
            EXPECT_EQ(i.height, c.height);
            EXPECT_EQ(i.width, kWidth);
            EXPECT_EQ(i.bytesReceived, kWidth * c.linesSent);
            if (c.complete) {
                EXPECT_EQ(i.payloadSize, kWidth * c.linesSent);
                EXPECT_TRUE(Last().pixelsMatch);
            } else {
                EXPECT_EQ(i.statusFlags[2], 1);  // the leader does not fit what came
            }
        }
    }
}

// A frame is complete only when exactly the size its leader announces was placed; a leader whose
// geometry does not fit the payload or the buffer makes the frame "inconsistent leader" and
// incomplete, and the geometry reported never describes more bytes than the buffer holds.
TEST_F(AssemblerTest, LeadersThatDoNotFitThePayloadOrTheBufferAreInconsistent)
{
    struct Case {
        const char* name;
        uint32_t width, height;   // the leader's
        uint32_t capacity;        // each buffer's
        uint32_t packetsSent;     // payload packets of 1000 bytes before the trailer
        uint32_t reportedWidth, reportedHeight;
    } cases[] = {
        {"12 packets announced, 6 sent, trailer 7", 100, 120, 12000, 6, 100, 120},
        {"6 packets announced, 12 sent", 100, 60, 12000, 12, 100, 60},
        {"1024 x 64 into 16384 bytes", 1024, 64, 16384, 17, 1024, 16},
        {"width 4294967295", 0xFFFFFFFFu, 1, 16384, 17, 0, 0},
        {"2147483648 x 2", 0x80000000u, 2, 16384, 17, 0, 0},
        {"4294967295 x 4294967295", 0xFFFFFFFFu, 0xFFFFFFFFu, 16384, 17, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const bool resend : {true, false}) {
            Make(resend, c.capacity);
            GvspLeader leader{};
            leader.payloadType = GVSP_PAYLOAD_IMAGE;
            leader.pixelFormat = kMono8;
            leader.width = c.width;
            leader.height = c.height;
            Packet l(64);
            l.resize(gvsp_build_image_leader(l.data(), l.size(), 0, 9, false, leader));
            Feed(l);
            const std::vector<uint8_t> data(1000, 0x77);
            for (uint32_t k = 1; k <= c.packetsSent; ++k) {
                const size_t len = std::min<size_t>(1000, c.capacity - (k - 1) * 1000);
                Packet q(kPacketSize);
                q.resize(gvsp_build_payload(q.data(), q.size(), 0, 9, k, false, data.data(), len));
                Feed(q);
            }
            GvspTrailer trailer{};
            trailer.payloadType = GVSP_PAYLOAD_IMAGE;
            trailer.sizeY = c.height;
            Packet t(64);
            t.resize(gvsp_build_image_trailer(t.data(), t.size(), 0, 9, c.packetsSent + 1, false, trailer));
            Feed(t);
            Pass(5);
            ASSERT_EQ(host->deliveries.size(), 1u);
            const GvspFrameInfo& i = Last().info;
            EXPECT_EQ(i.status, HAL_IMAGE_CONSISTENCY_ERROR);
            EXPECT_TRUE(i.incomplete);
            EXPECT_EQ(i.statusFlags[2], 1);
            EXPECT_EQ(i.width, c.reportedWidth);
            EXPECT_EQ(i.height, c.reportedHeight);
            EXPECT_LE(static_cast<uint64_t>(i.width) * i.height, c.capacity);
            EXPECT_TRUE(host->resends.empty());  // nothing asked for can make it complete
            EXPECT_TRUE(host->GuardsIntact());
        }
    }
}

// A raw-data block is complete when exactly the size its leader announces came; a leader that
// announces an empty payload does not fit a block that brought data.
TEST_F(AssemblerTest, RawDataBlocksCarryExactlyWhatTheirLeaderAnnounces)
{
    struct Case {
        const char* name;
        uint64_t announced;
        bool complete;
    } cases[] = {
        {"3000 bytes announced, 3000 came", 3000, true},
        {"0 bytes announced, 3000 came", 0, false},
        {"2500 bytes announced, 3000 came", 2500, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Make(true);
        GvspLeader leader{};
        leader.payloadType = GVSP_PAYLOAD_IMAGE;
        Packet l(64);
        const size_t header = gvsp_build_image_leader(l.data(), l.size(), 0, 4, false, leader) - GVSP_LEADER_IMAGE_SIZE;
        // The raw-data fields behind the header: payload type, timestamp, payload size.
        hal_store_be16(l.data() + header + 2, GVSP_PAYLOAD_RAW);
        hal_store_be64(l.data() + header + 12, c.announced);
        l.resize(header + GVSP_LEADER_RAW_SIZE);
        Feed(l);
        const std::vector<uint8_t> data(1000, 0x55);
        for (uint32_t k = 1; k <= 3; ++k) {
            Packet q(kPacketSize);
            q.resize(gvsp_build_payload(q.data(), q.size(), 0, 4, k, false, data.data(), data.size()));
            Feed(q);
        }
        GvspTrailer trailer{};
        trailer.payloadType = GVSP_PAYLOAD_RAW;
        Packet t(64);
        t.resize(gvsp_build_image_trailer(t.data(), t.size(), 0, 4, 4, false, trailer));
        Feed(t);
        Pass(5);
        ASSERT_EQ(host->deliveries.size(), 1u);
        const GvspFrameInfo& i = Last().info;
        EXPECT_EQ(i.status == HAL_OK, c.complete);
        EXPECT_EQ(i.bytesReceived, 3000u);
        if (!c.complete) {
            EXPECT_EQ(i.statusFlags[2], 1);
        }
    }
}

// Payloads whose leader gives no size of the whole (chunk data after the image, file, JPEG,
// multi-part): a lost trailer is asked for with the packet ids that exist, at once after the next
// block shows it is lost, and the frame completes with its whole payload.
TEST_F(AssemblerTest, LostTrailerOfAPayloadOfUnknownSizeIsAskedForWithIdsThatExist)
{
    constexpr uint16_t kImageChunks = GVSP_PAYLOAD_IMAGE | GVSP_PAYLOAD_EXTENDED_CHUNK;
    struct Case {
        const char* name;
        uint16_t payloadType;
        uint32_t width, height, extra;  // 1000 bytes per packet
        std::set<uint32_t> lost;
        std::vector<std::pair<uint32_t, uint32_t>> requests;  // in order, each answered
    } cases[] = {
        // 20000 image bytes and 1500 of chunks: 21 full packets, one of 500, trailer 23.
        {"chunks, short last packet", kImageChunks, 100, 200, 1500, {23}, {{23, 23}}},
        // 22000 bytes: the last payload packet is full; 23 surely exists (payload or trailer).
        {"chunks, full last packet", kImageChunks, 100, 200, 2000, {23}, {{23, 23}}},
        {"chunks, last payload packet and trailer", kImageChunks, 100, 200, 2000, {22, 23}, {{22, 22}, {23, 23}}},
        {"chunks, the chunk packets and trailer", kImageChunks, 100, 200, 2000, {21, 22, 23}, {{21, 21}, {22, 22}, {23, 23}}},
        {"JPEG", 0x0006, 0, 0, 15500, {17}, {{17, 17}}},
        {"file, full last packet", 0x0003, 0, 0, 16000, {17}, {{17, 17}}},
        {"multi-part, tail lost", 0x000A, 0, 0, 16000, {15, 16, 17}, {{15, 15}, {16, 16}, {17, 17}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Make(true, 24000);
        BlockShape shape;
        shape.payloadType = c.payloadType;
        shape.width = c.width;
        shape.height = c.height;
        shape.extraBytes = c.extra;
        const auto block = MakeBlockOf(3, shape, kPacketSize);
        FeedExcept(block, c.lost);
        FeedExcept(MakeBlockOf(4, shape, kPacketSize));
        for (size_t n = 0; n < c.requests.size(); ++n) {
            ASSERT_EQ(host->resends.size(), n + 1);
            EXPECT_EQ(host->resends[n].block, 3u);
            EXPECT_EQ(host->resends[n].first, c.requests[n].first);
            EXPECT_EQ(host->resends[n].last, c.requests[n].second);
            Feed(AsResent(block[c.requests[n].first]));
        }
        ASSERT_EQ(host->deliveries.size(), 2u);
        const Delivery& d = host->deliveries[1];
        EXPECT_EQ(d.info.blockId, 3u);
        EXPECT_EQ(d.info.status, HAL_OK);
        EXPECT_EQ(d.info.payloadSize, c.width * c.height + c.extra);
        EXPECT_EQ(d.bytes, BlockPayload(shape, 3));
        EXPECT_EQ(d.info.payloadType, c.payloadType);
        const bool chunks = (c.payloadType & GVSP_PAYLOAD_EXTENDED_CHUNK) != 0;
        EXPECT_EQ(d.info.hasChunkDataSize, chunks);
        if (chunks) {
            EXPECT_EQ(d.info.chunkDataSize, c.width * c.height + c.extra);
            EXPECT_EQ(d.info.width, c.width);
            EXPECT_EQ(d.info.height, c.height);
        }
        EXPECT_TRUE(host->timers.empty());
        EXPECT_EQ(Count(GVSP_COUNT_RESEND_REQUESTED), c.requests.size());
    }
}

// A camera that starts its block ids again while the stream runs (stopped and started) begins a
// new sequence: its blocks are taken, not dropped as late ones of the old sequence.
TEST_F(AssemblerTest, BlockIdsThatStartAgainBeginANewSequence)
{
    struct Case {
        const char* name;
        uint16_t oldFirst, oldLast;  // the first sequence
        uint16_t newFirst;
        std::set<uint32_t> lostOfFirstNew;  // packets of the new sequence's first block lost
        bool resend;
    } cases[] = {
        {"back to 1", 1, 30, 1, {}, false},
        {"back to 1 with resend", 1, 30, 1, {}, true},
        {"back to 1, its leader lost", 1, 30, 1, {0}, true},
        {"back to 1, leader and first packet lost", 1, 30, 1, {0, 1}, true},
        {"back to 5 after 45", 10, 45, 5, {}, false},
        {"back to 1 after 70 (seems newer)", 1, 70, 1, {}, false},
        {"jump far ahead", 100, 110, 9000, {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Make(c.resend, kImage, 6);
        for (uint16_t id = c.oldFirst; id <= c.oldLast; ++id)
            FeedExcept(MakeBlock(id, kWidth, kHeight, kPacketSize));
        const size_t before = host->deliveries.size();
        ASSERT_EQ(before, static_cast<size_t>(c.oldLast - c.oldFirst + 1));
        const auto first = MakeBlock(c.newFirst, kWidth, kHeight, kPacketSize);
        FeedExcept(first, c.lostOfFirstNew);
        for (uint16_t id = c.newFirst + 1; id < c.newFirst + 10; ++id)
            FeedExcept(MakeBlock(id, kWidth, kHeight, kPacketSize));
        for (const auto& r : host->resends) {
            EXPECT_EQ(r.block, c.newFirst);
            for (uint32_t k = r.first; k <= r.last; ++k)
                Feed(AsResent(first[k]));
        }
        Pass(5);
        ASSERT_EQ(host->deliveries.size(), before + 10);
        std::set<uint64_t> ids;
        for (size_t n = before; n < host->deliveries.size(); ++n) {
            const Delivery& d = host->deliveries[n];
            ids.insert(d.info.blockId);
            const bool lossy = d.info.blockId == c.newFirst && !c.lostOfFirstNew.empty();
            if (!lossy || c.resend) {
                EXPECT_EQ(d.info.status, HAL_OK) << d.info.blockId;
                EXPECT_TRUE(d.pixelsMatch) << d.info.blockId;
            }
        }
        EXPECT_EQ(ids.size(), 10u);
        EXPECT_EQ(*ids.begin(), c.newFirst);
        EXPECT_EQ(Count(GVSP_COUNT_RESTARTS), 1u);
        // Without its leader, the first packets of the new sequence are taken for late ones until
        // three of them show the restart.
        EXPECT_EQ(Count(GVSP_COUNT_LATE_BLOCK), c.lostOfFirstNew.count(0) ? 2u : 0u);
    }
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
        std::map<uint16_t, std::vector<Packet>> sent;  // the camera's resend memory: its last blocks
        // The camera answers every request that reached it, most of the time, for the blocks it
        // still holds.
        auto answer = [&] {
            const auto requests = host->resends;
            host->resends.clear();
            for (const auto& r : requests) {
                const auto it = sent.find(r.block);
                if (it == sent.end() || u(rng) < 0.1)
                    continue;
                for (uint32_t k = r.first; k <= r.last && k < it->second.size(); ++k)
                    Feed(AsResent(it->second[k]));
            }
        };
        for (int n = 0; n < kBlocks; ++n) {
            auto block = MakeBlock(id, kWidth, kHeight, kPacketSize);
            sent[id] = block;
            sent.erase(static_cast<uint16_t>(id - 8));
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
            answer();
            if (u(rng) < 0.2)
                ExpireAll();
            now += 5;
            id = id == 0xFFFF ? 1 : static_cast<uint16_t>(id + 1);
        }
        // The end of the stream: the last holes are asked for, answered or timed out.
        for (int round = 0; round < 4; ++round) {
            now += 1000;
            assembler->SetNow(now);
            assembler->Tick();
            answer();
            ExpireAll();
        }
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
