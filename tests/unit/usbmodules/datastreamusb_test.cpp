// The USB data stream over a simulated USB HAL: buffer sizes in whole kilobytes, the block
// transfer size, the transport calls of an acquisition, the USB completion count and the stream
// register space.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "gentl/src/gentl/datastreamgev.h"
#include "gentl/src/gentl/datastreamusb.h"
#include "gentl/src/gentl/deviceusb.h"
#include "hal/include/HalStatus.h"
#include "tests/unit/usbmodules/fakeusbhal.h"

using namespace GenTL;

namespace {

struct UsbStream : ::testing::Test {
    usbtest::FakeUsbHal& hal = usbtest::FakeUsbHal::Reset();
    UsbCameraRecord record;
    std::shared_ptr<DataStreamUsb> stream;

    void SetUp() override {
        record = MakeUsbCameraRecord(hal.NewRecord(hal.AddCamera("PCI\\VEN_8086&DEV_A36D")), GetUsbHal());
        stream = std::make_shared<DataStreamUsb>(record, 0);
        ASSERT_EQ(stream->Open(), GC_ERR_SUCCESS);
    }
    void TearDown() override {
        stream->Close();
        stream.reset();
        record.reset();
        EXPECT_EQ(hal.LiveRecords(), 0);
    }
    uint64_t Read64(uint64_t address) {
        uint64_t value = 0;
        size_t size = sizeof value;
        EXPECT_EQ(stream->ReadPort(address, &value, &size), GC_ERR_SUCCESS);
        EXPECT_EQ(size, 8u);
        return value;
    }
};

TEST_F(UsbStream, BuffersAreWholeKilobytes) {
    std::vector<unsigned char> memory(8192);
    BUFFER_HANDLE buffer = nullptr;
    for (const size_t size : {size_t{4095}, size_t{4097}, size_t{1}}) {
        EXPECT_EQ(stream->AnnounceBuffer(memory.data(), size, nullptr, &buffer), GC_ERR_INVALID_BUFFER) << size;
    }
    ASSERT_EQ(stream->AnnounceBuffer(memory.data(), 4096, nullptr, &buffer), GC_ERR_SUCCESS);
    void* revoked = nullptr;
    ASSERT_EQ(stream->RevokeBuffer(buffer, &revoked, nullptr), GC_ERR_SUCCESS);
    EXPECT_EQ(revoked, memory.data());
    // The refused ones were never announced: nothing else is left to revoke.
    EXPECT_NE(stream->RevokeBuffer(buffer, &revoked, nullptr), GC_ERR_SUCCESS);

    struct Case {
        size_t asked, given;
    };
    for (const Case& c : {Case{1000, 1024}, Case{1024, 1024}, Case{1025, 2048}}) {
        ASSERT_EQ(stream->AllocAndAnnounceBuffer(c.asked, nullptr, &buffer), GC_ERR_SUCCESS);
        INFO_DATATYPE type = INFO_DATATYPE_UNKNOWN;
        uint64_t size = 0;
        size_t infoSize = sizeof size;
        ASSERT_EQ(stream->GetBufferInfo(buffer, BUFFER_INFO_SIZE, &type, &size, &infoSize), GC_ERR_SUCCESS);
        EXPECT_EQ(size, c.given) << c.asked;
        ASSERT_EQ(stream->RevokeBuffer(buffer, nullptr, nullptr), GC_ERR_SUCCESS);
    }
    // A size that would round past the largest one is refused rather than wrapped to 0.
    EXPECT_EQ(stream->AllocAndAnnounceBuffer(~size_t{0} - 5, nullptr, &buffer), GC_ERR_INVALID_PARAMETER);
}

TEST_F(UsbStream, BlockTransferSizeLivesInTheCameraRecord) {
    EXPECT_EQ(hal.StreamValue(record.get()), 0x100000u);
    EXPECT_EQ(Read64(0x4018), 0x100000u);
    const uint64_t value = 0xFFFFFFFF00200000ull;  // the low four bytes are taken
    size_t size = 4;
    EXPECT_EQ(stream->WritePort(0x4018, &value, &size), GC_ERR_INVALID_BUFFER);
    size = 8;
    ASSERT_EQ(stream->WritePort(0x4018, &value, &size), GC_ERR_SUCCESS);
    EXPECT_EQ(hal.StreamValue(record.get()), 0x200000u);
    EXPECT_EQ(Read64(0x4018), 0x200000u);
    char type[8] = {};
    size = sizeof type;
    ASSERT_EQ(stream->ReadPort(0xFA, type, &size), GC_ERR_SUCCESS);
    EXPECT_STREQ(type, "U3V");
    size = sizeof type;
    EXPECT_EQ(stream->WritePort(0xFA, type, &size), GC_ERR_INVALID_PARAMETER);
    // Addresses of every stream still reach the base space.
    EXPECT_EQ(Read64(0x1000), 10u);
}

TEST_F(UsbStream, AcquisitionCallsTheUsbTransportAndCountsItsCompletions) {
    auto gev = std::make_shared<DataStreamGev>(0, 0);  // its own completion count, now 0
    std::vector<BUFFER_HANDLE> buffers(2);
    for (BUFFER_HANDLE& buffer : buffers) {
        ASSERT_EQ(stream->AllocAndAnnounceBuffer(2048, nullptr, &buffer), GC_ERR_SUCCESS);
        ASSERT_EQ(stream->QueueBuffer(buffer), GC_ERR_SUCCESS);
    }
    EVENT_HANDLE event = nullptr;
    ASSERT_EQ(stream->RegisterEvent(EVENT_NEW_BUFFER, &event), GC_ERR_SUCCESS);
    ASSERT_EQ(stream->StartAcquisition(ACQ_START_FLAGS_DEFAULT, ~uint64_t{0}), GC_ERR_SUCCESS);
    ASSERT_GE(hal.streamCalls.size(), 2u);
    EXPECT_EQ(hal.streamCalls[0], "init");
    EXPECT_EQ(hal.streamCalls[1], "start");
    ASSERT_TRUE(hal.startedBuffers != nullptr);
    ASSERT_EQ(hal.startedBuffers->count, 2u);
    EXPECT_EQ(hal.startedContext, stream.get());

    // The transport finishes the first buffer: it is delivered and counted as a USB completion.
    HALBuffer& first = hal.startedBuffers->records[0];
    first.payloadSize = 1500;
    first.bytesReceived = 1500;
    first.width = 50;
    first.height = 30;
    EXPECT_EQ(hal.startedCallback(&first, hal.startedContext, HAL_OK), 1u);
    struct {
        BUFFER_HANDLE buffer;
        void* user;
    } delivered = {};
    size_t size = sizeof delivered;
    ASSERT_EQ(stream->NewBufferEventGetData(&delivered, &size, 1000), GC_ERR_SUCCESS);
    EXPECT_NE(delivered.buffer, nullptr);
    uint32_t count = 0;
    size = sizeof count;
    ASSERT_EQ(stream->ReadPort(0x4000, &count, &size), GC_ERR_SUCCESS);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(gev->GetCallbackCount(), 0u);
    EXPECT_EQ(DataStreamUsb::UsbHalBufferCallback(&first, nullptr, HAL_OK), 0u);  // no stream, not counted
    EXPECT_EQ(stream->GetCallbackCount(), 1u);
    for (const uint64_t address : {0x4008u, 0x4010u}) {
        size = sizeof count;
        ASSERT_EQ(stream->ReadPort(address, &count, &size), GC_ERR_SUCCESS);
        EXPECT_EQ(size, 4u);
    }

    ASSERT_EQ(stream->StopAcquisition(ACQ_STOP_FLAGS_DEFAULT), GC_ERR_SUCCESS);
    EXPECT_EQ(hal.streamCalls.back(), "cleanup");
    ASSERT_EQ(stream->UnregisterEvent(EVENT_NEW_BUFFER), GC_ERR_SUCCESS);
    ASSERT_EQ(stream->FlushQueue(ACQ_QUEUE_ALL_TO_INPUT), GC_ERR_SUCCESS);

    // A transport that refuses the set-up fails the start with its translated status.
    hal.isoStatus = HAL_DRIVER_IO_FAILED;
    EXPECT_EQ(stream->StartAcquisition(ACQ_START_FLAGS_DEFAULT, ~uint64_t{0}), GC_ERR_IO);
}

}  // namespace
