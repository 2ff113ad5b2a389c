// Folders and names of the platform layer, moved by environment variables.
#include "platform/Settings.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <boost/filesystem.hpp>

namespace tess::platform {

namespace {

// Turns environment variables, with built-in defaults, into the folder and file names of the
// platform layer, and finds the folders of the program, of this code and of the process. FromEnv
// serves the variable-driven paths: an unset or empty variable gives the default, and trailing
// slashes go, so "/data//" gives "/data" while "/" stays. FolderOf cuts the file name off for the
// two lookups that start from a file. Nothing is cached between calls.
std::string FromEnv(const char* variable, const char* fallback) {
    const char* value = std::getenv(variable);
    std::string text = (value != nullptr && *value != '\0') ? value : fallback;
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

std::string FolderOf(const std::string& file) {
    const size_t slash = file.rfind('/');
    if (slash == std::string::npos) return std::string();
    return slash == 0 ? std::string("/") : file.substr(0, slash);
}

}  // namespace

std::string CommonAppDataFolder() {
    const std::string folder = FromEnv(kEnvCommonAppDataDir, kDefaultCommonAppDataDir);
    boost::system::error_code ec;
    if (boost::filesystem::is_directory(folder, ec)) return folder;
    boost::filesystem::create_directories(folder, ec);
    // The folder's existence decides, not the result of the creation, so a folder that another
    // process made in the meantime still counts.
    return boost::filesystem::is_directory(folder, ec) ? folder : std::string();
}

std::string SystemFolder() { return FromEnv(kEnvSystemDir, kDefaultSystemDir); }

std::string FixedFilePath(std::string_view windowsPath) {
    if (windowsPath.size() < 3 || (windowsPath[0] != 'C' && windowsPath[0] != 'c') ||
        windowsPath[1] != ':' || (windowsPath[2] != '\\' && windowsPath[2] != '/')) {
        return std::string();
    }
    std::string relative;
    std::string part;
    // Ends one path component. Empty ones vanish, so "C:\a\\b/c.ini" becomes "a/b/c.ini" under the
    // fixed files folder.
    auto takePart = [&]() {
        if (part == "." || part == "..") return false;
        if (!part.empty()) {
            if (!relative.empty()) relative += '/';
            relative += part;
        }
        part.clear();
        return true;
    };
    for (size_t i = 3; i < windowsPath.size(); ++i) {
        const char c = windowsPath[i];
        if (c == '\0') return std::string();
        if (c == '\\' || c == '/') {
            if (!takePart()) return std::string();
        } else {
            part += c;
        }
    }
    // The last component has no separator after it, so it is taken here; a bare "C:\" leaves
    // relative empty and is refused.
    if (!takePart() || relative.empty()) return std::string();
    return FromEnv(kEnvFixedFilesDir, kDefaultFixedFilesDir) + "/" + relative;
}

std::string RegistryFilePath() { return FromEnv(kEnvRegistryFile, kDefaultRegistryFile); }

// Unlike the paths, a variable that is set but empty counts: it gives names without a prefix.
std::string ObjectNamePrefix() {
    const char* value = std::getenv(kEnvObjectPrefix);
    return value != nullptr ? std::string(value) : std::string(kDefaultObjectPrefix);
}

std::string HostExecutableFolder() {
    boost::system::error_code ec;
    const boost::filesystem::path exe = boost::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) return std::string();
    return FolderOf(exe.string());
}

std::string LibraryFolder() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&LibraryFolder), &info) == 0 || info.dli_fname == nullptr) {
        return std::string();
    }
    boost::system::error_code ec;
    // dladdr may report a relative or symlinked name; canonical makes it absolute and resolves the
    // links.
    const boost::filesystem::path file = boost::filesystem::canonical(info.dli_fname, ec);
    if (ec) return std::string();
    return FolderOf(file.string());
}

std::string CurrentFolder() {
    boost::system::error_code ec;
    const boost::filesystem::path cwd = boost::filesystem::current_path(ec);
    return ec ? std::string() : cwd.string();
}

}  // namespace tess::platform
