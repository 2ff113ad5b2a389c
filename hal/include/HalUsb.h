// The USB back end of the HAL as the GenTL layer calls it: host controllers and the cameras below
// them, camera arrival and removal, register and memory access, streaming and events.
//
// Every camera operation takes a camera record (UsbCameraInfo) that the enumeration handed out and
// chooses by it which protocol serves the camera: USB3 Vision (GenCP control, stream and event
// channels through the USB3 Vision camera driver) when the record's USB3 Vision flag and the
// process-wide USB3 Vision switch are both set, else the maker's own protocol through the camera
// driver.
//
//     UsbInterfaceInfo* entries[100]; uint32_t n = 100;
//     if (HAL_UsbGetInterfaces(entries, &n) == HAL_OK)
//         for (uint32_t i = 0; i < n; ++i) {
//             UsbCameraInfo* cams[100]; UsbCameraInfo* other[100]; uint32_t c = 100, c2 = 100;
//             if (HAL_UsbGetCamerasFromInterface(entries[i], cams, &c, other, &c2) == HAL_OK)
//                 for (uint32_t k = 0; k < c; ++k) HAL_UsbFreeCamera(cams[k]);
//             HAL_UsbFreeInterface(entries[i]);
//         }
//
// Ownership. Records handed out belong to the caller: host-controller records are freed with
// HAL_UsbFreeInterface, camera records with HAL_UsbFreeCamera (or HAL_UsbFreeCameraCopy, which
// leaves records a host-controller record owns alone). A host-controller record owns the camera
// records it lists whose ownedByEntry flag is 1.
//
// Results are HAL statuses (HalStatus.h) unless said otherwise.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "hal/include/HalBuffer.h"
#include "hal/include/HalBusEvent.h"
#include "hal/include/HalMutex.h"
#include "hal/include/HalStatus.h"

namespace tess::platform {
class DeviceHandle;
}

// The grab record of a running USB stream (either protocol) and the record of one registered
// USB3 Vision event channel; both belong to the USB3 Vision and camera-driver code.
struct CameraInfo;
struct U3VEventInfo;

// ---- Records -----------------------------------------------------------------------------------

// The driver kind of a camera record. The 1394 transport keeps its own values in the same field.
enum CameraDriver : uint32_t {
    DRIVER_KDXUSBCAM = 4,       // USB3 Vision camera driver
    DRIVER_KDXUSB = 5,          // the maker's USB bus driver (old enumeration only)
    DRIVER_KDXUSBCAM_GEN3 = 6,  // third-generation USB3 Vision camera driver
};
// A camera whose driver failed the driver version handshake for both USB3 Vision driver kinds.
constexpr CameraDriver HAL_USB_DRIVER_INCOMPATIBLE = static_cast<CameraDriver>(10);

constexpr size_t HAL_USB_TEXT_SIZE = 1024;

// The USB camera record. Made by the enumeration and the arrival probe; the GenTL layer holds
// copies and passes them unexamined to the HAL. The grab record and the camera-driver stream
// record are borrowed views of what the stream code owns while a stream runs: the stream set-up
// fills them and its stop and clean-up free what they point to and empty them. A copy never
// carries them.
struct UsbCameraInfo {
    UsbCameraInfo();
    UsbCameraInfo(const UsbCameraInfo& other);
    UsbCameraInfo& operator=(const UsbCameraInfo&) = delete;
    ~UsbCameraInfo() = default;

    CameraDriver driverKind = static_cast<CameraDriver>(0);
    char devicePath[HAL_USB_TEXT_SIZE] = {};  // the device-interface path every request opens
    uint32_t interfaceIndex = UINT32_MAX;     // old enumeration only; -1 when unset
    uint16_t nodeId = 0xFFFF;                 // low 6 bits node, high 10 bits bus; 0xFFFF unset
    uint32_t busNumber = UINT32_MAX;          // -1 when unset
    char deviceInstanceId[HAL_USB_TEXT_SIZE] = {};
    uint64_t firstTextSize = 0;               // terminator included
    std::shared_ptr<char[]> firstText;        // a descriptive text
    uint64_t secondTextSize = 0;
    std::shared_ptr<char[]> secondText;       // the provider name of the camera's driver
    uint32_t driverStreamValue = 0;           // camera-driver stream path
    uint8_t driverOptionFlag = 1;             // camera-driver stream path
    uint32_t payloadSize = 0;                 // bytes per image, set by the stream set-up
    uint32_t driverStreamValue2 = 0;          // camera-driver stream path
    std::shared_ptr<tess::platform::DeviceHandle> streamHandle;  // overlapped stream handle
    uint32_t transferSize = 0;                // bytes per payload transfer piece
    uint32_t pieceCount = 10;                 // transfer pieces per buffer
    CameraInfo* grab = nullptr;               // the running stream's grab record (borrowed)
    void* driverStreamRecord = nullptr;       // the camera-driver stream set-up record (borrowed)
    uint16_t requestId = 0;                   // next GenCP request id; wraps
    uint8_t isU3V = 0;                        // 1 when the camera speaks USB3 Vision
    std::mutex recordMutex;                   // taken by no HAL operation; for the record's users
    uint64_t sbrmAddress = 0;                 // cached bootstrap map addresses; 0 = not yet read
    uint64_t eirmAddress = 0;
    uint64_t sirmAddress = 0;
    std::string controllerId;                 // old enumeration only
    uint8_t ownedByEntry = 0;                 // 1: freed with its host-controller record
    std::mutex eventStartMutex;               // held while an event thread starts
    // A share of the USB3 Vision camera mutex as the record was made: the record's transactions
    // fall back on it once the HAL has stopped, so that a device still open after the system
    // closed can still stop its stream and reach its registers.
    std::shared_ptr<HalMutex> cameraMutex;
    // The largest USB3 Vision memory read and write of one request, learned from the camera at the
    // first register access that needs them (0 = not yet learned); every camera has its own.
    std::atomic<uint32_t> maxReadPiece{0};
    std::atomic<uint32_t> maxWritePiece{0};

    // Sets a text of the record: text and size (terminator included) into a new array.
    void SetFirstText(const std::string& text);
    void SetSecondText(const std::string& text);
};

// One device of the device tree, as the enumeration keeps it.
struct DeviceElement {
    std::string description;    // the installed driver's description (driverless: the device's)
    std::string instanceId;
    std::string devicePath;     // descendants: the camera interface's path or "Not KDX Interface"
    uint32_t isDescendant = 0;  // 0 host controller, 1 a device below one
    std::string driverName;
    uint64_t driverDate = 0;    // Windows file time
    uint64_t driverVersion = 0; // four 16-bit parts, most significant first
    std::string driverProvider;
};

constexpr uint32_t HAL_USB_MAX_CAMERAS = 100;

// The host-controller record (one USB interface). Owns the camera records it lists whose
// ownedByEntry flag is 1; shares the controller's element with the enumeration's list.
struct UsbInterfaceInfo {
    std::string name;  // the controller's device instance id
    std::shared_ptr<DeviceElement> element;
    UsbCameraInfo* cameras[HAL_USB_MAX_CAMERAS] = {};
    uint32_t cameraCount = 0;
};

// One registration of HAL_UsbOpenInterface; opaque, ended with HAL_UsbCloseInterface.
struct UsbBusEventHandle;

// Arrival (1) and removal (2) of a camera, called on the USB notification thread in registration
// order: the context given at registration, type 1, a, b and d 0, c the camera's serial number
// (arrivals; else 0), the camera's device instance id ("unknown" for bus-driver events) and, for
// arrivals, the instance id of the host controller that holds the camera ("Unknown ID" when none).
typedef void (*UsbBusEventCallback)(HALBusEvent event, void* context, HALInterfaceType type, uint32_t a,
                                    uint32_t b, uint64_t c, uint32_t d, std::string instanceId,
                                    std::string controllerId);

// The time-out of HAL_UsbWaitForEvent that waits without limit.
constexpr uint64_t HAL_USB_WAIT_INFINITE = ~uint64_t{0};

// ---- Host controllers and cameras --------------------------------------------------------------

// The host controllers in the order found, each into a new record (*count in: capacity, out: the
// number filled). HAL_BUFFER_TOO_SMALL when a further controller follows a full array (the count is
// then left as it came, and the records filled stay the caller's); HAL_INVALID_ARGUMENT for a null
// argument. The device tree is read again only after a device arrival or removal or a HAL start.
uint32_t HAL_UsbGetInterfaces(UsbInterfaceInfo** entries, uint32_t* count);
uint32_t HAL_UsbFreeInterface(UsbInterfaceInfo* entry);
uint32_t HAL_UsbGetInterfaceName(UsbInterfaceInfo* entry, std::string* name);
// A new copy of each camera of the entry into cameras (*count in: capacity, out: copies written);
// the second list is always empty. HAL_BUFFER_TOO_SMALL (nothing written) when the capacity is
// below the entry's camera count.
uint32_t HAL_UsbGetCamerasFromInterface(UsbInterfaceInfo* entry, UsbCameraInfo** cameras, uint32_t* count,
                                        UsbCameraInfo** secondCameras, uint32_t* secondCount);
// Replaces the entry's cameras by those of a fresh enumeration; HAL_INVALID_DEVICE when the
// controller is no longer listed. The two names are one operation.
uint32_t HAL_UsbRefreshCameraList(UsbInterfaceInfo* entry);
uint32_t HAL_UsbGetCameraList(UsbInterfaceInfo* entry);
// HAL_OK for a compatible driver; HAL_STATUS_DRIVER_INCOMPATIBLE with advice in *text otherwise.
uint32_t HAL_UsbCheckDriver(UsbCameraInfo* camera, std::string* text);
// The enumeration flag (1 while the kept list is current).
uint8_t HAL_UsbGetEnumerationFlag();
void HAL_UsbSetEnumerationFlag(uint8_t flag);

// ---- Arrival and removal -----------------------------------------------------------------------

// Adds the callback and starts the process-wide notification thread unless it runs.
uint32_t HAL_UsbOpenInterface(UsbBusEventHandle** registration, UsbBusEventCallback callback, void* context);
// Ends the registration; the last one stops the thread. HAL_FAILED when the thread's notification
// sink no longer exists (the registration then stays valid).
uint32_t HAL_UsbCloseInterface(UsbBusEventHandle* registration);

// ---- Camera record -----------------------------------------------------------------------------

uint32_t HAL_UsbFreeCamera(UsbCameraInfo* camera);
uint32_t HAL_UsbFreeCameraCopy(UsbCameraInfo* camera);  // leaves records owned by an entry alone
uint32_t HAL_UsbSetFlag(UsbCameraInfo* camera, uint8_t isU3V);
// 7 for DRIVER_KDXUSBCAM, 8 for DRIVER_KDXUSBCAM_GEN3, 9 for DRIVER_KDXUSB, 0 for the 1394 kinds 1
// and 2, 1 for 3, 5 for 9; HAL_FAILED for any other kind.
uint32_t HAL_UsbGetSpeed(UsbCameraInfo* camera, uint32_t* driverKind);
uint32_t HAL_UsbGetDriverFileKind(UsbCameraInfo* camera, uint32_t* kind);
uint32_t HAL_UsbGetDeviceInstanceId(UsbCameraInfo* camera, std::string* id);
uint32_t HAL_UsbGetControllerId(UsbCameraInfo* camera, std::string* id);
// Configuration of the camera: commandRegsBase, vendorId, chipIdLow (the serial number),
// unitSwVersion, unitDependentValue, the vendor and model texts with their sizes (in: buffer size,
// out: text length).
uint32_t HAL_UsbReadDeviceInfo(UsbCameraInfo* camera, uint32_t* commandRegsBase, uint32_t* vendorId,
                               uint32_t* chipIdLow, uint32_t* unitSwVersion, uint32_t* unitDependentValue,
                               char* vendorText, char* modelText, uint32_t* vendorSize, uint32_t* modelSize);

// ---- Register and memory access ----------------------------------------------------------------

// Quadlets at (addressHigh << 32) | addressLow; a null camera answers HAL_OK and does nothing.
// On the maker's protocol the quadlets are in host order for the caller.
uint32_t HAL_UsbReadMem(UsbCameraInfo* camera, uint32_t addressLow, uint16_t addressHigh, void* buffer,
                        uint32_t words);
uint32_t HAL_UsbWriteMem(UsbCameraInfo* camera, uint32_t addressLow, uint16_t addressHigh, const void* buffer,
                         uint32_t words);
uint32_t HAL_UsbReadQuadlet(UsbCameraInfo* camera, uint32_t addressLow, uint16_t addressHigh, uint32_t* value);
uint32_t HAL_UsbWriteQuadlet(UsbCameraInfo* camera, uint32_t addressLow, uint16_t addressHigh, uint32_t value);
// Bytes through USB3 Vision memory reads and writes, in pieces of the camera's transfer limits.
uint32_t HAL_UsbReadRegister(UsbCameraInfo* camera, uint64_t address, void* buffer, uint16_t size);
uint32_t HAL_UsbWriteRegister(UsbCameraInfo* camera, uint64_t address, const void* buffer, uint16_t size);
// *updater = 1 when the camera runs its updater firmware; untouched when the read fails. The two
// names are one operation.
uint32_t HAL_UsbReadUpdaterState(UsbCameraInfo* camera, uint8_t* updater);
uint32_t HAL_UsbReadStatusRegister(UsbCameraInfo* camera, uint8_t* updater);
// *answers = 1 when register 0 answers a USB3 Vision read, else 0; the read's status.
uint32_t HAL_UsbReadRegisterZero(UsbCameraInfo* camera, uint8_t* answers);
uint32_t HAL_UsbGetMaxSpeed(UsbCameraInfo* camera, uint32_t* speed);
uint32_t HAL_UsbGetPCIeBusSpeed(UsbCameraInfo* camera, uint32_t* linkSpeed);

// ---- Streaming ---------------------------------------------------------------------------------

uint32_t HAL_UsbIsoInit(UsbCameraInfo* camera, IsoResources* resources);
uint32_t HAL_UsbIsoStart(UsbCameraInfo* camera, HALBufferArray* buffers, HalBufferCallback callback,
                         void* context);
uint32_t HAL_UsbIsoRequeueBuffer(UsbCameraInfo* camera, HALBuffer* buffer);
uint32_t HAL_UsbIsoStop(UsbCameraInfo* camera);
// Ends every use of the buffer records (thread, reads, transfers) before it returns, whatever the
// stop answered.
uint32_t HAL_UsbIsoCleanup(UsbCameraInfo* camera, IsoResources resources);
// After a failed stop: true while the camera's stream may still use the buffer records (write
// into them or report them), false once it holds none any more (for example because the camera
// is gone and its transfers have ended).
bool HAL_UsbIsoHoldsRecords(UsbCameraInfo* camera);
// The record's transfer size; HAL_INVALID_HANDLE for a null camera.
uint32_t HAL_UsbSetStreamValue(UsbCameraInfo* camera, uint32_t value);
uint32_t HAL_UsbGetStreamValue(UsbCameraInfo* camera, uint32_t* value);

// ---- Events (USB3 Vision only; HAL_NOT_SUPPORTED otherwise) ------------------------------------

uint32_t HAL_UsbRegisterEvent(UsbCameraInfo* camera, U3VEventInfo** event);
uint32_t HAL_UsbUnregisterEvent(UsbCameraInfo* camera, U3VEventInfo* event);
uint32_t HAL_UsbWaitForEvent(U3VEventInfo* event, void* buffer, uint64_t* size, uint64_t timeoutMs);
uint32_t HAL_UsbKillEvent(U3VEventInfo* event);
uint32_t HAL_UsbFlushEvent(U3VEventInfo* event);
uint32_t HAL_UsbGetEventMaxSize(U3VEventInfo* event, uint64_t* size);
// The id and the data part of one received event packet.
uint32_t HAL_UsbGetEventId(const void* packet, uint64_t size, uint64_t* id);
uint32_t HAL_UsbGetEventData(const void* packet, uint64_t size, uint64_t* dataAddress, uint64_t* dataSize);

// ---- Process-wide switch -----------------------------------------------------------------------

// The process-wide USB3 Vision switch (on from load); with it off every camera takes the maker's
// protocol.
void U3VSetSupportEnabled(uint8_t enabled);
// True when the camera is served through USB3 Vision: its flag and the process-wide switch are set.
bool U3VIsSupportedDevice(const UsbCameraInfo* camera);
