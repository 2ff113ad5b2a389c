// A fixture base for the system module's suites: the settings folder of its own, the System under
// test (each suite's SetUp makes it once its simulated HALs are scripted) and its interface list
// as the TL operations report it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "gentl/src/gentl/system.h"
#include "tests/unit/ifaces/ifacetest.h"

namespace ifacetest {

struct SystemTest : ::testing::Test {
    ScopedAppData appData;
    std::unique_ptr<GenTL::System> system;

    // The interface ids in list order.
    std::vector<std::string> Ids() {
        std::vector<std::string> ids;
        uint32_t n = 0;
        EXPECT_EQ(system->GetNumInterfaces(&n), GenTL::GC_ERR_SUCCESS);
        for (uint32_t i = 0; i < n; ++i) {
            char id[256];
            size_t size = sizeof id;
            EXPECT_EQ(system->GetInterfaceID(i, id, &size), GenTL::GC_ERR_SUCCESS);
            ids.push_back(id);
        }
        return ids;
    }
    // One text information item of a listed interface.
    std::string Info(const std::string& id, GenTL::INTERFACE_INFO_CMD cmd) {
        GenTL::INFO_DATATYPE type = 0;
        char text[256] = {};
        size_t size = sizeof text;
        EXPECT_EQ(system->GetInterfaceInfo(id.c_str(), cmd, &type, text, &size), GenTL::GC_ERR_SUCCESS);
        return text;
    }
};

}  // namespace ifacetest
