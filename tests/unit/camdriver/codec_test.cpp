/*
 * Checks the functions that turn camera driver structures into byte blocks and back. The tests
 * mostly follow one path: fill a structure with values that differ from field to field, build the
 * block, look at a few bytes by absolute offset, parse the block and compare. The byte checks
 * matter because a builder and parser that agreed on the same wrong offset would still pass the
 * round trip. They pin little-endian fields, except the async data, which goes out big-endian.
 * Other tests hand the parsers short or hand-made input and expect a refusal or a decoded value.
 * The tests share no state.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "hal/src/camdrivercodec.h"

using namespace camdrv;

TEST(CamDriverCodec, AsyncBlockRoundTripKeepsEveryFieldAndSendsDataBigEndian)
{
    // Every field gets its own value, so two swapped fields cannot cancel out in the comparison
    // below. byteCount matches the data: 3 quadlets of 4 bytes are 12.
    AsyncHeader h;
    h.rawMode = 0x11111111;
    h.getGeneration = 0x22222222;
    h.nodeId = 0xFFC3;
    h.offsetHigh = 0xFFFE;
    h.offsetLow = 0xF0F00614;
    h.byteCount = 12;
    h.blockSize = 0x33333333;
    h.flags = 8;
    h.generation = 0x44444444;
    const uint32_t data[3] = {0x01020304, 0xA0B0C0D0, 0x0000FF01};
    std::vector<uint8_t> block = BuildAsyncBlock(h, data, 3);
    // 36 bytes of header, 12 of data and 4 spare bytes make 52.
    ASSERT_EQ(block.size(), 52u);
    EXPECT_EQ(block[20], 12);  // byte count, little-endian
    // offsetLow 0xF0F00614 starts at byte 16 with its lowest byte, so 0x14 comes first and 0xF0
    // last, at byte 19.
    EXPECT_EQ(block[16], 0x14);
    EXPECT_EQ(block[19], 0xF0);
    // The same quadlets with their highest byte first: 0x0000FF01 becomes 0, 0, 0xFF, 1, whatever
    // the host's own order.
    const uint8_t wire[12] = {1, 2, 3, 4, 0xA0, 0xB0, 0xC0, 0xD0, 0, 0, 0xFF, 1};
    EXPECT_EQ(std::memcmp(block.data() + 36, wire, 12), 0);
    // The OR is zero only if all four bytes are.
    EXPECT_EQ(block[48] | block[49] | block[50] | block[51], 0);  // spare

    AsyncHeader back;
    ASSERT_TRUE(ParseAsyncHeader(block.data(), block.size(), &back));
    EXPECT_EQ(back.rawMode, h.rawMode);
    EXPECT_EQ(back.getGeneration, h.getGeneration);
    EXPECT_EQ(back.nodeId, h.nodeId);
    EXPECT_EQ(back.offsetHigh, h.offsetHigh);
    EXPECT_EQ(back.offsetLow, h.offsetLow);
    EXPECT_EQ(back.byteCount, h.byteCount);
    EXPECT_EQ(back.blockSize, h.blockSize);
    EXPECT_EQ(back.flags, h.flags);
    EXPECT_EQ(back.generation, h.generation);
    uint32_t out[3] = {};
    // The parser undoes the byte swap, so the caller gets host-order quadlets again.
    ASSERT_TRUE(ParseAsyncData(block.data(), block.size(), 3, out));
    EXPECT_EQ(out[0], data[0]);
    EXPECT_EQ(out[1], data[1]);
    EXPECT_EQ(out[2], data[2]);
}

TEST(CamDriverCodec, ShortBlocksAreRefusedWithoutReadingPastThem)
{
    // A null data pointer is accepted with a nonzero count; the block still has its full size, 36
    // + 8 + 4 = 48.
    std::vector<uint8_t> block = BuildAsyncBlock(AsyncHeader{}, nullptr, 2);
    ASSERT_EQ(block.size(), 48u);
    AsyncHeader h;
    uint32_t q[3] = {};
    // One byte less than the 36-byte header.
    EXPECT_FALSE(ParseAsyncHeader(block.data(), 35, &h));
    EXPECT_FALSE(ParseAsyncData(block.data(), 43, 2, q));   // the second quadlet is cut
    // 36 + 2 * 4 = 44 bytes are enough: the parser does not ask for the 4 spare bytes at the end.
    EXPECT_TRUE(ParseAsyncData(block.data(), 44, 2, q));
    // Four quadlets would need 36 + 16 = 52 bytes and the block has 48, so the count is checked
    // against the size given.
    EXPECT_FALSE(ParseAsyncData(block.data(), block.size(), 4, q));
    // 0x40000000 quadlets of 4 bytes are 2^32 bytes, which does not fit 32 bits. Size 0 reports
    // this, and the builder then returns an empty block.
    EXPECT_EQ(AsyncBlockSize(0x40000000u), 0u);  // would overflow the size
    EXPECT_TRUE(BuildAsyncBlock(AsyncHeader{}, nullptr, 0x40000000u).empty());

    // Filled with 0xAB rather than zero. The explicit sizes below are each one byte short of what
    // that parser needs or below its block's length, and a refusal has to come from the size
    // alone.
    std::vector<uint8_t> small(87, 0xAB);
    ConfigInfoBlock c;
    EXPECT_FALSE(ParseConfigInfo(small.data(), small.size(), &c));
    uint32_t v = 0;
    uint16_t w = 0;
    EXPECT_FALSE(ParseMaxSpeed(small.data(), small.size(), &v));
    EXPECT_FALSE(ParseUsbDescriptor(small.data(), 17, &w));
    EXPECT_FALSE(ParseBusInfo(small.data(), 11, &v, &v, &v));
    EXPECT_FALSE(ParseNodeInfo(small.data(), 7, &v, &w));
    IsoRequest r;
    EXPECT_FALSE(ParseIsoRequestBlock(small.data(), small.size(), &r));
    GrabBlock g;
    EXPECT_FALSE(ParseGrabBlock(small.data(), 79, &g));
}

TEST(CamDriverCodec, ConfigInfoRoundTripKeepsTheDriverLocations)
{
    ConfigInfoBlock b;
    b.headerAddress = 0x1122334455667788ull;
    b.unitDirSize = 0x101;
    b.unitDirAddress = 0x2233445566778899ull;
    b.nodeId = 0xFFC7;
    // Each byte depends on its index, and the two locations start from different values, so a
    // shifted copy or an exchange of the two arrays shows up.
    for (size_t i = 0; i < b.unitDirLocation.size(); ++i) b.unitDirLocation[i] = static_cast<uint8_t>(0x30 + i);
    b.unitDepDirSize = 0x202;
    b.unitDepDirAddress = 0x33445566778899AAull;
    for (size_t i = 0; i < b.unitDepDirLocation.size(); ++i)
        b.unitDepDirLocation[i] = static_cast<uint8_t>(0x50 + i);
    b.vendorLeafSize = 0x303;
    b.vendorLeafAddress = 0x445566778899AABBull;
    b.modelLeafSize = 0x404;
    b.modelLeafAddress = 0x5566778899AABBCCull;
    auto bytes = BuildConfigInfo(b);
    // 0xC7 is the low byte of nodeId 0xFFC7, and 0x03 can only come from vendorLeafSize 0x303.
    // Together they fix the layout on both sides of the location arrays.
    EXPECT_EQ(bytes[24], 0xC7);
    EXPECT_EQ(bytes[60], 0x03);
    ConfigInfoBlock back;
    ASSERT_TRUE(ParseConfigInfo(bytes.data(), bytes.size(), &back));
    EXPECT_EQ(back.headerAddress, b.headerAddress);
    EXPECT_EQ(back.unitDirSize, b.unitDirSize);
    EXPECT_EQ(back.unitDirAddress, b.unitDirAddress);
    EXPECT_EQ(back.nodeId, b.nodeId);
    EXPECT_EQ(back.unitDirLocation, b.unitDirLocation);
    EXPECT_EQ(back.unitDepDirSize, b.unitDepDirSize);
    EXPECT_EQ(back.unitDepDirAddress, b.unitDepDirAddress);
    EXPECT_EQ(back.unitDepDirLocation, b.unitDepDirLocation);
    EXPECT_EQ(back.vendorLeafSize, b.vendorLeafSize);
    EXPECT_EQ(back.vendorLeafAddress, b.vendorLeafAddress);
    EXPECT_EQ(back.modelLeafSize, b.modelLeafSize);
    EXPECT_EQ(back.modelLeafAddress, b.modelLeafAddress);
}

TEST(CamDriverCodec, SpeedAndNodeBlocks)
{
    auto speed = BuildMaxSpeed(0xFFC2);
    EXPECT_EQ(speed[0], 1);
    // The node id 0xFFC2 lies at bytes 264 and 265, low byte first.
    EXPECT_EQ(speed[264], 0xC2);
    EXPECT_EQ(speed[265], 0xFF);
    // The answer comes back in the place where the request held the node id: the bytes 0x00, 0x10
    // read as mask 0x1000.
    speed[264] = 0x00;
    speed[265] = 0x10;
    uint32_t mask = 0;
    ASSERT_TRUE(ParseMaxSpeed(speed.data(), speed.size(), &mask));
    EXPECT_EQ(mask, 0x1000u);

    // A USB device descriptor is 18 bytes long, has type 1 and holds its USB version at offset 2,
    // low byte first: 0x10, 0x03 is 0x0310.
    uint8_t descriptor[18] = {18, 1, 0x10, 0x03};
    uint16_t bcd = 0;
    ASSERT_TRUE(ParseUsbDescriptor(descriptor, sizeof descriptor, &bcd));
    EXPECT_EQ(bcd, 0x0310);

    auto async = BuildAsyncSpeed(0x2);
    EXPECT_EQ(async[0], 2);
    EXPECT_EQ(async[4], 0);

    auto node = BuildNodeInfo(0x5, 0xABCD);
    uint32_t flags = 0;
    uint16_t field = 0;
    ASSERT_TRUE(ParseNodeInfo(node.data(), node.size(), &flags, &field));
    EXPECT_EQ(flags, 5u);
    EXPECT_EQ(field, 0xABCD);

    // Three little-endian words. The second, 2, 1, 0, 0, is 0x102; the third has its top bit set,
    // which must survive as an unsigned value.
    uint8_t bus[12] = {1, 0, 0, 0, 2, 1, 0, 0, 3, 0, 0, 0x80};
    uint32_t a = 0, b = 0, c = 0;
    ASSERT_TRUE(ParseBusInfo(bus, sizeof bus, &a, &b, &c));
    EXPECT_EQ(a, 1u);
    EXPECT_EQ(b, 0x102u);
    EXPECT_EQ(c, 0x80000003u);
}

// In PCI configuration space, byte 0x34 points to the first capability; each one starts with its
// id and the offset of the next. Id 0x10 is PCI Express, whose link status lies 0x12 bytes in and
// holds the speed in its low four bits.
TEST(CamDriverCodec, PcieLinkSpeedFollowsTheCapabilityListWithinBounds)
{
    struct Case {
        const char* name;
        std::vector<std::pair<uint32_t, uint8_t>> bytes;  // offset, value
        bool found;
        uint32_t speed;
    };
    // In the second entry case the walk goes 0x34, 0x40, 0x60 and reads 0x60 + 0x12 = 0x72, where
    // 0x22 gives speed 2. The loop entry points to itself, so the walk has to be bounded. From
    // 0xFC the link status would be at 0x10E, beyond the 256 bytes.
    const std::vector<Case> cases = {
        {"second entry", {{0x34, 0x40}, {0x40, 0x05}, {0x41, 0x60}, {0x60, 0x10}, {0x72, 0x22}}, true, 2},
        {"first entry", {{0x34, 0x50}, {0x50, 0x10}, {0x62, 0x41}}, true, 1},
        {"no capability", {{0x34, 0x00}}, false, 0},
        {"list without it", {{0x34, 0x40}, {0x40, 0x05}, {0x41, 0x00}}, false, 0},
        {"loop", {{0x34, 0x40}, {0x40, 0x05}, {0x41, 0x40}}, false, 0},
        {"link status past the end", {{0x34, 0xFC}, {0xFC, 0x10}}, false, 0},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> space(256, 0);
        for (auto [offset, value] : c.bytes) space[offset] = value;
        // 0xEE is no speed used here; it must still be there after a failure, since the parser
        // writes its output only on success.
        uint32_t speed = 0xEE;
        EXPECT_EQ(ParsePcieLinkSpeed(space.data(), space.size(), &speed), c.found) << c.name;
        EXPECT_EQ(speed, c.found ? c.speed : 0xEEu) << c.name;
    }
    // The space ends just before offset 0x34, so even the list pointer cannot be read.
    uint8_t tiny[0x34] = {};
    uint32_t speed = 0;
    EXPECT_FALSE(ParsePcieLinkSpeed(tiny, sizeof tiny, &speed));
}

TEST(CamDriverCodec, StreamBlocksRoundTrip)
{
    IsoRequest r;
    // Several values repeat the decimal digits of the field's name as hexadecimal, such as 0x116
    // for word116, which keeps the fields distinct.
    r.word0 = 0xFFFFFFF1;
    r.channel = 0x13;
    r.speedMask = 0x2000;
    r.speedMask2 = 0x1000;
    r.word64 = 0x64;
    r.value7 = 0x7777;
    r.value8 = 0x8888;
    r.word88 = 0x88;
    r.word92 = 0x92;
    r.word96 = 0x96;
    r.bytesPerTransfer = 0x12345;
    r.word116 = 0x116;
    r.word120 = 0x120;
    r.packetSize = 0x124;
    r.refused = 0x128;
    r.transfersInFlight = 0x136;
    r.nodeField = 0x3A;
    r.option = IsoOptionByte(true);
    auto bytes = BuildIsoRequestBlock(r);
    // The option byte for true is 0xE1, at offset 142; 0x36 at offset 136 is the low byte of
    // transfersInFlight 0x136.
    EXPECT_EQ(bytes[142], 0xE1);
    EXPECT_EQ(bytes[136], 0x36);
    IsoRequest back;
    ASSERT_TRUE(ParseIsoRequestBlock(bytes.data(), bytes.size(), &back));
    EXPECT_EQ(back.word0, r.word0);
    EXPECT_EQ(back.channel, r.channel);
    EXPECT_EQ(back.speedMask, r.speedMask);
    EXPECT_EQ(back.speedMask2, r.speedMask2);
    EXPECT_EQ(back.word64, r.word64);
    EXPECT_EQ(back.value7, r.value7);
    EXPECT_EQ(back.value8, r.value8);
    EXPECT_EQ(back.word88, r.word88);
    EXPECT_EQ(back.word92, r.word92);
    EXPECT_EQ(back.word96, r.word96);
    EXPECT_EQ(back.bytesPerTransfer, r.bytesPerTransfer);
    EXPECT_EQ(back.word116, r.word116);
    EXPECT_EQ(back.word120, r.word120);
    EXPECT_EQ(back.packetSize, r.packetSize);
    EXPECT_EQ(back.refused, r.refused);
    EXPECT_EQ(back.transfersInFlight, r.transfersInFlight);
    EXPECT_EQ(back.nodeField, r.nodeField);
    EXPECT_EQ(back.option, r.option);
    EXPECT_EQ(IsoOptionByte(false), 0xF0);

    auto start = BuildStartBlockBytes(0x0105, 0x21);
    EXPECT_EQ(start[8], 0x05);
    EXPECT_EQ(start[9], 0x01);
    EXPECT_EQ(start[10], 0x21);
    // 0xDE is the bitwise complement of the 0x21 before it. The grab block below shows the same
    // pattern: 0xF6 at byte 39 is the complement of channel 0x09.
    EXPECT_EQ(start[11], 0xDE);

    GrabBlock g;
    g.timestamp = 0x0102030405060708ull;
    g.address = 0x1112131415161718ull;
    g.perTransfer = 0x21222324;
    g.flags = 3;
    g.length = 0x31323334;
    g.nodeField = 0x0007;
    g.channel = 0x09;
    g.status = 23;
    g.bytesFilled = 0x41424344;
    auto grab = BuildGrabBlock(g);
    EXPECT_EQ(grab[39], 0xF6);
    GrabBlock gb;
    ASSERT_TRUE(ParseGrabBlock(grab.data(), grab.size(), &gb));
    EXPECT_EQ(gb.timestamp, g.timestamp);
    EXPECT_EQ(gb.address, g.address);
    EXPECT_EQ(gb.perTransfer, g.perTransfer);
    EXPECT_EQ(gb.flags, g.flags);
    EXPECT_EQ(gb.length, g.length);
    EXPECT_EQ(gb.nodeField, g.nodeField);
    EXPECT_EQ(gb.channel, g.channel);
    EXPECT_EQ(gb.status, g.status);
    EXPECT_EQ(gb.bytesFilled, g.bytesFilled);
}
