// HAL utilities that need no host services.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "hal/include/HalUtilities.h"

namespace {

TEST(HalUtilities, RoundUpToPacketSize)
{
    struct Case {
        uint32_t image, packet;
        uint64_t rounded;
    };
    const Case cases[] = {
        {1000, 1024, 1024},
        {2048, 1024, 2048},
        {2049, 1024, 3072},
        {1, 1, 1},
        {0, 1024, 0},
        {7, 3, 9},
        // Near the top of 32 bits the sum image + packet - 1 would wrap.
        {0xFFFFFFFFu, 1024, 0x100000000ull},
        {0xFFFFFC01u, 0x80000000u, 0x100000000ull},
        {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFull},
        // No multiples of 0: the size stays as it was, never a division by zero.
        {4096, 0, 4096},
    };
    for (const Case& c : cases)
        EXPECT_EQ(RoundUpToPacketSize(c.image, c.packet), c.rounded) << c.image << " / " << c.packet;
}

TEST(HalUtilities, ReportIncompatibleDriver)
{
    std::string text = "old";
    ReportIncompatibleDriver(&text, "Quillory");
    EXPECT_EQ(text, "Please contact Quillory support for an updated driver");
    ReportIncompatibleDriver(&text, "");
    EXPECT_EQ(text, "Please contact vendor support for an updated driver");
    ReportIncompatibleDriver(&text, nullptr);
    EXPECT_EQ(text, "Please contact vendor support for an updated driver");
}

// The size protocol reports the size the text needs, terminator included, so that a caller that
// allocates what it was told can take the whole text.
TEST(HalUtilities, TextSizeProtocol)
{
    const std::string text = "Linux";
    size_t capacity = 0;
    EXPECT_EQ(HalCopyText(text, nullptr, &capacity), HAL_OK);
    EXPECT_EQ(capacity, 6u);

    char buf[16];
    std::memset(buf, 'x', sizeof buf);
    capacity = text.size();  // room for the letters, not the terminator
    EXPECT_EQ(HalCopyText(text, buf, &capacity), HAL_BUFFER_TOO_SMALL);
    EXPECT_EQ(capacity, 6u);
    EXPECT_EQ(buf[0], 'x');

    // The size it reported is enough.
    EXPECT_EQ(HalCopyText(text, buf, &capacity), HAL_OK);
    EXPECT_STREQ(buf, "Linux");
    EXPECT_EQ(buf[6], 'x');
    EXPECT_EQ(capacity, 6u);

    EXPECT_EQ(HalCopyText(text, buf, nullptr), HAL_INVALID_ARGUMENT);
}

}  // namespace
