// The block record of the assembler, shared by its two source files (block assembly and resend
// requests). Not for other users.
#pragma once

#include <cstdint>
#include <vector>

#include "hal/src/gvspassembler.h"
#include "hal/src/gvspcodec.h"

// Packets of a block up to this many blocks behind the expected one are late packets of an older
// block; farther behind, the camera's block ids have wrapped or restarted.
constexpr uint32_t kGvspOlderWindow = 50;

// The longest a waiting block's newest resend request is given before the block can be judged
// stale (at most half the resend time-out).
constexpr uint64_t kGvspStaleGraceMs = 20;

// The block id after id: 65535 is followed by 1 (0 is never a block id).
inline uint16_t GvspNextBlockId(uint16_t id)
{
    return id == 0xFFFF ? 1 : static_cast<uint16_t>(id + 1);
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
    bool unrecoverable = false;   // a resend was refused or timed out: no more requests
    GvspLeader leader{};
    GvspTrailer trailer{};
    uint32_t requests = 0;        // outstanding resend requests of the block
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
        requests = 0;
        lastActivity = now;
    }

    // The payload size the leader announces (image geometry, or the raw-data size); 0 when it
    // announces none.
    uint64_t AnnouncedPayload() const
    {
        if (!leaderSeen)
            return 0;
        if (leader.hasImage) {
            const uint64_t bits = gvsp_pixel_bits(leader.pixelFormat);
            if (bits == 0)
                return 0;
            const uint64_t line = (static_cast<uint64_t>(leader.width) * bits + 7) / 8 + leader.paddingX;
            return line * leader.height + leader.paddingY;
        }
        return leader.payloadSize;
    }

    // The block's payload size as far as its packets tell it: exact once the last payload packet
    // came; else what the leader announces; else what the packet ids reach to.
    uint64_t ExpectedPayload(uint32_t perPacket, uint32_t endOfBlock) const
    {
        if (trailerSeen && trailerId >= 2) {
            const uint32_t last = trailerId - 1;
            if (shortId == last)
                return static_cast<uint64_t>(last - 1) * perPacket + shortLength;
        }
        const uint64_t announced = AnnouncedPayload();
        if (announced > 0)
            return announced;
        const uint32_t packets = endOfBlock > 0 ? endOfBlock - 1 : 0;
        return static_cast<uint64_t>(packets) * perPacket;
    }
};
