// The USB3 Vision control channel. Until the USB camera record is part of the library, every
// operation answers HAL_NOT_SUPPORTED.
#include "hal/src/u3v.h"

uint32_t U3VReadMem(UsbCameraInfo*, uint64_t, void*, uint32_t) { return HAL_NOT_SUPPORTED; }
uint32_t U3VWriteMem(UsbCameraInfo*, uint64_t, const void*, uint32_t) { return HAL_NOT_SUPPORTED; }
bool U3VLockCameraMutex(HALMutexHandle mutex, uint32_t timeoutMs) { return HAL_LockMutex(mutex, timeoutMs); }
uint32_t U3VGetSbrmAddress(UsbCameraInfo*, uint64_t*) { return HAL_NOT_SUPPORTED; }
uint32_t U3VGetSirmAddress(UsbCameraInfo*, uint32_t*) { return HAL_NOT_SUPPORTED; }
uint32_t U3VGetEirmAddress(UsbCameraInfo*, uint64_t*) { return HAL_NOT_SUPPORTED; }
bool U3VIsEventChannelSupported(UsbCameraInfo*) { return false; }
uint32_t U3VReadDeviceInfo(UsbCameraInfo*, uint32_t*, uint32_t*, uint32_t*, uint32_t*, uint32_t*, char*, char*,
                           uint32_t*, uint32_t*)
{
    return HAL_NOT_SUPPORTED;
}
uint32_t U3VMakePrefix(const char*) { return 0; }
uint32_t CancelIoSafe(tess::platform::DeviceHandle*, const tess::platform::IoRequest&) { return 0; }

uint32_t U3VIsoInit(UsbCameraInfo*, IsoResources*) { return HAL_NOT_SUPPORTED; }
uint32_t U3VIsoStart(UsbCameraInfo*, HALBufferArray*, HalBufferCallback, void*) { return HAL_NOT_SUPPORTED; }
uint32_t U3VIsoRequeueBuffer(UsbCameraInfo*, HALBuffer*) { return HAL_NOT_SUPPORTED; }
uint32_t U3VIsoStop(UsbCameraInfo*) { return HAL_NOT_SUPPORTED; }
uint32_t U3VIsoCleanup(UsbCameraInfo*, IsoResources) { return HAL_NOT_SUPPORTED; }
uint32_t U3VResetStreamEndpoint(UsbCameraInfo*) { return HAL_NOT_SUPPORTED; }
uint32_t U3VResetStreamEndpointChecked(UsbCameraInfo*) { return HAL_NOT_SUPPORTED; }
uint32_t U3VSetStreamEnable(UsbCameraInfo*, bool) { return HAL_NOT_SUPPORTED; }
uint32_t U3VPieceCount(uint64_t size, uint64_t pieceSize)
{
    return pieceSize == 0 ? 0 : static_cast<uint32_t>((size + pieceSize - 1) / pieceSize);
}

uint32_t U3VRegisterEvent(UsbCameraInfo*, U3VEventInfo**) { return HAL_NOT_SUPPORTED; }
uint32_t U3VUnregisterEvent(UsbCameraInfo*, U3VEventInfo*) { return HAL_NOT_SUPPORTED; }
uint32_t U3VEventWait(U3VEventInfo*, void*, uint64_t*, uint64_t) { return HAL_NOT_SUPPORTED; }
uint32_t U3VEventKill(U3VEventInfo*) { return HAL_NOT_SUPPORTED; }
uint32_t U3VEventFlush(U3VEventInfo*) { return HAL_NOT_SUPPORTED; }
uint32_t U3VGetEventMaxSize(U3VEventInfo*, uint64_t*) { return HAL_NOT_SUPPORTED; }
uint32_t U3VGetEventId(const void*, uint64_t, uint64_t*) { return HAL_NOT_SUPPORTED; }
uint32_t U3VGetEventData(const void*, uint64_t, const void**, uint64_t*) { return HAL_NOT_SUPPORTED; }
