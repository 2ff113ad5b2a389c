// Test helper: a fresh folder under the build's temp space, removed with everything in it.
#pragma once

#include <unistd.h>

#include <boost/filesystem.hpp>
#include <fstream>
#include <stdexcept>
#include <string>

namespace fronttest {

class TempDir {
public:
    TempDir() {
        path_ = boost::filesystem::temp_directory_path() /
                boost::filesystem::unique_path("tess-front-%%%%-%%%%-%%%%");
        boost::filesystem::create_directories(path_);
    }
    ~TempDir() {
        boost::system::error_code error;
        boost::filesystem::remove_all(path_, error);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string Path() const { return path_.string(); }
    std::string Write(const std::string& relative, const std::string& text) const {
        const boost::filesystem::path file = path_ / relative;
        boost::filesystem::create_directories(file.parent_path());
        std::ofstream out(file.string(), std::ios::binary);
        out << text;
        return file.string();
    }

private:
    boost::filesystem::path path_;
};

// Changes the current directory for its lifetime.
class ScopedCwd {
public:
    explicit ScopedCwd(const std::string& path) : saved_(boost::filesystem::current_path().string()) {
        if (chdir(path.c_str()) != 0) {
            throw std::runtime_error("chdir " + path);
        }
    }
    ~ScopedCwd() {
        if (chdir(saved_.c_str()) != 0) {
            // nothing sensible left to do in a test
        }
    }

private:
    std::string saved_;
};

}  // namespace fronttest
