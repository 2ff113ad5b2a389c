// The USB interface, device and data stream descriptions: well-formed GenICam XML of schema 1.1
// whose references all resolve, and whose every register is answered by its module's register
// space with the length and access it declares.
#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <cctype>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "gentl/src/gentl/datastream.h"
#include "gentl/src/gentl/deviceusb.h"
#include "gentl/src/gentl/handles.h"
#include "gentl/src/gentl/interfaceusb.h"
#include "gentl/src/gentl/xmldata.h"
#include "tests/unit/ifaces/ifacetest.h"
#include "tests/unit/usbmodules/fakeusbhal.h"

using namespace GenTL;
using boost::property_tree::ptree;

namespace {

// Holds the GenICam descriptions of the USB modules against the modules themselves.
// CheckDescription parses the XML, verifies its node graph and collects the registers;
// CheckRegisters then reads each one through the module's port and writes back those marked RW.
// The fixture supplies one simulated camera on this controller, and each test opens an interface,
// device or stream before running the two helpers in that order. After each test the fixture
// expects no camera record to be left alive.
constexpr const char* kController = "PCI\\VEN_8086&DEV_A36D\\3&11583659&0&A0";

// One register node as the description declares it; kind is the XML element name and decides how
// the returned length is judged.
struct Register {
    std::string name, kind, access, port;
    uint64_t address = 0;
    size_t length = 0;
};

// Parses a description and checks what every description must have; fills its registers.
void CheckDescription(const XmlData& xml, const std::string& portName, std::vector<Register>* registers) {
    const std::string& text = xml.GetXmlText();
    // A fatal check, because an empty text would only make the parser below fail with a less
    // helpful message.
    ASSERT_FALSE(text.empty()) << xml.GetFileName() << " must lie beside the test program";
    EXPECT_EQ(xml.GetSchemaMajorVersion(), 1u);
    EXPECT_EQ(xml.GetSchemaMinorVersion(), 1u);
    std::istringstream in(text);
    ptree document;
    ASSERT_NO_THROW(boost::property_tree::read_xml(in, document));
    const ptree& root = document.get_child("RegisterDescription");
    EXPECT_EQ(root.get<std::string>("<xmlattr>.xmlns"), "http://www.genicam.org/GenApi/Version_1_1");
    EXPECT_EQ(root.get<int>("<xmlattr>.SchemaMajorVersion"), 1);
    EXPECT_EQ(root.get<int>("<xmlattr>.SchemaMinorVersion"), 1);

    // The pointers lead into the parsed document, so they are valid only as long as it lives and
    // is not changed.
    std::map<std::string, const ptree*> nodes;
    std::map<std::string, std::string> kinds;
    for (const auto& child : root) {
        // The parser stores attributes and comments as ordinary children under these names; they
        // are not nodes and have no Name of their own.
        if (child.first == "<xmlattr>" || child.first == "<xmlcomment>") {
            continue;
        }
        const std::string name = child.second.get<std::string>("<xmlattr>.Name");
        // emplace reports false for a name already present and keeps the first node, so a
        // duplicate is noticed rather than overwritten.
        EXPECT_TRUE(nodes.emplace(name, &child.second).second) << "two nodes named " << name;
        kinds[name] = child.first;
    }
    ASSERT_EQ(kinds["Root"], "Category");
    ASSERT_EQ(kinds[portName], "Port");

    // Every reference names a node; every node is reached from Root.
    std::set<std::string> reached;
    // Work list of names still to visit. It starts at Root and grows with the references found in
    // each visited node.
    std::vector<std::string> pending{"Root"};
    std::function<void(const ptree&, const std::string&)> walk = [&](const ptree& node, const std::string& owner) {
        for (const auto& child : node) {
            // An element is taken as a reference when its name is a lower-case p followed by a
            // capital, as in pPort. The length test comes first so that the second character
            // exists.
            if (child.first.size() > 1 && child.first[0] == 'p' && std::isupper(static_cast<unsigned char>(child.first[1]))) {
                const std::string target = child.second.data();
                EXPECT_EQ(nodes.count(target), 1u) << owner << " refers to a missing node " << target;
                pending.push_back(target);
            }
            // References can sit inside nested elements, so the walk descends while still naming
            // the outer node in messages.
            walk(child.second, owner);
        }
    };
    while (!pending.empty()) {
        const std::string name = pending.back();
        pending.pop_back();
        // A name already reached is skipped, which ends the loop even when nodes refer to each
        // other in a circle. A missing name was reported when it was found; going on would insert
        // a null pointer into nodes and dereference it.
        if (!reached.insert(name).second || nodes.count(name) == 0) {
            continue;
        }
        walk(*nodes[name], name);
    }
    for (const auto& node : nodes) {
        EXPECT_EQ(reached.count(node.first), 1u) << node.first << " is not reached from Root";
    }

    for (const auto& child : root) {
        if (child.first != "IntReg" && child.first != "StringReg" && child.first != "MaskedIntReg") {
            continue;
        }
        Register r;
        r.kind = child.first;
        r.name = child.second.get<std::string>("<xmlattr>.Name");
        // Base 0 accepts both notations: "0x10" gives 16 and "16" gives 16. A leading zero without
        // x would be read as octal.
        r.address = std::stoull(child.second.get<std::string>("Address"), nullptr, 0);
        r.length = child.second.get<size_t>("Length");
        r.access = child.second.get<std::string>("AccessMode");
        EXPECT_EQ(child.second.get<std::string>("pPort"), portName) << r.name;
        registers->push_back(r);
    }
}

// Reads every register with its declared length (and writes back what it read when it is RW).
void CheckRegisters(GenTLModule& module, const std::vector<Register>& registers, size_t expected) {
    // Counts register nodes, so adding or removing one in a description means changing the number
    // passed by its test.
    EXPECT_EQ(registers.size(), expected);
    for (const Register& r : registers) {
        SCOPED_TRACE(r.name);
        std::vector<unsigned char> buffer(r.length, 0);
        size_t size = r.length;
        ASSERT_EQ(module.ReadPort(r.address, buffer.data(), &size), GC_ERR_SUCCESS);
        // A string may come back shorter than its declared length, but it needs at least one byte
        // and the last one returned must be the terminator. Numeric registers must fill their
        // length exactly.
        if (r.kind == "StringReg") {
            ASSERT_GE(size, 1u);
            EXPECT_LE(size, r.length);
            EXPECT_EQ(buffer[size - 1], 0);
        } else {
            EXPECT_EQ(size, r.length);
        }
        if (r.access == "RW") {
            // ReadPort may have changed size, so it is set back to the full length before the
            // write. Writing the value just read tests access without choosing a new setting.
            size = r.length;
            EXPECT_EQ(module.WritePort(r.address, buffer.data(), &size), GC_ERR_SUCCESS);
        } else {
            EXPECT_EQ(r.access, "RO");
        }
    }
}

struct UsbDescriptions : ::testing::Test {
    ifacetest::ScopedAppData appData;
    usbtest::FakeUsbHal& hal = usbtest::FakeUsbHal::Reset();

    void SetUp() override {
        usbtest::FakeUsbCamera& camera = hal.AddCamera(kController);
        // Neighbouring texts touch: 0x0144 plus 64 is 0x0184, where the last text begins. With no
        // spare byte between them, a missing terminator would show up in CheckRegisters.
        camera.SetText(0x0144, std::string(64, 'S'));  // texts that fill their registers
        camera.SetText(0x0004, "Quillory");
        camera.SetText(0x0044, "QU-3000");
        camera.SetText(0x00C4, std::string(64, 'v'));
        camera.SetText(0x0184, std::string(64, 'u'));
        camera.SetLe64(0x01D8, 0x30000);
        hal.controllers = {kController};
    }
    // Runs after the test body has released its local modules, so a record still counted here was
    // leaked by one of them.
    void TearDown() override { EXPECT_EQ(hal.LiveRecords(), 0); }
};

TEST_F(UsbDescriptions, InterfaceRegistersAreAnswered) {
    // There is one slot, matching the single controller of the fixture, and count passes that
    // number in.
    UsbInterfaceInfo* entries[1] = {};
    uint32_t count = 1;
    ASSERT_EQ(GetUsbHal().getInterfaces(entries, &count), 0u);
    auto iface = std::make_shared<InterfaceUsb>(kController, "USB Interface 0", "U3V", entries[0]);
    bool8_t changed = 0;
    ASSERT_EQ(iface->UpdateDeviceList(&changed, 0), GC_ERR_SUCCESS);
    ASSERT_EQ(iface->Open(), GC_ERR_SUCCESS);
    std::vector<Register> registers;
    CheckDescription(iface->GetXmlData(), "Device", &registers);
    CheckRegisters(*iface, registers, 10);
    iface->Close();
}

TEST_F(UsbDescriptions, DeviceRegistersAreAnswered) {
    // The test never frees this record itself, so the device has to release it for the check in
    // TearDown to hold.
    auto device = std::make_shared<DeviceUsb>(hal.NewRecord(hal.cameras.front()));
    ASSERT_EQ(device->Open(DEVICE_ACCESS_CONTROL), GC_ERR_SUCCESS);
    std::vector<Register> registers;
    CheckDescription(device->GetXmlData(), "Device", &registers);
    CheckRegisters(*device, registers, 17);
    device->Close();
}

TEST_F(UsbDescriptions, StreamRegistersAreAnswered) {
    auto device = std::make_shared<DeviceUsb>(hal.NewRecord(hal.cameras.front()));
    DS_HANDLE handle = nullptr;
    ASSERT_EQ(device->OpenDataStream("0", &handle), GC_ERR_SUCCESS);
    // The handle yields the module by its general type; the cast gives null if it is not a data
    // stream, which the next check catches.
    auto stream = std::dynamic_pointer_cast<DataStream>(FindHandle(handle)->module);
    ASSERT_TRUE(stream);
    std::vector<Register> registers;
    CheckDescription(stream->GetXmlData(), "Device", &registers);
    CheckRegisters(*stream, registers, 13);
    stream->Close();
    // The local pointer still shares the module, so removing the handle does not destroy the
    // stream before the test ends.
    DeleteHandle(handle);
}

}  // namespace
