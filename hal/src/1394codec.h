// Request blocks of the 1394 drivers and the texts they raise: plain builders and parsers, no I/O.
//
// Driver blocks are little-endian (the host order of the drivers' platform); configuration-ROM
// quadlets are handed over in host order. A parser takes (buffer, length) and never reads past
// the length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// ---- The system's 1394 bus driver: add and remove a virtual device --------------------------

constexpr uint32_t FW1394_IOCTL_API_REQUEST = 0x220400;
constexpr uint32_t FW1394_API_ADD_VIRTUAL_DEVICE = 1;
constexpr uint32_t FW1394_API_REMOVE_VIRTUAL_DEVICE = 2;
// The request header with its virtual-device part, up to the device id text.
constexpr size_t FW1394_API_REQUEST_SIZE = 32;
constexpr size_t FW1394_API_DEVICE_ID_OFFSET = 24;
constexpr const char* FW1394_VIRTUAL_DEVICE_ID = "1394_KDX_VIRTUAL_DEVICE";

// The zeroed block of 32 + length-of-id bytes: request number, flags 0, the virtual-device part
// (flags 0, reserved 0, the 64-bit instance id) and the device id text with its terminator.
std::vector<uint8_t> Fw1394BuildVirtualDeviceRequest(uint32_t requestNumber, uint64_t instanceId);

// ---- Bus-driver notices ---------------------------------------------------------------------

// The custom data of a bus-error notice: "%x,%x,%x,%x,%x,%x,%s", the first number being the error
// code. The data need not be terminated; it ends at its length or at its first zero byte. False
// when it does not begin with a hexadecimal number (that fits 32 bits).
bool Fw1394ParseBusErrorData(const uint8_t* data, size_t length, uint32_t* code);

// ---- Configuration ROM ----------------------------------------------------------------------
// Addresses are offset-low values of offset-high 0xFFFF. Directory entries are a key (upper 8
// bits: 2-bit type, 6-bit id) and a 24-bit value; an offset entry refers to (address of the
// entry) + 4 * value.

constexpr uint32_t FW1394_ROM_BUS_INFO = 0xF0000400;
constexpr uint32_t FW1394_ROM_VENDOR_ID = 0xF000040C;   // node vendor id (upper 24 bits), chip id high
constexpr uint32_t FW1394_ROM_CHIP_ID_LOW = 0xF0000410;
constexpr uint32_t FW1394_ROM_ROOT_HEADER = 0xF0000414;
constexpr uint32_t FW1394_ROM_ROOT_ENTRIES = 0xF0000418;

constexpr uint8_t Fw1394RomKey(uint32_t entry) { return static_cast<uint8_t>(entry >> 24); }
constexpr uint32_t Fw1394RomValue(uint32_t entry) { return entry & 0xFFFFFFu; }
// The length (in quadlets) of a directory or leaf from its header quadlet.
constexpr uint32_t Fw1394RomLength(uint32_t header) { return header >> 16; }

// Where a configuration ROM's quadlets come from: count host-order quadlets from address; a HAL
// status (0 when all were read).
class Fw1394RomSource {
public:
    virtual ~Fw1394RomSource() = default;
    virtual uint32_t Read(uint32_t address, uint32_t count, uint32_t* quadlets) = 0;
};

// A ROM image in memory that begins at FW1394_ROM_BUS_INFO: reads outside it fail with
// HAL_DRIVER_IO_FAILED and never touch memory past the image.
class Fw1394RomBuffer : public Fw1394RomSource {
public:
    Fw1394RomBuffer(const uint32_t* quadlets, size_t count) : quadlets_(quadlets), count_(count) {}
    uint32_t Read(uint32_t address, uint32_t count, uint32_t* quadlets) override;

private:
    const uint32_t* quadlets_;
    size_t count_;
};

// What the unit directories of a camera ROM give.
struct Fw1394RomIdentity {
    uint32_t busInfo[6] = {};
    uint32_t unitDependent[5] = {};  // header, command-registers base, vendor leaf, model leaf, ...
    uint32_t vendorLeaf = 0;         // leaf addresses and their lengths in quadlets
    uint32_t vendorLength = 0;
    uint32_t modelLeaf = 0;
    uint32_t modelLength = 0;
};

// Follows the bus-info block, the root directory (its fourth entry must be a unit-directory
// offset, key 0xD1), the unit directory (its fourth entry a unit-dependent-directory offset, key
// 0xD4) and the unit-dependent directory (its third entry the vendor-name leaf, key 0x81, or its
// fourth the model-name leaf, key 0x82) to the two leaves' headers. 0; a read's status;
// HAL_INVALID_DATA for a ROM without those keys.
uint32_t Fw1394LocateRomTexts(Fw1394RomSource& rom, Fw1394RomIdentity* identity);

// The command-registers base of a located ROM: 0 with *base, or HAL_DRIVER_IO_FAILED when the
// unit-dependent directory is empty or its second quadlet is no command-registers entry (0x40).
uint32_t Fw1394RomCommandBase(const Fw1394RomIdentity& identity, uint32_t* base);

// The text of a textual leaf (header, two quadlets, then the text most significant byte first),
// ended with a zero byte, into text of capacity bytes. HAL_INVALID_DATA for a leaf shorter than
// its two quadlets, HAL_BUFFER_TOO_SMALL when the text and its zero do not fit, a read's status.
uint32_t Fw1394ReadRomText(Fw1394RomSource& rom, uint32_t leaf, uint32_t length, char* text, uint32_t capacity);

// ---- Requests of the maker's 1394 drivers ---------------------------------------------------

constexpr uint32_t FW1394_IOCTL_BUS_VALUE = 0x222038;      // 0 in, 4 out
constexpr uint32_t FW1394_IOCTL_HOST_INFO = 0x22204C;      // 16 + n in and out
constexpr uint32_t FW1394_IOCTL_NODE_ADDRESS = 0x222050;   // 8 in and out
constexpr uint32_t FW1394_IOCTL_BUS_OPTION = 0x222064;     // 4 in
constexpr uint32_t FW1394_IOCTL_GENERATION = 0x222068;     // 4 in and out
constexpr uint32_t FW1394_IOCTL_PHY = 0x222138;            // 20 in and out

constexpr uint32_t FW1394_BUS_OPTION_VALUE = 2;

// Local host information: u32 status (0 good), u32 level, u32 n, n bytes of information, 4 spare.
constexpr size_t FW1394_HOST_INFO_HEADER = 12;
constexpr uint32_t FW1394_HOST_LEVEL_CSR = 6;    // information: u16 offset-high, 2 bytes, u32 offset-low, u32 length, data
constexpr uint32_t FW1394_HOST_LEVEL_VALUE = 7;  // information: 16 bytes, the 64-bit value at byte 8
constexpr size_t FW1394_HOST_CSR_DATA = FW1394_HOST_INFO_HEADER + 12;  // block offset of the CSR data

// The topology map: 1040 bytes at 0xFFFF:F0001000, read with a 1072-byte block (information 1056).
constexpr uint32_t FW1394_TOPOLOGY_MAP = 0xF0001000;
constexpr uint32_t FW1394_TOPOLOGY_MAP_LENGTH = 1040;
constexpr uint32_t FW1394_TOPOLOGY_INFO_SIZE = 1056;
// Map offsets: the node count (16 bits), the count of the quadlets that follow, the quadlets.
constexpr size_t FW1394_TOPOLOGY_NODE_COUNT = 8;
constexpr size_t FW1394_TOPOLOGY_LIST_COUNT = 10;
constexpr size_t FW1394_TOPOLOGY_LIST = 12;
constexpr uint32_t FW1394_TOPOLOGY_MAX_LIST = (FW1394_TOPOLOGY_MAP_LENGTH - FW1394_TOPOLOGY_LIST) / 4;

// A zeroed host-information block of 16 + informationSize bytes with its level and size.
std::vector<uint8_t> Fw1394BuildHostInfo(uint32_t level, uint32_t informationSize);
// A level-6 block that reads length bytes of host CSR space at offsetHigh:offsetLow.
std::vector<uint8_t> Fw1394BuildHostCsrRead(uint16_t offsetHigh, uint32_t offsetLow, uint32_t length,
                                            uint32_t informationSize);
// The 64-bit value of an answered level-7 block; false when the block is too short.
bool Fw1394ParseHostValue(const uint8_t* block, size_t length, uint64_t* value);

// PHY register block: u32 c, u32 a, u32 b, u32 value (answer), u32 node id.
constexpr size_t FW1394_PHY_BLOCK_SIZE = 20;
constexpr size_t FW1394_PHY_VALUE = 12;
void Fw1394BuildPhyBlock(uint8_t block[FW1394_PHY_BLOCK_SIZE], uint32_t a, uint32_t b, uint32_t c, uint16_t nodeId);
