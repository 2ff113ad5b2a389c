// Camera-driver access: register access, identity, speeds, buses and the device-path filter.
#include "hal/src/camdriver.h"

#include "hal/include/HalUsb.h"
#include "platform/DeviceIo.h"

using tess::platform::DeviceHandle;

std::unique_ptr<DeviceHandle> OpenDeviceHandle(const char*) { return nullptr; }
uint32_t OpenOverlappedDeviceHandle(const char*, std::unique_ptr<DeviceHandle>*) { return HAL_NOT_SUPPORTED; }
bool IsKnownCameraDevicePath(const char*) { return false; }
std::string GetDeviceInstanceId(tess::platform::DevNode) { return {}; }
std::string LookupUsbCameraId(const std::string&) { return "Unknown ID"; }
uint32_t CloseDeviceMessageWindow(const char*, const char*) { return 1; }
uint32_t SwapQuadletsInPlace(uint32_t*, uint32_t) { return HAL_NOT_SUPPORTED; }
uint32_t ReadQuad(UsbCameraInfo*, uint32_t, uint16_t, uint32_t*) { return HAL_NOT_SUPPORTED; }
uint32_t WriteQuad(UsbCameraInfo*, uint32_t, uint16_t, uint32_t, uint8_t) { return HAL_NOT_SUPPORTED; }
uint32_t ReadBulk(UsbCameraInfo*, uint32_t, uint16_t, uint32_t*, uint32_t) { return HAL_NOT_SUPPORTED; }
uint32_t WriteBulk(UsbCameraInfo*, uint32_t, uint16_t, const uint32_t*, uint32_t) { return HAL_NOT_SUPPORTED; }
uint32_t ReadCameraInfo(UsbCameraInfo*, uint32_t*, uint32_t*, uint32_t*, uint32_t*, uint32_t*, char*, char*,
                        uint32_t*, uint32_t*)
{
    return HAL_NOT_SUPPORTED;
}
uint32_t GetDriverFileKind(UsbCameraInfo*, uint32_t*) { return HAL_NOT_SUPPORTED; }
uint32_t SpeedMaskOfCode(uint32_t) { return 0; }
uint32_t SpeedCodeOfMask(uint32_t) { return HAL_SPEED_S400; }
uint32_t GetMaxSpeed(UsbCameraInfo*, uint32_t*) { return HAL_NOT_SUPPORTED; }
uint32_t GetMaxSpeedUSB(UsbCameraInfo*, uint32_t*) { return HAL_NOT_SUPPORTED; }
uint32_t SetAsyncBusSpeed(UsbCameraInfo*, uint32_t) { return HAL_NOT_SUPPORTED; }
uint32_t GetPCIeBusSpeed(UsbCameraInfo*, uint32_t*) { return HAL_NOT_SUPPORTED; }
uint32_t GetDeviceBusInfo(const char*, DeviceHandle*, uint32_t*, uint32_t*, uint32_t*) { return HAL_NOT_SUPPORTED; }
uint32_t GetBusNodeInfo(uint32_t, const char*, uint16_t*, uint8_t) { return HAL_NOT_SUPPORTED; }
uint32_t GetKDXBuses(std::vector<BusInfo>*, const std::string&) { return HAL_NOT_SUPPORTED; }
uint32_t EnableNonKDXCamera(UsbCameraInfo*, uint32_t*) { return HAL_NOT_SUPPORTED; }
uint32_t Is1394KDXCamera(UsbCameraInfo*, uint32_t[2]) { return HAL_NOT_SUPPORTED; }
uint32_t Get1394BusNumber(uint32_t, const std::string&) { return 0xFFFFFFFFu; }
bool MatchInstanceId(tess::platform::DevNode, const std::string&) { return false; }
bool MatchChildInstanceId(tess::platform::DevNode, const std::string&) { return false; }
uint32_t SharedReturnFive() { return 5; }
bool GetVendorModelStrings(const char*, uint16_t, char*, char*, uint32_t*, uint32_t*, uint32_t*, uint32_t)
{
    return false;
}
