// Two independent GigE Vision cameras streaming at once through TessarineGenTL.cti (opened with
// dlopen, driven through its exports only): two of Debian's aravis fake cameras
// (arv-fake-gv-camera-0.8, black boxes), each in a network namespace of its own, either each behind
// a veth of its own (one host interface per camera) or both on one host interface through a bridge
// in a namespace of the suite's (they share the link). Each camera streams its own geometry at its
// own rate, so that a frame of one delivered on the other's stream shows; what each camera's own log
// says it sent is the record each stream is checked against: every frame delivered once, whole and
// right, or counted lost, and each stream's counters its own. Then the close orders across the two:
// one device stopped and closed while the other streams, a camera killed while both consumers wait,
// both devices closed from two threads at once, the system closed while both stream.
//
// With TESS_TEST_UNPRIVILEGED=1 the producer runs without the network and priority capabilities
// (tests/support/netns.h), on the socket path.
//
// Without the camera program the suite is skipped, and with CI=true it fails.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gentl/include/TessarineGenTL.h"
#include "tests/e2e/aravis/fakecamera.h"
#include "tests/e2e/gige/consumer.h"
#include "tests/e2e/gige/producer.h"
#include "tests/support/deadline.h"
#include "tests/support/netns.h"
#include "tests/support/peerprogram.h"

using namespace std::chrono_literals;
using namespace GenTL;
using namespace arvcam;
using e2e::kInfinite;
using tess::test::NetNamespace;

// The leak check of the sanitizer builds, without its scan of thread-local storage. Its runtime
// records where each thread's block of the library's thread-local variables lies, and for a block
// that is not its own allocation and starts 16 bytes into a page it takes the two words before it
// for the block's start and size; here that guess gives a range that is not mapped, and the check
// at exit ends in "Tracer caught signal 11" (seen with a camera that loses packets). Without the
// scan, memory that only thread-local variables point at is reported as leaked: more is reported,
// never less.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_options()
{
    return "use_tls=0";
}

namespace {

constexpr uint32_t kLongHeartbeatMs = 600000;
constexpr size_t kBuffers = 16;
constexpr size_t kFrames = 200;  // each camera's, delivered or counted lost

// One camera and what the consumer holds of it.
struct Camera {
    // Set up front.
    std::string serial, hostIf, hostMac, ifaceId, cidr;
    Geometry geometry;
    uint32_t periodUs = 0;
    std::vector<std::string> options;
    // The camera's namespace and program.
    std::unique_ptr<NetNamespace> ns;
    std::unique_ptr<CameraProcess> process;
    std::string log;
    // What the consumer opened.
    IF_HANDLE iface = nullptr;
    DEV_HANDLE device = nullptr;
    PORT_HANDLE port = nullptr;
    uint64_t startReg = 0, stopReg = 0;
    uint32_t startValue = 0, stopValue = 0;
    DS_HANDLE ds = nullptr;
    std::vector<BUFFER_HANDLE> buffers;
    EVENT_HANDLE event = nullptr;
    // What the stream delivered, and its counters after the camera stopped.
    std::vector<Frame> frames;
    StreamCounts counts;

    uint32_t Payload() const { return geometry.width * geometry.height; }
    CameraAccount Account() const
    {
        std::ifstream in(log);
        return ReadCameraAccount(std::string(std::istreambuf_iterator<char>(in), {}));
    }
};

enum class Link { kOwn, kShared };

struct Layout {
    const char* name;
    Link link;
    int lossPerThousand;  // the first camera's -r option; 0: none
};

class TwoCameras : public ::testing::TestWithParam<Layout> {
protected:
    void SetUp() override
    {
        const std::string program = tess::test::FindOnPath(kCameraProgram);
        if (program.empty()) {
            if (tess::test::InCi())
                FAIL() << kCameraProgram << " is missing (package aravis-tools; scripts/setup installs it)";
            GTEST_SKIP() << kCameraProgram << " is not installed (package aravis-tools)";
        }
        root_ = e2e::UseTemporaryHostFolders("tessarv2");
        ASSERT_FALSE(root_.empty());
        ASSERT_TRUE(e2e::OverrideDriverHandshake());

        // Geometries of our own, neither a whole number of packets, and two rates.
        const Layout layout = GetParam();
        const bool shared = layout.link == Link::kShared;
        for (int i = 0; i < 2; ++i) {
            Camera& c = cams_[i];
            const std::string n = std::to_string(i);
            c.serial = "7900000" + std::to_string(i + 1);
            c.hostIf = shared ? "arvh0" : "arvh" + n;
            c.hostMac = shared ? "02:00:00:79:00:01" : "02:00:00:79:0" + n + ":01";
            c.ifaceId = shared ? "MAC_020000790001" : "MAC_020000790" + n + "01";
            c.cidr = shared ? "10.79.0." + std::to_string(100 + i) + "/24" : "10.79." + n + ".100/24";
            c.geometry = i == 0 ? Geometry{328, 244} : Geometry{296, 202};
            c.periodUs = i == 0 ? 4000 : 5000;
            c.options = {"-d", "stream-thread:2"};
            if (i == 0 && layout.lossPerThousand > 0)
                c.options.insert(c.options.end(), {"-r", std::to_string(layout.lossPerThousand)});
            c.log = root_ + "/camera" + n + ".log";
            c.ns = std::make_unique<NetNamespace>();
        }
        if (shared) {
            bridge_ = std::make_unique<NetNamespace>();
            bridge_->Ip({"link", "add", "br0", "type", "bridge"});
            tess::test::MakeVeth({nullptr, "arvh0", "10.79.0.1/24", cams_[0].hostMac}, {bridge_.get(), "arvb0", "", ""});
            for (int i = 0; i < 2; ++i)
                tess::test::MakeVeth({bridge_.get(), "arvb" + std::to_string(i + 1), "", ""},
                                     {cams_[i].ns.get(), "arvc0", cams_[i].cidr, ""});
            for (const char* port : {"arvb0", "arvb1", "arvb2"})
                bridge_->Ip({"link", "set", port, "master", "br0"});
            bridge_->Ip({"link", "set", "br0", "up"});
        } else {
            for (int i = 0; i < 2; ++i)
                tess::test::MakeVeth({nullptr, cams_[i].hostIf, "10.79." + std::to_string(i) + ".1/24", cams_[i].hostMac},
                                     {cams_[i].ns.get(), "arvc0", cams_[i].cidr, ""});
        }
        for (Camera& c : cams_) {
            c.process = std::make_unique<CameraProcess>(program, *c.ns, c.log, "arvc0", c.serial, c.options);
            ASSERT_TRUE(c.process->Started()) << "cannot start " << program;
        }
        // The network and the cameras are made; the producer runs as an ordinary user's would, when
        // the run asks for that.
        unprivileged_ = std::make_unique<tess::test::ScopedUnprivileged>();
        gt_ = std::make_unique<e2e::Producer>(TESS_CTI_PATH);
        ASSERT_TRUE(gt_->Error().empty()) << gt_->Error();
    }
    void TearDown() override
    {
        if (gt_ && libOpen_) {
            CloseInterfaces();
            if (system_ != nullptr) {
                EXPECT_EQ(gt_->TLClose(system_), GC_ERR_SUCCESS);
            }
            EXPECT_EQ(gt_->GCCloseLib(), GC_ERR_SUCCESS);
        }
        gt_.reset();
        unprivileged_.reset();
        for (Camera& c : cams_) {
            c.process.reset();
            c.ns.reset();
        }
        bridge_.reset();
        if (!root_.empty()) {
            for (const char* hostIf : {"arvh0", "arvh1"})
                tess::test::Run({"ip", "link", "del", hostIf});
            tess::test::Run({"rm", "-rf", root_});
        }
    }

    void CloseInterfaces()
    {
        for (Camera& c : cams_)
            if (c.iface != nullptr) {
                const IF_HANDLE iface = c.iface;
                for (Camera& other : cams_)
                    if (other.iface == iface)
                        other.iface = nullptr;
                EXPECT_EQ(gt_->IFClose(iface), GC_ERR_SUCCESS);
            }
    }

    std::string LastError() { return e2e::LastError(*gt_); }
    uint32_t DevicesOn(IF_HANDLE iface)
    {
        bool8_t changed = 0;
        EXPECT_EQ(gt_->IFUpdateDeviceList(iface, &changed, 200), GC_ERR_SUCCESS);
        uint32_t devices = 0;
        EXPECT_EQ(gt_->IFGetNumDevices(iface, &devices), GC_ERR_SUCCESS);
        return devices;
    }
    // Whether the interface lists the camera.
    bool Lists(const Camera& c)
    {
        uint32_t devices = 0;
        EXPECT_EQ(gt_->IFGetNumDevices(c.iface, &devices), GC_ERR_SUCCESS);
        for (uint32_t i = 0; i < devices; ++i) {
            char id[128] = {};
            size_t size = sizeof id;
            if (gt_->IFGetDeviceID(c.iface, i, id, &size) == GC_ERR_SUCCESS && c.serial == id)
                return true;
        }
        return false;
    }

    // The library, the system and the interfaces opened; each camera listed on its interface, opened
    // with control access, kept by the heartbeat time-out given, and set to its geometry and rate
    // through the registers of its own description.
    void OpenBoth(uint32_t firstHeartbeatMs = kLongHeartbeatMs)
    {
        ASSERT_EQ(gt_->GCInitLib(), GC_ERR_SUCCESS);
        libOpen_ = true;
        ASSERT_EQ(gt_->TLOpen(&system_), GC_ERR_SUCCESS);
        bool8_t changed = 0;
        ASSERT_EQ(gt_->TLUpdateInterfaceList(system_, &changed, 1000), GC_ERR_SUCCESS);
        uint32_t count = 0;
        ASSERT_EQ(gt_->TLGetNumInterfaces(system_, &count), GC_ERR_SUCCESS);
        const bool shared = GetParam().link == Link::kShared;
        ASSERT_EQ(count, shared ? 1u : 2u) << "the suite's namespace has its host interfaces besides loopback";
        ASSERT_EQ(gt_->TLOpenInterface(system_, cams_[0].ifaceId.c_str(), &cams_[0].iface), GC_ERR_SUCCESS);
        if (shared)
            cams_[1].iface = cams_[0].iface;
        else
            ASSERT_EQ(gt_->TLOpenInterface(system_, cams_[1].ifaceId.c_str(), &cams_[1].iface), GC_ERR_SUCCESS);
        // The camera programs answer once they have bound their interfaces.
        for (Camera& c : cams_) {
            const auto end = std::chrono::steady_clock::now() + 10s;
            while (!(DevicesOn(c.iface) > 0 && Lists(c)) && std::chrono::steady_clock::now() < end &&
                   c.process->Running())
                std::this_thread::sleep_for(50ms);
            ASSERT_TRUE(Lists(c)) << c.serial << " was not found";
        }
        if (shared) {
            EXPECT_EQ(DevicesOn(cams_[0].iface), 2u);
        }
        for (int i = 0; i < 2; ++i) {
            OpenCamera(cams_[i], i == 0 ? firstHeartbeatMs : kLongHeartbeatMs);
            if (HasFatalFailure())
                return;
        }
    }

    void OpenCamera(Camera& c, uint32_t heartbeatMs)
    {
        ASSERT_EQ(gt_->IFOpenDevice(c.iface, c.serial.c_str(), DEVICE_ACCESS_CONTROL, &c.device), GC_ERR_SUCCESS)
            << LastError();
        ASSERT_EQ(gt_->DevGetPort(c.device, &c.port), GC_ERR_SUCCESS);
        ASSERT_EQ(e2e::WriteRemote(*gt_, c.port, kHeartbeatTimeoutRegister, heartbeatMs), GC_ERR_SUCCESS);

        char url[1024] = {};
        size_t size = sizeof url;
        ASSERT_EQ(gt_->GCGetPortURL(c.port, url, &size), GC_ERR_SUCCESS);
        const e2e::LocalUrl u = e2e::ParseLocalUrl(url);
        ASSERT_TRUE(u.valid) << url;
        std::string xml(u.length, '\0');
        size = u.length;
        ASSERT_EQ(gt_->GCReadPort(c.port, u.address, &xml[0], &size), GC_ERR_SUCCESS);
        std::unique_ptr<Description> description;
        ASSERT_NO_THROW(description = std::make_unique<Description>(xml)) << "not a well-formed description";
        uint64_t widthReg = 0, heightReg = 0, periodReg = 0;
        ASSERT_TRUE(description->Address("Width", &widthReg));
        ASSERT_TRUE(description->Address("Height", &heightReg));
        ASSERT_TRUE(description->Address("AcquisitionFramePeriod", &periodReg));
        ASSERT_TRUE(description->Address("AcquisitionStart", &c.startReg));
        ASSERT_TRUE(description->Address("AcquisitionStop", &c.stopReg));
        ASSERT_TRUE(description->CommandValue("AcquisitionStart", &c.startValue));
        ASSERT_TRUE(description->CommandValue("AcquisitionStop", &c.stopValue));
        ASSERT_EQ(e2e::WriteRemote(*gt_, c.port, widthReg, c.geometry.width), GC_ERR_SUCCESS);
        ASSERT_EQ(e2e::WriteRemote(*gt_, c.port, heightReg, c.geometry.height), GC_ERR_SUCCESS);
        ASSERT_EQ(e2e::WriteRemote(*gt_, c.port, periodReg, c.periodUs), GC_ERR_SUCCESS);
        EXPECT_EQ(e2e::ReadRemote(*gt_, c.port, widthReg), c.geometry.width);
    }

    // The data stream with its buffers and new-buffer event, acquiring, and the camera started.
    void StartStream(Camera& c)
    {
        char streamId[64] = {};
        size_t size = sizeof streamId;
        ASSERT_EQ(gt_->DevGetDataStreamID(c.device, 0, streamId, &size), GC_ERR_SUCCESS);
        ASSERT_EQ(gt_->DevOpenDataStream(c.device, streamId, &c.ds), GC_ERR_SUCCESS);
        c.buffers.assign(kBuffers, nullptr);
        for (auto& b : c.buffers) {
            ASSERT_EQ(gt_->DSAllocAndAnnounceBuffer(c.ds, c.Payload(), nullptr, &b), GC_ERR_SUCCESS);
            ASSERT_EQ(gt_->DSQueueBuffer(c.ds, b), GC_ERR_SUCCESS);
        }
        ASSERT_EQ(gt_->GCRegisterEvent(c.ds, EVENT_NEW_BUFFER, &c.event), GC_ERR_SUCCESS);
        ASSERT_EQ(gt_->DSStartAcquisition(c.ds, ACQ_START_FLAGS_DEFAULT, kInfinite), GC_ERR_SUCCESS);
        ASSERT_EQ(e2e::WriteRemote(*gt_, c.port, c.startReg, c.startValue), GC_ERR_SUCCESS);
    }
    // Both opened, then both streams started.
    void OpenAndStartBoth(uint32_t firstHeartbeatMs = kLongHeartbeatMs)
    {
        OpenBoth(firstHeartbeatMs);
        for (Camera& c : cams_) {
            if (HasFatalFailure())
                return;
            StartStream(c);
        }
    }

    uint64_t BufferInfo(DS_HANDLE ds, BUFFER_HANDLE b, BUFFER_INFO_CMD cmd)
    {
        uint64_t value = 0;
        size_t size = sizeof value;
        INFO_DATATYPE type = 0;
        EXPECT_EQ(gt_->DSGetBufferInfo(ds, b, cmd, &type, &value, &size), GC_ERR_SUCCESS) << cmd;
        return size == 1 ? value & 0xFF : value;
    }
    uint64_t StreamCounter(const Camera& c, uint64_t address)
    {
        uint64_t value = 0;
        size_t size = sizeof value;
        EXPECT_EQ(gt_->GCReadPort(c.ds, address, &value, &size), GC_ERR_SUCCESS) << address;
        return value;
    }

    // The next delivered buffer of the camera's stream, checked against the camera's own geometry
    // and pattern, and given straight back to the queue; the event's result.
    GC_ERROR TakeFrame(Camera& c, uint64_t timeoutMs)
    {
        struct {
            BUFFER_HANDLE buffer;
            void* user;
        } data{};
        size_t dataSize = sizeof data;
        const GC_ERROR r = gt_->EventGetData(c.event, &data, &dataSize, timeoutMs);
        if (r != GC_ERR_SUCCESS)
            return r;
        Frame f;
        f.frameId = BufferInfo(c.ds, data.buffer, BUFFER_INFO_FRAMEID);
        f.incomplete = BufferInfo(c.ds, data.buffer, BUFFER_INFO_IS_INCOMPLETE) != 0;
        f.filled = BufferInfo(c.ds, data.buffer, BUFFER_INFO_SIZE_FILLED);
        f.width = BufferInfo(c.ds, data.buffer, BUFFER_INFO_WIDTH);
        f.height = BufferInfo(c.ds, data.buffer, BUFFER_INFO_HEIGHT);
        f.pixelFormat = BufferInfo(c.ds, data.buffer, BUFFER_INFO_PIXELFORMAT);
        const auto* base = reinterpret_cast<const uint8_t*>(BufferInfo(c.ds, data.buffer, BUFFER_INFO_BASE));
        f.mismatch = base == nullptr ? 0 : PatternMismatch(base, c.geometry.width, c.geometry.height, f.frameId);
        c.frames.push_back(f);
        return gt_->DSQueueBuffer(c.ds, data.buffer);
    }

    // Frames until `enough` says the stream has had enough (given the frames delivered or counted
    // lost); then the camera stops, the stream delivers what it still holds, and its counters are
    // read.
    template <class Enough>
    void Consume(Camera& c, Enough enough)
    {
        while (!enough(c.frames.size() + StreamCounter(c, kImagesLost))) {
            const GC_ERROR r = TakeFrame(c, 3000);
            ASSERT_EQ(r, GC_ERR_SUCCESS) << c.serial << " after " << c.frames.size() << " frames";
        }
        StopAndDrain(c);
    }
    void Consume(Camera& c, size_t frames)
    {
        Consume(c, [frames](size_t seen) { return seen >= frames; });
    }
    void StopAndDrain(Camera& c)
    {
        ASSERT_EQ(e2e::WriteRemote(*gt_, c.port, c.stopReg, c.stopValue), GC_ERR_SUCCESS);
        // Longer than a stalled block is held before it is ended.
        while (TakeFrame(c, 500) == GC_ERR_SUCCESS) {
        }
        ReadCounts(c);
    }
    void ReadCounts(Camera& c)
    {
        c.counts = {StreamCounter(c, kImagesLost), StreamCounter(c, kImagesIncomplete),
                    StreamCounter(c, kPacketsDroppedByHost)};
    }

    // Acquisition stopped, the buffers revoked, the stream and the device closed.
    void Close(Camera& c)
    {
        EXPECT_EQ(gt_->DSStopAcquisition(c.ds, ACQ_STOP_FLAGS_DEFAULT), GC_ERR_SUCCESS);
        EXPECT_EQ(gt_->DSFlushQueue(c.ds, ACQ_QUEUE_ALL_DISCARD), GC_ERR_SUCCESS);
        for (BUFFER_HANDLE b : c.buffers)
            EXPECT_EQ(gt_->DSRevokeBuffer(c.ds, b, nullptr, nullptr), GC_ERR_SUCCESS);
        EXPECT_EQ(gt_->GCUnregisterEvent(c.ds, EVENT_NEW_BUFFER), GC_ERR_SUCCESS);
        EXPECT_EQ(gt_->DSClose(c.ds), GC_ERR_SUCCESS);
        EXPECT_EQ(gt_->DevClose(c.device), GC_ERR_SUCCESS);
        c.ds = nullptr;
        c.device = nullptr;
    }

    // Each camera's frames checked against its own log; `cutShort` for the first camera.
    void ExpectBothAccountedFor(size_t cutShort = 0)
    {
        for (int i = 0; i < 2; ++i) {
            const Camera& c = cams_[i];
            SCOPED_TRACE("camera " + c.serial);
            const CameraAccount account = c.Account();
            ASSERT_GE(account.sent.size(), c.frames.size()) << "the camera's log does not name the frames it sent";
            ASSERT_FALSE(c.frames.empty());
            ExpectEveryFrameAccountedFor(c.frames, account, c.geometry, false, c.counts, i == 0 ? cutShort : 0);
            if (i == 0 && GetParam().lossPerThousand > 0) {
                EXPECT_FALSE(account.damaged.empty()) << "the camera dropped no packet";
                EXPECT_GT(c.counts.incomplete + c.counts.lost, 0u) << "its losses not counted on its stream";
            } else {
                EXPECT_TRUE(account.damaged.empty());
            }
        }
    }

    std::string root_;
    std::unique_ptr<NetNamespace> bridge_;
    Camera cams_[2];
    std::unique_ptr<tess::test::ScopedUnprivileged> unprivileged_;
    std::unique_ptr<e2e::Producer> gt_;
    bool libOpen_ = false;
    TL_HANDLE system_ = nullptr;
};

// The close orders, with the two cameras sharing a link and the first losing packets.
class TwoCamerasClosing : public TwoCameras {};

std::string LayoutName(const ::testing::TestParamInfo<Layout>& p)
{
    return p.param.name;
}

}  // namespace

// Both stream at once, each consumed by a thread of its own: each camera's frames on its own stream
// only, every one accounted for, each stream's counters its own (the losses of the first camera
// are counted on its stream, not the other's).
TEST_P(TwoCameras, StreamAtOnceEachFrameOnItsOwnStream)
{
    OpenAndStartBoth();
    if (HasFatalFailure())
        return;
    std::thread first([&] { Consume(cams_[0], kFrames); });
    std::thread second([&] { Consume(cams_[1], kFrames); });
    first.join();
    second.join();
    for (Camera& c : cams_)
        Close(c);
    ExpectBothAccountedFor();
}

// The first camera stopped and its device closed while the second streams on: the second's stream
// goes on, every frame of both accounted for.
TEST_P(TwoCamerasClosing, OneClosedWhileTheOtherStreams)
{
    OpenAndStartBoth();
    if (HasFatalFailure())
        return;
    std::atomic<bool> firstClosed{false};
    std::atomic<size_t> seenAtClose{0};
    std::thread second([&] {
        Consume(cams_[1], [&](size_t seen) {
            if (!firstClosed.load())
                return false;
            if (seenAtClose.load() == 0)
                seenAtClose = seen + 1;
            return seen + 1 >= seenAtClose.load() + kFrames / 2;
        });
    });
    Consume(cams_[0], kFrames / 2);
    Close(cams_[0]);
    firstClosed = true;
    second.join();
    Close(cams_[1]);
    ExpectBothAccountedFor();
}

// The first camera's program killed while both stream and both consumers wait in EventGetData
// without a time-out: the heartbeat finds it gone and the interface no longer lists it; its
// consumer's wait is ended by EventKill and its stream and device close; the second camera streams
// on meanwhile, every frame of it accounted for, and those of the first up to the one it was
// sending when it died.
TEST_P(TwoCamerasClosing, OneCameraKilledWhileBothWait)
{
    // A short heartbeat time-out for the first camera, so that the heartbeat looks often.
    OpenAndStartBoth(1500);
    if (HasFatalFailure())
        return;
    std::atomic<bool> firstGone{false};
    std::atomic<size_t> firstFrames{0};
    GC_ERROR firstEnd = GC_ERR_SUCCESS;
    std::thread first([&] {
        Camera& c = cams_[0];
        while ((firstEnd = TakeFrame(c, kInfinite)) == GC_ERR_SUCCESS)
            firstFrames = c.frames.size();
    });
    std::thread second([&] { Consume(cams_[1], [&](size_t seen) { return firstGone.load() && seen >= kFrames; }); });
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (firstFrames.load() < 50 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(5ms);
    ASSERT_GE(firstFrames.load(), 50u);
    cams_[0].process->End(SIGKILL);

    const auto gone = std::chrono::steady_clock::now() + 15s;
    while (DevicesOn(cams_[0].iface) > 0 && Lists(cams_[0]) && std::chrono::steady_clock::now() < gone)
        std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(Lists(cams_[0])) << "the killed camera is still listed";
    EXPECT_TRUE(Lists(cams_[1]));
    EXPECT_EQ(tess::test::ReturnsInTime([&] { return gt_->EventKill(cams_[0].event); }), GC_ERR_SUCCESS);
    first.join();
    EXPECT_EQ(firstEnd, GC_ERR_ABORT);
    ReadCounts(cams_[0]);
    EXPECT_EQ(tess::test::ReturnsInTime([&] {
                  Close(cams_[0]);
                  return GC_ERR_SUCCESS;
              }),
              GC_ERR_SUCCESS);
    firstGone = true;
    second.join();
    Close(cams_[1]);
    ExpectBothAccountedFor(1);
}

// Both devices, acquiring, closed from two threads at once while each stream's consumer waits in
// EventGetData without a time-out (the cameras stopped, every frame taken); the device close leaves
// the streams alone, and then both streams are closed from two threads at once: every close
// returns and succeeds, both waits end, and each camera's control was given back (it opens again
// with control access).
TEST_P(TwoCamerasClosing, BothDevicesClosedFromTwoThreadsAtOnceWhileTheirConsumersWait)
{
    OpenAndStartBoth();
    if (HasFatalFailure())
        return;
    for (Camera& c : cams_) {
        ASSERT_EQ(TakeFrame(c, 3000), GC_ERR_SUCCESS);
        StopAndDrain(c);
    }
    std::atomic<int> waiting{0}, ready{0}, devicesClosed{0};
    GC_ERROR waits[2] = {GC_ERR_SUCCESS, GC_ERR_SUCCESS};
    GC_ERROR closed[2] = {GC_ERR_ERROR, GC_ERR_ERROR}, streamsClosed[2] = {GC_ERR_ERROR, GC_ERR_ERROR};
    const int32_t joined = tess::test::ReturnsInTime([&] {
        std::vector<std::thread> threads;
        for (int i = 0; i < 2; ++i)
            threads.emplace_back([&, i] {
                struct {
                    BUFFER_HANDLE buffer;
                    void* user;
                } data{};
                size_t size = sizeof data;
                ++waiting;
                waits[i] = gt_->EventGetData(cams_[i].event, &data, &size, kInfinite);
            });
        for (int i = 0; i < 2; ++i)
            threads.emplace_back([&, i] {
                while (waiting.load() < 2) {
                }
                ++ready;
                while (ready.load() < 2) {
                }
                closed[i] = gt_->DevClose(cams_[i].device);
                ++devicesClosed;
                while (devicesClosed.load() < 2) {
                }
                streamsClosed[i] = gt_->DSClose(cams_[i].ds);
            });
        for (auto& t : threads)
            t.join();
        return 0;
    });
    EXPECT_EQ(joined, 0);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(closed[i], GC_ERR_SUCCESS) << cams_[i].serial;
        EXPECT_EQ(streamsClosed[i], GC_ERR_SUCCESS) << cams_[i].serial;
        EXPECT_NE(waits[i], GC_ERR_SUCCESS) << cams_[i].serial << ": a buffer after the camera stopped";
        cams_[i].device = nullptr;
        cams_[i].ds = nullptr;
    }
    for (Camera& c : cams_) {
        ASSERT_EQ(gt_->IFOpenDevice(c.iface, c.serial.c_str(), DEVICE_ACCESS_CONTROL, &c.device), GC_ERR_SUCCESS)
            << c.serial << ": " << LastError();
        EXPECT_EQ(gt_->DevClose(c.device), GC_ERR_SUCCESS);
    }
}

// The interfaces and the system closed while both devices stream: both streams go on, every frame
// of each accounted for, and the devices close after.
TEST_P(TwoCamerasClosing, SystemClosedWhileBothStream)
{
    OpenAndStartBoth();
    if (HasFatalFailure())
        return;
    std::atomic<bool> systemClosed{false};
    std::thread second([&] { Consume(cams_[1], [&](size_t seen) { return systemClosed.load() && seen >= kFrames; }); });
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(TakeFrame(cams_[0], 3000), GC_ERR_SUCCESS);
    CloseInterfaces();
    EXPECT_EQ(gt_->TLClose(system_), GC_ERR_SUCCESS);
    system_ = nullptr;
    systemClosed = true;
    Consume(cams_[0], kFrames);
    second.join();
    for (Camera& c : cams_)
        Close(c);
    ExpectBothAccountedFor();
}

INSTANTIATE_TEST_SUITE_P(Link, TwoCameras,
                         ::testing::Values(Layout{"OwnLinks", Link::kOwn, 0}, Layout{"SharedLink", Link::kShared, 0},
                                           Layout{"OwnLinksFirstLossy", Link::kOwn, 20},
                                           Layout{"SharedLinkFirstLossy", Link::kShared, 20}),
                         LayoutName);
INSTANTIATE_TEST_SUITE_P(Link, TwoCamerasClosing,
                         ::testing::Values(Layout{"SharedLinkFirstLossy", Link::kShared, 20}),
                         LayoutName);
