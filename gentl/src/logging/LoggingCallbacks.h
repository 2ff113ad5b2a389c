// Inside the logging layer: the bridge between the callback appenders and the consumer's logging
// callbacks (the exports RegisterLoggingCallback and its companions live in LoggingCallbacks.cpp).
#pragma once

#include <cstdint>
#include <string>

namespace log4cpp {
struct LoggingEvent;
}

// The data one GenTL::GCLoggingEvent refers to while the callbacks run.
struct LoggingEventData {
    std::string categoryName;
    std::string timestamp;
    std::string message;
    std::string ndc;
    int32_t priority = 0;
    std::string threadName;
};

// The hook in the logger's event hook list while callbacks are registered: copies the event (with
// the logging thread's kernel thread id as its thread name) into the thread's queue.
void DispatchLoggingEvent(const log4cpp::LoggingEvent& event);

// Hands the thread's queued events to the callbacks, unless the thread defers them or is already
// handing them out further up its stack.
void DeliverDeferredLoggingEvents();

// Stops the delivery thread of LibraryThreadLines and drops the lines still waiting for it (the
// logger's teardown).
void StopLibraryThreadLines();

// "%Y-%m-%d %H:%M:%S," local time, then the milliseconds as three digits.
std::string FormatTimestamp(int64_t seconds, int32_t microseconds);
