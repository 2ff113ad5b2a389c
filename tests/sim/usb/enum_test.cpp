// Host controllers and cameras from the simulated device tree.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "hal/include/HalUsb.h"
#include "hal/include/HalUtilities.h"
#include "hal/src/usbinternal.h"
#include "platform/sim/SimPlatform.h"
#include "tests/support/driverinfo.h"
#include "tests/unit/front/capture.h"

namespace sim = tess::platform::sim;
namespace platform = tess::platform;
using tess::test::SimDriverInfo;

namespace {

// Builds small PCI and USB device trees in the simulated platform, lists them through the HAL and
// checks the controllers, their cameras and the kept enumeration state. The helpers of the fixture
// add nodes below each other, controller, hub, camera, and List() turns the tree into entries that
// the fixture owns and frees. A listing sets an enumeration flag, and while it stays set later
// listings serve the kept result, so a test that changes the tree must clear the flag to see the
// change. The last test covers the text helpers alone and needs no tree.
constexpr const char* kUsbClass = "{36FC9E60-C465-11CF-8056-444553540000}";
constexpr const char* kHostClass = "{361A40FB-DC46-4ED9-BFF4-068E83D5C8AF}";
// The class under which a camera's interface is found decides its driver kind: this one gives
// DRIVER_KDXUSBCAM, the next one DRIVER_KDXUSBCAM_GEN3.
constexpr const char* kCamClass = "{CC881AAE-9030-40C1-9CC3-2E515D68065E}";
constexpr const char* kGen3Class = "{E0A56CDB-FBD5-491F-B514-AC6F1C9A9341}";

// Needs four bytes from at onwards; it checks no bounds itself. The bytes 52 48 44 4B give
// 0x4B444852. The top byte is cast before its shift, as a value of 0x80 or more would otherwise be
// shifted into the sign bit of an int.
uint32_t Le32(const std::vector<uint8_t>& bytes, size_t at)
{
    return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | static_cast<uint32_t>(bytes[at + 3]) << 24;
}

// A USB3 Vision camera driver that answers only the driver version handshake, checking the
// request block ("KDHR", 12, 0, little-endian) before it answers.
std::shared_ptr<sim::ScriptedDevice> CameraDriver(uint32_t version = 0x00030002)
{
    auto driver = std::make_shared<sim::ScriptedDevice>();
    // The handler keeps its own copy of version, since it runs long after this function has
    // returned. The default 0x00030002 goes out as 02 00 03 00, behind the tag and the length 12.
    driver->On(0x22218C, [version](const std::vector<uint8_t>& in, uint32_t outSize, std::vector<uint8_t>* reply) -> uint32_t {
        // The length test stands first, so that a shorter request ends the condition before Le32
        // reads past its end. A caller with room for fewer than 12 reply bytes is refused in the
        // same way.
        if (in.size() != 12 || Le32(in, 0) != 0x4B444852 || Le32(in, 4) != 12 || outSize < 12)
            return platform::kErrorInvalidParameter;
        *reply = {0x52, 0x48, 0x44, 0x4B, 12, 0, 0, 0, static_cast<uint8_t>(version),
                  static_cast<uint8_t>(version >> 8), static_cast<uint8_t>(version >> 16),
                  static_cast<uint8_t>(version >> 24)};
        return 0u;
    });
    return driver;
}

// Puts the class in lower case, so the path differs in case from the constants used to register
// the interface. Listing and device registration both use this function's result, which keeps them
// equal.
std::string CameraPath(const std::string& serial, const char* cls)
{
    std::string guid = cls;
    for (char& c : guid)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The serial is the third part between the # signs and the class the last, the form that
    // GetInterfaceClassText is tested with below.
    return "\\\\?\\usb#vid_2f1c&pid_0301#" + serial + "#" + guid;
}

class UsbEnumeration : public testing::Test {
protected:
    // The flag belongs to the process and not to the fixture: left set by an earlier test, it
    // would make the first listing here serve that test's list.
    UsbEnumeration() { HAL_UsbSetEnumerationFlag(0); }
    ~UsbEnumeration() override
    {
        // Runs before the members are destroyed, so the simulated platform is still installed
        // while the entries are freed.
        for (UsbInterfaceInfo* entry : entries_)
            HAL_UsbFreeInterface(entry);
        HAL_UsbSetEnumerationFlag(0);
    }

    platform::DevNode Controller(const std::string& id, const char* cls, bool withDriver = true)
    {
        // Parent 0 puts the controller at the top of the tree. Without a driver the last field
        // stays nullopt, which is how a controller with nothing installed is shown.
        sim::SimDeviceSpec spec{id, cls, "PCI", "PCI device " + id, true, std::nullopt};
        if (withDriver)
            spec.driver = SimDriverInfo("USB xHCI Compliant Host Controller", "Microsoft");
        return sim_.tree.Add(0, spec);
    }
    platform::DevNode Hub(platform::DevNode parent, const std::string& id)
    {
        return sim_.tree.Add(parent, {id, kUsbClass, "USB", "USB Root Hub", true, SimDriverInfo("USB Root Hub", "Microsoft")});
    }
    // A camera below parent with an interface of cls; a driver at its path unless none.
    platform::DevNode Camera(platform::DevNode parent, const std::string& serial, const char* cls,
                             bool driverAnswers = true, const std::string& provider = "Quillory")
    {
        // The setup class is the same for each camera; cls only sets the interface class and the
        // end of the path.
        const platform::DevNode node = sim_.tree.Add(
            parent, {"USB\\VID_2F1C&PID_0301\\" + serial, "{ca3e7ab9-b4c3-4ae6-8251-579ef933890f}", "USB",
                     "Camera", true, SimDriverInfo("Tessarine USB3 Vision Camera", provider)});
        const std::string path = CameraPath(serial, cls);
        sim_.tree.AddInterface(node, cls, path);
        // With nothing registered at the path the version handshake cannot be answered, and the
        // camera is listed as HAL_USB_DRIVER_INCOMPATIBLE.
        if (driverAnswers)
            sim_.devices.Register(path, CameraDriver());
        return node;
    }

    // Frees the entries of the previous listing first, so pointers taken from entries_ before a
    // second call are no longer valid. Capacity goes in through count_, which comes back as the
    // number of entries on success.
    uint32_t List(uint32_t capacity)
    {
        for (UsbInterfaceInfo* entry : entries_)
            HAL_UsbFreeInterface(entry);
        entries_.assign(capacity, nullptr);
        count_ = capacity;
        const uint32_t status = HAL_UsbGetInterfaces(entries_.data(), &count_);
        // On HAL_BUFFER_TOO_SMALL count_ is not a result, but the whole array has been filled:
        // with three controllers and a capacity of 2, two entries must be kept for freeing. After
        // other failures none is kept.
        const uint32_t made = status == HAL_OK ? count_ : status == HAL_BUFFER_TOO_SMALL ? capacity : 0;
        entries_.resize(made);
        return status;
    }

    sim::IsolatedSettings settings_;
    sim::SimPlatform sim_;
    sim::SimPlatform::Installed installed_{sim_};
    std::vector<UsbInterfaceInfo*> entries_;
    uint32_t count_ = 0;
};

TEST_F(UsbEnumeration, ControllersInOrderWithTheirCameras)
{
    const platform::DevNode xhci = Controller("PCI\\VEN_8086&DEV_A12F\\3&11583659&0&A0", kUsbClass);
    const platform::DevNode hub = Hub(xhci, "USB\\ROOT_HUB30\\4&1F2E3D&0&0");
    Camera(hub, "5001", kGen3Class);
    Camera(hub, "5002", kCamClass, false, "Old Optics");  // no driver answers the handshake
    // A device below the same hub without a camera interface; it must not add to the two cameras
    // expected there.
    sim_.tree.Add(hub, {"USB\\VID_046D&PID_C077\\5&1", kUsbClass, "USB", "Mouse", true, SimDriverInfo("HID", "Microsoft")});
    // An interface that is not exactly active is no camera.
    const platform::DevNode shy = sim_.tree.Add(
        hub, {"USB\\VID_2F1C&PID_0301\\5003", kUsbClass, "USB", "Camera", true, SimDriverInfo("Camera", "Quillory")});
    sim_.tree.AddInterface(shy, kCamClass, CameraPath("5003", kCamClass),
                           platform::kInterfaceActive | platform::kInterfaceDefault);
    Controller("PCI\\VEN_1022&DEV_43D5\\4&2A3B&0&0041", kHostClass);
    Controller("PCI\\VEN_1B21&DEV_1042\\4&9C&0&00E5", "{4d36e97d-e325-11ce-bfc1-08002be10318}", false);
    // Like the controller before it, this one has no driver and a class other than the two USB
    // ones, but it is not expected in the listing: a PCI device alone is not enough.
    Controller("PCI\\VEN_10EC&DEV_8168\\4&77&0&00E4", "{4d36e972-e325-11ce-bfc1-08002be10318}", false);
    const platform::DevNode gone = Controller("PCI\\VEN_8086&DEV_1E31\\3&99&0&A0", kUsbClass);
    sim_.tree.SetPresent(gone, false);

    fronttest::LogCapture capture;
    ASSERT_EQ(HAL_OK, List(100));
    // Five PCI devices were added; the 10EC one and the one marked as not present drop out, which
    // leaves three.
    ASSERT_EQ(3u, count_);
    EXPECT_EQ("PCI\\VEN_8086&DEV_A12F\\3&11583659&0&A0", entries_[0]->name);
    EXPECT_EQ("PCI\\VEN_1022&DEV_43D5\\4&2A3B&0&0041", entries_[1]->name);
    EXPECT_EQ("PCI\\VEN_1B21&DEV_1042\\4&9C&0&00E5", entries_[2]->name);  // supported, no driver
    EXPECT_EQ("PCI device PCI\\VEN_1B21&DEV_1042\\4&9C&0&00E5", entries_[2]->element->description);
    EXPECT_EQ(0u, entries_[1]->cameraCount);
    EXPECT_EQ(0u, entries_[2]->cameraCount);

    ASSERT_EQ(2u, entries_[0]->cameraCount);
    const UsbCameraInfo& gen3 = *entries_[0]->cameras[0];
    const UsbCameraInfo& old = *entries_[0]->cameras[1];
    EXPECT_EQ(DRIVER_KDXUSBCAM_GEN3, gen3.driverKind);
    EXPECT_EQ(CameraPath("5001", kGen3Class), gen3.devicePath);
    EXPECT_STREQ("USB\\VID_2F1C&PID_0301\\5001", gen3.deviceInstanceId);
    EXPECT_STREQ("Quillory", gen3.secondText.get());
    // The size counts the terminating zero: eight letters and one.
    EXPECT_EQ(9u, gen3.secondTextSize);
    EXPECT_EQ(1u, gen3.isU3V);
    EXPECT_EQ(1u, gen3.ownedByEntry);
    // A camera whose driver does not answer is still listed, so that HAL_UsbCheckDriver can name
    // the provider to ask for a newer driver.
    EXPECT_EQ(HAL_USB_DRIVER_INCOMPATIBLE, old.driverKind);
    EXPECT_STREQ("USB\\VID_2F1C&PID_0301\\5002", old.deviceInstanceId);

    std::string text;
    EXPECT_EQ(HAL_OK, HAL_UsbCheckDriver(entries_[0]->cameras[0], &text));
    EXPECT_EQ(HAL_STATUS_DRIVER_INCOMPATIBLE, HAL_UsbCheckDriver(entries_[0]->cameras[1], &text));
    EXPECT_EQ("Please contact Old Optics support for an updated driver", text);

    const std::vector<std::string> lines = capture.Messages(700);
    auto has = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
    EXPECT_TRUE(has("Controller PCI\\VEN_1022&DEV_43D5\\4&2A3B&0&0041 has no children"));
    EXPECT_TRUE(has("Host Controller's child  instance ID: USB\\ROOT_HUB30\\4&1F2E3D&0&0"));
    EXPECT_TRUE(has("HAL_UsbCheckDriver: Incompatible driver detected"));
}

TEST_F(UsbEnumeration, FullArrayStopsTheListing)
{
    // One controller more than the array of two can take.
    for (int i = 0; i < 3; ++i)
        Controller("PCI\\VEN_8086&DEV_A12F\\3&" + std::to_string(i), kUsbClass);
    fronttest::LogCapture capture;
    EXPECT_EQ(HAL_BUFFER_TOO_SMALL, List(2));
    EXPECT_EQ(2u, count_);  // left as it came
    ASSERT_NE(nullptr, entries_[1]);
    EXPECT_EQ("PCI\\VEN_8086&DEV_A12F\\3&1", entries_[1]->name);
    EXPECT_EQ(std::vector<std::string>{"Array size too small"}, capture.Messages(400));

    EXPECT_EQ(HAL_INVALID_ARGUMENT, HAL_UsbGetInterfaces(nullptr, &count_));
    // Left uninitialised on purpose of the check: the call must refuse the null count without
    // using the array.
    UsbInterfaceInfo* one[1];
    EXPECT_EQ(HAL_INVALID_ARGUMENT, HAL_UsbGetInterfaces(one, nullptr));
}

TEST_F(UsbEnumeration, AHundredCamerasPerController)
{
    const platform::DevNode xhci = Controller("PCI\\VEN_8086&DEV_A12F\\3&1", kUsbClass);
    const platform::DevNode hub = Hub(xhci, "USB\\ROOT_HUB30\\4&1");
    // One camera above the limit of 100. The listing still succeeds and drops the last: index 99
    // holds 7099, and 7100 is missing.
    for (int i = 0; i < 101; ++i)
        Camera(hub, std::to_string(7000 + i), kCamClass);
    ASSERT_EQ(HAL_OK, List(100));
    ASSERT_EQ(1u, count_);
    ASSERT_EQ(100u, entries_[0]->cameraCount);
    EXPECT_STREQ("USB\\VID_2F1C&PID_0301\\7099", entries_[0]->cameras[99]->deviceInstanceId);

    std::vector<UsbCameraInfo*> cameras(100, nullptr), second(100, nullptr);
    // One place too few for the 100 cameras. Unlike the listing of controllers, this call then
    // fills nothing, as the null in cameras[0] shows.
    uint32_t count = 99, secondCount = 100;
    EXPECT_EQ(HAL_BUFFER_TOO_SMALL,
              HAL_UsbGetCamerasFromInterface(entries_[0], cameras.data(), &count, second.data(), &secondCount));
    EXPECT_EQ(99u, count);
    EXPECT_EQ(nullptr, cameras[0]);

    count = 100;
    ASSERT_EQ(HAL_OK,
              HAL_UsbGetCamerasFromInterface(entries_[0], cameras.data(), &count, second.data(), &secondCount));
    EXPECT_EQ(100u, count);
    // The second array also had room for 100, but nothing goes there, and its count comes back as
    // 0.
    EXPECT_EQ(0u, secondCount);
    EXPECT_EQ(nullptr, second[0]);
    for (uint32_t i = 0; i < count; ++i) {
        // The caller gets copies, marked as not owned by the entry. They must be freed one by one
        // here, while the entry's own records go with the entry.
        ASSERT_NE(entries_[0]->cameras[i], cameras[i]);
        EXPECT_STREQ(entries_[0]->cameras[i]->deviceInstanceId, cameras[i]->deviceInstanceId);
        EXPECT_EQ(0u, cameras[i]->ownedByEntry);
        EXPECT_EQ(DRIVER_KDXUSBCAM, cameras[i]->driverKind);
        HAL_UsbFreeCamera(cameras[i]);
    }
}

TEST_F(UsbEnumeration, TreeIsReadAgainOnlyAfterTheFlagIsCleared)
{
    const platform::DevNode xhci = Controller("PCI\\VEN_8086&DEV_A12F\\3&1", kUsbClass);
    const platform::DevNode hub = Hub(xhci, "USB\\ROOT_HUB30\\4&1");
    Camera(hub, "5001", kCamClass);
    ASSERT_EQ(HAL_OK, List(100));
    EXPECT_EQ(1u, HAL_UsbGetEnumerationFlag());
    // Neither this camera nor the next controller may show up yet: the flag is still 1, so the
    // second listing repeats one controller with one camera.
    Camera(hub, "5002", kCamClass);
    Controller("PCI\\VEN_1022&DEV_43D5\\4&2", kUsbClass);
    ASSERT_EQ(HAL_OK, List(100));
    EXPECT_EQ(1u, count_);
    EXPECT_EQ(1u, entries_[0]->cameraCount);

    HAL_UsbSetEnumerationFlag(0);
    ASSERT_EQ(HAL_OK, List(100));
    EXPECT_EQ(2u, count_);
    EXPECT_EQ(2u, entries_[0]->cameraCount);
}

TEST_F(UsbEnumeration, RefreshReplacesTheCamerasOfAnEntry)
{
    const platform::DevNode xhci = Controller("PCI\\VEN_8086&DEV_A12F\\3&1", kUsbClass);
    const platform::DevNode hub = Hub(xhci, "USB\\ROOT_HUB30\\4&1");
    Camera(hub, "5001", kCamClass);
    ASSERT_EQ(HAL_OK, List(100));
    UsbInterfaceInfo* entry = entries_[0];
    UsbCameraInfo* before = entry->cameras[0];
    // Serves as a mark: if the refresh kept the old record, the address would still be there. The
    // pointer is not used after the refresh, which replaces the record.
    before->sbrmAddress = 0x1234;  // a fresh enumeration starts again without it

    Camera(hub, "5002", kGen3Class);
    // Without this the refresh would work from the kept list and miss camera 5002.
    HAL_UsbSetEnumerationFlag(0);
    ASSERT_EQ(HAL_OK, HAL_UsbGetCameraList(entry));
    ASSERT_EQ(2u, entry->cameraCount);
    EXPECT_EQ(0u, entry->cameras[0]->sbrmAddress);
    EXPECT_STREQ("USB\\VID_2F1C&PID_0301\\5002", entry->cameras[1]->deviceInstanceId);
    EXPECT_EQ(1u, entry->cameras[1]->ownedByEntry);

    // With its controller gone the entry can no longer be found in a new listing. The refresh
    // reports that and leaves both cameras in place instead of emptying the entry.
    sim_.tree.Remove(xhci);
    HAL_UsbSetEnumerationFlag(0);
    EXPECT_EQ(HAL_INVALID_DEVICE, HAL_UsbRefreshCameraList(entry));
    EXPECT_EQ(2u, entry->cameraCount);  // unchanged
    EXPECT_EQ(HAL_OK, HAL_UsbRefreshCameraList(nullptr));
}

// The simulated tree, with a device that arrives while the enumeration walks it (the arrival
// clears the enumeration flag, as the notification thread does).
class TreeChangingDuringTheWalk : public platform::DeviceTree {
public:
    // Keeps a reference only, so the wrapped tree must outlive this object.
    explicit TreeChangingDuringTheWalk(platform::DeviceTree& tree) : tree_(tree) {}
    int walks = 0;           // walks of the host controllers of the USB setup class
    bool changeOnce = false;

    std::vector<platform::DevNode> Devices(const std::string& setupClass, const std::string& enumerator,
                                           bool presentOnly) override
    {
        // One listing asks for devices of several classes; counting just this pair makes one walk
        // count once.
        if (setupClass == kUsbClass && enumerator == "PCI") {
            ++walks;
            if (changeOnce) {
                // Reset before the flag is cleared, so that the change happens in one walk only
                // and the following listing can settle.
                changeOnce = false;
                // Falls in the middle of a listing. The clear survives only if the listing sets
                // the flag before it walks; set afterwards, the flag would hide the change.
                HAL_UsbSetEnumerationFlag(0);
            }
        }
        return tree_.Devices(setupClass, enumerator, presentOnly);
    }
    std::vector<platform::DevNode> DevicesWithInstanceId(const std::string& id) override
    {
        return tree_.DevicesWithInstanceId(id);
    }
    bool InstanceId(platform::DevNode d, std::string* id) override { return tree_.InstanceId(d, id); }
    bool Description(platform::DevNode d, std::string* text) override { return tree_.Description(d, text); }
    bool InstalledDriver(platform::DevNode d, platform::DriverInfo* driver) override
    {
        return tree_.InstalledDriver(d, driver);
    }
    platform::DevNode FirstChild(platform::DevNode d) override { return tree_.FirstChild(d); }
    platform::DevNode NextSibling(platform::DevNode d) override { return tree_.NextSibling(d); }
    std::vector<platform::DeviceInterface> Interfaces(const std::string& cls, platform::DevNode d,
                                                      bool presentOnly) override
    {
        return tree_.Interfaces(cls, d, presentOnly);
    }

private:
    platform::DeviceTree& tree_;
};

// A device change during a walk makes the next listing walk the tree again.
TEST_F(UsbEnumeration, AChangeDuringTheWalkIsSeenByTheNextListing)
{
    Controller("PCI\\VEN_8086&DEV_A12F\\3&1", kUsbClass);
    TreeChangingDuringTheWalk tree(sim_.tree);
    // Takes the place of the fixture's tree until the end of the test. Being declared after tree,
    // it is undone before tree is destroyed.
    platform::ScopedInstall<platform::DeviceTree> installed(tree);
    tree.changeOnce = true;
    ASSERT_EQ(HAL_OK, List(100));
    EXPECT_EQ(0u, HAL_UsbGetEnumerationFlag()) << "the change came after the flag was set";
    ASSERT_EQ(HAL_OK, List(100));
    // One walk for each of the two listings: the first was disturbed, so the second could not use
    // its result.
    EXPECT_EQ(2, tree.walks);
    ASSERT_EQ(HAL_OK, List(100));
    EXPECT_EQ(2, tree.walks) << "no change since: the kept list serves";
}

// A refresh whose listing does not fit its 100 entries fails with 23, leaves the entry as it was
// and frees the entries the listing made (the leak check of the sanitizer build sees the rest).
TEST_F(UsbEnumeration, ARefreshThatDoesNotFitFreesWhatItListed)
{
    // Each of the 101 controllers gets its own hub and camera, so the refresh has cameras as well
    // as entries to free when it runs out of room.
    for (int i = 0; i < 101; ++i) {
        const platform::DevNode xhci = Controller("PCI\\VEN_8086&DEV_A12F\\3&" + std::to_string(i), kUsbClass);
        Camera(Hub(xhci, "USB\\ROOT_HUB30\\4&" + std::to_string(i)), std::to_string(7000 + i), kCamClass);
    }
    ASSERT_EQ(HAL_BUFFER_TOO_SMALL, List(100));
    ASSERT_EQ(100u, entries_.size());
    UsbInterfaceInfo* entry = entries_[0];
    UsbCameraInfo* camera = entry->cameras[0];
    // Makes the refresh walk the tree itself and meet the same overflow as the listing above.
    HAL_UsbSetEnumerationFlag(0);
    EXPECT_EQ(HAL_BUFFER_TOO_SMALL, HAL_UsbRefreshCameraList(entry));
    EXPECT_EQ(1u, entry->cameraCount);
    // Compares the pointer, not the content: a replaced record with equal texts would fail.
    EXPECT_EQ(camera, entry->cameras[0]) << "the entry keeps its cameras";
}

TEST_F(UsbEnumeration, OverlongTextsBecomeUnknown)
{
    const platform::DevNode xhci = Controller("PCI\\VEN_8086&DEV_A12F\\3&1", kUsbClass);
    const platform::DevNode hub = Hub(xhci, "USB\\ROOT_HUB30\\4&1");
    // The serial is part of both the path and the instance ID, so this one string makes both too
    // long. Each is replaced as a whole, not cut short, since a shortened path would name no
    // device.
    const std::string serial(1100, '7');
    Camera(hub, serial, kCamClass);
    ASSERT_EQ(HAL_OK, List(100));
    ASSERT_EQ(1u, entries_[0]->cameraCount);
    EXPECT_STREQ("Unknown", entries_[0]->cameras[0]->devicePath);
    EXPECT_STREQ("Unknown", entries_[0]->cameras[0]->deviceInstanceId);
}

TEST(UsbTexts, InterfaceClassTextAndSplit)
{
    EXPECT_EQ("{e0a56cdb-fbd5-491f-b514-ac6f1c9a9341}",
              GetInterfaceClassText("\\\\?\\usb#vid_2f1c&pid_0301#5001#{e0a56cdb-fbd5-491f-b514-ac6f1c9a9341}"));
    // The text starts at the first brace that follows a # and runs to the end, so a second class
    // stays in it. A brace without a # before it, as in the next line, does not count.
    EXPECT_EQ("{a}#{b}", GetInterfaceClassText("x#{a}#{b}"));
    EXPECT_EQ("", GetInterfaceClassText("no class here {x}"));
    // Empty pieces are dropped, both between the doubled # and after the last one; a text of
    // separators alone therefore gives an empty list.
    EXPECT_EQ((std::vector<std::string>{"\\\\?\\usb", "vid_1&pid_2", "77"}), SplitText("\\\\?\\usb##vid_1&pid_2#77#", "#"));
    EXPECT_TRUE(SplitText("###", "#").empty());
    // Each character of the second argument separates on its own; the two are not one separator
    // ",;".
    EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), SplitText("a,b;c", ",;"));
}

}  // namespace
