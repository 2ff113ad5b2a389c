// Handle objects and the registry of live handles.
#include "gentl/src/gentl/handles.h"

#include <new>
#include <shared_mutex>
#include <unordered_map>

#include "gentl/src/gentl/errordata.h"
#include "gentl/src/gentl/messages.h"
#include "gentl/src/gentl/system.h"

namespace GenTL {
namespace {

struct Registry {
    std::shared_mutex mutex;  // guards handles and next
    std::unordered_map<const void*, std::shared_ptr<BaseHandle>> handles;  // by value
    uint64_t next = 1;  // the number of the next value; values are never given out twice
};

// Values are multiples of 16 (so that no small integer a consumer passes by mistake is one).
void* ValueOf(uint64_t number) { return reinterpret_cast<void*>(static_cast<uintptr_t>(number) << 4); }

// Built on first use and never destroyed: handles a consumer leaves open at exit are not torn
// down behind its back while other static objects (the HAL, the logger) are being destroyed.
Registry& TheRegistry() {
    alignas(Registry) static unsigned char storage[sizeof(Registry)];
    static Registry* registry = new (storage) Registry();
    return *registry;
}

}  // namespace

BaseHandle::~BaseHandle() = default;

SystemHandle::SystemHandle() : SystemHandle(std::make_shared<System>()) {}

SystemHandle::SystemHandle(std::shared_ptr<System> system) {
    handleType = kHandleSystem;
    module = std::move(system);
}

SystemHandle::~SystemHandle() { module.reset(); }

BufferHandle::~BufferHandle() { buffer.reset(); }

void* RegisterHandle(std::shared_ptr<BaseHandle> handle) {
    Registry& registry = TheRegistry();
    std::unique_lock<std::shared_mutex> lock(registry.mutex);
    void* const value = ValueOf(registry.next);
    handle->value_ = value;
    registry.handles.emplace(value, std::move(handle));
    ++registry.next;
    return value;
}

std::shared_ptr<BaseHandle> FindHandle(const void* value) {
    if (value == nullptr) {
        return nullptr;
    }
    Registry& registry = TheRegistry();
    std::shared_lock<std::shared_mutex> lock(registry.mutex);
    auto it = registry.handles.find(value);
    return it == registry.handles.end() ? nullptr : it->second;
}

bool DeleteHandle(const void* value) {
    std::shared_ptr<BaseHandle> handle;
    {
        Registry& registry = TheRegistry();
        std::unique_lock<std::shared_mutex> lock(registry.mutex);
        auto it = registry.handles.find(value);
        if (it == registry.handles.end()) {
            return false;
        }
        handle = std::move(it->second);
        registry.handles.erase(it);
    }
    handle->deleted_.store(true, std::memory_order_release);
    // The handle (and possibly its module) is destroyed here, outside the registry lock, unless a
    // call in progress still holds it.
    return true;
}

size_t CountLiveHandles() {
    Registry& registry = TheRegistry();
    std::shared_lock<std::shared_mutex> lock(registry.mutex);
    return registry.handles.size();
}

int32_t ReportEventSourceGone() {
    return GENTL_ERROR(GC_ERR_INVALID_HANDLE, Translate("Invalid event handle"), "GenTL::EventHandle");
}

}  // namespace GenTL
