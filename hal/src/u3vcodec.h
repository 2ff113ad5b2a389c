// GenCP / USB3 Vision messages and the USB3 Vision driver's request blocks: plain builders and
// parsers, no I/O.
//
// Every field is little-endian. The builders take host-order values and write into a caller's
// buffer; they return the number of bytes written, or 0 when the buffer is too small (nothing is
// written then). The parsers take (buffer, length), never read past the length, and answer false
// when the bytes cannot hold the layout. A parser checks structure only; comparing an
// acknowledge's command id, status and request id with what was asked is the transaction's
// business.
#pragma once

#include <cstddef>
#include <cstdint>

// Prefixes and magics as the little-endian 32-bit value of their four characters.
constexpr uint32_t U3V_PREFIX_CONTROL = 0x43563355u;  // "U3VC": commands, acknowledges, events
constexpr uint32_t U3V_MAGIC_LEADER = 0x4C563355u;    // "U3VL"
constexpr uint32_t U3V_MAGIC_TRAILER = 0x54563355u;   // "U3VT"

constexpr uint16_t U3V_FLAG_ACK_REQUESTED = 0x4000;

constexpr uint16_t U3V_READMEM_CMD = 0x0800;
constexpr uint16_t U3V_READMEM_ACK = 0x0801;
constexpr uint16_t U3V_WRITEMEM_CMD = 0x0802;
constexpr uint16_t U3V_WRITEMEM_ACK = 0x0803;
constexpr uint16_t U3V_PENDING_ACK = 0x0805;
constexpr uint16_t U3V_EVENT_CMD = 0x0C00;

// A GenCP status is success when its low twelve bits are 0.
constexpr bool u3v_status_success(uint16_t status) { return (status & 0x0FFF) == 0; }

constexpr size_t U3V_HEADER_SIZE = 12;  // prefix, flags/status, command id, length, request id
constexpr size_t U3V_READMEM_CMD_SIZE = 24;
constexpr size_t u3v_writemem_cmd_size(size_t bytes) { return 20 + bytes; }
constexpr size_t u3v_readmem_ack_size(size_t bytes) { return U3V_HEADER_SIZE + bytes; }
constexpr size_t U3V_WRITEMEM_ACK_SIZE = 16;
constexpr size_t U3V_PENDING_ACK_SIZE = 16;
constexpr size_t U3V_EVENT_HEADER_SIZE = 24;  // through the timestamp

// The common header of every command, acknowledge and event.
struct U3VHeader {
    uint32_t prefix = 0;
    uint16_t flagsOrStatus = 0;  // a command's flags, an acknowledge's status
    uint16_t commandId = 0;
    uint16_t length = 0;         // of the command-specific data
    uint16_t requestId = 0;
};

// ---- Commands (host to camera) ----

size_t u3v_build_readmem_cmd(uint8_t* out, size_t capacity, uint16_t requestId, uint64_t address,
                             uint16_t readLength);
// bytes: the data to write (length bytes). Refused (0) for a length whose data length field
// (length + 8) does not fit in 16 bits.
size_t u3v_build_writemem_cmd(uint8_t* out, size_t capacity, uint16_t requestId, uint64_t address,
                              const void* bytes, uint16_t length);

struct U3VMemCommand {
    U3VHeader header;
    uint64_t address = 0;
    uint16_t readLength = 0;         // READMEM
    const uint8_t* data = nullptr;   // WRITEMEM: points into the parsed buffer
    size_t dataSize = 0;             // WRITEMEM
};
// A READMEM or WRITEMEM command (by its command id); false for anything else or a length field
// that does not match the bytes.
bool u3v_parse_mem_cmd(const uint8_t* bytes, size_t length, U3VMemCommand* cmd);

// ---- Acknowledges (camera to host) ----

size_t u3v_build_readmem_ack(uint8_t* out, size_t capacity, uint16_t status, uint16_t requestId,
                             const void* bytes, uint16_t length);
size_t u3v_build_writemem_ack(uint8_t* out, size_t capacity, uint16_t status, uint16_t requestId,
                              uint16_t bytesWritten);
size_t u3v_build_pending_ack(uint8_t* out, size_t capacity, uint16_t requestId, uint16_t timeoutMs);

struct U3VAck {
    U3VHeader header;
    const uint8_t* data = nullptr;  // the command-specific data, inside the parsed buffer
    size_t dataSize = 0;            // the bytes of it present: min(length field, bytes after header)
};
// The header of an acknowledge; false when shorter than the header.
bool u3v_parse_ack(const uint8_t* bytes, size_t length, U3VAck* ack);
// The fields of a WRITEMEM or PENDING acknowledge's data; false when the data are too short.
bool u3v_ack_bytes_written(const U3VAck& ack, uint16_t* bytesWritten);
bool u3v_ack_pending_timeout(const U3VAck& ack, uint16_t* timeoutMs);

// ---- Events (camera to host, on the event endpoint) ----

size_t u3v_build_event(uint8_t* out, size_t capacity, uint16_t requestId, uint16_t eventId,
                       uint64_t timestamp, const void* data, uint16_t dataSize);

struct U3VEvent {
    U3VHeader header;
    uint16_t eventSize = 0;
    uint16_t eventId = 0;
    uint64_t timestamp = 0;
    const uint8_t* data = nullptr;  // event data, inside the parsed buffer
    size_t dataSize = 0;            // the event data present, bounded by the packet and its fields
};
bool u3v_parse_event(const uint8_t* bytes, size_t length, U3VEvent* event);

// ---- Stream leader and trailer ----

constexpr uint16_t U3V_PAYLOAD_IMAGE = 0x0001;
constexpr uint16_t U3V_PAYLOAD_CHUNK = 0x4000;
constexpr uint16_t U3V_PAYLOAD_IMAGE_EXTENDED_CHUNK = 0x4001;

constexpr size_t U3V_IMAGE_LEADER_SIZE = 52;
constexpr size_t U3V_TRAILER_SIZE = 32;
constexpr size_t U3V_TRAILER_CHUNK_SIZE = 36;  // with the chunk layout id

struct U3VLeader {
    uint32_t magic = 0;
    uint16_t leaderSize = 0;
    uint64_t blockId = 0;
    uint16_t payloadType = 0;
    uint64_t timestamp = 0;
    uint32_t pixelFormat = 0;
    uint32_t sizeX = 0;
    uint32_t sizeY = 0;
    uint32_t offsetX = 0;
    uint32_t offsetY = 0;
    uint16_t paddingX = 0;
};
size_t u3v_build_leader(uint8_t* out, size_t capacity, const U3VLeader& leader);
// The image leader's fields; false when fewer than U3V_IMAGE_LEADER_SIZE bytes arrived (the
// fields are then all zero).
bool u3v_parse_leader(const uint8_t* bytes, size_t length, U3VLeader* leader);

struct U3VTrailer {
    uint32_t magic = 0;
    uint16_t trailerSize = 0;
    uint64_t blockId = 0;
    uint16_t status = 0;
    uint64_t validPayloadSize = 0;
    uint32_t sizeY = 0;
    uint32_t chunkLayoutId = 0;
    bool hasChunkLayoutId = false;  // the trailer was long enough to carry it
};
// Writes U3V_TRAILER_CHUNK_SIZE bytes when the trailer has a chunk layout id, else U3V_TRAILER_SIZE.
size_t u3v_build_trailer(uint8_t* out, size_t capacity, const U3VTrailer& trailer);
// false when fewer than U3V_TRAILER_SIZE bytes arrived (the fields are then all zero).
bool u3v_parse_trailer(const uint8_t* bytes, size_t length, U3VTrailer* trailer);

// ---- USB3 Vision driver request blocks ----

// The stream read block: the transfer length and the data buffer's address go in, the driver's
// result request fills the bytes transferred.
constexpr size_t U3V_STREAM_REQUEST_SIZE = 40;
struct U3VStreamRequestFields {
    uint32_t blockSize = 0;
    uint32_t transferLength = 0;
    uint32_t bytesTransferred = 0;
    uint64_t bufferAddress = 0;
};
size_t u3v_build_stream_request(uint8_t* out, size_t capacity, uint32_t transferLength,
                                uint32_t bytesTransferred, uint64_t bufferAddress);
bool u3v_parse_stream_request(const uint8_t* bytes, size_t length, U3VStreamRequestFields* fields);

// The USB control request block (standard and vendor requests on the default pipe).
constexpr size_t U3V_CONTROL_REQUEST_SIZE = 24;
struct U3VControlRequestFields {
    uint32_t requestType = 0;
    uint32_t request = 0;
    uint16_t value = 0;
    uint16_t index = 0;
    uint16_t length = 0;
    uint64_t data = 0;
};
size_t u3v_build_control_request(uint8_t* out, size_t capacity, const U3VControlRequestFields& fields);
bool u3v_parse_control_request(const uint8_t* bytes, size_t length, U3VControlRequestFields* fields);

// Driver request codes of the USB3 Vision camera driver.
constexpr uint32_t U3V_IOCTL_SEND_COMMAND = 0x222400;
constexpr uint32_t U3V_IOCTL_READ_ACK = 0x222404;
constexpr uint32_t U3V_IOCTL_STREAM_READ = 0x222412;
constexpr uint32_t U3V_IOCTL_STREAM_RESULT = 0x222416;
constexpr uint32_t U3V_IOCTL_EVENT_READ = 0x22241A;
constexpr uint32_t U3V_IOCTL_CONTROL_REQUEST = 0x222188;

// The USB3 Vision register addresses that the HAL reads and writes.
constexpr uint64_t U3V_ABRM_MANUFACTURER_NAME = 0x004;
constexpr uint64_t U3V_ABRM_MODEL_NAME = 0x044;
constexpr uint64_t U3V_ABRM_SERIAL_NUMBER = 0x144;
constexpr uint64_t U3V_ABRM_SBRM_ADDRESS = 0x1D8;
constexpr uint32_t U3V_ABRM_TEXT_SIZE = 64;
constexpr uint64_t U3V_SBRM_CAPABILITY = 0x04;
constexpr uint64_t U3V_SBRM_MAX_COMMAND_TRANSFER = 0x14;
constexpr uint64_t U3V_SBRM_MAX_ACK_TRANSFER = 0x18;
constexpr uint64_t U3V_SBRM_SIRM_ADDRESS = 0x20;
constexpr uint64_t U3V_SBRM_EIRM_ADDRESS = 0x2C;
constexpr uint64_t U3V_CAPABILITY_EIRM = 1u << 1;
constexpr uint64_t U3V_SIRM_CONTROL = 0x04;
constexpr uint64_t U3V_SIRM_REQUIRED_PAYLOAD_SIZE = 0x08;  // 8 bytes
constexpr uint64_t U3V_SIRM_PAYLOAD_TRANSFER_SIZE = 0x1C;
constexpr uint64_t U3V_SIRM_PAYLOAD_TRANSFER_COUNT = 0x20;
constexpr uint64_t U3V_SIRM_FINAL_TRANSFER1_SIZE = 0x24;
constexpr uint64_t U3V_SIRM_FINAL_TRANSFER2_SIZE = 0x28;
constexpr uint64_t U3V_EIRM_CONTROL = 0x00;
constexpr uint64_t U3V_EIRM_MAX_EVENT_TRANSFER = 0x04;
