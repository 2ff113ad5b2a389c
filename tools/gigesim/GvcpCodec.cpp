/*
 * Translates between datagrams and plain structs for both protocols on the control port, and for
 * events and their acknowledges on the message channel. Parsers check lengths before they load any
 * field and write their output only on success. Builders size the whole datagram or payload first,
 * then store big-endian fields at fixed offsets. No state is kept between calls, so matching ids
 * and judging whether values make sense is left to the caller.
 */
#include "tools/gigesim/GvcpCodec.h"

#include <algorithm>

#include "tools/gigesim/Registers.h"
#include "tools/gigesim/Wire.h"

namespace tess::gigesim {
namespace {

// Longer text is cut and shorter text is padded with zeros. Text that fills the field has no
// terminator: 20 characters in a 16-byte field leave 16 characters and no zero.
void PutText(uint8_t* p, size_t width, const std::string& s) {
    std::memset(p, 0, width);
    std::memcpy(p, s.data(), std::min(width, s.size()));
}

}  // namespace

GvcpParse ParseGvcpCommand(const uint8_t* data, size_t len, GvcpCommand* out) {
    if (len < gvcp::kHeaderSize) return GvcpParse::kTooShort;
    if (data[0] != gvcp::kKey) return GvcpParse::kBadKey;
    GvcpCommand c;
    c.flag = data[1];
    c.code = LoadBe16(data + 2);
    c.length = LoadBe16(data + 4);
    c.id = LoadBe16(data + 6);
    // The subtraction cannot wrap because the size check above has already passed. A 12-byte
    // datagram has 4 bytes behind its header, so an announced length of 8 is refused.
    if (c.length > len - gvcp::kHeaderSize) return GvcpParse::kLengthPastEnd;
    c.payload = data + gvcp::kHeaderSize;
    *out = c;
    return GvcpParse::kOk;
}

// The length field has 16 bits, so payloadLen must not exceed 65535. The payload may be null when
// payloadLen is 0, as the copy is then skipped.
std::vector<uint8_t> BuildAck(uint16_t status, uint16_t ackCode, uint16_t id, const uint8_t* payload,
                              size_t payloadLen) {
    std::vector<uint8_t> p(gvcp::kHeaderSize + payloadLen);
    StoreBe16(p.data(), status);
    StoreBe16(p.data() + 2, ackCode);
    StoreBe16(p.data() + 4, static_cast<uint16_t>(payloadLen));
    StoreBe16(p.data() + 6, id);
    if (payloadLen > 0) std::memcpy(p.data() + gvcp::kHeaderSize, payload, payloadLen);
    return p;
}

// The time occupies the last two of the four payload bytes; the first two stay zero.
std::vector<uint8_t> BuildPendingAck(uint16_t id, uint16_t timeToCompletionMs) {
    uint8_t payload[4] = {0, 0, 0, 0};
    StoreBe16(payload + 2, timeToCompletionMs);
    return BuildAck(status::kSuccess, gvcp::kPendingAck, id, payload, sizeof payload);
}

std::vector<uint8_t> BuildDiscoveryAckPayload(const DiscoveryInfo& info) {
    // Zero-filling matters: the gaps at offsets 8, 24, 40 and 56 are never written below. Each
    // address sits in the last four bytes of a 16-byte slot, so the IP is at 36, not 24.
    std::vector<uint8_t> p(gvcp::kDiscoveryAckPayload, 0);
    uint8_t* b = p.data();
    StoreBe16(b + 0, info.versionMajor);
    StoreBe16(b + 2, info.versionMinor);
    StoreBe32(b + 4, info.deviceMode);
    b[10] = info.mac[0];
    b[11] = info.mac[1];
    std::memcpy(b + 12, info.mac.data() + 2, 4);
    StoreBe32(b + 16, info.ipConfigOptions);
    StoreBe32(b + 20, info.ipConfigCurrent);
    StoreBe32(b + 36, info.ip);
    StoreBe32(b + 52, info.mask);
    StoreBe32(b + 68, info.gateway);
    PutText(b + 72, 32, info.manufacturer);
    PutText(b + 104, 32, info.model);
    PutText(b + 136, 32, info.deviceVersion);
    PutText(b + 168, 48, info.manufacturerInfo);
    PutText(b + 216, 16, info.serial);
    PutText(b + 232, 16, info.userName);
    return p;
}

// The last field, the gateway, ends at byte 56, which is why shorter payloads are refused. The MAC
// is split as in the discovery answer: two high bytes, then four low ones.
bool ParseForceIp(const uint8_t* payload, size_t len, ForceIpRequest* out) {
    if (len < 56) return false;
    out->mac[0] = payload[2];
    out->mac[1] = payload[3];
    std::memcpy(out->mac.data() + 2, payload + 4, 4);
    out->ip = LoadBe32(payload + 20);
    out->mask = LoadBe32(payload + 36);
    out->gateway = LoadBe32(payload + 52);
    return true;
}

// The caller decides from the command whether a time is expected. Without one, extra bytes are
// ignored and actionTime is 0.
bool ParseAction(const uint8_t* payload, size_t len, bool scheduled, ActionRequest* out) {
    if (len < (scheduled ? 20u : 12u)) return false;
    out->deviceKey = LoadBe32(payload);
    out->groupKey = LoadBe32(payload + 4);
    out->groupMask = LoadBe32(payload + 8);
    out->scheduled = scheduled;
    out->actionTime = scheduled ? LoadBe64(payload + 12) : 0;
    return true;
}

bool ParseResend(const uint8_t* payload, size_t len, ResendRequest* out) {
    if (len < 12) return false;
    out->channel = LoadBe16(payload);
    out->blockId = LoadBe16(payload + 2);
    // A received word of 0xFF000005 gives packet 5. The order of first and last is not checked
    // here.
    out->firstPacket = LoadBe32(payload + 4) & 0xFFFFFFu;
    out->lastPacket = LoadBe32(payload + 8) & 0xFFFFFFu;
    return true;
}

// The presence of data selects the command code and extends the length: 4 data bytes give a length
// field of 20 and a datagram of 28 bytes.
std::vector<uint8_t> BuildEventCommand(const EventSpec& ev, uint16_t requestId) {
    const bool withData = !ev.data.empty();
    std::vector<uint8_t> p(gvcp::kHeaderSize + 16 + ev.data.size(), 0);
    p[0] = gvcp::kKey;
    p[1] = ev.flag;
    StoreBe16(p.data() + 2, withData ? gvcp::kEventDataCmd : gvcp::kEventCmd);
    StoreBe16(p.data() + 4, static_cast<uint16_t>(16 + ev.data.size()));
    StoreBe16(p.data() + 6, requestId);
    uint8_t* r = p.data() + gvcp::kHeaderSize;
    StoreBe16(r + 2, ev.eventId);
    StoreBe16(r + 4, ev.streamChannel);
    StoreBe16(r + 6, ev.blockId);
    StoreBe64(r + 8, ev.timestamp);
    if (withData) std::memcpy(r + 16, ev.data.data(), ev.data.size());
    return p;
}

// Only the size is checked, since an acknowledge starts with its status and has no key byte. The
// caller must compare code and id with what it sent.
bool ParseAckHeader(const uint8_t* data, size_t len, uint16_t* status, uint16_t* code, uint16_t* id) {
    if (len < gvcp::kHeaderSize) return false;
    *status = LoadBe16(data);
    *code = LoadBe16(data + 2);
    *id = LoadBe16(data + 6);
    return true;
}

bool ParsePrivateRequest(const uint8_t* data, size_t len, PrivateRequest* out) {
    if (len < 8) return false;
    // GVCP's key 0x42 matches neither value, which keeps the two protocols apart on one port.
    // Answers carry 0xC1 or 0x41 here and so are not taken for requests.
    if (data[0] != (priv::kReadBits >> 8) && data[0] != (priv::kWriteBits >> 8)) return false;
    const uint8_t op = data[1];
    if (op != priv::kOpWordsA && op != priv::kOpWordsB && op != priv::kOpBytes) return false;
    PrivateRequest r;
    r.read = data[0] == (priv::kReadBits >> 8);
    r.op = op;
    r.address = LoadBe32(data + 2);
    r.length = LoadBe16(data + 6);
    // In a read, the length is the number of bytes wanted and no data follows, so data stays null.
    // In a write, data points into the caller's buffer and is valid only as long as that is.
    if (!r.read) {
        if (r.length > len - 8) return false;
        r.data = data + 8;
    }
    *out = r;
    return true;
}

std::vector<uint8_t> BuildPrivateAnswer(const PrivateRequest& req, const uint8_t* data, size_t dataLen) {
    std::vector<uint8_t> p(8 + dataLen);
    const uint16_t word = static_cast<uint16_t>((req.read ? priv::kReadBits : priv::kWriteBits) | priv::kAckBit | req.op);
    StoreBe16(p.data(), word);
    StoreBe32(p.data() + 2, req.address);
    // Echoes the requested length, not dataLen, so the two differ when an answer carries no data.
    StoreBe16(p.data() + 6, req.length);
    if (dataLen > 0) std::memcpy(p.data() + 8, data, dataLen);
    return p;
}

}  // namespace tess::gigesim
