// Kernel mutexes and the shared counter: recursion, time-outs, abandonment by a thread and by a
// process that dies holding the mutex, sharing by name, and the life of named objects.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <chrono>
#include <thread>

#include "platform/Errors.h"
#include "platform/NamedObjects.h"
#include "platform/Settings.h"
#include "platform/sim/SimPlatform.h"

namespace tp = tess::platform;
using tp::LockResult;

namespace {

// Runs body in a child process and returns its exit code (the child never returns into the test).
int InChild(const std::function<int()>& body) {
    const pid_t pid = fork();
    // _exit skips the exit handlers and buffered output copied from the parent, so the child
    // cannot print or clean up a second time on its behalf.
    if (pid == 0) _exit(body());
    int status = 0;
    waitpid(pid, &status, 0);
    // Death by a signal becomes 128 plus its number, so a crashed child is not taken for one that
    // returned 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The mutex is recursive, so whether it is held can only be seen from a thread other than the
// holder. With unlock false the helper thread ends while holding it, which is how a test produces
// an abandoned mutex.
LockResult LockFromOtherThread(tp::KernelMutex& m, uint32_t timeoutMs, bool unlock = true) {
    LockResult r = LockResult::kFailed;
    std::thread([&] {
        r = m.Lock(timeoutMs);
        // kAbandoned also means that the lock was obtained, so it needs an Unlock just as
        // kAcquired does.
        if (unlock && (r == LockResult::kAcquired || r == LockResult::kAbandoned)) m.Unlock();
    }).join();
    return r;
}

// Asks for the prefix on each call, so the path follows a prefix that a test changes.
std::string ShmFile(const std::string& name) { return "/dev/shm/" + tp::ObjectNamePrefix() + name; }

}  // namespace

TEST(KernelMutex, RecursiveForItsHolderAndExclusiveForOthers) {
    auto m = tp::KernelMutex::Create();
    ASSERT_TRUE(m);
    ASSERT_EQ(m->Lock(tp::kInfinite), LockResult::kAcquired);
    ASSERT_EQ(m->Lock(0), LockResult::kAcquired);  // the holder locks again without blocking

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(LockFromOtherThread(*m, 0), LockResult::kTimedOut);
    // A time-out of 0 must return at once; the wide limit leaves room for a busy machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    EXPECT_EQ(LockFromOtherThread(*m, 50), LockResult::kTimedOut);
    // Starts as true so that the false below can only come from Unlock.
    bool otherUnlock = true;
    std::thread([&] { otherUnlock = m->Unlock(); }).join();
    EXPECT_FALSE(otherUnlock) << "only the holder may unlock";

    // Two locks need two unlocks. After the first the count is 1 and others are still shut out,
    // after the second it is free, and a third has nothing to release.
    EXPECT_TRUE(m->Unlock());
    EXPECT_EQ(LockFromOtherThread(*m, 0), LockResult::kTimedOut) << "still held once";
    EXPECT_TRUE(m->Unlock());
    EXPECT_FALSE(m->Unlock());
    EXPECT_EQ(LockFromOtherThread(*m, 0), LockResult::kAcquired);
}

TEST(KernelMutex, AThreadThatEndsHoldingItAbandonsIt) {
    auto m = tp::KernelMutex::Create();
    ASSERT_TRUE(m);
    EXPECT_EQ(LockFromOtherThread(*m, tp::kInfinite, /*unlock=*/false), LockResult::kAcquired);
    // The new holder owns the mutex in spite of this result. The time limit lets a missing
    // hand-over fail the test without blocking it forever.
    EXPECT_EQ(m->Lock(1000), LockResult::kAbandoned);
    // Taken over, it works as before: held once, recursive, and not abandoned any more.
    EXPECT_EQ(m->Lock(0), LockResult::kAcquired);
    EXPECT_TRUE(m->Unlock());
    EXPECT_TRUE(m->Unlock());
    // Abandonment is reported once: after a full release the next lock is an ordinary one.
    EXPECT_EQ(m->Lock(0), LockResult::kAcquired);
    EXPECT_TRUE(m->Unlock());
}

TEST(KernelMutex, NamedMutexIsSharedByNameAndApartByPrefix) {
    tp::sim::IsolatedSettings iso;
    auto a = tp::KernelMutex::CreateNamed("MS_U3V_CAMERA_MUTEX");
    auto b = tp::KernelMutex::CreateNamed("MS_U3V_CAMERA_MUTEX");
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(boost::filesystem::exists(ShmFile("MS_U3V_CAMERA_MUTEX")));
    ASSERT_EQ(a->Lock(tp::kInfinite), LockResult::kAcquired);
    // The lock was taken through a and is refused through b, so both objects stand for one mutex.
    EXPECT_EQ(LockFromOtherThread(*b, 0), LockResult::kTimedOut);

    const std::string prefix = tp::ObjectNamePrefix();
    setenv(tp::kEnvObjectPrefix, (prefix + "other.").c_str(), 1);
    auto c = tp::KernelMutex::CreateNamed("MS_U3V_CAMERA_MUTEX");
    ASSERT_TRUE(c);
    EXPECT_EQ(LockFromOtherThread(*c, 0), LockResult::kAcquired) << "another prefix names another mutex";
    c.reset();
    // The old prefix must be back before the file checks below, because ShmFile builds its path
    // from the current one.
    setenv(tp::kEnvObjectPrefix, prefix.c_str(), 1);

    EXPECT_TRUE(a->Unlock());
    EXPECT_EQ(LockFromOtherThread(*b, 0), LockResult::kAcquired);
    // Closing one of the two objects leaves the shared file in place; it goes only when b closes
    // as well.
    a.reset();
    EXPECT_TRUE(boost::filesystem::exists(ShmFile("MS_U3V_CAMERA_MUTEX"))) << "still open through b";
    b.reset();
    EXPECT_FALSE(boost::filesystem::exists(ShmFile("MS_U3V_CAMERA_MUTEX"))) << "the last close removes it";
}

TEST(KernelMutex, AProcessThatDiesHoldingItAbandonsIt) {
    tp::sim::IsolatedSettings iso;
    auto m = tp::KernelMutex::CreateNamed("MS_U3V_CAMERA_MUTEX");
    ASSERT_TRUE(m);
    const int child = InChild([] {
        auto own = tp::KernelMutex::CreateNamed("MS_U3V_CAMERA_MUTEX");
        if (!own || own->Lock(tp::kInfinite) != LockResult::kAcquired) return 1;
        // Leaves without running the destructor of own, so the mutex is still locked when the
        // process ends.
        _exit(0);  // dies holding it
    });
    ASSERT_EQ(child, 0);
    EXPECT_EQ(m->Lock(2000), LockResult::kAbandoned);
    EXPECT_TRUE(m->Unlock());
    EXPECT_EQ(m->Lock(0), LockResult::kAcquired);
    EXPECT_TRUE(m->Unlock());

    // Letting go of the mutex object while holding the mutex does not release it.
    ASSERT_EQ(InChild([] {
                  auto own = tp::KernelMutex::CreateNamed("MS_U3V_CAMERA_MUTEX");
                  if (!own || own->Lock(tp::kInfinite) != LockResult::kAcquired) return 1;
                  // The destructor does run this time, and the parent must still see kAbandoned:
                  // closing the object is no substitute for Unlock.
                  own.reset();
                  return 0;
              }),
              0);
    EXPECT_EQ(m->Lock(2000), LockResult::kAbandoned);
    EXPECT_TRUE(m->Unlock());

    // A process that releases it normally does not abandon it.
    const int held = InChild([] {
        // A time-out of 0 suffices because the parent has released the mutex. Exit codes 1 and 2
        // keep a failed lock apart from a failed unlock.
        auto own = tp::KernelMutex::CreateNamed("MS_U3V_CAMERA_MUTEX");
        if (!own || own->Lock(0) != LockResult::kAcquired) return 1;
        return own->Unlock() ? 0 : 2;
    });
    EXPECT_EQ(held, 0);
    EXPECT_EQ(m->Lock(0), LockResult::kAcquired) << "released normally: not abandoned";
    EXPECT_TRUE(m->Unlock());
}

TEST(KernelMutex, BadNamesAreRefused) {
    tp::sim::IsolatedSettings iso;
    // The first name holds a path separator, and the second is longer than the 255 bytes Linux
    // allows for a file name.
    for (const std::string& name : {std::string("a/b"), std::string(300, 'x')}) {
        uint32_t error = 0;
        EXPECT_FALSE(tp::KernelMutex::CreateNamed(name, &error)) << name;
        EXPECT_EQ(error, tp::kErrorInvalidName);
        // The same error is given in the out parameter and as the thread's last error.
        EXPECT_EQ(tp::LastError(), tp::kErrorInvalidName);
    }
    // The prefix becomes part of the object's name, so a separator in it spoils a name that is
    // valid by itself.
    setenv(tp::kEnvObjectPrefix, "bad/prefix.", 1);
    uint32_t error = 0;
    EXPECT_FALSE(tp::SharedCounter::Open("OM2SharedMemoryObject", &error));
    EXPECT_EQ(error, tp::kErrorInvalidName);
}

TEST(SharedCounter, CreatorFindsZeroOthersShareItAndItEndsWithTheLastClose) {
    tp::sim::IsolatedSettings iso;
    auto first = tp::SharedCounter::Open("OM2SharedMemoryObject");
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->Created());
    EXPECT_EQ(*first->Counter(), 0u);
    *first->Counter() = 41;

    // A later open joins the existing object and must not reset it, so the 41 is still there.
    auto second = tp::SharedCounter::Open("OM2SharedMemoryObject");
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->Created());
    EXPECT_EQ(*second->Counter(), 41u);

    // Another process shares it too.
    EXPECT_EQ(InChild([] {
                  auto own = tp::SharedCounter::Open("OM2SharedMemoryObject");
                  if (!own || own->Created()) return 1;
                  *own->Counter() += 1;
                  return 0;
              }),
              0);
    // The child's addition to 41 shows here without reopening, so both processes work on the same
    // memory.
    EXPECT_EQ(*first->Counter(), 42u);

    first.reset();
    second.reset();
    // Both objects are closed by now, so this open creates the counter anew and the 42 is gone.
    auto fresh = tp::SharedCounter::Open("OM2SharedMemoryObject");
    ASSERT_TRUE(fresh);
    EXPECT_TRUE(fresh->Created());
    EXPECT_EQ(*fresh->Counter(), 0u);
}

TEST(SharedCounter, AStaleObjectLeftByADeadProcessStartsFresh) {
    tp::sim::IsolatedSettings iso;
    // A process that dies keeps no claim on the object; what it left is not handed on.
    EXPECT_EQ(InChild([] {
                  auto own = tp::SharedCounter::Open("OM2SharedMemoryObject");
                  if (!own) return 1;
                  *own->Counter() = 99;
                  _exit(0);  // no close
              }),
              0);
    // Shows that the dead child's object is still present, so the fresh start below comes from
    // Open discarding it and not from a missing file.
    EXPECT_TRUE(boost::filesystem::exists(ShmFile("OM2SharedMemoryObject")));
    auto counter = tp::SharedCounter::Open("OM2SharedMemoryObject");
    ASSERT_TRUE(counter);
    // Without a living user the leftover counts as no object at all: the opener is the creator and
    // finds 0 instead of 99.
    EXPECT_TRUE(counter->Created());
    EXPECT_EQ(*counter->Counter(), 0u);
}
