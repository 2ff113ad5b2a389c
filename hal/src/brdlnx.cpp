// The GigE filter driver's function interface over BRDLNXStream: the per-thread last error, the
// table of open streams and the presence probes.
#include "hal/src/brdlnx.h"

#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "hal/src/brdlnxstream.h"
#include "hal/src/halstart.h"

namespace {

// Per-thread last error of the function interface; guarded by the HAL lock. Never destroyed, like
// the table below: either may first be made after an earlier acquisition set up the stop of
// running acquisitions at exit, which then runs after their teardown; the filter driver's grab
// loop and its stop use both.
std::map<std::thread::id, uint32_t>& LastErrors()
{
    static auto* const errors = new std::map<std::thread::id, uint32_t>;
    return *errors;
}

// The open streams by handle. A call takes its own share of the stream, so a stream closed by
// another thread meanwhile stays alive until the call returns.
struct StreamTable {
    std::mutex mutex;  // guards streams and queryStream
    std::map<void*, std::shared_ptr<BRDLNXStream>> streams;
    std::shared_ptr<BRDLNXStream> queryStream;  // BRDLNXQuery's, kept to the end once made
};

StreamTable& Streams()
{
    static StreamTable* const table = new StreamTable;
    return *table;
}

std::shared_ptr<BRDLNXStream> Find(void* handle)
{
    auto& table = Streams();
    std::lock_guard<std::mutex> lock(table.mutex);
    auto it = table.streams.find(handle);
    return it == table.streams.end() ? nullptr : it->second;
}

// 1, or 0 with code as the thread's last error.
uint32_t Result(uint32_t code)
{
    if (code == 0)
        return 1;
    BRDLNXSetLastError(code);
    return 0;
}

// Runs op on the stream behind handle: 1, or 0 with the code as last error (1 for no stream).
template <class Op>
uint32_t OnStream(void* handle, Op op)
{
    BRDLNXSetLastError(0);
    const auto stream = Find(handle);
    return Result(stream ? op(*stream) : BRDLNX_ERROR_NO_DEVICE);
}

}  // namespace

void BRDLNXSetLastError(uint32_t code)
{
    std::lock_guard<std::mutex> lock(HAL_GetLock());
    LastErrors()[std::this_thread::get_id()] = code;
}

void BRDLNXForgetThread()
{
    std::lock_guard<std::mutex> lock(HAL_GetLock());
    LastErrors().erase(std::this_thread::get_id());
}

uint32_t BRDLNXGetLastError()
{
    std::lock_guard<std::mutex> lock(HAL_GetLock());
    const auto it = LastErrors().find(std::this_thread::get_id());
    return it == LastErrors().end() ? 0 : it->second;
}

uint32_t BRDLNXIsDriverPresent()
{
    BRDLNXSetLastError(0);
    BRDLNXStream stream;
    const uint32_t code = stream.Open(nullptr);
    stream.Close();
    return Result(code);
}

uint32_t BRDLNXIsLwf()
{
    BRDLNXSetLastError(0);
    BRDLNXStream stream;
    const uint32_t code = stream.Open(nullptr);
    const bool lwf = stream.IsLwf();
    stream.Close();
    if (code != 0)
        return Result(code);
    return lwf ? 1 : 0;
}

uint32_t BRDLNXOpenStream(const uint8_t* params, void** handle)
{
    BRDLNXSetLastError(0);
    if (handle != nullptr)
        *handle = nullptr;
    std::shared_ptr<BRDLNXStream> stream;
    try {
        stream = std::make_shared<BRDLNXStream>();
    } catch (const std::bad_alloc&) {
        return Result(BRDLNX_ERROR_ALLOC);
    }
    // Without a block the driver would stream with whatever it was set to last.
    const uint32_t code = params == nullptr || handle == nullptr ? BRDLNX_ERROR_CONFIGURE : stream->Open(params);
    if (code != 0) {
        stream->Close();
        return Result(code);
    }
    auto& table = Streams();
    std::lock_guard<std::mutex> lock(table.mutex);
    table.streams.emplace(stream.get(), stream);
    *handle = stream.get();
    return 1;
}

uint32_t BRDLNXCloseStream(void* handle)
{
    BRDLNXSetLastError(0);
    std::shared_ptr<BRDLNXStream> stream;
    {
        auto& table = Streams();
        std::lock_guard<std::mutex> lock(table.mutex);
        auto it = table.streams.find(handle);
        if (it != table.streams.end()) {
            stream = std::move(it->second);
            table.streams.erase(it);
        }
    }
    if (!stream)
        return Result(BRDLNX_ERROR_NO_DEVICE);
    stream->Close();
    return 1;
}

uint32_t BRDLNXSend(void* handle, void* buffer, uint32_t size)
{
    return OnStream(handle, [&](BRDLNXStream& s) { return s.Send(buffer, size); });
}

uint32_t BRDLNXReceive(void* handle, uint32_t timeoutMs, uint64_t* bufferAddress, uint32_t* status,
                       uint8_t* imageInfo)
{
    return OnStream(handle, [&](BRDLNXStream& s) {
        if (bufferAddress == nullptr || status == nullptr || imageInfo == nullptr)
            return BRDLNX_ERROR_RECEIVE;
        bool got = false;
        const uint32_t code = s.Receive(timeoutMs, &got, bufferAddress, status, imageInfo);
        return code != 0 ? code : got ? 0 : BRDLNX_ERROR_TIMEOUT;
    });
}

uint32_t BRDLNXSetParam(void* handle, uint64_t value)
{
    return OnStream(handle, [&](BRDLNXStream& s) { return s.SetParam(value); });
}

uint32_t BRDLNXGetInfo(void* handle, uint8_t* out)
{
    return OnStream(handle, [&](BRDLNXStream& s) { return out == nullptr ? BRDLNX_ERROR_INFO : s.GetInfo(out); });
}

uint32_t BRDLNXIoctl(void* handle, uint32_t code)
{
    return OnStream(handle, [&](BRDLNXStream& s) { return s.Ioctl(code); });
}

uint32_t BRDLNXReadInfo(void* handle, uint8_t* out)
{
    return OnStream(handle, [&](BRDLNXStream& s) { return out == nullptr ? BRDLNX_ERROR_INFO : s.ReadInfo(out); });
}

uint32_t BRDLNXCancel(void* handle)
{
    return OnStream(handle, [&](BRDLNXStream& s) { return s.CancelAll(); });
}

uint16_t BRDLNXQuery(uint32_t value)
{
    std::shared_ptr<BRDLNXStream> stream;
    {
        auto& table = Streams();
        std::lock_guard<std::mutex> lock(table.mutex);
        if (!table.queryStream) {
            try {
                table.queryStream = std::make_shared<BRDLNXStream>();
            } catch (const std::bad_alloc&) {
                return 0;
            }
            table.queryStream->Open(nullptr);
        }
        stream = table.queryStream;
    }
    uint32_t code = 0;
    return stream->Query(value, &code);
}
