// The GigE data stream through the DS and event exports while the filter driver serves the
// channel: every frame the driver finishes reaches the consumer once, with its id, size and
// pixels, incomplete ones marked; stop and revoke leave nothing with the driver.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "gentl/include/TessarineGenTL.h"
#include "gentl/src/gentl/datastreamgev.h"
#include "gentl/src/gentl/handles.h"
#include "hal/src/brdlnx.h"
#include "platform/sim/SimPlatform.h"
#include "tests/sim/stream/datastreamcamera.h"
#include "tests/support/joinedcallback.h"
#include "tests/support/lwfsim/LwfDriver.h"

using namespace GenTL;
namespace lwf = tess::lwfsim;

namespace {

constexpr uint32_t kSide = 128;
constexpr uint32_t kImage = kSide * kSide;
constexpr uint64_t kAcquireAll = 0xFFFFFFFFFFFFFFFFull;

constexpr int kBuffers = 8;

const auto* const initLib = ::testing::AddGlobalTestEnvironment(new streamsim::GenTLLibrary);

class LwfDataStream : public streamsim::DataStreamCamera {
protected:
    LwfDataStream() { sim_.devices.Register(BRDLNX_LWF_PATH, driver_); }
    void OpenStream() { OpenDataStream(Config(), kBuffers, kImage); }
    void TearDown() override
    {
        DataStreamCamera::TearDown();
        EXPECT_EQ(driver_->HeldBuffers(), 0u);
        EXPECT_EQ(sim_.devices.OpenHandles(), 0u);
        const auto faults = driver_->Faults();
        EXPECT_TRUE(faults.empty()) << faults.front();
    }

    tess::platform::sim::SimPlatform sim_;
    tess::platform::ScopedInstall<tess::platform::DeviceIo> io_{sim_.devices};
    std::shared_ptr<lwf::LwfDriver> driver_ = std::make_shared<lwf::LwfDriver>();
};

TEST_F(LwfDataStream, EveryFrameTheDriverFinishesReachesTheConsumerOnce)
{
    OpenStream();
    ASSERT_EQ(DSStartAcquisition(ds, ACQ_START_FLAGS_DEFAULT, kAcquireAll), GC_ERR_SUCCESS);
    EXPECT_EQ(driver_->HeldBuffers(), 8u);
    constexpr uint64_t kFrames = 300;
    for (uint64_t n = 0; n < kFrames; ++n) {
        lwf::Frame f;
        f.blockId = 1000 + n;
        f.width = kSide;
        f.height = kSide;
        if (n % 50 == 7) {  // now and then an image with packets missing
            f.status = 2;
            f.written = kImage / 3;
        }
        ASSERT_TRUE(driver_->Deliver(f, std::chrono::seconds(5))) << n;

        uint8_t raw[16] = {};
        size_t size = sizeof raw;
        ASSERT_EQ(EventGetData(event, raw, &size, 5000), GC_ERR_SUCCESS) << n;
        BUFFER_HANDLE b = nullptr;
        std::memcpy(&b, raw, sizeof b);
        SCOPED_TRACE(n);
        EXPECT_EQ(Info(b, BUFFER_INFO_FRAMEID), f.blockId);
        const bool incomplete = f.status != 0;
        EXPECT_EQ(Info(b, BUFFER_INFO_IS_INCOMPLETE) != 0, incomplete);
        const uint64_t filled = Info(b, BUFFER_INFO_SIZE_FILLED);
        EXPECT_EQ(filled, incomplete ? kImage / 3 : kImage);
        if (!incomplete) {
            EXPECT_EQ(Info(b, BUFFER_INFO_WIDTH), kSide);
            EXPECT_EQ(Info(b, BUFFER_INFO_HEIGHT), kSide);
        }
        const auto* base = reinterpret_cast<const uint8_t*>(Info(b, BUFFER_INFO_BASE));
        EXPECT_LT(lwf::PatternMismatch(base, filled, f.blockId), 0);
        ASSERT_EQ(DSQueueBuffer(ds, b), GC_ERR_SUCCESS);
    }
    EXPECT_EQ(DSStopAcquisition(ds, ACQ_STOP_FLAGS_DEFAULT), GC_ERR_SUCCESS);
    EXPECT_EQ(driver_->HeldBuffers(), 0u);  // the stop took every buffer back from the driver
    EXPECT_EQ(DSFlushQueue(ds, ACQ_QUEUE_ALL_DISCARD), GC_ERR_SUCCESS);
    for (BUFFER_HANDLE b : buffers)
        EXPECT_EQ(DSRevokeBuffer(ds, b, nullptr, nullptr), GC_ERR_SUCCESS);
    EXPECT_EQ(driver_->StopRequests(), 1u);
}

// DSStopAcquisition ends the filter driver's grab loop while it holds the stream's handle; a
// logging callback on a line of that loop (an incomplete buffer) that calls the stream must not
// wait for the stop, nor the stop for it.
TEST_F(LwfDataStream, ACallbackOnTheGrabLoopsLineMayCallTheStreamWhileItStops)
{
    OpenStream();
    uint64_t size = 0;
    const auto askTheStream = [&] {
        INFO_DATATYPE type = 0;
        size_t infoSize = sizeof size;
        return DSGetBufferInfo(ds, buffers[0], BUFFER_INFO_SIZE, &type, &size, &infoSize);
    };
    tess::test::JoinedCallback callback("Image received from driver has", ds, askTheStream, 400);
    ASSERT_EQ(DSStartAcquisition(ds, ACQ_START_FLAGS_DEFAULT, kAcquireAll), GC_ERR_SUCCESS);
    lwf::Frame f;
    f.blockId = 77;
    f.width = kSide;
    f.height = kSide;
    f.status = 2;
    f.written = kImage / 3;
    ASSERT_TRUE(driver_->Deliver(f, std::chrono::seconds(5)));
    ASSERT_TRUE(callback.WaitEntered()) << "no line of the grab loop";
    EXPECT_EQ(callback.Join([&] { return DSStopAcquisition(ds, ACQ_STOP_FLAGS_DEFAULT); }), GC_ERR_SUCCESS);
    EXPECT_EQ(callback.Result(), GC_ERR_SUCCESS);
    EXPECT_EQ(size, kImage);
}

}  // namespace
