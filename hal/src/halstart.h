// What the HAL start and stop call in the transports, and the HAL lock.
//
// Each transport defines its part in its own source; until a transport is built into the library
// its part is a small function of its own file that starts nothing (gigestart.cpp, usbstart.cpp).
#pragma once

#include <cstdint>
#include <mutex>

// The process-wide HAL lock: guards the HAL reference count (and what the GigE filter-driver
// interface keeps per thread). Not recursive. No thread that a transport's stop joins may take it.
std::mutex& HAL_GetLock();

// GigE back end: HAL_GigEInit starts it and hands out its bus record, HAL_GigEDeinit stops it
// with that record.
uint32_t HAL_GigEInit(uint64_t* busRecord);
uint32_t HAL_GigEDeinit(uint64_t busRecord);

// USB: the cross-process camera mutex "MS_U3V_CAMERA_MUTEX" and the enumeration state.
uint32_t U3VCreateCameraMutex();
void U3VCloseCameraMutex();
void HAL_UsbSetEnumerationFlag(uint8_t flag);
