// The adapter monitor and camera discovery: from HAL start to HAL stop a monitor thread lists the
// local IPv4 addresses, runs one discovery pass per address (each on its own thread, all joined
// before the next cycle) and sleeps 500 ms. A pass adds new cameras to the camera list (arrival
// event, control socket, heartbeat), finds cameras in updater mode, and posts removals for
// listed cameras that changed or that can no longer be found.
#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <map>
#include <set>

#include "gentl/src/logging/Logger.h"
#include "hal/include/HalGigE.h"
#include "hal/include/HalUtilities.h"
#include "hal/src/GigECamera.h"
#include "hal/src/byteorder.h"
#include "hal/src/gvcpcodec.h"
#include "hal/src/halstart.h"
#include "platform/Adapters.h"
#include "platform/Clock.h"

namespace {

constexpr uint16_t kInterfaceBasePort = 4310;
constexpr uint16_t kCameraBasePort = 4210;
constexpr uint32_t kPortTries = 1000;
constexpr uint32_t kAcksPerPass = 100;
constexpr uint32_t kUpdaterModeAddress = 0xF3000000;
constexpr uint32_t kUpdaterSerialAddress = 0xF0000410;
constexpr uint32_t kUpdaterMarkerA = 0xDEAFBABE;
constexpr uint32_t kUpdaterMarkerB = 0xDEAFBEEF;
constexpr uint32_t kMonitorSleepMs = 500;

// 0 with the address of "C:\om2IpConfig.ini" (network order; 0 when its first word is no IPv4
// address); 13 when the file does not open.
uint32_t ReadIpConfigFile(uint32_t* addressNet)
{
    *addressNet = 0;
    std::vector<std::string> words;
    if (!GigEReadFixedFileWords("C:\\om2IpConfig.ini", 1, &words))
        return HAL_FILE_OPEN_FAILED;
    in_addr a{};
    if (!words.empty() && ParseAddressText(2, words[0].c_str(), &a) == 1)
        *addressNet = a.s_addr;
    return HAL_OK;
}

}  // namespace

uint32_t GigECountLocalAddresses()
{
    std::vector<tess::platform::Adapter> adapters;
    if (tess::platform::AdapterService::Current().List(&adapters) != 0)
        return 0;
    uint32_t n = 0;
    for (const auto& a : adapters)
        n += static_cast<uint32_t>(a.ipv4.size());
    return n;
}

uint32_t HAL_GigEListLocalInterfaces(std::vector<GigECameraPtr>* records, uint32_t capacity)
{
    records->clear();
    std::vector<tess::platform::Adapter> adapters;
    std::vector<std::string> texts;
    if (!GigEListAdapters(&adapters, &texts))
        return HAL_FAILED;
    uint32_t onlyAddress = 0;
    const bool filtered = ReadIpConfigFile(&onlyAddress) == HAL_OK;
    for (size_t i = 0; i < adapters.size(); ++i) {
        for (const auto& ip : adapters[i].ipv4) {
            const uint32_t addressNet = htonl(ip.address);
            if (filtered && onlyAddress != addressNet)
                continue;
            if (records->size() >= capacity)
                return HAL_BUFFER_TOO_SMALL;  // the records made so far stay listed
            GigECameraPtr record = GigEMakeRecord();
            record->driverStatus = 1;
            // Broadcast answers reach only a socket bound to the wildcard address; the adapter
            // binding keeps it to this adapter. Without the privilege for that binding the
            // socket is bound to the address and hears the unicast answers only.
            sockaddr_in bound{};
            record->controlSocket = GigEOpenSocket(htonl(INADDR_ANY), kInterfaceBasePort, kPortTries,
                                                   adapters[i].name, true, &bound);
            if (record->controlSocket < 0)
                record->controlSocket = GigEOpenSocket(addressNet, kInterfaceBasePort, kPortTries, "", true, &bound);
            if (record->controlSocket < 0)
                continue;
            record->localAddress = bound;
            record->localAddress.sin_addr.s_addr = addressNet;
            record->deviceAddress.sin_family = AF_INET;
            record->deviceAddress.sin_addr.s_addr = htonl(INADDR_BROADCAST);
            record->deviceAddress.sin_port = htons(GVCP_PORT);
            record->adapterIndex = adapters[i].index;
            record->adapterName = adapters[i].name;
            record->interfaceText = texts[i];
            records->push_back(record);
        }
    }
    return HAL_OK;
}

uint32_t HAL_GigEFreeDiscovery(GigECameraPtr* record)
{
    if (record != nullptr)
        record->reset();
    return HAL_OK;
}

bool IsOnWrongSubnet(const GigECameraInfo& camera, const GigECameraInfo& interfaceRecord)
{
    const uint32_t hostMask = GigEHal_GetInterfaceSubnetMask(interfaceRecord);
    // A camera that reports no subnet mask (0.0.0.0) takes every address for its own link, so it
    // reaches the host wherever its address lies; it is on the adapter's subnet when its address is.
    const uint32_t cameraMask = camera.ack.currentSubnetMask != 0 ? camera.ack.currentSubnetMask : hostMask;
    const uint32_t cameraNet = camera.ack.currentIpAddress & cameraMask;
    const uint32_t hostNet = GigEHal_GetInterfaceAddress(interfaceRecord) & hostMask;
    return cameraNet != hostNet;
}

bool IsUpdaterModel(const HALDiscoveryAck& ack)
{
    return GigEFieldText(ack.modelName, sizeof ack.modelName).find("Updater") != std::string::npos;
}

bool IsUpdaterModelPrefix(const HALDiscoveryAck& ack)
{
    return GigEFieldText(ack.modelName, sizeof ack.modelName).rfind("Updater", 0) == 0;
}

uint32_t GigEOpenCameraSocket(GigECameraInfo& camera, const GigECameraInfo& interfaceRecord)
{
    sockaddr_in bound{};
    camera.controlSocket = GigEOpenSocket(interfaceRecord.localAddress.sin_addr.s_addr, kCameraBasePort, kPortTries,
                                          interfaceRecord.adapterName, false, &bound);
    if (camera.controlSocket < 0)
        return HAL_FAILED;
    camera.localAddress = bound;
    camera.adapterIndex = interfaceRecord.adapterIndex;
    camera.adapterName = interfaceRecord.adapterName;
    return HAL_OK;
}

void GigEApplyDriverCheck(GigECameraInfo& camera)
{
    if (!CheckDriverHandshake("\\\\.\\KDXGIGE", HAL_DRIVER_KDXGIGE) &&
        !CheckDriverHandshake("\\\\.\\KdxLwf", HAL_DRIVER_KDXLWF)) {
        camera.driverStatus = 2;
        camera.vendorText = "Quillory";
    }
}

namespace {

void ClearResendCounters(GigECameraInfo& camera)
{
    IsoPrivateGigEInfo& channel = camera.streamChannels[0];
    std::lock_guard<std::mutex> lock(channel.statsLock);
    channel.resendRequestedCount = 0;
    channel.resendReceivedCount = 0;
}

std::string SerialText(const GigECameraInfo& camera)
{
    return GigEFieldText(camera.ack.serialNumber, sizeof camera.ack.serialNumber);
}

std::string ModelText(const GigECameraInfo& camera)
{
    return GigEFieldText(camera.ack.modelName, sizeof camera.ack.modelName);
}

// Posts a removal for a camera whose heartbeat failed, unless one is already queued.
void PostLostRemoval(const GigECameraPtr& camera)
{
    GigEState& g = GigEGlobal();
    {
        std::lock_guard<std::mutex> lock(g.queueMutex);
        for (const auto& e : g.queue)
            if (e.camera == camera && e.kind == 2)
                return;
    }
    HAL_GigEPostRemovalEvent(camera);
}

// Adds a camera that answered for the first time: arrival event, list entry.
void Publish(const GigECameraPtr& camera)
{
    GigEState& g = GigEGlobal();
    g.cameras.push_back(camera);
    GigEPostEvent(camera, 1);
}

// The listed camera (not lost) that `matches` accepts, or null; a lost one that matches gets its
// removal posted so that the answering camera is listed anew.
template <class Match>
GigECameraPtr FindListed(Match matches)
{
    for (const auto& c : GigEGlobal().cameras)
        if (matches(*c)) {
            if (!c->lost)
                return c;
            PostLostRemoval(c);
        }
    return nullptr;
}

// What the passes of one adapter found wrong with the answers, so that each finding is logged once
// when it starts rather than at every pass. Only the discovery pass (holding the camera-list
// mutex) touches it.
struct AdapterFindings {
    std::set<uint32_t> conflicts;  // addresses that several serials claim
    bool full = false;             // the adapter's camera list is at its bound
};

std::map<std::string, AdapterFindings>& Findings()
{
    static auto* const findings = new std::map<std::string, AdapterFindings>;  // never destroyed
    return *findings;
}

std::string AddressText(uint32_t addressHost)
{
    in_addr a{};
    a.s_addr = htonl(addressHost);
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

// A camera listed on the adapter (and not lost) that answers at the address under another serial.
GigECameraPtr ClaimedByAnother(const GigECameraInfo& iface, uint32_t addressHost, const std::string& serial)
{
    for (const auto& c : GigEGlobal().cameras)
        if (!c->lost && c->interfaceText == iface.interfaceText && c->ack.currentIpAddress == addressHost &&
            SerialText(*c) != serial)
            return c;
    return nullptr;
}

size_t ListedOn(const GigECameraInfo& iface)
{
    const auto& cameras = GigEGlobal().cameras;
    return static_cast<size_t>(std::count_if(cameras.begin(), cameras.end(), [&](const GigECameraPtr& c) {
        return !c->lost && c->interfaceText == iface.interfaceText;
    }));
}

void DiscoverCameras(const GigECameraPtr& iface, std::vector<GigECameraPtr>* answered)
{
    AdapterFindings& findings = Findings()[iface->interfaceText];
    std::set<uint32_t> conflicts;  // this pass's
    RecordLink link(*iface);
    uint16_t requestId = 0;
    const uint32_t sent = gvcp_discovery_send(*iface, link, &requestId);
    if (sent != HAL_OK) {
        GigELogLine(700, "GVCP send discoveries failed with Error = " + std::to_string(sent) + ".");
        return;
    }
    for (uint32_t n = 0; n < kAcksPerPass; ++n) {
        HALDiscoveryAck ack{};
        if (gvcp_discovery_recv(*iface, link, requestId, &ack) != HAL_OK)
            break;
        GigECameraPtr camera = GigEMakeRecord();
        camera->driverStatus = 1;
        camera->ack = ack;
        camera->wrongSubnet = IsOnWrongSubnet(*camera, *iface) ? 1 : 0;
        camera->interfaceText = iface->interfaceText;
        camera->updaterMode = IsUpdaterModel(ack) ? 1 : 0;
        GigEApplyDriverCheck(*camera);
        ClearResendCounters(*camera);
        answered->push_back(camera);
        const std::string serial = SerialText(*camera);
        const GigECameraPtr listed = FindListed([&](const GigECameraInfo& c) {
            return c.ack.currentIpAddress == ack.currentIpAddress && SerialText(c) == serial;
        });
        if (listed)
            continue;
        // Several serials at one address are one conflict: the camera listed first stays, the
        // others are not listed while it answers (a host that claims the address under ever new
        // serials would otherwise fill the list).
        if (const GigECameraPtr first = ClaimedByAnother(*iface, ack.currentIpAddress, serial)) {
            if (conflicts.insert(ack.currentIpAddress).second && findings.conflicts.count(ack.currentIpAddress) == 0)
                GigELogLine(400, "GigE address conflict on " + iface->interfaceText + ": " +
                                     AddressText(ack.currentIpAddress) + " is claimed by several cameras; only serial " +
                                     SerialText(*first) + " is listed.");
            continue;
        }
        if (ListedOn(*iface) >= HAL_GIGE_MAX_CAMERAS_PER_INTERFACE) {
            if (!findings.full)
                GigELogLine(400, "The camera list of " + iface->interfaceText + " is full (" +
                                     std::to_string(HAL_GIGE_MAX_CAMERAS_PER_INTERFACE) +
                                     " cameras); further cameras are not listed.");
            findings.full = true;
            continue;
        }
        if (GigEOpenCameraSocket(*camera, *iface) != HAL_OK)
            continue;
        camera->deviceAddress.sin_family = AF_INET;
        camera->deviceAddress.sin_addr.s_addr = htonl(ack.currentIpAddress);
        camera->deviceAddress.sin_port = htons(GVCP_PORT);
        Publish(camera);
        if (!camera->wrongSubnet && !camera->updaterMode)
            GigEHal_StartHeartbeat(camera);
    }
    findings.conflicts = std::move(conflicts);
    if (ListedOn(*iface) < HAL_GIGE_MAX_CAMERAS_PER_INTERFACE)
        findings.full = false;
}

void DiscoverUpdaterCameras(const GigECameraPtr& iface, std::vector<GigECameraPtr>* answered)
{
    RecordLink link(*iface);
    const uint32_t sent = gige_send(*iface, link, true, GIGE_SELECTOR_BYTES, kUpdaterModeAddress, nullptr, 4);
    if (sent != HAL_OK) {
        GigELogLine(700, "Send broadcast to discover updater mode cameras failed with Error = " +
                             std::to_string(sent) + ".");
        return;
    }
    for (uint32_t n = 0; n < kAcksPerPass; ++n) {
        uint8_t data[4] = {};
        if (gige_recv_poll(*iface, link, GIGE_SELECTOR_BYTES, kUpdaterModeAddress, data, 4) != HAL_OK)
            return;
        const uint32_t marker = hal_load_le32(data);
        if (marker != kUpdaterMarkerA && marker != kUpdaterMarkerB)
            continue;
        const sockaddr_in source = iface->lastSourceAddress;
        GigECameraPtr camera = GigEMakeRecord();
        camera->driverStatus = 1;
        const uint32_t opened = GigEOpenCameraSocket(*camera, *iface);
        if (opened != HAL_OK) {
            GigELogLine(700, "Create overlapped socket failed with Error = " + std::to_string(opened) + ".");
            return;
        }
        camera->updaterMode = 1;
        camera->deviceAddress = source;
        camera->lastSourceAddress = source;
        std::memset(&camera->ack, 0, sizeof camera->ack);
        camera->ack.currentIpAddress = ntohl(source.sin_addr.s_addr);
        camera->ack.currentSubnetMask = GigEHal_GetInterfaceSubnetMask(*iface);
        std::memcpy(camera->ack.interfaceName, iface->interfaceText.data(),
                    std::min(iface->interfaceText.size(), sizeof camera->ack.interfaceName));
        std::memcpy(camera->ack.modelName, "Updater", 7);
        camera->wrongSubnet = IsOnWrongSubnet(*camera, *iface) ? 1 : 0;
        bool endQuery = false;
        if (!camera->wrongSubnet) {
            uint8_t serial[4] = {};
            uint32_t r;
            {
                ScopedMutexLock lock(camera->cameraMutex);
                r = lock.Locked() ? GigEHal_ReadMemory(*camera, GIGE_SELECTOR_BYTES, kUpdaterSerialAddress, serial, 4)
                                  : HAL_STATUS_CAMERA_MUTEX_FAILED;
            }
            if (r != HAL_OK) {
                r = gige_send(*iface, link, true, GIGE_SELECTOR_BYTES, kUpdaterSerialAddress, nullptr, 4);
                if (r == HAL_OK)
                    r = gige_recv_poll(*iface, link, GIGE_SELECTOR_BYTES, kUpdaterSerialAddress, serial, 4);
                endQuery = r != HAL_OK;
            }
            if (r == HAL_OK) {
                const std::string text = std::to_string(hal_load_le32(serial));
                std::memcpy(camera->ack.serialNumber, text.data(), std::min(text.size(), sizeof camera->ack.serialNumber));
            }
        }
        answered->push_back(camera);
        const std::string serial = SerialText(*camera);
        const GigECameraPtr listed = FindListed([&](const GigECameraInfo& c) {
            return c.ack.currentIpAddress == camera->ack.currentIpAddress &&
                   (SerialText(c) == serial || (c.wrongSubnet && camera->wrongSubnet));
        });
        if (!listed && ListedOn(*iface) < HAL_GIGE_MAX_CAMERAS_PER_INTERFACE) {
            camera->interfaceText = iface->interfaceText;
            GigEApplyDriverCheck(*camera);
            ClearResendCounters(*camera);
            Publish(camera);
        }
        if (endQuery)
            return;
    }
}

void CheckRemovals(const std::vector<GigECameraPtr>& listed, const std::vector<GigECameraPtr>& answered)
{
    for (const auto& old : listed) {
        if (old->lost) {
            PostLostRemoval(old);
            continue;
        }
        const std::string serial = SerialText(*old);
        const auto it = std::find_if(answered.begin(), answered.end(),
                                     [&](const GigECameraPtr& c) { return SerialText(*c) == serial; });
        if (it != answered.end()) {
            const GigECameraInfo& now = **it;
            if (now.ack.currentIpAddress != old->ack.currentIpAddress) {
                GigELogLine(700, "Removing device due to address change. New : " +
                                     std::to_string(now.ack.currentIpAddress) +
                                     " Old: " + std::to_string(old->ack.currentIpAddress));
                HAL_GigEPostRemovalEvent(old);
            } else if (ModelText(now) != ModelText(*old)) {
                GigELogLine(700, "Removing device due to model name change. New : " + ModelText(now) +
                                     " Old: " + ModelText(*old));
                HAL_GigEPostRemovalEvent(old);
            }
        } else if (old->updaterMode || old->wrongSubnet) {
            GigELogLine(700, "Removing updater device since it is no longer discoverable. Device serial : " + serial);
            HAL_GigEPostRemovalEvent(old);
        }
    }
}

}  // namespace

void GigEDiscoveryPass(const GigECameraPtr& iface)
{
    GigEState& g = GigEGlobal();
    std::lock_guard<std::mutex> lock(g.cameraListMutex);
    GigEApplyUndeliveredEvents();
    std::vector<GigECameraPtr> listed;
    for (const auto& c : g.cameras)
        if (c->interfaceText == iface->interfaceText)
            listed.push_back(c);
    std::vector<GigECameraPtr> answered;
    DiscoverCameras(iface, &answered);
    DiscoverUpdaterCameras(iface, &answered);
    CheckRemovals(listed, answered);
    GigEApplyUndeliveredEvents();
}

// ---- The monitor ---------------------------------------------------------------------------------

namespace {

// The monitor thread and its wake-up; started by the HAL start, joined by the HAL stop.
struct Monitor {
    std::mutex mutex;  // guards stop
    std::condition_variable wake;
    bool stop = false;
    std::thread thread;
};

// The running monitor. Never destroyed, so that the stop at exit (BackEndReaper) still finds it.
struct MonitorSlot {
    std::mutex mutex;  // guards monitor (start and stop)
    std::unique_ptr<Monitor> monitor;
};

MonitorSlot& TheMonitor()
{
    static MonitorSlot* const slot = new MonitorSlot;
    return *slot;
}

void StopMonitor();

// A discovery pass on a thread of its own; the monitor joins it.
void DiscoveryPassThread(GigECameraPtr iface)
{
    GigEDiscoveryPass(iface);
}

void MonitorThread(Monitor* monitor, std::promise<void>* started)
{
    started->set_value();
    std::vector<GigECameraPtr> previous;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(monitor->mutex);
            if (monitor->stop)
                break;
        }
        // Room for every local address, so that a host with many addresses loses none.
        const uint32_t capacity = std::max<uint32_t>(10, GigECountLocalAddresses());
        std::vector<GigECameraPtr> current;
        const uint32_t r = GigEHal_ListInterfaces(&current, capacity);
        if (r == HAL_OK || r == HAL_BUFFER_TOO_SMALL) {
            std::vector<std::thread> passes;
            for (const auto& old : previous) {
                const bool still = std::any_of(current.begin(), current.end(), [&](const GigECameraPtr& c) {
                    return c->interfaceText == old->interfaceText;
                });
                if (!still) {
                    GigELogLine(700, "A disabled GEV interface has been detected.");
                    passes.emplace_back(DiscoveryPassThread, old);
                }
            }
            for (const auto& iface : current)
                passes.emplace_back(DiscoveryPassThread, iface);
            for (auto& t : passes)
                t.join();
            GigEHal_FreeDiscoveryArray(&previous);
            previous = std::move(current);
        }
        std::unique_lock<std::mutex> lock(monitor->mutex);
        monitor->wake.wait_for(lock,
                               tess::platform::Clock::Current().RealDuration(std::chrono::milliseconds(kMonitorSleepMs)),
                               [&] { return monitor->stop; });
    }
}

}  // namespace

void GigEStartMonitor()
{
    MonitorSlot& slot = TheMonitor();
    std::lock_guard<std::mutex> lock(slot.mutex);
    if (slot.monitor)
        return;
    slot.monitor = std::make_unique<Monitor>();
    std::promise<void> started;
    slot.monitor->thread = std::thread(MonitorThread, slot.monitor.get(), &started);
    started.get_future().wait();
}

void GigEStopMonitor()
{
    StopMonitor();
}

namespace {

void StopMonitor()
{
    MonitorSlot& slot = TheMonitor();
    std::lock_guard<std::mutex> lock(slot.mutex);
    if (!slot.monitor)
        return;
    {
        std::lock_guard<std::mutex> l(slot.monitor->mutex);
        slot.monitor->stop = true;
    }
    slot.monitor->wake.notify_all();
    slot.monitor->thread.join();
    slot.monitor.reset();
}

}  // namespace

// ---- Back end start and stop -----------------------------------------------------------------------

namespace {

// Joins what still runs at exit when the HAL was not stopped, in the order of the HAL stop: the
// monitor (whose passes start heartbeats) and the dispatcher (which stops them) before the
// heartbeats, so that no heartbeat starts after the last one was joined. Made at the first start
// of the back end, after the logger: objects are torn down at exit in the reverse order of their
// making, so the back end's threads are joined while the logger and everything else they use
// still stand.
struct BackEndReaper {
    ~BackEndReaper()
    {
        GigEStopMonitor();
        GigEStopDispatcher();
        GigEHal_StopAllHeartbeats();
    }
};

void ArmBackEndReaper()
{
    (void)GetLogger(0);
    static BackEndReaper reaper;
}

}  // namespace

uint32_t HAL_GigEInit(uint64_t* busRecord)
{
    ArmBackEndReaper();
    GigEState& g = GigEGlobal();
    {
        std::lock_guard<std::mutex> lock(g.cameraListMutex);
        g.cameras.clear();
    }
    GigEResumeDispatcher();
    GigEStartMonitor();
    if (busRecord != nullptr) {
        auto record = std::make_unique<GigEBusInfo>();
        record->backEnd = true;
        *busRecord = reinterpret_cast<uint64_t>(record.release());
    }
    return HAL_OK;
}

uint32_t HAL_GigEDeinit(uint64_t busRecord)
{
    GigEStopMonitor();
    GigEStopDispatcher();
    // A camera that a device still open holds control of keeps its heartbeat (the consumer may
    // close the system before its devices), or the camera would take control away from it.
    GigEHal_StopUnclaimedHeartbeats();
    GigEState& g = GigEGlobal();
    std::vector<GigECameraPtr> cameras;
    {
        std::lock_guard<std::mutex> lock(g.cameraListMutex);
        cameras.swap(g.cameras);
    }
    std::deque<GigEBusEventEntry> queue;
    {
        std::lock_guard<std::mutex> lock(g.queueMutex);
        queue.swap(g.queue);
    }
    delete reinterpret_cast<GigEBusInfo*>(busRecord);
    return HAL_OK;
}
