// Chunk data: the walk back from the end of a payload in GigE (network) and USB (host) byte order,
// and DSGetBufferChunkData on a delivered buffer.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "gentl/src/gentl/buffer.h"
#include "tests/unit/datastream/stream_fixture.h"

using namespace tess_test;

namespace {

// One chunk as a test states it; Payload derives the length field from the data, so a wrong length
// has to be written out as raw bytes.
struct Chunk {
    uint32_t id;
    std::vector<uint8_t> data;
};

void Put32(std::vector<uint8_t>& out, uint32_t value, bool bigEndian) {
    // The shift runs 24, 16, 8, 0 for big-endian and 0, 8, 16, 24 otherwise, so the result does
    // not depend on the host.
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8_t>(value >> (bigEndian ? 24 - 8 * i : 8 * i)));
}

// Each chunk: its data, then its id and its length.
std::vector<uint8_t> Payload(const std::vector<Chunk>& chunks, bool bigEndian) {
    // Chunk 7 with data 1, 2, 3, 4 in big-endian order gives 12 bytes: 1 2 3 4, 0 0 0 7, 0 0 0 4.
    // The length counts the data only, not the 8 bytes of id and length.
    std::vector<uint8_t> out;
    for (const Chunk& c : chunks) {
        out.insert(out.end(), c.data.begin(), c.data.end());
        Put32(out, c.id, bigEndian);
        Put32(out, static_cast<uint32_t>(c.data.size()), bigEndian);
    }
    return out;
}

// A buffer over exactly the given bytes (so that a read before or past them is caught), described
// as a transport would: filled to sizeFilled, or with a chunk data size when one is given.
struct ChunkBuffer {
    ChunkBuffer(const std::vector<uint8_t>& bytes, uint64_t filled, uint32_t chunkDataSize = 0)
        : memory(new uint8_t[bytes.size() ? bytes.size() : 1]),
          buffer(memory.get(), bytes.size(), nullptr, 0) {
        std::copy(bytes.begin(), bytes.end(), memory.get());
        // The buffer takes its filled state from a transport record, the way a delivered one does,
        // rather than being set directly.
        HALBuffer record;
        record.payloadSize = filled;
        record.bytesReceived = static_cast<uint32_t>(filled);
        record.chunkDataSize = chunkDataSize;
        // A chunkDataSize of 0 means that the record carries none, and the filled size then bounds
        // the walk.
        record.hasChunkDataSize = chunkDataSize != 0;
        TestTransport().UpdateBufferFromHal(buffer, record);
    }
    // Must stay declared before buffer: members are initialized in declaration order, and buffer
    // is built from memory.get().
    std::unique_ptr<uint8_t[]> memory;
    GenTL::Buffer buffer;
};

} // namespace

TEST(Chunks, WalkCases) {
    const std::vector<uint8_t> sixteen{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    std::vector<Chunk> sixty;
    // Each of these chunks takes 4 + 8 = 12 bytes, so chunk i starts at offset 12 * i.
    for (uint32_t i = 0; i < 60; ++i)
        sixty.push_back({i, {uint8_t(i), uint8_t(i), uint8_t(i), uint8_t(i)}});
    // Two stray bytes ahead of a valid chunk. The walk finds chunk 7, then has 2 bytes left, too
    // few for another trailer, and the whole call fails.
    std::vector<uint8_t> prefixed{0xAA, 0xBB};
    const auto tail = Payload({{7, {1, 2, 3, 4}}}, true);
    prefixed.insert(prefixed.end(), tail.begin(), tail.end());

    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        // The order in which the walk reads the trailers, chosen apart from the order in which the
        // bytes were built. Length 16 written big-endian reads as 0x10000000 the other way and is
        // refused as too long.
        bool bigEndian;
        int64_t filled; // -1: the whole payload
        // When nonzero it takes precedence over filled: with filled 100 and a chunk size of 12,
        // the 12-byte payload is walked in full, while a filled size of 13 alone is refused.
        uint32_t chunkDataSize;
        int32_t result;
        // Expected id, offset and length, starting from the end of the payload. With 8 and 4 data
        // bytes the payload is 28 long: the last trailer is at 20, its data at 16, and the walk
        // goes on from 16 to the chunk at 0.
        std::vector<S_SINGLE_CHUNK_DATA> entries;
    } cases[] = {
        {"one GigE chunk", Payload({{0x0A, sixteen}}, true), true, -1, 0, 0, {{10, 0, 16}}},
        {"the same bytes in host order", Payload({{0x0A, sixteen}}, true), false, -1, 0, GC_ERR_INVALID_BUFFER, {}},
        {"one USB chunk", Payload({{0x0A, sixteen}}, false), false, -1, 0, 0, {{10, 0, 16}}},
        {"last chunk first", Payload({{1, {9, 9, 9, 9, 9, 9, 9, 9}}, {2, {8, 8, 8, 8}}}, true), true, -1, 0, 0,
         {{2, 16, 4}, {1, 0, 8}}},
        {"chunk data size bounds the region", Payload({{3, {5, 5, 5, 5}}}, false), false, 100, 12, 0, {{3, 0, 4}}},
        {"region longer than the buffer", Payload({{3, {5, 5, 5, 5}}}, false), false, 13, 0, GC_ERR_INVALID_BUFFER, {}},
        {"empty region", Payload({{3, {5, 5, 5, 5}}}, false), false, 0, 0, GC_ERR_INVALID_BUFFER, {}},
        {"chunk of length 0", Payload({{3, {}}}, true), true, -1, 0, GC_ERR_INVALID_BUFFER, {}},
        {"chunk longer than the bytes before it", {0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 9}, true, -1, 0,
         GC_ERR_INVALID_BUFFER, {}},
        {"fewer than 8 bytes before the next trailer", prefixed, true, -1, 0, GC_ERR_INVALID_BUFFER, {}},
        {"region shorter than one trailer", {0, 0, 0, 1}, true, -1, 0, GC_ERR_INVALID_BUFFER, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChunkBuffer b(c.bytes, c.filled < 0 ? c.bytes.size() : uint64_t(c.filled), c.chunkDataSize);
        // Filled with 99 so that entries zeroed by the call can be told from entries it never
        // touched.
        std::vector<S_SINGLE_CHUNK_DATA> entries(50, S_SINGLE_CHUNK_DATA{99, 99, 99});
        // Holds the capacity on the way in and the number of chunks found on the way out.
        size_t count = entries.size();
        EXPECT_EQ(DataStream::GetChunks(b.buffer, entries.data(), count, c.bigEndian), c.result);
        // After a failure only the result is checked; count and entries are left out of the
        // comparison.
        if (c.result != 0)
            continue;
        ASSERT_EQ(count, c.entries.size());
        for (size_t i = 0; i < count; ++i) {
            EXPECT_EQ(entries[i].ChunkID, c.entries[i].ChunkID) << i;
            EXPECT_EQ(entries[i].ChunkOffset, c.entries[i].ChunkOffset) << i;
            EXPECT_EQ(entries[i].ChunkLength, c.entries[i].ChunkLength) << i;
        }
        EXPECT_EQ(entries[count].ChunkID, 0u); // the entries offered beyond those found are zero
    }

    // Sixty chunks: the fifty nearest the end.
    ChunkBuffer many(Payload(sixty, false), Payload(sixty, false).size());
    std::vector<S_SINGLE_CHUNK_DATA> entries(50);
    size_t count = entries.size();
    // Running out of entries is no error here: the walk stops after fifty and the ten chunks at
    // the front go unreported. Ids 59 down to 10 fit, and chunk 10 starts at 10 * 12 = 120.
    ASSERT_EQ(DataStream::GetChunks(many.buffer, entries.data(), count, false), 0);
    ASSERT_EQ(count, 50u);
    EXPECT_EQ(entries.front().ChunkID, 59u);
    EXPECT_EQ(entries.back().ChunkID, 10u);
    EXPECT_EQ(entries.back().ChunkOffset, 10 * 12);
}

TEST_F(Stream, ChunkDataOfADeliveredGigEBuffer) {
    // The fixture has already set up a stream by now, so that one is taken down before another
    // with the other byte order replaces it.
    TearDown();
    Make(true); // chunk trailers in network byte order
    const auto payload = Payload({{0x11, {1, 2, 3, 4, 5, 6, 7, 8}}, {0x22, {9, 9, 9, 9}}}, true);
    auto buffers = AllocQueued(1, 256);
    // The payload is captured by value, so the callback has its own copy when the transport calls
    // it.
    stream->SetDecorate([payload](HALBuffer& r, uint64_t) {
        std::copy(payload.begin(), payload.end(), static_cast<uint8_t*>(r.memory));
        // Both sizes are set to the payload's 28 bytes, not the buffer's 256: the walk starts at
        // the end of the filled part, so the last trailer must end exactly there.
        r.payloadSize = payload.size();
        r.bytesReceived = static_cast<uint32_t>(payload.size());
    });
    ASSERT_EQ(DSStartAcquisition(ds, 0, 0), GC_ERR_SUCCESS);
    stream->Produce(1);
    ASSERT_TRUE(stream->WaitCompletions(1));

    size_t count = 0;
    // Without an entry array the call only reports how many chunks there are.
    ASSERT_EQ(DSGetBufferChunkData(ds, buffers[0], nullptr, &count), GC_ERR_SUCCESS);
    EXPECT_EQ(count, 2u);
    S_SINGLE_CHUNK_DATA entries[2] = {};
    // One entry for two chunks is refused and count stays 1, unlike GetChunks above, which fills
    // what fits and succeeds.
    count = 1;
    EXPECT_EQ(DSGetBufferChunkData(ds, buffers[0], entries, &count), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(count, 1u);
    count = 2;
    ASSERT_EQ(DSGetBufferChunkData(ds, buffers[0], entries, &count), GC_ERR_SUCCESS);
    EXPECT_EQ(entries[0].ChunkID, 0x22u);
    // Chunk 0x11 takes 8 + 8 = 16 bytes, so the data of 0x22 begins at 16; being last in the
    // payload, it is listed first.
    EXPECT_EQ(entries[0].ChunkOffset, 16);
    EXPECT_EQ(entries[0].ChunkLength, 4u);
    EXPECT_EQ(entries[1].ChunkID, 0x11u);
    EXPECT_EQ(entries[1].ChunkOffset, 0);
    EXPECT_EQ(entries[1].ChunkLength, 8u);

    // A buffer that was never filled has no region: the call fails and changes nothing.
    BUFFER_HANDLE empty = Alloc(64);
    count = 7;
    EXPECT_EQ(DSGetBufferChunkData(ds, empty, entries, &count), GC_ERR_INVALID_BUFFER);
    EXPECT_EQ(count, 7u);
}
