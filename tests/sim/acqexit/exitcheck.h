// What the child programs of the acquisition-exit suite share: the check that runs after the
// producer's teardown at exit, and the consumer's steps from an opened device to a running
// acquisition that has delivered its first frame.
//
// The check is an exit handler registered before the producer is first called, so it runs after
// every object made from then on has been destroyed: the logger, the platform backends the
// producer reached, and everything else its first open and its acquisitions made. From then on no
// thread of the producer may still run. The simulated devices of a child are never destroyed, so that a thread
// left running meets nothing of the test's that has gone.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "gentl/include/TessarineGenTL.h"
#include "tests/support/threadstate.h"
#include "tools/gigesim/Registers.h"

namespace acqexit {

using tess::test::CountThreads;

inline size_t& ThreadsBefore()
{
    static size_t count = 0;  // trivially destroyed: read by the last exit handler
    return count;
}

inline void NoProducerThreadLeft()
{
    // A thread that was told to end may take a moment to get there; one that runs on stays.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (CountThreads() != ThreadsBefore() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (CountThreads() != ThreadsBefore()) {
        std::fprintf(stderr, "%zu threads still ran after the objects they use were torn down (%zu before the producer)\n",
                     CountThreads(), ThreadsBefore());
        std::fflush(stderr);
        _exit(1);
    }
}

// Call first in main, once the child's own threads (simulated devices) run.
inline void CheckAtExit()
{
    // A child that hangs (at exit or before) is ended by the alarm instead of holding its suite
    // until the time-out.
    alarm(120);
    // A sanitizer's run-time starts a thread of its own with the process's first thread.
    std::thread([] {}).join();
    ThreadsBefore() = CountThreads();
    std::atexit(NoProducerThreadLeft);
}

[[noreturn]] inline void Fail(const char* step, int32_t code)
{
    std::fprintf(stderr, "%s failed: %d\n", step, code);
    std::fflush(stderr);
    _exit(2);
}

#define ACQEXIT_CALL(expr)                                                                                         \
    do {                                                                                                           \
        const int32_t acqexitCode = (expr);                                                                        \
        if (acqexitCode != GenTL::GC_ERR_SUCCESS)                                                                  \
            acqexit::Fail(#expr, acqexitCode);                                                                     \
    } while (false)

// Through the exports of api (the .cti's, or the linked ones): opens the device's first stream,
// queues buffers of `payload` bytes, starts the acquisition, lets `startCamera` start the camera,
// and waits for the first frame, which goes back to the queue.
template <class Api, class StartCamera>
void StreamFirstFrame(Api& api, GenTL::DEV_HANDLE device, size_t payload, StartCamera startCamera)
{
    using namespace GenTL;
    char id[64] = {};
    size_t size = sizeof id;
    ACQEXIT_CALL(api.DevGetDataStreamID(device, 0, id, &size));
    DS_HANDLE stream = nullptr;
    ACQEXIT_CALL(api.DevOpenDataStream(device, id, &stream));
    for (int i = 0; i < 4; ++i) {
        BUFFER_HANDLE buffer = nullptr;
        ACQEXIT_CALL(api.DSAllocAndAnnounceBuffer(stream, payload, nullptr, &buffer));
        ACQEXIT_CALL(api.DSQueueBuffer(stream, buffer));
    }
    EVENT_HANDLE event = nullptr;
    ACQEXIT_CALL(api.GCRegisterEvent(stream, EVENT_NEW_BUFFER, &event));
    ACQEXIT_CALL(api.DSStartAcquisition(stream, ACQ_START_FLAGS_DEFAULT, ~uint64_t{0}));
    startCamera();
    struct {
        BUFFER_HANDLE buffer;
        void* user;
    } data = {};
    size = sizeof data;
    ACQEXIT_CALL(api.EventGetData(event, &data, &size, 10000));
    ACQEXIT_CALL(api.DSQueueBuffer(stream, data.buffer));
    std::puts("exiting with an acquisition running");
    std::fflush(stdout);
}

// A camera register through the remote port, in the camera's (big-endian) byte order.
template <class Api>
void WriteRemote(Api& api, GenTL::PORT_HANDLE port, uint64_t address, uint32_t value)
{
    const uint8_t bytes[4] = {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                              static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
    size_t size = sizeof bytes;
    ACQEXIT_CALL(api.GCWritePort(port, address, bytes, &size));
}

// The GigE image the children program: 320 x 240 Mono8.
constexpr uint32_t kGigEWidth = 320;
constexpr uint32_t kGigEHeight = 240;

// Through the exports of api: the library and the system opened (handed out through opened), the GigE camera with the serial
// number found on the interface and opened with control access, its image size programmed.
template <class Api>
void OpenGigECamera(Api& api, const char* interfaceId, const char* serial, GenTL::DEV_HANDLE* device,
                    GenTL::PORT_HANDLE* port, GenTL::TL_HANDLE* opened = nullptr)
{
    using namespace GenTL;
    namespace reg = tess::gigesim::reg;
    ACQEXIT_CALL(api.GCInitLib());
    TL_HANDLE system = nullptr;
    ACQEXIT_CALL(api.TLOpen(&system));
    if (opened != nullptr)
        *opened = system;
    bool8_t changed = 0;
    ACQEXIT_CALL(api.TLUpdateInterfaceList(system, &changed, 1000));
    IF_HANDLE iface = nullptr;
    ACQEXIT_CALL(api.TLOpenInterface(system, interfaceId, &iface));
    // Discovery finds the camera within a few passes.
    uint32_t count = 0;
    for (int tries = 0; count == 0 && tries < 100; ++tries) {
        if (tries > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ACQEXIT_CALL(api.IFUpdateDeviceList(iface, &changed, 200));
        ACQEXIT_CALL(api.IFGetNumDevices(iface, &count));
    }
    if (count == 0)
        Fail("finding the camera", -1);
    ACQEXIT_CALL(api.IFOpenDevice(iface, serial, DEVICE_ACCESS_CONTROL, device));
    ACQEXIT_CALL(api.DevGetPort(*device, port));
    WriteRemote(api, *port, reg::kWidth, kGigEWidth);
    WriteRemote(api, *port, reg::kHeight, kGigEHeight);
}

}  // namespace acqexit
