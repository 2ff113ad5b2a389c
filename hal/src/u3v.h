// The USB3 Vision transport: GenCP control transactions through the USB3 Vision camera driver,
// the register maps of a USB3 Vision camera, the stream channel (leader, payload pieces, trailer
// read straight into the consumer's buffers) and the event channel.
//
// The USB entry (usb.cpp) calls these for a camera whose record says it speaks USB3 Vision. Every
// operation takes the camera record that enumeration handed out; it borrows the record for the
// call (the stream and event operations keep their own records, below, until clean-up or
// unregistration).
#pragma once

#include <cstdint>

#include "hal/include/HalBuffer.h"
#include "hal/include/HalMutex.h"
#include "hal/include/HalStatus.h"

struct UsbCameraInfo;
struct U3VEventInfo;

namespace tess::platform {
class DeviceHandle;
class IoRequest;
}  // namespace tess::platform

// ---- Control channel ------------------------------------------------------------------------

// One READMEM transaction: size bytes at address into buffer (only the low 16 bits of size go on
// the wire). HAL_OK with the bytes in the buffer; the buffer is written only on HAL_OK.
// HAL_INVALID_ARGUMENT for a null camera, HAL_STATUS_CAMERA_MUTEX_FAILED (41) when the camera
// mutex cannot be taken, HAL_INVALID_DEVICE when the device path cannot be opened,
// HAL_DRIVER_IO_FAILED, HAL_TIMEOUT, HAL_INVALID_DATA (GenCP status not success) or
// HAL_READ_INCOMPLETE (wrong acknowledge).
uint32_t U3VReadMem(UsbCameraInfo* camera, uint64_t address, void* buffer, uint32_t size);
// One WRITEMEM transaction; the failures of U3VReadMem, with HAL_WRITE_FAILED for a wrong
// acknowledge.
uint32_t U3VWriteMem(UsbCameraInfo* camera, uint64_t address, const void* buffer, uint32_t size);

// Waits up to timeoutMs (HAL_WAIT_INFINITE: without limit) for the camera mutex; true when
// acquired (also when its previous owner died holding it).
bool U3VLockCameraMutex(HALMutexHandle mutex, uint32_t timeoutMs);

// The register maps, read once per record and then answered from the record's caches.
uint32_t U3VGetSbrmAddress(UsbCameraInfo* camera, uint64_t* address);
uint32_t U3VGetSirmAddress(UsbCameraInfo* camera, uint32_t* address);  // the low 32 bits
uint32_t U3VGetEirmAddress(UsbCameraInfo* camera, uint64_t* address);
// True when the camera's U3VCP capability says it has an event interface; false when a read fails.
bool U3VIsEventChannelSupported(UsbCameraInfo* camera);

// The camera's identity in the outputs of the camera-driver identity query. vendorSize and
// modelSize: in the buffer sizes (at least 64), out the text lengths. HAL_INVALID_ARGUMENT for a
// null camera or output.
uint32_t U3VReadDeviceInfo(UsbCameraInfo* camera, uint32_t* commandRegsBase, uint32_t* vendorId,
                           uint32_t* chipIdLow, uint32_t* unitSwVersion, uint32_t* unitDependentValue,
                           char* vendorText, char* modelText, uint32_t* vendorSize, uint32_t* modelSize);

// The 32-bit prefix of a four-character text, in network order ("U3VC" lies in memory as 'U', '3',
// 'V', 'C'); 0 for a null text.
uint32_t U3VMakePrefix(const char* text);

// Cancels exactly one overlapped request of the handle; returns non-zero when it was cancelled
// and 0 otherwise (no handle, not pending).
uint32_t CancelIoSafe(tess::platform::DeviceHandle* handle, const tess::platform::IoRequest& request);

// ---- Stream channel -------------------------------------------------------------------------

// Opens the stream handle, sizes the transfer pieces from the camera's payload (the resources'
// buffer size when the camera does not say) and resets the stream endpoint. HAL_OK, HAL_FAILED
// (no handle), HAL_BUFFER_TOO_SMALL (the camera's payload exceeds the buffers) or
// HAL_INVALID_ARGUMENT.
uint32_t U3VIsoInit(UsbCameraInfo* camera, IsoResources* resources);
// Posts the reads of every record of the array, starts the grab thread and enables the camera's
// stream. The callback runs on the grab thread with each finished record.
uint32_t U3VIsoStart(UsbCameraInfo* camera, HALBufferArray* buffers, HalBufferCallback callback,
                     void* context);
// Posts a delivered record's reads again. HAL_OK also when the record is still queued;
// HAL_DRIVER_IO_FAILED after a stop or when a read cannot be posted.
uint32_t U3VIsoRequeueBuffer(UsbCameraInfo* camera, HALBuffer* buffer);
// Disables the camera's stream and refuses further requeues; the status of the disable write.
uint32_t U3VIsoStop(UsbCameraInfo* camera);
// Ends the grab thread, ends every read (waiting until each has finished) and closes the stream
// handle, whatever the stop answered. HAL_OK.
uint32_t U3VIsoCleanup(UsbCameraInfo* camera, IsoResources resources);
// After the stop: true while a started stream may still use its buffer records (a read is still
// posted). Once every read has finished (the camera is gone) it waits until the grab thread has
// let go of the records it held (it ended, or it waits for a queued record that cannot come any
// more) and answers false; false too without a started stream.
bool U3VIsoHoldsRecords(UsbCameraInfo* camera);
// Halts and clears the camera's stream endpoint. HAL_OK.
uint32_t U3VResetStreamEndpoint(UsbCameraInfo* camera);
uint32_t U3VResetStreamEndpointChecked(UsbCameraInfo* camera);  // HAL_INVALID_HANDLE for null
// Writes the stream-enable bit of the camera's SI control register.
uint32_t U3VSetStreamEnable(UsbCameraInfo* camera, bool on);
// The number of pieces of pieceSize that cover size (0 for a piece size of 0).
uint32_t U3VPieceCount(uint64_t size, uint64_t pieceSize);

// ---- Event channel --------------------------------------------------------------------------

// Enables the camera's event channel and starts its event thread; *event receives the event
// record (owned by the caller until U3VUnregisterEvent). HAL_NOT_SUPPORTED without an event
// interface.
uint32_t U3VRegisterEvent(UsbCameraInfo* camera, U3VEventInfo** event);
// Ends the event thread, ends every read and deletes the record. HAL_FAILED (record kept) when the
// event handle cannot be closed.
uint32_t U3VUnregisterEvent(UsbCameraInfo* camera, U3VEventInfo* event);
// Takes the oldest received event into buffer (*size: in its capacity, out the event's size);
// timeoutMs all ones waits without limit. HAL_TIMEOUT, HAL_OPERATION_ABORTED (killed),
// HAL_BUFFER_INVALID (buffer too small; the event stays queued).
uint32_t U3VEventWait(U3VEventInfo* event, void* buffer, uint64_t* size, uint64_t timeoutMs);
// Wakes a waiting U3VEventWait and ends the event thread's reception.
uint32_t U3VEventKill(U3VEventInfo* event);
// Discards every received event.
uint32_t U3VEventFlush(U3VEventInfo* event);
uint32_t U3VGetEventMaxSize(U3VEventInfo* event, uint64_t* size);
// The event id of a received event packet; HAL_INVALID_ARGUMENT for a null or short packet.
uint32_t U3VGetEventId(const void* packet, uint64_t packetSize, uint64_t* id);
// The command-specific data of a received event packet (from offset 12, its length from the
// packet's length field); HAL_INVALID_ARGUMENT for a null or short packet.
uint32_t U3VGetEventData(const void* packet, uint64_t packetSize, const void** data, uint64_t* dataSize);
