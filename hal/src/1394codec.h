// Request blocks of the 1394 drivers and the texts they raise: plain builders and parsers, no I/O.
//
// Driver blocks are little-endian (the host order of the drivers' platform); configuration-ROM
// quadlets are handed over in host order. A parser takes (buffer, length) and never reads past
// the length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// ---- The system's 1394 bus driver: add and remove a virtual device --------------------------

constexpr uint32_t FW1394_IOCTL_API_REQUEST = 0x220400;
constexpr uint32_t FW1394_API_ADD_VIRTUAL_DEVICE = 1;
constexpr uint32_t FW1394_API_REMOVE_VIRTUAL_DEVICE = 2;
// The request header with its virtual-device part, up to the device id text.
constexpr size_t FW1394_API_REQUEST_SIZE = 32;
constexpr size_t FW1394_API_DEVICE_ID_OFFSET = 24;
constexpr const char* FW1394_VIRTUAL_DEVICE_ID = "1394_KDX_VIRTUAL_DEVICE";

// The zeroed block of 32 + length-of-id bytes: request number, flags 0, the virtual-device part
// (flags 0, reserved 0, the 64-bit instance id) and the device id text with its terminator.
std::vector<uint8_t> Fw1394BuildVirtualDeviceRequest(uint32_t requestNumber, uint64_t instanceId);

// ---- Bus-driver notices ---------------------------------------------------------------------

// The custom data of a bus-error notice: "%x,%x,%x,%x,%x,%x,%s", the first number being the error
// code. The data need not be terminated; it ends at its length or at its first zero byte. False
// when it does not begin with a hexadecimal number (that fits 32 bits).
bool Fw1394ParseBusErrorData(const uint8_t* data, size_t length, uint32_t* code);
