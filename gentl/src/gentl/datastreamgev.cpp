/*
 * Connects the generic data stream to one GigE HAL channel, which the HalIso calls address by
 * camera handle and stream index. Control goes down from the base through those overrides, and the
 * HAL status of each comes back through TranslateHalError. Finished buffers travel the other way:
 * the HAL calls GevHalBufferCallback, which finds its stream by the context pointer and calls
 * OnHalBufferDone. The completion count is one atomic shared by the streams of this class. Open
 * needs a stream that is already owned by a shared pointer.
 */
#include "gentl/src/gentl/datastreamgev.h"

#include <string>

#include "gentl/src/gentl/errordata.h"
#include "gentl/src/gentl/messages.h"
#include "gentl/src/gentl/regstreamgev.h"
#include "gentl/src/gentl/translater.h"
#include "gentl/src/logging/Logger.h"
#include "hal/include/HalGigE.h"
#include "hal/include/HalGigEStream.h"

namespace GenTL {

std::atomic<uint32_t> DataStreamGev::callbackCount{0};

DataStreamGev::DataStreamGev(uint64_t cameraHandle, uint32_t streamIndex) : index(streamIndex)
{
    // A handle of its own: a stream handle may outlive the device (a new device list, the system's
    // close), and with it the handle the device was given.
    if (cameraHandle != 0 && HAL_GigEDuplicateCamera(cameraHandle, &camera) != HAL_OK)
        Log(GetLogger(0), LogPriority::Error, 0, Translate("Error duplicating the camera handle of the data stream"));
    SetXmlData(XmlData("SFNC_GenTLDataStream_GigE_Version_1_0_0_Schema_1_1.xml"));
    callbackCount.store(0);
    SetID(std::to_string(streamIndex));
}

DataStreamGev::~DataStreamGev()
{
    // This has to run here and not in the base destructor: once this destructor has ended, virtual
    // calls no longer reach the HalIso overrides. It also comes before the camera is freed,
    // because those overrides still use the handle.
    StopForShutdown();
    HAL_GigEFreeCamera(camera);
}

uint32_t DataStreamGev::GevHalBufferCallback(HALBuffer* record, void* context, uint32_t status)
{
    if (context == nullptr)
        return 0;
    // Counted before the delivery, so that a consumer that holds the buffer reads a count that
    // includes it.
    const uint32_t count = callbackCount.fetch_add(1) + 1;
    static_cast<DataStreamGev*>(context)->OnHalBufferDone(record, status);
    return count;
}

uint32_t DataStreamGev::GetCallbackCount()
{
    return callbackCount.load();
}

bool DataStreamGev::IsChunkDataBigEndian()
{
    return true;
}

int32_t DataStreamGev::Open()
{
    static const char* const kFunction = "GenTL::DataStreamGev::Open";
    // The lambda builds the register space from shared_from_this(), so the space holds a share of
    // this stream until Close. A false result is reported as out of memory.
    if (!OpenRegisters([this] { return std::make_shared<GevStreamRegisters>(shared_from_this()); }))
        return GENTL_ERROR(GC_ERR_OUT_OF_MEMORY, MsgAllocateMemory("GenTL::DataStreamGev::registers"), kFunction);
    GENTL_LOG_TRACE(700, kFunction);
    return GC_ERR_SUCCESS;
}

int32_t DataStreamGev::Close()
{
    const int32_t closed = CloseRegisters();
    if (closed == GC_ERR_SUCCESS)
        GENTL_LOG_TRACE(700, "GenTL::DataStreamGev::Close");
    return closed;
}

int32_t DataStreamGev::HalIsoInit()
{
    const uint32_t status = HAL_GigEIsoInitStream(camera, index, &GetIsoResources());
    GENTL_LOG_TRACE(600, "GenTL::DataStreamGev::HalIsoInit");
    return TranslateHalError(status);
}

int32_t DataStreamGev::HalIsoCleanup()
{
    const uint32_t status = HAL_GigEIsoCleanupStream(camera, index);
    GENTL_LOG_TRACE(600, "GenTL::DataStreamGev::HalIsoCleanup");
    return TranslateHalError(status);
}

int32_t DataStreamGev::HalIsoStart(uint32_t)
{
    // Cleared before the start, since the first completion may arrive before the start call
    // returns and a later reset would lose it.
    callbackCount.store(0);
    // The HAL gets a raw pointer as context and takes no share, so the stream must stay alive
    // until the HAL has stopped delivering.
    const uint32_t status = HAL_GigEIsoStartStream(camera, index, GetHalBufferArray(), &GevHalBufferCallback, this);
    GENTL_LOG_TRACE(600, "GenTL::DataStreamGev::HalIsoStart");
    return TranslateHalError(status);
}

int32_t DataStreamGev::HalIsoStop(uint32_t)
{
    const uint32_t status = HAL_GigEIsoStopStream(camera, index);
    GENTL_LOG_TRACE(600, "GenTL::DataStreamGev::HalIsoStop");
    return TranslateHalError(status);
}

int32_t DataStreamGev::HalIsoRequeueBuffer(HALBuffer* record)
{
    const uint32_t status = HAL_GigEIsoRequeueStreamBuffer(camera, index, record);
    GENTL_LOG_TRACE(600, "GenTL::DataStreamGev::HalIsoRequeueBuffer");
    return TranslateHalError(status);
}

int32_t DataStreamGev::HalGetStreamStats(StreamStats* stats)
{
    const uint32_t status = HAL_GigEGetStreamStats(camera, index, stats);
    GENTL_LOG_TRACE(600, "GenTL::DataStreamGev::HalGetStreamStats");
    return TranslateHalError(status);
}

int32_t DataStreamGev::HalGetPktResendConfig(HALGigEPktResendInfo* settings)
{
    // No stream index is passed here or in the setter below, so these settings are not kept per
    // channel: streams of one camera work on the same ones.
    const uint32_t status = HAL_GigEGetPktResendConfig(camera, settings);
    GENTL_LOG_TRACE(600, "GenTL::DataStreamGev::HalGetPktResendConfig");
    return TranslateHalError(status);
}

int32_t DataStreamGev::HalSetPktResendConfig(const HALGigEPktResendInfo* settings)
{
    const uint32_t status = HAL_GigESetPktResendConfig(camera, settings);
    GENTL_LOG_TRACE(600, "GenTL::DataStreamGev::HalSetPktResendConfig");
    return TranslateHalError(status);
}

}  // namespace GenTL
