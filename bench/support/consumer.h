// The GenTL consumer of the benchmarks: opens the module tree of one GigE camera through the
// exported functions (system, the first interface that lists a camera, the device with control
// access, its first data stream with announced buffers and a new-buffer event) and closes it again
// in the order a careful consumer does.
//
// Ownership: the consumer owns every handle it opened until the matching close; a close clears the
// handle whatever the call answered, so that nothing is closed twice.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "gentl/include/TessarineGenTL.h"

namespace tess::bench {

// Calls a GenTL function; on failure prints it with its code and makes the enclosing function
// return false.
#define BENCH_CHECK(call)                                                                   \
    do {                                                                                    \
        const int32_t r_ = (call);                                                          \
        if (r_ != GenTL::GC_ERR_SUCCESS) {                                                  \
            std::fprintf(stderr, "%s failed with %d\n", #call, static_cast<int>(r_));       \
            return false;                                                                   \
        }                                                                                   \
    } while (0)

// CPU seconds this process has used (user and system).
double CpuSeconds();

class Consumer {
public:
    GenTL::TL_HANDLE system = nullptr;
    GenTL::IF_HANDLE iface = nullptr;
    GenTL::EVENT_HANDLE arrivals = nullptr;  // the interface's arrival and removal event, when watched
    GenTL::DEV_HANDLE device = nullptr;
    GenTL::PORT_HANDLE remote = nullptr;
    GenTL::DS_HANDLE stream = nullptr;
    GenTL::EVENT_HANDLE event = nullptr;  // the stream's new-buffer event
    std::vector<GenTL::BUFFER_HANDLE> buffers;

    // The whole tree: system, an interface with a camera, device, stream with its buffers.
    bool Open(size_t bufferSize, uint32_t bufferCount);
    // Everything that is open, stream first, then GCCloseLib.
    void Close();

    // GCInitLib, TLOpen, TLUpdateInterfaceList.
    bool OpenSystem();
    // Opens the interfaces in turn until one lists a camera within `limit`; with `watch` its
    // arrival and removal event is registered before the first device list is made.
    bool OpenInterfaceWithCamera(std::chrono::milliseconds limit, bool watch = false);
    // Updates the open interface's device list until it lists a camera or `limit` passes.
    bool WaitForDevice(std::chrono::milliseconds limit);
    // The interface's first device, with control access, and its remote port.
    bool OpenDevice();
    // The device's first data stream, `bufferCount` buffers of `bufferSize` allocated and
    // announced, and its new-buffer event.
    bool OpenStream(size_t bufferSize, uint32_t bufferCount);

    // Each close returns the first failure of its calls (0 when all succeeded) and clears its
    // handles whatever they answered.
    // Flushes the queues, revokes the buffers, unregisters the new-buffer event, DSClose.
    int32_t CloseStream();
    int32_t CloseDevice();
    // Unregisters the arrival and removal event when it is watched, IFClose.
    int32_t CloseInterface();
    // TLClose, GCCloseLib.
    int32_t CloseSystem();

    // A camera register through the remote port (the camera's byte order on the wire).
    bool WriteRemote(uint32_t address, uint32_t value);
    // A buffer's information value (numbers and pointers; a flag reads 0 or 1).
    uint64_t Info(GenTL::BUFFER_HANDLE b, GenTL::BUFFER_INFO_CMD command);
    // A register of the stream's own port, `size` bytes in host order.
    bool ReadStreamPort(uint64_t address, void* value, size_t size);

    // The next buffer from the new-buffer event: 0 with *buffer set, or the wait's result.
    int32_t NextBuffer(uint64_t timeoutMs, GenTL::BUFFER_HANDLE* buffer);
    // The next arrival (kind 0) or removal (kind 1) notice with the camera's serial value.
    int32_t NextArrivalOrRemoval(uint64_t timeoutMs, uint32_t* kind, uint64_t* serial);
};

}  // namespace tess::bench
