// Error records, the last-error list, HAL status translation and info answers.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "capture.h"
#include "gentl/src/gentl/errordata.h"
#include "gentl/src/gentl/infoutils.h"
#include "gentl/src/gentl/translater.h"
#include "gentl/src/logging/Logger.h"

using namespace GenTL;

namespace {

// Calls the error, translation and info helpers directly and then looks at what each left behind.
// The tests share the last-error list, so they clear it before counting records or tying a message
// to one call; those that examine log lines also hold a LogCapture and drain it between steps. A
// reported error and a failed HAL status each leave one record and one log line with that record's
// trace text, while refused info requests are recognised by their code and the newest message in
// the list.
TEST(LastErrorList, RecordsJoinOnConstructionOnlyAndClearEmpties) {
    ClearLastError();
    const ErrorData first(-1001, "first", 10, "src", "GenTL::A", "d", "t");
    ErrorData copy = first;            // copies append nothing
    ErrorData assigned(-1002, "second", 11, "src", "GenTL::B", "d", "t");
    assigned = first;
    std::vector<ErrorData> list = GetLastErrors();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].GetMessage(), "first");
    EXPECT_EQ(list[1].GetMessage(), "second");
    EXPECT_EQ(copy.GetTraceText(), first.GetTraceText());
    EXPECT_EQ(assigned.GetCode(), -1001);
    ClearLastError();
    EXPECT_TRUE(GetLastErrors().empty());
}

// The macro hands its code back, so a function can record an error and return it in a single
// statement. List and log must agree: one record, one line, and the same trace text in both.
TEST(LastErrorList, ReportErrorLogsTheTraceAt400AndReturnsTheCode) {
    fronttest::LogCapture capture;
    ClearLastError();
    EXPECT_EQ(GENTL_ERROR(-1013, "too small", "GenTL::Test::Report"), -1013);
    const std::vector<ErrorData> list = GetLastErrors();
    ASSERT_EQ(list.size(), 1u);
    const std::vector<fronttest::Line> lines = capture.Take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].priority, 400);
    EXPECT_EQ(lines[0].category, "GenTL");
    EXPECT_EQ(lines[0].message, list[0].GetTraceText());
}

// Four threads create 500 records each while the first of them also clears the list ten times, at
// i = 0, 50 and so on up to 450. How many records remain depends on the interleaving, so only the
// upper bound of 4 * 500 = 2000 can be checked.
TEST(LastErrorList, ConcurrentRecordsAndClearsStayConsistent) {
    ClearLastError();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 500; ++i) {
                // A temporary that is destroyed at once; its construction alone adds the record.
                ErrorData(-1001, "x", i, "src", "GenTL::T", "d", "t");
                if (t == 0 && i % 50 == 0) {
                    ClearLastError();
                }
            }
        });
    }
    // The threads must have finished before the records are counted, or the number could still
    // change.
    for (std::thread& th : threads) {
        th.join();
    }
    EXPECT_LE(GetLastErrors().size(), 2000u);
    ClearLastError();
}

// One HAL status with the GenTL code it becomes and the complete message of its record.
struct TranslationCase {
    uint32_t status;
    int32_t code;
    std::string nameAndText;  // what the message carries
};

// Several statuses share a code, so the mapping cannot be undone from the code alone: 4 and 25
// both give -1006, and only the HAL name in the message tells them apart. Statuses outside the
// known ones, such as 36, 38, 41 and 0xFFFFFFFF, fall into the default branch with -1001 and an
// empty description, which is why their messages begin with a space.
TEST(HalTranslation, EveryStatusMapsAsTheTableSays) {
    const TranslationCase cases[] = {
        {1, -1001, "Function call Error reported by HAL. Failed with error code HAL_FAILED."},
        {2, -1009, "Invalid argument passed Error reported by HAL. Failed with error code HAL_INVALID_ARGUMENT."},
        {3, -1008, "Invalid data returned Error reported by HAL. Failed with error code HAL_INVALID_DATA."},
        {4, -1006, "Invalid handle passed Error reported by HAL. Failed with error code HAL_INVALID_HANDLE."},
        {5, -1003, "Function not implemented Error reported by HAL. Failed with error code HAL_NOT_IMPLEMENTED."},
        {6, -1021, "Memory allocation error Error reported by HAL. Failed with error code HAL_MEMORY_ALLOC_ERROR."},
        {7, -1014, "System memory is too low Error reported by HAL. Failed with error code HAL_LOW_SYS_MEM."},
        {8, -1002, "Object not initialized Error reported by HAL. Failed with error code HAL_NOT_INITIALIZED."},
        {9, -1010,
         "Requested maximum bandwidth exceeded Error reported by HAL. Failed with error code "
         "HAL_MAX_BANDWIDTH_EXCEEDED."},
        {10, -1001, "Unknown error reported Error reported by HAL. Failed with error code HAL_ERROR_UNKNOWN."},
        {11, -1011, "Operation timed out error Error reported by HAL. Failed with error code HAL_TIMEOUT."},
        {12, -1004, "Device is currently busy Error reported by HAL. Failed with error code HAL_DEVICE_BUSY."},
        {13, -1005, "Failed to open file Error reported by HAL. Failed with error code HAL_FILE_OPEN_FAILED."},
        {14, -1008,
         "Not all bytes in file were read Error reported by HAL. Failed with error code HAL_READ_INCOMPLETE."},
        {15, -1005, "Could not write to file Error reported by HAL. Failed with error code HAL_WRITE_FAILED."},
        {16, -1008, "Could not read file error Error reported by HAL. Failed with error code HAL_FILE_READ_FAILED."},
        {17, -1010, "File seek error Error reported by HAL. Failed with error code HAL_FILE_SEEK_ERROR."},
        {18, -1005, "Could not delete file Error reported by HAL. Failed with error code HAL_FILE_DELETE_FAILED."},
        {19, -1010, "Could not rename file Error reported by HAL. Failed with error code HAL_FILE_MOVE_FAILED."},
        {20, -1003, "Unsupported operation Error reported by HAL. Failed with error code HAL_NOT_SUPPORTED."},
        {21, -1010, "IO call to driver failed Error reported by HAL. Failed with error code HAL_DRIVER_IO_FAILED."},
        {22, -1014,
         "IO submitted to driver is pending Error reported by HAL. Failed with error code HAL_DRIVER_IO_PENDING."},
        {23, -1016, "Buffers are too small Error reported by HAL. Failed with error code HAL_BUFFER_TOO_SMALL."},
        {24, -1013, "Buffers are not allocated Error reported by HAL. Failed with error code HAL_BUFFER_INVALID."},
        {25, -1006, "Device is invalid Error reported by HAL. Failed with error code HAL_INVALID_DEVICE."},
        {26, -1012,
         "Creation of thread failed Error reported by HAL. Failed with error code HAL_THREAD_CREATE_FAILED."},
        {27, -1001,
         "Termination of thread failed Error reported by HAL. Failed with error code HAL_THREAD_TERMINATE_FAILED."},
        {28, -1008, "No cards found Error reported by HAL. Failed with error code HAL_NO_CARDS."},
        {29, -1004, "Object is locked error Error reported by HAL. Failed with error code HAL_ALREADY_LOCKED."},
        {30, -1008,
         "Image consistency Error reported by HAL. Failed with error code HAL_IMAGE_CONSISTENCY_ERROR."},
        {31, -1010,
         "Generation count verification Error reported by HAL. Failed with error code HAL_GENERATION_ERROR."},
        {32, -1001,
         "Error identifying failure to read node address Error reported by HAL. Failed with error code "
         "HAL_NODEADDRESS_ERROR."},
        {33, -1001,
         "Camera connected is not a KDX camera Error reported by HAL. Failed with error code HAL_NONKDX_CAMERA."},
        {34, -1001, "Invalid bus number Error reported by HAL. Failed with error code HAL_INVALID_BUSNUMBER."},
        {35, -1012, "Operation aborted Error reported by HAL. Failed with error code HAL_OPERATION_ABORTED."},
        {36, -1001, " Error reported by HAL. Failed with error code default."},
        {37, -1004,
         "Event is already registered Error reported by HAL. Failed with error code HAL_ALREADY_REGISTERED."},
        {38, -1001, " Error reported by HAL. Failed with error code default."},
        {41, -1001, " Error reported by HAL. Failed with error code default."},
        {0xFFFFFFFFu, -1001, " Error reported by HAL. Failed with error code default."},
    };
    fronttest::LogCapture capture;
    for (const TranslationCase& c : cases) {
        ClearLastError();
        // List and capture are both emptied for each status, so the single record and the single
        // line found below belong to this call.
        capture.Take();
        EXPECT_EQ(TranslateHalError(c.status), c.code) << c.status;
        const std::vector<ErrorData> list = GetLastErrors();
        ASSERT_EQ(list.size(), 1u) << c.status;
        EXPECT_EQ(list[0].GetMessage(), c.nameAndText);
        EXPECT_EQ(list[0].GetCode(), c.code);
        EXPECT_EQ(list[0].GetFile(), "translater");
        // The record names the translating function itself, not the code that called it.
        EXPECT_EQ(list[0].GetFunction(), "GenTL::TranslateHalError");
        const std::vector<fronttest::Line> lines = capture.Take();
        ASSERT_EQ(lines.size(), 1u) << c.status;
        // A translated status is logged at 700, whereas an error reported through GENTL_ERROR is
        // logged at 400.
        EXPECT_EQ(lines[0].priority, 700);
        EXPECT_EQ(lines[0].message, list[0].GetTraceText());
    }
}

// Success still writes its line at 700 but adds no record, so the last-error list is not filled by
// calls that worked.
TEST(HalTranslation, SuccessLogsOnlyATrace) {
    fronttest::LogCapture capture;
    ClearLastError();
    EXPECT_EQ(TranslateHalError(HAL_OK), 0);
    EXPECT_TRUE(GetLastErrors().empty());
    const std::vector<fronttest::Line> lines = capture.Take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].priority, 700);
    // A search from the back limited to position 0 can match only at the start, so this tests the
    // prefix. The line number that follows it changes with the source and is left out of the
    // comparison.
    EXPECT_EQ(lines[0].message.rfind("GenTL Trace: translaterline ", 0), 0u);
    EXPECT_NE(lines[0].message.find(", GenTL::TranslateHalError"), std::string::npos);
}

// This is not the inverse of TranslateHalError: -1013 becomes status 23 here, but status 23
// translates forward to -1016. Codes without a mapping of their own, such as -1006, become
// HAL_FAILED with the default message.
TEST(HalTranslation, ReverseMapOfThreeCodes) {
    ClearLastError();
    EXPECT_EQ(TranslateGcError(0), HAL_OK);
    EXPECT_TRUE(GetLastErrors().empty());
    EXPECT_EQ(TranslateGcError(-1013), HAL_BUFFER_TOO_SMALL);
    EXPECT_EQ(TranslateGcError(-1001), HAL_FAILED);
    EXPECT_EQ(TranslateGcError(-1006), HAL_FAILED);
    const std::vector<ErrorData> list = GetLastErrors();
    // Three failing codes leave three records; the 0 at the start left none.
    ASSERT_EQ(list.size(), 3u);
    // The record carries the HAL status that was returned, 23, not the GenTL code that was passed
    // in. In the same way the default case below records 1, the value of HAL_FAILED.
    EXPECT_EQ(list[0].GetCode(), 23);
    EXPECT_EQ(list[0].GetMessage(), "Invalid buffer Error reported by HAL. Failed with error code HAL_BUFFER_TOO_SMALL.");
    EXPECT_EQ(list[1].GetMessage(), "Error reported by HAL Error reported by HAL. Failed with error code HAL_FAILED.");
    EXPECT_EQ(list[2].GetMessage(), " Error reported by HAL. Failed with error code default.");
    EXPECT_EQ(list[2].GetCode(), 1);
}

// ---- Info answers ------------------------------------------------------------------------------

std::string LastMessage() {
    // Works on a copy of the list. An empty list gives an empty text, because back() must not be
    // called on an empty vector.
    const std::vector<ErrorData> list = GetLastErrors();
    return list.empty() ? std::string() : list.back().GetMessage();
}

// Goes through the four sizes that matter for a text: no buffer, exactly enough, more than enough
// and one byte short. The type starts at 99, a marker that shows whether the call wrote it.
TEST(InfoAnswers, TextAnswerSizeQueryExactAndTooSmall) {
    INFO_DATATYPE type = 99;
    size_t size = 0;
    // A null buffer asks for the size: nine characters and the terminator make 10.
    EXPECT_EQ(InfoUtils::SetInfoBuffer(std::string("Interface"), &type, nullptr, &size), 0);
    EXPECT_EQ(size, 10u);
    EXPECT_EQ(type, 99);  // a size query leaves the type alone

    char buffer[100];
    // The filler shows afterwards how far the call wrote.
    std::memset(buffer, 'x', sizeof buffer);
    size = 10;
    EXPECT_EQ(InfoUtils::SetInfoBuffer(std::string("Interface"), &type, buffer, &size), 0);
    EXPECT_STREQ(buffer, "Interface");
    // Index 10 is the first byte behind the terminator and must be untouched.
    EXPECT_EQ(buffer[10], 'x');
    EXPECT_EQ(size, 10u);
    EXPECT_EQ(type, INFO_DATATYPE_STRING);

    // A larger buffer is accepted, and the size comes back as the 10 bytes used, not the 100
    // offered.
    size = 100;
    EXPECT_EQ(InfoUtils::SetInfoBuffer(std::string("Interface"), &type, buffer, &size), 0);
    EXPECT_EQ(size, 10u);

    ClearLastError();
    std::memset(buffer, 'x', sizeof buffer);
    // Nine bytes would hold the letters but not the terminator. The text is not shortened to fit;
    // the call is refused and leaves size, type and buffer as they were.
    size = 9;
    type = 99;
    EXPECT_EQ(InfoUtils::SetInfoBuffer(std::string("Interface"), &type, buffer, &size), GC_ERR_INVALID_BUFFER);
    EXPECT_EQ(LastMessage(), "Invalid parameter. *piSize = 9 Expected value  > 10.");
    EXPECT_EQ(size, 9u);
    EXPECT_EQ(type, 99);
    EXPECT_EQ(buffer[0], 'x');
}

// One value behind a common signature, with the size, the type and the exact bytes in memory that
// the answer must have.
struct ValueCase {
    const char* name;
    std::function<int32_t(INFO_DATATYPE*, void*, size_t*)> answer;
    size_t needed;
    INFO_DATATYPE type;
    std::vector<uint8_t> bytes;
};

TEST(InfoAnswers, ValueTypesWriteTheirBytesTypeAndSize) {
    // The braced types pick the overload under test. The expected bytes are in little-endian
    // order, so 0x11223344 is 44 33 22 11, and -2 is FE FF FF FF, answered with the type
    // INFO_DATATYPE_UINT32.
    const ValueCase cases[] = {
        {"bool8", [](INFO_DATATYPE* t, void* b, size_t* s) { return InfoUtils::SetInfoBuffer(bool8_t{1}, t, b, s); },
         1, INFO_DATATYPE_BOOL8, {1}},
        {"uint32",
         [](INFO_DATATYPE* t, void* b, size_t* s) { return InfoUtils::SetInfoBuffer(uint32_t{0x11223344}, t, b, s); },
         4, INFO_DATATYPE_UINT32, {0x44, 0x33, 0x22, 0x11}},
        {"int32",
         [](INFO_DATATYPE* t, void* b, size_t* s) { return InfoUtils::SetInfoBuffer(int32_t{-2}, t, b, s); }, 4,
         INFO_DATATYPE_UINT32, {0xFE, 0xFF, 0xFF, 0xFF}},
        {"uint64",
         [](INFO_DATATYPE* t, void* b, size_t* s) {
             return InfoUtils::SetInfoBuffer(uint64_t{0x0102030405060708ull}, t, b, s);
         },
         8, INFO_DATATYPE_UINT64, {8, 7, 6, 5, 4, 3, 2, 1}},
    };
    for (const ValueCase& c : cases) {
        SCOPED_TRACE(c.name);
        INFO_DATATYPE type = 0;
        size_t size = 0;
        EXPECT_EQ(c.answer(&type, nullptr, &size), 0);
        EXPECT_EQ(size, c.needed);

        // Twice the largest value, so the byte at index needed, used below as a guard, always
        // exists.
        uint8_t buffer[16];
        std::memset(buffer, 0xAA, sizeof buffer);
        // One byte too few. For bool8 this is size 0 together with a real buffer, which is an
        // error and not a size query: only a null buffer makes one.
        size = c.needed - 1;
        ClearLastError();
        EXPECT_EQ(c.answer(&type, buffer, &size), GC_ERR_INVALID_BUFFER);
        EXPECT_EQ(LastMessage(), "Invalid parameter. *piSize = " + std::to_string(c.needed - 1) +
                                     " Expected value  > " + std::to_string(c.needed) + ".");
        EXPECT_EQ(buffer[0], 0xAA);

        // Set again because the refused call was given a smaller size; on success it must shrink
        // from 16 to what the value needs.
        size = sizeof buffer;
        EXPECT_EQ(c.answer(&type, buffer, &size), 0);
        EXPECT_EQ(size, c.needed);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + c.needed), c.bytes);
        // The byte behind the value still has its filler, so nothing was written past the end.
        EXPECT_EQ(buffer[c.needed], 0xAA);

        ClearLastError();
        // With a null type the call is refused even though buffer and size would do.
        EXPECT_EQ(c.answer(nullptr, buffer, &size), GC_ERR_INVALID_PARAMETER);
        EXPECT_EQ(LastMessage(), "Invalid parameter. INFO_DATATYPE * piType is NULL.");
        EXPECT_EQ(c.answer(&type, nullptr, nullptr), GC_ERR_INVALID_PARAMETER);  // null size before size query
        EXPECT_EQ(LastMessage(), "Invalid parameter. size_t* piSize is NULL.");
    }
}

// The three-argument form has no type to return, so it serves register reads, where there is
// nowhere to put one. The other rules stay: a null size is refused, and a null buffer asks for the
// size.
TEST(InfoAnswers, RegisterReadFormsNeverFailForTheType) {
    uint8_t buffer[8] = {};
    size_t size = 8;
    EXPECT_EQ(InfoUtils::SetInfoBuffer(uint64_t{0x1122334455667788ull}, buffer, &size), 0);
    uint64_t value = 0;
    std::memcpy(&value, buffer, 8);
    EXPECT_EQ(value, 0x1122334455667788ull);
    ClearLastError();
    EXPECT_EQ(InfoUtils::SetInfoBuffer(std::string("abc"), buffer, nullptr), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(LastMessage(), "Invalid parameter. size_t* piSize is NULL.");
    size = 0;
    // The null here is the buffer, not a type, so the size 0 is replaced by the 4 bytes an int32
    // needs.
    EXPECT_EQ(InfoUtils::SetInfoBuffer(int32_t{5}, nullptr, &size), 0);
    EXPECT_EQ(size, 4u);
}

TEST(InfoAnswers, PortInfoAnswersModuleAndAccessAndRefusesTheRest) {
    INFO_DATATYPE type = 0;
    char text[32];
    size_t size = sizeof text;
    EXPECT_EQ(InfoUtils::GetPortInfo("Device", PORT_INFO_MODULE, &type, text, &size), 0);
    EXPECT_STREQ(text, "Device");
    EXPECT_EQ(type, INFO_DATATYPE_STRING);

    // The answers are fixed and depend on no device state: readable, writable, and neither
    // unavailable nor unimplemented.
    const std::pair<PORT_INFO_CMD, uint8_t> access[] = {
        {PORT_INFO_ACCESS_READ, 1}, {PORT_INFO_ACCESS_WRITE, 1}, {PORT_INFO_ACCESS_NA, 0}, {PORT_INFO_ACCESS_NI, 0}};
    for (const auto& [cmd, expected] : access) {
        // The filler is neither 0 nor 1, so an answer that was never written cannot pass for an
        // expected one.
        uint8_t answer = 0xAA;
        size = 1;
        EXPECT_EQ(InfoUtils::GetPortInfo("Device", cmd, &type, &answer, &size), 0);
        EXPECT_EQ(answer, expected) << cmd;
        EXPECT_EQ(type, INFO_DATATYPE_BOOL8);
    }
    // These commands are refused even with all pointers null, where a supported command would
    // complain about the pointers instead.
    for (PORT_INFO_CMD cmd : std::vector<PORT_INFO_CMD>{PORT_INFO_ID, PORT_INFO_VENDOR, PORT_INFO_TLTYPE, PORT_INFO_PORTNAME, 1000}) {
        ClearLastError();
        // The command is tested before the arguments.
        EXPECT_EQ(InfoUtils::GetPortInfo("Device", cmd, nullptr, nullptr, nullptr), GC_ERR_NOT_IMPLEMENTED);
        EXPECT_EQ(LastMessage(), "Invalid enum. PORT_INFO_CMD iInfoCmd = " + std::to_string(cmd) +
                                     " Expected range from 7 to 10.");
    }
    // For a supported command the arguments do count: a null type is refused although the null
    // buffer makes this a size query.
    EXPECT_EQ(InfoUtils::GetPortInfo("Device", PORT_INFO_ACCESS_READ, nullptr, nullptr, &size),
              GC_ERR_INVALID_PARAMETER);
}

// Read-write, read-only and no-access each have their own set of answers; the other two statuses
// tested share the last one, where only PORT_INFO_ACCESS_NI is 1.
TEST(InfoAnswers, AccessFollowsTheDeviceAccessStatus) {
    struct Row {
        DEVICE_ACCESS_STATUS status;
        uint8_t read, write, na, ni;
        // The part of the refusal that shows which status was in force; the two statuses in the
        // shared branch have no such prefix.
        const char* name;
    };
    const Row rows[] = {
        {DEVICE_ACCESS_STATUS_READWRITE, 1, 1, 0, 0,
         "accessStatus == DEVICE_ACCESS_STATUS_READWRITE PORT_INFO_CMD iInfoCmd"},
        {DEVICE_ACCESS_STATUS_READONLY, 1, 0, 0, 0,
         "accessStatus == DEVICE_ACCESS_STATUS_READONLY PORT_INFO_CMD iInfoCmd"},
        {DEVICE_ACCESS_STATUS_NOACCESS, 0, 0, 1, 0,
         "accessStatus == DEVICE_ACCESS_STATUS_NOACCESS PORT_INFO_CMD iInfoCmd"},
        {DEVICE_ACCESS_STATUS_OPEN_READWRITE, 0, 0, 0, 1, "PORT_INFO_CMD iInfoCmd"},
        {DEVICE_ACCESS_STATUS_UNKNOWN, 0, 0, 0, 1, "PORT_INFO_CMD iInfoCmd"},
    };
    for (const Row& row : rows) {
        const uint8_t expected[] = {row.read, row.write, row.na, row.ni};
        // Stepping from PORT_INFO_ACCESS_READ relies on the four commands having consecutive
        // values, 7 to 10, in the order of the array above: read, write, not available, not
        // implemented.
        for (int i = 0; i < 4; ++i) {
            INFO_DATATYPE type = 0;
            uint8_t answer = 0xAA;
            size_t size = 1;
            EXPECT_EQ(InfoUtils::GetPortInfoAccess(row.status, PORT_INFO_ACCESS_READ + i, &type, &answer, &size), 0);
            EXPECT_EQ(answer, expected[i]) << row.status << " " << i;
        }
        ClearLastError();
        // PORT_INFO_MODULE, value 4 in the message, is answered by GetPortInfo but refused here,
        // where only the four access commands are known. The null pointers again show that the
        // command is examined first.
        EXPECT_EQ(InfoUtils::GetPortInfoAccess(row.status, PORT_INFO_MODULE, nullptr, nullptr, nullptr),
                  GC_ERR_NOT_IMPLEMENTED);
        EXPECT_EQ(LastMessage(), std::string("Invalid enum. ") + row.name + " = 4 Expected range from 7 to 10.");
    }
}

// Bit numbers wrap at 32, so 32 means bit 0 and finds the 1. A plain shift of a 32-bit value by 32
// would be undefined, so the reduction has to come before the shift. The last two checks fix the
// count from the least significant end: 0x10000000 is bit 28, not 27.
TEST(InfoAnswers, IsBitSetReadsModulo32) {
    EXPECT_TRUE(IsBitSet(0x80000000u, 31));
    EXPECT_FALSE(IsBitSet(0x80000000u, 0));
    EXPECT_TRUE(IsBitSet(1u, 32));
    EXPECT_FALSE(IsBitSet(0x10000000u, 27));
    EXPECT_TRUE(IsBitSet(0x10000000u, 28));
}

}  // namespace
