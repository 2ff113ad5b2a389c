// Error records and the last-error list.
#include "gentl/src/gentl/errordata.h"

#include <deque>
#include <mutex>

#include "gentl/src/logging/Logger.h"

namespace GenTL {
namespace {

// Built at load; the innermost lock of the library. Guards the list of GetLastErrorStack.
std::mutex g_lastErrorMutex;

// The last-error list, newest at the end; built on first use.
std::deque<ErrorData>& GetLastErrorStack() {
    static std::deque<ErrorData> stack;
    return stack;
}

}  // namespace

ErrorData::ErrorData(int32_t code, std::string message, int32_t line, std::string file, std::string function,
                     std::string date, std::string time)
    : code_(code),
      message_(std::move(message)),
      file_(std::move(file)),
      function_(std::move(function)),
      line_(line),
      date_(std::move(date)),
      time_(std::move(time)),
      traceText_(FormatTraceMessage(line_, file_, function_, date_, time_, message_, code_)) {
    std::deque<ErrorData>& stack = GetLastErrorStack();
    std::lock_guard<std::mutex> lock(g_lastErrorMutex);
    stack.push_back(*this);
}

void ClearLastError() {
    std::deque<ErrorData>& stack = GetLastErrorStack();
    std::lock_guard<std::mutex> lock(g_lastErrorMutex);
    stack.clear();
}

std::vector<ErrorData> GetLastErrors() {
    std::deque<ErrorData>& stack = GetLastErrorStack();
    std::lock_guard<std::mutex> lock(g_lastErrorMutex);
    return std::vector<ErrorData>(stack.begin(), stack.end());
}

int32_t ReportError(int32_t priority, int32_t code, std::string message, int32_t line, std::string_view file,
                    std::string_view function, const char* date, const char* time) {
    const ErrorData record(code, std::move(message), line, std::string(file), std::string(function), date, time);
    Log(GetLogger(0), priority, 0, record.TraceText());
    return code;
}

}  // namespace GenTL
