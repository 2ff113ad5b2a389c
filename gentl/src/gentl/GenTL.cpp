// The exported GenTL functions: the initialisation frame, the handle checks, the per-handle lock
// and the dispatch to the modules. Every decision about arguments and states is the module
// operation's; its result comes back unchanged.
//
// Locks: the initialisation mutex guards the initialised flag; each call on a handle holds that
// handle's mutex across the module call. Every export runs in an ExportLoggingFrame: the lines it
// logs reach the consumer's logging callbacks on its thread once it has released its locks, so a
// callback may call any export. Handles are looked up in the live-handle registry: a stale or garbage handle
// is refused, and a handle deleted on another thread stays a valid object until this call ends.
#include <mutex>
#include <new>
#include <string>

#include "gentl/include/TessarineGenTL.h"
#include "gentl/src/gentl/datastream.h"
#include "gentl/src/gentl/device.h"
#include "gentl/src/gentl/errordata.h"
#include "gentl/src/gentl/handles.h"
#include "gentl/src/gentl/interface.h"
#include "gentl/src/gentl/messages.h"
#include "gentl/src/gentl/system.h"
#include "gentl/src/logging/Logger.h"

namespace GenTL {
namespace {

// GCInitLib and GCCloseLib call ClearLastError and log while they hold this mutex. Code that holds
// the last-error mutex must therefore not call IsInitialized, or two threads could each wait for
// the other's mutex.
std::mutex g_initMutex;      // guards g_initialized; taken before the last-error mutex
bool g_initialized = false;  // set by GCInitLib, cleared by GCCloseLib

// The flag comes by reference so that it is read after the lock is taken. Passed by value, it
// would be read in the caller before the lock, racing with a write in GCInitLib or GCCloseLib. The
// return value is copied before the guard lets go.
bool GetLockedFlag(std::mutex& mutex, const bool& flag) {
    std::lock_guard<std::mutex> lock(mutex);
    return flag;
}

// The answer is a snapshot: the mutex is free again on return, so GCCloseLib may run on another
// thread while the export that asked goes on.
bool IsInitialized() { return GetLockedFlag(g_initMutex, g_initialized); }

// Runs an export's body; no exception crosses the C interface. The frame goes last, after every
// lock of the body.
template <class Body>
GC_ERROR Guarded(const char* function, Body&& body) {
    // Declared outside the try block, so it is still alive while the handlers below run, and the
    // out-of-memory record is logged inside the frame too.
    ExportLoggingFrame frame;
    try {
        return body();
    } catch (const std::bad_alloc&) {
        // Building the message and the record can need memory as well and throw again. The inner
        // try then falls back to the bare code; without it the second exception would leave
        // through the C function.
        try {
            return GENTL_ERROR(GC_ERR_OUT_OF_MEMORY, MsgAllocateMemory(function), function);
        } catch (...) {
            return GC_ERR_OUT_OF_MEMORY;
        }
    } catch (...) {
        // Any other exception becomes the bare code, with no GENTL_ERROR and so no text made here.
        return GC_ERR_ERROR;
    }
}

// The start of every export but GCInitLib, GCCloseLib and GCGetLastError: the initialisation
// check, then the last-error list is emptied. Non-zero: the export returns it.
GC_ERROR Enter(const char* function) {
    // This refusal comes before the list is emptied, so a call made while the library is not
    // initialised does not clear earlier records.
    if (!IsInitialized()) {
        return GENTL_ERROR(GC_ERR_NOT_INITIALIZED, MsgNotInitialized(), function);
    }
    // This step is why GCGetLastError cannot start with Enter: it would empty the very list it has
    // to report.
    ClearLastError();
    return GC_ERR_SUCCESS;
}

// The message arrives as a finished string, so call this only on a path that has already failed;
// otherwise each successful call would pay for a text nobody reads.
GC_ERROR Refuse(GC_ERROR code, const std::string& message, const char* function) {
    return GENTL_ERROR(code, message, function);
}

// Calls op(module) under the handle's mutex; a handle deleted meanwhile is refused with the
// message that refusal() builds (texts are built only on failure paths).
template <class M, class Refusal, class Op>
GC_ERROR CallLocked(const std::shared_ptr<BaseHandle>& handle, M& module, Refusal&& refusal, const char* function,
                    Op&& op) {
    // The registry lookup was done without this mutex, so the handle may have been closed since.
    // Example: one thread is inside IFClose while another waits here in IFGetInfo; when the close
    // succeeds, the second gets the mutex, finds the handle deleted and is refused instead of
    // working on a closed interface.
    std::unique_lock<std::mutex> lock(handle->GetMutex());
    if (handle->IsDeleted()) {
        // Unlocked by hand so that the text lookup and the error record are made without the
        // handle's mutex.
        lock.unlock();
        return Refuse(GC_ERR_INVALID_HANDLE, refusal(), function);
    }
    // The result is computed before the lock's destructor runs, so the operation is covered from
    // start to end. A slow operation therefore holds up other locked calls on the same handle.
    return op(module);
}

// The lookup of a fixed text, as a refusal for CallLocked.
struct Fixed {
    // Not owned: the text must outlive the object. The callers here pass string literals, which
    // do.
    const char* text;
    // The translation happens on the call, not on construction, so making a Fixed for a call that
    // succeeds costs no lookup.
    std::string operator()() const { return Translate(text); }
};

// The module of a live handle converted to the family's class; empty otherwise.
template <class M>
std::shared_ptr<M> FamilyModule(const std::shared_ptr<BaseHandle>& handle) {
    // No handle, a handle without a module and a module of another class all give an empty
    // pointer, so callers need one check for the three cases. The test is on the module's real
    // class, not on handleType.
    return handle ? std::dynamic_pointer_cast<M>(handle->module) : nullptr;
}

// The frame of an export on a handle whose module must be of class M (GenTLModule: any module):
// the initialisation check, the emptied last-error list and the handle check, then body(handle,
// module).
template <class M, class Body>
GC_ERROR WithModule(const void* value, const char* function, const Fixed& refusal, Body&& body) {
    // The lambda captures by reference, which is sound because Guarded runs it before this
    // function returns.
    return Guarded(function, [&]() -> GC_ERROR {
        // GC_ERR_SUCCESS is 0, so the condition holds for errors alone.
        if (GC_ERROR error = Enter(function)) {
            return error;
        }
        // These two shared pointers live until body has returned, and so longer than the lock that
        // body takes. A close on another thread can drop the registry's reference meanwhile
        // without destroying the mutex or the module in use.
        const std::shared_ptr<BaseHandle> handle = FindHandle(value);
        const std::shared_ptr<M> module = FamilyModule<M>(handle);
        if (!module) {
            return Refuse(GC_ERR_INVALID_HANDLE, refusal(), function);
        }
        return body(handle, module);
    });
}

// A TL, IF, Dev or DS export other than the closes.
template <class M, class Op>
GC_ERROR Family(const void* value, const char* function, const char* refusal, Op&& op) {
    // One text serves both refusals, the failed lookup in WithModule and the deletion noticed in
    // CallLocked, so the consumer gets the same answer whichever check the race hits.
    const Fixed message{refusal};
    return WithModule<M>(value, function, message,
                         [&](const std::shared_ptr<BaseHandle>& handle, const std::shared_ptr<M>& module) {
                             return CallLocked(handle, *module, message, function, op);
                         });
}

// TLClose, IFClose, DevClose, DSClose: the module's Close under the handle's mutex; on success the
// handle is deleted before the mutex is released, so no second close can slip in. The handle
// object (and, for the system, its module) dies after its mutex was released.
template <class M>
GC_ERROR CloseFamily(const void* value, const char* function, const char* refusal, const char* failure) {
    const Fixed message{refusal};
    return WithModule<M>(value, function, message, [&](const std::shared_ptr<BaseHandle>& handle,
                                                         const std::shared_ptr<M>& module) -> GC_ERROR {
        // Both results are carried out of the locked block, so that the refusals and the trace
        // line below are made after the handle's mutex is free.
        bool deletedMeanwhile = false;
        GC_ERROR result = GC_ERR_SUCCESS;
        {
            std::lock_guard<std::mutex> lock(handle->GetMutex());
            // With two closes at once, the later thread waits on the line above, sees the deletion
            // here and skips Close, so a module that was closed successfully is not closed again
            // through this handle.
            deletedMeanwhile = handle->IsDeleted();
            if (!deletedMeanwhile) {
                result = module->Close();
                // If Close fails, the handle stays registered and undeleted: the consumer can go
                // on using it or try the close again.
                if (result == GC_ERR_SUCCESS) {
                    DeleteHandle(value);
                }
            }
        }
        if (deletedMeanwhile) {
            return Refuse(GC_ERR_INVALID_HANDLE, message(), function);
        }
        // The module's own code is returned unchanged; failure supplies just the text that goes
        // with it.
        if (result != GC_ERR_SUCCESS) {
            return Refuse(result, Translate(failure), function);
        }
        GENTL_LOG_TRACE(LogPriority::Debug, function);
        return GC_ERR_SUCCESS;
    });
}

// The six port functions: any handle that holds a module.
template <class Op>
GC_ERROR Port(const void* value, const char* function, Op&& op) {
    const Fixed message{"Error invalid port handle."};
    // GenTLModule is the base class here, so system, interface, device and stream handles pass
    // alike, and the port functions need no switch on the handle kind.
    return WithModule<GenTLModule>(
        value, function, message,
        [&](const std::shared_ptr<BaseHandle>& handle, const std::shared_ptr<GenTLModule>& module) {
            return CallLocked(handle, *module, message, function, op);
        });
}

// An event source of the handle class H holding a module of class M, else refused.
template <class H, class M, class Op>
GC_ERROR CallEventSource(const std::shared_ptr<BaseHandle>& handle, const Fixed& refusal, const char* function, Op& op) {
    // Two tests on top of the switch in EventSource: handleType picked the branch, but the handle
    // object must also be of class H and its module of class M. The handle test comes first and
    // also avoids the module cast when it fails.
    const std::shared_ptr<M> module = dynamic_cast<H*>(handle.get()) ? FamilyModule<M>(handle) : nullptr;
    if (!module) {
        return Refuse(GC_ERR_INVALID_HANDLE, refusal(), function);
    }
    return CallLocked(handle, *module, refusal, function, op);
}

// GCRegisterEvent and GCUnregisterEvent: route by handle kind (5, then 2, then 3); op is called
// with the DataStream, Interface or Device.
template <class Op>
GC_ERROR EventSource(const void* value, const char* function, const std::string& otherKind,
                     GC_ERROR otherKindCode, Op& op) {
    // Differs from WithModule in that the module class is not known at compile time. The handle is
    // looked up first, and its kind then decides which class is demanded and which overload of op
    // runs.
    return Guarded(function, [&]() -> GC_ERROR {
        if (GC_ERROR error = Enter(function)) {
            return error;
        }
        const std::shared_ptr<BaseHandle> handle = FindHandle(value);
        if (!handle) {
            return Refuse(GC_ERR_INVALID_HANDLE, Translate("Invalid handle"), function);
        }
        switch (handle->handleType) {
            case kHandleDataStream:
                return CallEventSource<DataStreamHandle, DataStream>(handle, Fixed{"Invalid stream handle"},
                                                                     function, op);
            case kHandleInterface:
                return CallEventSource<InterfaceHandle, Interface>(handle, Fixed{"Invalid interface handle"},
                                                                   function, op);
            case kHandleDevice:
                return CallEventSource<DeviceHandle, Device>(handle, Fixed{"Error invalid device handle."}, function, op);
            default:
                // An empty otherKind asks for the range message, which is built from the kind
                // found; a filled one is used as it stands. GCRegisterEvent takes the first way
                // and GCUnregisterEvent the second, both with GC_ERR_NOT_IMPLEMENTED.
                return Refuse(otherKindCode,
                              otherKind.empty() ? MsgInvalidEnumRange("BaseHandle *pBase->handleType",
                                                                      handle->handleType, kHandleDevice,
                                                                      kHandleDataStream)
                                                : otherKind,
                              function);
        }
    });
}

// How an event function refuses and calls.
struct EventRules {
    const char* function;
    const char* nullName;    // MsgInvalidParameterNull for a null or non-event handle object
    bool plainKindMessage;   // "Invalid event handle" (else the enum message) for a kind other than 7
    // GC_ERR_NOT_IMPLEMENTED in four of the five functions, GC_ERR_INVALID_HANDLE in EventKill.
    GC_ERROR emptyCode;      // the bound operation is empty
    const char* emptyMessage;
    // False also skips the deletion check, because that check sits in CallLocked behind the mutex.
    bool takeMutex;
};

// The common path of the five Event functions. member is a pointer to the EventHandle field
// holding the wanted operation, and call supplies that operation with the export's arguments. The
// checks run in a fixed order: live handle, event kind, EventHandle class, operation bound. Each
// later step relies on the earlier ones.
template <class Member, class Call>
GC_ERROR EventFunction(const void* value, const EventRules& rules, Member member, Call call) {
    const char* function = rules.function;
    return Guarded(function, [&]() -> GC_ERROR {
        if (GC_ERROR error = Enter(function)) {
            return error;
        }
        const std::shared_ptr<BaseHandle> handle = FindHandle(value);
        // A lambda rather than a string, so the text is built on failure alone. It also serves as
        // the refusal for CallLocked: an event handle deleted while the call waited for the mutex
        // is reported with this same text.
        const auto nullMessage = [&rules] { return MsgInvalidParameterNull(rules.nullName); };
        if (!handle) {
            return Refuse(GC_ERR_INVALID_HANDLE, nullMessage(), function);
        }
        if (handle->handleType != kHandleEvent) {
            return Refuse(GC_ERR_INVALID_HANDLE,
                          rules.plainKindMessage ? Translate("Invalid event handle")
                                                 : MsgInvalidEnumExpectedEqual("BaseHandle* pBase->handleType",
                                                                               handle->handleType, kHandleEvent),
                          function);
        }
        // The kind matched, but the class is still checked: the member access below needs a real
        // EventHandle, and a mismatch is refused like a missing handle.
        const std::shared_ptr<EventHandle> event = std::dynamic_pointer_cast<EventHandle>(handle);
        if (!event) {
            return Refuse(GC_ERR_INVALID_HANDLE, nullMessage(), function);
        }
        // A reference into the handle object, not a copy; it stays valid because event keeps that
        // object alive until the call is over.
        const auto& operation = (*event).*member;
        if (!operation) {
            return Refuse(rules.emptyCode, Translate(rules.emptyMessage), function);
        }
        if (!rules.takeMutex) {
            // EventKill ends a wait that holds the handle's mutex, so it cannot take it.
            return call(operation);
        }
        // CallLocked is given the operation in the place of a module. It does nothing with it but
        // pass it to call once the handle is locked and known to be undeleted.
        return CallLocked(handle, operation, nullMessage, function, call);
    });
}

}  // namespace

// The fields are copied one by one, so a field added to the struct must be added here and in the
// move form below, or assignment silently drops it. Assigning an object to itself changes nothing.
GCActionCommandResult& GCActionCommandResult::operator=(const GCActionCommandResult& other) {
    DeviceAddress = other.DeviceAddress;
    Status = other.Status;
    return *this;
}

// Copies just like the form above: other is a named object here, so its fields are read as lvalues
// and it keeps its values.
GCActionCommandResult& GCActionCommandResult::operator=(GCActionCommandResult&& other) {
    DeviceAddress = other.DeviceAddress;
    Status = other.Status;
    return *this;
}

extern "C" {

// ---- Library -----------------------------------------------------------------------------------

GC_ERROR GCInitLib() {
    constexpr const char* kFunction = "GenTL::GCInitLib";
    return Guarded(kFunction, [&]() -> GC_ERROR {
        // Held for the whole body, so test and set are one step: of two threads that initialise at
        // once, one succeeds and the other gets GC_ERR_RESOURCE_IN_USE. Enter cannot be used here,
        // as it demands a set flag and would lock this non-recursive mutex a second time.
        std::lock_guard<std::mutex> lock(g_initMutex);
        // Emptied before the test, so after a refused second initialisation the records of earlier
        // calls are gone.
        ClearLastError();
        if (g_initialized) {
            return GENTL_ERROR(GC_ERR_RESOURCE_IN_USE, Translate("Error GenTL library is already initialized."),
                               kFunction);
        }
        g_initialized = true;
        GENTL_LOG_TRACE(LogPriority::Debug, kFunction);
        return GC_ERR_SUCCESS;
    });
}

GC_ERROR GCCloseLib() {
    constexpr const char* kFunction = "GenTL::GCCloseLib";
    return Guarded(kFunction, [&]() -> GC_ERROR {
        // The same single step for closing: when two threads close at once, one clears the flag
        // and the other is told the library is not initialised.
        std::lock_guard<std::mutex> lock(g_initMutex);
        ClearLastError();
        if (!g_initialized) {
            return GENTL_ERROR(GC_ERR_NOT_INITIALIZED, MsgNotInitialized(), kFunction);
        }
        // Just the flag changes here; no handle is closed or deleted. From now on exports that
        // start with Enter are refused before they look at their handle, until GCInitLib sets the
        // flag again.
        g_initialized = false;
        GENTL_LOG_TRACE(LogPriority::Debug, kFunction);
        return GC_ERR_SUCCESS;
    });
}

// Reports the newest record's code and the trace texts of all listed records, newest first. A
// buffer too small (or missing) is refused with GC_ERR_INVALID_PARAMETER, and *piSize then tells the
// size needed. Nothing is logged on a refusal.
GC_ERROR GCGetLastError(GC_ERROR* piErrorCode, char* sErrText, size_t* piSize) {
    constexpr const char* kFunction = "GenTL::GCGetLastError";
    // Own frame and try block instead of Guarded, whose out-of-memory path calls GENTL_ERROR. This
    // function must not make new error records while it reports the existing ones, so its refusals
    // are bare codes.
    ExportLoggingFrame frame;
    try {
        if (!IsInitialized()) {
            return GC_ERR_NOT_INITIALIZED;
        }
        if (piSize == nullptr) {
            return GC_ERR_INVALID_PARAMETER;
        }
        // A local list, so the text and the code reported below come from the same set of records.
        const std::vector<ErrorData> records = GetLastErrors();
        // Nothing to report, as after an export that emptied the list and then succeeded. None of
        // the outputs is written.
        if (records.empty()) {
            return GC_ERR_INVALID_PARAMETER;
        }
        std::string text;
        // The records are stored oldest first and read backwards. With A recorded before B, the
        // text is B's followed by A's, and the code returned at the end is that of back(), which
        // is B.
        for (auto it = records.rbegin(); it != records.rend(); ++it) {
            text += it->TraceText();
        }
        // One more for the terminating zero: trace texts of 10 and 5 characters need 16.
        const size_t needed = text.size() + 1;
        // Doubles as the size query. In that example a null buffer or a size of 15 is refused with
        // 16 written to piSize, and a second call with 16 passes.
        if (sErrText == nullptr || *piSize < needed) {
            *piSize = needed;
            return GC_ERR_INVALID_PARAMETER;
        }
        // Tested after the size, so a consumer that asks for the size alone may leave piErrorCode
        // null.
        if (piErrorCode == nullptr) {
            return GC_ERR_INVALID_PARAMETER;
        }
        // string::copy writes no terminator, so the next line adds it, at index 15 of the 16 in
        // the example.
        text.copy(sErrText, text.size());
        sErrText[text.size()] = '\0';
        *piSize = needed;
        *piErrorCode = records.back().GetCode();
        GENTL_LOG_TRACE(LogPriority::Debug, kFunction);
        return GC_ERR_SUCCESS;
    } catch (...) {
        return GC_ERR_ERROR;
    }
}

// ---- Ports -------------------------------------------------------------------------------------

GC_ERROR GCReadPort(PORT_HANDLE hPort, uint64_t iAddress, void* pBuffer, size_t* piSize) {
    // The address, buffer and size pointer go to the module as they came; nothing is checked or
    // read here, so a null among them is for ReadPort to judge. The same holds for the other port
    // functions.
    return Port(hPort, "GenTL::GCReadPort",
                [&](GenTLModule& m) { return m.ReadPort(iAddress, pBuffer, piSize); });
}

GC_ERROR GCWritePort(PORT_HANDLE hPort, uint64_t iAddress, const void* pBuffer, size_t* piSize) {
    return Port(hPort, "GenTL::GCWritePort",
                [&](GenTLModule& m) { return m.WritePort(iAddress, pBuffer, piSize); });
}

// The URL can be reached in two ways: here without an index, and through GCGetPortURLInfo by index
// and command.
GC_ERROR GCGetPortURL(PORT_HANDLE hPort, char* sURL, size_t* piSize) {
    return Port(hPort, "GenTL::GCGetPortURL", [&](GenTLModule& m) { return m.GetPortURL(sURL, piSize); });
}

GC_ERROR GCGetNumPortURLs(PORT_HANDLE hPort, uint32_t* piNumURLs) {
    return Port(hPort, "GenTL::GCGetNumPortURLs", [&](GenTLModule& m) { return m.GetNumPortURLs(piNumURLs); });
}

// The module judges the index afresh on each call, as no lock is kept between GCGetNumPortURLs and
// this function.
GC_ERROR GCGetPortURLInfo(PORT_HANDLE hPort, uint32_t iURLIndex, URL_INFO_CMD iInfoCmd, INFO_DATATYPE* piType,
                          void* pBuffer, size_t* piSize) {
    return Port(hPort, "GenTL::GCGetPortURLInfo", [&](GenTLModule& m) {
        return m.GetPortURLInfo(iURLIndex, iInfoCmd, piType, pBuffer, piSize);
    });
}

GC_ERROR GCGetPortInfo(PORT_HANDLE hPort, PORT_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer,
                       size_t* piSize) {
    return Port(hPort, "GenTL::GCGetPortInfo",
                [&](GenTLModule& m) { return m.GetPortInfo(iInfoCmd, piType, pBuffer, piSize); });
}

// ---- Event registration ------------------------------------------------------------------------

GC_ERROR GCRegisterEvent(EVENT_SRC_HANDLE hEventSrc, EVENT_TYPE iEventID, EVENT_HANDLE* phEvent) {
    // EventSource instantiates op for three classes, so the object needs an overload for each; the
    // compiler picks one in each branch of the switch. The initialiser is positional: id first,
    // then out.
    struct {
        EVENT_TYPE id;
        EVENT_HANDLE* out;
        GC_ERROR operator()(DataStream& s) const { return s.RegisterEvent(id, out); }
        GC_ERROR operator()(Interface& i) const { return i.RegisterEvent(id, out); }
        GC_ERROR operator()(Device& d) const { return d.RegisterEvent(id, out); }
    } op{iEventID, phEvent};
    return EventSource(hEventSrc, "GenTL::GCRegisterEvent", std::string(), GC_ERR_NOT_IMPLEMENTED, op);
}

GC_ERROR GCUnregisterEvent(EVENT_SRC_HANDLE hEventSrc, EVENT_TYPE iEventID) {
    // The same three overloads as in GCRegisterEvent, without an output handle. An event source
    // class added to EventSource needs an overload in both structs.
    struct {
        EVENT_TYPE id;
        GC_ERROR operator()(DataStream& s) const { return s.UnregisterEvent(id); }
        GC_ERROR operator()(Interface& i) const { return i.UnregisterEvent(id); }
        GC_ERROR operator()(Device& d) const { return d.UnregisterEvent(id); }
    } op{iEventID};
    return EventSource(hEventSrc, "GenTL::GCUnregisterEvent", Translate("Invalid handle type"),
                       GC_ERR_NOT_IMPLEMENTED, op);
}

// ---- Events ------------------------------------------------------------------------------------

GC_ERROR EventGetData(EVENT_HANDLE hEvent, void* pBuffer, size_t* piSize, uint64_t iTimeout) {
    // The values are positional, so a field inserted into EventRules shifts the ones after it.
    // Being static, the rules are built once and outlive the lambdas that refer to them.
    static const EventRules rules{"GenTL::EventGetData", "EventHandle* pHandle", true, GC_ERR_NOT_IMPLEMENTED,
                                  "Error getting data from handle", true};
    // The handle's mutex is held for the whole wait, so other calls on this event handle,
    // EventKill excepted, queue behind it. iTimeout goes to the operation and does not cover time
    // spent queueing for the mutex.
    return EventFunction(hEvent, rules, &EventHandle::getData,
                         [&](const EventHandle::GetDataFn& f) { return f(pBuffer, piSize, iTimeout); });
}

GC_ERROR EventGetDataInfo(EVENT_HANDLE hEvent, const void* pInBuffer, size_t iInSize, EVENT_DATA_INFO_CMD iInfoCmd,
                          INFO_DATATYPE* piType, void* pOutBuffer, size_t* piOutSize) {
    static const EventRules rules{"GenTL::EventGetDataInfo", "EventHandle* pHandle", true, GC_ERR_NOT_IMPLEMENTED,
                                  "Error getting data info", true};
    // Locked like EventGetData, so this call waits while another thread is waiting for data on the
    // same handle.
    return EventFunction(hEvent, rules, &EventHandle::getDataInfo, [&](const EventHandle::GetDataInfoFn& f) {
        return f(pInBuffer, iInSize, iInfoCmd, piType, pOutBuffer, piOutSize);
    });
}

GC_ERROR EventGetInfo(EVENT_HANDLE hEvent, EVENT_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer,
                      size_t* piSize) {
    // The false makes a handle of another kind fail with the message that gives the kind found and
    // the kind expected, instead of the plain text that EventGetData uses.
    static const EventRules rules{"GenTL::EventGetInfo", "EventHandle* pHandle", false, GC_ERR_NOT_IMPLEMENTED,
                                  "Error getting handle information", true};
    return EventFunction(hEvent, rules, &EventHandle::getInfo,
                         [&](const EventHandle::GetInfoFn& f) { return f(iInfoCmd, piType, pBuffer, piSize); });
}

GC_ERROR EventFlush(EVENT_HANDLE hEvent) {
    // The flush takes the mutex, so it cannot run in the middle of a data call on the same handle;
    // it starts when that call has returned.
    static const EventRules rules{"GenTL::EventFlush", "EventHandle* pHandle", false, GC_ERR_NOT_IMPLEMENTED,
                                  "Error flushing handle", true};
    return EventFunction(hEvent, rules, &EventHandle::flush, [](const EventHandle::ActionFn& f) { return f(); });
}

GC_ERROR EventKill(EVENT_HANDLE hEvent) {
    // Keep the last value false. Without the mutex, what keeps the operation usable during the
    // call is the shared pointer in EventFunction, not a lock.
    static const EventRules rules{"GenTL::EventKill", "BaseHandle* pBase", false, GC_ERR_INVALID_HANDLE,
                                  "Error killing event handle", false};
    return EventFunction(hEvent, rules, &EventHandle::kill, [](const EventHandle::ActionFn& f) { return f(); });
}

// ---- System ------------------------------------------------------------------------------------

GC_ERROR TLOpen(TL_HANDLE* phSystem) {
    constexpr const char* kFunction = "GenTL::TLOpen";
    return Guarded(kFunction, [&]() -> GC_ERROR {
        if (GC_ERROR error = Enter(kFunction)) {
            return error;
        }
        // Tested before anything is opened, so this refusal leaves no open system to undo.
        if (phSystem == nullptr) {
            return Refuse(GC_ERR_INVALID_HANDLE, Translate("Invalid handle"), kFunction);
        }
        // No other thread knows the new handle yet: it is listed only once the system opened.
        auto handle = std::make_shared<SystemHandle>();
        // An unchecked cast: it relies on SystemHandle creating its module as a System. The module
        // must exist once the handle is constructed, because Open is called on it right away.
        auto system = std::static_pointer_cast<System>(handle->module);
        const GC_ERROR result = system->Open();
        // On failure the unlisted handle is dropped on return and *phSystem stays untouched, so
        // the consumer never receives a handle to a system that did not open.
        if (result != GC_ERR_SUCCESS) {
            return Refuse(result, Translate("Error opening device"), kFunction);
        }
        *phSystem = RegisterHandle(std::move(handle));
        GENTL_LOG_TRACE(LogPriority::Debug, kFunction);
        return GC_ERR_SUCCESS;
    });
}

GC_ERROR TLClose(TL_HANDLE hSystem) {
    // The first text answers a handle that is not a live system handle, the second goes with the
    // code of a Close that failed.
    return CloseFamily<System>(hSystem, "GenTL::TLClose", "Invalid system pointer", "Error closing system handle");
}

GC_ERROR TLGetNumInterfaces(TL_HANDLE hSystem, uint32_t* piNumIfaces) {
    return Family<System>(hSystem, "GenTL::TLGetNumInterfaces", "Invalid system pointer",
                          [&](System& s) { return s.GetNumInterfaces(piNumIfaces); });
}

// The lock is not kept between TLGetNumInterfaces and this call, so another thread may update the
// list in between, and the index is judged against the list as it is now.
GC_ERROR TLGetInterfaceID(TL_HANDLE hSystem, uint32_t iIndex, char* sIfaceID, size_t* piSize) {
    return Family<System>(hSystem, "GenTL::TLGetInterfaceID", "Invalid system pointer",
                          [&](System& s) { return s.GetInterfaceID(iIndex, sIfaceID, piSize); });
}

GC_ERROR TLGetInterfaceInfo(TL_HANDLE hSystem, const char* sIfaceID, INTERFACE_INFO_CMD iInfoCmd,
                            INFO_DATATYPE* piType, void* pBuffer, size_t* piSize) {
    return Family<System>(hSystem, "GenTL::TLGetInterfaceInfo", "Invalid system pointer", [&](System& s) {
        return s.GetInterfaceInfo(sIfaceID, iInfoCmd, piType, pBuffer, piSize);
    });
}

// The new interface handle comes from the module. Opens through the same system handle run one
// after another, since its mutex is held until OpenInterface returns.
GC_ERROR TLOpenInterface(TL_HANDLE hSystem, const char* sIfaceID, IF_HANDLE* phIface) {
    return Family<System>(hSystem, "GenTL::TLOpenInterface", "Invalid system pointer",
                          [&](System& s) { return s.OpenInterface(sIfaceID, phIface); });
}

// Other calls on the same system handle wait until the update is over, so none of them sees the
// list half changed through this handle.
GC_ERROR TLUpdateInterfaceList(TL_HANDLE hSystem, bool8_t* pbChanged, uint64_t iTimeout) {
    return Family<System>(hSystem, "GenTL::TLUpdateInterfaceList", "Invalid system pointer",
                          [&](System& s) { return s.UpdateInterfaceList(pbChanged, iTimeout); });
}

// ---- Interface ---------------------------------------------------------------------------------

GC_ERROR IFClose(IF_HANDLE hIface) {
    // CloseFamily locks the interface handle alone; the mutex of the system handle is not taken
    // here.
    return CloseFamily<Interface>(hIface, "GenTL::IFClose", "Invalid interface pointer", "Error closing interface");
}

GC_ERROR IFGetInfo(IF_HANDLE hIface, INTERFACE_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer,
                   size_t* piSize) {
    return Family<Interface>(hIface, "GenTL::IFGetInfo", "Invalid interface pointer",
                             [&](Interface& i) { return i.GetInfo(iInfoCmd, piType, pBuffer, piSize); });
}

GC_ERROR IFGetNumDevices(IF_HANDLE hIface, uint32_t* piNumDevices) {
    return Family<Interface>(hIface, "GenTL::IFGetNumDevices", "Invalid interface pointer",
                             [&](Interface& i) { return i.GetNumDevices(piNumDevices); });
}

// As with interfaces, the index may be out of date when the list was updated since
// IFGetNumDevices.
GC_ERROR IFGetDeviceID(IF_HANDLE hIface, uint32_t iIndex, char* sDeviceID, size_t* piSize) {
    return Family<Interface>(hIface, "GenTL::IFGetDeviceID", "Invalid interface pointer",
                             [&](Interface& i) { return i.GetDeviceID(iIndex, sDeviceID, piSize); });
}

// Holds the interface handle's mutex until the update returns, which delays IFOpenDevice and the
// other calls on this handle for as long.
GC_ERROR IFUpdateDeviceList(IF_HANDLE hIface, bool8_t* pbChanged, uint64_t iTimeout) {
    return Family<Interface>(hIface, "GenTL::IFUpdateDeviceList", "Invalid interface pointer",
                             [&](Interface& i) { return i.UpdateDeviceList(pbChanged, iTimeout); });
}

GC_ERROR IFGetDeviceInfo(IF_HANDLE hIface, const char* sDeviceID, DEVICE_INFO_CMD iInfoCmd, INFO_DATATYPE* piType,
                         void* pBuffer, size_t* piSize) {
    return Family<Interface>(hIface, "GenTL::IFGetDeviceInfo", "Invalid interface pointer", [&](Interface& i) {
        return i.GetDeviceInfo(sDeviceID, iInfoCmd, piType, pBuffer, piSize);
    });
}

GC_ERROR IFOpenDevice(IF_HANDLE hIface, const char* sDeviceID, DEVICE_ACCESS_FLAGS iOpenFlags, DEV_HANDLE* phDevice) {
    return Family<Interface>(hIface, "GenTL::IFOpenDevice", "Invalid interface pointer",
                             [&](Interface& i) { return i.OpenDevice(sDeviceID, iOpenFlags, phDevice); });
}

GC_ERROR IFSendActionCommand(IF_HANDLE hIface, uint32_t iDeviceKey, uint32_t iGroupKey, uint32_t iGroupMask,
                             uint64_t iActionTime, uint32_t* piResultSize, GCActionCommandResult* pResults) {
    return Family<Interface>(hIface, "GenTL::IFSendActionCommand", "Invalid interface pointer", [&](Interface& i) {
        // The keys and the mask are all uint32_t, so the compiler would not notice if two of them
        // were swapped; keep the order in step with SendActionCommand.
        return i.SendActionCommand(iDeviceKey, iGroupKey, iGroupMask, iActionTime, piResultSize, pResults);
    });
}

// ---- Device ------------------------------------------------------------------------------------

GC_ERROR DevGetPort(DEV_HANDLE hDevice, PORT_HANDLE* phRemoteDevice) {
    // The lock taken is that of the device handle. The port handle handed out is locked by itself
    // when it is later used in a port function.
    return Family<Device>(hDevice, "GenTL::DevGetPort", "Invalid device pointer",
                          [&](Device& d) { return d.GetPort(phRemoteDevice); });
}

GC_ERROR DevGetNumDataStreams(DEV_HANDLE hDevice, uint32_t* piNumDataStreams) {
    return Family<Device>(hDevice, "GenTL::DevGetNumDataStreams", "Invalid device pointer",
                          [&](Device& d) { return d.GetNumDataStreams(piNumDataStreams); });
}

GC_ERROR DevGetDataStreamID(DEV_HANDLE hDevice, uint32_t iIndex, char* sDataStreamID, size_t* piSize) {
    return Family<Device>(hDevice, "GenTL::DevGetDataStreamID", "Invalid device pointer",
                          [&](Device& d) { return d.GetDataStreamID(iIndex, sDataStreamID, piSize); });
}

// If the device handle is closed while this call waits for its mutex, the call is refused and
// phDataStream is not written.
GC_ERROR DevOpenDataStream(DEV_HANDLE hDevice, const char* sDataStreamID, DS_HANDLE* phDataStream) {
    return Family<Device>(hDevice, "GenTL::DevOpenDataStream", "Invalid device pointer",
                          [&](Device& d) { return d.OpenDataStream(sDataStreamID, phDataStream); });
}

GC_ERROR DevGetInfo(DEV_HANDLE hDevice, DEVICE_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer,
                    size_t* piSize) {
    return Family<Device>(hDevice, "GenTL::DevGetInfo", "Invalid device pointer",
                          [&](Device& d) { return d.GetInfo(iInfoCmd, piType, pBuffer, piSize); });
}

GC_ERROR DevClose(DEV_HANDLE hDevice) {
    // If the device refuses to close, its code comes back and hDevice stays usable.
    return CloseFamily<Device>(hDevice, "GenTL::DevClose", "Invalid device pointer", "Error closing device");
}

// ---- Data stream -------------------------------------------------------------------------------

GC_ERROR DSAnnounceBuffer(DS_HANDLE hDataStream, void* pBuffer, size_t iSize, void* pPrivate, BUFFER_HANDLE* phBuffer) {
    // pBuffer and pPrivate are both void*, so swapping them would compile without a warning.
    return Family<DataStream>(hDataStream, "GenTL::DSAnnounceBuffer", "Invalid data stream pointer",
                              [&](DataStream& s) { return s.AnnounceBuffer(pBuffer, iSize, pPrivate, phBuffer); });
}

GC_ERROR DSAllocAndAnnounceBuffer(DS_HANDLE hDataStream, size_t iSize, void* pPrivate, BUFFER_HANDLE* phBuffer) {
    return Family<DataStream>(hDataStream, "GenTL::DSAllocAndAnnounceBuffer", "Invalid data stream pointer",
                              [&](DataStream& s) { return s.AllocAndAnnounceBuffer(iSize, pPrivate, phBuffer); });
}

GC_ERROR DSFlushQueue(DS_HANDLE hDataStream, ACQ_QUEUE_TYPE iOperation) {
    return Family<DataStream>(hDataStream, "GenTL::DSFlushQueue", "Invalid data stream pointer",
                              [&](DataStream& s) { return s.FlushQueue(iOperation); });
}

GC_ERROR DSStartAcquisition(DS_HANDLE hDataStream, ACQ_START_FLAGS iStartFlags, uint64_t iNumToAcquire) {
    return Family<DataStream>(hDataStream, "GenTL::DSStartAcquisition", "Invalid data stream pointer",
                              [&](DataStream& s) { return s.StartAcquisition(iStartFlags, iNumToAcquire); });
}

// Start, stop and flush on one stream handle exclude each other through its mutex: a stop sent
// during a start waits until the start has returned.
GC_ERROR DSStopAcquisition(DS_HANDLE hDataStream, ACQ_STOP_FLAGS iStopFlags) {
    return Family<DataStream>(hDataStream, "GenTL::DSStopAcquisition", "Invalid data stream pointer",
                              [&](DataStream& s) { return s.StopAcquisition(iStopFlags); });
}

GC_ERROR DSClose(DS_HANDLE hDataStream) {
    // A failed close keeps the stream handle live, so its buffers can still be revoked through it.
    return CloseFamily<DataStream>(hDataStream, "GenTL::DSClose", "Invalid data stream pointer",
                                   "Error closing data stream pointer");
}

GC_ERROR DSRevokeBuffer(DS_HANDLE hDataStream, BUFFER_HANDLE hBuffer, void** ppBuffer, void** ppPrivate) {
    // ppBuffer and ppPrivate share a type as well; their order must follow RevokeBuffer. hBuffer
    // is not looked up in the handle registry here but passed on for the stream to resolve.
    return Family<DataStream>(hDataStream, "GenTL::DSRevokeBuffer", "Invalid data stream pointer",
                              [&](DataStream& s) { return s.RevokeBuffer(hBuffer, ppBuffer, ppPrivate); });
}

GC_ERROR DSQueueBuffer(DS_HANDLE hDataStream, BUFFER_HANDLE hBuffer) {
    // A thread waiting in EventGetData holds the event handle's mutex and not this stream
    // handle's, so that wait does not keep a buffer from being queued.
    return Family<DataStream>(hDataStream, "GenTL::DSQueueBuffer", "Invalid data stream pointer",
                              [&](DataStream& s) { return s.QueueBuffer(hBuffer); });
}

GC_ERROR DSGetBufferInfo(DS_HANDLE hDataStream, BUFFER_HANDLE hBuffer, BUFFER_INFO_CMD iInfoCmd, INFO_DATATYPE* piType,
                         void* pBuffer, size_t* piSize) {
    return Family<DataStream>(hDataStream, "GenTL::DSGetBufferInfo", "Invalid data stream pointer",
                              [&](DataStream& s) { return s.GetBufferInfo(hBuffer, iInfoCmd, piType, pBuffer, piSize); });
}

GC_ERROR DSGetBufferChunkData(DS_HANDLE hDataStream, BUFFER_HANDLE hBuffer, SINGLE_CHUNK_DATA* pChunkData,
                              size_t* piNumChunks) {
    // Because the stream handle is locked, a DSRevokeBuffer on it from another thread cannot take
    // the buffer away halfway through.
    return Family<DataStream>(hDataStream, "GenTL::DSGetBufferChunkData", "Invalid data stream pointer",
                              [&](DataStream& s) { return s.GetBufferChunkData(hBuffer, pChunkData, piNumChunks); });
}

}  // extern "C"

}  // namespace GenTL
