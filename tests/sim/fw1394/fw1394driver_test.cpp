// The 1394 virtual-device driver installation against the simulated 1394 installation.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hal/include/Hal1394.h"
#include "platform/ConfigStore.h"
#include "platform/sim/SimPlatform.h"
#include "tests/support/sim1394/Sim1394.h"

namespace {

namespace platform = tess::platform;
namespace sim = tess::platform::sim;
using tess::sim1394::Sim1394;

// Ends in a backslash because the library appends the relative path of the description file
// directly.
constexpr const char* kFolder = "C:\\Program Files\\Quillory\\Ombrelight2\\";

class VirtualDriverInstall : public testing::Test {
protected:
    void SetUp() override
    {
        platform::OsVersion windows7;
        windows7.windowsNt = true;
        windows7.major = 6;
        windows7.minor = 1;
        windows7.productType = 1;
        windows7.architecture = platform::kArchitectureX64;
        // The installer path depends on this version; a test that wants the plain description file
        // clears it.
        sim.system.SetOsVersion(windows7);
        // The program reads the exit code through the fixture at launch time, so a test may set it
        // after this point.
        sim.launcher.SetProgram("DriverInstallUtility", [this](const std::vector<std::string>& args) {
            launches.push_back(args);
            return exitCode;
        });
    }
    // Writes the setting the installation reads its folder from. Without this call there is no
    // folder and the installation fails before launching anything.
    void SetInstallFolder(const std::string& folder)
    {
        ASSERT_TRUE(platform::config::WriteString(platform::Hive::LocalMachine, HAL_1394_INSTALL_KEY,
                                                  HAL_1394_INSTALL_VALUE, folder));
    }
    // Adds and removes share this control code, so the count covers both.
    size_t ApiRequests() const
    {
        return sim.log.Find(sim::LogEntry::Kind::kControl, 0x220400).size();
    }

    sim::IsolatedSettings settings;
    sim::SimPlatform sim;
    Sim1394 bus{sim};
    sim::SimPlatform::Installed installed{sim};
    uint32_t exitCode = 0;
    std::vector<std::vector<std::string>> launches;
};

TEST_F(VirtualDriverInstall, CountsHostControllersAndTheActiveOnes)
{
    bus.AddHost({});
    tess::sim1394::HostSpec inactive;
    // An inactive controller counts towards the total but not towards the active ones: 3 against
    // 2.
    inactive.active = false;
    bus.AddHost(inactive);
    bus.AddHost({});
    uint32_t total = 0, active = 0;
    ASSERT_EQ(HAL_1394CountHostControllers(&total, &active), 0u);
    EXPECT_EQ(total, 3u);
    EXPECT_EQ(active, 2u);
    // A missing output gives the plain failure value 1 that this group of functions uses, not one
    // of the HAL status codes.
    EXPECT_EQ(HAL_1394CountHostControllers(nullptr, &active), 1u);
}

TEST_F(VirtualDriverInstall, AddAndRemoveOnEveryBus)
{
    bus.AddHost({});
    bus.AddHost({});
    // Bus 1 comes first, while bus 0 has no device yet, to show that an add reaches just the bus
    // it names.
    EXPECT_EQ(HAL_1394AddVirtualDevice(1), 0u);
    EXPECT_TRUE(bus.HasVirtualDevice(1));
    EXPECT_FALSE(bus.VirtualDevicePath(1).empty());
    EXPECT_EQ(HAL_1394AddVirtualDevice(1), 1u) << "a second add on the same bus is refused by the driver";
    EXPECT_EQ(HAL_1394AddVirtualDevice(7), 1u) << "no such bus";
    EXPECT_EQ(HAL_1394AddVirtualDevice(0), 0u);

    // Succeeds because both buses have a device at this point; the repeat below finds none.
    EXPECT_EQ(HAL_1394RemoveVirtualDevices(), 0u);
    EXPECT_FALSE(bus.HasVirtualDevice(0));
    EXPECT_FALSE(bus.HasVirtualDevice(1));
    // Bus 0 has nothing left to remove.
    EXPECT_EQ(HAL_1394RemoveVirtualDevices(), 1u);
    EXPECT_EQ(bus.LayoutErrors(), 0u);
}

TEST_F(VirtualDriverInstall, ResultByInstallerExitAndRepeatedAdds)
{
    // One installer outcome with the adds refused on bus 1. Two active hosts mean two adds. A
    // refused add is followed by a remove and a second add, which makes four requests. In the
    // failed-installer cases the result is 1 when both adds pass at once, but 0 when a repeated
    // add succeeds.
    struct Case {
        const char* name;
        // Both 0 and 183 count as an installed driver; 5 stands for a failed installer.
        uint32_t exitCode;
        // How many adds in a row bus 1 refuses: one is cured by the repeat, two make the
        // installation fail.
        uint32_t failedAddsOnBus1;
        uint32_t result;
        size_t apiRequests;  // adds and removes sent
    };
    const Case cases[] = {
        {"clean install", 0, 0, 0, 2},
        {"already installed", 183, 0, 0, 2},
        {"installer failed, every add at once", 5, 0, 1, 2},
        {"installer failed, an add repeated and then done", 5, 1, 0, 4},
        {"an add failing twice", 0, 2, 1, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A platform of its own per case, because devices added and requests logged earlier would
        // spoil the counts.
        sim::SimPlatform s;
        Sim1394 b{s};
        b.AddHost({});
        b.AddHost({});
        tess::sim1394::HostSpec inactive;
        inactive.active = false;
        b.AddHost(inactive);  // no interface: no add on bus 2
        b.FailVirtualAdds(1, c.failedAddsOnBus1);
        // Copied into the program by value, so the program does not refer to the loop variable.
        const uint32_t code = c.exitCode;
        s.launcher.SetProgram("DriverInstallUtility", [code](const std::vector<std::string>&) { return code; });
        s.system.SetOsVersion(std::nullopt);
        sim::SimPlatform::Installed use(s);
        SetInstallFolder(kFolder);

        EXPECT_EQ(HAL_1394InstallVirtualDriver(), c.result);
        EXPECT_EQ(s.log.Find(sim::LogEntry::Kind::kControl, 0x220400).size(), c.apiRequests);
        // Holds in the failing cases too: neither a failed installer nor trouble on bus 1 keeps
        // bus 0 from getting its device.
        EXPECT_EQ(b.HasVirtualDevice(0), true);
        EXPECT_EQ(b.HasVirtualDevice(2), false);
        EXPECT_EQ(b.LayoutErrors(), 0u);
    }
}

TEST_F(VirtualDriverInstall, RunsTheInstallerWithLiteralArguments)
{
    bus.AddHost({});
    // A folder with a quotation mark and blanks stays one argument.
    const std::string folder = "C:\\Quillory \"x\" /q\\";
    SetInstallFolder(folder);
    EXPECT_EQ(HAL_1394InstallVirtualDriver(), 0u);
    ASSERT_EQ(launches.size(), 1u);
    // The description file path is the folder with the system's subfolder appended, quotation mark
    // unchanged, and it arrives as one element between the switch and the number.
    const std::vector<std::string> expected = {
        "/p", folder + "driver64\\signed\\Windows 7\\KDXVirt\\KDXVirt.inf", "20"};
    EXPECT_EQ(launches[0], expected);

    // Other systems take the plain description file.
    sim.system.SetOsVersion(std::nullopt);
    // Emptied so that the count and index below refer to the second installation.
    launches.clear();
    EXPECT_EQ(HAL_1394InstallVirtualDriver(), 0u) << "the virtual device already there is refused, "
                                                     "removed and added again";
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0].at(1), folder + "driver\\KDXVirt.inf");
}

TEST_F(VirtualDriverInstall, FailsWithoutFolderOrInstaller)
{
    bus.AddHost({});
    // The host is there, so the missing folder alone stops the run, before both the launcher and
    // the driver are reached.
    EXPECT_EQ(HAL_1394InstallVirtualDriver(), 1u) << "no installation folder";
    EXPECT_TRUE(launches.empty());
    EXPECT_EQ(ApiRequests(), 0u);

    // 301 characters with the closing backslash. The setting exists this time, but its length
    // makes it unusable.
    SetInstallFolder(std::string(300, 'x') + "\\");
    EXPECT_EQ(HAL_1394InstallVirtualDriver(), 1u) << "a folder longer than the value's limit";
    EXPECT_TRUE(launches.empty());

    SetInstallFolder(kFolder);
    sim::SimPlatform other;
    // The recording program belongs to the fixture's platform. With this one in its place the
    // launch itself fails, and the list stays empty.
    sim::SimPlatform::Installed noInstaller(other);  // a launcher without the program
    EXPECT_EQ(HAL_1394InstallVirtualDriver(), 1u);
    EXPECT_TRUE(launches.empty());
}

}  // namespace
