// The register and stream model of one simulated GigE Vision camera, without any I/O: bootstrap
// and feature registers, its memory (URLs, manifest table, GenICam XML file), control-channel
// privilege and heartbeat, the maker's private memory, fault scripts, and the answers to every
// control-channel request. Camera (Camera.h) puts sockets and threads around it; unit tests drive
// it in-process.
//
// Not thread-safe: the owner serialises every call (Camera holds its mutex).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "tools/gigesim/CameraConfig.h"
#include "tools/gigesim/GvcpCodec.h"
#include "tools/gigesim/Gvsp.h"

namespace tess::gigesim {

using Clock = std::chrono::steady_clock;

// An IPv4 endpoint, host order.
struct Endpoint {
    uint32_t ip = 0;
    uint16_t port = 0;
    bool operator==(const Endpoint& o) const { return ip == o.ip && port == o.port; }
};

// A datagram the camera sends on its control port (or from the sender a fault chose).
struct Outgoing {
    std::vector<uint8_t> bytes;
    Endpoint to;
    Sender via = Sender::kCamera;
    uint32_t delayMs = 0;
};

// An address change that FORCEIP asks for; the owner applies it to the interface, then calls
// CommitAddress and sends `answers` from the new address.
struct AddressChange {
    uint32_t ip = 0;
    uint32_t mask = 0;
    uint32_t gateway = 0;
};

// What one received control datagram leads to.
struct ControlOutput {
    std::vector<Outgoing> answers;
    std::optional<AddressChange> addressChange;
    std::vector<ResendRequest> resends;
    std::optional<uint32_t> testPacketSize;  // fire one test packet of this size on channel 0
    bool streamChanged = false;              // stream registers or acquisition state changed
    bool sendTestEvent = false;
};

// Stream settings of channel 0 as the sender needs them.
struct StreamState {
    bool acquiring = false;
    uint32_t destIp = 0;
    uint16_t destPort = 0;
    uint32_t packetSize = 0;
    bool doNotFragment = false;
    uint32_t packetDelayTicks = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t pixelFormat = 0;
    bool extendedIds = false;
    bool Active() const { return acquiring && destIp != 0 && destPort != 0; }
};

struct PrivilegeInfo {
    uint32_t ccp = 0;
    Endpoint primary;  // 0.0.0.0:0 when nobody holds privilege
};

class CameraModel {
public:
    // `mac` is the camera's hardware address, `ip`/`mask` its current address (host order).
    CameraModel(const CameraConfig& cfg, const std::array<uint8_t, 6>& mac, uint32_t ip, uint32_t mask,
                Clock::time_point now);

    // One datagram received on the control port. `broadcast`: it was sent to a broadcast address.
    ControlOutput HandleControl(const uint8_t* data, size_t len, const Endpoint& from, bool broadcast,
                                Clock::time_point now);
    // Heartbeat expiry. Returns true when privilege was dropped (stream and message channel close).
    bool Tick(Clock::time_point now);
    // The next time Tick has something to do; nullopt when nothing is due.
    std::optional<Clock::time_point> NextDeadline() const;

    // FORCEIP applied: the camera now lives at this address.
    void CommitAddress(const AddressChange& c);
    uint32_t Ip() const { return ip_; }
    uint32_t Mask() const { return mask_; }
    const std::array<uint8_t, 6>& Mac() const { return mac_; }

    // Direct register access for tests and the program (no privilege checks). Status 0 on success.
    uint16_t ReadRegister(uint32_t address, uint32_t* value, Clock::time_point now);
    uint16_t WriteRegister(uint32_t address, uint32_t value, Clock::time_point now, ControlOutput* out);
    uint16_t ReadMemory(uint32_t address, uint8_t* out, size_t len, Clock::time_point now);

    StreamState Stream() const;
    void SetAcquiring(bool on);
    void SetImageSize(uint32_t width, uint32_t height);
    // Block ids: the id the next block gets, then advance (65535 -> 1, 0 never; 64-bit ids with
    // extended ids). Counts down the frame limit and stops acquisition when it runs out.
    uint64_t TakeBlockId();
    void SetNextBlockId(uint64_t id) { nextBlockId_ = id == 0 ? 1 : id; }
    void SetFrameLimit(uint64_t blocks) { frameLimit_ = framesLeft_ = blocks; }
    uint64_t Timestamp(Clock::time_point now) const;

    // Message channel.
    bool MessageChannelOpen() const { return mcp_ != 0 && mcda_ != 0; }
    Endpoint MessageDestination() const { return {mcda_, static_cast<uint16_t>(mcp_ & 0xFFFF)}; }
    uint32_t MessageTimeoutMs() const { return mctt_; }
    uint32_t MessageRetries() const { return mcrc_; }
    uint16_t NextEventRequestId();
    void SetSourcePorts(uint16_t stream, uint16_t message) {
        scsp_ = stream;
        mcsp_ = message;
    }

    // Fault scripts.
    void AddFault(const FaultRule& r) { faults_.push_back({r, 0, 0}); }
    void ClearFaults() { faults_.clear(); }
    void SetSilentUntil(Clock::time_point t) { silentUntil_ = t; }
    // A flooding host: every discovery is answered `acks` more times, each acknowledge with a
    // serial never sent before, at the camera's own address or (newAddresses) at ever other
    // addresses of its subnet. 0 ends the flood.
    void SetDiscoveryFlood(uint32_t acks, bool newAddresses) { floodAcks_ = acks; floodNewAddresses_ = newAddresses; }
    bool Silent(Clock::time_point now) const { return now < silentUntil_; }

    PrivilegeInfo Privilege() const { return {ccp_, primary_}; }
    Counters& MutableCounters() { return counters_; }
    const Counters& GetCounters() const { return counters_; }
    const std::deque<RequestRecord>& Requests() const { return requests_; }
    void ClearRequests() { requests_.clear(); }
    const std::string& Xml() const { return xml_; }
    const CameraConfig& Config() const { return cfg_; }

private:
    struct ActiveFault {
        FaultRule rule;
        uint32_t seen = 0;
        uint32_t applied = 0;
    };
    struct Region {
        uint32_t base;
        std::vector<uint8_t> bytes;
        bool writable;
    };

    void HandlePrivate(const PrivateRequest& req, const Endpoint& from, bool broadcast, Clock::time_point now,
                       ControlOutput* out);
    void HandleGvcp(const GvcpCommand& cmd, const Endpoint& from, bool broadcast, Clock::time_point now,
                    ControlOutput* out);
    std::optional<FaultAction> MatchFault(uint16_t command, uint32_t address);
    void Shape(std::vector<uint8_t> answer, uint16_t id, const Endpoint& to, const std::optional<FaultAction>& f,
               ControlOutput* out, Clock::time_point now, uint32_t baseDelayMs, bool gvcpAnswer);
    bool MayRead(const Endpoint& from) const;
    bool MayWrite(const Endpoint& from, uint32_t address) const;
    uint16_t WriteCcp(uint32_t value, const Endpoint& from, Clock::time_point now);
    void ReleasePrivilege();
    uint16_t ReadWord(uint32_t address, uint32_t* value, Clock::time_point now);
    uint16_t WriteWord(uint32_t address, uint32_t value, const Endpoint& from, Clock::time_point now,
                       ControlOutput* out);
    Region* FindRegion(uint32_t address);
    DiscoveryInfo Discovery() const;
    void Record(const RequestRecord& r);
    void SetText(uint32_t base, size_t width, const std::string& s);

    CameraConfig cfg_;
    std::array<uint8_t, 6> mac_;
    uint32_t ip_, mask_, gateway_;
    std::string xml_;
    std::vector<Region> regions_;
    Clock::time_point epoch_;

    // Control channel.
    uint32_t ccp_ = 0;
    Endpoint primary_;
    Clock::time_point lastHeartbeat_;
    uint32_t heartbeatMs_;
    uint32_t gvcpConfig_ = 0;
    uint32_t discoveryAckDelayMs_ = 0;
    uint32_t floodAcks_ = 0;
    bool floodNewAddresses_ = false;
    uint32_t floodSerial_ = 0;
    uint32_t gvspConfig_ = 0;
    uint64_t latchedTimestamp_ = 0;
    uint32_t persistentIp_ = 0, persistentMask_ = 0, persistentGateway_ = 0;
    uint32_t ipConfig_ = 0;
    std::minstd_rand ackDelayRng_{12345};

    // Message channel.
    uint32_t mcp_ = 0, mcda_ = 0, mctt_ = 300, mcrc_ = 2;
    uint16_t mcsp_ = 0;
    uint16_t eventRequestId_;

    // Stream channels.
    struct Channel {
        uint32_t scp = 0, scps = 0, scpd = 0, scda = 0, sccfg = 0;
    };
    std::vector<Channel> channels_;
    uint16_t scsp_ = 0;
    bool acquiring_ = false;
    bool tlLocked_ = false;
    uint32_t acquisitionMode_ = 0;  // continuous
    uint32_t width_, height_;
    uint64_t nextBlockId_;
    uint64_t frameLimit_ = 0;
    uint64_t framesLeft_ = 0;

    // Action signals.
    uint32_t actionDeviceKey_ = 0;
    std::vector<std::pair<uint32_t, uint32_t>> actionGroups_;  // key, mask

    // The maker's private memory (32-bit words by address).
    std::map<uint32_t, uint32_t> privateWords_;

    std::vector<ActiveFault> faults_;
    Clock::time_point silentUntil_{};
    Counters counters_;
    std::deque<RequestRecord> requests_;
};

// Dotted text <-> host-order IPv4. ParseIpv4 returns false for anything but four decimal octets.
bool ParseIpv4(const std::string& text, uint32_t* ip);
std::string FormatIpv4(uint32_t ip);
bool ParseMac(const std::string& text, std::array<uint8_t, 6>* mac);

}  // namespace tess::gigesim
