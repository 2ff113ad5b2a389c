// A simulated GigE HAL for the system and GigE interface modules: adapters, cameras on them,
// bus-event registrations, power over Ethernet, action commands and address correction, all as
// plain state a test sets and reads. Device modules are real DeviceGev and DeviceGevBasic objects
// over a simulated camera access, so their identity and addresses come from the simulated camera.
//
// How to use it:
//     ifacetest::FakeHal& hal = ifacetest::FakeHal::Reset();     // fresh state, installed
//     hal.adapters.push_back({"MAC_020000000001", true, 0xC0A80101, 0xFFFFFF00, 0x010000000002});
//     GenTL::System system;                                       // runs over the simulated HAL
// Only one FakeHal exists; it is installed for the whole test program once Reset() was called.
// Every record and handle it hands out is counted, so a test can check that all came back.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "gentl/src/gentl/interfacegev.h"

namespace ifacetest {

struct FakeAdapter {
    std::string name;         // the interface text, "MAC_" and 12 hexadecimal digits
    bool hasAddress = true;   // false: no IPv4 address (the address query fails)
    uint32_t address = 0;     // host order
    uint32_t mask = 0;
    uint64_t mac = 0;         // first byte least significant
};

struct FakeCamera {
    std::string interfaceName;  // the adapter it was found on
    std::string serial;         // its serial-number text, the device ID
    uint32_t address = 0;
    uint32_t mask = 0;
    uint32_t gateway = 0;
    uint16_t macHigh = 0;
    uint32_t macLow = 0;
    uint32_t controlPort = 0;   // the host-side control port as the HAL reports it
    uint32_t driverStatus = 0;  // HAL_GigECheckCameraDriver's answer
    uint8_t wrongSubnet = 0;
    uint32_t updaterStatus = 0; // HAL_GigEGetUpdaterFlag's answer
    uint8_t updater = 0;
};

struct FakePoeAdapter {
    uint8_t mac[6] = {};
    bool powered = false;
};

struct ActionCall {
    std::string interfaceName;
    uint32_t deviceKey, groupKey, groupMask;
    uint64_t actionTime;
    bool hadCount, hadResults;
};

// The simulated HAL's state: what a test sets and what it reads back.
struct FakeHalState {
    // What the test sets.
    std::vector<FakeAdapter> adapters;
    uint32_t listStatus = 0;            // HAL_GigEGetInterfaces's answer
    uint32_t socketStatus = 0;          // HAL_GigEInitSockets's answer
    std::vector<FakeCamera> cameras;
    uint32_t cameraListStatus = 0;      // HAL_GigEGetCamerasFromInterface's answer
    std::vector<FakePoeAdapter> poeAdapters;
    uint32_t poeListStatus = 0;
    uint32_t powerStatus = 0;           // HAL_GigEPowerOn / Off's answer with a record
    uint32_t openStatus = 0;            // HAL_GigEOpenInterface's answer
    uint32_t closeStatus = 0;
    uint32_t actionStatus = 0;
    std::vector<GenTL::GCActionCommandResult> actionAcks;  // the answering devices
    uint32_t forceIpStatus = 0;

    // What the test reads.
    std::vector<std::string> calls;     // "init", "deinit", "sockets", "cleanup", "close" in order
    std::vector<ActionCall> actions;
    std::vector<uint32_t> forcedSerials;
    std::vector<bool> powerSwitches;    // true for on
    int liveCameraHandles = 0;
    std::vector<std::pair<uint64_t, size_t>> handles;  // live camera handles and their camera's index
    uint64_t nextHandle = 1000;
};

// Installs the simulated HAL for the rest of the program (Reset() does it too). A test program
// whose tests build systems without wanting a HAL calls it before the first one is built, so that
// no system of it starts the real transports (GigE discovery broadcasts on every adapter).
void InstallFakeHal();

class FakeHal : public FakeHalState {
public:
    // Fresh state, installed as the HAL of every system and interface built from now on.
    static FakeHal& Reset();
    static FakeHal& Get();

    // Calls every open registration's callback as the bus-event dispatcher does.
    void DeliverBusEvent(uint32_t event, uint64_t serial, const std::string& interfaceText);
    // The number of records, handles and registrations handed out and not yet returned.
    int LiveRecords() const {
        return static_cast<int>(entries.size() + poeRecords.size() + registrations.size()) + liveCameraHandles;
    }
    // The camera behind a live handle, or null.
    const FakeCamera* CameraOf(uint64_t handle) const;
    // A GigE interface ("GEV Interface 0") over the first adapter, as the system module makes it.
    std::shared_ptr<GenTL::InterfaceGev> MakeInterface();

    struct Registration {
        GigEBusEventCallback callback;
        void* context;
    };
    struct Entry {
        FakeAdapter adapter;
    };
    // Held while a delivery runs and while registrations open and close (as the HAL's callback
    // lock is), so a closed registration is never called after its close returned.
    std::mutex deliveryMutex;
    std::vector<std::unique_ptr<Registration>> registrations;  // the open ones, in order
    std::vector<std::unique_ptr<Entry>> entries;               // adapter records handed out
    std::vector<std::unique_ptr<HALPoeAdapter_Data_t>> poeRecords;  // records handed out
};

}  // namespace ifacetest
