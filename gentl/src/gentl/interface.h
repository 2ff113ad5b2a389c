// The base of the GenTL interface modules (one per GigE adapter or USB host controller). Created
// and listed by the system module; held by the system's list, by every open interface handle and,
// while open, by its register space. It hands out shared pointers to itself.
// The virtual operations keep this slot order; transport subclasses (InterfaceGev, InterfaceUsb)
// implement RegisterHalEvents and DeRegisterHalEvents and override Open, Close and
// UpdateDeviceList.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "gentl/src/gentl/gentlmodule.h"
#include "gentl/src/gentl/xmldata.h"

namespace GenTL {

class Device;
class Registers;

class Interface : public std::enable_shared_from_this<Interface>, public GenTLModule {
public:
    Interface(const std::string& id, const std::string& displayName, const std::string& tlType);
    ~Interface() override;

    int32_t GetPortURL(char* sURL, size_t* piSize) override;
    int32_t GetNumPortURLs(uint32_t* piNumURLs) override;
    int32_t GetPortURLInfo(uint32_t iURLIndex, URL_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer,
                           size_t* piSize) override;
    int32_t ReadPort(uint64_t iAddress, void* pBuffer, size_t* piSize) override;
    int32_t WritePort(uint64_t iAddress, const void* pBuffer, size_t* piSize) override;
    int32_t GetPortInfo(PORT_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer, size_t* piSize) override;

    virtual int32_t RegisterHalEvents() = 0;
    virtual int32_t DeRegisterHalEvents() = 0;
    virtual const char* GetID() const;
    virtual const char* GetDisplayName() const;
    virtual const char* GetTLType() const;
    virtual int32_t Close();
    virtual int32_t Open();
    virtual int32_t UpdateDeviceList(bool8_t* pbChanged, uint64_t iTimeout);
    virtual int32_t GetInfo(INTERFACE_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer, size_t* piSize);
    virtual int32_t SendActionCommand(uint32_t iDeviceKey, uint32_t iGroupKey, uint32_t iGroupMask,
                                      uint64_t iActionTime, uint32_t* piResultSize, GCActionCommandResult* pResults);
    virtual int32_t GetNumDevices(uint32_t* piNumDevices);
    virtual int32_t GetDeviceID(uint32_t iIndex, char* sIDeviceID, size_t* piSize);
    virtual int32_t GetDeviceInfo(const char* sDeviceID, DEVICE_INFO_CMD iInfoCmd, INFO_DATATYPE* piType,
                                  void* pBuffer, size_t* piSize);
    virtual int32_t OpenDevice(const char* sDeviceID, DEVICE_ACCESS_FLAGS iOpenFlags, DEV_HANDLE* phDevice);
    virtual int32_t RegisterEvent(EVENT_TYPE iEventID, EVENT_HANDLE* phEvent);
    virtual int32_t UnregisterEvent(EVENT_TYPE iEventID);
    virtual int32_t ArrivalRemovalEventGetData(void* pBuffer, size_t* piSize, uint64_t iTimeout);
    virtual int32_t ArrivalRemovalEventFlush();
    virtual int32_t ArrivalRemovalEventKill();

    const XmlData& GetXmlData() const { return xmlData_; }

protected:
    char id_[250] = {};
    char displayName_[250] = {};
    char tlType_[50] = {};
    std::vector<std::shared_ptr<Device>> devices_;        // the IF device functions serve these
    std::vector<std::shared_ptr<Device>> secondDevices_;  // from the HAL's second camera array
    std::shared_ptr<Registers> registers_;                // from Open to Close
    XmlData xmlData_;                                     // subclasses install their description
};

}  // namespace GenTL
