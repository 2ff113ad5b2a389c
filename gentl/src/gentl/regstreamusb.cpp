/*
 * Adds the USB registers to those of every stream. The stream type is a fixed text; the counters
 * and the block transfer size are asked of the stream object on each read, so nothing is cached
 * here. The block transfer size is the one register that Write handles itself. Other addresses go
 * to StreamRegisters in both directions, as do the counters and the block size when the stream is
 * not a USB one.
 */
#include "gentl/src/gentl/regstreamusb.h"

#include <cstring>
#include <string>

#include "gentl/src/gentl/datastreamusb.h"
#include "gentl/src/gentl/errordata.h"
#include "gentl/src/gentl/infoutils.h"
#include "gentl/src/gentl/messages.h"

namespace GenTL {

UsbStreamRegisters::UsbStreamRegisters(std::shared_ptr<DataStream> owner)
{
    stream = std::move(owner);
}

UsbStreamRegisters::~UsbStreamRegisters() = default;

// Gives null for an empty pointer or a stream of another type, so callers must test it before use.
DataStreamUsb* UsbStreamRegisters::Usb() const
{
    return dynamic_cast<DataStreamUsb*>(stream.get());
}

int32_t UsbStreamRegisters::Read(uint64_t iAddress, void* pBuffer, size_t* piSize)
{
    static const char* const kFunction = "GenTL::UsbStreamRegisters::Read";
    const int32_t checked = CheckRead(pBuffer, piSize, kFunction);
    if (checked != GC_ERR_SUCCESS)
        return checked;
    const auto r = static_cast<UsbStreamRegisterSpace>(iAddress);
    DataStreamUsb* usb = Usb();
    if (r == UsbStreamRegisterSpace::StreamType)
        return InfoUtils::SetInfoBuffer(std::string("U3V"), pBuffer, piSize);
    if (usb != nullptr) {
        switch (r) {
        case UsbStreamRegisterSpace::CallbackCount:
            return InfoUtils::SetInfoBuffer(usb->GetCallbackCount(), pBuffer, piSize);
        case UsbStreamRegisterSpace::FailedBufferCount:
            return InfoUtils::SetInfoBuffer(static_cast<uint32_t>(usb->GetFailedBufferCount()), pBuffer, piSize);
        case UsbStreamRegisterSpace::BufferUnderrunCount:
            return InfoUtils::SetInfoBuffer(static_cast<uint32_t>(usb->GetBufferUnderrunCount()), pBuffer, piSize);
        case UsbStreamRegisterSpace::BlockTransferSize: {
            uint32_t size = 0;
            const int32_t result = usb->HalIsoGetBlockTransferSize(&size);
            if (result != GC_ERR_SUCCESS)
                return GENTL_ERROR(result, MsgHalStreamStatistics(), kFunction);
            // The stream reports 32 bits, but the register is 8 bytes wide, the same width that
            // Write demands.
            return InfoUtils::SetInfoBuffer(uint64_t{size}, pBuffer, piSize);
        }
        default:
            break;
        }
    }
    return StreamRegisters::Read(iAddress, pBuffer, piSize);
}

int32_t UsbStreamRegisters::Write(uint64_t iAddress, const void* pBuffer, size_t* piSize)
{
    static const char* const kFunction = "GenTL::UsbStreamRegisters::Write";
    const int32_t checked = CheckWrite(pBuffer, piSize, kFunction);
    if (checked != GC_ERR_SUCCESS)
        return checked;
    DataStreamUsb* usb = Usb();
    if (static_cast<UsbStreamRegisterSpace>(iAddress) == UsbStreamRegisterSpace::BlockTransferSize && usb != nullptr) {
        if (*piSize < sizeof(uint64_t))
            return SizeError(GC_ERR_INVALID_BUFFER, *piSize, sizeof(uint64_t), kFunction);
        // All 8 bytes must be present, yet the first 4 are what counts. On a little-endian host
        // that is the low half, so 0x100010000 sets 0x10000.
        uint32_t size = 0;
        std::memcpy(&size, pBuffer, sizeof size);
        return usb->HalIsoSetBlockTransferSize(size);
    }
    return StreamRegisters::Write(iAddress, pBuffer, piSize);
}

}  // namespace GenTL
