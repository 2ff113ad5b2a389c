// The USB3 Vision event channel. Until it is built, every operation answers HAL_NOT_SUPPORTED.
#include "hal/src/u3v.h"

uint32_t U3VRegisterEvent(UsbCameraInfo*, U3VEventInfo**) { return HAL_NOT_SUPPORTED; }
uint32_t U3VUnregisterEvent(UsbCameraInfo*, U3VEventInfo*) { return HAL_NOT_SUPPORTED; }
uint32_t U3VEventWait(U3VEventInfo*, void*, uint64_t*, uint64_t) { return HAL_NOT_SUPPORTED; }
uint32_t U3VEventKill(U3VEventInfo*) { return HAL_NOT_SUPPORTED; }
uint32_t U3VEventFlush(U3VEventInfo*) { return HAL_NOT_SUPPORTED; }
uint32_t U3VGetEventMaxSize(U3VEventInfo*, uint64_t*) { return HAL_NOT_SUPPORTED; }
uint32_t U3VGetEventId(const void*, uint64_t, uint64_t*) { return HAL_NOT_SUPPORTED; }
uint32_t U3VGetEventData(const void*, uint64_t, const void**, uint64_t*) { return HAL_NOT_SUPPORTED; }
