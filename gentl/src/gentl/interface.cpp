// The interface module base. The IF operations beyond identity and the refusing base forms land
// with the interface modules; until then they answer GC_ERR_NOT_IMPLEMENTED.
#include "gentl/src/gentl/interface.h"

#include <cstring>

#include "gentl/src/gentl/device.h"
#include "gentl/src/gentl/errordata.h"
#include "gentl/src/gentl/messages.h"

namespace GenTL {
namespace {

template <size_t N>
void CopyText(char (&field)[N], const std::string& text) {
    const size_t n = text.size() < N - 1 ? text.size() : N - 1;
    std::memcpy(field, text.data(), n);
    field[n] = '\0';
}

int32_t NotYet(const char* function) { return GENTL_ERROR(GC_ERR_NOT_IMPLEMENTED, MsgNotImplemented(), function); }

}  // namespace

Interface::Interface(const std::string& id, const std::string& displayName, const std::string& tlType) {
    CopyText(id_, id);
    CopyText(displayName_, displayName);
    CopyText(tlType_, tlType);
}

Interface::~Interface() = default;

int32_t Interface::GetPortURL(char*, size_t*) { return NotYet("GenTL::Interface::GetPortURL"); }

int32_t Interface::GetNumPortURLs(uint32_t*) {
    return GENTL_ERROR(GC_ERR_NOT_IMPLEMENTED, MsgNeedsOverload(), "GenTL::Interface::GetNumPortURLs");
}

int32_t Interface::GetPortURLInfo(uint32_t, URL_INFO_CMD, INFO_DATATYPE*, void*, size_t*) {
    return GENTL_ERROR(GC_ERR_NOT_IMPLEMENTED, MsgNeedsOverload(), "GenTL::Interface::GetPortURLInfo");
}

int32_t Interface::ReadPort(uint64_t, void*, size_t*) { return NotYet("GenTL::Interface::ReadPort"); }

int32_t Interface::WritePort(uint64_t, const void*, size_t*) { return NotYet("GenTL::Interface::WritePort"); }

int32_t Interface::GetPortInfo(PORT_INFO_CMD, INFO_DATATYPE*, void*, size_t*) {
    return NotYet("GenTL::Interface::GetPortInfo");
}

const char* Interface::GetID() const { return id_; }
const char* Interface::GetDisplayName() const { return displayName_; }
const char* Interface::GetTLType() const { return tlType_; }

int32_t Interface::Close() { return NotYet("GenTL::Interface::Close"); }
int32_t Interface::Open() { return NotYet("GenTL::Interface::Open"); }

int32_t Interface::UpdateDeviceList(bool8_t*, uint64_t) { return NotYet("GenTL::Interface::UpdateDeviceList"); }

int32_t Interface::GetInfo(INTERFACE_INFO_CMD, INFO_DATATYPE*, void*, size_t*) {
    return NotYet("GenTL::Interface::GetInfo");
}

int32_t Interface::SendActionCommand(uint32_t, uint32_t, uint32_t, uint64_t, uint32_t*, GCActionCommandResult*) {
    return GENTL_ERROR(GC_ERR_NOT_IMPLEMENTED, MsgNeedsOverload(), "GenTL::Interface::SendActionCommand");
}

int32_t Interface::GetNumDevices(uint32_t*) { return NotYet("GenTL::Interface::GetNumDevices"); }

int32_t Interface::GetDeviceID(uint32_t, char*, size_t*) { return NotYet("GenTL::Interface::GetDeviceID"); }

int32_t Interface::GetDeviceInfo(const char*, DEVICE_INFO_CMD, INFO_DATATYPE*, void*, size_t*) {
    return NotYet("GenTL::Interface::GetDeviceInfo");
}

int32_t Interface::OpenDevice(const char*, DEVICE_ACCESS_FLAGS, DEV_HANDLE*) {
    return NotYet("GenTL::Interface::OpenDevice");
}

int32_t Interface::RegisterEvent(EVENT_TYPE, EVENT_HANDLE*) { return NotYet("GenTL::Interface::RegisterEvent"); }

int32_t Interface::UnregisterEvent(EVENT_TYPE) { return NotYet("GenTL::Interface::UnregisterEvent"); }

int32_t Interface::ArrivalRemovalEventGetData(void*, size_t*, uint64_t) {
    return NotYet("GenTL::Interface::ArrivalRemovalEventGetData");
}

int32_t Interface::ArrivalRemovalEventFlush() { return NotYet("GenTL::Interface::ArrivalRemovalEventFlush"); }

int32_t Interface::ArrivalRemovalEventKill() { return NotYet("GenTL::Interface::ArrivalRemovalEventKill"); }

}  // namespace GenTL
