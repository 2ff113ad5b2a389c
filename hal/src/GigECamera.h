// The GigE camera record, the stream-channel records inside it, the handle the GenTL layer holds,
// the process-wide camera list and bus-event queue, and the functions the GigE sources share.
//
// Ownership. A GigECameraInfo is always held through std::shared_ptr (GigECameraPtr): by the
// camera list, by handles (a heap-held GigECameraPtr whose address is the 64-bit handle), by
// queued bus events and by its heartbeat thread. It dies with its last owner; its destructor
// closes its control socket and its camera mutex. The same record type serves as the record of one
// local interface (device address 255.255.255.255:3956), owned by the interface lists.
#pragma once

#include <netinet/in.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hal/include/HalDiscoveryAck.h"
#include "hal/include/HalGigE.h"
#include "hal/include/HalMutex.h"
#include "platform/Adapters.h"

struct HALBuffer;
struct HALBufferArray;
typedef uint32_t (*HalBufferCallback)(HALBuffer* record, void* context, uint32_t status);

struct GigECameraInfo;
using GigECameraPtr = std::shared_ptr<GigECameraInfo>;
class GigESocketStream;

// ---- Stream channel (filled by the stream set-up; the control path uses only a few fields) ----

// One receive slot of a socket stream channel in flight between its threads.
struct StreamPktInfo {
    uint32_t slot = 0;
    uint32_t bytes = 0;
    uint8_t* data = nullptr;
};

// One stream channel of a camera. Constructed empty with the camera record and destroyed with it.
// The stream set-up owns the working fields while the channel streams; the locks say what they
// guard.
struct IsoPrivateGigEInfo {
    // Held for the whole of every operation that programs or reads the channel's destination and
    // packet size on the camera: the stream's set-up, start and stop, and the packet-size probe,
    // which borrows channel 0. So a probe never runs into a stream being set up, started or stopped.
    std::mutex setupLock;
    std::atomic<uint8_t> running{0};
    int streamSocket = -1;
    sockaddr_in hostAddress{};
    sockaddr_in fromAddress{};
    int32_t fromLength = sizeof(sockaddr_in);
    uint32_t halBufferCount = 0;
    HALBuffer* halBuffers = nullptr;            // borrowed from the stream while it runs
    std::mutex freeBufferLock;                  // guards freeBuffers
    std::deque<HALBuffer*> freeBuffers;
    HalBufferCallback bufferDone = nullptr;
    void* bufferDoneContext = nullptr;
    std::thread workerThread;
    std::vector<std::vector<uint8_t>> packetBuffers;
    uint32_t packetSize = 0;
    uint32_t packetsPerImage = 0;
    uint32_t bufferCount = 0;
    uint32_t receiveSlotCount = 0;
    uint32_t imageSize = 0;
    std::mutex pendingLock;                     // guards pendingReceives
    std::condition_variable pendingSignal;
    std::deque<StreamPktInfo*> pendingReceives;
    std::mutex completedLock;                   // guards completedReceives
    std::condition_variable completedSignal;
    std::deque<StreamPktInfo*> completedReceives;
    std::thread grabThread;
    HALGigEPktResendInfo resendInfo;            // settings in force for the acquisition
    std::thread resendGrabThread;
    std::thread resendTimerThread;
    std::condition_variable resentSignal;
    std::mutex resentLock;                      // guards resentPackets
    std::deque<StreamPktInfo*> resentPackets;
    uint8_t resendActive = 0;                   // guarded by resendLock
    uint16_t expectedBlockId = 0;               // guarded by expectedLock
    uint32_t expectedPacketId = 0;              // guarded by expectedLock
    std::mutex expectedLock;
    HALBuffer* currentBuffer = nullptr;
    std::mutex resendLock;                      // guards resendActive (and the outstanding requests)
    std::shared_ptr<void> dropSink;             // the packet-drop hook; empty unless set
    std::shared_ptr<void> dropList;
    std::mutex statsLock;                       // guards the counters below and driverStats
    uint64_t resendRequestedCount = 0;
    uint64_t resendReceivedCount = 0;
    std::array<uint8_t, 257> driverStats{};     // last statistics block of the filter driver
    std::array<uint8_t, 154> driverParams{};    // configuration handed to the filter driver
    void* driverStream = nullptr;               // the filter driver's stream, when open
    // The socket path's receiver (GigEStream.h): made at the channel's first set-up, released with
    // the record, after the record has stopped it.
    std::shared_ptr<GigESocketStream> socketStream;
};

// ---- Control channel validation ------------------------------------------------------------

// Datagrams the control channel of a record dropped or refused, by kind. Every received datagram
// passes one check (sender, size, kind, id) before anything is copied out of it.
struct GvcpRejectCounters {
    std::atomic<uint64_t> foreignSender{0};  // not from the address the request went to
    std::atomic<uint64_t> malformed{0};      // no whole header, or a length beyond the datagram
    std::atomic<uint64_t> wrongId{0};        // another request's id: stray, late or duplicate
    std::atomic<uint64_t> wrongKind{0};      // the right id, another kind of answer
    std::atomic<uint64_t> shortAnswer{0};    // the right kind, less data than asked for
    std::atomic<uint64_t> badStatus{0};      // the camera refused the request
    std::atomic<uint64_t> pendingCapped{0};  // PENDING_ACKs past the bound of one request's wait
};

// One request on a camera's control channel: one command and its repeats under one request id,
// made under the camera mutex by the thread that owns it. While it runs the record points at it
// (GvcpRequestScope), so that all its tries share one PENDING_ACK allowance and a close of the
// handle it came through can end its wait (HAL_GigECancelRequests).
struct GvcpRequest {
    std::thread::id owner;
    uint64_t handle = 0;                // the camera handle it came through; 0: the HAL's own
    uint32_t pendingUsedMs = 0;         // PENDING_ACK time granted to it so far (owner only)
    bool answered = false;              // the camera answered it, whatever the status (owner only)
    std::atomic<bool> cancelled{false};
};

// The heartbeat of one camera: its thread and the wake-up that ends its sleep. Held by the
// camera record and by the process-wide heartbeat list, which joins every thread at HAL stop.
struct HeartbeatWorker {
    std::mutex mutex;              // guards stop
    std::condition_variable wake;
    bool stop = false;
    std::atomic<bool> ended{false};
    std::thread thread;            // started and joined under the heartbeat list's mutex
    GigECameraInfo* record = nullptr;  // borrowed: the thread holds the record while it runs
};

// The answer of HAL_GigEGetCameraInfo, kept once both texts were asked for.
struct GigECameraInfoCache {
    uint32_t vendor = 0;
    uint32_t serial = 0;
    uint32_t version1 = 0;
    uint32_t version2 = 0;
    std::array<char, 32> vendorText{};
    std::array<char, 32> modelText{};
};

// ---- The record --------------------------------------------------------------------------------

struct GigECameraInfo {
    GigECameraInfo();
    ~GigECameraInfo();
    GigECameraInfo(const GigECameraInfo&) = delete;
    GigECameraInfo& operator=(const GigECameraInfo&) = delete;

    uint32_t driverStatus = 1;                 // 2: no compatible GigE filter driver
    int controlSocket = -1;
    sockaddr_in deviceAddress{};               // where commands go (network order)
    sockaddr_in lastSourceAddress{};           // sender of the last datagram received
    sockaddr_in localAddress{};                // what the control socket is bound to
    uint32_t adapterIndex = 0;                 // the system's index of the adapter; 0 unknown
    std::string adapterName;                   // the system's name of the adapter ("eth0")
    std::atomic<uint32_t> timeoutMs{100};
    std::atomic<uint32_t> retryCount{3};
    std::string vendorText;                    // "Quillory" when driverStatus is 2
    std::array<IsoPrivateGigEInfo, 4> streamChannels;
    std::atomic<uint8_t> filterDriverStream{0};
    std::atomic<uint8_t> updaterMode{0};
    std::atomic<uint8_t> wrongSubnet{0};
    uint16_t requestId = 0;                    // guarded by requestIdMutex
    std::mutex requestIdMutex;
    std::string interfaceText;                 // "MAC_" and the adapter's 12 hex digits
    std::atomic<uint8_t> multicastReceiver{0};
    // The handle of the device module that holds control of the camera (0: none). Every module of
    // the camera reaches it through this record's one control socket, so the camera itself cannot
    // tell them apart; the record does (HAL_GigEClaimControl).
    std::atomic<uint64_t> controlHolder{0};
    std::unique_ptr<GigECameraInfoCache> cameraInfoCache;  // guarded by the camera mutex
    HALDiscoveryAck ack{};
    HALMutexHandle cameraMutex = nullptr;      // serialises every exchange on the control socket
    std::atomic<uint8_t> heartbeatRun{0};
    std::shared_ptr<HeartbeatWorker> heartbeat;  // guarded by the heartbeat list's mutex
    std::atomic<bool> lost{false};             // the heartbeat failed; a removal is due
    GvcpRejectCounters rejects;
    std::mutex requestMutex;                   // guards request
    GvcpRequest* request = nullptr;            // the request in progress on the control socket
    // An eventfd beside the control socket that a cancel writes: made with the first request through
    // a handle (guarded by requestMutex until then, then only read), closed with the record.
    int cancelWake = -1;
};

// Makes a request current on a record for its lifetime (the caller holds the camera mutex); the
// one it shadows, if any, is current again afterwards.
class GvcpRequestScope {
public:
    GvcpRequestScope(GigECameraInfo& record, uint64_t handle);
    ~GvcpRequestScope();
    GvcpRequestScope(const GvcpRequestScope&) = delete;
    GvcpRequestScope& operator=(const GvcpRequestScope&) = delete;

    GvcpRequest& Request() { return request_; }
    // The request the calling thread has in progress on the record, or null.
    static GvcpRequest* Current(GigECameraInfo& record);

private:
    GigECameraInfo& record_;
    GvcpRequest request_;
    GvcpRequest* previous_;
};

GigECameraPtr GigEMakeRecord();

// Handles: a heap-held shared pointer; 0 is no handle.
uint64_t GigEMakeHandle(const GigECameraPtr& record);
// The record behind a handle, or null for 0 or an empty holder.
GigECameraInfo* GigERecord(uint64_t handle);
const GigECameraPtr* GigEHolder(uint64_t handle);
// Releases a handle's share and frees its holder; 0 is accepted.
uint32_t HAL_GigEFreeCameraHandle(uint64_t handle);

// A registration of bus-event callbacks (HAL_GigEOpenInterface), or the record of a running
// back end (HAL_GigEInit). Owned by whoever it was handed to, until the matching close or stop.
struct GigEBusInfo {
    GigEBusEventCallback callback = nullptr;
    void* context = nullptr;
    bool backEnd = false;
};

// ---- Process-wide state ------------------------------------------------------------------------

struct GigEBusEventEntry {
    GigECameraPtr camera;
    uint32_t kind;  // 1 arrival, 2 removal
};

struct GigEState {
    std::mutex cameraListMutex;                 // guards cameras
    std::vector<GigECameraPtr> cameras;         // in the order discovery found them
    std::mutex queueMutex;                      // guards queue and dispatcherRunning; wake is its signal
    std::condition_variable wake;
    std::deque<GigEBusEventEntry> queue;
    bool dispatcherRunning = false;
};
GigEState& GigEGlobal();

// Appends a bus event and wakes the dispatcher.
void GigEPostEvent(const GigECameraPtr& camera, uint32_t kind);
void HAL_GigEPostRemovalEvent(const GigECameraPtr& camera);
// While no dispatcher runs (no interface has its bus events open), nobody receives the queued
// events and the next registration drops them unseen; this empties the queue and applies its
// removals to the camera list, so that a lost, moved or changed camera does not stay listed and
// the queue does not grow. Nothing while the dispatcher runs. The caller holds the camera-list
// mutex (the discovery pass, around its work).
void GigEApplyUndeliveredEvents();
// Stops and joins the dispatcher if it runs (HAL stop); starts it again when registrations are
// open (HAL start).
void GigEStopDispatcher();
void GigEResumeDispatcher();
// Starts and stops the adapter monitor (HAL start and stop).
void GigEStartMonitor();
void GigEStopMonitor();

// ---- Sockets and transport -----------------------------------------------------------------

// Opens a UDP socket bound to address:port (network-order address; INADDR_ANY allowed), trying
// up to `tries` successive ports from basePort; bindDevice names the adapter it is tied to
// (empty: none). Receive time-out, broadcast as asked. -1 on failure; *bound the bound address.
int GigEOpenSocket(uint32_t addressNet, uint16_t basePort, uint32_t tries, const std::string& bindDevice,
                   bool broadcast, sockaddr_in* bound);
void GigECloseSocket(int* socket);

// What one exchange needs of a control handle: one datagram out to the handle's destination, one
// datagram in within a time-out. The record's own link uses its control socket; tests give others.
class GvcpLink {
public:
    virtual ~GvcpLink() = default;
    // 0, or 3 after the send failed.
    virtual uint32_t Send(const uint8_t* bytes, size_t length) = 0;
    // 0 with *length and *from; 11 when nothing came in time; 1 on failure.
    virtual uint32_t Receive(uint8_t* buffer, size_t capacity, uint32_t timeoutMs, size_t* length,
                             sockaddr_in* from) = 0;
};

// The link of a record: its control socket, its device address; every receive notes its sender
// in the record's last source address.
class RecordLink : public GvcpLink {
public:
    explicit RecordLink(GigECameraInfo& record) : record_(record) {}
    uint32_t Send(const uint8_t* bytes, size_t length) override;
    uint32_t Receive(uint8_t* buffer, size_t capacity, uint32_t timeoutMs, size_t* length,
                     sockaddr_in* from) override;

private:
    GigECameraInfo& record_;
};

uint32_t SocketSendMS(GigECameraInfo& record, const uint8_t* bytes, uint32_t length);
uint32_t ReceiveOverlapped(GigECameraInfo& record, uint8_t* buffer, uint32_t length, uint32_t* received);
// One datagram to address:port (network order) from the socket: 0, or 1 when sending fails.
uint32_t SendDatagram(int socket, uint32_t addressNet, uint16_t portNet, const uint8_t* bytes, uint32_t length);
// The 4-byte zero datagram that opens the host firewall for a stream channel's replies: from the
// given stream socket to the camera's address at the channel's source port (register 0x0D1C +
// 0x40 * channel, channels 0 to 3). 20 when the camera names no source port, 2 when the register
// cannot be read or the channel does not exist, else the send's status.
uint32_t GigESendStreamTraversalPacket(GigECameraInfo& record, uint32_t channel, int streamSocket);
// The same from stream channel 0's socket, for a camera handle.
uint32_t HAL_GigESendStreamTraversalPacket(uint64_t camera, uint32_t channel);

// ---- GVCP exchanges (gvcp.cpp) -------------------------------------------------------------------

// The bound on the extra wait that PENDING_ACKs may give one request.
constexpr uint32_t GVCP_PENDING_WAIT_LIMIT_MS = 10000;

// Each sends one command with the given request id and awaits its acknowledge on the link; the
// record gives the time-out, the expected sender (a camera record's device address; an interface
// record accepts any sender) and the reject counters.
uint32_t gvcp_read_reg(GigECameraInfo& record, GvcpLink& link, uint32_t address, uint32_t* valuesNet,
                       uint32_t count, uint16_t requestId);
uint32_t gvcp_write_reg(GigECameraInfo& record, GvcpLink& link, uint32_t address, const uint32_t* valuesNet,
                        uint32_t count, uint16_t requestId);
uint32_t gvcp_read_mem(GigECameraInfo& record, GvcpLink& link, uint32_t address, uint8_t* data,
                       uint32_t count, uint16_t requestId);
uint32_t gvcp_write_mem(GigECameraInfo& record, GvcpLink& link, uint32_t address, const uint8_t* data,
                        uint32_t count, uint16_t requestId);
// Broadcast discovery collecting acknowledges until the receive times out.
uint32_t gvcp_discovery(GigECameraInfo& record, GvcpLink& link, HALDiscoveryAck* acks, uint32_t* count);
// Sends one DISCOVERY_CMD with the record's next request id; *requestId gets it.
uint32_t gvcp_discovery_send(GigECameraInfo& record, GvcpLink& link, uint16_t* requestId);
// Receives one DISCOVERY_ACK of that request (strays are dropped within the time-out).
uint32_t gvcp_discovery_recv(GigECameraInfo& record, GvcpLink& link, uint16_t requestId, HALDiscoveryAck* ack);
uint32_t gvcp_forceip(GigECameraInfo& record, GvcpLink& link, uint16_t macHigh, uint32_t macLow,
                      uint32_t address, uint32_t mask, uint32_t gateway);
struct GvcpActionResult {
    uint32_t addressNet;
    uint32_t status;
};
uint32_t gvcp_action_cmd(GigECameraInfo& record, GvcpLink& link, uint32_t deviceKey, uint32_t groupKey,
                         uint32_t groupMask, uint64_t actionTime, uint32_t* count, GvcpActionResult* results);

// The maker's private memory protocol over the control link.
constexpr uint16_t GIGE_SELECTOR_WORDS0 = 0xD000;
constexpr uint16_t GIGE_SELECTOR_WORDS1 = 0xD001;
constexpr uint16_t GIGE_SELECTOR_BYTES = 0xFFFF;
uint32_t gige_send(GigECameraInfo& record, GvcpLink& link, bool read, uint16_t selector, uint32_t address,
                   const uint8_t* data, uint32_t length);
uint32_t gige_recv(GigECameraInfo& record, GvcpLink& link, uint16_t selector, uint32_t address, uint8_t* data,
                   uint32_t length);
uint32_t gige_recv_poll(GigECameraInfo& record, GvcpLink& link, uint16_t selector, uint32_t address,
                        uint8_t* data, uint32_t length);

// Register access on a record (what HAL_GvcpReadRegSwapped and HAL_GvcpWriteRegSwapped do on a
// handle): host-order values; the read reports every failure as 2.
uint32_t GigEReadRegSwapped(GigECameraInfo& record, uint32_t address, uint32_t* value);
// A read of count registers as the control channel makes it (pieces, repeats), over the link, as
// the HAL's own request: 0, or the failure with *answered telling whether the camera answered any
// of its tries at all (a refusal such as ACCESS_DENIED is an answer; silence is not).
uint32_t GigEReadRegsOn(GigECameraInfo& record, GvcpLink& link, uint32_t address, uint32_t* valuesNet, uint32_t count,
                        bool* answered);
// The same for one register over the record's own link, the value in host order.
uint32_t GigEReadRegAnswered(GigECameraInfo& record, uint32_t address, uint32_t* value, bool* answered);
uint32_t GigEWriteRegSwapped(GigECameraInfo& record, uint32_t address, uint32_t value);

// ---- Camera access layer (GigEHal.cpp) -----------------------------------------------------------

// Forwarders of the access layer: the interface listing and its release, the release of a camera
// handle, the control socket's send and receive, the older camera enumeration.
uint32_t GigEHal_ListInterfaces(std::vector<GigECameraPtr>* records, uint32_t capacity);
void GigEHal_FreeDiscoveryArray(std::vector<GigECameraPtr>* records);
uint32_t GigEHal_FreeCameraHandle(uint64_t camera);
uint32_t GigEHal_SocketSend(GigECameraInfo& record, const uint8_t* bytes, uint32_t length);
uint32_t GigEHal_ReceiveOverlapped(GigECameraInfo& record, uint8_t* buffer, uint32_t size, uint32_t* received);
uint32_t GigEHal_GetCameras(uint64_t* cameras, uint32_t* count);
// A zero-filled buffer of size + 11 bytes and its size; 2 without outputs, 6 when it cannot be had.
uint32_t GigEHal_AllocBuffer(std::vector<uint8_t>* buffer, uint32_t* allocated, uint32_t size);
uint16_t GigEHal_NextRequestId(GigECameraInfo& record);
uint32_t GigEHal_GetGvcpTimeout(const GigECameraInfo& record);
void GigEHal_SetGvcpTimeout(GigECameraInfo& record, uint32_t ms);
uint32_t GigEHal_GetGvcpRetryCount(const GigECameraInfo& record);
void GigEHal_SetGvcpRetryCount(GigECameraInfo& record, uint32_t count);
// Memory addresses whose upper 16 bits are 0xF0F0 are GigE Vision registers, reached through GVCP;
// all others go through the private memory protocol.
bool GigEHal_IsGvcpRegisterSpace(uint32_t address);
uint32_t GigEHal_ReadMemory(GigECameraInfo& record, uint16_t selector, uint32_t address, uint8_t* data,
                            uint32_t bytes);
uint32_t GigEHal_WriteMemory(GigECameraInfo& record, uint16_t selector, uint32_t address, const uint8_t* data,
                             uint32_t bytes);
uint32_t GigEHal_StartHeartbeat(const GigECameraPtr& record);
uint32_t GigEHal_StopHeartbeat(const GigECameraPtr& record);
// Stops and joins every heartbeat thread (the exit).
void GigEHal_StopAllHeartbeats();
// The HAL stop: stops and joins every heartbeat thread but those of cameras that a device module
// holds control of (HAL_GigEClaimControl); each of those goes when its device gives control back.
void GigEHal_StopUnclaimedHeartbeats();
uint32_t GigEHal_SetPacketResendInfo(const GigECameraInfo& record, const HALGigEPktResendInfo* info);
uint32_t GigEHal_GetPacketResendInfo(const GigECameraInfo& record, HALGigEPktResendInfo* info);
uint32_t GigEHal_GetStreamPacketSize(uint64_t camera, uint32_t* size);
uint32_t GetImageTxTimeAndPacketDelay(uint64_t camera, uint32_t packetSize, uint32_t imageSize, uint32_t* ms);
bool GigEHal_TestFlagBits(uint16_t wordNet);
// The packet-resend counters of the first stream channel (requested packets, and the second).
uint32_t GigEHal_GetResendPacketCount(GigECameraInfo& record, uint64_t* count);
uint32_t GigEHal_GetResendPacketCount2(GigECameraInfo& record, uint64_t* count);
void GigEHal_ResetResendPacketCount(GigECameraInfo& record);
void GigEHal_ResetResendCounter2(GigECameraInfo& record);
uint32_t GigEHal_GetRecordAddress(const GigECameraInfo& record);  // host order
// Discovery on up to 10 interfaces into acks (in capacity / out count); the last discovery's status.
uint32_t GigEHal_EnumerateCameras(HALDiscoveryAck* acks, uint32_t* count);
uint32_t GigEHal_GetInterfaceAddress(const GigECameraInfo& record);     // host order
uint32_t GigEHal_GetInterfaceSubnetMask(const GigECameraInfo& record);  // host order
uint32_t GigEHal_GetInterfaceMacAddress(const GigECameraInfo& record, uint8_t* mac8);
// The adapter whose first IPv4 address is addressHost: its mask (host order), hardware address
// and system name and index. False when no adapter has it.
struct GigEAdapterFacts {
    uint32_t mask = 0;
    std::vector<uint8_t> hardwareAddress;
    std::string name;
    uint32_t index = 0;
};
bool FindAdapterByIpAddress(uint32_t addressHost, GigEAdapterFacts* facts);
uint32_t GigEHal_AutoForceIpBySerial(uint32_t serial);
uint32_t GigEHal_AutoForceIpAll();
uint32_t GigEHal_ForceIp(uint16_t macHigh, uint32_t macLow, uint32_t address, uint32_t mask, uint32_t gateway);
// Picks a free host address for a camera at cameraHost in the network of the adapter (A, M),
// avoiding A and the taken addresses; *counter carries the host number across calls. False when
// the subnet has no free host number (or no host bits at all).
bool GigEPickAddress(uint32_t adapterHost, uint32_t maskHost, const std::vector<uint32_t>& taken,
                     uint32_t* counter, uint32_t* address);

// ---- Discovery (GigEDiscovery.cpp) -------------------------------------------------------------

// Interface records of the local IPv4 addresses (at most capacity; 23 when there were more,
// with the first capacity records kept). The caller frees them with GigEFreeInterfaceList.
uint32_t HAL_GigEListLocalInterfaces(std::vector<GigECameraPtr>* records, uint32_t capacity);
// Releases one interface record of such a listing; 0.
uint32_t HAL_GigEFreeDiscovery(GigECameraPtr* record);
// Number of local IPv4 addresses on the host's adapters.
uint32_t GigECountLocalAddresses();
// One discovery pass on an interface record.
void GigEDiscoveryPass(const GigECameraPtr& interfaceRecord);
bool IsOnWrongSubnet(const GigECameraInfo& camera, const GigECameraInfo& interfaceRecord);
bool IsUpdaterModel(const HALDiscoveryAck& ack);          // the model name contains "Updater"
bool IsUpdaterModelPrefix(const HALDiscoveryAck& ack);    // the model name begins with "Updater"
// A control socket for a camera found through interfaceRecord (ports from 4210, 200 ms).
uint32_t GigEOpenCameraSocket(GigECameraInfo& camera, const GigECameraInfo& interfaceRecord);
// Driver status 2 and the vendor text when no GigE filter driver passes the handshake.
void GigEApplyDriverCheck(GigECameraInfo& camera);

// The interface texts of a listing of adapters, one per adapter in order: "MAC_" and the
// hardware address; a text that an earlier adapter already has gets the smallest number from 1
// upward appended that makes it unique. Every listing of the same adapters gives the same texts.
std::vector<std::string> GigEInterfaceTexts(const std::vector<std::vector<uint8_t>>& hardwareAddresses);
// The host's adapters and their interface texts; false when the list cannot be read.
bool GigEListAdapters(std::vector<tess::platform::Adapter>* adapters, std::vector<std::string>* texts);

// ---- Helpers -----------------------------------------------------------------------------------

// "MAC_" and two lower-case hexadecimal digits a byte.
std::string FormatMacText(const uint8_t* bytes, size_t count);
// A serial number text read as an unsigned decimal number (leading digits; 0 when none).
uint64_t GigESerialValue(const char* text, size_t width);
// The text of a fixed-width field up to its first zero byte.
std::string GigEFieldText(const char* field, size_t width);
void GigELogLine(int32_t priority, const std::string& text);

// ---- Fixed files and address texts ---------------------------------------------------------------

// The first `count` whitespace-delimited words of a fixed Windows file ("C:\...", mapped by the
// platform layer), each cut to 49 characters; fewer when the file holds fewer. False when the
// file does not open.
bool GigEReadFixedFileWords(const char* windowsPath, size_t count, std::vector<std::string>* words);
// 1 with the binary address (network order: 4 bytes for family 2, IPv4; 16 bytes for family 23,
// IPv6) when the text (its first 65 characters) is an address of that family, else 0.
uint32_t ParseAddressText(uint32_t family, const char* text, void* address);
// "C:\halConfig.ini": its second word, upper-cased, "FALSE" gives the flag 0, anything else 1.
// 13 with the flag 0 when the file does not open, 2 without a flag.
uint32_t ReadHalConfigFile(uint8_t* flag);
