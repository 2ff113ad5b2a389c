// A simulated camera driver of the maker's own protocol, for tests: registered on the simulated
// device I/O at a camera's device path, it answers the driver's control requests byte for byte with
// request-layout code of its own.
//
// It keeps a 48-bit register space of quadlets, a configuration ROM (vendor, model, serial), the
// speed answers, the bus and node answers and a PCI configuration space, and it streams: the
// resources request allocates a channel, the start request stays pending, and every transfer
// request stays pending until the test emits a frame into it with EmitFrame. Failures of any
// request can be injected a given number of times (CRC errors to show the repeats).
//
// Threads: every operation may be called from any thread; the device I/O calls in on the callers'
// threads.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/sim/SimPlatform.h"

namespace camdrvsim {

// Control codes the simulated driver serves.
enum : uint32_t {
    kCodeAsyncRead = 0x222008,
    kCodeAsyncWrite = 0x22200C,
    kCodeMaxSpeed = 0x222058,
    kCodeAsyncSpeed = 0x22205C,
    kCodeConfigInfo = 0x222060,
    kCodeCancelGrab = 0x222100,
    kCodeQueueTransfer = 0x222126,
    kCodeIsoResources = 0x22212C,
    kCodeNodeInfo = 0x222130,
    kCodeBusInfo = 0x22213C,
    kCodeStopStream = 0x222140,
    kCodePciConfig = 0x222154,
    kCodeStartStream = 0x22215C,
    kCodeEnableNonKdx = 0x222170,
    kCodeIsKdxCamera = 0x222174,
    kCodeTransferData = 0x222182,
    kCodeTransferHeader = 0x222186,
    kCodeUsbDescriptor = 0x222194,
};

struct RomIdentity {
    uint32_t vendorId = 0;           // 24 bits
    uint32_t chipIdHigh = 0;         // 8 bits
    uint32_t chipIdLow = 0;          // the serial number
    uint32_t unitSwVersion = 0;      // 24 bits
    uint32_t commandRegsQuadlets = 0;  // command-register base in quadlets (24 bits)
    uint32_t unitDependentValue = 0; // 24 bits, the fifth quadlet of the unit-dependent directory
    std::string vendor;
    std::string model;
};

// The isochronous-resources request as the driver last received it.
struct IsoRequestSeen {
    uint32_t word0 = 0, speedMask20 = 0, speedMask40 = 0, word64 = 0, value7 = 0, value8 = 0;
    uint32_t word88 = 0, word92 = 0, word96 = 0, bytesPerTransfer = 0, word116 = 0, word120 = 0;
    uint32_t packetSize = 0, transfersInFlight = 0;
    uint16_t nodeField = 0;
    uint8_t option = 0;
};

// One frame that EmitFrame sends.
struct FrameSpec {
    int64_t bytes = -1;          // bytes the camera sends; -1: the frame size
    uint32_t error = 0;          // non-zero: the transfer fails with this error, nothing written
    uint32_t transferStatus = 0; // the transfer status the driver reports
    bool failHeader = false;     // split transfers: the header request fails
};

class CamDriverSim : public tess::platform::sim::SimDevice {
public:
    explicit CamDriverSim(uint16_t nodeId);
    ~CamDriverSim() override;

    // The deterministic pixel byte at offset of the frame with that sequence number.
    static uint8_t PatternByte(uint32_t frame, uint32_t offset);

    // ---- Set-up ----
    void SetRegister(uint16_t high, uint32_t low, uint32_t value);
    uint32_t Register(uint16_t high, uint32_t low) const;
    bool HasRegister(uint16_t high, uint32_t low) const;
    void SetIdentity(const RomIdentity& identity);
    void SetSpeedMask(uint32_t mask);
    void SetBcdUsb(uint16_t bcd);
    void SetBusInfo(uint32_t first, uint32_t second, uint32_t third);
    void SetPciConfig(std::vector<uint8_t> space);
    void SetChannel(uint32_t channel);
    void RefuseResources(bool refuse);
    void SetFrameSize(uint32_t bytes);
    // The next times requests of code fail with error (0 times: no more failures).
    void FailRequests(uint32_t code, uint32_t error, uint32_t times);

    // ---- What the driver saw ----
    uint32_t LastWriteFlags() const;
    uint32_t LastAsyncSpeedMask() const;
    IsoRequestSeen LastIsoRequest() const;
    uint32_t IsoResourceRequests() const;
    bool StreamStarted() const;  // a start request is pending
    uint32_t CancelGrabRequests() const;
    uint32_t StopStreamRequests() const;
    // Transfers pending at the driver (split transfers count once, by their data request).
    size_t PendingTransfers() const;
    uint32_t FramesEmitted() const;
    // Layout faults the driver found in requests (a well-behaved caller makes none).
    std::vector<std::string> Faults() const;

    // ---- Streaming ----
    // Waits up to timeoutMs for a pending transfer and fills the oldest one with the next frame;
    // false when none was pending in time.
    bool EmitFrame(uint32_t timeoutMs, const FrameSpec& shape = FrameSpec{});
    // Waits up to timeoutMs until count transfers are pending.
    bool WaitPending(size_t count, uint32_t timeoutMs) const;

    // ---- SimDevice ----
    uint32_t OnControl(uint64_t handle, uint32_t code, const std::vector<uint8_t>& input, uint32_t outputSize,
                       std::vector<uint8_t>* reply) override;
    void OnSubmit(const std::shared_ptr<tess::platform::sim::SimRequest>& request) override;
    void OnCancel(const std::shared_ptr<tess::platform::sim::SimRequest>& request) override;

private:
    using RequestPtr = std::shared_ptr<tess::platform::sim::SimRequest>;
    // A transfer waiting at the driver: a single request, or a data request with its header.
    struct Transfer {
        RequestPtr data;    // 0x222126 or 0x222182
        RequestPtr header;  // 0x222186 (split transfers), null otherwise
    };

    uint32_t Answer(uint32_t code, const std::vector<uint8_t>& input, uint32_t outputSize,
                    std::vector<uint8_t>* reply);  // mutex_ held
    uint32_t AsyncAccess(bool write, const std::vector<uint8_t>& input, uint32_t outputSize,
                         std::vector<uint8_t>* reply);
    uint32_t ConfigInfo(const std::vector<uint8_t>& input, uint32_t outputSize, std::vector<uint8_t>* reply);
    uint32_t IsoResources(const std::vector<uint8_t>& input, uint32_t outputSize, std::vector<uint8_t>* reply);
    // Ends every pending transfer with error.
    void EndTransfers(uint32_t error);
    bool Injected(uint32_t code, uint32_t* error);  // mutex_ held
    void Fault(const std::string& what);             // mutex_ held

    const uint16_t nodeId_;
    mutable std::mutex mutex_;  // guards everything below and every write into a held request
    mutable std::condition_variable changed_;  // a transfer was queued or ended
    std::map<uint64_t, uint32_t> registers_;   // (high << 32 | low) -> quadlet
    RomIdentity identity_;
    uint32_t speedMask_ = 0x4;
    uint16_t bcdUsb_ = 0x0300;
    uint32_t busInfo_[3] = {0, 0, 0};
    std::vector<uint8_t> pci_;
    uint32_t channel_ = 5;
    bool refuse_ = false;
    uint32_t frameSize_ = 4096;
    struct Injection {
        uint32_t error = 0;
        uint32_t times = 0;
    };
    std::map<uint32_t, Injection> injections_;
    uint32_t lastWriteFlags_ = 0;
    uint32_t lastAsyncSpeed_ = 0;
    IsoRequestSeen lastIso_;
    uint32_t isoRequests_ = 0;
    uint32_t cancelGrabs_ = 0;
    uint32_t stopStreams_ = 0;
    std::vector<RequestPtr> starts_;     // pending start requests
    std::deque<Transfer> transfers_;     // pending transfers, oldest first
    std::deque<RequestPtr> headers_;     // header requests waiting for their data request
    uint32_t frames_ = 0;
    std::vector<std::string> faults_;
};

}  // namespace camdrvsim
