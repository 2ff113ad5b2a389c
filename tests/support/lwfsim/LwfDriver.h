// A simulated GigE filter driver behind the simulated device I/O ("\\.\KdxLwf" or "\\.\KDXGIGE").
//
// It checks every request's code, direction and sizes with layout code of its own, keeps the image
// buffers handed over to it (their hand-over requests stay pending while it holds them), fills them
// on request of the test with a deterministic pixel pattern and answers one receive request per
// finished image with a completion record naming the buffer. A buffer it reported is filled again
// only after it was given back. Cancelled requests and closed handles are let go at once.
//
// Requests that break the layout are refused (invalid parameter) and kept in Faults(). It also
// answers the driver version handshake.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/sim/SimPlatform.h"

namespace tess::lwfsim {

namespace sim = tess::platform::sim;

// The request codes, as the driver knows them.
enum : uint32_t {
    kConfigure = 0x222000,
    kReadInfo = 0x222004,
    kHandOver = 0x22200A,
    kReceive = 0x22200C,
    kGiveBack = 0x222010,
    kQuery = 0x222014,
    kStatistics = 0x222018,
    kStop = 0x222040,
    kHandshake = 0x22218C,  // the driver version handshake
};
constexpr uint32_t kLwfVersion = 0x00060005;  // the version the handshake answers

// The configuration block as the driver reads it.
struct StreamConfig {
    uint32_t cameraAddress = 0;  // host order
    uint16_t hostPort = 0;       // host order
    uint32_t frameSize = 0;
    uint32_t packetsPerImage = 0;
    std::array<uint8_t, 62> resendFrame{};
    uint32_t imageTimeoutMs = 0;
    uint32_t resendTimeoutMs = 0;
    uint8_t resendEnabled = 0;
    uint32_t resendMaxPackets = 0;
};
StreamConfig ParseConfig(const std::vector<uint8_t>& block);  // 154 bytes
std::vector<uint8_t> BuildConfig(const StreamConfig& config);

// One image the driver finishes.
struct Frame {
    uint64_t blockId = 1;
    uint32_t status = 0;  // the image status the driver reports
    uint32_t width = 64;
    uint32_t height = 48;
    uint64_t pixelFormat = 0x01080001;
    uint32_t payloadType = 1;
    uint64_t timestamp = 0;
    uint32_t offsetX = 0, offsetY = 0, paddingX = 0, paddingY = 0;
    uint32_t hasChunkDataSize = 0, chunkDataSize = 0;
    // Bytes of the pattern written into the buffer (at most its size); all of width x height
    // when unset.
    std::optional<uint32_t> written;
    // The payload size reported; the bytes written when unset.
    std::optional<uint32_t> reportedPayload;
    // Big-endian JPEG height and width at bytes 158 and 160 of the buffer.
    std::optional<std::pair<uint16_t, uint16_t>> jpegSize;
};

// The completion record of one finished image (200 bytes).
std::vector<uint8_t> BuildReceiveInfo(uint64_t bufferAddress, const Frame& frame, uint32_t payload);

// The statistics block's counters the library reads (the driver keeps droppedImages itself).
struct Stats {
    uint64_t at20 = 0, missedPackets = 0, corruptedPackets = 0, at44 = 0;
    uint32_t at52 = 0;
    uint64_t at56 = 0;
    uint32_t at64 = 0;
    uint64_t incompleteImages = 0, droppedImages = 0, at84 = 0;
    uint32_t at92 = 0;
    uint64_t retransmittedPackets = 0, retransmitFailures = 0;
};
std::vector<uint8_t> BuildStats(const Stats& stats);  // 257 bytes

// The pixel pattern of an image: byte i of block b.
uint8_t PatternByte(uint64_t blockId, size_t i);
// The first byte of data[0, n) that differs from the pattern, or -1.
long PatternMismatch(const uint8_t* data, size_t n, uint64_t blockId);

class LwfDriver : public sim::SimDevice {
public:
    // Opens fail with error from now on (0: accepted again).
    void RefuseOpen(uint32_t error);
    // Requests of code fail with error from now on (0: answered again).
    void Fail(uint32_t code, uint32_t error);
    // Answers of code are cut to bytes from now on (a malformed reply); nullopt: whole again.
    void CutReply(uint32_t code, std::optional<uint32_t> bytes);
    void SetStats(const Stats& stats);

    // Fills the oldest buffer it may fill with the frame and reports it (to a pending receive, or to
    // the next one). Waits up to wait for a buffer; when none comes the image is dropped (counted
    // in the statistics) and the result is false.
    bool Deliver(const Frame& frame, std::chrono::milliseconds wait);
    // Reports an image in a buffer the driver never had.
    void DeliverStray(uint64_t address);
    // Lets go of the oldest buffer it holds by completing its hand-over request.
    bool CompleteHandOver();
    // Ends the oldest pending receive with error; false when none is pending.
    bool FailReceive(uint32_t error);

    // The last configuration and raw block of the stream that opened last, if any.
    std::optional<StreamConfig> Config() const;
    std::vector<uint8_t> RawConfig() const;
    size_t HeldBuffers() const;       // hand-over requests pending
    size_t FillableBuffers() const;   // of those, the ones not reported or given back since
    size_t PendingReceives() const;
    // The nice value of the thread that asked for the last receive (nullopt before the first).
    std::optional<int> ReceiverNice() const;
    uint32_t StopRequests() const;
    uint32_t Opens() const;
    std::vector<std::string> Faults() const;
    platform::OpenParams LastOpen() const;

    uint32_t OnOpen(uint64_t handle, const platform::OpenParams& params) override;
    uint32_t OnControl(uint64_t handle, uint32_t code, const std::vector<uint8_t>& input, uint32_t outputSize,
                       std::vector<uint8_t>* reply) override;
    void OnSubmit(const std::shared_ptr<sim::SimRequest>& request) override;
    void OnCancel(const std::shared_ptr<sim::SimRequest>& request) override;
    void OnClose(uint64_t handle) override;

private:
    struct Stream {
        bool configured = false;
        bool stopped = false;
        std::map<uint64_t, std::shared_ptr<sim::SimRequest>> held;  // by buffer address
        std::deque<uint64_t> fillable;                               // addresses, oldest first
        std::deque<std::shared_ptr<sim::SimRequest>> receives;
        std::deque<std::vector<uint8_t>> finished;  // completion records waiting for a receive
    };
    // The stream images go to: the configured stream opened last. Caller holds mutex_.
    Stream* Target();
    void Report(Stream& s, std::vector<uint8_t> record);  // caller holds mutex_
    void Fault(const std::string& what);                  // caller holds mutex_
    std::vector<uint8_t> Cut(uint32_t code, std::vector<uint8_t> reply) const;

    mutable std::mutex mutex_;  // guards everything below and every write into a held request
    std::condition_variable changed_;
    std::map<uint64_t, Stream> streams_;  // by handle
    uint64_t lastConfigured_ = 0;
    std::optional<StreamConfig> config_;
    std::vector<uint8_t> rawConfig_;
    std::map<uint32_t, uint32_t> failures_;
    std::map<uint32_t, uint32_t> cuts_;
    Stats stats_;
    uint32_t openError_ = 0;
    uint32_t stops_ = 0;
    uint32_t opens_ = 0;
    std::optional<int> receiverNice_;
    platform::OpenParams lastOpen_;
    std::vector<std::string> faults_;
};

}  // namespace tess::lwfsim
