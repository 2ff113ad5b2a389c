// GenTL handle objects and the registry of live handles.
//
// Every handle lives in the registry below, which owns it through a shared pointer. The value a
// consumer gets is not the object's address but a number of the registry's, never given out twice
// while the process runs: an export looks the value up (FindHandle), so a stale or garbage value is
// refused with GC_ERR_INVALID_HANDLE instead of being followed - also when a newer handle has been
// made since, at the same address or not. The object stays alive while any call still uses it, even
// when another thread deletes the handle meanwhile (DeleteHandle only unlists it and marks it
// deleted; the exports check IsDeleted() once they hold the handle's mutex).
//
// How modules use it:
//     auto h = GenTL::CreateHandle<GenTL::InterfaceHandle>();       // listed, kind 2
//     h->module = shared_from_this();                               // before handing it out
//     *phIface = h;                                                 // the consumer's value
//     ...
//     GenTL::DeleteHandle(*phIface);                                // by value, when the Part deletes it
//     auto buffer = GenTL::FindHandleAs<GenTL::BufferHandle>(hBuffer); // empty when not one
// Handles are kept and passed by value (the GenTL handle types); an object's own value is Value().
// Event handles bind their operations with BindToModule, which holds the module weakly: an event
// handle that outlives its module answers GC_ERR_INVALID_HANDLE instead of calling a dead module.
// A module that still owns an event handle when it is destroyed calls DeleteHandle on it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "gentl/include/TessarineGenTL.h"

namespace GenTL {

class GenTLModule;
class System;
class Buffer;

enum HandleKind : uint32_t {
    kHandleNone = 0,
    kHandleSystem = 1,
    kHandleInterface = 2,
    kHandleDevice = 3,
    kHandleRemotePort = 4,
    kHandleDataStream = 5,
    kHandleBuffer = 6,
    kHandleEvent = 7,
};

// Owned by the registry (and, for the time of a call, by the call). The kind and the module are
// set by the creator before the handle is handed out and not changed afterwards.
class BaseHandle {
public:
    BaseHandle() = default;
    virtual ~BaseHandle();
    BaseHandle(const BaseHandle&) = delete;
    BaseHandle& operator=(const BaseHandle&) = delete;

    // Serialises the exports' module calls on this handle.
    std::mutex& GetMutex() { return mutex_; }
    // True once DeleteHandle has unlisted the handle.
    bool IsDeleted() const { return deleted_.load(std::memory_order_acquire); }
    // The consumer's value of this handle (null until it is listed).
    void* Value() const { return value_; }

    uint32_t handleType = kHandleNone;
    std::shared_ptr<GenTLModule> module;  // empty in buffer and event handles

private:
    friend bool DeleteHandle(const void* value);
    friend void* RegisterHandle(std::shared_ptr<BaseHandle> handle);
    std::mutex mutex_;  // held by an export across one module call on this handle
    std::atomic<bool> deleted_{false};
    void* value_ = nullptr;  // set once, when the handle is listed
};

// Kind 1. The default constructor creates a new system module, which only this handle owns.
class SystemHandle : public BaseHandle {
public:
    SystemHandle();
    explicit SystemHandle(std::shared_ptr<System> system);
    ~SystemHandle() override;
};

class InterfaceHandle : public BaseHandle {
public:
    InterfaceHandle() { handleType = kHandleInterface; }
};

class DeviceHandle : public BaseHandle {
public:
    DeviceHandle() { handleType = kHandleDevice; }
};

// A device-handle object by class, kind 4, holding a GenTL::RemoteDevice module.
class RemotePortHandle : public DeviceHandle {
public:
    RemotePortHandle() { handleType = kHandleRemotePort; }
};

class DataStreamHandle : public BaseHandle {
public:
    DataStreamHandle() { handleType = kHandleDataStream; }
};

// Kind 6: shares ownership of its announced buffer with the stream's lists.
class BufferHandle : public BaseHandle {
public:
    BufferHandle() { handleType = kHandleBuffer; }
    ~BufferHandle() override;
    std::shared_ptr<Buffer> buffer;
};

// Kind 7: the event type and the five operations bound by the registering module (empty until
// bound; an export answers GC_ERR_NOT_IMPLEMENTED, kill GC_ERR_INVALID_HANDLE, for an empty one).
class EventHandle : public BaseHandle {
public:
    using GetDataFn = std::function<int32_t(void* pBuffer, size_t* piSize, uint64_t iTimeout)>;
    using GetDataInfoFn = std::function<int32_t(const void* pInBuffer, size_t iInSize, EVENT_DATA_INFO_CMD iInfoCmd,
                                                INFO_DATATYPE* piType, void* pOutBuffer, size_t* piOutSize)>;
    using GetInfoFn = std::function<int32_t(EVENT_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer,
                                            size_t* piSize)>;
    using ActionFn = std::function<int32_t()>;

    explicit EventHandle(uint32_t type) : eventType(type) { handleType = kHandleEvent; }

    uint32_t eventType;
    GetDataFn getData;
    GetDataInfoFn getDataInfo;
    GetInfoFn getInfo;
    ActionFn flush;
    ActionFn kill;
};

// Lists the handle and returns its value for the consumer.
void* RegisterHandle(std::shared_ptr<BaseHandle> handle);

// What CreateHandle gives: the new object, to fill in before it is handed out, and its value,
// which is what the handle converts to (a consumer's handle, a module's stored handle).
template <class T>
struct NewHandle {
    T* object = nullptr;
    void* value = nullptr;
    T* operator->() const { return object; }
    operator void*() const { return value; }
};

template <class T, class... Args>
NewHandle<T> CreateHandle(Args&&... args) {
    auto handle = std::make_shared<T>(std::forward<Args>(args)...);
    T* object = handle.get();
    void* value = RegisterHandle(std::move(handle));
    return NewHandle<T>{object, value};
}

// The live handle of the value; empty for null, stale or foreign values. A handle object's
// address is no value: passing one does not compile.
std::shared_ptr<BaseHandle> FindHandle(const void* value);
std::shared_ptr<BaseHandle> FindHandle(const BaseHandle* object) = delete;
inline std::shared_ptr<BaseHandle> FindHandle(std::nullptr_t) { return nullptr; }

template <class T>
std::shared_ptr<T> FindHandleAs(const void* value) {
    return std::dynamic_pointer_cast<T>(FindHandle(value));
}
template <class T>
std::shared_ptr<T> FindHandleAs(const BaseHandle* object) = delete;

// Unlists the handle and marks it deleted; false when the value is no live handle. The object
// itself dies when the last call that still uses it returns.
bool DeleteHandle(const void* value);
bool DeleteHandle(const BaseHandle* object) = delete;

// The number of live handles (for tests and leak checks).
size_t CountLiveHandles();

// The code (and error record) of an event operation whose module is gone.
int32_t ReportEventSourceGone();

// A callable that runs module->*operation while the module lives and otherwise answers
// ReportEventSourceGone(); it holds the module weakly, so it never keeps it alive nor outlives it.
template <class M, class R, class... P>
std::function<R(P...)> BindToModule(const std::shared_ptr<M>& module, R (M::*operation)(P...)) {
    std::weak_ptr<M> weak = module;
    return [weak, operation](P... args) -> R {
        std::shared_ptr<M> alive = weak.lock();
        if (!alive) {
            return ReportEventSourceGone();
        }
        return ((*alive).*operation)(args...);
    };
}

}  // namespace GenTL
