// File versions: the fixed file-info block of a Windows version resource, found by its signature.
#include "platform/FileVersion.h"

#include <cstring>
#include <fstream>
#include <vector>

#include "platform/Errors.h"

namespace tess::platform {

namespace {

constexpr uint64_t kMaxFileSize = 64ull * 1024 * 1024;
constexpr uint32_t kFixedInfoSignature = 0xFEEF04BDu;
// Signature, structure version, file version (two words), product version (two words), ...
constexpr size_t kFixedInfoSize = 52;

uint32_t LoadLe32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

uint32_t ReadFileVersion(const std::string& path, FileVersion* version) {
    if (version != nullptr) *version = FileVersion{};
    if (version == nullptr) return Fail(kErrorInvalidParameter);
    std::ifstream in(path, std::ios::binary);
    if (!in) return Fail(kErrorFileNotFound);
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    if (size < 0) return Fail(kErrorFileNotFound);
    if (static_cast<uint64_t>(size) > kMaxFileSize) return Fail(kErrorResourceTypeNotFound);
    std::vector<uint8_t> bytes(static_cast<size_t>(size));
    in.seekg(0, std::ios::beg);
    if (!bytes.empty() && !in.read(reinterpret_cast<char*>(bytes.data()), size)) return Fail(kErrorFileNotFound);

    // The block is 32-bit aligned inside the resource; its structure version has the high word 1.
    for (size_t at = 0; at + kFixedInfoSize <= bytes.size(); at += 4) {
        if (LoadLe32(&bytes[at]) != kFixedInfoSignature) continue;
        if ((LoadLe32(&bytes[at + 4]) >> 16) != 1) continue;
        const uint32_t ms = LoadLe32(&bytes[at + 8]);
        const uint32_t ls = LoadLe32(&bytes[at + 12]);
        version->major = static_cast<uint16_t>(ms >> 16);
        version->minor = static_cast<uint16_t>(ms & 0xFFFF);
        version->build = static_cast<uint16_t>(ls >> 16);
        version->revision = static_cast<uint16_t>(ls & 0xFFFF);
        return kErrorSuccess;
    }
    return Fail(kErrorResourceTypeNotFound);
}

}  // namespace tess::platform
