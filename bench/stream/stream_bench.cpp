// How fast, and at what cost, the producer streams from a GigE Vision camera through the GenTL
// API: a simulated camera in a process and network namespace of its own sends 2048 x 2048 Mono8
// blocks over a veth; this process, a GenTL consumer, opens the system, the interface, the device
// with control access and its data stream, announces and queues 32 buffers, and takes every new
// buffer and queues it again.
//
// Rows: packet sizes 1500, 4000 and 9000, paced at 1 GbE and 10 GbE line rates and unpaced, on each
// receive path: the packet ring (as root), the socket as root, and the socket as an unprivileged
// process (CAP_NET_ADMIN and CAP_NET_RAW dropped, the socket buffer capped at 212992 bytes as
// net.core.rmem_max caps it on a stock host). Where Debian's aravis tools are installed, the same
// camera then streams to an independent receiver for comparison: arv-camera-test-0.8 on its packet
// ring and on its UDP socket, as root, on the consumer's CPUs, with its own settings (its socket
// keeps the system's default buffer, 212992 bytes on a stock host: compare it with "unpriv"); its
// rows measure from its first one-second report to its last (start-up and close left out), count
// the frames its reports give, take incomplete frames from its own statistics and lost ones as the
// blocks the camera sent that it neither completed nor failed (it does not check pixels).
// Each row gives the median of its repeats: MB/s of
// complete frames, CPU seconds of this (receiving) process per GB (getrusage), the kernel's receive
// work (softirq, sampled with perf on the camera's and the steering CPUs) per GB, the frames lost
// and incomplete counted from the first frame, and wrong pixels. The producer runs in a temporary
// working directory, so it reads no log configuration and keeps no log file.
//
//   tests/run-in-netns build/bench/stream/stream_bench [seconds per run [packet [pacing [loss %]]]]
//
// Environment: STREAM_BENCH_REPEATS (3), STREAM_BENCH_PATHS (ring,socket,unprivileged and, where
// installed, aravis-ring,aravis-socket),
// STREAM_BENCH_CPUS (camera, camera helper, kernel receive, then the consumer's; default 2,3,5,4,6;
// with none given for the consumer, every other CPU; -1 leaves one unpinned),
// STREAM_BENCH_PERF=0 (no perf sampling), STREAM_BENCH_VERBOSE=1 (the receive path's counts),
// STREAM_BENCH_SENDER=udp (the camera sends through its UDP socket instead of whole frames through
// a packet socket, its fast sending mode).
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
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
#include "hal/src/streamcopy.h"
#include "platform/ConfigStore.h"
#include "platform/sim/SimPlatform.h"
#include "tests/support/netns.h"
#include "tests/support/peerprogram.h"
#include "tools/gigesim/Camera.h"
#include "tools/gigesim/Registers.h"

extern char** environ;

using namespace std::chrono_literals;
using namespace GenTL;
namespace gs = tess::gigesim;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kHostIp = "10.98.0.1";
constexpr const char* kCamIp = "10.98.0.2";
constexpr const char* kHostIf = "sbh0";
constexpr uint32_t kWidth = 2048;
constexpr uint32_t kHeight = 2048;
constexpr uint32_t kImage = kWidth * kHeight;  // 4 MiB
constexpr uint32_t kBuffers = 32;
constexpr uint32_t kDefaultLimit = 212992;     // net.core.rmem_max of a stock host
constexpr int kPerfHz = 2000;

constexpr const char* kAravisReceiver = "arv-camera-test-0.8";

enum class Path { kRing, kSocket, kUnprivileged, kAravisRing, kAravisSocket };

const char* PathName(Path p)
{
    switch (p) {
    case Path::kRing: return "ring";
    case Path::kSocket: return "socket";
    case Path::kUnprivileged: return "unpriv";
    case Path::kAravisRing: return "arv-ring";
    case Path::kAravisSocket: return "arv-sock";
    }
    return "?";
}

bool IsAravis(Path p)
{
    return p == Path::kAravisRing || p == Path::kAravisSocket;
}

struct RunSetup {
    Path path;
    uint32_t packet;
    uint64_t lineRate;  // bits per second on the wire; 0 unpaced
    const char* pacing;
    double loss;        // of first transmissions
};

struct Cpus {
    int camera = 2, helper = 3, kernel = 5;
    // Two CPUs of its own, off the camera's and the kernel receive CPU (where it would starve
    // behind the softirq). Empty: every other CPU, which costs more CPU per GB in migrations.
    std::vector<int> consumer = {4, 6};
};

void PinProcess(const std::vector<int>& cpus)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    bool any = false;
    for (int c : cpus) {
        if (c >= 0) {
            CPU_SET(c, &set);
            any = true;
        }
    }
    if (any)
        sched_setaffinity(0, sizeof set, &set);
}

// ---- The camera process ------------------------------------------------------------------------

struct Command {
    enum Kind : uint32_t { kConfigure, kReport, kQuit } kind;
    uint64_t lineRate;
    double loss;
};
struct CameraReport {
    uint64_t blocksSent = 0, packetsSent = 0, packetsLost = 0, packetsResent = 0, resendRequests = 0;
    uint64_t framesSent = 0, framesRefused = 0;
};

// Runs one simulated camera for the whole benchmark; the parent reconfigures it and asks for its
// counts through the pipes.
[[noreturn]] void CameraProcess(const std::string& netns, bool frames, int toParent, int fromParent)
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
        cfg.sendHelpers = 1;  // the packets of a batch are built while the previous one is sent
        cfg.frameSending = frames;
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
                r = {k.blocksSent, k.packetsSent, k.packetsLost, k.packetsResent, k.resendRequests, k.framesSent,
                     k.framesRefused};
            }
            if (write(toParent, &r, sizeof r) != static_cast<ssize_t>(sizeof r))
                break;
        }
    }
    _exit(0);
}

class CameraProcessLink {
public:
    CameraProcessLink(const std::string& netns, const Cpus& cpus, bool frames)
    {
        if (pipe(up_) != 0 || pipe(down_) != 0)
            return;
        child_ = fork();
        if (child_ == 0) {
            PinProcess({cpus.camera, cpus.helper});
            close(up_[0]);
            close(down_[1]);
            CameraProcess(netns, frames, up_[1], down_[0]);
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

// Starts a program found on PATH, its error output discarded and its standard output written to
// `out` (-1: discarded); `out` is closed in the child. The child's pid, or -1.
pid_t Spawn(const std::vector<std::string>& argv, int out = -1)
{
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (out >= 0) {
        posix_spawn_file_actions_adddup2(&actions, out, 1);
        posix_spawn_file_actions_addclose(&actions, out);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// ---- The kernel's receive work ------------------------------------------------------------------

// perf sampling of some CPUs for the length of a run; the samples whose call chain passes through
// the network receive softirq are the kernel's receive work. perf itself runs on a CPU of its own
// (off the consumer's, where its start-up, which reads every process of the host, would hold up
// the stream's buffers), is started before the acquisition and set up in full before the run,
// and samples only between Enable and Disable (its control fifo, with acknowledgements).
class KernelReceiveSampler {
public:
    KernelReceiveSampler(const std::vector<int>& cpus, int ownCpu, bool enabled) : enabled_(enabled), ownCpu_(ownCpu)
    {
        for (int c : cpus)
            if (c >= 0)
                cpus_ += (cpus_.empty() ? "" : ",") + std::to_string(c);
        const std::string base = "/tmp/stream_bench_perf_" + std::to_string(getpid());
        file_ = base + ".data";
        control_ = base + ".ctl";
        ack_ = base + ".ack";
    }
    ~KernelReceiveSampler()
    {
        Stop();
        unlink(file_.c_str());
        unlink((file_ + ".old").c_str());  // where perf moved the previous run's samples
    }
    // Starts perf with sampling off; returns once it is ready to sample.
    void Prepare()
    {
        if (!enabled_ || cpus_.empty())
            return;
        Stop();
        unlink(control_.c_str());
        unlink(ack_.c_str());
        if (mkfifo(control_.c_str(), 0600) != 0 || mkfifo(ack_.c_str(), 0600) != 0)
            return;
        const std::string hz = std::to_string(kPerfHz);
        std::vector<std::string> argv = {"perf", "record", "-q", "-D", "-1", "--control",
                                         "fifo:" + control_ + "," + ack_, "-e", "cpu-clock", "-F", hz, "-g",
                                         "-C", cpus_, "-o", file_};
        if (ownCpu_ >= 0)
            argv.insert(argv.begin(), {"taskset", "-c", std::to_string(ownCpu_)});
        pid_ = Spawn(argv);
        if (pid_ <= 0)
            return;
        // perf opens its fifos while it reads its options; it answers "enable" once it is set up.
        while ((controlFd_ = open(control_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0 && errno == ENXIO) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {  // perf ended: no sampling
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (controlFd_ < 0)
            return;
        fcntl(controlFd_, F_SETFL, 0);
        ackFd_ = open(ack_.c_str(), O_RDONLY | O_CLOEXEC);
    }
    void Enable() { Command("enable"); }
    void Disable() { Command("disable"); }
    void Stop()
    {
        if (controlFd_ >= 0)
            close(controlFd_);
        if (ackFd_ >= 0)
            close(ackFd_);
        controlFd_ = ackFd_ = -1;
        if (pid_ > 0) {
            kill(pid_, SIGINT);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        unlink(control_.c_str());
        unlink(ack_.c_str());
    }
    // CPU seconds spent in the receive softirq while it sampled; -1 without perf.
    double ReceiveSeconds()
    {
        if (!enabled_)
            return -1;
        std::string out;
        if (!Capture({"perf", "script", "-i", file_, "-F", "ip,sym"}, &out))
            return -1;
        std::istringstream in(out);
        std::string line;
        uint64_t samples = 0;
        bool inSample = false, receive = false;
        while (std::getline(in, line)) {
            if (line.find_first_not_of(" \t") == std::string::npos) {
                if (inSample && receive)
                    ++samples;
                inSample = receive = false;
                continue;
            }
            inSample = true;
            if (line.find("net_rx_action") != std::string::npos)
                receive = true;
        }
        if (inSample && receive)
            ++samples;
        return static_cast<double>(samples) / kPerfHz;
    }

private:
    void Command(const std::string& what)
    {
        if (controlFd_ < 0 || ackFd_ < 0)
            return;
        const std::string line = what + "\n";
        if (write(controlFd_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            return;
        char ack[16];
        if (read(ackFd_, ack, sizeof ack) <= 0) {
        }
    }
    static bool Capture(const std::vector<std::string>& argv, std::string* out)
    {
        std::string command;
        for (const auto& a : argv)
            command += "'" + a + "' ";
        FILE* p = popen((command + "2>/dev/null").c_str(), "r");
        if (p == nullptr)
            return false;
        char buffer[65536];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, p)) > 0)
            out->append(buffer, n);
        return pclose(p) == 0;
    }

    bool enabled_;
    int ownCpu_;
    std::string cpus_;
    std::string file_, control_, ack_;
    int controlFd_ = -1, ackFd_ = -1;
    pid_t pid_ = -1;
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
        halCamera = 0;
        tess::bench::Consumer::Close();
    }
};

struct Totals {
    uint64_t sent = 0, delivered = 0, complete = 0, incomplete = 0, wrong = 0, bytes = 0, resends = 0, packets = 0,
             frames = 0, refused = 0;
    double seconds = 0, cpu = 0, kernel = -1;
    std::string counts;

    // What the camera sent over the run.
    void TakeCamera(const CameraReport& before, const CameraReport& after)
    {
        sent = after.blocksSent - before.blocksSent;
        packets = after.packetsSent - before.packetsSent;
        frames = after.framesSent - before.framesSent;
        refused = after.framesRefused - before.framesRefused;
    }
};

// The receive path of a row: the environment the stream's set-up reads, and the privileges of
// the thread that sets it up (inherited by the threads it starts).
class RowPath {
public:
    explicit RowPath(Path p)
    {
        // Unprivileged, the producer tries the ring as it would anywhere and falls back to the socket.
        setenv("TESS_GVSP_RECEIVE", p == Path::kRing ? "ring" : p == Path::kSocket ? "socket" : "auto", 1);
        if (p == Path::kUnprivileged) {
            setenv("TESS_GVSP_RCVBUF_LIMIT", std::to_string(kDefaultLimit).c_str(), 1);
            setenv("TESS_TEST_UNPRIVILEGED", "1", 1);
            unprivileged_ = std::make_unique<tess::test::ScopedUnprivileged>();
        }
    }
    ~RowPath()
    {
        unprivileged_.reset();
        unsetenv("TESS_GVSP_RECEIVE");
        unsetenv("TESS_GVSP_RCVBUF_LIMIT");
        unsetenv("TESS_TEST_UNPRIVILEGED");
    }

private:
    std::unique_ptr<tess::test::ScopedUnprivileged> unprivileged_;
};

// One run: the camera streams for `seconds`; every buffer is taken, spot-checked and queued again.
bool RunOne(Consumer& c, CameraProcessLink& camera, KernelReceiveSampler& sampler, const RunSetup& setup,
            double seconds, Totals* t)
{
    CameraReport before, after, ignored;
    if (!camera.Ask({Command::kConfigure, setup.lineRate, setup.loss}, &ignored) ||
        !camera.Ask({Command::kReport, 0, 0}, &before))
        return false;
    if (!c.WriteRemote(GevStreamRegister(0, GEV_REG_SCPS), setup.packet))
        return false;
    CHECK(DSFlushQueue(c.stream, ACQ_QUEUE_ALL_DISCARD));
    for (BUFFER_HANDLE b : c.buffers)
        CHECK(DSQueueBuffer(c.stream, b));
    sampler.Prepare();
    {
        RowPath path(setup.path);
        CHECK(DSStartAcquisition(c.stream, ACQ_START_FLAGS_DEFAULT, 0xFFFFFFFFFFFFFFFFull));
    }
    sampler.Enable();
    const double cpu0 = CpuSeconds();
    if (!c.WriteRemote(gs::reg::kAcquisitionStart, 1))
        return false;
    const auto start = Clock::now();
    const auto stopAt = start + std::chrono::duration<double>(seconds);
    bool stopped = false;
    double cpu1 = cpu0;
    for (;;) {
        const auto now = Clock::now();
        if (!stopped && now >= stopAt) {
            cpu1 = CpuSeconds();
            sampler.Disable();
            c.WriteRemote(gs::reg::kAcquisitionStop, 1);
            t->seconds = std::chrono::duration<double>(Clock::now() - start).count();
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
    t->incomplete = t->delivered - t->complete;
    t->cpu = cpu1 - cpu0;
    sampler.Stop();
    t->kernel = sampler.ReceiveSeconds();
    if (!camera.Ask({Command::kReport, 0, 0}, &after))
        return false;
    t->TakeCamera(before, after);
    t->resends = after.resendRequests - before.resendRequests;
    std::vector<uint64_t> v(GVSP_COUNT_KINDS);
    if (c.halCamera != 0 && HAL_GigEGetStreamCounters(c.halCamera, 0, v.data(), GVSP_COUNT_KINDS) == HAL_OK) {
        for (uint32_t k = 0; k < GVSP_COUNT_KINDS; ++k) {
            if (v[k] != 0 && k != GVSP_COUNT_PAYLOAD_BYTES && k != GVSP_COUNT_PACKETS)
                t->counts += std::string(t->counts.empty() ? "" : ", ") + GvspCountName(static_cast<GvspCount>(k)) +
                             " " + std::to_string(v[k]);
        }
    }
    return true;
}

// CPU seconds that every thread of a process has run so far (the scheduler's own count, in ns).
double ProcessRunSeconds(pid_t pid)
{
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    double total = 0;
    if (DIR* dir = opendir(tasks.c_str())) {
        while (const dirent* e = readdir(dir)) {
            if (e->d_name[0] == '.')
                continue;
            FILE* f = std::fopen((tasks + "/" + e->d_name + "/schedstat").c_str(), "r");
            unsigned long long ns = 0;
            if (f != nullptr) {
                if (std::fscanf(f, "%llu", &ns) == 1)
                    total += ns / 1e9;
                std::fclose(f);
            }
        }
        closedir(dir);
    }
    return total;
}

// One run of the independent receiver against the same camera: its one-second reports ("N
// frames/s - R MiB/s", completed frames) give the frames of the measured window, from the first
// report to the last; its closing statistics ("n_name = value") the lost and incomplete frames of the
// whole run. The producer has closed the device: the receiver takes control itself.
bool RunAravis(CameraProcessLink& camera, KernelReceiveSampler& sampler, const RunSetup& setup, double seconds,
               const std::string& cpuList, Totals* t)
{
    CameraReport before, after, ignored;
    if (!camera.Ask({Command::kConfigure, setup.lineRate, setup.loss}, &ignored) ||
        !camera.Ask({Command::kReport, 0, 0}, &before))
        return false;
    // Its reports line by line (stdbuf), as they come, not all at its exit.
    std::vector<std::string> argv = {"taskset", "-c", cpuList, "stdbuf", "-oL", kAravisReceiver,
                                     "--duration=" + std::to_string(static_cast<int>(std::ceil(seconds)) + 1),
                                     "-i", std::to_string(setup.packet)};
    if (setup.path == Path::kAravisSocket)
        argv.push_back("--no-packet-socket");
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return false;
    const pid_t pid = Spawn(argv, out[1]);
    close(out[1]);
    if (pid <= 0) {
        close(out[0]);
        return false;
    }
    sampler.Prepare();
    FILE* in = fdopen(out[0], "r");
    char line[512];
    bool first = true, sampling = false;
    double cpu0 = 0, cpu1 = 0;
    Clock::time_point t0{}, t1{};
    uint64_t windowFrames = 0;
    std::map<std::string, uint64_t> stats;
    while (in != nullptr && std::fgets(line, sizeof line, in) != nullptr) {
        unsigned long long frames = 0;
        char name[64];
        if (std::sscanf(line, "%llu frames/s", &frames) == 1 && std::strstr(line, "frames/s") != nullptr) {
            const double now = ProcessRunSeconds(pid);
            if (first) {
                sampler.Enable();
                sampling = true;
                cpu0 = now;
                t0 = Clock::now();
                first = false;
            } else {
                windowFrames += frames;
                cpu1 = now;
                t1 = Clock::now();
            }
        } else if (std::sscanf(line, " %63[a-z_] = %llu", name, &frames) == 2 && std::strncmp(name, "n_", 2) == 0) {
            if (sampling) {
                sampler.Disable();
                sampling = false;
            }
            stats[name] = frames;
        }
    }
    if (sampling)
        sampler.Disable();
    if (in != nullptr)
        std::fclose(in);
    else
        close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    sampler.Stop();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || stats.count("n_completed_buffers") == 0 ||
        t1 - t0 < std::chrono::duration<double>(seconds / 2)) {
        std::fprintf(stderr, "%s: no reports over the run (exit status %d)\n", kAravisReceiver, status);
        return false;
    }
    t->kernel = sampler.ReceiveSeconds();
    t->seconds = std::chrono::duration<double>(t1 - t0).count();
    t->cpu = cpu1 - cpu0;
    t->complete = windowFrames;
    t->bytes = windowFrames * static_cast<uint64_t>(kImage);
    t->delivered = stats["n_completed_buffers"] + stats["n_failures"];
    t->incomplete = stats["n_failures"];
    t->resends = stats["n_resend_requests"];
    if (!camera.Ask({Command::kReport, 0, 0}, &after))
        return false;
    // Its own count of missing frames is not a count of blocks (it can exceed what was sent): the
    // camera's count of blocks sent is the record. It includes the blocks sent after the receiver
    // closed its stream and before the camera heard the stop.
    t->TakeCamera(before, after);
    t->counts = "missing frames " + std::to_string(stats["n_missing_frames"]) + ", underruns " +
                std::to_string(stats["n_underruns"]) + ", missing packets " +
                std::to_string(stats["n_missing_packets"]) + ", resent " + std::to_string(stats["n_resent_packets"]) +
                ", timeouts " + std::to_string(stats["n_timeouts"]) + ", camera blocks " +
                std::to_string(after.blocksSent - before.blocksSent);
    return true;
}

// The floor of any receiver that copies each payload once: the CPU seconds per GB that copying
// payloads of `payload` bytes into 32 image buffers, with the receivers' own copy, takes on this
// machine now, with nothing else done: the CPU time of the copies alone. The payloads lie in 1 MiB
// blocks laid out as the kernel lays out a packet ring. With `writerCpu` < -1 this thread writes each
// block just before it copies it; otherwise a thread on `writerCpu` (-1: unpinned) does, as the
// kernel writes the ring from the CPU that receives.
double ThreadCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

double CopyFloor(size_t payload, int writerCpu)
{
    constexpr size_t kBlock = 1u << 20, kBlocks = 4, kHeaders = 66 + 8;  // tpacket3, link, IP, UDP, GVSP
    const size_t slot = (payload + kHeaders + 15) & ~size_t{15};
    std::vector<uint8_t> ring(kBlock * kBlocks, 1);
    std::vector<std::vector<uint8_t>> buffers(kBuffers, std::vector<uint8_t>(kImage, 2));
    std::vector<uint8_t> packet(payload + kHeaders, 3);
    const auto fill = [&](size_t b) {
        for (size_t at = 64; at + slot <= kBlock; at += slot)
            std::memcpy(ring.data() + b * kBlock + at, packet.data(), packet.size());
    };
    // Which blocks the writer has written and the copy not yet taken.
    std::vector<bool> written(kBlocks, false);
    bool stop = false;
    std::mutex lock;
    std::condition_variable changed;
    std::thread writer;
    if (writerCpu >= -1) {
        writer = std::thread([&] {
            if (writerCpu >= 0)
                PinProcess({writerCpu});
            for (size_t b = 0;; b = (b + 1) % kBlocks) {
                {
                    std::unique_lock<std::mutex> hold(lock);
                    changed.wait(hold, [&] { return stop || !written[b]; });
                    if (stop)
                        return;
                }
                fill(b);
                {
                    std::lock_guard<std::mutex> hold(lock);
                    written[b] = true;
                }
                changed.notify_all();
            }
        });
    }
    uint64_t total = 0;
    size_t buffer = 0, offset = 0;
    double cpu = 0;
    for (size_t b = 0; total < (2ull << 30); b = (b + 1) % kBlocks) {
        if (writer.joinable()) {
            std::unique_lock<std::mutex> hold(lock);
            changed.wait(hold, [&] { return written[b]; });
        } else {
            fill(b);
        }
        const double cpu0 = ThreadCpuSeconds();
        for (size_t at = 64; at + slot <= kBlock; at += slot, offset += payload, total += payload) {
            if (offset + payload > kImage) {
                StreamCopyFence();
                buffer = (buffer + 1) % kBuffers;
                offset = 0;
            }
            StreamCopy(buffers[buffer].data() + offset, ring.data() + b * kBlock + at + kHeaders, payload);
        }
        cpu += ThreadCpuSeconds() - cpu0;
        if (writer.joinable()) {
            {
                std::lock_guard<std::mutex> hold(lock);
                written[b] = false;
            }
            changed.notify_all();
        }
    }
    StreamCopyFence();
    if (writer.joinable()) {
        {
            std::lock_guard<std::mutex> hold(lock);
            stop = true;
        }
        changed.notify_all();
        writer.join();
    }
    return cpu / (static_cast<double>(total) / 1e9);
}

double Median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::vector<std::string> Split(const std::string& text)
{
    std::vector<std::string> out;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ','))
        out.push_back(item);
    return out;
}

}  // namespace

int main(int argc, char** argv)
{
    if (!tess::test::InIsolatedNetwork()) {
        std::fprintf(stderr, "run it through tests/run-in-netns\n");
        return 77;
    }
    const double seconds = argc > 1 ? std::atof(argv[1]) : 8.0;
    const uint32_t onlyPacket = argc > 2 ? static_cast<uint32_t>(std::atoi(argv[2])) : 0;
    const std::string onlyPacing = argc > 3 ? argv[3] : "";
    const double loss = argc > 4 ? std::atof(argv[4]) / 100 : 0;
    const int repeats = std::getenv("STREAM_BENCH_REPEATS") ? std::max(1, std::atoi(std::getenv("STREAM_BENCH_REPEATS"))) : 3;
    const bool verbose = std::getenv("STREAM_BENCH_VERBOSE") != nullptr;
    const bool perf = !(std::getenv("STREAM_BENCH_PERF") && std::string(std::getenv("STREAM_BENCH_PERF")) == "0");
    const bool aravis = !tess::test::FindOnPath(kAravisReceiver).empty();
    std::vector<std::string> paths =
        Split(std::getenv("STREAM_BENCH_PATHS") ? std::getenv("STREAM_BENCH_PATHS")
                                                : aravis ? "ring,socket,unprivileged,aravis-ring,aravis-socket"
                                                         : "ring,socket,unprivileged");
    Cpus cpus;
    if (const char* list = std::getenv("STREAM_BENCH_CPUS")) {
        const auto v = Split(list);
        int* slots[] = {&cpus.camera, &cpus.helper, &cpus.kernel};
        for (size_t i = 0; i < v.size() && i < 3; ++i)
            *slots[i] = std::atoi(v[i].c_str());
        cpus.consumer.clear();
        for (size_t i = 3; i < v.size(); ++i)
            cpus.consumer.push_back(std::atoi(v[i].c_str()));
    }
    if (cpus.consumer.empty()) {
        const long online = sysconf(_SC_NPROCESSORS_ONLN);
        for (int c = 0; c < online; ++c)
            if (c != cpus.camera && c != cpus.helper && c != cpus.kernel)
                cpus.consumer.push_back(c);
    }
    signal(SIGPIPE, SIG_IGN);

    // The kernel's receive work runs on a CPU of its own, as a network card's interrupt would have
    // it, rather than on the camera's CPU where the veth delivers.
    const bool steering = cpus.kernel >= 0 && tess::test::PrivateSysfs();
    tess::test::NetNamespace ns;
    tess::test::MakeVeth({nullptr, kHostIf, std::string(kHostIp) + "/24", "02:00:00:98:00:01"},
                         {&ns, "sbc0", std::string(kCamIp) + "/24", "02:00:00:98:00:02"}, 9000);
    const bool steered = steering && tess::test::SteerReceive(kHostIf, 1ull << cpus.kernel);
    // The camera process starts before this process has threads of its own.
    const bool frames = !(std::getenv("STREAM_BENCH_SENDER") && std::string(std::getenv("STREAM_BENCH_SENDER")) == "udp");
    CameraProcessLink camera("/run/netns/" + ns.Name(), cpus, frames);
    PinProcess(cpus.consumer);
    // Settings and folders in a temporary place; cameras are full GigE devices. The producer runs
    // with its working directory there too: with no "./log4cpp.gentl.property" to read it keeps no
    // log file, as on a production line, wherever the benchmark was started from.
    tess::platform::sim::IsolatedSettings settings;
    if (chdir(settings.Root().c_str()) != 0) {
        std::perror("chdir");
        return 1;
    }
    tess::platform::config::WriteDword(tess::platform::Hive::LocalMachine, HAL_HANDSHAKE_OVERRIDE_KEY,
                                       HAL_HANDSHAKE_OVERRIDE_VALUE, 20991231);
    Consumer consumer;
    if (!consumer.Open()) {
        consumer.Close();
        return 1;
    }
    // perf's own CPU: the first that none of the others uses.
    int perfCpu = -1;
    for (int c = 0; c < sysconf(_SC_NPROCESSORS_ONLN) && perfCpu < 0; ++c) {
        if (c != cpus.camera && c != cpus.helper && c != cpus.kernel &&
            std::find(cpus.consumer.begin(), cpus.consumer.end(), c) == cpus.consumer.end())
            perfCpu = c;
    }
    KernelReceiveSampler sampler({cpus.camera, cpus.helper, cpus.kernel}, perfCpu, perf);

    std::string consumerCpus;
    for (int c : cpus.consumer)
        consumerCpus += (consumerCpus.empty() ? "" : ",") + std::to_string(c);
    std::vector<RunSetup> setups;
    // The producer's rows first: the independent receiver's need the camera's control, which the
    // producer's device holds until it closes.
    std::stable_partition(paths.begin(), paths.end(), [](const std::string& p) { return p.rfind("aravis", 0) != 0; });
    for (const auto& p : paths) {
        const Path path = p == "ring"           ? Path::kRing
                          : p == "socket"       ? Path::kSocket
                          : p == "aravis-ring"   ? Path::kAravisRing
                          : p == "aravis-socket" ? Path::kAravisSocket
                                                 : Path::kUnprivileged;
        if (IsAravis(path) && !aravis) {
            std::fprintf(stderr, "%s is not installed (package aravis-tools): no %s rows\n", kAravisReceiver, p.c_str());
            continue;
        }
        for (const uint32_t packet : {1500u, 4000u, 9000u}) {
            setups.push_back({path, packet, 1000000000ull, "1 GbE", loss});
            setups.push_back({path, packet, 10000000000ull, "10 GbE", loss});
            setups.push_back({path, packet, 0, "unpaced", loss});
        }
    }
    std::printf("Through the GenTL API: 4 MiB Mono8 frames, 32 buffers, packet resend on, %.1f %% of first "
                "transmissions lost; %g s runs, median of %d; camera sends %s; CPUs: camera %d+%d, consumer %s, kernel receive %d%s; "
                "no log file.\n",
                loss * 100, seconds, repeats, frames ? "whole frames" : "through its UDP socket", cpus.camera, cpus.helper, consumerCpus.c_str(), cpus.kernel,
                steered ? "" : " (not steered: on the camera's CPU)");
    std::printf("A bare copy of the payloads into the buffers (the floor of a one-copy receiver), CPU s/GB at 1500, "
                "4000, 9000: %.3f, %.3f, %.3f of payloads this thread wrote; %.3f, %.3f, %.3f of payloads the kernel "
                "receive CPU has just written.\n",
                CopyFloor(1500 - 36, -2), CopyFloor(4000 - 36, -2), CopyFloor(9000 - 36, -2),
                CopyFloor(1500 - 36, cpus.kernel), CopyFloor(4000 - 36, cpus.kernel), CopyFloor(9000 - 36, cpus.kernel));
    std::printf("%-8s %-6s %-8s %7s %8s %9s %9s %9s %6s %6s %6s %8s\n", "path", "packet", "pacing", "frames", "MB/s",
                "CPU s/GB", "kern s/GB", "total", "lost", "incpl", "wrong", "resends");
    for (const auto& setup : setups) {
        if ((onlyPacket != 0 && setup.packet != onlyPacket) ||
            (!onlyPacing.empty() && std::string(setup.pacing).rfind(onlyPacing, 0) != 0))
            continue;
        std::vector<double> rate, cpu, kernel;
        uint64_t frames = 0, lost = 0, incomplete = 0, wrong = 0, resends = 0;
        std::string counts;
        bool failed = false;
        if (IsAravis(setup.path) && consumer.stream != nullptr)
            consumer.Close();
        for (int r = 0; r < repeats && !failed; ++r) {
            Totals t;
            if (IsAravis(setup.path) ? !RunAravis(camera, sampler, setup, seconds, consumerCpus, &t)
                                     : !RunOne(consumer, camera, sampler, setup, seconds, &t)) {
                failed = true;
                break;
            }
            const double gb = t.bytes / 1e9;
            rate.push_back(t.seconds > 0 ? t.complete * static_cast<double>(kImage) / t.seconds / 1e6 : 0);
            cpu.push_back(gb > 0 ? t.cpu / gb : 0);
            if (t.kernel >= 0)
                kernel.push_back(gb > 0 ? t.kernel / gb : 0);
            frames += t.delivered;
            lost += t.sent - std::min(t.sent, t.delivered);
            incomplete += t.incomplete;
            wrong += t.wrong;
            resends += t.resends;
            counts = t.counts + "; camera: packets " + std::to_string(t.packets) + ", as frames " +
                     std::to_string(t.frames) + ", refused by the link " + std::to_string(t.refused);
        }
        if (failed) {
            std::printf("%-8s %-6u %-8s  run failed\n", PathName(setup.path), setup.packet, setup.pacing);
            continue;
        }
        const double k = kernel.empty() ? -1 : Median(kernel);
        char kernelText[16] = "-", totalText[16] = "-", wrongText[24] = "-";
        if (!IsAravis(setup.path))
            std::snprintf(wrongText, sizeof wrongText, "%llu", static_cast<unsigned long long>(wrong));
        if (k >= 0) {
            std::snprintf(kernelText, sizeof kernelText, "%.3f", k);
            std::snprintf(totalText, sizeof totalText, "%.3f", Median(cpu) + k);
        }
        std::printf("%-8s %-6u %-8s %7llu %8.1f %9.3f %9s %9s %6llu %6llu %6s %8llu\n", PathName(setup.path),
                    setup.packet, setup.pacing, static_cast<unsigned long long>(frames), Median(rate), Median(cpu),
                    kernelText, totalText, static_cast<unsigned long long>(lost),
                    static_cast<unsigned long long>(incomplete), wrongText, static_cast<unsigned long long>(resends));
        if (verbose)
            std::printf("        last run: %s\n", counts.c_str());
        std::fflush(stdout);
    }
    consumer.Close();
    return 0;
}
