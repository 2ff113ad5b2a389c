// The request blocks of the maker's camera drivers: plain builders and parsers.
//
// Every number of a block is little-endian (the drivers' own format) except the register data of
// the asynchronous blocks, which are quadlets most significant byte first, as the camera keeps
// them; builders take and parsers give host-order values. A parser takes (buffer, length), reads
// nothing past length and answers false for a block too short for what it reads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace camdrv {

// ---- Control codes --------------------------------------------------------------------------
constexpr uint32_t kIoctlAsyncRead = 0x222008;
constexpr uint32_t kIoctlAsyncWrite = 0x22200C;
constexpr uint32_t kIoctlMaxSpeed = 0x222058;
constexpr uint32_t kIoctlAsyncSpeed = 0x22205C;
constexpr uint32_t kIoctlConfigInfo = 0x222060;
constexpr uint32_t kIoctlCancelGrab = 0x222100;
constexpr uint32_t kIoctlQueueTransfer = 0x222126;
constexpr uint32_t kIoctlIsoResources = 0x22212C;
constexpr uint32_t kIoctlNodeInfo = 0x222130;
constexpr uint32_t kIoctlBusInfo = 0x22213C;
constexpr uint32_t kIoctlStopStream = 0x222140;
constexpr uint32_t kIoctlPciConfig = 0x222154;
constexpr uint32_t kIoctlStartStream = 0x22215C;
constexpr uint32_t kIoctlEnableNonKdx = 0x222170;
constexpr uint32_t kIoctlIsKdxCamera = 0x222174;
constexpr uint32_t kIoctlTransferData = 0x222182;
constexpr uint32_t kIoctlTransferHeader = 0x222186;
constexpr uint32_t kIoctlUsbDescriptor = 0x222194;

// ---- Asynchronous register access -----------------------------------------------------------

// The header of an asynchronous read or write block; the data quadlets follow it.
struct AsyncHeader {
    uint32_t rawMode = 0;
    uint32_t getGeneration = 1;
    uint16_t nodeId = 0;
    uint16_t offsetHigh = 0;
    uint32_t offsetLow = 0;
    uint32_t byteCount = 0;
    uint32_t blockSize = 0;
    uint32_t flags = 0;
    uint32_t generation = 0;
};
constexpr uint32_t kAsyncHeaderSize = 36;
// Bytes of a block of count quadlets: header, data and one spare quadlet. 0 when count is so large
// that the block size would not fit 32 bits.
uint32_t AsyncBlockSize(uint32_t count);
// The block of count quadlets: the header, then quadlets (host order; null: zero data) most
// significant byte first. Empty when the count is too large.
std::vector<uint8_t> BuildAsyncBlock(const AsyncHeader& header, const uint32_t* quadlets, uint32_t count);
bool ParseAsyncHeader(const uint8_t* block, size_t length, AsyncHeader* header);
// The count data quadlets of a block in host order; false when the block is too short for them.
bool ParseAsyncData(const uint8_t* block, size_t length, uint32_t count, uint32_t* quadlets);

// ---- Configuration information --------------------------------------------------------------

// The block of the configuration-information request. The driver writes the ROM header, the
// directories and the leaves into the caller's buffers at the addresses given, each bounded by its
// size; the location fields belong to the driver and go back unchanged on the second call.
struct ConfigInfoBlock {
    uint64_t headerAddress = 0;          // 24-byte buffer: six quadlets of the ROM header
    uint32_t unitDirSize = 0;
    uint64_t unitDirAddress = 0;
    uint16_t nodeId = 0;
    std::array<uint8_t, 10> unitDirLocation{};
    uint32_t unitDepDirSize = 0;
    uint64_t unitDepDirAddress = 0;
    std::array<uint8_t, 12> unitDepDirLocation{};
    uint32_t vendorLeafSize = 0;
    uint64_t vendorLeafAddress = 0;
    uint32_t modelLeafSize = 0;
    uint64_t modelLeafAddress = 0;
};
constexpr uint32_t kConfigInfoSize = 88;
constexpr uint32_t kRomHeaderSize = 24;
constexpr uint32_t kLeafTextOffset = 12;  // a textual leaf: three header quadlets, then the text
std::array<uint8_t, kConfigInfoSize> BuildConfigInfo(const ConfigInfoBlock& block);
bool ParseConfigInfo(const uint8_t* data, size_t length, ConfigInfoBlock* block);

// ---- Speeds ---------------------------------------------------------------------------------

constexpr uint32_t kMaxSpeedSize = 268;
constexpr uint32_t kMaxSpeedNodeOffset = 264;
// The maximum-speed request: flags 1, no destinations, the node id at the end.
std::array<uint8_t, kMaxSpeedSize> BuildMaxSpeed(uint16_t nodeId);
// The speed mask of the answer.
bool ParseMaxSpeed(const uint8_t* data, size_t length, uint32_t* mask);

constexpr uint32_t kUsbDescriptorSize = 18;
// bcdUSB of a USB device descriptor.
bool ParseUsbDescriptor(const uint8_t* data, size_t length, uint16_t* bcdUsb);

constexpr uint32_t kAsyncSpeedSize = 8;
std::array<uint8_t, kAsyncSpeedSize> BuildAsyncSpeed(uint32_t mask);

constexpr uint32_t kPciConfigSize = 512;
// The current link speed field (low 4 bits of the link-status register) of the PCI Express
// capability, following at most 10 entries of the capability list; false when none is found
// within the block.
bool ParsePcieLinkSpeed(const uint8_t* data, size_t length, uint32_t* linkSpeed);

// ---- Buses and nodes ------------------------------------------------------------------------

constexpr uint32_t kBusInfoSize = 12;
bool ParseBusInfo(const uint8_t* data, size_t length, uint32_t* first, uint32_t* second, uint32_t* third);

constexpr uint32_t kNodeInfoSize = 8;
std::array<uint8_t, kNodeInfoSize> BuildNodeInfo(uint32_t flags, uint16_t nodeField);
bool ParseNodeInfo(const uint8_t* data, size_t length, uint32_t* flags, uint16_t* nodeField);

// ---- Streaming ------------------------------------------------------------------------------

// The isochronous-resources request (in and out).
struct IsoRequest {
    uint32_t word0 = 0xFFFFFFFFu;
    uint32_t channel = 0;        // the driver answers the allocated channel
    uint32_t speedMask = 0;      // at 20 and again at 40
    uint32_t speedMask2 = 0;
    uint32_t word64 = 1;
    uint32_t value7 = 0;
    uint32_t value8 = 0;
    uint32_t word88 = 1;
    uint32_t word92 = 1;
    uint32_t word96 = 0;
    uint32_t bytesPerTransfer = 0;
    uint32_t word116 = 0;
    uint32_t word120 = 0;
    uint32_t packetSize = 0;
    uint32_t refused = 0;        // the driver answers non-zero when it refuses
    uint32_t transfersInFlight = 0;
    uint16_t nodeField = 0;
    uint8_t option = 0;
};
constexpr uint32_t kIsoRequestSize = 176;
std::array<uint8_t, kIsoRequestSize> BuildIsoRequestBlock(const IsoRequest& request);
bool ParseIsoRequestBlock(const uint8_t* data, size_t length, IsoRequest* request);
// The option byte: bit 0 the driver option, bits 4 to 7 the complement of bits 0 to 3.
uint8_t IsoOptionByte(bool driverOption);

constexpr uint32_t kStartBlockSize = 44;
std::array<uint8_t, kStartBlockSize> BuildStartBlockBytes(uint16_t nodeField, uint32_t channel);

constexpr uint32_t kCancelBlockSize = 8;

// One transfer's block.
struct GrabBlock {
    uint64_t timestamp = 0;      // driver
    uint64_t address = 0;        // the transfer's first byte in the buffer memory
    uint32_t perTransfer = 0;    // driver
    uint32_t flags = 0;          // bit 1 always, bit 0 on an image's first transfer
    uint32_t length = 0;
    uint16_t nodeField = 0;
    uint8_t channel = 0;         // byte 39 goes as its complement
    uint32_t status = 0;         // driver: 0 good, 23 image size mismatch
    uint32_t bytesFilled = 0;    // driver
};
constexpr uint32_t kGrabBlockSize = 80;
constexpr uint32_t kTransferStatusSizeMismatch = 23;
std::array<uint8_t, kGrabBlockSize> BuildGrabBlock(const GrabBlock& block);
bool ParseGrabBlock(const uint8_t* data, size_t length, GrabBlock* block);

}  // namespace camdrv
