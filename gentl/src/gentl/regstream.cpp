/*
 * Answers the port reads and writes of a data stream by register address. Both directions check
 * their pointers first and cast the address to the register enum; IsStored then tells the values
 * kept in the settings map from those that the stream itself holds. Modes, ID and XML text are
 * fetched from the stream on each read, and mode writes are handed to it. The constructor leaves
 * the stream pointer empty, so a derived constructor must set it before the first access. Derived
 * spaces handle their own addresses and pass the others down to here.
 */
#include "gentl/src/gentl/regstream.h"

#include <cstring>
#include <string>

#include "gentl/src/gentl/datastream.h"
#include "gentl/src/gentl/errordata.h"
#include "gentl/src/gentl/infoutils.h"
#include "gentl/src/gentl/messages.h"
#include "gentl/src/logging/Logger.h"
#include "platform/SystemInfo.h"

namespace GenTL {

namespace {

constexpr uint64_t kBufferCountUnit = 0x500000;  // 5 MiB

// Cuts a size to the 32 bits that the messages take. It wraps and does not clamp: 0x100000001
// becomes 1.
uint32_t Low32(size_t value) { return static_cast<uint32_t>(value & 0xFFFFFFFFu); }

std::string EnumMessage(uint64_t address, const char* range)
{
    return Translate("Invalid enum. ") + "uint64_t iAddress = " + std::to_string(address) + " Expected range from " +
           range + ".";
}

// Names the registers that live in the settings map, for Read and Write alike. The list must match
// SetDefaults, which gives each of them a value; otherwise settings[r] in Read would insert a 0
// for the missing key. The two modes are left out because the stream holds them.
bool IsStored(StreamRegisterSpace r)
{
    switch (r) {
    case StreamRegisterSpace::AnnounceBufferMinimum:
    case StreamRegisterSpace::ChunkCountMaximum:
    case StreamRegisterSpace::BufferCountManual:
    case StreamRegisterSpace::BufferCountMax:
    case StreamRegisterSpace::BufferAlignment:
        return true;
    default:
        return false;
    }
}

}  // namespace

StreamRegisters::StreamRegisters()
{
    SetDefaults();
}

StreamRegisters::~StreamRegisters() = default;

// Both steps round down. With 8 GiB available, 80 % is 6871947673 bytes, which gives 1310 buffers;
// less than 6.25 MiB gives 0.
uint64_t StreamRegisters::BufferCountMaxDefault(uint64_t availablePhysicalBytes)
{
    const uint64_t usable = static_cast<uint64_t>(static_cast<double>(availablePhysicalBytes) * 0.8);
    return usable / kBufferCountUnit;
}

void StreamRegisters::SetDefaults()
{
    settings[StreamRegisterSpace::AnnounceBufferMinimum] = 10;
    settings[StreamRegisterSpace::ChunkCountMaximum] = 10;
    settings[StreamRegisterSpace::BufferCountManual] = 0;
    settings[StreamRegisterSpace::BufferAlignment] = 0;
    tess::platform::MemoryStatus memory;
    const bool known = tess::platform::SystemInfo::Current().GetMemoryStatus(&memory);
    // The limit is a snapshot taken at construction and does not follow later changes in free
    // memory. If the query fails, memory is not read and the limit is 0.
    settings[StreamRegisterSpace::BufferCountMax] = known ? BufferCountMaxDefault(memory.availablePhysical) : 0;
}

// The size pointer is tested first, so it is the one reported when both are null. The caller
// passes its own name, so that the error record shows the derived method.
int32_t StreamRegisters::CheckRead(const void* pBuffer, const size_t* piSize, const char* function)
{
    if (piSize == nullptr)
        return GENTL_ERROR(GC_ERR_INVALID_PARAMETER, MsgInvalidParameterNull("size_t* piSize"), function);
    if (pBuffer == nullptr)
        return GENTL_ERROR(GC_ERR_INVALID_PARAMETER, MsgInvalidParameterNull("void* pBuffer"), function);
    return GC_ERR_SUCCESS;
}

int32_t StreamRegisters::CheckWrite(const void* pBuffer, const size_t* piSize, const char* function)
{
    if (piSize == nullptr)
        return GENTL_ERROR(GC_ERR_INVALID_PARAMETER, MsgInvalidParameterNull("size_t* piSize"), function);
    if (pBuffer == nullptr)
        return GENTL_ERROR(GC_ERR_INVALID_PARAMETER, MsgInvalidParameterNull("const void* pBuffer"), function);
    return GC_ERR_SUCCESS;
}

int32_t StreamRegisters::SizeError(int32_t code, size_t size, uint32_t needed, const char* function)
{
    return GENTL_ERROR(code, MsgInvalidParameterExpectedGreater("size_t *piSize", Low32(size), needed), function);
}

int32_t StreamRegisters::Read(uint64_t iAddress, void* pBuffer, size_t* piSize)
{
    static const char* const kFunction = "GenTL::StreamRegisters::Read";
    const int32_t checked = CheckRead(pBuffer, piSize, kFunction);
    if (checked != GC_ERR_SUCCESS)
        return checked;
    const auto r = static_cast<StreamRegisterSpace>(iAddress);
    if (r == StreamRegisterSpace::StreamId)
        return InfoUtils::SetInfoBuffer(std::string(stream->GetID()), pBuffer, piSize);
    if (IsStored(r))
        return InfoUtils::SetInfoBuffer(settings[r], pBuffer, piSize);
    if (r == StreamRegisterSpace::BufferHandlingMode)
        return InfoUtils::SetInfoBuffer(static_cast<uint64_t>(stream->GetGrabMode()), pBuffer, piSize);
    if (r == StreamRegisterSpace::BufferCountMode)
        return InfoUtils::SetInfoBuffer(static_cast<uint64_t>(stream->GetBufferCountMode()), pBuffer, piSize);
    if (r == StreamRegisterSpace::XmlText) {
        const XmlData& xml = stream->GetXmlData();
        const std::string& text = xml.GetXmlText();
        // The terminating null is counted and copied too, so a buffer of exactly text.size() bytes
        // is refused.
        const size_t needed = text.size() + 1;
        if (*piSize < needed)
            return SizeError(GC_ERR_INVALID_PARAMETER, *piSize, Low32(needed), kFunction);
        std::memcpy(pBuffer, text.c_str(), needed);
        // Tested after the copy, so the buffer already holds the text when GC_ERR_NO_DATA is
        // returned. A buffer that is too short is reported before this.
        if (xml.GetDirectory() == XmlData::kPathNotFound)
            return GENTL_ERROR(GC_ERR_NO_DATA, xml.GetFileName() + " file path not found", kFunction);
        GENTL_LOG_TRACE(700, kFunction);
        return GC_ERR_SUCCESS;
    }
    return GENTL_ERROR(GC_ERR_INVALID_PARAMETER, EnumMessage(iAddress, "0 to 0"), kFunction);
}

int32_t StreamRegisters::Write(uint64_t iAddress, const void* pBuffer, size_t* piSize)
{
    static const char* const kFunction = "GenTL::StreamRegisters::Write";
    const int32_t checked = CheckWrite(pBuffer, piSize, kFunction);
    if (checked != GC_ERR_SUCCESS)
        return checked;
    const auto r = static_cast<StreamRegisterSpace>(iAddress);
    const bool mode = r == StreamRegisterSpace::BufferHandlingMode || r == StreamRegisterSpace::BufferCountMode;
    // The address is judged before the size, so a write to the stream ID or the XML text is
    // refused as a wrong address whatever its length.
    if (!IsStored(r) && !mode)
        return GENTL_ERROR(GC_ERR_INVALID_PARAMETER, EnumMessage(iAddress, "4096 to 4112"), kFunction);
    // The modes need 8 bytes as well, though just 4 of them are used below.
    if (*piSize < sizeof(uint64_t))
        return SizeError(GC_ERR_INVALID_BUFFER, *piSize, sizeof(uint64_t), kFunction);
    if (r == StreamRegisterSpace::BufferHandlingMode || r == StreamRegisterSpace::BufferCountMode) {
        // Takes the first 4 bytes, which are the low half of the value on a little-endian host.
        // Nothing is stored here; the stream's own result is the answer.
        uint32_t value = 0;
        std::memcpy(&value, pBuffer, sizeof value);
        return r == StreamRegisterSpace::BufferHandlingMode ? stream->SetGrabMode(value)
                                                            : stream->SetBufferCountMode(value);
    }
    uint64_t value = 0;
    std::memcpy(&value, pBuffer, sizeof value);
    settings[r] = value;
    GENTL_LOG_TRACE(700, kFunction);
    return GC_ERR_SUCCESS;
}

}  // namespace GenTL
