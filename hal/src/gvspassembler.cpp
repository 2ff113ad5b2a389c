// Block assembly of a socket stream channel. The resend requests (Ask, RequestsPlaced,
// GiveUpRequests, YieldWaitingBuffer, OnResendTimeout) are in pktresend.cpp.
#include "hal/src/gvspassembler.h"

#include <algorithm>
#include <cstring>

#include "hal/include/HalStatus.h"
#include "hal/src/gvspblock.h"
#include "hal/src/streamcopy.h"

const char* GvspCountName(GvspCount kind)
{
    static const char* const names[GVSP_COUNT_KINDS] = {
        "packets", "payload bytes", "blocks complete", "blocks incomplete", "blocks without buffer", "blocks lost",
        "resend requests", "packets requested", "resend refused", "resend deferred", "resent packets taken", "resend time-outs",
        "resend retries", "blocks unavailable", "stale blocks", "stalls", "sequence restarts", "kernel drops",
        "foreign sender", "truncated", "short packet", "extended id", "bad status", "unavailable", "resent while off",
        "resend unmatched", "block id zero", "bad packet id", "past image", "oversized data", "unknown format",
        "duplicate", "late block", "no buffer",
    };
    return kind < GVSP_COUNT_KINDS ? names[kind] : "unknown";
}

uint64_t GvspCounters::Rejected() const
{
    uint64_t sum = 0;
    for (uint32_t k = GVSP_COUNT_FOREIGN_SENDER; k < GVSP_COUNT_KINDS; ++k)
        sum += Get(static_cast<GvspCount>(k));
    return sum;
}

void GvspCounters::Reset()
{
    for (auto& v : values_)
        v.store(0, std::memory_order_relaxed);
}

int CompareBlockIds(uint16_t newId, uint16_t currentId, uint16_t* distance)
{
    uint16_t d = 0;
    int relation;
    if (newId == currentId) {
        relation = GVSP_BLOCK_CURRENT;
    } else if (newId > currentId) {
        // Counting back from currentId across the wrap (65535 is followed by 1): a late packet
        // from just before the wrap is older, not the start of a block 65000 ahead.
        const uint32_t back = 65535u - newId + currentId;
        if (back < kGvspOlderWindow) {
            relation = GVSP_BLOCK_OLDER;
            d = static_cast<uint16_t>(back);
        } else {
            relation = GVSP_BLOCK_NEWER;
            d = static_cast<uint16_t>(newId - currentId);
        }
    } else if (static_cast<uint32_t>(currentId - newId) < kGvspOlderWindow) {
        relation = GVSP_BLOCK_OLDER;
        d = static_cast<uint16_t>(currentId - newId);
    } else {
        relation = GVSP_BLOCK_NEWER;
        d = static_cast<uint16_t>(65535u - currentId + newId);
    }
    if (distance != nullptr)
        *distance = d;
    return relation;
}

uint32_t GetPacketsPerImage(uint32_t packetSize, uint32_t imageSize)
{
    if (packetSize <= GVSP_PACKET_OVERHEAD)
        return 0;
    const uint64_t perPacket = packetSize - GVSP_PACKET_OVERHEAD;
    return static_cast<uint32_t>((static_cast<uint64_t>(imageSize) + perPacket - 1) / perPacket);
}

GvspAssembler::GvspAssembler(const GvspAssemblerConfig& config, GvspAssemblerHost& host, GvspCounters& counters)
    : config_(config), host_(host), counters_(counters)
{
    payloadPerPacket_ = config.packetSize > GVSP_PACKET_OVERHEAD ? config.packetSize - GVSP_PACKET_OVERHEAD : 0;
    packetsPerImage_ = GetPacketsPerImage(config.packetSize, config.imageSize);
    // One record per buffer (a waiting block always holds one) and one for the current block
    // without a buffer.
    const size_t records = static_cast<size_t>(config.bufferCount) + 1;
    const size_t words = (static_cast<size_t>(packetsPerImage_) + 2 + 63) / 64;
    blocks_.reserve(records);
    for (size_t i = 0; i < records; ++i) {
        auto block = std::make_unique<Block>();
        block->bits.assign(words, 0);
        blocks_.push_back(std::move(block));
    }
}

GvspAssembler::~GvspAssembler() = default;

bool GvspAssembler::Has(const Block& block, uint32_t packetId) const
{
    return (block.bits[packetId >> 6] >> (packetId & 63)) & 1u;
}

void GvspAssembler::Mark(Block& block, uint32_t packetId)
{
    block.bits[packetId >> 6] |= uint64_t{1} << (packetId & 63);
}

GvspAssembler::Block* GvspAssembler::FindBlock(uint16_t blockId)
{
    for (auto& block : blocks_) {
        if (block->inUse && block->blockId == blockId)
            return block.get();
    }
    return nullptr;
}

GvspAssembler::Block* GvspAssembler::OpenBlock(uint16_t blockId)
{
    Block* record = nullptr;
    for (auto& block : blocks_) {
        if (!block->inUse) {
            record = block.get();
            break;
        }
    }
    if (record == nullptr) {
        // Every record holds a waiting block (the owner gave more buffers than it announced):
        // the oldest one is given up to make room.
        Block* oldest = nullptr;
        for (auto& block : blocks_) {
            if (block.get() != current_ && (oldest == nullptr || block->serial < oldest->serial))
                oldest = block.get();
        }
        Finalize(*oldest);
        record = oldest;
    }
    record->Reset(blockId, ++blockSerial_, now_);
    record->hasTarget = host_.TakeBuffer(&record->target);
    if (!record->hasTarget && YieldWaitingBuffer(blockId, *record))
        record->hasTarget = host_.TakeBuffer(&record->target);
    if (record->hasTarget) {
        // Buffers may differ in size: each block is bounded by its own.
        record->capacityPackets = std::min(packetsPerImage_, GetPacketsPerImage(config_.packetSize, record->target.capacity));
        std::fill(record->bits.begin(), record->bits.end(), 0);
    } else {
        counters_.Add(GVSP_COUNT_BLOCKS_NO_BUFFER);
    }
    current_ = record;
    return record;
}

void GvspAssembler::OnNewBlock(uint16_t blockId)
{
    uint16_t distance = 0;
    CompareBlockIds(blockId, expectedBlockId_, &distance);
    if (distance >= kGvspLostWindow || (blockId == 1 && distance >= kGvspOlderWindow)) {
        // Far ahead: the camera's ids jumped (it started its acquisition again), no continuation;
        // so too a jump to block id 1, where a camera's ids start again, from anywhere but just
        // before the wrap.
        Restart(blockId);
        return;
    }
    // The ids between the newest block dealt with and this one (0 skipped) are blocks of which not
    // one packet came. The first of them gets a record and a buffer like any block, so that a
    // resend can still recover it and otherwise it is delivered incomplete; the others are counted
    // lost. The count is one addition bounded by the window above (at most kGvspLostWindow - 2 for
    // one new block, however the ids jump): a jump farther ahead is a new sequence.
    uint16_t first = expectedBlockId_;
    uint32_t missing = distance;  // expectedBlockId_ up to blockId, blockId excluded
    if (current_ != nullptr) {
        EndCurrent(false);  // the current block is expectedBlockId_: it is not missing
        first = GvspNextBlockId(first);
        --missing;
    }
    if (missing > 0) {
        OpenBlock(first);
        EndCurrent(false);
        if (missing > 1)
            counters_.Add(GVSP_COUNT_BLOCKS_LOST, missing - 1);
    }
    expectedBlockId_ = blockId;
}

// A packet of an older block: a block set aside for its resends still takes its own late packets.
// Packets of an older block that is no longer held, from its start on, show that the camera began
// its block ids again (it was stopped and started): a new sequence begins with them.
void GvspAssembler::OnLatePacket(const Packet& packet)
{
    const GvspHeader& header = packet.header;
    const uint16_t blockId = static_cast<uint16_t>(header.blockId);
    Block* block = FindBlock(blockId);
    if (block != nullptr && block != current_) {
        lateRun_ = 0;
        if (block->hasTarget) {
            Place(*block, packet, false);
        } else {
            counters_.Add(GVSP_COUNT_LATE_BLOCK);
        }
        return;
    }
    // A run of such packets begins with one of the block's first packet ids.
    if (lateRun_ > 0 && lateBlockId_ == blockId) {
        ++lateRun_;
    } else if (header.packetId < kGvspRestartPackets) {
        lateBlockId_ = blockId;
        lateRun_ = 1;
    } else {
        lateRun_ = 0;
    }
    if (header.format == GVSP_FORMAT_LEADER || lateRun_ >= kGvspRestartPackets) {
        Restart(blockId);
        Place(*current_, packet, false);
        return;
    }
    counters_.Add(GVSP_COUNT_LATE_BLOCK);
}

// A new sequence of block ids: whatever the old one still held is delivered as it stands (its ids
// are reused now, so nothing more can be told apart for it), and the new block opens.
void GvspAssembler::Restart(uint16_t blockId)
{
    counters_.Add(GVSP_COUNT_RESTARTS);
    lateRun_ = 0;
    for (auto& record : blocks_) {
        if (record->inUse)
            Finalize(*record);
    }
    expectedBlockId_ = blockId;
    OpenBlock(blockId);
}

// Checks that need no block: a packet that fails one never touches any block's state.
bool GvspAssembler::Validate(const uint8_t* data, size_t length, Packet* packet)
{
    GvspHeader& h = packet->header;
    if (gvsp_parse_header(data, length, &h) != GVSP_PARSE_OK) {
        counters_.Add(GVSP_COUNT_SHORT_PACKET);
        return false;
    }
    if (h.extended) {
        counters_.Add(GVSP_COUNT_EXTENDED_ID);
        return false;
    }
    if (h.status != GVSP_STATUS_SUCCESS && h.status != GVSP_STATUS_RESEND) {
        if (h.status == GVSP_STATUS_PACKET_UNAVAILABLE) {
            counters_.Add(GVSP_COUNT_UNAVAILABLE);
            OnUnavailable(static_cast<uint16_t>(h.blockId), h.packetId);
        } else {
            counters_.Add(GVSP_COUNT_BAD_STATUS);
        }
        return false;
    }
    if (h.blockId == 0) {
        counters_.Add(GVSP_COUNT_BLOCK_ID_ZERO);
        return false;
    }
    packet->body = data + h.headerSize;
    packet->bodyLength = length - h.headerSize;
    const uint32_t id = h.packetId;
    switch (h.format) {
    case GVSP_FORMAT_LEADER:
        if (id != 0) {
            counters_.Add(GVSP_COUNT_BAD_PACKET_ID);
            return false;
        }
        if (gvsp_parse_leader(packet->body, packet->bodyLength, &packet->leader) != GVSP_PARSE_OK) {
            counters_.Add(GVSP_COUNT_SHORT_PACKET);
            return false;
        }
        return true;
    case GVSP_FORMAT_TRAILER:
        if (id == 0) {
            counters_.Add(GVSP_COUNT_BAD_PACKET_ID);
            return false;
        }
        if (gvsp_parse_trailer(packet->body, packet->bodyLength, &packet->trailer) != GVSP_PARSE_OK) {
            counters_.Add(GVSP_COUNT_SHORT_PACKET);
            return false;
        }
        return true;
    case GVSP_FORMAT_PAYLOAD:
        if (id == 0) {
            counters_.Add(GVSP_COUNT_BAD_PACKET_ID);
            return false;
        }
        if (packet->bodyLength == 0) {
            counters_.Add(GVSP_COUNT_SHORT_PACKET);
            return false;
        }
        if (packet->bodyLength > payloadPerPacket_) {
            counters_.Add(GVSP_COUNT_OVERSIZED_DATA);
            return false;
        }
        if (id > packetsPerImage_) {
            // Beyond what the largest buffer holds: the current block's image is larger than its
            // buffer, unless its trailer shows that the packet was garbage.
            if (current_ != nullptr && current_->blockId == h.blockId)
                current_->pastCapacity = true;
            counters_.Add(GVSP_COUNT_PAST_IMAGE);
            return false;
        }
        return true;
    default:
        counters_.Add(GVSP_COUNT_UNKNOWN_FORMAT);
        return false;
    }
}

void GvspAssembler::OnPacket(const uint8_t* data, size_t length)
{
    Packet packet;
    if (!Validate(data, length, &packet))
        return;
    const GvspHeader& header = packet.header;
    const uint16_t blockId = static_cast<uint16_t>(header.blockId);
    if (header.status == GVSP_STATUS_RESEND) {
        if (!config_.resend.enabled) {
            counters_.Add(GVSP_COUNT_RESEND_WHILE_OFF);
            return;
        }
        Block* block = FindBlock(blockId);
        if (block == nullptr || !block->hasTarget) {
            counters_.Add(GVSP_COUNT_RESEND_UNMATCHED);
            return;
        }
        Place(*block, packet, true);
        return;
    }
    ++packetCount_;
    if (current_ == nullptr || current_->blockId != blockId) {
        if (!haveExpected_) {
            expectedBlockId_ = blockId;
            haveExpected_ = true;
        }
        const int relation = CompareBlockIds(blockId, expectedBlockId_, nullptr);
        if (relation == GVSP_BLOCK_OLDER) {
            OnLatePacket(packet);
            AskHolesDue(false);
            return;
        }
        lateRun_ = 0;
        if (relation == GVSP_BLOCK_NEWER)
            OnNewBlock(blockId);
        if (current_ == nullptr)
            OpenBlock(blockId);
    } else {
        lateRun_ = 0;
    }
    Place(*current_, packet, false);
    AskHolesDue(false);
}

void GvspAssembler::Place(Block& block, const Packet& packet, bool resent)
{
    const GvspHeader& header = packet.header;
    const uint32_t packetId = header.packetId;
    if (!block.hasTarget) {
        if (header.format == GVSP_FORMAT_TRAILER && &block == current_) {
            EndCurrentAtTrailer();
        } else {
            counters_.Add(GVSP_COUNT_NO_BUFFER);
        }
        return;
    }
    switch (header.format) {
    case GVSP_FORMAT_LEADER:
        if (block.leaderSeen) {
            counters_.Add(GVSP_COUNT_DUPLICATE);
            return;
        }
        block.SetLeader(packet.leader);
        Mark(block, 0);
        if (block.leaderMisfit) {
            // The buffer cannot take what the leader announces: no resend can make it complete.
            block.unrecoverable = true;
            GiveUpRequests(block);
        }
        break;
    case GVSP_FORMAT_PAYLOAD: {
        if (packetId > block.capacityPackets) {
            block.pastCapacity = true;
            counters_.Add(GVSP_COUNT_PAST_IMAGE);
            return;
        }
        if (block.trailerSeen && packetId >= block.trailerId) {
            block.inconsistent = true;
            counters_.Add(GVSP_COUNT_BAD_PACKET_ID);
            return;
        }
        if (Has(block, packetId)) {
            counters_.Add(GVSP_COUNT_DUPLICATE);
            return;
        }
        const size_t length = packet.bodyLength;
        // Only the last payload packet of a block carries less than a full packet. Of two short
        // ones the earlier cannot be the last, nor can a short one before a full later one.
        if (length < payloadPerPacket_) {
            if ((block.trailerSeen && packetId != block.trailerId - 1) ||
                (block.shortId != 0 && packetId < block.shortId) || packetId < block.highestPayload) {
                counters_.Add(GVSP_COUNT_SHORT_PACKET);
                return;
            }
            if (block.shortId != 0)
                Unplace(block, block.shortId);
        } else if (block.shortId != 0 && packetId > block.shortId) {
            Unplace(block, block.shortId);
        }
        const uint64_t offset = static_cast<uint64_t>(packetId - 1) * payloadPerPacket_;
        size_t copy = length;
        if (offset + copy > block.target.capacity) {
            block.oversize = true;
            copy = offset < block.target.capacity ? static_cast<size_t>(block.target.capacity - offset) : 0;
        }
        if (copy > 0)
            StreamCopy(block.target.memory + offset, packet.body, copy);
        block.bytes += copy;
        ++block.payloadPackets;
        counters_.Add(GVSP_COUNT_PAYLOAD_BYTES, copy);
        Mark(block, packetId);
        block.highestPayload = std::max(block.highestPayload, packetId);
        if (length < payloadPerPacket_) {
            block.shortId = packetId;
            block.shortLength = static_cast<uint32_t>(copy);
        }
        break;
    }
    default:  // the trailer: Validate lets no other format through
        if (block.trailerSeen) {
            counters_.Add(GVSP_COUNT_DUPLICATE);
            return;
        }
        if (packetId > block.capacityPackets + 1)
            block.oversize = true;
        if (packetId <= packetsPerImage_ + 1)
            Mark(block, packetId);
        if (block.highestPayload >= packetId)
            block.inconsistent = true;
        block.trailer = packet.trailer;
        block.trailerSeen = true;
        block.trailerId = packetId;
        if (block.shortId != 0 && block.shortId != packetId - 1)
            Unplace(block, block.shortId);  // a short packet that was not the last
        break;
    }
    counters_.Add(GVSP_COUNT_PACKETS);
    if (resent) {
        counters_.Add(GVSP_COUNT_RESEND_RECEIVED);
        host_.ResentPacketTaken();
    }
    if (block.requests > 0)
        RequestsPlaced(block, packetId);
    if (&block != current_) {
        // A waiting block that still misses packets and has nothing outstanding asks for what
        // surely exists: where the leader gives no size, the packet after the newest one.
        if (config_.resend.enabled && !block.Whole() && block.requests == 0 && block.pendingHoles == 0)
            AskMissing(block, 0, block.SureEnd(payloadPerPacket_));
        Settle(block);
        return;
    }
    block.lastActivity = now_;
    if (!resent) {
        const uint32_t next = block.nextPacket;
        if (packetId > next && config_.resend.enabled)
            AskSoon(block, next, packetId - 1);
        if (packetId >= next)
            block.nextPacket = packetId + 1;
    }
    if (header.format == GVSP_FORMAT_TRAILER)
        EndCurrentAtTrailer();
}

void GvspAssembler::EndCurrentAtTrailer()
{
    Block& block = *current_;
    current_ = nullptr;
    expectedBlockId_ = GvspNextBlockId(block.blockId);
    if (block.hasTarget && config_.resend.enabled && !block.Whole())
        AskSoon(block, 0, block.trailerId - 1);
    Settle(block);
}

// The current block ends without its trailer (a newer block began, or nothing came for a while):
// what is missing up to the last packet that surely exists is asked for, at once when the wait
// is over already.
void GvspAssembler::EndCurrent(bool askNow)
{
    Block& block = *current_;
    current_ = nullptr;
    if (block.hasTarget && config_.resend.enabled) {
        const uint32_t end = block.SureEnd(payloadPerPacket_);
        if (askNow)
            AskMissing(block, 0, end);
        else
            AskSoon(block, 0, end);
    }
    Settle(block);
}

// A block that is no longer current is delivered once it is whole, or once nothing more is asked
// or can be asked for it.
void GvspAssembler::Settle(Block& block)
{
    if (!block.inUse || &block == current_)
        return;
    if (block.Whole() || (block.requests == 0 && (block.pendingHoles == 0 || block.unrecoverable)))
        Finalize(block);
}

// Takes a placed payload packet out again (it was not what it claimed to be): its place is a hole.
void GvspAssembler::Unplace(Block& block, uint32_t packetId)
{
    block.bits[packetId >> 6] &= ~(uint64_t{1} << (packetId & 63));
    --block.payloadPackets;
    if (packetId == block.shortId) {
        block.bytes -= block.shortLength;
        block.shortId = 0;
        block.shortLength = 0;
    }
    counters_.Add(GVSP_COUNT_SHORT_PACKET);
}

void GvspAssembler::Finalize(Block& block)
{
    if (block.requests > 0)
        GiveUpRequests(block);
    if (&block == current_)
        current_ = nullptr;
    block.inUse = false;
    block.pendingHoles = 0;  // its queued holes see that the record no longer holds this block
    if (!block.hasTarget)
        return;
    GvspFrameInfo info;
    info.blockId = block.blockId;
    info.leaderSeen = block.leaderSeen;
    info.trailerSeen = block.trailerSeen;
    info.bytesReceived = static_cast<uint32_t>(block.bytes);
    const GvspLeader& l = block.leader;
    const GvspTrailer& t = block.trailer;
    const bool image = block.leaderSeen && l.hasImage;
    uint32_t lines = l.height;
    if (block.leaderSeen) {
        info.payloadType = l.payloadType;
        info.timestamp = l.timestamp;
        if (image) {
            info.pixelFormat = l.pixelFormat;
            info.width = l.width;
            info.offsetX = l.offsetX;
            info.offsetY = l.offsetY;
            info.paddingX = l.paddingX;
            info.paddingY = l.paddingY;
        }
    } else if (block.trailerSeen) {
        info.payloadType = t.payloadType;
    }
    if (block.pastCapacity && !(block.trailerSeen && block.trailerId <= block.capacityPackets + 1))
        block.oversize = true;
    const bool packetsWhole = block.Whole() && !block.inconsistent &&
                              (block.shortId == 0 || block.shortId == block.trailerId - 1);

    // The size the block must carry: what the leader announces, or fewer lines when an image
    // trailer names a smaller, non-zero line count that the bytes placed agree with.
    uint64_t expected = block.announced;
    if (image && block.trailerSeen && t.hasSizeY && t.sizeY > 0 && t.sizeY < l.height && !block.chunked &&
        GvspLineBytes(l) > 0 && GvspImageBytes(l, t.sizeY) == block.bytes) {
        expected = block.bytes;
        lines = t.sizeY;
    }
    // A leader whose size does not fit the buffer, or not the packets its block brought (more than
    // the packets before the trailer carry, or so little that packets were left over), is
    // inconsistent.
    bool leaderBad = block.leaderMisfit;
    if (block.leaderSeen && block.trailerSeen && expected > 0 && payloadPerPacket_ > 0) {
        const uint64_t carried = static_cast<uint64_t>(block.trailerId - 1) * payloadPerPacket_;
        if (expected > carried)
            leaderBad = true;
        else if (block.extentKnown && block.trailerId >= 2 &&
                 expected <= static_cast<uint64_t>(block.trailerId - 2) * payloadPerPacket_)
            leaderBad = true;
    }
    // A raw-data leader that announces an empty payload does not fit a block that brought data.
    if (block.leaderSeen && (l.payloadType & GVSP_PAYLOAD_TYPE_MASK) == GVSP_PAYLOAD_RAW && !block.chunked &&
        l.payloadSize == 0 && block.bytes > 0)
        leaderBad = true;
    if (packetsWhole && block.extentKnown && block.bytes > expected)
        leaderBad = true;
    // Complete: every packet came and exactly the announced size was placed (at least the image,
    // when chunk data follows it).
    bool sizeRight = true;
    if (expected > 0)
        sizeRight = block.extentKnown ? block.bytes == expected : block.bytes >= expected;
    const bool complete = packetsWhole && !block.oversize && !leaderBad && sizeRight;
    const bool missing = block.payloadPackets + 1 < block.SureEnd(payloadPerPacket_) ||
                         (packetsWhole && !sizeRight && !leaderBad);

    // The geometry reported never describes more bytes than the buffer holds.
    if (image && GvspLineBytes(l) > 0 && GvspImageBytes(l, lines) > block.target.capacity) {
        const uint64_t capacity = block.target.capacity;
        const uint64_t room = capacity > l.paddingY ? capacity - l.paddingY : 0;
        const uint64_t fit = room / GvspLineBytes(l);
        if (fit == 0) {
            info.width = 0;
            info.paddingX = 0;
            info.paddingY = 0;
            lines = 0;
        } else {
            lines = static_cast<uint32_t>(std::min<uint64_t>(lines, fit));
        }
    }
    info.height = image ? lines : 0;

    if (block.trailerSeen && t.hasChunk)
        info.chunkLayoutId = t.chunkLayoutId;
    if (complete && block.chunked) {
        // The chunks trail the image: they are found from the end of the whole payload.
        info.chunkDataSize = static_cast<uint32_t>(block.bytes);
        info.hasChunkDataSize = true;
    }
    info.status = complete ? HAL_OK : HAL_IMAGE_CONSISTENCY_ERROR;
    info.incomplete = !complete;
    info.statusFlags[0] = block.oversize ? 1 : 0;
    info.statusFlags[1] = missing ? 1 : 0;
    info.statusFlags[2] = leaderBad ? 1 : 0;
    info.statusFlags[4] = block.inconsistent ? 1 : 0;
    info.statusFlags[5] = block.leaderSeen ? 0 : 1;
    info.statusFlags[6] = block.trailerSeen ? 0 : 1;
    info.payloadSize = complete ? block.bytes : block.ExpectedPayload(payloadPerPacket_);
    if (complete)
        counters_.Add(GVSP_COUNT_BLOCKS_COMPLETE);
    else
        counters_.Add(GVSP_COUNT_BLOCKS_INCOMPLETE);
    StreamCopyFence();
    host_.BufferDone(block.target, info);
}

bool GvspAssembler::CurrentBlockBytesLeft(uint64_t* left, uint64_t* blockId) const
{
    if (current_ == nullptr || !current_->leaderSeen || current_->announced == 0)
        return false;
    if (blockId != nullptr)
        *blockId = current_->blockId;
    const uint64_t reached = current_->nextPacket > 1 ? uint64_t{current_->nextPacket - 1} * payloadPerPacket_ : 0;
    *left = current_->announced > reached ? current_->announced - reached : 0;
    return true;
}

void GvspAssembler::Tick()
{
    AskHolesDue(false);
    // A waiting block whose last request could not be sent has nothing left to wait for.
    for (auto& record : blocks_)
        Settle(*record);
    if (current_ == nullptr || now_ - current_->lastActivity < config_.stallTimeoutMs)
        return;
    counters_.Add(GVSP_COUNT_STALLS);
    const uint16_t blockId = current_->blockId;
    EndCurrent(true);
    expectedBlockId_ = GvspNextBlockId(blockId);
}
