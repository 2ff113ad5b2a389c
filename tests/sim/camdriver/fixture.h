// A camera record on a simulated camera driver, with the simulation installed.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "hal/include/HalUsb.h"
#include "hal/include/HalUtilities.h"
#include "platform/ConfigStore.h"
#include "platform/sim/SimPlatform.h"
#include "tests/support/camdrvsim/CamDriverSim.h"

namespace camdrvtest {

namespace sim = tess::platform::sim;
using Kind = sim::LogEntry::Kind;

constexpr const char* kPath = "\\\\?\\usb#vid_1e4e&pid_0101#7001#{5c1a9e33-7d4f-4b2a-9e61-0f3b8d2c4a17}";
// The low six bits are the node number (5) and the upper ten the bus; tests mask with 0xFFC0 or
// 0x3F to split them.
constexpr uint16_t kNodeId = 0xFFC5;

class CamDriverFixture : public ::testing::Test {
protected:
    // Derived fixtures pass another driver kind to run on the same simulated device.
    explicit CamDriverFixture(CameraDriver kind = DRIVER_KDXUSBCAM) : installed_(sim_)
    {
        sim_.devices.Register(kPath, driver_);
        camera_.driverKind = kind;
        std::strcpy(camera_.devicePath, kPath);
        camera_.nodeId = kNodeId;
    }
    ~CamDriverFixture() override
    {
        // The streamed text is evaluated only when the check fails, so front() is not called on an
        // empty list.
        EXPECT_TRUE(driver_->Faults().empty()) << driver_->Faults().front();
    }

    size_t Count(Kind kind, uint32_t code) const { return sim_.log.Find(kind, code).size(); }
    // The maker's two USB vendor ids in the configuration store.
    static void SetMakerVendorIds(uint32_t first, uint32_t second)
    {
        namespace config = tess::platform::config;
        // A failed assertion leaves this helper but not the calling test, which runs on.
        ASSERT_TRUE(config::WriteDword(tess::platform::Hive::LocalMachine, HAL_HANDSHAKE_OVERRIDE_KEY, "UsbVendorId", first));
        ASSERT_TRUE(config::WriteDword(tess::platform::Hive::LocalMachine, HAL_HANDSHAKE_OVERRIDE_KEY, "UsbVendorId2", second));
    }
    size_t Opens() const { return sim_.log.Find(Kind::kOpen).size(); }
    size_t Closes() const { return sim_.log.Find(Kind::kClose).size(); }

    sim::IsolatedSettings settings_;  // every folder and store of the platform layer in a temporary folder
    sim::SimPlatform sim_;
    // Must stay declared after sim_, which it is constructed from: members are destroyed in
    // reverse order, so the installation ends while the simulation still exists.
    sim::SimPlatform::Installed installed_;
    std::shared_ptr<camdrvsim::CamDriverSim> driver_ = std::make_shared<camdrvsim::CamDriverSim>(kNodeId);
    UsbCameraInfo camera_;
};

}  // namespace camdrvtest
