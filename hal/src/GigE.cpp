// The GigE camera record and its handle, the entry points that read or set single fields of a
// record, and the start and stop of the GigE back end.
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <new>

#include "gentl/src/logging/Logger.h"
#include "hal/include/HalGigE.h"
#include "hal/include/HalUtilities.h"
#include "hal/src/GigECamera.h"
#include "hal/src/brdlnx.h"
#include "platform/Settings.h"

// ---- Helpers -------------------------------------------------------------------------------------

std::string FormatMacText(const uint8_t* bytes, size_t count)
{
    // Indexed by one half-byte at a time, high half first, so the byte 0x0A gives "0a" and the
    // text always has two digits per byte.
    static const char digits[] = "0123456789abcdef";
    std::string text = "MAC_";
    for (size_t i = 0; i < count; ++i) {
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 0xF]);
    }
    return text;
}

std::vector<std::string> GigEInterfaceTexts(const std::vector<std::vector<uint8_t>>& hardwareAddresses)
{
    std::vector<std::string> texts;
    for (const auto& mac : hardwareAddresses) {
        const std::string base = FormatMacText(mac.data(), mac.size());
        std::string text = base;
        // Each round rebuilds the candidate from the base, so numbers do not pile up: three
        // adapters that all give "MAC_0a1b" become "MAC_0a1b", "MAC_0a1b1" and "MAC_0a1b2". Only
        // earlier texts are searched, so the result depends on the order of the adapters.
        for (uint32_t n = 1; std::find(texts.begin(), texts.end(), text) != texts.end(); ++n)
            text = base + std::to_string(n);
        texts.push_back(text);
    }
    return texts;
}

// On success the text at an index belongs to the adapter at the same index. Both lists are cleared
// first, so after a failure the texts are empty and not left over from an earlier call.
bool GigEListAdapters(std::vector<tess::platform::Adapter>* adapters, std::vector<std::string>* texts)
{
    adapters->clear();
    texts->clear();
    if (tess::platform::AdapterService::Current().List(adapters) != 0)
        return false;
    std::vector<std::vector<uint8_t>> macs;
    for (const auto& a : *adapters)
        macs.push_back(a.hardwareAddress);
    *texts = GigEInterfaceTexts(macs);
    return true;
}

uint64_t GigESerialValue(const char* text, size_t width)
{
    uint64_t value = 0;
    // The width is tested before the character is read, since a full field has no closing zero.
    // The cast keeps isdigit defined for negative char values. Reading ends at the first
    // non-digit: "12A4" gives 12 and "A12" gives 0.
    for (size_t i = 0; i < width && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
        // Tests for overflow before it can happen. At value 1844674407370955161 a next digit 5
        // still fits in 64 bits, while for 6 the limit drops to 1844674407370955160 and the
        // all-ones value is returned.
        if (value > (~uint64_t{0} - digit) / 10)
            return ~uint64_t{0};  // longer than any serial number: matches none that fits
        value = value * 10 + digit;
    }
    return value;
}

std::string GigEFieldText(const char* field, size_t width)
{
    // strnlen stops at the width, so a field filled to its last byte yields all its characters
    // without a read past its end.
    return std::string(field, strnlen(field, width));
}

void GigELogLine(int32_t priority, const std::string& text)
{
    Log(GetLogger(0), priority, 0, text);
}

bool GigEReadFixedFileWords(const char* windowsPath, size_t count, std::vector<std::string>* words)
{
    words->clear();
    const std::string path = tess::platform::FixedFilePath(windowsPath);
    if (path.empty())
        return false;
    std::ifstream file(path);
    if (!file)
        return false;
    std::string word;
    // The count is tested first, so no word is taken from the file beyond those asked for. A file
    // that opens but holds no words still gives true, with an empty list.
    while (words->size() < count && file >> word) {
        // The tail of a long word is dropped and does not become the next word, so later words
        // keep their positions.
        if (word.size() > 49)
            word.resize(49);
        words->push_back(word);
    }
    return true;
}

// ---- The record ----------------------------------------------------------------------------------

namespace {

// The width must be at least 7. In a wider field the zero fill also ends the text.
void SetUnknown(char* field, size_t width)
{
    std::memset(field, 0, width);
    std::memcpy(field, "Unknown", 7);
}

}  // namespace

// "Unknown" is more than display text: HAL_GigEGetCameraInfo compares the manufacturer name and
// manufacturer info with it to decide whether to ask the camera's registers instead of the
// acknowledge.
GigECameraInfo::GigECameraInfo()
{
    SetUnknown(ack.manufacturerName, sizeof ack.manufacturerName);
    SetUnknown(ack.modelName, sizeof ack.modelName);
    SetUnknown(ack.deviceVersion, sizeof ack.deviceVersion);
    SetUnknown(ack.manufacturerInfo, sizeof ack.manufacturerInfo);
    SetUnknown(ack.serialNumber, sizeof ack.serialNumber);
    SetUnknown(ack.userDefinedName, sizeof ack.userDefinedName);
    SetUnknown(ack.interfaceName, sizeof ack.interfaceName);
    HAL_CreateMutex(&cameraMutex);
}

GigECameraInfo::~GigECameraInfo()
{
    // A stream still running would send its resend requests on the control socket.
    for (auto& channel : streamChannels)
        channel.socketStream.reset();
    GigECloseSocket(&controlSocket);
    // Zero is a valid descriptor, so only a negative value means that no eventfd was made.
    if (cancelWake >= 0)
        ::close(cancelWake);
    if (cameraMutex != nullptr)
        HAL_CloseMutex(cameraMutex);
}

GigECameraPtr GigEMakeRecord()
{
    return std::make_shared<GigECameraInfo>();
}

// Each call allocates a new holder, so two handles of one record have different values.
// HAL_GigEClaimControl relies on this to tell the modules of one camera apart.
uint64_t GigEMakeHandle(const GigECameraPtr& record)
{
    // The handle is the exported form of one share: the holder is freed by HAL_GigEFreeCameraHandle.
    return reinterpret_cast<uint64_t>(new GigECameraPtr(record));
}

const GigECameraPtr* GigEHolder(uint64_t handle)
{
    return reinterpret_cast<const GigECameraPtr*>(handle);
}

// The pointer is borrowed and adds no share. The caller must keep the handle, or another share,
// alive for as long as it uses the record.
GigECameraInfo* GigERecord(uint64_t handle)
{
    const GigECameraPtr* holder = GigEHolder(handle);
    return holder == nullptr ? nullptr : holder->get();
}

uint32_t HAL_GigEFreeCameraHandle(uint64_t handle)
{
    // If this was the last share, the record's destructor runs here on the calling thread, closing
    // the control socket and the mutex.
    delete reinterpret_cast<GigECameraPtr*>(handle);
    return HAL_OK;
}

// ---- Field entry points --------------------------------------------------------------------------

uint32_t HAL_GigEInitSockets()
{
    // POSIX sockets need no process-wide start-up, so there is nothing to do.
    return HAL_OK;
}

namespace {

// *out = get(record): noRecord (4 unless said) for no record, 2 for no out value.
template <class T, class Get>
uint32_t ReadField(uint64_t camera, T* out, Get get, uint32_t noRecord = HAL_INVALID_HANDLE)
{
    // The record is tested before the out pointer, so a call with neither gets the noRecord
    // status. On any failure *out is left untouched.
    const GigECameraInfo* r = GigERecord(camera);
    if (r == nullptr)
        return noRecord;
    if (out == nullptr)
        return HAL_INVALID_ARGUMENT;
    *out = get(*r);
    return HAL_OK;
}

}  // namespace

// No length is passed, so the buffer must have room for the whole acknowledge structure.
uint32_t HAL_GigEGetDiscoveryAck(uint64_t camera, void* ack228)
{
    const GigECameraInfo* r = GigERecord(camera);
    if (r == nullptr)
        return HAL_INVALID_HANDLE;
    if (ack228 == nullptr)
        return HAL_INVALID_ARGUMENT;
    std::memcpy(ack228, &r->ack, sizeof r->ack);  // the caller's buffer may have any alignment
    return HAL_OK;
}

uint32_t HAL_GigEGetControlPort(uint64_t camera, uint32_t* portNetworkOrder)
{
    // The port is widened without a byte swap. On a little-endian host, port 4210 (0x1072) reads
    // as 0x7210 here, while HAL_GigEGetLocalPort gives 4210.
    return ReadField(camera, portNetworkOrder,
                     [](const GigECameraInfo& r) { return uint32_t{r.localAddress.sin_port}; });
}

uint32_t HAL_GigEGetAckWord(uint64_t camera, uint32_t* portNetworkOrder)
{
    return HAL_GigEGetControlPort(camera, portNetworkOrder);
}

uint32_t HAL_GigEGetUpdaterFlag(uint64_t camera, uint8_t* flag)
{
    return ReadField(camera, flag, [](const GigECameraInfo& r) { return r.updaterMode.load(); });
}

uint32_t HAL_GigEGetSubnetFlag(uint64_t camera, uint8_t* flag)
{
    return ReadField(camera, flag, [](const GigECameraInfo& r) { return r.wrongSubnet.load(); });
}

uint32_t HAL_GigEGetIsMulticastReceiver(uint64_t camera, uint8_t* receiver)
{
    // A missing record gives the same status as a missing out pointer, matching the setter below.
    return ReadField(
        camera, receiver, [](const GigECameraInfo& r) { return r.multicastReceiver.load(); }, HAL_INVALID_ARGUMENT);
}

uint32_t HAL_GigESetIsMulticastReceiver(uint64_t camera, uint8_t receiver)
{
    GigECameraInfo* r = GigERecord(camera);
    if (r == nullptr)
        return HAL_INVALID_ARGUMENT;
    // The byte is stored as given and is not reduced to 0 or 1.
    r->multicastReceiver = receiver;
    return HAL_OK;
}

uint32_t HAL_GigEGetGvcpTimeout(uint64_t camera, uint32_t* timeoutUs, uint32_t* retries)
{
    if (timeoutUs == nullptr || retries == nullptr)
        return HAL_INVALID_ARGUMENT;
    GigECameraInfo* r = GigERecord(camera);
    if (r == nullptr)
        return HAL_INVALID_HANDLE;
    // Widened to 64 bits before the multiplication so that it cannot wrap. 5000000 ms would be
    // 5000000000 us and is reported as 4294967295.
    const uint64_t us = uint64_t{GigEHal_GetGvcpTimeout(*r)} * 1000;
    *timeoutUs = us > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(us);
    *retries = GigEHal_GetGvcpRetryCount(*r);
    return HAL_OK;
}

uint32_t HAL_GigESetGvcpTimeout(uint64_t camera, uint32_t timeoutUs, uint32_t retries)
{
    GigECameraInfo* r = GigERecord(camera);
    if (r == nullptr)
        return HAL_INVALID_HANDLE;
    // The division drops the remainder: 1500 us is passed on as 1 ms, and anything below 1000 us
    // as 0.
    GigEHal_SetGvcpTimeout(*r, timeoutUs / 1000);
    GigEHal_SetGvcpRetryCount(*r, retries);
    return HAL_OK;
}

// The count is set to 0 before the register is read, so the caller's old value does not survive a
// failed read.
uint32_t HAL_GigEGetNumStreamChannels(uint64_t camera, uint32_t* count)
{
    if (count == nullptr)
        return HAL_INVALID_ARGUMENT;
    *count = 0;
    return HAL_GvcpReadRegSwapped(camera, 0x0904, count);
}

uint32_t HAL_GigEReadCapability(uint64_t camera, uint32_t* count)
{
    return HAL_GigEGetNumStreamChannels(camera, count);
}

uint32_t HAL_GigECheckCameraDriver(uint64_t camera, std::string* text)
{
    const GigECameraInfo* r = GigERecord(camera);
    if (r == nullptr)
        return HAL_INVALID_HANDLE;
    // Every status other than 2 passes, including the initial 1. For status 2 the error is
    // returned even when the caller wants no text.
    if (r->driverStatus != 2)
        return HAL_OK;
    if (text != nullptr)
        ReportIncompatibleDriver(text, r->vendorText.empty() ? nullptr : r->vendorText.c_str());
    return HAL_STATUS_DRIVER_INCOMPATIBLE;
}

// The answer concerns the host's driver and not one camera, so the handle is ignored and even 0 is
// accepted.
uint32_t HAL_GigEGetFilterDriverKind(uint64_t, uint32_t* kind)
{
    if (kind == nullptr)
        return HAL_INVALID_ARGUMENT;
    if (!BRDLNXIsDriverPresent())
        *kind = 10;
    else
        *kind = BRDLNXIsLwf() ? 13 : 11;
    return HAL_OK;
}

uint32_t HAL_GigEFreeCamera(uint64_t camera)
{
    return GigEHal_FreeCameraHandle(camera);
}

// Control belongs to a handle value, not to the record, so a duplicate of the holder's handle is
// refused like any other handle.
uint32_t HAL_GigEClaimControl(uint64_t camera, uint8_t claim)
{
    GigECameraInfo* record = GigERecord(camera);
    if (record == nullptr)
        return HAL_INVALID_HANDLE;
    // This is the value the exchange expects: no holder when claiming, this very handle when
    // releasing.
    uint64_t holder = claim != 0 ? 0 : camera;
    // A failed exchange writes the present holder into the local variable. If A holds control and
    // claims again, the variable becomes A and the call succeeds; if B claims, it also becomes A,
    // differs from B, and B gets HAL_DEVICE_BUSY.
    if (claim != 0)
        return record->controlHolder.compare_exchange_strong(holder, camera) || holder == camera ? HAL_OK
                                                                                                  : HAL_DEVICE_BUSY;
    // A release by a handle that does not hold control changes nothing and still returns HAL_OK,
    // so it cannot take control away from another module.
    if (record->controlHolder.compare_exchange_strong(holder, 0)) {
        // A heartbeat that outlived the camera's listing (the HAL stopped, or the camera left the
        // list) ran only for the holder of control: it ends with the claim.
        const GigECameraPtr* shared = GigEHolder(camera);
        GigEState& g = GigEGlobal();
        bool listed = false;
        {
            // The search compares record addresses, not contents. The lock ends with this block,
            // so stopping the heartbeat does not hold up users of the camera list.
            std::lock_guard<std::mutex> lock(g.cameraListMutex);
            listed = shared != nullptr && std::find(g.cameras.begin(), g.cameras.end(), *shared) != g.cameras.end();
        }
        if (shared != nullptr && *shared && !listed)
            GigEHal_StopHeartbeat(*shared);
    }
    return HAL_OK;
}

// The copy is a second handle on the same record, not a second record: both see the same socket
// and settings. Each must be freed on its own, and freeing one leaves the other usable.
uint32_t HAL_GigEDuplicateCamera(uint64_t camera, uint64_t* copy)
{
    if (copy == nullptr)
        return HAL_INVALID_ARGUMENT;
    *copy = 0;
    const GigECameraPtr* holder = GigEHolder(camera);
    if (holder == nullptr || !*holder)
        return HAL_INVALID_HANDLE;
    // Allocating the holder can throw. The exception is turned into a status here, and *copy stays
    // 0.
    try {
        *copy = GigEMakeHandle(*holder);
    } catch (const std::bad_alloc&) {
        return HAL_MEMORY_ALLOC_ERROR;
    }
    return HAL_OK;
}

uint32_t HAL_GigEHeartbeatCtrl(uint64_t camera, uint8_t start)
{
    const GigECameraPtr* holder = GigEHolder(camera);
    // Without a record there is no heartbeat to control, and this counts as success even for a
    // start.
    if (holder == nullptr || !*holder)
        return HAL_OK;
    // The shared pointer is passed rather than the bare record, because the heartbeat thread keeps
    // a share of the record while it runs.
    return start != 0 ? GigEHal_StartHeartbeat(*holder) : GigEHal_StopHeartbeat(*holder);
}

uint32_t HAL_GigEGetCameraInterfaceText(uint64_t camera, std::string* text)
{
    return ReadField(camera, text, [](const GigECameraInfo& r) { return r.interfaceText; });
}

uint32_t HAL_GigEGetCameraAddress(uint64_t camera, uint32_t* address)
{
    return ReadField(camera, address, [](const GigECameraInfo& r) { return ntohl(r.deviceAddress.sin_addr.s_addr); });
}

uint32_t HAL_GigEGetLocalPort(uint64_t camera, uint32_t* port)
{
    return ReadField(camera, port, [](const GigECameraInfo& r) { return uint32_t{ntohs(r.localAddress.sin_port)}; });
}

uint32_t HAL_GigEGetLocalAddress(uint64_t camera, uint32_t* address)
{
    return ReadField(camera, address, [](const GigECameraInfo& r) { return ntohl(r.localAddress.sin_addr.s_addr); });
}

uint32_t HAL_GigEUnsupportedQuery(uint64_t)
{
    return HAL_NOT_SUPPORTED;
}

uint32_t HAL_GigESetPktResendConfig(uint64_t camera, const HALGigEPktResendInfo* info)
{
    const GigECameraInfo* r = GigERecord(camera);
    if (r == nullptr)
        return HAL_INVALID_HANDLE;
    return GigEHal_SetPacketResendInfo(*r, info);
}

uint32_t HAL_GigEGetPktResendConfig(uint64_t camera, HALGigEPktResendInfo* info)
{
    const GigECameraInfo* r = GigERecord(camera);
    if (r == nullptr)
        return HAL_INVALID_HANDLE;
    return GigEHal_GetPacketResendInfo(*r, info);
}

namespace {

// For operations that may change the record or return a status of their own. Unlike ReadField it
// does not test out pointers; the operation receives them as the caller gave them.
template <class Op>
uint32_t WithRecord(uint64_t camera, Op op)
{
    GigECameraInfo* r = GigERecord(camera);
    return r == nullptr ? static_cast<uint32_t>(HAL_INVALID_HANDLE) : op(*r);
}

}  // namespace

uint32_t HAL_GigEGetResendCount(uint64_t camera, uint64_t* count)
{
    return WithRecord(camera, [&](GigECameraInfo& r) { return GigEHal_GetResendPacketCount(r, count); });
}

uint32_t HAL_GigEGetResendCount2(uint64_t camera, uint64_t* count)
{
    return WithRecord(camera, [&](GigECameraInfo& r) { return GigEHal_GetResendPacketCount2(r, count); });
}

uint32_t HAL_GigEResetResendCount(uint64_t camera)
{
    return WithRecord(camera, [](GigECameraInfo& r) {
        GigEHal_ResetResendPacketCount(r);
        return static_cast<uint32_t>(HAL_OK);
    });
}

uint32_t HAL_GigEResetResendCount2(uint64_t camera)
{
    return WithRecord(camera, [](GigECameraInfo& r) {
        GigEHal_ResetResendCounter2(r);
        return static_cast<uint32_t>(HAL_OK);
    });
}

uint32_t HAL_GigEGetCameraInfo(uint64_t camera, uint32_t* busType, uint32_t* vendor, uint32_t* serial,
                               uint32_t* version1, uint32_t* version2, char* vendorText, uint32_t* vendorLength,
                               char* modelText, uint32_t* modelLength)
{
    GigECameraInfo* r = GigERecord(camera);
    if (r == nullptr)
        return HAL_INVALID_HANDLE;
    if (busType == nullptr || vendor == nullptr || serial == nullptr || version1 == nullptr || version2 == nullptr ||
        vendorLength == nullptr || modelLength == nullptr)
        return HAL_INVALID_ARGUMENT;
    // On entry the lengths are capacities, checked only for a text that is asked for. On success
    // both are set to 32, even for a text that was not.
    if ((vendorText != nullptr && *vendorLength < 32) || (modelText != nullptr && *modelLength < 32))
        return HAL_INVALID_ARGUMENT;
    // Held from the cache lookup until the answer is stored and copied out, so concurrent first
    // callers do not each query the camera.
    ScopedMutexLock lock(r->cameraMutex);
    if (!lock.Locked())
        return HAL_STATUS_CAMERA_MUTEX_FAILED;
    GigECameraInfoCache info;
    // The answer comes from the first source that applies: the cache, then the camera's registers
    // if the acknowledge still has its "Unknown" defaults, else the acknowledge.
    if (r->cameraInfoCache) {
        info = *r->cameraInfoCache;
    } else if (GigEFieldText(r->ack.manufacturerName, 32) == "Unknown" &&
               GigEFieldText(r->ack.manufacturerInfo, 48) == "Unknown") {
        uint32_t high = 0, low = 0;
        uint32_t s = GigEReadRegSwapped(*r, 0x0008, &high);
        if (s == HAL_OK)
            s = GigEReadRegSwapped(*r, 0x000C, &low);
        // Bytes that the read does not fill stay zero, since both text arrays start zeroed.
        if (s == HAL_OK)
            s = HAL_GvcpReadMem(camera, 0x0048, info.vendorText.data(), 8);
        if (s == HAL_OK)
            s = HAL_GvcpReadMem(camera, 0x0068, info.modelText.data(), 8);
        // Returns before the cache and the outputs are written, so the caller's values are
        // untouched and the next call asks the camera again.
        if (s != HAL_OK)
            return s;
        // With high 0x1234 and low 0x56789ABC the vendor is 0x3456 and the serial 0x789ABC. The
        // mask drops the upper byte of the high word's 16 bits.
        info.vendor = ((high << 8) & 0xFF00) | (low >> 24);
        info.serial = low & 0xFFFFFF;
        info.version1 = 258;
        info.version2 = 32;
    } else {
        info.version1 = r->ack.specVersionMajor;
        info.version2 = r->ack.specVersionMinor;
        const uint64_t value = GigESerialValue(r->ack.serialNumber, sizeof r->ack.serialNumber);
        // Only the low 32 bits are kept. A serial text that does not begin with a digit gives 0.
        // The vendor stays 0 on this path.
        info.serial = static_cast<uint32_t>(value);
        // All 32 bytes are copied and no closing zero is added, so a name that fills the field
        // reaches the caller unterminated.
        std::memcpy(info.vendorText.data(), r->ack.manufacturerName, 32);
        std::memcpy(info.modelText.data(), r->ack.modelName, 32);
    }
    // A call that leaves out either text still gets its answer but caches nothing. Once filled,
    // the cache is preferred to the acknowledge, so later changes to the acknowledge do not show
    // here.
    if (vendorText != nullptr && modelText != nullptr)
        r->cameraInfoCache = std::make_unique<GigECameraInfoCache>(info);
    *busType = 0xF00000;
    *vendor = info.vendor;
    *serial = info.serial;
    *version1 = info.version1;
    *version2 = info.version2;
    if (vendorText != nullptr)
        std::memcpy(vendorText, info.vendorText.data(), 32);
    if (modelText != nullptr)
        std::memcpy(modelText, info.modelText.data(), 32);
    *vendorLength = 32;
    *modelLength = 32;
    return HAL_OK;
}
