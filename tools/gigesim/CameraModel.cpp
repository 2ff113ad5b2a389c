/*
 * Answers control datagrams and holds the camera's registers, without touching a socket or a
 * clock: the caller hands in bytes, the sender and the time, and gets back a ControlOutput with
 * the datagrams to send and the side effects to carry out. A datagram enters at HandleControl,
 * which drops an expired privilege, picks the protocol and passes on to HandleGvcp or
 * HandlePrivate. There MatchFault may pick a fault script, the command runs, and Shape turns the
 * answer into one or more delayed datagrams. GVCP register traffic and the direct register calls
 * share ReadWord and WriteWord, so both see the same state and value checks; privilege is checked
 * one level up. There is no locking here, so callers must serialise their calls.
 */
#include "tools/gigesim/CameraModel.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tools/gigesim/GenicamXml.h"
#include "tools/gigesim/Gvsp.h"
#include "tools/gigesim/Registers.h"
#include "tools/gigesim/Wire.h"

namespace tess::gigesim {
namespace {

constexpr size_t kRequestLogSize = 4096;
// A READREG request carries a 4-byte address for each register and the answer a 4-byte value for
// each, so this one limit bounds both datagrams.
constexpr size_t kMaxReadRegs = gvcp::kMaxPayload / 4;
constexpr size_t kMaxPrivateLength = 1024;
// Either bit in ccp_ means that a host holds the camera. The tests for a holder use this mask,
// while the exclusive bit alone decides whether others may still read.
constexpr uint32_t kPrivilegeBits = reg::kCcpExclusive | reg::kCcpControl;

// GVCP gives an acknowledge the code right after its command. This also serves unknown commands,
// whose error answer needs a code too.
uint16_t AckCodeFor(uint16_t command) { return static_cast<uint16_t>(command + 1); }

// Upper-case hex without a prefix, the form the URL register uses for the XML address and length.
// Eight digits and the terminator fit the buffer.
std::string HexText(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "%X", v);
    return b;
}

}  // namespace

uint32_t ManifestVersionWord(uint32_t fileMajor, uint32_t fileMinor, uint32_t fileSubminor, uint32_t schemaMajor,
                             uint32_t schemaMinor) {
    // Each field is cut to six bits, so 64 becomes 0 rather than spilling into its neighbour. File
    // 1.0.0 with schema 1.1 gives 1 + (1 << 18) + (1 << 24) = 0x01040001.
    return (fileMajor & 0x3F) | ((fileMinor & 0x3F) << 6) | ((fileSubminor & 0x3F) << 12) |
           ((schemaMajor & 0x3F) << 18) | ((schemaMinor & 0x3F) << 24);
}

// Strict dotted-decimal parser: four numbers of one to three digits, each at most 255, with
// nothing before or after. The result is written only on success, so a caller's preset value
// survives bad text; the constructor counts on this for the gateway. Leading zeros are read as
// decimal, so "010" is 10.
bool ParseIpv4(const std::string& text, uint32_t* ip) {
    uint32_t parts[4];
    size_t pos = 0;
    for (int i = 0; i < 4; ++i) {
        if (pos >= text.size() || text[pos] < '0' || text[pos] > '9') return false;
        uint32_t v = 0;
        size_t digits = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            v = v * 10 + static_cast<uint32_t>(text[pos] - '0');
            // Testing after each digit keeps v small enough that it cannot overflow, however long
            // the run of digits is.
            if (++digits > 3 || v > 255) return false;
            ++pos;
        }
        parts[i] = v;
        if (i < 3) {
            if (pos >= text.size() || text[pos] != '.') return false;
            ++pos;
        }
    }
    if (pos != text.size()) return false;
    *ip = (parts[0] << 24) | (parts[1] << 16) | (parts[2] << 8) | parts[3];
    return true;
}

std::string FormatIpv4(uint32_t ip) {
    char b[20];
    std::snprintf(b, sizeof b, "%u.%u.%u.%u", ip >> 24, (ip >> 16) & 0xFF, (ip >> 8) & 0xFF, ip & 0xFF);
    return b;
}

bool ParseMac(const std::string& text, std::array<uint8_t, 6>* mac) {
    unsigned v[6];
    char tail;
    // The extra %c catches trailing text: a clean address converts exactly six items, and one more
    // character makes it seven and fails. Groups of a single digit are accepted. Nothing is stored
    // in *mac unless all six groups converted.
    if (std::sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &tail) != 6) {
        return false;
    }
    for (int i = 0; i < 6; ++i) (*mac)[i] = static_cast<uint8_t>(v[i]);
    return true;
}

// Builds the whole register space from the settings. The order matters: the XML must exist before
// the URL register can state its length, and a region must be added before SetText or the manifest
// code looks it up, because neither tests for a missing region.
CameraModel::CameraModel(const CameraConfig& cfg, const std::array<uint8_t, 6>& mac, uint32_t ip, uint32_t mask,
                         Clock::time_point now)
    : cfg_(cfg), mac_(mac), ip_(ip), mask_(mask), gateway_(0), epoch_(now), lastHeartbeat_(now) {
    // Text that does not parse leaves the gateway at 0.
    ParseIpv4(cfg.gateway, &gateway_);
    xml_ = BuildGenicamXml(cfg);
    heartbeatMs_ = cfg.heartbeatTimeoutMs == 0 ? 3000 : cfg.heartbeatTimeoutMs;
    eventRequestId_ = cfg.firstEventRequestId == 0 ? 1 : cfg.firstEventRequestId;
    ipConfig_ = cfg.ipConfigCurrent;
    // The inner max keeps the upper bound at 1 or more, since std::clamp is undefined when the
    // upper bound lies below the lower one. A configured width of 0 becomes 1.
    width_ = std::clamp<uint32_t>(cfg.width, 1, std::max<uint32_t>(cfg.widthMax, 1));
    height_ = std::clamp<uint32_t>(cfg.height, 1, std::max<uint32_t>(cfg.heightMax, 1));
    nextBlockId_ = cfg.firstBlockId == 0 ? 1 : cfg.firstBlockId;
    frameLimit_ = cfg.frameLimit;
    // At least one channel exists whatever the settings say, which lets Stream() use channel 0
    // without a test.
    channels_.resize(std::clamp<uint32_t>(cfg.numStreamChannels, 1, 4));
    for (auto& c : channels_) c.scps = reg::kScpsDoNotFragment | (cfg.packetSize & 0xFFFF);
    actionGroups_.resize(std::min<uint32_t>(cfg.numActionSignals, 64));

    // Regions are zero-filled byte blocks for text, tables and XML. Registers with behaviour of
    // their own live in members and are handled in ReadWord and WriteWord. The user name is the
    // one region a host can write.
    auto add = [&](uint32_t base, size_t size, bool writable) { regions_.push_back({base, std::vector<uint8_t>(size, 0), writable}); };
    add(reg::kManufacturer, 32, false);
    add(reg::kModel, 32, false);
    add(reg::kDeviceVersion, 32, false);
    add(reg::kManufacturerInfo, 48, false);
    add(reg::kSerial, 16, false);
    add(reg::kUserName, 16, true);
    add(reg::kFirstUrl, 512, false);
    add(reg::kSecondUrl, 512, false);
    add(reg::kManifestTable, 512, false);
    SetText(reg::kManufacturer, 32, cfg.manufacturer);
    SetText(reg::kModel, 32, cfg.model);
    SetText(reg::kDeviceVersion, 32, cfg.deviceVersion);
    SetText(reg::kManufacturerInfo, 48, cfg.manufacturerInfo);
    SetText(reg::kSerial, 16, cfg.serial);
    SetText(reg::kUserName, 16, cfg.userName);
    // The URL has the form Local:name;address;length. The length is that of the XML text itself,
    // without the padding added to its region below.
    SetText(reg::kFirstUrl, 512,
            "Local:" + GenicamXmlFileName(cfg) + ";" + HexText(reg::kXmlAddress) + ";" + HexText(static_cast<uint32_t>(xml_.size())));

    std::vector<ManifestEntry> manifest = cfg.manifest;
    if (manifest.empty()) manifest.push_back({ManifestVersionWord(1, 0, 0, 1, 1), reg::kFirstUrl});
    // The table has 512 bytes: 8 for the header that holds the entry count, then 8 per entry. 8 +
    // 63 * 8 = 512, so a 64th entry would be written past its end.
    if (manifest.size() > 63) manifest.resize(63);
    Region* m = FindRegion(reg::kManifestTable);
    StoreBe32(m->bytes.data(), static_cast<uint32_t>(manifest.size()));
    for (size_t i = 0; i < manifest.size(); ++i) {
        StoreBe32(m->bytes.data() + 8 + 8 * i, manifest[i].word0);
        StoreBe32(m->bytes.data() + 12 + 8 * i, manifest[i].word1);
    }
    std::vector<uint8_t> xmlBytes(xml_.begin(), xml_.end());
    // Registers are read in whole words, so the XML is padded with zeros to a multiple of four;
    // 1001 bytes become 1004. Without this the last partial word would be refused as an invalid
    // address.
    xmlBytes.resize((xmlBytes.size() + 3) & ~size_t{3}, 0);
    regions_.push_back({reg::kXmlAddress, std::move(xmlBytes), false});

    privateWords_[priv::kModeAddress] = cfg.privateMode == PrivateMode::kUpdater ? cfg.updaterMarker : cfg.normalMarker;
    uint32_t serialValue = cfg.privateSerial;
    // The serial text is used only when all of it is a decimal number: "10000001" gives 10000001,
    // while "12a" or an empty text leaves the value at 0.
    if (serialValue == 0) {
        char* end = nullptr;
        unsigned long v = std::strtoul(cfg.serial.c_str(), &end, 10);
        if (end != cfg.serial.c_str() && *end == '\0') serialValue = static_cast<uint32_t>(v);
    }
    privateWords_[priv::kSerialAddress] = serialValue;
}

// Clears the region first, so a shorter text leaves no rest of an older one behind. A text that
// fills the width is stored without a terminator, so readers must bound their search by the region
// size, as Discovery does. Longer text is cut.
void CameraModel::SetText(uint32_t base, size_t width, const std::string& s) {
    Region* r = FindRegion(base);
    std::fill(r->bytes.begin(), r->bytes.end(), 0);
    std::memcpy(r->bytes.data(), s.data(), std::min(width, s.size()));
}

CameraModel::Region* CameraModel::FindRegion(uint32_t address) {
    for (auto& r : regions_) {
        // The subtraction is made only once the address is known to be at or above the base, so it
        // cannot wrap; comparing against base + size could, near the top of the address space.
        if (address >= r.base && address - r.base < r.bytes.size()) return &r;
    }
    return nullptr;
}

void CameraModel::Record(const RequestRecord& r) {
    requests_.push_back(r);
    while (requests_.size() > kRequestLogSize) requests_.pop_front();
}

// Takes the fixed identity from the settings but the address, IP configuration and user name from
// live state, because FORCEIP and register writes change those.
DiscoveryInfo CameraModel::Discovery() const {
    DiscoveryInfo d;
    d.versionMajor = cfg_.versionMajor;
    d.versionMinor = cfg_.versionMinor;
    d.deviceMode = cfg_.deviceMode;
    d.mac = mac_;
    d.ipConfigOptions = cfg_.ipConfigOptions;
    d.ipConfigCurrent = ipConfig_;
    d.ip = ip_;
    d.mask = mask_;
    d.gateway = gateway_;
    d.manufacturer = cfg_.manufacturer;
    d.model = cfg_.model;
    d.deviceVersion = cfg_.deviceVersion;
    d.manufacturerInfo = cfg_.manufacturerInfo;
    d.serial = cfg_.serial;
    // The user name comes from its region, not from the settings, so a name the host has written
    // shows up in the next discovery. strnlen handles a name that fills all 16 bytes.
    for (const auto& r : regions_) {
        if (r.base == reg::kUserName) {
            d.userName.assign(reinterpret_cast<const char*>(r.bytes.data()),
                              strnlen(reinterpret_cast<const char*>(r.bytes.data()), r.bytes.size()));
        }
    }
    return d;
}

// Entry point for every datagram of the control port. The checks run in a fixed order: privilege
// expiry, silence, private protocol, GVCP syntax, updater mode. Each datagram that is dropped here
// raises one counter, which tells a test why no answer came.
ControlOutput CameraModel::HandleControl(const uint8_t* data, size_t len, const Endpoint& from, bool broadcast,
                                         Clock::time_point now) {
    ControlOutput out;
    // Expiry comes first, so a host whose heartbeat ran out is no longer primary when its late
    // datagram is judged. Otherwise HandleGvcp would renew a privilege that had already lapsed. It
    // also runs while the camera is silent.
    if (Tick(now)) out.streamChanged = true;
    if (Silent(now)) {
        ++counters_.droppedSilent;
        return out;
    }
    PrivateRequest pr;
    // The private format is tried before GVCP. With privateMode kNone such a request counts as
    // ignored, not as malformed.
    if (ParsePrivateRequest(data, len, &pr)) {
        if (cfg_.privateMode == PrivateMode::kNone) {
            ++counters_.ignored;
        } else {
            HandlePrivate(pr, from, broadcast, now, &out);
        }
        return out;
    }
    GvcpCommand cmd;
    if (ParseGvcpCommand(data, len, &cmd) != GvcpParse::kOk) {
        ++counters_.malformed;
        return out;
    }
    if (cfg_.privateMode == PrivateMode::kUpdater && !cfg_.updaterAnswersGvcp) {
        ++counters_.ignored;
        return out;
    }
    HandleGvcp(cmd, from, broadcast, now, &out);
    return out;
}

// Returns a copy of the action of the first rule that takes effect, or nothing. A rule that is
// still skipping, or is used up, lets the search go on, so a later rule can match the same
// request.
std::optional<FaultAction> CameraModel::MatchFault(uint16_t command, uint32_t address) {
    for (auto& af : faults_) {
        const FaultRule& r = af.rule;
        if (r.command != kAnyCommand && r.command != command) continue;
        if (r.matchAddress && r.address != address) continue;
        if (af.applied >= r.count) continue;
        // Only matching requests are counted. With skip 2 and count 1, the first two raise seen to
        // 1 and 2 and pass; the third raises it to 3 and is hit; after that the count test above
        // stops the rule.
        if (++af.seen <= r.skip) continue;
        ++af.applied;
        ++counters_.faultsApplied;
        // Runs before the request is carried out, so a waiting test learns that it arrived, not
        // that it is done.
        if (r.action.onMatch) r.action.onMatch();
        return r.action;
    }
    return std::nullopt;
}

// Queues an answer, bent by the fault if there is one: stray datagram first, then PENDING_ACKs,
// then the answer and its copies. Each entry carries a delay in milliseconds. gvcpAnswer is false
// for the private protocol, which has no PENDING_ACK and keeps its id in another place.
void CameraModel::Shape(std::vector<uint8_t> answer, uint16_t id, const Endpoint& to,
                        const std::optional<FaultAction>& fault, ControlOutput* out, Clock::time_point now,
                        uint32_t baseDelayMs, bool gvcpAnswer) {
    if (!fault) {
        out->answers.push_back({std::move(answer), to, Sender::kCamera, baseDelayMs});
        ++counters_.acksSent;
        return;
    }
    const FaultAction& f = *fault;
    if (f.loss == FaultAction::Loss::kAnswer) {
        // A lost answer still starts the silence, as the request itself has been executed.
        if (f.silenceMs > 0) silentUntil_ = now + std::chrono::milliseconds(f.silenceMs);
        return;
    }
    if (!f.strayBefore.empty()) out->answers.push_back({f.strayBefore, to, f.sender, baseDelayMs});
    for (uint32_t i = 0; gvcpAnswer && i < f.pendingCount; ++i) {
        out->answers.push_back({BuildPendingAck(id, f.pendingMs), to, f.sender, baseDelayMs + i * f.pendingGapMs});
        ++counters_.pendingAcksSent;
    }
    if (gvcpAnswer && f.pendingOnly) return;
    // The answer waits for the longer of its own delay and the run of PENDING_ACKs. With a base of
    // 10, delayMs 5 and three PENDING_ACKs 100 ms apart, those go at 10, 110 and 210 and the
    // answer at 310.
    const uint32_t at = baseDelayMs + std::max(f.delayMs, (gvcpAnswer ? f.pendingCount : 0) * f.pendingGapMs);
    // Cutting comes before growing, so both can be combined: truncateTo 8 with extraBytes 4 gives
    // 12 bytes, the last four of them zero.
    if (f.truncateTo >= 0 && static_cast<size_t>(f.truncateTo) < answer.size()) answer.resize(static_cast<size_t>(f.truncateTo));
    answer.resize(answer.size() + f.extraBytes, 0);
    if (f.idOffset != 0) {
        std::vector<uint8_t> wrong = answer;
        // A GVCP acknowledge has its 16-bit id at byte 6, a private answer a 32-bit field at byte
        // 2. The size tests matter because the answer may just have been truncated to less than
        // that.
        if (gvcpAnswer && wrong.size() >= 8) {
            StoreBe16(wrong.data() + 6, static_cast<uint16_t>(id + f.idOffset));
        } else if (!gvcpAnswer && wrong.size() >= 6) {
            StoreBe32(wrong.data() + 2, LoadBe32(wrong.data() + 2) + static_cast<uint32_t>(f.idOffset));
        }
        out->answers.push_back({std::move(wrong), to, f.sender, at});
        // Clearing the answer suppresses the correct copy below. With thenCorrect it stays and is
        // queued right behind the wrong one with the same delay; duplicates then repeat only the
        // correct one.
        if (!f.thenCorrect) answer.clear();
    }
    if (!answer.empty()) {
        for (uint32_t i = 0; i <= f.duplicates; ++i) out->answers.push_back({answer, to, f.sender, at});
    }
    // Counts one answer, whatever the number of copies.
    ++counters_.acksSent;
    if (f.silenceMs > 0) silentUntil_ = now + std::chrono::milliseconds(f.silenceMs);
}

// Control privilege leaves reading open to everyone; exclusive privilege limits it to the holder.
bool CameraModel::MayRead(const Endpoint& from) const {
    return (ccp_ & reg::kCcpExclusive) == 0 || from == primary_;
}

// While a host holds the camera only that host may write. With no holder, requireControlForWrites
// decides, so by default a host must take control before it can write anything but CCP.
bool CameraModel::MayWrite(const Endpoint& from, uint32_t address) const {
    if (address == reg::kCcp) return true;  // WriteCcp decides
    if ((ccp_ & kPrivilegeBits) != 0) return from == primary_;
    return !cfg_.requireControlForWrites;
}

// Shared by a release through CCP and by a heartbeat expiry. Callers must report a stream change
// afterwards, because acquisition and the stream ports are switched off here. Settings such as
// destination addresses and image size stay for the next host.
void CameraModel::ReleasePrivilege() {
    ccp_ = 0;
    primary_ = {};
    // Without a primary application the channels close.
    for (auto& c : channels_) c.scp = 0;
    mcp_ = 0;
    acquiring_ = false;
}

// Grants, changes or releases control. A second host is refused while there is a holder, whatever
// it writes. The holder may switch between control and exclusive access without letting go, or
// give the camera up by writing a value with neither privilege bit.
uint16_t CameraModel::WriteCcp(uint32_t value, const Endpoint& from, Clock::time_point now) {
    const bool wants = (value & kPrivilegeBits) != 0;
    if ((ccp_ & kPrivilegeBits) != 0) {
        if (!(from == primary_)) return status::kAccessDenied;
        if (!wants) {
            ReleasePrivilege();
            ++counters_.controlReleased;
            return status::kSuccess;
        }
        ccp_ = value & 0x7;
        lastHeartbeat_ = now;
        return status::kSuccess;
    }
    // A release without a holder succeeds and changes nothing.
    if (!wants) return status::kSuccess;
    ccp_ = value & 0x7;
    primary_ = from;
    lastHeartbeat_ = now;
    ++counters_.controlGranted;
    return status::kSuccess;
}

// Drops the privilege when the holder has been quiet for too long. True means that it did so and
// the stream state changed. The heartbeat can be off only if both the configuration bit is set and
// the capability word offers it.
bool CameraModel::Tick(Clock::time_point now) {
    if ((ccp_ & kPrivilegeBits) == 0) return false;
    const bool disabled = (gvcpConfig_ & reg::kGvcpConfigHeartbeatDisable) != 0 &&
                          (cfg_.gvcpCapability & cap::kHeartbeatDisable) != 0;
    // A gap exactly as long as the timeout still counts as alive. With 3000 ms, the privilege
    // survives at 3000 and is gone just after.
    if (disabled || now - lastHeartbeat_ <= std::chrono::milliseconds(heartbeatMs_)) return false;
    ReleasePrivilege();
    ++counters_.heartbeatExpired;
    return true;
}

std::optional<Clock::time_point> CameraModel::NextDeadline() const {
    if ((ccp_ & kPrivilegeBits) == 0) return std::nullopt;
    if ((gvcpConfig_ & reg::kGvcpConfigHeartbeatDisable) != 0 && (cfg_.gvcpCapability & cap::kHeartbeatDisable) != 0) {
        return std::nullopt;
    }
    // Tick expires only past the timeout, so the wake-up is set one millisecond later. Waking
    // exactly at the timeout would find nothing to do.
    return lastHeartbeat_ + std::chrono::milliseconds(heartbeatMs_ + 1);
}

uint64_t CameraModel::Timestamp(Clock::time_point now) const {
    // The product needs 128 bits: at a tick frequency of 1 GHz, nanoseconds times frequency would
    // overflow 64 bits after about 18 seconds.
    const auto ns = static_cast<unsigned __int128>(std::chrono::duration_cast<std::chrono::nanoseconds>(now - epoch_).count());
    return static_cast<uint64_t>(ns * cfg_.tickFrequency / 1000000000u);
}

// Runs one GVCP command in four steps: note it in the counters and the request record, look for a
// fault, execute, answer. Commands without the acknowledge flag are executed all the same; only
// the answer is left out.
void CameraModel::HandleGvcp(const GvcpCommand& cmd, const Endpoint& from, bool broadcast, Clock::time_point now,
                             ControlOutput* out) {
    counters_.lastRequestId = cmd.id;
    // Any command from the primary host renews the heartbeat, not just a read of the heartbeat
    // register. This comes before the fault match, so a request that a fault then discards still
    // keeps the privilege alive.
    if ((ccp_ & kPrivilegeBits) != 0 && from == primary_) lastHeartbeat_ = now;

    const uint8_t* p = cmd.payload;
    const size_t n = cmd.length;
    RequestRecord rec;
    rec.time = now;
    rec.command = cmd.code;
    rec.flag = cmd.flag;
    rec.id = cmd.id;
    rec.fromIp = from.ip;
    rec.fromPort = from.port;
    rec.broadcast = broadcast;
    // Fills in the address and count for the log and for MatchFault, which needs the address.
    // Nothing is executed or refused here; a payload too short to hold an address leaves it at 0
    // and is judged in the second switch.
    switch (cmd.code) {
        case gvcp::kReadRegCmd:
            if (n >= 4) rec.address = LoadBe32(p);
            rec.count = static_cast<uint32_t>(n / 4);
            ++counters_.readReg;
            break;
        case gvcp::kWriteRegCmd:
            if (n >= 8) rec.address = LoadBe32(p);
            rec.count = static_cast<uint32_t>(n / 8);
            ++counters_.writeReg;
            break;
        case gvcp::kReadMemCmd:
            if (n >= 8) {
                rec.address = LoadBe32(p);
                rec.count = LoadBe16(p + 6);
            }
            ++counters_.readMem;
            break;
        case gvcp::kWriteMemCmd:
            if (n >= 4) {
                rec.address = LoadBe32(p);
                rec.count = static_cast<uint32_t>(n - 4);
            }
            ++counters_.writeMem;
            break;
        case gvcp::kDiscoveryCmd: ++counters_.discovery; break;
        case gvcp::kForceIpCmd: ++counters_.forceIp; break;
        case gvcp::kPacketResendCmd: ++counters_.packetResend; break;
        case gvcp::kActionCmd: ++counters_.action; break;
        default: ++counters_.unknownCommand; break;
    }
    const std::optional<FaultAction> fault = MatchFault(cmd.code, rec.address);
    rec.faulted = fault.has_value();
    const bool ackRequired = (cmd.flag & gvcp::kFlagAckRequired) != 0;
    // A lost request is logged, so a test can see that it was received, but it has no effect and
    // no answer.
    if (fault && fault->loss == FaultAction::Loss::kRequest) {
        Record(rec);
        return;
    }
    if (fault && fault->overrideStatus) {
        rec.status = fault->status;
        Record(rec);
        if (ackRequired && cmd.code != gvcp::kPacketResendCmd) {
            ++counters_.errorAcks;
            Shape(BuildAck(fault->status, AckCodeFor(cmd.code), cmd.id), cmd.id, from, fault, out, now, 0, true);
        }
        return;
    }

    uint16_t st = status::kSuccess;
    std::vector<uint8_t> payload;
    Endpoint to = from;
    uint32_t delayMs = 0;
    bool answer = ackRequired;
    // A GVCP message fits a 576-byte datagram; a camera does not carry out a larger command.
    const bool oversized = n > gvcp::kMaxPayload;
    if (oversized) st = status::kInvalidParameter;
    // An oversized command is switched on as code 0, which skips the handlers but keeps the
    // invalid-parameter status, so it is still recorded and answered.
    switch (oversized ? uint16_t{0} : cmd.code) {
        case 0: break;
        case gvcp::kDiscoveryCmd: {
            payload = BuildDiscoveryAckPayload(Discovery());
            const bool allowed = (cmd.flag & gvcp::kFlagBroadcastAck) != 0;
            const bool sameSubnet = (from.ip & mask_) == (ip_ & mask_);
            bool bcast = false;
            switch (cfg_.discoveryReply) {
                case DiscoveryReply::kAuto: bcast = allowed && !sameSubnet; break;
                case DiscoveryReply::kBroadcastIfAllowed: bcast = allowed; break;
                case DiscoveryReply::kUnicast: break;
            }
            if (bcast) to.ip = 0xFFFFFFFFu;
            // The + 1 makes the range inclusive: a register value of 100 gives a delay of 0 to 100
            // ms, which spreads the answers of many cameras to one broadcast.
            if (discoveryAckDelayMs_ > 0) delayMs = static_cast<uint32_t>(ackDelayRng_() % (discoveryAckDelayMs_ + 1));
            if (ackRequired && floodAcks_ > 0) {
                // The camera's own answer first, then the flood.
                Shape(BuildAck(st, AckCodeFor(cmd.code), cmd.id, payload.data(), payload.size()), cmd.id, to, fault,
                      out, now, delayMs, true);
                // The camera's own answer has already been shaped above, so the common answer at
                // the end of the method must not send it again. Faults apply to that first answer
                // only; the flood goes out as it is.
                answer = false;
                for (uint32_t i = 0; i < floodAcks_; ++i) {
                    DiscoveryInfo d = Discovery();
                    ++floodSerial_;
                    d.serial = "F" + std::to_string(floodSerial_);
                    // Keeps the network part and varies the host part. With a 24-bit prefix ~mask_
                    // - 1 is 254, so host numbers run from 1 to 254 and leave out the network and
                    // broadcast addresses.
                    if (floodNewAddresses_) d.ip = (ip_ & mask_) | (1 + floodSerial_ % (~mask_ - 1));
                    const std::vector<uint8_t> body = BuildDiscoveryAckPayload(d);
                    out->answers.push_back({BuildAck(st, AckCodeFor(cmd.code), cmd.id, body.data(), body.size()), to,
                                            Sender::kCamera, delayMs});
                    ++counters_.acksSent;
                }
            }
            break;
        }
        case gvcp::kForceIpCmd: {
            ForceIpRequest req;
            // FORCEIP is usually broadcast, so other cameras see it as well. Only the one with the
            // named MAC acts; the rest stay quiet instead of sending an error.
            if (!ParseForceIp(p, n, &req) || req.mac != mac_) {
                ++counters_.ignored;
                Record(rec);
                return;
            }
            if (req.ip != 0) {
                // The change is only requested here. ip_ and mask_ keep their old values until
                // CommitAddress is called. An address of 0 is acknowledged without any change.
                out->addressChange = AddressChange{req.ip, req.mask, req.gateway};
                // The subnet test uses the new address and mask, as those will be in force when
                // the host next talks to the camera.
                const bool sameSubnet = (from.ip & req.mask) == (req.ip & req.mask);
                if ((cmd.flag & gvcp::kFlagBroadcastAck) != 0 && !sameSubnet) to.ip = 0xFFFFFFFFu;
            }
            break;
        }
        case gvcp::kReadRegCmd: {
            if (n == 0 || n % 4 != 0 || n / 4 > kMaxReadRegs) {
                st = status::kInvalidParameter;
            } else if (!MayRead(from)) {
                st = status::kAccessDenied;
            } else {
                for (size_t i = 0; i < n / 4; ++i) {
                    const uint32_t a = LoadBe32(p + 4 * i);
                    uint32_t v = 0;
                    st = ReadWord(a, &v, now);
                    // Reading stops at the first bad register. The values read before it stay in
                    // the payload and go out with the error status.
                    if (st != status::kSuccess) break;
                    if (a == reg::kHeartbeatTimeout) ++counters_.heartbeatReads;
                    payload.resize(payload.size() + 4);
                    StoreBe32(payload.data() + payload.size() - 4, v);
                }
            }
            break;
        }
        case gvcp::kWriteRegCmd: {
            uint16_t written = 0;
            if (n == 0 || n % 8 != 0) {
                st = status::kInvalidParameter;
            } else {
                for (size_t i = 0; i < n / 8; ++i) {
                    const uint32_t a = LoadBe32(p + 8 * i);
                    // Checked anew for each register, because a CCP write earlier in the same
                    // command can grant the privilege that the following writes need.
                    if (!MayWrite(from, a)) {
                        st = status::kAccessDenied;
                        break;
                    }
                    st = WriteWord(a, LoadBe32(p + 8 * i + 4), from, now, out);
                    if (st != status::kSuccess) break;
                    // The acknowledge reports how many writes succeeded, which is also the index
                    // of the one that failed. If the second of three is refused, the answer says
                    // 1, the first stays in effect and the third is not tried.
                    ++written;
                }
            }
            payload.assign(4, 0);
            StoreBe16(payload.data() + 2, written);
            break;
        }
        case gvcp::kReadMemCmd: {
            if (n < 8) {
                st = status::kInvalidParameter;
                break;
            }
            const uint32_t a = LoadBe32(p);
            // Only the low half of the second word is the byte count.
            const uint16_t count = LoadBe16(p + 6);
            payload.assign(4, 0);
            StoreBe32(payload.data(), a);
            if (a % 4 != 0 || count % 4 != 0) {
                st = status::kBadAlignment;
            } else if (count == 0 || count > gvcp::kMaxMemoryData) {
                st = status::kInvalidParameter;
            } else if (!MayRead(from)) {
                st = status::kAccessDenied;
            } else {
                payload.resize(4 + count);
                st = ReadMemory(a, payload.data() + 4, count, now);
                // A failed read returns the address alone, so data from the words before the
                // failure is not sent.
                if (st != status::kSuccess) payload.resize(4);
            }
            break;
        }
        case gvcp::kWriteMemCmd: {
            uint16_t written = 0;
            // Eight bytes are the address plus one data word, the smallest useful write.
            if (n < 8) {
                st = status::kInvalidParameter;
            } else {
                const uint32_t a = LoadBe32(p);
                const size_t bytes = n - 4;
                if (a % 4 != 0 || bytes % 4 != 0) {
                    st = status::kBadAlignment;
                } else if (bytes > gvcp::kMaxMemoryData) {
                    st = status::kInvalidParameter;
                } else {
                    for (size_t i = 0; i < bytes; i += 4) {
                        const uint32_t wa = a + static_cast<uint32_t>(i);
                        if (!MayWrite(from, wa)) {
                            st = status::kAccessDenied;
                            break;
                        }
                        st = WriteWord(wa, LoadBe32(p + 4 + i), from, now, out);
                        if (st != status::kSuccess) break;
                        // Counts bytes here, not registers as in WRITEREG, and stops at the first
                        // refused word in the same way.
                        written = static_cast<uint16_t>(written + 4);
                    }
                }
            }
            payload.assign(4, 0);
            StoreBe16(payload.data() + 2, written);
            break;
        }
        case gvcp::kPacketResendCmd: {
            // PACKETRESEND has no acknowledge of its own, whatever its flags say: the resent
            // packets are the reply. The request is only queued here for the stream side, which
            // decides whether the block can still be reached.
            answer = false;
            ResendRequest req;
            // A camera whose capability register denies PACKETRESEND does not know the command.
            if ((cfg_.gvcpCapability & cap::kPacketResend) == 0) {
                ++counters_.ignored;
            } else if (ParseResend(p, n, &req) && req.channel < channels_.size()) {
                ++counters_.resendRequests;
                out->resends.push_back(req);
            } else {
                ++counters_.ignored;
            }
            break;
        }
        case gvcp::kActionCmd: {
            ActionRequest req;
            const bool scheduled = (cmd.flag & gvcp::kFlagScheduledAction) != 0;
            bool matched = false;
            if (ParseAction(p, n, scheduled, &req) && req.deviceKey == actionDeviceKey_) {
                for (const auto& g : actionGroups_) {
                    // A group matches when its key is equal and the masks share at least one bit.
                    // Mask 0x6 against 0x2 matches, against 0x1 it does not.
                    if (g.first == req.groupKey && (g.second & req.groupMask) != 0) matched = true;
                }
            }
            if (!matched) {
                // An action command may reach many cameras at once, so one it is not meant for
                // keeps quiet rather than sending an error.
                answer = false;
                break;
            }
            ++counters_.actionsMatched;
            // The action time is in this camera's own timestamp ticks, and thus moves with a
            // timestamp reset. A late action still counts as matched and is answered with its own
            // status.
            if (scheduled && req.actionTime < Timestamp(now)) {
                st = status::kActionLate;
                ++counters_.actionsLate;
            }
            if (answer) ++counters_.actionAcks;
            break;
        }
        default: st = status::kNotImplemented; break;
    }
    rec.status = st;
    Record(rec);
    if (!answer) {
        // Shape starts the silence for commands that are answered. Those without an answer do not
        // get there, so it is started here.
        if (fault && fault->silenceMs > 0) silentUntil_ = now + std::chrono::milliseconds(fault->silenceMs);
        return;
    }
    if (st != status::kSuccess) ++counters_.errorAcks;
    if (st == status::kAccessDenied) ++counters_.accessDenied;
    Shape(BuildAck(st, AckCodeFor(cmd.code), cmd.id, payload.data(), payload.size()), cmd.id, to, fault, out, now,
          delayMs, true);
}

// Serves the maker's private protocol from a sparse map of words. There is no privilege check and
// no heartbeat renewal, and an address not in the map reads as 0 rather than failing. A request
// with an unsuitable length is logged and left without an answer.
void CameraModel::HandlePrivate(const PrivateRequest& req, const Endpoint& from, bool broadcast, Clock::time_point now,
                                ControlOutput* out) {
    RequestRecord rec;
    rec.time = now;
    rec.privateProtocol = true;
    rec.command = static_cast<uint16_t>((req.read ? priv::kReadBits : priv::kWriteBits) | req.op);
    rec.fromIp = from.ip;
    rec.fromPort = from.port;
    rec.broadcast = broadcast;
    rec.address = req.address;
    rec.count = req.length;
    if (req.read) {
        ++counters_.privateRead;
    } else {
        ++counters_.privateWrite;
    }
    const std::optional<FaultAction> fault = MatchFault(kPrivateCommand, req.address);
    rec.faulted = fault.has_value();
    Record(rec);
    if (fault && fault->loss == FaultAction::Loss::kRequest) return;
    const bool bytesOp = req.op == priv::kOpBytes;
    if (req.length > kMaxPrivateLength || (!bytesOp && req.length % 4 != 0)) {
        ++counters_.ignored;
        return;
    }
    std::vector<uint8_t> data;
    if (req.read) {
        // Rounds up so that whole words can be stored, then cuts back below. A byte read of 5
        // fills 8 bytes and sends 5.
        data.resize((req.length + 3u) & ~3u);
        for (size_t i = 0; i < data.size(); i += 4) {
            const auto it = privateWords_.find(req.address + static_cast<uint32_t>(i));
            const uint32_t v = it == privateWords_.end() ? 0 : it->second;
            // Byte access shows a word in little-endian order, word access in big-endian:
            // 0x11223344 is sent as 44 33 22 11 or as 11 22 33 44. Writes use the same rule in
            // reverse, so a value reads back as it was written.
            if (bytesOp) {
                StoreLe32(data.data() + i, v);
            } else {
                StoreBe32(data.data() + i, v);
            }
        }
        data.resize(req.length);
    } else {
        for (size_t i = 0; i + 4 <= req.length; i += 4) {
            privateWords_[req.address + static_cast<uint32_t>(i)] =
                bytesOp ? LoadLe32(req.data + i) : LoadBe32(req.data + i);
        }
    }
    // The id of 0 is a filler: Shape uses that argument only for GVCP answers.
    Shape(BuildPrivateAnswer(req, data.data(), data.size()), 0, from, fault, out, now, 0, false);
}

// Looks an address up in four steps: stream channels, action groups, single registers, then byte
// regions. *value is set only on success. Reading changes no state, which WriteWord relies on when
// it uses this as a probe.
uint16_t CameraModel::ReadWord(uint32_t address, uint32_t* value, Clock::time_point now) {
    if (address % 4 != 0) return status::kBadAlignment;
    const uint32_t nStream = static_cast<uint32_t>(channels_.size());
    // The window grows with the number of channels, so registers of a channel the camera does not
    // have fall through and end as invalid addresses.
    if (address >= reg::kStreamBase && address < reg::kStreamBase + reg::kStreamStride * nStream) {
        const uint32_t ch = (address - reg::kStreamBase) / reg::kStreamStride;
        const Channel& c = channels_[ch];
        switch ((address - reg::kStreamBase) % reg::kStreamStride) {
            case reg::kScp: *value = c.scp; return status::kSuccess;
            case reg::kScps: *value = c.scps; return status::kSuccess;
            case reg::kScpd: *value = c.scpd; return status::kSuccess;
            case reg::kScda: *value = c.scda; return status::kSuccess;
            case reg::kScsp: *value = ch == 0 ? scsp_ : 0; return status::kSuccess;
            case reg::kScc: *value = 0; return status::kSuccess;
            case reg::kSccfg: *value = c.sccfg; return status::kSuccess;
            default: return status::kInvalidAddress;
        }
    }
    const uint32_t nAction = static_cast<uint32_t>(actionGroups_.size());
    if (address >= reg::kActionGroupKey && address < reg::kActionGroupKey + 0x10 * nAction) {
        const auto& g = actionGroups_[(address - reg::kActionGroupKey) / 0x10];
        switch ((address - reg::kActionGroupKey) % 0x10) {
            case 0: *value = g.first; return status::kSuccess;
            case 4: *value = g.second; return status::kSuccess;
            default: return status::kInvalidAddress;
        }
    }
    const bool hasMessage = cfg_.numMessageChannels > 0;
    // The timestamp registers show the value latched last, not the running time. This lets a host
    // read the high and low halves in two steps without a carry between them.
    const uint64_t ts = latchedTimestamp_;
    switch (address) {
        case reg::kVersion: *value = (static_cast<uint32_t>(cfg_.versionMajor) << 16) | cfg_.versionMinor; return 0;
        case reg::kDeviceMode: *value = cfg_.deviceMode; return 0;
        // The first two MAC bytes go into the low half of the high register, the other four into
        // the low one: 02:00:00:00:00:01 reads as 0x00000200 and 0x00000001.
        case reg::kMacHigh: *value = (static_cast<uint32_t>(mac_[0]) << 8) | mac_[1]; return 0;
        case reg::kMacLow: *value = LoadBe32(mac_.data() + 2); return 0;
        case reg::kIpConfigOptions: *value = cfg_.ipConfigOptions; return 0;
        case reg::kIpConfigCurrent: *value = ipConfig_; return 0;
        case reg::kCurrentIp: *value = ip_; return 0;
        case reg::kCurrentMask: *value = mask_; return 0;
        case reg::kCurrentGateway: *value = gateway_; return 0;
        case reg::kNumInterfaces: *value = 1; return 0;
        case reg::kPersistentIp: *value = persistentIp_; return 0;
        case reg::kPersistentMask: *value = persistentMask_; return 0;
        case reg::kPersistentGateway: *value = persistentGateway_; return 0;
        case reg::kLinkSpeed: *value = cfg_.linkSpeedMbps; return 0;
        case reg::kNumMessageChannels: *value = cfg_.numMessageChannels; return 0;
        case reg::kNumStreamChannels: *value = nStream; return 0;
        case reg::kNumActionSignals: *value = nAction; return 0;
        case reg::kActionDeviceKey: *value = actionDeviceKey_; return 0;
        case reg::kNumActiveLinks: *value = 1; return 0;
        case reg::kGvspCapability: *value = 0xC0000000u; return 0;
        case reg::kMessageCapability: *value = 0x80000000u; return 0;
        case reg::kGvcpCapability: *value = cfg_.gvcpCapability; return 0;
        case reg::kHeartbeatTimeout: *value = heartbeatMs_; return 0;
        case reg::kTickFrequencyHigh: *value = static_cast<uint32_t>(cfg_.tickFrequency >> 32); return 0;
        case reg::kTickFrequencyLow: *value = static_cast<uint32_t>(cfg_.tickFrequency); return 0;
        case reg::kTimestampControl: *value = 0; return 0;
        case reg::kTimestampHigh: *value = static_cast<uint32_t>(ts >> 32); return 0;
        case reg::kTimestampLow: *value = static_cast<uint32_t>(ts); return 0;
        case reg::kDiscoveryAckDelay: *value = discoveryAckDelayMs_; return 0;
        case reg::kGvcpConfiguration: *value = gvcpConfig_; return 0;
        case reg::kPendingTimeout: *value = cfg_.pendingTimeoutMs; return 0;
        case reg::kSwitchoverKey: *value = 0; return 0;
        case reg::kGvspConfiguration: *value = gvspConfig_; return 0;
        case reg::kCcp: *value = ccp_; return 0;
        case reg::kPrimaryPort: *value = primary_.port; return 0;
        case reg::kPrimaryAddress: *value = primary_.ip; return 0;
        // Without a message channel these registers do not exist; leaving the switch leads on to
        // the invalid-address answer.
        case reg::kMcp: if (!hasMessage) break; *value = mcp_; return 0;
        case reg::kMcda: if (!hasMessage) break; *value = mcda_; return 0;
        case reg::kMctt: if (!hasMessage) break; *value = mctt_; return 0;
        case reg::kMcrc: if (!hasMessage) break; *value = mcrc_; return 0;
        case reg::kMcsp: if (!hasMessage) break; *value = mcsp_; return 0;
        case reg::kWidth: *value = width_; return 0;
        case reg::kHeight: *value = height_; return 0;
        case reg::kPixelFormat: *value = kPixelFormatMono8; return 0;
        // One block's payload: one byte per pixel, and in chunk mode two chunk tags plus the extra
        // data. The default 640 by 480 image without chunks gives 307200.
        case reg::kPayloadSize:
            *value = width_ * height_ + (cfg_.chunkDataBytes > 0 ? 2 * kChunkTagBytes + cfg_.chunkDataBytes : 0);
            return 0;
        case reg::kAcquisitionStart:
        case reg::kAcquisitionStop:
        case reg::kTestEventGenerate: *value = 0; return 0;
        case reg::kWidthMax: *value = cfg_.widthMax; return 0;
        case reg::kHeightMax: *value = cfg_.heightMax; return 0;
        case reg::kTLParamsLocked: *value = tlLocked_ ? 1 : 0; return 0;
        case reg::kAcquisitionStatus: *value = acquiring_ ? 1 : 0; return 0;
        case reg::kAcquisitionMode: *value = acquisitionMode_; return 0;
        default: break;
    }
    (void)now;
    if (const Region* r = FindRegion(address)) {
        // FindRegion vouches only for the first byte, so the rest of the word is checked here.
        if (address - r->base + 4 > r->bytes.size()) return status::kInvalidAddress;
        *value = LoadBe32(r->bytes.data() + (address - r->base));
        return status::kSuccess;
    }
    return status::kInvalidAddress;
}

// Checks and stores one word, and reports in out what the caller must act on: a stream change, a
// test packet or a test event. Privilege is the caller's business, except for CCP, which needs the
// sender to decide.
uint16_t CameraModel::WriteWord(uint32_t address, uint32_t value, const Endpoint& from, Clock::time_point now,
                                ControlOutput* out) {
    if (address % 4 != 0) return status::kBadAlignment;
    const uint32_t nStream = static_cast<uint32_t>(channels_.size());
    if (address >= reg::kStreamBase && address < reg::kStreamBase + reg::kStreamStride * nStream) {
        const uint32_t ch = (address - reg::kStreamBase) / reg::kStreamStride;
        Channel& c = channels_[ch];
        // Set before the value is judged, so even a refused write makes the caller look at the
        // stream state again.
        out->streamChanged = true;
        switch ((address - reg::kStreamBase) % reg::kStreamStride) {
            case reg::kScp: c.scp = value & 0xFFFF; return status::kSuccess;
            case reg::kScps: {
                const uint32_t size = value & 0xFFFF;
                if (size < cfg_.minPacketSize || size > cfg_.maxPacketSize) return status::kInvalidParameter;
                // The fire bit is a command, not a setting. It is taken out before storing, so a
                // host that reads the register, changes it and writes it back does not fire
                // another test packet.
                c.scps = value & ~reg::kScpsFireTestPacket;
                if ((value & reg::kScpsFireTestPacket) != 0 && ch == 0) out->testPacketSize = size;
                return status::kSuccess;
            }
            case reg::kScpd: c.scpd = value; return status::kSuccess;
            case reg::kScda: c.scda = value; return status::kSuccess;
            case reg::kSccfg: c.sccfg = value; return status::kSuccess;
            case reg::kScsp:
            case reg::kScc: return status::kWriteProtect;
            default: return status::kInvalidAddress;
        }
    }
    const uint32_t nAction = static_cast<uint32_t>(actionGroups_.size());
    if (address >= reg::kActionGroupKey && address < reg::kActionGroupKey + 0x10 * nAction) {
        auto& g = actionGroups_[(address - reg::kActionGroupKey) / 0x10];
        switch ((address - reg::kActionGroupKey) % 0x10) {
            case 0: g.first = value; return status::kSuccess;
            case 4: g.second = value; return status::kSuccess;
            default: return status::kInvalidAddress;
        }
    }
    const bool hasMessage = cfg_.numMessageChannels > 0;
    // Image size and pixel format are frozen while acquiring or while the host has set the lock,
    // so the payload size cannot change under a receiver that has sized its buffers.
    const bool locked = acquiring_ || tlLocked_;
    switch (address) {
        case reg::kIpConfigCurrent: ipConfig_ = value; return 0;
        case reg::kPersistentIp: persistentIp_ = value; return 0;
        case reg::kPersistentMask: persistentMask_ = value; return 0;
        case reg::kPersistentGateway: persistentGateway_ = value; return 0;
        case reg::kActionDeviceKey: actionDeviceKey_ = value; return 0;
        case reg::kHeartbeatTimeout:
            if (value == 0) return status::kInvalidParameter;
            heartbeatMs_ = value;
            return 0;
        case reg::kTimestampControl:
            // Reset comes before latch: writing 3 moves the epoch to now and then latches 0. The
            // other way round it would latch the old count.
            if ((value & 0x1) != 0) epoch_ = now;
            if ((value & 0x2) != 0) latchedTimestamp_ = Timestamp(now);
            return 0;
        case reg::kDiscoveryAckDelay:
            if ((cfg_.gvcpCapability & cap::kWritableAckDelay) == 0) return status::kWriteProtect;
            discoveryAckDelayMs_ = value;
            return 0;
        case reg::kGvcpConfiguration: gvcpConfig_ = value; return 0;
        case reg::kSwitchoverKey: return 0;
        case reg::kGvspConfiguration:
            gvspConfig_ = value;
            out->streamChanged = true;
            return 0;
        case reg::kCcp:
            // Releasing control closes the stream channels, so a CCP write is reported as a stream
            // change as well.
            out->streamChanged = true;
            return WriteCcp(value, from, now);
        case reg::kMcp: if (!hasMessage) break; mcp_ = value & 0xFFFF; return 0;
        case reg::kMcda: if (!hasMessage) break; mcda_ = value; return 0;
        case reg::kMctt: if (!hasMessage) break; mctt_ = value; return 0;
        case reg::kMcrc: if (!hasMessage) break; mcrc_ = value; return 0;
        case reg::kWidth:
        case reg::kHeight: {
            if (locked) return status::kWriteProtect;
            const uint32_t max = address == reg::kWidth ? cfg_.widthMax : cfg_.heightMax;
            if (value == 0 || value > max) return status::kInvalidParameter;
            (address == reg::kWidth ? width_ : height_) = value;
            return 0;
        }
        case reg::kPixelFormat:
            if (locked) return status::kWriteProtect;
            return value == kPixelFormatMono8 ? status::kSuccess : status::kInvalidParameter;
        case reg::kAcquisitionStart:
            // A start while already running is accepted but does not refill the frame count. A
            // count of 0 means no limit; single-frame mode sets it to 1.
            if (value != 0 && !acquiring_) {
                acquiring_ = true;
                framesLeft_ = acquisitionMode_ == reg::kAcquisitionSingleFrame ? 1 : frameLimit_;
                out->streamChanged = true;
            }
            return 0;
        case reg::kAcquisitionStop:
            if (value != 0 && acquiring_) {
                acquiring_ = false;
                out->streamChanged = true;
            }
            return 0;
        case reg::kTestEventGenerate:
            if (value != 0) out->sendTestEvent = true;
            return 0;
        case reg::kTLParamsLocked: tlLocked_ = value != 0; return 0;
        case reg::kAcquisitionMode:
            if (acquiring_) return status::kWriteProtect;
            if (value != reg::kAcquisitionContinuous && value != reg::kAcquisitionSingleFrame)
                return status::kInvalidParameter;
            acquisitionMode_ = value;
            return 0;
        default: break;
    }
    if (Region* r = FindRegion(address)) {
        if (!r->writable) return status::kWriteProtect;
        if (address - r->base + 4 > r->bytes.size()) return status::kInvalidAddress;
        StoreBe32(r->bytes.data() + (address - r->base), value);
        return status::kSuccess;
    }
    // Tells a read-only register from one that does not exist: if the address can be read, the
    // write is refused as protected, otherwise as an invalid address.
    uint32_t ignored = 0;
    return ReadWord(address, &ignored, now) == status::kSuccess ? status::kWriteProtect : status::kInvalidAddress;
}

uint16_t CameraModel::ReadRegister(uint32_t address, uint32_t* value, Clock::time_point now) {
    return ReadWord(address, value, now);
}

// Poses as the primary host, so a CCP write here can release a host's privilege, and skips
// MayWrite. With a null out the side effects land in scratch and are lost, so a caller that needs
// the stream to react must pass one.
uint16_t CameraModel::WriteRegister(uint32_t address, uint32_t value, Clock::time_point now, ControlOutput* out) {
    ControlOutput scratch;
    return WriteWord(address, value, primary_, now, out != nullptr ? out : &scratch);
}

// Stops at the first word that cannot be read. The words before it are already in out by then, so
// on failure the buffer must not be used.
uint16_t CameraModel::ReadMemory(uint32_t address, uint8_t* out, size_t len, Clock::time_point now) {
    if (address % 4 != 0 || len % 4 != 0) return status::kBadAlignment;
    for (size_t i = 0; i < len; i += 4) {
        uint32_t v = 0;
        const uint16_t st = ReadWord(address + static_cast<uint32_t>(i), &v, now);
        if (st != status::kSuccess) return st;
        StoreBe32(out + i, v);
    }
    return status::kSuccess;
}

// To be called once the interface really has the new address. From then on the registers,
// discovery answers and subnet tests use it.
void CameraModel::CommitAddress(const AddressChange& c) {
    ip_ = c.ip;
    mask_ = c.mask;
    gateway_ = c.gateway;
}

// Returns a copy of what the stream side needs, so it can go on sending without holding on to the
// model. Only channel 0 streams. A destination port of 0 is what a closed channel shows.
StreamState CameraModel::Stream() const {
    StreamState s;
    const Channel& c = channels_[0];
    s.acquiring = acquiring_;
    s.destIp = c.scda;
    s.destPort = static_cast<uint16_t>(c.scp & 0xFFFF);
    s.packetSize = c.scps & 0xFFFF;
    s.doNotFragment = (c.scps & reg::kScpsDoNotFragment) != 0;
    s.packetDelayTicks = c.scpd;
    s.width = width_;
    s.height = height_;
    s.pixelFormat = kPixelFormatMono8;
    s.extendedIds = (gvspConfig_ & reg::kGvspConfigExtendedIds) != 0;
    return s;
}

void CameraModel::SetAcquiring(bool on) {
    // The frame count is loaded only on the change from off to on, so a repeated call does not
    // extend a limited run.
    if (on && !acquiring_) framesLeft_ = frameLimit_;
    acquiring_ = on;
}

// Values out of range are pulled to the nearest limit rather than refused as a register write
// would be, and the acquisition lock is not consulted.
void CameraModel::SetImageSize(uint32_t width, uint32_t height) {
    width_ = std::clamp<uint32_t>(width, 1, cfg_.widthMax);
    height_ = std::clamp<uint32_t>(height, 1, cfg_.heightMax);
}

// Hands out the id for the next block and charges it against the frame limit, so it must be called
// exactly once per block. With a limit of 3, the third call ends acquisition but still returns a
// valid id, and that block is to be sent.
uint64_t CameraModel::TakeBlockId() {
    const uint64_t id = nextBlockId_;
    if ((gvspConfig_ & reg::kGvspConfigExtendedIds) != 0) {
        // Id 0 is skipped when the 64-bit counter wraps.
        nextBlockId_ = id + 1 == 0 ? 1 : id + 1;
        if (framesLeft_ > 0 && --framesLeft_ == 0) acquiring_ = false;
        return id;
    }
    // In 16-bit mode only the low half counts, which matters after a switch from extended ids:
    // 65536 has a low half of 0 and becomes 1, 65538 becomes 2.
    const uint16_t id16 = static_cast<uint16_t>(id) == 0 ? 1 : static_cast<uint16_t>(id);
    nextBlockId_ = NextBlockId16(id16);
    if (framesLeft_ > 0 && --framesLeft_ == 0) acquiring_ = false;
    return id16;
}

uint16_t CameraModel::NextEventRequestId() {
    const uint16_t id = eventRequestId_;
    // GVCP reserves request id 0, so 65535 is followed by 1.
    eventRequestId_ = id == 0xFFFF ? 1 : static_cast<uint16_t>(id + 1);
    return id;
}

}  // namespace tess::gigesim
