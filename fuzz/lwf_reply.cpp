// The GigE filter driver's answers: the completion record of a finished image with its image
// description, the statistics block and the query answer.
//
// Invariants: a parser accepts exactly the blocks long enough for what it reads; the image
// description handed on is the record's bytes 12 to 135, and parsing it from there gives the
// same fields as parsing it from a copy.
#include <cstring>

#include "fuzz/fuzz.h"
#include "hal/src/brdlnxcodec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const fuzz::Exact reply(data, size);
    const uint8_t* p = reply.data();

    uint64_t address = 0;
    uint32_t status = 0;
    uint8_t imageInfo[BRDLNX_IMAGE_INFO_SIZE] = {};
    const bool received = brdlnx_parse_receive_info(p, size, &address, &status, imageInfo);
    FUZZ_CHECK(received == (size >= BRDLNX_RECEIVE_USED));
    if (received) {
        FUZZ_CHECK(std::memcmp(imageInfo, p + BRDLNX_IMAGE_INFO_OFFSET, BRDLNX_IMAGE_INFO_SIZE) == 0);
        BrdlnxImageInfo a;
        BrdlnxImageInfo b;
        FUZZ_CHECK(brdlnx_parse_image_info(imageInfo, sizeof imageInfo, &a));
        FUZZ_CHECK(brdlnx_parse_image_info(p + BRDLNX_IMAGE_INFO_OFFSET, size - BRDLNX_IMAGE_INFO_OFFSET, &b));
        FUZZ_CHECK(a.blockId == b.blockId && a.timestamp == b.timestamp && a.payloadType == b.payloadType &&
                   a.pixelFormat == b.pixelFormat && a.width == b.width && a.height == b.height &&
                   a.payloadSize == b.payloadSize && a.chunkDataSize == b.chunkDataSize &&
                   a.hasChunkDataSize == b.hasChunkDataSize);
    }

    BrdlnxImageInfo info;
    FUZZ_CHECK(brdlnx_parse_image_info(p, size, &info) == (size >= BRDLNX_IMAGE_INFO_SIZE));

    BrdlnxStreamStats stats;
    FUZZ_CHECK(brdlnx_parse_stream_stats(p, size, &stats) == (size >= BRDLNX_INFO_SIZE));

    uint16_t answer = 0;
    const bool answered = brdlnx_parse_query_answer(p, size, &answer);
    FUZZ_CHECK(answered == (size >= BRDLNX_QUERY_OUT_SIZE));
    if (answered)
        FUZZ_CHECK(answer == (p[0] | (p[1] << 8)));
    return 0;
}
