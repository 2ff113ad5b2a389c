// HAL utilities: facts about the host and its drivers, the driver version handshake, the rounding
// of image sizes to whole packets, and small helpers shared by the transports.
//
// Texts handed back through a caller's buffer follow one size protocol (HalCopyText): the caller
// passes a buffer (or none) and its capacity in bytes; the capacity comes back as the size the
// text needs, terminator included.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "hal/include/HalStatus.h"

// Hands a text back by the size protocol: with a buffer larger than the text, copies the text and
// its terminator and answers HAL_OK; with a smaller buffer copies nothing and answers
// HAL_BUFFER_TOO_SMALL; with no buffer answers HAL_OK. In every case *capacity becomes the text
// length + 1. A null capacity answers HAL_INVALID_ARGUMENT.
HALError HalCopyText(const std::string& text, char* buffer, size_t* capacity);

// The smallest multiple of packetSize that is not below imageSize; 64 bits wide, so that an image
// size near 4 GiB does not wrap to a small value.
// A packet size of 0 has no multiples: the image size comes back unchanged.
uint64_t RoundUpToPacketSize(uint32_t imageSize, uint32_t packetSize);

// The advice for a camera behind an incompatible driver: "Please contact vendor support for an
// updated driver", or with the vendor's name in place of "vendor" when one is given.
void ReportIncompatibleDriver(std::string* text, const char* vendorName);

// 1 on a big-endian host, 0 on a little-endian one; HAL_INVALID_ARGUMENT without an out value.
HALError IsHostBigEndian(uint32_t* bigEndian);
