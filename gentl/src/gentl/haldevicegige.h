// The GigE camera access of the GigE device modules: every register, memory, event, heartbeat and
// time-out operation they do on their camera goes through IHalDevice. HalDeviceGigE is its one
// implementation: it forwards each operation to one GigE HAL function with the camera's HAL
// handle, logs a trace at 600 and returns the HAL status translated into a GenTL code.
//
// Word order: the plain operations (ReadReg, WriteReg, ReadRegBlock, WriteRegBlock, ReadMem,
// WriteMem) move the camera's 32-bit words as they travel on the wire (network byte order); the
// *Swapped operations convert each word between network and host order, so their callers see
// numbers. Memory and register-block counts are counts of 32-bit words.
//
// Ownership: a GigE device module holds its HalDeviceGigE through a shared pointer to IHalDevice.
// The HAL owns the camera record; the device module releases its handle with FreeCamera once, in
// its destructor. The event record handle lives from RegisterEvent to UnregisterEvent.
//
// Threads: calls arrive under the device's handle locks; EventKill may arrive on another thread
// while EventWait blocks (the HAL wakes the waiter), and the HAL serialises the register and
// memory traffic of one camera. EventKill holds no handle lock, so it and the unregistration that
// frees the HAL's event record share one small lock.
#pragma once

#include <cstdint>
#include <mutex>

#include "gentl/include/TessarineGenTL.h"

namespace GenTL {

class IHalDevice {
public:
    virtual ~IHalDevice() = default;

    virtual int32_t ReadMem(uint32_t address, void* buffer, uint32_t words) = 0;
    virtual int32_t WriteMem(uint32_t address, void* buffer, uint32_t words) = 0;
    virtual int32_t WriteRegSwapped(uint32_t address, const uint32_t* value) = 0;
    virtual int32_t ReadRegSwapped(uint32_t address, uint32_t* value) = 0;
    virtual int32_t WriteRegBlock(uint32_t address, uint32_t* values, uint32_t count) = 0;
    virtual int32_t ReadRegBlock(uint32_t address, uint32_t* values, uint32_t count) = 0;
    virtual int32_t WriteRegBlockSwapped(uint32_t address, uint32_t* values, uint32_t count) = 0;
    virtual int32_t ReadRegBlockSwapped(uint32_t address, uint32_t* values, uint32_t count) = 0;
    virtual int32_t GetDiscoveryAckFromDevice(void* ack) = 0;
    virtual int32_t FreeCamera() = 0;
    virtual int32_t WriteReg(uint32_t address, const uint32_t* value) = 0;
    virtual int32_t ReadReg(uint32_t address, uint32_t* value) = 0;
    virtual int32_t RegisterEvent() = 0;
    virtual int32_t UnregisterEvent() = 0;
    // size: in, the buffer's capacity; out, the event's length.
    virtual int32_t EventWait(void* buffer, uint64_t* size, uint64_t timeoutMs) = 0;
    virtual int32_t EventKill() = 0;
    virtual int32_t EventFlush() = 0;
    virtual int32_t EventGetId(const void* eventData, uint64_t size, uint64_t* id) = 0;
    virtual int32_t EventMaxSize(uint64_t* size) = 0;
    virtual int32_t HeartbeatCtrl(bool8_t on) = 0;
    virtual int32_t SetIsMulticastReceiver(bool8_t receiver) = 0;
    virtual int32_t GetIsMulticastReceiver(bool8_t* receiver) = 0;
    virtual int32_t HaltEndpoint() = 0;
    virtual int32_t SetAsyncTimeout(uint32_t timeoutUs, uint32_t retries) = 0;
    virtual int32_t GetAsyncTimeout(uint32_t* timeoutUs, uint32_t* retries) = 0;
    virtual int32_t DiscoverMaxPacketSize(uint32_t* packetSize) = 0;
};

class HalDeviceGigE : public IHalDevice {
public:
    // Borrows the camera handle: the owner calls FreeCamera before it lets go of this object.
    explicit HalDeviceGigE(uint64_t halCamera) : halCamera(halCamera) {}
    ~HalDeviceGigE() override = default;

    int32_t ReadMem(uint32_t address, void* buffer, uint32_t words) override;
    int32_t WriteMem(uint32_t address, void* buffer, uint32_t words) override;
    int32_t WriteRegSwapped(uint32_t address, const uint32_t* value) override;
    int32_t ReadRegSwapped(uint32_t address, uint32_t* value) override;
    int32_t WriteRegBlock(uint32_t address, uint32_t* values, uint32_t count) override;
    int32_t ReadRegBlock(uint32_t address, uint32_t* values, uint32_t count) override;
    int32_t WriteRegBlockSwapped(uint32_t address, uint32_t* values, uint32_t count) override;
    int32_t ReadRegBlockSwapped(uint32_t address, uint32_t* values, uint32_t count) override;
    int32_t GetDiscoveryAckFromDevice(void* ack) override;
    int32_t FreeCamera() override;
    int32_t WriteReg(uint32_t address, const uint32_t* value) override;
    int32_t ReadReg(uint32_t address, uint32_t* value) override;
    int32_t RegisterEvent() override;
    int32_t UnregisterEvent() override;
    int32_t EventWait(void* buffer, uint64_t* size, uint64_t timeoutMs) override;
    int32_t EventKill() override;
    int32_t EventFlush() override;
    int32_t EventGetId(const void* eventData, uint64_t size, uint64_t* id) override;
    int32_t EventMaxSize(uint64_t* size) override;
    int32_t HeartbeatCtrl(bool8_t on) override;
    int32_t SetIsMulticastReceiver(bool8_t receiver) override;
    int32_t GetIsMulticastReceiver(bool8_t* receiver) override;
    int32_t HaltEndpoint() override;
    int32_t SetAsyncTimeout(uint32_t timeoutUs, uint32_t retries) override;
    int32_t GetAsyncTimeout(uint32_t* timeoutUs, uint32_t* retries) override;
    int32_t DiscoverMaxPacketSize(uint32_t* packetSize) override;

private:
    // The event operations on a camera without a registered event record refuse, so that no null
    // record reaches the HAL.
    int32_t RefuseWithoutEvent(const char* function);

    const uint64_t halCamera;   // the HAL's camera handle; first argument of the camera calls
    // Guards eventHandle against a kill that comes while the record is being freed; held by
    // RegisterEvent, UnregisterEvent and EventKill only (a wait, which holds the event handle's
    // lock that the unregistration takes first, never takes it).
    std::mutex eventMutex;
    uint64_t eventHandle = 0;   // the HAL event record from RegisterEvent to UnregisterEvent
};

}  // namespace GenTL
