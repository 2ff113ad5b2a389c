// tess-grab's parts that need no producer: "Local:" URLs, zipped descriptions (archives written by
// Python's zipfile, an independent writer), the way features lead to their registers, bit fields
// included, and the count of lost frames from the ids of the frames that came.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tools/grab/LostFrames.h"
#include "tools/grab/NodeMap.h"

namespace {

using grab::Failure;
using grab::NodeMap;
using grab::Register;

std::string Fixture(const char* name)
{
    std::ifstream in(std::string(TESS_GRAB_FIXTURES) + "/" + name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(LocalUrl, SplitsFileAddressAndLengthAndRefusesTheRest)
{
    struct Case {
        const char* url;
        bool ok;
        const char* file;
        uint64_t address, length;
    };
    const Case cases[] = {
        {"Local:TessGigESim.xml;100000;1F2A", true, "TessGigESim.xml", 0x100000, 0x1F2A},
        {"local:KDX_GenTL.xml;42c1d80;1a3b", true, "KDX_GenTL.xml", 0x42C1D80, 0x1A3B},
        {"LOCAL:cam.zip;0x8000;400", true, "cam.zip", 0x8000, 0x400},
        {"Local:cam.xml;8000;400?SchemaVersion=1.1.0", true, "cam.xml", 0x8000, 0x400},
        {"File:///opt/cam.xml", false, "", 0, 0},
        {"http://example.invalid/cam.xml", false, "", 0, 0},
        {"Local:cam.xml;8000", false, "", 0, 0},
        {"Local:cam.xml;zz;400", false, "", 0, 0},
        {"Local:cam.xml;8000;", false, "", 0, 0},
        {"Local:cam.xml;8000;11112222333344445", false, "", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        grab::LocalUrl u;
        ASSERT_EQ(grab::ParseLocalUrl(c.url, &u), c.ok);
        if (!c.ok)
            continue;
        EXPECT_EQ(u.file, c.file);
        EXPECT_EQ(u.address, c.address);
        EXPECT_EQ(u.length, c.length);
    }
}

TEST(ZippedDescription, DeflatedAndStoredArchivesGiveTheirFileAndDamagedOnesAreRefused)
{
    const std::string expected = Fixture("described.xml");
    ASSERT_GT(expected.size(), 1000u);
    for (const char* name : {"deflated.zip", "stored.zip"}) {
        SCOPED_TRACE(name);
        const std::string zip = Fixture(name);
        ASSERT_FALSE(zip.empty());
        EXPECT_EQ(grab::FirstFileOfZip(zip), expected);
        // Cut before the end of its directory record (the last 22 bytes before the 24-byte comment),
        // the archive loses its directory or its data: refused, never read past.
        for (const size_t keep : {size_t{0}, size_t{21}, zip.size() / 2, zip.size() - 24 - 1})
            EXPECT_THROW(grab::FirstFileOfZip(zip.substr(0, keep)), Failure) << keep;
    }
    std::string damaged = Fixture("deflated.zip");
    damaged[60] = static_cast<char>(~damaged[60]);  // inside the deflate stream
    EXPECT_THROW(grab::FirstFileOfZip(damaged), Failure);
}

const char kDescription[] = R"(<?xml version="1.0"?>
<RegisterDescription ModelName="M" VendorName="V">
  <Integer Name="Width"><pValue>WidthReg</pValue></Integer>
  <IntReg Name="WidthReg"><Address>0xA000</Address><Length>4</Length><Endianess>BigEndian</Endianess></IntReg>
  <Integer Name="PacketSize"><pValue>PacketSizeReg</pValue></Integer>
  <MaskedIntReg Name="PacketSizeReg"><Address>0x0D04</Address><Length>4</Length>
    <LSB>31</LSB><MSB>16</MSB><Endianess>BigEndian</Endianess></MaskedIntReg>
  <Boolean Name="FireTest"><pValue>FireTestReg</pValue></Boolean>
  <MaskedIntReg Name="FireTestReg"><Address>0x0D04</Address><Length>4</Length>
    <Bit>0</Bit><Endianess>BigEndian</Endianess></MaskedIntReg>
  <MaskedIntReg Name="LittleField"><Address>0x40</Address><Length>2</Length><LSB>8</LSB><MSB>15</MSB></MaskedIntReg>
  <Group Comment="nested">
    <Command Name="Start"><pValue>StartReg</pValue><CommandValue>0x5</CommandValue></Command>
    <IntReg Name="StartReg"><Address>0x10</Address><Address>0x2</Address><Length>8</Length></IntReg>
  </Group>
  <IntReg Name="Computed"><pAddress>Width</pAddress><Length>4</Length></IntReg>
  <IntSwissKnife Name="Formula"><Formula>1</Formula></IntSwissKnife>
  <Integer Name="ViaFormula"><pValue>Formula</pValue></Integer>
  <Integer Name="Constant"><Value>3</Value></Integer>
  <Integer Name="LoopA"><pValue>LoopB</pValue></Integer>
  <Integer Name="LoopB"><pValue>LoopA</pValue></Integer>
  <IntReg Name="TooLong"><Address>0</Address><Length>16</Length></IntReg>
  <MaskedIntReg Name="OutsideBits"><Address>0</Address><Length>4</Length><LSB>32</LSB><MSB>40</MSB></MaskedIntReg>
  <IntReg Name="NoAddress"><Length>4</Length></IntReg>
</RegisterDescription>
)";

TEST(Features, LeadToTheirRegisterAndBitField)
{
    const NodeMap map(kDescription, "test");
    struct Case {
        const char* feature;
        uint64_t address;
        size_t length;
        bool bigEndian;
        unsigned shift, bits;
    };
    const Case cases[] = {
        {"Width", 0xA000, 4, true, 0, 64},
        {"WidthReg", 0xA000, 4, true, 0, 64},
        // Big-endian bit numbers count from the most significant bit: 16..31 are the low half.
        {"PacketSize", 0x0D04, 4, true, 0, 16},
        {"FireTest", 0x0D04, 4, true, 31, 1},
        // Little-endian (the default) bit numbers count from the least significant bit.
        {"LittleField", 0x40, 2, false, 8, 8},
        // Inside a Group; the Address elements add up.
        {"Start", 0x12, 8, false, 0, 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.feature);
        ASSERT_TRUE(map.Has(c.feature));
        const Register r = map.Resolve(c.feature);
        EXPECT_EQ(r.address, c.address);
        EXPECT_EQ(r.length, c.length);
        EXPECT_EQ(r.bigEndian, c.bigEndian);
        EXPECT_EQ(r.shift, c.shift);
        EXPECT_EQ(r.bits, c.bits);
    }
}

TEST(Features, ThatThisReaderCannotFollowAreRefusedByName)
{
    const NodeMap map(kDescription, "test");
    for (const char* feature : {"Missing", "Computed", "ViaFormula", "Formula", "Constant", "LoopA", "TooLong",
                                "OutsideBits", "NoAddress"}) {
        SCOPED_TRACE(feature);
        try {
            map.Resolve(feature);
            ADD_FAILURE() << "resolved";
        } catch (const Failure& f) {
            EXPECT_NE(std::string(f.what()).find(feature), std::string::npos) << f.what();
        }
    }
    // A description without a port reads and writes nothing.
    EXPECT_THROW(map.Read("Width"), Failure);
    EXPECT_THROW(map.Write("Width", 1), Failure);
    EXPECT_THROW(map.Execute("Width"), Failure) << "not a Command";
    EXPECT_THROW(NodeMap("<NotADescription/>", "test"), Failure);
    EXPECT_THROW(NodeMap("<RegisterDescription>", "test"), Failure);
}

TEST(LostFrames, AreTheIdsSkippedThatNeverCameAcrossTheWrap)
{
    struct Case {
        const char* name;
        std::vector<uint64_t> ids;
        uint64_t lost;
    };
    const Case cases[] = {
        {"InOrder", {1, 2, 3, 4}, 0},
        {"OneSkipped", {1, 2, 4, 5}, 1},
        {"ThreeSkipped", {7, 11}, 3},
        {"AcrossTheWrap", {65533, 65534, 65535, 1, 2}, 0},
        {"ZeroIsNoBlockId", {65535, 2}, 1},
        {"SkippedAtTheWrap", {65534, 1}, 1},
        // A frame completed late by resent packets comes after the ones behind it: not lost.
        {"LateFrame", {10, 12, 13, 11, 14}, 0},
        {"LateAcrossTheWrap", {65534, 1, 65535, 2}, 0},
        {"Repeated", {5, 5, 6}, 0},
        {"WideIds", {70000, 70001, 70003}, 1},
        {"WideLate", {70000, 70002, 70001}, 0},
        // A jump past what is kept one by one still counts every skipped id.
        {"HugeJump", {100000, 100000 + 10001}, 10000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        grab::LostFrames lost;
        for (const uint64_t id : c.ids)
            lost.Add(id);
        EXPECT_EQ(lost.Count(), c.lost);
    }
}

}  // namespace
