// The control channel's exchanges (register and memory reads and writes, FORCEIP, discovery,
// action commands, the private memory protocol) against answers from the input: the acknowledge
// parsers behind the channel's one validation point, with PENDING_ACKs, strays and foreign senders.
//
// Input: an operation byte, a size byte, a 32-bit address, a 16-bit request id, then datagrams
// (see InputLink).
//
// Invariants: every command sent is a whole, well-formed command; an operation reports success
// only when an answer that it had to accept arrived (right sender, kind, id, status and length),
// and what it hands back is exactly that answer's data; action results come from acknowledging
// senders, one each, within the room given; each datagram moves at most one reject counter.
#include <arpa/inet.h>

#include <vector>

#include "fuzz/fuzz.h"
#include "fuzz/gvcplink.h"
#include "hal/src/byteorder.h"

namespace {

using fuzz::InputLink;
using Datagram = InputLink::Datagram;

// Compares address and port in network order, as both sides store them. With a broadcast record
// there is no single camera to match, so every sender passes; the discovery and action operations
// rely on that, since their answers come from the cameras' own addresses.
bool FromCamera(const GigECameraInfo& record, const Datagram& d)
{
    if (record.deviceAddress.sin_addr.s_addr == htonl(INADDR_BROADCAST))
        return true;
    return d.from.sin_addr.s_addr == record.deviceAddress.sin_addr.s_addr && d.from.sin_port == record.deviceAddress.sin_port;
}

// An acknowledge of the request that a success may rest on.
bool Acknowledges(const GigECameraInfo& record, const Datagram& d, uint16_t code, uint16_t id, size_t payload)
{
    // The parse runs before the fields of h are looked at, so a malformed datagram fails here and
    // its header is never judged. The payload argument is a lower bound: a read of 3 registers
    // asks for 12 bytes, and an acknowledge declaring 16 still counts.
    GvcpAckHeader h{};
    return FromCamera(record, d) && gvcp_parse_ack_header(d.bytes.data(), d.bytes.size(), &h) == GVCP_PARSE_OK &&
           h.acknowledge == code && h.ackId == id && h.status == GVCP_STATUS_SUCCESS && h.length >= payload;
}

// Judges every command that went out, whether or not the operation succeeded. Private-protocol
// commands have another header, so only their size is bounded; the others must parse as commands.
void CheckCommandsSent(const InputLink& link, bool privateProtocol)
{
    for (const auto& c : link.sent) {
        if (privateProtocol) {
            FUZZ_CHECK(c.size() >= GIGE_PRIVATE_HEADER_SIZE && c.size() <= GVCP_ACK_BUFFER_SIZE);
            continue;
        }
        GvcpCmdHeader h{};
        FUZZ_CHECK(gvcp_parse_cmd_header(c.data(), c.size(), &h) == GVCP_PARSE_OK);
        // Equality, not a bound: a command with bytes beyond its declared length fails as well as
        // a truncated one.
        FUZZ_CHECK(GVCP_HEADER_SIZE + h.length == c.size());
        FUZZ_CHECK(c.size() <= 576);
    }
}

// A counter added to GvcpRejectCounters has to be added to this sum too, or the bound at the end
// of the run does not cover it.
uint64_t Rejects(const GvcpRejectCounters& r)
{
    return r.foreignSender + r.malformed + r.wrongId + r.wrongKind + r.shortAnswer + r.badStatus + r.pendingCapped;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input in(data, size);
    // Fields past the end of the input read as 0, so an empty input still runs a case: a READREG
    // of one register at address 0 with request id 0.
    const uint8_t operation = in.U8() % 9;
    const uint8_t sizeByte = in.U8();
    const uint32_t address = in.U32();
    const uint16_t requestId = in.U16();
    // The link draws its datagrams from the same reader, so the fixed fields above must be taken
    // off first.
    InputLink link(in);

    GigECameraPtr record = GigEMakeRecord();
    const bool broadcast = operation == 5 || operation == 6;  // discovery and action go out on an interface record
    record->deviceAddress = fuzz::Address(broadcast ? 0xFFFFFFFFu : fuzz::kCameraIp, GVCP_PORT);
    record->interfaceText = "MAC_0200000000a1";
    record->timeoutMs = 1000;
    GigECameraInfo& r = *record;

    uint32_t status = HAL_FAILED;
    switch (operation) {
    case 0: {  // READREG
        // Gives 1 to 128 registers; a size byte of 200 gives 73.
        const uint32_t count = sizeByte % 128 + 1;
        std::vector<uint32_t> values(count, 0);
        status = gvcp_read_reg(r, link, address, values.data(), count, requestId);
        if (status == HAL_OK) {
            bool found = false;
            // Success needs at least one delivered datagram that explains it. The values are
            // compared as raw bytes after the 8-byte header, so they are expected in network
            // order. Acknowledges comes first, so the comparison is reached only when the header
            // declares enough data.
            for (const Datagram& d : link.Delivered())
                found = found || (Acknowledges(r, d, GVCP_READREG_ACK, requestId, 4 * count) &&
                                  std::memcmp(d.bytes.data() + 8, values.data(), 4 * count) == 0);
            FUZZ_CHECK(found);
        }
        break;
    }
    case 1: {  // WRITEREG
        const uint32_t count = sizeByte % 67 + 1;
        std::vector<uint32_t> values(count, htonl(address));
        status = gvcp_write_reg(r, link, address & ~3u, values.data(), count, requestId);
        break;
    }
    case 2: {  // READMEM
        // A multiple of four from 4 to 536 bytes: a size byte of 133 gives 536, and 134 wraps
        // round to 4.
        const uint32_t count = (sizeByte % 134 + 1) * 4;
        const uint32_t at = address & ~3u;
        std::vector<uint8_t> bytes(count, 0);
        status = gvcp_read_mem(r, link, at, bytes.data(), count, requestId);
        if (status == HAL_OK) {
            bool found = false;
            // The acknowledge repeats the address before the data, hence 4 + count bytes of
            // payload, the address at offset 8 and the data at 12.
            for (const Datagram& d : link.Delivered())
                found = found || (Acknowledges(r, d, GVCP_READMEM_ACK, requestId, 4 + count) &&
                                  hal_load_be32(d.bytes.data() + 8) == at &&
                                  std::memcmp(d.bytes.data() + 12, bytes.data(), count) == 0);
            FUZZ_CHECK(found);
        }
        break;
    }
    case 3: {  // WRITEMEM
        const uint32_t count = (sizeByte % 134 + 1) * 4;
        std::vector<uint8_t> bytes(count, 0x5A);
        status = gvcp_write_mem(r, link, address & ~3u, bytes.data(), count, requestId);
        break;
    }
    case 4:  // FORCEIP
        status = gvcp_forceip(r, link, 0x0200, address, 0x0A000010, 0xFFFFFF00, 0);
        break;
    case 5: {  // DISCOVERY, one acknowledge
        HALDiscoveryAck ack{};
        status = gvcp_discovery_recv(r, link, requestId, &ack);
        if (status == HAL_OK) {
            bool found = false;
            for (const Datagram& d : link.Delivered())
                found = found || (Acknowledges(r, d, GVCP_DISCOVERY_ACK, requestId, GVCP_DISCOVERY_ACK_PAYLOAD) &&
                                  hal_load_be32(d.bytes.data() + 8 + 12) == ack.macAddressLow &&
                                  std::memcmp(d.bytes.data() + 8 + 232, ack.userDefinedName, 16) == 0);
            FUZZ_CHECK(found);
            // The interface name must be the text set on the record above, whatever the datagram
            // holds. The 16 bytes compared are the whole text without its terminator.
            FUZZ_CHECK(std::memcmp(ack.interfaceName, "MAC_0200000000a1", 16) == 0);
        }
        break;
    }
    case 6: {  // ACTION
        // Goes in as the room for results, 0 to 7, and comes back as the number of senders that
        // acknowledged, so the room is kept separately.
        uint32_t count = sizeByte % 8;
        const uint32_t room = count;
        GvcpActionResult results[8] = {};
        status = gvcp_action_cmd(r, link, address, 1, 1, sizeByte & 0x80 ? 1234 : 0, &count, results);
        if (status == HAL_OK) {
            // Held in a local because acks keeps pointers into it.
            const auto delivered = link.Delivered();
            // The call is not given a request id, so the id is read back from bytes 6 and 7 of the
            // first command sent.
            const uint16_t id = static_cast<uint16_t>(hal_load_be16(link.sent.at(0).data() + 6));
            std::vector<const Datagram*> acks;
            for (const Datagram& d : delivered) {
                // The second alternative lets in acknowledges with a failure status: a camera that
                // refuses the action still counts as a result, and its status is reported.
                if (!Acknowledges(r, d, GVCP_ACTION_ACK, id, 0) &&
                    !(FromCamera(r, d) && d.bytes.size() >= 8 && hal_load_be16(d.bytes.data() + 2) == GVCP_ACTION_ACK &&
                      hal_load_be16(d.bytes.data() + 6) == id))
                    continue;
                GvcpAckHeader h{};
                if (gvcp_parse_ack_header(d.bytes.data(), d.bytes.size(), &h) != GVCP_PARSE_OK)
                    continue;
                // One result per address and port, the first one delivered winning: answers from
                // A, B and A again leave two entries, in the order A, B.
                bool seen = false;
                for (const Datagram* a : acks)
                    seen = seen || (a->from.sin_addr.s_addr == d.from.sin_addr.s_addr && a->from.sin_port == d.from.sin_port);
                if (!seen)
                    acks.push_back(&d);
            }
            FUZZ_CHECK(count == acks.size());
            // The count may exceed the room: three senders with room for two give a count of 3,
            // and only two results are compared.
            for (uint32_t i = 0; i < count && i < room; ++i) {
                FUZZ_CHECK(results[i].addressNet == acks[i]->from.sin_addr.s_addr);
                FUZZ_CHECK(results[i].status == hal_load_be16(acks[i]->bytes.data()));
            }
        }
        break;
    }
    case 7:    // private protocol read, words or bytes
    case 8: {  // the polled read
        const uint16_t selector = (sizeByte & 0x80) ? GIGE_SELECTOR_BYTES : GIGE_SELECTOR_WORDS0;
        // From 4 to 256 bytes. The top bit of the size byte picks the selector and drops out of
        // the remainder: 0x85 gives the byte selector and 24 bytes.
        const uint32_t count = (sizeByte % 64 + 1) * 4;
        const uint32_t at = address;
        std::vector<uint8_t> bytes(count, 0);
        status = operation == 7 ? gige_recv(r, link, selector, at, bytes.data(), count)
                                : gige_recv_poll(r, link, selector, at, bytes.data(), count);
        if (status == HAL_OK) {
            bool found = false;
            for (const Datagram& d : link.Delivered()) {
                GigePrivateHeader h{};
                const uint8_t* payload = nullptr;
                // No request id is compared here; an answer is matched by sender, address and a
                // length of at least the bytes asked for.
                if (!FromCamera(r, d) ||
                    gige_parse_private_answer(d.bytes.data(), d.bytes.size(), &h, &payload) != GVCP_PARSE_OK ||
                    h.address != at || h.length < count)
                    continue;
                FUZZ_CHECK(payload >= d.bytes.data() && payload + count <= d.bytes.data() + d.bytes.size());
                // The polled read and the byte selector hand the payload over unchanged. A plain
                // read of words returns them in host order, so each is compared with the
                // big-endian load of its four payload bytes.
                if (operation == 8 || selector == GIGE_SELECTOR_BYTES) {
                    found = found || std::memcmp(payload, bytes.data(), count) == 0;
                } else {
                    bool same = true;
                    for (uint32_t i = 0; i < count; i += 4) {
                        uint32_t host = 0;
                        std::memcpy(&host, bytes.data() + i, 4);
                        same = same && host == hal_load_be32(payload + i);
                    }
                    found = found || same;
                }
            }
            FUZZ_CHECK(found);
        }
        break;
    }
    }
    // These operations return no data to compare, so success only needs a matching acknowledge of
    // any length. The table is indexed by operation; its zeros fill the places of 0 and 2, which
    // do not get here.
    if (status == HAL_OK && (operation == 1 || operation == 3 || operation == 4)) {
        static const uint16_t codes[] = {0, GVCP_WRITEREG_ACK, 0, GVCP_WRITEMEM_ACK, GVCP_FORCEIP_ACK};
        const uint16_t id = static_cast<uint16_t>(hal_load_be16(link.sent.at(0).data() + 6));
        bool found = false;
        for (const Datagram& d : link.Delivered())
            found = found || Acknowledges(r, d, codes[operation], id, 0);
        FUZZ_CHECK(found);
    }
    CheckCommandsSent(link, operation >= 7);
    FUZZ_CHECK(Rejects(r.rejects) <= link.next);
    return 0;
}
