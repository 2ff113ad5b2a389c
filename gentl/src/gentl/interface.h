// The base of the GenTL interface modules (one per GigE adapter or USB host controller).
//
// Ownership: created and listed by the system module; held by the system's list, by every open
// interface handle and, while open, by its register space. It hands out shared pointers to itself
// (the system holds it in a shared pointer from the start). Device modules of the device lists are
// held by the lists and by their device handles, so an open device outlives its removal from the
// list. The registered arrival/removal event handle lives in the handle registry; the interface
// keeps its address and deletes it when the event is unregistered or the interface dies.
//
// The virtual operations keep this slot order; transport subclasses (InterfaceGev, InterfaceUsb)
// implement RegisterHalEvents and DeRegisterHalEvents, create their register space in Open and
// release it in Close (calling the base forms last), fill the device lists in UpdateDeviceList
// (through ReplaceDeviceLists) and hand every arrival or removal notice that concerns them to
// PushArrivalRemovalEvent.
//
// Threads: the IF functions run on consumer threads under the mutex of the interface handle they
// came through; two handles of one interface run concurrently, and the transport's notification
// thread reads the device lists and pushes notices. So the device lists and the register-space
// pointer are guarded by stateMutex_, port reads and writes are serialised by portMutex_, the
// event registration by registrationMutex_, and the event queue has its own mutex. Lock order:
// portMutex_ or registrationMutex_, then stateMutex_, then eventMutex_; no device, register-space
// or HAL call is made while stateMutex_ or eventMutex_ is held.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gentl/src/gentl/gentlmodule.h"
#include "gentl/src/gentl/xmldata.h"

namespace GenTL {

class Device;
class EventHandle;
class Registers;

// One arrival or removal notice as EventGetData copies it (24 bytes, little-endian).
struct ArrivalRemovalData {
    uint32_t kind = 0;    // 0 arrival, 1 removal
    uint32_t value1 = 0;  // the three 32-bit values and the 64-bit value given by the transport
    uint32_t value2 = 0;
    uint32_t value3 = 0;
    uint64_t value4 = 0;
};
constexpr size_t kArrivalRemovalDataSize = 24;

// One queued notice. The queue holds it by shared pointer; it dies when it leaves the queue.
class EventInfo {
public:
    explicit EventInfo(const ArrivalRemovalData& data) : record(data) {}
    virtual ~EventInfo() = default;
    ArrivalRemovalData record;
};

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

    // The device list as the register spaces read it: its size, and an entry by index (empty
    // when the index is not below the size).
    size_t GetDeviceCount() const;
    std::shared_ptr<Device> GetDeviceAt(size_t index) const;
    // Copies of the two device lists.
    std::vector<std::shared_ptr<Device>> GetDevices() const;
    std::vector<std::shared_ptr<Device>> GetSecondDevices() const;
    // The IDs of the devices of the first or the second list. The notification thread reads these
    // rather than the devices, so that it never holds (and never destroys) a device module.
    std::vector<std::string> GetDeviceIds(bool second) const;

    // Queues one notice (kind 0 for the HAL's arrival event 1, else 1) and wakes the waiters.
    // Called by the transport's notification thread.
    void PushArrivalRemovalEvent(uint32_t halBusEvent, uint32_t value1, uint32_t value2, uint32_t value3,
                                 uint64_t value4);

    // Ends the arrival/removal event before the HAL stops: wakes a waiter, stops the transport's
    // notices and deletes the registered event handle. Nothing happens when none is registered.
    void ShutdownEvents();

protected:
    // Replaces both device lists; the earlier lists are returned so that their devices die
    // outside the lock.
    void ReplaceDeviceLists(std::vector<std::shared_ptr<Device>>& devices,
                            std::vector<std::shared_ptr<Device>>& secondDevices);
    // Installs (or, with an empty pointer, releases) the register space; the earlier one is
    // returned so that it dies (and saves its settings) outside the lock.
    std::shared_ptr<Registers> ReplaceRegisters(std::shared_ptr<Registers> registers);

    char id_[250] = {};
    char displayName_[250] = {};
    char tlType_[50] = {};
    XmlData xmlData_;  // subclass constructors install their description

private:
    int32_t FindDevice(const char* sDeviceID, std::shared_ptr<Device>* device) const;
    // The register space behind the port, taken under stateMutex_; while the interface is not
    // open, empty, with the error record of the port call named by function.
    std::shared_ptr<Registers> PortRegisters(const char* function);

    mutable std::mutex stateMutex_;                       // guards devices_, secondDevices_, registers_
    std::vector<std::shared_ptr<Device>> devices_;        // the IF device functions serve these
    std::vector<std::shared_ptr<Device>> secondDevices_;  // from the HAL's second camera array
    std::shared_ptr<Registers> registers_;                // from Open to Close

    std::mutex portMutex_;  // serialises the register space's reads and writes

    // The wait of the bound getData: it ends too when the registration `epoch` that made the event
    // handle has ended (0: a wait bound to no registration).
    int32_t WaitForArrivalRemoval(void* pBuffer, size_t* piSize, uint64_t iTimeout, uint64_t epoch);
    // Ends the registration in force: every wait through its event handle returns GC_ERR_ABORT.
    void EndRegistrationWaits();

    std::mutex eventMutex_;  // guards eventQueue_, killGeneration_, registeredEpoch_ and lastEpoch_
    std::condition_variable eventCondition_;             // signalled by a push, a kill and an unregistration
    std::deque<std::shared_ptr<EventInfo>> eventQueue_;  // first in, first out; no size limit
    uint64_t killGeneration_ = 0;  // counts kills, so a waiter tells a kill from a spurious wake-up
    uint64_t registeredEpoch_ = 0;  // the registration in force (numbered from 1), 0 while none is
    uint64_t lastEpoch_ = 0;        // the number of the latest registration

    // Guards eventHandle_ and the transport's HAL notification state: held across a whole
    // registration or unregistration, HAL call included.
    std::mutex registrationMutex_;
    EVENT_HANDLE eventHandle_ = nullptr;  // the registered event (owned by the registry), or null
};

}  // namespace GenTL
