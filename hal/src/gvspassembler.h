// Assembly of GVSP blocks into stream buffers, with packet resend: the logic of one socket stream
// channel, without I/O and without threads.
//
// One thread (the channel's stream thread) owns an assembler and calls every member; nothing in
// it takes a lock. It receives each validated datagram through OnPacket, the deadline of each
// resend request through OnResendTimeout and the passing of time through Tick, and it talks to
// the world through its host: free buffers in, finished buffers out, PACKETRESEND commands and
// request deadlines.
//
// Blocks. Packets carry a 16-bit block id (65535 is followed by 1) and a packet id: 0 the leader,
// 1..N the payload, N + 1 the trailer. The assembler follows one current block; a newer block id
// ends it, and a camera that starts its block ids again (an older id that is no longer held, from
// its leader on, or a jump far ahead) starts a new sequence. Of blocks skipped whole (ids between
// the newest block and a newer one), the first is delivered incomplete unless a resend recovers it,
// and the others are counted lost. A block with missing packets asks the camera for them (when
// resend is on) once a few later packets show they were not merely overtaken, in requests of at
// most maxPackets packets each, and, once it is no longer current,
// waits aside until every request is answered or the camera can no longer answer (a request that
// times out is made once more, a second time-out ends the block; a camera that answers "packet
// unavailable" ends it at once), or until a newer block finds no free buffer and needs the one it
// holds. Only
// packet ids that exist are asked for: where the leader does not tell the payload's size (chunk
// data after the image, file, JPEG, multi-part payloads), the packet after the last one known.
// Every packet is checked before anything is copied: packet ids 0 (payload), beyond what the
// buffer can hold, at or past the trailer, data longer than one packet carries, and duplicates
// (one bit per packet) are dropped and counted. A buffer is delivered exactly once, complete
// (HAL_OK: every packet came and exactly the size the leader announces was placed) or incomplete
// (HAL_IMAGE_CONSISTENCY_ERROR, with what was missing); an image larger than its buffer is
// incomplete, never clipped and called complete, and the geometry reported never describes more
// bytes than the buffer holds.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <vector>

#include "hal/src/gvspcodec.h"

// A stream buffer as the assembler fills it; cookie is the owner's (its HALBuffer record).
struct GvspTarget {
    uint8_t* memory = nullptr;
    uint32_t capacity = 0;
    void* cookie = nullptr;
};

// What became of one block, handed over with its buffer.
struct GvspFrameInfo {
    uint32_t status = 0;          // HAL_OK or HAL_IMAGE_CONSISTENCY_ERROR
    uint64_t blockId = 0;
    uint16_t payloadType = 0;     // from the leader; 0 without one
    uint64_t timestamp = 0;       // from the leader
    uint32_t pixelFormat = 0;
    uint32_t width = 0;
    uint32_t height = 0;          // the trailer's line count when it is smaller and the bytes agree
    uint32_t offsetX = 0;
    uint32_t offsetY = 0;
    uint32_t paddingX = 0;
    uint32_t paddingY = 0;
    uint64_t payloadSize = 0;     // the block's payload size, as far as the packets tell it (may
                                  // exceed the buffer: an image larger than its buffer)
    uint32_t bytesReceived = 0;   // payload bytes placed in the buffer
    bool incomplete = false;
    // [0] buffer too small, [1] missing packets, [2] inconsistent leader, [3] inconsistent trailer,
    // [4] inconsistent packet id, [5] leader missing, [6] trailer missing, [7] unused here.
    uint8_t statusFlags[8] = {};
    bool leaderSeen = false;
    bool trailerSeen = false;
    uint32_t chunkLayoutId = 0;
    uint32_t chunkDataSize = 0;   // a complete block with chunk data: the whole payload, in which
    bool hasChunkDataSize = false;  // the chunks are found from its end
};

// Packet-resend settings in force for one acquisition.
struct GvspResendSettings {
    bool enabled = true;
    uint32_t maxPackets = 10;   // most packets one request covers, and most requests in flight
    uint32_t timeoutMs = 100;   // how long a request waits for its packets
    uint32_t staleBlocks = 2;   // a waiting block this many blocks behind a new block that finds no
                                // free buffer is given up for it
};

// What a channel counts, by kind. Each dropped packet counts once, under the first check it fails.
enum GvspCount : uint32_t {
    // Accepted.
    GVSP_COUNT_PACKETS,             // datagrams taken into a block
    GVSP_COUNT_PAYLOAD_BYTES,       // image bytes placed
    GVSP_COUNT_BLOCKS_COMPLETE,     // buffers delivered with HAL_OK
    GVSP_COUNT_BLOCKS_INCOMPLETE,   // buffers delivered with HAL_IMAGE_CONSISTENCY_ERROR
    GVSP_COUNT_BLOCKS_NO_BUFFER,    // blocks seen while no free buffer waited (their data is lost)
    GVSP_COUNT_BLOCKS_LOST,         // blocks of which no packet came, skipped without a buffer
    // Resend.
    GVSP_COUNT_RESEND_REQUESTS,     // PACKETRESEND commands sent
    GVSP_COUNT_RESEND_REQUESTED,    // packets they asked for
    GVSP_COUNT_RESEND_REFUSED,      // requests whose command could not be sent
    GVSP_COUNT_RESEND_DEFERRED,     // requests that waited for a free slot (maxPackets in flight)
    GVSP_COUNT_RESEND_RECEIVED,     // resent packets taken into images
    GVSP_COUNT_RESEND_TIMEOUTS,     // requests that ran out of time
    GVSP_COUNT_RESEND_RETRIES,      // requests made once more after a time-out
    GVSP_COUNT_RESEND_GIVEN_UP,     // blocks given up because the camera cannot resend (0x800C)
    GVSP_COUNT_STALE_BLOCKS,        // waiting blocks given up so that a newer block gets a buffer
    GVSP_COUNT_STALLS,              // current blocks ended because no packet came
    GVSP_COUNT_RESTARTS,            // the camera started its block ids again: a new sequence
    GVSP_COUNT_KERNEL_DROPS,        // datagrams the system dropped before the stream took them (buffer or ring full)
    // Rejects.
    GVSP_COUNT_FOREIGN_SENDER,      // not from the camera
    GVSP_COUNT_TRUNCATED,           // datagram longer than a packet of the channel's size
    GVSP_COUNT_SHORT_PACKET,        // shorter than its header or its kind's fields
    GVSP_COUNT_EXTENDED_ID,         // extended-id packets (the channel runs standard ids)
    GVSP_COUNT_BAD_STATUS,          // a status other than success or resend
    GVSP_COUNT_UNAVAILABLE,         // "packet unavailable" answers (status 0x800C)
    GVSP_COUNT_RESEND_WHILE_OFF,    // resent packets while resend is off
    GVSP_COUNT_RESEND_UNMATCHED,    // resent packets of no waiting block
    GVSP_COUNT_BLOCK_ID_ZERO,       // block id 0, which no camera uses
    GVSP_COUNT_BAD_PACKET_ID,       // payload or trailer id 0, leader id not 0, ids at or past the trailer
    GVSP_COUNT_PAST_IMAGE,          // packet ids beyond what the buffer can hold
    GVSP_COUNT_OVERSIZED_DATA,      // payload data longer than one packet carries
    GVSP_COUNT_UNKNOWN_FORMAT,      // packet formats other than leader, payload, trailer
    GVSP_COUNT_DUPLICATE,           // a packet that had already arrived
    GVSP_COUNT_LATE_BLOCK,          // packets of a block already finished
    GVSP_COUNT_NO_BUFFER,           // packets of a block without a buffer
    GVSP_COUNT_KINDS
};

// The name of a count, for reports ("foreign sender").
const char* GvspCountName(GvspCount kind);

// The counts of one channel: one writer (the stream thread), any number of readers.
class GvspCounters {
public:
    void Add(GvspCount kind, uint64_t n = 1)
    {
        auto& v = values_[kind];
        v.store(v.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
    }
    uint64_t Get(GvspCount kind) const { return values_[kind].load(std::memory_order_relaxed); }
    // Sum of the reject kinds (foreign sender to no buffer).
    uint64_t Rejected() const;
    // Zeroes every count; only while nothing writes.
    void Reset();

private:
    std::array<std::atomic<uint64_t>, GVSP_COUNT_KINDS> values_{};
};

// What the assembler needs of its owner. All calls come on the assembler's thread.
class GvspAssemblerHost {
public:
    virtual ~GvspAssemblerHost() = default;
    // A free buffer for a new block; false when none waits.
    virtual bool TakeBuffer(GvspTarget* target) = 0;
    // A finished buffer and what became of its block. Each taken buffer comes back exactly once,
    // unless the acquisition stops first.
    virtual void BufferDone(const GvspTarget& target, const GvspFrameInfo& info) = 0;
    // Sends one PACKETRESEND command for packets first..last of the block: HAL_OK when it went out
    // whole.
    virtual uint32_t SendResend(uint16_t blockId, uint32_t first, uint32_t last) = 0;
    // Starts the deadline with this key (of a resend request, or GvspAssembler::kHoleTimer); when it
    // passes, the owner calls OnResendTimeout(key). A cancelled deadline must never call it.
    virtual void ArmTimer(uint64_t key, uint32_t ms) = 0;
    virtual void CancelTimer(uint64_t key) = 0;
    // A resent packet was taken into an image.
    virtual void ResentPacketTaken() {}
};

// Block relation of CompareBlockIds: 0 older, 1 the current block, 2 newer (the ids may have
// wrapped); *distance gets how far apart they are.
constexpr int GVSP_BLOCK_OLDER = 0;
constexpr int GVSP_BLOCK_CURRENT = 1;
constexpr int GVSP_BLOCK_NEWER = 2;
int CompareBlockIds(uint16_t newId, uint16_t currentId, uint16_t* distance);

// Packets one image of imageSize bytes needs at a packet size: the data each packet carries is
// the packet size less 36 bytes of headers; the count rounds up. 0 for a packet size too small to
// carry data.
uint32_t GetPacketsPerImage(uint32_t packetSize, uint32_t imageSize);

struct GvspAssemblerConfig {
    uint32_t packetSize = 0;      // whole IP datagram, as the camera's SCPS register holds it
    uint32_t imageSize = 0;       // bytes of one stream buffer
    uint32_t bufferCount = 0;     // buffers handed over
    GvspResendSettings resend;
    uint32_t stallTimeoutMs = 250;  // a current block with no packet for this long is ended
};

class GvspAssembler {
public:
    // Allocates the block records (one bit per packet each); throws std::bad_alloc.
    GvspAssembler(const GvspAssemblerConfig& config, GvspAssemblerHost& host, GvspCounters& counters);
    ~GvspAssembler();
    GvspAssembler(const GvspAssembler&) = delete;
    GvspAssembler& operator=(const GvspAssembler&) = delete;

    // The deadline key of the short wait before holes are asked for (a packet overtaken by its
    // successors may still come); request keys are never this one.
    static constexpr uint64_t kHoleTimer = ~uint64_t{0};

    // The time (milliseconds of a steady clock) that the following calls take as now.
    void SetNow(uint64_t nowMs) { now_ = nowMs; }
    // One GVSP packet (a UDP payload) from the camera.
    void OnPacket(const uint8_t* data, size_t length);
    // A deadline passed: of a request, or kHoleTimer. Unknown keys (requests already ended) are
    // ignored.
    void OnResendTimeout(uint64_t key);
    // Ends a current block that has waited longer than the stall time-out for its next packet.
    void Tick();

    // A block is being received (more of its packets are due).
    bool InsideBlock() const { return current_ != nullptr; }
    // The payload bytes of the current block still to come after the newest packet, as far as its
    // leader announces them, and the block's id; false (and both untouched) when that is not known.
    bool CurrentBlockBytesLeft(uint64_t* left, uint64_t* blockId = nullptr) const;
    bool HasOutstandingRequests() const { return !requests_.empty(); }
    size_t OutstandingRequests() const { return requests_.size(); }
    uint32_t PayloadPerPacket() const { return payloadPerPacket_; }
    uint32_t PacketsPerImage() const { return packetsPerImage_; }

private:
    struct Block;
    struct Request {
        uint64_t key;
        Block* block;
        uint32_t first;
        uint32_t last;
        uint32_t remaining;  // packets of first..last still missing
        uint64_t sentAt;     // when the command went out (while waiting: when it was made)
        bool sent;           // in flight, its deadline running; else waiting for a free slot
        bool retry;          // made again after a time-out: a second time-out gives the block up
    };
    // A hole of a block to be asked for once it is due (later packets came, or time passed).
    struct Hole {
        Block* block;
        uint64_t serial;     // the block's serial: a record reused since then is another block
        uint32_t first;
        uint32_t last;
        uint64_t duePacket;  // due once packetCount_ reaches this
        uint64_t dueMs;      // or the clock this
    };

    // A received packet that passed the checks that need no block.
    struct Packet {
        GvspHeader header;
        const uint8_t* body;
        size_t bodyLength;
        GvspLeader leader;
        GvspTrailer trailer;
    };

    bool Validate(const uint8_t* data, size_t length, Packet* packet);
    Block* FindBlock(uint16_t blockId);
    Block* OpenBlock(uint16_t blockId);
    void OnNewBlock(uint16_t blockId);
    void OnLatePacket(const Packet& packet);
    void Restart(uint16_t blockId);
    void Place(Block& block, const Packet& packet, bool resent);
    void EndCurrentAtTrailer();
    void EndCurrent(bool askNow);
    void Settle(Block& block);
    void Ask(Block& block, uint32_t first, uint32_t last, bool retry = false);
    void AskRun(Block& block, uint32_t first, uint32_t last, bool retry);
    void AskSoon(Block& block, uint32_t first, uint32_t last);
    void AskMissing(Block& block, uint32_t first, uint32_t last, bool retry = false);
    void AskHolesDue(bool all);
    bool Covered(const Block& block, uint32_t packetId) const;
    void Unplace(Block& block, uint32_t packetId);
    using RequestList = std::list<Request>;
    RequestList::iterator FindRequest(Block& block, uint32_t packetId);
    void DropRequest(RequestList::iterator request);
    bool Send(RequestList::iterator request);
    void SendWaiting();
    void EndRequest(RequestList::iterator request);
    void GiveUpRequests(Block& block);
    void OnUnavailable(uint16_t blockId, uint32_t packetId);
    void Finalize(Block& block);
    bool YieldWaitingBuffer(uint16_t newId, const Block& opening);
    void RequestsPlaced(Block& block, uint32_t packetId);
    uint32_t RequestLimit() const;
    bool Has(const Block& block, uint32_t packetId) const;
    void Mark(Block& block, uint32_t packetId);

    const GvspAssemblerConfig config_;
    GvspAssemblerHost& host_;
    GvspCounters& counters_;
    uint32_t payloadPerPacket_ = 0;
    uint32_t packetsPerImage_ = 0;   // payload packets one buffer holds
    std::vector<std::unique_ptr<Block>> blocks_;  // the block records, reused
    Block* current_ = nullptr;
    bool haveExpected_ = false;
    uint16_t expectedBlockId_ = 0;
    // In flight or waiting, in the order they were made; each block also finds its own by their
    // first packet (a block's requests never overlap), so that no step walks them all.
    RequestList requests_;
    uint32_t inFlight_ = 0;          // requests sent whose deadline runs
    std::map<uint64_t, RequestList::iterator> sent_;  // those requests, by key
    std::deque<Hole> holes_;         // holes not yet asked for, in the order they were found
    bool holeTimerArmed_ = false;    // kHoleTimer runs while holes_ holds any
    uint64_t packetCount_ = 0;       // packets of the camera's own sending taken into blocks
    uint16_t lateBlockId_ = 0;       // the older block whose packets keep coming, and how many
    uint32_t lateRun_ = 0;
    uint64_t nextKey_ = 1;
    uint64_t blockSerial_ = 0;
    uint64_t now_ = 0;
};
