// How callers reach a service of this layer and how tests replace it.
//
// Each service is an abstract class S derived from Service<S>. S::Current() is the instance in use:
// the one a test installed, else the Linux backend S::Linux() (a process-wide object that is never
// destroyed: library threads that are still being joined while the process exits reach it too). Tests install a simulated instance for a scope with ScopedInstall; it restores the
// previous instance when it ends. Installing is not synchronised with callers that are running:
// install before starting the code under test and uninstall after it has stopped.
#pragma once

#include <atomic>

namespace tess::platform {

template <class S>
class Service {
public:
    static S& Current() {
        S* s = installed_.load(std::memory_order_acquire);
        return s != nullptr ? *s : S::Linux();
    }
    // Makes s the current instance (null: the Linux backend) and returns the previous one.
    static S* Install(S* s) { return installed_.exchange(s, std::memory_order_acq_rel); }

protected:
    Service() = default;
    ~Service() = default;

private:
    static inline std::atomic<S*> installed_{nullptr};
};

// The one instance of a backend, made on first use and never destroyed (see above).
template <class T>
T& Immortal() {
    static T* const instance = new T;
    return *instance;
}

// While alive, s is the current instance of its service.
template <class S>
class ScopedInstall {
public:
    explicit ScopedInstall(S& s) : previous_(S::Install(&s)) {}
    ~ScopedInstall() { S::Install(previous_); }
    ScopedInstall(const ScopedInstall&) = delete;
    ScopedInstall& operator=(const ScopedInstall&) = delete;

private:
    S* previous_;
};

}  // namespace tess::platform
