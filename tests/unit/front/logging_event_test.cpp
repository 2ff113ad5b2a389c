// The exported logging-event record, time stamps and callback registration rules.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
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

std::vector<std::string> g_order;
void First(GenTL::GCLoggingEvent& e) { g_order.push_back(std::string("A:") + e.GetLogMessage()); }
void Second(GenTL::GCLoggingEvent& e) { g_order.push_back(std::string("B:") + e.GetLogMessage()); }

TEST(LoggingCallbacks, OrderDuplicatesUnregisterAndLevel) {
    g_order.clear();
    ASSERT_EQ(GenTL::RegisterLoggingCallback(&First), 0);
    ASSERT_EQ(GenTL::RegisterLoggingCallback(&Second), 0);
    ASSERT_EQ(GenTL::RegisterLoggingCallback(&First), 0);  // once only
    Log(GetLogger(0), 700, 0, "one");
    EXPECT_EQ(g_order, (std::vector<std::string>{"A:one", "B:one"}));

    g_order.clear();
    ASSERT_EQ(GenTL::SetLoggingCallbackPriorityLevel(400), 0);
    int32_t level = 0;
    ASSERT_EQ(GenTL::GetLoggingCallbackPriorityLevel(&level), 0);
    EXPECT_EQ(level, 400);
    Log(GetLogger(0), 600, 0, "info");
    Log(GetLogger(0), 400, 0, "warn");
    EXPECT_EQ(g_order, (std::vector<std::string>{"A:warn", "B:warn"}));
    ASSERT_EQ(GenTL::SetLoggingCallbackPriorityLevel(-1), 0);
    g_order.clear();
    Log(GetLogger(0), 300, 0, "error");
    EXPECT_TRUE(g_order.empty());
    ASSERT_EQ(GenTL::SetLoggingCallbackPriorityLevel(700), 0);

    g_order.clear();
    ASSERT_EQ(GenTL::UnregisterLoggingCallback(&First), 0);
    ASSERT_EQ(GenTL::UnregisterLoggingCallback(&First), 0);  // not registered: fine
    Log(GetLogger(0), 700, 0, "two");
    EXPECT_EQ(g_order, (std::vector<std::string>{"B:two"}));
    ASSERT_EQ(GenTL::UnregisterAllLoggingCallback(), 0);
    g_order.clear();
    Log(GetLogger(0), 300, 0, "three");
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

TEST(LoggingCallbacks, DeferredLinesArriveWhenTheLastGuardGoes) {
    fronttest::LogCapture capture;
    {
        DeferLoggingCallbacks outer;
        {
            DeferLoggingCallbacks inner;
            Log(GetLogger(0), 700, 0, "held");
        }
        EXPECT_TRUE(capture.Take().empty());
    }
    const std::vector<fronttest::Line> lines = capture.Take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, "held");
}

// A callback that logs again: the nested line is delivered after it returns, on the same thread.
int g_reentered = 0;
void Reenter(GenTL::GCLoggingEvent& e) {
    if (std::string(e.GetLogMessage()) == "outer") {
        Log(GetLogger(0), 700, 0, "nested");
    } else {
        ++g_reentered;
    }
}

TEST(LoggingCallbacks, ACallbackMayLogAgain) {
    g_reentered = 0;
    ASSERT_EQ(GenTL::RegisterLoggingCallback(&Reenter), 0);
    Log(GetLogger(0), 700, 0, "outer");
    EXPECT_EQ(g_reentered, 1);
    ASSERT_EQ(GenTL::UnregisterLoggingCallback(&Reenter), 0);
}

// A library thread's lines reach the callbacks on the logger's delivery thread, in their order and
// with the logging thread's name; none reaches them on the library thread itself, and a delivery
// thread that ended while idle is started again by the next lines.
std::atomic<long> g_deliveringThread{0};
void NoteDeliveringThread(GenTL::GCLoggingEvent& e) {
    if (std::string(e.GetLogMessage()).rfind("library ", 0) == 0) {
        g_deliveringThread = static_cast<long>(gettid());
    }
}

TEST(LoggingCallbacks, LinesOfLibraryThreadsArriveInOrderFromTheDeliveryThread) {
    fronttest::LogCapture capture;
    ASSERT_EQ(GenTL::RegisterLoggingCallback(&NoteDeliveringThread), 0);
    for (int round = 0; round < 2; ++round) {
        long logging = 0;
        std::thread library([&] {
            logging = static_cast<long>(gettid());
            LibraryThreadLines lines;
            for (int i = 0; i < 3; ++i) {
                Log(GetLogger(0), 700, 0, "library " + std::to_string(round) + "." + std::to_string(i));
            }
            lines.Hand();
            Log(GetLogger(0), 700, 0, "library " + std::to_string(round) + ".last");
        });  // the last line goes with the object
        library.join();
        std::vector<fronttest::Line> got;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (got.size() < 4 && std::chrono::steady_clock::now() < end) {
            for (const fronttest::Line& line : capture.Take()) {
                got.push_back(line);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_EQ(got.size(), 4u);
        const std::string prefix = "library " + std::to_string(round) + ".";
        EXPECT_EQ(got[0].message, prefix + "0");
        EXPECT_EQ(got[2].message, prefix + "2");
        EXPECT_EQ(got[3].message, prefix + "last");
        EXPECT_EQ(got[1].thread, std::to_string(logging));
        EXPECT_NE(g_deliveringThread.load(), logging);
        EXPECT_NE(g_deliveringThread.load(), static_cast<long>(gettid()));
        std::this_thread::sleep_for(std::chrono::milliseconds(400));  // the delivery thread ends idle
    }
    ASSERT_EQ(GenTL::UnregisterLoggingCallback(&NoteDeliveringThread), 0);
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

}  // namespace
