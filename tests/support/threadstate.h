// What the kernel tells of this process's threads: how many there are, and for tests of calls that
// must wait for a lock another thread holds (a test cannot latch inside the library's lock),
// whether the waiting thread sleeps.
#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace tess::test {

// The fields of one thread's /proc stat line from its state on ("S 1 2 ..."); empty when the
// thread is gone. The line is "tid (name) S ...": the name may hold blanks and parentheses, the
// state follows the last ')'.
inline std::string ThreadStatFields(const std::string& tid) {
    std::ifstream file("/proc/self/task/" + tid + "/stat");
    std::string line;
    if (!std::getline(file, line))
        return std::string();
    const std::string::size_type close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() ? line.substr(close + 2) : std::string();
}

// Whether a listed thread has ended: the system lists a thread for a while after its join has
// returned, flagged as exiting (PF_EXITING, set as it begins to exit), then as dead ('X') or a
// zombie ('Z').
inline bool ThreadHasEnded(const std::string& fields) {
    if (fields.empty() || fields[0] == 'X' || fields[0] == 'Z')
        return true;
    constexpr unsigned long kExiting = 0x4;
    std::istringstream in(fields);
    std::string state, ppid, pgrp, session, tty, tpgid;
    unsigned long flags = 0;
    return (in >> state >> ppid >> pgrp >> session >> tty >> tpgid >> flags) && (flags & kExiting) != 0;
}

// The number of threads this process runs now: a thread whose join has returned is not counted,
// even while the system still lists it.
inline size_t CountThreads() {
    size_t n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] != '.' && !ThreadHasEnded(ThreadStatFields(e->d_name)))
                ++n;
        }
        closedir(d);
    }
    return n;
}

// The kernel's state letter of one thread of this process ('R' running, 'S' asleep, ...); 0 when
// the thread is gone.
inline char ThreadState(pid_t tid) {
    const std::string fields = ThreadStatFields(std::to_string(tid));
    return fields.empty() ? 0 : fields[0];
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
