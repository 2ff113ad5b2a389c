// Packet resend of a socket stream channel: the resend requests of the assembler, their limits
// and deadlines, and what becomes of a block when its packets come, time out or go stale.
//
// A request covers one run of missing packets of one block (first..last) and counts the packets
// of that run still missing; every packet placed in the block, resent or late, counts down the
// request that covers it. At most maxPackets requests are in flight (sent, deadline running); a
// request made while that many are in flight waits, and goes out as soon as one of them ends. A
// request ends exactly once: answered (its last packet came), given up with its block, or by its
// deadline; it is found by its key, never by its block id alone, so a deadline that fires after
// its request ended does nothing.
#include <algorithm>

#include "hal/include/HalStatus.h"
#include "hal/src/gvspassembler.h"
#include "hal/src/gvspblock.h"

void GvspAssembler::Ask(Block& block, uint32_t first, uint32_t last)
{
    if (!config_.resend.enabled || block.unrecoverable || !block.hasTarget)
        return;
    if (first > last)
        last = first;
    if (last - first >= config_.resend.maxPackets) {
        // One command covers at most maxPackets packets: a longer run cannot be mended.
        counters_.Add(GVSP_COUNT_RESEND_REFUSED);
        block.unrecoverable = true;
        GiveUpRequests(block);
        return;
    }
    uint32_t missing = 0;
    const uint32_t lastMarkable = packetsPerImage_ + 1;
    for (uint32_t id = first; id <= last; ++id) {
        if (id > lastMarkable || !Has(block, id))
            ++missing;
    }
    if (missing == 0)
        return;
    requests_.push_back(Request{nextKey_++, &block, first, last, missing, now_, false});
    ++block.requests;
    if (inFlight_ < config_.resend.maxPackets) {
        Send(requests_.back());
    } else {
        counters_.Add(GVSP_COUNT_RESEND_DEFERRED);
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
    for (size_t i = 0; i < requests_.size() && inFlight_ < config_.resend.maxPackets;) {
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

void GvspAssembler::OnResendTimeout(uint64_t key)
{
    const auto it = std::find_if(requests_.begin(), requests_.end(),
                                 [key](const Request& r) { return r.key == key && r.sent; });
    if (it == requests_.end())
        return;
    Block& block = *it->block;
    // The deadline has fired: nothing to cancel.
    --inFlight_;
    --block.requests;
    requests_.erase(it);
    counters_.Add(GVSP_COUNT_RESEND_TIMEOUTS);
    block.unrecoverable = true;
    if (&block == current_) {
        // The block still arrives: it takes the rest of its packets and is delivered incomplete
        // at its end.
        GiveUpRequests(block);
    } else {
        Finalize(block);
    }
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
