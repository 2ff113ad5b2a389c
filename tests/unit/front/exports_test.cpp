// The exported GenTL functions: the initialisation frame, handle checks and dispatch, driven
// through test modules, plus GCGetLastError and the logging callbacks seen from a consumer.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <thread>

#include "capture.h"
#include "gentl/include/TessarineGenTL.h"
#include "testmodules.h"

using namespace GenTL;
using fronttest::kReached;

namespace {

// Any failure gives an empty string, including a text too long for 4096 bytes, so a search in the
// result simply fails instead of reading an unset buffer.
std::string LastErrorText() {
    GC_ERROR code = 0;
    char text[4096];
    size_t size = sizeof text;
    return GCGetLastError(&code, text, &size) == GC_ERR_SUCCESS ? std::string(text) : std::string();
}

// One live handle of every kind, each holding a test module.
class Frame : public ::testing::Test {
protected:
    // The result of the first GCCloseLib is ignored because the library may or may not be open
    // here. Without that call, a library left open by an earlier test would make GCInitLib answer
    // GC_ERR_RESOURCE_IN_USE.
    void SetUp() override {
        GCCloseLib();
        ASSERT_EQ(GCInitLib(), GC_ERR_SUCCESS);
        system = std::make_shared<fronttest::TestSystem>();
        iface = std::make_shared<fronttest::TestInterface>();
        device = std::make_shared<fronttest::TestDevice>();
        stream = std::make_shared<fronttest::TestStream>();
        hSystem = CreateHandle<SystemHandle>(system);
        auto i = CreateHandle<InterfaceHandle>();
        i->module = iface;
        hIface = i;
        auto d = CreateHandle<DeviceHandle>();
        d->module = device;
        hDevice = d;
        auto p = CreateHandle<RemotePortHandle>();
        // The port handle gets a RemoteDevice wrapped around the same test device, while the
        // device handle holds that test device directly.
        p->module = std::make_shared<RemoteDevice>(device);
        hPort = p;
        auto s = CreateHandle<DataStreamHandle>();
        s->module = stream;
        hStream = s;
        hBuffer = CreateHandle<BufferHandle>();
        // A new-buffer event binds three operations; a device event binds all five.
        auto e = CreateHandle<EventHandle>(EVENT_NEW_BUFFER);
        // getDataInfo and getInfo stay unset on this event. The export table relies on that gap:
        // hEvent is a live event handle, yet EventGetDataInfo and EventGetInfo must refuse it with
        // -1003.
        e->getData = BindToModule<DataStream>(stream, &DataStream::NewBufferEventGetData);
        e->flush = BindToModule<DataStream>(stream, &DataStream::NewBufferEventFlush);
        e->kill = BindToModule<DataStream>(stream, &DataStream::NewBufferEventKill);
        hEvent = e;
        auto de = CreateHandle<EventHandle>(EVENT_REMOTE_DEVICE);
        // These operations answer without touching a test module, so there is no recorded
        // operation name to compare. The table rows that use hDeviceEvent as their right handle
        // therefore carry a null "reached" function.
        de->getData = [](void*, size_t*, uint64_t) { return kReached; };
        de->getDataInfo = [](const void*, size_t, EVENT_DATA_INFO_CMD, INFO_DATATYPE*, void*, size_t*) {
            return kReached;
        };
        de->getInfo = [](EVENT_INFO_CMD, INFO_DATATYPE*, void*, size_t*) { return kReached; };
        de->flush = [] { return kReached; };
        de->kill = [] { return kReached; };
        hDeviceEvent = de;
    }
    void TearDown() override {
        // Tests that close handles do not reset these members, so some values may be stale by now.
        // The loop depends on DeleteHandle accepting a handle that is already gone.
        for (void* h : {hSystem, hIface, hDevice, hPort, hStream, hBuffer, hEvent, hDeviceEvent}) {
            DeleteHandle(h);
        }
        GCCloseLib();
    }

    std::shared_ptr<fronttest::TestSystem> system;
    std::shared_ptr<fronttest::TestInterface> iface;
    std::shared_ptr<fronttest::TestDevice> device;
    std::shared_ptr<fronttest::TestStream> stream;
    void* hSystem = nullptr;
    void* hIface = nullptr;
    void* hDevice = nullptr;
    void* hPort = nullptr;
    void* hStream = nullptr;
    void* hBuffer = nullptr;
    void* hEvent = nullptr;
    void* hDeviceEvent = nullptr;
};

// One handle an export must refuse, with the exact code and the exact message text expected for
// it.
struct Refusal {
    void* handle;
    GC_ERROR code;
    std::string message;
};

// One row of the export table. The calls capture the test's local variables by reference, so a row
// must not outlive the test body that built it.
struct ExportCase {
    std::string name;
    std::function<GC_ERROR(void*)> call;
    void* right;                     // a handle the export accepts
    std::function<std::string()> reached;  // the operation the right handle reached ("" when not recorded)
    std::string reachedOp;
    // Null and garbage share one text per export, but that text can differ from the one for a live
    // handle of the wrong kind, as in the event rows.
    std::string nullMessage;         // message for a null (or garbage) handle
    std::vector<Refusal> wrong;      // handles of other kinds
};

// Each row is driven through three stages: library closed, handles to refuse, then the right
// handle. A row leaves the library initialised, which the GCCloseLib at the start of the next row
// needs in order to succeed.
TEST_F(Frame, EveryExportRefusesUninitialisedNullGarbageAndWrongKinds) {
    char buf[64];
    size_t size = sizeof buf;
    uint32_t u32 = 0;
    INFO_DATATYPE type = 0;
    bool8_t changed = 0;
    void* out = nullptr;
    void* out2 = nullptr;
    SINGLE_CHUNK_DATA chunks[2];
    GCActionCommandResult results[2];
    const std::string sysMsg = "Invalid system pointer", ifMsg = "Invalid interface pointer",
                      devMsg = "Invalid device pointer", dsMsg = "Invalid data stream pointer",
                      portMsg = "Error invalid port handle.";
    // These read the name when they are called, not when the table is built, so they see the
    // operation that the row's last call reached.
    auto sysLast = [this] { return system->last; };
    auto ifLast = [this] { return iface->last; };
    auto devLast = [this] { return device->last; };
    auto dsLast = [this] { return stream->last; };
    // Type 5 is the stream handle and 7 the event handle, as the rows below show. Messages are
    // compared as whole strings, so even the place of the asterisk counts: this text has
    // "BaseHandle* pBase", the GCRegisterEvent texts have "BaseHandle *pBase".
    const std::string kindEnum5 = "Invalid enum. BaseHandle* pBase->handleType = 5 Expected value = 7.";
    // In these rows -1006 is GC_ERR_INVALID_HANDLE and -1003 is GC_ERR_NOT_IMPLEMENTED. The port
    // exports serve several module kinds, so their right handles vary between system, interface,
    // device and stream, and their wrong ones are buffers and events. A new export needs a row
    // here to have its handle checks covered.
    const std::vector<ExportCase> cases = {
        {"TLGetNumInterfaces", [&](void* h) { return TLGetNumInterfaces(h, &u32); }, hSystem, sysLast,
         "GetNumInterfaces", sysMsg, {{hIface, -1006, sysMsg}}},
        {"TLGetInterfaceID", [&](void* h) { return TLGetInterfaceID(h, 0, buf, &size); }, hSystem, sysLast,
         "GetInterfaceID", sysMsg, {{hDevice, -1006, sysMsg}}},
        {"TLGetInterfaceInfo", [&](void* h) { return TLGetInterfaceInfo(h, "x", 0, &type, buf, &size); }, hSystem,
         sysLast, "GetInterfaceInfo", sysMsg, {{hStream, -1006, sysMsg}}},
        {"TLOpenInterface", [&](void* h) { return TLOpenInterface(h, "x", &out); }, hSystem, sysLast,
         "OpenInterface", sysMsg, {{hEvent, -1006, sysMsg}}},
        {"TLUpdateInterfaceList", [&](void* h) { return TLUpdateInterfaceList(h, &changed, 0); }, hSystem, sysLast,
         "UpdateInterfaceList", sysMsg, {{hBuffer, -1006, sysMsg}}},
        {"IFGetInfo", [&](void* h) { return IFGetInfo(h, 0, &type, buf, &size); }, hIface, ifLast, "GetInfo", ifMsg,
         {{hSystem, -1006, ifMsg}}},
        {"IFGetNumDevices", [&](void* h) { return IFGetNumDevices(h, &u32); }, hIface, ifLast, "GetNumDevices", ifMsg,
         {{hDevice, -1006, ifMsg}}},
        {"IFGetDeviceID", [&](void* h) { return IFGetDeviceID(h, 0, buf, &size); }, hIface, ifLast, "GetDeviceID",
         ifMsg, {{hPort, -1006, ifMsg}}},
        {"IFUpdateDeviceList", [&](void* h) { return IFUpdateDeviceList(h, &changed, 0); }, hIface, ifLast,
         "UpdateDeviceList", ifMsg, {{hStream, -1006, ifMsg}}},
        {"IFGetDeviceInfo", [&](void* h) { return IFGetDeviceInfo(h, "d", 0, &type, buf, &size); }, hIface, ifLast,
         "GetDeviceInfo", ifMsg, {{hSystem, -1006, ifMsg}}},
        {"IFOpenDevice", [&](void* h) { return IFOpenDevice(h, "d", DEVICE_ACCESS_CONTROL, &out); }, hIface, ifLast,
         "OpenDevice", ifMsg, {{hSystem, -1006, ifMsg}}},
        {"IFSendActionCommand", [&](void* h) { return IFSendActionCommand(h, 1, 2, 3, 4, &u32, results); }, hIface,
         ifLast, "SendActionCommand", ifMsg, {{hDevice, -1006, ifMsg}}},
        {"DevGetPort", [&](void* h) { return DevGetPort(h, &out); }, hDevice, devLast, "GetPort", devMsg,
         {{hPort, -1006, devMsg}}},
        {"DevGetNumDataStreams", [&](void* h) { return DevGetNumDataStreams(h, &u32); }, hDevice, devLast,
         "GetNumDataStreams", devMsg, {{hIface, -1006, devMsg}}},
        {"DevGetDataStreamID", [&](void* h) { return DevGetDataStreamID(h, 0, buf, &size); }, hDevice, devLast,
         "GetDataStreamID", devMsg, {{hPort, -1006, devMsg}}},
        {"DevOpenDataStream", [&](void* h) { return DevOpenDataStream(h, "0", &out); }, hDevice, devLast,
         "OpenDataStream", devMsg, {{hStream, -1006, devMsg}}},
        {"DevGetInfo", [&](void* h) { return DevGetInfo(h, 0, &type, buf, &size); }, hDevice, devLast, "GetInfo",
         devMsg, {{hPort, -1006, devMsg}}},
        {"DSAnnounceBuffer", [&](void* h) { return DSAnnounceBuffer(h, buf, 8, nullptr, &out); }, hStream, dsLast,
         "AnnounceBuffer", dsMsg, {{hBuffer, -1006, dsMsg}}},
        {"DSAllocAndAnnounceBuffer", [&](void* h) { return DSAllocAndAnnounceBuffer(h, 8, nullptr, &out); }, hStream,
         dsLast, "AllocAndAnnounceBuffer", dsMsg, {{hDevice, -1006, dsMsg}}},
        {"DSFlushQueue", [&](void* h) { return DSFlushQueue(h, ACQ_QUEUE_ALL_DISCARD); }, hStream, dsLast,
         "FlushQueue", dsMsg, {{hBuffer, -1006, dsMsg}}},
        {"DSStartAcquisition", [&](void* h) { return DSStartAcquisition(h, 0, 5); }, hStream, dsLast,
         "StartAcquisition", dsMsg, {{hEvent, -1006, dsMsg}}},
        {"DSStopAcquisition", [&](void* h) { return DSStopAcquisition(h, 0); }, hStream, dsLast, "StopAcquisition",
         dsMsg, {{hSystem, -1006, dsMsg}}},
        {"DSRevokeBuffer", [&](void* h) { return DSRevokeBuffer(h, hBuffer, &out, &out2); }, hStream, dsLast,
         "RevokeBuffer", dsMsg, {{hBuffer, -1006, dsMsg}}},
        {"DSQueueBuffer", [&](void* h) { return DSQueueBuffer(h, hBuffer); }, hStream, dsLast, "QueueBuffer", dsMsg,
         {{hBuffer, -1006, dsMsg}}},
        {"DSGetBufferInfo", [&](void* h) { return DSGetBufferInfo(h, hBuffer, 0, &type, buf, &size); }, hStream,
         dsLast, "GetBufferInfo", dsMsg, {{hIface, -1006, dsMsg}}},
        {"DSGetBufferChunkData", [&](void* h) { return DSGetBufferChunkData(h, hBuffer, chunks, &size); }, hStream,
         dsLast, "GetBufferChunkData", dsMsg, {{hBuffer, -1006, dsMsg}}},
        {"GCReadPort", [&](void* h) { return GCReadPort(h, 0x10, buf, &size); }, hStream, dsLast, "ReadPort",
         portMsg, {{hBuffer, -1006, portMsg}, {hEvent, -1006, portMsg}}},
        {"GCWritePort", [&](void* h) { return GCWritePort(h, 0x10, buf, &size); }, hIface, ifLast, "WritePort",
         portMsg, {{hBuffer, -1006, portMsg}}},
        {"GCGetPortURL", [&](void* h) { return GCGetPortURL(h, buf, &size); }, hDevice, devLast, "GetPortURL",
         portMsg, {{hEvent, -1006, portMsg}}},
        {"GCGetNumPortURLs", [&](void* h) { return GCGetNumPortURLs(h, &u32); }, hSystem, sysLast, "GetNumPortURLs",
         portMsg, {{hBuffer, -1006, portMsg}}},
        {"GCGetPortURLInfo", [&](void* h) { return GCGetPortURLInfo(h, 0, 0, &type, buf, &size); }, hIface, ifLast,
         "GetPortURLInfo", portMsg, {{hDeviceEvent, -1006, portMsg}}},
        {"GCGetPortInfo", [&](void* h) { return GCGetPortInfo(h, PORT_INFO_MODULE, &type, buf, &size); }, hStream,
         dsLast, "GetPortInfo", portMsg, {{hBuffer, -1006, portMsg}}},
        {"GCRegisterEvent", [&](void* h) { return GCRegisterEvent(h, EVENT_NEW_BUFFER, &out); }, hStream, dsLast,
         "RegisterEvent", "Invalid handle",
         {{hPort, -1003, "Invalid enum. BaseHandle *pBase->handleType = 4 Expected range from 3 to 5."},
          {hSystem, -1003, "Invalid enum. BaseHandle *pBase->handleType = 1 Expected range from 3 to 5."},
          {hBuffer, -1003, "Invalid enum. BaseHandle *pBase->handleType = 6 Expected range from 3 to 5."},
          {hEvent, -1003, "Invalid enum. BaseHandle *pBase->handleType = 7 Expected range from 3 to 5."}}},
        {"GCUnregisterEvent", [&](void* h) { return GCUnregisterEvent(h, EVENT_NEW_BUFFER); }, hIface, ifLast,
         "UnregisterEvent", "Invalid handle",
         {{hBuffer, -1003, "Invalid handle type"}, {hPort, -1003, "Invalid handle type"}}},
        {"EventGetData", [&](void* h) { return EventGetData(h, buf, &size, 0); }, hEvent, dsLast,
         "NewBufferEventGetData", "Invalid parameter. EventHandle* pHandle is NULL.",
         {{hStream, -1006, "Invalid event handle"}}},
        {"EventGetDataInfo", [&](void* h) { return EventGetDataInfo(h, buf, 4, 0, &type, buf, &size); },
         hDeviceEvent, nullptr, "", "Invalid parameter. EventHandle* pHandle is NULL.",
         {{hStream, -1006, "Invalid event handle"}, {hEvent, -1003, "Error getting data info"}}},
        {"EventGetInfo", [&](void* h) { return EventGetInfo(h, 0, &type, buf, &size); }, hDeviceEvent, nullptr, "",
         "Invalid parameter. EventHandle* pHandle is NULL.",
         {{hStream, -1006, kindEnum5}, {hEvent, -1003, "Error getting handle information"}}},
        {"EventFlush", [&](void* h) { return EventFlush(h); }, hEvent, dsLast, "NewBufferEventFlush",
         "Invalid parameter. EventHandle* pHandle is NULL.", {{hStream, -1006, kindEnum5}}},
        {"EventKill", [&](void* h) { return EventKill(h); }, hEvent, dsLast, "NewBufferEventKill",
         "Invalid parameter. BaseHandle* pBase is NULL.",
         {{hStream, -1006, kindEnum5},
          {hSystem, -1006, "Invalid enum. BaseHandle* pBase->handleType = 1 Expected value = 7."}}},
    };
    // The address is readable and not null but was not issued by CreateHandle, so an export has to
    // recognise that it is no live handle and answer as it does for null.
    int garbage = 0;
    for (const ExportCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string function = "GenTL::" + c.name;

        // Not initialised: refused before the handle is looked at.
        ASSERT_EQ(GCCloseLib(), GC_ERR_SUCCESS);
        // Starts from an empty list, so the single record counted below can come only from this
        // call.
        ClearLastError();
        // The right handle is passed on purpose: with nothing wrong about the argument, the closed
        // library is the one reason left to refuse.
        EXPECT_EQ(c.call(c.right), GC_ERR_NOT_INITIALIZED);
        std::vector<ErrorData> records = GetLastErrors();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].GetMessage(), "Error GenTL library is not initialized.");
        EXPECT_EQ(records[0].GetFunction(), function);
        EXPECT_EQ(records[0].GetFile(), "GenTL");
        GC_ERROR code = 0;
        // GCGetLastError is refused while the library is closed as well, which is why the record
        // above was read through GetLastErrors instead.
        EXPECT_EQ(GCGetLastError(&code, buf, &size), GC_ERR_NOT_INITIALIZED);
        ASSERT_EQ(GCInitLib(), GC_ERR_SUCCESS);

        // Null and garbage handles, then handles of the wrong kind.
        std::vector<Refusal> refusals = c.wrong;
        // Null and garbage join the row's wrong handles so that every refusal passes through the
        // same checks.
        refusals.push_back({nullptr, -1006, c.nullMessage});
        refusals.push_back({&garbage, -1006, c.nullMessage});
        for (const Refusal& r : refusals) {
            EXPECT_EQ(c.call(r.handle), r.code);
            // The list is not cleared between the calls of this loop. A size of one each time
            // shows that an export drops the records of the call before it.
            records = GetLastErrors();
            ASSERT_EQ(records.size(), 1u);
            EXPECT_EQ(records[0].GetMessage(), r.message);
            EXPECT_EQ(records[0].GetFunction(), function);
            code = 0;
            // All rows share size as an in/out argument, so it is set back to the buffer's real
            // capacity before the next call uses it.
            size = sizeof buf;
            char text[512];
            size_t textSize = sizeof text;
            ASSERT_EQ(GCGetLastError(&code, text, &textSize), GC_ERR_SUCCESS);
            EXPECT_EQ(code, r.code);
            // With a single record there is nothing to join, so the public text must equal that
            // record's own trace text.
            EXPECT_EQ(std::string(text), records[0].GetTraceText());
        }

        // The right handle reaches the module, whose answer comes back unchanged.
        size = sizeof buf;
        // kReached comes from the test modules and the event lambdas, so seeing it here shows that
        // the frame neither answered the call itself nor translated the code.
        EXPECT_EQ(c.call(c.right), kReached);
        if (c.reached) {
            EXPECT_EQ(c.reached(), c.reachedOp);
        }
        // The last refusal left a record behind, so an empty list proves two things: the accepted
        // call cleared it, and the frame adds no record of its own when it passes on a module's
        // code.
        EXPECT_TRUE(GetLastErrors().empty());
    }
}

// The table reaches RegisterEvent through the stream's test module, which records that name
// itself. Here the Device implementation runs and calls the hook, so the recorded name is the
// hook's and the error record names Device::RegisterEvent and the file "device", not the frame.
TEST_F(Frame, RegisteringOnADeviceHandleReachesTheDeviceBase) {
    void* event = nullptr;
    // The test device's transport hook answers kReached, which the device reports as its failure.
    EXPECT_EQ(GCRegisterEvent(hDevice, EVENT_REMOTE_DEVICE, &event), kReached);
    EXPECT_EQ(device->last, "HalRegisterEvent");
    const std::vector<ErrorData> records = GetLastErrors();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].GetFunction(), "GenTL::Device::RegisterEvent");
    EXPECT_EQ(records[0].GetFile(), "device");
}

// Each handle goes through three closes: one the module refuses, one that succeeds, and one on the
// value that has just become stale.
TEST_F(Frame, AFailingCloseKeepsTheHandleAndASuccessfulOneDeletesIt) {
    struct CloseCase {
        std::function<GC_ERROR(void*)> close;
        // Points at the fixture's member. The close functions take the handle by value, so the
        // member keeps its old value after a successful close and can be passed again as a stale
        // handle.
        void** handle;
        std::function<void(int32_t)> setResult;
        std::string failure;
    };
    const std::vector<CloseCase> cases = {
        {TLClose, &hSystem, [this](int32_t r) { system->closeResult = r; }, "Error closing system handle"},
        {IFClose, &hIface, [this](int32_t r) { iface->closeResult = r; }, "Error closing interface"},
        {DevClose, &hDevice, [this](int32_t r) { device->closeResult = r; }, "Error closing device"},
        {DSClose, &hStream, [this](int32_t r) { stream->closeResult = r; }, "Error closing data stream pointer"},
    };
    for (const CloseCase& c : cases) {
        SCOPED_TRACE(c.failure);
        c.setResult(GC_ERR_RESOURCE_IN_USE);
        EXPECT_EQ(c.close(*c.handle), GC_ERR_RESOURCE_IN_USE);
        const std::vector<ErrorData> records = GetLastErrors();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].GetMessage(), c.failure);
        // A refused close must leave the handle usable, because the caller has to be able to close
        // it again once the resource is free.
        EXPECT_TRUE(FindHandle(*c.handle));

        c.setResult(GC_ERR_SUCCESS);
        // Created after the refused close, so its log lines are not collected and the first trace
        // belongs to the successful close.
        fronttest::LogCapture capture;
        EXPECT_EQ(c.close(*c.handle), GC_ERR_SUCCESS);
        EXPECT_FALSE(FindHandle(*c.handle));
        EXPECT_EQ(c.close(*c.handle), GC_ERR_INVALID_HANDLE);  // the stale handle is refused, not followed
        // Asks for the lines of priority 700. Refusals such as the stale close are logged at 400,
        // so they do not mix with these.
        const std::vector<std::string> traces = capture.Messages(700);
        ASSERT_FALSE(traces.empty());
        EXPECT_NE(traces[0].find("GenTL Trace: GenTLline "), std::string::npos);
    }
    // The interface, device and stream modules live on in their parents; the system module died
    // with its handle unless someone else holds it (this test does).
    EXPECT_EQ(system.use_count(), 1);
}

// Unlike kReached, this code makes the call leave two records, which allows the order of the
// joined text to be checked.
TEST_F(Frame, ModuleFailureComesBackUnchangedWithOnlyItsOwnRecords) {
    system->result = GC_ERR_INVALID_ID;
    uint32_t n = 0;
    EXPECT_EQ(TLGetNumInterfaces(hSystem, &n), GC_ERR_INVALID_ID);
    const std::vector<ErrorData> records = GetLastErrors();
    ASSERT_EQ(records.size(), 2u);
    // GCGetLastError: newest code, newest text first, joined without separators.
    GC_ERROR code = 0;
    char text[1024];
    size_t size = sizeof text;
    ASSERT_EQ(GCGetLastError(&code, text, &size), GC_ERR_SUCCESS);
    EXPECT_EQ(code, GC_ERR_INVALID_ID);
    // GetLastErrors lists the oldest record first and the public text runs the other way. For
    // records A then B the expected text is B followed directly by A.
    const std::string joined = records[1].GetTraceText() + records[0].GetTraceText();
    EXPECT_EQ(std::string(text), joined);
    // The reported size counts the terminating zero: two texts of 100 and 80 characters would give
    // 181.
    EXPECT_EQ(size, joined.size() + 1);
}

// The first GCCloseLib brings the library to a known closed state whatever ran before, so the
// second one must be refused.
TEST(LibraryInit, InitTwiceCloseTwiceAndTheLastErrorProtocol) {
    GCCloseLib();
    EXPECT_EQ(GCCloseLib(), GC_ERR_NOT_INITIALIZED);
    GC_ERROR code = 0;
    char text[512];
    size_t size = sizeof text;
    EXPECT_EQ(GCGetLastError(&code, text, &size), GC_ERR_NOT_INITIALIZED);
    // Even three null pointers give GC_ERR_NOT_INITIALIZED, so the state of the library is checked
    // before the arguments.
    EXPECT_EQ(GCGetLastError(nullptr, nullptr, nullptr), GC_ERR_NOT_INITIALIZED);

    ASSERT_EQ(GCInitLib(), GC_ERR_SUCCESS);
    EXPECT_EQ(GCGetLastError(&code, text, &size), GC_ERR_INVALID_PARAMETER);  // empty list after success
    // This refusal supplies the one record that the rest of the test reads back in different
    // buffer sizes.
    EXPECT_EQ(GCInitLib(), GC_ERR_RESOURCE_IN_USE);
    const std::vector<ErrorData> records = GetLastErrors();
    ASSERT_EQ(records.size(), 1u);
    const std::string expected = records[0].GetTraceText();
    EXPECT_NE(expected.find("Message = Error GenTL library is already initialized. Code = -1004"),
              std::string::npos);

    // Exactly the needed size succeeds and leaves it; a larger size is reduced to it.
    size = expected.size() + 1;
    ASSERT_EQ(GCGetLastError(&code, text, &size), GC_ERR_SUCCESS);
    EXPECT_EQ(code, GC_ERR_RESOURCE_IN_USE);
    EXPECT_EQ(std::string(text), expected);
    EXPECT_EQ(size, expected.size() + 1);
    // Offers all 512 bytes again. The call must lower size to the length of the text plus one.
    size = sizeof text;
    ASSERT_EQ(GCGetLastError(&code, text, &size), GC_ERR_SUCCESS);  // a second call reports the same
    EXPECT_EQ(std::string(text), expected);
    EXPECT_EQ(size, expected.size() + 1);

    // One byte short: refused, nothing written, and the caller learns the size it needs.
    std::memset(text, 'x', sizeof text);
    // Leaves no room for the terminating zero: a text of N characters needs N + 1 bytes and is
    // offered N.
    size = expected.size();
    code = 0;
    EXPECT_EQ(GCGetLastError(&code, text, &size), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(size, expected.size() + 1);
    EXPECT_EQ(text[0], 'x');
    EXPECT_EQ(code, 0);
    // A null buffer with size zero serves as a size query. The call still fails, but size holds
    // the needed value afterwards.
    size = 0;
    EXPECT_EQ(GCGetLastError(&code, nullptr, &size), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(size, expected.size() + 1);
    // size holds the needed value from the query above, so the null code pointer is the only
    // reason left to refuse.
    EXPECT_EQ(GCGetLastError(nullptr, text, &size), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(GCGetLastError(&code, text, nullptr), GC_ERR_INVALID_PARAMETER);

    EXPECT_EQ(GCCloseLib(), GC_ERR_SUCCESS);
    EXPECT_EQ(GCCloseLib(), GC_ERR_NOT_INITIALIZED);
}

TEST(LibraryInit, TLOpenWithANullOutPointer) {
    GCCloseLib();
    ASSERT_EQ(GCInitLib(), GC_ERR_SUCCESS);
    // Compared with the count taken beforehand rather than with zero, so handles that exist for
    // other reasons do not disturb the test. An equal count shows that the refused TLOpen leaves
    // no handle behind.
    const size_t before = CountLiveHandles();
    EXPECT_EQ(TLOpen(nullptr), GC_ERR_INVALID_HANDLE);
    EXPECT_EQ(LastErrorText().find("Message = Invalid handle Code = -1006") != std::string::npos, true);
    EXPECT_EQ(CountLiveHandles(), before);
    GCCloseLib();
}

// Closing the library blocks the exports but does not discard live handles. The same handle value
// reaches its module again after the next GCInitLib.
TEST_F(Frame, HandlesStayOpenAcrossCloseLibAndWorkAfterANewInit) {
    ASSERT_EQ(GCCloseLib(), GC_ERR_SUCCESS);
    uint32_t n = 0;
    EXPECT_EQ(TLGetNumInterfaces(hSystem, &n), GC_ERR_NOT_INITIALIZED);
    ASSERT_EQ(GCInitLib(), GC_ERR_SUCCESS);
    EXPECT_EQ(TLGetNumInterfaces(hSystem, &n), kReached);
}

// ---- Logging callbacks that call back into the library ----------------------------------------

void* g_reentryHandle = nullptr;
std::atomic<int> g_reentryBudget{0};  // how many lines the callback still reacts to
// Filled in call order, three entries for each line the callback reacts to: GCGetLastError,
// TLGetNumInterfaces, GCInitLib. The test checks them by index.
std::vector<GC_ERROR> g_reentryResults;

void ReenteringCallback(GCLoggingEvent& event) {
    if (g_reentryBudget == 0 || event.GetPriority() != 400) {
        return;
    }
    // Lowered before the nested calls, because the refused GCInitLib logs at 400 itself and enters
    // this callback again. Lowering it afterwards would let the callback recurse without end.
    --g_reentryBudget;
    GC_ERROR code = 0;
    char text[2048];
    size_t size = sizeof text;
    g_reentryResults.push_back(GCGetLastError(&code, text, &size));  // takes the initialisation mutex
    uint32_t n = 0;
    g_reentryResults.push_back(TLGetNumInterfaces(g_reentryHandle, &n));  // takes the handle's mutex
    g_reentryResults.push_back(GCInitLib());                               // takes it for the whole call
}

// A lock that could not be taken again by the same thread would make this test hang rather than
// fail an expectation.
TEST_F(Frame, ACallbackMayCallExportsWhileTheLibraryLogsUnderItsLocks) {
    g_reentryHandle = hSystem;
    g_reentryResults.clear();
    ASSERT_EQ(RegisterLoggingCallback(&ReenteringCallback), GC_ERR_SUCCESS);
    // Logged under the initialisation mutex.
    g_reentryBudget = 1;
    EXPECT_EQ(GCInitLib(), GC_ERR_RESOURCE_IN_USE);
    ASSERT_EQ(g_reentryResults.size(), 3u);
    // Success means the list already held a record when the callback ran, since GCGetLastError
    // refuses an empty list.
    EXPECT_EQ(g_reentryResults[0], GC_ERR_SUCCESS);
    EXPECT_EQ(g_reentryResults[1], kReached);
    EXPECT_EQ(g_reentryResults[2], GC_ERR_RESOURCE_IN_USE);
    // Logged by a module under the handle's mutex, and the callback calls the same handle.
    g_reentryResults.clear();
    g_reentryBudget = 1;
    // Set before the outer call, so the nested call on the same handle gets this code too, where
    // the first round got kReached. The failure logs more than one line, but the budget of one
    // keeps the results at three.
    system->result = GC_ERR_INVALID_ID;
    uint32_t n = 0;
    EXPECT_EQ(TLGetNumInterfaces(hSystem, &n), GC_ERR_INVALID_ID);
    ASSERT_EQ(g_reentryResults.size(), 3u);
    EXPECT_EQ(g_reentryResults[1], GC_ERR_INVALID_ID);
    // Must happen before the fixture deletes hSystem, which the callback reaches through its
    // global pointer.
    ASSERT_EQ(UnregisterLoggingCallback(&ReenteringCallback), GC_ERR_SUCCESS);
}

// Logging works while the library is closed. The null handle is not what gets reported: the line
// carries -1002, since initialisation is checked first.
TEST(LoggingFromAConsumer, RefusalsReachTheCallbackAt400) {
    GCCloseLib();
    fronttest::LogCapture capture;
    uint32_t n = 0;
    EXPECT_EQ(TLGetNumInterfaces(nullptr, &n), GC_ERR_NOT_INITIALIZED);
    const std::vector<std::string> lines = capture.Messages(400);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("GenTL Trace: GenTLline "), std::string::npos);
    EXPECT_NE(lines[0].find(", GenTL::TLGetNumInterfaces: Message = Error GenTL library is not initialized. "
                            "Code = -1002"),
              std::string::npos);
}

// ---- Threads -----------------------------------------------------------------------------------

// A module operation that blocks until released, to hold a handle's mutex from a test thread.
struct BlockingStream : fronttest::TestStream {
    // Guards entered and release, which are shared between the blocked thread and the test thread.
    std::mutex m;
    std::condition_variable cv;
    bool entered = false;
    // Stays true once set, so a call that arrives after the release passes straight through
    // instead of blocking.
    bool release = false;
    int32_t StopAcquisition(ACQ_STOP_FLAGS) override {
        std::unique_lock<std::mutex> lock(m);
        entered = true;
        cv.notify_all();
        // The wait gives up m but not the handle's mutex, which the export holds around this call.
        // The condition also covers spurious wake-ups and a release that came first.
        cv.wait(lock, [this] { return release; });
        return kReached;
    }
    // Ignores the timeout it is given, so a waiting EventGetData can end only through the release
    // flag, and a test cannot pass merely because time ran out.
    int32_t NewBufferEventGetData(void*, size_t*, uint64_t) override {
        std::unique_lock<std::mutex> lock(m);
        entered = true;
        cv.notify_all();
        cv.wait(lock, [this] { return release; });
        return GC_ERR_ABORT;
    }
    int32_t NewBufferEventKill() override {
        std::lock_guard<std::mutex> lock(m);
        release = true;
        cv.notify_all();
        return GC_ERR_SUCCESS;
    }
    // Returns once a blocking operation is inside the module, which means the calling export
    // already holds its handle's mutex.
    void WaitEntered() {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [this] { return entered; });
    }
    void Release() { NewBufferEventKill(); }
};

// Three threads use one handle: the holder blocks inside the module while a flush and a close
// queue up behind it for the same mutex.
TEST(FrameThreads, AHandleClosedWhileAnotherCallWaitsForItsMutexIsRefusedNotFreed) {
    GCCloseLib();
    ASSERT_EQ(GCInitLib(), GC_ERR_SUCCESS);
    auto stream = std::make_shared<BlockingStream>();
    stream->closeResult = GC_ERR_SUCCESS;
    auto h = CreateHandle<DataStreamHandle>();
    h->module = stream;
    // Each code is written by one thread and read after that thread has been joined, so no further
    // locking is needed.
    GC_ERROR first = 0, waiting = 0, closing = 0;
    std::thread holder([&] { first = DSStopAcquisition(h, 0); });
    stream->WaitEntered();
    std::thread waiter([&] { waiting = DSFlushQueue(h, 0); });
    std::thread closer([&] { closing = DSClose(h); });
    // Gives the waiter and the closer time to reach the mutex. It does not fix which of them gets
    // it first, so the check below accepts both outcomes.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stream->Release();
    holder.join();
    waiter.join();
    closer.join();
    EXPECT_EQ(first, kReached);
    EXPECT_EQ(closing, GC_ERR_SUCCESS);
    // The flush ran either before the close or was refused after it; the handle was never freed
    // under it (the sanitizer build checks).
    EXPECT_TRUE(waiting == kReached || waiting == GC_ERR_INVALID_HANDLE) << waiting;
    EXPECT_FALSE(FindHandle(h));
    EXPECT_EQ(DSClose(h), GC_ERR_INVALID_HANDLE);
    GCCloseLib();
}

TEST(FrameThreads, EventKillEndsAWaitThatHoldsTheEventMutex) {
    GCCloseLib();
    ASSERT_EQ(GCInitLib(), GC_ERR_SUCCESS);
    auto stream = std::make_shared<BlockingStream>();
    auto e = CreateHandle<EventHandle>(EVENT_NEW_BUFFER);
    e->getData = BindToModule<DataStream>(stream, &DataStream::NewBufferEventGetData);
    e->kill = BindToModule<DataStream>(stream, &DataStream::NewBufferEventKill);
    GC_ERROR result = 0;
    std::thread waiter([&] {
        char buffer[16];
        size_t size = sizeof buffer;
        result = EventGetData(e, buffer, &size, 1000000);
    });
    // Without this the kill could arrive before the wait began, and the test would no longer show
    // a kill during a held mutex.
    stream->WaitEntered();
    // If EventKill had to wait for the event's mutex, it would wait for a thread that only this
    // kill can wake, and the test would hang.
    EXPECT_EQ(EventKill(e), GC_ERR_SUCCESS);
    waiter.join();
    EXPECT_EQ(result, GC_ERR_ABORT);
    DeleteHandle(e);
    GCCloseLib();
}

TEST(FrameThreads, ManyThreadsCallAndLogWithCallbacksRegistered) {
    GCCloseLib();
    ASSERT_EQ(GCInitLib(), GC_ERR_SUCCESS);
    fronttest::LogCapture capture;
    auto system = std::make_shared<fronttest::TestSystem>();
    system->result = GC_ERR_INVALID_ID;  // every call logs two records
    void* h = CreateHandle<SystemHandle>(system);
    std::vector<std::thread> threads;
    // The threads count wrong answers here, and the main thread makes the one assertion after
    // joining them.
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                uint32_t n = 0;
                if (TLGetNumInterfaces(h, &n) != GC_ERR_INVALID_ID) {
                    ++wrong;
                }
                char text[64];
                size_t size = sizeof text;
                GC_ERROR code = 0;
                // The result is ignored, since 64 bytes may be too few for the text. The call is
                // here to read error records while other threads are logging.
                GCGetLastError(&code, text, &size);
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    EXPECT_EQ(wrong.load(), 0);
    // 4 threads with 200 calls of 2 records each make 1600 lines. An exact match shows that no
    // line was lost or delivered twice, and that GCGetLastError added none at 400.
    EXPECT_EQ(capture.Messages(400).size(), 4u * 200u * 2u);
    DeleteHandle(h);
    GCCloseLib();
}

}  // namespace
