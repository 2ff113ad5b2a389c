// GVCP builders against hand-written wire bytes, parsers against hand-written acknowledges, and
// every parser against truncated and inconsistent datagrams. All field values are non-zero and
// distinct, so a field written or read with the wrong width, offset or byte order shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "hal/src/gvcpcodec.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Builds with a buffer exactly as large as the result and checks the builder reports that size;
// a builder that writes past it is caught by the sanitizers.
Bytes Build(size_t size, const std::function<size_t(uint8_t*, size_t)>& build)
{
    // The 0xEE fill exposes a byte the builder skips, a reserved zero field included, which a
    // zeroed buffer would hide. The size check is an EXPECT because gtest's ASSERT macros cannot
    // be used in a function that returns a value.
    Bytes out(size, 0xEE);
    EXPECT_EQ(build(out.data(), out.size()), size);
    return out;
}

// Appends big-endian fields: the tests' own writer, independent of the codec's helpers.
struct Wire {
    // Each setter appends to b and returns the same object, so calls chain in wire order and a
    // datagram reads left to right.
    Bytes b;
    Wire& u8(uint8_t v) { b.push_back(v); return *this; }
    // The high byte goes first, so u16(0x1234) appends 0x12, 0x34. u32 splits into two u16 calls,
    // which leaves byte order decided in these two lines alone.
    Wire& u16(uint16_t v) { return u8(uint8_t(v >> 8)).u8(uint8_t(v)); }
    Wire& u32(uint32_t v) { return u16(uint16_t(v >> 16)).u16(uint16_t(v)); }
    Wire& zeros(size_t n) { b.insert(b.end(), n, 0); return *this; }
    // Writes a fixed-width field: the text is zero-padded on the right, or cut at width. Text of
    // exactly width bytes leaves no room for a terminator.
    Wire& text(const std::string& s, size_t width)
    {
        Bytes f(width, 0);
        std::memcpy(f.data(), s.data(), std::min(width, s.size()));
        b.insert(b.end(), f.begin(), f.end());
        return *this;
    }
    Wire& raw(const Bytes& v) { b.insert(b.end(), v.begin(), v.end()); return *this; }
};

// Eight header bytes. The length counts only the payload behind them and is taken as given, never
// computed, so that a test can state one that disagrees with its bytes.
Bytes AckHeader(uint16_t status, uint16_t ack, uint16_t length, uint16_t id)
{
    // The chain returns a reference to a temporary. Copying b out as the result is fine, but
    // keeping a reference to it past this statement would dangle.
    return Wire().u16(status).u16(ack).u16(length).u16(id).b;
}

TEST(GvcpBuild, CommandsHaveTheirWireLayout)
{
    // The lambdas in the table capture these arrays by reference. Build runs each lambda at once,
    // so the references are used only while the arrays live.
    const uint32_t values[3] = {0x11223344u, 0x55667788u, 0x99AABBCCu};
    const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const uint8_t payload[3] = {0xA1, 0xB2, 0xC3};

    // Both byte strings are complete before the loop below starts. A wrong size reported by a
    // builder therefore fails inside Build, where the case name is not known, while wrong bytes
    // fail in the loop with the name.
    struct Case {
        const char* name;
        Bytes built;
        Bytes expected;
    };
    // The length field leaves out the 8 header bytes: three registers read give 3 * 4 = 12, three
    // written give 3 * (4 + 4) = 24 because each value travels with its address, and WRITEMEM
    // gives 4 + 8 = 12. Register addresses are derived from the first one in steps of 4.
    const Case cases[] = {
        {"READREG", Build(gvcp_readreg_cmd_size(3),
                          [&](uint8_t* o, size_t c) { return gvcp_build_readreg(o, c, 0x1234, 0x0A00, 3); }),
         Wire().u8(0x42).u8(0x01).u16(0x0080).u16(12).u16(0x1234)
             .u32(0x0A00).u32(0x0A04).u32(0x0A08).b},
        {"WRITEREG", Build(gvcp_writereg_cmd_size(3),
                           [&](uint8_t* o, size_t c) { return gvcp_build_writereg(o, c, 0xBEEF, 0x0938, values, 3); }),
         Wire().u8(0x42).u8(0x01).u16(0x0082).u16(24).u16(0xBEEF)
             .u32(0x0938).u32(0x11223344).u32(0x093C).u32(0x55667788).u32(0x0940).u32(0x99AABBCC).b},
        {"READMEM", Build(GVCP_READMEM_CMD_SIZE,
                          [&](uint8_t* o, size_t c) { return gvcp_build_readmem(o, c, 0x0102, 0x00012340, 0x01F4); }),
         Wire().u8(0x42).u8(0x01).u16(0x0084).u16(8).u16(0x0102).u32(0x00012340).u16(0).u16(0x01F4).b},
        // A WRITEMEM of 8 bytes at 0xA000.
        {"WRITEMEM", Build(gvcp_writemem_cmd_size(8),
                           [&](uint8_t* o, size_t c) { return gvcp_build_writemem(o, c, 0x0304, 0xA000, data, 8); }),
         Wire().u8(0x42).u8(0x01).u16(0x0086).u16(12).u16(0x0304).u32(0xA000)
             .raw(Bytes(data, data + 8)).b},
        {"DISCOVERY", Build(GVCP_DISCOVERY_CMD_SIZE,
                            [&](uint8_t* o, size_t c) { return gvcp_build_discovery(o, c, 0x0506); }),
         Wire().u8(0x42).u8(0x11).u16(0x0002).u16(0).u16(0x0506).b},
        {"FORCEIP", Build(GVCP_FORCEIP_CMD_SIZE,
                          [&](uint8_t* o, size_t c) {
                              // The MAC is passed as its upper 16 and lower 32 bits. Each of the
                              // three IPv4 values sits behind 12 zero bytes, so the payload is 8 +
                              // 3 * 16 = 56 bytes.
                              return gvcp_build_forceip(o, c, 0x0708, 0x0A0B, 0x0C0D0E0F, 0xC0A80A14,
                                                        0xFFFFFF00, 0xC0A80A01);
                          }),
         Wire().u8(0x42).u8(0x01).u16(0x0004).u16(56).u16(0x0708)
             .u16(0).u16(0x0A0B).u32(0x0C0D0E0F).zeros(12).u32(0xC0A80A14).zeros(12)
             .u32(0xFFFFFF00).zeros(12).u32(0xC0A80A01).b},
        {"ACTION immediate", Build(GVCP_HEADER_SIZE + 12,
                                   [&](uint8_t* o, size_t c) {
                                       // A time of 0 means immediate: the time field is left out
                                       // altogether, the length stays 12 and flag bit 0x80 is
                                       // clear.
                                       return gvcp_build_action(o, c, 0x090A, 0x10203040, 0x50607080, 0x90A0B0C0, 0);
                                   }),
         Wire().u8(0x42).u8(0x01).u16(0x0100).u16(12).u16(0x090A)
             .u32(0x10203040).u32(0x50607080).u32(0x90A0B0C0).b},
        {"ACTION scheduled", Build(GVCP_ACTION_CMD_MAX_SIZE,
                                   [&](uint8_t* o, size_t c) {
                                       // A non-zero time adds 8 bytes, upper word first, which
                                       // raises the length from 12 to 20 and sets 0x80 in the flag
                                       // byte, giving 0x81.
                                       return gvcp_build_action(o, c, 0x0B0C, 0x10203040, 0x50607080, 0x90A0B0C0,
                                                                0x0102030405060708ull);
                                   }),
         Wire().u8(0x42).u8(0x81).u16(0x0100).u16(20).u16(0x0B0C)
             .u32(0x10203040).u32(0x50607080).u32(0x90A0B0C0).u32(0x01020304).u32(0x05060708).b},
        // Packet ids carry 24 bits; the upper byte is cleared.
        {"PACKETRESEND", Build(GVCP_PACKETRESEND_CMD_SIZE,
                               [&](uint8_t* o, size_t c) {
                                   // The first packet id has its upper byte set to show the
                                   // masking, 0xFF123456 becoming 0x00123456. The last one already
                                   // fits in 24 bits and must pass unchanged.
                                   return gvcp_build_packetresend(o, c, 0x0D0E, 0x0002, 0xABCD, 0xFF123456, 0x00654321);
                               }),
         Wire().u8(0x42).u8(0x00).u16(0x0040).u16(12).u16(0x0D0E)
             .u16(0x0002).u16(0xABCD).u32(0x00123456).u32(0x00654321).b},
        // The acknowledge of an EVENT command with request id 7.
        {"EVENT_ACK", Build(GVCP_ACK_HEADER_SIZE,
                            [&](uint8_t* o, size_t c) { return gvcp_build_ack(o, c, GVCP_EVENT_ACK, 7, 0); }),
         Bytes{0x00, 0x00, 0x00, 0xC1, 0x00, 0x00, 0x00, 0x07}},
        {"ack with status", Build(GVCP_ACK_HEADER_SIZE,
                                  [&](uint8_t* o, size_t c) { return gvcp_build_ack(o, c, GVCP_EVENTDATA_ACK, 0x1357, 0x8006); }),
         Bytes{0x80, 0x06, 0x00, 0xC3, 0x00, 0x00, 0x13, 0x57}},
        {"any command", Build(GVCP_HEADER_SIZE + 3,
                              [&](uint8_t* o, size_t c) { return gvcp_build_cmd(o, c, 0x0123, 0x45, 0x6789, payload, 3); }),
         Wire().u8(0x42).u8(0x45).u16(0x0123).u16(3).u16(0x6789).u8(0xA1).u8(0xB2).u8(0xC3).b},
    };
    // EXPECT lets the loop go on after a mismatch, so one run reports every builder that is wrong.
    for (const Case& c : cases)
        EXPECT_EQ(c.built, c.expected) << c.name;
}

TEST(GvcpBuild, ResendFrameTemplate)
{
    // The camera is the destination. Its MAC therefore leads the Ethernet header, while its IP
    // address comes second in the IP header, after the host's.
    const uint8_t cameraMac[6] = {0x00, 0x11, 0x1C, 0x0A, 0x0B, 0x0C};
    const uint8_t hostMac[6] = {0x02, 0x42, 0xAC, 0x11, 0x22, 0x33};
    uint8_t frame[GVCP_RESEND_FRAME_SIZE];
    std::memset(frame, 0xEE, sizeof frame);
    // The result is the length of the prepared part, not of the whole frame, although the capacity
    // passed in covers the whole frame.
    ASSERT_EQ(gvcp_build_resend_frame(frame, sizeof frame, cameraMac, hostMac, 0x0A010203, 0x0A010001,
                                      0x1072, 3),
              GVCP_RESEND_FRAME_TEMPLATE);
    // The lengths already describe the finished request: GVCP payload 12, UDP 8 + 8 + 12 = 28, IP
    // 20 + 28 = 48. The template itself stops after the first two payload bytes, at 14 + 20 + 8 +
    // 8 + 2 = 52 bytes.
    const Bytes expected = Wire()
        .raw(Bytes(cameraMac, cameraMac + 6)).raw(Bytes(hostMac, hostMac + 6)).u16(0x0800)
        .u8(0x45).u8(0).u16(48).u16(0).u16(0).u8(64).u8(17).u16(0)
        .u32(0x0A010001).u32(0x0A010203)
        .u16(0x1072).u16(3956).u16(28).u16(0)
        .u8(0x42).u8(0).u16(0x0040).u16(12).u16(0)
        .u16(3).b;
    EXPECT_EQ(Bytes(frame, frame + GVCP_RESEND_FRAME_TEMPLATE), expected);
    // The part that the driver fills per request is left alone.
    for (size_t i = GVCP_RESEND_FRAME_TEMPLATE; i < GVCP_RESEND_FRAME_SIZE; ++i)
        EXPECT_EQ(frame[i], 0xEE) << i;
    // The capacity is checked against the full frame. One byte less is refused with 0 even though
    // the template alone would fit, since the rest is filled in later in the same buffer.
    EXPECT_EQ(gvcp_build_resend_frame(frame, GVCP_RESEND_FRAME_SIZE - 1, cameraMac, hostMac, 1, 2, 3, 0), 0u);
}

TEST(GvcpBuild, RefusesWhatDoesNotFitOrCannotBeSent)
{
    // With 64 bytes, the cases that pass sizeof buf have ample room, so their refusal can only
    // come from the arguments. The others pass a capacity one byte, or one field, too small.
    uint8_t buf[64];
    const uint32_t values[2] = {1, 2};
    const uint8_t data[8] = {};
    struct Case {
        const char* name;
        size_t result;
    };
    // The length field has 16 bits: 0x4000 registers need 65536 payload bytes, one more than it
    // can hold, while 0x3FFF would need 65532. That case claims SIZE_MAX bytes of room so that the
    // capacity check cannot be what refuses it; a builder that accepted it would write far past
    // buf.
    const Case cases[] = {
        {"READREG one byte short", gvcp_build_readreg(buf, gvcp_readreg_cmd_size(2) - 1, 1, 0, 2)},
        {"READREG of no register", gvcp_build_readreg(buf, sizeof buf, 1, 0, 0)},
        {"READREG beyond the length field", gvcp_build_readreg(buf, SIZE_MAX, 1, 0, 0x4000)},
        {"WRITEREG one byte short", gvcp_build_writereg(buf, gvcp_writereg_cmd_size(2) - 1, 1, 0, values, 2)},
        {"WRITEREG without values", gvcp_build_writereg(buf, sizeof buf, 1, 0, nullptr, 2)},
        {"READMEM one byte short", gvcp_build_readmem(buf, GVCP_READMEM_CMD_SIZE - 1, 1, 0, 4)},
        {"WRITEMEM of a part word", gvcp_build_writemem(buf, sizeof buf, 1, 0, data, 6)},
        {"WRITEMEM of nothing", gvcp_build_writemem(buf, sizeof buf, 1, 0, data, 0)},
        {"WRITEMEM one byte short", gvcp_build_writemem(buf, gvcp_writemem_cmd_size(8) - 1, 1, 0, data, 8)},
        {"DISCOVERY one byte short", gvcp_build_discovery(buf, GVCP_DISCOVERY_CMD_SIZE - 1, 1)},
        {"FORCEIP one byte short", gvcp_build_forceip(buf, GVCP_FORCEIP_CMD_SIZE - 1, 1, 1, 2, 3, 4, 5)},
        {"scheduled ACTION in room for immediate", gvcp_build_action(buf, GVCP_HEADER_SIZE + 12, 1, 1, 2, 3, 4)},
        {"PACKETRESEND one byte short", gvcp_build_packetresend(buf, GVCP_PACKETRESEND_CMD_SIZE - 1, 1, 0, 1, 2, 3)},
        {"ack one byte short", gvcp_build_ack(buf, GVCP_ACK_HEADER_SIZE - 1, GVCP_EVENT_ACK, 1, 0)},
        {"command without its payload", gvcp_build_cmd(buf, sizeof buf, 0x80, 1, 1, nullptr, 4)},
        {"no buffer", gvcp_build_discovery(nullptr, 64, 1)},
    };
    // A size of 0 is the builders' only sign of refusal, so a caller has to test for it before
    // sending.
    for (const Case& c : cases)
        EXPECT_EQ(c.result, 0u) << c.name;
}

// A discovery acknowledge with a distinct value in every field.
Bytes DiscoveryAck(uint16_t status = 0, uint16_t id = 0x0F0E)
{
    // The fields must add up to the 248 stated in the header: 8 for versions and mode, 8 for the
    // MAC part, 8 for the IP options, 3 * 16 for the addresses and 3 * 32 + 48 + 2 * 16 for the
    // texts. Changing a width here means changing that number too.
    Wire w;
    w.raw(AckHeader(status, GVCP_DISCOVERY_ACK, 248, id))
        .u16(0x0102).u16(0x0304).u32(0x80000005)          // versions, device mode
        .u16(0).u16(0x0A0B).u32(0x0C0D0E0F)               // MAC
        .u32(0x00000007).u32(0x00000006)                  // IP configuration options, current
        .zeros(12).u32(0xC0A80A14)                        // current IP
        .zeros(12).u32(0xFFFFFF00)                        // subnet mask
        .zeros(12).u32(0xC0A80A01)                        // gateway
        .text("Quillory", 32).text("OM2-GV5000", 32).text("1.2.3", 32)
        .text(std::string(48, 'M'), 48)                   // fills its field, no terminator
        .text("2147483650", 16).text("line-3", 16);
    return w.b;
}

TEST(GvcpParse, DiscoveryAckFillsEveryField)
{
    const Bytes d = DiscoveryAck();
    // 8 header bytes and 248 of payload. This checks the hand-written datagram itself before the
    // parser is judged by it.
    ASSERT_EQ(d.size(), 256u);
    HALDiscoveryAck a;
    // Stale content stands in for a reused structure: a field the parser fails to write keeps 0x5A
    // bytes and fails its check below.
    std::memset(&a, 0x5A, sizeof a);
    ASSERT_EQ(gvcp_parse_discovery_ack(d.data(), d.size(), "MAC_0242ac112233", &a), GVCP_PARSE_OK);
    EXPECT_EQ(a.specVersionMajor, 0x0102);
    EXPECT_EQ(a.specVersionMinor, 0x0304);
    EXPECT_EQ(a.deviceMode, 0x80000005u);
    EXPECT_EQ(a.macAddressHigh, 0x0A0B);
    EXPECT_EQ(a.macAddressLow, 0x0C0D0E0Fu);
    EXPECT_EQ(a.ipConfigOptions, 7u);
    EXPECT_EQ(a.ipConfigCurrent, 6u);
    EXPECT_EQ(a.currentIpAddress, 0xC0A80A14u);
    EXPECT_EQ(a.currentSubnetMask, 0xFFFFFF00u);
    EXPECT_EQ(a.defaultGateway, 0xC0A80A01u);
    // Comparing all 32 bytes covers the padding as well: 8 characters and 24 zeros. The shorter
    // comparisons below stop at the first zero byte.
    EXPECT_EQ(std::string(a.manufacturerName, 32), std::string("Quillory") + std::string(24, '\0'));
    EXPECT_EQ(std::string(a.modelName), "OM2-GV5000");
    EXPECT_EQ(std::string(a.deviceVersion), "1.2.3");
    // This text fills its field without a terminator, so the length has to be given; reading it as
    // a C string would run on into whatever follows.
    EXPECT_EQ(std::string(a.manufacturerInfo, 48), std::string(48, 'M'));
    EXPECT_EQ(std::string(a.serialNumber), "2147483650");
    EXPECT_EQ(std::string(a.userDefinedName), "line-3");
    // 4 + 12 characters fill the 16-byte field exactly, again with no terminator.
    EXPECT_EQ(std::string(a.interfaceName, 16), "MAC_0242ac112233");

    // A shorter interface text is zero-padded; none leaves the field zero.
    ASSERT_EQ(gvcp_parse_discovery_ack(d.data(), d.size(), "MAC_0", &a), GVCP_PARSE_OK);
    EXPECT_EQ(std::string(a.interfaceName, 16), std::string("MAC_0") + std::string(11, '\0'));
    ASSERT_EQ(gvcp_parse_discovery_ack(d.data(), d.size(), nullptr, &a), GVCP_PARSE_OK);
    EXPECT_EQ(std::string(a.interfaceName, 16), std::string(16, '\0'));
}

TEST(GvcpParse, AcknowledgesWithPayload)
{
    GvcpAckHeader h;
    // The status is an error code, yet parsing succeeds. The result tells only whether the
    // datagram is well formed; the caller must look at the status separately.
    const Bytes hdr = AckHeader(0x8006, 0x0081, 0, 0xFEDC);
    ASSERT_EQ(gvcp_parse_ack_header(hdr.data(), hdr.size(), &h), GVCP_PARSE_OK);
    EXPECT_EQ(h.status, 0x8006);
    EXPECT_EQ(h.acknowledge, 0x0081);
    EXPECT_EQ(h.length, 0);
    EXPECT_EQ(h.ackId, 0xFEDC);

    const Bytes rr = Wire().raw(AckHeader(0, GVCP_READREG_ACK, 8, 0x2468))
                         .u32(0xDEADBEEF).u32(0x01234567).b;
    uint32_t values[2] = {};
    ASSERT_EQ(gvcp_parse_readreg_ack(rr.data(), rr.size(), 2, values), GVCP_PARSE_OK);
    EXPECT_EQ(values[0], 0xDEADBEEFu);
    EXPECT_EQ(values[1], 0x01234567u);
    // The values pointer may be null when only the validity of the acknowledge matters.
    EXPECT_EQ(gvcp_parse_readreg_ack(rr.data(), rr.size(), 2, nullptr), GVCP_PARSE_OK);

    // The length covers the echoed address and the data, 4 + 6. Memory bytes must come out in the
    // order they arrived, unlike register values, which are converted from big-endian. Six bytes
    // also show that a read acknowledge need not carry whole words.
    const Bytes rm = Wire().raw(AckHeader(0, GVCP_READMEM_ACK, 4 + 6, 0x1357))
                         .u32(0xF3000000).u8(0xEF).u8(0xBE).u8(0xAF).u8(0xDE).u8(0x11).u8(0x22).b;
    uint32_t address = 0;
    uint8_t data[6] = {};
    ASSERT_EQ(gvcp_parse_readmem_ack(rm.data(), rm.size(), &address, data, 6), GVCP_PARSE_OK);
    EXPECT_EQ(address, 0xF3000000u);
    EXPECT_EQ(Bytes(data, data + 6), (Bytes{0xEF, 0xBE, 0xAF, 0xDE, 0x11, 0x22}));

    const Bytes pa = Wire().raw(AckHeader(0, GVCP_PENDING_ACK, 4, 0x0C0D)).u16(0).u16(500).b;
    uint16_t wait = 0;
    ASSERT_EQ(gvcp_parse_pending_ack(pa.data(), pa.size(), &wait), GVCP_PARSE_OK);
    EXPECT_EQ(wait, 500);

    // Bytes behind the length field's payload are not the message's; they do not spoil it.
    Bytes padded = pa;
    // 14 bytes arrive while the header accounts for 8 + 4 = 12. Only a length field larger than
    // what arrived is an error.
    padded.insert(padded.end(), {0xAA, 0xBB});
    ASSERT_EQ(gvcp_parse_pending_ack(padded.data(), padded.size(), &wait), GVCP_PARSE_OK);
}

TEST(GvcpParse, EventCommands)
{
    // The 16 payload bytes are one bare event item: two zero bytes, event id, channel, block id
    // and a timestamp sent as two words, upper word first.
    const Bytes ev = Wire().u8(0x42).u8(0x01).u16(GVCP_EVENT_CMD).u16(16).u16(0x0B0A)
                         .u16(0).u16(0x9001).u16(0x0002).u16(0x0304).u32(0x01020304).u32(0x05060708).b;
    GvcpCmdHeader h;
    GvcpEventItem item;
    ASSERT_EQ(gvcp_parse_event_cmd(ev.data(), ev.size(), &h, &item), GVCP_PARSE_OK);
    EXPECT_EQ(h.key, 0x42);
    EXPECT_EQ(h.flag, 0x01);
    EXPECT_EQ(h.command, GVCP_EVENT_CMD);
    EXPECT_EQ(h.length, 16);
    EXPECT_EQ(h.requestId, 0x0B0A);
    EXPECT_EQ(item.eventId, 0x9001);
    EXPECT_EQ(item.streamChannel, 0x0002);
    EXPECT_EQ(item.blockId, 0x0304);
    EXPECT_EQ(item.timestamp, 0x0102030405060708ull);
    EXPECT_EQ(item.dataLength, 0u);

    // The item's data is whatever the length field leaves behind the 16 fixed bytes, here 20 - 16
    // = 4. The same parser takes both event commands.
    const Bytes evd = Wire().u8(0x42).u8(0x11).u16(GVCP_EVENTDATA_CMD).u16(20).u16(0x0C0B)
                          .u16(0).u16(0x9002).u16(0).u16(0x0506).u32(0).u32(0x0A0B0C0D)
                          .u8(0xD1).u8(0xD2).u8(0xD3).u8(0xD4).b;
    ASSERT_EQ(gvcp_parse_event_cmd(evd.data(), evd.size(), &h, &item), GVCP_PARSE_OK);
    EXPECT_EQ(h.flag, 0x11);
    EXPECT_EQ(item.eventId, 0x9002);
    // This has to be an ASSERT: the next line reads 4 bytes through item.data, which is only
    // meaningful if the parser reported that many.
    ASSERT_EQ(item.dataLength, 4u);
    EXPECT_EQ(Bytes(item.data, item.data + 4), (Bytes{0xD1, 0xD2, 0xD3, 0xD4}));

    // A payload of 12 bytes carries no whole event item.
    EXPECT_EQ(gvcp_parse_event_item(evd.data() + 8, 12, &item), GVCP_PARSE_SHORT);
}

// Every parser against one valid datagram of its kind and what can go wrong with it.
struct ParserCase {
    const char* name;
    // The tests that use this patch the datagram by position: the low byte of the code is byte 3
    // and the length is bytes 4 and 5, in commands and acknowledges alike.
    Bytes valid;
    // Fixes the remaining arguments of a parser so that all of them can be called with just a
    // buffer and its size.
    std::function<GvcpParseResult(const uint8_t*, size_t)> parse;
};

std::vector<ParserCase> Parsers()
{
    // The lambdas run after this function has returned, so their outputs need static storage;
    // locals would be gone by then. The outputs are overwritten by each call, and the tests look
    // only at the results.
    static HALDiscoveryAck ack;
    static uint32_t regs[3];
    static uint8_t mem[8];
    static uint16_t wait;
    static GvcpAckHeader ah;
    static GvcpCmdHeader ch;
    static GvcpEventItem item;
    return {
        {"discovery", DiscoveryAck(),
         [](const uint8_t* b, size_t n) { return gvcp_parse_discovery_ack(b, n, "MAC_000000000001", &ack); }},
        {"readreg", Wire().raw(AckHeader(0, GVCP_READREG_ACK, 12, 3)).u32(1).u32(2).u32(3).b,
         [](const uint8_t* b, size_t n) { return gvcp_parse_readreg_ack(b, n, 3, regs); }},
        {"readmem", Wire().raw(AckHeader(0, GVCP_READMEM_ACK, 12, 4)).u32(0x100).u32(5).u32(6).b,
         [](const uint8_t* b, size_t n) {
             uint32_t a;
             return gvcp_parse_readmem_ack(b, n, &a, mem, 8);
         }},
        {"pending", Wire().raw(AckHeader(0, GVCP_PENDING_ACK, 4, 5)).u16(0).u16(200).b,
         [](const uint8_t* b, size_t n) { return gvcp_parse_pending_ack(b, n, &wait); }},
        {"ack header", AckHeader(0, GVCP_WRITEREG_ACK, 0, 6),
         [](const uint8_t* b, size_t n) { return gvcp_parse_ack_header(b, n, &ah); }},
        {"event", Wire().u8(0x42).u8(1).u16(GVCP_EVENT_CMD).u16(16).u16(7).zeros(2).u16(0x9000).zeros(12).b,
         [](const uint8_t* b, size_t n) { return gvcp_parse_event_cmd(b, n, &ch, &item); }},
    };
}

// Every truncation of a valid datagram is refused, and no parser reads beyond what it is given:
// each truncated copy lives in a heap block of exactly its size, which the sanitizers watch.
TEST(GvcpParse, EveryTruncationIsRefused)
{
    for (const ParserCase& c : Parsers()) {
        // The uncut datagram must parse first. Otherwise a refusal below could have a cause other
        // than the cut.
        ASSERT_EQ(c.parse(c.valid.data(), c.valid.size()), GVCP_PARSE_OK) << c.name;
        // The cuts run from an empty buffer up to one byte short. For the 12-byte pending
        // acknowledge, 0 to 7 break the header, and 8 to 11 leave it whole but with less payload
        // than its length field states.
        for (size_t n = 0; n < c.valid.size(); ++n) {
            const Bytes copy(c.valid.begin(), c.valid.begin() + static_cast<std::ptrdiff_t>(n));
            const GvcpParseResult r = c.parse(copy.data(), copy.size());
            EXPECT_TRUE(r == GVCP_PARSE_SHORT || r == GVCP_PARSE_LENGTH) << c.name << " cut to " << n;
        }
        // A null buffer is refused even when the size given with it would be enough.
        EXPECT_EQ(c.parse(nullptr, c.valid.size()), GVCP_PARSE_SHORT) << c.name;
    }
}

TEST(GvcpParse, MalformedDatagrams)
{
    for (const ParserCase& c : Parsers()) {
        // The length field promises one byte more than arrived.
        Bytes longer = c.valid;
        // Reads the length as the parsers must, upper byte first; for the discovery acknowledge
        // 0x00, 0xF8 gives 248, and the patched field then says 249.
        const uint16_t len = uint16_t((longer[4] << 8) | longer[5]);
        longer[4] = uint8_t((len + 1) >> 8);
        longer[5] = uint8_t(len + 1);
        EXPECT_EQ(c.parse(longer.data(), longer.size()), GVCP_PARSE_LENGTH) << c.name;

        // Another code in the code field.
        if (std::string(c.name) != "ack header") {
            Bytes other = c.valid;
            // The changed code must not be another one that the same parser accepts, which matters
            // for the event parser with its two commands.
            other[3] ^= 0x20;
            EXPECT_EQ(c.parse(other.data(), other.size()), GVCP_PARSE_KIND) << c.name;
        }

        // The length field says less than this kind carries, though the bytes are there.
        if (len > 0) {
            Bytes less = c.valid;
            // Taking off 4 leaves, for example, 8 of the 12 bytes that three registers need. The
            // datagram keeps its size, so a parser that went by the bytes received instead of the
            // length field would wrongly accept it.
            less[4] = uint8_t((len - 4) >> 8);
            less[5] = uint8_t(len - 4);
            EXPECT_EQ(c.parse(less.data(), less.size()), GVCP_PARSE_SHORT) << c.name;
        }
    }

    // A READREG_ACK with fewer values than registers asked for is refused, not read as zeros.
    const Bytes two = Wire().raw(AckHeader(0, GVCP_READREG_ACK, 8, 1)).u32(1).u32(2).b;
    // The 9s mark untouched elements: the third must still be 9 after the refusal, as nothing
    // arrived for it.
    uint32_t regs[3] = {9, 9, 9};
    EXPECT_EQ(gvcp_parse_readreg_ack(two.data(), two.size(), 3, regs), GVCP_PARSE_SHORT);
    EXPECT_EQ(regs[2], 9u);

    // A command without the key is not a GVCP command.
    const Bytes nokey = Wire().u8(0x43).u8(1).u16(GVCP_EVENT_CMD).u16(16).u16(1).zeros(16).b;
    GvcpCmdHeader h;
    GvcpEventItem item;
    EXPECT_EQ(gvcp_parse_event_cmd(nokey.data(), nokey.size(), &h, &item), GVCP_PARSE_KIND);

    // A readmem acknowledge that echoes only the address carries no data.
    const Bytes addressOnly = Wire().raw(AckHeader(0, GVCP_READMEM_ACK, 4, 1)).u32(0x100).b;
    uint32_t a;
    uint8_t mem[4];
    // The same datagram is refused or accepted depending on the amount of data asked for: 4 bytes
    // are missing here, while a request for 0 bytes with a null buffer is satisfied by the address
    // alone.
    EXPECT_EQ(gvcp_parse_readmem_ack(addressOnly.data(), addressOnly.size(), &a, mem, 4), GVCP_PARSE_SHORT);
    EXPECT_EQ(gvcp_parse_readmem_ack(addressOnly.data(), addressOnly.size(), &a, nullptr, 0), GVCP_PARSE_OK);
}

}  // namespace
