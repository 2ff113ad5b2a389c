// Forces the order in which a logging callback on a line of a library thread deadlocks when that
// thread runs the callback itself: an export holds a handle's mutex and joins the thread (a stop
// joins a grab loop, an unregistration an event thread) while the callback calls into the library
// through that handle.
//
//     tess::test::JoinedCallback callback("Failed Buffer Detected.", ds, [&] { return DSGetBufferInfo(ds, ...); }, 400);
//     ... make the library thread log such a line ...
//     ASSERT_TRUE(callback.WaitEntered());
//     EXPECT_EQ(callback.Join([&] { return DSStopAcquisition(ds, 0); }), GC_ERR_SUCCESS);
//     EXPECT_EQ(callback.Result(), GC_ERR_SUCCESS);
//
// The callback takes the first line that holds the text and waits there until Join has begun the
// export and the export holds the handle's mutex (or waits to deliver its own lines, or has
// returned), then makes its call. A thread that runs its callbacks itself never returns from the
// join then, and Join ends the test program (ReturnsInTime).
//
// Between the line and Join the test's own thread must deliver no line (a consumer thread that has
// lines waits for the callback's turn): it calls no export then, or the level (for example 400)
// keeps its success traces (700) away. One object at a time; it unregisters itself and restores
// level 700.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "gentl/include/TessarineGenTL.h"
#include "gentl/src/gentl/handles.h"
#include "gentl/src/logging/LoggingCallbacks.h"
#include "tests/support/deadline.h"

namespace tess::test {

class JoinedCallback {
public:
    JoinedCallback(std::string text, const void* handle, std::function<int32_t()> call, int32_t level = 700)
        : text_(std::move(text)), handle_(handle), call_(std::move(call)) {
        Current() = this;
        GenTL::SetLoggingCallbackPriorityLevel(level);
        EXPECT_EQ(GenTL::RegisterLoggingCallback(&Callback), GenTL::GC_ERR_SUCCESS);
    }
    ~JoinedCallback() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            begun_ = returned_ = true;  // a callback still waiting goes on
        }
        changed_.notify_all();
        GenTL::UnregisterLoggingCallback(&Callback);
        GenTL::SetLoggingCallbackPriorityLevel(700);
        Current() = nullptr;
    }
    JoinedCallback(const JoinedCallback&) = delete;
    JoinedCallback& operator=(const JoinedCallback&) = delete;

    bool Entered() {
        std::lock_guard<std::mutex> lock(mutex_);
        return entered_;
    }
    // True once the callback has taken its line.
    bool WaitEntered(std::chrono::seconds deadline = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, deadline, [this] { return entered_; });
    }

    // Runs the joining export (ending the program when it never returns) and gives its result.
    int32_t Join(const std::function<int32_t()>& joiningExport) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            begun_ = true;
        }
        changed_.notify_all();
        const int32_t result = ReturnsInTime(joiningExport);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            returned_ = true;
        }
        return result;
    }

    // The result of the callback's call, once it has returned.
    int32_t Result() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!changed_.wait_for(lock, std::chrono::seconds(20), [this] { return called_; })) {
            ADD_FAILURE() << "the callback's call never returned";
            return 1;
        }
        return result_;
    }

private:
    static JoinedCallback*& Current() {
        static JoinedCallback* current = nullptr;
        return current;
    }

    static void Callback(GenTL::GCLoggingEvent& event) {
        JoinedCallback* self = Current();
        const char* text = event.GetLogMessage();
        if (self == nullptr || text == nullptr || std::string(text).find(self->text_) == std::string::npos) {
            return;
        }
        {
            std::unique_lock<std::mutex> lock(self->mutex_);
            if (self->entered_) {
                return;
            }
            self->entered_ = true;
            self->changed_.notify_all();
            // A consumer call that logs meanwhile waits for this callback's turn: the test must
            // make none (or keep its lines away with the level).
            if (!self->changed_.wait_for(lock, std::chrono::seconds(20), [self] { return self->begun_; })) {
                ADD_FAILURE() << "the joining export never began";
            }
        }
        while (!self->ExportHoldsTheHandle() && LoggingTurnWaiters() == 0 && !self->Returned()) {
            std::this_thread::yield();
        }
        const int32_t result = self->call_();
        {
            std::lock_guard<std::mutex> lock(self->mutex_);
            self->result_ = result;
            self->called_ = true;
        }
        self->changed_.notify_all();
    }

    bool ExportHoldsTheHandle() const {
        const std::shared_ptr<GenTL::BaseHandle> handle = GenTL::FindHandle(handle_);
        if (!handle) {
            return true;
        }
        if (!handle->GetMutex().try_lock()) {
            return true;
        }
        handle->GetMutex().unlock();
        return false;
    }

    bool Returned() {
        std::lock_guard<std::mutex> lock(mutex_);
        return returned_;
    }

    const std::string text_;
    const void* const handle_;
    const std::function<int32_t()> call_;
    std::mutex mutex_;  // guards the flags and result_
    std::condition_variable changed_;
    bool entered_ = false;
    bool begun_ = false;
    bool returned_ = false;
    bool called_ = false;
    int32_t result_ = 1;
};

}  // namespace tess::test
