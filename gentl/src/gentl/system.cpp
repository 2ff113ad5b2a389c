// The system module: HAL start and stop, the interface list and the TL operations on it.
#include "gentl/src/gentl/system.h"

#include <cstring>
#include <string>
#include <vector>

#include "gentl/src/gentl/errordata.h"
#include "gentl/src/gentl/handles.h"
#include "gentl/src/gentl/interface.h"
#include "gentl/src/gentl/interfacegev.h"
#include "gentl/src/gentl/interfaceusb.h"
#include "gentl/src/gentl/messages.h"
#include "gentl/src/gentl/translater.h"
#include "gentl/src/logging/Logger.h"

namespace GenTL {
namespace {

using InterfaceList = std::vector<std::shared_ptr<Interface>>;

constexpr uint32_t kGigEAdapterRoom = 20;            // adapter records asked of the HAL at first
constexpr uint32_t kMaxGigEAdapterRoom = 20u << 10;  // the most ever asked for in one listing
constexpr const char* kGigETlType = "GEV";
constexpr const char* kGigEDisplayName = "GEV Interface ";
constexpr uint32_t kUsbControllerRoom = 100;  // host-controller records asked of the HAL per listing
constexpr const char* kUsbTlType = "U3V";

// The interface made for the adapter named name, or null.
std::shared_ptr<InterfaceGev> FindGigEInterface(const InterfaceList& list, const std::string& name) {
    for (const auto& iface : list) {
        if (std::strcmp(iface->GetTLType(), kGigETlType) == 0 && name == iface->GetID()) {
            return std::dynamic_pointer_cast<InterfaceGev>(iface);
        }
    }
    return nullptr;
}

// The display name of an adapter at this position of the HAL's list: the position's number, or,
// when an interface listed before has that name already, the lowest number none has.
std::string GigEDisplayName(const InterfaceList& list, uint32_t position) {
    const auto taken = [&list](uint32_t number) {
        const std::string name = kGigEDisplayName + std::to_string(number);
        for (const auto& iface : list) {
            if (name == iface->GetDisplayName()) {
                return true;
            }
        }
        return false;
    };
    uint32_t number = position;
    if (taken(number)) {
        for (number = 0; taken(number); ++number) {
        }
    }
    return kGigEDisplayName + std::to_string(number);
}

// One listing of HAL interface records, with room for `room` of them at first. While the HAL has
// more records than the room, the ones it filled are released and it is asked again with twice
// the room, up to maxRoom. On any failure the trace is logged and the HAL status returned, with
// no record left to the caller.
template <class Record>
uint32_t ListHalRecords(std::vector<Record*>& records, uint32_t room, uint32_t maxRoom,
                        uint32_t (*list)(Record**, uint32_t*), uint32_t (*release)(Record*), const char* function) {
    for (;;) {
        records.assign(room, nullptr);
        uint32_t count = room;
        const uint32_t status = list(records.data(), &count);
        records.resize(count < room ? count : room);
        if (status == HAL_BUFFER_TOO_SMALL) {
            for (Record* record : records) {
                release(record);
            }
            records.clear();
            if (room <= maxRoom / 2) {
                room *= 2;
                continue;
            }
        }
        if (status != HAL_OK) {
            records.clear();
            GENTL_LOG_TRACE(LogPriority::Info, function);
        }
        return status;
    }
}

// Lists the GigE adapters, all of them however many the host has. In create mode every adapter
// with an IPv4 address becomes an interface at the end of the list; in refresh mode the interfaces
// already listed take the adapters' current address and mask, and an adapter that came since
// becomes a new interface at the end of the list, after every interface listed before, with a
// display name of its own (*added is set). Every record not handed to an interface is released.
int32_t EnumerateGigEInterfaces(InterfaceList& list, const InterfaceHal& hal, bool refresh, bool* added) {
    constexpr const char* kFunction = "GenTL::System::EnumerateGigEInterfaces";
    std::vector<GigEInterfaceEntry*> records;
    const uint32_t status =
        ListHalRecords(records, kGigEAdapterRoom, kMaxGigEAdapterRoom, hal.getInterfaces, hal.freeInterface, kFunction);
    if (status != HAL_OK) {
        return TranslateHalError(status);
    }
    const uint32_t count = static_cast<uint32_t>(records.size());
    for (uint32_t i = 0; i < count; ++i) {
        GigEInterfaceEntry* record = records[i];
        uint32_t address = 0;
        uint32_t mask = 0;
        uint64_t mac = 0;
        std::string name;
        if (hal.getInterfaceAddress(record, &address, &mask, &mac) != HAL_OK ||
            hal.getInterfaceName(record, &name) != HAL_OK) {
            hal.freeInterface(record);  // no usable IPv4 address: not a GigE Vision interface
            continue;
        }
        if (refresh) {
            if (const std::shared_ptr<InterfaceGev> known = FindGigEInterface(list, name)) {
                known->SetIPAddress(address);
                known->SetSubnetMask(mask);
                hal.freeInterface(record);
                continue;
            }
        }
        std::shared_ptr<Interface> created;
        try {
            const std::string displayName =
                refresh ? GigEDisplayName(list, i) : kGigEDisplayName + std::to_string(i);
            created = std::make_shared<InterfaceGev>(name, displayName, kGigETlType, record);
        } catch (...) {
            hal.freeInterface(record);
            for (uint32_t j = i + 1; j < count; ++j) {
                hal.freeInterface(records[j]);
            }
            throw;
        }
        // Interfaces listed before keep their indices.
        list.push_back(std::move(created));
        if (refresh) {
            *added = true;
        }
    }
    GENTL_LOG_TRACE(LogPriority::Info, kFunction);
    return TranslateHalError(status);
}

// Lists the USB host controllers: each becomes an interface at the end of the list, which takes
// over its record. Every record not handed to an interface is released.
int32_t EnumerateUsbInterfaces(InterfaceList& list, const UsbHal& hal) {
    constexpr const char* kFunction = "GenTL::System::EnumerateUsbInterfaces";
    std::vector<UsbInterfaceInfo*> records;
    const uint32_t status = ListHalRecords(records, kUsbControllerRoom, kUsbControllerRoom, hal.getInterfaces,
                                           hal.freeInterface, kFunction);
    if (status != HAL_OK) {
        return TranslateHalError(status);
    }
    const uint32_t count = static_cast<uint32_t>(records.size());
    for (uint32_t i = 0; i < count; ++i) {
        std::string name;
        hal.getInterfaceName(records[i], &name);
        std::shared_ptr<Interface> created;
        try {
            created = std::make_shared<InterfaceUsb>(name, "USB Interface " + std::to_string(i), kUsbTlType,
                                                     records[i]);
        } catch (...) {
            for (uint32_t j = i; j < count; ++j) {
                hal.freeInterface(records[j]);
            }
            throw;
        }
        list.push_back(std::move(created));
    }
    GENTL_LOG_TRACE(LogPriority::Info, kFunction);
    return GC_ERR_SUCCESS;
}

int32_t InitializeInterfaces(InterfaceList& list, const InterfaceHal& hal, const UsbHal& usbHal) {
    list.clear();
    bool added = false;
    int32_t result = EnumerateGigEInterfaces(list, hal, false, &added);
    if (result == GC_ERR_SUCCESS) {
        result = EnumerateUsbInterfaces(list, usbHal);
    }
    if (result == GC_ERR_SUCCESS) {
        GENTL_LOG_TRACE(LogPriority::Debug, "GenTL::System::InitializeInterfaces");
    }
    return result;
}

int32_t RefreshInterfaces(InterfaceList& list, const InterfaceHal& hal, bool* added) {
    const int32_t result = EnumerateGigEInterfaces(list, hal, true, added);
    if (result == GC_ERR_SUCCESS) {
        GENTL_LOG_TRACE(LogPriority::Debug, "GenTL::System::RefreshInterfaces");
    }
    return result;
}

// The index of the first interface with exactly this ID, or GC_ERR_INVALID_ID.
int32_t GetInterfaceIndex(const InterfaceList& list, const char* id) {
    for (size_t i = 0; i < list.size(); ++i) {
        if (std::strcmp(list[i]->GetID(), id) == 0) {
            return static_cast<int32_t>(i);
        }
    }
    return GC_ERR_INVALID_ID;
}

// Drops the interfaces from the last to the first; stops at one that is still held elsewhere.
int32_t CleanupInterfaces(InterfaceList& list) {
    while (!list.empty()) {
        if (list.back().use_count() > 1) {
            return GENTL_ERROR(GC_ERR_RESOURCE_IN_USE, Translate("Unable to close one of the interfaces."),
                               "GenTL::System::Close");
        }
        list.pop_back();
    }
    GENTL_LOG_TRACE(LogPriority::Debug, "GenTL::System::Close");
    return GC_ERR_SUCCESS;
}

int32_t NeedsOverload(const char* function) {
    return GENTL_ERROR(GC_ERR_NOT_IMPLEMENTED, MsgNeedsOverload(), function);
}

}  // namespace

System::System() : hal_(GetInterfaceHal()), usbHal_(GetUsbHal()) {
    if (hal_.initSockets() != HAL_OK) {
        const int32_t code = TranslateHalError(HAL_FAILED);
        GENTL_ERROR(code, Translate("Error initializing GigE library"), "GenTL::System::System");
    }
    hal_.init();
    interfaces_.clear();
}

System::~System() {
    // No HAL thread may call an interface once the HAL is stopped.
    for (const auto& iface : interfaces_) {
        iface->ShutdownEvents();
    }
    hal_.deinit();
    hal_.cleanupSockets();
    interfaces_.clear();
}

int32_t System::GetPortURL(char*, size_t*) { return NeedsOverload("GenTL::System::GetPortURL"); }
int32_t System::GetNumPortURLs(uint32_t*) { return NeedsOverload("GenTL::System::GetNumPortURLs"); }
int32_t System::GetPortURLInfo(uint32_t, URL_INFO_CMD, INFO_DATATYPE*, void*, size_t*) {
    return NeedsOverload("GenTL::System::GetPortURLInfo");
}
int32_t System::ReadPort(uint64_t, void*, size_t*) { return NeedsOverload("GenTL::System::ReadPort"); }
int32_t System::WritePort(uint64_t, const void*, size_t*) { return NeedsOverload("GenTL::System::WritePort"); }
int32_t System::GetPortInfo(PORT_INFO_CMD, INFO_DATATYPE*, void*, size_t*) {
    return NeedsOverload("GenTL::System::GetPortInfo");
}

int32_t System::Open() {
    GENTL_LOG_TRACE(LogPriority::Debug, "GenTL::System::Open");
    return GC_ERR_SUCCESS;
}

int32_t System::Close() { return CleanupInterfaces(interfaces_); }

int32_t System::GetNumInterfaces(uint32_t* piNumIfaces) {
    constexpr const char* kFunction = "GenTL::System::GetNumInterfaces";
    if (piNumIfaces == nullptr) {
        return GENTL_ERROR(GC_ERR_INVALID_PARAMETER, MsgInvalidParameterNull("uint32_t * piNumIfaces"), kFunction);
    }
    *piNumIfaces = static_cast<uint32_t>(interfaces_.size());
    GENTL_LOG_TRACE(LogPriority::Debug, kFunction);
    return GC_ERR_SUCCESS;
}

int32_t System::GetInterfaceID(uint32_t iIndex, char* sIfaceID, size_t* piSize) {
    constexpr const char* kFunction = "GenTL::System::GetInterfaceID";
    if (iIndex >= interfaces_.size()) {
        return GENTL_ERROR(GC_ERR_INVALID_PARAMETER,
                           MsgInvalidParameterExpectedLess("uint32_t iIndex", iIndex,
                                                           static_cast<uint32_t>(interfaces_.size())),
                           kFunction);
    }
    if (piSize == nullptr) {
        return GENTL_ERROR(GC_ERR_INVALID_PARAMETER, MsgInvalidParameterNull("size_t* piSize"), kFunction);
    }
    const char* id = interfaces_[iIndex]->GetID();
    const size_t needed = std::strlen(id) + 1;
    if (sIfaceID == nullptr) {
        *piSize = needed;
        GENTL_LOG_TRACE(LogPriority::Debug, kFunction);
        return GC_ERR_SUCCESS;
    }
    if (*piSize < needed) {
        return GENTL_ERROR(GC_ERR_INVALID_BUFFER,
                           MsgInvalidParameterExpectedGreater("size_t *piSize", static_cast<uint32_t>(*piSize),
                                                              static_cast<uint32_t>(needed)),
                           kFunction);
    }
    std::memcpy(sIfaceID, id, needed);
    *piSize = needed;
    GENTL_LOG_TRACE(LogPriority::Debug, kFunction);
    return GC_ERR_SUCCESS;
}

int32_t System::GetInterfaceInfo(const char* sIfaceID, INTERFACE_INFO_CMD iInfoCmd, INFO_DATATYPE* piType,
                                 void* pBuffer, size_t* piSize) {
    constexpr const char* kFunction = "GenTL::System::GetInterfaceInfo";
    if (sIfaceID == nullptr) {
        return GENTL_ERROR(GC_ERR_INVALID_PARAMETER, MsgInvalidParameterNull("const char *sIfaceID"), kFunction);
    }
    if (piType == nullptr) {
        return GENTL_ERROR(GC_ERR_INVALID_PARAMETER, MsgInvalidParameterNull("INFO_DATATYPE *piType"), kFunction);
    }
    const int32_t index = GetInterfaceIndex(interfaces_, sIfaceID);
    if (index < 0) {
        return GENTL_ERROR(index, MsgInterfaceFromId(sIfaceID), kFunction);
    }
    return interfaces_[static_cast<size_t>(index)]->GetInfo(iInfoCmd, piType, pBuffer, piSize);
}

int32_t System::OpenInterface(const char* sIfaceID, IF_HANDLE* phIface) {
    constexpr const char* kFunction = "GenTL::System::OpenInterface";
    if (sIfaceID == nullptr) {
        return GENTL_ERROR(GC_ERR_INVALID_PARAMETER, MsgInvalidParameterNull("const char *sIfaceID"), kFunction);
    }
    if (phIface == nullptr) {
        return GENTL_ERROR(GC_ERR_INVALID_PARAMETER, MsgInvalidParameterNull("IF_HANDLE *phIface"), kFunction);
    }
    const int32_t index = GetInterfaceIndex(interfaces_, sIfaceID);
    if (index < 0) {
        return GENTL_ERROR(index, MsgInterfaceFromId(sIfaceID), kFunction);
    }
    const std::shared_ptr<Interface>& iface = interfaces_[static_cast<size_t>(index)];
    const int32_t opened = iface->Open();
    if (opened != GC_ERR_SUCCESS) {
        return GENTL_ERROR(opened, Translate("Error opening interface index = ") + std::to_string(index), kFunction);
    }
    auto* handle = CreateHandle<InterfaceHandle>();
    handle->module = iface;
    *phIface = handle;
    GENTL_LOG_TRACE(LogPriority::Debug, kFunction);
    return GC_ERR_SUCCESS;
}

int32_t System::UpdateInterfaceList(bool8_t* pbChanged, uint64_t) {
    constexpr const char* kFunction = "GenTL::System::UpdateInterfaceList";
    if (pbChanged == nullptr) {
        return GENTL_ERROR(GC_ERR_INVALID_PARAMETER, MsgInvalidParameterNull("bool8_t *pbChanged"), kFunction);
    }
    *pbChanged = 0;
    if (interfaces_.empty()) {
        const int32_t result = InitializeInterfaces(interfaces_, hal_, usbHal_);
        if (result != GC_ERR_SUCCESS) {
            return GENTL_ERROR(result, Translate("Error initializing interfaces"), kFunction);
        }
        if (!interfaces_.empty()) {
            *pbChanged = 1;
        }
    } else {
        bool added = false;
        const int32_t result = RefreshInterfaces(interfaces_, hal_, &added);
        if (added) {
            *pbChanged = 1;
        }
        if (result != GC_ERR_SUCCESS) {
            return GENTL_ERROR(result, Translate("Error refreshing interfaces"), kFunction);
        }
    }
    GENTL_LOG_TRACE(LogPriority::Debug, kFunction);
    return GC_ERR_SUCCESS;
}

}  // namespace GenTL
