/*
 * Plays the device side of a camera driver: control requests arrive at OnControl and are answered
 * at once by Answer, while the four streaming codes arrive at OnSubmit and are parked in queues.
 * EmitFrame takes the oldest parked transfer, fills it with pattern bytes and finishes it; a
 * cancel or stop request finishes all parked transfers with an abort error. One mutex covers the
 * settings, queues and counters, and a condition variable wakes waiters when the transfer queue
 * changes. Layout mistakes are collected as text, and many such requests are still served, so a
 * test should check Faults at its end.
 */
#include "tests/support/camdrvsim/CamDriverSim.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace camdrvsim {

using tess::platform::kErrorInsufficientBuffer;
using tess::platform::kErrorInvalidFunction;
using tess::platform::kErrorInvalidParameter;
using tess::platform::kErrorOperationAborted;
using tess::platform::sim::SimRequest;

namespace {

// The driver's own field access: little-endian numbers, big-endian register data.
uint32_t Le32(const std::vector<uint8_t>& b, size_t at)
{
    // No bounds check here: the caller must already have ensured that at + 4 does not pass the
    // end. The same goes for the other field helpers, which is why handlers test the block size
    // before reading fields.
    return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 | uint32_t{b[at + 3]} << 24;
}
uint16_t Le16(const std::vector<uint8_t>& b, size_t at)
{
    return static_cast<uint16_t>(b[at] | b[at + 1] << 8);
}
uint64_t Le64(const std::vector<uint8_t>& b, size_t at)
{
    // The low word comes first, so a 64-bit field at 16 occupies bytes 16 to 23.
    return uint64_t{Le32(b, at)} | uint64_t{Le32(b, at + 4)} << 32;
}
void PutLe32(std::vector<uint8_t>& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void PutLe16(std::vector<uint8_t>& b, size_t at, uint16_t v)
{
    b[at] = static_cast<uint8_t>(v);
    b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void PutLe64(std::vector<uint8_t>& b, size_t at, uint64_t v)
{
    PutLe32(b, at, static_cast<uint32_t>(v));
    PutLe32(b, at + 4, static_cast<uint32_t>(v >> 32));
}
void PutBe32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}
uint32_t Be32(const uint8_t* p)
{
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// A configuration-ROM item as the ROM stores it: quadlets most significant byte first.
std::vector<uint8_t> RomBytes(const std::vector<uint32_t>& quadlets)
{
    std::vector<uint8_t> out(quadlets.size() * 4);
    for (size_t i = 0; i < quadlets.size(); ++i) PutBe32(out.data() + 4 * i, quadlets[i]);
    return out;
}

// A textual leaf: header quadlets, then the text with its terminator, padded to quadlets.
std::vector<uint8_t> Leaf(const std::string& text)
{
    // Adding 1 counts the terminator and adding 3 rounds up. A four-character text needs (4 + 1 +
    // 3) / 4 = 2 quadlets, so the terminator gets a quadlet of its own.
    const size_t textQuadlets = (text.size() + 1 + 3) / 4;
    // The upper half of the first quadlet counts the quadlets after it: the two zero ones plus the
    // text. Two text quadlets give 0x00040000 and a leaf of 20 bytes.
    std::vector<uint8_t> out = RomBytes({static_cast<uint32_t>((textQuadlets + 2) << 16), 0, 0});
    // The zero fill supplies both terminator and padding, as the copy below takes just the
    // characters.
    out.resize(12 + textQuadlets * 4, 0);
    std::memcpy(out.data() + 12, text.data(), text.size());
    return out;
}

// Writes through a raw address taken from a request, so it must point to live memory in this
// process with room for all the bytes. Nothing here can check that; callers skip a zero address or
// rely on the request's stated length.
void WriteAt(uint64_t address, const std::vector<uint8_t>& bytes)
{
    std::memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(address)), bytes.data(), bytes.size());
}

// Size in bytes of the block that describes a transfer, both as the request's input and as the
// completed block handed back.
constexpr uint32_t kGrabBlock = 80;

}  // namespace

CamDriverSim::CamDriverSim(uint16_t nodeId) : nodeId_(nodeId) {}
CamDriverSim::~CamDriverSim() = default;

// Lets a test recompute the expected image without keeping a copy. Frame 1, offset 2 gives 37 + 26
// + 0 + 1 = 64. The offset >> 8 term matters because offset * 13 alone repeats every 256 bytes;
// with it, offset 256 of frame 0 gives 2 where offset 0 gives 1.
uint8_t CamDriverSim::PatternByte(uint32_t frame, uint32_t offset)
{
    return static_cast<uint8_t>((frame * 37u + offset * 13u + (offset >> 8) + 1u) & 0xFF);
}

void CamDriverSim::SetRegister(uint16_t high, uint32_t low, uint32_t value)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The key is the same 48-bit address that AsyncAccess computes, so high 0xFFFF with low
    // 0xF0000000 is stored under 0xFFFFF0000000.
    registers_[uint64_t{high} << 32 | low] = value;
}

// An address that was never set reads as 0, as it does for an asynchronous read. HasRegister tells
// that apart from a stored 0.
uint32_t CamDriverSim::Register(uint16_t high, uint32_t low) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = registers_.find(uint64_t{high} << 32 | low);
    return it == registers_.end() ? 0 : it->second;
}

bool CamDriverSim::HasRegister(uint16_t high, uint32_t low) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return registers_.count(uint64_t{high} << 32 | low) != 0;
}

void CamDriverSim::SetIdentity(const RomIdentity& identity)
{
    std::lock_guard<std::mutex> lock(mutex_);
    identity_ = identity;
}

void CamDriverSim::SetSpeedMask(uint32_t mask)
{
    std::lock_guard<std::mutex> lock(mutex_);
    speedMask_ = mask;
}

// A value of 0 makes the descriptor request fail as an unsupported function.
void CamDriverSim::SetBcdUsb(uint16_t bcd)
{
    std::lock_guard<std::mutex> lock(mutex_);
    bcdUsb_ = bcd;
}

void CamDriverSim::SetBusInfo(uint32_t first, uint32_t second, uint32_t third)
{
    std::lock_guard<std::mutex> lock(mutex_);
    busInfo_[0] = first;
    busInfo_[1] = second;
    busInfo_[2] = third;
}

// Any length is accepted; the answer pads a copy with zeros or cuts it to 512 bytes.
void CamDriverSim::SetPciConfig(std::vector<uint8_t> space)
{
    std::lock_guard<std::mutex> lock(mutex_);
    pci_ = std::move(space);
}

// The resources answer returns the full value, but start and grab blocks are checked against its
// low byte. Changing it mid-stream makes later requests that carry the old channel record faults.
void CamDriverSim::SetChannel(uint32_t channel)
{
    std::lock_guard<std::mutex> lock(mutex_);
    channel_ = channel;
}

// A refusal is reported inside the reply block; the request itself still succeeds.
void CamDriverSim::RefuseResources(bool refuse)
{
    std::lock_guard<std::mutex> lock(mutex_);
    refuse_ = refuse;
}

// Read when a frame is emitted, so a change also affects transfers that are already pending.
void CamDriverSim::SetFrameSize(uint32_t bytes)
{
    std::lock_guard<std::mutex> lock(mutex_);
    frameSize_ = bytes;
}

void CamDriverSim::FailRequests(uint32_t code, uint32_t error, uint32_t times)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Replaces any earlier injection for the same code, including what was left of its count.
    injections_[code] = Injection{error, times};
}

uint32_t CamDriverSim::LastWriteFlags() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return lastWriteFlags_;
}

uint32_t CamDriverSim::LastAsyncSpeedMask() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return lastAsyncSpeed_;
}

IsoRequestSeen CamDriverSim::LastIsoRequest() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return lastIso_;
}

uint32_t CamDriverSim::IsoResourceRequests() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return isoRequests_;
}

// Cancel-grab and stop requests leave start requests pending; OnCancel is what removes one, so
// this stays true until then.
bool CamDriverSim::StreamStarted() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return !starts_.empty();
}

uint32_t CamDriverSim::CancelGrabRequests() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return cancelGrabs_;
}

uint32_t CamDriverSim::StopStreamRequests() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return stopStreams_;
}

size_t CamDriverSim::PendingTransfers() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return transfers_.size();
}

// Counts frames emitted with an error too, since they also use up a sequence number.
uint32_t CamDriverSim::FramesEmitted() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
}

std::vector<std::string> CamDriverSim::Faults() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return faults_;
}

void CamDriverSim::Fault(const std::string& what)
{
    // Recording does not reject anything: the caller decides whether to return an error or carry
    // on.
    faults_.push_back(what);
}

// Uses up one failure per call, so it must be called once per request. The error is written only
// when the result is true, and a spent entry stays in the map with a count of 0.
bool CamDriverSim::Injected(uint32_t code, uint32_t* error)
{
    auto it = injections_.find(code);
    if (it == injections_.end() || it->second.times == 0)
        return false;
    --it->second.times;
    *error = it->second.error;
    return true;
}

bool CamDriverSim::WaitPending(size_t count, uint32_t timeoutMs) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    // Waiting releases the mutex, which lets OnSubmit queue transfers meanwhile. The size is
    // tested again after each wake-up, because a transfer may also have been removed.
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return transfers_.size() >= count; });
}

// The mutex stays held from taking the transfer to finishing it, so OnCancel cannot return while a
// frame is being written into the request. The frame number is the pattern seed and also goes into
// the completed block.
bool CamDriverSim::EmitFrame(uint32_t timeoutMs, const FrameSpec& shape)
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return !transfers_.empty(); }))
        return false;
    Transfer t = transfers_.front();
    // Taken off the queue before anything is written, so each transfer receives at most one frame.
    transfers_.pop_front();
    const uint32_t frame = frames_++;

    // A failed frame leaves the buffers untouched but has used its number, so the next good frame
    // shows a gap in the sequence.
    if (shape.error != 0) {
        t.data->Finish(shape.error, 0);
        if (t.header)
            t.header->Finish(shape.error, 0);
        changed_.notify_all();
        return true;
    }

    const std::vector<uint8_t>& in = t.data->Input();
    const uint64_t address = Le64(in, 16);
    const uint32_t length = Le32(in, 32);
    // Any negative size means the configured frame size, while 0 means an empty frame.
    const uint64_t wanted = shape.bytes < 0 ? frameSize_ : static_cast<uint64_t>(shape.bytes);
    const bool split = t.data->Code() == kCodeTransferData;
    // A split transfer is limited by its output buffer, a single one by the length in its grab
    // block. A 4096-byte frame into a 1024-byte transfer is cut to 1024, and the rest is dropped
    // rather than carried into the next transfer.
    const uint32_t room = split ? t.data->OutputSize() : length;
    const uint32_t written = static_cast<uint32_t>(std::min<uint64_t>(wanted, room));

    std::vector<uint8_t> pixels(written);
    for (uint32_t i = 0; i < written; ++i) pixels[i] = PatternByte(frame, i);

    // Starts from the caller's own block so that fields not set below come back unchanged. Copying
    // 80 bytes is within bounds because OnSubmit refuses transfers with another input size.
    std::vector<uint8_t> block(in.begin(), in.begin() + kGrabBlock);
    // A made-up value that grows by 16 per frame: frame 3 gives 1048.
    PutLe64(block, 0, 1000 + uint64_t{frame} * 16);
    PutLe32(block, 24, frame);
    PutLe32(block, 40, shape.transferStatus);
    PutLe32(block, 44, written);

    if (split) {
        if (written != 0)
            t.data->WriteOutput(0, pixels.data(), written);
        t.data->Finish(0, written);
        // The header is null if none was waiting when the data request arrived, or if it was
        // cancelled since; the image is then delivered without a completed block.
        if (t.header) {
            // The image has already been delivered successfully at this point, so a test can see
            // one half of a split transfer fail alone.
            if (shape.failHeader) {
                t.header->Finish(tess::platform::kErrorGenFailure, 0);
            } else {
                t.header->WriteOutput(0, block.data(), kGrabBlock);
                t.header->Finish(0, kGrabBlock);
            }
        }
    } else {
        // The driver moves the image straight into the buffer memory the transfer names.
        if (written != 0)
            WriteAt(address, pixels);
        // OnSubmit records a wrong output size but still queues the transfer, so the copy is
        // limited to the output that exists.
        t.data->WriteOutput(0, block.data(), std::min(kGrabBlock, t.data->OutputSize()));
        // The count covers the returned block, not the image: normally 80, and 0 for an empty
        // frame. The image size is in the block at offset 44.
        t.data->Finish(0, written == 0 ? 0 : std::min(kGrabBlock, t.data->OutputSize()));
    }
    changed_.notify_all();
    return true;
}

// Needs the mutex held. Headers still waiting for a data request are finished as well, since they
// belong to no transfer yet; start requests stay pending.
void CamDriverSim::EndTransfers(uint32_t error)
{
    for (Transfer& t : transfers_) {
        t.data->Finish(error, 0);
        if (t.header)
            t.header->Finish(error, 0);
    }
    transfers_.clear();
    for (RequestPtr& h : headers_) h->Finish(error, 0);
    headers_.clear();
    changed_.notify_all();
}

uint32_t CamDriverSim::OnControl(uint64_t, uint32_t code, const std::vector<uint8_t>& input, uint32_t outputSize,
                                 std::vector<uint8_t>* reply)
{
    std::lock_guard<std::mutex> lock(mutex_);
    uint32_t error = 0;
    // Injection comes before any checking, so an injected failure records no fault, changes no
    // counter and leaves the reply untouched.
    if (Injected(code, &error))
        return error;
    return Answer(code, input, outputSize, reply);
}

// Most replies are the input block with a few fields overwritten, so the remaining fields come
// back as sent. A block too short to read is refused, whereas a wrong node id or flag is recorded
// and the request still answered.
uint32_t CamDriverSim::Answer(uint32_t code, const std::vector<uint8_t>& input, uint32_t outputSize,
                              std::vector<uint8_t>* reply)
{
    switch (code) {
    case kCodeAsyncRead:
        return AsyncAccess(false, input, outputSize, reply);
    case kCodeAsyncWrite:
        return AsyncAccess(true, input, outputSize, reply);
    case kCodeConfigInfo:
        return ConfigInfo(input, outputSize, reply);
    case kCodeIsoResources:
        return IsoResources(input, outputSize, reply);
    case kCodeMaxSpeed:
        if (input.size() != 268 || outputSize < 268) {
            Fault("maximum-speed block of the wrong size");
            return kErrorInvalidParameter;
        }
        if (Le32(input, 0) != 1 || Le16(input, 264) != nodeId_)
            Fault("maximum-speed block without flags 1 or with another node id");
        *reply = input;
        // Overwrites all four bytes at 264, including the two that held the node id in the
        // request.
        PutLe32(*reply, 264, speedMask_);
        return 0;
    case kCodeUsbDescriptor: {
        if (bcdUsb_ == 0)
            return kErrorInvalidFunction;
        if (!input.empty() || outputSize < 18) {
            Fault("descriptor request of the wrong size");
            return kErrorInvalidParameter;
        }
        // A USB device descriptor: byte 0 is its length, byte 1 its type, and the version follows.
        // The other fields stay zero.
        std::vector<uint8_t> d(18, 0);
        d[0] = 18;
        d[1] = 1;
        PutLe16(d, 2, bcdUsb_);
        *reply = d;
        return 0;
    }
    case kCodeAsyncSpeed:
        if (input.size() != 8) {
            Fault("asynchronous-speed block of the wrong size");
            return kErrorInvalidParameter;
        }
        lastAsyncSpeed_ = Le32(input, 0);
        return 0;
    case kCodePciConfig: {
        if (input.size() != 512 || outputSize < 512) {
            Fault("configuration-space request of the wrong size");
            return kErrorInvalidParameter;
        }
        // Sized on a copy, so the configured space keeps its own length.
        std::vector<uint8_t> space = pci_;
        space.resize(512, 0);
        *reply = space;
        return 0;
    }
    case kCodeBusInfo: {
        if (outputSize < 12)
            return kErrorInsufficientBuffer;
        std::vector<uint8_t> b(12, 0);
        for (int i = 0; i < 3; ++i) PutLe32(b, 4 * i, busInfo_[i]);
        *reply = b;
        return 0;
    }
    case kCodeNodeInfo: {
        if (input.size() != 8 || outputSize < 8) {
            Fault("node-information block of the wrong size");
            return kErrorInvalidParameter;
        }
        *reply = input;
        // Keeps the upper ten bits of this node's id and takes the lower six from the request:
        // with node 0xFFC1, asking for 2 gives 0xFFC2. The bytes around the field are echoed.
        PutLe16(*reply, 4, static_cast<uint16_t>((nodeId_ & 0xFFC0) | (Le16(input, 4) & 0x3F)));
        return 0;
    }
    case kCodeEnableNonKdx:
        if (input.size() != 4 || outputSize < 4)
            return kErrorInvalidParameter;
        *reply = input;
        // Sets one bit and keeps the rest, so 0x1 comes back as 0x101.
        PutLe32(*reply, 0, Le32(input, 0) | 0x100);
        return 0;
    case kCodeIsKdxCamera:
        if (input.size() != 8 || outputSize < 8)
            return kErrorInvalidParameter;
        *reply = input;
        // Compares the whole 32-bit word, so stray upper bits make the answer 0 even if the low
        // half matches.
        PutLe32(*reply, 4, Le32(input, 0) == nodeId_ ? 1 : 0);
        return 0;
    case kCodeCancelGrab:
        if (input.size() != 8) {
            Fault("cancel block of the wrong size");
            return kErrorInvalidParameter;
        }
        ++cancelGrabs_;
        // Pending transfers are finished before the reply is made, so none is left queued when the
        // control request returns.
        EndTransfers(kErrorOperationAborted);
        *reply = input;
        return 0;
    case kCodeStopStream:
        if (input.size() != 44) {
            Fault("stop block of the wrong size");
            return kErrorInvalidParameter;
        }
        ++stopStreams_;
        EndTransfers(kErrorOperationAborted);
        *reply = input;
        return 0;
    default:
        // The four streaming codes also end here if they are sent as plain control requests.
        return kErrorInvalidFunction;
    }
}

uint32_t CamDriverSim::AsyncAccess(bool write, const std::vector<uint8_t>& input, uint32_t outputSize,
                                   std::vector<uint8_t>* reply)
{
    if (input.size() < 40) {
        Fault("asynchronous block shorter than its header");
        return kErrorInvalidParameter;
    }
    const uint32_t bytes = Le32(input, 20);
    // The data starts at offset 36, yet the block is 40 bytes longer than the data, so four bytes
    // trail it. Eight data bytes need a 48-byte block with data in bytes 36 to 43.
    if (bytes == 0 || bytes % 4 != 0 || input.size() != 40 + size_t{bytes}) {
        Fault("asynchronous block whose byte count does not match its size");
        return kErrorInvalidParameter;
    }
    if (Le32(input, 4) != 1 || Le16(input, 8) != nodeId_)
        Fault("asynchronous block without get-generation or with another node id");
    // The whole block is echoed for writes as well as reads, so the output must be as large as the
    // input.
    if (outputSize < input.size())
        return kErrorInsufficientBuffer;
    const uint64_t base = uint64_t{Le16(input, 12)} << 32 | Le32(input, 16);
    *reply = input;
    for (uint32_t i = 0; i < bytes / 4; ++i) {
        // The address wraps at 48 bits: a two-quadlet access at 0xFFFFFFFFFFFC touches that
        // address and then 0.
        const uint64_t address = (base + 4 * uint64_t{i}) & 0xFFFFFFFFFFFFull;
        uint8_t* data = reply->data() + 36 + 4 * size_t{i};
        if (write) {
            registers_[address] = Be32(input.data() + 36 + 4 * size_t{i});
        } else {
            // Looked up with find so that reading an unset register does not create it and change
            // HasRegister.
            auto it = registers_.find(address);
            PutBe32(data, it == registers_.end() ? 0 : it->second);
        }
    }
    if (write)
        lastWriteFlags_ = Le32(input, 28);
    return 0;
}

// Serves both steps of a size query: with a zero address or size an item is skipped but its true
// size is returned, and a second call with buffers then fetches the bytes.
uint32_t CamDriverSim::ConfigInfo(const std::vector<uint8_t>& input, uint32_t outputSize,
                                  std::vector<uint8_t>* reply)
{
    if (input.size() != 88 || outputSize < 88) {
        Fault("configuration-information block of the wrong size");
        return kErrorInvalidParameter;
    }
    if (Le16(input, 24) != nodeId_)
        Fault("configuration-information block with another node id");
    const RomIdentity& id = identity_;
    // The fourth quadlet packs the vendor id above the high chip byte: 0x123456 and 0x07 give
    // 0x12345607.
    const std::vector<uint8_t> header =
        RomBytes({0x04040000u, 0x31333934u, 0x0000A002u, (id.vendorId & 0xFFFFFF) << 8 | (id.chipIdHigh & 0xFF),
                  id.chipIdLow, 0x00040000u});
    // Each entry has its key in the top byte and a 24-bit value below, hence the masks: an
    // oversized value would corrupt the key. The first quadlet's upper half counts the entries
    // that follow, so adding one means raising it.
    const std::vector<uint8_t> unitDir = RomBytes(
        {0x00030000u, 0x12000000u | (id.vendorId & 0xFFFFFF), 0x13000000u | (id.unitSwVersion & 0xFFFFFF),
         0xD4000001u});
    const std::vector<uint8_t> unitDep = RomBytes(
        {0x00040000u, 0x40000000u | (id.commandRegsQuadlets & 0xFFFFFF), 0x81000003u, 0x82000006u,
         0x38000000u | (id.unitDependentValue & 0xFFFFFF)});
    const std::vector<uint8_t> vendor = Leaf(id.vendor);
    const std::vector<uint8_t> model = Leaf(id.model);

    *reply = input;
    struct Item {
        size_t sizeAt, addressAt;
        const std::vector<uint8_t>* bytes;
    };
    // Each row gives the offset of an item's size field, the offset of its address field, and the
    // bytes to deliver.
    const Item items[] = {{8, 16, &unitDir}, {36, 40, &unitDep}, {60, 64, &vendor}, {72, 80, &model}};
    for (const Item& item : items) {
        const uint32_t given = Le32(input, item.sizeAt);
        const uint64_t address = Le64(input, item.addressAt);
        // A buffer that is too small ends the request with an error, though items earlier in the
        // table may already have been written.
        if (address != 0 && given != 0) {
            if (given < item.bytes->size())
                return kErrorInsufficientBuffer;
            WriteAt(address, *item.bytes);
        }
        PutLe32(*reply, item.sizeAt, static_cast<uint32_t>(item.bytes->size()));
    }
    // The header has no size field in the block, so a caller that passes an address must provide
    // 24 bytes.
    if (Le64(input, 0) != 0)
        WriteAt(Le64(input, 0), header);
    // Fills two ranges with bytes that depend on position, such as 0xBA at 26 and 0xE0 at 48. They
    // stop just before the size fields at 36 and 60, which must survive.
    for (size_t i = 26; i < 36; ++i) (*reply)[i] = static_cast<uint8_t>(0xA0 + i);
    for (size_t i = 48; i < 60; ++i) (*reply)[i] = static_cast<uint8_t>(0xB0 + i);
    return 0;
}

uint32_t CamDriverSim::IsoResources(const std::vector<uint8_t>& input, uint32_t outputSize,
                                    std::vector<uint8_t>* reply)
{
    if (input.size() != 176 || outputSize < 176) {
        Fault("isochronous request of the wrong size");
        return kErrorInvalidParameter;
    }
    IsoRequestSeen r;
    r.word0 = Le32(input, 0);
    r.speedMask20 = Le32(input, 20);
    r.speedMask40 = Le32(input, 40);
    r.word64 = Le32(input, 64);
    r.value7 = Le32(input, 80);
    r.value8 = Le32(input, 84);
    r.word88 = Le32(input, 88);
    r.word92 = Le32(input, 92);
    r.word96 = Le32(input, 96);
    r.bytesPerTransfer = Le32(input, 112);
    r.word116 = Le32(input, 116);
    r.word120 = Le32(input, 120);
    r.packetSize = Le32(input, 124);
    r.transfersInFlight = Le32(input, 136);
    r.nodeField = Le16(input, 140);
    r.option = input[142];
    // Stored before the fields are checked, so a test can inspect a malformed request too.
    lastIso_ = r;
    ++isoRequests_;
    // The option's upper four bits must be the complement of its lower four: 0xA5 passes, 0x11
    // does not.
    if (r.word0 != 0xFFFFFFFFu || ((r.option >> 4) ^ (~r.option & 0xF)) != 0 || r.transfersInFlight == 0 ||
        r.bytesPerTransfer == 0)
        Fault("isochronous request with a malformed field");
    *reply = input;
    PutLe32(*reply, 4, channel_);
    PutLe32(*reply, 128, refuse_ ? 1 : 0);
    return 0;
}

void CamDriverSim::OnSubmit(const std::shared_ptr<SimRequest>& request)
{
    const uint32_t code = request->Code();
    if (code != kCodeStartStream && code != kCodeQueueTransfer && code != kCodeTransferData &&
        code != kCodeTransferHeader) {
        // Passed on before the mutex is taken: OnControl locks the same non-recursive mutex, so
        // holding it here would deadlock if the base class calls back into it.
        SimDevice::OnSubmit(request);
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    uint32_t error = 0;
    if (Injected(code, &error)) {
        request->Finish(error, 0);
        return;
    }
    const std::vector<uint8_t>& in = request->Input();
    switch (code) {
    case kCodeStartStream:
        // The channel is sent with its complement, so channel 5 needs bytes 0x05 and 0xFA. The
        // size is tested first, which keeps the indexing within the block.
        if (in.size() != 44 || in[10] != static_cast<uint8_t>(channel_) ||
            in[11] != static_cast<uint8_t>(~channel_))
            Fault("start block with a malformed channel");
        starts_.push_back(request);
        return;
    case kCodeTransferHeader:
        // A header of the wrong size is still queued, to keep its place in the pairing order.
        if (!in.empty() || request->OutputSize() != kGrabBlock)
            Fault("transfer header request of the wrong size");
        headers_.push_back(request);
        return;
    default:
        break;
    }
    // A transfer: the grab block names the buffer part and its length.
    if (in.size() != kGrabBlock) {
        Fault("transfer request whose grab block has the wrong size");
        request->Finish(kErrorInvalidParameter, 0);
        return;
    }
    // The size check above makes every fixed offset read from here on valid. Bad field values are
    // recorded, but the transfer is still queued.
    const uint32_t length = Le32(in, 32);
    const uint32_t flags = Le32(in, 28);
    if (length == 0 || (flags & 2) == 0 || in[38] != static_cast<uint8_t>(channel_) ||
        in[39] != static_cast<uint8_t>(~in[38]) || Le64(in, 16) == 0)
        Fault("grab block with a malformed field");
    Transfer t;
    t.data = request;
    if (code == kCodeTransferData) {
        if (request->OutputSize() != length)
            Fault("data request whose output is not the transfer length");
        // Pairing goes by arrival, oldest header first, so a header must be submitted before its
        // data request. The tags only verify the pairing: a mismatch is recorded and the pair is
        // kept.
        if (!headers_.empty()) {
            t.header = headers_.front();
            headers_.pop_front();
            if (t.header->Tag() != request->Tag())
                Fault("data request paired with the header of another transfer");
        }
    } else if (request->OutputSize() != kGrabBlock) {
        Fault("transfer request whose output is not a grab block");
    }
    transfers_.push_back(t);
    // Wakes both WaitPending and EmitFrame, which may be waiting for different conditions.
    changed_.notify_all();
}

// Only forgets the request, matching it by pointer; it is not finished here. A request can sit in
// any of the three queues, so all are searched.
void CamDriverSim::OnCancel(const std::shared_ptr<SimRequest>& request)
{
    std::lock_guard<std::mutex> lock(mutex_);
    starts_.erase(std::remove(starts_.begin(), starts_.end(), request), starts_.end());
    headers_.erase(std::remove(headers_.begin(), headers_.end(), request), headers_.end());
    for (auto it = transfers_.begin(); it != transfers_.end();) {
        // Cancelling a header alone leaves its data request pending, and its frame is then
        // delivered without one.
        if (it->header == request)
            it->header.reset();
        if (it->data == request) {
            // The header goes back to the front because it is older than those still waiting; at
            // the end it would be paired with the wrong data request.
            if (it->header)
                headers_.push_front(it->header);  // its header waits for a data request again
            it = transfers_.erase(it);
        } else {
            ++it;
        }
    }
    changed_.notify_all();
}

}  // namespace camdrvsim
