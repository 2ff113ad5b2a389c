// The simulated GigE camera (tess_gigesim) as a receiver that nobody here wrote sees it: aravis's
// arv-camera-test-0.8 finds it by discovery, loads its description through the first URL, takes
// control, probes the packet size with test packets, streams and closes; the suite reads the
// receiver's own statistics (every frame complete, no errors), clean and with the camera losing,
// duplicating and reordering packets on purpose (lost packets come back through aravis's resend
// requests). arv-test-0.8 then takes single frames in the camera's SingleFrame acquisition mode.
//
// Without the aravis programs the suite is skipped, and with CI=true it fails.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/netns.h"
#include "tests/support/peerprogram.h"
#include "tools/gigesim/Camera.h"

using tess::gigesim::Camera;
using tess::gigesim::CameraConfig;
using tess::gigesim::Counters;
using tess::gigesim::StreamFaults;
using tess::test::MakeVeth;
using tess::test::NetNamespace;

namespace {

constexpr const char* kCameraTest = "arv-camera-test-0.8";
constexpr const char* kArvTest = "arv-test-0.8";
constexpr const char* kHostIf = "arvr0";
constexpr const char* kCamIp = "10.81.0.2";

// The receiver's statistics: its "name = value" lines.
std::map<std::string, uint64_t> Statistics(const std::string& output)
{
    std::map<std::string, uint64_t> stats;
    const std::regex line(R"(^(n_[a-z_]+)\s*=\s*([0-9]+)\s*$)");
    std::istringstream in(output);
    std::string text;
    std::smatch m;
    while (std::getline(in, text))
        if (std::regex_match(text, m, line))
            stats[m[1]] = std::stoull(m[2]);
    return stats;
}

class ArvReceiver : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* program : {kCameraTest, kArvTest}) {
            if (!tess::test::FindOnPath(program).empty())
                continue;
            if (tess::test::InCi())
                FAIL() << program << " is missing (package aravis-tools; scripts/setup installs it)";
            GTEST_SKIP() << program << " is not installed (package aravis-tools)";
        }
        camNs_ = std::make_unique<NetNamespace>();
        MakeVeth({nullptr, kHostIf, "10.81.0.1/24", ""}, {camNs_.get(), "arvc0", std::string(kCamIp) + "/24", ""});
    }

    void TearDown() override
    {
        camera_.reset();
        // The namespace's end goes with it only when the kernel gets round to it: the next case
        // makes the pair again at once.
        if (camNs_)
            tess::test::Run({"ip", "link", "del", kHostIf});
    }

    void StartCamera(const StreamFaults& faults)
    {
        CameraConfig cfg;
        cfg.address = kCamIp;
        cfg.netns = "/run/netns/" + camNs_->Name();
        cfg.serial = "81000001";
        // A frame of 54 packets, paced as a gigabit camera sends: a burst that fits the default
        // receive buffer of an ordinary host.
        cfg.width = 320;
        cfg.height = 240;
        cfg.frameRate = 100;
        cfg.lineRateBps = 1000000000;
        cfg.streamFaults = faults;
        camera_ = std::make_unique<Camera>(cfg);
    }

    // Runs an aravis program (bounded by timeout) and returns its output.
    static std::string RunReceiver(std::vector<std::string> argv)
    {
        argv.insert(argv.begin(), {"timeout", "-s", "KILL", "30"});
        std::string output;
        EXPECT_EQ(tess::test::Run(argv, &output), 0) << output;
        return output;
    }

    std::unique_ptr<NetNamespace> camNs_;
    std::unique_ptr<Camera> camera_;
};

TEST_F(ArvReceiver, StreamsEveryFrameCompleteWithAndWithoutLosses)
{
    struct Case {
        const char* name;
        StreamFaults faults;
        bool udpSocket;  // the receiver reads an ordinary UDP socket (as without CAP_NET_RAW)
    };
    StreamFaults lossFirst;
    lossFirst.lossFirst = 0.03;
    lossFirst.seed = 11;
    StreamFaults mixed;
    mixed.lossAll = 0.02;
    mixed.duplicate = 0.01;
    mixed.reorder = 0.01;
    mixed.seed = 12;
    const std::vector<Case> cases = {{"clean", {}, false},
                                     {"first transmissions lost", lossFirst, false},
                                     {"lost, duplicated, reordered; UDP socket", mixed, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartCamera(c.faults);
        // -j always: the receiver fires test packets to find the packet size before streaming.
        std::vector<std::string> receiver = {kCameraTest, "--duration=2", "-j", "always"};
        if (c.udpSocket)
            receiver.push_back("--no-packet-socket");
        const std::string output = RunReceiver(receiver);
        const Counters cam = camera_->GetCounters();
        camera_.reset();
        auto stats = Statistics(output);
        ASSERT_EQ(stats.count("n_completed_buffers"), 1u) << output;
        for (const char* bad : {"n_failures", "n_timeouts", "n_aborted", "n_missing_frames", "n_size_mismatch_errors",
                                "n_error_packets", "n_resend_disabled"})
            EXPECT_EQ(stats[bad], 0u) << bad << "\n" << output;
        // A gap in the block ids would count as a missing frame; frames sent while the receiver was
        // stopping (its stream closes before the camera hears AcquisitionStop) it never sees, and
        // an underrun (its application slow to give buffers back, on a busy host) is its own.
        EXPECT_GE(stats["n_completed_buffers"], 100u) << output;
        EXPECT_LE(stats["n_completed_buffers"], cam.blocksSent);
        EXPECT_GT(cam.testPacketsSent, 0u) << "the receiver found no test packet to fire";
        EXPECT_EQ(cam.resendUnavailable, 0u);
        if (c.faults.lossFirst > 0 || c.faults.lossAll > 0) {
            EXPECT_GT(stats["n_resend_requests"], 0u) << output;
            EXPECT_GT(stats["n_resent_packets"], 0u) << output;
            EXPECT_GT(cam.packetsResent, 0u);
        } else {
            EXPECT_EQ(stats["n_missing_packets"], 0u) << output;
        }
    }
}

TEST_F(ArvReceiver, TakesSingleFrames)
{
    StartCamera({});
    const std::string output = RunReceiver({kArvTest, "-t", "SingleAcquisition*", "-i", "3"});
    const std::regex result(R"(SingleAcquisition:BufferCheck\s+(\w+))");
    int successes = 0;
    for (auto it = std::sregex_iterator(output.begin(), output.end(), result); it != std::sregex_iterator(); ++it) {
        EXPECT_EQ((*it)[1].str(), "SUCCESS") << output;
        successes += (*it)[1].str() == "SUCCESS";
    }
    EXPECT_EQ(successes, 3) << output;
    EXPECT_EQ(camera_->GetCounters().blocksSent, 3u) << "one block per acquisition start";
}

}  // namespace
