/*
 * Builds the chain of GenTL handles from system to stream, each step using the handle the one
 * before it stored, and takes it down in reverse. An opening step that fails returns at once and
 * leaves the earlier handles in place, so the caller still has to call Close, which skips the
 * levels that are null. The register, buffer and event helpers work on these same handles and need
 * the matching level open. Buffers are announced here but not queued, and acquisition is not
 * started.
 */
#include "bench/support/consumer.h"

#include <arpa/inet.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstring>

using namespace GenTL;
using Clock = std::chrono::steady_clock;

namespace tess::bench {

double CpuSeconds()
{
    // RUSAGE_SELF covers all threads of this process but not its children, so work done in a
    // ChildProcess stays out of the figure.
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

namespace {

// Keeps the first failure of a series of calls.
void Keep(int32_t* first, int32_t result)
{
    if (*first == GC_ERR_SUCCESS && result != GC_ERR_SUCCESS)
        *first = result;
}

}  // namespace

bool Consumer::Open(size_t bufferSize, uint32_t bufferCount)
{
    using namespace std::chrono_literals;
    return OpenSystem() && OpenInterfaceWithCamera(10s) && OpenDevice() && OpenStream(bufferSize, bufferCount);
}

void Consumer::Close()
{
    CloseStream();
    CloseDevice();
    CloseInterface();
    CloseSystem();
}

bool Consumer::OpenSystem()
{
    BENCH_CHECK(GCInitLib());
    BENCH_CHECK(TLOpen(&system));
    bool8_t changed = 0;
    BENCH_CHECK(TLUpdateInterfaceList(system, &changed, 1000));
    return true;
}

bool Consumer::OpenInterfaceWithCamera(std::chrono::milliseconds limit, bool watch)
{
    uint32_t n = 0;
    BENCH_CHECK(TLGetNumInterfaces(system, &n));
    // The loop goes on only while `iface` is null, which CloseInterface restores after a fruitless
    // wait. The limit applies to each interface: with 10 s and three empty ones the search takes
    // about 30 s.
    for (uint32_t i = 0; i < n && iface == nullptr; ++i) {
        std::vector<char> id(256);
        size_t size = id.size();
        BENCH_CHECK(TLGetInterfaceID(system, i, id.data(), &size));
        BENCH_CHECK(TLOpenInterface(system, id.data(), &iface));
        if (watch)
            BENCH_CHECK(GCRegisterEvent(iface, EVENT_INTERFACE_ARRIVAL_REMOVAL, &arrivals));
        if (!WaitForDevice(limit))
            CloseInterface();
    }
    if (iface == nullptr) {
        std::fprintf(stderr, "no camera found\n");
        return false;
    }
    return true;
}

bool Consumer::WaitForDevice(std::chrono::milliseconds limit)
{
    const auto end = Clock::now() + limit;
    uint32_t devices = 0;
    // The list is updated at least once, even with a limit of zero, and the last update may run up
    // to 500 ms past the limit.
    do {
        bool8_t changed = 0;
        BENCH_CHECK(IFUpdateDeviceList(iface, &changed, 500));
        BENCH_CHECK(IFGetNumDevices(iface, &devices));
    } while (devices == 0 && Clock::now() < end);
    return devices > 0;
}

bool Consumer::OpenDevice()
{
    std::vector<char> id(256);
    size_t size = id.size();
    BENCH_CHECK(IFGetDeviceID(iface, 0, id.data(), &size));
    BENCH_CHECK(IFOpenDevice(iface, id.data(), DEVICE_ACCESS_CONTROL, &device));
    BENCH_CHECK(DevGetPort(device, &remote));
    return true;
}

bool Consumer::OpenStream(size_t bufferSize, uint32_t bufferCount)
{
    std::vector<char> id(256);
    size_t size = id.size();
    BENCH_CHECK(DevGetDataStreamID(device, 0, id.data(), &size));
    BENCH_CHECK(DevOpenDataStream(device, id.data(), &stream));
    for (uint32_t i = 0; i < bufferCount; ++i) {
        BUFFER_HANDLE b = nullptr;
        BENCH_CHECK(DSAllocAndAnnounceBuffer(stream, bufferSize, nullptr, &b));
        // Stored at once, so that if a later announcement fails CloseStream still revokes the ones
        // before it.
        buffers.push_back(b);
    }
    BENCH_CHECK(GCRegisterEvent(stream, EVENT_NEW_BUFFER, &event));
    return true;
}

int32_t Consumer::CloseStream()
{
    int32_t first = GC_ERR_SUCCESS;
    if (stream == nullptr)
        return first;
    // GenTL refuses to revoke a buffer that is still in a queue, so the queues are emptied first.
    Keep(&first, DSFlushQueue(stream, ACQ_QUEUE_ALL_DISCARD));
    for (BUFFER_HANDLE b : buffers)
        Keep(&first, DSRevokeBuffer(stream, b, nullptr, nullptr));
    buffers.clear();
    if (event != nullptr)
        Keep(&first, GCUnregisterEvent(stream, EVENT_NEW_BUFFER));
    event = nullptr;
    Keep(&first, DSClose(stream));
    stream = nullptr;
    return first;
}

int32_t Consumer::CloseDevice()
{
    int32_t first = GC_ERR_SUCCESS;
    if (device != nullptr)
        Keep(&first, DevClose(device));
    device = nullptr;
    // The port belongs to the device and has no close of its own; it is invalid once the device is
    // closed.
    remote = nullptr;
    return first;
}

int32_t Consumer::CloseInterface()
{
    int32_t first = GC_ERR_SUCCESS;
    if (iface == nullptr)
        return first;
    if (arrivals != nullptr)
        Keep(&first, GCUnregisterEvent(iface, EVENT_INTERFACE_ARRIVAL_REMOVAL));
    arrivals = nullptr;
    Keep(&first, IFClose(iface));
    iface = nullptr;
    return first;
}

int32_t Consumer::CloseSystem()
{
    int32_t first = GC_ERR_SUCCESS;
    if (system != nullptr)
        Keep(&first, TLClose(system));
    system = nullptr;
    // Runs even when `system` is null, which balances GCInitLib after a failed TLOpen.
    Keep(&first, GCCloseLib());
    return first;
}

bool Consumer::WriteRemote(uint32_t address, uint32_t value)
{
    const uint32_t wire = htonl(value);
    size_t size = sizeof wire;
    return GCWritePort(remote, address, &wire, &size) == GC_ERR_SUCCESS;
}

uint64_t Consumer::Info(BUFFER_HANDLE b, BUFFER_INFO_CMD command)
{
    INFO_DATATYPE type = 0;
    uint64_t value = 0;
    size_t size = sizeof value;
    if (DSGetBufferInfo(stream, b, command, &type, &value, &size) != GC_ERR_SUCCESS)
        return 0;
    // A flag fills only the first byte of `value`. Taking that byte alone gives 1 on a host of
    // either byte order; read whole on a big-endian one it would be 1 shifted left by 56. A failed
    // query also gives 0, so callers can't tell it from a real zero.
    if (size == 1) {
        uint8_t flag = 0;
        std::memcpy(&flag, &value, 1);
        return flag;
    }
    return value;
}

bool Consumer::ReadStreamPort(uint64_t address, void* value, size_t size)
{
    size_t got = size;
    return GCReadPort(stream, address, value, &got) == GC_ERR_SUCCESS && got == size;
}

int32_t Consumer::NextBuffer(uint64_t timeoutMs, BUFFER_HANDLE* buffer)
{
    uint8_t raw[16] = {};
    size_t size = sizeof raw;
    const int32_t r = EventGetData(event, raw, &size, timeoutMs);
    // The handle is the first member of the event's data. After a timeout or an error `*buffer`
    // keeps its old value.
    if (r == GC_ERR_SUCCESS)
        std::memcpy(buffer, raw, sizeof *buffer);
    return r;
}

int32_t Consumer::NextArrivalOrRemoval(uint64_t timeoutMs, uint32_t* kind, uint64_t* serial)
{
    uint8_t raw[24] = {};
    size_t size = sizeof raw;
    const int32_t r = EventGetData(arrivals, raw, &size, timeoutMs);
    if (r == GC_ERR_SUCCESS) {
        std::memcpy(kind, raw, sizeof *kind);
        // The serial value fills bytes 16 to 23, the end of the record; bytes 4 to 15 are not
        // used.
        std::memcpy(serial, raw + 16, sizeof *serial);
    }
    return r;
}

}  // namespace tess::bench
