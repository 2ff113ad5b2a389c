// GigE Vision Streaming Protocol (GVSP) packets: plain parsers (and the builders that tests and
// tools use to make packets), no I/O.
//
// A GVSP packet is one UDP payload: a header (8 bytes; 20 with extended ids), then the data of
// its kind. Every field is big-endian. Parsers take (buffer, length), never read past the length
// and hand back host-order values; they check structure only. What a packet means for an image
// (sender, block, packet id range, duplicates) is the receiver's business.
//
//     GvspHeader h;
//     if (gvsp_parse_header(data, length, &h) == GVSP_PARSE_OK && h.format == GVSP_FORMAT_LEADER) {
//         GvspLeader leader;
//         gvsp_parse_leader(data + h.headerSize, length - h.headerSize, &leader);
//     }
#pragma once

#include <cstddef>
#include <cstdint>

#include "hal/src/byteorder.h"

constexpr size_t GVSP_HEADER_SIZE = 8;
constexpr size_t GVSP_EXTENDED_HEADER_SIZE = 20;
// IPv4 (20 bytes) and UDP (8 bytes) headers in front of every GVSP packet; the packet size that a
// camera's SCPS register holds is the whole IP datagram.
constexpr uint32_t GVSP_IP_UDP_HEADERS = 28;
// Bytes of image data one payload packet of a packet size carries (standard ids): the packet
// size less the IP, UDP and GVSP headers.
constexpr uint32_t GVSP_PACKET_OVERHEAD = GVSP_IP_UDP_HEADERS + GVSP_HEADER_SIZE;

// Status words of a GVSP packet.
constexpr uint16_t GVSP_STATUS_SUCCESS = 0x0000;
constexpr uint16_t GVSP_STATUS_RESEND = 0x0100;              // a packet sent again on request
constexpr uint16_t GVSP_STATUS_PACKET_UNAVAILABLE = 0x800C;  // the camera cannot resend it

// Packet formats (the low four bits of byte 4).
constexpr uint8_t GVSP_FORMAT_LEADER = 1;
constexpr uint8_t GVSP_FORMAT_TRAILER = 2;
constexpr uint8_t GVSP_FORMAT_PAYLOAD = 3;
constexpr uint8_t GVSP_FORMAT_ALL_IN = 4;
// Byte 4, bit 7: the packet carries a 64-bit block id and a 32-bit packet id.
constexpr uint8_t GVSP_EXTENDED_ID_FLAG = 0x80;

// Payload types of a leader or trailer (the low 14 bits; bit 14 marks extended chunk data).
constexpr uint16_t GVSP_PAYLOAD_IMAGE = 0x0001;
constexpr uint16_t GVSP_PAYLOAD_RAW = 0x0002;
constexpr uint16_t GVSP_PAYLOAD_CHUNK = 0x0004;
constexpr uint16_t GVSP_PAYLOAD_TYPE_MASK = 0x3FFF;
constexpr uint16_t GVSP_PAYLOAD_EXTENDED_CHUNK = 0x4000;

// Data bytes of a leader and trailer behind the header, as far as they are read here.
constexpr size_t GVSP_LEADER_COMMON_SIZE = 12;   // reserved, payload type, timestamp
constexpr size_t GVSP_LEADER_IMAGE_SIZE = 36;    // ... pixel format, size, offset, padding
constexpr size_t GVSP_LEADER_RAW_SIZE = 20;      // ... payload size (64 bits)
constexpr size_t GVSP_TRAILER_COMMON_SIZE = 4;   // reserved, payload type
constexpr size_t GVSP_TRAILER_IMAGE_SIZE = 8;    // ... size y
constexpr size_t GVSP_TRAILER_CHUNK_SIZE = 16;   // ... chunk data length, chunk layout id

// The header of any GVSP packet, host order.
struct GvspHeader {
    uint16_t status;
    uint64_t blockId;      // 16 bits unless extended
    uint8_t format;        // low four bits of byte 4
    uint32_t packetId;     // 24 bits unless extended
    bool extended;         // byte 4 bit 7: 20-byte header with 64-bit block id, 32-bit packet id
    uint16_t flags;        // extended headers: the flag word (bytes 2-3); 0 otherwise
    size_t headerSize;     // 8 or 20
};

// What a leader says of its block, host order. Geometry fields are 0 unless the payload type is
// an image; payloadSize is set for raw-data leaders (a chunk-data leader carries only the common
// fields: its size is known at the trailer).
struct GvspLeader {
    uint16_t payloadType;
    uint64_t timestamp;
    uint32_t pixelFormat;
    uint32_t width;
    uint32_t height;
    uint32_t offsetX;
    uint32_t offsetY;
    uint16_t paddingX;
    uint16_t paddingY;
    uint64_t payloadSize;
    bool hasImage;         // the image fields were present and read
};

// What a trailer says of its block, host order.
struct GvspTrailer {
    uint16_t payloadType;
    uint32_t sizeY;            // lines actually sent (image trailers)
    bool hasSizeY;
    uint32_t chunkDataLength;  // extended chunk trailers
    uint32_t chunkLayoutId;
    bool hasChunk;
};

enum GvspParseResult : uint8_t {
    GVSP_PARSE_OK = 0,
    GVSP_PARSE_SHORT,   // fewer bytes than the header or the kind's fields need
};

// The header: the standard 8 bytes, or the 20 of an extended-id packet (recognised by bit 7 of
// byte 4). Inline: it runs for every received packet.
inline GvspParseResult gvsp_parse_header(const uint8_t* buffer, size_t length, GvspHeader* header)
{
    if (buffer == nullptr || length < GVSP_HEADER_SIZE)
        return GVSP_PARSE_SHORT;
    const uint8_t formatByte = buffer[4];
    header->status = hal_load_be16(buffer);
    header->format = static_cast<uint8_t>(formatByte & 0x0F);
    header->extended = (formatByte & GVSP_EXTENDED_ID_FLAG) != 0;
    if (!header->extended) {
        header->blockId = hal_load_be16(buffer + 2);
        header->flags = 0;
        header->packetId = (static_cast<uint32_t>(buffer[5]) << 16) | (static_cast<uint32_t>(buffer[6]) << 8) |
                           buffer[7];
        header->headerSize = GVSP_HEADER_SIZE;
        return GVSP_PARSE_OK;
    }
    if (length < GVSP_EXTENDED_HEADER_SIZE)
        return GVSP_PARSE_SHORT;
    header->flags = hal_load_be16(buffer + 2);
    header->blockId = hal_load_be64(buffer + 8);
    header->packetId = hal_load_be32(buffer + 16);
    header->headerSize = GVSP_EXTENDED_HEADER_SIZE;
    return GVSP_PARSE_OK;
}

// The data of a leader (what follows the header).
GvspParseResult gvsp_parse_leader(const uint8_t* data, size_t length, GvspLeader* leader);

// The data of a trailer (what follows the header).
GvspParseResult gvsp_parse_trailer(const uint8_t* data, size_t length, GvspTrailer* trailer);

// Bits per pixel of a GigE Vision pixel format code (bits 16 to 23); 0 when the code gives none.
inline uint32_t gvsp_pixel_bits(uint32_t pixelFormat)
{
    return (pixelFormat >> 16) & 0xFF;
}

// --- Builders (tests and tools) -----------------------------------------------------------------

// The header of a packet; returns its size (8, or 20 when extended), 0 when it does not fit.
size_t gvsp_build_header(uint8_t* out, size_t capacity, const GvspHeader& header);

// A whole image leader (header with packet id 0 and the 36 image bytes); 0 when it does not fit.
size_t gvsp_build_image_leader(uint8_t* out, size_t capacity, uint16_t status, uint64_t blockId,
                               bool extended, const GvspLeader& leader);

// A whole image trailer (header and the 8 image bytes, or 16 with the chunk fields).
size_t gvsp_build_image_trailer(uint8_t* out, size_t capacity, uint16_t status, uint64_t blockId,
                                uint32_t packetId, bool extended, const GvspTrailer& trailer);

// A payload packet: header and the data bytes copied unchanged.
size_t gvsp_build_payload(uint8_t* out, size_t capacity, uint16_t status, uint64_t blockId,
                          uint32_t packetId, bool extended, const uint8_t* data, size_t dataLength);
