// The logging-callback exports, the exported event record GenTL::GCLoggingEvent and the
// delivery of log lines to the consumer's callbacks (the rule is at the top of Logger.h).
//
// Delivery: the callback appender's hook copies each event into a queue of the logging thread
// (while log4cpp holds its category lock). Once log4cpp has returned, a thread inside an export
// keeps its lines until the export's outermost frame goes; any other thread hands them to the
// delivery thread. Whoever delivers first takes the turn (one dispatch at a time, process-wide),
// then calls the callbacks in registration order, holding no other lock.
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
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "gentl/include/TessarineGenTL.h"
#include "gentl/src/logging/Logger.h"

namespace {

// One line waiting for the callbacks.
struct QueuedLine {
    LoggingEventData data;
    uint64_t period = 0;  // the registration period it was logged in (CallbackList::period)
};

struct Registered {
    GenTL::LoggingCallback callback;
    uint64_t order;  // registration order
};

// The consumer's callbacks, built at load.
struct CallbackList {
    std::mutex mutex;  // guards callbacks, nextOrder, current, unregisterWaiters; never held in a callback
    std::condition_variable returned;  // a call of a callback returned
    std::vector<Registered> callbacks;  // registration order, no duplicates
    uint64_t nextOrder = 1;
    // The callback being called right now, or null. At most one: dispatches take turns.
    GenTL::LoggingCallback current = nullptr;
    int unregisterWaiters = 0;
    std::atomic<bool> any{false};  // !callbacks.empty(), readable under log4cpp's locks
    // Raised whenever the list becomes empty: lines logged for the callbacks of an earlier period
    // reach no callback registered later.
    std::atomic<uint64_t> period{1};
};
CallbackList g_callbacks;

// The turn to call the callbacks: one dispatch at a time, process-wide. It is taken only by a
// thread that holds no other lock of the library (an export's outermost frame, or the delivery
// thread), so a callback may wait for any lock of the library.
struct Turn {
    std::mutex mutex;  // guards taken and waiting
    std::condition_variable free;
    bool taken = false;
    int waiting = 0;
};
Turn g_turn;
std::atomic<bool> g_deliveryStopped{false};  // the logger's teardown has begun

// Per thread: lines waiting for the callbacks, the depth of export frames, and whether the thread
// holds the turn (it is then inside a callback, or between two).
struct ThreadLines {
    std::deque<QueuedLine> pending;
    int exportDepth = 0;
    bool dispatching = false;
};
thread_local ThreadLines t_lines;

// Read by the appender hook while log4cpp holds its category lock: no mutex is taken there.
bool HasCallbacks() { return g_callbacks.any.load(std::memory_order_acquire); }

// Waits for the turn; the delivery thread gives up when the teardown begins (false).
bool TakeTurn(bool deliveryThread) {
    std::unique_lock<std::mutex> lock(g_turn.mutex);
    ++g_turn.waiting;
    g_turn.free.wait(lock, [deliveryThread] { return !g_turn.taken || (deliveryThread && g_deliveryStopped); });
    --g_turn.waiting;
    if (g_turn.taken) {
        return false;
    }
    g_turn.taken = true;
    return true;
}

void GiveTurn() {
    {
        std::lock_guard<std::mutex> lock(g_turn.mutex);
        g_turn.taken = false;
    }
    g_turn.free.notify_all();
}

// Calls the registered callbacks with one line, in registration order. The list is read afresh for
// every callback, so one that is removed meanwhile is not called any more and one registered
// meanwhile behind the last one called is.
void CallCallbacks(QueuedLine& line) {
    uint64_t after = 0;
    for (;;) {
        GenTL::LoggingCallback callback = nullptr;
        {
            std::lock_guard<std::mutex> lock(g_callbacks.mutex);
            if (line.period != g_callbacks.period.load()) {
                return;
            }
            for (const Registered& r : g_callbacks.callbacks) {
                if (r.order > after) {
                    callback = r.callback;
                    after = r.order;
                    break;
                }
            }
            if (callback == nullptr) {
                return;
            }
            g_callbacks.current = callback;
        }
        try {
            GenTL::GCLoggingEvent event(&line.data);
            callback(event);
        } catch (...) {
            // A throwing callback must not unwind through the library.
        }
        {
            std::lock_guard<std::mutex> lock(g_callbacks.mutex);
            g_callbacks.current = nullptr;
        }
        g_callbacks.returned.notify_all();
    }
}

// Hands the thread's queued lines to the callbacks, unless the thread runs an export (its
// outermost frame does it) or is dispatching already further up its stack (that loop does it).
void DispatchPending(bool deliveryThread) {
    ThreadLines& t = t_lines;
    if (t.dispatching || t.exportDepth > 0 || t.pending.empty()) {
        return;
    }
    if (!TakeTurn(deliveryThread)) {
        t.pending.clear();
        return;
    }
    struct Hold {
        ThreadLines& t;
        explicit Hold(ThreadLines& lines) : t(lines) { t.dispatching = true; }
        ~Hold() {
            t.dispatching = false;
            GiveTurn();
        }
    } hold(t);
    // Lines that the callbacks' own export calls log join the queue and are delivered here too.
    while (!t.pending.empty()) {
        QueuedLine line = std::move(t.pending.front());
        t.pending.pop_front();
        CallCallbacks(line);
    }
}

// ---- The delivery thread --------------------------------------------------------------------------

// How long the delivery thread waits for more lines before it ends by itself.
constexpr std::chrono::milliseconds kCourierIdle{200};

// Started by the hand-over that finds none running; it ends by itself once it has had nothing to
// deliver for kCourierIdle, and the next hand-over joins it (it has left its loop then and runs no
// callback any more) before it starts the next one; the logger's teardown stops and joins the last.
// Never destroyed, so that a library thread ending during the static teardown still finds it.
struct Courier {
    std::mutex mutex;  // guards everything below
    std::condition_variable wake;     // lines handed over, or the teardown
    std::condition_variable drained;  // done advanced
    std::deque<QueuedLine> lines;     // waiting for the delivery thread, oldest first
    bool running = false;             // the thread is in its loop and takes the lines
    bool stopped = false;             // the teardown has begun: lines are dropped
    std::thread thread;
    uint64_t handed = 0;  // lines handed over so far
    uint64_t done = 0;    // of those, delivered or dropped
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
        if (courier->lines.empty() || courier->stopped) {
            courier->running = false;  // idle, or the teardown
            courier->lines.clear();
            courier->done = courier->handed;
            courier->drained.notify_all();
            return;
        }
        std::deque<QueuedLine> batch;
        batch.swap(courier->lines);
        const size_t count = batch.size();
        lock.unlock();
        ThreadLines& t = t_lines;
        for (QueuedLine& line : batch) {
            t.pending.push_back(std::move(line));
        }
        try {
            DispatchPending(true);
        } catch (...) {
        }
        t.pending.clear();
        lock.lock();
        courier->done += count;
        courier->drained.notify_all();
    }
}

void HandToDeliveryThread(std::deque<QueuedLine>& pending) {
    Courier& courier = TheCourier();
    std::lock_guard<std::mutex> lock(courier.mutex);
    if (courier.stopped) {
        pending.clear();
        return;
    }
    for (QueuedLine& line : pending) {
        courier.lines.push_back(std::move(line));
    }
    courier.handed += pending.size();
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
            courier.done = courier.handed;
            courier.drained.notify_all();
            return;
        }
    }
    courier.wake.notify_one();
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
    QueuedLine line;
    line.period = g_callbacks.period.load();
    line.data.categoryName = event.categoryName;
    line.data.timestamp = FormatTimestamp(event.timeStamp.getSeconds(), event.timeStamp.getMicroSeconds());
    line.data.message = event.message;
    line.data.ndc = event.ndc;
    line.data.priority = event.priority;
    line.data.threadName = std::to_string(static_cast<long>(gettid()));
    t_lines.pending.push_back(std::move(line));
}

void RouteLoggedLines() {
    ThreadLines& t = t_lines;
    if (t.pending.empty() || t.exportDepth > 0 || t.dispatching) {
        return;
    }
    HandToDeliveryThread(t.pending);
}

ExportLoggingFrame::ExportLoggingFrame() { ++t_lines.exportDepth; }

ExportLoggingFrame::~ExportLoggingFrame() {
    if (--t_lines.exportDepth == 0) {
        try {
            DispatchPending(false);
        } catch (...) {
        }
    }
}

void StopLibraryThreadLines() {
    Courier& courier = TheCourier();
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(courier.mutex);
        courier.stopped = true;
        courier.lines.clear();
        courier.done = courier.handed;
        if (courier.thread.get_id() != std::this_thread::get_id()) {
            thread.swap(courier.thread);
        }
        // else: a teardown on the delivery thread itself (a callback that ends the process)
        // leaves the thread to the process's end.
    }
    courier.wake.notify_all();
    courier.drained.notify_all();
    {
        std::lock_guard<std::mutex> lock(g_turn.mutex);
        g_deliveryStopped = true;
    }
    g_turn.free.notify_all();
    if (thread.joinable()) {
        thread.join();
    }
}

void WaitForLibraryThreadLines() {
    Courier& courier = TheCourier();
    std::unique_lock<std::mutex> lock(courier.mutex);
    if (courier.thread.get_id() == std::this_thread::get_id()) {
        return;
    }
    const uint64_t target = courier.handed;
    courier.drained.wait(lock, [&] { return courier.done >= target || courier.stopped; });
}

int LoggingTurnWaiters() {
    std::lock_guard<std::mutex> lock(g_turn.mutex);
    return g_turn.waiting;
}

int LoggingUnregisterWaiters() {
    std::lock_guard<std::mutex> lock(g_callbacks.mutex);
    return g_callbacks.unregisterWaiters;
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

// Removes the callbacks that pick chooses; once none is left the hook leaves the logger. Then
// waits while another thread is inside a call of a removed callback, unless none was registered or
// the caller is itself inside a callback (it would wait for itself, or for a dispatch that waits
// for its turn).
template <class Pick>
GC_ERROR RemoveCallbacks(Pick pick) {
    try {
        Logger& logger = GetLogger(0);
        std::unique_lock<std::mutex> lock(g_callbacks.mutex);
        auto& list = g_callbacks.callbacks;
        std::vector<LoggingCallback> removed;
        for (const Registered& r : list) {
            if (pick(r.callback)) {
                removed.push_back(r.callback);
            }
        }
        if (removed.empty()) {
            return GC_ERR_SUCCESS;
        }
        list.erase(std::remove_if(list.begin(), list.end(), [&pick](const Registered& r) { return pick(r.callback); }),
                   list.end());
        if (list.empty()) {
            g_callbacks.any = false;
            ++g_callbacks.period;
            logger.RemoveAllLoggingCallbacks();
        }
        if (t_lines.dispatching) {
            return GC_ERR_SUCCESS;
        }
        const auto inCall = [&removed] {
            return std::find(removed.begin(), removed.end(), g_callbacks.current) != removed.end();
        };
        ++g_callbacks.unregisterWaiters;
        g_callbacks.returned.wait(lock, [&inCall] { return !inCall(); });
        --g_callbacks.unregisterWaiters;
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
        if (std::none_of(list.begin(), list.end(), [callback](const Registered& r) { return r.callback == callback; })) {
            list.push_back(Registered{callback, g_callbacks.nextOrder++});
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
