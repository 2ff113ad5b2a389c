// The USB interface module: device lists from the host controller's cameras in the HAL, and the
// HAL's camera arrival and removal notices.
#include "gentl/src/gentl/interfaceusb.h"

#include <cstdlib>
#include <cstring>
#include <locale>
#include <string>

#include "gentl/src/gentl/deviceusb.h"
#include "gentl/src/gentl/devicekdxusb.h"
#include "gentl/src/gentl/deviceusbbasic.h"
#include "gentl/src/gentl/errordata.h"
#include "gentl/src/gentl/messages.h"
#include "gentl/src/gentl/regifaceusb.h"
#include "gentl/src/gentl/translater.h"
#include "gentl/src/logging/Logger.h"
#include "hal/include/HalStatus.h"

namespace GenTL {
namespace {

using DeviceList = std::vector<std::shared_ptr<Device>>;

constexpr const char* kDescription = "SFNC_GenTLInterface_Usb3_Version_1_0_0_Schema_1_1.xml";
constexpr uint32_t kCameraCapacity = 100;  // camera records asked of the HAL per array

void Trace(const std::string& text) { Log(GetLogger(0), LogPriority::Debug, 0, text); }

// Empties the list, last device first.
void FreeUsbCameras(DeviceList& list) {
    Trace("EnumerateUsbCameras(): Entering FreeUsbCameras()");
    while (!list.empty()) {
        Trace(std::string("Removing device ") + list.back()->GetID() + " from list");
        list.pop_back();
    }
    Trace("Leaving FreeUsbCameras()");
}

// Builds a device module for each camera record of the host controller into the first list.
// Returns the status of the HAL's camera listing; when it failed, both lists are empty.
uint32_t EnumerateUsbCameras(DeviceList& first, DeviceList& second, UsbInterfaceInfo* entry, const UsbHal& hal) {
    Trace("Entering EnumerateUsbCameras()");
    first.clear();
    second.clear();
    UsbCameraInfo* cameras[kCameraCapacity] = {};
    UsbCameraInfo* secondCameras[kCameraCapacity] = {};
    uint32_t count = kCameraCapacity;
    uint32_t secondCount = kCameraCapacity;
    const uint32_t status = hal.getCamerasFromInterface(entry, cameras, &count, secondCameras, &secondCount);
    if (status != HAL_OK) {
        return status;
    }
    count = count < kCameraCapacity ? count : kCameraCapacity;
    secondCount = secondCount < kCameraCapacity ? secondCount : kCameraCapacity;
    Trace("Compatible devices detected = " + std::to_string(count));
    for (uint32_t i = 0; i < count; ++i) {
        UsbCameraInfo* camera = cameras[i];
        std::string advice;
        const uint32_t driver = hal.checkDriver(camera, &advice);
        std::shared_ptr<Device> device;
        if (driver == HAL_OK || driver == HAL_NOT_SUPPORTED) {
            Trace("Device driver is compatible");
            uint8_t answers = 0;
            if (hal.readRegisterZero(camera, &answers) == HAL_OK && answers != 0) {
                Trace("Device is U3V");
                auto u3v = std::make_shared<DeviceUsb>(camera);
                u3v->SetIsU3V(1);
                device = std::move(u3v);
            } else {
                Trace("Device is KDX USB3");
                auto kdx = std::make_shared<DeviceKdxUsb>(camera);
                kdx->SetIsU3V(0);
                device = std::move(kdx);
            }
        } else {
            Trace("Device driver is not compatible");
            device = std::make_shared<DeviceUsbBasic>(camera);
            device->SetIsDriverCompatible(0);
        }
        first.push_back(std::move(device));
    }
    Trace("Incompatible devices detected = " + std::to_string(secondCount));
    // The HAL lists every camera in the first array; a record it put into the second one is
    // released, as no device module takes it over.
    for (uint32_t i = 0; i < secondCount; ++i) {
        hal.freeCamera(secondCameras[i]);
    }
    Trace("Leaving EnumerateUsbCameras()");
    return HAL_OK;
}

// True when every device of the earlier list is found (by ID, transport-layer type and display
// name) in the new one and both have the same size.
bool AreDeviceListsEqual(const DeviceList& before, const DeviceList& after) {
    Trace("Entering AreDeviceListsEqual()");
    if (before.size() != after.size()) {
        Trace("AreDeviceListsEqual(): deviceList1.size() != deviceList2.size()");
        Trace("Leaving AreDeviceListsEqual()");
        return false;
    }
    Trace("AreDeviceListsEqual(): Device lists sizes are equal");
    bool equal = true;
    for (const auto& old : before) {
        bool found = false;
        for (const auto& fresh : after) {
            if (std::strcmp(old->GetID(), fresh->GetID()) == 0 &&
                std::strcmp(old->GetTLType(), fresh->GetTLType()) == 0 &&
                std::strcmp(old->GetDisplayName(), fresh->GetDisplayName()) == 0) {
                Trace("AreDeviceListsEqual(): matching device found");
                found = true;
            }
        }
        if (!found) {
            Trace("AreDeviceListsEqual(): No devices match");
            equal = false;
        }
    }
    Trace("Leaving AreDeviceListsEqual()");
    return equal;
}

void UsbInterfaceBusCallback(HALBusEvent event, void* context, HALInterfaceType, uint32_t a, uint32_t b, uint64_t c,
                             uint32_t d, std::string instanceId, std::string controllerId) {
    static_cast<InterfaceUsb*>(context)->HandleBusEvent(event, a, b, c, d, instanceId, controllerId);
}

}  // namespace

// ---- Construction ---------------------------------------------------------------------------------

InterfaceUsb::InterfaceUsb(const std::string& id, const std::string& displayName, const std::string& tlType,
                           UsbInterfaceInfo* halInterface)
    : Interface(id, displayName, tlType), hal_(GetUsbHal()), halInterface_(halInterface) {
    Trace("Entering InterfaceUsb::InterfaceUsb()");
    xmlData_ = XmlData(kDescription);
    Trace("Leaving InterfaceUsb::InterfaceUsb()");
}

InterfaceUsb::~InterfaceUsb() {
    Trace("Destructor InterfaceUsb::~InterfaceUsb() Called");
    // The HAL must not call this interface once it is gone: end the event and its registration.
    ShutdownEvents();
    if (halEventRegistration_ != nullptr) {
        hal_.closeInterface(halEventRegistration_);
        halEventRegistration_ = nullptr;
    }
    DeviceList first;
    DeviceList second;
    ReplaceDeviceLists(first, second);
    FreeUsbCameras(first);
    FreeUsbCameras(second);
    hal_.freeInterface(halInterface_);
}

// ---- Open and close -------------------------------------------------------------------------------

int32_t InterfaceUsb::Open() {
    Trace("Entering InterfaceUsb::Open()");
    auto self = std::static_pointer_cast<InterfaceUsb>(shared_from_this());
    // The earlier space (an Open while open) saves its settings as it goes.
    ReplaceRegisters(std::make_shared<UsbIfaceRegisters>(std::move(self)));
    Trace("Leaving InterfaceUsb::Open()");
    return Interface::Open();
}

int32_t InterfaceUsb::Close() {
    Trace("Entering InterfaceUsb::Close()");
    ReplaceRegisters(nullptr);
    Trace("Leaving InterfaceUsb::Close()");
    return Interface::Close();
}

// ---- Device lists ---------------------------------------------------------------------------------

int32_t InterfaceUsb::UpdateDeviceList(bool8_t* pbChanged, uint64_t) {
    Trace("Entering InterfaceUsb::UpdateDeviceList()");
    if (pbChanged == nullptr) {
        Log(GetLogger(0), LogPriority::Warn, 0, "Leaving InterfaceUsb::UpdateDeviceList(). pbChanged == NULL");
        return GC_ERR_INVALID_PARAMETER;
    }
    // A controller that cannot be refreshed or whose cameras cannot be listed is no news about the
    // cameras: the lists stay as they were and the failure is answered.
    const auto failed = [](uint32_t status) {
        const int32_t code = TranslateHalError(status);
        Trace("Leaving InterfaceUsb::UpdateDeviceList(). Error code = " + std::to_string(code));
        return code;
    };
    DeviceList before = GetDevices();
    Trace("Updating USB devices");
    const uint32_t refreshed = hal_.getCameraList(halInterface_);
    if (refreshed != HAL_OK) {
        return failed(refreshed);
    }
    DeviceList first;
    DeviceList second;
    const uint32_t listed = EnumerateUsbCameras(first, second, halInterface_, hal_);
    if (listed != HAL_OK) {
        return failed(listed);
    }
    *pbChanged = AreDeviceListsEqual(before, first) ? 0 : 1;

    // The notification thread matches removals against this table, never against the devices.
    std::vector<CameraIds> firstIds;
    std::vector<CameraIds> secondIds;
    for (const auto* list : {&first, &second}) {
        auto& ids = list == &first ? firstIds : secondIds;
        for (const auto& device : *list) {
            auto* usb = static_cast<DeviceUsb*>(device.get());
            ids.emplace_back(device->GetID(), usb->GetDeviceInstanceId());
        }
    }
    ReplaceDeviceLists(first, second);  // first and second now hold the earlier lists
    {
        std::lock_guard<std::mutex> lock(cameraMutex_);
        firstCameras_.swap(firstIds);
        secondCameras_.swap(secondIds);
    }
    FreeUsbCameras(before);
    first.clear();
    second.clear();
    Trace("Leaving InterfaceUsb::UpdateDeviceList()");
    return GC_ERR_SUCCESS;
}

int32_t InterfaceUsb::SendActionCommand(uint32_t, uint32_t, uint32_t, uint64_t, uint32_t* piResultSize,
                                        GCActionCommandResult*) {
    if (piResultSize != nullptr) {
        *piResultSize = 0;
    }
    return GC_ERR_SUCCESS;
}

// ---- Arrival and removal ----------------------------------------------------------------------------

int32_t InterfaceUsb::RegisterHalEvents() {
    UsbBusEventHandle* registration = nullptr;
    const uint32_t status = hal_.openInterface(&registration, &UsbInterfaceBusCallback, this);
    if (status != HAL_OK) {
        return TranslateHalError(status);
    }
    halEventRegistration_ = registration;
    return GC_ERR_SUCCESS;
}

int32_t InterfaceUsb::DeRegisterHalEvents() {
    if (halEventRegistration_ == nullptr) {
        return TranslateHalError(HAL_INVALID_ARGUMENT);
    }
    const uint32_t status = hal_.closeInterface(halEventRegistration_);
    if (status != HAL_OK) {
        // The HAL keeps the registration; a later call tries again.
        return TranslateHalError(status);
    }
    halEventRegistration_ = nullptr;
    return GC_ERR_SUCCESS;
}

void InterfaceUsb::HandleBusEvent(uint32_t event, uint32_t a, uint32_t b, uint64_t c, uint32_t d,
                                  const std::string& instanceId, const std::string& controllerId) {
    if (event == HAL_BUS_EVENT_ARRIVAL) {
        if (controllerId == id_) {
            PushArrivalRemovalEvent(event, a, b, d, c);
        }
        return;
    }
    if (event != HAL_BUS_EVENT_REMOVAL) {
        return;
    }
    std::string upper(instanceId);
    const std::locale locale;
    for (char& ch : upper) {
        ch = std::toupper(ch, locale);
    }
    std::vector<std::string> removed;
    {
        std::lock_guard<std::mutex> lock(cameraMutex_);
        for (const auto* table : {&firstCameras_, &secondCameras_}) {
            for (const CameraIds& ids : *table) {
                if (ids.second == upper) {
                    removed.push_back(ids.first);
                    break;
                }
            }
        }
    }
    for (const std::string& deviceId : removed) {
        // The ID's leading decimal number as a C int (atoi's reading, without its overflow), widened
        // with its sign.
        const int32_t number = static_cast<int32_t>(std::strtol(deviceId.c_str(), nullptr, 10));
        PushArrivalRemovalEvent(event, a, b, d, static_cast<uint64_t>(static_cast<int64_t>(number)));
    }
}

}  // namespace GenTL
