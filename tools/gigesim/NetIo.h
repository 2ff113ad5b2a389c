// Socket, interface and address helpers of the simulator's I/O layer (Linux).
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace tess::gigesim::net {

// An owned file descriptor.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { Reset(); }
    Fd(Fd&& o) noexcept : fd_(o.Release()) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o) {
            Reset();
            fd_ = o.Release();
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int Get() const { return fd_; }
    bool Valid() const { return fd_ >= 0; }
    int Release() {
        int f = fd_;
        fd_ = -1;
        return f;
    }
    void Reset();

private:
    int fd_ = -1;
};

struct InterfaceInfo {
    std::string name;
    int index = 0;
    std::array<uint8_t, 6> mac{};
    bool loopback = false;
};

// The interface that holds `ip` (host order) in the calling thread's namespace, with the prefix
// length of that address. False when no interface has it.
bool FindInterfaceForAddress(uint32_t ip, InterfaceInfo* info, int* prefix);
// The interface by name. False when there is none.
bool GetInterface(const std::string& name, InterfaceInfo* info);
// True when `ip` is an address of interface `name`; *prefix gets its prefix length.
bool InterfaceHasAddress(const std::string& name, uint32_t ip, int* prefix);

// A UDP socket bound to ip:port (host order; ip 0 = any) and to the device. `port` 0: any port.
// Throws std::runtime_error naming what failed.
Fd UdpSocket(uint32_t ip, uint16_t port, const std::string& device, bool reuseAddress, bool broadcast,
             bool packetInfo);
uint16_t LocalPort(int fd);
// The local address (host order) a socket is bound to; 0 when unknown.
uint32_t LocalAddress(int fd);

// A packet socket that sends whole Ethernet frames on interface `ifindex`, past the queueing
// discipline, and receives nothing. Invalid when the process may not open one (CAP_NET_RAW).
Fd FrameSocket(int ifindex);
// The link address the interface `ifname` sends IPv4 datagrams for `ip` (host order) to: the
// group's for multicast, all ones for broadcast, else the neighbour entry the system holds
// (found through `fd`, any IPv4 socket). False while the system has no complete entry.
bool LinkAddressFor(int fd, const std::string& ifname, uint32_t ip, int prefix, uint32_t localIp,
                    std::array<uint8_t, 6>* mac);

// Adds or removes an IPv4 address on an interface through netlink (calling thread's namespace).
// An address that is already there counts as added; one that is gone counts as removed.
bool AddAddress(int ifindex, uint32_t ip, int prefix, std::string* error);
bool RemoveAddress(int ifindex, uint32_t ip, int prefix, std::string* error);

// Lets the interface keep its other addresses of a subnet when the first one is removed (the
// kernel would drop them all otherwise). Best effort; false when the setting cannot be written.
bool PromoteSecondaries(const std::string& ifname);

// Prefix length of a contiguous mask; -1 when the mask is not contiguous.
int PrefixLength(uint32_t mask);
uint32_t MaskOf(int prefix);

// True when the calling thread runs in the machine's initial network namespace.
bool InInitialNetworkNamespace();

}  // namespace tess::gigesim::net
