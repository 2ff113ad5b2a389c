// The interface register space common to every transport, and its saved device selector.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>

#include "gentl/src/gentl/regiface.h"
#include "gentl/src/gentl/xmldata.h"
#include "tests/unit/ifaces/ifacetest.h"

using namespace GenTL;
using ifacetest::FakeDevice;
using ifacetest::LastErrorMessage;
using ifacetest::TestInterface;

namespace {

// Adds no registers to IfaceRegisters, so the tests read only what the shared base space maps. The
// constructor hands on its reference to the owning interface, which the space reads from.
struct CommonRegisters : IfaceRegisters {
    explicit CommonRegisters(std::shared_ptr<Interface> owner) : IfaceRegisters(std::move(owner)) {}
};

// Member order matters here. The space saves its selector when it is destroyed, and members are
// destroyed in reverse order, so the save runs while the interface and the scoped data directory
// still exist.
struct RegIface : ::testing::Test {
    ifacetest::ScopedAppData appData;
    std::shared_ptr<TestInterface> iface = std::make_shared<TestInterface>();
    std::unique_ptr<CommonRegisters> space = std::make_unique<CommonRegisters>(iface);

    void SetUp() override { ClearLastError(); }

    // Returns an empty string on failure, so a test that must tell a failed read from an empty
    // text passes a result pointer. The buffer is filled with 'x' beforehand, so the text ends
    // correctly only if Read writes the terminator itself.
    std::string ReadText(uint64_t address, int32_t* result = nullptr) {
        char buffer[260];
        std::memset(buffer, 'x', sizeof buffer);
        size_t size = 250;
        const int32_t r = space->Read(address, buffer, &size);
        if (result != nullptr) {
            *result = r;
        }
        return r == 0 ? std::string(buffer) : std::string();
    }
    int32_t ReadU32(uint64_t address, uint32_t* value) {
        size_t size = 4;
        return space->Read(address, value, &size);
    }
    // The size can be set apart from the value, which lets a test send a valid value with a wrong
    // length.
    int32_t WriteU64(uint64_t address, uint64_t value, size_t size = 8) {
        return space->Write(address, &value, &size);
    }
};

TEST_F(RegIface, IdentityAndListSize) {
    EXPECT_EQ(ReadText(0), "MAC_0a1b2c3d4e5f");
    EXPECT_EQ(ReadText(250), "GEV Interface 3");
    EXPECT_EQ(ReadText(500), "GEV");

    // Both results start at 7, a value neither register should give, so the zeros below must have
    // been written by the reads.
    uint8_t present = 7;
    size_t size = 1;
    ASSERT_EQ(space->Read(5636, &present, &size), GC_ERR_SUCCESS);
    EXPECT_EQ(present, 0);
    uint32_t count = 7;
    ASSERT_EQ(ReadU32(5652, &count), GC_ERR_SUCCESS);
    EXPECT_EQ(count, 0u);

    // The devices arrive after the space was built, yet both registers follow. They ask the
    // interface at each read and keep no copy from construction.
    iface->SetDevices({std::make_shared<FakeDevice>("1"), std::make_shared<FakeDevice>("2")});
    size = 1;
    ASSERT_EQ(space->Read(5636, &present, &size), GC_ERR_SUCCESS);
    EXPECT_EQ(present, 1);
    ASSERT_EQ(ReadU32(5652, &count), GC_ERR_SUCCESS);
    EXPECT_EQ(count, 2u);
}

TEST_F(RegIface, SelectedDeviceWithAnEmptyListAndUnknownAddresses) {
    uint32_t value = 0;
    int32_t result = 0;
    // With no device to select, the selector at 4096 is refused just like the registers that
    // depend on it. The size is declared inside the loop so that each read starts from 250.
    for (uint64_t address : {4096, 4104, 4354, 4604, 4854}) {
        SCOPED_TRACE(address);
        size_t size = 250;
        char buffer[250];
        EXPECT_EQ(space->Read(address, buffer, &size), GC_ERR_INVALID_PARAMETER);
        EXPECT_NE(LastErrorMessage().find("No devices connected to interface"), std::string::npos);
    }
    // Address 12 falls within the 250 bytes read from address 0 but is not where a register
    // starts. Lookup goes by exact start address, and having a device in the list does not change
    // that.
    EXPECT_EQ(ReadU32(12, &value), GC_ERR_INVALID_ADDRESS);
    EXPECT_EQ(LastErrorMessage(), "Invalid input address");
    iface->SetDevices({std::make_shared<FakeDevice>("1")});
    EXPECT_EQ(ReadU32(12, &value), GC_ERR_INVALID_ADDRESS);
    EXPECT_EQ(ReadU32(16392, &value), GC_ERR_INVALID_ADDRESS);  // a GigE register: not the common space's
    EXPECT_EQ(ReadText(0, &result), "MAC_0a1b2c3d4e5f");
}

TEST_F(RegIface, SelectorChoosesTheDevice) {
    iface->SetDevices({std::make_shared<FakeDevice>("1001", "VendorA", "ModelA"),
                       std::make_shared<FakeDevice>("1002", "VendorB", "ModelB", DEVICE_ACCESS_STATUS_BUSY),
                       std::make_shared<FakeDevice>("1003")});
    // Nothing has been written to the selector yet, so index 0 applies.
    EXPECT_EQ(ReadText(4104), "1001");
    EXPECT_EQ(WriteU64(4096, 3), GC_ERR_INVALID_PARAMETER);  // the list size itself is beyond it
    // The low 32 bits of this value are zero. A range check made after narrowing to 32 bits would
    // take it for index 0 and accept it, so the comparison has to use all 64 bits.
    EXPECT_EQ(WriteU64(4096, 1ull << 32), GC_ERR_INVALID_PARAMETER);
    ASSERT_EQ(WriteU64(4096, 1), GC_ERR_SUCCESS);
    // One write to the selector moves the ID, vendor, model and access status registers together
    // to the device at index 1.
    EXPECT_EQ(ReadText(4104), "1002");
    EXPECT_EQ(ReadText(4354), "VendorB");
    EXPECT_EQ(ReadText(4604), "ModelB");
    uint32_t status = 0;
    ASSERT_EQ(ReadU32(4854, &status), GC_ERR_SUCCESS);
    EXPECT_EQ(status, uint32_t(DEVICE_ACCESS_STATUS_BUSY));

    // A four-byte read of the eight-byte selector is allowed and gives its low half, with the size
    // reported as 4.
    uint32_t narrow = 0;
    size_t size = 4;
    ASSERT_EQ(space->Read(4096, &narrow, &size), GC_ERR_SUCCESS);
    EXPECT_EQ(narrow, 1u);
    EXPECT_EQ(size, 4u);
    uint64_t wide = ~uint64_t{0};  // a read of all 8 written bytes gets all 8
    size = 8;
    ASSERT_EQ(space->Read(4096, &wide, &size), GC_ERR_SUCCESS);
    EXPECT_EQ(wide, 1u);
    EXPECT_EQ(size, 8u);

    // Writes are stricter than reads: four bytes are refused here. Index 2 is valid for three
    // devices, so only the length can be the cause.
    EXPECT_EQ(WriteU64(4096, 2, 4), GC_ERR_INVALID_BUFFER);
    // The device ID can be read at 4104 but not written. The refusal is an address error, although
    // the value and the length would suit the selector.
    EXPECT_EQ(WriteU64(4104, 2), GC_ERR_INVALID_ADDRESS);
    EXPECT_NE(LastErrorMessage().find("5120"), std::string::npos) << LastErrorMessage();
}

TEST_F(RegIface, NullArgumentsAreRefusedSizeFirst) {
    size_t size = 8;
    uint64_t value = 0;
    EXPECT_EQ(space->Read(0, &value, nullptr), GC_ERR_INVALID_PARAMETER);
    EXPECT_NE(LastErrorMessage().find("size_t* piSize"), std::string::npos);
    // With both pointers null the message names the size, which fixes the order of the checks. The
    // next call passes a size, so there the buffer is reported.
    EXPECT_EQ(space->Read(0, nullptr, nullptr), GC_ERR_INVALID_PARAMETER);
    EXPECT_NE(LastErrorMessage().find("size_t* piSize"), std::string::npos);
    EXPECT_EQ(space->Read(0, nullptr, &size), GC_ERR_INVALID_PARAMETER);
    EXPECT_NE(LastErrorMessage().find("void *pBuffer"), std::string::npos);
    EXPECT_EQ(space->Write(4096, &value, nullptr), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(space->Write(4096, nullptr, &size), GC_ERR_INVALID_PARAMETER);
    EXPECT_NE(LastErrorMessage().find("const void* pBuffer"), std::string::npos);
}

TEST_F(RegIface, DescriptionText) {
    std::string buffer(64, 'x');
    size_t size = buffer.size();
    // The missing file shows up as an error of the read, with the file name in the message.
    iface->SetXml(XmlData("SFNC_NoSuchDescription_Version_1_0_0_Schema_1_1.xml"));
    EXPECT_EQ(space->Read(XmlData::kXmlAddress, &buffer[0], &size), GC_ERR_NO_DATA);
    EXPECT_EQ(LastErrorMessage(), "SFNC_NoSuchDescription_Version_1_0_0_Schema_1_1.xml file path not found");

    iface->SetXml(XmlData("SFNC_GenTLInterface_GigE_Version_1_0_0_Schema_1_1.xml"));
    const std::string& text = iface->GetXmlData().GetXmlText();
    ASSERT_FALSE(text.empty());
    buffer.assign(text.size() + 1, 'x');
    // The terminator counts towards the needed size, so a buffer of exactly the text's length is
    // one byte short and is refused.
    size = text.size();
    EXPECT_EQ(space->Read(XmlData::kXmlAddress, &buffer[0], &size), GC_ERR_INVALID_BUFFER);
    size = text.size() + 1;
    ASSERT_EQ(space->Read(XmlData::kXmlAddress, &buffer[0], &size), GC_ERR_SUCCESS);
    // Comparing the whole buffer, terminator included, also proves that no 'x' is left at the end.
    EXPECT_EQ(buffer, text + '\0');
}

TEST_F(RegIface, SelectorSurvivesTheSpaceAndIsCheckedAgainstTheListOfTheDay) {
    iface->SetDevices({std::make_shared<FakeDevice>("1"), std::make_shared<FakeDevice>("2"),
                       std::make_shared<FakeDevice>("3")});
    ASSERT_EQ(WriteU64(4096, 2), GC_ERR_SUCCESS);
    space.reset();  // saves
    std::ifstream file(appData.File("IfReg.ini"));
    std::string archive((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The file is compared in full, so a change to the archive layout or to what is saved fails
    // here. Near the end, 4096 is the selector's address and the final 2 is the index written
    // above.
    EXPECT_EQ(archive, "22 serialization::archive 14 0 0 1 0 0 0 4096 0 0 0 2\n");

    // Another interface, with a shorter list, finds the saved selector beyond its end.
    auto other = std::make_shared<TestInterface>("MAC_001122334455", "GEV Interface 0");
    other->SetDevices({std::make_shared<FakeDevice>("7"), std::make_shared<FakeDevice>("8")});
    // The new space belongs to an interface with another name but still picks up the saved 2, so
    // the saved selector is not kept per interface.
    space = std::make_unique<CommonRegisters>(other);
    int32_t result = 0;
    // Two devices allow indexes 0 and 1. The restored 2 is refused when a device register is read
    // and does not fall back to 0; writing a valid index makes the registers usable again.
    ReadText(4104, &result);
    EXPECT_EQ(result, GC_ERR_INVALID_PARAMETER);
    ASSERT_EQ(WriteU64(4096, 1), GC_ERR_SUCCESS);
    EXPECT_EQ(ReadText(4104), "8");
}

}  // namespace
