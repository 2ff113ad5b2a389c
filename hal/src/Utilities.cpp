// HAL utilities.
#include "hal/include/HalUtilities.h"

#include <cstring>

HALError HalCopyText(const std::string& text, char* buffer, size_t* capacity)
{
    if (capacity == nullptr)
        return HAL_INVALID_ARGUMENT;
    const size_t needed = text.size() + 1;
    if (buffer == nullptr) {
        *capacity = needed;
        return HAL_OK;
    }
    if (*capacity < needed) {
        *capacity = needed;
        return HAL_BUFFER_TOO_SMALL;
    }
    std::memcpy(buffer, text.c_str(), needed);
    *capacity = needed;
    return HAL_OK;
}

uint64_t RoundUpToPacketSize(uint32_t imageSize, uint32_t packetSize)
{
    if (packetSize == 0)
        return imageSize;
    const uint64_t packets = imageSize / packetSize + (imageSize % packetSize != 0 ? 1 : 0);
    return packets * packetSize;
}

void ReportIncompatibleDriver(std::string* text, const char* vendorName)
{
    if (text == nullptr)
        return;
    const bool named = vendorName != nullptr && vendorName[0] != '\0';
    *text = std::string("Please contact ") + (named ? vendorName : "vendor") +
            " support for an updated driver";
}

HALError IsHostBigEndian(uint32_t* bigEndian)
{
    if (bigEndian == nullptr)
        return HAL_INVALID_ARGUMENT;
    const uint16_t probe = 0x0102;
    uint8_t first;
    std::memcpy(&first, &probe, 1);
    *bigEndian = first == 0x01 ? 1 : 0;
    return HAL_OK;
}
