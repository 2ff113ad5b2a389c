// The register space of an interface module's own port (the "Interface" port): what every
// interface has (identity, XML description, device list size) and a saved device selector that
// chooses one device of the list, whose identity and access status can then be read.
//
// How an interface uses it: its Open creates the transport's register space (GevIfaceRegisters,
// UsbIfaceRegisters) over a shared pointer to itself and installs it; ReadPort and WritePort pass
// their arguments to Read and Write unchanged; Close releases it.
//
// Ownership: held by its interface from Open to Close (and for the time of a port call); it holds
// its interface in turn until it is destroyed. It loads "IfReg.ini" when it is created and writes
// it when it is destroyed (the last interface register space destroyed wins).
//
// Threads: no lock of its own; its interface serialises the port calls that reach it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "gentl/src/gentl/registers.h"
#include "gentl/src/gentl/settingsarchive.h"

namespace GenTL {

class Interface;

// The saved settings of every interface register space; each value is the register's address.
enum IfaceRegisterSpace : int32_t {
    kIfaceDeviceSelector = 4096,
};

// The registers the base space answers (addresses of the interface's XML description).
enum IfaceRegisterAddress : uint64_t {
    kIfaceRegInterfaceId = 0,
    kIfaceRegDisplayName = 250,
    kIfaceRegTlType = 500,
    kIfaceRegDeviceSelector = 4096,
    kIfaceRegDeviceId = 4104,
    kIfaceRegDeviceVendor = 4354,
    kIfaceRegDeviceModel = 4604,
    kIfaceRegDeviceAccessStatus = 4854,
    kIfaceRegDevicePresent = 5636,
    kIfaceRegDeviceCount = 5652,
};

class IfaceRegisters : public Registers {
public:
    ~IfaceRegisters() override;

    int32_t Read(uint64_t iAddress, void* pBuffer, size_t* piSize) override;
    int32_t Write(uint64_t iAddress, const void* pBuffer, size_t* piSize) override;

protected:
    // Loads the saved selector; keeps the interface until destroyed.
    explicit IfaceRegisters(std::shared_ptr<Interface> owner);

    // The selector's low 32 bits.
    uint32_t GetDeviceSelector() const;

    const std::shared_ptr<Interface> interface_;

private:
    std::map<IfaceRegisterSpace, SettingsValue> settings_;
};

}  // namespace GenTL
