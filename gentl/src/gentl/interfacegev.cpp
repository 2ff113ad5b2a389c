// The GigE interface module: device lists from the HAL's camera list, arrival and removal
// notices, action commands, power over Ethernet and automatic address correction.
#include "gentl/src/gentl/interfacegev.h"

#include <cctype>
#include <cstring>
#include <new>
#include <string>

#include "gentl/src/gentl/devicegev.h"
#include "gentl/src/gentl/devicegevbasic.h"
#include "gentl/src/gentl/errordata.h"
#include "gentl/src/gentl/messages.h"
#include "gentl/src/gentl/regifacegev.h"
#include "gentl/src/gentl/translater.h"
#include "gentl/src/logging/Logger.h"
#include "hal/include/Hal.h"

namespace GenTL {
namespace {

constexpr const char* kDescription = "SFNC_GenTLInterface_GigE_Version_1_0_0_Schema_1_1.xml";
constexpr uint32_t kCameraCapacity = HAL_GIGE_MAX_CAMERAS_PER_INTERFACE;  // camera handles asked of the HAL per array
constexpr uint32_t kPoePort = 0;

// The factory in the real HAL set. Both branches hand the camera handle to the new module, so
// GetGigECameras frees a handle itself only when no module comes back.
std::shared_ptr<Device> CreateHalDevice(uint64_t camera, bool basic) {
    if (basic) {
        return std::make_shared<DeviceGevBasic>(camera);
    }
    return std::make_shared<DeviceGev>(camera);
}

// The entries are positional and must follow the member order of InterfaceHal. Neighbours such as
// HAL_GigEPowerOn and HAL_GigEPowerOff share a signature, so swapping them would still compile and
// switch the wrong way.
const InterfaceHal kRealHal = {
    &HAL_Init,
    &HAL_Deinit,
    &HAL_GigEInitSockets,
    &HAL_GigECleanupSockets,
    &HAL_GigEGetInterfaces,
    &HAL_GigEFreeInterface,
    &HAL_GigEGetInterfaceName,
    &HAL_GigEGetInterfaceAddress,
    &HAL_GigEGetCamerasFromInterface,
    &HAL_GigECheckCameraDriver,
    &HAL_GigEGetSubnetFlag,
    &HAL_GigEGetUpdaterFlag,
    &HAL_GigEFreeCamera,
    &CreateHalDevice,
    &HAL_GigEOpenInterface,
    &HAL_GigECloseInterface,
    &HAL_GigEGetHostControlDevices,
    &HAL_GigEFreeHostControlDevice,
    &HAL_GigEPowerOn,
    &HAL_GigEPowerOff,
    &HAL_GigEGetPowerStatus,
    &HAL_GigEActionCommand,
    &HAL_GigEAutoForceIp,
};

// Interfaces bind a reference to the set in their constructor, so exchanging this pointer later
// leaves existing ones on their earlier set.
std::atomic<const InterfaceHal*> g_hal{&kRealHal};

// The value the HAL gives a camera's serial number in its bus events: the leading decimal digits
// of the text, all ones when they do not fit in 64 bits.
uint64_t SerialValue(const char* text) {
    // Text without a leading digit gives 0, and anything after the leading digits is ignored:
    // "12AB" gives 12.
    uint64_t value = 0;
    // The cast matters because std::isdigit is undefined for negative char values. The terminating
    // zero is not a digit, so it ends the loop.
    for (size_t i = 0; std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
        // Tests before multiplying whether value * 10 + digit still fits. With value
        // 1844674407370955161, digit 5 passes and gives exactly 2^64 - 1, while digit 6 lowers the
        // limit to 1844674407370955160 and returns all ones.
        if (value > (~uint64_t{0} - digit) / 10) {
            return ~uint64_t{0};
        }
        value = value * 10 + digit;
    }
    return value;
}

// The ID as an unsigned decimal 32-bit number; false when it is anything else.
bool ParseSerial32(const char* text, uint32_t* serial) {
    uint64_t value = 0;
    size_t i = 0;
    for (; std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        value = value * 10 + static_cast<uint64_t>(text[i] - '0');
        // Checked after each digit, so value is at most 32 bits wide before the next
        // multiplication and the 64-bit sum cannot wrap. "4294967295" is accepted, "4294967296" is
        // not.
        if (value > 0xFFFFFFFFull) {
            return false;
        }
    }
    // Rejects empty text, text that does not start with a digit and text with a tail such as
    // "123A". The output is written only on success; leading zeros are accepted.
    if (i == 0 || text[i] != '\0') {
        return false;
    }
    *serial = static_cast<uint32_t>(value);
    return true;
}

std::string DottedAddress(uint32_t address) {
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
           std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

// Empties the list, last device first.
void FreeGigECameras(std::vector<std::shared_ptr<Device>>& list) {
    // Popping from the back fixes the order of release. Each pop drops only this list's reference,
    // so a module that is also held elsewhere lives on.
    while (!list.empty()) {
        Log(GetLogger(0), LogPriority::Debug, 0, std::string("Removing device ") + list.back()->GetID() + " from list");
        list.pop_back();
    }
    Log(GetLogger(0), LogPriority::Debug, 0, "Leaving FreeGigECameras()");
}

// Same devices by ID, camera address and control port, in any order.
bool AreGigEDeviceListsEqual(const std::vector<std::shared_ptr<Device>>& before,
                             const std::vector<std::shared_ptr<Device>>& after) {
    if (before.size() != after.size()) {
        return false;
    }
    const auto same = [](const Device& a, const Device& b) {
        if (std::strcmp(a.GetID(), b.GetID()) != 0) {
            return false;
        }
        const auto* gevA = dynamic_cast<const DeviceGev*>(&a);
        const auto* gevB = dynamic_cast<const DeviceGev*>(&b);
        // When neither module is a DeviceGev both pointers are null and the matching ID decides;
        // when just one is, the devices differ.
        if (gevA == nullptr || gevB == nullptr) {
            return gevA == gevB;
        }
        // A camera that kept its ID but moved to another address or control port counts as a
        // change.
        return gevA->GetIPAddress() == gevB->GetIPAddress() && gevA->GetControlPort() == gevB->GetControlPort();
    };
    for (const auto& old : before) {
        bool found = false;
        for (const auto& fresh : after) {
            if (same(*old, *fresh)) {
                found = true;
                break;
            }
        }
        if (!found) {
            return false;
        }
    }
    return true;
}

// The context is the InterfaceGev pointer that RegisterHalEvents passed as this, so the cast must
// name exactly that class. It is a plain pointer that keeps nothing alive, which is why the
// registration has to be closed before the interface goes.
void GevInterfaceBusCallback(HALBusEvent event, void* context, HALInterfaceType, uint64_t serial, uint32_t value1,
                             uint32_t value2, uint32_t value3, const char* interfaceText) {
    static_cast<InterfaceGev*>(context)->HandleBusEvent(event, serial, value1, value2, value3, interfaceText);
}

}  // namespace

const InterfaceHal& RealInterfaceHal() { return kRealHal; }

const InterfaceHal& GetInterfaceHal() { return *g_hal.load(); }

// The exchange installs the new set and fetches the earlier one in one step. Nested scopes must
// end in reverse order to restore correctly, and the set must outlive every interface built under
// it, since those keep a reference to it.
ScopedInterfaceHal::ScopedInterfaceHal(const InterfaceHal& hal) : previous_(g_hal.exchange(&hal)) {}

ScopedInterfaceHal::~ScopedInterfaceHal() { g_hal.store(previous_); }

// ---- Construction ---------------------------------------------------------------------------------

InterfaceGev::InterfaceGev(const std::string& id, const std::string& displayName, const std::string& tlType,
                           GigEInterfaceEntry* halInterface)
    : Interface(id, displayName, tlType), hal_(GetInterfaceHal()), halInterface_(halInterface) {
    Log(GetLogger(0), LogPriority::Debug, 0, "Entering InterfaceGev::InterfaceGev()");
    xmlData_ = XmlData(kDescription);
    uint32_t address = 0;
    uint32_t mask = 0;
    uint64_t mac = 0;
    // Must come before the search below, which compares against macAddress_. On failure the
    // address, mask and hardware address stay 0.
    if (hal_.getInterfaceAddress(halInterface_, &address, &mask, &mac) == HAL_OK) {
        ipAddress_ = address;
        subnetMask_ = mask;
        macAddress_ = mac;
    }

    // The adapter's power-over-Ethernet controller, found by its hardware address.
    std::vector<HALPoeAdapter_Data_t*> adapters;
    if (hal_.getHostControlDevices(&adapters) == HAL_OK) {
        for (HALPoeAdapter_Data_t* adapter : adapters) {
            uint64_t adapterMac = 0;
            for (int i = 0; i < 6; ++i) {
                // Puts the first byte lowest, the same layout as macAddress_: 00:11:22:33:44:55
                // becomes 0x554433221100.
                adapterMac |= uint64_t{adapter->macAddress[i]} << (8 * i);
            }
            // The first match is kept and freed in the destructor. Every other record, a second
            // match included, is freed at once because nothing else would release it.
            if (poeAdapter_ == nullptr && adapterMac == macAddress_) {
                poeAdapter_ = adapter;
            } else {
                hal_.freeHostControlDevice(adapter);
            }
        }
    }
    Log(GetLogger(0), LogPriority::Debug, 0, "Leaving InterfaceGev::InterfaceGev()");
}

InterfaceGev::~InterfaceGev() {
    // The HAL must not call this interface once it is gone: end the event and its registration.
    ShutdownEvents();
    // Catches a registration still in place after ShutdownEvents, which does nothing when no event
    // handle is registered, for instance after a direct call of RegisterHalEvents.
    if (halEventRegistration_ != nullptr) {
        hal_.closeInterface(halEventRegistration_);
        halEventRegistration_ = nullptr;
    }
    std::vector<std::shared_ptr<Device>> first;
    std::vector<std::shared_ptr<Device>> second;
    // Swaps in empty lists, so first and second receive the held modules and release them outside
    // the state lock, before the adapter record is freed.
    ReplaceDeviceLists(first, second);
    FreeGigECameras(first);
    FreeGigECameras(second);
    if (halInterface_ != nullptr) {
        hal_.freeInterface(halInterface_);
    }
    if (poeAdapter_ != nullptr) {
        hal_.freeHostControlDevice(poeAdapter_);
    }
}

// ---- Open and close -------------------------------------------------------------------------------

int32_t InterfaceGev::Open() {
    // The register space gets a shared pointer to this interface while the interface holds the
    // register space. That cycle keeps an open interface alive until Close breaks it.
    auto self = std::static_pointer_cast<InterfaceGev>(shared_from_this());
    // The earlier space (an Open while open) saves its settings as it goes.
    ReplaceRegisters(std::make_shared<GevIfaceRegisters>(std::move(self)));
    return Interface::Open();
}

int32_t InterfaceGev::Close() {
    // The returned register space is dropped at the end of this statement, and its reference to
    // the interface goes with it. The caller therefore needs a shared pointer of its own for the
    // call below.
    ReplaceRegisters(nullptr);
    return Interface::Close();
}

// ---- Device lists ---------------------------------------------------------------------------------

uint32_t InterfaceGev::GetGigECameras(std::vector<std::shared_ptr<Device>>& first,
                                      std::vector<std::shared_ptr<Device>>& second) const {
    // Cleared before the HAL is asked, so a failed listing leaves both lists empty.
    first.clear();
    second.clear();
    uint64_t cameras[kCameraCapacity];
    uint64_t secondCameras[kCameraCapacity];
    // Each count goes in as the array's capacity and comes back as the number of cameras reported.
    uint32_t count = kCameraCapacity;
    uint32_t secondCount = kCameraCapacity;
    const uint32_t status = hal_.getCamerasFromInterface(cameras, &count, secondCameras, &secondCount, id_);
    if (status != HAL_OK) {
        Log(GetLogger(0), LogPriority::Debug, 0, "Error getting GigE cameras");
        return status;
    }
    const auto build = [this](const uint64_t* handles, uint32_t n, std::vector<std::shared_ptr<Device>>& list) {
        // Keeps the loop inside the array should the HAL report more cameras than it was given
        // room for.
        n = n < kCameraCapacity ? n : kCameraCapacity;
        for (uint32_t i = 0; i < n; ++i) {
            const uint64_t camera = handles[i];
            std::string advice;
            const uint32_t driver = hal_.checkCameraDriver(camera, &advice);
            // A driver check that the HAL does not support counts as compatible; any other failure
            // leads to a basic module.
            bool compatible = driver == HAL_OK || driver == HAL_NOT_SUPPORTED;
            bool wrongSubnet = false;
            bool updater = false;
            if (!compatible) {
                Log(GetLogger(0), LogPriority::Debug, 0, "Device driver is not compatible");
            } else {
                uint8_t flag = 0;
                // The two queries treat failure differently. A failed subnet query counts as the
                // right subnet, while a failed updater query below counts as updater mode. If both
                // fail, the camera gets a basic module marked as updater.
                wrongSubnet = hal_.getSubnetFlag(camera, &flag) == HAL_OK && flag != 0;
                if (!wrongSubnet) {
                    flag = 0;
                    updater = hal_.getUpdaterFlag(camera, &flag) != HAL_OK || flag != 0;
                }
            }
            std::shared_ptr<Device> device;
            try {
                // Any one of the three conditions selects the basic module; a full one needs a
                // compatible driver, the right subnet and a clear updater flag.
                device = hal_.createDevice(camera, !compatible || wrongSubnet || updater);
            } catch (const std::bad_alloc&) {
                device.reset();
            }
            // No module took over the handle, so it is freed here. The remaining cameras are still
            // built, and the list is one entry shorter.
            if (!device) {
                GENTL_ERROR(GC_ERR_OUT_OF_MEMORY, MsgAllocateMemory("GenTL::DeviceGev"),
                            "GenTL::InterfaceGev::UpdateDeviceList");
                hal_.freeCamera(camera);
                continue;
            }
            // One condition is marked per device, in the order driver, subnet, updater. The later
            // queries were skipped once an earlier condition held, so their flags say nothing
            // then.
            if (!compatible) {
                device->SetIsDriverCompatible(0);
            } else if (wrongSubnet) {
                if (auto* gev = dynamic_cast<DeviceGev*>(device.get())) {
                    gev->SetIsWrongSubnet(1);
                }
            } else {
                device->SetIsUpdaterMode(updater ? 1 : 0);
            }
            list.push_back(std::move(device));
        }
    };
    build(cameras, count, first);
    build(secondCameras, secondCount, second);
    return HAL_OK;
}

int32_t InterfaceGev::UpdateDeviceList(bool8_t* pbChanged, uint64_t) {
    constexpr const char* kFunction = "GenTL::InterfaceGev::UpdateDeviceList";
    if (pbChanged == nullptr) {
        return GENTL_ERROR(GC_ERR_INVALID_PARAMETER, MsgInvalidParameterNull("bool8_t *pbChanged"), kFunction);
    }
    std::vector<std::shared_ptr<Device>> first;
    std::vector<std::shared_ptr<Device>> second;
    const uint32_t status = GetGigECameras(first, second);
    if (status != HAL_OK) {
        // The cameras could not be listed: that is no news about them, so the lists stay.
        *pbChanged = 0;
        const int32_t code = TranslateHalError(status);
        return GENTL_ERROR(code, Translate("Error getting GigE cameras"), kFunction);
    }
    // The copy shares the old modules, so they survive the pops below and are released when this
    // function returns, unless a device handle still holds them. Only the first list decides
    // *pbChanged, yet both lists are replaced on every successful call, even when nothing changed.
    const std::vector<std::shared_ptr<Device>> before = GetDevices();
    *pbChanged = AreGigEDeviceListsEqual(before, first) ? 0 : 1;
    ReplaceDeviceLists(first, second);  // first and second now hold the earlier lists
    FreeGigECameras(first);
    second.clear();
    GENTL_LOG_TRACE(LogPriority::Debug, kFunction);
    return GC_ERR_SUCCESS;
}

// ---- Action commands, power over Ethernet, address correction --------------------------------------

int32_t InterfaceGev::SendActionCommand(uint32_t iDeviceKey, uint32_t iGroupKey, uint32_t iGroupMask,
                                        uint64_t iActionTime, uint32_t* piResultSize,
                                        GCActionCommandResult* pResults) {
    constexpr const char* kFunction = "GenTL::InterfaceGev::SendActionCommand";
    // The adapter is chosen by its ID text, and the result count and array go straight to the HAL,
    // which fills them.
    const uint32_t status =
        hal_.actionCommand(id_, iDeviceKey, iGroupKey, iGroupMask, iActionTime, piResultSize, pResults);
    if (status != HAL_OK) {
        const int32_t code = TranslateHalError(status);
        return GENTL_ERROR(code, Translate("Error sending Action Command on ") + id_, kFunction);
    }
    GENTL_LOG_TRACE(LogPriority::Debug, kFunction);
    return GC_ERR_SUCCESS;
}

bool8_t InterfaceGev::IsPOESupported() const { return poeAdapter_ != nullptr ? 1 : 0; }

bool8_t InterfaceGev::GetPOEStatus() const {
    if (poeAdapter_ == nullptr) {
        return 0;
    }
    return hal_.getPowerStatus(poeAdapter_, kPoePort) ? 1 : 0;
}

int32_t InterfaceGev::SetPOEStatus(bool8_t on) {
    GENTL_LOG_TRACE(LogPriority::Info, "GenTL::InterfaceGev::SetPOEStatus");
    // Any nonzero value means on. A HAL failure is only translated and returned, without the error
    // record that SendActionCommand makes.
    const uint32_t status = on ? hal_.powerOn(poeAdapter_, kPoePort) : hal_.powerOff(poeAdapter_, kPoePort);
    return TranslateHalError(status);
}

void InterfaceGev::AutoForceIp() {
    constexpr const char* kFunction = "GenTL::InterfaceGev::AutoForceIp";
    std::vector<std::shared_ptr<Device>> first;
    std::vector<std::shared_ptr<Device>> second;
    // Builds temporary modules and leaves the interface's own lists alone. When the listing fails
    // both lists are empty and the loops do nothing.
    GetGigECameras(first, second);
    for (const auto* list : {&first, &second}) {
        for (const auto& device : *list) {
            const char* id = device->GetID();
            if (id[0] == '\0') {
                const auto* gev = dynamic_cast<const DeviceGev*>(device.get());
                const std::string text = Translate("Unable to force new IP to device with address ") +
                                         DottedAddress(gev != nullptr ? gev->GetIPAddress() : 0) +
                                         Translate(" due to missing serial number. Please manually correct the IP "
                                                   "Address of the associated network adapter.");
                Log(GetLogger(0), LogPriority::Error, 0, text);
                GENTL_ERROR(GC_ERR_INVALID_ID, text, kFunction);
                continue;
            }
            uint32_t serial = 0;
            // The whole ID must be a number here. SerialValue would read "123A" as 123, which
            // could be the serial of a different camera.
            if (!ParseSerial32(id, &serial)) {
                GENTL_ERROR(GC_ERR_INVALID_ID,
                            Translate("Unable to force new IP to device ") + id +
                                Translate(": its serial number is not a decimal number of 32 bits."),
                            kFunction);
                continue;
            }
            // Called for each camera with a usable serial, whatever its subnet flag says. A
            // failure is recorded and the loop goes on to the next device.
            const uint32_t status = hal_.autoForceIp(serial);
            if (status != HAL_OK) {
                const int32_t code = TranslateHalError(status);
                GENTL_ERROR(code, Translate("Error auto forcing IP for device serial ") + id, kFunction);
            }
        }
    }
    FreeGigECameras(first);
    FreeGigECameras(second);
}

// ---- Arrival and removal ----------------------------------------------------------------------------

int32_t InterfaceGev::RegisterHalEvents() {
    constexpr const char* kFunction = "GenTL::InterfaceGev::RegisterHalEvents";
    const uint32_t status = hal_.openInterface(&halEventRegistration_, &GevInterfaceBusCallback, this);
    if (status != HAL_OK) {
        // Cleared whatever the HAL wrote, so neither DeRegisterHalEvents nor the destructor closes
        // a registration that was never made.
        halEventRegistration_ = nullptr;
        GENTL_LOG_TRACE(LogPriority::Info, kFunction);
        return TranslateHalError(status);
    }
    GENTL_LOG_TRACE(LogPriority::Debug, kFunction);
    return GC_ERR_SUCCESS;
}

int32_t InterfaceGev::DeRegisterHalEvents() {
    constexpr const char* kFunction = "GenTL::InterfaceGev::DeRegisterHalEvents";
    if (halEventRegistration_ == nullptr) {
        GENTL_LOG_TRACE(LogPriority::Info, kFunction);
        return TranslateHalError(HAL_INVALID_ARGUMENT);
    }
    // The member is cleared before the call, so even when closing fails the destructor finds null
    // and does not close the same registration twice.
    GigEBusInfo* registration = halEventRegistration_;
    halEventRegistration_ = nullptr;  // the HAL has released it whatever it answers
    const uint32_t status = hal_.closeInterface(registration);
    if (status != HAL_OK) {
        GENTL_LOG_TRACE(LogPriority::Info, kFunction);
        return TranslateHalError(status);
    }
    GENTL_LOG_TRACE(LogPriority::Debug, kFunction);
    return GC_ERR_SUCCESS;
}

void InterfaceGev::HandleBusEvent(uint32_t event, uint64_t serial, uint32_t value1, uint32_t value2, uint32_t value3,
                                  const char* interfaceText) {
    if (event == HAL_BUS_EVENT_ARRIVAL) {
        // An arriving camera may not be in the device lists yet, so the adapter is recognised by
        // its ID text; a null text matches nothing.
        if (interfaceText != nullptr && std::strcmp(interfaceText, id_) == 0) {
            PushArrivalRemovalEvent(event, value1, value2, value3, serial);
        }
        return;
    }
    if (event != HAL_BUS_EVENT_REMOVAL) {
        return;
    }
    // A removal is matched by serial against the lists as last updated, not by the interface text.
    // A camera that never entered a list produces no notice.
    for (const bool second : {false, true}) {
        for (const std::string& id : GetDeviceIds(second)) {
            if (SerialValue(id.c_str()) == serial) {
                PushArrivalRemovalEvent(event, value1, value2, value3, serial);
                // Leaves only the inner loop, so there is at most one notice per list, and a
                // camera present in both lists is reported twice.
                break;
            }
        }
    }
}

}  // namespace GenTL
