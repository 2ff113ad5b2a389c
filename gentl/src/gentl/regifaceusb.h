// The register space of an open USB interface: the common interface registers (regiface.h) and
// nothing more.
//
// Ownership: made by InterfaceUsb::Open over a shared pointer to the interface and held by it until
// Close. It loads "IfReg.ini" when it is created and writes it when it is destroyed.
#pragma once

#include <cstdint>
#include <memory>

#include "gentl/src/gentl/regiface.h"

namespace GenTL {

class InterfaceUsb;

class UsbIfaceRegisters : public IfaceRegisters {
public:
    explicit UsbIfaceRegisters(std::shared_ptr<InterfaceUsb> owner);
    ~UsbIfaceRegisters() override;

    // A null size or buffer answers GC_ERR_INVALID_PARAMETER without an error record.
    int32_t Read(uint64_t iAddress, void* pBuffer, size_t* piSize) override;
    int32_t Write(uint64_t iAddress, const void* pBuffer, size_t* piSize) override;
};

}  // namespace GenTL
