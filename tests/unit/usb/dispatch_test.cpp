// The USB entry's piece rule and the operations it answers without reaching a camera.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "hal/include/HalUsb.h"
#include "hal/src/usbinternal.h"

namespace {

// Exercises the splitting of one memory transfer into pieces, and the USB calls that return before
// a camera is needed. The first test hands UsbInPieces a callback that logs each call as a Piece,
// so the expected and recorded sequences compare as whole vectors. The others pass null records, a
// default record or an oversized length, and check the status and that outputs keep their values.
struct Piece {
    uint64_t address;
    size_t offset;
    uint32_t size;
    bool operator==(const Piece& o) const { return address == o.address && offset == o.offset && size == o.size; }
};

TEST(UsbPieces, SplitsInAddressOrderAndStopsAtTheFirstFailure)
{
    struct Case {
        uint32_t size;
        uint32_t max;
        size_t failAt;  // index of the piece that fails (npos: none)
        uint32_t status;
        std::vector<Piece> pieces;
    };
    constexpr size_t kNone = static_cast<size_t>(-1);
    // The last piece carries the remainder, as 2500 by 1000 gives 1000, 1000 and 500; an exact
    // multiple such as 2008 by 1004 ends without an empty piece.
    const Case cases[] = {
        {2500, 1000, kNone, 0, {{0x1000, 0, 1000}, {0x1000 + 1000, 1000, 1000}, {0x1000 + 2000, 2000, 500}}},
        {1000, 1000, kNone, 0, {{0x1000, 0, 1000}}},
        {1001, 1000, kNone, 0, {{0x1000, 0, 1000}, {0x1000 + 1000, 1000, 1}}},
        {2008, 1004, kNone, 0, {{0x1000, 0, 1004}, {0x1000 + 1004, 1004, 1004}}},
        {4, 1000, kNone, 0, {{0x1000, 0, 4}}},
        {3500, 1000, 1, 11, {{0x1000, 0, 1000}, {0x1000 + 1000, 1000, 1000}}},
        {2500, 1000, 2, 14, {{0x1000, 0, 1000}, {0x1000 + 1000, 1000, 1000}, {0x1000 + 2000, 2000, 500}}},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> buffer(c.size);
        std::vector<Piece> seen;
        const uint32_t status = UsbInPieces(0x1000, buffer.data(), c.size, c.max,
                                            [&](uint64_t at, uint8_t* bytes, uint32_t n) -> uint32_t {
                                                seen.push_back({at, static_cast<size_t>(bytes - buffer.data()), n});
                                                // The piece is already logged, so size() - 1 is its
                                                // index. With failAt 1 two pieces are seen, status
                                                // 11 comes back and the third is never asked for.
                                                return seen.size() - 1 == c.failAt ? c.status : 0;
                                            });
        EXPECT_EQ(c.status, status) << c.size << "/" << c.max;
        EXPECT_EQ(c.pieces, seen) << c.size << "/" << c.max;
    }
}

TEST(UsbDispatch, NullRecordsAndCamerasOfTheMakersProtocol)
{
    uint8_t flag = 7;
    uint32_t word = 0;
    EXPECT_EQ(HAL_INVALID_HANDLE, HAL_UsbReadUpdaterState(nullptr, &flag));
    EXPECT_EQ(HAL_INVALID_HANDLE, HAL_UsbReadStatusRegister(nullptr, &flag));
    EXPECT_EQ(HAL_INVALID_HANDLE, HAL_UsbReadRegisterZero(nullptr, &flag));
    EXPECT_EQ(7u, flag);
    // Unlike the register reads above, memory access without a record reports success.
    EXPECT_EQ(HAL_OK, HAL_UsbReadMem(nullptr, 0, 0, &word, 1));
    EXPECT_EQ(HAL_OK, HAL_UsbWriteMem(nullptr, 0, 0, &word, 1));
    EXPECT_EQ(HAL_INVALID_HANDLE,
              HAL_UsbReadDeviceInfo(nullptr, &word, &word, &word, &word, &word, nullptr, nullptr, &word, &word));

    // Events are USB3 Vision only; the event record stays as it was.
    UsbCameraInfo maker;
    // Only a recognisable non-null value to compare afterwards; it must not be dereferenced as an
    // event.
    U3VEventInfo* event = reinterpret_cast<U3VEventInfo*>(&maker);
    EXPECT_EQ(HAL_NOT_SUPPORTED, HAL_UsbRegisterEvent(&maker, &event));
    EXPECT_EQ(reinterpret_cast<U3VEventInfo*>(&maker), event);
    EXPECT_EQ(HAL_NOT_SUPPORTED, HAL_UsbUnregisterEvent(&maker, event));
    EXPECT_EQ(HAL_NOT_SUPPORTED, HAL_UsbRegisterEvent(nullptr, &event));
}

TEST(UsbDispatch, UsbVisionMemoryLengthMustFitTheRequest)
{
    // A USB3 Vision request carries a 16-bit byte length: a longer one is refused, not cut short.
    UsbCameraInfo camera;
    camera.isU3V = 1;
    // 16384 words are 65536 bytes, one more than 16 bits can hold.
    std::vector<uint32_t> words(16384);
    EXPECT_EQ(HAL_INVALID_ARGUMENT, HAL_UsbReadMem(&camera, 0, 0, words.data(), 16384));
    // Times 4 this is 0x100000004, which wraps to 4 in 32 bits, so a check on the wrapped product
    // would let it through.
    EXPECT_EQ(HAL_INVALID_ARGUMENT, HAL_UsbWriteMem(&camera, 0, 0, words.data(), 0x40000001u));
}

}  // namespace
