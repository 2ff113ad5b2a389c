// HAL utilities, against the simulated platform: the driver version handshake and its override,
// driver file versions, the operating-system description, the settings file, stored values, the
// shared-memory counter, program launching and host queries.
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "hal/include/HalUtilities.h"
#include "platform/ConfigStore.h"
#include "platform/Settings.h"
#include "platform/sim/SimPlatform.h"

namespace {

namespace platform = tess::platform;
namespace sim = tess::platform::sim;
using Bytes = std::vector<uint8_t>;

// Lays out each word with its lowest byte first, whatever the host's own byte order: 0x01020304
// becomes 04 03 02 01. Request and reply blocks in the handshake tests are built and compared in
// this form.
Bytes Le32s(std::initializer_list<uint32_t> words)
{
    Bytes b;
    for (uint32_t w : words)
        for (int i = 0; i < 4; ++i)
            b.push_back(uint8_t(w >> (8 * i)));
    return b;
}

// The parent folders are created first because an ofstream does not create them. An existing file
// is replaced, and the temporary stream is closed at the end of the statement, so the code under
// test can read the text at once.
void WriteFile(const std::string& path, const std::string& text)
{
    boost::filesystem::create_directories(boost::filesystem::path(path).parent_path());
    std::ofstream(path) << text;
}

// Every test runs against a fresh simulation and folders of its own.
class HalUtilitiesSim : public testing::Test {
protected:
    sim::IsolatedSettings settings;
    sim::SimPlatform sim;
    // Declared after sim because it is built from it. Members are destroyed in reverse order, so
    // this one ends before the simulation does.
    sim::SimPlatform::Installed installed{sim};
};

// ---- Pure helpers ---------------------------------------------------------------------------

TEST(HalUtilities, RoundUpToPacketSize)
{
    struct Case {
        uint32_t image, packet;
        // Wider than the inputs, because rounding a 32-bit size up can need a 33rd bit.
        uint64_t rounded;
    };
    // For 2049 and 1024, three packets are needed, which gives 3072; an exact multiple such as
    // 2048 stays unchanged. With a packet of 0x80000000, the size 0xFFFFFC01 lies above one
    // packet, so it goes up to two, 0x100000000.
    const Case cases[] = {
        {1000, 1024, 1024},
        {2048, 1024, 2048},
        {2049, 1024, 3072},
        {1, 1, 1},
        {0, 1024, 0},
        {7, 3, 9},
        // Near the top of 32 bits the sum image + packet - 1 would wrap.
        {0xFFFFFFFFu, 1024, 0x100000000ull},
        {0xFFFFFC01u, 0x80000000u, 0x100000000ull},
        {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFull},
        // No multiples of 0: the size stays as it was, never a division by zero.
        {4096, 0, 4096},
    };
    for (const Case& c : cases)
        EXPECT_EQ(RoundUpToPacketSize(c.image, c.packet), c.rounded) << c.image << " / " << c.packet;
}

TEST(HalUtilities, ReportIncompatibleDriver)
{
    // Starts with other text, so the checks show that the message replaces the old content and is
    // not appended to it.
    std::string text = "old";
    ReportIncompatibleDriver(&text, "Quillory");
    EXPECT_EQ(text, "Please contact Quillory support for an updated driver");
    ReportIncompatibleDriver(&text, "");
    EXPECT_EQ(text, "Please contact vendor support for an updated driver");
    // A null name is treated like an empty one: both fall back to the word "vendor".
    ReportIncompatibleDriver(&text, nullptr);
    EXPECT_EQ(text, "Please contact vendor support for an updated driver");
}

// The size protocol reports the size the text needs, terminator included, so that a caller that
// allocates what it was told can take the whole text.
TEST(HalUtilities, TextSizeProtocol)
{
    const std::string text = "Linux";
    size_t capacity = 0;
    // A null buffer turns the call into a size query. It succeeds even though the capacity passed
    // in is 0, and returns 5 letters plus the terminator.
    EXPECT_EQ(HalCopyText(text, nullptr, &capacity), HAL_OK);
    EXPECT_EQ(capacity, 6u);

    char buf[16];
    // The filler makes any byte written by mistake visible in the checks below.
    std::memset(buf, 'x', sizeof buf);
    capacity = text.size();  // room for the letters, not the terminator
    // A refused call leaves the buffer untouched but still updates the capacity to 6, so the next
    // call can pass the same variable on without setting it again.
    EXPECT_EQ(HalCopyText(text, buf, &capacity), HAL_BUFFER_TOO_SMALL);
    EXPECT_EQ(capacity, 6u);
    EXPECT_EQ(buf[0], 'x');

    // The size it reported is enough.
    EXPECT_EQ(HalCopyText(text, buf, &capacity), HAL_OK);
    EXPECT_STREQ(buf, "Linux");
    // The letters fill positions 0 to 4 and the terminator position 5, so position 6 is the first
    // byte that must keep its filler.
    EXPECT_EQ(buf[6], 'x');
    EXPECT_EQ(capacity, 6u);

    // The capacity is required even when a buffer is given, since it is the only bound on the
    // write.
    EXPECT_EQ(HalCopyText(text, buf, nullptr), HAL_INVALID_ARGUMENT);
}

// ---- Driver version handshake ---------------------------------------------------------------

// A driver that answers the handshake request with a version, checking the request's layout.
std::shared_ptr<sim::ScriptedDevice> HandshakeDriver(uint32_t version, size_t replySize = 12)
{
    // The reply repeats the first two request words and carries the version in the third. Passing
    // a replySize other than 12 shortens or lengthens that block without changing the version that
    // was asked for.
    auto driver = std::make_shared<sim::ScriptedDevice>();
    driver->On(HAL_HANDSHAKE_IOCTL, [version, replySize](const Bytes& in, uint32_t outSize, Bytes* reply) {
        // A request with the wrong layout gets an error instead of a version, so a test that
        // expects acceptance also fails when the request is built wrongly.
        if (in != Le32s({HAL_HANDSHAKE_REQUEST_WORD, 12, 0}) || outSize != 12)
            return uint32_t(platform::kErrorInvalidParameter);
        *reply = Le32s({HAL_HANDSHAKE_REQUEST_WORD, 12, version});
        // A size of 11 cuts off the last byte, which is the top byte of the version word.
        reply->resize(replySize);
        return uint32_t(0);
    });
    return driver;
}

constexpr const char* kGigE = "\\\\.\\KDXGIGE";
constexpr const char* kLwf = "\\\\.\\KdxLwf";
// Several driver kinds are tested through this one path, because the kind argument decides which
// version is accepted, not the path.
constexpr const char* kUsbCamera = "\\\\?\\usb#vid_1e4e&pid_0101#0123#{4a1f3b8c-5d0e-4c31-9a7b-2e6f0c1d8a55}";

// A version counts only for the kind it belongs to: the filter driver's version is refused for the
// GigE kind although another kind accepts it. Some kinds share a version, such as KDXUSBCAM and
// KDXUSBCAM3.
TEST_F(HalUtilitiesSim, HandshakeAcceptsEachKindsTableVersion)
{
    struct Case {
        const char* path;
        uint32_t kind;
        // The version word the scripted driver reports, which may belong to another kind.
        uint32_t answer;
        bool compatible;
    };
    const Case cases[] = {
        {kGigE, HAL_DRIVER_KDXGIGE, HAL_HANDSHAKE_VERSION_GIGE, true},
        {kGigE, HAL_DRIVER_KDXGIGE, HAL_HANDSHAKE_VERSION_LWF, false},
        {kLwf, HAL_DRIVER_KDXLWF, HAL_HANDSHAKE_VERSION_LWF, true},
        {kLwf, HAL_DRIVER_KDXLWF, HAL_HANDSHAKE_VERSION_GIGE, false},
        {kUsbCamera, HAL_DRIVER_KDXUSBCAM, HAL_HANDSHAKE_VERSION_USBCAM, true},
        {kUsbCamera, HAL_DRIVER_KDXUSBCAM3, HAL_HANDSHAKE_VERSION_USBCAM, true},
        {kUsbCamera, HAL_DRIVER_KDXUSBCAM, HAL_HANDSHAKE_VERSION_XHCI, false},
        {kUsbCamera, HAL_DRIVER_KDXXHCI, HAL_HANDSHAKE_VERSION_XHCI, true},
        {kUsbCamera, HAL_DRIVER_KDXCAM, HAL_HANDSHAKE_VERSION_CAMERA, true},
        {kUsbCamera, HAL_DRIVER_KDXVIRT, HAL_HANDSHAKE_VERSION_CAMERA, true},
        {kUsbCamera, HAL_DRIVER_KDX1394, HAL_HANDSHAKE_VERSION_1394, true},
        {kUsbCamera, HAL_DRIVER_KDX1394, HAL_HANDSHAKE_VERSION_CAMERA, false},
        // Kind 12 has no table: refused whatever the driver answers.
        {kGigE, HAL_DRIVER_KDXGIGEPRO, HAL_HANDSHAKE_VERSION_GIGE, false},
        {kGigE, HAL_DRIVER_KDXGIGEPRO, 0, false},
        // Kinds without a table, and invalid kinds.
        {kUsbCamera, 3, HAL_HANDSHAKE_VERSION_USBCAM, false},
        {kUsbCamera, 14, HAL_HANDSHAKE_VERSION_USBCAM, false},
    };
    for (const Case& c : cases) {
        // Rows reuse the same paths with different answers, so each row registers its own driver
        // and removes it again before the next.
        sim.devices.Register(c.path, HandshakeDriver(c.answer));
        EXPECT_EQ(CheckDriverHandshake(c.path, c.kind), c.compatible) << c.path << " kind " << c.kind;
        sim.devices.Unregister(c.path);
    }
    EXPECT_EQ(sim.devices.OpenHandles(), 0u);  // every open was closed again

    // One request per check, with the 12-byte block in and room for 12 bytes out.
    const auto requests = sim.log.Find(sim::LogEntry::Kind::kControl, HAL_HANDSHAKE_IOCTL);
    // The count equals the number of rows, so even a kind without a table opens the device and
    // sends its request before it is refused.
    ASSERT_EQ(requests.size(), std::size(cases));
    for (const auto& r : requests) {
        EXPECT_EQ(r.input, Le32s({HAL_HANDSHAKE_REQUEST_WORD, 12, 0}));
        EXPECT_EQ(r.outputSize, 12u);
    }
}

// The access rights depend on the driver: the filter driver is opened with synchronize and
// read-attributes rights only, the USB camera for reading and writing, with sharing of both.
TEST_F(HalUtilitiesSim, HandshakeOpensFilterDriversWithoutReadWriteAccess)
{
    auto lwf = HandshakeDriver(HAL_HANDSHAKE_VERSION_LWF);
    auto usb = HandshakeDriver(HAL_HANDSHAKE_VERSION_USBCAM);
    sim.devices.Register(kLwf, lwf);
    sim.devices.Register(kUsbCamera, usb);
    // The handshakes have to run first, because LastOpen reports what these opens asked for.
    ASSERT_TRUE(CheckDriverHandshake(kLwf, HAL_DRIVER_KDXLWF));
    ASSERT_TRUE(CheckDriverHandshake(kUsbCamera, HAL_DRIVER_KDXUSBCAM));
    EXPECT_EQ(lwf->LastOpen().access, platform::kAccessSynchronize | platform::kAccessReadAttributes);
    EXPECT_EQ(usb->LastOpen().access, platform::kAccessGenericRead | platform::kAccessGenericWrite);
    EXPECT_EQ(usb->LastOpen().share, platform::kShareRead | platform::kShareWrite);
}

// Every kind of failure gives the same plain false, and none may leave a device handle open.
TEST_F(HalUtilitiesSim, HandshakeFailuresAnswerIncompatible)
{
    // No device at the path.
    EXPECT_FALSE(CheckDriverHandshake(kGigE, HAL_DRIVER_KDXGIGE));
    EXPECT_FALSE(CheckDriverHandshake(nullptr, HAL_DRIVER_KDXGIGE));

    // The open refused.
    auto refusing = HandshakeDriver(HAL_HANDSHAKE_VERSION_GIGE);
    // This driver would answer with the accepted version, so the refused open is the only reason
    // for the false result.
    refusing->RefuseOpen(platform::kErrorAccessDenied);
    sim.devices.Register(kGigE, refusing);
    EXPECT_FALSE(CheckDriverHandshake(kGigE, HAL_DRIVER_KDXGIGE));
    sim.devices.Unregister(kGigE);

    // An answer one byte short: its version word lacks the top byte, which is 0 in the accepted
    // version, so only the length shows that it is incomplete.
    static_assert((HAL_HANDSHAKE_VERSION_LWF >> 24) == 0, "the case needs a zero top byte");
    sim.devices.Register(kLwf, HandshakeDriver(HAL_HANDSHAKE_VERSION_LWF, 11));
    EXPECT_FALSE(CheckDriverHandshake(kLwf, HAL_DRIVER_KDXLWF));
    sim.devices.Unregister(kLwf);

    // The request failed.
    auto failing = std::make_shared<sim::ScriptedDevice>();
    // The reply bytes are complete and carry the accepted version, but the status is an error. The
    // status must win, or a failed request would count as compatible.
    failing->Reply(HAL_HANDSHAKE_IOCTL, Le32s({HAL_HANDSHAKE_REQUEST_WORD, 12, HAL_HANDSHAKE_VERSION_GIGE}),
                   platform::kErrorGenFailure);
    sim.devices.Register(kGigE, failing);
    EXPECT_FALSE(CheckDriverHandshake(kGigE, HAL_DRIVER_KDXGIGE));
    // The last case opened its device successfully, so this also covers closing after a failed
    // request.
    EXPECT_EQ(sim.devices.OpenHandles(), 0u);
}

// The override date against the simulated wall clock: a date after today skips the handshake
// (no device is even opened); today, an earlier date or none performs it.
TEST_F(HalUtilitiesSim, HandshakeOverrideDate)
{
    struct Case {
        int year;
        unsigned month, day;
        // No value means that the stored override is deleted for the row, which differs from a
        // stored 0.
        std::optional<uint32_t> stored;
        bool skipped;
    };
    // Dates are stored as decimal year, month and day, so plain number comparison orders them: on
    // 15 June 2030, today is 20300615, and only a larger number such as 20300616 skips the
    // handshake. The rows around New Year check that the year outweighs month and day.
    const Case cases[] = {
        {2030, 6, 15, 20300616u, true},
        {2030, 6, 15, 20300615u, false},
        {2030, 6, 15, 20300614u, false},
        {2030, 6, 15, std::nullopt, false},
        {2030, 12, 31, 20310101u, true},
        {2031, 1, 1, 20301231u, false},
        {2030, 6, 15, 0u, false},
    };
    for (const Case& c : cases) {
        sim.clock.SetUtcDate(c.year, c.month, c.day);
        // The stored value outlives a row, so a row without one has to delete what the row before
        // it wrote.
        if (c.stored)
            ASSERT_TRUE(platform::config::WriteDword(platform::Hive::LocalMachine, HAL_HANDSHAKE_OVERRIDE_KEY,
                                                     HAL_HANDSHAKE_OVERRIDE_VALUE, *c.stored));
        else
            platform::config::DeleteValue(platform::Hive::LocalMachine, HAL_HANDSHAKE_OVERRIDE_KEY,
                                          HAL_HANDSHAKE_OVERRIDE_VALUE);
        // Cleared so that the search for opens below sees only this row's calls.
        sim.log.Clear();
        EXPECT_EQ(IsDriverHandshakeOverridden(kLwf, 0), c.skipped) << c.year << "-" << c.month << "-" << c.day;
        // No driver is registered: only a skipped handshake answers compatible.
        EXPECT_EQ(CheckDriverHandshake(kLwf, HAL_DRIVER_KDXLWF), c.skipped);
        // An open is logged even when no device is registered at the path, so an empty result
        // proves that the handshake was never attempted.
        EXPECT_EQ(sim.log.Find(sim::LogEntry::Kind::kOpen).empty(), c.skipped);
    }
}

// ---- Driver files and the operating system --------------------------------------------------

TEST_F(HalUtilitiesSim, DriverFileVersions)
{
    // Driver files are looked up in the drivers folder below the system folder, so the test files
    // must be placed there before any query.
    const std::string drivers = platform::SystemFolder() + "/drivers";
    boost::filesystem::create_directories(drivers);
    ASSERT_TRUE(sim::WriteVersionedFile(drivers + "/KdxLwf.sys", {6, 1, 7601, 65535}));
    ASSERT_TRUE(sim::WriteVersionedFile(drivers + "/KDXUSBCam3.sys", {3, 12, 250, 9}));
    // This file exists but holds plain text, which separates a missing version block from a
    // missing file; both give HAL_FAILED.
    WriteFile(drivers + "/KDXGigE.sys", "no version information in here");

    struct Case {
        uint32_t kind;
        // A kind with a driver file that cannot be read gives HAL_FAILED; a kind that has no file
        // at all gives HAL_NOT_SUPPORTED.
        uint32_t result;
        std::array<uint32_t, 4> version;
    };
    const Case cases[] = {
        {HAL_DRIVER_KDXLWF, HAL_OK, {6, 1, 7601, 65535}},
        {HAL_DRIVER_KDXUSBCAM3, HAL_OK, {3, 12, 250, 9}},
        {HAL_DRIVER_KDXGIGE, HAL_FAILED, {0, 0, 0, 0}},     // no version block
        {HAL_DRIVER_KDXUSBCAM, HAL_FAILED, {0, 0, 0, 0}},   // no such file
        {3, HAL_NOT_SUPPORTED, {0, 0, 0, 0}},               // a kind without file
        {14, HAL_NOT_SUPPORTED, {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        // Filled with other numbers first, because a failed query must set all four parts to 0 and
        // not leave the caller's old values standing.
        uint32_t version[4] = {11, 22, 33, 44};
        EXPECT_EQ(GetDriverFileInfo(c.kind, version), c.result) << c.kind;
        EXPECT_EQ(std::vector<uint32_t>(version, version + 4), std::vector<uint32_t>(c.version.begin(), c.version.end()))
            << c.kind;
    }
    EXPECT_EQ(GetDriverFileInfo(HAL_DRIVER_KDXLWF, nullptr), uint32_t(HAL_INVALID_ARGUMENT));
}

// Builds the version record that the simulated system reports. The default build number is the one
// of the 6.1 rows, so rows for other versions pass their own.
platform::OsVersion Windows(uint32_t major, uint32_t minor, uint8_t productType, uint16_t architecture,
                            uint16_t suite = 0, bool r2 = false, std::string servicePack = "", uint32_t build = 7601)
{
    platform::OsVersion v;
    v.systemName = "Windows_NT";
    v.windowsNt = true;
    v.major = major;
    v.minor = minor;
    v.build = build;
    v.productType = productType;
    v.suiteMask = suite;
    v.serverR2 = r2;
    v.servicePack = std::move(servicePack);
    v.architecture = architecture;
    return v;
}

// Text and index are derived from the same version record but do not map one to one: Windows 7 and
// Windows 8 workstations share index 4 for 32 bit and 5 for 64 bit, while many texts share 15.
TEST_F(HalUtilitiesSim, OsDescriptionAndIndex)
{
    constexpr uint8_t ws = 1, server = 3;
    constexpr uint16_t x86 = platform::kArchitectureX86, x64 = platform::kArchitectureX64,
                       ia64 = platform::kArchitectureIa64, arm = platform::kArchitectureArm64;
    struct Case {
        platform::OsVersion os;
        std::string text;
        uint32_t index;
    };
    // When several suite bits are set, the first match in a fixed order names the edition. The
    // value 0x80 alone gives Datacenter, yet 0x4080 gives Compute Cluster; 0x0082 gives Datacenter
    // over Enterprise, and 0x0402 gives Enterprise over Web. Changing the order of those tests
    // would change these rows.
    const Case cases[] = {
        {Windows(6, 2, ws, x64, 0, false, "", 9200), "Windows 8 (64 bit) (Build 9200)", 5},
        {Windows(6, 2, ws, x86, 0, false, "", 9200), "Windows 8 (32 bit) (Build 9200)", 4},
        {Windows(6, 2, server, x64, 0, false, "", 9200), "Windows 8 (64 bit) (Build 9200)", 15},
        {Windows(6, 1, ws, x64, 0, false, "Service Pack 1"), "Windows 7 (64 bit) Service Pack 1 (Build 7601)", 5},
        {Windows(6, 1, ws, x86), "Windows 7 (32 bit) (Build 7601)", 4},
        {Windows(6, 1, server, x64), "Windows Server 2008 R2 (64 bit) (Build 7601)", 15},
        {Windows(6, 1, ws, arm), "Windows 7 (Build 7601)", 15},
        {Windows(6, 0, ws, x64, 0, false, "", 6002), "Windows Vista (64 bit) (Build 6002)", 3},
        {Windows(6, 0, ws, x86, 0, false, "", 6002), "Windows Vista (32 bit) (Build 6002)", 2},
        {Windows(6, 0, server, x64, 0, false, "", 6002), "Windows Server 2008 (64 bit) (Build 6002)", 9},
        {Windows(6, 0, server, x86, 0, false, "", 6002), "Windows Server 2008 (32 bit) (Build 6002)", 8},
        {Windows(5, 2, ws, x64, 0, false, "", 3790), "Windows XP Professional x64 Edition (Build 3790)", 1},
        {Windows(5, 2, server, ia64, 0x80, false, "", 3790),
         "Windows Server 2003, Datacenter Edition for Itanium-based Systems (Build 3790)", 7},
        {Windows(5, 2, server, ia64, 0x02, false, "", 3790),
         "Windows Server 2003, Enterprise Edition for Itanium-based Systems (Build 3790)", 7},
        {Windows(5, 2, server, x64, 0x80, false, "", 3790), "Windows Server 2003, Datacenter x64 Edition (Build 3790)", 7},
        {Windows(5, 2, server, x64, 0x02, false, "", 3790), "Windows Server 2003, Enterprise x64 Edition (Build 3790)", 7},
        {Windows(5, 2, server, x64, 0, false, "", 3790), "Windows Server 2003, Standard x64 Edition (Build 3790)", 7},
        {Windows(5, 2, server, x86, 0x4080, false, "", 3790), "Windows Server 2003, Compute Cluster Edition (Build 3790)", 6},
        {Windows(5, 2, server, x86, 0x0082, false, "", 3790), "Windows Server 2003, Datacenter Edition (Build 3790)", 6},
        {Windows(5, 2, server, x86, 0x0402, false, "", 3790), "Windows Server 2003, Enterprise Edition (Build 3790)", 6},
        {Windows(5, 2, server, x86, 0x0400, false, "", 3790), "Windows Server 2003, Web Edition (Build 3790)", 6},
        {Windows(5, 2, server, x86, 0, false, "Service Pack 2", 3790),
         "Windows Server 2003, Standard Edition Service Pack 2 (Build 3790)", 6},
        {Windows(5, 2, server, x86, 0x02, true, "", 3790), "Windows Server 2003 R2Enterprise Edition (Build 3790)", 6},
        {Windows(5, 2, server, x86, 0x2000, false, "", 3790), "Windows Storage Server 2003Standard Edition (Build 3790)", 6},
        {Windows(5, 1, ws, x86, 0x200, false, "Service Pack 3", 2600),
         "Windows XP Home Edition (32-bit) Service Pack 3 (Build 2600)", 0},
        {Windows(5, 1, ws, x86, 0, false, "", 2600), "Windows XP Professional (32-bit) (Build 2600)", 0},
        {Windows(5, 0, ws, x86, 0, false, "", 2195), "Windows 2000 Professional (Build 2195)", 10},
        {Windows(5, 0, server, x86, 0x80, false, "", 2195), "Windows 2000 Datacenter Server (Build 2195)", 10},
        {Windows(5, 0, server, x86, 0x02, false, "", 2195), "Windows 2000 Advanced Server (Build 2195)", 10},
        {Windows(5, 0, server, x86, 0, false, "", 2195), "Windows 2000 Server (Build 2195)", 10},
        {Windows(10, 0, ws, x64, 0, false, "", 19045), " (Build 19045)", 15},
        {Windows(4, 0, ws, x86, 0, false, "", 1381), "Unsupported version of Windows", 15},
    };
    for (const Case& c : cases) {
        sim.system.SetOsVersion(c.os);
        // No row expects 99, so an index that the call leaves unset is noticed.
        uint32_t index = 99;
        char text[256];
        // Set again for every row, because the call replaces it with the size the text needed.
        size_t capacity = sizeof text;
        ASSERT_EQ(GetOsDescription(&index, text, &capacity), HAL_OK) << c.text;
        EXPECT_EQ(std::string(text), c.text);
        EXPECT_EQ(index, c.index) << c.text;
        EXPECT_EQ(capacity, c.text.size() + 1);
        // The separate index query must agree with the index returned beside the text.
        EXPECT_EQ(GetOsVersionIndex(), c.index) << c.text;
    }

    // A buffer that holds the letters but not the terminator is too small.
    sim.system.SetOsVersion(Windows(6, 1, ws, x64));
    const std::string seven = "Windows 7 (64 bit) (Build 7601)";
    char text[64];
    // The text has 31 letters and needs 32 bytes, so this capacity is one short.
    size_t capacity = seven.size();
    uint32_t index = 0;
    EXPECT_EQ(GetOsDescription(&index, text, &capacity), HAL_BUFFER_TOO_SMALL);
    EXPECT_EQ(capacity, seven.size() + 1);
    // The index is filled in even though the text did not fit.
    EXPECT_EQ(index, 5u);

    // Linux, and a system that cannot be asked.
    platform::OsVersion linux;
    linux.systemName = "Linux";
    linux.release = "6.1.0-18-amd64";
    // Version 6.1 is also the number of Windows 7, so this case shows that the numbers alone must
    // not decide: the result has to be the unsupported text and index 15.
    linux.major = 6;
    linux.minor = 1;
    linux.architecture = x64;
    sim.system.SetOsVersion(linux);
    capacity = sizeof text;
    ASSERT_EQ(GetOsDescription(&index, text, &capacity), HAL_OK);
    EXPECT_STREQ(text, "Unsupported version of Windows");
    EXPECT_EQ(index, 15u);
    // Without any version record the call still succeeds, with "Unknown" as the text and the same
    // fallback index 15.
    sim.system.SetOsVersion(std::nullopt);
    capacity = sizeof text;
    ASSERT_EQ(GetOsDescription(&index, text, &capacity), HAL_OK);
    EXPECT_STREQ(text, "Unknown");
    EXPECT_EQ(index, 15u);
}

// The index the library computed when it was loaded, on this Linux host, is the fixed 15.
TEST(HalUtilities, LoadTimeOsIndexOnLinux)
{
    // Runs without the fixture, so no simulated system is installed while the value is read.
    EXPECT_EQ(HalOsVersionIndex(), 15u);
}

// ---- Settings file and stored values --------------------------------------------------------

TEST_F(HalUtilitiesSim, SettingsFile)
{
    const std::string path = GetCommonAppDataProductPath();
    EXPECT_EQ(path, platform::CommonAppDataFolder() + "/Tessarine/tessarine.ini");
    // The path must begin with this test's own folder, otherwise the writes below would land in
    // the host's real settings.
    EXPECT_EQ(path.compare(0, settings.Root().size(), settings.Root()), 0) << path;

    // No file: every answer is false.
    EXPECT_FALSE(IsEnumerationDisabled(1));
    EXPECT_FALSE(IsEnhancedHaltStateControlled());

    struct Case {
        std::string file;
        bool usb, gige, halt;
    };
    // Both "true" and "1" switch a setting on, while an unknown word such as "perhaps" counts as
    // false. Each setting is read from its own section, so [GigE] alone leaves USB enumeration
    // enabled.
    const Case cases[] = {
        {"[USB]\nDisableEnumeration=true\n[GigE]\nDisableEnumeration=false\n[Global]\nControlEnhancedHaltState=1\n",
         true, false, true},
        {"[GigE]\nDisableEnumeration=1\n", false, true, false},
        {"[USB]\nDisableEnumeration=perhaps\n[Global]\nControlEnhancedHaltState=0\n", false, false, false},
        {"[USB\nDisableEnumeration=true\n", false, false, false},  // not an INI file
        {"DisableEnumeration=true\n", false, false, false},        // outside any section
    };
    for (const Case& c : cases) {
        // The file is replaced for every row within one process, so the answers must come from the
        // current content and not from an earlier read.
        WriteFile(path, c.file);
        EXPECT_EQ(IsEnumerationDisabled(1), c.usb) << c.file;
        EXPECT_EQ(IsEnumerationDisabled(2), c.gige) << c.file;
        EXPECT_EQ(IsEnhancedHaltStateControlled(), c.halt) << c.file;
        // Number 1 selects the USB section and 2 the GigE section; 3 has no section and is never
        // disabled.
        EXPECT_FALSE(IsEnumerationDisabled(3)) << c.file;
    }
}

// The reservation is a single slot: setting it stores a value only while the slot is empty, and
// reading it hands the value over and empties the slot. The order of the calls below therefore
// matters.
TEST_F(HalUtilitiesSim, IdleStateReservation)
{
    uint32_t value = 0;
    EXPECT_EQ(GetIdleStateReserved(&value), HAL_FILE_OPEN_FAILED);  // no key yet
    EXPECT_EQ(GetIdleStateReserved(nullptr), HAL_INVALID_ARGUMENT);
    EXPECT_EQ(SetIdleStateReserved(0x1234), HAL_OK);
    // The second call reports success although its value is dropped, so a caller cannot tell from
    // the result whether its own value was stored.
    EXPECT_EQ(SetIdleStateReserved(0x5678), HAL_OK);  // the first reservation stays
    EXPECT_EQ(GetIdleStateReserved(&value), HAL_OK);
    EXPECT_EQ(value, 0x1234u);
    // The key now exists and only its value is gone, which is why the error differs from the one
    // at the start.
    EXPECT_EQ(GetIdleStateReserved(&value), HAL_FILE_READ_FAILED);  // taken away
    // The slot is empty again, so this time the new value is stored.
    EXPECT_EQ(SetIdleStateReserved(0x5678), HAL_OK);
    EXPECT_EQ(GetIdleStateReserved(&value), HAL_OK);
    EXPECT_EQ(value, 0x5678u);

    // A store that cannot be written.
    WriteFile(platform::RegistryFilePath(), "this is [not a store\n");
    // Comes last, because the store's file is now unreadable for any further call.
    EXPECT_EQ(SetIdleStateReserved(1), HAL_FILE_OPEN_FAILED);
}

// The flag is on for a stored number other than 0, such as 5. A missing value, a 0 and a value of
// another type all leave it off.
TEST_F(HalUtilitiesSim, FerloEnumerationFlag)
{
    const char* key = "Software\\Quillory, Inc.\\Ombrelight2\\";
    EXPECT_FALSE(IsFerloEnumerationEnabled());
    ASSERT_TRUE(platform::config::WriteDword(platform::Hive::LocalMachine, key, "EnableFerloEnumeration", 0));
    EXPECT_FALSE(IsFerloEnumerationEnabled());
    ASSERT_TRUE(platform::config::WriteDword(platform::Hive::LocalMachine, key, "EnableFerloEnumeration", 5));
    EXPECT_TRUE(IsFerloEnumerationEnabled());
    // Writing under the same name replaces the number 5, so the flag changes from on to off
    // although the text reads "1".
    ASSERT_TRUE(platform::config::WriteString(platform::Hive::LocalMachine, key, "EnableFerloEnumeration", "1"));
    EXPECT_FALSE(IsFerloEnumerationEnabled());  // a text is not the 4-byte number
}

// Each create call returns a view of one shared section, and each view needs its own release. The
// content lasts as long as at least one view is open.
TEST_F(HalUtilitiesSim, SharedMemoryCounter)
{
    uint32_t* first = CreateSharedMemoryCounter();
    ASSERT_NE(first, nullptr);
    // A newly created section starts at zero.
    EXPECT_EQ(*first, 0u);
    *first = 0xA5A5A5A5u;
    uint32_t* second = CreateSharedMemoryCounter();
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(*second, 0xA5A5A5A5u);  // the same section
    ReleaseSharedMemoryCounter(first);
    EXPECT_EQ(*second, 0xA5A5A5A5u);  // still open through the second
    ReleaseSharedMemoryCounter(second);
    // Releasing null is allowed and does nothing.
    ReleaseSharedMemoryCounter(nullptr);

    uint32_t* fresh = CreateSharedMemoryCounter();
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(*fresh, 0u);  // the last close ended the section
    ReleaseSharedMemoryCounter(fresh);
}

// Only subkeys of the class whose InfSection names one of two known sections are changed. Here
// 0000 and 0001 qualify and 0002 does not, so it must stay without a value.
TEST_F(HalUtilitiesSim, BufferRecyclingValues)
{
    const platform::Hive hklm = platform::Hive::LocalMachine;
    const std::string cls = "SYSTEM\\CurrentControlSet\\Control\\Class\\{361A40FB-DC46-4ED9-BFF4-068E83D5C8AF}";
    ASSERT_TRUE(platform::config::WriteString(hklm, cls + "\\0000", "InfSection", "KDX1394b_DDI"));
    ASSERT_TRUE(platform::config::WriteString(hklm, cls + "\\0001", "InfSection", "DriverInstall"));
    ASSERT_TRUE(platform::config::WriteString(hklm, cls + "\\0002", "InfSection", "OtherInstall"));
    // Returns no value when the entry is missing, which keeps "never written" apart from a stored
    // 0. The Parameters subkey is not created by the test, so the call under test has to create
    // it.
    auto recycling = [&](const char* sub) {
        return platform::config::ReadDword(hklm, cls + "\\" + sub + "\\Parameters", "DisableBufferRecycling");
    };

    SetBufferRecyclingDisabled(1);  // acts only for 0
    EXPECT_FALSE(recycling("0000").has_value());
    // The argument is not the number that gets stored: passing 0 here writes 1 to
    // DisableBufferRecycling, and passing 0 to SetBufferRecyclingEnabled below writes 0.
    SetBufferRecyclingDisabled(0);
    EXPECT_EQ(recycling("0000"), 1u);
    EXPECT_EQ(recycling("0001"), 1u);
    EXPECT_FALSE(recycling("0002").has_value());
    SetBufferRecyclingEnabled(0);
    EXPECT_EQ(recycling("0000"), 0u);
    EXPECT_EQ(recycling("0001"), 0u);

    testing::internal::CaptureStdout();
    // A class key that does not exist is reported only on standard output, so the test captures
    // the text to see the failure.
    SetDisableBufferRecycling("SYSTEM\\NoSuchClass", 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Unable to open root key.\n");
}

TEST_F(HalUtilitiesSim, DriverInfoFromTheDeviceTree)
{
    sim::SimDeviceSpec camera;
    camera.instanceId = "USB\\VID_1E4E&PID_0101\\0123";
    camera.setupClass = "Image";
    camera.driver = platform::DriverInfo{"Quillory USB3 Vision Camera", "Quillory, Inc.", 1, 2};
    // The same spec is changed and added again below, and the checks on this node still find its
    // driver, so the tree keeps its own copy of what it was given.
    const platform::DevNode withDriver = sim.tree.Add(0, camera);
    camera.instanceId = "USB\\VID_1E4E&PID_0101\\0456";
    camera.driver.reset();
    const platform::DevNode withoutDriver = sim.tree.Add(0, camera);

    // Empty strings ask to be filled. The call leaves a string that already has text as it is,
    // which the second query shows.
    std::string description, provider;
    EXPECT_EQ(GetDriverInfo(withDriver, &description, &provider), HAL_OK);
    EXPECT_EQ(description, "Quillory USB3 Vision Camera");
    EXPECT_EQ(provider, "Quillory, Inc.");

    description = "kept";
    provider = "kept too";
    EXPECT_EQ(GetDriverInfo(withDriver, &description, &provider), HAL_OK);
    EXPECT_EQ(description, "kept");
    EXPECT_EQ(provider, "kept too");

    description.clear();
    // The description is empty again, so it is needed, and a device without driver data cannot
    // supply it.
    EXPECT_EQ(GetDriverInfo(withoutDriver, &description, &provider), HAL_FAILED);
    // Node 0 stands for no device: the call succeeds and leaves the description empty.
    EXPECT_EQ(GetDriverInfo(0, &description, &provider), HAL_OK);
    EXPECT_EQ(description, "");
    // Both output strings are checked before use; here the missing one is the description.
    EXPECT_EQ(GetDriverInfo(withDriver, nullptr, &provider), HAL_INVALID_ARGUMENT);
}

// Programs run with exactly their arguments, never through a shell; the answer is true only when
// the program ran and succeeded.
TEST_F(HalUtilitiesSim, ShellOpenRunsOnlyTheProgramGiven)
{
    // Both scripted programs add their arguments here, so the list shows what was started and in
    // which order.
    std::vector<std::vector<std::string>> runs;
    sim.launcher.SetProgram("xdg-open", [&](const std::vector<std::string>& args) {
        runs.push_back(args);
        // The scripted opener succeeds for one document and ends with 4 for any other, so the
        // second ShellOpen call starts a program and still answers false.
        return args.size() == 1 && args[0] == "/srv/manual.pdf" ? 0u : 4u;
    });
    sim.launcher.SetProgram("installer", [&](const std::vector<std::string>& args) {
        runs.push_back(args);
        return 0u;
    });

    EXPECT_TRUE(ShellOpen("/srv/manual.pdf"));
    EXPECT_FALSE(ShellOpen("/srv/missing.pdf"));  // the opener failed
    EXPECT_FALSE(ShellOpen(""));
    EXPECT_FALSE(ShellOpen(nullptr));
    // The command is split at spaces only, and the first word is the program. Quotes do not group,
    // two spaces in a row give no empty argument, and the semicolon and $HOME reach the program as
    // plain text.
    EXPECT_TRUE(ShellOpenWithArguments("installer /p  \"x y\";rm -rf $HOME"));
    EXPECT_FALSE(ShellOpenWithArguments("no-such-program /q"));
    EXPECT_FALSE(ShellOpenWithArguments(nullptr));

    // The opener ran twice and the installer once. The empty, null and unknown commands started
    // nothing.
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[0], std::vector<std::string>{"/srv/manual.pdf"});
    EXPECT_EQ(runs[2], (std::vector<std::string>{"/p", "\"x", "y\";rm", "-rf", "$HOME"}));
}

TEST_F(HalUtilitiesSim, HostQueries)
{
    // The size is one byte short of 8193 MB, so the expected 8192 shows that the division rounds
    // down.
    sim.system.SetMemoryStatus(platform::MemoryStatus{8ull * 1024 * 1024 * 1024 + 1048575, 1});
    // The name is longer than the 63 characters the query returns, so the check below sees it cut
    // although the caller's buffer has room for all 80.
    sim.system.SetProcessors(12, std::string(80, 'C'));
    uint64_t value = 0;
    EXPECT_EQ(GetPhysicalMemoryMB(&value), HAL_OK);
    EXPECT_EQ(value, 8192u);
    EXPECT_EQ(GetProcessorCount(&value), HAL_OK);
    EXPECT_EQ(value, 12u);
    EXPECT_EQ(GetPhysicalMemoryMB(nullptr), HAL_INVALID_ARGUMENT);
    EXPECT_EQ(GetProcessorCount(nullptr), HAL_INVALID_ARGUMENT);
    // When the system gives no memory status, the query fails instead of reporting a size of 0.
    sim.system.SetMemoryStatus(std::nullopt);
    EXPECT_EQ(GetPhysicalMemoryMB(&value), HAL_FAILED);

    char name[128];
    size_t capacity = sizeof name;
    EXPECT_EQ(GetCpuName(name, &capacity), HAL_OK);
    EXPECT_EQ(std::string(name), std::string(63, 'C'));
    sim.system.SetProcessors(2, "");
    capacity = 0;
    // The size query works on the text that will be returned, so an empty processor name already
    // counts as "Unknown", 7 letters plus the terminator.
    EXPECT_EQ(GetCpuName(nullptr, &capacity), HAL_OK);
    EXPECT_EQ(capacity, 8u);
    // The size just reported is passed straight back and is exactly enough.
    EXPECT_EQ(GetCpuName(name, &capacity), HAL_OK);
    EXPECT_STREQ(name, "Unknown");

    // Starts at a value that is neither 0 nor 1, so the check proves that the call wrote its
    // answer.
    uint32_t big = 7;
    EXPECT_EQ(IsHostBigEndian(&big), HAL_OK);
    EXPECT_EQ(big, 0u);  // the hosts this library is built for are little-endian
    EXPECT_EQ(IsHostBigEndian(nullptr), HAL_INVALID_ARGUMENT);
}

}  // namespace
