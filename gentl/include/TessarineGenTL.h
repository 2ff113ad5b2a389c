// Tessarine GenTL producer: what a consumer compiles against.
//
// The types, enumerations and values of the GenICam GenTL function interface that this producer
// offers, the declarations of its exported functions (undecorated C names, declared in namespace
// GenTL), the logging-callback interface (RegisterLoggingCallback and its companions with the
// event record GenTL::GCLoggingEvent) and the action-command result record
// GenTL::GCActionCommandResult.
//
// Usage: #include "gentl/include/TessarineGenTL.h" (or add gentl/include to the include path and
// include "TessarineGenTL.h"), then either link against TessarineGenTL.cti or look the functions up
// with dlsym; the PGC* typedefs below give their pointer types.
#pragma once

#include <cstddef>
#include <cstdint>

// The exported functions and records; everything else in the library is hidden.
#define TESS_GENTL_API __attribute__((visibility("default")))

namespace GenTL {

// ---- Basic types ------------------------------------------------------------------------------
typedef int32_t GC_ERROR;
typedef uint8_t bool8_t;
typedef void* TL_HANDLE;
typedef void* IF_HANDLE;
typedef void* DEV_HANDLE;
typedef void* DS_HANDLE;
typedef void* PORT_HANDLE;
typedef void* BUFFER_HANDLE;
typedef void* EVENT_HANDLE;
typedef void* EVENT_SRC_HANDLE;

// ---- Error codes ------------------------------------------------------------------------------
enum GC_ERROR_LIST : int32_t {
    GC_ERR_SUCCESS = 0,
    GC_ERR_ERROR = -1001,
    GC_ERR_NOT_INITIALIZED = -1002,
    GC_ERR_NOT_IMPLEMENTED = -1003,
    GC_ERR_RESOURCE_IN_USE = -1004,
    GC_ERR_ACCESS_DENIED = -1005,
    GC_ERR_INVALID_HANDLE = -1006,
    GC_ERR_INVALID_ID = -1007,
    GC_ERR_NO_DATA = -1008,
    GC_ERR_INVALID_PARAMETER = -1009,
    GC_ERR_IO = -1010,
    GC_ERR_TIMEOUT = -1011,
    GC_ERR_ABORT = -1012,
    GC_ERR_INVALID_BUFFER = -1013,
    GC_ERR_NOT_AVAILABLE = -1014,
    GC_ERR_INVALID_ADDRESS = -1015,
    GC_ERR_BUFFER_TOO_SMALL = -1016,
    GC_ERR_INVALID_INDEX = -1017,
    GC_ERR_PARSING_CHUNK_DATA = -1018,
    GC_ERR_INVALID_VALUE = -1019,
    GC_ERR_RESOURCE_EXHAUSTED = -1020,
    GC_ERR_OUT_OF_MEMORY = -1021,
    GC_ERR_BUSY = -1022,
    GC_ERR_CUSTOM_ID = -10000
};

// ---- Info data types --------------------------------------------------------------------------
typedef int32_t INFO_DATATYPE;
enum INFO_DATATYPE_LIST : int32_t {
    INFO_DATATYPE_UNKNOWN = 0,
    INFO_DATATYPE_STRING = 1,
    INFO_DATATYPE_STRINGLIST = 2,
    INFO_DATATYPE_INT16 = 3,
    INFO_DATATYPE_UINT16 = 4,
    INFO_DATATYPE_INT32 = 5,
    INFO_DATATYPE_UINT32 = 6,
    INFO_DATATYPE_INT64 = 7,
    INFO_DATATYPE_UINT64 = 8,
    INFO_DATATYPE_FLOAT64 = 9,
    INFO_DATATYPE_PTR = 10,
    INFO_DATATYPE_BOOL8 = 11,
    INFO_DATATYPE_SIZET = 12,
    INFO_DATATYPE_BUFFER = 13,
    INFO_DATATYPE_PTRDIFF = 14,
    INFO_DATATYPE_CUSTOM_ID = 1000
};

// ---- Interface, device, port and URL information ---------------------------------------------
typedef int32_t INTERFACE_INFO_CMD;
enum INTERFACE_INFO_CMD_LIST : int32_t {
    INTERFACE_INFO_ID = 0,
    INTERFACE_INFO_DISPLAYNAME = 1,
    INTERFACE_INFO_TLTYPE = 2,
    INTERFACE_INFO_CUSTOM_ID = 1000
};

typedef int32_t DEVICE_INFO_CMD;
enum DEVICE_INFO_CMD_LIST : int32_t {
    DEVICE_INFO_ID = 0,
    DEVICE_INFO_VENDOR = 1,
    DEVICE_INFO_MODEL = 2,
    DEVICE_INFO_TLTYPE = 3,
    DEVICE_INFO_DISPLAYNAME = 4,
    DEVICE_INFO_ACCESS_STATUS = 5,
    DEVICE_INFO_USER_DEFINED_NAME = 6,
    DEVICE_INFO_SERIAL_NUMBER = 7,
    DEVICE_INFO_VERSION = 8,
    DEVICE_INFO_TIMESTAMP_FREQUENCY = 9,
    DEVICE_INFO_CUSTOM_ID = 1000
};

typedef int32_t DEVICE_ACCESS_FLAGS;
enum DEVICE_ACCESS_FLAGS_LIST : int32_t {
    DEVICE_ACCESS_UNKNOWN = 0,
    DEVICE_ACCESS_NONE = 1,
    DEVICE_ACCESS_READONLY = 2,
    DEVICE_ACCESS_CONTROL = 3,
    DEVICE_ACCESS_EXCLUSIVE = 4,
    DEVICE_ACCESS_CUSTOM_ID = 1000
};

typedef int32_t DEVICE_ACCESS_STATUS;
enum DEVICE_ACCESS_STATUS_LIST : int32_t {
    DEVICE_ACCESS_STATUS_UNKNOWN = 0,
    DEVICE_ACCESS_STATUS_READWRITE = 1,
    DEVICE_ACCESS_STATUS_READONLY = 2,
    DEVICE_ACCESS_STATUS_NOACCESS = 3,
    DEVICE_ACCESS_STATUS_BUSY = 4,
    DEVICE_ACCESS_STATUS_OPEN_READWRITE = 5,
    DEVICE_ACCESS_STATUS_OPEN_READONLY = 6,
    DEVICE_ACCESS_STATUS_CUSTOM_ID = 1000
};

typedef int32_t PORT_INFO_CMD;
enum PORT_INFO_CMD_LIST : int32_t {
    PORT_INFO_ID = 0,
    PORT_INFO_VENDOR = 1,
    PORT_INFO_MODEL = 2,
    PORT_INFO_TLTYPE = 3,
    PORT_INFO_MODULE = 4,
    PORT_INFO_LITTLE_ENDIAN = 5,
    PORT_INFO_BIG_ENDIAN = 6,
    PORT_INFO_ACCESS_READ = 7,
    PORT_INFO_ACCESS_WRITE = 8,
    PORT_INFO_ACCESS_NA = 9,
    PORT_INFO_ACCESS_NI = 10,
    PORT_INFO_VERSION = 11,
    PORT_INFO_PORTNAME = 12,
    PORT_INFO_CUSTOM_ID = 1000
};

typedef int32_t URL_INFO_CMD;
enum URL_INFO_CMD_LIST : int32_t {
    URL_INFO_URL = 0,
    URL_INFO_SCHEMA_VER_MAJOR = 1,
    URL_INFO_SCHEMA_VER_MINOR = 2,
    URL_INFO_FILE_VER_MAJOR = 3,
    URL_INFO_FILE_VER_MINOR = 4,
    URL_INFO_FILE_VER_SUBMINOR = 5,
    URL_INFO_CUSTOM_ID = 1000
};

// ---- Data streams and buffers -----------------------------------------------------------------
typedef int32_t ACQ_QUEUE_TYPE;
enum ACQ_QUEUE_TYPE_LIST : int32_t {
    ACQ_QUEUE_INPUT_TO_OUTPUT = 0,
    ACQ_QUEUE_OUTPUT_DISCARD = 1,
    ACQ_QUEUE_ALL_TO_INPUT = 2,
    ACQ_QUEUE_UNQUEUED_TO_INPUT = 3,
    ACQ_QUEUE_ALL_DISCARD = 4,
    ACQ_QUEUE_CUSTOM_ID = 1000
};

typedef int32_t ACQ_START_FLAGS;
enum ACQ_START_FLAGS_LIST : int32_t {
    ACQ_START_FLAGS_DEFAULT = 0,
    ACQ_START_FLAGS_CUSTOM_ID = 1000
};

typedef int32_t ACQ_STOP_FLAGS;
enum ACQ_STOP_FLAGS_LIST : int32_t {
    ACQ_STOP_FLAGS_DEFAULT = 0,
    ACQ_STOP_FLAGS_KILL = 1,
    ACQ_STOP_FLAGS_CUSTOM_ID = 1000
};

typedef int32_t BUFFER_INFO_CMD;
enum BUFFER_INFO_CMD_LIST : int32_t {
    BUFFER_INFO_BASE = 0,
    BUFFER_INFO_SIZE = 1,
    BUFFER_INFO_USER_PTR = 2,
    BUFFER_INFO_TIMESTAMP = 3,
    BUFFER_INFO_NEW_DATA = 4,
    BUFFER_INFO_IS_QUEUED = 5,
    BUFFER_INFO_IS_ACQUIRING = 6,
    BUFFER_INFO_IS_INCOMPLETE = 7,
    BUFFER_INFO_TLTYPE = 8,
    BUFFER_INFO_SIZE_FILLED = 9,
    BUFFER_INFO_WIDTH = 10,
    BUFFER_INFO_HEIGHT = 11,
    BUFFER_INFO_XOFFSET = 12,
    BUFFER_INFO_YOFFSET = 13,
    BUFFER_INFO_XPADDING = 14,
    BUFFER_INFO_YPADDING = 15,
    BUFFER_INFO_FRAMEID = 16,
    BUFFER_INFO_IMAGEPRESENT = 17,
    BUFFER_INFO_IMAGEOFFSET = 18,
    BUFFER_INFO_PAYLOADTYPE = 19,
    BUFFER_INFO_PIXELFORMAT = 20,
    BUFFER_INFO_PIXELFORMAT_NAMESPACE = 21,
    BUFFER_INFO_DELIVERED_IMAGEHEIGHT = 22,
    BUFFER_INFO_DELIVERED_CHUNKPAYLOADSIZE = 23,
    BUFFER_INFO_CHUNKLAYOUTID = 24,
    BUFFER_INFO_FILENAME = 25,
    BUFFER_INFO_CUSTOM_ID = 1000
};

// One chunk of a buffer's chunk data.
struct S_SINGLE_CHUNK_DATA {
    uint64_t ChunkID;
    ptrdiff_t ChunkOffset;  // byte offset of the chunk's data from the start of the buffer memory
    size_t ChunkLength;     // bytes of chunk data
};
typedef S_SINGLE_CHUNK_DATA SINGLE_CHUNK_DATA;

// ---- Events -----------------------------------------------------------------------------------
typedef int32_t EVENT_TYPE;
enum EVENT_TYPE_LIST : int32_t {
    EVENT_ERROR = 0,
    EVENT_NEW_BUFFER = 1,
    EVENT_FEATURE_INVALIDATE = 2,
    EVENT_FEATURE_CHANGE = 3,
    EVENT_REMOTE_DEVICE = 4,
    EVENT_MODULE = 5,
    EVENT_CUSTOM_ID = 1000,
    // Camera arrival and removal on an interface handle (24-byte records).
    EVENT_INTERFACE_ARRIVAL_REMOVAL = 1001
};

typedef int32_t EVENT_INFO_CMD;
enum EVENT_INFO_CMD_LIST : int32_t {
    EVENT_EVENT_TYPE = 0,
    EVENT_NUM_IN_QUEUE = 1,
    EVENT_NUM_FIRED = 2,
    EVENT_SIZE_MAX = 3,
    EVENT_INFO_DATA_SIZE_MAX = 4,
    EVENT_INFO_CUSTOM_ID = 1000
};

typedef int32_t EVENT_DATA_INFO_CMD;
enum EVENT_DATA_INFO_CMD_LIST : int32_t {
    EVENT_DATA_ID = 0,
    EVENT_DATA_VALUE = 1,
    EVENT_DATA_NUMID = 2,
    EVENT_DATA_CUSTOM_ID = 1000
};

// ---- Exported records -------------------------------------------------------------------------

// One acknowledged action command: the answering device's IPv4 address exactly as the
// acknowledgement's source address carries it (network byte order) and its acknowledgement status.
struct TESS_GENTL_API GCActionCommandResult {
    uint32_t DeviceAddress = 0;
    uint32_t Status = 0;

    GCActionCommandResult() = default;
    GCActionCommandResult(const GCActionCommandResult&) = default;
    GCActionCommandResult& operator=(const GCActionCommandResult& other);
    GCActionCommandResult& operator=(GCActionCommandResult&& other);
};

// One log line handed to a logging callback. It refers to the library's event data, which lives
// only while the callback runs: copy the texts you keep. Every text getter returns null and
// GetPriority 0 when the event refers to no data. A copy refers to the same data; each event frees
// only its own holder.
struct TESS_GENTL_API GCLoggingEvent {
    explicit GCLoggingEvent(void* data);
    GCLoggingEvent(const GCLoggingEvent& other);
    ~GCLoggingEvent();
    GCLoggingEvent& operator=(const GCLoggingEvent& other);

    const char* GetCategoryName() const;
    const char* GetLogMessage() const;
    const char* GetNDC() const;
    int32_t GetPriority() const;  // log4cpp priority: 300 error, 400 warning, 600 info, 700 debug
    const char* GetThreadName() const;  // numeric kernel thread id of the logging thread
    const char* GetTimestamp() const;   // local time, "YYYY-MM-DD hh:mm:ss,mmm"

private:
    struct Holder;
    Holder* holder_;
};

typedef void (*LoggingCallback)(GCLoggingEvent& event);

// ---- Exported functions -----------------------------------------------------------------------
extern "C" {

TESS_GENTL_API GC_ERROR GCInitLib();
TESS_GENTL_API GC_ERROR GCCloseLib();
TESS_GENTL_API GC_ERROR GCGetLastError(GC_ERROR* piErrorCode, char* sErrText, size_t* piSize);

TESS_GENTL_API GC_ERROR GCReadPort(PORT_HANDLE hPort, uint64_t iAddress, void* pBuffer, size_t* piSize);
TESS_GENTL_API GC_ERROR GCWritePort(PORT_HANDLE hPort, uint64_t iAddress, const void* pBuffer, size_t* piSize);
TESS_GENTL_API GC_ERROR GCGetPortURL(PORT_HANDLE hPort, char* sURL, size_t* piSize);
TESS_GENTL_API GC_ERROR GCGetNumPortURLs(PORT_HANDLE hPort, uint32_t* piNumURLs);
TESS_GENTL_API GC_ERROR GCGetPortURLInfo(PORT_HANDLE hPort, uint32_t iURLIndex, URL_INFO_CMD iInfoCmd,
                                         INFO_DATATYPE* piType, void* pBuffer, size_t* piSize);
TESS_GENTL_API GC_ERROR GCGetPortInfo(PORT_HANDLE hPort, PORT_INFO_CMD iInfoCmd, INFO_DATATYPE* piType,
                                      void* pBuffer, size_t* piSize);

TESS_GENTL_API GC_ERROR GCRegisterEvent(EVENT_SRC_HANDLE hEventSrc, EVENT_TYPE iEventID, EVENT_HANDLE* phEvent);
TESS_GENTL_API GC_ERROR GCUnregisterEvent(EVENT_SRC_HANDLE hEventSrc, EVENT_TYPE iEventID);

TESS_GENTL_API GC_ERROR EventGetData(EVENT_HANDLE hEvent, void* pBuffer, size_t* piSize, uint64_t iTimeout);
TESS_GENTL_API GC_ERROR EventGetDataInfo(EVENT_HANDLE hEvent, const void* pInBuffer, size_t iInSize,
                                         EVENT_DATA_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pOutBuffer,
                                         size_t* piOutSize);
TESS_GENTL_API GC_ERROR EventGetInfo(EVENT_HANDLE hEvent, EVENT_INFO_CMD iInfoCmd, INFO_DATATYPE* piType,
                                     void* pBuffer, size_t* piSize);
TESS_GENTL_API GC_ERROR EventFlush(EVENT_HANDLE hEvent);
TESS_GENTL_API GC_ERROR EventKill(EVENT_HANDLE hEvent);

TESS_GENTL_API GC_ERROR TLOpen(TL_HANDLE* phSystem);
TESS_GENTL_API GC_ERROR TLClose(TL_HANDLE hSystem);
TESS_GENTL_API GC_ERROR TLGetNumInterfaces(TL_HANDLE hSystem, uint32_t* piNumIfaces);
TESS_GENTL_API GC_ERROR TLGetInterfaceID(TL_HANDLE hSystem, uint32_t iIndex, char* sIfaceID, size_t* piSize);
TESS_GENTL_API GC_ERROR TLGetInterfaceInfo(TL_HANDLE hSystem, const char* sIfaceID, INTERFACE_INFO_CMD iInfoCmd,
                                           INFO_DATATYPE* piType, void* pBuffer, size_t* piSize);
TESS_GENTL_API GC_ERROR TLOpenInterface(TL_HANDLE hSystem, const char* sIfaceID, IF_HANDLE* phIface);
TESS_GENTL_API GC_ERROR TLUpdateInterfaceList(TL_HANDLE hSystem, bool8_t* pbChanged, uint64_t iTimeout);

TESS_GENTL_API GC_ERROR IFClose(IF_HANDLE hIface);
TESS_GENTL_API GC_ERROR IFGetInfo(IF_HANDLE hIface, INTERFACE_INFO_CMD iInfoCmd, INFO_DATATYPE* piType,
                                  void* pBuffer, size_t* piSize);
TESS_GENTL_API GC_ERROR IFGetNumDevices(IF_HANDLE hIface, uint32_t* piNumDevices);
TESS_GENTL_API GC_ERROR IFGetDeviceID(IF_HANDLE hIface, uint32_t iIndex, char* sDeviceID, size_t* piSize);
TESS_GENTL_API GC_ERROR IFUpdateDeviceList(IF_HANDLE hIface, bool8_t* pbChanged, uint64_t iTimeout);
TESS_GENTL_API GC_ERROR IFGetDeviceInfo(IF_HANDLE hIface, const char* sDeviceID, DEVICE_INFO_CMD iInfoCmd,
                                        INFO_DATATYPE* piType, void* pBuffer, size_t* piSize);
TESS_GENTL_API GC_ERROR IFOpenDevice(IF_HANDLE hIface, const char* sDeviceID, DEVICE_ACCESS_FLAGS iOpenFlags,
                                     DEV_HANDLE* phDevice);
// Sends one action command on a GigE interface; *piResultSize is the capacity of pResults on entry
// and the number of results written on return.
TESS_GENTL_API GC_ERROR IFSendActionCommand(IF_HANDLE hIface, uint32_t iDeviceKey, uint32_t iGroupKey,
                                            uint32_t iGroupMask, uint64_t iActionTime, uint32_t* piResultSize,
                                            GCActionCommandResult* pResults);

TESS_GENTL_API GC_ERROR DevGetPort(DEV_HANDLE hDevice, PORT_HANDLE* phRemoteDevice);
TESS_GENTL_API GC_ERROR DevGetNumDataStreams(DEV_HANDLE hDevice, uint32_t* piNumDataStreams);
TESS_GENTL_API GC_ERROR DevGetDataStreamID(DEV_HANDLE hDevice, uint32_t iIndex, char* sDataStreamID, size_t* piSize);
TESS_GENTL_API GC_ERROR DevOpenDataStream(DEV_HANDLE hDevice, const char* sDataStreamID, DS_HANDLE* phDataStream);
TESS_GENTL_API GC_ERROR DevGetInfo(DEV_HANDLE hDevice, DEVICE_INFO_CMD iInfoCmd, INFO_DATATYPE* piType,
                                   void* pBuffer, size_t* piSize);
TESS_GENTL_API GC_ERROR DevClose(DEV_HANDLE hDevice);

TESS_GENTL_API GC_ERROR DSAnnounceBuffer(DS_HANDLE hDataStream, void* pBuffer, size_t iSize, void* pPrivate,
                                         BUFFER_HANDLE* phBuffer);
TESS_GENTL_API GC_ERROR DSAllocAndAnnounceBuffer(DS_HANDLE hDataStream, size_t iSize, void* pPrivate,
                                                 BUFFER_HANDLE* phBuffer);
TESS_GENTL_API GC_ERROR DSFlushQueue(DS_HANDLE hDataStream, ACQ_QUEUE_TYPE iOperation);
TESS_GENTL_API GC_ERROR DSStartAcquisition(DS_HANDLE hDataStream, ACQ_START_FLAGS iStartFlags,
                                           uint64_t iNumToAcquire);
TESS_GENTL_API GC_ERROR DSStopAcquisition(DS_HANDLE hDataStream, ACQ_STOP_FLAGS iStopFlags);
TESS_GENTL_API GC_ERROR DSClose(DS_HANDLE hDataStream);
TESS_GENTL_API GC_ERROR DSRevokeBuffer(DS_HANDLE hDataStream, BUFFER_HANDLE hBuffer, void** ppBuffer,
                                       void** ppPrivate);
TESS_GENTL_API GC_ERROR DSQueueBuffer(DS_HANDLE hDataStream, BUFFER_HANDLE hBuffer);
TESS_GENTL_API GC_ERROR DSGetBufferInfo(DS_HANDLE hDataStream, BUFFER_HANDLE hBuffer, BUFFER_INFO_CMD iInfoCmd,
                                        INFO_DATATYPE* piType, void* pBuffer, size_t* piSize);
TESS_GENTL_API GC_ERROR DSGetBufferChunkData(DS_HANDLE hDataStream, BUFFER_HANDLE hBuffer,
                                             SINGLE_CHUNK_DATA* pChunkData, size_t* piNumChunks);

// Logging callbacks: usable without GCInitLib. A null callback or a null level address gives
// GC_ERR_ERROR. Each registered callback is called once per line, in registration order.
// - Dispatches never overlap: one line at a time reaches the callbacks, process-wide, so no two
//   callbacks (nor one callback twice) ever run at the same time.
// - A line that a GenTL function logs on the calling thread is delivered on that thread before
//   the function returns, once the library holds no lock of that call any more.
// - A line that one of the library's own threads logs (stream workers, grab loops, event,
//   heartbeat, discovery and notification threads) is delivered on the library's delivery thread,
//   which holds no lock of the library while it calls the callbacks and which no thread of the
//   library ever waits for. GetThreadName names the thread that logged the line either way.
// - A callback may call any GenTL function. The lines that such a call logs are delivered on the
//   same thread right after the callback returns, not during the call. While a callback runs, a
//   thread that has lines of its own to deliver waits for it: a callback that blocks holds up
//   the GenTL calls that log.
// UnregisterLoggingCallback and UnregisterAllLoggingCallback return at once when none of the
// callbacks they remove is running; otherwise they wait until the running one has returned. Called
// from inside a callback they never wait. Either way, a callback they removed is not called again
// once they have returned, not even for the rest of the line being delivered. Unregistering a
// callback that is not registered changes nothing and answers at once.
TESS_GENTL_API GC_ERROR RegisterLoggingCallback(LoggingCallback callback);
TESS_GENTL_API GC_ERROR UnregisterLoggingCallback(LoggingCallback callback);
TESS_GENTL_API GC_ERROR UnregisterAllLoggingCallback();
// The log4cpp priority up to which lines reach the callbacks (700 by default).
TESS_GENTL_API GC_ERROR SetLoggingCallbackPriorityLevel(int32_t level);
TESS_GENTL_API GC_ERROR GetLoggingCallbackPriorityLevel(int32_t* pLevel);

}  // extern "C"

// Pointer types for consumers that look the functions up with dlsym.
typedef GC_ERROR (*PGCInitLib)();
typedef GC_ERROR (*PGCCloseLib)();
typedef GC_ERROR (*PGCGetLastError)(GC_ERROR*, char*, size_t*);
typedef GC_ERROR (*PTLOpen)(TL_HANDLE*);
typedef GC_ERROR (*PTLClose)(TL_HANDLE);
typedef GC_ERROR (*PRegisterLoggingCallback)(LoggingCallback);
typedef GC_ERROR (*PUnregisterLoggingCallback)(LoggingCallback);
typedef GC_ERROR (*PUnregisterAllLoggingCallback)();
typedef GC_ERROR (*PSetLoggingCallbackPriorityLevel)(int32_t);
typedef GC_ERROR (*PGetLoggingCallbackPriorityLevel)(int32_t*);

}  // namespace GenTL
