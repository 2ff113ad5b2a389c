// 1394 enumeration, configuration ROMs and reset-detecting register access against the simulated
// 1394 installation (bus driver, camera drivers, virtual devices).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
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

// The virtual enumeration passes over cameras with another company id, so if the two constants
// parted, the default simulated cameras would drop out of the results.
static_assert(s1394::kMakerCompanyId == HAL_1394_MAKER_COMPANY_ID, "the simulated cameras carry the maker's id");

// Records an enumeration handed out, freed at the end.
struct Records {
    // Filled by the library with records the caller must give back through HAL_1394FreeCamera. The
    // size of 16 is the capacity most calls below pass.
    std::vector<UsbCameraInfo*> slots = std::vector<UsbCameraInfo*>(16, nullptr);
    // Goes in and comes out. Before the call it is the capacity for the bus driver functions, but
    // the length of the skip list for the virtual ones; afterwards it is the number of records
    // handed out.
    uint32_t count = 0;
    // Also bounded by the array, since a count set as input or returned by a failed call need not
    // match the slots. Slots past the count are left alone.
    ~Records()
    {
        for (uint32_t i = 0; i < count && i < slots.size(); ++i)
            HAL_1394FreeCamera(slots[i]);
    }
    // The index is checked against the array, not against the count, so a test must assert the
    // count first: an unfilled slot is a null pointer.
    UsbCameraInfo& operator[](size_t i) { return *slots.at(i); }
};

// Fixture with an empty simulated installation. Each test builds its hosts and cameras, runs an
// enumeration or fills a record by hand, and compares the outcome with the simulator's own view of
// paths, registers and logged requests.
class Fw1394Enumeration : public testing::Test {
protected:
    void TearDown() override { EXPECT_EQ(bus.LayoutErrors(), 0u); }
    // Counts the logged control requests with one code, which shows how far an enumeration probed.
    size_t Requests(uint32_t code) const { return sim.log.Find(sim::LogEntry::Kind::kControl, code).size(); }

    sim::IsolatedSettings settings;
    sim::SimPlatform sim;
    s1394::Sim1394 bus{sim};
    sim::SimPlatform::Installed installed{sim};
};

TEST_F(Fw1394Enumeration, VirtualCamerasAndTheirIdentity)
{
    s1394::HostSpec a, b;
    // Without the bus driver the cameras can be reached through the virtual devices added below
    // and by no other route.
    a.busDriver = b.busDriver = false;
    const uint32_t h0 = bus.AddHost(a);
    const uint32_t h1 = bus.AddHost(b);
    bus.AddNode(h0, CameraNode(0x0A000001));
    // Keeps node number 1 although it is passed over, which is why the third camera is expected as
    // node 2 and not 1.
    bus.AddNode(h0, CameraNode(0x0B000002, 0x001122));  // another maker's camera
    bus.AddNode(h0, CameraNode(0x0A000003));
    bus.AddNode(h1, CameraNode(0x0A000004));
    // The virtual device has to exist before the enumeration, which finds the cameras through it.
    ASSERT_EQ(HAL_1394AddVirtualDevice(h0), 0u);
    ASSERT_EQ(HAL_1394AddVirtualDevice(h1), 0u);

    Records found;
    // With no skip list its length must be 0.
    found.count = 0;
    ASSERT_EQ(HAL_1394GetVirtualCameras(found.slots.data(), 16, nullptr, &found.count), 0u);
    ASSERT_EQ(found.count, 3u);
    struct Expect {
        uint16_t node;
        uint32_t bus;
        uint32_t chip;
    };
    // Node numbers start again at 0 on the second bus. Here they come without bus bits, and the
    // bus number is the plain host index.
    const Expect expected[] = {{0, 0, 0x0A000001}, {2, 0, 0x0A000003}, {0, 1, 0x0A000004}};
    for (uint32_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        UsbCameraInfo& c = found[i];
        EXPECT_EQ(c.driverKind, HAL_1394_DRIVER_VIRTUAL);
        EXPECT_EQ(c.nodeId, expected[i].node);
        EXPECT_EQ(c.busNumber, expected[i].bus);
        EXPECT_EQ(c.interfaceIndex, UINT32_MAX);
        EXPECT_EQ(c.driverOptionFlag, 1);
        EXPECT_EQ(std::string(c.devicePath), bus.VirtualDevicePath(expected[i].bus));
        EXPECT_EQ(std::string(c.deviceInstanceId), "1394\\1394_KDX_VIRTUAL_DEVICE\\" + std::to_string(expected[i].bus));

        uint32_t base = 0, vendorId = 0, chip = 0, vendorSize = 0, modelSize = 0;
        // Without text buffers the call just gives the sizes. Each is eight bytes of header plus
        // the text: 8 + 8 for the vendor and 8 + 12 for the model.
        ASSERT_EQ(HAL_1394GetCameraInfo(&c, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &vendorSize,
                                        &modelSize), 0u);
        EXPECT_EQ(vendorSize, 16u) << "four quadlets: header and text";
        EXPECT_EQ(modelSize, 20u);
        char vendor[64] = {}, model[64] = {};
        // The sizes were overwritten by the query and must be set to the room available again.
        // Both buffers have 64 bytes, so one value serves for the two.
        vendorSize = modelSize = sizeof vendor;
        ASSERT_EQ(HAL_1394GetCameraInfo(&c, &base, &vendorId, &chip, nullptr, nullptr, vendor, model, &vendorSize,
                                        &modelSize), 0u);
        EXPECT_STREQ(vendor, "Quillory");
        EXPECT_STREQ(model, "TX 1394 Mono");
        EXPECT_EQ(vendorId, HAL_1394_MAKER_COMPANY_ID);
        EXPECT_EQ(chip, expected[i].chip);
        EXPECT_EQ(base, 0x00F00000u);
    }

    // A skipped chip id, and a full array.
    const uint32_t skip[] = {0x0A000003, 0x0A000004};
    Records some;
    // Just the first entry of the list is in force, so one of the three cameras is skipped and two
    // remain.
    some.count = 1;
    ASSERT_EQ(HAL_1394GetVirtualCameras(some.slots.data(), 16, skip, &some.count), 0u);
    EXPECT_EQ(some.count, 2u);
    Records one;
    one.count = 0;
    // A full array is an error, yet the record that fitted is handed out and still has to be
    // freed, which the count of 1 takes care of.
    EXPECT_EQ(HAL_1394GetVirtualCameras(one.slots.data(), 1, nullptr, &one.count), HAL_BUFFER_TOO_SMALL);
    EXPECT_EQ(one.count, 1u);
    // Now both entries are in force, which leaves the first camera. The variable is the list
    // length going in and the number of cameras coming out.
    uint32_t n = 2;
    ASSERT_EQ(HAL_1394GetNumVirtualCameras(skip, &n), 0u);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(HAL_1394GetVirtualCameras(nullptr, 16, nullptr, &n), HAL_INVALID_ARGUMENT);
}

TEST_F(Fw1394Enumeration, MalformedVirtualCameraRoms)
{
    s1394::HostSpec spec;
    spec.busDriver = false;
    const uint32_t host = bus.AddHost(spec);
    s1394::NodeSpec noUnit = CameraNode(1);
    // A complete ROM is built first and then a single quadlet is overwritten, so that the rest
    // stays valid and the failure can be traced to that entry.
    noUnit.rom = s1394::BuildRom(noUnit);
    (*noUnit.rom)[9] = 0xC1000004;   // the root's fourth entry is no unit-directory offset
    s1394::NodeSpec noCommand = CameraNode(2);
    noCommand.rom = s1394::BuildRom(noCommand);
    (*noCommand.rom)[18] = 0x41003C00;  // no command-registers entry
    bus.AddNode(host, noUnit);
    bus.AddNode(host, noCommand);
    ASSERT_EQ(HAL_1394AddVirtualDevice(host), 0u);

    // The two faults give different statuses: a missing unit directory is invalid data, a missing
    // command-registers entry a failed driver access.
    struct Case {
        uint16_t node;
        uint32_t status;
    };
    for (const Case& c : {Case{0, HAL_INVALID_DATA}, Case{1, HAL_DRIVER_IO_FAILED}}) {
        // Filled by hand, so that the ROM is read directly for the chosen node whatever an
        // enumeration would make of such a camera.
        UsbCameraInfo camera;
        camera.driverKind = static_cast<CameraDriver>(HAL_1394_DRIVER_VIRTUAL);
        std::snprintf(camera.devicePath, sizeof camera.devicePath, "%s", bus.VirtualDevicePath(host).c_str());
        camera.nodeId = c.node;
        char vendor[64], model[64];
        uint32_t vendorSize = sizeof vendor, modelSize = sizeof model, base = 0;
        EXPECT_EQ(HAL_1394GetCameraInfo(&camera, &base, nullptr, nullptr, nullptr, nullptr, vendor, model, &vendorSize,
                                        &modelSize), c.status) << c.node;
    }
}

TEST_F(Fw1394Enumeration, RegisterAccessDetectsBusResets)
{
    const uint32_t host = bus.AddHost({});
    bus.AddNode(host, CameraNode(1));
    UsbCameraInfo camera;
    camera.driverKind = static_cast<CameraDriver>(HAL_1394_DRIVER_BUS);
    std::snprintf(camera.devicePath, sizeof camera.devicePath, "%s", bus.BusDriverPath(host).c_str());
    // Node 0 with the ten bus bits set.
    camera.nodeId = 0xFFC0;

    // The address is passed as its low 32 bits followed by the high 16, here 0xFFFF.
    ASSERT_EQ(HAL_1394WriteQuad(&camera, 0xF0F00614, 0xFFFF, 0x12345678, 0), 0u);
    // Looked up in the simulator before it is read back: a byte order mistake made in both
    // directions would cancel out in a round trip.
    EXPECT_EQ(bus.Register(host, 0, 0xF0F00614), 0x12345678u);
    uint32_t value = 0;
    ASSERT_EQ(HAL_1394ReadQuad(&camera, 0xF0F00614, 0xFFFF, &value), 0u);
    EXPECT_EQ(value, 0x12345678u);

    // The bytes all differ, so swapped bytes or quadlets cannot go unnoticed.
    const uint32_t out[3] = {0x01020304, 0xA0B0C0D0, 0x7F6E5D4C};
    ASSERT_EQ(HAL_1394WriteBulk(&camera, 0xF0F00800, 0xFFFF, out, 3), 0u);
    uint32_t in[3] = {};
    ASSERT_EQ(HAL_1394ReadBulk(&camera, 0xF0F00800, 0xFFFF, in, 3), 0u);
    EXPECT_EQ(std::vector<uint32_t>(in, in + 3), std::vector<uint32_t>(out, out + 3));

    // A reset during the access: read, but reported.
    bus.ResetDuringNextAccess(host);
    // Cleared to prove that the read delivered its value together with the error.
    value = 0;
    EXPECT_EQ(HAL_1394ReadQuad(&camera, 0xF0F00614, 0xFFFF, &value), HAL_GENERATION_ERROR);
    EXPECT_EQ(value, 0x12345678u);
    // Armed again because the setting covers one access, which the read above has used up.
    bus.ResetDuringNextAccess(host);
    EXPECT_EQ(HAL_1394WriteBulk(&camera, 0xF0F00800, 0xFFFF, out, 3), HAL_GENERATION_ERROR);
    // A driver without the generation request: accesses go on unchecked.
    bus.SetGenerationSupported(false);
    // The reset still happens, but without a generation count to compare there is nothing to
    // report it by, and the read succeeds.
    bus.ResetDuringNextAccess(host);
    EXPECT_EQ(HAL_1394ReadQuad(&camera, 0xF0F00614, 0xFFFF, &value), 0u);
    EXPECT_EQ(HAL_1394ReadQuad(nullptr, 0xF0F00614, 0xFFFF, &value), HAL_INVALID_ARGUMENT);
}

TEST_F(Fw1394Enumeration, BusDriverCameras)
{
    s1394::HostSpec spec;
    // These two give the bus number 205 expected below: 2 * 100 + 5.
    spec.busFirst = 2;
    spec.busSecond = 5;
    const uint32_t host = bus.AddHost(spec);
    bus.AddNode(host, CameraNode(0x0A000001));
    s1394::NodeSpec refused = CameraNode(0x0A000002);
    // The bus driver refuses this node, so the middle of three cameras is missing from the result
    // while its neighbours keep nodes 0 and 2.
    refused.makerCamera = false;
    bus.AddNode(host, refused);
    bus.AddNode(host, CameraNode(0x0A000003));
    // Indexes 0 to 2 are answered and 3 is not. The first unanswered index ends the search, which
    // accounts for the four requests counted below.
    bus.LimitNodeInfo(host, 3);  // the host's own node is not answered

    Records found;
    // The capacity of the array, replaced by the number of cameras found.
    found.count = 16;
    ASSERT_EQ(HAL_1394GetCameras(found.slots.data(), &found.count), 0u);
    ASSERT_EQ(found.count, 2u);
    EXPECT_EQ(Requests(s1394::kIoctlNodeInfo), 4u) << "node indexes 0 to 3; 3 gives no node";
    const uint16_t nodes[] = {0xFFC0, 0xFFC2};
    // The maker and model texts in id form, then the company id and the chip id as eight hex
    // digits each.
    const char* ids[] = {"QUILLORY&TX_1394_MONO&0000B5A20A000001", "QUILLORY&TX_1394_MONO&0000B5A20A000003"};
    for (uint32_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(found[i].driverKind, HAL_1394_DRIVER_BUS);
        EXPECT_EQ(found[i].nodeId, nodes[i]);
        EXPECT_EQ(found[i].interfaceIndex, 0u);
        EXPECT_EQ(found[i].busNumber, 205u);
        EXPECT_STREQ(found[i].deviceInstanceId, ids[i]);
    }

    Records one;
    // Room for one of the two cameras: the call reports the shortage but keeps the first record.
    one.count = 1;
    EXPECT_EQ(HAL_1394GetCameras(one.slots.data(), &one.count), HAL_BUFFER_TOO_SMALL);
    EXPECT_EQ(one.count, 1u);
    uint32_t n = 0;
    ASSERT_EQ(HAL_1394GetNumCameras(&n), 0u);
    EXPECT_EQ(n, 2u);
    // A leftover value, to show that the count is cleared even when the array is missing.
    uint32_t zero = 5;
    EXPECT_EQ(HAL_1394GetCameras(nullptr, &zero), HAL_INVALID_ARGUMENT);
    EXPECT_EQ(zero, 0u);
}

TEST_F(Fw1394Enumeration, OtherMakersCamerasNeedTheAcceptRequest)
{
    const uint32_t host = bus.AddHost({});
    bus.AddNode(host, CameraNode(0x0C000001, 0x001122));
    bus.AddNode(host, CameraNode(0x0A000002));
    // The driver now lacks the request that makes it accept other makers' cameras, so the first
    // node stays refused. The enumeration carries on and still finds node 1.
    bus.SetEnableNonMakerSupported(false);
    Records found;
    found.count = 16;
    ASSERT_EQ(HAL_1394GetCameras(found.slots.data(), &found.count), 0u);
    ASSERT_EQ(found.count, 1u) << "the other maker's camera is refused";
    EXPECT_EQ(found[0].nodeId, 0xFFC1u);
}

TEST_F(Fw1394Enumeration, IncompatibleDrivers)
{
    s1394::HostSpec spec;
    // This makes the bus driver itself incompatible, whichever cameras are on its bus.
    spec.busDriverHandshake = 0x00010001;  // an old bus driver
    const uint32_t host = bus.AddHost(spec);
    bus.AddNode(host, CameraNode(0x0A000001));
    // Keeps the default handshake and so counts as compatible; the second camera's driver gets an
    // old value.
    const std::string good = bus.AddCameraDriver(host, 0, s1394::kImagingClass);
    bus.AddNode(host, CameraNode(0x0A000002));
    const std::string old = bus.AddCameraDriver(host, 1, s1394::kCameraDriverClass2, 0x00000001);

    Records found;
    found.count = 16;
    // A camera with its own driver is reported twice, once through that driver and once through
    // the bus driver, so two cameras give four records.
    ASSERT_EQ(HAL_1394GetCameras(found.slots.data(), &found.count), 0u);
    // Table order: the imaging class (1), class 2, then the bus driver (3) with both nodes.
    ASSERT_EQ(found.count, 4u);
    EXPECT_EQ(found[0].driverKind, HAL_1394_DRIVER_CAMERA);
    EXPECT_EQ(std::string(found[0].devicePath), good);
    EXPECT_EQ(found[0].nodeId, 0u);
    // For a camera driver the bus number is the host's index, not the number formed from the two
    // bus values.
    EXPECT_EQ(found[0].busNumber, host);
    EXPECT_EQ(std::string(found[0].firstText.get()), "Quillory 1394 Camera");
    EXPECT_EQ(found[1].driverKind, HAL_1394_DRIVER_INCOMPATIBLE);
    EXPECT_EQ(std::string(found[1].devicePath), old);
    // The largest 16-bit value stands for an unknown node, as UINT32_MAX does for the bus. Code
    // that uses such a record must not take them for real numbers.
    EXPECT_EQ(found[1].nodeId, 0xFFFFu);
    EXPECT_EQ(found[1].busNumber, UINT32_MAX);
    EXPECT_EQ(std::string(found[1].secondText.get()), "Quillory, Inc.");
    // The old bus driver is no reason to drop its nodes: both are listed and marked incompatible,
    // so that a caller can advise the user.
    for (uint32_t i = 2; i < 4; ++i) {
        EXPECT_EQ(found[i].driverKind, HAL_1394_DRIVER_INCOMPATIBLE);
        EXPECT_EQ(found[i].interfaceIndex, 1u);
        EXPECT_EQ(std::string(found[i].firstText.get()), "FireWire Camera");
    }
    std::string advice;
    // The advice takes its name from the record's second text, checked above.
    EXPECT_EQ(HAL_1394CheckDriver(&found[1], &advice), HAL_STATUS_DRIVER_INCOMPATIBLE);
    EXPECT_EQ(advice, "Please contact Quillory, Inc. support for an updated driver");
}

TEST_F(Fw1394Enumeration, BusNodesFillTheGaps)
{
    s1394::HostSpec spec;
    spec.busFirst = 1;
    spec.busSecond = 4;
    const uint32_t host = bus.AddHost(spec);
    for (uint32_t i = 0; i < 3; ++i)
        bus.AddNode(host, CameraNode(0x0A000001 + i));
    bus.LimitNodeInfo(host, 1);  // only node 0 is listed; the host's node 3 answers the PHY probe

    Records found;
    found.count = 16;
    // Three records come back: the host's node 3 first, then the unlisted nodes 2 and 1 in falling
    // order. Node 0, which the driver does list, is not among them.
    ASSERT_EQ(HAL_1394GetBusNodes(found.slots.data(), &found.count), 0u);
    ASSERT_EQ(found.count, 3u);
    EXPECT_EQ(found[0].nodeId, 0xFFC3u);
    // From the bus values 1 and 4: 1 * 100 + 4.
    EXPECT_EQ(found[0].busNumber, 104u);
    EXPECT_EQ(found[0].interfaceIndex, 4u);
    // Node 2 with a 1 above the six node bits, which is 66. The gap nodes do not carry the 0xFFC0
    // bus bits that the host's record has.
    EXPECT_EQ(found[1].nodeId, (1u << 6) | 2u);
    EXPECT_EQ(found[2].nodeId, (1u << 6) | 1u);
    uint32_t n = 0;
    ASSERT_EQ(HAL_1394GetNumBusNodes(&n), 0u);
    EXPECT_EQ(n, 3u);
}

TEST_F(Fw1394Enumeration, NodeGuidsAndVendorNode)
{
    const uint32_t host = bus.AddHost({});
    bus.AddNode(host, CameraNode(0x0A000001));
    s1394::NodeSpec partner = CameraNode(0x0A000002);
    // Sets this node apart from the first camera; the vendor search below succeeds on this bus.
    partner.moduleVendorId = 0x0050F2;
    bus.AddNode(host, partner);
    UsbCameraInfo record;
    record.driverKind = static_cast<CameraDriver>(HAL_1394_DRIVER_BUS);
    std::snprintf(record.devicePath, sizeof record.devicePath, "%s", bus.BusDriverPath(host).c_str());
    // Ten set bits. Moved up by six they are the 0xFFC0 bus part of the node ids used elsewhere.
    record.busNumber = 0x3FF;

    uint32_t guids[3] = {};
    // Entry i receives the low word of node i's identity, which for the cameras is the chip id.
    ASSERT_EQ(HAL_1394ReadNodeGuids(&record, guids, 3), 0u);
    EXPECT_EQ(guids[0], 0x0A000001u);
    EXPECT_EQ(guids[1], 0x0A000002u);
    EXPECT_EQ(guids[2], 0x0000F000u) << "the host's own node";
    // Two more than the bus has nodes. The call fails as a whole, but what it read from existing
    // nodes stays in the array.
    uint32_t more[5] = {};
    EXPECT_EQ(HAL_1394ReadNodeGuids(&record, more, 5), HAL_FAILED) << "nodes 3 and 4 do not exist";
    EXPECT_EQ(more[1], 0x0A000002u);

    uint32_t flag = 7;
    ASSERT_EQ(HAL_1394FindVendorNode(&record, &flag), 0u);
    EXPECT_EQ(flag, 1u);

    const uint32_t lonely = bus.AddHost({});
    // Redirects the same record to the second host. The flag still holds 1 from the first search,
    // so the 0 below must have been written by this one.
    std::snprintf(record.devicePath, sizeof record.devicePath, "%s", bus.BusDriverPath(lonely).c_str());
    ASSERT_EQ(HAL_1394FindVendorNode(&record, &flag), 0u);
    EXPECT_EQ(flag, 0u) << "only the host itself is on the bus";
}

}  // namespace
