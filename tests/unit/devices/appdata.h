// Test helper: points the common application-data folder at a temporary folder for the whole
// test program (so no test touches the real one) and empties its product folder on request.
#pragma once

#include <cstdlib>
#include <string>

#include <boost/filesystem.hpp>

namespace devtest {

inline const std::string& AppDataRoot() {
    static const std::string root = [] {
        const boost::filesystem::path path =
            boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("tess-devices-%%%%-%%%%");
        boost::filesystem::create_directories(path / "Tessarine");
        setenv("TESSARINE_APPDATA_DIR", path.string().c_str(), 1);
        return path.string();
    }();
    return root;
}

// The product folder, empty.
inline std::string FreshProductFolder() {
    const boost::filesystem::path folder = boost::filesystem::path(AppDataRoot()) / "Tessarine";
    boost::system::error_code error;
    boost::filesystem::remove_all(folder, error);
    boost::filesystem::create_directories(folder);
    return folder.string();
}

}  // namespace devtest
