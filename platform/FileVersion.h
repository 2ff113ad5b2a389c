// File version information of driver and program files.
#pragma once

#include <cstdint>
#include <string>

namespace tess::platform {

struct FileVersion {
    uint16_t major = 0;
    uint16_t minor = 0;
    uint16_t build = 0;
    uint16_t revision = 0;
};

// Reads the fixed version information of a Windows driver or program file (the fixed file-info
// block of its version resource: file version, most significant word first). Returns 0;
// kErrorFileNotFound when the file cannot be read; kErrorResourceTypeNotFound when it holds no
// such block. Files above 64 MiB are not searched.
uint32_t ReadFileVersion(const std::string& path, FileVersion* version);

}  // namespace tess::platform
