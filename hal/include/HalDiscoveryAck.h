// The host-order copy of one GigE Vision discovery acknowledge, as the camera records keep it and
// the GigE device modules read it.
#pragma once

#include <cstddef>
#include <cstdint>

struct HALDiscoveryAck {
    uint16_t specVersionMajor;
    uint16_t specVersionMinor;
    uint32_t deviceMode;
    uint16_t macAddressHigh;       // the two upper bytes of the MAC address
    uint32_t macAddressLow;        // the four lower bytes
    uint32_t ipConfigOptions;
    uint32_t ipConfigCurrent;
    uint32_t currentIpAddress;
    uint32_t currentSubnetMask;
    uint32_t defaultGateway;
    // Texts as the camera sent them: each fills its field or ends with a zero byte inside it.
    char manufacturerName[32];
    char modelName[32];
    char deviceVersion[32];
    char manufacturerInfo[48];
    char serialNumber[16];
    char userDefinedName[16];
    // The host interface that received the acknowledge: "MAC_" and twelve lower-case hexadecimal
    // digits, without terminator.
    char interfaceName[16];
};

static_assert(sizeof(HALDiscoveryAck) == 228, "the discovery acknowledge record is 228 bytes");
static_assert(offsetof(HALDiscoveryAck, manufacturerName) == 36, "numeric part is 36 bytes");
