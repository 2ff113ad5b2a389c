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
// Consumer callbacks are never called while a log4cpp lock is held: the line is queued on the
// logging thread and handed to the callbacks when Log returns. A thread that holds a lock which an
// export may need (a handle mutex, a list lock that a consumer call takes) keeps a
// DeferLoggingCallbacks guard alive while it holds the lock; the queued lines then reach the
// callbacks when the last guard of the thread goes away, so a callback may call any export.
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

// While alive, lines logged on this thread wait for the consumer callbacks until the thread's last
// guard goes away (see the top of this file). Guards nest; they are cheap.
class DeferLoggingCallbacks {
public:
    DeferLoggingCallbacks();
    ~DeferLoggingCallbacks();
    DeferLoggingCallbacks(const DeferLoggingCallbacks&) = delete;
    DeferLoggingCallbacks& operator=(const DeferLoggingCallbacks&) = delete;
};

// The lines of a thread that the library itself starts and joins (the HAL's adapter monitor,
// discovery passes, bus-event dispatcher and heartbeats, a stream channel's receive thread, a data
// stream's worker). Whoever joins such a thread may hold a lock that an export needs (the HAL
// lock, a handle's mutex), and a consumer's callback may call any export, so such a thread never
// calls the callbacks itself: it keeps one LibraryThreadLines alive for its whole run (a
// DeferLoggingCallbacks guard), and Hand() - at the end of each piece of work, and when the object
// goes away - passes the lines it logged to the logger's delivery thread, which calls the
// callbacks with them in their order. That thread is never joined while a library lock is held.
//     LibraryThreadLines lines;
//     while (running) { ...work that logs...; lines.Hand(); }
class LibraryThreadLines {
public:
    LibraryThreadLines();
    ~LibraryThreadLines();
    LibraryThreadLines(const LibraryThreadLines&) = delete;
    LibraryThreadLines& operator=(const LibraryThreadLines&) = delete;

    // Passes the lines waiting on this thread to the delivery thread (nothing when there are none).
    void Hand();

private:
    DeferLoggingCallbacks defer_;
};

// Lines held back on one thread (under a DeferLoggingCallbacks guard) that another thread hands to
// the callbacks. A thread that another one waits for (joins) while holding a lock that an export
// needs must not call the callbacks itself then: a callback that calls that export would wait for
// the joiner, which waits for it. So it logs under a guard, takes its lines with
// TakeFromThisThread before the guard goes, and the joiner, once the thread has ended, queues them
// on its own thread with PassToThisThread: they reach the callbacks when the joiner's own guards
// go, after it has let go of its locks. Lines never passed on are dropped with this object.
class HeldLoggingLines {
public:
    HeldLoggingLines();
    ~HeldLoggingLines();
    HeldLoggingLines(const HeldLoggingLines&) = delete;
    HeldLoggingLines& operator=(const HeldLoggingLines&) = delete;

    // Moves the lines waiting on the calling thread into this object, after those it holds.
    void TakeFromThisThread();
    // Moves the held lines onto the calling thread's queue, as if that thread had logged them.
    void PassToThisThread();

private:
    struct Lines;
    std::unique_ptr<Lines> lines_;
};
