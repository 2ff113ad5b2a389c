// The IEEE 1394 transport of the HAL: 1394 cameras under the maker's bus driver, under camera
// drivers and behind the virtual-device driver; their identity from the configuration ROM;
// register access that detects bus resets; host and bus information; streaming through the
// camera-driver path; the virtual-device driver installation and the process-wide bus-event
// thread.
//
// Cameras are described by the HAL camera record UsbCameraInfo (HalUsb.h). The enumerations make
// the records and hand them to the caller, who frees each with the matching free operation.
//
// All operations return a HAL status (HalStatus.h) unless said otherwise, and may be called from
// any thread; they take no locks, and each driver request opens its own device handle.
#pragma once

#include <cstdint>
#include <string>

#include "hal/include/HalBuffer.h"
#include "hal/include/HalStatus.h"
#include "hal/include/HalUsb.h"

// ---- Device-interface classes and names -----------------------------------------------------

// The IEEE 1394 host controllers (setup class and device-interface class).
constexpr const char* HAL_1394_HOST_CONTROLLER_CLASS = "{6BDD1FC1-810F-11D0-BEC7-08002BE2092F}";
// The camera drivers of the driver table (keys 0, 1 and 2; 1 is the imaging-device class).
constexpr const char* HAL_1394_CAMERA_DRIVER_CLASS = "{0B098CA3-DBBA-4F77-B74C-D2775F88012D}";
constexpr const char* HAL_1394_IMAGING_CLASS = "{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}";
constexpr const char* HAL_1394_CAMERA_DRIVER2_CLASS = "{D1C9EDD7-476B-4ABE-8A72-D376F9893998}";
// The maker's 1394 bus driver (key 3).
constexpr const char* HAL_1394_BUS_DRIVER_CLASS = "{CBC2C42D-DB58-4407-AD0C-D35DB31000DA}";
// The virtual-device driver through which cameras appear as virtual devices on a bus.
constexpr const char* HAL_1394_VIRTUAL_DRIVER_CLASS = "{1E727681-C5E7-4007-9971-8B10B396B75E}";

// The device of the system's 1394 bus driver for bus n is this prefix followed by n in decimal.
constexpr const char* HAL_1394_BUS_DEVICE_PREFIX = "\\\\.\\1394BUS";

// The driver kinds of 1394 camera records (the CameraDriver field of UsbCameraInfo).
constexpr uint32_t HAL_1394_DRIVER_CAMERA = 1;        // a camera driver of the driver table
constexpr uint32_t HAL_1394_DRIVER_BUS = 3;           // the maker's bus driver
constexpr uint32_t HAL_1394_DRIVER_VIRTUAL = 9;       // behind the virtual-device driver
constexpr uint32_t HAL_1394_DRIVER_INCOMPATIBLE = 10; // no compatible driver

// The maker's IEEE company id, which cameras under the bus driver (when their driver cannot say
// so itself) and behind the virtual-device driver must carry.
constexpr uint32_t HAL_1394_MAKER_COMPANY_ID = 0x00B5A2;

// The limit of the vendor and model texts of the enumeration (terminator included).
constexpr uint32_t HAL_1394_TEXT_SIZE = 512;

// ---- Enumeration and records ----------------------------------------------------------------

// Cameras under every driver of the driver table, into new records (*count in: capacity, out: the
// number found). HAL_INVALID_ARGUMENT for null arguments (count set to 0); HAL_BUFFER_TOO_SMALL
// when the array is full.
uint32_t HAL_1394GetCameras(UsbCameraInfo** cameras, uint32_t* count);
// One record per node of every bus under the virtual-device and bus-driver interfaces (*count in:
// capacity, out: records written).
uint32_t HAL_1394GetBusNodes(UsbCameraInfo** nodes, uint32_t* count);
// Cameras behind the virtual-device driver, into at most capacity records; a camera whose chip id
// low is among the first *count entries of skip is left out. *count becomes the number found.
// HAL_INVALID_ARGUMENT for null arguments, HAL_BUFFER_TOO_SMALL when the array is full.
uint32_t HAL_1394GetVirtualCameras(UsbCameraInfo** cameras, uint32_t capacity, const uint32_t* skip,
                                   uint32_t* count);
// The number each enumeration finds (0 on failure); 0, or 1 on failure.
uint32_t HAL_1394GetNumCameras(uint32_t* count);
uint32_t HAL_1394GetNumBusNodes(uint32_t* count);
uint32_t HAL_1394GetNumVirtualCameras(const uint32_t* skip, uint32_t* count);

uint32_t HAL_1394FreeCamera(UsbCameraInfo* camera);
uint32_t HAL_1394FreeBusNode(UsbCameraInfo* node);
uint32_t HAL_1394FreeVirtualCamera(UsbCameraInfo* camera);

// Record accessors; getters answer HAL_INVALID_ARGUMENT for a null record or output.
uint32_t HAL_1394GetCameraIndex(UsbCameraInfo* camera, uint32_t* index);  // low 16 bits of the bus number
uint32_t HAL_1394GetNodeId(UsbCameraInfo* camera, uint16_t* nodeId);
uint32_t HAL_1394SetNodeId(UsbCameraInfo* camera, uint16_t nodeId);
uint32_t HAL_1394GetFlag(UsbCameraInfo* camera, uint8_t* flag);           // the driver option flag
uint32_t HAL_1394SetFlag(UsbCameraInfo* camera, uint8_t flag);
uint32_t HAL_1394GetBusInfo(UsbCameraInfo* camera, uint32_t* interfaceIndex, uint32_t* busNumber,
                            uint32_t* nodeNumber);
uint32_t HAL_1394SetIndexStub(UsbCameraInfo* camera, uint32_t index);     // does nothing

// ---- Identity -------------------------------------------------------------------------------

// The camera's identity from its configuration ROM, with the outputs of the camera-driver query
// (a size query when a text is null). Cameras behind the virtual-device driver are read quadlet
// block by block; their texts must fit the sizes given (HAL_BUFFER_TOO_SMALL).
uint32_t HAL_1394GetCameraInfo(UsbCameraInfo* camera, uint32_t* commandRegsBase, uint32_t* vendorId,
                               uint32_t* chipIdLow, uint32_t* unitSwVersion, uint32_t* unitDependentValue,
                               char* vendorText, char* modelText, uint32_t* vendorSize, uint32_t* modelSize);

// The vendor and model texts (buffers of HAL_1394_TEXT_SIZE bytes), vendor id, chip id low and
// command-registers base of the node at nodeId behind devicePath; false on any failure.
bool GetVendorModelStrings(const char* devicePath, uint16_t nodeId, char* vendorText, char* modelText,
                           uint32_t* vendorId, uint32_t* chipIdLow, uint32_t* commandRegsBase, uint32_t driverKind);

// "<vendor>&<model>&<vendor id, 8 hex digits><chip id low, 8 hex digits>", blanks turned into "_"
// and every other character upper-cased, cut to fit size bytes.
uint32_t HAL_1394MakeUniqueId(char* destination, size_t size, const char* vendor, const char* model,
                              uint32_t vendorId, uint32_t chipIdLow);

// HAL_STATUS_DRIVER_INCOMPATIBLE with advice in *text for a camera without a compatible driver.
uint32_t HAL_1394CheckDriver(UsbCameraInfo* camera, std::string* text);

// ---- Register access that detects bus resets ------------------------------------------------
// The camera-driver operation between two generation counts: HAL_GENERATION_ERROR when the bus
// was reset in between (although the access itself succeeded).
uint32_t HAL_1394ReadQuad(UsbCameraInfo* camera, uint32_t offsetLow, uint16_t offsetHigh, uint32_t* value);
uint32_t HAL_1394WriteQuad(UsbCameraInfo* camera, uint32_t offsetLow, uint16_t offsetHigh, uint32_t value,
                           uint8_t option);
uint32_t HAL_1394ReadBulk(UsbCameraInfo* camera, uint32_t offsetLow, uint16_t offsetHigh, uint32_t* quadlets,
                          uint32_t count);
uint32_t HAL_1394WriteBulk(UsbCameraInfo* camera, uint32_t offsetLow, uint16_t offsetHigh,
                           const uint32_t* quadlets, uint32_t count);

// ---- Bus and host ---------------------------------------------------------------------------

// The bus generation count: 0; HAL_INVALID_ARGUMENT for a null path or one that cannot be opened;
// HAL_NOT_IMPLEMENTED when the driver has no such request; HAL_DRIVER_IO_FAILED otherwise.
uint32_t HAL_1394GetGenerationCount(const char* devicePath, uint32_t* count);
// The driver's 32-bit bus value between two generation counts.
uint32_t HAL_1394GetBusResetChecked(UsbCameraInfo* camera, uint32_t* value);
// Sends a host-information block (16 + n bytes, n at byte 8, answered in place): 0; 122 when the
// answer's status word is not 0; the system error code when the path cannot be opened or the
// request fails; HAL_INVALID_ARGUMENT for a block whose n does not fit its size.
uint32_t HAL_1394GetLocalHostInfo(const char* devicePath, uint8_t* block, uint32_t size);
// The level-7 value, or 0xFC000 when the request fails.
uint32_t HAL_1394GetHostValue64(UsbCameraInfo* camera, uint64_t* value);
// The topology map's node count.
bool HAL_1394GetNodeCount(const char* devicePath, uint32_t* count);
// The record's node and bus number and the topology map's quadlets (*count in: capacity of
// quadlets, out: their number; only the number without quadlets). HAL_BUFFER_TOO_SMALL with the
// number when the capacity is smaller; the failure's status when the map cannot be read;
// HAL_INVALID_DATA for a map whose count runs past it.
uint32_t HAL_1394GetNodeList(UsbCameraInfo* camera, uint32_t* nodeNumber, uint32_t* busNumber, uint32_t* count,
                             uint32_t* quadlets);
// The chip id low of each node 0 ... count - 1 of the record's bus into list[i]; 1 when a read
// failed (its entry stays) or the path cannot be opened.
uint32_t HAL_1394ReadNodeGuids(UsbCameraInfo* camera, uint32_t* list, uint32_t count);
// *found = 1 when another node of the bus carries one of the known module vendor ids.
uint32_t HAL_1394FindVendorNode(UsbCameraInfo* camera, uint32_t* found);
// Stores the node number of the driver's node address answer in the record.
uint32_t HAL_1394GetLocalNodeId(UsbCameraInfo* camera, uint32_t flag);
// The low 16 bits of the node address answer.
uint32_t HAL_1394SendDriverControl(const char* devicePath, uint16_t* value, uint32_t flag);
uint32_t HAL_1394ReadPhyRegister(UsbCameraInfo* camera, uint32_t a, uint32_t b, uint32_t c, uint32_t* value);
uint32_t HAL_1394SetBusOption(UsbCameraInfo* camera);
// *flag = 1 on a 64-bit system with at least 3500 MiB of memory.
uint32_t HAL_1394CheckSystemVersion(uint32_t unused, uint32_t* flag);

// ---- Camera-driver operations, forwarded ----------------------------------------------------

uint32_t HAL_1394GetMaxSpeed(UsbCameraInfo* camera, uint32_t* speedCode);
uint32_t HAL_1394SharedForward2(UsbCameraInfo* camera, uint32_t speedCode);  // the asynchronous speed
uint32_t HAL_1394SharedForward3();
uint32_t HAL_1394EnableNonKDXCamera(UsbCameraInfo* camera, uint32_t* value);
uint32_t HAL_1394GetPCIeBusSpeed(UsbCameraInfo* camera, uint32_t* linkSpeed);
uint32_t HAL_1394GetDriverFileKind(UsbCameraInfo* camera, uint32_t* kind);
uint32_t HAL_1394IsoInit(UsbCameraInfo* camera, IsoResources* resources);
uint32_t HAL_1394IsoStart(UsbCameraInfo* camera, HALBufferArray* buffers, HalBufferCallback callback,
                          void* context);
uint32_t HAL_1394IsoRequeueBuffer(UsbCameraInfo* camera, HALBuffer* buffer);
uint32_t HAL_1394IsoStop(UsbCameraInfo* camera);
uint32_t HAL_1394IsoCleanup(UsbCameraInfo* camera, IsoResources resources);
uint32_t HAL_1394Stub2();        // 0
uint32_t HAL_1394Stub3();        // 0
uint32_t HAL_1394NotSupported(); // HAL_NOT_IMPLEMENTED

// ---- Virtual-device driver ------------------------------------------------------------------

// The configuration-store key and value that name the product's installation folder (the folder
// ends with its separator), and the installer program found by the program search rules.
constexpr const char* HAL_1394_INSTALL_KEY = "SOFTWARE\\Quillory, Inc.\\Ombrelight2";
constexpr const char* HAL_1394_INSTALL_VALUE = "InstallDir";
constexpr const char* HAL_1394_INSTALLER = "DriverInstallUtility";

// Runs the installer for the virtual-device driver's description file of this operating system
// and adds a virtual device to every host controller with an interface: 0 success, 1 failure.
// Earlier steps are not undone on a failure (virtual devices already added stay).
uint32_t HAL_1394InstallVirtualDriver();

// The host controllers of the host-controller class: all of them and those whose interface is
// active. 0, or 1 when the device set cannot be read or an argument is null.
uint32_t HAL_1394CountHostControllers(uint32_t* total, uint32_t* withInterface);

// Adds or removes the virtual device on bus n: 0 success, 1 failure.
uint32_t HAL_1394AddVirtualDevice(uint32_t busNumber);
uint32_t HAL_1394RemoveVirtualDevice(uint32_t busNumber);
// Removes the virtual devices from buses 0, 1, ... 255, stopping at the first failure: 1 when the
// removal from bus 0 fails, else 0.
uint32_t HAL_1394RemoveVirtualDevices();

// ---- Bus-event thread -----------------------------------------------------------------------

// Bus-event values beside those of HALBusEvent (HalBusEvent.h): 0 before every arrival and
// removal report, 1 arrival, 2 removal, 3 bus error.
//
// The callback runs on the bus-event thread: (event, the user argument, interface type (always
// 0), first and second identifier of the device's bus, bus-error code or 0).
using Hal1394BusEventCallback = void (*)(uint32_t event, void* context, uint32_t interfaceType,
                                         uint32_t first, uint32_t second, uint32_t code);

// A caller's reference to the process-wide bus-event thread (opaque).
struct Hal1394BusEventHandle;

// The name the bus-event thread's notification sink is known by (its window class and title).
constexpr const char* HAL_1394_EVENT_WINDOW_CLASS = "KDX 1394 Device Message Processing Loop";
constexpr const char* HAL_1394_EVENT_WINDOW_TITLE = "KDX 1394 Device Callback Window";

// Starts the bus-event thread when none runs and waits until it has set up its notifications;
// *handle refers to the running thread. While a thread runs, a further start only hands out a
// reference (its callback is not used). 0; 2 for a null handle or callback.
uint32_t HAL_1394StartBusEventThread(Hal1394BusEventHandle** handle, Hal1394BusEventCallback callback,
                                     void* context);

// Frees the handle and, when the thread runs, stops and joins it: 0, or 1 when the thread's sink
// cannot be found (the thread object then stays as it is). Callers serialise start and stop.
uint32_t HAL_1394StopBusEventThread(Hal1394BusEventHandle* handle);
