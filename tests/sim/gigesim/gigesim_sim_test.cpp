// The camera simulator against small raw GVCP/GVSP clients written here (packet code of their own,
// independent of the simulator's and of the producer's), over a veth into a camera namespace.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/netns.h"
#include "tools/gigesim/Camera.h"

using namespace std::chrono_literals;
using tess::gigesim::Camera;
using tess::gigesim::CameraConfig;
using tess::gigesim::Counters;
using tess::test::MakeVeth;
using tess::test::NetNamespace;

namespace {

using Bytes = std::vector<uint8_t>;

// Appends big-endian, the byte order of the packets here, whatever the host's own order: 0x1234
// becomes 12 34. Put32 builds on it, high half first.
void Put16(Bytes& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}
void Put32(Bytes& b, uint32_t v) {
    Put16(b, static_cast<uint16_t>(v >> 16));
    Put16(b, static_cast<uint16_t>(v));
}
// Reads through at(), so an offset past the end of a short datagram throws and fails the running
// test instead of reading stray memory. Tests that expect truncated answers must stay within the
// bytes that arrive.
uint16_t Get16(const Bytes& b, size_t o) { return static_cast<uint16_t>((b.at(o) << 8) | b.at(o + 1)); }
uint32_t Get32(const Bytes& b, size_t o) { return (static_cast<uint32_t>(Get16(b, o)) << 16) | Get16(b, o + 2); }
uint32_t Ip(const char* text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return ntohl(a.s_addr);
}
// Cuts a fixed-width field at its first NUL; without one, find gives npos and all n characters are
// kept. There is no bounds check here, so o + n must lie inside b.
std::string Text(const Bytes& b, size_t o, size_t n) {
    std::string s(reinterpret_cast<const char*>(b.data() + o), n);
    return s.substr(0, s.find('\0'));
}

// Builds the 8-byte GVCP header and the payload behind it. The length field counts the payload
// only: one register address makes it 4 and the datagram 12 bytes. The answer carries the same id,
// which is how callers match the two.
Bytes Command(uint8_t flag, uint16_t code, uint16_t id, const Bytes& payload = {}) {
    Bytes b{0x42, flag};
    Put16(b, code);
    Put16(b, static_cast<uint16_t>(payload.size()));
    Put16(b, id);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

// The sender's address and port are kept in host order, ready to compare with Ip() and Port() or
// to pass back to Send.
struct Datagram {
    Bytes data;
    uint32_t fromIp = 0;
    uint16_t fromPort = 0;
};

// A UDP endpoint of the test: bound to an address (or any address of a device, to hear broadcasts).
class Udp {
public:
    // Port 0 lets the kernel choose a free port, which Port() reads back. A failed bind is
    // reported with ADD_FAILURE because gtest's fatal assertions cannot be used in a constructor;
    // the test goes on and the cause stays in its output.
    explicit Udp(const char* ip, uint16_t port = 0, const char* device = nullptr) {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
        // Lets two sockets of a test share a port when one is bound to the host's address and the
        // other to any address. Both need the option, so it is set on every endpoint.
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        const int buf = 8 << 20;
        // Blocks arrive in bursts faster than the test reads them, and a full receive queue would
        // look like packet loss by the camera. The FORCE variant goes past the system's limit for
        // ordinary users and needs the privilege to do so.
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &buf, sizeof buf);
        if (device != nullptr) setsockopt(fd_, SOL_SOCKET, SO_BINDTODEVICE, device, static_cast<socklen_t>(strlen(device)));
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = htonl(Ip(ip));
        if (bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) ADD_FAILURE() << "bind " << ip << ": " << strerror(errno);
    }
    ~Udp() { close(fd_); }
    uint16_t Port() const {
        sockaddr_in sa{};
        socklen_t l = sizeof sa;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &l);
        return ntohs(sa.sin_port);
    }
    // The assertion leaves only this method when it fails. Ask would still go on to wait for an
    // answer, so a failed send also shows up as a timeout.
    void Send(uint32_t ip, uint16_t port, const Bytes& b) const {
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = htonl(ip);
        ASSERT_EQ(sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa), static_cast<ssize_t>(b.size()));
    }
    // Returns false both on a timeout and on a socket error, and then leaves *d as it was. The
    // timeout applies to one datagram, so a loop over Recv ends after that much quiet and not
    // after a total time.
    bool Recv(Datagram* d, std::chrono::milliseconds timeout = 500ms) const {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
        // Larger than the biggest packet the tests ask for, 16000 bytes; a datagram longer than
        // the buffer would be cut without notice.
        uint8_t buf[20000];
        sockaddr_in from{};
        socklen_t l = sizeof from;
        const ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &l);
        if (n < 0) return false;
        d->data.assign(buf, buf + n);
        d->fromIp = ntohl(from.sin_addr.s_addr);
        d->fromPort = ntohs(from.sin_port);
        return true;
    }
    // Sends a command to the camera and waits for one answer.
    bool Ask(uint32_t ip, const Bytes& cmd, Datagram* d, std::chrono::milliseconds timeout = 500ms) const {
        // Takes whatever datagram is first in the queue as the answer and does not compare ids. A
        // late or duplicated answer left unread would be returned by the next Ask, so tests that
        // expect extra datagrams have to drain them first.
        Send(ip, 3956, cmd);
        return Recv(d, timeout);
    }

private:
    int fd_ = -1;
};

constexpr const char* kHostIp = "10.77.0.1";
constexpr const char* kCamIp = "10.77.0.2";
constexpr const char* kCamMac = "02:00:00:77:00:02";

// A camera namespace joined to the suite's namespace by one veth (host end "gsh0").
class SimTest : public ::testing::Test {
protected:
    void SetUp() override { Link(1500); }
    // Deleting our end removes the pair at once; the namespace itself goes away lazily.
    void TearDown() override {
        // The next test's SetUp creates an interface with this same name, so the old one has to be
        // gone by then.
        tess::test::Run({"ip", "link", "del", "gsh0"});
        ns_.reset();
    }
    // The MTU applies to the link for the whole test. It decides which test packets can pass
    // unfragmented, which is why the jumbo fixture calls this with another value.
    void Link(int mtu) {
        ns_ = std::make_unique<NetNamespace>();
        MakeVeth({nullptr, "gsh0", std::string(kHostIp) + "/24", "02:00:00:77:00:01"},
                 {ns_.get(), "gsc0", std::string(kCamIp) + "/24", kCamMac}, mtu);
    }
    // The base that tests adjust before calling Start. Several expectations rest on these values:
    // the serial and model appear in discovery answers and the 3000 ms in register 0x0938.
    CameraConfig Config() const {
        CameraConfig c;
        c.address = kCamIp;
        c.netns = "/run/netns/" + ns_->Name();
        c.serial = "20240001";
        c.model = "SimCam";
        c.heartbeatTimeoutMs = 3000;
        return c;
    }
    std::unique_ptr<Camera> Start(const CameraConfig& c) { return std::make_unique<Camera>(c); }

    // READREG of one register; returns the ack's status (0xFFFF when nothing came).
    uint16_t ReadReg(const Udp& u, uint32_t addr, uint32_t* value, uint32_t camIp = Ip(kCamIp)) {
        Bytes p;
        Put32(p, addr);
        Datagram d;
        // The id is raised before it is sent, so id_ still holds this request's number when the
        // answer is checked below. An answer left over from an earlier request then fails the
        // comparison.
        if (!u.Ask(camIp, Command(1, 0x0080, ++id_, p), &d)) return 0xFFFF;
        EXPECT_EQ(Get16(d.data, 2), 0x0081);
        EXPECT_EQ(Get16(d.data, 6), id_);
        // An answer with a value is 12 bytes: 8 of header and 4 of data. On any other outcome
        // *value keeps its old content, so callers check the status first.
        if (Get16(d.data, 0) == 0 && d.data.size() >= 12) *value = Get32(d.data, 8);
        return Get16(d.data, 0);
    }
    // Sends address and value as two 32-bit words and returns the status of the acknowledge, or
    // 0xFFFF when none came. The control privilege belongs to the sending socket, so a test must
    // keep writing through the one that took it.
    uint16_t WriteReg(const Udp& u, uint32_t addr, uint32_t value, uint32_t camIp = Ip(kCamIp)) {
        Bytes p;
        Put32(p, addr);
        Put32(p, value);
        Datagram d;
        if (!u.Ask(camIp, Command(1, 0x0082, ++id_, p), &d)) return 0xFFFF;
        EXPECT_EQ(Get16(d.data, 2), 0x0083);
        EXPECT_EQ(Get16(d.data, 6), id_);
        return Get16(d.data, 0);
    }

    std::unique_ptr<NetNamespace> ns_;
    // Shared by ReadReg, WriteReg and the commands some tests build by hand, so consecutive
    // requests of a test carry different ids.
    uint16_t id_ = 100;
};

TEST_F(SimTest, DiscoveryAnswersUnicastAndBroadcastWithTheBootstrapIdentity) {
    auto cam = Start(Config());
    Udp host(kHostIp);
    struct Case {
        const char* name;
        uint32_t to;
    } cases[] = {{"unicast", Ip(kCamIp)}, {"limited broadcast", 0xFFFFFFFFu}, {"subnet broadcast", Ip("10.77.0.255")}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Datagram d;
        // Flag 0x11 joins two bits: 0x01 asks for an acknowledge and 0x10 allows the camera to
        // broadcast it. This camera shares the host's subnet and still answers directly, since a
        // socket bound to a unicast address receives it.
        ASSERT_TRUE(host.Ask(c.to, Command(0x11, 0x0002, 0x1234), &d));
        ASSERT_EQ(d.data.size(), 8u + 248u);
        EXPECT_EQ(Get16(d.data, 0), 0);
        EXPECT_EQ(Get16(d.data, 2), 0x0003);
        EXPECT_EQ(Get16(d.data, 4), 248);
        EXPECT_EQ(Get16(d.data, 6), 0x1234);
        EXPECT_EQ(d.fromIp, Ip(kCamIp));
        EXPECT_EQ(d.fromPort, 3956);
        EXPECT_EQ(Get16(d.data, 8), 2);                  // version major
        EXPECT_EQ(Get32(d.data, 12), 0x80000001u);       // device mode
        EXPECT_EQ(Get16(d.data, 18), 0x0200);            // MAC high
        EXPECT_EQ(Get32(d.data, 20), 0x00770002u);       // MAC low
        // The payload mirrors the start of the register map, so register a lies at offset 8 + a of
        // the datagram. The address register 0x0024 is at 8 + 36 = 44, the mask 0x0034 at 8 + 52 =
        // 60 and the serial 0x00D8 at 8 + 216 = 224.
        EXPECT_EQ(Get32(d.data, 44), Ip(kCamIp));
        EXPECT_EQ(Get32(d.data, 60), 0xFFFFFF00u);
        EXPECT_EQ(Text(d.data, 80, 32), "Tessarine");
        EXPECT_EQ(Text(d.data, 112, 32), "SimCam");
        EXPECT_EQ(Text(d.data, 224, 16), "20240001");
    }
    EXPECT_EQ(cam->GetCounters().discovery, 3u);
    Datagram none;
    EXPECT_FALSE(host.Recv(&none, 100ms)) << "one answer per discovery";
}

TEST_F(SimTest, CameraOffTheSubnetBroadcastsItsAnswerWhenAllowed) {
    CameraConfig c = Config();
    c.address = "10.88.0.5";
    c.interface = "gsc0";
    c.addAddress = true;
    c.prefixLength = 24;
    auto cam = Start(c);
    Udp host(kHostIp);
    // Shares the host's port number but is bound to any address of gsh0. The answer is broadcast
    // to the port the request came from, and only a socket like this one can receive it there.
    Udp listener("0.0.0.0", host.Port(), "gsh0");  // hears broadcasts to the host's port
    host.Send(0xFFFFFFFFu, 3956, Command(0x11, 0x0002, 7));
    Datagram d;
    ASSERT_TRUE(listener.Recv(&d));
    EXPECT_EQ(Get16(d.data, 2), 0x0003);
    EXPECT_EQ(Get32(d.data, 44), Ip("10.88.0.5"));
    EXPECT_FALSE(host.Recv(&d, 100ms)) << "a socket bound to a unicast address does not hear the broadcast answer";
    // Without the broadcast flag it answers the sender directly.
    host.Send(0xFFFFFFFFu, 3956, Command(0x01, 0x0002, 8));
    ASSERT_TRUE(host.Recv(&d));
    EXPECT_EQ(Get16(d.data, 6), 8);
    EXPECT_EQ(d.fromIp, Ip("10.88.0.5"));
}

TEST_F(SimTest, SeveralCamerasShareANamespaceOrHaveOneEach) {
    CameraConfig second = Config();
    second.address = "10.77.0.3";
    second.interface = "gsc0";
    second.addAddress = true;
    second.serial = "20240002";
    NetNamespace other;
    MakeVeth({nullptr, "gsh1", "10.78.0.1/24", ""}, {&other, "gsc1", "10.78.0.2/24", ""}, 1500);
    CameraConfig third = Config();
    third.address = "10.78.0.2";
    third.netns = "/run/netns/" + other.Name();
    third.serial = "20240003";
    {
        // The cameras live in this inner scope so that they are destroyed before the address list
        // of the interface is read further down.
        auto a = Start(Config());
        auto b = Start(second);
        auto c = Start(third);
        Udp host(kHostIp);
        host.Send(0xFFFFFFFFu, 3956, Command(0x11, 0x0002, 1));
        // Keyed by sender because the two cameras may answer in either order.
        std::map<uint32_t, std::string> seen;
        Datagram d;
        while (host.Recv(&d, 200ms)) seen[d.fromIp] = Text(d.data, 224, 16);
        EXPECT_EQ(seen, (std::map<uint32_t, std::string>{{Ip(kCamIp), "20240001"}, {Ip("10.77.0.3"), "20240002"}}))
            << "a broadcast reaches the cameras of its link only";
        for (const auto& [ip, serial] : std::map<uint32_t, std::string>{
                 {Ip(kCamIp), "20240001"}, {Ip("10.77.0.3"), "20240002"}}) {
            ASSERT_TRUE(host.Ask(ip, Command(0x01, 0x0002, 2), &d));
            EXPECT_EQ(d.fromIp, ip);
            EXPECT_EQ(Text(d.data, 224, 16), serial);
            EXPECT_FALSE(host.Recv(&d, 100ms)) << "only the addressed camera answers";
        }
        Udp host2("10.78.0.1");
        ASSERT_TRUE(host2.Ask(Ip("10.78.0.2"), Command(0x01, 0x0002, 3), &d));
        EXPECT_EQ(Text(d.data, 224, 16), "20240003");
        // Cameras a and b each got the broadcast and one request of their own, making 2. Camera c
        // is on the other link, missed the broadcast and counts only its direct request.
        EXPECT_EQ(a->GetCounters().discovery, 2u);
        EXPECT_EQ(b->GetCounters().discovery, 2u);
        EXPECT_EQ(c->GetCounters().discovery, 1u);
    }
    std::string out;
    tess::test::Run({"ip", "-n", ns_->Name(), "-4", "addr", "show", "dev", "gsc0"}, &out);
    EXPECT_EQ(out.find("10.77.0.3"), std::string::npos) << "the added address goes with its camera";
    EXPECT_NE(out.find("10.77.0.2/24"), std::string::npos) << out;
    // TearDown removes gsh0 only, so this test has to delete its second link itself.
    tess::test::Run({"ip", "link", "del", "gsh1"});
}

TEST_F(SimTest, RegistersAndMemoryFollowPrivilegeAndAccessRules) {
    auto cam = Start(Config());
    Udp host(kHostIp);
    uint32_t v = 0;
    // The expected values come from Config, from Link and from the camera's defaults. 0x0A00 reads
    // 0 because no application holds control yet, and 0xA00C is width times height, as the pixel
    // format takes one byte per pixel.
    struct Read {
        uint32_t addr;
        uint32_t expect;
    } reads[] = {{0x0000, 0x00020000u}, {0x0008, 0x0200u},     {0x000C, 0x00770002u}, {0x0024, Ip(kCamIp)},
                 {0x0034, 0xFFFFFF00u}, {0x0670, 10000u},      {0x0900, 1u},          {0x0904, 1u},
                 {0x0934, 0xFC0000FEu}, {0x0938, 3000u},       {0x0A00, 0u},          {0xA000, 640u},
                 {0xA004, 480u},        {0xA008, 0x01080001u}, {0xA00C, 640u * 480u}};
    for (const auto& r : reads) {
        SCOPED_TRACE(r.addr);
        ASSERT_EQ(ReadReg(host, r.addr, &v), 0);
        EXPECT_EQ(v, r.expect);
    }
    // The port is not a fixed number, so the register is compared with what the camera itself
    // reports.
    EXPECT_EQ(ReadReg(host, 0x0B1C, &v), 0);
    EXPECT_EQ(v, cam->MessageSourcePort());

    // Several registers in one READREG, the unmapped one ends it with 0x8003.
    Bytes p;
    // The third address is unmapped. The answer holds the two values before it, 2 * 4 = 8 bytes,
    // and nothing for 0x0000, although that register can be read on its own.
    for (uint32_t a : {0x0904u, 0x0938u, 0x7FF0u, 0x0000u}) Put32(p, a);
    Datagram d;
    ASSERT_TRUE(host.Ask(Ip(kCamIp), Command(1, 0x0080, 9, p), &d));
    EXPECT_EQ(Get16(d.data, 0), 0x8003);
    ASSERT_EQ(Get16(d.data, 4), 8) << "values read before the failing register";
    EXPECT_EQ(Get32(d.data, 8), 1u);
    EXPECT_EQ(Get32(d.data, 12), 3000u);

    EXPECT_EQ(WriteReg(host, 0xA000, 320), 0x8006) << "writes need control";
    ASSERT_EQ(WriteReg(host, 0x0A00, 2), 0);
    // Apart from the first row these writes are refused, each for its own reason: 0x8002 for a bad
    // value, 0x8003 for an unmapped address, 0x8004 for a read-only register and 0x8005 for an
    // address that is not a multiple of 4. The order matters: the refused width 0 must leave the
    // 320 written before it, which the payload size 320 * 480 = 153600 then confirms.
    struct Write {
        uint32_t addr;
        uint32_t value;
        uint16_t status;
    } writes[] = {{0xA000, 320, 0}, {0xA000, 0, 0x8002}, {0x0904, 4, 0x8004}, {0x7FF0, 1, 0x8003},
                  {0xA002, 1, 0x8005}, {0xA008, 0x01100003u, 0x8002}, {0x0D04, 100, 0x8002}};
    for (const auto& w : writes) {
        SCOPED_TRACE(w.addr);
        EXPECT_EQ(WriteReg(host, w.addr, w.value), w.status);
    }
    ASSERT_EQ(ReadReg(host, 0xA00C, &v), 0);
    EXPECT_EQ(v, 320u * 480u);

    // The first URL names the GenICam file in the camera's memory; READMEM reads it in pieces.
    auto readMem = [&](uint32_t addr, uint16_t count, Bytes* out) {
        Bytes q;
        Put32(q, addr);
        Put16(q, 0);
        Put16(q, count);
        Datagram a;
        // Spelled as uint16_t because the return statements of a lambda without a declared return
        // type must all have the same type, and Get16 returns uint16_t.
        if (!host.Ask(Ip(kCamIp), Command(1, 0x0084, ++id_, q), &a)) return uint16_t{0xFFFF};
        EXPECT_EQ(Get16(a.data, 2), 0x0085);
        // The answer repeats the address at offset 8 and the data starts at 12. This check also
        // runs for refused reads, so a refusal has to carry the address as well.
        EXPECT_EQ(Get32(a.data, 8), addr);
        if (Get16(a.data, 0) == 0) out->insert(out->end(), a.data.begin() + 12, a.data.end());
        return Get16(a.data, 0);
    };
    Bytes url;
    ASSERT_EQ(readMem(0x0200, 512, &url), 0);
    const std::string u = Text(url, 0, url.size());
    ASSERT_EQ(u.rfind("Local:", 0), 0u) << u;
    // The URL has the form "Local:name;address;length" with both numbers in hexadecimal.
    // "Local:cam.xml;10000;4D2" would give address 65536 and length 1234.
    const size_t s1 = u.find(';'), s2 = u.find(';', s1 + 1);
    const uint32_t xmlAddr = static_cast<uint32_t>(std::stoul(u.substr(s1 + 1, s2 - s1 - 1), nullptr, 16));
    const uint32_t xmlLen = static_cast<uint32_t>(std::stoul(u.substr(s2 + 1), nullptr, 16));
    Bytes xml;
    for (uint32_t off = 0; off < xmlLen; off += 512) {
        // READMEM counts must be multiples of 4, so the last piece is rounded up. For a length of
        // 1234 the pieces are 512, 512 and 212 (210 rounded up), which makes 1236 bytes; the
        // string built after the loop drops the 2 extra ones.
        const uint32_t n = std::min<uint32_t>(512, ((xmlLen - off) + 3) & ~3u);
        ASSERT_EQ(readMem(xmlAddr + off, static_cast<uint16_t>(n), &xml), 0);
    }
    const std::string text(xml.begin(), xml.begin() + xmlLen);
    EXPECT_EQ(text.rfind("<?xml", 0), 0u);
    EXPECT_NE(text.find("<RegisterDescription"), std::string::npos);
    EXPECT_NE(text.find("</RegisterDescription>"), std::string::npos);
    Bytes bad;
    EXPECT_EQ(readMem(0x0202, 4, &bad), 0x8005);
    // 600 is a multiple of 4 and the address is aligned, so it is the size alone that is refused.
    EXPECT_EQ(readMem(0x0200, 600, &bad), 0x8002);

    // WRITEMEM of the user name shows in a later discovery.
    Bytes wm;
    Put32(wm, 0x00E8);
    // The explicit length 8 keeps the two NULs, which a plain literal would lose. They pad the six
    // letters to a multiple of 4 and end the name in the register.
    for (char ch : std::string("line-3\0\0", 8)) wm.push_back(static_cast<uint8_t>(ch));
    ASSERT_TRUE(host.Ask(Ip(kCamIp), Command(1, 0x0086, 77, wm), &d));
    EXPECT_EQ(Get16(d.data, 0), 0);
    EXPECT_EQ(Get16(d.data, 2), 0x0087);
    EXPECT_EQ(Get16(d.data, 10), 8);
    // The user name register 0x00E8 is byte 232 of the discovery payload, hence offset 240 after
    // the header.
    ASSERT_TRUE(host.Ask(Ip(kCamIp), Command(0x11, 0x0002, 78), &d));
    EXPECT_EQ(Text(d.data, 240, 16), "line-3");
}

TEST_F(SimTest, ControlPrivilegeIsExclusiveAndDropsWhenHeartbeatsStop) {
    CameraConfig c = Config();
    c.heartbeatTimeoutMs = 400;
    auto cam = Start(c);
    // Both sockets have the same address and differ only in port. The camera must therefore tell
    // applications apart by address and port together.
    Udp a(kHostIp), b(kHostIp);
    uint32_t v = 0;
    ASSERT_EQ(WriteReg(a, 0x0A00, 2), 0);
    EXPECT_EQ(WriteReg(b, 0x0A00, 2), 0x8006) << "another application cannot take control";
    EXPECT_EQ(WriteReg(b, 0xA000, 100), 0x8006);
    EXPECT_EQ(ReadReg(b, 0x0A00, &v), 0) << "control access still lets others read";
    EXPECT_EQ(v, 2u);
    ASSERT_EQ(WriteReg(a, 0x0A00, 1), 0);
    EXPECT_EQ(ReadReg(b, 0x0A00, &v), 0x8006) << "exclusive access denies reads too";
    EXPECT_EQ(cam->Privilege().primary.port, a.Port());

    // Heartbeats (any command from the primary) keep control.
    for (int i = 0; i < 8; ++i) {
        // Eight reads 100 ms apart last about 800 ms, twice the heartbeat timeout of 400 ms, so
        // control survives only if each read starts the timeout anew. The count of exactly 8 below
        // shows that earlier reads of 0x0A00 are not counted as heartbeats.
        ASSERT_EQ(ReadReg(a, 0x0938, &v), 0);
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(cam->Privilege().ccp, 1u);
    EXPECT_EQ(cam->GetCounters().heartbeatReads, 8u);
    // Silence from the primary: control drops, the channels close, another application may take it.
    ASSERT_EQ(WriteReg(a, 0x0B00, 4000), 0);
    // Longer than the 400 ms timeout, with room for the camera to notice that it has run out.
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(cam->Privilege().ccp, 0u);
    EXPECT_EQ(cam->GetCounters().heartbeatExpired, 1u);
    ASSERT_EQ(ReadReg(b, 0x0B00, &v), 0);
    EXPECT_EQ(v, 0u) << "the message channel closes with the lost privilege";
    EXPECT_EQ(WriteReg(b, 0x0A00, 2), 0);
    // Releasing by writing 0 works for the primary only.
    EXPECT_EQ(WriteReg(a, 0x0A00, 0), 0x8006);
    EXPECT_EQ(WriteReg(b, 0x0A00, 0), 0);
    EXPECT_EQ(cam->Privilege().ccp, 0u);
}

TEST_F(SimTest, ForceIpMovesTheCameraToItsNewAddress) {
    auto cam = Start(Config());
    Udp host(kHostIp);
    auto forceIp = [&](const std::array<uint8_t, 6>& mac, uint32_t ip) {
        Bytes p(56, 0);
        // The payload is 56 bytes, zero except for four fields: the MAC address at 2 to 7, the new
        // address at 20, the mask at 36 and the gateway at 52.
        p[2] = mac[0];
        p[3] = mac[1];
        for (int i = 0; i < 4; ++i) p[4 + i] = mac[2 + i];
        auto put = [&](size_t o, uint32_t x) {
            // Writes x big-endian in place: the shifts are 24, 16, 8 and 0 for i from 0 to 3.
            for (int i = 0; i < 4; ++i) p[o + i] = static_cast<uint8_t>(x >> (24 - 8 * i));
        };
        put(20, ip);
        put(36, 0xFFFFFF00u);
        put(52, Ip("10.77.0.254"));
        // Broadcast because the command picks its camera by MAC address and must reach it whatever
        // its current address is. Cameras with another MAC address stay quiet.
        host.Send(0xFFFFFFFFu, 3956, Command(1, 0x0004, 1, p));
    };
    forceIp({0x02, 0, 0, 0x77, 0, 0x03}, Ip("10.77.0.40"));
    Datagram d;
    EXPECT_FALSE(host.Recv(&d, 200ms)) << "another camera's MAC address";
    EXPECT_EQ(cam->Address(), kCamIp);

    forceIp({0x02, 0, 0, 0x77, 0, 0x02}, Ip("10.77.0.50"));
    ASSERT_TRUE(host.Recv(&d)) << "address change failures: " << cam->GetCounters().addressChangeFailures;
    EXPECT_EQ(Get16(d.data, 2), 0x0005);
    EXPECT_EQ(Get16(d.data, 0), 0);
    EXPECT_EQ(d.fromIp, Ip("10.77.0.50")) << "the acknowledge comes from the new address";
    EXPECT_EQ(cam->Address(), "10.77.0.50");
    std::string out;
    ASSERT_EQ(tess::test::Run({"ip", "-n", ns_->Name(), "-4", "addr", "show", "dev", "gsc0"}, &out), 0);
    EXPECT_NE(out.find("10.77.0.50/24"), std::string::npos) << out;
    EXPECT_EQ(out.find("10.77.0.2/"), std::string::npos) << out;
    uint32_t v = 0;
    // The camera's address is passed explicitly from here on, since the helper's default is the
    // address it has just left.
    ASSERT_EQ(ReadReg(host, 0x0024, &v, Ip("10.77.0.50")), 0);
    EXPECT_EQ(v, Ip("10.77.0.50"));
    ASSERT_EQ(ReadReg(host, 0x0044, &v, Ip("10.77.0.50")), 0);
    EXPECT_EQ(v, Ip("10.77.0.254"));
    EXPECT_EQ(ReadReg(host, 0x0024, &v, Ip(kCamIp)), 0xFFFF) << "the old address is gone";
}

TEST_F(SimTest, ActionCommandsAreAcknowledgedOnlyWhenKeysAndMaskMatch) {
    auto cam = Start(Config());
    // The keys are set through the camera object and not over the network, so no application has
    // to take control first.
    ASSERT_EQ(cam->WriteRegister(0x090C, 0x11223344), 0);
    ASSERT_EQ(cam->WriteRegister(0x9800, 0x00000005), 0);
    ASSERT_EQ(cam->WriteRegister(0x9804, 0x0000000C), 0);
    Udp host(kHostIp);
    // An action matches when both keys are equal and the masks share at least one bit. The
    // camera's mask is 0xC: 0x4 and 0xFF overlap it, 0x3 does not.
    struct Case {
        const char* name;
        uint32_t deviceKey, groupKey, mask;
        uint8_t flag;
        bool acked;
    } cases[] = {
        {"all match", 0x11223344, 5, 0x4, 1, true},     {"mask overlaps", 0x11223344, 5, 0xFF, 1, true},
        {"no ack asked", 0x11223344, 5, 0x4, 0, false}, {"device key", 0x11223345, 5, 0x4, 1, false},
        {"group key", 0x11223344, 6, 0x4, 1, false},    {"mask disjoint", 0x11223344, 5, 0x3, 1, false},
    };
    uint16_t id = 50;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes p;
        Put32(p, c.deviceKey);
        Put32(p, c.groupKey);
        Put32(p, c.mask);
        host.Send(0xFFFFFFFFu, 3956, Command(c.flag, 0x0100, ++id, p));
        Datagram d;
        const bool got = host.Recv(&d, 200ms);
        EXPECT_EQ(got, c.acked);
        if (got) {
            EXPECT_EQ(Get16(d.data, 0), 0);
            EXPECT_EQ(Get16(d.data, 2), 0x0101);
            EXPECT_EQ(Get16(d.data, 6), id);
        }
    }
    // One more than the two acknowledged cases: the command that asked for no acknowledge matched
    // and was carried out as well.
    EXPECT_EQ(cam->GetCounters().actionsMatched, 3u);
    // A scheduled action whose time has passed is answered with ACTION_LATE.
    Bytes p;
    Put32(p, 0x11223344);
    Put32(p, 5);
    Put32(p, 4);
    // The two extra words are the 64-bit time of the action, high half first, which flag bit 0x80
    // announces. Here it is 1, long past.
    Put32(p, 0);
    Put32(p, 1);
    Datagram d;
    ASSERT_TRUE(host.Ask(Ip(kCamIp), Command(0x81, 0x0100, 99, p), &d));
    EXPECT_EQ(Get16(d.data, 0), 0x8016);
}

TEST_F(SimTest, EventsGoToTheMessageChannelAndWaitForTheirAcknowledge) {
    CameraConfig c = Config();
    // Starting at the highest id makes the second event wrap: 0xFFFF is followed by 1, because 0
    // is not used.
    c.firstEventRequestId = 0xFFFF;
    auto cam = Start(c);
    Udp host(kHostIp);
    Udp events(kHostIp);
    // Control comes first, since the writes after it would be refused without it. The timeout of
    // 100 ms and the 2 retries then decide how long SendEvent waits for an acknowledge.
    ASSERT_EQ(WriteReg(host, 0x0A00, 2), 0);
    ASSERT_EQ(WriteReg(host, 0x0B10, Ip(kHostIp)), 0);
    ASSERT_EQ(WriteReg(host, 0x0B00, events.Port()), 0);
    ASSERT_EQ(WriteReg(host, 0x0B14, 100), 0);  // MCTT
    ASSERT_EQ(WriteReg(host, 0x0B18, 2), 0);    // MCRC

    // Acknowledged by the host on the first try; the request id wraps past 0.
    std::thread acker([&] {
        // Acknowledges from a thread of its own because SendEvent does not return until the
        // acknowledge has come or the retries are used up. It stops after two events, so the third
        // one stays unanswered.
        Datagram d;
        for (int i = 0; i < 2 && events.Recv(&d, 2000ms); ++i) {
            Bytes ack;
            Put16(ack, 0);
            // An acknowledge code is the command's code plus one: 0x00C0 becomes 0x00C1. Adding
            // one here also suits an event with data, whose command has another code.
            Put16(ack, static_cast<uint16_t>(Get16(d.data, 2) + 1));
            Put16(ack, 0);
            Put16(ack, Get16(d.data, 6));
            events.Send(d.fromIp, d.fromPort, ack);
        }
    });
    tess::gigesim::EventSpec ev;
    ev.eventId = 0x9001;
    ev.blockId = 12;
    ev.timestamp = 0x0102030405060708ull;
    auto r1 = cam->SendEvent(ev);
    ev.data = {1, 2, 3, 4, 5, 6};
    auto r2 = cam->SendEvent(ev);
    // Joined before the main thread reads from events again; otherwise both would take datagrams
    // from the same socket.
    acker.join();
    EXPECT_TRUE(r1.acknowledged);
    EXPECT_EQ(r1.attempts, 1u);
    EXPECT_EQ(r1.requestId, 0xFFFF);
    EXPECT_TRUE(r2.acknowledged);
    EXPECT_EQ(r2.requestId, 1) << "request id 0 is skipped";

    // Not acknowledged: MCRC retries, then given up; without the ack flag nothing is awaited.
    ev.data.clear();
    auto r3 = cam->SendEvent(ev);
    EXPECT_FALSE(r3.acknowledged);
    // The first try and the 2 retries set through MCRC. All three datagrams are still queued, and
    // the loop below reads them and finds a single request id.
    EXPECT_EQ(r3.attempts, 3u);
    Datagram d;
    std::set<uint16_t> ids;
    while (events.Recv(&d, 100ms)) {
        ASSERT_GE(d.data.size(), 24u);
        EXPECT_EQ(d.data[0], 0x42);
        EXPECT_EQ(d.data[1], 0x01);
        EXPECT_EQ(Get16(d.data, 2), 0x00C0);
        EXPECT_EQ(Get16(d.data, 4), 16);
        EXPECT_EQ(Get16(d.data, 10), 0x9001);
        EXPECT_EQ(Get16(d.data, 14), 12);
        EXPECT_EQ(Get32(d.data, 16), 0x01020304u);
        EXPECT_EQ(Get32(d.data, 20), 0x05060708u);
        EXPECT_EQ(d.fromPort, cam->MessageSourcePort());
        ids.insert(Get16(d.data, 6));
    }
    EXPECT_EQ(ids.size(), 1u) << "retries keep their request id";
    ev.flag = 0;
    auto r4 = cam->SendEvent(ev);
    EXPECT_TRUE(r4.sent);
    EXPECT_EQ(r4.attempts, 1u);
    ASSERT_TRUE(events.Recv(&d));
    EXPECT_EQ(d.data[1], 0x00);
    // The test-event command register sends an event too.
    ASSERT_EQ(WriteReg(host, 0xA018, 1), 0);
    ASSERT_TRUE(events.Recv(&d));
    EXPECT_EQ(Get16(d.data, 10), 0x9000);
}

// Fault scripts shape what a client sees.
TEST_F(SimTest, FaultScriptsShapeTheAnswers) {
    CameraConfig c = Config();
    // A second address on the camera's interface, from which the foreign sender case answers.
    c.alternateAddress = "10.77.0.3";
    c.interface = "gsc0";
    c.addAddress = true;
    auto cam = Start(c);
    Udp host(kHostIp);
    using tess::gigesim::FaultAction;
    using tess::gigesim::FaultRule;
    using tess::gigesim::Sender;
    struct Case {
        const char* name;
        FaultAction action;
        std::vector<uint16_t> codes;  // answer codes, in order (0x0089 PENDING_ACK)
        // One entry per entry of codes, in the same order; the loop below uses one index for both.
        std::vector<int> idDelta;     // answer id - request id
        size_t length;                // of the last answer
        uint32_t fromIp;
        std::chrono::milliseconds minDelay;
    };
    FaultAction drop;
    drop.loss = FaultAction::Loss::kAnswer;
    FaultAction late;
    // Well under the 250 ms of quiet that end the collecting loop below, so the late answer is
    // still picked up.
    late.delayMs = 150;
    FaultAction wrongId;
    // Two answers come from one request: the first with the id one too low, then one with the
    // right id. That is why the case lists two codes and the deltas -1 and 0.
    wrongId.idOffset = -1;
    wrongId.thenCorrect = true;
    FaultAction foreign;
    foreign.sender = Sender::kAlternateAddress;
    FaultAction shortAnswer;
    // A normal answer is 12 bytes, so 10 leave the header whole and half of the value. The
    // oversized answer below is 12 + 20 = 32 bytes.
    shortAnswer.truncateTo = 10;
    FaultAction longAnswer;
    longAnswer.extraBytes = 20;
    FaultAction pending;
    // Two pending notices, each announcing 300 ms, go out before the real answer. The 60 ms gaps
    // are short enough for the collecting loop to stay open.
    pending.pendingCount = 2;
    pending.pendingMs = 300;
    pending.pendingGapMs = 60;
    FaultAction dup;
    dup.duplicates = 1;
    FaultAction denied;
    // A refusal carries no value, so the expected answer is the bare 8-byte header.
    denied.overrideStatus = true;
    denied.status = 0x8006;
    const Case cases[] = {
        {"dropped answer", drop, {}, {}, 0, 0, 0ms},
        {"late answer", late, {0x0081}, {0}, 12, Ip(kCamIp), 140ms},
        {"wrong id first", wrongId, {0x0081, 0x0081}, {-1, 0}, 12, Ip(kCamIp), 0ms},
        {"foreign sender", foreign, {0x0081}, {0}, 12, Ip("10.77.0.3"), 0ms},
        {"short answer", shortAnswer, {0x0081}, {0}, 10, Ip(kCamIp), 0ms},
        {"oversized answer", longAnswer, {0x0081}, {0}, 32, Ip(kCamIp), 0ms},
        {"pending first", pending, {0x0089, 0x0089, 0x0081}, {0, 0, 0}, 12, Ip(kCamIp), 110ms},
        {"duplicate", dup, {0x0081, 0x0081}, {0, 0}, 12, Ip(kCamIp), 0ms},
        {"status override", denied, {0x0081}, {0}, 8, Ip(kCamIp), 0ms},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.name);
        // Removes what an earlier case may have left, so that one rule at a time is in force.
        cam->ClearFaults();
        FaultRule rule;
        rule.command = 0x0080;
        rule.action = cs.action;
        cam->AddFault(rule);
        Bytes p;
        Put32(p, 0x0938);
        const auto t0 = std::chrono::steady_clock::now();
        host.Send(Ip(kCamIp), 3956, Command(1, 0x0080, ++id_, p));
        std::vector<Datagram> got;
        Datagram d;
        while (host.Recv(&d, 250ms)) got.push_back(d);
        ASSERT_EQ(got.size(), cs.codes.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(Get16(got[i].data, 2), cs.codes[i]);
            // The subtraction is done in int. In uint16_t an id one too low would come out as
            // 65535 and not as -1.
            EXPECT_EQ(static_cast<int>(Get16(got[i].data, 6)) - id_, cs.idDelta[i]);
            EXPECT_EQ(got[i].fromIp, cs.fromIp);
        }
        if (!got.empty()) {
            EXPECT_EQ(got.back().data.size(), cs.length);
            EXPECT_GE(std::chrono::steady_clock::now() - t0, cs.minDelay);
        }
        if (cs.codes.size() == 3) {
            EXPECT_EQ(Get16(got[0].data, 10), 300) << "time to completion";
        }
        // The rule is spent: the next request is answered normally.
        uint32_t v = 0;
        EXPECT_EQ(ReadReg(host, 0x0938, &v), 0);
    }

    // skip/count: the first request passes, the next two lose their answer, then all is normal.
    cam->ClearFaults();
    // With skip 1 and count 2 the rule lets request 1 through, acts on requests 2 and 3 and is
    // then used up, so request 4 is answered.
    FaultRule rule;
    rule.command = 0x0080;
    rule.skip = 1;
    rule.count = 2;
    rule.action = drop;
    cam->AddFault(rule);
    uint32_t v = 0;
    EXPECT_EQ(ReadReg(host, 0x0938, &v), 0);
    EXPECT_EQ(ReadReg(host, 0x0938, &v), 0xFFFF);
    EXPECT_EQ(ReadReg(host, 0x0938, &v), 0xFFFF);
    EXPECT_EQ(ReadReg(host, 0x0938, &v), 0);

    // Stray datagram before the answer, and silence that ends by itself.
    cam->ClearFaults();
    FaultAction strayThenSilent;
    strayThenSilent.strayBefore = {0xDE, 0xAD};
    // The silence starts with this discovery. The next request waits 150 ms in vain and the sleep
    // adds 250 ms, 400 ms in all, so the 300 ms are over when the third one is sent.
    strayThenSilent.silenceMs = 300;
    rule = FaultRule{};
    rule.command = 0x0002;
    rule.action = strayThenSilent;
    cam->AddFault(rule);
    Datagram d;
    host.Send(Ip(kCamIp), 3956, Command(0x11, 0x0002, 5));
    ASSERT_TRUE(host.Recv(&d));
    EXPECT_EQ(d.data, (Bytes{0xDE, 0xAD}));
    ASSERT_TRUE(host.Recv(&d));
    EXPECT_EQ(Get16(d.data, 2), 0x0003);
    EXPECT_FALSE(host.Ask(Ip(kCamIp), Command(0x11, 0x0002, 6), &d, 150ms)) << "silent";
    std::this_thread::sleep_for(250ms);
    EXPECT_TRUE(host.Ask(Ip(kCamIp), Command(0x11, 0x0002, 7), &d)) << "speaks again";
    cam->SetSilent(true);
    EXPECT_FALSE(host.Ask(Ip(kCamIp), Command(0x11, 0x0002, 8), &d, 150ms));
    cam->SetSilent(false);
    EXPECT_TRUE(host.Ask(Ip(kCamIp), Command(0x11, 0x0002, 9), &d));
    // At least the two discoveries sent during the timed silence and during SetSilent.
    EXPECT_GE(cam->GetCounters().droppedSilent, 2u);
}

TEST_F(SimTest, RequestLogRecordsWhatTheHostSent) {
    auto cam = Start(Config());
    Udp host(kHostIp);
    Bytes p;
    Put32(p, 0x0200);
    Put16(p, 0);
    Put16(p, 512);
    Datagram d;
    ASSERT_TRUE(host.Ask(Ip(kCamIp), Command(1, 0x0084, 0x4321, p), &d));
    const auto log = cam->Requests();
    // Only the one READMEM has been sent to this camera, so the log must hold exactly that entry.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].command, 0x0084);
    EXPECT_EQ(log[0].id, 0x4321);
    EXPECT_EQ(log[0].address, 0x0200u);
    EXPECT_EQ(log[0].count, 512u);
    EXPECT_EQ(log[0].fromIp, Ip(kHostIp));
    EXPECT_EQ(log[0].fromPort, host.Port());
    EXPECT_FALSE(log[0].broadcast);
}

TEST_F(SimTest, MakersPrivateProtocolReportsUpdaterModeAndSerial) {
    using tess::gigesim::PrivateMode;
    struct Case {
        const char* name;
        PrivateMode mode;
        uint32_t marker;
        bool answers;
    } cases[] = {{"updater BABE", PrivateMode::kUpdater, 0xDEAFBABE, true},
                 {"updater BEEF", PrivateMode::kUpdater, 0xDEAFBEEF, true},
                 {"normal", PrivateMode::kNormal, 0, true},
                 {"other maker", PrivateMode::kNone, 0, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CameraConfig cfg = Config();
        cfg.privateMode = c.mode;
        cfg.updaterMarker = c.marker;
        // Fits in 32 bits unsigned but not signed: 4000000123 is 0xEE6B287B. The case thus also
        // shows that the serial is not treated as a signed number.
        cfg.serial = "4000000123";
        auto cam = Start(cfg);
        Udp host(kHostIp);
        auto privateRead = [&](uint32_t to, uint32_t addr, Datagram* d) {
            // A request is an operation code, an address and a byte count, 8 bytes without the
            // GVCP header, sent to the same port. The answer repeats address and count behind the
            // code plus 0x0100, with the data from offset 8.
            Bytes q;
            Put16(q, 0xC07F);
            Put32(q, addr);
            Put16(q, 4);
            host.Send(to, 3956, q);
            return host.Recv(d, 200ms);
        };
        Datagram d;
        ASSERT_EQ(privateRead(0xFFFFFFFFu, 0xF3000000u, &d), c.answers);
        if (!c.answers) continue;
        ASSERT_EQ(d.data.size(), 12u);
        EXPECT_EQ(Get16(d.data, 0), 0xC17F);
        EXPECT_EQ(Get32(d.data, 2), 0xF3000000u);
        EXPECT_EQ(Get16(d.data, 6), 4);
        // The data of this operation is little-endian, unlike the fields before it: 0xDEAFBABE
        // arrives as BE BA AF DE. The top byte is cast first because shifting a value of 0x80 or
        // more by 24 would not fit in an int.
        const uint32_t le = d.data[8] | (d.data[9] << 8) | (d.data[10] << 16) | (static_cast<uint32_t>(d.data[11]) << 24);
        EXPECT_EQ(le, c.marker);
        EXPECT_EQ(d.fromIp, Ip(kCamIp));
        ASSERT_TRUE(privateRead(Ip(kCamIp), 0xF0000410u, &d));
        const uint32_t serial = d.data[8] | (d.data[9] << 8) | (d.data[10] << 16) | (static_cast<uint32_t>(d.data[11]) << 24);
        EXPECT_EQ(serial, 4000000123u);
        // Word-wise operation codes carry big-endian words.
        Bytes w;
        // Writes a word and reads it back below at the same address. Put32 and Get32 give the
        // value unchanged, which shows the big-endian order of these two codes.
        Put16(w, 0x4080);
        Put32(w, 0x00001000);
        Put16(w, 4);
        Put32(w, 0xA1B2C3D4u);
        host.Send(Ip(kCamIp), 3956, w);
        ASSERT_TRUE(host.Recv(&d));
        EXPECT_EQ(Get16(d.data, 0), 0x4180);
        EXPECT_EQ(Get32(d.data, 2), 0x00001000u);
        Bytes r;
        Put16(r, 0xC080);
        Put32(r, 0x00001000);
        Put16(r, 4);
        host.Send(Ip(kCamIp), 3956, r);
        ASSERT_TRUE(host.Recv(&d));
        EXPECT_EQ(Get32(d.data, 8), 0xA1B2C3D4u);
        // In updater mode GVCP goes unanswered.
        const bool gvcp = host.Ask(Ip(kCamIp), Command(0x11, 0x0002, 3), &d, 150ms);
        EXPECT_EQ(gvcp, c.mode != PrivateMode::kUpdater);
    }
}

// A GVSP receiver of the test: collects blocks from a stream socket.
struct Block {
    // Filled in by StreamTest::Receive, one packet at a time. Width and height stay 0 until the
    // leader has come, and id 0 does not occur in blocks the camera numbers itself.
    uint16_t id = 0;
    bool leader = false, trailer = false;
    uint32_t width = 0, height = 0, pixelFormat = 0;
    std::map<uint32_t, Bytes> payload;  // packet id -> data
    // Counts every packet including leader and trailer, whereas payload holds data packets only
    // and keeps just the last copy.
    std::map<uint32_t, int> seen;       // packet id -> copies
    std::set<uint32_t> resent;
};

class StreamTest : public SimTest {
protected:
    // The camera's counts once its stream thread is idle: it adds what it sent to them between
    // batches and after each block, so a datagram can arrive before it is counted.
    static Counters Settled(const Camera& cam) {
        EXPECT_TRUE(cam.WaitStreamIdle(5000ms));
        return cam.GetCounters();
    }
    // Takes control and points channel 0 at `rx` with the given packet size.
    void Program(const Udp& rx, uint32_t packetSize, bool dontFragment = true) {
        // Control has to come first, as the other three writes are refused without it. All go
        // through Ctl(), so the privilege belongs to that socket and not to rx.
        ASSERT_EQ(WriteReg(Ctl(), 0x0A00, 2), 0);
        ASSERT_EQ(WriteReg(Ctl(), 0x0D18, Ip(kHostIp)), 0);
        ASSERT_EQ(WriteReg(Ctl(), 0x0D00, rx.Port()), 0);
        ASSERT_EQ(WriteReg(Ctl(), 0x0D04, (dontFragment ? 0x40000000u : 0) | packetSize), 0);
    }
    // Streams `limit` blocks of the camera to `rx` and collects them.
    void StreamBlocks(Camera& cam, const Udp& rx, uint32_t packetSize, uint64_t limit, std::map<uint16_t, Block>* blocks,
                      std::vector<std::pair<uint16_t, uint32_t>>* order = nullptr) {
        // The limit is set before 0xA010 starts the stream, so no block beyond it can slip out.
        // The map must be empty on entry, because its size is compared with the limit at the end.
        Program(rx, packetSize);
        cam.SetFrameLimit(limit);
        ASSERT_EQ(WriteReg(Ctl(), 0xA010, 1), 0);
        Receive(rx, blocks, order);
        ASSERT_EQ(blocks->size(), limit);
    }
    static void Receive(const Udp& rx, std::map<uint16_t, Block>* blocks, std::vector<std::pair<uint16_t, uint32_t>>* order,
                        std::chrono::milliseconds quiet = 300ms) {
        // Reads until the line is quiet and adds to what the map already holds. A second call
        // after a resend request thus fills the holes of earlier blocks, and a block does not need
        // to be complete.
        Datagram d;
        while (rx.Recv(&d, quiet)) {
            ASSERT_GE(d.data.size(), 8u);
            const uint16_t status = Get16(d.data, 0);
            const uint16_t id = Get16(d.data, 2);
            const uint8_t format = d.data[4];
            // The packet id has 24 bits: the bytes 00 01 02 give 258. Id 0 is the leader, the
            // payload starts at 1 and the trailer has the highest id of the block.
            const uint32_t pid = (d.data[5] << 16) | (d.data[6] << 8) | d.data[7];
            Block& b = (*blocks)[id];
            b.id = id;
            if (order != nullptr) order->emplace_back(id, pid);
            // Status 0x0100 marks a packet sent in answer to a resend request.
            if (status == 0x0100) b.resent.insert(pid);
            ++b.seen[pid];
            if (format == 1) {
                b.leader = true;
                EXPECT_EQ(Get16(d.data, 10), 0x0001) << "payload type image";
                b.pixelFormat = Get32(d.data, 20);
                b.width = Get32(d.data, 24);
                b.height = Get32(d.data, 28);
            } else if (format == 2) {
                b.trailer = true;
                // Compared with the height taken from the leader, so the leader must have been
                // received before the trailer.
                EXPECT_EQ(Get32(d.data, 12), b.height) << "trailer size y";
            } else if (format == 3) {
                b.payload[pid] = Bytes(d.data.begin() + 8, d.data.end());
            }
        }
    }
    // Checks every byte of a block against (x + y + block id) & 0xFF.
    static void ExpectPattern(const Block& b, uint32_t perPacket) {
        ASSERT_TRUE(b.leader);
        ASSERT_TRUE(b.trailer);
        const size_t size = static_cast<size_t>(b.width) * b.height;
        // Rounded up: 1000 by 10 pixels make 10000 bytes, which need 7 packets of 1464. The last
        // one carries 10000 - 6 * 1464 = 1216 bytes.
        const size_t packets = (size + perPacket - 1) / perPacket;
        ASSERT_EQ(b.payload.size(), packets) << "block " << b.id;
        for (const auto& [pid, data] : b.payload) {
            // Payload ids start at 1, so packet 2 begins one full packet into the image.
            const size_t off = (pid - 1) * static_cast<size_t>(perPacket);
            ASSERT_EQ(data.size(), std::min<size_t>(perPacket, size - off));
            for (size_t i = 0; i < data.size(); ++i) {
                const size_t o = off + i;
                // Turns the byte offset back into column and row. With width 1000, offset 1464 is
                // column 464 of row 1, and in block 40 the byte is 505 & 0xFF = 249.
                const uint8_t want = static_cast<uint8_t>((o % b.width) + (o / b.width) + b.id);
                ASSERT_EQ(data[i], want) << "block " << b.id << " offset " << o;
            }
        }
    }
    // The control client, made once the host end of the link exists.
    const Udp& Ctl() {
        if (!ctl_) ctl_ = std::make_unique<Udp>(kHostIp);
        return *ctl_;
    }
    std::unique_ptr<Udp> ctl_;
};

TEST_F(StreamTest, BlocksCarryThePatternAndBlockIdsWrapPastZero) {
    CameraConfig c = Config();
    c.width = 300;
    c.height = 7;
    // Four blocks from here are 65534, 65535, 1 and 2, as 0 is skipped. The map sorts them, so the
    // expected list below starts with 1.
    c.firstBlockId = 65534;
    c.frameRate = 200;
    auto cam = Start(c);
    Udp rx(kHostIp);
    std::map<uint16_t, Block> blocks;
    StreamBlocks(*cam, rx, 576, 4, &blocks);
    std::vector<uint16_t> ids;
    for (const auto& [id, b] : blocks) ids.push_back(id);
    EXPECT_EQ(ids, (std::vector<uint16_t>{1, 2, 65534, 65535}));
    for (const auto& [id, b] : blocks) {
        EXPECT_EQ(b.width, 300u);
        EXPECT_EQ(b.height, 7u);
        EXPECT_EQ(b.pixelFormat, 0x01080001u);
        // 36 bytes of each packet are headers: 20 of IP, 8 of UDP and 8 of GVSP. The packet size
        // in the register includes them.
        ExpectPattern(b, 576 - 36);
        EXPECT_EQ(b.seen.rbegin()->first, 5u) << "2100 bytes in 540-byte packets: 4 payload packets, trailer 5";
    }
    const auto n = Settled(*cam);
    EXPECT_EQ(n.blocksSent, 4u);
    EXPECT_EQ(n.blocksBegun, 4u);
    EXPECT_EQ(n.packetsSent, 4u * 6u);
}

// Fast sending (helper threads build the batches ahead of the sending thread; whole frames through
// a packet socket) and paced bursts change nothing on the wire: every block whole, with its
// pattern, its packets in order, received by an ordinary UDP socket.
TEST_F(StreamTest, FastSendingAndPacedBurstsKeepEveryBlockWholeAndInOrder) {
    const struct {
        const char* name;
        uint32_t helpers;
        uint64_t lineRate;
        bool frames;
    } cases[] = {{"one thread, unpaced", 0, 0, false},
                 {"two helpers, unpaced", 2, 0, false},
                 {"two helpers, paced", 2, 200000000, false},
                 {"whole frames, one thread, unpaced", 0, 0, true},
                 {"whole frames, two helpers, paced", 2, 200000000, true}};
    // Opening a packet socket takes a privilege the test run may lack. The probe tells which count
    // of frames to expect below; the blocks themselves must be right either way.
    const int probe = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    const bool mayOpenFrames = probe >= 0;
    if (probe >= 0) close(probe);
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        CameraConfig c = Config();
        c.width = 640;
        c.height = 100;  // 64000 bytes: 44 packets of 1464, more than one batch with the leader
        c.sendHelpers = k.helpers;
        c.lineRateBps = k.lineRate;
        c.frameSending = k.frames;
        c.burstBytes = 6000;
        auto cam = Start(c);
        Udp rx(kHostIp);
        std::map<uint16_t, Block> blocks;
        std::vector<std::pair<uint16_t, uint32_t>> order;
        StreamBlocks(*cam, rx, 1500, 20, &blocks, &order);
        for (const auto& [id, b] : blocks) {
            ExpectPattern(b, 1500 - 36);
            for (const auto& [pid, copies] : b.seen)
                EXPECT_EQ(copies, 1) << "block " << id << " packet " << pid;
        }
        // Each packet must follow its predecessor directly within a block. Pairs that span two
        // blocks are left out, since the ids start again at 0 there.
        for (size_t i = 1; i < order.size(); ++i) {
            if (order[i].first == order[i - 1].first) {
                EXPECT_EQ(order[i].second, order[i - 1].second + 1) << "block " << order[i].first;
            }
        }
        const auto n = Settled(*cam);
        if (k.frames && mayOpenFrames) {
            // Once the host's link address is known (the camera answered it), every packet of a
            // block goes out as a frame.
            EXPECT_GE(n.framesSent, 19u * 46u);
        } else {
            EXPECT_EQ(n.framesSent, 0u);
        }
        EXPECT_EQ(n.framesRefused, 0u);
        EXPECT_EQ(n.sendErrors, 0u);
        // The next case starts a new camera and gets a new control client with it, with nothing
        // left in its queue.
        ctl_.reset();
    }
}

TEST_F(StreamTest, ABlockLeftUnfinishedWhenTheCameraFallsSilentIsBegunButNotSent) {
    CameraConfig c = Config();
    c.width = 1464;
    c.height = 200;             // 200 payload packets: several batches
    // The whole block is about 200 * 1500 bytes or 2.4 million bits, so at this rate it takes over
    // 2 seconds. That leaves time to silence the camera after the leader has arrived.
    c.lineRateBps = 1000000;    // each batch holds the wire for most of a second
    auto cam = Start(c);
    Udp rx(kHostIp);
    Program(rx, 1500);
    cam->SetFrameLimit(1);
    ASSERT_EQ(WriteReg(Ctl(), 0xA010, 1), 0);
    Datagram d;
    ASSERT_TRUE(rx.Recv(&d, 2000ms));
    EXPECT_EQ(d.data[4], 1) << "the leader comes first";
    cam->SetSilent(true);
    const auto n = Settled(*cam);
    EXPECT_EQ(n.blocksBegun, 1u);
    EXPECT_EQ(n.blocksSent, 0u);
    EXPECT_LT(n.packetsSent, 203u);
}

TEST_F(StreamTest, PacketResendIsAnsweredFromTheRingOfSentBlocks) {
    CameraConfig c = Config();
    c.width = 1000;
    c.height = 10;
    c.firstBlockId = 40;
    // Each entry names a block and a packet; packet 3 of block 40 and packet 7 of block 41 are
    // missing until they are asked for again.
    c.streamFaults.drops = {{40, 3, 1}, {41, 7, 1}};  // first transmissions of two packets
    auto cam = Start(c);
    Udp rx(kHostIp);
    std::map<uint16_t, Block> blocks;
    StreamBlocks(*cam, rx, 1500, 2, &blocks);
    EXPECT_EQ(blocks[40].payload.count(3), 0u);
    EXPECT_EQ(blocks[41].payload.count(7), 0u);
    // The flag is 0 because this command is not acknowledged: the answer is the packets
    // themselves, arriving on the stream socket.
    auto resend = [&](uint16_t block, uint32_t first, uint32_t last) {
        Bytes p;
        Put16(p, 0);
        Put16(p, block);
        Put32(p, first);
        Put32(p, last);
        Ctl().Send(Ip(kCamIp), 3956, Command(0, 0x0040, ++id_, p));
    };
    resend(40, 3, 3);
    // The last id lies far beyond the block, and the camera stops at its end. With 7 payload
    // packets the trailer is 8, so the packets 6, 7 and 8 come back.
    resend(41, 6, 0xFFFFFF);  // to the end of the block, trailer included
    Receive(rx, &blocks, nullptr);
    ExpectPattern(blocks[40], 1464);
    ExpectPattern(blocks[41], 1464);
    EXPECT_EQ(blocks[40].resent, (std::set<uint32_t>{3}));
    EXPECT_EQ(blocks[41].resent, (std::set<uint32_t>{6, 7, 8}));
    // A block the ring no longer holds gets one error packet.
    resend(999, 1, 2);
    Datagram d;
    ASSERT_TRUE(rx.Recv(&d));
    EXPECT_EQ(Get16(d.data, 0), 0x800C);
    const auto n = Settled(*cam);
    EXPECT_EQ(n.resendRequests, 3u);
    // One packet of block 40 and three of block 41. The error packet for block 999 is counted
    // under resendUnavailable instead.
    EXPECT_EQ(n.packetsResent, 4u);
    EXPECT_EQ(n.resendUnavailable, 1u);
}

TEST_F(StreamTest, InjectedLossDuplicationAndReorderingShowOnTheWire) {
    CameraConfig c = Config();
    c.width = 1464;
    c.height = 50;  // 50 payload packets of 1464 bytes
    c.streamFaults.lossFirst = 0.1;
    c.streamFaults.duplicate = 0.1;
    c.streamFaults.reorder = 0.1;
    c.streamFaults.seed = 7;
    c.frameRate = 100;
    auto cam = Start(c);
    Udp rx(kHostIp);
    std::map<uint16_t, Block> blocks;
    std::vector<std::pair<uint16_t, uint32_t>> order;
    StreamBlocks(*cam, rx, 1500, 10, &blocks, &order);
    const auto n = Settled(*cam);
    size_t received = 0, dups = 0, missing = 0;
    for (const auto& [id, b] : blocks) {
        // Walks the ids a whole block would have, the leader 0, the payload 1 to 50 and the
        // trailer 51, so that packets which never came are counted too.
        for (uint32_t pid = 0; pid <= 51; ++pid) {
            const auto it = b.seen.find(pid);
            if (it == b.seen.end()) {
                ++missing;
            } else {
                received += static_cast<size_t>(it->second);
                dups += static_cast<size_t>(it->second - 1);
            }
        }
    }
    // Counts the steps back within a block. Two late packets can share one step: in the order 1 4
    // 2 3 both 2 and 3 are late, but only the step from 4 to 2 goes backwards. The check below
    // therefore asks for half the camera's count.
    size_t backwards = 0;
    for (size_t i = 1; i < order.size(); ++i) {
        if (order[i].first == order[i - 1].first && order[i].second < order[i - 1].second) ++backwards;
    }
    EXPECT_EQ(received, n.packetsSent);
    EXPECT_EQ(missing, n.packetsLost);
    EXPECT_EQ(dups, n.packetsDuplicated);
    EXPECT_GT(n.packetsLost, 0u);
    EXPECT_GT(n.packetsDuplicated, 0u);
    EXPECT_GT(n.packetsReordered, 0u);
    EXPECT_GE(backwards, n.packetsReordered / 2) << "reordered packets arrive out of order";
    // Ten blocks of 52 packets make 520; each loss takes one away and each duplicate adds one.
    EXPECT_EQ(n.packetsSent, 10u * 52u - n.packetsLost + n.packetsDuplicated);
}

TEST_F(StreamTest, AWhollyLostBlockSendsNothingNotEvenWhenAskedAgain) {
    CameraConfig c = Config();
    c.width = 1000;
    c.height = 10;  // 7 payload packets of 1464 bytes
    c.firstBlockId = 40;
    c.frameRate = 100;
    c.streamFaults.lostBlocks = {41, 43};
    auto cam = Start(c);
    Udp rx(kHostIp);
    std::map<uint16_t, Block> blocks;
    // StreamBlocks would not do here: it expects as many blocks as the limit, and only 40 and 42
    // of the four arrive.
    Program(rx, 1500);
    cam->SetFrameLimit(4);
    ASSERT_EQ(WriteReg(Ctl(), 0xA010, 1), 0);
    Receive(rx, &blocks, nullptr);
    ASSERT_EQ(blocks.size(), 2u);
    ExpectPattern(blocks[40], 1464);
    ExpectPattern(blocks[42], 1464);
    // Asked for again, the block stays lost; its neighbour is resent.
    Bytes p;
    // Asks for packets 0 to 8 of block 41, the whole block: leader, 7 payload packets and trailer.
    Put16(p, 0);
    Put16(p, 41);
    Put32(p, 0);
    Put32(p, 8);
    Ctl().Send(Ip(kCamIp), 3956, Command(0, 0x0040, ++id_, p));
    Bytes q;
    Put16(q, 0);
    Put16(q, 42);
    Put32(q, 2);
    Put32(q, 2);
    Ctl().Send(Ip(kCamIp), 3956, Command(0, 0x0040, ++id_, q));
    // Emptied so that what follows shows only the resent packets, and a single packet of block 41
    // would be noticed as a second entry.
    blocks.clear();
    Receive(rx, &blocks, nullptr);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[42].resent, (std::set<uint32_t>{2}));
    const auto n = Settled(*cam);
    // The lost blocks count as sent, although nothing of them reached the wire.
    EXPECT_EQ(n.blocksSent, 4u);
    // Two whole blocks of 9 packets and the one resent packet, 19. The lost ones are 9 each for
    // blocks 41 and 43 and another 9 for the refilled request, 27.
    EXPECT_EQ(n.packetsSent, 2u * 9u + 1u);
    EXPECT_EQ(n.packetsLost, 3u * 9u) << "two blocks and the packets asked for again";
}

TEST_F(StreamTest, TestPacketsHonourTheMtuAndDoNotFragment) {
    auto cam = Start(Config());
    Udp rx(kHostIp);
    Program(rx, 1500);
    struct Case {
        uint32_t size;
        bool arrives;
    } cases[] = {{9000, false}, {4000, false}, {1500, true}, {576, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        // Bit 0x80000000 fires one test packet of the size in the low bits, and 0x40000000 forbids
        // fragmenting it. On this link of 1500 bytes the two larger sizes therefore cannot leave,
        // though the write itself succeeds.
        ASSERT_EQ(WriteReg(Ctl(), 0x0D04, 0xC0000000u | c.size), 0);
        Datagram d;
        const bool got = rx.Recv(&d, 200ms);
        EXPECT_EQ(got, c.arrives);
        if (got) {
            // The size includes the IP and UDP headers, 20 + 8 bytes, which the socket does not
            // hand over: 1500 arrives as 1472.
            EXPECT_EQ(d.data.size(), c.size - 28);
        }
    }
    EXPECT_EQ(WriteReg(Ctl(), 0x0D04, 0x80000000u | 16001), 0x8002) << "larger than the camera can send";
    const auto n = Settled(*cam);
    EXPECT_EQ(n.testPacketsSent, 2u);
    // The sizes 9000 and 4000. The write of 16001 was rejected before a packet was tried and
    // appears in neither count.
    EXPECT_EQ(n.testPacketsRefused, 2u);
    uint32_t v = 0;
    ASSERT_EQ(ReadReg(Ctl(), 0x0D04, &v), 0);
    // Still the last accepted size, so the rejected write changed nothing.
    EXPECT_EQ(v, 0x40000000u | 576) << "the fire bit does not stick";
}

class JumboStreamTest : public StreamTest {
protected:
    // Replaces the 1500-byte link of the base fixture; the camera and the helpers stay the same.
    void SetUp() override { Link(9000); }
};

TEST_F(JumboStreamTest, JumboPacketsPassA9000ByteLink) {
    CameraConfig c = Config();
    c.width = 2048;
    c.height = 64;
    auto cam = Start(c);
    Udp rx(kHostIp);
    Program(rx, 9000);
    Datagram d;
    ASSERT_EQ(WriteReg(Ctl(), 0x0D04, 0xC0000000u | 9000), 0);
    ASSERT_TRUE(rx.Recv(&d));
    EXPECT_EQ(d.data.size(), 9000u - 28u);
    // Within what the camera accepts but more than the link carries, so the write succeeds and no
    // packet comes.
    ASSERT_EQ(WriteReg(Ctl(), 0x0D04, 0xC0000000u | 16000), 0);
    EXPECT_FALSE(rx.Recv(&d, 200ms));
    std::map<uint16_t, Block> blocks;
    // Programs the channel again, which puts 9000 back in place of the 16000 just written. An
    // image of 2048 * 64 = 131072 bytes then takes 15 packets of up to 8964 bytes.
    StreamBlocks(*cam, rx, 9000, 2, &blocks);
    for (const auto& [id, b] : blocks) ExpectPattern(b, 9000 - 36);
}

}  // namespace
