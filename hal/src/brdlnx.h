// The GigE filter driver's function interface. Each operation answers 1 (true) on success and 0 on
// failure and keeps the failure's code as the calling thread's last error (BRDLNXGetLastError);
// every operation except BRDLNXGetLastError and BRDLNXQuery first sets it to 0.
//
// A stream handle is the address of a BRDLNXStream (brdlnxstream.h) made by BRDLNXOpenStream and
// released by BRDLNXCloseStream. A handle that names no open stream fails with code 1.
#pragma once

#include <cstdint>

// The driver devices, tried in this order: the lightweight filter, then the other filter driver.
constexpr const char* BRDLNX_LWF_PATH = "\\\\.\\KdxLwf";
constexpr const char* BRDLNX_GIGE_PATH = "\\\\.\\KDXGIGE";

// Last-error codes.
constexpr uint32_t BRDLNX_ERROR_NO_DEVICE = 1;   // neither device opens, or the stream has no device
constexpr uint32_t BRDLNX_ERROR_CONFIGURE = 2;
constexpr uint32_t BRDLNX_ERROR_PORT = 3;        // the completion queue cannot be attached
constexpr uint32_t BRDLNX_ERROR_ALLOC = 4;       // a request record cannot be had
constexpr uint32_t BRDLNX_ERROR_SEND = 5;        // the hand-over request failed
constexpr uint32_t BRDLNX_ERROR_RECEIVE = 6;     // the receive request or its wait failed
constexpr uint32_t BRDLNX_ERROR_INFO = 7;        // an information or statistics request failed
constexpr uint32_t BRDLNX_ERROR_TIMEOUT = 8;     // no finished image within the time-out
constexpr uint32_t BRDLNX_ERROR_GIVE_BACK = 9;
constexpr uint32_t BRDLNX_ERROR_IOCTL = 100;     // a request with the caller's code failed

// 1 when a driver device opens.
uint32_t BRDLNXIsDriverPresent();
// 1 when the device that opens is the lightweight filter; 0 otherwise or when none opens.
uint32_t BRDLNXIsLwf();
// The calling thread's last error of this interface (0 when none was recorded).
uint32_t BRDLNXGetLastError();
// Records the calling thread's last error.
void BRDLNXSetLastError(uint32_t code);
// Drops the calling thread's entry (a thread of the library that is about to end).
void BRDLNXForgetThread();

// Opens a stream configured with the 154-byte block; *stream gets its handle (null on failure).
uint32_t BRDLNXOpenStream(const uint8_t* params, void** stream);
// Closes the stream (ending every request it issued) and releases its handle.
uint32_t BRDLNXCloseStream(void* stream);
// Hands an image buffer of size bytes to the driver; it stays the driver's until the stream is
// cancelled or closed.
uint32_t BRDLNXSend(void* stream, void* buffer, uint32_t size);
// Waits up to timeoutMs for a finished image: its buffer's address, image status and the 124-byte
// image description. 0 with last error 8 when none came in time.
uint32_t BRDLNXReceive(void* stream, uint32_t timeoutMs, uint64_t* bufferAddress, uint32_t* status,
                       uint8_t* imageInfo);
// Gives a buffer back to the driver by its address.
uint32_t BRDLNXSetParam(void* stream, uint64_t value);
// The statistics block (257 bytes).
uint32_t BRDLNXGetInfo(void* stream, uint8_t* out);
// A request with the given code and no data.
uint32_t BRDLNXIoctl(void* stream, uint32_t code);
// The information block (257 bytes).
uint32_t BRDLNXReadInfo(void* stream, uint8_t* out);
// The driver's answer to a query on a process-wide stream opened at first use; 0 when it fails.
// Leaves the last error alone.
uint16_t BRDLNXQuery(uint32_t value);
// Cancels every request of the stream and refuses further receives until the next hand-over: when
// it returns the driver writes into none of the stream's buffers any more (the channel stop).
uint32_t BRDLNXCancel(void* stream);
