// Trace texts and path utilities shared by every source of the GenTL layer.
//
// How to use it:
//   - Success trace at 700 (or the 600 trace around a HAL call):
//         GENTL_LOG_TRACE(700, "GenTL::Device::Open");
//     logs "GenTL Trace: <source>line <line>, GenTL::Device::Open", where <source> is the bare
//     name of the calling source file (devicegev for gentl/src/gentl/devicegev.cpp).
//   - Failure: build the error record, log it at 400 and return its code in one step:
//         return GENTL_ERROR(GenTL::GC_ERR_INVALID_PARAMETER, MsgInvalidParameterNull("size_t *piSize"),
//                            "GenTL::Device::GetInfo");
//     (GENTL_ERROR is defined in errordata.h, which includes this header.)
//   - The text alone: GENTL_TRACE_TEXT("GenTL::X::Y") gives the location text;
//     FormatTraceMessage(...) gives the error text of a record.
//   - Folders (answered by the platform layer): GetHostExecutableDirectory(),
//     GetProducerDirectory(), GetCurrentDirectoryPath(); GetCommonAppDataPath("IfReg.ini") gives
//     "<common application-data folder>/Tessarine/IfReg.ini", the folder being the platform's
//     (environment variable TESSARINE_APPDATA_DIR, default /var/lib). None of these
//     throws, logs or caches; on failure they answer the empty text.
// Function names are passed explicitly because __FUNCTION__ lacks the class.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The bare name of a source file: the path without folders and without its extension.
constexpr std::string_view BareSourceName(std::string_view path) {
    const size_t slash = path.find_last_of("/\\");
    if (slash != std::string_view::npos) {
        path = path.substr(slash + 1);
    }
    const size_t dot = path.find_last_of('.');
    if (dot != std::string_view::npos && dot != 0) {
        path = path.substr(0, dot);
    }
    return path;
}

// The bare name of the source file that expands the macro.
#define GENTL_SOURCE_NAME (BareSourceName(__FILE__))

// "GenTL Trace: " + file + "line " + line + ", " + function. The compile date and time are
// accepted and left out of the text.
inline std::string FormatTraceLocation(int32_t line, std::string_view file, std::string_view function,
                                       std::string_view date = {}, std::string_view time = {}) {
    (void)date;
    (void)time;
    std::string text;
    text.reserve(32 + file.size() + function.size());
    text.append("GenTL Trace: ").append(file).append("line ").append(std::to_string(line));
    text.append(", ").append(function);
    return text;
}

// The location text, then ": Message = " + message + " Code = " + code.
inline std::string FormatTraceMessage(int32_t line, std::string_view file, std::string_view function,
                                      std::string_view date, std::string_view time, std::string_view message,
                                      int32_t code) {
    std::string text = FormatTraceLocation(line, file, function, date, time);
    text.append(": Message = ").append(message).append(" Code = ").append(std::to_string(code));
    return text;
}

// The location text of the calling statement.
#define GENTL_TRACE_TEXT(function) FormatTraceLocation(__LINE__, GENTL_SOURCE_NAME, (function), __DATE__, __TIME__)

// Logs the location text of the calling statement at the priority (700 success, 600 around HAL
// calls) for module 0. Needs "gentl/src/logging/Logger.h".
#define GENTL_LOG_TRACE(priority, function) Log(GetLogger(0), (priority), 0, GENTL_TRACE_TEXT(function))

// The folder of the host program's executable ("/" separators, no trailing one).
std::string GetHostExecutableDirectory();
// The folder of the loaded producer library file.
std::string GetProducerDirectory();
// The process's current directory.
std::string GetCurrentDirectoryPath();
// "<common application-data folder>/Tessarine/<fileName>", every "\" turned into "/". Creates
// neither the product folder nor the file.
std::string GetCommonAppDataPath(std::string fileName);
