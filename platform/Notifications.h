// Device arrival and removal notices (in place of hidden notification windows and
// RegisterDeviceNotification).
//
// A thread that wants notices creates a sink (its "window"), says what it watches (device-interface
// classes, open device handles) and waits on the sink until it is closed. Sinks have names unique in
// the process, as a window class and title are, so a stale sink can be found and closed by name.
// Notices come from the hub's Post operations; on a Linux host nothing posts (the maker's drivers
// do not exist there), so sinks work and stay quiet. Every timed wait lasts
// Clock::Current().RealDuration of its time-out.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/Service.h"

namespace tess::platform {

class DeviceHandle;

struct DeviceNotice {
    enum class Kind {
        kInterfaceArrival,  // a device interface of a watched class arrived
        kInterfaceRemoval,  // a device interface of a watched class was removed
        kHandleRemoval,     // the device of a watched handle was removed
        kCustomEvent,       // the driver of a watched handle raised an event
    };
    Kind kind = Kind::kInterfaceArrival;
    std::string interfaceClass;  // interface notices: the class GUID
    std::string devicePath;      // interface notices: the interface's path; handle notices: the handle's path
    uint64_t watchId = 0;        // the watch that matched
    std::string eventGuid;       // custom events: the event GUID
    std::vector<uint8_t> data;   // custom events: the event's data
};

// Shared by its creator and the hub; ends with Close (or when the last holder drops it).
class NotificationSink {
public:
    ~NotificationSink();
    NotificationSink(const NotificationSink&) = delete;
    NotificationSink& operator=(const NotificationSink&) = delete;

    const std::string& Name() const;

    // Watches a device-interface class: 0 with *watchId; kErrorInvalidHandle once closed.
    uint32_t WatchInterfaceClass(const std::string& classGuid, uint64_t* watchId);
    // Watches an open device handle (its removal and its driver's custom events).
    uint32_t WatchHandle(const DeviceHandle& handle, uint64_t* watchId);
    // Ends a watch: 0, or kErrorNotFound.
    uint32_t Unwatch(uint64_t watchId);

    // Takes the next notice, waiting up to timeoutMs: 0 with *notice; kErrorWaitTimeout;
    // kErrorInvalidHandle once the sink is closed (every waiter wakes).
    uint32_t Wait(uint32_t timeoutMs, DeviceNotice* notice);
    // Closes the sink, from any thread; its name becomes free again.
    void Close();

    struct State;
    explicit NotificationSink(std::shared_ptr<State> state);

private:
    std::shared_ptr<State> state_;
};

class NotificationHub : public Service<NotificationHub> {
public:
    static NotificationHub& Linux();
    NotificationHub();
    ~NotificationHub();
    NotificationHub(const NotificationHub&) = delete;
    NotificationHub& operator=(const NotificationHub&) = delete;

    // Creates a sink: 0 with *sink; kErrorClassAlreadyExists while an open sink has the name.
    uint32_t CreateSink(const std::string& name, std::shared_ptr<NotificationSink>* sink);
    // Closes the open sink of that name; false when there is none.
    bool CloseSink(const std::string& name);

    // Delivery to every open sink whose watch matches (class GUID, or the path of a watched
    // handle; letter case ignored). Returns how many sinks got the notice.
    size_t PostInterfaceArrival(const std::string& classGuid, const std::string& path);
    size_t PostInterfaceRemoval(const std::string& classGuid, const std::string& path);
    size_t PostHandleRemoval(const std::string& path);
    size_t PostCustomEvent(const std::string& path, const std::string& eventGuid,
                           const std::vector<uint8_t>& data);

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace tess::platform
