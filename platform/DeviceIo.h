// Device I/O by device path (in place of CreateFile, DeviceIoControl, overlapped I/O, completion
// ports and CancelIo): the maker's drivers are reached by opening their device path ("\\.\KdxLwf",
// "\\.\KDXGIGE", a USB camera's interface path) and sending control requests of byte buffers.
//
// On a Linux host no such device exists: every open fails with kErrorFileNotFound.
//
// Overlapped requests. Submit hands the device a request; its output buffer belongs to the request
// until the request has finished: completed by the device, or ended after a cancel (Cancel,
// CancelAll) or a Close. As with overlapped I/O, a cancel only asks for the end: Cancel, CancelAll
// and Close return at once, and each request they asked to end finishes later with its own status
// (kErrorOperationAborted, or the device's result when the device completed it first). Until then
// the device may still write into its output. So the submitter waits for every request it
// submitted (IoRequest::Wait) before it reuses or frees the request's buffers, and keeps its
// IoRequest until then. A request that finished stays readable through its IoRequest.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/Errors.h"
#include "platform/Service.h"

namespace tess::platform {

// Access and share values of an open, as Windows numbers them (the simulated devices may check them).
enum : uint32_t {
    kAccessGenericRead = 0x80000000u,
    kAccessGenericWrite = 0x40000000u,
    kAccessSynchronize = 0x00100000u,
    kAccessReadAttributes = 0x00000080u,
    kShareRead = 1,
    kShareWrite = 2,
};

struct OpenParams {
    uint32_t access = kAccessGenericRead | kAccessGenericWrite;
    uint32_t share = kShareRead | kShareWrite;
    bool overlapped = false;
};

// One overlapped request as its submitter sees it. Shared by the submitter and the device.
class IoRequest {
public:
    virtual ~IoRequest() = default;
    // Waits up to timeoutMs (kInfinite: without limit) for the request to finish; true when it has.
    virtual bool Wait(uint32_t timeoutMs) = 0;
    // kErrorIoIncomplete while the request is pending; once finished, 0 or the request's error
    // (kErrorOperationAborted when cancelled or closed), with *bytes the bytes written to its output.
    virtual uint32_t Result(uint32_t* bytes) const = 0;
    // The value the submitter gave.
    virtual uint64_t Tag() const = 0;
};

// An open device. Closing (Close or destruction) asks for the end of every pending request of the
// handle, as a cancel does.
// Its operations may be called from several threads at once.
class DeviceHandle {
public:
    virtual ~DeviceHandle() = default;

    virtual const std::string& Path() const = 0;

    // A synchronous request: input bytes in, the device's answer copied into out (at most outSize
    // bytes; *returned = bytes written). Returns 0 or the device's Windows error; a device answer
    // larger than outSize writes nothing and fails with kErrorInsufficientBuffer.
    virtual uint32_t Control(uint32_t code, const void* in, uint32_t inSize, void* out, uint32_t outSize,
                             uint32_t* returned) = 0;

    // An overlapped request (the handle must be opened overlapped, else kErrorInvalidParameter).
    // The input is copied at once; out must stay valid until the request has finished. Returns
    // kErrorIoPending with *request set, 0 when the device answered at once (*request set, finished),
    // or an error (no request).
    virtual uint32_t Submit(uint32_t code, const void* in, uint32_t inSize, void* out, uint32_t outSize,
                            uint64_t tag, std::shared_ptr<IoRequest>* request) = 0;

    // Asks for the end of one pending request of this handle: 0, or kErrorNotFound when it is not
    // pending here. The request finishes later (see above).
    virtual uint32_t Cancel(const IoRequest& request) = 0;
    // Asks for the end of every pending request of this handle: 0, or kErrorNotFound when none was
    // pending. The requests finish later.
    virtual uint32_t CancelAll() = 0;

    // From now on every request of this handle that finishes (also by cancelling) is queued for
    // WaitCompletion, in finishing order (the completion port of the handle).
    virtual uint32_t AttachCompletionQueue() = 0;
    // Takes the next finished request from the queue, waiting up to timeoutMs: 0 with *request set;
    // kErrorWaitTimeout; kErrorInvalidHandle after Close or without a queue.
    virtual uint32_t WaitCompletion(uint32_t timeoutMs, std::shared_ptr<IoRequest>* request) = 0;

    // Asks for the end of every pending request and closes the handle; later operations fail with
    // kErrorInvalidHandle.
    virtual void Close() = 0;
};

class DeviceIo : public Service<DeviceIo> {
public:
    static DeviceIo& Linux();
    virtual ~DeviceIo() = default;

    // Opens an existing device by its path (letter case ignored): 0 with *handle set, or an error
    // (kErrorFileNotFound when no device has the path).
    virtual uint32_t Open(const std::string& path, const OpenParams& params,
                          std::unique_ptr<DeviceHandle>* handle) = 0;
};

}  // namespace tess::platform
