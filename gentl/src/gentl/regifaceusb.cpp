// The USB interface register space.
#include "gentl/src/gentl/regifaceusb.h"

#include "gentl/src/gentl/interfaceusb.h"

namespace GenTL {

UsbIfaceRegisters::UsbIfaceRegisters(std::shared_ptr<InterfaceUsb> owner) : IfaceRegisters(std::move(owner)) {}

UsbIfaceRegisters::~UsbIfaceRegisters() = default;

// Null arguments are answered here, before the base sees them, so the result is the same for every
// address. Write leaves its arguments to the base.
int32_t UsbIfaceRegisters::Read(uint64_t iAddress, void* pBuffer, size_t* piSize) {
    if (piSize == nullptr || pBuffer == nullptr) {
        return GC_ERR_INVALID_PARAMETER;
    }
    return IfaceRegisters::Read(iAddress, pBuffer, piSize);
}

int32_t UsbIfaceRegisters::Write(uint64_t iAddress, const void* pBuffer, size_t* piSize) {
    return IfaceRegisters::Write(iAddress, pBuffer, piSize);
}

}  // namespace GenTL
