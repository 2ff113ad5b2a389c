// The register space of a GigE interface.
#include "gentl/src/gentl/regifacegev.h"

#include <cstring>

#include "gentl/src/gentl/devicegev.h"
#include "gentl/src/gentl/errordata.h"
#include "gentl/src/gentl/infoutils.h"
#include "gentl/src/gentl/interfacegev.h"
#include "gentl/src/gentl/messages.h"
#include "gentl/src/logging/Logger.h"

namespace GenTL {
namespace {

// Builds the refusal for a write that is shorter than its register. The size is cut to 32 bits for
// the message alone; callers compare the full size_t before they get here.
int32_t RefuseShort(size_t size, uint32_t needed, const char* function) {
    return GENTL_ERROR(GC_ERR_INVALID_BUFFER,
                       MsgInvalidParameterExpectedGreater("size_t *piSize", static_cast<uint32_t>(size), needed),
                       function);
}

}  // namespace

// The owner must not be null, because it is dereferenced to bind gev_. That reference stays valid
// through the shared pointer given to the base.
GevIfaceRegisters::GevIfaceRegisters(std::shared_ptr<InterfaceGev> owner)
    : IfaceRegisters(owner), gev_(*owner) {
    SettingsMap loaded;
    SettingsArchive::GevInterface().Load(loaded);
    settings_ = FromSettingsMap<GevIfaceRegisterSpace>(loaded);
}

// Write changes settings_ in memory only, so this is where new action settings reach the archive.
// The body runs before settings_ is destroyed.
GevIfaceRegisters::~GevIfaceRegisters() { SettingsArchive::GevInterface().Save(ToSettingsMap(settings_)); }

// Looks the key up with find, so asking for an unset key does not add an entry that the destructor
// would then save. A missing key gives 0, and so does a value held as another type, for which the
// pointer form of boost::get returns null instead of throwing.
uint64_t GevIfaceRegisters::Setting(GevIfaceRegisterSpace key) const {
    const auto found = settings_.find(key);
    if (found == settings_.end()) {
        return 0;
    }
    const uint64_t* value = boost::get<uint64_t>(&found->second);
    return value != nullptr ? *value : 0;
}

int32_t GevIfaceRegisters::Read(uint64_t iAddress, void* pBuffer, size_t* piSize) {
    constexpr const char* kFunction = "GenTL::GevIfaceRegisters::Read";
    if (piSize == nullptr) {
        return GENTL_ERROR(GC_ERR_INVALID_PARAMETER, MsgInvalidParameterNull("size_t* piSize"), kFunction);
    }
    if (pBuffer == nullptr) {
        return GENTL_ERROR(GC_ERR_INVALID_PARAMETER, MsgInvalidParameterNull("void* pBuffer"), kFunction);
    }
    // These registers do not depend on the selected device, so they are answered before the device
    // lookup and stay readable when no device is connected.
    switch (iAddress) {
        case kGevIfaceRegIpAddress:
            return InfoUtils::SetInfoBuffer(gev_.GetIPAddress(), pBuffer, piSize);
        case kGevIfaceRegSubnetMask:
            return InfoUtils::SetInfoBuffer(gev_.GetSubnetMask(), pBuffer, piSize);
        case kGevIfaceRegGateway:
            return InfoUtils::SetInfoBuffer(uint32_t{0}, pBuffer, piSize);
        case kGevIfaceRegMacAddress:
            return InfoUtils::SetInfoBuffer(gev_.GetMACAddress(), pBuffer, piSize);
        case kGevIfaceRegPoeStatus: {
            // Three states share one signed value: -1 for no support, 0 for off and 1 for on.
            // Support is asked first, so GetPOEStatus is not called on an adapter without it.
            const int32_t status = !gev_.IsPOESupported() ? -1 : (gev_.GetPOEStatus() ? 1 : 0);
            return InfoUtils::SetInfoBuffer(status, pBuffer, piSize);
        }
        case kGevIfaceRegPoeSupported:
            return InfoUtils::SetInfoBuffer(static_cast<bool8_t>(gev_.IsPOESupported() ? 1 : 0), pBuffer, piSize);
        case kGevIfaceRegActionDeviceKey:
        case kGevIfaceRegActionGroupKey:
        case kGevIfaceRegActionGroupMask: {
            // Written as 8 bytes, of which the low 32 bits are sent: an 8-byte read gets them widened.
            const uint32_t value = static_cast<uint32_t>(Setting(static_cast<GevIfaceRegisterSpace>(iAddress)));
            // The buffer size picks the width: 8 bytes or more get the 64-bit form, anything
            // smaller goes to the 32-bit one. A setting stored as 0x100000005 reads back as 5 in
            // both.
            if (*piSize >= sizeof(uint64_t)) {
                return InfoUtils::SetInfoBuffer(static_cast<uint64_t>(value), pBuffer, piSize);
            }
            return InfoUtils::SetInfoBuffer(value, pBuffer, piSize);
        }
        case kGevIfaceRegActionTime:
            // The action time keeps all its 64 bits, unlike the two keys and the mask above.
            return InfoUtils::SetInfoBuffer(Setting(kGevIfaceActionTime), pBuffer, piSize);
        default:
            break;
    }

    const uint32_t selector = GetDeviceSelector();
    const size_t count = interface_->GetDeviceCount();
    // An interface without devices lands here even with selector 0, since 0 >= 0. The listed
    // registers describe a device and are refused; the remaining addresses go to the base, which
    // can answer those that need no device.
    if (selector >= count) {
        if (iAddress == kIfaceRegDeviceSelector || iAddress == kIfaceRegDeviceId ||
            iAddress == kIfaceRegDeviceVendor || iAddress == kIfaceRegDeviceModel ||
            iAddress == kIfaceRegDeviceAccessStatus) {
            return GENTL_ERROR(GC_ERR_INVALID_PARAMETER,
                               MsgInvalidParameterExpectedLess("No device connected to interface. uint32_t devIndex",
                                                               selector, static_cast<uint32_t>(count)),
                               kFunction);
        }
        return IfaceRegisters::Read(iAddress, pBuffer, piSize);
    }
    // The local shared pointer keeps the device alive while the raw pointer below is in use.
    const std::shared_ptr<Device> device = interface_->GetDeviceAt(selector);
    // The cast gives null both for an empty pointer and for a device of another type; either way
    // the base answers.
    const auto* gev = dynamic_cast<const DeviceGev*>(device.get());
    if (gev == nullptr) {
        return IfaceRegisters::Read(iAddress, pBuffer, piSize);
    }
    switch (iAddress) {
        case kGevIfaceRegDeviceIpAddress:
            return InfoUtils::SetInfoBuffer(gev->GetIPAddress(), pBuffer, piSize);
        case kGevIfaceRegDeviceSubnetMask:
            return InfoUtils::SetInfoBuffer(gev->GetSubnetMask(), pBuffer, piSize);
        case kGevIfaceRegDeviceGateway:
            return InfoUtils::SetInfoBuffer(gev->GetGateway(), pBuffer, piSize);
        case kGevIfaceRegDeviceMacAddress:
            // The high part is widened before the shift, as shifting a 32-bit value by 32 is
            // undefined. High 0x11 and low 0x22334455 give 0x1122334455.
            return InfoUtils::SetInfoBuffer(uint64_t{gev->GetMACAddressHigh()} << 32 | gev->GetMACAddressLow(),
                                            pBuffer, piSize);
        default:
            return IfaceRegisters::Read(iAddress, pBuffer, piSize);
    }
}

int32_t GevIfaceRegisters::Write(uint64_t iAddress, const void* pBuffer, size_t* piSize) {
    constexpr const char* kFunction = "GenTL::GevIfaceRegisters::Write";
    if (piSize == nullptr) {
        return GENTL_ERROR(GC_ERR_INVALID_PARAMETER, MsgInvalidParameterNull("size_t* piSize"), kFunction);
    }
    if (pBuffer == nullptr) {
        return GENTL_ERROR(GC_ERR_INVALID_PARAMETER, MsgInvalidParameterNull("const void* pBuffer"), kFunction);
    }
    // The power register has its own width and is finished inside the switch. The GigE registers
    // that break out share the 8-byte path below, so a new one of that kind must be listed here or
    // it goes to the base.
    switch (iAddress) {
        case kGevIfaceRegPoeStatus: {
            if (!gev_.IsPOESupported()) {
                return GENTL_ERROR(GC_ERR_NOT_IMPLEMENTED, Translate("Interface does not support power or Ethernet"),
                                   kFunction);
            }
            // This register takes 4 bytes, not the 8 that the others in this space need.
            if (*piSize < sizeof(uint32_t)) {
                return RefuseShort(*piSize, 4, kFunction);
            }
            uint32_t value = 0;
            std::memcpy(&value, pBuffer, sizeof value);
            // The comparison is unsigned, so the -1 that Read reports for missing support arrives
            // as 4294967295 and is refused.
            if (value > 1) {
                return GENTL_ERROR(GC_ERR_INVALID_PARAMETER, MsgInvalidParameterName("const void* pBuffer"), kFunction);
            }
            GENTL_LOG_TRACE(LogPriority::Info, kFunction);
            return gev_.SetPOEStatus(value == 1 ? 1 : 0);
        }
        case kGevIfaceRegAutoForceIp:
        case kGevIfaceRegActionDeviceKey:
        case kGevIfaceRegActionGroupKey:
        case kGevIfaceRegActionGroupMask:
        case kGevIfaceRegActionTime:
        case kGevIfaceRegActionCommand:
            break;
        default:
            return IfaceRegisters::Write(iAddress, pBuffer, piSize);
    }

    // The 8-byte registers.
    if (*piSize < sizeof(uint64_t)) {
        return RefuseShort(*piSize, 8, kFunction);
    }
    uint64_t value = 0;
    std::memcpy(&value, pBuffer, sizeof value);
    if (iAddress == kGevIfaceRegAutoForceIp) {
        // A value other than 1 triggers nothing, yet the write still succeeds.
        if (value == 1) {
            gev_.AutoForceIp();
        }
    } else if (iAddress == kGevIfaceRegActionCommand) {
        if (value == 1) {
            // Sends what earlier writes or the loaded archive left in settings_, so the keys, mask
            // and time must be written before the command. An unset one goes out as 0, and the
            // keys and mask lose their upper 32 bits here.
            gev_.SendActionCommand(static_cast<uint32_t>(Setting(kGevIfaceActionDeviceKey)),
                                   static_cast<uint32_t>(Setting(kGevIfaceActionGroupKey)),
                                   static_cast<uint32_t>(Setting(kGevIfaceActionGroupMask)),
                                   Setting(kGevIfaceActionTime), nullptr, nullptr);
        }
    } else {
        // Just the four action settings reach this branch, and their enum values equal the
        // register addresses, which makes the cast valid. The full 64 bits are stored, and as a
        // uint64_t, the type Setting looks for.
        settings_[static_cast<GevIfaceRegisterSpace>(iAddress)] = value;
    }
    GENTL_LOG_TRACE(LogPriority::Debug, kFunction);
    return GC_ERR_SUCCESS;
}

}  // namespace GenTL
