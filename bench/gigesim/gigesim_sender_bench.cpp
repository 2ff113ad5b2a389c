// How fast the simulated camera streams: a camera in its own namespace sends 5 MB Mono8 blocks over
// a veth to a plain recvmmsg receiver here, for packet sizes 1500 and 9000, unpaced and paced at
// 1 GbE and 10 GbE line rates, through its UDP socket and as whole frames through a packet socket
// (two helper threads building the packets either way). Prints MB/s, packets/s and blocks/s as
// the receiver counted them, and what the camera sent.
//   tests/run-in-netns build/bench/gigesim/gigesim_sender_bench [seconds]
// Environment: BENCH_RPS_CPU (the CPU the receive work is steered to), BENCH_CAMERA_CPUS (the
// camera's CPUs, e.g. 2,3), BENCH_RECEIVER_CPU.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "tests/support/netns.h"
#include "tools/gigesim/Camera.h"
#include "tools/gigesim/Registers.h"

using namespace std::chrono_literals;
namespace gs = tess::gigesim;

namespace {

// What one Receive call counted. Blocks are not counted directly: each trailer packet that arrived
// stands for one, so a block whose trailer is lost is missing from blocks/s.
struct Result {
    double seconds = 0;
    uint64_t bytes = 0, packets = 0, trailers = 0;
};

// Counts datagrams until the duration has passed, draining the socket in batches of up to 64. The
// payload is neither checked nor kept. main also calls it with a short duration, just to empty the
// socket.
Result Receive(int fd, std::chrono::duration<double> duration) {
    constexpr int kBatch = 64;
    // Allocated once, 64 slots of 9216 bytes (589824 in all), and overwritten by every batch and
    // every call, so two threads must not run this at once. A slot holds a whole 9000-byte packet.
    static std::vector<uint8_t> buffers(kBatch * 9216);
    mmsghdr msgs[kBatch];
    iovec iovs[kBatch];
    Result r;
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < duration) {
        // The headers are set up anew each round because recvmmsg writes its results into them.
        for (int i = 0; i < kBatch; ++i) {
            iovs[i] = {buffers.data() + i * 9216, 9216};
            msgs[i].msg_hdr = {};
            msgs[i].msg_hdr.msg_iov = &iovs[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
        }
        pollfd p{fd, POLLIN, 0};
        // The timeout lets the loop look at the clock even when nothing arrives. A silent link can
        // therefore overrun the duration by up to 100 ms.
        if (poll(&p, 1, 100) <= 0) continue;
        const int n = recvmmsg(fd, msgs, kBatch, MSG_DONTWAIT, nullptr);
        // A failed receive returns -1, which skips this loop and leaves the counts alone.
        for (int i = 0; i < n; ++i) {
            r.packets++;
            r.bytes += msgs[i].msg_len;
            // The length is tested first: in a shorter packet, byte 4 could be left over from an
            // earlier batch.
            if (msgs[i].msg_len >= 8 && static_cast<uint8_t*>(iovs[i].iov_base)[4] == 2) r.trailers++;
        }
    }
    // Rates are divided by the time really spent, overrun included, not by the duration asked for.
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return r;
}

// Binds the calling thread to the CPUs in a comma-separated list: "2,3" sets bits 2 and 3. An
// unset variable leaves the affinity as it was.
void Pin(const char* variable) {
    const char* list = std::getenv(variable);
    if (list == nullptr) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    for (const char* p = list; *p != 0;) {
        CPU_SET(std::atoi(p), &set);
        while (*p != 0 && *p != ',') ++p;
        if (*p == ',') ++p;
    }
    sched_setaffinity(0, sizeof set, &set);
}

}  // namespace

int main(int argc, char** argv) {
    if (!tess::test::InIsolatedNetwork()) {
        std::fprintf(stderr, "run it through tests/run-in-netns\n");
        return 77;
    }
    const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    // -1 means no steering was asked for; both steering steps below are then skipped.
    const int steer = std::getenv("BENCH_RPS_CPU") ? std::atoi(std::getenv("BENCH_RPS_CPU")) : -1;
    if (steer >= 0 && !tess::test::PrivateSysfs())
        std::fprintf(stderr, "no private /sys: no receive steering\n");
    tess::test::NetNamespace ns;
    tess::test::MakeVeth({nullptr, "gbh0", "10.99.0.1/24", ""}, {&ns, "gbc0", "10.99.0.2/24", ""}, 9000);

    // The CPU number becomes a mask: CPU 3 gives 0x8.
    if (steer >= 0 && !tess::test::SteerReceive("gbh0", 1ull << steer))
        std::fprintf(stderr, "receive steering not set\n");
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int buf = 64 << 20;
    // The FORCE variant may exceed the system's receive buffer limit, which takes network admin
    // rights. 64 MiB holds bursts while the receiver is busy.
    setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buf, sizeof buf);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = inet_addr("10.99.0.1");
    bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    // The port was left 0, so the system picked one at bind; it is read back here for the camera.
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);

    std::printf("%-7s %-8s %-10s %10s %12s %10s\n", "sender", "packet", "pacing", "MB/s", "packets/s", "blocks/s");
    // The sending path is part of the camera's configuration, so each pass builds its own camera,
    // destroyed when the pass ends.
    for (const bool frames : {false, true}) {
    gs::CameraConfig cfg;
    cfg.address = "10.99.0.2";
    cfg.netns = "/run/netns/" + ns.Name();
    cfg.width = 2560;
    cfg.height = 2048;  // 5 MB blocks
    cfg.widthMax = 4096;
    cfg.sendHelpers = 2;
    cfg.frameSending = frames;
    Pin("BENCH_CAMERA_CPUS");  // the camera's threads inherit it
    gs::Camera cam(cfg);
    // Must follow the camera's construction: threads take their creator's affinity, so pinning
    // this thread earlier would put the camera's threads on the receiver's CPU.
    Pin("BENCH_RECEIVER_CPU");
    cam.WriteRegister(gs::reg::kStreamBase + gs::reg::kScda, ntohl(sa.sin_addr.s_addr));
    cam.WriteRegister(gs::reg::kStreamBase + gs::reg::kScp, ntohs(sa.sin_port));

    struct Run {
        uint32_t packet;
        uint64_t rate;
        const char* name;
    } runs[] = {{1500, 0, "unpaced"}, {1500, 10000000000ull, "10 GbE"}, {1500, 1000000000ull, "1 GbE"},
                {9000, 0, "unpaced"}, {9000, 10000000000ull, "10 GbE"}, {9000, 1000000000ull, "1 GbE"}};
    for (const auto& r : runs) {
        // Stop, wait for idle, then drain, so that packets of the previous run are not counted in
        // the next and the packet size changes while nothing streams.
        cam.StopAcquisition();
        cam.WaitStreamIdle(2s);
        Receive(fd, 0.2s);  // drain
        cam.WriteRegister(gs::reg::kStreamBase + gs::reg::kScps, gs::reg::kScpsDoNotFragment | r.packet);
        cam.SetLineRate(r.rate);
        cam.StartAcquisition();
        // Taken after the start and again right after Receive, so the differences cover nearly the
        // same interval as the received counts and can share its seconds.
        const gs::Counters before = cam.GetCounters();
        const Result got = Receive(fd, std::chrono::duration<double>(seconds));
        const gs::Counters after = cam.GetCounters();
        // MB/s counts UDP payload in units of 1e6 bytes, without IP and Ethernet headers, so it
        // stays below the line rate even when nothing is lost.
        std::printf("%-7s %-8u %-10s %10.1f %12.0f %10.1f   (sent %.0f pkt/s, %.0f as frames; send errors %llu, "
                    "refused by the link %llu)\n",
                    frames ? "frames" : "udp", r.packet, r.name, got.bytes / got.seconds / 1e6, got.packets / got.seconds,
                    got.trailers / got.seconds, (after.packetsSent - before.packetsSent) / got.seconds,
                    (after.framesSent - before.framesSent) / got.seconds,
                    static_cast<unsigned long long>(after.sendErrors - before.sendErrors),
                    static_cast<unsigned long long>(after.framesRefused - before.framesRefused));
        std::fflush(stdout);
    }
    cam.StopAcquisition();
    }
    close(fd);
    return 0;
}
