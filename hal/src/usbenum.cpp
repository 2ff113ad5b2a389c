// The USB host controllers and the cameras below them, read from the device tree.
//
// The tree is read once into a process-wide list of controller lists (the controller's element
// first, then the elements of all its descendants) and kept until the enumeration flag is cleared:
// by the HAL start and stop and by every camera arrival or removal. Listings hand out new
// host-controller records built from that list; each camera below a controller becomes a camera
// record the host-controller record owns.
#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hal/include/HalUsb.h"
#include "hal/include/HalUtilities.h"
#include "hal/src/hallog.h"
#include "hal/src/usbinternal.h"
#include "platform/DeviceTree.h"

namespace platform = tess::platform;

namespace {

// Setup classes walked for host controllers: the USB device setup class and the USB host
// controllers' own class.
constexpr const char* kUsbSetupClass = "{36FC9E60-C465-11CF-8056-444553540000}";
constexpr const char* kUsbHostSetupClass = "{361A40FB-DC46-4ED9-BFF4-068E83D5C8AF}";

// USB 3.0 host-controller chips that are listed even without an installed driver.
constexpr const char* kSupportedControllers[] = {
    "VEN_1033&DEV_0194", "VEN_1912&DEV_0014", "VEN_1912&DEV_0015", "VEN_1B73&DEV_1009", "VEN_1B73&DEV_1100",
    "VEN_1022&DEV_7812", "VEN_1022&DEV_7814", "VEN_1B21&DEV_1042", "VEN_8086&DEV_1E31",
};

// The device path of a descendant that has no camera device interface.
constexpr const char* kNoCameraMarker = "Not KDX Interface";

using ElementList = std::vector<std::shared_ptr<DeviceElement>>;

// Guards g_controllers: held for a whole rebuild and a whole listing.
std::mutex g_listMutex;
std::vector<ElementList> g_controllers;

// Guards g_enumerated (1 while g_controllers is current).
std::mutex g_flagMutex;
uint8_t g_enumerated = 0;

void LogInfo(const std::string& text) { HalLogLine(700, text); }

// The path of the device's first interface of the class, when that interface is exactly active.
bool GetInterfaceDevicePath(platform::DeviceTree& tree, platform::DevNode device, const char* classGuid,
                            std::string* path)
{
    const std::vector<platform::DeviceInterface> interfaces = tree.Interfaces(classGuid, device, true);
    if (interfaces.empty() || interfaces.front().flags != platform::kInterfaceActive)
        return false;
    *path = interfaces.front().path;
    return true;
}

// Appends the descendants of a device: for each child, first its own descendants, then the
// devices with the child's instance id.
void EnumerateControllerChildren(platform::DeviceTree& tree, platform::DevNode device, ElementList* list)
{
    for (platform::DevNode child = tree.FirstChild(device); child != 0; child = tree.NextSibling(child)) {
        EnumerateControllerChildren(tree, child, list);
        std::string id;
        if (!tree.InstanceId(child, &id))
            return;
        for (platform::DevNode node : tree.DevicesWithInstanceId(id)) {
            platform::DriverInfo driver;
            if (!tree.InstalledDriver(node, &driver))
                break;
            auto element = std::make_shared<DeviceElement>();
            element->description = driver.description;
            tree.InstanceId(node, &element->instanceId);
            element->isDescendant = 1;
            if (!GetInterfaceDevicePath(tree, node, kUsbCamGen3InterfaceGuid, &element->devicePath) &&
                !GetInterfaceDevicePath(tree, node, kUsbCamInterfaceGuid, &element->devicePath))
                element->devicePath = kNoCameraMarker;
            element->driverName = driver.description;
            element->driverVersion = driver.version;
            element->driverProvider = driver.provider;
            list->push_back(std::move(element));
        }
    }
}

// The present PCI devices of a setup class that have an installed driver, with their descendants.
void EnumerateHostControllersByClass(platform::DeviceTree& tree, const char* setupClass)
{
    for (platform::DevNode device : tree.Devices(setupClass, "PCI", true)) {
        platform::DriverInfo driver;
        if (!tree.InstalledDriver(device, &driver))
            continue;
        auto element = std::make_shared<DeviceElement>();
        element->description = driver.description;
        tree.InstanceId(device, &element->instanceId);
        element->driverName = driver.description;
        element->driverDate = driver.date;
        element->driverVersion = driver.version;
        element->driverProvider = driver.provider;
        ElementList list{element};
        EnumerateControllerChildren(tree, device, &list);
        g_controllers.push_back(std::move(list));
    }
}

// The present PCI devices of a supported host-controller chip that have no installed driver.
void EnumerateDriverlessControllers(platform::DeviceTree& tree)
{
    for (platform::DevNode device : tree.Devices("", "PCI", true)) {
        std::string id;
        if (!tree.InstanceId(device, &id))
            return;
        bool supported = false;
        for (const char* fragment : kSupportedControllers)
            supported = supported || id.find(fragment) != std::string::npos;
        platform::DriverInfo driver;
        if (!supported || tree.InstalledDriver(device, &driver))
            continue;
        auto element = std::make_shared<DeviceElement>();
        tree.Description(device, &element->description);
        if (element->description.size() > 511)
            element->description.resize(511);
        element->instanceId = id;
        g_controllers.push_back(ElementList{element});
    }
}

// The camera record of a descendant with a camera interface, owned by its entry.
std::unique_ptr<UsbCameraInfo> MakeCameraRecord(const DeviceElement& element)
{
    auto camera = std::make_unique<UsbCameraInfo>();
    camera->ownedByEntry = 1;
    camera->driverKind = GetInterfaceClassText(element.devicePath) == kUsbCamGen3InterfaceText
                             ? DRIVER_KDXUSBCAM_GEN3
                             : DRIVER_KDXUSBCAM;
    camera->isU3V = 1;
    camera->SetSecondText(element.driverProvider);
    if (!CopyUsbRecordText(camera->devicePath, element.devicePath))
        LogInfo("Device Path is too long  : " + element.devicePath);
    if (!CopyUsbRecordText(camera->deviceInstanceId, element.instanceId))
        LogInfo("Device Instance Id is too long: " + element.instanceId);
    return camera;
}

// month/day/year of a Windows file time.
std::string FileTimeDate(uint64_t fileTime)
{
    const int64_t seconds = static_cast<int64_t>(fileTime / 10000000u) - 11644473600LL;
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm parts{};
    if (gmtime_r(&t, &parts) == nullptr)
        return "0/0/0";
    return std::to_string(parts.tm_mon + 1) + "/" + std::to_string(parts.tm_mday) + "/" +
           std::to_string(parts.tm_year + 1900);
}

std::string VersionText(uint64_t version)
{
    return std::to_string((version >> 48) & 0xFFFF) + "." + std::to_string((version >> 32) & 0xFFFF) + "." +
           std::to_string((version >> 16) & 0xFFFF) + "." + std::to_string(version & 0xFFFF);
}

// Frees the camera records an entry owns and empties its list.
void FreeEntryCameras(UsbInterfaceInfo* entry)
{
    const uint32_t count = std::min(entry->cameraCount, HAL_USB_MAX_CAMERAS);
    for (uint32_t i = 0; i < count; ++i) {
        if (entry->cameras[i] != nullptr && entry->cameras[i]->ownedByEntry == 1)
            delete entry->cameras[i];
        entry->cameras[i] = nullptr;
    }
    entry->cameraCount = 0;
}

}  // namespace

bool CopyUsbRecordText(char (&field)[HAL_USB_TEXT_SIZE], const std::string& text)
{
    if (text.size() >= HAL_USB_TEXT_SIZE) {
        std::strcpy(field, "Unknown");
        return false;
    }
    std::memcpy(field, text.c_str(), text.size() + 1);
    return true;
}

std::string GetInterfaceClassText(const std::string& devicePath)
{
    const size_t at = devicePath.find("#{");
    return at == std::string::npos ? std::string() : devicePath.substr(at + 1);
}

std::vector<std::string> SplitText(const std::string& text, const std::string& delimiters)
{
    std::vector<std::string> parts;
    size_t start = text.find_first_not_of(delimiters);
    while (start != std::string::npos) {
        const size_t end = text.find_first_of(delimiters, start);
        parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        start = end == std::string::npos ? end : text.find_first_not_of(delimiters, end);
    }
    return parts;
}

uint8_t HAL_UsbGetEnumerationFlag()
{
    std::lock_guard<std::mutex> guard(g_flagMutex);
    return g_enumerated;
}

void HAL_UsbSetEnumerationFlag(uint8_t flag)
{
    std::lock_guard<std::mutex> guard(g_flagMutex);
    g_enumerated = flag;
}

uint32_t HAL_UsbGetInterfaces(UsbInterfaceInfo** entries, uint32_t* count)
{
    LogInfo("Entering HAL_UsbGetInterfaces()");
    if (entries == nullptr || count == nullptr)
        return HAL_INVALID_ARGUMENT;

    std::lock_guard<std::mutex> guard(g_listMutex);
    // The flag is set before the walk, so that a device change during the walk (which clears it)
    // makes the next listing walk again.
    if (HAL_UsbGetEnumerationFlag() == 0) {
        HAL_UsbSetEnumerationFlag(1);
        g_controllers.clear();
        platform::DeviceTree& tree = platform::DeviceTree::Current();
        EnumerateHostControllersByClass(tree, kUsbSetupClass);
        EnumerateHostControllersByClass(tree, kUsbHostSetupClass);
        EnumerateDriverlessControllers(tree);
    }

    const uint32_t capacity = *count;
    uint32_t filled = 0;
    for (const ElementList& list : g_controllers) {
        const DeviceElement& controller = *list.front();
        LogInfo("Enumerating host Controller " + controller.instanceId);
        if (filled >= capacity) {
            HalLogLine(400, "Array size too small");
            return HAL_BUFFER_TOO_SMALL;
        }
        auto entry = std::make_unique<UsbInterfaceInfo>();
        entry->name = controller.instanceId;
        entry->element = list.front();
        if (list.size() == 1)
            LogInfo("Controller " + controller.instanceId + " has no children");
        for (size_t i = 1; i < list.size(); ++i) {
            const DeviceElement& child = *list[i];
            LogInfo("Host Controller's child  instance ID: " + child.instanceId);
            if (child.devicePath == kNoCameraMarker)
                continue;
            LogInfo("Host Controller's child  " + child.instanceId);
            std::unique_ptr<UsbCameraInfo> camera = MakeCameraRecord(child);
            if (entry->cameraCount >= HAL_USB_MAX_CAMERAS)
                continue;
            if (!CheckDriverHandshake(camera->devicePath, HAL_DRIVER_KDXUSBCAM) &&
                !CheckDriverHandshake(camera->devicePath, HAL_DRIVER_KDXUSBCAM3))
                camera->driverKind = HAL_USB_DRIVER_INCOMPATIBLE;
            entry->cameras[entry->cameraCount++] = camera.release();
        }
        entries[filled++] = entry.release();
        LogInfo("Enumerated Adapter with instance ID: " + entries[filled - 1]->name);
    }
    *count = filled;
    return HAL_OK;
}

uint32_t HAL_UsbGetCamerasFromInterface(UsbInterfaceInfo* entry, UsbCameraInfo** cameras, uint32_t* count,
                                        UsbCameraInfo** /*secondCameras*/, uint32_t* secondCount)
{
    LogInfo("Entering HAL_UsbGetCamerasFromInterface()");
    if (entry == nullptr) {
        LogInfo("Leaving HAL_UsbGetCamerasFromInterface()");
        return HAL_OK;
    }
    if (cameras == nullptr || count == nullptr)
        return HAL_INVALID_ARGUMENT;
    const DeviceElement empty;
    const DeviceElement& controller = entry->element ? *entry->element : empty;
    const std::string& prefix = controller.description;
    const uint32_t cameraCount = std::min(entry->cameraCount, HAL_USB_MAX_CAMERAS);
    LogInfo(prefix + ": Number of devices detected = " + std::to_string(cameraCount));
    if (*count < cameraCount) {
        LogInfo(prefix + ": Array size is too small");
        LogInfo("Leaving HAL_UsbGetCamerasFromInterface()");
        return HAL_BUFFER_TOO_SMALL;
    }
    for (uint32_t i = 0; i < cameraCount; ++i) {
        auto copy = std::make_unique<UsbCameraInfo>(*entry->cameras[i]);
        copy->ownedByEntry = 0;
        cameras[i] = copy.release();
        LogInfo(prefix + ": USB device found at index " + std::to_string(i));
    }
    *count = cameraCount;
    if (secondCount != nullptr)
        *secondCount = 0;
    LogInfo(" Driver name: " + controller.driverName + " Driver version: " + VersionText(controller.driverVersion) +
            " Driver date: " + FileTimeDate(controller.driverDate) + " Driver provider: " +
            controller.driverProvider + " : Number of devices detected = " + std::to_string(cameraCount));
    LogInfo("Leaving HAL_UsbGetCamerasFromInterface()");
    return HAL_OK;
}

uint32_t HAL_UsbRefreshCameraList(UsbInterfaceInfo* entry)
{
    if (entry == nullptr)
        return HAL_OK;
    UsbInterfaceInfo* fresh[HAL_USB_MAX_CAMERAS] = {};
    uint32_t count = HAL_USB_MAX_CAMERAS;
    const uint32_t status = HAL_UsbGetInterfaces(fresh, &count);
    if (status != HAL_OK) {
        // A full array still holds the entries made before the failure.
        if (status == HAL_BUFFER_TOO_SMALL)
            for (UsbInterfaceInfo* made : fresh)
                HAL_UsbFreeInterface(made);
        return status;
    }
    UsbInterfaceInfo* kept = nullptr;
    for (uint32_t i = 0; i < count; ++i)
        if (fresh[i]->name == entry->name)
            kept = fresh[i];
    for (uint32_t i = 0; i < count; ++i)
        if (fresh[i] != kept)
            HAL_UsbFreeInterface(fresh[i]);
    if (kept == nullptr)
        return HAL_INVALID_DEVICE;

    FreeEntryCameras(entry);
    const uint32_t keptCount = std::min(kept->cameraCount, HAL_USB_MAX_CAMERAS);
    for (uint32_t i = 0; i < keptCount; ++i)
        entry->cameras[i] = std::make_unique<UsbCameraInfo>(*kept->cameras[i]).release();
    entry->cameraCount = keptCount;
    HAL_UsbFreeInterface(kept);
    return HAL_OK;
}

uint32_t HAL_UsbGetCameraList(UsbInterfaceInfo* entry) { return HAL_UsbRefreshCameraList(entry); }

uint32_t HAL_UsbCheckDriver(UsbCameraInfo* camera, std::string* text)
{
    LogInfo("Entering HAL_UsbCheckDriver()");
    if (camera == nullptr) {
        LogInfo("Leaving HAL_UsbCheckDriver()");
        return HAL_INVALID_HANDLE;
    }
    if (camera->driverKind != HAL_USB_DRIVER_INCOMPATIBLE) {
        LogInfo("HAL_UsbCheckDriver: Compatible driver detected");
        LogInfo("Leaving HAL_UsbCheckDriver()");
        return HAL_OK;
    }
    LogInfo("HAL_UsbCheckDriver: Incompatible driver detected");
    ReportIncompatibleDriver(text, camera->secondText ? camera->secondText.get() : nullptr);
    LogInfo("Leaving HAL_UsbCheckDriver()");
    return HAL_STATUS_DRIVER_INCOMPATIBLE;
}
