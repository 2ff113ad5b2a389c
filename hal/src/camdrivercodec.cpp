/*
 * Converts request structures to the byte blocks the camera drivers exchange, and back, by storing
 * and loading each field at a fixed offset instead of copying structs, so compiler padding and
 * host byte order never reach a block. Builders start from a zero-filled block, which leaves the
 * gaps between fields zero. Parsers check pointers and length before they load anything, so a
 * refused block leaves the outputs as they were. Where a block has both a builder and a parser,
 * the two must use the same offsets, and a change to one needs the same change in the other. The
 * functions share no state and can be called in any order.
 */
#include "hal/src/camdrivercodec.h"

#include <cstring>

#include "hal/include/HalByteOrder.h"

namespace camdrv {

// The smallest real size is 40 (count 0), so 0 is free to mean too large. One quadlet gives 36 + 4
// + 4 = 44.
uint32_t AsyncBlockSize(uint32_t count)
{
    // Summed in 64 bits, since in 32 bits a large count would wrap to a small size and the block
    // would be allocated too short. The largest count that fits is 1073741813.
    const uint64_t size = uint64_t{kAsyncHeaderSize} + 4 * uint64_t{count} + 4;
    return size > UINT32_MAX ? 0 : static_cast<uint32_t>(size);
}

// Only the allocation follows count: byteCount and blockSize go out as the header holds them, so
// the caller must set them to match.
std::vector<uint8_t> BuildAsyncBlock(const AsyncHeader& header, const uint32_t* quadlets, uint32_t count)
{
    const uint32_t size = AsyncBlockSize(count);
    if (size == 0)
        return {};
    std::vector<uint8_t> block(size, 0);
    uint8_t* p = block.data();
    hal_store_le32(p + 0, header.rawMode);
    hal_store_le32(p + 4, header.getGeneration);
    // The two 16-bit fields each take a 4-byte slot, so bytes 10, 11, 14 and 15 stay zero.
    hal_store_le16(p + 8, header.nodeId);
    hal_store_le16(p + 12, header.offsetHigh);
    hal_store_le32(p + 16, header.offsetLow);
    hal_store_le32(p + 20, header.byteCount);
    hal_store_le32(p + 24, header.blockSize);
    hal_store_le32(p + 28, header.flags);
    hal_store_le32(p + 32, header.generation);
    // The value 0x12345678 goes out as the bytes 12 34 56 78. Without an array the data area keeps
    // its zeros, and the block still has room for count quadlets.
    if (quadlets)
        for (uint32_t i = 0; i < count; ++i)
            hal_store_be32(p + kAsyncHeaderSize + 4 * size_t{i}, quadlets[i]);
    return block;
}

bool ParseAsyncHeader(const uint8_t* block, size_t length, AsyncHeader* header)
{
    if (!block || !header || length < kAsyncHeaderSize)
        return false;
    header->rawMode = hal_load_le32(block + 0);
    header->getGeneration = hal_load_le32(block + 4);
    header->nodeId = hal_load_le16(block + 8);
    header->offsetHigh = hal_load_le16(block + 12);
    header->offsetLow = hal_load_le32(block + 16);
    header->byteCount = hal_load_le32(block + 20);
    header->blockSize = hal_load_le32(block + 24);
    header->flags = hal_load_le32(block + 28);
    header->generation = hal_load_le32(block + 32);
    return true;
}

// Writes to the caller's array only after the whole length check has passed, so it is never partly
// filled.
bool ParseAsyncData(const uint8_t* block, size_t length, uint32_t count, uint32_t* quadlets)
{
    // The header test comes first because the subtraction would wrap on a shorter block. Dividing
    // the rest by 4 avoids the overflow that multiplying count could cause. The spare quadlet is
    // not demanded: 40 bytes are enough for a count of 1.
    if (!block || (!quadlets && count != 0) || length < kAsyncHeaderSize ||
        (length - kAsyncHeaderSize) / 4 < count)
        return false;
    for (uint32_t i = 0; i < count; ++i)
        quadlets[i] = hal_load_be32(block + kAsyncHeaderSize + 4 * size_t{i});
    return true;
}

// The addresses are stored as plain numbers, so the buffers they point to must stay alive until
// the request has finished.
std::array<uint8_t, kConfigInfoSize> BuildConfigInfo(const ConfigInfoBlock& b)
{
    std::array<uint8_t, kConfigInfoSize> out{};
    uint8_t* p = out.data();
    hal_store_le64(p + 0, b.headerAddress);
    hal_store_le32(p + 8, b.unitDirSize);
    hal_store_le64(p + 16, b.unitDirAddress);
    hal_store_le16(p + 24, b.nodeId);
    // The location is copied as raw bytes, with no byte-order change. Its 10 bytes fill 26 to 35,
    // right up to the next field at 36.
    std::memcpy(p + 26, b.unitDirLocation.data(), b.unitDirLocation.size());
    hal_store_le32(p + 36, b.unitDepDirSize);
    hal_store_le64(p + 40, b.unitDepDirAddress);
    std::memcpy(p + 48, b.unitDepDirLocation.data(), b.unitDepDirLocation.size());
    hal_store_le32(p + 60, b.vendorLeafSize);
    hal_store_le64(p + 64, b.vendorLeafAddress);
    hal_store_le32(p + 72, b.modelLeafSize);
    hal_store_le64(p + 80, b.modelLeafAddress);
    return out;
}

// Takes over every field the builder writes, so a parsed block can be changed and built again for
// the second call with its location bytes intact.
bool ParseConfigInfo(const uint8_t* p, size_t length, ConfigInfoBlock* b)
{
    if (!p || !b || length < kConfigInfoSize)
        return false;
    b->headerAddress = hal_load_le64(p + 0);
    b->unitDirSize = hal_load_le32(p + 8);
    b->unitDirAddress = hal_load_le64(p + 16);
    b->nodeId = hal_load_le16(p + 24);
    std::memcpy(b->unitDirLocation.data(), p + 26, b->unitDirLocation.size());
    b->unitDepDirSize = hal_load_le32(p + 36);
    b->unitDepDirAddress = hal_load_le64(p + 40);
    std::memcpy(b->unitDepDirLocation.data(), p + 48, b->unitDepDirLocation.size());
    b->vendorLeafSize = hal_load_le32(p + 60);
    b->vendorLeafAddress = hal_load_le64(p + 64);
    b->modelLeafSize = hal_load_le32(p + 72);
    b->modelLeafAddress = hal_load_le64(p + 80);
    return true;
}

std::array<uint8_t, kMaxSpeedSize> BuildMaxSpeed(uint16_t nodeId)
{
    std::array<uint8_t, kMaxSpeedSize> out{};
    hal_store_le32(out.data(), 1);
    // The node id is widened to 32 bits and fills the last four bytes. ParseMaxSpeed reads the
    // mask from this same place, so a block that still holds the request would give the node id as
    // its mask.
    hal_store_le32(out.data() + kMaxSpeedNodeOffset, nodeId);
    return out;
}

bool ParseMaxSpeed(const uint8_t* data, size_t length, uint32_t* mask)
{
    if (!data || !mask || length < kMaxSpeedSize)
        return false;
    *mask = hal_load_le32(data + kMaxSpeedNodeOffset);
    return true;
}

// Reads the two bytes after the descriptor's length and type bytes. USB 2.0 is stored as 00 02 and
// gives 0x0200.
bool ParseUsbDescriptor(const uint8_t* data, size_t length, uint16_t* bcdUsb)
{
    if (!data || !bcdUsb || length < kUsbDescriptorSize)
        return false;
    *bcdUsb = hal_load_le16(data + 2);
    return true;
}

std::array<uint8_t, kAsyncSpeedSize> BuildAsyncSpeed(uint32_t mask)
{
    std::array<uint8_t, kAsyncSpeedSize> out{};
    hal_store_le32(out.data(), mask);
    return out;
}

// Walks the capability list in configuration space. With 0x50 at byte 0x34 and the id 0x10 at byte
// 0x50, the link status is at 0x62, and a value of 0x1012 there gives speed 2.
bool ParsePcieLinkSpeed(const uint8_t* data, size_t length, uint32_t* linkSpeed)
{
    constexpr uint32_t kCapabilityPointer = 0x34;
    constexpr uint8_t kPcieCapabilityId = 0x10;
    constexpr uint32_t kLinkStatusOffset = 0x12;
    if (!data || !linkSpeed || length <= kCapabilityPointer)
        return false;
    uint32_t offset = data[kCapabilityPointer];
    // The limit of 10 steps ends the walk even when the entries point back at each other. An
    // offset of 0 marks the end of the list.
    for (int i = 0; i < 10 && offset != 0; ++i) {
        // Offsets come from single bytes, so these sums cannot overflow. Both the id and the next
        // pointer must lie inside the block.
        if (offset + 2 > length)
            return false;
        if (data[offset] == kPcieCapabilityId) {
            if (offset + kLinkStatusOffset + 2 > length)
                return false;
            *linkSpeed = hal_load_le16(data + offset + kLinkStatusOffset) & 0xF;
            return true;
        }
        offset = data[offset + 1];
    }
    return false;
}

// Each output may be null and is then skipped; the result depends on the block alone.
bool ParseBusInfo(const uint8_t* data, size_t length, uint32_t* first, uint32_t* second, uint32_t* third)
{
    if (!data || length < kBusInfoSize)
        return false;
    if (first) *first = hal_load_le32(data + 0);
    if (second) *second = hal_load_le32(data + 4);
    if (third) *third = hal_load_le32(data + 8);
    return true;
}

std::array<uint8_t, kNodeInfoSize> BuildNodeInfo(uint32_t flags, uint16_t nodeField)
{
    std::array<uint8_t, kNodeInfoSize> out{};
    hal_store_le32(out.data(), flags);
    hal_store_le16(out.data() + 4, nodeField);
    return out;
}

bool ParseNodeInfo(const uint8_t* data, size_t length, uint32_t* flags, uint16_t* nodeField)
{
    if (!data || length < kNodeInfoSize)
        return false;
    if (flags) *flags = hal_load_le32(data);
    if (nodeField) *nodeField = hal_load_le16(data + 4);
    return true;
}

// The two speed masks are separate fields and neither is copied from the other, so the caller sets
// both.
std::array<uint8_t, kIsoRequestSize> BuildIsoRequestBlock(const IsoRequest& r)
{
    std::array<uint8_t, kIsoRequestSize> out{};
    uint8_t* p = out.data();
    hal_store_le32(p + 0, r.word0);
    hal_store_le32(p + 4, r.channel);
    hal_store_le32(p + 20, r.speedMask);
    hal_store_le32(p + 40, r.speedMask2);
    hal_store_le32(p + 64, r.word64);
    hal_store_le32(p + 80, r.value7);
    hal_store_le32(p + 84, r.value8);
    hal_store_le32(p + 88, r.word88);
    hal_store_le32(p + 92, r.word92);
    hal_store_le32(p + 96, r.word96);
    hal_store_le32(p + 112, r.bytesPerTransfer);
    hal_store_le32(p + 116, r.word116);
    hal_store_le32(p + 120, r.word120);
    hal_store_le32(p + 124, r.packetSize);
    hal_store_le32(p + 128, r.refused);
    hal_store_le32(p + 136, r.transfersInFlight);
    hal_store_le16(p + 140, r.nodeField);
    p[142] = r.option;
    return out;
}

// Bytes without a field, such as 8 to 19, are dropped, so building a parsed request again puts
// zeros there.
bool ParseIsoRequestBlock(const uint8_t* p, size_t length, IsoRequest* r)
{
    if (!p || !r || length < kIsoRequestSize)
        return false;
    r->word0 = hal_load_le32(p + 0);
    r->channel = hal_load_le32(p + 4);
    r->speedMask = hal_load_le32(p + 20);
    r->speedMask2 = hal_load_le32(p + 40);
    r->word64 = hal_load_le32(p + 64);
    r->value7 = hal_load_le32(p + 80);
    r->value8 = hal_load_le32(p + 84);
    r->word88 = hal_load_le32(p + 88);
    r->word92 = hal_load_le32(p + 92);
    r->word96 = hal_load_le32(p + 96);
    r->bytesPerTransfer = hal_load_le32(p + 112);
    r->word116 = hal_load_le32(p + 116);
    r->word120 = hal_load_le32(p + 120);
    r->packetSize = hal_load_le32(p + 124);
    r->refused = hal_load_le32(p + 128);
    r->transfersInFlight = hal_load_le32(p + 136);
    r->nodeField = hal_load_le16(p + 140);
    r->option = p[142];
    return true;
}

uint8_t IsoOptionByte(bool driverOption)
{
    const uint8_t low = driverOption ? 1 : 0;
    // True gives 0xE1 (low half 1, complement 0xE in the high half) and false gives 0xF0. The mask
    // keeps the complement to four bits before the shift.
    return static_cast<uint8_t>(low | ((~low & 0xF) << 4));
}

std::array<uint8_t, kStartBlockSize> BuildStartBlockBytes(uint16_t nodeField, uint32_t channel)
{
    std::array<uint8_t, kStartBlockSize> out{};
    hal_store_le16(out.data() + 8, nodeField);
    // Only the low 8 bits of the channel are kept. Channel 5 gives 0x05 here and 0xFA in the next
    // byte.
    out[10] = static_cast<uint8_t>(channel);
    out[11] = static_cast<uint8_t>(~channel);
    return out;
}

// The fields the driver fills are written too, so a block that is used again carries their old
// values unless the caller resets them.
std::array<uint8_t, kGrabBlockSize> BuildGrabBlock(const GrabBlock& b)
{
    std::array<uint8_t, kGrabBlockSize> out{};
    uint8_t* p = out.data();
    hal_store_le64(p + 0, b.timestamp);
    hal_store_le64(p + 16, b.address);
    hal_store_le32(p + 24, b.perTransfer);
    hal_store_le32(p + 28, b.flags);
    hal_store_le32(p + 32, b.length);
    hal_store_le16(p + 36, b.nodeField);
    p[38] = b.channel;
    p[39] = static_cast<uint8_t>(~b.channel);
    hal_store_le32(p + 40, b.status);
    hal_store_le32(p + 44, b.bytesFilled);
    return out;
}

// Byte 39 follows from the channel and has no field of its own, so it is not read back.
bool ParseGrabBlock(const uint8_t* p, size_t length, GrabBlock* b)
{
    if (!p || !b || length < kGrabBlockSize)
        return false;
    b->timestamp = hal_load_le64(p + 0);
    b->address = hal_load_le64(p + 16);
    b->perTransfer = hal_load_le32(p + 24);
    b->flags = hal_load_le32(p + 28);
    b->length = hal_load_le32(p + 32);
    b->nodeField = hal_load_le16(p + 36);
    b->channel = p[38];
    b->status = hal_load_le32(p + 40);
    b->bytesFilled = hal_load_le32(p + 44);
    return true;
}

}  // namespace camdrv
