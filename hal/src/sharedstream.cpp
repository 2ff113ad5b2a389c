// Camera-driver streaming: isochronous resources, overlapped image transfers and the grab thread.
#include "hal/src/camdriver.h"

#include "hal/include/HalUsb.h"

uint32_t IsoInit(UsbCameraInfo*, IsoResources*) { return HAL_NOT_SUPPORTED; }
uint32_t IsoStart(UsbCameraInfo*, HALBufferArray*, HalBufferCallback, void*) { return HAL_NOT_SUPPORTED; }
uint32_t IsoRequeueBuffer(UsbCameraInfo*, HALBuffer*) { return HAL_NOT_SUPPORTED; }
uint32_t IsoStop(UsbCameraInfo*) { return HAL_NOT_SUPPORTED; }
uint32_t IsoCleanup(UsbCameraInfo*, IsoResources) { return HAL_NOT_SUPPORTED; }
uint32_t SetIsoChannelAndSpeed(UsbCameraInfo*, uint32_t, uint32_t) { return HAL_NOT_SUPPORTED; }
