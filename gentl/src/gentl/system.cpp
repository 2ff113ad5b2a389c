// The system module. Until interface enumeration lands, the system answers its TL operations
// with GC_ERR_NOT_IMPLEMENTED (so TLOpen reports that it cannot open a system) and lists nothing.
#include "gentl/src/gentl/system.h"

#include "gentl/src/gentl/errordata.h"
#include "gentl/src/gentl/interface.h"
#include "gentl/src/gentl/messages.h"

namespace GenTL {

System::System() = default;
System::~System() = default;

int32_t System::GetPortURL(char*, size_t*) {
    return GENTL_ERROR(GC_ERR_NOT_IMPLEMENTED, MsgNeedsOverload(), "GenTL::System::GetPortURL");
}

int32_t System::GetNumPortURLs(uint32_t*) {
    return GENTL_ERROR(GC_ERR_NOT_IMPLEMENTED, MsgNeedsOverload(), "GenTL::System::GetNumPortURLs");
}

int32_t System::GetPortURLInfo(uint32_t, URL_INFO_CMD, INFO_DATATYPE*, void*, size_t*) {
    return GENTL_ERROR(GC_ERR_NOT_IMPLEMENTED, MsgNeedsOverload(), "GenTL::System::GetPortURLInfo");
}

int32_t System::ReadPort(uint64_t, void*, size_t*) {
    return GENTL_ERROR(GC_ERR_NOT_IMPLEMENTED, MsgNeedsOverload(), "GenTL::System::ReadPort");
}

int32_t System::WritePort(uint64_t, const void*, size_t*) {
    return GENTL_ERROR(GC_ERR_NOT_IMPLEMENTED, MsgNeedsOverload(), "GenTL::System::WritePort");
}

int32_t System::GetPortInfo(PORT_INFO_CMD, INFO_DATATYPE*, void*, size_t*) {
    return GENTL_ERROR(GC_ERR_NOT_IMPLEMENTED, MsgNeedsOverload(), "GenTL::System::GetPortInfo");
}

int32_t System::Open() { return GENTL_ERROR(GC_ERR_NOT_IMPLEMENTED, MsgNotImplemented(), "GenTL::System::Open"); }

int32_t System::Close() { return GENTL_ERROR(GC_ERR_NOT_IMPLEMENTED, MsgNotImplemented(), "GenTL::System::Close"); }

int32_t System::GetNumInterfaces(uint32_t*) {
    return GENTL_ERROR(GC_ERR_NOT_IMPLEMENTED, MsgNotImplemented(), "GenTL::System::GetNumInterfaces");
}

int32_t System::GetInterfaceID(uint32_t, char*, size_t*) {
    return GENTL_ERROR(GC_ERR_NOT_IMPLEMENTED, MsgNotImplemented(), "GenTL::System::GetInterfaceID");
}

int32_t System::GetInterfaceInfo(const char*, INTERFACE_INFO_CMD, INFO_DATATYPE*, void*, size_t*) {
    return GENTL_ERROR(GC_ERR_NOT_IMPLEMENTED, MsgNotImplemented(), "GenTL::System::GetInterfaceInfo");
}

int32_t System::OpenInterface(const char*, IF_HANDLE*) {
    return GENTL_ERROR(GC_ERR_NOT_IMPLEMENTED, MsgNotImplemented(), "GenTL::System::OpenInterface");
}

int32_t System::UpdateInterfaceList(bool8_t*, uint64_t) {
    return GENTL_ERROR(GC_ERR_NOT_IMPLEMENTED, MsgNotImplemented(), "GenTL::System::UpdateInterfaceList");
}

}  // namespace GenTL
