// GVCP message builders and parsers.
#include "hal/src/gvcpcodec.h"

#include <cstring>

#include "hal/src/byteorder.h"

namespace {

// Largest payload a builder may announce; the count limits below are derived from it, for example
// 65535 / 4 = 16383 registers in one read.
constexpr size_t kMaxPayload = 0xFFFF;  // the header's length field has 16 bits

// Writes a command header; the caller has checked the capacity.
void PutCmdHeader(uint8_t* out, uint16_t command, uint8_t flag, uint16_t requestId,
                  size_t payloadLength)
{
    // A command starts with the key and flag bytes, where an acknowledge has its 16-bit status.
    // The 16-bit fields that follow line up in both: message code at 2, payload length at 4, id at
    // 6.
    out[0] = GVCP_KEY;
    out[1] = flag;
    hal_store_be16(out + 2, command);
    // The cast drops the upper bits without notice, so the length must already be known to be at
    // most 65535. The length counts the payload only, not the header.
    hal_store_be16(out + 4, static_cast<uint16_t>(payloadLength));
    hal_store_be16(out + 6, requestId);
}

// Room for a command of this payload in the caller's buffer, and a payload the length field can
// express.
bool Fits(size_t capacity, size_t payloadLength)
{
    // The payload limit is tested first, which also keeps the sum on the right from wrapping
    // around for a huge payloadLength.
    return payloadLength <= kMaxPayload && capacity >= GVCP_HEADER_SIZE + payloadLength;
}

// Checks the header of an acknowledge of one kind and that its payload carries at least `needed`
// bytes; on success *payload points behind the header.
GvcpParseResult CheckAck(const uint8_t* buffer, size_t length, uint16_t acknowledge, size_t needed,
                         const uint8_t** payload)
{
    // The header parser has already proved that the announced payload lies inside the buffer, so
    // comparing header.length with `needed` is enough to make those bytes readable. The status
    // field does not influence the result; a caller that cares about it has to read the header
    // itself.
    GvcpAckHeader header;
    const GvcpParseResult r = gvcp_parse_ack_header(buffer, length, &header);
    if (r != GVCP_PARSE_OK)
        return r;
    // The kind is tested before the size, so an acknowledge of another kind gives GVCP_PARSE_KIND
    // even when its payload is also too small.
    if (header.acknowledge != acknowledge)
        return GVCP_PARSE_KIND;
    if (header.length < needed)
        return GVCP_PARSE_SHORT;
    *payload = buffer + GVCP_HEADER_SIZE;
    return GVCP_PARSE_OK;
}

}  // namespace

// Generic builder for a ready-made payload. Like the other builders here, it returns the number of
// bytes to send, or 0 when the arguments are rejected, in which case nothing has been written to
// `out`. A null payload is accepted only together with length 0.
size_t gvcp_build_cmd(uint8_t* out, size_t capacity, uint16_t command, uint8_t flag,
                      uint16_t requestId, const uint8_t* payload, size_t payloadLength)
{
    if (out == nullptr || (payload == nullptr && payloadLength != 0) || !Fits(capacity, payloadLength))
        return 0;
    PutCmdHeader(out, command, flag, requestId, payloadLength);
    // Skipped for an empty payload because memcpy must not be given a null pointer, even for zero
    // bytes.
    if (payloadLength != 0)
        std::memcpy(out + GVCP_HEADER_SIZE, payload, payloadLength);
    return GVCP_HEADER_SIZE + payloadLength;
}

// Reads `count` consecutive 32-bit registers by listing each address in the payload. With
// firstAddress 0x0A00 and count 3 the payload is 0x0A00, 0x0A04, 0x0A08, which makes 12 bytes
// behind the 8-byte header.
size_t gvcp_build_readreg(uint8_t* out, size_t capacity, uint16_t requestId, uint32_t firstAddress,
                          size_t count)
{
    // The count is bounded before 4 * count is formed, so the product cannot wrap. The largest
    // accepted count, 16383, gives a payload of 65532 bytes.
    if (out == nullptr || count == 0 || count > kMaxPayload / 4 || !Fits(capacity, 4 * count))
        return 0;
    PutCmdHeader(out, GVCP_READREG_CMD, GVCP_FLAG_ACK_REQUIRED, requestId, 4 * count);
    uint8_t* p = out + GVCP_HEADER_SIZE;
    for (size_t i = 0; i < count; ++i, p += 4)
        hal_store_be32(p, firstAddress + static_cast<uint32_t>(4 * i));
    return gvcp_readreg_cmd_size(count);
}

// Writes consecutive registers as address and value pairs of 8 bytes, so the address grows by 4
// per entry while the output pointer grows by 8. At most 65535 / 8 = 8191 registers fit in one
// command.
size_t gvcp_build_writereg(uint8_t* out, size_t capacity, uint16_t requestId, uint32_t firstAddress,
                           const uint32_t* values, size_t count)
{
    if (out == nullptr || values == nullptr || count == 0 || count > kMaxPayload / 8 ||
        !Fits(capacity, 8 * count))
        return 0;
    PutCmdHeader(out, GVCP_WRITEREG_CMD, GVCP_FLAG_ACK_REQUIRED, requestId, 8 * count);
    uint8_t* p = out + GVCP_HEADER_SIZE;
    for (size_t i = 0; i < count; ++i, p += 8) {
        hal_store_be32(p, firstAddress + static_cast<uint32_t>(4 * i));
        hal_store_be32(p + 4, values[i]);
    }
    return gvcp_writereg_cmd_size(count);
}

// The payload has a fixed size whatever byteCount is: the address, a zeroed 16-bit field, then the
// count. The data itself comes back in the acknowledge, which gvcp_parse_readmem_ack unpacks.
size_t gvcp_build_readmem(uint8_t* out, size_t capacity, uint16_t requestId, uint32_t address,
                          uint16_t byteCount)
{
    if (out == nullptr || !Fits(capacity, GVCP_READMEM_CMD_PAYLOAD))
        return 0;
    PutCmdHeader(out, GVCP_READMEM_CMD, GVCP_FLAG_ACK_REQUIRED, requestId, GVCP_READMEM_CMD_PAYLOAD);
    hal_store_be32(out + 8, address);
    hal_store_be16(out + 12, 0);
    hal_store_be16(out + 14, byteCount);
    return GVCP_READMEM_CMD_SIZE;
}

// Places the address ahead of the raw data, so the announced payload is 4 bytes longer than
// byteCount. Data is copied as it stands, without byte swapping, and its length must be a nonzero
// multiple of 4.
size_t gvcp_build_writemem(uint8_t* out, size_t capacity, uint16_t requestId, uint32_t address,
                           const uint8_t* data, size_t byteCount)
{
    if (out == nullptr || data == nullptr || byteCount == 0 || byteCount % 4 != 0 ||
        !Fits(capacity, 4 + byteCount))
        return 0;
    PutCmdHeader(out, GVCP_WRITEMEM_CMD, GVCP_FLAG_ACK_REQUIRED, requestId, 4 + byteCount);
    hal_store_be32(out + 8, address);
    std::memcpy(out + 12, data, byteCount);
    return gvcp_writemem_cmd_size(byteCount);
}

// A bare header without payload. Besides asking for an acknowledge, the flag allows the device to
// broadcast its answer, which lets a device on a different subnet be found.
size_t gvcp_build_discovery(uint8_t* out, size_t capacity, uint16_t requestId)
{
    if (out == nullptr || !Fits(capacity, 0))
        return 0;
    PutCmdHeader(out, GVCP_DISCOVERY_CMD, GVCP_FLAG_ACK_REQUIRED | GVCP_FLAG_BROADCAST_ACK,
                 requestId, 0);
    return GVCP_DISCOVERY_CMD_SIZE;
}

size_t gvcp_build_forceip(uint8_t* out, size_t capacity, uint16_t requestId, uint16_t macHigh,
                          uint32_t macLow, uint32_t ipAddress, uint32_t subnetMask,
                          uint32_t gateway)
{
    if (out == nullptr || !Fits(capacity, GVCP_FORCEIP_CMD_PAYLOAD))
        return 0;
    PutCmdHeader(out, GVCP_FORCEIP_CMD, GVCP_FLAG_ACK_REQUIRED, requestId, GVCP_FORCEIP_CMD_PAYLOAD);
    uint8_t* p = out + GVCP_HEADER_SIZE;
    // Must come before the stores: the fields are sparse, and this clears the gaps between them.
    // Each IPv4 value sits in the last 4 bytes of a 16-byte slot, for example bytes 20 to 23 of
    // the slot starting at 8.
    std::memset(p, 0, GVCP_FORCEIP_CMD_PAYLOAD);
    hal_store_be16(p + 2, macHigh);
    hal_store_be32(p + 4, macLow);
    hal_store_be32(p + 20, ipAddress);
    hal_store_be32(p + 36, subnetMask);
    hal_store_be32(p + 52, gateway);
    return GVCP_FORCEIP_CMD_SIZE;
}

// An actionTime of 0 means act at once: the shorter payload is used and no time is sent. Any other
// value selects the longer payload, sets the scheduled flag and appends the 64-bit time, so 0
// cannot be sent as a scheduled time.
size_t gvcp_build_action(uint8_t* out, size_t capacity, uint16_t requestId, uint32_t deviceKey,
                         uint32_t groupKey, uint32_t groupMask, uint64_t actionTime)
{
    const bool scheduled = actionTime != 0;
    const size_t payload = scheduled ? GVCP_ACTION_SCHEDULED_CMD_PAYLOAD : GVCP_ACTION_CMD_PAYLOAD;
    if (out == nullptr || !Fits(capacity, payload))
        return 0;
    const uint8_t flag = scheduled ? (GVCP_FLAG_ACK_REQUIRED | GVCP_FLAG_SCHEDULED_ACTION)
                                   : GVCP_FLAG_ACK_REQUIRED;
    PutCmdHeader(out, GVCP_ACTION_CMD, flag, requestId, payload);
    uint8_t* p = out + GVCP_HEADER_SIZE;
    hal_store_be32(p, deviceKey);
    hal_store_be32(p + 4, groupKey);
    hal_store_be32(p + 8, groupMask);
    if (scheduled)
        hal_store_be64(p + 12, actionTime);
    return GVCP_HEADER_SIZE + payload;
}

// Asks for packets firstPacket to lastPacket of one block again. The flag byte is 0, so no
// acknowledge is requested.
size_t gvcp_build_packetresend(uint8_t* out, size_t capacity, uint16_t requestId,
                               uint16_t streamChannel, uint16_t blockId, uint32_t firstPacket,
                               uint32_t lastPacket)
{
    if (out == nullptr || !Fits(capacity, GVCP_PACKETRESEND_CMD_PAYLOAD))
        return 0;
    PutCmdHeader(out, GVCP_PACKETRESEND_CMD, 0, requestId, GVCP_PACKETRESEND_CMD_PAYLOAD);
    uint8_t* p = out + GVCP_HEADER_SIZE;
    hal_store_be16(p, streamChannel);
    hal_store_be16(p + 2, blockId);
    // Packet ids are limited to 24 bits here and the top byte is sent as 0; 0x01000005 would go
    // out as 5.
    hal_store_be32(p + 4, firstPacket & 0x00FFFFFFu);
    hal_store_be32(p + 8, lastPacket & 0x00FFFFFFu);
    return GVCP_PACKETRESEND_CMD_SIZE;
}

// Builds an acknowledge without payload, so the length field is 0. ackId should repeat the request
// id of the command being answered, as that is how the sender matches the two.
size_t gvcp_build_ack(uint8_t* out, size_t capacity, uint16_t acknowledge, uint16_t ackId,
                      uint16_t status)
{
    if (out == nullptr || capacity < GVCP_ACK_HEADER_SIZE)
        return 0;
    hal_store_be16(out, status);
    hal_store_be16(out + 2, acknowledge);
    hal_store_be16(out + 4, 0);
    hal_store_be16(out + 6, ackId);
    return GVCP_ACK_HEADER_SIZE;
}

// Prepares a complete Ethernet frame for a resend request, with the camera as destination and the
// host as source. Only the part that stays the same for one stream is filled in: the Ethernet,
// IPv4, UDP and command headers and the stream channel.
size_t gvcp_build_resend_frame(uint8_t* frame, size_t capacity, const uint8_t* cameraMac,
                               const uint8_t* hostMac, uint32_t cameraIp, uint32_t hostIp,
                               uint16_t hostPort, uint16_t streamChannel)
{
    if (frame == nullptr || cameraMac == nullptr || hostMac == nullptr ||
        capacity < GVCP_RESEND_FRAME_SIZE)
        return 0;
    std::memcpy(frame, cameraMac, 6);
    std::memcpy(frame + 6, hostMac, 6);
    hal_store_be16(frame + 12, 0x0800);                 // EtherType IPv4
    frame[14] = 0x45;                                   // IPv4, 20-byte header
    frame[15] = 0;                                      // type of service
    // 20 bytes of IP header plus the 28-byte UDP datagram, which is 8 bytes of UDP header, 8 of
    // command header and 12 of resend payload. All three lengths must change together.
    hal_store_be16(frame + 16, 48);                     // IP total length
    hal_store_be16(frame + 18, 0);                      // identification
    hal_store_be16(frame + 20, 0);                      // flags, fragment offset
    frame[22] = 64;                                     // time to live
    frame[23] = 17;                                     // UDP
    hal_store_be16(frame + 24, 0);                      // header checksum
    hal_store_be32(frame + 26, hostIp);
    hal_store_be32(frame + 30, cameraIp);
    hal_store_be16(frame + 34, hostPort);
    hal_store_be16(frame + 36, GVCP_PORT);
    hal_store_be16(frame + 38, 28);                     // UDP length
    // In UDP over IPv4 a zero checksum means that none was computed, so later changes to the
    // payload do not invalidate it.
    hal_store_be16(frame + 40, 0);                      // UDP checksum
    PutCmdHeader(frame + 42, GVCP_PACKETRESEND_CMD, 0, 0, GVCP_PACKETRESEND_CMD_PAYLOAD);
    hal_store_be16(frame + 50, streamChannel);
    // The capacity was checked for the whole frame, but the block id and the packet range, from
    // offset 52 on, are not written here. They follow the payload layout of
    // gvcp_build_packetresend.
    return GVCP_RESEND_FRAME_TEMPLATE;
}

// The fields are stored before the length is judged, so after GVCP_PARSE_LENGTH the header still
// holds what was received; after GVCP_PARSE_SHORT it is untouched. `header` must not be null.
GvcpParseResult gvcp_parse_ack_header(const uint8_t* buffer, size_t length, GvcpAckHeader* header)
{
    if (buffer == nullptr || length < GVCP_HEADER_SIZE)
        return GVCP_PARSE_SHORT;
    header->status = hal_load_be16(buffer);
    header->acknowledge = hal_load_be16(buffer + 2);
    header->length = hal_load_be16(buffer + 4);
    header->ackId = hal_load_be16(buffer + 6);
    // The subtraction cannot wrap because shorter buffers were turned away above. Extra bytes
    // behind the payload are tolerated: in a 20-byte buffer an announced length of 12 or less
    // passes and 13 fails.
    if (header->length > length - GVCP_HEADER_SIZE)
        return GVCP_PARSE_LENGTH;
    return GVCP_PARSE_OK;
}

// Values arrive in the order of the requested addresses but without the addresses, so the caller
// must pass the count it asked for.
GvcpParseResult gvcp_parse_readreg_ack(const uint8_t* buffer, size_t length, size_t count,
                                       uint32_t* values)
{
    // Keeps 4 * count from wrapping, which would let a tiny payload pass the size check and the
    // loop read beyond it.
    if (count > kMaxPayload / 4)
        return GVCP_PARSE_SHORT;
    const uint8_t* payload = nullptr;
    const GvcpParseResult r = CheckAck(buffer, length, GVCP_READREG_ACK, 4 * count, &payload);
    // A null `values` turns the call into a pure check of the acknowledge.
    if (r != GVCP_PARSE_OK || values == nullptr)
        return r;
    for (size_t i = 0; i < count; ++i)
        values[i] = hal_load_be32(payload + 4 * i);
    return GVCP_PARSE_OK;
}

// The payload is the address followed by the data. Both outputs are optional, and a payload with
// more than `count` data bytes is accepted with the rest ignored.
GvcpParseResult gvcp_parse_readmem_ack(const uint8_t* buffer, size_t length, uint32_t* address,
                                       uint8_t* data, size_t count)
{
    if (count > kMaxPayload)
        return GVCP_PARSE_SHORT;
    const uint8_t* payload = nullptr;
    const GvcpParseResult r = CheckAck(buffer, length, GVCP_READMEM_ACK, 4 + count, &payload);
    if (r != GVCP_PARSE_OK)
        return r;
    if (address != nullptr)
        *address = hal_load_be32(payload);
    if (data != nullptr && count != 0)
        std::memcpy(data, payload + 4, count);
    return GVCP_PARSE_OK;
}

GvcpParseResult gvcp_parse_pending_ack(const uint8_t* buffer, size_t length,
                                       uint16_t* timeToCompletionMs)
{
    const uint8_t* payload = nullptr;
    const GvcpParseResult r = CheckAck(buffer, length, GVCP_PENDING_ACK, GVCP_PENDING_ACK_PAYLOAD,
                                       &payload);
    // The time follows 2 bytes that are skipped. The output keeps its old value on failure.
    if (r == GVCP_PARSE_OK && timeToCompletionMs != nullptr)
        *timeToCompletionMs = hal_load_be16(payload + 2);
    return r;
}

// Fills `ack` only after the whole fixed payload is known to be present, so a failed parse leaves
// it unchanged. interfaceName does not come from the packet; the caller supplies it to record
// where the answer arrived.
GvcpParseResult gvcp_parse_discovery_ack(const uint8_t* buffer, size_t length,
                                         const char* interfaceName, HALDiscoveryAck* ack)
{
    const uint8_t* p = nullptr;
    const GvcpParseResult r = CheckAck(buffer, length, GVCP_DISCOVERY_ACK,
                                       GVCP_DISCOVERY_ACK_PAYLOAD, &p);
    if (r != GVCP_PARSE_OK)
        return r;
    // Payload offsets; the packet offsets are 8 more.
    ack->specVersionMajor = hal_load_be16(p);
    ack->specVersionMinor = hal_load_be16(p + 2);
    ack->deviceMode = hal_load_be32(p + 4);
    ack->macAddressHigh = hal_load_be16(p + 10);
    ack->macAddressLow = hal_load_be32(p + 12);
    ack->ipConfigOptions = hal_load_be32(p + 16);
    ack->ipConfigCurrent = hal_load_be32(p + 20);
    ack->currentIpAddress = hal_load_be32(p + 36);
    ack->currentSubnetMask = hal_load_be32(p + 52);
    ack->defaultGateway = hal_load_be32(p + 68);
    // The sizes of the destination arrays decide how much is read, so they have to agree with the
    // spacing of the offsets, such as 32 bytes from 72 to 104. The text is copied raw, and a field
    // filled to its end has no terminating zero.
    std::memcpy(ack->manufacturerName, p + 72, sizeof ack->manufacturerName);
    std::memcpy(ack->modelName, p + 104, sizeof ack->modelName);
    std::memcpy(ack->deviceVersion, p + 136, sizeof ack->deviceVersion);
    std::memcpy(ack->manufacturerInfo, p + 168, sizeof ack->manufacturerInfo);
    std::memcpy(ack->serialNumber, p + 216, sizeof ack->serialNumber);
    std::memcpy(ack->userDefinedName, p + 232, sizeof ack->userDefinedName);
    std::memset(ack->interfaceName, 0, sizeof ack->interfaceName);
    // A longer name is cut to the array size and then has no terminating zero; a shorter one is
    // followed by the zeros set above.
    if (interfaceName != nullptr)
        std::memcpy(ack->interfaceName, interfaceName, strnlen(interfaceName, sizeof ack->interfaceName));
    return GVCP_PARSE_OK;
}

// Counterpart of gvcp_parse_ack_header for commands received by the host. A wrong key is reported
// as GVCP_PARSE_KIND before the length is looked at.
GvcpParseResult gvcp_parse_cmd_header(const uint8_t* buffer, size_t length, GvcpCmdHeader* header)
{
    if (buffer == nullptr || length < GVCP_HEADER_SIZE)
        return GVCP_PARSE_SHORT;
    header->key = buffer[0];
    header->flag = buffer[1];
    header->command = hal_load_be16(buffer + 2);
    header->length = hal_load_be16(buffer + 4);
    header->requestId = hal_load_be16(buffer + 6);
    if (header->key != GVCP_KEY)
        return GVCP_PARSE_KIND;
    if (header->length > length - GVCP_HEADER_SIZE)
        return GVCP_PARSE_LENGTH;
    return GVCP_PARSE_OK;
}

GvcpParseResult gvcp_parse_event_cmd(const uint8_t* buffer, size_t length, GvcpCmdHeader* header,
                                     GvcpEventItem* item)
{
    const GvcpParseResult r = gvcp_parse_cmd_header(buffer, length, header);
    if (r != GVCP_PARSE_OK)
        return r;
    if (header->command != GVCP_EVENT_CMD && header->command != GVCP_EVENTDATA_CMD)
        return GVCP_PARSE_KIND;
    // The announced length is passed on, not the buffer length, so bytes trailing the message do
    // not end up in the item's data.
    return gvcp_parse_event_item(buffer + GVCP_HEADER_SIZE, header->length, item);
}

// Decodes the fixed part of one event and treats everything behind it as its data. The first 2
// payload bytes are skipped.
GvcpParseResult gvcp_parse_event_item(const uint8_t* payload, size_t length, GvcpEventItem* item)
{
    if (payload == nullptr || length < GVCP_EVENT_ITEM_SIZE)
        return GVCP_PARSE_SHORT;
    item->eventId = hal_load_be16(payload + 2);
    item->streamChannel = hal_load_be16(payload + 4);
    item->blockId = hal_load_be16(payload + 6);
    item->timestamp = hal_load_be64(payload + 8);
    // Points into the caller's buffer without copying, so the item's data is valid only as long as
    // that buffer is. With no bytes behind the fixed part, dataLength is 0.
    item->data = payload + GVCP_EVENT_ITEM_SIZE;
    item->dataLength = length - GVCP_EVENT_ITEM_SIZE;
    return GVCP_PARSE_OK;
}

// Uses a header of its own without key, flag or request id: command, 32-bit address, length.
// `length` is written as given and is independent of dataLength, so a message can name a length
// while carrying no data.
size_t gige_build_private(uint8_t* out, size_t capacity, uint16_t command, uint32_t address,
                          uint16_t length, const uint8_t* data, size_t dataLength)
{
    if (out == nullptr || (data == nullptr && dataLength != 0) || dataLength > kMaxPayload ||
        capacity < GIGE_PRIVATE_HEADER_SIZE + dataLength)
        return 0;
    hal_store_be16(out, command);
    hal_store_be32(out + 2, address);
    hal_store_be16(out + 6, length);
    if (dataLength != 0)
        std::memcpy(out + GIGE_PRIVATE_HEADER_SIZE, data, dataLength);
    return GIGE_PRIVATE_HEADER_SIZE + dataLength;
}

// Checks the frame the same way as the GVCP parsers, but leaves comparing command and address with
// the request to the caller. The returned data pointer refers to the caller's buffer, and
// header->length tells how many bytes belong to it.
GvcpParseResult gige_parse_private_answer(const uint8_t* buffer, size_t length, GigePrivateHeader* header,
                                          const uint8_t** data)
{
    if (buffer == nullptr || length < GIGE_PRIVATE_HEADER_SIZE)
        return GVCP_PARSE_SHORT;
    header->command = hal_load_be16(buffer);
    header->address = hal_load_be32(buffer + 2);
    header->length = hal_load_be16(buffer + 6);
    if (header->length > length - GIGE_PRIVATE_HEADER_SIZE)
        return GVCP_PARSE_LENGTH;
    if (data != nullptr)
        *data = buffer + GIGE_PRIVATE_HEADER_SIZE;
    return GVCP_PARSE_OK;
}
