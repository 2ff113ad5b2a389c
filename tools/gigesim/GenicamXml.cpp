#include "tools/gigesim/GenicamXml.h"

#include <cstdio>
#include <sstream>

#include "tools/gigesim/Registers.h"

namespace tess::gigesim {
namespace {

std::string Hex(uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%04X", v);
    return b;
}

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

void StringReg(std::ostringstream& x, const char* name, uint32_t address, int length, const char* access) {
    x << "  <StringReg Name=\"" << name << "\" NameSpace=\"Standard\">\n"
      << "    <Address>" << Hex(address) << "</Address>\n"
      << "    <Length>" << length << "</Length>\n"
      << "    <AccessMode>" << access << "</AccessMode>\n"
      << "    <pPort>Device</pPort>\n"
      << "  </StringReg>\n";
}

void Command(std::ostringstream& x, const char* name, const char* reg, uint32_t address) {
    x << "  <Command Name=\"" << name << "\" NameSpace=\"Standard\">\n"
      << "    <pValue>" << reg << "</pValue>\n"
      << "    <CommandValue>1</CommandValue>\n"
      << "  </Command>\n";
    IntReg(x, reg, address, 4, "WO");
}

}  // namespace

std::string GenicamXmlFileName(const CameraConfig&) { return "TessGigESim.xml"; }

std::string BuildGenicamXml(const CameraConfig& cfg) {
    std::ostringstream x;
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
      << "    <pFeature>GevSCPD</pFeature>\n"
      << "    <pFeature>GevTimestampTickFrequency</pFeature>\n"
      << "    <pFeature>GevHeartbeatTimeout</pFeature>\n"
      << "  </Category>\n";

    StringReg(x, "DeviceVendorName", reg::kManufacturer, 32, "RO");
    StringReg(x, "DeviceModelName", reg::kModel, 32, "RO");
    StringReg(x, "DeviceVersion", reg::kDeviceVersion, 32, "RO");
    StringReg(x, "DeviceSerialNumber", reg::kSerial, 16, "RO");
    StringReg(x, "DeviceUserID", reg::kUserName, 16, "RW");

    x << "  <Integer Name=\"Width\" NameSpace=\"Standard\">\n"
      << "    <pValue>WidthReg</pValue>\n"
      << "    <Min>1</Min>\n"
      << "    <pMax>WidthMaxReg</pMax>\n"
      << "    <Inc>1</Inc>\n"
      << "  </Integer>\n";
    IntReg(x, "WidthReg", reg::kWidth, 4, "RW");
    x << "  <Integer Name=\"Height\" NameSpace=\"Standard\">\n"
      << "    <pValue>HeightReg</pValue>\n"
      << "    <Min>1</Min>\n"
      << "    <pMax>HeightMaxReg</pMax>\n"
      << "    <Inc>1</Inc>\n"
      << "  </Integer>\n";
    IntReg(x, "HeightReg", reg::kHeight, 4, "RW");
    x << "  <Integer Name=\"WidthMax\" NameSpace=\"Standard\">\n"
      << "    <pValue>WidthMaxReg</pValue>\n"
      << "  </Integer>\n";
    IntReg(x, "WidthMaxReg", reg::kWidthMax, 4, "RO");
    x << "  <Integer Name=\"HeightMax\" NameSpace=\"Standard\">\n"
      << "    <pValue>HeightMaxReg</pValue>\n"
      << "  </Integer>\n";
    IntReg(x, "HeightMaxReg", reg::kHeightMax, 4, "RO");
    x << "  <Enumeration Name=\"PixelFormat\" NameSpace=\"Standard\">\n"
      << "    <EnumEntry Name=\"Mono8\" NameSpace=\"Standard\">\n"
      << "      <Value>" << Hex(kPixelFormatMono8) << "</Value>\n"
      << "    </EnumEntry>\n"
      << "    <pValue>PixelFormatReg</pValue>\n"
      << "  </Enumeration>\n";
    IntReg(x, "PixelFormatReg", reg::kPixelFormat, 4, "RW");

    Command(x, "AcquisitionStart", "AcquisitionStartReg", reg::kAcquisitionStart);
    Command(x, "AcquisitionStop", "AcquisitionStopReg", reg::kAcquisitionStop);
    x << "  <Boolean Name=\"AcquisitionStatus\" NameSpace=\"Standard\">\n"
      << "    <pValue>AcquisitionStatusReg</pValue>\n"
      << "    <OnValue>1</OnValue>\n"
      << "    <OffValue>0</OffValue>\n"
      << "  </Boolean>\n";
    IntReg(x, "AcquisitionStatusReg", reg::kAcquisitionStatus, 4, "RO");
    Command(x, "TestEventGenerate", "TestEventGenerateReg", reg::kTestEventGenerate);

    x << "  <Integer Name=\"PayloadSize\" NameSpace=\"Standard\">\n"
      << "    <pValue>PayloadSizeReg</pValue>\n"
      << "  </Integer>\n";
    IntReg(x, "PayloadSizeReg", reg::kPayloadSize, 4, "RO");
    x << "  <Integer Name=\"TLParamsLocked\" NameSpace=\"Standard\">\n"
      << "    <pValue>TLParamsLockedReg</pValue>\n"
      << "    <Min>0</Min>\n"
      << "    <Max>1</Max>\n"
      << "  </Integer>\n";
    IntReg(x, "TLParamsLockedReg", reg::kTLParamsLocked, 4, "RW");
    x << "  <Integer Name=\"GevSCPSPacketSize\" NameSpace=\"Standard\">\n"
      << "    <pValue>GevSCPSPacketSizeReg</pValue>\n"
      << "    <Min>" << cfg.minPacketSize << "</Min>\n"
      << "    <Max>" << cfg.maxPacketSize << "</Max>\n"
      << "  </Integer>\n"
      << "  <MaskedIntReg Name=\"GevSCPSPacketSizeReg\">\n"
      << "    <Address>" << Hex(reg::kStreamBase + reg::kScps) << "</Address>\n"
      << "    <Length>4</Length>\n"
      << "    <AccessMode>RW</AccessMode>\n"
      << "    <pPort>Device</pPort>\n"
      << "    <Cachable>NoCache</Cachable>\n"
      << "    <LSB>31</LSB>\n"
      << "    <MSB>16</MSB>\n"
      << "    <Sign>Unsigned</Sign>\n"
      << "    <Endianess>BigEndian</Endianess>\n"
      << "  </MaskedIntReg>\n";
    x << "  <Integer Name=\"GevSCPD\" NameSpace=\"Standard\">\n"
      << "    <pValue>GevSCPDReg</pValue>\n"
      << "  </Integer>\n";
    IntReg(x, "GevSCPDReg", reg::kStreamBase + reg::kScpd, 4, "RW");
    x << "  <Integer Name=\"GevTimestampTickFrequency\" NameSpace=\"Standard\">\n"
      << "    <pValue>GevTimestampTickFrequencyReg</pValue>\n"
      << "  </Integer>\n";
    IntReg(x, "GevTimestampTickFrequencyReg", reg::kTickFrequencyHigh, 8, "RO");
    x << "  <Integer Name=\"GevHeartbeatTimeout\" NameSpace=\"Standard\">\n"
      << "    <pValue>GevHeartbeatTimeoutReg</pValue>\n"
      << "  </Integer>\n";
    IntReg(x, "GevHeartbeatTimeoutReg", reg::kHeartbeatTimeout, 4, "RW");

    x << "  <Port Name=\"Device\" NameSpace=\"Standard\"/>\n"
      << "</RegisterDescription>\n";
    return x.str();
}

}  // namespace tess::gigesim
