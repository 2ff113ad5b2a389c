// The thread's last error and the errno translation.
#include "platform/Errors.h"

#include <cerrno>

namespace tess::platform {

namespace {
// Holds one error number per thread, so a failure on one thread never shows up on another, and
// maps errno values to Windows numbers. ErrorFromErrno only translates and leaves the stored
// number alone; its result has to go through Fail or SetLastError to be remembered.
thread_local uint32_t tLastError = 0;
}  // namespace

uint32_t LastError() { return tLastError; }

void SetLastError(uint32_t error) { tLastError = error; }

uint32_t Fail(uint32_t error) {
    tLastError = error;
    return error;
}

uint32_t ErrorFromErrno(int err) {
    switch (err) {
    case 0: return kErrorSuccess;
    case ENOENT: return kErrorFileNotFound;
    case ENOTDIR: return kErrorPathNotFound;
    case EACCES:
    case EPERM:
    case EROFS: return kErrorAccessDenied;
    case EBADF: return kErrorInvalidHandle;
    case ENOMEM: return kErrorNotEnoughMemory;
    case EBUSY: return kErrorSharingViolation;
    case EINVAL: return kErrorInvalidParameter;
    case ENAMETOOLONG: return kErrorInvalidName;
    case EEXIST: return kErrorAlreadyExists;
    case ETIMEDOUT: return kErrorWaitTimeout;
    case ECANCELED: return kErrorOperationAborted;
    case ENOSYS:
    case EOPNOTSUPP: return kErrorNotSupported;
    case ENODEV:
    case ENXIO: return kErrorDeviceNotConnected;
    // Exhausted descriptors or disk space share one number with EAGAIN, so the result alone
    // doesn't tell a caller which of them happened.
    case EAGAIN:
    case ENOSPC:
    case EMFILE:
    case ENFILE: return kErrorNoSystemResources;
    default: return kErrorGenFailure;
    }
}

}  // namespace tess::platform
