// The request blocks of the GigE filter driver: the configuration block a stream is opened with,
// the completion record of a finished image, the statistics block, and the small values of the
// give-back and query requests. Plain builders and parsers, no I/O.
//
// Numbers are little-endian except the camera address and the stream port at the start of the
// configuration block, which travel in network order. A parser takes (buffer, length) and reads
// nothing past length.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// Driver request codes.
constexpr uint32_t BRDLNX_IOCTL_CONFIGURE = 0x222000;   // in: configuration block
constexpr uint32_t BRDLNX_IOCTL_READ_INFO = 0x222004;   // out: information block
constexpr uint32_t BRDLNX_IOCTL_HAND_OVER = 0x22200A;   // out: the image buffer itself (overlapped)
constexpr uint32_t BRDLNX_IOCTL_RECEIVE = 0x22200C;     // out: completion record (overlapped)
constexpr uint32_t BRDLNX_IOCTL_GIVE_BACK = 0x222010;   // in: the buffer's address
constexpr uint32_t BRDLNX_IOCTL_QUERY = 0x222014;       // in: 4 bytes, out: 2 bytes
constexpr uint32_t BRDLNX_IOCTL_STATISTICS = 0x222018;  // out: statistics block
constexpr uint32_t BRDLNX_IOCTL_STOP = 0x222040;        // no data

constexpr size_t BRDLNX_PARAMS_SIZE = 154;
constexpr size_t BRDLNX_RESEND_FRAME_OFFSET = 14;
constexpr size_t BRDLNX_RESEND_FRAME_SIZE = 62;
constexpr size_t BRDLNX_RECEIVE_REPLY_SIZE = 200;
constexpr size_t BRDLNX_RECEIVE_USED = 136;      // the bytes of a completion record that are read
constexpr size_t BRDLNX_IMAGE_INFO_OFFSET = 12;  // where img_buf_info starts in the completion record
constexpr size_t BRDLNX_IMAGE_INFO_SIZE = 124;
constexpr size_t BRDLNX_INFO_SIZE = 257;         // information and statistics blocks
constexpr size_t BRDLNX_GIVE_BACK_SIZE = 8;
constexpr size_t BRDLNX_QUERY_IN_SIZE = 4;
constexpr size_t BRDLNX_QUERY_OUT_SIZE = 2;

// Image status of a completion record.
enum BrdlnxImageStatus : uint32_t {
    BRDLNX_IMAGE_OK = 0,
    BRDLNX_IMAGE_INSUFFICIENT_SIZE = 1,
    BRDLNX_IMAGE_MISSING_PACKETS = 2,
    BRDLNX_IMAGE_BAD_LEADER_SIZE = 3,
    BRDLNX_IMAGE_BAD_TRAILER = 4,
    BRDLNX_IMAGE_BAD_PACKET_ID = 5,
    BRDLNX_IMAGE_NO_LEADER = 7,
    BRDLNX_IMAGE_NO_TRAILER = 8,
    BRDLNX_IMAGE_UNSUPPORTED_PAYLOAD = 9,
};

// The configuration block, host order.
struct BrdlnxStreamParams {
    uint32_t cameraAddress = 0;  // host order; written most significant byte first
    uint16_t hostPort = 0;       // host order; written most significant byte first
    uint32_t frameSize = 0;      // packet size + 14
    uint32_t packetsPerImage = 0;
    std::array<uint8_t, BRDLNX_RESEND_FRAME_SIZE> resendFrame{};  // raw packet-resend frame template
    uint32_t imageTimeoutMs = 0;
    uint32_t resendTimeoutMs = 0;
    uint8_t resendEnabled = 0;
    uint32_t resendMaxPackets = 0;
};

// The image description of a finished image (img_buf_info), host order.
struct BrdlnxImageInfo {
    uint64_t blockId = 0;  // high half and low half joined
    uint64_t timestamp = 0;
    uint32_t payloadType = 0;
    uint64_t pixelFormat = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t offsetX = 0;
    uint32_t offsetY = 0;
    uint32_t paddingX = 0;
    uint32_t paddingY = 0;
    uint32_t payloadSize = 0;
    uint32_t hasChunkDataSize = 0;
    uint32_t chunkDataSize = 0;
};

// The fields of the statistics block that are read, host order.
struct BrdlnxStreamStats {
    uint64_t at20 = 0;
    uint64_t missedPackets = 0;     // byte 28
    uint64_t corruptedPackets = 0;  // byte 36
    uint64_t at44 = 0;
    uint32_t at52 = 0;
    uint64_t at56 = 0;
    uint32_t at64 = 0;
    uint64_t incompleteImages = 0;  // byte 68: missing leader or trailer
    uint64_t droppedImages = 0;     // byte 76: the driver ran out of buffers
    uint64_t at84 = 0;
    uint32_t at92 = 0;
    uint64_t retransmittedPackets = 0;  // byte 233
    uint64_t retransmitFailures = 0;    // byte 241
};

// Writes the 154-byte configuration block (bytes not named in BrdlnxStreamParams are 0) and returns
// BRDLNX_PARAMS_SIZE, or 0 when capacity is smaller.
size_t brdlnx_build_stream_params(uint8_t* out, size_t capacity, const BrdlnxStreamParams& params);

// Splits a completion record into the buffer address, the image status and img_buf_info (bytes
// 12-135). False when fewer than BRDLNX_RECEIVE_USED bytes arrived.
bool brdlnx_parse_receive_info(const uint8_t* reply, size_t length, uint64_t* bufferAddress, uint32_t* status,
                               uint8_t* imageInfo /* BRDLNX_IMAGE_INFO_SIZE bytes */);

// Reads img_buf_info; false when length is smaller than BRDLNX_IMAGE_INFO_SIZE.
bool brdlnx_parse_image_info(const uint8_t* imageInfo, size_t length, BrdlnxImageInfo* info);

// Reads the statistics block; false when length is smaller than BRDLNX_INFO_SIZE.
bool brdlnx_parse_stream_stats(const uint8_t* block, size_t length, BrdlnxStreamStats* stats);

// The 8-byte value of the give-back request.
std::array<uint8_t, BRDLNX_GIVE_BACK_SIZE> brdlnx_build_give_back(uint64_t bufferAddress);
// The 4-byte input and the 2-byte answer of the query request.
std::array<uint8_t, BRDLNX_QUERY_IN_SIZE> brdlnx_build_query(uint32_t value);
bool brdlnx_parse_query_answer(const uint8_t* reply, size_t length, uint16_t* answer);
