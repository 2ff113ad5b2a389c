// Windows error numbers and the calling thread's last error.
//
// The callers of this layer were written against the Windows services and branch on, or log, the
// error numbers those services give. Every operation of this layer that fails returns such a
// number and also keeps it as the calling thread's last error; an operation that succeeds leaves
// the last error as it was.
#pragma once

#include <cstdint>

namespace tess::platform {

enum : uint32_t {
    kErrorSuccess = 0,
    kErrorInvalidFunction = 1,
    kErrorFileNotFound = 2,
    kErrorPathNotFound = 3,
    kErrorAccessDenied = 5,
    kErrorInvalidHandle = 6,
    kErrorNotEnoughMemory = 8,
    kErrorCrc = 23,
    kErrorGenFailure = 31,
    kErrorSharingViolation = 32,
    kErrorNotSupported = 50,
    kErrorDevNotExist = 55,
    kErrorInvalidParameter = 87,
    kErrorInsufficientBuffer = 122,
    kErrorInvalidName = 123,
    kErrorAlreadyExists = 183,
    kErrorNoData = 232,
    kErrorMoreData = 234,
    kErrorWaitTimeout = 258,
    kErrorNoMoreItems = 259,
    kErrorOperationAborted = 995,
    kErrorIoIncomplete = 996,
    kErrorIoPending = 997,
    kErrorDeviceNotConnected = 1167,
    kErrorNotFound = 1168,
    kErrorClassAlreadyExists = 1410,
    kErrorNoSystemResources = 1450,
    kErrorResourceTypeNotFound = 1813,
};

// A time-out that waits without limit.
inline constexpr uint32_t kInfinite = 0xFFFFFFFFu;

// The calling thread's last error (0 until something failed on this thread).
uint32_t LastError();
void SetLastError(uint32_t error);

// Keeps error as the thread's last error and returns it (for "return Fail(kErrorX);").
uint32_t Fail(uint32_t error);

// The Windows error number closest to a POSIX errno value (kErrorGenFailure when none is close).
uint32_t ErrorFromErrno(int err);

}  // namespace tess::platform
