// A simulated camera behind a veth, found by the GigE HAL's discovery, with this host holding
// control of it: the camera record the stream code works on.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hal/include/Hal.h"
#include "hal/include/HalGigE.h"
#include "hal/include/HalGigEStream.h"
#include "hal/src/GigECamera.h"
#include "hal/src/gigestreamcamera.h"
#include "hal/src/gvspassembler.h"
#include "platform/sim/SimPlatform.h"
#include "simrate.h"
#include "tests/support/netns.h"
#include "tools/gigesim/Camera.h"

namespace streamsim {

using namespace std::chrono_literals;
namespace gs = tess::gigesim;

constexpr const char* kHostIp = "10.72.0.1";
constexpr const char* kCamIp = "10.72.0.2";
constexpr uint32_t kWidth = 640;
constexpr uint32_t kHeight = 480;
constexpr uint32_t kImage = kWidth * kHeight;

inline uint32_t HostOrder(const char* dotted)
{
    in_addr a{};
    inet_pton(AF_INET, dotted, &a);
    return ntohl(a.s_addr);
}

class HalCamera : public ::testing::Test {
protected:
    void SetUp() override
    {
        ns_ = std::make_unique<tess::test::NetNamespace>();
        tess::test::MakeVeth({nullptr, "gsch0", std::string(kHostIp) + "/24", "02:00:00:72:00:01"},
                             {ns_.get(), "gscc0", std::string(kCamIp) + "/24", "02:00:00:72:00:02"}, 9000);
    }
    void TearDown() override
    {
        unprivileged_.reset();
        if (handle_ != 0) {
            HAL_GigEIsoStopStream(handle_, 0);  // a test that failed midway may leave it running
            HAL_GigEHeartbeatCtrl(handle_, 0);
            HAL_GigEFreeCamera(handle_);
        }
        if (halStarted_)
            HAL_Deinit();
        camera_.reset();
        tess::test::Run({"ip", "link", "del", "gsch0"});
    }
    gs::CameraConfig Config() const
    {
        gs::CameraConfig c;
        c.address = kCamIp;
        c.netns = "/run/netns/" + ns_->Name();
        c.serial = "72000001";
        c.width = kWidth;
        c.height = kHeight;
        c.packetSize = 1500;
        c.maxPacketSize = 9000;
        c.frameRate = SimFrameRate(300);  // well within what a loaded machine or a sanitizer build receives
        // Spread over time as a gigabit link spreads them, not sent in bursts as fast as the
        // sender can: a receive buffer as small as a default host grants carries such a stream.
        c.lineRateBps = SimLineRate(1000000000ull);
        return c;
    }
    // Starts the camera and the HAL, finds the camera and takes control of it.
    void Open(const gs::CameraConfig& c)
    {
        camera_ = std::make_unique<gs::Camera>(c);
        // The network stands: from here on the code under test may run without privileges.
        unprivileged_ = std::make_unique<tess::test::ScopedUnprivileged>();
        HAL_Init();
        halStarted_ = true;
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (handle_ == 0 && std::chrono::steady_clock::now() < end) {
            std::vector<uint64_t> handles(100);
            uint32_t n = 100, n2 = 0;
            if (HAL_GigEGetCamerasFromInterface(handles.data(), &n, nullptr, &n2, nullptr) == HAL_OK) {
                for (uint32_t i = 0; i < n; ++i) {
                    if (handle_ == 0 && GigERecord(handles[i])->ack.currentIpAddress == HostOrder(kCamIp))
                        handle_ = handles[i];
                    else
                        HAL_GigEFreeCamera(handles[i]);
                }
            }
            if (handle_ == 0)
                std::this_thread::sleep_for(50ms);
        }
        ASSERT_NE(handle_, 0u) << "the camera was not discovered";
        const uint32_t control = GEV_CCP_CONTROL;
        ASSERT_EQ(HAL_GvcpWriteRegSwapped(handle_, GEV_REG_CCP, &control), HAL_OK);
        HAL_GigEHeartbeatCtrl(handle_, 1);
    }
    uint32_t Register(uint32_t address)
    {
        uint32_t v = 0;
        camera_->ReadRegister(address, &v);
        return v;
    }
    void SetResend(bool on)
    {
        HALGigEPktResendInfo info;
        ASSERT_EQ(HAL_GigEGetPktResendConfig(handle_, &info), HAL_OK);
        info.enabled = on ? 1 : 0;
        ASSERT_EQ(HAL_GigESetPktResendConfig(handle_, &info), HAL_OK);
    }
    uint64_t Counter(GvspCount kind)
    {
        std::vector<uint64_t> v(GVSP_COUNT_KINDS);
        HAL_GigEGetStreamCounters(handle_, 0, v.data(), GVSP_COUNT_KINDS);
        return v[kind];
    }

    tess::platform::sim::IsolatedSettings settings_;
    std::unique_ptr<tess::test::NetNamespace> ns_;
    std::unique_ptr<gs::Camera> camera_;
    std::unique_ptr<tess::test::ScopedUnprivileged> unprivileged_;
    uint64_t handle_ = 0;
    bool halStarted_ = false;
};

}  // namespace streamsim
