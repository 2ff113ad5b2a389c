// A simulated USB HAL for the GenTL USB modules: host controllers with their cameras, each camera
// a little-endian memory (its USB3 Vision bootstrap registers, manifest and files) and a register
// file for the maker's protocol, plus scripted answers for the driver checks, the event channel and
// the stream calls. Records it hands out are real HAL records, counted, so a test checks that all
// came back.
//
//     usbtest::FakeUsbHal& hal = usbtest::FakeUsbHal::Reset();   // fresh state, installed
//     usbtest::FakeUsbCamera& camera = hal.AddCamera("PCI\\VEN_8086&DEV_A36D\\3&11583659&0&A0");
//     camera.SetText(0x0144, "4711");                            // serial number register
//     auto device = std::make_shared<GenTL::DeviceUsb>(hal.NewRecord(camera));
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "gentl/src/gentl/usbhal.h"

namespace usbtest {

struct FakeUsbCamera {
    std::string controller;        // the host controller's ID
    std::string instanceId;        // the device instance ID the HAL reports
    uint32_t driverCheck = 0;      // HAL_UsbCheckDriver's answer
    uint32_t registerZero = 0;     // the status of the register-0 probe
    uint32_t speedStatus = 0;      // HAL_UsbGetSpeed's answer
    uint32_t driverKind = 8;       // its driver kind
    uint8_t updater = 0;           // the updater state the status read gives
    // USB3 Vision memory (little-endian bytes; unknown addresses read 0).
    std::map<uint64_t, uint8_t> memory;
    // Reads and writes whose range reaches into [first, second) fail with the mapped status.
    std::map<std::pair<uint64_t, uint64_t>, uint32_t> failures;
    // Maker protocol: quadlets by 48-bit byte address, and the configuration information.
    std::map<uint64_t, uint32_t> quadlets;
    uint32_t deviceInfoStatus = 0;
    uint32_t serial = 0;
    std::string vendor, model;

    void SetBytes(uint64_t address, const std::vector<uint8_t>& bytes);
    void SetText(uint64_t address, const std::string& text);  // no terminator is written
    void SetLe32(uint64_t address, uint32_t value);
    void SetLe64(uint64_t address, uint64_t value);
    std::vector<uint8_t> Bytes(uint64_t address, size_t size) const;
    // A manifest table at `table` with one entry per (file version, file info, address, size).
    struct ManifestFile {
        uint32_t version, info;
        uint64_t address, size;
    };
    void SetManifest(uint64_t table, const std::vector<ManifestFile>& files);
};

// One call of the memory paths, as the HAL saw it.
struct MemoryCall {
    bool write;
    bool u3v;          // the register path (true) or the maker's quadlet path
    uint64_t address;  // register path: the byte address; quadlet path: (high << 32) | low
    uint32_t count;    // bytes (register path) or quadlets
};

struct FakeUsbState {
    // What the test sets.
    std::vector<std::string> controllers;  // host controllers in listing order
    uint32_t listStatus = 0;               // HAL_UsbGetInterfaces's answer
    uint32_t refreshStatus = 0;            // HAL_UsbGetCameraList's answer
    uint32_t camerasStatus = 0;            // HAL_UsbGetCamerasFromInterface's answer
    uint32_t openStatus = 0;               // HAL_UsbOpenInterface's answer
    uint32_t closeStatus = 0;              // HAL_UsbCloseInterface's answer
    uint32_t freeStatus = 0;               // HAL_UsbFreeCamera's answer
    uint32_t registerEventStatus = 0;
    std::deque<std::vector<uint8_t>> events;  // what the event wait hands out, oldest first
    uint64_t eventMaxSize = 256;
    uint32_t isoStatus = 0;                // the answer of every stream call
    bool isoHoldsRecords = true;           // the answer after a failed stop

    // What the test reads.
    std::vector<MemoryCall> memoryCalls;
    std::vector<std::string> streamCalls;  // "init", "start", "requeue", "stop", "cleanup"
    HALBufferArray* startedBuffers = nullptr;  // what the last stream start was given
    HalBufferCallback startedCallback = nullptr;
    void* startedContext = nullptr;
    std::vector<std::string> eventCalls;   // "register", "unregister", "wait", "kill", "flush"
    // Called by the kill once it has the record and before it touches it (without the fake's
    // event lock), so that a test can run another call meanwhile.
    std::function<void()> onKill;
    int killsOfFreedRecords = 0;           // kills that reached a record already unregistered
    int freedCameras = 0;
    uint32_t lastSetFlag = 0xFF;
    uint64_t lastWaitTimeout = 0;
};

class FakeUsbHal : public FakeUsbState {
public:
    // Fresh state, installed as the USB HAL of every module built from now on.
    static FakeUsbHal& Reset();
    static FakeUsbHal& Get();

    FakeUsbCamera& AddCamera(const std::string& controller, const std::string& instanceId = "USB\\VID_1E4E&PID_0101\\0001");
    // A free-standing camera record (as the HAL's listing hands one out) for the camera.
    UsbCameraInfo* NewRecord(FakeUsbCamera& camera);
    FakeUsbCamera* CameraOf(const UsbCameraInfo* record);
    // The records, entries and registrations handed out and not yet returned.
    int LiveRecords() const;
    // The transfer size a record holds.
    uint32_t StreamValue(const UsbCameraInfo* record) const;
    // Calls every open registration's callback as the notification thread does.
    void Deliver(HALBusEvent event, uint64_t c, const std::string& instanceId, const std::string& controllerId);

    std::deque<FakeUsbCamera> cameras;  // stable addresses
    std::map<const UsbCameraInfo*, std::unique_ptr<UsbCameraInfo>> records;
    std::map<const UsbCameraInfo*, FakeUsbCamera*> recordCamera;
    std::map<const UsbInterfaceInfo*, std::unique_ptr<UsbInterfaceInfo>> entries;
    struct Registration {
        UsbBusEventCallback callback;
        void* context;
    };
    std::mutex deliveryMutex;  // held while a delivery runs and while registrations change
    std::map<const UsbBusEventHandle*, Registration> registrations;
    // Event records are heap memory that the unregistration frees, as the HAL's are.
    std::mutex eventMutex;  // guards eventCalls, eventRecords and killsOfFreedRecords in the event calls
    std::set<U3VEventInfo*> eventRecords;
    uint64_t nextToken = 1;
};

}  // namespace usbtest
