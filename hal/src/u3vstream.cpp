// The USB3 Vision stream channel. Until it is built, every operation answers HAL_NOT_SUPPORTED.
#include "hal/src/u3v.h"

uint32_t U3VIsoInit(UsbCameraInfo*, IsoResources*) { return HAL_NOT_SUPPORTED; }
uint32_t U3VIsoStart(UsbCameraInfo*, HALBufferArray*, HalBufferCallback, void*) { return HAL_NOT_SUPPORTED; }
uint32_t U3VIsoRequeueBuffer(UsbCameraInfo*, HALBuffer*) { return HAL_NOT_SUPPORTED; }
uint32_t U3VIsoStop(UsbCameraInfo*) { return HAL_NOT_SUPPORTED; }
uint32_t U3VIsoCleanup(UsbCameraInfo*, IsoResources) { return HAL_NOT_SUPPORTED; }
uint32_t U3VResetStreamEndpoint(UsbCameraInfo*) { return HAL_NOT_SUPPORTED; }
uint32_t U3VResetStreamEndpointChecked(UsbCameraInfo*) { return HAL_NOT_SUPPORTED; }
uint32_t U3VSetStreamEnable(UsbCameraInfo*, bool) { return HAL_NOT_SUPPORTED; }
