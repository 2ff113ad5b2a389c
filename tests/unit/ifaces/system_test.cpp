// The system module over a simulated HAL: start and stop, the interface list and the TL
// operations on it.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "gentl/src/gentl/handles.h"
#include "gentl/src/gentl/interfacegev.h"
#include "gentl/src/gentl/system.h"
#include "tests/unit/ifaces/fakehal.h"
#include "tests/unit/ifaces/ifacetest.h"
#include "tests/unit/ifaces/systemtest.h"

using namespace GenTL;
using ifacetest::FakeAdapter;
using ifacetest::FakeHal;
using ifacetest::LastErrorMessage;

namespace {

// The last field is the hardware address as a number, first byte lowest, so 0x010000000002 belongs
// to the name ending in 020000000001. The flag after the name tells whether the adapter has an
// address.
const FakeAdapter kFirst{"MAC_020000000001", true, 0xC0A80101, 0xFFFFFF00, 0x010000000002};
const FakeAdapter kNoAddress{"MAC_020000000002", false, 0, 0, 0x020000000002};
const FakeAdapter kThird{"MAC_020000000003", true, 0x0A000001, 0xFF000000, 0x030000000002};

// The HAL is reset when the fixture is constructed, before SetUp creates the System. The order
// matters because constructing a System already calls the HAL, and those calls are recorded.
struct SystemModule : ifacetest::SystemTest {
    FakeHal& hal = FakeHal::Reset();

    void SetUp() override {
        ClearLastError();
        system = std::make_unique<System>();
    }
    // The system goes first, since the interfaces it holds own HAL records; counting earlier would
    // report records that are still in use.
    void TearDown() override {
        system.reset();
        EXPECT_EQ(hal.LiveRecords(), 0);
    }

    // Gets at the interface object behind an ID by opening it, taking the module from the handle,
    // then closing it and deleting the handle. The returned pointer keeps the object alive for its
    // getters. An ID that cannot be opened gives null.
    std::shared_ptr<InterfaceGev> Gev(const std::string& id) {
        IF_HANDLE h = nullptr;
        if (system->OpenInterface(id.c_str(), &h) != GC_ERR_SUCCESS) {
            return nullptr;
        }
        auto iface = std::dynamic_pointer_cast<InterfaceGev>(FindHandle(h)->module);
        iface->Close();
        DeleteHandle(h);
        return iface;
    }
};

TEST_F(SystemModule, StartsAndStopsTheHalOnceEach) {
    // The order is part of the check: sockets come up before the HAL, and at the end the HAL stops
    // before the sockets are cleaned up.
    EXPECT_EQ(hal.calls, (std::vector<std::string>{"sockets", "init"}));
    system.reset();
    EXPECT_EQ(hal.calls, (std::vector<std::string>{"sockets", "init", "deinit", "cleanup"}));

    hal.socketStatus = HAL_FAILED;  // logged; the HAL starts all the same
    hal.calls.clear();
    system = std::make_unique<System>();
    EXPECT_EQ(hal.calls, (std::vector<std::string>{"sockets", "init"}));
    // A constructor returns no status, so the socket failure can only be seen in the last error.
    EXPECT_EQ(LastErrorMessage(), "Error initializing GigE library");
    EXPECT_EQ(GetLastErrors().back().GetCode(), GC_ERR_ERROR);
}

TEST_F(SystemModule, FirstListingMakesOneInterfacePerAdapterWithAnAddress) {
    // Starts at 9 so that the zero must come from the call.
    uint32_t n = 9;
    ASSERT_EQ(system->GetNumInterfaces(&n), GC_ERR_SUCCESS);
    EXPECT_EQ(n, 0u);

    // The adapter without an address sits in the middle, so skipping it shows in the numbering of
    // the one after it.
    hal.adapters = {kFirst, kNoAddress, kThird};
    bool8_t changed = 0;
    ASSERT_EQ(system->UpdateInterfaceList(&changed, 0), GC_ERR_SUCCESS);
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(Ids(), (std::vector<std::string>{"MAC_020000000001", "MAC_020000000003"}));
    // The display name keeps the HAL's position, so the skipped adapter leaves a gap.
    EXPECT_EQ(Info("MAC_020000000001", INTERFACE_INFO_DISPLAYNAME), "GEV Interface 0");
    EXPECT_EQ(Info("MAC_020000000003", INTERFACE_INFO_DISPLAYNAME), "GEV Interface 2");
    EXPECT_EQ(Info("MAC_020000000003", INTERFACE_INFO_TLTYPE), "GEV");
    EXPECT_EQ(hal.entries.size(), 2u);  // the skipped adapter's record came back at once

    // The address, mask and hardware address are taken from the HAL's listing and can be read
    // without keeping the interface open.
    auto third = Gev("MAC_020000000003");
    ASSERT_TRUE(third);
    EXPECT_EQ(third->GetIPAddress(), 0x0A000001u);
    EXPECT_EQ(third->GetSubnetMask(), 0xFF000000u);
    EXPECT_EQ(third->GetMACAddress(), 0x030000000002u);
}

TEST_F(SystemModule, LaterListingsRefreshAddressesAndAddNewAdapters) {
    hal.adapters = {kFirst, kThird};
    bool8_t changed = 0;
    ASSERT_EQ(system->UpdateInterfaceList(&changed, 0), GC_ERR_SUCCESS);

    // Each adapter changes in a different field, which shows that a refresh carries over both the
    // address and the mask.
    hal.adapters[0].address = 0xC0A80177;
    hal.adapters[1].mask = 0xFFFF0000;
    ASSERT_EQ(system->UpdateInterfaceList(&changed, 0), GC_ERR_SUCCESS);
    EXPECT_EQ(changed, 0);  // addresses changed, the list did not
    EXPECT_EQ(Gev("MAC_020000000001")->GetIPAddress(), 0xC0A80177u);
    EXPECT_EQ(Gev("MAC_020000000003")->GetSubnetMask(), 0xFFFF0000u);

    // An adapter that appears later joins the list, and the ones after it are refreshed too.
    FakeAdapter later{"MAC_020000000009", true, 0xAC100001, 0xFFF00000, 0x090000000002};
    // The new adapter is put between the two known ones, so positions in the HAL's list no longer
    // match those in the system's. The third adapter's new address arrives only if interfaces are
    // matched by name.
    hal.adapters = {kFirst, later, kThird};
    hal.adapters[2].address = 0x0A000063;
    ASSERT_EQ(system->UpdateInterfaceList(&changed, 0), GC_ERR_SUCCESS);
    EXPECT_EQ(changed, 1);
    // A new interface goes to the end of the list, whatever its position in the HAL, so the
    // indexes of the existing ones stay as they were.
    EXPECT_EQ(Ids(), (std::vector<std::string>{"MAC_020000000001", "MAC_020000000003", "MAC_020000000009"}));
    // Its position's name is the third adapter's already: it takes the lowest number none has.
    EXPECT_EQ(Info("MAC_020000000003", INTERFACE_INFO_DISPLAYNAME), "GEV Interface 1");
    // At position 1 the name would be "GEV Interface 1", which the third adapter has had since the
    // first listing. Numbers 0 and 1 are taken, so the new one gets 2.
    EXPECT_EQ(Info("MAC_020000000009", INTERFACE_INFO_DISPLAYNAME), "GEV Interface 2");
    EXPECT_EQ(Gev("MAC_020000000003")->GetIPAddress(), 0x0A000063u);
    // Listing the same adapters again must not add the new one twice.
    ASSERT_EQ(system->UpdateInterfaceList(&changed, 0), GC_ERR_SUCCESS);
    EXPECT_EQ(changed, 0);

    // An adapter that went away keeps its interface.
    hal.adapters = {kThird};
    ASSERT_EQ(system->UpdateInterfaceList(&changed, 0), GC_ERR_SUCCESS);
    EXPECT_EQ(Ids().size(), 3u);
}

// A host may have more adapters than one listing's first room (virtual adapters of containers and
// VLANs count too): every adapter becomes an interface, at the first listing and at later ones.
TEST_F(SystemModule, EveryAdapterIsListedHoweverManyTheHostHas) {
    // Makes distinct adapters from an index. For 44, which is 2c in hexadecimal, the name ends in
    // 2c, the address is 0x0A002C01 and the top byte of the hardware address is 0x2c. The index is
    // widened to 64 bits first because shifting a 32-bit value by 40 is undefined.
    const auto adapter = [](uint32_t i) {
        char name[32];
        std::snprintf(name, sizeof name, "MAC_0200000001%02x", i);
        return FakeAdapter{name, true, 0x0A000001 + (i << 8), 0xFFFFFF00, 0x0100000002ull | (uint64_t{i} << 40)};
    };
    for (uint32_t i = 0; i < 45; ++i) {
        hal.adapters.push_back(adapter(i));
    }
    bool8_t changed = 0;
    ASSERT_EQ(system->UpdateInterfaceList(&changed, 0), GC_ERR_SUCCESS);
    const std::vector<std::string> ids = Ids();
    ASSERT_EQ(ids.size(), 45u);
    EXPECT_EQ(ids.back(), adapter(44).name);
    EXPECT_EQ(Info(adapter(44).name, INTERFACE_INFO_DISPLAYNAME), "GEV Interface 44");
    // Each interface keeps one record, so more than 45 would mean that an attempt with too little
    // room did not return its own.
    EXPECT_EQ(hal.entries.size(), 45u) << "the records of the listings that did not fit came back";

    // The host doubles its adapters between listings, so the refresh has to cope with a longer
    // list as well as the first listing did.
    for (uint32_t i = 45; i < 90; ++i) {
        hal.adapters.push_back(adapter(i));
    }
    // An early adapter changes in the same round, to show that adding 45 new ones does not skip
    // the refresh of the known ones.
    hal.adapters[3].address = 0x0B000001;
    ASSERT_EQ(system->UpdateInterfaceList(&changed, 0), GC_ERR_SUCCESS);
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(Ids().size(), 90u);
    EXPECT_EQ(Gev(adapter(3).name)->GetIPAddress(), 0x0B000001u);
    // The new adapters follow the old ones, so each position's number is still free and the names
    // run on to 89.
    EXPECT_EQ(Info(adapter(89).name, INTERFACE_INFO_DISPLAYNAME), "GEV Interface 89");
}

TEST_F(SystemModule, AdaptersSharingAHardwareAddressKeepTheirOwnAddresses) {
    // Two adapters with one hardware address (a VLAN beside its parent) get distinct names.
    hal.adapters = {{"MAC_0a0000000001", true, 0xC0A80101, 0xFFFFFF00, 1},
                    {"MAC_0a00000000011", true, 0xC0A80201, 0xFFFFFF00, 1}};
    bool8_t changed = 0;
    ASSERT_EQ(system->UpdateInterfaceList(&changed, 0), GC_ERR_SUCCESS);
    // Only the second adapter changes. Matching by hardware address could not tell the two apart,
    // and since the first name is also the beginning of the second, the match has to use the whole
    // name.
    hal.adapters[1].address = 0xC0A80202;
    ASSERT_EQ(system->UpdateInterfaceList(&changed, 0), GC_ERR_SUCCESS);
    EXPECT_EQ(Gev("MAC_0a0000000001")->GetIPAddress(), 0xC0A80101u);
    EXPECT_EQ(Gev("MAC_0a00000000011")->GetIPAddress(), 0xC0A80202u);
}

TEST_F(SystemModule, EmptyHostAndListingFailures) {
    // Starts at 7, so the zero shows that the flag is written even when there is nothing to list.
    bool8_t changed = 7;
    ASSERT_EQ(system->UpdateInterfaceList(&changed, 0), GC_ERR_SUCCESS);
    EXPECT_EQ(changed, 0);
    EXPECT_EQ(system->UpdateInterfaceList(nullptr, 0), GC_ERR_INVALID_PARAMETER);

    hal.adapters = {kFirst, kThird};
    hal.listStatus = HAL_BUFFER_TOO_SMALL;  // a HAL that never finds room enough for its adapters
    // The attempts to find enough room have to end at some point, and the HAL's status then
    // reaches the caller as the matching error.
    EXPECT_EQ(system->UpdateInterfaceList(&changed, 0), GC_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(LastErrorMessage(), "Error initializing interfaces");
    // A failed listing leaves nothing behind: the records are given back and no interface is
    // added.
    EXPECT_TRUE(hal.entries.empty());
    EXPECT_TRUE(Ids().empty());

    hal.listStatus = HAL_FAILED;
    EXPECT_EQ(system->UpdateInterfaceList(&changed, 0), GC_ERR_ERROR);

    hal.listStatus = HAL_OK;  // the next call enumerates again
    ASSERT_EQ(system->UpdateInterfaceList(&changed, 0), GC_ERR_SUCCESS);
    EXPECT_EQ(changed, 1);
    // Once a listing has succeeded, a failure is reported as a refresh error with a different
    // message, and the two known interfaces stay in the list.
    hal.listStatus = HAL_FAILED;
    EXPECT_EQ(system->UpdateInterfaceList(&changed, 0), GC_ERR_ERROR);
    EXPECT_EQ(LastErrorMessage(), "Error refreshing interfaces");
    EXPECT_EQ(Ids().size(), 2u);
}

TEST_F(SystemModule, InterfaceIdsAndLookups) {
    hal.adapters = {kFirst};
    bool8_t changed = 0;
    ASSERT_EQ(system->UpdateInterfaceList(&changed, 0), GC_ERR_SUCCESS);

    size_t size = 0;
    // A null buffer asks for the size alone: 16 characters and the terminator make 17. One byte
    // less is refused below.
    ASSERT_EQ(system->GetInterfaceID(0, nullptr, &size), GC_ERR_SUCCESS);
    EXPECT_EQ(size, 17u);
    char id[17];
    size = 16;
    EXPECT_EQ(system->GetInterfaceID(0, id, &size), GC_ERR_INVALID_BUFFER);
    size = 17;
    ASSERT_EQ(system->GetInterfaceID(0, id, &size), GC_ERR_SUCCESS);
    EXPECT_STREQ(id, "MAC_020000000001");
    // The size is enough at this point, so the index past the only interface is what fails.
    EXPECT_EQ(system->GetInterfaceID(1, id, &size), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(system->GetInterfaceID(0, id, nullptr), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(system->GetNumInterfaces(nullptr), GC_ERR_INVALID_PARAMETER);

    INFO_DATATYPE type = 0;
    char text[32];
    size = sizeof text;
    // The type pointer is required even when the buffer and size are valid.
    EXPECT_EQ(system->GetInterfaceInfo("MAC_020000000001", INTERFACE_INFO_ID, nullptr, text, &size),
              GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(system->GetInterfaceInfo(nullptr, INTERFACE_INFO_ID, &type, text, &size), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(system->GetInterfaceInfo("MAC_020000000001", 9, &type, text, &size), GC_ERR_INVALID_PARAMETER);
    // IDs are compared with regard to case, and the message repeats the ID as the caller gave it.
    EXPECT_EQ(system->GetInterfaceInfo("mac_020000000001", INTERFACE_INFO_ID, &type, text, &size), GC_ERR_INVALID_ID);
    EXPECT_EQ(LastErrorMessage(), "Error fetching interface based on interface ID mac_020000000001");

    IF_HANDLE h = nullptr;
    // One digit short of a real ID: the beginning of a name is not enough to open it.
    EXPECT_EQ(system->OpenInterface("MAC_02000000000", &h), GC_ERR_INVALID_ID);
    EXPECT_EQ(system->OpenInterface(nullptr, &h), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(system->OpenInterface("MAC_020000000001", nullptr), GC_ERR_INVALID_PARAMETER);
    // The failed opens above that were given this handle must have left it null.
    EXPECT_EQ(h, nullptr);

    // The unary plus turns each lambda into a plain function pointer, giving them one common type
    // for the loop. The null arguments show that these port calls answer "not implemented" before
    // any argument check.
    for (auto call : {+[](System& s) { return s.GetPortURL(nullptr, nullptr); },
                      +[](System& s) { return s.GetNumPortURLs(nullptr); },
                      +[](System& s) { return s.ReadPort(0, nullptr, nullptr); },
                      +[](System& s) { return s.WritePort(0, nullptr, nullptr); },
                      +[](System& s) { return s.GetPortURLInfo(0, 0, nullptr, nullptr, nullptr); },
                      +[](System& s) { return s.GetPortInfo(0, nullptr, nullptr, nullptr); }}) {
        EXPECT_EQ(call(*system), GC_ERR_NOT_IMPLEMENTED);
    }
}

TEST_F(SystemModule, CloseRefusesWhileAnInterfaceIsHeldAndDropsTheRest) {
    hal.adapters = {kFirst, kThird};
    bool8_t changed = 0;
    ASSERT_EQ(system->UpdateInterfaceList(&changed, 0), GC_ERR_SUCCESS);
    IF_HANDLE first = nullptr;
    IF_HANDLE again = nullptr;
    ASSERT_EQ(system->OpenInterface("MAC_020000000001", &first), GC_ERR_SUCCESS);
    ASSERT_EQ(system->OpenInterface("MAC_020000000001", &again), GC_ERR_SUCCESS);
    EXPECT_NE(first, again);  // every open gives a new handle

    // Close is not all or nothing: the interface in use makes it fail, while the other one is
    // closed and dropped all the same. A later call has only the remaining one to deal with.
    EXPECT_EQ(system->Close(), GC_ERR_RESOURCE_IN_USE);
    EXPECT_EQ(LastErrorMessage(), "Unable to close one of the interfaces.");
    EXPECT_EQ(Ids(), (std::vector<std::string>{"MAC_020000000001"}));  // the last one was dropped

    auto iface = FindHandle(first)->module;
    // One Close is enough although the interface was opened twice. Both handles and the local
    // pointer are then released, so the test no longer holds the interface when the system closes.
    ASSERT_EQ(std::static_pointer_cast<Interface>(iface)->Close(), GC_ERR_SUCCESS);
    DeleteHandle(first);
    DeleteHandle(again);
    iface.reset();
    EXPECT_EQ(system->Close(), GC_ERR_SUCCESS);
    EXPECT_TRUE(Ids().empty());
    EXPECT_EQ(hal.LiveRecords(), 0);
}

TEST_F(SystemModule, EventsEndBeforeTheHalStops) {
    hal.adapters = {kFirst};
    bool8_t changed = 0;
    ASSERT_EQ(system->UpdateInterfaceList(&changed, 0), GC_ERR_SUCCESS);
    IF_HANDLE h = nullptr;
    ASSERT_EQ(system->OpenInterface("MAC_020000000001", &h), GC_ERR_SUCCESS);
    auto iface = std::static_pointer_cast<Interface>(FindHandle(h)->module);
    EVENT_HANDLE event = nullptr;
    ASSERT_EQ(iface->RegisterEvent(EVENT_INTERFACE_ARRIVAL_REMOVAL, &event), GC_ERR_SUCCESS);
    // The event has its counterpart in the HAL, which must be gone before the HAL is stopped.
    ASSERT_EQ(hal.registrations.size(), 1u);

    // The consumer left the interface open and its event registered.
    hal.calls.clear();
    iface->Close();
    system.reset();
    // The registration is closed before the HAL stops, and the HAL before the sockets. The exact
    // list also rules out a second close.
    EXPECT_EQ(hal.calls, (std::vector<std::string>{"close", "deinit", "cleanup"}));
    EXPECT_TRUE(hal.registrations.empty());
    // The event's handle is no longer found, although the test did not delete it. The interface's
    // handle is different: it outlives the system, and the test deletes it itself.
    EXPECT_FALSE(FindHandle(event));
    DeleteHandle(h);
}

}  // namespace
