// The interface module of one GigE network adapter, and the set of HAL operations through which
// the system module and the GigE interfaces reach the GigE transport.
//
// How the system module makes one, for every adapter record the HAL lists:
//     auto iface = std::make_shared<GenTL::InterfaceGev>(name, "GEV Interface 0", "GEV", record);
// The interface takes over the record (it frees it with HAL_GigEFreeInterface when it dies).
//
// Ownership: held by the system's interface list, by every open interface handle and, while open,
// by its GevIfaceRegisters. It owns its adapter record, its power-over-Ethernet record and its
// bus-event registration, which it closes at the latest when it is destroyed, so the HAL never
// calls a destroyed interface. Its device lists own the device modules it made (see interface.h).
//
// Threads: the IF functions run on consumer threads; the HAL's bus-event dispatcher thread calls
// the arrival and removal handler, which only reads the device lists (under the base's lock) and
// pushes onto the event queue. The adapter's address and mask are rewritten by the system module
// under the system handle's lock and read under interface handle locks, so they are atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "gentl/src/gentl/interface.h"
#include "hal/include/HalGigE.h"

namespace GenTL {

class Device;

// The HAL operations of the system module and the GigE interfaces, and the device module factory.
// The product runs over RealInterfaceHal(), whose members are the HAL's own functions. A test
// installs a simulated set with ScopedInterfaceHal before it builds a system or an interface;
// every system and interface keeps the set that was installed when it was built.
struct InterfaceHal {
    // HAL start and stop, and the socket library.
    void (*init)();
    void (*deinit)();
    uint32_t (*initSockets)();
    void (*cleanupSockets)();
    // The host's adapters.
    uint32_t (*getInterfaces)(GigEInterfaceEntry** entries, uint32_t* count);
    uint32_t (*freeInterface)(GigEInterfaceEntry* entry);
    uint32_t (*getInterfaceName)(GigEInterfaceEntry* entry, std::string* name);
    uint32_t (*getInterfaceAddress)(GigEInterfaceEntry* entry, uint32_t* address, uint32_t* mask, uint64_t* mac);
    // The cameras of an adapter and the device modules made for them.
    uint32_t (*getCamerasFromInterface)(uint64_t* cameras, uint32_t* count, uint64_t* second,
                                        uint32_t* secondCount, const char* interfaceText);
    uint32_t (*checkCameraDriver)(uint64_t camera, std::string* text);
    uint32_t (*getSubnetFlag)(uint64_t camera, uint8_t* flag);
    uint32_t (*getUpdaterFlag)(uint64_t camera, uint8_t* flag);
    uint32_t (*freeCamera)(uint64_t camera);
    // A DeviceGev, or a DeviceGevBasic when basic is set, that takes over the camera handle.
    std::shared_ptr<Device> (*createDevice)(uint64_t camera, bool basic);
    // Camera arrival and removal.
    uint32_t (*openInterface)(GigEBusInfo** registration, GigEBusEventCallback callback, void* context);
    uint32_t (*closeInterface)(GigEBusInfo* registration);
    // Power over Ethernet.
    uint32_t (*getHostControlDevices)(std::vector<HALPoeAdapter_Data_t*>* adapters);
    uint32_t (*freeHostControlDevice)(HALPoeAdapter_Data_t* adapter);
    uint32_t (*powerOn)(HALPoeAdapter_Data_t* adapter, uint32_t port);
    uint32_t (*powerOff)(HALPoeAdapter_Data_t* adapter, uint32_t port);
    bool (*getPowerStatus)(HALPoeAdapter_Data_t* adapter, uint32_t port);
    // Action commands and address correction.
    uint32_t (*actionCommand)(const char* interfaceText, uint32_t deviceKey, uint32_t groupKey, uint32_t groupMask,
                              uint64_t actionTime, uint32_t* count, GCActionCommandResult* results);
    uint32_t (*autoForceIp)(uint32_t serial);
};

// The HAL's own functions.
const InterfaceHal& RealInterfaceHal();
// The set that systems and interfaces built now use.
const InterfaceHal& GetInterfaceHal();

// Installs a set for its lifetime and then restores the earlier one. Install it before building
// the systems and interfaces that are to use it.
class ScopedInterfaceHal {
public:
    explicit ScopedInterfaceHal(const InterfaceHal& hal);
    ~ScopedInterfaceHal();
    ScopedInterfaceHal(const ScopedInterfaceHal&) = delete;
    ScopedInterfaceHal& operator=(const ScopedInterfaceHal&) = delete;

private:
    const InterfaceHal* previous_;
};

class InterfaceGev : public Interface {
public:
    // Takes over the adapter record (may be null: then the adapter has no address).
    InterfaceGev(const std::string& id, const std::string& displayName, const std::string& tlType,
                 GigEInterfaceEntry* halInterface);
    ~InterfaceGev() override;

    int32_t RegisterHalEvents() override;
    int32_t DeRegisterHalEvents() override;
    int32_t Close() override;
    int32_t Open() override;
    int32_t UpdateDeviceList(bool8_t* pbChanged, uint64_t iTimeout) override;
    int32_t SendActionCommand(uint32_t iDeviceKey, uint32_t iGroupKey, uint32_t iGroupMask, uint64_t iActionTime,
                              uint32_t* piResultSize, GCActionCommandResult* pResults) override;

    virtual bool8_t IsPOESupported() const;
    virtual bool8_t GetPOEStatus() const;
    // Switches power over Ethernet on port 0 on or off; the translated HAL status.
    virtual int32_t SetPOEStatus(bool8_t on);
    // Moves every camera of the adapter that needs it into the adapter's subnet; failures are
    // reported as error records, one per device, and the next device is tried.
    virtual void AutoForceIp();

    // The adapter's IPv4 address and mask in host byte order, and its hardware address (first byte
    // least significant); 0 when the HAL gave none.
    uint32_t GetIPAddress() const { return ipAddress_.load(); }
    uint32_t GetSubnetMask() const { return subnetMask_.load(); }
    uint64_t GetMACAddress() const { return macAddress_; }
    void SetIPAddress(uint32_t address) { ipAddress_.store(address); }
    void SetSubnetMask(uint32_t mask) { subnetMask_.store(mask); }

    // The arrival and removal handler (the bus-event dispatcher thread).
    void HandleBusEvent(uint32_t event, uint64_t serial, uint32_t value1, uint32_t value2, uint32_t value3,
                        const char* interfaceText);

private:
    // Builds device modules for the adapter's cameras into the two lists; the HAL status of the
    // listing (on failure the lists stay empty).
    uint32_t GetGigECameras(std::vector<std::shared_ptr<Device>>& first,
                            std::vector<std::shared_ptr<Device>>& second) const;

    const InterfaceHal& hal_;
    std::atomic<uint32_t> ipAddress_{0};
    std::atomic<uint32_t> subnetMask_{0};
    uint64_t macAddress_ = 0;
    GigEInterfaceEntry* halInterface_ = nullptr;          // owned
    GigEBusInfo* halEventRegistration_ = nullptr;         // owned from RegisterHalEvents to DeRegisterHalEvents
    HALPoeAdapter_Data_t* poeAdapter_ = nullptr;          // owned; null without power over Ethernet
};

}  // namespace GenTL
