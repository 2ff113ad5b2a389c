// Request blocks of the 1394 drivers.
#include "hal/src/1394codec.h"

#include <cstring>

#include "hal/include/HalByteOrder.h"

std::vector<uint8_t> Fw1394BuildVirtualDeviceRequest(uint32_t requestNumber, uint64_t instanceId)
{
    const size_t idLength = std::strlen(FW1394_VIRTUAL_DEVICE_ID);
    std::vector<uint8_t> block(FW1394_API_REQUEST_SIZE + idLength, 0);
    hal_store_le32(block.data(), requestNumber);
    hal_store_le32(block.data() + 4, 0);   // flags
    hal_store_le32(block.data() + 8, 0);   // virtual device: flags
    hal_store_le32(block.data() + 12, 0);  // reserved
    hal_store_le32(block.data() + 16, static_cast<uint32_t>(instanceId));
    hal_store_le32(block.data() + 20, static_cast<uint32_t>(instanceId >> 32));
    // The text and its terminator fit: 24 + length + 1 <= 32 + length.
    std::memcpy(block.data() + FW1394_API_DEVICE_ID_OFFSET, FW1394_VIRTUAL_DEVICE_ID, idLength + 1);
    return block;
}

bool Fw1394ParseBusErrorData(const uint8_t* data, size_t length, uint32_t* code)
{
    if (data == nullptr || code == nullptr)
        return false;
    size_t i = 0;
    while (i < length && (data[i] == ' ' || data[i] == '\t'))
        ++i;
    if (i + 1 < length && data[i] == '0' && (data[i + 1] == 'x' || data[i + 1] == 'X'))
        i += 2;
    uint64_t value = 0;
    size_t digits = 0;
    for (; i < length && data[i] != 0; ++i, ++digits) {
        const uint8_t c = data[i];
        uint32_t d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            break;
        value = (value << 4) | d;
        if (value > 0xFFFFFFFFull)
            return false;
    }
    if (digits == 0)
        return false;
    *code = static_cast<uint32_t>(value);
    return true;
}
