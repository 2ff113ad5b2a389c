// The GigE Vision back end of the HAL as the GenTL layer calls it: cameras and their control
// channel (registers, memory, heartbeat, time-outs), message-channel events, the host's adapters
// with the per-adapter camera lists, bus events, power over Ethernet, action commands and address
// correction.
//
// Camera handles. A camera (or a local interface) is held through a 64-bit handle: the address
// of a heap-held shared pointer to the camera's record. Each handle owns one share of the record;
// the record lives while the camera list, a handle, a queued bus event or its heartbeat holds it.
// The caller frees every handle it was given with HAL_GigEFreeCamera (0 is accepted).
//
//     uint64_t cams[100]; uint32_t n = 100, n2 = 0;
//     if (HAL_GigEGetCamerasFromInterface(cams, &n, nullptr, &n2, "MAC_0200000000a1") == HAL_OK)
//         for (uint32_t i = 0; i < n; ++i) {
//             uint32_t v = 0;
//             HAL_GvcpReadRegSwapped(cams[i], 0x0904, &v);   // host-order value
//             HAL_GigEFreeCamera(cams[i]);
//         }
//
// Results are HAL statuses (HalStatus.h) unless said otherwise. Register values of HAL_GvcpReadReg,
// HAL_GvcpWriteReg and the run operations are in network byte order as GVCP carries them; the
// "Swapped" variants use host order. Every control-channel operation of one camera holds that
// camera's mutex across all its pieces and repeats, so any thread may call them at any time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "hal/include/HalBusEvent.h"
#include "hal/include/HalDiscoveryAck.h"
#include "hal/include/HalStatus.h"

namespace GenTL {
struct GCActionCommandResult;
}

// ---- Records the GenTL layer holds -------------------------------------------------------------

// Packet-resend settings of one host interface (shared by every camera reached through it).
struct HALGigEPktResendInfo {
    uint8_t enabled = 1;        // packet resend on
    uint32_t maxPackets = 10;   // most packets one request covers, and most requests outstanding
    uint32_t timeoutMs = 100;   // how long a request waits for its packets
    uint32_t staleBlocks = 2;   // a request this many blocks behind the newest is given up
};

// One host network adapter of HAL_GigEGetInterfaces; opaque, freed with HAL_GigEFreeInterface.
struct GigEInterfaceEntry;

// One registration of HAL_GigEOpenInterface; opaque, ended with HAL_GigECloseInterface.
struct GigEBusInfo;

// A power-over-Ethernet adapter of the host power-control library. Owned by the caller of
// HAL_GigEGetHostControlDevices, freed with HAL_GigEFreeHostControlDevice.
struct HALPoeAdapter_Data_t {
    uint8_t deviceRecord[40];   // the library's device record, as it enumerated it
    uint8_t macAddress[6];      // bytes 32 to 37 of the device record
    char name[100];             // "unknown"
};

// Arrival (1) and removal (2) of a camera, called on the bus-event dispatcher thread: the context
// given at registration, type 2, the camera's serial number text read as a decimal number, three
// zeros and the interface text of the adapter the camera was found on ("MAC_" and 12 hexadecimal
// digits, and a number behind them when an earlier adapter has the same hardware address),
// zero-terminated, with at least 17 bytes readable.
typedef void (*GigEBusEventCallback)(HALBusEvent event, void* context, HALInterfaceType type,
                                     uint64_t serial, uint32_t a, uint32_t b, uint32_t c,
                                     const char* interfaceText);

// The time-out of HAL_GigEWaitForEvent that waits without limit.
constexpr uint64_t HAL_GIGE_WAIT_INFINITE = ~uint64_t{0};

// The most cameras that discovery lists on one adapter (what an interface module can list).
constexpr uint32_t HAL_GIGE_MAX_CAMERAS_PER_INTERFACE = 100;

// ---- Socket library and back end ---------------------------------------------------------------

uint32_t HAL_GigEInitSockets();     // 0; nothing to start on this system
void HAL_GigECleanupSockets();      // frees the action command's interface list

// ---- Camera record fields ----------------------------------------------------------------------

uint32_t HAL_GigEGetDiscoveryAck(uint64_t camera, void* ack228);
uint32_t HAL_GigEGetAckWord(uint64_t camera, uint32_t* portNetworkOrder);
uint32_t HAL_GigEGetControlPort(uint64_t camera, uint32_t* portNetworkOrder);
uint32_t HAL_GigEGetUpdaterFlag(uint64_t camera, uint8_t* flag);
uint32_t HAL_GigEGetSubnetFlag(uint64_t camera, uint8_t* flag);
uint32_t HAL_GigEGetIsMulticastReceiver(uint64_t camera, uint8_t* receiver);
uint32_t HAL_GigESetIsMulticastReceiver(uint64_t camera, uint8_t receiver);
// Time-out in microseconds (stored as milliseconds) and retry count of every later control
// operation of the camera. A record starts with 100000 us and 3 retries.
uint32_t HAL_GigEGetGvcpTimeout(uint64_t camera, uint32_t* timeoutUs, uint32_t* retries);
uint32_t HAL_GigESetGvcpTimeout(uint64_t camera, uint32_t timeoutUs, uint32_t retries);
uint32_t HAL_GigEGetNumStreamChannels(uint64_t camera, uint32_t* count);
uint32_t HAL_GigEReadCapability(uint64_t camera, uint32_t* count);
// 0 for a camera behind a compatible driver path; 36 with the advice text when discovery found
// no compatible GigE filter driver.
uint32_t HAL_GigECheckCameraDriver(uint64_t camera, std::string* text);
// 13 (lightweight filter), 11 (the other filter driver) or 10 (none) into *kind; the handle is
// not used.
uint32_t HAL_GigEGetFilterDriverKind(uint64_t camera, uint32_t* kind);
uint32_t HAL_GigEFreeCamera(uint64_t camera);
// A second handle of the camera's record (one more share of it), for a holder that may outlive the
// first handle's owner; freed with HAL_GigEFreeCamera. HAL_INVALID_HANDLE for 0 or an empty handle
// and HAL_INVALID_ARGUMENT for a null copy; *copy is 0 whenever the result is not HAL_OK.
uint32_t HAL_GigEDuplicateCamera(uint64_t camera, uint64_t* copy);
// Control of a camera belongs to one handle at a time. claim 1: takes it for this handle, HAL_OK
// when it was free or this handle's already, HAL_DEVICE_BUSY while another handle of the camera's
// record holds it; claim 0: gives it back when this handle holds it (HAL_OK). HAL_INVALID_HANDLE
// for 0 or an empty handle.
uint32_t HAL_GigEClaimControl(uint64_t camera, uint8_t claim);
uint32_t HAL_GigEHeartbeatCtrl(uint64_t camera, uint8_t start);
uint32_t HAL_GigEGetCameraInterfaceText(uint64_t camera, std::string* text);
uint32_t HAL_GigEGetCameraAddress(uint64_t camera, uint32_t* address);   // host order
uint32_t HAL_GigEGetLocalPort(uint64_t camera, uint32_t* port);          // host order
uint32_t HAL_GigEGetLocalAddress(uint64_t camera, uint32_t* address);    // host order
uint32_t HAL_GigEUnsupportedQuery(uint64_t camera);                      // 20
uint32_t HAL_GigEGetResendCount(uint64_t camera, uint64_t* count);
uint32_t HAL_GigEGetResendCount2(uint64_t camera, uint64_t* count);
uint32_t HAL_GigEResetResendCount(uint64_t camera);
uint32_t HAL_GigEResetResendCount2(uint64_t camera);
// Bus type 0xF00000, vendor and serial values, two version words and the vendor and model texts
// (each buffer at least 32 bytes; *length in: its size, out: 32). Answers from the camera's
// registers while discovery left the identity "Unknown", else from the discovery acknowledge.
uint32_t HAL_GigEGetCameraInfo(uint64_t camera, uint32_t* busType, uint32_t* vendor, uint32_t* serial,
                               uint32_t* version1, uint32_t* version2, char* vendorText, uint32_t* vendorLength,
                               char* modelText, uint32_t* modelLength);
uint32_t HAL_GigESetPktResendConfig(uint64_t camera, const HALGigEPktResendInfo* info);
uint32_t HAL_GigEGetPktResendConfig(uint64_t camera, HALGigEPktResendInfo* info);

// ---- Control channel ---------------------------------------------------------------------------

uint32_t HAL_GvcpReadReg(uint64_t camera, uint32_t address, uint32_t* value);
uint32_t HAL_GvcpWriteReg(uint64_t camera, uint32_t address, const uint32_t* value);
// Host order; 2 for any failure of the read (the out value is then untouched).
uint32_t HAL_GvcpReadRegSwapped(uint64_t camera, uint32_t address, uint32_t* value);
uint32_t HAL_GvcpWriteRegSwapped(uint64_t camera, uint32_t address, const uint32_t* value);
uint32_t HAL_GvcpReadRegs(uint64_t camera, uint32_t address, uint32_t* values, uint32_t count);
uint32_t HAL_GvcpWriteRegs(uint64_t camera, uint32_t address, const uint32_t* values, uint32_t count);
uint32_t HAL_GvcpReadMem(uint64_t camera, uint32_t address, void* buffer, uint32_t words);
uint32_t HAL_GvcpWriteMem(uint64_t camera, uint32_t address, const void* buffer, uint32_t words);
// The maker's private memory protocol (selectors 0xD000, 0xD001: 32-bit words in host order;
// 0xFFFF: bytes unchanged); addresses 0xF0F0xxxx go as GVCP register accesses.
uint32_t HAL_GigEMemReadReg(uint64_t camera, uint32_t address, uint16_t selector, uint32_t* value);
uint32_t HAL_GigEMemWriteReg(uint64_t camera, uint32_t address, uint16_t selector, uint32_t value);
uint32_t HAL_GigEMemReadRegs(uint64_t camera, uint32_t address, uint16_t selector, uint32_t* values,
                             uint32_t words);
uint32_t HAL_GigEMemWriteRegs(uint64_t camera, uint32_t address, uint16_t selector,
                              const uint32_t* values, uint32_t words);

// ---- Message-channel events --------------------------------------------------------------------

uint32_t HAL_GigERegisterEvent(uint64_t camera, uint64_t* eventHandle);
uint32_t HAL_GigEUnregisterEvent(uint64_t camera, uint64_t eventHandle);
// Waits for one event: 0 with the payload behind the 8-byte GVCP header in buffer and its length
// in *size; 11 when nothing came in time (at once for 0); 35 when a kill ended the wait; 24 when
// *size is below 576 (the event stays queued). HAL_GIGE_WAIT_INFINITE waits without limit.
uint32_t HAL_GigEWaitForEvent(uint64_t eventHandle, void* buffer, uint64_t* size, uint64_t timeoutMs);
// Ends every wait in progress with 35. A wait is in progress from the moment it holds the event
// record's lock, before it looks at the queue, so a kill can never fall between that look and its
// block; a kill with no wait in progress changes nothing.
uint32_t HAL_GigEKillEvent(uint64_t eventHandle);
uint32_t HAL_GigERequeueEvents(uint64_t eventHandle);   // drops every queued event
uint32_t HAL_GigEGetEventId(const void* payload, uint64_t size, uint64_t* id);
uint32_t HAL_GigEGetEventMaxSize(uint64_t eventHandle, uint64_t* size);

// ---- Adapters and camera lists -----------------------------------------------------------------

// The host's adapters in the system's order, *count in: room, out: entries filled. A host with more
// adapters than the room gets the room filled and HAL_BUFFER_TOO_SMALL.
uint32_t HAL_GigEGetInterfaces(GigEInterfaceEntry** entries, uint32_t* count);
uint32_t HAL_GigEFreeInterface(GigEInterfaceEntry* entry);
uint32_t HAL_GigEGetInterfaceName(GigEInterfaceEntry* entry, std::string* name);
// Host-order address and mask; the hardware address's bytes in the low bytes, first byte least
// significant.
uint32_t HAL_GigEGetInterfaceAddress(GigEInterfaceEntry* entry, uint32_t* address, uint32_t* mask,
                                     uint64_t* mac);
// Handles of the listed cameras found on the adapter with this interface text (all cameras for
// null); HAL_BUFFER_TOO_SMALL, with no handle made, when they do not fit the room.
uint32_t HAL_GigEGetCamerasFromInterface(uint64_t* cameras, uint32_t* count, uint64_t* second,
                                         uint32_t* secondCount, const char* interfaceText);
uint32_t HAL_GigECountCameras(uint32_t* count, uint32_t* secondCount);
uint32_t HAL_GigECountInterfaces(uint32_t* count);
// Older enumerations: listed cameras that answer the maker's private protocol; a fresh discovery
// of every interface as acknowledges or as new camera records (handles the caller frees).
uint32_t HAL_GigEListPrivateProtocolCameras(uint64_t* cameras, uint32_t* count);
uint32_t HAL_GigECountPrivateProtocolCameras(uint32_t* count);
uint32_t HAL_GigEFreeListedCamera(uint64_t camera);
uint32_t HAL_GigEEnumerateCameras(HALDiscoveryAck* acks, uint32_t* count);
uint32_t HAL_GigEGetCameras(uint64_t* cameras, uint32_t* count);

// ---- Interface services ------------------------------------------------------------------------

uint32_t HAL_GigEOpenInterface(GigEBusInfo** registration, GigEBusEventCallback callback, void* context);
uint32_t HAL_GigECloseInterface(GigEBusInfo* registration);

uint32_t HAL_GigEGetHostControlDevices(std::vector<HALPoeAdapter_Data_t*>* adapters);
uint32_t HAL_GigEFreeHostControlDevice(HALPoeAdapter_Data_t* adapter);
uint32_t HAL_GigEPowerOn(HALPoeAdapter_Data_t* adapter, uint32_t port);
uint32_t HAL_GigEPowerOff(HALPoeAdapter_Data_t* adapter, uint32_t port);
bool HAL_GigEGetPowerStatus(HALPoeAdapter_Data_t* adapter, uint32_t port);

// One action command on the adapter named by its interface text; results (address in network
// order, acknowledge status) in order of arrival, *count in: capacity, out: results written.
uint32_t HAL_GigEActionCommand(const char* interfaceText, uint32_t deviceKey, uint32_t groupKey,
                               uint32_t groupMask, uint64_t actionTime, uint32_t* count,
                               GenTL::GCActionCommandResult* results);

uint32_t HAL_GigEAutoForceIp(uint32_t serial);
uint32_t HAL_GigEAutoForceIpAll();
uint32_t HAL_GigEForceIp(uint16_t macHigh, uint32_t macLow, uint32_t address, uint32_t mask,
                         uint32_t gateway);
