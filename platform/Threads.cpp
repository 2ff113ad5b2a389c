// Thread priority on Linux: the nice value of one thread.
#include "platform/Threads.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/Errors.h"

namespace tess::platform {

bool RaiseCurrentThreadPriority() {
    errno = 0;
    const int process = getpriority(PRIO_PROCESS, 0);
    if (process == -1 && errno != 0) {
        Fail(ErrorFromErrno(errno));
        return false;
    }
    const int target = std::max(-20, process - kAboveNormalNiceSteps);
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), target) != 0) {
        Fail(ErrorFromErrno(errno));
        return false;
    }
    return true;
}

}  // namespace tess::platform
