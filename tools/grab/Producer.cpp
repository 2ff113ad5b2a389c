/*
 * Picks a .cti file, loads it and turns its error codes into readable failures. FindProducer
 * yields a path; the Producer constructor opens it and fills the function pointers in one pass, so
 * an object that exists has them set. Callers hand a call's name and result to Check, which lets
 * success through and otherwise throws the text that Describe builds. Describe asks the loaded
 * library itself through GCGetLastError, so it belongs right after the failing call, before
 * another call can change the recorded error. The destructor unloads the library, and no pointer
 * may be used after that.
 */
#include "tools/grab/Producer.h"

#include <dirent.h>
#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace grab {
namespace {

// Gives "" rather than null for a code without a name here, so Describe can test the first
// character and then print the bare number alone.
const char* CodeName(GenTL::GC_ERROR code)
{
    switch (code) {
    case GenTL::GC_ERR_ERROR: return "GC_ERR_ERROR";
    case GenTL::GC_ERR_NOT_INITIALIZED: return "GC_ERR_NOT_INITIALIZED";
    case GenTL::GC_ERR_NOT_IMPLEMENTED: return "GC_ERR_NOT_IMPLEMENTED";
    case GenTL::GC_ERR_RESOURCE_IN_USE: return "GC_ERR_RESOURCE_IN_USE";
    case GenTL::GC_ERR_ACCESS_DENIED: return "GC_ERR_ACCESS_DENIED";
    case GenTL::GC_ERR_INVALID_HANDLE: return "GC_ERR_INVALID_HANDLE";
    case GenTL::GC_ERR_INVALID_ID: return "GC_ERR_INVALID_ID";
    case GenTL::GC_ERR_NO_DATA: return "GC_ERR_NO_DATA";
    case GenTL::GC_ERR_INVALID_PARAMETER: return "GC_ERR_INVALID_PARAMETER";
    case GenTL::GC_ERR_IO: return "GC_ERR_IO";
    case GenTL::GC_ERR_TIMEOUT: return "GC_ERR_TIMEOUT";
    case GenTL::GC_ERR_ABORT: return "GC_ERR_ABORT";
    case GenTL::GC_ERR_INVALID_BUFFER: return "GC_ERR_INVALID_BUFFER";
    case GenTL::GC_ERR_NOT_AVAILABLE: return "GC_ERR_NOT_AVAILABLE";
    case GenTL::GC_ERR_INVALID_ADDRESS: return "GC_ERR_INVALID_ADDRESS";
    case GenTL::GC_ERR_BUFFER_TOO_SMALL: return "GC_ERR_BUFFER_TOO_SMALL";
    case GenTL::GC_ERR_OUT_OF_MEMORY: return "GC_ERR_OUT_OF_MEMORY";
    default: return "";
    }
}

// A folder that cannot be opened gives an empty list, so FindProducer moves on to the next folder
// instead of failing.
std::vector<std::string> CtiFilesIn(const std::string& folder)
{
    std::vector<std::string> files;
    if (DIR* d = opendir(folder.c_str())) {
        while (const dirent* e = readdir(d)) {
            const size_t n = std::strlen(e->d_name);
            // Needs at least one character before the suffix: a file called just ".cti" has n == 4
            // and is passed over. The comparison is case-sensitive.
            if (n > 4 && std::strcmp(e->d_name + n - 4, ".cti") == 0)
                files.push_back(folder + "/" + e->d_name);
        }
        closedir(d);
    }
    // readdir returns entries in no fixed order; sorting makes the front() that FindProducer takes
    // the same on each run.
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace

std::string FindProducer(const std::string& explicitPath)
{
    // Returned without a look at the disk; a bad path shows up as the dlopen failure in the
    // constructor.
    if (!explicitPath.empty())
        return explicitPath;
    const char* searchPath = std::getenv("GENICAM_GENTL64_PATH");
    if (searchPath == nullptr || *searchPath == '\0')
        throw Failure("no producer: give --cti PATH or put the folder of a .cti file on GENICAM_GENTL64_PATH");
    std::string folders = searchPath;
    // Walks the colon-separated list, skipping empty entries. "/a::/b" gives "/a" (0 to 2), an
    // empty entry at 3, then "/b" (4 to 6); start becomes 7, past the size of 6, and the loop
    // ends.
    for (size_t start = 0; start <= folders.size();) {
        size_t end = folders.find(':', start);
        if (end == std::string::npos)
            end = folders.size();
        const std::string folder = folders.substr(start, end - start);
        if (!folder.empty()) {
            const std::vector<std::string> files = CtiFilesIn(folder);
            if (!files.empty())
                return files.front();
        }
        start = end + 1;
    }
    throw Failure(std::string("no .cti file in the folders of GENICAM_GENTL64_PATH (") + searchPath + ")");
}

// F is deduced from the member passed in, so the cast takes the signature declared in the GenTL
// header. A missing export is fatal even if the chosen command would not call it.
template <class F>
void Producer::Resolve(F& fn, const char* name)
{
    fn = reinterpret_cast<F>(dlsym(handle_, name));
    if (fn == nullptr)
        throw Failure(path_ + " does not export " + name + "; is it a GenTL producer?");
}

Producer::Producer(const std::string& path) : path_(path)
{
    // RTLD_NOW makes unresolved functions fail here rather than at their first call; RTLD_LOCAL
    // keeps the producer's symbols from serving libraries loaded later.
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr)
        throw Failure("cannot load " + path + ": " + dlerror());
    // The destructor does not run for an object whose constructor throws, so a failed lookup has
    // to release the handle here.
    try {
        Resolve(GCInitLib, "GCInitLib");
        Resolve(GCCloseLib, "GCCloseLib");
        Resolve(GCGetLastError, "GCGetLastError");
        Resolve(GCReadPort, "GCReadPort");
        Resolve(GCWritePort, "GCWritePort");
        Resolve(GCGetPortURL, "GCGetPortURL");
        Resolve(GCGetPortInfo, "GCGetPortInfo");
        Resolve(GCRegisterEvent, "GCRegisterEvent");
        Resolve(GCUnregisterEvent, "GCUnregisterEvent");
        Resolve(EventGetData, "EventGetData");
        Resolve(TLOpen, "TLOpen");
        Resolve(TLClose, "TLClose");
        Resolve(TLGetNumInterfaces, "TLGetNumInterfaces");
        Resolve(TLGetInterfaceID, "TLGetInterfaceID");
        Resolve(TLOpenInterface, "TLOpenInterface");
        Resolve(TLUpdateInterfaceList, "TLUpdateInterfaceList");
        Resolve(IFClose, "IFClose");
        Resolve(IFGetInfo, "IFGetInfo");
        Resolve(IFGetNumDevices, "IFGetNumDevices");
        Resolve(IFGetDeviceID, "IFGetDeviceID");
        Resolve(IFUpdateDeviceList, "IFUpdateDeviceList");
        Resolve(IFGetDeviceInfo, "IFGetDeviceInfo");
        Resolve(IFOpenDevice, "IFOpenDevice");
        Resolve(DevGetPort, "DevGetPort");
        Resolve(DevGetNumDataStreams, "DevGetNumDataStreams");
        Resolve(DevGetDataStreamID, "DevGetDataStreamID");
        Resolve(DevOpenDataStream, "DevOpenDataStream");
        Resolve(DevClose, "DevClose");
        Resolve(DSAllocAndAnnounceBuffer, "DSAllocAndAnnounceBuffer");
        Resolve(DSFlushQueue, "DSFlushQueue");
        Resolve(DSStartAcquisition, "DSStartAcquisition");
        Resolve(DSStopAcquisition, "DSStopAcquisition");
        Resolve(DSClose, "DSClose");
        Resolve(DSRevokeBuffer, "DSRevokeBuffer");
        Resolve(DSQueueBuffer, "DSQueueBuffer");
        Resolve(DSGetBufferInfo, "DSGetBufferInfo");
    } catch (...) {
        dlclose(handle_);
        throw;
    }
}

Producer::~Producer() { dlclose(handle_); }

std::string Producer::Describe(const char* call, GenTL::GC_ERROR code) const
{
    std::string text = std::string(call) + " failed with " + std::to_string(code);
    if (*CodeName(code) != '\0')
        text += std::string(" (") + CodeName(code) + ")";
    // The text holds one trace per record and has no size query: grow the buffer until it fits
    // (-1009 stands both for "too small" and for "nothing recorded").
    for (size_t capacity = 4096; capacity <= (1u << 20); capacity *= 4) {
        // Tries 4096, 16384, 65536, 262144 and 1048576 bytes, then gives up. Both the buffer and
        // its size are made anew for each try because the call may have changed them.
        std::vector<char> buffer(capacity, '\0');
        size_t size = buffer.size();
        GenTL::GC_ERROR last = 0;
        const GenTL::GC_ERROR r = GCGetLastError(&last, buffer.data(), &size);
        if (r == GenTL::GC_ERR_SUCCESS) {
            std::string message(buffer.data(), strnlen(buffer.data(), buffer.size()));
            while (!message.empty() && (message.back() == '\n' || message.back() == '\r'))
                message.pop_back();
            if (!message.empty())
                text += ": " + message;
            return text;
        }
        // Another code is not about the size, so a larger buffer would not help.
        if (r != GenTL::GC_ERR_INVALID_PARAMETER)
            break;
    }
    return text + " (GCGetLastError has no text)";
}

void Producer::Check(const char* call, GenTL::GC_ERROR code) const
{
    if (code != GenTL::GC_ERR_SUCCESS)
        throw Failure(Describe(call, code));
}

}  // namespace grab
