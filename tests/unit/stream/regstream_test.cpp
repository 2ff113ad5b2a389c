// The GigE data stream's register space and its XML description: every register the description
// declares is answered with the declared length and access, the stored defaults, sizes and
// refusals, the HAL-held resend settings shared per host interface, and the stream's port.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "gentl/src/gentl/datastreamgev.h"
#include "gentl/src/gentl/errordata.h"
#include "gentl/src/gentl/regstream.h"
#include "gentl/src/gentl/regstreamgev.h"
#include "hal/include/HalGigE.h"
#include "hal/include/HalGigEStream.h"
#include "hal/src/GigECamera.h"
#include "platform/sim/SimPlatform.h"

namespace pt = boost::property_tree;
using GenTL::DataStreamGev;

namespace {

constexpr const char* kXmlName = "SFNC_GenTLDataStream_GigE_Version_1_0_0_Schema_1_1.xml";

// A camera record of the GigE HAL (no sockets) and a GigE stream on it, opened.
class GevStreamTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        memory.totalPhysical = 16ull << 30;
        memory.availablePhysical = 8ull << 30;
        sim.system.SetMemoryStatus(memory);
        record = GigEMakeRecord();
        record->localAddress.sin_addr.s_addr = htonl(0x0A7B0001);
        handle = GigEMakeHandle(record);
        stream = std::make_shared<DataStreamGev>(handle, 0);
        ASSERT_EQ(stream->Open(), 0);
    }
    void TearDown() override
    {
        // Stream and register space hold each other until the stream is closed.
        stream->Close();
        stream.reset();
        HAL_GigEFreeCamera(handle);
        // The resend settings of the test interface go back to the defaults.
        HALGigEPktResendInfo defaults;
        GigEHal_SetPacketResendInfo(*record, &defaults);
    }
    int32_t Read(uint64_t address, void* out, size_t* size) { return stream->ReadPort(address, out, size); }
    int32_t Write(uint64_t address, const void* in, size_t size) { return stream->WritePort(address, in, &size); }
    uint64_t Read64(uint64_t address)
    {
        uint64_t v = 0;
        size_t size = 8;
        EXPECT_EQ(Read(address, &v, &size), 0) << address;
        return v;
    }
    int32_t Write64(uint64_t address, uint64_t v, size_t size = 8) { return Write(address, &v, size); }
    int32_t Write32(uint64_t address, uint32_t v, size_t size = 4) { return Write(address, &v, size); }

    tess::platform::sim::SimPlatform sim;
    tess::platform::sim::SimPlatform::Installed installed{sim};
    tess::platform::MemoryStatus memory;
    GigECameraPtr record;
    uint64_t handle = 0;
    std::shared_ptr<DataStreamGev> stream;
};

struct DeclaredRegister {
    std::string kind;
    std::string name;
    uint64_t address;
    size_t length;
    std::string access;
};

// The register nodes of the description, and every node name with the names it refers to.
void ParseDescription(const std::string& text, std::vector<DeclaredRegister>* registers,
                      std::set<std::string>* names, std::set<std::string>* references, pt::ptree* root)
{
    std::istringstream in(text);
    pt::ptree tree;
    pt::read_xml(in, tree, pt::xml_parser::no_comments);
    *root = tree.get_child("RegisterDescription");
    for (const auto& node : *root) {
        if (node.first == "<xmlattr>")
            continue;
        const std::string name = node.second.get<std::string>("<xmlattr>.Name");
        EXPECT_TRUE(names->insert(name).second) << "node declared twice: " << name;
        for (const auto& child : node.second) {
            if (child.first == "pValue" || child.first == "pFeature" || child.first == "pPort")
                references->insert(child.second.data());
        }
        if (node.first == "IntReg" || node.first == "StringReg" || node.first == "MaskedIntReg" ||
            node.first == "FloatReg" || node.first == "Register") {
            DeclaredRegister r;
            r.kind = node.first;
            r.name = name;
            r.address = std::stoull(node.second.get<std::string>("Address"), nullptr, 0);
            r.length = node.second.get<size_t>("Length");
            r.access = node.second.get<std::string>("AccessMode");
            // A GenApi consumer connects the node map to the module's port under this name.
            EXPECT_EQ(node.second.get<std::string>("pPort"), "Device") << name;
            if (node.first == "IntReg") {
                EXPECT_EQ(node.second.get<std::string>("Endianess"), "LittleEndian") << name;
            }
            registers->push_back(r);
        }
    }
}

TEST_F(GevStreamTest, EveryDeclaredRegisterIsAnsweredWithItsLengthAndAccess)
{
    const GenTL::XmlData& xml = stream->GetXmlData();
    ASSERT_NE(xml.GetDirectory(), GenTL::XmlData::kPathNotFound) << "the description travels beside the test";
    EXPECT_EQ(xml.GetFileName(), kXmlName);
    // The port serves the same text.
    std::vector<char> served(xml.GetXmlText().size() + 1);
    size_t size = served.size();
    ASSERT_EQ(Read(GenTL::XmlData::kXmlAddress, served.data(), &size), 0);
    EXPECT_EQ(std::string(served.data()), xml.GetXmlText());

    std::vector<DeclaredRegister> registers;
    std::set<std::string> names, references;
    pt::ptree root;
    ParseDescription(xml.GetXmlText(), &registers, &names, &references, &root);
    EXPECT_EQ(root.get<std::string>("<xmlattr>.SchemaMajorVersion"), "1");
    EXPECT_EQ(root.get<std::string>("<xmlattr>.SchemaMinorVersion"), "1");
    EXPECT_TRUE(names.count("Root"));
    for (const auto& r : references)
        EXPECT_TRUE(names.count(r)) << "refers to a node that is not declared: " << r;

    // The description covers the whole space.
    const std::set<uint64_t> served_addresses = {0x0,    0xFA,   0x1000, 0x1008, 0x1010, 0x2000, 0x2008, 0x2010,
                                                 0x3000, 0x4000, 0x4008, 0x4010, 0x4018, 0x4020, 0x4028, 0x4030,
                                                 0x4038, 0x4040, 0x4048, 0x4050, 0x4058, 0x4060, 0x4068, 0x4070,
                                                 0x4078, 0x4080, 0x4088};
    std::set<uint64_t> declared;
    for (const auto& r : registers)
        declared.insert(r.address);
    EXPECT_EQ(declared, served_addresses);

    for (const auto& r : registers) {
        SCOPED_TRACE(r.name);
        std::vector<uint8_t> value(r.length + 8, 0xCC);
        size_t got = r.length;
        ASSERT_EQ(Read(r.address, value.data(), &got), 0);
        if (r.kind == "StringReg") {
            ASSERT_LE(got, r.length) << "a text with its zero inside the register";
            EXPECT_EQ(value[got - 1], 0);
        } else {
            EXPECT_EQ(got, r.length) << "answered with another length than declared";
        }
        // A write of the value read: accepted exactly when the register is writable.
        const int32_t written = Write(r.address, value.data(), r.length);
        if (r.access == "RW")
            EXPECT_EQ(written, 0);
        else
            EXPECT_NE(written, 0);
    }
}

// A camera has up to 512 stream channels; the ID of each, read with the length the description
// declares for it, is answered whole.
TEST_F(GevStreamTest, EveryStreamIdFitsTheDeclaredLength)
{
    std::vector<DeclaredRegister> registers;
    std::set<std::string> names, references;
    pt::ptree root;
    ParseDescription(stream->GetXmlData().GetXmlText(), &registers, &names, &references, &root);
    const auto id = std::find_if(registers.begin(), registers.end(),
                                 [](const DeclaredRegister& r) { return r.name == "StreamID"; });
    ASSERT_NE(id, registers.end());
    for (const uint32_t index : {0u, 9u, 10u, 99u, 100u, 511u}) {
        SCOPED_TRACE(index);
        auto other = std::make_shared<DataStreamGev>(handle, index);
        ASSERT_EQ(other->Open(), 0);
        std::vector<char> text(id->length, 'x');
        size_t size = id->length;
        EXPECT_EQ(other->ReadPort(id->address, text.data(), &size), 0);
        EXPECT_EQ(std::string(text.data(), strnlen(text.data(), text.size())), std::to_string(index));
        other->Close();
    }
}

TEST_F(GevStreamTest, FreshSpaceDefaultsAndTheMemoryBasedBufferCount)
{
    EXPECT_EQ(Read64(0x1000), 10u);
    EXPECT_EQ(Read64(0x1008), 10u);
    EXPECT_EQ(Read64(0x2000), 0u);
    EXPECT_EQ(Read64(0x3000), 0u);
    EXPECT_EQ(Read64(0x2008), 1310u);  // 8 GiB available
    EXPECT_EQ(Read64(0x1010), stream->GetGrabMode());
    EXPECT_EQ(Read64(0x2010), stream->GetBufferCountMode());
    EXPECT_EQ(GenTL::StreamRegisters::BufferCountMaxDefault(4ull << 30), 655u);
    EXPECT_EQ(GenTL::StreamRegisters::BufferCountMaxDefault(1ull << 30), 163u);
    EXPECT_EQ(GenTL::StreamRegisters::BufferCountMaxDefault(6553599), 0u);
    char id[8] = {};
    size_t size = sizeof id;
    ASSERT_EQ(Read(0, id, &size), 0);
    EXPECT_STREQ(id, "0");
    char type[8] = {};
    size = sizeof type;
    ASSERT_EQ(Read(0xFA, type, &size), 0);
    EXPECT_STREQ(type, "GEV");
    EXPECT_EQ(size, 4u);
}

// A stream has a handle per DevOpenDataStream: port reads through one run while another opens
// and closes the stream, which makes and drops its register space. Every read is served by a
// whole space or refused as unopened, never by one being freed.
TEST_F(GevStreamTest, PortReadsWhileAnotherHandleOpensAndClosesTheStream)
{
    std::atomic<bool> done{false};
    std::thread other([&] {
        for (int i = 0; i < 2000; ++i) {
            stream->Close();
            stream->Open();
        }
        done = true;
    });
    int odd = 0;
    while (!done.load()) {
        char type[8] = {};
        size_t size = sizeof type;
        const int32_t r = Read(0xFA, type, &size);
        if (r != 0 && r != -1003)
            ++odd;
        if (r == 0 && std::strcmp(type, "GEV") != 0)
            ++odd;
    }
    other.join();
    EXPECT_EQ(odd, 0);
}

TEST_F(GevStreamTest, SizesAndRefusals)
{
    struct Case {
        const char* what;
        bool write;
        uint64_t address;
        size_t size;
        int32_t expected;
    } cases[] = {
        {"stored, 4 bytes", true, 0x1000, 4, -1013},
        {"grab mode, 7 bytes", true, 0x1010, 7, -1013},
        {"count mode, 4 bytes", true, 0x2010, 4, -1013},
        {"resend enable, 0 bytes", true, 0x4000, 0, -1009},
        {"resend packets, 3 bytes", true, 0x4070, 3, -1009},
        {"resend time-out, 2 bytes", true, 0x4078, 2, -1009},
        {"stream id", true, 0x0, 8, -1009},
        {"stream type", true, 0xFA, 8, -1009},
        {"statistic", true, 0x4008, 8, -1009},
        {"xml text", true, 70000000, 8, -1009},
        {"unknown write", true, 0x5000, 8, -1009},
        {"unknown read", false, 0x5000, 8, -1009},
        {"64-bit statistic, 4 bytes", false, 0x4008, 4, -1013},
        {"32-bit statistic, 4 bytes", false, 0x4028, 4, 0},
        {"stored, 7 bytes", false, 0x1000, 7, -1013},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        uint8_t buffer[16] = {};
        size_t size = c.size;
        const int32_t r = c.write ? stream->WritePort(c.address, buffer, &size) : Read(c.address, buffer, &size);
        EXPECT_EQ(r, c.expected);
    }
    // Grab mode 5 is refused and the mode stays.
    EXPECT_EQ(Write64(0x1010, 5), -1009);
    EXPECT_EQ(Read64(0x1010), 0u);
    EXPECT_EQ(Write64(0x1010, 2), 0);
    EXPECT_EQ(stream->GetGrabMode(), 2u);
    // Null pointers.
    uint64_t v = 0;
    size_t size = 8;
    EXPECT_EQ(Read(0x1000, nullptr, &size), -1009);
    EXPECT_EQ(Read(0x1000, &v, nullptr), -1009);
    EXPECT_EQ(stream->WritePort(0x1000, nullptr, &size), -1009);
    EXPECT_EQ(stream->WritePort(0x1000, &v, nullptr), -1009);
    // The XML text needs room for its terminating zero.
    const size_t length = stream->GetXmlData().GetXmlText().size();
    std::vector<char> text(length + 1);
    size = length;
    EXPECT_EQ(Read(70000000, text.data(), &size), -1009);
    // The message names the address in full.
    GenTL::ClearLastError();
    EXPECT_EQ(Read(0x123456789ull, &v, &size), -1009);
    const auto errors = GenTL::GetLastErrors();
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.back().GetMessage(), "Invalid enum. uint64_t iAddress = 4886718345 Expected range from 0 to 0.");
}

TEST_F(GevStreamTest, StoredValuesLiveUntilTheNextOpen)
{
    EXPECT_EQ(Write64(0x1000, 0x1122334455667788ull), 0);
    EXPECT_EQ(Read64(0x1000), 0x1122334455667788ull);
    EXPECT_EQ(stream->Close(), 0);
    uint64_t v = 0;
    size_t size = 8;
    EXPECT_EQ(Read(0x1000, &v, &size), -1003);  // no register space while closed
    EXPECT_EQ(stream->Close(), 0);
    ASSERT_EQ(stream->Open(), 0);
    EXPECT_EQ(Read64(0x1000), 10u);
    ASSERT_EQ(stream->Open(), 0);  // a second open starts again from the defaults too
    EXPECT_EQ(Read64(0x1000), 10u);
}

TEST_F(GevStreamTest, ResendSettingsBelongToTheHostInterface)
{
    // A second camera reached through the same host interface, and one through another.
    GigECameraPtr sibling = GigEMakeRecord();
    sibling->localAddress = record->localAddress;
    GigECameraPtr stranger = GigEMakeRecord();
    stranger->localAddress.sin_addr.s_addr = htonl(0x0A7C0001);
    const uint64_t hs = GigEMakeHandle(sibling), ho = GigEMakeHandle(stranger);
    {
        auto other = std::make_shared<DataStreamGev>(hs, 0);
        ASSERT_EQ(other->Open(), 0);
        uint8_t off = 0;
        EXPECT_EQ(Write(0x4000, &off, 1), 0);
        EXPECT_EQ(Write32(0x4070, 7), 0);
        EXPECT_EQ(Write32(0x4078, 250), 0);
        EXPECT_EQ(Write32(0x4080, 5), 0);
        uint8_t enabled = 9;
        size_t size = 1;
        EXPECT_EQ(other->ReadPort(0x4000, &enabled, &size), 0);
        EXPECT_EQ(enabled, 0);
        EXPECT_EQ(other->Close(), 0);
    }
    HALGigEPktResendInfo info;
    ASSERT_EQ(HAL_GigEGetPktResendConfig(hs, &info), HAL_OK);
    EXPECT_EQ(info.enabled, 0);
    EXPECT_EQ(info.maxPackets, 7u);
    EXPECT_EQ(info.timeoutMs, 250u);
    EXPECT_EQ(info.staleBlocks, 5u);
    ASSERT_EQ(HAL_GigEGetPktResendConfig(ho, &info), HAL_OK);
    EXPECT_EQ(info.enabled, 1);
    EXPECT_EQ(info.staleBlocks, 2u);
    HAL_GigEFreeCamera(hs);
    HAL_GigEFreeCamera(ho);
}

TEST_F(GevStreamTest, StreamIdentityCallbackAndOwnership)
{
    auto second = std::make_shared<DataStreamGev>(handle, 1);
    EXPECT_STREQ(second->GetID(), "1");
    EXPECT_EQ(second->GetStreamIndex(), 1u);
    EXPECT_TRUE(second->IsChunkDataBigEndian());
    EXPECT_EQ(second->GetCallbackCount(), 0u);
    EXPECT_EQ(DataStreamGev::GevHalBufferCallback(nullptr, nullptr, 0), 0u);
    uint64_t v = 0;
    size_t size = 8;
    EXPECT_EQ(second->ReadPort(0x1000, &v, &size), -1003);  // never opened
    EXPECT_EQ(second->Close(), 0);
    // A stream that no shared pointer owns cannot open.
    DataStreamGev unowned(handle, 2);
    EXPECT_EQ(unowned.Open(), -1021);
    // Without a camera every HAL-held register fails with the handle error.
    auto orphan = std::make_shared<DataStreamGev>(0, 0);
    ASSERT_EQ(orphan->Open(), 0);
    size = 8;
    EXPECT_EQ(orphan->ReadPort(0x4008, &v, &size), -1006);
    uint8_t on = 1;
    size = 1;
    EXPECT_EQ(orphan->WritePort(0x4000, &on, &size), -1006);
    orphan->Close();
}

}  // namespace
