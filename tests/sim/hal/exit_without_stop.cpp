// A process that starts the HAL and ends without stopping it, as a consumer that exits without
// TLClose does. The back end's threads must be joined before anything they use is torn down.
//
// The exit handler below is registered before the HAL's first start, so it runs at exit after
// every object made from that start on has been destroyed (the logger, the platform backends, the
// runtime objects they made). From then on no back-end thread may still run: the adapter monitor,
// which asks the clock for its pause after every pass, must not ask it again. The clock is a
// counting stand-in that is never destroyed, so the check itself stays sound when it fails.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <unistd.h>

#include "hal/include/Hal.h"
#include "platform/Clock.h"

namespace {

class CountingClock final : public tess::platform::Clock {
public:
    std::chrono::steady_clock::time_point Now() override { return std::chrono::steady_clock::now(); }
    std::chrono::system_clock::time_point UtcNow() override { return std::chrono::system_clock::now(); }
    void Sleep(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
    std::chrono::nanoseconds RealDuration(std::chrono::milliseconds d) override
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++asked;
        }
        changed.notify_all();
        return d;
    }

    std::mutex mutex;  // guards asked
    std::condition_variable changed;
    uint64_t asked = 0;
};

CountingClock* g_clock = nullptr;  // never destroyed

void AfterLaterObjectsAreGone()
{
    std::unique_lock<std::mutex> lock(g_clock->mutex);
    const uint64_t before = g_clock->asked;
    // A monitor that still runs asks within one pause (500 ms); three pauses without a question
    // mean that it was joined.
    if (g_clock->changed.wait_for(lock, std::chrono::milliseconds(1500), [&] { return g_clock->asked != before; })) {
        std::fprintf(stderr, "a back-end thread still ran after the objects it uses were torn down\n");
        std::fflush(stderr);
        _exit(1);
    }
}

}  // namespace

int main()
{
    g_clock = new CountingClock;
    tess::platform::Clock::Install(g_clock);
    std::atexit(AfterLaterObjectsAreGone);
    HAL_Init();
    {
        // One monitor pause has begun: the back end runs.
        std::unique_lock<std::mutex> lock(g_clock->mutex);
        g_clock->changed.wait(lock, [] { return g_clock->asked != 0; });
    }
    std::puts("exiting with the HAL running");
    return 0;
}
