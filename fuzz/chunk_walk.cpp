// The chunk walk of a delivered buffer: from the end of the payload (or of the chunk data size a
// transport reports) back to its start, each chunk being its data, a 32-bit id and a 32-bit
// length, in network order (GigE) or host order (USB).
//
// Input: a flag byte (bit 0 network order, bit 1 a chunk data size is reported), the reported
// size or filled size (32 bits), the room for entries, then the buffer's bytes.
//
// Invariants: on success the chunks found fit the room, lie inside the region one after the
// other from its end back, each with the id and length that its eight trailing bytes hold; a
// region larger than the buffer or empty is refused; nothing outside the buffer is read.
#include <memory>
#include <vector>

#include "fuzz/fuzz.h"
#include "gentl/src/gentl/errordata.h"
#include "gentl/src/gentl/buffer.h"
#include "hal/src/byteorder.h"
#include "tests/unit/datastream/test_transport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The error records of the calls before go, as each export clears them.
    GenTL::ClearLastError();
    fuzz::Input in(data, size);
    const uint8_t flags = in.U8();
    const bool bigEndian = (flags & 1) != 0;
    const uint32_t reported = in.U32();
    const size_t room = in.U8() % 70;
    size_t n = 0;
    const uint8_t* bytes = in.Rest(&n);
    const fuzz::Exact memory(bytes, n);

    static tess_test::TestTransport transport;
    GenTL::Buffer buffer(memory.data(), n, nullptr, 0);
    HALBuffer record;
    record.payloadSize = (flags & 2) ? n : reported;
    record.bytesReceived = static_cast<uint32_t>(record.payloadSize);
    record.hasChunkDataSize = (flags & 2) ? 1 : 0;
    record.chunkDataSize = (flags & 2) ? reported : 0;
    transport.UpdateBufferFromHal(buffer, record);

    std::vector<GenTL::S_SINGLE_CHUNK_DATA> entries(room + 1, GenTL::S_SINGLE_CHUNK_DATA{7, 7, 7});
    size_t count = room;
    const int32_t result = GenTL::DataStream::GetChunks(buffer, entries.data(), count, bigEndian);
    const uint64_t region = (flags & 2) ? reported : record.payloadSize;
    FUZZ_CHECK(entries[room].ChunkID == 7 && entries[room].ChunkOffset == 7);  // nothing past the room
    if (region > n || region == 0) {
        FUZZ_CHECK(result != GenTL::GC_ERR_SUCCESS);
        return 0;
    }
    if (result != GenTL::GC_ERR_SUCCESS)
        return 0;
    FUZZ_CHECK(count <= room);
    uint64_t end = region;
    const uint8_t* p = memory.data();
    for (size_t i = 0; i < count; ++i) {
        const GenTL::S_SINGLE_CHUNK_DATA& e = entries[i];
        FUZZ_CHECK(e.ChunkOffset >= 0 && e.ChunkLength > 0);
        const uint64_t offset = static_cast<uint64_t>(e.ChunkOffset);
        FUZZ_CHECK(offset + e.ChunkLength + 8 == end);
        const uint8_t* trailer = p + offset + e.ChunkLength;
        const uint32_t id = bigEndian ? hal_load_be32(trailer) : hal_load_le32(trailer);
        const uint32_t length = bigEndian ? hal_load_be32(trailer + 4) : hal_load_le32(trailer + 4);
        FUZZ_CHECK(e.ChunkID == id && e.ChunkLength == length);
        end = offset;
    }
    // The walk ends at the start of the region, or where the room ran out.
    FUZZ_CHECK(end == 0 || count == room);
    return 0;
}
