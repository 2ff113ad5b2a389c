// The Linux clock: real time.
#include "platform/Clock.h"

#include <thread>

namespace tess::platform {

namespace {

class LinuxClock final : public Clock {
public:
    std::chrono::steady_clock::time_point Now() override { return std::chrono::steady_clock::now(); }
    std::chrono::system_clock::time_point UtcNow() override { return std::chrono::system_clock::now(); }
    void Sleep(std::chrono::milliseconds d) override {
        // A zero or negative duration returns at once, without yielding the thread.
        if (d.count() > 0) std::this_thread::sleep_for(d);
    }
    // One to one with real time; the implicit conversion to the finer unit is exact, so 5 ms
    // returns as 5,000,000 ns.
    std::chrono::nanoseconds RealDuration(std::chrono::milliseconds d) override { return d; }
};

}  // namespace

Clock& Clock::Linux() {
    return Immortal<LinuxClock>();
}

}  // namespace tess::platform
