// The simulated USB3 Vision camera. Its message code is its own: it shares nothing with the
// producer's codec, so a field the producer writes or reads wrongly shows up here.
#include "tests/support/u3vsim/u3vsim.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace tess::u3vsim {

namespace {

using platform::sim::SimRequest;

// Driver request codes.
constexpr uint32_t kSendCommand = 0x222400;
// A command and its acknowledge are two requests: kSendCommand hands the bytes over and prepares
// the answer, and this one fetches it afterwards, once or several times if the camera first says
// "pending".
constexpr uint32_t kReadAck = 0x222404;
constexpr uint32_t kStreamRead = 0x222412;
constexpr uint32_t kStreamResult = 0x222416;
constexpr uint32_t kEventRead = 0x22241A;
constexpr uint32_t kControlRequest = 0x222188;
constexpr uint32_t kDeviceDescriptor = 0x222194;

// The frame thread finishes the first payload read of a frame with this error when the
// kNoSystemResources fault is scripted.
constexpr uint32_t kErrorNoSystemResources = 1450;

// 'U' '3' 'V' 'C' and friends as they lie in memory.
constexpr uint8_t kPrefixControl[4] = {'U', '3', 'V', 'C'};
constexpr uint8_t kMagicLeader[4] = {'U', '3', 'V', 'L'};
constexpr uint8_t kMagicTrailer[4] = {'U', '3', 'V', 'T'};
constexpr uint8_t kMagicBad[4] = {'X', 'X', 'X', 'X'};

// ABRM offsets.
constexpr uint64_t kAbrmManufacturer = 0x004;
// The text fields lie at least 64 bytes apart, so BuildMemory can copy up to 63 characters into
// one and leave a terminating zero.
constexpr uint64_t kAbrmModel = 0x044;
constexpr uint64_t kAbrmFamily = 0x084;
constexpr uint64_t kAbrmDeviceVersion = 0x0C4;
constexpr uint64_t kAbrmSerial = 0x144;
// Also the write boundary: HandleCommand answers a write that starts below this offset with
// write-protect.
constexpr uint64_t kAbrmUserName = 0x184;
constexpr uint64_t kAbrmCapability = 0x1C4;
constexpr uint64_t kAbrmResponseTime = 0x1CC;
constexpr uint64_t kAbrmManifest = 0x1D0;
constexpr uint64_t kAbrmSbrm = 0x1D8;

// Values are assembled byte by byte, low byte first, so neither the host's byte order nor the
// alignment of the pointer matters.
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Get32(const uint8_t* p) { return static_cast<uint32_t>(Get16(p)) | (static_cast<uint32_t>(Get16(p + 2)) << 16); }
uint64_t Get64(const uint8_t* p) { return static_cast<uint64_t>(Get32(p)) | (static_cast<uint64_t>(Get32(p + 4)) << 32); }
void Put16(uint8_t* p, uint16_t v) { p[0] = static_cast<uint8_t>(v); p[1] = static_cast<uint8_t>(v >> 8); }
void Put32(uint8_t* p, uint32_t v) { Put16(p, static_cast<uint16_t>(v)); Put16(p + 2, static_cast<uint16_t>(v >> 16)); }
void Put64(uint8_t* p, uint64_t v) { Put32(p, static_cast<uint32_t>(v)); Put32(p + 4, static_cast<uint32_t>(v >> 32)); }

// An acknowledge: header and data.
std::vector<uint8_t> Ack(uint16_t status, uint16_t command, uint16_t requestId, const std::vector<uint8_t>& data)
{
    // The header takes 12 bytes: prefix at 0, status at 4, command at 6, data length at 8, request
    // id at 10; the data follows.
    std::vector<uint8_t> ack(12 + data.size());
    std::memcpy(ack.data(), kPrefixControl, 4);
    Put16(&ack[4], status);
    Put16(&ack[6], command);
    // The length counts the data without the header: a write acknowledge with 4 data bytes says 4
    // and is 16 bytes long.
    Put16(&ack[8], static_cast<uint16_t>(data.size()));
    Put16(&ack[10], requestId);
    std::copy(data.begin(), data.end(), ack.begin() + 12);
    return ack;
}

// Builds the 4-byte data of write and pending acknowledges: a zero word, then the bytes written or
// the milliseconds to wait.
std::vector<uint8_t> TwoWords(uint16_t a, uint16_t b)
{
    std::vector<uint8_t> d(4);
    Put16(&d[0], a);
    Put16(&d[2], b);
    return d;
}

}  // namespace

std::shared_ptr<Camera> Camera::Create(const Config& config)
{
    std::shared_ptr<Camera> camera(new Camera(config));
    // The thread starts after the constructor has built the register memory it reads. It holds a
    // raw pointer, because a shared_ptr of its own would keep the camera alive and the destructor,
    // which ends the thread, would never run.
    camera->frameThread_ = std::thread([c = camera.get()] { c->FrameLoop(); });
    return camera;
}

Camera::Camera(const Config& config) : config_(config)
{
    nextBlockId_ = config_.firstBlockId;
    BuildMemory();
}

Camera::~Camera()
{
    {
        // The flag is set under the lock so that a thread between testing its wait condition and
        // going to sleep cannot miss the wakeup.
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
        changed_.notify_all();
    }
    // The join must come after the lock is released, since the frame thread needs the mutex to
    // wake from its wait and see stop_.
    if (frameThread_.joinable())
        frameThread_.join();
}

void Camera::Attach(platform::sim::SimDeviceIo& io, const std::string& path)
{
    // shared_from_this needs a shared_ptr that already owns the camera, as Create returns.
    io.Register(path, shared_from_this());
}

uint8_t Camera::PatternByte(uint64_t blockId, uint64_t offset)
{
    // A pure function of block and offset, so a test can recompute any payload byte. The shifted
    // term keeps the pattern from repeating every 256 bytes: block 1 gives 32 at offset 0, 39 at
    // offset 1 and 33 at offset 512.
    return static_cast<uint8_t>((offset * 7) ^ (offset >> 9) ^ (blockId * 29 + 3));
}

void Camera::BuildMemory()
{
    // Whatever is not written below reads as zero. The configured size must cover the register
    // blocks and the whole XML, which starts 0x100 after the manifest address.
    memory_.assign(config_.memorySize, 0);
    auto text = [&](uint64_t at, const std::string& s) {
        std::memcpy(&memory_[at], s.data(), std::min<size_t>(s.size(), 63));
    };
    Put32(&memory_[0], 0x00010000);  // GenCP version 1.0
    text(kAbrmManufacturer, config_.manufacturer);
    text(kAbrmModel, config_.model);
    text(kAbrmFamily, "TV-U3");
    text(kAbrmDeviceVersion, "1.0.0");
    text(kAbrmSerial, config_.serial);
    Put64(&memory_[kAbrmCapability], 0x1);  // user-defined name
    Put32(&memory_[kAbrmResponseTime], 200);
    Put64(&memory_[kAbrmManifest], config_.manifestAddress);
    Put64(&memory_[kAbrmSbrm], config_.sbrmAddress);

    uint8_t* sbrm = &memory_[config_.sbrmAddress];
    Put32(sbrm + 0x00, 0x00010000);
    Put64(sbrm + 0x04, 0x1 | (config_.eventInterface ? 0x2 : 0));
    // HandleCommand reads this limit and the next one back from memory for each command, so a test
    // that overwrites the registers changes what the camera accepts.
    Put32(sbrm + 0x14, config_.maxCommandTransfer);
    Put32(sbrm + 0x18, config_.maxAckTransfer);
    Put32(sbrm + 0x1C, 1);
    Put64(sbrm + 0x20, config_.sirmAddress);
    Put32(sbrm + 0x28, 0x40);
    Put64(sbrm + 0x2C, config_.eventInterface ? config_.eirmAddress : 0);
    Put32(sbrm + 0x34, config_.eventInterface ? 0x0C : 0);
    Put32(sbrm + 0x40, config_.bcdUsb >= 0x0300 ? 0x4 : 0x2);

    // The transfer registers at 0x1C to 0x28 stay zero until the host programs them; until then
    // FrameLoop sends the payload as one transfer.
    uint8_t* sirm = &memory_[config_.sirmAddress];
    Put32(sirm + 0x00, 0x01000000);  // payload alignment
    // The first factor is widened so that the product is computed in 64 bits.
    Put64(sirm + 0x08, uint64_t{config_.width} * config_.height * config_.bytesPerPixel);
    Put32(sirm + 0x10, 52);
    Put32(sirm + 0x14, 36);
    Put32(sirm + 0x18, 52);
    Put32(sirm + 0x2C, 36);

    if (config_.eventInterface)
        Put32(&memory_[config_.eirmAddress + 0x04], config_.maxEventTransfer);

    // The manifest is a count of one followed by one entry, which ends at byte 32, well before the
    // XML at 0x100.
    uint8_t* manifest = &memory_[config_.manifestAddress];
    Put64(manifest, 1);
    Put32(manifest + 8, 0x00010000);                       // file version 1.0.0
    Put32(manifest + 12, 0x00010100);                      // schema 1.1, uncompressed XML
    Put64(manifest + 16, config_.manifestAddress + 0x100); // register address of the file
    Put64(manifest + 24, config_.manifestXml.size());
    std::memcpy(&memory_[config_.manifestAddress + 0x100], config_.manifestXml.data(), config_.manifestXml.size());
}

Stats Camera::GetStats() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return stats_;
}

bool Camera::InRange(uint64_t address, uint64_t size) const
{
    // Compares by subtraction because address + size could wrap: address 0xFFFFFFFFFFFFFFFF with
    // size 2 would sum to 1 and seem to fit.
    return address <= memory_.size() && size <= memory_.size() - address;
}

// Returns a copy taken under the lock; a range outside the memory gives an empty vector.
std::vector<uint8_t> Camera::Memory(uint64_t address, uint32_t size) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!InRange(address, size))
        return {};
    return std::vector<uint8_t>(memory_.begin() + address, memory_.begin() + address + size);
}

// Changes the bytes directly, without the write protection, counters or thread wakeup of a write
// command. A range that does not fit is dropped whole.
void Camera::SetMemory(uint64_t address, const std::vector<uint8_t>& bytes)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (InRange(address, bytes.size()))
        std::copy(bytes.begin(), bytes.end(), memory_.begin() + address);
}

// Returns 0 for an address out of range, the same as for a register that holds 0. Memory takes the
// lock, so the caller must not hold it.
uint32_t Camera::ReadU32(uint64_t address) const
{
    const auto b = Memory(address, 4);
    return b.size() == 4 ? Get32(b.data()) : 0;
}

uint64_t Camera::ReadU64(uint64_t address) const
{
    const auto b = Memory(address, 8);
    return b.size() == 8 ? Get64(b.data()) : 0;
}

void Camera::WriteU32(uint64_t address, uint32_t value)
{
    std::vector<uint8_t> b(4);
    Put32(b.data(), value);
    SetMemory(address, b);
}

void Camera::WriteU64(uint64_t address, uint64_t value)
{
    std::vector<uint8_t> b(8);
    Put64(b.data(), value);
    SetMemory(address, b);
}

// Scripts are used in order, one per well-formed command that arrives while the camera is not
// silent. An empty script makes every acknowledge read of its command fail.
void Camera::ScriptTransaction(std::vector<AckStep> steps)
{
    std::lock_guard<std::mutex> lock(mutex_);
    scripts_.push_back(std::move(steps));
}

// Takes effect with the next command; a transaction already accepted keeps its remaining steps.
void Camera::SetSilent(bool silent)
{
    std::lock_guard<std::mutex> lock(mutex_);
    silent_ = silent;
}

// Matches the start address of a command exactly: a longer access that begins earlier and merely
// covers this address still succeeds.
void Camera::FailAddress(uint64_t address)
{
    std::lock_guard<std::mutex> lock(mutex_);
    failing_[address] = true;
}

// Letting go must notify, because held acknowledge reads sleep on changed_ in OnControl.
void Camera::HoldAcknowledges(bool hold)
{
    std::lock_guard<std::mutex> lock(mutex_);
    holdAcks_ = hold;
    changed_.notify_all();
}

// Returns true once a kReadAck request is parked in OnControl, false on timeout.
bool Camera::WaitAcknowledgeHeld(uint32_t timeoutMs) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return acksHeld_ > 0; });
}

// One entry is used up by each frame that starts, even if that frame is later aborted.
void Camera::ScriptFrame(FrameFault fault)
{
    std::lock_guard<std::mutex> lock(mutex_);
    frameFaults_.push_back(fault);
}

void Camera::RefuseStreamReads(uint32_t count) { SetLocked(refuseStreamReads_, count); }
// With skip 2, the next two well-formed event reads are accepted and the third is refused; after
// that, reads are accepted again.
void Camera::RefuseEventRead(uint32_t skip) { SetLocked(refuseEventAfter_, int64_t{skip}); }
void Camera::RefuseOverlappedOpens(bool refuse) { SetLocked(refuseOverlappedOpens_, refuse); }

void Camera::LimitFrames(uint64_t frames)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The limit counts from now: with 10 frames sent, a limit of 5 stops the camera after frame
    // 15. Aborted frames do not use it up.
    frameLimit_ = stats_.framesSent + frames;
    changed_.notify_all();
}

// Compares with the total since the camera was made, not with the frames sent since this call.
bool Camera::WaitFrames(uint64_t frames, uint32_t timeoutMs) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return stats_.framesSent >= frames; });
}

bool Camera::WaitIdle(uint32_t timeoutMs) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    // FrameLoop clears inFrame_ before the trailer but keeps the lock until the trailer is
    // delivered, so a waiter cannot see the camera idle with a trailer still to go.
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return !inFrame_; });
}

bool Camera::StreamEnabled() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return (Get32(&memory_[config_.sirmAddress + 0x04]) & 1) != 0;
}

bool Camera::EventsEnabled() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The event register must equal exactly 1, whereas the stream test looks at bit 0 alone. The
    // interface is checked first because the address means nothing without it.
    return config_.eventInterface && Get32(&memory_[config_.eirmAddress]) == 1;
}

size_t Camera::PostedEventReads() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return eventReads_.size();
}

size_t Camera::PostedStreamReads() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Counts reads still queued; one the frame thread has taken with NextRead is no longer
    // included.
    return reads_.size();
}

// ---- Control ----

uint32_t Camera::OnOpen(uint64_t, const platform::OpenParams& params)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // A refused open is not counted in stats_.opens.
    if (params.overlapped && refuseOverlappedOpens_)
        return platform::kErrorAccessDenied;
    ++stats_.opens;
    return 0;
}

uint32_t Camera::OnControl(uint64_t, uint32_t code, const std::vector<uint8_t>& input, uint32_t outputSize,
                           std::vector<uint8_t>* reply)
{
    switch (code) {
    case kSendCommand: {
        // The driver hands the command back as its output, so both sizes must agree.
        if (outputSize != input.size()) {
            std::lock_guard<std::mutex> lock(mutex_);
            ++stats_.badCommands;
            return platform::kErrorInvalidParameter;
        }
        const uint32_t error = HandleCommand(input, outputSize);
        // HandleCommand also returns 0 for a malformed command: sending it succeeds, and the lack
        // of an answer shows at the acknowledge read.
        if (error == 0)
            *reply = input;
        return error;
    }
    case kReadAck: {
        std::unique_lock<std::mutex> lock(mutex_);
        if (holdAcks_) {
            // The count rises before the notification so that WaitAcknowledgeHeld sees it. The
            // wait gives up the mutex, so the test and the frame thread can go on meanwhile.
            ++acksHeld_;
            changed_.notify_all();
            changed_.wait(lock, [&] { return !holdAcks_ || stop_; });
            --acksHeld_;
        }
        // HandleAckRead locks the same mutex, which is not recursive, so it must be free here.
        lock.unlock();
        return HandleAckRead(outputSize, reply);
    }
    case kDeviceDescriptor: {
        // The standard 18-byte USB device descriptor; bytes left unset, such as the device release
        // at 12, stay zero.
        std::vector<uint8_t> d(18, 0);
        d[0] = 18;
        d[1] = 1;
        Put16(&d[2], config_.bcdUsb);
        d[4] = 0xEF;
        d[5] = 0x02;
        d[6] = 0x01;
        // A SuperSpeed descriptor gives the packet size of endpoint 0 as an exponent: 2 to the 9th
        // is 512 bytes.
        d[7] = 9;
        Put16(&d[8], 0x1234);
        Put16(&d[10], 0x0001);
        d[14] = 1;
        d[15] = 2;
        d[16] = 3;
        d[17] = 1;
        *reply = d;
        return 0;
    }
    case kControlRequest: {
        std::lock_guard<std::mutex> lock(mutex_);
        if (input.size() != 24 || outputSize != 24) {
            ++stats_.badControlRequests;
            return platform::kErrorInvalidParameter;
        }
        const uint32_t type = Get32(&input[0]);
        const uint32_t request = Get32(&input[4]);
        const uint16_t value = Get16(&input[8]);
        const uint16_t index = Get16(&input[10]);
        const uint16_t length = Get16(&input[12]);
        // Accepts just the two standard requests on the halt feature of endpoint 0x81: 1 clears
        // the halt and 3 sets it. Anything else counts as a bad control request.
        if (type == 2 && value == 0 && index == 0x81 && length == 0 && (request == 1 || request == 3)) {
            ++(request == 3 ? stats_.endpointHalts : stats_.endpointClears);
        } else {
            ++stats_.badControlRequests;
            return platform::kErrorInvalidParameter;
        }
        *reply = input;
        return 0;
    }
    default:
        return platform::kErrorInvalidFunction;
    }
}

// Carries out the command at once and stores the finished answer in transaction_; HandleAckRead
// later delivers it, possibly altered by a script. Memory changed between the two calls therefore
// does not change the answer.
uint32_t Camera::HandleCommand(const std::vector<uint8_t>& in, uint32_t)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const uint8_t* p = in.data();
    const size_t n = in.size();
    // A command must have a whole header, the control prefix and the flag that asks for an
    // acknowledge. One that fails here leaves the previous transaction as it was.
    if (n < 12 || std::memcmp(p, kPrefixControl, 4) != 0 || Get16(p + 4) != 0x4000) {
        ++stats_.badCommands;
        return 0;  // the driver sends it; the camera does not answer
    }
    const uint16_t command = Get16(p + 6);
    const uint16_t length = Get16(p + 8);
    const uint16_t requestId = Get16(p + 10);
    Transaction t;
    t.requestId = requestId;
    // A read command is 24 bytes: the header, an 8-byte address at 12, two unused bytes and the
    // byte count at 22.
    if (command == 0x0800 && length == 12 && n == 24) {
        const uint64_t address = Get64(p + 12);
        const uint16_t size = Get16(p + 22);
        ++stats_.readMems;
        stats_.largestRead = std::max<uint32_t>(stats_.largestRead, size);
        t.commandId = 0x0801;
        const uint32_t maxAck = Get32(&memory_[config_.sbrmAddress + 0x18]);
        // The limit includes the 12-byte header: with a maximum of 1024 the largest read is 1012
        // bytes.
        if (12u + size > maxAck) {
            ++stats_.oversizeCommands;
            t.answer = Ack(kStatusInvalidParameter, 0x0801, requestId, {});
        } else if (!InRange(address, size) || failing_.count(address) != 0) {
            t.answer = Ack(kStatusInvalidAddress, 0x0801, requestId, {});
        } else {
            t.answer = Ack(kStatusSuccess, 0x0801, requestId,
                           std::vector<uint8_t>(memory_.begin() + address, memory_.begin() + address + size));
        }
    } else if (command == 0x0802 && length >= 8 && n == 12u + length) {
        const uint64_t address = Get64(p + 12);
        // The length covers the 8-byte address and the data, so 12 means 4 bytes to write. The
        // check for at least 8 keeps this from wrapping below zero.
        const uint32_t size = length - 8u;
        ++stats_.writeMems;
        stats_.largestWrite = std::max(stats_.largestWrite, size);
        t.commandId = 0x0803;
        const uint32_t maxCommand = Get32(&memory_[config_.sbrmAddress + 0x14]);
        uint16_t status = kStatusSuccess;
        // A write carries 20 bytes before its data, header and address, so a maximum of 1024
        // allows 1004 data bytes.
        if (20u + size > maxCommand) {
            ++stats_.oversizeCommands;
            status = kStatusInvalidParameter;
        } else if (!InRange(address, size) || failing_.count(address) != 0) {
            status = kStatusInvalidAddress;
        } else if (address < kAbrmUserName) {
            status = kStatusWriteProtect;
        } else {
            std::memcpy(&memory_[address], p + 20, size);
            // Must follow the copy, because AfterWrite reads the new register values from memory.
            AfterWrite(address, size);
        }
        // A camera's error acknowledge carries no data.
        t.answer = status == kStatusSuccess ? Ack(status, 0x0803, requestId, TwoWords(0, static_cast<uint16_t>(size)))
                                            : Ack(status, 0x0803, requestId, {});
    } else {
        ++stats_.badCommands;
        return 0;
    }
    // Commands refused with an error status count as well, since they are well formed and get an
    // acknowledge.
    ++stats_.commands;
    stats_.lastRequestId = requestId;
    // The host sent a new command while the previous one still had acknowledge steps to read;
    // those steps are lost when transaction_ is replaced below.
    if (haveTransaction_ && !transaction_.steps.empty())
        ++stats_.interleaved;
    if (silent_) {
        // no steps: every acknowledge read fails
    } else if (!scripts_.empty()) {
        t.steps.assign(scripts_.front().begin(), scripts_.front().end());
        scripts_.pop_front();
    } else {
        // Without a script there is a single step, so a second acknowledge read for the same
        // command fails.
        t.steps.push_back(AckStep{});
    }
    transaction_ = std::move(t);
    haveTransaction_ = true;
    return 0;
}

uint32_t Camera::HandleAckRead(uint32_t outputSize, std::vector<uint8_t>* reply)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Also the path of a silent camera, whose transactions have no steps.
    if (!haveTransaction_ || transaction_.steps.empty()) {
        ++stats_.ackReadsFailed;
        return platform::kErrorCrc;
    }
    const AckStep step = transaction_.steps.front();
    // The step is used up even if this read fails, so a script of kSilent then kAnswer fails the
    // first read and answers the retry.
    transaction_.steps.pop_front();
    std::vector<uint8_t> ack = transaction_.answer;
    bool final = true;
    switch (step.kind) {
    case AckStep::Kind::kAnswer:
        break;
    case AckStep::Kind::kPending:
        ack = Ack(0, 0x0805, transaction_.requestId, TwoWords(0, step.pendingMs));
        // A pending acknowledge does not end the transaction; the next read plays the next step.
        final = false;
        break;
    case AckStep::Kind::kSilent:
        ++stats_.ackReadsFailed;
        // Returns before the steps are cleared, so the rest of the script remains for further
        // reads.
        return platform::kErrorCrc;
    case AckStep::Kind::kWrongRequestId:
        // The cast wraps 65535 to 0.
        Put16(&ack[10], static_cast<uint16_t>(transaction_.requestId + 1));
        break;
    case AckStep::Kind::kWrongCommand:
        Put16(&ack[6], transaction_.commandId == 0x0801 ? 0x0803 : 0x0801);
        break;
    case AckStep::Kind::kShortAck:
        // The header still gives the full data length, so the packet is one byte shorter than it
        // claims.
        ack.pop_back();
        break;
    case AckStep::Kind::kErrorStatus:
        ack = Ack(kStatusInvalidAddress, transaction_.commandId, transaction_.requestId, {});
        break;
    case AckStep::Kind::kWrongLength:
        // A read's acknowledge gets a header length one too small; a write's gets a written count,
        // at offset 14, one too small. A successful 4-byte access thus reports 3.
        if (transaction_.commandId == 0x0801)
            Put16(&ack[8], static_cast<uint16_t>(Get16(&ack[8]) - 1));
        else
            Put16(&ack[14], static_cast<uint16_t>(Get16(&ack[14]) - 1));
        break;
    }
    // After a final answer the rest of the script is dropped: steps listed after a kAnswer are
    // never played.
    if (final)
        transaction_.steps.clear();
    if (ack.size() > outputSize) {
        ++stats_.ackReadsFailed;
        return platform::kErrorInsufficientBuffer;
    }
    ++stats_.acksDelivered;
    *reply = std::move(ack);
    return 0;
}

// Runs with the lock held, after a write command has changed the memory, and gives the stream and
// event registers their effects.
void Camera::AfterWrite(uint64_t address, uint32_t size)
{
    // A register is hit when its first byte lies in the written range: 8 bytes written at the
    // start of the stream block reach the control register at offset 4.
    auto covers = [&](uint64_t reg) { return address <= reg && reg < address + size; };
    const uint64_t siControl = config_.sirmAddress + 0x04;
    if (covers(siControl)) {
        if ((Get32(&memory_[siControl]) & 1) != 0)
            ++stats_.streamEnables;
        else
            ++stats_.streamDisables;
        // Wakes the frame thread in both cases: enabling may start a frame, disabling must end a
        // wait in NextRead so that the frame is aborted.
        changed_.notify_all();
    }
    if (config_.eventInterface && covers(config_.eirmAddress)) {
        if (Get32(&memory_[config_.eirmAddress]) == 1)
            ++stats_.eventEnables;
        // Events queued earlier may have reads waiting for them; enabling delivers them.
        DeliverEventsLocked();
    }
}

// ---- Overlapped requests: stream and events ----

void Camera::OnSubmit(const std::shared_ptr<SimRequest>& request)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (request->Code() == kStreamResult || request->Code() == kStreamRead) {
        // Counted before the request is checked, so refused ones count too. FrameLoop uses the
        // number to tell that the host has gone on after submitting a given read.
        ++streamSubmissions_;
        changed_.notify_all();
    }
    switch (request->Code()) {
    case kStreamResult:
        if (!request->Input().empty() || request->OutputSize() != 40) {
            ++stats_.badStreamRequests;
            request->Finish(platform::kErrorInvalidParameter, 0);
            return;
        }
        ++stats_.streamResultsPosted;
        // Results wait here until a stream read arrives; the host must post the result request
        // before the read it reports on.
        resultsWaiting_.push_back(request);
        return;
    case kStreamRead: {
        const auto& in = request->Input();
        // The read must carry a 40-byte block that names its own size and the read's length,
        // and follow the result request that reports it.
        if (in.size() != 40 || Get32(&in[4]) != 40 || Get32(&in[16]) != request->OutputSize() ||
            request->OutputSize() == 0 || resultsWaiting_.empty()) {
            ++stats_.badStreamRequests;
            request->Finish(platform::kErrorInvalidParameter, 0);
            return;
        }
        // The result request stays queued when its read is refused, until it is cancelled or the
        // next accepted read takes it.
        if (refuseStreamReads_ > 0) {
            --refuseStreamReads_;
            request->Finish(platform::kErrorNotEnoughMemory, 0);
            return;
        }
        ++stats_.streamReadsPosted;
        // Pairs the read with the oldest waiting result. The stored number includes this read's
        // own submission, so a larger value later means something was posted after it.
        reads_.push_back(StreamRead{request, resultsWaiting_.front(), streamSubmissions_});
        resultsWaiting_.pop_front();
        changed_.notify_all();
        return;
    }
    case kEventRead:
        // An event packet without data is 24 bytes, so a smaller read could never hold one.
        if (!request->Input().empty() || request->OutputSize() < 24) {
            ++stats_.badEventReads;
            request->Finish(platform::kErrorInvalidParameter, 0);
            return;
        }
        // Zero means refuse this read; -1, set here, means refuse none.
        if (refuseEventAfter_ == 0) {
            refuseEventAfter_ = -1;
            request->Finish(platform::kErrorNotEnoughMemory, 0);
            return;
        }
        if (refuseEventAfter_ > 0)
            --refuseEventAfter_;
        ++stats_.eventReadsPosted;
        eventReads_.push_back(request);
        // An event may already be waiting for a read.
        DeliverEventsLocked();
        return;
    default:
        break;
    }
    std::vector<uint8_t> reply;
    const uint32_t code = request->Code();
    const std::vector<uint8_t> input = request->Input();
    const uint32_t outputSize = request->OutputSize();
    // Answered at once through the synchronous path, outside the lock it takes itself.
    mutex_.unlock();
    const uint32_t error = OnControl(request->Handle(), code, input, outputSize, &reply);
    // The lock_guard releases the mutex at the end of the function, so it must be held again by
    // then.
    mutex_.lock();
    request->Complete(error, reply);
}

void Camera::OnCancel(const std::shared_ptr<SimRequest>& request)
{
    // Removes the request from the camera's queues so that no later delivery uses it; it does not
    // finish the request itself.
    std::lock_guard<std::mutex> lock(mutex_);
    auto drop = [&](std::deque<std::shared_ptr<SimRequest>>& q) {
        q.erase(std::remove(q.begin(), q.end(), request), q.end());
    };
    drop(resultsWaiting_);
    drop(eventReads_);
    for (auto it = reads_.begin(); it != reads_.end();) {
        if (it->read == request) {
            // Its result stays posted for nothing: it is cancelled with the same handle.
            it = reads_.erase(it);
            continue;
        }
        // The read stays queued without its result; Deliver checks for that.
        if (it->result == request)
            it->result.reset();
        ++it;
    }
}

// Takes the oldest posted read, waiting for one if necessary. The lock is given up during the
// wait, so registers and queues may change across this call.
bool Camera::NextRead(std::unique_lock<std::mutex>& lock, StreamRead* read)
{
    const uint64_t siControl = config_.sirmAddress + 0x04;
    changed_.wait(lock, [&] { return stop_ || (Get32(&memory_[siControl]) & 1) == 0 || !reads_.empty(); });
    // Stop and disable win over queued reads: false is returned even if one is available, and it
    // stays in the queue.
    if (stop_ || (Get32(&memory_[siControl]) & 1) == 0)
        return false;
    *read = reads_.front();
    reads_.pop_front();
    return true;
}

// Finishes one transfer with the lock held: first the read with its data, then the paired result
// with the byte count.
void Camera::Deliver(StreamRead& read, const uint8_t* bytes, uint32_t size, uint32_t error, uint32_t extra)
{
    // A transfer longer than the host's buffer is counted as an overrun and cut to fit.
    if (size > read.read->OutputSize()) {
        ++stats_.overruns;
        size = read.read->OutputSize();
    }
    if (error != 0)
        size = 0;
    if (size != 0)
        read.read->WriteOutput(0, bytes, size);
    // The driver reports the bytes of a stream read in its result block only.
    read.read->Finish(error, 0);
    if (read.result) {
        // The result is the read's own 40-byte input block with the byte count at offset 20
        // replaced. With an overclaim of 64, a 1024-byte read is reported as 1088 bytes.
        uint8_t block[40];
        std::memcpy(block, read.read->Input().data(), 40);
        // A result that overclaims names more bytes than the read could hold.
        Put32(block + 20, extra != 0 ? read.read->OutputSize() + extra : size);
        read.result->WriteOutput(0, block, 40);
        // The result request itself succeeds even when the read failed; such a read is reported
        // with 0 bytes, unless an overclaim is asked for.
        read.result->Finish(0, 40);
    }
}

// Sends frames as leader, payload transfers and trailer, each into one posted read. The mutex is
// held except during waits, where the host can post reads or disable the stream.
void Camera::FrameLoop()
{
    std::unique_lock<std::mutex> lock(mutex_);
    const uint64_t siControl = config_.sirmAddress + 0x04;
    while (true) {
        changed_.wait(lock, [&] {
            return stop_ ||
                   ((Get32(&memory_[siControl]) & 1) != 0 && stats_.framesSent < frameLimit_ && !reads_.empty());
        });
        if (stop_)
            return;
        inFrame_ = true;
        // The id is used up even if the frame is aborted, so the host sees a gap in the block ids.
        const uint64_t block = nextBlockId_++;
        FrameFault fault{};
        bool faulty = false;
        if (!frameFaults_.empty()) {
            fault = frameFaults_.front();
            faulty = true;
            frameFaults_.pop_front();
        }
        auto is = [&](FrameFault f) { return faulty && fault == f; };
        const uint32_t overclaim = is(FrameFault::kResultOverclaim) ? 64 : 0;

        // The payload's transfers as the host programmed them.
        const uint8_t* sirm = &memory_[config_.sirmAddress];
        const uint64_t payload = uint64_t{config_.width} * config_.height * config_.bytesPerPixel;
        const uint32_t transferSize = Get32(sirm + 0x1C);
        const uint32_t transferCount = Get32(sirm + 0x20);
        const uint32_t final1 = Get32(sirm + 0x24);
        const uint32_t final2 = Get32(sirm + 0x28);
        std::vector<uint64_t> segments;
        // Otherwise the plan is transferCount equal transfers plus up to two final ones. Size
        // 4096, count 2 and a first final of 1808 give 4096, 4096 and 1808, which is 10000 bytes.
        if (transferSize == 0) {
            segments.push_back(payload);
        } else {
            for (uint32_t i = 0; i < transferCount; ++i)
                segments.push_back(transferSize);
            if (final1 != 0)
                segments.push_back(final1);
            if (final2 != 0)
                segments.push_back(final2);
        }

        uint8_t leader[52] = {};
        std::memcpy(leader, is(FrameFault::kBadLeaderMagic) ? kMagicBad : kMagicLeader, 4);
        Put16(leader + 6, is(FrameFault::kZeroLeaderSize) ? 0 : 52);
        Put64(leader + 8, block);
        Put16(leader + 18, config_.payloadType);
        // Timestamps advance by 1000 per block id, so they jump with the gaps that aborted frames
        // leave.
        Put64(leader + 20, config_.firstTimestamp + block * 1000);
        Put32(leader + 28, config_.pixelFormat);
        Put32(leader + 32, config_.width);
        Put32(leader + 36, config_.height);
        Put32(leader + 40, config_.offsetX);
        Put32(leader + 44, config_.offsetY);
        Put16(leader + 48, config_.paddingX);

        StreamRead read;
        bool aborted = !NextRead(lock, &read);
        if (!aborted)
            Deliver(read, leader, is(FrameFault::kShortLeader) ? 20 : 52, 0, overclaim);

        // Bytes that reached the host, as the trailer reports them. This differs from planned when
        // a transfer fails or is cut: if the first 4096 of 10000 bytes fail, planned ends at 10000
        // and sent at 5904.
        uint64_t sent = 0;
        uint64_t planned = 0;  // payload bytes the transfers so far were to carry
        std::vector<uint8_t> bytes;
        for (size_t s = 0; s < segments.size() && !aborted; ++s) {
            // Once the payload is out the camera goes on with the trailer: programmed transfers
            // beyond the payload are not sent.
            if (planned >= payload)
                break;
            // The last transfer is cut to what is left: three transfers of 4096 for a 10000-byte
            // payload end with 1808 bytes.
            const uint64_t length = std::min<uint64_t>(segments[s], payload - planned);
            planned += length;
            if (!NextRead(lock, &read)) {
                aborted = true;
                break;
            }
            bytes.resize(length);
            for (uint64_t i = 0; i < length; ++i)
                bytes[i] = PatternByte(block, sent + i);
            const bool noResources = is(FrameFault::kNoSystemResources) && s == 0;
            if (noResources) {
                // A failure must reach the host as the read's completion, not as the answer to its
                // submission: wait until the host has posted something after it.
                changed_.wait(lock, [&] {
                    return stop_ || streamSubmissions_ > read.sequence || (Get32(&memory_[siControl]) & 1) == 0;
                });
                // The read has left reads_, so OnCancel could not remove it; Pending tells whether
                // it was cancelled during the wait. If the stream was disabled but the read is
                // still pending, the failure is delivered.
                if (stop_ || !read.read->Pending()) {
                    aborted = true;
                    break;
                }
            }
            const uint32_t room = read.read->OutputSize();
            Deliver(read, bytes.data(), static_cast<uint32_t>(length), noResources ? kErrorNoSystemResources : 0,
                    overclaim);
            // A failed transfer adds nothing, so the pattern of the next one continues from the
            // last byte delivered.
            if (!noResources)
                sent += std::min<uint64_t>(length, room);
        }
        if (!aborted && !NextRead(lock, &read))
            aborted = true;
        inFrame_ = false;  // the rest of the frame goes out without letting go of the lock
        if (aborted) {
            // An aborted frame gets no trailer and does not count in framesSent.
            ++stats_.framesAborted;
            changed_.notify_all();
            continue;
        }
        // Payload types 0x0001 and 0x4000 get a 32-byte trailer; other types get 36 bytes, ending
        // in the chunk layout id.
        const bool chunkLayout = config_.payloadType != 0x0001 && config_.payloadType != 0x4000;
        uint8_t trailer[36] = {};
        std::memcpy(trailer, is(FrameFault::kBadTrailerMagic) ? kMagicBad : kMagicTrailer, 4);
        Put16(trailer + 6, chunkLayout ? 36 : 32);
        Put64(trailer + 8, block);
        Put64(trailer + 20, sent + (is(FrameFault::kTrailerOverclaim) ? 1000 : 0));
        Put32(trailer + 28, config_.height);
        Put32(trailer + 32, config_.chunkLayoutId);
        Deliver(read, trailer, chunkLayout ? 36 : 32, 0, overclaim);
        ++stats_.framesSent;
        changed_.notify_all();
    }
}

// Returns false when events are not enabled. True means the event is queued; it is delivered as
// soon as a posted event read is available.
bool Camera::SendEvent(uint16_t eventId, const std::vector<uint8_t>& data, uint64_t timestamp)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!config_.eventInterface || Get32(&memory_[config_.eirmAddress]) != 1)
        return false;
    std::vector<uint8_t> packet(24 + data.size());
    std::memcpy(packet.data(), kPrefixControl, 4);
    Put16(&packet[4], 0);
    Put16(&packet[6], 0x0C00);
    // Both length fields count the 12 bytes of event fields plus the data, not the header: 8 data
    // bytes make a 32-byte packet whose lengths say 20.
    Put16(&packet[8], static_cast<uint16_t>(12 + data.size()));
    Put16(&packet[10], eventRequestId_++);
    Put16(&packet[12], static_cast<uint16_t>(12 + data.size()));
    Put16(&packet[14], eventId);
    Put64(&packet[16], timestamp);
    std::copy(data.begin(), data.end(), packet.begin() + 24);
    eventsWaiting_.push_back(std::move(packet));
    DeliverEventsLocked();
    return true;
}

// The caller holds the lock. Called when an event, a read or the enable write arrives, so a match
// is made whichever comes last.
void Camera::DeliverEventsLocked()
{
    if (!config_.eventInterface || Get32(&memory_[config_.eirmAddress]) != 1)
        return;
    while (!eventReads_.empty() && !eventsWaiting_.empty()) {
        auto read = eventReads_.front();
        eventReads_.pop_front();
        const std::vector<uint8_t> packet = std::move(eventsWaiting_.front());
        eventsWaiting_.pop_front();
        // The read fails and the event is gone with it, as both have already left their queues;
        // the loop goes on with the next pair.
        if (packet.size() > read->OutputSize()) {
            ++stats_.badEventReads;
            read->Finish(platform::kErrorMoreData, 0);
            continue;
        }
        read->Complete(0, packet);
        ++stats_.eventsSent;
    }
}

}  // namespace tess::u3vsim
