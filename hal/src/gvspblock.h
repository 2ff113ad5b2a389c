// The block record of the assembler, shared by its two source files (block assembly and resend
// requests). Not for other users.
#pragma once

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <vector>

#include "hal/src/gvspassembler.h"
#include "hal/src/gvspcodec.h"

// Packets of a block up to this many blocks behind the expected one are late packets of an older
// block; farther behind, the camera's block ids have wrapped or restarted.
constexpr uint32_t kGvspOlderWindow = 50;

// A newer block less than this many blocks ahead continues the sequence: the blocks between were
// lost whole (a receiver held up on a busy host loses every packet for as long, at 500 frames a
// second two seconds of them; a link down for a moment too) and are counted. This far ahead or
// more is a new sequence (the camera started its block ids again), whose gap tells nothing.
constexpr uint32_t kGvspLostWindow = 1000;

// A hole is asked for only once this many more packets came after the one that showed it (or
// kGvspReorderMs passed): a packet overtaken by a few of its successors is not lost.
constexpr uint64_t kGvspReorderPackets = 4;
constexpr uint64_t kGvspReorderMs = 2;

// Packets of an older block that is no longer held, from its first packets on, that show the
// camera has started its block ids again (a leader alone shows it at once).
constexpr uint32_t kGvspRestartPackets = 3;

// The block id after id: 65535 is followed by 1 (0 is never a block id).
inline uint16_t GvspNextBlockId(uint16_t id)
{
    return id == 0xFFFF ? 1 : static_cast<uint16_t>(id + 1);
}

inline uint64_t GvspSaturatingMul(uint64_t a, uint64_t b)
{
    return (a != 0 && b > std::numeric_limits<uint64_t>::max() / a) ? std::numeric_limits<uint64_t>::max() : a * b;
}

inline uint64_t GvspSaturatingAdd(uint64_t a, uint64_t b)
{
    return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// Bytes of one line of an image leader's geometry (padding included); 0 when its pixel format
// gives no size.
inline uint64_t GvspLineBytes(const GvspLeader& l)
{
    const uint64_t bits = gvsp_pixel_bits(l.pixelFormat);
    if (bits == 0)
        return 0;
    return (static_cast<uint64_t>(l.width) * bits + 7) / 8 + l.paddingX;
}

// Bytes an image of `lines` lines of the leader's geometry takes (saturated, never wrapping).
inline uint64_t GvspImageBytes(const GvspLeader& l, uint32_t lines)
{
    return GvspSaturatingAdd(GvspSaturatingMul(GvspLineBytes(l), lines), l.paddingY);
}

struct GvspAssembler::Block {
    bool inUse = false;
    uint16_t blockId = 0;
    uint64_t serial = 0;          // order of opening, for giving up the oldest
    bool hasTarget = false;
    GvspTarget target;
    uint32_t capacityPackets = 0; // payload packets the target holds (the last one maybe in part)
    std::vector<uint64_t> bits;   // bit k: packet k placed (0 leader, 1..N payload, N + 1 trailer)
    uint32_t payloadPackets = 0;  // payload packets placed
    uint64_t bytes = 0;           // payload bytes placed
    uint32_t nextPacket = 0;      // the packet id expected next in order (current block)
    uint32_t highestPayload = 0;  // highest payload packet id placed
    uint32_t trailerId = 0;       // the trailer's packet id, once it came
    uint32_t shortId = 0;         // a payload packet carrying less than a full packet (the last)
    uint32_t shortLength = 0;
    bool leaderSeen = false;
    bool trailerSeen = false;
    bool oversize = false;        // the image does not fit its buffer
    bool pastCapacity = false;    // payload packet ids came beyond what the buffer holds
    bool inconsistent = false;    // payload packet ids at or past the trailer's
    bool unrecoverable = false;   // a resend was refused, timed out twice or is unavailable
    GvspLeader leader{};
    GvspTrailer trailer{};
    // What the leader tells of the payload.
    uint64_t announced = 0;       // bytes its geometry or size announces (saturated); 0: none
    bool extentKnown = false;     // announced is the whole payload (no chunk data follows it)
    bool chunked = false;         // chunk data follows the image (extended chunk mode) or is the payload
    bool leaderMisfit = false;    // the announced size does not fit the buffer
    uint32_t requests = 0;        // outstanding resend requests of the block
    std::map<uint32_t, RequestList::iterator> asked;  // its outstanding requests by first packet
    uint32_t pendingHoles = 0;    // holes waiting to be asked for (reordered packets may fill them)
    uint64_t lastActivity = 0;    // time of the last packet placed while current

    void Reset(uint16_t id, uint64_t order, uint64_t now)
    {
        inUse = true;
        blockId = id;
        serial = order;
        hasTarget = false;
        target = GvspTarget{};
        capacityPackets = 0;
        payloadPackets = 0;
        bytes = 0;
        nextPacket = 0;
        highestPayload = 0;
        trailerId = 0;
        shortId = 0;
        shortLength = 0;
        leaderSeen = trailerSeen = oversize = pastCapacity = inconsistent = unrecoverable = false;
        leader = GvspLeader{};
        trailer = GvspTrailer{};
        announced = 0;
        extentKnown = chunked = leaderMisfit = false;
        requests = 0;
        asked.clear();
        pendingHoles = 0;
        lastActivity = now;
    }

    // Takes what the leader says of the payload.
    void SetLeader(const GvspLeader& l)
    {
        leader = l;
        leaderSeen = true;
        const uint16_t kind = l.payloadType & GVSP_PAYLOAD_TYPE_MASK;
        chunked = (l.payloadType & GVSP_PAYLOAD_EXTENDED_CHUNK) != 0 || kind == GVSP_PAYLOAD_CHUNK;
        if (kind == GVSP_PAYLOAD_IMAGE && l.hasImage)
            announced = GvspLineBytes(l) == 0 ? 0 : GvspImageBytes(l, l.height);
        else if (kind == GVSP_PAYLOAD_RAW)
            announced = l.payloadSize;
        else
            announced = 0;  // file, JPEG, multi-part, ...: the leader gives no size here
        extentKnown = announced > 0 && !chunked;
        leaderMisfit = hasTarget && announced > target.capacity;
    }

    // Payload packets the announced size takes (at most capacityPackets + 1); 0 without one.
    uint32_t AnnouncedPackets(uint32_t perPacket) const
    {
        if (announced == 0 || perPacket == 0)
            return 0;
        const uint64_t packets = announced / perPacket + (announced % perPacket != 0 ? 1 : 0);
        return static_cast<uint32_t>(std::min<uint64_t>(packets, uint64_t{capacityPackets} + 1));
    }

    // The trailer's packet id when the packets tell it: the trailer came; the leader announces the
    // whole payload; or a short payload packet (only the last one is short) came. 0 while unknown.
    uint32_t KnownEnd(uint32_t perPacket) const
    {
        if (trailerSeen)
            return trailerId;
        const uint32_t packets = AnnouncedPackets(perPacket);
        if (extentKnown && packets > 0 && packets <= capacityPackets)
            return packets + 1;
        if (shortId != 0)
            return shortId + 1;
        return 0;
    }

    // The highest packet id that surely exists: the trailer when it is known; else the packet after
    // the highest payload packet placed, or after the image of a leader whose chunk data follows
    // (a payload packet or the trailer comes after each of them).
    uint32_t SureEnd(uint32_t perPacket) const
    {
        const uint32_t known = KnownEnd(perPacket);
        if (known != 0)
            return known;
        const uint32_t image = chunked ? std::min(AnnouncedPackets(perPacket), capacityPackets) : 0;
        return std::min(std::max(highestPayload, image), capacityPackets) + 1;
    }

    // Every packet from the leader to the trailer came.
    bool Whole() const { return leaderSeen && trailerSeen && trailerId >= 1 && payloadPackets == trailerId - 1; }

    // The block's payload size as far as its packets tell it: exact once the last payload packet
    // came; else what the leader announces; else what the packet ids reach to.
    uint64_t ExpectedPayload(uint32_t perPacket) const
    {
        if (trailerSeen && trailerId >= 2) {
            const uint32_t last = trailerId - 1;
            if (shortId == last)
                return static_cast<uint64_t>(last - 1) * perPacket + shortLength;
        }
        if (announced > 0)
            return announced;
        const uint32_t end = SureEnd(perPacket);
        return static_cast<uint64_t>(end - 1) * perPacket;
    }
};
