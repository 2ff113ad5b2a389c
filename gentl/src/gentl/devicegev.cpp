// The GigE device module: identity from the discovery acknowledge, the camera's data streams,
// control channel privilege on open and close, heartbeat and control-channel time-out, the
// remote-device port (registers, memory, URLs, manifest table) and the message-channel events.
#include "gentl/src/gentl/devicegev.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "gentl/src/gentl/datastream.h"
#include "gentl/src/gentl/datastreamgev.h"
#include "gentl/src/gentl/errordata.h"
#include "gentl/src/gentl/messages.h"
#include "gentl/src/gentl/regdevgev.h"
#include "gentl/src/logging/Logger.h"
#include "hal/include/HalDiscoveryAck.h"
#include "hal/include/HalGigE.h"
#include "hal/include/HalUtilities.h"

namespace GenTL {
namespace {

// GigE Vision bootstrap registers.
constexpr uint32_t kRegDeviceMode = 0x0004;
constexpr uint32_t kRegFirstUrl = 0x0200;
// The two URL registers lie back to back: 0x0200 plus the 512 bytes of the first gives 0x0400, the
// start of the second.
constexpr uint32_t kRegSecondUrl = 0x0400;
constexpr uint32_t kRegGvcpCapability = 0x0934;
// One register serves both directions: the constructor and Open read it to learn whether the
// camera is held, and the privilege functions and Close write it to take or give back control.
constexpr uint32_t kRegCcp = 0x0A00;
constexpr uint32_t kRegManifestHeader = 0x9000;
// The table begins right after the two header words: 0x9000 + 8 = 0x9008.
constexpr uint32_t kRegManifestEntries = 0x9008;

// Control channel privilege values.
constexpr uint32_t kCcpRelease = 0;
constexpr uint32_t kCcpExclusive = 1;
constexpr uint32_t kCcpControl = 2;

// Must stay a multiple of 4, because the camera is read in whole words: 512 / 4 = 128 words per
// URL register.
constexpr size_t kUrlRegisterSize = 512;
// Starting value for packetSize_ and for the discovery in DiscoverMaxPacketSize, and the value
// that stays when that discovery fails.
constexpr uint32_t kDefaultPacketSize = 576;

// Driver kinds of the GigE filter drivers.
constexpr uint32_t kDriverKdxGigE = 11;
constexpr uint32_t kDriverKdxLwf = 13;

constexpr const char* kDescriptionFile = "SFNC_GenTLDevice_GigE_Version_1_0_0_Schema_1_1.xml";
constexpr const char* kUnknown = "unknown";

// Keeps the low 32 bits. The word counts built from remote-port sizes fit, because
// CheckRemotePortArguments refuses a size above 0xFFFFFFFF first.
uint32_t U32(size_t value) { return static_cast<uint32_t>(value); }

// Copies a camera text that fills its field or ends with a zero inside it into a zero-terminated
// field of the device.
template <size_t N>
void CopyCameraText(char (&target)[N], const char* source, size_t sourceSize) {
    // strnlen stops at sourceSize because a text that fills its field carries no zero. N - 1 keeps
    // room for the terminator: 16 source bytes without a zero, copied to a 128-byte field, give
    // length 16 and a zero at index 16.
    const size_t length = std::min(strnlen(source, sourceSize), N - 1);
    std::memcpy(target, source, length);
    target[length] = '\0';
}

template <size_t N>
void SetText(char (&target)[N], const std::string& text) {
    // A text longer than the field is cut without an error; for a 50-byte field at most 49
    // characters remain.
    const size_t length = std::min(text.size(), N - 1);
    std::memcpy(target, text.data(), length);
    target[length] = '\0';
}

// A plain function with the signature of the record's createStream slot, so that the constructors
// reach stream creation through the record like the HAL calls.
std::shared_ptr<DataStream> CreateGevStream(uint64_t halCamera, uint32_t index) {
    return std::make_shared<DataStreamGev>(halCamera, index);
}

// "KdxLwf.sys : 1.2.3.4", "none : 0.0.0.0", or "unknown" when the driver kind cannot be asked.
std::string GetGevDriverName(uint64_t halCamera, const GevCameraRecord& record) {
    uint32_t kind = 0;
    if (record.getFilterDriverKind(halCamera, &kind) != HAL_OK) {
        return kUnknown;
    }
    uint32_t version[4] = {0, 0, 0, 0};
    std::string name = "none";
    // Any other driver kind keeps the name "none" and the zero version, and the driver file is not
    // queried.
    if (kind == kDriverKdxGigE || kind == kDriverKdxLwf) {
        name = kind == kDriverKdxGigE ? "KDXGigE.sys" : "KdxLwf.sys";
        if (record.getDriverFileInfo(kind, version) != HAL_OK) {
            std::memset(version, 0, sizeof version);
        }
    }
    return name + " : " + std::to_string(version[0]) + "." + std::to_string(version[1]) + "." +
           std::to_string(version[2]) + "." + std::to_string(version[3]);
}

// Control and exclusive fall together into read/write, so the kind of privilege cannot be
// recovered from the status afterwards.
DEVICE_ACCESS_STATUS MapAccessFlagsToStatus(DEVICE_ACCESS_FLAGS flags) {
    switch (flags) {
        case DEVICE_ACCESS_NONE: return DEVICE_ACCESS_STATUS_NOACCESS;
        case DEVICE_ACCESS_READONLY: return DEVICE_ACCESS_STATUS_READONLY;
        case DEVICE_ACCESS_CONTROL:
        case DEVICE_ACCESS_EXCLUSIVE: return DEVICE_ACCESS_STATUS_READWRITE;
        default: return DEVICE_ACCESS_STATUS_UNKNOWN;
    }
}

// The reverse mapping for SetDeviceAccessStatus. Read/write becomes control, so a status change
// writes 2 to the privilege register and not the exclusive value 1. A status without a counterpart
// becomes DEVICE_ACCESS_UNKNOWN, for which no register is written.
DEVICE_ACCESS_FLAGS MapAccessStatusToFlags(DEVICE_ACCESS_STATUS status) {
    switch (status) {
        case DEVICE_ACCESS_STATUS_READWRITE: return DEVICE_ACCESS_CONTROL;
        case DEVICE_ACCESS_STATUS_READONLY: return DEVICE_ACCESS_READONLY;
        case DEVICE_ACCESS_STATUS_NOACCESS: return DEVICE_ACCESS_NONE;
        default: return DEVICE_ACCESS_UNKNOWN;
    }
}

// Takes or gives back the control channel privilege for the access flags.
int32_t SetControlChannelPrivilege(DEVICE_ACCESS_FLAGS flags, IHalDevice& camera, bool8_t* privilegeHeld) {
    switch (flags) {
        case DEVICE_ACCESS_CONTROL:
        case DEVICE_ACCESS_EXCLUSIVE: {
            const uint32_t value = flags == DEVICE_ACCESS_CONTROL ? kCcpControl : kCcpExclusive;
            const int32_t result = camera.WriteRegSwapped(kRegCcp, &value);
            *privilegeHeld = 1;
            return result;
        }
        case DEVICE_ACCESS_READONLY: {
            const uint32_t release = kCcpRelease;
            // The outcome of this write does not decide the return value; the read-back does. If
            // another host holds control, the write may be refused while the read still succeeds
            // with a nonzero value: read-only access is then granted, and privilegeHeld keeps its
            // former value.
            const int32_t released = camera.WriteRegSwapped(kRegCcp, &release);
            uint32_t readBack = 0;
            const int32_t result = camera.ReadRegSwapped(kRegCcp, &readBack);
            // The privilege follows the camera: once the release is written (or the camera reads
            // back free) this module holds nothing to give back.
            if (released == GC_ERR_SUCCESS || (result == GC_ERR_SUCCESS && readBack == kCcpRelease)) {
                *privilegeHeld = 0;
            }
            return result;
        }
        default:
            // No access and unknown flags need no privilege, so the camera is not touched and the
            // call succeeds.
            return GC_ERR_SUCCESS;
    }
}

// The access status of a camera that nobody holds is read/write; held by anyone, unknown.
int32_t ReadCcpAccessStatus(IHalDevice& camera, DEVICE_ACCESS_STATUS* status) {
    uint32_t value = 0;
    // On a failed read *status stays as the caller set it; the constructor therefore keeps
    // DEVICE_ACCESS_STATUS_UNKNOWN.
    if (camera.ReadRegSwapped(kRegCcp, &value) != GC_ERR_SUCCESS) {
        return GC_ERR_IO;
    }
    *status = value == 0 ? DEVICE_ACCESS_STATUS_READWRITE : DEVICE_ACCESS_STATUS_UNKNOWN;
    return GC_ERR_SUCCESS;
}

// A URL text into a caller's buffer: a null buffer asks for the size (text and terminator); a
// smaller buffer is refused with tooSmall.
int32_t AnswerUrl(const std::string& url, void* pBuffer, size_t* piSize, int32_t tooSmall, const char* function) {
    // The size counts the terminator: an empty URL needs 1 byte, "abc" needs 4.
    const size_t length = url.size() + 1;
    if (pBuffer == nullptr) {
        *piSize = length;
        GENTL_LOG_TRACE(LogPriority::Debug, function);
        return GC_ERR_SUCCESS;
    }
    // A refusal leaves both the buffer and *piSize as they were. The error code is a parameter
    // because the two callers report a short buffer differently.
    if (*piSize < length) {
        return GENTL_ERROR(tooSmall, MsgInvalidParameterExpectedGreater("*piSize", U32(*piSize), U32(length)),
                           function);
    }
    std::memcpy(pBuffer, url.c_str(), length);
    GENTL_LOG_TRACE(LogPriority::Debug, function);
    return GC_ERR_SUCCESS;
}

// ---- Remote port paths --------------------------------------------------------------------------

// Sizes 4 and 8: one register-block access of 1 or 2 registers. The words go through a local array
// so that the caller's buffer needs no alignment.
int32_t ReadRegRemotePort(IHalDevice& camera, uint32_t address, void* pBuffer, size_t* piSize) {
    // Two words are enough because the callers send only sizes 4 and 8 here; a larger size would
    // overrun the array.
    uint32_t words[2] = {0, 0};
    // Size 4 gives 1 register, size 8 gives 2, read together in one block access.
    const uint32_t count = U32(*piSize / 4);
    if (camera.ReadRegBlock(address, words, count) != GC_ERR_SUCCESS) {
        *piSize = 0;
        return GC_ERR_IO;
    }
    std::memcpy(pBuffer, words, *piSize);
    return GC_ERR_SUCCESS;
}

int32_t WriteRegRemotePort(IHalDevice& camera, uint32_t address, const void* pBuffer, size_t* piSize) {
    uint32_t words[2] = {0, 0};
    // Only *piSize bytes are copied. With size 4 the second word stays zero and is not sent, since
    // the count is then 1.
    std::memcpy(words, pBuffer, *piSize);
    if (camera.WriteRegBlock(address, words, U32(*piSize / 4)) != GC_ERR_SUCCESS) {
        *piSize = 0;
        return GENTL_ERROR(GC_ERR_IO, Translate("Error writing to remote port register"),
                           "GenTL::(anonymous namespace)::WriteRegRemotePort");
    }
    GENTL_LOG_TRACE(LogPriority::Debug, "GenTL::(anonymous namespace)::WriteRegRemotePort");
    return GC_ERR_SUCCESS;
}

// Memory accesses move whole words: a size that is no multiple of 4 goes through a zero-filled
// scratch buffer of the rounded-up size.
int32_t ReadMemRemotePort(IHalDevice& camera, uint32_t address, void* pBuffer, size_t* piSize) {
    constexpr const char* kFunction = "GenTL::(anonymous namespace)::ReadMemRemotePort";
    // The size is kept in a local because *piSize is the caller's variable and is set to 0 when
    // the access fails.
    const size_t size = *piSize;
    const size_t rest = size % 4;
    // Rounds up to whole words: 10 bytes leave a rest of 2, so 3 words are moved through a scratch
    // buffer of 10 + 4 - 2 = 12 bytes. 12 bytes leave no rest and go straight to the caller's
    // buffer as 3 words.
    const uint32_t words = U32(size / 4 + (rest != 0 ? 1 : 0));
    std::vector<uint8_t> scratch;
    void* target = pBuffer;
    // Reading 3 words straight into a 10-byte buffer would write 2 bytes past its end, so the
    // scratch buffer takes the surplus.
    if (rest != 0) {
        scratch.assign(size + 4 - rest, 0);
        target = scratch.data();
    }
    if (camera.ReadMem(address, target, words) != GC_ERR_SUCCESS) {
        *piSize = 0;
        return GENTL_ERROR(GC_ERR_IO, Translate("Error reading from remote port memory"), kFunction);
    }
    if (rest != 0) {
        // Only the requested bytes go back; the padding of the last word is dropped. This runs
        // after the success check, so a failed read leaves the caller's buffer untouched on this
        // path.
        std::memcpy(pBuffer, scratch.data(), size);
    }
    GENTL_LOG_TRACE(LogPriority::Debug, kFunction);
    return GC_ERR_SUCCESS;
}

int32_t WriteMemRemotePort(IHalDevice& camera, uint32_t address, const void* pBuffer, size_t* piSize) {
    constexpr const char* kFunction = "GenTL::(anonymous namespace)::WriteMemRemotePort";
    const size_t size = *piSize;
    const size_t rest = size % 4;
    // Same rounding as in ReadMemRemotePort: 10 bytes travel as 3 words, the last of which ends in
    // two zero bytes from the scratch buffer.
    const uint32_t words = U32(size / 4 + (rest != 0 ? 1 : 0));
    std::vector<uint8_t> scratch;
    void* source = const_cast<void*>(pBuffer);  // the camera access only reads it
    // The camera call reads whole words from its source. Without the copy it would read past the
    // end of a buffer whose size is no multiple of 4.
    if (rest != 0) {
        scratch.assign(size + 4 - rest, 0);
        std::memcpy(scratch.data(), pBuffer, size);
        source = scratch.data();
    }
    if (camera.WriteMem(address, source, words) != GC_ERR_SUCCESS) {
        *piSize = 0;
        return GENTL_ERROR(GC_ERR_IO, Translate("Error writing to remote port memory"), kFunction);
    }
    GENTL_LOG_TRACE(LogPriority::Debug, kFunction);
    return GC_ERR_SUCCESS;
}

// Refuses what no remote-port path can serve: null arguments, an empty access, and one larger
// than the camera's 32-bit address space.
int32_t CheckRemotePortArguments(const void* pBuffer, const size_t* piSize, const char* function) {
    // The size pointer is tested first because the range check below dereferences it.
    if (piSize == nullptr) {
        return GENTL_ERROR(GC_ERR_INVALID_PARAMETER, MsgInvalidParameterNull("size_t *piSize"), function);
    }
    if (pBuffer == nullptr) {
        return GENTL_ERROR(GC_ERR_INVALID_PARAMETER, MsgInvalidParameterNull("void *pBuffer"), function);
    }
    // The upper bound keeps the later word count within 32 bits: 0xFFFFFFFF bytes round up to
    // 0x40000000 words. Zero is refused because it would become an access of no words.
    if (*piSize == 0 || *piSize > 0xFFFFFFFFull) {
        return GENTL_ERROR(GC_ERR_INVALID_PARAMETER, MsgInvalidParameterValue("*piSize", U32(*piSize)), function);
    }
    return GC_ERR_SUCCESS;
}

// The URL text of the first (0) or second (1) URL register: the text up to its first zero byte
// within the register's 512 bytes.
int32_t ReadUrlRegister(IHalDevice& camera, uint32_t index, std::string* url) {
    // Only these two registers exist, so an index of 2 or more is refused before the camera is
    // read.
    uint32_t address = 0;
    if (index == 0) {
        address = kRegFirstUrl;
    } else if (index == 1) {
        address = kRegSecondUrl;
    } else {
        return GC_ERR_INVALID_PARAMETER;
    }
    char buffer[kUrlRegisterSize] = {};
    if (camera.ReadMem(address, buffer, U32(kUrlRegisterSize / 4)) != GC_ERR_SUCCESS) {
        return GC_ERR_IO;
    }
    // The length limit matters for a register filled to its last byte, which has no terminator.
    // The longest URL is therefore 512 characters, for which AnswerUrl asks 513 bytes. *url is
    // assigned only after a successful read.
    url->assign(buffer, strnlen(buffer, kUrlRegisterSize));
    return GC_ERR_SUCCESS;
}

int32_t ReadGevManifestCount(IHalDevice& camera, uint32_t* count) {
    // Both header words are fetched in one access, and the count is taken from the first. The
    // swapped read is used because the value is interpreted here, not handed on as raw bytes.
    // *count is written only on success.
    uint32_t header[2] = {0, 0};
    if (camera.ReadRegBlockSwapped(kRegManifestHeader, header, 2) != GC_ERR_SUCCESS) {
        return GC_ERR_IO;
    }
    *count = header[0] & 0x3F;
    return GC_ERR_SUCCESS;
}

int32_t ReadGevManifestEntry(IHalDevice& camera, uint32_t index, uint32_t entry[2]) {
    // Computed in 64 bits because the index comes from the consumer. Entry 3 lies at 0x9008 + 24 =
    // 0x9020; in 32-bit arithmetic index 0x20000000 would multiply to 0 and silently read entry 0.
    const uint64_t address = uint64_t{kRegManifestEntries} + 8ull * index;
    // An entry is 8 bytes long, so 0xFFFFFFF8 is the last start address whose entry still ends
    // inside the 32-bit address space.
    if (address > 0xFFFFFFF8ull) {
        return GC_ERR_INVALID_PARAMETER;
    }
    if (camera.ReadRegBlockSwapped(static_cast<uint32_t>(address), entry, 2) != GC_ERR_SUCCESS) {
        return GC_ERR_IO;
    }
    return GC_ERR_SUCCESS;
}

// One six-bit field of a manifest entry's first word.
int32_t GetGevManifestUrlInfo(IHalDevice& camera, uint32_t index, URL_INFO_CMD iInfoCmd, uint32_t* value) {
    uint32_t shift = 0;
    // The command is checked before the entry is read, so an unsupported one costs no camera
    // access. The shifts step by six, which places five fields side by side in bits 0 to 29
    // without overlap.
    switch (iInfoCmd) {
        case URL_INFO_SCHEMA_VER_MAJOR: shift = 18; break;
        case URL_INFO_SCHEMA_VER_MINOR: shift = 24; break;
        case URL_INFO_FILE_VER_MAJOR: shift = 0; break;
        case URL_INFO_FILE_VER_MINOR: shift = 6; break;
        case URL_INFO_FILE_VER_SUBMINOR: shift = 12; break;
        default: return GC_ERR_INVALID_PARAMETER;
    }
    uint32_t entry[2] = {0, 0};
    const int32_t result = ReadGevManifestEntry(camera, index, entry);
    if (result != GC_ERR_SUCCESS) {
        return result;
    }
    *value = (entry[0] >> shift) & 0x3F;
    return GC_ERR_SUCCESS;
}

}  // namespace

// ---- The capability record ----------------------------------------------------------------------

GevCapabilities& DecodeGevCapabilities(GevCapabilities& record, uint32_t value) {
    // Here n counts from the least significant bit. A register value of 0x04000000 has only bit 26
    // set, so manifestTable becomes present and the other flags absent.
    auto bit = [value](uint32_t n) { return ((value >> n) & 1u) != 0 ? kGevCapabilityPresent : kGevCapabilityAbsent; };
    record.userDefinedName = bit(31);
    record.serialNumber = bit(30);
    record.heartbeatDisable = bit(29);
    record.linkSpeed = bit(28);
    record.ccpApplicationPort = bit(27);
    record.manifestTable = bit(26);
    record.testData = bit(25);
    record.discoveryAckDelay = bit(24);
    record.writableDiscoveryAckDelay = bit(23);
    record.extendedStatusCodes = bit(22);
    record.primaryApplicationSwitchover = bit(21);
    // This field's name counts from the most significant bit, as the GigE Vision standard does: 31
    // - 7 = 24.
    record.standardBit24 = bit(7);
    record.pendingAck = bit(5);
    record.eventData = bit(4);
    record.event = bit(3);
    record.packetResend = bit(2);
    record.writeMem = bit(1);
    record.concatenation = bit(0);
    return record;
}

const GevCameraRecord& GevCameraRecord::Hal() {
    // The static is built once, on first use, and lives until the program ends, so devices can
    // keep a plain pointer to it. The order of the entries must match the member order of
    // GevCameraRecord.
    static const GevCameraRecord record{&HAL_GigEGetDiscoveryAck,     &HAL_GigEGetAckWord, &HAL_GigEReadCapability,
                                        &HAL_GigEGetFilterDriverKind, &GetDriverFileInfo,  &CreateGevStream,
                                        &HAL_GigEClaimControl};
    return record;
}

// ---- Construction -------------------------------------------------------------------------------

DeviceGev::DeviceGev(uint64_t halCamera)
    : DeviceGev(halCamera, std::make_shared<HalDeviceGigE>(halCamera), GevCameraRecord::Hal()) {}

// Keeps only the address of the record, so a caller that passes its own must keep it alive longer
// than the device. A failed camera query does not stop construction: the affected fields keep or
// receive a fallback value.
DeviceGev::DeviceGev(uint64_t halCamera, std::shared_ptr<IHalDevice> halDevice, const GevCameraRecord& record)
    : halDevice_(std::move(halDevice)), halCamera_(halCamera), record_(&record) {
    ReadIdentity(halCamera, record);

    DEVICE_ACCESS_STATUS status = DEVICE_ACCESS_STATUS_UNKNOWN;
    if (ReadCcpAccessStatus(*halDevice_, &status) == GC_ERR_SUCCESS) {
        accessStatus_ = status;
    }

    // The HAL gives the port as it travels (network byte order in the low 16 bits); the device
    // keeps and serves the port number.
    uint32_t port = 0;
    if (record.getAckWord(halCamera, &port) == HAL_OK) {
        // For example the GVCP port 3956 is 0x0F74; a little-endian host sees it here as 0x740F,
        // and ntohs turns it back into 0x0F74.
        controlPort_ = ntohs(static_cast<uint16_t>(port));
    }

    uint32_t capability = 0;
    // Decoding happens only after a successful read. Decoding the initial zero instead would mark
    // every capability as absent, and the manifest calls would then be refused.
    if (halDevice_->ReadRegSwapped(kRegGvcpCapability, &capability) == GC_ERR_SUCCESS) {
        DecodeGevCapabilities(capabilities_, capability);
    }

    uint32_t mode = 0;
    if (halDevice_->ReadRegSwapped(kRegDeviceMode, &mode) == GC_ERR_SUCCESS) {
        // The top bit of the mode register selects the byte order: 0x80000000 gives 1 (big), 0
        // gives 0 (little).
        remotePortEndianness_ = (mode & 0x80000000u) != 0 ? 1 : 0;
    } else {
        remotePortEndianness_ = 0x7FFFFFFF;
    }

    uint32_t streams = 1;
    // Three outcomes differ on purpose in the resulting count: a failed query and a count above
    // the limit both fall back to one stream, whereas a reported 0 is kept and leaves the device
    // without streams.
    if (record.readStreamCount(halCamera, &streams) != HAL_OK) {
        streams = 1;
        Log(GetLogger(0), LogPriority::Debug, 0, Translate("Error retrieving number of streams"));
    } else if (streams > kMaxStreamChannels) {
        // The error is recorded but construction goes on. The limit is passed plus one because the
        // message states a strict "less than", while kMaxStreamChannels itself is still accepted.
        GENTL_ERROR(GC_ERR_INVALID_VALUE,
                    MsgInvalidParameterExpectedLess("Number of stream channels", streams, kMaxStreamChannels + 1),
                    "GenTL::DeviceGev::DeviceGev");
        streams = 1;
    } else if (streams == 0) {
        Log(GetLogger(0), LogPriority::Debug, 0, Translate("The camera has no stream channel."));
    }
    // Streams are appended in ascending order, which keeps the position in dataStreams_ equal to
    // the stream index.
    for (uint32_t index = 0; index < streams; ++index) {
        dataStreams_.push_back(record.createStream(halCamera, index));
    }

    packetSize_ = kDefaultPacketSize;
    privilegeHeld_ = 0;
    wrongSubnet_ = 0;
}

DeviceGev::DeviceGev(BasicTag, uint64_t halCamera, std::shared_ptr<IHalDevice> halDevice,
                     const GevCameraRecord& record)
    : halDevice_(std::move(halDevice)), halCamera_(halCamera), record_(&record) {
    // This constructor fills the device from the discovery data alone and reads no register
    // through halDevice_. The result is listed with no access, an incompatible driver and a single
    // stream, whatever count the camera would report.
    ReadIdentity(halCamera, record);
    accessStatus_ = DEVICE_ACCESS_STATUS_NOACCESS;
    wrongSubnet_ = 0;
    driverCompatible_ = 0;
    dataStreams_.push_back(record.createStream(halCamera, 0));
}

void DeviceGev::ReadIdentity(uint64_t halCamera, const GevCameraRecord& record) {
    xmlData_ = XmlData(kDescriptionFile);
    HALDiscoveryAck ack;
    // Zeroed first, so that a text field the HAL leaves unwritten is copied as an empty string and
    // not as stack contents.
    std::memset(&ack, 0, sizeof ack);
    if (record.getDiscoveryAck(halCamera, &ack) == HAL_OK) {
        // The serial number serves as the device ID. When the acknowledge fails, the ID becomes
        // "unknown" like the two names, and the address fields are not assigned.
        CopyCameraText(deviceId_, ack.serialNumber, sizeof ack.serialNumber);
        CopyCameraText(vendorName_, ack.manufacturerName, sizeof ack.manufacturerName);
        CopyCameraText(modelName_, ack.modelName, sizeof ack.modelName);
        macAddressHigh_ = ack.macAddressHigh;
        macAddressLow_ = ack.macAddressLow;
        ipAddress_ = ack.currentIpAddress;
        subnetMask_ = ack.currentSubnetMask;
        defaultGateway_ = ack.defaultGateway;
    } else {
        SetText(deviceId_, kUnknown);
        SetText(vendorName_, kUnknown);
        SetText(modelName_, kUnknown);
    }
    SetText(tlType_, "GEV");
    const size_t vendorLength = std::strlen(vendorName_);
    const size_t modelLength = std::strlen(modelName_);
    // Each name holds at most 127 characters, so the longest display name is 127 + 1 + 127 = 255,
    // which with its terminator exactly fills the 256-byte field.
    if (vendorLength + modelLength + 1 < sizeof displayName_) {
        SetText(displayName_, std::string(vendorName_) + " " + modelName_);
    } else {
        SetText(displayName_, kUnknown);
    }
    SetText(driverName_, GetGevDriverName(halCamera, record));
}

// The release must happen in this destructor: the base destructor runs later, when the event hooks
// of this class can no longer be called. A destructor cannot return the result, so a failure is
// only recorded.
DeviceGev::~DeviceGev() {
    const int32_t result = ReleaseCamera();
    if (result != GC_ERR_SUCCESS) {
        GENTL_ERROR(result, Translate("Error releasing GEV device"), "GenTL::DeviceGev::~DeviceGev");
    }
}

int32_t DeviceGev::ReleaseCamera() {
    // A reset halDevice_ marks the camera as already released, which makes a second call a
    // harmless success.
    if (!halDevice_) {
        return GC_ERR_SUCCESS;
    }
    // Must come before the reset below, because ending the registration calls the event hooks, and
    // these go through halDevice_.
    EndEventRegistration();
    record_->claimControl(halCamera_, 0);
    // The result is saved first because the camera object is dropped before the return, also when
    // freeing failed.
    const int32_t result = halDevice_->FreeCamera();
    halDevice_.reset();
    return result;
}

// ---- Opening and closing ------------------------------------------------------------------------

int32_t DeviceGev::Open(DEVICE_ACCESS_FLAGS iOpenFlags) {
    constexpr const char* kFunction = "GenTL::DeviceGev::Open";
    // The base creates the remote-port handle. If it refuses, nothing has been done here that
    // needs undoing; every later refusal must call the base Close.
    const int32_t opened = Device::Open(iOpenFlags);
    if (opened != GC_ERR_SUCCESS) {
        return opened;
    }
    // Opening with no access skips the checks and the privilege, so a camera in updater mode or on
    // the wrong subnet can still be opened this way.
    if (iOpenFlags != DEVICE_ACCESS_NONE) {
        if (updaterMode_) {
            // The base Close is called, not this class's own: no privilege has been requested yet,
            // so there is nothing to write to the camera.
            Device::Close();
            return GENTL_ERROR(GC_ERR_ACCESS_DENIED,
                               Translate("Unable to acquire read/write access when device is in updater mode."),
                               kFunction);
        }
        if (wrongSubnet_) {
            Device::Close();
            return GENTL_ERROR(GC_ERR_ACCESS_DENIED,
                               Translate("Unable to acquire read/write access when device is on the wrong subnet."),
                               kFunction);
        }
        uint32_t ccp = 0;
        // A read-only open normally writes a release. If the register already reads as control
        // (2), that write could take the control away from its present holder, so it is skipped. A
        // failed read, another value or another access flag leads to WritePrivilege.
        const bool controlHeldAlready = halDevice_->ReadRegSwapped(kRegCcp, &ccp) == GC_ERR_SUCCESS &&
                                        ccp == kCcpControl && iOpenFlags == DEVICE_ACCESS_READONLY;
        if (!controlHeldAlready) {
            bool heldElsewhere = false;
            if (WritePrivilege(iOpenFlags, &heldElsewhere) != GC_ERR_SUCCESS) {
                Device::Close();
                // Separates a claim refused by the HAL, which gets its own message, from a failed
                // register access.
                if (heldElsewhere) {
                    return GENTL_ERROR(GC_ERR_ACCESS_DENIED,
                                       Translate("Unable to acquire access: the device is open with control access "
                                                 "through another device module."),
                                       kFunction);
                }
                return GC_ERR_ACCESS_DENIED;
            }
        }
    }
    // Set only once the privilege step is through, so a refused open leaves the earlier status in
    // place.
    accessStatus_ = MapAccessFlagsToStatus(iOpenFlags);

    // shared_from_this needs the device to be owned by a shared_ptr already, and returns it as the
    // base type, hence the cast. The register space then holds the device, a cycle that Close
    // breaks.
    const auto registers =
        std::make_shared<GevDevRegisters>(std::static_pointer_cast<DeviceGev>(shared_from_this()));
    registers_ = registers;

    // The status is atomic; one load gives both comparisons the same value.
    const DEVICE_ACCESS_STATUS status = accessStatus_;
    if (status == DEVICE_ACCESS_STATUS_READWRITE || status == DEVICE_ACCESS_STATUS_READONLY) {
        // The heartbeat call is made for read/write and read-only access, not for an open without
        // access. A failure is logged and does not undo the open.
        if (halDevice_->HeartbeatCtrl(1) != GC_ERR_SUCCESS) {
            Log(GetLogger(0), LogPriority::Debug, 0, MsgHeartbeatThreadStart());
        }
    }
    // Runs for every access flag that gets this far. The typed local pointer is used because
    // registers_ knows only the base type. A failure here is logged too, and Open still succeeds.
    if (registers->ApplyAsyncTimeout() != GC_ERR_SUCCESS) {
        Log(GetLogger(0), LogPriority::Debug, 0, MsgAsyncTimeoutSet());
    }
    GENTL_LOG_TRACE(LogPriority::Debug, kFunction);
    return GC_ERR_SUCCESS;
}

int32_t DeviceGev::Close() {
    constexpr const char* kFunction = "GenTL::DeviceGev::Close";
    // The camera is written only if this module holds the privilege. A failed release is recorded,
    // but closing continues so that the handle and the register space are still freed.
    if (privilegeHeld_) {
        const uint32_t release = kCcpRelease;
        const int32_t result = halDevice_->WriteRegSwapped(kRegCcp, &release);
        if (result != GC_ERR_SUCCESS) {
            GENTL_ERROR(result, Translate("Error accessing device register"), kFunction);
        }
    }
    // Cleared even after a failed write, so a repeated Close does not write to the register again.
    privilegeHeld_ = 0;
    // The claim is given back after the register write, so another module cannot claim the camera
    // before the release has been attempted.
    record_->claimControl(halCamera_, 0);
    // The register space holds a reference to this device; without this reset the two would keep
    // each other alive.
    registers_.reset();
    const int32_t closed = Device::Close();
    if (closed != GC_ERR_SUCCESS) {
        return closed;
    }
    GENTL_LOG_TRACE(LogPriority::Debug, kFunction);
    return GC_ERR_SUCCESS;
}

int32_t DeviceGev::SetDeviceAccessStatus(DEVICE_ACCESS_STATUS status) {
    constexpr const char* kFunction = "GenTL::DeviceGev::SetDeviceAccessStatus";
    bool heldElsewhere = false;
    // The privilege is changed first and the status stored only on success, so a refused change
    // leaves accessStatus_ as it was. A status that maps to no access or unknown writes nothing to
    // the camera and is simply stored.
    if (WritePrivilege(MapAccessStatusToFlags(status), &heldElsewhere) != GC_ERR_SUCCESS) {
        return GENTL_ERROR(GC_ERR_ACCESS_DENIED, Translate("Error accessing device status"), kFunction);
    }
    accessStatus_ = status;
    GENTL_LOG_TRACE(LogPriority::Debug, kFunction);
    return GC_ERR_SUCCESS;
}

int32_t DeviceGev::WritePrivilege(DEVICE_ACCESS_FLAGS flags, bool* heldElsewhere) {
    // These three flags write the privilege register, so they must claim the camera in the HAL
    // first. For other flags the claim is not attempted, and heldElsewhere becomes false.
    const bool writes = flags == DEVICE_ACCESS_READONLY || flags == DEVICE_ACCESS_CONTROL ||
                        flags == DEVICE_ACCESS_EXCLUSIVE;
    *heldElsewhere = writes && record_->claimControl(halCamera_, 1) != HAL_OK;
    if (*heldElsewhere) {
        return GC_ERR_ACCESS_DENIED;
    }
    // Reached only with the claim in hand or when nothing is written. The function updates
    // privilegeHeld_, on which the next test depends.
    const int32_t result = SetControlChannelPrivilege(flags, *halDevice_, &privilegeHeld_);
    if (writes && !privilegeHeld_) {
        record_->claimControl(halCamera_, 0);  // a release written for a read-only open holds nothing
    }
    return result;
}

// ---- Camera access settings ---------------------------------------------------------------------

int32_t DeviceGev::SetIsReceiverMode(bool8_t receiver) {
    // halDevice_ is null once ReleaseCamera has run; the call then answers with an error instead
    // of dereferencing it.
    if (!halDevice_) {
        return GENTL_ERROR(GC_ERR_INVALID_PARAMETER, MsgInvalidParameterNull("HAL device handle"),
                           "GenTL::DeviceGev::SetIsReceiverMode");
    }
    return halDevice_->SetIsMulticastReceiver(receiver);
}

int32_t DeviceGev::GetIsReceiverMode(bool8_t* receiver) {
    if (!halDevice_) {
        return GENTL_ERROR(GC_ERR_INVALID_PARAMETER, MsgInvalidParameterNull("HAL device handle"),
                           "GenTL::DeviceGev::GetIsReceiverMode");
    }
    return halDevice_->GetIsMulticastReceiver(receiver);
}

int32_t DeviceGev::SetAsyncTimeout(uint32_t timeoutUs, uint32_t retries) {
    // Needs halDevice_, so this call and the ones below that forward to it must come before
    // ReleaseCamera.
    return halDevice_->SetAsyncTimeout(timeoutUs, retries);
}

int32_t DeviceGev::GetAsyncTimeout(uint32_t* timeoutUs, uint32_t* retries) {
    return halDevice_->GetAsyncTimeout(timeoutUs, retries);
}

int32_t DeviceGev::DiscoverMaxPacketSize() {
    // Passed in as the starting size and overwritten by the HAL object. It reaches packetSize_
    // only on success, so a failed discovery keeps the size known before.
    uint32_t size = kDefaultPacketSize;
    const int32_t result = halDevice_->DiscoverMaxPacketSize(&size);
    if (result == GC_ERR_SUCCESS) {
        packetSize_ = size;
    }
    return result;
}

// ---- Events -------------------------------------------------------------------------------------

int32_t DeviceGev::HalRegisterEvent() { return halDevice_->RegisterEvent(); }

int32_t DeviceGev::HalUnregisterEvent() { return halDevice_->UnregisterEvent(); }

int32_t DeviceGev::HalEventWait(void* pBuffer, size_t* piSize, uint64_t iTimeout) {
    // The HAL object takes a 64-bit size, while size_t may be narrower; the local variable avoids
    // passing a pointer of the wrong type. The value goes back to the caller whatever the result
    // is.
    uint64_t size = *piSize;
    const int32_t result = halDevice_->EventWait(pBuffer, &size, iTimeout);
    *piSize = static_cast<size_t>(size);
    return result;
}

int32_t DeviceGev::HalEventKill() { return halDevice_->EventKill(); }

int32_t DeviceGev::HalEventFlush() { return halDevice_->EventFlush(); }

int32_t DeviceGev::HalEventMaxSize(size_t* piMaxSize) {
    // Starts at zero, so if the query fails without writing a size, the caller receives 0.
    uint64_t size = 0;
    const int32_t result = halDevice_->EventMaxSize(&size);
    *piMaxSize = static_cast<size_t>(size);
    return result;
}

int32_t DeviceGev::GetDeviceEventId(const void* pInBuffer, size_t iInSize, uint64_t* piEventId) {
    if (pInBuffer == nullptr) {
        return GENTL_ERROR(GC_ERR_INVALID_PARAMETER, MsgInvalidParameterNull("const void * pInBuffer"),
                           "GenTL::DeviceGev::GetDeviceEventId");
    }
    // Finding the ID in the raw event data is left to the HAL object; only the null buffer is
    // caught here.
    return halDevice_->EventGetId(pInBuffer, iInSize, piEventId);
}

int32_t DeviceGev::GetDeviceEventMsg(const void* pInBuffer, size_t iInSize, void** ppMsg, size_t* piMsgSize) {
    // The whole event buffer is the message. No copy is made: the returned pointer is the caller's
    // own buffer and stays valid only as long as that buffer does.
    constexpr const char* kFunction = "GenTL::DeviceGev::GetDeviceEventMsg";
    if (pInBuffer == nullptr) {
        return GENTL_ERROR(GC_ERR_INVALID_PARAMETER, MsgInvalidParameterNull("const void * pInBuffer"), kFunction);
    }
    *ppMsg = const_cast<void*>(pInBuffer);
    *piMsgSize = iInSize;
    GENTL_LOG_TRACE(LogPriority::Debug, kFunction);
    return GC_ERR_SUCCESS;
}

// ---- The remote-device port ---------------------------------------------------------------------

int32_t DeviceGev::ReadRemotePort(uint64_t iAddress, void* pBuffer, size_t* piSize) {
    // GC_ERR_SUCCESS is 0, so a nonzero value is a refusal and is returned as it is.
    if (const int32_t refused = CheckRemotePortArguments(pBuffer, piSize, "GenTL::DeviceGev::ReadRemotePort")) {
        return refused;
    }
    const uint32_t address = static_cast<uint32_t>(iAddress);
    // The size alone picks the path: 4 and 8 bytes are register accesses, while 12 bytes, or an
    // odd size such as 6, is a memory access. The address plays no part in the choice.
    if (*piSize == 4 || *piSize == 8) {
        return ReadRegRemotePort(*halDevice_, address, pBuffer, piSize);
    }
    return ReadMemRemotePort(*halDevice_, address, pBuffer, piSize);
}

int32_t DeviceGev::WriteRemotePort(uint64_t iAddress, const void* pBuffer, size_t* piSize) {
    if (const int32_t refused = CheckRemotePortArguments(pBuffer, piSize, "GenTL::DeviceGev::WriteRemotePort")) {
        return refused;
    }
    const uint32_t address = static_cast<uint32_t>(iAddress);
    // The same split as in ReadRemotePort, so data of a given size is written and read back over
    // the same kind of access.
    if (*piSize == 4 || *piSize == 8) {
        return WriteRegRemotePort(*halDevice_, address, pBuffer, piSize);
    }
    return WriteMemRemotePort(*halDevice_, address, pBuffer, piSize);
}

int32_t DeviceGev::GetRemotePortURL(char* sURL, size_t* piSize) {
    constexpr const char* kFunction = "GenTL::DeviceGev::GetRemotePortURL";
    if (piSize == nullptr) {
        return GENTL_ERROR(GC_ERR_INVALID_PARAMETER, MsgInvalidParameterNull("size_t *piSize"), kFunction);
    }
    std::string url;
    // This call has no index and serves the first URL register. The camera is read anew each time,
    // so a size query followed by the fetch makes two reads.
    const int32_t result = ReadUrlRegister(*halDevice_, 0, &url);
    if (result != GC_ERR_SUCCESS) {
        return GENTL_ERROR(result, Translate("Error reading remote port URL"), kFunction);
    }
    // A short buffer is reported as GC_ERR_INVALID_BUFFER here, whereas GetRemotePortURLInfo
    // passes GC_ERR_INVALID_PARAMETER for the same case.
    const int32_t answered = AnswerUrl(url, sURL, piSize, GC_ERR_INVALID_BUFFER, kFunction);
    if (answered == GC_ERR_SUCCESS) {
        *piSize = url.size() + 1;
    }
    return answered;
}

int32_t DeviceGev::GetRemoteNumPortURLs(uint32_t* piNumURLs) {
    constexpr const char* kFunction = "GenTL::DeviceGev::GetRemoteNumPortURLs";
    if (piNumURLs == nullptr) {
        return GENTL_ERROR(GC_ERR_INVALID_PARAMETER, MsgInvalidParameterNull("uint32_t *piNumURLs"), kFunction);
    }
    // Only a capability decoded as absent refuses the call; the count itself comes from the
    // manifest header.
    if (capabilities_.manifestTable == kGevCapabilityAbsent) {
        return GENTL_ERROR(GC_ERR_NOT_AVAILABLE, Translate("Unsupported URL"), kFunction);
    }
    return ReadGevManifestCount(*halDevice_, piNumURLs);
}

int32_t DeviceGev::GetRemotePortURLInfo(uint32_t iURLIndex, URL_INFO_CMD iInfoCmd, INFO_DATATYPE* piType,
                                        void* pBuffer, size_t* piSize) {
    constexpr const char* kFunction = "GenTL::DeviceGev::GetRemotePortURLInfo";
    if (piSize == nullptr) {
        return GENTL_ERROR(GC_ERR_INVALID_PARAMETER, MsgInvalidParameterNull("size_t *piSize"), kFunction);
    }
    if (piType == nullptr) {
        return GENTL_ERROR(GC_ERR_INVALID_PARAMETER, MsgInvalidParameterNull("INFO_DATATYPE * piType"), kFunction);
    }
    // The URL text comes from the two URL registers and not from the manifest table, so it is
    // served before the manifest capability is tested, and only for index 0 and 1.
    if (iInfoCmd == URL_INFO_URL) {
        std::string url;
        const int32_t result = ReadUrlRegister(*halDevice_, iURLIndex, &url);
        if (result != GC_ERR_SUCCESS) {
            return GENTL_ERROR(result, Translate("Error reading remote port URL"), kFunction);
        }
        const int32_t answered = AnswerUrl(url, pBuffer, piSize, GC_ERR_INVALID_PARAMETER, kFunction);
        // The type is filled in only when a text was delivered; a size query leaves *piType
        // unchanged.
        if (answered == GC_ERR_SUCCESS && pBuffer != nullptr) {
            *piType = INFO_DATATYPE_STRING;
        }
        return answered;
    }
    if (capabilities_.manifestTable == kGevCapabilityAbsent) {
        return GENTL_ERROR(GC_ERR_NOT_AVAILABLE, Translate("Unsupported URL format"), kFunction);
    }
    constexpr size_t kValueSize = sizeof(uint32_t);
    // A size query is answered without reading the camera or checking the command, since the
    // manifest fields handled below all have the same size of 4 bytes.
    if (pBuffer == nullptr) {
        *piSize = kValueSize;
        GENTL_LOG_TRACE(LogPriority::Debug, kFunction);
        return GC_ERR_SUCCESS;
    }
    if (*piSize < kValueSize) {
        return GENTL_ERROR(GC_ERR_INVALID_PARAMETER,
                           MsgInvalidParameterExpectedGreater("*piSize", U32(*piSize), U32(kValueSize)), kFunction);
    }
    uint32_t value = 0;
    // An unsupported command returns from here as GC_ERR_INVALID_PARAMETER and a failed register
    // read as GC_ERR_IO. In both cases the buffer and *piType are not written.
    const int32_t result = GetGevManifestUrlInfo(*halDevice_, iURLIndex, iInfoCmd, &value);
    if (result != GC_ERR_SUCCESS) {
        return GENTL_ERROR(result, Translate("Error reading remote manifest info"), kFunction);
    }
    // Copied bytewise because the consumer's buffer need not be aligned for a 32-bit value.
    std::memcpy(pBuffer, &value, sizeof value);
    *piType = INFO_DATATYPE_INT32;
    GENTL_LOG_TRACE(LogPriority::Debug, kFunction);
    return GC_ERR_SUCCESS;
}

}  // namespace GenTL
