#include "hal/src/brdlnxstream.h"

#include <chrono>
#include <cstring>
#include <new>
#include <vector>

#include "hal/src/brdlnx.h"
#include "platform/Clock.h"

namespace tp = tess::platform;

namespace {

// How the driver devices are opened: synchronize and read-attributes access, shared for reading
// and writing, overlapped.
tp::OpenParams DriverOpenParams()
{
    tp::OpenParams params;
    params.access = tp::kAccessSynchronize | tp::kAccessReadAttributes;
    params.share = tp::kShareRead | tp::kShareWrite;
    params.overlapped = true;
    return params;
}

// Waits until each request has finished: a cancel or a close only asks for the end, and until the
// end the driver may still write into the request's buffers.
void WaitFinished(const std::vector<std::shared_ptr<tp::IoRequest>>& requests)
{
    for (const auto& request : requests)
        if (request)
            request->Wait(tp::kInfinite);
}

}  // namespace

std::unique_ptr<BRDLNXStream::Overlapped> BRDLNXStream::NewRecord()
{
    try {
        return std::make_unique<Overlapped>();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

BRDLNXStream::~BRDLNXStream()
{
    Close();
}

std::shared_ptr<tp::DeviceHandle> BRDLNXStream::Device() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return device_;
}

uint32_t BRDLNXStream::Open(const uint8_t* params)
{
    auto& io = tp::DeviceIo::Current();
    std::unique_ptr<tp::DeviceHandle> opened;
    if (io.Open(BRDLNX_LWF_PATH, DriverOpenParams(), &opened) != tp::kErrorSuccess) {
        lwf_ = false;
        if (io.Open(BRDLNX_GIGE_PATH, DriverOpenParams(), &opened) != tp::kErrorSuccess)
            return BRDLNX_ERROR_NO_DEVICE;
    }
    std::shared_ptr<tp::DeviceHandle> device(std::move(opened));
    {
        std::lock_guard<std::mutex> lock(mutex_);
        device_ = device;
    }
    if (params == nullptr)
        return 0;
    if (device->AttachCompletionQueue() != tp::kErrorSuccess)
        return BRDLNX_ERROR_PORT;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        port_ = true;
    }
    return Control(BRDLNX_IOCTL_CONFIGURE, params, BRDLNX_PARAMS_SIZE, nullptr, 0, BRDLNX_ERROR_CONFIGURE);
}

void BRDLNXStream::Close()
{
    std::shared_ptr<tp::DeviceHandle> device;
    std::map<uint64_t, std::unique_ptr<Overlapped>> records;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        device.swap(device_);
        records.swap(pending_);
        port_ = false;
        receiveOutstanding_ = false;
    }
    // Closing ends every request of the handle; once each has finished nothing writes into the
    // records.
    if (device)
        device->Close();
    std::vector<std::shared_ptr<tp::IoRequest>> requests;
    for (const auto& entry : records)
        requests.push_back(entry.second->request);
    WaitFinished(requests);
    records.clear();
}

uint32_t BRDLNXStream::Control(uint32_t request, const void* in, uint32_t inSize, void* out, uint32_t outSize,
                               uint32_t failure, uint32_t* returned)
{
    const auto device = Device();
    if (!device)
        return BRDLNX_ERROR_NO_DEVICE;
    uint32_t bytes = 0;
    if (device->Control(request, in, inSize, out, outSize, &bytes) != tp::kErrorSuccess)
        return failure;
    if (returned != nullptr)
        *returned = bytes;
    return 0;
}

uint32_t BRDLNXStream::Send(void* buffer, uint32_t size)
{
    std::unique_ptr<Overlapped> record = NewRecord();
    if (!record)
        return BRDLNX_ERROR_ALLOC;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!device_)
        return BRDLNX_ERROR_NO_DEVICE;
    // Hand-overs of an earlier start that have finished (a stop cancels them) are done with.
    for (auto it = pending_.begin(); it != pending_.end();) {
        if (it->second->kind == Overlapped::kSend && it->second->request &&
            it->second->request->Result(nullptr) != tp::kErrorIoIncomplete)
            it = pending_.erase(it);
        else
            ++it;
    }
    record->kind = Overlapped::kSend;
    const uint64_t tag = nextTag_++;
    const uint32_t r = device_->Submit(BRDLNX_IOCTL_HAND_OVER, nullptr, 0, buffer, size, tag, &record->request);
    if (r != tp::kErrorSuccess && r != tp::kErrorIoPending)
        return BRDLNX_ERROR_SEND;
    pending_.emplace(tag, std::move(record));
    cancelled_ = false;
    return 0;
}

uint32_t BRDLNXStream::Receive(uint32_t timeoutMs, bool* got, uint64_t* bufferAddress, uint32_t* status,
                               uint8_t* imageInfo)
{
    *got = false;
    std::shared_ptr<tp::DeviceHandle> device;
    uint64_t issued = 0;  // the tag of the receive this call issued, if any
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!device_)
            return BRDLNX_ERROR_NO_DEVICE;
        device = device_;
        if (!receiveOutstanding_) {
            // After a cancel a new receive would wait for an image that is not coming.
            if (cancelled_)
                return BRDLNX_ERROR_RECEIVE;
            std::unique_ptr<Overlapped> record = NewRecord();
            if (!record)
                return BRDLNX_ERROR_ALLOC;
            record->kind = Overlapped::kReceive;
            const uint64_t tag = nextTag_++;
            const uint32_t r = device->Submit(BRDLNX_IOCTL_RECEIVE, nullptr, 0, record->reply.data(),
                                              BRDLNX_RECEIVE_REPLY_SIZE, tag, &record->request);
            if (r != tp::kErrorSuccess && r != tp::kErrorIoPending)
                return BRDLNX_ERROR_RECEIVE;
            pending_.emplace(tag, std::move(record));
            receiveOutstanding_ = true;
            issued = tag;
        }
    }

    auto& clock = tp::Clock::Current();
    const auto deadline = clock.Now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock.Now()).count();
        std::shared_ptr<tp::IoRequest> done;
        const uint32_t w = device->WaitCompletion(left > 0 ? static_cast<uint32_t>(left) : 0, &done);
        if (w == tp::kErrorWaitTimeout)
            return 0;  // the receive stays issued; the next call waits for it
        if (w != tp::kErrorSuccess || !done) {
            // The queue failed (the stream was closed): the receive of this call goes, once
            // nothing can write into it any more.
            std::unique_ptr<Overlapped> record;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                auto it = pending_.find(issued);
                if (issued != 0 && it != pending_.end()) {
                    record = std::move(it->second);
                    pending_.erase(it);
                    receiveOutstanding_ = false;
                }
            }
            if (record && record->request && record->request->Result(nullptr) == tp::kErrorIoIncomplete) {
                device->Cancel(*record->request);
                WaitFinished({record->request});
            }
            return BRDLNX_ERROR_RECEIVE;
        }
        std::unique_ptr<Overlapped> record;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = pending_.find(done->Tag());
            // A hand-over that finished stays listed until Close; a completion of a record already
            // released is a leftover of an earlier stop.
            if (it == pending_.end() || it->second->kind != Overlapped::kReceive)
                continue;
            record = std::move(it->second);
            pending_.erase(it);
            receiveOutstanding_ = false;
        }
        uint32_t bytes = 0;
        const uint32_t result = done->Result(&bytes);
        if (result == tp::kErrorOperationAborted) {
            // A cancelled receive names no buffer.
            *got = true;
            *bufferAddress = 0;
            *status = 0;
            std::memset(imageInfo, 0, BRDLNX_IMAGE_INFO_SIZE);
            return 0;
        }
        if (result != tp::kErrorSuccess ||
            !brdlnx_parse_receive_info(record->reply.data(), bytes, bufferAddress, status, imageInfo))
            return BRDLNX_ERROR_RECEIVE;
        *got = true;
        return 0;
    }
}

uint32_t BRDLNXStream::SetParam(uint64_t value)
{
    const auto in = brdlnx_build_give_back(value);
    return Control(BRDLNX_IOCTL_GIVE_BACK, in.data(), static_cast<uint32_t>(in.size()), nullptr, 0,
                   BRDLNX_ERROR_GIVE_BACK);
}

uint32_t BRDLNXStream::ReadInfo(uint8_t* out)
{
    uint32_t bytes = 0;
    const uint32_t r = Control(BRDLNX_IOCTL_READ_INFO, nullptr, 0, out, BRDLNX_INFO_SIZE, BRDLNX_ERROR_INFO, &bytes);
    return r == 0 && bytes != BRDLNX_INFO_SIZE ? BRDLNX_ERROR_INFO : r;
}

uint32_t BRDLNXStream::GetInfo(uint8_t* out)
{
    uint32_t bytes = 0;
    const uint32_t r =
        Control(BRDLNX_IOCTL_STATISTICS, nullptr, 0, out, BRDLNX_INFO_SIZE, BRDLNX_ERROR_INFO, &bytes);
    // A short block would mix this reading with stale bytes of an earlier one.
    return r == 0 && bytes != BRDLNX_INFO_SIZE ? BRDLNX_ERROR_INFO : r;
}

uint32_t BRDLNXStream::Ioctl(uint32_t code)
{
    return Control(code, nullptr, 0, nullptr, 0, BRDLNX_ERROR_IOCTL);
}

uint16_t BRDLNXStream::Query(uint32_t value, uint32_t* code)
{
    const auto in = brdlnx_build_query(value);
    uint8_t out[BRDLNX_QUERY_OUT_SIZE] = {};
    uint32_t bytes = 0;
    *code = Control(BRDLNX_IOCTL_QUERY, in.data(), static_cast<uint32_t>(in.size()), out, sizeof out,
                    0, &bytes);
    uint16_t answer = 0;
    if (*code != 0 || !brdlnx_parse_query_answer(out, bytes, &answer))
        return 0;
    return answer;
}

uint32_t BRDLNXStream::CancelAll()
{
    std::shared_ptr<tp::DeviceHandle> device;
    std::vector<std::shared_ptr<tp::IoRequest>> requests;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!device_)
            return BRDLNX_ERROR_NO_DEVICE;
        cancelled_ = true;
        device = device_;
        for (const auto& entry : pending_)
            requests.push_back(entry.second->request);
    }
    // Returns once every request it ended has finished (none pending is no failure).
    device->CancelAll();
    WaitFinished(requests);
    return 0;
}
