// Thread priority (in place of SetThreadPriority).
#pragma once

namespace tess::platform {

// Raises the calling thread's priority above normal, as Windows' "above normal" does: its nice
// value goes down by kAboveNormalNiceSteps from the process's. False when the system refuses (a
// process without the privilege to raise priorities); the thread then runs on at its priority.
inline constexpr int kAboveNormalNiceSteps = 5;
bool RaiseCurrentThreadPriority();

}  // namespace tess::platform
