// The filter driver's function interface and the grab loop's delivery against the simulated
// driver: configuration, hand-over, receive with its time-out and leftovers, cancel, close, the
// driver's failures and malformed answers, and how each finished image becomes a delivered record.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "hal/include/HalBuffer.h"
#include "hal/include/HalByteOrder.h"
#include "hal/include/HalGigEStream.h"
#include "hal/include/HalStatus.h"
#include "hal/src/GigECamera.h"
#include "hal/src/GigEDriverStream.h"
#include "hal/src/brdlnx.h"
#include "hal/src/brdlnxcodec.h"
#include "hal/src/brdlnxstream.h"
#include "platform/sim/SimPlatform.h"
#include "tests/support/heldcancels.h"
#include "tests/support/lwfsim/LwfDriver.h"
#include "tests/unit/front/capture.h"

using namespace std::chrono_literals;
namespace lwf = tess::lwfsim;
namespace sim = tess::platform::sim;
using sim::LogEntry;

namespace {

// That is 3072 bytes, one byte for each pixel of the 64 by 48 image the delivery tests describe.
// The expected payload sizes and the oversize case are measured against it.
constexpr uint32_t kBufferSize = 64 * 48;

// Runs the driver's function interface on the test's own thread against a simulated driver, with
// three buffers and one raw stream handle. The fixture owns that handle: a test that closes it
// must set stream_ back to null, or TearDown closes it a second time.
class LwfStream : public ::testing::Test {
protected:
    // Registers the driver and builds the configuration block but opens nothing, so a test can
    // arrange a failing open first. The buffers get their size here and must not be resized later,
    // because the driver is given their raw addresses.
    void SetUp() override
    {
        sim_.devices.Register(BRDLNX_LWF_PATH, driver_);
        lwf::StreamConfig c;
        c.cameraAddress = 0x0A480002;
        c.hostPort = 8882;
        c.frameSize = 1514;
        c.packetsPerImage = 3;
        c.imageTimeoutMs = 300;
        c.resendTimeoutMs = 100;
        c.resendEnabled = 1;
        c.resendMaxPackets = 10;
        block_ = lwf::BuildConfig(c);
        for (auto& m : memory_)
            m.assign(kBufferSize, 0);
    }
    // The close has to come before the handle count, which would otherwise still include the
    // test's stream. The first fault is read only when the check fails, so an empty list is never
    // asked for its front.
    void TearDown() override
    {
        if (stream_ != nullptr)
            BRDLNXCloseStream(stream_);
        EXPECT_EQ(sim_.devices.OpenHandles(), 0u);
        EXPECT_TRUE(driver_->Faults().empty()) << driver_->Faults().front();
    }
    void Open()
    {
        ASSERT_EQ(BRDLNXOpenStream(block_.data(), &stream_), 1u);
        ASSERT_NE(stream_, nullptr);
    }
    // Hands the buffers over in index order. The driver fills them in that same order, so the
    // first image of a test lands in Address(0), the next in Address(1).
    void HandOverAll()
    {
        for (auto& m : memory_)
            ASSERT_EQ(BRDLNXSend(stream_, m.data(), kBufferSize), 1u);
    }
    // The interface names a buffer by its address as a 64-bit number, both when a receive reports
    // it and when it is given back.
    uint64_t Address(size_t i) const { return reinterpret_cast<uintptr_t>(memory_[i].data()); }
    // Counts the receive requests submitted to the device since the test began, not the calls to
    // Receive: a call that takes up a request left pending adds nothing.
    size_t ReceiveRequests() const { return sim_.log.Find(LogEntry::Kind::kSubmit, BRDLNX_IOCTL_RECEIVE).size(); }
    // A result of 1 is not enough to mean an image: a cancelled wait also gives 1, with address 0.
    struct Got {
        uint32_t result;
        uint32_t error;
        uint64_t address;
        uint32_t status;
        BrdlnxImageInfo info;
    };
    // The error code has to be fetched right after the receive, because the next operation on the
    // interface replaces it; a successful one sets it to 0. The info block starts as zeros, so it
    // is never parsed uninitialised.
    Got Receive(uint32_t timeoutMs)
    {
        Got g{};
        uint8_t info[BRDLNX_IMAGE_INFO_SIZE] = {};
        g.result = BRDLNXReceive(stream_, timeoutMs, &g.address, &g.status, info);
        g.error = BRDLNXGetLastError();
        brdlnx_parse_image_info(info, sizeof info, &g.info);
        return g;
    }

    sim::SimPlatform sim_;
    // Declared after sim_ so that it is destroyed first: the simulated platform is uninstalled
    // while it still exists.
    sim::SimPlatform::Installed installed_{sim_};
    std::shared_ptr<lwf::LwfDriver> driver_ = std::make_shared<lwf::LwfDriver>();
    std::vector<uint8_t> block_;
    std::vector<uint8_t> memory_[3];
    void* stream_ = nullptr;
};

TEST_F(LwfStream, OpenConfiguresTheDriverAndCloseEndsEveryRequest)
{
    Open();
    // The block given to the open reaches the driver byte for byte.
    EXPECT_EQ(driver_->RawConfig(), block_);
    EXPECT_EQ(driver_->LastOpen().access, 0x100080u);
    HandOverAll();
    EXPECT_EQ(driver_->HeldBuffers(), 3u);
    EXPECT_EQ(Receive(10).error, BRDLNX_ERROR_TIMEOUT);  // leaves its receive pending
    EXPECT_EQ(driver_->PendingReceives(), 1u);

    // Four requests are outstanding here, three hand-overs and the receive that timed out. The
    // close has to end all of them and the device handle as well.
    EXPECT_EQ(BRDLNXCloseStream(stream_), 1u);
    EXPECT_EQ(driver_->HeldBuffers(), 0u);
    EXPECT_EQ(driver_->PendingReceives(), 0u);
    EXPECT_EQ(sim_.devices.OpenHandles(), 0u);
    // The handle is gone: every operation on it fails with code 1.
    EXPECT_EQ(BRDLNXSend(stream_, memory_[0].data(), kBufferSize), 0u);
    EXPECT_EQ(BRDLNXGetLastError(), BRDLNX_ERROR_NO_DEVICE);
    EXPECT_EQ(Receive(10).error, BRDLNX_ERROR_NO_DEVICE);
    EXPECT_EQ(BRDLNXCloseStream(stream_), 0u);
    stream_ = nullptr;
}

TEST_F(LwfStream, AFailedOpenLeavesNoHandleAndNamesItsCause)
{
    struct Case {
        const char* what;
        std::function<void()> arrange;
        uint32_t error;
    } cases[] = {
        {"no driver", [&] { driver_->RefuseOpen(tess::platform::kErrorFileNotFound); }, BRDLNX_ERROR_NO_DEVICE},
        {"configure refused", [&] { driver_->Fail(lwf::kConfigure, tess::platform::kErrorGenFailure); },
         BRDLNX_ERROR_CONFIGURE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange();
        // Starts as a non-null value, its own address, so that the null check below proves the
        // failed open cleared it rather than left it alone.
        void* handle = &handle;
        EXPECT_EQ(BRDLNXOpenStream(block_.data(), &handle), 0u);
        EXPECT_EQ(BRDLNXGetLastError(), c.error);
        EXPECT_EQ(handle, nullptr);
        EXPECT_EQ(sim_.devices.OpenHandles(), 0u);
        // Both refusals are lifted whichever one was set, so that no case leaks into the next or
        // into the null-block open after the loop.
        driver_->RefuseOpen(0);
        driver_->Fail(lwf::kConfigure, 0);
    }
    EXPECT_EQ(BRDLNXOpenStream(nullptr, &stream_), 0u);
    EXPECT_EQ(BRDLNXGetLastError(), BRDLNX_ERROR_CONFIGURE);
}

TEST_F(LwfStream, ATimedOutReceiveIsWaitedForByTheNextCall)
{
    Open();
    HandOverAll();
    // No image has been delivered, so this call issues a request and runs out of time. The request
    // stays with the driver, and the next call must wait for that one instead of issuing a second.
    const Got late = Receive(20);
    EXPECT_EQ(late.result, 0u);
    EXPECT_EQ(late.error, BRDLNX_ERROR_TIMEOUT);
    EXPECT_EQ(ReceiveRequests(), 1u);

    lwf::Frame f;
    // Wider than 32 bits, so an id cut to its low half on the way through would fail the
    // comparison below.
    f.blockId = 0x1FFFFFFFFull;
    f.status = 2;
    ASSERT_TRUE(driver_->Deliver(f, 1s));
    const Got got = Receive(1000);
    EXPECT_EQ(got.result, 1u);
    EXPECT_EQ(got.error, 0u);
    EXPECT_EQ(got.address, Address(0));
    EXPECT_EQ(got.status, 2u);
    EXPECT_EQ(got.info.blockId, f.blockId);
    EXPECT_EQ(got.info.payloadSize, kBufferSize);
    EXPECT_EQ(ReceiveRequests(), 1u);  // no second request was issued
    EXPECT_LT(lwf::PatternMismatch(memory_[0].data(), kBufferSize, f.blockId), 0);

    // Images the driver finished before anyone asked are handed out in order.
    f.blockId = 0x200000000ull;
    f.status = 0;
    ASSERT_TRUE(driver_->Deliver(f, 1s));
    f.blockId = 0x200000001ull;
    ASSERT_TRUE(driver_->Deliver(f, 1s));
    // Buffer 0 went to the first image and was not given back, so the two images delivered since
    // then lie in buffers 1 and 2.
    EXPECT_EQ(Receive(1000).address, Address(1));
    EXPECT_EQ(Receive(1000).address, Address(2));
    // A buffer is filled again only once it was given back.
    EXPECT_FALSE(driver_->Deliver(f, 10ms));
    // Giving a buffer back works only while the driver does not have it. The first call returns
    // buffer 1, which makes it the only one free to fill; the second finds it already with the
    // driver and is refused.
    EXPECT_EQ(BRDLNXSetParam(stream_, Address(1)), 1u);
    EXPECT_EQ(BRDLNXSetParam(stream_, Address(1)), 0u);  // not the driver's to take twice
    EXPECT_EQ(BRDLNXGetLastError(), BRDLNX_ERROR_GIVE_BACK);
    ASSERT_TRUE(driver_->Deliver(f, 1s));
    EXPECT_EQ(Receive(1000).address, Address(1));
}

TEST_F(LwfStream, AFinishedHandOverDoesNotEndTheWait)
{
    Open();
    HandOverAll();
    // Two completions reach the waiting call, first a hand-over that ends and then, 30 ms later,
    // an image. The wait must pass over the first; block id 77 in the result shows that it did.
    auto later = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(20ms);
        driver_->CompleteHandOver();  // the driver lets go of a buffer
        std::this_thread::sleep_for(30ms);
        lwf::Frame f;
        f.blockId = 77;
        return driver_->Deliver(f, 1s);
    });
    // The simulated clock runs a hundred times faster: this waits up to a real second.
    const Got got = Receive(100000);
    ASSERT_TRUE(later.get());
    EXPECT_EQ(got.result, 1u);
    EXPECT_EQ(got.info.blockId, 77u);
    EXPECT_EQ(driver_->HeldBuffers(), 2u);
}

TEST_F(LwfStream, CancelEndsTheWaitTakesEveryBufferBackAndRefusesReceivesUntilTheNextHandOver)
{
    Open();
    HandOverAll();
    auto waiting = std::async(std::launch::async, [&] { return Receive(100000); });
    // The cancel has to meet a receive that is already waiting. Without this loop it could run
    // first, and the receive would then be refused instead of cancelled.
    while (driver_->PendingReceives() == 0)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(BRDLNXCancel(stream_), 1u);
    const Got cancelled = waiting.get();
    // A cancelled wait counts as a success without a buffer, so a caller must look at the address
    // before using the result.
    EXPECT_EQ(cancelled.result, 1u);
    EXPECT_EQ(cancelled.address, 0u);  // names no buffer
    EXPECT_EQ(driver_->HeldBuffers(), 0u);

    // Refused at once despite the long limit: the request count below stays at 1, so nothing was
    // sent to the driver.
    const Got refused = Receive(100000);
    EXPECT_EQ(refused.result, 0u);
    EXPECT_EQ(refused.error, BRDLNX_ERROR_RECEIVE);
    EXPECT_EQ(ReceiveRequests(), 1u);

    // A new hand-over lifts the refusal. Buffer 2 is now the only one the driver has, so the image
    // must land there.
    ASSERT_EQ(BRDLNXSend(stream_, memory_[2].data(), kBufferSize), 1u);
    lwf::Frame f;
    f.blockId = 9;
    ASSERT_TRUE(driver_->Deliver(f, 1s));
    EXPECT_EQ(Receive(1000).address, Address(2));
}

// The driver ends a cancelled request only later: a cancel and a close return once every request
// they ended has finished, so that no buffer is written into after they returned.
TEST_F(LwfStream, CancelAndCloseReturnOnceEveryRequestHasEnded)
{
    Open();
    HandOverAll();
    // Three cancels are expected, one for each buffer handed over.
    EXPECT_EQ(tess::test::ReturnsAfterItsCancelsEnd(sim_.devices, 3, [&] { return BRDLNXCancel(stream_); }), 1u);
    EXPECT_EQ(driver_->HeldBuffers(), 0u);

    // Receives are refused after the cancel until something is handed over again. This buffer and
    // the receive left pending next make the two requests the close has to end.
    ASSERT_EQ(BRDLNXSend(stream_, memory_[0].data(), kBufferSize), 1u);
    EXPECT_EQ(Receive(10).error, BRDLNX_ERROR_TIMEOUT);  // leaves its receive pending
    EXPECT_EQ(tess::test::ReturnsAfterItsCancelsEnd(sim_.devices, 2, [&] { return BRDLNXCloseStream(stream_); }), 1u);
    stream_ = nullptr;
    EXPECT_EQ(driver_->HeldBuffers(), 0u);
}

TEST_F(LwfStream, DriverFailuresAndMalformedAnswersAreFailuresWithTheirCodes)
{
    Open();
    HandOverAll();
    uint8_t block[BRDLNX_INFO_SIZE];

    // A receive the driver fails is released: the next call issues a new one.
    ASSERT_EQ(Receive(10).error, BRDLNX_ERROR_TIMEOUT);
    // Fails the request left pending by the call above. The next receive collects that failure and
    // releases the request, and the one after it issues the second, which gives the count of 2
    // below.
    ASSERT_TRUE(driver_->FailReceive(tess::platform::kErrorGenFailure));
    EXPECT_EQ(Receive(1000).error, BRDLNX_ERROR_RECEIVE);
    lwf::Frame f;
    ASSERT_TRUE(driver_->Deliver(f, 1s));
    EXPECT_EQ(Receive(1000).address, Address(0));
    EXPECT_EQ(ReceiveRequests(), 2u);

    // A completion record too short to hold what is read.
    driver_->CutReply(lwf::kReceive, 100);
    ASSERT_TRUE(driver_->Deliver(f, 1s));
    EXPECT_EQ(Receive(1000).error, BRDLNX_ERROR_RECEIVE);
    // An empty value restores full replies; the cut would otherwise apply to later receives too.
    driver_->CutReply(lwf::kReceive, std::nullopt);

    EXPECT_EQ(BRDLNXGetInfo(stream_, block), 1u);
    EXPECT_EQ(BRDLNXReadInfo(stream_, block), 1u);
    EXPECT_EQ(block[5], 0xC5);
    driver_->CutReply(lwf::kStatistics, 200);
    EXPECT_EQ(BRDLNXGetInfo(stream_, block), 0u);
    EXPECT_EQ(BRDLNXGetLastError(), BRDLNX_ERROR_INFO);
    driver_->CutReply(lwf::kStatistics, std::nullopt);

    std::vector<uint8_t> extra(64);
    // Each operation is refused once and then allowed, which shows that a failure changes nothing
    // and that a success resets the error code. The give-back works the second time because buffer
    // 0 was filled above and has not been returned yet.
    struct Case {
        uint32_t code;
        std::function<uint32_t()> call;
        uint32_t error;
    } cases[] = {
        {lwf::kStatistics, [&] { return BRDLNXGetInfo(stream_, block); }, BRDLNX_ERROR_INFO},
        {lwf::kReadInfo, [&] { return BRDLNXReadInfo(stream_, block); }, BRDLNX_ERROR_INFO},
        {lwf::kGiveBack, [&] { return BRDLNXSetParam(stream_, Address(0)); }, BRDLNX_ERROR_GIVE_BACK},
        {lwf::kHandOver, [&] { return BRDLNXSend(stream_, extra.data(), 64); }, BRDLNX_ERROR_SEND},
        {lwf::kStop, [&] { return BRDLNXIoctl(stream_, BRDLNX_IOCTL_STOP); }, BRDLNX_ERROR_IOCTL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        driver_->Fail(c.code, tess::platform::kErrorGenFailure);
        EXPECT_EQ(c.call(), 0u);
        EXPECT_EQ(BRDLNXGetLastError(), c.error);
        driver_->Fail(c.code, 0);
        EXPECT_EQ(c.call(), 1u);
        EXPECT_EQ(BRDLNXGetLastError(), 0u);
    }
    // The stop was called twice, but only the one that got through is counted.
    EXPECT_EQ(driver_->StopRequests(), 1u);
    // The driver holds extra: the close takes it back before it goes.
    EXPECT_EQ(BRDLNXCloseStream(stream_), 1u);
    stream_ = nullptr;
}

TEST_F(LwfStream, QueryAnswersTheDriversValueOrZero)
{
    // Uses the class directly instead of a handle. Its Open returns an error code, so 0 is success
    // here, and it accepts a null block, which BRDLNXOpenStream refuses.
    BRDLNXStream stream;
    uint32_t code = 0;
    EXPECT_EQ(stream.Query(0x12345678, &code), 0u);
    EXPECT_EQ(code, BRDLNX_ERROR_NO_DEVICE);
    ASSERT_EQ(stream.Open(nullptr), 0u);
    EXPECT_TRUE(stream.IsLwf());
    // The expected answer comes from the low half of the argument: 0x5678 ^ 0x5A5A is 0x0C22.
    EXPECT_EQ(stream.Query(0x12345678, &code), 0x5678 ^ 0x5A5A);
    EXPECT_EQ(code, 0u);
    driver_->CutReply(lwf::kQuery, 1);
    EXPECT_EQ(stream.Query(0x12345678, &code), 0u);
    // This stream is not stream_, so TearDown does not close it but still expects no open handle.
    stream.Close();
}

// ---- The grab loop's delivery ---------------------------------------------------------------

class LwfDelivery : public LwfStream {
protected:
    // Builds by hand the channel state that delivery works on, so no grab loop thread runs. Record
    // i points at buffer i and has id 40 + i, so an image at Address(1) must come back as id 41.
    // The channel keeps a plain pointer to the records, which array_ has to keep alive.
    void SetUp() override
    {
        LwfStream::SetUp();
        Open();
        array_ = MakeHalBufferArray(3);
        for (uint32_t i = 0; i < 3; ++i) {
            array_->records[i].memory = memory_[i].data();
            array_->records[i].bufferSize = kBufferSize;
            array_->records[i].bufferId = 40 + i;
        }
        channel_.halBuffers = array_->records;
        channel_.halBufferCount = 3;
        channel_.driverStream = stream_;
        channel_.bufferDone = &LwfDelivery::Done;
        channel_.bufferDoneContext = this;
    }
    // Runs inside the delivery call on the test's thread, which is why done_ needs no lock and can
    // be read as soon as Deliver returns.
    static uint32_t Done(HALBuffer* record, void* context, uint32_t status)
    {
        static_cast<LwfDelivery*>(context)->done_.push_back({record->bufferId, status});
        return 0;
    }
    // One completion as the grab loop takes it.
    bool Deliver(uint64_t address, uint32_t status, const lwf::Frame& f, uint32_t payload)
    {
        // The completion record is built and parsed only to obtain the info block. The address and
        // status handed on are this function's arguments, not the parsed ones, so a test can pair
        // any status with any image.
        const auto record = lwf::BuildReceiveInfo(address, f, payload);
        uint64_t a = 0;
        uint32_t s = 0;
        uint8_t info[BRDLNX_IMAGE_INFO_SIZE];
        brdlnx_parse_receive_info(record.data(), record.size(), &a, &s, info);
        return GigEDriverDeliver(channel_, address, status, info, previous_);
    }

    std::shared_ptr<HALBufferArray> array_;
    IsoPrivateGigEInfo channel_;
    // The statistics block of the last delivery, which the next one compares with. It starts as
    // zeros, so a counter that is not zero at the first image counts as changed.
    uint8_t previous_[BRDLNX_INFO_SIZE] = {};
    std::vector<std::pair<uint32_t, uint32_t>> done_;
};

TEST_F(LwfDelivery, EveryImageStatusGivesItsFlagsAndDeliveryStatus)
{
    // The flag is the index in statusFlags that the status must set; status 7, for example, sets
    // only flag 5. Unknown statuses set no flag and do not mark the image incomplete, yet it is
    // still delivered with the error status. Status 9 marks it incomplete without a flag.
    struct Case {
        uint32_t status;
        int flag;  // -1: none
        bool incomplete;
        const char* logged;
    } cases[] = {
        {0, -1, false, nullptr},
        {1, 0, true, "Image received from driver has insufficient size."},
        {2, 1, true, "Image received from driver has missing packets."},
        {3, 2, true, "Image received from driver has inconsistent leader buffer size."},
        {4, 3, true, "Image received from driver has inconsistent trailer buffer."},
        {5, 4, true, "Image received from driver has inconsistent packet id."},
        {6, -1, false, "Image received from driver has unknown error."},
        {7, 5, true, "Image received from driver has no leader."},
        {8, 6, true, "Image received from driver has no trailer."},
        {9, -1, true, "Image received from driver has unsupported payload type."},
        {10, -1, false, "Image received from driver has unknown error."},
        {0xFFFFFFFF, -1, false, "Image received from driver has unknown error."},
    };
    fronttest::LogCapture capture;
    lwf::Frame f;
    // The frame's fields have different values, so that two of them exchanged on the way into the
    // record would show.
    f.blockId = 0x300000005ull;
    f.width = 64;
    f.height = 48;
    f.pixelFormat = 0x01100005;
    f.timestamp = 0x0102030405060708ull;
    f.offsetX = 2;
    f.offsetY = 4;
    f.paddingX = 6;
    f.paddingY = 8;
    f.hasChunkDataSize = 1;
    f.chunkDataSize = 12;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        HALBuffer& r = array_->records[1];
        std::memset(r.statusFlags, 1, sizeof r.statusFlags);  // left over from an earlier image
        r.incomplete = 1;
        done_.clear();
        ASSERT_TRUE(Deliver(Address(1), c.status, f, 1000));
        // Reading the messages also empties the capture, so each case sees only its own line.
        EXPECT_EQ(capture.Messages(400),
                  c.logged ? std::vector<std::string>{c.logged} : std::vector<std::string>{});
        ASSERT_EQ(done_.size(), 1u);
        EXPECT_EQ(done_[0].first, 41u);
        EXPECT_EQ(done_[0].second, c.status == 0 ? HAL_OK : HAL_IMAGE_CONSISTENCY_ERROR);
        EXPECT_EQ(r.incomplete, c.incomplete ? 1 : 0);
        for (int k = 0; k < 7; ++k)
            EXPECT_EQ(r.statusFlags[k], k == c.flag ? 1 : 0) << k;
        EXPECT_EQ(r.statusFlags[7], 1);  // not the driver's to clear
        EXPECT_EQ(r.blockId, f.blockId);
        EXPECT_EQ(r.width, 64u);
        EXPECT_EQ(r.height, 48u);
        EXPECT_EQ(r.pixelFormat, f.pixelFormat);
        EXPECT_EQ(r.timestamp, f.timestamp);
        EXPECT_EQ(r.offsetX, 2u);
        EXPECT_EQ(r.offsetY, 4u);
        EXPECT_EQ(r.paddingX, 6u);
        EXPECT_EQ(r.paddingY, 8u);
        EXPECT_EQ(r.bytesReceived, 1000u);
        EXPECT_EQ(r.payloadSize, 1000u);
        EXPECT_EQ(r.hasChunkDataSize, 1u);
        EXPECT_EQ(r.chunkDataSize, 12u);
    }
}

TEST_F(LwfDelivery, StrayJpegAndOversizedImages)
{
    lwf::Frame f;
    // An address that is no buffer of the acquisition is passed over.
    EXPECT_FALSE(Deliver(Address(0) + 1, 0, f, 10));
    // Address 0 is what a cancelled receive reports, so the grab loop can pass that on and nothing
    // is delivered.
    EXPECT_FALSE(Deliver(0, 0, f, 10));
    EXPECT_TRUE(done_.empty());

    // A JPEG names its size in its data: height at byte 158, width at 160, big-endian.
    memory_[0][158] = 0x01;
    memory_[0][159] = 0x02;
    memory_[0][160] = 0x03;
    memory_[0][161] = 0x04;
    f.payloadType = 6;
    // The bytes give a height of 0x0102, or 258, and a width of 0x0304, or 772. The 500-byte
    // payload reaches past byte 161, the last one needed.
    ASSERT_TRUE(Deliver(Address(0), 0, f, 500));
    EXPECT_EQ(array_->records[0].height, 0x0102u);
    EXPECT_EQ(array_->records[0].width, 0x0304u);

    // A payload larger than the buffer is cut to the buffer and delivered as incomplete.
    f.payloadType = 1;
    // One byte too many, 3073 against 3072. The driver's status is 0, so the error comes from the
    // size check alone, which sets the same flag as status 1.
    ASSERT_TRUE(Deliver(Address(2), 0, f, kBufferSize + 1));
    EXPECT_EQ(array_->records[2].bytesReceived, kBufferSize);
    EXPECT_EQ(array_->records[2].payloadSize, kBufferSize);
    EXPECT_EQ(array_->records[2].statusFlags[0], 1);
    // One JPEG and one oversized image: the two stray addresses never reached the callback.
    ASSERT_EQ(done_.size(), 2u);
    EXPECT_EQ(done_[1].second, HAL_IMAGE_CONSISTENCY_ERROR);
}

TEST_F(LwfDelivery, DriverStatisticsReachTheChannelWithEveryImage)
{
    // The counters all differ, so one read from the wrong place gives a wrong number in a message
    // or check below.
    lwf::Stats s;
    s.at20 = 20;
    s.missedPackets = 28;
    s.corruptedPackets = 36;
    s.at44 = 44;
    s.at52 = 52;
    s.at56 = 56;
    s.at64 = 64;
    s.incompleteImages = 68;
    s.at84 = 84;
    s.at92 = 92;
    s.retransmittedPackets = 233;
    s.retransmitFailures = 241;
    driver_->SetStats(s);
    lwf::Frame f;
    fronttest::LogCapture capture;
    ASSERT_TRUE(Deliver(Address(0), 0, f, 10));
    // Each counter that changed, in this order; the dropped images did not change.
    EXPECT_EQ(capture.Messages(400),
              (std::vector<std::string>{
                  "Image missing leader/trailer reported from driver. Incomplete image count = 68.",
                  "Corrupted packets reported from driver. Corrupted packets count = 36.",
                  "Missed packets reported from driver. Missed packets count = 28.",
                  "Retransmit failure from camera with packet status GEV_STATUS_PACKET_UNAVAILABLE. Retransmit "
                  "failures count = 241.",
                  "Retransmit packets from driver. Retransmit packets count = 233.",
              }));
    // The same counters again, so there is nothing to log, although the image itself is delivered.
    ASSERT_TRUE(Deliver(Address(1), 0, f, 10));
    EXPECT_TRUE(capture.Messages(400).empty());
    s.missedPackets = 29;
    driver_->SetStats(s);
    ASSERT_TRUE(Deliver(Address(2), 0, f, 10));
    EXPECT_EQ(capture.Messages(400),
              std::vector<std::string>{"Missed packets reported from driver. Missed packets count = 29."});
    {
        // The lock is confined to this block because the delivery below updates the same
        // statistics on this thread and would otherwise wait for it forever.
        std::lock_guard<std::mutex> lock(channel_.statsLock);
        EXPECT_EQ(channel_.resendRequestedCount, 233u);
        EXPECT_EQ(channel_.resendReceivedCount, 44u);
        BrdlnxStreamStats read;
        ASSERT_TRUE(brdlnx_parse_stream_stats(channel_.driverStats.data(), channel_.driverStats.size(), &read));
        EXPECT_EQ(read.missedPackets, 29u);
        EXPECT_EQ(read.at92, 92u);
        EXPECT_EQ(read.retransmitFailures, 241u);
    }
    EXPECT_EQ(hal_load_le64(previous_ + 68), 68u);  // kept to log only what changes

    // Without statistics the image is still delivered and the last block stays.
    driver_->Fail(lwf::kStatistics, tess::platform::kErrorGenFailure);
    ASSERT_TRUE(Deliver(Address(1), 0, f, 10));
    EXPECT_EQ(capture.Messages(400), std::vector<std::string>{"Could not get kdx Stats from filter driver."});
    // Four deliveries, the last without statistics. Buffer 1 could be used twice without a
    // give-back because delivery only matches the address to a record.
    EXPECT_EQ(done_.size(), 4u);
    std::lock_guard<std::mutex> lock(channel_.statsLock);
    EXPECT_EQ(channel_.resendRequestedCount, 233u);
}

}  // namespace
