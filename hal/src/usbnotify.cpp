// Arrival and removal of USB cameras: one process-wide notification thread watches the two USB3
// Vision camera-driver interface classes and the buses of the maker's USB bus driver, and calls
// every registered bus-event callback for each notice. An arriving camera is probed first (its
// serial number is read) so that the callback can name it.
//
// Ownership. The thread's state (UsbNotifyThread) is held by shared pointers: one process-wide
// reference while the thread runs, and one in each registration (UsbBusEventHandle) handed out by
// HAL_UsbOpenInterface. The last HAL_UsbCloseInterface closes the thread's sink, which ends the
// thread, and joins it.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "hal/include/HalLog.h"
#include "hal/include/HalUsb.h"
#include "hal/src/camdriver.h"
#include "hal/src/hallog.h"
#include "hal/src/usbinternal.h"
#include "platform/Clock.h"
#include "platform/DeviceIo.h"
#include "platform/Errors.h"
#include "platform/Notifications.h"

namespace platform = tess::platform;

namespace {

// The notification sink stands where a message-only window would: it is named by the window's
// class and title (DeviceMessageWindowName, the name CloseDeviceMessageWindow closes).
constexpr const char* kWindowClass = "Tessarine Usb Device Message Processing Loop";
constexpr const char* kWindowTitle = "Tessarine Usb Device Callback Window";
const std::string kSinkName = DeviceMessageWindowName(kWindowClass, kWindowTitle);
// Custom events of the maker's USB bus driver.
constexpr const char* kBusArrivalGuid = "{08023CBC-1963-4359-A9D8-07C147CEDE86}";
constexpr const char* kBusRemovalGuid = "{AAC449EC-9E57-4621-B3AD-246545FAE806}";
constexpr const char* kBusErrorGuid = "{AF7D31F2-56F0-461A-84DB-74035B9702A1}";
constexpr size_t kMaxWatchedBuses = 128;
constexpr std::chrono::milliseconds kJoinLimit{2000};

std::string SourceText() { return HalSourceText(__FILE__); }

// The state of one run of the notification thread.
struct UsbNotifyThread {
    // A run still going when its last holder lets go (a registration never closed, at exit) is
    // ended through its sink.
    ~UsbNotifyThread()
    {
        if (!thread.joinable())
            return;
        std::shared_ptr<platform::NotificationSink> open;
        {
            std::lock_guard<std::mutex> guard(startMutex);
            open = sink;
        }
        if (open)
            open->Close();
        thread.join();
    }

    std::thread thread;  // started by the first open, joined by the last close (or at destruction)

    std::mutex startMutex;  // guards startReported and sink
    std::condition_variable started;
    bool startReported = false;
    std::shared_ptr<platform::NotificationSink> sink;  // the thread's sink once made

    std::mutex finishMutex;  // guards finishReported
    std::condition_variable finished;
    bool finishReported = false;
};

}  // namespace

// One registration: a share in the notification thread and the callback it added.
struct UsbBusEventHandle {
    std::shared_ptr<UsbNotifyThread> thread;
    UsbBusEventCallback callback = nullptr;
    void* context = nullptr;
};

namespace {

struct CallbackEntry {
    UsbBusEventCallback callback;
    void* context;
};

// Guards g_callbacks and g_dispatching.
std::mutex g_callbackLock;
std::vector<CallbackEntry> g_callbacks;
// Calls of the callbacks in progress (each from its own copy of the list), and their end.
uint32_t g_dispatching = 0;
std::condition_variable g_dispatchDone;
// True on the notification thread.
thread_local bool t_notifyThread = false;

// Guards g_thread and g_retired: taken by the open and close paths, never by the thread.
std::mutex g_threadMutex;
std::shared_ptr<UsbNotifyThread> g_thread;
// Runs whose thread did not end within the join limit; joined when they end (the next open or
// close, or at exit).
std::vector<std::shared_ptr<UsbNotifyThread>> g_retired;

// Removes the first entry of this callback with this context; a close removes only what its own
// open added, so the other registrations keep their callbacks. Then waits (up to the join limit;
// not on the notification thread itself) until calls made from an older copy of the list have
// returned, so that the callback's owner may go once the close has returned.
void RemoveCallback(UsbBusEventCallback callback, void* context)
{
    std::unique_lock<std::mutex> lock(g_callbackLock);
    for (auto it = g_callbacks.begin(); it != g_callbacks.end(); ++it)
        if (it->callback == callback && it->context == context) {
            g_callbacks.erase(it);
            break;
        }
    if (!t_notifyThread)
        g_dispatchDone.wait_for(lock, platform::Clock::Current().RealDuration(kJoinLimit),
                                [] { return g_dispatching == 0; });
}

void CallEach(HALBusEvent event, uint64_t serial, const std::string& instanceId, const std::string& controllerId)
{
    std::vector<CallbackEntry> callbacks;
    {
        std::lock_guard<std::mutex> guard(g_callbackLock);
        callbacks = g_callbacks;
        ++g_dispatching;
    }
    for (const CallbackEntry& entry : callbacks)
        entry.callback(event, entry.context, HAL_INTERFACE_USB, 0, 0, serial, 0, instanceId, controllerId);
    std::lock_guard<std::mutex> guard(g_callbackLock);
    --g_dispatching;
    g_dispatchDone.notify_all();
}

bool SameGuid(const std::string& a, const char* b)
{
    const size_t n = std::strlen(b);
    if (a.size() != n)
        return false;
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

void LogLastError(uint32_t error)
{
    platform::SetLastError(error);
    HAL_LogLastError("UsbBusEventCallbackThread", SourceText(), __LINE__);
}

struct WatchedBus {
    std::unique_ptr<platform::DeviceHandle> handle;
    uint64_t watchId = 0;
    bool watched = false;
};

void OnCustomEvent(const platform::DeviceNotice& notice, const std::vector<WatchedBus>& buses)
{
    platform::DeviceHandle* handle = nullptr;
    for (const WatchedBus& bus : buses)
        if (bus.watched && bus.watchId == notice.watchId)
            handle = bus.handle.get();
    uint32_t first = 0, second = 0, third = 0;
    if (handle == nullptr || GetDeviceBusInfo(nullptr, handle, &first, &second, &third) != 0)
        first = second = 0;
    if (SameGuid(notice.eventGuid, kBusArrivalGuid)) {
        HAL_DebugPrint("HAL DEVICE_ARRIVAL: USB [%d,%d]\n", static_cast<int>(first), static_cast<int>(second));
        CallEach(HAL_BUS_EVENT_ARRIVAL, 0, "unknown", "unknown");
    } else if (SameGuid(notice.eventGuid, kBusRemovalGuid)) {
        HAL_DebugPrint("HAL DEVICE_REMOVAL:USB [%d,%d]\n", static_cast<int>(first), static_cast<int>(second));
        CallEach(HAL_BUS_EVENT_REMOVAL, 0, "unknown", "unknown");
    } else if (SameGuid(notice.eventGuid, kBusErrorGuid)) {
        // The driver's text, up to its terminator or the data's end.
        const auto end = std::find(notice.data.begin(), notice.data.end(), uint8_t{0});
        const std::string text(notice.data.begin(), end);
        unsigned int code = 0, n2 = 0, n3 = 0, n4 = 0, n5 = 0, n6 = 0;
        char word[256] = {};
        std::sscanf(text.c_str(), "%x,%x,%x,%x,%x,%x,%255s", &code, &n2, &n3, &n4, &n5, &n6, word);
        HAL_DebugPrint("HAL BUS_ERROR_NOTIFICATION: USB [%d,%d] error code=%d\n", static_cast<int>(first),
                       static_cast<int>(second), static_cast<int>(code));
    }
}

void OnInterfaceNotice(const platform::DeviceNotice& notice)
{
    const std::string instanceId = UsbPathToInstanceId(notice.devicePath);
    const std::string controllerId = LookupUsbCameraId(instanceId);
    if (notice.kind == platform::DeviceNotice::Kind::kInterfaceArrival) {
        HAL_DebugPrint("HAL DEVICE_ARRIVAL(2): USB [%d,%d]\n", 0, 0);
        const uint64_t serial = ProbeArrivedUsbCamera(notice.devicePath, instanceId);
        if (serial != 0)
            CallEach(HAL_BUS_EVENT_ARRIVAL, serial, instanceId, controllerId);
    } else {
        HAL_DebugPrint("HAL DEVICE_REMOVAL(2): USB [%d,%d]\n", 0, 0);
        CallEach(HAL_BUS_EVENT_REMOVAL, 0, instanceId, "");
    }
}

void ReportStarted(UsbNotifyThread* self, const std::shared_ptr<platform::NotificationSink>& sink)
{
    std::lock_guard<std::mutex> guard(self->startMutex);
    self->sink = sink;
    self->startReported = true;
    self->started.notify_all();
}

void ReportFinished(UsbNotifyThread* self)
{
    std::lock_guard<std::mutex> guard(self->finishMutex);
    self->finishReported = true;
    self->finished.notify_all();
}

void UsbBusEventCallbackThread(UsbNotifyThread* self)
{
    t_notifyThread = true;
    platform::NotificationHub& hub = platform::NotificationHub::Current();
    std::shared_ptr<platform::NotificationSink> sink;
    uint32_t error = hub.CreateSink(kSinkName, &sink);
    // A sink of the same name left by an earlier run is closed, and the sink made again.
    if (error == platform::kErrorClassAlreadyExists && CloseDeviceMessageWindow(kWindowClass, kWindowTitle) == 0)
        error = hub.CreateSink(kSinkName, &sink);
    if (error != 0 || !sink) {
        ReportStarted(self, nullptr);
        ReportFinished(self);
        return;
    }

    std::vector<BusInfo> busList;
    GetKDXBuses(&busList, kUsbBusInterfaceGuid);
    if (busList.size() > kMaxWatchedBuses)
        busList.resize(kMaxWatchedBuses);
    std::vector<WatchedBus> buses;
    for (const BusInfo& bus : busList) {
        WatchedBus watched;
        platform::OpenParams params;
        params.access = platform::kAccessGenericRead | platform::kAccessGenericWrite;
        params.share = platform::kShareRead | platform::kShareWrite;
        error = platform::DeviceIo::Current().Open(bus.path, params, &watched.handle);
        if (error != 0 || !watched.handle) {
            LogLastError(error);
            continue;
        }
        error = sink->WatchHandle(*watched.handle, &watched.watchId);
        if (error != 0)
            LogLastError(error);
        watched.watched = error == 0;
        buses.push_back(std::move(watched));
    }
    for (const char* cls : {kUsbCamInterfaceGuid, kUsbCamGen3InterfaceGuid}) {
        uint64_t watchId = 0;
        error = sink->WatchInterfaceClass(cls, &watchId);
        if (error != 0)
            LogLastError(error);
    }
    ReportStarted(self, sink);

    // Until the sink is closed.
    platform::DeviceNotice notice;
    while (sink->Wait(platform::kInfinite, &notice) == 0) {
        switch (notice.kind) {
        case platform::DeviceNotice::Kind::kInterfaceArrival:
        case platform::DeviceNotice::Kind::kInterfaceRemoval:
            HAL_UsbSetEnumerationFlag(0);
            OnInterfaceNotice(notice);
            break;
        case platform::DeviceNotice::Kind::kHandleRemoval:
            HAL_UsbSetEnumerationFlag(0);
            break;
        case platform::DeviceNotice::Kind::kCustomEvent:
            OnCustomEvent(notice, buses);
            break;
        }
    }

    // The sink is closed: its watches have ended with it, so only the bus handles remain.
    for (WatchedBus& bus : buses)
        bus.handle->Close();
    ReportFinished(self);
}

// Joins the runs whose thread has ended since it was retired.
void JoinRetiredLocked()
{
    g_retired.erase(std::remove_if(g_retired.begin(), g_retired.end(),
                                   [](const std::shared_ptr<UsbNotifyThread>& run) {
                                       std::lock_guard<std::mutex> guard(run->finishMutex);
                                       return run->finishReported;  // its destructor joins
                                   }),
                    g_retired.end());
}

// The number a serial-number text starts with (after blanks); 0 when it starts with none, and for
// a negative or overlong number.
uint64_t DecimalSerial(const char* text)
{
    while (*text == ' ' || *text == '\t')
        ++text;
    if (*text == '+')
        ++text;
    if (*text < '0' || *text > '9')
        return 0;
    uint64_t value = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        const uint64_t digit = static_cast<uint64_t>(*text - '0');
        if (value > (UINT64_MAX - digit) / 10)
            return 0;
        value = value * 10 + digit;
    }
    return value;
}

}  // namespace

std::string UsbPathToInstanceId(const std::string& devicePath)
{
    const std::vector<std::string> parts = SplitText(devicePath, "#");
    if (parts.size() < 3)
        return std::string();
    return "USB\\" + parts[1] + "\\" + parts[2];
}

uint64_t ProbeArrivedUsbCamera(const std::string& devicePath, const std::string& instanceId)
{
    auto camera = std::make_unique<UsbCameraInfo>();
    camera->driverKind =
        GetInterfaceClassText(devicePath) == kUsbCamGen3InterfaceText ? DRIVER_KDXUSBCAM_GEN3 : DRIVER_KDXUSBCAM;
    camera->isU3V = 1;
    CopyUsbRecordText(camera->devicePath, devicePath);
    CopyUsbRecordText(camera->deviceInstanceId, instanceId);

    uint8_t zero[4] = {};
    if (HAL_UsbReadRegister(camera.get(), 0, zero, sizeof zero) != HAL_OK)
        camera->isU3V = 0;
    uint64_t serial = 0;
    if (U3VIsSupportedDevice(camera.get())) {
        char text[65] = {};
        if (HAL_UsbReadRegister(camera.get(), 0x144, text, 64) == HAL_OK)
            serial = DecimalSerial(text);
    } else {
        uint32_t commandRegsBase = 0, vendorId = 0, chipIdLow = 0, unitSwVersion = 0, unitDependentValue = 0;
        char vendor[256] = {}, model[256] = {};
        uint32_t vendorSize = sizeof vendor, modelSize = sizeof model;
        HAL_UsbReadDeviceInfo(camera.get(), &commandRegsBase, &vendorId, &chipIdLow, &unitSwVersion,
                              &unitDependentValue, vendor, model, &vendorSize, &modelSize);
        serial = chipIdLow;
        HalLogLine(400, "Incompatible device (KDX Protocol) found with serial " + std::to_string(serial));
    }
    return serial;
}

uint32_t HAL_UsbOpenInterface(UsbBusEventHandle** registration, UsbBusEventCallback callback, void* context)
{
    if (registration == nullptr || callback == nullptr)
        return HAL_INVALID_ARGUMENT;
    {
        std::lock_guard<std::mutex> guard(g_callbackLock);
        g_callbacks.push_back({callback, context});
    }
    auto handle = std::make_unique<UsbBusEventHandle>();
    handle->callback = callback;
    handle->context = context;

    std::lock_guard<std::mutex> guard(g_threadMutex);
    JoinRetiredLocked();
    if (!g_thread) {
        auto run = std::make_shared<UsbNotifyThread>();
        try {
            run->thread = std::thread(UsbBusEventCallbackThread, run.get());
        } catch (const std::system_error&) {
            RemoveCallback(callback, context);
            return HAL_THREAD_CREATE_FAILED;
        }
        std::unique_lock<std::mutex> lock(run->startMutex);
        run->started.wait(lock, [&] { return run->startReported; });
        lock.unlock();
        g_thread = std::move(run);
    }
    handle->thread = g_thread;
    *registration = handle.release();
    return HAL_OK;
}

uint32_t HAL_UsbCloseInterface(UsbBusEventHandle* registration)
{
    if (registration == nullptr)
        return HAL_INVALID_ARGUMENT;
    {
        std::lock_guard<std::mutex> guard(g_threadMutex);
        JoinRetiredLocked();
        // The process-wide reference and this registration's are the only ones: the last close.
        if (registration->thread && registration->thread == g_thread && g_thread.use_count() == 2) {
            if (!platform::NotificationHub::Current().CloseSink(kSinkName))
                return HAL_FAILED;
            std::shared_ptr<UsbNotifyThread> run = std::move(g_thread);
            registration->thread.reset();
            std::unique_lock<std::mutex> lock(run->finishMutex);
            const bool ended = run->finished.wait_for(lock, platform::Clock::Current().RealDuration(kJoinLimit),
                                                      [&] { return run->finishReported; });
            lock.unlock();
            if (ended)
                run->thread.join();
            else
                g_retired.push_back(std::move(run));
        }
        registration->thread.reset();
    }
    RemoveCallback(registration->callback, registration->context);
    delete registration;
    return HAL_OK;
}
