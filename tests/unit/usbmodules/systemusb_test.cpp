// The system module's USB step over the simulated GigE and USB HALs: USB host controllers become
// USB interfaces after the GigE ones, once, and a listing that does not fit fails the update.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gentl/src/gentl/errordata.h"
#include "gentl/src/gentl/handles.h"
#include "gentl/src/gentl/interfaceusb.h"
#include "gentl/src/gentl/system.h"
#include "hal/include/HalStatus.h"
#include "tests/unit/ifaces/fakehal.h"
#include "tests/unit/ifaces/ifacetest.h"
#include "tests/unit/ifaces/systemtest.h"
#include "tests/unit/usbmodules/fakeusbhal.h"

using namespace GenTL;

namespace {

constexpr const char* kFirstController = "PCI\\VEN_8086&DEV_A36D\\3&11583659&0&A0";
constexpr const char* kSecondController = "PCI\\VEN_1912&DEV_0015\\4&2A1B3C4D&0&00E4";

struct SystemUsb : ifacetest::SystemTest {
    ifacetest::FakeHal& gige = ifacetest::FakeHal::Reset();
    usbtest::FakeUsbHal& usb = usbtest::FakeUsbHal::Reset();

    void SetUp() override {
        gige.adapters = {{"MAC_020000000001", true, 0xC0A80101, 0xFFFFFF00, 0x010000000002}};
        usb.controllers = {kFirstController, kSecondController};
        ClearLastError();
        system = std::make_unique<System>();
    }
    void TearDown() override {
        system.reset();
        EXPECT_EQ(gige.LiveRecords(), 0);
        EXPECT_EQ(usb.LiveRecords(), 0);
    }
};

TEST_F(SystemUsb, HostControllersFollowTheGigEInterfacesOnce) {
    bool8_t changed = 0;
    ASSERT_EQ(system->UpdateInterfaceList(&changed, 0), GC_ERR_SUCCESS);
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(Ids(), (std::vector<std::string>{"MAC_020000000001", kFirstController, kSecondController}));
    EXPECT_EQ(Info(kFirstController, INTERFACE_INFO_DISPLAYNAME), "USB Interface 0");
    EXPECT_EQ(Info(kSecondController, INTERFACE_INFO_DISPLAYNAME), "USB Interface 1");
    EXPECT_EQ(Info(kSecondController, INTERFACE_INFO_TLTYPE), "U3V");

    // Later updates never list the USB host controllers again.
    usb.controllers.push_back("PCI\\VEN_1B21&DEV_1242\\4&1F2E3D4C&0&00E5");
    ASSERT_EQ(system->UpdateInterfaceList(&changed, 0), GC_ERR_SUCCESS);
    EXPECT_EQ(changed, 0);
    EXPECT_EQ(Ids().size(), 3u);

    IF_HANDLE handle = nullptr;
    ASSERT_EQ(system->OpenInterface(kSecondController, &handle), GC_ERR_SUCCESS);
    EXPECT_TRUE(std::dynamic_pointer_cast<InterfaceUsb>(FindHandle(handle)->module));
    size_t size = 4;
    EXPECT_EQ(FindHandle(handle)->module->ReadPort(0, nullptr, &size), GC_ERR_INVALID_PARAMETER);
    std::dynamic_pointer_cast<Interface>(FindHandle(handle)->module)->Close();
    DeleteHandle(handle);
}

// An adapter that appears after the first listing joins at the end: the USB interfaces keep their
// indices, and it gets a display name that no interface has.
TEST_F(SystemUsb, ALaterAdapterKeepsTheIndicesAndNamesOfTheInterfacesBefore) {
    bool8_t changed = 0;
    ASSERT_EQ(system->UpdateInterfaceList(&changed, 0), GC_ERR_SUCCESS);
    const std::vector<std::string> before = Ids();
    gige.adapters.insert(gige.adapters.begin(), {"MAC_020000000007", true, 0xC0A80201, 0xFFFFFF00, 0x070000000002});
    ASSERT_EQ(system->UpdateInterfaceList(&changed, 0), GC_ERR_SUCCESS);
    EXPECT_EQ(changed, 1);
    std::vector<std::string> expected = before;
    expected.push_back("MAC_020000000007");
    EXPECT_EQ(Ids(), expected);
    EXPECT_EQ(Info("MAC_020000000001", INTERFACE_INFO_DISPLAYNAME), "GEV Interface 0");
    EXPECT_EQ(Info("MAC_020000000007", INTERFACE_INFO_DISPLAYNAME), "GEV Interface 1");
    EXPECT_EQ(Info(kFirstController, INTERFACE_INFO_DISPLAYNAME), "USB Interface 0");
}

TEST_F(SystemUsb, ListingsThatDoNotFitOrFail) {
    usb.controllers.assign(101, kFirstController);
    bool8_t changed = 0;
    EXPECT_EQ(system->UpdateInterfaceList(&changed, 0), GC_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(ifacetest::LastErrorMessage(), "Error initializing interfaces");
    EXPECT_EQ(Ids(), std::vector<std::string>{"MAC_020000000001"});
    EXPECT_EQ(usb.entries.size(), 0u);  // every record handed out came back
    // The list holds the GigE interface now: the USB controllers stay unlisted.
    usb.controllers = {kFirstController};
    ASSERT_EQ(system->UpdateInterfaceList(&changed, 0), GC_ERR_SUCCESS);
    EXPECT_EQ(Ids().size(), 1u);

    system = std::make_unique<System>();
    gige.adapters.clear();
    usb.listStatus = HAL_FAILED;
    EXPECT_EQ(system->UpdateInterfaceList(&changed, 0), GC_ERR_ERROR);
    EXPECT_TRUE(Ids().empty());
}

}  // namespace
