// GigE Vision Control Protocol (GVCP) messages: plain builders and parsers, no I/O.
//
// Every field on the wire is big-endian. The builders take host-order values and write into a
// caller's buffer; they return the number of bytes written, or 0 when the buffer is too small or
// the arguments cannot form the message (nothing useful is written then). The parsers take a
// received datagram as (buffer, length), never read past the length, and hand back host-order
// values. A parser checks the structure only (length, kind); comparing the acknowledge id, the
// status and the sender with what was asked is the exchange's business.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hal/include/HalDiscoveryAck.h"

// Camera-side UDP port of the control channel.
constexpr uint16_t GVCP_PORT = 3956;

constexpr size_t GVCP_HEADER_SIZE = 8;
// Every acknowledge is received into a zero-filled buffer of this size.
constexpr size_t GVCP_ACK_BUFFER_SIZE = 598;

constexpr uint8_t GVCP_KEY = 0x42;

// Flag bits of a command.
constexpr uint8_t GVCP_FLAG_ACK_REQUIRED = 0x01;
constexpr uint8_t GVCP_FLAG_BROADCAST_ACK = 0x10;       // discovery: the answer may be broadcast
constexpr uint8_t GVCP_FLAG_SCHEDULED_ACTION = 0x80;    // action: an action time follows the keys
constexpr uint8_t GVCP_FLAG_EXTENDED_ID = 0x10;         // event: 64-bit block ids and extended ids

// Command and acknowledge codes.
constexpr uint16_t GVCP_DISCOVERY_CMD = 0x0002;
constexpr uint16_t GVCP_DISCOVERY_ACK = 0x0003;
constexpr uint16_t GVCP_FORCEIP_CMD = 0x0004;
constexpr uint16_t GVCP_FORCEIP_ACK = 0x0005;
constexpr uint16_t GVCP_PACKETRESEND_CMD = 0x0040;
constexpr uint16_t GVCP_READREG_CMD = 0x0080;
constexpr uint16_t GVCP_READREG_ACK = 0x0081;
constexpr uint16_t GVCP_WRITEREG_CMD = 0x0082;
constexpr uint16_t GVCP_WRITEREG_ACK = 0x0083;
constexpr uint16_t GVCP_READMEM_CMD = 0x0084;
constexpr uint16_t GVCP_READMEM_ACK = 0x0085;
constexpr uint16_t GVCP_WRITEMEM_CMD = 0x0086;
constexpr uint16_t GVCP_WRITEMEM_ACK = 0x0087;
constexpr uint16_t GVCP_PENDING_ACK = 0x0089;
constexpr uint16_t GVCP_EVENT_CMD = 0x00C0;
constexpr uint16_t GVCP_EVENT_ACK = 0x00C1;
constexpr uint16_t GVCP_EVENTDATA_CMD = 0x00C2;
constexpr uint16_t GVCP_EVENTDATA_ACK = 0x00C3;
constexpr uint16_t GVCP_ACTION_CMD = 0x0100;
constexpr uint16_t GVCP_ACTION_ACK = 0x0101;

// Acknowledge status words that the exchanges tell apart; every other nonzero status is a failure.
constexpr uint16_t GVCP_STATUS_SUCCESS = 0x0000;
constexpr uint16_t GVCP_STATUS_INVALID_ADDRESS = 0x8003;

// Payload sizes of the fixed-size messages.
constexpr size_t GVCP_READMEM_CMD_PAYLOAD = 8;
constexpr size_t GVCP_FORCEIP_CMD_PAYLOAD = 56;
constexpr size_t GVCP_ACTION_CMD_PAYLOAD = 12;
constexpr size_t GVCP_ACTION_SCHEDULED_CMD_PAYLOAD = 20;
constexpr size_t GVCP_PACKETRESEND_CMD_PAYLOAD = 12;
constexpr size_t GVCP_PENDING_ACK_PAYLOAD = 4;
constexpr size_t GVCP_DISCOVERY_ACK_PAYLOAD = 248;
constexpr size_t GVCP_EVENT_ITEM_SIZE = 16;

// Whole sizes of the commands, for sizing the caller's buffer.
constexpr size_t gvcp_readreg_cmd_size(size_t count) { return GVCP_HEADER_SIZE + 4 * count; }
constexpr size_t gvcp_writereg_cmd_size(size_t count) { return GVCP_HEADER_SIZE + 8 * count; }
constexpr size_t gvcp_writemem_cmd_size(size_t bytes) { return GVCP_HEADER_SIZE + 4 + bytes; }
constexpr size_t GVCP_READMEM_CMD_SIZE = GVCP_HEADER_SIZE + GVCP_READMEM_CMD_PAYLOAD;
constexpr size_t GVCP_DISCOVERY_CMD_SIZE = GVCP_HEADER_SIZE;
constexpr size_t GVCP_FORCEIP_CMD_SIZE = GVCP_HEADER_SIZE + GVCP_FORCEIP_CMD_PAYLOAD;
constexpr size_t GVCP_ACTION_CMD_MAX_SIZE = GVCP_HEADER_SIZE + GVCP_ACTION_SCHEDULED_CMD_PAYLOAD;
constexpr size_t GVCP_PACKETRESEND_CMD_SIZE = GVCP_HEADER_SIZE + GVCP_PACKETRESEND_CMD_PAYLOAD;
constexpr size_t GVCP_ACK_HEADER_SIZE = GVCP_HEADER_SIZE;

// Raw Ethernet/IPv4/UDP frame of a packet-resend request, handed to the GigE filter driver at
// stream set-up: the builder fills the first GVCP_RESEND_FRAME_TEMPLATE bytes, the driver fills
// the block id and packet ids behind them for each request.
constexpr size_t GVCP_RESEND_FRAME_SIZE = 62;
constexpr size_t GVCP_RESEND_FRAME_TEMPLATE = 52;

// Header of a command (sent by us, or EVENT/EVENTDATA sent by a camera), host order.
struct GvcpCmdHeader {
    uint8_t key;
    uint8_t flag;
    uint16_t command;
    uint16_t length;      // payload bytes behind the header
    uint16_t requestId;
};

// Header of an acknowledge, host order.
struct GvcpAckHeader {
    uint16_t status;
    uint16_t acknowledge;
    uint16_t length;      // payload bytes behind the header
    uint16_t ackId;       // the request id answered
};

// One event of an EVENT or EVENTDATA command, host order.
struct GvcpEventItem {
    uint16_t eventId;
    uint16_t streamChannel;
    uint16_t blockId;
    uint64_t timestamp;
    const uint8_t* data;  // what follows the item inside the payload (EVENTDATA: the event data)
    size_t dataLength;
};

// Why a datagram was not accepted; each value is one kind of reject that a channel counts.
enum GvcpParseResult : uint8_t {
    GVCP_PARSE_OK = 0,
    GVCP_PARSE_SHORT,     // shorter than a header, or the payload carries less than this kind needs
    GVCP_PARSE_LENGTH,    // the length field promises more payload than the datagram holds
    GVCP_PARSE_KIND,      // another command or acknowledge code, or a command without the key
};

// --- Builders ---------------------------------------------------------------------------------

// Header and payload (copied unchanged) of any command.
size_t gvcp_build_cmd(uint8_t* out, size_t capacity, uint16_t command, uint8_t flag,
                      uint16_t requestId, const uint8_t* payload, size_t payloadLength);

// READREG of count consecutive registers: firstAddress, firstAddress + 4, ...
size_t gvcp_build_readreg(uint8_t* out, size_t capacity, uint16_t requestId, uint32_t firstAddress,
                          size_t count);

// WRITEREG of count consecutive registers with host-order values.
size_t gvcp_build_writereg(uint8_t* out, size_t capacity, uint16_t requestId, uint32_t firstAddress,
                           const uint32_t* values, size_t count);

// READMEM of byteCount bytes.
size_t gvcp_build_readmem(uint8_t* out, size_t capacity, uint16_t requestId, uint32_t address,
                          uint16_t byteCount);

// WRITEMEM of the data bytes (copied unchanged); the size must be a whole number of 32-bit words.
size_t gvcp_build_writemem(uint8_t* out, size_t capacity, uint16_t requestId, uint32_t address,
                           const uint8_t* data, size_t byteCount);

// DISCOVERY, acknowledge required and allowed to be broadcast.
size_t gvcp_build_discovery(uint8_t* out, size_t capacity, uint16_t requestId);

// FORCEIP of the camera with the given MAC address.
size_t gvcp_build_forceip(uint8_t* out, size_t capacity, uint16_t requestId, uint16_t macHigh,
                          uint32_t macLow, uint32_t ipAddress, uint32_t subnetMask,
                          uint32_t gateway);

// ACTION: immediate when actionTime is 0, else scheduled for that time.
size_t gvcp_build_action(uint8_t* out, size_t capacity, uint16_t requestId, uint32_t deviceKey,
                         uint32_t groupKey, uint32_t groupMask, uint64_t actionTime);

// PACKETRESEND (no acknowledge) of packets firstPacket..lastPacket of one block; packet ids carry
// 24 bits.
size_t gvcp_build_packetresend(uint8_t* out, size_t capacity, uint16_t requestId,
                               uint16_t streamChannel, uint16_t blockId, uint32_t firstPacket,
                               uint32_t lastPacket);

// A bare 8-byte acknowledge (the answer to a camera's EVENT or EVENTDATA command).
size_t gvcp_build_ack(uint8_t* out, size_t capacity, uint16_t acknowledge, uint16_t ackId,
                      uint16_t status);

// Fills the first GVCP_RESEND_FRAME_TEMPLATE bytes of a frame of at least GVCP_RESEND_FRAME_SIZE
// bytes and returns GVCP_RESEND_FRAME_TEMPLATE. The addresses, the port and the channel are host
// order; the MAC addresses are six bytes in wire order.
size_t gvcp_build_resend_frame(uint8_t* frame, size_t capacity, const uint8_t* cameraMac,
                               const uint8_t* hostMac, uint32_t cameraIp, uint32_t hostIp,
                               uint16_t hostPort, uint16_t streamChannel);

// --- Parsers ----------------------------------------------------------------------------------

// The header of an acknowledge. It is filled whenever the datagram holds a header, so that a
// caller can name what it rejects.
GvcpParseResult gvcp_parse_ack_header(const uint8_t* buffer, size_t length, GvcpAckHeader* header);

// READREG_ACK carrying count host-order values; values may be null.
GvcpParseResult gvcp_parse_readreg_ack(const uint8_t* buffer, size_t length, size_t count,
                                       uint32_t* values);

// READMEM_ACK carrying at least count data bytes behind the echoed address; data may be null.
GvcpParseResult gvcp_parse_readmem_ack(const uint8_t* buffer, size_t length, uint32_t* address,
                                       uint8_t* data, size_t count);

// PENDING_ACK: the time to completion in milliseconds.
GvcpParseResult gvcp_parse_pending_ack(const uint8_t* buffer, size_t length,
                                       uint16_t* timeToCompletionMs);

// DISCOVERY_ACK into a record; interfaceName (up to 16 characters, may be null) names the host
// interface that received it.
GvcpParseResult gvcp_parse_discovery_ack(const uint8_t* buffer, size_t length,
                                         const char* interfaceName, HALDiscoveryAck* ack);

// The header of a command (key 0x42 required).
GvcpParseResult gvcp_parse_cmd_header(const uint8_t* buffer, size_t length, GvcpCmdHeader* header);

// An EVENT or EVENTDATA command from a camera: its header and its first event item.
GvcpParseResult gvcp_parse_event_cmd(const uint8_t* buffer, size_t length, GvcpCmdHeader* header,
                                     GvcpEventItem* item);

// One event item at the start of an event payload (what follows the GVCP header).
GvcpParseResult gvcp_parse_event_item(const uint8_t* payload, size_t length, GvcpEventItem* item);

// --- The maker's private memory protocol (beside GVCP on the control socket) ------------------
// 0: command word (operation code | 0xC000 read, | 0x4000 write; 0x0100 marks an answer),
// 2: 32-bit address, 6: 16-bit data length in bytes, 8: the data (a write's in the request, a
// read's in the answer). All big-endian.

constexpr size_t GIGE_PRIVATE_HEADER_SIZE = 8;
constexpr uint16_t GIGE_PRIVATE_READ = 0xC000;
constexpr uint16_t GIGE_PRIVATE_WRITE = 0x4000;
constexpr uint16_t GIGE_PRIVATE_ANSWER = 0x0100;

struct GigePrivateHeader {
    uint16_t command;
    uint32_t address;
    uint16_t length;
};

// A request: header with the given length, followed by `dataLength` data bytes (0 for a read).
size_t gige_build_private(uint8_t* out, size_t capacity, uint16_t command, uint32_t address,
                          uint16_t length, const uint8_t* data, size_t dataLength);

// An answer: its header, and *data pointing at its `length` data bytes. GVCP_PARSE_SHORT without a
// whole header, GVCP_PARSE_LENGTH when the datagram holds less data than the length promises. The
// protocol has no status word and cameras differ in the command word they echo: which answer
// belongs to a request (its address; for a write the answer bit) is the exchange's business.
GvcpParseResult gige_parse_private_answer(const uint8_t* buffer, size_t length, GigePrivateHeader* header,
                                          const uint8_t** data);
