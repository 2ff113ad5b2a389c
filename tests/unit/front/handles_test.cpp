// Handle objects, the live-handle registry and event bindings.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "gentl/src/gentl/datastream.h"
#include "gentl/src/gentl/device.h"
#include "gentl/src/gentl/errordata.h"
#include "gentl/src/gentl/handles.h"
#include "gentl/src/gentl/system.h"
#include "tests/unit/ifaces/fakehal.h"

using namespace GenTL;

namespace {

// The systems built here run over the simulated HAL, so none of them starts GigE discovery.
const bool kSimulatedHal = (ifacetest::InstallFakeHal(), true);

// Stream stub for lifetime checks: the static counter rises in the constructor and falls in the
// destructor, so a test can tell whether a module still exists once its last owner is gone. The
// fixed 123 shows that a call reached this override.
struct Counted : DataStream {
    static std::atomic<int> alive;
    Counted() { ++alive; }
    ~Counted() override { --alive; }
    int32_t NewBufferEventKill() override { return 123; }
};
std::atomic<int> Counted::alive{0};

TEST(Handles, KindsAndModules) {
    SystemHandle system;
    EXPECT_EQ(system.handleType, 1u);
    // A system handle makes its module on construction, whereas the buffer and event handles below
    // start with none.
    EXPECT_TRUE(std::dynamic_pointer_cast<System>(system.module));
    EXPECT_EQ(InterfaceHandle().handleType, 2u);
    EXPECT_EQ(DeviceHandle().handleType, 3u);
    RemotePortHandle port;
    EXPECT_EQ(port.handleType, 4u);
    // A port is also a DeviceHandle by class, so a cast to DeviceHandle accepts both; handleType
    // (4 against 3) tells them apart.
    EXPECT_NE(dynamic_cast<DeviceHandle*>(&port), nullptr);
    EXPECT_EQ(DataStreamHandle().handleType, 5u);
    BufferHandle buffer;
    EXPECT_EQ(buffer.handleType, 6u);
    EXPECT_FALSE(buffer.module);
    EventHandle event(1);
    EXPECT_EQ(event.handleType, 7u);
    EXPECT_EQ(event.eventType, 1u);
    EXPECT_FALSE(event.module);
    EXPECT_FALSE(event.getData || event.getDataInfo || event.getInfo || event.flush || event.kill);
}

TEST(Handles, DeletingTheSystemHandleDestroysItsModule) {
    auto handle = CreateHandle<SystemHandle>();
    // The weak pointer watches without owning; a shared_ptr here would keep the module alive and
    // the last check would fail.
    std::weak_ptr<GenTLModule> module = handle->module;
    ASSERT_FALSE(module.expired());
    EXPECT_TRUE(DeleteHandle(handle));
    EXPECT_TRUE(module.expired());
}

TEST(HandleRegistry, OnlyLiveHandlesAreFound) {
    // Counts are compared with this starting value because the registry is shared by the whole
    // process.
    const size_t before = CountLiveHandles();
    auto handle = CreateHandle<DataStreamHandle>();
    EXPECT_EQ(CountLiveHandles(), before + 1);
    EXPECT_EQ(FindHandle(handle).get(), handle.object);
    EXPECT_EQ(handle->Value(), handle.value);
    EXPECT_TRUE(FindHandleAs<DataStreamHandle>(handle));
    EXPECT_FALSE(FindHandleAs<EventHandle>(handle));
    int local = 0;
    EXPECT_FALSE(FindHandle(&local));          // garbage
    EXPECT_FALSE(FindHandle(nullptr));
    // Taken before the deletion, this reference keeps the object's memory valid, so IsDeleted can
    // still be read after the registry has dropped the handle.
    std::shared_ptr<BaseHandle> held = FindHandle(handle);
    EXPECT_TRUE(DeleteHandle(handle));
    EXPECT_FALSE(DeleteHandle(handle));        // twice
    EXPECT_FALSE(FindHandle(handle));          // stale
    EXPECT_TRUE(held->IsDeleted());            // a call in progress still holds the object
    EXPECT_EQ(CountLiveHandles(), before);
}

// A handle value is never given out again: once deleted it is refused, also when a newer handle
// lives where the deleted object was (the allocator hands freed memory out again at once).
TEST(HandleRegistry, AStaleValueNeverReachesANewerHandle) {
    ASSERT_EQ(GCInitLib(), GC_ERR_SUCCESS);
    auto first = CreateHandle<DataStreamHandle>();
    first->module = std::make_shared<Counted>();
    void* const stale = first.value;
    // Kept for comparing addresses only; it dangles after the deletion and must not be
    // dereferenced.
    const DataStreamHandle* const freed = first.object;
    ASSERT_TRUE(DeleteHandle(stale));
    std::vector<void*> newer;
    bool sameAddress = false;
    // Reuse of the address is up to the allocator, so up to 64 handles are tried. Earlier ones
    // stay alive, which makes each round take different memory.
    for (int i = 0; i < 64 && !sameAddress; ++i) {
        auto handle = CreateHandle<DataStreamHandle>();
        handle->module = std::make_shared<Counted>();
        newer.push_back(handle);
        sameAddress = handle.object == freed;
        EXPECT_NE(handle.value, stale);
    }
    EXPECT_FALSE(FindHandle(stale));
    uint32_t urls = 0;
    EXPECT_EQ(GCGetNumPortURLs(stale, &urls), GC_ERR_INVALID_HANDLE);
    EXPECT_EQ(DSFlushQueue(stale, ACQ_QUEUE_ALL_DISCARD), GC_ERR_INVALID_HANDLE);
    // The same call succeeds on the newest handle, so the refusal above comes from the stale value
    // and not from the call itself.
    EXPECT_EQ(DSFlushQueue(newer.back(), ACQ_QUEUE_ALL_DISCARD), GC_ERR_SUCCESS);
    for (void* h : newer) {
        EXPECT_TRUE(DeleteHandle(h));
    }
    GCCloseLib();
}

TEST(EventBinding, ABindingNeverKeepsNorOutlivesItsModule) {
    auto stream = std::make_shared<Counted>();
    auto event = CreateHandle<EventHandle>(1u);
    // The binding is stored in the handle but holds no owning reference, so the reset below takes
    // the count from 1 to 0.
    event->kill = BindToModule<DataStream>(stream, &DataStream::NewBufferEventKill);
    EXPECT_EQ(event->kill(), 123);  // virtual dispatch reaches the subclass
    EXPECT_EQ(Counted::alive.load(), 1);
    stream.reset();
    EXPECT_EQ(Counted::alive.load(), 0);
    // Emptied first, so that the single entry expected below can only come from the failing call.
    ClearLastError();
    EXPECT_EQ(event->kill(), GC_ERR_INVALID_HANDLE);
    ASSERT_EQ(GetLastErrors().size(), 1u);
    EXPECT_EQ(GetLastErrors()[0].GetMessage(), "Invalid event handle");
    DeleteHandle(event);
}

TEST(HandleRegistry, ConcurrentLookupsAndDeletesNeverTouchAFreedHandle) {
    constexpr int kHandles = 200;
    std::vector<void*> handles;
    for (int i = 0; i < kHandles; ++i) {
        handles.push_back(CreateHandle<DeviceHandle>());
    }
    std::atomic<bool> stop{false};
    std::atomic<int> found{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&] {
            while (!stop) {
                for (void* h : handles) {
                    if (auto handle = FindHandle(h)) {
                        // The shared_ptr from the lookup outlives this lock, so the mutex is
                        // released before its object can be destroyed, even if the main thread
                        // deletes the handle meanwhile.
                        std::lock_guard<std::mutex> lock(handle->GetMutex());
                        if (handle->handleType == kHandleDevice) {
                            ++found;
                        }
                    }
                }
            }
        });
    }
    for (void* h : handles) {
        EXPECT_TRUE(DeleteHandle(h));
    }
    // Set only after the last deletion, so readers keep looking up values while they go stale; the
    // joins must finish before the captured locals leave scope.
    stop = true;
    for (std::thread& t : readers) {
        t.join();
    }
    for (void* h : handles) {
        EXPECT_FALSE(FindHandle(h));
    }
}

}  // namespace
