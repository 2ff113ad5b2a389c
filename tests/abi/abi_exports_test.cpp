// The producer as a consumer sees it: exactly the GenTL, logging and record symbols are exported,
// and the exports answer before initialisation, for null and unknown handles, with the codes and
// texts a consumer reads back through GCGetLastError and a logging callback.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <set>

#include "cti.h"

using namespace GenTL;

namespace {

// Checked at compile time: a consumer compiled against the header handles these objects itself, so
// a member added to the class would break its layout without any symbol changing.
static_assert(sizeof(GCLoggingEvent) == sizeof(void*), "the exported event is one address wide");
static_assert(sizeof(GCActionCommandResult) == 8, "two 32-bit fields");

// The undecorated C names as nm prints them. The list serves twice: as part of the expected
// exports, and in the fixture, which looks up each name in the loaded library. A new C export has
// to be added here or the export test reports it as extra.
const std::vector<std::string> kCFunctions = {
    "DSAllocAndAnnounceBuffer", "DSAnnounceBuffer", "DSClose", "DSFlushQueue", "DSGetBufferChunkData",
    "DSGetBufferInfo", "DSQueueBuffer", "DSRevokeBuffer", "DSStartAcquisition", "DSStopAcquisition", "DevClose",
    "DevGetDataStreamID", "DevGetInfo", "DevGetNumDataStreams", "DevGetPort", "DevOpenDataStream", "EventFlush",
    "EventGetData", "EventGetDataInfo", "EventGetInfo", "EventKill", "GCCloseLib", "GCGetLastError",
    "GCGetNumPortURLs", "GCGetPortInfo", "GCGetPortURL", "GCGetPortURLInfo", "GCInitLib", "GCReadPort",
    "GCRegisterEvent", "GCUnregisterEvent", "GCWritePort", "GetLoggingCallbackPriorityLevel", "IFClose",
    "IFGetDeviceID", "IFGetDeviceInfo", "IFGetInfo", "IFGetNumDevices", "IFOpenDevice", "IFSendActionCommand",
    "IFUpdateDeviceList", "RegisterLoggingCallback", "SetLoggingCallbackPriorityLevel", "TLClose",
    "TLGetInterfaceID", "TLGetInterfaceInfo", "TLGetNumInterfaces", "TLOpen", "TLOpenInterface",
    "TLUpdateInterfaceList", "UnregisterAllLoggingCallback", "UnregisterLoggingCallback"};

// These are compared as text, so spacing, const and && must match what the demangler of nm prints.
// One entry can cover several symbols: a constructor or destructor may be emitted in more than one
// variant with the same demangled name, and the set in ExportedSymbols merges them.
const std::vector<std::string> kCxxMembers = {
    "GenTL::GCActionCommandResult::operator=(GenTL::GCActionCommandResult const&)",
    "GenTL::GCActionCommandResult::operator=(GenTL::GCActionCommandResult&&)",
    "GenTL::GCLoggingEvent::GCLoggingEvent(GenTL::GCLoggingEvent const&)",
    "GenTL::GCLoggingEvent::GCLoggingEvent(void*)",
    "GenTL::GCLoggingEvent::GetCategoryName() const",
    "GenTL::GCLoggingEvent::GetLogMessage() const",
    "GenTL::GCLoggingEvent::GetNDC() const",
    "GenTL::GCLoggingEvent::GetPriority() const",
    "GenTL::GCLoggingEvent::GetThreadName() const",
    "GenTL::GCLoggingEvent::GetTimestamp() const",
    "GenTL::GCLoggingEvent::operator=(GenTL::GCLoggingEvent const&)",
    "GenTL::GCLoggingEvent::~GCLoggingEvent()",
};

// The defined dynamic symbols of the built file, demangled.
std::set<std::string> ExportedSymbols() {
    std::set<std::string> names;
    // -D reads the dynamic symbol table, the one a consumer links against, and --defined-only
    // leaves out what the library itself imports. The single quotes let the path contain spaces.
    const std::string command = std::string("nm -D --defined-only -C '") + TESS_CTI_PATH + "'";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        // An empty set stands for failure here; the export test stops on it instead of listing
        // each expected name as missing.
        return names;
    }
    char line[1024];
    while (fgets(line, sizeof line, pipe) != nullptr) {
        std::string text(line);
        if (!text.empty() && text.back() == '\n') {
            text.pop_back();
        }
        // "<address> <type> <name>"
        const size_t first = text.find(' ');
        // Only the first two spaces separate fields, since a demangled name such as
        // "operator=(GenTL::GCLoggingEvent const&)" has spaces of its own. In "0000000000001a2b T
        // DevClose" they are at 16 and 18, so the name starts at 19. A line with fewer than two
        // spaces is skipped.
        const size_t second = first == std::string::npos ? first : text.find(' ', first + 1);
        if (second != std::string::npos) {
            names.insert(text.substr(second + 1));
        }
    }
    pclose(pipe);
    return names;
}

TEST(Exports, TheFileExportsExactlyTheInterface) {
    std::set<std::string> expected(kCFunctions.begin(), kCFunctions.end());
    expected.insert(kCxxMembers.begin(), kCxxMembers.end());
    const std::set<std::string> actual = ExportedSymbols();
    ASSERT_FALSE(actual.empty()) << "nm gave nothing for " << TESS_CTI_PATH;
    std::vector<std::string> missing, extra;
    // std::set_difference needs both ranges sorted, which std::set provides. Running it in both
    // directions tells a lost export from an unintended one.
    std::set_difference(expected.begin(), expected.end(), actual.begin(), actual.end(), std::back_inserter(missing));
    std::set_difference(actual.begin(), actual.end(), expected.begin(), expected.end(), std::back_inserter(extra));
    EXPECT_TRUE(missing.empty()) << "missing: " << ::testing::PrintToString(missing);
    EXPECT_TRUE(extra.empty()) << "exported but not part of the interface: " << ::testing::PrintToString(extra);
}

// A consumer that looks at producer files loads and unloads them without a call. Every cycle must
// leave the heap as it found it; the cycles run in a process of their own (this one holds the file
// loaded), which under AddressSanitizer also fails at exit for anything an unload lost.
TEST(Unload, LoadingAndUnloadingWithoutACallLeavesNothingBehind) {
    const std::string command =
        std::string("'") + TESS_LOAD_CYCLES_PATH + "' '" + TESS_CTI_PATH + "' 20";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char line[128] = {};
    // The answer is read before pclose, which closes the pipe, waits for the child and returns its
    // wait status.
    const bool answered = fgets(line, sizeof line, pipe) != nullptr;
    const int status = pclose(pipe);
    // The status packs exit code and signal together, so both macros are needed: a child killed by
    // a signal has not exited and counts as a failure.
    const bool exitedCleanly = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    // An EXPECT and placed first, so the wait status is still reported when the next check stops
    // the test for lack of an answer.
    EXPECT_TRUE(exitedCleanly) << "wait status " << status;
    ASSERT_TRUE(answered) << "no answer from " << TESS_LOAD_CYCLES_PATH;
    unsigned long grew = ~0ul;
    ASSERT_EQ(std::sscanf(line, "grew %lu", &grew), 1) << line;
    // What dlopen itself keeps between cycles is a few bytes at most; an unloaded library's lost
    // state is hundreds of bytes a cycle.
    EXPECT_LT(grew, 256u) << "bytes left allocated by 19 load and unload cycles";
}

// Gives each test a loaded library that is not initialised, with a logging callback registered.
// Tests call through pointers looked up by name, as a consumer that loads the file at run time
// does, and read results from two places: GCGetLastError and the lines collected by
// abitest::Received.
class Consumer : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(cti.Loaded()) << dlerror();
        init = cti.Get<PGCInitLib>("GCInitLib");
        close = cti.Get<PGCCloseLib>("GCCloseLib");
        lastError = cti.Get<PGCGetLastError>("GCGetLastError");
        registerCallback = cti.Get<PRegisterLoggingCallback>("RegisterLoggingCallback");
        unregisterAll = cti.Get<PUnregisterAllLoggingCallback>("UnregisterAllLoggingCallback");
        for (const std::string& name : kCFunctions) {
            ASSERT_NE(cti.Symbol(name.c_str()), nullptr) << name;
        }
        // Brings the library to the closed state whatever ran before. The result is ignored
        // because closing a library that is not open is an expected case here.
        close();
        ASSERT_EQ(registerCallback(&abitest::Received::Callback), GC_ERR_SUCCESS);
        // Discards lines received so far, so that a test counts only its own.
        abitest::Received::Take();
    }
    void TearDown() override {
        unregisterAll();
        close();
    }
    // Returns the text of the last error and puts its code into code. A failing call gives an
    // empty string, which then fails the caller's search for the expected text. size goes in as
    // the buffer's capacity, so it is set anew for each call.
    std::string LastErrorText(GC_ERROR* code) {
        char text[2048];
        size_t size = sizeof text;
        return lastError(code, text, &size) == GC_ERR_SUCCESS ? std::string(text) : std::string();
    }

    abitest::Cti cti;
    PGCInitLib init = nullptr;
    PGCCloseLib close = nullptr;
    PGCGetLastError lastError = nullptr;
    PRegisterLoggingCallback registerCallback = nullptr;
    PUnregisterAllLoggingCallback unregisterAll = nullptr;
};

TEST_F(Consumer, InitAndCloseTheLibrary) {
    EXPECT_EQ(init(), GC_ERR_SUCCESS);
    // The second call is refused but leaves the library open, and initialisations are not counted:
    // one close succeeds and the next finds nothing to close.
    EXPECT_EQ(init(), GC_ERR_RESOURCE_IN_USE);
    GC_ERROR code = 0;
    // The text is checked in two pieces, which leaves what stands between them open. Reading it
    // twice also shows that a read does not clear the error.
    EXPECT_NE(LastErrorText(&code).find(
                  "GenTL Trace: GenTLline "),
              std::string::npos);
    EXPECT_NE(LastErrorText(&code).find(
                  ", GenTL::GCInitLib: Message = Error GenTL library is already initialized. Code = -1004"),
              std::string::npos);
    EXPECT_EQ(code, GC_ERR_RESOURCE_IN_USE);
    EXPECT_EQ(close(), GC_ERR_SUCCESS);
    EXPECT_EQ(close(), GC_ERR_NOT_INITIALIZED);
    const auto lines = abitest::Received::Take();
    int warnings = 0;
    for (const auto& [priority, text] : lines) {
        // 400 is the priority at which refused calls are logged. Lines of other priorities may be
        // among those received and are not counted.
        if (priority == 400) {
            ++warnings;
        }
    }
    EXPECT_EQ(warnings, 2);  // already initialised, then not initialised
}

// One row of the table that drives the refusal test. name labels failures and is also searched for
// in the logged text; call runs the export on the given handle with fixed other arguments.
struct Call {
    const char* name;
    std::function<GC_ERROR(const abitest::Cti&, void*)> call;
    const char* refusal;  // the message for a null or unknown handle
    GC_ERROR code;
};

// Every export that takes a handle (GCGetLastError and the logging functions apart).
std::vector<Call> HandleCalls() {
    // Static because the returned lambdas use these variables after this function has ended;
    // locals would be gone by then. Static variables also need no capture. Their contents don't
    // matter, as each call is expected to be refused for its handle.
    static char buf[64];
    static size_t size = sizeof buf;
    static uint32_t u32;
    static INFO_DATATYPE type;
    static bool8_t changed;
    static void* out;
    static SINGLE_CHUNK_DATA chunks[1];
    static GCActionCommandResult results[1];
    using H = void*;
    auto F = [](const abitest::Cti& c, const char* n) { return c.Symbol(n); };
    // Each kind of handle has its own refusal text. They are compared letter by letter, including
    // the full stop that only some of them have.
    const char* sys = "Invalid system pointer";
    const char* ifc = "Invalid interface pointer";
    const char* dev = "Invalid device pointer";
    const char* ds = "Invalid data stream pointer";
    const char* port = "Error invalid port handle.";
    const char* evt = "Invalid parameter. EventHandle* pHandle is NULL.";
// Builds a row from the function's name alone: #fn gives the label and the symbol to look up, and
// decltype(&fn) takes the pointer type from the header, so the compiler checks the arguments
// against the declared prototype. The h in the argument lists is the lambda's parameter, which is
// why the macro works only with that name.
#define CALL(fn, refusal, ...)                                                                    \
    Call{#fn,                                                                                     \
         [F](const abitest::Cti& c, H h) { return reinterpret_cast<decltype(&fn)>(F(c, #fn))(__VA_ARGS__); }, \
         refusal, GC_ERR_INVALID_HANDLE}
    // Most rows follow the prefix of the name, but the event functions vary: registering and
    // unregistering report "Invalid handle", and EventKill has a text of its own.
    return {
        CALL(TLClose, sys, h),
        CALL(TLGetNumInterfaces, sys, h, &u32),
        CALL(TLGetInterfaceID, sys, h, 0, buf, &size),
        CALL(TLGetInterfaceInfo, sys, h, "id", 0, &type, buf, &size),
        CALL(TLOpenInterface, sys, h, "id", &out),
        CALL(TLUpdateInterfaceList, sys, h, &changed, 0),
        CALL(IFClose, ifc, h),
        CALL(IFGetInfo, ifc, h, 0, &type, buf, &size),
        CALL(IFGetNumDevices, ifc, h, &u32),
        CALL(IFGetDeviceID, ifc, h, 0, buf, &size),
        CALL(IFUpdateDeviceList, ifc, h, &changed, 0),
        CALL(IFGetDeviceInfo, ifc, h, "d", 0, &type, buf, &size),
        CALL(IFOpenDevice, ifc, h, "d", DEVICE_ACCESS_CONTROL, &out),
        CALL(IFSendActionCommand, ifc, h, 1, 2, 3, 0, &u32, results),
        CALL(DevGetPort, dev, h, &out),
        CALL(DevGetNumDataStreams, dev, h, &u32),
        CALL(DevGetDataStreamID, dev, h, 0, buf, &size),
        CALL(DevOpenDataStream, dev, h, "0", &out),
        CALL(DevGetInfo, dev, h, 0, &type, buf, &size),
        CALL(DevClose, dev, h),
        CALL(DSAnnounceBuffer, ds, h, buf, 8, nullptr, &out),
        CALL(DSAllocAndAnnounceBuffer, ds, h, 8, nullptr, &out),
        CALL(DSFlushQueue, ds, h, 0),
        CALL(DSStartAcquisition, ds, h, 0, 1),
        CALL(DSStopAcquisition, ds, h, 0),
        CALL(DSClose, ds, h),
        CALL(DSRevokeBuffer, ds, h, nullptr, &out, &out),
        CALL(DSQueueBuffer, ds, h, nullptr),
        CALL(DSGetBufferInfo, ds, h, nullptr, 0, &type, buf, &size),
        CALL(DSGetBufferChunkData, ds, h, nullptr, chunks, &size),
        CALL(GCReadPort, port, h, 0, buf, &size),
        CALL(GCWritePort, port, h, 0, buf, &size),
        CALL(GCGetPortURL, port, h, buf, &size),
        CALL(GCGetNumPortURLs, port, h, &u32),
        CALL(GCGetPortURLInfo, port, h, 0, 0, &type, buf, &size),
        CALL(GCGetPortInfo, port, h, 0, &type, buf, &size),
        CALL(GCRegisterEvent, "Invalid handle", h, EVENT_NEW_BUFFER, &out),
        CALL(GCUnregisterEvent, "Invalid handle", h, EVENT_NEW_BUFFER),
        CALL(EventGetData, evt, h, buf, &size, 0),
        CALL(EventGetDataInfo, evt, h, buf, 4, 0, &type, buf, &size),
        CALL(EventGetInfo, evt, h, 0, &type, buf, &size),
        CALL(EventFlush, evt, h),
        CALL(EventKill, "Invalid parameter. BaseHandle* pBase is NULL.", h),
    };
#undef CALL
}

TEST_F(Consumer, EveryExportRefusesBeforeInitAndForNullAndUnknownHandles) {
    const std::vector<Call> calls = HandleCalls();
    // Before GCInitLib: -1002, logged for the export by name.
    for (const Call& c : calls) {
        SCOPED_TRACE(c.name);
        // The handle is null as well, yet the expected code is the one for a missing
        // initialisation, which fixes the order of the two checks in the library.
        EXPECT_EQ(c.call(cti, nullptr), GC_ERR_NOT_INITIALIZED);
        const auto lines = abitest::Received::Take();
        // Exactly one line for each call. Since Take ran for the previous row too, a line can't be
        // credited to the wrong export.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].first, 400);
        EXPECT_NE(lines[0].second.find(std::string(", GenTL::") + c.name +
                                       ": Message = Error GenTL library is not initialized. Code = -1002"),
                  std::string::npos)
            << lines[0].second;
        GC_ERROR code = 0;
        char text[64];
        size_t size = sizeof text;
        // GCGetLastError is itself refused before GCInitLib, so in this phase the message can be
        // read only from the log.
        EXPECT_EQ(lastError(&code, text, &size), GC_ERR_NOT_INITIALIZED);
    }
    ASSERT_EQ(init(), GC_ERR_SUCCESS);
    int unknown = 0;  // an address the library never handed out
    for (const Call& c : calls) {
        SCOPED_TRACE(c.name);
        // Null and an unknown address must give the same code and text. The address is that of a
        // local variable, so it is a valid pointer but no handle of this library.
        for (void* h : {static_cast<void*>(nullptr), static_cast<void*>(&unknown)}) {
            // Drops lines left over from earlier calls; lines[0] below is then the first line of
            // this call.
            abitest::Received::Take();
            EXPECT_EQ(c.call(cti, h), c.code);
            GC_ERROR code = 0;
            const std::string text = LastErrorText(&code);
            EXPECT_EQ(code, c.code);
            // For TLClose this gives ", GenTL::TLClose: Message = Invalid system pointer Code =
            // -1006".
            const std::string tail = std::string(", GenTL::") + c.name + ": Message = " + c.refusal + " Code = -1006";
            EXPECT_NE(text.find(tail), std::string::npos) << text;
            const auto lines = abitest::Received::Take();
            ASSERT_FALSE(lines.empty());
            // The callback and GCGetLastError must deliver the same text in full, while the check
            // above looks only at its tail.
            EXPECT_EQ(lines[0].second, text);
        }
    }
}

TEST_F(Consumer, LoggingExportsNeedNoInitialisation) {
    auto getLevel = cti.Get<PGetLoggingCallbackPriorityLevel>("GetLoggingCallbackPriorityLevel");
    auto setLevel = cti.Get<PSetLoggingCallbackPriorityLevel>("SetLoggingCallbackPriorityLevel");
    auto unregisterOne = cti.Get<PUnregisterLoggingCallback>("UnregisterLoggingCallback");
    int32_t level = 0;
    EXPECT_EQ(getLevel(&level), GC_ERR_SUCCESS);
    EXPECT_EQ(level, 700);
    // Null arguments give the general error and not GC_ERR_NOT_INITIALIZED, although GCInitLib has
    // not been called: these functions do not depend on the library's state.
    EXPECT_EQ(getLevel(nullptr), GC_ERR_ERROR);
    EXPECT_EQ(registerCallback(nullptr), GC_ERR_ERROR);
    EXPECT_EQ(unregisterOne(nullptr), GC_ERR_ERROR);
    // A line is delivered when its priority number is at or below the level, so 300 holds back the
    // 400 line of the refused call, while the default of 700 lets it through.
    EXPECT_EQ(setLevel(300), GC_ERR_SUCCESS);
    auto tlClose = cti.Get<PTLClose>("TLClose");
    EXPECT_EQ(tlClose(nullptr), GC_ERR_NOT_INITIALIZED);  // logged at 400: filtered out at level 300
    EXPECT_TRUE(abitest::Received::Take().empty());
    // Back to 700 before the callback is removed. Otherwise the filter alone would explain the
    // empty result below, and it would prove nothing about unregistering.
    EXPECT_EQ(setLevel(700), GC_ERR_SUCCESS);
    EXPECT_EQ(unregisterOne(&abitest::Received::Callback), GC_ERR_SUCCESS);
    EXPECT_EQ(tlClose(nullptr), GC_ERR_NOT_INITIALIZED);
    EXPECT_TRUE(abitest::Received::Take().empty());
}

}  // namespace
