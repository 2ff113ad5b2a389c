// The interface register space common to every transport.
#include "gentl/src/gentl/regiface.h"

#include <cstring>
#include <string>

#include "gentl/src/gentl/device.h"
#include "gentl/src/gentl/errordata.h"
#include "gentl/src/gentl/infoutils.h"
#include "gentl/src/gentl/interface.h"
#include "gentl/src/gentl/messages.h"
#include "gentl/src/logging/Logger.h"

namespace GenTL {

// Answers an interface's own port from the interface object and from one device in its list. Read
// first handles the registers that need no device, then looks up the device named by the saved
// selector and answers for it. Write accepts the selector alone and checks it against the current
// device count before storing it. The selector is kept in the settings map, loaded here and saved
// by the destructor, so a stored value may no longer match the list and is looked up afresh on
// each read that needs a device.
IfaceRegisters::IfaceRegisters(std::shared_ptr<Interface> owner) : interface_(std::move(owner)) {
    SettingsMap loaded;
    SettingsArchive::Interface().Load(loaded);
    settings_ = FromSettingsMap<IfaceRegisterSpace>(loaded);
}

// Members are destroyed after this body, so the interface is still held while the settings are
// saved.
IfaceRegisters::~IfaceRegisters() { SettingsArchive::Interface().Save(ToSettingsMap(settings_)); }

uint32_t IfaceRegisters::GetDeviceSelector() const {
    // Uses find because the method is const and a lookup must not add an entry. A missing
    // selector, or one of another kind, counts as 0, the first device.
    const auto found = settings_.find(kIfaceDeviceSelector);
    if (found == settings_.end()) {
        return 0;
    }
    const uint64_t* value = boost::get<uint64_t>(&found->second);
    return value != nullptr ? static_cast<uint32_t>(*value) : 0;
}

int32_t IfaceRegisters::Read(uint64_t iAddress, void* pBuffer, size_t* piSize) {
    constexpr const char* kFunction = "GenTL::IfaceRegisters::Read";
    if (piSize == nullptr) {
        return GENTL_ERROR(GC_ERR_INVALID_PARAMETER, MsgInvalidParameterNull("size_t* piSize"), kFunction);
    }
    if (pBuffer == nullptr) {
        return GENTL_ERROR(GC_ERR_INVALID_PARAMETER, MsgInvalidParameterNull("void *pBuffer"), kFunction);
    }
    // These registers are answered before any device is looked up, so they work with an empty list
    // too.
    switch (iAddress) {
        case kIfaceRegInterfaceId:
            return InfoUtils::SetInfoBuffer(std::string(interface_->GetID()), pBuffer, piSize);
        case kIfaceRegDisplayName:
            return InfoUtils::SetInfoBuffer(std::string(interface_->GetDisplayName()), pBuffer, piSize);
        case kIfaceRegTlType:
            return InfoUtils::SetInfoBuffer(std::string(interface_->GetTLType()), pBuffer, piSize);
        case kIfaceRegDevicePresent:
            return InfoUtils::SetInfoBuffer(static_cast<bool8_t>(interface_->GetDeviceCount() != 0 ? 1 : 0), pBuffer,
                                            piSize);
        case kIfaceRegDeviceCount:
            return InfoUtils::SetInfoBuffer(static_cast<uint32_t>(interface_->GetDeviceCount()), pBuffer, piSize);
        case XmlData::kXmlAddress: {
            const XmlData& xml = interface_->GetXmlData();
            // The directory doubles as the failure sign: when it holds kPathNotFound the read ends
            // with GC_ERR_NO_DATA, before the text is used.
            if (xml.GetDirectory() == XmlData::kPathNotFound) {
                return GENTL_ERROR(GC_ERR_NO_DATA, xml.GetFileName() + Translate(" file path not found"), kFunction);
            }
            const std::string& text = xml.GetXmlText();
            // One byte more than the text, for its closing zero: a text of 1000 characters needs a
            // size of 1001. A smaller buffer gets an error and no partial text.
            const size_t needed = text.size() + 1;
            if (*piSize < needed) {
                return GENTL_ERROR(GC_ERR_INVALID_BUFFER,
                                   MsgInvalidParameterExpectedGreater("size_t *piSize", static_cast<uint32_t>(*piSize),
                                                                      static_cast<uint32_t>(needed)),
                                   kFunction);
            }
            std::memcpy(pBuffer, text.c_str(), needed);
            GENTL_LOG_TRACE(LogPriority::Debug, kFunction);
            return GC_ERR_SUCCESS;
        }
        default:
            break;
    }

    // Decides which error is returned when there is no device. With an empty list, address 4104
    // gives GC_ERR_INVALID_PARAMETER because the register exists but has no device behind it,
    // while address 7 gives GC_ERR_INVALID_ADDRESS.
    const bool selectedDeviceRegister = iAddress == kIfaceRegDeviceSelector || iAddress == kIfaceRegDeviceId ||
                                        iAddress == kIfaceRegDeviceVendor || iAddress == kIfaceRegDeviceModel ||
                                        iAddress == kIfaceRegDeviceAccessStatus;
    const uint32_t selector = GetDeviceSelector();
    // The shared pointer keeps the device alive until the answer is copied. The lookup can come
    // back empty even for a selector that Write accepted, because the list may have shrunk since
    // or the value may come from the archive.
    const std::shared_ptr<Device> device = interface_->GetDeviceAt(selector);
    if (!device) {
        if (selectedDeviceRegister) {
            return GENTL_ERROR(GC_ERR_INVALID_PARAMETER,
                               MsgInvalidParameterValue("No devices connected to interface uint32_t devIndex", selector),
                               kFunction);
        }
        return GENTL_ERROR(GC_ERR_INVALID_ADDRESS, Translate("Invalid input address"), kFunction);
    }
    switch (iAddress) {
        case kIfaceRegDeviceSelector:
            // The selector is written as 8 bytes; a read of 8 bytes gets all of them.
            if (*piSize >= sizeof(uint64_t)) {
                return InfoUtils::SetInfoBuffer(static_cast<uint64_t>(selector), pBuffer, piSize);
            }
            return InfoUtils::SetInfoBuffer(selector, pBuffer, piSize);
        case kIfaceRegDeviceId:
            return InfoUtils::SetInfoBuffer(std::string(device->GetID()), pBuffer, piSize);
        case kIfaceRegDeviceVendor:
            return InfoUtils::SetInfoBuffer(std::string(device->GetVendor()), pBuffer, piSize);
        case kIfaceRegDeviceModel:
            return InfoUtils::SetInfoBuffer(std::string(device->GetModel()), pBuffer, piSize);
        case kIfaceRegDeviceAccessStatus:
            return InfoUtils::SetInfoBuffer(static_cast<uint32_t>(device->GetDeviceAccessStatus()), pBuffer, piSize);
        default:
            return GENTL_ERROR(GC_ERR_INVALID_ADDRESS, Translate("Invalid input address"), kFunction);
    }
}

int32_t IfaceRegisters::Write(uint64_t iAddress, const void* pBuffer, size_t* piSize) {
    constexpr const char* kFunction = "GenTL::IfaceRegisters::Write";
    if (piSize == nullptr) {
        return GENTL_ERROR(GC_ERR_INVALID_PARAMETER, MsgInvalidParameterNull("size_t* piSize"), kFunction);
    }
    if (pBuffer == nullptr) {
        return GENTL_ERROR(GC_ERR_INVALID_PARAMETER, MsgInvalidParameterNull("const void* pBuffer"), kFunction);
    }
    // The selector is the only writable register here; every other address is refused before the
    // buffer is looked at.
    if (iAddress != kIfaceRegDeviceSelector) {
        return GENTL_ERROR(GC_ERR_INVALID_ADDRESS,
                           MsgInvalidEnumExpectedEqual("uint64_t iAddress", static_cast<uint32_t>(iAddress), 5120),
                           kFunction);
    }
    // The whole 64-bit value is required, although reads use only its low half. A four-byte write
    // is refused.
    if (*piSize < sizeof(uint64_t)) {
        return GENTL_ERROR(GC_ERR_INVALID_BUFFER,
                           MsgInvalidParameterExpectedGreater("size_t *piSize", static_cast<uint32_t>(*piSize), 8),
                           kFunction);
    }
    uint64_t value = 0;
    std::memcpy(&value, pBuffer, sizeof value);
    const size_t count = interface_->GetDeviceCount();
    // The selector counts from 0: with two devices 0 and 1 pass and 2 is refused, and with none
    // every value is refused. The comparison uses all 64 bits; cut to 32 first, 0x100000000 would
    // pass as device 0.
    if (value >= count) {
        return GENTL_ERROR(GC_ERR_INVALID_PARAMETER,
                           MsgInvalidParameterExpectedLess("uint64_t* pUint64t", static_cast<uint32_t>(value),
                                                           static_cast<uint32_t>(count)),
                           kFunction);
    }
    // Kept as uint64_t, the type GetDeviceSelector looks for. A refused write returns earlier, so
    // the previous selection stays in force.
    settings_[kIfaceDeviceSelector] = value;
    GENTL_LOG_TRACE(LogPriority::Debug, kFunction);
    return GC_ERR_SUCCESS;
}

}  // namespace GenTL
