// GVSP packets: every kind built and parsed back with distinct non-zero fields, and parsers that
// refuse what is too short.
#include <gtest/gtest.h>

#include <vector>

#include "hal/src/gvspcodec.h"

namespace {

// Checks the GVSP packet codec by building headers, image leaders, image trailers and payload
// packets into stack buffers and comparing what the parsers return with what went in. A packet is
// a header of 8 bytes (standard) or 20 (extended), then a body, so a reader parses the header
// first and starts the body parser just past it. Builders return the bytes written, or 0 when the
// buffer is too small; parsers return a status and fill an output struct. Lengths one byte below a
// limit pin each size check.
TEST(GvspCodec, HeaderRoundTripStandardAndExtended)
{
    for (const bool extended : {false, true}) {
        GvspHeader h{};
        h.status = 0x0100;
        // A standard header has 16 bits for the block id and 24 for the packet id, so those values
        // fill no more; the extended ones use the full 64 and 32 bits to expose truncation.
        h.blockId = extended ? 0x1122334455667788ull : 0xA1B2;
        h.format = GVSP_FORMAT_PAYLOAD;
        h.packetId = extended ? 0x89ABCDEFu : 0x00C3D4E5u;
        h.extended = extended;
        // The 8 standard bytes have no room for flags, so they must come back as 0.
        h.flags = extended ? 0x0F0E : 0;
        uint8_t buf[32];
        const size_t n = gvsp_build_header(buf, sizeof buf, h);
        ASSERT_EQ(n, extended ? 20u : 8u);
        GvspHeader back{};
        ASSERT_EQ(gvsp_parse_header(buf, n, &back), GVSP_PARSE_OK);
        EXPECT_EQ(back.status, h.status);
        EXPECT_EQ(back.blockId, h.blockId);
        EXPECT_EQ(back.format, h.format);
        EXPECT_EQ(back.packetId, h.packetId);
        EXPECT_EQ(back.extended, extended);
        EXPECT_EQ(back.flags, h.flags);
        EXPECT_EQ(back.headerSize, n);
        // For the extended form this leaves 19 bytes, more than a whole standard header, so the
        // parser has to choose the needed size by form.
        EXPECT_EQ(gvsp_parse_header(buf, n - 1, &back), GVSP_PARSE_SHORT);
    }
    // Wire bytes of a standard header, written out by hand.
    const uint8_t wire[8] = {0x00, 0x00, 0x12, 0x34, 0x03, 0x05, 0x06, 0x07};
    GvspHeader h{};
    // A byte-order mistake shared by builder and parser would survive the round trip; fixed bytes
    // catch it. Here 12 34 is the block id, 03 the format and 05 06 07 the packet id.
    ASSERT_EQ(gvsp_parse_header(wire, 8, &h), GVSP_PARSE_OK);
    EXPECT_EQ(h.blockId, 0x1234u);
    EXPECT_EQ(h.packetId, 0x050607u);
    EXPECT_EQ(h.format, 3u);
    EXPECT_EQ(gvsp_parse_header(nullptr, 8, &h), GVSP_PARSE_SHORT);
}

TEST(GvspCodec, LeaderRoundTrip)
{
    GvspLeader l{};
    l.payloadType = GVSP_PAYLOAD_IMAGE;
    l.timestamp = 0x0A0B0C0D0E0F1011ull;
    l.pixelFormat = 0x01100003;
    l.width = 0x1234;
    l.height = 0x2345;
    l.offsetX = 0x11;
    l.offsetY = 0x22;
    l.paddingX = 0x33;
    l.paddingY = 0x44;
    uint8_t buf[64];
    const size_t n = gvsp_build_image_leader(buf, sizeof buf, 0, 0x4321, false, l);
    // 8 header bytes plus a 36-byte image leader.
    ASSERT_EQ(n, 44u);
    GvspHeader h{};
    ASSERT_EQ(gvsp_parse_header(buf, n, &h), GVSP_PARSE_OK);
    EXPECT_EQ(h.format, GVSP_FORMAT_LEADER);
    EXPECT_EQ(h.packetId, 0u);
    GvspLeader back{};
    ASSERT_EQ(gvsp_parse_leader(buf + 8, n - 8, &back), GVSP_PARSE_OK);
    EXPECT_TRUE(back.hasImage);
    EXPECT_EQ(back.payloadType, l.payloadType);
    EXPECT_EQ(back.timestamp, l.timestamp);
    EXPECT_EQ(back.pixelFormat, l.pixelFormat);
    EXPECT_EQ(back.width, l.width);
    EXPECT_EQ(back.height, l.height);
    EXPECT_EQ(back.offsetX, l.offsetX);
    EXPECT_EQ(back.offsetY, l.offsetY);
    EXPECT_EQ(back.paddingX, l.paddingX);
    EXPECT_EQ(back.paddingY, l.paddingY);
    // Bits 16 to 23 of the pixel format hold the bits per pixel: 0x10 in 0x01100003 is 16.
    EXPECT_EQ(gvsp_pixel_bits(back.pixelFormat), 16u);
    // One byte less than the 36 of an image leader, then one less than the 12 common bytes.
    EXPECT_EQ(gvsp_parse_leader(buf + 8, 35, &back), GVSP_PARSE_SHORT);
    EXPECT_EQ(gvsp_parse_leader(buf + 8, 11, &back), GVSP_PARSE_SHORT);

    // A raw-data leader carries a 64-bit payload size where an image has its pixel format.
    uint8_t raw[20] = {0, 0, 0x00, 0x02, 1, 2, 3, 4, 5, 6, 7, 8, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05};
    ASSERT_EQ(gvsp_parse_leader(raw, sizeof raw, &back), GVSP_PARSE_OK);
    // The struct still comes from the image leader, so the parser must clear this flag itself.
    EXPECT_FALSE(back.hasImage);
    // The value needs more than 32 bits, so reading only the low half of the field would fail.
    EXPECT_EQ(back.payloadSize, 0x0102030405ull);
    EXPECT_EQ(gvsp_parse_leader(raw, 19, &back), GVSP_PARSE_SHORT);

    // A chunk-data leader carries only the common fields; its size comes with the trailer.
    const uint8_t chunk[12] = {0, 0, 0x00, 0x04, 1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(gvsp_parse_leader(chunk, sizeof chunk, &back), GVSP_PARSE_OK);
    EXPECT_EQ(back.payloadType, GVSP_PAYLOAD_CHUNK);
    EXPECT_EQ(back.timestamp, 0x0102030405060708ull);
    EXPECT_EQ(back.payloadSize, 0u);
}

TEST(GvspCodec, TrailerRoundTrip)
{
    for (const bool chunk : {false, true}) {
        GvspTrailer t{};
        t.payloadType = chunk ? (GVSP_PAYLOAD_IMAGE | GVSP_PAYLOAD_EXTENDED_CHUNK) : GVSP_PAYLOAD_IMAGE;
        t.sizeY = 0x00ABCDEF;
        t.chunkDataLength = chunk ? 0x1357 : 0;
        t.chunkLayoutId = chunk ? 0x2468 : 0;
        t.hasChunk = chunk;
        uint8_t buf[64];
        const size_t n = gvsp_build_image_trailer(buf, sizeof buf, 0x0100, 0x7777, 0x123456, true, t);
        // The trailer's type and line count take 8 bytes; chunk length and layout id add 8 more,
        // giving 28 or 36 in all.
        ASSERT_EQ(n, 20u + (chunk ? 16u : 8u));
        GvspHeader h{};
        ASSERT_EQ(gvsp_parse_header(buf, n, &h), GVSP_PARSE_OK);
        EXPECT_TRUE(h.extended);
        EXPECT_EQ(h.packetId, 0x123456u);
        EXPECT_EQ(h.blockId, 0x7777u);
        EXPECT_EQ(h.status, 0x0100);
        GvspTrailer back{};
        ASSERT_EQ(gvsp_parse_trailer(buf + h.headerSize, n - h.headerSize, &back), GVSP_PARSE_OK);
        EXPECT_EQ(back.payloadType, t.payloadType);
        EXPECT_TRUE(back.hasSizeY);
        EXPECT_EQ(back.sizeY, t.sizeY);
        EXPECT_EQ(back.hasChunk, chunk);
        EXPECT_EQ(back.chunkDataLength, t.chunkDataLength);
        EXPECT_EQ(back.chunkLayoutId, t.chunkLayoutId);
        EXPECT_EQ(gvsp_parse_trailer(buf + h.headerSize, 3, &back), GVSP_PARSE_SHORT);
        // Four bytes are a trailer without its line count.
        ASSERT_EQ(gvsp_parse_trailer(buf + h.headerSize, 4, &back), GVSP_PARSE_OK);
        // The full parse above set this flag in the same struct, so a short trailer has to reset
        // it.
        EXPECT_FALSE(back.hasSizeY);
    }
}

TEST(GvspCodec, PayloadCopiesItsDataAndRefusesWhatDoesNotFit)
{
    const std::vector<uint8_t> data = {9, 8, 7, 6, 5};
    uint8_t buf[16] = {};
    // 8 header bytes plus 5 of data.
    ASSERT_EQ(gvsp_build_payload(buf, sizeof buf, 0, 0x0102, 0x030405, false, data.data(), data.size()), 13u);
    EXPECT_EQ(buf[4], GVSP_FORMAT_PAYLOAD);
    EXPECT_EQ(std::vector<uint8_t>(buf + 8, buf + 13), data);
    // One byte short of the 13 needed.
    EXPECT_EQ(gvsp_build_payload(buf, 12, 0, 1, 1, false, data.data(), data.size()), 0u);
    // The extended header alone takes 20 bytes, more than the 16 available.
    EXPECT_EQ(gvsp_build_payload(buf, sizeof buf, 0, 1, 1, true, data.data(), data.size()), 0u);
}

}  // namespace
