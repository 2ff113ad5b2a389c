// A simulated USB3 Vision camera as its camera driver presents it: a device at a device path of
// the simulated device I/O that answers the USB3 Vision driver's requests byte for byte.
//
//     tess::platform::sim::SimPlatform sim;
//     tess::platform::sim::SimPlatform::Installed installed(sim);
//     auto camera = tess::u3vsim::Camera::Create({});          // a Config with its defaults
//     camera->Attach(sim.devices, "\\\\?\\usb#vid_1234&pid_0001#cam0#{...}");
//     ... code under test opens that path ...
//     EXPECT_EQ(camera->Stats().framesSent, 10u);
//
// What it models:
// - control: GenCP READMEM/WRITEMEM commands (send command 0x222400, read acknowledge 0x222404)
//   on a register space holding the bootstrap maps (ABRM with texts and the SBRM address, SBRM
//   with the maximum transfer lengths and the SIRM/EIRM addresses, SIRM, EIRM, a manifest table
//   with one XML file); an acknowledge read without an answer waiting fails with ERROR_CRC as the
//   driver does at its time-out. Commands or acknowledges beyond the SBRM transfer limits are
//   answered with an error status. An error acknowledge carries no data (12 bytes), and every
//   acknowledge is as long as its own length field says, whatever the reader's buffer holds.
// - stream: while SI control bit 0 is set, frames go out on the posted stream reads (0x222412)
//   in posting order, each as a leader, payload transfers as programmed in the SIRM (transfer
//   size, count, final transfers 1 and 2) up to the end of the payload (programmed transfers
//   beyond it are not sent) and a trailer. The bytes of a read are reported only in its result
//   request (0x222416), posted before it; the read itself completes with a count of 0. The camera
//   waits for reads (no frame is dropped). Payload byte i of block b is PatternByte(b, i).
// - events: SendEvent completes the oldest posted event read (0x22241A) while EI control is on;
//   events sent without a read waiting are held until one is posted.
// - the USB device descriptor (0x222194, the speed query) and USB control requests (0x222188,
//   endpoint halt and clear).
// - faults: scripted acknowledges (PENDING_ACK, silence, wrong request id or command id, short
//   acknowledge, error status) and scripted frames (bad leader or trailer, a read failing with
//   ERROR_NO_SYSTEM_RESOURCES, a trailer claiming more than was sent).
//
// Ownership: made through Create (shared, because the device I/O holds it once attached). Its
// frame thread runs from Create until destruction.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/sim/SimPlatform.h"

namespace tess::u3vsim {

struct Config {
    std::string manufacturer = "Tessarine Vision";
    std::string model = "TV-U3-Sim";
    std::string serial = "20261227";
    std::string manifestXml = "<RegisterDescription ModelName=\"TV-U3-Sim\"/>";
    uint32_t maxCommandTransfer = 1024;  // SBRM maximum command transfer length
    uint32_t maxAckTransfer = 1024;      // SBRM maximum acknowledge transfer length
    bool eventInterface = true;          // U3VCP capability bit 1
    uint32_t maxEventTransfer = 256;     // EIRM maximum event transfer length
    uint16_t bcdUsb = 0x0300;            // of the USB device descriptor: 0x0200 is USB 2.0
    uint32_t width = 64;
    uint32_t height = 48;
    uint32_t bytesPerPixel = 1;
    uint32_t pixelFormat = 0x01080001;   // Mono8
    uint16_t payloadType = 0x0001;       // image
    uint32_t chunkLayoutId = 0x00C0FFEE; // carried in the trailer of payload types other than image/chunk
    uint32_t offsetX = 0;
    uint32_t offsetY = 0;
    uint16_t paddingX = 0;
    uint64_t firstTimestamp = 1000;      // block b carries firstTimestamp + b * 1000
    uint64_t firstBlockId = 1;
    uint32_t memorySize = 0x100000;      // bytes of register space
    // Where the maps lie.
    uint64_t sbrmAddress = 0x10000;
    uint64_t sirmAddress = 0x20000;
    uint64_t eirmAddress = 0x30000;
    uint64_t manifestAddress = 0x40000;
};

// GenCP status codes the camera answers with.
enum : uint16_t {
    kStatusSuccess = 0x0000,
    kStatusNotImplemented = 0x8001,
    kStatusInvalidParameter = 0x8002,
    kStatusInvalidAddress = 0x8003,
    kStatusWriteProtect = 0x8004,
};

// One acknowledge read of a transaction, in order. After the steps of a script are used up, every
// further acknowledge read of the transaction fails with ERROR_CRC.
struct AckStep {
    enum class Kind {
        kAnswer,         // the proper acknowledge
        kPending,        // a PENDING_ACK announcing pendingMs
        kSilent,         // the read fails with ERROR_CRC
        kWrongRequestId, // the acknowledge with request id + 1
        kWrongCommand,   // the acknowledge with the other command's acknowledge id
        kShortAck,       // the acknowledge without its last byte
        kErrorStatus,    // an acknowledge with status kStatusInvalidAddress and no data
        kWrongLength,    // a READMEM acknowledge whose length field is one byte short, or a
                         // WRITEMEM acknowledge reporting one byte fewer written
    };
    Kind kind = Kind::kAnswer;
    uint16_t pendingMs = 0;
};

enum class FrameFault {
    kNone,               // a proper frame
    kBadLeaderMagic,     // leader magic "XXXX"
    kZeroLeaderSize,     // leader size field 0
    kBadTrailerMagic,    // trailer magic "XXXX"
    kNoSystemResources,  // the first payload read fails with ERROR_NO_SYSTEM_RESOURCES
    kTrailerOverclaim,   // the trailer's valid payload size is 1000 bytes more than was sent
    kShortLeader,        // the leader read gets only 20 bytes
    kResultOverclaim,    // every result block of the frame claims 64 bytes more than its read holds
};

struct Stats {
    uint64_t commands = 0;           // well-formed commands received
    uint64_t readMems = 0;
    uint64_t writeMems = 0;
    uint64_t badCommands = 0;        // malformed command bytes (not answered)
    uint64_t oversizeCommands = 0;   // beyond the SBRM transfer limits (answered with an error)
    uint64_t acksDelivered = 0;      // acknowledge reads answered with bytes (pending included)
    uint64_t ackReadsFailed = 0;     // acknowledge reads answered with ERROR_CRC
    uint64_t interleaved = 0;        // commands that arrived while an answer was still unread
    uint16_t lastRequestId = 0;
    uint32_t largestRead = 0;        // bytes of the largest READMEM
    uint32_t largestWrite = 0;       // bytes of the largest WRITEMEM

    uint64_t framesSent = 0;         // frames whose trailer went out
    uint64_t framesAborted = 0;      // frames cut off by a stream disable
    uint64_t streamReadsPosted = 0;
    uint64_t streamResultsPosted = 0;
    uint64_t badStreamRequests = 0;  // refused stream requests (layout, pairing)
    uint64_t overruns = 0;           // transfers larger than the read that took them
    uint64_t streamEnables = 0;      // SI control writes that set bit 0
    uint64_t streamDisables = 0;     // SI control writes that cleared it
    uint64_t endpointHalts = 0;
    uint64_t endpointClears = 0;
    uint64_t badControlRequests = 0;

    uint64_t eventsSent = 0;         // events placed in a read
    uint64_t eventReadsPosted = 0;
    uint64_t badEventReads = 0;
    uint64_t eventEnables = 0;       // EI control writes of 1

    uint64_t opens = 0;
};

class Camera : public platform::sim::SimDevice, public std::enable_shared_from_this<Camera> {
public:
    static std::shared_ptr<Camera> Create(const Config& config);
    ~Camera() override;
    Camera(const Camera&) = delete;
    Camera& operator=(const Camera&) = delete;

    // Registers the camera at path of the simulated device I/O.
    void Attach(platform::sim::SimDeviceIo& io, const std::string& path);

    const Config& GetConfig() const { return config_; }
    Stats GetStats() const;
    // The value of byte offset of the payload of block blockId.
    static uint8_t PatternByte(uint64_t blockId, uint64_t offset);

    // Register space, little-endian as the camera keeps it.
    std::vector<uint8_t> Memory(uint64_t address, uint32_t size) const;
    void SetMemory(uint64_t address, const std::vector<uint8_t>& bytes);
    uint32_t ReadU32(uint64_t address) const;
    uint64_t ReadU64(uint64_t address) const;
    void WriteU32(uint64_t address, uint32_t value);
    void WriteU64(uint64_t address, uint64_t value);

    // Control faults: each call scripts the acknowledge reads of one upcoming transaction (FIFO).
    void ScriptTransaction(std::vector<AckStep> steps);
    // While set, every transaction is answered by silence.
    void SetSilent(bool silent);
    // Addresses at which a read or write is answered with kStatusInvalidAddress.
    void FailAddress(uint64_t address);
    // While held, every acknowledge read waits until the hold ends (the transaction stays open).
    void HoldAcknowledges(bool hold);
    // Waits (real time) until an acknowledge read waits behind the hold; false on time-out.
    bool WaitAcknowledgeHeld(uint32_t timeoutMs) const;

    // Stream faults, each for one upcoming frame (FIFO).
    void ScriptFrame(FrameFault fault);
    // The next count stream reads (0x222412) are refused when they are posted, as a driver short
    // of resources refuses them. After skip more event reads (0x22241A) are taken, the next one is
    // refused the same way.
    void RefuseStreamReads(uint32_t count);
    void RefuseEventRead(uint32_t skip);
    // While set, opens for overlapped requests are refused (ERROR_ACCESS_DENIED).
    void RefuseOverlappedOpens(bool refuse);
    // Stops sending frames after this many more (default: without limit).
    void LimitFrames(uint64_t frames);
    // Waits (real time) until at least frames frames were sent; false on time-out.
    bool WaitFrames(uint64_t frames, uint32_t timeoutMs) const;
    bool StreamEnabled() const;
    // Waits (real time) until no frame is on its way; false on time-out. After LimitFrames, the
    // frame count stays as it is once this returns true.
    bool WaitIdle(uint32_t timeoutMs) const;

    // Sends one event (its data after the 24-byte event header). False when the event channel is
    // not enabled.
    bool SendEvent(uint16_t eventId, const std::vector<uint8_t>& data, uint64_t timestamp = 0);
    size_t PostedEventReads() const;
    size_t PostedStreamReads() const;
    bool EventsEnabled() const;

    // SimDevice
    uint32_t OnOpen(uint64_t handle, const platform::OpenParams& params) override;
    uint32_t OnControl(uint64_t handle, uint32_t code, const std::vector<uint8_t>& input, uint32_t outputSize,
                       std::vector<uint8_t>* reply) override;
    void OnSubmit(const std::shared_ptr<platform::sim::SimRequest>& request) override;
    void OnCancel(const std::shared_ptr<platform::sim::SimRequest>& request) override;

private:
    explicit Camera(const Config& config);
    struct Transaction {
        std::vector<uint8_t> answer;  // the proper acknowledge
        uint16_t requestId = 0;
        uint16_t commandId = 0;
        std::deque<AckStep> steps;
    };
    struct StreamRead {
        std::shared_ptr<platform::sim::SimRequest> read;
        std::shared_ptr<platform::sim::SimRequest> result;  // posted just before it
        uint64_t sequence = 0;  // streamSubmissions_ when it was posted
    };

    // Sets a field under the camera's lock.
    template <class T>
    void SetLocked(T& field, T value)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        field = value;
    }
    void BuildMemory();
    uint32_t HandleCommand(const std::vector<uint8_t>& input, uint32_t outputSize);
    uint32_t HandleAckRead(uint32_t outputSize, std::vector<uint8_t>* reply);
    void AfterWrite(uint64_t address, uint32_t size);  // register side effects; mutex_ held
    bool InRange(uint64_t address, uint64_t size) const;
    void FrameLoop();
    // Waits for the next posted read; false when the frame must be given up. Lock held.
    bool NextRead(std::unique_lock<std::mutex>& lock, StreamRead* read);
    // Puts bytes into a read and its result (with extra, the result claims that many bytes more than
    // the read holds); lock held.
    void Deliver(StreamRead& read, const uint8_t* bytes, uint32_t size, uint32_t error = 0, uint32_t extra = 0);
    void DeliverEventsLocked();

    const Config config_;

    mutable std::mutex mutex_;  // guards everything below
    mutable std::condition_variable changed_;  // a read was posted, the stream switched, a frame went out, stop
    std::vector<uint8_t> memory_;
    std::map<uint64_t, bool> failing_;
    std::deque<std::vector<AckStep>> scripts_;
    bool silent_ = false;
    bool holdAcks_ = false;
    uint32_t acksHeld_ = 0;  // acknowledge reads waiting behind the hold
    bool haveTransaction_ = false;
    Transaction transaction_;
    Stats stats_;

    std::deque<std::shared_ptr<platform::sim::SimRequest>> resultsWaiting_;  // results without their read yet
    std::deque<StreamRead> reads_;  // posted reads, oldest first
    std::deque<FrameFault> frameFaults_;
    uint32_t refuseStreamReads_ = 0;
    int64_t refuseEventAfter_ = -1;  // event reads still taken before one is refused; -1 none
    bool refuseOverlappedOpens_ = false;
    uint64_t frameLimit_ = UINT64_MAX;
    uint64_t nextBlockId_ = 0;
    bool stop_ = false;
    bool inFrame_ = false;  // a frame has started and not ended
    uint64_t streamSubmissions_ = 0;  // stream requests posted so far

    std::deque<std::shared_ptr<platform::sim::SimRequest>> eventReads_;
    std::deque<std::vector<uint8_t>> eventsWaiting_;
    uint16_t eventRequestId_ = 0;

    std::thread frameThread_;  // started by Create, joined by the destructor
};

}  // namespace tess::u3vsim
