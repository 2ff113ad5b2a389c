// A GenTL producer as tess-grab sees it: a .cti file opened with dlopen, its functions looked up
// with dlsym. Only the public header is used; nothing of the producer is linked.
#pragma once

#include <stdexcept>
#include <string>

#include "TessarineGenTL.h"

namespace grab {

// A failure that ends the program: the message to print and the exit code.
struct Failure : std::runtime_error {
    Failure(const std::string& message, int exitCode = 1) : std::runtime_error(message), code(exitCode) {}
    int code;
};

// The .cti to load: `explicit` when given, else the first *.cti file (by name) in the folders of
// GENICAM_GENTL64_PATH, in their order. Throws Failure when there is none.
std::string FindProducer(const std::string& explicitPath);

// Owns the dlopen handle; the function pointers live as long as it does.
class Producer {
public:
    explicit Producer(const std::string& path);
    ~Producer();
    Producer(const Producer&) = delete;
    Producer& operator=(const Producer&) = delete;

    const std::string& Path() const { return path_; }

    // Nothing for GC_ERR_SUCCESS; otherwise throws Failure naming the call, the code and the
    // producer's own account of the error (GCGetLastError).
    void Check(const char* call, GenTL::GC_ERROR code) const;
    // The same text, for failures that are reported but do not end the program.
    std::string Describe(const char* call, GenTL::GC_ERROR code) const;

    decltype(&GenTL::GCInitLib) GCInitLib = nullptr;
    decltype(&GenTL::GCCloseLib) GCCloseLib = nullptr;
    decltype(&GenTL::GCGetLastError) GCGetLastError = nullptr;
    decltype(&GenTL::GCReadPort) GCReadPort = nullptr;
    decltype(&GenTL::GCWritePort) GCWritePort = nullptr;
    decltype(&GenTL::GCGetPortURL) GCGetPortURL = nullptr;
    decltype(&GenTL::GCGetPortInfo) GCGetPortInfo = nullptr;
    decltype(&GenTL::GCRegisterEvent) GCRegisterEvent = nullptr;
    decltype(&GenTL::GCUnregisterEvent) GCUnregisterEvent = nullptr;
    decltype(&GenTL::EventGetData) EventGetData = nullptr;
    decltype(&GenTL::TLOpen) TLOpen = nullptr;
    decltype(&GenTL::TLClose) TLClose = nullptr;
    decltype(&GenTL::TLGetNumInterfaces) TLGetNumInterfaces = nullptr;
    decltype(&GenTL::TLGetInterfaceID) TLGetInterfaceID = nullptr;
    decltype(&GenTL::TLOpenInterface) TLOpenInterface = nullptr;
    decltype(&GenTL::TLUpdateInterfaceList) TLUpdateInterfaceList = nullptr;
    decltype(&GenTL::IFClose) IFClose = nullptr;
    decltype(&GenTL::IFGetInfo) IFGetInfo = nullptr;
    decltype(&GenTL::IFGetNumDevices) IFGetNumDevices = nullptr;
    decltype(&GenTL::IFGetDeviceID) IFGetDeviceID = nullptr;
    decltype(&GenTL::IFUpdateDeviceList) IFUpdateDeviceList = nullptr;
    decltype(&GenTL::IFGetDeviceInfo) IFGetDeviceInfo = nullptr;
    decltype(&GenTL::IFOpenDevice) IFOpenDevice = nullptr;
    decltype(&GenTL::DevGetPort) DevGetPort = nullptr;
    decltype(&GenTL::DevGetNumDataStreams) DevGetNumDataStreams = nullptr;
    decltype(&GenTL::DevGetDataStreamID) DevGetDataStreamID = nullptr;
    decltype(&GenTL::DevOpenDataStream) DevOpenDataStream = nullptr;
    decltype(&GenTL::DevClose) DevClose = nullptr;
    decltype(&GenTL::DSAllocAndAnnounceBuffer) DSAllocAndAnnounceBuffer = nullptr;
    decltype(&GenTL::DSFlushQueue) DSFlushQueue = nullptr;
    decltype(&GenTL::DSStartAcquisition) DSStartAcquisition = nullptr;
    decltype(&GenTL::DSStopAcquisition) DSStopAcquisition = nullptr;
    decltype(&GenTL::DSClose) DSClose = nullptr;
    decltype(&GenTL::DSRevokeBuffer) DSRevokeBuffer = nullptr;
    decltype(&GenTL::DSQueueBuffer) DSQueueBuffer = nullptr;
    decltype(&GenTL::DSGetBufferInfo) DSGetBufferInfo = nullptr;

private:
    template <class F>
    void Resolve(F& fn, const char* name);

    std::string path_;
    void* handle_ = nullptr;
};

}  // namespace grab
