// Settings, fault scripts, counters and request records of one simulated GigE Vision camera.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace tess::gigesim {

// Injected stream faults. Probabilities are per packet, drawn from a generator seeded with `seed`,
// so a run is repeatable.
struct StreamFaults {
    double lossFirst = 0;   // an original transmission is not sent (its resend goes out)
    double lossAll = 0;     // any packet, resends included, is not sent
    double duplicate = 0;   // a packet goes out twice
    double reorder = 0;     // a packet swaps places with the one after it
    uint64_t seed = 1;
    // Targeted losses: the next `times` transmissions of packet `packetId` of block `blockId`
    // (originals and resends alike) are not sent.
    struct Drop {
        uint16_t blockId = 0;
        uint32_t packetId = 0;
        uint32_t times = 1;
    };
    std::vector<Drop> drops;
    // Whole blocks lost: every transmission of every packet of these block ids is not sent (a
    // link that was down for the length of a block, or a receiver that dropped all of it).
    std::vector<uint16_t> lostBlocks;
};

// How the maker's private memory-access protocol is answered.
enum class PrivateMode {
    kNone,     // not at all (a camera of another maker)
    kNormal,   // answered; the mode word at 0xF3000000 reads `normalMarker`
    kUpdater,  // answered; the mode word reads `updaterMarker` (0xDEAFBABE or 0xDEAFBEEF)
};

// Where a DISCOVERY_ACK goes.
enum class DiscoveryReply {
    kAuto,             // broadcast when allowed (flag 0x10) and the host is not on the camera's subnet
    kBroadcastIfAllowed,  // broadcast whenever the command allows it
    kUnicast,          // always to the sender
};

// One manifest table entry as the two 32-bit words the camera serves at 0x9008 + 8 * i.
struct ManifestEntry {
    uint32_t word0 = 0;  // versions
    uint32_t word1 = 0;  // address of the URL register the entry describes
};
// The entry word for file version major.minor.subminor and schema major.minor: six bits each,
// from the least significant end: file major, minor, subminor, schema major, schema minor.
uint32_t ManifestVersionWord(uint32_t fileMajor, uint32_t fileMinor, uint32_t fileSubminor, uint32_t schemaMajor,
                             uint32_t schemaMinor);

struct CameraConfig {
    // Network. The camera binds only `address` (and `alternateAddress` when given) on `interface`.
    std::string address;            // dotted IPv4, required
    int prefixLength = -1;          // -1: the prefix the interface has for the address
    std::string interface;          // empty: the interface that holds the address
    std::string netns;              // namespace file (e.g. /run/netns/NAME); empty: the caller's
    bool addAddress = false;        // add address (and alternateAddress) to the interface at start
    std::string alternateAddress;   // a second address for answers from a wrong sender
    std::string gateway = "0.0.0.0";
    std::string mac;                // "02:00:00:00:00:01"; empty: the interface's
    // Identity (bootstrap text registers and the discovery acknowledge).
    std::string manufacturer = "Tessarine";
    std::string model = "GigE Sim Camera";
    std::string deviceVersion = "1.0.0";
    std::string manufacturerInfo = "tess-gigesim";
    std::string serial = "10000001";
    std::string userName = "";
    uint16_t versionMajor = 2;
    uint16_t versionMinor = 0;
    uint32_t deviceMode = 0x80000001u;  // big-endian, transmitter, UTF-8
    uint32_t ipConfigOptions = 0x80000007u;
    uint32_t ipConfigCurrent = 0x00000005u;
    uint32_t linkSpeedMbps = 10000;
    uint32_t gvcpCapability = 0xFC0000FEu;
    uint32_t numMessageChannels = 1;
    uint32_t numStreamChannels = 1;  // 1 to 4; the stream goes out on channel 0
    uint32_t numActionSignals = 2;
    uint32_t heartbeatTimeoutMs = 3000;
    uint64_t tickFrequency = 1000000000;  // timestamp ticks per second
    uint32_t pendingTimeoutMs = 500;
    bool requireControlForWrites = true;  // writes need control privilege (CCP writes excepted)
    DiscoveryReply discoveryReply = DiscoveryReply::kAuto;
    // Manifest table; empty: one entry for the XML file (file 1.0.0, schema 1.1, first URL).
    std::vector<ManifestEntry> manifest;
    // Image.
    uint32_t width = 640;
    uint32_t height = 480;
    uint32_t widthMax = 4096;
    uint32_t heightMax = 4096;
    // Stream.
    uint32_t packetSize = 1500;      // initial SCPS packet size (whole IP datagram)
    uint32_t minPacketSize = 576;
    uint32_t maxPacketSize = 16000;  // larger SCPS values are refused
    double frameRate = 0;            // blocks per second; 0: unpaced
    uint64_t lineRateBps = 0;        // wire bits per second to pace at (Ethernet framing included); 0: off
    uint64_t frameLimit = 0;         // stop acquisition after this many blocks; 0: no limit
    uint16_t firstBlockId = 1;       // 0 is never used; 65535 is followed by 1
    // Extended chunk mode when non-zero: the payload is a run of chunks, each its data followed by
    // its id and data length (big-endian): the image (id kSimImageChunkId), then one chunk of this
    // many data bytes (id kSimChunkId). Leader and trailer carry payload type 0x4001, the trailer
    // the chunk layout id.
    uint32_t chunkDataBytes = 0;
    uint32_t chunkLayoutId = 0x00C4A9D1;
    uint32_t resendRingBlocks = 64;  // blocks a PACKETRESEND can still reach
    // Fast sending: threads that build the stream's packets ahead of the thread that sends them, so
    // that the sending thread does nothing but hand prepared batches to sendmmsg. 0: the sending
    // thread builds each batch itself. (One thread sends: several would reorder the stream.)
    uint32_t sendHelpers = 0;
    // Fast sending: the stream's packets go out as whole Ethernet frames through a packet socket
    // on the camera's interface (headers built here, as a camera's hardware builds them), past the
    // UDP and IP layers of the simulator's host. Needs CAP_NET_RAW in the camera's namespace;
    // without it, or while the receiver's link address is not known yet, the UDP socket sends.
    // Resends and test packets always go through the UDP socket.
    bool frameSending = false;
    // While paced at a line rate, the most wire bytes that go out back to back (a link spreads
    // packets in time; a camera does not send a whole batch at once).
    uint32_t burstBytes = 65536;
    uint16_t streamSourcePort = 0;   // 0: any
    uint16_t messageSourcePort = 0;  // 0: any
    StreamFaults streamFaults;
    // Message channel.
    uint16_t firstEventRequestId = 1;
    uint16_t testEventId = 0x9000;  // sent when TestEventGenerate is written
    // The maker's private protocol and updater mode.
    PrivateMode privateMode = PrivateMode::kNone;
    uint32_t normalMarker = 0;
    uint32_t updaterMarker = 0xDEAFBABEu;
    bool updaterAnswersGvcp = false;  // in updater mode, also answer GVCP
    uint32_t privateSerial = 0;       // served at 0xF0000410; 0: the serial text's decimal value
};

// Matches every command in a fault rule.
constexpr uint16_t kAnyCommand = 0xFFFF;
// Matches requests of the maker's private protocol.
constexpr uint16_t kPrivateCommand = 0xFFFE;
constexpr uint32_t kForever = std::numeric_limits<uint32_t>::max();

enum class Sender {
    kCamera,            // the camera's own address and port 3956
    kAlternateAddress,  // the configured alternate address, port 3956
    kOtherPort,         // the camera's address, another port
};

// What a fault rule does to a matching request and its answer.
struct FaultAction {
    enum class Loss { kNone, kRequest, kAnswer };
    Loss loss = Loss::kNone;       // kRequest: not executed, no answer; kAnswer: executed, no answer
    uint32_t delayMs = 0;          // answer this much later
    int32_t idOffset = 0;          // answer carries request id + offset
    bool thenCorrect = false;      // with idOffset: the right answer follows the wrong one
    Sender sender = Sender::kCamera;
    int32_t truncateTo = -1;       // answer cut to this many bytes
    uint32_t extraBytes = 0;       // answer grows by this many zero bytes (length field unchanged)
    bool overrideStatus = false;   // answer with `status` and an empty payload; not executed
    uint16_t status = 0;
    uint32_t pendingCount = 0;     // PENDING_ACKs sent before the answer, `pendingGapMs` apart
    uint16_t pendingMs = 0;        // time to completion each PENDING_ACK announces
    uint32_t pendingGapMs = 0;
    bool pendingOnly = false;      // the PENDING_ACKs go out, the answer never does (a camera that hangs)
    uint32_t duplicates = 0;       // extra copies of the answer
    std::vector<uint8_t> strayBefore;  // datagram sent to the requester before the answer
    uint32_t silenceMs = 0;        // the camera then goes silent for this long
    // Called on the camera's control thread when the rule matches a request (a test's latch: the
    // request has reached the camera). Must not call back into the camera.
    std::function<void()> onMatch;
};

struct FaultRule {
    uint16_t command = kAnyCommand;  // GVCP command code, kPrivateCommand or kAnyCommand
    bool matchAddress = false;       // also require the request's first address
    uint32_t address = 0;
    uint32_t skip = 0;               // matching requests let through first
    uint32_t count = 1;              // matching requests affected (kForever: all)
    FaultAction action;
};

// Counters a test reads. Control side and stream side.
struct Counters {
    // Commands received, by type.
    uint64_t discovery = 0, forceIp = 0, readReg = 0, writeReg = 0, readMem = 0, writeMem = 0;
    uint64_t packetResend = 0, action = 0, unknownCommand = 0, privateRead = 0, privateWrite = 0;
    uint64_t malformed = 0;         // datagrams that are neither GVCP nor the private protocol
    uint64_t ignored = 0;           // not for this camera (foreign destination, updater mode, ...)
    uint64_t droppedSilent = 0;     // received while silent
    uint64_t acksSent = 0, pendingAcksSent = 0, errorAcks = 0, accessDenied = 0;
    uint64_t faultsApplied = 0;
    uint16_t lastRequestId = 0;
    // Control privilege and heartbeat.
    uint64_t heartbeatReads = 0;    // reads of the heartbeat register 0x0938
    uint64_t controlGranted = 0, controlReleased = 0, heartbeatExpired = 0;
    // Action commands.
    uint64_t actionsMatched = 0, actionAcks = 0, actionsLate = 0;
    // Address changes.
    uint64_t addressChanges = 0, addressChangeFailures = 0;
    // Message channel.
    uint64_t eventsSent = 0, eventRetries = 0, eventAcks = 0, eventsUnacknowledged = 0;
    // Stream.
    uint64_t blocksSent = 0, packetsSent = 0, bytesSent = 0, packetsResent = 0;
    uint64_t blocksBegun = 0;       // blocks whose sending began: those sent whole and those abandoned
    uint64_t resendRequests = 0, resendPacketsRequested = 0, resendUnavailable = 0;
    uint64_t packetsLost = 0, packetsDuplicated = 0, packetsReordered = 0, sendErrors = 0;
    uint64_t framesSent = 0;      // of packetsSent: sent as whole frames (frameSending)
    uint64_t framesRefused = 0;   // frames the link refused (the receiving side's queue was full)
    uint64_t testPacketsSent = 0, testPacketsRefused = 0, streamPacketsReceived = 0;
};

// One request the camera received on its control port, in arrival order.
struct RequestRecord {
    std::chrono::steady_clock::time_point time;
    bool privateProtocol = false;
    uint16_t command = 0;  // GVCP command code, or the private command word
    uint8_t flag = 0;
    uint16_t id = 0;
    uint32_t fromIp = 0;   // host order
    uint16_t fromPort = 0;
    bool broadcast = false;
    uint32_t address = 0;  // first register or memory address; 0 for other commands
    uint32_t count = 0;    // registers (READREG/WRITEREG) or bytes (memory, private protocol)
    uint16_t status = 0;   // status of the answer (or of the answer that would have gone)
    bool faulted = false;  // a fault rule matched
};

// Outcome of SendEvent.
struct EventResult {
    bool sent = false;           // false: the message channel is closed (MCP 0) or the camera silent
    bool acknowledged = false;
    uint32_t attempts = 0;
    uint16_t requestId = 0;
};

}  // namespace tess::gigesim
