// The host's network adapters (in place of the IP Helper adapter list).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/Service.h"

namespace tess::platform {

struct AdapterAddress {
    uint32_t address = 0;  // IPv4 address, host byte order
    uint32_t mask = 0;     // its subnet mask, host byte order
};

struct Adapter {
    std::string name;                       // the system's name of the adapter ("eth0")
    uint32_t index = 0;                     // the system's adapter index
    std::vector<uint8_t> hardwareAddress;   // at most 8 bytes; 6 for Ethernet
    std::vector<AdapterAddress> ipv4;       // in the system's order; the first is the primary one
};

class AdapterService : public Service<AdapterService> {
public:
    static AdapterService& Linux();
    virtual ~AdapterService() = default;

    // Lists the adapters that are up, in index order; loopback is not an adapter. An adapter
    // without an IPv4 address is listed with an empty address list. Returns 0, or a Windows error
    // number when the list cannot be read (then *adapters is empty).
    virtual uint32_t List(std::vector<Adapter>* adapters) = 0;
};

// The interface through which the system's routing table sends datagrams to an IPv4 address (host
// byte order), as the kernel itself would choose it: its index, and its name in *name when given.
// 0 when there is no route or the table cannot be asked.
uint32_t RouteInterfaceIndex(uint32_t addressHost, std::string* name = nullptr);

}  // namespace tess::platform
