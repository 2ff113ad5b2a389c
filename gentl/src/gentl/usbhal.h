// The USB HAL operations through which the system module and the USB interface, device and
// stream modules reach USB host controllers and cameras, and the shared camera record of one
// device module and its stream.
//
// The product runs over RealUsbHal(), whose members are the HAL's own HAL_Usb functions. A test
// installs a simulated set with ScopedUsbHal before it builds the modules that are to use it; every
// module keeps the set that was installed when it was built.
//
// Camera records: the HAL hands the interface a new copy of each camera record, which the device
// module made for it takes over. The device shares the record with its data stream (a stream
// handle may outlive the device), so the record is freed, once, when the last of the two lets go
// of it (UsbCameraRecord).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "hal/include/HalBuffer.h"
#include "hal/include/HalBusEvent.h"
#include "hal/include/HalUsb.h"

namespace GenTL {

struct UsbHal {
    // Host controllers and their cameras.
    uint32_t (*getInterfaces)(UsbInterfaceInfo** entries, uint32_t* count);
    uint32_t (*freeInterface)(UsbInterfaceInfo* entry);
    uint32_t (*getInterfaceName)(UsbInterfaceInfo* entry, std::string* name);
    uint32_t (*getCameraList)(UsbInterfaceInfo* entry);
    uint32_t (*getCamerasFromInterface)(UsbInterfaceInfo* entry, UsbCameraInfo** cameras, uint32_t* count,
                                        UsbCameraInfo** second, uint32_t* secondCount);
    uint32_t (*checkDriver)(UsbCameraInfo* camera, std::string* advice);
    uint32_t (*readRegisterZero)(UsbCameraInfo* camera, uint8_t* answers);
    // Camera arrival and removal.
    uint32_t (*openInterface)(UsbBusEventHandle** registration, UsbBusEventCallback callback, void* context);
    uint32_t (*closeInterface)(UsbBusEventHandle* registration);

    // The camera record.
    uint32_t (*readRegister)(UsbCameraInfo* camera, uint64_t address, void* buffer, uint16_t size);
    uint32_t (*writeRegister)(UsbCameraInfo* camera, uint64_t address, const void* buffer, uint16_t size);
    uint32_t (*readMem)(UsbCameraInfo* camera, uint32_t addressLow, uint16_t addressHigh, void* buffer,
                        uint32_t quadlets);
    uint32_t (*writeMem)(UsbCameraInfo* camera, uint32_t addressLow, uint16_t addressHigh, const void* buffer,
                         uint32_t quadlets);
    uint32_t (*readStatusRegister)(UsbCameraInfo* camera, uint8_t* updater);
    uint32_t (*setFlag)(UsbCameraInfo* camera, uint8_t u3v);
    // The driver kind of the camera's driver file (7, 8, 9 for the USB camera drivers).
    uint32_t (*getDriverKind)(UsbCameraInfo* camera, uint32_t* kind);
    uint32_t (*getDriverFileInfo)(uint32_t driverKind, uint32_t version[4]);
    // numbers[2] is the camera's serial number; the texts go by the HAL's size protocol.
    uint32_t (*readDeviceInfo)(UsbCameraInfo* camera, uint32_t numbers[5], char* vendor, char* model,
                               uint32_t* vendorSize, uint32_t* modelSize);
    uint32_t (*getDeviceInstanceId)(UsbCameraInfo* camera, std::string* id);
    uint32_t (*freeCamera)(UsbCameraInfo* camera);

    // The USB3 Vision event channel.
    uint32_t (*registerEvent)(UsbCameraInfo* camera, U3VEventInfo** event);
    uint32_t (*unregisterEvent)(UsbCameraInfo* camera, U3VEventInfo* event);
    uint32_t (*waitForEvent)(U3VEventInfo* event, void* buffer, uint64_t* size, uint64_t timeoutMs);
    uint32_t (*killEvent)(U3VEventInfo* event);
    uint32_t (*flushEvent)(U3VEventInfo* event);
    uint32_t (*getEventId)(const void* event, uint64_t size, uint64_t* id);
    uint32_t (*getEventMaxSize)(U3VEventInfo* event, uint64_t* size);
    uint32_t (*getEventData)(const void* event, uint64_t size, uint64_t* data, uint64_t* dataSize);

    // Streaming.
    uint32_t (*isoInit)(UsbCameraInfo* camera, IsoResources* resources);
    uint32_t (*isoStart)(UsbCameraInfo* camera, HALBufferArray* buffers, HalBufferCallback callback, void* context);
    uint32_t (*isoRequeueBuffer)(UsbCameraInfo* camera, HALBuffer* record);
    uint32_t (*isoStop)(UsbCameraInfo* camera);
    uint32_t (*isoCleanup)(UsbCameraInfo* camera, IsoResources resources);
    uint32_t (*setStreamValue)(UsbCameraInfo* camera, uint32_t value);
    uint32_t (*getStreamValue)(UsbCameraInfo* camera, uint32_t* value);
    // After a failed stop: whether the camera's stream may still use the buffer records.
    bool (*isoHoldsRecords)(UsbCameraInfo* camera);
};

// The HAL's own functions.
const UsbHal& RealUsbHal();
// The set that modules built now use.
const UsbHal& GetUsbHal();

// Installs a set for its lifetime and then restores the earlier one.
class ScopedUsbHal {
public:
    explicit ScopedUsbHal(const UsbHal& hal);
    ~ScopedUsbHal();
    ScopedUsbHal(const ScopedUsbHal&) = delete;
    ScopedUsbHal& operator=(const ScopedUsbHal&) = delete;

private:
    const UsbHal* previous_;
};

// One camera record shared by a device module and its data stream (see deviceusb.h).
using UsbCameraRecord = std::shared_ptr<UsbCameraInfo>;

}  // namespace GenTL
