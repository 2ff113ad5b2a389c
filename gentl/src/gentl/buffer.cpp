/*
 * Wraps the memory of announced buffers and builds from them the record array for the HAL. A
 * Buffer either borrows consumer memory or allocates its own. InitHalBuffers copies size, pointer
 * and id into the records, and the id is what the two Find functions match to get from one side to
 * the other. Records do not own the memory, so the buffers must outlive their use.
 */
#include "gentl/src/gentl/buffer.h"

#include <mutex>
#include <new>

#include "gentl/src/gentl/messages.h"
#include "gentl/src/logging/Logger.h"
#include "platform/Memory.h"

namespace GenTL {

namespace {
// Guards nextBufferId.
std::mutex bufferIdMutex;
uint32_t nextBufferId = 0;
} // namespace

Buffer::Buffer() = default;

Buffer::Buffer(void* pBuffer, uint64_t size, void* privateData, uint32_t id)
    : privateData(privateData), ownsMemory(0), pData(pBuffer), size(size), id(id) {}

Buffer::Buffer(uint64_t size, void* privateData, uint32_t id)
    : privateData(privateData), ownsMemory(1), size(size), id(id) {
    // A size beyond size_t is not allocated and ends like a failed allocation: nothing is thrown,
    // pData is null and the creator has to check it.
    if (size <= SIZE_MAX)
        storage.reset(new (std::nothrow) uint8_t[static_cast<size_t>(size)]);
    pData = storage.get();
    if (pData == nullptr)
        Log(GetLogger(0), 300, 0, MsgAllocateMemory("GenTL::Buffer::pData"));
    else
        tess::platform::PrefaultForWriting(pData, static_cast<size_t>(size), true);
}

Buffer::~Buffer() = default; // storage frees library memory; consumer memory is left alone

uint32_t NextBufferId() {
    std::lock_guard<std::mutex> lock(bufferIdMutex);
    // The old value is returned, so the first id is 0.
    return nextBufferId++;
}

void InitHalBuffers(std::shared_ptr<HALBufferArray>& array, const BufferList& announced) {
    // Emptied first, so a failed allocation leaves the caller with no array instead of an outdated
    // one.
    array.reset();
    std::shared_ptr<HALBufferArray> built;
    try {
        built = MakeHalBufferArray(static_cast<uint32_t>(announced.size()));
    } catch (const std::bad_alloc&) {
        Log(GetLogger(0), 300, 0, MsgAllocateMemory("GenTL::datastream::InitHalBuffers::bufferArray::Buffers"));
        return;
    }
    for (uint32_t i = 0; i < built->count; ++i) {
        const Buffer& buffer = *announced[i];
        HALBuffer& record = built->records[i];
        record.bufferSize = static_cast<uint32_t>(buffer.GetSize());
        record.expectedSize = record.bufferSize;
        record.memory = buffer.GetData();
        record.bufferId = buffer.GetId();
    }
    // Handed over once all records are filled.
    array = std::move(built);
}

void PrefaultConsumerBuffers(const BufferList& announced) {
    for (const auto& buffer : announced) {
        // Library memory was already prefaulted in its constructor.
        if (buffer->GetOwnsMemory() == 0 && buffer->GetSize() <= SIZE_MAX)
            tess::platform::PrefaultForWriting(buffer->GetData(), static_cast<size_t>(buffer->GetSize()), false);
    }
}

HALBuffer* FindHalBuffer(const HALBufferArray* array, const Buffer& buffer) {
    if (array == nullptr)
        return nullptr;
    for (uint32_t i = 0; i < array->count; ++i) {
        if (array->records[i].bufferId == buffer.GetId())
            return &array->records[i];
    }
    return nullptr;
}

std::shared_ptr<Buffer> FindBufferForHalBuffer(const HALBuffer& record, const BufferList& announced) {
    for (const auto& buffer : announced) {
        if (buffer->GetId() == record.bufferId)
            return buffer;
    }
    return nullptr;
}

} // namespace GenTL
