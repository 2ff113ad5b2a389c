/*
 * Builds stream packets byte by byte from a BlockInfo, which with the packet id, status and ramp
 * determines a packet completely. A first send and a resend can therefore share BuildBlockPacket,
 * and no packet bytes need to be stored: BlockRing keeps only block descriptions for later lookup.
 * PacketLength settles both the size and the kind of a packet, and the builder relies on it before
 * it writes. StreamInjector holds the only random state, so its results depend on the order in
 * which packets are put to it.
 */
#include "tools/gigesim/Gvsp.h"

#include <algorithm>
#include <cstring>

#include "tools/gigesim/Wire.h"

namespace tess::gigesim {
namespace {

constexpr size_t kLeaderPayload = 36;
constexpr size_t kTrailerPayload = 8;
constexpr size_t kChunkTrailerPayload = 12;  // ... and the chunk layout id

// Returns the header length, so callers continue writing at out plus the result. The standard form
// cuts the block id to 16 bits and has 24 bits for the packet id; the extended form leaves that
// 24-bit field zero and puts the full ids behind it.
size_t WriteHeader(uint8_t* p, uint16_t status, uint64_t blockId, uint8_t format, uint32_t id, bool extended) {
    StoreBe16(p, status);
    if (!extended) {
        StoreBe16(p + 2, static_cast<uint16_t>(blockId));
        p[4] = format;
        StoreBe24(p + 5, id);
        return 8;
    }
    StoreBe16(p + 2, 0);  // flags
    p[4] = static_cast<uint8_t>(kExtendedIdFlag | format);
    StoreBe24(p + 5, 0);
    StoreBe64(p + 8, blockId);
    StoreBe32(p + 16, id);
    return 20;
}

// Copies row slices out of the ramp instead of computing each pixel. With width 640, offset 1400
// is row 2, column 120; for block 5 the copy starts at ramp[127]. The start index is at most 255
// and a slice at most one row, which is why the ramp needs 256 + width bytes. The width must not
// be 0.
void FillPattern(const BlockInfo& b, uint64_t offset, size_t len, const uint8_t* ramp, uint8_t* out) {
    const uint32_t w = b.width;
    uint64_t y = offset / w;
    uint32_t x = static_cast<uint32_t>(offset % w);
    while (len > 0 && offset < b.ImageSize()) {
        // A slice ends at the row end at the latest, so the loop stops exactly at the end of the
        // image even when the packet goes on into the chunk section.
        const size_t seg = std::min<size_t>(len, w - x);
        std::memcpy(out, ramp + ((x + y + b.blockId) & 0xFF), seg);
        out += seg;
        len -= seg;
        offset += seg;
        x = 0;
        ++y;
    }
    for (; len > 0; --len, ++offset)
        *out++ = ChunkByte(b.blockId, b.ImageSize(), b.chunkDataBytes, static_cast<uint32_t>(offset - b.ImageSize()));
}

}  // namespace

// Scans row by row, so the result is the lowest differing offset. An image without pixels counts
// as a match.
int64_t FindPatternMismatch(const uint8_t* image, uint32_t width, uint32_t height, uint64_t blockId) {
    for (uint32_t y = 0; y < height; ++y) {
        const uint8_t* row = image + static_cast<size_t>(y) * width;
        for (uint32_t x = 0; x < width; ++x) {
            if (row[x] != PatternByte(x, y, blockId)) return static_cast<int64_t>(y) * width + x;
        }
    }
    return -1;
}

// With 16 data bytes, i = 0..7 is the image tag, 8..23 the data and 24..31 the data chunk's tag,
// 32 bytes in all as ChunkSectionSize counts them.
uint8_t ChunkByte(uint64_t blockId, uint64_t imageBytes, uint32_t dataBytes, uint32_t i) {
    auto tagByte = [](uint32_t id, uint32_t length, uint32_t k) {
        const uint32_t word = k < 4 ? id : length;
        return static_cast<uint8_t>(word >> (8 * (3 - k % 4)));
    };
    if (i < kChunkTagBytes) return tagByte(kSimImageChunkId, static_cast<uint32_t>(imageBytes), i);
    i -= kChunkTagBytes;
    if (i < dataBytes) return static_cast<uint8_t>((i * 7 + blockId) & 0xFF);
    return tagByte(kSimChunkId, dataBytes, i - dataBytes);
}

// For 640 x 480 pixels, packet size 1500 and standard ids, each packet carries 1500 - 28 - 8 =
// 1464 bytes. That makes 210 data packets, the last with 307200 - 209 * 1464 = 1224 bytes, so its
// length is 1232. The packet size must exceed the IP, UDP and GVSP headers together, because
// DataPackets divides by what remains.
size_t BlockInfo::PacketLength(uint32_t id) const {
    const uint32_t n = DataPackets();
    if (id == 0) return HeaderSize() + kLeaderPayload;
    if (id == n + 1) return HeaderSize() + (chunkDataBytes > 0 ? kChunkTrailerPayload : kTrailerPayload);
    if (id > n + 1) return 0;
    const uint64_t start = static_cast<uint64_t>(id - 1) * PayloadPerPacket();
    return HeaderSize() + static_cast<size_t>(std::min<uint64_t>(PayloadPerPacket(), PayloadSize() - start));
}

std::vector<uint8_t> MakeRamp(uint32_t widthMax) {
    std::vector<uint8_t> r(256 + static_cast<size_t>(widthMax));
    for (size_t i = 0; i < r.size(); ++i) r[i] = static_cast<uint8_t>(i);
    return r;
}

size_t BuildBlockPacket(const BlockInfo& b, uint32_t id, uint16_t status, const uint8_t* ramp, uint8_t* out,
                        size_t cap) {
    const size_t len = b.PacketLength(id);
    // Checked before the first write, so out is untouched when the call returns 0.
    if (len == 0 || len > cap) return 0;
    const uint32_t n = b.DataPackets();
    const uint16_t payloadType = b.chunkDataBytes > 0 ? (kPayloadTypeImage | kPayloadTypeExtendedChunk) : kPayloadTypeImage;
    if (id == 0) {
        uint8_t* q = out + WriteHeader(out, status, b.blockId, kFormatLeader, 0, b.extended);
        StoreBe16(q, 0);
        StoreBe16(q + 2, payloadType);
        StoreBe64(q + 4, b.timestamp);
        StoreBe32(q + 12, b.pixelFormat);
        StoreBe32(q + 16, b.width);
        StoreBe32(q + 20, b.height);
        StoreBe32(q + 24, 0);  // offset x
        StoreBe32(q + 28, 0);  // offset y
        StoreBe16(q + 32, 0);  // padding x
        StoreBe16(q + 34, 0);  // padding y
    } else if (id == n + 1) {
        uint8_t* q = out + WriteHeader(out, status, b.blockId, kFormatTrailer, id, b.extended);
        StoreBe16(q, 0);
        StoreBe16(q + 2, payloadType);
        StoreBe32(q + 4, b.height);
        // These are the 4 extra bytes that PacketLength counts for a chunk trailer; both must test
        // the same condition.
        if (b.chunkDataBytes > 0) StoreBe32(q + 8, b.chunkLayoutId);
    } else {
        const size_t h = WriteHeader(out, status, b.blockId, kFormatPayload, id, b.extended);
        // Payload ids start at 1 because the leader takes 0. The product is formed in 64 bits so
        // that large blocks do not wrap.
        FillPattern(b, static_cast<uint64_t>(id - 1) * b.PayloadPerPacket(), len - h, ramp, out + h);
    }
    return len;
}

// Asks for room for the longer, extended header in both modes, although a standard one takes only
// 8 bytes.
size_t BuildStatusPacket(uint64_t blockId, uint32_t id, bool extended, uint16_t status, uint8_t* out, size_t cap) {
    if (cap < 20) return 0;
    return WriteHeader(out, status, blockId, kFormatPayload, id, extended);
}

// The bytes come from a shift register with a fixed start value, so equal sizes give equal
// packets. Sizes up to 28 give an empty one.
std::vector<uint8_t> BuildTestPacket(uint32_t packetSize) {
    const size_t n = packetSize > kIpUdpHeaders ? packetSize - kIpUdpHeaders : 0;
    std::vector<uint8_t> p(n);
    uint16_t lfsr = 0xACE1u;
    for (auto& byte : p) {
        // The first step takes bits 0, 2, 3 and 5 of 0xACE1, which are 1, 0, 0, 1 and xor to 0.
        // The state becomes 0x5670 and the first byte 0x70. The start value must not be 0, or the
        // state would stay 0.
        const uint16_t bit = static_cast<uint16_t>(((lfsr >> 0) ^ (lfsr >> 2) ^ (lfsr >> 3) ^ (lfsr >> 5)) & 1u);
        lfsr = static_cast<uint16_t>((lfsr >> 1) | (bit << 15));
        byte = static_cast<uint8_t>(lfsr);
    }
    return p;
}

void BlockRing::Add(const BlockInfo& b) {
    blocks_.push_back(b);
    while (blocks_.size() > capacity_) blocks_.pop_front();
}

// Extended ids 65536 apart look the same here, so the search runs from the newest block back. The
// pointer holds until that block is pushed out by Add or the ring is cleared.
const BlockInfo* BlockRing::Find(uint16_t blockId) const {
    for (auto it = blocks_.rbegin(); it != blocks_.rend(); ++it) {
        if (static_cast<uint16_t>(it->blockId) == blockId) return &*it;
    }
    return nullptr;
}

void StreamInjector::Reset(const StreamFaults& f) {
    faults_ = f;
    rng_.seed(f.seed);
    // One flag for each 16-bit id, so Decide can index without a range check; empty when no block
    // is to be lost.
    lostBlock_.assign(f.lostBlocks.empty() ? 0 : 0x10000, false);
    for (uint16_t id : f.lostBlocks) lostBlock_[id] = true;
    active_ = f.lossFirst > 0 || f.lossAll > 0 || f.duplicate > 0 || f.reorder > 0 || !f.drops.empty() ||
              !f.lostBlocks.empty();
}

bool StreamInjector::Draw(double p) {
    // A probability of 0 uses up no random number, so a fault that is switched off does not shift
    // the sequence for the others.
    if (p <= 0) return false;
    return std::uniform_real_distribution<double>(0.0, 1.0)(rng_) < p;
}

// Fixed losses come before random ones and return without drawing. A lost packet is neither
// duplicated nor reordered.
StreamInjector::Fate StreamInjector::Decide(uint16_t blockId, uint32_t packetId, bool resend) {
    Fate f;
    if (!active_) return f;
    if (!lostBlock_.empty() && lostBlock_[blockId]) {
        f.lost = true;
        return f;
    }
    for (auto it = faults_.drops.begin(); it != faults_.drops.end(); ++it) {
        if (it->blockId == blockId && it->packetId == packetId && it->times > 0) {
            // Counts down in the injector's own copy until Reset. Resends count too: times = 2
            // loses the first send and the first resend. The iterator is invalid after erase,
            // hence the return right behind it.
            if (--it->times == 0) faults_.drops.erase(it);
            f.lost = true;
            return f;
        }
    }
    if (!resend && Draw(faults_.lossFirst)) f.lost = true;
    if (Draw(faults_.lossAll)) f.lost = true;
    if (f.lost) return f;
    f.duplicate = Draw(faults_.duplicate);
    f.reorder = Draw(faults_.reorder);
    return f;
}

void BuildFrameHeaders(const FrameAddresses& a, uint16_t ipId, size_t udpPayload, uint8_t* out) {
    std::memcpy(out, a.destinationMac.data(), 6);
    std::memcpy(out + 6, a.sourceMac.data(), 6);
    StoreBe16(out + 12, 0x0800);
    uint8_t* ip = out + 14;
    ip[0] = 0x45;  // version 4, 5 words of header
    ip[1] = 0;
    StoreBe16(ip + 2, static_cast<uint16_t>(20 + 8 + udpPayload));
    StoreBe16(ip + 4, ipId);
    StoreBe16(ip + 6, a.dontFragment ? 0x4000 : 0);
    ip[8] = 64;  // time to live
    ip[9] = 17;  // UDP
    // The checksum field must be 0 while the header is summed. Carries above 16 bits are then
    // folded back in and the complement is stored.
    StoreBe16(ip + 10, 0);
    StoreBe32(ip + 12, a.sourceIp);
    StoreBe32(ip + 16, a.destinationIp);
    uint32_t sum = 0;
    for (int i = 0; i < 20; i += 2) sum += LoadBe16(ip + i);
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    StoreBe16(ip + 10, static_cast<uint16_t>(~sum));
    uint8_t* udp = ip + 20;
    StoreBe16(udp, a.sourcePort);
    StoreBe16(udp + 2, a.destinationPort);
    StoreBe16(udp + 4, static_cast<uint16_t>(8 + udpPayload));
    StoreBe16(udp + 6, 0);
}

}  // namespace tess::gigesim
