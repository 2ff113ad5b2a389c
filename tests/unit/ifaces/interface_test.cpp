// The interface module base: information, device functions and its own port.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "gentl/src/gentl/handles.h"
#include "gentl/src/gentl/xmldata.h"
#include "tests/unit/ifaces/ifacetest.h"

using namespace GenTL;
using ifacetest::FakeDevice;
using ifacetest::LastErrorMessage;
using ifacetest::TestInterface;

namespace {

// Checks the interface base class through TestInterface, whose HAL hooks answer scripted codes, so
// no transport is involved. A test puts devices, registers or an XML description into the
// interface, calls its public functions and checks the returned code, the value left in the in/out
// size and sometimes the error text. SetUp clears the error list, so that a message read later
// through LastErrorMessage() stems from the test itself. The interface is built anew for each test
// and starts without devices and registers.
struct Iface : ::testing::Test {
    std::shared_ptr<TestInterface> iface = std::make_shared<TestInterface>();
    void SetUp() override { ClearLastError(); }
};

TEST_F(Iface, InfoAnswersTheThreeTexts) {
    struct Case {
        INTERFACE_INFO_CMD cmd;
        std::string text;
    };
    // The expected texts are the default constructor arguments of TestInterface.
    for (const Case& c : {Case{INTERFACE_INFO_ID, "MAC_0a1b2c3d4e5f"}, Case{INTERFACE_INFO_DISPLAYNAME, "GEV Interface 3"},
                          Case{INTERFACE_INFO_TLTYPE, "GEV"}}) {
        SCOPED_TRACE(c.text);
        // 77 is a marker: finding it again below proves that neither the size query nor the
        // refused call wrote the type.
        INFO_DATATYPE type = 77;
        size_t size = 0;
        ASSERT_EQ(iface->GetInfo(c.cmd, &type, nullptr, &size), GC_ERR_SUCCESS);
        // The size counts the terminating zero, so "GEV" needs 4 bytes and the call with size 3
        // below is refused.
        EXPECT_EQ(size, c.text.size() + 1);
        EXPECT_EQ(type, 77);  // a size query leaves the type alone

        char buffer[64];
        size = c.text.size();  // one short
        EXPECT_EQ(iface->GetInfo(c.cmd, &type, buffer, &size), GC_ERR_INVALID_BUFFER);
        EXPECT_EQ(type, 77);

        // Filling the buffer with 'x' makes the text comparison fail if the zero is not written.
        // The size then drops from 64 to the bytes used.
        std::memset(buffer, 'x', sizeof buffer);
        size = sizeof buffer;
        ASSERT_EQ(iface->GetInfo(c.cmd, &type, buffer, &size), GC_ERR_SUCCESS);
        EXPECT_EQ(std::string(buffer), c.text);
        EXPECT_EQ(size, c.text.size() + 1);
        EXPECT_EQ(type, INFO_DATATYPE_STRING);
    }
}

TEST_F(Iface, InfoRefusals) {
    INFO_DATATYPE type = 0;
    size_t size = 8;
    char buffer[8];
    // The ID needs 17 bytes and 8 are offered, so getting this code and not GC_ERR_INVALID_BUFFER
    // shows that the missing type pointer takes precedence over the short buffer.
    EXPECT_EQ(iface->GetInfo(INTERFACE_INFO_ID, nullptr, buffer, &size), GC_ERR_INVALID_PARAMETER);
    // The commands 0 to 2 are the three answered in the test above; 3 and the custom ID lie
    // outside them.
    EXPECT_EQ(iface->GetInfo(3, &type, buffer, &size), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(iface->GetInfo(INTERFACE_INFO_CUSTOM_ID, &type, buffer, &size), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(iface->GetInfo(INTERFACE_INFO_ID, &type, buffer, nullptr), GC_ERR_INVALID_PARAMETER);
    // The null size was the last refusal, so its record is the newest, and its message names the
    // parameter.
    EXPECT_NE(LastErrorMessage().find("size_t *pSize"), std::string::npos) << LastErrorMessage();
}

TEST_F(Iface, DeviceIdsByIndex) {
    char buffer[32];
    size_t size = sizeof buffer;
    // Starts at 99 so that the 0 must have been written by the call.
    uint32_t count = 99;
    ASSERT_EQ(iface->GetNumDevices(&count), GC_ERR_SUCCESS);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(iface->GetDeviceID(0, buffer, &size), GC_ERR_INVALID_PARAMETER);
    EXPECT_NE(LastErrorMessage().find("Device list size"), std::string::npos) << LastErrorMessage();

    iface->SetDevices({std::make_shared<FakeDevice>("1001"), std::make_shared<FakeDevice>("20002")});
    ASSERT_EQ(iface->GetNumDevices(&count), GC_ERR_SUCCESS);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(iface->GetNumDevices(nullptr), GC_ERR_INVALID_PARAMETER);
    // With two devices the valid indexes are 0 and 1, so 2 is the first one past the end.
    EXPECT_EQ(iface->GetDeviceID(2, buffer, &size), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(iface->GetDeviceID(1, buffer, nullptr), GC_ERR_INVALID_PARAMETER);

    size = 0;
    ASSERT_EQ(iface->GetDeviceID(1, nullptr, &size), GC_ERR_SUCCESS);
    // Five characters of "20002" and the terminating zero.
    EXPECT_EQ(size, 6u);
    size = 5;  // one byte short: this query answers -1009, not -1013
    EXPECT_EQ(iface->GetDeviceID(1, buffer, &size), GC_ERR_INVALID_PARAMETER);
    size = 6;
    ASSERT_EQ(iface->GetDeviceID(1, buffer, &size), GC_ERR_SUCCESS);
    EXPECT_STREQ(buffer, "20002");
    // The size is in/out and must be set again before the next call, which brings it down from 32
    // to 5 for "1001" and its zero.
    size = sizeof buffer;
    ASSERT_EQ(iface->GetDeviceID(0, buffer, &size), GC_ERR_SUCCESS);
    EXPECT_STREQ(buffer, "1001");
    EXPECT_EQ(size, 5u);
}

TEST_F(Iface, DeviceInfoAndOpenFindTheDeviceByItsWholeId) {
    // "Cam7" is the start of "Cam77" and stands before it in the list, so a comparison by prefix
    // could pick the wrong device.
    auto first = std::make_shared<FakeDevice>("Cam7");
    auto second = std::make_shared<FakeDevice>("Cam77");
    iface->SetDevices({first, second});

    INFO_DATATYPE type = 0;
    char buffer[16] = {};
    size_t size = sizeof buffer;
    ASSERT_EQ(iface->GetDeviceInfo("Cam77", DEVICE_INFO_MODEL, &type, buffer, &size), GC_ERR_SUCCESS);
    // FakeDevice writes its ID whatever the command, so the buffer tells which device answered,
    // while lastInfoCmd tells which command reached it.
    EXPECT_STREQ(buffer, "Cam77");
    EXPECT_EQ(second->lastInfoCmd, DEVICE_INFO_MODEL);
    EXPECT_EQ(first->lastInfoCmd, -1);
    second->infoResult = GC_ERR_NOT_AVAILABLE;  // the device's answer comes back unchanged
    EXPECT_EQ(iface->GetDeviceInfo("Cam77", DEVICE_INFO_ID, &type, buffer, &size), GC_ERR_NOT_AVAILABLE);

    // A different case or a mere prefix is an unknown ID, which has a code of its own; a null
    // pointer is a bad parameter instead.
    EXPECT_EQ(iface->GetDeviceInfo("cam7", DEVICE_INFO_ID, &type, buffer, &size), GC_ERR_INVALID_ID);
    EXPECT_EQ(iface->GetDeviceInfo("Cam", DEVICE_INFO_ID, &type, buffer, &size), GC_ERR_INVALID_ID);
    EXPECT_EQ(iface->GetDeviceInfo(nullptr, DEVICE_INFO_ID, &type, buffer, &size), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(iface->GetDeviceInfo("Cam7", DEVICE_INFO_ID, nullptr, buffer, &size), GC_ERR_INVALID_PARAMETER);

    DEV_HANDLE handle = nullptr;
    EXPECT_EQ(iface->OpenDevice("Cam8", DEVICE_ACCESS_CONTROL, &handle), GC_ERR_INVALID_ID);
    EXPECT_EQ(iface->OpenDevice(nullptr, DEVICE_ACCESS_CONTROL, &handle), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(iface->OpenDevice("Cam7", DEVICE_ACCESS_CONTROL, nullptr), GC_ERR_INVALID_PARAMETER);

    // The device's own refusal is passed on and no handle is given out: the variable still holds
    // the null it started with.
    first->openResult = GC_ERR_ACCESS_DENIED;
    EXPECT_EQ(iface->OpenDevice("Cam7", DEVICE_ACCESS_EXCLUSIVE, &handle), GC_ERR_ACCESS_DENIED);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(LastErrorMessage(), "Error opening device list");

    first->openResult = 0;
    // Compared with the count after opening, so handles that already exist do not matter.
    const size_t handlesBefore = CountLiveHandles();
    ASSERT_EQ(iface->OpenDevice("Cam7", DEVICE_ACCESS_CONTROL, &handle), GC_ERR_SUCCESS);
    EXPECT_EQ(first->lastOpenFlags, DEVICE_ACCESS_CONTROL);
    auto opened = FindHandleAs<DeviceHandle>(handle);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->handleType, kHandleDevice);
    EXPECT_EQ(opened->module, first);
    EXPECT_EQ(CountLiveHandles(), handlesBefore + 1);
    // The test has to give the handle back itself, or it would stay registered after the test.
    EXPECT_TRUE(DeleteHandle(handle));
}

// A register space that records what reached it.
struct RecordingRegisters : Registers {
    // The answers 1234 here and 4321 in Write are arbitrary and differ, so a test sees that the
    // interface passes the result through and does not mix up the two directions.
    int32_t Read(uint64_t address, void*, size_t* size) override {
        lastAddress = address;
        lastSize = *size;
        return 1234;
    }
    int32_t Write(uint64_t address, const void*, size_t* size) override {
        lastAddress = address;
        lastSize = *size;
        return 4321;
    }
    uint64_t lastAddress = 0;
    size_t lastSize = 0;
};

TEST_F(Iface, PortReachesTheRegisterSpaceOnlyWhileThereIsOne) {
    char buffer[8];
    size_t size = sizeof buffer;
    EXPECT_EQ(iface->ReadPort(16392, buffer, &size), GC_ERR_NOT_IMPLEMENTED);
    EXPECT_NE(LastErrorMessage().find("Interface registers"), std::string::npos);
    EXPECT_EQ(iface->WritePort(16392, buffer, &size), GC_ERR_NOT_IMPLEMENTED);

    auto registers = std::make_shared<RecordingRegisters>();
    iface->SetRegisters(registers);
    size = 5;
    // The address needs more than 32 bits, so cutting it short on the way would show.
    EXPECT_EQ(iface->ReadPort(0x1122334455ull, buffer, &size), 1234);
    EXPECT_EQ(registers->lastAddress, 0x1122334455ull);
    EXPECT_EQ(registers->lastSize, 5u);
    size = 3;
    EXPECT_EQ(iface->WritePort(77, buffer, &size), 4321);
    EXPECT_EQ(registers->lastAddress, 77u);
    EXPECT_EQ(registers->lastSize, 3u);

    // Taking the register space away brings back the refusal given before there was one.
    iface->SetRegisters(nullptr);
    EXPECT_EQ(iface->ReadPort(0, buffer, &size), GC_ERR_NOT_IMPLEMENTED);
}

TEST_F(Iface, PortUrlAndPortInfo) {
    size_t size = 0;
    EXPECT_EQ(iface->GetPortURL(nullptr, nullptr), GC_ERR_INVALID_PARAMETER);
    // Without a description file the URL is empty: one byte for its zero.
    ASSERT_EQ(iface->GetPortURL(nullptr, &size), GC_ERR_SUCCESS);
    EXPECT_EQ(size, 1u);

    iface->SetXml(XmlData("SFNC_GenTLInterface_GigE_Version_1_0_0_Schema_1_1.xml"));
    const std::string url = iface->GetXmlData().GetUrl();
    ASSERT_FALSE(url.empty()) << "the description must lie beside the test program";
    ASSERT_EQ(iface->GetPortURL(nullptr, &size), GC_ERR_SUCCESS);
    EXPECT_EQ(size, url.size() + 1);
    // Filled with 'x' beyond the length of the text, so that c_str() ends in the right place only
    // if the call wrote the zero.
    std::string buffer(url.size() + 8, 'x');
    size = url.size();  // no room for the zero: -1009 here
    EXPECT_EQ(iface->GetPortURL(&buffer[0], &size), GC_ERR_INVALID_PARAMETER);
    size = url.size() + 8;
    ASSERT_EQ(iface->GetPortURL(&buffer[0], &size), GC_ERR_SUCCESS);
    EXPECT_EQ(std::string(buffer.c_str()), url);
    EXPECT_EQ(size, url.size() + 8);  // the size the caller gave stays

    uint32_t urls = 0;
    EXPECT_EQ(iface->GetNumPortURLs(&urls), GC_ERR_NOT_IMPLEMENTED);
    INFO_DATATYPE type = 0;
    char name[16];
    size = sizeof name;
    ASSERT_EQ(iface->GetPortInfo(PORT_INFO_MODULE, &type, name, &size), GC_ERR_SUCCESS);
    EXPECT_STREQ(name, "Interface");
    EXPECT_EQ(iface->GetPortInfo(PORT_INFO_ID, &type, name, &size), GC_ERR_NOT_IMPLEMENTED);
}

TEST_F(Iface, BaseFormsOfTheTransportOperations) {
    // Starts at 1 so that the 0 must come from the call. The base class reports no change, and it
    // accepts a null flag as well.
    bool8_t changed = 1;
    EXPECT_EQ(iface->UpdateDeviceList(nullptr, 0), GC_ERR_SUCCESS);
    ASSERT_EQ(iface->UpdateDeviceList(&changed, 100), GC_ERR_SUCCESS);
    EXPECT_EQ(changed, 0);
    EXPECT_EQ(iface->Open(), GC_ERR_SUCCESS);
    EXPECT_EQ(iface->Close(), GC_ERR_SUCCESS);
    uint32_t results = 4;
    EXPECT_EQ(iface->SendActionCommand(1, 2, 3, 0, &results, nullptr), GC_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(LastErrorMessage(), "Error function needs to be overloaded for specific interface type.");
}

}  // namespace
