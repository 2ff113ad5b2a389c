// The register space of a USB data stream: the stream type, the USB completion count, the
// failed-buffer and buffer-underrun counts and the block transfer size of the camera record;
// every other address goes to the registers of every stream.
//
// Ownership as StreamRegisters; made by DataStreamUsb::Open.
#pragma once

#include <memory>

#include "gentl/src/gentl/regstream.h"

namespace GenTL {

class DataStreamUsb;

enum class UsbStreamRegisterSpace : uint64_t {
    StreamType = 0xFA,
    CallbackCount = 0x4000,
    FailedBufferCount = 0x4008,
    BufferUnderrunCount = 0x4010,
    BlockTransferSize = 0x4018,
};

class UsbStreamRegisters : public StreamRegisters {
public:
    explicit UsbStreamRegisters(std::shared_ptr<DataStream> owner);
    ~UsbStreamRegisters() override;

    int32_t Read(uint64_t iAddress, void* pBuffer, size_t* piSize) override;
    int32_t Write(uint64_t iAddress, const void* pBuffer, size_t* piSize) override;

private:
    DataStreamUsb* Usb() const;
};

}  // namespace GenTL
