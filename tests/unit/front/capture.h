// Test helper: collects the lines that reach the logging callbacks.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "gentl/include/TessarineGenTL.h"
#include "gentl/src/logging/LoggingCallbacks.h"

namespace fronttest {

struct Line {
    std::string category;
    std::string message;
    std::string ndc;
    int32_t priority = 0;
    std::string thread;
    std::string timestamp;
};

// Registers a callback for its lifetime and keeps every line it receives. Take() first waits for
// the lines that threads outside an export handed to the delivery thread so far.
class LogCapture {
public:
    LogCapture() {
        WaitForLibraryThreadLines();
        {
            std::lock_guard<std::mutex> lock(Mutex());
            Lines().clear();
        }
        GenTL::RegisterLoggingCallback(&Callback);
    }
    ~LogCapture() { GenTL::UnregisterLoggingCallback(&Callback); }

    std::vector<Line> Take() {
        WaitForLibraryThreadLines();
        std::lock_guard<std::mutex> lock(Mutex());
        std::vector<Line> lines;
        lines.swap(Lines());
        return lines;
    }
    // The messages received at the priority.
    std::vector<std::string> Messages(int32_t priority) {
        std::vector<std::string> out;
        for (const Line& line : Take()) {
            if (line.priority == priority) {
                out.push_back(line.message);
            }
        }
        return out;
    }

    static void Callback(GenTL::GCLoggingEvent& event) {
        Line line{event.GetCategoryName(), event.GetLogMessage(), event.GetNDC(),
                  event.GetPriority(),     event.GetThreadName(), event.GetTimestamp()};
        std::lock_guard<std::mutex> lock(Mutex());
        Lines().push_back(line);
    }

private:
    static std::mutex& Mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<Line>& Lines() {
        static std::vector<Line> lines;
        return lines;
    }
};

}  // namespace fronttest
