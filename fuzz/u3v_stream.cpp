// USB3 Vision stream leaders and trailers, and the driver's stream-read and control request
// blocks as they come back from the driver.
//
// Invariants: a parser accepts only a block long enough for its fields (else all fields stay
// zero); what it read, rebuilt by the builder and parsed again, gives the same fields.
#include "fuzz/fuzz.h"
#include "hal/src/u3vcodec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const fuzz::Exact block(data, size);
    const uint8_t* p = block.data();
    uint8_t out[64] = {};

    U3VLeader leader;
    if (u3v_parse_leader(p, size, &leader)) {
        FUZZ_CHECK(size >= U3V_IMAGE_LEADER_SIZE);
        FUZZ_CHECK(u3v_build_leader(out, sizeof out, leader) == U3V_IMAGE_LEADER_SIZE);
        U3VLeader again;
        FUZZ_CHECK(u3v_parse_leader(out, U3V_IMAGE_LEADER_SIZE, &again));
        FUZZ_CHECK(again.magic == leader.magic && again.leaderSize == leader.leaderSize &&
                   again.blockId == leader.blockId && again.payloadType == leader.payloadType &&
                   again.timestamp == leader.timestamp && again.pixelFormat == leader.pixelFormat &&
                   again.sizeX == leader.sizeX && again.sizeY == leader.sizeY && again.offsetX == leader.offsetX &&
                   again.offsetY == leader.offsetY && again.paddingX == leader.paddingX);
    } else {
        FUZZ_CHECK(size < U3V_IMAGE_LEADER_SIZE);
        FUZZ_CHECK(leader.magic == 0 && leader.sizeX == 0 && leader.sizeY == 0 && leader.payloadType == 0);
    }

    U3VTrailer trailer;
    if (u3v_parse_trailer(p, size, &trailer)) {
        FUZZ_CHECK(size >= U3V_TRAILER_SIZE);
        FUZZ_CHECK(trailer.hasChunkLayoutId == (size >= U3V_TRAILER_CHUNK_SIZE));
        const size_t n = u3v_build_trailer(out, sizeof out, trailer);
        FUZZ_CHECK(n == (trailer.hasChunkLayoutId ? U3V_TRAILER_CHUNK_SIZE : U3V_TRAILER_SIZE));
        U3VTrailer again;
        FUZZ_CHECK(u3v_parse_trailer(out, n, &again));
        FUZZ_CHECK(again.magic == trailer.magic && again.trailerSize == trailer.trailerSize &&
                   again.blockId == trailer.blockId && again.status == trailer.status &&
                   again.validPayloadSize == trailer.validPayloadSize && again.sizeY == trailer.sizeY &&
                   again.chunkLayoutId == trailer.chunkLayoutId && again.hasChunkLayoutId == trailer.hasChunkLayoutId);
    } else {
        FUZZ_CHECK(size < U3V_TRAILER_SIZE);
        FUZZ_CHECK(trailer.validPayloadSize == 0 && trailer.status == 0 && !trailer.hasChunkLayoutId);
    }

    U3VStreamRequestFields read;
    if (u3v_parse_stream_request(p, size, &read)) {
        FUZZ_CHECK(size >= U3V_STREAM_REQUEST_SIZE);
        FUZZ_CHECK(u3v_build_stream_request(out, sizeof out, read.transferLength, read.bytesTransferred,
                                            read.bufferAddress) == U3V_STREAM_REQUEST_SIZE);
        U3VStreamRequestFields again;
        FUZZ_CHECK(u3v_parse_stream_request(out, U3V_STREAM_REQUEST_SIZE, &again));
        FUZZ_CHECK(again.transferLength == read.transferLength && again.bytesTransferred == read.bytesTransferred &&
                   again.bufferAddress == read.bufferAddress && again.blockSize == U3V_STREAM_REQUEST_SIZE);
    } else {
        FUZZ_CHECK(size < U3V_STREAM_REQUEST_SIZE);
    }

    U3VControlRequestFields control;
    if (u3v_parse_control_request(p, size, &control)) {
        FUZZ_CHECK(size >= U3V_CONTROL_REQUEST_SIZE);
        FUZZ_CHECK(u3v_build_control_request(out, sizeof out, control) == U3V_CONTROL_REQUEST_SIZE);
        U3VControlRequestFields again;
        FUZZ_CHECK(u3v_parse_control_request(out, U3V_CONTROL_REQUEST_SIZE, &again));
        FUZZ_CHECK(again.requestType == control.requestType && again.request == control.request &&
                   again.value == control.value && again.index == control.index && again.length == control.length &&
                   again.data == control.data);
    } else {
        FUZZ_CHECK(size < U3V_CONTROL_REQUEST_SIZE);
    }
    return 0;
}
