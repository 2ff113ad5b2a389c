// Arrivals probed on simulated cameras, and the custom events of the maker's bus driver.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "hal/include/HalUsb.h"
#include "recorder.h"
#include "tests/support/camdrvsim/CamDriverSim.h"
#include "tests/support/u3vsim/u3vsim.h"
#include "tests/unit/front/capture.h"

namespace {

using namespace usbtest;

// Four notices go out, but only three callbacks may come back, in posting order. Each post returns
// 1 because it counts the sinks reached, not the callbacks made, so the arrival without a serial
// returns 1 as well.
TEST_F(UsbNotification, ArrivalsNameTheCameraAndItsController)
{
    const std::string u3vPath = "\\\\?\\usb#vid_3e5a&pid_0100#sim7#{cc881aae-9030-40c1-9cc3-2e515d68065e}";
    const std::string makerPath = "\\\\?\\usb#vid_1e4e&pid_0101#m2#{e0a56cdb-fbd5-491f-b514-ac6f1c9a9341}";
    const std::string emptyPath = "\\\\?\\usb#vid_3e5a&pid_0100#none#{cc881aae-9030-40c1-9cc3-2e515d68065e}";
    const platform::DevNode xhci =
        sim_.tree.Add(0, {"PCI\\VEN_8086&DEV_A12F\\3&7", "{36FC9E60-C465-11CF-8056-444553540000}", "PCI", "xHCI",
                          true, platform::DriverInfo{"xHCI", "Microsoft", 0, 0}});
    // The node's id is upper case while its interface path is lower case. The expected callback
    // carries the lower case form, so the camera's id is taken from the path and only the
    // controller's id from the tree.
    const platform::DevNode cam = sim_.tree.Add(xhci, {"USB\\VID_3E5A&PID_0100\\SIM7", "{ca3e7ab9-b4c3-4ae6-8251-579ef933890f}",
                                                       "USB", "Camera", true, platform::DriverInfo{"Cam", "Quillory", 0, 0}});
    sim_.tree.AddInterface(cam, kCamClass, u3vPath);
    auto camera = tess::u3vsim::Camera::Create({});
    camera->Attach(sim_.devices, u3vPath);
    // USB camera records carry no node id (0xFFFF), so the driver is asked with that.
    auto maker = std::make_shared<camdrvsim::CamDriverSim>(0xFFFF);
    camdrvsim::RomIdentity identity;
    identity.chipIdLow = 12345678;
    identity.vendor = "Quillory";
    identity.model = "QX-2";
    maker->SetIdentity(identity);
    // The maker's path gets a driver but no node in the device tree, which is why its arrival
    // reports "Unknown ID" as the controller.
    sim_.devices.Register(makerPath, maker);

    Recorder recorder(&order_);
    UsbBusEventHandle* handle = nullptr;
    ASSERT_EQ(HAL_OK, HAL_UsbOpenInterface(&handle, &Recorder::Callback, &recorder));
    fronttest::LogCapture capture;
    EXPECT_EQ(1u, sim_.notices.PostInterfaceArrival(kCamClass, u3vPath));
    EXPECT_EQ(1u, sim_.notices.PostInterfaceArrival(kCamClass, emptyPath));  // no serial: no callback
    EXPECT_EQ(1u, sim_.notices.PostInterfaceArrival(kGen3Class, makerPath));
    // A removal is not probed: the expected call has serial 0 and an empty controller, although
    // the camera is still attached and in the tree.
    EXPECT_EQ(1u, sim_.notices.PostInterfaceRemoval(kCamClass, u3vPath));
    const std::vector<Call> calls = recorder.WaitFor(3);
    EXPECT_EQ(HAL_OK, HAL_UsbCloseInterface(handle));

    const std::vector<Call> expected = {
        {HAL_BUS_EVENT_ARRIVAL, HAL_INTERFACE_USB, 0, 0, 0, 20261227, "USB\\vid_3e5a&pid_0100\\sim7",
         "PCI\\VEN_8086&DEV_A12F\\3&7"},
        {HAL_BUS_EVENT_ARRIVAL, HAL_INTERFACE_USB, 0, 0, 0, 12345678, "USB\\vid_1e4e&pid_0101\\m2", "Unknown ID"},
        {HAL_BUS_EVENT_REMOVAL, HAL_INTERFACE_USB, 0, 0, 0, 0, "USB\\vid_3e5a&pid_0100\\sim7", ""},
    };
    EXPECT_EQ(expected, calls);
    const std::vector<std::string> warnings = capture.Messages(400);
    // The maker's camera is still reported to the callback; the warning with its serial comes in
    // addition.
    EXPECT_NE(warnings.end(),
              std::find(warnings.begin(), warnings.end(), "Incompatible device (KDX Protocol) found with serial 12345678"));
    for (const std::string& fault : maker->Faults())
        ADD_FAILURE() << fault;
}

// Three custom events give two callbacks: the error event is only printed, while the arrival and
// the removal are both printed and reported, without an id or serial.
TEST_F(UsbNotification, BusDriverEventsAreReportedAsUnknown)
{
    const std::string busPath = "\\\\?\\pci#vid_1e4e&pid_0200#bus0#{f999b6c3-3879-4165-879e-0df4fb7c3485}";
    const platform::DevNode bus = sim_.tree.Add(0, {"PCI\\VEN_1B21&DEV_1042\\4&1", "{36FC9E60-C465-11CF-8056-444553540000}",
                                                    "PCI", "Bus", true, platform::DriverInfo{"Bus", "Quillory", 0, 0}});
    sim_.tree.AddInterface(bus, "{F999B6C3-3879-4165-879E-0DF4FB7C3485}", busPath);
    auto driver = std::make_shared<camdrvsim::CamDriverSim>(0xFFC0);
    // The first two numbers come back as the [3,7] in each printed line.
    driver->SetBusInfo(3, 7, 1);
    sim_.devices.Register(busPath, driver);

    Recorder recorder(&order_);
    UsbBusEventHandle* handle = nullptr;
    ASSERT_EQ(HAL_OK, HAL_UsbOpenInterface(&handle, &Recorder::Callback, &recorder));
    testing::internal::CaptureStdout();
    // The first field is read as hexadecimal: 1f is 1 * 16 + 15 = 31, the code printed below. The
    // bytes are posted without a terminating zero.
    const std::string error = "1f,2,3,4,5,6,overrun";
    EXPECT_EQ(1u, sim_.notices.PostCustomEvent(busPath, "{af7d31f2-56f0-461a-84db-74035b9702a1}",
                                               std::vector<uint8_t>(error.begin(), error.end())));
    EXPECT_EQ(1u, sim_.notices.PostCustomEvent(busPath, "{08023CBC-1963-4359-A9D8-07C147CEDE86}", {}));
    EXPECT_EQ(1u, sim_.notices.PostCustomEvent(busPath, "{AAC449EC-9E57-4621-B3AD-246545FAE806}", {}));
    const std::vector<Call> calls = recorder.WaitFor(2);
    // Closing the only registration ends the notification thread, so all its output is there when
    // the captured text is taken.
    EXPECT_EQ(HAL_OK, HAL_UsbCloseInterface(handle));
    const std::string printed = testing::internal::GetCapturedStdout();

    const std::vector<Call> expected = {
        {HAL_BUS_EVENT_ARRIVAL, HAL_INTERFACE_USB, 0, 0, 0, 0, "unknown", "unknown"},
        {HAL_BUS_EVENT_REMOVAL, HAL_INTERFACE_USB, 0, 0, 0, 0, "unknown", "unknown"},
    };
    EXPECT_EQ(expected, calls);
    EXPECT_EQ("HAL BUS_ERROR_NOTIFICATION: USB [3,7] error code=31\n"
              "HAL DEVICE_ARRIVAL: USB [3,7]\n"
              "HAL DEVICE_REMOVAL:USB [3,7]\n",
              printed);
    EXPECT_TRUE(driver->Faults().empty());
}

TEST_F(UsbNotification, ArrivalSerialIsTheDecimalNumberTheTextStartsWith)
{
    struct Case {
        const char* serial;
        uint64_t expected;  // 0: no arrival callback
    };
    // Leading blanks and a plus sign are accepted and text after the digits is ignored.
    // 18446744073709551615 is the largest 64-bit value; one more overflows and counts as no
    // serial, as do a negative number and text without leading digits.
    const Case cases[] = {
        {"20261227", 20261227}, {"  42abc", 42}, {"+7", 7}, {"18446744073709551615", 18446744073709551615ULL},
        {"18446744073709551616", 0}, {"-5", 0}, {"abc", 0}, {"", 0},
    };
    Recorder recorder(&order_);
    UsbBusEventHandle* handle = nullptr;
    ASSERT_EQ(HAL_OK, HAL_UsbOpenInterface(&handle, &Recorder::Callback, &recorder));
    // One recorder serves all cases and keeps every call, so this is the index of the current
    // case's first call.
    size_t seen = 0;
    int n = 0;
    for (const Case& c : cases) {
        const std::string path =
            "\\\\?\\usb#vid_3e5a&pid_0100#s" + std::to_string(n++) + "#{cc881aae-9030-40c1-9cc3-2e515d68065e}";
        tess::u3vsim::Config config;
        config.serial = c.serial;
        auto camera = tess::u3vsim::Camera::Create(config);
        camera->Attach(sim_.devices, path);
        sim_.notices.PostInterfaceArrival(kCamClass, path);
        sim_.notices.PostInterfaceRemoval(kCamClass, path);  // marks the end of this case
        const size_t calls = c.expected != 0 ? 2 : 1;
        // After the four valid serials seen is 8. The fifth case then waits for 9 calls and all[8]
        // must be the removal; an unwanted arrival would sit there instead and fail the check.
        const std::vector<Call> all = recorder.WaitFor(seen + calls);
        // This has to stop the test, since the checks below index into the list.
        ASSERT_EQ(seen + calls, all.size()) << c.serial;
        if (c.expected != 0) {
            EXPECT_EQ(HAL_BUS_EVENT_ARRIVAL, all[seen].event) << c.serial;
            EXPECT_EQ(c.expected, all[seen].serial) << c.serial;
        }
        EXPECT_EQ(HAL_BUS_EVENT_REMOVAL, all[seen + calls - 1].event) << c.serial;
        seen += calls;
        // The arrival is probed on the notification thread, so the camera stays registered until
        // the case's callbacks are in.
        sim_.devices.Unregister(path);
    }
    EXPECT_EQ(HAL_OK, HAL_UsbCloseInterface(handle));
}

}  // namespace
