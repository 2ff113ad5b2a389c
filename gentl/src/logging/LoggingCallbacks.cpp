// The logging-callback exports, the exported event record GenTL::GCLoggingEvent and the
// delivery of log lines to the consumer's callbacks.
//
// Delivery: the callback appender's hook copies each event into a queue of the logging thread
// (while log4cpp holds its category lock); Log hands the queue to the callbacks once it has
// left log4cpp, and not before the thread's last DeferLoggingCallbacks guard has gone. So no
// library lock is held while a callback runs, and a callback may call any export; lines that such
// a call logs are delivered after the callback returns, on the same thread.
#include "gentl/src/logging/LoggingCallbacks.h"

#include <log4cpp/LoggingEvent.hh>
#include <log4cpp/TimeStamp.hh>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "gentl/include/TessarineGenTL.h"
#include "gentl/src/logging/Logger.h"

namespace {

// The consumer's callbacks, built at load.
struct CallbackList {
    std::mutex mutex;  // guards callbacks, epoch and active
    std::condition_variable idle;  // signalled when a delivery ends
    std::vector<GenTL::LoggingCallback> callbacks;  // registration order, no duplicates
    uint64_t epoch = 0;  // raised by every removal
    std::map<uint64_t, int> active;  // deliveries in progress, by the epoch of their snapshot
    std::atomic<bool> any{false};    // !callbacks.empty(), readable under log4cpp's locks
};
CallbackList g_callbacks;

// Per thread: events waiting for the callbacks, the depth of DeferLoggingCallbacks guards, and
// whether the thread is handing events to callbacks right now.
struct ThreadQueue {
    std::deque<LoggingEventData> pending;
    int deferDepth = 0;
    bool delivering = false;
};
thread_local ThreadQueue t_queue;

// Read by the appender hook while log4cpp holds its category lock: no mutex is taken there, so
// the callback list's mutex never nests inside a log4cpp lock.
bool HasCallbacks() { return g_callbacks.any.load(std::memory_order_acquire); }

void Deliver(LoggingEventData& data) {
    std::vector<GenTL::LoggingCallback> callbacks;
    uint64_t epoch = 0;
    {
        std::lock_guard<std::mutex> lock(g_callbacks.mutex);
        if (g_callbacks.callbacks.empty()) {
            return;
        }
        callbacks = g_callbacks.callbacks;
        epoch = g_callbacks.epoch;
        ++g_callbacks.active[epoch];
    }
    for (GenTL::LoggingCallback callback : callbacks) {
        try {
            GenTL::GCLoggingEvent event(&data);
            callback(event);
        } catch (...) {
            // A throwing callback must not unwind through the library.
        }
    }
    std::lock_guard<std::mutex> lock(g_callbacks.mutex);
    auto it = g_callbacks.active.find(epoch);
    if (--it->second == 0) {
        g_callbacks.active.erase(it);
    }
    g_callbacks.idle.notify_all();
}

// After a removal: waits until every delivery that may still hold a removed callback has ended.
// A callback that removes callbacks does not wait (it would wait for itself).
void WaitForEarlierDeliveries(std::unique_lock<std::mutex>& lock) {
    const uint64_t mark = ++g_callbacks.epoch;
    if (t_queue.delivering) {
        return;
    }
    g_callbacks.idle.wait(lock, [mark] {
        return g_callbacks.active.empty() || g_callbacks.active.begin()->first >= mark;
    });
}

}  // namespace

std::string FormatTimestamp(int64_t seconds, int32_t microseconds) {
    const time_t time = static_cast<time_t>(seconds);
    struct tm local {};
    localtime_r(&time, &local);
    char milliseconds[8];
    std::snprintf(milliseconds, sizeof milliseconds, "%03d", static_cast<int>((microseconds / 1000) % 1000));
    const std::string format = std::string("%Y-%m-%d %H:%M:%S,") + milliseconds;
    char buffer[100];
    const size_t n = std::strftime(buffer, sizeof buffer, format.c_str(), &local);
    return std::string(buffer, n);
}

void DispatchLoggingEvent(const log4cpp::LoggingEvent& event) {
    if (!HasCallbacks()) {
        return;
    }
    LoggingEventData data;
    data.categoryName = event.categoryName;
    data.timestamp = FormatTimestamp(event.timeStamp.getSeconds(), event.timeStamp.getMicroSeconds());
    data.message = event.message;
    data.ndc = event.ndc;
    data.priority = event.priority;
    data.threadName = std::to_string(static_cast<long>(gettid()));
    t_queue.pending.push_back(std::move(data));
}

void DeliverDeferredLoggingEvents() {
    ThreadQueue& queue = t_queue;
    if (queue.deferDepth > 0 || queue.delivering || queue.pending.empty()) {
        return;
    }
    queue.delivering = true;
    while (!queue.pending.empty()) {
        LoggingEventData data = std::move(queue.pending.front());
        queue.pending.pop_front();
        Deliver(data);
    }
    queue.delivering = false;
}

DeferLoggingCallbacks::DeferLoggingCallbacks() { ++t_queue.deferDepth; }

DeferLoggingCallbacks::~DeferLoggingCallbacks() {
    if (--t_queue.deferDepth == 0) {
        try {
            DeliverDeferredLoggingEvents();
        } catch (...) {
        }
    }
}

struct HeldLoggingLines::Lines {
    std::deque<LoggingEventData> events;
};

HeldLoggingLines::HeldLoggingLines() : lines_(std::make_unique<Lines>()) {}

HeldLoggingLines::~HeldLoggingLines() = default;

void HeldLoggingLines::TakeFromThisThread() {
    std::deque<LoggingEventData>& pending = t_queue.pending;
    for (LoggingEventData& data : pending)
        lines_->events.push_back(std::move(data));
    pending.clear();
}

void HeldLoggingLines::PassToThisThread() {
    std::deque<LoggingEventData>& pending = t_queue.pending;
    for (LoggingEventData& data : lines_->events)
        pending.push_back(std::move(data));
    lines_->events.clear();
    try {
        DeliverDeferredLoggingEvents();
    } catch (...) {
    }
}

// ---- Lines of the library's own threads ---------------------------------------------------------

namespace {

// How long the delivery thread waits for more lines before it ends by itself.
constexpr std::chrono::milliseconds kCourierIdle{200};

// The delivery thread of LibraryThreadLines. Started by the hand-over that finds none running; it
// ends by itself once it has had nothing to deliver for kCourierIdle, and the next hand-over joins
// it before it starts the next one; the logger's teardown stops and joins the last. Never
// destroyed, so that a library thread ending during the static teardown still finds it.
struct Courier {
    std::mutex mutex;                    // guards lines, running, stopped and thread
    std::condition_variable wake;        // lines handed over, or the teardown
    std::deque<LoggingEventData> lines;  // waiting for the delivery thread, oldest first
    bool running = false;                // the thread is in its loop and takes the lines
    bool stopped = false;                // the teardown has begun: lines are dropped
    std::thread thread;
};

Courier& TheCourier() {
    static Courier* const courier = new Courier;
    return *courier;
}

void CourierThread(Courier* courier) {
    std::unique_lock<std::mutex> lock(courier->mutex);
    for (;;) {
        courier->wake.wait_for(lock, kCourierIdle,
                               [courier] { return courier->stopped || !courier->lines.empty(); });
        if (courier->lines.empty()) {
            courier->running = false;  // idle, or the teardown
            return;
        }
        std::deque<LoggingEventData> batch;
        batch.swap(courier->lines);
        lock.unlock();
        // No guard and no library lock here: the callbacks may call any export, and lines that
        // such a call logs are delivered in the same loop.
        for (LoggingEventData& data : batch)
            t_queue.pending.push_back(std::move(data));
        try {
            DeliverDeferredLoggingEvents();
        } catch (...) {
        }
        lock.lock();
    }
}

}  // namespace

LibraryThreadLines::LibraryThreadLines() = default;

LibraryThreadLines::~LibraryThreadLines() {
    try {
        Hand();
    } catch (...) {
    }
}

void LibraryThreadLines::Hand() {
    std::deque<LoggingEventData>& pending = t_queue.pending;
    if (pending.empty()) {
        return;
    }
    Courier& courier = TheCourier();
    std::lock_guard<std::mutex> lock(courier.mutex);
    if (courier.stopped) {
        pending.clear();
        return;
    }
    for (LoggingEventData& data : pending)
        courier.lines.push_back(std::move(data));
    pending.clear();
    if (!courier.running) {
        if (courier.thread.joinable()) {
            courier.thread.join();  // it has left its loop and takes no lock any more
        }
        try {
            courier.thread = std::thread(CourierThread, &courier);
            courier.running = true;
        } catch (const std::system_error&) {
            courier.lines.clear();
            return;
        }
    }
    courier.wake.notify_one();
}

void StopLibraryThreadLines() {
    Courier& courier = TheCourier();
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(courier.mutex);
        courier.stopped = true;
        courier.lines.clear();
        if (courier.thread.get_id() != std::this_thread::get_id()) {
            thread.swap(courier.thread);
        }
        // else: a teardown on the delivery thread itself (a callback that ends the process)
        // leaves the thread to the process's end.
    }
    courier.wake.notify_all();
    if (thread.joinable()) {
        thread.join();
    }
}

namespace GenTL {

struct GCLoggingEvent::Holder {
    void* data;
};

// The holder is heap memory because the exported record is one address wide in every consumer.
GCLoggingEvent::GCLoggingEvent(void* data) : holder_(new Holder{data}) {}

GCLoggingEvent::GCLoggingEvent(const GCLoggingEvent& other) : holder_(new Holder{other.holder_->data}) {}

GCLoggingEvent::~GCLoggingEvent() { delete holder_; }

GCLoggingEvent& GCLoggingEvent::operator=(const GCLoggingEvent& other) {
    holder_->data = other.holder_->data;
    return *this;
}

namespace {
const LoggingEventData* DataOf(const void* data) { return static_cast<const LoggingEventData*>(data); }

// Removes the callbacks that pick chooses; once none is left the hook leaves the logger. Returns
// when no delivery that may still call a removed callback is running (on other threads).
template <class Pick>
GC_ERROR RemoveCallbacks(Pick pick) {
    try {
        Logger& logger = GetLogger(0);
        std::unique_lock<std::mutex> lock(g_callbacks.mutex);
        auto& list = g_callbacks.callbacks;
        list.erase(std::remove_if(list.begin(), list.end(), pick), list.end());
        if (list.empty()) {
            g_callbacks.any = false;
            logger.RemoveAllLoggingCallbacks();
        }
        WaitForEarlierDeliveries(lock);
    } catch (...) {
        return GC_ERR_ERROR;
    }
    return GC_ERR_SUCCESS;
}
}  // namespace

const char* GCLoggingEvent::GetCategoryName() const {
    const LoggingEventData* d = DataOf(holder_->data);
    return d ? d->categoryName.c_str() : nullptr;
}

const char* GCLoggingEvent::GetLogMessage() const {
    const LoggingEventData* d = DataOf(holder_->data);
    return d ? d->message.c_str() : nullptr;
}

const char* GCLoggingEvent::GetNDC() const {
    const LoggingEventData* d = DataOf(holder_->data);
    return d ? d->ndc.c_str() : nullptr;
}

int32_t GCLoggingEvent::GetPriority() const {
    const LoggingEventData* d = DataOf(holder_->data);
    return d ? d->priority : 0;
}

const char* GCLoggingEvent::GetThreadName() const {
    const LoggingEventData* d = DataOf(holder_->data);
    return d ? d->threadName.c_str() : nullptr;
}

const char* GCLoggingEvent::GetTimestamp() const {
    const LoggingEventData* d = DataOf(holder_->data);
    return d ? d->timestamp.c_str() : nullptr;
}

extern "C" {

// The hook list changes under the callback list's mutex, so that a registration and a removal on
// two threads cannot leave callbacks registered without the hook (or the other way round).
GC_ERROR RegisterLoggingCallback(LoggingCallback callback) {
    if (callback == nullptr) {
        return GC_ERR_ERROR;
    }
    try {
        Logger& logger = GetLogger(0);  // built outside the list's mutex (its build takes log4cpp locks)
        std::lock_guard<std::mutex> lock(g_callbacks.mutex);
        logger.AddLoggingCallback(&DispatchLoggingEvent);
        auto& list = g_callbacks.callbacks;
        if (std::find(list.begin(), list.end(), callback) == list.end()) {
            list.push_back(callback);
        }
        g_callbacks.any = true;
    } catch (...) {
        return GC_ERR_ERROR;
    }
    return GC_ERR_SUCCESS;
}

GC_ERROR UnregisterLoggingCallback(LoggingCallback callback) {
    if (callback == nullptr) {
        return GC_ERR_ERROR;
    }
    return RemoveCallbacks([callback](LoggingCallback listed) { return listed == callback; });
}

GC_ERROR UnregisterAllLoggingCallback() {
    return RemoveCallbacks([](LoggingCallback) { return true; });
}

GC_ERROR SetLoggingCallbackPriorityLevel(int32_t level) {
    try {
        GetLogger(0).SetCallbackPriority(level);
    } catch (...) {
        return GC_ERR_ERROR;
    }
    return GC_ERR_SUCCESS;
}

GC_ERROR GetLoggingCallbackPriorityLevel(int32_t* pLevel) {
    if (pLevel == nullptr) {
        return GC_ERR_ERROR;
    }
    try {
        *pLevel = GetLogger(0).GetCallbackPriority();
    } catch (...) {
        return GC_ERR_ERROR;
    }
    return GC_ERR_SUCCESS;
}

}  // extern "C"

}  // namespace GenTL
