// The GigE interface module over a simulated HAL: device lists, arrival and removal, action
// commands, power over Ethernet and address correction.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "gentl/src/gentl/devicegev.h"
#include "gentl/src/gentl/devicegevbasic.h"
#include "gentl/src/gentl/handles.h"
#include "gentl/src/gentl/interfacegev.h"
#include "tests/unit/ifaces/fakehal.h"
#include "tests/unit/ifaces/ifacetest.h"

using namespace GenTL;
using ifacetest::FakeCamera;
using ifacetest::FakeHal;
using ifacetest::LastErrorMessage;

namespace {

// Runs InterfaceGev over the simulated HAL. A test sets adapters, cameras and status codes in hal,
// and Update() makes the interface list the cameras and build a device module for those on its
// adapter. The outcome is then read from the device list, from handles and events, or from what
// hal recorded. The adapter must be in place before MakeInterface(), and changes to the power
// adapters take effect through a newly made interface. TearDown destroys the interface and expects
// every record, camera handle and registration to have come back.
constexpr const char* kName = "MAC_0a0b0c0d0e0f";
// The same address as in kName with the first byte least significant: 0a:0b:0c:0d:0e:0f becomes
// 0x0f0e0d0c0b0a.
constexpr uint64_t kMac = 0x0f0e0d0c0b0aull;

// Makes a camera that by default sits on the fixture's adapter with a compatible driver, the right
// subnet and no updater mode; tests change single fields from there. The hardware address takes
// over the last byte of the IP address, so 0xC0A80111 gives macLow 0xCD000011, and cameras
// differing in that byte differ in both addresses.
FakeCamera Camera(const std::string& serial, uint32_t address, const std::string& on = kName) {
    FakeCamera c;
    c.interfaceName = on;
    c.serial = serial;
    c.address = address;
    c.mask = 0xFFFFFF00;
    c.gateway = 0xC0A80101;
    c.macHigh = 0x00AB;
    c.macLow = 0xCD000000 | (address & 0xFF);
    c.controlPort = 0x7210;
    return c;
}

struct GevIface : ::testing::Test {
    // Declared first, so the settings folder is redirected before an interface is built and
    // restored after the interface is gone.
    ifacetest::ScopedAppData appData;
    FakeHal& hal = FakeHal::Reset();
    std::shared_ptr<InterfaceGev> iface;

    void SetUp() override {
        ClearLastError();
        hal.adapters = {{kName, true, 0xC0A80102, 0xFFFFFF00, kMac}};
        iface = hal.MakeInterface();
    }
    void TearDown() override {
        // The interface has to go before the count, because it and its device modules hold records
        // and handles while they live.
        iface.reset();
        EXPECT_EQ(hal.LiveRecords(), 0);
    }
    bool8_t Update(int32_t expected = GC_ERR_SUCCESS) {
        // 7 is neither answer, so a returned 0 or 1 was written by the call, also when the update
        // fails.
        bool8_t changed = 7;
        EXPECT_EQ(iface->UpdateDeviceList(&changed, 0), expected);
        return changed;
    }
    std::vector<std::string> Ids() {
        std::vector<std::string> ids;
        for (const auto& d : iface->GetDevices()) {
            ids.push_back(d->GetID());
        }
        return ids;
    }
};

TEST_F(GevIface, TakesTheAdapterAddressesAndItsPowerRecord) {
    EXPECT_EQ(iface->GetIPAddress(), 0xC0A80102u);
    EXPECT_EQ(iface->GetSubnetMask(), 0xFFFFFF00u);
    EXPECT_EQ(iface->GetMACAddress(), kMac);
    EXPECT_FALSE(iface->IsPOESupported());
    EXPECT_FALSE(iface->GetPOEStatus());
    // Without a power record there is nothing to switch, and the request is refused as a bad
    // parameter.
    EXPECT_EQ(iface->SetPOEStatus(1), GC_ERR_INVALID_PARAMETER);
    EXPECT_FALSE(iface->GetXmlData().GetUrl().empty());

    // Of the host's power adapters the interface keeps the one with its hardware address.
    iface.reset();
    // Only the middle entry has the bytes of kMac. One live record afterwards means that the
    // records of the other two were not kept.
    hal.poeAdapters = {{{1, 2, 3, 4, 5, 6}, false}, {{0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f}, true}, {{9}, false}};
    iface = hal.MakeInterface();
    EXPECT_EQ(hal.poeRecords.size(), 1u);
    EXPECT_TRUE(iface->IsPOESupported());
    EXPECT_TRUE(iface->GetPOEStatus());
    ASSERT_EQ(iface->SetPOEStatus(0), GC_ERR_SUCCESS);
    EXPECT_FALSE(iface->GetPOEStatus());
    hal.powerStatus = HAL_FAILED;
    EXPECT_EQ(iface->SetPOEStatus(1), GC_ERR_ERROR);
    // The failed attempt to switch on had reached the HAL too, so both requests are recorded in
    // order.
    EXPECT_EQ(hal.powerSwitches, (std::vector<bool>{false, true}));

    // An adapter without an address: all three fields 0.
    iface.reset();
    hal.adapters[0].hasAddress = false;
    hal.adapters[0].mac = 0;
    hal.poeAdapters.clear();
    iface = hal.MakeInterface();
    EXPECT_EQ(iface->GetIPAddress(), 0u);
    EXPECT_EQ(iface->GetMACAddress(), 0u);
}

// One camera for each way the choice between a full and a basic device can go, plus one on another
// adapter, "900", which must not appear in the list.
TEST_F(GevIface, EachCameraBecomesTheDeviceItsStateCallsFor) {
    std::vector<FakeCamera> cameras = {Camera("101", 0xC0A80111), Camera("102", 0xC0A80112),
                                       Camera("103", 0xC0A80113), Camera("104", 0xC0A80114),
                                       Camera("105", 0xC0A80115), Camera("106", 0xC0A80116),
                                       Camera("900", 0x0A000009, "MAC_000000000009")};
    cameras[1].driverStatus = 36;                  // incompatible driver
    cameras[2].driverStatus = HAL_NOT_SUPPORTED;   // counts as compatible
    cameras[3].wrongSubnet = 1;
    cameras[3].updater = 1;                        // not asked: the subnet decided
    cameras[4].updater = 1;
    cameras[5].updaterStatus = HAL_FAILED;         // updater state unknown: treated as updater
    hal.cameras = cameras;
    EXPECT_EQ(Update(), 1);
    ASSERT_EQ(Ids(), (std::vector<std::string>{"101", "102", "103", "104", "105", "106"}));

    // A basic device reports its driver as not compatible whatever made it basic.
    struct Expect {
        bool basic, compatible, wrongSubnet, updater;
    };
    // One row per listed camera, in the same order. The fourth, "104", has its updater flag set
    // but reports false, because the wrong subnet had already made it basic.
    const Expect expected[] = {{false, true, false, false}, {true, false, false, false}, {false, true, false, false},
                               {true, false, true, false},  {true, false, false, true},  {true, false, false, true}};
    const auto devices = iface->GetDevices();
    for (size_t i = 0; i < devices.size(); ++i) {
        SCOPED_TRACE(devices[i]->GetID());
        // A basic device is a DeviceGev as well, so this cast succeeds for both kinds and the
        // second cast tells them apart.
        auto* gev = dynamic_cast<DeviceGev*>(devices[i].get());
        ASSERT_NE(gev, nullptr);
        EXPECT_EQ(dynamic_cast<DeviceGevBasic*>(gev) != nullptr, expected[i].basic);
        EXPECT_EQ(gev->GetIsDriverCompatible() != 0, expected[i].compatible);
        EXPECT_EQ(gev->GetIsWrongSubnet() != 0, expected[i].wrongSubnet);
        EXPECT_EQ(gev->GetIsUpdaterMode() != 0, expected[i].updater);
        // The index fits both lists because the camera left out is the last one.
        EXPECT_EQ(gev->GetIPAddress(), cameras[i].address);
    }
    uint32_t n = 0;
    ASSERT_EQ(iface->GetNumDevices(&n), GC_ERR_SUCCESS);
    EXPECT_EQ(n, 6u);
}

TEST_F(GevIface, ChangedFlagComparesIdAddressAndControlPort) {
    hal.cameras = {Camera("201", 0xC0A80121), Camera("202", 0xC0A80122)};
    EXPECT_EQ(Update(), 1);
    // Keeping the old modules alive matters: a freed one could give its memory to a new module,
    // and the pointer comparison below would prove nothing.
    const auto firstModules = iface->GetDevices();
    EXPECT_EQ(Update(), 0);  // same cameras, although every module was made anew
    EXPECT_NE(iface->GetDevices()[0], firstModules[0]);

    std::swap(hal.cameras[0], hal.cameras[1]);  // order does not matter
    EXPECT_EQ(Update(), 0);
    // From here one property changes at a time, and each update compares with the list left by the
    // one before.
    hal.cameras[0].address = 0xC0A80199;
    EXPECT_EQ(Update(), 1);
    hal.cameras[0].controlPort = 0x7310;
    EXPECT_EQ(Update(), 1);
    hal.cameras.push_back(Camera("203", 0xC0A80123));
    EXPECT_EQ(Update(), 1);
    hal.cameras.clear();
    EXPECT_EQ(Update(), 1);
    EXPECT_TRUE(Ids().empty());
    // Going from one empty list to another is no change, whereas emptying a filled list was.
    EXPECT_EQ(Update(), 0);
    // A caller that does not ask whether the list changed gets it updated all the same.
    hal.cameras.push_back(Camera("204", 0xC0A80124));
    EXPECT_EQ(iface->UpdateDeviceList(nullptr, 0), GC_ERR_SUCCESS);
    EXPECT_EQ(Ids(), (std::vector<std::string>{"204"}));
    // The call with a null flag has stored the new list, so there is no difference left to report.
    EXPECT_EQ(Update(), 0);
}

TEST_F(GevIface, AFailedCameraListingIsAFailureAndKeepsTheList) {
    hal.cameras = {Camera("301", 0xC0A80131)};
    EXPECT_EQ(Update(), 1);
    hal.cameraListStatus = HAL_BUFFER_TOO_SMALL;
    // The HAL code comes back as its GenTL counterpart, and the changed flag is written as 0 even
    // though the call fails.
    EXPECT_EQ(Update(GC_ERR_BUFFER_TOO_SMALL), 0);
    EXPECT_EQ(LastErrorMessage(), "Error getting GigE cameras");
    EXPECT_EQ(Ids(), (std::vector<std::string>{"301"}));
    hal.cameraListStatus = HAL_OK;
    // The listing works again and is compared with the list that was kept, so the same camera is
    // no change.
    EXPECT_EQ(Update(), 0);
}

TEST_F(GevIface, AnOpenDeviceOutlivesTheListThatMadeIt) {
    hal.cameras = {Camera("401", 0xC0A80141)};
    Update();
    DEV_HANDLE h = nullptr;
    ASSERT_EQ(iface->OpenDevice("401", DEVICE_ACCESS_NONE, &h), GC_ERR_SUCCESS);
    // This shared pointer keeps the module alive beyond the list and the handle, until the test
    // body ends and before TearDown counts.
    const auto opened = FindHandle(h)->module;
    Update();
    EXPECT_NE(iface->GetDevices()[0], opened);  // the list holds a new module under the same ID
    EXPECT_EQ(Ids(), (std::vector<std::string>{"401"}));
    EXPECT_STREQ(std::static_pointer_cast<Device>(opened)->GetID(), "401");
    // One handle belongs to the opened module and one to the module that replaced it in the list.
    EXPECT_EQ(hal.liveCameraHandles, 2);
    std::static_pointer_cast<Device>(opened)->Close();
    DeleteHandle(h);
}

// Reads a little-endian 32-bit value. The top byte is widened to unsigned before the shift, since
// a byte of 0x80 or more shifted by 24 does not fit a signed int; 4000000000 is 0xEE6B2800 and has
// such a byte.
uint32_t Le32(const unsigned char* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

TEST_F(GevIface, ArrivalsOfThisAdapterAndRemovalsOfListedDevicesAreQueued) {
    ASSERT_EQ(GCInitLib(), GC_ERR_SUCCESS);
    // 4000000000 is above the signed 32-bit maximum of 2147483647, so a serial read as a signed
    // number would not be matched.
    hal.cameras = {Camera("501", 0xC0A80151), Camera("4000000000", 0xC0A80152)};
    // The list must be filled before the events come, because removals are looked up in it.
    Update();
    EVENT_HANDLE event = nullptr;
    ASSERT_EQ(iface->RegisterEvent(EVENT_INTERFACE_ARRIVAL_REMOVAL, &event), GC_ERR_SUCCESS);
    ASSERT_EQ(hal.registrations.size(), 1u);

    hal.DeliverBusEvent(HAL_BUS_EVENT_ARRIVAL, 777, "MAC_000000000009");  // another adapter
    hal.DeliverBusEvent(HAL_BUS_EVENT_REMOVAL, 502, kName);               // not listed
    hal.DeliverBusEvent(HAL_BUS_EVENT_BUS_ERROR, 501, kName);
    // An arrival needs no entry in the list: it is queued because the adapter matches.
    hal.DeliverBusEvent(HAL_BUS_EVENT_ARRIVAL, 778, kName);
    hal.DeliverBusEvent(HAL_BUS_EVENT_REMOVAL, 501, "MAC_000000000009");  // removal: found by serial
    hal.DeliverBusEvent(HAL_BUS_EVENT_REMOVAL, 4000000000ull, kName);

    unsigned char out[24];
    size_t size = 24;
    struct Notice {
        uint32_t kind;
        uint64_t serial;
    };
    // Three of the six events remain, in the order of delivery. Kind 0 is an arrival and 1 a
    // removal; the kind lies at offset 0 of the 24 bytes and the 64-bit serial at offset 16.
    for (const Notice& n : {Notice{0, 778}, Notice{1, 501}, Notice{1, 4000000000ull}}) {
        ASSERT_EQ(EventGetData(event, out, &size, 0), GC_ERR_SUCCESS);
        EXPECT_EQ(Le32(out), n.kind);
        EXPECT_EQ(Le32(out + 16) | uint64_t(Le32(out + 20)) << 32, n.serial);
    }
    // The queue is empty now, which shows that the other three events were dropped. A timeout of 0
    // returns without waiting.
    EXPECT_EQ(EventGetData(event, out, &size, 0), GC_ERR_TIMEOUT);

    ASSERT_EQ(iface->UnregisterEvent(EVENT_INTERFACE_ARRIVAL_REMOVAL), GC_ERR_SUCCESS);
    EXPECT_TRUE(hal.registrations.empty());
    EXPECT_EQ(iface->UnregisterEvent(EVENT_INTERFACE_ARRIVAL_REMOVAL), GC_ERR_INVALID_PARAMETER);  // none open
    GCCloseLib();
}

TEST_F(GevIface, RegistrationFailuresAndTheRegistrationAtDestruction) {
    hal.openStatus = HAL_FAILED;
    EVENT_HANDLE event = nullptr;
    EXPECT_EQ(iface->RegisterEvent(EVENT_INTERFACE_ARRIVAL_REMOVAL, &event), GC_ERR_ERROR);
    EXPECT_EQ(event, nullptr);
    hal.openStatus = HAL_OK;

    // A failing close still releases the registration; the event stays registered.
    ASSERT_EQ(iface->RegisterEvent(EVENT_INTERFACE_ARRIVAL_REMOVAL, &event), GC_ERR_SUCCESS);
    hal.closeStatus = HAL_FAILED;
    EXPECT_EQ(iface->UnregisterEvent(EVENT_INTERFACE_ARRIVAL_REMOVAL), GC_ERR_ERROR);
    EXPECT_TRUE(hal.registrations.empty());
    EXPECT_TRUE(FindHandle(event));
    hal.closeStatus = HAL_OK;
    // The registration went with the failed close, so a second attempt finds none to close, even
    // though closing would work again.
    EXPECT_EQ(iface->UnregisterEvent(EVENT_INTERFACE_ARRIVAL_REMOVAL), GC_ERR_INVALID_PARAMETER);

    // An interface destroyed with its event registered closes the registration first.
    iface = hal.MakeInterface();
    ASSERT_EQ(iface->RegisterEvent(EVENT_INTERFACE_ARRIVAL_REMOVAL, &event), GC_ERR_SUCCESS);
    iface.reset();
    EXPECT_TRUE(hal.registrations.empty());
    EXPECT_FALSE(FindHandle(event));
    hal.DeliverBusEvent(HAL_BUS_EVENT_ARRIVAL, 1, kName);  // reaches nobody
}

TEST_F(GevIface, ActionCommandsGoToTheHalWithThisAdapter) {
    // Three devices answer but the caller has room for two, so the count stays at 2. The addresses
    // have their first byte least significant: 0x0B01A8C0 is 192.168.1.11.
    hal.actionAcks = {{0x0B01A8C0, 0}, {0x0C01A8C0, 0x8006}, {0x0D01A8C0, 0}};
    GCActionCommandResult results[2] = {};
    uint32_t count = 2;
    // The action time needs more than 32 bits, so losing its upper part on the way would show
    // below.
    ASSERT_EQ(iface->SendActionCommand(0x11, 0x22, 0x33, 0x4455667788ull, &count, results), GC_ERR_SUCCESS);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(results[1].DeviceAddress, 0x0C01A8C0u);
    EXPECT_EQ(results[1].Status, 0x8006u);
    ASSERT_EQ(hal.actions.size(), 1u);
    EXPECT_EQ(hal.actions[0].interfaceName, kName);
    EXPECT_EQ(hal.actions[0].deviceKey, 0x11u);
    EXPECT_EQ(hal.actions[0].groupKey, 0x22u);
    EXPECT_EQ(hal.actions[0].groupMask, 0x33u);
    EXPECT_EQ(hal.actions[0].actionTime, 0x4455667788ull);

    // Count and results are optional, and a missing count reaches the HAL as missing.
    ASSERT_EQ(iface->SendActionCommand(1, 2, 3, 0, nullptr, nullptr), GC_ERR_SUCCESS);
    EXPECT_FALSE(hal.actions[1].hadCount);

    hal.actionStatus = HAL_FAILED;
    EXPECT_EQ(iface->SendActionCommand(1, 2, 3, 0, &count, results), GC_ERR_ERROR);
    EXPECT_EQ(LastErrorMessage(), std::string("Error sending Action Command on ") + kName);
}

TEST_F(GevIface, AutoForceIpTriesEveryDeviceAndReportsEachFailure) {
    // The first three serials cannot be used: one is empty, one is not a number, and 4294967296 is
    // one more than 32 bits can hold. Only 601 and 602 can reach the HAL.
    hal.cameras = {Camera("", 0xC0A80A0B), Camera("12ab", 0xC0A80A0C), Camera("4294967296", 0xC0A80A0D),
                   Camera("601", 0xC0A80A0E), Camera("602", 0xC0A80A0F)};
    // The HAL refuses every attempt, so finding 602 after 601 below proves that a failure does not
    // end the loop.
    hal.forceIpStatus = HAL_TIMEOUT;
    iface->AutoForceIp();
    EXPECT_EQ(hal.forcedSerials, (std::vector<uint32_t>{601, 602}));
    const auto errors = GetLastErrors();
    std::vector<std::string> messages;
    for (const auto& e : errors) {
        // The error list may also hold records of other functions, so just those written under
        // this function name are kept.
        if (e.GetFunction() == "GenTL::InterfaceGev::AutoForceIp") {
            messages.push_back(e.GetMessage());
        }
    }
    // Five cameras give five messages in camera order, whether the serial was unusable or the HAL
    // failed.
    ASSERT_EQ(messages.size(), 5u);
    // Without a serial the device is named by its address: 0xC0A80A0B is printed as 192.168.10.11.
    EXPECT_EQ(messages[0],
              "Unable to force new IP to device with address 192.168.10.11 due to missing serial number. Please "
              "manually correct the IP Address of the associated network adapter.");
    EXPECT_NE(messages[1].find("12ab"), std::string::npos);
    EXPECT_NE(messages[2].find("4294967296"), std::string::npos);
    EXPECT_EQ(messages[3], "Error auto forcing IP for device serial 601");
    EXPECT_TRUE(Ids().empty());  // the interface's own lists are not touched
    // Camera handles opened along the way have been returned by the time the call ends.
    EXPECT_EQ(hal.liveCameraHandles, 0);
}

}  // namespace
