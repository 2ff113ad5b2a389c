// Folders, fixed files and names: defaults, moving them by environment, and paths that must not
// reach outside their folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <cstdlib>
#include <cerrno>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>

#include "platform/Errors.h"
#include "platform/Settings.h"
#include "platform/sim/SimPlatform.h"

namespace tp = tess::platform;

namespace {

// Unsets the variables for a scope (without touching any folder).
class UnsetEnv {
public:
    UnsetEnv() {
        for (const char* v : {tp::kEnvCommonAppDataDir, tp::kEnvFixedFilesDir, tp::kEnvSystemDir,
                              tp::kEnvRegistryFile, tp::kEnvObjectPrefix}) {
            const char* old = std::getenv(v);
            // The value is copied before unsetenv, which may invalidate the pointer from getenv.
            // An absent variable is kept as nullopt, so it stays distinct from one that was set to
            // empty text.
            saved_.emplace_back(v, old ? std::optional<std::string>(old) : std::nullopt);
            unsetenv(v);
        }
    }
    ~UnsetEnv() {
        // Puts back the variables that had a value. Those that were absent need no step, as the
        // test using this class sets none of them.
        for (auto& [n, v] : saved_) {
            if (v) setenv(n.c_str(), v->c_str(), 1);
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace

TEST(Settings, DefaultsWithoutEnvironment) {
    UnsetEnv unset;
    EXPECT_EQ(tp::SystemFolder(), "/usr/lib/tessarine/system32");
    EXPECT_EQ(tp::RegistryFilePath(), "/etc/tessarine/registry.ini");
    EXPECT_EQ(tp::ObjectNamePrefix(), "tessarine.");
    // The drive and its separator are dropped and the rest is placed under the fixed-files folder.
    EXPECT_EQ(tp::FixedFilePath("C:\\om2IpConfig.ini"), "/etc/tessarine/om2IpConfig.ini");
}

TEST(Settings, EnvironmentMovesEveryLocation) {
    tp::sim::IsolatedSettings iso;
    const std::string root = iso.Root();
    ASSERT_FALSE(root.empty());
    EXPECT_EQ(tp::SystemFolder(), root + "/system32");
    EXPECT_EQ(tp::RegistryFilePath(), root + "/registry.ini");
    EXPECT_EQ(tp::FixedFilePath("C:\\halConfig.ini"), root + "/fixed/halConfig.ini");
    EXPECT_NE(tp::ObjectNamePrefix(), tp::kDefaultObjectPrefix);

    // The common application-data folder is created when missing.
    EXPECT_FALSE(boost::filesystem::exists(root + "/appdata"));
    // The call itself creates the folder, which is why its absence is checked first.
    EXPECT_EQ(tp::CommonAppDataFolder(), root + "/appdata");
    EXPECT_TRUE(boost::filesystem::is_directory(root + "/appdata"));

    // A trailing separator in a variable is not handed on.
    setenv(tp::kEnvSystemDir, (root + "/sys/").c_str(), 1);
    EXPECT_EQ(tp::SystemFolder(), root + "/sys");
}

TEST(Settings, CommonAppDataThatCannotBeCreatedIsEmpty) {
    tp::sim::IsolatedSettings iso;
    const std::string file = iso.Root() + "/plainfile";
    std::ofstream(file) << "x";
    // The wanted folder lies beneath a regular file, so creating it fails whatever rights the test
    // runs with.
    setenv(tp::kEnvCommonAppDataDir, (file + "/appdata").c_str(), 1);
    EXPECT_EQ(tp::CommonAppDataFolder(), "");
}

TEST(Settings, FixedFilePathsStayInsideTheirFolder) {
    tp::sim::IsolatedSettings iso;
    const std::string dir = iso.Root() + "/fixed";
    // Accepted paths start with drive C in either case, followed by a slash or backslash, and
    // repeated separators collapse into one. Another drive, a relative path, a missing separator
    // after the colon or a bare root is refused. Dot components are refused rather than resolved:
    // C:\a\.\b would stay inside the folder and is still turned down.
    const struct {
        const char* windows;
        std::string host;
    } cases[] = {
        {"C:\\om2IpConfig.ini", dir + "/om2IpConfig.ini"},
        {"c:/halConfig.ini", dir + "/halConfig.ini"},
        {"C:\\Sub\\Dir\\file.txt", dir + "/Sub/Dir/file.txt"},
        {"C:\\\\double\\\\sep.ini", dir + "/double/sep.ini"},
        {"D:\\om2IpConfig.ini", ""},
        {"om2IpConfig.ini", ""},
        {"C:om2IpConfig.ini", ""},
        {"C:\\", ""},
        {"C:\\..\\etc\\passwd", ""},
        {"C:\\a\\..\\..\\b", ""},
        {"C:\\a\\.\\b", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(tp::FixedFilePath(c.windows), c.host) << c.windows;
}

TEST(Settings, ProgramLibraryAndCurrentFolders) {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(tp::CurrentFolder(), cwd);
    // The /proc entry is a symbolic link, so it is resolved to the real file before the parent
    // folder is taken.
    const std::string exe = boost::filesystem::canonical("/proc/self/exe").parent_path().string();
    EXPECT_EQ(tp::HostExecutableFolder(), exe);
    // Linked statically into the test program, the layer's code lies in the program's file.
    EXPECT_EQ(tp::LibraryFolder(), exe);
}

TEST(Errors, LastErrorIsPerThreadAndErrnoMapsToWindowsNumbers) {
    tp::SetLastError(0);
    // Fail stores the code as the thread's last error and also returns it, so a caller can report
    // and return in one step.
    EXPECT_EQ(tp::Fail(tp::kErrorCrc), tp::kErrorCrc);
    EXPECT_EQ(tp::LastError(), tp::kErrorCrc);
    // Starts at a value that is neither 0 nor the CRC code, so reading 0 afterwards proves that
    // the new thread saw its own fresh error state. The join makes the write visible here.
    uint32_t other = 1234;
    std::thread([&] { other = tp::LastError(); }).join();
    EXPECT_EQ(other, 0u);

    // The mapping is not one to one: EACCES and EPERM both become access denied, so the errno
    // cannot be recovered from the result.
    const struct {
        int err;
        uint32_t win;
    } cases[] = {{ENOENT, tp::kErrorFileNotFound}, {EACCES, tp::kErrorAccessDenied}, {EPERM, tp::kErrorAccessDenied},
                 {EBADF, tp::kErrorInvalidHandle}, {EINVAL, tp::kErrorInvalidParameter},
                 {ETIMEDOUT, tp::kErrorWaitTimeout}, {EEXIST, tp::kErrorAlreadyExists},
                 {ENAMETOOLONG, tp::kErrorInvalidName}, {EIO, tp::kErrorGenFailure}};
    for (const auto& c : cases) EXPECT_EQ(tp::ErrorFromErrno(c.err), c.win) << c.err;
}
