// Packet resend of a socket stream channel: the resend requests of the assembler, their limits
// and deadlines, and what becomes of a block when its packets come, time out or go stale.
//
// A hole (a run of missing packets of one block) is noted first and asked for once a few more
// packets came after the one that showed it, or a moment passed: a packet merely overtaken by its
// successors arrives meanwhile and needs no request. A request covers at most maxPackets packets
// of one block (first..last; a longer hole takes several) and counts the packets of that run still
// missing; every packet placed in the block, resent or late, counts down the request that covers
// it. At most maxPackets requests are in flight (sent, deadline running); a request made while
// that many are in flight waits, and goes out as soon as one of them ends. A request ends exactly
// once: answered (its last packet came), given up with its block, or by its deadline, after which
// what it still misses is asked for once more; it is found by its key, never by its block id
// alone, so a deadline that fires after its request ended does nothing. A "packet unavailable"
// answer to a request gives its block up at once.
#include <algorithm>

#include "hal/include/HalStatus.h"
#include "hal/src/gvspassembler.h"
#include "hal/src/gvspblock.h"

uint32_t GvspAssembler::RequestLimit() const
{
    return std::max<uint32_t>(config_.resend.maxPackets, 1);
}

bool GvspAssembler::Covered(const Block& block, uint32_t packetId) const
{
    for (const Request& r : requests_)
        if (r.block == &block && packetId >= r.first && packetId <= r.last)
            return true;
    return false;
}

// Asks for packets first..last of the block, in requests of at most maxPackets packets each.
void GvspAssembler::Ask(Block& block, uint32_t first, uint32_t last, bool retry)
{
    if (first > last)
        last = first;
    const uint32_t limit = RequestLimit();
    for (uint32_t from = first;;) {
        const uint32_t to = last - from >= limit ? from + (limit - 1) : last;
        AskRun(block, from, to, retry);
        if (to == last)
            break;
        from = to + 1;
    }
}

void GvspAssembler::AskRun(Block& block, uint32_t first, uint32_t last, bool retry)
{
    if (!config_.resend.enabled || block.unrecoverable || !block.hasTarget)
        return;
    uint32_t missing = 0;
    const uint32_t lastMarkable = packetsPerImage_ + 1;
    for (uint32_t id = first; id <= last; ++id) {
        if (id > lastMarkable || !Has(block, id))
            ++missing;
    }
    if (missing == 0)
        return;
    requests_.push_back(Request{nextKey_++, &block, first, last, missing, now_, false, retry});
    ++block.requests;
    if (inFlight_ < RequestLimit()) {
        Send(requests_.back());
    } else {
        counters_.Add(GVSP_COUNT_RESEND_DEFERRED);
    }
}

// Notes a hole of the block, to be asked for once it is due.
void GvspAssembler::AskSoon(Block& block, uint32_t first, uint32_t last)
{
    if (!config_.resend.enabled || block.unrecoverable || !block.hasTarget)
        return;
    holes_.push_back(Hole{&block, block.serial, first, last, packetCount_ + kGvspReorderPackets, now_ + kGvspReorderMs});
    ++block.pendingHoles;
    // When no more packets come (the end of a block, a pause of the camera) the wait ends with
    // this deadline.
    if (!holeTimerArmed_) {
        holeTimerArmed_ = true;
        host_.ArmTimer(kHoleTimer, static_cast<uint32_t>(kGvspReorderMs));
    }
}

// Asks for every run of missing packets first..last of the block that no request covers yet.
void GvspAssembler::AskMissing(Block& block, uint32_t first, uint32_t last, bool retry)
{
    last = std::min(last, packetsPerImage_ + 1);
    uint32_t id = first;
    while (id <= last && !block.unrecoverable) {
        if (Has(block, id) || Covered(block, id)) {
            ++id;
            continue;
        }
        uint32_t end = id;
        while (end < last && !Has(block, end + 1) && !Covered(block, end + 1))
            ++end;
        Ask(block, id, end, retry);
        id = end + 1;
    }
}

// Asks for the holes that are due (all of them when told so); a block that is no longer current
// and has nothing left to ask for or wait for is delivered.
void GvspAssembler::AskHolesDue(bool all)
{
    while (!holes_.empty()) {
        const Hole hole = holes_.front();
        if (!all && packetCount_ < hole.duePacket && now_ < hole.dueMs)
            return;
        holes_.pop_front();
        Block& block = *hole.block;
        if (!block.inUse || block.serial != hole.serial)
            continue;
        --block.pendingHoles;
        AskMissing(block, hole.first, hole.last);
        Settle(block);
    }
    if (holeTimerArmed_) {
        holeTimerArmed_ = false;
        host_.CancelTimer(kHoleTimer);
    }
}

// Sends a waiting request and starts its deadline. A command that cannot be sent leaves its block
// without hope of completion: the request is dropped and the block marked, so that it is delivered
// incomplete once nothing else of it is outstanding.
bool GvspAssembler::Send(Request& request)
{
    Block& block = *request.block;
    if (host_.SendResend(block.blockId, request.first, request.last) != HAL_OK) {
        counters_.Add(GVSP_COUNT_RESEND_REFUSED);
        block.unrecoverable = true;
        const uint64_t key = request.key;
        requests_.erase(std::find_if(requests_.begin(), requests_.end(),
                                     [key](const Request& r) { return r.key == key; }));
        --block.requests;
        return false;
    }
    counters_.Add(GVSP_COUNT_RESEND_REQUESTS);
    counters_.Add(GVSP_COUNT_RESEND_REQUESTED, request.last - request.first + 1);
    request.sent = true;
    request.sentAt = now_;
    ++inFlight_;
    host_.ArmTimer(request.key, config_.resend.timeoutMs);
    return true;
}

void GvspAssembler::SendWaiting()
{
    for (size_t i = 0; i < requests_.size() && inFlight_ < RequestLimit();) {
        if (requests_[i].sent) {
            ++i;
            continue;
        }
        if (Send(requests_[i]))
            ++i;  // a failed send removed the request: the same index is the next one
    }
}

void GvspAssembler::EndRequest(std::vector<Request>::iterator request)
{
    if (request->sent) {
        host_.CancelTimer(request->key);
        --inFlight_;
    }
    --request->block->requests;
    requests_.erase(request);
}

void GvspAssembler::RequestsPlaced(Block& block, uint32_t packetId)
{
    for (auto it = requests_.begin(); it != requests_.end(); ++it) {
        if (it->block != &block || packetId < it->first || packetId > it->last)
            continue;
        if (--it->remaining == 0) {
            const bool wasSent = it->sent;
            EndRequest(it);
            if (wasSent)
                SendWaiting();
        }
        return;
    }
}

void GvspAssembler::GiveUpRequests(Block& block)
{
    for (auto it = requests_.begin(); it != requests_.end();) {
        if (it->block == &block) {
            EndRequest(it);  // erases: it now points at the next request
        } else {
            ++it;
        }
    }
    block.requests = 0;
    SendWaiting();
}

// The deadline of a request passed: what it still misses is asked for once more (the command or
// the resent packets may have been lost); after a second time-out the block is given up.
void GvspAssembler::OnResendTimeout(uint64_t key)
{
    if (key == kHoleTimer) {
        // The wait is over for every hole noted so far.
        if (holeTimerArmed_) {
            holeTimerArmed_ = false;
            AskHolesDue(true);
        }
        return;
    }
    const auto it = std::find_if(requests_.begin(), requests_.end(),
                                 [key](const Request& r) { return r.key == key && r.sent; });
    if (it == requests_.end())
        return;
    Block& block = *it->block;
    const uint32_t first = it->first;
    const uint32_t last = it->last;
    const bool retried = it->retry;
    // The deadline has fired: nothing to cancel.
    --inFlight_;
    --block.requests;
    requests_.erase(it);
    counters_.Add(GVSP_COUNT_RESEND_TIMEOUTS);
    if (!retried && !block.unrecoverable) {
        counters_.Add(GVSP_COUNT_RESEND_RETRIES);
        AskMissing(block, first, last, true);
        SendWaiting();
    } else {
        // The block still arriving takes the rest of its packets and is delivered incomplete at its
        // end; one set aside is delivered now.
        block.unrecoverable = true;
        GiveUpRequests(block);
    }
    Settle(block);
}

// The camera answered a request of the block with "packet unavailable": it no longer has the
// block's packets, so nothing more is waited for.
void GvspAssembler::OnUnavailable(uint16_t blockId, uint32_t packetId)
{
    if (!config_.resend.enabled)
        return;
    Block* block = FindBlock(blockId);
    if (block == nullptr || block->unrecoverable)
        return;
    const bool asked = std::any_of(requests_.begin(), requests_.end(), [&](const Request& r) {
        return r.block == block && r.sent && packetId >= r.first && packetId <= r.last;
    });
    if (!asked)
        return;
    counters_.Add(GVSP_COUNT_RESEND_GIVEN_UP);
    block->unrecoverable = true;
    GiveUpRequests(*block);
    Settle(*block);
}

// A waiting block that lags the newest block by staleBlocks or more is given up, once its newest
// request has had a short grace to be answered: the newer blocks' packets may have been waiting in
// the socket buffer before the request went out, and the resent packets queue behind them.
void GvspAssembler::FlushStale(uint16_t newestId)
{
    const uint64_t grace = std::min<uint64_t>(config_.resend.timeoutMs / 2, kGvspStaleGraceMs);
    for (auto& record : blocks_) {
        Block& block = *record;
        if (!block.inUse || &block == current_ || block.requests == 0)
            continue;
        uint64_t newestRequest = 0;
        for (const Request& r : requests_)
            if (r.block == &block)
                newestRequest = std::max(newestRequest, r.sentAt);
        if (now_ - newestRequest < grace)
            continue;
        uint16_t distance = 0;
        if (CompareBlockIds(block.blockId, newestId, &distance) == GVSP_BLOCK_OLDER &&
            distance >= config_.resend.staleBlocks) {
            counters_.Add(GVSP_COUNT_STALE_BLOCKS);
            block.unrecoverable = true;
            Finalize(block);
        }
    }
}
