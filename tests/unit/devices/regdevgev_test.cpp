// The device register spaces through the device's own port, their saved settings, and the GigE
// device description checked against the space that serves it.
#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "appdata.h"
#include "fakecamera.h"
#include "gentl/include/TessarineGenTL.h"
#include "gentl/src/gentl/errordata.h"
#include "gentl/src/gentl/regdev.h"
#include "gentl/src/gentl/regdevgev.h"

using namespace GenTL;
using devtest::FakeCamera;
using devtest::MakeCamera;
using devtest::MakeDevice;
using devtest::RecordScript;
using devtest::LastMessage;

namespace {

// Drives a device's register space by address through ReadPort and WritePort, with a fake camera
// behind it. The fixture opens the device before each of its tests and closes it afterwards; tests
// set result fields on the camera to force failures and inspect what it recorded to see which
// writes reached it. Closing the device saves its settings and opening it loads them again, which
// the reopen tests depend on. The final test parses the XML description and compares it with the
// space in both directions: declared registers must answer, and served addresses must be declared.
constexpr const char* kDescription = "SFNC_GenTLDevice_GigE_Version_1_0_0_Schema_1_1.xml";

class GevRegisters : public ::testing::Test {
protected:
    void SetUp() override {
        // Closes whatever an earlier test may have left open, so that GCInitLib starts from a
        // closed library; the result is ignored because there may be nothing to close.
        GCCloseLib();
        ASSERT_EQ(GCInitLib(), GC_ERR_SUCCESS);
        // The folder has to be in place before Open, which reads the stored settings; otherwise
        // values saved by another test could show up here.
        folder = devtest::FreshProductFolder();
        RecordScript::Get().Reset();
        camera = MakeCamera();
        device = MakeDevice(camera);
        ASSERT_EQ(device->Open(DEVICE_ACCESS_CONTROL), 0);
    }
    void TearDown() override {
        device->Close();
        GCCloseLib();
    }

    // Returns the answered bytes as a number in host order, with the unused upper bytes zero. The
    // size may be at most 8, the room in both the array and the value. A register passed on in
    // big-endian order therefore looks swapped on a little-endian host: 1000 arrives as 00 00 03
    // E8 and reads as 0xE8030000.
    uint64_t ReadNumber(uint64_t address, size_t size) {
        uint8_t bytes[8] = {};
        // ReadPort gets a copy because it can change the size it is given, while the memcpy below
        // needs the size asked for.
        size_t s = size;
        EXPECT_EQ(device->ReadPort(address, bytes, &s), 0) << address;
        uint64_t value = 0;
        std::memcpy(&value, bytes, size);
        return value;
    }
    // Offers 256 zeroed bytes and cuts at the first zero, so a text that fills its register still
    // ends properly here. A failed read is recorded without stopping the test.
    std::string ReadText(uint64_t address) {
        char text[256] = {};
        size_t size = sizeof text;
        EXPECT_EQ(device->ReadPort(address, text, &size), 0) << address;
        return text;
    }
    // The size is passed separately from the value so that a test can claim an unusual length: 3
    // to provoke a refusal, or 8 to send the value followed by four zero bytes. It must not exceed
    // 8, the length of the array.
    int32_t WriteWord(uint64_t address, uint32_t value, size_t size = 4) {
        uint8_t bytes[8] = {};
        std::memcpy(bytes, &value, sizeof value);
        return device->WritePort(address, bytes, &size);
    }

    std::string folder;
    // Kept beside the device so that a test can change the camera's behaviour while the device is
    // open on it.
    std::shared_ptr<FakeCamera> camera;
    std::shared_ptr<DeviceGev> device;
};

TEST_F(GevRegisters, ReadsServeIdentityAddressesAndLiveCameraRegisters) {
    EXPECT_EQ(ReadText(0), "40123");
    EXPECT_EQ(ReadNumber(128, 4), 2u) << "GEV";
    EXPECT_EQ(ReadText(256), "Quillory");
    EXPECT_EQ(ReadText(384), "QX-1");
    EXPECT_EQ(ReadText(512), "Quillory QX-1");
    // In GenTL 1 is DEVICE_ACCESS_STATUS_READWRITE, in line with the control access requested in
    // SetUp.
    EXPECT_EQ(ReadNumber(8192, 4), 1u);
    EXPECT_EQ(ReadText(8200), "1.4.2 build 77");
    EXPECT_EQ(ReadText(8264), "KdxLwf.sys : 2.5.17.300");
    EXPECT_EQ(ReadText(8328), "line 3");
    EXPECT_EQ(ReadNumber(8336, 1), 0u);
    EXPECT_EQ(ReadNumber(16384, 4), 0xC0A80A21u);
    EXPECT_EQ(ReadNumber(16392, 4), 0xFFFFFF00u);
    EXPECT_EQ(ReadNumber(16406, 4), 0xC0A80A01u);
    // The six bytes of the MAC address fill the low 48 bits of an 8-byte number; the upper 16 bits
    // stay zero.
    EXPECT_EQ(ReadNumber(16424, 8), 0x0A1B2C3D4E5Full);
    // Camera registers come as the camera sends them: big-endian.
    EXPECT_EQ(ReadNumber(16438, 4), 0xE8030000u) << "1000 on the wire";
    // On the wire 00 02 00 01: major version 2 in the first half and minor version 1 in the
    // second, the values that the description test later extracts with bit masks.
    EXPECT_EQ(ReadNumber(16452, 4), 0x01000200u);
    EXPECT_EQ(ReadNumber(16480, 4), 0x02000000u) << "control held after the open";
    EXPECT_EQ(ReadNumber(16640, 4), 1u) << "converted: the big-endian bit";
    EXPECT_EQ(ReadNumber(16648, 8), 100000u);
    EXPECT_EQ(ReadNumber(16656, 8), 3u);
    EXPECT_EQ(ReadNumber(16664, 4), 4202u);
    EXPECT_EQ(ReadNumber(16680, 4), 576u);
    EXPECT_EQ(ReadNumber(16688, 1), 1u);
    EXPECT_EQ(ReadNumber(16696, 1), 0u);
    EXPECT_EQ(ReadText(16530), "Input.xml");
    EXPECT_EQ(ReadText(16516), "");

    // Refusals.
    char buffer[16];
    size_t size = sizeof buffer;
    // Address 12 lies inside the range the message names, yet no register starts there: addresses
    // are matched exactly, not by range. Reading it and writing it give different codes.
    EXPECT_EQ(device->ReadPort(12, buffer, &size), GC_ERR_ERROR);
    EXPECT_EQ(LastMessage(), "Invalid enum. uint64_t iAddress = 12 Expected range from 0 to 8328.");
    EXPECT_EQ(device->WritePort(12, buffer, &size), GC_ERR_INVALID_ADDRESS);
    EXPECT_EQ(device->ReadPort(0, buffer, nullptr), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(LastMessage(), "Invalid parameter. size_t* piSize is NULL.");
    // A null buffer is an error for a register read and is not taken as a request for the size,
    // unlike in InfoUtils::SetInfoBuffer.
    EXPECT_EQ(device->ReadPort(0, nullptr, &size), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(LastMessage(), "Invalid parameter. void *pBuffer is NULL.");
    EXPECT_EQ(device->WritePort(8192, nullptr, &size), GC_ERR_INVALID_PARAMETER);
    // One byte short of the 4-byte address is refused. The same 3 bytes are enough for the empty
    // text in the next read, which needs just its terminator.
    size = 3;
    EXPECT_EQ(device->ReadPort(16384, buffer, &size), GC_ERR_INVALID_BUFFER);
    EXPECT_EQ(device->ReadPort(16516, buffer, &size), 0) << "the empty text fits";
    // Too few for the nine characters of "Input.xml"; the text is refused rather than cut to fit.
    size = 5;
    EXPECT_EQ(device->ReadPort(16530, buffer, &size), GC_ERR_INVALID_BUFFER);

    // A failed camera read gives its code and names the register.
    struct Failure {
        // The register inside the camera that is made to fail; the address below it is the one in
        // the device's own space whose read depends on it.
        uint32_t cameraAddress;
        uint64_t address;
        std::string message;
    };
    const Failure failures[] = {
        {0x0670, 16438, "Unable to read remote port for GEV Link Speed"},
        {0x0000, 16452, "Error reading remote port for Gev Version"},
        {0x0A00, 16480, "Error reading remote port for Gev CCP"},
        {0x0004, 16640, "Error reading remote port for Device Mode"},
        {0x0088, 8200, "Error reading remote port for DeviceVersion"},
    };
    for (const Failure& f : failures) {
        // Assignment replaces the previous entry, so exactly one camera register fails in each
        // round and the message can be tied to it.
        camera->failing = {f.cameraAddress};
        size = sizeof buffer;
        EXPECT_EQ(device->ReadPort(f.address, buffer, &size), GC_ERR_IO) << f.address;
        EXPECT_EQ(LastMessage(), f.message);
    }
    // A camera without the user-defined name register answers the empty text.
    camera->failing = {0x00E8};
    // With the buffer full of 'x', a zero in the first byte proves that the empty text was written
    // and that the buffer was not just left alone. Unlike the registers in the table, this one
    // turns a failed camera read into success.
    std::memset(buffer, 'x', sizeof buffer);
    size = sizeof buffer;
    EXPECT_EQ(device->ReadPort(8328, buffer, &size), 0);
    EXPECT_EQ(buffer[0], '\0');
    camera->failing.clear();
}

TEST_F(GevRegisters, WritesStoreSettingsAndReachTheCamera) {
    // The multicast-receiver switch takes four bytes and answers four.
    EXPECT_EQ(WriteWord(16466, 1, 3), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(LastMessage(), "Invalid parameter. size_t *piSize = 3 Expected value  < 4.");
    // Any nonzero value switches the receiver on: 7 reaches the camera as 1 and reads back as 1.
    EXPECT_EQ(WriteWord(16466, 7), 0);
    EXPECT_EQ(camera->multicastReceiver, 1);
    EXPECT_EQ(ReadNumber(16466, 4), 1u);
    EXPECT_EQ(WriteWord(16466, 0), 0);
    EXPECT_EQ(ReadNumber(16466, 4), 0u);
    // This result makes both directions fail, the switch itself and the later query of the mode.
    camera->receiverResult = GC_ERR_INVALID_HANDLE;
    EXPECT_EQ(WriteWord(16466, 1), GC_ERR_INVALID_HANDLE) << "a failed switch is reported";
    size_t size = 4;
    uint32_t word = 0;
    EXPECT_EQ(device->ReadPort(16466, &word, &size), GC_ERR_INVALID_HANDLE);
    EXPECT_EQ(LastMessage(), "Error getting receiver mode");
    camera->receiverResult = 0;

    // An 8-byte write of a stored number keeps its low four bytes.
    const uint8_t eight[8] = {5, 0, 0, 0, 0xAA, 0xBB, 0xCC, 0xDD};
    size = sizeof eight;
    // The low word is 5 and the upper bytes AA BB CC DD are dropped, so the 8-byte read gives 5
    // with zeros above it.
    EXPECT_EQ(device->WritePort(16488, eight, &size), 0);
    EXPECT_EQ(ReadNumber(16488, 8), 5u);
    EXPECT_EQ(WriteWord(16502, 9, 2), GC_ERR_INVALID_PARAMETER);

    // Texts stop at their first zero or at the size.
    const char text[] = "abc def\0tail";
    // Thirteen bytes: seven characters, the embedded zero, "tail" and the closing zero. The stored
    // text ends at the embedded zero although the size reaches further.
    size = sizeof text;
    EXPECT_EQ(device->WritePort(16530, text, &size), 0);
    EXPECT_EQ(ReadText(16530), "abc def");
    // Here the size ends the text: two of the three characters are taken, and no terminator is
    // needed in the input.
    size = 2;
    EXPECT_EQ(device->WritePort(16516, "xyz", &size), 0);
    EXPECT_EQ(ReadText(16516), "xy");

    // Time-out and retry count go to the camera at once.
    EXPECT_EQ(WriteWord(16648, 15000), 0);
    // The camera takes time-out and retry count as a pair, so a write of one sends the current
    // value of the other along: first (15000, 3) with the default count, then (15000, 7) with the
    // time-out just written.
    EXPECT_EQ(camera->timeouts.back(), std::make_pair(15000u, 3u));
    EXPECT_EQ(WriteWord(16656, 7), 0);
    EXPECT_EQ(camera->timeouts.back(), std::make_pair(15000u, 7u));
    camera->timeoutResult = GC_ERR_INVALID_PARAMETER;
    EXPECT_EQ(WriteWord(16656, 8), GC_ERR_INVALID_PARAMETER);
    camera->timeoutResult = 0;

    // The access status register takes eight bytes.
    EXPECT_EQ(WriteWord(8192, DEVICE_ACCESS_STATUS_NOACCESS, 4), GC_ERR_INVALID_BUFFER);
    // Forgets the writes recorded so far, so the empty list below shows that setting the access
    // status changes the device's own state and sends nothing to the camera.
    camera->writes.clear();
    EXPECT_EQ(WriteWord(8192, DEVICE_ACCESS_STATUS_NOACCESS, 8), 0);
    EXPECT_EQ(device->GetDeviceAccessStatus(), DEVICE_ACCESS_STATUS_NOACCESS);
    EXPECT_TRUE(camera->writes.empty());

    // Packet-size discovery on 1 only.
    EXPECT_EQ(WriteWord(16672, 2), 0);
    // The write of 2 succeeded but started no discovery, so the size is still the initial 576; the
    // write of 1 then raises it to 9000.
    EXPECT_EQ(ReadNumber(16680, 4), 576u);
    EXPECT_EQ(WriteWord(16672, 1), 0);
    EXPECT_EQ(ReadNumber(16680, 4), 9000u);
    camera->probeResult = GC_ERR_ERROR;
    EXPECT_EQ(WriteWord(16672, 1), GC_ERR_ERROR);
    EXPECT_EQ(LastMessage(), "Error discovering maximum packet size");
    // A failed discovery keeps the size found last instead of returning to 576.
    EXPECT_EQ(ReadNumber(16680, 4), 9000u);
}

TEST_F(GevRegisters, SettingsSurviveAReopenAndTheSpaceClosedLastWins) {
    EXPECT_EQ(WriteWord(16488, 7), 0);
    EXPECT_EQ(WriteWord(16648, 15000), 0) << "applied now, not kept below 20001";
    const char text[] = "a b";
    size_t size = sizeof text;
    EXPECT_EQ(device->WritePort(16516, text, &size), 0);
    // The file is written by the close, so it can be looked for only from here on.
    ASSERT_EQ(device->Close(), 0);
    std::ifstream file(folder + "/GenTLGevReg.ini");
    ASSERT_TRUE(file.good()) << "the closed space saved its settings";

    ASSERT_EQ(device->Open(DEVICE_ACCESS_CONTROL), 0);
    EXPECT_EQ(ReadNumber(16488, 8), 7u);
    // The 15000 written above was not saved, so the default comes back, while the 7 and the text
    // beside it were loaded from the file.
    EXPECT_EQ(ReadNumber(16648, 8), 100000u);
    EXPECT_EQ(ReadText(16516), "a b");

    // Two open devices: each works on its own copy; the one closed last writes the file.
    auto other = MakeDevice(MakeCamera());
    ASSERT_EQ(other->Open(DEVICE_ACCESS_CONTROL), 0);
    uint32_t value = 11;
    size = 4;
    ASSERT_EQ(other->WritePort(16488, &value, &size), 0);
    // The other space now holds 11, but this one still shows the 7 it loaded at its own open.
    EXPECT_EQ(ReadNumber(16488, 8), 7u);
    // This space holds 12 and closes first; the other then closes with 11 and overwrites the saved
    // value. The reopened device therefore reads 11, although 12 was the later write.
    ASSERT_EQ(WriteWord(16488, 12), 0);
    ASSERT_EQ(device->Close(), 0);
    ASSERT_EQ(other->Close(), 0);
    ASSERT_EQ(device->Open(DEVICE_ACCESS_CONTROL), 0);
    EXPECT_EQ(ReadNumber(16488, 8), 11u);
}

// A GenApi consumer reads and writes a text register with exactly its declared length, and a text
// that fills it has no terminator: it reads back at that length, also after a reopen.
TEST_F(GevRegisters, TextSettingsOfTheirFullDeclaredLengthReadBack) {
    // The lengths equal the gaps to the next registers: 16530 - 16516 = 14 and 16640 - 16530 =
    // 110. A full text leaves no room for a terminator.
    for (const auto& text : {std::make_pair(uint64_t{16516}, std::string(14, 'u')),
                             std::make_pair(uint64_t{16530}, std::string(110, 'v'))}) {
        SCOPED_TRACE(text.first);
        size_t size = text.second.size();
        ASSERT_EQ(device->WritePort(text.first, text.second.data(), &size), 0);
        // The first round reads from the space that took the write; the close and open at the end
        // of the loop make the second round read what was saved.
        for (int reopened = 0; reopened < 2; ++reopened) {
            std::string read(text.second.size(), '\0');
            size = read.size();
            EXPECT_EQ(device->ReadPort(text.first, &read[0], &size), 0);
            EXPECT_EQ(read, text.second);
            EXPECT_EQ(size, text.second.size());
            // One byte less than the text is refused, so the text's own length is the smallest
            // size accepted, without room for a zero.
            size = read.size() - 1;
            EXPECT_EQ(device->ReadPort(text.first, &read[0], &size), GC_ERR_INVALID_BUFFER);
            EXPECT_EQ(ReadText(text.first), text.second) << "a larger read gets the zero as well";
            ASSERT_EQ(device->Close(), 0);
            ASSERT_EQ(device->Open(DEVICE_ACCESS_CONTROL), 0);
        }
    }
}

TEST_F(GevRegisters, TheDescriptionIsServedAtItsAddress) {
    // Binary mode keeps line ends as they are, so the text has the same bytes and the same length
    // as the file on disk.
    std::ifstream file(std::string(TESS_XML_DIR) + "/" + kDescription, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(text.empty());
    // One byte longer than the file and filled with 'x', so the final zero compared below must
    // have come from the read.
    std::string served(text.size() + 1, 'x');
    size_t size = text.size();
    // The size must include the closing zero; the bare length of the file is refused, here with
    // GC_ERR_INVALID_PARAMETER where the short texts above gave GC_ERR_INVALID_BUFFER.
    EXPECT_EQ(device->ReadPort(70000000, &served[0], &size), GC_ERR_INVALID_PARAMETER);
    size = text.size() + 1;
    ASSERT_EQ(device->ReadPort(70000000, &served[0], &size), 0);
    EXPECT_EQ(served, text + '\0');

    // The port URL names the address and the size to read.
    char url[64];
    size = sizeof url;
    ASSERT_EQ(device->GetPortURL(url, &size), 0);
    std::ostringstream expected;
    // Both numbers are hexadecimal without a prefix: 42c1d80 is 70000000, the address read above,
    // and the size counts the closing zero.
    expected << "local:KDX_GenTL.xml;42c1d80;" << std::hex << text.size() + 1;
    EXPECT_EQ(std::string(url), expected.str());
}

// A register space over a device whose description was not found.
struct PlainDevRegisters : DevRegisters {
    // Sets the inherited device_ directly, so the common register code can be run without a GigE
    // space on top of it.
    explicit PlainDevRegisters(std::shared_ptr<Device> device) { device_ = std::move(device); }
};

TEST(DevRegisters, AMissingDescriptionIsReportedByName) {
    auto device = std::make_shared<devtest::FakeDevice>();
    // Naming a description that does not exist raises nothing here; the read below is where it is
    // reported.
    device->SetXml(XmlData("NoSuchDescription_Version_1_0_0_Schema_1_1.xml"));
    PlainDevRegisters registers(device);
    char buffer[4];
    size_t size = sizeof buffer;
    EXPECT_EQ(registers.Read(70000000, buffer, &size), GC_ERR_NO_DATA);
    EXPECT_EQ(LastMessage(), "NoSuchDescription_Version_1_0_0_Schema_1_1.xml file path not found");
    EXPECT_EQ(TLTypeFromString("U3V"), 8u);
    EXPECT_EQ(TLTypeFromString("Custom"), 1u);
    EXPECT_EQ(TLTypeFromString("PCI"), 10u);
    // Names are matched with their case: "gev" is unknown and gives 0, while the GigE device's
    // type register answers 2.
    EXPECT_EQ(TLTypeFromString("gev"), 0u);
}

// ---- The description against the space ---------------------------------------------------------

using boost::property_tree::ptree;

// One register node of the description, holding what is needed to read, decode and write it. The
// bit positions stay at -1 for nodes that declare none; Decode uses them for MaskedIntReg alone.
struct DeclaredRegister {
    std::string name, kind, access, endianness;
    uint64_t address = 0;
    size_t length = 0;
    int lsb = -1, msb = -1;
};

// The value a register must show for the fixture's camera, decoded as the description says.
const std::map<std::string, std::string>& ExpectedValues() {
    // Keyed by node name, with numbers as decimal text because Decode returns them that way:
    // 0xC0A80A21 stands here as 3232238113. A readable register without an entry fails the test,
    // so a register added to the description needs a line here too.
    static const std::map<std::string, std::string> values = {
        {"DeviceIDReg", "40123"},
        {"DeviceVendorNameReg", "Quillory"},
        {"DeviceModelNameReg", "QX-1"},
        {"DeviceTypeReg", "2"},
        {"DeviceDisplayNameReg", "Quillory QX-1"},
        {"DeviceAccessStatusReg", "1"},
        {"DeviceVersionReg", "1.4.2 build 77"},
        {"DeviceDriverVersionReg", "KdxLwf.sys : 2.5.17.300"},
        {"DeviceUserIDReg", "line 3"},
        {"DeviceUpdaterModeReg", "0"},
        {"GevDeviceIPAddressReg", std::to_string(0xC0A80A21u)},
        {"GevDeviceSubnetMaskReg", std::to_string(0xFFFFFF00u)},
        {"GevDeviceGatewayReg", std::to_string(0xC0A80A01u)},
        {"GevDeviceMACAddressReg", std::to_string(0x0A1B2C3D4E5Full)},
        {"GevDeviceLinkSpeedReg", "1000"},
        {"GevVersionMajorReg", "2"},
        {"GevVersionMinorReg", "1"},
        {"GevDeviceIsMulticastReceiverReg", "0"},
        {"GevCCPReg", "2"},
        {"GevDeviceModeIsBigEndianReg", "1"},
        {"GevDeviceControlPortReg", "4202"},
        {"GevDeviceMaximumPacketSizeReg", "576"},
        {"GevDeviceLinkSpeedSupportedReg", "1"},
        {"GevDeviceIsWrongSubnetReg", "0"},
        {"LinkCommandTimeoutReg", "100000"},
        {"LinkCommandRetryCountReg", "3"},
        {"DeviceUserValue0Reg", "0"},
        {"DeviceUserValue1Reg", "0"},
        {"DeviceUserText0Reg", ""},
        {"DeviceUserText1Reg", "Input.xml"},
    };
    return values;
}

// Turns the raw bytes of a register into the text used in ExpectedValues: strings up to their
// first zero, numbers in decimal after the declared byte order and bit range are applied.
std::string Decode(const DeclaredRegister& r, const uint8_t* bytes) {
    if (r.kind == "StringReg") {
        // The length bounds the search, since a text that fills its register has no zero.
        return std::string(reinterpret_cast<const char*>(bytes), strnlen(reinterpret_cast<const char*>(bytes),
                                                                         r.length));
    }
    uint64_t value = 0;
    for (size_t i = 0; i < r.length; ++i) {
        // Takes the most significant byte first: from the front in a big-endian register, from the
        // back otherwise. Both 00 00 03 E8 as big-endian and E8 03 00 00 as little-endian give
        // 1000.
        const size_t index = r.endianness == "BigEndian" ? i : r.length - 1 - i;
        value = (value << 8) | bytes[index];
    }
    if (r.kind == "MaskedIntReg") {
        // Bits count from the most significant end in a big-endian register.
        const int bits = static_cast<int>(r.length * 8);
        // Converts the declared positions to shifts from the least significant bit. For the 32-bit
        // big-endian value 0x00020001, LSB 31 and MSB 16 give low 0 and high 15, hence 1; LSB 15
        // and MSB 0 give low 16 and high 31, hence 2.
        const int low = r.endianness == "BigEndian" ? bits - 1 - r.lsb : r.lsb;
        const int high = r.endianness == "BigEndian" ? bits - 1 - r.msb : r.msb;
        // The mask has high - low + 1 ones. The field must be narrower than 64 bits, because
        // shifting a 64-bit value by 64 is undefined.
        value = (value >> low) & ((uint64_t{1} << (high - low + 1)) - 1);
    }
    return std::to_string(value);
}

// Collects all nodes first, then checks references, then reads and writes each register. A
// register is read before zeros are written to it, since the write may replace the value the map
// expects.
TEST_F(GevRegisters, EveryDeclaredRegisterIsAnsweredWithItsDeclaredLengthAndValue) {
    ptree tree;
    boost::property_tree::read_xml(std::string(TESS_XML_DIR) + "/" + kDescription, tree);
    const ptree& root = tree.get_child("RegisterDescription");
    EXPECT_EQ(root.get<std::string>("<xmlattr>.SchemaMajorVersion"), "1");
    EXPECT_EQ(root.get<std::string>("<xmlattr>.SchemaMinorVersion"), "1");
    EXPECT_EQ(root.get<std::string>("<xmlattr>.xmlns"), "http://www.genicam.org/GenApi/Version_1_1");

    std::set<std::string> names;
    std::vector<std::string> references;
    std::vector<DeclaredRegister> registers;
    for (const auto& node : root) {
        // Property trees list attributes and comments among the children; these have no Name, and
        // asking for it would throw.
        if (node.first == "<xmlattr>" || node.first == "<xmlcomment>") {
            continue;
        }
        const std::string name = node.second.get<std::string>("<xmlattr>.Name");
        EXPECT_TRUE(names.insert(name).second) << "two nodes named " << name;
        for (const auto& child : node.second) {
            if (child.first == "pFeature" || child.first == "pValue" || child.first == "pPort") {
                // Only collected here and resolved after the loop, because a node may refer to one
                // that is defined further down.
                references.push_back(child.second.data());
            }
        }
        if (node.first == "IntReg" || node.first == "MaskedIntReg" || node.first == "StringReg") {
            DeclaredRegister r;
            r.name = name;
            r.kind = node.first;
            // Base 0 lets the prefix decide, so the address may be written in decimal or as 0x
            // hexadecimal.
            r.address = std::stoull(node.second.get<std::string>("Address"), nullptr, 0);
            r.length = node.second.get<size_t>("Length");
            r.access = node.second.get<std::string>("AccessMode");
            // A node without this element gets the empty text, which Decode treats as
            // little-endian.
            r.endianness = node.second.get<std::string>("Endianess", "");
            r.lsb = node.second.get<int>("LSB", -1);
            r.msb = node.second.get<int>("MSB", -1);
            EXPECT_EQ(node.second.get<std::string>("pPort"), "Device") << name;
            registers.push_back(r);
        }
    }
    for (const std::string& reference : references) {
        EXPECT_EQ(names.count(reference), 1u) << "undefined node " << reference;
    }

    // A set, because several nodes can share one address, as bit fields of the same register do.
    std::set<uint64_t> declared;
    for (const DeclaredRegister& r : registers) {
        SCOPED_TRACE(r.name);
        declared.insert(r.address);
        if (r.access != "WO") {
            std::vector<uint8_t> bytes(r.length, 0);
            size_t size = r.length;
            ASSERT_EQ(device->ReadPort(r.address, bytes.data(), &size), 0);
            if (r.kind == "StringReg") {
                // A text may be answered with fewer bytes than declared, as the size comes back as
                // what it really needs.
                EXPECT_LE(size, r.length);
            } else {
                EXPECT_EQ(size, r.length) << "a number is answered in all its bytes";
            }
            const auto expected = ExpectedValues().find(r.name);
            // Stops the test before the next line would dereference the end iterator.
            ASSERT_NE(expected, ExpectedValues().end()) << "no expected value for " << r.name;
            EXPECT_EQ(Decode(r, bytes.data()), expected->second);
        }
        if (r.access != "RO") {
            // What counts is that the declared length is accepted for writing; the effect of the
            // zeros is not examined.
            std::vector<uint8_t> zeros(r.length, 0);
            size_t size = r.length;
            EXPECT_EQ(device->WritePort(r.address, zeros.data(), &size), 0);
        }
    }

    // Every address the space serves is described.
    const uint64_t served[] = {0,     128,   256,   384,   512,   8192,  8200,  8264,  8328,  8336,
                               16384, 16392, 16406, 16424, 16438, 16452, 16466, 16480, 16488, 16502,
                               16516, 16530, 16640, 16648, 16656, 16664, 16672, 16680, 16688, 16696};
    // The opposite direction: a register served but missing from the description is found only
    // through this list, so a new address in the space has to be added to it by hand.
    for (uint64_t address : served) {
        EXPECT_EQ(declared.count(address), 1u) << "address " << address << " is not described";
    }
}

}  // namespace
