/*
 * Converts GVSP headers, leaders and trailers between big-endian packet bytes and host-order
 * structs. The parsers take the bytes behind the packet header, so a caller runs gvsp_parse_header
 * first and passes on data + headerSize. The whole-packet builders write header and body into one
 * caller-owned buffer; the size that BuildHeader returns is where the body starts. Nothing is kept
 * between calls, and too little room shows as GVSP_PARSE_SHORT from a parser or 0 from a builder.
 */
#include "hal/src/gvspcodec.h"

#include <cstring>

GvspParseResult gvsp_parse_leader(const uint8_t* data, size_t length, GvspLeader* leader)
{
    if (data == nullptr || leader == nullptr || length < GVSP_LEADER_COMMON_SIZE)
        return GVSP_PARSE_SHORT;
    *leader = GvspLeader{};
    leader->payloadType = hal_load_be16(data + 2);
    leader->timestamp = hal_load_be64(data + 4);
    // The mask drops bit 14, so an image with extended chunks (0x4001) is still read as an image
    // (0x0001).
    const uint16_t kind = leader->payloadType & GVSP_PAYLOAD_TYPE_MASK;
    if (kind == GVSP_PAYLOAD_IMAGE) {
        // The type and timestamp are already stored when this fails, so only the result tells that
        // the leader is incomplete.
        if (length < GVSP_LEADER_IMAGE_SIZE)
            return GVSP_PARSE_SHORT;
        leader->pixelFormat = hal_load_be32(data + 12);
        leader->width = hal_load_be32(data + 16);
        leader->height = hal_load_be32(data + 20);
        leader->offsetX = hal_load_be32(data + 24);
        leader->offsetY = hal_load_be32(data + 28);
        leader->paddingX = hal_load_be16(data + 32);
        leader->paddingY = hal_load_be16(data + 34);
        leader->hasImage = true;
    } else if (kind == GVSP_PAYLOAD_RAW) {
        if (length < GVSP_LEADER_RAW_SIZE)
            return GVSP_PARSE_SHORT;
        leader->payloadSize = hal_load_be64(data + 12);
    }
    return GVSP_PARSE_OK;
}

GvspParseResult gvsp_parse_trailer(const uint8_t* data, size_t length, GvspTrailer* trailer)
{
    if (data == nullptr || trailer == nullptr || length < GVSP_TRAILER_COMMON_SIZE)
        return GVSP_PARSE_SHORT;
    *trailer = GvspTrailer{};
    trailer->payloadType = hal_load_be16(data + 2);
    const uint16_t kind = trailer->payloadType & GVSP_PAYLOAD_TYPE_MASK;
    // Unlike in a leader, missing image fields are no error: a 4-byte image trailer parses as OK
    // with hasSizeY false.
    if (kind == GVSP_PAYLOAD_IMAGE && length >= GVSP_TRAILER_IMAGE_SIZE) {
        trailer->sizeY = hal_load_be32(data + 4);
        trailer->hasSizeY = true;
    }
    // Tested apart from the image kind: 16 bytes of type 0x4001 fill both sizeY and the chunk
    // fields, type 0x4004 only the latter.
    if ((trailer->payloadType & GVSP_PAYLOAD_EXTENDED_CHUNK) != 0 && length >= GVSP_TRAILER_CHUNK_SIZE) {
        trailer->chunkDataLength = hal_load_be32(data + 8);
        trailer->chunkLayoutId = hal_load_be32(data + 12);
        trailer->hasChunk = true;
    }
    return GVSP_PARSE_OK;
}

size_t gvsp_build_header(uint8_t* out, size_t capacity, const GvspHeader& header)
{
    const size_t size = header.extended ? GVSP_EXTENDED_HEADER_SIZE : GVSP_HEADER_SIZE;
    if (out == nullptr || capacity < size)
        return 0;
    hal_store_be16(out, header.status);
    // The format is cut to four bits so that it cannot disturb the flag in bit 7; an extended
    // payload packet gets 0x83.
    out[4] = static_cast<uint8_t>((header.format & 0x0F) | (header.extended ? GVSP_EXTENDED_ID_FLAG : 0));
    if (!header.extended) {
        // Standard ids are cut to their field without an error: block id 0x10001 goes out as 1,
        // and the packet id keeps its low 24 bits.
        hal_store_be16(out + 2, static_cast<uint16_t>(header.blockId));
        out[5] = static_cast<uint8_t>(header.packetId >> 16);
        out[6] = static_cast<uint8_t>(header.packetId >> 8);
        out[7] = static_cast<uint8_t>(header.packetId);
        return size;
    }
    hal_store_be16(out + 2, header.flags);
    out[5] = out[6] = out[7] = 0;
    hal_store_be64(out + 8, header.blockId);
    hal_store_be32(out + 16, header.packetId);
    return size;
}

namespace {

size_t BuildHeader(uint8_t* out, size_t capacity, uint16_t status, uint64_t blockId, uint8_t format,
                   uint32_t packetId, bool extended)
{
    GvspHeader h{};
    h.status = status;
    h.blockId = blockId;
    h.format = format;
    h.packetId = packetId;
    h.extended = extended;
    return gvsp_build_header(out, capacity, h);
}

}  // namespace

size_t gvsp_build_image_leader(uint8_t* out, size_t capacity, uint16_t status, uint64_t blockId,
                               bool extended, const GvspLeader& leader)
{
    const size_t h = BuildHeader(out, capacity, status, blockId, GVSP_FORMAT_LEADER, 0, extended);
    // The header is already in the buffer when the body does not fit, so a result of 0 does not
    // mean that out is untouched.
    if (h == 0 || capacity < h + GVSP_LEADER_IMAGE_SIZE)
        return 0;
    uint8_t* p = out + h;
    hal_store_be16(p, 0);
    hal_store_be16(p + 2, leader.payloadType);
    hal_store_be64(p + 4, leader.timestamp);
    hal_store_be32(p + 12, leader.pixelFormat);
    hal_store_be32(p + 16, leader.width);
    hal_store_be32(p + 20, leader.height);
    hal_store_be32(p + 24, leader.offsetX);
    hal_store_be32(p + 28, leader.offsetY);
    hal_store_be16(p + 32, leader.paddingX);
    hal_store_be16(p + 34, leader.paddingY);
    return h + GVSP_LEADER_IMAGE_SIZE;
}

size_t gvsp_build_image_trailer(uint8_t* out, size_t capacity, uint16_t status, uint64_t blockId,
                                uint32_t packetId, bool extended, const GvspTrailer& trailer)
{
    const size_t h = BuildHeader(out, capacity, status, blockId, GVSP_FORMAT_TRAILER, packetId, extended);
    // hasChunk alone picks the 16-byte body; the caller must also set bit 14 of payloadType, or
    // gvsp_parse_trailer will not read the chunk fields back.
    const size_t body = trailer.hasChunk ? GVSP_TRAILER_CHUNK_SIZE : GVSP_TRAILER_IMAGE_SIZE;
    if (h == 0 || capacity < h + body)
        return 0;
    uint8_t* p = out + h;
    hal_store_be16(p, 0);
    hal_store_be16(p + 2, trailer.payloadType);
    hal_store_be32(p + 4, trailer.sizeY);
    if (trailer.hasChunk) {
        hal_store_be32(p + 8, trailer.chunkDataLength);
        hal_store_be32(p + 12, trailer.chunkLayoutId);
    }
    return h + body;
}

size_t gvsp_build_payload(uint8_t* out, size_t capacity, uint16_t status, uint64_t blockId,
                          uint32_t packetId, bool extended, const uint8_t* data, size_t dataLength)
{
    const size_t h = BuildHeader(out, capacity, status, blockId, GVSP_FORMAT_PAYLOAD, packetId, extended);
    if (h == 0 || capacity < h + dataLength || (dataLength > 0 && data == nullptr))
        return 0;
    // memcpy must not get a null pointer even for zero bytes, and an empty payload may come with
    // null data.
    if (dataLength > 0)
        std::memcpy(out + h, data, dataLength);
    return h + dataLength;
}
