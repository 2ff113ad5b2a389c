// The base of the data-stream modules (one per stream of a device; created by the device module
// as a DataStreamGev or DataStreamUsb and owned through shared pointers by it). It hands out
// shared pointers to itself. The virtual operations keep this slot order; transport subclasses
// implement the HalIso* operations, Open and Close.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "gentl/src/gentl/gentlmodule.h"
#include "gentl/src/gentl/xmldata.h"

struct HALBuffer;

namespace GenTL {

class Registers;

class DataStream : public std::enable_shared_from_this<DataStream>, public GenTLModule {
public:
    DataStream();
    ~DataStream() override;

    int32_t GetPortURL(char* sURL, size_t* piSize) override;
    int32_t GetNumPortURLs(uint32_t* piNumURLs) override;
    int32_t GetPortURLInfo(uint32_t iURLIndex, URL_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer,
                           size_t* piSize) override;
    int32_t ReadPort(uint64_t iAddress, void* pBuffer, size_t* piSize) override;
    int32_t WritePort(uint64_t iAddress, const void* pBuffer, size_t* piSize) override;
    int32_t GetPortInfo(PORT_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer, size_t* piSize) override;

    virtual int32_t HalIsoInit();
    virtual int32_t HalIsoCleanup();
    virtual int32_t HalIsoStart(uint32_t flags);
    virtual int32_t HalIsoStop(uint32_t flags);
    virtual int32_t HalIsoRequeueBuffer(HALBuffer* buffer);
    virtual bool IsChunkDataBigEndian();
    virtual const char* GetID();
    virtual int32_t SetGrabMode(uint32_t mode);
    virtual uint32_t GetGrabMode();
    virtual int32_t SetBufferCountMode(uint32_t mode);
    virtual uint32_t GetBufferCountMode();
    virtual int32_t QueueBuffer(BUFFER_HANDLE hBuffer);
    virtual int32_t RevokeBuffer(BUFFER_HANDLE hBuffer, void** pBuffer, void** pPrivate);
    virtual int32_t FlushQueue(ACQ_QUEUE_TYPE iOperation);
    virtual int32_t GetBufferInfo(BUFFER_HANDLE hBuffer, BUFFER_INFO_CMD iInfoCmd, INFO_DATATYPE* piType,
                                  void* pBuffer, size_t* piSize);
    virtual int32_t StartAcquisition(ACQ_START_FLAGS iStartFlags, uint64_t iNumToAcquire);
    virtual int32_t StopAcquisition(ACQ_STOP_FLAGS iStopFlags);
    virtual int32_t GetBufferChunkData(BUFFER_HANDLE hBuffer, SINGLE_CHUNK_DATA* pChunkData, size_t* piNumChunks);
    virtual int32_t RegisterEvent(EVENT_TYPE iEventID, EVENT_HANDLE* phEvent);
    virtual int32_t UnregisterEvent(EVENT_TYPE iEventID);
    virtual int32_t NewBufferEventGetData(void* pBuffer, size_t* piSize, uint64_t iTimeout);
    virtual int32_t NewBufferEventFlush();
    virtual int32_t NewBufferEventKill();
    virtual int32_t AnnounceBuffer(void* pBuffer, size_t iSize, void* pPrivate, BUFFER_HANDLE* phBuffer);
    virtual int32_t AllocAndAnnounceBuffer(size_t iBufferSize, void* pPrivate, BUFFER_HANDLE* phBuffer);
    virtual int32_t Open();
    virtual int32_t Close();
    virtual uint32_t GetCallbackCount();
    virtual uint64_t GetFailedBufferCount();
    virtual uint64_t GetBufferUnderrunCount();

    const XmlData& GetXmlData() const { return xmlData_; }

protected:
    char id_[20] = "unknown";
    XmlData xmlData_;
    uint32_t grabMode_ = 0;
    uint32_t bufferCountMode_ = 1;
    std::shared_ptr<Registers> registers_;  // from Open to Close of a subclass
};

}  // namespace GenTL
