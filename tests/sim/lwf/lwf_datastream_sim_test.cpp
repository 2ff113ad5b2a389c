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
#include "tests/sim/stream/halcamera.h"
#include "tests/support/lwfsim/LwfDriver.h"

using namespace GenTL;
namespace lwf = tess::lwfsim;

namespace {

constexpr uint32_t kSide = 128;
constexpr uint32_t kImage = kSide * kSide;
constexpr uint64_t kAcquireAll = 0xFFFFFFFFFFFFFFFFull;

class InitLib : public ::testing::Environment {
public:
    void SetUp() override { ASSERT_EQ(GCInitLib(), GC_ERR_SUCCESS); }
    void TearDown() override { GCCloseLib(); }
};
const auto* const initLib = ::testing::AddGlobalTestEnvironment(new InitLib);

class LwfDataStream : public streamsim::HalCamera {
protected:
    LwfDataStream() { sim_.devices.Register(BRDLNX_LWF_PATH, driver_); }
    void OpenStream()
    {
        Open(Config());
        stream_ = std::make_shared<DataStreamGev>(handle_, 0);
        ASSERT_EQ(stream_->Open(), GC_ERR_SUCCESS);
        auto* h = CreateHandle<DataStreamHandle>();
        h->module = stream_;
        ds_ = h;
        for (int i = 0; i < 8; ++i) {
            BUFFER_HANDLE b = nullptr;
            ASSERT_EQ(DSAllocAndAnnounceBuffer(ds_, kImage, nullptr, &b), GC_ERR_SUCCESS);
            ASSERT_EQ(DSQueueBuffer(ds_, b), GC_ERR_SUCCESS);
            buffers_.push_back(b);
        }
        ASSERT_EQ(GCRegisterEvent(ds_, EVENT_NEW_BUFFER, &event_), GC_ERR_SUCCESS);
    }
    void TearDown() override
    {
        if (ds_ != nullptr) {
            EXPECT_EQ(DSClose(ds_), GC_ERR_SUCCESS);
        }
        stream_.reset();
        HalCamera::TearDown();
        EXPECT_EQ(driver_->HeldBuffers(), 0u);
        EXPECT_EQ(sim_.devices.OpenHandles(), 0u);
        const auto faults = driver_->Faults();
        EXPECT_TRUE(faults.empty()) << faults.front();
    }
    uint64_t Info(BUFFER_HANDLE b, BUFFER_INFO_CMD command)
    {
        INFO_DATATYPE type = 0;
        uint64_t value = 0;
        size_t size = sizeof value;
        EXPECT_EQ(DSGetBufferInfo(ds_, b, command, &type, &value, &size), GC_ERR_SUCCESS) << command;
        return value;
    }

    tess::platform::sim::SimPlatform sim_;
    tess::platform::ScopedInstall<tess::platform::DeviceIo> io_{sim_.devices};
    std::shared_ptr<lwf::LwfDriver> driver_ = std::make_shared<lwf::LwfDriver>();
    std::shared_ptr<DataStreamGev> stream_;
    DS_HANDLE ds_ = nullptr;
    EVENT_HANDLE event_ = nullptr;
    std::vector<BUFFER_HANDLE> buffers_;
};

TEST_F(LwfDataStream, EveryFrameTheDriverFinishesReachesTheConsumerOnce)
{
    OpenStream();
    ASSERT_EQ(DSStartAcquisition(ds_, ACQ_START_FLAGS_DEFAULT, kAcquireAll), GC_ERR_SUCCESS);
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
        ASSERT_EQ(EventGetData(event_, raw, &size, 5000), GC_ERR_SUCCESS) << n;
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
        ASSERT_EQ(DSQueueBuffer(ds_, b), GC_ERR_SUCCESS);
    }
    EXPECT_EQ(DSStopAcquisition(ds_, ACQ_STOP_FLAGS_DEFAULT), GC_ERR_SUCCESS);
    EXPECT_EQ(driver_->HeldBuffers(), 0u);  // the stop took every buffer back from the driver
    EXPECT_EQ(DSFlushQueue(ds_, ACQ_QUEUE_ALL_DISCARD), GC_ERR_SUCCESS);
    for (BUFFER_HANDLE b : buffers_)
        EXPECT_EQ(DSRevokeBuffer(ds_, b, nullptr, nullptr), GC_ERR_SUCCESS);
    EXPECT_EQ(driver_->StopRequests(), 1u);
}

}  // namespace
