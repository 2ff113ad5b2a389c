// GenCP / USB3 Vision messages and the USB3 Vision driver's request blocks.
#include "hal/src/u3vcodec.h"

#include <algorithm>
#include <cstring>

#include "hal/include/HalByteOrder.h"

namespace {

// Writes the 12-byte header that each message builder puts first. It checks no capacity, so the
// caller must have done that before. The length passed in counts only the bytes after the header:
// a READMEM command of 24 bytes passes 12.
void StoreHeader(uint8_t* out, uint16_t flagsOrStatus, uint16_t commandId, uint16_t length, uint16_t requestId)
{
    hal_store_le32(out, U3V_PREFIX_CONTROL);
    // These two bytes have two uses: commands pass their flags, acknowledges their status, and
    // events pass 0.
    hal_store_le16(out + 4, flagsOrStatus);
    hal_store_le16(out + 6, commandId);
    hal_store_le16(out + 8, length);
    hal_store_le16(out + 10, requestId);
}

// Needs only the 12 header bytes to be present. The prefix and the length field are loaded as they
// came and compared with nothing, so each parser has to bound the length field itself.
bool LoadHeader(const uint8_t* bytes, size_t length, U3VHeader* header)
{
    if (bytes == nullptr || length < U3V_HEADER_SIZE)
        return false;
    header->prefix = hal_load_le32(bytes);
    header->flagsOrStatus = hal_load_le16(bytes + 4);
    header->commandId = hal_load_le16(bytes + 6);
    header->length = hal_load_le16(bytes + 8);
    header->requestId = hal_load_le16(bytes + 10);
    return true;
}

}  // namespace

// The specific part is address (8), a zero field (2) and read length (2), which gives the 12 in
// the header. To read 64 bytes, the header still says 12 and the 64 goes to offset 22.
size_t u3v_build_readmem_cmd(uint8_t* out, size_t capacity, uint16_t requestId, uint64_t address,
                             uint16_t readLength)
{
    if (out == nullptr || capacity < U3V_READMEM_CMD_SIZE)
        return 0;
    StoreHeader(out, U3V_FLAG_ACK_REQUESTED, U3V_READMEM_CMD, 12, requestId);
    hal_store_le64(out + 12, address);
    // This builder does not clear the buffer first, so the unused field needs its own store or it
    // would send stale bytes.
    hal_store_le16(out + 20, 0);
    hal_store_le16(out + 22, readLength);
    return U3V_READMEM_CMD_SIZE;
}

size_t u3v_build_writemem_cmd(uint8_t* out, size_t capacity, uint16_t requestId, uint64_t address,
                              const void* bytes, uint16_t length)
{
    const size_t size = u3v_writemem_cmd_size(length);
    // The largest length accepted is 65527, which makes the length field 65535. At 65528 the sum
    // would be 65536 and the 16-bit cast below would turn it into 0. Null bytes are accepted only
    // together with a zero length.
    if (out == nullptr || capacity < size || length > 0xFFFF - 8 || (length != 0 && bytes == nullptr))
        return 0;
    StoreHeader(out, U3V_FLAG_ACK_REQUESTED, U3V_WRITEMEM_CMD, static_cast<uint16_t>(length + 8), requestId);
    hal_store_le64(out + 12, address);
    if (length != 0)
        std::memcpy(out + 20, bytes, length);
    return size;
}

bool u3v_parse_mem_cmd(const uint8_t* bytes, size_t length, U3VMemCommand* cmd)
{
    // Fields are collected in a local and copied out at the end, so the caller's record is
    // unchanged when the command is refused.
    U3VMemCommand parsed;
    if (!LoadHeader(bytes, length, &parsed.header))
        return false;
    // Cannot wrap, because LoadHeader has already refused anything shorter than the header.
    const size_t specific = length - U3V_HEADER_SIZE;
    if (parsed.header.commandId == U3V_READMEM_CMD) {
        // The field must be exactly 12, while surplus bytes behind the command are tolerated.
        if (parsed.header.length != 12 || specific < 12)
            return false;
        parsed.address = hal_load_le64(bytes + 12);
        parsed.readLength = hal_load_le16(bytes + 22);
    } else if (parsed.header.commandId == U3V_WRITEMEM_CMD) {
        // The field has to cover the 8 address bytes and be wholly present in the buffer. A field
        // of 12 therefore yields 4 data bytes at offset 20, and bytes beyond the field are
        // ignored.
        if (parsed.header.length < 8 || specific < parsed.header.length)
            return false;
        parsed.address = hal_load_le64(bytes + 12);
        parsed.data = bytes + 20;
        parsed.dataSize = parsed.header.length - 8u;
    } else {
        return false;
    }
    *cmd = parsed;
    return true;
}

// The address is not repeated in the acknowledge; the data follow the header directly, so a 4-byte
// register gives a length field of 4 and a packet of 16 bytes. An acknowledge without data may
// pass null bytes with length 0.
size_t u3v_build_readmem_ack(uint8_t* out, size_t capacity, uint16_t status, uint16_t requestId,
                             const void* bytes, uint16_t length)
{
    const size_t size = u3v_readmem_ack_size(length);
    if (out == nullptr || capacity < size || (length != 0 && bytes == nullptr))
        return 0;
    StoreHeader(out, status, U3V_READMEM_ACK, length, requestId);
    if (length != 0)
        std::memcpy(out + U3V_HEADER_SIZE, bytes, length);
    return size;
}

size_t u3v_build_writemem_ack(uint8_t* out, size_t capacity, uint16_t status, uint16_t requestId,
                              uint16_t bytesWritten)
{
    if (out == nullptr || capacity < U3V_WRITEMEM_ACK_SIZE)
        return 0;
    StoreHeader(out, status, U3V_WRITEMEM_ACK, 4, requestId);
    hal_store_le16(out + 12, 0);
    // u3v_ack_bytes_written reads the count back from here: offset 14 is offset 2 of the specific
    // data.
    hal_store_le16(out + 14, bytesWritten);
    return U3V_WRITEMEM_ACK_SIZE;
}

// Same layout as the WRITEMEM acknowledge, with the time-out in place of the count and the status
// fixed at 0. Only the command id tells the two apart.
size_t u3v_build_pending_ack(uint8_t* out, size_t capacity, uint16_t requestId, uint16_t timeoutMs)
{
    if (out == nullptr || capacity < U3V_PENDING_ACK_SIZE)
        return 0;
    StoreHeader(out, 0, U3V_PENDING_ACK, 4, requestId);
    hal_store_le16(out + 12, 0);
    hal_store_le16(out + 14, timeoutMs);
    return U3V_PENDING_ACK_SIZE;
}

// Does not look at the command id, which is why U3VGetEventData can use it on event packets too.
bool u3v_parse_ack(const uint8_t* bytes, size_t length, U3VAck* ack)
{
    U3VAck parsed;
    if (!LoadHeader(bytes, length, &parsed.header))
        return false;
    parsed.data = bytes + U3V_HEADER_SIZE;
    // A length field larger than the packet is cut down, not refused: a field of 64 in a 40-byte
    // packet gives 28. Callers that need a full answer must compare dataSize with what they asked
    // for.
    parsed.dataSize = std::min<size_t>(parsed.header.length, length - U3V_HEADER_SIZE);
    *ack = parsed;
    return true;
}

bool u3v_ack_bytes_written(const U3VAck& ack, uint16_t* bytesWritten)
{
    // The value sits in the second half of a 4-byte block, so all 4 bytes must be there. The
    // command id is not checked here; the caller must know which acknowledge it holds.
    if (ack.dataSize < 4)
        return false;
    *bytesWritten = hal_load_le16(ack.data + 2);
    return true;
}

bool u3v_ack_pending_timeout(const U3VAck& ack, uint16_t* timeoutMs)
{
    if (ack.dataSize < 4)
        return false;
    *timeoutMs = hal_load_le16(ack.data + 2);
    return true;
}

size_t u3v_build_event(uint8_t* out, size_t capacity, uint16_t requestId, uint16_t eventId,
                       uint64_t timestamp, const void* data, uint16_t dataSize)
{
    const size_t size = U3V_EVENT_HEADER_SIZE + dataSize;
    // The length field counts event size, id, timestamp and data: 12 + dataSize bytes.
    if (out == nullptr || capacity < size || dataSize > 0xFFFF - 12 || (dataSize != 0 && data == nullptr))
        return 0;
    // The same count goes into the header and into the event size field. With 8 data bytes both
    // hold 20 and the packet is 32 bytes long.
    const uint16_t specific = static_cast<uint16_t>(12 + dataSize);
    StoreHeader(out, 0, U3V_EVENT_CMD, specific, requestId);
    hal_store_le16(out + 12, specific);
    hal_store_le16(out + 14, eventId);
    hal_store_le64(out + 16, timestamp);
    if (dataSize != 0)
        std::memcpy(out + U3V_EVENT_HEADER_SIZE, data, dataSize);
    return size;
}

bool u3v_parse_event(const uint8_t* bytes, size_t length, U3VEvent* event)
{
    U3VEvent parsed;
    // The 24-byte minimum covers the fixed fields read below. U3VGetEventId tests the same minimum
    // before it calls, and so does not look at the result.
    if (!LoadHeader(bytes, length, &parsed.header) || length < U3V_EVENT_HEADER_SIZE)
        return false;
    parsed.eventSize = hal_load_le16(bytes + 12);
    parsed.eventId = hal_load_le16(bytes + 14);
    parsed.timestamp = hal_load_le64(bytes + 16);
    parsed.data = bytes + U3V_EVENT_HEADER_SIZE;
    // The data end where the packet, the length field or the event size ends, whichever is first.
    size_t end = std::min<size_t>(length, U3V_HEADER_SIZE + parsed.header.length);
    end = std::min<size_t>(end, U3V_HEADER_SIZE + parsed.eventSize);
    // Either field may place the end before the data start: an event size of 0 puts it at 12,
    // below 24. The comparison then gives 0 where a plain subtraction would wrap to a huge size.
    parsed.dataSize = end > U3V_EVENT_HEADER_SIZE ? end - U3V_EVENT_HEADER_SIZE : 0;
    *event = parsed;
    return true;
}

size_t u3v_build_leader(uint8_t* out, size_t capacity, const U3VLeader& leader)
{
    if (out == nullptr || capacity < U3V_IMAGE_LEADER_SIZE)
        return 0;
    // Clearing first gives zeros to the bytes that no store below touches, at offsets 4, 16 and
    // 50. Magic and leader size come from the caller's record, whose defaults are 0.
    std::memset(out, 0, U3V_IMAGE_LEADER_SIZE);
    hal_store_le32(out, leader.magic);
    hal_store_le16(out + 6, leader.leaderSize);
    hal_store_le64(out + 8, leader.blockId);
    hal_store_le16(out + 18, leader.payloadType);
    hal_store_le64(out + 20, leader.timestamp);
    hal_store_le32(out + 28, leader.pixelFormat);
    hal_store_le32(out + 32, leader.sizeX);
    hal_store_le32(out + 36, leader.sizeY);
    hal_store_le32(out + 40, leader.offsetX);
    hal_store_le32(out + 44, leader.offsetY);
    hal_store_le16(out + 48, leader.paddingX);
    return U3V_IMAGE_LEADER_SIZE;
}

bool u3v_parse_leader(const uint8_t* bytes, size_t length, U3VLeader* leader)
{
    *leader = U3VLeader{};
    // The record was reset before this test, so one reused across frames cannot keep the previous
    // frame's values after a short leader.
    if (bytes == nullptr || length < U3V_IMAGE_LEADER_SIZE)
        return false;
    leader->magic = hal_load_le32(bytes);
    leader->leaderSize = hal_load_le16(bytes + 6);
    leader->blockId = hal_load_le64(bytes + 8);
    leader->payloadType = hal_load_le16(bytes + 18);
    leader->timestamp = hal_load_le64(bytes + 20);
    leader->pixelFormat = hal_load_le32(bytes + 28);
    leader->sizeX = hal_load_le32(bytes + 32);
    leader->sizeY = hal_load_le32(bytes + 36);
    leader->offsetX = hal_load_le32(bytes + 40);
    leader->offsetY = hal_load_le32(bytes + 44);
    leader->paddingX = hal_load_le16(bytes + 48);
    return true;
}

size_t u3v_build_trailer(uint8_t* out, size_t capacity, const U3VTrailer& trailer)
{
    // The flag alone picks the layout, 36 or 32 bytes. The trailer size field is written as given
    // and is not derived from this choice.
    const size_t size = trailer.hasChunkLayoutId ? U3V_TRAILER_CHUNK_SIZE : U3V_TRAILER_SIZE;
    if (out == nullptr || capacity < size)
        return 0;
    std::memset(out, 0, size);
    hal_store_le32(out, trailer.magic);
    hal_store_le16(out + 6, trailer.trailerSize);
    hal_store_le64(out + 8, trailer.blockId);
    hal_store_le16(out + 16, trailer.status);
    hal_store_le64(out + 20, trailer.validPayloadSize);
    hal_store_le32(out + 28, trailer.sizeY);
    if (trailer.hasChunkLayoutId)
        hal_store_le32(out + 32, trailer.chunkLayoutId);
    return size;
}

bool u3v_parse_trailer(const uint8_t* bytes, size_t length, U3VTrailer* trailer)
{
    *trailer = U3VTrailer{};
    if (bytes == nullptr || length < U3V_TRAILER_SIZE)
        return false;
    trailer->magic = hal_load_le32(bytes);
    trailer->trailerSize = hal_load_le16(bytes + 6);
    trailer->blockId = hal_load_le64(bytes + 8);
    trailer->status = hal_load_le16(bytes + 16);
    trailer->validPayloadSize = hal_load_le64(bytes + 20);
    trailer->sizeY = hal_load_le32(bytes + 28);
    // Presence is judged by the bytes received, not by the trailer size field. A trailer of 34
    // bytes still parses, without the id.
    if (length >= U3V_TRAILER_CHUNK_SIZE) {
        trailer->chunkLayoutId = hal_load_le32(bytes + 32);
        trailer->hasChunkLayoutId = true;
    }
    return true;
}

size_t u3v_build_stream_request(uint8_t* out, size_t capacity, uint32_t transferLength,
                                uint32_t bytesTransferred, uint64_t bufferAddress)
{
    if (out == nullptr || capacity < U3V_STREAM_REQUEST_SIZE)
        return 0;
    std::memset(out, 0, U3V_STREAM_REQUEST_SIZE);
    // The block carries its own size, 40, at offset 4; the parser hands that value back without
    // comparing it.
    hal_store_le32(out + 4, static_cast<uint32_t>(U3V_STREAM_REQUEST_SIZE));
    hal_store_le32(out + 16, transferLength);
    hal_store_le32(out + 20, bytesTransferred);
    hal_store_le64(out + 32, bufferAddress);
    return U3V_STREAM_REQUEST_SIZE;
}

bool u3v_parse_stream_request(const uint8_t* bytes, size_t length, U3VStreamRequestFields* fields)
{
    // Unlike the leader and trailer parsers, this one leaves the caller's fields as they were when
    // it answers false.
    if (bytes == nullptr || length < U3V_STREAM_REQUEST_SIZE)
        return false;
    fields->blockSize = hal_load_le32(bytes + 4);
    fields->transferLength = hal_load_le32(bytes + 16);
    fields->bytesTransferred = hal_load_le32(bytes + 20);
    fields->bufferAddress = hal_load_le64(bytes + 32);
    return true;
}

size_t u3v_build_control_request(uint8_t* out, size_t capacity, const U3VControlRequestFields& fields)
{
    if (out == nullptr || capacity < U3V_CONTROL_REQUEST_SIZE)
        return 0;
    // Bytes 14 and 15 are never stored to, so they stay zero; the 64-bit data value starts at
    // offset 16.
    std::memset(out, 0, U3V_CONTROL_REQUEST_SIZE);
    hal_store_le32(out, fields.requestType);
    hal_store_le32(out + 4, fields.request);
    hal_store_le16(out + 8, fields.value);
    hal_store_le16(out + 10, fields.index);
    hal_store_le16(out + 12, fields.length);
    hal_store_le64(out + 16, fields.data);
    return U3V_CONTROL_REQUEST_SIZE;
}

bool u3v_parse_control_request(const uint8_t* bytes, size_t length, U3VControlRequestFields* fields)
{
    // Checks only that the 24 bytes are there. The length field describes the request and is not
    // compared with this buffer's length.
    if (bytes == nullptr || length < U3V_CONTROL_REQUEST_SIZE)
        return false;
    fields->requestType = hal_load_le32(bytes);
    fields->request = hal_load_le32(bytes + 4);
    fields->value = hal_load_le16(bytes + 8);
    fields->index = hal_load_le16(bytes + 10);
    fields->length = hal_load_le16(bytes + 12);
    fields->data = hal_load_le64(bytes + 16);
    return true;
}
