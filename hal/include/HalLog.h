// The HAL's log lines: error lines, the trace call, the debug print and the GigE file log.
//
// Callers name the function as its name followed by "()" and the source as "src\" plus the source
// file's bare name; HAL_SOURCE gives that text for the calling file:
//     HAL_LogErrorCode("gvcp_read_reg()", status, HAL_SOURCE, __LINE__);
// Every error line goes to the process-wide logger at 700, module 0. None of these fails toward
// its caller; all may be called from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The function text, " error: ", the code in decimal directly followed by the source text, then
// " line: " and the line.
void HAL_LogError(std::string_view function, uint32_t code, std::string_view source, uint32_t line);

// The function text, " error: ", the code as a signed decimal, "(", the source text, " [", the
// line, "])".
void HAL_LogErrorCode(std::string_view function, int32_t code, std::string_view source, uint32_t line);

// The calling thread's last socket error, through HAL_LogErrorCode.
void HAL_LogSocketError(std::string_view function, std::string_view source, uint32_t line);

// The calling thread's last system error, through HAL_LogError.
void HAL_LogLastError(std::string_view function, std::string_view source, uint32_t line);

// The HAL's trace call: writes nothing.
void HAL_Trace(std::string_view function, std::string_view message, std::string_view source, uint32_t line);

// Formats printf-style into 1024 characters (a longer text is cut to fit) and writes the text
// unchanged to standard output; not to the logger.
void HAL_DebugPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The GigE file log ("om2GigELog.log"): a set of operations that write nothing.
using HALFileLog = void*;
HALFileLog HAL_FileLogOpen(const char* fileName);
int HAL_FileLogPrint(HALFileLog log, const char* format, ...) __attribute__((format(printf, 2, 3)));
void HAL_FileLogClose(HALFileLog log);

// "src\" + the bare name of a source path ("hal/src/gvcp.cpp" gives "src\gvcp").
std::string HalSourceText(std::string_view path);
#define HAL_SOURCE (HalSourceText(__FILE__))
