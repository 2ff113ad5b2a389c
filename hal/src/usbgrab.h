// The grab record of a running USB stream, on the USB3 Vision path and on the camera-driver path.
//
// Ownership: the stream start creates it and stores it in the camera record's grab record; the
// stream clean-up (USB3 Vision) or stop (camera-driver path) joins its grab thread and deletes
// it. The grab thread borrows it for its whole life. The buffer records belong to the data
// stream; the grab record only borrows them between start and clean-up.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "hal/include/HalBuffer.h"

namespace tess::platform {
class DeviceHandle;
}

struct CameraInfo {
    // Set at start; cleared by the clean-up (and by the grab thread when the camera is gone).
    std::atomic<uint8_t> runFlag{0};
    // The camera record's stream handle, borrowed.
    tess::platform::DeviceHandle* streamHandle = nullptr;
    uint32_t bufferCount = 0;
    HALBuffer* records = nullptr;  // the HALBufferArray's records, borrowed

    std::mutex queueMutex;  // guards queue
    std::condition_variable queueCondition;  // a record was queued, or the run flag was cleared
    // The records whose reads are posted, oldest first.
    std::deque<HALBuffer*> queue;

    HalBufferCallback callback = nullptr;
    void* context = nullptr;

    std::thread grabThread;  // started by the stream start, joined by its clean-up or stop

    std::mutex stopMutex;  // guards stoppedFlag (and serialises requeues on the camera-driver path)
    uint32_t pieceCount = 0;  // transfer pieces per buffer, from the camera record
    uint8_t stoppedFlag = 0;  // set by the stream stop, cleared at start

    // The transport's own per-stream state (the USB3 Vision path keeps its per-buffer read records
    // here); owned by the grab record, released with it.
    std::shared_ptr<void> transportState;
};
