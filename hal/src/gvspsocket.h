// GVSP reception on a UDP socket: the receive path of one socket stream channel.
//
// One stream thread per channel does everything between the socket and the stream buffers: it
// waits on the socket and a wake-up descriptor, takes packets in batches (recvmmsg), checks each
// datagram's sender and size, hands it to the channel's assembler (which copies its data straight
// into the consumer's buffer at its offset), and runs the deadlines of the resend requests
// (Boost.Asio timers of the channel's own timer service) between batches. No lock and no thread
// hand-off per packet; the only lock on the way is the owner's free-buffer lock, once per block.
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
// Ownership: the receiver owns its socket, its packet slots, its thread, its timer service and
// the assembler of the running acquisition. The sink and the resend sender are borrowed from
// Start to Stop. The destructor stops and closes.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "hal/src/gvspassembler.h"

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

struct GvspSocketConfig {
    uint32_t hostAddress = 0;     // network order: the local address the socket binds to
    uint16_t firstPort = 8881;    // host order; the ports after it are tried while binding fails
    uint32_t extraPorts = 5000;
    uint32_t cameraAddress = 0;   // network order: only datagrams from this address are taken
    uint16_t channel = 0;         // the stream channel the resend requests name
    GvspAssemblerConfig assembly;
    uint32_t receiveBufferBytes = 0;  // socket receive buffer to ask for; 0: sized from the image
    uint32_t batch = 64;          // datagrams one receive call may take
};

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
    void Run();
    // Takes what waits on the socket; the size of the last batch taken.
    uint32_t Drain();
    void RunTimers();
    int PollTimeoutMs() const;
    static uint64_t NowMs();

    GvspSocketConfig config_;
    int socket_ = -1;
    int wake_ = -1;               // eventfd in the stream thread's poll set
    uint16_t port_ = 0;
    uint32_t receiveBuffer_ = 0;
    uint32_t slotSize_ = 0;
    std::vector<uint8_t> slots_;  // batch x slotSize_ bytes
    std::vector<struct mmsghdr> messages_;
    std::vector<struct iovec> vectors_;
    std::vector<sockaddr_in> senders_;

    GvspCounters counters_;
    std::unique_ptr<Host> host_;            // sink, sender, timers: the running acquisition's
    std::unique_ptr<GvspAssembler> assembler_;
    std::atomic<bool> running_{false};
    std::atomic<bool> stop_{false};
    std::thread thread_;
    uint64_t receiveErrors_ = 0;            // stream thread only
};
