// 1394 request blocks, notice texts and configuration-ROM parsing (malformed ROMs from a table).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "hal/include/HalStatus.h"
#include "hal/src/1394codec.h"
#include "tests/support/sim1394/Sim1394.h"

namespace {

TEST(Fw1394Codec, VirtualDeviceRequestLayout)
{
    // The layout has three parts: a fixed head of 24 bytes, the ID text, and zeros up to the end.
    const std::vector<uint8_t> block = Fw1394BuildVirtualDeviceRequest(2, 0x0102030405060708ull);
    const std::string id = "1394_KDX_VIRTUAL_DEVICE";
    // The ID has 23 characters, so the block is 55 bytes: the text fills offsets 24 to 46 and
    // zeros fill 47 to 54.
    ASSERT_EQ(block.size(), 32 + id.size());
    // Numbers go in with the lowest byte first. The 2 is at offset 0, and 0x0102030405060708
    // starts at offset 16 as 8, 7, 6 down to 1.
    const std::vector<uint8_t> head = {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                       8, 7, 6, 5, 4, 3, 2, 1};
    EXPECT_EQ(std::vector<uint8_t>(block.begin(), block.begin() + 24), head);
    // One byte more than the text is compared, so its terminating zero is checked as well.
    EXPECT_EQ(std::memcmp(block.data() + 24, id.c_str(), id.size() + 1), 0);
    for (size_t i = 24 + id.size(); i < block.size(); ++i)
        EXPECT_EQ(block[i], 0) << i;
}

TEST(Fw1394Codec, BusErrorData)
{
    struct Case {
        std::string data;
        bool parsed;
        uint32_t code;
    };
    // Just the first field is read, as hexadecimal in either case and with or without 0x: "1f"
    // gives 31. A code needs at least one digit and must fit 32 bits. The literal "\0" "1f" is in
    // two pieces because the compiler would otherwise read \01 as one octal character.
    const Case cases[] = {
        {"1f,2,3,4,5,6,word", true, 0x1F},
        {std::string("1F,0,0,0,0,0,x\0garbage", 22), true, 0x1F},
        {"0x2a,1,1,1,1,1,w", true, 0x2A},
        {"ffffffff,0,0,0,0,0,w", true, 0xFFFFFFFFu},
        {"7", true, 7},                                  // the data may end anywhere after the code
        {"100000000,0,0,0,0,0,w", false, 0},             // does not fit 32 bits
        {",1,2,3,4,5,w", false, 0},
        {"", false, 0},
        {std::string("\0" "1f", 3), false, 0},
        {"zz,1,2", false, 0},
    };
    for (const Case& c : cases) {
        // The start value shows that a refused text leaves the output untouched.
        uint32_t code = 0xDEAD;
        // Parse from a copy of exactly the data's length, so that a read past it shows up.
        std::vector<uint8_t> data(c.data.begin(), c.data.end());
        EXPECT_EQ(Fw1394ParseBusErrorData(data.data(), data.size(), &code), c.parsed) << c.data;
        EXPECT_EQ(code, c.parsed ? c.code : 0xDEADu) << c.data;
    }
    // There is no terminator after these two digits, and with a length of 1 the second one must
    // not be read: the answer is 1, not 0x1f.
    uint8_t digits[] = {'1', 'f'};
    uint32_t code = 0;
    EXPECT_TRUE(Fw1394ParseBusErrorData(digits, 1, &code)) << "stops at the given length";
    EXPECT_EQ(code, 1u);
}

}  // namespace

// ---- Configuration ROM ----------------------------------------------------------------------

namespace rom {

using tess::sim1394::BuildRom;
using tess::sim1394::NodeSpec;

// Quadlet indexes of the layout the simulation builds (from 0xF0000400).
constexpr size_t kRootUnitEntry = 9;       // 0xF0000424
// An index is the distance from 0xF0000400 divided by 4, for example 0x40 / 4 = 16. If the
// simulation's layout moves, these constants have to move with it, or the cases below change the
// wrong quadlet.
constexpr size_t kUnitDependentEntry = 16; // 0xF0000440
// The header quadlet of the dependent directory. Its entries follow directly, so the command,
// vendor and model entries are 18, 19 and 20.
constexpr size_t kDependentHeader = 17;    // 0xF0000444
constexpr size_t kCommandEntry = 18;
constexpr size_t kVendorEntry = 19;
constexpr size_t kModelEntry = 20;
// The leaf's header quadlet, with its length in quadlets in the upper 16 bits. The malformed leaf
// cases overwrite exactly this one.
constexpr size_t kVendorLeaf = 22;         // 0xF0000458

// The well-formed camera that every ROM test starts from. The lengths of its two texts decide the
// leaf lengths expected below, so changing a text means changing those numbers too.
NodeSpec Camera()
{
    NodeSpec n;
    n.vendorId = 0x00B5A2;
    n.chipIdHigh = 0x17;
    n.chipIdLow = 0x2468ACE1;
    n.vendor = "Quillory";          // two quadlets
    n.model = "TX-1394 Mono";       // three quadlets
    n.commandRegsBase = 0xF0F00000;
    return n;
}

// The expected status of each step, in the order the steps run. When locate is not 0 the test
// stops there and the other two are not looked at.
struct Result {
    uint32_t locate;
    uint32_t commandBase;  // checked when locate is 0
    uint32_t vendorText;
};

}  // namespace rom

TEST(Fw1394Rom, GoodRomGivesIdentityAndTexts)
{
    const std::vector<uint32_t> image = rom::BuildRom(rom::Camera());
    Fw1394RomBuffer source(image.data(), image.size());
    Fw1394RomIdentity id;
    ASSERT_EQ(Fw1394LocateRomTexts(source, &id), 0u);
    // The vendor id is in the upper 24 bits of this quadlet, so the low byte is shifted out before
    // comparing.
    EXPECT_EQ(id.busInfo[3] >> 8, 0x00B5A2u);
    EXPECT_EQ(id.busInfo[4], 0x2468ACE1u);
    // A leaf length counts two header quadlets besides the text: 2 + 2 for the vendor and 2 + 3
    // for the model.
    EXPECT_EQ(id.vendorLength, 4u);
    EXPECT_EQ(id.modelLength, 5u);
    uint32_t base = 0;
    ASSERT_EQ(Fw1394RomCommandBase(id, &base), 0u);
    // The base comes back as an offset from 0xF0000000, so the camera's 0xF0F00000 reads as
    // 0x00F00000.
    EXPECT_EQ(base, 0x00F00000u);
    char vendor[512], model[512];
    ASSERT_EQ(Fw1394ReadRomText(source, id.vendorLeaf, id.vendorLength, vendor, sizeof vendor), 0u);
    ASSERT_EQ(Fw1394ReadRomText(source, id.modelLeaf, id.modelLength, model, sizeof model), 0u);
    EXPECT_STREQ(vendor, "Quillory");
    EXPECT_STREQ(model, "TX-1394 Mono");
    // The text with its zero needs 4 * 2 + 1 bytes.
    EXPECT_EQ(Fw1394ReadRomText(source, id.vendorLeaf, id.vendorLength, vendor, 8), HAL_BUFFER_TOO_SMALL);
    // Nine bytes are exactly enough for eight characters and the zero, so the size check has to
    // accept equality.
    EXPECT_EQ(Fw1394ReadRomText(source, id.vendorLeaf, id.vendorLength, vendor, 9), 0u);
}

TEST(Fw1394Rom, MalformedRoms)
{
    using Mutate = void (*)(std::vector<uint32_t>&);
    struct Case {
        const char* name;
        // A lambda without captures converts to this plain function pointer, which lets each row
        // carry its own change to the image.
        Mutate mutate;
        rom::Result expected;
    };
    // Rows are grouped by the step that notices the damage: six stop the locating, two the command
    // base, four the vendor text, and the last is still a good ROM. A refused structure gives
    // HAL_INVALID_DATA, while a place outside the image gives HAL_DRIVER_IO_FAILED, as a failed
    // bus read would.
    const Case cases[] = {
        {"root's fourth entry no unit directory", [](std::vector<uint32_t>& r) { r[rom::kRootUnitEntry] = 0xC1000004; },
         {HAL_INVALID_DATA, 0, 0}},
        {"unit directory's fourth entry no dependent directory",
         [](std::vector<uint32_t>& r) { r[rom::kUnitDependentEntry] = 0x14000001; }, {HAL_INVALID_DATA, 0, 0}},
        {"neither text leaf", [](std::vector<uint32_t>& r) {
             // The top byte 0x01 marks a plain value where 0x81 marks a leaf. With both entries
             // changed no text is left to find, which is an error, while the last row changes the
             // model entry alone and still passes.
             r[rom::kVendorEntry] = 0x01000003;
             r[rom::kModelEntry] = 0x02000006;
         }, {HAL_INVALID_DATA, 0, 0}},
        {"unit directory offset far outside", [](std::vector<uint32_t>& r) { r[rom::kRootUnitEntry] = 0xD1FFFFFF; },
         {HAL_DRIVER_IO_FAILED, 0, 0}},
        {"vendor leaf outside", [](std::vector<uint32_t>& r) { r[rom::kVendorEntry] = 0x81000400; },
         {HAL_DRIVER_IO_FAILED, 0, 0}},
        {"cut after the dependent directory", [](std::vector<uint32_t>& r) { r.resize(rom::kVendorLeaf + 2); },
         {HAL_DRIVER_IO_FAILED, 0, 0}},
        {"empty dependent directory", [](std::vector<uint32_t>& r) { r[rom::kDependentHeader] = 0x0000ABCD; },
         {0, HAL_DRIVER_IO_FAILED, 0}},
        {"no command-registers entry", [](std::vector<uint32_t>& r) { r[rom::kCommandEntry] = 0x41003C00; },
         {0, HAL_DRIVER_IO_FAILED, 0}},
        {"vendor leaf shorter than its header", [](std::vector<uint32_t>& r) { r[rom::kVendorLeaf] = 0x00010000; },
         {0, 0, HAL_INVALID_DATA}},
        {"vendor leaf of length 0", [](std::vector<uint32_t>& r) { r[rom::kVendorLeaf] = 0; },
         {0, 0, HAL_INVALID_DATA}},
        {"vendor leaf longer than any text", [](std::vector<uint32_t>& r) { r[rom::kVendorLeaf] = 0xFFFF0000; },
         {0, 0, HAL_BUFFER_TOO_SMALL}},
        {"vendor leaf running past the ROM", [](std::vector<uint32_t>& r) { r[rom::kVendorLeaf] = 0x00400000; },
         {0, 0, HAL_DRIVER_IO_FAILED}},
        {"only the vendor leaf key", [](std::vector<uint32_t>& r) { r[rom::kModelEntry] = 0x02000004; },
         {0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new image for every row, so no row sees the damage done by an earlier one.
        std::vector<uint32_t> image = rom::BuildRom(rom::Camera());
        c.mutate(image);
        // A heap copy of exactly the image's size, so that a read past it is caught.
        auto exact = std::make_unique<uint32_t[]>(image.size());
        std::copy(image.begin(), image.end(), exact.get());
        Fw1394RomBuffer source(exact.get(), image.size());
        Fw1394RomIdentity id;
        const uint32_t located = Fw1394LocateRomTexts(source, &id);
        EXPECT_EQ(located, c.expected.locate);
        // After a failed locate the identity is not usable, so the later steps are skipped.
        if (located != 0)
            continue;
        uint32_t base = 0xDEAD;
        // A missing command base does not end the row, because the vendor text can still be read
        // from the same identity.
        EXPECT_EQ(Fw1394RomCommandBase(id, &base), c.expected.commandBase);
        // The size matters to two rows. A leaf of 0xFFFF quadlets cannot fit 512 bytes and is
        // refused as too large, while one of 0x40 needs (64 - 2) * 4 + 1 = 249, fits, and fails
        // when the read leaves the ROM.
        char vendor[512];
        EXPECT_EQ(Fw1394ReadRomText(source, id.vendorLeaf, id.vendorLength, vendor, sizeof vendor),
                  c.expected.vendorText);
    }
}
