// The USB3 Vision stream channel.
//
// Every announced buffer has its reads posted on the USB3 Vision driver in advance: one for the
// leader, one per payload piece (straight into the consumer's memory) and one for the trailer,
// each preceded by the result request that reports its byte count. The camera fills the reads in
// posting order, so the grab thread waits for the reads of one buffer after the other, describes
// the image in the buffer's record and hands it to the data stream; a requeue posts the buffer's
// reads again at the end.
//
// Ownership: the grab record (CameraInfo) is made by the start and hung on the camera record; it
// owns the per-buffer read records (transportState) and the grab thread, and the clean-up ends
// the thread, ends every read and frees them. The HALBuffer records and their memory belong to the
// data stream; the transport borrows them from start to clean-up.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <future>
#include <memory>
#include <vector>

#include "hal/include/HalByteOrder.h"
#include "hal/include/HalLog.h"
#include "hal/include/HalUsb.h"
#include "hal/src/camdriver.h"
#include "hal/src/hallog.h"
#include "hal/src/u3v.h"
#include "hal/src/u3vcodec.h"
#include "hal/src/usbgrab.h"
#include "platform/Clock.h"
#include "platform/DeviceIo.h"
#include "platform/Errors.h"

namespace {

using tess::platform::DeviceHandle;
using tess::platform::IoRequest;

constexpr uint32_t kTransferSize = 0x400000;  // bytes per payload piece
constexpr uint32_t kWaitSliceMs = 2000;       // one wait of the grab thread; the run flag is read between
constexpr uint32_t kErrorDevNotExist = 55;

// One posted driver read: its request block (the input, built once) and the block the driver's
// result request fills, with the two overlapped requests in flight.
struct StreamRead {
    std::array<uint8_t, U3V_STREAM_REQUEST_SIZE> request{};
    std::array<uint8_t, U3V_STREAM_REQUEST_SIZE> result{};
    uint8_t* data = nullptr;
    uint32_t length = 0;
    std::shared_ptr<IoRequest> readIo;
    std::shared_ptr<IoRequest> resultIo;
};

// The reads of one announced buffer. Its pending flags are written by the poster (start or
// requeue) before the record is queued and by the grab thread after it took the record.
struct U3VGrabBufferInfo {
    StreamRead leader;
    std::vector<StreamRead> pieces;
    StreamRead trailer;
    std::vector<uint8_t> leaderBuffer;
    std::vector<uint8_t> trailerBuffer;
    uint64_t pieceCount = 0;
    uint64_t bufferCount = 0;
    std::atomic<uint8_t> leaderPending{0};
    std::atomic<uint8_t> payloadPending{0};
    std::atomic<uint8_t> trailerPending{0};

    bool AnyPending() const { return leaderPending != 0 || payloadPending != 0 || trailerPending != 0; }
};

// What the USB3 Vision path keeps in the grab record.
struct U3VGrabState {
    std::shared_ptr<DeviceHandle> handle;  // keeps the stream handle alive for the grab thread
    std::vector<std::unique_ptr<U3VGrabBufferInfo>> buffers;
    uint32_t transferSize = 0;
    // Both guarded by the grab record's queue mutex and announced through idleCondition.
    bool threadEnded = false;      // the grab thread's last act: from then on it touches no record
    bool waitingForQueue = false;  // the grab thread waits for a queued record
    std::condition_variable idleCondition;
};

// Posts the result request and then the read of one stream read.
uint32_t PostRead(DeviceHandle& handle, StreamRead& read)
{
    uint32_t error = handle.Submit(U3V_IOCTL_STREAM_RESULT, nullptr, 0, read.result.data(),
                                   static_cast<uint32_t>(read.result.size()), 0, &read.resultIo);
    if (error != 0 && error != tess::platform::kErrorIoPending) {
        HAL_LogError("U3VGetOverlappedResult()", error, HAL_SOURCE, __LINE__);
        return HAL_DRIVER_IO_FAILED;
    }
    error = handle.Submit(U3V_IOCTL_STREAM_READ, read.request.data(), static_cast<uint32_t>(read.request.size()),
                          read.data, read.length, 0, &read.readIo);
    if (error != 0 && error != tess::platform::kErrorIoPending) {
        HAL_LogError("IsochKDXCamGrabStartOverlappedImageGrabExt()", error, HAL_SOURCE, __LINE__);
        return HAL_DRIVER_IO_FAILED;
    }
    return HAL_OK;
}

void SetUpRead(StreamRead& read, uint8_t* data, uint32_t length)
{
    read.data = data;
    read.length = length;
    u3v_build_stream_request(read.request.data(), read.request.size(), length, 0,
                             static_cast<uint64_t>(reinterpret_cast<uintptr_t>(data)));
    read.result = read.request;
}

// Posts every read of one buffer: leader, payload pieces, trailer.
uint32_t U3VStartOverlappedImageGrab(DeviceHandle& handle, U3VGrabBufferInfo& info)
{
    if (PostRead(handle, info.leader) != HAL_OK)
        return HAL_DRIVER_IO_FAILED;
    info.leaderPending = 1;
    for (StreamRead& piece : info.pieces) {
        if (PostRead(handle, piece) != HAL_OK)
            return HAL_DRIVER_IO_FAILED;
        info.payloadPending = 1;
    }
    if (PostRead(handle, info.trailer) != HAL_OK)
        return HAL_DRIVER_IO_FAILED;
    info.trailerPending = 1;
    return HAL_OK;
}

// One wait for one request, at most one wait slice: HAL_TIMEOUT when it has not finished yet.
// Out of system resources counts as done and marks the record. Any other failure: HAL_DRIVER_IO_FAILED
// with the error in *error.
uint32_t U3VWaitOverlappedRead(IoRequest* request, uint32_t* bytes, HALBuffer* record, uint32_t* error)
{
    *bytes = 0;
    *error = 0;
    if (request == nullptr) {
        *error = tess::platform::kErrorInvalidHandle;
        return HAL_DRIVER_IO_FAILED;
    }
    if (!request->Wait(kWaitSliceMs))
        return HAL_TIMEOUT;
    const uint32_t result = request->Result(bytes);
    if (result == 0)
        return HAL_OK;
    if (result == tess::platform::kErrorIoIncomplete || result == tess::platform::kErrorIoPending)
        return HAL_DRIVER_IO_PENDING;
    if (result == tess::platform::kErrorNoSystemResources) {
        HalLogLine(300, "Insufficient system resources to process request; Try reducing the stream default buffer count.");
        record->incomplete = 1;
        record->statusFlags[7] = 1;
        *bytes = 0;
        return HAL_OK;
    }
    HalLogLine(700, "IO Failure; Windows Error: " + std::to_string(result));
    *error = result;
    return HAL_DRIVER_IO_FAILED;
}

bool CameraGone(uint32_t error)
{
    return error == kErrorDevNotExist || error == tess::platform::kErrorDeviceNotConnected;
}

// Waits for both requests of one read (data and result) while the run flag is set; both are
// waited for even when one fails, so that neither is still posted afterwards. HAL_OK with the
// bytes the read moved, or the first failure with the error of the request that failed. The
// driver reports those bytes in the read's result block (not in the read's own completion); they
// are never taken as more than the read could have written.
uint32_t WaitRead(CameraInfo& grab, StreamRead& read, HALBuffer* record, uint32_t* bytes, uint32_t* error)
{
    IoRequest* const requests[2] = {read.readIo.get(), read.resultIo.get()};
    uint32_t status = HAL_OK;
    uint32_t resultBytes = 0;
    *bytes = 0;
    for (IoRequest* request : requests) {
        uint32_t got = 0;
        uint32_t failure = 0;
        uint32_t one = HAL_TIMEOUT;
        while (grab.runFlag != 0 && (one = U3VWaitOverlappedRead(request, &got, record, &failure)) == HAL_TIMEOUT) {
        }
        if (grab.runFlag == 0)
            return HAL_OPERATION_ABORTED;
        if (one != HAL_OK) {
            if (status == HAL_OK) {
                status = one;
                *error = failure;
            }
            continue;
        }
        if (request == read.resultIo.get())
            resultBytes = got;
    }
    U3VStreamRequestFields result;
    if (status == HAL_OK && resultBytes >= U3V_STREAM_REQUEST_SIZE &&
        u3v_parse_stream_request(read.result.data(), read.result.size(), &result))
        *bytes = std::min(result.bytesTransferred, read.length);
    return status;
}

// Waits for the reads a piece needs (leader for the first, trailer for the last). Every required
// read is waited for even after one failed, so that no read of the buffer is still posted when it
// is handed back and posted again. *gone is set when the camera is gone.
bool U3VWaitBufferPiece(CameraInfo& grab, U3VGrabBufferInfo& info, HALBuffer* record, size_t piece, bool first,
                        bool last, uint32_t* leaderBytes, uint32_t* pieceBytes, uint32_t* trailerBytes, bool* gone)
{
    bool ok = true;
    auto waitOne = [&](StreamRead& read, std::atomic<uint8_t>* pending, uint32_t* bytes) {
        if (grab.runFlag == 0 || *gone)
            return;
        uint32_t got = 0;
        uint32_t error = 0;
        const uint32_t status = WaitRead(grab, read, record, &got, &error);
        if (status == HAL_OPERATION_ABORTED)
            return;
        if (pending != nullptr)
            *pending = 0;
        if (status != HAL_OK) {
            if (CameraGone(error))
                *gone = true;
            else if (status != HAL_DRIVER_IO_PENDING)
                ok = false;
            return;
        }
        if (bytes != nullptr)
            *bytes = got;
    };
    if (first)
        waitOne(info.leader, &info.leaderPending, leaderBytes);
    waitOne(info.pieces[piece], last ? &info.payloadPending : nullptr, pieceBytes);
    if (last)
        waitOne(info.trailer, &info.trailerPending, trailerBytes);
    return ok && grab.runFlag != 0 && !*gone;
}

bool ImageOrChunk(uint32_t payloadType)
{
    return payloadType == U3V_PAYLOAD_IMAGE || payloadType == U3V_PAYLOAD_CHUNK;
}

void U3VParseLeader(HALBuffer* record, const uint8_t* bytes, uint32_t length)
{
    U3VLeader leader;
    const bool parsed = u3v_parse_leader(bytes, length, &leader);
    record->payloadType = leader.payloadType;
    record->blockId = leader.blockId;
    // A leader too short to hold its fields is missing whatever its payload type.
    if (!parsed || (ImageOrChunk(leader.payloadType) &&
                    (leader.magic != U3VMakePrefix("U3VL") || leader.leaderSize == 0))) {
        record->statusFlags[5] = 1;
        record->incomplete = 1;
        HalLogLine(700, "Warning: Image leader not received.\n");
    }
    record->width = leader.sizeX;
    record->height = leader.sizeY;
    record->offsetX = leader.offsetX;
    record->offsetY = leader.offsetY;
    record->paddingX = leader.paddingX;
    record->paddingY = 0;
    record->pixelFormat = leader.pixelFormat;
    record->timestamp = leader.timestamp;
}

void U3VParseTrailer(HALBuffer* record, const uint8_t* bytes, uint32_t length, uint32_t payloadType)
{
    U3VTrailer trailer;
    const bool parsed = u3v_parse_trailer(bytes, length, &trailer);
    record->trailerStatus = trailer.status;
    record->payloadSize = trailer.validPayloadSize;
    if (!parsed || (ImageOrChunk(payloadType) && (trailer.magic != U3VMakePrefix("U3VT") || trailer.trailerSize == 0))) {
        record->statusFlags[6] = 1;
        record->incomplete = 1;
        HalLogLine(700, "Warning: Image trailer not received.\n");
    } else if (!ImageOrChunk(payloadType)) {
        record->chunkLayoutId = trailer.chunkLayoutId;
    }
    // The buffer cannot hold more than its size: a trailer that claims more is inconsistent.
    if (record->payloadSize > record->bufferSize) {
        record->payloadSize = record->bufferSize;
        record->statusFlags[3] = 1;
        record->incomplete = 1;
    }
    // Fewer bytes arrived than the trailer reports.
    if (record->bytesReceived < record->payloadSize) {
        record->statusFlags[1] = 1;
        record->incomplete = 1;
    }
}

void Deliver(CameraInfo& grab, HALBuffer* record)
{
    if (grab.callback != nullptr)
        grab.callback(record, grab.context, record->incomplete != 0 ? HAL_IMAGE_CONSISTENCY_ERROR : HAL_OK);
}

void BufferGrabbingLoop(CameraInfo* grab, U3VGrabState* state, std::promise<void>* started)
{
    started->set_value();
    // Whichever way the loop ends, the last thing the thread does is say so.
    struct EndReport {
        CameraInfo* grab;
        U3VGrabState* state;
        ~EndReport()
        {
            std::lock_guard<std::mutex> lock(grab->queueMutex);
            state->threadEnded = true;
            state->idleCondition.notify_all();
        }
    } endReport{grab, state};
    while (true) {
        HALBuffer* record = nullptr;
        {
            std::unique_lock<std::mutex> lock(grab->queueMutex);
            state->waitingForQueue = true;
            state->idleCondition.notify_all();
            grab->queueCondition.wait(lock, [&] { return grab->runFlag == 0 || !grab->queue.empty(); });
            state->waitingForQueue = false;
            if (grab->queue.empty())
                return;  // the run flag is clear
            record = grab->queue.front();
            grab->queue.pop_front();
        }
        if (record == nullptr || record->transportData == nullptr) {
            std::this_thread::yield();
            continue;
        }
        auto& info = *static_cast<U3VGrabBufferInfo*>(record->transportData);
        record->transferIndex = 0;
        record->bytesReceived = 0;
        record->incomplete = 0;
        // Every indicator describes this image alone, the driver's resource shortage included.
        std::fill(record->statusFlags, record->statusFlags + 8, 0);

        bool failed = false;
        bool reported = false;
        bool gone = false;
        const size_t pieces = info.pieces.size();
        for (size_t i = 0; i < pieces; ++i) {
            const bool first = i == 0;
            const bool last = i + 1 == pieces;
            uint32_t leaderBytes = 0;
            uint32_t pieceBytes = 0;
            uint32_t trailerBytes = 0;
            const bool ok = U3VWaitBufferPiece(*grab, info, record, i, first, last, &leaderBytes, &pieceBytes,
                                               &trailerBytes, &gone);
            if (gone) {
                grab->runFlag = 0;
                break;
            }
            if (grab->runFlag == 0)
                break;
            if (!ok) {
                failed = true;
                record->statusFlags[1] = 1;
                record->incomplete = 1;
                continue;
            }
            record->transferIndex = 0;
            if (first)
                U3VParseLeader(record, info.leaderBuffer.data(), leaderBytes);
            record->frameTag = 0;
            record->payloadFlag = 0;
            record->bytesReceived += pieceBytes;
            if (last) {
                U3VParseTrailer(record, info.trailerBuffer.data(), trailerBytes, record->payloadType);
                reported = true;
                Deliver(*grab, record);
            }
        }
        if (grab->runFlag == 0)
            return;  // the buffer being read is not delivered
        if (failed && !reported)
            Deliver(*grab, record);
    }
}

// Calls f for each read of one buffer: leader, pieces, trailer.
template <class F>
void ForEachRead(U3VGrabBufferInfo& info, F f)
{
    f(info.leader);
    for (StreamRead& piece : info.pieces)
        f(piece);
    f(info.trailer);
}

// Waits until both requests of every read of the buffer have finished: a cancel or a close only
// asks for their end, and until then the driver may still write into the buffers.
void WaitReadsFinished(U3VGrabBufferInfo& info)
{
    ForEachRead(info, [](StreamRead& read) {
        for (auto* io : {read.readIo.get(), read.resultIo.get()})
            if (io != nullptr)
                io->Wait(tess::platform::kInfinite);
    });
    info.leaderPending = info.payloadPending = info.trailerPending = 0;
}

// Cancels every request of one buffer that is still posted and waits until each has ended.
void CancelPosted(DeviceHandle& handle, U3VGrabBufferInfo& info)
{
    ForEachRead(info, [&](StreamRead& read) {
        for (auto* io : {read.readIo.get(), read.resultIo.get()}) {
            if (io != nullptr && io->Result(nullptr) == tess::platform::kErrorIoIncomplete)
                handle.Cancel(*io);
        }
    });
    WaitReadsFinished(info);
}

U3VGrabState* StateOf(CameraInfo* grab)
{
    return grab != nullptr ? static_cast<U3VGrabState*>(grab->transportState.get()) : nullptr;
}

}  // namespace

uint32_t U3VResetStreamEndpoint(UsbCameraInfo* camera)
{
    std::unique_ptr<DeviceHandle> device = OpenDeviceHandle(camera->devicePath);
    if (!device)
        return HAL_OK;  // nothing to reset on a path that does not open
    auto& clock = tess::platform::Clock::Current();
    for (uint32_t request : {3u /* SET_FEATURE */, 1u /* CLEAR_FEATURE */}) {
        U3VControlRequestFields fields;
        fields.requestType = 2;  // standard request to an endpoint
        fields.request = request;
        fields.value = 0;        // ENDPOINT_HALT
        fields.index = 0x81;     // the stream endpoint
        uint8_t block[U3V_CONTROL_REQUEST_SIZE];
        u3v_build_control_request(block, sizeof block, fields);
        uint32_t returned = 0;
        device->Control(U3V_IOCTL_CONTROL_REQUEST, block, sizeof block, block, sizeof block, &returned);
        if (request == 3)
            clock.Sleep(std::chrono::milliseconds(5));
    }
    device->Close();
    clock.Sleep(std::chrono::milliseconds(5));
    return HAL_OK;
}

uint32_t U3VResetStreamEndpointChecked(UsbCameraInfo* camera)
{
    if (camera == nullptr)
        return HAL_INVALID_HANDLE;
    return U3VResetStreamEndpoint(camera);
}

uint32_t U3VSetStreamEnable(UsbCameraInfo* camera, bool on)
{
    uint32_t sirm = 0;
    const uint32_t status = U3VGetSirmAddress(camera, &sirm);
    if (status != HAL_OK)
        return status;
    uint8_t value[4];
    hal_store_le32(value, on ? 1 : 0);
    return U3VWriteMem(camera, camera->sirmAddress + U3V_SIRM_CONTROL, value, sizeof value);
}

uint32_t U3VIsoInit(UsbCameraInfo* camera, IsoResources* resources)
{
    if (camera == nullptr || resources == nullptr)
        return HAL_INVALID_ARGUMENT;
    // The camera sends its payload in the transfers it is programmed with and then its trailer,
    // without the programmed transfers that lie beyond its payload. So the reads and the
    // programming follow the payload the camera sends (its required payload size) when it is
    // known, not the buffer size; a camera whose payload does not fit the buffers is refused.
    uint32_t payload = resources->words[2];
    uint32_t sirm = 0;
    uint8_t required[8] = {};
    if (U3VGetSirmAddress(camera, &sirm) == HAL_OK &&
        U3VReadMem(camera, camera->sirmAddress + U3V_SIRM_REQUIRED_PAYLOAD_SIZE, required, sizeof required) == HAL_OK) {
        const uint64_t cameraPayload = hal_load_le64(required);
        if (cameraPayload > payload)
            return HAL_BUFFER_TOO_SMALL;
        if (cameraPayload != 0)
            payload = static_cast<uint32_t>(cameraPayload);
    }
    std::unique_ptr<DeviceHandle> handle;
    if (OpenOverlappedDeviceHandle(camera->devicePath, &handle) != 0)
        return HAL_FAILED;
    camera->streamHandle = std::shared_ptr<DeviceHandle>(std::move(handle));
    camera->payloadSize = payload;
    camera->transferSize = kTransferSize;
    camera->pieceCount = U3VPieceCount(payload, camera->transferSize);
    camera->driverStreamValue2 = 512;
    return U3VResetStreamEndpoint(camera);
}

uint32_t U3VIsoStart(UsbCameraInfo* camera, HALBufferArray* buffers, HalBufferCallback callback, void* context)
{
    if (camera == nullptr || buffers == nullptr || (buffers->count != 0 && buffers->records == nullptr))
        return HAL_INVALID_ARGUMENT;
    if (!camera->streamHandle || camera->grab != nullptr)
        return HAL_INVALID_ARGUMENT;  // no init, or a stream runs already
    const uint32_t payload = camera->payloadSize;
    const uint32_t transfer = camera->transferSize;
    const uint32_t pieceCount = camera->pieceCount;
    if (payload == 0 || transfer == 0 || pieceCount == 0 || U3VPieceCount(payload, transfer) != pieceCount)
        return HAL_INVALID_ARGUMENT;
    // The reads go straight into the buffers: each must hold a whole payload.
    for (uint32_t i = 0; i < buffers->count; ++i) {
        if (buffers->records[i].memory == nullptr || buffers->records[i].bufferSize < payload)
            return HAL_INVALID_ARGUMENT;
    }

    // The grab record lives on the camera record until the clean-up takes it back.
    auto owned = std::make_unique<CameraInfo>();
    CameraInfo* grab = owned.get();
    {
        std::lock_guard<std::mutex> lock(grab->stopMutex);
        grab->stoppedFlag = 0;
    }
    grab->runFlag = 1;
    grab->bufferCount = buffers->count;
    grab->records = buffers->records;
    grab->callback = callback;
    grab->context = context;
    grab->streamHandle = camera->streamHandle.get();
    grab->pieceCount = pieceCount;
    auto state = std::make_shared<U3VGrabState>();
    state->handle = camera->streamHandle;
    state->transferSize = transfer;
    grab->transportState = state;
    camera->grab = owned.release();
    {
        std::lock_guard<std::mutex> lock(grab->queueMutex);
        grab->queue.clear();
    }

    uint32_t speed = 0;
    const uint32_t speedStatus = GetMaxSpeed(camera, &speed);
    if (speedStatus != HAL_OK)
        return speedStatus;
    const uint32_t edgeSize = speed == HAL_SPEED_USB2 ? 512 : 1024;

    try {
        state->buffers.reserve(buffers->count);
        for (uint32_t i = 0; i < buffers->count; ++i) {
            auto info = std::make_unique<U3VGrabBufferInfo>();
            info->pieces.resize(pieceCount);
            info->leaderBuffer.assign(edgeSize, 0);
            info->trailerBuffer.assign(edgeSize, 0);
            info->pieceCount = pieceCount;
            info->bufferCount = buffers->count;
            state->buffers.push_back(std::move(info));
        }
    } catch (const std::bad_alloc&) {
        state->buffers.clear();
        return HAL_MEMORY_ALLOC_ERROR;
    }

    DeviceHandle& handle = *camera->streamHandle;
    for (uint32_t i = 0; i < buffers->count; ++i) {
        HALBuffer* record = &buffers->records[i];
        U3VGrabBufferInfo& info = *state->buffers[i];
        {
            std::lock_guard<std::mutex> lock(grab->queueMutex);
            grab->queue.push_back(record);
        }
        record->transportData = &info;
        SetUpRead(info.leader, info.leaderBuffer.data(), edgeSize);
        auto* memory = static_cast<uint8_t*>(record->memory);
        uint32_t offset = 0;
        for (uint32_t j = 0; j < pieceCount; ++j) {
            uint32_t length = payload;
            if (pieceCount > 1) {
                length = transfer;
                if (j + 1 == pieceCount && payload % transfer != 0)
                    length = payload % transfer;
            }
            SetUpRead(info.pieces[j], memory + offset, length);
            offset += length;
        }
        SetUpRead(info.trailer, info.trailerBuffer.data(), edgeSize);
        if (U3VStartOverlappedImageGrab(handle, info) != HAL_OK)
            return HAL_DRIVER_IO_FAILED;
    }

    std::promise<void> started;
    grab->grabThread = std::thread(BufferGrabbingLoop, grab, state.get(), &started);
    started.get_future().wait();

    uint32_t sirm = 0;
    uint32_t status = U3VGetSirmAddress(camera, &sirm);
    if (status != HAL_OK)
        return status;
    const uint32_t remainder = payload % transfer;
    const struct {
        uint64_t offset;
        uint32_t value;
    } writes[] = {
        {U3V_SIRM_PAYLOAD_TRANSFER_SIZE, transfer},
        {U3V_SIRM_PAYLOAD_TRANSFER_COUNT, remainder != 0 ? pieceCount - 1 : pieceCount},
        {U3V_SIRM_FINAL_TRANSFER1_SIZE, remainder},
        {U3V_SIRM_FINAL_TRANSFER2_SIZE, 0},
    };
    for (const auto& w : writes) {
        uint8_t value[4];
        hal_store_le32(value, w.value);
        status = U3VWriteMem(camera, camera->sirmAddress + w.offset, value, sizeof value);
        if (status != HAL_OK)
            return status;
    }
    return U3VSetStreamEnable(camera, true);
}

uint32_t U3VIsoRequeueBuffer(UsbCameraInfo* camera, HALBuffer* buffer)
{
    if (camera == nullptr || buffer == nullptr)
        return HAL_INVALID_ARGUMENT;
    CameraInfo* grab = camera->grab;
    U3VGrabState* state = StateOf(grab);
    if (state == nullptr || buffer->transportData == nullptr)
        return HAL_INVALID_ARGUMENT;
    auto& info = *static_cast<U3VGrabBufferInfo*>(buffer->transportData);
    {
        std::lock_guard<std::mutex> lock(grab->queueMutex);
        // Still queued, or its reads still posted: it is on its way already.
        if (std::find(grab->queue.begin(), grab->queue.end(), buffer) != grab->queue.end() || info.AnyPending())
            return HAL_OK;
    }
    {
        std::lock_guard<std::mutex> lock(grab->stopMutex);
        if (grab->stoppedFlag != 0)
            return HAL_DRIVER_IO_FAILED;
        if (U3VStartOverlappedImageGrab(*state->handle, info) != HAL_OK) {
            // Take back what did get posted, so that a later requeue can post the buffer afresh.
            CancelPosted(*state->handle, info);
            return HAL_DRIVER_IO_FAILED;
        }
    }
    {
        std::lock_guard<std::mutex> lock(grab->queueMutex);
        grab->queue.push_back(buffer);
    }
    grab->queueCondition.notify_all();
    return HAL_OK;
}

uint32_t U3VIsoStop(UsbCameraInfo* camera)
{
    if (camera == nullptr)
        return HAL_INVALID_ARGUMENT;
    const uint32_t status = U3VSetStreamEnable(camera, false);
    if (camera->grab != nullptr) {
        std::lock_guard<std::mutex> lock(camera->grab->stopMutex);
        camera->grab->stoppedFlag = 1;
    }
    return status;
}

uint32_t U3VIsoCleanup(UsbCameraInfo* camera, IsoResources)
{
    if (camera == nullptr)
        return HAL_INVALID_ARGUMENT;
    std::unique_ptr<CameraInfo> grab(camera->grab);
    camera->grab = nullptr;
    if (grab) {
        // No requeue may post reads from here on.
        {
            std::lock_guard<std::mutex> lock(grab->stopMutex);
            grab->stoppedFlag = 1;
        }
        {
            std::lock_guard<std::mutex> lock(grab->queueMutex);
            grab->runFlag = 0;
        }
        grab->queueCondition.notify_all();
        if (camera->streamHandle)
            camera->streamHandle->CancelAll();
        if (grab->grabThread.joinable())
            grab->grabThread.join();

        // Closing the handle asks every read to end; the read records and the buffers they write
        // into are let go of only once each read has finished, however long the driver takes.
        U3VGrabState* state = StateOf(grab.get());
        if (camera->streamHandle)
            camera->streamHandle->Close();
        if (state != nullptr) {
            for (auto& info : state->buffers)
                WaitReadsFinished(*info);
            for (uint32_t i = 0; i < grab->bufferCount; ++i)
                grab->records[i].transportData = nullptr;
        }
    }
    if (camera->streamHandle)
        camera->streamHandle->Close();
    camera->streamHandle.reset();
    return HAL_OK;
}

bool U3VIsoHoldsRecords(UsbCameraInfo* camera)
{
    if (camera == nullptr || camera->grab == nullptr)
        return false;
    CameraInfo* grab = camera->grab;
    U3VGrabState* state = StateOf(grab);
    if (state == nullptr)
        return false;
    // A read still posted may still be filled and reported.
    for (auto& info : state->buffers) {
        bool posted = false;
        ForEachRead(*info, [&](StreamRead& read) {
            for (auto* io : {read.readIo.get(), read.resultIo.get()})
                posted = posted || (io != nullptr && io->Result(nullptr) == tess::platform::kErrorIoIncomplete);
        });
        if (posted)
            return true;
    }
    if (!grab->grabThread.joinable())
        return false;
    // Every read has finished, and after the stop no requeue posts another: what the grab thread
    // still does with the records it holds no longer waits for the driver. It has let go of them
    // once it has ended (the camera is gone) or waits for a queued record that cannot come.
    std::unique_lock<std::mutex> lock(grab->queueMutex);
    state->idleCondition.wait(lock, [&] { return state->threadEnded || (state->waitingForQueue && grab->queue.empty()); });
    return false;
}
