// Deadlock checks for tests of calls that must return although another thread works against them
// meanwhile (a logging callback that calls back into the library, a consumer thread that waits
// again at once).
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

namespace tess::test {

// Runs the call on a thread of its own and gives its result; one that does not return within the
// deadline is a deadlock, which ends the test program (its threads cannot be joined).
template <class Call>
int32_t ReturnsInTime(Call call, std::chrono::seconds deadline = std::chrono::seconds(20)) {
    std::promise<int32_t> promise;
    std::future<int32_t> result = promise.get_future();
    std::thread caller([&] { promise.set_value(call()); });
    if (result.wait_for(deadline) != std::future_status::ready) {
        std::fprintf(stderr, "deadlock: a call that must return never returned\n");
        std::_Exit(1);
    }
    caller.join();
    return result.get();
}

}  // namespace tess::test
