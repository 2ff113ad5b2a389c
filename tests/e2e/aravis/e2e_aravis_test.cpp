// The producer against an independent GigE Vision camera: Debian's aravis fake camera
// (arv-fake-gv-camera-0.8) runs as a black box in a network namespace of its own, reached over a
// veth, and the suite drives TessarineGenTL.cti (opened with dlopen) through its exports only, as a
// consumer would: discovery, open with control access, the camera's own description read through
// its port URL, register writes found in that description, 1000 frames each checked, stop, close;
// then the same over a camera that drops packets on purpose (its -r option), every frame accounted
// for.
//
// What the suite knows of the camera it learnt from what the camera sends: its discovery answer
// names the vendor "Aravis" and the model "Fake"; it keeps control only while its heartbeat time-out
// (0x0938) has not run out since the last read of the privilege register, which the producer's
// heartbeat does not read, so the suite sets a long time-out; every payload byte of a Mono8 image is
// (x + y + block id) mod 255; its trailers carry a height of 0; its GVCP capability register
// (0x0934) reads 0, and a PACKETRESEND command is an unknown command to it (it answers none); with
// -r it drops leaders, payload packets and trailers alike but logs only the payload packets.
//
// With TESS_TEST_UNPRIVILEGED=1 the producer runs without the network and priority capabilities
// (tests/support/netns.h).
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
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gentl/include/TessarineGenTL.h"
#include "tests/e2e/aravis/fakecamera.h"
#include "tests/e2e/gige/consumer.h"
#include "tests/e2e/gige/producer.h"
#include "tests/support/netns.h"
#include "tests/support/peerprogram.h"

using namespace std::chrono_literals;
using namespace GenTL;
using arvcam::CameraAccount;
using arvcam::CameraProcess;
using arvcam::Description;
using arvcam::Frame;
using arvcam::kCameraProgram;
using arvcam::kImagesIncomplete;
using arvcam::kImagesLost;
using arvcam::kPacketsDroppedByHost;
using arvcam::kPacketsRequested;
using arvcam::kResentPacketsTaken;
using arvcam::kHeartbeatTimeoutRegister;
using arvcam::kMono8;
using arvcam::NextBlockId;
using arvcam::PatternMismatch;
using arvcam::ReadCameraAccount;
using e2e::kInfinite;
using tess::test::FindOnPath;
using tess::test::InCi;
using tess::test::MakeVeth;
using tess::test::NetNamespace;

namespace {

constexpr const char* kHostIf = "arvh0";
constexpr const char* kCamIf = "arvc0";
constexpr const char* kHostIp = "10.79.0.1";
constexpr const char* kCamIp = "10.79.0.100";
constexpr const char* kHostMac = "02:00:00:79:00:01";
constexpr const char* kIfaceId = "MAC_020000790001";
constexpr const char* kSerial = "79000001";

constexpr uint32_t kLongHeartbeatMs = 600000;

// A geometry of our own: neither the camera's default nor a whole number of packets.
constexpr uint32_t kWidth = 328;
constexpr uint32_t kHeight = 244;
constexpr uint32_t kFramePeriodUs = 4000;  // 250 frames a second
constexpr uint32_t kPayload = kWidth * kHeight;  // Mono8: a byte a pixel
constexpr size_t kFrames = 1000;
constexpr size_t kBuffers = 16;

class IndependentCamera : public ::testing::Test {
protected:
    // Options of the camera program beyond its interface and serial number.
    virtual std::vector<std::string> CameraOptions() const { return {}; }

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
        camera_ = std::make_unique<CameraProcess>(program_, *camNs_, root_ + "/camera.log", kCamIf, kSerial,
                                                  CameraOptions());
        ASSERT_TRUE(camera_->Started()) << "cannot start " << program_;
        // The network and the camera are made; the producer runs as an ordinary user's would, when
        // the run asks for that.
        unprivileged_ = std::make_unique<tess::test::ScopedUnprivileged>();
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
        unprivileged_.reset();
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

    std::string LastError() { return e2e::LastError(*gt_); }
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

    // The interface opened, the camera opened with control access, kept for the whole run by a long
    // heartbeat time-out, and set to the suite's geometry and frame period through the registers of
    // its own description.
    void OpenCamera()
    {
        OpenInterface();
        if (HasFatalFailure())
            return;
        char id[128] = {};
        size_t size = sizeof id;
        ASSERT_EQ(gt_->IFGetDeviceID(iface_, 0, id, &size), GC_ERR_SUCCESS);
        deviceId_ = id;
        ASSERT_EQ(gt_->IFOpenDevice(iface_, id, DEVICE_ACCESS_CONTROL, &device_), GC_ERR_SUCCESS) << LastError();
        ASSERT_EQ(gt_->DevGetPort(device_, &port_), GC_ERR_SUCCESS);
        ASSERT_EQ(WriteRemote(port_, kHeartbeatTimeoutRegister, kLongHeartbeatMs), GC_ERR_SUCCESS);
        EXPECT_EQ(ReadRemote(port_, kHeartbeatTimeoutRegister), kLongHeartbeatMs);

        const std::string xml = ReadDescription(port_);
        ASSERT_FALSE(xml.empty());
        std::unique_ptr<Description> description;
        ASSERT_NO_THROW(description = std::make_unique<Description>(xml)) << "not a well-formed description";
        EXPECT_EQ(description->Attribute("ModelName"), "Fake");
        EXPECT_EQ(description->Attribute("VendorName"), "Aravis");
        uint64_t widthReg = 0, heightReg = 0, formatReg = 0, periodReg = 0;
        ASSERT_TRUE(description->Address("Width", &widthReg));
        ASSERT_TRUE(description->Address("Height", &heightReg));
        ASSERT_TRUE(description->Address("PixelFormat", &formatReg));
        ASSERT_TRUE(description->Address("AcquisitionStart", &startReg_));
        ASSERT_TRUE(description->Address("AcquisitionStop", &stopReg_));
        ASSERT_TRUE(description->Address("AcquisitionFramePeriod", &periodReg));
        ASSERT_TRUE(description->CommandValue("AcquisitionStart", &startValue_));
        ASSERT_TRUE(description->CommandValue("AcquisitionStop", &stopValue_));

        ASSERT_EQ(WriteRemote(port_, widthReg, kWidth), GC_ERR_SUCCESS);
        ASSERT_EQ(WriteRemote(port_, heightReg, kHeight), GC_ERR_SUCCESS);
        ASSERT_EQ(WriteRemote(port_, periodReg, kFramePeriodUs), GC_ERR_SUCCESS);
        EXPECT_EQ(ReadRemote(port_, widthReg), kWidth);
        EXPECT_EQ(ReadRemote(port_, heightReg), kHeight);
        ASSERT_EQ(ReadRemote(port_, formatReg), kMono8);
    }

    // The data stream with its buffers and new-buffer event, acquiring, and the camera started.
    void StartStream()
    {
        char streamId[64] = {};
        size_t size = sizeof streamId;
        ASSERT_EQ(gt_->DevGetDataStreamID(device_, 0, streamId, &size), GC_ERR_SUCCESS);
        ASSERT_EQ(gt_->DevOpenDataStream(device_, streamId, &ds_), GC_ERR_SUCCESS);
        buffers_.assign(kBuffers, nullptr);
        for (auto& b : buffers_) {
            ASSERT_EQ(gt_->DSAllocAndAnnounceBuffer(ds_, kPayload, nullptr, &b), GC_ERR_SUCCESS);
            ASSERT_EQ(gt_->DSQueueBuffer(ds_, b), GC_ERR_SUCCESS);
        }
        ASSERT_EQ(gt_->GCRegisterEvent(ds_, EVENT_NEW_BUFFER, &event_), GC_ERR_SUCCESS);
        ASSERT_EQ(gt_->DSStartAcquisition(ds_, ACQ_START_FLAGS_DEFAULT, kInfinite), GC_ERR_SUCCESS);
        ASSERT_EQ(WriteRemote(port_, startReg_, startValue_), GC_ERR_SUCCESS);
    }

    // The next delivered buffer, checked as it comes and given straight back to the queue; the
    // event's result (GC_ERR_TIMEOUT when nothing came within the time).
    GC_ERROR TakeFrame(Frame* f, uint64_t timeoutMs)
    {
        struct {
            BUFFER_HANDLE buffer;
            void* user;
        } data{};
        size_t dataSize = sizeof data;
        const GC_ERROR r = gt_->EventGetData(event_, &data, &dataSize, timeoutMs);
        if (r != GC_ERR_SUCCESS)
            return r;
        f->frameId = BufferInfo(ds_, data.buffer, BUFFER_INFO_FRAMEID);
        f->incomplete = BufferInfo(ds_, data.buffer, BUFFER_INFO_IS_INCOMPLETE) != 0;
        f->filled = BufferInfo(ds_, data.buffer, BUFFER_INFO_SIZE_FILLED);
        f->width = BufferInfo(ds_, data.buffer, BUFFER_INFO_WIDTH);
        f->height = BufferInfo(ds_, data.buffer, BUFFER_INFO_HEIGHT);
        f->pixelFormat = BufferInfo(ds_, data.buffer, BUFFER_INFO_PIXELFORMAT);
        const auto* base = reinterpret_cast<const uint8_t*>(BufferInfo(ds_, data.buffer, BUFFER_INFO_BASE));
        f->mismatch = base == nullptr ? 0 : PatternMismatch(base, kWidth, kHeight, f->frameId);
        return gt_->DSQueueBuffer(ds_, data.buffer);
    }

    void StopCamera() { ASSERT_EQ(WriteRemote(port_, stopReg_, stopValue_), GC_ERR_SUCCESS); }

    // Acquisition stopped, the buffers revoked, everything closed.
    void CloseStream()
    {
        ASSERT_EQ(gt_->DSStopAcquisition(ds_, ACQ_STOP_FLAGS_DEFAULT), GC_ERR_SUCCESS);
        ASSERT_EQ(gt_->DSFlushQueue(ds_, ACQ_QUEUE_ALL_DISCARD), GC_ERR_SUCCESS);
        for (BUFFER_HANDLE b : buffers_)
            EXPECT_EQ(gt_->DSRevokeBuffer(ds_, b, nullptr, nullptr), GC_ERR_SUCCESS);
        EXPECT_EQ(gt_->GCUnregisterEvent(ds_, EVENT_NEW_BUFFER), GC_ERR_SUCCESS);
        EXPECT_EQ(gt_->DSClose(ds_), GC_ERR_SUCCESS);
        EXPECT_EQ(gt_->DevClose(device_), GC_ERR_SUCCESS);
        EXPECT_TRUE(camera_->Running()) << CameraLog();
    }

    // A counter of the stream's statistics, read through the data stream's port.
    uint64_t StreamCounter(uint64_t address)
    {
        uint64_t value = 0;
        size_t size = sizeof value;
        EXPECT_EQ(gt_->GCReadPort(ds_, address, &value, &size), GC_ERR_SUCCESS) << address;
        return value;
    }

    std::string program_;
    std::string root_;
    std::unique_ptr<NetNamespace> camNs_;
    std::unique_ptr<CameraProcess> camera_;
    std::unique_ptr<tess::test::ScopedUnprivileged> unprivileged_;
    std::unique_ptr<e2e::Producer> gt_;
    bool libOpen_ = false;
    TL_HANDLE system_ = nullptr;
    IF_HANDLE iface_ = nullptr;
    std::string deviceId_;
    DEV_HANDLE device_ = nullptr;
    PORT_HANDLE port_ = nullptr;
    uint64_t startReg_ = 0, stopReg_ = 0;
    uint32_t startValue_ = 0, stopValue_ = 0;
    DS_HANDLE ds_ = nullptr;
    std::vector<BUFFER_HANDLE> buffers_;
    EVENT_HANDLE event_ = nullptr;
};

}  // namespace

TEST_F(IndependentCamera, StreamsAThousandFramesEachWholeAndRight)
{
    OpenCamera();
    if (HasFatalFailure())
        return;

    // Discovery: the camera as it describes itself.
    EXPECT_EQ(deviceId_, kSerial);
    EXPECT_EQ(DeviceInfoText(deviceId_, DEVICE_INFO_VENDOR), "Aravis");
    EXPECT_EQ(DeviceInfoText(deviceId_, DEVICE_INFO_MODEL), "Fake");
    EXPECT_EQ(DeviceInfoText(deviceId_, DEVICE_INFO_TLTYPE), "GEV");

    StartStream();
    if (HasFatalFailure())
        return;
    std::vector<Frame> frames(kFrames);
    for (size_t i = 0; i < kFrames; ++i)
        ASSERT_EQ(TakeFrame(&frames[i], 3000), GC_ERR_SUCCESS) << "after " << i << " frames";
    StopCamera();

    // One frame for each block the camera sent, in order, each whole and right.
    size_t failures = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
        const Frame& f = frames[i];
        SCOPED_TRACE("frame " + std::to_string(i) + ", id " + std::to_string(f.frameId));
        const bool ok = !f.incomplete && f.filled == kPayload && f.width == kWidth && f.height == kHeight &&
                        f.pixelFormat == kMono8 && f.mismatch < 0 &&
                        (i == 0 || f.frameId == NextBlockId(static_cast<uint16_t>(frames[i - 1].frameId)));
        if (!ok && ++failures <= 5) {
            EXPECT_FALSE(f.incomplete);
            EXPECT_EQ(f.filled, kPayload);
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
    CloseStream();
}

namespace {

constexpr uint32_t kGvcpCapabilityRegister = 0x0934;
constexpr uint32_t kCapabilityPacketResend = 0x4;  // the standard's bit 29

constexpr size_t kLossyFrames = 500;

// The camera program drops so many GVSP payload packets in a thousand on purpose, and logs what it
// sends and drops.
class LossyIndependentCamera : public IndependentCamera, public ::testing::WithParamInterface<int> {
protected:
    std::vector<std::string> CameraOptions() const override
    {
        return {"-r", std::to_string(GetParam()), "-d", "stream-thread:2"};
    }
};

}  // namespace

// Every frame the camera sent is delivered once, whole and right or marked incomplete, or counted
// lost; frames are spoilt only by losses that the camera or the host report; the stream keeps
// going. Lost packets are asked for again when the camera's GVCP capability register offers
// PACKETRESEND. This camera does not offer it (nor answer the command): it is asked for nothing,
// and each frame it damaged arrives, in order, marked incomplete.
TEST_P(LossyIndependentCamera, EveryFrameAccountedForAndDamagedOnesMarked)
{
    OpenCamera();
    if (HasFatalFailure())
        return;
    const bool offersResend = (ReadRemote(port_, kGvcpCapabilityRegister) & kCapabilityPacketResend) != 0;
    StartStream();
    if (HasFatalFailure())
        return;

    // Frames until kLossyFrames are delivered or counted lost; then the camera stops, and the stream
    // delivers what it still holds.
    std::vector<Frame> frames;
    while (frames.size() + StreamCounter(kImagesLost) < kLossyFrames) {
        Frame f;
        ASSERT_EQ(TakeFrame(&f, 3000), GC_ERR_SUCCESS) << "after " << frames.size() << " frames";
        frames.push_back(f);
    }
    StopCamera();
    for (Frame f; TakeFrame(&f, 1000) == GC_ERR_SUCCESS;)
        frames.push_back(f);
    const uint64_t lost = StreamCounter(kImagesLost);
    const uint64_t incompleteCounted = StreamCounter(kImagesIncomplete);
    const uint64_t hostDrops = StreamCounter(kPacketsDroppedByHost);
    const uint64_t requested = StreamCounter(kPacketsRequested);
    const uint64_t resent = StreamCounter(kResentPacketsTaken);
    CloseStream();

    const CameraAccount camera = ReadCameraAccount(CameraLog());
    ASSERT_GE(camera.sent.size(), frames.size()) << "the camera's log does not name the frames it sent";
    EXPECT_FALSE(camera.damaged.empty()) << "the camera dropped no packet";

    arvcam::ExpectEveryFrameAccountedFor(frames, camera, {kWidth, kHeight}, offersResend,
                                         {lost, incompleteCounted, hostDrops});
    if (offersResend) {
        EXPECT_GT(requested, 0u);
        EXPECT_GT(resent, 0u);
    } else {
        EXPECT_EQ(requested, 0u) << "packet resend asked of a camera that does not offer it";
    }
}

INSTANTIATE_TEST_SUITE_P(LostRatio, LossyIndependentCamera, ::testing::Values(5, 50),
                         [](const ::testing::TestParamInfo<int>& p) {
                             return "PerThousand" + std::to_string(p.param);
                         });
