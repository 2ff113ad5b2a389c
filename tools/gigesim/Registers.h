// GigE Vision bootstrap register addresses, status codes and command codes as the simulated camera
// serves them, plus the addresses of its own feature registers.
#pragma once

#include <cstdint>

namespace tess::gigesim {

namespace reg {
constexpr uint32_t kVersion = 0x0000;
constexpr uint32_t kDeviceMode = 0x0004;
constexpr uint32_t kMacHigh = 0x0008;
constexpr uint32_t kMacLow = 0x000C;
constexpr uint32_t kIpConfigOptions = 0x0010;
constexpr uint32_t kIpConfigCurrent = 0x0014;
constexpr uint32_t kCurrentIp = 0x0024;
constexpr uint32_t kCurrentMask = 0x0034;
constexpr uint32_t kCurrentGateway = 0x0044;
constexpr uint32_t kManufacturer = 0x0048;      // 32 bytes
constexpr uint32_t kModel = 0x0068;             // 32 bytes
constexpr uint32_t kDeviceVersion = 0x0088;     // 32 bytes
constexpr uint32_t kManufacturerInfo = 0x00A8;  // 48 bytes
constexpr uint32_t kSerial = 0x00D8;            // 16 bytes
constexpr uint32_t kUserName = 0x00E8;          // 16 bytes
constexpr uint32_t kFirstUrl = 0x0200;          // 512 bytes
constexpr uint32_t kSecondUrl = 0x0400;         // 512 bytes
constexpr uint32_t kNumInterfaces = 0x0600;
constexpr uint32_t kPersistentIp = 0x064C;
constexpr uint32_t kPersistentMask = 0x065C;
constexpr uint32_t kPersistentGateway = 0x066C;
constexpr uint32_t kLinkSpeed = 0x0670;
constexpr uint32_t kNumMessageChannels = 0x0900;
constexpr uint32_t kNumStreamChannels = 0x0904;
constexpr uint32_t kNumActionSignals = 0x0908;
constexpr uint32_t kActionDeviceKey = 0x090C;
constexpr uint32_t kNumActiveLinks = 0x0910;
constexpr uint32_t kGvspCapability = 0x092C;
constexpr uint32_t kMessageCapability = 0x0930;
constexpr uint32_t kGvcpCapability = 0x0934;
constexpr uint32_t kHeartbeatTimeout = 0x0938;
constexpr uint32_t kTickFrequencyHigh = 0x093C;
constexpr uint32_t kTickFrequencyLow = 0x0940;
constexpr uint32_t kTimestampControl = 0x0944;
constexpr uint32_t kTimestampHigh = 0x0948;
constexpr uint32_t kTimestampLow = 0x094C;
constexpr uint32_t kDiscoveryAckDelay = 0x0950;
constexpr uint32_t kGvcpConfiguration = 0x0954;
constexpr uint32_t kPendingTimeout = 0x0958;
constexpr uint32_t kSwitchoverKey = 0x095C;
constexpr uint32_t kGvspConfiguration = 0x0960;
constexpr uint32_t kCcp = 0x0A00;
constexpr uint32_t kPrimaryPort = 0x0A04;
constexpr uint32_t kPrimaryAddress = 0x0A14;
constexpr uint32_t kMcp = 0x0B00;
constexpr uint32_t kMcda = 0x0B10;
constexpr uint32_t kMctt = 0x0B14;
constexpr uint32_t kMcrc = 0x0B18;
constexpr uint32_t kMcsp = 0x0B1C;
constexpr uint32_t kStreamBase = 0x0D00;  // channel c at kStreamBase + kStreamStride * c
constexpr uint32_t kStreamStride = 0x40;
constexpr uint32_t kScp = 0x00;    // offsets inside one channel's block
constexpr uint32_t kScps = 0x04;
constexpr uint32_t kScpd = 0x08;
constexpr uint32_t kScda = 0x18;
constexpr uint32_t kScsp = 0x1C;
constexpr uint32_t kScc = 0x20;
constexpr uint32_t kSccfg = 0x24;
constexpr uint32_t kManifestTable = 0x9000;  // 512 bytes: header, then 8-byte entries
constexpr uint32_t kActionGroupKey = 0x9800;   // signal i at + 0x10 * i
constexpr uint32_t kActionGroupMask = 0x9804;

// The camera's own feature registers (described by its GenICam XML file).
constexpr uint32_t kWidth = 0xA000;
constexpr uint32_t kHeight = 0xA004;
constexpr uint32_t kPixelFormat = 0xA008;
constexpr uint32_t kPayloadSize = 0xA00C;
constexpr uint32_t kAcquisitionStart = 0xA010;
constexpr uint32_t kAcquisitionStop = 0xA014;
constexpr uint32_t kTestEventGenerate = 0xA018;
constexpr uint32_t kWidthMax = 0xA01C;
constexpr uint32_t kHeightMax = 0xA020;
constexpr uint32_t kTLParamsLocked = 0xA024;
constexpr uint32_t kAcquisitionStatus = 0xA028;
constexpr uint32_t kAcquisitionMode = 0xA02C;
constexpr uint32_t kFeatureEnd = 0xA030;

// AcquisitionMode values: continuous, or one block per AcquisitionStart.
constexpr uint32_t kAcquisitionContinuous = 0;
constexpr uint32_t kAcquisitionSingleFrame = 1;

// Where the GenICam XML file lives in the camera's memory.
constexpr uint32_t kXmlAddress = 0x00100000;

// SCPS bits.
constexpr uint32_t kScpsFireTestPacket = 0x80000000u;
constexpr uint32_t kScpsDoNotFragment = 0x40000000u;
// CCP bits.
constexpr uint32_t kCcpExclusive = 0x1;
constexpr uint32_t kCcpControl = 0x2;
// GVCP configuration bits.
constexpr uint32_t kGvcpConfigHeartbeatDisable = 0x1;
// GVSP configuration: 64-bit block ids and 32-bit packet ids.
constexpr uint32_t kGvspConfigExtendedIds = 0x40000000u;
}  // namespace reg

// GVCP capability bits (bit 0 of the standard is the most significant one).
namespace cap {
constexpr uint32_t kUserName = 0x80000000u;
constexpr uint32_t kSerialNumber = 0x40000000u;
constexpr uint32_t kHeartbeatDisable = 0x20000000u;
constexpr uint32_t kLinkSpeed = 0x10000000u;
constexpr uint32_t kCcpApplication = 0x08000000u;
constexpr uint32_t kManifestTable = 0x04000000u;
constexpr uint32_t kTestData = 0x02000000u;
constexpr uint32_t kDiscoveryAckDelay = 0x01000000u;
constexpr uint32_t kWritableAckDelay = 0x00800000u;
constexpr uint32_t kScheduledAction = 0x00000080u;
constexpr uint32_t kAction = 0x00000040u;
constexpr uint32_t kPendingAck = 0x00000020u;
constexpr uint32_t kEventData = 0x00000010u;
constexpr uint32_t kEvent = 0x00000008u;
constexpr uint32_t kPacketResend = 0x00000004u;
constexpr uint32_t kWriteMem = 0x00000002u;
}  // namespace cap

namespace gvcp {
constexpr uint8_t kKey = 0x42;
constexpr uint8_t kFlagAckRequired = 0x01;
constexpr uint8_t kFlagBroadcastAck = 0x10;
constexpr uint8_t kFlagScheduledAction = 0x80;
constexpr uint16_t kDiscoveryCmd = 0x0002;
constexpr uint16_t kDiscoveryAck = 0x0003;
constexpr uint16_t kForceIpCmd = 0x0004;
constexpr uint16_t kForceIpAck = 0x0005;
constexpr uint16_t kPacketResendCmd = 0x0040;
constexpr uint16_t kReadRegCmd = 0x0080;
constexpr uint16_t kReadRegAck = 0x0081;
constexpr uint16_t kWriteRegCmd = 0x0082;
constexpr uint16_t kWriteRegAck = 0x0083;
constexpr uint16_t kReadMemCmd = 0x0084;
constexpr uint16_t kReadMemAck = 0x0085;
constexpr uint16_t kWriteMemCmd = 0x0086;
constexpr uint16_t kWriteMemAck = 0x0087;
constexpr uint16_t kPendingAck = 0x0089;
constexpr uint16_t kEventCmd = 0x00C0;
constexpr uint16_t kEventAck = 0x00C1;
constexpr uint16_t kEventDataCmd = 0x00C2;
constexpr uint16_t kEventDataAck = 0x00C3;
constexpr uint16_t kActionCmd = 0x0100;
constexpr uint16_t kActionAck = 0x0101;

constexpr size_t kHeaderSize = 8;
constexpr size_t kDiscoveryAckPayload = 248;
constexpr size_t kMaxPayload = 540;      // 576-byte datagrams: 576 - 20 - 8 - 8
constexpr size_t kMaxMemoryData = 536;   // READMEM/WRITEMEM data behind the 4-byte address
}  // namespace gvcp

namespace status {
constexpr uint16_t kSuccess = 0x0000;
constexpr uint16_t kPacketResend = 0x0100;
constexpr uint16_t kNotImplemented = 0x8001;
constexpr uint16_t kInvalidParameter = 0x8002;
constexpr uint16_t kInvalidAddress = 0x8003;
constexpr uint16_t kWriteProtect = 0x8004;
constexpr uint16_t kBadAlignment = 0x8005;
constexpr uint16_t kAccessDenied = 0x8006;
constexpr uint16_t kBusy = 0x8007;
constexpr uint16_t kPacketUnavailable = 0x800C;
constexpr uint16_t kInvalidHeader = 0x800E;
constexpr uint16_t kActionLate = 0x8016;
constexpr uint16_t kError = 0x8FFF;
}  // namespace status

// The maker's private memory-access protocol beside GVCP, on the same UDP port.
namespace priv {
constexpr uint16_t kReadBits = 0xC000;
constexpr uint16_t kWriteBits = 0x4000;
constexpr uint16_t kAckBit = 0x0100;
constexpr uint8_t kOpWordsA = 0x80;
constexpr uint8_t kOpWordsB = 0x81;
constexpr uint8_t kOpBytes = 0x7F;
constexpr uint32_t kModeAddress = 0xF3000000u;    // mode word: updater markers below
constexpr uint32_t kSerialAddress = 0xF0000410u;  // numeric serial number
constexpr uint32_t kUpdaterMarkerA = 0xDEAFBABEu;
constexpr uint32_t kUpdaterMarkerB = 0xDEAFBEEFu;
}  // namespace priv

constexpr uint16_t kGvcpPort = 3956;
constexpr uint32_t kPixelFormatMono8 = 0x01080001u;

}  // namespace tess::gigesim
