// What the stream code needs of a camera's control channel: its registers (host-order values;
// each operation holds the camera's mutex for itself) and the firewall-traversal datagram. The
// GigE camera record serves it; tests give a simulated camera.
#pragma once

#include <cstdint>

// GigE Vision bootstrap registers the stream code programs.
constexpr uint32_t GEV_REG_GVCP_CAPABILITY = 0x0934;
constexpr uint32_t GEV_GVCP_CAP_PACKET_RESEND = 0x4;    // the standard's bit 29: PACKETRESEND
constexpr uint32_t GEV_REG_CCP = 0x0A00;                // control channel privilege
constexpr uint32_t GEV_CCP_CONTROL = 2;
constexpr uint32_t GEV_REG_SC_BASE = 0x0D00;            // stream channel c at base + stride * c
constexpr uint32_t GEV_REG_SC_STRIDE = 0x40;
constexpr uint32_t GEV_REG_SCP = 0x00;                  // host port (0 closes the channel)
constexpr uint32_t GEV_REG_SCPS = 0x04;                 // packet size; bit 31 fires a test packet
constexpr uint32_t GEV_REG_SCDA = 0x18;                 // destination address
constexpr uint32_t GEV_REG_SCC = 0x20;                  // capability
constexpr uint32_t GEV_REG_SCCFG = 0x24;                // configuration
constexpr uint32_t GEV_SCPS_FIRE_TEST_PACKET = 0x80000000u;

constexpr uint32_t GevStreamRegister(uint32_t channel, uint32_t offset)
{
    return GEV_REG_SC_BASE + GEV_REG_SC_STRIDE * channel + offset;
}

class GigEStreamCamera {
public:
    virtual ~GigEStreamCamera() = default;
    // HAL status; the value in host order.
    virtual uint32_t ReadRegister(uint32_t address, uint32_t* value) = 0;
    virtual uint32_t WriteRegister(uint32_t address, uint32_t value) = 0;
    // Sends the firewall-traversal datagram of the channel from the given stream socket; the
    // stream code does not look at the result.
    virtual void SendTraversalPacket(uint32_t channel, int streamSocket) = 0;
};
