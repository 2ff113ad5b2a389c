// Kernel-style mutexes and the shared-memory counter.
//
// A KernelMutex is recursive for the thread that holds it (it must unlock as often as it locked),
// can be waited for with a time-out from any thread, and reports when its previous holder ended
// while holding it ("abandoned"): a thread that ended, or, for a named mutex, a process that died.
// The caller then holds the mutex as after a normal lock.
//
// A mutex destroyed while one of this process's threads holds it is kept (and a named one stays
// open) until the process ends, so that the holder's end still marks it abandoned.
//
// Named objects are shared by every process that opens the same name; the object-name prefix
// (ObjectNamePrefix(), see Settings.h) is put in front of every name, so runs with different
// prefixes never share them. A named object lives while at least one process has it open, as a
// Windows kernel object does: the first opener after the last close gets a fresh one.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/Errors.h"

namespace tess::platform {

enum class LockResult {
    kAcquired,   // locked
    kAbandoned,  // locked; the previous holder ended without unlocking
    kTimedOut,   // not locked within the time-out
    kFailed,     // not locked; the wait failed
};

class KernelMutex {
public:
    // An unnamed mutex of this process, not held. Null with *error set when it cannot be made.
    static std::unique_ptr<KernelMutex> Create(uint32_t* error = nullptr);
    // Creates the named mutex, or opens it when it exists; not held by the caller. Null with
    // *error set (kErrorInvalidName for a name with "/" or too long) when that fails.
    static std::unique_ptr<KernelMutex> CreateNamed(std::string_view name, uint32_t* error = nullptr);

    ~KernelMutex();
    KernelMutex(const KernelMutex&) = delete;
    KernelMutex& operator=(const KernelMutex&) = delete;

    // Waits up to timeoutMs (kInfinite: without limit; 0: only tries).
    LockResult Lock(uint32_t timeoutMs);
    // False when the calling thread does not hold the mutex.
    bool Unlock();

    struct State;
    explicit KernelMutex(std::unique_ptr<State> state);

private:
    std::unique_ptr<State> state_;
};

// A 32-bit counter in a named shared-memory section of 4 bytes.
class SharedCounter {
public:
    // Creates or opens the section. The process that creates it finds the counter 0.
    static std::unique_ptr<SharedCounter> Open(std::string_view name, uint32_t* error = nullptr);

    ~SharedCounter();
    SharedCounter(const SharedCounter&) = delete;
    SharedCounter& operator=(const SharedCounter&) = delete;

    // The mapped counter, valid while this object lives.
    uint32_t* Counter() const;
    // True when this open created the section.
    bool Created() const;

    struct State;
    explicit SharedCounter(std::unique_ptr<State> state);

private:
    std::unique_ptr<State> state_;
};

}  // namespace tess::platform
