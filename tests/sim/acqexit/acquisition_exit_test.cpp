// A consumer that ends while an acquisition runs, without stopping or closing anything (it returns
// from main): at exit every running acquisition is stopped and its threads joined before the
// logger and the other objects they use are torn down. Each case runs a child program that
// starts an acquisition, takes its first frame and returns; the child checks from its last exit
// handler that no thread of the producer outlived the teardown (exitcheck.h). A child that uses a
// torn-down object fails under the sanitizer builds, one that hangs is ended by its alarm.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <memory>
#include <string>
#include <vector>

#include "hal/include/HalUtilities.h"
#include "platform/ConfigStore.h"
#include "tests/support/hostfolders.h"
#include "tests/support/netns.h"
#include "tools/gigesim/Camera.h"

namespace gs = tess::gigesim;
using tess::test::MakeVeth;
using tess::test::NetNamespace;

namespace {

constexpr const char* kHostIf = "axh0";
constexpr const char* kCamIf = "axc0";
constexpr const char* kHostIp = "10.78.0.1";
constexpr const char* kCamIp = "10.78.0.100";
constexpr const char* kIfaceId = "MAC_020000780001";
constexpr const char* kSerial = "AX0001";

// Every folder and store of the producer in a temporary folder of the test's own, with the
// driver-handshake override the cameras need (the children inherit the environment).
class AcquisitionExit : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = "/tmp/tessacqexit-XXXXXX";
        ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
        root_ = pattern;
        tess::test::UseHostFoldersBelow(root_, "tessacqexit" + std::to_string(getpid()) + ".");
        boost::filesystem::create_directories(root_ + "/appdata/Tessarine");
        ASSERT_TRUE(tess::platform::config::WriteDword(tess::platform::Hive::LocalMachine, HAL_HANDSHAKE_OVERRIDE_KEY,
                                                       HAL_HANDSHAKE_OVERRIDE_VALUE, 20991231));
    }
    void TearDown() override
    {
        unsetenv("TESS_GVSP_RECEIVE");
        boost::filesystem::remove_all(root_);
    }

    // Runs the child; it must have got as far as its running acquisition and exit with 0.
    static void ExpectCleanExit(const std::vector<std::string>& argv)
    {
        std::string output;
        const int code = tess::test::Run(argv, &output);
        EXPECT_EQ(code, 0) << output;
        EXPECT_NE(output.find("exiting with an acquisition running"), std::string::npos) << output;
    }

    std::string root_;
};

// The GigE stream on each receive path, through the .cti as a consumer loads it, and through the
// filter driver; the camera runs in a namespace of its own behind a veth.
TEST_F(AcquisitionExit, GigEStreams)
{
    NetNamespace camNs;
    MakeVeth({nullptr, kHostIf, std::string(kHostIp) + "/24", "02:00:00:78:00:01"},
             {&camNs, kCamIf, std::string(kCamIp) + "/24", ""});
    gs::CameraConfig config;
    config.address = kCamIp;
    config.netns = "/run/netns/" + camNs.Name();
    config.interface = kCamIf;
    config.prefixLength = 24;
    config.serial = kSerial;
    config.model = "Exit Cam";
    config.mac = "02:00:00:78:01:01";
    const struct {
        const char* name;
        const char* receivePath;  // TESS_GVSP_RECEIVE
        std::vector<std::string> child;
    } cases[] = {
        {"socket", "socket", {TESS_EXIT_GIGE_CHILD, kIfaceId, kSerial}},
        {"packet ring", "ring", {TESS_EXIT_GIGE_CHILD, kIfaceId, kSerial}},
        {"filter driver", "auto", {TESS_EXIT_LINKED_CHILD, "lwf", kIfaceId, kSerial}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A camera of its own for each child: the one before exited holding the camera's control.
        gs::Camera camera(config);
        setenv("TESS_GVSP_RECEIVE", c.receivePath, 1);
        ExpectCleanExit(c.child);
    }
    tess::test::Run({"ip", "link", "del", kHostIf});
}

// USB3 Vision streaming (also of a camera unplugged before the exit, whose stop then fails), and
// the camera driver's streaming of a maker-protocol camera.
TEST_F(AcquisitionExit, UsbStreams)
{
    for (const char* kind : {"u3v", "u3v-unplugged", "camdriver"}) {
        SCOPED_TRACE(kind);
        ExpectCleanExit({TESS_EXIT_LINKED_CHILD, kind});
    }
}

}  // namespace
