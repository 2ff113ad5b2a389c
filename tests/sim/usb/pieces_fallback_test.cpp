// A camera whose bootstrap map cannot be read takes the fallback pieces (1000 bytes read, 1004
// written); the limits it could not learn are its own alone.
#include <gtest/gtest.h>

#include <vector>

#include "camerafixture.h"
#include "tests/support/u3vsim/u3vsim.h"

namespace {

class UsbFallbackPieces : public usbtest::CameraFixture {};

TEST_F(UsbFallbackPieces, AnUnreadableMapGivesTheFallbacks)
{
    auto gone = Record("\\\\?\\usb#vid_3e5a&pid_0100#gone#{cc881aae-9030-40c1-9cc3-2e515d68065e}", 1);
    std::vector<uint8_t> bytes(2500, 0x3C);
    EXPECT_NE(HAL_OK, HAL_UsbReadRegister(gone.get(), 0x50000, bytes.data(), 8));
    EXPECT_NE(HAL_OK, HAL_UsbWriteRegister(gone.get(), 0x50000, bytes.data(), 8));
    EXPECT_EQ(1000u, gone->maxReadPiece.load());
    EXPECT_EQ(1004u, gone->maxWritePiece.load());

    // A camera whose map cannot be read: its SBRM address register fails.
    tess::u3vsim::Config config;
    config.maxAckTransfer = 4096;
    config.maxCommandTransfer = 4096;
    auto camera = tess::u3vsim::Camera::Create(config);
    const std::string path = "\\\\?\\usb#vid_3e5a&pid_0100#f1#{cc881aae-9030-40c1-9cc3-2e515d68065e}";
    camera->Attach(sim_.devices, path);
    camera->FailAddress(0x1D8);
    auto record = Record(path, 1);

    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(i * 13 + 1);
    ASSERT_EQ(HAL_OK, HAL_UsbWriteRegister(record.get(), 0x50000, bytes.data(), 2500));
    std::vector<uint8_t> back(2500);
    ASSERT_EQ(HAL_OK, HAL_UsbReadRegister(record.get(), 0x50000, back.data(), 2500));
    EXPECT_EQ(bytes, back);
    const tess::u3vsim::Stats stats = camera->GetStats();
    EXPECT_EQ(1000u, stats.largestRead);
    EXPECT_EQ(1004u, stats.largestWrite);
    EXPECT_EQ(5u, stats.readMems);   // the SBRM address twice (refused), then 1000, 1000, 500
    EXPECT_EQ(3u, stats.writeMems);  // 1004, 1004, 492

    // A camera of the same model whose map answers learns its own limits.
    const std::string path2 = "\\\\?\\usb#vid_3e5a&pid_0100#f2#{cc881aae-9030-40c1-9cc3-2e515d68065e}";
    auto readable = tess::u3vsim::Camera::Create(config);
    readable->Attach(sim_.devices, path2);
    auto record2 = Record(path2, 1);
    ASSERT_EQ(HAL_OK, HAL_UsbReadRegister(record2.get(), 0x50000, back.data(), 2500));
    EXPECT_EQ(2500u, readable->GetStats().largestRead);
}

}  // namespace
