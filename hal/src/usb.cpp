// The USB entry of the HAL: the camera record, and the HAL_Usb operations that serve a camera
// through USB3 Vision or through the maker's protocol on the camera driver.
#include <atomic>
#include <cstring>

#include "hal/include/HalUsb.h"

namespace {

// The process-wide USB3 Vision switch; on from load.
std::atomic<uint8_t> g_u3vSupport{1};

// A text and its size (terminator included) in a new array of that size.
void StoreText(const std::string& text, uint64_t* size, std::shared_ptr<char[]>* array)
{
    *size = text.size() + 1;
    array->reset(new char[*size]);
    std::memcpy(array->get(), text.c_str(), *size);
}

// A copy of size bytes of an array (an empty array for size 0).
std::shared_ptr<char[]> CopyText(const std::shared_ptr<char[]>& from, uint64_t size)
{
    std::shared_ptr<char[]> to(new char[size > 0 ? size : 1]());
    if (size > 0 && from)
        std::memcpy(to.get(), from.get(), size);
    return to;
}

}  // namespace

// ---- Camera record -----------------------------------------------------------------------------

UsbCameraInfo::UsbCameraInfo() : firstText(new char[1]()), secondText(new char[1]()) {}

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
      ownedByEntry(other.ownedByEntry)
{
    std::memcpy(devicePath, other.devicePath, sizeof devicePath);
    std::memcpy(deviceInstanceId, other.deviceInstanceId, sizeof deviceInstanceId);
    devicePath[sizeof devicePath - 1] = '\0';
    deviceInstanceId[sizeof deviceInstanceId - 1] = '\0';
}

void UsbCameraInfo::SetFirstText(const std::string& text) { StoreText(text, &firstTextSize, &firstText); }
void UsbCameraInfo::SetSecondText(const std::string& text) { StoreText(text, &secondTextSize, &secondText); }

uint32_t HAL_UsbFreeCamera(UsbCameraInfo* camera)
{
    delete camera;
    return HAL_OK;
}

uint32_t HAL_UsbFreeCameraCopy(UsbCameraInfo* camera)
{
    if (camera != nullptr && camera->ownedByEntry == 0)
        delete camera;
    return HAL_OK;
}

uint32_t HAL_UsbFreeInterface(UsbInterfaceInfo* entry)
{
    if (entry == nullptr)
        return HAL_OK;
    const uint32_t count = entry->cameraCount < HAL_USB_MAX_CAMERAS ? entry->cameraCount : HAL_USB_MAX_CAMERAS;
    for (uint32_t i = 0; i < count; ++i)
        if (entry->cameras[i] != nullptr && entry->cameras[i]->ownedByEntry == 1)
            delete entry->cameras[i];
    delete entry;
    return HAL_OK;
}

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

uint32_t HAL_UsbGetDeviceInstanceId(UsbCameraInfo* camera, std::string* id)
{
    if (camera == nullptr || id == nullptr)
        return HAL_INVALID_HANDLE;
    *id = camera->deviceInstanceId;
    return HAL_OK;
}

uint32_t HAL_UsbGetControllerId(UsbCameraInfo* camera, std::string* id)
{
    if (camera == nullptr || id == nullptr)
        return HAL_INVALID_HANDLE;
    *id = camera->controllerId;
    return HAL_OK;
}

uint32_t HAL_UsbGetInterfaceName(UsbInterfaceInfo* entry, std::string* name)
{
    if (entry == nullptr || name == nullptr)
        return HAL_INVALID_HANDLE;
    *name = entry->name;
    return HAL_OK;
}

uint32_t HAL_UsbSetStreamValue(UsbCameraInfo* camera, uint32_t value)
{
    if (camera == nullptr)
        return HAL_INVALID_HANDLE;
    camera->transferSize = value;
    return HAL_OK;
}

uint32_t HAL_UsbGetStreamValue(UsbCameraInfo* camera, uint32_t* value)
{
    if (camera == nullptr || value == nullptr)
        return HAL_INVALID_HANDLE;
    *value = camera->transferSize;
    return HAL_OK;
}

void U3VSetSupportEnabled(uint8_t enabled) { g_u3vSupport.store(enabled); }

bool U3VIsSupportedDevice(const UsbCameraInfo* camera)
{
    return camera != nullptr && camera->isU3V != 0 && g_u3vSupport.load() != 0;
}

// ---- Operations served by the transports (not yet built into the library) ----------------------

uint32_t HAL_UsbGetDriverFileKind(UsbCameraInfo*, uint32_t*) { return HAL_NOT_SUPPORTED; }
uint32_t HAL_UsbReadDeviceInfo(UsbCameraInfo*, uint32_t*, uint32_t*, uint32_t*, uint32_t*, uint32_t*, char*, char*,
                               uint32_t*, uint32_t*)
{
    return HAL_NOT_SUPPORTED;
}
uint32_t HAL_UsbReadMem(UsbCameraInfo*, uint32_t, uint16_t, void*, uint32_t) { return HAL_NOT_SUPPORTED; }
uint32_t HAL_UsbWriteMem(UsbCameraInfo*, uint32_t, uint16_t, const void*, uint32_t) { return HAL_NOT_SUPPORTED; }
uint32_t HAL_UsbReadQuadlet(UsbCameraInfo*, uint32_t, uint16_t, uint32_t*) { return HAL_NOT_SUPPORTED; }
uint32_t HAL_UsbWriteQuadlet(UsbCameraInfo*, uint32_t, uint16_t, uint32_t) { return HAL_NOT_SUPPORTED; }
uint32_t HAL_UsbReadRegister(UsbCameraInfo*, uint64_t, void*, uint16_t) { return HAL_NOT_SUPPORTED; }
uint32_t HAL_UsbWriteRegister(UsbCameraInfo*, uint64_t, const void*, uint16_t) { return HAL_NOT_SUPPORTED; }
uint32_t HAL_UsbReadUpdaterState(UsbCameraInfo*, uint8_t*) { return HAL_NOT_SUPPORTED; }
uint32_t HAL_UsbReadStatusRegister(UsbCameraInfo* camera, uint8_t* updater)
{
    return HAL_UsbReadUpdaterState(camera, updater);
}
uint32_t HAL_UsbReadRegisterZero(UsbCameraInfo*, uint8_t*) { return HAL_NOT_SUPPORTED; }
uint32_t HAL_UsbGetMaxSpeed(UsbCameraInfo*, uint32_t*) { return HAL_NOT_SUPPORTED; }
uint32_t HAL_UsbGetPCIeBusSpeed(UsbCameraInfo*, uint32_t*) { return HAL_NOT_SUPPORTED; }
uint32_t HAL_UsbIsoInit(UsbCameraInfo*, IsoResources*) { return HAL_NOT_SUPPORTED; }
uint32_t HAL_UsbIsoStart(UsbCameraInfo*, HALBufferArray*, HalBufferCallback, void*) { return HAL_NOT_SUPPORTED; }
uint32_t HAL_UsbIsoRequeueBuffer(UsbCameraInfo*, HALBuffer*) { return HAL_NOT_SUPPORTED; }
uint32_t HAL_UsbIsoStop(UsbCameraInfo*) { return HAL_NOT_SUPPORTED; }
uint32_t HAL_UsbIsoCleanup(UsbCameraInfo*, IsoResources) { return HAL_NOT_SUPPORTED; }
uint32_t HAL_UsbRegisterEvent(UsbCameraInfo*, U3VEventInfo**) { return HAL_NOT_SUPPORTED; }
uint32_t HAL_UsbUnregisterEvent(UsbCameraInfo*, U3VEventInfo*) { return HAL_NOT_SUPPORTED; }
uint32_t HAL_UsbWaitForEvent(U3VEventInfo*, void*, uint64_t*, uint64_t) { return HAL_NOT_SUPPORTED; }
uint32_t HAL_UsbKillEvent(U3VEventInfo*) { return HAL_NOT_SUPPORTED; }
uint32_t HAL_UsbFlushEvent(U3VEventInfo*) { return HAL_NOT_SUPPORTED; }
uint32_t HAL_UsbGetEventMaxSize(U3VEventInfo*, uint64_t*) { return HAL_NOT_SUPPORTED; }
uint32_t HAL_UsbGetEventId(const void*, uint64_t, uint64_t*) { return HAL_NOT_SUPPORTED; }
uint32_t HAL_UsbGetEventData(const void*, uint64_t, uint64_t*, uint64_t*) { return HAL_NOT_SUPPORTED; }

// ---- Enumeration and notification (not yet built into the library) ----------------------------

uint32_t HAL_UsbGetInterfaces(UsbInterfaceInfo**, uint32_t*) { return HAL_NOT_SUPPORTED; }
uint32_t HAL_UsbGetCamerasFromInterface(UsbInterfaceInfo*, UsbCameraInfo**, uint32_t*, UsbCameraInfo**, uint32_t*)
{
    return HAL_NOT_SUPPORTED;
}
uint32_t HAL_UsbRefreshCameraList(UsbInterfaceInfo*) { return HAL_NOT_SUPPORTED; }
uint32_t HAL_UsbGetCameraList(UsbInterfaceInfo* entry) { return HAL_UsbRefreshCameraList(entry); }
uint32_t HAL_UsbCheckDriver(UsbCameraInfo*, std::string*) { return HAL_NOT_SUPPORTED; }
uint8_t HAL_UsbGetEnumerationFlag() { return 0; }
uint32_t HAL_UsbOpenInterface(UsbBusEventHandle**, UsbBusEventCallback, void*) { return HAL_NOT_SUPPORTED; }
uint32_t HAL_UsbCloseInterface(UsbBusEventHandle*) { return HAL_NOT_SUPPORTED; }
