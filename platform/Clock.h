// Time: the monotonic clock, the wall clock and sleeping.
//
// Long waits (time-outs of seconds, sleeps between retries) go through this service so that a test
// can run them fast: a simulated clock runs faster than real time, and every wait the caller makes
// on its own condition variables should last RealDuration(d) of real time.
#pragma once

#include <chrono>

#include "platform/Service.h"

namespace tess::platform {

class Clock : public Service<Clock> {
public:
    static Clock& Linux();
    virtual ~Clock() = default;

    // Monotonic time of this clock.
    virtual std::chrono::steady_clock::time_point Now() = 0;
    // Wall-clock time (for dates; UTC).
    virtual std::chrono::system_clock::time_point UtcNow() = 0;
    // Sleeps for d of this clock's time.
    virtual void Sleep(std::chrono::milliseconds d) = 0;
    // The real time that d of this clock's time lasts (d itself on the Linux clock).
    virtual std::chrono::nanoseconds RealDuration(std::chrono::milliseconds d) = 0;
};

}  // namespace tess::platform
