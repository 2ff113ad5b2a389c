// One GVSP packet: the header (standard and extended ids), and the leader and trailer behind it.
//
// Invariants: a parser accepts only what holds its fields; the header size is what the format
// byte says and lies inside the packet; a parsed header, leader or trailer written again by the
// builders and parsed once more gives the same fields.
#include <vector>

#include "fuzz/fuzz.h"
#include "hal/src/gvspcodec.h"

namespace {

// Takes in headerSize and extended, so a rebuild that switched between the standard and the
// extended form fails even when the ids survive.
bool SameHeader(const GvspHeader& a, const GvspHeader& b)
{
    return a.status == b.status && a.blockId == b.blockId && a.format == b.format && a.packetId == b.packetId &&
           a.extended == b.extended && a.flags == b.flags && a.headerSize == b.headerSize;
}

// payloadType is compared whole, including bits outside GVSP_PAYLOAD_TYPE_MASK, so a rebuild may
// not drop them.
bool SameImageLeader(const GvspLeader& a, const GvspLeader& b)
{
    return a.payloadType == b.payloadType && a.timestamp == b.timestamp && a.pixelFormat == b.pixelFormat &&
           a.width == b.width && a.height == b.height && a.offsetX == b.offsetX && a.offsetY == b.offsetY &&
           a.paddingX == b.paddingX && a.paddingY == b.paddingY && a.hasImage == b.hasImage;
}

}  // namespace

// The header is parsed first because its size and format decide where the body starts and which
// branch reads it. A refused part ends the run, but only after its length has shown that the
// refusal was allowed.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const fuzz::Exact packet(data, size);
    GvspHeader h{};
    if (gvsp_parse_header(packet.data(), size, &h) != GVSP_PARSE_OK) {
        // The form is unknown when parsing fails, so the larger header size is the bound: a packet
        // at least that long has to parse.
        FUZZ_CHECK(size < GVSP_EXTENDED_HEADER_SIZE);
        return 0;
    }
    FUZZ_CHECK(h.headerSize == (h.extended ? GVSP_EXTENDED_HEADER_SIZE : GVSP_HEADER_SIZE));
    // Must hold before bodyLength is computed below, as the unsigned subtraction would wrap to a
    // huge length.
    FUZZ_CHECK(h.headerSize <= size);
    FUZZ_CHECK(h.format <= 0x0F);
    if (!h.extended) {
        // A standard header carries a 16-bit block id and a 24-bit packet id, and has no flags to
        // report.
        FUZZ_CHECK(h.blockId <= 0xFFFF && h.packetId <= 0xFFFFFF && h.flags == 0);
    }

    uint8_t header[GVSP_EXTENDED_HEADER_SIZE] = {};
    FUZZ_CHECK(gvsp_build_header(header, sizeof header, h) == h.headerSize);
    GvspHeader again{};
    // Only h.headerSize bytes are offered, not the whole array, so a standard header has to parse
    // from its own length alone.
    FUZZ_CHECK(gvsp_parse_header(header, h.headerSize, &again) == GVSP_PARSE_OK);
    FUZZ_CHECK(SameHeader(h, again));

    const uint8_t* body = packet.data() + h.headerSize;
    const size_t bodyLength = size - h.headerSize;
    // Room for the larger header and 64 bytes behind it, which is why the payload branch cuts its
    // data at 64.
    std::vector<uint8_t> rebuilt(GVSP_EXTENDED_HEADER_SIZE + 64);

    if (h.format == GVSP_FORMAT_LEADER) {
        GvspLeader leader{};
        if (gvsp_parse_leader(body, bodyLength, &leader) != GVSP_PARSE_OK) {
            // A body shorter than an image leader may still be accepted for another payload type;
            // one of full length may not be refused.
            FUZZ_CHECK(bodyLength < GVSP_LEADER_IMAGE_SIZE);
            return 0;
        }
        if (leader.hasImage) {
            FUZZ_CHECK(bodyLength >= GVSP_LEADER_IMAGE_SIZE);
            FUZZ_CHECK((leader.payloadType & GVSP_PAYLOAD_TYPE_MASK) == GVSP_PAYLOAD_IMAGE);
            const size_t n = gvsp_build_image_leader(rebuilt.data(), rebuilt.size(), h.status, h.blockId, h.extended, leader);
            FUZZ_CHECK(n == h.headerSize + GVSP_LEADER_IMAGE_SIZE);
            GvspHeader rh{};
            GvspLeader rl{};
            FUZZ_CHECK(gvsp_parse_header(rebuilt.data(), n, &rh) == GVSP_PARSE_OK);
            FUZZ_CHECK(gvsp_parse_leader(rebuilt.data() + rh.headerSize, n - rh.headerSize, &rl) == GVSP_PARSE_OK);
            FUZZ_CHECK(SameImageLeader(leader, rl));
            // The leader builder takes no packet id, so the rebuilt one is 0 whatever h.packetId
            // was.
            FUZZ_CHECK(rh.blockId == h.blockId && rh.status == h.status && rh.packetId == 0);
        } else {
            FUZZ_CHECK(leader.width == 0 && leader.height == 0 && leader.pixelFormat == 0);
        }
    } else if (h.format == GVSP_FORMAT_TRAILER) {
        GvspTrailer trailer{};
        if (gvsp_parse_trailer(body, bodyLength, &trailer) != GVSP_PARSE_OK) {
            FUZZ_CHECK(bodyLength < GVSP_TRAILER_COMMON_SIZE);
            return 0;
        }
        // These run one way: a flag demands the length, but a long body need not set either flag.
        FUZZ_CHECK(!trailer.hasSizeY || bodyLength >= GVSP_TRAILER_IMAGE_SIZE);
        FUZZ_CHECK(!trailer.hasChunk || bodyLength >= GVSP_TRAILER_CHUNK_SIZE);
        const size_t n = gvsp_build_image_trailer(rebuilt.data(), rebuilt.size(), h.status, h.blockId, h.packetId,
                                                  h.extended, trailer);
        // A lower bound, since the length may grow with the trailer's optional fields.
        FUZZ_CHECK(n >= h.headerSize + GVSP_TRAILER_IMAGE_SIZE);
        GvspHeader rh{};
        GvspTrailer rt{};
        FUZZ_CHECK(gvsp_parse_header(rebuilt.data(), n, &rh) == GVSP_PARSE_OK);
        FUZZ_CHECK(gvsp_parse_trailer(rebuilt.data() + rh.headerSize, n - rh.headerSize, &rt) == GVSP_PARSE_OK);
        FUZZ_CHECK(rt.payloadType == trailer.payloadType && rt.hasChunk == trailer.hasChunk &&
                   rt.chunkDataLength == trailer.chunkDataLength && rt.chunkLayoutId == trailer.chunkLayoutId);
        // The rebuilt trailer has at least image size even when the parsed one was shorter and had
        // no sizeY, so the field is compared only if it was there.
        if (trailer.hasSizeY)
            FUZZ_CHECK(rt.hasSizeY && rt.sizeY == trailer.sizeY);
        FUZZ_CHECK(rh.packetId == h.packetId && rh.blockId == h.blockId);
    } else if (h.format == GVSP_FORMAT_PAYLOAD) {
        // A body of 100 bytes gives headerSize + 64, one of 10 gives headerSize + 10, and an empty
        // one the header alone.
        const size_t n = gvsp_build_payload(rebuilt.data(), rebuilt.size(), h.status, h.blockId, h.packetId, h.extended,
                                            body, bodyLength < 64 ? bodyLength : 64);
        FUZZ_CHECK(n == h.headerSize + (bodyLength < 64 ? bodyLength : 64));
        GvspHeader rh{};
        FUZZ_CHECK(gvsp_parse_header(rebuilt.data(), n, &rh) == GVSP_PARSE_OK);
        FUZZ_CHECK(rh.packetId == h.packetId && rh.blockId == h.blockId && rh.format == GVSP_FORMAT_PAYLOAD);
    }
    // Formats other than leader, trailer and payload arrive here with just their header round trip
    // checked.
    return 0;
}
