// Interface services of the GigE back end: the bus-event queue and its dispatcher thread, the
// registrations of the interface modules, power over Ethernet, action commands and the
// correction of camera addresses.
//
// The dispatcher runs while at least one registration is open (and the HAL runs). It takes the
// queue's events in order; a removal takes the camera out of the camera list (and stops its
// heartbeat) and is delivered only when that camera was still listed. While no registration is
// open, nobody would receive the queued events: the discovery pass then empties the queue itself
// and applies its removals (GigEApplyUndeliveredEvents). Callbacks are called with the callback
// list's lock held, so that a closed registration is never called after its close returns.
#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <future>

#include "TessarineGenTL.h"
#include "gentl/src/logging/Logger.h"
#include "hal/include/HalGigE.h"
#include "hal/src/GigECamera.h"
#include "platform/PowerControl.h"

namespace {

// The dispatcher thread. Never destroyed, so that the stop at exit (BackEndReaper) still finds it.
struct Dispatcher {
    std::mutex mutex;               // guards thread and registrations (start and stop)
    std::thread thread;
    uint32_t registrations = 0;
    std::mutex callbackMutex;       // guards callbacks; held while they are called
    std::vector<GigEBusInfo*> callbacks;  // borrowed: each lives until its close
};

Dispatcher& TheDispatcher()
{
    static Dispatcher* const d = new Dispatcher;
    return *d;
}

void Deliver(const GigEBusEventEntry& entry)
{
    Dispatcher& d = TheDispatcher();
    const HALDiscoveryAck& ack = entry.camera->ack;
    const uint64_t serial = GigESerialValue(ack.serialNumber, sizeof ack.serialNumber);
    // The camera's interface text in full: the text of an adapter that shares its hardware address
    // with an earlier one carries a number behind the 16 characters that the acknowledge's field
    // holds, and cut to 16 it would name the other adapter. At least 16 bytes and a terminator.
    std::string text = entry.camera->interfaceText.empty()
                           ? std::string(ack.interfaceName, sizeof ack.interfaceName)
                           : entry.camera->interfaceText;
    text.resize(std::max(text.size(), sizeof ack.interfaceName), '\0');
    std::lock_guard<std::mutex> lock(d.callbackMutex);
    for (GigEBusInfo* r : d.callbacks)
        if (r->callback != nullptr)
            r->callback(static_cast<HALBusEvent>(entry.kind), r->context, HAL_INTERFACE_GIGE, serial, 0, 0, 0,
                        text.c_str());
}

// Takes a listed camera out of the camera list and stops its heartbeat; false when it is not
// listed. The caller holds the camera-list mutex.
bool RemoveListed(const GigECameraPtr& camera)
{
    GigEState& g = GigEGlobal();
    const auto it = std::find(g.cameras.begin(), g.cameras.end(), camera);
    if (it == g.cameras.end())
        return false;
    GigEHal_StopHeartbeat(camera);
    g.cameras.erase(it);
    return true;
}

void DispatcherThread(std::promise<void>* started)
{
    GigEState& g = GigEGlobal();
    started->set_value();
    // Joined by the HAL stop (under the HAL lock) and by the last interface's close: the lines of
    // this thread and of the handlers it calls reach the logging callbacks from elsewhere.
    LibraryThreadLines lines;
    for (;;) {
        lines.Hand();
        GigEBusEventEntry entry;
        {
            std::unique_lock<std::mutex> lock(g.queueMutex);
            g.wake.wait(lock, [&] { return !g.queue.empty() || !g.dispatcherRunning; });
            if (!g.dispatcherRunning)
                return;
            entry = std::move(g.queue.front());
            g.queue.pop_front();
        }
        if (entry.kind == 2) {
            std::lock_guard<std::mutex> lock(g.cameraListMutex);
            if (!RemoveListed(entry.camera))
                continue;  // already removed, or listed anew as another record
        }
        Deliver(entry);
    }
}

// Starts the dispatcher unless it runs; the caller holds the dispatcher's mutex.
void StartLocked(Dispatcher& d)
{
    if (d.thread.joinable())
        return;
    GigEState& g = GigEGlobal();
    {
        std::lock_guard<std::mutex> lock(g.queueMutex);
        g.dispatcherRunning = true;
    }
    std::promise<void> started;
    d.thread = std::thread(DispatcherThread, &started);
    started.get_future().wait();
}

void StopLocked(Dispatcher& d)
{
    if (!d.thread.joinable() || d.thread.get_id() == std::this_thread::get_id())
        return;
    GigEState& g = GigEGlobal();
    {
        std::lock_guard<std::mutex> lock(g.queueMutex);
        g.dispatcherRunning = false;
    }
    g.wake.notify_all();
    d.thread.join();
}

}  // namespace

GigEState& GigEGlobal()
{
    // Never destroyed, so that threads stopped at unload still find it.
    static GigEState* const state = new GigEState;
    return *state;
}

void GigEPostEvent(const GigECameraPtr& camera, uint32_t kind)
{
    GigEState& g = GigEGlobal();
    {
        std::lock_guard<std::mutex> lock(g.queueMutex);
        g.queue.push_back(GigEBusEventEntry{camera, kind});
    }
    g.wake.notify_all();
}

void HAL_GigEPostRemovalEvent(const GigECameraPtr& camera)
{
    GigEPostEvent(camera, 2);
}

void GigEApplyUndeliveredEvents()
{
    GigEState& g = GigEGlobal();
    std::deque<GigEBusEventEntry> undelivered;
    {
        std::lock_guard<std::mutex> lock(g.queueMutex);
        if (g.dispatcherRunning)
            return;
        undelivered.swap(g.queue);
    }
    for (const auto& e : undelivered)
        if (e.kind == 2)
            RemoveListed(e.camera);
}

void GigEStopDispatcher()
{
    Dispatcher& d = TheDispatcher();
    std::lock_guard<std::mutex> lock(d.mutex);
    StopLocked(d);
}

void GigEResumeDispatcher()
{
    Dispatcher& d = TheDispatcher();
    std::lock_guard<std::mutex> lock(d.mutex);
    if (d.registrations > 0)
        StartLocked(d);
}

uint32_t HAL_GigEOpenInterface(GigEBusInfo** registration, GigEBusEventCallback callback, void* context)
{
    if (registration == nullptr)
        return HAL_INVALID_ARGUMENT;
    auto record = std::make_unique<GigEBusInfo>();
    record->callback = callback;
    record->context = context;
    Dispatcher& d = TheDispatcher();
    {
        std::lock_guard<std::mutex> lock(d.callbackMutex);
        d.callbacks.push_back(record.get());
    }
    {
        GigEState& g = GigEGlobal();
        std::lock_guard<std::mutex> lock(g.queueMutex);
        g.queue.clear();  // events nobody has dispatched yet are dropped
    }
    {
        std::lock_guard<std::mutex> lock(d.mutex);
        ++d.registrations;
        StartLocked(d);
    }
    *registration = record.release();
    return HAL_OK;
}

uint32_t HAL_GigECloseInterface(GigEBusInfo* registration)
{
    if (registration == nullptr)
        return HAL_INVALID_ARGUMENT;
    Dispatcher& d = TheDispatcher();
    {
        // Only this registration's callback leaves the list.
        std::lock_guard<std::mutex> lock(d.callbackMutex);
        d.callbacks.erase(std::remove(d.callbacks.begin(), d.callbacks.end(), registration), d.callbacks.end());
    }
    {
        std::lock_guard<std::mutex> lock(d.mutex);
        if (d.registrations > 0 && --d.registrations == 0)
            StopLocked(d);
    }
    delete registration;
    return HAL_OK;
}

// ---- Power over Ethernet ---------------------------------------------------------------------------

uint32_t HAL_GigEGetHostControlDevices(std::vector<HALPoeAdapter_Data_t*>* adapters)
{
    if (adapters == nullptr)
        return HAL_INVALID_ARGUMENT;
    adapters->clear();
    constexpr uint32_t kCapacity = 10;
    uint8_t records[kCapacity * tess::platform::kPowerDeviceRecordSize] = {};
    uint32_t count = 0;
    if (tess::platform::PowerControl::Current().EnumerateSupportedDevices(&count, records, kCapacity) != 0)
        return HAL_DRIVER_IO_FAILED;
    for (uint32_t i = 0; i < std::min(count, kCapacity); ++i) {
        auto adapter = std::make_unique<HALPoeAdapter_Data_t>();
        const uint8_t* record = records + i * tess::platform::kPowerDeviceRecordSize;
        std::memcpy(adapter->deviceRecord, record, sizeof adapter->deviceRecord);
        std::memcpy(adapter->macAddress, record + tess::platform::kPowerHardwareAddressOffset,
                    sizeof adapter->macAddress);
        std::memset(adapter->name, 0, sizeof adapter->name);
        std::memcpy(adapter->name, "unknown", 7);
        adapters->push_back(adapter.release());  // the caller frees it with HAL_GigEFreeHostControlDevice
    }
    return HAL_OK;
}

uint32_t HAL_GigEFreeHostControlDevice(HALPoeAdapter_Data_t* adapter)
{
    delete adapter;
    return HAL_OK;
}

uint32_t HAL_GigEPowerOn(HALPoeAdapter_Data_t* adapter, uint32_t port)
{
    if (adapter == nullptr)
        return HAL_INVALID_ARGUMENT;
    return tess::platform::PowerControl::Current().ToggleHostPowerDeliveryOn(adapter->deviceRecord, port) == 0
               ? HAL_OK
               : HAL_FAILED;
}

uint32_t HAL_GigEPowerOff(HALPoeAdapter_Data_t* adapter, uint32_t port)
{
    if (adapter == nullptr)
        return HAL_INVALID_ARGUMENT;
    return tess::platform::PowerControl::Current().ToggleHostPowerDeliveryOff(adapter->deviceRecord, port) == 0
               ? HAL_OK
               : HAL_FAILED;
}

bool HAL_GigEGetPowerStatus(HALPoeAdapter_Data_t* adapter, uint32_t port)
{
    if (adapter == nullptr)
        return false;
    uint8_t on = 0;
    if (tess::platform::PowerControl::Current().GetHostPowerStatus(adapter->deviceRecord, &on, port) != 0)
        return false;
    return on != 0;
}

// ---- Action commands -----------------------------------------------------------------------------

namespace {

std::mutex g_actionMutex;  // guards g_actionInterfaces
std::vector<GigECameraPtr> g_actionInterfaces;
bool g_actionListed = false;

// The interface record of that text, listing the interfaces when there is no list yet or the
// text is not in it; null when no local interface has it.
GigECameraPtr ActionInterface(const std::string& text)
{
    std::lock_guard<std::mutex> lock(g_actionMutex);
    for (int pass = 0; pass < 2; ++pass) {
        if (g_actionListed)
            for (const auto& r : g_actionInterfaces)
                if (r->interfaceText == text)
                    return r;
        if (pass == 0) {
            const uint32_t capacity = std::max<uint32_t>(10, GigECountLocalAddresses());
            const uint32_t r = GigEHal_ListInterfaces(&g_actionInterfaces, capacity);
            g_actionListed = r == HAL_OK || r == HAL_BUFFER_TOO_SMALL;
        }
    }
    return nullptr;
}

}  // namespace

void HAL_GigECleanupSockets()
{
    std::lock_guard<std::mutex> lock(g_actionMutex);
    GigEHal_FreeDiscoveryArray(&g_actionInterfaces);
    g_actionListed = false;
}

uint32_t HAL_GigEActionCommand(const char* interfaceText, uint32_t deviceKey, uint32_t groupKey, uint32_t groupMask,
                               uint64_t actionTime, uint32_t* count, GenTL::GCActionCommandResult* results)
{
    const GigECameraPtr iface = ActionInterface(interfaceText == nullptr ? "" : interfaceText);
    if (!iface) {
        if (count != nullptr)
            *count = 0;
        GigELogLine(700, "Could not locate GEV interface to issue Action Command.");
        return HAL_FAILED;
    }
    const uint32_t capacity = (count != nullptr && results != nullptr) ? *count : 0;
    std::vector<GvcpActionResult> scratch(capacity);
    uint32_t received = capacity;
    uint32_t r;
    {
        ScopedMutexLock lock(iface->cameraMutex);
        if (!lock.Locked())
            return HAL_STATUS_CAMERA_MUTEX_FAILED;
        RecordLink link(*iface);
        r = gvcp_action_cmd(*iface, link, deviceKey, groupKey, groupMask, actionTime, &received, scratch.data());
    }
    if (count != nullptr) {
        const uint32_t written = std::min(received, capacity);
        for (uint32_t i = 0; i < written; ++i) {
            results[i].DeviceAddress = scratch[i].addressNet;
            results[i].Status = scratch[i].status;
        }
        *count = written;
    }
    return r;
}

// ---- Address correction ----------------------------------------------------------------------------

uint32_t HAL_GigEAutoForceIp(uint32_t serial)
{
    {
        GigEState& g = GigEGlobal();
        std::lock_guard<std::mutex> lock(g.cameraListMutex);
        const std::string text = std::to_string(serial);
        for (const auto& c : g.cameras)
            if (GigEFieldText(c->ack.serialNumber, sizeof c->ack.serialNumber) == text)
                HAL_GigEPostRemovalEvent(c);
    }
    return GigEHal_AutoForceIpBySerial(serial);
}

uint32_t HAL_GigEAutoForceIpAll()
{
    return GigEHal_AutoForceIpAll();
}

uint32_t HAL_GigEForceIp(uint16_t macHigh, uint32_t macLow, uint32_t address, uint32_t mask, uint32_t gateway)
{
    return GigEHal_ForceIp(macHigh, macLow, address, mask, gateway);
}
