#include "tools/grab/LostFrames.h"

#include <cstddef>

namespace grab {
namespace {

constexpr size_t kKept = 4096;  // skipped ids remembered one by one

// GigE Vision's 16-bit block ids run 1 to 65535 and skip 0; larger ids are 64-bit counts.
bool Short(uint64_t a, uint64_t b) { return a != 0 && b != 0 && a <= 0xFFFF && b <= 0xFFFF; }

// How far `id` is ahead of `from` (negative: behind, 0: the same).
int64_t Ahead(uint64_t from, uint64_t id)
{
    if (Short(from, id)) {
        const int64_t step = static_cast<int64_t>((id + 65535 - from) % 65535);
        return step > 32767 ? step - 65535 : step;
    }
    return static_cast<int64_t>(id - from);
}

uint64_t After(uint64_t from, uint64_t steps, bool shortIds)
{
    return shortIds ? (from - 1 + steps) % 65535 + 1 : from + steps;
}

}  // namespace

void LostFrames::Add(uint64_t frameId)
{
    if (!started_) {
        started_ = true;
        newest_ = frameId;
        return;
    }
    const int64_t ahead = Ahead(newest_, frameId);
    if (ahead <= 0) {
        missing_.erase(frameId);  // late, or again
        return;
    }
    const bool shortIds = Short(newest_, frameId);
    const uint64_t skipped = static_cast<uint64_t>(ahead) - 1;
    uint64_t kept = 0;
    for (; kept < skipped && missing_.size() < kKept; ++kept)
        missing_.insert(After(newest_, kept + 1, shortIds));
    uncounted_ += skipped - kept;
    newest_ = frameId;
}

}  // namespace grab
