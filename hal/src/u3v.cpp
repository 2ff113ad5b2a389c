// The USB3 Vision control channel: GenCP READMEM and WRITEMEM transactions through the USB3
// Vision camera driver, the bootstrap register maps with their caches in the camera record, the
// device identity, and the helpers the stream and event channels share.
//
// Every transaction holds the cross-process camera mutex from before its command until after its
// acknowledge, so the transactions of all threads and processes on the host never interleave.
// The request id and the map caches of a record change only inside a transaction or in the
// single caller of a cache lookup.
#include "hal/src/u3v.h"

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "hal/include/HalByteOrder.h"
#include "hal/include/HalUsb.h"
#include "hal/src/camdriver.h"
#include "hal/src/hallog.h"
#include "hal/src/u3vcodec.h"
#include "hal/src/usbcameramutex.h"
#include "platform/DeviceIo.h"
#include "platform/Errors.h"

namespace {

using tess::platform::DeviceHandle;

// The Windows error that a driver call which succeeded with too few bytes counts as.
constexpr uint32_t kErrorInvalidData = 13;

// One line of the read transaction's trace at 700.
void TraceRead(const std::string& message)
{
    char prefix[64];
    std::snprintf(prefix, sizeof prefix, "U3VReadMem(P%x - T%x): ", static_cast<unsigned>(getpid()),
                  static_cast<unsigned>(gettid()));
    HalLogLine(700, prefix + message);
}

std::string HexId(uint16_t id)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%x.", static_cast<unsigned>(id));
    return text;
}

// One READMEM (readBuffer set) or WRITEMEM (writeData set) transaction of size bytes.
uint32_t Transact(UsbCameraInfo* camera, uint64_t address, void* readBuffer, const void* writeData, uint32_t size)
{
    const bool isRead = readBuffer != nullptr;
    auto trace = [isRead](const std::string& message) {
        if (isRead)
            TraceRead(message);
    };
    if (camera == nullptr)
        return HAL_INVALID_ARGUMENT;

    // Build the command first: a write whose length field cannot hold its size is refused
    // before anything goes out.
    std::vector<uint8_t> command;
    uint32_t ackSize = 0;
    uint16_t wireSize = 0;
    if (isRead) {
        wireSize = static_cast<uint16_t>(size & 0xFFFF);
        command.resize(U3V_READMEM_CMD_SIZE);
        ackSize = static_cast<uint32_t>(u3v_readmem_ack_size(wireSize));
    } else {
        if (size > 0xFFFF - 8 || (size != 0 && writeData == nullptr))
            return HAL_INVALID_ARGUMENT;
        wireSize = static_cast<uint16_t>(size);
        command.resize(u3v_writemem_cmd_size(wireSize));
        ackSize = static_cast<uint32_t>(U3V_WRITEMEM_ACK_SIZE);
    }
    // Whatever was asked, the camera may first answer with a PENDING_ACK: the buffer holds one.
    ackSize = std::max<uint32_t>(ackSize, static_cast<uint32_t>(U3V_PENDING_ACK_SIZE));

    trace("Enter.");
    // This transaction's share keeps the mutex alive until it is released below, also when the
    // HAL stops meanwhile. Once the HAL has stopped, the record's own share stands in for it.
    std::shared_ptr<HalMutex> mutexShare = U3VCameraMutex();
    if (!mutexShare)
        mutexShare = camera->cameraMutex;
    HALMutexHandle mutex = mutexShare.get();
    if (!U3VLockCameraMutex(mutex, HAL_WAIT_INFINITE))
        return HAL_STATUS_CAMERA_MUTEX_FAILED;
    trace("camMutex Lock acquired.");

    const uint16_t requestId = camera->requestId;
    if (isRead)
        u3v_build_readmem_cmd(command.data(), command.size(), requestId, address, wireSize);
    else
        u3v_build_writemem_cmd(command.data(), command.size(), requestId, address, writeData, wireSize);
    trace("Doing BulkOut - reqID: " + HexId(requestId));

    std::unique_ptr<DeviceHandle> device = OpenDeviceHandle(camera->devicePath);
    if (!device) {
        HAL_UnlockMutex(mutex);
        trace("hDevice == INVALID_HANDLE_VALUE - Exiting.");
        return HAL_INVALID_DEVICE;
    }

    uint32_t status = HAL_OK;
    std::vector<uint8_t> echo(command.size());
    uint32_t returned = 0;
    const uint32_t sendError = device->Control(U3V_IOCTL_SEND_COMMAND, command.data(),
                                               static_cast<uint32_t>(command.size()), echo.data(),
                                               static_cast<uint32_t>(echo.size()), &returned);
    if (sendError == 0) {
        trace("err = HAL_OK1.");
        std::vector<uint8_t> ack(ackSize);
        uint32_t pendingMs = 0;
        uint32_t attempts = 0;
        while (true) {
            ++attempts;
            trace("Doing BulkIn - reqID: " + HexId(requestId));
            std::fill(ack.begin(), ack.end(), 0);
            returned = 0;
            uint32_t error = device->Control(U3V_IOCTL_READ_ACK, ack.data(), ackSize, ack.data(), ackSize, &returned);
            // An acknowledge is as long as its own length field says (an error acknowledge may
            // carry no data at all); fewer bytes than that are no acknowledge.
            U3VAck parsed;
            if (error == 0 && (!u3v_parse_ack(ack.data(), std::min(returned, ackSize), &parsed) ||
                               U3V_HEADER_SIZE + parsed.header.length > returned))
                error = kErrorInvalidData;
            if (error == 0) {
                const U3VHeader& h = parsed.header;
                if (h.commandId == U3V_PENDING_ACK) {
                    trace("readAck->common_data.command == U3V_PENDING_ACK.");
                    uint16_t timeout = 0;
                    u3v_ack_pending_timeout(parsed, &timeout);
                    pendingMs = timeout;
                    attempts = 0;
                    continue;
                }
                if (h.commandId != (isRead ? U3V_READMEM_ACK : U3V_WRITEMEM_ACK)) {
                    trace("err = HAL_READ_INCOMPLETE2.");
                    status = isRead ? HAL_READ_INCOMPLETE : HAL_WRITE_FAILED;
                } else if (!u3v_status_success(h.flagsOrStatus)) {
                    trace("pStatus->u.StatusCode != GENCP_SUCCESS.");
                    status = HAL_INVALID_DATA;
                } else if (isRead) {
                    if (h.length != wireSize || h.requestId != requestId || parsed.dataSize != wireSize) {
                        trace("err = HAL_READ_INCOMPLETE1.");
                        status = HAL_READ_INCOMPLETE;
                    } else {
                        if (wireSize != 0)
                            std::memcpy(readBuffer, parsed.data, wireSize);
                        trace("err = HAL_OK2.");
                        status = HAL_OK;
                    }
                } else {
                    uint16_t written = 0;
                    if (!u3v_ack_bytes_written(parsed, &written) || written != wireSize || h.requestId != requestId)
                        status = HAL_WRITE_FAILED;
                    else
                        status = HAL_OK;
                }
                break;
            }
            if (error == tess::platform::kErrorCrc) {
                trace("dwRet == ERROR_CRC.");
                if (pendingMs <= attempts * 1000u) {
                    trace("err = HAL_TIMEOUT.");
                    status = HAL_TIMEOUT;
                    break;
                }
                continue;
            }
            trace("err = HAL_DRIVER_IO_FAILED - " + std::to_string(error) + ".");
            status = HAL_DRIVER_IO_FAILED;
            break;
        }
    } else {
        trace("err = HAL_DRIVER_IO_FAILED.");
        status = HAL_DRIVER_IO_FAILED;
    }

    device->Close();
    camera->requestId = static_cast<uint16_t>(requestId + 1);
    HAL_UnlockMutex(mutex);
    trace("Exit.");
    return status;
}

// A cached map address: read 8 bytes at address into *cache unless it holds one already.
uint32_t CachedAddress(UsbCameraInfo* camera, uint64_t address, uint64_t* cache)
{
    if (*cache != 0)
        return HAL_OK;
    uint8_t bytes[8];
    const uint32_t status = U3VReadMem(camera, address, bytes, sizeof bytes);
    if (status == HAL_OK)
        *cache = hal_load_le64(bytes);
    return status;
}

// The map address at SBRM + offset, cached in *cache.
uint32_t SbrmPointer(UsbCameraInfo* camera, uint64_t offset, uint64_t* cache)
{
    if (*cache != 0)
        return HAL_OK;
    uint64_t sbrm = 0;
    const uint32_t status = U3VGetSbrmAddress(camera, &sbrm);
    if (status != HAL_OK)
        return status;
    return CachedAddress(camera, sbrm + offset, cache);
}

// Reads a 64-byte text register into a zeroed buffer of 65.
uint32_t ReadText(UsbCameraInfo* camera, uint64_t address, char (&text)[U3V_ABRM_TEXT_SIZE + 1])
{
    std::memset(text, 0, sizeof text);
    return U3VReadMem(camera, address, text, U3V_ABRM_TEXT_SIZE);
}

}  // namespace

uint32_t U3VReadMem(UsbCameraInfo* camera, uint64_t address, void* buffer, uint32_t size)
{
    if (buffer == nullptr && (size & 0xFFFF) != 0)
        return HAL_INVALID_ARGUMENT;
    static uint8_t none;
    return Transact(camera, address, buffer != nullptr ? buffer : &none, nullptr, size);
}

uint32_t U3VWriteMem(UsbCameraInfo* camera, uint64_t address, const void* buffer, uint32_t size)
{
    return Transact(camera, address, nullptr, buffer, size);
}

bool U3VLockCameraMutex(HALMutexHandle mutex, uint32_t timeoutMs)
{
    return HAL_LockMutex(mutex, timeoutMs);
}

uint32_t U3VGetSbrmAddress(UsbCameraInfo* camera, uint64_t* address)
{
    if (camera == nullptr || address == nullptr)
        return HAL_INVALID_ARGUMENT;
    const uint32_t status = CachedAddress(camera, U3V_ABRM_SBRM_ADDRESS, &camera->sbrmAddress);
    if (status == HAL_OK)
        *address = camera->sbrmAddress;
    return status;
}

uint32_t U3VGetSirmAddress(UsbCameraInfo* camera, uint32_t* address)
{
    if (camera == nullptr || address == nullptr)
        return HAL_INVALID_ARGUMENT;
    const uint32_t status = SbrmPointer(camera, U3V_SBRM_SIRM_ADDRESS, &camera->sirmAddress);
    if (status == HAL_OK)
        *address = static_cast<uint32_t>(camera->sirmAddress);
    return status;
}

uint32_t U3VGetEirmAddress(UsbCameraInfo* camera, uint64_t* address)
{
    if (camera == nullptr || address == nullptr)
        return HAL_INVALID_ARGUMENT;
    const uint32_t status = SbrmPointer(camera, U3V_SBRM_EIRM_ADDRESS, &camera->eirmAddress);
    if (status == HAL_OK)
        *address = camera->eirmAddress;
    return status;
}

bool U3VIsEventChannelSupported(UsbCameraInfo* camera)
{
    uint64_t sbrm = 0;
    if (U3VGetSbrmAddress(camera, &sbrm) != HAL_OK)
        return false;
    uint8_t bytes[8];
    if (U3VReadMem(camera, sbrm + U3V_SBRM_CAPABILITY, bytes, sizeof bytes) != HAL_OK)
        return false;
    return (hal_load_le64(bytes) & U3V_CAPABILITY_EIRM) != 0;
}

uint32_t U3VReadDeviceInfo(UsbCameraInfo* camera, uint32_t* commandRegsBase, uint32_t* vendorId,
                           uint32_t* chipIdLow, uint32_t* unitSwVersion, uint32_t* unitDependentValue,
                           char* vendorText, char* modelText, uint32_t* vendorSize, uint32_t* modelSize)
{
    if (camera == nullptr || commandRegsBase == nullptr || vendorId == nullptr || chipIdLow == nullptr ||
        unitSwVersion == nullptr || unitDependentValue == nullptr || vendorText == nullptr ||
        modelText == nullptr || vendorSize == nullptr || modelSize == nullptr)
        return HAL_INVALID_ARGUMENT;
    *commandRegsBase = 0xF00000;
    *unitSwVersion = 0x102;
    *unitDependentValue = 0x20;
    *vendorId = MakerUsbVendorId();

    char text[U3V_ABRM_TEXT_SIZE + 1];
    uint32_t status = ReadText(camera, U3V_ABRM_SERIAL_NUMBER, text);
    if (status != HAL_OK)
        return status;
    *chipIdLow = static_cast<uint32_t>(static_cast<int32_t>(std::strtol(text, nullptr, 10)));

    // Each text is 64 bytes at most; the caller's buffer holds it with its terminator.
    struct {
        uint64_t address;
        char* out;
        uint32_t* size;
    } const texts[] = {{U3V_ABRM_MANUFACTURER_NAME, vendorText, vendorSize}, {U3V_ABRM_MODEL_NAME, modelText, modelSize}};
    for (const auto& t : texts) {
        if (*t.size < U3V_ABRM_TEXT_SIZE)
            return HAL_INVALID_ARGUMENT;
        status = ReadText(camera, t.address, text);
        if (status != HAL_OK)
            return status;
        const size_t length = std::strlen(text);
        const size_t copy = std::min<size_t>(length, *t.size - 1);
        std::memcpy(t.out, text, copy);
        t.out[copy] = '\0';
        *t.size = static_cast<uint32_t>(copy);
    }
    return HAL_OK;
}

uint32_t U3VMakePrefix(const char* text)
{
    if (text == nullptr)
        return 0;
    const size_t n = std::min<size_t>(std::strlen(text), 4);
    uint32_t value = 0;
    for (size_t i = 0; i < n; ++i)
        value = (value << 8) | static_cast<uint8_t>(text[i]);
    // Network order: on this little-endian layout the characters lie in memory in text order.
    uint8_t bytes[4];
    hal_store_be32(bytes, value);
    return hal_load_le32(bytes);
}

uint32_t CancelIoSafe(DeviceHandle* handle, const tess::platform::IoRequest& request)
{
    if (handle == nullptr)
        return 0;
    return handle->Cancel(request) == 0 ? 1 : 0;
}

uint32_t U3VPieceCount(uint64_t size, uint64_t pieceSize)
{
    return pieceSize == 0 ? 0 : static_cast<uint32_t>((size + pieceSize - 1) / pieceSize);
}
