// The records through which a data stream hands its announced buffers to a transport, and through
// which the transport reports each finished buffer.
//
// A stream builds one HALBufferArray per acquisition: one HALBuffer per announced buffer, zero in
// every field except bufferSize, bufferId, memory and expectedSize. The transport keeps the plain
// array pointer and the records' addresses from its stream start until its stream is stopped and
// cleaned up; in between it owns the records' working fields, fills a record's memory, describes
// the image in the record and reports it through the buffer-done callback. Records and buffers
// are matched by bufferId alone.
//
// Contract for every transport: a record's memory is exactly bufferSize bytes long. Buffers of one
// acquisition may differ in size, so a transport bounds every write into a record's memory by that
// record's own bufferSize, never by a size it took from another record or from IsoResources.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

struct HALBuffer {
    // Written by the transport: the description of the image that landed in the memory.
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t offsetX = 0;
    uint32_t offsetY = 0;
    uint32_t paddingX = 0;
    uint32_t paddingY = 0;
    uint64_t blockId = 0;
    uint64_t pixelFormat = 0;
    uint32_t payloadType = 0;
    uint8_t incomplete = 0;
    // One indicator each, 1 when set: [0] insufficient size, [1] missing packets, [2] inconsistent
    // leader size, [3] inconsistent trailer, [4] inconsistent packet id, [5] leader missing,
    // [6] trailer missing, [7] driver out of system resources.
    uint8_t statusFlags[8] = {};
    uint64_t timestamp = 0;
    uint64_t payloadSize = 0;      // valid payload bytes
    uint16_t trailerStatus = 0;    // status word of a USB3 Vision trailer (the stream ignores it)
    uint32_t chunkLayoutId = 0;
    uint32_t chunkDataSize = 0;    // length of the data in which chunk data is sought
    uint32_t hasChunkDataSize = 0; // non-zero when chunkDataSize is set

    // Written by the stream when it builds the array.
    uint32_t bufferSize = 0;       // low 32 bits of the buffer's size
    uint32_t bufferId = 0;         // the buffer's process-wide id

    // Transport working fields.
    uint32_t transferIndex = 0;
    uint32_t transportFlags = 0;
    void* transportData = nullptr;

    // Written by the stream.
    void* memory = nullptr;        // start of the buffer memory

    uint64_t spare[2] = {};

    // Transport working fields.
    uint32_t frameTag = 0;
    uint8_t payloadFlag = 0;
    uint32_t bytesReceived = 0;    // payload bytes actually placed in the memory

    uint32_t expectedSize = 0;     // equal to bufferSize when the stream builds the record

    uint8_t resendPending = 0;
    uint8_t resendRequested = 0;

    // Taken by a transport while it fills the record; the stream never takes it.
    std::mutex lock;
};

// The records of one acquisition, made by one array allocation. The stream holds the array through
// a shared pointer made by MakeHalBufferArray; transports get the plain pointer.
struct HALBufferArray {
    uint32_t count = 0;
    HALBuffer* records = nullptr;
};

// A HALBufferArray of count zeroed records (each lock constructed). Throws std::bad_alloc when the
// memory cannot be had. Destroying the last shared pointer destroys the records, then the array.
inline std::shared_ptr<HALBufferArray> MakeHalBufferArray(uint32_t count) {
    struct Block : HALBufferArray {
        std::unique_ptr<HALBuffer[]> storage;
    };
    auto block = std::make_shared<Block>();
    block->storage = std::make_unique<HALBuffer[]>(count);
    block->count = count;
    block->records = block->storage.get();
    return block;
}

// The buffer-done callback: the transport calls it once for every record it has finished, on its
// own thread, with status HAL_OK (complete) or HAL_IMAGE_CONSISTENCY_ERROR (delivered incomplete).
// The context is the one the stream registered with the stream start (the data stream).
typedef uint32_t (*HalBufferCallback)(HALBuffer* record, void* context, uint32_t status);

// The resources record that a stream hands to its transport's stream set-up (by address) and, as a
// copy, to the stream clean-up. The stream zeroes it when created and at every acquisition start
// sets word 2 and word 3 to the announced buffers' size (the smallest of them when they differ, so
// that a transport sizing its transfers from these words never writes past any buffer), word 4 to
// the number of announced buffers and word 6 (transfers per image) to 1. transportData is written
// by the camera-driver stream set-up.
struct IsoResources {
    uint32_t words[10] = {};
    void* transportData = nullptr;
};
