// The USB parts of the HAL start and stop: the cross-process USB3 Vision camera mutex and the
// USB enumeration state. The camera mutex serialises the USB3 Vision control transactions of every
// process on the host. The enumeration state (HAL_UsbSetEnumerationFlag) lives with the USB
// enumeration.
#include <mutex>

#include "hal/include/HalMutex.h"
#include "hal/src/halstart.h"
#include "hal/src/usbcameramutex.h"

namespace {

// Guards g_cameraMutex; the handle is made at the HAL start and let go of at its stop. The
// transactions that still hold a share keep it until they end; the last share closes it.
std::mutex g_cameraMutexLock;
std::shared_ptr<HalMutex> g_cameraMutex;

}  // namespace

uint32_t U3VCreateCameraMutex()
{
    std::lock_guard<std::mutex> guard(g_cameraMutexLock);
    if (g_cameraMutex)
        return HAL_OK;
    HALMutexHandle made = nullptr;
    const uint32_t status = HalCreateNamedMutex("MS_U3V_CAMERA_MUTEX", &made);
    if (status == HAL_OK)
        g_cameraMutex = std::shared_ptr<HalMutex>(made, [](HalMutex* mutex) { HAL_CloseMutex(mutex); });
    return status;
}

void U3VCloseCameraMutex()
{
    std::lock_guard<std::mutex> guard(g_cameraMutexLock);
    g_cameraMutex.reset();
}

std::shared_ptr<HalMutex> U3VCameraMutex()
{
    std::lock_guard<std::mutex> guard(g_cameraMutexLock);
    return g_cameraMutex;
}
