// tess-gigesim: runs one or more simulated GigE Vision cameras on addresses of the current network
// namespace until interrupted. Run it inside a namespace of its own, for example:
//   ip netns exec camns tess-gigesim --camera 10.1.0.2 --serial 1001 --camera 10.1.0.3 --updater
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/gigesim/Camera.h"
#include "tools/gigesim/NetIo.h"
#include "tools/gigesim/Registers.h"

namespace gs = tess::gigesim;

namespace {

// Goes to stdout for --help, to stderr when no camera is given, and onto the end of two of main's
// Fail messages. The option names are matched by hand in main, the command names in CommandCode
// and the actions in ParseFault, so a change to one of them has to be made here as well.
const char kUsage[] =
    "usage: tess-gigesim [--allow-initial-netns] [--stats SECONDS] --camera ADDRESS[/PREFIX] [options] ...\n"
    "Each --camera starts a camera on an address of this network namespace; the options after it\n"
    "apply to that camera. The camera binds only its address (and --alternate) on its interface.\n"
    "  --interface IF          interface holding the address (default: found from the address)\n"
    "  --add-address           put the address (and --alternate) on --interface, remove it at exit\n"
    "  --alternate ADDRESS     second address, used by the foreign-sender fault\n"
    "  --gateway ADDRESS  --mac MAC  --serial TEXT  --model TEXT  --vendor TEXT  --user-name TEXT\n"
    "  --width N  --height N  --max-width N  --max-height N\n"
    "  --packet-size N  --max-packet-size N  --link-speed MBPS  --heartbeat-ms N\n"
    "  --fps RATE              blocks per second (default: unpaced)\n"
    "  --line-rate MBPS        pace the stream at this wire rate\n"
    "  --frames N              stop acquisition after N blocks\n"
    "  --first-block-id N      e.g. 65530 to cross the wrap early\n"
    "  --chunk-data N          extended chunk mode: the image and one chunk of N data bytes\n"
    "  --loss-first P  --loss-all P  --duplicate P  --reorder P  --seed N   stream faults (0..1)\n"
    "  --maker-protocol        answer the maker's private memory protocol\n"
    "  --updater[=babe|beef]   updater mode (answers only the private protocol)\n"
    "  --updater-answers-gvcp  in updater mode, answer GVCP too\n"
    "  --fault COMMAND:ACTION[:COUNT[:SKIP]]\n"
    "      COMMAND  any discovery forceip readreg writereg readmem writemem action resend private 0xCODE\n"
    "      ACTION   drop-request drop-answer delay=MS wrong-id=N wrong-id-then-right=N foreign-sender\n"
    "               other-port short=BYTES extra=BYTES status=0xCODE pending=COUNTxMS[@GAP] duplicate=N\n"
    "               pending-hang=COUNTxMS[@GAP] (the PENDING_ACKs and never the answer)\n"
    "               silence=MS     (COUNT: times to apply, 0 = always)\n";

// Set by OnSignal and polled by main's loop. volatile sig_atomic_t is a type the language lets a
// signal handler write, and the handler does nothing else; printing and stopping the cameras stay
// in main.
volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

// Ends the process with status 2, the same status main returns when no camera is given. Because it
// never returns, callers carry on after a failed check without an else branch or a dummy return
// value.
[[noreturn]] void Fail(const std::string& msg) {
    std::fprintf(stderr, "tess-gigesim: %s\n", msg.c_str());
    std::exit(2);
}

// Base 0 lets strtoull choose the base from the prefix: "16" and "0x10" both give 16, while "010"
// is octal and gives 8. The end pointer must reach the terminator, so "12ab" is refused. The empty
// check is separate because strtoull on "" also ends at the terminator and would pass as 0.
uint64_t Number(const std::string& opt, const std::string& v) {
    char* end = nullptr;
    const unsigned long long n = std::strtoull(v.c_str(), &end, 0);
    if (v.empty() || *end != '\0') Fail(opt + " wants a number, not '" + v + "'");
    return n;
}

// Works like Number, but for a double. --fps goes through here as well as the stream fault rates,
// so an upper limit of 1 added here would refuse ordinary block rates.
double Fraction(const std::string& opt, const std::string& v) {
    char* end = nullptr;
    const double d = std::strtod(v.c_str(), &end);
    if (v.empty() || *end != '\0' || d < 0) Fail(opt + " wants a non-negative number, not '" + v + "'");
    return d;
}

// Looks the name up in the table and falls back to a number, so a command without a name can still
// be given by its code: "0x0080" gives 128. A misspelt name ends up in Number too, which exits
// with a message about --fault.
uint16_t CommandCode(const std::string& name) {
    static const struct {
        const char* name;
        uint16_t code;
    } names[] = {{"any", gs::kAnyCommand},          {"discovery", gs::gvcp::kDiscoveryCmd},
                 {"forceip", gs::gvcp::kForceIpCmd}, {"readreg", gs::gvcp::kReadRegCmd},
                 {"writereg", gs::gvcp::kWriteRegCmd}, {"readmem", gs::gvcp::kReadMemCmd},
                 {"writemem", gs::gvcp::kWriteMemCmd}, {"action", gs::gvcp::kActionCmd},
                 {"resend", gs::gvcp::kPacketResendCmd}, {"private", gs::kPrivateCommand}};
    for (const auto& n : names) {
        if (name == n.name) return n.code;
    }
    return static_cast<uint16_t>(Number("--fault", name));
}

// Turns one --fault text into a rule. For "readreg:delay=50:2:1" the command is the readreg code,
// delayMs is 50, count is 2 and skip is 1. A field the text does not mention keeps the value
// FaultRule gives it, and a malformed command, count or skip ends the program through Fail.
gs::FaultRule ParseFault(const std::string& spec) {
    std::vector<std::string> parts;
    size_t start = 0;
    // Runs one step past the last character so that the end of the text closes the final part.
    // "readreg:" therefore gives two parts, the second one empty, and is refused further down as
    // an unknown action.
    for (size_t i = 0; i <= spec.size(); ++i) {
        if (i == spec.size() || spec[i] == ':') {
            parts.push_back(spec.substr(start, i - start));
            start = i + 1;
        }
    }
    if (parts.size() < 2 || parts.size() > 4) Fail("--fault wants COMMAND:ACTION[:COUNT[:SKIP]], not '" + spec + "'");
    gs::FaultRule r;
    r.command = CommandCode(parts[0]);
    if (parts.size() > 2) {
        const uint64_t n = Number("--fault count", parts[2]);
        // A written 0 means no limit and becomes kForever; leaving the count out is a different
        // case and keeps the rule's own default.
        r.count = n == 0 ? gs::kForever : static_cast<uint32_t>(n);
    }
    if (parts.size() > 3) r.skip = static_cast<uint32_t>(Number("--fault skip", parts[3]));
    const std::string& a = parts[1];
    const size_t eq = a.find('=');
    // Without an '=' eq is npos, and substr(0, npos) takes the whole action as its kind, with arg
    // left empty.
    const std::string kind = a.substr(0, eq);
    const std::string arg = eq == std::string::npos ? "" : a.substr(eq + 1);
    gs::FaultAction& f = r.action;
    if (kind == "drop-request") {
        f.loss = gs::FaultAction::Loss::kRequest;
    } else if (kind == "drop-answer") {
        f.loss = gs::FaultAction::Loss::kAnswer;
    } else if (kind == "delay") {
        // Number refuses an empty arg, so a bare "delay" ends the program instead of meaning 0.
        // The short, extra, status and silence actions need their value for the same reason.
        f.delayMs = static_cast<uint32_t>(Number("delay", arg));
    } else if (kind == "wrong-id" || kind == "wrong-id-then-right") {
        // The offset is signed, hence strtol: "wrong-id=-2" gives -2, and a bare "wrong-id" gives
        // 1.
        f.idOffset = arg.empty() ? 1 : static_cast<int32_t>(std::strtol(arg.c_str(), nullptr, 0));
        f.thenCorrect = kind == "wrong-id-then-right";
    } else if (kind == "foreign-sender") {
        f.sender = gs::Sender::kAlternateAddress;
    } else if (kind == "other-port") {
        f.sender = gs::Sender::kOtherPort;
    } else if (kind == "short") {
        f.truncateTo = static_cast<int32_t>(Number("short", arg));
    } else if (kind == "extra") {
        f.extraBytes = static_cast<uint32_t>(Number("extra", arg));
    } else if (kind == "status") {
        f.overrideStatus = true;
        f.status = static_cast<uint16_t>(Number("status", arg));
    } else if (kind == "pending" || kind == "pending-hang") {
        // Both kinds share the parsing below and differ in this flag alone.
        f.pendingOnly = kind == "pending-hang";
        const size_t x = arg.find('x'), at = arg.find('@');
        if (x == std::string::npos) Fail("pending wants COUNTxMS[@GAP]");
        f.pendingCount = static_cast<uint32_t>(Number("pending", arg.substr(0, x)));
        // For "3x100@40" x is 1 and at is 5, so the count is "3", the time is the 5 - 1 - 1 = 3
        // characters "100", and the gap is "40". Without '@' the time runs to the end of the text.
        f.pendingMs = static_cast<uint16_t>(Number("pending", arg.substr(x + 1, at == std::string::npos ? std::string::npos : at - x - 1)));
        // With no gap given, half the announced time is used, so "3x100" gets a gap of 50 ms.
        f.pendingGapMs = at == std::string::npos ? f.pendingMs / 2 : static_cast<uint32_t>(Number("pending", arg.substr(at + 1)));
    } else if (kind == "duplicate") {
        f.duplicates = arg.empty() ? 1 : static_cast<uint32_t>(Number("duplicate", arg));
    } else if (kind == "silence") {
        f.silenceMs = static_cast<uint32_t>(Number("silence", arg));
    } else {
        Fail("unknown fault action '" + kind + "'");
    }
    return r;
}

// Takes one copy of the counters first, so the whole line comes from a single GetCounters call.
// Private reads and writes are added into one figure. The casts make each argument match %llu
// whatever integer type the counter has, and the flush gets the line out at once when stdout is a
// pipe or a file.
void PrintCounters(const gs::Camera& cam) {
    const gs::Counters c = cam.GetCounters();
    std::printf("%s: discovery %llu readreg %llu writereg %llu readmem %llu writemem %llu action %llu private %llu "
                "| heartbeats %llu expired %llu | blocks %llu packets %llu resent %llu (requests %llu) lost %llu "
                "| events %llu acked %llu\n",
                cam.Address().c_str(), (unsigned long long)c.discovery, (unsigned long long)c.readReg,
                (unsigned long long)c.writeReg, (unsigned long long)c.readMem, (unsigned long long)c.writeMem,
                (unsigned long long)c.action, (unsigned long long)(c.privateRead + c.privateWrite),
                (unsigned long long)c.heartbeatReads, (unsigned long long)c.heartbeatExpired,
                (unsigned long long)c.blocksSent, (unsigned long long)c.packetsSent, (unsigned long long)c.packetsResent,
                (unsigned long long)c.resendRequests, (unsigned long long)c.packetsLost, (unsigned long long)c.eventsSent,
                (unsigned long long)c.eventAcks);
    std::fflush(stdout);
}

}  // namespace

// Reads the options into configs and faults, checks the network namespace, starts the cameras with
// the stop signals blocked, then sleeps and prints until a signal sets g_stop. No camera is
// created until the whole command line has been read, so a bad option ends the program before
// anything is started.
int main(int argc, char** argv) {
    std::vector<gs::CameraConfig> configs;
    // Runs parallel to configs: faults[i] holds the rules for configs[i], so the two must grow
    // together, as they do under --camera.
    std::vector<std::vector<gs::FaultRule>> faults;
    bool allowInitial = false;
    unsigned statsSeconds = 0;
    for (int i = 1; i < argc; ++i) {
        std::string opt = argv[i];
        std::string value;
        const size_t eq = opt.find('=');
        // Splits at the first '=' and leaves later ones alone: "--fault=readreg:delay=50" becomes
        // "--fault" with the value "readreg:delay=50".
        if (opt.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = opt.substr(eq + 1);
            opt = opt.substr(0, eq);
        }
        // Gives the option's value, from behind the '=' if there was one and otherwise from the
        // next argument. In that second case it moves i forward, so it must be called once per
        // option, and not at all for an option that takes no value.
        auto arg = [&]() -> std::string {
            if (!value.empty()) return value;
            if (i + 1 >= argc) Fail(opt + " needs a value");
            return argv[++i];
        };
        if (opt == "--help" || opt == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (opt == "--allow-initial-netns") {
            allowInitial = true;
            continue;
        }
        if (opt == "--stats") {
            statsSeconds = static_cast<unsigned>(Number(opt, arg()));
            continue;
        }
        if (opt == "--camera") {
            gs::CameraConfig c;
            std::string a = arg();
            const size_t slash = a.find('/');
            if (slash != std::string::npos) {
                c.prefixLength = static_cast<int>(Number("--camera prefix", a.substr(slash + 1)));
                a = a.substr(0, slash);
            }
            c.address = a;
            // Computed before push_back, so the first camera gets 10000001 and the second
            // 10000002. A later --serial replaces it.
            c.serial = std::to_string(10000001 + configs.size());
            configs.push_back(c);
            faults.emplace_back();
            continue;
        }
        if (configs.empty()) Fail(opt + " comes before any --camera\n" + kUsage);
        // Options apply to the camera added last. The reference is good for this pass of the loop
        // only, since the next --camera may make the vector move its elements.
        gs::CameraConfig& c = configs.back();
        if (opt == "--interface") c.interface = arg();
        else if (opt == "--add-address") c.addAddress = true;
        else if (opt == "--alternate") c.alternateAddress = arg();
        else if (opt == "--gateway") c.gateway = arg();
        else if (opt == "--mac") c.mac = arg();
        else if (opt == "--serial") c.serial = arg();
        else if (opt == "--model") c.model = arg();
        else if (opt == "--vendor") c.manufacturer = arg();
        else if (opt == "--user-name") c.userName = arg();
        else if (opt == "--width") c.width = static_cast<uint32_t>(Number(opt, arg()));
        else if (opt == "--height") c.height = static_cast<uint32_t>(Number(opt, arg()));
        else if (opt == "--max-width") c.widthMax = static_cast<uint32_t>(Number(opt, arg()));
        else if (opt == "--max-height") c.heightMax = static_cast<uint32_t>(Number(opt, arg()));
        else if (opt == "--packet-size") c.packetSize = static_cast<uint32_t>(Number(opt, arg()));
        else if (opt == "--max-packet-size") c.maxPacketSize = static_cast<uint32_t>(Number(opt, arg()));
        else if (opt == "--link-speed") c.linkSpeedMbps = static_cast<uint32_t>(Number(opt, arg()));
        else if (opt == "--heartbeat-ms") c.heartbeatTimeoutMs = static_cast<uint32_t>(Number(opt, arg()));
        else if (opt == "--fps") c.frameRate = Fraction(opt, arg());
        else if (opt == "--line-rate") c.lineRateBps = Number(opt, arg()) * 1000000ull;
        else if (opt == "--frames") c.frameLimit = Number(opt, arg());
        else if (opt == "--first-block-id") c.firstBlockId = static_cast<uint16_t>(Number(opt, arg()));
        else if (opt == "--chunk-data") c.chunkDataBytes = static_cast<uint32_t>(Number(opt, arg()));
        else if (opt == "--loss-first") c.streamFaults.lossFirst = Fraction(opt, arg());
        else if (opt == "--loss-all") c.streamFaults.lossAll = Fraction(opt, arg());
        else if (opt == "--duplicate") c.streamFaults.duplicate = Fraction(opt, arg());
        else if (opt == "--reorder") c.streamFaults.reorder = Fraction(opt, arg());
        else if (opt == "--seed") c.streamFaults.seed = Number(opt, arg());
        else if (opt == "--maker-protocol") {
            // Leaves updater mode alone, so --updater wins over --maker-protocol in whichever
            // order the two are given.
            if (c.privateMode == gs::PrivateMode::kNone) c.privateMode = gs::PrivateMode::kNormal;
        } else if (opt == "--updater") {
            c.privateMode = gs::PrivateMode::kUpdater;
            // Looks at value and does not call arg(), because the marker is optional: arg() would
            // swallow the next option after a bare --updater. With no marker given, "babe" is
            // used.
            if (value == "beef") c.updaterMarker = gs::priv::kUpdaterMarkerB;
            else if (value.empty() || value == "babe") c.updaterMarker = gs::priv::kUpdaterMarkerA;
            else Fail("--updater takes babe or beef");
        } else if (opt == "--updater-answers-gvcp") c.updaterAnswersGvcp = true;
        else if (opt == "--fault") faults.back().push_back(ParseFault(arg()));
        else Fail("unknown option " + opt + "\n" + kUsage);
    }
    if (configs.empty()) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    // Comes after the option loop so that --allow-initial-netns counts wherever it stands, and
    // before the first Camera is built.
    if (gs::net::InInitialNetworkNamespace() && !allowInitial) {
        Fail("refusing to run in the machine's own network namespace; run it under 'ip netns exec' "
             "(or pass --allow-initial-netns)");
    }
    // Signals go to the main thread only: block them before the camera threads start.
    sigset_t set;
    // A new thread inherits the mask of the thread that creates it, so camera threads keep both
    // signals blocked even after main unblocks its own. A Ctrl-C during startup stays pending
    // until then.
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::vector<std::unique_ptr<gs::Camera>> cams;
    try {
        for (size_t i = 0; i < configs.size(); ++i) {
            cams.push_back(std::make_unique<gs::Camera>(configs[i]));
            for (const auto& f : faults[i]) cams.back()->AddFault(f);
            const auto mac = cams.back()->Mac();
            std::printf("camera %s on %s: MAC %02x:%02x:%02x:%02x:%02x:%02x serial %s model \"%s\" stream source port %u\n",
                        cams.back()->Address().c_str(), cams.back()->InterfaceName().c_str(), mac[0], mac[1], mac[2],
                        mac[3], mac[4], mac[5], configs[i].serial.c_str(), configs[i].model.c_str(),
                        cams.back()->StreamSourcePort());
        }
    } catch (const std::exception& e) {
        // One camera that cannot be set up ends the whole run with status 2, even if the ones
        // before it came up.
        Fail(e.what());
    }
    // Pushes the camera lines out before the loop, so a script waiting on a pipe sees them as soon
    // as the cameras are set up.
    std::fflush(stdout);
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    // Must follow the sigaction calls. A signal held back during startup arrives here, sets g_stop
    // and makes the loop end at once, still passing through the final counters and cams.clear().
    // Under the default action it would kill the process on the spot.
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    auto lastStats = std::chrono::steady_clock::now();
    while (!g_stop) {
        // A signal cuts the sleep short. One that lands between the g_stop test and the sleep is
        // noticed at most about 200 ms later.
        timespec ts{0, 200 * 1000 * 1000};
        nanosleep(&ts, nullptr);
        if (statsSeconds > 0 && std::chrono::steady_clock::now() - lastStats >= std::chrono::seconds(statsSeconds)) {
            // Counts the next interval from now and not from the planned time, so reports come at
            // least statsSeconds apart and drift by up to one sleep.
            lastStats = std::chrono::steady_clock::now();
            for (const auto& c : cams) PrintCounters(*c);
        }
    }
    // Prints the final totals while the cameras still exist; clear() then destroys them before
    // main returns.
    for (const auto& c : cams) PrintCounters(*c);
    cams.clear();
    return 0;
}
