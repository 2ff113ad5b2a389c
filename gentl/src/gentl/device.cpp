// The device module base. The refusing base forms answer as every device does; the DEVICE_INFO
// answers, the stream functions, opening and closing and the device events land with the device
// modules and until then answer GC_ERR_NOT_IMPLEMENTED.
#include "gentl/src/gentl/device.h"

#include "gentl/src/gentl/datastream.h"
#include "gentl/src/gentl/errordata.h"
#include "gentl/src/gentl/messages.h"

namespace GenTL {
namespace {

int32_t NeedsOverload(const char* function) {
    return GENTL_ERROR(GC_ERR_NOT_IMPLEMENTED, MsgNeedsOverload(), function);
}

int32_t NotYet(const char* function) { return GENTL_ERROR(GC_ERR_NOT_IMPLEMENTED, MsgNotImplemented(), function); }

}  // namespace

Device::Device() = default;
Device::~Device() = default;

int32_t Device::GetPortURL(char*, size_t*) { return NotYet("GenTL::Device::GetPortURL"); }
int32_t Device::GetNumPortURLs(uint32_t*) { return NeedsOverload("GenTL::Device::GetNumPortURLs"); }
int32_t Device::GetPortURLInfo(uint32_t, URL_INFO_CMD, INFO_DATATYPE*, void*, size_t*) {
    return NeedsOverload("GenTL::Device::GetPortURLInfo");
}
int32_t Device::ReadPort(uint64_t, void*, size_t*) { return NotYet("GenTL::Device::ReadPort"); }
int32_t Device::WritePort(uint64_t, const void*, size_t*) { return NotYet("GenTL::Device::WritePort"); }
int32_t Device::GetPortInfo(PORT_INFO_CMD, INFO_DATATYPE*, void*, size_t*) {
    return NotYet("GenTL::Device::GetPortInfo");
}

int32_t Device::GetDeviceEventId(const void*, size_t, uint64_t*) {
    return NeedsOverload("GenTL::Device::GetDeviceEventId");
}
int32_t Device::GetDeviceEventMsg(const void*, size_t, void**, size_t*) {
    return NeedsOverload("GenTL::Device::GetDeviceEventMsg");
}

const char* Device::GetID() const { return deviceId_; }
const char* Device::GetVendor() const { return vendorName_; }
const char* Device::GetModel() const { return modelName_; }
const char* Device::GetTLType() const { return tlType_; }
const char* Device::GetDisplayName() const { return displayName_; }
DEVICE_ACCESS_STATUS Device::GetDeviceAccessStatus() const { return accessStatus_; }
int32_t Device::SetDeviceAccessStatus(DEVICE_ACCESS_STATUS) {
    return NeedsOverload("GenTL::Device::SetDeviceAccessStatus");
}
const char* Device::GetDriverName() const { return driverName_; }
bool8_t Device::GetIsDriverCompatible() const { return driverCompatible_; }
bool8_t Device::GetIsUpdaterMode() const { return updaterMode_; }

int32_t Device::GetInfo(DEVICE_INFO_CMD, INFO_DATATYPE*, void*, size_t*) { return NotYet("GenTL::Device::GetInfo"); }
int32_t Device::GetPort(PORT_HANDLE*) { return NotYet("GenTL::Device::GetPort"); }
int32_t Device::GetNumDataStreams(uint32_t*) { return NotYet("GenTL::Device::GetNumDataStreams"); }
int32_t Device::GetDataStreamID(uint32_t, char*, size_t*) { return NotYet("GenTL::Device::GetDataStreamID"); }
int32_t Device::OpenDataStream(const char*, DS_HANDLE*) { return NotYet("GenTL::Device::OpenDataStream"); }
int32_t Device::Open(DEVICE_ACCESS_FLAGS) { return NotYet("GenTL::Device::Open"); }
int32_t Device::Close() { return NotYet("GenTL::Device::Close"); }

int32_t Device::GetRemotePortURL(char*, size_t*) { return NeedsOverload("GenTL::Device::GetRemotePortURL"); }
int32_t Device::GetRemoteNumPortURLs(uint32_t*) { return NeedsOverload("GenTL::Device::GetRemoteNumPortURLs"); }
int32_t Device::GetRemotePortURLInfo(uint32_t, URL_INFO_CMD, INFO_DATATYPE*, void*, size_t*) {
    return NeedsOverload("GenTL::Device::GetRemotePortURLInfo");
}
int32_t Device::ReadRemotePort(uint64_t, void*, size_t*) { return NeedsOverload("GenTL::Device::ReadRemotePort"); }
int32_t Device::WriteRemotePort(uint64_t, const void*, size_t*) {
    return NeedsOverload("GenTL::Device::WriteRemotePort");
}
int32_t Device::GetRemotePortInfo(PORT_INFO_CMD, INFO_DATATYPE*, void*, size_t*) {
    return NotYet("GenTL::Device::GetRemotePortInfo");
}

int32_t Device::RegisterEvent(EVENT_TYPE, EVENT_HANDLE*) { return NotYet("GenTL::Device::RegisterEvent"); }
int32_t Device::UnregisterEvent(EVENT_TYPE) { return NotYet("GenTL::Device::UnregisterEvent"); }
int32_t Device::DeviceEventGetData(void*, size_t*, uint64_t) { return NotYet("GenTL::Device::DeviceEventGetData"); }
int32_t Device::DeviceEventGetDataInfo(const void*, size_t, EVENT_DATA_INFO_CMD, INFO_DATATYPE*, void*, size_t*) {
    return NotYet("GenTL::Device::DeviceEventGetDataInfo");
}
int32_t Device::DeviceEventGetInfo(EVENT_INFO_CMD, INFO_DATATYPE*, void*, size_t*) {
    return NotYet("GenTL::Device::DeviceEventGetInfo");
}
int32_t Device::DeviceEventFlush() { return HalEventFlush(); }
int32_t Device::DeviceEventKill() { return HalEventKill(); }

}  // namespace GenTL
