// How fast the producer streams from a GigE Vision camera through the GenTL API: a simulated
// camera in a process and network namespace of its own sends 5 MB Mono8 blocks over a veth; this
// process, a GenTL consumer, opens the system, the interface, the device with control access and
// its data stream, announces and queues 16 buffers, and takes every new buffer and queues it
// again. For packet sizes 1500 and 9000, paced at 1 GbE and 10 GbE line rates and unpaced, with
// 0 %, 0.1 % and 1 % of first transmissions lost (packet resend on), it prints frames/s, MB/s, CPU
// seconds of this (receiving) process per GB, and frames lost or incomplete.
//   tests/run-in-netns build/bench/stream/stream_bench [seconds per run [packet [pacing [loss %]]]]
// STREAM_BENCH_VERBOSE=1 adds the receive path's counts to every row.
#include <arpa/inet.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/consumer.h"
#include "gentl/include/TessarineGenTL.h"
#include "hal/include/HalGigE.h"
#include "hal/include/HalGigEStream.h"
#include "hal/include/HalUtilities.h"
#include "hal/src/gigestreamcamera.h"
#include "hal/src/gvspassembler.h"
#include "platform/ConfigStore.h"
#include "platform/sim/SimPlatform.h"
#include "tests/support/netns.h"
#include "tools/gigesim/Camera.h"
#include "tools/gigesim/Registers.h"

using namespace std::chrono_literals;
using namespace GenTL;
namespace gs = tess::gigesim;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kHostIp = "10.98.0.1";
constexpr const char* kCamIp = "10.98.0.2";
constexpr uint32_t kWidth = 2560;
constexpr uint32_t kHeight = 2048;
constexpr uint32_t kImage = kWidth * kHeight;  // 5 MiB
constexpr uint32_t kBuffers = 16;

struct RunSetup {
    uint32_t packet;
    uint64_t lineRate;  // bits per second on the wire; 0 unpaced
    const char* pacing;
    double loss;        // of first transmissions
};

// ---- The camera process ------------------------------------------------------------------------

struct Command {
    enum Kind : uint32_t { kConfigure, kReport, kQuit } kind;
    uint64_t lineRate;
    double loss;
};
struct CameraReport {
    uint64_t blocksSent = 0, packetsSent = 0, packetsLost = 0, packetsResent = 0, resendRequests = 0;
};

// Runs one simulated camera for the whole benchmark; the parent reconfigures it and asks for its
// counts through the pipes.
[[noreturn]] void CameraProcess(const std::string& netns, int toParent, int fromParent)
{
    {
        gs::CameraConfig cfg;
        cfg.address = kCamIp;
        cfg.netns = netns;
        cfg.serial = "98000001";
        cfg.width = kWidth;
        cfg.height = kHeight;
        cfg.widthMax = 4096;
        cfg.packetSize = 1500;
        cfg.maxPacketSize = 9000;
        cfg.resendRingBlocks = 32;
        cfg.heartbeatTimeoutMs = 10000;
        gs::Camera camera(cfg);
        Command c{};
        while (read(fromParent, &c, sizeof c) == static_cast<ssize_t>(sizeof c) && c.kind != Command::kQuit) {
            CameraReport r;
            if (c.kind == Command::kConfigure) {
                camera.SetLineRate(c.lineRate);
                gs::StreamFaults f;
                f.lossFirst = c.loss;
                f.seed = 99;
                camera.SetStreamFaults(f);
            } else {
                camera.WaitStreamIdle(5s);
                const gs::Counters k = camera.GetCounters();
                r = {k.blocksSent, k.packetsSent, k.packetsLost, k.packetsResent, k.resendRequests};
            }
            if (write(toParent, &r, sizeof r) != static_cast<ssize_t>(sizeof r))
                break;
        }
    }
    _exit(0);
}

class CameraProcessLink {
public:
    explicit CameraProcessLink(const std::string& netns)
    {
        if (pipe(up_) != 0 || pipe(down_) != 0)
            return;
        child_ = fork();
        if (child_ == 0) {
            close(up_[0]);
            close(down_[1]);
            CameraProcess(netns, up_[1], down_[0]);
        }
        close(up_[1]);
        close(down_[0]);
    }
    ~CameraProcessLink()
    {
        Command q{Command::kQuit, 0, 0};
        if (write(down_[1], &q, sizeof q) < 0) {
        }
        close(down_[1]);
        close(up_[0]);
        if (child_ > 0)
            waitpid(child_, nullptr, 0);
    }
    bool Ask(const Command& c, CameraReport* r)
    {
        return write(down_[1], &c, sizeof c) == static_cast<ssize_t>(sizeof c) &&
               read(up_[0], r, sizeof *r) == static_cast<ssize_t>(sizeof *r);
    }

private:
    int up_[2] = {-1, -1}, down_[2] = {-1, -1};
    pid_t child_ = -1;
};

// ---- The consumer ------------------------------------------------------------------------------

#define CHECK(call) BENCH_CHECK(call)
using tess::bench::CpuSeconds;

// The opened modules of one camera, and its HAL record for the receive path's counts.
struct Consumer : tess::bench::Consumer {
    uint64_t halCamera = 0;

    bool Open()
    {
        if (!tess::bench::Consumer::Open(kImage, kBuffers))
            return false;
        std::vector<uint64_t> handles(16);
        uint32_t count = 16, second = 0;
        if (HAL_GigEGetCamerasFromInterface(handles.data(), &count, nullptr, &second, nullptr) == HAL_OK) {
            for (uint32_t i = 0; i < count; ++i) {
                if (halCamera == 0)
                    halCamera = handles[i];
                else
                    HAL_GigEFreeCamera(handles[i]);
            }
        }
        return true;
    }
    void Close()
    {
        if (halCamera != 0)
            HAL_GigEFreeCamera(halCamera);
        tess::bench::Consumer::Close();
    }
};

struct Totals {
    uint64_t delivered = 0, complete = 0, wrong = 0, bytes = 0;
    double seconds = 0, cpu = 0;
};

// One run: the camera streams for `seconds`; every buffer is taken, spot-checked and queued again.
bool RunOne(Consumer& c, CameraProcessLink& camera, const RunSetup& setup, double seconds, Totals* t,
            CameraReport* before, CameraReport* after, std::string* counts)
{
    CameraReport ignored;
    if (!camera.Ask({Command::kConfigure, setup.lineRate, setup.loss}, &ignored) ||
        !camera.Ask({Command::kReport, 0, 0}, before))
        return false;
    if (!c.WriteRemote(GevStreamRegister(0, GEV_REG_SCPS), setup.packet))
        return false;
    CHECK(DSFlushQueue(c.stream, ACQ_QUEUE_ALL_DISCARD));
    for (BUFFER_HANDLE b : c.buffers)
        CHECK(DSQueueBuffer(c.stream, b));
    CHECK(DSStartAcquisition(c.stream, ACQ_START_FLAGS_DEFAULT, 0xFFFFFFFFFFFFFFFFull));
    const double cpu0 = CpuSeconds();
    if (!c.WriteRemote(gs::reg::kAcquisitionStart, 1))
        return false;
    const auto start = Clock::now();
    const auto stopAt = start + std::chrono::duration<double>(seconds);
    Clock::time_point first{}, last{};
    bool stopped = false;
    double cpu1 = cpu0;
    for (;;) {
        const auto now = Clock::now();
        if (!stopped && now >= stopAt) {
            cpu1 = CpuSeconds();
            c.WriteRemote(gs::reg::kAcquisitionStop, 1);
            stopped = true;
        }
        uint8_t raw[16] = {};
        size_t size = sizeof raw;
        // After the stop, whatever is still on its way (a late resend) gets half a second.
        if (EventGetData(c.event, raw, &size, stopped ? 500 : 1000) != GC_ERR_SUCCESS) {
            if (stopped)
                break;
            continue;
        }
        BUFFER_HANDLE b = nullptr;
        std::memcpy(&b, raw, sizeof b);
        const bool incomplete = c.Info(b, BUFFER_INFO_IS_INCOMPLETE) != 0;
        if (!stopped) {
            if (t->delivered == 0)
                first = Clock::now();
            last = Clock::now();
        }
        ++t->delivered;
        if (!incomplete) {
            ++t->complete;
            const auto* base = reinterpret_cast<const uint8_t*>(c.Info(b, BUFFER_INFO_BASE));
            const uint64_t frame = c.Info(b, BUFFER_INFO_FRAMEID);
            for (uint32_t y = 0; y < kHeight; y += 511) {
                const uint32_t x = (y * 7) % kWidth;
                if (base[static_cast<size_t>(y) * kWidth + x] != gs::PatternByte(x, y, frame)) {
                    ++t->wrong;
                    break;
                }
            }
        }
        t->bytes += c.Info(b, BUFFER_INFO_SIZE_FILLED);
        DSQueueBuffer(c.stream, b);
    }
    CHECK(DSStopAcquisition(c.stream, ACQ_STOP_FLAGS_DEFAULT));
    t->seconds = std::chrono::duration<double>(last - first).count();
    t->cpu = cpu1 - cpu0;
    if (!camera.Ask({Command::kReport, 0, 0}, after))
        return false;
    std::vector<uint64_t> v(GVSP_COUNT_KINDS);
    if (c.halCamera != 0 && HAL_GigEGetStreamCounters(c.halCamera, 0, v.data(), GVSP_COUNT_KINDS) == HAL_OK) {
        for (uint32_t k = 0; k < GVSP_COUNT_KINDS; ++k) {
            if (v[k] != 0 && k != GVSP_COUNT_PAYLOAD_BYTES && k != GVSP_COUNT_PACKETS)
                *counts += std::string(counts->empty() ? "" : ", ") + GvspCountName(static_cast<GvspCount>(k)) + " " +
                           std::to_string(v[k]);
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    if (!tess::test::InIsolatedNetwork()) {
        std::fprintf(stderr, "run it through tests/run-in-netns\n");
        return 77;
    }
    const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    const uint32_t onlyPacket = argc > 2 ? static_cast<uint32_t>(std::atoi(argv[2])) : 0;
    const std::string onlyPacing = argc > 3 ? argv[3] : "";
    const double onlyLoss = argc > 4 ? std::atof(argv[4]) / 100 : -1;
    const bool verbose = std::getenv("STREAM_BENCH_VERBOSE") != nullptr;
    signal(SIGPIPE, SIG_IGN);

    tess::test::NetNamespace ns;
    tess::test::MakeVeth({nullptr, "sbh0", std::string(kHostIp) + "/24", "02:00:00:98:00:01"},
                         {&ns, "sbc0", std::string(kCamIp) + "/24", "02:00:00:98:00:02"}, 9000);
    // The camera process starts before this process has threads of its own.
    CameraProcessLink camera("/run/netns/" + ns.Name());
    // Settings and folders in a temporary place; cameras are full GigE devices.
    tess::platform::sim::IsolatedSettings settings;
    tess::platform::config::WriteDword(tess::platform::Hive::LocalMachine, HAL_HANDSHAKE_OVERRIDE_KEY,
                                       HAL_HANDSHAKE_OVERRIDE_VALUE, 20991231);
    Consumer consumer;
    if (!consumer.Open()) {
        consumer.Close();
        return 1;
    }

    std::vector<RunSetup> setups;
    for (const double loss : {0.0, 0.001, 0.01}) {
        setups.push_back({1500, 1000000000ull, "1 GbE", loss});
        setups.push_back({1500, 10000000000ull, "10 GbE", loss});
        setups.push_back({1500, 0, "unpaced", loss});
        setups.push_back({9000, 1000000000ull, "1 GbE", loss});
        setups.push_back({9000, 10000000000ull, "10 GbE", loss});
        setups.push_back({9000, 0, "unpaced", loss});
    }
    std::printf("Through the GenTL API: 5 MB Mono8 frames, 16 buffers, packet resend on; loss is of first "
                "transmissions.\n");
    std::printf("%-6s %-8s %6s %7s %9s %9s %9s %6s %6s %6s %8s\n", "packet", "pacing", "loss", "frames", "frames/s",
                "MB/s", "CPU s/GB", "lost", "incpl", "wrong", "resends");
    for (const auto& setup : setups) {
        if ((onlyPacket != 0 && setup.packet != onlyPacket) ||
            (!onlyPacing.empty() && std::string(setup.pacing).rfind(onlyPacing, 0) != 0) ||
            (onlyLoss >= 0 && std::abs(setup.loss - onlyLoss) > 1e-9))
            continue;
        Totals t;
        CameraReport before, after;
        std::string counts;
        if (!RunOne(consumer, camera, setup, seconds, &t, &before, &after, &counts)) {
            std::printf("%-6u %-8s %5.1f%%  run failed\n", setup.packet, setup.pacing, setup.loss * 100);
            continue;
        }
        const uint64_t sent = after.blocksSent - before.blocksSent;
        const double fps = t.seconds > 0 ? (t.delivered - 1) / t.seconds : 0;
        const double gb = t.bytes / 1e9;
        std::printf("%-6u %-8s %5.1f%% %7llu %9.1f %9.1f %9.3f %6llu %6llu %6llu %8llu\n", setup.packet, setup.pacing,
                    setup.loss * 100, static_cast<unsigned long long>(t.delivered), fps, fps * kImage / 1e6,
                    gb > 0 ? t.cpu / gb : 0, static_cast<unsigned long long>(sent - std::min(sent, t.delivered)),
                    static_cast<unsigned long long>(t.delivered - t.complete), static_cast<unsigned long long>(t.wrong),
                    static_cast<unsigned long long>(after.resendRequests - before.resendRequests));
        if (verbose)
            std::printf("       camera sent %llu blocks, %llu packets, lost %llu, resent %llu; %s\n",
                        static_cast<unsigned long long>(sent),
                        static_cast<unsigned long long>(after.packetsSent - before.packetsSent),
                        static_cast<unsigned long long>(after.packetsLost - before.packetsLost),
                        static_cast<unsigned long long>(after.packetsResent - before.packetsResent), counts.c_str());
        std::fflush(stdout);
    }
    consumer.Close();
    return 0;
}
