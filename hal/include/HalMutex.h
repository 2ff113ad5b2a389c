// HAL mutexes: recursive for their owning thread, usable from any thread, with a timed wait and
// detection of an owner that ended without releasing.
//
// How to use it:
//     HALMutexHandle m = nullptr;
//     if (HAL_CreateMutex(&m) != HAL_OK) ...;     // 40 when the system refuses
//     {
//         ScopedMutexLock lock(m);                  // waits without limit
//         if (!lock.Locked())
//             return HAL_STATUS_CAMERA_MUTEX_FAILED; // never run the guarded code unlocked
//         ...                                       // may call code that locks m again
//     }
//     HAL_CloseMutex(m);                            // only when no thread can still use it
#pragma once

#include <cstdint>

#include "hal/include/HalStatus.h"

struct HalMutex;
using HALMutexHandle = HalMutex*;

// The time-out that waits without limit.
constexpr uint32_t HAL_WAIT_INFINITE = 0xFFFFFFFFu;  // the largest 32-bit value

// Creates an unnamed mutex, not owned, into *slot: HAL_INVALID_HANDLE without a slot,
// HAL_STATUS_MUTEX_CREATE_FAILED when the system refuses.
uint32_t HAL_CreateMutex(HALMutexHandle* slot);

// Creates the named cross-process mutex, or opens it when another process made it; not owned.
// Every process that opens the same name shares it. HAL_STATUS_MUTEX_CREATE_FAILED on failure.
uint32_t HalCreateNamedMutex(const char* name, HALMutexHandle* slot);

// Frees the mutex; true when the handle was not null and closing succeeded. No thread may hold or
// wait for the mutex any more.
bool HAL_CloseMutex(HALMutexHandle mutex);

// Waits up to timeoutMs (HAL_WAIT_INFINITE: without limit) for the mutex; true when acquired. A
// mutex whose previous owner ended without releasing it is acquired too, after the line "Acquired
// MS_U3V_MUTEX that has been abandoned." at 400. False for a null handle, a time-out or a failure.
bool HAL_LockMutex(HALMutexHandle mutex, uint32_t timeoutMs);

// Releases one acquisition by the calling thread; true when the handle was not null and the
// release succeeded (false when the thread does not hold it).
bool HAL_UnlockMutex(HALMutexHandle mutex);

// Holds a HAL mutex for a scope. The constructor waits without limit; when that fails (a null or
// broken handle) the object holds nothing and Locked() says so: the caller must then not run the
// code the mutex guards. The destructor releases what is held. Borrows the handle, which must
// outlive the object.
class ScopedMutexLock {
public:
    explicit ScopedMutexLock(HALMutexHandle mutex);
    ~ScopedMutexLock();
    ScopedMutexLock(const ScopedMutexLock&) = delete;
    ScopedMutexLock& operator=(const ScopedMutexLock&) = delete;

    [[nodiscard]] bool Locked() const { return locked_; }
    // Takes the mutex again after Release (waits without limit); true when held afterwards.
    bool Relock();
    // Releases early; the destructor then releases nothing.
    void Release();

private:
    HALMutexHandle mutex_;
    bool locked_ = false;
};
