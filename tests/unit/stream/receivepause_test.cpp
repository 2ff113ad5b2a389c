// The sizes of the receive paths: the socket path's pause after a short batch, never longer than
// half the granted receive buffer carries at the arrival rate, at most 2 ms (the ring's 8 ms, or
// 32 ms once the pace inside the current block is known, up to the block's end), and none where it
// would be too short to matter or the rate is not known yet; the pace inside a block; the packet
// ring's layout.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "hal/src/gvspring.h"
#include "hal/src/gvspsocket.h"

namespace {

TEST(ShortBatchPause, FitsInHalfTheGrantedBuffer)
{
    constexpr double k10GbE = 1.19;   // payload bytes per nanosecond of 10 GbE at 9000-byte packets
    constexpr double k1GbE = 0.119;
    const struct {
        const char* name;
        uint32_t buffer;
        double rate;
        bool resend;
        long expected;
    } cases[] = {
        {"8 MiB at 10 GbE", 8u << 20, k10GbE, false, 2000000},
        {"8 MiB at 10 GbE, resends outstanding", 8u << 20, k10GbE, true, 100000},
        {"the default limit at 1 GbE", 212992, k1GbE, false, static_cast<long>(106496 / k1GbE)},
        {"32 MiB at 1 GbE", 32u << 20, k1GbE, false, 2000000},
        {"the default limit at 10 GbE", 212992, k10GbE, false, static_cast<long>(106496 / k10GbE)},
        {"16 KiB at 10 GbE: too short to wait", 16384, k10GbE, false, 0},
        {"rate not known yet", 8u << 20, 0, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const long pause = GvspShortBatchPauseNs(c.buffer, c.rate, c.resend);
        EXPECT_NEAR(pause, c.expected, 1);
        EXPECT_LE(pause * c.rate, c.buffer / 2.0 + 1);
    }
}

// The packet ring waits longer (each wait saves wake-ups), but never past the block's end, nor
// longer than half the ring carries, nor while resend answers are due.
TEST(ShortBatchPause, TheRingWaitsLongerUpToTheBlocksEnd)
{
    constexpr double k1GbE = 0.119;
    constexpr double k10GbE = 1.19;
    const struct {
        const char* name;
        uint64_t room;
        double rate;
        bool resend;
        uint64_t left;
        long expected;
    } cases[] = {
        {"18 MiB ring at 1 GbE, block end unknown", 18u << 20, k1GbE, false, UINT64_MAX, 8000000},
        {"18 MiB ring at 1 GbE, 4 MiB of the block to come", 18u << 20, k1GbE, false, 4u << 20, 8000000},
        {"18 MiB ring at 1 GbE, 100 KB of the block to come", 18u << 20, k1GbE, false, 100000,
         static_cast<long>(100000 / k1GbE)},
        {"18 MiB ring at 1 GbE, the block's data all came", 18u << 20, k1GbE, false, 0, 0},
        {"18 MiB ring at 1 GbE, resends outstanding", 18u << 20, k1GbE, true, UINT64_MAX, 100000},
        {"8 MiB ring at 10 GbE: half the ring", 8u << 20, k10GbE, false, UINT64_MAX,
         static_cast<long>((4u << 20) / k10GbE)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(GvspShortBatchPauseNs(c.room, c.rate, c.resend, kGvspRingPauseNs, c.left), c.expected, 1);
    }
}

// The pace inside a block comes from two looks into the same block; a new block, one begun again
// or none at all starts over, so that the gaps between blocks never lower it.
TEST(BlockPace, MeasuresOnlyInsideOneBlock)
{
    const struct {
        const char* name;
        uint64_t nowNs, left, blockId;
        double expected;
    } looks[] = {
        {"first look into block 7", 1000000, 4000000, 7, 0},
        {"1 ms later, 119 000 bytes less to come", 2000000, 3881000, 7, 0.119},
        {"3 ms from the first look, 1.19 MB less", 4000000, 2810000, 7, (4000000.0 - 2810000) / 3000000},
        {"nothing new at the next look: the same pace", 4000000, 2810000, 7,
         (4000000.0 - 2810000) / 3000000},
        {"block 8 after a 60 ms gap, less of it to come than of 7: a first look", 64000000, 2500000, 8, 0},
        {"block 8, 1 ms on at 10 GbE", 65000000, 1310000, 8, 1.19},
        {"block 8 begun again (more to come than before)", 66000000, 1400000, 8, 0},
        {"no block", 67000000, UINT64_MAX, 0, 0},
        {"block 8 once more after none: a first look", 68000000, 3000000, 8, 0},
        {"no time passed since the first look", 68000000, 2900000, 8, 0},
    };
    GvspBlockPace pace;
    for (const auto& l : looks) {
        SCOPED_TRACE(l.name);
        EXPECT_NEAR(pace.Look(l.nowNs, l.left, l.blockId), l.expected, 1e-9);
    }
}

// What the system charges a datagram against the socket buffer (as measured on this kernel: 2304
// bytes for a 1500-byte packet, 16640 for 9000), and what a grant then holds of the stream's data:
// at the default limit, 25 datagrams of 9000 bytes, 224 KB where the buffer's size alone says 416.
TEST(SocketRoom, FollowsWhatTheSystemChargesEachDatagram)
{
    const struct {
        uint32_t packet, granted;
        uint32_t charge, data;
    } cases[] = {
        {1500, 425984, 2304, 184 * 1472},
        {9000, 425984, 16640, 25 * 8972},
        {9000, 33554432, 16640, 2016 * 8972},
        {9000, 16384, 16640, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.packet) + " bytes, " + std::to_string(c.granted) + " granted");
        EXPECT_EQ(GvspDatagramCharge(c.packet), c.charge);
        EXPECT_EQ(GvspSocketRoomFor(c.granted, c.charge, c.packet).dataBytes, c.data);
    }
}

}  // namespace

namespace {

// The packet ring holds four images, within 8 to 64 MiB, in at least 64 blocks: at a slow rate the
// kernel hands each block over after its retire time, so the block count is what carries a stream
// thread that is held up.
TEST(PacketRingSize, FourImagesInAtLeastSixtyFourBlocks)
{
    const struct {
        const char* name;
        uint32_t image, packet;
        uint32_t blockBytes, blocks;
    } cases[] = {
        {"a small image: the least ring, small blocks", 640 * 480, 1500, 128u << 10, 64},
        {"4 MiB at 9000 bytes", 4u << 20, 9000, 256u << 10, 66},
        {"a large image: the most ring, large blocks", 64u << 20, 1500, 1u << 20, 64},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const GvspRingSize size = GvspRingSizeFor(c.image, c.packet);
        EXPECT_EQ(size.blockBytes, c.blockBytes);
        EXPECT_EQ(size.blockCount, c.blocks);
        EXPECT_GE(uint64_t{size.blockBytes} * size.blockCount, 4ull * std::min<uint64_t>(c.image, 16u << 20));
    }
}

}  // namespace
