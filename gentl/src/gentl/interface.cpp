// The interface module base: identity, interface information, the device functions, the interface
// port and the camera arrival and removal event.
#include "gentl/src/gentl/interface.h"

#include <chrono>
#include <cstring>

#include "gentl/src/gentl/device.h"
#include "gentl/src/gentl/errordata.h"
#include "gentl/src/gentl/handles.h"
#include "gentl/src/gentl/infoutils.h"
#include "gentl/src/gentl/messages.h"
#include "gentl/src/gentl/registers.h"
#include "gentl/src/logging/Logger.h"
#include "hal/include/HalByteOrder.h"

namespace GenTL {
namespace {

// Provides the common part of an interface module: its identity texts, the list of devices found
// on it, a register port and one arrival/removal event that callers can wait for. Subclasses fill
// the device lists and registers through the Replace calls, and readers take copies under
// stateMutex_, so they go on working with what they got after a swap. Bus notices enter a queue,
// and a waiting caller takes them out through the event handle made at registration.
// registrationMutex_ orders starting and stopping the event, while eventMutex_ guards the queue
// and the counters that end waits. A stop has to change those counters and wake the waiters, or an
// infinite wait would never return.
template <size_t N>
void CopyText(char (&field)[N], const std::string& text) {
    // Keeps one place for the zero, so longer text is cut: a field of 8 takes the first 7
    // characters of a 10-character text and puts the zero at index 7.
    const size_t n = text.size() < N - 1 ? text.size() : N - 1;
    std::memcpy(field, text.data(), n);
    field[n] = '\0';
}

// The answer of a text query: a null buffer asks for the size (the text's length plus one);
// a buffer below that size is refused with tooSmallCode; otherwise the text and its zero are
// copied and *piSize becomes the size.
int32_t AnswerText(const char* text, void* pBuffer, size_t* piSize, int32_t tooSmallCode, const char* sizeName,
                   const char* function) {
    // The caller must have checked piSize already, because it is used from here on without a null
    // test.
    const size_t needed = std::strlen(text) + 1;
    if (pBuffer == nullptr) {
        *piSize = needed;
        GENTL_LOG_TRACE(LogPriority::Debug, function);
        return GC_ERR_SUCCESS;
    }
    if (*piSize < needed) {
        return GENTL_ERROR(tooSmallCode,
                           MsgInvalidParameterExpectedGreater(sizeName, static_cast<uint32_t>(*piSize),
                                                              static_cast<uint32_t>(needed)),
                           function);
    }
    std::memcpy(pBuffer, text, needed);
    *piSize = needed;
    GENTL_LOG_TRACE(LogPriority::Debug, function);
    return GC_ERR_SUCCESS;
}

// GenTL's infinite time-out.
constexpr uint64_t kInfiniteTimeout = ~uint64_t{0};
// Longer finite time-outs are waited as this long (about 34 years), so the deadline cannot overflow.
constexpr uint64_t kLongestTimedWaitMs = uint64_t{1} << 40;

}  // namespace

// The identity is copied into fixed arrays, so an over-long id is cut. FindDevice and the info
// queries work on such stored texts, not on the strings first passed in.
Interface::Interface(const std::string& id, const std::string& displayName, const std::string& tlType) {
    CopyText(id_, id);
    CopyText(displayName_, displayName);
    CopyText(tlType_, tlType);
}

Interface::~Interface() {
    // A subclass has stopped its HAL notices already (it can no longer be called here); an event
    // handle still registered now answers as a handle whose module is gone.
    if (eventHandle_ != nullptr) {
        // ShutdownEvents and UnregisterEvent set eventHandle_ to null after deleting it, so a
        // handle they have dealt with is not deleted a second time here.
        DeleteHandle(eventHandle_);
        eventHandle_ = nullptr;
    }
}

// ---- Port ----------------------------------------------------------------------------------------

int32_t Interface::GetPortURL(char* sURL, size_t* piSize) {
    constexpr const char* kFunction = "GenTL::Interface::GetPortURL";
    if (piSize == nullptr) {
        return GENTL_ERROR(GC_ERR_INVALID_PARAMETER, MsgInvalidParameterNull("size_t *piSize"), kFunction);
    }
    // One local copy serves both the size calculation and the memcpy, so the two cannot disagree.
    const std::string url = xmlData_.GetUrl();
    const size_t needed = url.size() + 1;
    if (sURL == nullptr) {
        *piSize = needed;
        GENTL_LOG_TRACE(LogPriority::Debug, kFunction);
        return GC_ERR_SUCCESS;
    }
    // A short buffer is answered with GC_ERR_INVALID_PARAMETER here, whereas GetInfo answers
    // GC_ERR_INVALID_BUFFER. Callers that test the code must tell the two apart.
    if (*piSize < needed) {
        return GENTL_ERROR(GC_ERR_INVALID_PARAMETER,
                           MsgInvalidParameterExpectedGreater("size_t *piSize", static_cast<uint32_t>(*piSize),
                                                              static_cast<uint32_t>(needed)),
                           kFunction);
    }
    std::memcpy(sURL, url.c_str(), needed);
    GENTL_LOG_TRACE(LogPriority::Debug, kFunction);
    return GC_ERR_SUCCESS;
}

// The base answer for a module that does not override this. The argument is never touched, so a
// null pointer gets the same result.
int32_t Interface::GetNumPortURLs(uint32_t*) {
    return GENTL_ERROR(GC_ERR_NOT_IMPLEMENTED, MsgNeedsOverload(), "GenTL::Interface::GetNumPortURLs");
}

int32_t Interface::GetPortURLInfo(uint32_t, URL_INFO_CMD, INFO_DATATYPE*, void*, size_t*) {
    return GENTL_ERROR(GC_ERR_NOT_IMPLEMENTED, MsgNeedsOverload(), "GenTL::Interface::GetPortURLInfo");
}

// Hands out a counted reference taken under stateMutex_. The registers therefore stay alive during
// a read or write even if ReplaceRegisters swaps them out meanwhile. The lock is released before
// the error is reported.
std::shared_ptr<Registers> Interface::PortRegisters(const char* function) {
    std::shared_ptr<Registers> registers;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        registers = registers_;
    }
    if (!registers) {
        // The result is dropped on purpose: this function returns a pointer, and ReadPort and
        // WritePort return the same GC_ERR_NOT_IMPLEMENTED themselves when it is null.
        GENTL_ERROR(GC_ERR_NOT_IMPLEMENTED, MsgInvalidParameterNull("Interface registers"), function);
    }
    return registers;
}

int32_t Interface::ReadPort(uint64_t iAddress, void* pBuffer, size_t* piSize) {
    // portMutex_ is held for the whole access, so reads and writes of this port run one at a time.
    // It is taken before stateMutex_, which PortRegisters locks inside; code that needs both must
    // keep that order to avoid a deadlock.
    std::lock_guard<std::mutex> port(portMutex_);
    const std::shared_ptr<Registers> registers = PortRegisters("GenTL::Interface::ReadPort");
    return registers ? registers->Read(iAddress, pBuffer, piSize) : GC_ERR_NOT_IMPLEMENTED;
}

int32_t Interface::WritePort(uint64_t iAddress, const void* pBuffer, size_t* piSize) {
    std::lock_guard<std::mutex> port(portMutex_);
    const std::shared_ptr<Registers> registers = PortRegisters("GenTL::Interface::WritePort");
    return registers ? registers->Write(iAddress, pBuffer, piSize) : GC_ERR_NOT_IMPLEMENTED;
}

int32_t Interface::GetPortInfo(PORT_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer, size_t* piSize) {
    // The port name is the fixed word "Interface", not the id of this module, so the name query
    // needs 10 bytes for every interface.
    return InfoUtils::GetPortInfo("Interface", iInfoCmd, piType, pBuffer, piSize);
}

// ---- Identity, open and close ---------------------------------------------------------------------

const char* Interface::GetID() const { return id_; }
// The pointer leads into this object's own array, so the caller must keep the interface alive
// while using the text.
const char* Interface::GetDisplayName() const { return displayName_; }
const char* Interface::GetTLType() const { return tlType_; }

// The base has nothing to release, so closing succeeds at any time, also without a prior Open.
int32_t Interface::Close() {
    GENTL_LOG_TRACE(LogPriority::Debug, "GenTL::Interface::Close");
    return GC_ERR_SUCCESS;
}

int32_t Interface::Open() {
    GENTL_LOG_TRACE(LogPriority::Debug, "GenTL::Interface::Open");
    return GC_ERR_SUCCESS;
}

// The base does no search: it reports an unchanged list at once and ignores the time-out.
// pbChanged may be null when the caller does not want the answer.
int32_t Interface::UpdateDeviceList(bool8_t* pbChanged, uint64_t) {
    constexpr const char* kFunction = "GenTL::Interface::UpdateDeviceList";
    if (pbChanged != nullptr) {
        *pbChanged = 0;
    }
    GENTL_LOG_TRACE(LogPriority::Debug, kFunction);
    return GC_ERR_SUCCESS;
}

int32_t Interface::GetInfo(INTERFACE_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer, size_t* piSize) {
    constexpr const char* kFunction = "GenTL::Interface::GetInfo";
    if (piType == nullptr) {
        return GENTL_ERROR(GC_ERR_INVALID_PARAMETER, MsgInvalidParameterNull("INFO_DATATYPE *piType"), kFunction);
    }
    const char* text = nullptr;
    switch (iInfoCmd) {
        case INTERFACE_INFO_ID:
            text = id_;
            break;
        case INTERFACE_INFO_DISPLAYNAME:
            text = displayName_;
            break;
        case INTERFACE_INFO_TLTYPE:
            text = tlType_;
            break;
        // An unknown command is refused before piSize is looked at, so it gives this error even
        // when piSize is null as well.
        default:
            return GENTL_ERROR(GC_ERR_INVALID_PARAMETER, MsgInvalidParameterValue("Interface info length", 0),
                               kFunction);
    }
    if (piSize == nullptr) {
        return GENTL_ERROR(GC_ERR_INVALID_PARAMETER, MsgInvalidParameterNull("size_t *pSize"), kFunction);
    }
    const int32_t result = AnswerText(text, pBuffer, piSize, GC_ERR_INVALID_BUFFER, "size_t *pSize", kFunction);
    // AnswerText knows nothing of data types, so the type is set here, and only when text was
    // really copied. A size query leaves *piType as it was.
    if (result == GC_ERR_SUCCESS && pBuffer != nullptr) {
        *piType = INFO_DATATYPE_STRING;
    }
    return result;
}

// The base answer again: no command is sent and the result arguments stay unwritten.
int32_t Interface::SendActionCommand(uint32_t, uint32_t, uint32_t, uint64_t, uint32_t*, GCActionCommandResult*) {
    return GENTL_ERROR(GC_ERR_NOT_IMPLEMENTED, MsgNeedsOverload(), "GenTL::Interface::SendActionCommand");
}

// ---- Device list and device functions -----------------------------------------------------------

size_t Interface::GetDeviceCount() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return devices_.size();
}

// The list may be replaced between GetDeviceCount and this call, so an index that was valid a
// moment ago can be past the end. That gives null, which the caller must check.
std::shared_ptr<Device> Interface::GetDeviceAt(size_t index) const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return index < devices_.size() ? devices_[index] : nullptr;
}

// Returns a copy of the list. Its references keep the devices alive, and the caller can walk it
// without holding stateMutex_ while the interface moves on to a new list.
std::vector<std::shared_ptr<Device>> Interface::GetDevices() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return devices_;
}

std::vector<std::shared_ptr<Device>> Interface::GetSecondDevices() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return secondDevices_;
}

// The ids are copied into strings, so they remain usable after the devices have gone. The entries
// are used without a null test, so the lists must not contain empty pointers.
std::vector<std::string> Interface::GetDeviceIds(bool second) const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    std::vector<std::string> ids;
    for (const auto& device : second ? secondDevices_ : devices_) {
        ids.emplace_back(device->GetID());
    }
    return ids;
}

// Both lists change under one lock, so no reader finds a new first list beside an old second one.
// The old lists go back through the arguments, which lets the caller drop the devices after
// stateMutex_ is free; a device destructor running under the lock could block or call back into
// this object.
void Interface::ReplaceDeviceLists(std::vector<std::shared_ptr<Device>>& devices,
                                   std::vector<std::shared_ptr<Device>>& secondDevices) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    devices_.swap(devices);
    secondDevices_.swap(secondDevices);
}

// After the swap the parameter holds the old registers, which are returned so that they are
// released outside the lock. Passing null removes the registers, and port access then answers
// GC_ERR_NOT_IMPLEMENTED.
std::shared_ptr<Registers> Interface::ReplaceRegisters(std::shared_ptr<Registers> registers) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    registers_.swap(registers);
    return registers;
}

int32_t Interface::GetNumDevices(uint32_t* piNumDevices) {
    constexpr const char* kFunction = "GenTL::Interface::GetNumDevices";
    if (piNumDevices == nullptr) {
        return GENTL_ERROR(GC_ERR_INVALID_PARAMETER, MsgInvalidParameterNull("uint32_t *piNumDevices"), kFunction);
    }
    *piNumDevices = static_cast<uint32_t>(GetDeviceCount());
    GENTL_LOG_TRACE(LogPriority::Debug, kFunction);
    return GC_ERR_SUCCESS;
}

int32_t Interface::GetDeviceID(uint32_t iIndex, char* sIDeviceID, size_t* piSize) {
    constexpr const char* kFunction = "GenTL::Interface::GetDeviceID";
    std::shared_ptr<Device> device;
    size_t count = 0;
    {
        // Count and device are taken under the same lock, so the checks below judge a single state
        // of the list. With 2 devices, index 1 finds one, while index 2 leaves device null and is
        // reported against the count of 2.
        std::lock_guard<std::mutex> lock(stateMutex_);
        count = devices_.size();
        if (iIndex < count) {
            device = devices_[iIndex];
        }
    }
    if (count == 0) {
        return GENTL_ERROR(GC_ERR_INVALID_PARAMETER, MsgInvalidParameterValue("Device list size", 0), kFunction);
    }
    if (!device) {
        return GENTL_ERROR(GC_ERR_INVALID_PARAMETER,
                           MsgInvalidParameterExpectedLess("uint32_t iIndex", iIndex, static_cast<uint32_t>(count)),
                           kFunction);
    }
    // piSize is checked last, so an empty list or a bad index is reported first even when piSize
    // is null too.
    if (piSize == nullptr) {
        return GENTL_ERROR(GC_ERR_INVALID_PARAMETER, MsgInvalidParameterNull("size_t *piSize"), kFunction);
    }
    return AnswerText(device->GetID(), sIDeviceID, piSize, GC_ERR_INVALID_PARAMETER, "size_t *piSize", kFunction);
}

// Searches the first list only and compares the whole id, case included. With duplicate ids the
// first entry wins. On failure *device is left alone and no error is recorded, since the callers
// add their own text. sDeviceID must not be null.
int32_t Interface::FindDevice(const char* sDeviceID, std::shared_ptr<Device>* device) const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    for (const auto& candidate : devices_) {
        if (std::strcmp(candidate->GetID(), sDeviceID) == 0) {
            *device = candidate;
            return GC_ERR_SUCCESS;
        }
    }
    return GC_ERR_INVALID_ID;
}

int32_t Interface::GetDeviceInfo(const char* sDeviceID, DEVICE_INFO_CMD iInfoCmd, INFO_DATATYPE* piType,
                                 void* pBuffer, size_t* piSize) {
    constexpr const char* kFunction = "GenTL::Interface::GetDeviceInfo";
    if (sDeviceID == nullptr) {
        return GENTL_ERROR(GC_ERR_INVALID_PARAMETER, MsgInvalidParameterNull("const char* deviceId"), kFunction);
    }
    if (piType == nullptr) {
        return GENTL_ERROR(GC_ERR_INVALID_PARAMETER, MsgInvalidParameterNull("INFO_DATATYPE *piType"), kFunction);
    }
    std::shared_ptr<Device> device;
    const int32_t found = FindDevice(sDeviceID, &device);
    if (found != GC_ERR_SUCCESS) {
        return GENTL_ERROR(found, Translate("Error getting device index"), kFunction);
    }
    // The device is asked after FindDevice has released stateMutex_, so a slow answer does not
    // hold up the list. The checks of pBuffer and piSize are left to the device.
    return device->GetInfo(iInfoCmd, piType, pBuffer, piSize);
}

int32_t Interface::OpenDevice(const char* sDeviceID, DEVICE_ACCESS_FLAGS iOpenFlags, DEV_HANDLE* phDevice) {
    constexpr const char* kFunction = "GenTL::Interface::OpenDevice";
    if (sDeviceID == nullptr) {
        return GENTL_ERROR(GC_ERR_INVALID_PARAMETER, MsgInvalidParameterNull("const char *sDeviceID"), kFunction);
    }
    if (phDevice == nullptr) {
        return GENTL_ERROR(GC_ERR_INVALID_PARAMETER, MsgInvalidParameterNull("DEV_HANDLE *phDevice"), kFunction);
    }
    std::shared_ptr<Device> device;
    const int32_t found = FindDevice(sDeviceID, &device);
    if (found != GC_ERR_SUCCESS) {
        return GENTL_ERROR(found, Translate("Error getting device index"), kFunction);
    }
    // The device is opened before a handle exists, so a refused open leaves no handle to clean up
    // and *phDevice unchanged.
    const int32_t opened = device->Open(iOpenFlags);
    if (opened != GC_ERR_SUCCESS) {
        return GENTL_ERROR(opened, Translate("Error opening device list"), kFunction);
    }
    auto handle = CreateHandle<DeviceHandle>();
    handle->module = device;
    *phDevice = handle;
    GENTL_LOG_TRACE(LogPriority::Debug, kFunction);
    return GC_ERR_SUCCESS;
}

// ---- Arrival and removal event --------------------------------------------------------------------

int32_t Interface::RegisterEvent(EVENT_TYPE iEventID, EVENT_HANDLE* phEvent) {
    constexpr const char* kFunction = "GenTL::Interface::RegisterEvent";
    if (iEventID != EVENT_INTERFACE_ARRIVAL_REMOVAL) {
        return GENTL_ERROR(GC_ERR_INVALID_PARAMETER,
                           MsgInvalidEnumExpectedEqual("EVENT_TYPE iEventID", static_cast<uint32_t>(iEventID),
                                                       EVENT_INTERFACE_ARRIVAL_REMOVAL),
                           kFunction);
    }
    if (phEvent == nullptr) {
        return GENTL_ERROR(GC_ERR_INVALID_PARAMETER, MsgInvalidParameterNull("EVENT_HANDLE * phEvent"), kFunction);
    }
    // Held to the end, so two threads cannot both find eventHandle_ null and register twice.
    // Unregistering and shutting down take the same mutex.
    std::lock_guard<std::mutex> registration(registrationMutex_);
    if (eventHandle_ != nullptr) {
        return GENTL_ERROR(GC_ERR_INVALID_PARAMETER, MsgParameterShouldBeNull("Interface::arrivalRemovalEvent"),
                           kFunction);
    }
    // The HAL notices are started before the handle is made, so a failure can return with nothing
    // to undo. Notices arriving from now on are queued even though the caller has no handle yet.
    const int32_t started = RegisterHalEvents();
    if (started != GC_ERR_SUCCESS) {
        return GENTL_ERROR(started, Translate("Failure registering HAL events"), kFunction);
    }
    auto handle = CreateHandle<EventHandle>(static_cast<uint32_t>(EVENT_INTERFACE_ARRIVAL_REMOVAL));
    // shared_from_this needs this object to be owned by a shared_ptr already, so an interface
    // created any other way cannot register events.
    const std::shared_ptr<Interface> self = shared_from_this();
    uint64_t epoch = 0;
    {
        std::lock_guard<std::mutex> lock(eventMutex_);
        // Each registration gets a number of its own. If the last one was 4, this one is 5, and a
        // wait still bound to 4 sees the difference and ends instead of continuing under the new
        // registration.
        epoch = registeredEpoch_ = ++lastEpoch_;
    }
    // Holds the interface weakly, as BindToModule does; a wait through it ends with the registration.
    const std::weak_ptr<Interface> weak = self;
    handle->getData = [weak, epoch](void* pBuffer, size_t* piSize, uint64_t iTimeout) -> int32_t {
        // The strong reference lasts for the whole wait, so the interface cannot be destroyed
        // under a blocked caller. The weak one captured in the handle does not keep the module
        // alive between calls.
        const std::shared_ptr<Interface> iface = weak.lock();
        return iface ? iface->WaitForArrivalRemoval(pBuffer, piSize, iTimeout, epoch) : ReportEventSourceGone();
    };
    handle->flush = BindToModule(self, &Interface::ArrivalRemovalEventFlush);
    handle->kill = BindToModule(self, &Interface::ArrivalRemovalEventKill);
    eventHandle_ = handle;
    *phEvent = handle;
    GENTL_LOG_TRACE(LogPriority::Debug, kFunction);
    return GC_ERR_SUCCESS;
}

int32_t Interface::UnregisterEvent(EVENT_TYPE iEventID) {
    constexpr const char* kFunction = "GenTL::Interface::UnregisterEvent";
    if (iEventID != EVENT_INTERFACE_ARRIVAL_REMOVAL) {
        return GENTL_ERROR(GC_ERR_INVALID_PARAMETER,
                           MsgInvalidParameterValue("EVENT_TYPE iEventID", static_cast<uint32_t>(iEventID)), kFunction);
    }
    std::lock_guard<std::mutex> registration(registrationMutex_);
    // The HAL is stopped first. If that fails, handle and waits stay as they are, so the
    // registration remains whole and the call can be repeated.
    const int32_t stopped = DeRegisterHalEvents();
    if (stopped != GC_ERR_SUCCESS) {
        return stopped;
    }
    // A missing registration is no error here: there is just no handle to delete.
    if (eventHandle_ != nullptr) {
        DeleteHandle(eventHandle_);
        eventHandle_ = nullptr;
    }
    EndRegistrationWaits();
    GENTL_LOG_TRACE(LogPriority::Debug, kFunction);
    return GC_ERR_SUCCESS;
}

void Interface::EndRegistrationWaits() {
    {
        std::lock_guard<std::mutex> lock(eventMutex_);
        // Zero stands for no registration and so differs from the number a bound wait carries. The
        // fields change under eventMutex_ because a waiter that has just tested its condition, but
        // is not yet asleep, would otherwise miss the wake-up.
        registeredEpoch_ = 0;
        ++killGeneration_;  // and a wait that no registration binds
    }
    eventCondition_.notify_all();
}

// Unlike UnregisterEvent, this ends the waits first and finishes whatever DeRegisterHalEvents
// answers, so teardown is not stopped by a HAL failure. Without a registration it does nothing, so
// it may be called repeatedly.
void Interface::ShutdownEvents() {
    std::lock_guard<std::mutex> registration(registrationMutex_);
    if (eventHandle_ == nullptr) {
        return;
    }
    EndRegistrationWaits();
    DeRegisterHalEvents();
    DeleteHandle(eventHandle_);
    eventHandle_ = nullptr;
}

void Interface::PushArrivalRemovalEvent(uint32_t halBusEvent, uint32_t value1, uint32_t value2, uint32_t value3,
                                        uint64_t value4) {
    ArrivalRemovalData data;
    // Bus event 1 is stored as kind 0 and every other value as kind 1, so 2 and 0 both become 1.
    data.kind = halBusEvent == 1 ? 0 : 1;
    data.value1 = value1;
    data.value2 = value2;
    data.value3 = value3;
    data.value4 = value4;
    // The record is allocated before eventMutex_ is taken, which keeps the locked part short for
    // waiters.
    auto info = std::make_shared<EventInfo>(data);
    {
        std::lock_guard<std::mutex> lock(eventMutex_);
        eventQueue_.push_back(std::move(info));
    }
    eventCondition_.notify_all();
}

int32_t Interface::ArrivalRemovalEventGetData(void* pBuffer, size_t* piSize, uint64_t iTimeout) {
    // Epoch 0 ties the wait to no registration. Such a wait ends by an event, the time-out or a
    // change of killGeneration_.
    return WaitForArrivalRemoval(pBuffer, piSize, iTimeout, 0);
}

int32_t Interface::WaitForArrivalRemoval(void* pBuffer, size_t* piSize, uint64_t iTimeout, uint64_t epoch) {
    constexpr const char* kFunction = "GenTL::Interface::ArrivalRemovalEventGetData";
    if (pBuffer == nullptr) {
        return GENTL_ERROR(GC_ERR_INVALID_PARAMETER, MsgInvalidParameterNull("void *pBuffer"), kFunction);
    }
    if (piSize == nullptr) {
        return GENTL_ERROR(GC_ERR_INVALID_PARAMETER, MsgInvalidParameterNull("size_t * piSize"), kFunction);
    }
    // The size must match exactly; a larger buffer is refused as well. There is no size query for
    // this call, since a null buffer has already failed above.
    if (*piSize != kArrivalRemovalDataSize) {
        return GENTL_ERROR(GC_ERR_INVALID_BUFFER,
                           MsgInvalidParameterExpectedEqual("size_t *piSize", static_cast<uint32_t>(*piSize),
                                                            static_cast<uint32_t>(kArrivalRemovalDataSize)),
                           kFunction);
    }
    std::shared_ptr<EventInfo> info;
    bool timedOut = false;
    {
        std::unique_lock<std::mutex> lock(eventMutex_);
        // A queued event is taken at once, whatever the time-out, so even a time-out of 0 can
        // succeed.
        if (eventQueue_.empty()) {
            // The generation is noted under the lock before sleeping. A kill that came earlier
            // therefore does not end this wait; only a later one changes the number.
            const uint64_t generation = killGeneration_;
            const auto woken = [&] {
                return !eventQueue_.empty() || killGeneration_ != generation ||
                       (epoch != 0 && registeredEpoch_ != epoch);
            };
            if (iTimeout == kInfiniteTimeout) {
                eventCondition_.wait(lock, woken);
            } else if (iTimeout == 0) {
                // A time-out of 0 is a poll: with the queue empty it reports a time-out without
                // sleeping.
                timedOut = true;
            } else {
                const uint64_t ms = iTimeout < kLongestTimedWaitMs ? iTimeout : kLongestTimedWaitMs;
                // A fixed point on the steady clock keeps the total wait right when the thread is
                // woken early and has to sleep again, and changes to the system time do not affect
                // it.
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
                // wait_until gives the last value of the condition, so this is a time-out only if
                // the deadline passed with no event, kill or end of registration.
                timedOut = !eventCondition_.wait_until(lock, deadline, woken);
            }
        }
        // The queue is looked at again after waking, under the same lock, so each event goes to
        // one waiter only. If an event and a kill arrive together, the event wins and the caller
        // gets its data.
        if (!eventQueue_.empty()) {
            info = std::move(eventQueue_.front());
            eventQueue_.pop_front();
            timedOut = false;
        }
    }
    if (timedOut) {
        return GENTL_ERROR(GC_ERR_TIMEOUT, MsgTimeout("uint64_t iTimeout", iTimeout), kFunction);
    }
    // Also reached when the registration this wait was bound to has ended. No error text is
    // recorded for it.
    if (!info) {
        return GC_ERR_ABORT;  // ended by a kill
    }
    // The fields are stored one by one at fixed offsets in little-endian order, so the result does
    // not depend on the host's byte order or struct padding. They fill 24 bytes: four of 4 bytes,
    // then one of 8 at offset 16.
    auto* out = static_cast<unsigned char*>(pBuffer);
    hal_store_le32(out + 0, info->record.kind);
    hal_store_le32(out + 4, info->record.value1);
    hal_store_le32(out + 8, info->record.value2);
    hal_store_le32(out + 12, info->record.value3);
    hal_store_le64(out + 16, info->record.value4);
    GENTL_LOG_TRACE(LogPriority::Debug, kFunction);
    return GC_ERR_SUCCESS;
}

int32_t Interface::ArrivalRemovalEventFlush() {
    // The queue is swapped out, so the records are freed after the lock is released. Waiters are
    // not woken; they go on waiting for the next event.
    std::deque<std::shared_ptr<EventInfo>> dropped;
    {
        std::lock_guard<std::mutex> lock(eventMutex_);
        dropped.swap(eventQueue_);
    }
    GENTL_LOG_TRACE(LogPriority::Debug, "GenTL::Interface::ArrivalRemovalEventFlush");
    return GC_ERR_SUCCESS;
}

int32_t Interface::ArrivalRemovalEventKill() {
    {
        std::lock_guard<std::mutex> lock(eventMutex_);
        // A counter, unlike a flag, needs no reset: a waiter that noted 3 sees 4 and ends, while a
        // wait begun afterwards notes 4 and sleeps normally. Every wait in progress is ended, not
        // just one.
        ++killGeneration_;
        eventCondition_.notify_all();
    }
    GENTL_LOG_TRACE(LogPriority::Debug, "GenTL::Interface::ArrivalRemovalEventKill");
    return GC_ERR_SUCCESS;
}

}  // namespace GenTL
