// The USB entry of the HAL: the camera record, and the HAL_Usb operations that serve a camera
// through USB3 Vision or through the maker's protocol on the camera driver.
#include <atomic>
#include <cstring>
#include <vector>

#include "hal/include/HalUsb.h"
#include "hal/include/HalByteOrder.h"
#include "hal/src/camdriver.h"
#include "hal/src/recordfield.h"
#include "hal/src/u3v.h"
#include "hal/src/usbcameramutex.h"
#include "hal/src/usbinternal.h"

namespace {

// The process-wide USB3 Vision switch; on from load.
std::atomic<uint8_t> g_u3vSupport{1};

// A text and its size (terminator included) in a new array of that size.
void StoreText(const std::string& text, uint64_t* size, std::shared_ptr<char[]>* array)
{
    *size = text.size() + 1;
    // The size stored just above already counts the terminator, so "abc" gives a size of 4 and the
    // copy takes the zero byte along. The old array is let go here, but lives on while another
    // shared_ptr still holds it.
    array->reset(new char[*size]);
    std::memcpy(array->get(), text.c_str(), *size);
}

// A copy of size bytes of an array (an empty array for size 0).
std::shared_ptr<char[]> CopyText(const std::shared_ptr<char[]>& from, uint64_t size)
{
    // At least one zeroed byte is allocated, so a record with size 0 still holds a readable empty
    // string and not a null pointer.
    std::shared_ptr<char[]> to(new char[size > 0 ? size : 1]());
    if (size > 0 && from)
        std::memcpy(to.get(), from.get(), size);
    return to;
}

}  // namespace

// ---- Camera record -----------------------------------------------------------------------------

UsbCameraInfo::UsbCameraInfo()
    : firstText(new char[1]()), secondText(new char[1]()), cameraMutex(U3VCameraMutex()) {}

// Copies the description of a camera but not its running state: grab and driverStreamRecord start
// null, so two records never point at the same stream objects. The texts get arrays of their own,
// while the camera mutex is shared. The learned piece limits are loaded by value because atomics
// cannot be copied. ownedByEntry is copied too, so code that hands the copy to a caller must clear
// it, as HAL_UsbGetCamerasFromInterface does.
UsbCameraInfo::UsbCameraInfo(const UsbCameraInfo& other)
    : driverKind(other.driverKind),
      interfaceIndex(other.interfaceIndex),
      nodeId(other.nodeId),
      busNumber(other.busNumber),
      firstTextSize(other.firstTextSize),
      firstText(CopyText(other.firstText, other.firstTextSize)),
      secondTextSize(other.secondTextSize),
      secondText(CopyText(other.secondText, other.secondTextSize)),
      driverStreamValue(other.driverStreamValue),
      driverOptionFlag(other.driverOptionFlag),
      payloadSize(other.payloadSize),
      driverStreamValue2(other.driverStreamValue2),
      streamHandle(other.streamHandle),
      transferSize(other.transferSize),
      pieceCount(other.pieceCount),
      grab(nullptr),
      driverStreamRecord(nullptr),
      requestId(other.requestId),
      isU3V(other.isU3V),
      sbrmAddress(other.sbrmAddress),
      eirmAddress(other.eirmAddress),
      sirmAddress(other.sirmAddress),
      controllerId(other.controllerId),
      ownedByEntry(other.ownedByEntry),
      cameraMutex(other.cameraMutex),
      maxReadPiece(other.maxReadPiece.load()),
      maxWritePiece(other.maxWritePiece.load())
{
    std::memcpy(devicePath, other.devicePath, sizeof devicePath);
    std::memcpy(deviceInstanceId, other.deviceInstanceId, sizeof deviceInstanceId);
    // The last byte is forced to zero so that both fields end as C strings in the copy even if the
    // source filled them completely.
    devicePath[sizeof devicePath - 1] = '\0';
    deviceInstanceId[sizeof deviceInstanceId - 1] = '\0';
}

void UsbCameraInfo::SetFirstText(const std::string& text) { StoreText(text, &firstTextSize, &firstText); }
void UsbCameraInfo::SetSecondText(const std::string& text) { StoreText(text, &secondTextSize, &secondText); }

// Deletes the record whatever its ownedByEntry says; null is harmless. A record still listed in an
// interface entry must not come here, since HAL_UsbFreeInterface would delete it a second time.
uint32_t HAL_UsbFreeCamera(UsbCameraInfo* camera)
{
    delete camera;
    return HAL_OK;
}

// Deletes only records with ownedByEntry 0, such as those from HAL_UsbGetCamerasFromInterface. A
// record that belongs to an entry is left alone and still answers HAL_OK; HAL_UsbFreeInterface
// deletes it later.
uint32_t HAL_UsbFreeCameraCopy(UsbCameraInfo* camera)
{
    if (camera != nullptr && camera->ownedByEntry == 0)
        delete camera;
    return HAL_OK;
}

uint32_t HAL_UsbFreeInterface(UsbInterfaceInfo* entry)
{
    // HAL_UsbRefreshCameraList passes every slot of a partly filled array here, so null entries
    // are normal.
    if (entry == nullptr)
        return HAL_OK;
    // The count is capped at the array's capacity so that a wrong cameraCount cannot lead the loop
    // past the end of cameras.
    const uint32_t count = entry->cameraCount < HAL_USB_MAX_CAMERAS ? entry->cameraCount : HAL_USB_MAX_CAMERAS;
    for (uint32_t i = 0; i < count; ++i)
        if (entry->cameras[i] != nullptr && entry->cameras[i]->ownedByEntry == 1)
            delete entry->cameras[i];
    delete entry;
    return HAL_OK;
}

// The flag takes part in the choice made by U3VIsSupportedDevice, which is evaluated afresh on
// each call. Changing it while a stream or event is open would send the closing call down a
// different path from the one that opened it.
uint32_t HAL_UsbSetFlag(UsbCameraInfo* camera, uint8_t isU3V)
{
    if (camera != nullptr)
        camera->isU3V = isU3V;
    return HAL_OK;
}

uint32_t HAL_UsbGetSpeed(UsbCameraInfo* camera, uint32_t* driverKind)
{
    if (camera == nullptr || driverKind == nullptr)
        return HAL_INVALID_ARGUMENT;
    // The result uses a numbering of its own: a record value of 9 gives 5, while DRIVER_KDXUSB
    // gives 9. A kind without a case returns HAL_FAILED and leaves the output unchanged.
    switch (static_cast<uint32_t>(camera->driverKind)) {
    case DRIVER_KDXUSBCAM: *driverKind = 7; return HAL_OK;
    case DRIVER_KDXUSBCAM_GEN3: *driverKind = 8; return HAL_OK;
    case DRIVER_KDXUSB: *driverKind = 9; return HAL_OK;
    case 1:
    case 2: *driverKind = 0; return HAL_OK;
    case 3: *driverKind = 1; return HAL_OK;
    case 9: *driverKind = 5; return HAL_OK;
    default: return HAL_FAILED;
    }
}

// For an enumerated camera the field holds "Unknown" when the instance id did not fit the record,
// so this text does not always identify one device.
uint32_t HAL_UsbGetDeviceInstanceId(UsbCameraInfo* camera, std::string* id)
{
    return ReadRecordField(camera, &UsbCameraInfo::deviceInstanceId, id, HAL_INVALID_HANDLE);
}

uint32_t HAL_UsbGetControllerId(UsbCameraInfo* camera, std::string* id)
{
    return ReadRecordField(camera, &UsbCameraInfo::controllerId, id, HAL_INVALID_HANDLE);
}

// The name is the controller's instance id, set by HAL_UsbGetInterfaces; HAL_UsbRefreshCameraList
// finds the matching fresh entry by it.
uint32_t HAL_UsbGetInterfaceName(UsbInterfaceInfo* entry, std::string* name)
{
    return ReadRecordField(entry, &UsbInterfaceInfo::name, name, HAL_INVALID_HANDLE);
}

// The value lives in transferSize, not in driverStreamValue or driverStreamValue2;
// HAL_UsbGetStreamValue reads the same field back.
uint32_t HAL_UsbSetStreamValue(UsbCameraInfo* camera, uint32_t value)
{
    return WriteRecordField(camera, &UsbCameraInfo::transferSize, value, HAL_INVALID_HANDLE);
}

uint32_t HAL_UsbGetStreamValue(UsbCameraInfo* camera, uint32_t* value)
{
    return ReadRecordField(camera, &UsbCameraInfo::transferSize, value, HAL_INVALID_HANDLE);
}

void U3VSetSupportEnabled(uint8_t enabled) { g_u3vSupport.store(enabled); }

// Picks the path for the calls that serve both protocols: true leads to the U3V functions, false
// to the camera driver. Both the record's flag and the process-wide switch must be on, so clearing
// the switch redirects all records from their next call on.
bool U3VIsSupportedDevice(const UsbCameraInfo* camera)
{
    return camera != nullptr && camera->isU3V != 0 && g_u3vSupport.load() != 0;
}

// ---- Register and memory access ----------------------------------------------------------------

namespace {

constexpr uint32_t kSbrmMaxAckLength = 0x18;  // Maximum Acknowledge Transfer Length
constexpr uint32_t kSbrmMaxCmdLength = 0x14;  // Maximum Command Transfer Length
// Both fallbacks match a transfer length of 1024 bytes: 1024 - 24 = 1000 for reads and 1024 - 20 =
// 1004 for writes.
constexpr uint32_t kReadPieceFallback = 1000;
constexpr uint32_t kWritePieceFallback = 1004;
constexpr uint32_t kReadOverhead = 24;
constexpr uint32_t kWriteOverhead = 20;

// The largest byte count one request moves at most: the camera's transfer length at offset of the
// bootstrap map less the transaction overhead, or the fallback when it cannot be read. A length
// that leaves no room for data also takes the fallback (a piece of 0 bytes would never finish).
// Learned once per camera record (cameras of other models have other limits); concurrent first
// uses of one record compute the same value.
uint32_t MaxPiece(std::atomic<uint32_t>* learned, UsbCameraInfo* camera, uint32_t offset, uint32_t overhead,
                  uint32_t fallback)
{
    // Zero means not learned yet, which works because a stored piece is never 0.
    uint32_t piece = learned->load();
    if (piece != 0)
        return piece;
    piece = fallback;
    uint64_t sbrm = 0;
    uint8_t bytes[4] = {};
    if (U3VGetSbrmAddress(camera, &sbrm) == HAL_OK && U3VReadMem(camera, sbrm + offset, bytes, 4) == HAL_OK) {
        // The register is little-endian: bytes 00 04 00 00 give 1024, and so a read piece of 1000.
        const uint32_t length = hal_load_le32(bytes);
        // The comparison also keeps the unsigned subtraction from wrapping: a length of 16 less 24
        // would become a huge piece.
        if (length > overhead)
            piece = length - overhead;
    }
    // The fallback is stored as well, so a failed read of the limit is not tried again for this
    // record, and copies of the record inherit the result.
    learned->store(piece);
    return piece;
}

// The high part is widened before the shift, as shifting a 16-bit value by 32 would overflow int.
// Low 0xF3000000 with high 0xFFFF gives 0xFFFFF3000000.
uint64_t JoinAddress(uint32_t low, uint16_t high) { return static_cast<uint64_t>(high) << 32 | low; }

// The byte length of a USB3 Vision memory request of words quadlets; false when it does not fit
// the request's 16-bit length.
bool U3VByteLength(uint32_t words, uint32_t* bytes)
{
    // The test comes before the multiplication, so the product cannot overflow. 16383 words pass
    // as 65532 bytes; 16384 words would need 65536 and are refused.
    if (words > 0xFFFF / 4)
        return false;
    *bytes = words * 4;
    return true;
}

// The camera-driver path moves whole quadlets: a caller's buffer that is not aligned for them
// goes through an aligned copy.
bool QuadletAligned(const void* buffer) { return reinterpret_cast<uintptr_t>(buffer) % alignof(uint32_t) == 0; }

uint32_t ReadBulkInto(UsbCameraInfo* camera, uint32_t low, uint16_t high, void* buffer, uint32_t words)
{
    // A null buffer is passed straight on, so that the memcpy below never sees it and ReadBulk
    // decides the status.
    if (buffer == nullptr || QuadletAligned(buffer))
        return ReadBulk(camera, low, high, static_cast<uint32_t*>(buffer), words);
    std::vector<uint32_t> quadlets(words);
    const uint32_t status = ReadBulk(camera, low, high, quadlets.data(), words);
    // Copied back only on success; after a failed read an unaligned caller's buffer keeps its old
    // content.
    if (status == HAL_OK)
        std::memcpy(buffer, quadlets.data(), static_cast<size_t>(words) * 4);
    return status;
}

uint32_t WriteBulkFrom(UsbCameraInfo* camera, uint32_t low, uint16_t high, const void* buffer, uint32_t words)
{
    if (buffer == nullptr || QuadletAligned(buffer))
        return WriteBulk(camera, low, high, static_cast<const uint32_t*>(buffer), words);
    // The data must be in the aligned copy before the call, since WriteBulk reads only from there.
    std::vector<uint32_t> quadlets(words);
    std::memcpy(quadlets.data(), buffer, static_cast<size_t>(words) * 4);
    return WriteBulk(camera, low, high, quadlets.data(), words);
}

}  // namespace

uint32_t HAL_UsbReadRegister(UsbCameraInfo* camera, uint64_t address, void* buffer, uint16_t size)
{
    // The check has to come before the address of camera->maxReadPiece is formed. This call goes
    // to U3VReadMem without asking U3VIsSupportedDevice, unlike HAL_UsbReadMem.
    if (camera == nullptr)
        return HAL_INVALID_HANDLE;
    // Reads and writes keep separate limits because they depend on different bootstrap registers
    // and different overheads.
    const uint32_t max = MaxPiece(&camera->maxReadPiece, camera, kSbrmMaxAckLength, kReadOverhead, kReadPieceFallback);
    return UsbInPieces(address, static_cast<uint8_t*>(buffer), size, max,
                    [camera](uint64_t at, uint8_t* bytes, uint32_t n) { return U3VReadMem(camera, at, bytes, n); });
}

uint32_t HAL_UsbWriteRegister(UsbCameraInfo* camera, uint64_t address, const void* buffer, uint16_t size)
{
    if (camera == nullptr)
        return HAL_INVALID_HANDLE;
    const uint32_t max = MaxPiece(&camera->maxWritePiece, camera, kSbrmMaxCmdLength, kWriteOverhead, kWritePieceFallback);
    return UsbInPieces(address, static_cast<const uint8_t*>(buffer), size, max,
                    [camera](uint64_t at, const uint8_t* bytes, uint32_t n) {
                        return U3VWriteMem(camera, at, bytes, n);
                    });
}

uint32_t HAL_UsbReadMem(UsbCameraInfo* camera, uint32_t addressLow, uint16_t addressHigh, void* buffer,
                        uint32_t words)
{
    // A null camera answers HAL_OK and leaves the buffer untouched, so a caller that relies on the
    // data must check the handle itself, as HAL_UsbReadUpdaterState does.
    if (camera == nullptr)
        return HAL_OK;
    if (!U3VIsSupportedDevice(camera))
        return ReadBulkInto(camera, addressLow, addressHigh, buffer, words);
    // The 16-bit limit concerns only the USB3 Vision path; the driver path above receives the word
    // count unchanged. The bytes go to U3VReadMem in one call, without the splitting that
    // HAL_UsbReadRegister does.
    uint32_t bytes = 0;
    if (!U3VByteLength(words, &bytes))
        return HAL_INVALID_ARGUMENT;
    return U3VReadMem(camera, JoinAddress(addressLow, addressHigh), buffer, bytes);
}

uint32_t HAL_UsbWriteMem(UsbCameraInfo* camera, uint32_t addressLow, uint16_t addressHigh, const void* buffer,
                         uint32_t words)
{
    if (camera == nullptr)
        return HAL_OK;
    if (!U3VIsSupportedDevice(camera))
        return WriteBulkFrom(camera, addressLow, addressHigh, buffer, words);
    uint32_t bytes = 0;
    if (!U3VByteLength(words, &bytes))
        return HAL_INVALID_ARGUMENT;
    return U3VWriteMem(camera, JoinAddress(addressLow, addressHigh), buffer, bytes);
}

uint32_t HAL_UsbReadQuadlet(UsbCameraInfo* camera, uint32_t addressLow, uint16_t addressHigh, uint32_t* value)
{
    // Here too a null camera gives HAL_OK, with value left as it was.
    if (camera == nullptr)
        return HAL_OK;
    if (!U3VIsSupportedDevice(camera))
        return ReadQuad(camera, addressLow, addressHigh, value);
    return U3VReadMem(camera, JoinAddress(addressLow, addressHigh), value, 4);
}

uint32_t HAL_UsbWriteQuadlet(UsbCameraInfo* camera, uint32_t addressLow, uint16_t addressHigh, uint32_t value)
{
    if (camera == nullptr)
        return HAL_OK;
    if (!U3VIsSupportedDevice(camera))
        return WriteQuad(camera, addressLow, addressHigh, value, 0);
    // value is the by-value parameter, so its address is valid for the duration of this call only.
    return U3VWriteMem(camera, JoinAddress(addressLow, addressHigh), &value, 4);
}

uint32_t HAL_UsbReadUpdaterState(UsbCameraInfo* camera, uint8_t* updater)
{
    // HAL_UsbReadMem would answer HAL_OK for a null camera and leave word at 0, which would look
    // like a camera that is not in the updater; hence the check here.
    if (camera == nullptr)
        return HAL_INVALID_HANDLE;
    if (updater == nullptr)
        return HAL_INVALID_ARGUMENT;
    uint32_t word = 0;
    const uint32_t status = HAL_UsbReadMem(camera, 0xF3000000u, 0xFFFF, &word, 1);
    // Either of the two marker words gives 1 and any other word gives 0. After a failed read the
    // output is not written, so check the status first.
    if (status == HAL_OK)
        *updater = word == 0xDEAFBEEFu || word == 0xDEAFBABEu ? 1 : 0;
    return status;
}

uint32_t HAL_UsbReadStatusRegister(UsbCameraInfo* camera, uint8_t* updater)
{
    return HAL_UsbReadUpdaterState(camera, updater);
}

uint32_t HAL_UsbReadRegisterZero(UsbCameraInfo* camera, uint8_t* answers)
{
    if (camera == nullptr)
        return HAL_INVALID_HANDLE;
    if (answers == nullptr)
        return HAL_INVALID_ARGUMENT;
    uint8_t bytes[4] = {};
    // Only the success of the read matters; the four bytes are thrown away. In contrast to
    // HAL_UsbReadUpdaterState, the output is written on failure too, as 0, and the status still
    // tells why.
    const uint32_t status = HAL_UsbReadRegister(camera, 0, bytes, sizeof bytes);
    *answers = status == HAL_OK ? 1 : 0;
    return status;
}

// ---- Device information ------------------------------------------------------------------------

uint32_t HAL_UsbReadDeviceInfo(UsbCameraInfo* camera, uint32_t* commandRegsBase, uint32_t* vendorId,
                               uint32_t* chipIdLow, uint32_t* unitSwVersion, uint32_t* unitDependentValue,
                               char* vendorText, char* modelText, uint32_t* vendorSize, uint32_t* modelSize)
{
    if (camera == nullptr)
        return HAL_INVALID_HANDLE;
    if (U3VIsSupportedDevice(camera))
        return U3VReadDeviceInfo(camera, commandRegsBase, vendorId, chipIdLow, unitSwVersion, unitDependentValue,
                                 vendorText, modelText, vendorSize, modelSize);
    return ReadCameraInfo(camera, commandRegsBase, vendorId, chipIdLow, unitSwVersion, unitDependentValue,
                          vendorText, modelText, vendorSize, modelSize);
}

// These three queries go to the driver functions for every camera, whatever U3VIsSupportedDevice
// says, and a null camera is passed on unchecked.
uint32_t HAL_UsbGetDriverFileKind(UsbCameraInfo* camera, uint32_t* kind) { return GetDriverFileKind(camera, kind); }
uint32_t HAL_UsbGetMaxSpeed(UsbCameraInfo* camera, uint32_t* speed) { return GetMaxSpeed(camera, speed); }
uint32_t HAL_UsbGetPCIeBusSpeed(UsbCameraInfo* camera, uint32_t* linkSpeed)
{
    return GetPCIeBusSpeed(camera, linkSpeed);
}

// ---- Streaming ---------------------------------------------------------------------------------

uint32_t HAL_UsbIsoInit(UsbCameraInfo* camera, IsoResources* resources)
{
    // The path is chosen again in every streaming call and not remembered. The record's flag and
    // the process-wide switch must therefore stay as they are from here until HAL_UsbIsoCleanup,
    // or the resources made by one path would be handed to the other.
    return U3VIsSupportedDevice(camera) ? U3VIsoInit(camera, resources) : IsoInit(camera, resources);
}

uint32_t HAL_UsbIsoStart(UsbCameraInfo* camera, HALBufferArray* buffers, HalBufferCallback callback, void* context)
{
    return U3VIsSupportedDevice(camera) ? U3VIsoStart(camera, buffers, callback, context)
                                        : IsoStart(camera, buffers, callback, context);
}

uint32_t HAL_UsbIsoRequeueBuffer(UsbCameraInfo* camera, HALBuffer* buffer)
{
    return U3VIsSupportedDevice(camera) ? U3VIsoRequeueBuffer(camera, buffer) : IsoRequeueBuffer(camera, buffer);
}

uint32_t HAL_UsbIsoStop(UsbCameraInfo* camera)
{
    return U3VIsSupportedDevice(camera) ? U3VIsoStop(camera) : IsoStop(camera);
}

uint32_t HAL_UsbIsoCleanup(UsbCameraInfo* camera, IsoResources resources)
{
    return U3VIsSupportedDevice(camera) ? U3VIsoCleanup(camera, resources) : IsoCleanup(camera, resources);
}

bool HAL_UsbIsoHoldsRecords(UsbCameraInfo* camera)
{
    return U3VIsSupportedDevice(camera) ? U3VIsoHoldsRecords(camera) : IsoHoldsRecords(camera);
}

// ---- Events ------------------------------------------------------------------------------------

uint32_t HAL_UsbRegisterEvent(UsbCameraInfo* camera, U3VEventInfo** event)
{
    // Events exist only on the USB3 Vision path. With HAL_NOT_SUPPORTED the event pointer is not
    // written, so the caller should not read it.
    return U3VIsSupportedDevice(camera) ? U3VRegisterEvent(camera, event) : HAL_NOT_SUPPORTED;
}

uint32_t HAL_UsbUnregisterEvent(UsbCameraInfo* camera, U3VEventInfo* event)
{
    return U3VIsSupportedDevice(camera) ? U3VUnregisterEvent(camera, event) : HAL_NOT_SUPPORTED;
}

// The wait, kill, flush and size calls take the event alone and so skip the path choice; they
// still reach the U3V functions after the switch is turned off, whereas HAL_UsbUnregisterEvent
// then answers HAL_NOT_SUPPORTED.
uint32_t HAL_UsbWaitForEvent(U3VEventInfo* event, void* buffer, uint64_t* size, uint64_t timeoutMs)
{
    return U3VEventWait(event, buffer, size, timeoutMs);
}

uint32_t HAL_UsbKillEvent(U3VEventInfo* event) { return U3VEventKill(event); }
uint32_t HAL_UsbFlushEvent(U3VEventInfo* event) { return U3VEventFlush(event); }
uint32_t HAL_UsbGetEventMaxSize(U3VEventInfo* event, uint64_t* size) { return U3VGetEventMaxSize(event, size); }
uint32_t HAL_UsbGetEventId(const void* packet, uint64_t size, uint64_t* id) { return U3VGetEventId(packet, size, id); }

uint32_t HAL_UsbGetEventData(const void* packet, uint64_t size, uint64_t* dataAddress, uint64_t* dataSize)
{
    // Checked here because the address is stored by this function; dataSize is handed on to
    // U3VGetEventData as it came.
    if (dataAddress == nullptr)
        return HAL_INVALID_ARGUMENT;
    const void* data = nullptr;
    const uint32_t status = U3VGetEventData(packet, size, &data, dataSize);
    // The pointer is returned as an integer and no data is copied, so the address is good only as
    // long as the memory it refers to. On failure it is left unwritten.
    if (status == HAL_OK)
        *dataAddress = reinterpret_cast<uintptr_t>(data);
    return status;
}
