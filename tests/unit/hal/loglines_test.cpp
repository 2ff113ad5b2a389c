// The HAL's log lines: error lines on the logger, the debug print on standard output.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "hal/include/HalLog.h"
#include "platform/Errors.h"
#include "tests/unit/front/capture.h"

namespace {

TEST(HalLogLines, ErrorLines)
{
    fronttest::LogCapture capture;
    HAL_LogError("HAL_UsbCheckDriver()", 5, "src\\u3v", 2193);
    HAL_LogErrorCode("HAL_UsbCheckDriver()", 5, "src\\u3v", 2193);
    // A negative code keeps its sign here, whereas HAL_LogError below prints 0xFFFFFFFF as
    // 4294967295.
    HAL_LogErrorCode("gige_recv()", -10054, "src\\gige", 17);
    HAL_LogError("ReadQuad()", 0xFFFFFFFFu, "src\\camdrv", 0);

    // HAL_LogLastError takes no code argument, so the value has to be stored just before the call.
    // The same holds for errno and HAL_LogSocketError.
    tess::platform::SetLastError(1167);
    HAL_LogLastError("U3VEventLoop()", "src\\u3v", 88);
    errno = 111;
    HAL_LogSocketError("SocketSendMS()", "src\\GigE", 99);

    EXPECT_EQ(capture.Messages(700), (std::vector<std::string>{
                                         "HAL_UsbCheckDriver() error: 5src\\u3v line: 2193",
                                         "HAL_UsbCheckDriver() error: 5(src\\u3v [2193])",
                                         "gige_recv() error: -10054(src\\gige [17])",
                                         "ReadQuad() error: 4294967295src\\camdrv line: 0",
                                         "U3VEventLoop() error: 1167src\\u3v line: 88",
                                         "SocketSendMS() error: 111(src\\GigE [99])",
                                     }));

    // The trace call writes nothing.
    HAL_Trace("gvcp_read_reg()", "a message", "src\\gvcp", 1);
    EXPECT_TRUE(capture.Take().empty());
}

TEST(HalLogLines, SourceText)
{
    // Folders and extension are dropped and "src\" is put in front, so a full path and a bare file
    // name give the same form.
    EXPECT_EQ(HalSourceText("/work/hal/src/gvcp.cpp"), "src\\gvcp");
    EXPECT_EQ(HalSourceText("u3v.cpp"), "src\\u3v");
    // The text comes from this file's own name, so renaming the file changes it.
    EXPECT_EQ(HAL_SOURCE, "src\\loglines_test");
}

TEST(HalLogLines, DebugPrint)
{
    testing::internal::CaptureStdout();
    HAL_DebugPrint("HAL DEVICE_ARRIVAL(2): USB [%d,%d]\n", 0, 7);
    HAL_DebugPrint("%s", "100% done, %d left\n");  // a percent sign in the text stays as it is
    HAL_DebugPrint("%%\n");
    // A null format adds nothing to the captured text.
    HAL_DebugPrint(nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "HAL DEVICE_ARRIVAL(2): USB [0,7]\n100% done, %d left\n%\n");

    // A text longer than the print's buffer is cut to 1023 characters, never written past it.
    const std::string camera(3000, 'c');
    testing::internal::CaptureStdout();
    HAL_DebugPrint("Device Path: %s", camera.c_str());
    const std::string out = testing::internal::GetCapturedStdout();
    // The prefix takes 13 characters, which leaves 1010 of the 3000 letters.
    EXPECT_EQ(out.size(), 1023u);
    EXPECT_EQ(out.substr(0, 13), "Device Path: ");
}

TEST(HalLogLines, GigEFileLogWritesNothing)
{
    const std::string camera(5000, 'x');
    HALFileLog log = HAL_FileLogOpen("om2GigELog.log");
    // The handle is null, so the print and close calls below also show that both accept null.
    EXPECT_EQ(log, nullptr);
    EXPECT_EQ(HAL_FileLogPrint(log, "%s %d\n", camera.c_str(), 3), 0);
    HAL_FileLogClose(log);
}

}  // namespace
