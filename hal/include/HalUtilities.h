// HAL utilities: facts about the host and its drivers, the driver version handshake, the rounding
// of image sizes to whole packets, and small helpers shared by the transports.
//
// Texts handed back through a caller's buffer follow one size protocol (HalCopyText): the caller
// passes a buffer (or none) and its capacity in bytes; the capacity comes back as the size the
// text needs, terminator included.
//
// The functions keep no state of their own (the operating-system index is computed once at load)
// and may be called from any thread at the same time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "hal/include/HalStatus.h"

// ---- Driver kinds ---------------------------------------------------------------------------
// The maker's kernel drivers, numbered as the file-version query and the handshake know them.
// Kinds 2, 3, 4, 6 and 10 have neither a file nor a handshake table; kinds above 13 are invalid.
enum HalDriverKind : uint32_t {
    HAL_DRIVER_KDXCAM = 0,       // "KDXCam.sys"
    HAL_DRIVER_KDX1394 = 1,      // "KDX1394.sys"
    HAL_DRIVER_KDXVIRT = 5,      // "KDXVirt.sys"
    HAL_DRIVER_KDXUSBCAM = 7,    // "KDXUSBCam.sys"
    HAL_DRIVER_KDXUSBCAM3 = 8,   // "KDXUSBCam3.sys"
    HAL_DRIVER_KDXXHCI = 9,      // "KDXXHCI.sys"
    HAL_DRIVER_KDXGIGE = 11,     // "KDXGigE.sys", the GigE filter driver at "\\.\KDXGIGE"
    HAL_DRIVER_KDXGIGEPRO = 12,  // "KDXGigEPro.sys" (never passes the handshake)
    HAL_DRIVER_KDXLWF = 13,      // "KdxLwf.sys", the lightweight GigE filter at "\\.\KdxLwf"
};

// ---- Driver version handshake ---------------------------------------------------------------
// The request: a 12-byte block (request word, block size 12, 0) sent as input and output of the
// control request; the driver answers its interface version in the last word. The words are in
// the host's byte order, as the drivers' request blocks are.
constexpr uint32_t HAL_HANDSHAKE_IOCTL = 0x22218C;
constexpr uint32_t HAL_HANDSHAKE_REQUEST_WORD = 0x4B444852;  // "KDHR"
constexpr uint32_t HAL_HANDSHAKE_BLOCK_SIZE = 12;

// The driver interface version each handshake table accepts (one pair per table, accepted).
constexpr uint32_t HAL_HANDSHAKE_VERSION_CAMERA = 0x00010004;   // table 1: kinds 0 and 5
constexpr uint32_t HAL_HANDSHAKE_VERSION_1394 = 0x00020003;     // table 2: kind 1
constexpr uint32_t HAL_HANDSHAKE_VERSION_USBCAM = 0x00030002;   // table 3: kinds 7 and 8
constexpr uint32_t HAL_HANDSHAKE_VERSION_XHCI = 0x00040001;     // table 4: kind 9
constexpr uint32_t HAL_HANDSHAKE_VERSION_GIGE = 0x00050006;     // table 5: kind 11
constexpr uint32_t HAL_HANDSHAKE_VERSION_LWF = 0x00060005;      // table 6: kind 13

// The configuration-store key and value that switch the handshake off until a date: a 4-byte
// number YYYYMMDD; up to and including the day before it, the handshake is skipped.
constexpr const char* HAL_HANDSHAKE_OVERRIDE_KEY = "Software\\Quillory, Inc.\\Tessarine\\";
constexpr const char* HAL_HANDSHAKE_OVERRIDE_VALUE = "DisableDriverHandshakeExpiryDate_YYYYMMDD";

// True when the driver behind the device path is compatible: the override is in force, or the
// driver answers the handshake with a version its kind's table accepts. Any failure answers false.
bool CheckDriverHandshake(const char* devicePath, uint32_t driverKind);

// True when the handshake is to be skipped: the override date is after today (UTC).
bool IsDriverHandshakeOverridden(const char* devicePath, uint32_t unused);

// The advice for a camera behind an incompatible driver: "Please contact vendor support for an
// updated driver", or with the vendor's name in place of "vendor" when one is given.
void ReportIncompatibleDriver(std::string* text, const char* vendorName);

// ---- Driver files and the operating system --------------------------------------------------

// The file version (major, minor, build, revision) of the driver file of a kind, from the
// "drivers" folder of the system folder. The four numbers are 0 unless the result is HAL_OK;
// HAL_NOT_SUPPORTED for a kind without file; HAL_FAILED when the file or its version cannot be
// read; HAL_INVALID_ARGUMENT without an out array.
uint32_t GetDriverFileInfo(uint32_t driverKind, uint32_t version[4]);

// The operating system's description and index. Windows systems are named and numbered as the
// index table of this library says (0 Windows XP ... 10 Windows 2000); every other system,
// Linux among them, has index 15 and the text "Unsupported version of Windows".
// The text goes by the size protocol; text and capacity may both be null for the index alone.
HALError GetOsDescription(uint32_t* index, char* text, size_t* capacity);

// The index of GetOsDescription (15 when it fails).
uint32_t GetOsVersionIndex();
// The index computed when the library was loaded.
uint32_t HalOsVersionIndex();

// ---- Sizes ----------------------------------------------------------------------------------

// Hands a text back by the size protocol: with a buffer larger than the text, copies the text and
// its terminator and answers HAL_OK; with a smaller buffer copies nothing and answers
// HAL_BUFFER_TOO_SMALL; with no buffer answers HAL_OK. In every case *capacity becomes the text
// length + 1. A null capacity answers HAL_INVALID_ARGUMENT.
HALError HalCopyText(const std::string& text, char* buffer, size_t* capacity);

// The smallest multiple of packetSize that is not below imageSize; 64 bits wide, so that an image
// size near 4 GiB does not wrap to a small value. A packet size of 0 has no multiples: the image
// size comes back unchanged.
uint64_t RoundUpToPacketSize(uint32_t imageSize, uint32_t packetSize);

// ---- Settings and stored values -------------------------------------------------------------

// The HAL settings file: "<common application-data folder>/Tessarine/tessarine.ini" (the folder
// created when missing), or "/Tessarine/tessarine.ini" alone when the folder cannot be had.
std::string GetCommonAppDataProductPath();

// Kind 1: "USB.DisableEnumeration", kind 2: "GigE.DisableEnumeration" of the settings file; false
// for other kinds and for a missing file, section, key or unreadable value. Read on every call.
bool IsEnumerationDisabled(uint32_t kind);
// "Global.ControlEnhancedHaltState" of the settings file, read the same way.
bool IsEnhancedHaltStateControlled();

// True when the maker's other SDK stores a nonzero "EnableFerloEnumeration".
bool IsFerloEnumerationEnabled();

// A reservation that one caller sets and the next takes away: Set writes "IdleStateReserved" only
// when it is not there (HAL_FILE_OPEN_FAILED when the key cannot be opened or made,
// HAL_WRITE_FAILED when the write fails); Get hands it out and deletes it (HAL_INVALID_ARGUMENT
// without an out value, HAL_FILE_OPEN_FAILED without the key, HAL_FILE_READ_FAILED without the
// value).
HALError SetIdleStateReserved(uint32_t value);
HALError GetIdleStateReserved(uint32_t* value);

// The 32-bit counter in the shared memory section "OM2SharedMemoryObject", shared by every process
// of the host (0 when this process created the section); null when it cannot be had. Release it
// with ReleaseSharedMemoryCounter.
uint32_t* CreateSharedMemoryCounter();
void ReleaseSharedMemoryCounter(uint32_t* counter);

// Writes "DisableBufferRecycling" into the "Parameters" sub-key of every sub-key of the class key
// whose "InfSection" is "KDX1394b_DDI" or "DriverInstall".
void SetDisableBufferRecycling(const char* classKeyPath, uint32_t value);
// Both act only when their argument is 0: value 1 (disabled) or 0 (enabled) for the 1394 driver
// classes.
void SetBufferRecyclingDisabled(uint32_t argument);
void SetBufferRecyclingEnabled(uint32_t argument);

// Clears the lowest bit of the process's user-mode exception policy where the system has one
// (Linux has none: nothing happens).
void SetExceptionPolicy();

// Fills an empty description (and the provider) from the installed driver of a device of the
// platform's device tree; nothing when the description is already filled or the device is 0.
// HAL_FAILED when the device has no installed driver.
HALError GetDriverInfo(uint32_t device, std::string* description, std::string* provider);

// Open a file or address with the desktop's opener ("xdg-open"), or run the program named by the
// command text up to its first blank with the rest, split at blanks, as its arguments. Never
// through a shell. Both wait for what they started and answer true when it ran and ended with 0.
bool ShellOpen(const char* path);
bool ShellOpenWithArguments(const char* command);

// ---- Host queries ---------------------------------------------------------------------------
// Each answers HAL_INVALID_ARGUMENT without its out value.
HALError GetPhysicalMemoryMB(uint64_t* megabytes);     // whole mebibytes; HAL_FAILED when unknown
HALError GetProcessorCount(uint64_t* count);
HALError GetCpuName(char* text, size_t* capacity);     // at most 63 characters; "Unknown"
HALError IsHostBigEndian(uint32_t* bigEndian);         // 1 big-endian, 0 little-endian
