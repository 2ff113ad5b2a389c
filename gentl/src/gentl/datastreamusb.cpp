/*
 * Connects the generic data stream to a USB camera through the function table hal_, with the
 * shared camera record as the key of each call. Control goes down through the HalIso overrides,
 * and finished buffers come back through UsbHalBufferCallback to OnHalBufferDone of the stream
 * given as context. Buffer sizes are held to multiples of 1024 bytes before the base sees them:
 * announced memory is checked, while memory still to be allocated is rounded up. The completion
 * count is shared by the streams of this class.
 */
#include "gentl/src/gentl/datastreamusb.h"

#include <limits>
#include <string>

#include "gentl/src/gentl/errordata.h"
#include "gentl/src/gentl/messages.h"
#include "gentl/src/gentl/regstreamusb.h"
#include "gentl/src/gentl/translater.h"
#include "gentl/src/logging/Logger.h"

namespace GenTL {

namespace {

constexpr size_t kBufferGranule = 1024;
constexpr uint32_t kDefaultBlockTransferSize = 0x100000;

}  // namespace

std::atomic<uint32_t> DataStreamUsb::callbackCount{0};

DataStreamUsb::DataStreamUsb(UsbCameraRecord camera, uint32_t streamIndex)
    : hal_(GetUsbHal()), camera_(std::move(camera))
{
    SetXmlData(XmlData("SFNC_GenTLDataStream_Usb3_Version_1_0_0_Schema_1_1.xml"));
    callbackCount.store(0);
    SetID(std::to_string(streamIndex));
    // 0x100000 is 1,048,576 bytes (1 MiB). The value is kept with the camera and not in this
    // object, so building a new stream on the same record replaces a size set earlier through
    // HalIsoSetBlockTransferSize.
    hal_.setStreamValue(camera_.get(), kDefaultBlockTransferSize);
}

DataStreamUsb::~DataStreamUsb()
{
    // Called while this is still a DataStreamUsb, because the base destructor could no longer
    // reach the HalIso overrides. The record in camera_ is released only after this body, when the
    // members are destroyed.
    StopForShutdown();
}

uint32_t DataStreamUsb::UsbHalBufferCallback(HALBuffer* record, void* context, uint32_t status)
{
    if (context == nullptr)
        return 0;
    // Counted before the delivery, so that a consumer that holds the buffer reads a count that
    // includes it.
    const uint32_t count = callbackCount.fetch_add(1) + 1;
    static_cast<DataStreamUsb*>(context)->OnHalBufferDone(record, status);
    return count;
}

uint32_t DataStreamUsb::GetCallbackCount()
{
    return callbackCount.load();
}

int32_t DataStreamUsb::AnnounceBuffer(void* pBuffer, size_t iSize, void* pPrivate, BUFFER_HANDLE* phBuffer)
{
    // 2048 passes, while 1536 leaves a remainder of 512 and is refused. A size of 0 passes this
    // test and is left to the base. The caller owns this memory, so its size cannot be rounded
    // here.
    if (iSize % kBufferGranule != 0)
        return GC_ERR_INVALID_BUFFER;
    return DataStream::AnnounceBuffer(pBuffer, iSize, pPrivate, phBuffer);
}

int32_t DataStreamUsb::AllocAndAnnounceBuffer(size_t iBufferSize, void* pPrivate, BUFFER_HANDLE* phBuffer)
{
    // A size within 1023 bytes of the largest one would round up to 0.
    if (iBufferSize > std::numeric_limits<size_t>::max() - (kBufferGranule - 1))
        return GENTL_ERROR(GC_ERR_INVALID_PARAMETER,
                           MsgInvalidParameterValue("size_t iBufferSize", static_cast<uint32_t>(iBufferSize)),
                           "GenTL::DataStreamUsb::AllocAndAnnounceBuffer");
    // Integer division drops the remainder: 1025 becomes 2048 / 1024 * 1024 = 2048, and 2048
    // becomes 3071 / 1024 * 1024 = 2048, so exact multiples stay as they are. 0 stays 0.
    const size_t rounded = (iBufferSize + kBufferGranule - 1) / kBufferGranule * kBufferGranule;
    return DataStream::AllocAndAnnounceBuffer(rounded, pPrivate, phBuffer);
}

int32_t DataStreamUsb::Open()
{
    static const char* const kFunction = "GenTL::DataStreamUsb::Open";
    if (!OpenRegisters([this] { return std::make_shared<UsbStreamRegisters>(shared_from_this()); }))
        return GENTL_ERROR(GC_ERR_OUT_OF_MEMORY, MsgAllocateMemory("GenTL::DataStreamUsb::registers"), kFunction);
    GENTL_LOG_TRACE(700, kFunction);
    return GC_ERR_SUCCESS;
}

int32_t DataStreamUsb::Close()
{
    const int32_t closed = CloseRegisters();
    if (closed == GC_ERR_SUCCESS)
        GENTL_LOG_TRACE(700, "GenTL::DataStreamUsb::Close");
    return closed;
}

int32_t DataStreamUsb::HalIsoInit()
{
    const uint32_t status = hal_.isoInit(camera_.get(), &GetIsoResources());
    GENTL_LOG_TRACE(600, "GenTL::DataStreamUsb::HalIsoInit");
    return TranslateHalError(status);
}

int32_t DataStreamUsb::HalIsoCleanup()
{
    const uint32_t status = hal_.isoCleanup(camera_.get(), GetIsoResources());
    GENTL_LOG_TRACE(600, "GenTL::DataStreamUsb::HalIsoCleanup");
    return TranslateHalError(status);
}

int32_t DataStreamUsb::HalIsoStart(uint32_t)
{
    // Cleared before the start, so that completions arriving while the start call still runs are
    // counted.
    callbackCount.store(0);
    const uint32_t status = hal_.isoStart(camera_.get(), GetHalBufferArray(), &UsbHalBufferCallback, this);
    GENTL_LOG_TRACE(600, "GenTL::DataStreamUsb::HalIsoStart");
    return TranslateHalError(status);
}

int32_t DataStreamUsb::HalIsoStop(uint32_t)
{
    const uint32_t status = hal_.isoStop(camera_.get());
    GENTL_LOG_TRACE(600, "GenTL::DataStreamUsb::HalIsoStop");
    return TranslateHalError(status);
}

int32_t DataStreamUsb::HalIsoRequeueBuffer(HALBuffer* record)
{
    const uint32_t status = hal_.isoRequeueBuffer(camera_.get(), record);
    GENTL_LOG_TRACE(600, "GenTL::DataStreamUsb::HalIsoRequeueBuffer");
    return TranslateHalError(status);
}

int32_t DataStreamUsb::HalIsoSetBlockTransferSize(uint32_t size)
{
    const uint32_t status = hal_.setStreamValue(camera_.get(), size);
    GENTL_LOG_TRACE(600, "GenTL::DataStreamUsb::HalIsoSetBlockTransferSize");
    return TranslateHalError(status);
}

int32_t DataStreamUsb::HalIsoGetBlockTransferSize(uint32_t* size)
{
    const uint32_t status = hal_.getStreamValue(camera_.get(), size);
    GENTL_LOG_TRACE(600, "GenTL::DataStreamUsb::HalIsoGetBlockTransferSize");
    return TranslateHalError(status);
}

}  // namespace GenTL
