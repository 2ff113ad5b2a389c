// Ordering checks for tests of calls that must wait for a lock another thread holds: a test cannot
// latch inside the library's lock, but the kernel tells whether the waiting thread sleeps.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace tess::test {

// The kernel's state letter of one thread of this process ('R' running, 'S' asleep, ...); 0 when
// the thread is gone.
inline char ThreadState(pid_t tid) {
    std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    if (!std::getline(file, line))
        return 0;
    // "tid (name) S ...": the name may hold blanks and parentheses, the state follows the last ')'.
    const std::string::size_type close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() ? line[close + 2] : 0;
}

// Returns true as soon as the thread sleeps in the kernel (waiting for a lock, for example) or
// done() holds; false when neither happens within the deadline. It yields between looks.
template <class Done>
bool WaitUntilAsleepOr(pid_t tid, Done done, std::chrono::seconds deadline = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
        if (done())
            return true;
        const char state = ThreadState(tid);
        if (state == 'S' || state == 'D')
            return true;
        std::this_thread::yield();
    }
    return false;
}

}  // namespace tess::test
