// The USB3 Vision event channel: up to 100 event reads stay posted on the USB3 Vision driver; one
// event thread per registered camera moves each received packet to the queue of completed events,
// where the device module's wait, flush and kill find them.
//
// Ownership: U3VRegisterEvent makes the event record and hands it out; the caller owns it until
// U3VUnregisterEvent, which ends the thread and every read and deletes it. The reads belong to
// whichever queue holds them (pending: posted on the driver; completed: received), and to nobody
// else. Lock order: the completed mutex before the pending mutex.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "hal/include/HalByteOrder.h"
#include "hal/include/HalLog.h"
#include "hal/include/HalUsb.h"
#include "hal/src/camdriver.h"
#include "hal/src/u3v.h"
#include "hal/src/u3vcodec.h"
#include "platform/DeviceIo.h"
#include "platform/Errors.h"

namespace {

using tess::platform::DeviceHandle;
using tess::platform::IoRequest;

constexpr size_t kPostedReads = 100;
// The largest event buffer: a maximum event transfer length beyond it is taken as this.
constexpr uint64_t kMaxEventBuffer = 0x10000;
// The event thread looks at its stop and kill flags between waits of this length.
constexpr uint32_t kReadWaitSliceMs = 200;

}  // namespace

// One posted event read.
struct U3VEventHandle {
    std::shared_ptr<IoRequest> io;  // the overlapped read in flight or finished
    uint64_t bytesReceived = 0;
    uint64_t bufferSize = 0;
    std::vector<uint8_t> buffer;
};

using EventRead = std::unique_ptr<U3VEventHandle>;

struct U3VEventInfo {
    std::unique_ptr<DeviceHandle> eventHandle;  // overlapped, on the camera's device path
    uint64_t maxEventSize = 0;
    std::atomic<uint8_t> stopFlag{0};  // written by the unregistration before it wakes the thread
    std::atomic<uint8_t> killed{0};    // a kill ends the thread's reception
    std::thread eventThread;           // started by the registration, joined by it or the unregistration

    std::mutex pendingMutex;  // guards pending
    std::condition_variable pendingCondition;  // a read was posted again, or stop
    std::deque<EventRead> pending;  // posted on the driver, oldest first

    std::mutex completedMutex;  // guards completed and killGeneration
    std::condition_variable eventCondition;  // an event arrived, or a kill
    std::condition_variable startedCondition;  // the thread's start report (under the camera's event start mutex)
    std::deque<EventRead> completed;  // received, oldest first
    uint64_t killGeneration = 0;  // counts kills, so that a wait tells a kill from a spurious wake-up

    uint8_t startResult = 1;  // 0 when the thread could not post its reads
    bool started = false;     // the start report; guarded by the camera record's event start mutex
};

namespace {

uint32_t U3VQueueEventRead(DeviceHandle& handle, U3VEventHandle& read)
{
    return handle.Submit(U3V_IOCTL_EVENT_READ, nullptr, 0, read.buffer.data(), static_cast<uint32_t>(read.bufferSize),
                         0, &read.io);
}

void U3VCompleteEventRead(U3VEventHandle& read)
{
    if (read.io)
        read.io->Wait(tess::platform::kInfinite);
}

bool Posted(uint32_t error)
{
    return error == 0 || error == tess::platform::kErrorIoPending;
}

// Gives a received read back to the driver: on the pending queue, or dropped (logged) when it
// cannot be posted again. Called with the completed mutex held; takes the pending mutex.
void Repost(U3VEventInfo& info, EventRead read, const char* caller)
{
    std::lock_guard<std::mutex> lock(info.pendingMutex);
    const uint32_t error = U3VQueueEventRead(*info.eventHandle, *read);
    if (Posted(error)) {
        info.pending.push_back(std::move(read));
        info.pendingCondition.notify_all();
    } else {
        HAL_LogError(caller, error, HAL_SOURCE, __LINE__);
    }
}

void U3VEventLoop(U3VEventInfo* info, UsbCameraInfo* camera)
{
    // 1. Post the reads.
    uint32_t failure = 0;
    for (size_t i = 0; i < kPostedReads; ++i) {
        auto read = std::make_unique<U3VEventHandle>();
        read->bufferSize = info->maxEventSize;
        read->buffer.assign(read->bufferSize, 0);
        std::lock_guard<std::mutex> lock(info->pendingMutex);
        U3VEventHandle& r = *read;
        info->pending.push_back(std::move(read));
        const uint32_t error = U3VQueueEventRead(*info->eventHandle, r);
        if (!Posted(error)) {
            failure = error;
            break;
        }
    }
    // 2. Without all reads the channel does not start.
    if (failure != 0) {
        {
            std::lock_guard<std::mutex> lock(info->pendingMutex);
            info->eventHandle->CancelAll();
            for (auto& read : info->pending)
                U3VCompleteEventRead(*read);
            info->pending.clear();
        }
        info->eventHandle->Close();
        HAL_LogError("U3VRegisterEvent()", failure, HAL_SOURCE, __LINE__);
        info->startResult = 0;
    }
    // 3. The start report.
    {
        std::lock_guard<std::mutex> lock(camera->eventStartMutex);
        info->started = true;
    }
    info->startedCondition.notify_all();
    if (info->startResult == 0)
        return;

    // 4. Receive.
    while (info->stopFlag == 0 && info->killed == 0) {
        U3VEventHandle* read = nullptr;
        {
            std::unique_lock<std::mutex> lock(info->pendingMutex);
            info->pendingCondition.wait(lock, [&] { return info->stopFlag != 0 || info->killed != 0 || !info->pending.empty(); });
            if (info->stopFlag != 0 || info->killed != 0)
                return;
            read = info->pending.front().get();
        }
        // The oldest pending read is this thread's alone until it leaves the pending queue.
        while (!read->io->Wait(kReadWaitSliceMs)) {
            if (info->stopFlag != 0 || info->killed != 0)
                return;
        }
        uint32_t bytes = 0;
        const uint32_t result = read->io->Result(&bytes);
        if (result == 0) {
            read->bytesReceived = std::min<uint64_t>(bytes, read->bufferSize);
            EventRead taken;
            {
                std::lock_guard<std::mutex> lock(info->pendingMutex);
                taken = std::move(info->pending.front());
                info->pending.pop_front();
            }
            {
                std::lock_guard<std::mutex> lock(info->completedMutex);
                info->completed.push_back(std::move(taken));
            }
            info->eventCondition.notify_all();
        } else if (result == tess::platform::kErrorOperationAborted) {
            return;
        } else {
            std::lock_guard<std::mutex> lock(info->pendingMutex);
            EventRead taken = std::move(info->pending.front());
            info->pending.pop_front();
            const uint32_t error = U3VQueueEventRead(*info->eventHandle, *taken);
            if (Posted(error))
                info->pending.push_back(std::move(taken));
            else
                HAL_LogError("U3VEventLoop()", error, HAL_SOURCE, __LINE__);
        }
    }
}

}  // namespace

uint32_t U3VRegisterEvent(UsbCameraInfo* camera, U3VEventInfo** event)
{
    if (camera == nullptr || event == nullptr)
        return HAL_INVALID_ARGUMENT;
    if (!U3VIsEventChannelSupported(camera))
        return HAL_NOT_SUPPORTED;
    uint64_t eirm = 0;
    uint32_t status = U3VGetEirmAddress(camera, &eirm);
    if (status != HAL_OK)
        return status;
    uint8_t enable[4];
    hal_store_le32(enable, 1);
    status = U3VWriteMem(camera, eirm + U3V_EIRM_CONTROL, enable, sizeof enable);
    if (status != HAL_OK)
        return status;

    auto info = std::make_unique<U3VEventInfo>();
    uint8_t size[8];
    status = U3VReadMem(camera, eirm + U3V_EIRM_MAX_EVENT_TRANSFER, size, sizeof size);
    if (status != HAL_OK)
        return status;
    // The maximum event transfer length is the first of the two registers read; the second
    // (event test control) is no part of it. A length that cannot hold an event header is useless.
    info->maxEventSize = std::min<uint64_t>(hal_load_le32(size), kMaxEventBuffer);
    if (info->maxEventSize < U3V_EVENT_HEADER_SIZE)
        return HAL_INVALID_DATA;

    if (OpenOverlappedDeviceHandle(camera->devicePath, &info->eventHandle) != 0)
        return HAL_FAILED;

    info->stopFlag = 0;
    info->startResult = 1;
    info->eventThread = std::thread(U3VEventLoop, info.get(), camera);
    {
        std::unique_lock<std::mutex> lock(camera->eventStartMutex);
        info->startedCondition.wait(lock, [&] { return info->started; });
    }
    if (info->startResult == 0) {
        info->eventThread.join();
        return HAL_FAILED;
    }
    *event = info.release();  // the caller's until U3VUnregisterEvent
    return HAL_OK;
}

uint32_t U3VEventKill(U3VEventInfo* event)
{
    if (event == nullptr)
        return HAL_INVALID_ARGUMENT;
    std::shared_ptr<IoRequest> oldest;
    {
        std::lock_guard<std::mutex> lock(event->pendingMutex);
        event->killed = 1;
        if (!event->pending.empty())
            oldest = event->pending.front()->io;
        event->pendingCondition.notify_all();
    }
    if (oldest)
        CancelIoSafe(event->eventHandle.get(), *oldest);
    {
        std::lock_guard<std::mutex> lock(event->completedMutex);
        ++event->killGeneration;
    }
    event->eventCondition.notify_all();
    return HAL_OK;
}

uint32_t U3VEventWait(U3VEventInfo* event, void* buffer, uint64_t* size, uint64_t timeoutMs)
{
    if (event == nullptr || size == nullptr)
        return HAL_INVALID_ARGUMENT;
    std::unique_lock<std::mutex> lock(event->completedMutex);
    const uint64_t generation = event->killGeneration;
    auto ready = [&] { return !event->completed.empty() || event->killGeneration != generation; };
    if (event->completed.empty()) {
        if (timeoutMs == 0)
            return HAL_TIMEOUT;
        // All ones waits without limit; so does any time-out too long for the clock to add
        // (beyond some 35 years).
        if (timeoutMs == ~uint64_t{0} || timeoutMs >= (uint64_t{1} << 40)) {
            event->eventCondition.wait(lock, ready);
        } else if (!event->eventCondition.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready)) {
            return HAL_TIMEOUT;
        }
        if (event->completed.empty())
            return HAL_OPERATION_ABORTED;
    }
    U3VEventHandle& oldest = *event->completed.front();
    if (*size < oldest.bytesReceived || (buffer == nullptr && oldest.bytesReceived != 0))
        return HAL_BUFFER_INVALID;
    *size = oldest.bytesReceived;
    if (oldest.bytesReceived != 0)
        std::memcpy(buffer, oldest.buffer.data(), oldest.bytesReceived);
    EventRead taken = std::move(event->completed.front());
    event->completed.pop_front();
    Repost(*event, std::move(taken), "U3VEventWait()");
    return HAL_OK;
}

uint32_t U3VEventFlush(U3VEventInfo* event)
{
    if (event == nullptr)
        return HAL_INVALID_ARGUMENT;
    std::lock_guard<std::mutex> lock(event->completedMutex);
    while (!event->completed.empty()) {
        EventRead taken = std::move(event->completed.front());
        event->completed.pop_front();
        Repost(*event, std::move(taken), "U3VEventFlush()");
    }
    return HAL_OK;
}

uint32_t U3VUnregisterEvent(UsbCameraInfo*, U3VEventInfo* event)
{
    if (event == nullptr)
        return HAL_INVALID_ARGUMENT;
    std::unique_ptr<U3VEventInfo> info(event);  // taken back from the caller
    info->stopFlag = 1;
    U3VEventKill(info.get());
    {
        std::lock_guard<std::mutex> lock(info->pendingMutex);
        info->pendingCondition.notify_all();
    }
    if (info->eventThread.joinable())
        info->eventThread.join();
    U3VEventFlush(info.get());
    {
        std::lock_guard<std::mutex> lock(info->pendingMutex);
        info->eventHandle->CancelAll();
        for (auto& read : info->pending)
            U3VCompleteEventRead(*read);
        info->pending.clear();
    }
    info->eventHandle->Close();
    return HAL_OK;
}

uint32_t U3VGetEventMaxSize(U3VEventInfo* event, uint64_t* size)
{
    if (event == nullptr || size == nullptr)
        return HAL_INVALID_ARGUMENT;
    *size = event->maxEventSize;
    return HAL_OK;
}

uint32_t U3VGetEventId(const void* packet, uint64_t packetSize, uint64_t* id)
{
    if (packet == nullptr || packetSize < U3V_EVENT_HEADER_SIZE || id == nullptr)
        return HAL_INVALID_ARGUMENT;
    U3VEvent parsed;
    u3v_parse_event(static_cast<const uint8_t*>(packet), packetSize, &parsed);
    *id = parsed.eventId;
    return HAL_OK;
}

uint32_t U3VGetEventData(const void* packet, uint64_t packetSize, const void** data, uint64_t* dataSize)
{
    if (packet == nullptr || packetSize < U3V_EVENT_HEADER_SIZE || data == nullptr || dataSize == nullptr)
        return HAL_INVALID_ARGUMENT;
    // The command-specific data from offset 12, no longer than the packet holds.
    U3VAck parsed;
    u3v_parse_ack(static_cast<const uint8_t*>(packet), packetSize, &parsed);
    *data = parsed.data;
    *dataSize = parsed.dataSize;
    return HAL_OK;
}
