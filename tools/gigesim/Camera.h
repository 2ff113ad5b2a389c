// One simulated GigE Vision camera with its sockets and threads.
//
// A Camera serves GVCP on UDP 3956 of its own address (and broadcasts on its interface), sends its
// message-channel events, and streams GVSP from its own address to the destination the host
// programs. All sockets live in the camera's network namespace (CameraConfig::netns, or the
// namespace of the thread that constructs the Camera); the Camera binds nothing but its address
// (and its alternate address) on its interface, and refuses a loopback interface.
//
// Ownership: the Camera owns its CameraModel, sockets and two threads (control, stream). The
// constructor returns once both threads run; the destructor stops and joins them and removes the
// addresses the camera put on its interface. Every public call is thread-safe.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tools/gigesim/CameraConfig.h"
#include "tools/gigesim/CameraModel.h"
#include "tools/gigesim/GvcpCodec.h"

namespace tess::gigesim {

class Camera {
public:
    // Starts the camera. Throws std::runtime_error when the namespace, interface, address or a
    // socket cannot be had.
    explicit Camera(const CameraConfig& cfg);
    ~Camera();
    Camera(const Camera&) = delete;
    Camera& operator=(const Camera&) = delete;

    const CameraConfig& Config() const { return cfg_; }
    // Current address (changes with FORCEIP), dotted.
    std::string Address() const;
    std::string InterfaceName() const { return ifname_; }
    std::array<uint8_t, 6> Mac() const;
    uint16_t StreamSourcePort() const;
    uint16_t MessageSourcePort() const;

    // Counters and the log of received control requests (the last 4096).
    Counters GetCounters() const;
    std::vector<RequestRecord> Requests() const;
    void ClearRequests();
    PrivilegeInfo Privilege() const;

    // Fault scripts on the control port; rules are tried in the order they were added.
    void AddFault(const FaultRule& rule);
    void ClearFaults();
    // A silent camera answers nothing, streams nothing and sends no events until it speaks again.
    void SetSilent(bool silent);
    // Floods every discovery with `acks` more acknowledges under new serials (CameraModel).
    void SetDiscoveryFlood(uint32_t acks, bool newAddresses = false);
    void SilenceFor(std::chrono::milliseconds d);

    // Registers, without privilege checks (as the camera's firmware would). Status 0 on success.
    uint16_t ReadRegister(uint32_t address, uint32_t* value) const;
    uint16_t WriteRegister(uint32_t address, uint32_t value);

    // Stream control.
    void SetImageSize(uint32_t width, uint32_t height);
    void SetFrameRate(double blocksPerSecond);   // 0: unpaced
    void SetLineRate(uint64_t bitsPerSecond);    // 0: off
    void SetStreamFaults(const StreamFaults& faults);
    void SetNextBlockId(uint64_t id);
    void SetFrameLimit(uint64_t blocks);         // 0: none
    void StartAcquisition();
    void StopAcquisition();
    // Waits until at least `blocks` blocks were sent in all; false on time-out.
    bool WaitForBlocks(uint64_t blocks, std::chrono::milliseconds timeout) const;
    // Waits until the stream thread is idle (no block in flight, nothing queued); false on time-out.
    bool WaitStreamIdle(std::chrono::milliseconds timeout) const;

    // Message channel: sends one event to MCDA:MCP and, when its flag asks for it, waits for the
    // acknowledge (MCTT each try, MCRC retries).
    EventResult SendEvent(const EventSpec& ev);

    // Raw datagrams, for stray and foreign-sender tests: from the control port (or the chosen
    // sender) to any endpoint of the camera's network; on the stream, to the programmed stream
    // destination.
    void SendRaw(const std::string& ip, uint16_t port, const std::vector<uint8_t>& bytes,
                 Sender from = Sender::kCamera);
    void SendStreamRaw(const std::vector<uint8_t>& bytes, Sender from = Sender::kCamera);

private:
    struct Scheduled {
        Clock::time_point at;
        Outgoing out;
    };
    struct PendingEvent {
        std::vector<uint8_t> bytes;
        Endpoint to;
        uint16_t id = 0;
        bool wantsAck = false;
        bool started = false;
        bool done = false;
        uint32_t attempts = 0;
        uint32_t retriesLeft = 0;
        uint32_t timeoutMs = 0;
        Clock::time_point deadline;
        EventResult result;
    };
    struct RawStream {
        std::vector<uint8_t> bytes;
    };
    class Control;  // the control thread's state (sockets, schedule), lives on that thread
    class Stream;   // the stream thread's state (socket, packet buffers, ring)

    void ControlMain(std::shared_ptr<std::promise<std::string>> started);
    void StreamMain();
    void NotifyStream();
    void Wake() const;
    std::shared_ptr<PendingEvent> QueueEvent(const EventSpec& ev);

    const CameraConfig cfg_;
    std::string ifname_;
    int ifindex_ = 0;

    std::atomic<bool> stop_{false};
    int wakeFd_ = -1;  // eventfd in the control thread's poll set
    int netnsFd_ = -1;

    // Guards model_, the queues below, streamFd_/nextStreamFd_, streamBusy_ and the ports.
    mutable std::mutex mutex_;
    std::unique_ptr<CameraModel> model_;
    std::condition_variable streamCv_;            // wakes the stream thread
    mutable std::condition_variable progressCv_;  // blocks sent, events done, stream idle
    std::deque<ResendRequest> resends_;
    std::deque<uint32_t> testPackets_;
    std::deque<RawStream> rawStream_;
    std::deque<Outgoing> rawControl_;
    std::list<std::shared_ptr<PendingEvent>> events_;
    int nextStreamFd_ = -1;  // a new stream socket (after FORCEIP) for the stream thread to take
    bool streamBusy_ = false;
    double frameRate_ = 0;
    uint64_t lineRate_ = 0;
    bool faultsChanged_ = false;
    StreamFaults streamFaults_;
    uint16_t streamPort_ = 0;
    uint16_t messagePort_ = 0;

    std::thread control_;
    std::thread stream_;
};

}  // namespace tess::gigesim
