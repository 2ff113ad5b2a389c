// The common base of every module register space.
//
// A register space answers its module's port reads and writes by register address. The module
// owns its register space through a shared pointer and forwards its port ReadPort and WritePort to
// Read and Write unchanged. A register space takes no lock of its own: it is used under the handle
// lock of its module.
#pragma once

#include <cstddef>
#include <cstdint>

namespace GenTL {

class Registers {
public:
    virtual ~Registers() = default;

    // Reads the value at iAddress into pBuffer; *piSize holds the bytes wanted on entry.
    // Returns a GenTL error code.
    virtual int32_t Read(uint64_t iAddress, void* pBuffer, size_t* piSize) = 0;

    // Writes the value in pBuffer (*piSize bytes) at iAddress. Returns a GenTL error code.
    virtual int32_t Write(uint64_t iAddress, const void* pBuffer, size_t* piSize) = 0;
};

} // namespace GenTL
