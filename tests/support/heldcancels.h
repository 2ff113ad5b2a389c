// Runs a call that must not return before the cancels it asks for have been carried out: the
// simulated device I/O holds the cancels back while the call runs on a thread of its own.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <future>

#include "platform/sim/SimPlatform.h"

namespace tess::test {

// Holds the cancels, starts call, waits until at least count cancels wait behind the hold, checks
// that call has not returned yet, releases the cancels and gives call's result.
template <class Call>
auto ReturnsAfterItsCancelsEnd(platform::sim::SimDeviceIo& io, size_t count, Call call) -> decltype(call())
{
    io.HoldCancels();
    auto result = std::async(std::launch::async, call);
    EXPECT_TRUE(io.WaitHeldCancels(count, 5000)) << "fewer than " << count << " cancels were asked for";
    EXPECT_EQ(result.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "it returned before the requests it cancelled had ended";
    io.ReleaseCancels();
    return result.get();
}

}  // namespace tess::test
