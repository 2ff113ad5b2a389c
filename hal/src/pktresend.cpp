// Packet resend of a socket stream channel: the resend requests of the assembler, their limits
// and deadlines, and what becomes of a block when its packets come or time out, or when a newer
// block needs its buffer.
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

// The block's outstanding request that covers the packet, or requests_.end().
GvspAssembler::RequestList::iterator GvspAssembler::FindRequest(Block& block, uint32_t packetId)
{
    auto next = block.asked.upper_bound(packetId);
    if (next == block.asked.begin())
        return requests_.end();
    const RequestList::iterator request = std::prev(next)->second;
    return packetId <= request->last ? request : requests_.end();
}

bool GvspAssembler::Covered(const Block& block, uint32_t packetId) const
{
    auto next = block.asked.upper_bound(packetId);
    return next != block.asked.begin() && packetId <= std::prev(next)->second->last;
}

// Forgets a request (its deadline, if any, is the caller's).
void GvspAssembler::DropRequest(RequestList::iterator request)
{
    Block& block = *request->block;
    if (request->sent)
        sent_.erase(request->key);
    block.asked.erase(request->first);
    --block.requests;
    requests_.erase(request);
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
    const RequestList::iterator request = std::prev(requests_.end());
    block.asked.emplace(first, request);
    ++block.requests;
    if (inFlight_ < RequestLimit()) {
        Send(request);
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
bool GvspAssembler::Send(RequestList::iterator it)
{
    Request& request = *it;
    Block& block = *request.block;
    if (host_.SendResend(block.blockId, request.first, request.last) != HAL_OK) {
        counters_.Add(GVSP_COUNT_RESEND_REFUSED);
        block.unrecoverable = true;
        DropRequest(it);
        return false;
    }
    counters_.Add(GVSP_COUNT_RESEND_REQUESTS);
    counters_.Add(GVSP_COUNT_RESEND_REQUESTED, request.last - request.first + 1);
    request.sent = true;
    request.sentAt = now_;
    ++inFlight_;
    sent_.emplace(request.key, it);
    host_.ArmTimer(request.key, config_.resend.timeoutMs);
    return true;
}

void GvspAssembler::SendWaiting()
{
    for (auto it = requests_.begin(); it != requests_.end() && inFlight_ < RequestLimit();) {
        const auto next = std::next(it);
        if (!it->sent)
            Send(it);  // a failed send removes the request
        it = next;
    }
}

void GvspAssembler::EndRequest(RequestList::iterator request)
{
    if (request->sent) {
        host_.CancelTimer(request->key);
        --inFlight_;
    }
    DropRequest(request);
}

void GvspAssembler::RequestsPlaced(Block& block, uint32_t packetId)
{
    const auto it = FindRequest(block, packetId);
    if (it == requests_.end())
        return;
    if (--it->remaining == 0) {
        const bool wasSent = it->sent;
        EndRequest(it);
        if (wasSent)
            SendWaiting();
    }
}

void GvspAssembler::GiveUpRequests(Block& block)
{
    while (!block.asked.empty())
        EndRequest(block.asked.begin()->second);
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
    const auto found = sent_.find(key);
    if (found == sent_.end())
        return;
    const RequestList::iterator it = found->second;
    Block& block = *it->block;
    const uint32_t first = it->first;
    const uint32_t last = it->last;
    const bool retried = it->retry;
    // The deadline has fired: nothing to cancel.
    --inFlight_;
    DropRequest(it);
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
    const auto it = FindRequest(*block, packetId);
    if (it == requests_.end() || !it->sent)
        return;
    counters_.Add(GVSP_COUNT_RESEND_GIVEN_UP);
    block->unrecoverable = true;
    GiveUpRequests(*block);
    Settle(*block);
}

// A new block found no free buffer while older blocks wait aside with theirs: the oldest waiting
// block that lags the new one by staleBlocks or more is given up, so that its buffer goes back to
// the stream and waiting blocks never hold every buffer. Nothing else gives a waiting block up
// for its age: its requests end only when answered, when the camera says it cannot answer, or at
// their deadlines; how far the newer blocks have come tells nothing of that, since their packets
// may have waited in the socket buffer ahead of the answer. True when a block was given up.
bool GvspAssembler::YieldWaitingBuffer(uint16_t newId, const Block& opening)
{
    Block* oldest = nullptr;
    for (auto& record : blocks_) {
        Block& block = *record;
        if (!block.inUse || &block == current_ || &block == &opening || !block.hasTarget)
            continue;
        uint16_t distance = 0;
        if (CompareBlockIds(block.blockId, newId, &distance) != GVSP_BLOCK_OLDER ||
            distance < config_.resend.staleBlocks)
            continue;
        if (oldest == nullptr || block.serial < oldest->serial)
            oldest = &block;
    }
    if (oldest == nullptr)
        return false;
    counters_.Add(GVSP_COUNT_STALE_BLOCKS);
    oldest->unrecoverable = true;
    Finalize(*oldest);
    return true;
}
