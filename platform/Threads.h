// Thread priority (in place of SetThreadPriority).
#pragma once

namespace tess::platform {

// Raises the calling thread's priority above normal, as Windows' "above normal" does: its nice
// value goes down by kAboveNormalNiceSteps from the process's, and, under the ordinary policy, it
// asks for turns on the CPU of kAboveNormalSliceNs (the system's are a few milliseconds), so that
// it takes the CPU soon after it wakes on a busy host. False when the system refuses the nice value
// (a process without the privilege to raise priorities); the thread then runs on at its priority,
// with the short turns where the system grants them (they need no privilege).
inline constexpr int kAboveNormalNiceSteps = 5;
inline constexpr unsigned long long kAboveNormalSliceNs = 100000;
bool RaiseCurrentThreadPriority();

}  // namespace tess::platform
