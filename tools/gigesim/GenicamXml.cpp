/*
 * Generates the GenICam XML text in which a client looks up the camera's features, their types and
 * limits, and the register addresses behind them. The node helpers append their elements to one
 * shared string stream, and BuildGenicamXml calls them in turn between the category tree and the
 * closing port node. Nodes refer to each other by name alone, so a numeric feature reaches its
 * value through a register node whose name must match exactly. Nothing here checks those
 * references, so a misspelt one shows up only when a client loads the text.
 */
#include "tools/gigesim/GenicamXml.h"

#include <cstdio>
#include <sstream>
#include <string>

#include "tools/gigesim/Registers.h"

namespace tess::gigesim {
namespace {

// Four digits is the minimum width, not a limit: 0xA00 becomes "0x0A00", while a full 32-bit value
// keeps all eight digits. The longest result, "0x" plus eight digits and the terminator, takes 11
// of the 16 bytes.
std::string Hex(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%04X", v);
    return b;
}

// Works byte by byte, which leaves multi-byte UTF-8 characters intact because none of their bytes
// equals one of the replaced ASCII characters. An apostrophe passes unchanged, so the result
// belongs in text or in a double-quoted attribute.
std::string Escaped(const std::string& s) {
    std::string o;
    for (char c : s) {
        switch (c) {
            case '&': o += "&amp;"; break;
            case '<': o += "&lt;"; break;
            case '>': o += "&gt;"; break;
            case '"': o += "&quot;"; break;
            default: o += c;
        }
    }
    return o;
}

// Emits the raw register node that a feature's pValue names. NoCache makes the client read the
// camera again each time, which matters for values that change without a client write, such as the
// acquisition status. The length is in bytes, and the byte order matches the big-endian order of
// GVCP.
void IntReg(std::ostringstream& x, const char* name, uint32_t address, int length, const char* access) {
    x << "  <IntReg Name=\"" << name << "\">\n"
      << "    <Address>" << Hex(address) << "</Address>\n"
      << "    <Length>" << length << "</Length>\n"
      << "    <AccessMode>" << access << "</AccessMode>\n"
      << "    <pPort>Device</pPort>\n"
      << "    <Cachable>NoCache</Cachable>\n"
      << "    <Sign>Unsigned</Sign>\n"
      << "    <Endianess>BigEndian</Endianess>\n"
      << "  </IntReg>\n";
}

// Unlike the numeric features, a string needs no separate register node: this node is both the
// feature and its register. The length is the fixed width of the text field in bytes.
void StringReg(std::ostringstream& x, const char* name, uint32_t address, int length, const char* access) {
    x << "  <StringReg Name=\"" << name << "\" NameSpace=\"Standard\">\n"
      << "    <Address>" << Hex(address) << "</Address>\n"
      << "    <Length>" << length << "</Length>\n"
      << "    <AccessMode>" << access << "</AccessMode>\n"
      << "    <pPort>Device</pPort>\n"
      << "  </StringReg>\n";
}

// An Integer feature over a register node; `limits` holds its Min/Max/Inc elements, if any.
void Integer(std::ostringstream& x, const char* name, const char* reg, const std::string& limits = "") {
    // The feature carries no address or access mode of its own; both come from the register node
    // named in pValue, which the caller has to emit as well.
    x << "  <Integer Name=\"" << name << "\" NameSpace=\"Standard\">\n"
      << "    <pValue>" << reg << "</pValue>\n";
    // The limits are inserted as markup without escaping, so callers must pass complete,
    // well-formed elements.
    if (!limits.empty()) x << "    " << limits << "\n";
    x << "  </Integer>\n";
}

// The on and off values are compared with what the register node delivers. A masked single-bit
// node delivers 0 or 1 whatever the bit's position, so this also fits the flags in SCPS.
void Boolean(std::ostringstream& x, const char* name, const char* reg) {
    x << "  <Boolean Name=\"" << name << "\" NameSpace=\"Standard\">\n"
      << "    <pValue>" << reg << "</pValue>\n"
      << "    <OnValue>1</OnValue>\n"
      << "    <OffValue>0</OffValue>\n"
      << "  </Boolean>\n";
}

// A field of stream channel 0's packet size register (SCPS); bits counted from the most
// significant one, as the register is big-endian.
void StreamChannelField(std::ostringstream& x, const char* name, int lsb, int msb) {
    // All fields made here share one address and differ only in their bit range. With bit 0 as the
    // most significant, a register value of 0x400005DC has bit 1 set (do not fragment) and 0x05DC,
    // or 1500, in bits 16 to 31 (packet size). Access has to be RW because the client changes one
    // field by reading the word, replacing those bits and writing it back.
    x << "  <MaskedIntReg Name=\"" << name << "\">\n"
      << "    <Address>" << Hex(reg::kStreamBase + reg::kScps) << "</Address>\n"
      << "    <Length>4</Length>\n"
      << "    <AccessMode>RW</AccessMode>\n"
      << "    <pPort>Device</pPort>\n"
      << "    <Cachable>NoCache</Cachable>\n"
      << "    <LSB>" << lsb << "</LSB>\n"
      << "    <MSB>" << msb << "</MSB>\n"
      << "    <Sign>Unsigned</Sign>\n"
      << "    <Endianess>BigEndian</Endianess>\n"
      << "  </MaskedIntReg>\n";
}

// Emits the feature and its register together, so callers must not add an IntReg for the same
// name. Executing the command writes 1 to a register that cannot be read back.
void Command(std::ostringstream& x, const char* name, const char* reg, uint32_t address) {
    x << "  <Command Name=\"" << name << "\" NameSpace=\"Standard\">\n"
      << "    <pValue>" << reg << "</pValue>\n"
      << "    <CommandValue>1</CommandValue>\n"
      << "  </Command>\n";
    IntReg(x, reg, address, 4, "WO");
}

}  // namespace

// The configuration is ignored, so the name stays the same for every camera even where the XML
// text differs.
std::string GenicamXmlFileName(const CameraConfig&) { return "TessGigESim.xml"; }

// Only the model, the manufacturer and the packet size limits come from the configuration; the
// rest is fixed text and register constants. Equal settings therefore give identical text.
std::string BuildGenicamXml(const CameraConfig& cfg) {
    std::ostringstream x;
    // Model and manufacturer are free text placed inside attributes, so they go through Escaped; a
    // quote or ampersand in either would otherwise break the whole document.
    x << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      << "<RegisterDescription ModelName=\"" << Escaped(cfg.model) << "\" VendorName=\"" << Escaped(cfg.manufacturer)
      << "\" ToolTip=\"Simulated GigE Vision camera\" StandardNameSpace=\"GEV\""
      << " SchemaMajorVersion=\"1\" SchemaMinorVersion=\"1\" SchemaSubMinorVersion=\"0\""
      << " MajorVersion=\"1\" MinorVersion=\"0\" SubMinorVersion=\"0\""
      << " ProductGuid=\"6A1C7F02-3B55-4E0B-9C2A-0D5E8B1F4A10\" VersionGuid=\"B5E0A3D4-71C2-4F86-8E39-2C4D6F7A9B01\""
      << " xmlns=\"http://www.genicam.org/GenApi/Version_1_1\""
      << " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\""
      << " xsi:schemaLocation=\"http://www.genicam.org/GenApi/Version_1_1"
      << " http://www.genicam.org/GenApi/GenApiSchema_Version_1_1.xsd\">\n";
    // Root is where a client starts browsing, and each pFeature must equal the name of a node
    // emitted further down. Forward references are allowed in GenApi, so the order of the nodes
    // does not matter, but renaming a feature means changing it both here and at its definition.
    x << "  <Category Name=\"Root\" NameSpace=\"Standard\">\n"
      << "    <pFeature>DeviceControl</pFeature>\n"
      << "    <pFeature>ImageFormatControl</pFeature>\n"
      << "    <pFeature>AcquisitionControl</pFeature>\n"
      << "    <pFeature>EventControl</pFeature>\n"
      << "    <pFeature>TransportLayerControl</pFeature>\n"
      << "  </Category>\n"
      << "  <Category Name=\"DeviceControl\" NameSpace=\"Standard\">\n"
      << "    <pFeature>DeviceVendorName</pFeature>\n"
      << "    <pFeature>DeviceModelName</pFeature>\n"
      << "    <pFeature>DeviceVersion</pFeature>\n"
      << "    <pFeature>DeviceSerialNumber</pFeature>\n"
      << "    <pFeature>DeviceUserID</pFeature>\n"
      << "  </Category>\n"
      << "  <Category Name=\"ImageFormatControl\" NameSpace=\"Standard\">\n"
      << "    <pFeature>Width</pFeature>\n"
      << "    <pFeature>Height</pFeature>\n"
      << "    <pFeature>WidthMax</pFeature>\n"
      << "    <pFeature>HeightMax</pFeature>\n"
      << "    <pFeature>PixelFormat</pFeature>\n"
      << "  </Category>\n"
      << "  <Category Name=\"AcquisitionControl\" NameSpace=\"Standard\">\n"
      << "    <pFeature>AcquisitionMode</pFeature>\n"
      << "    <pFeature>AcquisitionStart</pFeature>\n"
      << "    <pFeature>AcquisitionStop</pFeature>\n"
      << "    <pFeature>AcquisitionStatus</pFeature>\n"
      << "  </Category>\n"
      << "  <Category Name=\"EventControl\" NameSpace=\"Standard\">\n"
      << "    <pFeature>TestEventGenerate</pFeature>\n"
      << "  </Category>\n"
      << "  <Category Name=\"TransportLayerControl\" NameSpace=\"Standard\">\n"
      << "    <pFeature>PayloadSize</pFeature>\n"
      << "    <pFeature>TLParamsLocked</pFeature>\n"
      << "    <pFeature>GevSCPSPacketSize</pFeature>\n"
      << "    <pFeature>GevSCPSFireTestPacket</pFeature>\n"
      << "    <pFeature>GevSCPSDoNotFragment</pFeature>\n"
      << "    <pFeature>GevSCPD</pFeature>\n"
      << "    <pFeature>GevTimestampTickFrequency</pFeature>\n"
      << "    <pFeature>GevHeartbeatTimeout</pFeature>\n"
      << "  </Category>\n";

    StringReg(x, "DeviceVendorName", reg::kManufacturer, 32, "RO");
    StringReg(x, "DeviceModelName", reg::kModel, 32, "RO");
    StringReg(x, "DeviceVersion", reg::kDeviceVersion, 32, "RO");
    StringReg(x, "DeviceSerialNumber", reg::kSerial, 16, "RO");
    // The one text feature a client may write; the four above are read-only.
    StringReg(x, "DeviceUserID", reg::kUserName, 16, "RW");

    // The upper limit is a reference (pMax) to the register node of WidthMax, not a number, so the
    // client reads it from the camera. Height works the same way.
    Integer(x, "Width", "WidthReg", "<Min>1</Min><pMax>WidthMaxReg</pMax><Inc>1</Inc>");
    IntReg(x, "WidthReg", reg::kWidth, 4, "RW");
    Integer(x, "Height", "HeightReg", "<Min>1</Min><pMax>HeightMaxReg</pMax><Inc>1</Inc>");
    IntReg(x, "HeightReg", reg::kHeight, 4, "RW");
    Integer(x, "WidthMax", "WidthMaxReg");
    IntReg(x, "WidthMaxReg", reg::kWidthMax, 4, "RO");
    Integer(x, "HeightMax", "HeightMaxReg");
    IntReg(x, "HeightMaxReg", reg::kHeightMax, 4, "RO");
    // Mono8 is the only entry, so a client has no other format to choose although the register is
    // writable.
    x << "  <Enumeration Name=\"PixelFormat\" NameSpace=\"Standard\">\n"
      << "    <EnumEntry Name=\"Mono8\" NameSpace=\"Standard\">\n"
      << "      <Value>" << Hex(kPixelFormatMono8) << "</Value>\n"
      << "    </EnumEntry>\n"
      << "    <pValue>PixelFormatReg</pValue>\n"
      << "  </Enumeration>\n";
    IntReg(x, "PixelFormatReg", reg::kPixelFormat, 4, "RW");

    // Choosing an entry by name makes the client write that entry's value to AcquisitionModeReg;
    // reading maps the value back to the name.
    x << "  <Enumeration Name=\"AcquisitionMode\" NameSpace=\"Standard\">\n"
      << "    <EnumEntry Name=\"SingleFrame\" NameSpace=\"Standard\">\n"
      << "      <Value>" << reg::kAcquisitionSingleFrame << "</Value>\n"
      << "    </EnumEntry>\n"
      << "    <EnumEntry Name=\"Continuous\" NameSpace=\"Standard\">\n"
      << "      <Value>" << reg::kAcquisitionContinuous << "</Value>\n"
      << "    </EnumEntry>\n"
      << "    <pValue>AcquisitionModeReg</pValue>\n"
      << "  </Enumeration>\n";
    IntReg(x, "AcquisitionModeReg", reg::kAcquisitionMode, 4, "RW");
    Command(x, "AcquisitionStart", "AcquisitionStartReg", reg::kAcquisitionStart);
    Command(x, "AcquisitionStop", "AcquisitionStopReg", reg::kAcquisitionStop);
    // Read-only through its register, so a client can poll whether acquisition is running but
    // cannot set it here.
    Boolean(x, "AcquisitionStatus", "AcquisitionStatusReg");
    IntReg(x, "AcquisitionStatusReg", reg::kAcquisitionStatus, 4, "RO");
    Command(x, "TestEventGenerate", "TestEventGenerateReg", reg::kTestEventGenerate);

    Integer(x, "PayloadSize", "PayloadSizeReg");
    IntReg(x, "PayloadSizeReg", reg::kPayloadSize, 4, "RO");
    Integer(x, "TLParamsLocked", "TLParamsLockedReg", "<Min>0</Min><Max>1</Max>");
    IntReg(x, "TLParamsLockedReg", reg::kTLParamsLocked, 4, "RW");
    // These limits are written into the text as numbers, unlike those of Width and Height: a
    // configuration of 576 and 9000 yields a Min of 576 and a Max of 9000. Changing them requires
    // the XML to be built again.
    Integer(x, "GevSCPSPacketSize", "GevSCPSPacketSizeReg",
            "<Min>" + std::to_string(cfg.minPacketSize) + "</Min><Max>" + std::to_string(cfg.maxPacketSize) + "</Max>");
    // Bits 16 to 31 are the low half of the word, mask 0x0000FFFF.
    StreamChannelField(x, "GevSCPSPacketSizeReg", 31, 16);
    Boolean(x, "GevSCPSFireTestPacket", "GevSCPSFireTestPacketReg");
    // Bit 0 is the top bit, mask 0x80000000.
    StreamChannelField(x, "GevSCPSFireTestPacketReg", 0, 0);
    Boolean(x, "GevSCPSDoNotFragment", "GevSCPSDoNotFragmentReg");
    // Bit 1 is the next one down, mask 0x40000000.
    StreamChannelField(x, "GevSCPSDoNotFragmentReg", 1, 1);
    Integer(x, "GevSCPD", "GevSCPDReg");
    IntReg(x, "GevSCPDReg", reg::kStreamBase + reg::kScpd, 4, "RW");
    Integer(x, "GevTimestampTickFrequency", "GevTimestampTickFrequencyReg");
    // Eight bytes starting at the high word, so the client gets the high and low words as one
    // 64-bit number in a single read.
    IntReg(x, "GevTimestampTickFrequencyReg", reg::kTickFrequencyHigh, 8, "RO");
    Integer(x, "GevHeartbeatTimeout", "GevHeartbeatTimeoutReg");
    IntReg(x, "GevHeartbeatTimeoutReg", reg::kHeartbeatTimeout, 4, "RW");

    // This is the port that the pPort element of every register node names; through it the client
    // connects its own register access.
    x << "  <Port Name=\"Device\" NameSpace=\"Standard\"/>\n"
      << "</RegisterDescription>\n";
    return x.str();
}

}  // namespace tess::gigesim
