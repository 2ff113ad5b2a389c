// Control-channel exchanges of the GigE back end over a scripted link: what each answer, good or
// malformed, becomes, which reject counter it moves, and that one request's wait stays bounded.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <thread>
#include <vector>

#include "hal/src/GigECamera.h"
#include "hal/src/byteorder.h"
#include "hal/src/gvcpcodec.h"
#include "platform/sim/SimPlatform.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Addresses are written here in host order, and Addr turns them into network order.
constexpr uint32_t kCamera = 0x0A000002;  // 10.0.0.2
constexpr uint32_t kOther = 0x0A000003;

// The port defaults to the one GVCP answers come from. A test passes another one to imitate a
// different sender on the same machine.
sockaddr_in Addr(uint32_t ip, uint16_t port = GVCP_PORT)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(ip);
    a.sin_port = htons(port);
    return a;
}

// Builds an acknowledge with an 8-byte header of big-endian fields: status at 0, code at 2, length
// at 4 and id at 6. The length follows the payload unless lengthField is given, so 100 with a
// 4-byte payload makes a datagram that claims more than it holds.
Bytes Ack(uint16_t status, uint16_t code, uint16_t id, const Bytes& payload = {}, int lengthField = -1)
{
    Bytes b(8 + payload.size());
    hal_store_be16(b.data(), status);
    hal_store_be16(b.data() + 2, code);
    hal_store_be16(b.data() + 4, static_cast<uint16_t>(lengthField < 0 ? payload.size() : lengthField));
    hal_store_be16(b.data() + 6, id);
    std::copy(payload.begin(), payload.end(), b.begin() + 8);
    return b;
}

// Lays the words out big-endian, as they travel, so 0x11223344 becomes 11 22 33 44 on any host.
Bytes Words(std::initializer_list<uint32_t> words)
{
    Bytes b;
    for (uint32_t w : words) {
        uint8_t p[4];
        hal_store_be32(p, w);
        b.insert(b.end(), p, p + 4);
    }
    return b;
}

// The time is widened to one 32-bit word, so 50 ms travels as 00 00 00 32 with the time in the
// lower half. The status is a parameter because reads and writes treat a failed one differently.
Bytes Pending(uint16_t id, uint16_t ms, uint16_t status = 0)
{
    return Ack(status, GVCP_PENDING_ACK, id, Words({ms}));
}

// A link that answers from a script; once the script is used up every receive times out after
// its time-out, as a quiet socket would.
class ScriptedLink : public GvcpLink {
public:
    // One received packet with its sender, since the exchange checks both.
    struct Datagram {
        Bytes bytes;
        sockaddr_in from;
    };
    void Add(Bytes b, sockaddr_in from = Addr(kCamera)) { script.push_back({std::move(b), from}); }
    uint32_t Send(const uint8_t* bytes, size_t length) override
    {
        // The bytes are copied because the caller's buffer need not outlive the call, and tests
        // look at them after the exchange has returned.
        sent.emplace_back(bytes, bytes + length);
        return sendResult;
    }
    uint32_t Receive(uint8_t* buffer, size_t capacity, uint32_t timeoutMs, size_t* length, sockaddr_in* from) override
    {
        // Counted before the script is looked at, so receives that time out are included.
        ++receives;
        if (script.empty()) {
            // The wait takes real time. Without it, a caller that loops until a deadline would
            // spin through many receives instead of one.
            std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
            return HAL_TIMEOUT;
        }
        // The datagram is moved out before its place in the queue is removed, so it is still valid
        // for the copy below.
        Datagram d = std::move(script.front());
        script.pop_front();
        *length = std::min(capacity, d.bytes.size());
        // No more than the caller's capacity is copied. A longer datagram is cut and length
        // reports the cut size, so the caller cannot see that bytes were lost.
        std::memcpy(buffer, d.bytes.data(), *length);
        *from = d.from;
        return HAL_OK;
    }
    std::deque<Datagram> script;
    std::vector<Bytes> sent;
    uint32_t sendResult = HAL_OK;
    uint32_t receives = 0;
};

// An interface record: broadcasts, answers from any sender.
GigECameraPtr InterfaceRecord()
{
    GigECameraPtr r = GigEMakeRecord();
    // The limited broadcast address stands where a camera record has its camera, and in the tests
    // below answers to such a record are accepted from several senders.
    r->deviceAddress = Addr(0xFFFFFFFF);
    r->interfaceText = "MAC_0200000000a1";
    // Short, because every collecting exchange waits this long once the script has run out.
    r->timeoutMs = 20;
    return r;
}

GigECameraPtr CameraRecord()
{
    GigECameraPtr r = GigEMakeRecord();
    r->deviceAddress = Addr(kCamera);
    r->timeoutMs = 20;
    return r;
}

// A plain copy of the reject counters. The order of the fields is the order of the numbers in the
// test tables, so the two must change together. The counter for capped waits is not part of it and
// is read directly.
struct Counts {
    uint64_t foreign, malformed, wrongId, wrongKind, shortAnswer, badStatus;
};

// The counters are atomics, so each is loaded on its own.
Counts Read(const GvcpRejectCounters& c)
{
    return {c.foreignSender.load(), c.malformed.load(), c.wrongId.load(),
            c.wrongKind.load(), c.shortAnswer.load(), c.badStatus.load()};
}

}  // namespace

// Two groups of answers behave differently. A wrong sender, a malformed datagram or another id is
// counted and passed over, and the wait goes on. An answer from the camera with the right id ends
// the request even when its kind, status or length is wrong.
TEST(GvcpExchange, EveryReadRegisterAnswerPassesOneCheckBeforeItsValueIsUsed)
{
    constexpr uint16_t id = 0x1234;
    const Bytes good = Ack(0, GVCP_READREG_ACK, id, Words({0x11223344}));
    struct Case {
        const char* name;
        // Datagrams arrive in this order. Rows that put a stray before the good answer show that
        // the stray's value 7 is not taken.
        std::vector<ScriptedLink::Datagram> script;
        uint32_t status;
        // Expected counters after the request. A pending acknowledge with an error status counts
        // as a wrong kind on a read, not as a bad status.
        Counts counts;
    } cases[] = {
        {"good", {{good, Addr(kCamera)}}, HAL_OK, {0, 0, 0, 0, 0, 0}},
        {"other request id first", {{Ack(0, GVCP_READREG_ACK, id - 1, Words({7})), Addr(kCamera)}, {good, Addr(kCamera)}},
         HAL_OK, {0, 0, 1, 0, 0, 0}},
        {"foreign address first", {{Ack(0, GVCP_READREG_ACK, id, Words({7})), Addr(kOther)}, {good, Addr(kCamera)}},
         HAL_OK, {1, 0, 0, 0, 0, 0}},
        {"camera's other port first",
         {{Ack(0, GVCP_READREG_ACK, id, Words({7})), Addr(kCamera, 4000)}, {good, Addr(kCamera)}},
         HAL_OK, {1, 0, 0, 0, 0, 0}},
        {"half a header first", {{Bytes{0, 0, 0, 0x81}, Addr(kCamera)}, {good, Addr(kCamera)}}, HAL_OK,
         {0, 1, 0, 0, 0, 0}},
        {"length beyond the datagram first",
         {{Ack(0, GVCP_READREG_ACK, id, Words({7}), 100), Addr(kCamera)}, {good, Addr(kCamera)}}, HAL_OK,
         {0, 1, 0, 0, 0, 0}},
        {"no value", {{Ack(0, GVCP_READREG_ACK, id), Addr(kCamera)}}, HAL_INVALID_DATA, {0, 0, 0, 0, 1, 0}},
        {"invalid address", {{Ack(GVCP_STATUS_INVALID_ADDRESS, GVCP_READREG_ACK, id), Addr(kCamera)}},
         HAL_INVALID_ARGUMENT, {0, 0, 0, 0, 0, 1}},
        {"access denied", {{Ack(0x8006, GVCP_READREG_ACK, id), Addr(kCamera)}}, HAL_INVALID_DATA,
         {0, 0, 0, 0, 0, 1}},
        {"another kind", {{Ack(0, GVCP_WRITEREG_ACK, id, Words({1})), Addr(kCamera)}}, HAL_INVALID_DATA,
         {0, 0, 0, 1, 0, 0}},
        {"pending, then the answer", {{Pending(id, 50), Addr(kCamera)}, {good, Addr(kCamera)}}, HAL_OK,
         {0, 0, 0, 0, 0, 0}},
        {"failed pending on a read", {{Pending(id, 50, 0x8001), Addr(kCamera)}}, HAL_INVALID_DATA,
         {0, 0, 0, 1, 0, 0}},
        {"only strays", {{Ack(0, GVCP_READREG_ACK, 1, Words({1})), Addr(kCamera)}, {good, Addr(kOther)}},
         HAL_TIMEOUT, {1, 0, 1, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GigECameraPtr r = CameraRecord();
        ScriptedLink link;
        for (const auto& d : c.script)
            link.script.push_back(d);
        // A pattern no row delivers, so the check below can tell that a failed read left the
        // output alone.
        uint32_t value = 0xDEADBEEF;
        EXPECT_EQ(gvcp_read_reg(*r, link, 0x0904, &value, 1, id), c.status);
        // The value is handed over in network order, as it came off the wire, hence htonl on the
        // expected side.
        EXPECT_EQ(value, c.status == HAL_OK ? htonl(0x11223344) : 0xDEADBEEF);
        const Counts n = Read(r->rejects);
        EXPECT_EQ(n.foreign, c.counts.foreign);
        EXPECT_EQ(n.malformed, c.counts.malformed);
        EXPECT_EQ(n.wrongId, c.counts.wrongId);
        EXPECT_EQ(n.wrongKind, c.counts.wrongKind);
        EXPECT_EQ(n.shortAnswer, c.counts.shortAnswer);
        EXPECT_EQ(n.badStatus, c.counts.badStatus);
        // A single send, even for the row that times out: this function does not repeat a request.
        // The repeats belong to GigEReadRegsOn, tested further down.
        ASSERT_EQ(link.sent.size(), 1u);
        EXPECT_EQ(hal_load_be16(link.sent[0].data() + 6), id);
    }
}

TEST(GvcpExchange, AStreamOfPendingAcksOrStraysCannotHoldARequestOpen)
{
    constexpr uint16_t id = 9;
    {
        // Each PENDING_ACK promises 1000 ms more; only GVCP_PENDING_WAIT_LIMIT_MS are granted in
        // all, and the datagram that would go past it ends the wait.
        GigECameraPtr r = CameraRecord();
        ScriptedLink link;
        // Far more acknowledges than the allowance can use, so it is the limit and not the end of
        // the script that stops the wait.
        for (int i = 0; i < 1000; ++i)
            link.Add(Pending(id, 1000));
        const auto start = std::chrono::steady_clock::now();
        // A count of 0 is refused before anything is received. The exact receive count below would
        // be off if this call had taken a datagram.
        EXPECT_EQ(gvcp_write_reg(*r, link, 0x0A00, nullptr, 0, id), HAL_INVALID_ARGUMENT);  // nothing to write
        uint32_t v = htonl(2);
        EXPECT_EQ(gvcp_write_reg(*r, link, 0x0A00, &v, 1, id), HAL_TIMEOUT);
        // The link answers at once, so the granted seconds are not really waited for. The bound
        // catches an exchange that sleeps through them.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
        // With a limit of 10000 ms and 1000 ms per acknowledge, ten are granted and the eleventh
        // ends the wait, which makes 11 receives and one capped wait.
        EXPECT_EQ(link.receives, GVCP_PENDING_WAIT_LIMIT_MS / 1000 + 1);
        EXPECT_EQ(r->rejects.pendingCapped.load(), 1u);
    }
    {
        // Strays never extend the time-out of the request.
        GigECameraPtr r = CameraRecord();
        r->timeoutMs = 50;
        ScriptedLink link;
        // Every one of these carries the id 10 while the request has 9, so each is a stray.
        for (int i = 0; i < 100000; ++i)
            link.Add(Ack(0, GVCP_READREG_ACK, static_cast<uint16_t>(id + 1), Words({1})));
        const auto start = std::chrono::steady_clock::now();
        uint32_t value = 0;
        // The scripted link answers at once, so the loop ends on the deadline or on the script.
        const uint32_t status = gvcp_read_reg(*r, link, 0x0904, &value, 1, id);
        // Both ways out of the loop, the passed deadline and the used-up script, give this same
        // status.
        EXPECT_EQ(status, HAL_TIMEOUT);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
    }
    {
        // A write takes a PENDING_ACK whatever its status, and its answer after it.
        GigECameraPtr r = CameraRecord();
        ScriptedLink link;
        link.Add(Pending(id, 30, 0x8001));
        link.Add(Ack(0, GVCP_WRITEREG_ACK, id, Words({1})));
        uint32_t v = htonl(2);
        EXPECT_EQ(gvcp_write_reg(*r, link, 0x0A00, &v, 1, id), HAL_OK);
        EXPECT_EQ(hal_load_be32(link.sent[0].data() + 12), 2u);  // the value goes as the caller holds it
    }
}

// A camera that answers every try of a request with one long PENDING_ACK and then nothing more.
// It notes, per try, the waits the request asked of it after its PENDING_ACK.
class HangingLink : public GvcpLink {
public:
    uint32_t Send(const uint8_t* bytes, size_t length) override
    {
        // Each send starts a new try. The id is taken from offset 6 of the request so that the
        // acknowledge can carry it back.
        tries.push_back({hal_load_be16(bytes + 6), false, {}});
        (void)length;
        return HAL_OK;
    }
    uint32_t Receive(uint8_t* buffer, size_t capacity, uint32_t timeoutMs, size_t* length, sockaddr_in* from) override
    {
        // A send has to come first, because there is no last element to take while the list is
        // empty.
        Try& t = tries.back();
        if (!t.pendingSent) {
            t.pendingSent = true;
            // 60000 ms is more than the whole allowance and still fits the 16-bit field, so the
            // limit decides how long the first try waits.
            const Bytes p = Pending(t.id, 60000);
            *length = std::min(capacity, p.size());
            std::memcpy(buffer, p.data(), *length);
            *from = Addr(kCamera);
            return HAL_OK;
        }
        // The wait is noted as asked for, before the sleep, so the test measures the exchange's
        // decision and not the accuracy of the sleep.
        t.waits.push_back(timeoutMs);
        std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
        return HAL_TIMEOUT;
    }
    struct Try {
        uint16_t id;
        bool pendingSent;
        // Waits asked for after the acknowledge. It stays empty when the try ended on the
        // acknowledge itself.
        std::vector<uint32_t> waits;
    };
    std::vector<Try> tries;
};

TEST(GvcpExchange, PendingAcksExtendARequestOnceOverAllItsTries)
{
    // The 10 s allowance runs fast here: 200 ms of real time.
    tess::platform::sim::SimClock fast(GVCP_PENDING_WAIT_LIMIT_MS / 200.0);
    tess::platform::ScopedInstall<tess::platform::Clock> installed(fast);
    GigECameraPtr r = CameraRecord();  // 20 ms a try, 3 repeats
    // The second round uses the same record. It would fail if the first request's spent allowance
    // were kept there instead of with the request.
    for (int request = 0; request < 2; ++request) {
        SCOPED_TRACE(request);
        HangingLink link;
        uint32_t value = 0;
        bool answered = false;
        EXPECT_EQ(GigEReadRegsOn(*r, link, 0x0A00, &value, 1, &answered), HAL_TIMEOUT);
        EXPECT_TRUE(answered) << "a PENDING_ACK is the camera's answer";
        // One first try and three repeats.
        ASSERT_EQ(link.tries.size(), 4u);
        // Gives 0 for a try without waits, since max_element on an empty range returns an iterator
        // that must not be read.
        auto longest = [](const HangingLink::Try& t) {
            return t.waits.empty() ? 0u : *std::max_element(t.waits.begin(), t.waits.end());
        };
        // The first try waits what the allowance grants; the repeats have nothing of it left, so
        // their PENDING_ACKs end them, whatever the camera promises. Each request has its own.
        EXPECT_GT(longest(link.tries[0]), 100u);
        for (size_t i = 1; i < link.tries.size(); ++i) {
            // A repeat goes out under the id of the first try, so a late answer to an earlier try
            // would still match.
            EXPECT_EQ(link.tries[i].id, link.tries[0].id);
            // 20 ms is the ordinary time-out of one try, so nothing was added to it.
            EXPECT_LE(longest(link.tries[i]), 20u) << "try " << i;
        }
    }
}

TEST(GvcpExchange, MemoryReadsNeverReportAShortAnswerAsData)
{
    constexpr uint16_t id = 77;
    struct Case {
        const char* name;
        // A good answer repeats the address and then gives the data: three words are 4 bytes of
        // address and the 8 bytes asked for.
        Bytes answer;
        uint32_t status;
    } cases[] = {
        {"whole", Ack(0, GVCP_READMEM_ACK, id, Words({0x1000, 0xA1B2C3D4, 0x05060708})), HAL_OK},
        {"four bytes short", Ack(0, GVCP_READMEM_ACK, id, Words({0x1000, 0xA1B2C3D4})), HAL_INVALID_DATA},
        {"other address echoed", Ack(0, GVCP_READMEM_ACK, id, Words({0x2000, 0xA1B2C3D4, 0x05060708})),
         HAL_INVALID_DATA},
        {"only the address", Ack(0, GVCP_READMEM_ACK, id, Words({0x1000})), HAL_INVALID_DATA},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GigECameraPtr r = CameraRecord();
        ScriptedLink link;
        link.Add(c.answer);
        uint8_t data[8];
        // Filling the buffer first makes a partial copy visible in the failing rows.
        std::memset(data, 0xEE, sizeof data);
        EXPECT_EQ(gvcp_read_mem(*r, link, 0x1000, data, 8, id), c.status);
        if (c.status == HAL_OK) {
            EXPECT_EQ(hal_load_be32(data), 0xA1B2C3D4u);
            EXPECT_EQ(hal_load_be32(data + 4), 0x05060708u);
        } else {
            EXPECT_EQ(data[0], 0xEE);  // nothing copied
        }
        ASSERT_EQ(link.sent.size(), 1u);
        EXPECT_EQ(hal_load_be16(link.sent[0].data() + 2), GVCP_READMEM_CMD);
        EXPECT_EQ(hal_load_be32(link.sent[0].data() + 8), 0x1000u);
        // The byte count is the lower half of the second word after the header, so it is at offset
        // 14, behind the address at 8.
        EXPECT_EQ(hal_load_be16(link.sent[0].data() + 14), 8u);
    }
}

TEST(GvcpExchange, DiscoveryCollectsItsOwnAcknowledgesFromAnySender)
{
    GigECameraPtr iface = InterfaceRecord();
    // Builds a full-size acknowledge with the address at offset 36 and the serial number at 216.
    // The payload starts zeroed, so a serial shorter than its field needs no terminator copied.
    auto discoveryAck = [](uint16_t id, uint32_t ip, const char* serial) {
        Bytes p(GVCP_DISCOVERY_ACK_PAYLOAD, 0);
        hal_store_be32(p.data() + 36, ip);
        std::memcpy(p.data() + 216, serial, std::strlen(serial));
        return Ack(0, GVCP_DISCOVERY_ACK, id, p);
    };
    {
        ScriptedLink link;
        // The next request id of a fresh record is 1.
        link.Add(discoveryAck(1, 0x0A000010, "111"), Addr(0x0A000010));
        link.Add(discoveryAck(5, 0x0A000011, "late"), Addr(0x0A000011));  // an earlier pass's
        link.Add(Ack(0, GVCP_DISCOVERY_ACK, 1, Bytes(20, 0)), Addr(0x0A000012));  // short
        link.Add(discoveryAck(1, 0x0A000013, "4000000123"), Addr(0x0A000013));
        HALDiscoveryAck acks[4];
        // Goes in as the number of places in the array and comes back as the number of devices
        // that answered.
        uint32_t count = 4;
        EXPECT_EQ(gvcp_discovery(*iface, link, acks, &count), HAL_OK);
        // Two of the four datagrams count. The one with id 5 and the one with 20 bytes of payload
        // are dropped, and the collecting goes on to the last.
        ASSERT_EQ(count, 2u);
        EXPECT_EQ(acks[0].currentIpAddress, 0x0A000010u);
        EXPECT_STREQ(acks[1].serialNumber, "4000000123");
        // The text comes from the interface record and not from the datagram. Its 16 characters
        // fill the field without a terminator, so the length is given explicitly.
        EXPECT_EQ(std::string(acks[1].interfaceName, 16), "MAC_0200000000a1");
        EXPECT_EQ(iface->rejects.wrongId.load(), 1u);
        EXPECT_EQ(iface->rejects.shortAnswer.load(), 1u);
        ASSERT_EQ(link.sent.size(), 1u);
        EXPECT_EQ(link.sent[0][1], 0x11);  // acknowledge required, may be broadcast
    }
    {
        ScriptedLink link;
        // The answers carry id 2 because this is the second request made on the same record.
        for (uint32_t i = 0; i < 3; ++i)
            link.Add(discoveryAck(2, 0x0A000020 + i, "1"), Addr(0x0A000020 + i));
        HALDiscoveryAck acks[2];
        uint32_t count = 2;
        EXPECT_EQ(gvcp_discovery(*iface, link, acks, &count), HAL_BUFFER_TOO_SMALL);
        // The count tells how many answered, not how many were stored, so a caller can come back
        // with a large enough array.
        EXPECT_EQ(count, 3u);
    }
}

TEST(GvcpExchange, ActionCommandCountsEveryAcknowledgeAndKeepsWhatFits)
{
    GigECameraPtr iface = InterfaceRecord();
    ScriptedLink link;
    link.Add(Ack(0, GVCP_ACTION_ACK, 1), Addr(0x0A000010));
    link.Add(Ack(0, GVCP_ACTION_ACK, 99), Addr(0x0A000011));  // another command's
    link.Add(Ack(0x8001, GVCP_ACTION_ACK, 1), Addr(0x0A000012));
    link.Add(Ack(0, GVCP_READREG_ACK, 1), Addr(0x0A000013));
    GvcpActionResult results[1];
    // Room for one result, although two matching acknowledges will arrive.
    uint32_t count = 1;
    EXPECT_EQ(gvcp_action_cmd(*iface, link, 0x11111111, 0x22222222, 0x33333333, 0x0102030405060708ull, &count,
                              results),
              HAL_OK);
    // Counted are the answers from ...10 and ...12, the second despite its error status. Unlike
    // discovery, a count above the array size still ends in HAL_OK here.
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(results[0].addressNet, htonl(0x0A000010));
    EXPECT_EQ(results[0].status, 0u);
    ASSERT_EQ(link.sent.size(), 1u);
    const Bytes& cmd = link.sent[0];
    // 8 bytes of header, three 4-byte keys and the 8-byte time.
    ASSERT_EQ(cmd.size(), 28u);
    // The high bit is set when a time is given. The immediate command in the next test has 0x01
    // and no time field.
    EXPECT_EQ(cmd[1], 0x81);
    EXPECT_EQ(hal_load_be32(cmd.data() + 8), 0x11111111u);
    EXPECT_EQ(hal_load_be32(cmd.data() + 12), 0x22222222u);
    EXPECT_EQ(hal_load_be32(cmd.data() + 16), 0x33333333u);
    EXPECT_EQ(hal_load_be64(cmd.data() + 20), 0x0102030405060708ull);
    EXPECT_EQ(iface->rejects.wrongId.load(), 1u);
    EXPECT_EQ(iface->rejects.wrongKind.load(), 1u);
}

TEST(GvcpExchange, ActionCommandTakesOneAcknowledgePerDevice)
{
    GigECameraPtr iface = InterfaceRecord();
    ScriptedLink link;
    link.Add(Ack(0, GVCP_ACTION_ACK, 1), Addr(0x0A000010));
    link.Add(Ack(0, GVCP_ACTION_ACK, 1), Addr(0x0A000010));  // the same device's acknowledge again
    // A later acknowledge from the same address does not replace the first one, so its error
    // status is not seen in the result.
    link.Add(Ack(0x8001, GVCP_ACTION_ACK, 1), Addr(0x0A000010));
    link.Add(Ack(0, GVCP_ACTION_ACK, 1), Addr(0x0A000011));
    GvcpActionResult results[4] = {};
    uint32_t count = 4;
    EXPECT_EQ(gvcp_action_cmd(*iface, link, 1, 2, 3, 0, &count, results), HAL_OK);
    ASSERT_EQ(count, 2u);
    EXPECT_EQ(results[0].addressNet, htonl(0x0A000010));
    EXPECT_EQ(results[0].status, 0u);
    EXPECT_EQ(results[1].addressNet, htonl(0x0A000011));
    // The two repeated acknowledges are counted as wrong ids, although the id in them is the right
    // one.
    EXPECT_EQ(iface->rejects.wrongId.load(), 2u);
    ASSERT_EQ(link.sent.size(), 1u);
    EXPECT_EQ(link.sent[0].size(), 20u);  // immediate: the three keys only
    EXPECT_EQ(link.sent[0][1], 0x01);
}

TEST(PrivateProtocol, AnswersMatchByAddressAndConvertWordsBySelector)
{
    // Builds a private-protocol packet whose length field matches its data: 8 bytes of header,
    // then the data.
    auto answer = [](uint16_t command, uint32_t address, const Bytes& data) {
        Bytes b(8 + data.size());
        gige_build_private(b.data(), b.size(), command, address, static_cast<uint16_t>(data.size()), data.data(),
                           data.size());
        return b;
    };
    {
        GigECameraPtr r = CameraRecord();
        ScriptedLink link;
        // This selector is refused before anything reaches the link, as the empty list of sent
        // packets shows.
        EXPECT_EQ(gige_send(*r, link, false, 0x1234, 0x100, reinterpret_cast<const uint8_t*>("abcd"), 4), HAL_FAILED);
        EXPECT_TRUE(link.sent.empty());
    }
    {
        // A words read: the request, then the answer's big-endian words in host order.
        GigECameraPtr r = CameraRecord();
        ScriptedLink link;
        // The command word is the request's 0xC080 with the answer bit 0x0100 added, which gives
        // 0xC180.
        link.Add(answer(0xC000 | 0x0100 | 0x0080, 0x00012340, Words({0x0A0B0C0D, 0x01020304})));
        uint32_t words[2] = {};
        EXPECT_EQ(gige_recv(*r, link, GIGE_SELECTOR_WORDS0, 0x00012340, reinterpret_cast<uint8_t*>(words), 8), HAL_OK);
        EXPECT_EQ(words[0], 0x0A0B0C0Du);
        EXPECT_EQ(words[1], 0x01020304u);
        ASSERT_EQ(link.sent.size(), 1u);
        // Command C0 80, the address in four bytes, then the length 8, all big-endian. The answer
        // bit is not set in a request.
        EXPECT_EQ(link.sent[0], (Bytes{0xC0, 0x80, 0x00, 0x01, 0x23, 0x40, 0x00, 0x08}));
    }
    {
        // Five answers for another address end the read with a time-out.
        GigECameraPtr r = CameraRecord();
        ScriptedLink link;
        for (int i = 0; i < 5; ++i)
            link.Add(answer(0xC17F, 0xF3000004, Words({1})));
        // This one would match, but the read has given up after five answers for another address
        // and does not reach it.
        link.Add(answer(0xC17F, 0xF3000000, Words({1})));
        uint8_t data[4];
        EXPECT_EQ(gige_recv(*r, link, GIGE_SELECTOR_BYTES, 0xF3000000, data, 4), HAL_TIMEOUT);
        EXPECT_EQ(r->rejects.wrongId.load(), 5u);
    }
    {
        // A write waits for an answer with the answer bit; an echo of the request does not count.
        GigECameraPtr r = CameraRecord();
        ScriptedLink link;
        // The request's own command word without the answer bit 0x0100. It is counted as a wrong
        // id and the wait goes on.
        link.Add(answer(0x407F, 0x200, {}));
        link.Add(answer(0x4000 | 0x0100 | 0x007F, 0x200, {}));
        const uint8_t bytes[4] = {1, 2, 3, 4};
        EXPECT_EQ(gige_send(*r, link, false, GIGE_SELECTOR_BYTES, 0x200, bytes, 4), HAL_OK);
        ASSERT_EQ(link.sent.size(), 1u);
        EXPECT_EQ(link.sent[0], (Bytes{0x40, 0x7F, 0, 0, 2, 0, 0, 4, 1, 2, 3, 4}));
        EXPECT_EQ(r->rejects.wrongId.load(), 1u);
        // One receive for the echo and one for the real answer. The write stops as soon as it has
        // its answer.
        EXPECT_EQ(link.receives, 2u);
    }
}

// The two directions have different rules. A read takes any command word as long as the address
// matches and enough data came with a truthful length. A write also needs the answer bit 0x0100,
// whatever the other bits are.
TEST(PrivateProtocol, AnAnswerIsTakenByItsEchoedAddressWhateverCommandWordItCarries)
{
    // The same builder as in the test above, with a length field that can be made to differ from
    // the data.
    auto answer = [](uint16_t command, uint32_t address, const Bytes& data, int lengthField = -1) {
        Bytes b(8 + data.size());
        gige_build_private(b.data(), b.size(), command, address,
                           static_cast<uint16_t>(lengthField < 0 ? data.size() : lengthField), data.data(),
                           data.size());
        return b;
    };
    constexpr uint32_t kAddress = 0x00012340;
    struct Case {
        const char* name;
        bool read;
        Bytes answer;
        bool accepted;
    } cases[] = {
        {"read, the exact answer word", true, answer(0xC180, kAddress, Words({0x0A0B0C0D})), true},
        {"read, another operation code", true, answer(0xC17F, kAddress, Words({0x0A0B0C0D})), true},
        {"read, no answer bit", true, answer(0xC080, kAddress, Words({0x0A0B0C0D})), true},
        {"read, a bare command word", true, answer(0x0000, kAddress, Words({0x0A0B0C0D})), true},
        {"read, another address", true, answer(0xC180, kAddress + 4, Words({0x0A0B0C0D})), false},
        {"read, less data than asked", true, answer(0xC180, kAddress, Bytes{1, 2}), false},
        {"read, a length beyond the datagram", true, answer(0xC180, kAddress, Words({0x0A0B0C0D}), 8), false},
        {"write, the exact answer word", false, answer(0x4180, kAddress, {}), true},
        {"write, the answer bit with other bits", false, answer(0x0100, kAddress, {}), true},
        {"write, the answer bit on a read's word", false, answer(0xC180, kAddress, {}), true},
        {"write, no answer bit", false, answer(0x4080, kAddress, {}), false},
        {"write, another address", false, answer(0x4180, kAddress + 4, {}), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GigECameraPtr r = CameraRecord();
        ScriptedLink link;
        link.Add(c.answer);
        // Start value for the reads, where it has to survive a refused answer. For the writes it
        // is the data sent.
        uint32_t word = 0x01020304;
        const uint32_t status =
            c.read ? gige_recv(*r, link, GIGE_SELECTOR_WORDS0, kAddress, reinterpret_cast<uint8_t*>(&word), 4)
                   : gige_send(*r, link, false, GIGE_SELECTOR_WORDS0, kAddress, reinterpret_cast<uint8_t*>(&word), 4);
        // A refused answer does not end the exchange with its own error. The wait goes on, the
        // script is empty, and the time-out is what the caller sees.
        EXPECT_EQ(status, c.accepted ? HAL_OK : HAL_TIMEOUT);
        if (c.read) {
            // The word selector converts to host order, so an accepted value compares without
            // swapping.
            EXPECT_EQ(word, c.accepted ? 0x0A0B0C0Du : 0x01020304u);
        }
    }
    {
        // The broadcast poll passes over GVCP answers and takes the first answer by its address.
        GigECameraPtr iface = InterfaceRecord();
        ScriptedLink link;
        link.Add(Ack(0, GVCP_DISCOVERY_ACK, 1, Bytes(GVCP_DISCOVERY_ACK_PAYLOAD, 0)), Addr(0x0A000010));
        link.Add(answer(0xC07F, 0xF3000000, Bytes{0xBE, 0xBA, 0xAF, 0xDE}), Addr(0x0A000011));
        uint8_t data[4] = {};
        EXPECT_EQ(gige_recv_poll(*iface, link, GIGE_SELECTOR_BYTES, 0xF3000000, data, 4), HAL_OK);
        // The byte selector leaves the order as received: BE BA AF DE read with the lowest byte
        // first is 0xDEAFBABE.
        EXPECT_EQ(hal_load_le32(data), 0xDEAFBABEu);
        link.Add(answer(0xC17F, 0xF3000004, Bytes{1, 2, 3, 4}), Addr(0x0A000012));
        // A private answer for another address ends the poll with an error at once, where a
        // directed read would keep waiting.
        EXPECT_EQ(gige_recv_poll(*iface, link, GIGE_SELECTOR_BYTES, 0xF3000000, data, 4), HAL_INVALID_DATA);
    }
}

TEST(PrivateProtocol, CodecRoundTripAndMalformedAnswers)
{
    uint8_t buf[16];
    const uint8_t data[4] = {0x9A, 0xBC, 0xDE, 0xF1};
    // The return value is the number of bytes written, 8 of header and 4 of data.
    ASSERT_EQ(gige_build_private(buf, sizeof buf, 0xC181, 0x12345678, 4, data, 4), 12u);
    GigePrivateHeader h{};
    const uint8_t* p = nullptr;
    ASSERT_EQ(gige_parse_private_answer(buf, 12, &h, &p), GVCP_PARSE_OK);
    EXPECT_EQ(h.command, 0xC181);
    EXPECT_EQ(h.address, 0x12345678u);
    EXPECT_EQ(h.length, 4);
    EXPECT_EQ(std::memcmp(p, data, 4), 0);
    // Seven bytes do not hold the 8-byte header, so nothing in it can be trusted to be there.
    EXPECT_EQ(gige_parse_private_answer(buf, 7, &h, &p), GVCP_PARSE_SHORT);
    // The header is complete and announces 4 bytes of data, but only 3 follow.
    EXPECT_EQ(gige_parse_private_answer(buf, 11, &h, &p), GVCP_PARSE_LENGTH);
    buf[0] = 0xC0;
    buf[1] = 0x81;  // the shape of a request: which answer it is, is the exchange's to say
    ASSERT_EQ(gige_parse_private_answer(buf, 12, &h, &p), GVCP_PARSE_OK);
    EXPECT_EQ(h.command, 0xC081);
    // The packet needs 12 bytes. One less gives 0 instead of a shortened packet.
    EXPECT_EQ(gige_build_private(buf, 11, 0x4081, 1, 4, data, 4), 0u);
}

TEST(CameraRecord, StartsWithDefaultsAndHandsOutRequestIdsThatSkipZero)
{
    GigECameraPtr r = GigEMakeRecord();
    // The handle keeps its own reference to the record, which the use count at the end of this
    // test confirms has been given up.
    const uint64_t h = GigEMakeHandle(r);
    uint32_t us = 0, retries = 0;
    EXPECT_EQ(HAL_GigEGetGvcpTimeout(h, &us, &retries), HAL_OK);
    // Microseconds, so the default is 100 ms.
    EXPECT_EQ(us, 100000u);
    EXPECT_EQ(retries, 3u);
    EXPECT_EQ(HAL_GigESetGvcpTimeout(h, 1500, 5), HAL_OK);
    EXPECT_EQ(HAL_GigEGetGvcpTimeout(h, &us, &retries), HAL_OK);
    // The time-out is kept in whole milliseconds: 1500 us is cut to 1 ms and reads back as 1000.
    EXPECT_EQ(us, 1000u);
    EXPECT_EQ(retries, 5u);
    EXPECT_EQ(HAL_GigEGetGvcpTimeout(h, nullptr, &retries), HAL_INVALID_ARGUMENT);

    HALDiscoveryAck ack;
    ASSERT_EQ(HAL_GigEGetDiscoveryAck(h, &ack), HAL_OK);
    // The widths are those of the fields. Checking each one to its end shows that no old bytes
    // remain behind the text.
    for (const auto& [field, width] : {std::pair<const char*, size_t>{ack.manufacturerName, 32},
                                       {ack.modelName, 32}, {ack.deviceVersion, 32}, {ack.manufacturerInfo, 48},
                                       {ack.serialNumber, 16}, {ack.userDefinedName, 16}, {ack.interfaceName, 16}}) {
        EXPECT_EQ(std::string(field, 7), "Unknown");
        for (size_t i = 7; i < width; ++i)
            EXPECT_EQ(field[i], 0);
    }
    // Starts at a value other than 0, so the check proves that the call wrote the flag.
    uint8_t flag = 9;
    EXPECT_EQ(HAL_GigEGetUpdaterFlag(h, &flag), HAL_OK);
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(HAL_GigEGetUpdaterFlag(0, &flag), HAL_INVALID_HANDLE);
    EXPECT_EQ(HAL_GigESetIsMulticastReceiver(0, 1), HAL_INVALID_ARGUMENT);
    std::string text = "untouched";
    // With nothing to report, the caller's text is left as it is. It is replaced below, once the
    // driver status says incompatible.
    EXPECT_EQ(HAL_GigECheckCameraDriver(h, &text), HAL_OK);
    EXPECT_EQ(text, "untouched");
    r->driverStatus = 2;
    r->vendorText = "Quillory";
    EXPECT_EQ(HAL_GigECheckCameraDriver(h, &text), HAL_STATUS_DRIVER_INCOMPATIBLE);
    EXPECT_NE(text.find("Quillory"), std::string::npos);

    EXPECT_EQ(GigEHal_NextRequestId(*r), 1);
    EXPECT_EQ(GigEHal_NextRequestId(*r), 2);
    // The counter is set just below the 16-bit limit. The next id is 65535, and the one after it
    // skips 0 and starts again at 1.
    r->requestId = 65534;
    EXPECT_EQ(GigEHal_NextRequestId(*r), 65535);
    EXPECT_EQ(GigEHal_NextRequestId(*r), 1);
    EXPECT_EQ(HAL_GigEFreeCamera(h), HAL_OK);
    // Freeing handle 0 is accepted, while other calls above refuse it, with different codes.
    EXPECT_EQ(HAL_GigEFreeCamera(0), HAL_OK);
    EXPECT_EQ(r.use_count(), 1);
}

TEST(AddressCorrection, PicksTheFirstFreeHostNumberAndEndsOnAFullSubnet)
{
    // On the /24 mask this adapter occupies host number 5, so the row with 1 to 4 taken has to
    // arrive at 6.
    const uint32_t adapter = 0xC0A80105;  // 192.168.1.5
    const uint32_t mask24 = 0xFFFFFF00;
    struct Case {
        const char* name;
        uint32_t camera;
        // Addresses already in use, not counting the adapter's own, which GigEPickAddress gets
        // separately.
        std::vector<uint32_t> others;
        uint32_t mask;
        bool found;
        uint32_t address;
    } cases[] = {
        {"off the subnet", 0x0A000002, {}, mask24, true, 0xC0A80101},
        {"first taken", 0x0A000002, {0xC0A80101}, mask24, true, 0xC0A80102},
        {"first is the adapter", 0x0A000002, {0xC0A80101, 0xC0A80102, 0xC0A80103, 0xC0A80104}, mask24, true,
         0xC0A80106},
        {"inside and unique", 0xC0A80140, {0xC0A80101}, mask24, true, 0xC0A80140},
        {"inside, clashing with the adapter", adapter, {}, mask24, true, 0xC0A80101},
        {"subnet full", 0x0A000002, {0xC0A80101, 0xC0A80102}, 0xFFFFFFFC, false, 0},
        {"no host bits", 0x0A000002, {}, 0xFFFFFFFF, false, 0},
        {"two addresses only", 0x0A000002, {}, 0xFFFFFFFE, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Reset for every row, so the search begins at host number 1 each time.
        uint32_t counter = 0;
        uint32_t p = c.camera;
        // With the /30 mask the adapter moves to 192.168.1.3. Its subnet then holds the two taken
        // addresses, .1 and .2, and no host number is left.
        const uint32_t a = c.mask == 0xFFFFFFFC ? 0xC0A80103 : adapter;
        EXPECT_EQ(GigEPickAddress(a, c.mask, c.others, &counter, &p), c.found);
        // When no address was found, what is left in the output is not checked.
        if (c.found) {
            EXPECT_EQ(p, c.address);
        }
    }
}

TEST(GigEHelpers, InterfaceTextsSerialNumbersAndFlagBits)
{
    // One address appears three times with another in between. The first keeps the plain text and
    // the repeats get 1 and 2 appended, so the texts stay distinct and the other address does not
    // disturb the count.
    const std::vector<std::vector<uint8_t>> macs = {
        {0x02, 0, 0, 0, 0, 0xA1}, {0x02, 0, 0, 0, 0, 0xA1}, {0x02, 0, 0, 0, 0, 0xB2}, {0x02, 0, 0, 0, 0, 0xA1}};
    EXPECT_EQ(GigEInterfaceTexts(macs),
              (std::vector<std::string>{"MAC_0200000000a1", "MAC_0200000000a11", "MAC_0200000000b2",
                                        "MAC_0200000000a12"}));
    // The value is made from the leading digits: "77X1" stops at the X and gives 77, and a text
    // that does not start with a digit gives 0. 4000000123 is beyond a signed 32-bit number.
    struct Serial {
        const char* text;
        uint64_t value;
    } serials[] = {{"12345", 12345},        {"4000000123", 4000000123u}, {"ABC", 0}, {"77X1", 77}, {"", 0}};
    for (const auto& s : serials) {
        // Zeroed first, so a short text is followed by a terminator inside the field.
        char field[16] = {};
        std::memcpy(field, s.text, std::min<size_t>(std::strlen(s.text), 16));
        EXPECT_EQ(GigESerialValue(field, sizeof field), s.value) << s.text;
    }
    char full[16];
    std::memset(full, '7', sizeof full);  // fills the field, no terminator
    // The reading stops at the end of the field after 16 digits, and the result needs 64 bits.
    EXPECT_EQ(GigESerialValue(full, sizeof full), 7777777777777777ull);
    // The argument is in network order. Bit 0x0002 decides: 6 and 3 have it, 5 does not. 0x0600 is
    // 0x0006 with its bytes swapped, so on a little-endian host a lost conversion would show up
    // there.
    EXPECT_TRUE(GigEHal_TestFlagBits(htons(0x0006)));
    EXPECT_TRUE(GigEHal_TestFlagBits(htons(0x0003)));
    EXPECT_FALSE(GigEHal_TestFlagBits(htons(0x0005)));
    EXPECT_FALSE(GigEHal_TestFlagBits(htons(0x0600)));
}
