// GigE Vision streaming in the HAL: the stream channels of a camera (set-up, start, buffer
// hand-back, stop), their statistics and the packet-size probe.
//
// A stream channel is served on a UDP socket of this host: the HAL assembles images from the GVSP
// packets itself and asks the camera for lost packets (packet resend, with the settings of the
// host interface through which the camera is reached, HAL_GigEGetPktResendConfig). One stream
// thread per channel receives, checks and places every packet; the buffer-done callback comes on
// that thread, once for every buffer it finished, with HAL_OK (complete) or
// HAL_IMAGE_CONSISTENCY_ERROR (incomplete: the record's incomplete flag and status flags say what
// was missing, bytesReceived what was placed, payloadSize what the block carried).
//
// When the host has the GigE filter driver, set-up chooses it instead (for every channel of the
// camera): the driver fills the buffers handed to it and reports each finished image, which the
// channel's grab loop delivers the same way; the driver's statistics reach HAL_GigEGetStreamStats.
//
// One acquisition, as the GigE data stream drives it (camera: the handle of HalGigE.h):
//     HAL_GigEIsoInitStream(camera, channel, &resources);   // socket bound; word 3 size, word 4 count
//     HAL_GigEIsoStartStream(camera, channel, array, callback, context);  // camera programmed, thread runs
//     HAL_GigEIsoRequeueStreamBuffer(camera, channel, record);            // for every buffer given back
//     HAL_GigEIsoStopStream(camera, channel);       // thread joined: no callback after it returns
//     HAL_GigEIsoCleanupStream(camera, channel);    // the filter-driver stream, when there is one
// These calls of one channel come one at a time (the requeue beside the running stream thread).
// Results are HAL statuses.
#pragma once

#include <cstdint>

#include "hal/include/HalBuffer.h"
#include "hal/include/HalGigE.h"

// Stream channels of a camera that have a record (the bootstrap registers describe four).
constexpr uint32_t HAL_GIGE_STREAM_CHANNELS = 4;

// A copy of a stream channel's statistics: the filter driver's counts, or on the socket path the
// channel's own counts in the same fields.
struct StreamStats {
    uint64_t field1 = 0;
    uint64_t field2 = 0;   // missed packets
    uint64_t field3 = 0;   // corrupted packets
    uint64_t field4 = 0;
    uint32_t field5 = 0;
    uint64_t field6 = 0;
    uint32_t field7 = 0;
    uint64_t field8 = 0;   // images missing their leader or trailer
    uint64_t field9 = 0;   // images dropped for want of a buffer, or of which no packet came
    uint64_t field10 = 0;
    uint32_t field11 = 0;
    uint64_t field12 = 0;  // retransmitted packets
    uint64_t field13 = 0;  // retransmit failures
};

// Set-up for one acquisition: reads the channel's packet size, sizes the image from the resources
// (word 3 buffer size, word 4 buffer count), chooses the path, opens and binds the stream socket.
uint32_t HAL_GigEIsoInit(uint64_t camera, uint32_t channel, const IsoResources* resources);
// Hands the buffers over, programs the camera's stream channel registers (unless the camera is
// opened as a multicast receiver) and starts the stream thread. A failed start leaves nothing
// open behind it.
uint32_t HAL_GigEIsoStart(uint64_t camera, uint32_t channel, HALBufferArray* buffers, HalBufferCallback bufferDone,
                          void* context);
// Gives one finished buffer back for filling (a buffer already waiting is not added twice).
uint32_t HAL_GigEIsoRequeueBuffer(uint64_t camera, uint32_t channel, HALBuffer* buffer);
// Stops the channel: joins its thread, closes the camera's channel (SCP 0), frees the socket and
// the packet slots. Blocks in flight are dropped without a callback. Always HAL_OK.
uint32_t HAL_GigEIsoCleanup(uint64_t camera, uint32_t channel);
// Closes the channel's filter-driver stream when the camera streams through the driver. HAL_OK.
uint32_t HAL_GigEIsoCloseDriverStream(uint64_t camera, uint32_t channel);

// The pass-through entries of the GigE data stream.
uint32_t HAL_GigEIsoInitStream(uint64_t camera, uint32_t channel, const IsoResources* resources);
uint32_t HAL_GigEIsoStartStream(uint64_t camera, uint32_t channel, HALBufferArray* buffers,
                                HalBufferCallback bufferDone, void* context);
uint32_t HAL_GigEIsoRequeueStreamBuffer(uint64_t camera, uint32_t channel, HALBuffer* buffer);
uint32_t HAL_GigEIsoStopStream(uint64_t camera, uint32_t channel);       // HAL_GigEIsoCleanup
uint32_t HAL_GigEIsoCleanupStream(uint64_t camera, uint32_t channel);    // HAL_GigEIsoCloseDriverStream

// A copy of the channel's statistics; HAL_INVALID_ARGUMENT for a null record.
uint32_t HAL_GigEGetStreamStats(uint64_t camera, uint32_t channel, StreamStats* stats);

// What the socket path of a channel counted in its current or last acquisition, by kind: values[k]
// for the kinds 0 to count - 1 of the receive path's counts (packets, blocks complete and
// incomplete, resend requests, and each kind of dropped packet; hal/src/gvspassembler.h names them).
uint32_t HAL_GigEGetStreamCounters(uint64_t camera, uint32_t channel, uint64_t* values, uint32_t count);

// The largest stream packet size that reaches this host from the camera (16000, 9000, 7000, 4000,
// 1500, 1440 or 576). HAL_OK with the size; HAL_FAILED when none arrived; HAL_INVALID_DEVICE for a
// camera in updater mode; HAL_DEVICE_BUSY while channel 0 streams; 39 when control access cannot
// be taken or given back.
uint32_t HAL_GigEProbePacketSize(uint64_t camera, uint32_t* size);
