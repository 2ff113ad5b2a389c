// What the suites against Debian's aravis fake camera (arv-fake-gv-camera-0.8, run as a black box)
// share: the program started in a namespace of its own and ended by its process id, the registers
// of its description found through their features, its image pattern, and what its own log says it
// sent and dropped.
//
// What is known of the camera was learnt from what it sends: every payload byte of a Mono8 image is
// (x + y + block id) mod 255; at the stream thread's info level ("-d stream-thread:2") it logs
// "Send frame <id>" for each frame it sends and "Drop GVSP data packet frame:<id>, ..." for each
// payload packet it drops on purpose (its -r option).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/netns.h"

extern char** environ;

namespace arvcam {

constexpr const char* kCameraProgram = "arv-fake-gv-camera-0.8";
constexpr uint32_t kHeartbeatTimeoutRegister = 0x0938;
constexpr uint64_t kMono8 = 0x01080001;

inline uint16_t NextBlockId(uint16_t id)
{
    return id == 0xFFFF ? 1 : static_cast<uint16_t>(id + 1);
}

// The first position whose byte differs from the camera's pattern, or -1.
inline long PatternMismatch(const uint8_t* image, uint32_t width, uint32_t height, uint64_t blockId)
{
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x)
            if (image[size_t{y} * width + x] != (x + y + blockId) % 255)
                return static_cast<long>(size_t{y} * width + x);
    return -1;
}

// The camera program, started in the camera namespace and ended by its process id.
class CameraProcess {
public:
    CameraProcess(const std::string& program, const tess::test::NetNamespace& ns, const std::string& log,
                  const std::string& ifname, const std::string& serial, const std::vector<std::string>& options)
    {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        // "ip netns exec" enters the namespace and becomes the camera program.
        std::vector<std::string> argv = {"ip", "netns", "exec", ns.Name(), program, "-i", ifname, "-s", serial};
        argv.insert(argv.end(), options.begin(), options.end());
        std::vector<char*> args;
        for (auto& a : argv)
            args.push_back(&a[0]);
        args.push_back(nullptr);
        if (posix_spawnp(&pid_, "ip", &actions, nullptr, args.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~CameraProcess() { End(SIGTERM); }
    CameraProcess(const CameraProcess&) = delete;
    CameraProcess& operator=(const CameraProcess&) = delete;

    bool Started() const { return pid_ > 0; }
    bool Running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
    // Ends the program with the signal and waits for it (SIGKILL: the camera gone at once, without
    // a word to its peers).
    void End(int signal)
    {
        if (pid_ <= 0)
            return;
        kill(pid_, signal);
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

// The register behind a feature of a GenICam description: the feature's pValue chain followed to
// the register that holds it.
class Description {
public:
    explicit Description(const std::string& xml)
    {
        std::istringstream in(xml);
        boost::property_tree::read_xml(in, tree_);
        for (const auto& node : tree_.get_child("RegisterDescription")) {
            const auto name = node.second.get_optional<std::string>("<xmlattr>.Name");
            if (name)
                nodes_.emplace(*name, &node.second);
        }
    }
    std::string Attribute(const std::string& name) const
    {
        return tree_.get<std::string>("RegisterDescription.<xmlattr>." + name, "");
    }
    // The address of the register that the feature's value lives in; false when it has none.
    bool Address(const std::string& feature, uint64_t* address) const
    {
        const boost::property_tree::ptree* node = Find(feature);
        for (int depth = 0; node != nullptr && depth < 8; ++depth) {
            if (const auto a = node->get_optional<std::string>("Address")) {
                *address = std::stoull(*a, nullptr, 0);
                return true;
            }
            const auto next = node->get_optional<std::string>("pValue");
            node = next ? Find(*next) : nullptr;
        }
        return false;
    }
    // A command's value.
    bool CommandValue(const std::string& feature, uint32_t* value) const
    {
        const boost::property_tree::ptree* node = Find(feature);
        const auto v = node != nullptr ? node->get_optional<std::string>("CommandValue") : boost::none;
        if (v)
            *value = static_cast<uint32_t>(std::stoul(*v, nullptr, 0));
        return static_cast<bool>(v);
    }

private:
    const boost::property_tree::ptree* Find(const std::string& name) const
    {
        const auto it = nodes_.find(name);
        return it == nodes_.end() ? nullptr : it->second;
    }
    boost::property_tree::ptree tree_;
    std::multimap<std::string, const boost::property_tree::ptree*> nodes_;
};

// What the suite saw of one delivered buffer.
struct Frame {
    uint64_t frameId = 0;
    bool incomplete = true;
    uint64_t filled = 0, width = 0, height = 0, pixelFormat = 0;
    long mismatch = -1;
};

// What the camera says it did, from its own log: each frame it sent, in order, and each frame of
// which it dropped a payload packet on purpose.
struct CameraAccount {
    std::vector<uint64_t> sent;
    std::map<uint64_t, size_t> position;  // of each id in sent
    std::set<uint64_t> damaged;
};

inline CameraAccount ReadCameraAccount(const std::string& log)
{
    CameraAccount a;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        static const std::string kSent = "Send frame ", kDrop = "Drop GVSP data packet frame:";
        size_t at = line.find(kSent);
        if (at != std::string::npos) {
            const uint64_t id = std::strtoull(line.c_str() + at + kSent.size(), nullptr, 10);
            a.position.emplace(id, a.sent.size());
            a.sent.push_back(id);
        } else if ((at = line.find(kDrop)) != std::string::npos) {
            a.damaged.insert(std::strtoull(line.c_str() + at + kDrop.size(), nullptr, 10));
        }
    }
    return a;
}

// The stream's statistics as the data stream's port serves them.
constexpr uint64_t kPacketsDroppedByHost = 0x4010;  // taken by the system before the stream saw them
constexpr uint64_t kResentPacketsTaken = 0x4020;
constexpr uint64_t kImagesIncomplete = 0x4040;
constexpr uint64_t kImagesLost = 0x4048;  // never delivered: no buffer waited, or not one packet came
constexpr uint64_t kPacketsRequested = 0x4060;

struct Geometry {
    uint32_t width = 0, height = 0;
};
// A stream's counters after its camera stopped.
struct StreamCounts {
    uint64_t lost = 0, incomplete = 0, hostDrops = 0;
};

// Every frame the camera sent is delivered once, in the order sent unless resends may hold frames
// aside, whole and right in the stream's geometry (a frame of another camera is not) or marked
// incomplete, or counted lost; frames are spoilt only by losses that the camera or the host report;
// the stream's counters agree with what it delivered. `cutShort`: the last frames the camera sent,
// which it may have sent only in part (it was ended while sending): the stream may deliver them
// incomplete or drop them unseen.
inline void ExpectEveryFrameAccountedFor(const std::vector<Frame>& frames, const CameraAccount& camera,
                                         Geometry expected, bool offersResend, const StreamCounts& counts,
                                         size_t cutShort = 0)
{
    const uint64_t payload = uint64_t{expected.width} * expected.height;
    // Each frame once, one the camera sent; the others counted lost.
    std::set<uint64_t> delivered;
    size_t failures = 0, incomplete = 0, spoiltByHost = 0, previous = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
        const Frame& f = frames[i];
        SCOPED_TRACE("frame " + std::to_string(i) + ", id " + std::to_string(f.frameId));
        const auto at = camera.position.find(f.frameId);
        const bool once = delivered.insert(f.frameId).second;
        // A frame the camera was sending when it was ended may come short as well.
        const bool cut = at != camera.position.end() && at->second + cutShort >= camera.sent.size();
        const bool damaged = camera.damaged.count(f.frameId) != 0;
        // Without resend nothing is held aside: frames come in the order the camera sent them.
        const bool inOrder = offersResend || i == 0 || (at != camera.position.end() && at->second > previous);
        if (at != camera.position.end())
            previous = at->second;
        const bool right = f.incomplete ? f.filled <= payload
                                        : f.filled == payload && f.width == expected.width && f.height == expected.height &&
                                              f.pixelFormat == kMono8 && f.mismatch < 0;
        incomplete += f.incomplete;
        // The camera names the payload packets it drops, not the leaders and trailers: a frame whose
        // payload it sent whole brings every byte of it unless the host dropped some.
        spoiltByHost += f.incomplete && !damaged && !cut && f.filled < payload;
        // A packet lost and not asked for again leaves its frame incomplete.
        const bool marked = !damaged || offersResend || f.incomplete;
        if ((at == camera.position.end() || !once || !inOrder || !right || !marked) && ++failures <= 5) {
            EXPECT_NE(at, camera.position.end()) << "not sent";
            EXPECT_TRUE(once) << "delivered twice";
            EXPECT_TRUE(inOrder) << "delivered after a frame the camera sent later";
            EXPECT_TRUE(right) << "filled " << f.filled << ", first byte off the pattern " << f.mismatch;
            EXPECT_TRUE(marked) << "lost a packet, not asked for again, yet marked complete";
        }
    }
    EXPECT_EQ(failures, 0u) << "of " << frames.size() << " frames";
    EXPECT_LE(delivered.size() + counts.lost, camera.sent.size()) << "more frames than the camera sent";
    EXPECT_GE(delivered.size() + counts.lost + cutShort, camera.sent.size())
        << "frames neither delivered nor counted lost";
    EXPECT_EQ(counts.incomplete, incomplete);
    EXPECT_LE(spoiltByHost, counts.hostDrops) << "frames whose payload the camera sent whole, delivered with bytes missing";
}

}  // namespace arvcam
