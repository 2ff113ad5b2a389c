// The installed driver a node of the simulated device tree reports: a description and provider,
// dated 2021-01-01, version 10.0.2860.1.
#pragma once

#include <string>

#include "platform/DeviceTree.h"

namespace tess::test {

inline platform::DriverInfo SimDriverInfo(const std::string& description, const std::string& provider = "Quillory")
{
    platform::DriverInfo driver;
    driver.description = description;
    driver.provider = provider;
    driver.date = 132539328000000000ULL;  // 2021-01-01 as a Windows file time
    driver.version = 0x000A00000B2C0001ULL;
    return driver;
}

}  // namespace tess::test
