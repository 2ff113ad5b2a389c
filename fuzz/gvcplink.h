// A control link for the GVCP fuzz targets: the answers come from the fuzz input, every command
// sent is kept. Once the input's datagrams are used up a receive fails at once (a quiet socket
// would time out), so no exchange waits.
#pragma once

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "fuzz/fuzz.h"
#include "hal/include/HalStatus.h"
#include "hal/src/GigECamera.h"
#include "hal/src/gvcpcodec.h"

namespace fuzz {

constexpr uint32_t kCameraIp = 0x0A000002;  // 10.0.0.2
constexpr uint32_t kOtherIp = 0x0A000003;

inline sockaddr_in Address(uint32_t ip, uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(ip);
    a.sin_port = htons(port);
    return a;
}

class InputLink : public GvcpLink {
public:
    struct Datagram {
        std::vector<uint8_t> bytes;
        sockaddr_in from;
    };

    // Datagrams until the input ends: a sender byte (bit 0 another address, bit 1 another port,
    // bit 2 a second camera address), a 16-bit length and the bytes.
    explicit InputLink(Input& in)
    {
        while (in.Left() > 0) {
            const uint8_t sender = in.U8();
            size_t n = 0;
            const uint8_t* p = in.Take(in.U16() % 700, &n);
            const uint32_t ip = (sender & 1) ? kOtherIp : (sender & 4) ? kCameraIp + 2 : kCameraIp;
            script.push_back({std::vector<uint8_t>(p, p + n), Address(ip, (sender & 2) ? 40000 : GVCP_PORT)});
        }
    }

    uint32_t Send(const uint8_t* bytes, size_t length) override
    {
        sent.emplace_back(bytes, bytes + length);
        return HAL_OK;
    }

    uint32_t Receive(uint8_t* buffer, size_t capacity, uint32_t, size_t* length, sockaddr_in* from) override
    {
        if (next >= script.size())
            return HAL_FAILED;
        const Datagram& d = script[next++];
        *length = std::min(capacity, d.bytes.size());
        if (*length != 0)
            std::memcpy(buffer, d.bytes.data(), *length);
        *from = d.from;
        return HAL_OK;
    }

    // The datagrams handed out so far (as a receive of `capacity` bytes saw them).
    std::vector<Datagram> Delivered(size_t capacity = GVCP_ACK_BUFFER_SIZE) const
    {
        std::vector<Datagram> out(script.begin(), script.begin() + static_cast<std::ptrdiff_t>(next));
        for (Datagram& d : out)
            if (d.bytes.size() > capacity)
                d.bytes.resize(capacity);
        return out;
    }

    std::vector<Datagram> script;
    size_t next = 0;
    std::vector<std::vector<uint8_t>> sent;
};

}  // namespace fuzz
