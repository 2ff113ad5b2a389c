// Register access of USB3 Vision cameras in pieces of each camera's own transfer limits.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

#include "camerafixture.h"
#include "tests/support/u3vsim/u3vsim.h"

namespace {

const std::string kFirst = "\\\\?\\usb#vid_3e5a&pid_0100#p1#{cc881aae-9030-40c1-9cc3-2e515d68065e}";
const std::string kSecond = "\\\\?\\usb#vid_3e5a&pid_0100#p2#{cc881aae-9030-40c1-9cc3-2e515d68065e}";

std::vector<uint8_t> Pattern(size_t n)
{
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<uint8_t>(i * 7 + 3);
    return bytes;
}

class UsbRegisterPieces : public usbtest::CameraFixture {};

TEST_F(UsbRegisterPieces, EachCameraReadsAndWritesInPiecesOfItsOwnLimits)
{
    tess::u3vsim::Config config;
    config.maxAckTransfer = 524;      // read pieces of 500 bytes
    config.maxCommandTransfer = 532;  // write pieces of 512 bytes
    auto first = tess::u3vsim::Camera::Create(config);
    first->Attach(sim_.devices, kFirst);
    auto record = Record(kFirst, 1);

    uint8_t answers = 0;
    ASSERT_EQ(HAL_OK, HAL_UsbReadRegisterZero(record.get(), &answers));  // learns the read piece
    EXPECT_EQ(1u, answers);

    const std::vector<uint8_t> data = Pattern(1500);
    uint8_t one = 0x5A;
    ASSERT_EQ(HAL_OK, HAL_UsbWriteRegister(record.get(), 0x50000 - 1, &one, 1));  // learns the write piece
    auto before = first->GetStats();
    ASSERT_EQ(HAL_OK, HAL_UsbWriteRegister(record.get(), 0x50000, data.data(), 1500));
    auto after = first->GetStats();
    EXPECT_EQ(3u, after.writeMems - before.writeMems);  // 512, 512, 476
    EXPECT_EQ(512u, after.largestWrite);
    EXPECT_EQ(data, first->Memory(0x50000, 1500));

    struct Case {
        uint16_t size;
        uint64_t requests;
    };
    for (const Case& c : {Case{1500, 3}, Case{500, 1}, Case{501, 2}, Case{1000, 2}}) {
        std::vector<uint8_t> back(c.size, 0);
        before = first->GetStats();
        ASSERT_EQ(HAL_OK, HAL_UsbReadRegister(record.get(), 0x50000, back.data(), c.size)) << c.size;
        after = first->GetStats();
        EXPECT_EQ(c.requests, after.readMems - before.readMems) << c.size;
        EXPECT_EQ(std::vector<uint8_t>(data.begin(), data.begin() + c.size), back) << c.size;
    }
    EXPECT_EQ(500u, first->GetStats().largestRead);

    // A second camera of another model has its own, larger limits; a copy of a record keeps what it
    // learned.
    tess::u3vsim::Config larger;
    larger.maxAckTransfer = 1024;     // read pieces of 1000 bytes
    larger.maxCommandTransfer = 2068; // write pieces of 2048 bytes
    auto second = tess::u3vsim::Camera::Create(larger);
    second->Attach(sim_.devices, kSecond);
    auto other = Record(kSecond, 1);
    std::vector<uint8_t> back(2500);
    ASSERT_EQ(HAL_OK, HAL_UsbWriteRegister(other.get(), 0x50000, back.data(), 2500));  // 2048, 452
    ASSERT_EQ(HAL_OK, HAL_UsbReadRegister(other.get(), 0x50000, back.data(), 4));     // learns the read piece
    before = second->GetStats();
    ASSERT_EQ(HAL_OK, HAL_UsbReadRegister(other.get(), 0x50000, back.data(), 2001));
    after = second->GetStats();
    EXPECT_EQ(3u, after.readMems - before.readMems);  // 1000, 1000, 1
    EXPECT_EQ(1000u, after.largestRead);
    EXPECT_EQ(2048u, after.largestWrite);
    EXPECT_EQ(0u, after.oversizeCommands);
    UsbCameraInfo copy(*other);
    before = second->GetStats();
    ASSERT_EQ(HAL_OK, HAL_UsbReadRegister(&copy, 0x50000, back.data(), 1001));
    EXPECT_EQ(2u, second->GetStats().readMems - before.readMems) << "no limit read again";
    // The first camera keeps its own pieces.
    before = first->GetStats();
    ASSERT_EQ(HAL_OK, HAL_UsbReadRegister(record.get(), 0x50000, back.data(), 1001));
    EXPECT_EQ(3u, first->GetStats().readMems - before.readMems);  // 500, 500, 1

    // The first failing piece ends the read with its status; the pieces before it stayed done.
    first->FailAddress(0x50000 + 500);
    before = first->GetStats();
    EXPECT_EQ(HAL_INVALID_DATA, HAL_UsbReadRegister(record.get(), 0x50000, back.data(), 1001));
    after = first->GetStats();
    EXPECT_EQ(2u, after.readMems - before.readMems);
}

// A camera model limited to small transfers after one with large limits (and the other way round):
// each read goes in pieces the camera takes.
TEST_F(UsbRegisterPieces, MixedCameraModelsEachKeepTheirLimits)
{
    tess::u3vsim::Config big;
    big.maxAckTransfer = 4096;
    tess::u3vsim::Config small;
    small.maxAckTransfer = 1024;
    auto bigCamera = tess::u3vsim::Camera::Create(big);
    auto smallCamera = tess::u3vsim::Camera::Create(small);
    bigCamera->Attach(sim_.devices, kFirst);
    smallCamera->Attach(sim_.devices, kSecond);
    auto bigRecord = Record(kFirst, 1);
    auto smallRecord = Record(kSecond, 1);
    std::vector<uint8_t> bytes(2000);
    ASSERT_EQ(HAL_OK, HAL_UsbReadRegister(bigRecord.get(), 0x40000, bytes.data(), 2000));
    EXPECT_EQ(HAL_OK, HAL_UsbReadRegister(smallRecord.get(), 0x40000, bytes.data(), 2000));
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 64), smallCamera->Memory(0x40000, 64));
    EXPECT_EQ(0u, smallCamera->GetStats().oversizeCommands);
    EXPECT_EQ(1000u, smallCamera->GetStats().largestRead);
    EXPECT_EQ(2000u, bigCamera->GetStats().largestRead);
}

TEST_F(UsbRegisterPieces, RegisterZeroOfAPathWithoutCamera)
{
    auto record = Record("\\\\?\\usb#vid_3e5a&pid_0100#gone#{cc881aae-9030-40c1-9cc3-2e515d68065e}", 1);
    uint8_t answers = 7;
    EXPECT_NE(HAL_OK, HAL_UsbReadRegisterZero(record.get(), &answers));
    EXPECT_EQ(0u, answers);
}

}  // namespace
