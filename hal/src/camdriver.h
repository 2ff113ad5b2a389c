// The HAL's door to the maker's camera drivers: register access in the IEEE 1394 style (a 48-bit
// address space of big-endian quadlets, handed to callers in host order), camera identity from the
// configuration ROM, bus speeds, the driver's bus list, device-tree lookups, the device-path filter,
// and isochronous-style streaming of images straight into the consumer's buffers.
//
// The USB entry (usb.cpp) calls these for every camera that does not speak USB3 Vision, and the
// 1394 transport for its cameras. Every register access, identity query and speed query opens the
// camera's device path, sends one buffered control request and closes the handle again; no lock is
// taken, so calls from several threads proceed side by side. The only long-lived handle is the
// overlapped stream handle of a running stream.
//
// Every operation borrows the camera record for the call. Results are HAL statuses (HalStatus.h)
// unless said otherwise.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "hal/include/HalBuffer.h"
#include "hal/include/HalStatus.h"
#include "platform/DeviceTree.h"

struct UsbCameraInfo;

namespace tess::platform {
class DeviceHandle;
}  // namespace tess::platform

// ---- Handles and paths ------------------------------------------------------------------------

// Opens the path for reading and writing, shared for both; null when the open fails (the system
// error is then the thread's last error).
std::unique_ptr<tess::platform::DeviceHandle> OpenDeviceHandle(const char* path);
// The same, opened for overlapped requests: 0 with *handle set, the system error, or 87 for a null
// path or output.
uint32_t OpenOverlappedDeviceHandle(const char* path, std::unique_ptr<tess::platform::DeviceHandle>* handle);

// The maker's two USB vendor IDs: the configuration-store values "UsbVendorId" and
// "UsbVendorId2" (4-byte numbers) under HKEY_LOCAL_MACHINE "Software\Quillory, Inc.\Tessarine".
// Without a value the first is 0, which no vendor has, and the second is the first. The first is
// also the vendor id every USB3 Vision camera reports.
uint32_t MakerUsbVendorId();
uint32_t MakerUsbVendorId2();
// The lower-case "vid_" fragment of a USB vendor id as a device path spells it ("vid_1a2b").
std::string UsbVendorFragment(uint32_t vendorId);

// True for the device paths of cameras: a path naming the camera synchronizer is refused, a USB
// path only with one of the maker's vendor fragments, every other path (1394) is accepted.
bool IsKnownCameraDevicePath(const char* path);

// The device's instance id; empty when it cannot be read.
std::string GetDeviceInstanceId(tess::platform::DevNode device);

// The instance id of the USB host controller that holds the camera with that device-instance id
// (letter case ignored); "Unknown ID" when none does.
std::string LookupUsbCameraId(const std::string& instanceId);

// The name of the notification sink that stands for the message window of that class and title:
// the class and the title joined by a backslash ("class\title"), or the one of the two given.
std::string DeviceMessageWindowName(const char* className, const char* title);
// Closes the notification sink named by a window class and title. 0 when one was closed (after a
// pause of 500 ms); 1 when both texts are null or none exists.
uint32_t CloseDeviceMessageWindow(const char* className, const char* title);

// Reverses the byte order of each of count quadlets; 0 (HAL_OK) also for a null array.
uint32_t SwapQuadletsInPlace(uint32_t* quadlets, uint32_t count);

// ---- Register access --------------------------------------------------------------------------

// One quadlet at (offsetHigh << 32) | offsetLow, in host order. A CRC error is retried up to ten
// times 50 ms apart, a general failure once; HAL_INVALID_ARGUMENT (null camera), HAL_INVALID_DEVICE
// (path cannot be opened or the device is gone), HAL_DRIVER_IO_FAILED, HAL_INVALID_HANDLE (close
// failed).
uint32_t ReadQuad(UsbCameraInfo* camera, uint32_t offsetLow, uint16_t offsetHigh, uint32_t* value);
// One quadlet written; option non-zero sets the request's write flag. CRC errors retried up to ten
// times.
uint32_t WriteQuad(UsbCameraInfo* camera, uint32_t offsetLow, uint16_t offsetHigh, uint32_t value,
                   uint8_t option);
// count quadlets (4 * count bytes) starting at the address, in host order in the caller's array.
uint32_t ReadBulk(UsbCameraInfo* camera, uint32_t offsetLow, uint16_t offsetHigh, uint32_t* quadlets,
                  uint32_t count);
uint32_t WriteBulk(UsbCameraInfo* camera, uint32_t offsetLow, uint16_t offsetHigh, const uint32_t* quadlets,
                   uint32_t count);

// ---- Identity ---------------------------------------------------------------------------------

// The camera's identity from its configuration ROM. Each output is written only when given. With
// vendorText or modelText null it is a size query: HAL_BUFFER_TOO_SMALL with the text sizes in
// *vendorSize and *modelSize. vendorSize and modelSize otherwise give the text buffers' sizes
// (texts are cut to fit, terminator included). A camera without a compatible driver answers its
// device path as the model text. HAL_INVALID_HANDLE when the path cannot be opened.
uint32_t ReadCameraInfo(UsbCameraInfo* camera, uint32_t* commandRegsBase, uint32_t* vendorId,
                        uint32_t* chipIdLow, uint32_t* unitSwVersion, uint32_t* unitDependentValue,
                        char* vendorText, char* modelText, uint32_t* vendorSize, uint32_t* modelSize);

// The driver-file kind of the camera's driver kind (HalDriverKind); HAL_INVALID_ARGUMENT for a null
// argument, HAL_FAILED for a driver kind without a driver file.
uint32_t GetDriverFileKind(UsbCameraInfo* camera, uint32_t* kind);

// ---- Speeds -----------------------------------------------------------------------------------

// HAL bus-speed codes.
enum HalBusSpeed : uint32_t {
    HAL_SPEED_S100 = 0,
    HAL_SPEED_S200 = 1,
    HAL_SPEED_S400 = 2,
    HAL_SPEED_S800 = 3,
    HAL_SPEED_S1600 = 4,
    HAL_SPEED_S3200 = 5,
    HAL_SPEED_USB2 = 6,
    HAL_SPEED_USB3 = 7,
    HAL_SPEED_USB31 = 8,
};
// The driver's speed-mask bit of a speed code; 0 for a code without one.
uint32_t SpeedMaskOfCode(uint32_t speedCode);
// The speed code of a driver speed mask; S400 for a mask not known.
uint32_t SpeedCodeOfMask(uint32_t mask);

// The camera's maximum speed code. USB camera drivers answer from the device descriptor first.
uint32_t GetMaxSpeed(UsbCameraInfo* camera, uint32_t* speedCode);
// The speed code from the camera's USB device descriptor (bcdUSB).
uint32_t GetMaxSpeedUSB(UsbCameraInfo* camera, uint32_t* speedCode);
// Sets the asynchronous bus speed; HAL_INVALID_ARGUMENT for a code above 7.
uint32_t SetAsyncBusSpeed(UsbCameraInfo* camera, uint32_t speedCode);
// The host controller's current PCI Express link speed: 0 (2.5 GT/s) or 1 (5 GT/s); other values
// leave the output as it was. HAL_NOT_SUPPORTED for driver kinds other than 3 and 5.
uint32_t GetPCIeBusSpeed(UsbCameraInfo* camera, uint32_t* linkSpeed);

// ---- Buses and nodes --------------------------------------------------------------------------

// One bus of the driver's bus list.
struct BusInfo {
    std::string path;
    uint32_t second = 1023;  // the second identifier of the bus-information request
    uint32_t first = 0;      // its first identifier
};

// The three identifiers of the bus-information request, on handle or on a handle opened from path
// (87 when both are null). 0, or the system error code.
uint32_t GetDeviceBusInfo(const char* path, tess::platform::DeviceHandle* handle, uint32_t* first,
                          uint32_t* second, uint32_t* third);
// The node id of node nodeNumber (localFlag: ask for the local node). 0, 87 or the system error.
uint32_t GetBusNodeInfo(uint32_t nodeNumber, const char* path, uint16_t* nodeId, uint8_t localFlag);
// The buses of the interface class whose paths are camera paths. 4 when the class cannot be read.
uint32_t GetKDXBuses(std::vector<BusInfo>* buses, const std::string& interfaceGuid);

// Lets the driver accept a camera of another maker (value in and out).
uint32_t EnableNonKDXCamera(UsbCameraInfo* camera, uint32_t* value);
// block[0] the node id in; block[1] out 1 when the node is the maker's camera.
uint32_t Is1394KDXCamera(UsbCameraInfo* camera, uint32_t block[2]);

// Device-tree lookups of the 1394 transport.
uint32_t Get1394BusNumber(uint32_t driverKind, const std::string& instanceId);
bool MatchInstanceId(tess::platform::DevNode device, const std::string& instanceId);
bool MatchChildInstanceId(tess::platform::DevNode device, const std::string& instanceId);

uint32_t SharedReturnFive();

// ---- Streaming --------------------------------------------------------------------------------

// Reserves the isochronous resources and opens the stream's overlapped handle. HAL_OK,
// HAL_FAILED (bad packet size, no overlapped handle, resources refused), HAL_INVALID_ARGUMENT,
// HAL_MAX_BANDWIDTH_EXCEEDED, HAL_DRIVER_IO_FAILED, HAL_INVALID_DEVICE or the channel write's status.
// After a failure IsoCleanup still releases what was set up.
uint32_t IsoInit(UsbCameraInfo* camera, IsoResources* resources);
// Queues every buffer's transfers at the driver and starts the grab thread, which reports each
// finished buffer through the callback (status HAL_OK or HAL_IMAGE_CONSISTENCY_ERROR). HAL_OK once
// the thread runs; HAL_INVALID_ARGUMENT; HAL_DRIVER_IO_FAILED when the stream is not set up, runs
// already, or a buffer cannot be queued (IsoStop then releases what was queued);
// HAL_THREAD_CREATE_FAILED.
uint32_t IsoStart(UsbCameraInfo* camera, HALBufferArray* buffers, HalBufferCallback callback, void* context);
// Gives a delivered buffer back to the driver. HAL_OK (also when it is still queued), HAL_FAILED
// when the stream does not run, HAL_INVALID_ARGUMENT, HAL_DRIVER_IO_FAILED.
uint32_t IsoRequeueBuffer(UsbCameraInfo* camera, HALBuffer* buffer);
// Cancels every transfer, joins the grab thread and frees the transfer and grab records.
uint32_t IsoStop(UsbCameraInfo* camera);
// Closes the stream handle and frees the stream set-up record (a stream still running is stopped
// first, so that nothing uses the buffer records any more).
uint32_t IsoCleanup(UsbCameraInfo* camera, IsoResources resources);
// True while a started stream's grab record exists (the stop frees it, also when it fails).
bool IsoHoldsRecords(UsbCameraInfo* camera);
// Writes the camera's isochronous channel and speed register for the camera's maximum speed.
uint32_t SetIsoChannelAndSpeed(UsbCameraInfo* camera, uint32_t channel, uint32_t speedCode);

