// The GigE device modules against simulated cameras over real UDP: device information, open and
// close with the control channel privilege, the remote port (registers, memory, the camera's
// description through its URL, the manifest table), device events from the message channel and
// the device port's register space. Each camera lives in a namespace of its own, reached over a
// veth whose host end is in the suite's namespace.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gentl/include/TessarineGenTL.h"
#include "gentl/src/gentl/devicegev.h"
#include "gentl/src/gentl/devicegevbasic.h"
#include "gentl/src/gentl/handles.h"
#include "hal/include/Hal.h"
#include "hal/include/HalGigE.h"
#include "platform/sim/SimPlatform.h"
#include "tests/support/deadline.h"
#include "tests/support/netns.h"
#include "tools/gigesim/Camera.h"
#include "tools/gigesim/GenicamXml.h"
#include "tools/gigesim/Registers.h"

using namespace std::chrono_literals;
using namespace GenTL;
using tess::gigesim::Camera;
using tess::gigesim::CameraConfig;
using tess::test::MakeVeth;
using tess::test::NetNamespace;

namespace {

// kInterfaceText holds these same twelve digits after "MAC_", without the colons. Change one and
// the other must follow, or the camera listing asks for an adapter that is not the suite's.
constexpr const char* kHostMac = "02:00:00:33:00:01";
constexpr const char* kInterfaceText = "MAC_020000330001";
constexpr const char* kHostAddress = "10.33.1.1";
constexpr const char* kCameraAddress = "10.33.1.100";
// Not given to the veth by SetUp. Config sets addAddress for it, so the camera that uses it brings
// the address to tdc0 itself.
constexpr const char* kSecondAddress = "10.33.1.101";
constexpr const char* kDescription = "SFNC_GenTLDevice_GigE_Version_1_0_0_Schema_1_1.xml";

uint32_t Ip(const std::string& text) {
    in_addr a{};
    inet_pton(AF_INET, text.c_str(), &a);
    return ntohl(a.s_addr);
}

// Copies the bytes first, so the source needs no alignment, then swaps from network order: {0, 0,
// 0x03, 0x20} becomes 0x320, which is 800.
uint32_t BigEndianWord(const uint8_t* bytes) {
    uint32_t wire = 0;
    std::memcpy(&wire, bytes, 4);
    return ntohl(wire);
}

// Holds what each test builds, in layers: the namespace and veth, then the cameras, then the HAL,
// then the opened devices. Tests call AddCamera before StartHal, because StartHal waits for an
// exact number of cameras, and OpenDevice last, because it looks its camera up in the discovery
// list.
class DevicesSim : public ::testing::Test {
protected:
    void SetUp() override {
        // The namespace has to exist before MakeVeth can move the camera end of the pair into it.
        // The host end gets nullptr and stays in the suite's own namespace.
        camNs_ = std::make_unique<NetNamespace>();
        MakeVeth({nullptr, "tdv0", std::string(kHostAddress) + "/24", kHostMac},
                 {camNs_.get(), "tdc0", std::string(kCameraAddress) + "/24", ""});
        ASSERT_EQ(GCInitLib(), GC_ERR_SUCCESS);
    }
    void TearDown() override {
        // Goes from the top layer down: the device handle is closed while the library and the HAL
        // still run and the camera still answers. A test that closes the device itself sets
        // hDevice_ to null, so it is not closed twice.
        if (hDevice_ != nullptr) {
            DevClose(hDevice_);
        }
        // Drops the fixture's own references to the device modules before HAL_Deinit, so that they
        // do not keep a module alive past the HAL it was built on.
        devices_.clear();
        HAL_Deinit();
        HAL_GigECleanupSockets();
        GCCloseLib();
        cameras_.clear();
        // Deleting the host end removes its peer in the camera namespace too, which frees both
        // names for the next test's SetUp.
        tess::test::Run({"ip", "link", "del", "tdv0"});
    }

    CameraConfig Config(const std::string& address, const std::string& serial) {
        CameraConfig c;
        c.address = address;
        c.netns = "/run/netns/" + camNs_->Name();
        c.interface = "tdc0";
        // MakeVeth has already put kCameraAddress on tdc0, so only a camera at another address has
        // to add its own.
        c.addAddress = address != kCameraAddress;
        c.prefixLength = 24;
        c.serial = serial;
        c.model = "SimCam";
        c.deviceVersion = "3.1.4";
        c.userName = "Line 3";
        char mac[32];
        // The last octet comes from the number of cameras added so far: 01 for the first, 02 for
        // the second. Each Config must therefore be followed by its AddCamera before the next
        // Config, or two cameras share a MAC.
        std::snprintf(mac, sizeof mac, "02:00:00:33:01:%02x", static_cast<unsigned>(cameras_.size() + 1));
        c.mac = mac;
        return c;
    }
    // The returned reference stays valid when more cameras are added: the vector may move its
    // pointers, but the Camera objects stay where they are.
    Camera& AddCamera(const CameraConfig& config) {
        cameras_.push_back(std::make_unique<Camera>(config));
        return *cameras_.back();
    }

    // Starts the HAL and waits until discovery lists `count` cameras on the suite's adapter.
    void StartHal(size_t count) {
        // Must come after GCInitLib in SetUp and after the test's AddCamera calls. A failed
        // assertion in this helper leaves the helper only; the test body carries on, marked as
        // failed.
        HAL_Init();
        const auto end = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < end) {
            std::vector<uint64_t> handles(16);
            // n goes in as the room in the array and comes back as the number of handles filled
            // in, so it is set to 16 again on every round.
            uint32_t n = 16, n2 = 0;
            ASSERT_EQ(HAL_GigEGetCamerasFromInterface(handles.data(), &n, nullptr, &n2, kInterfaceText), HAL_OK);
            // Every listing hands out handles that the caller must free. They are freed before the
            // count is compared, so the successful round keeps none either; OpenDevice fetches its
            // own through HandleOf.
            for (uint32_t i = 0; i < n; ++i) {
                HAL_GigEFreeCamera(handles[i]);
            }
            if (n == count) {
                return;
            }
            std::this_thread::sleep_for(50ms);
        }
        FAIL() << "discovery did not list " << count << " cameras";
    }

    // A camera handle of the camera at the address (the caller owns it), or 0.
    static uint64_t HandleOf(const std::string& address) {
        std::vector<uint64_t> handles(16);
        uint32_t n = 16, n2 = 0;
        HAL_GigEGetCamerasFromInterface(handles.data(), &n, nullptr, &n2, kInterfaceText);
        uint64_t found = 0;
        for (uint32_t i = 0; i < n; ++i) {
            HALDiscoveryAck ack;
            // Testing found first means that only the first match is kept. Every other handle,
            // including one whose discovery data cannot be read, goes to the else branch and is
            // freed, so the caller has at most one handle to own.
            if (found == 0 && HAL_GigEGetDiscoveryAck(handles[i], &ack) == HAL_OK &&
                ack.currentIpAddress == Ip(address)) {
                found = handles[i];
            } else {
                HAL_GigEFreeCamera(handles[i]);
            }
        }
        return found;
    }

    // The device of the camera at the address, opened with the flags behind a device handle, as
    // the interface's IFOpenDevice leaves it.
    std::shared_ptr<DeviceGev> OpenDevice(const std::string& address, DEVICE_ACCESS_FLAGS flags, void** hDevice) {
        const uint64_t camera = HandleOf(address);
        // EXPECT rather than ASSERT, because a function that returns a value cannot use the ASSERT
        // macros.
        EXPECT_NE(camera, 0u);
        auto device = std::make_shared<DeviceGev>(camera);
        // The module has several owners: this list, the handle made below and the returned
        // pointer. DevClose alone therefore need not destroy the object, and a test can go on
        // calling it directly.
        devices_.push_back(device);
        EXPECT_EQ(device->Open(flags), GC_ERR_SUCCESS);
        auto handle = CreateHandle<DeviceHandle>();
        handle->module = device;
        *hDevice = handle;
        return device;
    }

    // For text answers only; DEVICE_INFO_ACCESS_STATUS is a number and is asked for separately.
    // The buffer starts zeroed, so a call that fails without writing gives an empty string.
    std::string DeviceInfo(DEVICE_INFO_CMD cmd) {
        char text[256] = {};
        size_t size = sizeof text;
        INFO_DATATYPE type = 0;
        EXPECT_EQ(DevGetInfo(hDevice_, cmd, &type, text, &size), GC_ERR_SUCCESS) << cmd;
        return text;
    }

    // Declared first and so destroyed last, after everything that runs on top of these settings.
    // Likewise camNs_ stands before cameras_, so a camera never outlives its namespace.
    tess::platform::sim::IsolatedSettings settings_;
    std::unique_ptr<NetNamespace> camNs_;
    std::vector<std::unique_ptr<Camera>> cameras_;
    std::vector<std::shared_ptr<DeviceGev>> devices_;
    // Whatever is stored here is closed by TearDown. A second device opened under another variable
    // has to be closed by its test.
    void* hDevice_ = nullptr;
};

TEST_F(DevicesSim, OpenWithControlServesTheRemotePortAndTheCamerasDescription) {
    const CameraConfig config = Config(kCameraAddress, "3301");
    Camera& camera = AddCamera(config);
    StartHal(1);
    auto device = OpenDevice(kCameraAddress, DEVICE_ACCESS_CONTROL, &hDevice_);

    EXPECT_EQ(DeviceInfo(DEVICE_INFO_ID), "3301");
    EXPECT_EQ(DeviceInfo(DEVICE_INFO_VENDOR), "Tessarine");
    EXPECT_EQ(DeviceInfo(DEVICE_INFO_MODEL), "SimCam");
    EXPECT_EQ(DeviceInfo(DEVICE_INFO_TLTYPE), "GEV");
    int32_t status = 0;
    size_t size = sizeof status;
    INFO_DATATYPE type = 0;
    ASSERT_EQ(DevGetInfo(hDevice_, DEVICE_INFO_ACCESS_STATUS, &type, &status, &size), GC_ERR_SUCCESS);
    EXPECT_EQ(status, DEVICE_ACCESS_STATUS_READWRITE);
    // Looks at the privilege from the camera's side, so the test does not rest on the host's own
    // record of what it holds.
    EXPECT_EQ(camera.Privilege().ccp, 2u);

    PORT_HANDLE port = nullptr;
    ASSERT_EQ(DevGetPort(hDevice_, &port), GC_ERR_SUCCESS);
    bool8_t big = 0;
    size = sizeof big;
    ASSERT_EQ(GCGetPortInfo(port, PORT_INFO_BIG_ENDIAN, &type, &big, &size), GC_ERR_SUCCESS);
    EXPECT_EQ(big, 1);

    // The camera's description through its URL: "Local:<file>;<hex address>;<hex length>".
    char url[512];
    size = sizeof url;
    ASSERT_EQ(GCGetPortURL(port, url, &size), GC_ERR_SUCCESS);
    const std::string text(url);
    ASSERT_EQ(text.compare(0, 6, "Local:"), 0) << text;
    // With no semicolon at all, first is npos and first + 1 wraps to 0; the second search then
    // also gives npos, so the one assertion below covers both cases.
    const size_t first = text.find(';'), second = text.find(';', first + 1);
    ASSERT_NE(second, std::string::npos) << text;
    const uint64_t address = std::stoull(text.substr(first + 1, second - first - 1), nullptr, 16);
    const size_t length = std::stoull(text.substr(second + 1), nullptr, 16);
    // Built from the configuration the camera itself holds. The comparison is byte for byte, so
    // the length in the URL must be the exact size of the text, with no padding.
    const std::string expected = tess::gigesim::BuildGenicamXml(camera.Config());
    ASSERT_EQ(length, expected.size());
    std::string file(length, '\0');
    size = length;
    ASSERT_EQ(GCReadPort(port, address, &file[0], &size), GC_ERR_SUCCESS);
    EXPECT_EQ(size, length);
    EXPECT_EQ(file, expected);

    // A register written reads back, in the camera's byte order.
    const uint8_t width[4] = {0, 0, 0x03, 0x20};  // 800
    size = sizeof width;
    ASSERT_EQ(GCWritePort(port, tess::gigesim::reg::kWidth, width, &size), GC_ERR_SUCCESS);
    uint8_t back[4] = {};
    size = sizeof back;
    ASSERT_EQ(GCReadPort(port, tess::gigesim::reg::kWidth, back, &size), GC_ERR_SUCCESS);
    EXPECT_EQ(BigEndianWord(back), 800u);
    uint32_t seen = 0;
    // Asks the camera object directly, past the port. A value merely cached on the host would pass
    // the read-back above but not this.
    ASSERT_EQ(camera.ReadRegister(tess::gigesim::reg::kWidth, &seen), 0);
    EXPECT_EQ(seen, 800u);
    // A 6-byte memory read of the device version text.
    char version[6] = {};
    // Six bytes hold "3.1.4" and its terminating zero, a length that is not a whole number of
    // 32-bit words. The comparison takes the five characters.
    size = sizeof version;
    ASSERT_EQ(GCReadPort(port, 0x0088, version, &size), GC_ERR_SUCCESS);
    EXPECT_EQ(std::string(version, 5), "3.1.4");

    // A read the camera never answers fails with the I/O code and no bytes.
    tess::gigesim::FaultRule lost;
    // Any command, for ever: a single lost request could be made good by a repeat, so every
    // attempt has to be lost for the read to fail.
    lost.command = tess::gigesim::kAnyCommand;
    lost.count = tess::gigesim::kForever;
    lost.action.loss = tess::gigesim::FaultAction::Loss::kRequest;
    camera.AddFault(lost);
    size = sizeof back;
    EXPECT_EQ(GCReadPort(port, tess::gigesim::reg::kWidth, back, &size), GC_ERR_IO);
    EXPECT_EQ(size, 0u);
    // Needed before DevClose: with requests still being lost, the close could not give the
    // privilege back at the camera, and the check below would fail.
    camera.ClearFaults();

    // Closing gives the privilege back and ends the port handle.
    ASSERT_EQ(DevClose(hDevice_), GC_ERR_SUCCESS);
    hDevice_ = nullptr;
    EXPECT_EQ(camera.Privilege().ccp, 0u);
    size = sizeof back;
    EXPECT_EQ(GCReadPort(port, tess::gigesim::reg::kWidth, back, &size), GC_ERR_INVALID_HANDLE);
}

TEST_F(DevicesSim, UrlInfoFollowsTheManifestTable) {
    CameraConfig config = Config(kCameraAddress, "3302");
    // The arguments are the file's major, minor and subminor version, then the schema's major and
    // minor, as the cases below read them back. The two entries differ in most fields, so an index
    // that is mixed up shows.
    config.manifest = {{tess::gigesim::ManifestVersionWord(3, 4, 5, 1, 1), 0x0200},
                       {tess::gigesim::ManifestVersionWord(7, 8, 9, 1, 0), 0x0400}};
    AddCamera(config);
    CameraConfig plain = Config(kSecondAddress, "3303");
    // Clears just this capability bit and leaves the others. The port must then answer that no URL
    // count is available, rather than report a count of zero.
    plain.gvcpCapability &= ~tess::gigesim::cap::kManifestTable;
    AddCamera(plain);
    StartHal(2);
    auto device = OpenDevice(kCameraAddress, DEVICE_ACCESS_READONLY, &hDevice_);
    PORT_HANDLE port = nullptr;
    ASSERT_EQ(DevGetPort(hDevice_, &port), GC_ERR_SUCCESS);

    uint32_t count = 0;
    ASSERT_EQ(GCGetNumPortURLs(port, &count), GC_ERR_SUCCESS);
    EXPECT_EQ(count, 2u);
    struct Case {
        uint32_t index;
        URL_INFO_CMD cmd;
        int32_t value;
    };
    const Case cases[] = {{0, URL_INFO_FILE_VER_MAJOR, 3},    {0, URL_INFO_FILE_VER_MINOR, 4},
                          {0, URL_INFO_FILE_VER_SUBMINOR, 5}, {0, URL_INFO_SCHEMA_VER_MAJOR, 1},
                          {0, URL_INFO_SCHEMA_VER_MINOR, 1},  {1, URL_INFO_FILE_VER_MAJOR, 7},
                          {1, URL_INFO_FILE_VER_SUBMINOR, 9}, {1, URL_INFO_SCHEMA_VER_MINOR, 0}};
    for (const Case& c : cases) {
        // No case expects -1, so a call that reports success without writing the value still fails
        // the comparison.
        int32_t value = -1;
        size_t size = sizeof value;
        INFO_DATATYPE type = 0;
        ASSERT_EQ(GCGetPortURLInfo(port, c.index, c.cmd, &type, &value, &size), GC_ERR_SUCCESS) << c.cmd;
        EXPECT_EQ(value, c.value) << c.index << "/" << c.cmd;
        EXPECT_EQ(type, INFO_DATATYPE_INT32);
    }
    char text[600];
    size_t size = sizeof text;
    INFO_DATATYPE type = 0;
    ASSERT_EQ(GCGetPortURLInfo(port, 0, URL_INFO_URL, &type, text, &size), GC_ERR_SUCCESS);
    EXPECT_EQ(std::string(text).compare(0, 6, "Local:"), 0);

    // Kept out of hDevice_, which already holds the first device; hence the explicit DevClose at
    // the end.
    void* hPlain = nullptr;
    OpenDevice(kSecondAddress, DEVICE_ACCESS_READONLY, &hPlain);
    PORT_HANDLE plainPort = nullptr;
    ASSERT_EQ(DevGetPort(hPlain, &plainPort), GC_ERR_SUCCESS);
    EXPECT_EQ(GCGetNumPortURLs(plainPort, &count), GC_ERR_NOT_AVAILABLE);
    EXPECT_EQ(DevClose(hPlain), GC_ERR_SUCCESS);
}

TEST_F(DevicesSim, DeviceEventsArriveFromTheMessageChannel) {
    Camera& camera = AddCamera(Config(kCameraAddress, "3304"));
    StartHal(1);
    OpenDevice(kCameraAddress, DEVICE_ACCESS_CONTROL, &hDevice_);
    EVENT_HANDLE event = nullptr;
    ASSERT_EQ(GCRegisterEvent(hDevice_, EVENT_REMOTE_DEVICE, &event), GC_ERR_SUCCESS);
    uint32_t mcp = 0;
    // Registering the event is what opens the channel, so the camera's register is read only after
    // it.
    ASSERT_EQ(camera.ReadRegister(tess::gigesim::reg::kMcp, &mcp), 0);
    EXPECT_NE(mcp, 0u) << "the message channel points at the host";

    tess::gigesim::EventSpec spec;
    spec.eventId = 0x9001;
    spec.blockId = 7;
    spec.timestamp = 0x0102030405060708ull;
    const tess::gigesim::EventResult sent = camera.SendEvent(spec);
    // The acknowledgement comes back before anyone waits on the event, so the data has to be kept
    // until the EventGetData call that follows.
    EXPECT_TRUE(sent.acknowledged);
    // The same size that EVENT_SIZE_MAX reports further down, so an event of the largest size
    // fits.
    uint8_t data[576];
    size_t size = sizeof data;
    ASSERT_EQ(EventGetData(event, data, &size, 2000), GC_ERR_SUCCESS);
    EXPECT_GE(size, 16u);
    uint64_t id = 0;
    size_t idSize = sizeof id;
    INFO_DATATYPE type = 0;
    ASSERT_EQ(EventGetDataInfo(event, data, size, EVENT_DATA_NUMID, &type, &id, &idSize), GC_ERR_SUCCESS);
    EXPECT_EQ(id, 0x9001u);
    uint64_t max = 0;
    size = sizeof max;
    ASSERT_EQ(EventGetInfo(event, EVENT_SIZE_MAX, &type, &max, &size), GC_ERR_SUCCESS);
    EXPECT_EQ(max, 576u);

    // A kill from another thread ends a wait without limit.
    std::atomic<int32_t> result{1};
    std::thread waiter([&] {
        uint8_t buffer[576];
        size_t s = sizeof buffer;
        result = EventGetData(event, buffer, &s, ~uint64_t{0});
    });
    // Gives the waiter time to be inside EventGetData, so that the kill meets a wait in progress.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(EventKill(event), GC_ERR_SUCCESS);
    waiter.join();
    EXPECT_EQ(result.load(), GC_ERR_ABORT);

    // Unregistering closes the message channel; unregistering again has nothing to stop.
    ASSERT_EQ(GCUnregisterEvent(hDevice_, EVENT_REMOTE_DEVICE), GC_ERR_SUCCESS);
    ASSERT_EQ(camera.ReadRegister(tess::gigesim::reg::kMcp, &mcp), 0);
    EXPECT_EQ(mcp, 0u);
    EXPECT_EQ(GCUnregisterEvent(hDevice_, EVENT_REMOTE_DEVICE), GC_ERR_NOT_AVAILABLE);
    size = sizeof data;
    // A timeout of 0 keeps this call from blocking; the refusal comes from the deleted handle.
    EXPECT_EQ(EventGetData(event, data, &size, 0), GC_ERR_INVALID_HANDLE);
}

// EventKill takes no handle lock: kills from another thread while the event is registered and
// unregistered again and again never reach the HAL's event record once it is freed.
TEST_F(DevicesSim, KillsWhileTheDeviceEventIsRegisteredAndUnregistered) {
    AddCamera(Config(kCameraAddress, "3308"));
    StartHal(1);
    auto device = OpenDevice(kCameraAddress, DEVICE_ACCESS_CONTROL, &hDevice_);
    std::atomic<bool> done{false};
    std::thread killer([&] {
        while (!done.load()) {
            // Calls the module directly instead of EventKill on a handle, so kills also land in
            // the gaps where no event is registered. The results are ignored: the test is about
            // surviving the overlap with the 50 rounds below.
            device->HalEventKill();
        }
    });
    for (int i = 0; i < 50; ++i) {
        EVENT_HANDLE event = nullptr;
        ASSERT_EQ(GCRegisterEvent(hDevice_, EVENT_REMOTE_DEVICE, &event), GC_ERR_SUCCESS);
        ASSERT_EQ(GCUnregisterEvent(hDevice_, EVENT_REMOTE_DEVICE), GC_ERR_SUCCESS);
    }
    // Must precede the join, since the killer has no other way out of its loop.
    done = true;
    killer.join();
}

// A consumer's event thread that waits again at once, whatever its wait answered, until it is told
// to stop: unregistering the event on another thread ends its wait and the waits it starts
// meanwhile, and returns; then the thread's calls are refused for the deleted handle.
TEST_F(DevicesSim, UnregisterReturnsWhileAConsumerWaitsAgainAtOnce) {
    AddCamera(Config(kCameraAddress, "3309"));
    StartHal(1);
    OpenDevice(kCameraAddress, DEVICE_ACCESS_CONTROL, &hDevice_);
    EVENT_HANDLE event = nullptr;
    ASSERT_EQ(GCRegisterEvent(hDevice_, EVENT_REMOTE_DEVICE, &event), GC_ERR_SUCCESS);
    std::atomic<bool> stop{false};
    std::atomic<int32_t> last{1};
    std::promise<void> waiting;
    std::thread loop([&] {
        bool first = true;
        while (!stop.load()) {
            uint8_t data[576];
            size_t size = sizeof data;
            if (first) {
                first = false;
                // Signals just before the first wait, because that wait has no time limit and
                // nothing after it would run. It is done once only: setting a promise a second
                // time throws.
                waiting.set_value();
            }
            last = EventGetData(event, data, &size, ~uint64_t{0});
        }
    });
    waiting.get_future().wait();
    // Run under a deadline, so an unregister that keeps losing to the consumer's new waits fails
    // the test instead of hanging it.
    EXPECT_EQ(tess::test::ReturnsInTime([&] { return GCUnregisterEvent(hDevice_, EVENT_REMOTE_DEVICE); }),
              GC_ERR_SUCCESS);
    EXPECT_FALSE(FindHandle(event));
    // stop is set only after the refusal has been seen. Set earlier, it could end the loop on an
    // aborted wait, and the answer for the deleted handle would go untested.
    while (last.load() != GC_ERR_INVALID_HANDLE) {
        std::this_thread::yield();
    }
    stop = true;
    loop.join();
}

TEST_F(DevicesSim, TheDevicePortServesItsRegisterSpace) {
    Camera& camera = AddCamera(Config(kCameraAddress, "3305"));
    StartHal(1);
    auto device = OpenDevice(kCameraAddress, DEVICE_ACCESS_CONTROL, &hDevice_);
    // size is taken by value because GCReadPort writes the byte count back through the pointer;
    // the copy keeps that away from the caller.
    auto read = [this](uint64_t address, void* buffer, size_t size) {
        EXPECT_EQ(GCReadPort(hDevice_, address, buffer, &size), GC_ERR_SUCCESS) << address;
    };
    uint32_t word = 0;
    read(16384, &word, 4);
    EXPECT_EQ(word, Ip(kCameraAddress));
    uint64_t mac = 0;
    read(16424, &mac, 8);
    const std::array<uint8_t, 6> m = camera.Mac();
    // The six octets form one number with the first in bits 40 to 47: 02:00:00:33:01:01 reads as
    // 0x020000330101. The top 16 bits are zero.
    EXPECT_EQ(mac, (uint64_t{m[0]} << 40) | (uint64_t{m[1]} << 32) | (uint64_t{m[2]} << 24) |
                       (uint64_t{m[3]} << 16) | (uint64_t{m[4]} << 8) | m[5]);
    // Some registers hold the camera's bytes unchanged and are read into raw to be swapped by
    // BigEndianWord. Those read into word or mac are already numbers in host order.
    uint8_t raw[4];
    read(16452, raw, 4);
    EXPECT_EQ(BigEndianWord(raw), 0x00020000u) << "GigE Vision 2.0 as the camera sends it";
    read(16480, raw, 4);
    EXPECT_EQ(BigEndianWord(raw), 2u) << "control privilege";
    read(16640, &word, 4);
    EXPECT_EQ(word, 1u) << "big-endian device";
    char text[64] = {};
    read(8200, text, sizeof text);
    EXPECT_STREQ(text, "3.1.4");
    read(8328, text, sizeof text);
    EXPECT_STREQ(text, "Line 3") << "the user-defined name";
    read(16664, &word, 4);
    EXPECT_GE(word, 4210u) << "the host's control socket port, as a number";
    EXPECT_LT(word, 65536u);

    // The control-channel time-out reaches the camera record at once.
    word = 250000;
    size_t size = 4;
    ASSERT_EQ(GCWritePort(hDevice_, 16648, &word, &size), GC_ERR_SUCCESS);
    uint64_t stored = 0;
    // Written as four bytes and read back as eight: the value must come back widened, with the
    // upper half zero.
    read(16648, &stored, 8);
    EXPECT_EQ(stored, 250000u);

    // The module's own description at its address.
    std::ifstream file(std::string(TESS_XML_DIR) + "/" + kDescription, std::ios::binary);
    const std::string description((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // A file that cannot be opened also reads as empty, so this stops the test before it compares
    // against nothing.
    ASSERT_FALSE(description.empty());
    // One byte more than the file, because the port serves a terminating zero after the text and
    // the comparison includes it.
    std::string served(description.size() + 1, '\0');
    read(70000000, &served[0], served.size());
    EXPECT_EQ(served, description + '\0');
}

TEST_F(DevicesSim, CloseWhileAnotherThreadReadsTheRemotePort) {
    AddCamera(Config(kCameraAddress, "3306"));
    StartHal(1);
    OpenDevice(kCameraAddress, DEVICE_ACCESS_CONTROL, &hDevice_);
    PORT_HANDLE port = nullptr;
    ASSERT_EQ(DevGetPort(hDevice_, &port), GC_ERR_SUCCESS);
    std::atomic<int> reads{0};
    std::atomic<int32_t> last{0};
    std::thread reader([&] {
        // There is no stop flag: the loop ends with the first read that fails. The close must
        // therefore make reads fail, or the join below would wait for ever.
        for (;;) {
            uint32_t value = 0;
            size_t size = sizeof value;
            const int32_t r = GCReadPort(port, 0x0A00, &value, &size);
            if (r != GC_ERR_SUCCESS) {
                last = r;
                return;
            }
            ++reads;
        }
    });
    // Waits for five good reads, so the close meets a reader that is well under way and not one
    // that has yet to start.
    while (reads.load() < 5) {
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(DevClose(hDevice_), GC_ERR_SUCCESS);
    hDevice_ = nullptr;
    reader.join();
    // A read the close found at the camera ends with it (-1010); after the close every read is
    // refused as on a deleted handle.
    EXPECT_TRUE(last.load() == GC_ERR_INVALID_HANDLE || last.load() == GC_ERR_IO) << last.load();
    // The reader's last answer depends on timing and may be either code. This read starts after
    // the close has returned, so only one answer is right.
    uint32_t value = 0;
    size_t size = sizeof value;
    EXPECT_EQ(GCReadPort(port, 0x0A00, &value, &size), GC_ERR_INVALID_HANDLE);
}

TEST_F(DevicesSim, TheBasicDeviceReadsNothingFromTheCamera) {
    Camera& camera = AddCamera(Config(kCameraAddress, "3307"));
    StartHal(1);
    const uint64_t handle = HandleOf(kCameraAddress);
    ASSERT_NE(handle, 0u);
    // Forgets the traffic of discovery and of the lookup above, so the list checked below starts
    // at the constructor.
    camera.ClearRequests();
    auto device = std::make_shared<DeviceGevBasic>(handle);
    // The HAL's own traffic (discovery, heartbeat) goes on; the module adds none of its reads.
    for (const auto& request : camera.Requests()) {
        EXPECT_TRUE(request.address != 0x0A00 && request.address != 0x0934 && request.address != 0x0004 &&
                    request.address != 0x0904)
            << "command " << request.command << " at " << request.address;
    }
    EXPECT_STREQ(device->GetID(), "3307");
    // The module was only constructed and never opened, so it reports no access, while its ID and
    // stream count are available all the same.
    EXPECT_EQ(device->GetDeviceAccessStatus(), DEVICE_ACCESS_STATUS_NOACCESS);
    uint32_t streams = 0;
    EXPECT_EQ(device->GetNumDataStreams(&streams), GC_ERR_SUCCESS);
    EXPECT_EQ(streams, 1u);
}

}  // namespace
