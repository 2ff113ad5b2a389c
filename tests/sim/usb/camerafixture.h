// The simulated platform with the cross-process camera mutex, and camera records at device paths.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "hal/include/HalUsb.h"
#include "hal/src/halstart.h"
#include "platform/sim/SimPlatform.h"

namespace usbtest {

// Installs a fresh simulated platform and creates the camera mutex before a test body runs, and
// closes the mutex afterwards, so that tests only register devices in sim_ and make records for
// their paths with Record().
class CameraFixture : public testing::Test {
protected:
    CameraFixture() { EXPECT_EQ(HAL_OK, U3VCreateCameraMutex()); }
    ~CameraFixture() override { U3VCloseCameraMutex(); }

    static std::unique_ptr<UsbCameraInfo> Record(const std::string& path, uint8_t isU3V)
    {
        auto record = std::make_unique<UsbCameraInfo>();
        std::strncpy(record->devicePath, path.c_str(), sizeof record->devicePath - 1);
        record->driverKind = DRIVER_KDXUSBCAM;
        record->isU3V = isU3V;
        return record;
    }

    tess::platform::sim::IsolatedSettings settings_;
    tess::platform::sim::SimPlatform sim_;
    // Declared after sim_, so it is destroyed first and never refers to a platform that is gone.
    tess::platform::sim::SimPlatform::Installed installed_{sim_};
};

}  // namespace usbtest
