// The configuration store's text file (in place of the registry), as the driver version check
// reads it, and a value written into whatever file is there.
//
// Input: a sub-key of the product key to write into (up to the first LF; none when empty), the
// value name to write (up to the next LF; each at most 40 bytes), then the file's text.
//
// Invariants: a value written is read back as written, and what could be read before the write
// (the values of the product key, its sub-keys) still reads the same afterwards; a file that
// cannot be parsed gives nothing and is never overwritten.
#include <unistd.h>

#include <cctype>
#include <cstring>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz.h"
#include "platform/ConfigStore.h"
#include "platform/Settings.h"

namespace cfg = tess::platform::config;
using tess::platform::Hive;

namespace {

constexpr const char* kKey = "Software\\Quillory, Inc.\\Tessarine";
const char* const kNames[] = {"DisableDriverHandshakeExpiryDate_YYYYMMDD", "InstallDir", "A", "a"};

std::string g_path;

struct Snapshot {
    std::vector<std::optional<uint32_t>> dwords;
    std::vector<std::optional<std::string>> texts;
    std::vector<std::string> subKeys;
    bool exists = false;
};

Snapshot Take(const std::string& extra)
{
    Snapshot s;
    for (const char* name : kNames) {
        s.dwords.push_back(cfg::ReadDword(Hive::LocalMachine, kKey, name));
        s.texts.push_back(cfg::ReadString(Hive::LocalMachine, kKey, name));
    }
    s.dwords.push_back(cfg::ReadDword(Hive::LocalMachine, kKey, extra));
    s.texts.push_back(cfg::ReadString(Hive::LocalMachine, kKey, extra));
    s.subKeys = cfg::SubKeys(Hive::LocalMachine, "Software\\Quillory, Inc.");
    s.exists = cfg::KeyExists(Hive::LocalMachine, kKey);
    return s;
}

std::string FileText()
{
    std::ifstream in(g_path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    const std::string folder = fuzz::ScratchFolder("registry");
    g_path = folder + "/registry.ini";
    setenv(tess::platform::kEnvRegistryFile, g_path.c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t lf = input.find('\n');
    const size_t lf2 = lf == std::string::npos ? std::string::npos : input.find('\n', lf + 1);
    if (lf2 == std::string::npos)
        return 0;
    const std::string sub = input.substr(0, lf).substr(0, 40);
    const std::string name = input.substr(lf + 1, lf2 - lf - 1).substr(0, 40);
    const std::string file = input.substr(lf2 + 1);
    const std::string key = std::string(kKey) + "\\" + sub;
    const bool intoProductKey = sub.find_first_not_of('\\') == std::string::npos;
    {
        std::ofstream out(g_path, std::ios::binary | std::ios::trunc);
        out << file;
    }
    const Snapshot before = Take(name);
    const uint32_t value = static_cast<uint32_t>(size * 2654435761u);
    const bool wrote = cfg::WriteDword(Hive::LocalMachine, key, name, value);
    if (!wrote) {
        FUZZ_CHECK(FileText() == file);  // a failed write leaves the file as it was
        return 0;
    }
    FUZZ_CHECK(cfg::ReadDword(Hive::LocalMachine, key, name) == value);
    FUZZ_CHECK(cfg::KeyExists(Hive::LocalMachine, key));
    const Snapshot after = Take(name);
    for (size_t i = 0; i < std::size(kNames); ++i) {
        // Names equal to the written one (letter case aside) now read the new value.
        bool same = name.size() == std::strlen(kNames[i]);
        for (size_t k = 0; same && k < name.size(); ++k)
            same = std::tolower(static_cast<unsigned char>(name[k])) == std::tolower(static_cast<unsigned char>(kNames[i][k]));
        if (same && intoProductKey)
            continue;
        FUZZ_CHECK(after.dwords[i] == before.dwords[i]);
        FUZZ_CHECK(after.texts[i] == before.texts[i]);
    }
    if (before.exists)
        FUZZ_CHECK(after.subKeys == before.subKeys);  // the write made no key beside the product key
    else
        FUZZ_CHECK(after.subKeys.size() == before.subKeys.size() + 1);
    return 0;
}
