// The producer against an independent GigE Vision camera: Debian's aravis fake camera
// (arv-fake-gv-camera-0.8) runs as a black box in a network namespace of its own, reached over a
// veth, and the suite drives TessarineGenTL.cti (opened with dlopen) through its exports only, as a
// consumer would: discovery, open with control access, the camera's own description read through
// its port URL, register writes found in that description, 1000 frames each checked, stop, close.
//
// What the suite knows of the camera it learnt from what the camera sends: its discovery answer
// names the vendor "Aravis" and the model "Fake"; it keeps control only while its heartbeat time-out
// (0x0938) has not run out since the last read of the privilege register, which the producer's
// heartbeat does not read, so the suite sets a long time-out; every payload byte of a Mono8 image is
// (x + y + block id) mod 255; its trailers carry a height of 0.
//
// Without the camera program the suite is skipped, and with CI=true it fails.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gentl/include/TessarineGenTL.h"
#include "tests/e2e/gige/consumer.h"
#include "tests/e2e/gige/producer.h"
#include "tests/support/netns.h"

extern char** environ;

using namespace std::chrono_literals;
using namespace GenTL;
using e2e::kInfinite;
using tess::test::MakeVeth;
using tess::test::NetNamespace;

namespace {

constexpr const char* kCameraProgram = "arv-fake-gv-camera-0.8";
constexpr const char* kHostIf = "arvh0";
constexpr const char* kCamIf = "arvc0";
constexpr const char* kHostIp = "10.79.0.1";
constexpr const char* kCamIp = "10.79.0.100";
constexpr const char* kHostMac = "02:00:00:79:00:01";
constexpr const char* kIfaceId = "MAC_020000790001";
constexpr const char* kSerial = "79000001";

constexpr uint32_t kHeartbeatTimeoutRegister = 0x0938;
constexpr uint32_t kLongHeartbeatMs = 600000;
constexpr uint64_t kMono8 = 0x01080001;

// A geometry of our own: neither the camera's default nor a whole number of packets.
constexpr uint32_t kWidth = 328;
constexpr uint32_t kHeight = 244;
constexpr uint32_t kFramePeriodUs = 4000;  // 250 frames a second
constexpr size_t kFrames = 1000;
constexpr size_t kBuffers = 16;

std::string FindOnPath(const std::string& program)
{
    const char* path = std::getenv("PATH");
    std::stringstream folders(path != nullptr ? path : "/usr/bin:/bin");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        const std::string candidate = (folder.empty() ? "." : folder) + "/" + program;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return {};
}

bool InCi()
{
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::strcmp(ci, "true") == 0;
}

uint16_t NextBlockId(uint16_t id)
{
    return id == 0xFFFF ? 1 : static_cast<uint16_t>(id + 1);
}

// The first position whose byte differs from the camera's pattern, or -1.
long PatternMismatch(const uint8_t* image, uint32_t width, uint32_t height, uint64_t blockId)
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
    CameraProcess(const std::string& program, const NetNamespace& ns, const std::string& log)
    {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        // "ip netns exec" enters the namespace and becomes the camera program.
        std::vector<std::string> argv = {"ip", "netns", "exec", ns.Name(), program, "-i", kCamIf, "-s", kSerial};
        std::vector<char*> args;
        for (auto& a : argv)
            args.push_back(&a[0]);
        args.push_back(nullptr);
        if (posix_spawnp(&pid_, "ip", &actions, nullptr, args.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~CameraProcess()
    {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGTERM);
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    CameraProcess(const CameraProcess&) = delete;
    CameraProcess& operator=(const CameraProcess&) = delete;

    bool Started() const { return pid_ > 0; }
    bool Running() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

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

class IndependentCamera : public ::testing::Test {
protected:
    void SetUp() override
    {
        program_ = FindOnPath(kCameraProgram);
        if (program_.empty()) {
            if (InCi())
                FAIL() << kCameraProgram << " is missing (package aravis-tools; scripts/setup installs it)";
            GTEST_SKIP() << kCameraProgram << " is not installed (package aravis-tools)";
        }
        root_ = e2e::UseTemporaryHostFolders("tessarv");
        ASSERT_FALSE(root_.empty());
        ASSERT_TRUE(e2e::OverrideDriverHandshake());  // a full GigE device

        camNs_ = std::make_unique<NetNamespace>();
        MakeVeth({nullptr, kHostIf, std::string(kHostIp) + "/24", kHostMac},
                 {camNs_.get(), kCamIf, std::string(kCamIp) + "/24", ""});
        camera_ = std::make_unique<CameraProcess>(program_, *camNs_, root_ + "/camera.log");
        ASSERT_TRUE(camera_->Started()) << "cannot start " << program_;
        gt_ = std::make_unique<e2e::Producer>(TESS_CTI_PATH);
        ASSERT_TRUE(gt_->Error().empty()) << gt_->Error();
    }
    void TearDown() override
    {
        if (gt_ && libOpen_) {
            if (iface_ != nullptr) {
                EXPECT_EQ(gt_->IFClose(iface_), GC_ERR_SUCCESS);
            }
            if (system_ != nullptr) {
                EXPECT_EQ(gt_->TLClose(system_), GC_ERR_SUCCESS);
            }
            EXPECT_EQ(gt_->GCCloseLib(), GC_ERR_SUCCESS);
        }
        gt_.reset();
        camera_.reset();
        camNs_.reset();
        if (!root_.empty()) {
            tess::test::Run({"ip", "link", "del", kHostIf});
            tess::test::Run({"rm", "-rf", root_});
        }
    }

    std::string CameraLog() const
    {
        std::ifstream in(root_ + "/camera.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // The library, the system and the veth's interface opened; the camera listed.
    void OpenInterface()
    {
        ASSERT_EQ(gt_->GCInitLib(), GC_ERR_SUCCESS);
        libOpen_ = true;
        ASSERT_EQ(gt_->TLOpen(&system_), GC_ERR_SUCCESS);
        bool8_t changed = 0;
        ASSERT_EQ(gt_->TLUpdateInterfaceList(system_, &changed, 1000), GC_ERR_SUCCESS);
        uint32_t count = 0;
        ASSERT_EQ(gt_->TLGetNumInterfaces(system_, &count), GC_ERR_SUCCESS);
        ASSERT_EQ(count, 1u) << "the suite's namespace has one adapter besides loopback";
        ASSERT_EQ(gt_->TLOpenInterface(system_, kIfaceId, &iface_), GC_ERR_SUCCESS);
        // The camera program answers once it has bound its interface.
        const auto end = std::chrono::steady_clock::now() + 10s;
        uint32_t devices = 0;
        while (devices == 0 && std::chrono::steady_clock::now() < end && camera_->Running()) {
            ASSERT_EQ(gt_->IFUpdateDeviceList(iface_, &changed, 200), GC_ERR_SUCCESS);
            ASSERT_EQ(gt_->IFGetNumDevices(iface_, &devices), GC_ERR_SUCCESS);
            if (devices == 0)
                std::this_thread::sleep_for(50ms);
        }
        ASSERT_EQ(devices, 1u) << "the camera was not found; its output:\n" << CameraLog();
    }

    std::string LastError()
    {
        char text[4096] = {};
        size_t size = sizeof text;
        GC_ERROR code = 0;
        gt_->GCGetLastError(&code, text, &size);
        return text;
    }
    std::string DeviceInfoText(const std::string& id, DEVICE_INFO_CMD cmd)
    {
        char text[256] = {};
        size_t size = sizeof text;
        INFO_DATATYPE type = 0;
        EXPECT_EQ(gt_->IFGetDeviceInfo(iface_, id.c_str(), cmd, &type, text, &size), GC_ERR_SUCCESS) << cmd;
        return text;
    }
    GC_ERROR WriteRemote(PORT_HANDLE port, uint64_t address, uint32_t value)
    {
        return e2e::WriteRemote(*gt_, port, address, value);
    }
    uint32_t ReadRemote(PORT_HANDLE port, uint64_t address) { return e2e::ReadRemote(*gt_, port, address); }
    uint64_t BufferInfo(DS_HANDLE ds, BUFFER_HANDLE b, BUFFER_INFO_CMD cmd)
    {
        uint64_t value = 0;
        size_t size = sizeof value;
        INFO_DATATYPE type = 0;
        EXPECT_EQ(gt_->DSGetBufferInfo(ds, b, cmd, &type, &value, &size), GC_ERR_SUCCESS) << cmd;
        return size == 1 ? value & 0xFF : value;
    }

    // The camera's description through the remote port's URL ("Local:file;address;length").
    std::string ReadDescription(PORT_HANDLE port)
    {
        char url[1024] = {};
        size_t size = sizeof url;
        EXPECT_EQ(gt_->GCGetPortURL(port, url, &size), GC_ERR_SUCCESS);
        const std::string text = url;
        EXPECT_EQ(text.compare(0, 6, "Local:"), 0) << text;
        const e2e::LocalUrl u = e2e::ParseLocalUrl(text);
        EXPECT_TRUE(u.valid) << text;
        if (!u.valid)
            return {};
        EXPECT_EQ(u.file.size() > 4 ? u.file.substr(u.file.size() - 4) : "", ".xml") << text;
        std::string xml(u.length, '\0');
        size = u.length;
        EXPECT_EQ(gt_->GCReadPort(port, u.address, &xml[0], &size), GC_ERR_SUCCESS);
        EXPECT_EQ(size, u.length);
        return xml;
    }

    std::string program_;
    std::string root_;
    std::unique_ptr<NetNamespace> camNs_;
    std::unique_ptr<CameraProcess> camera_;
    std::unique_ptr<e2e::Producer> gt_;
    bool libOpen_ = false;
    TL_HANDLE system_ = nullptr;
    IF_HANDLE iface_ = nullptr;
};

struct Frame {
    uint64_t frameId = 0;
    bool incomplete = true;
    uint64_t filled = 0, width = 0, height = 0, pixelFormat = 0;
    long mismatch = -1;
};

}  // namespace

TEST_F(IndependentCamera, StreamsAThousandFramesEachWholeAndRight)
{
    OpenInterface();
    if (HasFatalFailure())
        return;

    // Discovery: the camera as it describes itself.
    char id[128] = {};
    size_t size = sizeof id;
    ASSERT_EQ(gt_->IFGetDeviceID(iface_, 0, id, &size), GC_ERR_SUCCESS);
    EXPECT_STREQ(id, kSerial);
    EXPECT_EQ(DeviceInfoText(id, DEVICE_INFO_VENDOR), "Aravis");
    EXPECT_EQ(DeviceInfoText(id, DEVICE_INFO_MODEL), "Fake");
    EXPECT_EQ(DeviceInfoText(id, DEVICE_INFO_TLTYPE), "GEV");

    // Control access, kept for the whole run by a long heartbeat time-out.
    DEV_HANDLE device = nullptr;
    ASSERT_EQ(gt_->IFOpenDevice(iface_, id, DEVICE_ACCESS_CONTROL, &device), GC_ERR_SUCCESS) << LastError();
    PORT_HANDLE port = nullptr;
    ASSERT_EQ(gt_->DevGetPort(device, &port), GC_ERR_SUCCESS);
    ASSERT_EQ(WriteRemote(port, kHeartbeatTimeoutRegister, kLongHeartbeatMs), GC_ERR_SUCCESS);
    EXPECT_EQ(ReadRemote(port, kHeartbeatTimeoutRegister), kLongHeartbeatMs);

    // The description the camera serves, and the registers of the features the run needs.
    const std::string xml = ReadDescription(port);
    ASSERT_FALSE(xml.empty());
    std::unique_ptr<Description> description;
    ASSERT_NO_THROW(description = std::make_unique<Description>(xml)) << "not a well-formed description";
    EXPECT_EQ(description->Attribute("ModelName"), "Fake");
    EXPECT_EQ(description->Attribute("VendorName"), "Aravis");
    uint64_t widthReg = 0, heightReg = 0, formatReg = 0, commandReg = 0, stopReg = 0, periodReg = 0;
    ASSERT_TRUE(description->Address("Width", &widthReg));
    ASSERT_TRUE(description->Address("Height", &heightReg));
    ASSERT_TRUE(description->Address("PixelFormat", &formatReg));
    ASSERT_TRUE(description->Address("AcquisitionStart", &commandReg));
    ASSERT_TRUE(description->Address("AcquisitionStop", &stopReg));
    ASSERT_TRUE(description->Address("AcquisitionFramePeriod", &periodReg));
    uint32_t startValue = 0, stopValue = 0;
    ASSERT_TRUE(description->CommandValue("AcquisitionStart", &startValue));
    ASSERT_TRUE(description->CommandValue("AcquisitionStop", &stopValue));

    ASSERT_EQ(WriteRemote(port, widthReg, kWidth), GC_ERR_SUCCESS);
    ASSERT_EQ(WriteRemote(port, heightReg, kHeight), GC_ERR_SUCCESS);
    ASSERT_EQ(WriteRemote(port, periodReg, kFramePeriodUs), GC_ERR_SUCCESS);
    EXPECT_EQ(ReadRemote(port, widthReg), kWidth);
    EXPECT_EQ(ReadRemote(port, heightReg), kHeight);
    ASSERT_EQ(ReadRemote(port, formatReg), kMono8);
    const uint32_t payload = kWidth * kHeight;  // Mono8: a byte a pixel

    // The data stream with its buffers and new-buffer event.
    char streamId[64] = {};
    size = sizeof streamId;
    ASSERT_EQ(gt_->DevGetDataStreamID(device, 0, streamId, &size), GC_ERR_SUCCESS);
    DS_HANDLE ds = nullptr;
    ASSERT_EQ(gt_->DevOpenDataStream(device, streamId, &ds), GC_ERR_SUCCESS);
    std::vector<BUFFER_HANDLE> buffers(kBuffers);
    for (auto& b : buffers) {
        ASSERT_EQ(gt_->DSAllocAndAnnounceBuffer(ds, payload, nullptr, &b), GC_ERR_SUCCESS);
        ASSERT_EQ(gt_->DSQueueBuffer(ds, b), GC_ERR_SUCCESS);
    }
    EVENT_HANDLE event = nullptr;
    ASSERT_EQ(gt_->GCRegisterEvent(ds, EVENT_NEW_BUFFER, &event), GC_ERR_SUCCESS);
    ASSERT_EQ(gt_->DSStartAcquisition(ds, ACQ_START_FLAGS_DEFAULT, kInfinite), GC_ERR_SUCCESS);
    ASSERT_EQ(WriteRemote(port, commandReg, startValue), GC_ERR_SUCCESS);

    // Every buffer is checked as it comes and goes straight back to the queue.
    std::vector<Frame> frames;
    frames.reserve(kFrames);
    while (frames.size() < kFrames) {
        struct {
            BUFFER_HANDLE buffer;
            void* user;
        } data{};
        size_t dataSize = sizeof data;
        const GC_ERROR r = gt_->EventGetData(event, &data, &dataSize, 3000);
        ASSERT_EQ(r, GC_ERR_SUCCESS) << "after " << frames.size() << " frames";
        Frame f;
        f.frameId = BufferInfo(ds, data.buffer, BUFFER_INFO_FRAMEID);
        f.incomplete = BufferInfo(ds, data.buffer, BUFFER_INFO_IS_INCOMPLETE) != 0;
        f.filled = BufferInfo(ds, data.buffer, BUFFER_INFO_SIZE_FILLED);
        f.width = BufferInfo(ds, data.buffer, BUFFER_INFO_WIDTH);
        f.height = BufferInfo(ds, data.buffer, BUFFER_INFO_HEIGHT);
        f.pixelFormat = BufferInfo(ds, data.buffer, BUFFER_INFO_PIXELFORMAT);
        const auto* base = reinterpret_cast<const uint8_t*>(BufferInfo(ds, data.buffer, BUFFER_INFO_BASE));
        f.mismatch = base == nullptr ? 0 : PatternMismatch(base, kWidth, kHeight, f.frameId);
        frames.push_back(f);
        ASSERT_EQ(gt_->DSQueueBuffer(ds, data.buffer), GC_ERR_SUCCESS);
    }
    ASSERT_EQ(WriteRemote(port, stopReg, stopValue), GC_ERR_SUCCESS);
    ASSERT_EQ(gt_->DSStopAcquisition(ds, ACQ_STOP_FLAGS_DEFAULT), GC_ERR_SUCCESS);

    // One frame for each block the camera sent, in order, each whole and right.
    size_t failures = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
        const Frame& f = frames[i];
        SCOPED_TRACE("frame " + std::to_string(i) + ", id " + std::to_string(f.frameId));
        const bool ok = !f.incomplete && f.filled == payload && f.width == kWidth && f.height == kHeight &&
                        f.pixelFormat == kMono8 && f.mismatch < 0 &&
                        (i == 0 || f.frameId == NextBlockId(static_cast<uint16_t>(frames[i - 1].frameId)));
        if (!ok && ++failures <= 5) {
            EXPECT_FALSE(f.incomplete);
            EXPECT_EQ(f.filled, payload);
            EXPECT_EQ(f.width, kWidth);
            EXPECT_EQ(f.height, kHeight);
            EXPECT_EQ(f.pixelFormat, kMono8);
            EXPECT_LT(f.mismatch, 0) << "first byte off the pattern";
            if (i > 0) {
                EXPECT_EQ(f.frameId, NextBlockId(static_cast<uint16_t>(frames[i - 1].frameId)));
            }
        }
    }
    EXPECT_EQ(failures, 0u) << "frames not whole and right, of " << frames.size();

    // Stop, revoke and close everything.
    ASSERT_EQ(gt_->DSFlushQueue(ds, ACQ_QUEUE_ALL_DISCARD), GC_ERR_SUCCESS);
    for (BUFFER_HANDLE b : buffers)
        EXPECT_EQ(gt_->DSRevokeBuffer(ds, b, nullptr, nullptr), GC_ERR_SUCCESS);
    EXPECT_EQ(gt_->GCUnregisterEvent(ds, EVENT_NEW_BUFFER), GC_ERR_SUCCESS);
    EXPECT_EQ(gt_->DSClose(ds), GC_ERR_SUCCESS);
    EXPECT_EQ(gt_->DevClose(device), GC_ERR_SUCCESS);
    EXPECT_TRUE(camera_->Running()) << CameraLog();
}
