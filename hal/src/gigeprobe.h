// The packet-size probe: the largest stream packet that travels from a camera to this host.
//
// It borrows stream channel 0: points the channel at a socket of its own, has the camera fire
// single test packets of decreasing sizes (do-not-fragment set, so a packet larger than the path
// carries never arrives) and reports the first size whose test packet arrives whole from the
// camera. It leaves the control privilege, the packet-size register and the channel's
// destination (address and port) as it found them.
#pragma once

#include <cstdint>
#include <string>

#include "hal/src/gigestreamcamera.h"

// Candidate sizes, largest first.
constexpr uint32_t kGigEProbeSizes[] = {16000, 9000, 7000, 4000, 1500, 1440, 576};
constexpr uint32_t kGigEProbeReceiveTimeoutMs = 200;

struct GigEProbeTarget {
    uint32_t hostAddress = 0;    // network order: the host interface the camera is reached through
    uint32_t cameraAddress = 0;  // network order: test packets from elsewhere are not taken
    std::string adapterName;     // the adapter the camera was found on: the probe's socket sends through it
    bool updaterMode = false;    // the camera runs its updater: not probed
    bool channelRunning = false; // channel 0 streams or is being set up: not probed
};

// HAL_OK with the size in *size; HAL_FAILED when no size arrived (or no port binds);
// HAL_INVALID_DEVICE in updater mode; HAL_DEVICE_BUSY while channel 0 streams; 39 when control
// access cannot be taken or given back; HAL_INVALID_HANDLE when no socket can be made; register
// failures passed through. *size stays 0 unless a size was found.
uint32_t GigEProbePacketSize(GigEStreamCamera& camera, const GigEProbeTarget& target, uint32_t* size);

// A datagram socket bound to the host interface (network order) from port 8881 upward, the way
// stream sockets are bound: HAL_OK with *fd and *port (host order); HAL_INVALID_HANDLE when no
// socket can be made; HAL_FAILED when no port binds.
uint32_t GigEBindStreamPort(uint32_t hostAddress, int* fd, uint16_t* port);
