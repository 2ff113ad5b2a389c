// One stream of the GigE filter driver: the open driver device with its completion queue and the
// overlapped requests issued on it.
//
// The driver fills the image buffers handed to it (hand-over requests stay with the driver while it
// holds the buffer) and answers one receive request per finished image with a completion record
// naming the buffer. Every operation answers 0 or the failure code of the function interface
// (brdlnx.h).
//
// Ownership: made and held by the function interface's stream table (brdlnx.cpp) through a shared
// pointer, so a call that is still running keeps the object alive while another thread closes it.
// The request records live in the pending table until their request has finished and is released
// (a receive when its completion is taken, a hand-over when the stream is closed); a record is
// never freed while its request may still write into it.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "hal/src/brdlnxcodec.h"
#include "platform/DeviceIo.h"

class BRDLNXStream {
public:
    BRDLNXStream() = default;
    ~BRDLNXStream();
    BRDLNXStream(const BRDLNXStream&) = delete;
    BRDLNXStream& operator=(const BRDLNXStream&) = delete;

    // Opens the first driver device that opens (the light-weight filter first); with a
    // configuration block also attaches the completion queue and configures the stream.
    uint32_t Open(const uint8_t* params /* BRDLNX_PARAMS_SIZE bytes, or null */);
    // Closes the device (ending every request) and releases every request record.
    void Close();
    // Hands an image buffer to the driver.
    uint32_t Send(void* buffer, uint32_t size);
    // Waits up to timeoutMs for a finished image. *got false when none came in time (the receive
    // stays issued for the next call). A receive that was cancelled gives *got true with address 0.
    uint32_t Receive(uint32_t timeoutMs, bool* got, uint64_t* bufferAddress, uint32_t* status,
                     uint8_t* imageInfo /* BRDLNX_IMAGE_INFO_SIZE bytes */);
    // Gives a buffer back to the driver by its address.
    uint32_t SetParam(uint64_t value);
    uint32_t ReadInfo(uint8_t* out /* BRDLNX_INFO_SIZE bytes */);
    uint32_t GetInfo(uint8_t* out /* BRDLNX_INFO_SIZE bytes */);
    uint32_t Ioctl(uint32_t code);
    // The driver's answer; 0 when the request fails. *code as the other operations.
    uint16_t Query(uint32_t value, uint32_t* code);
    // Cancels every request issued on the stream and refuses new receives until the next Send:
    // once it returns the driver writes into no buffer and no completion record any more.
    uint32_t CancelAll();
    bool IsLwf() const { return lwf_; }

private:
    // One overlapped request and the area its answer lands in.
    struct Overlapped {
        enum Kind : uint32_t { kSend = 1, kReceive = 2 };
        uint32_t kind = 0;
        std::shared_ptr<tess::platform::IoRequest> request;
        std::array<uint8_t, BRDLNX_RECEIVE_REPLY_SIZE> reply{};
    };
    static std::unique_ptr<Overlapped> NewRecord();  // null when memory is short
    std::shared_ptr<tess::platform::DeviceHandle> Device() const;
    // A synchronous request; code 0 or failure.
    uint32_t Control(uint32_t request, const void* in, uint32_t inSize, void* out, uint32_t outSize,
                     uint32_t failure, uint32_t* returned = nullptr);

    mutable std::mutex mutex_;  // guards device_, port_, receiveOutstanding_, cancelled_ and pending_
    std::shared_ptr<tess::platform::DeviceHandle> device_;
    bool port_ = false;  // the completion queue is attached
    bool receiveOutstanding_ = false;
    bool cancelled_ = false;
    bool lwf_ = true;  // written by Open only
    // Issued and not yet released, by the tag the request carries.
    std::map<uint64_t, std::unique_ptr<Overlapped>> pending_;
    uint64_t nextTag_ = 1;
};
