// The data stream of a GigE Vision device: one stream channel of one camera in the GigE HAL.
//
// It forwards the base's transport operations to the HAL's stream channel (HalGigEStream.h),
// registers the buffer-done callback through which the HAL reports finished buffers, serves the
// GigE stream register space and gives that space the channel's statistics and the packet-resend
// settings of the host interface through which the camera is reached.
//
// Ownership: made by the GigE device module, one per stream channel of its camera, and held
// through shared pointers (the device's stream list, data stream handles, the register space from
// Open to Close). The stream holds a camera handle of its own (a share of the HAL's camera record,
// duplicated from the device's at construction and freed by the destructor once the acquisition
// has stopped), so it stays usable when its handle outlives the device.
//
//     auto stream = std::make_shared<GenTL::DataStreamGev>(cameraHandle, 0);
//     stream->Open();   // the register space; DSClose calls Close
#pragma once

#include <atomic>
#include <cstdint>

#include "gentl/src/gentl/datastream.h"

struct HALGigEPktResendInfo;
struct StreamStats;

namespace GenTL {

class DataStreamGev : public DataStream {
public:
    DataStreamGev(uint64_t cameraHandle, uint32_t streamIndex);
    ~DataStreamGev() override;

    int32_t HalIsoInit() override;
    int32_t HalIsoCleanup() override;
    int32_t HalIsoStart(uint32_t flags) override;
    int32_t HalIsoStop(uint32_t flags) override;
    int32_t HalIsoRequeueBuffer(HALBuffer* record) override;
    bool IsChunkDataBigEndian() override;
    int32_t Open() override;
    int32_t Close() override;
    uint32_t GetCallbackCount() override;

    virtual int32_t HalGetStreamStats(StreamStats* stats);
    virtual int32_t HalGetPktResendConfig(HALGigEPktResendInfo* settings);
    virtual int32_t HalSetPktResendConfig(const HALGigEPktResendInfo* settings);

    uint64_t GetCameraHandle() const { return camera; }
    uint32_t GetStreamIndex() const { return index; }

    // The buffer-done callback registered with the HAL: hands the record to the stream given as
    // context, then counts the completion; returns the new count (0 for a null context).
    static uint32_t GevHalBufferCallback(HALBuffer* record, void* context, uint32_t status);

private:
    uint64_t camera = 0;  // owned: freed with HAL_GigEFreeCamera by the destructor
    uint32_t index;
    // Completions handed to any GigE stream of the process since the last construction or start
    // of one; changed by the HAL's stream threads.
    static std::atomic<uint32_t> callbackCount;
};

}  // namespace GenTL
