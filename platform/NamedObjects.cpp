// Kernel-style mutexes (robust, recursive pthread mutexes) and named shared-memory sections.
//
// A named object is a POSIX shared-memory object "/<prefix><name>". Every process that has it open
// holds a shared flock on it; the process that finds itself alone (it gets the exclusive flock)
// initialises it on open and removes its name on close. So a named object lives while some process
// has it open, and the first opener after that gets a fresh one, as with Windows kernel objects.
#include "platform/NamedObjects.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/Errors.h"
#include "platform/Settings.h"

namespace tess::platform {

namespace {

constexpr size_t kMaxObjectName = 200;
constexpr int kOpenAttempts = 100;

uint32_t ObjectPath(std::string_view name, std::string* path) {
    const std::string full = ObjectNamePrefix() + std::string(name);
    if (full.empty() || full.size() > kMaxObjectName || full.find('/') != std::string::npos ||
        full.find('\0') != std::string::npos) {
        return kErrorInvalidName;
    }
    *path = "/" + full;
    return kErrorSuccess;
}

bool SameObject(int fd, const std::string& path) {
    const int again = shm_open(path.c_str(), O_RDWR | O_CLOEXEC, 0);
    if (again < 0) return false;
    struct stat a {};
    struct stat b {};
    const bool same = fstat(fd, &a) == 0 && fstat(again, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
    close(again);
    return same;
}

int FlockRetry(int fd, int operation) {
    int r;
    do {
        r = flock(fd, operation);
    } while (r != 0 && errno == EINTR);
    return r;
}

// One named shared-memory section, mapped.
struct Section {
    std::string path;
    int fd = -1;
    void* memory = nullptr;
    size_t size = 0;
    bool created = false;

    // Opens or creates the section; init prepares fresh memory (already zeroed) while this
    // process holds the section alone.
    uint32_t Open(std::string_view name, size_t bytes, const std::function<bool(void*)>& init) {
        if (uint32_t e = ObjectPath(name, &path)) return e;
        size = bytes;
        for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
            fd = shm_open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            if (fd < 0) return ErrorFromErrno(errno);
            const bool alone = flock(fd, LOCK_EX | LOCK_NB) == 0;
            if (!alone && (errno != EWOULDBLOCK || FlockRetry(fd, LOCK_SH) != 0)) {
                const uint32_t e = ErrorFromErrno(errno);
                CloseFd();
                return e;
            }
            // The name may have been removed, or given to a new object, while we waited.
            if (!SameObject(fd, path)) {
                CloseFd();
                continue;
            }
            if (alone) {
                if (ftruncate(fd, 0) != 0 || ftruncate(fd, static_cast<off_t>(size)) != 0) return FailOpen();
            } else {
                struct stat st {};
                if (fstat(fd, &st) != 0 || static_cast<size_t>(st.st_size) < size) return FailOpen();
            }
            memory = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            if (memory == MAP_FAILED) {
                memory = nullptr;
                return FailOpen();
            }
            if (alone) {
                created = true;
                if (!init(memory)) {
                    Close();
                    return kErrorGenFailure;
                }
                FlockRetry(fd, LOCK_SH);
            }
            return kErrorSuccess;
        }
        return kErrorGenFailure;
    }

    void Close() {
        if (memory != nullptr) munmap(memory, size);
        memory = nullptr;
        if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 && SameObject(fd, path)) shm_unlink(path.c_str());
        CloseFd();
    }

private:
    uint32_t FailOpen() {
        const uint32_t e = ErrorFromErrno(errno);
        Close();
        return e == kErrorSuccess ? kErrorGenFailure : e;
    }
    void CloseFd() {
        if (fd >= 0) close(fd);
        fd = -1;
    }
};

bool InitMutex(pthread_mutex_t* m, bool shared) {
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0) return false;
    bool ok = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) == 0 &&
              pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0 &&
              pthread_mutexattr_setpshared(&attr, shared ? PTHREAD_PROCESS_SHARED : PTHREAD_PROCESS_PRIVATE) == 0;
    ok = ok && pthread_mutex_init(m, &attr) == 0;
    pthread_mutexattr_destroy(&attr);
    return ok;
}

}  // namespace

// ---- KernelMutex ----------------------------------------------------------------------------

struct KernelMutex::State {
    pthread_mutex_t own{};     // the mutex of an unnamed KernelMutex
    pthread_mutex_t* mutex = nullptr;
    Section section;           // the section of a named one
    bool named = false;
    // The thread of this process that holds the mutex (0: none) and how often it locked it;
    // depth is changed only by the holder.
    std::atomic<pid_t> holder{0};
    uint32_t depth = 0;
    bool keep = false;         // still held when its owner let go of it: never released

    ~State() {
        if (keep) return;
        if (named) {
            section.Close();
        } else if (mutex != nullptr) {
            pthread_mutex_destroy(mutex);
        }
    }
};

KernelMutex::KernelMutex(std::unique_ptr<State> state) : state_(std::move(state)) {}

namespace {

// Mutexes destroyed while a thread held them. The thread's robust-mutex list still points into
// them, and a named one must stay mapped so that the holder's end marks it abandoned for other
// processes; so they are kept, never released, until the process ends.
std::mutex gKeptMutex;  // guards gKept
std::vector<std::unique_ptr<KernelMutex::State>> gKept;

}  // namespace

KernelMutex::~KernelMutex() {
    if (state_ && state_->holder.load() != 0) {
        state_->keep = true;
        std::lock_guard<std::mutex> lock(gKeptMutex);
        gKept.push_back(std::move(state_));
    }
}

std::unique_ptr<KernelMutex> KernelMutex::Create(uint32_t* error) {
    auto state = std::make_unique<State>();
    if (!InitMutex(&state->own, false)) {
        if (error != nullptr) *error = Fail(kErrorNoSystemResources);
        return nullptr;
    }
    state->mutex = &state->own;
    if (error != nullptr) *error = kErrorSuccess;
    return std::make_unique<KernelMutex>(std::move(state));
}

std::unique_ptr<KernelMutex> KernelMutex::CreateNamed(std::string_view name, uint32_t* error) {
    auto state = std::make_unique<State>();
    state->named = true;
    const uint32_t e = state->section.Open(name, sizeof(pthread_mutex_t), [](void* memory) {
        return InitMutex(static_cast<pthread_mutex_t*>(memory), true);
    });
    if (e != kErrorSuccess) {
        state->named = false;  // nothing to close
        if (error != nullptr) *error = Fail(e);
        return nullptr;
    }
    state->mutex = static_cast<pthread_mutex_t*>(state->section.memory);
    if (error != nullptr) *error = kErrorSuccess;
    return std::make_unique<KernelMutex>(std::move(state));
}

LockResult KernelMutex::Lock(uint32_t timeoutMs) {
    pthread_mutex_t* m = state_->mutex;
    int r;
    if (timeoutMs == kInfinite) {
        r = pthread_mutex_lock(m);
    } else if (timeoutMs == 0) {
        r = pthread_mutex_trylock(m);
    } else {
        timespec deadline{};
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_sec += static_cast<time_t>(timeoutMs / 1000);
        deadline.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
        if (deadline.tv_nsec >= 1000000000L) {
            deadline.tv_sec += 1;
            deadline.tv_nsec -= 1000000000L;
        }
        r = pthread_mutex_clocklock(m, CLOCK_MONOTONIC, &deadline);
    }
    const pid_t me = gettid();
    switch (r) {
    case 0:
        if (state_->holder.load() == me) {
            ++state_->depth;
        } else {
            state_->holder.store(me);
            state_->depth = 1;
        }
        return LockResult::kAcquired;
    case EOWNERDEAD:
        pthread_mutex_consistent(m);
        state_->holder.store(me);
        state_->depth = 1;
        return LockResult::kAbandoned;
    case EBUSY:
    case ETIMEDOUT: return LockResult::kTimedOut;
    default: SetLastError(ErrorFromErrno(r)); return LockResult::kFailed;
    }
}

bool KernelMutex::Unlock() {
    // Only the holder may release (as the recursive mutex itself would answer with EPERM); it is
    // refused without touching the mutex.
    if (state_->holder.load() != gettid()) {
        SetLastError(ErrorFromErrno(EPERM));
        return false;
    }
    // The holder's bookkeeping changes before the release, while no other thread can lock.
    if (--state_->depth == 0) state_->holder.store(0);
    const int r = pthread_mutex_unlock(state_->mutex);
    if (r != 0) {
        if (state_->depth++ == 0) state_->holder.store(gettid());
        SetLastError(ErrorFromErrno(r));
    }
    return r == 0;
}

// ---- SharedCounter --------------------------------------------------------------------------

struct SharedCounter::State {
    Section section;
    ~State() { section.Close(); }
};

SharedCounter::SharedCounter(std::unique_ptr<State> state) : state_(std::move(state)) {}

SharedCounter::~SharedCounter() = default;

std::unique_ptr<SharedCounter> SharedCounter::Open(std::string_view name, uint32_t* error) {
    auto state = std::make_unique<State>();
    const uint32_t e = state->section.Open(name, sizeof(uint32_t), [](void*) { return true; });
    if (e != kErrorSuccess) {
        if (error != nullptr) *error = Fail(e);
        return nullptr;
    }
    if (error != nullptr) *error = kErrorSuccess;
    return std::make_unique<SharedCounter>(std::move(state));
}

uint32_t* SharedCounter::Counter() const { return static_cast<uint32_t*>(state_->section.memory); }

bool SharedCounter::Created() const { return state_->section.created; }

}  // namespace tess::platform
