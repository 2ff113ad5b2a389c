// GVSP reception of one stream channel: the receive path between the network and the stream
// buffers.
//
// One stream thread per channel does everything between the network and the stream buffers: it
// waits on its packet source and a wake-up descriptor, takes packets in batches, hands each
// datagram to the channel's assembler (which copies its data once, straight into the consumer's
// buffer at its offset), and runs the deadlines of the resend requests (Boost.Asio timers of the
// channel's own timer service) between batches. No lock and no thread hand-off per packet; the
// only lock on the way is the owner's free-buffer lock, once per block.
//
// Two packet sources, chosen at Open:
// - a packet ring (gvspring.h) on the interface towards the camera, where the process may open
//   one: the kernel filters the channel's datagrams into shared blocks that the thread walks with
//   no system call per packet. The channel's UDP socket stays bound (the port is owned) and drops
//   whatever reaches it at a socket filter.
// - the UDP socket itself, connected to the camera's address so that the kernel drops other
//   senders, read with recvmmsg.
// On either, once it ran dry in the middle of a block, the thread pauses a little so that the next
// wake-up takes many packets, but only as long as the receive buffer the system granted (or the
// ring) holds what arrives meanwhile.
// Packets the system dropped (full socket buffer or ring) are counted.
//
//     GvspSocketReceiver rx;
//     GvspSocketConfig cfg;  ... host and camera addresses, packet size, buffers, resend settings
//     if (rx.Open(cfg) == HAL_OK) {          // socket bound: rx.Port() goes to the camera's SCP
//         rx.Start(sink, &resendSender);     // the stream thread runs
//         ...
//         rx.Stop();                         // joined; no callback after this returns
//     }
//     rx.Close();
//
// Ownership: the receiver owns its socket, its ring, its packet slots, its thread, its timer
// service and the assembler of the running acquisition. The sink and the resend sender are
// borrowed from Start to Stop. The destructor stops and closes.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hal/src/gvspassembler.h"
#include "hal/src/gvspring.h"

// The owner's buffers: taken one per block on the stream thread, handed back when finished.
class GvspFrameSink {
public:
    virtual ~GvspFrameSink() = default;
    // A free buffer for a new block; false when none waits.
    virtual bool TakeBuffer(GvspTarget* target) = 0;
    // A finished buffer (exactly once for each taken buffer, unless the acquisition stops first).
    virtual void BufferDone(const GvspTarget& target, const GvspFrameInfo& info) = 0;
};

// Sends PACKETRESEND commands to the camera (on its control channel).
class GvspResendSender {
public:
    virtual ~GvspResendSender() = default;
    // HAL_OK when the whole command went out.
    virtual uint32_t SendPacketResend(uint16_t channel, uint16_t blockId, uint32_t first, uint32_t last) = 0;
    // A resent packet was taken into an image.
    virtual void ResentPacketTaken() {}
};

// Which packet source a channel receives from.
enum class GvspReceivePath : uint8_t {
    kAuto,    // the packet ring where the process may open one, else the socket
    kSocket,  // the socket (recvmmsg)
    kRing,    // the packet ring, or Open fails
};

struct GvspSocketConfig {
    uint32_t hostAddress = 0;     // network order: the local interface address
    // Network order: the address the camera sends to, when not hostAddress: a multicast group
    // (joined on hostAddress's interface) or hostAddress itself.
    uint32_t destinationAddress = 0;
    uint16_t firstPort = 8881;    // host order; the ports after it are tried while binding fails
    uint32_t extraPorts = 5000;
    bool sharePort = false;       // other sockets may bind the same group and port (multicast)
    uint32_t cameraAddress = 0;   // network order: only datagrams from this address are taken
    // The host adapter the camera was found on (its index and name): the packet ring listens on it
    // and the socket sends through it, also where another adapter of the same subnet comes first in
    // the routes. 0 and empty: the adapter the routes to the camera give.
    uint32_t adapterIndex = 0;
    std::string adapterName;
    uint16_t channel = 0;         // the stream channel the resend requests name
    GvspAssemblerConfig assembly;
    uint32_t receiveBufferBytes = 0;  // socket receive buffer to ask for; 0: sized from the image
    // The most the socket asks for, through SO_RCVBUF alone as a process without CAP_NET_ADMIN does
    // (the system caps it at net.core.rmem_max); 0: no limit of our own.
    uint32_t receiveBufferLimit = 0;
    uint32_t batch = 64;          // datagrams one receive call may take
    GvspReceivePath path = GvspReceivePath::kAuto;
};

// The receive settings a user (or a test harness) gives through the environment:
//   TESS_GVSP_RECEIVE=auto|socket|ring   which packet source (default auto)
//   TESS_GVSP_RCVBUF_LIMIT=BYTES         the most the socket asks for, as an unprivileged process
//                                        on a host whose net.core.rmem_max is BYTES
void GvspApplyEnvironment(GvspSocketConfig* config);

// How long the stream thread may wait after it ran dry inside a block before it looks again, given
// the receive buffer the system granted (or the ring's size) and the rate packets arrive at (bytes
// per nanosecond): at most what half the buffer holds meanwhile, at most until the rest of the
// block is due (`blockBytesLeft` of it to come; unknown: no bound), at most `longestNs` (0.1 ms
// while resend requests are outstanding), and 0 where that is too short to be worth a wait. Each
// wait saves the wake-ups of the packets it gathers: the packet ring, which holds several images,
// waits up to 8 ms, and up to 32 ms once the rate inside the current block is known (the block's
// end is then foreseen from the block's own pace, not from an average over the gaps between
// images); the socket waits up to 2 ms.
constexpr long kGvspSocketPauseNs = 2000000;
constexpr long kGvspRingPauseNs = 8000000;
constexpr long kGvspRingPacedPauseNs = 32000000;
long GvspShortBatchPauseNs(uint64_t receiveBufferBytes, double bytesPerNs, bool resendOutstanding,
                           long longestNs = kGvspSocketPauseNs, uint64_t blockBytesLeft = UINT64_MAX);

// The rate the current block's data arrives at, from how much less of it was still to come at
// each look than at the first look into it.
class GvspBlockPace {
public:
    // `left`: the bytes of block `blockId` still to come; UINT64_MAX: no block known. Returns
    // bytes per nanosecond inside the block, 0 while not known (the first look into a block).
    double Look(uint64_t nowNs, uint64_t left, uint64_t blockId);

private:
    uint64_t firstNs_ = 0;
    uint64_t firstLeft_ = 0;
    uint64_t lastLeft_ = UINT64_MAX;
    uint64_t blockId_ = 0;
};

// What the system charges one received datagram of the channel's packet size against the socket's
// receive buffer, at least: its data in the power-of-two allocation it arrives in, and the record
// that describes it (a 9000-byte packet is charged 16640 bytes).
uint32_t GvspDatagramCharge(uint32_t packetSize);

// What the socket's receive buffer holds of the stream's packet data, given the buffer the system
// granted (as it reports it: what it charges datagrams against) and the charge of one datagram.
struct GvspSocketRoom {
    uint32_t dataBytes = 0;
};
GvspSocketRoom GvspSocketRoomFor(uint32_t grantedBytes, uint32_t charge, uint32_t packetSize);

class GvspSocketReceiver {
public:
    GvspSocketReceiver();
    ~GvspSocketReceiver();
    GvspSocketReceiver(const GvspSocketReceiver&) = delete;
    GvspSocketReceiver& operator=(const GvspSocketReceiver&) = delete;

    // Opens and binds the socket, sizes its receive buffer and allocates the packet slots. HAL_OK;
    // HAL_INVALID_ARGUMENT for a packet size that carries no data or no buffers; HAL_INVALID_HANDLE
    // when no socket can be made; HAL_FAILED when no port binds; HAL_MEMORY_ALLOC_ERROR. A failed
    // Open leaves nothing open.
    uint32_t Open(const GvspSocketConfig& config);
    bool IsOpen() const { return socket_ >= 0; }
    // The bound port (host order) and the receive buffer the system granted.
    uint16_t Port() const { return port_; }
    uint32_t ReceiveBufferBytes() const { return receiveBuffer_; }
    // The packet source in use.
    bool UsesRing() const { return ring_.IsOpen(); }
    // Why the packet ring is not used (empty when it is, or when it was not tried).
    const std::string& RingRefusal() const { return ringRefusal_; }
    uint32_t PayloadPerPacket() const;

    // Starts the stream thread for one acquisition (a fresh assembler and timer service) and
    // returns once it runs. The acquisition's assembly settings replace those given to Open when
    // given (same packet size). HAL_OK; HAL_NOT_INITIALIZED when not open; HAL_DEVICE_BUSY when
    // already running; HAL_INVALID_ARGUMENT; HAL_MEMORY_ALLOC_ERROR; HAL_THREAD_CREATE_FAILED.
    uint32_t Start(GvspFrameSink& sink, GvspResendSender* sender, const GvspAssemblerConfig* assembly = nullptr);
    // The socket (for the firewall-traversal datagram); -1 when not open.
    int Socket() const { return socket_; }
    // Wakes the stream thread and joins it. Blocks still being assembled or waiting for resends
    // are dropped without a callback. Never call it from the sink.
    void Stop();
    // Closes the socket and frees the slots (stops first when running).
    void Close();
    bool Running() const { return running_.load(); }

    // What the channel counted; reset at every Start.
    const GvspCounters& Counters() const { return counters_; }

private:
    class Host;
    uint32_t OpenSocket(const GvspSocketConfig& config);
    void OpenRing(const GvspSocketConfig& config);
    void SizeReceiveBuffer(const GvspSocketConfig& config);
    void Run();
    // Takes what waits on the socket: the size of the last batch taken.
    uint32_t Drain(bool measure);
    // Takes what the ring holds: the number of datagrams taken.
    uint32_t DrainRing();
    void RunTimers();
    int PollTimeoutMs() const;
    // How long the thread may wait after a short batch; 0 when the granted buffer does not allow it.
    long PauseNs(uint64_t nowNs);
    void NoteRate(uint64_t nowNs, uint64_t bytes);
    // The socket's drop count as the system keeps it (SO_MEMINFO); false when it cannot be read.
    bool ReadSocketDrops(uint32_t* drops) const;
    void NoteSocketDrops(uint32_t drops);
    static uint64_t NowMs();
    static uint64_t NowNs();

    GvspSocketConfig config_;
    int socket_ = -1;
    int wake_ = -1;               // eventfd in the stream thread's poll set
    uint16_t port_ = 0;
    uint32_t receiveBuffer_ = 0;
    uint32_t granted_ = 0;        // the receive buffer as the system charges datagrams against it
    uint32_t slotSize_ = 0;
    std::vector<uint8_t> slots_;  // batch x slotSize_ bytes
    std::vector<struct mmsghdr> messages_;
    std::vector<struct iovec> vectors_;
    GvspPacketRing ring_;
    std::string ringRefusal_;
    std::string interfaceName_;

    GvspCounters counters_;
    std::unique_ptr<Host> host_;            // sink, sender, timers: the running acquisition's
    std::unique_ptr<GvspAssembler> assembler_;
    std::atomic<bool> running_{false};
    std::atomic<bool> stop_{false};
    std::thread thread_;
    // Stream thread only (and Start/Stop while it does not run):
    uint64_t receiveErrors_ = 0;
    uint32_t socketDrops_ = 0;              // the socket's drop count last seen
    uint64_t rateWindowNs_ = 0;             // start of the window the arrival rate is measured over
    uint64_t rateWindowBytes_ = 0;
    double bytesPerNs_ = 0;                 // arrival rate of the last window
    GvspBlockPace blockPace_;               // arrival rate inside the current block
    uint32_t charge_ = 0;                   // what the system charges a datagram, the most seen
    uint64_t noPauseUntilNs_ = 0;           // no pausing before this (drops were seen)
    uint64_t nextDropReadNs_ = 0;           // when the socket's drop count is read next
    bool paused_ = false;                   // the last round paused
};
