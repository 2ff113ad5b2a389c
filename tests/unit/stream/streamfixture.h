// Test pieces for the stream assembler: packets of a test image, and a host that holds a pool of
// guarded buffers, records deliveries, resend commands and deadlines.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <vector>

#include "hal/include/HalStatus.h"
#include "hal/src/gvspassembler.h"
#include "hal/src/gvspcodec.h"

namespace streamtest {

using Packet = std::vector<uint8_t>;
constexpr uint32_t kMono8 = 0x01080001;

inline uint8_t Pattern(uint32_t x, uint32_t y, uint64_t blockId)
{
    return static_cast<uint8_t>((x + y + blockId) & 0xFF);
}

// What a block carries: an image (Mono8, the pattern), then `extraBytes` more (chunk data, or the
// whole payload of a kind without geometry), under the given payload type.
struct BlockShape {
    uint16_t payloadType = GVSP_PAYLOAD_IMAGE;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t extraBytes = 0;
    uint32_t trailerSizeY = 0xFFFFFFFF;  // the trailer's line count; all ones: the image's height
    uint64_t timestamp = 0x0102030405060708ull;
};

// The payload bytes of a block: the image pattern, then extra bytes that end, when there are at
// least eight of them, in one big-endian chunk id 0xC0DE and length (the bytes before them).
inline std::vector<uint8_t> BlockPayload(const BlockShape& shape, uint64_t blockId)
{
    const uint64_t image = static_cast<uint64_t>(shape.width) * shape.height;
    std::vector<uint8_t> bytes(image + shape.extraBytes);
    for (uint32_t y = 0; y < shape.height; ++y)
        for (uint32_t x = 0; x < shape.width; ++x)
            bytes[static_cast<size_t>(y) * shape.width + x] = Pattern(x, y, blockId);
    for (uint32_t i = 0; i < shape.extraBytes; ++i)
        bytes[image + i] = static_cast<uint8_t>(0x5A ^ i ^ blockId);
    if (shape.extraBytes >= 8) {
        uint8_t* end = bytes.data() + bytes.size();
        hal_store_be32(end - 8, 0xC0DE);
        hal_store_be32(end - 4, shape.extraBytes - 8);
    }
    return bytes;
}

// The packets of one block: [0] leader, [1..N] payload, [N + 1] trailer.
inline std::vector<Packet> MakeBlockOf(uint16_t blockId, const BlockShape& shape, uint32_t packetSize,
                                       uint16_t status = GVSP_STATUS_SUCCESS)
{
    const uint32_t per = packetSize - GVSP_PACKET_OVERHEAD;
    const std::vector<uint8_t> payload = BlockPayload(shape, blockId);
    const uint64_t size = payload.size();
    const uint32_t n = static_cast<uint32_t>((size + per - 1) / per);
    std::vector<Packet> packets;
    Packet p(packetSize);
    GvspLeader leader{};
    leader.payloadType = shape.payloadType;
    leader.timestamp = shape.timestamp;
    leader.pixelFormat = kMono8;
    leader.width = shape.width;
    leader.height = shape.height;
    p.resize(gvsp_build_image_leader(p.data(), p.size(), status, blockId, false, leader));
    packets.push_back(p);
    for (uint32_t k = 1; k <= n; ++k) {
        const uint64_t off = static_cast<uint64_t>(k - 1) * per;
        const size_t len = static_cast<size_t>(std::min<uint64_t>(per, size - off));
        Packet q(packetSize);
        q.resize(gvsp_build_payload(q.data(), q.size(), status, blockId, k, false, payload.data() + off, len));
        packets.push_back(q);
    }
    GvspTrailer trailer{};
    trailer.payloadType = shape.payloadType;
    trailer.sizeY = shape.trailerSizeY == 0xFFFFFFFF ? shape.height : shape.trailerSizeY;
    Packet t(64);
    t.resize(gvsp_build_image_trailer(t.data(), t.size(), status, blockId, n + 1, false, trailer));
    packets.push_back(t);
    return packets;
}

// The packets of one Mono8 image block.
inline std::vector<Packet> MakeBlock(uint16_t blockId, uint32_t width, uint32_t height, uint32_t packetSize,
                                     uint16_t status = GVSP_STATUS_SUCCESS, uint64_t timestamp = 0x0102030405060708ull)
{
    BlockShape shape;
    shape.width = width;
    shape.height = height;
    shape.timestamp = timestamp;
    return MakeBlockOf(blockId, shape, packetSize, status);
}

// A "packet unavailable" answer of the camera for a packet of a block (header only).
inline Packet Unavailable(uint16_t blockId, uint32_t packetId)
{
    Packet p(GVSP_HEADER_SIZE);
    GvspHeader h{};
    h.status = GVSP_STATUS_PACKET_UNAVAILABLE;
    h.blockId = blockId;
    h.format = GVSP_FORMAT_PAYLOAD;
    h.packetId = packetId;
    gvsp_build_header(p.data(), p.size(), h);
    return p;
}

// The same packet with another status word (a resent copy).
inline Packet AsResent(Packet p)
{
    p[0] = static_cast<uint8_t>(GVSP_STATUS_RESEND >> 8);
    p[1] = static_cast<uint8_t>(GVSP_STATUS_RESEND & 0xFF);
    return p;
}

struct Delivery {
    size_t buffer;
    GvspFrameInfo info;
    bool pixelsMatch;            // every byte of the announced image as the pattern says
    std::vector<uint8_t> bytes;  // the buffer's first bytesReceived bytes
};

// Buffers live inside guarded allocations: kGuard bytes of 0xA5 on both sides, checked by
// GuardsIntact(). Delivered buffers go back to the free queue at once (requeue) unless told not to.
class FakeHost : public GvspAssemblerHost {
public:
    static constexpr size_t kGuard = 64;

    FakeHost(size_t count, uint32_t capacity) : capacity_(capacity)
    {
        for (size_t i = 0; i < count; ++i) {
            memory_.emplace_back(capacity + 2 * kGuard, 0xA5);
            std::memset(memory_.back().data() + kGuard, 0, capacity);
            free_.push_back(i);
        }
    }

    bool TakeBuffer(GvspTarget* target) override
    {
        if (free_.empty())
            return false;
        const size_t i = free_.front();
        free_.pop_front();
        EXPECT_EQ(held_.count(i), 0u) << "buffer taken twice";
        held_.insert(i);
        std::memset(memory_[i].data() + kGuard, 0, capacity_);
        target->memory = memory_[i].data() + kGuard;
        target->capacity = capacity_;
        target->cookie = reinterpret_cast<void*>(i);
        return true;
    }

    void BufferDone(const GvspTarget& target, const GvspFrameInfo& info) override
    {
        const size_t i = reinterpret_cast<size_t>(target.cookie);
        EXPECT_EQ(held_.count(i), 1u) << "buffer delivered that was not held";
        held_.erase(i);
        // Geometry that would reach past the buffer is itself a fault: no pixel is read for it.
        bool match = info.width > 0 && static_cast<uint64_t>(info.width) * info.height <= target.capacity;
        EXPECT_LE(static_cast<uint64_t>(info.width) * info.height, target.capacity) << "geometry past the buffer";
        for (uint32_t y = 0; match && y < info.height; ++y)
            for (uint32_t x = 0; x < info.width; ++x)
                if (target.memory[static_cast<size_t>(y) * info.width + x] != Pattern(x, y, info.blockId)) {
                    match = false;
                    break;
                }
        const size_t filled = std::min<size_t>(info.bytesReceived, target.capacity);
        deliveries.push_back({i, info, match, std::vector<uint8_t>(target.memory, target.memory + filled)});
        if (requeue)
            free_.push_back(i);
    }

    uint32_t SendResend(uint16_t blockId, uint32_t first, uint32_t last) override
    {
        resends.push_back({blockId, first, last});
        return sendStatus;
    }
    // The deadlines of requests are kept in `timers`; the wait before holes are asked for, apart
    // (it passes with the test's time).
    void ArmTimer(uint64_t key, uint32_t ms) override
    {
        if (key == GvspAssembler::kHoleTimer) {
            EXPECT_FALSE(holeTimer) << "hole deadline armed twice";
            holeTimer = true;
            return;
        }
        EXPECT_EQ(timers.count(key), 0u);
        timers[key] = ms;
    }
    void CancelTimer(uint64_t key) override
    {
        if (key == GvspAssembler::kHoleTimer) {
            EXPECT_TRUE(holeTimer) << "cancelled the hole deadline that was not armed";
            holeTimer = false;
            return;
        }
        EXPECT_EQ(timers.erase(key), 1u) << "cancelled a deadline that was not armed";
    }

    bool GuardsIntact() const
    {
        for (const auto& m : memory_) {
            for (size_t k = 0; k < kGuard; ++k)
                if (m[k] != 0xA5 || m[m.size() - 1 - k] != 0xA5)
                    return false;
        }
        return true;
    }
    size_t Held() const { return held_.size(); }
    void Release(size_t i) { free_.push_back(i); }

    struct Resend {
        uint16_t block;
        uint32_t first, last;
    };
    std::vector<Delivery> deliveries;
    std::vector<Resend> resends;
    std::map<uint64_t, uint32_t> timers;
    bool holeTimer = false;
    uint32_t sendStatus = HAL_OK;
    bool requeue = true;

private:
    uint32_t capacity_;
    std::vector<std::vector<uint8_t>> memory_;
    std::deque<size_t> free_;
    std::set<size_t> held_;
};

}  // namespace streamtest
