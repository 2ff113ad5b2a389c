// The GenTL system (transport-layer) module: one per TLOpen, owned only by its system handle.
//
// Its construction starts the socket library and the HAL, its destruction ends every interface's
// arrival and removal event and then stops the HAL and the socket library. It owns the interface
// list: GigE interfaces first (in the HAL's adapter order), then USB interfaces. The first
// TLUpdateInterfaceList that finds an adapter fills the list; later calls refresh the adapters'
// addresses and add adapters that appeared since. Interfaces are held by the list, by their open
// interface handles and, while open, by their register spaces.
//
// Threads: no lock of its own. The TL operations run under the system handle's mutex; the list
// changes only in UpdateInterfaceList and Close.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "gentl/src/gentl/gentlmodule.h"

namespace GenTL {

class Interface;
struct InterfaceHal;
struct UsbHal;

class System : public GenTLModule {
public:
    System();
    ~System() override;

    // The system has no port of its own: each answers GC_ERR_NOT_IMPLEMENTED.
    int32_t GetPortURL(char* sURL, size_t* piSize) override;
    int32_t GetNumPortURLs(uint32_t* piNumURLs) override;
    int32_t GetPortURLInfo(uint32_t iURLIndex, URL_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer,
                           size_t* piSize) override;
    int32_t ReadPort(uint64_t iAddress, void* pBuffer, size_t* piSize) override;
    int32_t WritePort(uint64_t iAddress, const void* pBuffer, size_t* piSize) override;
    int32_t GetPortInfo(PORT_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer, size_t* piSize) override;

    virtual int32_t Open();
    virtual int32_t Close();
    virtual int32_t GetNumInterfaces(uint32_t* piNumIfaces);
    virtual int32_t GetInterfaceID(uint32_t iIndex, char* sIfaceID, size_t* piSize);
    virtual int32_t GetInterfaceInfo(const char* sIfaceID, INTERFACE_INFO_CMD iInfoCmd, INFO_DATATYPE* piType,
                                     void* pBuffer, size_t* piSize);
    virtual int32_t OpenInterface(const char* sIfaceID, IF_HANDLE* phIface);
    virtual int32_t UpdateInterfaceList(bool8_t* pbChanged, uint64_t iTimeout);

protected:
    std::vector<std::shared_ptr<Interface>> interfaces_;  // creation order; index = position

private:
    const InterfaceHal& hal_;  // the HAL operations this system started with
    const UsbHal& usbHal_;     // the USB HAL operations this system started with
};

}  // namespace GenTL
