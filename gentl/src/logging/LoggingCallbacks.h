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
// the logging thread's kernel thread id as its thread name) into the logging thread's queue.
void DispatchLoggingEvent(const log4cpp::LoggingEvent& event);

// Called by Log once log4cpp has returned: a thread outside every export hands its queued lines to
// the delivery thread; inside an export they wait for the export's outermost frame.
void RouteLoggedLines();

// Stops the delivery thread and drops the lines still waiting for it (the logger's teardown).
void StopLibraryThreadLines();

// "%Y-%m-%d %H:%M:%S," local time, then the milliseconds as three digits.
std::string FormatTimestamp(int64_t seconds, int32_t microseconds);

// ---- For tests ----------------------------------------------------------------------------------

// Returns once every line handed to the delivery thread so far has reached the callbacks (or was
// dropped); at once when called on the delivery thread itself.
void WaitForLibraryThreadLines();
// Threads that wait for their turn to call the callbacks (another thread's dispatch runs).
int LoggingTurnWaiters();
// Unregistrations that wait for a call of a callback they removed to return.
int LoggingUnregisterWaiters();
