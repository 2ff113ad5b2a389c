// The USB3 Vision device module: identity from the camera's bootstrap registers, its driver
// name, its one data stream, the remote-device port (USB3 Vision memory reads and writes), the
// manifest table behind the remote-port URLs, and the USB3 Vision event channel.
#include "gentl/src/gentl/deviceusb.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "gentl/src/gentl/datastreamusb.h"
#include "gentl/src/gentl/errordata.h"
#include "gentl/src/gentl/messages.h"
#include "gentl/src/gentl/regdevusb.h"
#include "gentl/src/gentl/translater.h"
#include "gentl/src/logging/Logger.h"
#include "hal/include/HalByteOrder.h"
#include "hal/include/HalStatus.h"
#include "hal/include/HalUtilities.h"

namespace GenTL {
namespace {

// USB3 Vision technology-agnostic bootstrap registers.
constexpr uint64_t kRegManufacturerName = 0x0004;
constexpr uint64_t kRegModelName = 0x0044;
constexpr uint64_t kRegSerialNumber = 0x0144;
constexpr uint64_t kRegManifestTableAddress = 0x01D0;
// Length of each bootstrap text register, and so the smallest field ReadDeviceInfoMem accepts.
constexpr size_t kTextRegisterSize = 64;

// Distance from one entry to the next in the camera's table. ParseManifestEntry uses only the
// first 24 bytes of each, but the full size is read and must stay the stride, or the index
// arithmetic in GetManifestEntry goes wrong.
constexpr size_t kManifestEntrySize = 64;
constexpr const char* kDescriptionFile = "SFNC_GenTLDevice_Usb3_Version_1_0_0_Schema_1_1.xml";
constexpr const char* kUnknown = "unknown";
// The HAL moves at most this many bytes per register call (its count is 16 bits wide).
constexpr size_t kMaxRegisterCall = 0xFFFF;

// Keeps the low 32 bits: 0x100000001 becomes 1. Comparisons that decide something are made on the
// full value before this is applied.
uint32_t U32(uint64_t value) { return static_cast<uint32_t>(value); }

// One bootstrap text register into a device field: the text up to its first zero byte, at most
// the register's 64 bytes; the field is terminated after it. -1009 when the field is smaller than
// the register.
template <size_t N>
int32_t ReadDeviceInfoMem(const UsbHal& hal, UsbCameraInfo* camera, char (&field)[N], uint64_t address) {
    if (N < kTextRegisterSize) {
        return GC_ERR_INVALID_PARAMETER;
    }
    // Text goes through a local buffer so that the field keeps its old content when the read
    // fails; the constructor then fills in its own fallback.
    char text[kTextRegisterSize] = {};
    const uint32_t status = hal.readRegister(camera, address, text, static_cast<uint16_t>(sizeof text));
    GENTL_LOG_TRACE(LogPriority::Info, "GenTL::(anonymous namespace)::ReadDeviceInfoMem");
    const int32_t result = TranslateHalError(status);
    if (result == GC_ERR_SUCCESS) {
        // A register filled to its last byte has no terminator, hence strnlen. With a 64-byte
        // field, a full 64-byte text is cut to 63 characters to leave room for the zero; a larger
        // field takes all 64.
        const size_t length = std::min(strnlen(text, sizeof text), N - 1);
        std::memcpy(field, text, length);
        field[length] = '\0';
    }
    return result;
}

// ---- The manifest table -------------------------------------------------------------------------

// One manifest entry, as the camera stores it (little-endian).
struct ManifestEntry {
    uint32_t fileVersion = 0;  // bits 31-24 major, 23-16 minor, 15-0 subminor
    uint32_t fileInfo = 0;     // bits 31-24 schema major, 23-16 schema minor, 15-10 file type
    uint64_t address = 0;
    uint64_t size = 0;
};

// Fields sit at byte offsets 0, 4, 8 and 16. Loading them byte order by byte order, instead of
// copying the struct over the raw bytes, keeps the result independent of the host's endianness and
// the struct's padding.
ManifestEntry ParseManifestEntry(const unsigned char (&raw)[kManifestEntrySize]) {
    ManifestEntry entry;
    entry.fileVersion = hal_load_le32(raw);
    entry.fileInfo = hal_load_le32(raw + 4);
    entry.address = hal_load_le64(raw + 8);
    entry.size = hal_load_le64(raw + 16);
    return entry;
}

// First step of every manifest access: reads the 8-byte pointer to the table from its bootstrap
// register. The output is written only on success.
int32_t GetManifestTableAddress(const UsbHal& hal, UsbCameraInfo* camera, uint64_t* table) {
    unsigned char raw[8] = {};
    const uint32_t status = hal.readRegister(camera, kRegManifestTableAddress, raw, sizeof raw);
    GENTL_LOG_TRACE(LogPriority::Info, "GenTL::(anonymous namespace)::GetManifestTableAddress");
    const int32_t result = TranslateHalError(status);
    if (result == GC_ERR_SUCCESS) {
        *table = hal_load_le64(raw);
    }
    return result;
}

// The table opens with an 8-byte entry count, read here from the table address itself. The entries
// come directly after it.
int32_t GetNumManifestEntries(const UsbHal& hal, UsbCameraInfo* camera, uint64_t table, uint64_t* count) {
    unsigned char raw[8] = {};
    const uint32_t status = hal.readRegister(camera, table, raw, sizeof raw);
    GENTL_LOG_TRACE(LogPriority::Info, "GenTL::(anonymous namespace)::GetNumManifestEntries");
    const int32_t result = TranslateHalError(status);
    if (result == GC_ERR_SUCCESS) {
        *count = hal_load_le64(raw);
    }
    return result;
}

int32_t GetManifestEntry(const UsbHal& hal, UsbCameraInfo* camera, uint32_t index, uint64_t table,
                         unsigned char (&raw)[kManifestEntrySize]) {
    // The 8 skips the count at the head of the table. For a table at 0x10000, entry 2 lies at
    // 0x10000 + 2 * 64 + 8 = 0x10088. Widening the index keeps the product in 64 bits even where
    // size_t has 32.
    const uint64_t address = table + kManifestEntrySize * uint64_t{index} + 8;
    const uint32_t status = hal.readRegister(camera, address, raw, sizeof raw);
    GENTL_LOG_TRACE(LogPriority::Info, "GenTL::(anonymous namespace)::GetManifestEntry");
    return TranslateHalError(status);
}

// Fetches one entry in three dependent reads: table address, entry count, then the entry. Nothing
// is cached, so each URL query goes to the camera again. The caller's entry is assigned only after
// all three succeed, and each failure leaves an error record naming the step that failed.
int32_t ReadRemoteManifest(const UsbHal& hal, UsbCameraInfo* camera, uint32_t index, ManifestEntry* entry) {
    constexpr const char* kFunction = "GenTL::(anonymous namespace)::ReadRemoteManifest";
    uint64_t table = 0;
    int32_t result = GetManifestTableAddress(hal, camera, &table);
    if (result != GC_ERR_SUCCESS) {
        return GENTL_ERROR(result, Translate("Error getting manifest table address"), kFunction);
    }
    uint64_t count = 0;
    result = GetNumManifestEntries(hal, camera, table, &count);
    if (result != GC_ERR_SUCCESS) {
        return GENTL_ERROR(result, Translate("Error getting number of manifest entries"), kFunction);
    }
    // Valid indexes run from 0 to count - 1, so an empty table refuses index 0 as well. This must
    // come before the entry read, which would otherwise address memory past the table. The
    // comparison uses the full 64-bit count; only the message shortens it.
    if (count <= index) {
        return GENTL_ERROR(GC_ERR_INVALID_PARAMETER,
                           MsgInvalidParameterExpectedGreater("uint64_t numEntries", U32(count), index), kFunction);
    }
    unsigned char raw[kManifestEntrySize] = {};
    result = GetManifestEntry(hal, camera, index, table, raw);
    if (result != GC_ERR_SUCCESS) {
        return GENTL_ERROR(result, Translate("Error getting manifest entry"), kFunction);
    }
    *entry = ParseManifestEntry(raw);
    GENTL_LOG_TRACE(LogPriority::Debug, kFunction);
    return GC_ERR_SUCCESS;
}

// Lowercase hexadecimal without prefix or leading zeros, the number form of a GenTL "local:" URL.
// Digits come out lowest first and are put in front: 0x3fe5 grows as "5", "e5", "fe5", "3fe5". The
// loop tests at its end so that zero gives "0" and not an empty text.
std::string Hex(uint64_t value) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    do {
        text.insert(text.begin(), kDigits[value & 0xF]);
        value >>= 4;
    } while (value != 0);
    return text;
}

// "local:KDX_U3V_Camera.xml;20000;3fe5"
std::string BuildManifestUrl(const ManifestEntry& entry) {
    // The file type occupies six bits above bit 9. A fileInfo of 0x01010400 gives (0x01010400 >>
    // 10) & 0x3F = 1, a zip file, with schema version 1.1 in the two top bytes.
    const uint32_t type = (entry.fileInfo >> 10) & 0x3F;
    // The extension tells the reader of the URL whether the bytes must be unpacked first. A type
    // other than 0 and 1 gets no extension rather than an error.
    const char* extension = type == 0 ? ".xml" : type == 1 ? ".zip" : "";
    return std::string("local:KDX_U3V_Camera") + extension + ";" + Hex(entry.address) + ";" + Hex(entry.size);
}

// Picks one version number out of the packed words. A fileVersion of 0x01020003 answers major 1,
// minor 2, subminor 3. A command outside these five yields 0, which the caller cannot tell from a
// real version 0.
uint32_t GetManifestUrlInfo(const ManifestEntry& entry, URL_INFO_CMD command) {
    switch (command) {
        case URL_INFO_SCHEMA_VER_MAJOR: return entry.fileInfo >> 24;
        case URL_INFO_SCHEMA_VER_MINOR: return (entry.fileInfo >> 16) & 0xFF;
        case URL_INFO_FILE_VER_MAJOR: return entry.fileVersion >> 24;
        case URL_INFO_FILE_VER_MINOR: return (entry.fileVersion >> 16) & 0xFF;
        case URL_INFO_FILE_VER_SUBMINOR: return entry.fileVersion & 0xFFFF;
        default: return 0;
    }
}

// A URL text into the caller's buffer: a null buffer asks for the size; a smaller size is
// refused (nothing written); otherwise the whole given size is zeroed and the URL copied.
int32_t AnswerUrl(const std::string& url, void* pBuffer, size_t* piSize, const char* function) {
    // The size includes the terminating zero: a 35-character URL such as the example above
    // BuildManifestUrl needs 36 bytes.
    const size_t needed = url.size() + 1;
    if (pBuffer == nullptr) {
        *piSize = needed;
        GENTL_LOG_TRACE(LogPriority::Debug, function);
        return GC_ERR_SUCCESS;
    }
    if (*piSize < needed) {
        return GENTL_ERROR(GC_ERR_INVALID_BUFFER,
                           MsgInvalidParameterExpectedGreater("URL input size_t *piSize", U32(*piSize), U32(needed)),
                           function);
    }
    // This clearing also supplies the terminator, since the copy below moves only the characters.
    // The size check has left at least one byte after them.
    std::memset(pBuffer, 0, *piSize);
    std::memcpy(pBuffer, url.data(), url.size());
    GENTL_LOG_TRACE(LogPriority::Debug, function);
    return GC_ERR_SUCCESS;
}

}  // namespace

// ---- The shared camera record -------------------------------------------------------------------

UsbCameraRecord MakeUsbCameraRecord(UsbCameraInfo* camera, const UsbHal& hal) {
    // The deleter captures the function table and not the device, because the data stream may hold
    // the last reference after the device is gone. The table must therefore outlive every camera
    // record.
    const UsbHal* set = &hal;
    return UsbCameraRecord(camera, [set](UsbCameraInfo* record) {
        // Runs once, in whichever owner lets go last. A deleter has no caller to return a status
        // to, so a failure can only be left as an error record.
        const uint32_t status = set->freeCamera(record);
        if (status != HAL_OK) {
            GENTL_ERROR(TranslateHalError(status), MsgReleaseDevice(), "GenTL::DeviceUsb::~DeviceUsb");
        }
    });
}

// ---- Construction -------------------------------------------------------------------------------

DeviceUsb::DeviceUsb(UsbCameraInfo* camera, bool) : hal_(GetUsbHal()), camera_(MakeUsbCameraRecord(camera, hal_)) {
    // Reached with the record already owned. The initialisers above rely on hal_ being declared
    // before camera_ in the class, because members are initialised in declaration order and the
    // record's deleter needs a bound hal_.
    xmlData_ = XmlData(kDescriptionFile);
}

// Delegating first puts the record under ownership before any register is read. Once the delegated
// constructor has finished, an exception in this body still runs the destructor, so the record is
// released.
DeviceUsb::DeviceUsb(UsbCameraInfo* camera) : DeviceUsb(camera, true) {
    UsbCameraInfo* record = Camera();
    // A constructor has no status to return, so an unreadable identity register costs only its
    // text: the field becomes "unknown" and the device is still made.
    if (ReadDeviceInfoMem(hal_, record, deviceId_, kRegSerialNumber) != GC_ERR_SUCCESS) {
        SetText(deviceId_, kUnknown);
    }
    if (ReadDeviceInfoMem(hal_, record, vendorName_, kRegManufacturerName) != GC_ERR_SUCCESS) {
        SetText(vendorName_, kUnknown);
    }
    if (ReadDeviceInfoMem(hal_, record, modelName_, kRegModelName) != GC_ERR_SUCCESS) {
        SetText(modelName_, kUnknown);
    }
    // The status of the next call is not examined; the zero set here is what stands if the call
    // writes nothing. Any nonzero value is then reduced to 1.
    uint8_t updater = 0;
    hal_.readStatusRegister(record, &updater);
    updaterMode_ = updater != 0 ? 1 : 0;
    SetText(tlType_, "U3V");
    // Must follow the three identity reads, since the display name is built from their final
    // texts, fallbacks included.
    const size_t vendorLength = std::strlen(vendorName_);
    const size_t modelLength = std::strlen(modelName_);
    // The joined text needs both lengths, one space and the terminator. With a field of n bytes,
    // lengths adding up to n - 2 just fit; one more character gives "unknown" instead of a cut
    // name.
    if (vendorLength + modelLength + 1 >= sizeof displayName_) {
        SetText(displayName_, kUnknown);
    } else {
        SetText(displayName_, std::string(vendorName_) + " " + modelName_);
    }
    accessStatus_ = DEVICE_ACCESS_STATUS_READWRITE;
    SetText(driverName_, GetUsbDriverName());
    // The delegated constructor adds no stream, so each constructor that completes a device has to
    // do it itself, once.
    AddDataStream();
    remotePortEndianness_ = 0;
}

DeviceUsb::~DeviceUsb() {
    // The event thread of a registered event reads the camera record: it ends before the record
    // can go.
    EndEventRegistration();
}

// The stream receives the shared record, not the raw pointer, and so keeps the camera record alive
// for as long as it exists.
void DeviceUsb::AddDataStream() { dataStreams_.push_back(std::make_shared<DataStreamUsb>(camera_, 0)); }

// Two queries: the driver kind selects the file name, then the kind is used to ask for the file
// version. Only a failure of the first makes the whole text "unknown"; a failed version query
// still reports the name with 0.0.0.0.
std::string DeviceUsb::GetUsbDriverName() const {
    uint32_t kind = 0;
    if (hal_.getDriverKind(Camera(), &kind) != HAL_OK) {
        return kUnknown;
    }
    uint32_t version[4] = {0, 0, 0, 0};
    std::string name = "none";
    switch (kind) {
        case HAL_DRIVER_KDXUSBCAM: name = "KDXUSBCam.sys"; break;
        case HAL_DRIVER_KDXUSBCAM3: name = "KDXUSBCam3.sys"; break;
        case HAL_DRIVER_KDXXHCI: name = "KDXXHCI.sys"; break;
        default: break;
    }
    // "none" doubles as the mark of an unrecognised kind, for which there is no file to ask about.
    // Clearing on failure discards anything the query may have written before it failed.
    if (name != "none" && hal_.getDriverFileInfo(kind, version) != HAL_OK) {
        std::memset(version, 0, sizeof version);
    }
    return name + " : " + std::to_string(version[0]) + "." + std::to_string(version[1]) + "." +
           std::to_string(version[2]) + "." + std::to_string(version[3]);
}

std::string DeviceUsb::GetDeviceInstanceId() {
    std::string id;
    // Cleared on failure so that a partly filled text never passes for an ID.
    if (hal_.getDeviceInstanceId(Camera(), &id) != HAL_OK) {
        id.clear();
    }
    return id;
}

// ---- Access status, open and close --------------------------------------------------------------

int32_t DeviceUsb::SetDeviceAccessStatus(DEVICE_ACCESS_STATUS status) {
    // Changes only the stored status; the camera is not told.
    accessStatus_ = status;
    GENTL_LOG_TRACE(LogPriority::Debug, "GenTL::DeviceUsb::SetDeviceAccessStatus");
    return GC_ERR_SUCCESS;
}

int32_t DeviceUsb::Open(DEVICE_ACCESS_FLAGS iOpenFlags) {
    // The base class decides first. When it refuses, no register space is created and the access
    // status stays as it was.
    const int32_t opened = Device::Open(iOpenFlags);
    if (opened != GC_ERR_SUCCESS) {
        return opened;
    }
    // The register space holds a shared pointer to this device, while the device holds the
    // register space, so an open device keeps itself alive until Close breaks the circle.
    // shared_from_this also requires that the device is already owned by a shared pointer, so Open
    // cannot be called from a constructor.
    registers_ = std::make_shared<UsbDevRegisters>(std::static_pointer_cast<DeviceUsb>(shared_from_this()));
    accessStatus_ = DEVICE_ACCESS_STATUS_READWRITE;
    GENTL_LOG_TRACE(LogPriority::Debug, "GenTL::DeviceUsb::Open");
    return GC_ERR_SUCCESS;
}

int32_t DeviceUsb::Close() {
    // Goes before the base class closes, while the device is still open for the saving. It is not
    // undone if Device::Close then fails.
    registers_.reset();  // saves the USB device settings
    const int32_t closed = Device::Close();
    if (closed != GC_ERR_SUCCESS) {
        return closed;
    }
    GENTL_LOG_TRACE(LogPriority::Debug, "GenTL::DeviceUsb::Close");
    return GC_ERR_SUCCESS;
}

// ---- Remote port --------------------------------------------------------------------------------

// Accesses above the HAL's 16-bit count go as several calls at ascending addresses; the first
// failing call ends the access with its status.
int32_t DeviceUsb::ReadRemotePort(uint64_t iAddress, void* pBuffer, size_t* piSize) {
    constexpr const char* kFunction = "GenTL::DeviceUsb::ReadRemotePort";
    if (piSize == nullptr || pBuffer == nullptr) {
        return GENTL_ERROR(GC_ERR_INVALID_PARAMETER,
                           MsgInvalidParameterNull(piSize == nullptr ? "size_t *piSize" : "void *pBuffer"), kFunction);
    }
    auto* bytes = static_cast<unsigned char*>(pBuffer);
    size_t done = 0;
    uint32_t status = HAL_OK;
    // A request of 70000 bytes goes as 65535 bytes at iAddress and 4465 at iAddress + 65535.
    // Because the test is at the end, a zero size still makes one call with count 0, and its
    // status is the answer.
    do {
        const size_t piece = std::min(*piSize - done, kMaxRegisterCall);
        status = hal_.readRegister(Camera(), iAddress + done, bytes + done, static_cast<uint16_t>(piece));
        done += piece;
    } while (status == HAL_OK && done < *piSize);
    GENTL_LOG_TRACE(LogPriority::Info, kFunction);
    return TranslateHalError(status);
}

int32_t DeviceUsb::WriteRemotePort(uint64_t iAddress, const void* pBuffer, size_t* piSize) {
    constexpr const char* kFunction = "GenTL::DeviceUsb::WriteRemotePort";
    if (piSize == nullptr || pBuffer == nullptr) {
        return GENTL_ERROR(GC_ERR_INVALID_PARAMETER,
                           MsgInvalidParameterNull(piSize == nullptr ? "size_t *piSize" : "const void *pBuffer"),
                           kFunction);
    }
    const auto* bytes = static_cast<const unsigned char*>(pBuffer);
    size_t done = 0;
    uint32_t status = HAL_OK;
    // Split as in ReadRemotePort. The pieces are separate writes: when a later one fails, the
    // earlier ones have already reached the camera and are not taken back.
    do {
        const size_t piece = std::min(*piSize - done, kMaxRegisterCall);
        status = hal_.writeRegister(Camera(), iAddress + done, bytes + done, static_cast<uint16_t>(piece));
        done += piece;
    } while (status == HAL_OK && done < *piSize);
    GENTL_LOG_TRACE(LogPriority::Info, kFunction);
    return TranslateHalError(status);
}

// ---- Remote-port URLs from the manifest table ---------------------------------------------------

int32_t DeviceUsb::GetRemotePortURL(char* sURL, size_t* piSize) {
    constexpr const char* kFunction = "GenTL::DeviceUsb::GetRemotePortURL";
    if (piSize == nullptr) {
        return GENTL_ERROR(GC_ERR_INVALID_PARAMETER, Translate("Input URL size is NULL"), kFunction);
    }
    ManifestEntry entry;
    // This query covers manifest entry 0 only; GetRemotePortURLInfo reaches the others by index.
    // The entry is read even when the caller asks just for the size, as the URL's length depends
    // on its address and size digits.
    const int32_t result = ReadRemoteManifest(hal_, Camera(), 0, &entry);
    if (result != GC_ERR_SUCCESS) {
        return GENTL_ERROR(result, Translate("Error accessing HAL ReadRemoteManifest"), kFunction);
    }
    return AnswerUrl(BuildManifestUrl(entry), sURL, piSize, kFunction);
}

// Needs only the table address and the count, so no entry is read. An empty table is a success
// with 0 URLs, unlike a query for one of its entries.
int32_t DeviceUsb::GetRemoteNumPortURLs(uint32_t* piNumURLs) {
    constexpr const char* kFunction = "GenTL::DeviceUsb::GetRemoteNumPortURLs";
    if (piNumURLs == nullptr) {
        return GENTL_ERROR(GC_ERR_INVALID_PARAMETER, MsgInvalidParameterNull("URL port input"), kFunction);
    }
    uint64_t table = 0;
    int32_t result = GetManifestTableAddress(hal_, Camera(), &table);
    if (result != GC_ERR_SUCCESS) {
        return GENTL_ERROR(result, Translate("Error accessing HAL GetManifestTableAddress"), kFunction);
    }
    uint64_t count = 0;
    result = GetNumManifestEntries(hal_, Camera(), table, &count);
    if (result != GC_ERR_SUCCESS) {
        return GENTL_ERROR(result, Translate("Error accessing HAL GetNumManifestEntries"), kFunction);
    }
    *piNumURLs = U32(count);
    GENTL_LOG_TRACE(LogPriority::Debug, kFunction);
    return GC_ERR_SUCCESS;
}

int32_t DeviceUsb::GetRemotePortURLInfo(uint32_t iURLIndex, URL_INFO_CMD iInfoCmd, INFO_DATATYPE* piType,
                                        void* pBuffer, size_t* piSize) {
    constexpr const char* kFunction = "GenTL::DeviceUsb::GetRemotePortURLInfo";
    if (piSize == nullptr || piType == nullptr) {
        return GENTL_ERROR(GC_ERR_INVALID_PARAMETER, MsgInvalidParameterNull("URL buffer size input"), kFunction);
    }
    ManifestEntry entry;
    // The index is checked in there against the camera's count, before the command is looked at.
    const int32_t result = ReadRemoteManifest(hal_, Camera(), iURLIndex, &entry);
    if (result != GC_ERR_SUCCESS) {
        return GENTL_ERROR(result, Translate("Error accessing HAL ReadRemoteManifest"), kFunction);
    }
    // Every command but the URL itself is answered as a 32-bit number, including unknown ones,
    // which give 0.
    if (iInfoCmd != URL_INFO_URL) {
        const uint32_t value = GetManifestUrlInfo(entry, iInfoCmd);
        if (pBuffer == nullptr) {
            *piSize = sizeof value;
            GENTL_LOG_TRACE(LogPriority::Debug, kFunction);
            return GC_ERR_SUCCESS;
        }
        // The number needs its four bytes.
        if (*piSize < sizeof value) {
            return GENTL_ERROR(
                GC_ERR_INVALID_BUFFER,
                MsgInvalidParameterExpectedGreater("URL input size_t *piSize", U32(*piSize), sizeof value), kFunction);
        }
        // Copied bytewise because the caller's buffer carries no promise of alignment for a 32-bit
        // store.
        std::memcpy(pBuffer, &value, sizeof value);
        *piType = INFO_DATATYPE_INT32;
        GENTL_LOG_TRACE(LogPriority::Debug, kFunction);
        return GC_ERR_SUCCESS;
    }
    const int32_t answered = AnswerUrl(BuildManifestUrl(entry), pBuffer, piSize, kFunction);
    // The type is reported only together with a delivered text; a size query or a refused buffer
    // leaves it untouched.
    if (answered == GC_ERR_SUCCESS && pBuffer != nullptr) {
        *piType = INFO_DATATYPE_STRING;
    }
    return answered;
}

// ---- The USB3 Vision event channel --------------------------------------------------------------

int32_t DeviceUsb::HalRegisterEvent() {
    GENTL_LOG_TRACE(LogPriority::Info, "GenTL::DeviceUsb::HalRegisterEvent");
    std::lock_guard<std::mutex> lock(eventMutex_);
    // The HAL fills a local pointer, so a failed registration cannot disturb event_, whose
    // non-null value is what the other event calls take as "registered".
    U3VEventInfo* event = nullptr;
    const uint32_t status = hal_.registerEvent(Camera(), &event);
    if (status == HAL_OK) {
        event_ = event;
    }
    return TranslateHalError(status);
}

int32_t DeviceUsb::HalUnregisterEvent() {
    GENTL_LOG_TRACE(LogPriority::Info, "GenTL::DeviceUsb::HalUnregisterEvent");
    std::lock_guard<std::mutex> lock(eventMutex_);
    if (event_ == nullptr) {
        return TranslateHalError(HAL_INVALID_ARGUMENT);
    }
    // The lock spans both the release and the reset. A kill arriving meanwhile waits and then
    // finds null, instead of using a record that has just been freed.
    const uint32_t status = hal_.unregisterEvent(Camera(), event_);
    event_ = nullptr;  // the HAL has released the record whatever it answers
    return TranslateHalError(status);
}

// Takes no eventMutex_: the wait may block for the whole timeout, and holding the mutex would shut
// out the HalEventKill meant to end it.
int32_t DeviceUsb::HalEventWait(void* pBuffer, size_t* piSize, uint64_t iTimeout) {
    GENTL_LOG_TRACE(LogPriority::Info, "GenTL::DeviceUsb::HalEventWait");
    if (event_ == nullptr) {
        return TranslateHalError(HAL_INVALID_ARGUMENT);
    }
    // The HAL counts in 64 bits, so the size passes through a local. piSize must not be null: it
    // gives the buffer's capacity and receives the HAL's size afterwards, whatever the status.
    uint64_t size = *piSize;
    const uint32_t status = hal_.waitForEvent(event_, pBuffer, &size, iTimeout);
    *piSize = static_cast<size_t>(size);
    return TranslateHalError(status);
}

int32_t DeviceUsb::HalEventKill() {
    GENTL_LOG_TRACE(LogPriority::Info, "GenTL::DeviceUsb::HalEventKill");
    std::lock_guard<std::mutex> lock(eventMutex_);
    if (event_ == nullptr) {
        return TranslateHalError(HAL_INVALID_ARGUMENT);
    }
    // Called with the lock still held, so HalUnregisterEvent cannot free the record until the kill
    // has returned.
    return TranslateHalError(hal_.killEvent(event_));
}

int32_t DeviceUsb::HalEventFlush() {
    GENTL_LOG_TRACE(LogPriority::Info, "GenTL::DeviceUsb::HalEventFlush");
    if (event_ == nullptr) {
        return TranslateHalError(HAL_INVALID_ARGUMENT);
    }
    return TranslateHalError(hal_.flushEvent(event_));
}

int32_t DeviceUsb::HalEventMaxSize(size_t* piMaxSize) {
    GENTL_LOG_TRACE(LogPriority::Info, "GenTL::DeviceUsb::HalEventMaxSize");
    if (event_ == nullptr || piMaxSize == nullptr) {
        return TranslateHalError(HAL_INVALID_ARGUMENT);
    }
    // The caller's value is replaced only when the HAL succeeds; a failure leaves it unchanged.
    uint64_t size = 0;
    const uint32_t status = hal_.getEventMaxSize(event_, &size);
    if (status == HAL_OK) {
        *piMaxSize = static_cast<size_t>(size);
    }
    return TranslateHalError(status);
}

// Works on the bytes of an event already received and needs no registered event, so event_ is not
// consulted. GetDeviceEventMsg follows the same pattern.
int32_t DeviceUsb::GetDeviceEventId(const void* pInBuffer, size_t iInSize, uint64_t* piEventId) {
    GENTL_LOG_TRACE(LogPriority::Info, "GenTL::DeviceUsb::GetDeviceEventId");
    if (pInBuffer == nullptr || piEventId == nullptr) {
        return GC_ERR_INVALID_PARAMETER;
    }
    return TranslateHalError(hal_.getEventId(pInBuffer, iInSize, piEventId));
}

int32_t DeviceUsb::GetDeviceEventMsg(const void* pInBuffer, size_t iInSize, void** ppMsg, size_t* piMsgSize) {
    GENTL_LOG_TRACE(LogPriority::Info, "GenTL::DeviceUsb::GetDeviceEventMsg");
    if (pInBuffer == nullptr || ppMsg == nullptr || piMsgSize == nullptr) {
        return GC_ERR_INVALID_PARAMETER;
    }
    uint64_t data = 0;
    uint64_t size = 0;
    // The HAL reports the message's address as a 64-bit integer. It is turned back into a pointer
    // by way of uintptr_t, which matches the pointer width on 32-bit builds too. Both outputs are
    // set together, on success only.
    const uint32_t status = hal_.getEventData(pInBuffer, iInSize, &data, &size);
    if (status == HAL_OK) {
        *ppMsg = reinterpret_cast<void*>(static_cast<uintptr_t>(data));
        *piMsgSize = static_cast<size_t>(size);
    }
    return TranslateHalError(status);
}

}  // namespace GenTL
