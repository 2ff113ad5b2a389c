// The device module base: DEVICE_INFO answers, the stream functions, opening and closing with the
// remote-device port, the device's own port and the device events, driven through the exports
// where the handle frame matters.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "fakedevice.h"
#include "gentl/include/TessarineGenTL.h"
#include "gentl/src/gentl/errordata.h"
#include "gentl/src/gentl/handles.h"
#include "tests/unit/front/tempdir.h"

using namespace GenTL;
using devtest::FakeDevice;
using devtest::FakeStream;
using devtest::LastMessage;

namespace {

// An initialised library and an opened fake device behind a device handle, as IFOpenDevice
// leaves it.
class OpenDevice : public ::testing::Test {
protected:
    void SetUp() override {
        // Drops whatever state an earlier test left behind. The result is ignored because the
        // library may not be open at all.
        GCCloseLib();
        ASSERT_EQ(GCInitLib(), GC_ERR_SUCCESS);
        // Counted before the device is opened, because Open creates a handle for the remote port
        // and that one must be gone again at the end.
        liveBefore = CountLiveHandles();
        device = std::make_shared<FakeDevice>();
        ASSERT_EQ(device->Open(DEVICE_ACCESS_CONTROL), GC_ERR_SUCCESS);
        auto handle = CreateHandle<DeviceHandle>();
        handle->module = device;
        hDevice = handle;
        // Open has already made this port handle; the call only hands it out.
        ASSERT_EQ(DevGetPort(hDevice, &hPort), GC_ERR_SUCCESS);
        ASSERT_NE(hPort, nullptr);
    }
    void TearDown() override {
        // The order matters: the device handle goes first, then Close deletes the remote-port
        // handle, and only then can the count be back at its start. After the DevClose test
        // `hDevice` is null and the device already closed, so both calls must put up with that.
        DeleteHandle(hDevice);
        device->Close();
        EXPECT_EQ(CountLiveHandles(), liveBefore);
        // Nothing but the test holds the device once it is closed and its handles are gone.
        EXPECT_EQ(device.use_count(), 1);
        // Comes last, since the handle count above is taken while the library is still open.
        GCCloseLib();
    }

    size_t liveBefore = 0;
    std::shared_ptr<FakeDevice> device;
    void* hDevice = nullptr;
    void* hPort = nullptr;
};

TEST(DeviceInfo, AnswersEachCommandWithItsTypeAndSize) {
    auto device = std::make_shared<FakeDevice>();
    // One call of GetInfo and what it must leave behind. An empty `text` means that the text is
    // not compared, as for size queries and numbers.
    struct Case {
        DEVICE_INFO_CMD cmd;
        bool nullBuffer;
        size_t size;
        int32_t result;
        INFO_DATATYPE type;     // expected when result is 0
        size_t sizeAfter;       // expected *piSize afterwards
        std::string text;       // expected text (text commands)
    };
    // Text sizes include the terminator: "12345678" needs 9 bytes, so 8 is refused, 9 fits, and 64
    // is accepted and lowered to 9. "Quillory QX-1" has 13 characters and reports 14. A null
    // buffer asks for the size alone.
    const Case cases[] = {
        {DEVICE_INFO_ID, true, 0, 0, INFO_DATATYPE_STRING, 9, ""},
        {DEVICE_INFO_ID, false, 9, 0, INFO_DATATYPE_STRING, 9, "12345678"},
        {DEVICE_INFO_ID, false, 8, GC_ERR_INVALID_PARAMETER, 0, 8, ""},
        {DEVICE_INFO_ID, false, 64, 0, INFO_DATATYPE_STRING, 9, "12345678"},
        {DEVICE_INFO_VENDOR, false, 64, 0, INFO_DATATYPE_STRING, 9, "Quillory"},
        {DEVICE_INFO_MODEL, false, 64, 0, INFO_DATATYPE_STRING, 5, "QX-1"},
        {DEVICE_INFO_TLTYPE, true, 0, 0, INFO_DATATYPE_STRING, 4, ""},
        {DEVICE_INFO_DISPLAYNAME, false, 64, 0, INFO_DATATYPE_STRING, 14, "Quillory QX-1"},
        {DEVICE_INFO_ACCESS_STATUS, true, 0, 0, INFO_DATATYPE_INT32, 4, ""},
        {DEVICE_INFO_ACCESS_STATUS, false, 3, GC_ERR_INVALID_PARAMETER, 0, 3, ""},
        {DEVICE_INFO_USER_DEFINED_NAME, false, 64, GC_ERR_INVALID_PARAMETER, 0, 64, ""},
        {DEVICE_INFO_TIMESTAMP_FREQUENCY, true, 0, GC_ERR_INVALID_PARAMETER, 0, 0, ""},
        {DEVICE_INFO_CUSTOM_ID, false, 64, GC_ERR_INVALID_PARAMETER, 0, 64, ""},
        {-1, false, 64, GC_ERR_INVALID_PARAMETER, 0, 64, ""},
    };
    for (const Case& c : cases) {
        char buffer[64];
        // The pattern and the type of -7 are values that no answer gives, so any write by a
        // refused call would show.
        std::memset(buffer, 0x5A, sizeof buffer);
        INFO_DATATYPE type = -7;
        size_t size = c.size;
        const int32_t result = device->GetInfo(c.cmd, &type, c.nullBuffer ? nullptr : buffer, &size);
        const std::string label = "command " + std::to_string(c.cmd) + " size " + std::to_string(c.size);
        EXPECT_EQ(result, c.result) << label;
        EXPECT_EQ(size, c.sizeAfter) << label;
        if (c.result != 0) {
            // A refusal leaves the caller's type, buffer and size as they were; in each failing
            // row `sizeAfter` equals `size`.
            EXPECT_EQ(type, -7) << label;
            EXPECT_EQ(buffer[0], 0x5A) << label << ": nothing is written on failure";
            continue;
        }
        EXPECT_EQ(type, c.type) << label;
        if (!c.text.empty()) {
            EXPECT_EQ(std::string(buffer), c.text) << label;
        }
    }
    // The access status goes out as four bytes.
    int32_t status = 0;
    INFO_DATATYPE type = 0;
    size_t size = sizeof status;
    ASSERT_EQ(device->GetInfo(DEVICE_INFO_ACCESS_STATUS, &type, &status, &size), 0);
    EXPECT_EQ(status, DEVICE_ACCESS_STATUS_READWRITE);

    // Refusals name what was wrong.
    EXPECT_EQ(device->GetInfo(DEVICE_INFO_USER_DEFINED_NAME, &type, nullptr, &size), GC_ERR_INVALID_PARAMETER);
    // This camera has no user-defined name. An empty text counts as no answer and is refused, not
    // returned as an empty string.
    EXPECT_EQ(LastMessage(), "Invalid parameter. Device info size_t length = 0.");
    EXPECT_EQ(device->GetInfo(DEVICE_INFO_ID, nullptr, nullptr, &size), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(LastMessage(), "Invalid parameter. INFO_DATATYPE *piType is NULL.");
    EXPECT_EQ(device->GetInfo(DEVICE_INFO_ID, &type, nullptr, nullptr), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(LastMessage(), "Invalid parameter. size_t *piSize is NULL.");

    // A camera that gave no ID has nothing to answer.
    device->SetId("");
    // The same rule as for the missing user-defined name: an empty ID is an error even for a plain
    // size query.
    EXPECT_EQ(device->GetInfo(DEVICE_INFO_ID, &type, nullptr, &size), GC_ERR_INVALID_PARAMETER);
}

TEST(DeviceStreams, ListsOpensAndRefusesByIdAndIndex) {
    // This test does not use the fixture, so it opens the library itself before it creates stream
    // handles.
    ASSERT_EQ(GCInitLib(), GC_ERR_SUCCESS);
    auto device = std::make_shared<FakeDevice>();
    auto first = std::make_shared<FakeStream>("0");
    // The second argument is the result that opening this stream gives, here a failure.
    auto failing = std::make_shared<FakeStream>("1", GC_ERR_OUT_OF_MEMORY);
    device->AddStream(first);
    device->AddStream(failing);

    uint32_t count = 0;
    EXPECT_EQ(device->GetNumDataStreams(&count), 0);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(device->GetNumDataStreams(nullptr), GC_ERR_INVALID_PARAMETER);

    char id[8] = "xxxxxxx";
    size_t size = 0;
    EXPECT_EQ(device->GetDataStreamID(1, nullptr, &size), 0);
    // One character and the terminator.
    EXPECT_EQ(size, 2u);
    size = 1;
    // A buffer that is too small gives GC_ERR_INVALID_BUFFER here, whereas GetInfo answers
    // GC_ERR_INVALID_PARAMETER for the same mistake. Callers may depend on the difference.
    EXPECT_EQ(device->GetDataStreamID(1, id, &size), GC_ERR_INVALID_BUFFER);
    EXPECT_EQ(id[0], 'x');
    size = sizeof id;
    EXPECT_EQ(device->GetDataStreamID(1, id, &size), 0);
    EXPECT_STREQ(id, "1");
    EXPECT_EQ(size, 2u);
    // With two streams the valid indices are 0 and 1, so 2 is the first one out of range.
    EXPECT_EQ(device->GetDataStreamID(2, id, &size), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(LastMessage(), "Invalid parameter. uint32_t iIndex = 2 Expected value  < 2.");
    EXPECT_EQ(device->GetDataStreamID(0, id, nullptr), GC_ERR_INVALID_PARAMETER);

    // The base for the check below that refused opens leave no handle behind.
    const size_t live = CountLiveHandles();
    DS_HANDLE a = nullptr, b = nullptr, c = nullptr;
    EXPECT_EQ(device->OpenDataStream("0", &a), 0);
    EXPECT_EQ(device->OpenDataStream("0", &b), 0);
    // Opening a stream twice gives two handles onto one module, and the module's own open runs
    // each time.
    EXPECT_NE(a, b);
    EXPECT_EQ(first->opens, 2);
    auto handle = FindHandleAs<DataStreamHandle>(a);
    ASSERT_TRUE(handle);
    EXPECT_EQ(handle->handleType, static_cast<uint32_t>(kHandleDataStream));
    EXPECT_EQ(handle->module, first);

    EXPECT_EQ(device->OpenDataStream("1", &c), GC_ERR_OUT_OF_MEMORY);
    // `c` stays null through the failed open, so a caller cannot pick up a handle to a stream that
    // never opened.
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(device->OpenDataStream("2", &c), GC_ERR_INVALID_ID);
    // IDs are compared exactly; a trailing space makes another ID.
    EXPECT_EQ(device->OpenDataStream("0 ", &c), GC_ERR_INVALID_ID);
    EXPECT_EQ(device->OpenDataStream(nullptr, &c), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(device->OpenDataStream("0", nullptr), GC_ERR_INVALID_PARAMETER);
    // Only `a` and `b` were added: none of the five refused calls created a handle that stayed.
    EXPECT_EQ(CountLiveHandles(), live + 2);
    DeleteHandle(a);
    DeleteHandle(b);
    GCCloseLib();
}

TEST_F(OpenDevice, OpenMakesOneRemotePortAndASecondOpenIsRefused) {
    auto port = FindHandle(hPort);
    ASSERT_TRUE(port);
    EXPECT_EQ(port->handleType, static_cast<uint32_t>(kHandleRemotePort));
    // The cast proves that the port handle leads to the remote device and not to the device module
    // itself.
    EXPECT_TRUE(std::dynamic_pointer_cast<RemoteDevice>(port->module));

    const size_t live = CountLiveHandles();
    EXPECT_EQ(device->Open(DEVICE_ACCESS_CONTROL), GC_ERR_RESOURCE_IN_USE);
    // The refused open must not create a second remote-port handle, since Close would have to find
    // and delete that one too.
    EXPECT_EQ(CountLiveHandles(), live);
    PORT_HANDLE again = nullptr;
    EXPECT_EQ(DevGetPort(hDevice, &again), 0);
    // DevGetPort gives out the same handle each time, so callers share it and none of them owns a
    // copy.
    EXPECT_EQ(again, hPort);
    EXPECT_EQ(device->GetPort(nullptr), GC_ERR_INVALID_PARAMETER);

    // The two ports tell themselves apart.
    char text[32];
    size_t size = sizeof text;
    INFO_DATATYPE type = 0;
    EXPECT_EQ(GCGetPortInfo(hPort, PORT_INFO_MODULE, &type, text, &size), 0);
    EXPECT_STREQ(text, "RemoteDevice");
    // Twelve characters and the terminator.
    EXPECT_EQ(size, 13u);
    size = sizeof text;
    EXPECT_EQ(GCGetPortInfo(hDevice, PORT_INFO_MODULE, &type, text, &size), 0);
    EXPECT_STREQ(text, "Device");
    // The remote-port handle is no device handle for the Dev functions.
    size = sizeof text;
    // Handles are checked for their type and not just for being alive, so a live port handle is
    // still refused here.
    EXPECT_EQ(DevGetInfo(hPort, DEVICE_INFO_ID, &type, text, &size), GC_ERR_INVALID_HANDLE);

    // Closing deletes the port handle (twice is harmless); opening again makes a working one.
    EXPECT_EQ(device->Close(), 0);
    EXPECT_EQ(device->Close(), 0);
    // `hPort` keeps its old value after the close, but the value no longer names a live handle.
    EXPECT_FALSE(FindHandle(hPort));
    EXPECT_EQ(DevGetPort(hDevice, &again), 0);
    // Asking a closed device for its port is no error: the call succeeds and yields null, so
    // callers must check the handle as well as the result.
    EXPECT_EQ(again, nullptr);
    size = 4;
    // A stale handle is refused by the lookup and does not reach the closed device.
    EXPECT_EQ(GCReadPort(hPort, 0, text, &size), GC_ERR_INVALID_HANDLE);
    ASSERT_EQ(device->Open(DEVICE_ACCESS_CONTROL), 0);
    // Stored in the fixture's `hPort`, because reopening makes a new handle and the old one stays
    // dead.
    ASSERT_EQ(DevGetPort(hDevice, &hPort), 0);
    EXPECT_EQ(GCReadPort(hPort, 0, text, &size), 0);
}

TEST_F(OpenDevice, OwnPortForwardsToTheRegisterSpaceAndServesTheDescriptionUrl) {
    char buffer[16];
    size_t size = 4;
    // `hDevice` used as a port means the device's own registers, while `hPort` means those of the
    // camera. Without a register space there is nothing to forward to.
    EXPECT_EQ(GCReadPort(hDevice, 0x10, buffer, &size), GC_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(LastMessage(), "Invalid parameter. registers is NULL.");
    EXPECT_EQ(GCWritePort(hDevice, 0x10, buffer, &size), GC_ERR_NOT_IMPLEMENTED);

    auto registers = std::make_shared<devtest::FakeRegisters>();
    device->SetRegisters(registers);
    EXPECT_EQ(GCReadPort(hDevice, 0x2A, buffer, &size), 0);
    // The fake puts the address into the data it returns, so 0x2A in the last of the four bytes
    // shows that the address arrived unchanged.
    EXPECT_EQ(buffer[3], 0x2A);
    size = 8;
    EXPECT_EQ(GCWritePort(hDevice, 0x30, buffer, &size), GC_ERR_INVALID_PARAMETER) << "the space's result";
    // The call reached the register space although it failed, and its error came back as it was.
    // The write to 0x10 is not listed because no space was installed at that time.
    EXPECT_EQ(registers->written, std::vector<uint64_t>{0x30});
    // From here on no register space is installed, so the URL answers come from the description
    // alone.
    device->SetRegisters(nullptr);

    uint32_t urls = 0;
    EXPECT_EQ(GCGetNumPortURLs(hDevice, &urls), GC_ERR_NOT_IMPLEMENTED);

    fronttest::TempDir dir;
    dir.Write("DevTestDescription_Version_1_0_0_Schema_1_1.xml", "<RegisterDescription/>");
    {
        // The description is given by its bare file name, so the temporary folder must be the
        // working directory while XmlData is built. The block ends the change right after.
        fronttest::ScopedCwd cwd(dir.Path());
        device->SetXml(XmlData("DevTestDescription_Version_1_0_0_Schema_1_1.xml"));
    }
    const std::string url = "local:KDX_GenTL.xml;42c1d80;17";
    char text[64];
    std::memset(text, 'x', sizeof text);
    size = 0;
    EXPECT_EQ(GCGetPortURL(hDevice, nullptr, &size), 0);
    // The size query counts the terminator, so the next call with exactly `url.size()` bytes is
    // one short and must write nothing.
    EXPECT_EQ(size, url.size() + 1);
    size = url.size();
    EXPECT_EQ(GCGetPortURL(hDevice, text, &size), GC_ERR_INVALID_BUFFER);
    EXPECT_EQ(text[0], 'x');
    size = sizeof text;
    EXPECT_EQ(GCGetPortURL(hDevice, text, &size), 0);
    EXPECT_EQ(std::string(text), url);
    // Unlike GetInfo, a successful call does not lower the size to the length used. A caller that
    // wants the length must ask with a null buffer first.
    EXPECT_EQ(size, sizeof text) << "the caller's size stays";
    EXPECT_EQ(GCGetPortURL(hDevice, text, nullptr), GC_ERR_INVALID_PARAMETER);
}

TEST(RemotePortInfo, AnswersTypeModuleByteOrderAndAccessFromTheDevice) {
    auto device = std::make_shared<FakeDevice>();
    // Folds the answer and the error into one number: 0 or 1 for the flag, otherwise the error
    // code. The start value of 9 would show up if a call succeeded without writing.
    auto flag = [&](PORT_INFO_CMD cmd) {
        bool8_t value = 9;
        size_t size = 1;
        INFO_DATATYPE type = 0;
        const int32_t result = device->GetRemotePortInfo(cmd, &type, &value, &size);
        // The type has to be set whether the flag is true or false.
        EXPECT_EQ(type, INFO_DATATYPE_BOOL8);
        return result == 0 ? int(value) : result;
    };
    // Byte order: unknown answers neither.
    EXPECT_EQ(flag(PORT_INFO_LITTLE_ENDIAN), 0);
    // With the byte order unknown both questions are answered with no, so a false "little endian"
    // does not imply big endian.
    EXPECT_EQ(flag(PORT_INFO_BIG_ENDIAN), 0);
    device->SetEndianness(1);
    EXPECT_EQ(flag(PORT_INFO_LITTLE_ENDIAN), 0);
    EXPECT_EQ(flag(PORT_INFO_BIG_ENDIAN), 1);
    device->SetEndianness(0);
    EXPECT_EQ(flag(PORT_INFO_LITTLE_ENDIAN), 1);
    EXPECT_EQ(flag(PORT_INFO_BIG_ENDIAN), 0);

    // The status the device reports, followed by the four flags that the port must derive from it.
    struct Access {
        DEVICE_ACCESS_STATUS status;
        int read, write, na, ni;
    };
    // Only the plain read-write and read-only statuses grant access. The status for a device that
    // is already open read-write answers like the unknown one: no read, no write, and "not
    // implemented" set.
    const Access table[] = {
        {DEVICE_ACCESS_STATUS_READWRITE, 1, 1, 0, 0},
        {DEVICE_ACCESS_STATUS_READONLY, 1, 0, 0, 0},
        {DEVICE_ACCESS_STATUS_NOACCESS, 0, 0, 1, 0},
        {DEVICE_ACCESS_STATUS_UNKNOWN, 0, 0, 0, 1},
        {DEVICE_ACCESS_STATUS_OPEN_READWRITE, 0, 0, 0, 1},
    };
    for (const Access& a : table) {
        device->SetAccess(a.status);
        EXPECT_EQ(flag(PORT_INFO_ACCESS_READ), a.read) << a.status;
        EXPECT_EQ(flag(PORT_INFO_ACCESS_WRITE), a.write) << a.status;
        EXPECT_EQ(flag(PORT_INFO_ACCESS_NA), a.na) << a.status;
        EXPECT_EQ(flag(PORT_INFO_ACCESS_NI), a.ni) << a.status;
    }

    char text[16];
    size_t size = sizeof text;
    INFO_DATATYPE type = 0;
    EXPECT_EQ(device->GetRemotePortInfo(PORT_INFO_TLTYPE, &type, text, &size), 0);
    EXPECT_STREQ(text, "GEV");
    EXPECT_EQ(type, INFO_DATATYPE_STRING);
    for (PORT_INFO_CMD cmd : {PORT_INFO_ID, PORT_INFO_VENDOR, PORT_INFO_MODEL, PORT_INFO_VERSION,
                              PORT_INFO_PORTNAME, PORT_INFO_CUSTOM_ID}) {
        // Reset on each pass, as the size is an in-out argument.
        size = sizeof text;
        EXPECT_EQ(device->GetRemotePortInfo(cmd, &type, text, &size), GC_ERR_NOT_IMPLEMENTED) << cmd;
    }
    // The message belongs to the last command of the loop, PORT_INFO_CUSTOM_ID, whose value is
    // 1000. Adding a command after it would change the expected text.
    EXPECT_EQ(LastMessage(), "Invalid enum. PORT_INFO_CMD iInfoCmd = 1000 Expected range from 0 to 12.");
}

TEST_F(OpenDevice, EventRegistrationRefusesWrongTypeAndASecondRegistration) {
    EVENT_HANDLE event = nullptr;
    EXPECT_EQ(GCRegisterEvent(hDevice, EVENT_NEW_BUFFER, &event), GC_ERR_INVALID_PARAMETER);
    // A device offers the remote-device event alone, and a data stream refuses that very type.
    EXPECT_EQ(LastMessage(), "Invalid parameter. EVENT_TYPE iEventID = 1 Expected value = 4.");
    EXPECT_EQ(GCRegisterEvent(hDevice, EVENT_REMOTE_DEVICE, nullptr), GC_ERR_INVALID_PARAMETER);
    // Bad arguments must be refused before the transport is asked to start anything.
    EXPECT_EQ(device->registerCalls, 0);

    ASSERT_EQ(GCRegisterEvent(hDevice, EVENT_REMOTE_DEVICE, &event), 0);
    auto handle = FindHandleAs<EventHandle>(event);
    ASSERT_TRUE(handle);
    EXPECT_EQ(handle->eventType, static_cast<uint32_t>(EVENT_REMOTE_DEVICE));

    EVENT_HANDLE second = nullptr;
    EXPECT_EQ(GCRegisterEvent(hDevice, EVENT_REMOTE_DEVICE, &second), GC_ERR_RESOURCE_IN_USE);
    // The refused call leaves the output alone and does not start the transport's event again; the
    // count stays at 1.
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(device->registerCalls, 1);
    device->Push("\x07payload");
    char data[32];
    size_t size = sizeof data;
    EXPECT_EQ(EventGetData(event, data, &size, 0), 0) << "the first registration still works";
    // The byte 0x07 and the seven letters of "payload"; the size comes back lowered from 32 to the
    // length of the event.
    EXPECT_EQ(size, 8u);

    // Unregistering deletes the handle; a second unregistration has nothing to stop.
    EXPECT_EQ(GCUnregisterEvent(hDevice, EVENT_NEW_BUFFER), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(GCUnregisterEvent(hDevice, EVENT_REMOTE_DEVICE), 0);
    EXPECT_EQ(device->unregisters, 1);
    // The number in `event` is stale now, and the lookup refuses it.
    EXPECT_EQ(EventGetData(event, data, &size, 0), GC_ERR_INVALID_HANDLE);
    // This differs from a data stream, where unregistering an event that is not registered
    // succeeds.
    EXPECT_EQ(GCUnregisterEvent(hDevice, EVENT_REMOTE_DEVICE), GC_ERR_NOT_AVAILABLE);
    EXPECT_EQ(device->unregisters, 1) << "the transport is not asked to stop what never started";

    // Transport failures: no handle on a failed start; the handle stays on a failed stop.
    device->registerResult = GC_ERR_IO;
    // With the transport failing, its own error code is passed on and a message is recorded beside
    // it.
    EXPECT_EQ(GCRegisterEvent(hDevice, EVENT_REMOTE_DEVICE, &event), GC_ERR_IO);
    EXPECT_EQ(LastMessage(), "Error registering HAL event");
    device->registerResult = 0;
    // Works at once after the failure, so a failed start leaves no registration behind that would
    // answer GC_ERR_RESOURCE_IN_USE.
    ASSERT_EQ(GCRegisterEvent(hDevice, EVENT_REMOTE_DEVICE, &event), 0);
    device->unregisterResult = GC_ERR_IO;
    EXPECT_EQ(GCUnregisterEvent(hDevice, EVENT_REMOTE_DEVICE), GC_ERR_IO);
    EXPECT_EQ(LastMessage(), "Error unregistering HAL event");
    // The transport may still deliver events after a failed stop, so the handle stays valid and
    // the unregistration can be repeated, as it is below.
    EXPECT_TRUE(FindHandle(event));
    device->unregisterResult = 0;
    EXPECT_EQ(GCUnregisterEvent(hDevice, EVENT_REMOTE_DEVICE), 0);
}

TEST_F(OpenDevice, EventDataAndEventInfoAnswers) {
    EVENT_HANDLE event = nullptr;
    ASSERT_EQ(GCRegisterEvent(hDevice, EVENT_REMOTE_DEVICE, &event), 0);
    // The literal is split because a hex escape takes in every hex digit that follows, and the
    // "da" of "data" would become part of it. The first byte is the event ID; the length of 5
    // passed below leaves out the terminator.
    const char in[] = "\x2A" "data";
    uint64_t out = 0;
    size_t size = 0;
    INFO_DATATYPE type = -7;

    EXPECT_EQ(EventGetDataInfo(event, in, 5, EVENT_DATA_NUMID, &type, nullptr, &size), 0);
    // The numeric ID is one byte in the event but goes out as a 64-bit number, so the caller needs
    // eight bytes.
    EXPECT_EQ(size, 8u);
    EXPECT_EQ(type, -7) << "a size query leaves the type";
    size = 8;
    EXPECT_EQ(EventGetDataInfo(event, in, 5, EVENT_DATA_NUMID, &type, &out, &size), 0);
    EXPECT_EQ(type, INFO_DATATYPE_UINT64);
    EXPECT_EQ(out, 0x2Au);
    size = 4;
    // Four bytes would hold the value 0x2A, but the size is checked against the type and not the
    // value.
    EXPECT_EQ(EventGetDataInfo(event, in, 5, EVENT_DATA_NUMID, &type, &out, &size), GC_ERR_INVALID_BUFFER);
    size = 8;
    // An event of length 0 has no first byte to take the ID from, so the query fails rather than
    // answer 0.
    EXPECT_EQ(EventGetDataInfo(event, in, 0, EVENT_DATA_NUMID, &type, &out, &size), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(LastMessage(), "Error getting device event ID");

    size = 8;
    EXPECT_EQ(EventGetDataInfo(event, in, 5, EVENT_DATA_VALUE, &type, &out, &size), 0);
    EXPECT_EQ(type, INFO_DATATYPE_PTR);
    // The pointer is only good while the caller's event buffer lives, because nothing is copied.
    EXPECT_EQ(out, reinterpret_cast<uintptr_t>(in)) << "a pointer to the data, not the data";
    EXPECT_EQ(EventGetDataInfo(event, in, 5, EVENT_DATA_ID, &type, &out, &size), GC_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(LastMessage(), "Invalid enum. EVENT_DATA_INFO_CMD = 0 Expected value = 2.");
    EXPECT_EQ(EventGetDataInfo(event, nullptr, 5, EVENT_DATA_VALUE, &type, &out, &size), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(EventGetDataInfo(event, in, 5, EVENT_DATA_VALUE, nullptr, &out, &size), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(EventGetDataInfo(event, in, 5, EVENT_DATA_VALUE, &type, &out, nullptr), GC_ERR_INVALID_PARAMETER);

    uint64_t max = 0;
    size = 8;
    EXPECT_EQ(EventGetInfo(event, EVENT_SIZE_MAX, &type, &max, &size), 0);
    EXPECT_EQ(type, INFO_DATATYPE_SIZET);
    EXPECT_EQ(max, 576u);
    size = 4;
    EXPECT_EQ(EventGetInfo(event, EVENT_SIZE_MAX, &type, &max, &size), GC_ERR_INVALID_BUFFER);
    // The earlier refusals left records; without clearing them the check for an empty error list
    // could not pass.
    ClearLastError();
    size = 8;
    EXPECT_EQ(EventGetInfo(event, EVENT_NUM_IN_QUEUE, &type, &max, &size), GC_ERR_NOT_IMPLEMENTED);
    EXPECT_TRUE(GetLastErrors().empty()) << "an unknown info command is refused without a record";
    // The maximum size is asked of the transport, so its failure reaches the caller as its own
    // code.
    device->maxSizeResult = GC_ERR_IO;
    EXPECT_EQ(EventGetInfo(event, EVENT_SIZE_MAX, &type, &max, &size), GC_ERR_IO);
    EXPECT_EQ(LastMessage(), "Error getting HAL event max size");

    // Flush drops queued events.
    device->Push("\x01");
    EXPECT_EQ(EventFlush(event), 0);
    char data[8];
    size = sizeof data;
    // A wait of 0 ms would return the pushed event at once if the flush had left it in the queue.
    EXPECT_EQ(EventGetData(event, data, &size, 0), GC_ERR_TIMEOUT);
    EXPECT_EQ(EventGetData(event, data, nullptr, 0), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(GCUnregisterEvent(hDevice, EVENT_REMOTE_DEVICE), 0);
}

TEST_F(OpenDevice, KillAndUnregisterEndWaitsOnOtherThreads) {
    EVENT_HANDLE event = nullptr;
    ASSERT_EQ(GCRegisterEvent(hDevice, EVENT_REMOTE_DEVICE, &event), 0);
    // The handle is captured by value, so the threads use the number they were given whatever
    // happens to the local variable. The time-out is all ones, so only a kill or an unregistration
    // can end the wait.
    auto wait = [event] {
        char data[16];
        size_t size = sizeof data;
        return EventGetData(event, data, &size, ~uint64_t{0});
    };
    // 1 is not a result that the test expects, so a thread that never stored its result would be
    // noticed.
    std::atomic<int32_t> killed{1};
    std::thread waiter([&] { killed = wait(); });
    // Needed because a kill without a waiter may be lost, and this endless wait would then hang
    // the test. The fake reports when a thread is inside the wait, so one kill is enough.
    device->WaitFor([&] { return device->waiting; });
    EXPECT_EQ(EventKill(event), 0);
    waiter.join();
    EXPECT_EQ(killed.load(), GC_ERR_ABORT);

    // Two waiters, one inside the wait and one queued for the event's lock: unregistering ends
    // both, whichever of them reaches the wait first.
    std::atomic<int32_t> first{1}, second{1};
    std::thread one([&] { first = wait(); });
    // Makes sure that `one` is the thread inside the wait before `two` starts.
    device->WaitFor([&] { return device->waiting; });
    std::thread two([&] { second = wait(); });
    // Nothing signals that `two` has reached the lock, so it gets a little time. The test also
    // holds if it is later: its call then finds the handle gone.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(GCUnregisterEvent(hDevice, EVENT_REMOTE_DEVICE), 0);
    one.join();
    two.join();
    // Either code is right for either thread: aborted inside the wait, or refused because the
    // handle had been deleted.
    for (const int32_t result : {first.load(), second.load()}) {
        EXPECT_TRUE(result == GC_ERR_ABORT || result == GC_ERR_INVALID_HANDLE) << result;
    }
    EXPECT_FALSE(FindHandle(event));
}

TEST_F(OpenDevice, DevCloseWhileARemotePortReadRunsOnAnotherThread) {
    // Makes the fake hold a read inside the device until Release is called, so the close is
    // certain to fall into the middle of it.
    device->blockReads = true;
    std::atomic<int32_t> result{1};
    uint8_t data[4] = {};
    std::thread reader([&] {
        size_t size = sizeof data;
        result = GCReadPort(hPort, 0x0A00, data, &size);
    });
    // Without this the close could come first, and the read would be refused at the handle lookup.
    device->WaitFor([&] { return device->reading; });
    // The close has to return while the read is still running, because Release comes only
    // afterwards. If it waited for the read, the test would hang.
    EXPECT_EQ(DevClose(hDevice), 0);
    // DevClose has deleted the handle; null keeps TearDown from working on the stale value.
    hDevice = nullptr;
    device->Release();
    reader.join();
    // The call looked up its objects before the close and shares in owning them, so deleting the
    // handles does not free them under the running read.
    EXPECT_EQ(result.load(), 0) << "the running read finishes on objects it still holds";
    EXPECT_EQ(data[0], 0xAB);
    size_t size = sizeof data;
    // A new call gets no such grace: the close removed the remote-port handle together with the
    // device handle.
    EXPECT_EQ(GCReadPort(hPort, 0x0A00, data, &size), GC_ERR_INVALID_HANDLE);
}

}  // namespace
