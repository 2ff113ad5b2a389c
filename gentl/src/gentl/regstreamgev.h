// The register space of a GigE data stream: the stream type, the packet-resend settings of the
// host interface through which the camera is reached, the channel's statistics and the GigE
// completion count; every other address goes to the registers of every stream.
//
// Ownership as StreamRegisters; made by DataStreamGev::Open.
#pragma once

#include <memory>

#include "gentl/src/gentl/regstream.h"

struct HALGigEPktResendInfo;

namespace GenTL {

class DataStreamGev;

enum class GevStreamRegisterSpace : uint64_t {
    StreamType = 0xFA,
    PacketResendEnable = 0x4000,
    Statistic1 = 0x4008,
    Statistic2 = 0x4010,
    Statistic3 = 0x4018,
    Statistic4 = 0x4020,
    Statistic5 = 0x4028,
    Statistic6 = 0x4030,
    Statistic7 = 0x4038,
    Statistic8 = 0x4040,
    Statistic9 = 0x4048,
    Statistic10 = 0x4050,
    Statistic11 = 0x4058,
    Statistic12 = 0x4060,
    Statistic13 = 0x4068,
    PacketResendMaxPackets = 0x4070,
    PacketResendTimeout = 0x4078,
    PacketResendStaleBlocks = 0x4080,
    CallbackCount = 0x4088,
};

class GevStreamRegisters : public StreamRegisters {
public:
    explicit GevStreamRegisters(std::shared_ptr<DataStream> owner);
    ~GevStreamRegisters() override;

    int32_t Read(uint64_t iAddress, void* pBuffer, size_t* piSize) override;
    int32_t Write(uint64_t iAddress, const void* pBuffer, size_t* piSize) override;

private:
    DataStreamGev* Gev() const;
    int32_t WriteResendSetting(GevStreamRegisterSpace r, const void* pBuffer, size_t size);
};

}  // namespace GenTL
