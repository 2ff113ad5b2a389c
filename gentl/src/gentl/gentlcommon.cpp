// Folder answers of the GenTL layer.
#include "gentl/src/gentl/gentlcommon.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace {

std::string ForwardSlashes(std::string path) {
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

// The text before the last "/" (the whole text when it has none).
std::string FolderOf(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(0, slash);
}

std::string ReadExecutablePath() {
    std::vector<char> buffer(PATH_MAX + 1);
    const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
    if (n <= 0 || static_cast<size_t>(n) >= buffer.size() - 1) {
        return {};
    }
    return std::string(buffer.data(), static_cast<size_t>(n));
}

}  // namespace

std::string GetHostExecutableDirectory() {
    const std::string exe = ReadExecutablePath();
    return exe.empty() ? std::string() : ForwardSlashes(FolderOf(exe));
}

std::string GetProducerDirectory() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<const void*>(&GetProducerDirectory), &info) == 0 || info.dli_fname == nullptr) {
        return {};
    }
    std::string file = info.dli_fname;
    // The main program's own objects report its name as it was started (or nothing).
    if (file.empty()) {
        file = ReadExecutablePath();
    } else if (file.front() != '/') {
        char resolved[PATH_MAX];
        if (realpath(file.c_str(), resolved) == nullptr) {
            return {};
        }
        file = resolved;
    }
    return file.empty() ? std::string() : ForwardSlashes(FolderOf(file));
}

std::string GetCurrentDirectoryPath() {
    std::vector<char> buffer(PATH_MAX + 1);
    if (getcwd(buffer.data(), buffer.size()) == nullptr) {
        return {};
    }
    return ForwardSlashes(buffer.data());
}

std::string GetCommonAppDataPath(std::string fileName) {
    const char* root = std::getenv(kAppDataEnvironmentVariable);
    std::string path = (root != nullptr && *root != '\0') ? root : kDefaultAppDataRoot;
    while (path.size() > 1 && (path.back() == '/' || path.back() == '\\')) {
        path.pop_back();
    }
    path.append("\\Tessarine\\").append(fileName);
    return ForwardSlashes(std::move(path));
}
