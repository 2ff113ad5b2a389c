// The register space of a GigE interface, reached through the interface's port.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "gentl/src/gentl/interfacegev.h"
#include "gentl/src/gentl/regifacegev.h"
#include "tests/unit/ifaces/fakehal.h"
#include "tests/unit/ifaces/ifacetest.h"

using namespace GenTL;
using ifacetest::FakeCamera;
using ifacetest::FakeHal;
using ifacetest::LastErrorMessage;

namespace {

// The digits are the same six bytes that SetUp gives to poeAdapters. The cameras in the tests
// below carry this name too, which ties them to this adapter.
constexpr const char* kName = "MAC_0a0b0c0d0e0f";

// Each test gets a freshly reset fake HAL and one open interface. Registers are reached through
// ReadPort and WritePort, so the port's own checks are exercised along with the register space.
struct GevRegisters : ::testing::Test {
    ifacetest::ScopedAppData appData;
    FakeHal& hal = FakeHal::Reset();
    std::shared_ptr<InterfaceGev> iface;

    void SetUp() override {
        ClearLastError();
        // The hardware address is held as a number with its first byte lowest: 0a 0b 0c 0d 0e 0f
        // becomes 0x0f0e0d0c0b0a. The poeAdapters entry lists the same bytes in reading order.
        hal.adapters = {{kName, true, 0xC0A80102, 0xFFFFFF00, 0x0f0e0d0c0b0aull}};
        hal.poeAdapters = {{{0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f}, false}};
        iface = hal.MakeInterface();
        ASSERT_EQ(iface->Open(), GC_ERR_SUCCESS);
    }
    // Closes again even if the test already closed the interface, and ignores that result. The
    // records are counted only after the last reference is dropped, so a HAL record that was not
    // given back fails the test.
    void TearDown() override {
        if (iface) {
            iface->Close();
        }
        iface.reset();
        EXPECT_EQ(hal.LiveRecords(), 0);
    }
    // The length comes from the type of the variable passed in, so choosing uint32_t or uint64_t
    // at the call also chooses the size of the access.
    template <class T>
    int32_t Read(uint64_t address, T* value, size_t size = sizeof(T)) {
        return iface->ReadPort(address, value, &size);
    }
    // The value's type sets the length here as well, which is why callers spell out uint64_t{1}: a
    // plain 1 would be sent as a four-byte int.
    template <class T>
    int32_t Write(uint64_t address, T value, size_t size = sizeof(T)) {
        return iface->WritePort(address, &value, &size);
    }
    // Destroys the interface and builds a new one, so a setting that survives must have come from
    // storage. The new interface needs its device list updated again. A failed ASSERT leaves only
    // this helper, not the calling test.
    void Reopen() {
        ASSERT_EQ(iface->Close(), GC_ERR_SUCCESS);
        iface.reset();
        iface = hal.MakeInterface();
        ASSERT_EQ(iface->Open(), GC_ERR_SUCCESS);
    }
};

TEST_F(GevRegisters, AdapterAddressesAndPowerOverEthernet) {
    uint32_t value = 0;
    uint64_t mac = 0;
    ASSERT_EQ(Read(16392, &value), GC_ERR_SUCCESS);
    EXPECT_EQ(value, 0xC0A80102u);
    ASSERT_EQ(Read(16400, &value), GC_ERR_SUCCESS);
    EXPECT_EQ(value, 0xFFFFFF00u);
    // The expected answer is zero, so the variable first gets another value to show that the read
    // wrote to it.
    value = 99;
    ASSERT_EQ(Read(16408, &value), GC_ERR_SUCCESS);
    EXPECT_EQ(value, 0u);
    ASSERT_EQ(Read(16416, &mac), GC_ERR_SUCCESS);
    EXPECT_EQ(mac, 0x0f0e0d0c0b0aull);
    // This eight-byte register refuses a four-byte read, whereas the device selector answers one
    // with its low half.
    EXPECT_EQ(Read(16416, &value), GC_ERR_INVALID_BUFFER);
    iface->SetIPAddress(0xC0A80105);  // what the system's refresh does
    ASSERT_EQ(Read(16392, &value), GC_ERR_SUCCESS);
    EXPECT_EQ(value, 0xC0A80105u);

    uint8_t supported = 0;
    ASSERT_EQ(Read(20512, &supported), GC_ERR_SUCCESS);
    EXPECT_EQ(supported, 1);
    // Signed, because the register answers -1 when the adapter has no power over Ethernet, apart
    // from 0 for off and 1 for on.
    int32_t power = 7;
    ASSERT_EQ(Read(16424, &power), GC_ERR_SUCCESS);
    EXPECT_EQ(power, 0);
    ASSERT_EQ(Write(16424, uint32_t{1}), GC_ERR_SUCCESS);
    ASSERT_EQ(Read(16424, &power), GC_ERR_SUCCESS);
    EXPECT_EQ(power, 1);
    // Only 0 and 1 are accepted, and only as four bytes. Neither of these two refused writes
    // reaches the HAL, as the list of switches below shows.
    EXPECT_EQ(Write(16424, uint32_t{2}), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(Write(16424, uint16_t{0}), GC_ERR_INVALID_BUFFER);
    // A HAL failure is reported to the writer here, unlike in the action command and force IP
    // registers. The attempt is still recorded, hence the false after the true.
    hal.powerStatus = HAL_FAILED;
    EXPECT_EQ(Write(16424, uint32_t{0}), GC_ERR_ERROR);
    EXPECT_EQ(hal.powerSwitches, (std::vector<bool>{true, false}));

    // An adapter without power over Ethernet.
    iface->Close();
    iface.reset();
    // The adapter has to lose its entry before the new interface is made and opened.
    hal.poeAdapters.clear();
    iface = hal.MakeInterface();
    ASSERT_EQ(iface->Open(), GC_ERR_SUCCESS);
    ASSERT_EQ(Read(16424, &power), GC_ERR_SUCCESS);
    EXPECT_EQ(power, -1);
    ASSERT_EQ(Read(20512, &supported), GC_ERR_SUCCESS);
    EXPECT_EQ(supported, 0);
    EXPECT_EQ(Write(16424, uint32_t{1}), GC_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(LastErrorMessage(), "Interface does not support power or Ethernet");
}

TEST_F(GevRegisters, ActionCommandSettingsSurviveAReopenAndAWriteSendsThem) {
    // The registers lie four bytes apart but take eight-byte writes. They are separate values and
    // not overlapping memory, so writing 20524 leaves the setting at 20520 alone.
    ASSERT_EQ(Write(20520, uint64_t{0x1122334455667788ull}), GC_ERR_SUCCESS);
    ASSERT_EQ(Write(20524, uint64_t{0x0000000A0000000Bull}), GC_ERR_SUCCESS);
    ASSERT_EQ(Write(20528, uint64_t{0xFFFF0000}), GC_ERR_SUCCESS);
    ASSERT_EQ(Write(20532, uint64_t{0x0123456789ABCDEFull}), GC_ERR_SUCCESS);
    // The refused short write must not disturb the stored value, which the read after the reopen
    // confirms.
    EXPECT_EQ(Write(20520, uint32_t{5}), GC_ERR_INVALID_BUFFER);
    Reopen();

    uint32_t low = 0;
    ASSERT_EQ(Read(20520, &low), GC_ERR_SUCCESS);
    EXPECT_EQ(low, 0x55667788u);
    // Starts with all bits set to show that the upper half is really written. Only the low 32 bits
    // of 0x0000000A0000000B were kept, so the answer is 0x0B.
    uint64_t wide = ~uint64_t{0};
    ASSERT_EQ(Read(20524, &wide), GC_ERR_SUCCESS);  // all 8 bytes of an 8-byte read are answered
    EXPECT_EQ(wide, 0x0Bu);
    // The action time keeps all 64 bits, unlike the two keys and the mask.
    ASSERT_EQ(Read(20532, &wide), GC_ERR_SUCCESS);
    EXPECT_EQ(wide, 0x0123456789ABCDEFull);

    // Zero is accepted but sends nothing; writing 1 is what sends the command.
    ASSERT_EQ(Write(20540, uint64_t{0}), GC_ERR_SUCCESS);
    EXPECT_TRUE(hal.actions.empty());
    hal.actionStatus = HAL_FAILED;  // not reported through the register
    ASSERT_EQ(Write(20540, uint64_t{1}), GC_ERR_SUCCESS);
    ASSERT_EQ(hal.actions.size(), 1u);
    // The command is put together from the settings written before the reopen, with both keys
    // already cut to their low 32 bits.
    EXPECT_EQ(hal.actions[0].interfaceName, kName);
    EXPECT_EQ(hal.actions[0].deviceKey, 0x55667788u);
    EXPECT_EQ(hal.actions[0].groupKey, 0x0Bu);
    EXPECT_EQ(hal.actions[0].groupMask, 0xFFFF0000u);
    EXPECT_EQ(hal.actions[0].actionTime, 0x0123456789ABCDEFull);
    EXPECT_FALSE(hal.actions[0].hadCount);
    EXPECT_EQ(Write(20540, uint32_t{1}), GC_ERR_INVALID_BUFFER);
}

TEST_F(GevRegisters, AutoForceIpRegister) {
    // No device list update comes first, so the write has to find the camera through the HAL. The
    // serial text "701" reaches the HAL as the number 701.
    hal.cameras = {FakeCamera{kName, "701"}};
    ASSERT_EQ(Write(16384, uint64_t{0}), GC_ERR_SUCCESS);
    EXPECT_TRUE(hal.forcedSerials.empty());
    hal.forceIpStatus = HAL_FAILED;  // not reported through the register
    ASSERT_EQ(Write(16384, uint64_t{1}), GC_ERR_SUCCESS);
    EXPECT_EQ(hal.forcedSerials, (std::vector<uint32_t>{701}));
    EXPECT_EQ(Write(16384, uint32_t{1}), GC_ERR_INVALID_BUFFER);
    // One past the register's start is not an address of its own, even with a valid value and
    // length.
    EXPECT_EQ(Write(16385, uint64_t{1}), GC_ERR_INVALID_ADDRESS);
}

TEST_F(GevRegisters, SelectedDeviceNetworkDetails) {
    uint32_t value = 0;
    // The same empty list gives two different errors: the GigE device registers report an invalid
    // address, the common ones an invalid parameter.
    EXPECT_EQ(Read(20480, &value), GC_ERR_INVALID_ADDRESS);  // no device: not selectable
    EXPECT_EQ(Read(4096, &value), GC_ERR_INVALID_PARAMETER);
    EXPECT_NE(LastErrorMessage().find("No device connected to interface."), std::string::npos);

    FakeCamera first{kName, "801"};
    first.address = 0xC0A80111;
    FakeCamera second{kName, "802"};
    second.address = 0xC0A80112;
    second.mask = 0xFFFF0000;
    second.gateway = 0xC0A80001;
    // The two parts form one 48-bit number, the high part shifted up by 32 bits: 0x1234 and
    // 0x56789ABC read back as 0x123456789ABC.
    second.macHigh = 0x1234;
    second.macLow = 0x56789ABC;
    hal.cameras = {first, second};
    bool8_t changed = 0;
    // The cameras become selectable devices only through this update. Index 0 then applies until
    // the selector is written.
    ASSERT_EQ(iface->UpdateDeviceList(&changed, 0), GC_ERR_SUCCESS);
    ASSERT_EQ(Read(20480, &value), GC_ERR_SUCCESS);
    EXPECT_EQ(value, 0xC0A80111u);
    ASSERT_EQ(Write(4096, uint64_t{1}), GC_ERR_SUCCESS);
    ASSERT_EQ(Read(20480, &value), GC_ERR_SUCCESS);
    EXPECT_EQ(value, 0xC0A80112u);
    ASSERT_EQ(Read(20488, &value), GC_ERR_SUCCESS);
    EXPECT_EQ(value, 0xFFFF0000u);
    ASSERT_EQ(Read(20496, &value), GC_ERR_SUCCESS);
    EXPECT_EQ(value, 0xC0A80001u);
    uint64_t mac = 0;
    ASSERT_EQ(Read(20504, &mac), GC_ERR_SUCCESS);
    EXPECT_EQ(mac, 0x123456789ABCull);
    char id[250] = {};
    // Passing the address of the array makes T a char[250], so the default size is the full 250
    // bytes.
    ASSERT_EQ(Read(4104, &id), GC_ERR_SUCCESS);
    EXPECT_STREQ(id, "802");

    // The selector is saved; after a reopen with a shorter list it points past the end.
    Reopen();
    hal.cameras = {first};
    ASSERT_EQ(iface->UpdateDeviceList(&changed, 0), GC_ERR_SUCCESS);
    // The saved index 1 is beyond a list of one, and again each group of registers answers with
    // its own error. Writing 0 brings the selector back into range.
    EXPECT_EQ(Read(4104, &id), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(Read(20480, &value), GC_ERR_INVALID_ADDRESS);
    ASSERT_EQ(Write(4096, uint64_t{0}), GC_ERR_SUCCESS);
    ASSERT_EQ(Read(4104, &id), GC_ERR_SUCCESS);
    EXPECT_STREQ(id, "801");
}

TEST_F(GevRegisters, NullArgumentsAndTheClosedPort) {
    size_t size = 4;
    uint32_t value = 0;
    EXPECT_EQ(iface->ReadPort(16392, nullptr, &size), GC_ERR_INVALID_PARAMETER);
    EXPECT_NE(LastErrorMessage().find("void* pBuffer"), std::string::npos);
    EXPECT_EQ(iface->ReadPort(16392, &value, nullptr), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(iface->WritePort(16424, nullptr, &size), GC_ERR_INVALID_PARAMETER);
    EXPECT_NE(LastErrorMessage().find("const void* pBuffer"), std::string::npos);
    // The object still exists after Close, but its port no longer answers, even for an address
    // that is valid while the interface is open.
    ASSERT_EQ(iface->Close(), GC_ERR_SUCCESS);
    EXPECT_EQ(iface->ReadPort(16392, &value, &size), GC_ERR_NOT_IMPLEMENTED);
}

}  // namespace
