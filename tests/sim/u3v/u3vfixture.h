// One simulated USB3 Vision camera at a device path, the simulated platform installed, the
// cross-process camera mutex made in this run's own object namespace, and a camera record for it.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "hal/include/HalUsb.h"
#include "hal/src/halstart.h"
#include "hal/src/u3v.h"
#include "platform/sim/SimPlatform.h"
#include "tests/support/u3vsim/u3vsim.h"

namespace u3vtest {

inline const std::string kPath = "\\\\?\\usb#vid_1e4e&pid_0100#sim0#{a4b2c3d1-0000-4000-8000-000000000001}";

class U3VFixture : public testing::Test {
protected:
    explicit U3VFixture(tess::u3vsim::Config config = {}) : config_(config) {}

    void SetUp() override
    {
        camera_ = tess::u3vsim::Camera::Create(config_);
        camera_->Attach(sim_.devices, kPath);
        ASSERT_EQ(U3VCreateCameraMutex(), HAL_OK);
        record_ = MakeRecord(kPath);
    }
    void TearDown() override { U3VCloseCameraMutex(); }

    static std::unique_ptr<UsbCameraInfo> MakeRecord(const std::string& path)
    {
        auto record = std::make_unique<UsbCameraInfo>();
        std::strncpy(record->devicePath, path.c_str(), sizeof record->devicePath - 1);
        record->driverKind = DRIVER_KDXUSBCAM;
        record->isU3V = 1;
        return record;
    }

    tess::platform::sim::IsolatedSettings settings_;
    tess::platform::sim::SimPlatform sim_;
    tess::platform::sim::SimPlatform::Installed installed_{sim_};
    tess::u3vsim::Config config_;
    std::shared_ptr<tess::u3vsim::Camera> camera_;
    std::unique_ptr<UsbCameraInfo> record_;
};

}  // namespace u3vtest
