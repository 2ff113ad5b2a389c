// Register access, identity, speeds, buses and the device-path filter against the simulated
// camera driver: the blocks on the wire, the byte order, the repeats and every status.
#include "tests/sim/camdriver/fixture.h"

#include <string>
#include <vector>

#include "hal/src/camdriver.h"

namespace camdrvtest {
namespace {

// ReadQuad and ReadBulk both go out under this code, and the two writes share the next one, so a
// log search by code cannot tell a single quadlet from a block.
constexpr uint32_t kRead = camdrvsim::kCodeAsyncRead;
constexpr uint32_t kWrite = camdrvsim::kCodeAsyncWrite;

using AccessTest = CamDriverFixture;

TEST_F(AccessTest, QuadletsAndBlocksTravelBigEndianAndReachCallersInHostOrder)
{
    // The simulation takes the high address half first, while the HAL calls below take the low
    // half first and the high half second.
    driver_->SetRegister(0x0001, 0x00400000, 0xA1B2C3D4);
    driver_->SetRegister(0x0001, 0x00400004, 0x01020304);
    driver_->SetRegister(0x0001, 0x00400008, 0xF0E0D0C0);

    uint32_t value = 0;
    ASSERT_EQ(ReadQuad(&camera_, 0x00400004, 0x0001, &value), HAL_OK);
    EXPECT_EQ(value, 0x01020304u);

    // Bulk lengths count quadlets, so 3 here becomes the byte count 12 in the request.
    uint32_t three[3] = {};
    ASSERT_EQ(ReadBulk(&camera_, 0x00400000, 0x0001, three, 3), HAL_OK);
    EXPECT_EQ(three[0], 0xA1B2C3D4u);
    EXPECT_EQ(three[1], 0x01020304u);
    EXPECT_EQ(three[2], 0xF0E0D0C0u);
    // The log keeps both reads under one code: index 0 is the quadlet read, index 1 the bulk read
    // examined here.
    const auto reads = sim_.log.Find(Kind::kControl, kRead);
    ASSERT_EQ(reads.size(), 2u);
    const std::vector<uint8_t>& block = reads[1].input;
    ASSERT_EQ(block.size(), 52u);
    // The header fields travel low byte first, unlike the register data. Node id 0xFFC5 therefore
    // shows 0xC5 at byte 8, and offset-low 0x00400000, which starts at byte 16, shows its 0x40 at
    // byte 18.
    EXPECT_EQ(block[20], 12);  // byte count
    EXPECT_EQ(block[8], 0xC5);  // node id
    EXPECT_EQ(block[12], 0x01); // offset-high
    EXPECT_EQ(block[18], 0x40); // offset-low

    const uint32_t out[2] = {0x11223344, 0x55667788};
    ASSERT_EQ(WriteBulk(&camera_, 0x00500000, 0x0002, out, 2), HAL_OK);
    EXPECT_EQ(driver_->Register(0x0002, 0x00500000), 0x11223344u);
    EXPECT_EQ(driver_->Register(0x0002, 0x00500004), 0x55667788u);
    const auto writes = sim_.log.Find(Kind::kControl, kWrite);
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0].input[36], 0x11);  // most significant byte first
    EXPECT_EQ(writes[0].input[39], 0x44);

    // The last argument of WriteQuad picks the request's flags: 1 sends 8 and 0 sends 0. Both
    // writes go to the same register with different values, so the second check of the flags
    // belongs to a new request.
    ASSERT_EQ(WriteQuad(&camera_, 0xF0F0060C, 0xFFFF, 0x50000000, 1), HAL_OK);
    EXPECT_EQ(driver_->Register(0xFFFF, 0xF0F0060C), 0x50000000u);
    EXPECT_EQ(driver_->LastWriteFlags(), 8u);
    ASSERT_EQ(WriteQuad(&camera_, 0xF0F0060C, 0xFFFF, 0x60000000, 0), HAL_OK);
    EXPECT_EQ(driver_->LastWriteFlags(), 0u);

    // Every access opened the path and closed it again.
    EXPECT_EQ(Opens(), 5u);
    // One quadlet read, one bulk read, one bulk write and two quadlet writes make the five.
    EXPECT_EQ(Closes(), 5u);
    EXPECT_EQ(sim_.devices.OpenHandles(), 0u);
}

// Each row arms a number of failing requests, makes one access and compares the status with the
// number of requests it took. Error 23 is repeated up to ten times, so an access sends at most 11
// requests. Error 31 is repeated once for a quadlet read and not at all for a quadlet write; the
// other errors in the table end the access at once.
TEST_F(AccessTest, FailedAccessesRepeatAsTheirKindAsksAndReportTheirStatus)
{
    struct Case {
        const char* name;
        int op;  // 0 ReadQuad, 1 WriteQuad, 2 ReadBulk, 3 WriteBulk
        uint32_t error;
        // How many requests in a row fail before the driver answers normally again.
        uint32_t failures;
        uint32_t status;
        // Requests expected in total, the first attempt included: four failures and then a success
        // make 5.
        size_t requests;
    };
    // The two bulk write rows mark the limit from both sides: ten failures leave the eleventh
    // request to succeed, while eleven use up all attempts. Rows with 20 failures show that the
    // repeats stop by themselves.
    const Case cases[] = {
        {"read: four CRC errors, then the value", 0, 23, 4, HAL_OK, 5},
        {"read: CRC errors on every repeat", 0, 23, 20, HAL_DRIVER_IO_FAILED, 11},
        {"read: one general failure is repeated", 0, 31, 1, HAL_OK, 2},
        {"read: two general failures", 0, 31, 2, HAL_DRIVER_IO_FAILED, 2},
        {"read: device gone", 0, 2, 1, HAL_INVALID_DEVICE, 1},
        {"read: device I/O error", 0, 1117, 1, HAL_DRIVER_IO_FAILED, 1},
        {"read: any other error", 0, 5, 1, HAL_DRIVER_IO_FAILED, 1},
        {"write: three CRC errors", 1, 23, 3, HAL_OK, 4},
        {"write: CRC errors on every repeat", 1, 23, 20, HAL_DRIVER_IO_FAILED, 11},
        {"write: general failure is not repeated", 1, 31, 1, HAL_DRIVER_IO_FAILED, 1},
        {"bulk read: two CRC errors", 2, 23, 2, HAL_OK, 3},
        {"bulk read: other error", 2, 87, 1, HAL_DRIVER_IO_FAILED, 1},
        {"bulk write: ten CRC errors, then success", 3, 23, 10, HAL_OK, 11},
        {"bulk write: eleven CRC errors", 3, 23, 11, HAL_DRIVER_IO_FAILED, 11},
    };
    for (const Case& c : cases) {
        // The counts below are per row, so the requests of the previous row must go.
        sim_.log.Clear();
        // Earlier rows may have written here. Restoring both registers means that 0x1234 found
        // after a write can come from this row alone.
        driver_->SetRegister(0, 0x100, 0xCAFE0001);
        driver_->SetRegister(0, 0x104, 0xCAFE0002);
        const uint32_t code = c.op == 0 || c.op == 2 ? kRead : kWrite;
        driver_->FailRequests(code, c.error, c.failures);
        // The array is the output of the reads and the source of the bulk write. Its start values
        // differ from the register contents, so an untouched output can be told from a filled one.
        uint32_t q[2] = {0x7777, 0x8888};
        uint32_t status = 0;
        switch (c.op) {
        case 0: status = ReadQuad(&camera_, 0x100, 0, q); break;
        case 1: status = WriteQuad(&camera_, 0x100, 0, 0x1234, 0); break;
        case 2: status = ReadBulk(&camera_, 0x100, 0, q, 2); break;
        default: status = WriteBulk(&camera_, 0x100, 0, q, 2); break;
        }
        // Disarms what the access did not use up: of 20 failures 11 are consumed, and the other 9
        // would otherwise hit a later row with the same code.
        driver_->FailRequests(code, 0, 0);
        EXPECT_EQ(status, c.status) << c.name;
        EXPECT_EQ(Count(Kind::kControl, code), c.requests) << c.name;
        EXPECT_EQ(sim_.devices.OpenHandles(), 0u) << c.name;
        if (c.status == HAL_OK && c.op == 0) {
            EXPECT_EQ(q[0], 0xCAFE0001u) << c.name;
        }
        // The second quadlet is compared because it shows that the repeated request brought the
        // whole block, not just its start.
        if (c.status == HAL_OK && c.op == 2) {
            EXPECT_EQ(q[1], 0xCAFE0002u) << c.name;
        }
        if (c.status == HAL_OK && c.op == 1) {
            EXPECT_EQ(driver_->Register(0, 0x100), 0x1234u) << c.name;
        }
        if (c.status != HAL_OK && c.op == 0) {
            EXPECT_EQ(q[0], 0x7777u) << c.name;
        }  // a failed read leaves the output alone
    }
}

TEST_F(AccessTest, MissingPathAndNullArgumentsAreRefused)
{
    // This record names a path that was not registered with the simulation, so the accesses fail
    // at opening it.
    UsbCameraInfo gone;
    std::strcpy(gone.devicePath, "\\\\?\\usb#vid_1e4e&pid_0101#9999#{00000000-0000-0000-0000-000000000000}");
    uint32_t v = 0;
    EXPECT_EQ(ReadQuad(&gone, 0, 0, &v), HAL_INVALID_DEVICE);
    EXPECT_EQ(WriteQuad(&gone, 0, 0, 1, 0), HAL_INVALID_DEVICE);
    EXPECT_EQ(ReadBulk(&gone, 0, 0, &v, 1), HAL_INVALID_DEVICE);
    EXPECT_EQ(WriteBulk(&gone, 0, 0, &v, 1), HAL_INVALID_DEVICE);
    EXPECT_EQ(GetMaxSpeed(&gone, &v), HAL_INVALID_DEVICE);
    EXPECT_EQ(ReadQuad(nullptr, 0, 0, &v), HAL_INVALID_ARGUMENT);
    EXPECT_EQ(WriteQuad(nullptr, 0, 0, 1, 0), HAL_INVALID_ARGUMENT);
    EXPECT_EQ(ReadBulk(&camera_, 0, 0, nullptr, 2), HAL_INVALID_ARGUMENT);
    // 0x40000000 quadlets are 4 GiB, a byte count that wraps to 0 in 32 bits. The call has to give
    // up before it stores anything, since v has room for one quadlet.
    EXPECT_EQ(ReadBulk(&camera_, 0, 0, &v, 0x40000000u), HAL_MEMORY_ALLOC_ERROR);
    // None of the refused reads got as far as a request.
    EXPECT_EQ(Count(Kind::kControl, kRead), 0u);
}

TEST_F(AccessTest, CameraIdentityComesFromTheConfigurationRom)
{
    // The values differ from one another, so an output filled from the wrong field would show.
    camdrvsim::RomIdentity id;
    id.vendorId = 0x00A1B2;
    id.chipIdHigh = 0x3C;
    id.chipIdLow = 12345678;
    id.unitSwVersion = 0x010203;
    id.commandRegsQuadlets = 0x3C0000;
    id.unitDependentValue = 0x0A0B0C;
    id.vendor = "Tessarine Imaging";
    id.model = "TX-2048 Mono";
    driver_->SetIdentity(id);

    // Size query: the leaf sizes less 15.
    uint32_t vendorSize = 0, modelSize = 0;
    // Null text pointers with valid size pointers make this a size query, for which
    // HAL_BUFFER_TOO_SMALL is the expected answer.
    EXPECT_EQ(ReadCameraInfo(&camera_, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &vendorSize,
                             &modelSize),
              HAL_BUFFER_TOO_SMALL);
    EXPECT_EQ(vendorSize, 12u + 20u - 15u);  // 17 characters with terminator: 5 quadlets
    // The model has 12 characters, 13 with the terminator, which fill 4 quadlets: 12 + 16 - 15 =
    // 13.
    EXPECT_EQ(modelSize, 12u + 16u - 15u);

    char vendor[256], model[256];
    uint32_t base = 0, vendorId = 0, chip = 0, sw = 0, dep = 0;
    // The sizes go in as capacities and come back as text lengths without the terminator, so they
    // have to be set again before another call.
    vendorSize = modelSize = 256;
    ASSERT_EQ(ReadCameraInfo(&camera_, &base, &vendorId, &chip, &sw, &dep, vendor, model, &vendorSize, &modelSize),
              HAL_OK);
    EXPECT_STREQ(vendor, "Tessarine Imaging");
    EXPECT_STREQ(model, "TX-2048 Mono");
    EXPECT_EQ(vendorSize, 17u);
    EXPECT_EQ(modelSize, 12u);
    // The ROM gives the command register base in quadlets and the caller gets bytes: 0x3C0000 * 4
    // = 0xF00000.
    EXPECT_EQ(base, 0x3C0000u * 4);
    EXPECT_EQ(vendorId, 0x00A1B2u);
    // The chip output is the low word alone; the high part 0x3C does not appear in it.
    EXPECT_EQ(chip, 12345678u);
    EXPECT_EQ(sw, 0x010203u);
    EXPECT_EQ(dep, 0x0A0B0Cu);
    EXPECT_EQ(sim_.devices.OpenHandles(), 0u);

    // A text longer than its buffer is cut to fit.
    char small[8];
    // Eight bytes hold seven characters and the terminator, and the size that comes back is 7.
    uint32_t smallSize = sizeof small;
    modelSize = 256;
    ASSERT_EQ(ReadCameraInfo(&camera_, nullptr, nullptr, nullptr, nullptr, nullptr, small, model, &smallSize,
                             &modelSize),
              HAL_OK);
    EXPECT_STREQ(small, "Tessari");
    EXPECT_EQ(smallSize, 7u);
    // A text without its size is refused.
    EXPECT_EQ(ReadCameraInfo(&camera_, nullptr, nullptr, nullptr, nullptr, nullptr, vendor, model, nullptr,
                             &modelSize),
              HAL_INVALID_ARGUMENT);
}

// Reading the identity takes more than one request, and all of them draw on the same ten attempts.
// After eight failures two attempts remain and suffice; after nine the single one left does not.
TEST_F(AccessTest, IdentityRequestsShareTenAttemptsAndFailuresLeaveOutputsAlone)
{
    camdrvsim::RomIdentity id;
    id.chipIdLow = 4242;
    id.vendor = "V";
    id.model = "M";
    driver_->SetIdentity(id);
    struct Case {
        uint32_t failures;
        uint32_t status;
    };
    for (const Case c : {Case{8, HAL_OK}, Case{9, HAL_DRIVER_IO_FAILED}, Case{10, HAL_DRIVER_IO_FAILED}}) {
        driver_->FailRequests(camdrvsim::kCodeConfigInfo, 31, c.failures);
        // Recognizable start values show that a failed call writes neither the texts nor the chip
        // id, even if some of its requests succeeded.
        char vendor[64] = "unchanged", model[64] = "unchanged";
        uint32_t vendorSize = 64, modelSize = 64, chip = 7;
        EXPECT_EQ(ReadCameraInfo(&camera_, nullptr, nullptr, &chip, nullptr, nullptr, vendor, model, &vendorSize,
                                 &modelSize),
                  c.status)
            << c.failures;
        EXPECT_EQ(chip, c.status == HAL_OK ? 4242u : 7u) << c.failures;
        EXPECT_STREQ(vendor, c.status == HAL_OK ? "V" : "unchanged") << c.failures;
        driver_->FailRequests(camdrvsim::kCodeConfigInfo, 0, 0);
    }
    EXPECT_EQ(sim_.devices.OpenHandles(), 0u);

    // A camera without a compatible driver answers its path as the model.
    camera_.driverKind = HAL_USB_DRIVER_INCOMPATIBLE;
    char model[16];
    uint32_t modelSize = sizeof model, vendorSize = 0;
    char vendor[4];
    EXPECT_EQ(ReadCameraInfo(&camera_, nullptr, nullptr, nullptr, nullptr, nullptr, vendor, model, &vendorSize,
                             &modelSize),
              HAL_OK);
    // The 16 byte buffer takes the first 15 characters of the path and a terminator, so the text
    // breaks off inside the vendor id.
    EXPECT_EQ(std::string(model), std::string(kPath).substr(0, 15));

    UsbCameraInfo gone;
    std::strcpy(gone.devicePath, "\\\\?\\usb#nothing");
    // A path that cannot be opened gives HAL_INVALID_HANDLE here, whereas the register accesses
    // answer HAL_INVALID_DEVICE.
    EXPECT_EQ(ReadCameraInfo(&gone, nullptr, nullptr, nullptr, nullptr, nullptr, vendor, model, &vendorSize,
                             &modelSize),
              HAL_INVALID_HANDLE);
}

TEST_F(AccessTest, SpeedQueries)
{
    struct UsbCase {
        uint16_t bcd;
        uint32_t code;
    };
    // The versions sit on both sides of the steps: 0x0210 still gives 6, 0x030F still gives 7, and
    // 0x0310 is the first to give 8.
    for (const UsbCase c : {UsbCase{0x0200, 6}, UsbCase{0x0210, 6}, UsbCase{0x0300, 7}, UsbCase{0x030F, 7},
                            UsbCase{0x0310, 8}, UsbCase{0x0320, 8}}) {
        driver_->SetBcdUsb(c.bcd);
        // 99 is not a speed code, so a call that returned HAL_OK without writing would be noticed.
        uint32_t code = 99;
        EXPECT_EQ(GetMaxSpeedUSB(&camera_, &code), HAL_OK) << c.bcd;
        EXPECT_EQ(code, c.code) << c.bcd;
        code = 99;
        EXPECT_EQ(GetMaxSpeed(&camera_, &code), HAL_OK) << c.bcd;  // kind 4 asks the descriptor first
        EXPECT_EQ(code, c.code) << c.bcd;
    }
    // No mask request was sent, so GetMaxSpeed took its answers above from the descriptor.
    EXPECT_EQ(Count(Kind::kControl, camdrvsim::kCodeMaxSpeed), 0u);

    // Without a descriptor the USB camera falls back to the mask; the 1394 kinds ask the mask only.
    driver_->SetBcdUsb(0);
    struct MaskCase {
        uint32_t mask;
        uint32_t code;
    };
    // The mask is matched as a whole value, not by its highest bit. 0x8 gives 3 and 0x2000 gives
    // 7, but 0x3, with two bits set, and 0x40 both end at 2.
    for (const MaskCase c : {MaskCase{0x1000, 6}, MaskCase{0x2000, 7}, MaskCase{0x8, 3}, MaskCase{0x1, 0},
                             MaskCase{0x20, 5}, MaskCase{0x40, 2}, MaskCase{0x3, 2}}) {
        driver_->SetSpeedMask(c.mask);
        uint32_t code = 99;
        EXPECT_EQ(GetMaxSpeed(&camera_, &code), HAL_OK) << c.mask;
        EXPECT_EQ(code, c.code) << c.mask;
    }
    uint32_t code = 99;
    // GetMaxSpeedUSB has no fallback to the mask, which would still have given a code here.
    EXPECT_EQ(GetMaxSpeedUSB(&camera_, &code), HAL_DRIVER_IO_FAILED);
    // One armed failure is enough to fail the call, so the mask request is not repeated after
    // error 31.
    driver_->FailRequests(camdrvsim::kCodeMaxSpeed, 31, 1);
    EXPECT_EQ(GetMaxSpeed(&camera_, &code), HAL_DRIVER_IO_FAILED);
    // Covers both failed calls above, since code was last set before the first of them.
    EXPECT_EQ(code, 99u);

    // Asynchronous speed: the code's mask bit; codes above 7 are refused without a request.
    EXPECT_EQ(SetAsyncBusSpeed(&camera_, 1), HAL_OK);
    EXPECT_EQ(driver_->LastAsyncSpeedMask(), 0x2u);
    EXPECT_EQ(SetAsyncBusSpeed(&camera_, 7), HAL_OK);
    // Code 7 maps to 0x2000, the same pair as in the mask table above, and not to bit 7.
    EXPECT_EQ(driver_->LastAsyncSpeedMask(), 0x2000u);
    EXPECT_EQ(SetAsyncBusSpeed(&camera_, 8), HAL_INVALID_ARGUMENT);
    // Three calls but two requests: code 8 was turned down before reaching the driver.
    EXPECT_EQ(Count(Kind::kControl, camdrvsim::kCodeAsyncSpeed), 2u);
    driver_->FailRequests(camdrvsim::kCodeAsyncSpeed, 31, 1);
    EXPECT_EQ(SetAsyncBusSpeed(&camera_, 2), HAL_DRIVER_IO_FAILED);
    EXPECT_EQ(sim_.devices.OpenHandles(), 0u);
}

TEST_F(AccessTest, PcieLinkSpeedOnlyForTheBusDrivers)
{
    std::vector<uint8_t> space(256, 0);
    // Byte 0x34 points to the first capability at 0x40, whose next pointer at 0x41 leads to the
    // PCI Express one at 0x70. The lookup has to follow this chain. The link status lies 0x12 into
    // that capability, hence byte 0x82.
    space[0x34] = 0x40;
    space[0x40] = 0x01;  // power management
    space[0x41] = 0x70;
    space[0x70] = 0x10;  // PCI Express
    space[0x82] = 0x02;  // 5 GT/s
    driver_->SetPciConfig(space);
    uint32_t speed = 77;
    EXPECT_EQ(GetPCIeBusSpeed(&camera_, &speed), HAL_NOT_SUPPORTED);
    // The same configuration space is now readable because the driver kind changed, not the
    // device.
    camera_.driverKind = DRIVER_KDXUSB;
    EXPECT_EQ(GetPCIeBusSpeed(&camera_, &speed), HAL_OK);
    EXPECT_EQ(speed, 1u);
    space[0x82] = 0x01;
    driver_->SetPciConfig(space);
    EXPECT_EQ(GetPCIeBusSpeed(&camera_, &speed), HAL_OK);
    EXPECT_EQ(speed, 0u);
    space[0x82] = 0x03;  // 8 GT/s: not a code of ours, the output stays
    driver_->SetPciConfig(space);
    // An unknown link speed still returns HAL_OK, so a caller has to preset the output to notice
    // it.
    EXPECT_EQ(GetPCIeBusSpeed(&camera_, &speed), HAL_OK);
    EXPECT_EQ(speed, 0u);
    EXPECT_EQ(GetPCIeBusSpeed(nullptr, &speed), HAL_INVALID_ARGUMENT);
}

TEST_F(AccessTest, DriverFileKindsAndPathFilter)
{
    struct KindCase {
        uint32_t driver;
        uint32_t status;
        uint32_t fileKind;
    };
    // The file kind follows no formula from the driver number, so the pairs are spelled out. The 0
    // in rows with HAL_FAILED is a filler that is not compared.
    const KindCase kinds[] = {{0, HAL_FAILED, 0}, {1, HAL_OK, 0}, {2, HAL_OK, 0}, {3, HAL_OK, 1}, {4, HAL_OK, 7},
                              {5, HAL_OK, 9},     {6, HAL_OK, 8},  {7, HAL_FAILED, 0}, {9, HAL_OK, 5},
                              {10, HAL_FAILED, 0}};
    for (const KindCase& k : kinds) {
        camera_.driverKind = static_cast<CameraDriver>(k.driver);
        uint32_t kind = 0xEE;
        EXPECT_EQ(GetDriverFileKind(&camera_, &kind), k.status) << k.driver;
        if (k.status == HAL_OK) {
            EXPECT_EQ(kind, k.fileKind) << k.driver;
        }
    }
    uint32_t kind = 0;
    EXPECT_EQ(GetDriverFileKind(nullptr, &kind), HAL_INVALID_ARGUMENT);
    // The loop left the camera at kind 10, which by itself gives HAL_FAILED. The null output is
    // therefore checked before the driver kind.
    EXPECT_EQ(GetDriverFileKind(&camera_, nullptr), HAL_INVALID_ARGUMENT);

    struct PathCase {
        const char* path;
        bool known;
    };
    // The maker's vendor ids are configuration: none is set, so no USB path is a camera's.
    const PathCase unset[] = {
        {"\\\\?\\USB#VID_1E4E&PID_0101#1#{guid}", false},
        {"\\\\?\\1394#kdx&cam#6#{guid}", true},
    };
    // A 1394 path is accepted without any vendor id, while a USB path needs a configured one.
    for (const PathCase& p : unset)
        EXPECT_EQ(IsKnownCameraDevicePath(p.path), p.known) << p.path;
    // The filter takes up the new ids in the calls that follow, with no step in between to reload
    // them.
    SetMakerVendorIds(0x1E4E, 0x2BDE);
    // Letter case does not matter in a path. A synchronizer path counts on USB with a known vendor
    // id but not on PCI.
    const PathCase paths[] = {
        {"\\\\?\\USB#VID_1E4E&PID_0101#1#{guid}", true},
        {"\\\\?\\usb#vid_2bde&pid_0001#2#{guid}", true},  // the second vendor entry accepts it
        {"\\\\?\\usb#vid_1234&pid_0001#3#{guid}", false},
        {"\\\\?\\usb#vid_1e4e&camera_synchronizer#4", true},
        {"\\\\?\\pci#camera_synchronizer#5", false},
        {"\\\\?\\1394#kdx&cam#6#{guid}", true},
        {nullptr, false},
    };
    for (const PathCase& p : paths)
        EXPECT_EQ(IsKnownCameraDevicePath(p.path), p.known) << (p.path ? p.path : "null");
    // One vendor id set: both entries take it.
    ASSERT_TRUE(tess::platform::config::DeleteValue(tess::platform::Hive::LocalMachine, HAL_HANDSHAKE_OVERRIDE_KEY,
                                                    "UsbVendorId2"));
    EXPECT_TRUE(IsKnownCameraDevicePath("\\\\?\\usb#vid_1e4e&pid_0001#7#{guid}"));
    // This vendor passed while UsbVendorId2 was set; with that value gone, the first id stands in
    // for it and 0x2BDE is unknown.
    EXPECT_FALSE(IsKnownCameraDevicePath("\\\\?\\usb#vid_2bde&pid_0001#8#{guid}"));
}

TEST_F(AccessTest, BusAndNodeQueries)
{
    driver_->SetBusInfo(0x11, 0x22, 0x33);
    uint32_t a = 0, b = 0, c = 0;
    EXPECT_EQ(GetDeviceBusInfo(kPath, nullptr, &a, &b, &c), 0u);
    EXPECT_EQ(a, 0x11u);
    EXPECT_EQ(b, 0x22u);
    EXPECT_EQ(c, 0x33u);
    // These queries return system error codes instead of HAL statuses: 87 for a null path, 2 for
    // an unknown one, and the driver's own error, such as 1117, unchanged.
    EXPECT_EQ(GetDeviceBusInfo(nullptr, nullptr, &a, &b, &c), 87u);
    EXPECT_EQ(GetDeviceBusInfo("\\\\?\\nothing", nullptr, &a, &b, &c), 2u);
    driver_->FailRequests(camdrvsim::kCodeBusInfo, 1117, 1);
    EXPECT_EQ(GetDeviceBusInfo(kPath, nullptr, &a, &b, &c), 1117u);

    uint16_t node = 0;
    EXPECT_EQ(GetBusNodeInfo(3, kPath, &node, 1), 0u);
    // The upper ten bits of the local id stay and the low six take the requested node: 0xFFC5
    // becomes 0xFFC3.
    EXPECT_EQ(node, (kNodeId & 0xFFC0) | 3);
    const auto nodeRequests = sim_.log.Find(Kind::kControl, camdrvsim::kCodeNodeInfo);
    ASSERT_EQ(nodeRequests.size(), 1u);
    EXPECT_EQ(nodeRequests[0].input[0], 1);  // local flag
    EXPECT_EQ(nodeRequests[0].input[4], 3);
    EXPECT_EQ(GetBusNodeInfo(3, nullptr, &node, 0), 87u);

    // The first word passes the node id in; the second receives the answer.
    uint32_t block[2] = {kNodeId, 0};
    EXPECT_EQ(Is1394KDXCamera(&camera_, block), HAL_OK);
    EXPECT_EQ(block[1], 1u);
    // The value is both input and output: 0x5 goes in and 0x105 comes back in its place.
    uint32_t value = 0x5;
    EXPECT_EQ(EnableNonKDXCamera(&camera_, &value), HAL_OK);
    EXPECT_EQ(value, 0x105u);
    driver_->FailRequests(camdrvsim::kCodeEnableNonKdx, 31, 1);
    EXPECT_EQ(EnableNonKDXCamera(&camera_, &value), HAL_DRIVER_IO_FAILED);

    // The bus list keeps camera paths only; a bus whose query fails gets the fallback identifiers.
    SetMakerVendorIds(0x1E4E, 0x1E4E);
    const std::string guid = "{8a1c3e55-1b2d-4f60-a7c9-3d4e5f607182}";
    // One device carries three interfaces. The first is a camera that answers, the second has a
    // foreign vendor id and is filtered out, and the third passes the filter but has no device
    // behind it, so its query fails.
    const tess::platform::DevNode dev = sim_.tree.Add(0, {"USB\\VID_1E4E&PID_0101\\7001", "", "USB", "cam", true, std::nullopt});
    sim_.tree.AddInterface(dev, guid, kPath);
    sim_.tree.AddInterface(dev, guid, "\\\\?\\usb#vid_1234&pid_1#x");
    sim_.tree.AddInterface(dev, guid, "\\\\?\\1394#unplugged");
    std::vector<BusInfo> buses;
    EXPECT_EQ(GetKDXBuses(&buses, guid), HAL_OK);
    // An assertion, because the lines below index both entries.
    ASSERT_EQ(buses.size(), 2u);
    EXPECT_EQ(buses[0].path, kPath);
    EXPECT_EQ(buses[0].first, 0x11u);
    EXPECT_EQ(buses[0].second, 0x22u);
    EXPECT_EQ(buses[1].first, 0u);
    EXPECT_EQ(buses[1].second, 1023u);
    EXPECT_EQ(sim_.devices.OpenHandles(), 0u);
}

TEST_F(AccessTest, DeviceTreeLookupsAndMessageWindows)
{
    const std::string k1394Class = "{6BDD1FC1-810F-11D0-BEC7-08002BE2092F}";
    const std::string kUsbClass = "{36FC9E60-C465-11CF-8056-444553540000}";
    auto add = [&](tess::platform::DevNode parent, const std::string& id, const std::string& cls) {
        return sim_.tree.Add(parent, {id, cls, "PCI", "device", true, std::nullopt});
    };
    // A bus number is the controller's position within its own class. The two 1394 controllers get
    // 0 and 1, and the USB controller gets 0 again although it was added last. Child nodes have an
    // empty class and are not counted.
    const auto hc0 = add(0, "PCI\\VEN_1000&DEV_0001\\0", k1394Class);
    add(hc0, "1394\\KDX&CAM\\0001", "");
    const auto hc1 = add(0, "PCI\\VEN_1000&DEV_0001\\1", k1394Class);
    add(hc1, "1394\\KDX&CAM\\0002", "");
    // A hub puts camera 0004 one level deeper, which separates a search of direct children from
    // one of the whole subtree.
    const auto deep = add(hc1, "1394\\KDX&HUB\\0003", "");
    add(deep, "1394\\KDX&CAM\\0004", "");
    const auto usb = add(0, "PCI\\VEN_2000&DEV_0002\\0", kUsbClass);
    add(usb, "USB\\VID_1E4E&PID_0101\\7001", "");

    struct Case {
        uint32_t kind;
        const char* id;
        uint32_t bus;
    };
    // The driver kind selects the class to search: 1 and 9 find 1394 children, 4 finds the USB
    // one. All ones means not found, and kind 7 answers 0 whatever the id.
    const Case cases[] = {
        {1, "1394\\KDX&CAM\\0001", 0},
        {9, "1394\\kdx&cam\\0002", 1},       // letter case ignored
        {2, "1394\\KDX&CAM\\0004", 0xFFFFFFFFu},  // below a child: not the controller's own child
        {4, "USB\\VID_1E4E&PID_0101\\7001", 0},
        {6, "1394\\KDX&CAM\\0001", 0xFFFFFFFFu},
        {7, "anything", 0},
        {3, "1394\\KDX&CAM\\0001", 0xFFFFFFFFu},  // no class for the bus driver
    };
    for (const Case& c : cases) EXPECT_EQ(Get1394BusNumber(c.kind, c.id), c.bus) << c.kind << " " << c.id;
    // Unlike the bus number lookup, this match goes below the direct children and finds the camera
    // behind the hub.
    EXPECT_TRUE(MatchChildInstanceId(hc1, "1394\\KDX&CAM\\0004"));
    EXPECT_FALSE(MatchChildInstanceId(hc0, "1394\\KDX&CAM\\0004"));
    // Ids are compared in full, so one that merely begins with the controller's id does not match.
    EXPECT_FALSE(MatchInstanceId(hc0, "PCI\\VEN_1000&DEV_0001\\00"));

    std::shared_ptr<tess::platform::NotificationSink> sink;
    // The sink's name is built from the window class and title, and the close below finds it by
    // the same pair.
    ASSERT_EQ(sim_.notices.CreateSink(DeviceMessageWindowName("Loop Class", "Window Title"), &sink), 0u);
    EXPECT_EQ(CloseDeviceMessageWindow("Loop Class", "Window Title"), 0u);
    tess::platform::DeviceNotice notice;
    EXPECT_EQ(sink->Wait(0, &notice), tess::platform::kErrorInvalidHandle);  // closed
    // The name is free after the first close, so a second one finds nothing and returns 1, even
    // though the test still holds the sink.
    EXPECT_EQ(CloseDeviceMessageWindow("Loop Class", "Window Title"), 1u);
    EXPECT_EQ(CloseDeviceMessageWindow(nullptr, nullptr), 1u);
}

TEST(CamDriverHelpers, SwapQuadletsInPlaceReversesEachWord)
{
    uint32_t q[2] = {0x01020304, 0xA0B0C0D0};
    EXPECT_EQ(SwapQuadletsInPlace(q, 2), HAL_OK);
    EXPECT_EQ(q[0], 0x04030201u);
    EXPECT_EQ(q[1], 0xD0C0B0A0u);
    // A null pointer is accepted with a nonzero count, unlike in ReadBulk, which refuses it.
    EXPECT_EQ(SwapQuadletsInPlace(nullptr, 4), HAL_OK);
}

}  // namespace
}  // namespace camdrvtest
