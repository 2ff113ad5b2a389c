// Exact wording of the message builders and the trace texts.
#include <gtest/gtest.h>

#include "gentl/src/gentl/errordata.h"
#include "gentl/src/gentl/gentlcommon.h"
#include "gentl/src/gentl/messages.h"

namespace {

// Holds a text some builder has already produced and the literal it must equal. Both members own
// their strings, so every builder runs while the table is being filled and the loop afterwards
// does nothing but compare.
struct MessageCase {
    std::string built;
    std::string expected;
};

TEST(Messages, EveryBuilderHasItsFixedWording) {
    // The literals pin uneven spacing and punctuation as well as words: two spaces before
    // "Expected" in the NULL texts, two before > and <, and no full stop after the interface ID or
    // after the stream statistics text. An empty name is not special either, it just leaves two
    // spaces in a row. Tidying a builder's text breaks its row here.
    const MessageCase cases[] = {
        {MsgInvalidParameterNull("size_t *piSize"), "Invalid parameter. size_t *piSize is NULL."},
        {MsgInvalidParameterNull(""), "Invalid parameter.  is NULL."},
        {MsgInvalidParameterNullExpected("p", 7), "Invalid parameter. p is NULL.  Expected p = 7."},
        {MsgInvalidParameterNullRange("p", 3, 9), "Invalid parameter. p is NULL.  Expected range from 3 to 9."},
        {MsgParameterShouldBeNull("newBufferEvent"), "Invalid parameter. newBufferEvent should be NULL."},
        {MsgInvalidParameterName("Gain"), "Invalid parameter Gain."},
        {MsgInvalidParameterValue("Device list size", 0), "Invalid parameter. Device list size = 0."},
        {MsgInvalidParameterExpectedEqual("EVENT_TYPE iEventID", 5, 1),
         "Invalid parameter. EVENT_TYPE iEventID = 5 Expected value = 1."},
        {MsgInvalidParameterExpectedGreater("*piSize", 4, 8), "Invalid parameter. *piSize = 4 Expected value  > 8."},
        {MsgInvalidParameterExpectedLess("uint32_t iIndex", 3, 2),
         "Invalid parameter. uint32_t iIndex = 3 Expected value  < 2."},
        {MsgInvalidEnumExpectedEqual("BaseHandle* pBase->handleType", 5, 7),
         "Invalid enum. BaseHandle* pBase->handleType = 5 Expected value = 7."},
        {MsgInvalidEnumRange("BaseHandle *pBase->handleType", 4, 3, 5),
         "Invalid enum. BaseHandle *pBase->handleType = 4 Expected range from 3 to 5."},
        {MsgTimeout("uint64_t iTimeout", 0), "Timeout error uint64_t iTimeout = 0."},
        {MsgTimeout("t", 18446744073709551615ull), "Timeout error t = 18446744073709551615."},
        {MsgNeedsOverload(), "Error function needs to be overloaded for specific interface type."},
        {MsgNotImplemented(), "Error function has not been implemented."},
        {MsgInterfaceFromId("MAC_0a0b0c0d0e0f"), "Error fetching interface based on interface ID MAC_0a0b0c0d0e0f"},
        {MsgHalErrorTranslation(), "Error translating from HAL error code to GenTL error code."},
        {MsgHalStreamStatistics(), "Error getting stream statistics from HAL"},
        {MsgHalCallFailed("HAL_Init"), "Error calling HAL function HAL_Init."},
        {MsgHalErrorCode("Invalid argument passed", "HAL_INVALID_ARGUMENT"),
         "Invalid argument passed Error reported by HAL. Failed with error code HAL_INVALID_ARGUMENT."},
        {MsgHalErrorCode("", "default"), " Error reported by HAL. Failed with error code default."},
        {MsgNotInitialized(), "Error GenTL library is not initialized."},
        {MsgInvalidDeviceHandle(), "Error invalid device handle."},
        {MsgInvalidPortHandle(), "Error invalid port handle."},
        {MsgReleaseDevice(), "Error releasing device."},
        {MsgBufferUnderrun(12), "Buffer Underrun Detected. Buffer Underrun Count = 12."},
        {MsgFailedBuffer(3), "Failed Buffer Detected. Failed Buffer Count = 3."},
        {MsgHeartbeatThreadStart(), "Failed to start heartbeat thread."},
        {MsgAsyncTimeoutSet(), "Failed to set async timeout."},
        {MsgAllocateMemory("GenTL::DataStream::RegisterEvent::newBufferEvent"),
         "Failed to Allocate Memory for GenTL::DataStream::RegisterEvent::newBufferEvent."},
        {MsgDeleteMemory("buffer"), "Failed to Delete Memory for buffer."},
        {MsgFrameTrace(77, 123456789012ull), "GenTL Trace: Frame ID = 77, Timestamp = 123456789012."},
    };
    // EXPECT_EQ lets the loop go on after a mismatch, so one run reports every changed text. The
    // printed strings identify the builder, which is why the rows carry no name.
    for (const MessageCase& c : cases) {
        EXPECT_EQ(c.built, c.expected);
    }
}

TEST(Messages, NumbersAreUnsignedDecimal) {
    // A negative 32-bit value prints its unsigned reading.
    EXPECT_EQ(MsgInvalidParameterValue("x", static_cast<uint32_t>(-1)), "Invalid parameter. x = 4294967295.");
    // 1000000 comes out as plain digits without grouping, and the upper bound is the largest
    // 32-bit value, which a signed reading would print as -1.
    EXPECT_EQ(MsgInvalidEnumRange("c", 1000000, 0, 4294967295u),
              "Invalid enum. c = 1000000 Expected range from 0 to 4294967295.");
}

TEST(TraceText, LocationAndMessageLayout) {
    // The source name runs straight into "line", so "GenTL" and 42 give "GenTLline 42". The date
    // and time are passed in but do not appear in the text.
    EXPECT_EQ(FormatTraceLocation(42, "GenTL", "GenTL::GCInitLib", "Jan  1 2024", "10:00:00"),
              "GenTL Trace: GenTLline 42, GenTL::GCInitLib");
    // Line and code are signed here, unlike the numbers in the message builders. The text is the
    // location layout with ": Message = ... Code = ..." appended, again without the date and time.
    EXPECT_EQ(FormatTraceMessage(-7, "devicegev", "GenTL::DeviceGev::Open", "d", "t", "Text", -1009),
              "GenTL Trace: devicegevline -7, GenTL::DeviceGev::Open: Message = Text Code = -1009");
}

TEST(TraceText, SourceNameIsTheBareFileName) {
    // These comparisons run at compile time, so BareSourceName has to stay constexpr and a wrong
    // result stops the build instead of failing a test. The folder part and the extension are both
    // cut off.
    static_assert(BareSourceName("gentl/src/gentl/devicegev.cpp") == "devicegev");
    static_assert(BareSourceName("/abs/path/GenTL.cpp") == "GenTL");
    // With neither a folder nor an extension there is nothing to cut, and the name comes back
    // whole.
    static_assert(BareSourceName("translater") == "translater");
    // A backslash counts as a folder separator too, whatever platform the test is built on.
    static_assert(BareSourceName("C:\\src\\regdev.cpp") == "regdev");
    // The macro yields the name of the source file that uses it, so renaming this test file
    // changes the expected text here and in the tests below.
    EXPECT_EQ(std::string(GENTL_SOURCE_NAME), "messages_test");
    // The trace macro takes the line it stands on, so it has to stay directly below this one. A
    // line put between the two makes the expected number wrong.
    const int line = __LINE__ + 1;
    const std::string trace = GENTL_TRACE_TEXT("GenTL::Test::Trace");
    EXPECT_EQ(trace, "GenTL Trace: messages_testline " + std::to_string(line) + ", GenTL::Test::Trace");
}

TEST(ErrorRecord, MacroRecordsSourceLineDateAndTime) {
    GenTL::ClearLastError();
    // As in the trace test, the record has to be made on the very next line for this number to
    // match.
    const int line = __LINE__ + 1;
    const GenTL::ErrorData record = GENTL_ERROR_RECORD(-1009, "Message text", "GenTL::Test::Record");
    EXPECT_EQ(record.GetCode(), -1009);
    EXPECT_EQ(record.GetMessage(), "Message text");
    EXPECT_EQ(record.GetFile(), "messages_test");
    EXPECT_EQ(record.GetFunction(), "GenTL::Test::Record");
    EXPECT_EQ(record.GetLine(), line);
    // __DATE__ and __TIME__ are fixed for one compilation of this file, so the macro and the
    // expectation expand to the same text however late the test runs.
    EXPECT_EQ(record.GetDate(), __DATE__);
    EXPECT_EQ(record.GetTime(), __TIME__);
    // The record keeps date and time, but its trace text leaves them out and has the same layout
    // that FormatTraceMessage gives.
    EXPECT_EQ(record.GetTraceText(), "GenTL Trace: messages_testline " + std::to_string(line) +
                                         ", GenTL::Test::Record: Message = Message text Code = -1009");
}

}  // namespace
