// The simulator's register/stream model in-process, without sockets.
#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "tools/gigesim/CameraModel.h"
#include "tools/gigesim/Gvsp.h"
#include "tools/gigesim/Registers.h"

using namespace std::chrono_literals;
namespace gs = tess::gigesim;

namespace {

using Bytes = std::vector<uint8_t>;

// Each byte is widened to 32 bits before its shift, since a plain byte promotes to int and 0x80
// shifted by 24 would reach the sign bit. Bytes 01 02 03 04 give 0x01020304.
uint32_t Be32(const uint8_t* p) { return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3]; }
uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// Builds a GVCP command: the 8-byte header (key 0x42, flag, code, payload length in bytes, request
// id), then the words. The length follows from the words, so an address and a value give length 8
// and a datagram of 16 bytes; a test that wants a wrong length has to patch bytes 4 and 5
// afterwards.
Bytes Cmd(uint8_t flag, uint16_t code, uint16_t id, const std::vector<uint32_t>& words) {
    Bytes b{0x42, flag, static_cast<uint8_t>(code >> 8), static_cast<uint8_t>(code),
            static_cast<uint8_t>((words.size() * 4) >> 8), static_cast<uint8_t>(words.size() * 4),
            static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id)};
    for (uint32_t w : words) {
        // High byte first. The shift counter is signed because the loop ends when it drops from 0
        // to -8.
        for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(w >> s));
    }
    return b;
}

struct Model {
    explicit Model(gs::CameraConfig cfg = {}) : now(gs::Clock::now()), m(cfg, {2, 0, 0, 0, 0, 9}, 0x0A000002, 0xFFFFFF00, now) {}
    // The default sender is the same for each call, so a test's commands come from one host and
    // port unless it says otherwise.
    gs::ControlOutput Send(const Bytes& b, gs::Endpoint from = {0x0A000001, 4000}) {
        return m.HandleControl(b.data(), b.size(), from, false, now);
    }
    // Must stay declared before the camera: members are initialised in declaration order, and the
    // camera's constructor reads this time.
    gs::Clock::time_point now;
    gs::CameraModel m;
};

// Every register the GenICam file names exists in the camera's register map with the access the
// file claims, and the first URL points at the file's bytes in the camera's memory.
TEST(GigesimModel, GenicamFileMatchesTheRegisterMap) {
    Model t;
    namespace pt = boost::property_tree;
    pt::ptree tree;
    std::istringstream in(t.m.Xml());
    pt::read_xml(in, tree);
    size_t checked = 0;
    for (const auto& node : tree.get_child("RegisterDescription")) {
        if (node.first != "IntReg" && node.first != "StringReg" && node.first != "MaskedIntReg") continue;
        // Addresses are parsed as hexadecimal, with or without 0x, while the length below is read
        // as decimal.
        const uint32_t addr = static_cast<uint32_t>(std::stoul(node.second.get<std::string>("Address"), nullptr, 16));
        const uint32_t len = node.second.get<uint32_t>("Length");
        const std::string access = node.second.get<std::string>("AccessMode");
        SCOPED_TRACE(node.second.get<std::string>("<xmlattr>.Name"));
        Bytes buf(len);
        // Reads the register's full length, so a length that disagrees with the map is caught as
        // well as a wrong address.
        EXPECT_EQ(t.m.ReadMemory(addr, buf.data(), len, t.now), 0);
        // Only read-only registers are probed with a write. The write has to be refused, so the
        // loop leaves the camera's state as it was.
        if (access == "RO") {
            EXPECT_EQ(t.m.WriteRegister(addr, 1, t.now, nullptr), gs::status::kWriteProtect);
        }
        ++checked;
    }
    // Without a lower bound the test would also pass if the loop had matched no node at all.
    EXPECT_GE(checked, 20u);

    Bytes url(512);
    ASSERT_EQ(t.m.ReadMemory(gs::reg::kFirstUrl, url.data(), url.size(), t.now), 0);
    const std::string u(reinterpret_cast<const char*>(url.data()));
    char name[64];
    unsigned addr = 0, len = 0;
    // The name stops at the first semicolon and at 63 characters, which leaves room for the
    // terminator. Address and length are hexadecimal, and all three conversions must succeed.
    ASSERT_EQ(std::sscanf(u.c_str(), "Local:%63[^;];%x;%x", name, &addr, &len), 3) << u;
    EXPECT_EQ(len, t.m.Xml().size());
    // Rounded up to whole 32-bit words: 7978 bytes would be read as 7980. The padding is left out
    // of the comparison below.
    Bytes file((len + 3) & ~3u);
    ASSERT_EQ(t.m.ReadMemory(addr, file.data(), file.size(), t.now), 0);
    EXPECT_EQ(std::string(file.begin(), file.begin() + len), t.m.Xml());

    Bytes manifest(16);
    ASSERT_EQ(t.m.ReadMemory(gs::reg::kManifestTable, manifest.data(), manifest.size(), t.now), 0);
    EXPECT_EQ(Be32(manifest.data()) & 0x3F, 1u);
    // The entry starts at offset 8 with its version word; offset 12 holds the address of the
    // register with the file's URL.
    EXPECT_EQ(Be32(manifest.data() + 8), gs::ManifestVersionWord(1, 0, 0, 1, 1));
    EXPECT_EQ(Be32(manifest.data() + 12), gs::reg::kFirstUrl);
}

// Packetisation of one block: packet count, sizes, and the pattern reassembled from the packets.
TEST(GigesimModel, BlockPacketsCoverTheImageExactly) {
    // The packet size counts the 28 bytes of IP and UDP headers and the stream header, so 576
    // leaves 576 - 28 - 8 = 540 image bytes, and 1500 with extended ids leaves 1500 - 28 - 20 =
    // 1452. The packet count is the image size divided by that, rounded up: 2100 / 540 gives 4,
    // the last one carrying 480 bytes.
    struct Case {
        uint32_t width, height, packetSize;
        bool extended;
        uint32_t dataPackets;
        size_t lastLength;
    } cases[] = {
        {300, 7, 576, false, 4, 8 + 2100 - 3 * 540},  // 2100 bytes in 540-byte pieces
        {540, 3, 576, false, 3, 8 + 540},             // fills its last packet exactly
        {541, 3, 576, false, 4, 8 + 3},
        {1000, 10, 1500, true, 7, 20 + 10000 - 6 * 1452},  // extended ids: 20-byte header
        {2560, 2048, 9000, false, 585, 8 + 2560u * 2048u - 584u * 8964u},
    };
    const Bytes ramp = gs::MakeRamp(4096);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.width);
        gs::BlockInfo b;
        b.blockId = c.extended ? 0x1122334455667788ull : 0xFFFE;
        b.timestamp = 0x0102030405060708ull;
        b.width = c.width;
        b.height = c.height;
        b.pixelFormat = gs::kPixelFormatMono8;
        b.packetSize = c.packetSize;
        b.extended = c.extended;
        EXPECT_EQ(b.DataPackets(), c.dataPackets);
        EXPECT_EQ(b.PacketLength(c.dataPackets), c.lastLength);
        // Packet 0 is the leader, 1 to N carry data and N + 1 is the trailer, so N + 2 is the
        // first id outside the block. With 4 data packets that is id 6.
        EXPECT_EQ(b.PacketLength(c.dataPackets + 2), 0u);
        Bytes pkt(c.packetSize), image(static_cast<size_t>(c.width) * c.height);
        const size_t hdr = c.extended ? 20 : 8;
        ASSERT_EQ(gs::BuildBlockPacket(b, 0, 0, ramp.data(), pkt.data(), pkt.size()), hdr + 36);
        // The top bit of byte 4 marks extended ids and the low four bits give the packet's kind: 1
        // for a leader, 2 for a trailer.
        EXPECT_EQ(pkt[4], c.extended ? 0x81 : 0x01);
        EXPECT_EQ(Be32(pkt.data() + hdr + 4), 0x01020304u);
        EXPECT_EQ(Be32(pkt.data() + hdr + 12), gs::kPixelFormatMono8);
        EXPECT_EQ(Be32(pkt.data() + hdr + 16), c.width);
        EXPECT_EQ(Be32(pkt.data() + hdr + 20), c.height);
        size_t off = 0;
        for (uint32_t id = 1; id <= c.dataPackets; ++id) {
            // The status argument ends up in the first two bytes of the packet, so 0x0100 shows as
            // 0x01 in byte 0.
            const size_t n = gs::BuildBlockPacket(b, id, 0x0100, ramp.data(), pkt.data(), pkt.size());
            ASSERT_GT(n, hdr);
            EXPECT_LE(n + 28, c.packetSize);
            EXPECT_EQ(pkt[0], 0x01) << "resend status";
            if (c.extended) {
                // The extended header has a 32-bit packet id of its own at offset 16. The standard
                // one keeps 24 bits in bytes 5 to 7, next to the kind in byte 4.
                EXPECT_EQ(Be32(pkt.data() + 16), id);
            } else {
                EXPECT_EQ((pkt[5] << 16) | (pkt[6] << 8) | pkt[7], static_cast<int>(id));
            }
            // Pieces are appended in id order without their headers, so the offset must end at
            // exactly width times height.
            std::memcpy(image.data() + off, pkt.data() + hdr, n - hdr);
            off += n - hdr;
        }
        EXPECT_EQ(off, image.size());
        EXPECT_EQ(gs::FindPatternMismatch(image.data(), c.width, c.height, b.blockId), -1);
        // One flipped bit shows that the checker can fail and that it reports the right place:
        // index 1050 in the 300 by 7 image.
        image[image.size() / 2] ^= 1;
        EXPECT_EQ(gs::FindPatternMismatch(image.data(), c.width, c.height, b.blockId),
                  static_cast<int64_t>(image.size() / 2));
        EXPECT_EQ(gs::BuildBlockPacket(b, c.dataPackets + 1, 0, ramp.data(), pkt.data(), pkt.size()), hdr + 8);
        EXPECT_EQ(pkt[4] & 0x0F, 2) << "trailer";
        EXPECT_EQ(gs::BuildBlockPacket(b, 1, 0, ramp.data(), pkt.data(), 16), 0u) << "too small a buffer";
    }
}

// Extended chunk mode: the payload is the image as a chunk, then one data chunk, each its data
// followed by its id and length; leader and trailer name the mode (the trailer with size y and
// the chunk layout id).
TEST(GigesimModel, ExtendedChunkModeSendsTheImageAndOneChunk) {
    const Bytes ramp = gs::MakeRamp(4096);
    gs::BlockInfo b;
    b.blockId = 0x1234;
    b.width = 100;
    b.height = 20;
    b.pixelFormat = gs::kPixelFormatMono8;
    b.packetSize = 576;  // 540 bytes a packet
    // 684 makes the payload a whole number of packets, which is why the loop below can demand a
    // full 540 bytes from each one.
    b.chunkDataBytes = 684;
    b.chunkLayoutId = 0xA1B2C3D4;
    EXPECT_EQ(b.PayloadSize(), 2700u);  // 2000 + 8 + 684 + 8
    EXPECT_EQ(b.DataPackets(), 5u);     // 2700 / 540 exactly
    Bytes pkt(576), payload;
    ASSERT_EQ(gs::BuildBlockPacket(b, 0, 0, ramp.data(), pkt.data(), pkt.size()), 8u + 36);
    // The payload type follows two bytes into the leader's own data: 1 for an image, with 0x4000
    // added for extended chunk mode.
    EXPECT_EQ(Be16(pkt.data() + 10), 0x4001);
    for (uint32_t id = 1; id <= 5; ++id) {
        const size_t n = gs::BuildBlockPacket(b, id, 0, ramp.data(), pkt.data(), pkt.size());
        ASSERT_EQ(n, 8u + 540);
        payload.insert(payload.end(), pkt.begin() + 8, pkt.begin() + static_cast<long>(n));
    }
    EXPECT_EQ(gs::FindPatternMismatch(payload.data(), 100, 20, b.blockId), -1);
    EXPECT_EQ(Be32(payload.data() + 2000), gs::kSimImageChunkId);
    EXPECT_EQ(Be32(payload.data() + 2004), 2000u);
    // The chunk pattern is counted from the end of the image at 2000, where the image's own id and
    // length take 8 bytes. The chunk's data therefore starts at 2008 and at pattern index 8.
    for (uint32_t i = 0; i < 684; ++i)
        ASSERT_EQ(payload[2008 + i], gs::ChunkByte(b.blockId, 2000, 684, 8 + i)) << i;
    // A reader finds chunks from the back: the last word says 684, so the data began at 2700 - 8 -
    // 684 = 2008, and the 8 bytes before that describe the image.
    EXPECT_EQ(Be32(payload.data() + 2700 - 8), gs::kSimChunkId);
    EXPECT_EQ(Be32(payload.data() + 2700 - 4), 684u);
    ASSERT_EQ(gs::BuildBlockPacket(b, 6, 0, ramp.data(), pkt.data(), pkt.size()), 8u + 12);
    EXPECT_EQ(pkt[4], 2);
    EXPECT_EQ(Be16(pkt.data() + 10), 0x4001);
    EXPECT_EQ(Be32(pkt.data() + 12), 20u);
    EXPECT_EQ(Be32(pkt.data() + 16), 0xA1B2C3D4u);
    EXPECT_EQ(b.PacketLength(7), 0u);
}

TEST(GigesimModel, BlockIdsWrapToOneAndTheFrameLimitStopsAcquisition) {
    gs::CameraConfig cfg;
    // Two ids before the 16-bit wrap, so four frames cross it. Id 0 is skipped.
    cfg.firstBlockId = 65534;
    Model t(cfg);
    t.m.SetFrameLimit(4);
    t.m.SetAcquiring(true);
    std::vector<uint64_t> ids;
    // Taking an id is what counts a frame against the limit: the fourth call uses it up and ends
    // acquisition.
    for (int i = 0; i < 4; ++i) ids.push_back(t.m.TakeBlockId());
    EXPECT_EQ(ids, (std::vector<uint64_t>{65534, 65535, 1, 2}));
    EXPECT_FALSE(t.m.Stream().acquiring);
    // 64-bit ids once the host enables them.
    t.m.WriteRegister(gs::reg::kGvspConfiguration, gs::reg::kGvspConfigExtendedIds, t.now, nullptr);
    t.m.SetNextBlockId(0xFFFFFFFFFFFFFFFFull);
    EXPECT_EQ(t.m.TakeBlockId(), 0xFFFFFFFFFFFFFFFFull);
    EXPECT_EQ(t.m.TakeBlockId(), 1u);
}

TEST(GigesimModel, HeartbeatExpiryFollowsTheClockUnlessDisabled) {
    gs::CameraConfig cfg;
    cfg.heartbeatTimeoutMs = 1000;
    for (bool disable : {false, true}) {
        SCOPED_TRACE(disable);
        // A new camera for each round, so the privilege and heartbeat setting of one round cannot
        // reach the next.
        Model t(cfg);
        t.Send(Cmd(1, 0x0082, 1, {gs::reg::kCcp, 2}));
        t.Send(Cmd(1, 0x0082, 2, {gs::reg::kStreamBase, 5000}));
        // Bit 0 of this register turns the heartbeat check off.
        if (disable) t.Send(Cmd(1, 0x0082, 3, {gs::reg::kGvcpConfiguration, 1}));
        ASSERT_EQ(t.m.Privilege().ccp, 2u);
        // The two ticks stand on either side of the 1000 ms timeout. Tick returns true when the
        // privilege expires in that call.
        EXPECT_FALSE(t.m.Tick(t.now + 999ms));
        EXPECT_EQ(t.m.Tick(t.now + 1002ms), !disable);
        EXPECT_EQ(t.m.Privilege().ccp, disable ? 2u : 0u);
        uint32_t scp = 0;
        t.m.ReadRegister(gs::reg::kStreamBase, &scp, t.now);
        EXPECT_EQ(scp, disable ? 5000u : 0u) << "a lost primary closes the stream channel";
        EXPECT_FALSE(t.m.NextDeadline().has_value()) << "nothing left to expire";
    }
}

// Malformed datagrams are counted and never answered.
TEST(GigesimModel, MalformedDatagramsAreDroppedAndCounted) {
    Model t;
    const Bytes cases[] = {
        {},
        {0x42, 0x01, 0x00},                                // short header
        {0x43, 0x01, 0x00, 0x80, 0x00, 0x04, 0x00, 0x01},  // wrong key
        {0x42, 0x01, 0x00, 0x80, 0x00, 0x08, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00},  // length past the end
        {0xC0, 0x7F, 0xF3, 0x00},                          // private header cut short
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(t.Send(c).answers.empty());
    }
    // One count for each of the five datagrams, the empty one included.
    EXPECT_EQ(t.m.GetCounters().malformed, 5u);
    // Well-formed but wrong: answered with a status, never with data read past the request.
    Bytes odd = Cmd(1, 0x0080, 9, {0x0904});
    // Cuts the 12-byte request to 10 and sets its length to match, so the header is consistent and
    // only the half register address is wrong.
    odd.resize(odd.size() - 2);
    odd[5] = 2;  // payload of 2 bytes
    auto out = t.Send(odd);
    ASSERT_EQ(out.answers.size(), 1u);
    EXPECT_EQ(out.answers[0].bytes[0] << 8 | out.answers[0].bytes[1], gs::status::kInvalidParameter);
    out = t.Send(Cmd(1, 0x1234, 10, {}));
    ASSERT_EQ(out.answers.size(), 1u);
    EXPECT_EQ(out.answers[0].bytes[0] << 8 | out.answers[0].bytes[1], gs::status::kNotImplemented);
    EXPECT_EQ(out.answers[0].bytes[3], 0x35) << "acknowledge code is the command + 1";
}

TEST(GigesimModel, InjectedDropsHitOriginalsOrAllTransmissionsAsAsked) {
    gs::StreamFaults f;
    f.drops = {{7, 3, 2}};
    gs::StreamInjector inj(f);
    // The original and the first resend use up the two losses, so the third transmission gets
    // through.
    EXPECT_TRUE(inj.Decide(7, 3, false).lost);
    EXPECT_TRUE(inj.Decide(7, 3, true).lost) << "a targeted drop takes resends too";
    EXPECT_FALSE(inj.Decide(7, 3, true).lost) << "only `times` transmissions";
    EXPECT_FALSE(inj.Decide(7, 4, false).lost);

    f = {};
    f.lossFirst = 0.5;
    f.seed = 3;
    gs::StreamInjector a(f), b(f);
    int lost = 0;
    for (uint32_t i = 0; i < 1000; ++i) {
        const bool la = a.Decide(1, i, false).lost;
        EXPECT_EQ(la, b.Decide(1, i, false).lost) << "same seed, same fate";
        lost += la;
        EXPECT_FALSE(a.Decide(1, i, true).lost) << "resends pass loss of first transmissions";
        // The result is not needed, but both injectors must see the same calls in the same order
        // to stay comparable.
        b.Decide(1, i, true);
    }
    // About 500 losses are expected with a standard deviation near 16, so the limits leave wide
    // room, and the fixed seed repeats the same run.
    EXPECT_GT(lost, 400);
    EXPECT_LT(lost, 600);
}

}  // namespace
