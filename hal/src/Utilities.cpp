// HAL utilities.
#include "hal/include/HalUtilities.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "hal/include/HalLog.h"
#include "hal/include/HalByteOrder.h"
#include "platform/Clock.h"
#include "platform/ConfigStore.h"
#include "platform/DeviceIo.h"
#include "platform/DeviceTree.h"
#include "platform/FileVersion.h"
#include "platform/Launcher.h"
#include "platform/NamedObjects.h"
#include "platform/Settings.h"
#include "platform/SystemInfo.h"

namespace platform = tess::platform;

namespace {

// ---- Driver kinds ---------------------------------------------------------------------------

struct DriverKindInfo {
    uint32_t kind;
    const char* file;            // null: no driver file
    const uint32_t* version;     // the accepted interface version; null: no handshake table
};

// These constants exist as named objects so the table below can hold their addresses; a null
// pointer can then mean that no version is defined, without reserving a number for it.
constexpr uint32_t kVersionCamera = HAL_HANDSHAKE_VERSION_CAMERA;
constexpr uint32_t kVersion1394 = HAL_HANDSHAKE_VERSION_1394;
constexpr uint32_t kVersionUsbCam = HAL_HANDSHAKE_VERSION_USBCAM;
constexpr uint32_t kVersionXhci = HAL_HANDSHAKE_VERSION_XHCI;
constexpr uint32_t kVersionGigE = HAL_HANDSHAKE_VERSION_GIGE;
constexpr uint32_t kVersionLwf = HAL_HANDSHAKE_VERSION_LWF;

// KDXVirt shares the camera version and KDXUSBCam3 shares the USB camera version, so a change to
// either constant affects two rows. KDXGigEPro has a file but no version: GetDriverFileInfo can
// report it, while the comparison step of CheckDriverHandshake refuses it.
constexpr DriverKindInfo kDriverKinds[] = {
    {HAL_DRIVER_KDXCAM, "KDXCam.sys", &kVersionCamera},
    {HAL_DRIVER_KDX1394, "KDX1394.sys", &kVersion1394},
    {HAL_DRIVER_KDXVIRT, "KDXVirt.sys", &kVersionCamera},
    {HAL_DRIVER_KDXUSBCAM, "KDXUSBCam.sys", &kVersionUsbCam},
    {HAL_DRIVER_KDXUSBCAM3, "KDXUSBCam3.sys", &kVersionUsbCam},
    {HAL_DRIVER_KDXXHCI, "KDXXHCI.sys", &kVersionXhci},
    {HAL_DRIVER_KDXGIGE, "KDXGigE.sys", &kVersionGigE},
    {HAL_DRIVER_KDXGIGEPRO, "KDXGigEPro.sys", nullptr},
    {HAL_DRIVER_KDXLWF, "KdxLwf.sys", &kVersionLwf},
};

// Linear search that returns a pointer into the static table, so there is nothing to free. Null
// means an unknown kind, which callers must test before they look at file or version.
const DriverKindInfo* FindDriverKind(uint32_t kind)
{
    for (const DriverKindInfo& k : kDriverKinds)
        if (k.kind == kind)
            return &k;
    return nullptr;
}

// ---- Operating system -----------------------------------------------------------------------

constexpr uint32_t kOsIndexUnknown = 15;
constexpr uint8_t kProductWorkstation = 1;
// The suite values are single bits that can be combined in suiteMask, which is why most tests
// below use & and why their order matters when two bits are set.
constexpr uint16_t kSuiteEnterprise = 0x0002;
constexpr uint16_t kSuiteDatacenter = 0x0080;
constexpr uint16_t kSuitePersonal = 0x0200;
constexpr uint16_t kSuiteBlade = 0x0400;
constexpr uint16_t kSuiteStorageServer = 0x2000;
constexpr uint16_t kSuiteComputeServer = 0x4000;

// The name part of a Windows NT version 5 or later and its index (Algorithms of the index table).
void DescribeWindows(const platform::OsVersion& v, std::string* name, uint32_t* index)
{
    const bool workstation = v.productType == kProductWorkstation;
    const bool x64 = v.architecture == platform::kArchitectureX64;
    const bool x86 = v.architecture == platform::kArchitectureX86;
    const bool ia64 = v.architecture == platform::kArchitectureIa64;
    // Other architectures, Itanium included, get no suffix here.
    const char* bits = x64 ? " (64 bit)" : x86 ? " (32 bit)" : "";
    const uint16_t suite = v.suiteMask;
    *index = kOsIndexUnknown;
    // Together with the index preset to 15, this is the result for a version that matches no
    // branch below: an empty name and an unknown index.
    name->clear();

    if (v.major == 6 && v.minor == 2) {
        *name = std::string("Windows 8") + bits;
        // Version 6.2 shares indexes 4 and 5 with version 6.1, so the index alone can't tell the
        // two apart. Server products keep 15.
        if (workstation && (x64 || x86))
            *index = x64 ? 5 : 4;
    } else if (v.major == 6 && v.minor == 1) {
        *name = std::string(workstation ? "Windows 7" : "Windows Server 2008 R2") + bits;
        if (workstation && (x64 || x86))
            *index = x64 ? 5 : 4;
    } else if (v.major == 6 && v.minor == 0) {
        *name = std::string(workstation ? "Windows Vista" : "Windows Server 2008") + bits;
        // Here servers have indexes of their own: 2 and 3 for 32-bit and 64-bit Vista, 8 and 9 for
        // 32-bit and 64-bit Server 2008.
        if (x64 || x86)
            *index = workstation ? (x64 ? 3 : 2) : (x64 ? 9 : 8);
    } else if (v.major == 5 && v.minor == 2) {
        // Version 5.2 covers both the Server 2003 family and 64-bit Windows XP, so product type
        // and architecture have to separate them. The R2 flag is tested first and wins over the
        // others; the storage server name needs that suite bit to be the only one set.
        if (v.serverR2) {
            *name = "Windows Server 2003 R2";
        } else if (suite == kSuiteStorageServer) {
            *name = "Windows Storage Server 2003";
        } else if (workstation && x64) {
            *name = "Windows XP Professional x64 Edition";
            *index = 1;
        } else {
            *name = "Windows Server 2003, ";
        }
        // Appends the edition and sets the server index: 6 for 32-bit, 7 for x64 and Itanium.
        // Workstations skip this, so the index 1 given to XP x64 survives.
        if (!workstation) {
            if (ia64) {
                if (suite & kSuiteDatacenter)
                    *name += "Datacenter Edition for Itanium-based Systems";
                else if (suite & kSuiteEnterprise)
                    *name += "Enterprise Edition for Itanium-based Systems";
                *index = 7;
            } else if (x64) {
                // With both bits set, Datacenter wins because it is tested first; the other
                // edition chains keep the same order.
                if (suite & kSuiteDatacenter)
                    *name += "Datacenter x64 Edition";
                else if (suite & kSuiteEnterprise)
                    *name += "Enterprise x64 Edition";
                else
                    *name += "Standard x64 Edition";
                *index = 7;
            } else {
                if (suite & kSuiteComputeServer)
                    *name += "Compute Cluster Edition";
                else if (suite & kSuiteDatacenter)
                    *name += "Datacenter Edition";
                else if (suite & kSuiteEnterprise)
                    *name += "Enterprise Edition";
                else if (suite & kSuiteBlade)
                    *name += "Web Edition";
                else
                    *name += "Standard Edition";
                *index = 6;
            }
        }
    } else if (v.major == 5 && v.minor == 1) {
        *name = std::string("Windows XP ") +
                ((suite & kSuitePersonal) ? "Home Edition (32-bit)" : "Professional (32-bit)");
        *index = 0;
    } else if (v.major == 5 && v.minor == 0) {
        *name = "Windows 2000 ";
        if (workstation)
            *name += "Professional";
        else if (suite & kSuiteDatacenter)
            *name += "Datacenter Server";
        else if (suite & kSuiteEnterprise)
            *name += "Advanced Server";
        else
            *name += "Server";
        *index = 10;
    }
}

// The description text and index of the running system.
void DescribeOs(std::string* text, uint32_t* index)
{
    platform::OsVersion v;
    if (!platform::SystemInfo::Current().GetOsVersion(&v)) {
        *text = "Unknown";
        *index = kOsIndexUnknown;
        return;
    }
    // DescribeWindows expects NT version 5 or later, so older systems are turned away here with a
    // fixed text.
    if (!v.windowsNt || v.major < 5) {
        *text = "Unsupported version of Windows";
        *index = kOsIndexUnknown;
        return;
    }
    DescribeWindows(v, text, index);
    // The service pack is optional and goes before the build. For example, 6.1 on an x64
    // workstation with "Service Pack 1" and build 7601 gives "Windows 7 (64 bit) Service Pack 1
    // (Build 7601)".
    if (!v.servicePack.empty())
        *text += " " + v.servicePack;
    *text += " (Build " + std::to_string(v.build) + ")";
}

// Filled once during static initialization, so SystemInfo must already be usable before main runs.
// HalOsVersionIndex hands out this copy.
const uint32_t g_osVersionIndex = GetOsVersionIndex();

// ---- Settings file and stored values --------------------------------------------------------

// A boolean of the HAL settings file; false when anything is missing or unreadable.
bool SettingsFlag(const char* path)
{
    // read_ini throws when the file is missing or malformed, while a missing key or a value that
    // doesn't convert to bool only yields an empty optional; both paths end in false. The file is
    // parsed again on each call, so an edit takes effect without a restart.
    try {
        boost::property_tree::ptree tree;
        boost::property_tree::ini_parser::read_ini(GetCommonAppDataProductPath(), tree);
        return tree.get_optional<bool>(path).value_or(false);
    } catch (const std::exception&) {
        return false;
    }
}

constexpr const char* kOmbrelightKey = "Software\\Quillory, Inc.\\Ombrelight2\\";
constexpr const char* kOmbrelightSettingsKey = "Software\\Quillory, Inc.\\Ombrelight2\\Settings\\";
constexpr const char* kIdleStateReserved = "IdleStateReserved";

// Shared-memory counters handed out, by their address; guarded by g_countersLock.
std::mutex g_countersLock;
std::map<uint32_t*, std::unique_ptr<platform::SharedCounter>>& Counters()
{
    // Built on first use, so a counter can be created even while other static objects are still
    // being initialized. The map owns each section, which keeps the address given to the caller
    // valid until its release.
    static std::map<uint32_t*, std::unique_ptr<platform::SharedCounter>> counters;
    return counters;
}

// Runs a program with its arguments and waits for it; true when it ran and ended with 0.
bool RunAndWait(const std::string& program, const std::vector<std::string>& args)
{
    if (program.empty())
        return false;
    std::unique_ptr<platform::Process> process;
    if (platform::Launcher::Current().Start(program, args, &process) != 0 || !process)
        return false;
    // Starts as a failure code, so a Wait that succeeds without setting it is not taken for
    // success.
    uint32_t exitCode = 1;
    return process->Wait(platform::kInfinite, &exitCode) && exitCode == 0;
}

}  // namespace

// ---- Driver version handshake ---------------------------------------------------------------

bool IsDriverHandshakeOverridden(const char*, uint32_t)
{
    // Both arguments are ignored: the answer depends only on the UTC day and one machine-wide
    // stored value.
    const std::time_t now = std::chrono::system_clock::to_time_t(platform::Clock::Current().UtcNow());
    std::tm utc{};
    if (gmtime_r(&now, &utc) == nullptr)
        return false;
    // Packs the day into one decimal number whose numeric order is also calendar order. With
    // tm_year 131, tm_mon 2 and tm_mday 7 the result is 2031 * 10000 + 3 * 100 + 7 = 20310307.
    const uint32_t today = static_cast<uint32_t>((utc.tm_year + 1900) * 10000 + (utc.tm_mon + 1) * 100 + utc.tm_mday);
    const std::optional<uint32_t> expiry = platform::config::ReadDword(
        platform::Hive::LocalMachine, HAL_HANDSHAKE_OVERRIDE_KEY, HAL_HANDSHAKE_OVERRIDE_VALUE);
    // The comparison is strict, so the override has already ended on the day it names: 20310307
    // last applies on 20310306. A missing value means no override.
    return expiry.has_value() && *expiry > today;
}

bool CheckDriverHandshake(const char* devicePath, uint32_t driverKind)
{
    // An active override decides the result before the path or the kind is looked at, and no
    // device is opened.
    if (IsDriverHandshakeOverridden(devicePath, 0))
        return true;
    uint8_t block[HAL_HANDSHAKE_BLOCK_SIZE];
    // The request starts with three little-endian words: the request word, the block size and a
    // zero. The driver's version comes back in the third one, at offset 8. The explicit byte order
    // keeps the layout the same on any host.
    hal_store_le32(block, HAL_HANDSHAKE_REQUEST_WORD);
    hal_store_le32(block + 4, HAL_HANDSHAKE_BLOCK_SIZE);
    hal_store_le32(block + 8, 0);
    if (devicePath == nullptr)
        return false;

    // The GigE and LWF drivers are opened with synchronize and attribute access only; the other
    // kinds ask for read and write.
    platform::OpenParams params;
    if (driverKind == HAL_DRIVER_KDXGIGE || driverKind == HAL_DRIVER_KDXLWF)
        params.access = platform::kAccessSynchronize | platform::kAccessReadAttributes;
    else
        params.access = platform::kAccessGenericRead | platform::kAccessGenericWrite;
    params.share = platform::kShareRead | platform::kShareWrite;
    std::unique_ptr<platform::DeviceHandle> device;
    if (platform::DeviceIo::Current().Open(devicePath, params, &device) != 0 || !device)
        return false;
    uint8_t reply[HAL_HANDSHAKE_BLOCK_SIZE] = {};
    uint32_t returned = 0;
    const uint32_t error = device->Control(HAL_HANDSHAKE_IOCTL, block, sizeof block, reply, sizeof reply, &returned);
    // Closed before the result is judged, so the failure return below needs no cleanup of its own.
    device->Close();
    // A reply shorter than the full block is refused even when the call reports no error, since
    // the version word might not have been filled in.
    if (error != 0 || returned < HAL_HANDSHAKE_BLOCK_SIZE)
        return false;

    const DriverKindInfo* kind = FindDriverKind(driverKind);
    if (kind == nullptr || kind->version == nullptr)
        return false;
    // Only an exact match passes; a driver with a newer interface version is refused just like an
    // older one.
    return hal_load_le32(reply + 8) == *kind->version;
}

void ReportIncompatibleDriver(std::string* text, const char* vendorName)
{
    if (text == nullptr)
        return;
    // A null or empty name falls back to the word "vendor", giving "Please contact vendor support
    // for an updated driver".
    const bool named = vendorName != nullptr && vendorName[0] != '\0';
    *text = std::string("Please contact ") + (named ? vendorName : "vendor") +
            " support for an updated driver";
}

// ---- Driver files and the operating system --------------------------------------------------

uint32_t GetDriverFileInfo(uint32_t driverKind, uint32_t version[4])
{
    if (version == nullptr)
        return HAL_INVALID_ARGUMENT;
    // Cleared before the first lookup, so every later failure leaves four zeros rather than the
    // caller's old contents.
    std::fill(version, version + 4, 0u);
    const DriverKindInfo* kind = FindDriverKind(driverKind);
    // HAL_NOT_SUPPORTED means the kind has no driver file in the table; HAL_FAILED below means the
    // file's version could not be read or the system folder is unknown.
    if (kind == nullptr || kind->file == nullptr)
        return HAL_NOT_SUPPORTED;
    const std::string systemFolder = platform::SystemFolder();
    if (systemFolder.empty())
        return HAL_FAILED;
    platform::FileVersion v;
    if (platform::ReadFileVersion(systemFolder + "/drivers/" + kind->file, &v) != 0)
        return HAL_FAILED;
    version[0] = v.major;
    version[1] = v.minor;
    version[2] = v.build;
    version[3] = v.revision;
    return HAL_OK;
}

HALError GetOsDescription(uint32_t* index, char* text, size_t* capacity)
{
    std::string description;
    uint32_t found = kOsIndexUnknown;
    DescribeOs(&description, &found);
    // Written before the text is handled, so the index is valid even when the copy then fails for
    // lack of room. GetOsVersionIndex relies on this and ignores the returned error.
    if (index != nullptr)
        *index = found;
    // A caller that wants only the index may pass null for both. A text buffer without a capacity
    // is rejected by HalCopyText.
    if (text == nullptr && capacity == nullptr)
        return HAL_OK;
    return HalCopyText(description, text, capacity);
}

uint32_t GetOsVersionIndex()
{
    uint32_t index = kOsIndexUnknown;
    char text[256];
    size_t capacity = sizeof text;
    GetOsDescription(&index, text, &capacity);
    return index;
}

uint32_t HalOsVersionIndex()
{
    // Returns the value stored at static initialization without querying the system, so call it
    // only once that has finished.
    return g_osVersionIndex;
}

// ---- Sizes ----------------------------------------------------------------------------------

HALError HalCopyText(const std::string& text, char* buffer, size_t* capacity)
{
    // Supports the usual two calls, first for the size and then for the text. For "abc" the needed
    // size is 4: a null buffer sets the capacity to 4 and returns HAL_OK, a capacity of 3 returns
    // HAL_BUFFER_TOO_SMALL with 4 stored, and 4 or more copies the text.
    if (capacity == nullptr)
        return HAL_INVALID_ARGUMENT;
    const size_t needed = text.size() + 1;
    if (buffer == nullptr) {
        *capacity = needed;
        return HAL_OK;
    }
    // The buffer is left untouched here; text is never cut short to fit.
    if (*capacity < needed) {
        *capacity = needed;
        return HAL_BUFFER_TOO_SMALL;
    }
    std::memcpy(buffer, text.c_str(), needed);
    *capacity = needed;
    return HAL_OK;
}

uint64_t RoundUpToPacketSize(uint32_t imageSize, uint32_t packetSize)
{
    // Avoids a division by zero; the size is then returned unrounded.
    if (packetSize == 0)
        return imageSize;
    // Counts a partly filled last packet as a whole one: 10000 bytes in packets of 1500 are 6 full
    // packets plus 1000 bytes, so 7 packets and 10500 bytes. The count is 64 bits wide because
    // rounding up a size near the 32-bit limit can pass it.
    const uint64_t packets = imageSize / packetSize + (imageSize % packetSize != 0 ? 1 : 0);
    return packets * packetSize;
}

// ---- Settings and stored values -------------------------------------------------------------

std::string GetCommonAppDataProductPath()
{
    return platform::CommonAppDataFolder() + "/Tessarine/tessarine.ini";
}

bool IsEnumerationDisabled(uint32_t kind)
{
    if (kind == 1)
        return SettingsFlag("USB.DisableEnumeration");
    if (kind == 2)
        return SettingsFlag("GigE.DisableEnumeration");
    // Kinds other than 1 and 2 have no setting and count as enabled.
    return false;
}

bool IsEnhancedHaltStateControlled()
{
    return SettingsFlag("Global.ControlEnhancedHaltState");
}

bool IsFerloEnumerationEnabled()
{
    const std::optional<uint32_t> value =
        platform::config::ReadDword(platform::Hive::LocalMachine, kOmbrelightKey, "EnableFerloEnumeration");
    // A missing value means off; any nonzero number means on.
    return value.value_or(0) != 0;
}

HALError SetIdleStateReserved(uint32_t value)
{
    const platform::Hive hive = platform::Hive::CurrentUser;
    if (!platform::config::KeyExists(hive, kOmbrelightSettingsKey) &&
        !platform::config::CreateKey(hive, kOmbrelightSettingsKey))
        return HAL_FILE_OPEN_FAILED;
    // The first stored value wins: a later call reports HAL_OK but leaves it alone. After calls
    // with 3 and then 5, GetIdleStateReserved returns 3.
    if (platform::config::ReadDword(hive, kOmbrelightSettingsKey, kIdleStateReserved).has_value())
        return HAL_OK;
    if (!platform::config::WriteDword(hive, kOmbrelightSettingsKey, kIdleStateReserved, value))
        return HAL_WRITE_FAILED;
    return HAL_OK;
}

HALError GetIdleStateReserved(uint32_t* value)
{
    if (value == nullptr)
        return HAL_INVALID_ARGUMENT;
    const platform::Hive hive = platform::Hive::CurrentUser;
    if (!platform::config::KeyExists(hive, kOmbrelightSettingsKey))
        return HAL_FILE_OPEN_FAILED;
    const std::optional<uint32_t> stored =
        platform::config::ReadDword(hive, kOmbrelightSettingsKey, kIdleStateReserved);
    // The caller's variable is written only on success. A missing key and a missing value give
    // different errors.
    if (!stored.has_value())
        return HAL_FILE_READ_FAILED;
    *value = *stored;
    // Reading consumes the value: a second read fails until SetIdleStateReserved stores a new one,
    // which it can do only because this one is gone.
    platform::config::DeleteValue(hive, kOmbrelightSettingsKey, kIdleStateReserved);
    return HAL_OK;
}

uint32_t* CreateSharedMemoryCounter()
{
    std::unique_ptr<platform::SharedCounter> section = platform::SharedCounter::Open("OM2SharedMemoryObject");
    if (!section)
        return nullptr;
    // Taken before the section moves into the map. The move transfers ownership without relocating
    // the section, so the pointer still fits and also serves as the key for
    // ReleaseSharedMemoryCounter.
    uint32_t* counter = section->Counter();
    std::lock_guard<std::mutex> guard(g_countersLock);
    Counters()[counter] = std::move(section);
    return counter;
}

void ReleaseSharedMemoryCounter(uint32_t* counter)
{
    // Declared outside the locked block so that the section is destroyed after the lock is
    // released. The counter pointer must not be used after this call.
    std::unique_ptr<platform::SharedCounter> section;
    {
        std::lock_guard<std::mutex> guard(g_countersLock);
        auto it = Counters().find(counter);
        // A pointer that was not handed out, or was already released, is ignored.
        if (it == Counters().end())
            return;
        section = std::move(it->second);
        Counters().erase(it);
    }
}

void SetDisableBufferRecycling(const char* classKeyPath, uint32_t value)
{
    const platform::Hive hive = platform::Hive::LocalMachine;
    if (classKeyPath == nullptr || !platform::config::KeyExists(hive, classKeyPath)) {
        HAL_DebugPrint("Unable to open root key.\n");
        return;
    }
    const std::string root(classKeyPath);
    // Each subkey is looked at, but only those whose InfSection is one of the two names get the
    // value, written in their Parameters subkey. Subkeys without an InfSection are skipped.
    for (const std::string& sub : platform::config::SubKeys(hive, root)) {
        const std::string key = root + "\\" + sub;
        const std::optional<std::string> section = platform::config::ReadString(hive, key, "InfSection");
        if (section && (*section == "KDX1394b_DDI" || *section == "DriverInstall"))
            platform::config::WriteDword(hive, key + "\\Parameters", "DisableBufferRecycling", value);
    }
}

namespace {
constexpr const char* k1394ClassKeys[] = {
    "SYSTEM\\CurrentControlSet\\Control\\Class\\{361A40FB-DC46-4ED9-BFF4-068E83D5C8AF}",
    "SYSTEM\\CurrentControlSet\\Control\\Class\\{1354185D-3C13-4B72-BFF9-9EA802513D34}",
};
}  // namespace

void SetBufferRecyclingDisabled(uint32_t argument)
{
    // Only an argument of 0 does anything; any other value leaves the stored settings as they are.
    // The same holds for SetBufferRecyclingEnabled.
    if (argument != 0)
        return;
    for (const char* key : k1394ClassKeys)
        SetDisableBufferRecycling(key, 1);
}

void SetBufferRecyclingEnabled(uint32_t argument)
{
    if (argument != 0)
        return;
    for (const char* key : k1394ClassKeys)
        SetDisableBufferRecycling(key, 0);
}

void SetExceptionPolicy() {}

HALError GetDriverInfo(uint32_t device, std::string* description, std::string* provider)
{
    if (description == nullptr || provider == nullptr)
        return HAL_INVALID_ARGUMENT;
    // A description that is already filled is kept, so repeated calls with the same strings query
    // the device tree only until one succeeds with a nonempty description. Pass an empty string to
    // force a lookup.
    if (device == 0 || !description->empty())
        return HAL_OK;
    platform::DriverInfo driver;
    if (!platform::DeviceTree::Current().InstalledDriver(device, &driver))
        return HAL_FAILED;
    *description = driver.description;
    *provider = driver.provider;
    return HAL_OK;
}

bool ShellOpen(const char* path)
{
    if (path == nullptr || path[0] == '\0')
        return false;
    // Blocks until xdg-open itself ends; true means it exited with 0.
    return RunAndWait("xdg-open", {path});
}

bool ShellOpenWithArguments(const char* command)
{
    if (command == nullptr)
        return false;
    // The first blank ends the program name and further blanks separate the arguments. Quotes have
    // no special meaning, so an argument can't contain a blank.
    const std::string text(command);
    const size_t blank = text.find(' ');
    std::vector<std::string> args;
    if (blank != std::string::npos) {
        size_t start = blank + 1;
        while (start < text.size()) {
            // With no further blank, find returns npos and min turns it into the text length, so
            // the last argument ends there.
            const size_t end = std::min(text.find(' ', start), text.size());
            // Runs of blanks produce empty pieces, which are dropped: "view -a  b" runs view with
            // "-a" and "b".
            if (end > start)
                args.push_back(text.substr(start, end - start));
            start = end + 1;
        }
    }
    // Without a blank, the whole text is the program name. A leading blank leaves the name empty,
    // which RunAndWait refuses.
    return RunAndWait(text.substr(0, blank), args);
}

// ---- Host queries ---------------------------------------------------------------------------

HALError GetPhysicalMemoryMB(uint64_t* megabytes)
{
    if (megabytes == nullptr)
        return HAL_INVALID_ARGUMENT;
    platform::MemoryStatus status;
    if (!platform::SystemInfo::Current().GetMemoryStatus(&status))
        return HAL_FAILED;
    *megabytes = status.totalPhysical / (1024 * 1024);
    return HAL_OK;
}

HALError GetProcessorCount(uint64_t* count)
{
    if (count == nullptr)
        return HAL_INVALID_ARGUMENT;
    *count = platform::SystemInfo::Current().ProcessorCount();
    return HAL_OK;
}

HALError GetCpuName(char* text, size_t* capacity)
{
    std::string name = platform::SystemInfo::Current().ProcessorName();
    if (name.empty())
        name = "Unknown";
    // Capped at 63 characters, so a 64-byte buffer is enough for any name with its terminator.
    if (name.size() > 63)
        name.resize(63);
    return HalCopyText(name, text, capacity);
}

HALError IsHostBigEndian(uint32_t* bigEndian)
{
    if (bigEndian == nullptr)
        return HAL_INVALID_ARGUMENT;
    // The two bytes differ, so the one stored first reveals the order: 0x01 on a big-endian host,
    // 0x02 on a little-endian one.
    const uint16_t probe = 0x0102;
    uint8_t first;
    std::memcpy(&first, &probe, 1);
    *bigEndian = first == 0x01 ? 1 : 0;
    return HAL_OK;
}

// ---- Debug print and the GigE file log ------------------------------------------------------

void HAL_DebugPrint(const char* format, ...)
{
    if (format == nullptr)
        return;
    char text[1024];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (n <= 0)
        return;
    // vsnprintf returns the length the full text would have had, which can exceed the buffer. For
    // 1500 characters only the 1023 that were stored are written, without the terminator.
    std::fwrite(text, 1, std::min(static_cast<size_t>(n), sizeof text - 1), stdout);
}

HALFileLog HAL_FileLogOpen(const char*)
{
    // No file is opened and the handle is null; HAL_FileLogPrint and HAL_FileLogClose accept it
    // because they don't use their arguments.
    return nullptr;
}

int HAL_FileLogPrint(HALFileLog, const char*, ...)
{
    return 0;
}

void HAL_FileLogClose(HALFileLog) {}
