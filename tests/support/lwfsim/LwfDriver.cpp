/*
 * Plays the kernel side of image streaming for tests: requests arrive through OnOpen, OnControl,
 * OnSubmit, OnCancel and OnClose, while the test steers the outcome with calls such as Deliver and
 * Fail. A hand-over puts a buffer address into both held and fillable, Deliver takes it out of
 * fillable, and a give-back returns it there. Completion records and receive requests meet in
 * Report and OnSubmit, and whichever comes first waits in a queue. An image needs an open, a
 * configure and a hand-over on the same handle first. One mutex guards this state, and changed_
 * wakes a Deliver that waits for a buffer.
 */
#include "tests/support/lwfsim/LwfDriver.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace tess::lwfsim {

namespace {

namespace tp = tess::platform;

// The driver's own little-endian and network-order field access.
void PutLe(std::vector<uint8_t>& b, size_t at, uint64_t v, size_t width)
{
    // Writes the low width bytes, lowest first, so 0x1234 with width 2 becomes 34 12. There is no
    // bounds check: the caller sizes b, and width may be at most 8.
    for (size_t k = 0; k < width; ++k)
        b[at + k] = static_cast<uint8_t>(v >> (8 * k));
}
uint64_t GetLe(const std::vector<uint8_t>& b, size_t at, size_t width)
{
    uint64_t v = 0;
    // Each byte is widened to 64 bits before the shift, because a shift of 32 or more on a
    // promoted int would be undefined.
    for (size_t k = 0; k < width; ++k)
        v |= uint64_t{b[at + k]} << (8 * k);
    return v;
}
uint64_t GetBe(const std::vector<uint8_t>& b, size_t at, size_t width)
{
    uint64_t v = 0;
    for (size_t k = 0; k < width; ++k)
        v = (v << 8) | b[at + k];
    return v;
}

// OnControl and OnSubmit compare request sizes with these for equality, so a block that is one
// byte longer or shorter is refused.
constexpr size_t kConfigSize = 154;
constexpr size_t kRecordSize = 200;
constexpr size_t kBlockSize = 257;

}  // namespace

StreamConfig ParseConfig(const std::vector<uint8_t>& b)
{
    StreamConfig c;
    // A block of another size gives a default StreamConfig, which keeps the fixed offsets below
    // inside the vector.
    if (b.size() != kConfigSize)
        return c;
    // Address and port are in network order, the other integers little-endian. Port bytes 12 34
    // read as 0x1234, whereas frame size bytes 34 12 00 00 read as that same value.
    c.cameraAddress = static_cast<uint32_t>(GetBe(b, 0, 4));
    c.hostPort = static_cast<uint16_t>(GetBe(b, 4, 2));
    c.frameSize = static_cast<uint32_t>(GetLe(b, 6, 4));
    c.packetsPerImage = static_cast<uint32_t>(GetLe(b, 10, 4));
    // The frame fills bytes 14 to 75 and the next field starts at 77, so the fields from there on
    // are unaligned and byte 76 is not read.
    std::memcpy(c.resendFrame.data(), b.data() + 14, c.resendFrame.size());
    c.imageTimeoutMs = static_cast<uint32_t>(GetLe(b, 77, 4));
    c.resendTimeoutMs = static_cast<uint32_t>(GetLe(b, 81, 4));
    c.resendEnabled = b[85];
    c.resendMaxPackets = static_cast<uint32_t>(GetLe(b, 86, 4));
    return c;
}

std::vector<uint8_t> BuildConfig(const StreamConfig& c)
{
    // The inverse of ParseConfig for the fields it knows. Bytes without a field, such as 76 and
    // those from 90 on, stay zero.
    std::vector<uint8_t> b(kConfigSize, 0);
    for (size_t k = 0; k < 4; ++k)
        b[k] = static_cast<uint8_t>(c.cameraAddress >> (24 - 8 * k));
    b[4] = static_cast<uint8_t>(c.hostPort >> 8);
    b[5] = static_cast<uint8_t>(c.hostPort);
    PutLe(b, 6, c.frameSize, 4);
    PutLe(b, 10, c.packetsPerImage, 4);
    std::memcpy(b.data() + 14, c.resendFrame.data(), c.resendFrame.size());
    PutLe(b, 77, c.imageTimeoutMs, 4);
    PutLe(b, 81, c.resendTimeoutMs, 4);
    b[85] = c.resendEnabled;
    PutLe(b, 86, c.resendMaxPackets, 4);
    return b;
}

std::vector<uint8_t> BuildReceiveInfo(uint64_t address, const Frame& f, uint32_t payload)
{
    // Starts from zeros so that the gaps between fields, for example bytes 28 to 31, have a
    // defined content.
    std::vector<uint8_t> b(kRecordSize, 0);
    PutLe(b, 0, address, 8);
    PutLe(b, 8, f.status, 4);
    // The 64-bit block id is split: the low half goes here and the high half to offset 88. Id
    // 0x100000002 gives 2 here and 1 there.
    PutLe(b, 12, f.blockId & 0xFFFFFFFFu, 4);
    PutLe(b, 16, f.timestamp, 8);
    PutLe(b, 24, f.payloadType, 4);
    PutLe(b, 32, f.pixelFormat, 8);
    PutLe(b, 40, f.width, 4);
    PutLe(b, 48, f.height, 4);
    PutLe(b, 56, f.offsetX, 4);
    PutLe(b, 60, f.offsetY, 4);
    PutLe(b, 64, f.paddingX, 4);
    PutLe(b, 68, f.paddingY, 4);
    PutLe(b, 72, payload, 4);
    PutLe(b, 80, f.hasChunkDataSize, 4);
    PutLe(b, 84, f.chunkDataSize, 4);
    PutLe(b, 88, f.blockId >> 32, 4);
    return b;
}

std::vector<uint8_t> BuildStats(const Stats& s)
{
    // Offsets without a counter stay zero, among them the long stretch from 96 to 232.
    std::vector<uint8_t> b(kBlockSize, 0);
    PutLe(b, 20, s.at20, 8);
    PutLe(b, 28, s.missedPackets, 8);
    PutLe(b, 36, s.corruptedPackets, 8);
    PutLe(b, 44, s.at44, 8);
    PutLe(b, 52, s.at52, 4);
    PutLe(b, 56, s.at56, 8);
    PutLe(b, 64, s.at64, 4);
    PutLe(b, 68, s.incompleteImages, 8);
    PutLe(b, 76, s.droppedImages, 8);
    PutLe(b, 84, s.at84, 8);
    PutLe(b, 92, s.at92, 4);
    PutLe(b, 233, s.retransmittedPackets, 8);
    PutLe(b, 241, s.retransmitFailures, 8);
    return b;
}

uint8_t PatternByte(uint64_t blockId, size_t i)
{
    // i * 7 alone repeats after 256 bytes, so i >> 9 shifts the pattern by one every 512 bytes:
    // for block 1, byte 0 is 14 and byte 512 is 15. The high half of the id has a term of its own
    // because blockId * 13 loses it when cut to a byte.
    return static_cast<uint8_t>(i * 7 + (i >> 9) + blockId * 13 + (blockId >> 32) * 5 + 1);
}

long PatternMismatch(const uint8_t* data, size_t n, uint64_t blockId)
{
    // Stops at the first difference; with n equal to 0 nothing is compared and the result is -1.
    for (size_t i = 0; i < n; ++i)
        if (data[i] != PatternByte(blockId, i))
            return static_cast<long>(i);
    return -1;
}

// ---- The driver ----------------------------------------------------------------------------

void LwfDriver::RefuseOpen(uint32_t error)
{
    std::lock_guard<std::mutex> lock(mutex_);
    openError_ = error;
}

void LwfDriver::Fail(uint32_t code, uint32_t error)
{
    // OnControl and OnSubmit look here before they check handle or layout, so a request failed
    // this way leaves no entry in Faults(). Receives already pending are not affected; FailReceive
    // ends those.
    std::lock_guard<std::mutex> lock(mutex_);
    if (error == 0)
        failures_.erase(code);
    else
        failures_[code] = error;
}

void LwfDriver::CutReply(uint32_t code, std::optional<uint32_t> bytes)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (bytes)
        cuts_[code] = *bytes;
    else
        cuts_.erase(code);
}

void LwfDriver::SetStats(const Stats& stats)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The drops counted so far are added to the new value instead of being overwritten. After 3
    // drops, setting droppedImages to 2 reports 5.
    const uint64_t dropped = stats_.droppedImages;
    stats_ = stats;
    stats_.droppedImages += dropped;
}

std::vector<uint8_t> LwfDriver::Cut(uint32_t code, std::vector<uint8_t> reply) const
{
    // A cut only shortens: a limit at or above the reply's size leaves it whole. The caller holds
    // mutex_.
    auto it = cuts_.find(code);
    if (it != cuts_.end() && it->second < reply.size())
        reply.resize(it->second);
    return reply;
}

LwfDriver::Stream* LwfDriver::Target()
{
    // Images follow the handle configured last. Once that handle is closed the result is null,
    // even if another configured stream is still open. The pointer may be used only while mutex_
    // stays held, since OnClose erases the entry.
    auto it = streams_.find(lastConfigured_);
    return it == streams_.end() || !it->second.configured ? nullptr : &it->second;
}

void LwfDriver::Report(Stream& s, std::vector<uint8_t> record)
{
    // The cut is applied when the image is reported, so a record that waits in finished keeps the
    // length it got here.
    record = Cut(kReceive, std::move(record));
    // Records queue only when no receive is pending, and OnSubmit queues a receive only when no
    // record waits. One of the two queues is therefore empty at any time, and records go out in
    // the order they were reported.
    if (s.receives.empty()) {
        s.finished.push_back(std::move(record));
        return;
    }
    auto receive = s.receives.front();
    s.receives.pop_front();
    receive->Complete(tp::kErrorSuccess, record);
}

void LwfDriver::Fault(const std::string& what)
{
    faults_.push_back(what);
}

bool LwfDriver::Deliver(const Frame& f, std::chrono::milliseconds wait)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // Runs with mutex_ held and looks the stream up anew each time, because it may be closed or
    // replaced by another one during the wait.
    auto ready = [&] {
        Stream* s = Target();
        return s != nullptr && !s->stopped && !s->fillable.empty();
    };
    // A stopped stream counts as having no buffer, so the image is dropped after the wait unless a
    // hand-over or a new configuration lifts the stop in time.
    if (!changed_.wait_for(lock, wait, ready)) {
        ++stats_.droppedImages;
        return false;
    }
    // The lock has been held since ready() succeeded, so Target() cannot be null here. It stays
    // held until the report, so a cancel cannot take the buffer away in the middle of the write.
    Stream& s = *Target();
    const uint64_t address = s.fillable.front();
    // Leaving fillable while staying in held is what marks the buffer as reported; kGiveBack
    // relies on that.
    s.fillable.pop_front();
    auto& buffer = s.held.at(address);
    const uint32_t capacity = buffer->OutputSize();
    // Widened before the multiplication so that large dimensions do not wrap at 32 bits. This
    // counts one byte per pixel whatever the pixel format: the default 64 x 48 gives 3072.
    const uint64_t image = uint64_t{f.width} * f.height;
    const uint32_t written = static_cast<uint32_t>(std::min<uint64_t>(f.written.value_or(image), capacity));
    std::vector<uint8_t> pixels(written);
    for (size_t i = 0; i < written; ++i)
        pixels[i] = PatternByte(f.blockId, i);
    // Bytes 158 to 161 are patched over the pattern, so at least 162 bytes must have been written.
    // A first value of 480 (0x01E0) becomes 01 E0. PatternMismatch on such an image can stop at
    // these bytes.
    if (f.jpegSize && written >= 162) {
        pixels[158] = static_cast<uint8_t>(f.jpegSize->first >> 8);
        pixels[159] = static_cast<uint8_t>(f.jpegSize->first);
        pixels[160] = static_cast<uint8_t>(f.jpegSize->second >> 8);
        pixels[161] = static_cast<uint8_t>(f.jpegSize->second);
    }
    buffer->WriteOutput(0, pixels.data(), written);
    // The reported payload may differ from the bytes written, which lets a test announce more or
    // less than the buffer received.
    Report(s, BuildReceiveInfo(address, f, f.reportedPayload.value_or(written)));
    return true;
}

void LwfDriver::DeliverStray(uint64_t address)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Takes nothing out of fillable or held, so the buffer counts stay as they are. Without a
    // configured stream nothing happens.
    if (Stream* s = Target())
        Report(*s, BuildReceiveInfo(address, Frame{}, 0));
}

bool LwfDriver::CompleteHandOver()
{
    std::lock_guard<std::mutex> lock(mutex_);
    Stream* s = Target();
    if (s == nullptr || s->held.empty())
        return false;
    // held is ordered by address, so this picks the lowest one. The request is copied first, so
    // that it outlives its map entry until Finish.
    auto it = s->held.begin();
    auto request = it->second;
    const uint64_t address = it->first;
    s->held.erase(it);
    // An address left in fillable without its entry in held would make held.at() throw in a later
    // Deliver.
    s->fillable.erase(std::remove(s->fillable.begin(), s->fillable.end(), address), s->fillable.end());
    request->Finish(tp::kErrorSuccess, 0);
    return true;
}

bool LwfDriver::FailReceive(uint32_t error)
{
    std::lock_guard<std::mutex> lock(mutex_);
    Stream* s = Target();
    if (s == nullptr || s->receives.empty())
        return false;
    auto receive = s->receives.front();
    s->receives.pop_front();
    receive->Finish(error, 0);
    return true;
}

std::optional<StreamConfig> LwfDriver::Config() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Describes the last accepted kConfigure on any handle and remains after that stream is
    // closed.
    return config_;
}

std::vector<uint8_t> LwfDriver::RawConfig() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return rawConfig_;
}

size_t LwfDriver::HeldBuffers() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Sums over all open streams, not just the one that images go to.
    size_t n = 0;
    for (const auto& [handle, s] : streams_)
        n += s.held.size();
    return n;
}

size_t LwfDriver::FillableBuffers() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const auto& [handle, s] : streams_)
        n += s.fillable.size();
    return n;
}

std::optional<int> LwfDriver::ReceiverNice() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return receiverNice_;
}

size_t LwfDriver::PendingReceives() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const auto& [handle, s] : streams_)
        n += s.receives.size();
    return n;
}

uint32_t LwfDriver::StopRequests() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return stops_;
}

uint32_t LwfDriver::Opens() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return opens_;
}

std::vector<std::string> LwfDriver::Faults() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return faults_;
}

tp::OpenParams LwfDriver::LastOpen() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return lastOpen_;
}

uint32_t LwfDriver::OnOpen(uint64_t handle, const tp::OpenParams& params)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // A refused open returns before anything is recorded: it is neither counted nor visible in
    // LastOpen(), and its handle gets no stream.
    if (openError_ != 0)
        return openError_;
    lastOpen_ = params;
    // Unexpected parameters are noted but the open still succeeds. The text shows decimal numbers,
    // so access 0x100080 would read 1048704.
    if (params.access != 0x100080u || params.share != 3)
        Fault("open with access " + std::to_string(params.access) + ", share " + std::to_string(params.share));
    ++opens_;
    // Creates the empty stream; without an entry, requests on this handle end with an invalid
    // handle error.
    streams_[handle];
    return tp::kErrorSuccess;
}

uint32_t LwfDriver::OnControl(uint64_t handle, uint32_t code, const std::vector<uint8_t>& input,
                              uint32_t outputSize, std::vector<uint8_t>* reply)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto failure = failures_.find(code);
    if (failure != failures_.end())
        return failure->second;
    auto sit = streams_.find(handle);
    if (sit == streams_.end())
        return tp::kErrorInvalidHandle;
    Stream& s = sit->second;
    // Both sizes must match exactly. A mismatch is recorded here, so the cases below only have to
    // return the error.
    auto layout = [&](size_t in, size_t out) {
        if (input.size() == in && outputSize == out)
            return true;
        Fault("request " + std::to_string(code) + " with " + std::to_string(input.size()) + " bytes in, " +
              std::to_string(outputSize) + " out");
        return false;
    };
    switch (code) {
    case kConfigure:
        if (!layout(kConfigSize, 0))
            return tp::kErrorInvalidParameter;
        // Buffers already handed over stay with the stream; a new configuration only lifts a stop
        // and makes this handle the target. The notification lets a waiting Deliver look again.
        s.configured = true;
        s.stopped = false;
        lastConfigured_ = handle;
        rawConfig_ = input;
        config_ = ParseConfig(input);
        changed_.notify_all();
        return tp::kErrorSuccess;
    case kReadInfo: {
        if (!layout(0, kBlockSize))
            return tp::kErrorInvalidParameter;
        std::vector<uint8_t> info(kBlockSize, 0);
        // Gives recognisable content: bytes 0 and 1 are C0 and C1, and byte 256 is C0 again
        // because the value is cut to 8 bits.
        for (size_t i = 0; i < info.size(); ++i)
            info[i] = static_cast<uint8_t>(0xC0 ^ i);
        *reply = Cut(code, std::move(info));
        return tp::kErrorSuccess;
    }
    case kGiveBack: {
        if (!layout(8, 0))
            return tp::kErrorInvalidParameter;
        const uint64_t address = GetLe(input, 0, 8);
        // Only a buffer it holds and has reported comes back.
        if (s.held.count(address) == 0 ||
            std::find(s.fillable.begin(), s.fillable.end(), address) != s.fillable.end())
            return tp::kErrorInvalidParameter;
        // Joins at the back, so buffers are filled in the order they came back. A second give-back
        // before the next image is refused by the check above.
        s.fillable.push_back(address);
        changed_.notify_all();
        return tp::kErrorSuccess;
    }
    case kQuery: {
        if (!layout(4, 2))
            return tp::kErrorInvalidParameter;
        const uint32_t v = static_cast<uint32_t>(GetLe(input, 0, 4));
        std::vector<uint8_t> answer(2);
        // The answer depends on the low 16 bits of the input: 1 gives 0x5A5B, sent as 5B 5A.
        PutLe(answer, 0, (v ^ 0x5A5Au) & 0xFFFF, 2);
        *reply = Cut(code, std::move(answer));
        return tp::kErrorSuccess;
    }
    case kStatistics:
        if (!layout(0, kBlockSize))
            return tp::kErrorInvalidParameter;
        *reply = Cut(code, BuildStats(stats_));
        return tp::kErrorSuccess;
    case kHandshake: {
        // The version handshake: "KDHR", the block size, then the driver's version in the answer.
        if (!layout(12, 12) || GetLe(input, 0, 4) != 0x4B444852u || GetLe(input, 4, 4) != 12)
            return tp::kErrorInvalidParameter;
        // Echoes the request's first 8 bytes and replaces the last 4 with the version.
        std::vector<uint8_t> answer(input);
        PutLe(answer, 8, kLwfVersion, 4);
        *reply = answer;
        return tp::kErrorSuccess;
    }
    case kStop:
        if (!layout(0, 0))
            return tp::kErrorInvalidParameter;
        // Held buffers and pending receives are kept. No notification is needed, since a stop
        // cannot make a waiting Deliver ready.
        s.stopped = true;
        ++stops_;
        return tp::kErrorSuccess;
    default:
        Fault("unknown request " + std::to_string(code));
        return tp::kErrorInvalidFunction;
    }
}

void LwfDriver::OnSubmit(const std::shared_ptr<sim::SimRequest>& r)
{
    std::unique_lock<std::mutex> lock(mutex_);
    auto failure = failures_.find(r->Code());
    if (failure != failures_.end()) {
        r->Finish(failure->second, 0);
        return;
    }
    auto sit = streams_.find(r->Handle());
    if (sit == streams_.end()) {
        r->Finish(tp::kErrorInvalidHandle, 0);
        return;
    }
    Stream& s = sit->second;
    switch (r->Code()) {
    case kHandOver:
        if (!r->Input().empty() || r->OutputSize() == 0 || !s.configured) {
            Fault("hand-over of " + std::to_string(r->OutputSize()) + " bytes on a stream " +
                  (s.configured ? "configured" : "not configured"));
            r->Finish(tp::kErrorInvalidParameter, 0);
            return;
        }
        // The request is stored unfinished: it stays pending while the driver holds the buffer,
        // and Deliver writes through it. A hand-over also lifts an earlier stop.
        s.held[r->OutputAddress()] = r;
        s.fillable.push_back(r->OutputAddress());
        s.stopped = false;
        changed_.notify_all();
        return;
    case kReceive:
        // Requests are submitted on the asking thread.
        receiverNice_ = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
        if (!r->Input().empty() || r->OutputSize() != kRecordSize) {
            Fault("receive with " + std::to_string(r->OutputSize()) + " bytes out");
            r->Finish(tp::kErrorInvalidParameter, 0);
            return;
        }
        // An image finished before this receive arrived is answered at once, oldest first.
        if (!s.finished.empty()) {
            auto record = std::move(s.finished.front());
            s.finished.pop_front();
            r->Complete(tp::kErrorSuccess, record);
            return;
        }
        s.receives.push_back(r);
        return;
    default:
        // The base class calls OnControl, which locks mutex_ again; std::mutex is not recursive,
        // so keeping the lock would deadlock.
        lock.unlock();
        SimDevice::OnSubmit(r);  // answered at once through OnControl
    }
}

void LwfDriver::OnCancel(const std::shared_ptr<sim::SimRequest>& r)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto sit = streams_.find(r->Handle());
    if (sit == streams_.end())
        return;
    Stream& s = sit->second;
    // The request may be a receive or a hand-over, so both places are searched.
    s.receives.erase(std::remove(s.receives.begin(), s.receives.end(), r), s.receives.end());
    auto it = s.held.find(r->OutputAddress());
    // Comparing the request as well as the address keeps a newer hand-over of the same buffer when
    // an older request is cancelled.
    if (it != s.held.end() && it->second == r) {
        s.held.erase(it);
        s.fillable.erase(std::remove(s.fillable.begin(), s.fillable.end(), r->OutputAddress()), s.fillable.end());
    }
}

void LwfDriver::OnClose(uint64_t handle)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Drops the stream with its buffers, receives and unread records, without finishing the
    // requests here. A Deliver that was waiting on it wakes and finds no target.
    streams_.erase(handle);
    changed_.notify_all();
}

}  // namespace tess::lwfsim
