// The 1394 virtual-device driver installation and the 1394 bus-event thread.
#include "hal/include/Hal1394.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/algorithm/string/predicate.hpp>

#include "hal/include/HalBusEvent.h"
#include "hal/include/HalLog.h"
#include "hal/include/HalUtilities.h"
#include "hal/src/1394codec.h"
#include "hal/src/camdriver.h"
#include "platform/Clock.h"
#include "platform/ConfigStore.h"
#include "platform/DeviceIo.h"
#include "platform/DeviceTree.h"
#include "platform/Launcher.h"
#include "platform/Notifications.h"

namespace platform = tess::platform;

namespace {

// The value of the installation folder is read as a Windows registry value of at most 260 bytes.
constexpr size_t kInstallDirCapacity = 260;

// The installer's exit code for a driver that is already installed.
constexpr uint32_t kInstallerAlreadyExists = 183;

constexpr std::chrono::milliseconds kAddRetryPause{2000};

constexpr uint32_t kMaxBuses = 256;

// The driver description file below the installation folder, by operating-system index.
const char* const kVirtualDriverInfs[] = {
    "driver\\signed\\Windows XP\\KDXVirt\\KDXVirt.inf",
    "driver64\\signed\\Windows XP\\KDXVirt\\KDXVirt.inf",
    "driver\\signed\\Windows Vista\\KDXVirt\\KDXVirt.inf",
    "driver64\\signed\\Windows Vista\\KDXVirt\\KDXVirt.inf",
    "driver\\signed\\Windows 7\\KDXVirt\\KDXVirt.inf",
    "driver64\\signed\\Windows 7\\KDXVirt\\KDXVirt.inf",
};
constexpr const char* kVirtualDriverInfOther = "driver\\KDXVirt.inf";

const char* VirtualDriverInf(uint32_t osIndex)
{
    if (osIndex < sizeof kVirtualDriverInfs / sizeof kVirtualDriverInfs[0])
        return kVirtualDriverInfs[osIndex];
    return kVirtualDriverInfOther;
}

// Sends one add or remove request to the system's bus driver of bus n.
uint32_t SendVirtualDeviceRequest(uint32_t busNumber, uint32_t requestNumber)
{
    const std::string path = std::string(HAL_1394_BUS_DEVICE_PREFIX) + std::to_string(busNumber);
    std::unique_ptr<platform::DeviceHandle> device = OpenDeviceHandle(path.c_str());
    if (!device)
        return HAL_FAILED;
    const std::vector<uint8_t> block = Fw1394BuildVirtualDeviceRequest(requestNumber, busNumber);
    uint32_t returned = 0;
    const uint32_t error = device->Control(FW1394_IOCTL_API_REQUEST, block.data(),
                                           static_cast<uint32_t>(block.size()), nullptr, 0, &returned);
    device->Close();
    return error == 0 ? HAL_OK : HAL_FAILED;
}

}  // namespace

// ---- Virtual-device driver ------------------------------------------------------------------

uint32_t HAL_1394CountHostControllers(uint32_t* total, uint32_t* withInterface)
{
    if (total == nullptr || withInterface == nullptr)
        return HAL_FAILED;
    const std::vector<platform::DeviceInterface> interfaces =
        platform::DeviceTree::Current().Interfaces(HAL_1394_HOST_CONTROLLER_CLASS, 0, false);
    uint32_t active = 0;
    for (const platform::DeviceInterface& i : interfaces)
        if (i.flags & platform::kInterfaceActive)
            ++active;
    *total = static_cast<uint32_t>(interfaces.size());
    *withInterface = active;
    return HAL_OK;
}

uint32_t HAL_1394AddVirtualDevice(uint32_t busNumber)
{
    return SendVirtualDeviceRequest(busNumber, FW1394_API_ADD_VIRTUAL_DEVICE);
}

uint32_t HAL_1394RemoveVirtualDevice(uint32_t busNumber)
{
    return SendVirtualDeviceRequest(busNumber, FW1394_API_REMOVE_VIRTUAL_DEVICE);
}

uint32_t HAL_1394RemoveVirtualDevices()
{
    for (uint32_t bus = 0; bus < kMaxBuses; ++bus)
        if (HAL_1394RemoveVirtualDevice(bus) != HAL_OK)
            return bus == 0 ? HAL_FAILED : HAL_OK;
    return HAL_OK;
}

uint32_t HAL_1394InstallVirtualDriver()
{
    uint32_t total = 0;
    uint32_t withInterface = 0;
    if (HAL_1394CountHostControllers(&total, &withInterface) != HAL_OK)
        return HAL_FAILED;

    const std::optional<std::string> folder = platform::config::ReadString(
        platform::Hive::LocalMachine, HAL_1394_INSTALL_KEY, HAL_1394_INSTALL_VALUE);
    if (!folder || folder->size() + 1 > kInstallDirCapacity)
        return HAL_FAILED;

    // The installer gets three literal arguments: the folder's text cannot add any of its own.
    const std::vector<std::string> args = {"/p", *folder + VirtualDriverInf(GetOsVersionIndex()), "20"};
    std::unique_ptr<platform::Process> installer;
    if (platform::Launcher::Current().Start(HAL_1394_INSTALLER, args, &installer) != 0 || !installer)
        return HAL_FAILED;
    uint32_t exitCode = HAL_FAILED;
    if (!installer->Wait(platform::kInfinite, &exitCode))
        exitCode = HAL_FAILED;
    installer.reset();

    for (uint32_t bus = 0; bus < withInterface; ++bus) {
        if (HAL_1394AddVirtualDevice(bus) == HAL_OK)
            continue;
        HAL_1394RemoveVirtualDevice(bus);
        platform::Clock::Current().Sleep(kAddRetryPause);
        if (HAL_1394AddVirtualDevice(bus) != HAL_OK)
            return HAL_FAILED;
        // A virtual device that could be added again shows the driver in place.
        exitCode = 0;
    }
    return (exitCode == 0 || exitCode == kInstallerAlreadyExists) ? HAL_OK : HAL_FAILED;
}

// ---- Bus-event thread -----------------------------------------------------------------------

namespace {

// Custom events of the maker's bus driver on a bus handle.
constexpr const char* kEventDeviceArrival = "{08023CBC-1963-4359-A9D8-07C147CEDE86}";
constexpr const char* kEventDeviceRemoval = "{AAC449EC-9E57-4621-B3AD-246545FAE806}";
constexpr const char* kEventBusError = "{AF7D31F2-56F0-461A-84DB-74035B9702A1}";

// The device-interface classes whose arrivals and removals the thread reports.
const char* const kWatchedClasses[] = {
    HAL_1394_IMAGING_CLASS,
    HAL_1394_CAMERA_DRIVER2_CLASS,
    HAL_1394_VIRTUAL_DRIVER_CLASS,
    HAL_1394_CAMERA_DRIVER_CLASS,
    HAL_1394_HOST_CONTROLLER_CLASS,
    "{31646524-2FCB-4DA2-AFA9-CD9CDBA9E1C2}",
};

constexpr uint32_t kErrorInvalidData = 13;

// One start request. Shared by the starter, who waits on it until the thread is ready, and the
// bus-event thread, which keeps it while it runs.
struct BusCallbackInfo {
    Hal1394BusEventCallback callback = nullptr;
    std::shared_ptr<platform::NotificationSink> window;  // set by the thread
    void* context = nullptr;
    std::mutex lock;  // guards ready
    std::condition_variable readyCondition;
    bool ready = false;

    void SignalReady()
    {
        std::lock_guard<std::mutex> guard(lock);
        ready = true;
        readyCondition.notify_all();
    }
};

// A watched bus of the maker's bus driver: the open handle and its watch.
struct BusWatch {
    std::unique_ptr<platform::DeviceHandle> handle;
    uint64_t watchId = 0;
};

// The process-wide bus-event thread. Held by the process-wide slot while it runs and by every
// caller's handle; the stop joins it when it ends in time, and otherwise leaves it to the retired
// runs, joined once it has ended (at a later start or stop, or at the end of the process).
struct BusEventThread {
    std::thread thread;
    std::atomic<bool> finished{false};
    std::mutex finishMutex;  // guards nothing but the wait for finished
    std::condition_variable finishedCondition;

    void ReportFinished()
    {
        std::lock_guard<std::mutex> guard(finishMutex);
        finished = true;
        finishedCondition.notify_all();
    }
    // Waits up to timeoutMs (on the platform clock) for the thread's end report.
    bool WaitFinished(uint32_t timeoutMs)
    {
        std::unique_lock<std::mutex> lock(finishMutex);
        return finishedCondition.wait_for(lock, platform::Clock::Current().RealDuration(std::chrono::milliseconds(timeoutMs)),
                                          [&] { return finished.load(); });
    }
    ~BusEventThread()
    {
        if (thread.joinable())
            thread.join();
    }
};

}  // namespace

struct Hal1394BusEventHandle {
    std::shared_ptr<BusEventThread> thread;
};

namespace {

std::mutex g_busEventLock;  // guards g_busEventThread and g_retiredThreads
std::shared_ptr<BusEventThread> g_busEventThread;
// Threads a stop gave up waiting for; each is joined once it has ended.
std::vector<std::shared_ptr<BusEventThread>> g_retiredThreads;

// The stop waits this many times this long for the thread to end.
constexpr int kStopWaits = 3;
constexpr uint32_t kStopWaitMs = 1000;

// Joins the retired threads that have ended (their destructors join).
void JoinEndedRetiredLocked()
{
    g_retiredThreads.erase(std::remove_if(g_retiredThreads.begin(), g_retiredThreads.end(),
                                          [](const std::shared_ptr<BusEventThread>& t) { return t->finished.load(); }),
                           g_retiredThreads.end());
}

std::string SinkName()
{
    return DeviceMessageWindowName(HAL_1394_EVENT_WINDOW_CLASS, HAL_1394_EVENT_WINDOW_TITLE);
}

// Whether the thread's sink is open (a sink of its name exists).
bool SinkOpen()
{
    std::shared_ptr<platform::NotificationSink> probe;
    const uint32_t error = platform::NotificationHub::Current().CreateSink(SinkName(), &probe);
    if (error == 0 && probe)
        probe->Close();
    return error == platform::kErrorClassAlreadyExists;
}

void Report(const BusCallbackInfo& info, uint32_t event, uint32_t first, uint32_t second, uint32_t code)
{
    info.callback(event, info.context, HAL_INTERFACE_1394, first, second, code);
}

// Turns one notice into the callback's calls.
void BusEventWindowProc(const BusCallbackInfo& info, const platform::DeviceNotice& notice,
                        const std::vector<BusWatch>& buses)
{
    using Kind = platform::DeviceNotice::Kind;
    if (notice.kind == Kind::kInterfaceArrival || notice.kind == Kind::kInterfaceRemoval) {
        const bool arrival = notice.kind == Kind::kInterfaceArrival;
        HAL_DebugPrint(arrival ? "HAL DEVICE_ARRIVAL(2): 1394 [%d,%d]\n" : "HAL DEVICE_REMOVAL(2): 1394 [%d,%d]\n", 0, 0);
        Report(info, HAL_BUS_EVENT_NOTICE, 0, 0, 0);
        Report(info, arrival ? HAL_BUS_EVENT_ARRIVAL : HAL_BUS_EVENT_REMOVAL, 0, 0, 0);
        return;
    }
    if (notice.kind != Kind::kCustomEvent)
        return;
    uint32_t first = 0, second = 0, third = 0;
    for (const BusWatch& bus : buses)
        if (bus.handle && bus.watchId == notice.watchId)
            GetDeviceBusInfo(nullptr, bus.handle.get(), &first, &second, &third);
    const int f = static_cast<int>(first), s = static_cast<int>(second);
    if (boost::algorithm::iequals(notice.eventGuid, kEventDeviceArrival)) {
        HAL_DebugPrint("HAL DEVICE_ARRIVAL: 1394 [%d,%d]\n", f, s);
        Report(info, HAL_BUS_EVENT_NOTICE, first, second, 0);
        Report(info, HAL_BUS_EVENT_ARRIVAL, first, second, 0);
    } else if (boost::algorithm::iequals(notice.eventGuid, kEventDeviceRemoval)) {
        HAL_DebugPrint("HAL DEVICE_REMOVAL:1394 [%d,%d]\n", f, s);
        Report(info, HAL_BUS_EVENT_NOTICE, first, second, 0);
        Report(info, HAL_BUS_EVENT_REMOVAL, first, second, 0);
    } else if (boost::algorithm::iequals(notice.eventGuid, kEventBusError)) {
        uint32_t code = 0;
        if (!Fw1394ParseBusErrorData(notice.data.data(), notice.data.size(), &code)) {
            HAL_LogError("BusEventWindowProc()", kErrorInvalidData, HAL_SOURCE, __LINE__);
            return;
        }
        HAL_DebugPrint("HAL BUS_ERROR_NOTIFICATION: 1394 [%d,%d] error code=%d\n", f, s, static_cast<int>(code));
        Report(info, HAL_BUS_EVENT_BUS_ERROR, first, second, code);
    }
}

void LogThreadError()
{
    HAL_LogLastError("FWBusEventCallbackThread", HAL_SOURCE, __LINE__);
}

// The bus-event thread: its sink, the watches of every bus and of the device classes, then the
// notices until the sink is closed.
void FWBusEventCallbackThread(std::shared_ptr<BusCallbackInfo> info, BusEventThread* self)
{
    platform::NotificationHub& hub = platform::NotificationHub::Current();
    std::shared_ptr<platform::NotificationSink> sink;
    uint32_t error = hub.CreateSink(SinkName(), &sink);
    // A sink of this name left behind by an earlier thread is closed and the creation tried once more.
    if (error != 0 && CloseDeviceMessageWindow(HAL_1394_EVENT_WINDOW_CLASS, HAL_1394_EVENT_WINDOW_TITLE) == 0)
        error = hub.CreateSink(SinkName(), &sink);
    if (error != 0 || !sink) {
        LogThreadError();
        self->ReportFinished();
        info->SignalReady();
        return;
    }
    info->window = sink;

    std::vector<BusInfo> busList;
    GetKDXBuses(&busList, HAL_1394_BUS_DRIVER_CLASS);
    std::vector<BusWatch> buses;
    for (const BusInfo& bus : busList) {
        BusWatch watch;
        watch.handle = OpenDeviceHandle(bus.path.c_str());
        if (!watch.handle) {
            LogThreadError();
            continue;
        }
        if (sink->WatchHandle(*watch.handle, &watch.watchId) != 0)
            LogThreadError();
        buses.push_back(std::move(watch));
    }
    std::vector<uint64_t> classWatches;
    for (const char* interfaceClass : kWatchedClasses) {
        uint64_t id = 0;
        if (sink->WatchInterfaceClass(interfaceClass, &id) == 0)
            classWatches.push_back(id);
        else
            LogThreadError();
    }
    info->SignalReady();

    for (;;) {
        platform::DeviceNotice notice;
        error = sink->Wait(platform::kInfinite, &notice);
        if (error == platform::kErrorInvalidHandle)
            break;
        if (error != 0) {
            LogThreadError();
            break;
        }
        BusEventWindowProc(*info, notice, buses);
    }

    for (BusWatch& bus : buses) {
        if (bus.watchId != 0 && sink->Unwatch(bus.watchId) != 0)
            LogThreadError();
        bus.handle->Close();
    }
    info.reset();
    for (uint64_t id : classWatches)
        if (sink->Unwatch(id) != 0)
            LogThreadError();
    sink->Close();
    self->ReportFinished();
}

}  // namespace

uint32_t HAL_1394StartBusEventThread(Hal1394BusEventHandle** handle, Hal1394BusEventCallback callback, void* context)
{
    if (handle == nullptr || callback == nullptr)
        return HAL_INVALID_ARGUMENT;
    auto reference = std::make_unique<Hal1394BusEventHandle>();
    std::lock_guard<std::mutex> guard(g_busEventLock);
    JoinEndedRetiredLocked();
    // A thread whose sink was closed from outside ends by itself: it is joined and replaced.
    if (g_busEventThread && (g_busEventThread->finished || !SinkOpen())) {
        if (g_busEventThread->thread.joinable())
            g_busEventThread->thread.join();
        g_busEventThread.reset();
    }
    if (!g_busEventThread) {
        auto info = std::make_shared<BusCallbackInfo>();
        info->callback = callback;
        info->context = context;
        auto thread = std::make_shared<BusEventThread>();
        thread->thread = std::thread(FWBusEventCallbackThread, info, thread.get());
        std::unique_lock<std::mutex> lock(info->lock);
        info->readyCondition.wait(lock, [&] { return info->ready; });
        g_busEventThread = thread;
    }
    reference->thread = g_busEventThread;
    *handle = reference.release();
    return HAL_OK;
}

uint32_t HAL_1394StopBusEventThread(Hal1394BusEventHandle* handle)
{
    if (handle == nullptr)
        return HAL_INVALID_ARGUMENT;
    std::unique_ptr<Hal1394BusEventHandle> reference(handle);
    reference->thread.reset();
    std::lock_guard<std::mutex> guard(g_busEventLock);
    JoinEndedRetiredLocked();
    if (!g_busEventThread)
        return HAL_OK;
    if (!platform::NotificationHub::Current().CloseSink(SinkName()))
        return HAL_FAILED;
    // The closed sink ends the thread's wait; a thread inside a callback that does not return is
    // waited for three times a second and then left to the retired threads.
    bool ended = false;
    for (int i = 0; i < kStopWaits && !ended; ++i)
        ended = g_busEventThread->WaitFinished(kStopWaitMs);
    if (ended) {
        if (g_busEventThread->thread.joinable())
            g_busEventThread->thread.join();
    } else {
        g_retiredThreads.push_back(g_busEventThread);
    }
    g_busEventThread.reset();
    return HAL_OK;
}
