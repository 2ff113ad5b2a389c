// The GigE interface description: well-formed GenICam XML of schema 1.1 whose every register is
// answered by the interface's register space with the length it declares.
#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "gentl/src/gentl/interfacegev.h"
#include "tests/unit/ifaces/fakehal.h"
#include "tests/unit/ifaces/ifacetest.h"

using namespace GenTL;
using boost::property_tree::ptree;
using ifacetest::FakeCamera;
using ifacetest::FakeHal;

namespace {

// The adapter, the camera and the power adapter of the fixture all refer to this interface, so the
// name has to match the hardware address set in SetUp.
constexpr const char* kName = "MAC_0a0b0c0d0e0f";

// One register node as the XML declares it. The access text decides whether the register is read,
// written, or read and then written back.
struct Register {
    std::string name;
    std::string kind;  // IntReg, StringReg, ...
    uint64_t address = 0;
    size_t length = 0;
    std::string access;
};

// Opens an interface with one adapter and one camera on the simulated HAL and parses the XML it
// hands out, so that the tests can hold the declared nodes against the live register space. Reset
// runs in the initialiser of hal, before SetUp fills the state, and would wipe anything set
// earlier.
struct Description : ::testing::Test {
    ifacetest::ScopedAppData appData;
    FakeHal& hal = FakeHal::Reset();
    std::shared_ptr<InterfaceGev> iface;
    ptree root;  // the RegisterDescription element
    std::map<std::string, std::string> nodes;  // name -> element kind

    void SetUp() override {
        // Read from its lowest byte upwards, the last number gives 0a 0b 0c 0d 0e 0f: the bytes in
        // kName and in the power adapter's record.
        hal.adapters = {{kName, true, 0xC0A80102, 0xFFFFFF00, 0x0f0e0d0c0b0aull}};
        hal.poeAdapters = {{{0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f}, true}};
        // The camera carries the adapter's name because the simulated HAL leaves out cameras of
        // other interfaces when it is asked for one interface.
        hal.cameras = {FakeCamera{kName, "901"}};
        iface = hal.MakeInterface();
        bool8_t changed = 0;
        ASSERT_EQ(iface->UpdateDeviceList(&changed, 0), GC_ERR_SUCCESS);
        ASSERT_EQ(iface->Open(), GC_ERR_SUCCESS);

        const std::string& text = iface->GetXmlData().GetXmlText();
        ASSERT_FALSE(text.empty()) << "the description must lie beside the test program";
        std::istringstream in(text);
        ptree document;
        boost::property_tree::read_xml(in, document);  // throws on malformed XML
        // get_child throws when the document has another root element, so the setup ends here
        // instead of testing an empty tree.
        root = document.get_child("RegisterDescription");
        for (const auto& child : root) {
            // The property tree keeps attributes and comments as children under these reserved
            // keys; they have no Name, and the lookup below would throw on them.
            if (child.first == "<xmlattr>" || child.first == "<xmlcomment>") {
                continue;
            }
            const std::string name = child.second.get<std::string>("<xmlattr>.Name");
            // emplace keeps the first node of a name and returns false for the second, which is
            // how a duplicate is noticed.
            EXPECT_TRUE(nodes.emplace(name, child.first).second) << "two nodes named " << name;
        }
    }
    // Runs even after a failed SetUp, when iface may still be null. The records are counted only
    // after the interface is gone, since until then it may rightly hold some.
    void TearDown() override {
        if (iface) {
            iface->Close();
        }
        iface.reset();
        EXPECT_EQ(hal.LiveRecords(), 0);
    }

    // Collects the register nodes directly below the root. The get calls have no default, so a
    // register without one of these elements throws and fails the test; numbers must be decimal,
    // as "0x10" would stop converting at the x.
    std::vector<Register> Registers() const {
        std::vector<Register> out;
        for (const auto& child : root) {
            if (child.first != "IntReg" && child.first != "StringReg" && child.first != "MaskedIntReg" &&
                child.first != "FloatReg" && child.first != "Register") {
                continue;
            }
            Register r;
            r.kind = child.first;
            r.name = child.second.get<std::string>("<xmlattr>.Name");
            r.address = child.second.get<uint64_t>("Address");
            r.length = child.second.get<size_t>("Length");
            r.access = child.second.get<std::string>("AccessMode");
            EXPECT_EQ(child.second.get<std::string>("pPort"), "Device") << r.name;
            out.push_back(r);
        }
        return out;
    }
};

TEST_F(Description, IsGenICamSchemaOneOne) {
    EXPECT_EQ(root.get<std::string>("<xmlattr>.xmlns"), "http://www.genicam.org/GenApi/Version_1_1");
    EXPECT_EQ(root.get<int>("<xmlattr>.SchemaMajorVersion"), 1);
    EXPECT_EQ(root.get<int>("<xmlattr>.SchemaMinorVersion"), 1);
    EXPECT_EQ(root.get<int>("<xmlattr>.MajorVersion"), 1);
    EXPECT_EQ(root.get<int>("<xmlattr>.MinorVersion"), 0);
    // The module's own reading of the version must agree with the attributes checked above.
    EXPECT_EQ(iface->GetXmlData().GetSchemaMajorVersion(), 1u);
    EXPECT_EQ(iface->GetXmlData().GetSchemaMinorVersion(), 1u);
    ASSERT_EQ(nodes.count("Root"), 1u);
    EXPECT_EQ(nodes["Root"], "Category");
    ASSERT_EQ(nodes.count("Device"), 1u);
    EXPECT_EQ(nodes["Device"], "Port");

    // Every reference names a node of the description, and every feature is reachable from Root.
    std::set<std::string> reached;
    std::vector<std::string> pending{"Root"};
    // An element named p plus a capital, such as pValue or pFeature, is a reference, and its text
    // must name a node. Only pFeature targets are queued, so a node used just through pValue is
    // checked for existence but does not count as reached. It is a std::function because it calls
    // itself.
    std::function<void(const ptree&, const std::string&)> walk = [&](const ptree& node, const std::string& owner) {
        for (const auto& child : node) {
            if (child.first.size() > 1 && child.first[0] == 'p' && std::isupper(child.first[1])) {
                const std::string target = child.second.data();
                EXPECT_EQ(nodes.count(target), 1u) << owner << " refers to a missing node " << target;
                if (child.first == "pFeature") {
                    pending.push_back(target);
                }
            }
            // Goes down into nested elements, while owner stays the top-level node for the failure
            // message.
            walk(child.second, owner);
        }
    };
    while (!pending.empty()) {
        const std::string name = pending.back();
        pending.pop_back();
        // A feature listed in two categories, or a cycle of categories, is walked once, so the
        // loop ends.
        if (!reached.insert(name).second) {
            continue;
        }
        for (const auto& child : root) {
            if (child.first != "<xmlattr>" && child.first != "<xmlcomment>" &&
                child.second.get<std::string>("<xmlattr>.Name") == name) {
                walk(child.second, name);
            }
        }
    }
    for (const char* feature : {"InterfaceID", "DeviceSelector", "DeviceID", "GevInterfaceSubnetIPAddress",
                                "GevInterfaceMACAddress", "GevDeviceIPAddress", "ActionCommand",
                                "GevInterfacePoEStatus", "GevDeviceAutoForceIP"}) {
        EXPECT_EQ(reached.count(feature), 1u) << feature;
    }
}

TEST_F(Description, EveryRegisterIsAnsweredWithItsLength) {
    const std::vector<Register> registers = Registers();
    // Without a lower bound, an empty list would let the loop below pass with nothing checked.
    EXPECT_GE(registers.size(), 25u);
    for (const Register& r : registers) {
        SCOPED_TRACE(r.name);
        std::vector<unsigned char> buffer(r.length, 0);
        // The size goes in as capacity and comes back as the bytes delivered.
        size_t size = r.length;
        if (r.access == "WO") {
            // A write of the declared length with 0, which triggers nothing.
            ASSERT_EQ(iface->WritePort(r.address, buffer.data(), &size), GC_ERR_SUCCESS);
            continue;
        }
        ASSERT_EQ(iface->ReadPort(r.address, buffer.data(), &size), GC_ERR_SUCCESS);
        if (r.kind == "StringReg") {
            EXPECT_LE(size, r.length);  // a text with its zero inside the register
            EXPECT_EQ(buffer[size - 1], 0);
        } else {
            EXPECT_EQ(size, r.length);
        }
        if (r.access == "RW") {
            // A text may have shortened size, for example to 4 for three characters and their
            // zero, so the declared length is set again before the same value is written back.
            size = r.length;
            EXPECT_EQ(iface->WritePort(r.address, buffer.data(), &size), GC_ERR_SUCCESS);
        }
    }
}

}  // namespace
