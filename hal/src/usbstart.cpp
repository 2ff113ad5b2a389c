// The USB parts of the HAL start and stop: the cross-process USB3 Vision camera mutex and the
// USB enumeration state. The camera mutex serialises the USB3 Vision control transactions of every
// process on the host. The enumeration state (HAL_UsbSetEnumerationFlag) lives with the USB
// enumeration.
#include <mutex>

#include "hal/include/HalMutex.h"
#include "hal/src/halstart.h"
#include "hal/src/usbcameramutex.h"

namespace {

// Guards g_cameraMutex; the handle is made at the HAL start and closed at its stop.
std::mutex g_cameraMutexLock;
HALMutexHandle g_cameraMutex = nullptr;

}  // namespace

uint32_t U3VCreateCameraMutex()
{
    std::lock_guard<std::mutex> guard(g_cameraMutexLock);
    if (g_cameraMutex != nullptr)
        return HAL_OK;
    return HalCreateNamedMutex("MS_U3V_CAMERA_MUTEX", &g_cameraMutex);
}

void U3VCloseCameraMutex()
{
    std::lock_guard<std::mutex> guard(g_cameraMutexLock);
    HAL_CloseMutex(g_cameraMutex);
    g_cameraMutex = nullptr;
}

HALMutexHandle U3VCameraMutex()
{
    std::lock_guard<std::mutex> guard(g_cameraMutexLock);
    return g_cameraMutex;
}
