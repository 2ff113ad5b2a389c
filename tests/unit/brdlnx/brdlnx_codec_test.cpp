// The filter driver's request blocks: what the library writes is what the driver reads, and what
// the driver answers is what the library reads, field by field, with distinct values; answers that
// are too short are refused.
#include <gtest/gtest.h>

#include <vector>

#include "hal/src/brdlnxcodec.h"
#include "tests/support/lwfsim/LwfDriver.h"

namespace lwf = tess::lwfsim;

// Checks the codec against the simulated driver, which plays the other end of each exchange.
// Configuration runs from the library's builder into the simulator's parser; completion records
// and statistics run from the simulator's builders into the library's parsers. The small give-back
// and query values have no counterpart there and are compared with literal bytes. The tests share
// no state and can run in any order. A layout change has to be made on both sides, or the field
// comparisons fail.
TEST(BrdlnxCodec, ConfigurationBlockCarriesEveryFieldWhereTheDriverReadsIt)
{
    BrdlnxStreamParams p;
    p.cameraAddress = 0x0A480002;
    p.hostPort = 8881;
    p.frameSize = 1514;
    p.packetsPerImage = 213;
    for (size_t i = 0; i < p.resendFrame.size(); ++i)
        p.resendFrame[i] = static_cast<uint8_t>(0x80 + i);
    // The four bytes differ from one another, so a reversed byte order or a field shifted by one
    // byte changes the value read back.
    p.imageTimeoutMs = 0x01020304;
    p.resendTimeoutMs = 0x0A0B0C0D;
    p.resendEnabled = 1;
    p.resendMaxPackets = 0x00112233;

    // The 0xEE fill stands in for stale memory: a byte the builder leaves unwritten stays 0xEE and
    // fails the zero checks below.
    std::vector<uint8_t> block(BRDLNX_PARAMS_SIZE, 0xEE);
    // ASSERT ends the test here when nothing was built, since the field comparisons would then
    // only report fill bytes.
    ASSERT_EQ(brdlnx_build_stream_params(block.data(), block.size(), p), BRDLNX_PARAMS_SIZE);
    const lwf::StreamConfig c = lwf::ParseConfig(block);
    EXPECT_EQ(c.cameraAddress, p.cameraAddress);
    EXPECT_EQ(c.hostPort, p.hostPort);
    EXPECT_EQ(c.frameSize, p.frameSize);
    EXPECT_EQ(c.packetsPerImage, p.packetsPerImage);
    EXPECT_EQ(c.resendFrame, p.resendFrame);
    EXPECT_EQ(c.imageTimeoutMs, p.imageTimeoutMs);
    EXPECT_EQ(c.resendTimeoutMs, p.resendTimeoutMs);
    EXPECT_EQ(c.resendEnabled, p.resendEnabled);
    EXPECT_EQ(c.resendMaxPackets, p.resendMaxPackets);
    // Address and port in network order; the bytes nobody reads are not left over from before.
    EXPECT_EQ(std::vector<uint8_t>(block.begin(), block.begin() + 6),
              (std::vector<uint8_t>{0x0A, 0x48, 0x00, 0x02, 0x22, 0xB1}));
    // Port 8881 is 0x22B1, hence the bytes 0x22, 0xB1 above. Byte 76 and the tail from byte 90
    // must be written as zeros.
    EXPECT_EQ(block[76], 0);
    for (size_t i = 90; i < block.size(); ++i)
        EXPECT_EQ(block[i], 0) << i;
    // Rebuilding from the parsed fields compares the block as a whole, so a stray byte that the
    // parser skips is found too.
    EXPECT_EQ(block, lwf::BuildConfig(c));

    // With room for one byte less than the block needs, the builder reports 0 bytes.
    EXPECT_EQ(brdlnx_build_stream_params(block.data(), BRDLNX_PARAMS_SIZE - 1, p), 0u);
}

TEST(BrdlnxCodec, CompletionRecordGivesTheBufferStatusAndEveryImageField)
{
    lwf::Frame f;
    // The value needs more than 32 bits: a parser that kept just the low half would return
    // 0x12345678 and lose the 7.
    f.blockId = 0x0000000712345678ull;
    f.status = 5;
    f.width = 1280;
    f.height = 960;
    f.pixelFormat = 0x0110002588776655ull;
    f.payloadType = 0x4001;
    f.timestamp = 0x1122334455667788ull;
    f.offsetX = 16;
    f.offsetY = 24;
    f.paddingX = 3;
    f.paddingY = 9;
    f.hasChunkDataSize = 1;
    f.chunkDataSize = 4444;
    // The payload size is passed separately from the frame: 1280 * 960 at one byte per pixel gives
    // 1228800.
    const std::vector<uint8_t> record = lwf::BuildReceiveInfo(0x00007F1234567890ull, f, 1228800);

    uint64_t address = 0;
    uint32_t status = 0;
    uint8_t imageInfo[BRDLNX_IMAGE_INFO_SIZE] = {};
    // Parsing takes two steps: this call yields the address, the status and the raw image block,
    // which brdlnx_parse_image_info then decodes.
    ASSERT_TRUE(brdlnx_parse_receive_info(record.data(), record.size(), &address, &status, imageInfo));
    EXPECT_EQ(address, 0x00007F1234567890ull);
    EXPECT_EQ(status, 5u);
    BrdlnxImageInfo info;
    ASSERT_TRUE(brdlnx_parse_image_info(imageInfo, sizeof imageInfo, &info));
    EXPECT_EQ(info.blockId, f.blockId);
    EXPECT_EQ(info.timestamp, f.timestamp);
    EXPECT_EQ(info.payloadType, f.payloadType);
    EXPECT_EQ(info.pixelFormat, f.pixelFormat);
    EXPECT_EQ(info.width, f.width);
    EXPECT_EQ(info.height, f.height);
    EXPECT_EQ(info.offsetX, f.offsetX);
    EXPECT_EQ(info.offsetY, f.offsetY);
    EXPECT_EQ(info.paddingX, f.paddingX);
    EXPECT_EQ(info.paddingY, f.paddingY);
    EXPECT_EQ(info.payloadSize, 1228800u);
    EXPECT_EQ(info.hasChunkDataSize, 1u);
    EXPECT_EQ(info.chunkDataSize, f.chunkDataSize);

    // Only what arrived is read: a record cut before its last used byte is refused.
    EXPECT_TRUE(brdlnx_parse_receive_info(record.data(), BRDLNX_RECEIVE_USED, &address, &status, imageInfo));
    EXPECT_FALSE(brdlnx_parse_receive_info(record.data(), BRDLNX_RECEIVE_USED - 1, &address, &status, imageInfo));
    // The image block has a length check of its own, independent of the one on the record around
    // it.
    EXPECT_FALSE(brdlnx_parse_image_info(imageInfo, BRDLNX_IMAGE_INFO_SIZE - 1, &info));
}

TEST(BrdlnxCodec, StatisticsBlockGivesEveryCounterAtItsWidth)
{
    lwf::Stats s;
    // In these values the high digit of a byte tells the counter and the low digit the byte's
    // place in it, so 0x23 in a failure message is the third-highest byte of corruptedPackets.
    s.at20 = 0x0102030405060708ull;
    s.missedPackets = 0x1112131415161718ull;
    s.corruptedPackets = 0x2122232425262728ull;
    s.at44 = 0x3132333435363738ull;
    // This counter, at64 and at92 get 32-bit values among 64-bit ones; confusing the widths would
    // pull in a neighbour's bytes.
    s.at52 = 0x41424344;
    s.at56 = 0x5152535455565758ull;
    s.at64 = 0x61626364;
    s.incompleteImages = 0x7172737475767778ull;
    s.droppedImages = 0x8182838485868788ull;
    s.at84 = 0x9192939495969798ull;
    s.at92 = 0xA1A2A3A4;
    s.retransmittedPackets = 0xB1B2B3B4B5B6B7B8ull;
    s.retransmitFailures = 0xC1C2C3C4C5C6C7C8ull;
    const std::vector<uint8_t> block = lwf::BuildStats(s);

    BrdlnxStreamStats r;
    ASSERT_TRUE(brdlnx_parse_stream_stats(block.data(), block.size(), &r));
    EXPECT_EQ(r.at20, s.at20);
    EXPECT_EQ(r.missedPackets, s.missedPackets);
    EXPECT_EQ(r.corruptedPackets, s.corruptedPackets);
    EXPECT_EQ(r.at44, s.at44);
    EXPECT_EQ(r.at52, s.at52);
    EXPECT_EQ(r.at56, s.at56);
    EXPECT_EQ(r.at64, s.at64);
    EXPECT_EQ(r.incompleteImages, s.incompleteImages);
    EXPECT_EQ(r.droppedImages, s.droppedImages);
    EXPECT_EQ(r.at84, s.at84);
    EXPECT_EQ(r.at92, s.at92);
    EXPECT_EQ(r.retransmittedPackets, s.retransmittedPackets);
    EXPECT_EQ(r.retransmitFailures, s.retransmitFailures);
    // One missing byte is enough for the whole statistics block to be refused.
    EXPECT_FALSE(brdlnx_parse_stream_stats(block.data(), block.size() - 1, &r));
}

TEST(BrdlnxCodec, GiveBackAndQueryValuesAreLittleEndian)
{
    // The lowest byte comes first, unlike the address and port of the configuration block, which
    // are in network order.
    EXPECT_EQ(brdlnx_build_give_back(0x1122334455667788ull),
              (std::array<uint8_t, 8>{0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}));
    EXPECT_EQ(brdlnx_build_query(0xA1B2C3D4u), (std::array<uint8_t, 4>{0xD4, 0xC3, 0xB2, 0xA1}));
    const uint8_t answer[2] = {0x34, 0x12};
    uint16_t value = 0;
    // The bytes 0x34, 0x12 combine as 0x34 + (0x12 << 8) = 0x1234; a single byte is refused below.
    ASSERT_TRUE(brdlnx_parse_query_answer(answer, 2, &value));
    EXPECT_EQ(value, 0x1234);
    EXPECT_FALSE(brdlnx_parse_query_answer(answer, 1, &value));
}
