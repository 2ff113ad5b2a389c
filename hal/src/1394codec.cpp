// Request blocks of the 1394 drivers.
#include "hal/src/1394codec.h"

#include <cstring>

#include "hal/include/HalByteOrder.h"
#include "hal/include/HalStatus.h"

// Lays out and takes apart the byte blocks of 1394 driver requests, and walks a camera's
// configuration ROM to its name texts. Builders return or fill little-endian blocks and leave the
// sending to their callers; parsers check their input before reading it. The ROM path runs in
// steps: Fw1394LocateRomTexts follows the directories through a Fw1394RomSource and fills an
// identity, from which Fw1394RomCommandBase takes the register base and whose leaf address and
// length suit Fw1394ReadRomText. Fw1394RomBuffer serves the same walk from memory. The functions
// share no state beyond what is passed in.
std::vector<uint8_t> Fw1394BuildVirtualDeviceRequest(uint32_t requestNumber, uint64_t instanceId)
{
    const size_t idLength = std::strlen(FW1394_VIRTUAL_DEVICE_ID);
    // The 23-character id gives 55 bytes: the text and its zero fill bytes 24 to 47, and the last
    // 7 stay zero.
    std::vector<uint8_t> block(FW1394_API_REQUEST_SIZE + idLength, 0);
    hal_store_le32(block.data(), requestNumber);
    hal_store_le32(block.data() + 4, 0);   // flags
    hal_store_le32(block.data() + 8, 0);   // virtual device: flags
    hal_store_le32(block.data() + 12, 0);  // reserved
    // Low half first, so the two stores together form one little-endian 64-bit id at byte 16.
    hal_store_le32(block.data() + 16, static_cast<uint32_t>(instanceId));
    hal_store_le32(block.data() + 20, static_cast<uint32_t>(instanceId >> 32));
    // The text and its terminator fit: 24 + length + 1 <= 32 + length.
    std::memcpy(block.data() + FW1394_API_DEVICE_ID_OFFSET, FW1394_VIRTUAL_DEVICE_ID, idLength + 1);
    return block;
}

bool Fw1394ParseBusErrorData(const uint8_t* data, size_t length, uint32_t* code)
{
    if (data == nullptr || code == nullptr)
        return false;
    size_t i = 0;
    while (i < length && (data[i] == ' ' || data[i] == '\t'))
        ++i;
    // The prefix is skipped only when both characters lie within the length; a lone "0" is left to
    // count as a digit.
    if (i + 1 < length && data[i] == '0' && (data[i + 1] == 'x' || data[i + 1] == 'X'))
        i += 2;
    uint64_t value = 0;
    size_t digits = 0;
    // Stops at the first non-hex character, so "1F,2" gives 0x1F and the rest is ignored.
    for (; i < length && data[i] != 0; ++i, ++digits) {
        const uint8_t c = data[i];
        uint32_t d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            break;
        value = (value << 4) | d;
        // Checked after each digit, so value is at most 32 bits before a shift and cannot overflow
        // 64; leading zeros do no harm.
        if (value > 0xFFFFFFFFull)
            return false;
    }
    // Rejects empty data and a bare "0x".
    if (digits == 0)
        return false;
    *code = static_cast<uint32_t>(value);
    return true;
}

// ---- Configuration ROM ----------------------------------------------------------------------

uint32_t Fw1394RomBuffer::Read(uint32_t address, uint32_t count, uint32_t* quadlets)
{
    // The lower bound is tested first because the unsigned subtraction would wrap below the
    // image's start.
    if (quadlets == nullptr || address < FW1394_ROM_BUS_INFO || (address - FW1394_ROM_BUS_INFO) % 4 != 0)
        return HAL_DRIVER_IO_FAILED;
    const size_t first = (address - FW1394_ROM_BUS_INFO) / 4;
    // Comparing count with what remains avoids a sum that could wrap; the first test keeps count_
    // - first from going negative.
    if (first > count_ || count > count_ - first)
        return HAL_DRIVER_IO_FAILED;
    std::memcpy(quadlets, quadlets_ + first, sizeof(uint32_t) * count);
    return HAL_OK;
}

uint32_t Fw1394LocateRomTexts(Fw1394RomSource& rom, Fw1394RomIdentity* identity)
{
    if (identity == nullptr)
        return HAL_INVALID_ARGUMENT;
    // Filled locally, so the caller's identity stays untouched when a step fails.
    Fw1394RomIdentity id;
    uint32_t status = rom.Read(FW1394_ROM_BUS_INFO, 6, id.busInfo);
    if (status != HAL_OK)
        return status;

    uint32_t root[4];
    if ((status = rom.Read(FW1394_ROM_ROOT_ENTRIES, 4, root)) != HAL_OK)
        return status;
    if (Fw1394RomKey(root[3]) != 0xD1)
        return HAL_INVALID_DATA;
    // The offset counts quadlets from the entry itself, at byte 12: 0xD1000004 leads to 0xF0000418
    // + 12 + 16 = 0xF0000434.
    const uint32_t unitDirectory = FW1394_ROM_ROOT_ENTRIES + 12 + 4 * Fw1394RomValue(root[3]);

    uint32_t unit[4];
    // Unlike the root read, this one starts at the directory's header, so unit[3] is the third
    // entry after it.
    if ((status = rom.Read(unitDirectory, 4, unit)) != HAL_OK)
        return status;
    if (Fw1394RomKey(unit[3]) != 0xD4)
        return HAL_INVALID_DATA;
    const uint32_t dependent = unitDirectory + 12 + 4 * Fw1394RomValue(unit[3]);

    if ((status = rom.Read(dependent, 5, id.unitDependent)) != HAL_OK)
        return status;
    if (Fw1394RomKey(id.unitDependent[2]) != 0x81 && Fw1394RomKey(id.unitDependent[3]) != 0x82)
        return HAL_INVALID_DATA;
    // Bytes 8 and 12 are the places of quadlets 2 and 3, from which their offsets count.
    id.vendorLeaf = dependent + 8 + 4 * Fw1394RomValue(id.unitDependent[2]);
    id.modelLeaf = dependent + 12 + 4 * Fw1394RomValue(id.unitDependent[3]);

    uint32_t leaf[4];
    if ((status = rom.Read(id.vendorLeaf, 4, leaf)) != HAL_OK)
        return status;
    id.vendorLength = Fw1394RomLength(leaf[0]);
    if ((status = rom.Read(id.modelLeaf, 4, leaf)) != HAL_OK)
        return status;
    id.modelLength = Fw1394RomLength(leaf[0]);
    *identity = id;
    return HAL_OK;
}

uint32_t Fw1394RomCommandBase(const Fw1394RomIdentity& identity, uint32_t* base)
{
    // The value is a quadlet offset, turned into bytes below: 0x403C0000 gives 0xF00000.
    if (Fw1394RomLength(identity.unitDependent[0]) == 0 || Fw1394RomKey(identity.unitDependent[1]) != 0x40)
        return HAL_DRIVER_IO_FAILED;
    *base = 4 * Fw1394RomValue(identity.unitDependent[1]);
    return HAL_OK;
}

uint32_t Fw1394ReadRomText(Fw1394RomSource& rom, uint32_t leaf, uint32_t length, char* text, uint32_t capacity)
{
    if (text == nullptr)
        return HAL_INVALID_ARGUMENT;
    if (length < 2)
        return HAL_INVALID_DATA;
    // The leaf length leaves out the header but counts the two quadlets before the text; length 5
    // means 12 text bytes and a capacity of at least 13.
    const uint32_t quadlets = length - 2;
    // Widened to 64 bits so that a huge length cannot wrap and pass the test.
    if (uint64_t(quadlets) * 4 + 1 > capacity)
        return HAL_BUFFER_TOO_SMALL;
    std::vector<uint32_t> words(quadlets);
    if (quadlets > 0) {
        const uint32_t status = rom.Read(leaf + 12, quadlets, words.data());
        if (status != HAL_OK)
            return status;
    }
    // Host-order words go back to ROM byte order: 0x41424344 becomes "ABCD" on any host.
    for (uint32_t i = 0; i < quadlets; ++i)
        hal_store_be32(reinterpret_cast<uint8_t*>(text) + 4 * i, words[i]);
    text[4 * quadlets] = '\0';
    return HAL_OK;
}

// ---- Requests of the maker's 1394 drivers ---------------------------------------------------

std::vector<uint8_t> Fw1394BuildHostInfo(uint32_t level, uint32_t informationSize)
{
    std::vector<uint8_t> block(FW1394_HOST_INFO_HEADER + size_t(informationSize) + 4, 0);
    hal_store_le32(block.data() + 4, level);
    hal_store_le32(block.data() + 8, informationSize);
    return block;
}

std::vector<uint8_t> Fw1394BuildHostCsrRead(uint16_t offsetHigh, uint32_t offsetLow, uint32_t length,
                                            uint32_t informationSize)
{
    std::vector<uint8_t> block = Fw1394BuildHostInfo(FW1394_HOST_LEVEL_CSR, informationSize);
    // The request fields take 12 bytes of information; with less room the block goes back with
    // only its level and size set.
    if (informationSize < 12)
        return block;
    hal_store_le16(block.data() + 12, offsetHigh);
    hal_store_le32(block.data() + 16, offsetLow);
    hal_store_le32(block.data() + 20, length);
    return block;
}

bool Fw1394ParseHostValue(const uint8_t* block, size_t length, uint64_t* value)
{
    // Needs 28 bytes, as the value occupies bytes 20 to 27; the status quadlet is not examined
    // here.
    if (block == nullptr || value == nullptr || length < FW1394_HOST_INFO_HEADER + 16)
        return false;
    *value = hal_load_le64(block + FW1394_HOST_INFO_HEADER + 8);
    return true;
}

void Fw1394BuildPhyBlock(uint8_t block[FW1394_PHY_BLOCK_SIZE], uint32_t a, uint32_t b, uint32_t c, uint16_t nodeId)
{
    // The block's order is c, a, b, not that of the parameters.
    hal_store_le32(block, c);
    hal_store_le32(block + 4, a);
    hal_store_le32(block + 8, b);
    // The answer's place is cleared explicitly because the caller's array may hold old bytes.
    hal_store_le32(block + 12, 0);
    hal_store_le32(block + 16, nodeId);
}
