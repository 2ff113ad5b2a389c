// The register space of a device module's own port (the "Device" port, GCReadPort and GCWritePort
// on a device handle): the device information that every transport has. The transport subclasses
// (GevDevRegisters, UsbDevRegisters) add their registers and pass every other address here.
//
// Ownership: the device module creates its register space on open (with a shared pointer to
// itself, so the space keeps the device alive) and drops it on close; the space dies with the
// device's last reference to it.
//
// Threads: no lock of its own; every call comes under the device handle's lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "gentl/src/gentl/registers.h"

namespace GenTL {

class Device;

// The register addresses of the device information, as the device description declares them.
enum DevRegisterSpace : uint64_t {
    kDevRegDeviceId = 0,
    kDevRegDeviceType = 128,
    kDevRegVendorName = 256,
    kDevRegModelName = 384,
    kDevRegDisplayName = 512,
    kDevRegAccessStatus = 8192,
    kDevRegDeviceVersion = 8200,
    kDevRegDriverName = 8264,
    kDevRegUserId = 8328,
    kDevRegUpdaterMode = 8336,
    kDevRegXmlDescription = 70000000,
};

// The GenTL transport-layer type number of a type name ("GEV" 2, "U3V" 8, ...); 0 for others.
uint32_t TLTypeFromString(const std::string& name);

class DevRegisters : public Registers {
public:
    ~DevRegisters() override;

    int32_t Read(uint64_t iAddress, void* pBuffer, size_t* piSize) override;
    int32_t Write(uint64_t iAddress, const void* pBuffer, size_t* piSize) override;

protected:
    DevRegisters() = default;

    // Numbers into a register read: the value's bytes when the size holds them (the size stays),
    // else GC_ERR_INVALID_BUFFER.
    static int32_t SetBuffer(uint32_t value, void* pBuffer, const size_t* piSize);
    static int32_t SetBuffer(uint64_t value, void* pBuffer, const size_t* piSize);
    // A stored text setting into a register read: with its zero when the size has room for it;
    // a read of exactly the text's length (a text register written to its full declared length)
    // gets the text alone. A smaller size gets GC_ERR_INVALID_BUFFER.
    static int32_t SetTextSetting(const std::string& text, void* pBuffer, size_t* piSize);

    std::shared_ptr<Device> device_;  // the owning device; stored by the subclass's constructor
};

}  // namespace GenTL
