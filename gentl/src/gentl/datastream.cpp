// The data-stream module base. The transport slots, Open and Close answer as the base does; the
// buffer lists, acquisition, events and buffer information land with the data-stream modules and
// until then answer GC_ERR_NOT_IMPLEMENTED.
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

DataStream::DataStream() = default;
DataStream::~DataStream() = default;

int32_t DataStream::GetPortURL(char*, size_t*) { return NotYet("GenTL::DataStream::GetPortURL"); }
int32_t DataStream::GetNumPortURLs(uint32_t*) { return NeedsOverload("GenTL::DataStream::GetNumPortURLs"); }
int32_t DataStream::GetPortURLInfo(uint32_t, URL_INFO_CMD, INFO_DATATYPE*, void*, size_t*) {
    return NeedsOverload("GenTL::DataStream::GetPortURLInfo");
}
int32_t DataStream::ReadPort(uint64_t, void*, size_t*) { return NotYet("GenTL::DataStream::ReadPort"); }
int32_t DataStream::WritePort(uint64_t, const void*, size_t*) { return NotYet("GenTL::DataStream::WritePort"); }
int32_t DataStream::GetPortInfo(PORT_INFO_CMD, INFO_DATATYPE*, void*, size_t*) {
    return NotYet("GenTL::DataStream::GetPortInfo");
}

int32_t DataStream::HalIsoInit() { return NeedsOverload("GenTL::DataStream::HalIsoInit"); }
int32_t DataStream::HalIsoCleanup() { return NeedsOverload("GenTL::DataStream::HalIsoCleanup"); }
int32_t DataStream::HalIsoStart(uint32_t) { return NeedsOverload("GenTL::DataStream::HalIsoStart"); }
int32_t DataStream::HalIsoStop(uint32_t) { return NeedsOverload("GenTL::DataStream::HalIsoStop"); }
int32_t DataStream::HalIsoRequeueBuffer(HALBuffer*) { return NeedsOverload("GenTL::DataStream::HalIsoRequeueBuffer"); }
bool DataStream::IsChunkDataBigEndian() { return false; }
const char* DataStream::GetID() { return id_; }
int32_t DataStream::SetGrabMode(uint32_t) { return NotYet("GenTL::DataStream::SetGrabMode"); }
uint32_t DataStream::GetGrabMode() { return grabMode_; }
int32_t DataStream::SetBufferCountMode(uint32_t) { return NotYet("GenTL::DataStream::SetBufferCountMode"); }
uint32_t DataStream::GetBufferCountMode() { return bufferCountMode_; }
int32_t DataStream::QueueBuffer(BUFFER_HANDLE) { return NotYet("GenTL::DataStream::QueueBuffer"); }
int32_t DataStream::RevokeBuffer(BUFFER_HANDLE, void**, void**) { return NotYet("GenTL::DataStream::RevokeBuffer"); }
int32_t DataStream::FlushQueue(ACQ_QUEUE_TYPE) { return NotYet("GenTL::DataStream::FlushQueue"); }
int32_t DataStream::GetBufferInfo(BUFFER_HANDLE, BUFFER_INFO_CMD, INFO_DATATYPE*, void*, size_t*) {
    return NotYet("GenTL::DataStream::GetBufferInfo");
}
int32_t DataStream::StartAcquisition(ACQ_START_FLAGS, uint64_t) { return NotYet("GenTL::DataStream::StartAcquisition"); }
int32_t DataStream::StopAcquisition(ACQ_STOP_FLAGS) { return NotYet("GenTL::DataStream::StopAcquisition"); }
int32_t DataStream::GetBufferChunkData(BUFFER_HANDLE, SINGLE_CHUNK_DATA*, size_t*) {
    return NotYet("GenTL::DataStream::GetBufferChunkData");
}
int32_t DataStream::RegisterEvent(EVENT_TYPE, EVENT_HANDLE*) { return NotYet("GenTL::DataStream::RegisterEvent"); }
int32_t DataStream::UnregisterEvent(EVENT_TYPE) { return NotYet("GenTL::DataStream::UnregisterEvent"); }
int32_t DataStream::NewBufferEventGetData(void*, size_t*, uint64_t) {
    return NotYet("GenTL::DataStream::NewBufferEventGetData");
}
int32_t DataStream::NewBufferEventFlush() { return NotYet("GenTL::DataStream::NewBufferEventFlush"); }
int32_t DataStream::NewBufferEventKill() { return NotYet("GenTL::DataStream::NewBufferEventKill"); }
int32_t DataStream::AnnounceBuffer(void*, size_t, void*, BUFFER_HANDLE*) {
    return NotYet("GenTL::DataStream::AnnounceBuffer");
}
int32_t DataStream::AllocAndAnnounceBuffer(size_t, void*, BUFFER_HANDLE*) {
    return NotYet("GenTL::DataStream::AllocAndAnnounceBuffer");
}
int32_t DataStream::Open() { return NeedsOverload("GenTL::DataStream::Open"); }
int32_t DataStream::Close() { return NeedsOverload("GenTL::DataStream::Close"); }
uint32_t DataStream::GetCallbackCount() { return 0; }
uint64_t DataStream::GetFailedBufferCount() { return 0; }
uint64_t DataStream::GetBufferUnderrunCount() { return 0; }

}  // namespace GenTL
