// Device handles of the 1394 transport.
#pragma once

#include <memory>

#include "platform/DeviceIo.h"

// Opens a 1394 driver's device path for reading and writing, shared for both; null when the path
// is null or the open fails (the system error is then the thread's last error).
std::unique_ptr<tess::platform::DeviceHandle> Fw1394OpenDevice(const char* path);
