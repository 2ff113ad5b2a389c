// The camera access layer: request ids, time-outs and retries per camera, the heartbeat, the
// packet-resend settings per host interface, stream-channel and host-interface queries, and the
// correction of camera addresses that lie outside their adapter's subnet.
#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <new>
#include <optional>

#include "hal/src/GigECamera.h"
#include "platform/Adapters.h"
#include "platform/Clock.h"

namespace {

// The heartbeat threads of all cameras; every one is joined by its camera's stop or at HAL stop.
// Never destroyed, so that the threads stopped at unload still find it.
struct HeartbeatList {
    // The stop functions join a heartbeat thread while they hold this mutex, so code that runs on
    // such a thread must not wait for it: the join would never end.
    std::mutex mutex;  // guards workers and every record's heartbeat field
    std::vector<std::shared_ptr<HeartbeatWorker>> workers;
};

HeartbeatList& Heartbeats()
{
    static HeartbeatList* const list = new HeartbeatList;
    return *list;
}


std::mutex g_resendMutex;  // guards g_resendSettings
// Keyed by the local adapter's IPv4 address as the socket address stores it, in network byte
// order. Cameras reached through the same adapter address therefore share one entry.
std::map<uint32_t, HALGigEPktResendInfo> g_resendSettings;

constexpr uint32_t kHeartbeatRegister = 0x0938;
constexpr uint32_t kFirstHeartbeatWaitMs = 3000;
constexpr uint32_t kSmallestHeartbeatTimeoutMs = 500;

std::chrono::nanoseconds RealTime(uint32_t ms)
{
    return tess::platform::Clock::Current().RealDuration(std::chrono::milliseconds(ms));
}

// Reads the heartbeat register until it is told to stop or the camera stays silent. Both pointers
// are taken by value, so the record and the worker outlive this thread even when the camera list
// drops them. RemoveListed joins this thread with the camera-list mutex held, so nothing here may
// wait for that mutex either.
void HeartbeatThread(GigECameraPtr record, std::shared_ptr<HeartbeatWorker> worker)
{
    uint32_t wait = kFirstHeartbeatWaitMs;
    while (record->heartbeatRun.load()) {
        uint32_t value = 0;
        bool answered = false;
        const uint32_t read = GigEReadRegAnswered(*record, kHeartbeatRegister, &value, &answered);
        if (read != HAL_OK && !answered) {
            // The camera did not answer at all. A refusal is an answer: a camera that another
            // application holds with exclusive access denies the read and is still there.
            // Every later control operation of the camera fails at once; the dispatcher takes
            // the camera out of the list.
            GigEHal_SetGvcpTimeout(*record, 0);
            GigEHal_SetGvcpRetryCount(*record, 0);
            // Marked before the event is posted, so that whoever handles the removal already finds
            // the camera lost.
            record->lost = true;
            // This only queues the event. The heartbeat is stopped by whoever applies the removal
            // on another thread, since a thread cannot join itself.
            HAL_GigEPostRemovalEvent(record);
            break;
        }
        // A camera that reports 0, or refuses the read, keeps the last period; one that reports
        // less than the smallest time-out a camera may have is renewed as if it had that one.
        if (read == HAL_OK && value != 0)
            wait = std::max(value, kSmallestHeartbeatTimeoutMs);
        // A third of the period passes between reads, so a late one does not use up the period at
        // once: the first wait of 3000 gives 1000 ms, and a camera that reports 300 is raised to
        // 500 and read every 166 ms. The predicate is tested under the worker's mutex, so a stop
        // requested before the wait begins ends it immediately.
        std::unique_lock<std::mutex> lock(worker->mutex);
        if (worker->wake.wait_for(lock, RealTime(wait / 3), [&] { return worker->stop; }))
            break;
    }
    // Every way out of the loop arrives here. The std::thread itself stays joinable until a stop
    // joins it, which is why the start and stop functions test joinable().
    worker->ended = true;
}

}  // namespace

// ---- Forwarders -----------------------------------------------------------------------------------

uint32_t GigEHal_ListInterfaces(std::vector<GigECameraPtr>* records, uint32_t capacity)
{
    return HAL_GigEListLocalInterfaces(records, capacity);
}

void GigEHal_FreeDiscoveryArray(std::vector<GigECameraPtr>* records)
{
    // Each record is released through its own slot in the vector before the slots are dropped;
    // afterwards the vector is empty and can be filled again.
    for (auto& r : *records)
        HAL_GigEFreeDiscovery(&r);
    records->clear();
}

uint32_t GigEHal_FreeCameraHandle(uint64_t camera)
{
    return HAL_GigEFreeCameraHandle(camera);
}

uint32_t GigEHal_SocketSend(GigECameraInfo& record, const uint8_t* bytes, uint32_t length)
{
    return SocketSendMS(record, bytes, length);
}

uint32_t GigEHal_ReceiveOverlapped(GigECameraInfo& record, uint8_t* buffer, uint32_t size, uint32_t* received)
{
    return ReceiveOverlapped(record, buffer, size, received);
}

uint32_t GigEHal_GetCameras(uint64_t* cameras, uint32_t* count)
{
    return HAL_GigEGetCameras(cameras, count);
}

// Makes a zeroed buffer of size plus 11 bytes and reports the enlarged length: 100 gives 111.
// Earlier contents are replaced, and *allocated stays 0 when the allocation fails.
uint32_t GigEHal_AllocBuffer(std::vector<uint8_t>* buffer, uint32_t* allocated, uint32_t size)
{
    if (buffer == nullptr || allocated == nullptr)
        return HAL_INVALID_ARGUMENT;
    *allocated = 0;
    // Keeps the 32-bit sum from wrapping: 4294967285 + 11 would come out as 0.
    if (size > UINT32_MAX - 11)
        return HAL_MEMORY_ALLOC_ERROR;
    try {
        buffer->assign(size_t{size} + 11, 0);
    } catch (const std::bad_alloc&) {
        return HAL_MEMORY_ALLOC_ERROR;
    }
    *allocated = size + 11;
    return HAL_OK;
}

// ---- Request ids, time-out and retries ----------------------------------------------------------

uint16_t GigEHal_NextRequestId(GigECameraInfo& record)
{
    // The increment and the skip over 0 form one step under this lock, so two threads that send to
    // the same camera cannot draw the same value from one increment.
    std::lock_guard<std::mutex> lock(record.requestIdMutex);
    ++record.requestId;
    // When the counter wraps round to 0 it is stepped once more, so 0 is never handed out as an
    // id.
    if (record.requestId == 0)
        ++record.requestId;
    return record.requestId;
}

uint32_t GigEHal_GetGvcpTimeout(const GigECameraInfo& record) { return record.timeoutMs.load(); }
void GigEHal_SetGvcpTimeout(GigECameraInfo& record, uint32_t ms) { record.timeoutMs = ms; }
uint32_t GigEHal_GetGvcpRetryCount(const GigECameraInfo& record) { return record.retryCount.load(); }
void GigEHal_SetGvcpRetryCount(GigECameraInfo& record, uint32_t count) { record.retryCount = count; }

bool GigEHal_IsGvcpRegisterSpace(uint32_t address)
{
    // Only the upper 16 bits decide: 0xF0F00010 is in the register space, 0x00000938 is not.
    // ReadMemory and WriteMemory use this to choose between register and memory commands.
    return (address >> 16) == 0xF0F0;
}

namespace {

// Runs the attempt once and again only after HAL_TIMEOUT; any other status, failure or success, is
// returned at once. A retry count of 3 allows up to 4 attempts. The count is read afresh before
// each retry, so the heartbeat thread's setting it to 0 also ends a repetition already under way.
template <class Attempt>
uint32_t Repeat(const GigECameraInfo& record, Attempt attempt)
{
    uint32_t r = attempt();
    for (uint32_t i = 0; r == HAL_TIMEOUT && i < GigEHal_GetGvcpRetryCount(record); ++i)
        r = attempt();
    return r;
}

}  // namespace

uint32_t GigEHal_ReadMemory(GigECameraInfo& record, uint16_t selector, uint32_t address, uint8_t* data,
                            uint32_t bytes)
{
    // The optional lets a scope made here last until the function returns, retries included; one
    // declared inside the if would end before the transfer starts.
    std::optional<GvcpRequestScope> scope;
    if (GvcpRequestScope::Current(record) == nullptr)
        scope.emplace(record, 0);  // the HAL's own request, when no caller made one
    RecordLink link(record);
    if (GigEHal_IsGvcpRegisterSpace(address)) {
        // Drawn once, outside the repeated attempt, so that every retry carries the same request
        // id.
        const uint16_t id = GigEHal_NextRequestId(record);
        // Whole 32-bit registers are transferred, so bytes / 4 rounds down: 8 bytes are 2
        // registers. The values go through this vector because data need not be aligned for
        // uint32_t.
        std::vector<uint32_t> values(bytes / 4);
        const uint32_t r = Repeat(record, [&] {
            return gvcp_read_reg(record, link, address, values.data(), bytes / 4, id);
        });
        // The caller's buffer is written only after success; a failed register read leaves it as
        // it was.
        if (r == HAL_OK && !values.empty())
            std::memcpy(data, values.data(), values.size() * 4);
        return r;
    }
    return Repeat(record, [&] { return gige_recv(record, link, selector, address, data, bytes); });
}

uint32_t GigEHal_WriteMemory(GigECameraInfo& record, uint16_t selector, uint32_t address, const uint8_t* data,
                             uint32_t bytes)
{
    std::optional<GvcpRequestScope> scope;
    if (GvcpRequestScope::Current(record) == nullptr)
        scope.emplace(record, 0);  // the HAL's own request, when no caller made one
    RecordLink link(record);
    if (GigEHal_IsGvcpRegisterSpace(address)) {
        const uint16_t id = GigEHal_NextRequestId(record);
        // The bytes are copied as they stand into aligned words, once, and each retry sends the
        // same copy.
        std::vector<uint32_t> values(bytes / 4);
        if (!values.empty())
            std::memcpy(values.data(), data, values.size() * 4);
        return Repeat(record, [&] {
            return gvcp_write_reg(record, link, address, values.data(), bytes / 4, id);
        });
    }
    return Repeat(record, [&] { return gige_send(record, link, false, selector, address, data, bytes); });
}

// ---- Heartbeat -----------------------------------------------------------------------------------

uint32_t GigEHal_StartHeartbeat(const GigECameraPtr& record)
{
    HeartbeatList& list = Heartbeats();
    std::lock_guard<std::mutex> lock(list.mutex);
    if (record->heartbeat && record->heartbeat->thread.joinable())
        return HAL_OK;  // started and not yet joined, also when it has ended by itself
    // Forget the workers whose threads were joined.
    list.workers.erase(std::remove_if(list.workers.begin(), list.workers.end(),
                                      [](const auto& w) { return !w->thread.joinable(); }),
                       list.workers.end());
    auto worker = std::make_shared<HeartbeatWorker>();
    // Set before the thread starts: an earlier stop leaves it 0, and the new thread's loop would
    // end before its first read.
    record->heartbeatRun = 1;
    record->heartbeat = worker;
    // A plain pointer, because the record already owns the worker through its heartbeat field; an
    // owning pointer back would keep both alive for good.
    worker->record = record.get();
    worker->thread = std::thread(HeartbeatThread, record, worker);
    list.workers.push_back(worker);
    return HAL_OK;
}

namespace {

// Asks one worker to end and waits for it. The callers hold the heartbeat list's mutex. A register
// read in progress is not interrupted, so the join can last as long as that read.
void StopWorker(HeartbeatWorker& worker)
{
    {
        // Setting the flag under the worker's mutex keeps it from falling between the thread's
        // test of the flag and its sleep, where the notification would be lost and the wait would
        // run its full time.
        std::lock_guard<std::mutex> lock(worker.mutex);
        worker.stop = true;
    }
    worker.wake.notify_all();
    // A thread that joins itself raises an error, so a call from the worker's own thread only
    // leaves the request to stop.
    if (worker.thread.joinable() && worker.thread.get_id() != std::this_thread::get_id())
        worker.thread.join();
}

}  // namespace

uint32_t GigEHal_StopHeartbeat(const GigECameraPtr& record)
{
    std::lock_guard<std::mutex> lock(Heartbeats().mutex);
    // Never started, or already joined: a repeated stop does nothing and succeeds.
    if (!record->heartbeat || !record->heartbeat->thread.joinable())
        return HAL_OK;
    record->heartbeatRun = 0;
    // The joined worker stays in the list until the next start or GigEHal_StopUnclaimedHeartbeats
    // sweeps it out.
    StopWorker(*record->heartbeat);
    return HAL_OK;
}

void GigEHal_StopAllHeartbeats()
{
    HeartbeatList& list = Heartbeats();
    std::lock_guard<std::mutex> lock(list.mutex);
    // The worker's stop flag alone ends each loop; heartbeatRun of the records is not touched. The
    // threads are stopped one after the other, so the waits add up.
    for (const auto& w : list.workers)
        StopWorker(*w);
    list.workers.clear();
}

void GigEHal_StopUnclaimedHeartbeats()
{
    HeartbeatList& list = Heartbeats();
    std::lock_guard<std::mutex> lock(list.mutex);
    // A worker is claimed while its thread is unjoined and its camera has a control holder.
    // joinable() is tested first, so that the record pointer of a joined worker, whose camera may
    // be gone, is not followed.
    const auto claimed = [](const HeartbeatWorker& w) {
        return w.thread.joinable() && w.record != nullptr && w.record->controlHolder.load() != 0;
    };
    for (const auto& w : list.workers)
        if (!claimed(*w))
            StopWorker(*w);
    list.workers.erase(std::remove_if(list.workers.begin(), list.workers.end(),
                                      [](const auto& w) { return !w->thread.joinable(); }),
                       list.workers.end());
}

// ---- Packet-resend settings ------------------------------------------------------------------------

uint32_t GigEHal_SetPacketResendInfo(const GigECameraInfo& record, const HALGigEPktResendInfo* info)
{
    if (info == nullptr)
        return HAL_INVALID_ARGUMENT;
    std::lock_guard<std::mutex> lock(g_resendMutex);
    // The whole structure is copied, so the caller's may go away afterwards; an earlier setting
    // for the same adapter address is replaced.
    g_resendSettings[record.localAddress.sin_addr.s_addr] = *info;
    return HAL_OK;
}

uint32_t GigEHal_GetPacketResendInfo(const GigECameraInfo& record, HALGigEPktResendInfo* info)
{
    if (info == nullptr)
        return HAL_INVALID_ARGUMENT;
    // The lock is needed for more than reading: operator[] inserts a value-initialized entry when
    // nothing was set for this address, and that entry is what the caller then gets.
    std::lock_guard<std::mutex> lock(g_resendMutex);
    *info = g_resendSettings[record.localAddress.sin_addr.s_addr];
    return HAL_OK;
}

// ---- Stream channel queries ----------------------------------------------------------------------

uint32_t GigEHal_GetStreamPacketSize(uint64_t camera, uint32_t* size)
{
    if (size == nullptr)
        return HAL_INVALID_ARGUMENT;
    *size = 0;
    uint32_t value = 0;
    // Only the low 16 bits of the register are the size: 0x400005DC gives 1500. When the read
    // fails, *size stays 0.
    const uint32_t r = HAL_GvcpReadRegSwapped(camera, 0x0D04, &value);
    if (r == HAL_OK)
        *size = value & 0xFFFF;
    return r;
}

// Estimates how long one image takes to send, in whole milliseconds. With 1500-byte packets, an
// image of 1464000 bytes, link speed 1000, a delay of 1000 ticks and a frequency of 1 GHz, there
// are 1464000 / 1464 = 1000 packets. The delay adds 1 ms and the wire 1000 * 1514 / 125000000 s =
// 12.112 ms, and the result is cut to 13.
uint32_t GetImageTxTimeAndPacketDelay(uint64_t camera, uint32_t packetSize, uint32_t imageSize, uint32_t* ms)
{
    if (ms == nullptr)
        return HAL_INVALID_ARGUMENT;
    struct Read {
        uint32_t address;
        const char* what;
        // The calculation below picks the values by position, so the order of the table entries
        // must not change.
        uint32_t value;
    } reads[] = {{0x0940, "frequency low", 0}, {0x093C, "frequency high", 0}, {0x0D08, "delay", 0},
                 {0x0670, "link speed", 0}};
    for (auto& read : reads) {
        const uint32_t r = HAL_GvcpReadRegSwapped(camera, read.address, &read.value);
        if (r != HAL_OK) {
            GigELogLine(700, std::string("GetImageTxTimeAndPacketDelay() - reading ") + read.what +
                                 " failed with error " + std::to_string(r) + ".");
            // The first failing read ends the function and leaves *ms as the caller had it.
            return r;
        }
    }
    // The two registers form one 64-bit tick frequency; the high word counts in steps of 2^32.
    const double frequency = static_cast<double>(reads[1].value) * 4294967296.0 + reads[0].value;
    // The link speed is taken in megabits per second: 1000 becomes 125000000 bytes per second.
    const double byteRate = static_cast<double>(reads[3].value) * 1000000.0 / 8.0;
    // A packet no larger than its headers, a frequency or a link speed of 0 gives no time.
    if (packetSize <= 36 || frequency <= 0.0 || byteRate <= 0.0) {
        *ms = 0;
        return HAL_INVALID_DATA;
    }
    // The quotient keeps its fraction, so a partly filled last packet counts for its share only.
    const double packets = static_cast<double>(imageSize) / (packetSize - 36.0);
    const double delay = reads[2].value / frequency * packets;
    const double wire = (packetSize + 14.0) / byteRate * packets;
    // Seconds become milliseconds. The limit on the next line matters because converting a double
    // beyond the range of uint32_t is undefined.
    const double total = (delay + wire) * 1000.0;
    *ms = total >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<uint32_t>(total);
    return HAL_OK;
}

bool GigEHal_TestFlagBits(uint16_t wordNet)
{
    const uint16_t v = ntohs(wordNet);
    // True when bit 1 is set together with bit 0 or bit 2: the low three bits 3, 6 and 7 pass,
    // while 2 and 5 do not.
    return ((v & 0x6) == 0x6) || ((v & 0x3) == 0x3);
}

// ---- Packet-resend counters ---------------------------------------------------------------------

uint32_t GigEHal_GetResendPacketCount(GigECameraInfo& record, uint64_t* count)
{
    if (count == nullptr)
        return HAL_INVALID_ARGUMENT;
    // The counters reported and reset here are those of stream channel 0 only.
    IsoPrivateGigEInfo& channel = record.streamChannels[0];
    std::lock_guard<std::mutex> lock(channel.statsLock);
    *count = channel.resendRequestedCount;
    return HAL_OK;
}

uint32_t GigEHal_GetResendPacketCount2(GigECameraInfo& record, uint64_t* count)
{
    return GigEHal_GetResendPacketCount(record, count);
}

void GigEHal_ResetResendPacketCount(GigECameraInfo& record)
{
    IsoPrivateGigEInfo& channel = record.streamChannels[0];
    std::lock_guard<std::mutex> lock(channel.statsLock);
    channel.resendRequestedCount = 0;
}

void GigEHal_ResetResendCounter2(GigECameraInfo& record)
{
    IsoPrivateGigEInfo& channel = record.streamChannels[0];
    std::lock_guard<std::mutex> lock(channel.statsLock);
    channel.resendReceivedCount = 0;
}

uint32_t GigEHal_GetRecordAddress(const GigECameraInfo& record)
{
    return ntohl(record.deviceAddress.sin_addr.s_addr);
}

// ---- Host interface ------------------------------------------------------------------------------

bool FindAdapterByIpAddress(uint32_t addressHost, GigEAdapterFacts* facts)
{
    std::vector<tess::platform::Adapter> adapters;
    // A failed listing looks the same to the caller as an address that no adapter has.
    if (tess::platform::AdapterService::Current().List(&adapters) != 0)
        return false;
    for (const auto& a : adapters)
        for (const auto& ip : a.ipv4)
            if (ip.address == addressHost) {
                // A null facts asks only whether the address exists. The first match wins, and
                // without a match facts is left unchanged.
                if (facts != nullptr) {
                    facts->mask = ip.mask;
                    facts->hardwareAddress = a.hardwareAddress;
                    facts->name = a.name;
                    facts->index = a.index;
                }
                return true;
            }
    return false;
}

uint32_t GigEHal_GetInterfaceAddress(const GigECameraInfo& record)
{
    return ntohl(record.localAddress.sin_addr.s_addr);
}

uint32_t GigEHal_GetInterfaceSubnetMask(const GigECameraInfo& record)
{
    // The mask is looked up from the adapters on every call, so a changed adapter setting takes
    // effect without a new record.
    GigEAdapterFacts facts;
    if (FindAdapterByIpAddress(GigEHal_GetInterfaceAddress(record), &facts))
        return facts.mask;
    return 0xFFFF0000u;  // 255.255.0.0
}

uint32_t GigEHal_GetInterfaceMacAddress(const GigECameraInfo& record, uint8_t* mac8)
{
    GigEAdapterFacts facts;
    if (mac8 == nullptr || !FindAdapterByIpAddress(GigEHal_GetInterfaceAddress(record), &facts))
        return HAL_FAILED;
    // At most 8 bytes are written; when the hardware address is shorter, the rest of mac8 keeps
    // its old contents.
    std::memcpy(mac8, facts.hardwareAddress.data(), std::min<size_t>(facts.hardwareAddress.size(), 8));
    return HAL_OK;
}

// ---- Address correction --------------------------------------------------------------------------

bool GigEPickAddress(uint32_t adapterHost, uint32_t maskHost, const std::vector<uint32_t>& taken,
                     uint32_t* counter, uint32_t* address)
{
    const uint32_t network = adapterHost & maskHost;
    const uint32_t hosts = ~maskHost;
    if (hosts < 2)
        return false;  // no host number between the network and the broadcast address
    auto used = [&](uint32_t p) {
        return p == adapterHost || std::find(taken.begin(), taken.end(), p) != taken.end();
    };
    // The camera's present address is the first candidate: if it lies in the subnet and nobody
    // else uses it, it is kept and the counter does not move.
    uint32_t p = *address;
    // Steps to the next host number and skips both ends: with hosts 255, 254 is followed by (254 +
    // 1) % 255 = 0, which becomes 1, so neither the network nor the broadcast address is proposed.
    auto advance = [&] {
        *counter = (*counter + 1) % hosts;
        if (*counter == 0)
            *counter = 1;
        p = network | *counter;
    };
    if ((p & maskHost) != network)
        advance();
    // Every host number is tried at most once; more tries than taken addresses are never needed.
    const uint64_t limit = std::min<uint64_t>(hosts, taken.size() + 2);
    for (uint64_t tries = 0; used(p); ++tries) {
        if (tries >= limit)
            return false;
        advance();
    }
    *address = p;
    return true;
}

namespace {

// Corrects one acknowledged camera through an interface record; *changed when it was sent a
// FORCEIP. The result is the FORCEIP's, or 1 when the subnet has no free address.
uint32_t CorrectCamera(GigECameraInfo& iface, const HALDiscoveryAck* acks, uint32_t count, uint32_t index,
                       uint32_t* counter)
{
    const uint32_t a = GigEHal_GetInterfaceAddress(iface);
    const uint32_t m = GigEHal_GetInterfaceSubnetMask(iface);
    // The camera's own entry is left out, or its valid address would count as taken and it would
    // be moved each time. Two cameras that share an address still see each other.
    std::vector<uint32_t> others;
    for (uint32_t i = 0; i < count; ++i)
        if (i != index)
            others.push_back(acks[i].currentIpAddress);
    uint32_t p = acks[index].currentIpAddress;
    if (!GigEPickAddress(a, m, others, counter, &p))
        return HAL_FAILED;
    // An address that is already right needs no command, so the camera is left undisturbed.
    if (p == acks[index].currentIpAddress)
        return HAL_OK;
    RecordLink link(iface);
    return gvcp_forceip(iface, link, acks[index].macAddressHigh, acks[index].macAddressLow, p, m, 0);
}

constexpr uint32_t kCorrectionInterfaces = 100;
constexpr uint32_t kCorrectionAcks = 256;

}  // namespace

namespace {

// Lists the local interfaces and runs one discovery on each; visit(interface, acknowledges,
// count) answers true to stop. Returns the listing's failure, else the last discovery's status.
template <class Visit>
uint32_t ForEachDiscovery(Visit visit)
{
    std::vector<GigECameraPtr> interfaces;
    const uint32_t listed = GigEHal_ListInterfaces(&interfaces, kCorrectionInterfaces);
    // A list that was too small is accepted: the interfaces that did fit are still searched.
    if (listed != HAL_OK && listed != HAL_BUFFER_TOO_SMALL)
        return listed;
    uint32_t status = HAL_OK;
    std::vector<HALDiscoveryAck> acks(kCorrectionAcks);
    for (const auto& iface : interfaces) {
        // Capacity on the way in, number of acknowledges on the way out, so it is set anew for
        // each interface. The acks buffer is reused too, and visit must not keep pointers into it.
        uint32_t count = kCorrectionAcks;
        RecordLink link(*iface);
        status = gvcp_discovery(*iface, link, acks.data(), &count);
        if (status != HAL_OK)
            continue;  // this interface is skipped; a failure of the last one is reported
        if (visit(*iface, acks.data(), count))
            break;
    }
    return status;
}

}  // namespace

uint32_t GigEHal_AutoForceIpBySerial(uint32_t serial)
{
    uint32_t corrected = HAL_OK;
    const uint32_t status = ForEachDiscovery([&](GigECameraInfo& iface, const HALDiscoveryAck* acks, uint32_t count) {
        for (uint32_t i = 0; i < count; ++i)
            if (GigESerialValue(acks[i].serialNumber, sizeof acks[i].serialNumber) == serial) {
                // Counting starts afresh, so a camera that has to move is first offered host
                // number 1.
                uint32_t counter = 0;
                corrected = CorrectCamera(iface, acks, count, i, &counter);
                return true;
            }
        return false;
    });
    // A failed correction outweighs the discovery status. When no camera has the serial, corrected
    // is still HAL_OK and the last discovery's status is returned.
    return corrected != HAL_OK ? corrected : status;
}

uint32_t GigEHal_AutoForceIpAll()
{
    uint32_t corrected = HAL_OK;
    const uint32_t status = ForEachDiscovery([&](GigECameraInfo& iface, const HALDiscoveryAck* acks, uint32_t count) {
        // Shared by all cameras of one interface, since acks keeps the old addresses after a
        // correction: a camera moved to host 1 makes the next search begin at 2 instead of
        // offering 1 again.
        uint32_t counter = 0;
        for (uint32_t i = 0; i < count; ++i) {
            const uint32_t r = CorrectCamera(iface, acks, count, i, &counter);
            if (r != HAL_OK)
                corrected = r;
        }
        // Every interface is visited, and a failed camera does not stop the others; the last
        // failure is the one reported.
        return false;
    });
    return corrected != HAL_OK ? corrected : status;
}

uint32_t GigEHal_ForceIp(uint16_t macHigh, uint32_t macLow, uint32_t address, uint32_t mask, uint32_t gateway)
{
    std::vector<GigECameraPtr> interfaces;
    const uint32_t listed = GigEHal_ListInterfaces(&interfaces, 10);
    if (listed != HAL_OK && listed != HAL_BUFFER_TOO_SMALL)
        return listed;
    // Also the result when there is no interface to send through.
    uint32_t r = HAL_TIMEOUT;
    for (const auto& iface : interfaces) {
        RecordLink link(*iface);
        r = gvcp_forceip(*iface, link, macHigh, macLow, address, mask, gateway);
        // Only a time-out moves on to the next interface; any other answer, a refusal included, is
        // final.
        if (r != HAL_TIMEOUT)
            break;
    }
    return r;
}

uint32_t GigEHal_EnumerateCameras(HALDiscoveryAck* acks, uint32_t* count)
{
    const uint32_t capacity = *count;
    *count = 0;
    std::vector<GigECameraPtr> interfaces;
    const uint32_t listed = GigEHal_ListInterfaces(&interfaces, 10);
    if (listed != HAL_OK && listed != HAL_BUFFER_TOO_SMALL)
        return listed;
    uint32_t status = HAL_OK;
    for (const auto& iface : interfaces) {
        // Each interface may fill only what is left: with a capacity of 16 and 3 cameras found so
        // far, the next one gets 13 places starting at acks + 3.
        uint32_t room = capacity - *count;
        RecordLink link(*iface);
        status = gvcp_discovery(*iface, link, acks + *count, &room);
        if (status == HAL_OK)
            *count += room;
    }
    // This is the last interface's status, so *count can be above 0 although a failure is
    // returned.
    return status;
}
