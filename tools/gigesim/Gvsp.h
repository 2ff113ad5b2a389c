// GVSP as the simulated camera sends it: leader, payload packets and trailer of one image block,
// resent packets, test packets, and the deterministic pixel pattern. No I/O here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <random>
#include <vector>

#include "tools/gigesim/CameraConfig.h"

namespace tess::gigesim {

constexpr size_t kIpUdpHeaders = 28;   // IPv4 (20) and UDP (8) headers
constexpr uint8_t kFormatLeader = 1;
constexpr uint8_t kFormatTrailer = 2;
constexpr uint8_t kFormatPayload = 3;
constexpr uint8_t kExtendedIdFlag = 0x80;
constexpr uint16_t kPayloadTypeImage = 0x0001;
constexpr uint16_t kPayloadTypeExtendedChunk = 0x4000;  // or-ed into the type: chunk data follows
constexpr uint32_t kSimImageChunkId = 0x00000001;      // extended chunk mode: the image's chunk id
constexpr uint32_t kSimChunkId = 0x0000C0DE;           // ... and that of the chunk after it
constexpr uint32_t kChunkTagBytes = 8;                 // id and length after each chunk's data

// The pixel the camera sends at (x, y) of the block with this id: (x + y + block id) & 0xFF.
inline uint8_t PatternByte(uint32_t x, uint32_t y, uint64_t blockId) {
    return static_cast<uint8_t>((x + y + blockId) & 0xFF);
}
// Offset of the first byte of a Mono8 image that differs from the pattern, or -1 when all match.
int64_t FindPatternMismatch(const uint8_t* image, uint32_t width, uint32_t height, uint64_t blockId);
// Byte i of what follows the image data of a block in extended chunk mode: the image chunk's id
// and length, the data chunk's `dataBytes` bytes, its id and length (all big-endian).
uint8_t ChunkByte(uint64_t blockId, uint64_t imageBytes, uint32_t dataBytes, uint32_t i);

// Everything needed to rebuild any packet of one block.
struct BlockInfo {
    uint64_t blockId = 0;
    uint64_t timestamp = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t pixelFormat = 0;
    uint32_t packetSize = 0;  // whole IP datagram, as SCPS holds it
    bool extended = false;    // 64-bit block ids, 32-bit packet ids
    uint32_t chunkDataBytes = 0;  // extended chunk mode: data bytes of the chunk after the image; 0 off
    uint32_t chunkLayoutId = 0;

    uint32_t HeaderSize() const { return extended ? 20u : 8u; }
    uint32_t PayloadPerPacket() const { return packetSize - static_cast<uint32_t>(kIpUdpHeaders) - HeaderSize(); }
    uint64_t ImageSize() const { return static_cast<uint64_t>(width) * height; }
    // Bytes after the image data in extended chunk mode (its tag, the data chunk and its tag).
    uint64_t ChunkSectionSize() const { return chunkDataBytes > 0 ? 2 * kChunkTagBytes + chunkDataBytes : 0; }
    uint64_t PayloadSize() const { return ImageSize() + ChunkSectionSize(); }
    uint32_t DataPackets() const {
        const uint64_t per = PayloadPerPacket();
        return static_cast<uint32_t>((PayloadSize() + per - 1) / per);
    }
    uint32_t TrailerId() const { return DataPackets() + 1; }
    // UDP payload size of packet `id` (0 leader, 1..N payload, N + 1 trailer); 0 past the trailer.
    size_t PacketLength(uint32_t id) const;
};

// Bytes 256 + width: ramp[i] = i & 0xFF. Rows of the pattern are slices of it.
std::vector<uint8_t> MakeRamp(uint32_t widthMax);

// Writes packet `id` of the block with the given status (0 or 0x0100 for a resend) into out
// (capacity cap). Returns its length, 0 when the id is past the trailer or cap is too small.
size_t BuildBlockPacket(const BlockInfo& block, uint32_t id, uint16_t status, const uint8_t* ramp, uint8_t* out,
                        size_t cap);
// A header-only packet with an error status (a resend the camera cannot serve).
size_t BuildStatusPacket(uint64_t blockId, uint32_t id, bool extended, uint16_t status, uint8_t* out, size_t cap);
// A test packet of `packetSize` bytes on the wire (IP datagram): UDP payload packetSize - 28.
std::vector<uint8_t> BuildTestPacket(uint32_t packetSize);

// Whole frames, as the camera's interface puts them on the wire when the stream goes out through a
// packet socket: the Ethernet, IPv4 and UDP headers in front of each GVSP packet.
constexpr size_t kFrameHeaders = 42;  // Ethernet 14, IPv4 20 (no options), UDP 8
struct FrameAddresses {
    std::array<uint8_t, 6> destinationMac{};
    std::array<uint8_t, 6> sourceMac{};
    uint32_t sourceIp = 0;       // host order
    uint32_t destinationIp = 0;  // host order
    uint16_t sourcePort = 0;
    uint16_t destinationPort = 0;
    bool dontFragment = false;
};
// Writes the 42 header bytes of a datagram with `udpPayload` bytes (the IPv4 header checksum
// computed, the UDP checksum 0: none, as IPv4 allows).
void BuildFrameHeaders(const FrameAddresses& a, uint16_t ipId, size_t udpPayload, uint8_t* out);

// Next 16-bit block id: 65535 is followed by 1, 0 is never used.
inline uint16_t NextBlockId16(uint16_t id) { return id == 0xFFFF ? 1 : static_cast<uint16_t>(id + 1); }

// The last blocks sent, so that PACKETRESEND can rebuild their packets.
class BlockRing {
public:
    explicit BlockRing(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
    void Add(const BlockInfo& b);
    // The newest block whose id (its low 16 bits for standard ids) matches; null when gone.
    const BlockInfo* Find(uint16_t blockId) const;
    void Clear() { blocks_.clear(); }

private:
    size_t capacity_;
    std::deque<BlockInfo> blocks_;
};

// Decides per packet whether it is lost, duplicated or swapped with the next one.
class StreamInjector {
public:
    explicit StreamInjector(const StreamFaults& f) { Reset(f); }
    void Reset(const StreamFaults& f);
    struct Fate {
        bool lost = false;
        bool duplicate = false;
        bool reorder = false;
    };
    Fate Decide(uint16_t blockId, uint32_t packetId, bool resend);
    bool Active() const { return active_; }

private:
    bool Draw(double p);
    StreamFaults faults_;
    std::vector<bool> lostBlock_;  // by block id: faults_.lostBlocks
    bool active_ = false;
    std::mt19937_64 rng_;
};

}  // namespace tess::gigesim
