// Logger scenarios in which the first use of the logger matters: each runs in a process of its own
// (one ctest entry per scenario), from a temp folder holding its property file.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/filesystem.hpp>
#include <fstream>
#include <sstream>

#include "capture.h"
#include "gentl/src/logging/Logger.h"
#include "tempdir.h"

using fronttest::LogCapture;
using fronttest::ScopedCwd;
using fronttest::TempDir;

namespace {

bool g_used = false;

// Each scenario needs the logger unbuilt; a second scenario in the same process is skipped.
#define REQUIRE_FIRST_USE()                                                    \
    do {                                                                       \
        if (g_used) GTEST_SKIP() << "the logger was built by an earlier test"; \
        g_used = true;                                                         \
    } while (0)

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

const char* kFileConfig =
    "log4cpp.rootCategory=ERROR\n"
    "log4cpp.category.GenTLCategory=DEBUG, gentlfile\n"
    "log4cpp.appender.gentlfile=org.apache.log4cpp.FileAppender\n"
    "log4cpp.appender.gentlfile.layout=org.apache.log4cpp.PatternLayout\n"
    "log4cpp.appender.gentlfile.layout.ConversionPattern=%p %m%n\n";

TEST(LoggerFirstUse, NoPropertyFile) {
    REQUIRE_FIRST_USE();
    TempDir dir;
    ScopedCwd cwd(dir.Path());
    int32_t level = 0;
    // The first logging export builds the logger; the callback level starts at 700.
    ASSERT_EQ(GenTL::GetLoggingCallbackPriorityLevel(&level), 0);
    EXPECT_EQ(level, 700);
    LogCapture capture;
    Log(GetLogger(1), 700, 0, "debug line");
    Log(GetLogger(0), 300, 0, "error line");
    const std::vector<fronttest::Line> lines = capture.Take();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].message, "debug line");
    EXPECT_EQ(lines[1].priority, 300);
    EXPECT_TRUE(boost::filesystem::is_empty(dir.Path()));
}

TEST(LoggerFirstUse, PropertyFileExpansion) {
    REQUIRE_FIRST_USE();
    TempDir dir;
    setenv("TESS_LOGROOT_VARIABLE_WITH_A_LONG_NAME", dir.Path().c_str(), 1);
    setenv("TESS_SUB", "/logs", 1);
    unsetenv("TESS_NEVER_SET");
    dir.Write("log4cpp.gentl.property",
              std::string("# a comment keeps $(TESS_NEVER_SET) as it is\n") + kFileConfig +
                  "log4cpp.appender.gentlfile.fileName=$(TESS_LOGROOT_VARIABLE_WITH_A_LONG_NAME)$(TESS_SUB)/"
                  "gentl.log\r\n");
    ScopedCwd cwd(dir.Path());
    testing::internal::CaptureStdout();
    LogCapture capture;  // builds the logger
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("Configure Problem"), std::string::npos) << out;
    EXPECT_TRUE(boost::filesystem::is_directory(dir.Path() + "/logs"));

    Log(GetLogger(0), 400, 0, "to the file");
    Log(GetLogger(0), 700, 5, "root only");
    EXPECT_EQ(ReadFile(dir.Path() + "/logs/gentl.log"), "WARN to the file\n");
    const std::vector<fronttest::Line> lines = capture.Take();
    ASSERT_EQ(lines.size(), 1u);  // module 5 reaches neither the callbacks nor the file
    EXPECT_EQ(lines[0].message, "to the file");
}

TEST(LoggerFirstUse, AccessDenied) {
    REQUIRE_FIRST_USE();
    TempDir dir;
    setenv("TESS_LOGDIR", dir.Path().c_str(), 1);
    // The log file's path is a folder: it exists and cannot be opened for reading and writing.
    boost::filesystem::create_directories(dir.Path() + "/logs/gentl.log");
    dir.Write("log4cpp.gentl.property",
              std::string(kFileConfig) + "log4cpp.appender.gentlfile.fileName=$(TESS_LOGDIR)/logs/gentl.log\n");
    ScopedCwd cwd(dir.Path());
    testing::internal::CaptureStderr();
    LogCapture capture;
    Log(GetLogger(0), 700, 0, "first");
    Log(GetLogger(0), 700, 0, "second");
    testing::internal::GetCapturedStderr();
    const std::vector<fronttest::Line> lines = capture.Take();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].message, "first");
    EXPECT_EQ(lines[1].message, "Problem accessing log file. Access is Denied.");
    EXPECT_EQ(lines[1].priority, 300);
    EXPECT_EQ(lines[2].message, "second");
}

TEST(LoggerFirstUse, UnsetVariable) {
    REQUIRE_FIRST_USE();
    TempDir dir;
    unsetenv("TESS_NEVER_SET");
    dir.Write("log4cpp.gentl.property",
              std::string(kFileConfig) + "log4cpp.appender.gentlfile.fileName=$(TESS_NEVER_SET)/gentl.log\n");
    ScopedCwd cwd(dir.Path());
    testing::internal::CaptureStdout();
    LogCapture capture;
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "Configure Problem!!! Environment variable not found.\n");
    Log(GetLogger(0), 700, 0, "still logging");
    const std::vector<fronttest::Line> lines = capture.Take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].message, "still logging");
}

}  // namespace
