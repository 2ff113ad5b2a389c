// The producer as a GenTL consumer sees it: TessarineGenTL.cti opened with dlopen and every export
// looked up with dlsym. Nothing of the producer is linked; only its public header is included.
#pragma once

#include <dlfcn.h>

#include <string>

#include "gentl/include/TessarineGenTL.h"

namespace e2e {

#define TESS_E2E_EXPORTS(X)                                                                                        \
    X(GCInitLib) X(GCCloseLib) X(GCGetLastError) X(GCReadPort) X(GCWritePort) X(GCGetPortURL) X(GCGetNumPortURLs) \
    X(GCGetPortURLInfo) X(GCGetPortInfo) X(GCRegisterEvent) X(GCUnregisterEvent) X(EventGetData)                  \
    X(EventGetDataInfo) X(EventGetInfo) X(EventFlush) X(EventKill) X(TLOpen) X(TLClose) X(TLGetNumInterfaces)      \
    X(TLGetInterfaceID) X(TLGetInterfaceInfo) X(TLOpenInterface) X(TLUpdateInterfaceList) X(IFClose) X(IFGetInfo)  \
    X(IFGetNumDevices) X(IFGetDeviceID) X(IFUpdateDeviceList) X(IFGetDeviceInfo) X(IFOpenDevice) X(DevGetPort)     \
    X(DevGetNumDataStreams) X(DevGetDataStreamID) X(DevOpenDataStream) X(DevGetInfo) X(DevClose)                   \
    X(DSAnnounceBuffer) X(DSAllocAndAnnounceBuffer) X(DSFlushQueue) X(DSStartAcquisition) X(DSStopAcquisition) X(DSClose)              \
    X(DSRevokeBuffer) X(DSQueueBuffer) X(DSGetBufferInfo) X(RegisterLoggingCallback) X(UnregisterAllLoggingCallback) \
    X(SetLoggingCallbackPriorityLevel)

// Owns the dlopen handle; the function pointers are valid while it lives.
class Producer {
public:
    explicit Producer(const char* path) : handle_(dlopen(path, RTLD_NOW | RTLD_LOCAL))
    {
        if (handle_ == nullptr) {
            error_ = dlerror();
            return;
        }
#define TESS_E2E_RESOLVE(name)                                                                                     \
    name = reinterpret_cast<decltype(name)>(dlsym(handle_, #name));                                                \
    if (name == nullptr && error_.empty())                                                                         \
        error_ = "missing export " #name;
        TESS_E2E_EXPORTS(TESS_E2E_RESOLVE)
#undef TESS_E2E_RESOLVE
    }
    ~Producer()
    {
        if (handle_ != nullptr)
            dlclose(handle_);
    }
    Producer(const Producer&) = delete;
    Producer& operator=(const Producer&) = delete;

    // Empty when the library loaded and every export was found.
    const std::string& Error() const { return error_; }

#define TESS_E2E_MEMBER(name) decltype(&GenTL::name) name = nullptr;
    TESS_E2E_EXPORTS(TESS_E2E_MEMBER)
#undef TESS_E2E_MEMBER

private:
    void* handle_;
    std::string error_;
};

}  // namespace e2e
