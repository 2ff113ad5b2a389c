// The library's one process-wide logger, on log4cpp.
//
// How to use it (any thread, any time):
//     Log(GetLogger(0), 700, 0, text);          // a finished line at a log4cpp priority
//     Log(GetLogger(0), 400, 0, record.GetTraceText());
// Every caller passes module 0. Priorities: 300 error, 400 warning (every error record), 600 info
// (traces around HAL calls), 700 debug (success traces, HAL status translations, HAL error lines);
// LogPriority below names them. Log never throws and never fails toward its caller.
//
// Each line goes to the category "rootCategory", to the callback category "GenTL" while a consumer
// has a logging callback registered, and to the file category "GenTLCategory" while the log file
// is usable. The first GetLogger call reads "./log4cpp.gentl.property" (in the current directory):
// "$(NAME)" references are replaced by environment variables, and the folder of each log file
// named through such a reference is created.
//
// Where the consumer's logging callbacks run (the rule gentl/include/TessarineGenTL.h states):
// - A line logged while the thread runs an export (an ExportLoggingFrame is alive on it) waits on
//   that thread and reaches the callbacks when its outermost frame goes: after the export has let
//   go of every lock it took, before it returns to the consumer.
// - Any other line (logged on a thread the library started - stream workers, grab loops, event,
//   heartbeat, discovery and notification threads - or outside every export) goes to the logger's
//   delivery thread. That thread holds no library lock while it calls the callbacks, and no thread
//   of the library ever waits for it; so a thread the library joins never runs a callback.
// - Dispatches take turns: process-wide, one line at a time reaches the callbacks. A callback may
//   call any export; the lines of that call reach the callbacks on the same thread once the
//   callback has returned.
// - No callback runs inside log4cpp: the appender's hook only copies the event.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace log4cpp {
class Category;
struct LoggingEvent;
}  // namespace log4cpp

namespace CPPLogger {
class KDXAppender;
}

namespace LogPriority {
constexpr int32_t Error = 300;
constexpr int32_t Warn = 400;
constexpr int32_t Info = 600;
constexpr int32_t Debug = 700;
}  // namespace LogPriority

// A function that the callback appenders call with each event they take.
using LoggingEventHook = void (*)(const log4cpp::LoggingEvent& event);

// Owns its three callback appenders; log4cpp owns the categories and every appender of the
// property file. Built on first use by GetLogger and torn down at unload.
class Logger {
public:
    explicit Logger(int32_t module);
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // Appends the hook to the process-wide event hook list unless it is there already.
    void AddLoggingCallback(LoggingEventHook hook);
    // Empties the event hook list.
    void RemoveAllLoggingCallbacks();
    // Sets the log4cpp priority of the callback categories "GenTL", "Tessarine", "TessarineNET".
    void SetCallbackPriority(int32_t level);
    // The log4cpp priority of the category "GenTL".
    int32_t GetCallbackPriority() const;

    // Writes one line to the outlets of the module (see Log).
    void Write(int32_t priority, int32_t module, const std::string& text);

private:
    std::unique_ptr<CPPLogger::KDXAppender> appenders_[3];
    // "GenTL", "Tessarine", "TessarineNET", "rootCategory", "GenTLCategory", "TessarineCategory",
    // "TessarineNETCategory"; owned by log4cpp.
    log4cpp::Category* categories_[7] = {};
};

// The process-wide logger; the first call builds it for its module, later calls ignore the argument.
Logger& GetLogger(int32_t module);

void Log(Logger& logger, int32_t priority, int32_t module, const std::string& text);
void Log(Logger& logger, int32_t priority, int32_t module, int32_t value);
void Log(Logger& logger, int32_t priority, int32_t module, uint32_t value);
void Log(Logger& logger, int32_t priority, int32_t module, uint64_t value);

// Marks the calling thread as running one of the library's exports while the object lives (see
// the top of this file). Frames nest; the outermost one delivers the thread's lines when it goes.
// Every export opens one before anything else, so that it goes after the export's locks:
//     GC_ERROR SomeExport(...) { ExportLoggingFrame frame; ...locks, module call... }
class ExportLoggingFrame {
public:
    ExportLoggingFrame();
    ~ExportLoggingFrame();
    ExportLoggingFrame(const ExportLoggingFrame&) = delete;
    ExportLoggingFrame& operator=(const ExportLoggingFrame&) = delete;
};
