// The namespace harness itself: a veth pair between the suite's namespace and a camera namespace
// carries UDP both ways, and nothing of it is visible outside.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "tests/support/netns.h"

using tess::test::MakeVeth;
using tess::test::NetNamespace;

namespace {

// Returns a bound socket, or -1 if it can't be created or bound. A socket belongs to the network
// namespace of the thread that creates it, so the caller picks the side of the veth by where it
// calls this.
int UdpSocket(const char* addr, uint16_t port) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    inet_pton(AF_INET, addr, &sa.sin_addr);
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    // Without the two-second limit a lost datagram would block recvfrom for good; with it the call
    // returns -1 and the size check fails.
    timeval tv{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
}

}  // namespace

TEST(NetnsHarness, SuiteRunsIsolatedAndVethCarriesUdp) {
    ASSERT_TRUE(tess::test::InIsolatedNetwork());
    NetNamespace cam;
    MakeVeth({nullptr, "tsh0", "10.200.0.1/24", "02:00:00:00:10:01"},
             {&cam, "tsc0", "10.200.0.2/24", "02:00:00:00:10:02"}, 1500);
    EXPECT_NE(if_nametoindex("tsh0"), 0u);
    EXPECT_EQ(if_nametoindex("tsc0"), 0u) << "the peer end must live in the camera namespace only";

    int camFd = -1;
    // The socket stays in the camera namespace after Run returns, so the test can read from it out
    // here.
    cam.Run([&] { camFd = UdpSocket("10.200.0.2", 3956); });
    ASSERT_GE(camFd, 0);
    int hostFd = UdpSocket("10.200.0.1", 0);
    ASSERT_GE(hostFd, 0);

    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(3956);
    inet_pton(AF_INET, "10.200.0.2", &to.sin_addr);
    // The array's size of 5 includes the terminating null, so the received bytes compare as a
    // string.
    const char ping[] = "ping";
    ASSERT_EQ(sendto(hostFd, ping, sizeof ping, 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(sizeof ping));
    char buf[16] = {};
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    ASSERT_EQ(recvfrom(camFd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen),
              static_cast<ssize_t>(sizeof ping));
    EXPECT_STREQ(buf, "ping");
    char fromText[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &from.sin_addr, fromText, sizeof fromText);
    EXPECT_STREQ(fromText, "10.200.0.1");
    close(camFd);
    close(hostFd);
}

TEST(NetnsHarness, RunReportsExitCodesWithoutAShell) {
    std::string out;
    EXPECT_EQ(tess::test::Run({"sh", "-c", "exit 3"}, &out), 3);
    // A shell would expand the variable and end the command at the semicolon; echo must get both
    // as plain text.
    EXPECT_EQ(tess::test::Run({"echo", "$HOME;", "x"}, &out), 0);
    EXPECT_EQ(out, "$HOME; x\n");
    // A program that can't be started gives -1, which no exit code (0 to 255) can be.
    EXPECT_EQ(tess::test::Run({"/nonexistent/program"}, &out), -1);
}
