// Stream buffers are faulted in before the first image: the library's own at announce, the
// consumer's at acquisition start, each with its contents unchanged.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "tests/unit/datastream/stream_fixture.h"

using namespace tess_test;

namespace {

constexpr size_t kSize = 4u << 20;

// Pages of [data, data + size) that are resident.
size_t ResidentPages(const void* data, size_t size) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t first = reinterpret_cast<uintptr_t>(data) & ~(page - 1);
    const size_t length = reinterpret_cast<uintptr_t>(data) + size - first;
    std::vector<unsigned char> map((length + page - 1) / page);
    EXPECT_EQ(mincore(reinterpret_cast<void*>(first), length, map.data()), 0);
    size_t resident = 0;
    for (unsigned char m : map)
        resident += m & 1;
    return resident;
}

size_t Pages(const void* data, size_t size) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t first = reinterpret_cast<uintptr_t>(data) & ~(page - 1);
    return (reinterpret_cast<uintptr_t>(data) + size - first + page - 1) / page;
}

TEST_F(Stream, TheLibrarysBuffersAreFaultedInAtAnnounce) {
    const BUFFER_HANDLE b = Alloc(kSize);
    const void* base = reinterpret_cast<const void*>(Info(b, BUFFER_INFO_BASE));
    EXPECT_EQ(ResidentPages(base, kSize), Pages(base, kSize));
}

TEST_F(Stream, TheConsumersBuffersAreFaultedInAtStartWithTheirContentsKept) {
    // Fresh anonymous memory: nothing resident but the first page, which holds the consumer's data.
    void* memory = mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(memory, MAP_FAILED);
    auto* bytes = static_cast<uint8_t*>(memory);
    for (size_t i = 0; i < 100; ++i)
        bytes[i] = static_cast<uint8_t>(i + 1);
    ASSERT_LT(ResidentPages(memory, kSize), Pages(memory, kSize) / 2);
    BUFFER_HANDLE b = nullptr;
    ASSERT_EQ(DSAnnounceBuffer(ds, memory, kSize, nullptr, &b), GC_ERR_SUCCESS);
    ASSERT_EQ(DSQueueBuffer(ds, b), GC_ERR_SUCCESS);
    ASSERT_EQ(DSStartAcquisition(ds, 0, kInfinite), GC_ERR_SUCCESS);
    EXPECT_EQ(ResidentPages(memory, kSize), Pages(memory, kSize));
    for (size_t i = 0; i < 100; ++i)
        ASSERT_EQ(bytes[i], static_cast<uint8_t>(i + 1)) << i;
    for (size_t i = 100; i < kSize; i += 4093)
        ASSERT_EQ(bytes[i], 0) << i;
    EXPECT_EQ(DSStopAcquisition(ds, 0), GC_ERR_SUCCESS);
    EXPECT_EQ(DSRevokeBuffer(ds, b, nullptr, nullptr), GC_ERR_SUCCESS);
    munmap(memory, kSize);
}

}  // namespace
