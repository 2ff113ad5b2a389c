// HAL mutexes over the platform layer's kernel-style mutexes: recursive for their holder, timed,
// and reporting a holder that ended without releasing (the "abandoned" case).
#include "hal/include/HalMutex.h"

#include <memory>
#include <string>

#include "hal/src/hallog.h"
#include "platform/NamedObjects.h"

using tess::platform::KernelMutex;
using tess::platform::LockResult;

// What a HAL mutex handle points to; owned by the handle from its creation to HAL_CloseMutex.
struct HalMutex {
    std::unique_ptr<KernelMutex> mutex;
};

namespace {

// Writes *slot only on success, so after a failure the caller's slot keeps its former value. On
// success the raw handle owns the object until HAL_CloseMutex.
uint32_t StoreNew(std::unique_ptr<KernelMutex> mutex, HALMutexHandle* slot)
{
    if (!mutex)
        return HAL_STATUS_MUTEX_CREATE_FAILED;
    auto handle = std::make_unique<HalMutex>();
    handle->mutex = std::move(mutex);
    *slot = handle.release();
    return HAL_OK;
}

}  // namespace

uint32_t HAL_CreateMutex(HALMutexHandle* slot)
{
    if (slot == nullptr)
        return HAL_INVALID_HANDLE;
    return StoreNew(KernelMutex::Create(), slot);
}

uint32_t HalCreateNamedMutex(const char* name, HALMutexHandle* slot)
{
    if (slot == nullptr)
        return HAL_INVALID_HANDLE;
    if (name == nullptr)
        return HAL_STATUS_MUTEX_CREATE_FAILED;
    return StoreNew(KernelMutex::CreateNamed(name), slot);
}

bool HAL_CloseMutex(HALMutexHandle mutex)
{
    if (mutex == nullptr)
        return false;
    // Takes back the ownership that StoreNew released and frees the mutex on return. The handle
    // dangles afterwards, so it must be closed once and not used again.
    std::unique_ptr<HalMutex> owned(mutex);
    return true;
}

bool HAL_LockMutex(HALMutexHandle mutex, uint32_t timeoutMs)
{
    if (mutex == nullptr)
        return false;
    switch (mutex->mutex->Lock(timeoutMs)) {
    case LockResult::kAcquired:
        return true;
    // The caller does hold the mutex here and must release it like any other. What it guards may
    // have been left half changed by the holder that ended.
    case LockResult::kAbandoned:
        HalLogLine(400, "Acquired MS_U3V_MUTEX that has been abandoned.");
        return true;
    // Both come back as false: the mutex is not held and must not be unlocked.
    case LockResult::kTimedOut:
    case LockResult::kFailed:
        break;
    }
    return false;
}

bool HAL_UnlockMutex(HALMutexHandle mutex)
{
    return mutex != nullptr && mutex->mutex->Unlock();
}

ScopedMutexLock::ScopedMutexLock(HALMutexHandle mutex) : mutex_(mutex)
{
    locked_ = HAL_LockMutex(mutex_, HAL_WAIT_INFINITE);
}

ScopedMutexLock::~ScopedMutexLock()
{
    Release();
}

bool ScopedMutexLock::Relock()
{
    // The mutex is recursive, so locking it again while held would add a second hold, and Release
    // undoes just one.
    if (!locked_)
        locked_ = HAL_LockMutex(mutex_, HAL_WAIT_INFINITE);
    return locked_;
}

void ScopedMutexLock::Release()
{
    if (locked_) {
        HAL_UnlockMutex(mutex_);
        // Clearing the flag keeps the destructor from unlocking a second time after an explicit
        // Release.
        locked_ = false;
    }
}
