// Announced buffers and the routines that build, match and copy the transport's buffer records.
//
// Ownership: a GenTL::Buffer is always held through shared pointers: by its data stream's lists
// (announced, input, output) and by its GenTL::BufferHandle, the consumer's BUFFER_HANDLE. It is
// created at announce and dies when it has been revoked and the last list or handle has let it go.
// Library memory (AllocAndAnnounceBuffer) belongs to the buffer and is freed with it; consumer
// memory is never freed.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>

#include "gentl/include/TessarineGenTL.h"
#include "hal/include/HalBuffer.h"

namespace GenTL {

class DataStream;

class Buffer : public std::enable_shared_from_this<Buffer> {
public:
    // Every field zero.
    Buffer();
    // Consumer memory: pData is pBuffer, never freed by the library.
    Buffer(void* pBuffer, uint64_t size, void* privateData, uint32_t id);
    // Library memory of size bytes. When it cannot be allocated the failure is logged and pData
    // stays null; the caller treats a null GetData() as an allocation failure.
    Buffer(uint64_t size, void* privateData, uint32_t id);
    virtual ~Buffer();

    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    // Buffers are the same buffer when their ids are equal.
    virtual bool operator==(const Buffer& other) const { return id == other.id; }
    virtual bool operator!=(const Buffer& other) const { return id != other.id; }

    void* GetPrivateData() const { return privateData; }
    uint32_t GetOwnsMemory() const { return ownsMemory; }
    void* GetData() const { return pData; }
    uint64_t GetSize() const { return size; }
    uint32_t GetId() const { return id; }

    // The image of the buffer's last completion; zero until the first one.
    uint64_t GetWidth() const { return width; }
    uint64_t GetHeight() const { return height; }
    uint64_t GetOffsetX() const { return offsetX; }
    uint64_t GetOffsetY() const { return offsetY; }
    uint64_t GetPaddingX() const { return paddingX; }
    uint64_t GetPaddingY() const { return paddingY; }
    uint64_t GetFrameId() const { return frameId; }
    uint64_t GetPixelFormat() const { return pixelFormat; }
    uint64_t GetPixelFormatNamespace() const { return pixelFormatNamespace; }
    uint64_t GetPayloadType() const { return payloadType; }
    uint8_t GetIncomplete() const { return incomplete; }
    uint8_t GetStatusFlag(unsigned index) const { return index < 8 ? statusFlags[index] : 0; }
    uint64_t GetSizeFilled() const { return sizeFilled; }
    uint64_t GetHasChunkDataSize() const { return hasChunkDataSize; }
    uint64_t GetChunkDataSize() const { return chunkDataSize; }
    uint64_t GetChunkLayoutId() const { return chunkLayoutId; }
    uint64_t GetTimestamp() const { return timestamp; }

    // The consumer's handle of this buffer, set once by the stream at announce.
    BUFFER_HANDLE GetHandle() const { return handle; }
    // True from the moment the stream hands the buffer to its transport until the transport has
    // reported it (or, at the latest, until the acquisition has stopped).
    bool IsWithTransport() const { return withTransport.load(std::memory_order_acquire); }

private:
    // The data stream fills the image fields at completion and keeps its bookkeeping here.
    friend class DataStream;

    void* privateData = nullptr;
    uint32_t ownsMemory = 0;
    void* pData = nullptr;
    uint64_t size = 0;
    uint32_t id = 0;
    uint64_t width = 0;
    uint64_t height = 0;
    uint64_t offsetX = 0;
    uint64_t offsetY = 0;
    uint64_t paddingX = 0;
    uint64_t paddingY = 0;
    uint64_t frameId = 0;
    uint64_t pixelFormat = 0;
    uint64_t pixelFormatNamespace = 0;
    uint64_t payloadType = 0;
    uint8_t incomplete = 0;
    uint8_t statusFlags[8] = {};
    uint64_t sizeFilled = 0;  // payload size; of an incomplete image, the bytes placed
    uint64_t hasChunkDataSize = 0;
    uint64_t chunkDataSize = 0;
    uint64_t chunkLayoutId = 0;
    uint64_t timestamp = 0;

    std::unique_ptr<uint8_t[]> storage; // library memory
    BUFFER_HANDLE handle = nullptr;
    std::atomic<bool> withTransport{false};
    // Queued, but the transport cannot take it in this acquisition (it has no record, or the
    // transport refused it); guarded by the stream's input lock.
    bool parked = false;
};

using BufferList = std::deque<std::shared_ptr<Buffer>>;

// The next process-wide buffer id: 0 for the first buffer announced after loading, then 1, 2, ...
// across every stream of the process. Ids are never given back.
uint32_t NextBufferId();

// Builds the records of one acquisition, one per announced buffer in list order: bufferSize and
// expectedSize the low 32 bits of the buffer's size, memory its pData, bufferId its id. Leaves
// array empty (and logs at 300) when the memory cannot be had.
void InitHalBuffers(std::shared_ptr<HALBufferArray>& array, const BufferList& announced);
// Faults in the pages of the consumer's buffers among the announced ones before an acquisition
// (the library's own were faulted in at announce), leaving their contents as they are: the first
// images are then written without page faults.
void PrefaultConsumerBuffers(const BufferList& announced);

// The first record, in array order, whose bufferId is the buffer's id; null when none.
HALBuffer* FindHalBuffer(const HALBufferArray* array, const Buffer& buffer);

// The first buffer of the list whose id is the record's bufferId; empty when none.
std::shared_ptr<Buffer> FindBufferForHalBuffer(const HALBuffer& record, const BufferList& announced);

} // namespace GenTL
