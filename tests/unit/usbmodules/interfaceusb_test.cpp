// The USB interface module over a simulated USB HAL: device lists by camera kind, the changed
// flag, HAL failures, action commands, arrival and removal notices, the event registration and
// the interface register space.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "gentl/src/gentl/deviceusb.h"
#include "gentl/src/gentl/devicekdxusb.h"
#include "gentl/src/gentl/deviceusbbasic.h"
#include "gentl/src/gentl/errordata.h"
#include "gentl/src/gentl/interfaceusb.h"
#include "hal/include/HalStatus.h"
#include "tests/unit/ifaces/ifacetest.h"
#include "tests/unit/usbmodules/fakeusbhal.h"

using namespace GenTL;
using usbtest::FakeUsbCamera;
using usbtest::FakeUsbHal;

namespace {

// Arrival notices carry a controller ID and are matched against this one. kOtherController only
// has to differ from it.
constexpr const char* kController = "PCI\\VEN_8086&DEV_A36D\\3&11583659&0&A0";
constexpr const char* kOtherController = "PCI\\VEN_1912&DEV_0015\\4&2A1B3C4D&0&00E4";

// Each test gets a fresh fake HAL with one host controller and an InterfaceUsb built on that
// controller's entry. The interface takes over the HAL records it is given, so TearDown destroys
// it and then expects that no record is still out.
struct UsbInterface : ::testing::Test {
    ifacetest::ScopedAppData appData;
    FakeUsbHal& hal = FakeUsbHal::Reset();
    std::shared_ptr<InterfaceUsb> iface;

    void SetUp() override {
        hal.controllers = {kController};
        UsbInterfaceInfo* entries[1] = {};
        // count goes in as the room in entries, which is one because the fixture sets up a single
        // controller.
        uint32_t count = 1;
        ASSERT_EQ(GetUsbHal().getInterfaces(entries, &count), 0u);
        iface = std::make_shared<InterfaceUsb>(kController, "USB Interface 0", "U3V", entries[0]);
        // Several tests check that a refused call leaves the error list empty, so nothing from the
        // setup may remain in it.
        ClearLastError();
    }
    void TearDown() override {
        // The interface holds its own entry and the records of its listed cameras. They can only
        // be counted as returned once it is gone.
        iface.reset();
        EXPECT_EQ(hal.LiveRecords(), 0);
    }

    // Adds a camera to the interface's controller and fills its bootstrap registers, the serial
    // number being at 0x0144. The interface does not see it before the next UpdateDeviceList.
    FakeUsbCamera& Camera(const std::string& serial, const std::string& instanceId) {
        FakeUsbCamera& camera = hal.AddCamera(kController, instanceId);
        camera.SetText(0x0144, serial);
        camera.SetText(0x0004, "Quillory");
        camera.SetText(0x0044, "QU-3000");
        return camera;
    }
    // Reads the list through the public calls, so the order is that of the device indices.
    // Failures inside are reported but do not stop the test.
    std::vector<std::string> Ids() {
        std::vector<std::string> ids;
        uint32_t count = 0;
        EXPECT_EQ(iface->GetNumDevices(&count), GC_ERR_SUCCESS);
        for (uint32_t i = 0; i < count; ++i) {
            char id[256] = {};
            size_t size = sizeof id;
            EXPECT_EQ(iface->GetDeviceID(i, id, &size), GC_ERR_SUCCESS);
            ids.push_back(id);
        }
        return ids;
    }
    // The next queued notice: kind and the 64-bit value, or kind 99 when none is queued.
    std::pair<uint32_t, uint64_t> NextNotice() {
        unsigned char record[24] = {};
        size_t size = sizeof record;
        // The timeout of 0 asks without waiting, and a successful read takes one notice off the
        // queue. A check for no notice therefore only means something once the expected ones have
        // been read.
        if (iface->ArrivalRemovalEventGetData(record, &size, 0) != GC_ERR_SUCCESS) {
            return {99, 0};
        }
        uint32_t kind = 0;
        uint64_t value = 0;
        // The kind is the first 4 bytes of the record and the value the 8 bytes from offset 16.
        // Copying avoids reading the byte array through a pointer of another type.
        std::memcpy(&kind, record, 4);
        std::memcpy(&value, record + 16, 8);
        return {kind, value};
    }
};

// Four cameras go through the choice of module: one that answers the register probe, two whose
// probe times out, and one whose driver is refused. The ID shows the source as well: serial
// register, the maker protocol's serial in decimal, or the instance ID.
TEST_F(UsbInterface, DeviceListsTakeTheModuleOfEachCameraKind) {
    Camera("U3V-1", "USB\\VID_1E4E&PID_0101\\01");
    FakeUsbCamera& kdx = Camera("", "USB\\VID_1E4E&PID_0102\\02");
    kdx.registerZero = HAL_TIMEOUT;  // no USB3 Vision control answer on a compatible driver
    kdx.serial = 12345678;
    kdx.vendor = "V";
    kdx.model = "M";
    FakeUsbCamera& unsupported = Camera("", "USB\\VID_1E4E&PID_0101\\03");
    unsupported.registerZero = HAL_TIMEOUT;
    unsupported.driverCheck = HAL_NOT_SUPPORTED;  // a driver without the check counts as compatible
    unsupported.serial = 42;
    FakeUsbCamera& incompatible = Camera("", "USB\\VID_1E4E&PID_0101\\04");
    // With an incompatible driver the camera is still listed, but as the basic module and under
    // its instance ID.
    incompatible.driverCheck = HAL_STATUS_DRIVER_INCOMPATIBLE;

    bool8_t changed = 0;
    ASSERT_EQ(iface->UpdateDeviceList(&changed, 0), GC_ERR_SUCCESS);
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(Ids(), (std::vector<std::string>{"U3V-1", "12345678", "42", "USB\\VID_1E4E&PID_0101\\04"}));
    // This copy keeps the first modules alive past the next update. The pointer comparison further
    // down relies on that, since a freed module's address could be used again for a new one.
    const auto devices = iface->GetDevices();
    ASSERT_EQ(devices.size(), 4u);
    auto* u3v = dynamic_cast<DeviceUsb*>(devices[0].get());
    ASSERT_TRUE(u3v != nullptr);
    // typeid compares the exact class, while the dynamic_cast above would also accept a class
    // derived from DeviceUsb.
    EXPECT_EQ(typeid(*devices[0]), typeid(DeviceUsb));
    EXPECT_EQ(u3v->GetIsU3V(), 1);
    EXPECT_EQ(typeid(*devices[1]), typeid(DeviceKdxUsb));
    EXPECT_EQ(typeid(*devices[2]), typeid(DeviceKdxUsb));
    EXPECT_EQ(typeid(*devices[3]), typeid(DeviceUsbBasic));
    EXPECT_EQ(devices[3]->GetIsDriverCompatible(), 0);
    EXPECT_TRUE(iface->GetSecondDevices().empty());

    // The same cameras again: new device modules, no change.
    ASSERT_EQ(iface->UpdateDeviceList(&changed, 0), GC_ERR_SUCCESS);
    EXPECT_EQ(changed, 0);
    EXPECT_NE(iface->GetDevices()[0].get(), devices[0].get());

    // A camera gone: changed.
    hal.cameras.pop_back();
    ASSERT_EQ(iface->UpdateDeviceList(&changed, 0), GC_ERR_SUCCESS);
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(Ids().size(), 3u);
}

TEST_F(UsbInterface, HalFailuresAndArguments) {
    Camera("U3V-1", "USB\\VID_1E4E&PID_0101\\01");
    bool8_t changed = 0;
    ASSERT_EQ(iface->UpdateDeviceList(&changed, 0), GC_ERR_SUCCESS);

    // The controller is gone, or its cameras cannot be listed: the failure is answered, the lists
    // stay (removals are still matched against them), the flag is not written.
    struct Failure {
        // One status per HAL step: first the refresh of the camera list, then the reading of the
        // controller's cameras. Each round fails one step and leaves the other at HAL_OK.
        uint32_t refresh, cameras;
        int32_t code;
    };
    for (const Failure f : {Failure{HAL_INVALID_DEVICE, HAL_OK, GC_ERR_INVALID_HANDLE},
                            Failure{HAL_OK, HAL_BUFFER_TOO_SMALL, GC_ERR_BUFFER_TOO_SMALL}}) {
        SCOPED_TRACE(f.code);
        hal.refreshStatus = f.refresh;
        hal.camerasStatus = f.cameras;
        // 7 is neither of the flag's two values, so finding it unchanged proves that the failed
        // update did not write it.
        changed = 7;
        EXPECT_EQ(iface->UpdateDeviceList(&changed, 0), f.code);
        EXPECT_EQ(changed, 7);
        EXPECT_EQ(Ids(), std::vector<std::string>{"U3V-1"});
    }
    EVENT_HANDLE event = nullptr;
    ASSERT_EQ(iface->RegisterEvent(EVENT_INTERFACE_ARRIVAL_REMOVAL, &event), GC_ERR_SUCCESS);
    hal.Deliver(HAL_BUS_EVENT_REMOVAL, 0, "usb\\vid_1e4e&pid_0101\\01", "");
    EXPECT_EQ(NextNotice().first, 1u) << "the listed camera's removal is reported";
    ASSERT_EQ(iface->UnregisterEvent(EVENT_INTERFACE_ARRIVAL_REMOVAL), GC_ERR_SUCCESS);
    hal.refreshStatus = HAL_OK;
    hal.camerasStatus = HAL_OK;

    ClearLastError();
    EXPECT_EQ(iface->UpdateDeviceList(nullptr, 0), GC_ERR_INVALID_PARAMETER);
    EXPECT_TRUE(GetLastErrors().empty());

    // The second element is a guard: the call may set results[0] to 0 but must not write beyond
    // it.
    uint32_t results[2] = {5, 0xA5A5A5A5};
    EXPECT_EQ(iface->SendActionCommand(1, 2, 3, 4, &results[0], nullptr), GC_ERR_SUCCESS);
    EXPECT_EQ(results[0], 0u);
    EXPECT_EQ(results[1], 0xA5A5A5A5u);
    EXPECT_EQ(iface->SendActionCommand(1, 2, 3, 4, nullptr, nullptr), GC_ERR_SUCCESS);
}

TEST_F(UsbInterface, ArrivalAndRemovalNotices) {
    Camera("4711", "USB\\VID_1E4E&PID_0101\\00D3A5F1");
    Camera("U3V-2", "USB\\VID_1E4E&PID_0101\\00D3A5F2");
    bool8_t changed = 0;
    ASSERT_EQ(iface->UpdateDeviceList(&changed, 0), GC_ERR_SUCCESS);
    EVENT_HANDLE event = nullptr;
    ASSERT_EQ(iface->RegisterEvent(EVENT_INTERFACE_ARRIVAL_REMOVAL, &event), GC_ERR_SUCCESS);
    ASSERT_EQ(hal.registrations.size(), 1u);

    hal.Deliver(HAL_BUS_EVENT_ARRIVAL, 9001, "USB\\VID_1E4E&PID_0101\\00D3A5F9", kOtherController);
    // The queue is read after each delivery, so that a notice wrongly queued here cannot pass for
    // the one expected next.
    EXPECT_EQ(NextNotice().first, 99u);  // another controller's camera
    hal.Deliver(HAL_BUS_EVENT_ARRIVAL, 9001, "USB\\VID_1E4E&PID_0101\\00D3A5F9", kController);
    EXPECT_EQ(NextNotice(), std::make_pair(0u, uint64_t{9001}));

    // Removal: the instance ID in lower case still matches; the ID's number is reported.
    hal.Deliver(HAL_BUS_EVENT_REMOVAL, 0, "usb\\vid_1e4e&pid_0101\\00d3a5f1", "");
    EXPECT_EQ(NextNotice(), std::make_pair(1u, uint64_t{4711}));
    // A device ID without a number reports 0; an unknown camera nothing.
    hal.Deliver(HAL_BUS_EVENT_REMOVAL, 0, "USB\\VID_1E4E&PID_0101\\00D3A5F2", "");
    EXPECT_EQ(NextNotice(), std::make_pair(1u, uint64_t{0}));
    hal.Deliver(HAL_BUS_EVENT_REMOVAL, 0, "USB\\VID_1E4E&PID_0101\\FFFF", "");
    hal.Deliver(HAL_BUS_EVENT_BUS_ERROR, 0, "unknown", "unknown");
    // One read covers both deliveries above: the unknown camera and the bus error must each have
    // queued nothing.
    EXPECT_EQ(NextNotice().first, 99u);

    // A close the HAL refuses keeps the registration for a later try.
    hal.closeStatus = HAL_FAILED;
    // The refused close is answered with an error while the registration stays in the HAL, so the
    // UnregisterEvent below still has something to end.
    EXPECT_EQ(iface->DeRegisterHalEvents(), GC_ERR_ERROR);
    EXPECT_EQ(hal.registrations.size(), 1u);
    hal.closeStatus = HAL_OK;
    ASSERT_EQ(iface->UnregisterEvent(EVENT_INTERFACE_ARRIVAL_REMOVAL), GC_ERR_SUCCESS);
    EXPECT_TRUE(hal.registrations.empty());
    // Nothing is registered any more, so a second removal counts as a wrong call and not as a
    // success.
    EXPECT_EQ(iface->DeRegisterHalEvents(), GC_ERR_INVALID_PARAMETER);

    // With the open refused the registration must fail. The next RegisterEvent succeeds, which
    // shows that the failed try left nothing behind that blocks a new one.
    hal.openStatus = HAL_FAILED;
    EXPECT_NE(iface->RegisterEvent(EVENT_INTERFACE_ARRIVAL_REMOVAL, &event), GC_ERR_SUCCESS);
    hal.openStatus = HAL_OK;

    // An interface destroyed with its event registered ends the registration first.
    ASSERT_EQ(iface->RegisterEvent(EVENT_INTERFACE_ARRIVAL_REMOVAL, &event), GC_ERR_SUCCESS);
    // TearDown resets the pointer again, which does nothing on an empty one, and then still checks
    // that the records came back.
    iface.reset();
    EXPECT_TRUE(hal.registrations.empty());
}

// Reads the interface ID at 0, the transport type at 500 and the selected device's ID at 4104. The
// selector is the 64-bit value at 4096.
TEST_F(UsbInterface, RegisterSpace) {
    Camera("U3V-1", "USB\\VID_1E4E&PID_0101\\01");
    bool8_t changed = 0;
    ASSERT_EQ(iface->UpdateDeviceList(&changed, 0), GC_ERR_SUCCESS);
    ASSERT_EQ(iface->Open(), GC_ERR_SUCCESS);
    char text[256] = {};
    size_t size = sizeof text;
    ASSERT_EQ(iface->ReadPort(0, text, &size), GC_ERR_SUCCESS);
    EXPECT_STREQ(text, kController);
    // The size is passed by pointer and may come back changed, so it is set to the full buffer
    // again before each read.
    size = sizeof text;
    ASSERT_EQ(iface->ReadPort(500, text, &size), GC_ERR_SUCCESS);
    EXPECT_STREQ(text, "U3V");
    size = sizeof text;
    ASSERT_EQ(iface->ReadPort(4104, text, &size), GC_ERR_SUCCESS);
    EXPECT_STREQ(text, "U3V-1");
    ClearLastError();
    EXPECT_EQ(iface->ReadPort(0, nullptr, &size), GC_ERR_INVALID_PARAMETER);
    EXPECT_TRUE(GetLastErrors().empty());
    // The list holds one camera, so index 0 is the only one that can be selected.
    const uint64_t selector = 1;  // one past the list
    size = sizeof selector;
    EXPECT_EQ(iface->WritePort(4096, &selector, &size), GC_ERR_INVALID_PARAMETER);
    ASSERT_EQ(iface->Close(), GC_ERR_SUCCESS);
    size = sizeof text;
    // The same read worked while the interface was open, so the failure comes from the Close.
    EXPECT_NE(iface->ReadPort(0, text, &size), GC_ERR_SUCCESS);
}

}  // namespace
