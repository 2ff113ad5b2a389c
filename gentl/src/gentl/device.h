// The base of every device module (one per camera an interface lists), and the remote-device
// port module behind the handle that DevGetPort gives.
//
// Ownership: the interface's device list and every open device handle hold the device; while it
// is open, its remote-device module (held only by the remote-port handle) and its register space
// hold it too. The device owns its remote-port handle (created by Open, deleted by Close) and its
// event handle (created by RegisterEvent, deleted by UnregisterEvent or by the transport
// subclass's destructor, which also stops the transport's event delivery). Handles live in the
// handle registry, so a call that is still running on a deleted handle keeps its objects alive.
//
// Threads: the device has no lock of its own. Each call holds the mutex of the handle it came
// through (device, remote port or event handle); the fields the calls share are written only by
// the constructor, the device-list update, Open, Close, SetDeviceAccessStatus and the event
// registration, which all run under the device handle's mutex or before the device is listed.
//
// The virtual operations keep this slot order. Transport subclasses (DeviceGev, DeviceUsb, ...)
// implement the six event hooks and replace the refusing base forms. A subclass's Open calls the
// base Open first and the base Close when its own opening fails; its Close ends with the base
// Close.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "gentl/src/gentl/gentlmodule.h"
#include "gentl/src/gentl/xmldata.h"

namespace GenTL {

class DataStream;
class Registers;
class RemotePortHandle;
class EventHandle;

class Device : public std::enable_shared_from_this<Device>, public GenTLModule {
public:
    Device();
    ~Device() override;

    int32_t GetPortURL(char* sURL, size_t* piSize) override;
    int32_t GetNumPortURLs(uint32_t* piNumURLs) override;
    int32_t GetPortURLInfo(uint32_t iURLIndex, URL_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer,
                           size_t* piSize) override;
    int32_t ReadPort(uint64_t iAddress, void* pBuffer, size_t* piSize) override;
    int32_t WritePort(uint64_t iAddress, const void* pBuffer, size_t* piSize) override;
    int32_t GetPortInfo(PORT_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer, size_t* piSize) override;

    // Transport event hooks.
    virtual int32_t HalRegisterEvent() = 0;
    virtual int32_t HalUnregisterEvent() = 0;
    virtual int32_t HalEventWait(void* pBuffer, size_t* piSize, uint64_t iTimeout) = 0;
    virtual int32_t HalEventKill() = 0;
    virtual int32_t HalEventFlush() = 0;
    virtual int32_t HalEventMaxSize(size_t* piMaxSize) = 0;
    // Event parsers; the base refuses.
    virtual int32_t GetDeviceEventId(const void* pInBuffer, size_t iInSize, uint64_t* piEventId);
    virtual int32_t GetDeviceEventMsg(const void* pInBuffer, size_t iInSize, void** ppMsg, size_t* piMsgSize);

    virtual const char* GetID() const;
    virtual const char* GetVendor() const;
    virtual const char* GetModel() const;
    virtual const char* GetTLType() const;
    virtual const char* GetDisplayName() const;
    virtual DEVICE_ACCESS_STATUS GetDeviceAccessStatus() const;
    virtual int32_t SetDeviceAccessStatus(DEVICE_ACCESS_STATUS status);
    virtual const char* GetDriverName() const;
    virtual bool8_t GetIsDriverCompatible() const;
    virtual bool8_t GetIsUpdaterMode() const;
    virtual int32_t GetInfo(DEVICE_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer, size_t* piSize);
    virtual int32_t GetPort(PORT_HANDLE* phRemoteDevice);
    virtual int32_t GetNumDataStreams(uint32_t* piNumDataStreams);
    virtual int32_t GetDataStreamID(uint32_t iIndex, char* sDataStreamID, size_t* piSize);
    virtual int32_t OpenDataStream(const char* sDataStreamID, DS_HANDLE* phDataStream);
    virtual int32_t Open(DEVICE_ACCESS_FLAGS iOpenFlags);
    virtual int32_t Close();
    virtual int32_t GetRemotePortURL(char* sURL, size_t* piSize);
    virtual int32_t GetRemoteNumPortURLs(uint32_t* piNumURLs);
    virtual int32_t GetRemotePortURLInfo(uint32_t iURLIndex, URL_INFO_CMD iInfoCmd, INFO_DATATYPE* piType,
                                         void* pBuffer, size_t* piSize);
    virtual int32_t ReadRemotePort(uint64_t iAddress, void* pBuffer, size_t* piSize);
    virtual int32_t WriteRemotePort(uint64_t iAddress, const void* pBuffer, size_t* piSize);
    virtual int32_t GetRemotePortInfo(PORT_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer, size_t* piSize);

    // Device events (the device binds these into its event handle).
    int32_t RegisterEvent(EVENT_TYPE iEventID, EVENT_HANDLE* phEvent);
    int32_t UnregisterEvent(EVENT_TYPE iEventID);
    int32_t DeviceEventGetData(void* pBuffer, size_t* piSize, uint64_t iTimeout);
    int32_t DeviceEventGetDataInfo(const void* pInBuffer, size_t iInSize, EVENT_DATA_INFO_CMD iInfoCmd,
                                   INFO_DATATYPE* piType, void* pOutBuffer, size_t* piOutSize);
    int32_t DeviceEventGetInfo(EVENT_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer, size_t* piSize);
    int32_t DeviceEventFlush();
    int32_t DeviceEventKill();

    const XmlData& GetXmlData() const { return xmlData_; }
    void SetIsDriverCompatible(bool8_t value) { driverCompatible_ = value; }
    void SetIsUpdaterMode(bool8_t value) { updaterMode_ = value; }
    // True between a successful Open and the next Close.
    bool IsOpen() const { return remotePortHandle_ != nullptr; }

protected:
    // For the destructors of transport subclasses (while their hooks still work): stops the
    // transport's event delivery and deletes the event handle, when an event is registered. The
    // consumer's event handle then answers GC_ERR_INVALID_HANDLE.
    void EndEventRegistration();

    char deviceId_[128] = {};
    char vendorName_[128] = {};
    char modelName_[128] = {};
    char tlType_[50] = {};
    char displayName_[256] = {};
    char driverName_[128] = {};
    // Read by the remote port while the device handle may change it.
    std::atomic<DEVICE_ACCESS_STATUS> accessStatus_{DEVICE_ACCESS_STATUS_UNKNOWN};
    bool8_t driverCompatible_ = 1;
    bool8_t updaterMode_ = 0;
    uint32_t remotePortEndianness_ = 0x7FFFFFFF;  // 0 little, 1 big, 0x7FFFFFFF unknown
    uint32_t controlPort_ = 0;
    PORT_HANDLE remotePortHandle_ = nullptr;  // owned; created by Open, deleted by Close
    uint32_t packetSize_ = 0;
    std::vector<std::shared_ptr<DataStream>> dataStreams_;  // index = stream index
    XmlData xmlData_;
    std::shared_ptr<Registers> registers_;
    EVENT_HANDLE eventHandle_ = nullptr;  // owned; the registered device event, or null
    // Set while UnregisterEvent ends the waits on the event: a wait that begins meanwhile ends at
    // once, so a consumer thread that waits again after each kill cannot hold the event forever.
    std::atomic<bool> eventEnding_{false};
};

// The module of a remote-device port handle: hands each port operation to its device's remote
// port and returns the device's answer unchanged.
class RemoteDevice : public GenTLModule {
public:
    explicit RemoteDevice(std::shared_ptr<Device> device) : device_(std::move(device)) {}
    ~RemoteDevice() override = default;

    int32_t GetPortURL(char* sURL, size_t* piSize) override { return device_->GetRemotePortURL(sURL, piSize); }
    int32_t GetNumPortURLs(uint32_t* piNumURLs) override { return device_->GetRemoteNumPortURLs(piNumURLs); }
    int32_t GetPortURLInfo(uint32_t iURLIndex, URL_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer,
                           size_t* piSize) override {
        return device_->GetRemotePortURLInfo(iURLIndex, iInfoCmd, piType, pBuffer, piSize);
    }
    int32_t ReadPort(uint64_t iAddress, void* pBuffer, size_t* piSize) override {
        return device_->ReadRemotePort(iAddress, pBuffer, piSize);
    }
    int32_t WritePort(uint64_t iAddress, const void* pBuffer, size_t* piSize) override {
        return device_->WriteRemotePort(iAddress, pBuffer, piSize);
    }
    int32_t GetPortInfo(PORT_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer, size_t* piSize) override {
        return device_->GetRemotePortInfo(iInfoCmd, piType, pBuffer, piSize);
    }

private:
    const std::shared_ptr<Device> device_;
};

}  // namespace GenTL
