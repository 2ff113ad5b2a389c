// Thread priority on Linux: the nice value of one thread, and the length of its turns on the CPU.
#include "platform/Threads.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "platform/Errors.h"

namespace tess::platform {

namespace {

// The system's scheduling attributes of a thread (their first 48 bytes; the system takes this
// size as it is).
struct SchedulingAttributes {
    uint32_t size;
    uint32_t policy;
    uint64_t flags;
    int32_t nice;
    uint32_t priority;
    uint64_t runtime;  // under the ordinary policy: the slice the thread asks for
    uint64_t deadline;
    uint64_t period;
};

constexpr uint64_t kResetOnFork = 0x01;

// Under the ordinary policy, asks for turns of kAboveNormalSliceNs: a thread that asks for shorter
// turns than the system's takes the CPU from a thread in a long turn when it wakes, instead of
// waiting for that turn to end, and gets its share of the CPU in short pieces. No privilege is
// needed. A system that does not know the request ignores it or refuses it; the thread then keeps
// the system's turns. Any other policy (real-time, batch, idle) is left as the thread has it.
void AskForShortTurns() {
    SchedulingAttributes a{};
    if (syscall(SYS_sched_getattr, 0, &a, sizeof a, 0) != 0 || a.policy != SCHED_OTHER)
        return;
    a.size = sizeof a;
    a.flags &= kResetOnFork;
    a.runtime = kAboveNormalSliceNs;
    syscall(SYS_sched_setattr, 0, &a, 0);
}

}  // namespace

bool RaiseCurrentThreadPriority() {
    errno = 0;
    const int process = getpriority(PRIO_PROCESS, 0);
    if (process == -1 && errno != 0) {
        Fail(ErrorFromErrno(errno));
        return false;
    }
    const int target = std::max(-20, process - kAboveNormalNiceSteps);
    const bool raised = setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), target) == 0;
    const int error = errno;
    AskForShortTurns();
    if (!raised) {
        Fail(ErrorFromErrno(error));
        return false;
    }
    return true;
}

}  // namespace tess::platform
