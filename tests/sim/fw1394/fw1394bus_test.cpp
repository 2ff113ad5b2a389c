// 1394 host and bus requests, record helpers and the system check against the simulated 1394
// installation.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "hal/include/Hal1394.h"
#include "platform/sim/SimPlatform.h"
#include "tests/support/sim1394/Sim1394.h"

namespace {

namespace platform = tess::platform;
namespace sim = tess::platform::sim;
namespace s1394 = tess::sim1394;

using s1394::CameraNode;

// Fixture with one simulated host and three cameras. The cameras take nodes 0 to 2 in the order
// they are added and the host follows as node 3, which the node numbers and counts expected below
// rest on. Tests reach the library through a hand-filled record or its device path, and change the
// bus behind it through the simulator object.
class Fw1394Bus : public testing::Test {
protected:
    void SetUp() override
    {
        s1394::HostSpec spec;
        spec.busFirst = 2;
        spec.busSecond = 5;
        spec.hostValue = 0x1122334455667788ull;
        // The returned index names this host in later simulator calls, such as the resets and the
        // path lookup.
        host = bus.AddHost(spec);
        bus.AddNode(host, CameraNode(0x0A0B0C01));
        bus.AddNode(host, CameraNode(0x0A0B0C02));
        bus.AddNode(host, CameraNode(0x0A0B0C03));
        // The record is filled by hand instead of by an enumeration, so a fault there cannot upset
        // these tests.
        record.driverKind = static_cast<CameraDriver>(HAL_1394_DRIVER_BUS);
        std::snprintf(record.devicePath, sizeof record.devicePath, "%s", bus.BusDriverPath(host).c_str());
        // The low six bits are the node number and the ten bits above them, all set, the bus:
        // 0xFFC0 | 1 is the second camera.
        record.nodeId = 0xFFC1;
        // The number the library forms from the two bus values above: 2 * 100 + 5.
        record.busNumber = 205;
    }
    // Runs after each test of the fixture, so a request the simulator counted as wrongly laid out
    // fails a test whose own expectations held.
    void TearDown() override { EXPECT_EQ(bus.LayoutErrors(), 0u); }

    sim::IsolatedSettings settings;
    sim::SimPlatform sim;
    // Order of the members matters: the bus and the installation are built on the platform, so it
    // must come before them and, since destruction runs backwards, outlive them.
    s1394::Sim1394 bus{sim};
    sim::SimPlatform::Installed installed{sim};
    uint32_t host = 0;
    UsbCameraInfo record;
};

TEST_F(Fw1394Bus, GenerationCountAndBusValue)
{
    uint32_t generation = 0;
    ASSERT_EQ(HAL_1394GetGenerationCount(record.devicePath, &generation), 0u);
    EXPECT_EQ(generation, bus.Generation(host));
    // The reset comes between two reads that are both compared with the simulator's count, so a
    // count kept from the first read would show up.
    bus.BusReset(host);
    ASSERT_EQ(HAL_1394GetGenerationCount(record.devicePath, &generation), 0u);
    EXPECT_EQ(generation, bus.Generation(host));
    EXPECT_EQ(HAL_1394GetGenerationCount(nullptr, &generation), HAL_INVALID_ARGUMENT);
    EXPECT_EQ(HAL_1394GetGenerationCount("\\\\?\\nothing", &generation), HAL_INVALID_ARGUMENT);

    uint32_t value = 0;
    EXPECT_EQ(HAL_1394GetBusResetChecked(&record, &value), 0u);
    EXPECT_EQ(value, 0x5A5A0001u);
    // A reset between the two counts: the value is read, the reset reported.
    bus.ResetDuringNextAccess(host);
    // Cleared so that the match below proves the value was written although the call reports an
    // error.
    value = 0;
    EXPECT_EQ(HAL_1394GetBusResetChecked(&record, &value), HAL_GENERATION_ERROR);
    EXPECT_EQ(value, 0x5A5A0001u);
    // A reset before the first count is none between them.
    bus.BusReset(host);
    EXPECT_EQ(HAL_1394GetBusResetChecked(&record, &value), 0u);

    // Stays in force for the rest of the test, hence its place after the checks that need a
    // working count.
    bus.SetGenerationSupported(false);
    EXPECT_EQ(HAL_1394GetGenerationCount(record.devicePath, &generation), HAL_NOT_IMPLEMENTED);
    EXPECT_EQ(HAL_1394GetBusResetChecked(&record, &value), HAL_NOT_IMPLEMENTED)
        << "the second count's status when the driver lacks the request";
    // The generation request is still unsupported here, so a status other than HAL_NOT_IMPLEMENTED
    // shows that the path failed first.
    UsbCameraInfo nowhere;
    std::snprintf(nowhere.devicePath, sizeof nowhere.devicePath, "\\\\?\\nothing");
    EXPECT_EQ(HAL_1394GetBusResetChecked(&nowhere, &value), HAL_INVALID_ARGUMENT) << "the first count's status";
}

TEST_F(Fw1394Bus, HostInformationAndTopology)
{
    uint64_t value = 0;
    ASSERT_EQ(HAL_1394GetHostValue64(&record, &value), 0u);
    EXPECT_EQ(value, 0x1122334455667788ull);

    uint32_t count = 0;
    ASSERT_TRUE(HAL_1394GetNodeCount(record.devicePath, &count));
    EXPECT_EQ(count, 4u) << "three cameras and the host";

    uint32_t node = 0, busNumber = 0, listed = 0;
    // Without an array the call is a size query: it succeeds and gives the number of entries to
    // provide room for.
    ASSERT_EQ(HAL_1394GetNodeList(&record, &node, &busNumber, &listed, nullptr), 0u);
    EXPECT_EQ(node, 1u);
    EXPECT_EQ(busNumber, 205u);
    EXPECT_EQ(listed, 4u);
    // The filler differs from the expected entries, so a slot the call did not write can be told
    // from one it did.
    std::vector<uint32_t> quadlets(8, 0xEEEEEEEE);
    // One entry short of the four needed. The parameter goes in as the capacity and comes back as
    // the needed count, even on failure.
    uint32_t capacity = 3;
    EXPECT_EQ(HAL_1394GetNodeList(&record, &node, &busNumber, &capacity, quadlets.data()), HAL_BUFFER_TOO_SMALL);
    EXPECT_EQ(capacity, 4u);
    EXPECT_EQ(quadlets[0], 0xEEEEEEEEu) << "nothing copied into a short array";
    capacity = 8;
    ASSERT_EQ(HAL_1394GetNodeList(&record, &node, &busNumber, &capacity, quadlets.data()), 0u);
    EXPECT_EQ(capacity, 4u);
    // The node number sits in the bits from 24 up, so node 3 is expected as 0x83400000. The shift
    // binds tighter than the or.
    for (uint32_t i = 0; i < 4; ++i)
        EXPECT_EQ(quadlets[i], 0x80400000u | i << 24) << i;
    EXPECT_EQ(quadlets[4], 0xEEEEEEEEu);

    // Host registers the driver does not have: the answer's status word says so.
    std::vector<uint8_t> block(16 + 16, 0);
    // Sixteen header bytes and sixteen data bytes. Byte 8 holds the low byte of the data size, so
    // 16 just fits the 32-byte buffer, while 17 would need 33.
    block[4] = 6;
    block[8] = 16;
    block[12] = 0xFF;
    block[13] = 0xFF;
    block[20] = 4;
    EXPECT_EQ(HAL_1394GetLocalHostInfo(record.devicePath, block.data(), uint32_t(block.size())), 122u);
    // A block whose size field runs past the buffer is not sent.
    block[8] = 17;
    EXPECT_EQ(HAL_1394GetLocalHostInfo(record.devicePath, block.data(), uint32_t(block.size())), HAL_INVALID_ARGUMENT);
    // The size field still holds the bad 17, so this status shows that opening the device is tried
    // before the block is checked.
    EXPECT_EQ(HAL_1394GetLocalHostInfo("\\\\?\\nothing", block.data(), uint32_t(block.size())),
              uint32_t{platform::kErrorFileNotFound});

    UsbCameraInfo nowhere;
    std::snprintf(nowhere.devicePath, sizeof nowhere.devicePath, "\\\\?\\nothing");
    // The same unknown path gives a different status by function: an invalid handle here, an
    // invalid argument from the generation count, and false from the node count.
    EXPECT_EQ(HAL_1394GetHostValue64(&nowhere, &value), HAL_INVALID_HANDLE);
    EXPECT_FALSE(HAL_1394GetNodeCount(nowhere.devicePath, &count));
    EXPECT_NE(HAL_1394GetNodeList(&nowhere, &node, &busNumber, &capacity, quadlets.data()), 0u)
        << "a map that cannot be read is no empty list";
}

TEST_F(Fw1394Bus, NodeAddressPhyAndBusOption)
{
    // A copy, because the local node request writes its answer into the record's node id.
    UsbCameraInfo r(record);
    ASSERT_EQ(HAL_1394GetLocalNodeId(&r, 0), 0u);
    EXPECT_EQ(r.nodeId, 3u) << "the host's node number, bus bits 0";
    uint16_t address = 0;
    // The same node as above, this time as a full 16-bit address: 0xFFC0 | 3.
    ASSERT_EQ(HAL_1394SendDriverControl(r.devicePath, &address, 0), 0u);
    EXPECT_EQ(address, 0xFFC3u);

    uint32_t value = 0;
    r.nodeId = 2;
    ASSERT_EQ(HAL_1394ReadPhyRegister(&r, 0, 0, 0, &value), 0u);
    EXPECT_EQ(value, 0x3F000002u);
    // The bus has nodes 0 to 3, so nobody answers for node 9.
    r.nodeId = 9;
    EXPECT_EQ(HAL_1394ReadPhyRegister(&r, 0, 0, 0, &value), HAL_FAILED);

    // The record still names the missing node 9, so success here does not depend on the node.
    EXPECT_EQ(HAL_1394SetBusOption(&r), 0u);
    UsbCameraInfo nowhere;
    std::snprintf(nowhere.devicePath, sizeof nowhere.devicePath, "\\\\?\\nothing");
    EXPECT_EQ(HAL_1394SetBusOption(&nowhere), HAL_INVALID_HANDLE);
    EXPECT_EQ(HAL_1394GetLocalNodeId(&nowhere, 0), HAL_INVALID_HANDLE);
    EXPECT_EQ(HAL_1394GetLocalNodeId(nullptr, 0), HAL_INVALID_ARGUMENT);
}

TEST(Fw1394Records, UniqueIdAndAccessors)
{
    char id[64];
    // Both texts are put in capitals with blanks turned into underscores and joined by ampersands.
    // The two numbers follow as eight hex digits each without a separator: 0000B5A2, then
    // 0A0B0C0D.
    ASSERT_EQ(HAL_1394MakeUniqueId(id, sizeof id, "Quillory Inc", "tx 1394 mono", 0x00B5A2, 0x0A0B0C0D), 0u);
    EXPECT_STREQ(id, "QUILLORY_INC&TX_1394_MONO&0000B5A20A0B0C0D");
    char small[8];
    // A short buffer is no error: the id is cut to seven characters and the closing zero.
    ASSERT_EQ(HAL_1394MakeUniqueId(small, sizeof small, "Quillory Inc", "x", 1, 2), 0u);
    EXPECT_STREQ(small, "QUILLOR");

    UsbCameraInfo camera;
    // The upper half is set so that the index, which is the low 16 bits (0x0205), differs from the
    // full bus number that the bus information returns.
    camera.busNumber = 0x00030205;
    camera.nodeId = 0xFFC4;
    camera.interfaceIndex = 2;
    uint32_t index = 0, interfaceIndex = 0, busNumber = 0, node = 0;
    ASSERT_EQ(HAL_1394GetCameraIndex(&camera, &index), 0u);
    EXPECT_EQ(index, 0x0205u);
    ASSERT_EQ(HAL_1394GetBusInfo(&camera, &interfaceIndex, &busNumber, &node), 0u);
    EXPECT_EQ(interfaceIndex, 2u);
    EXPECT_EQ(busNumber, 0x00030205u);
    // The low six bits of 0xFFC4, without the bus part.
    EXPECT_EQ(node, 4u);
    EXPECT_EQ(HAL_1394GetCameraIndex(&camera, nullptr), HAL_INVALID_ARGUMENT);
    EXPECT_EQ(HAL_1394GetNodeId(nullptr, nullptr), HAL_INVALID_ARGUMENT);

    std::string text;
    // The driver kind has not been set yet, and a new record passes the check with no advice text.
    EXPECT_EQ(HAL_1394CheckDriver(&camera, &text), 0u);
    EXPECT_TRUE(text.empty());
    camera.driverKind = static_cast<CameraDriver>(HAL_1394_DRIVER_INCOMPATIBLE);
    // The second text supplies the name that the advice puts into its sentence.
    camera.SetSecondText("Othermaker");
    EXPECT_EQ(HAL_1394CheckDriver(&camera, &text), HAL_STATUS_DRIVER_INCOMPATIBLE);
    EXPECT_EQ(text, "Please contact Othermaker support for an updated driver");
}

TEST(Fw1394Records, NodeIdAndFlagRoundTripAndNeedARecord)
{
    UsbCameraInfo camera;
    // The id is stored and returned whole, bus bits included, unlike the node number in the bus
    // information.
    ASSERT_EQ(HAL_1394SetNodeId(&camera, 0xFFC3), 0u);
    ASSERT_EQ(HAL_1394SetFlag(&camera, 7), 0u);
    uint16_t nodeId = 0;
    uint8_t flag = 0;
    ASSERT_EQ(HAL_1394GetNodeId(&camera, &nodeId), 0u);
    ASSERT_EQ(HAL_1394GetFlag(&camera, &flag), 0u);
    EXPECT_EQ(nodeId, 0xFFC3u);
    EXPECT_EQ(flag, 7u);

    EXPECT_EQ(HAL_1394SetNodeId(nullptr, 1), HAL_INVALID_ARGUMENT);
    EXPECT_EQ(HAL_1394SetFlag(nullptr, 1), HAL_INVALID_ARGUMENT);
    EXPECT_EQ(HAL_1394GetNodeId(&camera, nullptr), HAL_INVALID_ARGUMENT);
    EXPECT_EQ(HAL_1394GetFlag(&camera, nullptr), HAL_INVALID_ARGUMENT);
    // Values that differ from the stored ones, to show that a failed read leaves the caller's
    // variable as it was.
    nodeId = 0x1234;
    flag = 9;
    EXPECT_EQ(HAL_1394GetNodeId(nullptr, &nodeId), HAL_INVALID_ARGUMENT);
    EXPECT_EQ(HAL_1394GetFlag(nullptr, &flag), HAL_INVALID_ARGUMENT);
    EXPECT_EQ(nodeId, 0x1234u);
    EXPECT_EQ(flag, 9u);
}

TEST(Fw1394System, CheckSystemVersion)
{
    // One system and the flag expected for it. The flag is 1 for the 64-bit systems with at least
    // 3500 MB: 3499 falls just short, 3500 just reaches it, and a 32-bit system gets 0 even with
    // 8192 MB.
    struct Case {
        uint32_t major, minor;
        uint16_t architecture;
        uint64_t memoryMB;
        uint32_t flag;
    };
    const Case cases[] = {
        {6, 1, platform::kArchitectureX64, 4096, 1},
        {6, 1, platform::kArchitectureX64, 3499, 0},
        {6, 1, platform::kArchitectureX86, 8192, 0},
        {6, 0, platform::kArchitectureX64, 3500, 1},
    };
    for (const Case& c : cases) {
        // A new platform for each case, so no version or memory size carries over from the one
        // before.
        sim::SimPlatform s;
        platform::OsVersion v;
        v.windowsNt = true;
        v.major = c.major;
        v.minor = c.minor;
        v.productType = 1;
        v.architecture = c.architecture;
        s.system.SetOsVersion(v);
        platform::MemoryStatus memory;
        // The product is 64 bits wide, which 8192 MB needs: that is 2 to the power of 33 bytes.
        memory.totalPhysical = c.memoryMB * 1024 * 1024;
        s.system.SetMemoryStatus(memory);
        sim::SimPlatform::Installed use(s);
        // Neither of the two valid answers, so a flag left unwritten would fail the comparison.
        uint32_t flag = 7;
        ASSERT_EQ(HAL_1394CheckSystemVersion(0, &flag), 0u);
        EXPECT_EQ(flag, c.flag) << c.major << "." << c.minor << " " << c.memoryMB;
    }
    sim::SimPlatform s;
    // An unknown memory size must give an error status and not pass as too little memory with flag
    // 0.
    s.system.SetMemoryStatus(std::nullopt);
    sim::SimPlatform::Installed use(s);
    uint32_t flag = 7;
    EXPECT_NE(HAL_1394CheckSystemVersion(0, &flag), 0u) << "memory unknown";
}

}  // namespace
