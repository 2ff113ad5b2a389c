// Facts about the host: operating-system version, memory, processors.
#pragma once

#include <cstdint>
#include <string>

#include "platform/Service.h"

namespace tess::platform {

// Processor architectures as Windows numbers them.
enum : uint16_t {
    kArchitectureX86 = 0,
    kArchitectureIa64 = 6,
    kArchitectureX64 = 9,
    kArchitectureArm64 = 12,
    kArchitectureUnknown = 0xFFFF,
};

struct OsVersion {
    // What the running system calls itself (uname): "Linux", "6.1.0-18-amd64", "x86_64".
    std::string systemName;
    std::string release;
    std::string machine;
    // The Windows version fields. On Linux windowsNt is false and the numbers are the kernel's
    // release numbers (major, minor, patch as build).
    bool windowsNt = false;
    uint32_t major = 0;
    uint32_t minor = 0;
    uint32_t build = 0;
    uint8_t productType = 0;  // 1 workstation, 2 domain controller, 3 server; 0 unknown
    uint16_t suiteMask = 0;
    bool serverR2 = false;
    std::string servicePack;  // empty when none
    uint16_t architecture = kArchitectureUnknown;
};

struct MemoryStatus {
    uint64_t totalPhysical = 0;      // bytes
    uint64_t availablePhysical = 0;  // bytes that can be had without swapping
};

class SystemInfo : public Service<SystemInfo> {
public:
    static SystemInfo& Linux();
    virtual ~SystemInfo() = default;

    // False when the version cannot be had.
    virtual bool GetOsVersion(OsVersion* version) = 0;
    // False when the memory status cannot be had.
    virtual bool GetMemoryStatus(MemoryStatus* status) = 0;
    // Processors the system runs this process on (at least 1).
    virtual uint32_t ProcessorCount() = 0;
    // The processor's name ("Intel(R) Xeon(R) ..."); empty when unknown.
    virtual std::string ProcessorName() = 0;
};

}  // namespace tess::platform
