// The status that every HAL operation returns (0 for success).
#pragma once

#include <cstdint>

// Values outside the named ones occur too (for example 36 when a camera driver fails the driver
// check, 39 when the control privilege cannot be taken or given back, 40 when a HAL mutex cannot be
// created, 41 when the cross-process camera mutex cannot be taken); the GenTL layer translates
// every unnamed value to the generic error.
enum HALError : uint32_t {
    HAL_OK = 0,
    HAL_FAILED = 1,
    HAL_INVALID_ARGUMENT = 2,
    HAL_INVALID_DATA = 3,
    HAL_INVALID_HANDLE = 4,
    HAL_NOT_IMPLEMENTED = 5,
    HAL_MEMORY_ALLOC_ERROR = 6,
    HAL_LOW_SYS_MEM = 7,
    HAL_NOT_INITIALIZED = 8,
    HAL_MAX_BANDWIDTH_EXCEEDED = 9,
    HAL_ERROR_UNKNOWN = 10,
    HAL_TIMEOUT = 11,
    HAL_DEVICE_BUSY = 12,
    HAL_FILE_OPEN_FAILED = 13,
    HAL_READ_INCOMPLETE = 14,
    HAL_WRITE_FAILED = 15,
    HAL_FILE_READ_FAILED = 16,
    HAL_FILE_SEEK_ERROR = 17,
    HAL_FILE_DELETE_FAILED = 18,
    HAL_FILE_MOVE_FAILED = 19,
    HAL_NOT_SUPPORTED = 20,
    HAL_DRIVER_IO_FAILED = 21,
    HAL_DRIVER_IO_PENDING = 22,
    HAL_BUFFER_TOO_SMALL = 23,
    HAL_BUFFER_INVALID = 24,
    HAL_INVALID_DEVICE = 25,
    HAL_THREAD_CREATE_FAILED = 26,
    HAL_THREAD_TERMINATE_FAILED = 27,
    HAL_NO_CARDS = 28,
    HAL_ALREADY_LOCKED = 29,
    HAL_IMAGE_CONSISTENCY_ERROR = 30,
    HAL_GENERATION_ERROR = 31,
    HAL_NODEADDRESS_ERROR = 32,
    HAL_NONKDX_CAMERA = 33,
    HAL_INVALID_BUSNUMBER = 34,
    HAL_OPERATION_ABORTED = 35,
    HAL_ALREADY_REGISTERED = 37,
};

// Unnamed statuses the HAL returns.
constexpr uint32_t HAL_STATUS_DRIVER_INCOMPATIBLE = 36;
constexpr uint32_t HAL_STATUS_PRIVILEGE_FAILED = 39;
constexpr uint32_t HAL_STATUS_MUTEX_CREATE_FAILED = 40;
constexpr uint32_t HAL_STATUS_CAMERA_MUTEX_FAILED = 41;
