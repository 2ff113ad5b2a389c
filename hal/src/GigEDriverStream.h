// The filter-driver path of a GigE stream channel: the driver is configured at set-up, fills the
// stream's buffers itself and reports each finished image; the channel's grab loop turns every
// report into a delivered HALBuffer. The channel operations of GigEStream.cpp call these when the
// camera record's filter-driver stream flag is set.
//
// The channel record owns the driver stream (driverStream, from set-up until close) and the grab
// loop (workerThread, from start until stop); the stream's records and callback are borrowed from
// start to stop.
#pragma once

#include <cstdint>

#include "hal/src/GigECamera.h"

struct HALGigEPktResendInfo;

// Set-up on the filter path: holds the stream port with a socket, fills driverParams and opens the
// driver stream (a stream left open by an earlier set-up is closed first).
uint32_t GigEDriverIsoInit(GigECameraInfo& record, uint64_t camera, uint32_t channel,
                           const HALGigEPktResendInfo& settings);
// The stream port set-up bound (host order).
uint16_t GigEDriverStreamPort(const IsoPrivateGigEInfo& c);
// Hands one buffer to the driver: HAL_OK, or HAL_MEMORY_ALLOC_ERROR.
uint32_t GigEDriverHandOver(IsoPrivateGigEInfo& c, HALBuffer& buffer);
// Starts the grab loop and returns once it runs (running must be set): HAL_OK or
// HAL_THREAD_CREATE_FAILED.
uint32_t GigEDriverStartGrab(IsoPrivateGigEInfo& c);
// Gives a delivered buffer back to the driver: HAL_OK, or HAL_MEMORY_ALLOC_ERROR.
uint32_t GigEDriverGiveBack(IsoPrivateGigEInfo& c, HALBuffer& buffer);
// The stop (running already cleared): the driver's stop request, every request of the stream
// cancelled, the grab loop joined. When it returns the driver writes into none of the buffers and
// no callback comes.
void GigEDriverStop(IsoPrivateGigEInfo& c);
// Closes the socket that held the stream port.
void GigEDriverCloseSocket(IsoPrivateGigEInfo& c);
// Closes the driver stream, if open.
void GigEDriverClose(IsoPrivateGigEInfo& c);

// The grab loop's handling of one finished image (exposed for tests): finds the buffer by its
// address, fills it from the 124-byte image description, reads and logs the driver statistics, and
// delivers it. False when no buffer of the acquisition has that address.
bool GigEDriverDeliver(IsoPrivateGigEInfo& c, uint64_t bufferAddress, uint32_t status, const uint8_t* imageInfo,
                       uint8_t* previousStats /* 257 bytes */);
