// Which frames went missing, from the ids of the frames that came. A frame whose id is skipped is
// counted lost until it comes after all (a frame completed by resent packets can be delivered after
// the frames that followed it).
#pragma once

#include <cstdint>
#include <set>

namespace grab {

class LostFrames {
public:
    void Add(uint64_t frameId);
    uint64_t Count() const { return missing_.size() + uncounted_; }

private:
    bool started_ = false;
    uint64_t newest_ = 0;          // the id furthest ahead so far
    std::set<uint64_t> missing_;   // skipped ids that may still come
    uint64_t uncounted_ = 0;       // skipped ids beyond what is kept one by one
};

}  // namespace grab
