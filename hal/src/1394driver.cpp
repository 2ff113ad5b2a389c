// The 1394 virtual-device driver installation and the 1394 bus-event thread.
#include "hal/include/Hal1394.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "hal/include/HalUtilities.h"
#include "hal/src/1394codec.h"
#include "platform/Clock.h"
#include "platform/ConfigStore.h"
#include "platform/DeviceIo.h"
#include "platform/DeviceTree.h"
#include "platform/Launcher.h"

namespace platform = tess::platform;

namespace {

// The value of the installation folder is read as a Windows registry value of at most 260 bytes.
constexpr size_t kInstallDirCapacity = 260;

// The installer's exit code for a driver that is already installed.
constexpr uint32_t kInstallerAlreadyExists = 183;

constexpr std::chrono::milliseconds kAddRetryPause{2000};

constexpr uint32_t kMaxBuses = 256;

// The driver description file below the installation folder, by operating-system index.
const char* const kVirtualDriverInfs[] = {
    "driver\\signed\\Windows XP\\KDXVirt\\KDXVirt.inf",
    "driver64\\signed\\Windows XP\\KDXVirt\\KDXVirt.inf",
    "driver\\signed\\Windows Vista\\KDXVirt\\KDXVirt.inf",
    "driver64\\signed\\Windows Vista\\KDXVirt\\KDXVirt.inf",
    "driver\\signed\\Windows 7\\KDXVirt\\KDXVirt.inf",
    "driver64\\signed\\Windows 7\\KDXVirt\\KDXVirt.inf",
};
constexpr const char* kVirtualDriverInfOther = "driver\\KDXVirt.inf";

const char* VirtualDriverInf(uint32_t osIndex)
{
    if (osIndex < sizeof kVirtualDriverInfs / sizeof kVirtualDriverInfs[0])
        return kVirtualDriverInfs[osIndex];
    return kVirtualDriverInfOther;
}

// Sends one add or remove request to the system's bus driver of bus n.
uint32_t SendVirtualDeviceRequest(uint32_t busNumber, uint32_t requestNumber)
{
    const std::string path = std::string(HAL_1394_BUS_DEVICE_PREFIX) + std::to_string(busNumber);
    platform::OpenParams params;
    params.access = platform::kAccessGenericRead | platform::kAccessGenericWrite;
    params.share = platform::kShareRead | platform::kShareWrite;
    std::unique_ptr<platform::DeviceHandle> device;
    if (platform::DeviceIo::Current().Open(path, params, &device) != 0 || !device)
        return HAL_FAILED;
    const std::vector<uint8_t> block = Fw1394BuildVirtualDeviceRequest(requestNumber, busNumber);
    uint32_t returned = 0;
    const uint32_t error = device->Control(FW1394_IOCTL_API_REQUEST, block.data(),
                                           static_cast<uint32_t>(block.size()), nullptr, 0, &returned);
    device->Close();
    return error == 0 ? HAL_OK : HAL_FAILED;
}

}  // namespace

// ---- Virtual-device driver ------------------------------------------------------------------

uint32_t HAL_1394CountHostControllers(uint32_t* total, uint32_t* withInterface)
{
    if (total == nullptr || withInterface == nullptr)
        return HAL_FAILED;
    const std::vector<platform::DeviceInterface> interfaces =
        platform::DeviceTree::Current().Interfaces(HAL_1394_HOST_CONTROLLER_CLASS, 0, false);
    uint32_t active = 0;
    for (const platform::DeviceInterface& i : interfaces)
        if (i.flags & platform::kInterfaceActive)
            ++active;
    *total = static_cast<uint32_t>(interfaces.size());
    *withInterface = active;
    return HAL_OK;
}

uint32_t HAL_1394AddVirtualDevice(uint32_t busNumber)
{
    return SendVirtualDeviceRequest(busNumber, FW1394_API_ADD_VIRTUAL_DEVICE);
}

uint32_t HAL_1394RemoveVirtualDevice(uint32_t busNumber)
{
    return SendVirtualDeviceRequest(busNumber, FW1394_API_REMOVE_VIRTUAL_DEVICE);
}

uint32_t HAL_1394RemoveVirtualDevices()
{
    for (uint32_t bus = 0; bus < kMaxBuses; ++bus)
        if (HAL_1394RemoveVirtualDevice(bus) != HAL_OK)
            return bus == 0 ? HAL_FAILED : HAL_OK;
    return HAL_OK;
}

uint32_t HAL_1394InstallVirtualDriver()
{
    uint32_t total = 0;
    uint32_t withInterface = 0;
    if (HAL_1394CountHostControllers(&total, &withInterface) != HAL_OK)
        return HAL_FAILED;

    const std::optional<std::string> folder = platform::config::ReadString(
        platform::Hive::LocalMachine, HAL_1394_INSTALL_KEY, HAL_1394_INSTALL_VALUE);
    if (!folder || folder->size() + 1 > kInstallDirCapacity)
        return HAL_FAILED;

    // The installer gets three literal arguments: the folder's text cannot add any of its own.
    const std::vector<std::string> args = {"/p", *folder + VirtualDriverInf(GetOsVersionIndex()), "20"};
    std::unique_ptr<platform::Process> installer;
    if (platform::Launcher::Current().Start(HAL_1394_INSTALLER, args, &installer) != 0 || !installer)
        return HAL_FAILED;
    uint32_t exitCode = HAL_FAILED;
    if (!installer->Wait(platform::kInfinite, &exitCode))
        exitCode = HAL_FAILED;
    installer.reset();

    for (uint32_t bus = 0; bus < withInterface; ++bus) {
        if (HAL_1394AddVirtualDevice(bus) == HAL_OK)
            continue;
        HAL_1394RemoveVirtualDevice(bus);
        platform::Clock::Current().Sleep(kAddRetryPause);
        if (HAL_1394AddVirtualDevice(bus) != HAL_OK)
            return HAL_FAILED;
        // A virtual device that could be added again shows the driver in place.
        exitCode = 0;
    }
    return (exitCode == 0 || exitCode == kInstallerAlreadyExists) ? HAL_OK : HAL_FAILED;
}
