// The device module of one GigE Vision camera (DeviceGev), its reduced form for cameras that
// cannot be controlled (DeviceGevBasic: incompatible driver, wrong subnet, updater mode), and the
// record of the camera's GVCP capability register.
//
// How the GigE interface makes one, for every camera handle the HAL lists on its adapter:
//     std::shared_ptr<GenTL::Device> device = std::make_shared<GenTL::DeviceGev>(cameraHandle);
//     // or std::make_shared<GenTL::DeviceGevBasic>(cameraHandle)
// The device takes over the handle (it frees it with HAL_GigEFreeCamera when it is destroyed); each
// of its data streams takes a handle of its own from it, as a stream can outlive its device.
//
// Ownership: held through shared pointers by the interface's device lists, the device handle and,
// while open, the remote-device module and the register space (GevDevRegisters). The device owns
// its camera access object (halDevice) and its data streams.
//
// Threads: no lock of its own; each call runs under the lock of the handle it came through, and
// the HAL serialises the traffic of one camera.
#pragma once

#include <cstdint>
#include <memory>

#include "gentl/src/gentl/device.h"
#include "gentl/src/gentl/haldevicegige.h"

namespace GenTL {

// One feature of the GVCP capability register: unread (the register was never read), absent or
// present.
enum GevCapability : uint32_t {
    kGevCapabilityUnread = 0,
    kGevCapabilityAbsent = 1,
    kGevCapabilityPresent = 2,
};

// The GVCP capability register (bootstrap 0x0934) as eighteen features. The comment gives the bit
// counted from the least significant bit of the host-order value (the standard's number from the
// most significant bit in brackets).
struct GevCapabilities {
    uint32_t userDefinedName = kGevCapabilityUnread;             // 31 (0)
    uint32_t serialNumber = kGevCapabilityUnread;                // 30 (1)
    uint32_t heartbeatDisable = kGevCapabilityUnread;            // 29 (2)
    uint32_t linkSpeed = kGevCapabilityUnread;                   // 28 (3)
    uint32_t ccpApplicationPort = kGevCapabilityUnread;          // 27 (4)
    uint32_t manifestTable = kGevCapabilityUnread;               // 26 (5)
    uint32_t testData = kGevCapabilityUnread;                    // 25 (6)
    uint32_t discoveryAckDelay = kGevCapabilityUnread;           // 24 (7)
    uint32_t writableDiscoveryAckDelay = kGevCapabilityUnread;   // 23 (8)
    uint32_t extendedStatusCodes = kGevCapabilityUnread;         // 22 (9)
    uint32_t primaryApplicationSwitchover = kGevCapabilityUnread;// 21 (10)
    uint32_t standardBit24 = kGevCapabilityUnread;               // 7 (24)
    uint32_t pendingAck = kGevCapabilityUnread;                  // 5 (26)
    uint32_t eventData = kGevCapabilityUnread;                   // 4 (27)
    uint32_t event = kGevCapabilityUnread;                       // 3 (28)
    uint32_t packetResend = kGevCapabilityUnread;                // 2 (29)
    uint32_t writeMem = kGevCapabilityUnread;                    // 1 (30)
    uint32_t concatenation = kGevCapabilityUnread;               // 0 (31)
};

// Sets every field of the record from the register value (host order) and returns the record.
GevCapabilities& DecodeGevCapabilities(GevCapabilities& record, uint32_t value);

class DataStream;

// What a GigE device module reads from its camera's HAL record while it is built, how it makes
// a stream module for one stream channel, and how it claims control of the camera against the
// camera's other modules (HAL_GigEClaimControl). Hal() gives the HAL's functions; tests give their
// own.
struct GevCameraRecord {
    uint32_t (*getDiscoveryAck)(uint64_t camera, void* ack228);
    uint32_t (*getAckWord)(uint64_t camera, uint32_t* portNetworkOrder);
    uint32_t (*readStreamCount)(uint64_t camera, uint32_t* count);
    uint32_t (*getFilterDriverKind)(uint64_t camera, uint32_t* kind);
    uint32_t (*getDriverFileInfo)(uint32_t driverKind, uint32_t version[4]);
    std::shared_ptr<DataStream> (*createStream)(uint64_t camera, uint32_t index);
    uint32_t (*claimControl)(uint64_t camera, uint8_t claim);

    static const GevCameraRecord& Hal();
};

class DeviceGev : public Device {
public:
    // A camera reaches at most this many stream channels (the bootstrap register map has room for
    // no more); a larger count read from a camera is treated as unreadable.
    static constexpr uint32_t kMaxStreamChannels = 512;

    // Takes over the HAL camera handle.
    explicit DeviceGev(uint64_t halCamera);
    // The same over a given camera access and record (tests).
    DeviceGev(uint64_t halCamera, std::shared_ptr<IHalDevice> halDevice, const GevCameraRecord& record);
    ~DeviceGev() override;

    int32_t HalRegisterEvent() override;
    int32_t HalUnregisterEvent() override;
    int32_t HalEventWait(void* pBuffer, size_t* piSize, uint64_t iTimeout) override;
    int32_t HalEventKill() override;
    int32_t HalEventFlush() override;
    int32_t HalEventMaxSize(size_t* piMaxSize) override;
    int32_t GetDeviceEventId(const void* pInBuffer, size_t iInSize, uint64_t* piEventId) override;
    int32_t GetDeviceEventMsg(const void* pInBuffer, size_t iInSize, void** ppMsg, size_t* piMsgSize) override;
    int32_t SetDeviceAccessStatus(DEVICE_ACCESS_STATUS status) override;
    int32_t Open(DEVICE_ACCESS_FLAGS iOpenFlags) override;
    int32_t Close() override;
    int32_t GetRemotePortURL(char* sURL, size_t* piSize) override;
    int32_t GetRemoteNumPortURLs(uint32_t* piNumURLs) override;
    int32_t GetRemotePortURLInfo(uint32_t iURLIndex, URL_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer,
                                 size_t* piSize) override;
    int32_t ReadRemotePort(uint64_t iAddress, void* pBuffer, size_t* piSize) override;
    int32_t WriteRemotePort(uint64_t iAddress, const void* pBuffer, size_t* piSize) override;

    virtual int32_t SetIsReceiverMode(bool8_t receiver);
    virtual int32_t GetIsReceiverMode(bool8_t* receiver);
    virtual int32_t SetAsyncTimeout(uint32_t timeoutUs, uint32_t retries);
    virtual int32_t GetAsyncTimeout(uint32_t* timeoutUs, uint32_t* retries);

    // Values taken from the camera when the module was built (host order, as the HAL's copy of
    // the discovery acknowledge holds them), for the device register space.
    uint32_t GetIPAddress() const { return ipAddress_; }
    uint32_t GetSubnetMask() const { return subnetMask_; }
    uint32_t GetGateway() const { return defaultGateway_; }
    uint32_t GetMACAddressHigh() const { return macAddressHigh_; }
    uint32_t GetMACAddressLow() const { return macAddressLow_; }
    // The host-side UDP port of the camera's control channel (the port number, host order).
    uint32_t GetControlPort() const { return controlPort_; }
    uint32_t GetPacketSize() const { return packetSize_; }
    // True when the camera has the link-speed registers.
    bool GetCapabilityFlag() const { return capabilities_.linkSpeed == kGevCapabilityPresent; }
    const GevCapabilities& GetCapabilities() const { return capabilities_; }
    bool8_t GetIsWrongSubnet() const { return wrongSubnet_; }
    void SetIsWrongSubnet(bool8_t value) { wrongSubnet_ = value; }

    // Probes the largest stream packet size that reaches the host and keeps it as the packet size.
    int32_t DiscoverMaxPacketSize();

protected:
    // The basic device's construction: identity only, no camera traffic.
    struct BasicTag {};
    DeviceGev(BasicTag, uint64_t halCamera, std::shared_ptr<IHalDevice> halDevice, const GevCameraRecord& record);

    // Ends an event registration, gives back a control claim, frees the HAL camera handle (once)
    // and drops the camera access; the result is that of the release (0 when it was released before).
    int32_t ReleaseCamera();
    // Writes the privilege for these flags (SetControlChannelPrivilege) under this module's claim
    // of the camera's control. While another module of the camera holds control nothing is
    // written: *heldElsewhere is set and the result is GC_ERR_ACCESS_DENIED. The claim is kept
    // while privilegeHeld_ is set.
    int32_t WritePrivilege(DEVICE_ACCESS_FLAGS flags, bool* heldElsewhere);

    std::shared_ptr<IHalDevice> halDevice_;  // never empty until the destructor releases it
    GevCapabilities capabilities_;
    uint32_t ipAddress_ = 0;
    uint32_t subnetMask_ = 0;
    uint32_t defaultGateway_ = 0;
    uint32_t macAddressHigh_ = 0;
    uint32_t macAddressLow_ = 0;
    bool8_t privilegeHeld_ = 0;  // set once this module wrote control or exclusive privilege, cleared by its release
    uint64_t halCamera_ = 0;                     // the handle halDevice_ serves (this module's claim)
    const GevCameraRecord* record_ = nullptr;    // static tables: Hal() or a test's
    bool8_t wrongSubnet_ = 0;

private:
    // The identity steps that both forms run: description, discovery acknowledge, texts, driver.
    void ReadIdentity(uint64_t halCamera, const GevCameraRecord& record);
};

}  // namespace GenTL
