// The system and GigE interface modules through the GenTL exports, against simulated cameras over
// real UDP: the cameras live in a namespace of their own, reached over a veth whose host end is in
// the suite's namespace.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>

#include <boost/filesystem.hpp>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gentl/include/TessarineGenTL.h"
#include "hal/include/HalUtilities.h"
#include "platform/ConfigStore.h"
#include "platform/PowerControl.h"
#include "platform/sim/SimPlatform.h"
#include "tests/support/deadline.h"
#include "tests/support/netns.h"
#include "tests/support/threadstate.h"
#include "tools/gigesim/Camera.h"
#include "tools/gigesim/Registers.h"

using namespace GenTL;
using namespace std::chrono_literals;
using tess::gigesim::Camera;
using tess::gigesim::CameraConfig;
using tess::test::MakeVeth;
using tess::test::NetNamespace;

namespace {

constexpr const char* kHostMac = "02:00:00:41:00:01";
// The digits are those of kHostMac without the colons. Tests open the interface by this text, so
// it has to change together with kHostMac, kIfaceMac and kPoeMac.
constexpr const char* kIfaceId = "MAC_020000410001";
// 02:00:00:41:00:01 puts 02 in the lowest byte, 41 in the fourth and 01 in the sixth, which gives
// 0x010041000002.
constexpr uint64_t kIfaceMac = 0x010041000002ull;  // first byte least significant
const tess::platform::sim::SimPowerControl::Mac kPoeMac = {0x02, 0x00, 0x00, 0x41, 0x00, 0x01};

uint32_t Ip(const std::string& text) {
    in_addr a{};
    inet_pton(AF_INET, text.c_str(), &a);
    return ntohl(a.s_addr);
}

// Each test gets its own settings root, camera namespace, veth and library start. The two handles
// are null while nothing is open, and TearDown relies on that: a test that closes one itself must
// reset or reopen it, or it would be closed twice.
class IfacesSim : public ::testing::Test {
protected:
    void SetUp() override {
        boost::filesystem::create_directories(settings_.Root() + "/appdata/Tessarine");
        ASSERT_TRUE(tess::platform::config::WriteDword(tess::platform::Hive::LocalMachine,
                                                       HAL_HANDSHAKE_OVERRIDE_KEY, HAL_HANDSHAKE_OVERRIDE_VALUE,
                                                       20991231));
        camNs_ = std::make_unique<NetNamespace>();
        // The host end gets a fixed MAC because the interface ID is built from it. The camera
        // end's MAC is left open, since each camera gets one of its own in AddCamera.
        MakeVeth({nullptr, "tih0", "10.41.1.1/24", kHostMac}, {camNs_.get(), "tic0", "10.41.1.100/24", ""});
        ASSERT_EQ(GCInitLib(), GC_ERR_SUCCESS);
    }
    // Goes from the inside out: interface, system, library, and only then the cameras and the link
    // they talk over. It also runs after a failed assertion in the test body, so it closes just
    // what is still open.
    void TearDown() override {
        if (iface_ != nullptr) {
            EXPECT_EQ(IFClose(iface_), GC_ERR_SUCCESS);
        }
        if (system_ != nullptr) {
            EXPECT_EQ(TLClose(system_), GC_ERR_SUCCESS);
        }
        GCCloseLib();
        cameras_.clear();
        // Removing one end of a veth removes its peer too, and it frees the name tih0 for the next
        // test's SetUp.
        tess::test::Run({"ip", "link", "del", "tih0"});
    }

    // The returned reference stays valid when more cameras are added, because the vector holds
    // pointers and the camera itself does not move. It ends with cameras_.clear().
    Camera& AddCamera(const std::string& address, const std::string& serial, int prefix = 24) {
        CameraConfig c;
        c.address = address;
        c.netns = "/run/netns/" + camNs_->Name();
        c.interface = "tic0";
        c.addAddress = address != "10.41.1.100";
        c.prefixLength = prefix;
        c.serial = serial;
        c.heartbeatTimeoutMs = 600;
        char mac[32];
        // The last byte is the camera's position plus one, so the first ends in 01 and the second
        // in 02. This keeps the MACs in a test distinct as long as cameras are only added, or all
        // cleared together.
        std::snprintf(mac, sizeof mac, "02:00:00:42:00:%02x", static_cast<unsigned>(cameras_.size() + 1));
        c.mac = mac;
        cameras_.push_back(std::make_unique<Camera>(c));
        return *cameras_.back();
    }

    // Opens the system, lists the interfaces and opens the veth's interface.
    void OpenInterface() {
        ASSERT_EQ(TLOpen(&system_), GC_ERR_SUCCESS);
        bool8_t changed = 0;
        ASSERT_EQ(TLUpdateInterfaceList(system_, &changed, 1000), GC_ERR_SUCCESS);
        // The list of a newly opened system starts without the veth's interface, so the first
        // update has to report a change.
        EXPECT_EQ(changed, 1);
        ASSERT_EQ(TLOpenInterface(system_, kIfaceId, &iface_), GC_ERR_SUCCESS);
    }

    // Updates the device list until it holds `count` devices.
    bool WaitDevices(uint32_t count, std::chrono::milliseconds limit = 5000ms) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            bool8_t changed = 0;
            uint32_t n = 0;
            // A failed call counts as "not yet" and is tried again until the limit. The count must
            // match exactly, so a surplus device keeps the loop going as well, and a count of 0
            // waits for removals.
            if (IFUpdateDeviceList(iface_, &changed, 100) == GC_ERR_SUCCESS &&
                IFGetNumDevices(iface_, &n) == GC_ERR_SUCCESS && n == count) {
                return true;
            }
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }
    std::string DeviceId(uint32_t index) {
        char id[128] = {};
        size_t size = sizeof id;
        EXPECT_EQ(IFGetDeviceID(iface_, index, id, &size), GC_ERR_SUCCESS);
        return id;
    }

    // The size of T is the number of bytes requested, so T has to fit the register. A failed read
    // is recorded with its address but does not end the test.
    template <class T>
    T Read(uint64_t address) {
        T value{};
        size_t size = sizeof value;
        EXPECT_EQ(GCReadPort(iface_, address, &value, &size), GC_ERR_SUCCESS) << address;
        return value;
    }
    std::string ReadText(uint64_t address) {
        char text[250] = {};
        size_t size = sizeof text;
        EXPECT_EQ(GCReadPort(iface_, address, text, &size), GC_ERR_SUCCESS) << address;
        return text;
    }
    // Returns the error code unchecked because some tests expect a refusal. Callers spell out T: a
    // plain literal such as 0 would be deduced as int and send four bytes where the register takes
    // eight.
    template <class T>
    GC_ERROR Write(uint64_t address, T value) {
        size_t size = sizeof value;
        return GCWritePort(iface_, address, &value, &size);
    }

    // Declared first and so destroyed last: the settings root outlives the namespace and the
    // cameras.
    tess::platform::sim::IsolatedSettings settings_;
    std::unique_ptr<NetNamespace> camNs_;
    std::vector<std::unique_ptr<Camera>> cameras_;
    TL_HANDLE system_ = nullptr;
    IF_HANDLE iface_ = nullptr;
};

TEST_F(IfacesSim, CamerasThatStartAndStopAreReportedOnTheirInterface) {
    OpenInterface();
    EVENT_HANDLE event = nullptr;
    // Registered before the camera exists, so that its arrival can't be missed.
    ASSERT_EQ(GCRegisterEvent(iface_, EVENT_INTERFACE_ARRIVAL_REMOVAL, &event), GC_ERR_SUCCESS);

    AddCamera("10.41.1.100", "4101");
    unsigned char record[24] = {};
    size_t size = sizeof record;
    ASSERT_EQ(EventGetData(event, record, &size, 5000), GC_ERR_SUCCESS);
    uint32_t kind = 9;
    uint64_t serial = 0;
    // The record holds the kind in its first 4 bytes (0 for an arrival, 1 for a removal) and the
    // serial number as 8 bytes from offset 16.
    std::memcpy(&kind, record, 4);
    std::memcpy(&serial, record + 16, 8);
    EXPECT_EQ(kind, 0u);
    EXPECT_EQ(serial, 4101u);

    // A removal is reported for a device the interface lists.
    ASSERT_TRUE(WaitDevices(1));
    EXPECT_EQ(DeviceId(0), "4101");
    cameras_.clear();
    ASSERT_EQ(EventGetData(event, record, &size, 10000), GC_ERR_SUCCESS);
    std::memcpy(&kind, record, 4);
    std::memcpy(&serial, record + 16, 8);
    EXPECT_EQ(kind, 1u);
    EXPECT_EQ(serial, 4101u);
    ASSERT_TRUE(WaitDevices(0));
    EXPECT_EQ(GCUnregisterEvent(iface_, EVENT_INTERFACE_ARRIVAL_REMOVAL), GC_ERR_SUCCESS);
}

TEST_F(IfacesSim, InterfacePortServesTheAdapterAndTheSelectedDevice) {
    AddCamera("10.41.1.100", "4201");
    AddCamera("10.41.1.101", "4202");
    OpenInterface();
    ASSERT_TRUE(WaitDevices(2));

    EXPECT_EQ(ReadText(0), kIfaceId);
    EXPECT_EQ(ReadText(500), "GEV");
    EXPECT_EQ(Read<uint32_t>(16392), Ip("10.41.1.1"));
    EXPECT_EQ(Read<uint32_t>(16400), 0xFFFFFF00u);
    EXPECT_EQ(Read<uint64_t>(16416), kIfaceMac);
    EXPECT_EQ(Read<uint32_t>(5652), 2u);
    // Discovery may list the two cameras in either order, so the expected address is chosen by the
    // ID read at that index. Writing the index to 4096 switches what 4104, 20480 and 20488 show.
    for (uint64_t index : {0, 1}) {
        SCOPED_TRACE(index);
        ASSERT_EQ(Write<uint64_t>(4096, index), GC_ERR_SUCCESS);
        const std::string id = DeviceId(static_cast<uint32_t>(index));
        EXPECT_EQ(ReadText(4104), id);
        EXPECT_EQ(Read<uint32_t>(20480), Ip(id == "4201" ? "10.41.1.100" : "10.41.1.101"));
        EXPECT_EQ(Read<uint32_t>(20488), 0xFFFFFF00u);
    }
    // With two devices the valid indexes are 0 and 1, so 2 is the first one refused.
    EXPECT_EQ(Write<uint64_t>(4096, 2), GC_ERR_INVALID_PARAMETER);

    // The port's URL names the description that a read at its address returns.
    char url[128] = {};
    size_t size = sizeof url;
    ASSERT_EQ(GCGetPortURL(iface_, url, &size), GC_ERR_SUCCESS);
    const std::string text(url);
    // The middle field is the description's address in hexadecimal: 42c1d80 is 70000000, the
    // address read below.
    ASSERT_EQ(text.rfind("local:KDX_GenTL.xml;42c1d80;", 0), 0u) << text;
    // The last field is the length, also in hexadecimal: "1a2b" would mean 6699 bytes.
    const size_t length = std::stoul(text.substr(text.rfind(';') + 1), nullptr, 16);
    std::string xml(length, '\0');
    size = length;
    ASSERT_EQ(GCReadPort(iface_, 70000000, &xml[0], &size), GC_ERR_SUCCESS);
    EXPECT_NE(xml.find("<RegisterDescription"), std::string::npos);
    // The length counts the terminating null, so the read must deliver it as the last byte.
    EXPECT_EQ(xml.back(), '\0');
}

TEST_F(IfacesSim, StoredSettingsSurviveAReopenOfTheInterfaceAndOfTheSystem) {
    AddCamera("10.41.1.100", "4301");
    OpenInterface();
    ASSERT_EQ(Write<uint64_t>(20520, 0x11), GC_ERR_SUCCESS);
    ASSERT_EQ(Write<uint64_t>(20524, 0x22), GC_ERR_SUCCESS);
    ASSERT_EQ(Write<uint64_t>(20528, 0xFF), GC_ERR_SUCCESS);
    // Needs more than 32 bits, so a store that kept only four bytes would return 0x23456789 and
    // fail.
    ASSERT_EQ(Write<uint64_t>(20532, 0x123456789ull), GC_ERR_SUCCESS);
    ASSERT_EQ(IFClose(iface_), GC_ERR_SUCCESS);
    ASSERT_EQ(TLOpenInterface(system_, kIfaceId, &iface_), GC_ERR_SUCCESS);
    EXPECT_EQ(Read<uint32_t>(20520), 0x11u);
    EXPECT_EQ(Read<uint64_t>(20532), 0x123456789ull);

    ASSERT_EQ(IFClose(iface_), GC_ERR_SUCCESS);
    ASSERT_EQ(TLClose(system_), GC_ERR_SUCCESS);
    // Cleared before the reopen, so that a failed open leaves TearDown no closed handle to close
    // again.
    iface_ = nullptr;
    system_ = nullptr;
    OpenInterface();
    EXPECT_EQ(Read<uint32_t>(20524), 0x22u);
    EXPECT_EQ(Read<uint32_t>(20528), 0xFFu);
    ASSERT_TRUE(WaitDevices(1));
    ASSERT_EQ(Write<uint64_t>(4096, 0), GC_ERR_SUCCESS);
    ASSERT_EQ(IFClose(iface_), GC_ERR_SUCCESS);
    ASSERT_EQ(TLOpenInterface(system_, kIfaceId, &iface_), GC_ERR_SUCCESS);
    // No list update and no selection follow the reopen, so the interface must still know its
    // device.
    EXPECT_EQ(ReadText(4104), "4301");
}

TEST_F(IfacesSim, ActionCommandsReachTheCamerasThatHoldTheKeys) {
    Camera& a = AddCamera("10.41.1.100", "4401");
    Camera& b = AddCamera("10.41.1.101", "4402");
    for (Camera* cam : {&a, &b}) {
        cam->WriteRegister(tess::gigesim::reg::kActionDeviceKey, 0x5A5A0001);
        cam->WriteRegister(tess::gigesim::reg::kActionGroupKey, 0x00C0FFEE);
        // A camera acts when both keys are equal and its mask shares a bit with the one sent: 0xF
        // and 0x3 share 0x3, and 0xF and 0x1 share 0x1.
        cam->WriteRegister(tess::gigesim::reg::kActionGroupMask, 0x0000000F);
    }
    OpenInterface();

    // Through the interface registers: sent with the stored keys, answered by both cameras.
    ASSERT_EQ(Write<uint64_t>(20520, 0x5A5A0001), GC_ERR_SUCCESS);
    ASSERT_EQ(Write<uint64_t>(20524, 0x00C0FFEE), GC_ERR_SUCCESS);
    ASSERT_EQ(Write<uint64_t>(20528, 0x00000003), GC_ERR_SUCCESS);
    ASSERT_EQ(Write<uint64_t>(20540, 0), GC_ERR_SUCCESS);  // 0 sends nothing
    EXPECT_EQ(a.GetCounters().actionsMatched, 0u);
    ASSERT_EQ(Write<uint64_t>(20540, 1), GC_ERR_SUCCESS);
    // Read straight after the write, with no waiting: the write may return only once the cameras
    // have handled the command.
    EXPECT_EQ(a.GetCounters().actionsMatched, 1u);
    EXPECT_EQ(b.GetCounters().actionsMatched, 1u);

    // Through IFSendActionCommand, with one result per answering camera.
    GCActionCommandResult results[4] = {};
    // Goes in as the room in the results array and comes back as the number of answers, which is
    // why it is set to 4 again before the second call.
    uint32_t count = 4;
    ASSERT_EQ(IFSendActionCommand(iface_, 0x5A5A0001, 0x00C0FFEE, 0x1, 0, &count, results), GC_ERR_SUCCESS);
    ASSERT_EQ(count, 2u);
    // The result addresses are in network byte order, and the cameras may answer in any order,
    // hence the conversion and the sort.
    std::vector<uint32_t> from = {ntohl(results[0].DeviceAddress), ntohl(results[1].DeviceAddress)};
    std::sort(from.begin(), from.end());
    EXPECT_EQ(from, (std::vector<uint32_t>{Ip("10.41.1.100"), Ip("10.41.1.101")}));
    count = 4;
    ASSERT_EQ(IFSendActionCommand(iface_, 0x5A5A0002, 0x00C0FFEE, 0x1, 0, &count, results), GC_ERR_SUCCESS);
    EXPECT_EQ(count, 0u);  // a key no camera holds
}

TEST_F(IfacesSim, PowerOverEthernetThroughThePowerControlLibrary) {
    tess::platform::sim::RequestLog log;
    tess::platform::sim::SimPowerControl power(log);
    // The device carries the MAC of the veth's host end, which ties it to the interface under
    // test. Its ports are numbered from 0, and the register at 16424 switches port 0 only.
    power.AddDevice(kPoeMac, 2);
    tess::platform::ScopedInstall<tess::platform::PowerControl> installed(power);
    OpenInterface();

    EXPECT_EQ(Read<uint8_t>(20512), 1);
    // This register reads 0 for off, 1 for on and -1 where there is no power over Ethernet; only 0
    // and 1 can be written.
    EXPECT_EQ(Read<int32_t>(16424), 0);
    ASSERT_EQ(Write<uint32_t>(16424, 1), GC_ERR_SUCCESS);
    EXPECT_TRUE(power.PortOn(kPoeMac, 0));
    EXPECT_FALSE(power.PortOn(kPoeMac, 1));
    EXPECT_EQ(Read<int32_t>(16424), 1);
    ASSERT_EQ(Write<uint32_t>(16424, 0), GC_ERR_SUCCESS);
    EXPECT_FALSE(power.PortOn(kPoeMac, 0));
    EXPECT_EQ(Write<uint32_t>(16424, 2), GC_ERR_INVALID_PARAMETER);
    // Makes switching port 0 fail from here on, and the failure has to reach the caller of the
    // port write.
    power.FailPort(kPoeMac, 0, 7);
    EXPECT_NE(Write<uint32_t>(16424, 1), GC_ERR_SUCCESS);

    // The interface of an adapter the library does not know has no power over Ethernet.
    ASSERT_EQ(IFClose(iface_), GC_ERR_SUCCESS);
    ASSERT_EQ(TLClose(system_), GC_ERR_SUCCESS);
    iface_ = nullptr;
    system_ = nullptr;
    // Changed while no system is open, so the next open meets an adapter without power control
    // from the start.
    power.SetPresent(false);
    OpenInterface();
    EXPECT_EQ(Read<uint8_t>(20512), 0);
    EXPECT_EQ(Read<int32_t>(16424), -1);
    EXPECT_EQ(Write<uint32_t>(16424, 1), GC_ERR_NOT_IMPLEMENTED);
}

TEST_F(IfacesSim, AutomaticForceIpMovesACameraIntoTheAdapterSubnet) {
    AddCamera("10.41.1.100", "4501");
    Camera& outside = AddCamera("10.99.0.5", "4502");
    OpenInterface();
    ASSERT_TRUE(WaitDevices(2));

    ASSERT_EQ(Write<uint64_t>(16384, 1), GC_ERR_SUCCESS);
    // The camera is asked directly right after the write, so its address must have changed by the
    // time the write returns.
    const uint32_t moved = Ip(outside.Address());
    EXPECT_EQ(moved & 0xFFFFFF00u, Ip("10.41.1.0"));
    EXPECT_NE(moved, Ip("10.41.1.1"));
    EXPECT_NE(moved, Ip("10.41.1.100"));

    // Discovery finds it at its new address, as a device that can be opened.
    const auto end = std::chrono::steady_clock::now() + 5s;
    bool found = false;
    while (!found && std::chrono::steady_clock::now() < end) {
        // Called to refresh the list, and its result is ignored: two devices may be listed while
        // one still shows its old address, so the loop below looks at the entries themselves.
        WaitDevices(2, 200ms);
        uint32_t n = 0;
        IFGetNumDevices(iface_, &n);
        for (uint32_t i = 0; i < n; ++i) {
            ASSERT_EQ(Write<uint64_t>(4096, i), GC_ERR_SUCCESS);
            // The serial number alone would also match the entry from before the move; the new
            // address and a status other than no access show that discovery has caught up.
            if (ReadText(4104) == "4502" && Read<uint32_t>(20480) == moved &&
                Read<uint32_t>(4854) != DEVICE_ACCESS_STATUS_NOACCESS) {
                found = true;
            }
        }
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(found);
}

// ---- A logging callback on a line of the HAL's own threads ----------------------------------------

std::atomic<int> g_callbackPhase{0};  // 0 waiting, 1 inside the callback, 2 done
// Starts at 1, which is not the success code, so a callback that never got this far can't pass for
// one that succeeded.
std::atomic<int32_t> g_callbackOpen{1};
std::atomic<int32_t> g_callbackClose{1};

// On the monitor's line about an adapter that went away: waits while the consumer closes its
// system (the HAL stop joins the monitor then), then opens and closes a system of its own.
void OpenAndCloseASystemOnTheMonitorsLine(GCLoggingEvent& event) {
    const char* text = event.GetLogMessage();
    if (text == nullptr || std::strstr(text, "A disabled GEV interface has been detected.") == nullptr) {
        return;
    }
    int waiting = 0;
    // Lets just the first matching line through. Later ones, including those logged while this
    // callback opens and closes its own system, return at once.
    if (!g_callbackPhase.compare_exchange_strong(waiting, 1)) {
        return;
    }
    // The test polls every 10 ms, so this pause lets it see phase 1 and enter TLClose before the
    // callback asks for the HAL itself.
    std::this_thread::sleep_for(300ms);
    TL_HANDLE system = nullptr;
    g_callbackOpen = TLOpen(&system);
    g_callbackClose = system != nullptr ? TLClose(system) : GC_ERR_ERROR;
    // Set last, so that a test which sees 2 also sees both results.
    g_callbackPhase = 2;
}

// The HAL stop joins its threads while it holds the HAL lock; a callback that opens or closes a
// system on a line of one of them needs that lock, so those lines must not reach the callbacks on
// the threads themselves.
TEST_F(IfacesSim, ACallbackOnAHalThreadsLineMayOpenAndCloseASystemWhileTheHalStops) {
    // The test needs a second adapter that it can delete; removing tih0 would take the fixture's
    // own link away.
    MakeVeth({nullptr, "tix0", "10.41.9.1/24", "02:00:00:41:09:01"}, {camNs_.get(), "tixc0", "10.41.9.2/24", ""});
    ASSERT_EQ(RegisterLoggingCallback(&OpenAndCloseASystemOnTheMonitorsLine), GC_ERR_SUCCESS);
    ASSERT_EQ(TLOpen(&system_), GC_ERR_SUCCESS);
    std::this_thread::sleep_for(1500ms);  // the adapter monitor has listed the second adapter
    tess::test::Run({"ip", "link", "del", "tix0"});
    // One deadline covers both waiting loops, so the callback must have begun and finished within
    // ten seconds.
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (g_callbackPhase.load() == 0 && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(10ms);
    }
    // Exactly 1 is needed: at 2 the callback would already be over, and the close would not
    // overlap with it.
    ASSERT_EQ(g_callbackPhase.load(), 1) << "the monitor did not report the adapter that went away";
    // If stop and callback waited for each other, TLClose would never return, hence the time limit
    // on the call.
    EXPECT_EQ(tess::test::ReturnsInTime([&] { return TLClose(system_); }), GC_ERR_SUCCESS);
    system_ = nullptr;
    // The callback may outlast the close. It has to finish before its results are read and before
    // it is unregistered.
    while (g_callbackPhase.load() != 2 && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(g_callbackPhase.load(), 2);
    EXPECT_EQ(g_callbackOpen.load(), GC_ERR_SUCCESS);
    EXPECT_EQ(g_callbackClose.load(), GC_ERR_SUCCESS);
    EXPECT_EQ(UnregisterLoggingCallback(&OpenAndCloseASystemOnTheMonitorsLine), GC_ERR_SUCCESS);
}

// A consumer thread waits on the arrival and removal event of an interface whose handles are all
// closed: the system's close finds the interface in use and keeps it (the wait runs on it), the
// kill ends the wait, and then the close goes through.
TEST_F(IfacesSim, ASystemCloseIsRefusedWhileAWaitRunsOnAnInterfaceEvent) {
    OpenInterface();
    EVENT_HANDLE event = nullptr;
    ASSERT_EQ(GCRegisterEvent(iface_, EVENT_INTERFACE_ARRIVAL_REMOVAL, &event), GC_ERR_SUCCESS);
    std::atomic<pid_t> tid{0};
    std::atomic<int32_t> waited{1};
    std::thread waiter([&] {
        tid = gettid();
        uint8_t record[24];
        size_t size = sizeof record;
        // The largest timeout value means no time limit, so with no camera around only the kill
        // ends this wait.
        waited = EventGetData(event, record, &size, ~uint64_t{0});
    });
    while (tid.load() == 0) {
        std::this_thread::yield();
    }
    // The thread stores its ID before it calls EventGetData, so a stored ID does not prove that
    // the wait has begun; the thread must be seen asleep. The condition that is always false
    // offers no other way out.
    ASSERT_TRUE(tess::test::WaitUntilAsleepOr(tid.load(), [] { return false; })) << "the wait never began";
    ASSERT_EQ(IFClose(iface_), GC_ERR_SUCCESS);
    iface_ = nullptr;
    EXPECT_EQ(TLClose(system_), GC_ERR_RESOURCE_IN_USE);
    // Has to come before the join, which would otherwise wait for a thread that nothing wakes.
    EXPECT_EQ(EventKill(event), GC_ERR_SUCCESS);
    waiter.join();
    EXPECT_EQ(waited.load(), GC_ERR_ABORT);
    // The refused close left the system open, so the same handle is still valid here.
    EXPECT_EQ(TLClose(system_), GC_ERR_SUCCESS);
    system_ = nullptr;
}

}  // namespace
