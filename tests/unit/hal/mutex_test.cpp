// HAL mutexes: recursion, timed waits across threads, the scope lock, and an owner that ends
// holding the mutex (a thread of this process, or another process holding the named camera mutex).
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "hal/include/HalMutex.h"
#include "platform/Launcher.h"
#include "platform/sim/SimPlatform.h"
#include "tests/unit/front/capture.h"

namespace {

constexpr const char* kAbandonedLine = "Acquired MS_U3V_MUTEX that has been abandoned.";
constexpr const char* kHoldMutexArg = "--hold-named-mutex";

// Owns a HAL mutex for a test.
struct Mutex {
    HALMutexHandle h = nullptr;
    Mutex() { EXPECT_EQ(HAL_CreateMutex(&h), HAL_OK); }
    ~Mutex() { HAL_CloseMutex(h); }
};

int Count(const std::vector<std::string>& lines, const std::string& line)
{
    int n = 0;
    for (const std::string& l : lines)
        n += l == line ? 1 : 0;
    return n;
}

TEST(HalMutex, RecursiveForItsHolder)
{
    Mutex m;
    ASSERT_TRUE(HAL_LockMutex(m.h, HAL_WAIT_INFINITE));
    EXPECT_TRUE(HAL_LockMutex(m.h, 0));  // the holder never blocks on it
    {
        ScopedMutexLock inner(m.h);
        EXPECT_TRUE(inner.Locked());
    }
    EXPECT_TRUE(HAL_UnlockMutex(m.h));
    EXPECT_TRUE(HAL_UnlockMutex(m.h));
    EXPECT_FALSE(HAL_UnlockMutex(m.h));  // released as often as taken: no longer held
}

TEST(HalMutex, WaitsOfOtherThreads)
{
    Mutex m;
    ASSERT_TRUE(HAL_LockMutex(m.h, HAL_WAIT_INFINITE));
    bool zeroWait = true, timedWait = true;
    std::chrono::steady_clock::duration zeroTook{}, timedTook{};
    std::thread other([&] {
        auto t0 = std::chrono::steady_clock::now();
        zeroWait = HAL_LockMutex(m.h, 0);
        zeroTook = std::chrono::steady_clock::now() - t0;
        t0 = std::chrono::steady_clock::now();
        timedWait = HAL_LockMutex(m.h, 30);
        timedTook = std::chrono::steady_clock::now() - t0;
        EXPECT_FALSE(HAL_UnlockMutex(m.h));  // not the holder
    });
    other.join();
    EXPECT_FALSE(zeroWait);
    EXPECT_FALSE(timedWait);
    EXPECT_LT(zeroTook, std::chrono::milliseconds(20));
    EXPECT_GE(timedTook, std::chrono::milliseconds(25));
    EXPECT_TRUE(HAL_UnlockMutex(m.h));

    // Released: another thread takes it.
    std::atomic<bool> taken{false};
    std::thread taker([&] {
        taken = HAL_LockMutex(m.h, 1000);
        HAL_UnlockMutex(m.h);
    });
    taker.join();
    EXPECT_TRUE(taken);
}

TEST(HalMutex, NullHandles)
{
    EXPECT_EQ(HAL_CreateMutex(nullptr), uint32_t(HAL_INVALID_HANDLE));
    EXPECT_FALSE(HAL_LockMutex(nullptr, 0));
    EXPECT_FALSE(HAL_LockMutex(nullptr, HAL_WAIT_INFINITE));
    EXPECT_FALSE(HAL_UnlockMutex(nullptr));
    EXPECT_FALSE(HAL_CloseMutex(nullptr));
}

// A scope lock that could not lock says so, so that the guarded code does not run unlocked.
TEST(HalMutex, ScopedLockReportsWhetherItHolds)
{
    {
        ScopedMutexLock none(nullptr);
        EXPECT_FALSE(none.Locked());
        EXPECT_FALSE(none.Relock());
    }

    Mutex m;
    bool otherGotIt = true;
    auto otherTries = [&] {
        std::thread t([&] {
            otherGotIt = HAL_LockMutex(m.h, 0);
            if (otherGotIt)
                HAL_UnlockMutex(m.h);
        });
        t.join();
        return otherGotIt;
    };
    {
        ScopedMutexLock lock(m.h);
        ASSERT_TRUE(lock.Locked());
        EXPECT_FALSE(otherTries());
        lock.Release();
        EXPECT_FALSE(lock.Locked());
        EXPECT_TRUE(otherTries());
        EXPECT_TRUE(lock.Relock());
        EXPECT_FALSE(otherTries());
    }
    EXPECT_TRUE(otherTries());  // the scope's end released it once, completely
}

TEST(HalMutex, AbandonedByAThreadThatEnded)
{
    fronttest::LogCapture capture;
    Mutex m;
    std::thread owner([&] { ASSERT_TRUE(HAL_LockMutex(m.h, HAL_WAIT_INFINITE)); });
    owner.join();

    ASSERT_TRUE(HAL_LockMutex(m.h, 1000));
    EXPECT_EQ(Count(capture.Messages(400), kAbandonedLine), 1);
    EXPECT_TRUE(HAL_UnlockMutex(m.h));

    // Taken again normally: no further line.
    ASSERT_TRUE(HAL_LockMutex(m.h, 1000));
    EXPECT_TRUE(HAL_UnlockMutex(m.h));
    EXPECT_EQ(Count(capture.Messages(400), kAbandonedLine), 0);
}

// Another process opens the named camera mutex, takes it and dies holding it. The next waiter in
// this process gets it, with the abandoned line.
TEST(HalMutex, NamedMutexAbandonedByADeadProcess)
{
    tess::platform::sim::IsolatedSettings settings;  // a name prefix of this run only
    HALMutexHandle named = nullptr;
    ASSERT_EQ(HalCreateNamedMutex("MS_U3V_CAMERA_MUTEX", &named), HAL_OK);

    fronttest::LogCapture capture;
    std::unique_ptr<tess::platform::Process> child;
    ASSERT_EQ(tess::platform::Launcher::Linux().Start("/proc/self/exe", {kHoldMutexArg}, &child), 0u);
    uint32_t exitCode = 99;
    ASSERT_TRUE(child->Wait(10000, &exitCode));
    ASSERT_EQ(exitCode, 0u) << "the child could not take the mutex";

    ASSERT_TRUE(HAL_LockMutex(named, 2000));
    EXPECT_EQ(Count(capture.Messages(400), kAbandonedLine), 1);
    EXPECT_TRUE(HAL_UnlockMutex(named));
    EXPECT_TRUE(HAL_CloseMutex(named));
}

// The child of NamedMutexAbandonedByADeadProcess: takes the mutex and ends without releasing it.
int HoldNamedMutexAndDie()
{
    HALMutexHandle named = nullptr;
    if (HalCreateNamedMutex("MS_U3V_CAMERA_MUTEX", &named) != HAL_OK)
        return 2;
    if (!HAL_LockMutex(named, 5000))
        return 3;
    _exit(0);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && std::strcmp(argv[1], kHoldMutexArg) == 0)
        return HoldNamedMutexAndDie();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
