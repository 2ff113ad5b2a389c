// Folder answers of the GenTL layer, from the platform layer's folders.
#include "gentl/src/gentl/gentlcommon.h"

#include <algorithm>

#include "platform/Settings.h"

namespace {

std::string ForwardSlashes(std::string path) {
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

}  // namespace

std::string GetHostExecutableDirectory() { return ForwardSlashes(tess::platform::HostExecutableFolder()); }

std::string GetProducerDirectory() { return ForwardSlashes(tess::platform::LibraryFolder()); }

std::string GetCurrentDirectoryPath() { return ForwardSlashes(tess::platform::CurrentFolder()); }

std::string GetCommonAppDataPath(std::string fileName) {
    const std::string folder = tess::platform::CommonAppDataFolder();
    // Without this check an empty folder would give "/Tessarine/" plus the file name, a plausible
    // path at the root, instead of the empty answer for failure.
    if (folder.empty()) {
        return {};
    }
    // "/var/lib" and "IfReg.ini" give "/var/lib/Tessarine/IfReg.ini"; backslashes inside fileName
    // are turned too.
    return ForwardSlashes(folder + "\\Tessarine\\" + fileName);
}
