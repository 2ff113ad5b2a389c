// A long run of the producer as a consumer drives it: a simulated GigE Vision camera, in a process
// and network namespace of its own, streams small Mono8 images over a veth with packet loss (first
// transmissions lost and asked for again, some packets and whole blocks lost for good). Every few
// thousand frames the camera falls silent mid-stream (its heartbeat fails, the producer reports
// its removal) and speaks again (it is found again and opened anew); at every fourth such point
// the whole module tree is closed and opened again instead (DSClose, DevClose, IFClose, TLClose,
// GCCloseLib). Now and then the consumer keeps its buffers for a while, so that frames find no
// buffer. Everything goes through the GenTL exports.
//
// At the end it prints, for this (the consumer's and producer's) process, the threads, open
// descriptors and resident memory after the first open and a warm-up and again at the end (the
// same state: tree open, acquisition stopped), and after the first and the last close of the
// tree; and it accounts for every frame the camera began: delivered complete, delivered
// incomplete, or reported lost by the producer (the stream port's lost-frame count). It exits 1
// when a resource grew beyond its margin or a frame is not accounted for.
//
//   tests/run-in-netns build/bench/soak/soak_bench [--frames N] [--fps F]
// Under AddressSanitizer the resident memory grows by what its quarantine keeps of freed memory:
// compare memory in a plain build.
// SOAK_VERBOSE=1 adds a line per acquisition (frames begun, delivered and lost, and how long the
// stream, its end and the camera's return took).
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/childprocess.h"
#include "bench/support/consumer.h"
#include "gentl/include/TessarineGenTL.h"
#include "hal/include/HalUtilities.h"
#include "platform/ConfigStore.h"
#include "platform/sim/SimPlatform.h"
#include "tests/support/netns.h"
#include "tools/gigesim/Camera.h"
#include "tools/gigesim/Gvsp.h"
#include "tools/gigesim/Registers.h"

using namespace std::chrono_literals;
using namespace GenTL;
namespace gs = tess::gigesim;
using tess::bench::Consumer;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kHostIp = "10.97.0.1";
constexpr const char* kCamIp = "10.97.0.2";
constexpr uint32_t kWidth = 640;
constexpr uint32_t kHeight = 480;
constexpr uint32_t kImage = kWidth * kHeight;
constexpr uint32_t kBuffers = 8;
constexpr uint32_t kCameraHeartbeatMs = 1000;
// Losses: of first transmissions (packet resend brings them back), of any transmission, and one
// packet of every block whose id is a multiple of kLostForGoodEvery, lost however often it is sent.
// Whole blocks are lost too, however often they are asked for: every kBlocksLostEvery block ids,
// the block after one whose trailer is lost for good, and halfway on, two blocks in a row.
constexpr double kLossFirst = 0.002;
constexpr double kLossAll = 0.00005;
constexpr uint16_t kLostForGoodEvery = 997;
constexpr uint16_t kBlocksLostEvery = 1001;  // a short run meets both kinds too
constexpr uint32_t kPacketSize = 1500;
constexpr uint32_t kTrailerId = (kImage + kPacketSize - 36 - 1) / (kPacketSize - 36) + 1;
constexpr auto kHold = 30ms;  // how long the consumer keeps its buffers now and then
// Resource margins between the start and the end of the run.
constexpr long kRssMarginKiB = 4096;

// ---- The camera process ------------------------------------------------------------------------

struct Command {
    enum Kind : uint32_t {
        kReport,   // counters
        kLimit,    // the blocks of the next acquisition (0: no limit)
        kIdle,     // waits until the stream is idle, then counters
        kSilent,   // falls silent, waits until the stream is idle, then counters
        kSpeak,    // once its control privilege has lapsed, answers again; then counters
    } kind;
    uint64_t value;
};
struct CameraReport {
    bool ok = false;
    uint64_t blocksBegun = 0, blocksSent = 0, packetsLost = 0, packetsResent = 0;
};

int CameraMain(const std::string& netns, int commands, int answers)
{
    gs::CameraConfig cfg;
    cfg.address = kCamIp;
    cfg.netns = netns;
    cfg.serial = "97000001";
    cfg.width = kWidth;
    cfg.height = kHeight;
    cfg.packetSize = kPacketSize;
    cfg.heartbeatTimeoutMs = kCameraHeartbeatMs;
    cfg.resendRingBlocks = 64;
    cfg.lineRateBps = 10000000000ull;
    cfg.streamFaults.lossFirst = kLossFirst;
    cfg.streamFaults.lossAll = kLossAll;
    cfg.streamFaults.seed = 14;
    for (uint32_t id = kLostForGoodEvery; id <= 0xFFFF; id += kLostForGoodEvery)
        cfg.streamFaults.drops.push_back({static_cast<uint16_t>(id), 50, 0xFFFFFFFFu});
    for (uint32_t id = kBlocksLostEvery; id + kBlocksLostEvery / 2 + 1 <= 0xFFFF; id += kBlocksLostEvery) {
        cfg.streamFaults.drops.push_back({static_cast<uint16_t>(id), kTrailerId, 0xFFFFFFFFu});
        cfg.streamFaults.lostBlocks.push_back(static_cast<uint16_t>(id + 1));
        cfg.streamFaults.lostBlocks.push_back(static_cast<uint16_t>(id + kBlocksLostEvery / 2));
        cfg.streamFaults.lostBlocks.push_back(static_cast<uint16_t>(id + kBlocksLostEvery / 2 + 1));
    }
    Command c{};
    if (!tess::bench::ChildProcess::ReadAll(commands, &c, sizeof c))
        return 0;
    cfg.frameRate = static_cast<double>(c.value);  // the first command carries the frame rate
    std::unique_ptr<gs::Camera> started;
    try {
        started = std::make_unique<gs::Camera>(cfg);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "soak: the camera does not start: %s\n", e.what());
        return 1;
    }
    gs::Camera& camera = *started;
    auto report = [&] {
        const gs::Counters k = camera.GetCounters();
        CameraReport r;
        r.ok = true;
        r.blocksBegun = k.blocksBegun;
        r.blocksSent = k.blocksSent;
        r.packetsLost = k.packetsLost;
        r.packetsResent = k.packetsResent;
        return r;
    };
    CameraReport r = report();
    while (tess::bench::ChildProcess::WriteAll(answers, &r, sizeof r) &&
           tess::bench::ChildProcess::ReadAll(commands, &c, sizeof c)) {
        switch (c.kind) {
        case Command::kReport: break;
        case Command::kLimit: camera.SetFrameLimit(c.value); break;
        case Command::kIdle: camera.WaitStreamIdle(5s); break;
        case Command::kSilent:
            camera.SetSilent(true);
            camera.WaitStreamIdle(5s);
            break;
        case Command::kSpeak: {
            // A camera that comes back before its heartbeat lapsed would still belong to the
            // application it lost; this one comes back free.
            const auto end = Clock::now() + 10s;
            while ((camera.Privilege().ccp & 3) != 0 && Clock::now() < end)
                std::this_thread::sleep_for(20ms);
            camera.SetSilent(false);
            break;
        }
        }
        r = report();
    }
    return 0;
}

// ---- Resources of this process -----------------------------------------------------------------

struct Resources {
    long threads = 0, fds = 0, rssKiB = 0;
};

long CountEntries(const char* folder)
{
    DIR* d = opendir(folder);
    if (d == nullptr)
        return -1;
    long n = 0;
    while (dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            ++n;
    }
    closedir(d);
    return n;
}

long RssKiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    }
    return -1;
}

// The smallest counts over a second (the discovery threads that come and go every half second
// are not what stays), and the resident memory at its end.
Resources Sample()
{
    Resources r{1L << 30, 1L << 30, 0};
    for (int i = 0; i < 10; ++i) {
        if (i > 0)
            std::this_thread::sleep_for(100ms);
        r.threads = std::min(r.threads, CountEntries("/proc/self/task"));
        r.fds = std::min(r.fds, CountEntries("/proc/self/fd") - 1);  // less the folder's own
    }
    r.rssKiB = RssKiB();
    return r;
}

// ---- Frames ------------------------------------------------------------------------------------

// The stream port's statistics (GigE data stream register space).
struct StreamCounts {
    uint64_t packets = 0, kernelDrops = 0, resentReceived = 0, incomplete = 0, lost = 0, resendRequested = 0,
             resendFailed = 0;
};
constexpr uint64_t kRegPackets = 0x4008, kRegKernelDrops = 0x4010, kRegResentReceived = 0x4020,
                   kRegIncomplete = 0x4040, kRegLost = 0x4048, kRegResendRequested = 0x4060, kRegResendFailed = 0x4068;

bool ReadCounts(Consumer& c, StreamCounts* s)
{
    return c.ReadStreamPort(kRegPackets, &s->packets, 8) && c.ReadStreamPort(kRegKernelDrops, &s->kernelDrops, 8) &&
           c.ReadStreamPort(kRegResentReceived, &s->resentReceived, 8) &&
           c.ReadStreamPort(kRegIncomplete, &s->incomplete, 8) && c.ReadStreamPort(kRegLost, &s->lost, 8) &&
           c.ReadStreamPort(kRegResendRequested, &s->resendRequested, 8) &&
           c.ReadStreamPort(kRegResendFailed, &s->resendFailed, 8);
}

struct Frames {
    uint64_t begun = 0, sentWhole = 0;                  // by the camera
    uint64_t complete = 0, incomplete = 0, wrong = 0;   // delivered to the consumer
    uint64_t lost = 0, incompleteCounted = 0;           // the stream port's counts
    uint64_t packets = 0, kernelDrops = 0, resendRequested = 0, resentReceived = 0, resendFailed = 0;
    uint64_t cameraLost = 0, cameraResent = 0;
    int64_t Unaccounted() const
    {
        return static_cast<int64_t>(begun) - static_cast<int64_t>(complete + incomplete + lost);
    }
    void Add(const Frames& f)
    {
        begun += f.begun;
        sentWhole += f.sentWhole;
        complete += f.complete;
        incomplete += f.incomplete;
        wrong += f.wrong;
        lost += f.lost;
        incompleteCounted += f.incompleteCounted;
        packets += f.packets;
        kernelDrops += f.kernelDrops;
        resendRequested += f.resendRequested;
        resentReceived += f.resentReceived;
        resendFailed += f.resendFailed;
        cameraLost += f.cameraLost;
        cameraResent += f.cameraResent;
    }
};

enum class Ending { kStop, kRemoval };

struct Run {
    Consumer consumer;
    tess::bench::ChildProcess* camera = nullptr;
    uint64_t fps = 0;
    uint64_t holdEvery = 0;
    bool verbose = false;
    uint64_t delivered = 0;  // over the whole run, for the holds
    uint32_t removalsSeen = 0, arrivalsSeen = 0, unplannedRemovals = 0;
    uint32_t closeFailures = 0, reopenRetries = 0;
    std::vector<std::string> problems;

    bool Ask(Command::Kind kind, uint64_t value, CameraReport* r)
    {
        return camera->Ask(Command{kind, value}, r) && r->ok;
    }
    void Problem(const std::string& what)
    {
        std::fprintf(stderr, "soak: %s\n", what.c_str());
        problems.push_back(what);
    }

    // One buffer taken from the producer: counted, spot-checked, queued again or kept.
    void Take(BUFFER_HANDLE b, Frames* f, std::vector<BUFFER_HANDLE>* held, Clock::time_point* holdUntil)
    {
        Consumer& c = consumer;
        if (c.Info(b, BUFFER_INFO_IS_INCOMPLETE) != 0) {
            ++f->incomplete;
        } else {
            ++f->complete;
            const auto* base = reinterpret_cast<const uint8_t*>(c.Info(b, BUFFER_INFO_BASE));
            const uint64_t id = c.Info(b, BUFFER_INFO_FRAMEID);
            bool right = base != nullptr && c.Info(b, BUFFER_INFO_SIZE_FILLED) == kImage;
            for (uint32_t y = 0; right && y < kHeight; y += 61) {
                const uint32_t x = (y * 13) % kWidth;
                right = base[static_cast<size_t>(y) * kWidth + x] == gs::PatternByte(x, y, id);
            }
            if (!right)
                ++f->wrong;
        }
        ++delivered;
        if (holdEvery != 0 && delivered % holdEvery == 0 && held->empty())
            *holdUntil = Clock::now() + kHold;
        if (Clock::now() < *holdUntil)
            held->push_back(b);
        else
            DSQueueBuffer(c.stream, b);
    }
    void Release(std::vector<BUFFER_HANDLE>* held)
    {
        for (BUFFER_HANDLE b : *held)
            DSQueueBuffer(consumer.stream, b);
        held->clear();
    }

    // Waits for the next arrival or removal notice; false when none came in time.
    bool WaitNotice(uint32_t wanted, std::chrono::milliseconds limit)
    {
        const auto end = Clock::now() + limit;
        while (Clock::now() < end) {
            uint32_t kind = 0;
            uint64_t serial = 0;
            if (consumer.NextArrivalOrRemoval(100, &kind, &serial) != GC_ERR_SUCCESS)
                continue;
            (kind == 0 ? arrivalsSeen : removalsSeen)++;
            if (kind == wanted)
                return true;
        }
        return false;
    }

    // One acquisition: `frames` frames delivered or lost, then a stop or the camera's removal.
    bool Session(uint64_t frames, Ending ending, Frames* total)
    {
        Consumer& c = consumer;
        Frames f;
        CameraReport before, after;
        if (!Ask(Command::kLimit, ending == Ending::kStop ? frames : 0, &before))
            return false;
        BENCH_CHECK(DSFlushQueue(c.stream, ACQ_QUEUE_ALL_DISCARD));
        for (BUFFER_HANDLE b : c.buffers)
            BENCH_CHECK(DSQueueBuffer(c.stream, b));
        BENCH_CHECK(DSStartAcquisition(c.stream, ACQ_START_FLAGS_DEFAULT, 0xFFFFFFFFFFFFFFFFull));
        StreamCounts base, now;
        if (!ReadCounts(c, &base))
            Problem("the stream port's statistics cannot be read");
        if (!c.WriteRemote(gs::reg::kAcquisitionStart, 1)) {
            Problem("AcquisitionStart could not be written");
            DSStopAcquisition(c.stream, ACQ_STOP_FLAGS_DEFAULT);
            return false;
        }
        std::vector<BUFFER_HANDLE> held;
        Clock::time_point holdUntil{};
        bool removed = false;
        const auto sessionStart = Clock::now();
        auto lastNotice = Clock::now();
        // Streams until the frames are there; a removal nobody asked for ends it early.
        const auto limit = Clock::now() + std::chrono::seconds(10 + 3 * frames / std::max<uint64_t>(fps, 1));
        uint64_t lostSoFar = 0;
        while (f.complete + f.incomplete + lostSoFar < frames && Clock::now() < limit) {
            BUFFER_HANDLE b = nullptr;
            // While the consumer keeps its buffers nothing arrives: the wait ends with the hold.
            uint64_t wait = 100;
            if (!held.empty())
                wait = std::clamp<int64_t>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(holdUntil - Clock::now()).count(), 0, 100);
            const bool got = c.NextBuffer(wait, &b) == GC_ERR_SUCCESS;
            if (got)
                Take(b, &f, &held, &holdUntil);
            if (!held.empty() && Clock::now() >= holdUntil)
                Release(&held);
            if ((!got || (f.complete + f.incomplete) % 16 == 0) && ReadCounts(c, &now))
                lostSoFar = now.lost - base.lost;
            // A camera that has sent what it was asked for is done, whatever arrived of it.
            CameraReport sofar;
            if (!got && ending == Ending::kStop && Ask(Command::kReport, 0, &sofar) &&
                sofar.blocksBegun - before.blocksBegun >= frames)
                break;
            if (Clock::now() - lastNotice > 250ms) {
                lastNotice = Clock::now();
                uint32_t kind = 0;
                uint64_t serial = 0;
                if (c.NextArrivalOrRemoval(0, &kind, &serial) == GC_ERR_SUCCESS) {
                    (kind == 0 ? arrivalsSeen : removalsSeen)++;
                    if (kind == 1) {
                        ++unplannedRemovals;
                        Problem("the camera was reported removed while it answered");
                        removed = true;
                        break;
                    }
                }
            }
        }
        Release(&held);
        const auto streamed = Clock::now();
        if (ending == Ending::kRemoval && !removed) {
            // The camera falls silent mid-stream: whatever block it was sending stays unfinished.
            if (!Ask(Command::kSilent, 0, &after))
                return false;
            // Frames keep coming until the producer notices.
            const auto end = Clock::now() + 15s;
            while (!removed && Clock::now() < end) {
                BUFFER_HANDLE b = nullptr;
                if (c.NextBuffer(50, &b) == GC_ERR_SUCCESS)
                    Take(b, &f, &held, &holdUntil);
                Release(&held);
                uint32_t kind = 0;
                uint64_t serial = 0;
                if (c.NextArrivalOrRemoval(50, &kind, &serial) == GC_ERR_SUCCESS) {
                    (kind == 0 ? arrivalsSeen : removalsSeen)++;
                    removed = kind == 1;
                }
            }
            if (!removed)
                Problem("the silent camera was not reported removed within 15 s");
        } else {
            c.WriteRemote(gs::reg::kAcquisitionStop, 1);
            if (!Ask(Command::kIdle, 0, &after))
                return false;
        }
        // Whatever is still on its way (a resend, a block given up) is delivered or counted.
        f.begun = after.blocksBegun - before.blocksBegun;
        auto quietSince = Clock::now();
        uint64_t seen = f.complete + f.incomplete;
        while (Clock::now() - quietSince < 2s) {
            BUFFER_HANDLE b = nullptr;
            if (c.NextBuffer(50, &b) == GC_ERR_SUCCESS) {
                Take(b, &f, &held, &holdUntil);
                Release(&held);
            }
            if (!ReadCounts(c, &now))
                break;
            if (f.complete + f.incomplete + (now.lost - base.lost) >= f.begun)
                break;
            if (f.complete + f.incomplete != seen) {
                seen = f.complete + f.incomplete;
                quietSince = Clock::now();
            }
        }
        ReadCounts(c, &now);
        BENCH_CHECK(DSStopAcquisition(c.stream, ACQ_STOP_FLAGS_DEFAULT));
        f.sentWhole = after.blocksSent - before.blocksSent;
        f.lost = now.lost - base.lost;
        f.incompleteCounted = now.incomplete - base.incomplete;
        f.packets = now.packets - base.packets;
        f.kernelDrops = now.kernelDrops - base.kernelDrops;
        f.resendRequested = now.resendRequested - base.resendRequested;
        f.resentReceived = now.resentReceived - base.resentReceived;
        f.resendFailed = now.resendFailed - base.resendFailed;
        f.cameraLost = after.packetsLost - before.packetsLost;
        f.cameraResent = after.packetsResent - before.packetsResent;
        total->Add(f);
        if (verbose)
            std::fprintf(stderr,
                         "soak: session of %" PRIu64 " (%s): begun %" PRIu64 " whole %" PRIu64 " complete %" PRIu64
                         " incomplete %" PRIu64 " lost %" PRIu64 "; streamed %.2f s, ended %.2f s\n",
                         frames, ending == Ending::kStop ? "stop" : "removal", f.begun, f.sentWhole, f.complete,
                         f.incomplete, f.lost, std::chrono::duration<double>(streamed - sessionStart).count(),
                         std::chrono::duration<double>(Clock::now() - streamed).count());
        if (!removed)
            return true;
        const auto returning = Clock::now();
        const bool back = Return();
        if (verbose)
            std::fprintf(stderr, "soak: back after %.2f s\n",
                         std::chrono::duration<double>(Clock::now() - returning).count());
        return back;
    }

    // After a removal: the device and its stream are closed, the camera speaks again, is found
    // again and opened anew.
    bool Return()
    {
        Consumer& c = consumer;
        if (c.CloseStream() != GC_ERR_SUCCESS)
            ++closeFailures;
        if (c.CloseDevice() != GC_ERR_SUCCESS)
            ++closeFailures;
        CameraReport r;
        if (!Ask(Command::kSpeak, 0, &r))
            return false;
        if (!WaitNotice(0, 15s))
            Problem("the camera that speaks again was not reported arrived within 15 s");
        return OpenCamera();
    }

    bool OpenCamera()
    {
        Consumer& c = consumer;
        const auto end = Clock::now() + 15s;
        for (;;) {
            if (c.WaitForDevice(5s) && c.OpenDevice() && c.OpenStream(kImage, kBuffers))
                return true;
            c.CloseStream();
            c.CloseDevice();
            if (Clock::now() >= end) {
                Problem("the camera could not be opened again");
                return false;
            }
            ++reopenRetries;
        }
    }

    bool OpenTree()
    {
        return consumer.OpenSystem() && consumer.OpenInterfaceWithCamera(10s, true) && OpenCamera();
    }
    int32_t CloseTree()
    {
        int32_t first = consumer.CloseStream();
        for (int32_t r : {consumer.CloseDevice(), consumer.CloseInterface(), consumer.CloseSystem()}) {
            if (first == GC_ERR_SUCCESS)
                first = r;
        }
        if (first != GC_ERR_SUCCESS)
            ++closeFailures;
        return first;
    }
};

uint64_t Option(int argc, char** argv, const char* name, uint64_t fallback)
{
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], name) == 0)
            return std::strtoull(argv[i + 1], nullptr, 10);
    }
    return fallback;
}

// The first figure of /proc/loadavg: how busy the machine was.
std::string LoadAverage()
{
    std::ifstream file("/proc/loadavg");
    std::string first;
    file >> first;
    return first.empty() ? "unknown" : first;
}

void PrintResources(const char* what, const Resources& a, const Resources& b, bool* grew)
{
    const bool threads = b.threads > a.threads, fds = b.fds > a.fds, rss = b.rssKiB - a.rssKiB > kRssMarginKiB;
    std::printf("%-34s  %6ld %6ld %+6ld   %6ld %6ld %+6ld   %8ld %8ld %+8ld\n", what, a.threads, b.threads,
                b.threads - a.threads, a.fds, b.fds, b.fds - a.fds, a.rssKiB, b.rssKiB, b.rssKiB - a.rssKiB);
    if (threads || fds || rss) {
        *grew = true;
        std::printf("  grew beyond the margin (threads 0, descriptors 0, resident memory %ld KiB):%s%s%s\n",
                    kRssMarginKiB, threads ? " threads" : "", fds ? " descriptors" : "", rss ? " resident memory" : "");
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (!tess::test::InIsolatedNetwork()) {
        std::fprintf(stderr, "run it through tests/run-in-netns\n");
        return 77;
    }
    const uint64_t frames = std::max<uint64_t>(Option(argc, argv, "--frames", 100000), 1600);
    const uint64_t fps = std::max<uint64_t>(Option(argc, argv, "--fps", 500), 10);
    // Sixteen stretches, each ended by a removal or, every fourth, by closing the whole tree.
    constexpr uint32_t kStretches = 16;
    const uint64_t stretch = frames / kStretches;
    const uint64_t warmup = std::max<uint64_t>(frames / 50, 50);
    signal(SIGPIPE, SIG_IGN);
    const auto started = Clock::now();

    tess::test::NetNamespace ns;
    tess::test::MakeVeth({nullptr, "skh0", std::string(kHostIp) + "/24", "02:00:00:97:00:01"},
                         {&ns, "skc0", std::string(kCamIp) + "/24", "02:00:00:97:00:02"}, 1500);
    // The camera process starts before this process has threads of its own.
    const std::string netns = "/run/netns/" + ns.Name();
    tess::bench::ChildProcess camera([&](int commands, int answers) { return CameraMain(netns, commands, answers); });
    Run run;
    run.camera = &camera;
    run.fps = fps;
    // Not a divisor of the stretches, so that holds fall inside sessions rather than at their ends.
    run.holdEvery = std::max<uint64_t>(frames / 100, 150) + 37;
    run.verbose = std::getenv("SOAK_VERBOSE") != nullptr;
    CameraReport first;
    if (!camera.Started() || !run.Ask(Command::kReport, fps, &first)) {
        std::fprintf(stderr, "the camera process did not start\n");
        return 1;
    }
    // Settings and folders in a temporary place; cameras are full GigE devices.
    tess::platform::sim::IsolatedSettings settings;
    tess::platform::config::WriteDword(tess::platform::Hive::LocalMachine, HAL_HANDSHAKE_OVERRIDE_KEY,
                                       HAL_HANDSHAKE_OVERRIDE_VALUE, 20991231);
    const Resources unopened = Sample();

    Frames total;
    Resources atStart, atEnd, firstClosed, lastClosed;
    bool haveFirstClosed = false, failed = false;
    if (!run.OpenTree()) {
        run.CloseTree();
        return 1;
    }
    // Warm-up, then the state every later measurement compares with.
    if (!run.Session(warmup, Ending::kStop, &total)) {
        run.CloseTree();
        return 1;
    }
    atStart = Sample();
    uint32_t removals = 0, reopens = 0;
    for (uint32_t k = 1; k <= kStretches && !failed; ++k) {
        const uint64_t count = k == 1 ? stretch - warmup : stretch;
        const bool last = k == kStretches;
        const bool reopen = !last && k % 4 == 0;
        if (!run.Session(count, last || reopen ? Ending::kStop : Ending::kRemoval, &total)) {
            failed = true;
            break;
        }
        if (!last && !reopen)
            ++removals;
        if (reopen) {
            ++reopens;
            run.CloseTree();
            if (!haveFirstClosed) {
                firstClosed = Sample();
                haveFirstClosed = true;
            }
            if (!run.OpenTree())
                failed = true;
        }
        std::fprintf(stderr, "soak: %" PRIu64 " frames begun, %" PRIu64 " complete, %" PRIu64 " incomplete, %" PRIu64
                             " lost; %.0f s\n",
                     total.begun, total.complete, total.incomplete, total.lost,
                     std::chrono::duration<double>(Clock::now() - started).count());
    }
    atEnd = Sample();
    run.CloseTree();
    lastClosed = Sample();
    if (!haveFirstClosed)
        firstClosed = lastClosed;
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();

    std::printf("Soak through the GenTL API: %ux%u Mono8 at %" PRIu64 " frames/s, %u buffers, packet resend on.\n",
                kWidth, kHeight, fps, kBuffers);
    std::printf("Loss: %.1f %% of first transmissions, %.3f %% of all, one packet of every %uth block for good, and\n"
                "every %u block ids three whole blocks for good (one after a lost trailer, two in a row).\n",
                kLossFirst * 100, kLossAll * 100, kLostForGoodEvery, kBlocksLostEvery);
    std::printf("%u removals, %u close/reopen cycles; %.0f s; load average at the end %s.\n", removals, reopens,
                seconds, LoadAverage().c_str());
    std::printf("\n%-34s  %-20s   %-20s   %-26s\n", "resources of this process", "threads", "open descriptors",
                "resident memory (KiB)");
    std::printf("%-34s  %6s %6s %6s   %6s %6s %6s   %8s %8s %8s\n", "", "start", "end", "diff", "start", "end",
                "diff", "start", "end", "diff");
    bool grew = false;
    PrintResources("tree open, after warm-up / at end", atStart, atEnd, &grew);
    PrintResources("tree closed, first / last close", firstClosed, lastClosed, &grew);
    std::printf("%-34s  %6ld %13s   %6ld %13s   %8ld\n", "before the first open", unopened.threads, "",
                unopened.fds, "", unopened.rssKiB);

    const int64_t unaccounted = total.Unaccounted();
    std::printf("\n%-44s %10s\n", "frames", "count");
    auto row = [](const char* what, uint64_t v) { std::printf("%-44s %10" PRIu64 "\n", what, v); };
    row("begun by the camera", total.begun);
    row("  of them sent whole", total.sentWhole);
    row("delivered complete", total.complete);
    row("  of them with wrong contents", total.wrong);
    row("delivered incomplete", total.incomplete);
    row("  counted incomplete by the stream port", total.incompleteCounted);
    row("reported lost by the stream port", total.lost);
    std::printf("%-44s %10" PRId64 "\n", "not accounted for", unaccounted);
    std::printf("\n%-44s %10s\n", "packets", "count");
    row("taken into images (stream port)", total.packets);
    row("dropped by the system (stream port)", total.kernelDrops);
    row("lost by the camera's fault injection", total.cameraLost);
    row("asked for again (stream port)", total.resendRequested);
    row("resent by the camera", total.cameraResent);
    row("resent and taken (stream port)", total.resentReceived);
    row("not available for resend (stream port)", total.resendFailed);
    std::printf("\nremovals reported %u, arrivals reported %u, removals of a camera that answered %u; "
                "closes that failed %u, opens retried %u\n",
                run.removalsSeen, run.arrivalsSeen, run.unplannedRemovals, run.closeFailures, run.reopenRetries);

    const bool statsServed = total.packets > 0 || total.complete == 0;
    if (!statsServed)
        std::printf("note: the stream port's statistics read 0 (no packets taken while %" PRIu64
                    " frames were delivered): frames the producer dropped cannot be told from frames never reported\n",
                    total.complete);
    if (total.incompleteCounted != total.incomplete && statsServed)
        run.Problem("the stream port counts " + std::to_string(total.incompleteCounted) +
                    " incomplete frames, the consumer received " + std::to_string(total.incomplete));
    if (total.wrong != 0)
        run.Problem(std::to_string(total.wrong) + " frames delivered complete with wrong contents");
    if (unaccounted != 0)
        run.Problem(std::to_string(unaccounted) + " frames not accounted for");
    if (grew)
        run.Problem("resources grew beyond the margin");
    if (failed)
        run.Problem("the run did not finish");
    if (run.problems.empty()) {
        std::printf("\nverdict: PASS: every frame accounted for; threads, descriptors and resident memory within the "
                    "margin\n");
        return 0;
    }
    std::printf("\nverdict: FAIL:");
    for (size_t i = 0; i < run.problems.size(); ++i)
        std::printf("%s %s", i == 0 ? "" : ";", run.problems[i].c_str());
    std::printf("\n");
    return 1;
}
