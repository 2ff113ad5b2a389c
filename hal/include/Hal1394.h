// The IEEE 1394 transport of the HAL: the virtual-device driver installation and the process-wide
// 1394 bus-event thread.
//
// All operations return a HAL status (HalStatus.h) unless said otherwise, and may be called from
// any thread; each driver request opens its own device handle.
#pragma once

#include <cstdint>

#include "hal/include/HalStatus.h"

// ---- Device-interface classes and names -----------------------------------------------------

// The IEEE 1394 host controllers (setup class and device-interface class).
constexpr const char* HAL_1394_HOST_CONTROLLER_CLASS = "{6BDD1FC1-810F-11D0-BEC7-08002BE2092F}";
// The maker's 1394 bus driver.
constexpr const char* HAL_1394_BUS_DRIVER_CLASS = "{CBC2C42D-DB58-4407-AD0C-D35DB31000DA}";
// The virtual-device driver through which cameras appear as virtual devices on a bus.
constexpr const char* HAL_1394_VIRTUAL_DRIVER_CLASS = "{1E727681-C5E7-4007-9971-8B10B396B75E}";

// The device of the system's 1394 bus driver for bus n is this prefix followed by n in decimal.
constexpr const char* HAL_1394_BUS_DEVICE_PREFIX = "\\\\.\\1394BUS";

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
