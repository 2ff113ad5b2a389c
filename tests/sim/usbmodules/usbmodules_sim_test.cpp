// The GenTL USB modules through the GenTL exports, against a simulated USB3 Vision camera below a
// host controller of the simulated device tree: the system lists the controller as a USB
// interface, the interface lists the camera, and the device serves its registers, its manifest URL
// and a data stream whose frames arrive with their pixels.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <cctype>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gentl/include/TessarineGenTL.h"
#include "hal/include/HalUtilities.h"
#include "platform/ConfigStore.h"
#include "platform/Errors.h"
#include "platform/sim/SimPlatform.h"
#include "tests/support/driverinfo.h"
#include "tests/support/camdrvsim/CamDriverSim.h"
#include "tests/support/joinedcallback.h"
#include "tests/support/u3vsim/u3vsim.h"

using namespace GenTL;
namespace sim = tess::platform::sim;
namespace platform = tess::platform;
using tess::test::SimDriverInfo;

namespace {

// Setup class given to both the host controller and its root hub in the device tree; the cameras'
// own nodes carry a different one.
constexpr const char* kUsbClass = "{36FC9E60-C465-11CF-8056-444553540000}";
// Interface class under which the USB3 Vision camera is registered. Enumeration and the posted
// arrival and removal notices have to use the same class and CameraPath() for them to mean the
// same camera.
constexpr const char* kGen3Class = "{E0A56CDB-FBD5-491F-B514-AC6F1C9A9341}";
// Instance ID of the host controller. It doubles as the GenTL interface ID: the tests pass it
// unchanged to TLOpenInterface and TLGetInterfaceInfo.
constexpr const char* kController = "PCI\\VEN_8086&DEV_A12F\\3&11583659&0&A0";
// Instance ID of the camera. CameraPath() spells the same three parts in lower case with # in
// place of the backslashes, so a change here needs the same change there. The last part is also
// the serial number the tests expect as the device ID.
constexpr const char* kCameraInstance = "USB\\VID_2F1C&PID_0301\\20261227";

// Builds the device path the camera is opened by. The class GUID is appended in lower case, so
// {E0A56CDB-...} ends the path as {e0a56cdb-...}.
std::string CameraPath() {
    std::string guid = kGen3Class;
    for (char& c : guid) {
        // The cast to unsigned char keeps the argument in the range std::tolower accepts, since a
        // plain char may be negative.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return "\\\\?\\usb#vid_2f1c&pid_0301#20261227#" + guid;
}

// Fixture that builds the simulated machine and opens the GenTL system and interface; a test opens
// the device and stream itself. The handle members record what is open, and TearDown closes what
// is not null, so a test that closes a handle must also set its member to nullptr.
class UsbModulesSim : public ::testing::Test {
protected:
    // The order matters: settings, camera and device tree have to stand before GCInitLib and the
    // two list updates, which look for them. A failed assertion here skips the test body, but
    // TearDown still runs and closes just the handles that were opened.
    void SetUp() override {
        boost::filesystem::create_directories(settings_.Root() + "/appdata/Tessarine");
        // The camera's driver answers no version handshake: the override stands in for it.
        if (overrideHandshake_) {
            ASSERT_TRUE(platform::config::WriteDword(platform::Hive::LocalMachine, HAL_HANDSHAKE_OVERRIDE_KEY,
                                                     HAL_HANDSHAKE_OVERRIDE_VALUE, 20991231));
        }
        // The manifest text has to be set before Create, which receives the configuration. The
        // manifest test later compares the XML read through the port with this same string.
        config_.manifestXml = "<RegisterDescription ModelName=\"TV-U3-Sim\" VendorName=\"Tessarine Vision\"/>";
        camera_ = tess::u3vsim::Camera::Create(config_);
        // The first argument of Add is the parent node: the controller hangs from 0, the hub from
        // the controller and the camera from the hub. This chain is what places the camera below
        // the interface that is opened further down.
        const platform::DevNode xhci =
            sim_.tree.Add(0, {kController, kUsbClass, "PCI", "xHCI", true, SimDriverInfo("USB xHCI Host Controller")});
        const platform::DevNode hub =
            sim_.tree.Add(xhci, {"USB\\ROOT_HUB30\\4&1F2E3D&0&0", kUsbClass, "USB", "Hub", true, SimDriverInfo("Hub")});
        const platform::DevNode node = sim_.tree.Add(
            hub, {kCameraInstance, "{ca3e7ab9-b4c3-4ae6-8251-579ef933890f}", "USB", "Camera", true,
                  SimDriverInfo("Tessarine USB3 Vision Camera")});
        // The tree entry makes the path discoverable and Attach makes it answer. Both need the
        // identical string, otherwise the camera would be listed under a path that leads to no
        // device.
        sim_.tree.AddInterface(node, kGen3Class, CameraPath());
        camera_->Attach(sim_.devices, CameraPath());
        // Runs from SetUp and not from a constructor, so the override of a derived fixture is the
        // one called. Its cameras come after the first one in the tree, and the maker camera is
        // found at device index 1.
        AddCameras(hub);

        ASSERT_EQ(GCInitLib(), GC_ERR_SUCCESS);
        ASSERT_EQ(TLOpen(&system_), GC_ERR_SUCCESS);
        bool8_t changed = 0;
        // The list has to be updated before an interface can be opened by its ID, and the same
        // goes for the devices of the interface below. The changed flag is needed for the call but
        // not checked here.
        ASSERT_EQ(TLUpdateInterfaceList(system_, &changed, 1000), GC_ERR_SUCCESS);
        ASSERT_EQ(TLOpenInterface(system_, kController, &iface_), GC_ERR_SUCCESS);
        ASSERT_EQ(IFUpdateDeviceList(iface_, &changed, 1000), GC_ERR_SUCCESS);
    }
    // Closes from the innermost module outwards: stream, device, interface, system, library. It
    // uses EXPECT, so one failed close does not keep the later ones from running. The remote port
    // has no close of its own, as it belongs to the device.
    void TearDown() override {
        if (stream_ != nullptr) {
            EXPECT_EQ(DSClose(stream_), GC_ERR_SUCCESS);
        }
        if (device_ != nullptr) {
            EXPECT_EQ(DevClose(device_), GC_ERR_SUCCESS);
        }
        if (iface_ != nullptr) {
            EXPECT_EQ(IFClose(iface_), GC_ERR_SUCCESS);
        }
        if (system_ != nullptr) {
            EXPECT_EQ(TLClose(system_), GC_ERR_SUCCESS);
        }
        GCCloseLib();
        // Checked after the library is closed, so each test of these fixtures also fails if a
        // handle to a simulated device was left open.
        EXPECT_EQ(sim_.devices.OpenHandles(), 0u);
    }

    // More cameras below the controller's hub, before the system opens.
    virtual void AddCameras(platform::DevNode) {}

    // Opens the device's stream with this ID, announces and queues `count` buffers of `size` bytes,
    // registers the new-buffer event and starts the acquisition.
    void StartStream(const char* id, size_t count, size_t size, EVENT_HANDLE* event,
                     std::vector<BUFFER_HANDLE>* buffers) {
        // A failed ASSERT returns from this helper alone. Callers therefore wrap it in
        // ASSERT_NO_FATAL_FAILURE, or the test would go on with a half-started stream.
        ASSERT_EQ(DevOpenDataStream(device_, id, &stream_), GC_ERR_SUCCESS);
        // The entries are null until announced, so the vector has its final size before the loop
        // takes references into it.
        buffers->assign(count, nullptr);
        for (BUFFER_HANDLE& buffer : *buffers) {
            ASSERT_EQ(DSAllocAndAnnounceBuffer(stream_, size, nullptr, &buffer), GC_ERR_SUCCESS);
            ASSERT_EQ(DSQueueBuffer(stream_, buffer), GC_ERR_SUCCESS);
        }
        // Registered before the start, so that the first frame already finds an event to be
        // reported through.
        ASSERT_EQ(GCRegisterEvent(stream_, EVENT_NEW_BUFFER, event), GC_ERR_SUCCESS);
        // The all-ones frame count means no limit: the acquisition runs until DSStopAcquisition.
        ASSERT_EQ(DSStartAcquisition(stream_, ACQ_START_FLAGS_DEFAULT, ~uint64_t{0}), GC_ERR_SUCCESS);
    }

    // Takes the next delivered buffer within 5 s.
    static void TakeBuffer(EVENT_HANDLE event, BUFFER_HANDLE* buffer) {
        // Has the layout of the GenTL new-buffer event data, a buffer handle followed by the user
        // pointer given at announcement, which is null for these buffers.
        struct {
            BUFFER_HANDLE buffer;
            void* user;
        } data = {};
        size_t size = sizeof data;
        ASSERT_EQ(EventGetData(event, &data, &size, 5000), GC_ERR_SUCCESS);
        *buffer = data.buffer;
    }

    // Streams from the opened device until one frame arrived (emit makes the camera send it), then
    // unplugs the camera at path with the error its driver answers: the stop cannot reach the
    // camera and says so once, yet the acquisition ends and every buffer comes back.
    void UnplugWhileStreamingStopsOnce(const std::string& path, uint32_t gone, const std::function<void()>& emit) {
        std::vector<BUFFER_HANDLE> buffers;
        EVENT_HANDLE event = nullptr;
        // Buffers of 4096 bytes. The helper checks how the stream stops and never looks at the
        // pixels.
        ASSERT_NO_FATAL_FAILURE(StartStream("0", 3, 4096, &event, &buffers));
        emit();
        BUFFER_HANDLE delivered = nullptr;
        // Waiting for one delivered frame proves that the stream was really running when the
        // camera goes away.
        ASSERT_NO_FATAL_FAILURE(TakeBuffer(event, &delivered));
        // Hands the buffer back, so the stream holds all three again when the camera is unplugged.
        ASSERT_EQ(DSQueueBuffer(stream_, delivered), GC_ERR_SUCCESS);

        sim_.devices.Unregister(path, gone);
        // The status is kept because GCGetLastError below has to report the same code. No other
        // GenTL call may come between the two, as it could replace the last error.
        const int32_t stopped = DSStopAcquisition(stream_, ACQ_STOP_FLAGS_DEFAULT);
        EXPECT_NE(stopped, GC_ERR_SUCCESS);
        GC_ERROR code = GC_ERR_SUCCESS;
        char text[4096] = {};
        size_t size = sizeof text;
        ASSERT_EQ(GCGetLastError(&code, text, &size), GC_ERR_SUCCESS);
        EXPECT_EQ(code, stopped);
        EXPECT_NE(std::string(text).find("Error stopping HAL ISO"), std::string::npos) << text;
        // The second stop finds no acquisition running, which shows that the first one ended it in
        // spite of its error.
        EXPECT_EQ(DSStopAcquisition(stream_, ACQ_STOP_FLAGS_DEFAULT), GC_ERR_NOT_INITIALIZED) << "stopped already";
        // GenTL refuses to revoke a buffer that is still queued, so the queues are emptied first.
        // The revokes below then show that the stopped stream has let go of each buffer.
        ASSERT_EQ(DSFlushQueue(stream_, ACQ_QUEUE_ALL_DISCARD), GC_ERR_SUCCESS);
        for (BUFFER_HANDLE buffer : buffers) {
            EXPECT_EQ(DSRevokeBuffer(stream_, buffer, nullptr, nullptr), GC_ERR_SUCCESS);
        }
        EXPECT_EQ(GCUnregisterEvent(stream_, EVENT_NEW_BUFFER), GC_ERR_SUCCESS);
    }

    // The index follows the interface's device list: 0 is the USB3 Vision camera and 1, in the
    // maker fixture, the maker camera. The ID is looked up and not assumed, because it depends on
    // how the camera was recognised: a serial number, or the instance ID for a basic device.
    void OpenDevice(uint32_t index = 0) {
        char id[128] = {};
        size_t size = sizeof id;
        ASSERT_EQ(IFGetDeviceID(iface_, index, id, &size), GC_ERR_SUCCESS);
        ASSERT_EQ(IFOpenDevice(iface_, id, DEVICE_ACCESS_CONTROL, &device_), GC_ERR_SUCCESS);
        // port_ reaches the registers in the camera, while device_ used as a port reads the
        // registers of the GenTL module itself. The same address means different things on the
        // two.
        ASSERT_EQ(DevGetPort(device_, &port_), GC_ERR_SUCCESS);
    }

    // Read in SetUp, so a derived fixture has to change it in its constructor; a test body would
    // be too late.
    bool overrideHandshake_ = true;
    sim::IsolatedSettings settings_;
    sim::SimPlatform sim_;
    // Declared after sim_, which it refers to. Members are destroyed in reverse order, so the
    // installation ends before the simulated platform does.
    sim::SimPlatform::Installed installed_{sim_};
    // Holds the expected values as well as the camera's settings. Changing it after SetUp has
    // created the camera would make the comparisons in the tests disagree with the camera.
    tess::u3vsim::Config config_;
    std::shared_ptr<tess::u3vsim::Camera> camera_;
    // Null means not open, for this handle and the ones below. TearDown relies on it.
    TL_HANDLE system_ = nullptr;
    IF_HANDLE iface_ = nullptr;
    DEV_HANDLE device_ = nullptr;
    PORT_HANDLE port_ = nullptr;
    DS_HANDLE stream_ = nullptr;
};

TEST_F(UsbModulesSim, TheControllerListsTheCameraAsAUsb3VisionDevice) {
    INFO_DATATYPE type = 0;
    char text[256] = {};
    // The size goes in as the capacity and comes back as the length written, so it is set again
    // before each call. Without that, a later and longer text would meet the length of the one
    // before it.
    size_t size = sizeof text;
    ASSERT_EQ(TLGetInterfaceInfo(system_, kController, INTERFACE_INFO_DISPLAYNAME, &type, text, &size),
              GC_ERR_SUCCESS);
    EXPECT_STREQ(text, "USB Interface 0");
    size = sizeof text;
    ASSERT_EQ(TLGetInterfaceInfo(system_, kController, INTERFACE_INFO_TLTYPE, &type, text, &size), GC_ERR_SUCCESS);
    EXPECT_STREQ(text, "U3V");

    uint32_t count = 0;
    ASSERT_EQ(IFGetNumDevices(iface_, &count), GC_ERR_SUCCESS);
    ASSERT_EQ(count, 1u);
    size = sizeof text;
    ASSERT_EQ(IFGetDeviceID(iface_, 0, text, &size), GC_ERR_SUCCESS);
    EXPECT_EQ(std::string(text), config_.serial);
    // Copied out because text is reused as the output buffer of the calls that take this ID.
    const std::string id = text;
    size = sizeof text;
    ASSERT_EQ(IFGetDeviceInfo(iface_, id.c_str(), DEVICE_INFO_DISPLAYNAME, &type, text, &size), GC_ERR_SUCCESS);
    EXPECT_EQ(std::string(text), config_.manufacturer + " " + config_.model);
    size = sizeof text;
    ASSERT_EQ(IFGetDeviceInfo(iface_, id.c_str(), DEVICE_INFO_TLTYPE, &type, text, &size), GC_ERR_SUCCESS);
    EXPECT_STREQ(text, "U3V");
    // Starts as 1, so the check for 0 passes only if the call wrote the flag. Nothing was plugged
    // in since SetUp, so the second update has to report no change.
    bool8_t changed = 1;
    ASSERT_EQ(IFUpdateDeviceList(iface_, &changed, 1000), GC_ERR_SUCCESS);
    EXPECT_EQ(changed, 0);

    // The interface's own port names the camera through the selector.
    size = sizeof text;
    ASSERT_EQ(GCReadPort(iface_, 4104, text, &size), GC_ERR_SUCCESS);
    EXPECT_EQ(std::string(text), config_.serial);
}

TEST_F(UsbModulesSim, ArrivalAndRemovalOfTheCameraReachTheInterfaceEvent) {
    EVENT_HANDLE event = nullptr;
    // Registered before the notices are posted, since the test expects each of them to come
    // through this event.
    ASSERT_EQ(GCRegisterEvent(iface_, EVENT_INTERFACE_ARRIVAL_REMOVAL, &event), GC_ERR_SUCCESS);
    // The default kind 99 matches neither 0 for an arrival nor 1 for a removal, so a missing event
    // fails the comparison and cannot pass for a real one.
    struct Notice {
        uint32_t kind = 99;
        uint64_t value = 0;
    };
    const auto next = [&]() {
        unsigned char record[24] = {};
        size_t size = sizeof record;
        Notice notice;
        if (EventGetData(event, record, &size, 5000) == GC_ERR_SUCCESS) {
            // The record is read by offset: the kind in bytes 0 to 3 and the value in bytes 16 to
            // 23 of 24. Copying avoids reading a 64-bit value from a byte array of unknown
            // alignment.
            std::memcpy(&notice.kind, record, 4);
            std::memcpy(&notice.value, record + 16, 8);
        }
        return notice;
    };
    // The HAL reads the arriving camera's serial number; the camera is below this controller.
    ASSERT_EQ(sim_.notices.PostInterfaceArrival(kGen3Class, CameraPath()), 1u);
    Notice notice = next();
    EXPECT_EQ(notice.kind, 0u);
    // The event carries the serial number as a number and not as text, so the decimal string of
    // the configuration is converted first: "20261227" is expected as 20261227.
    EXPECT_EQ(notice.value, std::stoull(config_.serial));
    // The removal names the camera by its instance ID (in the letter case of its path).
    ASSERT_EQ(sim_.notices.PostInterfaceRemoval(kGen3Class, CameraPath()), 1u);
    notice = next();
    EXPECT_EQ(notice.kind, 1u);
    EXPECT_EQ(notice.value, std::stoull(config_.serial));
    EXPECT_EQ(GCUnregisterEvent(iface_, EVENT_INTERFACE_ARRIVAL_REMOVAL), GC_ERR_SUCCESS);
}

TEST_F(UsbModulesSim, RemotePortRegistersAndManifestUrl) {
    OpenDevice();
    char text[64] = {};
    size_t size = sizeof text;
    ASSERT_EQ(GCReadPort(port_, 0x0044, text, &size), GC_ERR_SUCCESS);
    EXPECT_EQ(std::string(text), config_.model);

    // A write of the user-defined name and a read of it back; the camera holds the bytes.
    const std::string name = "line 7 left";
    // The 11 characters are padded with zeros to 64 bytes, so the write replaces the whole field
    // and the name reads back as a terminated string.
    std::vector<char> written(64, 0);
    std::memcpy(written.data(), name.data(), name.size());
    size = written.size();
    ASSERT_EQ(GCWritePort(port_, 0x0184, written.data(), &size), GC_ERR_SUCCESS);
    // Looks straight into the camera's memory, which tells a write that arrived from one that a
    // read through the library would merely echo.
    const std::vector<uint8_t> held = camera_->Memory(0x0184, 64);
    EXPECT_EQ(std::string(held.begin(), held.begin() + static_cast<long>(name.size())), name);
    char userId[128] = {};
    size = sizeof userId;
    ASSERT_EQ(GCReadPort(device_, 8328, userId, &size), GC_ERR_SUCCESS);  // through the device's own port
    EXPECT_EQ(std::string(userId), name);

    // More than one piece of the camera's transfer limits, as one read.
    std::vector<uint8_t> big(3000, 0);
    // Asks for 3000 bytes in one call and compares them with the camera's memory, so a piece that
    // is lost, repeated or out of order shows up.
    size = big.size();
    ASSERT_EQ(GCReadPort(port_, 0x0000, big.data(), &size), GC_ERR_SUCCESS);
    EXPECT_EQ(big, camera_->Memory(0x0000, 3000));

    // The manifest's one file as a "local:" URL, and its text at the address the URL names.
    uint32_t urls = 0;
    ASSERT_EQ(GCGetNumPortURLs(port_, &urls), GC_ERR_SUCCESS);
    EXPECT_EQ(urls, 1u);
    char url[128] = {};
    size = sizeof url;
    ASSERT_EQ(GCGetPortURL(port_, url, &size), GC_ERR_SUCCESS);
    // The location of the file is found in two steps: the register at 0x01D0 holds the address of
    // the table, and the table holds the file's address at offset 16 and its length at offset 24.
    const uint64_t table = camera_->ReadU64(0x01D0);
    const uint64_t address = camera_->ReadU64(table + 16);
    const uint64_t length = camera_->ReadU64(table + 24);
    char expected[128];
    // Address and length are written in hexadecimal without a 0x prefix or leading zeros. A file
    // of 76 bytes at 0x1000, for instance, would end the URL with ;1000;4c.
    std::snprintf(expected, sizeof expected, "local:KDX_U3V_Camera.xml;%llx;%llx",
                  static_cast<unsigned long long>(address), static_cast<unsigned long long>(length));
    EXPECT_STREQ(url, expected);
    // One byte more than the file, left at zero, ends the string, as the file in the camera need
    // not contain a terminator.
    std::vector<char> xml(length + 1, 0);
    size = length;
    ASSERT_EQ(GCReadPort(port_, address, xml.data(), &size), GC_ERR_SUCCESS);
    EXPECT_EQ(std::string(xml.data()), config_.manifestXml);

    // A read the camera refuses reaches the consumer as the translated status.
    camera_->FailAddress(0x0044);
    size = sizeof text;
    // The same address was read successfully at the start of this test, so the refusal comes from
    // FailAddress and not from the address itself.
    EXPECT_NE(GCReadPort(port_, 0x0044, text, &size), GC_ERR_SUCCESS);
}

TEST_F(UsbModulesSim, DataStreamDeliversFramesWithTheirPixels) {
    OpenDevice();
    char streamId[16] = {};
    size_t size = sizeof streamId;
    ASSERT_EQ(DevGetDataStreamID(device_, 0, streamId, &size), GC_ERR_SUCCESS);
    // The width is widened to size_t first, so the product is not computed in a narrower type. The
    // result is both the buffer size and the number of bytes compared per frame.
    const size_t payload = size_t{config_.width} * config_.height * config_.bytesPerPixel;
    std::vector<BUFFER_HANDLE> buffers;
    EVENT_HANDLE event = nullptr;
    ASSERT_NO_FATAL_FAILURE(StartStream(streamId, 4, payload, &event, &buffers));

    uint64_t lastFrame = 0;
    // Twelve frames pass through four buffers, so the loop can finish only if buffers queued again
    // are filled again.
    for (int k = 0; k < 12; ++k) {
        struct {
            BUFFER_HANDLE buffer;
            void* user;
        } data = {};
        size = sizeof data;
        ASSERT_EQ(EventGetData(event, &data, &size, 5000), GC_ERR_SUCCESS) << "frame " << k;
        INFO_DATATYPE type = 0;
        uint64_t frameId = 0;
        size_t infoSize = sizeof frameId;
        ASSERT_EQ(DSGetBufferInfo(stream_, data.buffer, BUFFER_INFO_FRAMEID, &type, &frameId, &infoSize),
                  GC_ERR_SUCCESS);
        // Block IDs have to be consecutive: the first frame carries firstBlockId and the twelfth
        // firstBlockId + 11. A dropped or repeated frame breaks the sequence.
        EXPECT_EQ(frameId, config_.firstBlockId + static_cast<uint64_t>(k));
        // Starts as 1, so a call that leaves the value alone cannot pass for a complete frame.
        bool8_t incomplete = 1;
        infoSize = sizeof incomplete;
        ASSERT_EQ(DSGetBufferInfo(stream_, data.buffer, BUFFER_INFO_IS_INCOMPLETE, &type, &incomplete, &infoSize),
                  GC_ERR_SUCCESS);
        EXPECT_EQ(incomplete, 0);
        void* base = nullptr;
        infoSize = sizeof base;
        ASSERT_EQ(DSGetBufferInfo(stream_, data.buffer, BUFFER_INFO_BASE, &type, &base, &infoSize), GC_ERR_SUCCESS);
        const auto* pixels = static_cast<const uint8_t*>(base);
        // Mismatches are counted and checked once per frame, so a bad frame gives one message and
        // not one per byte. The expected byte depends on the frame ID as well as the offset, which
        // is how pixels left from an earlier frame are noticed.
        size_t wrong = 0;
        for (size_t i = 0; i < payload; ++i) {
            wrong += pixels[i] != tess::u3vsim::Camera::PatternByte(frameId, i) ? 1 : 0;
        }
        EXPECT_EQ(wrong, 0u) << "frame " << frameId;
        size_t width = 0;
        infoSize = sizeof width;
        ASSERT_EQ(DSGetBufferInfo(stream_, data.buffer, BUFFER_INFO_WIDTH, &type, &width, &infoSize), GC_ERR_SUCCESS);
        EXPECT_EQ(width, config_.width);
        lastFrame = frameId;
        // The buffer goes back after the last look at its pixels, because once queued it may be
        // filled with another frame.
        ASSERT_EQ(DSQueueBuffer(stream_, data.buffer), GC_ERR_SUCCESS);
    }
    EXPECT_EQ(lastFrame, config_.firstBlockId + 11);
    ASSERT_EQ(DSStopAcquisition(stream_, ACQ_STOP_FLAGS_DEFAULT), GC_ERR_SUCCESS);
    EXPECT_EQ(GCUnregisterEvent(stream_, EVENT_NEW_BUFFER), GC_ERR_SUCCESS);

    // The USB stream's own registers: its type and the completions of this acquisition.
    char type[8] = {};
    size = sizeof type;
    ASSERT_EQ(GCReadPort(stream_, 0xFA, type, &size), GC_ERR_SUCCESS);
    EXPECT_STREQ(type, "U3V");
    uint32_t completions = 0;
    size = sizeof completions;
    ASSERT_EQ(GCReadPort(stream_, 0x4000, &completions, &size), GC_ERR_SUCCESS);
    // A lower bound, because the camera sends without being asked and further frames may complete
    // between the twelfth event and the stop.
    EXPECT_GE(completions, 12u);
}

TEST_F(UsbModulesSim, TheStreamOfAnUnpluggedCameraStopsOnce) {
    OpenDevice();
    // This camera sends frames by itself once the acquisition runs, so there is nothing to emit.
    UnplugWhileStreamingStopsOnce(CameraPath(), platform::kErrorDevNotExist, [] {});
}

TEST_F(UsbModulesSim, RemoteDeviceEventsOfTheCamera) {
    OpenDevice();
    EVENT_HANDLE event = nullptr;
    ASSERT_EQ(GCRegisterEvent(device_, EVENT_REMOTE_DEVICE, &event), GC_ERR_SUCCESS);
    ASSERT_TRUE(camera_->SendEvent(0x9002, {0x0A, 0x0B, 0x0C, 0x0D}, 777));
    std::vector<uint8_t> received(512, 0);
    size_t size = received.size();
    ASSERT_EQ(EventGetData(event, received.data(), &size, 5000), GC_ERR_SUCCESS);
    INFO_DATATYPE type = 0;
    uint64_t id = 0;
    size_t idSize = sizeof id;
    ASSERT_EQ(EventGetDataInfo(event, received.data(), size, EVENT_DATA_NUMID, &type, &id, &idSize), GC_ERR_SUCCESS);
    EXPECT_EQ(id, 0x9002u);
    // EVENT_DATA_VALUE yields an address and not the data itself: it points into the received
    // buffer, which has to stay alive while the bytes are used.
    uint64_t data = 0;
    size_t dataSize = sizeof data;
    ASSERT_EQ(EventGetDataInfo(event, received.data(), size, EVENT_DATA_VALUE, &type, &data, &dataSize),
              GC_ERR_SUCCESS);
    const auto* bytes = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(data));
    // Both ends are checked before the bytes are read: the 16 bytes used below have to lie inside
    // the part of the buffer that the event filled.
    ASSERT_GE(bytes, received.data());
    ASSERT_LE(bytes + 16, received.data() + size);
    // The four bytes passed to SendEvent follow 12 bytes of leading data, so they are found at
    // offsets 12 to 15.
    EXPECT_EQ(std::vector<uint8_t>(bytes + 12, bytes + 16), (std::vector<uint8_t>{0x0A, 0x0B, 0x0C, 0x0D}));
    // Nothing more within a short wait.
    size = received.size();
    EXPECT_EQ(EventGetData(event, received.data(), &size, 50), GC_ERR_TIMEOUT);
    EXPECT_EQ(GCUnregisterEvent(device_, EVENT_REMOTE_DEVICE), GC_ERR_SUCCESS);
}

// A camera on the maker's own protocol beside the USB3 Vision one: its driver answers no USB3
// Vision control read, so it becomes a maker-protocol device served in quadlets.
class UsbModulesSimMaker : public UsbModulesSim {
protected:
    static constexpr const char* kMakerInstance = "USB\\VID_1E4E&PID_0101\\7001";
    static constexpr const char* kMakerPath = "\\\\?\\usb#vid_1e4e&pid_0101#7001#{cc881aae-9030-40c1-9cc3-2e515d68065e}";

    void AddCameras(platform::DevNode hub) override {
        camdrvsim::RomIdentity identity;
        identity.vendorId = 0x00A1B2;
        // Comes back as the decimal device ID "12345678", by which the tests ask for this camera.
        identity.chipIdLow = 12345678;
        identity.vendor = "Quillory";
        identity.model = "QX-USB";
        maker_->SetIdentity(identity);
        // The address is given in two parts, the upper 16 bits and the lower 32. 0xFFFF and 0x0830
        // are the register that the test reads through the port at 0xFFFF00000830.
        maker_->SetRegister(0xFFFF, 0x0830, 0x01020304);
        const platform::DevNode node = sim_.tree.Add(
            hub, {kMakerInstance, "{ca3e7ab9-b4c3-4ae6-8251-579ef933890f}", "USB", "Camera", true,
                  SimDriverInfo("Quillory USB Camera")});
        sim_.tree.AddInterface(node, "{CC881AAE-9030-40C1-9CC3-2E515D68065E}", kMakerPath);
        sim_.devices.Register(kMakerPath, maker_);
    }
    // Created with the fixture, so it exists when SetUp calls AddCameras. A test may still set its
    // channel and frame size before opening the device.
    std::shared_ptr<camdrvsim::CamDriverSim> maker_ = std::make_shared<camdrvsim::CamDriverSim>(0xFFFF);
};

TEST_F(UsbModulesSimMaker, TheMakerCameraIsServedInQuadlets) {
    uint32_t count = 0;
    ASSERT_EQ(IFGetNumDevices(iface_, &count), GC_ERR_SUCCESS);
    // The USB3 Vision camera at index 0 and the maker camera at index 1.
    ASSERT_EQ(count, 2u);
    char text[256] = {};
    size_t size = sizeof text;
    ASSERT_EQ(IFGetDeviceID(iface_, 1, text, &size), GC_ERR_SUCCESS);
    EXPECT_STREQ(text, "12345678");
    INFO_DATATYPE type = 0;
    size = sizeof text;
    ASSERT_EQ(IFGetDeviceInfo(iface_, "12345678", DEVICE_INFO_DISPLAYNAME, &type, text, &size), GC_ERR_SUCCESS);
    EXPECT_STREQ(text, "KDX Protocol Usb3 Camera");
    size = sizeof text;
    ASSERT_EQ(IFGetDeviceInfo(iface_, "12345678", DEVICE_INFO_VENDOR, &type, text, &size), GC_ERR_SUCCESS);
    EXPECT_STREQ(text, "Quillory");
    size = sizeof text;
    ASSERT_EQ(IFGetDeviceInfo(iface_, "12345678", DEVICE_INFO_TLTYPE, &type, text, &size), GC_ERR_SUCCESS);
    EXPECT_STREQ(text, "Custom");

    OpenDevice(1);
    uint32_t value = 0;
    size = sizeof value;
    ASSERT_EQ(GCReadPort(port_, 0xFFFF00000830ull, &value, &size), GC_ERR_SUCCESS);
    EXPECT_EQ(value, 0x01020304u);  // a host-order quadlet
    const uint32_t words[2] = {0x11223344, 0x55667788};
    size = sizeof words;
    // Eight bytes become two quadlets, the first at 0x0840 and the second at 0x0844. Each keeps
    // its value in host order: the camera holds 0x11223344 and not 0x44332211.
    ASSERT_EQ(GCWritePort(port_, 0xFFFF00000840ull, words, &size), GC_ERR_SUCCESS);
    EXPECT_EQ(maker_->Register(0xFFFF, 0x0840), 0x11223344u);
    EXPECT_EQ(maker_->Register(0xFFFF, 0x0844), 0x55667788u);
    // The message is evaluated only when the check fails, that is when the list has an entry, so
    // front() is not called on an empty one.
    EXPECT_TRUE(maker_->Faults().empty()) << maker_->Faults().front();
    // Its own port says it is no USB3 Vision camera.
    bool8_t u3v = 1;
    size = 1;
    ASSERT_EQ(GCReadPort(device_, 17132, &u3v, &size), GC_ERR_SUCCESS);
    EXPECT_EQ(u3v, 0);
}

TEST_F(UsbModulesSimMaker, TheMakerCameraStreamsThroughTheCameraDriver) {
    constexpr uint32_t kFrameBytes = 4096;
    maker_->SetChannel(9);
    maker_->SetFrameSize(kFrameBytes);
    OpenDevice(1);
    std::vector<BUFFER_HANDLE> buffers;
    EVENT_HANDLE event = nullptr;
    ASSERT_NO_FATAL_FAILURE(StartStream("0", 3, kFrameBytes, &event, &buffers));
    for (uint32_t frame = 0; frame < 8; ++frame) {
        // This camera sends a frame only when told to, so each pass emits one and then takes
        // exactly one event. That also makes the exact count of 8 at the end possible.
        ASSERT_TRUE(maker_->EmitFrame(5000)) << "frame " << frame;
        struct {
            BUFFER_HANDLE buffer;
            void* user;
        } data = {};
        size_t size = sizeof data;
        ASSERT_EQ(EventGetData(event, &data, &size, 5000), GC_ERR_SUCCESS) << "frame " << frame;
        INFO_DATATYPE type = 0;
        void* base = nullptr;
        size_t infoSize = sizeof base;
        ASSERT_EQ(DSGetBufferInfo(stream_, data.buffer, BUFFER_INFO_BASE, &type, &base, &infoSize), GC_ERR_SUCCESS);
        const auto* pixels = static_cast<const uint8_t*>(base);
        size_t wrong = 0;
        for (uint32_t i = 0; i < kFrameBytes; ++i) {
            // The pattern is numbered by the loop's frame counter from 0, unlike the USB3 Vision
            // test, which uses the frame ID reported with the buffer.
            wrong += pixels[i] != camdrvsim::CamDriverSim::PatternByte(frame, i) ? 1 : 0;
        }
        EXPECT_EQ(wrong, 0u) << "frame " << frame;
        ASSERT_EQ(DSQueueBuffer(stream_, data.buffer), GC_ERR_SUCCESS);
    }
    ASSERT_EQ(DSStopAcquisition(stream_, ACQ_STOP_FLAGS_DEFAULT), GC_ERR_SUCCESS);
    EXPECT_EQ(GCUnregisterEvent(stream_, EVENT_NEW_BUFFER), GC_ERR_SUCCESS);
    EXPECT_EQ(maker_->FramesEmitted(), 8u);
    EXPECT_TRUE(maker_->Faults().empty()) << maker_->Faults().front();
}

// A logging callback on a line of a stream's grab thread calls the stream while DSStopAcquisition,
// which holds the stream's handle, ends that thread: the USB3 Vision grab loop (a read the driver
// fails for want of resources) and the camera driver's grab thread (a failed transfer that it
// cannot queue again).
TEST_F(UsbModulesSimMaker, ACallbackOnAGrabThreadsLineMayCallTheStreamWhileItStops) {
    constexpr uint32_t kFrameBytes = 4096;
    maker_->SetChannel(9);
    maker_->SetFrameSize(kFrameBytes);
    // One row per kind of grab thread: the device index, a buffer size that fits the camera's
    // frame, and the text and level of the log line at which the callback steps in.
    const struct {
        const char* name;
        uint32_t device;
        size_t bufferSize;
        const char* line;
        int32_t level;  // the line may come while the start still runs: its own traces stay away
    } cases[] = {
        {"USB3 Vision", 0, size_t{config_.width} * config_.height * config_.bytesPerPixel,
         "Insufficient system resources", 400},
        {"camera driver", 1, kFrameBytes, "IsochKDXCamGrabStartOverlappedImageGrabExt()", 700},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OpenDevice(c.device);
        // The steps of StartStream are spelled out here because the callback has to be set up
        // between queueing the buffers and starting, and no new-buffer event is wanted.
        ASSERT_EQ(DevOpenDataStream(device_, "0", &stream_), GC_ERR_SUCCESS);
        std::vector<BUFFER_HANDLE> buffers(3, nullptr);
        for (BUFFER_HANDLE& buffer : buffers) {
            ASSERT_EQ(DSAllocAndAnnounceBuffer(stream_, c.bufferSize, nullptr, &buffer), GC_ERR_SUCCESS);
            ASSERT_EQ(DSQueueBuffer(stream_, buffer), GC_ERR_SUCCESS);
        }
        // Lives outside the lambda, so the value the callback obtained can be checked after the
        // stop.
        uint64_t size = 0;
        const auto askTheStream = [&] {
            INFO_DATATYPE type = 0;
            size_t infoSize = sizeof size;
            return DSGetBufferInfo(stream_, buffers[0], BUFFER_INFO_SIZE, &type, &size, &infoSize);
        };
        // Set up before the start, since the awaited line may be logged while DSStartAcquisition
        // is still running.
        tess::test::JoinedCallback callback(c.line, stream_, askTheStream, c.level);
        // The USB3 Vision fault is scripted before the start, as its frames come by themselves.
        // The maker camera's faults follow after the start, because its frame is emitted by hand.
        if (c.device == 0) {
            camera_->ScriptFrame(tess::u3vsim::FrameFault::kNoSystemResources);
        }
        ASSERT_EQ(DSStartAcquisition(stream_, ACQ_START_FLAGS_DEFAULT, ~uint64_t{0}), GC_ERR_SUCCESS);
        if (c.device == 1) {
            constexpr uint32_t kGenFailure = 31;
            // Queueing is made to fail once for either request code, and the frame emitted below
            // ends with an error. The grab thread then meets a failed transfer that it cannot
            // queue again.
            maker_->FailRequests(camdrvsim::kCodeQueueTransfer, kGenFailure, 1);
            maker_->FailRequests(camdrvsim::kCodeTransferData, kGenFailure, 1);
            camdrvsim::FrameSpec failed;
            failed.error = kGenFailure;
            ASSERT_TRUE(maker_->EmitFrame(5000, failed));
        }
        // From here the grab thread is known to be inside the callback, which is the moment at
        // which the stop has to be tried.
        ASSERT_TRUE(callback.WaitEntered()) << "no line of the grab thread";
        // If the query waited for the handle held by the stop while the stop waited for the grab
        // thread, neither would return. Both results have to be success, and the size shows that
        // the query was really answered.
        EXPECT_EQ(callback.Join([&] { return DSStopAcquisition(stream_, ACQ_STOP_FLAGS_DEFAULT); }), GC_ERR_SUCCESS);
        EXPECT_EQ(callback.Result(), GC_ERR_SUCCESS);
        EXPECT_EQ(size, c.bufferSize);
        // The buffers are still announced and are left to DSClose. Clearing the handles lets the
        // next row open its own device and keeps TearDown from closing these a second time.
        ASSERT_EQ(DSClose(stream_), GC_ERR_SUCCESS);
        stream_ = nullptr;
        ASSERT_EQ(DevClose(device_), GC_ERR_SUCCESS);
        device_ = nullptr;
    }
}

// A logging callback on a line of the USB3 Vision event thread calls the device while
// GCUnregisterEvent, which holds the device's handle, ends that thread.
TEST_F(UsbModulesSim, ACallbackOnTheEventThreadsLineMayCallTheDeviceWhileItsEventEnds) {
    OpenDevice();
    EVENT_HANDLE event = nullptr;
    ASSERT_EQ(GCRegisterEvent(device_, EVENT_REMOTE_DEVICE, &event), GC_ERR_SUCCESS);
    // Outside the lambda, so the ID fetched during the callback is still there to compare at the
    // end.
    char id[128] = {};
    const auto askTheDevice = [&] {
        INFO_DATATYPE type = 0;
        size_t size = sizeof id;
        return DevGetInfo(device_, DEVICE_INFO_ID, &type, id, &size);
    };
    tess::test::JoinedCallback callback("U3VEventLoop()", device_, askTheDevice);
    // Unplugged, the camera ends the posted event reads, and the thread cannot post them again.
    sim_.devices.Unregister(CameraPath());
    // The event thread is now held in the callback, so the unregistering below has to end it while
    // the device is being queried.
    ASSERT_TRUE(callback.WaitEntered()) << "no line of the event thread";
    EXPECT_EQ(callback.Join([&] { return GCUnregisterEvent(device_, EVENT_REMOTE_DEVICE); }), GC_ERR_SUCCESS);
    EXPECT_EQ(callback.Result(), GC_ERR_SUCCESS);
    EXPECT_STREQ(id, "20261227");  // the camera's serial number
    // The path answers again before TearDown closes the device.
    camera_->Attach(sim_.devices, CameraPath());
}

TEST_F(UsbModulesSimMaker, TheStreamOfAnUnpluggedMakerCameraStopsOnce) {
    // Matches the 4096-byte buffers that the shared helper announces.
    maker_->SetFrameSize(4096);
    OpenDevice(1);
    // The assertion inside the lambda leaves only the lambda. If the frame cannot be emitted, the
    // helper goes on and stops at TakeBuffer, which gets no buffer in time.
    UnplugWhileStreamingStopsOnce(kMakerPath, platform::kErrorDeviceNotConnected,
                                  [&] { ASSERT_TRUE(maker_->EmitFrame(5000)); });
}

// Without the override the camera's driver fails the handshake: a basic device that names the
// camera and refuses its port.
class UsbModulesSimIncompatible : public UsbModulesSim {
protected:
    // Assigned in the constructor body, after the base class has set its default of true and
    // before SetUp reads the flag.
    UsbModulesSimIncompatible() { overrideHandshake_ = false; }
};

TEST_F(UsbModulesSimIncompatible, TheCameraIsListedAsABasicDevice) {
    char text[256] = {};
    size_t size = sizeof text;
    ASSERT_EQ(IFGetDeviceID(iface_, 0, text, &size), GC_ERR_SUCCESS);
    // The ID is the instance ID from the device tree and not the serial number, which is what the
    // same camera is listed by when the handshake is overridden.
    EXPECT_STREQ(text, kCameraInstance);
    INFO_DATATYPE type = 0;
    size = sizeof text;
    ASSERT_EQ(IFGetDeviceInfo(iface_, kCameraInstance, DEVICE_INFO_DISPLAYNAME, &type, text, &size), GC_ERR_SUCCESS);
    EXPECT_STREQ(text, "DISPLAYNAME_INCOMPATIBLE_DRIVER");
    int32_t access = 0;
    size = sizeof access;
    ASSERT_EQ(IFGetDeviceInfo(iface_, kCameraInstance, DEVICE_INFO_ACCESS_STATUS, &type, &access, &size),
              GC_ERR_SUCCESS);
    EXPECT_EQ(access, DEVICE_ACCESS_STATUS_NOACCESS);
    // Opening succeeds even though the access status says no access; the refusal comes at the port
    // read below.
    OpenDevice();
    // Taken after the device is open, so the comparison covers the port read alone: an unchanged
    // count shows that the refused read sent nothing to the camera.
    const uint64_t commandsBefore = camera_->GetStats().commands;
    uint32_t value = 0;
    size = sizeof value;
    EXPECT_EQ(GCReadPort(port_, 0, &value, &size), GC_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(camera_->GetStats().commands, commandsBefore);
}

// A consumer that closes the system before its device and the device's running stream: the stream
// still stops (the camera is told to stop sending), the device's port still reaches the camera, and
// the stream and the device close with nothing left open.
TEST_F(UsbModulesSim, TheSystemClosedFirstLeavesTheDeviceAndItsRunningStreamToClose) {
    OpenDevice();
    const size_t payload = size_t{config_.width} * config_.height * config_.bytesPerPixel;
    std::vector<BUFFER_HANDLE> buffers;
    EVENT_HANDLE event = nullptr;
    ASSERT_NO_FATAL_FAILURE(StartStream("0", 3, payload, &event, &buffers));
    BUFFER_HANDLE delivered = nullptr;
    ASSERT_NO_FATAL_FAILURE(TakeBuffer(event, &delivered));
    // The parents are closed while the device and stream are still in use. Their members are
    // cleared so that TearDown does not close them again.
    ASSERT_EQ(IFClose(iface_), GC_ERR_SUCCESS);
    iface_ = nullptr;
    ASSERT_EQ(TLClose(system_), GC_ERR_SUCCESS);
    system_ = nullptr;

    // Closing the interface and system must not have stopped the stream; otherwise the stop below
    // would prove nothing.
    EXPECT_TRUE(camera_->StreamEnabled());
    EXPECT_EQ(DSStopAcquisition(stream_, ACQ_STOP_FLAGS_DEFAULT), GC_ERR_SUCCESS);
    EXPECT_FALSE(camera_->StreamEnabled());
    uint8_t manifest[8] = {};
    size_t size = sizeof manifest;
    // port_ was fetched before the system closed and still has to reach the camera's registers.
    EXPECT_EQ(GCReadPort(port_, 0x01D0, manifest, &size), GC_ERR_SUCCESS);
    EXPECT_EQ(DSClose(stream_), GC_ERR_SUCCESS);
    stream_ = nullptr;
    EXPECT_EQ(DevClose(device_), GC_ERR_SUCCESS);
    // With the handles cleared, TearDown has just the library to close, and its check for open
    // device handles then covers this unusual order too.
    device_ = nullptr;
}

}  // namespace
