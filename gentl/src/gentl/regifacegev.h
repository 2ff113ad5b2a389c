// The register space of an open GigE interface: the common interface registers (regiface.h) and
// the adapter's address, power over Ethernet, automatic address correction, the network details
// of the selected device, and a saved action command that a register write sends.
//
// Ownership: made by InterfaceGev::Open over a shared pointer to the interface and held by it until
// Close. It loads "GenTLIfGevReg.ini" (and, through its base, "IfReg.ini") when it is created and
// writes both when it is destroyed.
//
// Threads: no lock of its own; its interface serialises the port calls that reach it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

#include "gentl/src/gentl/regiface.h"

namespace GenTL {

class InterfaceGev;

// The saved settings of the GigE interface register spaces; each value is the register's address.
enum GevIfaceRegisterSpace : int32_t {
    kGevIfaceActionDeviceKey = 20520,
    kGevIfaceActionGroupKey = 20524,
    kGevIfaceActionGroupMask = 20528,
    kGevIfaceActionTime = 20532,
};

// The registers the GigE space adds.
enum GevIfaceRegisterAddress : uint64_t {
    kGevIfaceRegAutoForceIp = 16384,
    kGevIfaceRegIpAddress = 16392,
    kGevIfaceRegSubnetMask = 16400,
    kGevIfaceRegGateway = 16408,
    kGevIfaceRegMacAddress = 16416,
    kGevIfaceRegPoeStatus = 16424,
    kGevIfaceRegDeviceIpAddress = 20480,
    kGevIfaceRegDeviceSubnetMask = 20488,
    kGevIfaceRegDeviceGateway = 20496,
    kGevIfaceRegDeviceMacAddress = 20504,
    kGevIfaceRegPoeSupported = 20512,
    kGevIfaceRegActionDeviceKey = 20520,
    kGevIfaceRegActionGroupKey = 20524,
    kGevIfaceRegActionGroupMask = 20528,
    kGevIfaceRegActionTime = 20532,
    kGevIfaceRegActionCommand = 20540,
};

class GevIfaceRegisters : public IfaceRegisters {
public:
    explicit GevIfaceRegisters(std::shared_ptr<InterfaceGev> owner);
    ~GevIfaceRegisters() override;

    int32_t Read(uint64_t iAddress, void* pBuffer, size_t* piSize) override;
    int32_t Write(uint64_t iAddress, const void* pBuffer, size_t* piSize) override;

private:
    uint64_t Setting(GevIfaceRegisterSpace key) const;

    InterfaceGev& gev_;  // the interface that the base holds
    std::map<GevIfaceRegisterSpace, SettingsValue> settings_;
};

}  // namespace GenTL
