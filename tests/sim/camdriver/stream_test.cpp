// Streaming against the simulated camera driver: the resources request, the transfers queued at
// the driver, frames delivered in order with their pixels, requeue, stop and restart, the faults
// of a transfer and a camera that goes away.
#include "tests/sim/camdriver/fixture.h"

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hal/src/camdriver.h"
#include "hal/src/usbgrab.h"
#include "tests/support/heldcancels.h"

namespace camdrvtest {
namespace {

constexpr uint32_t kGuard = 2048;  // bytes after each buffer that must stay untouched
constexpr uint8_t kGuardByte = 0xCC;

// The buffers of one acquisition and what the transport delivered.
class Consumer {
public:
    struct Delivery {
        HALBuffer* record = nullptr;
        uint32_t status = 0;
        uint32_t bytes = 0;
        uint32_t tag = 0;
        uint64_t timestamp = 0;
        uint32_t transferIndex = 0;
    };

    Consumer(uint32_t count, uint32_t size) : array_(MakeHalBufferArray(count))
    {
        for (uint32_t i = 0; i < count; ++i) {
            storage_.emplace_back(size + kGuard, kGuardByte);
            HALBuffer& r = array_->records[i];
            r.memory = storage_.back().data();
            r.bufferSize = size;
            r.expectedSize = size;
            r.bufferId = 100 + i;
        }
    }

    static uint32_t Callback(HALBuffer* record, void* context, uint32_t status)
    {
        auto* self = static_cast<Consumer*>(context);
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->lastThread_ = gettid();
        self->delivered_.push_back(
            {record, status, record->bytesReceived, record->frameTag, record->timestamp, record->transferIndex});
        self->changed_.notify_all();
        return 0;
    }

    bool Next(Delivery* d, uint32_t timeoutMs = 5000)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return !delivered_.empty(); }))
            return false;
        *d = delivered_.front();
        delivered_.pop_front();
        return true;
    }

    // The kernel thread id of the thread that made the last delivery.
    pid_t LastThread()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return lastThread_;
    }

    size_t Waiting()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return delivered_.size();
    }

    // The bytes of a delivered buffer are the frame's pattern, and nothing lies past the buffer.
    static bool PixelsMatch(const HALBuffer& r, uint32_t frame, uint32_t bytes)
    {
        const auto* p = static_cast<const uint8_t*>(r.memory);
        for (uint32_t i = 0; i < bytes; ++i)
            if (p[i] != camdrvsim::CamDriverSim::PatternByte(frame, i))
                return false;
        for (uint32_t i = 0; i < kGuard; ++i)
            if (p[r.bufferSize + i] != kGuardByte)
                return false;
        return true;
    }

    HALBufferArray* Array() { return array_.get(); }

private:
    std::shared_ptr<HALBufferArray> array_;
    std::vector<std::vector<uint8_t>> storage_;
    std::mutex mutex_;  // guards delivered_
    std::condition_variable changed_;
    std::deque<Delivery> delivered_;
    pid_t lastThread_ = 0;
};

// The scheduling state of a thread of this process ('R' running, 'S' sleeping, ...), '?' unknown.
char ThreadState(pid_t thread)
{
    std::ifstream stat("/proc/self/task/" + std::to_string(thread) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() ? text[close + 2] : '?';
}

IsoResources GenTLResources(uint32_t imageSize, uint32_t buffers, uint32_t speed)
{
    IsoResources r;
    r.words[1] = speed;
    r.words[2] = imageSize;
    r.words[3] = imageSize - 200;
    r.words[4] = buffers;
    r.words[6] = 1;
    return r;
}

class StreamTest : public CamDriverFixture {
protected:
    explicit StreamTest(CameraDriver kind = DRIVER_KDXUSBCAM) : CamDriverFixture(kind) { driver_->SetChannel(9); }

    // Streams frames frames through the consumer, each buffer checked and given back at once.
    void StreamFrames(Consumer& consumer, uint32_t frames, uint32_t expectBytes, uint32_t* nextTag)
    {
        for (uint32_t f = 0; f < frames; ++f) {
            ASSERT_TRUE(driver_->EmitFrame(5000)) << "frame " << f;
            Consumer::Delivery d;
            ASSERT_TRUE(consumer.Next(&d)) << "frame " << f;
            EXPECT_EQ(d.status, HAL_OK);
            EXPECT_EQ(d.tag, *nextTag) << "frames arrive in order, none lost";
            EXPECT_EQ(d.bytes, expectBytes);
            EXPECT_TRUE(Consumer::PixelsMatch(*d.record, d.tag, d.bytes)) << "frame " << f;
            ++*nextTag;
            ASSERT_EQ(IsoRequeueBuffer(&camera_, d.record), HAL_OK);
        }
    }
};

TEST_F(StreamTest, InitSendsTheResourcesRequestAndCleanupReleasesEverything)
{
    IsoResources res = GenTLResources(5000, 4, HAL_SPEED_USB3);
    res.words[7] = 0x77;
    res.words[8] = 0x88;
    ASSERT_EQ(IsoInit(&camera_, &res), HAL_OK);
    const camdrvsim::IsoRequestSeen r = driver_->LastIsoRequest();
    EXPECT_EQ(r.word0, 0xFFFFFFFFu);
    EXPECT_EQ(r.speedMask20, 0x2000u);
    EXPECT_EQ(r.speedMask40, 0x2000u);
    EXPECT_EQ(r.word64, 1u);
    EXPECT_EQ(r.value7, 0x77u);
    EXPECT_EQ(r.value8, 0x88u);
    EXPECT_EQ(r.word88, 1u);
    EXPECT_EQ(r.word92, 1u);
    EXPECT_EQ(r.word96, 0u);
    EXPECT_EQ(r.bytesPerTransfer, 4800u);  // the USB camera driver at USB 3 speed takes word 3
    EXPECT_EQ(r.word116, 0u);
    EXPECT_EQ(r.packetSize, 0u);
    EXPECT_EQ(r.transfersInFlight, 4u);
    EXPECT_EQ(r.nodeField, 0u);
    EXPECT_EQ(r.option, 0xE1);
    EXPECT_EQ(camera_.payloadSize, 5120u);
    EXPECT_EQ(camera_.driverStreamValue, 9u);
    EXPECT_EQ(camera_.pieceCount, 1u);
    EXPECT_NE(camera_.streamHandle, nullptr);
    EXPECT_EQ(res.transportData, camera_.driverStreamRecord);
    EXPECT_TRUE(driver_->StreamStarted());
    // Channel 9 at the USB 3 code in the legacy layout.
    EXPECT_EQ(driver_->Register(0xFFFF, 0xF0F0060C), 0x93000000u);
    EXPECT_EQ(sim_.devices.OpenHandles(), 1u);  // the stream handle only

    EXPECT_EQ(IsoCleanup(&camera_, res), HAL_OK);
    EXPECT_FALSE(driver_->StreamStarted());
    EXPECT_EQ(camera_.streamHandle, nullptr);
    EXPECT_EQ(camera_.driverStreamRecord, nullptr);
    EXPECT_EQ(sim_.devices.OpenHandles(), 0u);
    EXPECT_EQ(IsoCleanup(&camera_, res), HAL_OK);  // a stale copy frees nothing twice
    EXPECT_EQ(IsoCleanup(nullptr, res), HAL_INVALID_ARGUMENT);
}

TEST_F(StreamTest, InitFailuresGiveTheirStatusAndLeaveNothingBehindAfterCleanup)
{
    struct Case {
        const char* name;
        uint32_t kind;
        uint32_t word9;
        bool refuse;
        uint32_t failCode;
        uint32_t status;
    };
    const Case cases[] = {
        {"1394 driver without packet size", 1, 0, false, 0, HAL_FAILED},
        {"1394 driver with packet size all ones", 1, 0xFFFFFFFFu, false, 0, HAL_MAX_BANDWIDTH_EXCEEDED},
        {"driver refuses the resources", 4, 0, true, 0, HAL_FAILED},
        {"resources request fails", 4, 0, false, camdrvsim::kCodeIsoResources, HAL_DRIVER_IO_FAILED},
        {"channel register write fails", 4, 0, false, camdrvsim::kCodeAsyncWrite, HAL_DRIVER_IO_FAILED},
    };
    for (const Case& c : cases) {
        camera_.driverKind = static_cast<CameraDriver>(c.kind);
        driver_->RefuseResources(c.refuse);
        if (c.failCode)
            driver_->FailRequests(c.failCode, 31, 1);
        IsoResources res = GenTLResources(4096, 2, HAL_SPEED_USB2);
        res.words[9] = c.word9;
        EXPECT_EQ(IsoInit(&camera_, &res), c.status) << c.name;
        driver_->FailRequests(c.failCode, 0, 0);
        EXPECT_EQ(IsoCleanup(&camera_, res), HAL_OK) << c.name;
        EXPECT_EQ(sim_.devices.OpenHandles(), 0u) << c.name;
        EXPECT_EQ(camera_.driverStreamRecord, nullptr) << c.name;
    }
    driver_->RefuseResources(false);
    EXPECT_GE(driver_->CancelGrabRequests(), 2u);  // refusal and failed channel write cancel the grab

    UsbCameraInfo gone;
    gone.driverKind = DRIVER_KDXUSBCAM;
    std::strcpy(gone.devicePath, "\\\\?\\usb#vid_1e4e&pid_0101#gone");
    IsoResources res = GenTLResources(4096, 2, HAL_SPEED_USB2);
    EXPECT_EQ(IsoInit(&gone, &res), HAL_INVALID_DEVICE);
    EXPECT_EQ(IsoCleanup(&gone, res), HAL_OK);
    EXPECT_EQ(IsoInit(nullptr, &res), HAL_INVALID_ARGUMENT);
    EXPECT_EQ(IsoInit(&camera_, nullptr), HAL_INVALID_ARGUMENT);
}

TEST_F(StreamTest, ChannelAndSpeedRegisterLayouts)
{
    struct Case {
        uint32_t kind;
        uint32_t mask;  // the bus's maximum (1394 kinds)
        uint32_t channel;
        uint32_t speed;
        uint32_t status;
        uint32_t value;
    };
    const Case cases[] = {
        {1, 0x8, 5, 3, HAL_OK, 0x00008503},            // S800: the 1394b layout
        {1, 0x20, 63, 4, HAL_OK, 0x00008004 | 63 << 8},  // S3200
        {4, 0, 5, 0, HAL_OK, 0x50000000},              // USB: channel in the top four bits
        {4, 0, 0x1A, 7, HAL_OK, 0xA3000000},           // only the low four channel bits fit
        {1, 0x4, 5, 3, HAL_OK, 0x52000000},            // S400 maximum: speed 3 becomes S400
        {1, 0x4, 64, 0, HAL_INVALID_ARGUMENT, 0},
    };
    for (const Case& c : cases) {
        camera_.driverKind = static_cast<CameraDriver>(c.kind);
        driver_->SetSpeedMask(c.mask);
        driver_->SetRegister(0xFFFF, 0xF0F0060C, 0xDEAD);
        EXPECT_EQ(SetIsoChannelAndSpeed(&camera_, c.channel, c.speed), c.status) << c.kind << "/" << c.channel;
        EXPECT_EQ(driver_->Register(0xFFFF, 0xF0F0060C), c.status == HAL_OK ? c.value : 0xDEADu)
            << c.kind << "/" << c.channel;
    }
    EXPECT_EQ(SetIsoChannelAndSpeed(nullptr, 1, 1), HAL_INVALID_DEVICE);
}

TEST_F(StreamTest, ManyFramesArriveInOrderWithTheirPixelsAndNeverPastABuffer)
{
    // The camera sends the rounded payload (5120 bytes) into buffers of 5000: only 5000 land.
    driver_->SetFrameSize(5120);
    IsoResources res = GenTLResources(5000, 4, HAL_SPEED_USB3);
    ASSERT_EQ(IsoInit(&camera_, &res), HAL_OK);
    Consumer consumer(4, 5000);
    ASSERT_EQ(IsoStart(&camera_, consumer.Array(), Consumer::Callback, &consumer), HAL_OK);
    ASSERT_TRUE(driver_->WaitPending(4, 5000));
    EXPECT_EQ(Count(Kind::kSubmit, camdrvsim::kCodeTransferData), 4u);
    EXPECT_EQ(Count(Kind::kSubmit, camdrvsim::kCodeTransferHeader), 4u);
    for (const auto& submit : sim_.log.Find(Kind::kSubmit, camdrvsim::kCodeTransferData))
        EXPECT_EQ(submit.outputSize, 5000u);

    uint32_t tag = 0;
    StreamFrames(consumer, 60, 5000, &tag);

    // A buffer still queued is not queued twice.
    const size_t submits = Count(Kind::kSubmit, camdrvsim::kCodeTransferData);
    EXPECT_EQ(IsoRequeueBuffer(&camera_, &consumer.Array()->records[0]), HAL_OK);
    EXPECT_EQ(Count(Kind::kSubmit, camdrvsim::kCodeTransferData), submits);
    HALBuffer stranger;
    EXPECT_EQ(IsoRequeueBuffer(&camera_, &stranger), HAL_INVALID_ARGUMENT);

    EXPECT_EQ(IsoStop(&camera_), HAL_OK);
    EXPECT_EQ(camera_.grab, nullptr);
    EXPECT_EQ(driver_->PendingTransfers(), 0u);
    EXPECT_EQ(driver_->CancelGrabRequests(), 1u);
    EXPECT_EQ(driver_->Register(0xFFFF, 0xF0F00614), 0u);
    for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(consumer.Array()->records[i].transportData, nullptr);
    EXPECT_EQ(IsoRequeueBuffer(&camera_, &consumer.Array()->records[0]), HAL_FAILED);
    EXPECT_EQ(consumer.Waiting(), 0u);
    EXPECT_EQ(IsoCleanup(&camera_, res), HAL_OK);
    EXPECT_EQ(sim_.devices.OpenHandles(), 0u);

    // The stream starts again on the same camera.
    ASSERT_EQ(IsoInit(&camera_, &res), HAL_OK);
    Consumer again(3, 5000);
    ASSERT_EQ(IsoStart(&camera_, again.Array(), Consumer::Callback, &again), HAL_OK);
    StreamFrames(again, 10, 5000, &tag);
    EXPECT_EQ(IsoStop(&camera_), HAL_OK);
    EXPECT_EQ(IsoCleanup(&camera_, res), HAL_OK);
    EXPECT_EQ(sim_.devices.OpenHandles(), 0u);
}

// A camera of the maker's protocol under the third-generation driver streams as under the first:
// the same resources request (bytes per transfer from word 3 at USB 3 speeds) and split transfers.
class Gen3StreamTest : public StreamTest {
protected:
    Gen3StreamTest() : StreamTest(DRIVER_KDXUSBCAM_GEN3) {}
};

TEST_F(Gen3StreamTest, StreamsWithTheLayoutOfTheFirstGenerationDriver)
{
    driver_->SetFrameSize(5120);
    IsoResources res = GenTLResources(5120, 3, HAL_SPEED_USB3);
    ASSERT_EQ(IsoInit(&camera_, &res), HAL_OK);
    EXPECT_EQ(driver_->LastIsoRequest().bytesPerTransfer, 5120u - 200u);
    EXPECT_EQ(driver_->LastIsoRequest().transfersInFlight, 3u);
    Consumer consumer(3, 5120);
    ASSERT_EQ(IsoStart(&camera_, consumer.Array(), Consumer::Callback, &consumer), HAL_OK);
    ASSERT_TRUE(driver_->WaitPending(3, 5000));
    EXPECT_EQ(Count(Kind::kSubmit, camdrvsim::kCodeTransferHeader), 3u);
    EXPECT_EQ(Count(Kind::kSubmit, camdrvsim::kCodeQueueTransfer), 0u);
    uint32_t tag = 0;
    StreamFrames(consumer, 12, 5120, &tag);
    EXPECT_EQ(IsoStop(&camera_), HAL_OK);
    EXPECT_EQ(driver_->PendingTransfers(), 0u);
    EXPECT_EQ(IsoCleanup(&camera_, res), HAL_OK);
    EXPECT_EQ(sim_.devices.OpenHandles(), 0u);
}

TEST_F(StreamTest, ShortEmptyAndFailedTransfers)
{
    IsoResources res = GenTLResources(4096, 2, HAL_SPEED_USB2);
    ASSERT_EQ(IsoInit(&camera_, &res), HAL_OK);
    Consumer consumer(2, 4096);
    ASSERT_EQ(IsoStart(&camera_, consumer.Array(), Consumer::Callback, &consumer), HAL_OK);
    ASSERT_TRUE(driver_->WaitPending(2, 5000));

    // Fewer bytes than the buffer expects: delivered incomplete, with the bytes that came.
    camdrvsim::FrameSpec shortFrame;
    shortFrame.bytes = 1000;
    ASSERT_TRUE(driver_->EmitFrame(5000, shortFrame));
    Consumer::Delivery d;
    ASSERT_TRUE(consumer.Next(&d));
    EXPECT_EQ(d.status, HAL_IMAGE_CONSISTENCY_ERROR);
    EXPECT_EQ(d.bytes, 1000u);
    EXPECT_EQ(d.record, &consumer.Array()->records[0]);
    EXPECT_TRUE(Consumer::PixelsMatch(*d.record, d.tag, 1000));
    ASSERT_EQ(IsoRequeueBuffer(&camera_, d.record), HAL_OK);

    // An empty transfer and a failed one go back to the driver undelivered.
    camdrvsim::FrameSpec empty;
    empty.bytes = 0;
    ASSERT_TRUE(driver_->EmitFrame(5000, empty));
    camdrvsim::FrameSpec failed;
    failed.error = 31;
    ASSERT_TRUE(driver_->WaitPending(2, 5000));
    ASSERT_TRUE(driver_->EmitFrame(5000, failed));
    ASSERT_TRUE(driver_->WaitPending(2, 5000));
    EXPECT_EQ(consumer.Waiting(), 0u);

    // The next frames still arrive, in the buffers' new order.
    ASSERT_TRUE(driver_->EmitFrame(5000));
    ASSERT_TRUE(consumer.Next(&d));
    EXPECT_EQ(d.status, HAL_OK);
    EXPECT_EQ(d.tag, 3u);
    EXPECT_TRUE(Consumer::PixelsMatch(*d.record, 3, 4096));

    // A header that fails still delivers the data, without the header's values.
    ASSERT_EQ(IsoRequeueBuffer(&camera_, d.record), HAL_OK);
    ASSERT_TRUE(driver_->WaitPending(2, 5000));
    camdrvsim::FrameSpec noHeader;
    noHeader.failHeader = true;
    ASSERT_TRUE(driver_->EmitFrame(5000, noHeader));
    ASSERT_TRUE(consumer.Next(&d));
    EXPECT_EQ(d.status, HAL_OK);
    EXPECT_EQ(d.bytes, 0u);
    EXPECT_TRUE(Consumer::PixelsMatch(*d.record, 4, 4096));

    EXPECT_EQ(IsoStop(&camera_), HAL_OK);
    EXPECT_EQ(IsoCleanup(&camera_, res), HAL_OK);
    EXPECT_EQ(sim_.devices.OpenHandles(), 0u);
}

TEST_F(StreamTest, StopWhileTheConsumerHoldsEveryBufferAndWhileTransfersWait)
{
    IsoResources res = GenTLResources(2048, 3, HAL_SPEED_USB2);
    ASSERT_EQ(IsoInit(&camera_, &res), HAL_OK);
    Consumer consumer(3, 2048);
    ASSERT_EQ(IsoStart(&camera_, consumer.Array(), Consumer::Callback, &consumer), HAL_OK);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(driver_->EmitFrame(5000));
    for (int i = 0; i < 3; ++i) {
        Consumer::Delivery d;
        ASSERT_TRUE(consumer.Next(&d));
    }
    // The grab thread finds nothing queued; the stop still ends it.
    EXPECT_EQ(IsoStop(&camera_), HAL_OK);
    EXPECT_EQ(IsoCleanup(&camera_, res), HAL_OK);

    ASSERT_EQ(IsoInit(&camera_, &res), HAL_OK);
    Consumer waiting(3, 2048);
    ASSERT_EQ(IsoStart(&camera_, waiting.Array(), Consumer::Callback, &waiting), HAL_OK);
    ASSERT_TRUE(driver_->WaitPending(3, 5000));
    // A requeue racing the stop either queues before it or is refused after it.
    std::thread requeuer([&] {
        for (int i = 0; i < 200; ++i) IsoRequeueBuffer(&camera_, &waiting.Array()->records[i % 3]);
    });
    EXPECT_EQ(IsoStop(&camera_), HAL_OK);
    requeuer.join();
    EXPECT_EQ(driver_->PendingTransfers(), 0u);
    EXPECT_EQ(waiting.Waiting(), 0u);
    // Cleaning up a running stream stops it first.
    ASSERT_EQ(IsoInit(&camera_, &res), HAL_OK);
    ASSERT_EQ(IsoStart(&camera_, waiting.Array(), Consumer::Callback, &waiting), HAL_OK);
    EXPECT_EQ(IsoCleanup(&camera_, res), HAL_OK);
    EXPECT_EQ(camera_.grab, nullptr);
    EXPECT_EQ(sim_.devices.OpenHandles(), 0u);
}

// A camera that goes away (a transfer ends with 55, or the camera is unplugged and its pending
// requests end with 1167 or 55) ends the grab thread; the stop still frees everything, and the
// transport holds no record afterwards.
TEST_F(StreamTest, ACameraThatGoesAwayEndsTheGrabThread)
{
    struct Case {
        uint32_t transferError;  // 0: the camera is unplugged instead
        uint32_t unplugError;
    };
    for (const Case c : {Case{55, 0}, Case{0, 1167}, Case{0, 55}}) {
        SCOPED_TRACE(std::to_string(c.transferError) + "/" + std::to_string(c.unplugError));
        sim_.devices.Register(kPath, driver_);
        IsoResources res = GenTLResources(2048, 2, HAL_SPEED_USB2);
        ASSERT_EQ(IsoInit(&camera_, &res), HAL_OK);
        Consumer consumer(2, 2048);
        ASSERT_EQ(IsoStart(&camera_, consumer.Array(), Consumer::Callback, &consumer), HAL_OK);
        ASSERT_TRUE(driver_->WaitPending(2, 5000));
        if (c.transferError != 0) {
            camdrvsim::FrameSpec gone;
            gone.error = c.transferError;
            ASSERT_TRUE(driver_->EmitFrame(5000, gone));
        } else {
            sim_.devices.Unregister(kPath, c.unplugError);  // every pending request ends
        }
        for (int i = 0; i < 500 && camera_.grab->runFlag.load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_EQ(camera_.grab->runFlag.load(), 0);
        EXPECT_EQ(IsoRequeueBuffer(&camera_, &consumer.Array()->records[0]), HAL_FAILED);
        EXPECT_TRUE(IsoHoldsRecords(&camera_));
        EXPECT_EQ(IsoStop(&camera_), c.transferError != 0 ? HAL_OK : HAL_INVALID_DEVICE);
        EXPECT_FALSE(IsoHoldsRecords(&camera_));
        EXPECT_EQ(camera_.grab, nullptr);
        for (uint32_t i = 0; i < 2; ++i) EXPECT_EQ(consumer.Array()->records[i].transportData, nullptr);
        EXPECT_EQ(IsoCleanup(&camera_, res), HAL_OK);
        EXPECT_EQ(consumer.Waiting(), 0u);
    }
    EXPECT_EQ(sim_.devices.OpenHandles(), 0u);
}

// A driver that does not end the transfers itself at the stop: the stop cancels them, and a
// cancelled transfer ends only later; the stop waits for each before the transfer records go.
TEST_F(StreamTest, TheStopWaitsForEveryTransferItCancelled)
{
    IsoResources res = GenTLResources(2048, 3, HAL_SPEED_USB2);
    ASSERT_EQ(IsoInit(&camera_, &res), HAL_OK);
    Consumer consumer(3, 2048);
    ASSERT_EQ(IsoStart(&camera_, consumer.Array(), Consumer::Callback, &consumer), HAL_OK);
    ASSERT_TRUE(driver_->WaitPending(3, 5000));
    driver_->FailRequests(camdrvsim::kCodeCancelGrab, 31, 1);
    // The header and the data request of each of the three transfers.
    EXPECT_EQ(tess::test::ReturnsAfterItsCancelsEnd(sim_.devices, 6, [&] { return IsoStop(&camera_); }), HAL_OK);
    EXPECT_EQ(driver_->PendingTransfers(), 0u);
    EXPECT_EQ(camera_.grab, nullptr);
    EXPECT_EQ(consumer.Waiting(), 0u);
    EXPECT_EQ(IsoCleanup(&camera_, res), HAL_OK);
    EXPECT_EQ(sim_.devices.OpenHandles(), 0u);
}

// While no buffer is queued the grab thread waits for one on the queue's condition: it sleeps
// (it does not spin on the empty queue), and a requeue or the stop wakes it.
TEST_F(StreamTest, TheGrabThreadSleepsWhileNoBufferIsQueued)
{
    IsoResources res = GenTLResources(2048, 2, HAL_SPEED_USB2);
    ASSERT_EQ(IsoInit(&camera_, &res), HAL_OK);
    Consumer consumer(2, 2048);
    ASSERT_EQ(IsoStart(&camera_, consumer.Array(), Consumer::Callback, &consumer), HAL_OK);
    Consumer::Delivery d;
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(driver_->EmitFrame(5000));
        ASSERT_TRUE(consumer.Next(&d));
    }
    const pid_t grabThread = consumer.LastThread();
    bool asleep = false;
    for (int i = 0; i < 2000 && !asleep; ++i) {
        asleep = ThreadState(grabThread) == 'S';
        if (!asleep)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(asleep) << "the grab thread is in state " << ThreadState(grabThread);
    ASSERT_EQ(IsoRequeueBuffer(&camera_, d.record), HAL_OK);
    ASSERT_TRUE(driver_->EmitFrame(5000));
    ASSERT_TRUE(consumer.Next(&d)) << "a requeue wakes it";
    EXPECT_EQ(IsoStop(&camera_), HAL_OK);
    EXPECT_EQ(IsoCleanup(&camera_, res), HAL_OK);
}

TEST_F(StreamTest, ABufferGivenBackBeforeItWasDeliveredIsDeliveredOnce)
{
    IsoResources res = GenTLResources(2048, 2, HAL_SPEED_USB2);
    ASSERT_EQ(IsoInit(&camera_, &res), HAL_OK);
    Consumer consumer(2, 2048);
    ASSERT_EQ(IsoStart(&camera_, consumer.Array(), Consumer::Callback, &consumer), HAL_OK);
    ASSERT_TRUE(driver_->WaitPending(2, 5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the grab thread waits on buffer 0
    const size_t submits = Count(Kind::kSubmit, camdrvsim::kCodeTransferData);
    EXPECT_EQ(IsoRequeueBuffer(&camera_, &consumer.Array()->records[0]), HAL_OK);
    EXPECT_EQ(IsoRequeueBuffer(&camera_, &consumer.Array()->records[1]), HAL_OK);
    EXPECT_EQ(Count(Kind::kSubmit, camdrvsim::kCodeTransferData), submits);
    for (uint32_t f = 0; f < 2; ++f) {
        ASSERT_TRUE(driver_->EmitFrame(5000));
        Consumer::Delivery d;
        ASSERT_TRUE(consumer.Next(&d));
        EXPECT_EQ(d.record, &consumer.Array()->records[f]);
        EXPECT_EQ(d.tag, f);
    }
    Consumer::Delivery extra;
    EXPECT_FALSE(consumer.Next(&extra, 50));
    EXPECT_EQ(IsoStop(&camera_), HAL_OK);
    EXPECT_EQ(IsoCleanup(&camera_, res), HAL_OK);
}

TEST_F(StreamTest, AnImageOfSeveralTransfersIsLaidOutInsideItsBuffer)
{
    IsoResources res = GenTLResources(6000, 2, HAL_SPEED_USB2);
    res.words[5] = 2048;  // transfer size
    res.words[6] = 3;     // transfers per image
    res.words[9] = 512;   // the first transfer's length
    ASSERT_EQ(IsoInit(&camera_, &res), HAL_OK);
    EXPECT_EQ(driver_->LastIsoRequest().bytesPerTransfer, 2048u);
    EXPECT_EQ(driver_->LastIsoRequest().transfersInFlight, 6u);
    Consumer consumer(2, 6000);
    ASSERT_EQ(IsoStart(&camera_, consumer.Array(), Consumer::Callback, &consumer), HAL_OK);
    ASSERT_TRUE(driver_->WaitPending(6, 5000));
    // 512, then 2048 - 512, then the rest of the rounded payload (6144 - 2048), cut at the buffer's end.
    const auto submits = sim_.log.Find(Kind::kSubmit, camdrvsim::kCodeTransferData);
    ASSERT_EQ(submits.size(), 6u);
    EXPECT_EQ(submits[0].outputSize, 512u);
    EXPECT_EQ(submits[1].outputSize, 1536u);
    EXPECT_EQ(submits[2].outputSize, 6000u - 2048u);

    const uint32_t offsets[3] = {0, 512, 2048};
    for (uint32_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(driver_->EmitFrame(5000));
        Consumer::Delivery d;
        ASSERT_TRUE(consumer.Next(&d));
        EXPECT_EQ(d.record, &consumer.Array()->records[0]);
        EXPECT_EQ(d.transferIndex, i);
        const auto* p = static_cast<const uint8_t*>(d.record->memory) + offsets[i];
        EXPECT_EQ(p[0], camdrvsim::CamDriverSim::PatternByte(d.tag, 0));
        EXPECT_EQ(p[submits[i].outputSize - 1],
                  camdrvsim::CamDriverSim::PatternByte(d.tag, submits[i].outputSize - 1));
    }
    EXPECT_EQ(consumer.Array()->records[0].bytesReceived, 6000u);
    EXPECT_TRUE(Consumer::PixelsMatch(consumer.Array()->records[0], 0, 0));  // the guard is intact
    EXPECT_EQ(IsoStop(&camera_), HAL_OK);
    EXPECT_EQ(IsoCleanup(&camera_, res), HAL_OK);
    EXPECT_EQ(sim_.devices.OpenHandles(), 0u);
}

// The bus driver of the old enumeration: the driver moves the image straight to the address the
// transfer names, and the stream stops with the stop request.
class BusDriverStreamTest : public StreamTest {
protected:
    BusDriverStreamTest() : StreamTest(DRIVER_KDXUSB) {}
};

TEST_F(BusDriverStreamTest, FramesLandInTheBuffersAndTheStopEndsTheStream)
{
    driver_->SetFrameSize(3072);
    IsoResources res = GenTLResources(3000, 3, HAL_SPEED_USB2);
    ASSERT_EQ(IsoInit(&camera_, &res), HAL_OK);
    const camdrvsim::IsoRequestSeen r = driver_->LastIsoRequest();
    EXPECT_EQ(r.bytesPerTransfer, 2800u);  // word 3 for the bus driver
    EXPECT_EQ(r.nodeField, kNodeId & 0x3F);
    Consumer consumer(3, 3000);
    ASSERT_EQ(IsoStart(&camera_, consumer.Array(), Consumer::Callback, &consumer), HAL_OK);
    ASSERT_TRUE(driver_->WaitPending(3, 5000));
    EXPECT_EQ(Count(Kind::kSubmit, camdrvsim::kCodeQueueTransfer), 3u);
    EXPECT_EQ(Count(Kind::kSubmit, camdrvsim::kCodeTransferData), 0u);
    uint32_t tag = 0;
    StreamFrames(consumer, 20, 3000, &tag);

    // A size mismatch the driver reports is delivered incomplete.
    camdrvsim::FrameSpec mismatch;
    mismatch.bytes = 2500;
    mismatch.transferStatus = 23;
    ASSERT_TRUE(driver_->EmitFrame(5000, mismatch));
    Consumer::Delivery d;
    ASSERT_TRUE(consumer.Next(&d));
    EXPECT_EQ(d.status, HAL_IMAGE_CONSISTENCY_ERROR);
    EXPECT_EQ(d.bytes, 2500u);
    EXPECT_TRUE(Consumer::PixelsMatch(*d.record, d.tag, 2500));

    EXPECT_EQ(IsoStop(&camera_), HAL_OK);
    EXPECT_EQ(driver_->StopStreamRequests(), 1u);
    EXPECT_EQ(driver_->PendingTransfers(), 0u);
    EXPECT_EQ(IsoCleanup(&camera_, res), HAL_OK);
    EXPECT_EQ(sim_.devices.OpenHandles(), 0u);
}

}  // namespace
}  // namespace camdrvtest
