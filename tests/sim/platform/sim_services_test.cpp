// The smaller simulated services: the device tree a test builds, the power-control library, the
// programs, the fast clock, adapters and host facts, and installing the whole simulation.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <chrono>
#include <cstdlib>
#include <ctime>

#include "platform/Errors.h"
#include "platform/Settings.h"
#include "platform/sim/SimPlatform.h"

namespace tp = tess::platform;
namespace sim = tess::platform::sim;
using Bytes = std::vector<uint8_t>;

namespace {
constexpr const char* kUsbClass = "{36FC9E60-C465-11CF-8056-444553540000}";
// The test below also asks for this GUID in lower case, so the tree has to compare GUIDs without
// regard to case.
constexpr const char* kU3v = "{CC881AAE-9030-40C1-9CC3-2E515D68065E}";
constexpr const char* kU3vGen3 = "{E0A56CDB-FBD5-491F-B514-AC6F1C9A9341}";
}  // namespace

TEST(SimDeviceTree, WalksAsTheConfigurationManagerDoes) {
    sim::SimDeviceTree tree;
    const tp::DriverInfo xhci{"USB xHCI Compliant Host Controller", "Generic", 0x01D2000000000000ull,
                              0x000A000000010002ull};
    // The first argument is the parent, with 0 for the top level. This builds hc with hub below it
    // and both cameras below hub, plus bare as a second top-level device. cam2 is marked not
    // present, and bare has no driver.
    const tp::DevNode hc = tree.Add(0, {"PCI\\VEN_8086&DEV_1E31&SUBSYS_1", kUsbClass, "PCI", "xHCI", true, xhci});
    const tp::DevNode hub = tree.Add(hc, {"USB\\ROOT_HUB30\\4&1", kUsbClass, "USB", "Root hub", true, xhci});
    const tp::DevNode cam1 = tree.Add(hub, {"USB\\VID_2BDE&PID_0001\\0042", "", "USB", "Camera", true, xhci});
    const tp::DevNode cam2 = tree.Add(hub, {"USB\\VID_2BDE&PID_0002\\0043", "", "USB", "Camera", false, xhci});
    const tp::DevNode bare = tree.Add(0, {"PCI\\VEN_1B73&DEV_1100&SUBSYS_2", "", "PCI", "Driverless", true, {}});
    tree.AddInterface(cam1, kU3vGen3, "\\\\?\\usb#vid_2bde&pid_0001#0042#{e0a56cdb-fbd5-491f-b514-ac6f1c9a9341}");
    // The trailing 0 sets the flags and makes this interface inactive. Without that argument an
    // interface is active, as the gen3 check below shows.
    tree.AddInterface(cam1, kU3v, "\\\\?\\usb#vid_2bde&pid_0001#0042#{cc881aae-9030-40c1-9cc3-2e515d68065e}", 0);
    tree.AddInterface(cam2, kU3v, "\\\\?\\usb#vid_2bde&pid_0002#0043#{cc881aae-9030-40c1-9cc3-2e515d68065e}");

    // hub has the same class but is enumerated by USB, so hc alone passes both filters.
    EXPECT_EQ(tree.Devices(kUsbClass, "PCI", true), (std::vector<tp::DevNode>{hc}));
    EXPECT_EQ(tree.Devices("", "pci", true), (std::vector<tp::DevNode>{hc, bare}));
    EXPECT_EQ(tree.Devices("", "", true), (std::vector<tp::DevNode>{hc, hub, cam1, bare}));
    // Passing false for the last argument brings in cam2, the device that is not present. Results
    // keep the order in which the devices were added.
    EXPECT_EQ(tree.Devices("", "", false), (std::vector<tp::DevNode>{hc, hub, cam1, cam2, bare}));
    EXPECT_EQ(tree.FirstChild(hc), hub);
    EXPECT_EQ(tree.FirstChild(hub), cam1);
    // Walking the tree reaches cam2 although it is not present, while the lookup by instance id
    // below leaves it out. A result of 0 ends a walk.
    EXPECT_EQ(tree.NextSibling(cam1), cam2);
    EXPECT_EQ(tree.NextSibling(cam2), 0u);
    EXPECT_EQ(tree.FirstChild(cam1), 0u);
    // Top-level devices count as siblings of each other.
    EXPECT_EQ(tree.NextSibling(hc), bare);
    EXPECT_EQ(tree.DevicesWithInstanceId("usb\\vid_2bde&pid_0001\\0042"), (std::vector<tp::DevNode>{cam1}));
    EXPECT_TRUE(tree.DevicesWithInstanceId("USB\\VID_2BDE&PID_0002\\0043").empty()) << "not present";

    tp::DriverInfo d;
    ASSERT_TRUE(tree.InstalledDriver(hc, &d));
    EXPECT_EQ(d.provider, "Generic");
    EXPECT_EQ(d.version, 0x000A000000010002ull);
    EXPECT_FALSE(tree.InstalledDriver(bare, &d));
    std::string text;
    ASSERT_TRUE(tree.Description(bare, &text));
    EXPECT_EQ(text, "Driverless");

    const auto gen3 = tree.Interfaces(kU3vGen3, cam1, true);
    ASSERT_EQ(gen3.size(), 1u);
    EXPECT_EQ(gen3[0].flags, tp::kInterfaceActive);
    EXPECT_EQ(gen3[0].device, cam1);
    const auto all = tree.Interfaces("{cc881aae-9030-40c1-9cc3-2e515d68065e}", 0, false);
    ASSERT_EQ(all.size(), 2u);
    // Interfaces come in the order they were added, so the first is the inactive one of cam1.
    EXPECT_EQ(all[0].flags, 0u) << "an inactive interface keeps its flags";
    EXPECT_EQ(tree.Interfaces(kU3v, 0, true).size(), 1u);

    // Removing a device takes its whole subtree along: both cameras go with the hub, and so do
    // their interfaces. The ids of hc and bare stay valid.
    tree.Remove(hub);
    EXPECT_EQ(tree.FirstChild(hc), 0u);
    EXPECT_FALSE(tree.InstanceId(cam1, &text));
    EXPECT_TRUE(tree.Interfaces(kU3vGen3, 0, false).empty());
    EXPECT_EQ(tree.Devices("", "", false), (std::vector<tp::DevNode>{hc, bare}));
}

TEST(SimPowerControl, PortsSwitchAndFailOnRequest) {
    sim::RequestLog log;
    sim::SimPowerControl power(log);
    const sim::SimPowerControl::Mac macA = {0x00, 0x11, 0x1C, 0x01, 0x02, 0x03};
    const sim::SimPowerControl::Mac macB = {0x00, 0x11, 0x1C, 0x0A, 0x0B, 0x0C};
    power.AddDevice(macA, 4);
    power.AddDevice(macB, 2);

    uint8_t records[10 * tp::kPowerDeviceRecordSize] = {};
    uint32_t count = 0;
    ASSERT_EQ(power.EnumerateSupportedDevices(&count, records, 10), 0);
    ASSERT_EQ(count, 2u);
    // Each record is 40 bytes with the hardware address at offset 32, so the second address lies
    // at bytes 72 to 77.
    EXPECT_EQ(Bytes(records + 32, records + 38), Bytes(macA.begin(), macA.end()));
    EXPECT_EQ(Bytes(records + 40 + 32, records + 40 + 38), Bytes(macB.begin(), macB.end()));
    ASSERT_EQ(power.EnumerateSupportedDevices(&count, records, 1), 0);
    EXPECT_EQ(count, 1u) << "never more than the capacity";

    // The port calls name their device by its whole record, not by an index. This points at the
    // first one, which belongs to macA.
    const uint8_t* a = records;
    uint8_t on = 0;
    ASSERT_EQ(power.ToggleHostPowerDeliveryOn(a, 3), 0);
    EXPECT_TRUE(power.PortOn(macA, 3));
    ASSERT_EQ(power.GetHostPowerStatus(a, &on, 3), 0);
    EXPECT_EQ(on, 1);
    ASSERT_EQ(power.ToggleHostPowerDeliveryOff(a, 3), 0);
    ASSERT_EQ(power.GetHostPowerStatus(a, &on, 3), 0);
    EXPECT_EQ(on, 0);
    // Ports count from 0, so with four ports 3 is the last valid one and 4 is the first refused.
    EXPECT_EQ(power.ToggleHostPowerDeliveryOn(a, 4), sim::SimPowerControl::kUnknownPort);
    uint8_t forged[tp::kPowerDeviceRecordSize] = {};
    // Port 0 exists on both devices, so this refusal can come only from the record, which matches
    // neither of them.
    EXPECT_EQ(power.ToggleHostPowerDeliveryOn(forged, 0), sim::SimPowerControl::kUnknownDevice);

    // The chosen code now comes back from status and switching alike, and a failed switch leaves
    // the port as it was.
    power.FailPort(macA, 1, 17);
    EXPECT_EQ(power.GetHostPowerStatus(a, &on, 1), 17);
    EXPECT_EQ(power.ToggleHostPowerDeliveryOn(a, 1), 17);
    EXPECT_FALSE(power.PortOn(macA, 1));
    power.FailEnumeration(5);
    // A value other than zero, so the check below proves that a failed enumeration resets the
    // count.
    count = 9;
    EXPECT_EQ(power.EnumerateSupportedDevices(&count, records, 10), 5);
    EXPECT_EQ(count, 0u);
    power.SetPresent(false);
    EXPECT_FALSE(power.Present());
    EXPECT_EQ(power.ToggleHostPowerDeliveryOn(a, 0), tp::kPowerNotPresent);

    const auto calls = log.Find(sim::LogEntry::Kind::kPower);
    ASSERT_FALSE(calls.empty());
    // Entries 0 and 1 are the two enumerations, so the first switch is entry 2. Its code field
    // holds the port and its input the full device record.
    EXPECT_EQ(calls[2].path, "ToggleHostPowerDeliveryOn");
    EXPECT_EQ(calls[2].code, 3u);
    EXPECT_EQ(calls[2].input, Bytes(records, records + 40));
}

TEST(SimLauncher, RunsTheProgramsATestDefines) {
    sim::RequestLog log;
    sim::SimLauncher launcher(log);
    std::vector<std::string> seen;
    // The callback stands in for the program: it receives the arguments, and what it returns
    // becomes the exit code of the process.
    launcher.SetProgram("DriverInstallUtility", [&](const std::vector<std::string>& args) {
        seen = args;
        return 183u;
    });
    std::unique_ptr<tp::Process> p;
    const std::vector<std::string> args = {"/p", "C:\\Program Files\\Ombrelight2\\driver\\KDXVirt.inf", "20"};
    // Start tells whether the program could be launched. Its exit code comes separately from Wait,
    // so 183 here is no launch failure.
    ASSERT_EQ(launcher.Start("DriverInstallUtility", args, &p), 0u);
    uint32_t code = 0;
    ASSERT_TRUE(p->Wait(tp::kInfinite, &code));
    EXPECT_EQ(code, 183u);
    EXPECT_EQ(seen, args);
    EXPECT_EQ(launcher.Start("explorer.exe", {"http://example.com"}, &p), tp::kErrorFileNotFound);
    // The launch of a program that no test defined is logged as well, together with its error.
    const auto launches = log.Find(sim::LogEntry::Kind::kLaunch);
    ASSERT_EQ(launches.size(), 2u);
    EXPECT_EQ(launches[0].args, args);
    EXPECT_EQ(launches[1].result, tp::kErrorFileNotFound);
}

TEST(SimClock, LongWaitsRunFastAndDatesAreSet) {
    // The factor 1000 turns 2000 simulated milliseconds into 2 real ones. The real limit of 1000
    // below leaves ample room for a slow machine while still ruling out a sleep at full length.
    sim::SimClock clock(1000);
    const auto realStart = std::chrono::steady_clock::now();
    const auto simStart = clock.Now();
    clock.Sleep(std::chrono::milliseconds(2000));
    EXPECT_LT(std::chrono::steady_clock::now() - realStart, std::chrono::milliseconds(1000));
    EXPECT_GE(clock.Now() - simStart, std::chrono::milliseconds(2000));
    EXPECT_EQ(clock.RealDuration(std::chrono::milliseconds(2000)), std::chrono::milliseconds(2));

    clock.SetUtcDate(2031, 12, 31);
    const auto dateOf = [&] {
        const std::time_t t = std::chrono::system_clock::to_time_t(clock.UtcNow());
        std::tm tm{};
        gmtime_r(&t, &tm);
        // Packs the date into one number for comparison: 2031 * 10000 + 12 * 100 + 31 = 20311231.
        // The tm fields count years from 1900 and months from 0.
        return (tm.tm_year + 1900) * 10000 + (tm.tm_mon + 1) * 100 + tm.tm_mday;
    };
    EXPECT_EQ(dateOf(), 20311231);
    const auto before = clock.Now();
    // Advancing moves the calendar and the steady time together. One day after 31 December the
    // year rolls over, and the steady time gains at least 24 hours, since the clock also runs by
    // itself.
    clock.Advance(std::chrono::hours(24));
    EXPECT_EQ(dateOf(), 20320101);
    EXPECT_GE(clock.Now() - before, std::chrono::hours(24));
}

TEST(SimPlatform, InstallsEveryServiceAndRestoresTheLinuxOnes) {
    {
        sim::SimPlatform sim;
        sim::SimPlatform::Installed installed(sim);
        // Current returns a reference, so comparing addresses shows that calls reach this very
        // simulation.
        EXPECT_EQ(&tp::DeviceIo::Current(), &sim.devices);
        EXPECT_EQ(&tp::DeviceTree::Current(), &sim.tree);
        EXPECT_EQ(&tp::NotificationHub::Current(), &sim.notices);
        EXPECT_EQ(&tp::AdapterService::Current(), &sim.adapters);
        EXPECT_EQ(&tp::Clock::Current(), &sim.clock);
        EXPECT_EQ(&tp::PowerControl::Current(), &sim.power);
        EXPECT_EQ(&tp::Launcher::Current(), &sim.launcher);
        EXPECT_EQ(&tp::SystemInfo::Current(), &sim.system);

        tp::Adapter a;
        a.name = "sim0";
        a.hardwareAddress = {2, 0, 0, 0, 0, 1};
        a.ipv4 = {{0x0A000001u, 0xFFFFFF00u}};
        // The same adapter is given twice and listed twice, so duplicates are not merged.
        sim.adapters.Set({a, a});
        std::vector<tp::Adapter> list;
        ASSERT_EQ(tp::AdapterService::Current().List(&list), 0u);
        EXPECT_EQ(list.size(), 2u);
        sim.adapters.FailWith(tp::kErrorNotEnoughMemory);
        // list still holds two entries from the call before, so finding it empty proves that a
        // failure clears it.
        EXPECT_EQ(tp::AdapterService::Current().List(&list), tp::kErrorNotEnoughMemory);
        EXPECT_TRUE(list.empty());

        tp::OsVersion v;
        v.windowsNt = true;
        v.major = 6;
        v.minor = 1;
        v.productType = 1;
        v.architecture = tp::kArchitectureX64;
        v.servicePack = "Service Pack 1";
        sim.system.SetOsVersion(v);
        tp::OsVersion got;
        ASSERT_TRUE(tp::SystemInfo::Current().GetOsVersion(&got));
        EXPECT_EQ(got.servicePack, "Service Pack 1");
        // Without a value the query itself fails, which lets a test play a host that cannot tell
        // its version.
        sim.system.SetOsVersion(std::nullopt);
        EXPECT_FALSE(tp::SystemInfo::Current().GetOsVersion(&got));
        // The ull suffix matters: 16 << 30 does not fit in a 32-bit int.
        sim.system.SetMemoryStatus(tp::MemoryStatus{16ull << 30, 8ull << 30});
        tp::MemoryStatus m;
        ASSERT_TRUE(tp::SystemInfo::Current().GetMemoryStatus(&m));
        EXPECT_EQ(m.availablePhysical, 8ull << 30);
    }
    // The block above has ended, so installed is gone and the Linux services must be current
    // again.
    EXPECT_EQ(&tp::DeviceIo::Current(), &tp::DeviceIo::Linux());
    EXPECT_EQ(&tp::SystemInfo::Current(), &tp::SystemInfo::Linux());
}

TEST(IsolatedSettings, MovesEverythingIntoATemporaryFolderAndRestores) {
    // One variable is set and the other unset, to cover both ways of restoring: putting an old
    // value back and removing a variable that was not there.
    setenv(tp::kEnvSystemDir, "/before", 1);
    unsetenv(tp::kEnvRegistryFile);
    std::string root;
    {
        sim::IsolatedSettings iso;
        // The path is copied to a string outside the block, because it is checked again after iso
        // is gone.
        root = iso.Root();
        ASSERT_TRUE(boost::filesystem::is_directory(root));
        for (const std::string& path : {tp::SystemFolder(), tp::RegistryFilePath(), tp::FixedFilePath("C:\\x.ini")}) {
            // Comparing the first root.size() characters with root tests that the path begins with
            // it.
            EXPECT_EQ(path.compare(0, root.size(), root), 0) << path;
        }
        // Nested on purpose. Locals are destroyed in reverse order, so this one undoes its changes
        // first and iso then restores the state from before both.
        sim::IsolatedSettings second;
        EXPECT_NE(second.Root(), root);
        EXPECT_NE(tp::ObjectNamePrefix(), std::string());
    }
    EXPECT_FALSE(boost::filesystem::exists(root));
    EXPECT_STREQ(std::getenv(tp::kEnvSystemDir), "/before");
    EXPECT_EQ(std::getenv(tp::kEnvRegistryFile), nullptr);
    // The environment belongs to the whole process, so the value set for this test must not reach
    // later ones.
    unsetenv(tp::kEnvSystemDir);
}
