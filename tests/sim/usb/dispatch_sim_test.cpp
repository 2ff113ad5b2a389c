// Memory access and identity of a camera record go the USB3 Vision way or the camera-driver way.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "camerafixture.h"
#include "tests/support/camdrvsim/CamDriverSim.h"
#include "tests/support/u3vsim/u3vsim.h"

namespace {

// Checks that one set of HAL calls reaches two kinds of camera, chosen by the record's isU3V and
// the process-wide support switch. A simulated camera driver at kMaker serves memory reads and
// writes, the updater state and the identity; a simulated USB3 Vision camera at kFirst then serves
// the identity through the same call. The steps build on each other: the registers set at the
// start are read again later with the switch off, and the output variables are reused.
const std::string kFirst = "\\\\?\\usb#vid_3e5a&pid_0100#p1#{cc881aae-9030-40c1-9cc3-2e515d68065e}";
const std::string kMaker = "\\\\?\\usb#vid_1e4e&pid_0101#7001#{cc881aae-9030-40c1-9cc3-2e515d68065e}";

class UsbDispatchSim : public usbtest::CameraFixture {};

TEST_F(UsbDispatchSim, MemoryAndIdentityFollowTheRecord)
{
    auto driver = std::make_shared<camdrvsim::CamDriverSim>(0xFFC5);
    sim_.devices.Register(kMaker, driver);
    // The simulation takes the high address part first, while the HAL calls below take the low
    // part first.
    driver->SetRegister(0xFFFF, 0xF0F00614, 0x11223344);
    driver->SetRegister(0xFFFF, 0xF0F00618, 0x55667788);
    camdrvsim::RomIdentity identity;
    identity.vendorId = 0x00ABCD;
    identity.chipIdLow = 0x01020304;
    identity.vendor = "Quillory";
    identity.model = "QX-1";
    driver->SetIdentity(identity);
    auto maker = Record(kMaker, 0);
    maker->nodeId = 0xFFC5;

    // Quadlets in host order, also into a buffer not aligned for them.
    uint32_t words[2] = {};
    ASSERT_EQ(HAL_OK, HAL_UsbReadMem(maker.get(), 0xF0F00614, 0xFFFF, words, 2));
    EXPECT_EQ(0x11223344u, words[0]);
    EXPECT_EQ(0x55667788u, words[1]);
    // Nine bytes hold two quadlets behind an offset of one; memcpy takes them out, as reading them
    // through a uint32_t pointer there could be misaligned.
    uint8_t raw[9] = {};
    ASSERT_EQ(HAL_OK, HAL_UsbReadMem(maker.get(), 0xF0F00614, 0xFFFF, raw + 1, 2));
    std::memcpy(words, raw + 1, 8);
    EXPECT_EQ(0x11223344u, words[0]);
    EXPECT_EQ(0x55667788u, words[1]);
    const uint32_t out[2] = {0xA1B2C3D4, 0x0A0B0C0D};
    std::memcpy(raw + 1, out, 8);
    ASSERT_EQ(HAL_OK, HAL_UsbWriteMem(maker.get(), 0x00001000, 0x0001, raw + 1, 2));
    EXPECT_EQ(0xA1B2C3D4u, driver->Register(0x0001, 0x00001000));
    EXPECT_EQ(0x0A0B0C0Du, driver->Register(0x0001, 0x00001004));
    ASSERT_EQ(HAL_OK, HAL_UsbWriteQuadlet(maker.get(), 0x00002000, 0x0001, 0x600DF00D));
    uint32_t quadlet = 0;
    ASSERT_EQ(HAL_OK, HAL_UsbReadQuadlet(maker.get(), 0x00002000, 0x0001, &quadlet));
    EXPECT_EQ(0x600DF00Du, quadlet);

    // The updater state from the status quadlet.
    struct Case {
        uint32_t word;
        uint8_t updater;
    };
    for (const Case& c : {Case{0xDEAFBEEF, 1}, Case{0xDEAFBABE, 1}, Case{0xDEAFBEEE, 0}}) {
        driver->SetRegister(0xFFFF, 0xF3000000, c.word);
        // Neither expected result is 9, so a call that succeeds without writing its output fails
        // the check.
        uint8_t updater = 9;
        ASSERT_EQ(HAL_OK, HAL_UsbReadUpdaterState(maker.get(), &updater)) << std::hex << c.word;
        EXPECT_EQ(c.updater, updater) << std::hex << c.word;
    }

    uint32_t base = 0, vendorId = 0, chipIdLow = 0, sw = 0, unit = 0, vendorSize = 256, modelSize = 256;
    char vendor[256] = {}, model[256] = {};
    ASSERT_EQ(HAL_OK, HAL_UsbReadDeviceInfo(maker.get(), &base, &vendorId, &chipIdLow, &sw, &unit, vendor, model,
                                            &vendorSize, &modelSize));
    EXPECT_EQ(0x01020304u, chipIdLow);
    EXPECT_EQ(0x00ABCDu, vendorId);
    EXPECT_STREQ("Quillory", vendor);
    EXPECT_STREQ("QX-1", model);

    // With the process-wide switch off, a USB3 Vision record takes the camera-driver path too.
    maker->isU3V = 1;
    U3VSetSupportEnabled(0);
    // The word still holds 0x11223344 from the earlier read; without clearing it, a read that
    // wrote nothing would pass.
    words[0] = 0;
    // EXPECT and not ASSERT: a failed read must not leave the test before the switch, which later
    // tests share, is on again.
    EXPECT_EQ(HAL_OK, HAL_UsbReadMem(maker.get(), 0xF0F00614, 0xFFFF, words, 1));
    U3VSetSupportEnabled(1);
    EXPECT_EQ(0x11223344u, words[0]);

    // A USB3 Vision record reads its identity from the bootstrap registers.
    auto camera = tess::u3vsim::Camera::Create({});
    camera->Attach(sim_.devices, kFirst);
    auto u3v = Record(kFirst, 1);
    // The first identity call received both sizes by pointer, so the capacities are set again.
    vendorSize = modelSize = 256;
    ASSERT_EQ(HAL_OK, HAL_UsbReadDeviceInfo(u3v.get(), &base, &vendorId, &chipIdLow, &sw, &unit, vendor, model,
                                            &vendorSize, &modelSize));
    EXPECT_EQ(20261227u, chipIdLow);
    EXPECT_STREQ("Tessarine Vision", vendor);
    EXPECT_STREQ("TV-U3-Sim", model);
    EXPECT_TRUE(driver->Faults().empty());
}

}  // namespace
