// The HAL start and stop are shared: the first start starts, the stop that balances the last start
// stops, calls in between only count. What the start makes is seen through the cross-process
// camera mutex it creates.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "hal/include/Hal.h"
#include "hal/include/HalMutex.h"
#include "hal/src/usbcameramutex.h"
#include "platform/sim/SimPlatform.h"
#include "tests/support/netns.h"

namespace {

class HalStart : public testing::Test {
protected:
    tess::platform::sim::IsolatedSettings settings;  // named objects of this run only
    void TearDown() override { EXPECT_EQ(U3VCameraMutex(), nullptr) << "the HAL was left running"; }
};

TEST_F(HalStart, SharedByTwoSystemsInEitherOrder)
{
    ASSERT_EQ(U3VCameraMutex(), nullptr);
    HAL_Init();
    const HALMutexHandle started = U3VCameraMutex();
    ASSERT_NE(started, nullptr);
    HAL_Init();  // the second system shares the running HAL
    EXPECT_EQ(U3VCameraMutex(), started);
    HAL_Deinit();  // the first system goes, the HAL keeps running
    EXPECT_EQ(U3VCameraMutex(), started);
    EXPECT_TRUE(HAL_LockMutex(started, 0));
    EXPECT_TRUE(HAL_UnlockMutex(started));
    HAL_Deinit();
    EXPECT_EQ(U3VCameraMutex(), nullptr);
}

TEST_F(HalStart, StartAgainAfterStop)
{
    HAL_Init();
    ASSERT_NE(U3VCameraMutex(), nullptr);
    HAL_Deinit();
    ASSERT_EQ(U3VCameraMutex(), nullptr);
    HAL_Init();  // a complete start again
    EXPECT_NE(U3VCameraMutex(), nullptr);
    HAL_Deinit();
}

// A stop without a start changes nothing: the next start still starts.
TEST_F(HalStart, StopWithoutStart)
{
    HAL_Deinit();
    HAL_Deinit();
    HAL_Init();
    EXPECT_NE(U3VCameraMutex(), nullptr);
    HAL_Deinit();
}

// Systems opened and closed on many threads at once: starts and stops never overlap, a system
// never finds the HAL stopped while it is open, and the HAL ends stopped.
TEST_F(HalStart, ConcurrentSystems)
{
    std::atomic<int> stoppedWhileOpen{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 100; ++i) {
                HAL_Init();
                const HALMutexHandle running = U3VCameraMutex();
                if (running == nullptr || !HAL_LockMutex(running, HAL_WAIT_INFINITE))
                    ++stoppedWhileOpen;
                else
                    HAL_UnlockMutex(running);
                HAL_Deinit();
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(stoppedWhileOpen, 0);
}

// A consumer that exits without closing: the back end's threads are joined at exit before the
// objects they use are torn down (the child process checks it from an exit handler).
TEST_F(HalStart, ExitWithoutStopJoinsTheBackEndFirst)
{
    std::string output;
    const int code = tess::test::Run({TESS_EXIT_WITHOUT_STOP}, &output);
    EXPECT_EQ(code, 0) << output;
    EXPECT_NE(output.find("exiting with the HAL running"), std::string::npos) << output;
}

}  // namespace
