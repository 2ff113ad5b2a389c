// The 1394 configuration ROM walk (bus-info block, root, unit and unit-dependent directories, the
// vendor and model leaves and their texts) over a ROM image from the input, and the bus driver's
// error notices and host-information answers.
//
// Input: a selector byte, a text-room byte, then the ROM's quadlets (little-endian).
//
// Invariants: the walk reads only inside the ROM image; a located ROM's leaves are where its
// directory entries point; a text read is terminated inside its room and holds the leaf's
// quadlets, most significant byte first; a parsed error code, written as hexadecimal text and
// parsed again, is the same code.
#include <cstdio>
#include <cstring>
#include <vector>

#include "fuzz/fuzz.h"
#include "hal/include/HalStatus.h"
#include "hal/src/1394codec.h"
#include "hal/src/byteorder.h"

namespace {

// The ROM image, with every read checked against it.
class CheckedRom : public Fw1394RomSource {
public:
    explicit CheckedRom(std::vector<uint32_t> quadlets) : quadlets_(std::move(quadlets)), inner_(quadlets_.data(), quadlets_.size()) {}
    uint32_t Read(uint32_t address, uint32_t count, uint32_t* out) override
    {
        const uint32_t status = inner_.Read(address, count, out);
        if (status == HAL_OK) {
            FUZZ_CHECK(address >= FW1394_ROM_BUS_INFO && (address - FW1394_ROM_BUS_INFO) % 4 == 0);
            const uint64_t first = (address - FW1394_ROM_BUS_INFO) / 4;
            FUZZ_CHECK(first + count <= quadlets_.size());
            FUZZ_CHECK(count == 0 || std::memcmp(out, quadlets_.data() + first, 4 * size_t{count}) == 0);
        }
        return status;
    }
    uint32_t At(uint32_t address) const { return quadlets_[(address - FW1394_ROM_BUS_INFO) / 4]; }

private:
    std::vector<uint32_t> quadlets_;
    Fw1394RomBuffer inner_;
};

void CheckText(CheckedRom& rom, uint32_t leaf, uint32_t length, uint32_t room)
{
    std::vector<char> text(room + 1, 'X');
    const uint32_t status = Fw1394ReadRomText(rom, leaf, length, text.data(), room);
    FUZZ_CHECK(text[room] == 'X');  // nothing written past the room
    if (status != HAL_OK)
        return;
    FUZZ_CHECK(length >= 2);
    const uint32_t quadlets = length - 2;
    FUZZ_CHECK(4 * uint64_t{quadlets} + 1 <= room);
    FUZZ_CHECK(text[4 * quadlets] == '\0');
    for (uint32_t i = 0; i < quadlets; ++i) {
        uint8_t expected[4];
        hal_store_be32(expected, rom.At(leaf + 12 + 4 * i));
        FUZZ_CHECK(std::memcmp(text.data() + 4 * i, expected, 4) == 0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input in(data, size);
    const uint8_t selector = in.U8();
    const uint32_t room = in.U8();
    size_t n = 0;
    const uint8_t* rest = in.Rest(&n);

    if (selector & 1) {
        // A bus-error notice's custom data.
        const fuzz::Exact notice(rest, n);
        uint32_t code = 0;
        if (Fw1394ParseBusErrorData(notice.data(), n, &code)) {
            char text[16];
            const int len = std::snprintf(text, sizeof text, "%x,", code);
            uint32_t again = 0;
            FUZZ_CHECK(Fw1394ParseBusErrorData(reinterpret_cast<const uint8_t*>(text), static_cast<size_t>(len), &again));
            FUZZ_CHECK(again == code);
        }
        uint64_t value = 0;
        FUZZ_CHECK(Fw1394ParseHostValue(notice.data(), n, &value) == (n >= FW1394_HOST_INFO_HEADER + 16));
        return 0;
    }

    std::vector<uint32_t> quadlets(n / 4);
    for (size_t i = 0; i < quadlets.size(); ++i)
        quadlets[i] = hal_load_le32(rest + 4 * i);
    CheckedRom rom(std::move(quadlets));
    Fw1394RomIdentity id;
    const uint32_t status = Fw1394LocateRomTexts(rom, &id);
    if (status != HAL_OK)
        return 0;
    // The entries point at the leaves.
    const uint32_t root = rom.At(FW1394_ROM_ROOT_ENTRIES + 12);
    FUZZ_CHECK(Fw1394RomKey(root) == 0xD1);
    const uint32_t unit = FW1394_ROM_ROOT_ENTRIES + 12 + 4 * Fw1394RomValue(root);
    const uint32_t dependent = unit + 12 + 4 * Fw1394RomValue(rom.At(unit + 12));
    FUZZ_CHECK(id.unitDependent[0] == rom.At(dependent));
    FUZZ_CHECK(id.vendorLeaf == dependent + 8 + 4 * Fw1394RomValue(id.unitDependent[2]));
    FUZZ_CHECK(id.modelLeaf == dependent + 12 + 4 * Fw1394RomValue(id.unitDependent[3]));
    FUZZ_CHECK(id.vendorLength == Fw1394RomLength(rom.At(id.vendorLeaf)));
    FUZZ_CHECK(id.modelLength == Fw1394RomLength(rom.At(id.modelLeaf)));
    uint32_t base = 0;
    if (Fw1394RomCommandBase(id, &base) == HAL_OK)
        FUZZ_CHECK(base == 4 * Fw1394RomValue(id.unitDependent[1]) && Fw1394RomKey(id.unitDependent[1]) == 0x40);
    CheckText(rom, id.vendorLeaf, id.vendorLength, room);
    CheckText(rom, id.modelLeaf, id.modelLength, room);
    return 0;
}
