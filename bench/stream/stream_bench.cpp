// How fast the producer's GigE socket stream channel receives: a simulated camera in a process and
// network namespace of its own streams 5 MB Mono8 blocks over a veth; this process receives them
// into 16 buffers and hands every buffer straight back. For packet sizes 1500 and 9000, paced at
// 1 GbE and 10 GbE line rates and unpaced, with 0 %, 0.1 % and 1 % of first transmissions lost
// (packet resend on), it prints frames/s, MB/s, CPU seconds of this (receiving) process per GB,
// and frames lost or incomplete.
//   tests/run-in-netns build/bench/stream/stream_bench [seconds per run [packet [pacing [loss %]]]]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hal/include/HalStatus.h"
#include "hal/src/gigestreamcamera.h"
#include "hal/src/gvcpcodec.h"
#include "hal/src/gvspsocket.h"
#include "tests/support/netns.h"
#include "tools/gigesim/Camera.h"
#include "tools/gigesim/Registers.h"

using namespace std::chrono_literals;
namespace gs = tess::gigesim;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kHostIp = "10.98.0.1";
constexpr const char* kCamIp = "10.98.0.2";
constexpr uint32_t kWidth = 2560;
constexpr uint32_t kHeight = 2048;
constexpr uint32_t kImage = kWidth * kHeight;  // 5 MiB
constexpr uint32_t kBuffers = 16;
constexpr uint32_t kHeartbeatTimeout = 0x0938;

uint32_t NetAddress(const char* dotted)
{
    in_addr a{};
    inet_pton(AF_INET, dotted, &a);
    return a.s_addr;
}

struct Spec {
    uint32_t packet;
    uint64_t lineRate;  // bits per second on the wire; 0 unpaced
    const char* pacing;
    double loss;        // of first transmissions
};

// What the camera process reports when it ends.
struct CameraReport {
    uint64_t blocksSent = 0, packetsSent = 0, packetsLost = 0, packetsResent = 0, resendRequests = 0;
};

// The camera process: runs one simulated camera until the parent closes its pipe, then reports.
[[noreturn]] void CameraProcess(const std::string& netns, const Spec& spec, int toParent, int fromParent)
{
    CameraReport report;
    {
        gs::CameraConfig cfg;
        cfg.address = kCamIp;
        cfg.netns = netns;
        cfg.width = kWidth;
        cfg.height = kHeight;
        cfg.widthMax = 4096;
        cfg.packetSize = spec.packet;
        cfg.maxPacketSize = 9000;
        cfg.lineRateBps = spec.lineRate;
        cfg.resendRingBlocks = 32;
        cfg.streamFaults.lossFirst = spec.loss;
        cfg.streamFaults.seed = 99;
        gs::Camera camera(cfg);
        const char ready = 'R';
        if (write(toParent, &ready, 1) != 1)
            _exit(2);
        char c;
        while (read(fromParent, &c, 1) > 0) {
        }
        camera.StopAcquisition();
        const gs::Counters k = camera.GetCounters();
        report.blocksSent = k.blocksSent;
        report.packetsSent = k.packetsSent;
        report.packetsLost = k.packetsLost;
        report.packetsResent = k.packetsResent;
        report.resendRequests = k.resendRequests;
    }
    if (write(toParent, &report, sizeof report) != static_cast<ssize_t>(sizeof report))
        _exit(3);
    _exit(0);
}

// GVCP register writes from the host, acknowledged, with retries.
class GvcpWriter {
public:
    GvcpWriter()
    {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        to_.sin_family = AF_INET;
        to_.sin_port = htons(GVCP_PORT);
        to_.sin_addr.s_addr = NetAddress(kCamIp);
    }
    ~GvcpWriter() { close(fd_); }
    bool Write(uint32_t address, uint32_t value)
    {
        uint8_t cmd[32];
        uint8_t ack[64];
        for (int attempt = 0; attempt < 5; ++attempt) {
            const uint16_t id = ++id_;
            const size_t n = gvcp_build_writereg(cmd, sizeof cmd, id, address, &value, 1);
            sendto(fd_, cmd, n, 0, reinterpret_cast<const sockaddr*>(&to_), sizeof to_);
            pollfd p{fd_, POLLIN, 0};
            while (poll(&p, 1, 300) > 0) {
                const ssize_t got = recv(fd_, ack, sizeof ack, 0);
                GvcpAckHeader h{};
                if (got > 0 && gvcp_parse_ack_header(ack, static_cast<size_t>(got), &h) == GVCP_PARSE_OK &&
                    h.ackId == id)
                    return h.status == 0;
            }
        }
        return false;
    }

private:
    int fd_ = -1;
    sockaddr_in to_{};
    uint16_t id_ = 0;
};

class UdpResendSender : public GvspResendSender {
public:
    UdpResendSender()
    {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        to_.sin_family = AF_INET;
        to_.sin_port = htons(GVCP_PORT);
        to_.sin_addr.s_addr = NetAddress(kCamIp);
    }
    ~UdpResendSender() override { close(fd_); }
    uint32_t SendPacketResend(uint16_t channel, uint16_t blockId, uint32_t first, uint32_t last) override
    {
        uint8_t cmd[GVCP_PACKETRESEND_CMD_SIZE];
        const size_t n = gvcp_build_packetresend(cmd, sizeof cmd, ++id_, channel, blockId, first, last);
        return sendto(fd_, cmd, n, 0, reinterpret_cast<const sockaddr*>(&to_), sizeof to_) ==
                       static_cast<ssize_t>(n)
                   ? HAL_OK
                   : HAL_INVALID_DATA;
    }

private:
    int fd_ = -1;
    sockaddr_in to_{};
    uint16_t id_ = 0;
};

// The consumer: 16 buffers, each one back in the pool as soon as it is delivered; a few bytes of
// every complete frame are checked against the camera's pattern.
class Consumer : public GvspFrameSink {
public:
    Consumer()
    {
        for (uint32_t i = 0; i < kBuffers; ++i) {
            memory_.emplace_back(kImage);
            free_.push_back(i);
        }
    }
    bool TakeBuffer(GvspTarget* t) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (free_.empty())
            return false;
        const size_t i = free_.front();
        free_.pop_front();
        t->memory = memory_[i].data();
        t->capacity = kImage;
        t->cookie = reinterpret_cast<void*>(i);
        return true;
    }
    void BufferDone(const GvspTarget& t, const GvspFrameInfo& info) override
    {
        bool right = info.status == HAL_OK;
        for (uint32_t y = 0; right && y < kHeight; y += 511) {
            const uint32_t x = (y * 7) % kWidth;
            right = t.memory[static_cast<size_t>(y) * kWidth + x] == gs::PatternByte(x, y, info.blockId);
        }
        std::lock_guard<std::mutex> lock(mutex_);
        const auto now = Clock::now();
        if (delivered_ == 0)
            first_ = now;
        last_ = now;
        ++delivered_;
        if (info.status == HAL_OK)
            ++complete_;
        if (info.status == HAL_OK && !right)
            ++wrong_;
        bytes_ += info.bytesReceived;
        free_.push_back(reinterpret_cast<size_t>(t.cookie));
        done_.notify_all();
    }
    bool Wait(uint64_t frames, std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return done_.wait_for(lock, timeout, [&] { return delivered_ >= frames; });
    }
    struct Totals {
        uint64_t delivered, complete, wrong, bytes;
        double seconds;
    };
    Totals Get() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return {delivered_, complete_, wrong_, bytes_, std::chrono::duration<double>(last_ - first_).count()};
    }

private:
    mutable std::mutex mutex_;  // guards everything below
    std::condition_variable done_;
    std::vector<std::vector<uint8_t>> memory_;
    std::deque<size_t> free_;
    uint64_t delivered_ = 0, complete_ = 0, wrong_ = 0, bytes_ = 0;
    Clock::time_point first_, last_;
};

double CpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Row {
    Spec spec;
    Consumer::Totals got;
    double cpu;
    CameraReport camera;
    uint64_t rejected, resendRequests, timeouts;
    uint32_t socketBuffer;
    std::string counts;  // the receiver's non-zero counts
};

bool RunOne(const std::string& netns, const Spec& spec, double seconds, Row* row)
{
    int up[2], down[2];
    if (pipe(up) != 0 || pipe(down) != 0)
        return false;
    const pid_t child = fork();
    if (child == 0) {
        close(up[0]);
        close(down[1]);
        CameraProcess(netns, spec, up[1], down[0]);
    }
    close(up[1]);
    close(down[0]);
    char ready = 0;
    if (read(up[0], &ready, 1) != 1) {
        waitpid(child, nullptr, 0);
        return false;
    }

    GvspSocketReceiver rx;
    GvspSocketConfig cfg;
    cfg.hostAddress = NetAddress(kHostIp);
    cfg.cameraAddress = NetAddress(kCamIp);
    cfg.assembly.packetSize = spec.packet;
    cfg.assembly.imageSize = kImage;
    cfg.assembly.bufferCount = kBuffers;
    cfg.assembly.resend.enabled = true;
    Consumer consumer;
    UdpResendSender sender;
    GvcpWriter gvcp;
    // Control for the whole run (the heartbeat time-out is raised so that no heartbeat is needed).
    bool ok = rx.Open(cfg) == HAL_OK && gvcp.Write(GEV_REG_CCP, GEV_CCP_CONTROL) &&
              gvcp.Write(kHeartbeatTimeout, 600000) &&
              gvcp.Write(GevStreamRegister(0, GEV_REG_SCDA), ntohl(NetAddress(kHostIp))) &&
              gvcp.Write(GevStreamRegister(0, GEV_REG_SCP), rx.Port()) &&
              gvcp.Write(GevStreamRegister(0, GEV_REG_SCPS), spec.packet) && rx.Start(consumer, &sender) == HAL_OK;
    const double cpu0 = CpuSeconds();
    double cpu1 = cpu0;
    if (ok) {
        gvcp.Write(gs::reg::kAcquisitionStart, 1);
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        cpu1 = CpuSeconds();
        gvcp.Write(gs::reg::kAcquisitionStop, 1);
        // The block on its way and any late resend get their time.
        std::this_thread::sleep_for(500ms);
    }
    rx.Stop();
    row->spec = spec;
    row->got = consumer.Get();
    row->cpu = cpu1 - cpu0;
    row->rejected = rx.Counters().Rejected();
    row->resendRequests = rx.Counters().Get(GVSP_COUNT_RESEND_REQUESTS);
    row->timeouts = rx.Counters().Get(GVSP_COUNT_RESEND_TIMEOUTS);
    row->socketBuffer = rx.ReceiveBufferBytes();
    for (uint32_t k = 0; k < GVSP_COUNT_KINDS; ++k) {
        const uint64_t v = rx.Counters().Get(static_cast<GvspCount>(k));
        if (v != 0 && k != GVSP_COUNT_PAYLOAD_BYTES && k != GVSP_COUNT_PACKETS)
            row->counts += std::string(row->counts.empty() ? "" : ", ") + GvspCountName(static_cast<GvspCount>(k)) +
                           " " + std::to_string(v);
    }
    rx.Close();
    close(down[1]);
    const ssize_t got = read(up[0], &row->camera, sizeof row->camera);
    close(up[0]);
    waitpid(child, nullptr, 0);
    return ok && got == static_cast<ssize_t>(sizeof row->camera);
}

}  // namespace

int main(int argc, char** argv)
{
    if (!tess::test::InIsolatedNetwork()) {
        std::fprintf(stderr, "run it through tests/run-in-netns\n");
        return 77;
    }
    const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
    signal(SIGPIPE, SIG_IGN);
    tess::test::NetNamespace ns;
    tess::test::MakeVeth({nullptr, "sbh0", std::string(kHostIp) + "/24", ""},
                         {&ns, "sbc0", std::string(kCamIp) + "/24", ""}, 9000);
    const std::string netns = "/run/netns/" + ns.Name();

    std::vector<Spec> specs;
    for (const double loss : {0.0, 0.001, 0.01}) {
        specs.push_back({1500, 1000000000ull, "1 GbE", loss});
        specs.push_back({1500, 10000000000ull, "10 GbE", loss});
        specs.push_back({1500, 0, "unpaced", loss});
        specs.push_back({9000, 1000000000ull, "1 GbE", loss});
        specs.push_back({9000, 10000000000ull, "10 GbE", loss});
        specs.push_back({9000, 0, "unpaced", loss});
    }
    std::printf("5 MB Mono8 frames, 16 buffers, packet resend on; loss is of first transmissions.\n");
    std::printf("%-6s %-8s %6s %7s %9s %9s %9s %6s %6s %6s %8s\n", "packet", "pacing", "loss", "frames", "frames/s",
                "MB/s", "CPU s/GB", "lost", "incpl", "wrong", "resends");
    // Optional filters: packet size, then pacing ("1G", "10G", "unpaced"), then loss in percent.
    const uint32_t onlyPacket = argc > 2 ? static_cast<uint32_t>(std::atoi(argv[2])) : 0;
    const std::string onlyPacing = argc > 3 ? argv[3] : "";
    const double onlyLoss = argc > 4 ? std::atof(argv[4]) / 100 : -1;
    const bool verbose = std::getenv("STREAM_BENCH_VERBOSE") != nullptr;
    for (const auto& spec : specs) {
        if ((onlyPacket != 0 && spec.packet != onlyPacket) ||
            (!onlyPacing.empty() && std::string(spec.pacing).rfind(onlyPacing, 0) != 0) ||
            (onlyLoss >= 0 && std::abs(spec.loss - onlyLoss) > 1e-9))
            continue;
        Row r{};
        if (!RunOne(netns, spec, seconds, &r)) {
            std::printf("%-6u %-8s %5.1f%%  run failed\n", spec.packet, spec.pacing, spec.loss * 100);
            continue;
        }
        const double fps = r.got.seconds > 0 ? (r.got.delivered - 1) / r.got.seconds : 0;
        const double mbps = fps * kImage / 1e6;
        const double gb = r.got.bytes / 1e9;
        std::printf("%-6u %-8s %5.1f%% %7llu %9.1f %9.1f %9.3f %6llu %6llu %6llu %8llu\n", spec.packet, spec.pacing,
                    spec.loss * 100, static_cast<unsigned long long>(r.got.delivered), fps, mbps, gb > 0 ? r.cpu / gb : 0,
                    static_cast<unsigned long long>(r.camera.blocksSent - std::min(r.camera.blocksSent, r.got.delivered)),
                    static_cast<unsigned long long>(r.got.delivered - r.got.complete),
                    static_cast<unsigned long long>(r.got.wrong), static_cast<unsigned long long>(r.resendRequests));
        if (verbose)
            std::printf("       socket buffer %u bytes; delivered %llu, camera sent %llu blocks %llu packets, lost %llu, "
                        "resent %llu; %s\n",
                        r.socketBuffer, static_cast<unsigned long long>(r.got.delivered),
                        static_cast<unsigned long long>(r.camera.blocksSent),
                        static_cast<unsigned long long>(r.camera.packetsSent),
                        static_cast<unsigned long long>(r.camera.packetsLost),
                        static_cast<unsigned long long>(r.camera.packetsResent), r.counts.c_str());
        std::fflush(stdout);
    }
    return 0;
}
