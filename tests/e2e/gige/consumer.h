// What the GigE end-to-end suites share on the consumer's side: the producer's host folders and
// stores in a temporary folder of the test's own, the driver-handshake override, camera registers
// through the remote port in the camera's (big-endian) byte order, and "Local:" URLs taken apart.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <string>

#include "gentl/include/TessarineGenTL.h"
#include "platform/ConfigStore.h"
#include "tests/e2e/gige/producer.h"
#include "tests/support/hostfolders.h"

namespace e2e {

constexpr uint64_t kInfinite = 0xFFFFFFFFFFFFFFFFull;

inline std::array<uint8_t, 4> BigEndian(uint32_t v)
{
    return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
            static_cast<uint8_t>(v)};
}

inline uint32_t FromBigEndian(const uint8_t* b)
{
    return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

// A fresh temporary folder ("/tmp/<tag>-XXXXXX") that every host folder and store of the producer
// is pointed into, and named objects that carry the tag and the process id. Empty when no folder
// could be made.
inline std::string UseTemporaryHostFolders(const std::string& tag)
{
    std::string pattern = "/tmp/" + tag + "-XXXXXX";
    if (mkdtemp(&pattern[0]) == nullptr)
        return {};
    tess::test::UseHostFoldersBelow(pattern, tag + std::to_string(getpid()) + ".");
    return pattern;
}

// Cameras are full GigE devices: the driver-handshake override holds until a date to come.
inline bool OverrideDriverHandshake()
{
    return tess::platform::config::WriteDword(tess::platform::Hive::LocalMachine,
                                              "Software\\Quillory, Inc.\\Tessarine\\",
                                              "DisableDriverHandshakeExpiryDate_YYYYMMDD", 20991231);
}

// A camera register through the remote port.
inline GenTL::GC_ERROR WriteRemote(Producer& gt, GenTL::PORT_HANDLE port, uint64_t address, uint32_t value)
{
    const auto bytes = BigEndian(value);
    size_t size = bytes.size();
    return gt.GCWritePort(port, address, bytes.data(), &size);
}
inline uint32_t ReadRemote(Producer& gt, GenTL::PORT_HANDLE port, uint64_t address)
{
    uint8_t bytes[4] = {};
    size_t size = sizeof bytes;
    EXPECT_EQ(gt.GCReadPort(port, address, bytes, &size), GenTL::GC_ERR_SUCCESS) << address;
    EXPECT_EQ(size, 4u);
    return FromBigEndian(bytes);
}
// The text of the producer's last error on this thread.
inline std::string LastError(Producer& gt)
{
    char text[4096] = {};
    size_t size = sizeof text;
    GenTL::GC_ERROR code = 0;
    gt.GCGetLastError(&code, text, &size);
    return text;
}

// The URL of a "Local:" description: file name, address and length.
struct LocalUrl {
    bool valid = false;
    std::string file;
    uint64_t address = 0;
    size_t length = 0;
};
inline LocalUrl ParseLocalUrl(const std::string& url)
{
    LocalUrl u;
    const size_t colon = url.find(':'), first = url.find(';'), second = url.find(';', first + 1);
    if (colon == std::string::npos || first == std::string::npos || second == std::string::npos)
        return u;
    u.file = url.substr(colon + 1, first - colon - 1);
    u.address = std::stoull(url.substr(first + 1, second - first - 1), nullptr, 16);
    u.length = std::stoull(url.substr(second + 1), nullptr, 16);
    u.valid = true;
    return u;
}

}  // namespace e2e
