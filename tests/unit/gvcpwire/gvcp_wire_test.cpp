// An independent check of the GVCP wire layouts: every command our builders make, and the
// simulated camera's acknowledges that our parsers read, go into a capture file that Wireshark's
// GVCP dissector (tshark) decodes; each field it names must be the value the builder was given or
// the value our parser read from the same bytes. Skipped where tshark is not installed.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "hal/src/byteorder.h"
#include "hal/src/gvcpcodec.h"
#include "tools/gigesim/CameraModel.h"
#include "tools/gigesim/Registers.h"

namespace {

namespace gs = tess::gigesim;
using Bytes = std::vector<uint8_t>;
using Rows = std::vector<std::vector<std::string>>;

// Addresses are kept as plain numbers with the first part in the top byte; the big-endian store
// puts them in wire order.
constexpr uint32_t kHost = 0x0A1F0101;    // 10.31.1.1
constexpr uint32_t kCamera = 0x0A1F0164;  // 10.31.1.100
constexpr uint16_t kHostPort = 4210;
// Not the GVCP port, so the dissector has to be told what traffic on it is.
constexpr uint16_t kEventPort = 9881;

// The shell's exit status is 0 only when it finds the program on the path. Its output is discarded
// to keep the test log readable.
bool HaveTshark()
{
    return std::system("command -v tshark >/dev/null 2>&1") == 0;
}

// Ethernet frames in a capture file (the classic pcap format, Ethernet link type).
class Capture {
public:
    // Takes a frame that already has its Ethernet, IP and UDP headers; a bare GVCP payload goes
    // through Udp instead.
    void Frame(const Bytes& frame) { frames_.push_back(frame); }
    // Puts 14 bytes of Ethernet, 20 of IPv4 and 8 of UDP header before the payload, which
    // therefore starts at offset 42. The frame begins as zeros and the checksums are left that
    // way; for UDP over IPv4, zero means that none was computed.
    void Udp(const Bytes& payload, uint32_t srcIp, uint16_t srcPort, uint32_t dstIp, uint16_t dstPort)
    {
        Bytes f(14 + 20 + 8 + payload.size(), 0);
        const uint8_t dstMac[6] = {0x02, 0, 0, 0x55, 0, 0x07}, srcMac[6] = {0x02, 0, 0, 0x31, 0, 0x01};
        std::memcpy(f.data(), dstMac, 6);
        std::memcpy(f.data() + 6, srcMac, 6);
        hal_store_be16(f.data() + 12, 0x0800);
        uint8_t* ip = f.data() + 14;
        // Version 4 and a header of five 32-bit words. Those 20 bytes are what places the UDP
        // header at ip + 20, so IP options would need both changed.
        ip[0] = 0x45;
        // The IP length leaves out the Ethernet header: an 8-byte payload gives 36. The UDP length
        // further down counts its own header and the payload, 16 in that case.
        hal_store_be16(ip + 2, static_cast<uint16_t>(20 + 8 + payload.size()));
        ip[8] = 64;
        // 17 is UDP; without it the dissector would not look for ports in what follows.
        ip[9] = 17;
        hal_store_be32(ip + 12, srcIp);
        hal_store_be32(ip + 16, dstIp);
        uint8_t* udp = ip + 20;
        hal_store_be16(udp, srcPort);
        hal_store_be16(udp + 2, dstPort);
        hal_store_be16(udp + 4, static_cast<uint16_t>(8 + payload.size()));
        std::memcpy(udp + 8, payload.data(), payload.size());
        frames_.push_back(f);
    }
    // Commands go to the GVCP port and answers come from it, so either way one end carries the
    // port by which the dissector recognises the protocol.
    void Command(const Bytes& payload) { Udp(payload, kHost, kHostPort, kCamera, GVCP_PORT); }
    void Answer(const Bytes& payload) { Udp(payload, kCamera, GVCP_PORT, kHost, kHostPort); }

    // Writes a 24-byte file header, then each frame behind a 16-byte record header. Fields that
    // are not set, such as the time zone and the microseconds, stay zero.
    void Write(const std::string& path) const
    {
        std::ofstream out(path, std::ios::binary);
        uint8_t header[24] = {};
        // The magic number tells the reader the file's byte order, so every other header field has
        // to be stored little-endian too.
        hal_store_le32(header, 0xA1B2C3D4);
        // Format version 2.4. The 65535 below is the largest frame length the file declares.
        hal_store_le16(header + 4, 2);
        hal_store_le16(header + 6, 4);
        hal_store_le32(header + 16, 65535);
        hal_store_le32(header + 20, 1);  // Ethernet
        out.write(reinterpret_cast<const char*>(header), sizeof header);
        // Frames are stamped one second apart, which gives them a fixed, rising time whatever the
        // clock says.
        uint32_t second = 1;
        for (const Bytes& f : frames_) {
            uint8_t record[16] = {};
            hal_store_le32(record, second++);
            // Captured length and original length are the same because no frame is cut; a smaller
            // first value would mark it as truncated.
            hal_store_le32(record + 8, static_cast<uint32_t>(f.size()));
            hal_store_le32(record + 12, static_cast<uint32_t>(f.size()));
            out.write(reinterpret_cast<const char*>(record), sizeof record);
            out.write(reinterpret_cast<const char*>(f.data()), static_cast<std::streamsize>(f.size()));
        }
    }

private:
    std::vector<Bytes> frames_;
};

// A folder of this test's own, removed at the end.
class TempFolder {
public:
    TempFolder()
    {
        // mkdtemp replaces the six X characters inside this string, so the pattern must be a
        // writable buffer and holds the real path afterwards.
        std::string pattern = (std::filesystem::temp_directory_path() / "gvcpwire.XXXXXX").string();
        // On failure the path stays empty. Decode takes that as having no rows, and the destructor
        // as having nothing to remove.
        if (::mkdtemp(pattern.data()) != nullptr)
            path_ = pattern;
    }
    ~TempFolder()
    {
        // With an error code the removal reports failure instead of throwing, which a destructor
        // must not do.
        std::error_code ec;
        if (!path_.empty())
            std::filesystem::remove_all(path_, ec);
    }
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

// tshark's values of the fields for each frame of the file: one row per frame, one column per
// field; a field that occurs more than once gives its values joined by ','.
Rows Decode(const Capture& capture, const std::vector<std::string>& fields, const std::string& decodeAs = "")
{
    // Lives until the function returns, so the capture file is there while tshark reads it and is
    // removed on every way out.
    TempFolder folder;
    if (folder.Path().empty())
        return {};
    const std::string file = folder.Path() + "/gvcp.pcap";
    capture.Write(file);
    // -n keeps addresses and ports as numbers instead of looking up names. Columns are separated
    // by tabs, and occurrence=a asks for all values of a repeated field, as with the three
    // addresses of one register read.
    std::string command = "tshark -n -r '" + file + "' -T fields -E separator=/t -E occurrence=a -E aggregator=,";
    if (!decodeAs.empty())
        command += " -d " + decodeAs;
    // The order of the fields here is the order of the columns, so the tests' column numbers
    // depend on the lists they pass.
    for (const auto& f : fields)
        command += " -e " + f;
    // Warnings are dropped. If tshark fails, the rows are missing, and the tests notice this by
    // comparing the row count first.
    command += " 2>/dev/null";
    Rows rows;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return rows;
    std::string text;
    char chunk[4096];
    size_t n;
    // Reads until the pipe is empty before anything is parsed, because a chunk can end in the
    // middle of a line.
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0)
        text.append(chunk, n);
    ::pclose(pipe);
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<std::string> row;
        size_t start = 0;
        // Splits by hand to keep empty columns: a value, two tabs and another value give three
        // columns with the middle one empty. The last column has no tab after it, which ends the
        // loop.
        for (;;) {
            const size_t tab = line.find('\t', start);
            row.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
            if (tab == std::string::npos)
                break;
            start = tab + 1;
        }
        // Pads a short line with empty strings, so that each requested column can be indexed.
        row.resize(fields.size());
        rows.push_back(row);
    }
    return rows;
}

// The digit count is a minimum and leaves out the 0x: 0x80 with 4 digits gives 0x0080. The result
// is compared as text, so the width has to match the way tshark prints that field.
std::string Hex(uint64_t v, int digits)
{
    char text[32];
    std::snprintf(text, sizeof text, "0x%0*llx", digits, static_cast<unsigned long long>(v));
    return text;
}

// inet_ntop expects network byte order, hence htonl: 0x0A1F0164 gives 10.31.1.100.
std::string Dotted(uint32_t host)
{
    in_addr a{htonl(host)};
    char text[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, &a, text, sizeof text);
}

// A macro because GTEST_SKIP returns from the function it stands in; inside a helper function it
// would leave only the helper and the test would go on. The do-while makes it a single statement.
#define REQUIRE_TSHARK()                                                         \
    do {                                                                         \
        if (!HaveTshark())                                                       \
            GTEST_SKIP() << "tshark is not installed (scripts/setup installs it)"; \
    } while (0)

}  // namespace

// Builds nine commands into one capture and decodes it twice, first for the headers and then for
// the contents. Row numbers are the order of the add calls, so a new command belongs at the end or
// all later indices shift.
TEST(GvcpWire, OurCommandsDecodeAsTheValuesTheyWereBuiltFrom)
{
    REQUIRE_TSHARK();
    Capture c;
    Bytes b(600);
    // Copies just the bytes the builder reports, since the buffer is shared and may still hold the
    // tail of a longer command. A failed assertion leaves only the lambda, but the frame is then
    // missing and the row count check stops the test.
    auto add = [&](size_t n) {
        ASSERT_GT(n, 0u);
        c.Command(Bytes(b.begin(), b.begin() + static_cast<long>(n)));
    };
    // Three registers from 0x0904 on, 4 bytes apart, so the payload is three addresses or 12
    // bytes.
    add(gvcp_build_readreg(b.data(), b.size(), 0x1234, 0x0904, 3));
    // Control privilege, then the primary application's port: registers the dissector knows.
    const uint32_t values[2] = {0x00000002, 0x0000C3D4};
    // Each value travels with its own address, so two values take 16 bytes: 0x0A00 with the first
    // and 0x0A04 with the second.
    add(gvcp_build_writereg(b.data(), b.size(), 0x2345, 0x0A00, values, 2));
    add(gvcp_build_readmem(b.data(), b.size(), 0x3456, 0x00100000, 0x0200));
    const uint8_t data[8] = {0x71, 0x72, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78};
    // The payload is the 4-byte address plus the 8 data bytes, hence the length of 12 in the table
    // below.
    add(gvcp_build_writemem(b.data(), b.size(), 0x4567, 0x0000A000, data, sizeof data));
    // Its flags are expected as 0x11: 0x01 asks for an acknowledge and 0x10 allows the answer to
    // be broadcast.
    add(gvcp_build_discovery(b.data(), b.size(), 0x5678));
    // The hardware address is given in two parts, the upper 16 bits and the lower 32: 0x0200 and
    // 0x00550001 make 02:00:00:55:00:01.
    add(gvcp_build_forceip(b.data(), b.size(), 0x6789, 0x0200, 0x00550001, 0x0A1F014D, 0xFFFFFF00, 0x0A1F01FE));
    // A time of 0 leaves the time field out, giving 12 bytes. The next call has a time, which adds
    // 8 bytes and sets flag 0x80.
    add(gvcp_build_action(b.data(), b.size(), 0x789A, 0x11223344, 0x55667788, 0x000000F0, 0));
    add(gvcp_build_action(b.data(), b.size(), 0x89AB, 0x11223344, 0x55667788, 0x000000F0, 0x0102030405060708ull));
    // The first packet id is deliberately wider than its 24-bit field, so 0xAB123456 has to arrive
    // as 0x123456. This command asks for no acknowledge, so its flags are 0.
    add(gvcp_build_packetresend(b.data(), b.size(), 0x9ABC, 2, 0xBEEF, 0xAB123456, 0x00123459));

    const Rows rows = Decode(c, {"gvcp.message_key_code", "gvcp.cmd.flags", "gvcp.cmd.command", "gvcp.cmd.payloadlength",
                                 "gvcp.cmd.req_id"});
    struct Header {
        const char* flags;
        uint16_t command, length, id;
    } headers[] = {{"0x01", 0x0080, 12, 0x1234}, {"0x01", 0x0082, 16, 0x2345}, {"0x01", 0x0084, 8, 0x3456},
                   {"0x01", 0x0086, 12, 0x4567}, {"0x11", 0x0002, 0, 0x5678}, {"0x01", 0x0004, 56, 0x6789},
                   {"0x01", 0x0100, 12, 0x789A}, {"0x81", 0x0100, 20, 0x89AB}, {"0x00", 0x0040, 12, 0x9ABC}};
    // Checked as an assertion, since the loop pairs rows and headers by index.
    ASSERT_EQ(rows.size(), std::size(headers));
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i + 1));
        EXPECT_EQ(rows[i][0], "0x42");
        EXPECT_EQ(rows[i][1], headers[i].flags);
        EXPECT_EQ(rows[i][2], Hex(headers[i].command, 4));
        EXPECT_EQ(rows[i][3], Hex(headers[i].length, 4));
        EXPECT_EQ(rows[i][4], Hex(headers[i].id, 4));
    }

    // One list covers all nine commands; a row has values only in the columns that belong to its
    // command.
    const Rows p = Decode(c, {"gvcp.cmd.readreg.bootstrapregister", "gvcp.cmd.writereg.bootstrapregister",
                              "gvcp.bootstrap.control.controlaccess", "gvcp.bootstrap.primaryapplicationport",
                              "gvcp.bootstrap.custom.register.write", "gvcp.cmd.readmem.count",
                              "gvcp.cmd.writemem.data", "gvcp.cmd.flag.allowbroadcastacq",
                              "gvcp.cmd.forceip.macaddress", "gvcp.cmd.forceip.ip", "gvcp.cmd.forceip.subnetmask",
                              "gvcp.cmd.forceip.defaultgateway", "gvcp.cmd.action.devicekey",
                              "gvcp.cmd.action.groupkey", "gvcp.cmd.action.groupmask", "gvcp.cmd.action.time",
                              "gvcp.cmd.resend.streamchannelindex", "gvcp.cmd.resend.blockid",
                              "gvcp.cmd.resend.firstpacketid", "gvcp.cmd.resend.lastpacketid"});
    ASSERT_EQ(p.size(), 9u);
    EXPECT_EQ(p[0][0], "0x00000904,0x00000908,0x0000090c");
    EXPECT_EQ(p[1][1], "0x00000a00,0x00000a04");
    EXPECT_EQ(p[1][2], "1");      // value 2 of the privilege register: control access
    EXPECT_EQ(p[1][3], "50132");  // 0xC3D4
    EXPECT_EQ(p[2][4], "0x00100000");
    EXPECT_EQ(p[2][5], "0x0200");
    EXPECT_EQ(p[3][6], "7172737475767778");
    EXPECT_EQ(p[4][7], "1");
    EXPECT_EQ(p[5][8], "02:00:00:55:00:01");
    EXPECT_EQ(p[5][9], "10.31.1.77");
    EXPECT_EQ(p[5][10], "255.255.255.0");
    EXPECT_EQ(p[5][11], "10.31.1.254");
    // Both action commands carry the same keys and mask; the scheduled time is where they differ.
    for (size_t i : {6, 7}) {
        EXPECT_EQ(p[i][12], "0x11223344");
        EXPECT_EQ(p[i][13], "0x55667788");
        EXPECT_EQ(p[i][14], "0x000000f0");
    }
    // The field must be absent, not present with the value zero.
    EXPECT_EQ(p[6][15], "");
    EXPECT_EQ(p[7][15], "0x0102030405060708");
    EXPECT_EQ(p[8][16], "0x0002");
    EXPECT_EQ(p[8][17], "0xbeef");
    EXPECT_EQ(p[8][18], "0x123456");  // 24 bits
    EXPECT_EQ(p[8][19], "0x123459");
}

TEST(GvcpWire, TheResendFrameTemplateIsAWholeResendRequest)
{
    REQUIRE_TSHARK();
    const uint8_t cameraMac[6] = {0x02, 0, 0, 0x55, 0, 0x07}, hostMac[6] = {0x02, 0, 0, 0x31, 0, 0x01};
    Bytes frame(GVCP_RESEND_FRAME_SIZE, 0);
    // The arguments end with the host's source port and the stream channel, which the template
    // fixes. Block and packet ids are left for each request.
    ASSERT_EQ(gvcp_build_resend_frame(frame.data(), frame.size(), cameraMac, hostMac, kCamera, kHost, 8881, 1),
              GVCP_RESEND_FRAME_TEMPLATE);
    // What the filter driver fills for each request.
    hal_store_be16(frame.data() + 52, 0x4321);
    hal_store_be32(frame.data() + 54, 0x000102);
    hal_store_be32(frame.data() + 58, 0x000105);
    Capture c;
    // Added as it is, because the builder has already written all the headers and these are under
    // test too.
    c.Frame(frame);
    const Rows rows = Decode(c, {"eth.dst", "eth.src", "ip.len", "ip.ttl", "ip.src", "ip.dst", "udp.srcport",
                                 "udp.dstport", "udp.length", "gvcp.cmd.command", "gvcp.cmd.payloadlength",
                                 "gvcp.cmd.resend.streamchannelindex", "gvcp.cmd.resend.blockid",
                                 "gvcp.cmd.resend.firstpacketid", "gvcp.cmd.resend.lastpacketid"});
    ASSERT_EQ(rows.size(), 1u);
    // The lengths nest: 12 bytes of payload and 8 of GVCP header make 20, with the UDP header 28,
    // with the IP header 48.
    EXPECT_EQ(rows[0], (std::vector<std::string>{"02:00:00:55:00:07", "02:00:00:31:00:01", "48", "64", "10.31.1.1",
                                                 "10.31.1.100", "8881", "3956", "28", "0x0040", "0x000c", "0x0001",
                                                 "0x4321", "0x000102", "0x000105"}));
}

TEST(GvcpWire, TheCamerasAcknowledgesDecodeAsOurParsersReadThem)
{
    REQUIRE_TSHARK();
    // The text fields all differ, so a parser that mixed up two of them would not agree with the
    // dissector by chance.
    gs::CameraConfig cfg;
    cfg.address = "10.31.1.100";
    cfg.gateway = "10.31.1.254";
    cfg.manufacturer = "Quillory Optics";
    cfg.model = "QX-100";
    cfg.deviceVersion = "3.2.1";
    cfg.manufacturerInfo = "line 7";
    cfg.serial = "4000000123";
    cfg.userName = "left";
    cfg.versionMajor = 2;
    cfg.versionMinor = 1;
    cfg.deviceMode = 0x80000001u;
    cfg.heartbeatTimeoutMs = 2750;
    // The host here does not take control first, and the register write further down must still be
    // carried out.
    cfg.requireControlForWrites = false;
    const auto now = gs::Clock::now();
    gs::CameraModel model(cfg, {0x02, 0, 0, 0x55, 0, 0x07}, kCamera, 0xFFFFFF00, now);
    // The action command below carries the same two keys, and its mask 0x01 shares a bit with
    // 0xFF, so it is meant for this camera and gets an answer.
    model.WriteRegister(gs::reg::kActionDeviceKey, 0x11223344, now, nullptr);
    model.WriteRegister(gs::reg::kActionGroupKey, 0x55667788, now, nullptr);
    model.WriteRegister(gs::reg::kActionGroupMask, 0x000000FF, now, nullptr);

    Capture c;
    std::vector<Bytes> answers;
    // Sends one command and records it, then its answers, so the capture and the answer list keep
    // the same order. The builder fills the shared buffer while the arguments are evaluated, and
    // the lambda sees it by reference, so the bytes are in place when it runs.
    auto ask = [&](size_t n, const Bytes& command) {
        ASSERT_GT(n, 0u);
        const Bytes cmd(command.begin(), command.begin() + static_cast<long>(n));
        c.Command(cmd);
        const gs::ControlOutput out = model.HandleControl(cmd.data(), cmd.size(), {kHost, kHostPort}, false, now);
        ASSERT_FALSE(out.answers.empty());
        // One command can bring several answers, as the delayed read at the end does.
        for (const auto& a : out.answers) {
            c.Answer(a.bytes);
            answers.push_back(a.bytes);
        }
    };
    Bytes b(600);
    ask(gvcp_build_discovery(b.data(), b.size(), 0x0101), b);
    ask(gvcp_build_readreg(b.data(), b.size(), 0x0202, gs::reg::kNumStreamChannels, 1), b);
    ask(gvcp_build_readreg(b.data(), b.size(), 0x0303, gs::reg::kHeartbeatTimeout, 1), b);
    ask(gvcp_build_readmem(b.data(), b.size(), 0x0404, 0x0048, 32), b);
    const uint32_t name = 0x41424344;
    // Writes the user-defined name, after discovery has been answered, so the discovery answer
    // still has the configured one.
    ask(gvcp_build_writereg(b.data(), b.size(), 0x0505, 0x00E8, &name, 1), b);
    ask(gvcp_build_action(b.data(), b.size(), 0x0606, 0x11223344, 0x55667788, 0x01, 0), b);
    // Makes register reads answer first with a pending notice of 321 ms. It is added after the two
    // earlier reads, which must get a single answer each.
    gs::FaultRule slow;
    slow.command = 0x0080;
    slow.action.pendingCount = 1;
    slow.action.pendingMs = 321;
    model.AddFault(slow);
    ask(gvcp_build_readreg(b.data(), b.size(), 0x0707, gs::reg::kNumStreamChannels, 1), b);
    ASSERT_EQ(answers.size(), 8u);  // the last request: a PENDING_ACK, then the answer

    // Our parsers on the camera's bytes.
    HALDiscoveryAck ack{};
    ASSERT_EQ(gvcp_parse_discovery_ack(answers[0].data(), answers[0].size(), "MAC_020000310001", &ack), GVCP_PARSE_OK);
    uint32_t channels = 0, heartbeat = 0, echoed = 0;
    ASSERT_EQ(gvcp_parse_readreg_ack(answers[1].data(), answers[1].size(), 1, &channels), GVCP_PARSE_OK);
    ASSERT_EQ(gvcp_parse_readreg_ack(answers[2].data(), answers[2].size(), 1, &heartbeat), GVCP_PARSE_OK);
    uint8_t vendor[32] = {};
    ASSERT_EQ(gvcp_parse_readmem_ack(answers[3].data(), answers[3].size(), &echoed, vendor, sizeof vendor),
              GVCP_PARSE_OK);
    uint16_t pendingMs = 0;
    // Answers 0 to 5 belong to the first six commands, so 6 is the pending notice and 7 the read
    // it announced.
    ASSERT_EQ(gvcp_parse_pending_ack(answers[6].data(), answers[6].size(), &pendingMs), GVCP_PARSE_OK);
    std::vector<GvcpAckHeader> headers(answers.size());
    for (size_t i = 0; i < answers.size(); ++i)
        ASSERT_EQ(gvcp_parse_ack_header(answers[i].data(), answers[i].size(), &headers[i]), GVCP_PARSE_OK);

    // The dissector on the same bytes; rows alternate command, answer.
    const Rows rows = Decode(c, {"gvcp.ack", "gvcp.cmd.status", "gvcp.cmd.req_id", "gvcp.cmd.payloadlength",
                                 "gvcp.bootstrap.specversion.major", "gvcp.bootstrap.specversion.minor",
                                 "gvcp.ack.discovery.devicemode", "gvcp.cmd.discovery.devicemacaddress",
                                 "gvcp.bootstrap.currentip", "gvcp.bootstrap.currentsubnetmask",
                                 "gvcp.bootstrap.currentdefaultgateway", "gvcp.bootstrap.manufacturername",
                                 "gvcp.bootstrap.modelname", "gvcp.bootstrap.deviceversion",
                                 "gvcp.bootstrap.manufacturerspecificinfo", "gvcp.bootstrap.serialnumber",
                                 "gvcp.bootstrap.userdefinedname", "gvcp.bootstrap.numberofstreamchannels",
                                 "gvcp.bootstrap.heartbeattimeout", "gvcp.cmd.readmem.address",
                                 "gvcp.ack.pendingack.timetocompletion"});
    // Seven commands and eight answers.
    ASSERT_EQ(rows.size(), 15u);
    // Answers sit on the odd rows up to 13. Row 12 is the delayed read, 13 its pending notice and
    // 14 the final answer, which has no command of its own before it.
    const std::vector<size_t> answerRows = {1, 3, 5, 7, 9, 11, 13, 14};
    for (size_t i = 0; i < answers.size(); ++i) {
        SCOPED_TRACE("answer " + std::to_string(i));
        const auto& r = rows[answerRows[i]];
        EXPECT_EQ(r[0], Hex(headers[i].acknowledge, 4));
        EXPECT_EQ(r[1], Hex(headers[i].status, 4));
        EXPECT_EQ(r[2], Hex(headers[i].ackId, 4));
        EXPECT_EQ(r[3], Hex(headers[i].length, 4));
    }
    const auto& d = rows[1];
    EXPECT_EQ(d[4], Hex(ack.specVersionMajor, 8));
    EXPECT_EQ(d[5], Hex(ack.specVersionMinor, 8));
    EXPECT_EQ(d[6], Hex(ack.deviceMode, 8));
    // Six pairs of digits and five colons are 17 characters, plus the terminator. The upper part
    // 0x0200 and the lower part 0x00550007 print as 02:00:00:55:00:07.
    char mac[18];
    std::snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x", ack.macAddressHigh >> 8, ack.macAddressHigh & 0xFF,
                  ack.macAddressLow >> 24, (ack.macAddressLow >> 16) & 0xFF, (ack.macAddressLow >> 8) & 0xFF,
                  ack.macAddressLow & 0xFF);
    EXPECT_EQ(d[7], mac);
    EXPECT_EQ(d[8], Dotted(ack.currentIpAddress));
    EXPECT_EQ(d[9], Dotted(ack.currentSubnetMask));
    EXPECT_EQ(d[10], Dotted(ack.defaultGateway));
    EXPECT_EQ(d[11], std::string(ack.manufacturerName));
    EXPECT_EQ(d[12], std::string(ack.modelName));
    EXPECT_EQ(d[13], std::string(ack.deviceVersion));
    EXPECT_EQ(d[14], std::string(ack.manufacturerInfo));
    // The length is bounded by the field's size because a serial number may fill it with no
    // terminator.
    EXPECT_EQ(d[15], std::string(ack.serialNumber, strnlen(ack.serialNumber, sizeof ack.serialNumber)));
    EXPECT_EQ(d[16], std::string(ack.userDefinedName));
    // Parser and dissector agreeing is not enough, as both could read the wrong bytes; these
    // checks tie the result to the configured values.
    EXPECT_EQ(std::string(ack.serialNumber, 10), "4000000123");  // the values are the camera's
    EXPECT_EQ(ack.currentIpAddress, kCamera);
    EXPECT_EQ(rows[3][17], std::to_string(channels));
    EXPECT_EQ(channels, 1u);
    EXPECT_EQ(rows[5][18], std::to_string(heartbeat));
    EXPECT_EQ(heartbeat, 2750u);
    EXPECT_EQ(rows[7][19], Hex(echoed, 8));
    EXPECT_EQ(echoed, 0x0048u);
    // The memory read's data, which the dissector shows as the register it asked for.
    EXPECT_EQ(rows[7][11], std::string(reinterpret_cast<char*>(vendor), strnlen(reinterpret_cast<char*>(vendor), 32)));
    EXPECT_EQ(rows[7][11], "Quillory Optics");
    EXPECT_EQ(rows[13][20], Hex(pendingMs, 4));
    EXPECT_EQ(pendingMs, 321);
    // The write and the action are the fifth and sixth commands, so their answers have indices 4
    // and 5.
    EXPECT_EQ(headers[4].acknowledge, GVCP_WRITEREG_ACK);
    EXPECT_EQ(headers[5].acknowledge, GVCP_ACTION_ACK);
}

// The camera is the sender here: its event is parsed, our acknowledge is built from the parsed
// header, and both datagrams are then given to the dissector.
TEST(GvcpWire, OurEventAcknowledgeAnswersTheCamerasEvent)
{
    REQUIRE_TSHARK();
    gs::EventSpec spec;
    spec.eventId = 0x9123;
    spec.streamChannel = 1;
    spec.blockId = 0x0456;
    spec.timestamp = 0x0102030405060708ull;
    const Bytes event = gs::BuildEventCommand(spec, 0x0BCD);
    GvcpCmdHeader header{};
    GvcpEventItem item{};
    ASSERT_EQ(gvcp_parse_event_cmd(event.data(), event.size(), &header, &item), GVCP_PARSE_OK);
    uint8_t ack[GVCP_ACK_HEADER_SIZE];
    // The acknowledge takes its code (0x00C0 + 1) and its request id from the event as parsed, so
    // a misread header would show in the second row. It is a bare header of 8 bytes with status 0.
    ASSERT_EQ(gvcp_build_ack(ack, sizeof ack, static_cast<uint16_t>(header.command + 1), header.requestId, 0), 8u);
    Capture c;
    // Neither end uses the GVCP port, which is why Decode is given a rule naming the event port.
    c.Udp(event, kCamera, 10000, kHost, kEventPort);
    c.Udp(Bytes(ack, ack + sizeof ack), kHost, kEventPort, kCamera, 10000);
    const Rows rows = Decode(c, {"gvcp.cmd.command", "gvcp.cmd.req_id", "gvcp.cmd.event.devicespecificid",
                                 "gvcp.cmd.event.streamchannelindex", "gvcp.cmd.event.blockid",
                                 "gvcp.cmd.event.timestamp", "gvcp.ack", "gvcp.cmd.status", "gvcp.cmd.payloadlength"},
                             "udp.port==" + std::to_string(kEventPort) + ",gvcp");
    // Row 0 is the event and row 1 our acknowledge, in the order they were added.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][0], "0x00c0");
    EXPECT_EQ(rows[0][1], Hex(header.requestId, 4));
    EXPECT_EQ(rows[0][2], Hex(item.eventId, 4));
    EXPECT_EQ(rows[0][3], Hex(item.streamChannel, 4));
    EXPECT_EQ(rows[0][4], Hex(item.blockId, 4));
    EXPECT_EQ(rows[0][5], Hex(item.timestamp, 16));
    // Compares with the number put into the event, since the checks above only show that parser
    // and dissector agree.
    EXPECT_EQ(item.timestamp, 0x0102030405060708ull);
    EXPECT_EQ(rows[1][6], "0x00c1");
    EXPECT_EQ(rows[1][7], "0x0000");
    // The acknowledge must repeat the request id given to the event, by which the camera can match
    // the two.
    EXPECT_EQ(rows[1][1], "0x0bcd");
    EXPECT_EQ(rows[1][8], "0x0000");
}
