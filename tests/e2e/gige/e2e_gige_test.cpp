// The producer end to end over GigE Vision, as a GenTL consumer sees it: TessarineGenTL.cti opened
// with dlopen, simulated cameras in a network namespace of their own behind a veth, real UDP.
//
// The consumer side of this suite reaches the producer only through the .cti's exports. The
// simulator library runs the cameras (and lets the suite look at them from the camera's side); the
// platform layer writes the configuration store in the suite's temporary folder.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gentl/include/TessarineGenTL.h"
#include "platform/ConfigStore.h"
#include "tests/e2e/gige/consumer.h"
#include "tests/e2e/gige/producer.h"
#include "tests/sim/stream/simrate.h"
#include "tests/support/netns.h"
#include "tests/support/threadstate.h"
#include "tools/gigesim/Camera.h"
#include "tools/gigesim/GenicamXml.h"
#include "tools/gigesim/Gvsp.h"
#include "tools/gigesim/Registers.h"

using namespace std::chrono_literals;
using namespace GenTL;
namespace gs = tess::gigesim;
using e2e::FromBigEndian;
using e2e::kInfinite;
using e2e::LocalUrl;
using e2e::ParseLocalUrl;
using tess::test::CountThreads;
using tess::test::MakeVeth;
using tess::test::NetNamespace;

namespace {

constexpr const char* kHostIf = "e2eh0";
constexpr const char* kCamIf = "e2ec0";
constexpr const char* kHostIp = "10.77.0.1";
constexpr const char* kCamIp = "10.77.0.100";
constexpr const char* kHostMac = "02:00:00:77:00:01";
constexpr const char* kIfaceId = "MAC_020000770001";
constexpr uint64_t kIfaceMac = 0x010077000002ull;  // the adapter address, first byte least significant

// The geometry the consumer programs: 424 x 240, a payload of 101760 bytes that does not fill its
// last packet of 1464 payload bytes (1500-byte packets).
constexpr uint32_t kWidth = 424;
constexpr uint32_t kHeight = 240;
constexpr uint32_t kPayload = kWidth * kHeight;
constexpr size_t kBuffers = 16;
constexpr uint16_t kFirstBlock = 65100;  // 1000 frames run through the wrap 65535 -> 1

uint32_t HostOrderIp(const std::string& dotted)
{
    in_addr a{};
    inet_pton(AF_INET, dotted.c_str(), &a);
    return ntohl(a.s_addr);
}

// One test: a fresh temporary folder for every host folder and store of the producer, the camera
// namespace with a veth to it, and the producer loaded. Cameras are added by the test; every one
// that still runs at the end is stopped after the producer has been closed, and then the process
// must have exactly the threads it had before the producer was loaded.
class GigEConsumer : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_ = e2e::UseTemporaryHostFolders("tesse2e");
        ASSERT_FALSE(root_.empty());

        camNs_ = std::make_unique<NetNamespace>();
        MakeVeth({nullptr, kHostIf, std::string(kHostIp) + "/24", kHostMac},
                 {camNs_.get(), kCamIf, std::string(kCamIp) + "/24", ""});
        threadsBefore_ = CountThreads();
        gt_ = std::make_unique<e2e::Producer>(TESS_CTI_PATH);
        ASSERT_TRUE(gt_->Error().empty()) << gt_->Error();
    }
    void TearDown() override
    {
        if (libOpen_)
            CloseAll();
        cameras_.clear();
        // A thread that was told to end may take a moment to get there.
        const auto end = std::chrono::steady_clock::now() + 2s;
        while (CountThreads() != threadsBefore_ && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(10ms);
        EXPECT_EQ(CountThreads(), threadsBefore_) << "threads left behind after GCCloseLib";
        gt_.reset();
        camNs_.reset();
        tess::test::Run({"ip", "link", "del", kHostIf});
        tess::test::Run({"rm", "-rf", root_});
    }

    // Cameras are full GigE devices: the driver-handshake override holds until a date to come.
    void OverrideHandshake()
    {
        ASSERT_TRUE(e2e::OverrideDriverHandshake());
    }

    gs::CameraConfig Config(const std::string& address, const std::string& serial)
    {
        gs::CameraConfig c;
        c.address = address;
        c.netns = "/run/netns/" + camNs_->Name();
        c.interface = kCamIf;
        c.addAddress = address != kCamIp;
        c.prefixLength = 24;
        c.serial = serial;
        c.model = "E2E Cam";
        char mac[32];
        std::snprintf(mac, sizeof mac, "02:00:00:77:01:%02x", static_cast<unsigned>(++macs_));
        c.mac = mac;
        return c;
    }
    gs::Camera& AddCamera(const gs::CameraConfig& c)
    {
        cameras_.push_back(std::make_unique<gs::Camera>(c));
        return *cameras_.back();
    }

    // GCInitLib, TLOpen, the interface list with the veth's adapter and its interface opened.
    void OpenInterface()
    {
        ASSERT_EQ(gt_->GCInitLib(), GC_ERR_SUCCESS);
        libOpen_ = true;
        ASSERT_EQ(gt_->TLOpen(&system_), GC_ERR_SUCCESS);
        bool8_t changed = 0;
        ASSERT_EQ(gt_->TLUpdateInterfaceList(system_, &changed, 1000), GC_ERR_SUCCESS);
        EXPECT_EQ(changed, 1);
        uint32_t count = 0;
        ASSERT_EQ(gt_->TLGetNumInterfaces(system_, &count), GC_ERR_SUCCESS);
        ASSERT_EQ(count, 1u) << "the suite's namespace has one adapter besides loopback";
        char id[128] = {};
        size_t size = sizeof id;
        ASSERT_EQ(gt_->TLGetInterfaceID(system_, 0, id, &size), GC_ERR_SUCCESS);
        ASSERT_STREQ(id, kIfaceId);
        EXPECT_EQ(size, std::strlen(kIfaceId) + 1);
        EXPECT_EQ(SystemInterfaceText(INTERFACE_INFO_ID), kIfaceId);
        EXPECT_EQ(SystemInterfaceText(INTERFACE_INFO_TLTYPE), "GEV");
        EXPECT_FALSE(SystemInterfaceText(INTERFACE_INFO_DISPLAYNAME).empty());
        ASSERT_EQ(gt_->TLOpenInterface(system_, kIfaceId, &iface_), GC_ERR_SUCCESS);
        char text[256] = {};
        size = sizeof text;
        INFO_DATATYPE type = 0;
        ASSERT_EQ(gt_->IFGetInfo(iface_, INTERFACE_INFO_ID, &type, text, &size), GC_ERR_SUCCESS);
        EXPECT_STREQ(text, kIfaceId);
        EXPECT_EQ(type, INFO_DATATYPE_STRING);
        size = sizeof text;
        ASSERT_EQ(gt_->IFGetInfo(iface_, INTERFACE_INFO_TLTYPE, &type, text, &size), GC_ERR_SUCCESS);
        EXPECT_STREQ(text, "GEV");
    }
    std::string SystemInterfaceText(INTERFACE_INFO_CMD cmd)
    {
        char text[256] = {};
        size_t size = sizeof text;
        INFO_DATATYPE type = 0;
        EXPECT_EQ(gt_->TLGetInterfaceInfo(system_, kIfaceId, cmd, &type, text, &size), GC_ERR_SUCCESS) << cmd;
        EXPECT_EQ(type, INFO_DATATYPE_STRING) << cmd;
        return text;
    }

    // Updates the device list until it holds `count` devices.
    bool WaitDevices(uint32_t count, std::chrono::milliseconds limit = 5000ms)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        do {
            bool8_t changed = 0;
            uint32_t n = 0;
            if (gt_->IFUpdateDeviceList(iface_, &changed, 200) == GC_ERR_SUCCESS &&
                gt_->IFGetNumDevices(iface_, &n) == GC_ERR_SUCCESS && n == count)
                return true;
            std::this_thread::sleep_for(50ms);
        } while (std::chrono::steady_clock::now() < end);
        return false;
    }
    std::string DeviceId(uint32_t index)
    {
        char id[128] = {};
        size_t size = sizeof id;
        EXPECT_EQ(gt_->IFGetDeviceID(iface_, index, id, &size), GC_ERR_SUCCESS) << index;
        return id;
    }
    std::string DeviceInfoText(const std::string& id, DEVICE_INFO_CMD cmd)
    {
        char text[256] = {};
        size_t size = sizeof text;
        INFO_DATATYPE type = 0;
        EXPECT_EQ(gt_->IFGetDeviceInfo(iface_, id.c_str(), cmd, &type, text, &size), GC_ERR_SUCCESS) << cmd;
        EXPECT_EQ(type, INFO_DATATYPE_STRING) << cmd;
        return text;
    }
    int32_t DeviceAccessStatus(const std::string& id)
    {
        int32_t status = -1;
        size_t size = sizeof status;
        INFO_DATATYPE type = 0;
        EXPECT_EQ(gt_->IFGetDeviceInfo(iface_, id.c_str(), DEVICE_INFO_ACCESS_STATUS, &type, &status, &size),
                  GC_ERR_SUCCESS);
        EXPECT_EQ(type, INFO_DATATYPE_INT32);
        return status;
    }
    int32_t OpenedAccessStatus(DEV_HANDLE device)
    {
        int32_t status = -1;
        size_t size = sizeof status;
        INFO_DATATYPE type = 0;
        EXPECT_EQ(gt_->DevGetInfo(device, DEVICE_INFO_ACCESS_STATUS, &type, &status, &size), GC_ERR_SUCCESS);
        return status;
    }

    // A port value of the port behind any handle.
    template <class T>
    T Read(void* port, uint64_t address)
    {
        T value{};
        size_t size = sizeof value;
        EXPECT_EQ(gt_->GCReadPort(port, address, &value, &size), GC_ERR_SUCCESS) << address;
        return value;
    }
    std::string ReadText(void* port, uint64_t address)
    {
        char text[256] = {};
        size_t size = sizeof text;
        EXPECT_EQ(gt_->GCReadPort(port, address, text, &size), GC_ERR_SUCCESS) << address;
        return std::string(text, strnlen(text, sizeof text));
    }
    template <class T>
    GC_ERROR Write(void* port, uint64_t address, T value)
    {
        size_t size = sizeof value;
        return gt_->GCWritePort(port, address, &value, &size);
    }
    // A camera register through the remote port, in the camera's (big-endian) byte order.
    GC_ERROR WriteRemote(PORT_HANDLE port, uint32_t address, uint32_t value)
    {
        return e2e::WriteRemote(*gt_, port, address, value);
    }
    uint32_t ReadRemote(PORT_HANDLE port, uint32_t address) { return e2e::ReadRemote(*gt_, port, address); }
    // The URL of a port. The remote port reports the size it wrote; the module ports leave the
    // caller's size as it was.
    std::string PortUrl(void* port, size_t* written = nullptr)
    {
        char url[1024] = {};
        size_t size = sizeof url;
        EXPECT_EQ(gt_->GCGetPortURL(port, url, &size), GC_ERR_SUCCESS);
        if (written != nullptr)
            *written = size;
        return url;
    }

    // With the override, one camera of this configuration found and opened with control access.
    void OpenOneDevice(const gs::CameraConfig& c, DEV_HANDLE* device, PORT_HANDLE* port)
    {
        OverrideHandshake();
        AddCamera(c);
        OpenInterface();
        ASSERT_TRUE(WaitDevices(1));
        ASSERT_EQ(gt_->IFOpenDevice(iface_, c.serial.c_str(), DEVICE_ACCESS_CONTROL, device), GC_ERR_SUCCESS);
        ASSERT_EQ(gt_->DevGetPort(*device, port), GC_ERR_SUCCESS);
    }

    // The next new buffer of the event, or null when none came in time.
    BUFFER_HANDLE NextBuffer(EVENT_HANDLE event, void** user = nullptr)
    {
        struct {
            BUFFER_HANDLE buffer;
            void* user;
        } data{};
        size_t size = sizeof data;
        const GC_ERROR r = gt_->EventGetData(event, &data, &size, 3000);
        EXPECT_EQ(r, GC_ERR_SUCCESS);
        EXPECT_EQ(size, sizeof data);
        if (user != nullptr)
            *user = data.user;
        return r == GC_ERR_SUCCESS ? data.buffer : nullptr;
    }

    // A buffer's information, with the type and size the consumer is told.
    uint64_t BufferInfo(DS_HANDLE ds, BUFFER_HANDLE b, BUFFER_INFO_CMD cmd)
    {
        constexpr BUFFER_INFO_CMD kInsufficientSize = 1001;
        static const std::map<BUFFER_INFO_CMD, std::pair<INFO_DATATYPE, size_t>> kTypes = {
            {BUFFER_INFO_BASE, {INFO_DATATYPE_PTR, 8}},          {BUFFER_INFO_IS_INCOMPLETE, {INFO_DATATYPE_BOOL8, 1}},
            {BUFFER_INFO_SIZE_FILLED, {INFO_DATATYPE_SIZET, 8}}, {BUFFER_INFO_WIDTH, {INFO_DATATYPE_SIZET, 8}},
            {BUFFER_INFO_HEIGHT, {INFO_DATATYPE_SIZET, 8}},      {BUFFER_INFO_FRAMEID, {INFO_DATATYPE_UINT64, 8}},
            {BUFFER_INFO_PIXELFORMAT, {INFO_DATATYPE_UINT64, 8}}, {kInsufficientSize, {INFO_DATATYPE_BOOL8, 1}}};
        uint64_t value = 0;
        size_t size = sizeof value;
        INFO_DATATYPE type = 0;
        EXPECT_EQ(gt_->DSGetBufferInfo(ds, b, cmd, &type, &value, &size), GC_ERR_SUCCESS) << cmd;
        EXPECT_EQ(type, kTypes.at(cmd).first) << cmd;
        EXPECT_EQ(size, kTypes.at(cmd).second) << cmd;
        return size == 1 ? value & 0xFF : value;
    }

    // Closes what is still open, then the system and the library.
    void CloseAll()
    {
        if (iface_ != nullptr) {
            EXPECT_EQ(gt_->IFClose(iface_), GC_ERR_SUCCESS);
        }
        iface_ = nullptr;
        if (system_ != nullptr) {
            EXPECT_EQ(gt_->TLClose(system_), GC_ERR_SUCCESS);
        }
        system_ = nullptr;
        EXPECT_EQ(gt_->GCCloseLib(), GC_ERR_SUCCESS);
        libOpen_ = false;
    }

    std::string root_;
    std::unique_ptr<NetNamespace> camNs_;
    std::vector<std::unique_ptr<gs::Camera>> cameras_;
    std::unique_ptr<e2e::Producer> gt_;
    size_t threadsBefore_ = 0;
    unsigned macs_ = 0;
    bool libOpen_ = false;
    TL_HANDLE system_ = nullptr;
    IF_HANDLE iface_ = nullptr;
};

// ---- The whole sequence, with and without loss ---------------------------------------------------

struct StreamCase {
    const char* name;
    double lossFirst;  // of first transmissions (their resends go out)
    double lossAll;    // of every packet, resends included
};

class Streaming : public GigEConsumer, public ::testing::WithParamInterface<StreamCase> {};

struct Delivered {
    uint64_t frameId = 0;
    bool incomplete = false;
    bool pixelsMatch = false;
};

TEST_P(Streaming, TheWholeConsumerSequenceAccountsForEveryFrame)
{
    const StreamCase& run = GetParam();
    constexpr size_t kFrames = 1000;
    OverrideHandshake();
    gs::CameraConfig config = Config(kCamIp, "77000001");
    config.manufacturer = "Tessarine Optics";
    config.frameRate = streamsim::SimFrameRate(300);  // what a sanitizer build on a loaded machine still receives
    config.frameLimit = kFrames;
    config.firstBlockId = kFirstBlock;
    config.streamFaults.lossFirst = run.lossFirst;
    config.streamFaults.lossAll = run.lossAll;
    config.streamFaults.seed = 77;
    gs::Camera& camera = AddCamera(config);

    // System, interface, device list and the device's information.
    OpenInterface();
    ASSERT_TRUE(WaitDevices(1));
    const std::string id = DeviceId(0);
    EXPECT_EQ(id, "77000001");
    EXPECT_EQ(DeviceInfoText(id, DEVICE_INFO_ID), id);
    EXPECT_EQ(DeviceInfoText(id, DEVICE_INFO_VENDOR), "Tessarine Optics");
    EXPECT_EQ(DeviceInfoText(id, DEVICE_INFO_MODEL), "E2E Cam");
    EXPECT_EQ(DeviceInfoText(id, DEVICE_INFO_TLTYPE), "GEV");
    EXPECT_EQ(DeviceAccessStatus(id), DEVICE_ACCESS_STATUS_READWRITE);

    // Opened with control access: the camera's privilege register holds control.
    DEV_HANDLE device = nullptr;
    ASSERT_EQ(gt_->IFOpenDevice(iface_, id.c_str(), DEVICE_ACCESS_CONTROL, &device), GC_ERR_SUCCESS);
    EXPECT_EQ(OpenedAccessStatus(device), DEVICE_ACCESS_STATUS_READWRITE);
    EXPECT_EQ(camera.Privilege().ccp, gs::reg::kCcpControl);

    // The remote port: the camera's description through its URL, and registers written and read back.
    PORT_HANDLE port = nullptr;
    ASSERT_EQ(gt_->DevGetPort(device, &port), GC_ERR_SUCCESS);
    ASSERT_NE(port, nullptr);
    size_t written = 0;
    const std::string text = PortUrl(port, &written);
    EXPECT_EQ(written, text.size() + 1);
    const LocalUrl url = ParseLocalUrl(text);
    ASSERT_TRUE(url.valid);
    const std::string expected = gs::BuildGenicamXml(camera.Config());
    EXPECT_EQ(url.file, "TessGigESim.xml");
    EXPECT_EQ(url.address, gs::reg::kXmlAddress);
    ASSERT_EQ(url.length, expected.size());
    std::string xml(url.length, '\0');
    size_t size = url.length;
    ASSERT_EQ(gt_->GCReadPort(port, url.address, &xml[0], &size), GC_ERR_SUCCESS);
    EXPECT_EQ(size, url.length);
    EXPECT_EQ(xml, expected);
    ASSERT_EQ(WriteRemote(port, gs::reg::kWidth, kWidth), GC_ERR_SUCCESS);
    ASSERT_EQ(WriteRemote(port, gs::reg::kHeight, kHeight), GC_ERR_SUCCESS);
    EXPECT_EQ(ReadRemote(port, gs::reg::kWidth), kWidth);
    EXPECT_EQ(ReadRemote(port, gs::reg::kHeight), kHeight);
    const uint32_t payload = ReadRemote(port, gs::reg::kPayloadSize);
    ASSERT_EQ(payload, kPayload);

    // The data stream with 16 buffers and the new-buffer event; packet resend on.
    uint32_t streams = 0;
    ASSERT_EQ(gt_->DevGetNumDataStreams(device, &streams), GC_ERR_SUCCESS);
    ASSERT_EQ(streams, 1u);
    char streamId[64] = {};
    size = sizeof streamId;
    ASSERT_EQ(gt_->DevGetDataStreamID(device, 0, streamId, &size), GC_ERR_SUCCESS);
    DS_HANDLE ds = nullptr;
    ASSERT_EQ(gt_->DevOpenDataStream(device, streamId, &ds), GC_ERR_SUCCESS);
    ASSERT_EQ(Write<uint8_t>(ds, 0x4000, 1), GC_ERR_SUCCESS);
    EXPECT_EQ(Read<uint8_t>(ds, 0x4000), 1);
    std::vector<BUFFER_HANDLE> buffers(kBuffers);
    std::vector<int> tags(kBuffers);
    for (size_t i = 0; i < kBuffers; ++i) {
        ASSERT_EQ(gt_->DSAllocAndAnnounceBuffer(ds, payload, &tags[i], &buffers[i]), GC_ERR_SUCCESS);
        ASSERT_EQ(gt_->DSQueueBuffer(ds, buffers[i]), GC_ERR_SUCCESS);
    }
    EVENT_HANDLE event = nullptr;
    ASSERT_EQ(gt_->GCRegisterEvent(ds, EVENT_NEW_BUFFER, &event), GC_ERR_SUCCESS);

    auto info = [&](BUFFER_HANDLE b, BUFFER_INFO_CMD cmd) { return BufferInfo(ds, b, cmd); };

    // Start, then the camera through its registers, as a consumer does.
    ASSERT_EQ(gt_->DSStartAcquisition(ds, ACQ_START_FLAGS_DEFAULT, kInfinite), GC_ERR_SUCCESS);
    ASSERT_EQ(WriteRemote(port, gs::reg::kTLParamsLocked, 1), GC_ERR_SUCCESS);
    ASSERT_EQ(WriteRemote(port, gs::reg::kAcquisitionStart, 1), GC_ERR_SUCCESS);

    // Images the stream reported lost (found without a buffer, or lost whole): a consumer held up
    // for longer than its queued buffers last (a busy host) loses frames, and each must be reported.
    constexpr uint64_t kImagesWithoutBuffer = 0x4048;
    auto unbuffered = [&] { return Read<uint64_t>(ds, kImagesWithoutBuffer); };

    // Takes new buffers, checking each, until `count` frames are delivered or reported lost for want
    // of a buffer; every one goes back to the queue unless `keep` says the consumer keeps it.
    std::vector<Delivered> frames;
    std::vector<BUFFER_HANDLE> kept;
    auto take = [&](size_t count, auto keep) {
        const size_t start = frames.size();
        const uint64_t lostBefore = unbuffered();
        while (frames.size() - start + (unbuffered() - lostBefore) < count) {
            struct {
                BUFFER_HANDLE buffer;
                void* user;
            } data{};
            data.buffer = NextBuffer(event, &data.user);
            ASSERT_NE(data.buffer, nullptr) << "after " << frames.size() << " frames, " << unbuffered() - lostBefore
                                            << " without a buffer, " << camera.GetCounters().blocksSent << " sent";
            const auto slot = std::find(buffers.begin(), buffers.end(), data.buffer);
            ASSERT_NE(slot, buffers.end());
            EXPECT_EQ(data.user, &tags[slot - buffers.begin()]);
            Delivered d;
            d.frameId = info(data.buffer, BUFFER_INFO_FRAMEID);
            d.incomplete = info(data.buffer, BUFFER_INFO_IS_INCOMPLETE) != 0;
            const uint64_t filled = info(data.buffer, BUFFER_INFO_SIZE_FILLED);
            if (!d.incomplete) {
                EXPECT_EQ(filled, kPayload) << d.frameId;
                EXPECT_EQ(info(data.buffer, BUFFER_INFO_WIDTH), kWidth) << d.frameId;
                EXPECT_EQ(info(data.buffer, BUFFER_INFO_HEIGHT), kHeight) << d.frameId;
                EXPECT_EQ(info(data.buffer, BUFFER_INFO_PIXELFORMAT), 0x01080001u) << "Mono8";
                const auto* base = reinterpret_cast<const uint8_t*>(info(data.buffer, BUFFER_INFO_BASE));
                d.pixelsMatch = gs::FindPatternMismatch(base, kWidth, kHeight, d.frameId) < 0;
            } else {
                EXPECT_LE(filled, kPayload) << d.frameId;
            }
            frames.push_back(d);
            if (keep(frames.size())) {
                EXPECT_EQ(std::find(kept.begin(), kept.end(), data.buffer), kept.end()) << "delivered twice";
                kept.push_back(data.buffer);
            } else {
                ASSERT_EQ(gt_->DSQueueBuffer(ds, data.buffer), GC_ERR_SUCCESS);
            }
        }
    };
    auto nothingMore = [&] {
        uint8_t extra[16];
        size_t s = sizeof extra;
        EXPECT_EQ(gt_->EventGetData(event, extra, &s, 300), GC_ERR_TIMEOUT) << "more frames than the camera sent";
    };

    // The run: every buffer goes back to the queue except those of the first three frames.
    constexpr size_t kKept = 3;
    take(kFrames, [&](size_t n) { return n <= kKept; });
    const uint64_t lost = unbuffered();
    ASSERT_EQ(frames.size() + lost, kFrames);
    EXPECT_TRUE(camera.WaitStreamIdle(2000ms));
    ASSERT_EQ(WriteRemote(port, gs::reg::kAcquisitionStop, 1), GC_ERR_SUCCESS);
    nothingMore();

    // Every frame of the run once; complete frames whole and right; the loss cases as promised.
    std::map<uint64_t, int> seen;
    size_t incomplete = 0, wrong = 0;
    for (const Delivered& d : frames) {
        ++seen[d.frameId];
        incomplete += d.incomplete;
        wrong += !d.incomplete && !d.pixelsMatch;
    }
    uint16_t frameId = kFirstBlock;
    size_t missing = 0, sentSeen = 0;
    for (size_t i = 0; i < kFrames; ++i, frameId = gs::NextBlockId16(frameId)) {
        const auto it = seen.find(frameId);
        if (it == seen.end()) {
            ++missing;
            continue;
        }
        EXPECT_EQ(it->second, 1) << "frame " << frameId << " delivered twice";
        ++sentSeen;
    }
    EXPECT_EQ(sentSeen, seen.size()) << "a frame id the camera did not send";
    EXPECT_EQ(missing, lost) << "frames neither delivered nor reported lost";
    if (lost > 0)
        std::printf("%llu of %zu frames found no buffer (the consumer was held up)\n",
                    static_cast<unsigned long long>(lost), kFrames);
    EXPECT_EQ(wrong, 0u);
    const gs::Counters counters = camera.GetCounters();
    EXPECT_EQ(counters.blocksSent, kFrames);
    if (run.lossAll == 0) {
        // Every lost packet is resent in time, unless a consumer held up let the buffers run out:
        // a waiting frame then gives its buffer to a newer one and goes out incomplete.
        if (lost == 0)
            EXPECT_EQ(incomplete, 0u);
        else
            EXPECT_LT(incomplete, kFrames / 4);
    } else {
        EXPECT_GT(counters.packetsLost, 0u);
        EXPECT_LT(incomplete, kFrames / 4);
    }
    if (run.lossFirst > 0) {
        EXPECT_GT(counters.packetsResent, 0u);
    }

    // Every buffer is accounted for: the consumer keeps three, and the other thirteen are still
    // queued, so a burst of thirteen frames fills each of them once, and nothing more arrives.
    camera.SetFrameLimit(kBuffers - kKept);
    ASSERT_EQ(WriteRemote(port, gs::reg::kAcquisitionStart, 1), GC_ERR_SUCCESS);
    take(kBuffers - kKept, [](size_t) { return true; });
    EXPECT_TRUE(camera.WaitStreamIdle(2000ms));
    ASSERT_EQ(WriteRemote(port, gs::reg::kAcquisitionStop, 1), GC_ERR_SUCCESS);
    nothingMore();
    EXPECT_EQ(kept.size(), kBuffers);
    EXPECT_EQ(camera.GetCounters().blocksSent, kFrames + kBuffers - kKept);
    ASSERT_EQ(WriteRemote(port, gs::reg::kTLParamsLocked, 0), GC_ERR_SUCCESS);
    ASSERT_EQ(gt_->DSStopAcquisition(ds, ACQ_STOP_FLAGS_DEFAULT), GC_ERR_SUCCESS);

    // Stop, flush, revoke and close everything.
    ASSERT_EQ(gt_->DSFlushQueue(ds, ACQ_QUEUE_ALL_DISCARD), GC_ERR_SUCCESS);
    for (BUFFER_HANDLE b : buffers)
        EXPECT_EQ(gt_->DSRevokeBuffer(ds, b, nullptr, nullptr), GC_ERR_SUCCESS);
    EXPECT_EQ(gt_->GCUnregisterEvent(ds, EVENT_NEW_BUFFER), GC_ERR_SUCCESS);
    EXPECT_EQ(gt_->DSClose(ds), GC_ERR_SUCCESS);
    EXPECT_EQ(gt_->DevClose(device), GC_ERR_SUCCESS);
    EXPECT_EQ(camera.Privilege().ccp, 0u);
    CloseAll();
}

INSTANTIATE_TEST_SUITE_P(Gige, Streaming,
                         ::testing::Values(StreamCase{"NoLoss", 0, 0}, StreamCase{"FirstTransmissionsLost", 0.01, 0},
                                           StreamCase{"AllPacketsLost", 0, 0.01}),
                         [](const ::testing::TestParamInfo<StreamCase>& p) { return std::string(p.param.name); });

// ---- Two cameras on one interface ------------------------------------------------------------------

// Two cameras of one link (the simulator serves both from this process) stream at once, each with
// packet resend on and first transmissions lost, each consumed by a thread of its own: each stream
// asks its own camera for its own packets (every packet a stream asks for reaches the camera it
// streams from), every frame of each arrives once, whole and right in its camera's geometry, and
// each stream's counters are its own.
TEST_F(GigEConsumer, TwoCamerasOnOneLinkResendEachTheirOwnPackets)
{
    constexpr uint64_t kTwinFrames = 300;
    constexpr uint64_t kPacketsRequested = 0x4060, kResentPacketsTaken = 0x4020, kImagesLost = 0x4048;
    struct Twin {
        std::string address, serial;
        uint32_t width, height;
        double lossFirst;
        gs::Camera* camera = nullptr;
        DEV_HANDLE device = nullptr;
        PORT_HANDLE port = nullptr;
        DS_HANDLE ds = nullptr;
        EVENT_HANDLE event = nullptr;
        std::vector<BUFFER_HANDLE> buffers{};
        std::vector<Delivered> frames{};
        uint64_t lost = 0, requested = 0, resent = 0;
    };
    // Two geometries, so that a frame of one camera on the other's stream shows.
    Twin twins[2] = {{kCamIp, "77000301", kWidth, kHeight, 0.01}, {"10.77.0.101", "77000302", 376, 202, 0.02}};
    OverrideHandshake();
    for (Twin& t : twins) {
        gs::CameraConfig config = Config(t.address, t.serial);
        config.frameRate = streamsim::SimFrameRate(300);
        config.frameLimit = kTwinFrames;
        config.streamFaults.lossFirst = t.lossFirst;
        config.streamFaults.seed = std::stoull(t.serial);
        t.camera = &AddCamera(config);
    }
    OpenInterface();
    ASSERT_TRUE(WaitDevices(2));
    for (Twin& t : twins) {
        ASSERT_EQ(gt_->IFOpenDevice(iface_, t.serial.c_str(), DEVICE_ACCESS_CONTROL, &t.device), GC_ERR_SUCCESS);
        ASSERT_EQ(gt_->DevGetPort(t.device, &t.port), GC_ERR_SUCCESS);
        ASSERT_EQ(WriteRemote(t.port, gs::reg::kWidth, t.width), GC_ERR_SUCCESS);
        ASSERT_EQ(WriteRemote(t.port, gs::reg::kHeight, t.height), GC_ERR_SUCCESS);
        char streamId[64] = {};
        size_t size = sizeof streamId;
        ASSERT_EQ(gt_->DevGetDataStreamID(t.device, 0, streamId, &size), GC_ERR_SUCCESS);
        ASSERT_EQ(gt_->DevOpenDataStream(t.device, streamId, &t.ds), GC_ERR_SUCCESS);
        ASSERT_EQ(Write<uint8_t>(t.ds, 0x4000, 1), GC_ERR_SUCCESS);  // packet resend on
        t.buffers.assign(kBuffers, nullptr);
        for (auto& b : t.buffers) {
            ASSERT_EQ(gt_->DSAllocAndAnnounceBuffer(t.ds, t.width * t.height, nullptr, &b), GC_ERR_SUCCESS);
            ASSERT_EQ(gt_->DSQueueBuffer(t.ds, b), GC_ERR_SUCCESS);
        }
        ASSERT_EQ(gt_->GCRegisterEvent(t.ds, EVENT_NEW_BUFFER, &t.event), GC_ERR_SUCCESS);
        ASSERT_EQ(gt_->DSStartAcquisition(t.ds, ACQ_START_FLAGS_DEFAULT, kInfinite), GC_ERR_SUCCESS);
    }
    for (Twin& t : twins)
        ASSERT_EQ(WriteRemote(t.port, gs::reg::kAcquisitionStart, 1), GC_ERR_SUCCESS);

    // Each stream until every frame of its camera is delivered or counted lost.
    const auto consume = [&](Twin& t) {
        while (t.frames.size() + Read<uint64_t>(t.ds, kImagesLost) < kTwinFrames) {
            const BUFFER_HANDLE b = NextBuffer(t.event);
            ASSERT_NE(b, nullptr) << t.serial << " after " << t.frames.size() << " frames";
            Delivered d;
            d.frameId = BufferInfo(t.ds, b, BUFFER_INFO_FRAMEID);
            d.incomplete = BufferInfo(t.ds, b, BUFFER_INFO_IS_INCOMPLETE) != 0;
            const auto* base = reinterpret_cast<const uint8_t*>(BufferInfo(t.ds, b, BUFFER_INFO_BASE));
            d.pixelsMatch = !d.incomplete && BufferInfo(t.ds, b, BUFFER_INFO_SIZE_FILLED) == t.width * t.height &&
                            BufferInfo(t.ds, b, BUFFER_INFO_WIDTH) == t.width &&
                            gs::FindPatternMismatch(base, t.width, t.height, d.frameId) < 0;
            t.frames.push_back(d);
            ASSERT_EQ(gt_->DSQueueBuffer(t.ds, b), GC_ERR_SUCCESS);
        }
    };
    std::thread second([&] { consume(twins[1]); });
    consume(twins[0]);
    second.join();

    for (Twin& t : twins) {
        SCOPED_TRACE(t.serial);
        EXPECT_TRUE(t.camera->WaitStreamIdle(2000ms));
        ASSERT_EQ(WriteRemote(t.port, gs::reg::kAcquisitionStop, 1), GC_ERR_SUCCESS);
        t.lost = Read<uint64_t>(t.ds, kImagesLost);
        t.requested = Read<uint64_t>(t.ds, kPacketsRequested);
        t.resent = Read<uint64_t>(t.ds, kResentPacketsTaken);
        ASSERT_EQ(gt_->DSStopAcquisition(t.ds, ACQ_STOP_FLAGS_DEFAULT), GC_ERR_SUCCESS);
        EXPECT_EQ(gt_->DSClose(t.ds), GC_ERR_SUCCESS);
        EXPECT_EQ(gt_->DevClose(t.device), GC_ERR_SUCCESS);
    }
    for (const Twin& t : twins) {
        SCOPED_TRACE(t.serial);
        const gs::Counters counters = t.camera->GetCounters();
        EXPECT_EQ(counters.blocksSent, kTwinFrames);
        EXPECT_GT(counters.packetsLost, 0u);
        std::map<uint64_t, int> seen;
        size_t wrong = 0;
        for (const Delivered& d : t.frames) {
            ++seen[d.frameId];
            wrong += !d.pixelsMatch;
        }
        EXPECT_EQ(seen.size(), t.frames.size()) << "a frame delivered twice";
        EXPECT_EQ(seen.size() + t.lost, kTwinFrames);
        // First transmissions lost, every resend sent: only a consumer held up past its buffers
        // loses a frame or lets one go out incomplete.
        if (t.lost == 0) {
            EXPECT_EQ(wrong, 0u) << "frames incomplete or not this camera's";
        }
        EXPECT_GT(t.requested, 0u);
        EXPECT_EQ(counters.resendPacketsRequested, t.requested) << "packets asked of another camera";
        EXPECT_EQ(counters.resendUnavailable, 0u);
        EXPECT_GT(t.resent, 0u);
        EXPECT_LE(t.resent, counters.packetsResent);
    }
    CloseAll();
}

// ---- A second adapter on the same subnet ---------------------------------------------------------

// Two adapters of the host on one subnet, as on a line where each camera has a port of its own and
// every port took an address of the same (link-local) range: the routes send everything for the
// subnet through the first adapter, but the camera hangs on the second. Control, events, the
// packet-size probe and the stream must use the adapter the camera was found on: the device event
// is acknowledged, the traversal datagrams reach the camera, and every frame arrives whole with its
// lost first transmissions asked for and resent, on either receive path.
class SecondAdapter : public GigEConsumer, public ::testing::WithParamInterface<const char*> {};

TEST_P(SecondAdapter, ACameraOnASecondAdapterOfTheSubnetIsServedThroughIt)
{
    constexpr const char* kSecondHostIf = "e2eh1";
    constexpr const char* kSecondIfaceId = "MAC_020000770011";
    constexpr const char* kSecondCamIp = "10.77.0.200";
    constexpr uint64_t kFrames = 150;
    constexpr uint64_t kResentPacketsTaken = 0x4020, kImagesLost = 0x4048;
    NetNamespace secondNs;
    MakeVeth({nullptr, kSecondHostIf, "10.77.0.2/24", "02:00:00:77:00:11"},
             {&secondNs, "e2ec1", std::string(kSecondCamIp) + "/24", ""});
    std::string route;
    tess::test::Run({"ip", "route", "get", kSecondCamIp}, &route);
    ASSERT_NE(route.find(std::string("dev ") + kHostIf), std::string::npos)
        << "the routes should give the first adapter: " << route;

    OverrideHandshake();
    gs::CameraConfig config = Config(kSecondCamIp, "77000401");
    config.netns = "/run/netns/" + secondNs.Name();
    config.interface = "e2ec1";
    config.addAddress = false;
    config.testEventId = 0x9124;
    config.frameRate = streamsim::SimFrameRate(200);
    config.frameLimit = kFrames;
    config.streamFaults.lossFirst = 0.02;
    config.streamFaults.seed = 401;
    gs::Camera& camera = AddCamera(config);
    ASSERT_EQ(gt_->GCInitLib(), GC_ERR_SUCCESS);
    libOpen_ = true;
    ASSERT_EQ(gt_->TLOpen(&system_), GC_ERR_SUCCESS);
    bool8_t changed = 0;
    ASSERT_EQ(gt_->TLUpdateInterfaceList(system_, &changed, 1000), GC_ERR_SUCCESS);
    ASSERT_EQ(gt_->TLOpenInterface(system_, kSecondIfaceId, &iface_), GC_ERR_SUCCESS);
    ASSERT_TRUE(WaitDevices(1));
    DEV_HANDLE device = nullptr;
    PORT_HANDLE port = nullptr;
    ASSERT_EQ(gt_->IFOpenDevice(iface_, config.serial.c_str(), DEVICE_ACCESS_CONTROL, &device), GC_ERR_SUCCESS);
    ASSERT_EQ(gt_->DevGetPort(device, &port), GC_ERR_SUCCESS);

    // An event the camera asks to be acknowledged.
    EVENT_HANDLE deviceEvent = nullptr;
    ASSERT_EQ(gt_->GCRegisterEvent(device, EVENT_REMOTE_DEVICE, &deviceEvent), GC_ERR_SUCCESS);
    gs::EventSpec spec;
    spec.eventId = 0x9002;
    EXPECT_TRUE(camera.SendEvent(spec).acknowledged) << "the acknowledgement left through another adapter";
    uint8_t data[576] = {};
    size_t size = sizeof data;
    EXPECT_EQ(gt_->EventGetData(deviceEvent, data, &size, 2000), GC_ERR_SUCCESS);
    ASSERT_EQ(gt_->GCUnregisterEvent(device, EVENT_REMOTE_DEVICE), GC_ERR_SUCCESS);
    // The packet-size probe: its test packets come back to the host through the second adapter.
    ASSERT_EQ(Write<uint32_t>(device, 16672, 1), GC_ERR_SUCCESS);
    EXPECT_EQ(Read<uint32_t>(device, 16680), 1500u);

    ASSERT_EQ(WriteRemote(port, gs::reg::kWidth, kWidth), GC_ERR_SUCCESS);
    ASSERT_EQ(WriteRemote(port, gs::reg::kHeight, kHeight), GC_ERR_SUCCESS);
    DS_HANDLE ds = nullptr;
    ASSERT_EQ(gt_->DevOpenDataStream(device, "0", &ds), GC_ERR_SUCCESS);
    ASSERT_EQ(Write<uint8_t>(ds, 0x4000, 1), GC_ERR_SUCCESS);  // packet resend on
    std::vector<BUFFER_HANDLE> buffers(kBuffers);
    for (auto& b : buffers) {
        ASSERT_EQ(gt_->DSAllocAndAnnounceBuffer(ds, kPayload, nullptr, &b), GC_ERR_SUCCESS);
        ASSERT_EQ(gt_->DSQueueBuffer(ds, b), GC_ERR_SUCCESS);
    }
    EVENT_HANDLE event = nullptr;
    ASSERT_EQ(gt_->GCRegisterEvent(ds, EVENT_NEW_BUFFER, &event), GC_ERR_SUCCESS);
    setenv("TESS_GVSP_RECEIVE", GetParam(), 1);
    const GC_ERROR started = gt_->DSStartAcquisition(ds, ACQ_START_FLAGS_DEFAULT, kInfinite);
    unsetenv("TESS_GVSP_RECEIVE");
    ASSERT_EQ(started, GC_ERR_SUCCESS);
    ASSERT_EQ(WriteRemote(port, gs::reg::kAcquisitionStart, 1), GC_ERR_SUCCESS);
    uint64_t whole = 0, delivered = 0;
    while (delivered + Read<uint64_t>(ds, kImagesLost) < kFrames) {
        const BUFFER_HANDLE b = NextBuffer(event);
        ASSERT_NE(b, nullptr) << "after " << delivered << " frames";
        ++delivered;
        const auto* base = reinterpret_cast<const uint8_t*>(BufferInfo(ds, b, BUFFER_INFO_BASE));
        whole += BufferInfo(ds, b, BUFFER_INFO_IS_INCOMPLETE) == 0 &&
                 gs::FindPatternMismatch(base, kWidth, kHeight, BufferInfo(ds, b, BUFFER_INFO_FRAMEID)) < 0;
        ASSERT_EQ(gt_->DSQueueBuffer(ds, b), GC_ERR_SUCCESS);
    }
    EXPECT_EQ(whole, kFrames);
    EXPECT_GT(Read<uint64_t>(ds, kResentPacketsTaken), 0u);
    EXPECT_GT(camera.GetCounters().packetsResent, 0u) << "no resend request reached the camera";
    // The traversal datagrams of the probe's socket and of the stream's reached the camera.
    EXPECT_GE(camera.GetCounters().streamPacketsReceived, 2u);
    ASSERT_EQ(WriteRemote(port, gs::reg::kAcquisitionStop, 1), GC_ERR_SUCCESS);
    ASSERT_EQ(gt_->DSStopAcquisition(ds, ACQ_STOP_FLAGS_DEFAULT), GC_ERR_SUCCESS);
    EXPECT_EQ(gt_->DSClose(ds), GC_ERR_SUCCESS);
    EXPECT_EQ(gt_->DevClose(device), GC_ERR_SUCCESS);
    CloseAll();
    cameras_.clear();
    tess::test::Run({"ip", "link", "del", kSecondHostIf});
}

INSTANTIATE_TEST_SUITE_P(ReceivePath, SecondAdapter, ::testing::Values("ring", "socket"),
                         [](const ::testing::TestParamInfo<const char*>& p) { return std::string(p.param); });

// ---- Without the driver-handshake override ------------------------------------------------------

// Without the override the driver check fails on this host, so every camera is the reduced device
// class: it reads nothing from the camera when it is made, reports no access, has one data stream
// whatever the camera's channel count, and an unknown byte order.
TEST_F(GigEConsumer, WithoutTheDriverOverrideCamerasAreBasicDevices)
{
    gs::CameraConfig config = Config(kCamIp, "77000002");
    config.numStreamChannels = 2;
    gs::Camera& camera = AddCamera(config);
    gs::Camera& outside = AddCamera(Config("10.99.0.5", "77000003"));
    OpenInterface();
    ASSERT_TRUE(WaitDevices(2));
    for (const char* id : {"77000002", "77000003"}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(DeviceInfoText(id, DEVICE_INFO_MODEL), "E2E Cam");
        EXPECT_EQ(DeviceAccessStatus(id), DEVICE_ACCESS_STATUS_NOACCESS);
    }

    // The camera on the subnet opens with control, as any GigE device does.
    DEV_HANDLE device = nullptr;
    ASSERT_EQ(gt_->IFOpenDevice(iface_, "77000002", DEVICE_ACCESS_CONTROL, &device), GC_ERR_SUCCESS);
    EXPECT_EQ(camera.Privilege().ccp, gs::reg::kCcpControl);
    EXPECT_EQ(OpenedAccessStatus(device), DEVICE_ACCESS_STATUS_READWRITE);
    uint32_t streams = 0;
    ASSERT_EQ(gt_->DevGetNumDataStreams(device, &streams), GC_ERR_SUCCESS);
    EXPECT_EQ(streams, 1u);
    PORT_HANDLE port = nullptr;
    ASSERT_EQ(gt_->DevGetPort(device, &port), GC_ERR_SUCCESS);
    for (PORT_INFO_CMD cmd : {PORT_INFO_BIG_ENDIAN, PORT_INFO_LITTLE_ENDIAN}) {
        bool8_t flag = 9;
        size_t size = sizeof flag;
        INFO_DATATYPE type = 0;
        ASSERT_EQ(gt_->GCGetPortInfo(port, cmd, &type, &flag, &size), GC_ERR_SUCCESS) << cmd;
        EXPECT_EQ(flag, 0) << "byte order unknown: " << cmd;
    }
    // The remote port still serves the camera; its manifest is read, as for a camera never asked.
    EXPECT_EQ(ParseLocalUrl(PortUrl(port)).file, "TessGigESim.xml");
    uint32_t urls = 0;
    ASSERT_EQ(gt_->GCGetNumPortURLs(port, &urls), GC_ERR_SUCCESS);
    EXPECT_EQ(urls, 1u);
    ASSERT_EQ(WriteRemote(port, gs::reg::kWidth, 320), GC_ERR_SUCCESS);
    EXPECT_EQ(ReadRemote(port, gs::reg::kWidth), 320u);
    // The device port: no control port, packet size and capability flag as never read.
    EXPECT_EQ(Read<uint32_t>(device, 16664), 0u);
    EXPECT_EQ(Read<uint32_t>(device, 16680), 0u);
    EXPECT_EQ(Read<uint8_t>(device, 16688), 0);
    EXPECT_EQ(ReadText(device, 8264), "none : 0.0.0.0");
    EXPECT_EQ(Read<uint32_t>(device, 16384), HostOrderIp(kCamIp));
    ASSERT_EQ(gt_->DevClose(device), GC_ERR_SUCCESS);
    EXPECT_EQ(camera.Privilege().ccp, 0u);

    // Off the subnet it is the same class (the driver check comes first), and opens alike.
    ASSERT_EQ(gt_->IFOpenDevice(iface_, "77000003", DEVICE_ACCESS_CONTROL, &device), GC_ERR_SUCCESS);
    EXPECT_EQ(Read<uint8_t>(device, 16696), 0) << "not marked wrong subnet";
    EXPECT_EQ(outside.Privilege().ccp, gs::reg::kCcpControl);
    EXPECT_EQ(gt_->DevClose(device), GC_ERR_SUCCESS);
    EXPECT_EQ(outside.Privilege().ccp, 0u);
    CloseAll();
}

// With the override, a camera outside the adapter's subnet is the reduced class marked wrong subnet:
// it refuses read/write access and opens without access.
TEST_F(GigEConsumer, ACameraOutsideTheSubnetRefusesReadWriteAccess)
{
    OverrideHandshake();
    AddCamera(Config(kCamIp, "77000004"));
    gs::Camera& outside = AddCamera(Config("10.99.0.5", "77000005"));
    OpenInterface();
    ASSERT_TRUE(WaitDevices(2));
    EXPECT_EQ(DeviceAccessStatus("77000004"), DEVICE_ACCESS_STATUS_READWRITE);
    EXPECT_EQ(DeviceAccessStatus("77000005"), DEVICE_ACCESS_STATUS_NOACCESS);

    DEV_HANDLE device = nullptr;
    EXPECT_EQ(gt_->IFOpenDevice(iface_, "77000005", DEVICE_ACCESS_CONTROL, &device), GC_ERR_ACCESS_DENIED);
    EXPECT_EQ(device, nullptr);
    char text[1024] = {};
    size_t size = sizeof text;
    GC_ERROR code = 0;
    ASSERT_EQ(gt_->GCGetLastError(&code, text, &size), GC_ERR_SUCCESS);
    EXPECT_EQ(code, GC_ERR_ACCESS_DENIED);
    EXPECT_NE(std::string(text).find("Unable to acquire read/write access when device is on the wrong subnet."),
              std::string::npos)
        << text;
    EXPECT_EQ(outside.Privilege().ccp, 0u);
    ASSERT_EQ(gt_->IFOpenDevice(iface_, "77000005", DEVICE_ACCESS_NONE, &device), GC_ERR_SUCCESS);
    EXPECT_EQ(OpenedAccessStatus(device), DEVICE_ACCESS_STATUS_NOACCESS);
    EXPECT_EQ(Read<uint8_t>(device, 16696), 1) << "wrong subnet";
    EXPECT_EQ(outside.Privilege().ccp, 0u);
    EXPECT_EQ(gt_->DevClose(device), GC_ERR_SUCCESS);
    CloseAll();
}

// ---- The module ports, events and URLs -------------------------------------------------------------

// The interface port: the adapter, the device selector and the selected device's fields; the
// stored settings survive closing the library; of two device spaces the one destroyed last wins.
TEST_F(GigEConsumer, InterfaceAndDevicePortsServeTheirRegisterSpaces)
{
    OverrideHandshake();
    gs::Camera& first = AddCamera(Config(kCamIp, "77000011"));
    gs::Camera& second = AddCamera(Config("10.77.0.101", "77000012"));
    OpenInterface();
    ASSERT_TRUE(WaitDevices(2));

    EXPECT_EQ(ReadText(iface_, 0), kIfaceId);
    EXPECT_EQ(ReadText(iface_, 500), "GEV");
    EXPECT_EQ(Read<uint32_t>(iface_, 5652), 2u);
    EXPECT_EQ(Read<uint8_t>(iface_, 5636), 1);
    EXPECT_EQ(Read<uint32_t>(iface_, 16392), HostOrderIp(kHostIp));
    EXPECT_EQ(Read<uint32_t>(iface_, 16400), 0xFFFFFF00u);
    EXPECT_EQ(Read<uint64_t>(iface_, 16416), kIfaceMac);
    for (uint32_t index = 0; index < 2; ++index) {
        SCOPED_TRACE(index);
        ASSERT_EQ(Write<uint64_t>(iface_, 4096, index), GC_ERR_SUCCESS);
        EXPECT_EQ(Read<uint32_t>(iface_, 4096), index);
        const std::string id = DeviceId(index);
        const gs::Camera& camera = id == "77000011" ? first : second;
        EXPECT_EQ(ReadText(iface_, 4104), id);
        EXPECT_EQ(ReadText(iface_, 4354), "Tessarine");
        EXPECT_EQ(ReadText(iface_, 4604), "E2E Cam");
        EXPECT_EQ(Read<uint32_t>(iface_, 4854), static_cast<uint32_t>(DEVICE_ACCESS_STATUS_READWRITE));
        EXPECT_EQ(Read<uint32_t>(iface_, 20480), HostOrderIp(camera.Address()));
        EXPECT_EQ(Read<uint32_t>(iface_, 20488), 0xFFFFFF00u);
        const std::array<uint8_t, 6> m = camera.Mac();
        EXPECT_EQ(Read<uint64_t>(iface_, 20504), (uint64_t{m[0]} << 40) | (uint64_t{m[1]} << 32) |
                                                     (uint64_t{m[2]} << 24) | (uint64_t{m[3]} << 16) |
                                                     (uint64_t{m[4]} << 8) | m[5]);
    }
    EXPECT_EQ(Write<uint64_t>(iface_, 4096, 2), GC_ERR_INVALID_PARAMETER);
    // No power-control library on this host: no power over Ethernet.
    EXPECT_EQ(Read<uint8_t>(iface_, 20512), 0);
    EXPECT_EQ(Read<int32_t>(iface_, 16424), -1);
    EXPECT_EQ(Write<uint32_t>(iface_, 16424, 1), GC_ERR_NOT_IMPLEMENTED);
    // An action command through the interface registers, answered by the camera holding the keys.
    first.WriteRegister(gs::reg::kActionDeviceKey, 0x5A5A0001);
    first.WriteRegister(gs::reg::kActionGroupKey, 0x00C0FFEE);
    first.WriteRegister(gs::reg::kActionGroupMask, 0x0000000F);
    ASSERT_EQ(Write<uint64_t>(iface_, 20524, 0x00C0FFEE), GC_ERR_SUCCESS);
    ASSERT_EQ(Write<uint64_t>(iface_, 20528, 0x00000003), GC_ERR_SUCCESS);

    ASSERT_EQ(Write<uint64_t>(iface_, 20520, 0x5A5A0001), GC_ERR_SUCCESS);
    ASSERT_EQ(Write<uint64_t>(iface_, 20540, 1), GC_ERR_SUCCESS);
    EXPECT_EQ(first.GetCounters().actionsMatched, 1u);
    EXPECT_EQ(second.GetCounters().actionsMatched, 0u);

    // Stored: the selector and the action-command values, through closing the whole library.
    ASSERT_EQ(Write<uint64_t>(iface_, 20532, 0x123456789ull), GC_ERR_SUCCESS);
    CloseAll();
    OpenInterface();
    ASSERT_TRUE(WaitDevices(2));
    EXPECT_EQ(Read<uint32_t>(iface_, 4096), 1u);
    EXPECT_EQ(ReadText(iface_, 4104), DeviceId(1));  // the list's order is the order of the answers
    EXPECT_EQ(Read<uint32_t>(iface_, 20520), 0x5A5A0001u);
    EXPECT_EQ(Read<uint32_t>(iface_, 20524), 0x00C0FFEEu);
    EXPECT_EQ(Read<uint64_t>(iface_, 20532), 0x123456789ull);

    // Two device spaces at once: each sees its own writes; the file keeps the one closed last.
    auto openBoth = [&](DEV_HANDLE* a, DEV_HANDLE* b) {
        ASSERT_EQ(gt_->IFOpenDevice(iface_, "77000011", DEVICE_ACCESS_CONTROL, a), GC_ERR_SUCCESS);
        ASSERT_EQ(gt_->IFOpenDevice(iface_, "77000012", DEVICE_ACCESS_CONTROL, b), GC_ERR_SUCCESS);
    };
    DEV_HANDLE a = nullptr, b = nullptr;
    openBoth(&a, &b);
    EXPECT_EQ(Read<uint32_t>(a, 16384), HostOrderIp(kCamIp));
    EXPECT_EQ(Read<uint32_t>(b, 16384), HostOrderIp("10.77.0.101"));
    ASSERT_EQ(Write<uint32_t>(a, 16488, 5), GC_ERR_SUCCESS);
    ASSERT_EQ(Write<uint32_t>(b, 16488, 7), GC_ERR_SUCCESS);
    EXPECT_EQ(Read<uint64_t>(a, 16488), 5u);
    EXPECT_EQ(Read<uint64_t>(b, 16488), 7u);
    ASSERT_EQ(gt_->DevClose(a), GC_ERR_SUCCESS);
    ASSERT_EQ(gt_->DevClose(b), GC_ERR_SUCCESS);
    openBoth(&a, &b);
    EXPECT_EQ(Read<uint64_t>(a, 16488), 7u);
    EXPECT_EQ(Read<uint64_t>(b, 16488), 7u);
    ASSERT_EQ(Write<uint32_t>(a, 16488, 11), GC_ERR_SUCCESS);
    ASSERT_EQ(Write<uint32_t>(b, 16488, 13), GC_ERR_SUCCESS);
    ASSERT_EQ(gt_->DevClose(b), GC_ERR_SUCCESS);
    ASSERT_EQ(gt_->DevClose(a), GC_ERR_SUCCESS);
    ASSERT_EQ(gt_->IFOpenDevice(iface_, "77000012", DEVICE_ACCESS_READONLY, &b), GC_ERR_SUCCESS);
    EXPECT_EQ(Read<uint64_t>(b, 16488), 11u);
    ASSERT_EQ(gt_->DevClose(b), GC_ERR_SUCCESS);
    CloseAll();
}

// Camera arrival and removal on the interface, as simulated cameras start and stop.
TEST_F(GigEConsumer, CamerasStartingAndStoppingAreInterfaceEvents)
{
    OverrideHandshake();
    AddCamera(Config(kCamIp, "77000021"));
    OpenInterface();
    ASSERT_TRUE(WaitDevices(1));
    EVENT_HANDLE event = nullptr;
    ASSERT_EQ(gt_->GCRegisterEvent(iface_, EVENT_INTERFACE_ARRIVAL_REMOVAL, &event), GC_ERR_SUCCESS);
    struct Record {
        uint32_t kind;
        uint32_t values[3];
        uint64_t serial;
    };
    static_assert(sizeof(Record) == 24, "the event's record");
    auto next = [&](uint64_t timeoutMs, Record* r) {
        size_t size = sizeof *r;
        return gt_->EventGetData(event, r, &size, timeoutMs);
    };

    AddCamera(Config("10.77.0.102", "77000022"));
    Record r{};
    ASSERT_EQ(next(5000, &r), GC_ERR_SUCCESS);
    EXPECT_EQ(r.kind, 0u);
    EXPECT_EQ(r.serial, 77000022u);
    ASSERT_TRUE(WaitDevices(2));

    cameras_.pop_back();
    ASSERT_EQ(next(10000, &r), GC_ERR_SUCCESS);
    EXPECT_EQ(r.kind, 1u);
    EXPECT_EQ(r.serial, 77000022u);
    ASSERT_TRUE(WaitDevices(1));
    EXPECT_EQ(DeviceId(0), "77000021");
    EXPECT_EQ(next(0, &r), GC_ERR_TIMEOUT) << "one arrival and one removal";
    EXPECT_EQ(gt_->GCUnregisterEvent(iface_, EVENT_INTERFACE_ARRIVAL_REMOVAL), GC_ERR_SUCCESS);
    CloseAll();
}

// Device events from the camera's message channel through GCRegisterEvent on the device, and the
// remote port's URL information from a manifest table of two entries.
TEST_F(GigEConsumer, DeviceEventsAndTheManifestThroughTheDevice)
{
    gs::CameraConfig config = Config(kCamIp, "77000031");
    config.testEventId = 0x9123;
    config.manifest = {{gs::ManifestVersionWord(3, 4, 5, 1, 1), gs::reg::kFirstUrl},
                       {gs::ManifestVersionWord(7, 8, 9, 1, 0), gs::reg::kSecondUrl}};
    DEV_HANDLE device = nullptr;
    PORT_HANDLE port = nullptr;
    OpenOneDevice(config, &device, &port);
    gs::Camera& camera = *cameras_.back();

    uint32_t count = 0;
    ASSERT_EQ(gt_->GCGetNumPortURLs(port, &count), GC_ERR_SUCCESS);
    EXPECT_EQ(count, 2u);
    struct Case {
        uint32_t index;
        URL_INFO_CMD cmd;
        int32_t value;
    };
    const Case cases[] = {{0, URL_INFO_FILE_VER_MAJOR, 3},    {0, URL_INFO_FILE_VER_MINOR, 4},
                          {0, URL_INFO_FILE_VER_SUBMINOR, 5}, {0, URL_INFO_SCHEMA_VER_MAJOR, 1},
                          {0, URL_INFO_SCHEMA_VER_MINOR, 1},  {1, URL_INFO_FILE_VER_MAJOR, 7},
                          {1, URL_INFO_FILE_VER_MINOR, 8},    {1, URL_INFO_FILE_VER_SUBMINOR, 9},
                          {1, URL_INFO_SCHEMA_VER_MINOR, 0}};
    for (const Case& c : cases) {
        int32_t value = -1;
        size_t size = sizeof value;
        INFO_DATATYPE type = 0;
        ASSERT_EQ(gt_->GCGetPortURLInfo(port, c.index, c.cmd, &type, &value, &size), GC_ERR_SUCCESS) << c.cmd;
        EXPECT_EQ(value, c.value) << c.index << "/" << c.cmd;
        EXPECT_EQ(type, INFO_DATATYPE_INT32);
    }
    char url[600] = {};
    size_t size = sizeof url;
    INFO_DATATYPE type = 0;
    ASSERT_EQ(gt_->GCGetPortURLInfo(port, 0, URL_INFO_URL, &type, url, &size), GC_ERR_SUCCESS);
    EXPECT_EQ(type, INFO_DATATYPE_STRING);
    EXPECT_EQ(std::string(url), PortUrl(port));

    // Events: one the camera makes when its register is written, and one with data.
    EVENT_HANDLE event = nullptr;
    ASSERT_EQ(gt_->GCRegisterEvent(device, EVENT_REMOTE_DEVICE, &event), GC_ERR_SUCCESS);
    uint32_t mcp = 0;
    ASSERT_EQ(camera.ReadRegister(gs::reg::kMcp, &mcp), 0);
    EXPECT_NE(mcp, 0u) << "the message channel points at the host";
    auto eventId = [&](const uint8_t* data, size_t length) {
        uint64_t id = 0;
        size_t s = sizeof id;
        INFO_DATATYPE t = 0;
        EXPECT_EQ(gt_->EventGetDataInfo(event, data, length, EVENT_DATA_NUMID, &t, &id, &s), GC_ERR_SUCCESS);
        return id;
    };
    ASSERT_EQ(WriteRemote(port, gs::reg::kTestEventGenerate, 1), GC_ERR_SUCCESS);
    uint8_t data[576] = {};
    size = sizeof data;
    ASSERT_EQ(gt_->EventGetData(event, data, &size, 2000), GC_ERR_SUCCESS);
    ASSERT_GE(size, 16u);
    EXPECT_EQ(eventId(data, size), 0x9123u);

    gs::EventSpec spec;
    spec.eventId = 0x9001;
    spec.blockId = 7;
    spec.timestamp = 0x0102030405060708ull;
    spec.data = {0xDE, 0xAD, 0xBE, 0xEF};
    const gs::EventResult sent = camera.SendEvent(spec);
    EXPECT_TRUE(sent.acknowledged);
    size = sizeof data;
    ASSERT_EQ(gt_->EventGetData(event, data, &size, 2000), GC_ERR_SUCCESS);
    ASSERT_EQ(size, 20u);
    EXPECT_EQ(eventId(data, size), 0x9001u);
    EXPECT_EQ(FromBigEndian(data + 8), 0x01020304u);
    EXPECT_EQ(FromBigEndian(data + 12), 0x05060708u);
    EXPECT_EQ(FromBigEndian(data + 16), 0xDEADBEEFu);
    size = sizeof data;
    EXPECT_EQ(gt_->EventGetData(event, data, &size, 0), GC_ERR_TIMEOUT);

    ASSERT_EQ(gt_->GCUnregisterEvent(device, EVENT_REMOTE_DEVICE), GC_ERR_SUCCESS);
    ASSERT_EQ(camera.ReadRegister(gs::reg::kMcp, &mcp), 0);
    EXPECT_EQ(mcp, 0u);
    EXPECT_EQ(gt_->DevClose(device), GC_ERR_SUCCESS);
    CloseAll();
}

// Every register that the interface, device and data-stream descriptions declare is answered
// through the .cti on a live system, with the declared length; each description is the file beside
// the .cti.
TEST_F(GigEConsumer, EveryRegisterOfTheModuleDescriptionsIsAnswered)
{
    DEV_HANDLE device = nullptr;
    PORT_HANDLE port = nullptr;
    OpenOneDevice(Config(kCamIp, "77000051"), &device, &port);
    DS_HANDLE ds = nullptr;
    ASSERT_EQ(gt_->DevOpenDataStream(device, "0", &ds), GC_ERR_SUCCESS);
    const std::pair<void*, const char*> modules[] = {
        {iface_, "SFNC_GenTLInterface_GigE_Version_1_0_0_Schema_1_1.xml"},
        {device, "SFNC_GenTLDevice_GigE_Version_1_0_0_Schema_1_1.xml"},
        {ds, "SFNC_GenTLDataStream_GigE_Version_1_0_0_Schema_1_1.xml"}};
    for (const auto& [handle, file] : modules) {
        SCOPED_TRACE(file);
        const LocalUrl url = ParseLocalUrl(PortUrl(handle));
        ASSERT_TRUE(url.valid);
        EXPECT_EQ(url.address, 70000000u);
        std::string xml(url.length, '\0');
        size_t size = url.length;
        ASSERT_EQ(gt_->GCReadPort(handle, url.address, &xml[0], &size), GC_ERR_SUCCESS);
        std::ifstream beside(std::string(TESS_CTI_DIR) + "/" + file, std::ios::binary);
        const std::string expected((std::istreambuf_iterator<char>(beside)), std::istreambuf_iterator<char>());
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(xml.c_str(), expected);

        std::istringstream in(xml.c_str());
        boost::property_tree::ptree document;
        boost::property_tree::read_xml(in, document);
        size_t registers = 0;
        for (const auto& [kind, node] : document.get_child("RegisterDescription")) {
            if (kind != "IntReg" && kind != "StringReg" && kind != "MaskedIntReg" && kind != "FloatReg" &&
                kind != "Register")
                continue;
            const std::string name = node.get<std::string>("<xmlattr>.Name");
            const uint64_t address = std::stoull(node.get<std::string>("Address"), nullptr, 0);
            const size_t length = std::stoull(node.get<std::string>("Length"), nullptr, 0);
            if (node.get<std::string>("AccessMode") == "WO")
                continue;
            ++registers;
            std::vector<uint8_t> buffer(length);
            size = length;
            EXPECT_EQ(gt_->GCReadPort(handle, address, buffer.data(), &size), GC_ERR_SUCCESS) << name;
            if (kind != "StringReg") {
                EXPECT_EQ(size, length) << name;
            }
        }
        EXPECT_GE(registers, 10u);
    }
    EXPECT_EQ(gt_->DSClose(ds), GC_ERR_SUCCESS);
    EXPECT_EQ(gt_->DevClose(device), GC_ERR_SUCCESS);
    CloseAll();
}

// The packet-size probe through the device port finds the largest packet the link's MTU passes.
TEST_F(GigEConsumer, ThePacketSizeProbeFollowsTheLinkMtu)
{
    DEV_HANDLE device = nullptr;
    PORT_HANDLE port = nullptr;
    OpenOneDevice(Config(kCamIp, "77000061"), &device, &port);
    gs::Camera& camera = *cameras_.back();
    EXPECT_EQ(Read<uint32_t>(device, 16680), 576u) << "until probed";
    for (const uint32_t mtu : {9000u, 1500u}) {
        SCOPED_TRACE(mtu);
        ASSERT_EQ(tess::test::Run({"ip", "link", "set", kHostIf, "mtu", std::to_string(mtu)}), 0);
        camNs_->Ip({"link", "set", kCamIf, "mtu", std::to_string(mtu)});
        const uint64_t sentBefore = camera.GetCounters().testPacketsSent;
        ASSERT_EQ(Write<uint32_t>(device, 16672, 1), GC_ERR_SUCCESS);
        EXPECT_EQ(Read<uint32_t>(device, 16680), mtu);
        EXPECT_GT(camera.GetCounters().testPacketsSent, sentBefore);
    }
    EXPECT_EQ(gt_->DevClose(device), GC_ERR_SUCCESS);
    CloseAll();
}

// An open device lives on through a device list update, which lists a new module of the same
// camera under the same ID. The new module reaches the camera through the same control channel, so
// the camera cannot refuse it: it may watch read-only, and gets control only once the open device
// has given it back.
TEST_F(GigEConsumer, AnOpenDeviceKeepsItsControlThroughADeviceListUpdate)
{
    DEV_HANDLE device = nullptr;
    PORT_HANDLE port = nullptr;
    const gs::CameraConfig c = Config(kCamIp, "77000081");
    OpenOneDevice(c, &device, &port);
    gs::Camera& camera = *cameras_.back();
    bool8_t changed = 1;
    ASSERT_EQ(gt_->IFUpdateDeviceList(iface_, &changed, 200), GC_ERR_SUCCESS);
    EXPECT_EQ(changed, 0);
    ASSERT_EQ(DeviceId(0), c.serial);
    DEV_HANDLE again = nullptr;
    for (const DEVICE_ACCESS_FLAGS flags : {DEVICE_ACCESS_CONTROL, DEVICE_ACCESS_EXCLUSIVE})
        EXPECT_EQ(gt_->IFOpenDevice(iface_, c.serial.c_str(), flags, &again), GC_ERR_ACCESS_DENIED) << flags;
    ASSERT_EQ(gt_->IFOpenDevice(iface_, c.serial.c_str(), DEVICE_ACCESS_READONLY, &again), GC_ERR_SUCCESS);
    EXPECT_EQ(gt_->DevClose(again), GC_ERR_SUCCESS);
    ASSERT_EQ(gt_->IFUpdateDeviceList(iface_, &changed, 200), GC_ERR_SUCCESS);  // that module goes away

    // The open device still holds control and reaches the camera.
    EXPECT_EQ(camera.Privilege().ccp, gs::reg::kCcpControl);
    ASSERT_EQ(WriteRemote(port, gs::reg::kWidth, kWidth), GC_ERR_SUCCESS);
    EXPECT_EQ(ReadRemote(port, gs::reg::kWidth), kWidth);
    EXPECT_EQ(gt_->DevClose(device), GC_ERR_SUCCESS);
    EXPECT_EQ(camera.Privilege().ccp, 0u);
    ASSERT_EQ(gt_->IFOpenDevice(iface_, c.serial.c_str(), DEVICE_ACCESS_CONTROL, &again), GC_ERR_SUCCESS);
    EXPECT_EQ(camera.Privilege().ccp, gs::reg::kCcpControl);
    EXPECT_EQ(gt_->DevClose(again), GC_ERR_SUCCESS);
    CloseAll();
}

// A camera that takes a request and only ever says it is still working on it: the consumer's
// close on another thread ends the waiting read at once and gives control back.
TEST_F(GigEConsumer, ADeviceCloseEndsARemoteReadTheCameraKeepsPending)
{
    DEV_HANDLE device = nullptr;
    PORT_HANDLE port = nullptr;
    const gs::CameraConfig c = Config(kCamIp, "77000091");
    OpenOneDevice(c, &device, &port);
    gs::Camera& camera = *cameras_.back();
    std::promise<void> reached;
    gs::FaultRule hang;
    hang.command = 0x0080;
    hang.matchAddress = true;
    hang.address = gs::reg::kWidth;
    hang.action.pendingCount = 1;
    hang.action.pendingMs = 60000;
    hang.action.pendingOnly = true;
    hang.action.onMatch = [&] { reached.set_value(); };
    camera.AddFault(hang);
    GC_ERROR read = GC_ERR_SUCCESS;
    std::thread reader([&] {
        uint8_t bytes[4] = {};
        size_t size = sizeof bytes;
        read = gt_->GCReadPort(port, gs::reg::kWidth, bytes, &size);
    });
    reached.get_future().wait();  // the read is at the camera
    EXPECT_EQ(gt_->DevClose(device), GC_ERR_SUCCESS);
    reader.join();
    EXPECT_EQ(read, GC_ERR_IO);
    EXPECT_EQ(camera.Privilege().ccp, 0u) << "control given back";
    CloseAll();
}

// An adapter that appears after the first listing joins the list, and its cameras are found.
TEST_F(GigEConsumer, AnAdapterAddedLaterJoinsTheInterfaceList)
{
    OverrideHandshake();
    OpenInterface();
    NetNamespace otherNs;
    MakeVeth({nullptr, "e2eh1", "10.78.0.1/24", "02:00:00:78:00:01"}, {&otherNs, "e2ec1", "10.78.0.100/24", ""});
    gs::CameraConfig c = Config("10.78.0.100", "77000071");
    c.netns = "/run/netns/" + otherNs.Name();
    c.interface = "e2ec1";
    c.addAddress = false;
    AddCamera(c);
    bool8_t changed = 0;
    ASSERT_EQ(gt_->TLUpdateInterfaceList(system_, &changed, 500), GC_ERR_SUCCESS);
    EXPECT_EQ(changed, 1);
    uint32_t count = 0;
    ASSERT_EQ(gt_->TLGetNumInterfaces(system_, &count), GC_ERR_SUCCESS);
    ASSERT_EQ(count, 2u);
    ASSERT_EQ(gt_->TLUpdateInterfaceList(system_, &changed, 500), GC_ERR_SUCCESS);
    EXPECT_EQ(changed, 0);
    IF_HANDLE added = nullptr;
    ASSERT_EQ(gt_->TLOpenInterface(system_, "MAC_020000780001", &added), GC_ERR_SUCCESS);
    std::swap(added, iface_);
    EXPECT_TRUE(WaitDevices(1));
    EXPECT_EQ(DeviceId(0), "77000071");
    std::swap(added, iface_);
    EXPECT_EQ(gt_->IFClose(added), GC_ERR_SUCCESS);
    CloseAll();
    cameras_.clear();
    tess::test::Run({"ip", "link", "del", "e2eh1"});
}

// An image larger than the consumer's buffers: every frame is delivered incomplete with the
// insufficient-size flag, fills its buffer to the end with the right pixels, writes nothing past
// it, and reports no more bytes filled than the buffer holds.
TEST_F(GigEConsumer, AnImageLargerThanTheBuffersIsDeliveredIncompleteWithinThem)
{
    constexpr uint32_t kFrames = 10;
    constexpr size_t kSmall = 200000;  // 307200 bytes of a 640 x 480 image do not fit
    constexpr size_t kGuard = 4096;
    gs::CameraConfig config = Config(kCamIp, "77000081");
    config.frameRate = 200;
    config.frameLimit = kFrames;
    DEV_HANDLE device = nullptr;
    PORT_HANDLE port = nullptr;
    OpenOneDevice(config, &device, &port);
    gs::Camera& camera = *cameras_.back();
    DS_HANDLE ds = nullptr;
    ASSERT_EQ(ReadRemote(port, gs::reg::kPayloadSize), 640u * 480u);
    ASSERT_EQ(gt_->DevOpenDataStream(device, "0", &ds), GC_ERR_SUCCESS);
    std::vector<std::vector<uint8_t>> memory(4, std::vector<uint8_t>(kSmall + kGuard, 0xEE));
    std::vector<BUFFER_HANDLE> buffers(memory.size());
    for (size_t i = 0; i < memory.size(); ++i) {
        ASSERT_EQ(gt_->DSAnnounceBuffer(ds, memory[i].data(), kSmall, nullptr, &buffers[i]), GC_ERR_SUCCESS);
        ASSERT_EQ(gt_->DSQueueBuffer(ds, buffers[i]), GC_ERR_SUCCESS);
    }
    EVENT_HANDLE event = nullptr;
    ASSERT_EQ(gt_->GCRegisterEvent(ds, EVENT_NEW_BUFFER, &event), GC_ERR_SUCCESS);
    ASSERT_EQ(gt_->DSStartAcquisition(ds, ACQ_START_FLAGS_DEFAULT, kInfinite), GC_ERR_SUCCESS);
    ASSERT_EQ(WriteRemote(port, gs::reg::kAcquisitionStart, 1), GC_ERR_SUCCESS);
    auto value = [&](BUFFER_HANDLE b, BUFFER_INFO_CMD cmd) { return BufferInfo(ds, b, cmd); };
    constexpr BUFFER_INFO_CMD kInsufficientSize = 1001;
    for (uint32_t n = 0; n < kFrames; ++n) {
        const BUFFER_HANDLE b = NextBuffer(event);
        ASSERT_NE(b, nullptr) << n;
        const uint64_t frameId = value(b, BUFFER_INFO_FRAMEID);
        EXPECT_EQ(value(b, BUFFER_INFO_IS_INCOMPLETE), 1u) << frameId;
        EXPECT_EQ(value(b, kInsufficientSize), 1u) << frameId;
        EXPECT_EQ(value(b, BUFFER_INFO_SIZE_FILLED), kSmall) << frameId;
        const auto* base = reinterpret_cast<const uint8_t*>(value(b, BUFFER_INFO_BASE));
        EXPECT_LT(gs::FindPatternMismatch(base, 640, kSmall / 640, frameId), 0) << frameId;
        ASSERT_EQ(gt_->DSQueueBuffer(ds, b), GC_ERR_SUCCESS);
    }
    EXPECT_TRUE(camera.WaitStreamIdle(2000ms));
    for (const auto& m : memory)
        EXPECT_TRUE(std::all_of(m.begin() + kSmall, m.end(), [](uint8_t b) { return b == 0xEE; }));
    ASSERT_EQ(gt_->DSStopAcquisition(ds, ACQ_STOP_FLAGS_DEFAULT), GC_ERR_SUCCESS);
    EXPECT_EQ(gt_->DSClose(ds), GC_ERR_SUCCESS);  // revokes the buffers
    EXPECT_EQ(gt_->DevClose(device), GC_ERR_SUCCESS);
    CloseAll();
}

// A consumer that closes the system before a device it holds with control access: the device
// keeps its heartbeat, so the camera keeps it in control and its registers stay writable until the
// device closes, which gives control back.
TEST_F(GigEConsumer, ADeviceLeftOpenAfterTheSystemClosedKeepsControlOfItsCamera)
{
    gs::CameraConfig config = Config(kCamIp, "77000111");
    config.heartbeatTimeoutMs = 600;
    DEV_HANDLE device = nullptr;
    PORT_HANDLE port = nullptr;
    OpenOneDevice(config, &device, &port);
    gs::Camera& camera = *cameras_.back();
    EXPECT_EQ(gt_->IFClose(iface_), GC_ERR_SUCCESS);
    iface_ = nullptr;
    EXPECT_EQ(gt_->TLClose(system_), GC_ERR_SUCCESS);
    system_ = nullptr;
    // Heartbeat reads that reach the camera after the close, over more than its time-out.
    camera.ClearRequests();
    const auto heartbeats = [&] {
        const auto requests = camera.Requests();
        return std::count_if(requests.begin(), requests.end(), [](const gs::RequestRecord& r) {
            return r.command == 0x0080 && r.address == gs::reg::kHeartbeatTimeout;
        });
    };
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (heartbeats() < 4 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(20ms);
    EXPECT_GE(heartbeats(), 4) << "no heartbeat after the system's close";
    EXPECT_EQ(camera.Privilege().ccp, gs::reg::kCcpControl);
    EXPECT_EQ(WriteRemote(port, gs::reg::kWidth, kWidth), GC_ERR_SUCCESS);
    EXPECT_EQ(gt_->DevClose(device), GC_ERR_SUCCESS);
    EXPECT_EQ(camera.Privilege().ccp, 0u);
    CloseAll();
}

}  // namespace
