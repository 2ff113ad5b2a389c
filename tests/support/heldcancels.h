// Runs a call that must not return before the cancels it asks for have been carried out: the
// simulated device I/O holds the cancels back while the call runs on a thread of its own.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <future>
#include <thread>

#include "platform/sim/SimPlatform.h"

namespace tess::test {

// Holds the cancels, starts call and waits until at least count cancels wait behind the hold.
// Then lets them be carried out one after the other. Before each it waits until the call either
// returned or waits without a time limit for a request still held (a call that gives up waiting
// after a while does the one or the other soon): it must not have returned while any of them was
// still held. Gives call's result.
template <class Call>
auto ReturnsAfterItsCancelsEnd(platform::sim::SimDeviceIo& io, size_t count, Call call) -> decltype(call())
{
    io.HoldCancels();
    auto result = std::async(std::launch::async, call);
    EXPECT_TRUE(io.WaitHeldCancels(count, 5000)) << "fewer than " << count << " cancels were asked for";
    for (size_t i = 0; i < count; ++i) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
               !io.HeldRequestWaitedForWithoutLimit() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(result.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
            << "it returned while " << count - i << " of the requests it cancelled had not ended";
        io.ReleaseCancels(1);
    }
    io.ReleaseCancels();
    return result.get();
}

}  // namespace tess::test
