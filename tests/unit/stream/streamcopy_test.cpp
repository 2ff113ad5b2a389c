// The payload copy into image buffers: every byte of the range lands, none beside it, whatever the
// alignment of either side and the length (below, at and past the sizes where whole lines are
// streamed), as packets of a block land beside each other.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "hal/src/streamcopy.h"

namespace {

TEST(StreamCopy, CopiesExactlyTheRangeAtAnyAlignment)
{
    const size_t lengths[] = {0, 1, 63, 64, 65, 127, 255, 256, 257, 320, 1000, 1464, 3964, 8964};
    const size_t offsets[] = {0, 1, 15, 16, 31, 48, 63};
    std::vector<uint8_t> source(9200);
    for (size_t i = 0; i < source.size(); ++i)
        source[i] = static_cast<uint8_t>(i * 131 + 7);
    alignas(64) static uint8_t target[9400];
    for (size_t length : lengths) {
        for (size_t to : offsets) {
            for (size_t from : {size_t{0}, size_t{3}, size_t{40}}) {
                std::fill(std::begin(target), std::end(target), uint8_t{0xA5});
                StreamCopy(target + 64 + to, source.data() + from, length);
                StreamCopyFence();
                for (size_t i = 0; i < sizeof target; ++i) {
                    const bool inside = i >= 64 + to && i < 64 + to + length;
                    const uint8_t want = inside ? source[from + i - 64 - to] : uint8_t{0xA5};
                    ASSERT_EQ(target[i], want) << "length " << length << ", target offset " << to << ", source offset "
                                               << from << ", byte " << i;
                }
            }
        }
    }
}

// Packets of one block copied one after another, each sharing a cache line with the one before:
// the image is the concatenation of the payloads.
TEST(StreamCopy, NeighbouringPayloadsMakeOneImage)
{
    for (size_t payload : {size_t{1464}, size_t{3964}, size_t{8964}}) {
        std::vector<uint8_t> image(payload * 40 + 100, 0);
        std::vector<uint8_t> packet(payload);
        for (uint32_t id = 0; id < 40; ++id) {
            // Out of order, as resent packets arrive.
            const uint32_t place = (id * 17) % 40;
            for (size_t i = 0; i < payload; ++i)
                packet[i] = static_cast<uint8_t>(place * 7 + i);
            StreamCopy(image.data() + place * payload, packet.data(), payload);
        }
        StreamCopyFence();
        for (uint32_t place = 0; place < 40; ++place)
            for (size_t i = 0; i < payload; ++i)
                ASSERT_EQ(image[place * payload + i], static_cast<uint8_t>(place * 7 + i)) << payload << " " << place;
        for (size_t i = payload * 40; i < image.size(); ++i)
            ASSERT_EQ(image[i], 0);
    }
}

}  // namespace
