// The settings archives that the device and interface register spaces load at start: the
// archive reader, and the load of a whole settings file with its defaults and fix-ups.
//
// Invariants: a reader that refuses or stops early says why; a map read whole, written again
// and read back is the same map, and writing it twice gives the same text; in a loaded map every
// key of the archive's defaults that it holds has the kind of its default, and the values the
// archive keeps floors for are above them.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz.h"
#include "gentl/src/gentl/settingsarchive.h"

namespace {

using GenTL::SettingsMap;
using GenTL::SettingsReadStatus;
using GenTL::SettingsValue;

bool Same(const SettingsValue& a, const SettingsValue& b)
{
    if (a.which() != b.which())
        return false;
    if (const double* x = boost::get<double>(&a)) {
        const double y = boost::get<double>(b);
        return std::memcmp(x, &y, sizeof y) == 0 || (std::isnan(*x) && std::isnan(y));
    }
    return a == b;
}

bool Same(const SettingsMap& a, const SettingsMap& b)
{
    if (a.size() != b.size())
        return false;
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j)
        if (i->first != j->first || !Same(i->second, j->second))
            return false;
    return true;
}

std::string g_path;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    const std::string folder = fuzz::ScratchFolder("settings");
    g_path = folder + "/GenTLGevReg.ini";
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const fuzz::Exact text(data, size);
    SettingsMap entries;
    std::string error;
    const SettingsReadStatus status =
        GenTL::ReadSettingsArchive(reinterpret_cast<const char*>(text.data()), size, entries, error);
    if (status != SettingsReadStatus::Complete) {
        FUZZ_CHECK(!error.empty());
    } else {
        const std::string written = GenTL::WriteSettingsArchive(entries);
        SettingsMap again;
        FUZZ_CHECK(GenTL::ReadSettingsArchive(written.data(), written.size(), again, error) == SettingsReadStatus::Complete);
        FUZZ_CHECK(Same(entries, again));
        FUZZ_CHECK(GenTL::WriteSettingsArchive(again) == written);
    }

    // The whole load, as a GigE device's register space does it at start.
    FILE* file = std::fopen(g_path.c_str(), "wb");
    FUZZ_CHECK(file != nullptr);
    FUZZ_CHECK(size == 0 || std::fwrite(text.data(), 1, size, file) == size);
    std::fclose(file);
    const GenTL::SettingsArchive& archive = GenTL::SettingsArchive::GevDevice();
    SettingsMap loaded;
    std::vector<std::string> notes;
    archive.LoadFrom(g_path, loaded, notes);
    for (const auto& d : archive.GetDefaults()) {
        const auto found = loaded.find(d.first);
        if (found != loaded.end())
            FUZZ_CHECK(found->second.which() == d.second.which());
    }
    const uint64_t* timeout = boost::get<uint64_t>(&loaded.at(16648));
    FUZZ_CHECK(timeout != nullptr && *timeout >= 20001);
    return 0;
}
