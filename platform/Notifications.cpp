// The notification hub and its sinks. The Linux hub is a hub that nothing posts to.
#include "platform/Notifications.h"

#include <boost/algorithm/string/predicate.hpp>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include "platform/Clock.h"
#include "platform/DeviceIo.h"
#include "platform/Errors.h"

namespace tess::platform {

// Routes device notices from posting threads to named sinks, where a waiting thread picks them up.
// A post builds a notice, Deliver copies the list of live sinks under the hub mutex and, after
// releasing it, offers the notice to each; a sink with a matching watch queues it for Wait. Hub
// and sinks refer to each other weakly, so neither keeps the other alive. The hub mutex and a
// sink's mutex are taken one after the other, never nested.
struct NotificationHub::State {
    std::mutex mutex;  // guards sinks
    // Open sinks by name. A sink removes itself when it closes.
    std::map<std::string, std::weak_ptr<NotificationSink::State>> sinks;
};

struct NotificationSink::State {
    struct Watch {
        uint64_t id = 0;
        bool handle = false;  // false: an interface class
        std::string key;      // the class GUID, or the watched handle's path
    };

    // CreateSink sets hub and name before the sink can be found, and they don't change afterwards,
    // so they are read without the mutex.
    std::weak_ptr<NotificationHub::State> hub;
    std::string name;

    std::mutex mutex;  // guards everything below
    std::condition_variable arrived;
    bool closed = false;
    std::deque<DeviceNotice> queue;
    std::vector<Watch> watches;
    // Ids count up and are not reused after Unwatch, so a notice still queued for a removed watch
    // can't be mistaken for a newer watch's.
    uint64_t nextWatch = 1;

    // Queues the notice when a watch matches; true when it did.
    bool Offer(bool byHandle, const std::string& key, DeviceNotice notice) {
        std::lock_guard<std::mutex> lock(mutex);
        if (closed) return false;
        for (const Watch& w : watches) {
            // The first match wins: with watches 1 and 2 on the same key, the notice is queued
            // once, with watchId 1. Case is ignored for handle paths as well as GUIDs.
            if (w.handle == byHandle && boost::algorithm::iequals(w.key, key)) {
                notice.watchId = w.id;
                queue.push_back(std::move(notice));
                arrived.notify_all();
                return true;
            }
        }
        return false;
    }

    uint32_t AddWatch(bool byHandle, const std::string& key, uint64_t* id) {
        std::lock_guard<std::mutex> lock(mutex);
        if (closed) return Fail(kErrorInvalidHandle);
        const uint64_t newId = nextWatch++;
        watches.push_back(Watch{newId, byHandle, key});
        if (id != nullptr) *id = newId;
        return kErrorSuccess;
    }
};

namespace {

// Closing twice is harmless: the first call sets closed and later ones return early. Pending
// notices are dropped and all waiters wake. The name stays taken until the entry is erased below,
// so CreateSink can still refuse it for a moment.
void CloseState(const std::shared_ptr<NotificationSink::State>& s) {
    {
        std::lock_guard<std::mutex> lock(s->mutex);
        if (s->closed) return;
        s->closed = true;
        s->queue.clear();
        s->arrived.notify_all();
    }
    if (auto hub = s->hub.lock()) {
        std::lock_guard<std::mutex> lock(hub->mutex);
        auto it = hub->sinks.find(s->name);
        // The entry goes only if it still refers to this sink, so another sink registered under
        // the name would stay.
        if (it != hub->sinks.end() && it->second.lock() == s) hub->sinks.erase(it);
    }
}

}  // namespace

NotificationSink::NotificationSink(std::shared_ptr<State> state) : state_(std::move(state)) {}

NotificationSink::~NotificationSink() { CloseState(state_); }

const std::string& NotificationSink::Name() const { return state_->name; }

uint32_t NotificationSink::WatchInterfaceClass(const std::string& classGuid, uint64_t* watchId) {
    return state_->AddWatch(false, classGuid, watchId);
}

uint32_t NotificationSink::WatchHandle(const DeviceHandle& handle, uint64_t* watchId) {
    return state_->AddWatch(true, handle.Path(), watchId);
}

// Notices already queued for the watch stay in the queue and are still returned by Wait.
uint32_t NotificationSink::Unwatch(uint64_t watchId) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    auto& w = state_->watches;
    for (auto it = w.begin(); it != w.end(); ++it) {
        if (it->id == watchId) {
            w.erase(it);
            return kErrorSuccess;
        }
    }
    return Fail(kErrorNotFound);
}

uint32_t NotificationSink::Wait(uint32_t timeoutMs, DeviceNotice* notice) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    // Testing the state rather than the wake-up itself handles spurious wake-ups and returns at
    // once when a notice is already queued.
    auto ready = [&] { return state_->closed || !state_->queue.empty(); };
    if (timeoutMs == kInfinite) {
        state_->arrived.wait(lock, ready);
    } else {
        const auto wait = Clock::Current().RealDuration(std::chrono::milliseconds(timeoutMs));
        if (!state_->arrived.wait_for(lock, wait, ready)) return Fail(kErrorWaitTimeout);
    }
    // Closed is tested before the queue is touched, because closing empties it and front() needs
    // an element.
    if (state_->closed) return Fail(kErrorInvalidHandle);
    // A null notice still consumes the queued entry.
    if (notice != nullptr) *notice = std::move(state_->queue.front());
    state_->queue.pop_front();
    return kErrorSuccess;
}

void NotificationSink::Close() { CloseState(state_); }

NotificationHub::NotificationHub() : state_(std::make_shared<State>()) {}

// The sinks are collected first because CloseState takes the hub mutex and erases from this map.
// Sink objects may outlive the hub; their Wait then fails with kErrorInvalidHandle.
NotificationHub::~NotificationHub() {
    std::vector<std::shared_ptr<NotificationSink::State>> open;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        for (auto& [name, weak] : state_->sinks) {
            if (auto s = weak.lock()) open.push_back(s);
        }
    }
    for (auto& s : open) CloseState(s);
}

NotificationHub& NotificationHub::Linux() {
    static NotificationHub hub;
    return hub;
}

uint32_t NotificationHub::CreateSink(const std::string& name, std::shared_ptr<NotificationSink>* sink) {
    if (sink == nullptr) return Fail(kErrorInvalidParameter);
    // This must come before the lock: releasing the caller's old sink can run its destructor,
    // which takes the hub mutex to unregister. It also frees the name if the old sink held it.
    sink->reset();
    std::lock_guard<std::mutex> lock(state_->mutex);
    auto it = state_->sinks.find(name);
    // An entry whose sink state is gone counts as free and is overwritten below.
    if (it != state_->sinks.end() && !it->second.expired()) return Fail(kErrorClassAlreadyExists);
    auto s = std::make_shared<NotificationSink::State>();
    s->hub = state_;
    s->name = name;
    state_->sinks[name] = s;
    *sink = std::make_shared<NotificationSink>(s);
    return kErrorSuccess;
}

bool NotificationHub::CloseSink(const std::string& name) {
    std::shared_ptr<NotificationSink::State> s;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        auto it = state_->sinks.find(name);
        if (it != state_->sinks.end()) s = it->second.lock();
    }
    if (!s) return false;
    // Called after the hub mutex is released, since CloseState locks it again. The owner's sink
    // object remains, but is closed.
    CloseState(s);
    return true;
}

namespace {

// Counts sinks, not watches: if two of three sinks match, the result is 2. A sink closed after the
// list was copied refuses the offer and isn't counted.
size_t Deliver(const std::shared_ptr<NotificationHub::State>& hub, bool byHandle, const std::string& key,
               const DeviceNotice& notice) {
    std::vector<std::shared_ptr<NotificationSink::State>> open;
    {
        std::lock_guard<std::mutex> lock(hub->mutex);
        for (auto& [name, weak] : hub->sinks) {
            if (auto s = weak.lock()) open.push_back(s);
        }
    }
    size_t delivered = 0;
    for (auto& s : open) {
        if (s->Offer(byHandle, key, notice)) ++delivered;
    }
    return delivered;
}

DeviceNotice InterfaceNotice(DeviceNotice::Kind kind, const std::string& classGuid, const std::string& path) {
    DeviceNotice n;
    n.kind = kind;
    n.interfaceClass = classGuid;
    n.devicePath = path;
    return n;
}

}  // namespace

size_t NotificationHub::PostInterfaceArrival(const std::string& classGuid, const std::string& path) {
    return Deliver(state_, false, classGuid, InterfaceNotice(DeviceNotice::Kind::kInterfaceArrival, classGuid, path));
}

size_t NotificationHub::PostInterfaceRemoval(const std::string& classGuid, const std::string& path) {
    return Deliver(state_, false, classGuid, InterfaceNotice(DeviceNotice::Kind::kInterfaceRemoval, classGuid, path));
}

size_t NotificationHub::PostHandleRemoval(const std::string& path) {
    DeviceNotice n;
    n.kind = DeviceNotice::Kind::kHandleRemoval;
    n.devicePath = path;
    return Deliver(state_, true, path, n);
}

// Matching goes by the handle path alone; eventGuid is only carried along for the receiver to
// check.
size_t NotificationHub::PostCustomEvent(const std::string& path, const std::string& eventGuid,
                                        const std::vector<uint8_t>& data) {
    DeviceNotice n;
    n.kind = DeviceNotice::Kind::kCustomEvent;
    n.devicePath = path;
    n.eventGuid = eventGuid;
    n.data = data;
    return Deliver(state_, true, path, n);
}

}  // namespace tess::platform
