// The HAL start and stop make the next USB listing read the device tree again. The start reaches
// the GigE back end too (discovery broadcasts), so the suite runs in a network namespace.
#include <gtest/gtest.h>

#include "hal/include/Hal.h"
#include "hal/include/HalUsb.h"
#include "platform/sim/SimPlatform.h"

namespace {

namespace platform = tess::platform;

uint32_t ListedControllers()
{
    UsbInterfaceInfo* entries[100] = {};
    uint32_t count = 100;
    EXPECT_EQ(HAL_OK, HAL_UsbGetInterfaces(entries, &count));
    for (uint32_t i = 0; i < count; ++i)
        HAL_UsbFreeInterface(entries[i]);
    return count;
}

TEST(UsbHalStart, StartAndStopResetTheEnumeration)
{
    platform::sim::IsolatedSettings settings;
    platform::sim::SimPlatform sim;
    platform::sim::SimPlatform::Installed installed(sim);
    auto addController = [&](const char* id) {
        sim.tree.Add(0, {id, "{36FC9E60-C465-11CF-8056-444553540000}", "PCI", "xHCI", true,
                         platform::DriverInfo{"xHCI", "Microsoft", 0, 0}});
    };

    EXPECT_EQ(0u, ListedControllers());
    addController("PCI\\VEN_8086&DEV_A12F\\3&1");
    EXPECT_EQ(0u, ListedControllers());  // the kept listing
    HAL_Init();
    EXPECT_EQ(1u, ListedControllers());
    addController("PCI\\VEN_8086&DEV_A12F\\3&2");
    EXPECT_EQ(1u, ListedControllers());
    HAL_Deinit();
    EXPECT_EQ(2u, ListedControllers());
}

}  // namespace
