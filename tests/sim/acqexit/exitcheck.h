// What the child programs of the acquisition-exit suite share: the check that runs after the
// producer's teardown at exit, and the consumer's steps from an opened device to a running
// acquisition that has delivered its first frame.
//
// The check is an exit handler registered first thing in main, so it runs after every object made
// from then on has been destroyed: the logger, the platform backends the producer reached, and
// everything else its first open and its acquisitions made. From then on no thread of the
// producer may still run. The simulated devices of a child are never destroyed, so that a thread
// left running meets nothing of the test's that has gone.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "gentl/include/TessarineGenTL.h"

namespace acqexit {

inline size_t CountThreads()
{
    size_t n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

inline size_t& ThreadsBefore()
{
    static size_t count = 0;  // trivially destroyed: read by the last exit handler
    return count;
}

inline void NoProducerThreadLeft()
{
    // A joined thread may stay listed for a moment after its join returned; one still running
    // stays listed.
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
    // A child that hangs at exit ends here instead of holding its suite until the time-out.
    alarm(120);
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

}  // namespace acqexit
