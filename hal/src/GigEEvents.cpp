// Message-channel events of a GigE camera: an event socket on the camera's host address, the
// camera's message channel pointed at it, and a receive thread that acknowledges every EVENT and
// EVENTDATA command that asks for it and queues it for the consumer's wait.
//
// Ownership: HAL_GigERegisterEvent makes the EventInfo and hands its address out as the event
// handle; HAL_GigEUnregisterEvent stops and joins its thread and frees it. The caller makes no
// other call with the handle once the unregistration has begun.
#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>

#include "hal/include/HalLog.h"
#include "hal/src/GigECamera.h"
#include "hal/src/byteorder.h"
#include "hal/src/gvcpcodec.h"
#include "platform/Clock.h"

namespace {

constexpr uint32_t kMaxEventPacket = 576;
constexpr size_t kMaxQueued = 100;          // as many as the receives kept posted
constexpr uint16_t kEventBasePort = 9881;
constexpr uint32_t kEventPortTries = 5001;
constexpr int kEventReceiveBuffer = 1048576;

constexpr uint32_t kMessageChannels = 0x0900;
constexpr uint32_t kGvcpCapability = 0x0934;
constexpr uint32_t kMessageChannelPort = 0x0B00;
constexpr uint32_t kMessageChannelDestination = 0x0B10;
constexpr uint32_t kMessageChannelSourcePort = 0x0B1C;

}  // namespace

// One registered camera's message channel.
struct EventInfo {
    int socket = -1;
    sockaddr_in address{};             // the bound address
    uint16_t cameraSourcePort = 0;     // host order; 0 when the camera did not tell it
    uint32_t cameraAddress = 0;        // host order
    uint32_t maxPacketSize = kMaxEventPacket;
    int wakeFd = -1;                   // eventfd in the receive thread's poll set
    std::thread thread;

    std::mutex mutex;                  // guards events, waiters and kills
    std::condition_variable signal;
    std::deque<std::vector<uint8_t>> events;  // received event packets, oldest first
    uint32_t waiters = 0;              // threads inside HAL_GigEWaitForEvent
    uint64_t kills = 0;                // kills that found a waiter

    // Datagrams the receive thread dropped, by kind.
    std::atomic<uint64_t> foreignSender{0};
    std::atomic<uint64_t> malformed{0};
    std::atomic<uint64_t> notEvent{0};
    std::atomic<uint64_t> overflow{0};
};

namespace {

EventInfo* FromHandle(uint64_t handle)
{
    return reinterpret_cast<EventInfo*>(handle);
}

bool HasMessageChannel(GigECameraInfo& camera)
{
    uint32_t channels = 0, capability = 0;
    if (GigEReadRegSwapped(camera, kMessageChannels, &channels) != HAL_OK || channels == 0)
        return false;
    if (GigEReadRegSwapped(camera, kGvcpCapability, &capability) != HAL_OK)
        return false;
    return (capability & 0x18) != 0;
}

// On the camera's adapter: its acknowledgements and traversal datagram leave through it, also where
// another adapter of the same subnet comes first in the routes.
uint32_t InitEventSocket(EventInfo& info, const sockaddr_in& cameraLocal, const std::string& adapterName)
{
    sockaddr_in bound{};
    info.socket =
        GigEOpenSocket(cameraLocal.sin_addr.s_addr, kEventBasePort, kEventPortTries, adapterName, false, &bound);
    if (info.socket < 0) {
        HAL_LogError("InitEventSocket()", static_cast<uint32_t>(errno), HAL_SOURCE, __LINE__);
        return HAL_INVALID_HANDLE;
    }
    if (::setsockopt(info.socket, SOL_SOCKET, SO_RCVBUF, &kEventReceiveBuffer, sizeof kEventReceiveBuffer) != 0)
        return HAL_FAILED;
    info.address = bound;
    return HAL_OK;
}

uint32_t ConfigureMessageChannel(GigECameraInfo& camera, EventInfo& info)
{
    uint32_t r = GigEWriteRegSwapped(camera, kMessageChannelDestination, ntohl(info.address.sin_addr.s_addr));
    if (r == HAL_OK)
        r = GigEWriteRegSwapped(camera, kMessageChannelPort, ntohs(info.address.sin_port));
    if (r != HAL_OK)
        return r;
    uint32_t sourcePort = 0;
    if (GigEReadRegSwapped(camera, kMessageChannelSourcePort, &sourcePort) != HAL_OK) {
        GigELogLine(400, "Failed reading Message Channel Source Port Register.");
        info.cameraAddress = ntohl(camera.deviceAddress.sin_addr.s_addr);
        return HAL_OK;
    }
    info.cameraSourcePort = static_cast<uint16_t>(sourcePort);
    info.cameraAddress = ntohl(camera.deviceAddress.sin_addr.s_addr);
    // Opens the host firewall for the camera's port.
    const uint8_t zero[4] = {};
    return SendDatagram(info.socket, htonl(info.cameraAddress), htons(info.cameraSourcePort), zero, sizeof zero);
}

// Whether an event command asks for an acknowledge: the acknowledge flag, in the plain or the
// extended-id form, and no other flag bits.
bool WantsAcknowledge(const GvcpCmdHeader& header)
{
    return (header.flag & ~GVCP_FLAG_EXTENDED_ID) == GVCP_FLAG_ACK_REQUIRED;
}

// The acknowledge of an event command that asks for one, to the camera's message-channel source
// port, or to the sender when the camera did not tell its port.
void AcknowledgeEvent(EventInfo& info, const GvcpCmdHeader& header, const sockaddr_in& from)
{
    if (!WantsAcknowledge(header))
        return;
    uint8_t ack[GVCP_ACK_HEADER_SIZE];
    const size_t n = gvcp_build_ack(ack, sizeof ack, static_cast<uint16_t>(header.command + 1), header.requestId, 0);
    const uint16_t port = info.cameraSourcePort != 0 ? htons(info.cameraSourcePort) : from.sin_port;
    SendDatagram(info.socket, htonl(info.cameraAddress), port, ack, static_cast<uint32_t>(n));
}

// The validation point of the event socket: from the camera, a whole command header with the
// key, an EVENT or EVENTDATA command.
void HandleDatagram(EventInfo& info, const uint8_t* data, size_t length, const sockaddr_in& from)
{
    if (ntohl(from.sin_addr.s_addr) != info.cameraAddress) {
        ++info.foreignSender;
        return;
    }
    GvcpCmdHeader header{};
    if (gvcp_parse_cmd_header(data, length, &header) != GVCP_PARSE_OK) {
        ++info.malformed;
        return;
    }
    if (header.command != GVCP_EVENT_CMD && header.command != GVCP_EVENTDATA_CMD) {
        ++info.notEvent;
        return;
    }
    {
        std::lock_guard<std::mutex> lock(info.mutex);
        if (info.events.size() >= kMaxQueued) {
            // Not acknowledged: a camera that asked for an acknowledge keeps the event and sends it
            // again, by when the consumer may have made room.
            const uint64_t dropped = ++info.overflow;
            GigELogLine(400, "Device event queue full (" + std::to_string(kMaxQueued) + "): event " +
                                 std::to_string(header.requestId) + " dropped" +
                                 (WantsAcknowledge(header) ? " unacknowledged" : "") + ", " +
                                 std::to_string(dropped) + " dropped in all");
            return;
        }
        info.events.emplace_back(data, data + length);
    }
    AcknowledgeEvent(info, header, from);
    info.signal.notify_all();
}

void ReceiveThread(EventInfo* info, std::promise<void>* started)
{
    started->set_value();
    uint8_t buffer[kMaxEventPacket];
    for (;;) {
        pollfd p[2] = {{info->socket, POLLIN, 0}, {info->wakeFd, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (p[1].revents != 0)
            return;  // stop
        if (p[0].revents == 0)
            continue;
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        const ssize_t n = ::recvfrom(info->socket, buffer, sizeof buffer, MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (n < 0)
            continue;
        HandleDatagram(*info, buffer, static_cast<size_t>(n), from);
    }
}

void CloseEventSocket(EventInfo& info)
{
    if (info.socket < 0)
        return;
    if (::close(info.socket) != 0)
        GigELogLine(700, "Error: Fail to close event socket : " + std::to_string(errno));
    info.socket = -1;
}

}  // namespace

uint32_t HAL_GigERegisterEvent(uint64_t camera, uint64_t* eventHandle)
{
    GigECameraInfo* record = GigERecord(camera);
    if (record == nullptr || eventHandle == nullptr)
        return HAL_INVALID_ARGUMENT;
    if (!HasMessageChannel(*record))
        return HAL_NOT_SUPPORTED;
    auto info = std::make_unique<EventInfo>();
    if (InitEventSocket(*info, record->localAddress, record->adapterName) != HAL_OK ||
        ConfigureMessageChannel(*record, *info) != HAL_OK) {
        CloseEventSocket(*info);
        return HAL_FAILED;
    }
    info->wakeFd = ::eventfd(0, EFD_CLOEXEC);
    if (info->wakeFd < 0) {
        CloseEventSocket(*info);
        HAL_LogError("HAL_GigERegisterEvent()", static_cast<uint32_t>(errno), HAL_SOURCE, __LINE__);
        return HAL_DRIVER_IO_FAILED;
    }
    std::promise<void> started;
    info->thread = std::thread(ReceiveThread, info.get(), &started);
    started.get_future().wait();
    *eventHandle = reinterpret_cast<uint64_t>(info.release());
    return HAL_OK;
}

uint32_t HAL_GigEUnregisterEvent(uint64_t camera, uint64_t eventHandle)
{
    EventInfo* info = FromHandle(eventHandle);
    if (info == nullptr)
        return HAL_INVALID_ARGUMENT;
    GigECameraInfo* record = GigERecord(camera);
    if (record == nullptr || GigEWriteRegSwapped(*record, kMessageChannelPort, 0) != HAL_OK)
        GigELogLine(700, "Error: Could not set Message Channel Port to 0\n");
    HAL_GigEKillEvent(eventHandle);
    const uint64_t one = 1;
    if (::write(info->wakeFd, &one, sizeof one) != sizeof one)
        HAL_LogError("HAL_GigEUnregisterEvent()", static_cast<uint32_t>(errno), HAL_SOURCE, __LINE__);
    if (info->thread.joinable())
        info->thread.join();
    ::close(info->wakeFd);
    CloseEventSocket(*info);
    delete info;
    return HAL_OK;
}

uint32_t HAL_GigEWaitForEvent(uint64_t eventHandle, void* buffer, uint64_t* size, uint64_t timeoutMs)
{
    EventInfo* info = FromHandle(eventHandle);
    if (info == nullptr || size == nullptr)
        return HAL_INVALID_ARGUMENT;
    std::unique_lock<std::mutex> lock(info->mutex);
    ++info->waiters;
    const uint64_t kills = info->kills;
    auto ready = [&] { return !info->events.empty() || info->kills != kills; };
    bool timedOut = false;
    if (!ready()) {
        if (timeoutMs == 0) {
            timedOut = true;
        } else if (timeoutMs == HAL_GIGE_WAIT_INFINITE) {
            info->signal.wait(lock, ready);
        } else {
            const auto limit = std::min<uint64_t>(timeoutMs, 0x7FFFFFFFu);
            const auto real = tess::platform::Clock::Current().RealDuration(std::chrono::milliseconds(limit));
            timedOut = !info->signal.wait_for(lock, real, ready);
        }
    }
    --info->waiters;
    if (info->events.empty())
        return timedOut ? HAL_TIMEOUT : HAL_OPERATION_ABORTED;
    if (*size < info->maxPacketSize || buffer == nullptr)
        return HAL_BUFFER_INVALID;  // the event stays queued
    const std::vector<uint8_t> packet = std::move(info->events.front());
    info->events.pop_front();
    const uint16_t declared = packet.size() >= GVCP_HEADER_SIZE ? hal_load_be16(packet.data() + 4) : 0;
    const size_t behind = packet.size() >= GVCP_HEADER_SIZE ? packet.size() - GVCP_HEADER_SIZE : 0;
    const size_t n = std::min<size_t>(declared, behind);
    std::memset(buffer, 0, info->maxPacketSize);
    if (n != 0)
        std::memcpy(buffer, packet.data() + GVCP_HEADER_SIZE, n);
    *size = n;
    return HAL_OK;
}

uint32_t HAL_GigEKillEvent(uint64_t eventHandle)
{
    EventInfo* info = FromHandle(eventHandle);
    if (info == nullptr)
        return HAL_INVALID_ARGUMENT;
    {
        // A kill ends the waits in progress; with no waiter it changes nothing.
        std::lock_guard<std::mutex> lock(info->mutex);
        if (info->waiters > 0)
            ++info->kills;
    }
    info->signal.notify_all();
    return HAL_OK;
}

uint32_t HAL_GigERequeueEvents(uint64_t eventHandle)
{
    EventInfo* info = FromHandle(eventHandle);
    if (info == nullptr)
        return HAL_INVALID_ARGUMENT;
    std::lock_guard<std::mutex> lock(info->mutex);
    info->events.clear();
    return HAL_OK;
}

uint32_t HAL_GigEGetEventId(const void* payload, uint64_t size, uint64_t* id)
{
    if (payload == nullptr || size < 16 || id == nullptr)
        return HAL_INVALID_ARGUMENT;
    *id = hal_load_be16(static_cast<const uint8_t*>(payload) + 2);
    return HAL_OK;
}

uint32_t HAL_GigEGetEventMaxSize(uint64_t eventHandle, uint64_t* size)
{
    EventInfo* info = FromHandle(eventHandle);
    if (info == nullptr || size == nullptr)
        return HAL_INVALID_ARGUMENT;
    *size = info->maxPacketSize;
    return HAL_OK;
}
