// GVCP as the simulated camera speaks it: parsing of the commands it receives and building of the
// acknowledges and event commands it sends, plus the maker's private memory-access protocol that
// shares the control port. Plain functions over (buffer, length); nothing here does I/O.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tess::gigesim {

// One GVCP command as received. payload points into the caller's buffer.
struct GvcpCommand {
    uint8_t flag = 0;
    uint16_t code = 0;
    uint16_t length = 0;  // payload length from the header
    uint16_t id = 0;
    const uint8_t* payload = nullptr;
};

enum class GvcpParse { kOk, kTooShort, kBadKey, kLengthPastEnd };

// Checks the header (8 bytes, key 0x42, length field within the datagram) and fills *out.
// Bytes behind the announced payload length are ignored.
GvcpParse ParseGvcpCommand(const uint8_t* data, size_t len, GvcpCommand* out);

// An acknowledge: header (status, code, payload length, id) followed by the payload.
std::vector<uint8_t> BuildAck(uint16_t status, uint16_t ackCode, uint16_t id, const uint8_t* payload = nullptr,
                              size_t payloadLen = 0);
std::vector<uint8_t> BuildPendingAck(uint16_t id, uint16_t timeToCompletionMs);

// The 248-byte DISCOVERY_ACK payload.
struct DiscoveryInfo {
    uint16_t versionMajor = 0;
    uint16_t versionMinor = 0;
    uint32_t deviceMode = 0;
    std::array<uint8_t, 6> mac{};
    uint32_t ipConfigOptions = 0;
    uint32_t ipConfigCurrent = 0;
    uint32_t ip = 0;  // host order
    uint32_t mask = 0;
    uint32_t gateway = 0;
    std::string manufacturer, model, deviceVersion, manufacturerInfo, serial, userName;
};
std::vector<uint8_t> BuildDiscoveryAckPayload(const DiscoveryInfo& info);

// FORCEIP_CMD payload (56 bytes).
struct ForceIpRequest {
    std::array<uint8_t, 6> mac{};
    uint32_t ip = 0;  // host order
    uint32_t mask = 0;
    uint32_t gateway = 0;
};
bool ParseForceIp(const uint8_t* payload, size_t len, ForceIpRequest* out);

// ACTION_CMD payload (12 bytes, or 20 with the scheduled time).
struct ActionRequest {
    uint32_t deviceKey = 0;
    uint32_t groupKey = 0;
    uint32_t groupMask = 0;
    bool scheduled = false;
    uint64_t actionTime = 0;
};
bool ParseAction(const uint8_t* payload, size_t len, bool scheduled, ActionRequest* out);

// PACKETRESEND_CMD payload (12 bytes; packet ids are 24 bits, the upper byte ignored).
struct ResendRequest {
    uint16_t channel = 0;
    uint16_t blockId = 0;
    uint32_t firstPacket = 0;
    uint32_t lastPacket = 0;
};
bool ParseResend(const uint8_t* payload, size_t len, ResendRequest* out);

// EVENT_CMD / EVENTDATA_CMD sent by the camera on its message channel: the 16-byte event record
// (reserved, event id, stream channel, block id, 64-bit timestamp), then for EVENTDATA the data.
struct EventSpec {
    uint16_t eventId = 0;
    uint16_t streamChannel = 0xFFFF;
    uint16_t blockId = 0;
    uint64_t timestamp = 0;
    std::vector<uint8_t> data;  // non-empty: EVENTDATA_CMD
    uint8_t flag = 0x01;        // 0x01 asks for an acknowledge
};
std::vector<uint8_t> BuildEventCommand(const EventSpec& ev, uint16_t requestId);
// Header of an acknowledge the host sent to the message channel. False when it is not one.
bool ParseAckHeader(const uint8_t* data, size_t len, uint16_t* status, uint16_t* code, uint16_t* id);

// The maker's private protocol: 0: command word (op | 0xC000 read, op | 0x4000 write, | 0x0100 in
// answers), 2: 32-bit address, 6: 16-bit length in bytes, 8: data.
struct PrivateRequest {
    bool read = false;
    uint8_t op = 0;
    uint32_t address = 0;
    uint16_t length = 0;
    const uint8_t* data = nullptr;  // a write's data (length bytes)
};
// True when the datagram is a private-protocol request (first byte 0xC0 or 0x40, known op, whole
// header, and for a write the whole data).
bool ParsePrivateRequest(const uint8_t* data, size_t len, PrivateRequest* out);
std::vector<uint8_t> BuildPrivateAnswer(const PrivateRequest& req, const uint8_t* data, size_t dataLen);

}  // namespace tess::gigesim
