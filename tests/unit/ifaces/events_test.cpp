// Camera arrival and removal events of an interface, through the GenTL event exports.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "gentl/src/gentl/handles.h"
#include "tests/unit/ifaces/ifacetest.h"

using namespace GenTL;
using ifacetest::TestInterface;

namespace {

// Puts a TestInterface behind a real interface handle and registers its arrival and removal event.
// The tests push notices straight into iface and read them through the exports, so they control
// both ends of the queue.
struct Events : ::testing::Test {
    std::shared_ptr<TestInterface> iface = std::make_shared<TestInterface>();
    IF_HANDLE hIface = nullptr;
    // Null means that no registration is left to undo. A test that ends the registration itself
    // must clear it, or TearDown would unregister a second time.
    EVENT_HANDLE hEvent = nullptr;

    void SetUp() override {
        ASSERT_EQ(GCInitLib(), GC_ERR_SUCCESS);
        auto handle = CreateHandle<InterfaceHandle>();
        handle->module = iface;
        hIface = handle;
        ASSERT_EQ(GCRegisterEvent(hIface, EVENT_INTERFACE_ARRIVAL_REMOVAL, &hEvent), GC_ERR_SUCCESS);
        ASSERT_NE(hEvent, nullptr);
    }
    // The order matters: the event is unregistered through the interface handle, so that handle
    // must still exist, and the library is closed last.
    void TearDown() override {
        if (hEvent != nullptr) {
            GCUnregisterEvent(hIface, EVENT_INTERFACE_ARRIVAL_REMOVAL);
        }
        DeleteHandle(hIface);
        GCCloseLib();
    }

    // The size is a copy, so what EventGetData writes back through the pointer does not reach the
    // caller; 24 is the length of one record.
    GC_ERROR Get(unsigned char* out, uint64_t timeout, size_t size = 24) {
        return EventGetData(hEvent, out, &size, timeout);
    }
};

// Bytes 44 33 22 11 give 0x11223344. The top byte is widened to unsigned first, since as an int a
// value of 0x80 or more shifted by 24 would not fit.
uint32_t Le32(const unsigned char* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

TEST_F(Events, RecordIsTwentyFourLittleEndianBytesInPushOrder) {
    iface->PushArrivalRemovalEvent(1, 0x11223344, 0x55667788, 0x99aabbcc, 0x0102030405060708ull);
    iface->PushArrivalRemovalEvent(2, 7, 8, 9, 4000000001ull);
    iface->PushArrivalRemovalEvent(3, 0, 0, 0, 5);  // any event other than arrival is a removal

    unsigned char out[24];
    ASSERT_EQ(Get(out, 0), GC_ERR_SUCCESS);  // queued: no wait, even with no time at all
    // Event 1 is stored as kind 0 in the first four bytes, then come three 32-bit words and one
    // 64-bit word, each with its lowest byte first: 0x11223344 becomes 44 33 22 11.
    const unsigned char first[24] = {0, 0, 0, 0, 0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55,
                                     0xcc, 0xbb, 0xaa, 0x99, 8, 7, 6, 5, 4, 3, 2, 1};
    EXPECT_EQ(std::memcmp(out, first, 24), 0);
    ASSERT_EQ(Get(out, 0), GC_ERR_SUCCESS);
    EXPECT_EQ(Le32(out), 1u);
    EXPECT_EQ(Le32(out + 4), 7u);
    // 4000000001 lies above 2147483647 but below 2 to the power of 32, so the upper word must be
    // 0; a signed 32-bit step on the way would fill it with ones.
    EXPECT_EQ(Le32(out + 16) | uint64_t(Le32(out + 20)) << 32, 4000000001ull);
    ASSERT_EQ(Get(out, 0), GC_ERR_SUCCESS);
    EXPECT_EQ(Le32(out), 1u);
    // The three notices are used up, and a time-out of 0 returns at once.
    EXPECT_EQ(Get(out, 0), GC_ERR_TIMEOUT);
}

TEST_F(Events, BufferSizeMustBeExactly24) {
    iface->PushArrivalRemovalEvent(1, 1, 2, 3, 4);
    unsigned char out[32];
    // A larger buffer is refused like a smaller one, while the null pointers below give a
    // different error code.
    EXPECT_EQ(Get(out, 0, 16), GC_ERR_INVALID_BUFFER);
    EXPECT_EQ(Get(out, 0, 32), GC_ERR_INVALID_BUFFER);
    size_t size = 24;
    EXPECT_EQ(EventGetData(hEvent, nullptr, &size, 0), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(EventGetData(hEvent, out, nullptr, 0), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(Get(out, 0), GC_ERR_SUCCESS);  // the refusals took nothing from the queue
}

TEST_F(Events, WaitsEndByNoticeTimeOutOrKill) {
    unsigned char out[24];
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Get(out, 120), GC_ERR_TIMEOUT);
    // The bound is 10 ms below the requested 120 to allow for clock granularity. There is no upper
    // bound, since a busy machine may wake the thread late.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(110));

    // The delay lets the wait begin first. Should the push still come earlier, the notice is
    // queued and the result is the same.
    std::thread pusher([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        iface->PushArrivalRemovalEvent(1, 0, 0, 0, 42);
    });
    ASSERT_EQ(Get(out, ~uint64_t{0}), GC_ERR_SUCCESS);
    pusher.join();
    // The last argument starts at byte 16, and 42 fits into its lowest byte.
    EXPECT_EQ(out[16], 42);

    // A kill without a waiter is not remembered.
    EXPECT_EQ(EventKill(hEvent), GC_ERR_SUCCESS);
    EXPECT_EQ(Get(out, 20), GC_ERR_TIMEOUT);

    std::atomic<bool> done{false};
    // A plain variable is enough, because it is read only after the join.
    GC_ERROR result = GC_ERR_SUCCESS;
    std::thread waiter([&] {
        result = Get(out, ~uint64_t{0});
        done = true;
    });
    // Kill until the waiter has returned: a kill that comes before its wait began is lost.
    while (!done) {
        EXPECT_EQ(EventKill(hEvent), GC_ERR_SUCCESS);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    waiter.join();
    EXPECT_EQ(result, GC_ERR_ABORT);
}

// GCUnregisterEvent ends a wait without time-out on the event, as a kill does; a notice queued
// meanwhile would end it too, and frees the waiter when the unregistration does not.
TEST_F(Events, UnregisteringEndsAWaitWithoutTimeOut) {
    unsigned char out[24];
    // A future can be waited on for a limited time, which a join cannot.
    std::promise<GC_ERROR> result;
    std::future<GC_ERROR> returned = result.get_future();
    std::thread waiter([&] { result.set_value(Get(out, ~uint64_t{0})); });
    // Inside EventGetData once it holds the event handle's lock.
    const std::shared_ptr<BaseHandle> handle = FindHandle(hEvent);
    ASSERT_TRUE(handle);
    // A successful try_lock means that the waiter is not inside yet, so the lock is given back and
    // the thread yields. The loop ends when the lock is taken by the other side.
    while (handle->GetMutex().try_lock()) {
        handle->GetMutex().unlock();
        std::this_thread::yield();
    }
    ASSERT_EQ(GCUnregisterEvent(hIface, EVENT_INTERFACE_ARRIVAL_REMOVAL), GC_ERR_SUCCESS);
    hEvent = nullptr;
    const bool ended = returned.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    // A non-fatal check, because the thread must be joined in either case: destroying a joinable
    // std::thread ends the program.
    EXPECT_TRUE(ended) << "the wait outlived the unregistration";
    if (!ended) {
        iface->PushArrivalRemovalEvent(1, 0, 0, 0, 1);
    }
    waiter.join();
    // When the wait had to be freed by the notice, its result says nothing about the
    // unregistration.
    if (ended) {
        EXPECT_EQ(returned.get(), GC_ERR_ABORT);
    }
}

TEST_F(Events, FlushEmptiesTheQueue) {
    iface->PushArrivalRemovalEvent(1, 0, 0, 0, 1);
    iface->PushArrivalRemovalEvent(2, 0, 0, 0, 2);
    EXPECT_EQ(EventFlush(hEvent), GC_ERR_SUCCESS);
    unsigned char out[24];
    EXPECT_EQ(Get(out, 0), GC_ERR_TIMEOUT);
    INFO_DATATYPE type = 0;
    size_t size = 8;
    EXPECT_EQ(EventGetInfo(hEvent, EVENT_EVENT_TYPE, &type, out, &size), GC_ERR_NOT_IMPLEMENTED);
}

TEST_F(Events, RegistrationRules) {
    EVENT_HANDLE other = nullptr;
    EXPECT_EQ(GCRegisterEvent(hIface, EVENT_INTERFACE_ARRIVAL_REMOVAL, &other), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(GCRegisterEvent(hIface, EVENT_NEW_BUFFER, &other), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(GCUnregisterEvent(hIface, EVENT_NEW_BUFFER), GC_ERR_INVALID_PARAMETER);
    // Only the fixture's registration reached the interface; the refusals above came before its
    // start function.
    EXPECT_EQ(iface->registers, 1);

    // A failing stop leaves the event registered.
    iface->deregisterResult = GC_ERR_IO;
    EXPECT_EQ(GCUnregisterEvent(hIface, EVENT_INTERFACE_ARRIVAL_REMOVAL), GC_ERR_IO);
    EXPECT_EQ(GCRegisterEvent(hIface, EVENT_INTERFACE_ARRIVAL_REMOVAL, &other), GC_ERR_INVALID_PARAMETER);
    unsigned char out[24];
    EXPECT_EQ(Get(out, 0), GC_ERR_TIMEOUT);  // the handle still works

    // Queued notices survive unregistering; the old handle is gone.
    iface->deregisterResult = 0;
    iface->PushArrivalRemovalEvent(1, 0, 0, 0, 9);
    ASSERT_EQ(GCUnregisterEvent(hIface, EVENT_INTERFACE_ARRIVAL_REMOVAL), GC_ERR_SUCCESS);
    EXPECT_EQ(Get(out, 0), GC_ERR_INVALID_HANDLE);
    // The failed stop and the successful one both count; the refused EVENT_NEW_BUFFER call never
    // got that far.
    EXPECT_EQ(iface->deregisters, 2);

    // A failing start creates nothing.
    iface->registerResult = GC_ERR_ERROR;
    EXPECT_EQ(GCRegisterEvent(hIface, EVENT_INTERFACE_ARRIVAL_REMOVAL, &other), GC_ERR_ERROR);
    EXPECT_EQ(ifacetest::LastErrorMessage(), "Failure registering HAL events");

    iface->registerResult = 0;
    ASSERT_EQ(GCRegisterEvent(hIface, EVENT_INTERFACE_ARRIVAL_REMOVAL, &hEvent), GC_ERR_SUCCESS);
    // The notice with 9 was pushed under the old registration and arrives through the new handle,
    // so the queue belongs to the interface and not to the event handle.
    ASSERT_EQ(Get(out, 0), GC_ERR_SUCCESS);
    EXPECT_EQ(out[16], 9);
}

TEST_F(Events, ShutdownStopsTheNoticesEndsTheWaitAndRetiresTheHandle) {
    GC_ERROR result = GC_ERR_SUCCESS;
    unsigned char out[24];
    std::thread waiter([&] { result = Get(out, ~uint64_t{0}); });
    // Gives the waiter time to enter its wait, so that the shutdown has something to end.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    iface->ShutdownEvents();
    waiter.join();
    EXPECT_EQ(result, GC_ERR_ABORT);
    EXPECT_EQ(iface->deregisters, 1);
    EXPECT_EQ(Get(out, 0), GC_ERR_INVALID_HANDLE);
    iface->ShutdownEvents();  // nothing registered: no second stop
    EXPECT_EQ(iface->deregisters, 1);
    hEvent = nullptr;
}

TEST_F(Events, AHandleThatOutlivesItsInterfaceIsRefused) {
    // Deleting the handle and resetting iface release both shares of the interface, so it is
    // destroyed while its event is still registered. The stale event handle must then be refused
    // by its value alone.
    DeleteHandle(hIface);
    const EVENT_HANDLE stale = hEvent;
    iface.reset();  // the interface dies with its registration
    unsigned char out[24];
    size_t size = 24;
    EXPECT_EQ(EventGetData(stale, out, &size, 0), GC_ERR_INVALID_HANDLE);
    // TearDown deletes hIface, so it gets a new handle with a new interface. No event is
    // registered on that one, hence the null hEvent.
    auto handle = CreateHandle<InterfaceHandle>();
    handle->module = iface = std::make_shared<TestInterface>();
    hIface = handle;
    hEvent = nullptr;
}

}  // namespace
