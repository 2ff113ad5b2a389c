// Error records (GenTL::ErrorData) and the process-wide last-error list.
//
// How to use it: every failing operation of the GenTL layer reports its failure in one step,
//     return GENTL_ERROR(GenTL::GC_ERR_INVALID_PARAMETER, MsgInvalidParameterNull("size_t *piSize"),
//                        "GenTL::Device::GetInfo");
// which builds the record (source = the bare name of the calling file, its line, compile date and
// time), appends it to the last-error list, logs its trace text at 400 and yields the code.
// GENTL_ERROR_AT(priority, code, message, function) does the same at another priority (the HAL
// status translation logs its records at 700). GENTL_ERROR_RECORD(code, message, function) builds
// the record (and lists it) without logging, for callers that log it themselves.
//
// The last-error mutex is the innermost lock of the library: nothing is logged and no other lock is
// taken while it is held. Records may be built under any other lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "gentl/src/gentl/gentlcommon.h"

namespace GenTL {

// A value type; copying it appends nothing to the list.
class ErrorData {
public:
    // Stores the fields, formats the trace text and appends a copy to the last-error list.
    ErrorData(int32_t code, std::string message, int32_t line, std::string file, std::string function,
              std::string date, std::string time);
    ErrorData(const ErrorData&) = default;
    ErrorData& operator=(const ErrorData&) = default;

    int32_t GetCode() const { return code_; }
    std::string GetMessage() const { return message_; }
    std::string GetFile() const { return file_; }
    std::string GetFunction() const { return function_; }
    int32_t GetLine() const { return line_; }
    std::string GetDate() const { return date_; }
    std::string GetTime() const { return time_; }
    std::string GetTraceText() const { return traceText_; }
    // The trace text without a copy.
    const std::string& TraceText() const { return traceText_; }

private:
    int32_t code_;
    std::string message_;
    std::string file_;
    std::string function_;
    int32_t line_;
    std::string date_;
    std::string time_;
    std::string traceText_;
};

// Empties the last-error list.
void ClearLastError();

// A copy of the last-error list, oldest first.
std::vector<ErrorData> GetLastErrors();

// Builds the record, logs its trace text at the priority and returns the code.
int32_t ReportError(int32_t priority, int32_t code, std::string message, int32_t line, std::string_view file,
                    std::string_view function, const char* date, const char* time);

}  // namespace GenTL

#define GENTL_ERROR_RECORD(code, message, function)                                                             \
    ::GenTL::ErrorData((code), (message), __LINE__, std::string(GENTL_SOURCE_NAME), (function), __DATE__, __TIME__)

#define GENTL_ERROR_AT(priority, code, message, function)                                                        \
    ::GenTL::ReportError((priority), (code), (message), __LINE__, GENTL_SOURCE_NAME, (function), __DATE__, __TIME__)

#define GENTL_ERROR(code, message, function) GENTL_ERROR_AT(400, (code), (message), (function))
