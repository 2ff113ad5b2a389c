// The device module base: identity and DEVICE_INFO answers, the device's own port, the data-stream
// functions, the remote-device port's frame of opening and closing, and the device events.
#include "gentl/src/gentl/device.h"

#include <cstring>
#include <chrono>
#include <mutex>
#include <thread>

#include "gentl/src/gentl/datastream.h"
#include "gentl/src/gentl/errordata.h"
#include "gentl/src/gentl/handles.h"
#include "gentl/src/gentl/infoutils.h"
#include "gentl/src/gentl/messages.h"
#include "gentl/src/gentl/registers.h"
#include "gentl/src/logging/Logger.h"

namespace GenTL {
namespace {

// The common answer of the base forms that a transport subclass has to override. The caller passes
// its own name, so the error text tells which override is absent.
int32_t NeedsOverload(const char* function) {
    return GENTL_ERROR(GC_ERR_NOT_IMPLEMENTED, MsgNeedsOverload(), function);
}

// Narrows sizes for error texts and for the stream count. The size checks in this file compare the
// full size_t first, so a size such as 0x100000010 is judged correctly even though a message would
// show it as 0x10.
uint32_t U32(size_t value) { return static_cast<uint32_t>(value); }

// The text that a DEVICE_INFO text command answers, or null for the other commands.
const char* DeviceInfoText(DEVICE_INFO_CMD iInfoCmd, const Device& device) {
    // DEVICE_INFO_ACCESS_STATUS also ends in the default case, because its answer is a number and
    // not a text. The three helpers below therefore test for it before they call this function.
    switch (iInfoCmd) {
        case DEVICE_INFO_ID: return device.GetID();
        case DEVICE_INFO_VENDOR: return device.GetVendor();
        case DEVICE_INFO_MODEL: return device.GetModel();
        case DEVICE_INFO_TLTYPE: return device.GetTLType();
        case DEVICE_INFO_DISPLAYNAME: return device.GetDisplayName();
        default: return nullptr;
    }
}

int32_t RefuseInfoCommand(DEVICE_INFO_CMD iInfoCmd, const char* function) {
    return GENTL_ERROR(GC_ERR_INVALID_PARAMETER,
                       MsgInvalidEnumExpectedEqual("GenTL::DEVICE_INFO_CMD iInfoCmd", static_cast<uint32_t>(iInfoCmd),
                                                   0),
                       function);
}

// The answer's length without a text's terminator: 0 for a command without an answer.
size_t GetDeviceInfoSize(DEVICE_INFO_CMD iInfoCmd, const std::shared_ptr<Device>& device) {
    if (iInfoCmd == DEVICE_INFO_ACCESS_STATUS) {
        return sizeof(DEVICE_ACCESS_STATUS);
    }
    const char* text = DeviceInfoText(iInfoCmd, *device);
    // An empty text gives 0 as well, so GetInfo answers it in the same way as a command it does
    // not know.
    return text == nullptr ? 0 : std::strlen(text);
}

int32_t GetDeviceInfoTlType(DEVICE_INFO_CMD iInfoCmd, const std::shared_ptr<Device>& device, INFO_DATATYPE* type) {
    constexpr const char* kFunction = "GenTL::GetDeviceInfoTlType";
    // Decided by the same DeviceInfoText lookup that gives the size and the data. A new text
    // command therefore needs only a case there, while a new numeric one needs its own branch in
    // all three helpers.
    if (iInfoCmd == DEVICE_INFO_ACCESS_STATUS) {
        *type = INFO_DATATYPE_INT32;
    } else if (DeviceInfoText(iInfoCmd, *device) != nullptr) {
        *type = INFO_DATATYPE_STRING;
    } else {
        return RefuseInfoCommand(iInfoCmd, kFunction);
    }
    GENTL_LOG_TRACE(LogPriority::Debug, kFunction);
    return GC_ERR_SUCCESS;
}

// Copies the answer (a text with its terminator, or the 4-byte access status) into pBuffer, which
// holds at least the answer's size.
int32_t GetDeviceInfo(DEVICE_INFO_CMD iInfoCmd, const std::shared_ptr<Device>& device, void* pBuffer) {
    constexpr const char* kFunction = "GenTL::GetDeviceInfo";
    if (iInfoCmd == DEVICE_INFO_ACCESS_STATUS) {
        const DEVICE_ACCESS_STATUS status = device->GetDeviceAccessStatus();
        // Copied bytewise because the caller's buffer is untyped and need not be aligned for the
        // enum.
        std::memcpy(pBuffer, &status, sizeof status);
    } else if (const char* text = DeviceInfoText(iInfoCmd, *device)) {
        // The added 1 takes the terminator along and matches the ++length in GetInfo: a text of 3
        // characters fills 4 bytes.
        std::memcpy(pBuffer, text, std::strlen(text) + 1);
    } else {
        return RefuseInfoCommand(iInfoCmd, kFunction);
    }
    GENTL_LOG_TRACE(LogPriority::Debug, kFunction);
    return GC_ERR_SUCCESS;
}

// Copies a zero-terminated text into a caller's buffer for the URL and ID queries: a null buffer
// asks for the size; a buffer below the text's size is refused with GC_ERR_INVALID_BUFFER.
// *piSize is set to the size on a size query and, when updateSize is set, after a copy too.
int32_t CopyQueryText(const std::string& text, char* buffer, size_t* piSize, bool updateSize, const char* function) {
    // The size counts the terminator, so the stream ID "0" needs 2 bytes.
    const size_t needed = text.size() + 1;
    if (buffer == nullptr) {
        *piSize = needed;
        GENTL_LOG_TRACE(LogPriority::Debug, function);
        return GC_ERR_SUCCESS;
    }
    // The buffer is untouched on this path and *piSize keeps the caller's value, so the needed
    // size has to be asked for with a null buffer.
    if (*piSize < needed) {
        return GENTL_ERROR(GC_ERR_INVALID_BUFFER, MsgInvalidParameterExpectedLess("*piSize", U32(*piSize), U32(needed)),
                           function);
    }
    std::memcpy(buffer, text.c_str(), needed);
    // The two callers differ here: GetDataStreamID reports the size after a copy, while GetPortURL
    // leaves *piSize at the caller's buffer size.
    if (updateSize) {
        *piSize = needed;
    }
    GENTL_LOG_TRACE(LogPriority::Debug, function);
    return GC_ERR_SUCCESS;
}

}  // namespace

Device::Device() = default;

Device::~Device() {
    // A transport subclass has ended the registration already; this only unlists a handle that a
    // subclass without event delivery left behind.
    if (eventHandle_ != nullptr) {
        DeleteHandle(eventHandle_);
        eventHandle_ = nullptr;
    }
    // The register space goes before the streams. Clearing the list drops only the device's
    // shares, so a stream that a data stream handle still holds lives on.
    registers_.reset();
    dataStreams_.clear();
}

// ---- The device's own port ----------------------------------------------------------------------

int32_t Device::GetPortURL(char* sURL, size_t* piSize) {
    constexpr const char* kFunction = "GenTL::Device::GetPortURL";
    if (piSize == nullptr) {
        return GENTL_ERROR(GC_ERR_INVALID_PARAMETER, MsgInvalidParameterNull("size_t * piSize"), kFunction);
    }
    // The text is the URL of the device's own XML description. The camera's description is asked
    // for through GetRemotePortURL, which a subclass provides.
    return CopyQueryText(xmlData_.GetUrl(), sURL, piSize, false, kFunction);
}

int32_t Device::GetNumPortURLs(uint32_t*) { return NeedsOverload("GenTL::Device::GetNumPortURLs"); }

int32_t Device::GetPortURLInfo(uint32_t, URL_INFO_CMD, INFO_DATATYPE*, void*, size_t*) {
    return NeedsOverload("GenTL::Device::GetPortURLInfo");
}

int32_t Device::ReadPort(uint64_t iAddress, void* pBuffer, size_t* piSize) {
    // A device without a register space refuses port access here instead of following a null
    // pointer. With one, the address, buffer and size go on unchanged, so checking them is the job
    // of the register object.
    if (!registers_) {
        return GENTL_ERROR(GC_ERR_NOT_IMPLEMENTED, MsgInvalidParameterNull("registers"), "GenTL::Device::ReadPort");
    }
    return registers_->Read(iAddress, pBuffer, piSize);
}

int32_t Device::WritePort(uint64_t iAddress, const void* pBuffer, size_t* piSize) {
    if (!registers_) {
        return GENTL_ERROR(GC_ERR_NOT_IMPLEMENTED, MsgInvalidParameterNull("registers"), "GenTL::Device::WritePort");
    }
    return registers_->Write(iAddress, pBuffer, piSize);
}

int32_t Device::GetPortInfo(PORT_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer, size_t* piSize) {
    return InfoUtils::GetPortInfo("Device", iInfoCmd, piType, pBuffer, piSize);
}

// ---- Refusing base forms ------------------------------------------------------------------------

int32_t Device::GetDeviceEventId(const void*, size_t, uint64_t*) {
    // DeviceEventGetDataInfo relies on this hook and the next one to decode an event. If a
    // subclass leaves them out, an EVENT_DATA_NUMID query turns this refusal into
    // GC_ERR_INVALID_PARAMETER, while an EVENT_DATA_VALUE query returns GC_ERR_NOT_IMPLEMENTED
    // unchanged.
    return NeedsOverload("GenTL::Device::GetDeviceEventId");
}

int32_t Device::GetDeviceEventMsg(const void*, size_t, void**, size_t*) {
    return NeedsOverload("GenTL::Device::GetDeviceEventMsg");
}

int32_t Device::SetDeviceAccessStatus(DEVICE_ACCESS_STATUS) {
    return NeedsOverload("GenTL::Device::SetDeviceAccessStatus");
}

int32_t Device::GetRemotePortURL(char*, size_t*) { return NeedsOverload("GenTL::Device::GetRemotePortURL"); }

int32_t Device::GetRemoteNumPortURLs(uint32_t*) { return NeedsOverload("GenTL::Device::GetRemoteNumPortURLs"); }

int32_t Device::GetRemotePortURLInfo(uint32_t, URL_INFO_CMD, INFO_DATATYPE*, void*, size_t*) {
    return NeedsOverload("GenTL::Device::GetRemotePortURLInfo");
}

int32_t Device::ReadRemotePort(uint64_t, void*, size_t*) { return NeedsOverload("GenTL::Device::ReadRemotePort"); }

int32_t Device::WriteRemotePort(uint64_t, const void*, size_t*) {
    return NeedsOverload("GenTL::Device::WriteRemotePort");
}

// ---- Identity -----------------------------------------------------------------------------------

const char* Device::GetID() const { return deviceId_; }
const char* Device::GetVendor() const { return vendorName_; }
const char* Device::GetModel() const { return modelName_; }
const char* Device::GetTLType() const { return tlType_; }
const char* Device::GetDisplayName() const { return displayName_; }
DEVICE_ACCESS_STATUS Device::GetDeviceAccessStatus() const { return accessStatus_; }
const char* Device::GetDriverName() const { return driverName_; }
bool8_t Device::GetIsDriverCompatible() const { return driverCompatible_; }
bool8_t Device::GetIsUpdaterMode() const { return updaterMode_; }

// Answers in two steps: with a null pBuffer it reports type and size, and with a buffer it copies
// the data as well. Both out pointers are required in either step. They are written only after the
// checks have passed, so a refused call leaves the caller's values as they were.
int32_t Device::GetInfo(DEVICE_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer, size_t* piSize) {
    constexpr const char* kFunction = "GenTL::Device::GetInfo";
    if (piType == nullptr) {
        return GENTL_ERROR(GC_ERR_INVALID_PARAMETER, MsgInvalidParameterNull("INFO_DATATYPE *piType"), kFunction);
    }
    if (piSize == nullptr) {
        return GENTL_ERROR(GC_ERR_INVALID_PARAMETER, MsgInvalidParameterNull("size_t *piSize"), kFunction);
    }
    // Needs a device that is owned by a shared pointer; otherwise shared_from_this throws. The
    // local share also keeps the device alive until the call returns.
    const std::shared_ptr<Device> self = shared_from_this();
    size_t length = GetDeviceInfoSize(iInfoCmd, self);
    // Zero stands for a command without an answer, so unknown commands end here, before the type
    // lookup.
    if (length == 0) {
        return GENTL_ERROR(GC_ERR_INVALID_PARAMETER, MsgInvalidParameterValue("Device info size_t length", 0),
                           kFunction);
    }
    INFO_DATATYPE type = INFO_DATATYPE_UNKNOWN;
    if (GetDeviceInfoTlType(iInfoCmd, self, &type) != GC_ERR_SUCCESS) {
        return GENTL_ERROR(GC_ERR_INVALID_PARAMETER, Translate("Error getting device info"), kFunction);
    }
    // GetDeviceInfoSize leaves the terminator out so that 0 can mean "no answer"; it is added here
    // for texts. A model name of 5 characters is thus reported as 6 bytes, while the access status
    // keeps its plain size.
    if (type == INFO_DATATYPE_STRING) {
        ++length;
    }
    if (pBuffer == nullptr) {
        *piType = type;
        *piSize = length;
        GENTL_LOG_TRACE(LogPriority::Debug, kFunction);
        return GC_ERR_SUCCESS;
    }
    // Too small a buffer gives GC_ERR_INVALID_PARAMETER here, unlike the URL and ID queries, which
    // answer GC_ERR_INVALID_BUFFER. Keep the difference in mind before sharing code between them.
    if (*piSize < length) {
        return GENTL_ERROR(GC_ERR_INVALID_PARAMETER,
                           MsgInvalidParameterExpectedGreater("*piSize", U32(*piSize), U32(length)), kFunction);
    }
    *piSize = length;
    *piType = type;
    // The helper reads the text again and copies up to its terminator without knowing the buffer's
    // size. The identity texts must therefore not grow between the length check above and this
    // copy.
    const int32_t result = GetDeviceInfo(iInfoCmd, self, pBuffer);
    if (result != GC_ERR_SUCCESS) {
        return result;
    }
    GENTL_LOG_TRACE(LogPriority::Debug, kFunction);
    return GC_ERR_SUCCESS;
}

// ---- Data streams -------------------------------------------------------------------------------

int32_t Device::GetPort(PORT_HANDLE* phRemoteDevice) {
    constexpr const char* kFunction = "GenTL::Device::GetPort";
    // The handle exists only between Open and Close. Outside that span the call still succeeds and
    // hands out null, so a caller has to test the handle and not just the result.
    if (phRemoteDevice == nullptr) {
        return GENTL_ERROR(GC_ERR_INVALID_PARAMETER, MsgInvalidParameterNull("PORT_HANDLE * phRemoteDevice"),
                           kFunction);
    }
    *phRemoteDevice = remotePortHandle_;
    GENTL_LOG_TRACE(LogPriority::Debug, kFunction);
    return GC_ERR_SUCCESS;
}

int32_t Device::GetNumDataStreams(uint32_t* piNumDataStreams) {
    constexpr const char* kFunction = "GenTL::Device::GetNumDataStreams";
    if (piNumDataStreams == nullptr) {
        return GENTL_ERROR(GC_ERR_INVALID_PARAMETER, MsgInvalidParameterNull("uint32_t *piNumDataStreams"),
                           kFunction);
    }
    *piNumDataStreams = U32(dataStreams_.size());
    GENTL_LOG_TRACE(LogPriority::Debug, kFunction);
    return GC_ERR_SUCCESS;
}

int32_t Device::GetDataStreamID(uint32_t iIndex, char* sDataStreamID, size_t* piSize) {
    constexpr const char* kFunction = "GenTL::Device::GetDataStreamID";
    if (piSize == nullptr) {
        return GENTL_ERROR(GC_ERR_INVALID_PARAMETER, MsgInvalidParameterNull("size_t *piSize"), kFunction);
    }
    // Valid indexes run from 0 to the count that GetNumDataStreams reports, less one: with a
    // single stream only 0 passes. The test comes before the size query too, so a null buffer does
    // not excuse a bad index.
    if (iIndex >= dataStreams_.size()) {
        return GENTL_ERROR(GC_ERR_INVALID_PARAMETER,
                           MsgInvalidParameterExpectedLess("uint32_t iIndex", iIndex, U32(dataStreams_.size())),
                           kFunction);
    }
    // The ID is turned into a temporary string that lives until the copy is done. The last flag
    // asks for *piSize to be set to the copied size as well.
    return CopyQueryText(dataStreams_[iIndex]->GetID(), sDataStreamID, piSize, true, kFunction);
}

int32_t Device::OpenDataStream(const char* sDataStreamID, DS_HANDLE* phDataStream) {
    constexpr const char* kFunction = "GenTL::Device::OpenDataStream";
    if (sDataStreamID == nullptr || phDataStream == nullptr) {
        return GC_ERR_INVALID_PARAMETER;
    }
    // The first stream with an equal ID wins, so IDs have to be unique within a device. The
    // transport streams use their stream index as text, for example "0".
    for (const std::shared_ptr<DataStream>& stream : dataStreams_) {
        if (std::strcmp(stream->GetID(), sDataStreamID) != 0) {
            continue;
        }
        // Opened before the handle is made, so a failure leaves no handle behind and *phDataStream
        // untouched.
        const int32_t result = stream->Open();
        if (result != GC_ERR_SUCCESS) {
            return result;
        }
        auto handle = CreateHandle<DataStreamHandle>();
        // The handle takes a share of the stream, so the stream stays usable after the device has
        // dropped its list.
        handle->module = stream;
        *phDataStream = handle;
        GENTL_LOG_TRACE(LogPriority::Debug, kFunction);
        return GC_ERR_SUCCESS;
    }
    // Reached when no stream has the ID, which includes a device whose stream list is empty.
    return GC_ERR_INVALID_ID;
}

// ---- Opening and closing ------------------------------------------------------------------------

int32_t Device::Open(DEVICE_ACCESS_FLAGS) {
    // The base does not look at the access flags. It provides only the remote-port handle;
    // claiming the camera with the wanted access is left to the transport subclass.
    constexpr const char* kFunction = "GenTL::Device::Open";
    // A second open would leave the first remote-port handle (and with it this device) behind.
    if (remotePortHandle_ != nullptr) {
        return GENTL_ERROR(GC_ERR_RESOURCE_IN_USE,
                           Translate("Device is open already; it is to be closed before it is opened again."),
                           kFunction);
    }
    auto handle = CreateHandle<RemotePortHandle>();
    // The port module holds a share of this device. An opened device thus stays alive through its
    // own remote-port handle, even when other owners let go, until Close deletes that handle.
    handle->module = std::make_shared<RemoteDevice>(shared_from_this());
    remotePortHandle_ = handle;
    GENTL_LOG_TRACE(LogPriority::Debug, kFunction);
    return GC_ERR_SUCCESS;
}

int32_t Device::Close() {
    // A port call still running on the handle keeps the handle and its module alive until it
    // returns; later calls on it are refused as on any deleted handle.
    if (remotePortHandle_ != nullptr) {
        // Deleting the handle gives up the share that the port module holds, and clearing the
        // member lets Open succeed again. On a device that is not open both steps are skipped and
        // Close still reports success.
        DeleteHandle(remotePortHandle_);
        remotePortHandle_ = nullptr;
    }
    GENTL_LOG_TRACE(LogPriority::Debug, "GenTL::Device::Close");
    return GC_ERR_SUCCESS;
}

// ---- The remote-device port's own information ---------------------------------------------------

int32_t Device::GetRemotePortInfo(PORT_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer, size_t* piSize) {
    // Covers what the base can answer from its own members. Other commands, such as PORT_INFO_ID,
    // reach the default case and are refused unless a subclass answers them first.
    switch (iInfoCmd) {
        case PORT_INFO_TLTYPE:
            return InfoUtils::SetInfoBuffer(std::string(tlType_), piType, pBuffer, piSize);
        case PORT_INFO_MODULE:
            return InfoUtils::SetInfoBuffer(std::string("RemoteDevice"), piType, pBuffer, piSize);
        // The byte order is kept as 0 for little endian and 1 for big endian. Each query tests for
        // its own value, so any other value answers 0 to both and claims neither order.
        case PORT_INFO_LITTLE_ENDIAN:
            return InfoUtils::SetInfoBuffer(static_cast<bool8_t>(remotePortEndianness_ == 0 ? 1 : 0), piType,
                                            pBuffer, piSize);
        case PORT_INFO_BIG_ENDIAN:
            return InfoUtils::SetInfoBuffer(static_cast<bool8_t>(remotePortEndianness_ == 1 ? 1 : 0), piType,
                                            pBuffer, piSize);
        // The four access queries share one helper, which derives each answer from the current
        // access status. A subclass has to keep accessStatus_ up to date for them to be right.
        case PORT_INFO_ACCESS_READ:
        case PORT_INFO_ACCESS_WRITE:
        case PORT_INFO_ACCESS_NA:
        case PORT_INFO_ACCESS_NI:
            return InfoUtils::GetPortInfoAccess(accessStatus_, iInfoCmd, piType, pBuffer, piSize);
        default:
            return GENTL_ERROR(GC_ERR_NOT_IMPLEMENTED,
                               MsgInvalidEnumRange("PORT_INFO_CMD iInfoCmd", static_cast<uint32_t>(iInfoCmd), 0, 12),
                               "GenTL::Device::GetRemotePortInfo");
    }
}

// ---- Device events ------------------------------------------------------------------------------

int32_t Device::RegisterEvent(EVENT_TYPE iEventID, EVENT_HANDLE* phEvent) {
    constexpr const char* kFunction = "GenTL::Device::RegisterEvent";
    if (iEventID != EVENT_REMOTE_DEVICE) {
        return GENTL_ERROR(GC_ERR_INVALID_PARAMETER,
                           MsgInvalidParameterExpectedEqual("EVENT_TYPE iEventID", static_cast<uint32_t>(iEventID),
                                                            EVENT_REMOTE_DEVICE),
                           kFunction);
    }
    if (phEvent == nullptr) {
        return GENTL_ERROR(GC_ERR_INVALID_PARAMETER, MsgInvalidParameterNull("EVENT_HANDLE *phEvent"), kFunction);
    }
    // A device carries one event registration at a time. Without this test a second call would
    // overwrite eventHandle_, and the first handle could no longer be deleted through the device.
    if (eventHandle_ != nullptr) {
        return GENTL_ERROR(GC_ERR_RESOURCE_IN_USE,
                           MsgParameterShouldBeNull("Event has already been registered! deviceEvent"), kFunction);
    }
    // The HAL is asked first. If it refuses, no handle has been made, eventHandle_ is still null
    // and the call can be repeated.
    const int32_t result = HalRegisterEvent();
    if (result != GC_ERR_SUCCESS) {
        return GENTL_ERROR(result, Translate("Error registering HAL event"), kFunction);
    }
    const std::shared_ptr<Device> self = shared_from_this();
    auto handle = CreateHandle<EventHandle>(static_cast<uint32_t>(EVENT_REMOTE_DEVICE));
    // These bindings are the way from a consumer's event calls back to this object: the
    // DeviceEvent methods check the arguments and then use the HAL hooks of the subclass.
    handle->getData = BindToModule(self, &Device::DeviceEventGetData);
    handle->getDataInfo = BindToModule(self, &Device::DeviceEventGetDataInfo);
    handle->getInfo = BindToModule(self, &Device::DeviceEventGetInfo);
    handle->flush = BindToModule(self, &Device::DeviceEventFlush);
    handle->kill = BindToModule(self, &Device::DeviceEventKill);
    eventHandle_ = handle;
    *phEvent = handle;
    GENTL_LOG_TRACE(LogPriority::Debug, kFunction);
    return GC_ERR_SUCCESS;
}

int32_t Device::UnregisterEvent(EVENT_TYPE iEventID) {
    constexpr const char* kFunction = "GenTL::Device::UnregisterEvent";
    if (iEventID != EVENT_REMOTE_DEVICE) {
        return GENTL_ERROR(GC_ERR_INVALID_PARAMETER,
                           MsgInvalidParameterExpectedEqual("EVENT_TYPE iEventID", static_cast<uint32_t>(iEventID),
                                                            EVENT_REMOTE_DEVICE),
                           kFunction);
    }
    // Without a registration the transport has no event delivery to stop.
    if (eventHandle_ == nullptr) {
        return GENTL_ERROR(GC_ERR_NOT_AVAILABLE, Translate("No device event is registered on this device."),
                           kFunction);
    }
    // Waits that other threads run on the event are ended, and the event handle's mutex is taken
    // before the transport frees its event record, so no wait can still be using it. Waits that
    // begin meanwhile end at once (a consumer's event thread may wait again after each kill).
    const std::shared_ptr<EventHandle> handle = FindHandleAs<EventHandle>(eventHandle_);
    // Declared outside the block so that the mutex stays held through the HAL call and the
    // deletion of the handle. It also stands after the local handle: locals are destroyed in
    // reverse order, so the mutex is released while the handle that contains it still exists.
    std::unique_lock<std::mutex> lock;
    eventEnding_.store(true);
    if (handle) {
        // A plain lock would block for as long as a wait runs. The kill is repeated every
        // millisecond because a wait may have passed its eventEnding_ test just before the flag
        // was set and reach the HAL only after an earlier kill. The calling thread must not hold
        // this mutex already.
        while (!handle->GetMutex().try_lock()) {
            HalEventKill();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // try_lock has taken the mutex already; adopt_lock makes the guard release it without
        // locking a second time.
        lock = std::unique_lock<std::mutex>(handle->GetMutex(), std::adopt_lock);
    }
    const int32_t result = HalUnregisterEvent();
    eventEnding_.store(false);  // a failure keeps the event registered and usable
    if (result != GC_ERR_SUCCESS) {
        return GENTL_ERROR(result, Translate("Error unregistering HAL event"), kFunction);
    }
    // Deleted only after the HAL has agreed, so that on a failure the consumer's handle and
    // eventHandle_ still belong together and the call can be tried again.
    DeleteHandle(eventHandle_);
    eventHandle_ = nullptr;
    GENTL_LOG_TRACE(LogPriority::Debug, kFunction);
    return GC_ERR_SUCCESS;
}

void Device::EndEventRegistration() {
    // Meant to run while the subclass part of the device still exists, because HalUnregisterEvent
    // could not reach its override from the base destructor. A second call, or one without a
    // registration, does nothing.
    if (eventHandle_ == nullptr) {
        return;
    }
    // No lock here: every event call holds the device alive while it runs, so none runs now; the
    // thread that let go of the device last may itself hold the event handle's lock.
    HalUnregisterEvent();
    // Done whatever the HAL answered: the device is going away, so the handle cannot stay
    // registered for another try as it does in UnregisterEvent.
    DeleteHandle(eventHandle_);
    eventHandle_ = nullptr;
}

int32_t Device::DeviceEventGetData(void* pBuffer, size_t* piSize, uint64_t iTimeout) {
    if (piSize == nullptr) {
        return GENTL_ERROR(GC_ERR_INVALID_PARAMETER, MsgInvalidParameterNull("size_t piSize"),
                           "GenTL::Device::DeviceEventGetData");
    }
    // Tested before the HAL is entered, so a consumer that loops on this call cannot start a new
    // wait and keep UnregisterEvent from getting the mutex.
    if (eventEnding_.load()) {
        return GC_ERR_ABORT;  // the event is being unregistered: as if killed
    }
    // The buffer and the timeout are passed on as given; what a null buffer or the timeout value
    // means is settled by the subclass.
    return HalEventWait(pBuffer, piSize, iTimeout);
}

int32_t Device::DeviceEventGetDataInfo(const void* pInBuffer, size_t iInSize, EVENT_DATA_INFO_CMD iInfoCmd,
                                       INFO_DATATYPE* piType, void* pOutBuffer, size_t* piOutSize) {
    constexpr const char* kFunction = "GenTL::Device::DeviceEventGetDataInfo";
    if (pInBuffer == nullptr) {
        return GENTL_ERROR(GC_ERR_INVALID_PARAMETER, MsgInvalidParameterNull("const void *pInBuffer"), kFunction);
    }
    if (piType == nullptr) {
        return GENTL_ERROR(GC_ERR_INVALID_PARAMETER, MsgInvalidParameterNull("INFO_DATATYPE *piType"), kFunction);
    }
    if (piOutSize == nullptr) {
        return GENTL_ERROR(GC_ERR_INVALID_PARAMETER, MsgInvalidParameterNull("size_t *piOutSize"), kFunction);
    }
    // Both answers take 8 bytes on every platform, since the event ID is a uint64_t and the
    // message address is widened to one.
    constexpr size_t kAnswerSize = 8;
    if (iInfoCmd == EVENT_DATA_NUMID) {
        // The ID has a fixed size, so this query is answered without decoding the event. The value
        // query below decodes first and can therefore fail even when only the size is asked for.
        if (pOutBuffer == nullptr) {
            *piOutSize = kAnswerSize;
            GENTL_LOG_TRACE(LogPriority::Debug, kFunction);
            return GC_ERR_SUCCESS;
        }
        uint64_t id = 0;
        // The subclass's own error code is replaced by GC_ERR_INVALID_PARAMETER here, while the
        // value branch passes it through.
        if (GetDeviceEventId(pInBuffer, iInSize, &id) != GC_ERR_SUCCESS) {
            return GENTL_ERROR(GC_ERR_INVALID_PARAMETER, Translate("Error getting device event ID"), kFunction);
        }
        if (*piOutSize < kAnswerSize) {
            return GENTL_ERROR(GC_ERR_INVALID_BUFFER,
                               MsgInvalidParameterExpectedLess("*piOutSize", U32(*piOutSize), U32(kAnswerSize)),
                               kFunction);
        }
        std::memcpy(pOutBuffer, &id, sizeof id);
        *piOutSize = kAnswerSize;
        *piType = INFO_DATATYPE_UINT64;
        GENTL_LOG_TRACE(LogPriority::Debug, kFunction);
        return GC_ERR_SUCCESS;
    }
    if (iInfoCmd == EVENT_DATA_VALUE) {
        void* message = nullptr;
        size_t messageSize = 0;
        const int32_t result = GetDeviceEventMsg(pInBuffer, iInSize, &message, &messageSize);
        if (result != GC_ERR_SUCCESS) {
            return result;
        }
        if (pOutBuffer == nullptr) {
            *piOutSize = kAnswerSize;
            GENTL_LOG_TRACE(LogPriority::Debug, kFunction);
            return GC_ERR_SUCCESS;
        }
        if (*piOutSize < kAnswerSize) {
            return GENTL_ERROR(GC_ERR_INVALID_BUFFER,
                               MsgInvalidParameterExpectedLess("*piOutSize", U32(*piOutSize), U32(kAnswerSize)),
                               kFunction);
        }
        // The answer is the address of the message and not a copy of its bytes. Going through
        // uintptr_t widens a 4-byte address to 8 bytes, so the copy matches kAnswerSize on 32-bit
        // builds too.
        const uint64_t pointer = reinterpret_cast<uintptr_t>(message);
        std::memcpy(pOutBuffer, &pointer, sizeof pointer);
        *piOutSize = kAnswerSize;
        *piType = INFO_DATATYPE_PTR;
        GENTL_LOG_TRACE(LogPriority::Debug, kFunction);
        return GC_ERR_SUCCESS;
    }
    return GENTL_ERROR(GC_ERR_NOT_IMPLEMENTED, MsgInvalidEnumExpectedEqual("EVENT_DATA_INFO_CMD", 0, 2), kFunction);
}

int32_t Device::DeviceEventGetInfo(EVENT_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer, size_t* piSize) {
    constexpr const char* kFunction = "GenTL::Device::DeviceEventGetInfo";
    if (piType == nullptr) {
        return GENTL_ERROR(GC_ERR_INVALID_PARAMETER, MsgInvalidParameterNull("INFO_DATATYPE *piType"), kFunction);
    }
    if (piSize == nullptr) {
        return GENTL_ERROR(GC_ERR_INVALID_PARAMETER, MsgInvalidParameterNull("size_t *piSize"), kFunction);
    }
    // EVENT_SIZE_MAX is the only command handled; the others are refused without an error text.
    if (iInfoCmd != EVENT_SIZE_MAX) {
        return GC_ERR_NOT_IMPLEMENTED;
    }
    constexpr size_t kAnswerSize = 8;
    // The size of the answer is fixed, so this step does not ask the HAL and works even when
    // HalEventMaxSize would fail.
    if (pBuffer == nullptr) {
        *piSize = kAnswerSize;
        GENTL_LOG_TRACE(LogPriority::Debug, kFunction);
        return GC_ERR_SUCCESS;
    }
    size_t maxSize = 0;
    const int32_t result = HalEventMaxSize(&maxSize);
    if (result != GC_ERR_SUCCESS) {
        return GENTL_ERROR(result, Translate("Error getting HAL event max size"), kFunction);
    }
    if (*piSize < kAnswerSize) {
        return GENTL_ERROR(GC_ERR_INVALID_BUFFER,
                           MsgInvalidParameterExpectedLess("*piSize", U32(*piSize), U32(kAnswerSize)), kFunction);
    }
    // Widened to 64 bits so that exactly kAnswerSize bytes are copied even where size_t has 4.
    const uint64_t value = maxSize;
    std::memcpy(pBuffer, &value, sizeof value);
    *piSize = kAnswerSize;
    *piType = INFO_DATATYPE_SIZET;
    GENTL_LOG_TRACE(LogPriority::Debug, kFunction);
    return GC_ERR_SUCCESS;
}

int32_t Device::DeviceEventFlush() { return HalEventFlush(); }

// Leaves eventEnding_ alone, so a kill asked for by a consumer does not shut out later waits; only
// UnregisterEvent sets that flag.
int32_t Device::DeviceEventKill() { return HalEventKill(); }

}  // namespace GenTL
