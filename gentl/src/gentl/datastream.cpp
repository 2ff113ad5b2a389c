/*
 * Moves buffers round a loop: the consumer queues them into the input list, a worker thread hands
 * them to the transport, OnHalBufferDone puts reported ones into the output list, and an event
 * wait takes them out for the consumer. The withTransport flag covers the stretch in which a
 * buffer is with the transport and in neither list. Starts and stops run under the recursive
 * control lock; the lists have their own locks, taken in the order announced, output, input. A
 * start builds the records and initialises the transport before the worker exists; an end stops
 * the transport, joins the worker, then drops the records.
 */
#include "gentl/src/gentl/datastream.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <exception>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "gentl/src/gentl/errordata.h"
#include "gentl/src/gentl/handles.h"
#include "gentl/src/gentl/infoutils.h"
#include "gentl/src/gentl/messages.h"
#include "gentl/src/gentl/registers.h"
#include "gentl/src/logging/Logger.h"
#include "hal/include/HalByteOrder.h"
#include "hal/include/HalStatus.h"

namespace GenTL {

namespace {

constexpr uint64_t kInfiniteTimeout = 0xFFFFFFFFFFFFFFFFull;
// The buffer's handle and the consumer's private pointer, 8 bytes each. WaitForNewBuffer refuses a
// *piSize of any other value.
constexpr size_t kNewBufferEventDataSize = 16;
// The size of the array GetBufferChunkData keeps on its stack, and so the most chunks one buffer
// can report.
constexpr size_t kMaxChunks = 50;
constexpr int32_t kBufferInfoTimestampNs = 28;
// waitState packs two counters into one atomic: the low 32 bits count the calls now inside
// WaitForNewBuffer, the high 32 bits count kills. With one waiter after three kills it is
// 0x0000000300000001; a kill adds kKillStep and gives 0x0000000400000001, leaving the waiter count
// alone. One word lets a kill check for waiters and advance the generation in a single exchange.
constexpr uint64_t kWaiterMask = 0xFFFFFFFFull;
constexpr uint64_t kKillStep = 1ull << 32;

// Process-wide, shared by every stream and zeroed by any stream's start.
std::atomic<uint64_t> failedBufferCount{0};
std::atomic<uint64_t> bufferUnderrunCount{0};

// Takes out the first occurrence; a buffer that is not listed leaves the list as it is.
void RemoveBufferFromList(BufferList& list, const std::shared_ptr<Buffer>& buffer) {
    auto found = std::find(list.begin(), list.end(), buffer);
    if (found != list.end())
        list.erase(found);
}

// Compares the shared pointers, so it asks for the same object and not for an equal id. The scan
// is linear and needs the lock of the list passed in.
bool IsBufferInList(const BufferList& list, const std::shared_ptr<Buffer>& buffer) {
    return std::find(list.begin(), list.end(), buffer) != list.end();
}

// Walks the longer list (the first when both are equally long) and yields, in order, each of its
// buffers whose id occurs in no buffer of the other list.
BufferList GetUnqueuedBuffers(const BufferList& first, const BufferList& second) {
    // FlushQueue passes the input list and the announced list. With {2} and {0, 1, 2, 3} the
    // second is walked and 0, 1, 3 come out. A buffer found only in the shorter list is not
    // reported, so the result is the full difference only when the longer list contains the
    // shorter one.
    const bool firstLonger = first.size() >= second.size();
    const BufferList& walked = firstLonger ? first : second;
    const BufferList& other = firstLonger ? second : first;
    BufferList out;
    for (const auto& buffer : walked) {
        const bool listed = std::any_of(other.begin(), other.end(),
                                        [&](const std::shared_ptr<Buffer>& b) { return b->GetId() == buffer->GetId(); });
        if (!listed)
            out.push_back(buffer);
    }
    return out;
}

// A 32-bit chunk trailer word in network or in host (little-endian) order.
uint32_t Load32(const uint8_t* p, bool bigEndian) { return bigEndian ? hal_load_be32(p) : hal_load_le32(p); }

// For messages, which print 32-bit numbers: larger values show as the largest one.
uint32_t Clamp32(uint64_t value) { return value > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(value); }

// Copies bytes because the consumer's memory need not be aligned for T. The type of the argument
// sets how many bytes are written, so callers cast to the exact type the consumer expects.
template <class T>
void WriteValue(void* out, T value) {
    std::memcpy(out, &value, sizeof(value));
}

// The acquisitions that run, so that a process that ends without stopping them (a consumer that
// returns from main or calls exit() without DSStopAcquisition or any close) still stops each one
// and joins its threads before the objects they use are torn down. Never destroyed: the stop at
// exit still finds it.
struct RunningAcquisitions {
    std::mutex mutex; // guards streams
    std::condition_variable changed; // an acquisition ended
    // The stream, and the weak reference through which the stop at exit holds it while it stops.
    std::vector<std::pair<DataStream*, std::weak_ptr<DataStream>>> streams;
};

RunningAcquisitions& TheRunningAcquisitions() {
    static RunningAcquisitions* const running = new RunningAcquisitions;
    return *running;
}

} // namespace

// Stops every running acquisition at exit. Made after the logger, at the end of the first
// successful start: objects are torn down at exit in the reverse order of their making, so this
// one goes before the logger and everything else the first acquisition brought into being, and
// before the GigE back end's own stop at exit (made when the HAL started, before any acquisition).
struct DataStream::AcquisitionReaper {
    ~AcquisitionReaper() {
        // On a thread of its own: the exiting thread's thread-local objects (the logger's lines
        // among them) are gone by now, and a stop may log.
        try {
            std::thread(&DataStream::StopAllAcquisitions).join();
        } catch (const std::exception&) {
            // No thread could be started: stop on the exiting thread rather than leave
            // acquisitions running.
            StopAllAcquisitions();
        }
    }
    static void Arm() {
        (void)GetLogger(0);
        // A function-local static is made by the first call alone; later starts pass over it, so
        // its place in the order of destruction stays the one the first start gave it.
        static AcquisitionReaper reaper;
    }
};

// Works from the back of the list until it is empty. Each round either stops a stream or waits for
// the thread that is destroying it, and then makes sure the entry is gone, so the loop ends even
// when a stop fails.
void DataStream::StopAllAcquisitions() {
    RunningAcquisitions& running = TheRunningAcquisitions();
    std::unique_lock<std::mutex> lock(running.mutex);
    while (!running.streams.empty()) {
        // A copy, because the wait and the unlock below let other threads change the vector, and a
        // reference into it could dangle.
        const auto entry = running.streams.back();
        std::shared_ptr<DataStream> stream = entry.second.lock();
        if (!stream) {
            // Being destroyed on another thread, whose destructor stops it: wait for its end.
            running.changed.wait(lock, [&] {
                return std::none_of(running.streams.begin(), running.streams.end(),
                                    [&](const auto& e) { return e.first == entry.first; });
            });
            continue;
        }
        // StopForShutdown takes the stream's control lock and ends in UnlistAsRunning, which locks
        // this mutex. Holding it here would deadlock, both with that call and with a thread that
        // has the control lock and is about to list or unlist its stream.
        lock.unlock();
        stream->StopForShutdown();
        // The consumer may have let go of it meanwhile: then it is destroyed here, outside the list's
        // lock, which its destruction may take.
        stream.reset();
        lock.lock();
        // A stream that ended otherwise meanwhile, or one whose stop did not end it, is not tried twice.
        running.streams.erase(std::remove_if(running.streams.begin(), running.streams.end(),
                                             [&](const auto& e) { return e.first == entry.first; }),
                              running.streams.end());
    }
}

// Runs at the end of a successful start with the control lock held, so the order is control lock
// first, then the list's mutex.
void DataStream::ListAsRunning() {
    AcquisitionReaper::Arm();
    std::weak_ptr<DataStream> weak = weak_from_this();
    if (weak.expired())
        return; // not held by a shared pointer (a test's own stream): nothing could hold it at exit
    RunningAcquisitions& running = TheRunningAcquisitions();
    std::lock_guard<std::mutex> lock(running.mutex);
    running.streams.emplace_back(this, std::move(weak));
}

// Does nothing to the list when the stream was never entered, as for one not held by a shared
// pointer. The notification wakes StopAllAcquisitions when it waits for a stream that is being
// destroyed elsewhere.
void DataStream::UnlistAsRunning() {
    RunningAcquisitions& running = TheRunningAcquisitions();
    {
        std::lock_guard<std::mutex> lock(running.mutex);
        running.streams.erase(std::remove_if(running.streams.begin(), running.streams.end(),
                                             [this](const auto& e) { return e.first == this; }),
                              running.streams.end());
    }
    running.changed.notify_all();
}

// The three list locks, taken in their order.
struct DataStream::ListLocks {
    explicit ListLocks(DataStream& stream)
        : announced(stream.announcedLock), output(stream.outputLock), input(stream.inputLock) {}
    // Members are initialised in the order of their declaration, whatever the constructor's list
    // says, so these three lines fix the lock order: announced, output, input. OnHalBufferDone and
    // QueueBuffer take theirs in the same order; swapping two members here could deadlock against
    // them.
    std::lock_guard<std::mutex> announced;
    std::lock_guard<std::mutex> output;
    std::lock_guard<std::mutex> input;
};

DataStream::DataStream() : xmlData(std::string()) {}

// By the time this body runs the derived part of the object is gone, so a derived class's versions
// of the transport operations can no longer be reached from here. The acquisition has to end
// before RevokeAll, which lets go of buffers without asking whether the transport holds them.
DataStream::~DataStream() {
    StopForShutdown();
    std::lock_guard<std::recursive_mutex> control(controlLock);
    DropEvent();
    RevokeAll();
}

// ---- Identity and port ------------------------------------------------------------------------

const char* DataStream::GetID() { return idText; }

void DataStream::SetID(const std::string& id) {
    // A longer id is cut so that the terminator still fits.
    const size_t length = std::min(id.size(), sizeof(idText) - 1);
    std::memcpy(idText, id.data(), length);
    idText[length] = '\0';
}

int32_t DataStream::GetPortURL(char* sURL, size_t* piSize) {
    static const char* const kFunction = "GenTL::DataStream::GetPortURL";
    if (piSize == nullptr)
        return GENTL_ERROR(GC_ERR_INVALID_PARAMETER, MsgInvalidParameterNull("size_t *piSize"), kFunction);
    // Sizes here count the terminator: a URL of 20 characters reports 21, and a *piSize of 20 is
    // refused with *piSize left unchanged.
    const std::string url = xmlData.GetUrl();
    if (sURL == nullptr) {
        *piSize = url.size() + 1;
        GENTL_LOG_TRACE(700, kFunction);
        return GC_ERR_SUCCESS;
    }
    if (*piSize < url.size() + 1)
        return GENTL_ERROR(GC_ERR_INVALID_BUFFER,
                           MsgInvalidParameterExpectedGreater("size_t *piSize", Clamp32(*piSize), Clamp32(url.size())),
                           kFunction);
    std::memcpy(sURL, url.c_str(), url.size() + 1);
    GENTL_LOG_TRACE(700, kFunction);
    return GC_ERR_SUCCESS;
}

int32_t DataStream::GetNumPortURLs(uint32_t*) {
    return GENTL_ERROR(GC_ERR_NOT_IMPLEMENTED, MsgNeedsOverload(), "GenTL::DataStream::GetNumPortURLs");
}

int32_t DataStream::GetPortURLInfo(uint32_t, URL_INFO_CMD, INFO_DATATYPE*, void*, size_t*) {
    return GENTL_ERROR(GC_ERR_NOT_IMPLEMENTED, MsgNeedsOverload(), "GenTL::DataStream::GetPortURLInfo");
}

void DataStream::SetRegisters(std::shared_ptr<Registers> space) {
    std::lock_guard<std::recursive_mutex> control(controlLock);
    // After the swap the parameter holds the former register space. Parameters outlive the local
    // lock guard, so the old space is released once the control lock is free again.
    registers.swap(space);
}

// The register space takes no lock of its own: its reads and writes through every handle of the
// stream run one at a time under the control lock.
int32_t DataStream::ReadPort(uint64_t iAddress, void* pBuffer, size_t* piSize) {
    std::lock_guard<std::recursive_mutex> control(controlLock);
    if (!registers)
        return GENTL_ERROR(GC_ERR_NOT_IMPLEMENTED, MsgInvalidParameterNull("DataStream::registers"),
                           "GenTL::DataStream::ReadPort");
    return registers->Read(iAddress, pBuffer, piSize);
}

int32_t DataStream::WritePort(uint64_t iAddress, const void* pBuffer, size_t* piSize) {
    std::lock_guard<std::recursive_mutex> control(controlLock);
    if (!registers)
        return GENTL_ERROR(GC_ERR_NOT_IMPLEMENTED, MsgInvalidParameterNull("DataStream::registers"),
                           "GenTL::DataStream::WritePort");
    return registers->Write(iAddress, pBuffer, piSize);
}

int32_t DataStream::GetPortInfo(PORT_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer, size_t* piSize) {
    return InfoUtils::GetPortInfo("DataStream", iInfoCmd, piType, pBuffer, piSize);
}

int32_t DataStream::Open() { return GENTL_ERROR(GC_ERR_NOT_IMPLEMENTED, MsgNeedsOverload(), "GenTL::DataStream::Open"); }

int32_t DataStream::Close() {
    return GENTL_ERROR(GC_ERR_NOT_IMPLEMENTED, MsgNeedsOverload(), "GenTL::DataStream::Close");
}

// ---- Transport operations of the base ---------------------------------------------------------

int32_t DataStream::HalIsoInit() {
    // With this base version StartAcquisition fails at its first transport call, and the
    // consumer's buffers are still queued afterwards.
    return GENTL_ERROR(GC_ERR_NOT_IMPLEMENTED, MsgNeedsOverload(), "GenTL::DataStream::HalIsoInit");
}

int32_t DataStream::HalIsoCleanup() {
    return GENTL_ERROR(GC_ERR_NOT_IMPLEMENTED, MsgNeedsOverload(), "GenTL::DataStream::HalIsoCleanup");
}

int32_t DataStream::HalIsoStart(uint32_t) {
    return GENTL_ERROR(GC_ERR_NOT_IMPLEMENTED, MsgNeedsOverload(), "GenTL::DataStream::HalIsoStart");
}

int32_t DataStream::HalIsoStop(uint32_t) {
    return GENTL_ERROR(GC_ERR_NOT_IMPLEMENTED, MsgNeedsOverload(), "GenTL::DataStream::HalIsoStop");
}

int32_t DataStream::HalIsoRequeueBuffer(HALBuffer*) {
    return GENTL_ERROR(GC_ERR_NOT_IMPLEMENTED, MsgNeedsOverload(), "GenTL::DataStream::HalIsoRequeueBuffer");
}

// The cautious default: after a failed stop StopAcquisition keeps the records and the running
// state, unless a transport overrides this to say it has let go of them.
bool DataStream::HalIsoHoldsRecords() { return true; }

// GetBufferChunkData passes this to GetChunks as the byte order of the chunk trailers;
// little-endian unless a transport says otherwise.
bool DataStream::IsChunkDataBigEndian() { return false; }

// ---- Modes and statistics ---------------------------------------------------------------------

int32_t DataStream::SetGrabMode(uint32_t mode) {
    static const char* const kFunction = "GenTL::DataStream::SetGrabMode";
    if (mode > 4)
        return GENTL_ERROR(GC_ERR_INVALID_PARAMETER, MsgInvalidEnumRange("DataStreamGrabMode", mode, 0, 4), kFunction);
    // Delivery and collection load the mode afresh for each buffer, so a change during an
    // acquisition applies from the next one on.
    grabMode.store(mode);
    GENTL_LOG_TRACE(700, kFunction);
    return GC_ERR_SUCCESS;
}

uint32_t DataStream::GetGrabMode() { return grabMode.load(); }

int32_t DataStream::SetBufferCountMode(uint32_t mode) {
    static const char* const kFunction = "GenTL::DataStream::SetBufferCountMode";
    if (mode > 1)
        return GENTL_ERROR(GC_ERR_INVALID_PARAMETER, MsgInvalidEnumRange("DataStreamBufferCountMode", mode, 0, 1),
                           kFunction);
    bufferCountMode.store(mode);
    GENTL_LOG_TRACE(700, kFunction);
    return GC_ERR_SUCCESS;
}

uint32_t DataStream::GetBufferCountMode() { return bufferCountMode.load(); }

uint32_t DataStream::GetCallbackCount() { return 0; }

uint64_t DataStream::GetFailedBufferCount() { return failedBufferCount.load(); }

uint64_t DataStream::GetBufferUnderrunCount() { return bufferUnderrunCount.load(); }

// ---- Buffers ----------------------------------------------------------------------------------

std::shared_ptr<Buffer> DataStream::FindOwnBuffer(BUFFER_HANDLE hBuffer) {
    // Goes from handle to buffer and then back through this stream's map. A handle of another
    // stream resolves to a buffer too, but ids are unique in the process, so its id is not found
    // here. The returned shared pointer keeps the buffer alive even if another thread revokes it
    // meanwhile.
    const std::shared_ptr<BufferHandle> handle = FindHandleAs<BufferHandle>(hBuffer);
    if (!handle || !handle->buffer)
        return nullptr;
    std::lock_guard<std::mutex> lock(announcedLock);
    const auto found = handleMap.find(handle->buffer->GetId());
    if (found == handleMap.end() || found->second != hBuffer)
        return nullptr;
    return handle->buffer;
}

namespace {
int32_t ReportForeignBuffer(BUFFER_HANDLE hBuffer, const char* function) {
    return GENTL_ERROR(GC_ERR_INVALID_HANDLE,
                       Translate("Invalid buffer handle: not a buffer announced to this data stream.") +
                           " BUFFER_HANDLE hBuffer = " + std::to_string(reinterpret_cast<uintptr_t>(hBuffer)),
                       function);
}
} // namespace

int32_t DataStream::Announce(const std::function<std::shared_ptr<Buffer>(uint32_t id)>& make, const char* handleName,
                             const char* bufferName, const char* function, BUFFER_HANDLE* phBuffer) {
    // Held over the whole announce, the allocation in make included, so the announced list and
    // handleMap gain their entries as one step. An announced buffer enters neither queue;
    // QueueBuffer or a flush to the input list does that.
    std::lock_guard<std::mutex> lock(announcedLock);
    NewHandle<BufferHandle> handle;
    try {
        handle = CreateHandle<BufferHandle>();
    } catch (const std::bad_alloc&) {
        return GENTL_ERROR(GC_ERR_OUT_OF_MEMORY, MsgAllocateMemory(handleName), function);
    }
    // Drawn once the handle exists; an announce that fails from here on does not give it back.
    const uint32_t id = NextBufferId();
    try {
        const std::shared_ptr<Buffer> buffer = make(id);
        // An empty result and a bad_alloc both end at the bottom: the handle is deleted, *phBuffer
        // stays unwritten and the call reports out of memory.
        if (buffer) {
            announced.push_back(buffer);
            try {
                handleMap[id] = handle;
            } catch (const std::bad_alloc&) {
                // The list already has the buffer while the map does not. Taking it out again
                // keeps the two in step; otherwise a buffer that no handle can revoke would count
                // in every later start.
                announced.pop_back();
                throw;
            }
            // The handle owns the buffer through a shared pointer while the buffer keeps just the
            // plain handle value, so the two do not keep each other alive.
            handle->buffer = buffer;
            buffer->handle = handle;
            *phBuffer = handle;
            GENTL_LOG_TRACE(700, function);
            return GC_ERR_SUCCESS;
        }
    } catch (const std::bad_alloc&) {
    }
    DeleteHandle(handle);
    return GENTL_ERROR(GC_ERR_OUT_OF_MEMORY, MsgAllocateMemory(bufferName), function);
}

int32_t DataStream::AnnounceBuffer(void* pBuffer, size_t iSize, void* pPrivate, BUFFER_HANDLE* phBuffer) {
    static const char* const kFunction = "GenTL::DataStream::AnnounceBuffer";
    if (pBuffer == nullptr)
        return GENTL_ERROR(GC_ERR_INVALID_PARAMETER, MsgInvalidParameterNull("void *pBuffer"), kFunction);
    if (phBuffer == nullptr)
        return GENTL_ERROR(GC_ERR_INVALID_PARAMETER, MsgInvalidParameterNull("BUFFER_HANDLE *phBuffer"), kFunction);
    return Announce([&](uint32_t id) { return std::make_shared<Buffer>(pBuffer, iSize, pPrivate, id); },
                    "GenTL::DataStream::AnnounceBuffer::pBufferHandle",
                    "GenTL::DataStream::AnnounceBuffer::pBufferHandle::buffer", kFunction, phBuffer);
}

int32_t DataStream::AllocAndAnnounceBuffer(size_t iBufferSize, void* pPrivate, BUFFER_HANDLE* phBuffer) {
    static const char* const kFunction = "GenTL::DataStream::AllocAndAnnounceBuffer";
    if (phBuffer == nullptr)
        return GENTL_ERROR(GC_ERR_INVALID_PARAMETER, MsgInvalidParameterNull("BUFFER_HANDLE pBuffer"), kFunction);
    return Announce(
        [&](uint32_t id) {
            auto buffer = std::make_shared<Buffer>(static_cast<uint64_t>(iBufferSize), pPrivate, id);
            // The memory could not be had (the constructor logged it).
            return buffer->GetData() != nullptr ? buffer : nullptr;
        },
        "GenTL::DataStream::AllocAndAnnounceBuffer::pBufferHandle",
        "GenTL::DataStream::AllocAndAnnounceBuffer::pBufferHandle::buffer", kFunction, phBuffer);
}

int32_t DataStream::QueueBuffer(BUFFER_HANDLE hBuffer) {
    static const char* const kFunction = "GenTL::DataStream::QueueBuffer";
    if (hBuffer == nullptr)
        return GENTL_ERROR(GC_ERR_INVALID_PARAMETER, MsgInvalidParameterNull("BUFFER_HANDLE hBuffer"), kFunction);
    // The pointer keeps the buffer alive across the gap between this lookup, made under the
    // announced lock, and the list locks taken below.
    const std::shared_ptr<Buffer> buffer = FindOwnBuffer(hBuffer);
    if (!buffer)
        return ReportForeignBuffer(hBuffer, kFunction);
    bool appended = false;
    {
        std::lock_guard<std::mutex> outputGuard(outputLock);
        std::lock_guard<std::mutex> lock(inputLock);
        // A buffer that the transport holds is queued already: it comes back through delivery. So
        // is one that an acquisition delivered and the consumer has not taken yet: handed to the
        // transport again it would be filled while it waits, and its completion lost.
        const bool waiting = handingOver && IsBufferInList(output, buffer);
        // Queuing a buffer that is already queued succeeds without effect. Outside an acquisition
        // handingOver is false, so a buffer still waiting in the output list may be queued as
        // well; StartAcquisition clears the output list before the worker starts the transport,
        // which ends that double listing.
        if (!buffer->IsWithTransport() && !waiting && !IsBufferInList(input, buffer)) {
            input.push_back(buffer);
            appended = true;
        }
    }
    if (appended)
        queuedBufferCondition.notify_all();
    GENTL_LOG_TRACE(700, kFunction);
    return GC_ERR_SUCCESS;
}

int32_t DataStream::RevokeBuffer(BUFFER_HANDLE hBuffer, void** pBuffer, void** pPrivate) {
    static const char* const kFunction = "GenTL::DataStream::RevokeBuffer";
    if (hBuffer == nullptr)
        return GENTL_ERROR(GC_ERR_INVALID_PARAMETER, MsgInvalidParameterNull("BUFFER_HANDLE hBuffer"), kFunction);
    const std::shared_ptr<BufferHandle> handle = FindHandleAs<BufferHandle>(hBuffer);
    std::shared_ptr<Buffer> buffer;
    {
        // All three locks, because the answer depends on both lists and on the transport flag
        // together. With fewer, a buffer could pass from the transport to the output list between
        // two of the checks and be revoked while it waits there.
        ListLocks locks(*this);
        const auto found = handle && handle->buffer ? handleMap.find(handle->buffer->GetId()) : handleMap.end();
        if (found == handleMap.end() || found->second != hBuffer)
            return ReportForeignBuffer(hBuffer, kFunction);
        buffer = handle->buffer;
        // Queued, waiting for the consumer, or being filled by the transport: in use.
        if (IsBufferInList(input, buffer) || IsBufferInList(output, buffer) || buffer->IsWithTransport())
            return GC_ERR_RESOURCE_IN_USE;
        RemoveBufferFromList(announced, buffer);
        handleMap.erase(found);
    }
    // Library memory goes when the buffer does, so the consumer is given null for it. Its own
    // memory is handed back for it to free.
    if (pBuffer != nullptr)
        *pBuffer = buffer->GetOwnsMemory() ? nullptr : buffer->GetData();
    if (pPrivate != nullptr)
        *pPrivate = buffer->GetPrivateData();
    // Done after the list locks are released: this may drop one of the last references, and the
    // buffer's destruction then needs none of them.
    DeleteHandle(hBuffer);
    GENTL_LOG_TRACE(700, kFunction);
    return GC_ERR_SUCCESS;
}

// Needs the input lock. The parked flags and parkedCount must be reset together with the list: the
// worker takes input.size() > parkedCount to mean that an unparked buffer exists.
void DataStream::ClearInputList() {
    for (const auto& buffer : input)
        buffer->parked = false;
    input.clear();
    parkedCount = 0;
}

int32_t DataStream::FlushQueue(ACQ_QUEUE_TYPE iOperation) {
    static const char* const kFunction = "GenTL::DataStream::FlushQueue";
    if (iOperation < ACQ_QUEUE_INPUT_TO_OUTPUT || iOperation > ACQ_QUEUE_ALL_DISCARD)
        return GENTL_ERROR(GC_ERR_INVALID_PARAMETER,
                           MsgInvalidEnumRange("ACQ_QUEUE_TYPE iOperation", static_cast<uint32_t>(iOperation), 0, 4),
                           kFunction);
    bool toOutput = false;
    bool toInput = false;
    {
        ListLocks locks(*this);
        switch (iOperation) {
        case ACQ_QUEUE_INPUT_TO_OUTPUT:
            // A buffer can be in both lists while no acquisition runs, so each is checked before
            // it is added; twice in the output list it would be delivered twice.
            for (const auto& buffer : input) {
                if (!IsBufferInList(output, buffer))
                    output.push_back(buffer);
            }
            toOutput = !input.empty();
            ClearInputList();
            break;
        case ACQ_QUEUE_OUTPUT_DISCARD:
            // These buffers are then in no list. They stay announced, and QueueBuffer or a later
            // flush brings them back.
            output.clear();
            break;
        case ACQ_QUEUE_ALL_TO_INPUT:
            output.clear();
            ClearInputList();
            // Rebuilds the queue in announce order; the order in which the consumer had queued the
            // buffers is lost. Parked buffers come back unparked, so a running acquisition tries
            // them again. Those with the transport are left out, since they return through
            // delivery.
            for (const auto& buffer : announced) {
                if (!buffer->IsWithTransport())
                    input.push_back(buffer);
            }
            toInput = !input.empty();
            break;
        case ACQ_QUEUE_UNQUEUED_TO_INPUT:
            output.clear();
            // The output list was cleared first, so buffers that waited there count as unqueued.
            // With 0 to 3 announced, 2 queued and 1 with the transport, the difference is 0, 1, 3;
            // 1 is skipped, and the queue becomes 2, 0, 3. Buffers already queued keep their
            // places and their parked state.
            for (const auto& buffer : GetUnqueuedBuffers(BufferList(input), BufferList(announced))) {
                if (!buffer->IsWithTransport()) {
                    input.push_back(buffer);
                    toInput = true;
                }
            }
            break;
        default: // ACQ_QUEUE_ALL_DISCARD
            ClearInputList();
            output.clear();
            break;
        }
    }
    // A running acquisition hands buffers flushed to the input list to its transport, and a
    // waiting EventGetData takes buffers flushed to the output list.
    if (toInput)
        queuedBufferCondition.notify_all();
    if (toOutput)
        newBufferCondition.notify_all();
    GENTL_LOG_TRACE(700, kFunction);
    return GC_ERR_SUCCESS;
}

// ---- Acquisition ------------------------------------------------------------------------------

int32_t DataStream::StartAcquisition(ACQ_START_FLAGS iStartFlags, uint64_t) {
    static const char* const kFunction = "GenTL::DataStream::StartAcquisition";
    std::lock_guard<std::recursive_mutex> control(controlLock);
    if (IsAcquiring())
        return GENTL_ERROR(GC_ERR_RESOURCE_IN_USE,
                           Translate("Acquisition is already running. Acquisition state = running Expected state = idle."),
                           kFunction);
    {
        ListLocks locks(*this);
        if (announced.empty())
            return GENTL_ERROR(GC_ERR_INVALID_BUFFER, MsgInvalidParameterValue("bufferList", 0), kFunction);
        // Every announced buffer has to be queued before a start. Comparing sizes is enough
        // because a buffer that is already in the input list is not added again. With four
        // announced and three queued the start is refused.
        if (input.size() != announced.size())
            return GENTL_ERROR(GC_ERR_INVALID_BUFFER,
                               MsgInvalidParameterExpectedEqual("bufferList", Clamp32(announced.size()),
                                                                Clamp32(input.size())),
                               kFunction);
        InitHalBuffers(halBufferArray, announced);
        PrefaultConsumerBuffers(announced);
        if (!halBufferArray)
            return GENTL_ERROR(GC_ERR_OUT_OF_MEMORY, MsgAllocateMemory("GenTL::DataStream::StartAcquisition::halBufferArray"),
                               kFunction);
        // Words 2 and 3 carry the buffer size; with buffers of different sizes the smallest, so
        // that a transport sizing its transfers from them never writes past a buffer.
        uint32_t smallest = halBufferArray->records[0].bufferSize;
        // Record 0 exists because the announced list is not empty and each announced buffer has a
        // record. Sizes of 4096, 2048 and 4096 give 2048.
        for (uint32_t i = 1; i < halBufferArray->count; ++i)
            smallest = std::min(smallest, halBufferArray->records[i].bufferSize);
        resources.words[2] = smallest;
        resources.words[3] = smallest;
        resources.words[4] = halBufferArray->count;
        resources.words[6] = 1;
        failedBufferCount.store(0);
        bufferUnderrunCount.store(0);
        deliveredCount = 0;
        // The buffers of the array are the transport's from here on: through another handle of
        // the stream none can be revoked (its memory is in a record) or queued again meanwhile.
        for (const auto& buffer : announced)
            buffer->withTransport.store(true, std::memory_order_release);
    }

    // Called with no list lock held, since a completion report needs the announced and output
    // locks. The same goes for the other transport calls below and in the worker.
    const int32_t initResult = HalIsoInit();
    if (initResult != GC_ERR_SUCCESS) {
        // The input list has not been touched yet, so after this failure the buffers are still
        // queued and the start can be repeated as it is.
        ReleaseFromTransport();
        return GENTL_ERROR(initResult, Translate("Error initializing HAL ISO"), kFunction);
    }

    {
        // Every buffer of the array is now with the transport. One announced through another
        // handle since the array was built has no record: it stays as it is, like one announced
        // during the acquisition.
        ListLocks locks(*this);
        // Images of an earlier acquisition that nobody collected are dropped here: their buffers
        // are about to be filled again.
        output.clear();
        BufferList unrecorded;
        for (const auto& buffer : input) {
            if (!buffer->IsWithTransport())
                unrecorded.push_back(buffer);
        }
        ClearInputList();
        input.swap(unrecorded);
        // Set before the worker exists, because the transport may deliver as soon as it starts,
        // and QueueBuffer must by then refuse to requeue a delivered buffer that still waits.
        handingOver = true;
    }

    // Just the low four bits of the flags reach the transport's start: 0x12 arrives as 0x2.
    const int32_t startResult = StartBufferManagerThread(static_cast<uint32_t>(iStartFlags) & 0xF);
    if (startResult != GC_ERR_SUCCESS) {
        // Unlike a failed initialisation, this failure comes after the input list was emptied. The
        // buffers are now in no list and have to be queued or flushed to the input list before the
        // next attempt.
        ReleaseFromTransport();
        halBufferArray.reset();
        return GENTL_ERROR(startResult, Translate("Error starting buffer manager thread"), kFunction);
    }
    // Raised only once the transport has reported its start. Completions may come earlier;
    // OnHalBufferDone does not look at this flag, so they are delivered as usual.
    acquiring.store(true, std::memory_order_release);
    ListAsRunning();
    GENTL_LOG_TRACE(700, kFunction);
    return GC_ERR_SUCCESS;
}

int32_t DataStream::StopAcquisition(ACQ_STOP_FLAGS iStopFlags) {
    static const char* const kFunction = "GenTL::DataStream::StopAcquisition";
    std::lock_guard<std::recursive_mutex> control(controlLock);
    if (!IsAcquiring())
        return GENTL_ERROR(GC_ERR_NOT_INITIALIZED,
                           Translate("Acquisition is not running. Acquisition state = idle Expected state = running."),
                           kFunction);
    // The transport stops before the worker is joined, so that the clean-up the worker runs as its
    // last act follows the stop.
    const int32_t stopResult = HalIsoStop(static_cast<uint32_t>(iStopFlags));
    if (stopResult != GC_ERR_SUCCESS) {
        // A transport that still may use the records keeps the acquisition running. One whose
        // stream has let go of every record is stopped all the same: the acquisition ends and the
        // buffers come back; the failure is reported once.
        if (!HalIsoHoldsRecords())
            EndAcquisition();
        return GENTL_ERROR(stopResult, Translate("Error stopping HAL ISO"), kFunction);
    }
    EndAcquisition();
    GENTL_LOG_TRACE(700, kFunction);
    return GC_ERR_SUCCESS;
}

void DataStream::ReleaseFromTransport() {
    // Whatever the transport still held is now in no list; FlushQueue brings it back.
    std::lock_guard<std::mutex> lock(announcedLock);
    for (const auto& buffer : announced)
        buffer->withTransport.store(false, std::memory_order_release);
    // QueueBuffer reads handingOver under this lock. With it false, buffers that were delivered
    // but not collected stay in the output list for the consumer and may also be queued for the
    // next start.
    std::lock_guard<std::mutex> outputGuard(outputLock);
    handingOver = false;
}

void DataStream::EndAcquisition() {
    // The order matters. Until the worker has ended, it and the transport may use the records, so
    // the flags are lowered and the array is freed only after the join. The stream leaves the
    // running list last, because StopAllAcquisitions takes its absence to mean that the
    // acquisition is over.
    StopBufferManagerThread();
    ReleaseFromTransport();
    halBufferArray.reset();
    acquiring.store(false, std::memory_order_release);
    UnlistAsRunning();
}

void DataStream::StopForShutdown() {
    std::lock_guard<std::recursive_mutex> control(controlLock);
    if (!IsAcquiring())
        return;
    // Unlike StopAcquisition this ends the acquisition even when the transport's stop fails. The
    // callers are the destructor and the stop at exit, where no later attempt would follow, so the
    // failure goes to the log.
    if (HalIsoStop(ACQ_STOP_FLAGS_KILL) != GC_ERR_SUCCESS)
        Log(GetLogger(0), 300, 0, Translate("Error stopping HAL ISO") + " (" + idText + ")");
    EndAcquisition();
}

int32_t DataStream::StartBufferManagerThread(uint32_t flags) {
    static const char* const kFunction = "GenTL::DataStream::StartBufferManagerThread";
    {
        // A previous stop left the flag true; without this reset the new worker would leave its
        // loop at once.
        std::lock_guard<std::mutex> lock(inputLock);
        stopFlag = false;
    }
    {
        // Cleared before the thread is made, so the wait below cannot take the report of an
        // earlier start for this one's.
        std::lock_guard<std::mutex> lock(startLock);
        startReported = false;
        startResult = GC_ERR_ERROR;
    }
    try {
        worker = boost::thread(&DataStream::BufferManagerThread, this, flags);
    } catch (const std::exception&) {
        // Clean-up is otherwise the worker's task, and there is no worker to do it.
        HalIsoCleanup(); // the transport was set up for this acquisition
        return GC_ERR_ERROR;
    }
    int32_t result;
    {
        // The transport's start runs on the worker thread; this call waits for its result so that
        // StartAcquisition can return it to the consumer.
        std::unique_lock<std::mutex> lock(startLock);
        startCondition.wait(lock, [this] { return startReported; });
        result = startResult;
    }
    if (result != GC_ERR_SUCCESS) {
        worker.join(); // it ends by itself after the transport's clean-up
        return result;
    }
    GENTL_LOG_TRACE(700, kFunction);
    return GC_ERR_SUCCESS;
}

int32_t DataStream::StopBufferManagerThread() {
    {
        // Set under the lock that the worker holds while it tests the flag. Set without it, the
        // flag could change between that test and the worker's sleep, and the wake-up would be
        // missed.
        std::lock_guard<std::mutex> lock(inputLock);
        stopFlag = true;
    }
    queuedBufferCondition.notify_all();
    if (worker.joinable()) {
        // No input lock may be held here: the worker may be in Park, which needs it.
        worker.join();
    }
    return GC_ERR_SUCCESS;
}

void DataStream::BufferManagerThread(uint32_t flags) {
    const int32_t result = HalIsoStart(flags);
    {
        std::lock_guard<std::mutex> lock(startLock);
        startResult = result;
        startReported = true;
    }
    startCondition.notify_all();
    if (result != GC_ERR_SUCCESS) {
        HalIsoCleanup();
        return;
    }
    for (;;) {
        std::shared_ptr<Buffer> buffer;
        {
            std::unique_lock<std::mutex> lock(inputLock);
            // Parked buffers stay in the list, so a test for a non-empty list would keep the
            // worker spinning on buffers the transport will not take. Two entries with both parked
            // let it sleep; a third one wakes it. The condition also guarantees that the search
            // below finds a buffer.
            queuedBufferCondition.wait(lock, [this] { return stopFlag || input.size() > parkedCount; });
            // Checked before any buffer is taken: those still queued at a stop stay in the input
            // list for the next start.
            if (stopFlag)
                break;
            const auto next = std::find_if(input.begin(), input.end(),
                                           [](const std::shared_ptr<Buffer>& b) { return !b->parked; });
            buffer = *next;
            input.erase(next);
            // Raised under the same lock that removes the buffer from the list, so QueueBuffer and
            // RevokeBuffer see it either queued or with the transport, and not in between.
            buffer->withTransport.store(true, std::memory_order_release);
        }
        HandBufferToHal(buffer);
    }
    // Runs on the thread that started the transport, after the last buffer has been handed over.
    HalIsoCleanup();
}

void DataStream::Park(const std::shared_ptr<Buffer>& buffer) {
    // Both this and OnHalBufferDone lower the flag with an exchange, and the one that finds it
    // true owns the buffer. It therefore goes either back to the input list or on to the output
    // list, not into both.
    std::lock_guard<std::mutex> lock(inputLock);
    // Unless the transport reported it meanwhile, the buffer stays queued, set aside for the rest
    // of this acquisition; a flush or the next start takes it on.
    if (!buffer->withTransport.exchange(false))
        return;
    if (!IsBufferInList(input, buffer)) {
        input.push_back(buffer);
        buffer->parked = true;
        ++parkedCount;
    }
}

void DataStream::HandBufferToHal(const std::shared_ptr<Buffer>& buffer) {
    // Errors reported from here carry this name and not that of the method, which matters when
    // searching a log.
    static const char* const kFunction = "GenTL::DataStream::FlushInputListToHal";
    HALBuffer* record = FindHalBuffer(halBufferArray.get(), *buffer);
    if (record == nullptr) {
        // Announced after the start: no record in this acquisition.
        Park(buffer);
        // The return value is dropped because the worker has no caller to pass it to. The loop
        // goes on with the next buffer.
        GENTL_ERROR(GC_ERR_INVALID_BUFFER, Translate("Error finding HAL buffer"), kFunction);
        return;
    }
    // The worker raised withTransport before this call, as the transport may report the buffer
    // before the call returns; OnHalBufferDone ignores reports of buffers whose flag is down.
    if (HalIsoRequeueBuffer(record) != GC_ERR_SUCCESS) {
        Park(buffer);
        GENTL_ERROR(GC_ERR_INVALID_BUFFER, Translate("Error re-queuing HAL ISO buffer"), kFunction);
    }
}

// ---- Completion and delivery ------------------------------------------------------------------

void DataStream::OnHalBufferDone(HALBuffer* record, uint32_t status) {
    if (record == nullptr)
        return;
    // Held until delivery is done, so the buffer cannot be revoked while its fields are written.
    // Delivery also needs the size of the announced list.
    std::lock_guard<std::mutex> announcedGuard(announcedLock);
    const std::shared_ptr<Buffer> buffer = FindBufferForHalBuffer(*record, announced);
    if (!buffer)
        return;
    std::lock_guard<std::mutex> outputGuard(outputLock);
    if (IsBufferInList(output, buffer))
        return;
    // A report of a buffer that the transport does not hold would put it into two lists.
    if (!buffer->withTransport.exchange(false))
        return;
    // Comes before the corrections below, since it overwrites both incomplete and sizeFilled from
    // the record. With a payload of 1000 bytes of which 600 arrived, it sets sizeFilled to 1000,
    // and an incomplete image is then cut to 600.
    UpdateBufferFromHal(*buffer, *record);
    if (status == HAL_IMAGE_CONSISTENCY_ERROR)
        buffer->incomplete = 1;
    // An incomplete image filled no more than the bytes that were placed, whatever it should carry.
    if (buffer->incomplete != 0)
        buffer->sizeFilled = std::min<uint64_t>(buffer->sizeFilled, record->bytesReceived);
    // The image fields are complete before the buffer enters the output list; from then on a
    // waiter may take it as soon as the output lock is free.
    DeliverBuffer(buffer, grabMode.load());
    newBufferCondition.notify_all();
}

void DataStream::UpdateBufferFromHal(Buffer& buffer, const HALBuffer& record) {
    buffer.width = record.width;
    buffer.height = record.height;
    buffer.offsetX = record.offsetX;
    buffer.offsetY = record.offsetY;
    buffer.paddingX = record.paddingX;
    buffer.paddingY = record.paddingY;
    buffer.frameId = record.blockId;
    buffer.pixelFormat = record.pixelFormat;
    buffer.pixelFormatNamespace = 1;
    buffer.payloadType = record.payloadType;
    buffer.incomplete = record.incomplete;
    std::memcpy(buffer.statusFlags, record.statusFlags, sizeof(buffer.statusFlags));
    buffer.sizeFilled = record.payloadSize;
    buffer.hasChunkDataSize = record.hasChunkDataSize;
    buffer.chunkDataSize = record.chunkDataSize;
    buffer.chunkLayoutId = record.chunkLayoutId;
    buffer.timestamp = record.timestamp;
    // Counts short images by their bytes, independently of the incomplete flag. The fetch_add
    // result is the total before this one, so 1 is added for the message.
    if (uint64_t(record.bytesReceived) < record.payloadSize) {
        const uint64_t count = failedBufferCount.fetch_add(1) + 1;
        Log(GetLogger(0), 400, 0, MsgFailedBuffer(count));
    }
}

// Needs the announced and output locks; the input lock is taken inside, last in the order.
// Recycled buffers are gathered first and go back to the input list after the new one has been
// filed, where the worker picks them up again. Modes 0 and 2 recycle nothing.
void DataStream::DeliverBuffer(const std::shared_ptr<Buffer>& buffer, uint32_t mode) {
    BufferList recycled;
    if (mode == 1) {
        // Unsigned: with fewer than two announced buffers nothing is ever recycled.
        const uint64_t limit = uint64_t(announced.size()) - 2;
        // Mode 1 holds back two buffers for the transport. With five announced the limit is 3:
        // three uncollected deliveries raise the count from 0 to 3, and the fourth sends the
        // oldest back, so three wait again. With two announced the limit is 0, and each delivery
        // replaces the one before it.
        if (deliveredCount >= limit) {
            if (!output.empty()) {
                recycled.push_back(output.front());
                output.pop_front();
            }
        } else {
            ++deliveredCount;
        }
    } else if (mode == 3 || mode == 4) {
        if (!output.empty()) {
            // Each image dropped uncollected counts as one underrun. With a total of 4 and two
            // buffers waiting, the message shows 6.
            const uint64_t count = bufferUnderrunCount.fetch_add(output.size()) + output.size();
            Log(GetLogger(0), 400, 0, MsgBufferUnderrun(count));
            // Leaves the output list empty, so the new buffer becomes the only one waiting: the
            // consumer gets the latest image.
            recycled.swap(output);
        }
    }
    output.push_back(buffer);
    if (!recycled.empty()) {
        {
            std::lock_guard<std::mutex> lock(inputLock);
            for (const auto& b : recycled) {
                if (!IsBufferInList(input, b))
                    input.push_back(b);
            }
        }
        queuedBufferCondition.notify_all();
    }
}

std::shared_ptr<Buffer> DataStream::PopOutputBuffer(uint32_t mode) {
    std::shared_ptr<Buffer> buffer;
    // Modes 0 and 1 deliver the oldest image first, the higher ones the newest. The caller holds
    // the output lock and has checked that the list is not empty.
    if (mode <= 1) {
        buffer = output.front();
        output.pop_front();
        // A collected buffer makes room under mode 1's limit. The test for zero keeps the unsigned
        // count from wrapping when the waiting buffers were filed under another mode.
        if (mode == 1 && deliveredCount > 0)
            --deliveredCount;
    } else {
        buffer = output.back();
        output.pop_back();
    }
    return buffer;
}

// ---- New-buffer event -------------------------------------------------------------------------

int32_t DataStream::RegisterEvent(EVENT_TYPE iEventID, EVENT_HANDLE* phEvent) {
    static const char* const kFunction = "GenTL::DataStream::RegisterEvent";
    if (iEventID != EVENT_NEW_BUFFER)
        return GENTL_ERROR(GC_ERR_INVALID_PARAMETER, MsgInvalidParameterExpectedEqual("EVENT_TYPE iEventID", static_cast<uint32_t>(iEventID), 1),
                           kFunction);
    if (phEvent == nullptr)
        return GENTL_ERROR(GC_ERR_INVALID_PARAMETER, MsgInvalidParameterNull("EVENT_HANDLE phEvent"), kFunction);
    std::lock_guard<std::recursive_mutex> control(controlLock);
    if (newBufferEvent != nullptr)
        return GENTL_ERROR(GC_ERR_RESOURCE_IN_USE, MsgParameterShouldBeNull("newBufferEvent"), kFunction);
    NewHandle<EventHandle> event;
    try {
        event = CreateHandle<EventHandle>(EVENT_NEW_BUFFER);
    } catch (const std::bad_alloc&) {
        return GENTL_ERROR(GC_ERR_OUT_OF_MEMORY, MsgAllocateMemory("GenTL::DataStream::RegisterEvent::newBufferEvent"),
                           kFunction);
    }
    uint32_t epoch;
    {
        std::lock_guard<std::mutex> lock(outputLock);
        // 0 is kept free: in registeredEpoch it means that no event is registered, and in
        // WaitForNewBuffer that the wait belongs to no event. After 0xFFFFFFFF the counter goes on
        // with 1.
        if (++eventEpoch == 0)
            ++eventEpoch;
        epoch = eventEpoch;
        registeredEpoch = epoch;
    }
    // The operations hold the stream weakly; a wait through this event ends when it is unregistered.
    const std::weak_ptr<DataStream> weak = weak_from_this();
    // The epoch is captured by value, so this handle's waits end when its event is unregistered,
    // even if another has been registered by then. The locked pointer keeps the stream alive for
    // as long as the wait lasts.
    event->getData = [weak, epoch](void* pBuffer, size_t* piSize, uint64_t iTimeout) -> int32_t {
        const std::shared_ptr<DataStream> stream = weak.lock();
        return stream ? stream->WaitForNewBuffer(pBuffer, piSize, iTimeout, epoch) : ReportEventSourceGone();
    };
    event->flush = [weak]() -> int32_t {
        const std::shared_ptr<DataStream> stream = weak.lock();
        return stream ? stream->NewBufferEventFlush() : ReportEventSourceGone();
    };
    event->kill = [weak]() -> int32_t {
        const std::shared_ptr<DataStream> stream = weak.lock();
        return stream ? stream->NewBufferEventKill() : ReportEventSourceGone();
    };
    newBufferEvent = event;
    *phEvent = event;
    GENTL_LOG_TRACE(700, kFunction);
    return GC_ERR_SUCCESS;
}

int32_t DataStream::UnregisterEvent(EVENT_TYPE iEventID) {
    static const char* const kFunction = "GenTL::DataStream::UnregisterEvent";
    if (iEventID != EVENT_NEW_BUFFER)
        return GENTL_ERROR(GC_ERR_INVALID_PARAMETER, MsgInvalidParameterExpectedEqual("EVENT_TYPE", static_cast<uint32_t>(iEventID), 1),
                           kFunction);
    {
        std::lock_guard<std::recursive_mutex> control(controlLock);
        DropEvent();
    }
    GENTL_LOG_TRACE(700, kFunction);
    return GC_ERR_SUCCESS;
}

// Called with the control lock held.
void DataStream::DropEvent() {
    if (newBufferEvent == nullptr)
        return;
    {
        // The waiters' condition reads registeredEpoch under this lock. Changing it here means
        // that a waiter either sees the new value or is already asleep when the notification
        // comes.
        std::lock_guard<std::mutex> lock(outputLock);
        registeredEpoch = 0;
    }
    newBufferCondition.notify_all(); // ends every wait through the event
    DeleteHandle(newBufferEvent);
    newBufferEvent = nullptr;
}

int32_t DataStream::NewBufferEventGetData(void* pBuffer, size_t* piSize, uint64_t iTimeout) {
    // Epoch 0 ties the wait to no event: a buffer, a kill or the time-out ends it, but
    // unregistering does not.
    return WaitForNewBuffer(pBuffer, piSize, iTimeout, 0);
}

int32_t DataStream::WaitForNewBuffer(void* pBuffer, size_t* piSize, uint64_t iTimeout, uint32_t epoch) {
    static const char* const kFunction = "GenTL::DataStream::NewBufferEventGetData";
    // Counted as a waiter from the first moment, so that a kill from now on ends this wait.
    const uint32_t killGeneration = static_cast<uint32_t>(waitState.fetch_add(1) >> 32);
    // Takes the waiter out of the count on every return, the early ones for bad parameters
    // included.
    struct Leave {
        std::atomic<uint64_t>& state;
        ~Leave() { state.fetch_sub(1); }
    } leave{waitState};

    if (pBuffer == nullptr)
        return GENTL_ERROR(GC_ERR_INVALID_PARAMETER, MsgInvalidParameterNull("void *pBuffer"), kFunction);
    if (piSize == nullptr)
        return GENTL_ERROR(GC_ERR_INVALID_PARAMETER, MsgInvalidParameterNull("size_t *piSize"), kFunction);
    if (*piSize != kNewBufferEventDataSize)
        return GENTL_ERROR(GC_ERR_INVALID_PARAMETER,
                           MsgInvalidParameterExpectedEqual("size_t *piSize", Clamp32(*piSize), 16), kFunction);

    std::shared_ptr<Buffer> buffer;
    {
        std::unique_lock<std::mutex> lock(outputLock);
        // A kill steps the generation in the high half, so a wait that began at 3 ends once it
        // reads 4. A wait begun after the kill starts from 4 and is not affected.
        const auto ended = [&] {
            return static_cast<uint32_t>(waitState.load() >> 32) != killGeneration ||
                   (epoch != 0 && registeredEpoch != epoch);
        };
        // With several waiters one delivery wakes them all. Each tests this under the lock, so one
        // takes the buffer and the others sleep on.
        const auto ready = [&] { return !output.empty() || ended(); };
        if (output.empty()) {
            if (iTimeout == 0)
                return GENTL_ERROR(GC_ERR_TIMEOUT, MsgTimeout("uint64_t iTimeout", 0), kFunction);
            const auto now = std::chrono::steady_clock::now();
            // The milliseconds left before the clock's largest value. Adding a longer time-out to
            // now would overflow and could give a deadline in the past.
            const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::time_point::max() - now);
            if (iTimeout == kInfiniteTimeout || iTimeout >= static_cast<uint64_t>(room.count())) {
                newBufferCondition.wait(lock, ready); // a time-out beyond the clock's range never passes
            } else if (!newBufferCondition.wait_until(lock, now + std::chrono::milliseconds(iTimeout), ready)) {
                // Uses level 700, as the trace lines do: a consumer that polls with a time-out
                // meets this in normal running.
                return GENTL_ERROR_AT(700, GC_ERR_TIMEOUT, MsgTimeout("uint64_t iTimeout", iTimeout), kFunction);
            }
        }
        // A waiting buffer takes precedence over an end: a killed wait that finds one still
        // delivers it and returns success.
        if (output.empty())
            return GC_ERR_ABORT; // killed, or the event was unregistered
        buffer = PopOutputBuffer(grabMode.load());
    }
    // Written after the output lock is released. The handle fills bytes 0 to 7 and the private
    // pointer bytes 8 to 15.
    WriteValue(static_cast<uint8_t*>(pBuffer), static_cast<void*>(buffer->GetHandle()));
    WriteValue(static_cast<uint8_t*>(pBuffer) + 8, buffer->GetPrivateData());
    GENTL_LOG_TRACE(700, kFunction);
    return GC_ERR_SUCCESS;
}

int32_t DataStream::NewBufferEventFlush() { return FlushQueue(ACQ_QUEUE_ALL_DISCARD); }

int32_t DataStream::NewBufferEventKill() {
    // Only a wait in progress is ended: with no waiter a kill changes nothing.
    uint64_t state = waitState.load();
    do {
        // A failed exchange reloads state, so the waiter count is checked again each time round.
        // The step ends all waits counted at that moment, not just one.
        if ((state & kWaiterMask) == 0)
            return GC_ERR_SUCCESS;
    } while (!waitState.compare_exchange_weak(state, state + kKillStep));
    // Taking the lock orders the kill after a waiter's last look at the state, so it is woken.
    { std::lock_guard<std::mutex> lock(outputLock); }
    newBufferCondition.notify_all();
    return GC_ERR_SUCCESS;
}

// ---- Buffer information and chunk data --------------------------------------------------------

int32_t DataStream::GetBufferInfo(BUFFER_HANDLE hBuffer, BUFFER_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer,
                                  size_t* piSize) {
    static const char* const kFunction = "GenTL::DataStream::GetBufferInfo";
    if (hBuffer == nullptr)
        return GENTL_ERROR(GC_ERR_INVALID_PARAMETER, MsgInvalidParameterNull("BUFFER_HANDLE *hBuffer"), kFunction);
    if (piType == nullptr)
        return GENTL_ERROR(GC_ERR_INVALID_PARAMETER, MsgInvalidParameterNull("BUFFER_HANDLE *piType"), kFunction);
    if (piSize == nullptr)
        return GENTL_ERROR(GC_ERR_INVALID_PARAMETER, MsgInvalidParameterNull("size_t *piSize"), kFunction);
    const std::shared_ptr<Buffer> buffer = FindOwnBuffer(hBuffer);
    if (!buffer)
        return ReportForeignBuffer(hBuffer, kFunction);
    const Buffer& b = *buffer;

    INFO_DATATYPE type;
    // Each case sets the type and either value or pointer, and a single write at the end does the
    // output, so a new item needs one case line and no size handling of its own.
    uint64_t value = 0;
    void* pointer = nullptr;
    switch (iInfoCmd) {
    case BUFFER_INFO_BASE: type = INFO_DATATYPE_PTR; pointer = b.GetData(); break;
    case BUFFER_INFO_SIZE: type = INFO_DATATYPE_SIZET; value = b.GetSize(); break;
    case BUFFER_INFO_USER_PTR: type = INFO_DATATYPE_PTR; pointer = b.GetPrivateData(); break;
    case BUFFER_INFO_IS_INCOMPLETE: type = INFO_DATATYPE_BOOL8; value = b.GetIncomplete(); break;
    case BUFFER_INFO_SIZE_FILLED:
        // The payload size a transport reports exceeds the buffer for an image larger than it; the
        // consumer is never told of more bytes than its buffer holds.
        type = INFO_DATATYPE_SIZET;
        value = std::min(b.GetSizeFilled(), b.GetSize());
        break;
    case BUFFER_INFO_WIDTH: type = INFO_DATATYPE_SIZET; value = b.GetWidth(); break;
    case BUFFER_INFO_HEIGHT: type = INFO_DATATYPE_SIZET; value = b.GetHeight(); break;
    case BUFFER_INFO_XOFFSET: type = INFO_DATATYPE_SIZET; value = b.GetOffsetX(); break;
    case BUFFER_INFO_YOFFSET: type = INFO_DATATYPE_SIZET; value = b.GetOffsetY(); break;
    case BUFFER_INFO_XPADDING: type = INFO_DATATYPE_SIZET; value = b.GetPaddingX(); break;
    case BUFFER_INFO_YPADDING: type = INFO_DATATYPE_SIZET; value = b.GetPaddingY(); break;
    case BUFFER_INFO_FRAMEID: type = INFO_DATATYPE_UINT64; value = b.GetFrameId(); break;
    case BUFFER_INFO_PAYLOADTYPE: type = INFO_DATATYPE_SIZET; value = b.GetPayloadType(); break;
    case BUFFER_INFO_PIXELFORMAT: type = INFO_DATATYPE_UINT64; value = b.GetPixelFormat(); break;
    case BUFFER_INFO_PIXELFORMAT_NAMESPACE: type = INFO_DATATYPE_UINT64; value = b.GetPixelFormatNamespace(); break;
    case BUFFER_INFO_CHUNKLAYOUTID: type = INFO_DATATYPE_UINT64; value = b.GetChunkLayoutId(); break;
    case kBufferInfoTimestampNs: type = INFO_DATATYPE_UINT64; value = b.GetTimestamp(); break;
    default:
        // These commands map in order onto the eight status flags: 1001 reads index 0 and 1008
        // index 7.
        if (iInfoCmd >= 1001 && iInfoCmd <= 1008) {
            type = INFO_DATATYPE_BOOL8;
            value = b.GetStatusFlag(static_cast<unsigned>(iInfoCmd - 1001));
            break;
        }
        return GENTL_ERROR(GC_ERR_NOT_IMPLEMENTED,
                           MsgInvalidEnumRange("BUFFER_INFO_CMD iInfoCmd", static_cast<uint32_t>(iInfoCmd), 0, 25),
                           kFunction);
    }
    // Sizes and pointers are written as 8 bytes, like the 64-bit numbers; flags take one byte.
    const size_t size = type == INFO_DATATYPE_BOOL8 ? 1 : 8;
    if (pBuffer == nullptr) {
        *piSize = size;
        return GENTL_ERROR(GC_ERR_INVALID_BUFFER, MsgInvalidParameterNull("void *pBuffer"), kFunction);
    }
    if (*piSize < size)
        return GENTL_ERROR(GC_ERR_INVALID_BUFFER,
                           MsgInvalidParameterExpectedEqual("size_t *piSize", Clamp32(*piSize), Clamp32(size)), kFunction);
    *piSize = size;
    *piType = type;
    if (type == INFO_DATATYPE_BOOL8)
        WriteValue(pBuffer, static_cast<bool8_t>(value));
    else if (type == INFO_DATATYPE_PTR)
        WriteValue(pBuffer, pointer);
    else
        WriteValue(pBuffer, value);
    GENTL_LOG_TRACE(700, kFunction);
    return GC_ERR_SUCCESS;
}

// Walks the chunks from the end of the payload to its start, so the last chunk in memory becomes
// entry 0. On entry count is the room in entries, on success the number found; on an error it
// keeps its old value and the entries are not to be used.
int32_t DataStream::GetChunks(const Buffer& buffer, S_SINGLE_CHUNK_DATA* entries, size_t& count, bool bigEndian) {
    static const char* const kFunction = "GenTL::DataStream::GetChunks";
    // Called before each error, so that the log ties the message to an image.
    const auto frameTrace = [&] {
        Log(GetLogger(0), 300, 0, MsgFrameTrace(buffer.GetFrameId(), buffer.GetTimestamp()));
    };
    const uint8_t* base = static_cast<const uint8_t*>(buffer.GetData());
    // The transport's own chunk size goes first; without one the filled size serves. Either may
    // exceed the buffer when the image was larger than it, and the check below keeps the walk
    // inside the memory.
    const uint64_t length = buffer.GetHasChunkDataSize() != 0 ? buffer.GetChunkDataSize() : buffer.GetSizeFilled();
    if (length > buffer.GetSize() || base == nullptr) {
        frameTrace();
        return GENTL_ERROR(GC_ERR_INVALID_BUFFER,
                           MsgInvalidParameterExpectedLess("PayloadSize", Clamp32(length), Clamp32(buffer.GetSize())),
                           kFunction);
    }
    if (length == 0) {
        frameTrace();
        return GENTL_ERROR(GC_ERR_INVALID_BUFFER, MsgInvalidParameterValue("PayloadSize", 0), kFunction);
    }
    std::fill(entries, entries + count, S_SINGLE_CHUNK_DATA{0, 0, 0});
    // Example with 36 bytes: the length at 32 is 12 and the id is at 28, so entry 0 has offset 16
    // and length 12. Next, the length at 12 is 8 and the id is at 8, so entry 1 has offset 0 and
    // length 8. The position is then 0 and the walk ends with two chunks.
    uint64_t position = length;
    size_t found = 0;
    while (found < count) {
        // Each chunk is its data followed by a 32-bit id and a 32-bit length; the walk never
        // reads before the start of the memory.
        if (position < 8) {
            frameTrace();
            return GENTL_ERROR(GC_ERR_INVALID_BUFFER,
                               MsgInvalidParameterExpectedGreater("ChunkTrailerPosition", Clamp32(position), 7),
                               kFunction);
        }
        position -= 4;
        const uint64_t chunkLength = Load32(base + position, bigEndian);
        position -= 4;
        const uint64_t chunkId = Load32(base + position, bigEndian);
        // An empty chunk ends the walk as an error. Memory of zeros, such as a part that was never
        // filled, reads as length 0 and is caught here.
        if (chunkLength == 0) {
            frameTrace();
            return GENTL_ERROR(GC_ERR_INVALID_BUFFER, MsgInvalidParameterExpectedGreater("ChunkLength", 0, 0), kFunction);
        }
        // Tested before the subtraction, which would wrap round on unsigned numbers and move the
        // position far outside the buffer.
        if (chunkLength > position) {
            frameTrace();
            return GENTL_ERROR(GC_ERR_INVALID_BUFFER,
                               MsgInvalidParameterExpectedLess("ChunkLength", Clamp32(chunkLength), Clamp32(position)),
                               kFunction);
        }
        position -= chunkLength;
        entries[found].ChunkID = chunkId;
        entries[found].ChunkOffset = static_cast<ptrdiff_t>(position);
        entries[found].ChunkLength = static_cast<size_t>(chunkLength);
        ++found;
        if (position == 0)
            break;
    }
    // When the room runs out first, the chunks nearest the start of the memory are left unreported
    // and the call still succeeds.
    count = found;
    return GC_ERR_SUCCESS;
}

int32_t DataStream::GetBufferChunkData(BUFFER_HANDLE hBuffer, SINGLE_CHUNK_DATA* pChunkData, size_t* piNumChunks) {
    static const char* const kFunction = "GenTL::DataStream::GetBufferChunkData";
    if (piNumChunks == nullptr)
        return GENTL_ERROR(GC_ERR_INVALID_PARAMETER, MsgInvalidParameterNull("size_t *piNumChunks"), kFunction);
    if (hBuffer == nullptr)
        return GENTL_ERROR(GC_ERR_INVALID_PARAMETER, MsgInvalidParameterNull("BUFFER_HANDLE hBuffer"), kFunction);
    const std::shared_ptr<Buffer> buffer = FindOwnBuffer(hBuffer);
    if (!buffer)
        return ReportForeignBuffer(hBuffer, kFunction);
    std::array<S_SINGLE_CHUNK_DATA, kMaxChunks> chunks;
    size_t found = chunks.size();
    const int32_t result = GetChunks(*buffer, chunks.data(), found, IsChunkDataBigEndian());
    if (result != GC_ERR_SUCCESS)
        return GENTL_ERROR(result, Translate("Error getting data chunks"), kFunction);
    // Without pChunkData the call just reports the number of chunks, so a consumer can size its
    // array first. The chunks are parsed afresh on each call, and a too small array is refused
    // with *piNumChunks unchanged.
    if (pChunkData != nullptr) {
        if (*piNumChunks < found)
            return GENTL_ERROR(GC_ERR_INVALID_PARAMETER,
                               MsgInvalidParameterExpectedGreater("*piNumChunks", Clamp32(*piNumChunks), Clamp32(found)),
                               kFunction);
        std::copy(chunks.begin(), chunks.begin() + found, pChunkData);
    }
    *piNumChunks = found;
    GENTL_LOG_TRACE(700, kFunction);
    return GC_ERR_SUCCESS;
}

// ---- Close and destruction --------------------------------------------------------------------

void DataStream::RevokeAll() {
    std::vector<BUFFER_HANDLE> handles;
    {
        ListLocks locks(*this);
        for (const auto& entry : handleMap)
            handles.push_back(entry.second);
        handleMap.clear();
        ClearInputList();
        output.clear();
        announced.clear();
    }
    // Deleted outside the list locks, since this may free the memory of many buffers. A handle
    // used meanwhile fails the lookup, because the map is already empty.
    for (BUFFER_HANDLE handle : handles)
        DeleteHandle(handle);
}

bool DataStream::OpenRegisters(const std::function<std::shared_ptr<Registers>()>& make) {
    try {
        // The register space is built before the control lock is taken. If building it throws, the
        // stream keeps what it had.
        SetRegisters(make());
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

int32_t DataStream::CloseRegisters() {
    // The registers go last: when the close fails the stream stays open, and its port can still be
    // read and written.
    const int32_t closed = CloseStream();
    if (closed != GC_ERR_SUCCESS)
        return closed;
    SetRegisters(nullptr);
    return GC_ERR_SUCCESS;
}

int32_t DataStream::CloseStream() {
    std::lock_guard<std::recursive_mutex> control(controlLock);
    if (IsAcquiring()) {
        // StopAcquisition takes the control lock again, which works because that lock is
        // recursive. A failure leaves the event and the buffers in place. If the transport had let
        // go of its records the acquisition has ended all the same, and a second close skips this
        // step and succeeds.
        const int32_t result = StopAcquisition(ACQ_STOP_FLAGS_KILL);
        if (result != GC_ERR_SUCCESS)
            return result;
    }
    // The event goes before the buffers, so that waits through it are told to end before the lists
    // are emptied.
    DropEvent();
    RevokeAll();
    return GC_ERR_SUCCESS;
}

} // namespace GenTL
