// 1394 request blocks and notice texts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "hal/src/1394codec.h"

namespace {

TEST(Fw1394Codec, VirtualDeviceRequestLayout)
{
    const std::vector<uint8_t> block = Fw1394BuildVirtualDeviceRequest(2, 0x0102030405060708ull);
    const std::string id = "1394_KDX_VIRTUAL_DEVICE";
    ASSERT_EQ(block.size(), 32 + id.size());
    const std::vector<uint8_t> head = {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                       8, 7, 6, 5, 4, 3, 2, 1};
    EXPECT_EQ(std::vector<uint8_t>(block.begin(), block.begin() + 24), head);
    EXPECT_EQ(std::memcmp(block.data() + 24, id.c_str(), id.size() + 1), 0);
    for (size_t i = 24 + id.size(); i < block.size(); ++i)
        EXPECT_EQ(block[i], 0) << i;
}

TEST(Fw1394Codec, BusErrorData)
{
    struct Case {
        std::string data;
        bool parsed;
        uint32_t code;
    };
    const Case cases[] = {
        {"1f,2,3,4,5,6,word", true, 0x1F},
        {std::string("1F,0,0,0,0,0,x\0garbage", 22), true, 0x1F},
        {"0x2a,1,1,1,1,1,w", true, 0x2A},
        {"ffffffff,0,0,0,0,0,w", true, 0xFFFFFFFFu},
        {"7", true, 7},                                  // the data may end anywhere after the code
        {"100000000,0,0,0,0,0,w", false, 0},             // does not fit 32 bits
        {",1,2,3,4,5,w", false, 0},
        {"", false, 0},
        {std::string("\0" "1f", 3), false, 0},
        {"zz,1,2", false, 0},
    };
    for (const Case& c : cases) {
        uint32_t code = 0xDEAD;
        // Parse from a copy of exactly the data's length, so that a read past it shows up.
        std::vector<uint8_t> data(c.data.begin(), c.data.end());
        EXPECT_EQ(Fw1394ParseBusErrorData(data.data(), data.size(), &code), c.parsed) << c.data;
        EXPECT_EQ(code, c.parsed ? c.code : 0xDEADu) << c.data;
    }
    uint8_t digits[] = {'1', 'f'};
    uint32_t code = 0;
    EXPECT_TRUE(Fw1394ParseBusErrorData(digits, 1, &code)) << "stops at the given length";
    EXPECT_EQ(code, 1u);
}

}  // namespace
