// USB3 Vision stream leaders and trailers, and the driver's stream-read and control request
// blocks as they come back from the driver.
//
// Invariants: a parser accepts exactly the blocks long enough for its fields (else the fields it
// fills stay zero); what it read, rebuilt by the builder and parsed again, gives the same fields.
#include <vector>

#include "fuzz/fuzz.h"
#include "hal/src/u3vcodec.h"

namespace {

// Checks four fixed-layout blocks against the same input bytes, one after another and
// independently, with no state kept between calls. For each layout, fuzz::CheckLayout gets the
// minimum size, the parser, a lambda that rebuilds the block and one that compares two parsed
// records. Built serves the builders that take a whole record. Leader and trailer are then parsed
// once more directly, to check what a refused block leaves behind and when the trailer's optional
// field appears.
template <class Fields, size_t Size, class Build>
std::vector<uint8_t> Built(const Fields& fields, Build build)
{
    // The builder sees a capacity of exactly Size, and its return value becomes the length: a
    // return of 0 gives an empty vector.
    std::vector<uint8_t> out(Size);
    out.resize(build(out.data(), out.size(), fields));
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const fuzz::Exact block(data, size);
    const uint8_t* p = block.data();

    fuzz::CheckLayout<U3VLeader>(
        p, size, U3V_IMAGE_LEADER_SIZE, u3v_parse_leader,
        [](const U3VLeader& l) { return Built<U3VLeader, U3V_IMAGE_LEADER_SIZE>(l, u3v_build_leader); },
        [](const U3VLeader& a, const U3VLeader& b) {
            // Compared by field because padding bytes inside the records need not match. A field
            // missing from this list can be lost in the round trip unnoticed.
            return a.magic == b.magic && a.leaderSize == b.leaderSize && a.blockId == b.blockId &&
                   a.payloadType == b.payloadType && a.timestamp == b.timestamp && a.pixelFormat == b.pixelFormat &&
                   a.sizeX == b.sizeX && a.sizeY == b.sizeY && a.offsetX == b.offsetX && a.offsetY == b.offsetY &&
                   a.paddingX == b.paddingX;
        });
    U3VLeader leader;
    // The fields are read after a refusal on purpose: callers may rely on zeros there.
    if (!u3v_parse_leader(p, size, &leader))
        FUZZ_CHECK(leader.magic == 0 && leader.sizeX == 0 && leader.sizeY == 0 && leader.payloadType == 0);

    // Parsing needs only U3V_TRAILER_SIZE, but the rebuild gets U3V_TRAILER_CHUNK_SIZE so that a
    // trailer with a chunk layout id fits too.
    fuzz::CheckLayout<U3VTrailer>(
        p, size, U3V_TRAILER_SIZE, u3v_parse_trailer,
        [](const U3VTrailer& t) { return Built<U3VTrailer, U3V_TRAILER_CHUNK_SIZE>(t, u3v_build_trailer); },
        [](const U3VTrailer& a, const U3VTrailer& b) {
            return a.magic == b.magic && a.trailerSize == b.trailerSize && a.blockId == b.blockId &&
                   a.status == b.status && a.validPayloadSize == b.validPayloadSize && a.sizeY == b.sizeY &&
                   a.chunkLayoutId == b.chunkLayoutId && a.hasChunkLayoutId == b.hasChunkLayoutId;
        });
    U3VTrailer trailer;
    // Tested in both directions: one byte short of U3V_TRAILER_CHUNK_SIZE must parse without the
    // id, the full size with it.
    if (u3v_parse_trailer(p, size, &trailer))
        FUZZ_CHECK(trailer.hasChunkLayoutId == (size >= U3V_TRAILER_CHUNK_SIZE));
    else
        FUZZ_CHECK(trailer.validPayloadSize == 0 && trailer.status == 0 && !trailer.hasChunkLayoutId);

    fuzz::CheckLayout<U3VStreamRequestFields>(
        p, size, U3V_STREAM_REQUEST_SIZE, u3v_parse_stream_request,
        [](const U3VStreamRequestFields& f) {
            // Done by hand because this builder takes three separate values, not the record that
            // Built passes.
            std::vector<uint8_t> out(U3V_STREAM_REQUEST_SIZE);
            out.resize(u3v_build_stream_request(out.data(), out.size(), f.transferLength, f.bytesTransferred, f.bufferAddress));
            return out;
        },
        [](const U3VStreamRequestFields& a, const U3VStreamRequestFields& b) {
            // blockSize is not handed to the builder, so the two records may differ in it; the
            // second must hold the constant instead.
            return a.transferLength == b.transferLength && a.bytesTransferred == b.bytesTransferred &&
                   a.bufferAddress == b.bufferAddress && b.blockSize == U3V_STREAM_REQUEST_SIZE;
        });

    fuzz::CheckLayout<U3VControlRequestFields>(
        p, size, U3V_CONTROL_REQUEST_SIZE, u3v_parse_control_request,
        [](const U3VControlRequestFields& f) {
            return Built<U3VControlRequestFields, U3V_CONTROL_REQUEST_SIZE>(f, u3v_build_control_request);
        },
        [](const U3VControlRequestFields& a, const U3VControlRequestFields& b) {
            return a.requestType == b.requestType && a.request == b.request && a.value == b.value &&
                   a.index == b.index && a.length == b.length && a.data == b.data;
        });
    // Refused blocks return 0 as well; libFuzzer reserves -1 for inputs to keep out of the corpus.
    return 0;
}
