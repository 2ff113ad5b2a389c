// Camera-driver streaming: isochronous resources, overlapped image transfers and the grab thread.
//
// IsoInit reserves the resources at the driver and opens the stream's overlapped handle, on which a
// start request stays pending while the stream exists. IsoStart queues every buffer's transfers at
// the driver (the image moves by direct transfer into the buffer memory) and starts one grab thread,
// which waits for the transfers in buffer order and reports each finished buffer through the
// buffer-done callback. IsoRequeueBuffer gives a delivered buffer back; IsoStop cancels every
// transfer, joins the thread and frees the per-buffer records; IsoCleanup closes the handle.
// A cancel only asks the driver to end a request: every request is waited for until it has
// finished before its grab block or its part of the buffer memory is used again or freed.
//
// Ownership. The stream record below belongs to the camera record (driverStreamRecord, also noted
// in the resources' transportData) from IsoInit until IsoCleanup. The grab record (CameraInfo)
// belongs to the camera record (grab) from IsoStart until IsoStop, and each buffer record's
// transfer records (its transportData) likewise. Both are handed around as plain addresses, so they
// are made with make_unique and released into those fields, and adopted again when freed. The
// camera record's recordMutex guards its grab field: a requeue holds it throughout, and the stop
// empties the field under it before the grab record is freed.
#include "hal/src/camdriver.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <future>
#include <system_error>
#include <thread>
#include <vector>

#include "hal/include/HalLog.h"
#include "hal/include/HalUsb.h"
#include "hal/include/HalUtilities.h"
#include "hal/src/camdrivercodec.h"
#include "hal/src/usbgrab.h"
#include "platform/Clock.h"
#include "platform/DeviceIo.h"
#include "platform/Errors.h"

namespace platform = tess::platform;
using platform::DeviceHandle;
using platform::IoRequest;

namespace {

constexpr uint16_t kIsoRegisterHigh = 0xFFFF;
constexpr uint32_t kIsoChannelRegister = 0xF0F0060C;
constexpr uint32_t kIsoEnableRegister = 0xF0F00614;
constexpr uint32_t kErrorDevNotExist = 55;

// The stream set-up record: the isochronous request and start block as sent, and the pending start
// request on the stream handle.
struct DriverStreamRecord {
    std::array<uint8_t, camdrv::kIsoRequestSize> isoRequest{};
    std::array<uint8_t, camdrv::kStartBlockSize> startBlock{};
    std::shared_ptr<IoRequest> startRequest;
};

// One transfer of a buffer: where it goes, its outstanding requests and its grab block.
struct GrabTransfer {
    std::atomic<uint8_t> queued{0};  // 1 while a request is outstanding at the driver
    std::shared_ptr<IoRequest> primary;    // the data
    std::shared_ptr<IoRequest> secondary;  // the transfer header (split transfers only)
    std::array<uint8_t, camdrv::kGrabBlockSize> block{};  // the driver's answer
    uint64_t offset = 0;  // into the buffer memory
    uint32_t length = 0;
    uint32_t flags = 0;
    uint16_t nodeField = 0;
};

struct BufferTransfers {
    explicit BufferTransfers(size_t n) : transfers(n) {}
    std::vector<GrabTransfer> transfers;
    // Set (under the queue mutex) when the grab thread takes the buffer, cleared when it hands the
    // buffer on: to the callback, or back to the driver.
    std::atomic<bool> held{false};
};

bool IsSplitKind(uint32_t kind)
{
    return kind == 4 || kind == 6;
}

// Waits until the request (if any) has finished: after a cancel the driver may still write into
// its output until then.
void WaitFinished(const std::shared_ptr<IoRequest>& request)
{
    if (request)
        request->Wait(platform::kInfinite);
}

// Cancels a request of the stream handle that may still be outstanding and waits for its end.
void CancelAndWait(DeviceHandle& handle, const std::shared_ptr<IoRequest>& request)
{
    if (!request)
        return;
    if (request->Result(nullptr) == platform::kErrorIoIncomplete)
        handle.Cancel(*request);
    WaitFinished(request);
}

bool IsUsbKind(uint32_t kind)
{
    return kind == 4 || kind == 5 || kind == 6;
}

bool Is1394WordNineKind(uint32_t kind)
{
    return kind == 1 || kind == 2 || kind == 3 || kind == 9;
}

DriverStreamRecord* StreamRecordOf(UsbCameraInfo* camera)
{
    return static_cast<DriverStreamRecord*>(camera->driverStreamRecord);
}

// Fills the isochronous request from the resources; HAL_OK, or HAL_FAILED / HAL_MAX_BANDWIDTH_EXCEEDED
// for a driver kind or packet size the request cannot carry.
uint32_t BuildIsoRequest(const UsbCameraInfo* camera, const IsoResources& resources,
                         std::array<uint8_t, camdrv::kIsoRequestSize>* out)
{
    const uint32_t kind = camera->driverKind;
    const uint32_t* w = resources.words;
    switch (kind) {
    case 0:
    case 4:
    case 5:
    case 6:  // the third-generation driver takes the layout of kind 4
    case 7:
        break;
    case 1:
    case 2:
    case 3:
    case 9:
        if (w[9] == 0)
            return HAL_FAILED;
        if (w[9] == 0xFFFFFFFFu)
            return HAL_MAX_BANDWIDTH_EXCEEDED;
        break;
    default:
        return HAL_FAILED;
    }
    camdrv::IsoRequest r;
    r.word0 = 0xFFFFFFFFu;
    r.channel = 0;
    r.speedMask = SpeedMaskOfCode(w[1]);
    r.speedMask2 = r.speedMask;
    r.word64 = kind == 0 ? 0 : 1;
    r.value7 = w[7];
    r.value8 = w[8];
    r.word88 = 1;
    r.word92 = 1;
    r.word96 = kind == 0 ? 1 : 0;
    if (w[6] != 1)
        r.bytesPerTransfer = std::min(w[2], w[5]);
    else if (kind == 5 || (IsSplitKind(kind) && w[1] >= HAL_SPEED_USB3))
        r.bytesPerTransfer = w[3];
    else
        r.bytesPerTransfer = w[2];
    r.word116 = kind == 0 ? 16 : 0;
    r.word120 = kind == 0 ? 16 : 0;
    r.packetSize = Is1394WordNineKind(kind) ? w[9] : 0;
    r.refused = 0;
    r.transfersInFlight = w[4] * w[6];
    r.nodeField = kind == 5 ? static_cast<uint16_t>(camera->nodeId & 0x3F) : 0;
    r.option = camdrv::IsoOptionByte(camera->driverOptionFlag != 0);
    *out = camdrv::BuildIsoRequestBlock(r);
    return HAL_OK;
}

// Reads back the isochronous enable register after clearing it: true once it reads 0.
bool StopIsoAndWait(UsbCameraInfo* camera)
{
    if (WriteQuad(camera, kIsoEnableRegister, kIsoRegisterHigh, 0, 0) != HAL_OK)
        return false;
    for (int i = 0; i < 10; ++i) {
        uint32_t value = 0;
        if (ReadQuad(camera, kIsoEnableRegister, kIsoRegisterHigh, &value) != HAL_OK)
            return false;
        if (value == 0)
            return true;
        platform::Clock::Current().Sleep(std::chrono::milliseconds(100));
    }
    return false;
}

// Tells the driver to end the stream's transfers; 0, or 1 when the driver refused.
uint32_t CancelGrab(DeviceHandle& handle, UsbCameraInfo* camera, DriverStreamRecord* record)
{
    const uint32_t kind = camera->driverKind;
    uint32_t returned = 0;
    if (IsSplitKind(kind)) {
        StopIsoAndWait(camera);
        std::array<uint8_t, camdrv::kCancelBlockSize> block{};
        const uint32_t error = handle.Control(camdrv::kIoctlCancelGrab, block.data(), camdrv::kCancelBlockSize,
                                              block.data(), camdrv::kCancelBlockSize, &returned);
        if (camera->streamHandle)
            camera->streamHandle->CancelAll();
        return error == 0 ? 0 : 1;
    }
    if (kind == 3 || kind == 5) {
        if (kind == 5)
            StopIsoAndWait(camera);
        std::array<uint8_t, camdrv::kStartBlockSize> block{};
        if (record)
            block = record->startBlock;
        const uint32_t error = handle.Control(camdrv::kIoctlStopStream, block.data(), camdrv::kStartBlockSize,
                                              block.data(), camdrv::kStartBlockSize, &returned);
        return error == 0 ? 0 : 1;
    }
    std::array<uint8_t, camdrv::kCancelBlockSize> block{};
    const uint32_t error = handle.Control(camdrv::kIoctlCancelGrab, block.data(), camdrv::kCancelBlockSize,
                                          block.data(), camdrv::kCancelBlockSize, &returned);
    if (error != 0 && camera->streamHandle)
        camera->streamHandle->CancelAll();
    return error == 0 ? 0 : 1;
}

// A submit's result as the queueing reports it: 0 done, 22 pending, 21 failed (logged).
uint32_t SubmitStatus(uint32_t error)
{
    if (error == 0)
        return HAL_OK;
    if (error == platform::kErrorIoPending)
        return HAL_DRIVER_IO_PENDING;
    HAL_LogError("IsochKDXCamGrabStartOverlappedImageGrabExt()", error, HAL_SOURCE, __LINE__);
    return HAL_DRIVER_IO_FAILED;
}

camdrv::GrabBlock LibraryFields(const GrabTransfer& t, const HALBuffer& buffer, uint32_t channel)
{
    camdrv::GrabBlock b;
    b.address = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(buffer.memory)) + t.offset;
    b.flags = t.flags;
    b.length = t.length;
    b.nodeField = t.nodeField;
    b.channel = static_cast<uint8_t>(channel);
    return b;
}

// One transfer with its grab block as input and output; the driver moves the data to the block's
// address.
uint32_t StartOverlappedImageGrab(DeviceHandle* handle, GrabTransfer* t, const camdrv::GrabBlock& fields,
                                  uint32_t outputSize, uint64_t tag)
{
    if (!handle || !t)
        return HAL_INVALID_ARGUMENT;
    t->primary.reset();
    t->block = camdrv::BuildGrabBlock(fields);
    const std::array<uint8_t, camdrv::kGrabBlockSize> in = t->block;
    return SubmitStatus(handle->Submit(camdrv::kIoctlQueueTransfer, in.data(), camdrv::kGrabBlockSize,
                                       t->block.data(), std::min(outputSize, camdrv::kGrabBlockSize), tag,
                                       &t->primary));
}

// One transfer as a header request (the grab block as output) and a data request whose output is
// the transfer's part of the buffer memory.
uint32_t StartOverlappedImageGrabExt(DeviceHandle* handle, GrabTransfer* t, const camdrv::GrabBlock& fields,
                                     uint8_t* memory, uint64_t tag)
{
    if (!handle || !t || !memory)
        return HAL_INVALID_ARGUMENT;
    const std::array<uint8_t, camdrv::kGrabBlockSize> in = camdrv::BuildGrabBlock(fields);
    t->primary.reset();
    t->secondary.reset();
    t->block.fill(0);
    const uint32_t header = SubmitStatus(
        handle->Submit(camdrv::kIoctlTransferHeader, nullptr, 0, t->block.data(), camdrv::kGrabBlockSize, tag,
                       &t->secondary));
    const uint32_t data = SubmitStatus(handle->Submit(camdrv::kIoctlTransferData, in.data(), camdrv::kGrabBlockSize,
                                                      memory + t->offset, t->length, tag, &t->primary));
    if (data == HAL_DRIVER_IO_FAILED) {
        // Without its data request the header must not stay outstanding: the block is queued again.
        if (header == HAL_DRIVER_IO_PENDING)
            CancelAndWait(*handle, t->secondary);
        return HAL_DRIVER_IO_FAILED;
    }
    if (header == HAL_OK && data == HAL_OK)
        return HAL_OK;
    return HAL_DRIVER_IO_PENDING;
}

// Queues every transfer of the buffer that is not outstanding; HAL_OK or HAL_DRIVER_IO_FAILED.
uint32_t QueueBuffer(UsbCameraInfo* camera, CameraInfo* grab, HALBuffer* buffer)
{
    auto* transfers = static_cast<BufferTransfers*>(buffer->transportData);
    DeviceHandle* handle = grab->streamHandle;
    const uint64_t tag = static_cast<uint64_t>(buffer - grab->records);
    for (GrabTransfer& t : transfers->transfers) {
        if (t.queued.load())
            continue;
        const camdrv::GrabBlock fields = LibraryFields(t, *buffer, camera->driverStreamValue);
        const uint32_t status =
            IsSplitKind(camera->driverKind)
                ? StartOverlappedImageGrabExt(handle, &t, fields, static_cast<uint8_t*>(buffer->memory), tag)
                : StartOverlappedImageGrab(handle, &t, fields, camdrv::kGrabBlockSize, tag);
        if (status != HAL_OK && status != HAL_DRIVER_IO_PENDING)
            return HAL_DRIVER_IO_FAILED;
        t.queued.store(1);
    }
    return HAL_OK;
}

// The transfers of one buffer: one per image, or pieceCount pieces; every piece lies inside the
// buffer's own memory. False when the layout does not fit.
bool LayOutTransfers(const UsbCameraInfo* camera, const HALBuffer& buffer, BufferTransfers* out)
{
    const uint64_t size = buffer.bufferSize;
    std::vector<GrabTransfer>& ts = out->transfers;
    if (ts.size() == 1) {
        const uint64_t length = std::min<uint64_t>(camera->payloadSize, size);
        ts[0].offset = 0;
        ts[0].length = static_cast<uint32_t>(length);
        ts[0].flags = 3;
        ts[0].nodeField = camera->driverKind == 5 ? static_cast<uint16_t>(camera->nodeId & 0x3F) : 0;
        return length != 0;
    }
    const uint64_t n = ts.size();
    const uint64_t first = camera->driverStreamValue2;
    const uint64_t piece = camera->transferSize;
    uint64_t offset = 0;
    for (uint64_t i = 0; i < n; ++i) {
        int64_t length = 0;
        if (i == 0)
            length = static_cast<int64_t>(first);
        else if (i == 1)
            length = static_cast<int64_t>(piece) - static_cast<int64_t>(first);
        else if (i == n - 1)
            length = static_cast<int64_t>(camera->payloadSize) - static_cast<int64_t>((n - 2) * piece);
        else
            length = static_cast<int64_t>(piece);
        if (length <= 0 || offset >= size)
            return false;
        const uint64_t bounded = std::min<uint64_t>(static_cast<uint64_t>(length), size - offset);
        ts[i].offset = offset;
        ts[i].length = static_cast<uint32_t>(bounded);
        ts[i].flags = i == 0 ? 3 : 2;
        ts[i].nodeField = 0;
        offset += bounded;
    }
    return true;
}

// True while the buffer waits in the grab queue or the grab thread works on it.
bool QueuedOrHeld(CameraInfo* grab, HALBuffer* buffer)
{
    std::lock_guard<std::mutex> lock(grab->queueMutex);
    return std::find(grab->queue.begin(), grab->queue.end(), buffer) != grab->queue.end() ||
           static_cast<BufferTransfers*>(buffer->transportData)->held.load();
}

// Gives back a buffer whose transfer i was cancelled or came back empty.
uint32_t HandleCancelledImageGrab(HALBuffer* buffer, uint32_t i, UsbCameraInfo* camera)
{
    buffer->transferIndex = i;
    return IsoRequeueBuffer(camera, buffer);
}

// The grab thread: waits for each queued buffer's transfers in order and delivers the buffer.
// While no buffer is queued it waits on the queue's condition (a requeue or the stop wakes it).
void BufferGrabbingLoop(UsbCameraInfo* camera, CameraInfo* grab)
{
    const uint32_t kind = camera->driverKind;
    while (grab->runFlag.load()) {
        HALBuffer* buffer = nullptr;
        {
            std::unique_lock<std::mutex> lock(grab->queueMutex);
            grab->queueCondition.wait(lock, [&] { return !grab->runFlag.load() || !grab->queue.empty(); });
            if (!grab->runFlag.load())
                break;
            buffer = grab->queue.front();
            grab->queue.pop_front();
            static_cast<BufferTransfers*>(buffer->transportData)->held.store(true);
        }
        buffer->transferIndex = 0;
        buffer->bytesReceived = 0;
        auto* transfers = static_cast<BufferTransfers*>(buffer->transportData);
        for (uint32_t i = 0; i < transfers->transfers.size(); ++i) {
            GrabTransfer& t = transfers->transfers[i];
            uint32_t bytes = 0;
            uint32_t error = platform::kErrorInvalidHandle;  // a transfer never queued goes back
            if (t.primary) {
                t.primary->Wait(platform::kInfinite);
                error = t.primary->Result(&bytes);
            }
            bool headerGood = true;
            if (IsSplitKind(kind)) {
                if (error == 0 && t.secondary) {
                    t.secondary->Wait(platform::kInfinite);
                    uint32_t headerBytes = 0;
                    headerGood = t.secondary->Result(&headerBytes) == 0 && headerBytes >= camdrv::kGrabBlockSize;
                } else if (error == 0) {
                    headerGood = false;
                } else {
                    // The header cannot come without its data: it ends before the transfer goes back.
                    CancelAndWait(*grab->streamHandle, t.secondary);
                }
            }
            t.queued.store(0);
            if (error == kErrorDevNotExist || error == platform::kErrorDeviceNotConnected) {
                grab->runFlag.store(0);
                return;
            }
            if (error != 0 || bytes == 0) {
                // The image is taken again as a whole: its later transfers are ended first.
                for (uint32_t j = i + 1; j < transfers->transfers.size(); ++j) {
                    GrabTransfer& later = transfers->transfers[j];
                    CancelAndWait(*grab->streamHandle, later.primary);
                    CancelAndWait(*grab->streamHandle, later.secondary);
                    later.queued.store(0);
                }
                transfers->held.store(false);
                HandleCancelledImageGrab(buffer, i, camera);
                break;
            }
            camdrv::GrabBlock block;
            const bool parsed = headerGood && camdrv::ParseGrabBlock(t.block.data(), t.block.size(), &block);
            const uint32_t filled = parsed ? std::min(block.bytesFilled, t.length) : 0;
            uint32_t status = HAL_OK;
            if (IsSplitKind(kind)) {
                if (bytes < buffer->expectedSize)
                    status = HAL_IMAGE_CONSISTENCY_ERROR;
            } else if (parsed && block.status == camdrv::kTransferStatusSizeMismatch &&
                       filled != buffer->expectedSize) {
                status = HAL_IMAGE_CONSISTENCY_ERROR;
            }
            if (parsed) {
                buffer->timestamp = block.timestamp;
                buffer->frameTag = block.perTransfer;
                buffer->bytesReceived += filled;
            }
            buffer->transferIndex = i;
            buffer->payloadFlag = 0;
            transfers->held.store(false);
            grab->callback(buffer, grab->context, status);
            if (!grab->runFlag.load())
                break;
        }
    }
}

// Ends every outstanding transfer of the grab record's buffers at the stream handle.
void CancelOutstanding(CameraInfo* grab)
{
    if (!grab->streamHandle)
        return;
    for (uint32_t b = 0; b < grab->bufferCount; ++b) {
        auto* transfers = static_cast<BufferTransfers*>(grab->records[b].transportData);
        if (!transfers)
            continue;
        for (GrabTransfer& t : transfers->transfers) {
            for (const auto& request : {t.primary, t.secondary})
                if (request && request->Result(nullptr) == platform::kErrorIoIncomplete)
                    grab->streamHandle->Cancel(*request);
        }
    }
}

}  // namespace

uint32_t SetIsoChannelAndSpeed(UsbCameraInfo* camera, uint32_t channel, uint32_t speedCode)
{
    if (!camera)
        return HAL_INVALID_DEVICE;
    if (channel > 63)
        return HAL_INVALID_ARGUMENT;
    uint32_t maximum = 0;
    const uint32_t status = GetMaxSpeed(camera, &maximum);
    if (status != HAL_OK)
        return status;
    uint32_t value = 0;
    if (maximum == HAL_SPEED_USB2 || maximum == HAL_SPEED_USB3 || maximum == HAL_SPEED_USB31 ||
        maximum < HAL_SPEED_S800) {
        uint32_t speed = speedCode;
        if (speed >= 3 && speed != 6 && speed != 7 && speed != 8)
            speed = 2;
        value = (channel & 0xF) << 28 | (speed & 3) << 24;
    } else {
        const uint32_t speed = maximum > HAL_SPEED_USB31 ? 2 : speedCode;
        value = 0x8000 | (channel & 0x3F) << 8 | (speed & 7);
    }
    return WriteQuad(camera, kIsoChannelRegister, kIsoRegisterHigh, value, 0);
}

uint32_t IsoInit(UsbCameraInfo* camera, IsoResources* resources)
{
    if (!camera || !resources)
        return HAL_INVALID_ARGUMENT;
    // A stream set up before and never cleaned up is released first.
    if (camera->driverStreamRecord)
        IsoCleanup(camera, *resources);

    auto owned = std::make_unique<DriverStreamRecord>();
    DriverStreamRecord* record = owned.get();
    const uint32_t built = BuildIsoRequest(camera, *resources, &record->isoRequest);
    if (built != HAL_OK)
        return built;
    camera->driverStreamRecord = owned.release();
    resources->transportData = record;

    std::unique_ptr<DeviceHandle> handle = OpenDeviceHandle(camera->devicePath);
    if (!handle)
        return HAL_INVALID_DEVICE;
    std::array<uint8_t, camdrv::kIsoRequestSize> answer = record->isoRequest;
    uint32_t returned = 0;
    uint32_t error = handle->Control(camdrv::kIoctlIsoResources, answer.data(), camdrv::kIsoRequestSize,
                                     answer.data(), camdrv::kIsoRequestSize, &returned);
    camdrv::IsoRequest granted;
    if (error == 0 && !camdrv::ParseIsoRequestBlock(answer.data(), returned, &granted))
        error = platform::kErrorInvalidParameter;
    if (error != 0) {
        platform::SetLastError(error);
        HAL_LogLastError("IsoInit()", HAL_SOURCE, __LINE__);
        return HAL_DRIVER_IO_FAILED;
    }

    std::unique_ptr<DeviceHandle> stream;
    if (OpenOverlappedDeviceHandle(camera->devicePath, &stream) != 0 || !stream)
        return HAL_FAILED;
    camera->streamHandle = std::shared_ptr<DeviceHandle>(std::move(stream));
    const camdrv::IsoRequest sent = [&] {
        camdrv::IsoRequest r;
        camdrv::ParseIsoRequestBlock(record->isoRequest.data(), record->isoRequest.size(), &r);
        return r;
    }();
    record->startBlock = camdrv::BuildStartBlockBytes(sent.nodeField, granted.channel);
    // The start request stays pending while the stream exists; its result is not examined.
    camera->streamHandle->Submit(camdrv::kIoctlStartStream, record->startBlock.data(), camdrv::kStartBlockSize,
                                 nullptr, 0, 0, &record->startRequest);

    const uint32_t* w = resources->words;
    camera->driverStreamValue = granted.channel;
    camera->payloadSize = static_cast<uint32_t>(
        std::min<uint64_t>(RoundUpToPacketSize(w[2], IsUsbKind(camera->driverKind) ? 1024 : w[9]), UINT32_MAX));
    camera->driverStreamValue2 = w[9];
    camera->transferSize = w[5];
    camera->pieceCount = w[6];

    if (granted.refused != 0) {
        CancelGrab(*handle, camera, record);
        return HAL_FAILED;
    }
    const uint32_t status = SetIsoChannelAndSpeed(camera, granted.channel, w[1]);
    if (status != HAL_OK) {
        CancelGrab(*handle, camera, record);
        return status;
    }
    handle->Close();
    return HAL_OK;
}

uint32_t IsoStart(UsbCameraInfo* camera, HALBufferArray* buffers, HalBufferCallback callback, void* context)
{
    if (!camera || !buffers || !callback || (buffers->count != 0 && !buffers->records))
        return HAL_INVALID_ARGUMENT;
    if (camera->grab || !camera->streamHandle || camera->pieceCount == 0)
        return HAL_DRIVER_IO_FAILED;  // running already, or never set up

    auto owned = std::make_unique<CameraInfo>();
    CameraInfo* grab = owned.get();
    grab->runFlag.store(1);
    grab->bufferCount = buffers->count;
    grab->records = buffers->records;
    grab->callback = callback;
    grab->context = context;
    grab->streamHandle = camera->streamHandle.get();
    grab->pieceCount = camera->pieceCount;
    {
        std::lock_guard<std::mutex> recordLock(camera->recordMutex);
        camera->grab = owned.release();
    }
    {
        std::lock_guard<std::mutex> lock(grab->queueMutex);
        grab->queue.clear();
    }

    for (uint32_t b = 0; b < buffers->count; ++b) {
        HALBuffer* buffer = &buffers->records[b];
        auto transfers = std::make_unique<BufferTransfers>(grab->pieceCount);
        if (!buffer->memory || !LayOutTransfers(camera, *buffer, transfers.get()))
            return HAL_DRIVER_IO_FAILED;
        {
            std::lock_guard<std::mutex> lock(grab->queueMutex);
            grab->queue.push_back(buffer);
        }
        buffer->transportData = transfers.release();
        buffer->transportFlags = 0;
        std::lock_guard<std::mutex> lock(grab->stopMutex);
        if (QueueBuffer(camera, grab, buffer) != HAL_OK)
            return HAL_DRIVER_IO_FAILED;
    }
    // The grab thread reports that it runs before the start returns.
    std::promise<void> started;
    std::future<void> running = started.get_future();
    try {
        grab->grabThread = std::thread([camera, grab, &started] {
            started.set_value();
            BufferGrabbingLoop(camera, grab);
        });
    } catch (const std::system_error&) {
        return HAL_THREAD_CREATE_FAILED;
    }
    running.wait();
    return HAL_OK;
}

uint32_t IsoRequeueBuffer(UsbCameraInfo* camera, HALBuffer* buffer)
{
    if (!camera || !buffer)
        return HAL_INVALID_ARGUMENT;
    // Held for the whole requeue: the stop frees the grab record only under it.
    std::lock_guard<std::mutex> recordLock(camera->recordMutex);
    CameraInfo* grab = camera->grab;
    if (!grab || !grab->runFlag.load())
        return HAL_FAILED;
    // Only a record of the running stream's array, with its transfer records, is queued.
    if (buffer < grab->records || buffer >= grab->records + grab->bufferCount || !buffer->transportData)
        return HAL_INVALID_ARGUMENT;
    std::lock_guard<std::mutex> lock(grab->stopMutex);
    if (!grab->runFlag.load())
        return HAL_FAILED;
    if (QueuedOrHeld(grab, buffer))
        return HAL_OK;
    // A transfer still outstanding means the grab thread holds the buffer: it comes back through
    // the callback, and queueing it now would deliver it twice.
    for (const GrabTransfer& t : static_cast<BufferTransfers*>(buffer->transportData)->transfers)
        if (t.queued.load())
            return HAL_OK;
    if (QueueBuffer(camera, grab, buffer) != HAL_OK)
        return HAL_DRIVER_IO_FAILED;
    {
        std::lock_guard<std::mutex> queueLock(grab->queueMutex);
        grab->queue.push_back(buffer);
    }
    grab->queueCondition.notify_all();
    return HAL_OK;
}

uint32_t IsoStop(UsbCameraInfo* camera)
{
    if (!camera)
        return HAL_INVALID_ARGUMENT;
    CameraInfo* grab = nullptr;
    {
        std::lock_guard<std::mutex> recordLock(camera->recordMutex);
        grab = camera->grab;
        if (grab) {
            // Under the stop mutex no requeue is half done: after this none queues anything.
            std::lock_guard<std::mutex> lock(grab->stopMutex);
            grab->runFlag.store(0);
        }
    }
    if (grab) {
        // A grab thread waiting for a queued buffer wakes up (the flag is read under the lock).
        { std::lock_guard<std::mutex> lock(grab->queueMutex); }
        grab->queueCondition.notify_all();
    }
    uint32_t result = HAL_OK;
    std::unique_ptr<DeviceHandle> handle = OpenDeviceHandle(camera->devicePath);
    if (handle) {
        CancelGrab(*handle, camera, StreamRecordOf(camera));
        handle->Close();
    } else {
        result = HAL_INVALID_DEVICE;
    }
    if (!grab)
        return result;

    // Whatever the driver left outstanding is cancelled here, so the thread's wait ends and no
    // request writes into a record after it is freed.
    CancelOutstanding(grab);
    if (grab->grabThread.joinable())
        grab->grabThread.join();
    {
        std::lock_guard<std::mutex> lock(grab->queueMutex);
        grab->queue.clear();
    }
    // Every request was asked to end; a transfer record and the buffer memory it names are let go
    // of only once its requests have finished, however long the driver takes.
    for (uint32_t b = 0; b < grab->bufferCount; ++b) {
        HALBuffer& buffer = grab->records[b];
        std::unique_ptr<BufferTransfers> transfers(static_cast<BufferTransfers*>(buffer.transportData));
        if (!transfers)
            continue;
        for (GrabTransfer& t : transfers->transfers) {
            WaitFinished(t.primary);
            WaitFinished(t.secondary);
            t.queued.store(0);
        }
        buffer.transportData = nullptr;
    }
    std::unique_ptr<CameraInfo> adopted(grab);
    {
        std::lock_guard<std::mutex> recordLock(camera->recordMutex);
        camera->grab = nullptr;
    }
    return result;
}

bool IsoHoldsRecords(UsbCameraInfo* camera)
{
    if (!camera)
        return false;
    std::lock_guard<std::mutex> recordLock(camera->recordMutex);
    return camera->grab != nullptr;
}

uint32_t IsoCleanup(UsbCameraInfo* camera, IsoResources resources)
{
    if (!camera)
        return HAL_INVALID_ARGUMENT;
    (void)resources;  // the record is taken from the camera, so that a stale copy frees nothing
    if (camera->grab)
        IsoStop(camera);  // a stream cleaned up while it runs is stopped first
    std::unique_ptr<DriverStreamRecord> record(StreamRecordOf(camera));
    camera->driverStreamRecord = nullptr;
    if (camera->streamHandle) {
        camera->streamHandle->Close();
        camera->streamHandle.reset();
    }
    // The start request ends with the handle; its record goes once it has.
    if (record)
        WaitFinished(record->startRequest);
    return HAL_OK;
}
