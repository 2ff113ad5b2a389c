// Opening and closing the system through the loaded producer. TLOpen starts the transports, so
// this suite runs inside a network namespace of its own.
#include <gtest/gtest.h>

#include "cti.h"

using namespace GenTL;

namespace {

// Calls TLOpen before GCInitLib, then with a null out pointer, then for real, and accepts either
// outcome of the real call. Success must give distinct handles that can each be closed once;
// failure must leave the handle null and record a matching last error.
TEST(ConsumerOpen, TLOpenGivesASystemHandleOrLeavesTheOutPointerAlone) {
    abitest::Cti cti;
    ASSERT_TRUE(cti.Loaded()) << dlerror();
    auto init = cti.Get<PGCInitLib>("GCInitLib");
    auto close = cti.Get<PGCCloseLib>("GCCloseLib");
    auto open = cti.Get<PTLOpen>("TLOpen");
    auto tlClose = cti.Get<PTLClose>("TLClose");
    auto lastError = cti.Get<PGCGetLastError>("GCGetLastError");

    TL_HANDLE system = nullptr;
    EXPECT_EQ(open(&system), GC_ERR_NOT_INITIALIZED);
    ASSERT_EQ(init(), GC_ERR_SUCCESS);
    EXPECT_EQ(open(nullptr), GC_ERR_INVALID_HANDLE);

    // system is still null here unless the refused call before GCInitLib wrote to it, so the null
    // check in the failure branch covers both calls.
    const GC_ERROR result = open(&system);
    if (result == GC_ERR_SUCCESS) {
        ASSERT_NE(system, nullptr);
        TL_HANDLE second = nullptr;
        ASSERT_EQ(open(&second), GC_ERR_SUCCESS);
        EXPECT_NE(second, system);
        EXPECT_EQ(tlClose(second), GC_ERR_SUCCESS);
        EXPECT_EQ(tlClose(system), GC_ERR_SUCCESS);
        EXPECT_EQ(tlClose(system), GC_ERR_INVALID_HANDLE);  // closed: refused, not followed
    } else {
        EXPECT_EQ(system, nullptr);
        GC_ERROR code = 0;
        char text[2048];
        size_t size = sizeof text;
        // Asked straight after the failed open, before another producer call could replace the
        // recorded error. size goes in as the capacity of text.
        ASSERT_EQ(lastError(&code, text, &size), GC_ERR_SUCCESS);
        EXPECT_EQ(code, result);
        EXPECT_NE(std::string(text).find("GenTL::TLOpen: Message = Error opening device Code = " +
                                         std::to_string(result)),
                  std::string::npos)
            << text;
    }
    EXPECT_EQ(close(), GC_ERR_SUCCESS);
}

}  // namespace
