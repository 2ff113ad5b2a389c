// The data stream of a USB device (USB3 Vision or the maker's protocol): the transport
// operations go to the USB HAL, which picks the camera's protocol; buffers are whole multiples of
// 1024 bytes; the driver transfer size (block transfer size) lives in the camera record.
//
// Ownership: made by the USB device modules, one per device (index 0), and held through shared
// pointers (the device's stream list, data stream handles, the register space from Open to
// Close). It shares the device's camera record, so a stream handle that outlives its device keeps
// the record alive until the stream is gone.
//
//     auto stream = std::make_shared<GenTL::DataStreamUsb>(cameraRecord, 0);
//     stream->Open();   // the register space; DSClose calls Close
#pragma once

#include <atomic>
#include <cstdint>

#include "gentl/src/gentl/datastream.h"
#include "gentl/src/gentl/usbhal.h"

namespace GenTL {

class DataStreamUsb : public DataStream {
public:
    DataStreamUsb(UsbCameraRecord camera, uint32_t streamIndex);
    ~DataStreamUsb() override;

    int32_t HalIsoInit() override;
    int32_t HalIsoCleanup() override;
    int32_t HalIsoStart(uint32_t flags) override;
    int32_t HalIsoStop(uint32_t flags) override;
    int32_t HalIsoRequeueBuffer(HALBuffer* record) override;
    // Asks the HAL whether the camera's stream still uses the records after a failed stop.
    bool HalIsoHoldsRecords() override;
    // A size that is not a whole multiple of 1024 bytes is refused (GC_ERR_INVALID_BUFFER, silently).
    int32_t AnnounceBuffer(void* pBuffer, size_t iSize, void* pPrivate, BUFFER_HANDLE* phBuffer) override;
    // Rounds the size up to the next whole multiple of 1024 bytes.
    int32_t AllocAndAnnounceBuffer(size_t iBufferSize, void* pPrivate, BUFFER_HANDLE* phBuffer) override;
    int32_t Open() override;
    int32_t Close() override;
    uint32_t GetCallbackCount() override;

    virtual int32_t HalIsoSetBlockTransferSize(uint32_t size);
    virtual int32_t HalIsoGetBlockTransferSize(uint32_t* size);

    // The buffer-done callback registered with the HAL: hands the record to the stream given as
    // context, then counts the completion; returns the new count (0 for a null context).
    static uint32_t UsbHalBufferCallback(HALBuffer* record, void* context, uint32_t status);

private:
    const UsbHal& hal_;
    const UsbCameraRecord camera_;
    // Completions handed to any USB stream of the process since the last construction or start
    // of one; changed by the HAL's grab threads.
    static std::atomic<uint32_t> callbackCount;
};

}  // namespace GenTL
