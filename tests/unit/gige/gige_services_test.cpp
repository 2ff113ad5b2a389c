// GigE services that reach the platform layer, against its simulated backend: the adapter list,
// power over Ethernet, the filter-driver probes, and bus events through the dispatcher.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "hal/include/HalGigE.h"
#include "hal/src/GigECamera.h"
#include "hal/src/brdlnx.h"
#include "hal/src/byteorder.h"
#include "platform/Settings.h"
#include "platform/sim/SimPlatform.h"

using tess::platform::Adapter;
using tess::platform::sim::ScriptedDevice;
using tess::platform::sim::SimPlatform;
using tess::platform::sim::SimPowerControl;

namespace {

// Both vectors come by value, so callers can pass braced lists and they are moved on; an empty ips
// makes an adapter without an IPv4 address.
Adapter MakeAdapter(const char* name, uint32_t index, std::vector<uint8_t> mac,
                    std::vector<tess::platform::AdapterAddress> ips)
{
    Adapter a;
    a.name = name;
    a.index = index;
    a.hardwareAddress = std::move(mac);
    a.ipv4 = std::move(ips);
    return a;
}

// Each test gets a fresh simulated platform, so adapters, devices and power ports set up in one do
// not reach the next. The camera list in GigEGlobal() belongs to the process and is not reset
// here: tests that add cameras clear it themselves.
class GigEServices : public ::testing::Test {
protected:
    SimPlatform sim;
    // Declared after sim because it refers to it; members are destroyed in reverse order, so the
    // installation ends while sim still exists.
    SimPlatform::Installed installed{sim};
};

}  // namespace

TEST_F(GigEServices, AdaptersAreListedWithUniqueTextsAddressesAndHardwareAddresses)
{
    // Two adapters carry this address, which makes their MAC_ texts collide; the second is told
    // apart by an appended "1".
    const std::vector<uint8_t> shared = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    sim.adapters.Set({MakeAdapter("eth0", 2, shared, {{0x0A010001, 0xFFFFFF00}}),
                      MakeAdapter("eth1", 3, shared, {{0x0A020001, 0xFFFF0000}, {0x0A020101, 0xFFFFFF00}}),
                      MakeAdapter("eth2", 4, {0x02, 0, 0, 0, 0, 0x09}, {})});
    GigEInterfaceEntry* entries[3] = {};
    // In and out: the room in the array going in, the number of entries written coming out.
    uint32_t count = 3;
    ASSERT_EQ(HAL_GigEGetInterfaces(entries, &count), HAL_OK);
    ASSERT_EQ(count, 3u);
    std::string name;
    ASSERT_EQ(HAL_GigEGetInterfaceName(entries[0], &name), HAL_OK);
    EXPECT_EQ(name, "MAC_021122334455");
    ASSERT_EQ(HAL_GigEGetInterfaceName(entries[1], &name), HAL_OK);
    EXPECT_EQ(name, "MAC_0211223344551");
    uint32_t ip = 0, mask = 0;
    uint64_t mac = 0;
    ASSERT_EQ(HAL_GigEGetInterfaceAddress(entries[1], &ip, &mask, &mac), HAL_OK);
    // eth1 has two addresses, and the first of them is the one reported, with its own mask.
    EXPECT_EQ(ip, 0x0A020001u);
    EXPECT_EQ(mask, 0xFFFF0000u);
    EXPECT_EQ(mac, 0x554433221102ull);  // first byte least significant
    EXPECT_EQ(HAL_GigEGetInterfaceAddress(entries[2], &ip, &mask, &mac), HAL_FAILED);
    EXPECT_EQ(mac, 0x090000000002ull);  // filled before the address is refused
    EXPECT_EQ(HAL_GigEGetInterfaceName(nullptr, &name), HAL_INVALID_HANDLE);
    for (auto* e : entries)
        EXPECT_EQ(HAL_GigEFreeInterface(e), HAL_OK);

    // Adapters beyond the room are reported: the room is filled and the caller told.
    GigEInterfaceEntry* one[1] = {};
    // Room for one of three adapters: the entry written is valid despite the error code, so it
    // still has to be freed below.
    count = 1;
    EXPECT_EQ(HAL_GigEGetInterfaces(one, &count), HAL_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 1u);
    ASSERT_EQ(HAL_GigEGetInterfaceName(one[0], &name), HAL_OK);
    EXPECT_EQ(name, "MAC_021122334455");
    HAL_GigEFreeInterface(one[0]);
    std::vector<Adapter> many;
    // The last byte runs from 0 to 100, so the 101 hardware addresses differ from one another.
    for (uint32_t i = 0; i < 101; ++i)
        many.push_back(MakeAdapter("veth", 10 + i, {0x02, 0, 0, 0, 1, static_cast<uint8_t>(i)}, {}));
    sim.adapters.Set(many);
    // Starts at 7 so that the 0 expected after the failure must have been written by the call.
    uint32_t counted = 7;
    EXPECT_EQ(HAL_GigECountInterfaces(&counted), HAL_FAILED);  // and frees the entries it was given
    EXPECT_EQ(counted, 0u);
    // When the enumeration itself fails nothing is listed, so count drops to 0, unlike the
    // too-small case above, where it stays at the entries filled.
    sim.adapters.FailWith(31);
    count = 1;
    EXPECT_EQ(HAL_GigEGetInterfaces(one, &count), HAL_FAILED);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(HAL_GigEGetInterfaces(nullptr, &count), HAL_INVALID_ARGUMENT);
}

TEST_F(GigEServices, PowerOverEthernetSwitchesThePortsOfTheLibrary)
{
    // The simulated device is keyed by this address; the same bytes are looked for in the adapter
    // handed back and used to ask the simulation about a port.
    const SimPowerControl::Mac mac = {0x02, 0, 0, 0, 0x10, 0x20};
    sim.power.AddDevice(mac, 4);
    std::vector<HALPoeAdapter_Data_t*> adapters;
    ASSERT_EQ(HAL_GigEGetHostControlDevices(&adapters), HAL_OK);
    ASSERT_EQ(adapters.size(), 1u);
    EXPECT_EQ(std::memcmp(adapters[0]->macAddress, mac.data(), 6), 0);
    EXPECT_STREQ(adapters[0]->name, "unknown");
    EXPECT_EQ(HAL_GigEPowerOn(adapters[0], 2), HAL_OK);
    // Asks the simulated hardware directly, so a status merely remembered by the HAL would not
    // satisfy the test.
    EXPECT_TRUE(sim.power.PortOn(mac, 2));
    EXPECT_TRUE(HAL_GigEGetPowerStatus(adapters[0], 2));
    EXPECT_FALSE(HAL_GigEGetPowerStatus(adapters[0], 1));
    EXPECT_EQ(HAL_GigEPowerOff(adapters[0], 2), HAL_OK);
    EXPECT_FALSE(sim.power.PortOn(mac, 2));
    // Port 3 fails with code 7, but the caller sees only HAL_FAILED and the port still reads as
    // off.
    sim.power.FailPort(mac, 3, 7);
    EXPECT_EQ(HAL_GigEPowerOn(adapters[0], 3), HAL_FAILED);
    EXPECT_FALSE(HAL_GigEGetPowerStatus(adapters[0], 3));
    EXPECT_EQ(HAL_GigEPowerOn(nullptr, 0), HAL_INVALID_ARGUMENT);
    // The status call returns only a truth value, so a null adapter reads the same as a port that
    // is off.
    EXPECT_FALSE(HAL_GigEGetPowerStatus(nullptr, 0));
    for (auto* a : adapters)
        HAL_GigEFreeHostControlDevice(a);
    sim.power.FailEnumeration(5);
    // The vector still holds the pointer freed in the loop above, so the failing call has to empty
    // it.
    EXPECT_EQ(HAL_GigEGetHostControlDevices(&adapters), HAL_DRIVER_IO_FAILED);
    EXPECT_TRUE(adapters.empty());
}

TEST_F(GigEServices, FilterDriverProbesNameTheDeviceThatOpens)
{
    uint32_t kind = 0;
    // No device is registered yet, so every open fails; the kind is then 10 and the call still
    // returns HAL_OK.
    EXPECT_EQ(BRDLNXIsDriverPresent(), 0u);
    EXPECT_EQ(BRDLNXGetLastError(), BRDLNX_ERROR_NO_DEVICE);
    EXPECT_EQ(BRDLNXIsLwf(), 0u);
    EXPECT_EQ(HAL_GigEGetFilterDriverKind(0, &kind), HAL_OK);
    EXPECT_EQ(kind, 10u);

    auto gige = std::make_shared<ScriptedDevice>();
    sim.devices.Register("\\\\.\\KDXGIGE", gige);
    EXPECT_EQ(BRDLNXIsDriverPresent(), 1u);
    // A successful probe also resets the last error, which the failed one before it had set to
    // BRDLNX_ERROR_NO_DEVICE.
    EXPECT_EQ(BRDLNXGetLastError(), 0u);
    EXPECT_EQ(BRDLNXIsLwf(), 0u);
    EXPECT_EQ(HAL_GigEGetFilterDriverKind(0, &kind), HAL_OK);
    EXPECT_EQ(kind, 11u);
    // LastOpen() holds the parameters of the most recent open on this device, so these checks pin
    // down how the probe opens it.
    EXPECT_TRUE(gige->LastOpen().overlapped);
    EXPECT_EQ(gige->LastOpen().access, 0x100080u);
    EXPECT_EQ(gige->LastOpen().share, 3u);

    // The first device stays registered. With both able to open, the kind goes from 11 to 13, so
    // KdxLwf takes precedence.
    sim.devices.Register("\\\\.\\KdxLwf", std::make_shared<ScriptedDevice>());
    EXPECT_EQ(BRDLNXIsLwf(), 1u);
    EXPECT_EQ(HAL_GigEGetFilterDriverKind(0, &kind), HAL_OK);
    EXPECT_EQ(kind, 13u);
    EXPECT_EQ(sim.devices.OpenHandles(), 0u);  // every probe closes what it opened
}

namespace {

// One callback's arguments, kept for checking later on the test's thread. The text is copied into
// a string, so nothing depends on the callback's pointer staying valid.
struct Received {
    HALBusEvent event;
    void* context;
    HALInterfaceType type;
    uint64_t serial;
    uint32_t a, b, c;
    std::string text;
};

// Collects events for one registration. Its address is the registration's context, so it must
// outlive that registration: tests close the interface before the receiver goes out of scope.
struct Receiver {
    std::mutex mutex;  // guards events
    std::condition_variable changed;
    std::vector<Received> events;

    // Static so that it fits a plain function pointer; the object comes back through context. The
    // text must not be null, since a std::string is built from it.
    static void Callback(HALBusEvent event, void* context, HALInterfaceType type, uint64_t serial, uint32_t a,
                         uint32_t b, uint32_t c, const char* text)
    {
        auto* self = static_cast<Receiver*>(context);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->events.push_back({event, context, type, serial, a, b, c, text});
        self->changed.notify_all();
    }
    // Waits until n events have arrived in total, not n more, and gives up with false after five
    // seconds. Events that came before the call count, because the condition is tested under the
    // lock before sleeping. More than n also passes, so exact numbers need a check of their own.
    bool WaitFor(size_t n)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(5), [&] { return events.size() >= n; });
    }
};

// Makes a record and puts it in the global camera list. The caller's pointer and the list each
// hold a share, so its use count is 2 on return. The serial must fit the acknowledge's field, and
// text must have at least 16 characters.
GigECameraPtr ListedCamera(const char* serial, const char* text)
{
    GigECameraPtr c = GigEMakeRecord();
    std::memset(c->ack.serialNumber, 0, sizeof c->ack.serialNumber);
    std::memcpy(c->ack.serialNumber, serial, std::strlen(serial));
    // Copies exactly 16 characters and no terminator: "MAC_0200000000a1" is 4 + 12 = 16 long and
    // fills them all.
    std::memcpy(c->ack.interfaceName, text, 16);
    c->interfaceText = text;
    GigEState& g = GigEGlobal();
    std::lock_guard<std::mutex> lock(g.cameraListMutex);
    g.cameras.push_back(c);
    return c;
}

}  // namespace

TEST_F(GigEServices, BusEventsReachEveryOpenRegistrationAndRemovalsOnlyForListedCameras)
{
    Receiver first, second;
    GigEBusInfo* r1 = nullptr;
    GigEBusInfo* r2 = nullptr;
    // Both registrations use the same function, so only the context tells their events apart.
    ASSERT_EQ(HAL_GigEOpenInterface(&r1, Receiver::Callback, &first), HAL_OK);
    ASSERT_EQ(HAL_GigEOpenInterface(&r2, Receiver::Callback, &second), HAL_OK);

    const GigECameraPtr cam = ListedCamera("4000000123", "MAC_0200000000a1");
    GigEPostEvent(cam, 1);
    ASSERT_TRUE(first.WaitFor(1));
    ASSERT_TRUE(second.WaitFor(1));
    {
        // The lock lives in its own block: Callback needs this mutex to record anything further.
        std::lock_guard<std::mutex> lock(first.mutex);
        const Received& e = first.events[0];
        EXPECT_EQ(e.event, HAL_BUS_EVENT_ARRIVAL);
        EXPECT_EQ(e.context, &first);
        EXPECT_EQ(e.type, HAL_INTERFACE_GIGE);
        EXPECT_EQ(e.serial, 4000000123ull);  // above 2^31, unharmed
        EXPECT_EQ(e.a + e.b + e.c, 0u);
        EXPECT_EQ(e.text, "MAC_0200000000a1");
    }

    // Closing one registration removes its own callback only.
    ASSERT_EQ(HAL_GigECloseInterface(r1), HAL_OK);
    HAL_GigEPostRemovalEvent(cam);
    HAL_GigEPostRemovalEvent(cam);  // the camera has left the list: not delivered again
    // A serial that is not a number is delivered as 0. This arrival also marks the end of the
    // sequence: had the second removal been delivered, it would stand at index 2 in place of this
    // event.
    const GigECameraPtr other = ListedCamera("NOTNUM", "MAC_0200000000b2");
    GigEPostEvent(other, 1);
    ASSERT_TRUE(second.WaitFor(3));
    {
        std::lock_guard<std::mutex> lock(second.mutex);
        EXPECT_EQ(second.events[1].event, HAL_BUS_EVENT_REMOVAL);
        EXPECT_EQ(second.events[1].serial, 4000000123ull);
        EXPECT_EQ(second.events[2].event, HAL_BUS_EVENT_ARRIVAL);
        EXPECT_EQ(second.events[2].serial, 0u);
        EXPECT_EQ(second.events.size(), 3u);
    }
    {
        std::lock_guard<std::mutex> lock(first.mutex);
        // Still only the first arrival, although a removal and another arrival were posted after
        // r1 was closed.
        EXPECT_EQ(first.events.size(), 1u);
    }
    {
        GigEState& g = GigEGlobal();
        std::lock_guard<std::mutex> lock(g.cameraListMutex);
        // The removal event took cam out of the list; the other camera is still there and is
        // cleared so that later tests start empty.
        EXPECT_EQ(std::count(g.cameras.begin(), g.cameras.end(), cam), 0);
        g.cameras.clear();
    }
    // Must come before the end of the test, because the registration holds the address of the
    // local receiver.
    ASSERT_EQ(HAL_GigECloseInterface(r2), HAL_OK);
    EXPECT_EQ(HAL_GigECloseInterface(nullptr), HAL_INVALID_ARGUMENT);
}

TEST_F(GigEServices, BusEventsNameTheAdapterOfASharedHardwareAddressInFull)
{
    Receiver receiver;
    GigEBusInfo* r = nullptr;
    ASSERT_EQ(HAL_GigEOpenInterface(&r, Receiver::Callback, &receiver), HAL_OK);
    // The second adapter with that hardware address: its text is one character longer than the
    // acknowledge's field, which holds the first adapter's text.
    const GigECameraPtr second = ListedCamera("77", "MAC_0200000000a1");
    // Now 17 characters, while the acknowledge keeps the 16 it shares with the first camera. Only
    // an event that takes its text from interfaceText can name the right adapter.
    second->interfaceText = "MAC_0200000000a11";
    const GigECameraPtr first = ListedCamera("78", "MAC_0200000000a1");
    GigEPostEvent(second, 1);
    GigEPostEvent(first, 1);
    HAL_GigEPostRemovalEvent(second);
    ASSERT_TRUE(receiver.WaitFor(3));
    {
        std::lock_guard<std::mutex> lock(receiver.mutex);
        // Events arrive in the order posted: both arrivals, then the removal, which also carries
        // the full text.
        EXPECT_EQ(receiver.events[0].text, "MAC_0200000000a11");
        EXPECT_EQ(receiver.events[1].text, "MAC_0200000000a1");
        EXPECT_EQ(receiver.events[2].event, HAL_BUS_EVENT_REMOVAL);
        EXPECT_EQ(receiver.events[2].text, "MAC_0200000000a11");
    }
    ASSERT_EQ(HAL_GigECloseInterface(r), HAL_OK);
    GigEState& g = GigEGlobal();
    std::lock_guard<std::mutex> lock(g.cameraListMutex);
    g.cameras.clear();
}

TEST_F(GigEServices, CamerasOfOneInterfaceComeBackAsHandlesOfTheirOwn)
{
    // The cameras on the interface asked for are the first and third, so a filter that merely took
    // the leading entries would be caught.
    const GigECameraPtr a = ListedCamera("1", "MAC_0200000000a1");
    const GigECameraPtr b = ListedCamera("2", "MAC_0200000000b2");
    const GigECameraPtr c = ListedCamera("3", "MAC_0200000000a1");
    uint64_t handles[3] = {};
    // n is the room in the first array and n2 in the second, which is null here and so has none.
    uint32_t n = 3, n2 = 0;
    ASSERT_EQ(HAL_GigEGetCamerasFromInterface(handles, &n, nullptr, &n2, "MAC_0200000000a1"), HAL_OK);
    ASSERT_EQ(n, 2u);
    // Handles come back in list order, each leading to the same record that is in the list.
    EXPECT_EQ(GigERecord(handles[0]), a.get());
    EXPECT_EQ(GigERecord(handles[1]), c.get());
    // Every handle holds a share of its record; one left unfreed would upset the use count checked
    // further down.
    for (uint32_t i = 0; i < n; ++i)
        HAL_GigEFreeCamera(handles[i]);
    n = 3;
    // A null interface name asks for the cameras of every interface, so all three come back.
    ASSERT_EQ(HAL_GigEGetCamerasFromInterface(handles, &n, nullptr, &n2, nullptr), HAL_OK);
    EXPECT_EQ(n, 3u);
    for (uint32_t i = 0; i < n; ++i)
        HAL_GigEFreeCamera(handles[i]);
    n = 2;
    n2 = 0;
    EXPECT_EQ(HAL_GigEGetCamerasFromInterface(handles, &n, nullptr, &n2, nullptr), HAL_BUFFER_TOO_SMALL);
    n = 1;
    n2 = 5;  // room enough in the two together, but not in the first for this interface's two
    EXPECT_EQ(HAL_GigEGetCamerasFromInterface(handles, &n, nullptr, &n2, "MAC_0200000000a1"), HAL_BUFFER_TOO_SMALL);
    EXPECT_EQ(a.use_count(), 2);  // the list's share and ours: no handle left behind
    // Only this interface's cameras count against the room, however many other adapters have.
    std::vector<GigECameraPtr> elsewhere;
    // The list now holds 303 cameras, yet room for two is enough because just two match the name.
    for (int i = 0; i < 300; ++i)
        elsewhere.push_back(ListedCamera(std::to_string(100 + i).c_str(), "MAC_0200000000c3"));
    n = 2;
    n2 = 0;
    ASSERT_EQ(HAL_GigEGetCamerasFromInterface(handles, &n, nullptr, &n2, "MAC_0200000000a1"), HAL_OK);
    EXPECT_EQ(n, 2u);
    for (uint32_t i = 0; i < n; ++i)
        HAL_GigEFreeCamera(handles[i]);
    n = 1;
    ASSERT_EQ(HAL_GigEGetCamerasFromInterface(handles, &n, nullptr, &n2, "MAC_0200000000b2"), HAL_OK);
    EXPECT_EQ(GigERecord(handles[0]), b.get());
    HAL_GigEFreeCamera(handles[0]);
    EXPECT_EQ(HAL_GigEGetCamerasFromInterface(handles, nullptr, nullptr, &n2, nullptr), HAL_INVALID_ARGUMENT);
    GigEState& g = GigEGlobal();
    std::lock_guard<std::mutex> lock(g.cameraListMutex);
    g.cameras.clear();
}

// A duplicated handle is a share of its own: the record outlives the first handle and each is
// freed apart.
TEST(GigEHandles, ADuplicatedHandleKeepsTheRecordAfterTheFirstIsFreed)
{
    GigECameraPtr record = GigEMakeRecord();
    const uint64_t first = GigEMakeHandle(record);
    // A value that is neither 0 nor expected, so the call must write the output for the checks to
    // hold.
    uint64_t copy = 7;
    ASSERT_EQ(HAL_GigEDuplicateCamera(first, &copy), HAL_OK);
    ASSERT_NE(copy, 0u);
    EXPECT_NE(copy, first);
    EXPECT_EQ(GigERecord(copy), record.get());
    // Three shares: the local pointer, the first handle and the copy. Freeing each handle takes
    // off one, giving 2 and then 1.
    EXPECT_EQ(record.use_count(), 3);
    HAL_GigEFreeCamera(first);
    EXPECT_EQ(record.use_count(), 2);
    uint32_t port = 0;
    // Goes through the copy after the first handle is freed, which works only if the copy reaches
    // the record by itself.
    EXPECT_EQ(HAL_GigEGetLocalPort(copy, &port), HAL_OK);
    HAL_GigEFreeCamera(copy);
    EXPECT_EQ(record.use_count(), 1);

    copy = 7;
    EXPECT_EQ(HAL_GigEDuplicateCamera(0, &copy), HAL_INVALID_HANDLE);
    EXPECT_EQ(copy, 0u);
    EXPECT_EQ(HAL_GigEDuplicateCamera(0, nullptr), HAL_INVALID_ARGUMENT);
}

TEST(GigEFiles, TheHalConfigurationFileGivesItsFlagFromTheSecondWord)
{
    // Set up before the path is resolved, so the lookup and the later reads all run under the same
    // isolated settings.
    tess::platform::sim::IsolatedSettings settings;
    const std::string path = tess::platform::FixedFilePath("C:\\halConfig.ini");
    ASSERT_FALSE(path.empty());
    uint8_t flag = 7;
    // A missing file is an error and gives flag 0, whereas an empty file below is read
    // successfully and gives 1.
    EXPECT_EQ(ReadHalConfigFile(&flag), HAL_FILE_OPEN_FAILED);
    EXPECT_EQ(flag, 0);
    EXPECT_EQ(ReadHalConfigFile(nullptr), HAL_INVALID_ARGUMENT);
    // The flag is 0 only when the second word is FALSE, in any mix of case; anything else, even
    // "0" or no word at all, gives 1.
    struct Case {
        const char* text;
        uint8_t flag;
    } cases[] = {
        {"EnableGigE FALSE\n", 0},
        {"  EnableGigE\tfalse  trailing words\n", 0},
        {"EnableGigE FaLsE", 0},
        {"EnableGigE TRUE", 1},
        {"EnableGigE 0", 1},
        {"EnableGigE", 1},   // no second word
        {"", 1},
        {"FALSE", 1},        // the first word is only the option's name
        {"EnableGigE FALSEFALSEFALSEFALSEFALSEFALSEFALSEFALSEFALSEFALSE", 1},  // cut to 49: not FALSE
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        {
            // The block closes the stream, so the text is on file before it is read back;
            // truncating removes what a longer case left behind.
            std::ofstream file(path, std::ios::trunc);
            file << c.text;
        }
        flag = 9;
        EXPECT_EQ(ReadHalConfigFile(&flag), HAL_OK);
        EXPECT_EQ(flag, c.flag);
    }
}

TEST(GigEHelpers, AddressTextsModelNamesByteSwapsAndBuffers)
{
    // Family 2 takes dotted addresses and 23 colon-separated ones; 7 takes neither. A text of the
    // wrong form for its family gives 0, as do a missing part, a part above 255 and one with
    // leading zeros such as "001".
    struct Case {
        uint32_t family;
        const char* text;
        uint32_t result;
        std::vector<uint8_t> bytes;
    } cases[] = {
        {2, "10.31.2.200", 1, {10, 31, 2, 200}},
        {2, "192.168.001.2", 0, {}},
        {2, "256.1.1.1", 0, {}},
        {2, "10.31.2", 0, {}},
        {2, "fe80::1", 0, {}},
        {23, "fe80::1:2", 1, {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 2}},
        {23, "10.31.2.200", 0, {}},
        {7, "10.31.2.200", 0, {}},
        {2, "", 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        uint8_t out[16];
        // Filled with a non-zero pattern so that the zeros in the expanded "fe80::1:2" must have
        // been written by the parser.
        std::memset(out, 0xAB, sizeof out);
        EXPECT_EQ(ParseAddressText(c.family, c.text, out), c.result);
        if (c.result == 1) {
            EXPECT_EQ(std::vector<uint8_t>(out, out + c.bytes.size()), c.bytes);
        }
    }
    // Only 65 characters are looked at: a buffer without a terminator is not read past them.
    auto unterminated = std::make_unique<char[]>(65);
    std::memset(unterminated.get(), '1', 65);
    uint8_t out[16];
    EXPECT_EQ(ParseAddressText(2, unterminated.get(), out), 0u);
    EXPECT_EQ(ParseAddressText(2, nullptr, out), 0u);

    // The match is case-sensitive: "SimUpdater" contains the name without starting with it, and
    // "updater" does neither.
    struct Model {
        const char* name;
        bool contains, prefix;
    } models[] = {{"Updater", true, true},   {"Updater 2.1", true, true}, {"SimUpdater", true, false},
                  {"updater", false, false}, {"", false, false},          {"Upd", false, false}};
    for (const Model& m : models) {
        SCOPED_TRACE(m.name);
        // Zero-initialised, so the name copied below without its terminator is still followed by
        // zeros.
        HALDiscoveryAck ack{};
        std::memcpy(ack.modelName, m.name, std::strlen(m.name));
        EXPECT_EQ(IsUpdaterModel(ack), m.contains);
        EXPECT_EQ(IsUpdaterModelPrefix(ack), m.prefix);
    }
    HALDiscoveryAck full{};
    std::memset(full.modelName, 'x', sizeof full.modelName);  // fills the field, no terminator
    std::memcpy(full.modelName, "Updater", 7);
    EXPECT_TRUE(IsUpdaterModelPrefix(full));

    uint8_t bytes[5] = {0x11, 0x22, 0x33, 0x44, 0x55};
    // Reverses the given number of bytes in place; with 4 of the 5 bytes, the last stays 0x55.
    SwapByteOrder(bytes, 4);
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 5), (std::vector<uint8_t>{0x44, 0x33, 0x22, 0x11, 0x55}));
    // An odd length from an odd offset: 33 22 11 becomes 11 22 33, the middle byte stays, and the
    // neighbours 0x44 and 0x55 are untouched.
    SwapByteOrder(bytes + 1, 3);
    EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 5), (std::vector<uint8_t>{0x44, 0x11, 0x22, 0x33, 0x55}));
    SwapByteOrder(bytes, 0);
    EXPECT_EQ(bytes[0], 0x44);

    // Old contents of 0xEE, so the comparison with 32 zeros shows that the bytes already there are
    // cleared too.
    std::vector<uint8_t> buffer(3, 0xEE);
    uint32_t allocated = 1;
    // A request for 21 bytes is rounded up to 32, and both the reported size and the vector's
    // length are the rounded one.
    EXPECT_EQ(GigEHal_AllocBuffer(&buffer, &allocated, 21), HAL_OK);
    EXPECT_EQ(allocated, 32u);
    EXPECT_EQ(buffer, std::vector<uint8_t>(32, 0));
    // The largest 32-bit request cannot be met; the size is set to 0 so the caller does not go on
    // with the earlier 32.
    EXPECT_EQ(GigEHal_AllocBuffer(&buffer, &allocated, 0xFFFFFFFFu), HAL_MEMORY_ALLOC_ERROR);
    EXPECT_EQ(allocated, 0u);
    EXPECT_EQ(GigEHal_AllocBuffer(nullptr, &allocated, 1), HAL_INVALID_ARGUMENT);

    // Releasing an interface listing drops its shares of the records.
    std::vector<GigECameraPtr> listing = {GigEMakeRecord(), GigEMakeRecord()};
    // A second share of one record, which makes the release visible: its count falls from 2 to 1
    // and the record itself survives.
    const GigECameraPtr kept = listing[1];
    GigEHal_FreeDiscoveryArray(&listing);
    EXPECT_TRUE(listing.empty());
    EXPECT_EQ(kept.use_count(), 1);
}
