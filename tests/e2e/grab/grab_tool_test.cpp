// tess-grab, the example consumer, run as a program against TessarineGenTL.cti and a simulated GigE
// Vision camera in a namespace of its own behind a veth. The suite looks at the tool only from
// outside (its exit status, its output and the file it saves) and at the camera through the
// simulator's own view; the expected image is computed here from the camera's documented pattern,
// (x + y + block id) & 0xFF.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <cerrno>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/hostfolders.h"
#include "tests/support/netns.h"
#include "tools/gigesim/Camera.h"
#include "tools/gigesim/Registers.h"

extern char** environ;

namespace gs = tess::gigesim;
using tess::test::MakeVeth;
using tess::test::NetNamespace;

namespace {

constexpr const char* kHostIf = "grabh0";
constexpr const char* kCamIf = "grabc0";
constexpr const char* kHostIp = "10.77.0.1";
constexpr const char* kCamIp = "10.77.0.100";
constexpr const char* kHostMac = "02:00:00:77:00:01";
constexpr const char* kIfaceId = "MAC_020000770001";
constexpr const char* kSerial = "77001234";
constexpr uint32_t kWidth = 320;
constexpr uint32_t kHeight = 200;

struct Outcome {
    int status = -1;  // exit status, or -1 when the tool did not exit normally
    std::string out, err;
    std::vector<std::string> lines;  // of standard output
};

// The line of the output that starts with `prefix`, or "".
std::string LineStartingWith(const Outcome& o, const std::string& prefix)
{
    for (const std::string& l : o.lines) {
        if (l.compare(0, prefix.size(), prefix) == 0)
            return l;
    }
    return "";
}

// The figures of the summary line "done: N frames in S s, R frames/s, M MB/s, I incomplete,
// P resent packets, L lost".
struct Summary {
    bool found = false;
    std::string verdict;
    uint64_t frames = 0, incomplete = 0, resent = 0, lost = 0;
    double seconds = 0, rate = 0, megabytes = 0;
    bool interrupted = false;
};
Summary ParseSummary(const Outcome& o)
{
    static const std::regex pattern(
        R"(^(done|FAILED): (\d+) frames in ([0-9.]+) s, ([0-9.]+) frames/s, ([0-9.]+) MB/s, (\d+) incomplete, )"
        R"((\d+) resent packets, (\d+) lost( \(stopped by Ctrl-C\))?$)");
    Summary s;
    for (const std::string& l : o.lines) {
        std::smatch m;
        if (!std::regex_match(l, m, pattern))
            continue;
        s.found = true;
        s.verdict = m[1];
        s.frames = std::stoull(m[2]);
        s.seconds = std::stod(m[3]);
        s.rate = std::stod(m[4]);
        s.megabytes = std::stod(m[5]);
        s.incomplete = std::stoull(m[6]);
        s.resent = std::stoull(m[7]);
        s.lost = std::stoull(m[8]);
        s.interrupted = m[9].matched;
    }
    return s;
}

// Block ids as a GigE Vision camera counts them: 65535 is followed by 1.
uint64_t BlockIdAfter(uint64_t first, uint64_t steps)
{
    uint64_t id = first;
    for (uint64_t i = 0; i < steps; ++i)
        id = id == 65535 ? 1 : id + 1;
    return id;
}

class GrabTool : public ::testing::Test {
protected:
    void SetUp() override
    {
        char folder[] = "/tmp/tess-grab-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        root_ = folder;
        // The producer's host folders and named objects (the tool inherits them), private to this run.
        tess::test::UseHostFoldersBelow(root_, "tessgrab" + std::to_string(getpid()) + ".");
        unsetenv("GENICAM_GENTL64_PATH");
        camNs_ = std::make_unique<NetNamespace>();
        MakeVeth({nullptr, kHostIf, std::string(kHostIp) + "/24", kHostMac},
                 {camNs_.get(), kCamIf, std::string(kCamIp) + "/24", ""});
    }
    void TearDown() override
    {
        camera_.reset();
        camNs_.reset();
        tess::test::Run({"ip", "link", "del", kHostIf});
        tess::test::Run({"rm", "-rf", root_});
    }

    gs::Camera& StartCamera(double frameRate = 100, uint64_t frameLimit = 0, uint16_t firstBlockId = 1)
    {
        gs::CameraConfig c;
        c.address = kCamIp;
        c.netns = "/run/netns/" + camNs_->Name();
        c.interface = kCamIf;
        c.prefixLength = 24;
        c.serial = kSerial;
        c.manufacturer = "Tessarine Optics";
        c.model = "Grab Test Cam";
        c.width = kWidth;
        c.height = kHeight;
        c.frameRate = frameRate;
        c.frameLimit = frameLimit;
        c.firstBlockId = firstBlockId;
        camera_ = std::make_unique<gs::Camera>(c);
        return *camera_;
    }

    uint32_t CameraRegister(uint32_t address) const
    {
        uint32_t v = 0;
        EXPECT_EQ(camera_->ReadRegister(address, &v), 0) << address;
        return v;
    }

    // Runs tess-grab in the suite's folder with the arguments (--cti first unless `withCti` is
    // false); `onLine` sees each line of its standard output as it comes, with the tool's pid.
    Outcome Tool(const std::vector<std::string>& args, bool withCti = true,
                 const std::function<void(const std::string&, pid_t)>& onLine = nullptr)
    {
        std::vector<std::string> argv{TESS_GRAB_PATH};
        if (withCti)
            argv.insert(argv.end(), {"--cti", TESS_CTI_PATH});
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> cargs;
        for (std::string& a : argv)
            cargs.push_back(&a[0]);
        cargs.push_back(nullptr);
        const std::string errPath = root_ + "/stderr.txt";
        int pipefd[2];
        Outcome o;
        if (pipe2(pipefd, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe";
            return o;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addchdir_np(&actions, root_.c_str());
        pid_t pid = 0;
        const int spawned = posix_spawn(&pid, cargs[0], &actions, nullptr, cargs.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(pipefd[1]);
        if (spawned != 0) {
            close(pipefd[0]);
            ADD_FAILURE() << "cannot start " << argv[0];
            return o;
        }
        std::string partial;
        char buffer[4096];
        for (;;) {
            const ssize_t n = read(pipefd[0], buffer, sizeof buffer);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            o.out.append(buffer, static_cast<size_t>(n));
            partial.append(buffer, static_cast<size_t>(n));
            for (size_t end; (end = partial.find('\n')) != std::string::npos; partial.erase(0, end + 1)) {
                o.lines.push_back(partial.substr(0, end));
                if (onLine)
                    onLine(o.lines.back(), pid);
            }
        }
        close(pipefd[0]);
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        std::ifstream err(errPath);
        o.err.assign(std::istreambuf_iterator<char>(err), std::istreambuf_iterator<char>());
        return o;
    }

    std::string ReadFile(const std::string& name) const
    {
        std::ifstream in(root_ + "/" + name, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    std::string root_;
    std::unique_ptr<NetNamespace> camNs_;
    std::unique_ptr<gs::Camera> camera_;
};

// ---- list -------------------------------------------------------------------------------------

// The columns of an aligned table: each header word starts a column; a row's cell is the text from
// its column's start to the next column's start.
std::vector<std::vector<std::string>> TableRows(const std::vector<std::string>& lines, const std::string& firstHeader)
{
    std::vector<std::vector<std::string>> rows;
    auto header = std::find_if(lines.begin(), lines.end(),
                               [&](const std::string& l) { return l.compare(0, firstHeader.size(), firstHeader) == 0; });
    if (header == lines.end())
        return rows;
    std::vector<size_t> starts;
    for (size_t i = 0; i < header->size(); ++i) {
        if ((*header)[i] != ' ' && (i == 0 || (*header)[i - 1] == ' '))
            starts.push_back(i);
    }
    for (auto l = header; l != lines.end() && !l->empty(); ++l) {
        std::vector<std::string> cells;
        for (size_t c = 0; c < starts.size(); ++c) {
            const size_t from = std::min(starts[c], l->size());
            const size_t to = c + 1 < starts.size() ? std::min(starts[c + 1], l->size()) : l->size();
            std::string cell = l->substr(from, to - from);
            while (!cell.empty() && cell.back() == ' ')
                cell.pop_back();
            // A cell that does not start at its column means the table is not aligned.
            if (from > 0 && from < l->size() && (*l)[from - 1] != ' ')
                cell = "<misaligned>";
            cells.push_back(cell);
        }
        rows.push_back(cells);
    }
    return rows;
}

// The interface of the veth and the camera on it, as an aligned table (found through the GenTL
// search path) and as JSON; on this host the producer's driver check fails, so it lists the camera
// as a basic device without access (which still opens and streams).
TEST_F(GrabTool, ListsTheInterfaceAndTheCameraAsATableAndAsJson)
{
    StartCamera();
    const std::string cti = TESS_CTI_PATH;
    setenv("GENICAM_GENTL64_PATH", ("/nonexistent:" + cti.substr(0, cti.rfind('/'))).c_str(), 1);
    const std::vector<std::string> interfaceRow{kIfaceId, "GEV Interface 0", "GEV", kHostIp};
    const std::vector<std::string> deviceRow{kSerial, kIfaceId, "Tessarine Optics", "Grab Test Cam", kSerial, "NoAccess"};

    const Outcome table = Tool({"list"}, false);
    ASSERT_EQ(table.status, 0) << table.out << table.err;
    const auto interfaces = TableRows(table.lines, "INTERFACE");
    ASSERT_EQ(interfaces.size(), 2u) << table.out;
    EXPECT_EQ(interfaces[0], (std::vector<std::string>{"INTERFACE", "NAME", "TYPE", "ADDRESS"}));
    EXPECT_EQ(interfaces[1], interfaceRow) << table.out;
    const auto devices = TableRows(table.lines, "DEVICE");
    ASSERT_EQ(devices.size(), 2u) << table.out;
    EXPECT_EQ(devices[0], (std::vector<std::string>{"DEVICE", "INTERFACE", "VENDOR", "MODEL", "SERIAL", "ACCESS"}));
    EXPECT_EQ(devices[1], deviceRow) << table.out;

    const Outcome json = Tool({"list", "--json"}, false);
    ASSERT_EQ(json.status, 0) << json.out << json.err;
    boost::property_tree::ptree doc;
    std::istringstream in(json.out);
    ASSERT_NO_THROW(boost::property_tree::read_json(in, doc)) << json.out;
    EXPECT_EQ(doc.get<std::string>("producer"), cti);
    const auto& ifaces = doc.get_child("interfaces");
    ASSERT_EQ(ifaces.size(), 1u);
    const auto& iface = ifaces.front().second;
    EXPECT_EQ((std::vector<std::string>{iface.get<std::string>("id"), iface.get<std::string>("displayName"),
                                        iface.get<std::string>("tlType"), iface.get<std::string>("address")}),
              interfaceRow);
    const auto& devs = iface.get_child("devices");
    ASSERT_EQ(devs.size(), 1u);
    const auto& d = devs.front().second;
    EXPECT_EQ((std::vector<std::string>{d.get<std::string>("id"), iface.get<std::string>("id"),
                                        d.get<std::string>("vendor"), d.get<std::string>("model"),
                                        d.get<std::string>("serial"), d.get<std::string>("accessStatus")}),
              deviceRow);
}

// ---- grab -------------------------------------------------------------------------------------

// 150 frames across the block id wrap: every one counted, the figures those of what the camera
// sent, the camera stopped and released at the end, and the last frame saved as the pattern (held
// back in its buffer until a newer one comes).
TEST_F(GrabTool, GrabsWhatTheCameraSentAndSavesTheLastFrameAsThePattern)
{
    constexpr uint64_t kFrames = 150;
    constexpr uint16_t kFirst = 65500;
    gs::Camera& camera = StartCamera(100, kFrames, kFirst);
    const Outcome o = Tool({"grab", "-n", std::to_string(kFrames), "--save", "last.pgm"});
    ASSERT_EQ(o.status, 0) << o.out << o.err;

    const Summary s = ParseSummary(o);
    ASSERT_TRUE(s.found) << o.out;
    EXPECT_EQ(s.verdict, "done");
    const gs::Counters sent = camera.GetCounters();
    EXPECT_EQ(sent.blocksSent, kFrames);
    EXPECT_EQ(s.frames, sent.blocksSent);
    EXPECT_EQ(s.incomplete, 0u);
    EXPECT_EQ(s.lost, 0u) << "the wrap 65535 -> 1 loses nothing";
    EXPECT_EQ(s.resent, sent.packetsResent);
    EXPECT_FALSE(s.interrupted);
    // MB/s over frames/s is the image size: 64000 bytes (both figures rounded to 0.1).
    ASSERT_GT(s.rate, 0);
    EXPECT_NEAR(s.megabytes / s.rate, kWidth * kHeight / 1e6, 0.1 / s.rate + 1e-4);
    // 150 frames at 100 frames/s take more than a second: at least one progress line came.
    EXPECT_TRUE(std::any_of(o.lines.begin(), o.lines.end(), [](const std::string& l) {
        return std::regex_match(
            l, std::regex(R"(\d+ frames \| [0-9.]+ frames/s \| [0-9.]+ MB/s \| \d+ incomplete \| \d+ resent)"));
    })) << o.out;

    // The camera was stopped, unlocked and released.
    EXPECT_EQ(CameraRegister(gs::reg::kAcquisitionStatus), 0u);
    EXPECT_EQ(CameraRegister(gs::reg::kTLParamsLocked), 0u);
    EXPECT_EQ(camera.Privilege().ccp, 0u);

    // The saved picture: the last block's pattern.
    const uint64_t lastId = BlockIdAfter(kFirst, kFrames - 1);
    EXPECT_EQ(LineStartingWith(o, "saved frame"),
              "saved frame " + std::to_string(lastId) + " (320 x 200 Mono8) to last.pgm");
    const std::string pgm = ReadFile("last.pgm");
    const std::string header = "P5\n320 200\n255\n";
    ASSERT_EQ(pgm.size(), header.size() + kWidth * kHeight);
    EXPECT_EQ(pgm.substr(0, header.size()), header);
    size_t wrong = 0;
    for (uint32_t y = 0; y < kHeight; ++y) {
        for (uint32_t x = 0; x < kWidth; ++x)
            wrong += static_cast<uint8_t>(pgm[header.size() + y * kWidth + x]) != ((x + y + lastId) & 0xFF);
    }
    EXPECT_EQ(wrong, 0u);
}

// A frame that arrives incomplete fails the run; delivered after the frames behind it, it is not
// counted lost as well. The producer delivers a frame of which no packet came as incomplete too.
TEST_F(GrabTool, AnIncompleteFrameFailsTheRunAndIsNotAlsoLost)
{
    struct Case {
        const char* name;
        uint32_t firstPacket, lastPacket;  // of block 11 that the camera never sends
        uint64_t incomplete, lost;
    };
    // 64000 bytes in packets of 1500 bytes: leader 0, payload 1 to 44, trailer 45.
    const Case cases[] = {{"OnePayloadPacketMissing", 5, 5, 1, 0}, {"WholeBlockMissing", 0, 45, 1, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        gs::Camera& camera = StartCamera(100);
        gs::StreamFaults faults;
        for (uint32_t p = c.firstPacket; p <= c.lastPacket; ++p)
            faults.drops.push_back({11, p, 1000});
        camera.SetStreamFaults(faults);
        const Outcome o = Tool({"grab", "-n", "30"});
        EXPECT_EQ(o.status, 1) << o.out << o.err;
        const Summary s = ParseSummary(o);
        ASSERT_TRUE(s.found) << o.out;
        EXPECT_EQ(s.verdict, "FAILED");
        EXPECT_EQ(s.frames, 30u);
        EXPECT_EQ(s.incomplete, c.incomplete);
        EXPECT_EQ(s.lost, c.lost);
        camera_.reset();
    }
}

// --packet-size goes to the camera's GevSCPSPacketSize, the low half of its SCPS register as the
// camera's description says; the camera then streams packets of that size.
TEST_F(GrabTool, ThePacketSizeIsSetThroughTheCameraDescription)
{
    gs::Camera& camera = StartCamera(100, 10);
    const uint32_t highBefore = CameraRegister(gs::reg::kStreamBase + gs::reg::kScps) & 0xFFFF0000u;
    const Outcome o = Tool({"grab", "-n", "10", "--packet-size", "1000"});
    ASSERT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_EQ(LineStartingWith(o, "packet size"), "packet size 1000 bytes");
    const uint32_t scps = CameraRegister(gs::reg::kStreamBase + gs::reg::kScps);
    EXPECT_EQ(scps & 0xFFFF, 1000u);
    EXPECT_EQ(scps & 0xFFFF0000u, highBefore) << "the other bits of the register stay";
    // 964 payload bytes per 1000-byte packet: 67 payload packets, a leader and a trailer per block.
    EXPECT_EQ(camera.GetCounters().packetsSent, 10u * (67 + 2));
    EXPECT_EQ(ParseSummary(o).frames, 10u);
}

// Ctrl-C stops the grab as its end does: a summary, the camera stopped and released.
TEST_F(GrabTool, CtrlCStopsTheGrabCleanly)
{
    gs::Camera& camera = StartCamera(100);
    bool interrupted = false;
    const Outcome o = Tool({"grab"}, true, [&](const std::string& line, pid_t pid) {
        if (!interrupted && line.find(" frames | ") != std::string::npos) {
            interrupted = true;
            kill(pid, SIGINT);
        }
    });
    ASSERT_TRUE(interrupted) << o.out << o.err;
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    const Summary s = ParseSummary(o);
    ASSERT_TRUE(s.found) << o.out;
    EXPECT_TRUE(s.interrupted);
    EXPECT_GT(s.frames, 0u);
    EXPECT_EQ(s.incomplete + s.lost, 0u);
    EXPECT_EQ(CameraRegister(gs::reg::kAcquisitionStatus), 0u);
    EXPECT_EQ(CameraRegister(gs::reg::kTLParamsLocked), 0u);
    EXPECT_EQ(camera.Privilege().ccp, 0u);
}

// ---- read and write ----------------------------------------------------------------------------

TEST_F(GrabTool, ReadsAndWritesDeviceRegistersInHex)
{
    gs::Camera& camera = StartCamera();
    const Outcome w = Tool({"write", "a000", "0x1a0"});
    ASSERT_EQ(w.status, 0) << w.out << w.err;
    EXPECT_EQ(w.out, "0x0000a000 <- 0x000001a0\n");
    EXPECT_EQ(CameraRegister(gs::reg::kWidth), 0x1A0u);
    EXPECT_EQ(camera.Privilege().ccp, 0u) << "released after the write";

    const Outcome r = Tool({"read", "0xA000"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "0x0000a000: 0x000001a0\n");

    // 0x12 bytes of the manufacturer name: a dump of hex bytes and their text.
    const Outcome dump = Tool({"read", "48", "12"});
    ASSERT_EQ(dump.status, 0) << dump.out << dump.err;
    EXPECT_EQ(dump.out,
              "0x00000048: 54 65 73 73 61 72 69 6e 65 20 4f 70 74 69 63 73  |Tessarine Optics|\n"
              "0x00000058: 00 00                                            |..|\n");
}

// ---- failures ---------------------------------------------------------------------------------

// Without a device every command says so and ends with status 2; with one, an unknown ID too.
TEST_F(GrabTool, WithoutTheDeviceEveryCommandSaysSoAndEndsWithTwo)
{
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"list"}, {"grab", "-n", "1"}, {"read", "0"}}) {
        SCOPED_TRACE(args[0]);
        const Outcome o = Tool(args);
        EXPECT_EQ(o.status, 2) << o.out << o.err;
        EXPECT_NE(o.err.find("tess-grab: no device found"), std::string::npos) << o.err;
    }
    StartCamera();
    const Outcome o = Tool({"--device", "NOPE", "grab"});
    EXPECT_EQ(o.status, 2) << o.out << o.err;
    EXPECT_EQ(o.err, std::string("tess-grab: no device NOPE; the devices found are: ") + kSerial + "\n");
}

// A failing GenTL call is named with its code and the producer's own text; a missing producer and
// bad arguments are refused before anything is opened.
TEST_F(GrabTool, FailuresNameTheCallTheCodeAndTheProducersText)
{
    StartCamera();
    const Outcome o = Tool({"read", "fffffff0"});
    EXPECT_EQ(o.status, 1) << o.out << o.err;
    EXPECT_EQ(o.err.rfind("tess-grab: GCReadPort failed with -1010 (GC_ERR_IO): GenTL Trace: ", 0), 0u) << o.err;
    EXPECT_NE(o.err.find("Code = "), std::string::npos) << "the producer's record: " << o.err;

    struct Case {
        std::vector<std::string> args;
        bool withCti;
        const char* message;
    };
    const Case cases[] = {
        {{"list"}, false, "tess-grab: no producer: give --cti PATH or put the folder of a .cti file on GENICAM_GENTL64_PATH\n"},
        {{"--cti", "/nonexistent/None.cti", "list"}, false, "tess-grab: cannot load /nonexistent/None.cti: "},
        {{"read", "xyz"}, true, "tess-grab: ADDRESS wants a hexadecimal number, not 'xyz'\n"},
        {{"write", "a000", "100000000"}, true, "tess-grab: VALUE wants 32 bits\n"},
        {{"grab", "-n", "ten"}, true, "tess-grab: -n wants a decimal number, not 'ten'\n"},
        {{"snap"}, true, "tess-grab: unknown command snap\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        const Outcome f = Tool(c.args, c.withCti);
        EXPECT_EQ(f.status, 1) << f.out << f.err;
        EXPECT_EQ(f.err.rfind(c.message, 0), 0u) << f.err;
    }
}

}  // namespace
