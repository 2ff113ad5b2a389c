// Linux host facts: uname, /proc/meminfo (with sysinfo as fallback), the processor count and name.
#include "platform/SystemInfo.h"

#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace tess::platform {

namespace {

// Gathers host facts from the kernel and hands them out through one immortal SystemInfo object.
// GetOsVersion takes the uname texts, maps the machine name here by exact match and has
// ParseRelease split the release into numbers. GetMemoryStatus combines sysinfo with a line of
// /proc/meminfo. Each call asks the system afresh and the object keeps no state between calls.
uint16_t ArchitectureOf(const std::string& machine) {
    if (machine == "x86_64" || machine == "amd64") return kArchitectureX64;
    if (machine == "i386" || machine == "i486" || machine == "i586" || machine == "i686") return kArchitectureX86;
    if (machine == "aarch64" || machine == "arm64") return kArchitectureArm64;
    if (machine == "ia64") return kArchitectureIa64;
    return kArchitectureUnknown;
}

// Reads up to three dot-separated leading numbers of a release text ("6.1.0-18-amd64").
void ParseRelease(const std::string& release, OsVersion* v) {
    // "6.1.0-18-amd64" gives 6, 1 and 0 and stops at the "-". Parts not reached keep the value the
    // caller put there, and the limit of nine digits keeps each number within 32 bits.
    uint32_t* parts[3] = {&v->major, &v->minor, &v->build};
    size_t i = 0;
    for (uint32_t* part : parts) {
        uint64_t value = 0;
        size_t digits = 0;
        while (i < release.size() && release[i] >= '0' && release[i] <= '9' && digits < 9) {
            value = value * 10 + static_cast<uint64_t>(release[i] - '0');
            ++i;
            ++digits;
        }
        if (digits == 0) return;
        *part = static_cast<uint32_t>(value);
        if (i >= release.size() || release[i] != '.') return;
        ++i;
    }
}

// The value in kB of a /proc/meminfo line "Name:   123 kB", in bytes.
bool MemInfoValue(const std::string& name, uint64_t* bytes) {
    std::ifstream in("/proc/meminfo");
    std::string line;
    while (std::getline(in, line)) {
        // The colon must follow the name directly, so a longer name that merely starts the same
        // way does not match.
        if (line.compare(0, name.size(), name) != 0 || line.size() <= name.size() || line[name.size()] != ':') continue;
        const char* p = line.c_str() + name.size() + 1;
        char* end = nullptr;
        const unsigned long long kb = std::strtoull(p, &end, 10);
        // No digits after the colon: the value is unknown, which differs from a value of 0.
        if (end == p) return false;
        *bytes = static_cast<uint64_t>(kb) * 1024u;
        return true;
    }
    return false;
}

class LinuxSystemInfo final : public SystemInfo {
public:
    bool GetOsVersion(OsVersion* version) override {
        if (version == nullptr) return false;
        utsname u{};
        if (uname(&u) != 0) return false;
        *version = OsVersion{};
        version->systemName = u.sysname;
        version->release = u.release;
        version->machine = u.machine;
        version->architecture = ArchitectureOf(version->machine);
        // Needs the reset of *version above, since it leaves the fields it cannot parse untouched.
        ParseRelease(version->release, version);
        return true;
    }

    bool GetMemoryStatus(MemoryStatus* status) override {
        if (status == nullptr) return false;
        struct sysinfo info {};
        if (sysinfo(&info) != 0) return false;
        // sysinfo counts memory in units of mem_unit bytes: 1000 units of 4096 are 4096000 bytes.
        // A unit of 0 is taken as 1 so the totals do not vanish.
        const uint64_t unit = info.mem_unit != 0 ? info.mem_unit : 1;
        status->totalPhysical = static_cast<uint64_t>(info.totalram) * unit;
        uint64_t available = 0;
        if (!MemInfoValue("MemAvailable", &available)) {
            // A lower estimate than MemAvailable usually gives, because memory that the page cache
            // could hand back is not counted.
            available = (static_cast<uint64_t>(info.freeram) + static_cast<uint64_t>(info.bufferram)) * unit;
        }
        status->availablePhysical = available;
        return true;
    }

    uint32_t ProcessorCount() override {
        const long n = sysconf(_SC_NPROCESSORS_ONLN);
        // sysconf answers -1 on failure; callers still get the promised minimum of 1.
        return n > 0 ? static_cast<uint32_t>(n) : 1u;
    }

    std::string ProcessorName() override {
        std::ifstream in("/proc/cpuinfo");
        std::string line;
        while (std::getline(in, line)) {
            // The first processor's entry answers for all. Where /proc/cpuinfo has no such line,
            // the name is empty.
            if (line.compare(0, 10, "model name") != 0) continue;
            const size_t colon = line.find(':');
            if (colon == std::string::npos) continue;
            size_t start = line.find_first_not_of(" \t", colon + 1);
            if (start == std::string::npos) return std::string();
            return line.substr(start);
        }
        return std::string();
    }
};

}  // namespace

SystemInfo& SystemInfo::Linux() {
    return Immortal<LinuxSystemInfo>();
}

}  // namespace tess::platform
