// HAL status translation.
#include "gentl/src/gentl/translater.h"

#include <string>

#include "gentl/include/TessarineGenTL.h"
#include "gentl/src/gentl/errordata.h"
#include "gentl/src/gentl/messages.h"
#include "gentl/src/logging/Logger.h"

namespace GenTL {
namespace {

// One table line: the HAL status name and a short text for the log, and the GenTL code handed to
// the caller. RowOf picks the row, and TranslateHalError is its one user; TranslateGcError chooses
// its name and text itself.
struct Row {
    const char* name;
    const char* text;
    int32_t code;
};

// Index = HAL status. Row 36 has no entry of its own and reads as the default row.
const Row kRows[] = {
    {"HAL_OK", "", GC_ERR_SUCCESS},
    {"HAL_FAILED", "Function call", GC_ERR_ERROR},
    {"HAL_INVALID_ARGUMENT", "Invalid argument passed", GC_ERR_INVALID_PARAMETER},
    {"HAL_INVALID_DATA", "Invalid data returned", GC_ERR_NO_DATA},
    {"HAL_INVALID_HANDLE", "Invalid handle passed", GC_ERR_INVALID_HANDLE},
    {"HAL_NOT_IMPLEMENTED", "Function not implemented", GC_ERR_NOT_IMPLEMENTED},
    {"HAL_MEMORY_ALLOC_ERROR", "Memory allocation error", GC_ERR_OUT_OF_MEMORY},
    {"HAL_LOW_SYS_MEM", "System memory is too low", GC_ERR_NOT_AVAILABLE},
    {"HAL_NOT_INITIALIZED", "Object not initialized", GC_ERR_NOT_INITIALIZED},
    {"HAL_MAX_BANDWIDTH_EXCEEDED", "Requested maximum bandwidth exceeded", GC_ERR_IO},
    {"HAL_ERROR_UNKNOWN", "Unknown error reported", GC_ERR_ERROR},
    {"HAL_TIMEOUT", "Operation timed out error", GC_ERR_TIMEOUT},
    {"HAL_DEVICE_BUSY", "Device is currently busy", GC_ERR_RESOURCE_IN_USE},
    {"HAL_FILE_OPEN_FAILED", "Failed to open file", GC_ERR_ACCESS_DENIED},
    {"HAL_READ_INCOMPLETE", "Not all bytes in file were read", GC_ERR_NO_DATA},
    {"HAL_WRITE_FAILED", "Could not write to file", GC_ERR_ACCESS_DENIED},
    {"HAL_FILE_READ_FAILED", "Could not read file error", GC_ERR_NO_DATA},
    {"HAL_FILE_SEEK_ERROR", "File seek error", GC_ERR_IO},
    {"HAL_FILE_DELETE_FAILED", "Could not delete file", GC_ERR_ACCESS_DENIED},
    {"HAL_FILE_MOVE_FAILED", "Could not rename file", GC_ERR_IO},
    {"HAL_NOT_SUPPORTED", "Unsupported operation", GC_ERR_NOT_IMPLEMENTED},
    {"HAL_DRIVER_IO_FAILED", "IO call to driver failed", GC_ERR_IO},
    {"HAL_DRIVER_IO_PENDING", "IO submitted to driver is pending", GC_ERR_NOT_AVAILABLE},
    {"HAL_BUFFER_TOO_SMALL", "Buffers are too small", GC_ERR_BUFFER_TOO_SMALL},
    {"HAL_BUFFER_INVALID", "Buffers are not allocated", GC_ERR_INVALID_BUFFER},
    {"HAL_INVALID_DEVICE", "Device is invalid", GC_ERR_INVALID_HANDLE},
    {"HAL_THREAD_CREATE_FAILED", "Creation of thread failed", GC_ERR_ABORT},
    {"HAL_THREAD_TERMINATE_FAILED", "Termination of thread failed", GC_ERR_ERROR},
    {"HAL_NO_CARDS", "No cards found", GC_ERR_NO_DATA},
    {"HAL_ALREADY_LOCKED", "Object is locked error", GC_ERR_RESOURCE_IN_USE},
    {"HAL_IMAGE_CONSISTENCY_ERROR", "Image consistency", GC_ERR_NO_DATA},
    {"HAL_GENERATION_ERROR", "Generation count verification", GC_ERR_IO},
    {"HAL_NODEADDRESS_ERROR", "Error identifying failure to read node address", GC_ERR_ERROR},
    {"HAL_NONKDX_CAMERA", "Camera connected is not a KDX camera", GC_ERR_ERROR},
    {"HAL_INVALID_BUSNUMBER", "Invalid bus number", GC_ERR_ERROR},
    {"HAL_OPERATION_ABORTED", "Operation aborted", GC_ERR_ABORT},
    {nullptr, nullptr, 0},
    {"HAL_ALREADY_REGISTERED", "Event is already registered", GC_ERR_RESOURCE_IN_USE},
};
// Stands in for every status without a usable row, so an unknown status still comes back as
// GC_ERR_ERROR and never as success.
constexpr Row kDefaultRow = {"default", "", GC_ERR_ERROR};
constexpr const char* kTranslateHal = "GenTL::TranslateHalError";
constexpr const char* kTranslateGc = "GenTL::TranslateGcError";

// The bounds test has to come before the name test, because the name is read from the array. The
// table has 38 rows: status 11 gives HAL_TIMEOUT, status 36 is in range but has a null name, and
// status 38 is past the end; the last two both give kDefaultRow. The returned reference points to
// constant data and stays valid.
const Row& RowOf(uint32_t status) {
    if (status < sizeof kRows / sizeof kRows[0] && kRows[status].name != nullptr) {
        return kRows[status];
    }
    return kDefaultRow;
}

}  // namespace

// HAL_OK leaves early with a plain trace, so success never makes an error record. Any other status
// is logged with its row's text and name, and the row's code is returned: 11 gives GC_ERR_TIMEOUT,
// 12 gives GC_ERR_RESOURCE_IN_USE.
int32_t TranslateHalError(uint32_t status) {
    if (status == HAL_OK) {
        GENTL_LOG_TRACE(LogPriority::Debug, kTranslateHal);
        return GC_ERR_SUCCESS;
    }
    const Row& row = RowOf(status);
    return GENTL_ERROR_AT(LogPriority::Debug, row.code, MsgHalErrorCode(Translate(row.text), row.name), kTranslateHal);
}

// This is no inverse of TranslateHalError, because just three outcomes exist. HAL_TIMEOUT
// translates to GC_ERR_TIMEOUT, but that code comes back as HAL_FAILED.
HALError TranslateGcError(int32_t code) {
    if (code == GC_ERR_SUCCESS) {
        GENTL_LOG_TRACE(LogPriority::Debug, kTranslateGc);
        return HAL_OK;
    }
    const bool tooSmall = code == GC_ERR_INVALID_BUFFER;
    const bool failed = code == GC_ERR_ERROR;
    // GC_ERR_ERROR and unlisted codes share the result HAL_FAILED; they differ only in the log,
    // where an unlisted code appears as "default" with an empty text.
    const HALError result = tooSmall ? HAL_BUFFER_TOO_SMALL : HAL_FAILED;
    const char* name = tooSmall ? "HAL_BUFFER_TOO_SMALL" : failed ? "HAL_FAILED" : "default";
    const char* text = tooSmall ? "Invalid buffer" : failed ? "Error reported by HAL" : "";
    // The record carries the resulting HAL status as its number, not the GenTL code that was
    // passed in.
    GENTL_ERROR_AT(LogPriority::Debug, static_cast<int32_t>(result), MsgHalErrorCode(Translate(text), name),
                   kTranslateGc);
    return result;
}

}  // namespace GenTL
