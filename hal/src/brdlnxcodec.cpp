/*
 * Converts between host values and the byte layouts the driver exchanges, with fixed offsets and
 * no state kept between calls. Builders fill a block that the stream passes to a control request.
 * Parsers check pointers and length before writing, so a false return leaves the outputs
 * untouched. A completion record is decoded in two steps: brdlnx_parse_receive_info copies the
 * image description out, and brdlnx_parse_image_info later decodes that copy.
 */
#include "hal/src/brdlnxcodec.h"

#include <cstring>

#include "hal/include/HalByteOrder.h"

size_t brdlnx_build_stream_params(uint8_t* out, size_t capacity, const BrdlnxStreamParams& params)
{
    if (out == nullptr || capacity < BRDLNX_PARAMS_SIZE)
        return 0;
    // Clearing first gives the gaps a defined value: byte 76, between the resend frame (14-75) and
    // the image time-out, and bytes 90-153 after the last field.
    std::memset(out, 0, BRDLNX_PARAMS_SIZE);
    hal_store_be32(out + 0, params.cameraAddress);
    hal_store_be16(out + 4, params.hostPort);
    hal_store_le32(out + 6, params.frameSize);
    hal_store_le32(out + 10, params.packetsPerImage);
    std::memcpy(out + BRDLNX_RESEND_FRAME_OFFSET, params.resendFrame.data(), BRDLNX_RESEND_FRAME_SIZE);
    hal_store_le32(out + 77, params.imageTimeoutMs);
    hal_store_le32(out + 81, params.resendTimeoutMs);
    out[85] = params.resendEnabled;
    hal_store_le32(out + 86, params.resendMaxPackets);
    return BRDLNX_PARAMS_SIZE;
}

bool brdlnx_parse_receive_info(const uint8_t* reply, size_t length, uint64_t* bufferAddress, uint32_t* status,
                               uint8_t* imageInfo)
{
    // The minimum of 136 is 12 + 124, so this one check covers all three reads below.
    // BRDLNXStream::Receive passes the byte count of the finished request, not the 200 bytes of
    // its buffer.
    if (reply == nullptr || length < BRDLNX_RECEIVE_USED)
        return false;
    if (bufferAddress != nullptr)
        *bufferAddress = hal_load_le64(reply);
    if (status != nullptr)
        *status = hal_load_le32(reply + 8);
    if (imageInfo != nullptr)
        std::memcpy(imageInfo, reply + BRDLNX_IMAGE_INFO_OFFSET, BRDLNX_IMAGE_INFO_SIZE);
    return true;
}

bool brdlnx_parse_image_info(const uint8_t* p, size_t length, BrdlnxImageInfo* info)
{
    if (p == nullptr || info == nullptr || length < BRDLNX_IMAGE_INFO_SIZE)
        return false;
    // Offsets of the completion record, less the 12 bytes ahead of img_buf_info.
    auto at = [p](size_t recordOffset) { return p + recordOffset - BRDLNX_IMAGE_INFO_OFFSET; };
    // Widening before the shift keeps the high half, since shifting a 32-bit value by 32 is
    // undefined. High 1 and low 5 give 0x100000005. Here at(88) is p + 76 and at(12) is p itself.
    info->blockId = (uint64_t{hal_load_le32(at(88))} << 32) | hal_load_le32(at(12));
    info->timestamp = hal_load_le64(at(16));
    info->payloadType = hal_load_le32(at(24));
    info->pixelFormat = hal_load_le64(at(32));
    info->width = hal_load_le32(at(40));
    info->height = hal_load_le32(at(48));
    info->offsetX = hal_load_le32(at(56));
    info->offsetY = hal_load_le32(at(60));
    info->paddingX = hal_load_le32(at(64));
    info->paddingY = hal_load_le32(at(68));
    info->payloadSize = hal_load_le32(at(72));
    info->hasChunkDataSize = hal_load_le32(at(80));
    info->chunkDataSize = hal_load_le32(at(84));
    return true;
}

bool brdlnx_parse_stream_stats(const uint8_t* p, size_t length, BrdlnxStreamStats* s)
{
    if (p == nullptr || s == nullptr || length < BRDLNX_INFO_SIZE)
        return false;
    s->at20 = hal_load_le64(p + 20);
    s->missedPackets = hal_load_le64(p + 28);
    s->corruptedPackets = hal_load_le64(p + 36);
    s->at44 = hal_load_le64(p + 44);
    s->at52 = hal_load_le32(p + 52);
    s->at56 = hal_load_le64(p + 56);
    s->at64 = hal_load_le32(p + 64);
    s->incompleteImages = hal_load_le64(p + 68);
    s->droppedImages = hal_load_le64(p + 76);
    s->at84 = hal_load_le64(p + 84);
    s->at92 = hal_load_le32(p + 92);
    // These two counters lie far behind the others; the last one ends at byte 249, within the 257
    // checked above.
    s->retransmittedPackets = hal_load_le64(p + 233);
    s->retransmitFailures = hal_load_le64(p + 241);
    return true;
}

std::array<uint8_t, BRDLNX_GIVE_BACK_SIZE> brdlnx_build_give_back(uint64_t bufferAddress)
{
    // The braces zero the array.
    std::array<uint8_t, BRDLNX_GIVE_BACK_SIZE> v{};
    hal_store_le64(v.data(), bufferAddress);
    return v;
}

std::array<uint8_t, BRDLNX_QUERY_IN_SIZE> brdlnx_build_query(uint32_t value)
{
    std::array<uint8_t, BRDLNX_QUERY_IN_SIZE> v{};
    hal_store_le32(v.data(), value);
    return v;
}

bool brdlnx_parse_query_answer(const uint8_t* reply, size_t length, uint16_t* answer)
{
    // A short reply is refused, which BRDLNXStream::Query turns into the answer 0.
    if (reply == nullptr || answer == nullptr || length < BRDLNX_QUERY_OUT_SIZE)
        return false;
    *answer = hal_load_le16(reply);
    return true;
}
