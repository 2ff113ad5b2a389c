/*
 * Adds the GigE registers to those of every stream and talks to the HAL through the stream object.
 * A read tries the stream type, the statistics, the resend settings and the completion count in
 * turn, then falls back to StreamRegisters. Statistics and resend settings are fetched anew on
 * each access and not kept here. Of the registers added here, the resend settings alone can be
 * written: the others pass to the base, which does not know their addresses and refuses them.
 */
#include "gentl/src/gentl/regstreamgev.h"

#include <cstring>
#include <string>

#include "gentl/src/gentl/datastreamgev.h"
#include "gentl/src/gentl/errordata.h"
#include "gentl/src/gentl/infoutils.h"
#include "gentl/src/gentl/messages.h"
#include "hal/include/HalGigE.h"
#include "hal/include/HalGigEStream.h"

namespace GenTL {

namespace {

// The statistics field a register answers, and whether it is 32 bits wide.
bool StatisticOf(GevStreamRegisterSpace r, const StreamStats& s, uint64_t* value, bool* narrow)
{
    *narrow = false;
    // Statistics 5, 7 and 11 are marked narrow and are answered in 4 bytes, the rest in 8. All
    // travel through the same 64-bit value, which stays untouched for an unknown register.
    switch (r) {
    case GevStreamRegisterSpace::Statistic1: *value = s.field1; return true;
    case GevStreamRegisterSpace::Statistic2: *value = s.field2; return true;
    case GevStreamRegisterSpace::Statistic3: *value = s.field3; return true;
    case GevStreamRegisterSpace::Statistic4: *value = s.field4; return true;
    case GevStreamRegisterSpace::Statistic5: *value = s.field5; *narrow = true; return true;
    case GevStreamRegisterSpace::Statistic6: *value = s.field6; return true;
    case GevStreamRegisterSpace::Statistic7: *value = s.field7; *narrow = true; return true;
    case GevStreamRegisterSpace::Statistic8: *value = s.field8; return true;
    case GevStreamRegisterSpace::Statistic9: *value = s.field9; return true;
    case GevStreamRegisterSpace::Statistic10: *value = s.field10; return true;
    case GevStreamRegisterSpace::Statistic11: *value = s.field11; *narrow = true; return true;
    case GevStreamRegisterSpace::Statistic12: *value = s.field12; return true;
    case GevStreamRegisterSpace::Statistic13: *value = s.field13; return true;
    default: return false;
    }
}

// Statistics lie 8 bytes apart from 0x4008 to 0x4068, so the range and the alignment test together
// match exactly the 13 declared ones. 0x400C lies in the range, but its low bits are 4, so it is
// left to the base. Keep this in step with StatisticOf: Read ignores that function's result and
// would answer 0 for a register it lacks.
bool IsStatistic(GevStreamRegisterSpace r)
{
    return r >= GevStreamRegisterSpace::Statistic1 && r <= GevStreamRegisterSpace::Statistic13 &&
           (static_cast<uint64_t>(r) & 7) == 0;
}

// The four addresses are compared one by one because they are not contiguous: the enable switch at
// 0x4000 lies before the statistics, the other three after them.
bool IsResendSetting(GevStreamRegisterSpace r)
{
    return r == GevStreamRegisterSpace::PacketResendEnable || r == GevStreamRegisterSpace::PacketResendMaxPackets ||
           r == GevStreamRegisterSpace::PacketResendTimeout || r == GevStreamRegisterSpace::PacketResendStaleBlocks;
}

}  // namespace

GevStreamRegisters::GevStreamRegisters(std::shared_ptr<DataStream> owner)
{
    // Assigned in the body because stream belongs to the base class and cannot be named in this
    // constructor's initializer list.
    stream = std::move(owner);
}

GevStreamRegisters::~GevStreamRegisters() = default;

// Gives null when the stream is empty or of another type. Read then leaves the address to the
// base, while Write refuses it.
DataStreamGev* GevStreamRegisters::Gev() const
{
    return dynamic_cast<DataStreamGev*>(stream.get());
}

int32_t GevStreamRegisters::Read(uint64_t iAddress, void* pBuffer, size_t* piSize)
{
    static const char* const kFunction = "GenTL::GevStreamRegisters::Read";
    const int32_t checked = CheckRead(pBuffer, piSize, kFunction);
    if (checked != GC_ERR_SUCCESS)
        return checked;
    const auto r = static_cast<GevStreamRegisterSpace>(iAddress);
    // Answered before the cast, so the type can be read whatever stream is held.
    if (r == GevStreamRegisterSpace::StreamType)
        return InfoUtils::SetInfoBuffer(std::string("GEV"), pBuffer, piSize);
    DataStreamGev* gev = Gev();
    if (IsStatistic(r) && gev != nullptr) {
        // The whole record is fetched for one register, so two statistics read one after the other
        // can come from different moments.
        StreamStats stats;
        const int32_t result = gev->HalGetStreamStats(&stats);
        if (result != GC_ERR_SUCCESS)
            return GENTL_ERROR(result, MsgHalStreamStatistics(), kFunction);
        uint64_t value = 0;
        bool narrow = false;
        StatisticOf(r, stats, &value, &narrow);
        if (narrow)
            return InfoUtils::SetInfoBuffer(static_cast<uint32_t>(value), pBuffer, piSize);
        return InfoUtils::SetInfoBuffer(value, pBuffer, piSize);
    }
    if (IsResendSetting(r) && gev != nullptr) {
        HALGigEPktResendInfo info;
        const int32_t result = gev->HalGetPktResendConfig(&info);
        if (result != GC_ERR_SUCCESS)
            return GENTL_ERROR(result, MsgHalStreamStatistics(), kFunction);
        switch (r) {
        case GevStreamRegisterSpace::PacketResendEnable:
            // The switch is answered as a bool8_t, in line with the single byte that
            // WriteResendSetting asks for.
            return InfoUtils::SetInfoBuffer(static_cast<bool8_t>(info.enabled), pBuffer, piSize);
        case GevStreamRegisterSpace::PacketResendMaxPackets:
            return InfoUtils::SetInfoBuffer(info.maxPackets, pBuffer, piSize);
        case GevStreamRegisterSpace::PacketResendTimeout:
            return InfoUtils::SetInfoBuffer(info.timeoutMs, pBuffer, piSize);
        // IsResendSetting has let just four registers in, so PacketResendStaleBlocks is the one
        // left.
        default:
            return InfoUtils::SetInfoBuffer(info.staleBlocks, pBuffer, piSize);
        }
    }
    if (r == GevStreamRegisterSpace::CallbackCount && gev != nullptr)
        return InfoUtils::SetInfoBuffer(gev->GetCallbackCount(), pBuffer, piSize);
    return StreamRegisters::Read(iAddress, pBuffer, piSize);
}

int32_t GevStreamRegisters::Write(uint64_t iAddress, const void* pBuffer, size_t* piSize)
{
    static const char* const kFunction = "GenTL::GevStreamRegisters::Write";
    const int32_t checked = CheckWrite(pBuffer, piSize, kFunction);
    if (checked != GC_ERR_SUCCESS)
        return checked;
    // Checked for all addresses, before any dispatch, because WriteResendSetting uses the result
    // of Gev() without testing it.
    if (Gev() == nullptr)
        return GENTL_ERROR(GC_ERR_INVALID_PARAMETER, MsgInvalidParameterNull("stream"), kFunction);
    const auto r = static_cast<GevStreamRegisterSpace>(iAddress);
    if (IsResendSetting(r))
        return WriteResendSetting(r, pBuffer, *piSize);
    return StreamRegisters::Write(iAddress, pBuffer, piSize);
}

// A read, change and write of the whole settings record of the camera's host interface.
int32_t GevStreamRegisters::WriteResendSetting(GevStreamRegisterSpace r, const void* pBuffer, size_t size)
{
    static const char* const kFunction = "GenTL::GevStreamRegisters::Write";
    // Serves both as the smallest size accepted and as the number of bytes copied, so extra bytes
    // in a longer buffer are ignored.
    const uint32_t needed = r == GevStreamRegisterSpace::PacketResendEnable ? 1 : 4;
    if (size < needed)
        return SizeError(GC_ERR_INVALID_PARAMETER, size, needed, kFunction);
    DataStreamGev* gev = Gev();
    HALGigEPktResendInfo info;
    // The HAL takes the four settings as one record. Without this fetch, the three that are not
    // being changed would go back with whatever info happened to hold.
    const int32_t result = gev->HalGetPktResendConfig(&info);
    if (result != GC_ERR_SUCCESS)
        return GENTL_ERROR(result, MsgHalStreamStatistics(), kFunction);
    // Must start at 0: for the enable switch one byte is copied, and the other three keep this
    // value. On a little-endian host a byte of 1 therefore gives 1.
    uint32_t value = 0;
    std::memcpy(&value, pBuffer, needed);
    // Both limits are accepted values. The check comes before the record is changed or sent, so a
    // refused value leaves the settings as they were.
    if (r == GevStreamRegisterSpace::PacketResendMaxPackets &&
        (value < HAL_GIGE_RESEND_MAX_PACKETS_LOW || value > HAL_GIGE_RESEND_MAX_PACKETS_HIGH))
        return GENTL_ERROR(GC_ERR_INVALID_PARAMETER,
                           MsgInvalidParameterRange("uint32_t maxPackets", value, HAL_GIGE_RESEND_MAX_PACKETS_LOW,
                                                    HAL_GIGE_RESEND_MAX_PACKETS_HIGH),
                           kFunction);
    switch (r) {
    case GevStreamRegisterSpace::PacketResendEnable: info.enabled = static_cast<uint8_t>(value); break;
    case GevStreamRegisterSpace::PacketResendMaxPackets: info.maxPackets = value; break;
    case GevStreamRegisterSpace::PacketResendTimeout: info.timeoutMs = value; break;
    default: info.staleBlocks = value; break;
    }
    // The HAL's result is returned as it is, with no error record made here.
    return gev->HalSetPktResendConfig(&info);
}

}  // namespace GenTL
