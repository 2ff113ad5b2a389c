// The exported logging-event record, time stamps and callback registration rules.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture.h"
#include "gentl/src/logging/Logger.h"
#include "gentl/src/logging/LoggingCallbacks.h"

namespace {

TEST(LoggingEvent, NullDataAnswersNothing) {
    GenTL::GCLoggingEvent event(nullptr);
    EXPECT_EQ(event.GetCategoryName(), nullptr);
    EXPECT_EQ(event.GetLogMessage(), nullptr);
    EXPECT_EQ(event.GetNDC(), nullptr);
    EXPECT_EQ(event.GetThreadName(), nullptr);
    EXPECT_EQ(event.GetTimestamp(), nullptr);
    EXPECT_EQ(event.GetPriority(), 0);
}

TEST(LoggingEvent, CopiesShareDataAndFreeOnlyTheirOwnHolder) {
    LoggingEventData data{"GenTL", "2024-01-02 03:04:05,006", "text", "", 400, "1234"};
    {
        GenTL::GCLoggingEvent a(&data);
        GenTL::GCLoggingEvent b(nullptr);
        b = a;
        GenTL::GCLoggingEvent c(b);
        b = b;
        EXPECT_STREQ(b.GetLogMessage(), "text");
        EXPECT_STREQ(c.GetCategoryName(), "GenTL");
        EXPECT_EQ(c.GetPriority(), 400);
        EXPECT_EQ(a.GetLogMessage(), c.GetLogMessage());
    }  // three destructors, three holders: the sanitizer build catches a double free
    EXPECT_EQ(data.message, "text");
}

TEST(LoggingEvent, TimestampHasThreeMillisecondDigits) {
    const std::string a = FormatTimestamp(1700000000, 42999);
    const std::string b = FormatTimestamp(1700000000, 7000);
    ASSERT_EQ(a.size(), 23u);
    EXPECT_EQ(a.substr(19), ",042");
    EXPECT_EQ(b.substr(19), ",007");
    EXPECT_EQ(a[4], '-');
    EXPECT_EQ(a[10], ' ');
    EXPECT_EQ(a[13], ':');
}

TEST(LoggingCallbacks, NullArgumentsAreRefused) {
    EXPECT_EQ(GenTL::RegisterLoggingCallback(nullptr), GenTL::GC_ERR_ERROR);
    EXPECT_EQ(GenTL::UnregisterLoggingCallback(nullptr), GenTL::GC_ERR_ERROR);
    EXPECT_EQ(GenTL::GetLoggingCallbackPriorityLevel(nullptr), GenTL::GC_ERR_ERROR);
}

// A line logged as an export logs it: delivered on this thread when the frame goes.
void LogAsExport(int32_t priority, const std::string& text) {
    ExportLoggingFrame frame;
    Log(GetLogger(0), priority, 0, text);
}

std::vector<std::string> g_order;
void First(GenTL::GCLoggingEvent& e) { g_order.push_back(std::string("A:") + e.GetLogMessage()); }
void Second(GenTL::GCLoggingEvent& e) { g_order.push_back(std::string("B:") + e.GetLogMessage()); }

TEST(LoggingCallbacks, OrderDuplicatesUnregisterAndLevel) {
    g_order.clear();
    ASSERT_EQ(GenTL::RegisterLoggingCallback(&First), 0);
    ASSERT_EQ(GenTL::RegisterLoggingCallback(&Second), 0);
    ASSERT_EQ(GenTL::RegisterLoggingCallback(&First), 0);  // once only
    LogAsExport(700, "one");
    EXPECT_EQ(g_order, (std::vector<std::string>{"A:one", "B:one"}));

    g_order.clear();
    ASSERT_EQ(GenTL::SetLoggingCallbackPriorityLevel(400), 0);
    int32_t level = 0;
    ASSERT_EQ(GenTL::GetLoggingCallbackPriorityLevel(&level), 0);
    EXPECT_EQ(level, 400);
    LogAsExport(600, "info");
    LogAsExport(400, "warn");
    EXPECT_EQ(g_order, (std::vector<std::string>{"A:warn", "B:warn"}));
    ASSERT_EQ(GenTL::SetLoggingCallbackPriorityLevel(-1), 0);
    g_order.clear();
    LogAsExport(300, "error");
    EXPECT_TRUE(g_order.empty());
    ASSERT_EQ(GenTL::SetLoggingCallbackPriorityLevel(700), 0);

    g_order.clear();
    ASSERT_EQ(GenTL::UnregisterLoggingCallback(&First), 0);
    ASSERT_EQ(GenTL::UnregisterLoggingCallback(&First), 0);  // not registered: fine
    LogAsExport(700, "two");
    EXPECT_EQ(g_order, (std::vector<std::string>{"B:two"}));
    // Registered again, it comes after the ones registered before.
    ASSERT_EQ(GenTL::RegisterLoggingCallback(&First), 0);
    g_order.clear();
    LogAsExport(700, "three");
    EXPECT_EQ(g_order, (std::vector<std::string>{"B:three", "A:three"}));
    ASSERT_EQ(GenTL::UnregisterAllLoggingCallback(), 0);
    g_order.clear();
    LogAsExport(300, "four");
    EXPECT_TRUE(g_order.empty());
}

TEST(LoggingCallbacks, EventCarriesCategoryPriorityThreadAndTime) {
    fronttest::LogCapture capture;
    Log(GetLogger(0), 600, 0, "hello");
    Log(GetLogger(0), 700, 0, uint64_t{18446744073709551615ull});
    Log(GetLogger(0), 700, 0, int32_t{-5});
    const std::vector<fronttest::Line> lines = capture.Take();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].category, "GenTL");
    EXPECT_EQ(lines[0].message, "hello");
    EXPECT_EQ(lines[0].priority, 600);
    EXPECT_EQ(lines[0].ndc, "");
    EXPECT_EQ(lines[0].thread, std::to_string(gettid()));
    EXPECT_EQ(lines[0].timestamp.size(), 23u);
    EXPECT_EQ(lines[1].message, "18446744073709551615");
    EXPECT_EQ(lines[2].message, "-5");
}

// Where each line is delivered: the lines of an export on the export's thread when its outermost
// frame goes (not before); every other line on the delivery thread, neither on the logging thread
// nor on the consumer's; the event names the logging thread either way.
struct Delivered {
    std::string message;
    std::string loggedOn;
    long deliveredOn;
};
std::mutex g_deliveredMutex;
std::vector<Delivered> g_delivered;
void NoteDelivery(GenTL::GCLoggingEvent& e) {
    std::lock_guard<std::mutex> lock(g_deliveredMutex);
    g_delivered.push_back({e.GetLogMessage(), e.GetThreadName(), static_cast<long>(gettid())});
}
std::vector<Delivered> TakeDelivered() {
    std::lock_guard<std::mutex> lock(g_deliveredMutex);
    std::vector<Delivered> out;
    out.swap(g_delivered);
    return out;
}

TEST(LoggingCallbacks, EachLineIsDeliveredWhereItsThreadAllows) {
    TakeDelivered();
    ASSERT_EQ(GenTL::RegisterLoggingCallback(&NoteDelivery), 0);
    const std::string self = std::to_string(gettid());

    // An export's lines, nested frames: none before the outermost frame goes.
    {
        ExportLoggingFrame outer;
        {
            ExportLoggingFrame inner;
            Log(GetLogger(0), 700, 0, "held");
        }
        Log(GetLogger(0), 700, 0, "held too");
        EXPECT_TRUE(TakeDelivered().empty());
    }
    std::vector<Delivered> got = TakeDelivered();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].message, "held");
    EXPECT_EQ(got[1].message, "held too");
    for (const Delivered& d : got) {
        EXPECT_EQ(d.loggedOn, self);
        EXPECT_EQ(std::to_string(d.deliveredOn), self);
    }

    // A consumer thread's refused export: delivered on that thread before the export returned.
    long consumer = 0;
    std::vector<Delivered> atReturn;
    std::thread([&] {
        consumer = static_cast<long>(gettid());
        uint32_t n = 0;
        EXPECT_NE(GenTL::TLGetNumInterfaces(nullptr, &n), GenTL::GC_ERR_SUCCESS);  // refused, and logged
        atReturn = TakeDelivered();
    }).join();
    ASSERT_EQ(atReturn.size(), 1u);
    EXPECT_NE(atReturn[0].message.find("GenTL::TLGetNumInterfaces"), std::string::npos);
    EXPECT_EQ(atReturn[0].loggedOn, std::to_string(consumer));
    EXPECT_EQ(atReturn[0].deliveredOn, consumer);

    // A library thread's lines (twice: a delivery thread that ended while idle starts again), in
    // their order, from neither the logging thread nor this one.
    for (int round = 0; round < 2; ++round) {
        long logging = 0;
        std::thread library([&] {
            logging = static_cast<long>(gettid());
            for (int i = 0; i < 3; ++i) {
                Log(GetLogger(0), 700, 0, "library " + std::to_string(round) + "." + std::to_string(i));
            }
        });
        library.join();
        WaitForLibraryThreadLines();
        got = TakeDelivered();
        ASSERT_EQ(got.size(), 3u);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(got[i].message, "library " + std::to_string(round) + "." + std::to_string(i));
            EXPECT_EQ(got[i].loggedOn, std::to_string(logging));
            EXPECT_NE(got[i].deliveredOn, logging);
            EXPECT_NE(std::to_string(got[i].deliveredOn), self);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(400));  // the delivery thread ends idle
    }
    ASSERT_EQ(GenTL::UnregisterLoggingCallback(&NoteDelivery), 0);
}

// A callback that logs again: the nested line is delivered after it returns, on the same thread.
int g_reentered = 0;
void Reenter(GenTL::GCLoggingEvent& e) {
    if (std::string(e.GetLogMessage()) == "outer") {
        LogAsExport(700, "nested");
    } else {
        ++g_reentered;
    }
}

TEST(LoggingCallbacks, ACallbackMayLogAgain) {
    g_reentered = 0;
    ASSERT_EQ(GenTL::RegisterLoggingCallback(&Reenter), 0);
    LogAsExport(700, "outer");
    EXPECT_EQ(g_reentered, 1);
    ASSERT_EQ(GenTL::UnregisterLoggingCallback(&Reenter), 0);
}

// Dispatches never overlap, whichever threads log: consumer threads inside exports and library
// threads at once. The first call waits until another thread waits for its turn (or, where
// dispatches could overlap, is inside the callback too).
std::atomic<int> g_inside{0};
std::atomic<int> g_mostInside{0};
std::atomic<bool> g_firstCall{true};
void CountOverlap(GenTL::GCLoggingEvent&) {
    const int now = ++g_inside;
    int most = g_mostInside;
    while (now > most && !g_mostInside.compare_exchange_weak(most, now)) {
    }
    if (g_firstCall.exchange(false)) {
        while (LoggingTurnWaiters() == 0 && g_inside.load() == 1) {
            std::this_thread::yield();
        }
    }
    --g_inside;
}

TEST(LoggingCallbacks, DispatchesNeverOverlap) {
    g_mostInside = 0;
    g_firstCall = true;
    ASSERT_EQ(GenTL::RegisterLoggingCallback(&CountOverlap), 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 200; ++i) {
                if (t % 2 == 0) {
                    LogAsExport(700, "consumer");
                } else {
                    Log(GetLogger(0), 700, 0, "library");
                }
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    WaitForLibraryThreadLines();
    ASSERT_EQ(GenTL::UnregisterLoggingCallback(&CountOverlap), 0);
    EXPECT_EQ(g_mostInside.load(), 1);
}

std::atomic<int> g_calls{0};
std::atomic<int> g_otherCalls{0};
void Other(GenTL::GCLoggingEvent&) { ++g_otherCalls; }
std::atomic<bool> g_afterUnregister{false};
std::atomic<bool> g_lateCall{false};
void Counting(GenTL::GCLoggingEvent&) {
    ++g_calls;
    if (g_afterUnregister) {
        g_lateCall = true;
    }
}

TEST(LoggingCallbacks, RegistrationRacesWithDeliveryOnOtherThreads) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> loggers;
    for (int t = 0; t < 3; ++t) {
        loggers.emplace_back([&stop] {
            while (!stop) {
                Log(GetLogger(0), 700, 0, "line");
            }
        });
    }
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(GenTL::RegisterLoggingCallback(&Counting), 0);
        // Let the loggers reach the callback now and then while it is registered.
        const int seen = g_calls;
        for (int spin = 0; i % 20 == 0 && g_calls == seen && spin < 100000; ++spin) {
            std::this_thread::yield();
        }
        ASSERT_EQ(GenTL::RegisterLoggingCallback(&Other), 0);
        ASSERT_EQ(GenTL::UnregisterLoggingCallback(&Other), 0);
        ASSERT_EQ(GenTL::UnregisterLoggingCallback(&Counting), 0);
        // Once the removal returned, no thread is still inside the removed callback.
        g_afterUnregister = true;
        std::this_thread::yield();
        g_afterUnregister = false;
    }
    stop = true;
    for (std::thread& t : loggers) {
        t.join();
    }
    GenTL::UnregisterAllLoggingCallback();
    EXPECT_FALSE(g_lateCall.load());
    EXPECT_GT(g_calls.load(), 0);
}

// ---- Unregistering ----------------------------------------------------------------------------

// Blocker holds its call on the line "block" until the test releases it.
struct Gate {
    std::mutex mutex;  // guards entered and released
    std::condition_variable changed;
    bool entered = false;
    bool released = false;
};
Gate g_gate;
std::atomic<int> g_blockerCalls{0};
std::atomic<int> g_bystanderCalls{0};
void Blocker(GenTL::GCLoggingEvent& e) {
    ++g_blockerCalls;
    if (std::string(e.GetLogMessage()) != "block") {
        return;
    }
    std::unique_lock<std::mutex> lock(g_gate.mutex);
    g_gate.entered = true;
    g_gate.changed.notify_all();
    g_gate.changed.wait(lock, [] { return g_gate.released; });
}
void Bystander(GenTL::GCLoggingEvent&) { ++g_bystanderCalls; }
void NeverRegistered(GenTL::GCLoggingEvent&) {}

enum class Target { kNeverRegistered, kBystander, kBlocker, kAll };

GenTL::GC_ERROR Unregister(Target target) {
    switch (target) {
        case Target::kNeverRegistered:
            return GenTL::UnregisterLoggingCallback(&NeverRegistered);
        case Target::kBystander:
            return GenTL::UnregisterLoggingCallback(&Bystander);
        case Target::kBlocker:
            return GenTL::UnregisterLoggingCallback(&Blocker);
        case Target::kAll:
            return GenTL::UnregisterAllLoggingCallback();
    }
    return GenTL::GC_ERR_ERROR;
}

// While Blocker's call runs on the delivery thread, another thread unregisters: it waits only for
// a call of a callback it removes, and what it removed is not called again.
TEST(LoggingCallbacks, UnregisterWaitsOnlyForACallOfWhatItRemoves) {
    const struct {
        const char* name;
        Target target;
        bool waits;
    } cases[] = {
        {"never registered", Target::kNeverRegistered, false},
        {"another callback", Target::kBystander, false},
        {"the callback in its call", Target::kBlocker, true},
        {"all of them", Target::kAll, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard<std::mutex> lock(g_gate.mutex);
            g_gate.entered = g_gate.released = false;
        }
        ASSERT_EQ(GenTL::RegisterLoggingCallback(&Blocker), 0);
        ASSERT_EQ(GenTL::RegisterLoggingCallback(&Bystander), 0);
        std::thread library([] { Log(GetLogger(0), 700, 0, "block"); });  // a library thread's line
        {
            std::unique_lock<std::mutex> lock(g_gate.mutex);
            g_gate.changed.wait(lock, [] { return g_gate.entered; });
        }
        std::promise<GenTL::GC_ERROR> result;
        std::future<GenTL::GC_ERROR> returned = result.get_future();
        std::thread remover([&] { result.set_value(Unregister(c.target)); });
        if (c.waits) {
            while (LoggingUnregisterWaiters() == 0 &&
                   returned.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
                std::this_thread::yield();
            }
            EXPECT_NE(returned.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "it did not wait";
        } else {
            EXPECT_EQ(returned.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "it waited";
        }
        {
            std::lock_guard<std::mutex> lock(g_gate.mutex);
            g_gate.released = true;
        }
        g_gate.changed.notify_all();
        remover.join();
        library.join();
        EXPECT_EQ(returned.get(), 0);
        WaitForLibraryThreadLines();

        g_blockerCalls = 0;
        g_bystanderCalls = 0;
        LogAsExport(700, "after");
        const bool blockerRemoved = c.target == Target::kBlocker || c.target == Target::kAll;
        const bool bystanderRemoved = c.target == Target::kBystander || c.target == Target::kAll;
        EXPECT_EQ(g_blockerCalls.load(), blockerRemoved ? 0 : 1);
        EXPECT_EQ(g_bystanderCalls.load(), bystanderRemoved ? 0 : 1);
        ASSERT_EQ(GenTL::UnregisterAllLoggingCallback(), 0);
    }
}

// Unregistering from inside a callback answers at once; what it removed is not called again,
// not even for the rest of the line in progress.
Target g_insideTarget = Target::kBlocker;
GenTL::GC_ERROR g_insideResult = 1;
std::atomic<int> g_removerCalls{0};
void RemoverInside(GenTL::GCLoggingEvent& e) {
    ++g_removerCalls;
    if (std::string(e.GetLogMessage()) != "remove") {
        return;
    }
    switch (g_insideTarget) {
        case Target::kBlocker:  // stands for the callback itself here
            g_insideResult = GenTL::UnregisterLoggingCallback(&RemoverInside);
            break;
        default:
            g_insideResult = Unregister(g_insideTarget);
            break;
    }
}

TEST(LoggingCallbacks, UnregisterFromInsideACallbackAnswersAtOnce) {
    const struct {
        const char* name;
        Target target;
        int removerCallsAfter;
        int bystanderCallsAfter;
    } cases[] = {
        {"itself", Target::kBlocker, 0, 1},
        {"a later callback", Target::kBystander, 1, 0},
        {"never registered", Target::kNeverRegistered, 1, 1},
        {"all", Target::kAll, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        g_insideTarget = c.target;
        g_insideResult = 1;
        g_bystanderCalls = 0;
        ASSERT_EQ(GenTL::RegisterLoggingCallback(&RemoverInside), 0);
        ASSERT_EQ(GenTL::RegisterLoggingCallback(&Bystander), 0);
        LogAsExport(700, "remove");
        EXPECT_EQ(g_insideResult, 0);
        EXPECT_EQ(g_bystanderCalls.load(), c.target == Target::kBystander || c.target == Target::kAll ? 0 : 1);
        g_removerCalls = 0;
        g_bystanderCalls = 0;
        LogAsExport(700, "after");
        EXPECT_EQ(g_removerCalls.load(), c.removerCallsAfter);
        EXPECT_EQ(g_bystanderCalls.load(), c.bystanderCallsAfter);
        ASSERT_EQ(GenTL::UnregisterAllLoggingCallback(), 0);
    }
}

}  // namespace
