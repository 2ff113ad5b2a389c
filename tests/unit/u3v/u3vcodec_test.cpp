// Builders and parsers of the USB3 Vision messages and driver blocks: exact bytes of the
// commands, round trips with distinct values, and truncated or inconsistent input.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "hal/src/u3vcodec.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A command is a 12-byte header followed by its parameters, every field little-endian after the
// four prefix characters. The arguments have differing bytes, so a swapped byte order or two
// exchanged fields would show in the comparison.
TEST(U3VCodec, ReadMemCommandBytes)
{
    uint8_t out[U3V_READMEM_CMD_SIZE + 4];
    // The fill of 0xEE marks the four spare bytes, so a write past the 24-byte command becomes
    // visible.
    std::memset(out, 0xEE, sizeof out);
    ASSERT_EQ(u3v_build_readmem_cmd(out, sizeof out, 0xA1B2, 0x0102030405060708ull, 0x1234), 24u);
    // The length field holds 0x000C, the 12 bytes after the header: address (8), two zero bytes
    // and the read length (2). Request id 0xA1B2 therefore ends the header as B2 A1, and read
    // length 0x1234 ends the command as 34 12.
    const Bytes expected = {'U', '3', 'V', 'C', 0x00, 0x40, 0x00, 0x08, 0x0C, 0x00, 0xB2, 0xA1,
                            0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0x00, 0x00, 0x34, 0x12};
    EXPECT_EQ(Bytes(out, out + 24), expected);
    EXPECT_EQ(out[24], 0xEE);  // nothing past the command
    // One byte too little room: the builder reports 0 instead of a shortened command, so callers
    // can take 0 as failure.
    EXPECT_EQ(u3v_build_readmem_cmd(out, 23, 1, 2, 3), 0u);
}

TEST(U3VCodec, WriteMemCommandBytes)
{
    const uint8_t data[3] = {0x11, 0x22, 0x33};
    uint8_t out[32];
    ASSERT_EQ(u3v_build_writemem_cmd(out, sizeof out, 0x0304, 0x1D8, data, 3), 23u);
    // The length field counts the address and the data but not the header: 8 + 3 = 11 (0x0B),
    // which makes 12 + 11 = 23 bytes in all. The data follow the address directly, with no padding
    // to a multiple of four.
    const Bytes expected = {'U', '3', 'V', 'C', 0x00, 0x40, 0x02, 0x08, 0x0B, 0x00, 0x04, 0x03,
                            0xD8, 0x01, 0, 0, 0, 0, 0, 0, 0x11, 0x22, 0x33};
    EXPECT_EQ(Bytes(out, out + 23), expected);
    EXPECT_EQ(u3v_build_writemem_cmd(out, 22, 1, 2, data, 3), 0u);
    std::vector<uint8_t> big(0x10000);
    EXPECT_EQ(u3v_build_writemem_cmd(big.data(), big.size(), 1, 2, big.data(), 0xFFF8), 0u);  // length field overflows
}

// Feeds the builders' output to the one parser that serves both commands; the command id in the
// header tells which of readLength or data and dataSize applies.
TEST(U3VCodec, MemCommandRoundTrip)
{
    uint8_t out[64];
    U3VMemCommand cmd;
    size_t n = u3v_build_readmem_cmd(out, sizeof out, 0x7E21, 0xFEDCBA9876543210ull, 0x0FA3);
    ASSERT_TRUE(u3v_parse_mem_cmd(out, n, &cmd));
    EXPECT_EQ(cmd.header.prefix, U3V_PREFIX_CONTROL);
    EXPECT_EQ(cmd.header.flagsOrStatus, U3V_FLAG_ACK_REQUESTED);
    EXPECT_EQ(cmd.header.commandId, U3V_READMEM_CMD);
    EXPECT_EQ(cmd.header.requestId, 0x7E21);
    EXPECT_EQ(cmd.address, 0xFEDCBA9876543210ull);
    EXPECT_EQ(cmd.readLength, 0x0FA3);

    const uint8_t data[5] = {9, 8, 7, 6, 5};
    n = u3v_build_writemem_cmd(out, sizeof out, 0x1357, 0x0000A5A5C3C30001ull, data, 5);
    ASSERT_TRUE(u3v_parse_mem_cmd(out, n, &cmd));
    EXPECT_EQ(cmd.header.commandId, U3V_WRITEMEM_CMD);
    EXPECT_EQ(cmd.header.requestId, 0x1357);
    EXPECT_EQ(cmd.address, 0x0000A5A5C3C30001ull);
    // Fatal on mismatch, because the next line reads five bytes through cmd.data.
    ASSERT_EQ(cmd.dataSize, 5u);
    EXPECT_EQ(Bytes(cmd.data, cmd.data + 5), Bytes(data, data + 5));
}

// The three acknowledges share u3v_parse_ack, which yields the header and the raw data. The value
// inside a write or pending acknowledge is then taken out by its own accessor, which needs an ack
// that was parsed first.
TEST(U3VCodec, AckRoundTrips)
{
    uint8_t out[64];
    const uint8_t data[6] = {0xA0, 0xB1, 0xC2, 0xD3, 0xE4, 0xF5};
    U3VAck ack;

    size_t n = u3v_build_readmem_ack(out, sizeof out, 0x8003, 0x2468, data, 6);
    // 12 header bytes and 6 data bytes; the header's length field below counts only the 6.
    ASSERT_EQ(n, 18u);
    ASSERT_TRUE(u3v_parse_ack(out, n, &ack));
    // In an acknowledge the field that carries a command's flags holds the status. A non-zero
    // status such as 0x8003 does not make the parse fail, so parsing and judging success are
    // separate steps.
    EXPECT_EQ(ack.header.flagsOrStatus, 0x8003);
    EXPECT_EQ(ack.header.commandId, U3V_READMEM_ACK);
    EXPECT_EQ(ack.header.length, 6);
    EXPECT_EQ(ack.header.requestId, 0x2468);
    ASSERT_EQ(ack.dataSize, 6u);
    EXPECT_EQ(Bytes(ack.data, ack.data + 6), Bytes(data, data + 6));

    uint16_t value = 0;
    n = u3v_build_writemem_ack(out, sizeof out, 0x0001, 0x3579, 0x0ABC);
    ASSERT_EQ(n, U3V_WRITEMEM_ACK_SIZE);
    ASSERT_TRUE(u3v_parse_ack(out, n, &ack));
    EXPECT_EQ(ack.header.commandId, U3V_WRITEMEM_ACK);
    EXPECT_EQ(ack.header.flagsOrStatus, 0x0001);
    EXPECT_EQ(ack.header.requestId, 0x3579);
    ASSERT_TRUE(u3v_ack_bytes_written(ack, &value));
    EXPECT_EQ(value, 0x0ABC);

    n = u3v_build_pending_ack(out, sizeof out, 0x4321, 3500);
    ASSERT_EQ(n, U3V_PENDING_ACK_SIZE);
    ASSERT_TRUE(u3v_parse_ack(out, n, &ack));
    EXPECT_EQ(ack.header.commandId, U3V_PENDING_ACK);
    EXPECT_EQ(ack.header.requestId, 0x4321);
    // The variable still holds 0x0ABC from the write acknowledge, so 3500 can only come from this
    // call.
    ASSERT_TRUE(u3v_ack_pending_timeout(ack, &value));
    EXPECT_EQ(value, 3500);
}

TEST(U3VCodec, StatusSuccessLooksAtTheLowTwelveBits)
{
    EXPECT_TRUE(u3v_status_success(0x0000));
    // Bits 12 to 15 are ignored: 0xF000 & 0x0FFF is 0.
    EXPECT_TRUE(u3v_status_success(0xF000));
    EXPECT_FALSE(u3v_status_success(0x0001));
    // Fails because of bit 11, not the top bit: 0x8800 & 0x0FFF leaves 0x0800.
    EXPECT_FALSE(u3v_status_success(0x8800));
}

TEST(U3VCodec, EventRoundTripAndDataBounds)
{
    uint8_t out[64];
    const uint8_t data[4] = {0x5A, 0x6B, 0x7C, 0x8D};
    size_t n = u3v_build_event(out, sizeof out, 0x0F0E, 0x9001, 0x1122334455667788ull, data, 4);
    // 24 bytes up to and including the timestamp, then 4 of data. The header's length and the
    // event's own size both come to 28 - 12 = 16, since each counts what follows the 12-byte
    // header.
    ASSERT_EQ(n, 28u);
    U3VEvent event;
    ASSERT_TRUE(u3v_parse_event(out, n, &event));
    EXPECT_EQ(event.header.commandId, U3V_EVENT_CMD);
    EXPECT_EQ(event.header.length, 16);
    EXPECT_EQ(event.header.requestId, 0x0F0E);
    EXPECT_EQ(event.eventSize, 16);
    EXPECT_EQ(event.eventId, 0x9001);
    EXPECT_EQ(event.timestamp, 0x1122334455667788ull);
    ASSERT_EQ(event.dataSize, 4u);
    EXPECT_EQ(Bytes(event.data, event.data + 4), Bytes(data, data + 4));

    // A length field that claims more than arrived: the data end with the packet.
    out[8] = 0xFF;
    // Bytes 8 and 12 are the low bytes of the header's length and of the event size. Both now
    // claim 255, so only the packet size limits the data: 27 - 24 = 3 bytes.
    out[12] = 0xFF;
    ASSERT_TRUE(u3v_parse_event(out, n - 1, &event));
    EXPECT_EQ(event.dataSize, 3u);
    // An event size below the header: no data.
    out[12] = 4;
    // The event size is now 4, less than the 12 bytes that precede the data, so subtracting
    // without a check would wrap around. The header's length still claims 255 and does not bring
    // the data back.
    out[13] = 0;
    ASSERT_TRUE(u3v_parse_event(out, n, &event));
    EXPECT_EQ(event.dataSize, 0u);
}

TEST(U3VCodec, LeaderAndTrailerRoundTrips)
{
    U3VLeader leader;
    leader.magic = U3V_MAGIC_LEADER;
    leader.leaderSize = 52;
    leader.blockId = 0x0102030405060708ull;
    leader.payloadType = U3V_PAYLOAD_IMAGE_EXTENDED_CHUNK;
    leader.timestamp = 0x1112131415161718ull;
    leader.pixelFormat = 0x01080001;
    // Width, height and both offsets all differ, so a mix-up between neighbouring fields cannot
    // pass.
    leader.sizeX = 1280;
    leader.sizeY = 1024;
    leader.offsetX = 16;
    leader.offsetY = 32;
    leader.paddingX = 7;
    uint8_t out[64];
    ASSERT_EQ(u3v_build_leader(out, sizeof out, leader), U3V_IMAGE_LEADER_SIZE);
    EXPECT_EQ(Bytes(out, out + 4), (Bytes{'U', '3', 'V', 'L'}));
    U3VLeader back;
    ASSERT_TRUE(u3v_parse_leader(out, U3V_IMAGE_LEADER_SIZE, &back));
    EXPECT_EQ(back.magic, leader.magic);
    EXPECT_EQ(back.leaderSize, leader.leaderSize);
    EXPECT_EQ(back.blockId, leader.blockId);
    EXPECT_EQ(back.payloadType, leader.payloadType);
    EXPECT_EQ(back.timestamp, leader.timestamp);
    EXPECT_EQ(back.pixelFormat, leader.pixelFormat);
    EXPECT_EQ(back.sizeX, leader.sizeX);
    EXPECT_EQ(back.sizeY, leader.sizeY);
    EXPECT_EQ(back.offsetX, leader.offsetX);
    EXPECT_EQ(back.offsetY, leader.offsetY);
    EXPECT_EQ(back.paddingX, leader.paddingX);

    U3VTrailer trailer;
    trailer.magic = U3V_MAGIC_TRAILER;
    trailer.trailerSize = 36;
    trailer.blockId = 0x2122232425262728ull;
    trailer.status = 0xA00B;
    // Needs more than 32 bits, so a builder or parser that cut the size to 32 bits would fail
    // here.
    trailer.validPayloadSize = 0x0000000312345678ull;
    trailer.sizeY = 999;
    trailer.chunkLayoutId = 0xC0FFEE01;
    trailer.hasChunkLayoutId = true;
    ASSERT_EQ(u3v_build_trailer(out, sizeof out, trailer), U3V_TRAILER_CHUNK_SIZE);
    EXPECT_EQ(Bytes(out, out + 4), (Bytes{'U', '3', 'V', 'T'}));
    U3VTrailer tback;
    ASSERT_TRUE(u3v_parse_trailer(out, U3V_TRAILER_CHUNK_SIZE, &tback));
    EXPECT_EQ(tback.magic, trailer.magic);
    EXPECT_EQ(tback.trailerSize, trailer.trailerSize);
    EXPECT_EQ(tback.blockId, trailer.blockId);
    EXPECT_EQ(tback.status, trailer.status);
    EXPECT_EQ(tback.validPayloadSize, trailer.validPayloadSize);
    EXPECT_EQ(tback.sizeY, trailer.sizeY);
    EXPECT_EQ(tback.chunkLayoutId, trailer.chunkLayoutId);
    EXPECT_TRUE(tback.hasChunkLayoutId);
    // Without the chunk layout id the trailer is shorter and says so.
    ASSERT_TRUE(u3v_parse_trailer(out, U3V_TRAILER_SIZE, &tback));
    // The bytes are the same as before and trailerSize in them is still 36; the length passed in
    // decides whether the id is present. As tback is reused, the 0 below also shows that the
    // parser clears the id left by the previous call.
    EXPECT_FALSE(tback.hasChunkLayoutId);
    EXPECT_EQ(tback.chunkLayoutId, 0u);
    EXPECT_EQ(tback.validPayloadSize, trailer.validPayloadSize);
}

TEST(U3VCodec, DriverBlockRoundTrips)
{
    uint8_t out[48];
    std::memset(out, 0xEE, sizeof out);
    ASSERT_EQ(u3v_build_stream_request(out, sizeof out, 0x00400000, 0x00012345, 0x00007F0012345678ull), 40u);
    // Four zero bytes come first, then the block's own size, 40, as a little-endian 32-bit value.
    EXPECT_EQ(Bytes(out, out + 8), (Bytes{0, 0, 0, 0, 40, 0, 0, 0}));
    EXPECT_EQ(out[40], 0xEE);
    U3VStreamRequestFields stream;
    ASSERT_TRUE(u3v_parse_stream_request(out, 40, &stream));
    EXPECT_EQ(stream.blockSize, 40u);
    EXPECT_EQ(stream.transferLength, 0x00400000u);
    EXPECT_EQ(stream.bytesTransferred, 0x00012345u);
    EXPECT_EQ(stream.bufferAddress, 0x00007F0012345678ull);

    U3VControlRequestFields control;
    control.requestType = 2;
    control.request = 3;
    control.value = 0x0102;
    control.index = 0x81;
    control.length = 0x0304;
    control.data = 0x0506070809ull;
    ASSERT_EQ(u3v_build_control_request(out, sizeof out, control), 24u);
    // Type and request take 32 bits each, value, index and length 16 bits each. Two zero bytes
    // then fill up to offset 16, where the 64-bit data field starts: 16 + 8 = 24.
    EXPECT_EQ(Bytes(out, out + 16), (Bytes{2, 0, 0, 0, 3, 0, 0, 0, 0x02, 0x01, 0x81, 0, 0x04, 0x03, 0, 0}));
    U3VControlRequestFields back;
    ASSERT_TRUE(u3v_parse_control_request(out, 24, &back));
    EXPECT_EQ(back.requestType, 2u);
    EXPECT_EQ(back.request, 3u);
    EXPECT_EQ(back.value, 0x0102);
    EXPECT_EQ(back.index, 0x81);
    EXPECT_EQ(back.length, 0x0304);
    EXPECT_EQ(back.data, 0x0506070809ull);
}

// Every parser refuses every length below its layout, and the command parser inconsistent fields.
TEST(U3VCodec, MalformedInput)
{
    // The lambdas below drop the parsed result, because only the verdict matters; minimum is the
    // shortest length that the parser must accept.
    struct Case {
        std::string name;
        size_t minimum;
        std::function<bool(const uint8_t*, size_t)> parse;
    };
    const std::vector<Case> cases = {
        {"ack", U3V_HEADER_SIZE, [](const uint8_t* b, size_t n) { U3VAck a; return u3v_parse_ack(b, n, &a); }},
        {"event", U3V_EVENT_HEADER_SIZE, [](const uint8_t* b, size_t n) { U3VEvent e; return u3v_parse_event(b, n, &e); }},
        {"leader", U3V_IMAGE_LEADER_SIZE, [](const uint8_t* b, size_t n) { U3VLeader l; return u3v_parse_leader(b, n, &l); }},
        {"trailer", U3V_TRAILER_SIZE, [](const uint8_t* b, size_t n) { U3VTrailer t; return u3v_parse_trailer(b, n, &t); }},
        {"stream request", U3V_STREAM_REQUEST_SIZE,
         [](const uint8_t* b, size_t n) { U3VStreamRequestFields f; return u3v_parse_stream_request(b, n, &f); }},
        {"control request", U3V_CONTROL_REQUEST_SIZE,
         [](const uint8_t* b, size_t n) { U3VControlRequestFields f; return u3v_parse_control_request(b, n, &f); }},
        {"readmem command", U3V_READMEM_CMD_SIZE, [](const uint8_t* b, size_t n) {
             U3VMemCommand c;
             return u3v_parse_mem_cmd(b, n, &c);
         }},
    };
    // The command parser also checks the fields, so it gets a prefix of a valid command rather
    // than filler; a refusal is then due to the missing bytes.
    uint8_t cmd[U3V_READMEM_CMD_SIZE];
    u3v_build_readmem_cmd(cmd, sizeof cmd, 1, 2, 3);
    for (const Case& c : cases) {
        // The parsed copy lives on the heap at its exact length, so a read past it is caught by ASan.
        const bool isCommand = c.name == "readmem command";
        for (size_t n = 0; n < c.minimum; ++n) {
            std::vector<uint8_t> bytes(n, 0x5A);
            if (isCommand && n != 0)
                std::memcpy(bytes.data(), cmd, n);
            EXPECT_FALSE(c.parse(n == 0 ? nullptr : bytes.data(), n)) << c.name << " with " << n << " bytes";
        }
        std::vector<uint8_t> full(c.minimum, 0x5A);
        if (isCommand)
            std::memcpy(full.data(), cmd, sizeof cmd);
        // At exactly the minimum length the filler is accepted by all parsers but the command one,
        // even with 0x5A5A5A5A as prefix or magic: they judge the length, not the content.
        EXPECT_TRUE(c.parse(full.data(), full.size())) << c.name;
        EXPECT_FALSE(c.parse(nullptr, c.minimum)) << c.name << " without bytes";
    }

    U3VMemCommand parsed;
    uint8_t bad[U3V_READMEM_CMD_SIZE];
    std::memcpy(bad, cmd, sizeof bad);
    // Byte 6 is the low byte of the command id. Each case starts from a fresh copy of the valid
    // command, so just one field is wrong at a time.
    bad[6] = 0x01;  // command id 0x0801 is an acknowledge
    EXPECT_FALSE(u3v_parse_mem_cmd(bad, sizeof bad, &parsed));
    std::memcpy(bad, cmd, sizeof bad);
    bad[8] = 13;  // READMEM data length must be 12
    EXPECT_FALSE(u3v_parse_mem_cmd(bad, sizeof bad, &parsed));
    const uint8_t data[4] = {1, 2, 3, 4};
    uint8_t write[24];
    const size_t n = u3v_build_writemem_cmd(write, sizeof write, 1, 2, data, 4);
    EXPECT_FALSE(u3v_parse_mem_cmd(write, n - 1, &parsed));  // length field says more than arrived
    // The length must cover at least the 8 address bytes; at 7 the data size would be negative.
    // All 24 bytes are passed, so the field alone causes the refusal.
    write[8] = 7;  // below the address
    EXPECT_FALSE(u3v_parse_mem_cmd(write, n, &parsed));

    // Acknowledge data shorter than the fields they carry.
    U3VAck ack;
    uint8_t wack[U3V_WRITEMEM_ACK_SIZE];
    u3v_build_writemem_ack(wack, sizeof wack, 0, 1, 4);
    // The header is whole, so the parse succeeds with 15 - 12 = 3 data bytes; it is the accessors
    // that find the value incomplete.
    ASSERT_TRUE(u3v_parse_ack(wack, 15, &ack));
    uint16_t value = 0x7777;
    EXPECT_FALSE(u3v_ack_bytes_written(ack, &value));
    EXPECT_FALSE(u3v_ack_pending_timeout(ack, &value));
    // A failing accessor leaves the caller's variable untouched.
    EXPECT_EQ(value, 0x7777);
    // A read acknowledge whose length field claims more than arrived: the data stop at the bytes.
    uint8_t rack[20];
    const uint8_t four[4] = {1, 2, 3, 4};
    u3v_build_readmem_ack(rack, sizeof rack, 0, 1, four, 4);
    rack[8] = 200;
    ASSERT_TRUE(u3v_parse_ack(rack, 16, &ack));
    EXPECT_EQ(ack.dataSize, 4u);
    // The header keeps the claimed length as received, so code that walks the data must go by
    // dataSize: 16 - 12 = 4, not 200.
    EXPECT_EQ(ack.header.length, 200);
}

}  // namespace
