// Camera-driver access: register access, identity, speeds, buses and the device-path filter.
//
// Every request opens the camera's device path, sends one buffered control request and closes the
// handle again; nothing here keeps a handle or takes a lock.
#include "hal/src/camdriver.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>

#include "hal/include/HalByteOrder.h"
#include "hal/include/HalLog.h"
#include "hal/include/HalUsb.h"
#include "hal/include/HalUtilities.h"
#include "hal/src/camdrivercodec.h"
#include "hal/src/hallog.h"
#include "platform/Clock.h"
#include "platform/ConfigStore.h"
#include "platform/DeviceIo.h"
#include "platform/Errors.h"
#include "platform/Notifications.h"

namespace platform = tess::platform;
using platform::DeviceHandle;

namespace {

// Windows errors the camera drivers answer with.
constexpr uint32_t kErrorFileNotFound = 2;
constexpr uint32_t kErrorCrc = 23;
constexpr uint32_t kErrorGenFailure = 31;
constexpr uint32_t kErrorIoDevice = 1117;
// Not an answer of a driver: GetDeviceBusInfo and GetBusNodeInfo return it when the request
// succeeded but its reply could not be parsed.
constexpr uint32_t kErrorInvalidData = 13;

void SleepMs(uint32_t ms)
{
    platform::Clock::Current().Sleep(std::chrono::milliseconds(ms));
}

std::string Lower(std::string text)
{
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a plain char above 127 can be.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// One buffered request: 0 or the system error (also kept as the thread's last error).
uint32_t Send(DeviceHandle& handle, uint32_t code, const void* in, uint32_t inSize, void* out, uint32_t outSize,
              uint32_t* returned)
{
    uint32_t got = 0;
    const uint32_t error = handle.Control(code, in, inSize, out, outSize, &got);
    if (returned)
        *returned = got;
    // A success leaves the thread's earlier last error in place, so callers must go by the
    // returned value and read the last error only after a failure.
    if (error != 0)
        platform::SetLastError(error);
    return error;
}

// How an asynchronous access repeats and reports its failures.
struct AccessRule {
    const char* function;    // log text
    bool pauseOnCrc;         // 50 ms before each repeat after a CRC error
    bool logEachCrc;         // every failed repeat logged
    bool readClassification; // general failure repeated once; missing file and device errors told apart
};

// Sends the asynchronous block (in and out) with the repeats of the rule; the reply stays in block.
uint32_t SendAsync(UsbCameraInfo* camera, uint32_t code, std::vector<uint8_t>& block, const AccessRule& rule)
{
    std::unique_ptr<DeviceHandle> handle = OpenDeviceHandle(camera->devicePath);
    if (!handle)
        return HAL_INVALID_DEVICE;
    const uint32_t size = static_cast<uint32_t>(block.size());
    uint32_t returned = 0;
    uint32_t error = Send(*handle, code, block.data(), size, block.data(), size, &returned);
    uint32_t status = HAL_OK;
    if (error == kErrorCrc) {
        // Up to ten repeats follow the first send, so a lasting CRC error costs eleven sends, and
        // 500 ms of waiting where the rule pauses. The loop also ends when a repeat fails with
        // another error, which the classification further down then handles.
        for (int attempt = 0; attempt < 10 && error == kErrorCrc; ++attempt) {
            if (rule.pauseOnCrc)
                SleepMs(50);
            error = Send(*handle, code, block.data(), size, block.data(), size, &returned);
            if (error != 0 && rule.logEachCrc)
                HAL_LogLastError(rule.function, HAL_SOURCE, __LINE__);
        }
        // Rules that log each repeat have already written this error; the others write one line,
        // and only when the CRC error outlasted the repeats.
        if (error == kErrorCrc && !rule.logEachCrc)
            HAL_LogLastError(rule.function, HAL_SOURCE, __LINE__);
    } else if (error == kErrorGenFailure && rule.readClassification) {
        // A general failure gets a single repeat after 50 ms. If that fails too, the status is
        // settled here whatever the second error is, and the classification below is skipped.
        SleepMs(50);
        error = Send(*handle, code, block.data(), size, block.data(), size, &returned);
        if (error != 0) {
            HAL_LogLastError(rule.function, HAL_SOURCE, __LINE__);
            status = HAL_DRIVER_IO_FAILED;
        }
    }
    // Turns errors not settled above into a status. Only a rule with readClassification tells them
    // apart: error 2 gives HAL_INVALID_DEVICE from ReadQuad but HAL_DRIVER_IO_FAILED from
    // WriteQuad. CRC and device errors add no log line here; other codes are logged with their
    // number.
    if (error != 0 && status == HAL_OK) {
        if (!rule.readClassification || error == kErrorCrc || error == kErrorIoDevice) {
            status = HAL_DRIVER_IO_FAILED;
        } else if (error == kErrorFileNotFound) {
            status = HAL_INVALID_DEVICE;
        } else {
            HAL_LogError(rule.function, error, HAL_SOURCE, __LINE__);
            status = HAL_DRIVER_IO_FAILED;
        }
    }
    // A reply shorter than the block is a failed request: its data is not there.
    if (status == HAL_OK && returned < size)
        status = HAL_DRIVER_IO_FAILED;
    handle->Close();
    return status;
}

// Builds the header shared by the four register accesses. Driver kind 9 differs in two ways: it
// carries a block size, and raw mode is set for its bulk reads. For count 3, byteCount is 12, and
// blockSize is 12 for kind 9 and 0 for the rest.
camdrv::AsyncHeader HeaderFor(const UsbCameraInfo* camera, uint32_t offsetLow, uint16_t offsetHigh, uint32_t count,
                              bool bulkRead)
{
    camdrv::AsyncHeader h;
    const bool virt = camera->driverKind == 9;
    h.rawMode = bulkRead && virt ? 1 : 0;
    h.getGeneration = 1;
    h.nodeId = camera->nodeId;
    h.offsetHigh = offsetHigh;
    h.offsetLow = offsetLow;
    h.byteCount = 4 * count;
    h.blockSize = virt ? 4 * count : 0;
    return h;
}

// The flags stand in the order pauseOnCrc, logEachCrc, readClassification. The single quadlet read
// pauses between CRC repeats and classifies errors; the other three accesses repeat at once and
// log each failed repeat.
const AccessRule kReadQuadRule{"ReadQuad()", true, false, true};
const AccessRule kWriteQuadRule{"WriteQuad()", false, true, false};
const AccessRule kReadBulkRule{"ReadBulk()", false, true, false};
const AccessRule kWriteBulkRule{"WriteBulk()", false, true, false};

// A buffer for a driver-sized item; false when the memory cannot be had.
bool Allocate(std::vector<uint8_t>* buffer, uint32_t size)
{
    // The sizes come from the driver's answer, so running out of memory is turned into a result
    // that lets the caller close its handle and return a status.
    try {
        buffer->assign(size, 0);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

// Quadlet i of a configuration-ROM item in host order; false when the item is shorter.
bool RomQuadlet(const std::vector<uint8_t>& item, size_t i, uint32_t* value)
{
    // Quadlet i needs 4 * (i + 1) bytes: an item of 12 bytes has quadlets 0 to 2, and asking for 3
    // returns false and leaves *value as it was.
    if (item.size() < 4 * (i + 1))
        return false;
    *value = hal_load_be32(item.data() + 4 * i);
    return true;
}

// The text of a leaf (from byte 12), cut to size bytes with its terminator; the text length.
uint32_t CopyLeafText(const std::vector<uint8_t>& leaf, char* text, uint32_t size)
{
    // With no room even for the terminator nothing is written, so text is then not a valid string.
    if (size == 0)
        return 0;
    // A leaf shorter than the text offset has no text. Both the count and the start pointer are
    // clamped, so the pointer never passes the end of the leaf.
    const size_t available = leaf.size() > camdrv::kLeafTextOffset ? leaf.size() - camdrv::kLeafTextOffset : 0;
    const uint8_t* from = leaf.data() + std::min<size_t>(leaf.size(), camdrv::kLeafTextOffset);
    size_t n = 0;
    while (n < available && n + 1 < size && from[n] != 0) ++n;
    // The scan stopped at a zero byte, at the end of the leaf or one short of size, which leaves
    // room for the terminator. With size 5 the text "Camera" becomes "Came" and 4 is returned.
    std::memcpy(text, from, n);
    text[n] = '\0';
    return static_cast<uint32_t>(n);
}

// One control request with a fixed block on a freshly opened handle: HAL_OK, HAL_INVALID_DEVICE
// (path cannot be opened) or HAL_DRIVER_IO_FAILED (failed request or short answer).
uint32_t SimpleRequest(const UsbCameraInfo* camera, uint32_t code, const void* in, uint32_t inSize, void* out,
                       uint32_t outSize)
{
    std::unique_ptr<DeviceHandle> handle = OpenDeviceHandle(camera->devicePath);
    if (!handle)
        return HAL_INVALID_DEVICE;
    uint32_t returned = 0;
    const uint32_t error = Send(*handle, code, in, inSize, out, outSize, &returned);
    handle->Close();
    // The answer must fill the whole output block: 4 bytes returned for an 8-byte block is a
    // failure. The output may already be partly written then, so callers take values from it only
    // on HAL_OK.
    return error != 0 || returned < outSize ? HAL_DRIVER_IO_FAILED : HAL_OK;
}

const std::string kUnknownId = "Unknown ID";

}  // namespace

// ---- Handles and paths ------------------------------------------------------------------------

std::unique_ptr<DeviceHandle> OpenDeviceHandle(const char* path)
{
    // The last error is set here because no system call runs for a null path, and callers such as
    // GetDeviceBusInfo report the last error after a failed open.
    if (!path) {
        platform::SetLastError(platform::kErrorInvalidParameter);
        return nullptr;
    }
    std::unique_ptr<DeviceHandle> handle;
    platform::OpenParams params;
    if (platform::DeviceIo::Current().Open(path, params, &handle) != 0)
        return nullptr;
    return handle;
}

uint32_t OpenOverlappedDeviceHandle(const char* path, std::unique_ptr<DeviceHandle>* handle)
{
    if (!path || !handle)
        return platform::kErrorInvalidParameter;
    platform::OpenParams params;
    // Unlike OpenDeviceHandle this opens for overlapped requests and returns the system error
    // directly instead of a null handle.
    params.overlapped = true;
    const uint32_t error = platform::DeviceIo::Current().Open(path, params, handle);
    // Whatever the slot held before, it is empty after a failed open.
    if (error != 0)
        handle->reset();
    return error;
}

// The product's key of the configuration store (the driver version check's override lives there too).
constexpr const char* kProductKey = HAL_HANDSHAKE_OVERRIDE_KEY;

uint32_t MakerUsbVendorId()
{
    // A missing setting gives 0, which UsbVendorFragment turns into "vid_0000".
    return platform::config::ReadDword(platform::Hive::LocalMachine, kProductKey, "UsbVendorId").value_or(0);
}

uint32_t MakerUsbVendorId2()
{
    // Without a second id the first one stands in, so the two USB entries of the path filter
    // become the same and the filter still works.
    return platform::config::ReadDword(platform::Hive::LocalMachine, kProductKey, "UsbVendorId2")
        .value_or(MakerUsbVendorId());
}

std::string UsbVendorFragment(uint32_t vendorId)
{
    char text[16];
    // Only the low 16 bits count, written as four lower-case digits: 0x1ABCD gives "vid_abcd".
    // Lower case matters because IsKnownCameraDevicePath searches a path it has lowered.
    std::snprintf(text, sizeof text, "vid_%04x", static_cast<unsigned>(vendorId & 0xFFFF));
    return text;
}

bool IsKnownCameraDevicePath(const char* path)
{
    if (!path)
        return false;
    struct Entry {
        const char* first;
        const char* second;
    };
    // These strings must outlive the table, which keeps only pointers into them.
    const std::string fragment1 = UsbVendorFragment(MakerUsbVendorId());
    const std::string fragment2 = UsbVendorFragment(MakerUsbVendorId2());
    const Entry kTable[] = {
        {"camera_synchronizer", nullptr},
        {"usb", fragment1.c_str()},
        {"usb", fragment2.c_str()},
        {nullptr, nullptr},
    };
    // At most 512 characters of the path are examined; a fragment beyond them is not found.
    const std::string lower = Lower(std::string(path, strnlen(path, 512)));
    // A path that matches no first word is accepted. A first word without its second turns the
    // answer to false, yet a later entry can still accept the path. With both vendor ids 0x1234,
    // "usb#vid_1234" is accepted, "usb#vid_abcd" is refused, "pci#x" is accepted, and
    // "camera_synchronizer" alone is refused because its entry has no second word.
    bool answer = true;
    for (const Entry* e = kTable; e->first; ++e) {
        if (lower.find(e->first) == std::string::npos)
            continue;
        if (e->second && lower.find(e->second) != std::string::npos)
            return true;
        answer = false;
    }
    return answer;
}

std::string GetDeviceInstanceId(platform::DevNode device)
{
    std::string id;
    if (!platform::DeviceTree::Current().InstanceId(device, &id))
        return {};
    return id;
}

// Searches the cameras of every interface for the instance id, ignoring case, and returns the name
// of the interface that has it. "Unknown ID" covers a failed enumeration, no match and an
// unreadable name.
std::string LookupUsbCameraId(const std::string& instanceId)
{
    std::string answer = kUnknownId;
    UsbInterfaceInfo* entries[HAL_USB_MAX_CAMERAS] = {};
    uint32_t entryCount = HAL_USB_MAX_CAMERAS;
    if (HAL_UsbGetInterfaces(entries, &entryCount) != HAL_OK)
        return answer;
    const std::string wanted = Lower(instanceId);
    // A match does not end the loops, because the remaining camera copies and interface entries
    // must still be freed. If several cameras match, the last one decides the answer.
    for (uint32_t i = 0; i < entryCount && i < HAL_USB_MAX_CAMERAS; ++i) {
        UsbCameraInfo* cameras[HAL_USB_MAX_CAMERAS] = {};
        UsbCameraInfo* others[HAL_USB_MAX_CAMERAS] = {};
        uint32_t count = HAL_USB_MAX_CAMERAS;
        uint32_t otherCount = HAL_USB_MAX_CAMERAS;
        if (HAL_UsbGetCamerasFromInterface(entries[i], cameras, &count, others, &otherCount) == HAL_OK) {
            for (UsbCameraInfo** list : {cameras, others}) {
                // The counts come back from the call, so they are cut to the array size before
                // they are used as bounds.
                const uint32_t n = std::min(list == cameras ? count : otherCount, HAL_USB_MAX_CAMERAS);
                for (uint32_t k = 0; k < n; ++k) {
                    std::string id;
                    if (list[k] && HAL_UsbGetDeviceInstanceId(list[k], &id) == HAL_OK && Lower(id) == wanted) {
                        std::string name;
                        // The interface name is read here, while the entry still exists; the entry
                        // is freed after its cameras have been gone through.
                        answer = HAL_UsbGetInterfaceName(entries[i], &name) == HAL_OK ? name : kUnknownId;
                    }
                    if (list[k])
                        HAL_UsbFreeCameraCopy(list[k]);
                }
            }
        }
        HAL_UsbFreeInterface(entries[i]);
    }
    return answer;
}

std::string DeviceMessageWindowName(const char* className, const char* title)
{
    if (className && title)
        return std::string(className) + "\\" + title;
    // With both parts the name is "class\title"; with one missing the other stands alone, and with
    // neither it is empty. CloseDeviceMessageWindow refuses that last case before it asks for a
    // name.
    return className ? className : title ? title : "";
}

uint32_t CloseDeviceMessageWindow(const char* className, const char* title)
{
    if (!className && !title)
        return 1;
    if (!platform::NotificationHub::Current().CloseSink(DeviceMessageWindowName(className, title)))
        return 1;
    // A successful close blocks the caller for half a second before 0 is returned. The failure
    // paths return 1 at once.
    SleepMs(500);
    return 0;
}

uint32_t SwapQuadletsInPlace(uint32_t* quadlets, uint32_t count)
{
    if (!quadlets)
        return HAL_OK;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t v = quadlets[i];
        // Reverses the four bytes: 0x12345678 splits into 0x12, 0x3400, 0x560000 and 0x78000000,
        // which combine to 0x78563412. Running it twice restores the original values.
        quadlets[i] = (v >> 24) | ((v >> 8) & 0xFF00) | ((v << 8) & 0xFF0000) | (v << 24);
    }
    return HAL_OK;
}

// ---- Register access --------------------------------------------------------------------------

uint32_t ReadQuad(UsbCameraInfo* camera, uint32_t offsetLow, uint16_t offsetHigh, uint32_t* value)
{
    if (!camera || !value)
        return HAL_INVALID_ARGUMENT;
    std::vector<uint8_t> block = camdrv::BuildAsyncBlock(HeaderFor(camera, offsetLow, offsetHigh, 1, false), nullptr, 1);
    const uint32_t status = SendAsync(camera, camdrv::kIoctlAsyncRead, block, kReadQuadRule);
    // A reply of full length can still fail to parse, and that counts as a failed request. When
    // SendAsync itself fails, *value is not touched.
    if (status == HAL_OK && !camdrv::ParseAsyncData(block.data(), block.size(), 1, value))
        return HAL_DRIVER_IO_FAILED;
    return status;
}

uint32_t WriteQuad(UsbCameraInfo* camera, uint32_t offsetLow, uint16_t offsetHigh, uint32_t value, uint8_t option)
{
    if (!camera)
        return HAL_INVALID_ARGUMENT;
    camdrv::AsyncHeader h = HeaderFor(camera, offsetLow, offsetHigh, 1, false);
    // Any nonzero option sets the same flag value 8; the option's own value is not passed on.
    h.flags = option ? 8 : 0;
    std::vector<uint8_t> block = camdrv::BuildAsyncBlock(h, &value, 1);
    // The reply carries nothing the caller needs, but SendAsync still demands it in full length,
    // so a short answer makes the write report failure.
    return SendAsync(camera, camdrv::kIoctlAsyncWrite, block, kWriteQuadRule);
}

uint32_t ReadBulk(UsbCameraInfo* camera, uint32_t offsetLow, uint16_t offsetHigh, uint32_t* quadlets, uint32_t count)
{
    // A null buffer is accepted only together with a count of 0.
    if (!camera || (!quadlets && count != 0))
        return HAL_INVALID_ARGUMENT;
    std::vector<uint8_t> block;
    try {
        // The block grows with the caller's count, so its allocation is guarded here, which the
        // single quadlet accesses do not do. Nothing has been opened yet, so returning early
        // leaves nothing to close.
        block = camdrv::BuildAsyncBlock(HeaderFor(camera, offsetLow, offsetHigh, count, true), nullptr, count);
    } catch (const std::bad_alloc&) {
        return HAL_MEMORY_ALLOC_ERROR;
    }
    if (block.empty())
        return HAL_MEMORY_ALLOC_ERROR;
    const uint32_t status = SendAsync(camera, camdrv::kIoctlAsyncRead, block, kReadBulkRule);
    if (status == HAL_OK && !camdrv::ParseAsyncData(block.data(), block.size(), count, quadlets))
        return HAL_DRIVER_IO_FAILED;
    return status;
}

uint32_t WriteBulk(UsbCameraInfo* camera, uint32_t offsetLow, uint16_t offsetHigh, const uint32_t* quadlets,
                   uint32_t count)
{
    if (!camera || (!quadlets && count != 0))
        return HAL_INVALID_ARGUMENT;
    std::vector<uint8_t> block;
    try {
        // The bulk read argument is false, so raw mode stays off even for driver kind 9, while its
        // block size is still 4 * count.
        block = camdrv::BuildAsyncBlock(HeaderFor(camera, offsetLow, offsetHigh, count, false), quadlets, count);
    } catch (const std::bad_alloc&) {
        return HAL_MEMORY_ALLOC_ERROR;
    }
    if (block.empty())
        return HAL_MEMORY_ALLOC_ERROR;
    return SendAsync(camera, camdrv::kIoctlAsyncWrite, block, kWriteBulkRule);
}

// ---- Identity ---------------------------------------------------------------------------------

uint32_t ReadCameraInfo(UsbCameraInfo* camera, uint32_t* commandRegsBase, uint32_t* vendorId, uint32_t* chipIdLow,
                        uint32_t* unitSwVersion, uint32_t* unitDependentValue, char* vendorText, char* modelText,
                        uint32_t* vendorSize, uint32_t* modelSize)
{
    if (!camera)
        return HAL_INVALID_ARGUMENT;
    // Works as two calls. A call that lacks either text buffer only asks for the sizes, even if
    // the other buffer is given; a call with both buffers reads the identity. The size call
    // answers HAL_BUFFER_TOO_SMALL on success.
    const bool sizeQuery = !vendorText || !modelText;
    // A text is copied only into a buffer whose size the caller gives.
    if ((vendorText && !vendorSize) || (modelText && !modelSize))
        return HAL_INVALID_ARGUMENT;
    // No request is sent for this driver kind: the device path serves as the model text, and the
    // other outputs, *modelSize included, keep their values.
    if (camera->driverKind == HAL_USB_DRIVER_INCOMPATIBLE) {
        if (modelText && *modelSize > 0) {
            // One byte is kept for the terminator, so a *modelSize of 8 copies at most 7
            // characters. The check above guarantees that modelSize is not null when modelText is
            // given.
            const size_t n = std::min<size_t>(strnlen(camera->devicePath, HAL_USB_TEXT_SIZE), *modelSize - 1);
            std::memcpy(modelText, camera->devicePath, n);
            modelText[n] = '\0';
        }
        return HAL_OK;
    }

    camdrv::ConfigInfoBlock request;
    request.nodeId = camera->nodeId;
    std::unique_ptr<DeviceHandle> handle = OpenDeviceHandle(camera->devicePath);
    // An unopenable path is reported as HAL_INVALID_HANDLE here, where the register accesses
    // return HAL_INVALID_DEVICE.
    if (!handle)
        return HAL_INVALID_HANDLE;

    // Ten attempts in all for the two requests of the call.
    int attempts = 0;
    // The attempt counter is captured by reference and lives across both uses: if the size request
    // needs three sends, seven remain for the fill request.
    auto query = [&](camdrv::ConfigInfoBlock* answer) {
        for (; attempts < 10; ++attempts) {
            // The count covers both requests. If the sizes arrive on the first send, the fill
            // request starts at attempt 1 without waiting and its first repeat waits; if they took
            // three sends, the fill request waits before its first send too.
            if (attempts >= 2)  // every repeat but the first waits
                SleepMs(50);
            // The bytes are rebuilt for each attempt, because the driver answers into the same
            // buffer and a failed send may have changed it.
            auto bytes = camdrv::BuildConfigInfo(*answer);
            uint32_t returned = 0;
            const uint32_t error = Send(*handle, camdrv::kIoctlConfigInfo, bytes.data(), camdrv::kConfigInfoSize,
                                        bytes.data(), camdrv::kConfigInfoSize, &returned);
            if (error == 0 && camdrv::ParseConfigInfo(bytes.data(), returned, answer)) {
                // Returning skips the loop's own increment, so the successful send is counted
                // here.
                ++attempts;
                return true;
            }
            if (error == 0)  // a failure without an error code is not repeated
                return false;
        }
        return false;
    };

    camdrv::ConfigInfoBlock sizes = request;
    if (!query(&sizes)) {
        handle->Close();
        return HAL_DRIVER_IO_FAILED;
    }
    if (sizeQuery) {
        handle->Close();
        // A leaf of 40 bytes reports 25, and one of 15 or fewer reports 0, since the unsigned
        // subtraction would otherwise wrap to a huge size.
        if (vendorSize)
            *vendorSize = sizes.vendorLeafSize > 15 ? sizes.vendorLeafSize - 15 : 0;
        if (modelSize)
            *modelSize = sizes.modelLeafSize > 15 ? sizes.modelLeafSize - 15 : 0;
        return HAL_BUFFER_TOO_SMALL;
    }

    std::vector<uint8_t> header, unitDir, unitDep, vendorLeaf, modelLeaf;
    // The first answer sizes these buffers. The second request passes their addresses to the
    // driver, so they must not be resized or destroyed until that request has returned.
    if (!Allocate(&header, camdrv::kRomHeaderSize) || !Allocate(&unitDir, sizes.unitDirSize) ||
        !Allocate(&unitDep, sizes.unitDepDirSize) || !Allocate(&vendorLeaf, sizes.vendorLeafSize) ||
        !Allocate(&modelLeaf, sizes.modelLeafSize)) {
        handle->Close();
        return HAL_MEMORY_ALLOC_ERROR;
    }
    // An empty item is passed as address 0, because data() of an empty vector need not be null.
    auto address = [](std::vector<uint8_t>& b) {
        return b.empty() ? uint64_t{0} : static_cast<uint64_t>(reinterpret_cast<uintptr_t>(b.data()));
    };
    camdrv::ConfigInfoBlock fill = sizes;
    fill.headerAddress = address(header);
    fill.unitDirSize = static_cast<uint32_t>(unitDir.size());
    fill.unitDirAddress = address(unitDir);
    fill.unitDepDirSize = static_cast<uint32_t>(unitDep.size());
    fill.unitDepDirAddress = address(unitDep);
    fill.vendorLeafSize = static_cast<uint32_t>(vendorLeaf.size());
    fill.vendorLeafAddress = address(vendorLeaf);
    fill.modelLeafSize = static_cast<uint32_t>(modelLeaf.size());
    fill.modelLeafAddress = address(modelLeaf);
    // The items read below come from the buffers the driver filled through these addresses; the
    // answer block itself only decides success.
    const bool filled = query(&fill);
    handle->Close();
    if (!filled)
        return HAL_DRIVER_IO_FAILED;

    uint32_t q = 0;
    // The base counts only if the upper half of quadlet 0 is nonzero and the top byte of quadlet 1
    // is 0x40. The low 24 bits are then an offset in quadlets: 0x40000100 gives 0x100 * 4 = 0x400.
    // Otherwise 0 is written, whereas the values below stay untouched when their quadlet is
    // missing.
    if (commandRegsBase) {
        uint32_t first = 0, second = 0;
        *commandRegsBase = RomQuadlet(unitDep, 0, &first) && (first >> 16) != 0 && RomQuadlet(unitDep, 1, &second) &&
                                   (second >> 24) == 0x40
                               ? (second & 0xFFFFFF) * 4
                               : 0;
    }
    // The vendor id is the upper 24 bits of the quadlet: 0x12345678 gives 0x123456.
    if (vendorId && RomQuadlet(header, 3, &q))
        *vendorId = q >> 8;
    if (chipIdLow && RomQuadlet(header, 4, &q))
        *chipIdLow = q;
    // The mask drops the top byte and keeps the 24-bit value, so 0x13000102 gives 0x102.
    if (unitSwVersion && RomQuadlet(unitDir, 2, &q))
        *unitSwVersion = q & 0xFFFFFF;
    if (unitDependentValue && RomQuadlet(unitDep, 4, &q))
        *unitDependentValue = q & 0xFFFFFF;
    *vendorSize = CopyLeafText(vendorLeaf, vendorText, *vendorSize);
    *modelSize = CopyLeafText(modelLeaf, modelText, *modelSize);
    // Both sizes now hold text lengths without the terminator instead of buffer capacities, so a
    // caller that reuses the variables must set them again before the next call.
    return HAL_OK;
}

uint32_t GetDriverFileKind(UsbCameraInfo* camera, uint32_t* kind)
{
    if (!camera || !kind)
        return HAL_INVALID_ARGUMENT;
    // Kinds 1 and 2 share one driver file. For a kind not listed, such as 7 or 8, the call fails
    // and *kind is left alone.
    switch (static_cast<uint32_t>(camera->driverKind)) {
    case 1:
    case 2: *kind = HAL_DRIVER_KDXCAM; return HAL_OK;
    case 3: *kind = HAL_DRIVER_KDX1394; return HAL_OK;
    case 4: *kind = HAL_DRIVER_KDXUSBCAM; return HAL_OK;
    case 5: *kind = HAL_DRIVER_KDXXHCI; return HAL_OK;
    case 6: *kind = HAL_DRIVER_KDXUSBCAM3; return HAL_OK;
    case 9: *kind = HAL_DRIVER_KDXVIRT; return HAL_OK;
    default: return HAL_FAILED;
    }
}

// ---- Speeds -----------------------------------------------------------------------------------

namespace {
// The index is the speed code, so the order must not change. The bits are not contiguous: code 5
// is 0x20, but code 6 is 0x1000.
constexpr uint32_t kSpeedMasks[] = {0x1, 0x2, 0x4, 0x8, 0x10, 0x20, 0x1000, 0x2000};
}

uint32_t SpeedMaskOfCode(uint32_t speedCode)
{
    // A code past the table gives 0, a mask without any speed. SetAsyncBusSpeed refuses such codes
    // before it gets here.
    return speedCode < std::size(kSpeedMasks) ? kSpeedMasks[speedCode] : 0;
}

uint32_t SpeedCodeOfMask(uint32_t mask)
{
    // Only an exact entry matches. A mask with two bits set, such as 0x3, finds none and falls
    // back to HAL_SPEED_S400, as does 0.
    for (uint32_t code = 0; code < std::size(kSpeedMasks); ++code)
        if (kSpeedMasks[code] == mask)
            return code;
    return HAL_SPEED_S400;
}

uint32_t GetMaxSpeed(UsbCameraInfo* camera, uint32_t* speedCode)
{
    if (!camera || !speedCode)
        return HAL_INVALID_ARGUMENT;
    // Kinds 4 and 6 are first asked for their USB descriptor. If that fails, its failure has been
    // logged when the device could be opened, and the general speed request below still gets its
    // chance.
    if ((camera->driverKind == 4 || camera->driverKind == 6) && GetMaxSpeedUSB(camera, speedCode) == HAL_OK)
        return HAL_OK;
    std::unique_ptr<DeviceHandle> handle = OpenDeviceHandle(camera->devicePath);
    if (!handle)
        return HAL_INVALID_DEVICE;
    auto block = camdrv::BuildMaxSpeed(camera->nodeId);
    uint32_t returned = 0;
    const uint32_t error = Send(*handle, camdrv::kIoctlMaxSpeed, block.data(), camdrv::kMaxSpeedSize, block.data(),
                                camdrv::kMaxSpeedSize, &returned);
    handle->Close();
    uint32_t mask = 0;
    if (error != 0 || !camdrv::ParseMaxSpeed(block.data(), returned, &mask)) {
        // Send has already stored this error, but the handle was closed since; storing it again
        // makes the log line show the request's error.
        if (error != 0)
            platform::SetLastError(error);
        HAL_LogLastError("GetMaxSpeed()", HAL_SOURCE, __LINE__);
        return HAL_DRIVER_IO_FAILED;
    }
    *speedCode = SpeedCodeOfMask(mask);
    return HAL_OK;
}

uint32_t GetMaxSpeedUSB(UsbCameraInfo* camera, uint32_t* speedCode)
{
    if (!camera || !speedCode)
        return HAL_INVALID_ARGUMENT;
    std::unique_ptr<DeviceHandle> handle = OpenDeviceHandle(camera->devicePath);
    if (!handle)
        return HAL_INVALID_DEVICE;
    uint8_t descriptor[camdrv::kUsbDescriptorSize] = {};
    uint32_t returned = 0;
    const uint32_t error =
        Send(*handle, camdrv::kIoctlUsbDescriptor, nullptr, 0, descriptor, sizeof descriptor, &returned);
    handle->Close();
    // The USB version is in binary-coded decimal, so 0x0210 counts as USB 2, 0x0300 as USB 3, and
    // 0x0310 or higher as USB 3.1.
    uint16_t bcd = 0;
    if (error != 0 || !camdrv::ParseUsbDescriptor(descriptor, returned, &bcd)) {
        HAL_LogLastError("GetMaxSpeedUSB()", HAL_SOURCE, __LINE__);
        return HAL_DRIVER_IO_FAILED;
    }
    *speedCode = bcd < 0x0300 ? HAL_SPEED_USB2 : bcd < 0x0310 ? HAL_SPEED_USB3 : HAL_SPEED_USB31;
    return HAL_OK;
}

uint32_t SetAsyncBusSpeed(UsbCameraInfo* camera, uint32_t speedCode)
{
    if (!camera)
        return HAL_INVALID_ARGUMENT;
    // A device whose path holds this interface id is reported as done without a request, and
    // before the speed code is checked, so even a code above 7 gives HAL_OK for it. The path is
    // lowered because the search text is in lower case.
    if (Lower(camera->devicePath).find("{31646524-2fcb-4da2-afa9-cd9cdba9e1c2}") != std::string::npos)
        return HAL_OK;
    // 7 is the last index of kSpeedMasks.
    if (speedCode > 7)
        return HAL_INVALID_ARGUMENT;
    auto block = camdrv::BuildAsyncSpeed(SpeedMaskOfCode(speedCode));
    std::unique_ptr<DeviceHandle> handle = OpenDeviceHandle(camera->devicePath);
    if (!handle)
        return HAL_INVALID_DEVICE;
    const uint32_t error = Send(*handle, camdrv::kIoctlAsyncSpeed, block.data(), camdrv::kAsyncSpeedSize, nullptr, 0,
                                nullptr);
    handle->Close();
    if (error != 0) {
        HAL_LogLastError("SetAsyncBusSpeed()", HAL_SOURCE, __LINE__);
        return HAL_DRIVER_IO_FAILED;
    }
    return HAL_OK;
}

uint32_t GetPCIeBusSpeed(UsbCameraInfo* camera, uint32_t* linkSpeed)
{
    if (!camera || !linkSpeed)
        return HAL_INVALID_ARGUMENT;
    if (camera->driverKind != 3 && camera->driverKind != 5)
        return HAL_NOT_SUPPORTED;
    std::vector<uint8_t> space(camdrv::kPciConfigSize, 0);
    const uint32_t status =
        SimpleRequest(camera, camdrv::kIoctlPciConfig, space.data(), camdrv::kPciConfigSize, space.data(),
                      camdrv::kPciConfigSize);
    if (status != HAL_OK)
        return status;
    uint32_t current = 0;
    // Link speed 1 becomes 0 and 2 becomes 1. With any other value, or a space that cannot be
    // parsed, *linkSpeed keeps its old content although HAL_OK is returned, so callers should set
    // it beforehand.
    if (camdrv::ParsePcieLinkSpeed(space.data(), space.size(), &current)) {
        if (current == 1)
            *linkSpeed = 0;
        else if (current == 2)
            *linkSpeed = 1;
    }
    return HAL_OK;
}

// ---- Buses and nodes --------------------------------------------------------------------------

uint32_t GetDeviceBusInfo(const char* path, DeviceHandle* handle, uint32_t* first, uint32_t* second, uint32_t* third)
{
    // Returns system error codes rather than HAL statuses. A handle given by the caller is used
    // instead of the path and stays open; only one opened here is closed here.
    if (!path && !handle)
        return platform::kErrorInvalidParameter;
    std::unique_ptr<DeviceHandle> opened;
    if (!handle) {
        opened = OpenDeviceHandle(path);
        // The fallback keeps a failed open from returning 0, which would read as success.
        if (!opened)
            return platform::LastError() != 0 ? platform::LastError() : platform::kErrorFileNotFound;
        handle = opened.get();
    }
    uint8_t block[camdrv::kBusInfoSize] = {};
    uint32_t returned = 0;
    uint32_t error = Send(*handle, camdrv::kIoctlBusInfo, block, sizeof block, block, sizeof block, &returned);
    if (error == 0 && !camdrv::ParseBusInfo(block, returned, first, second, third))
        error = kErrorInvalidData;
    if (opened)
        opened->Close();
    return error;
}

uint32_t GetBusNodeInfo(uint32_t nodeNumber, const char* path, uint16_t* nodeId, uint8_t localFlag)
{
    if (!path || !nodeId)
        return platform::kErrorInvalidParameter;
    std::unique_ptr<DeviceHandle> handle = OpenDeviceHandle(path);
    if (!handle)
        return platform::LastError() != 0 ? platform::LastError() : platform::kErrorFileNotFound;
    // Only the low six bits of the node number are used, so 64 wraps to node 0 and 0x45 to node 5.
    auto block = camdrv::BuildNodeInfo(localFlag ? 1 : 0, static_cast<uint16_t>(nodeNumber & 0x3F));
    uint32_t returned = 0;
    uint32_t error = Send(*handle, camdrv::kIoctlNodeInfo, block.data(), camdrv::kNodeInfoSize, block.data(),
                          camdrv::kNodeInfoSize, &returned);
    handle->Close();
    uint16_t field = 0;
    if (error == 0 && !camdrv::ParseNodeInfo(block.data(), returned, nullptr, &field))
        error = kErrorInvalidData;
    // *nodeId is written only when the request succeeded and its reply was parsed.
    if (error == 0)
        *nodeId = field;
    return error;
}

uint32_t GetKDXBuses(std::vector<BusInfo>* buses, const std::string& interfaceGuid)
{
    if (!buses)
        return HAL_INVALID_ARGUMENT;
    // The buses are appended, so a caller that wants a fresh list must clear it first.
    for (const platform::DeviceInterface& i : platform::DeviceTree::Current().Interfaces(interfaceGuid, 0, true)) {
        if (!IsKnownCameraDevicePath(i.path.c_str()))
            continue;
        BusInfo bus;
        bus.path = i.path;
        uint32_t first = 0, second = 0, third = 0;
        // A bus that does not answer is still listed by its path; only its two numbers are then
        // not filled in.
        if (GetDeviceBusInfo(i.path.c_str(), nullptr, &first, &second, &third) == 0) {
            bus.first = first;
            bus.second = second;
        }
        buses->push_back(bus);
    }
    return HAL_OK;
}

uint32_t EnableNonKDXCamera(UsbCameraInfo* camera, uint32_t* value)
{
    if (!camera || !value)
        return HAL_INVALID_ARGUMENT;
    uint8_t block[4];
    // The value goes out and comes back in the same four bytes, in little-endian order whatever
    // the host uses. On failure *value keeps what the caller put in.
    hal_store_le32(block, *value);
    const uint32_t status = SimpleRequest(camera, camdrv::kIoctlEnableNonKdx, block, 4, block, 4);
    if (status == HAL_OK)
        *value = hal_load_le32(block);
    return status;
}

uint32_t Is1394KDXCamera(UsbCameraInfo* camera, uint32_t block[2])
{
    if (!camera || !block)
        return HAL_INVALID_ARGUMENT;
    uint8_t bytes[8];
    hal_store_le32(bytes, block[0]);
    hal_store_le32(bytes + 4, block[1]);
    const uint32_t status = SimpleRequest(camera, camdrv::kIoctlIsKdxCamera, bytes, 8, bytes, 8);
    // Both words are replaced together or not at all.
    if (status == HAL_OK) {
        block[0] = hal_load_le32(bytes);
        block[1] = hal_load_le32(bytes + 4);
    }
    return status;
}

// ---- Device-tree lookups ----------------------------------------------------------------------

bool MatchInstanceId(platform::DevNode device, const std::string& instanceId)
{
    std::string id;
    if (!platform::DeviceTree::Current().InstanceId(device, &id))
        return false;
    HalLogLine(700, "Comparing Interface: " + id + " to Device " + instanceId);
    // Lowering does not change a string's length, so ids of different length cannot match and need
    // no comparison.
    if (id.size() != instanceId.size()) {
        HalLogLine(700, "Length of strings doesn't match");
        return false;
    }
    const bool same = Lower(id) == Lower(instanceId);
    HalLogLine(700, std::string("ret code = ") + (same ? "TRUE" : "FALSE"));
    return same;
}

bool MatchChildInstanceId(platform::DevNode device, const std::string& instanceId)
{
    HalLogLine(700, "Entering MatchChildInstanceId");
    platform::DeviceTree& tree = platform::DeviceTree::Current();
    bool found = false;
    platform::DevNode child = tree.FirstChild(device);
    if (child == 0)
        HalLogLine(700, "Returning from CM_Get_Child: No more children found !");
    // Searches depth first: each child is compared, then everything below it, before its next
    // sibling. The starting device itself is not compared, and the first match ends the search at
    // every level.
    for (; child != 0 && !found; child = tree.NextSibling(child))
        found = MatchInstanceId(child, instanceId) || MatchChildInstanceId(child, instanceId);
    HalLogLine(700, "Leaving MatchChildInstanceId");
    return found;
}

uint32_t Get1394BusNumber(uint32_t driverKind, const std::string& instanceId)
{
    static const char* const k1394Class = "{6BDD1FC1-810F-11D0-BEC7-08002BE2092F}";
    static const char* const kUsbClass = "{36FC9E60-C465-11CF-8056-444553540000}";
    const char* setupClass = nullptr;
    // Chooses which class of controllers to number. Kind 7 is bus 0 without any lookup; kinds
    // without a class, such as 3 and 5, return 0xFFFFFFFF, the same value as a device that is not
    // found.
    switch (driverKind) {
    case 0:
    case 1:
    case 2:
    case 9: setupClass = k1394Class; break;
    case 4:
    case 6: setupClass = kUsbClass; break;
    case 7: return 0;
    default: return 0xFFFFFFFFu;
    }
    platform::DeviceTree& tree = platform::DeviceTree::Current();
    const std::vector<platform::DevNode> controllers = tree.Devices(setupClass, "", true);
    uint32_t answer = 0xFFFFFFFFu;
    // The bus number is the controller's position in the list: a device directly under the second
    // controller gives 1. Deeper descendants are not searched, and if several controllers match,
    // the last one wins.
    for (uint32_t i = 0; i < controllers.size(); ++i)
        for (platform::DevNode child = tree.FirstChild(controllers[i]); child != 0; child = tree.NextSibling(child))
            if (MatchInstanceId(child, instanceId))
                answer = i;
    return answer;
}

uint32_t SharedReturnFive()
{
    return 5;
}
