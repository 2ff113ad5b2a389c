// A stream's HALBuffer records for the stream channel calls on channel 0 of a camera: each over
// memory with a guard band of 0xA5 before and after it, and the set-up record sized for them.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "hal/include/HalBuffer.h"
#include "hal/include/HalGigEStream.h"

namespace streamsim {

class GuardedRecords {
public:
    // One record of each size, ids from firstId on; the set-up record names the smallest size.
    GuardedRecords(uint64_t camera, const std::vector<uint32_t>& sizes, uint32_t firstId) : camera_(camera)
    {
        array_ = MakeHalBufferArray(static_cast<uint32_t>(sizes.size()));
        for (uint32_t i = 0; i < array_->count; ++i) {
            memory_.emplace_back(sizes[i] + 2 * kGuard, kGuardByte);
            HALBuffer& r = array_->records[i];
            r.bufferSize = sizes[i];
            r.expectedSize = sizes[i];
            r.bufferId = firstId + i;
            r.memory = memory_.back().data() + kGuard;
        }
        resources_.words[2] = resources_.words[3] = *std::min_element(sizes.begin(), sizes.end());
        resources_.words[4] = array_->count;
        resources_.words[6] = 1;
    }
    uint32_t Init() { return HAL_GigEIsoInitStream(camera_, 0, &resources_); }
    uint32_t Start(HalBufferCallback done, void* context)
    {
        return HAL_GigEIsoStartStream(camera_, 0, array_.get(), done, context);
    }
    uint32_t Stop() { return HAL_GigEIsoStopStream(camera_, 0); }
    uint32_t Cleanup() { return HAL_GigEIsoCleanupStream(camera_, 0); }
    uint32_t Requeue(HALBuffer* record) { return HAL_GigEIsoRequeueStreamBuffer(camera_, 0, record); }

    HALBufferArray* Array() { return array_.get(); }
    HALBuffer& Record(size_t i) { return array_->records[i]; }
    // True while nothing was written outside any record's memory.
    bool GuardsIntact() const
    {
        for (const auto& m : memory_)
            for (size_t k = 0; k < kGuard; ++k)
                if (m[k] != kGuardByte || m[m.size() - 1 - k] != kGuardByte)
                    return false;
        return true;
    }

private:
    static constexpr size_t kGuard = 64;
    static constexpr uint8_t kGuardByte = 0xA5;

    uint64_t camera_;
    std::shared_ptr<HALBufferArray> array_;
    IsoResources resources_;
    std::vector<std::vector<uint8_t>> memory_;
};

}  // namespace streamsim
