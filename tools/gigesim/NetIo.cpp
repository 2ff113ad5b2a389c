/*
 * Wraps the Linux socket, ioctl and netlink calls the simulator needs. IPv4 addresses and ports
 * are in host order at the interface and are converted just before or after a system call.
 * Descriptors opened here are held in an Fd, so early returns and exceptions close them. UdpSocket
 * reports failure by throwing, the other helpers through their return value. FrameSocket sends
 * complete frames, so its user has to supply the destination link address, which LinkAddressFor
 * can look up.
 */
#include "tools/gigesim/NetIo.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace tess::gigesim::net {
namespace {

// Sends one request and blocks until the kernel answers it. Add and remove share the message and
// differ in type, flags and broadcast attribute, and in which error still counts as success.
bool AddressChange(int type, int ifindex, uint32_t ip, int prefix, std::string* error) {
    Fd nl(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (!nl.Valid()) {
        *error = std::string("netlink socket: ") + std::strerror(errno);
        return false;
    }
    struct {
        nlmsghdr hdr;
        ifaddrmsg ifa;
        char attrs[64];
    } req{};
    // Serves as the write position as well: it starts at 24 bytes (header 16, ifaddrmsg 8) and
    // addAttr moves it on by 8 for each address, to 48 at most, well inside attrs.
    req.hdr.nlmsg_len = NLMSG_LENGTH(sizeof(ifaddrmsg));
    req.hdr.nlmsg_type = static_cast<uint16_t>(type);
    // NLM_F_ACK makes the kernel answer on success too; without it the recv below would wait
    // forever. NLM_F_EXCL turns an existing address into EEXIST, which is accepted further down.
    req.hdr.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | (type == RTM_NEWADDR ? NLM_F_CREATE | NLM_F_EXCL : 0);
    req.hdr.nlmsg_seq = 1;
    req.ifa.ifa_family = AF_INET;
    req.ifa.ifa_prefixlen = static_cast<unsigned char>(prefix);
    req.ifa.ifa_scope = RT_SCOPE_UNIVERSE;
    req.ifa.ifa_index = static_cast<unsigned>(ifindex);
    const uint32_t be = htonl(ip);
    // Sets all host bits; with prefix 24 these are the low 8.
    const uint32_t bcast = htonl(ip | ~MaskOf(prefix));
    auto addAttr = [&](uint16_t kind, uint32_t value) {
        auto* rta = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&req) + NLMSG_ALIGN(req.hdr.nlmsg_len));
        rta->rta_type = kind;
        rta->rta_len = RTA_LENGTH(sizeof value);
        std::memcpy(RTA_DATA(rta), &value, sizeof value);
        req.hdr.nlmsg_len = NLMSG_ALIGN(req.hdr.nlmsg_len) + RTA_ALIGN(rta->rta_len);
    };
    addAttr(IFA_LOCAL, be);
    addAttr(IFA_ADDRESS, be);
    // Prefixes 31 and 32 leave no address free for broadcast.
    if (type == RTM_NEWADDR && prefix < 31) addAttr(IFA_BROADCAST, bcast);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(nl.Get(), &req, req.hdr.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
        *error = std::string("netlink send: ") + std::strerror(errno);
        return false;
    }
    char buf[4096];
    const ssize_t n = recv(nl.Get(), buf, sizeof buf, 0);
    // The signed cast matters: compared as unsigned, a recv result of -1 would pass as a huge
    // length.
    if (n < static_cast<ssize_t>(NLMSG_LENGTH(sizeof(nlmsgerr)))) {
        *error = "netlink: no answer";
        return false;
    }
    nlmsghdr hdr;
    // Copied out because a char buffer need not be aligned for the netlink structs.
    std::memcpy(&hdr, buf, sizeof hdr);
    if (hdr.nlmsg_type != NLMSG_ERROR) {
        *error = "netlink: unexpected answer";
        return false;
    }
    nlmsgerr err;
    std::memcpy(&err, buf + NLMSG_HDRLEN, sizeof err);
    // An acknowledgement is an error message with code 0; real failures carry a negative errno.
    if (err.error == 0) return true;
    if (type == RTM_NEWADDR && err.error == -EEXIST) return true;
    if (type == RTM_DELADDR && err.error == -EADDRNOTAVAIL) return true;
    *error = std::string("netlink: ") + std::strerror(-err.error);
    return false;
}

bool HardwareAddress(const std::string& name, std::array<uint8_t, 6>* mac) {
    // The socket serves only as a handle for the ioctl; nothing is sent through it.
    Fd s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!s.Valid()) return false;
    ifreq ifr{};
    // Copies at most IFNAMSIZ - 1 characters into a zeroed struct, so the name stays terminated.
    std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (ioctl(s.Get(), SIOCGIFHWADDR, &ifr) != 0) return false;
    std::memcpy(mac->data(), ifr.ifr_hwaddr.sa_data, 6);
    return true;
}

}  // namespace

// Can be called repeatedly: the -1 keeps the destructor from closing a number that may already
// belong to another file.
void Fd::Reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}

// Counts the leading ones, then rebuilds the mask to see whether anything follows them. 0xFFFFFF00
// gives 24; 0xFF00FF00 counts 8, but MaskOf(8) is 0xFF000000, so the result is -1. A mask of 0
// gives 0.
int PrefixLength(uint32_t mask) {
    int n = 0;
    while (n < 32 && (mask & (0x80000000u >> n)) != 0) ++n;
    return MaskOf(n) == mask ? n : -1;
}

// The ends are handled apart because shifting a 32-bit value by 32 is undefined. Prefix 24 gives 1
// << 8, less one 0xFF, inverted 0xFFFFFF00.
uint32_t MaskOf(int prefix) { return prefix <= 0 ? 0 : prefix >= 32 ? 0xFFFFFFFFu : ~((1u << (32 - prefix)) - 1); }

// The prefix pointer may be null. Its target is left alone when the address is not found or has no
// netmask, and becomes -1 for a mask with gaps.
bool InterfaceHasAddress(const std::string& name, uint32_t ip, int* prefix) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    bool found = false;
    for (ifaddrs* a = list; a != nullptr && !found; a = a->ifa_next) {
        // getifaddrs lists an interface once per address, and entries may have no address at all.
        if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET || name != a->ifa_name) continue;
        sockaddr_in sin;
        std::memcpy(&sin, a->ifa_addr, sizeof sin);
        if (ntohl(sin.sin_addr.s_addr) != ip) continue;
        found = true;
        if (prefix != nullptr && a->ifa_netmask != nullptr) {
            sockaddr_in m;
            std::memcpy(&m, a->ifa_netmask, sizeof m);
            *prefix = PrefixLength(ntohl(m.sin_addr.s_addr));
        }
    }
    freeifaddrs(list);
    return found;
}

bool FindInterfaceForAddress(uint32_t ip, InterfaceInfo* info, int* prefix) {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return false;
    std::string name;
    for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
        if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
        sockaddr_in sin;
        std::memcpy(&sin, a->ifa_addr, sizeof sin);
        if (ntohl(sin.sin_addr.s_addr) == ip) {
            // Copied into a string because the entry dies with freeifaddrs.
            name = a->ifa_name;
            break;
        }
    }
    freeifaddrs(list);
    if (name.empty()) return false;
    // The second lookup reads a fresh list, so the result is false if the address has gone in the
    // meantime, with info already filled in.
    return GetInterface(name, info) && InterfaceHasAddress(name, ip, prefix);
}

// Only an unknown name is a failure. If the flags cannot be read, loopback stays false; if the
// hardware address cannot be read, it becomes all zeros.
bool GetInterface(const std::string& name, InterfaceInfo* info) {
    const unsigned idx = if_nametoindex(name.c_str());
    if (idx == 0) return false;
    info->name = name;
    info->index = static_cast<int>(idx);
    ifaddrs* list = nullptr;
    info->loopback = false;
    if (getifaddrs(&list) == 0) {
        for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
            if (name == a->ifa_name && (a->ifa_flags & IFF_LOOPBACK) != 0) info->loopback = true;
        }
        freeifaddrs(list);
    }
    if (!HardwareAddress(name, &info->mac)) info->mac = {};
    return true;
}

Fd UdpSocket(uint32_t ip, uint16_t port, const std::string& device, bool reuseAddress, bool broadcast,
             bool packetInfo) {
    Fd s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    // Throwing from here destroys s, which closes the socket.
    auto fail = [&](const char* what) {
        throw std::runtime_error(std::string(what) + " for " + std::to_string(ip >> 24) + "." +
                                 std::to_string((ip >> 16) & 0xFF) + "." + std::to_string((ip >> 8) & 0xFF) + "." +
                                 std::to_string(ip & 0xFF) + ":" + std::to_string(port) + " on " + device + ": " +
                                 std::strerror(errno));
    };
    if (!s.Valid()) fail("socket");
    const int one = 1;
    // The options are set before bind, because address reuse has to be in place when the kernel
    // checks for a conflict.
    if (reuseAddress && setsockopt(s.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) fail("SO_REUSEADDR");
    if (broadcast && setsockopt(s.Get(), SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0) fail("SO_BROADCAST");
    if (packetInfo && setsockopt(s.Get(), IPPROTO_IP, IP_PKTINFO, &one, sizeof one) != 0) fail("IP_PKTINFO");
    // An empty device name leaves the socket open to all interfaces.
    if (!device.empty() &&
        setsockopt(s.Get(), SOL_SOCKET, SO_BINDTODEVICE, device.c_str(), static_cast<socklen_t>(device.size())) != 0) {
        fail("SO_BINDTODEVICE");
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(ip);
    if (bind(s.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) fail("bind");
    return s;
}

// Tells which port the kernel chose after a bind to port 0. Returns 0 on failure.
uint16_t LocalPort(int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
    return ntohs(sa.sin_port);
}

// A socket bound to any address also gives 0, the same as a failure.
uint32_t LocalAddress(int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
    return ntohl(sa.sin_addr.s_addr);
}

Fd FrameSocket(int ifindex) {
    // Protocol 0: the socket is never handed a received frame.
    Fd s(socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0));
    if (!s.Valid()) return s;
    sockaddr_ll link{};
    link.sll_family = AF_PACKET;
    link.sll_ifindex = ifindex;
    // Ties the socket to one interface. On failure the caller gets an empty Fd and s closes
    // itself.
    if (bind(s.Get(), reinterpret_cast<sockaddr*>(&link), sizeof link) != 0) return Fd();
    const int one = 1;
    // The result is ignored: without the bypass, frames still go out through the queueing
    // discipline.
    setsockopt(s.Get(), SOL_PACKET, PACKET_QDISC_BYPASS, &one, sizeof one);
    const int size = 8 << 20;
    // The forced variant may exceed the system's send buffer limit but needs a privilege; the
    // plain one is capped at that limit. If both fail, the default size stays.
    if (setsockopt(s.Get(), SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0) {
        setsockopt(s.Get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    }
    return s;
}

bool LinkAddressFor(int fd, const std::string& ifname, uint32_t ip, int prefix, uint32_t localIp,
                    std::array<uint8_t, 6>* mac) {
    // A top nibble of 0xE marks multicast. Only the low 23 bits of the group go into the link
    // address: 0xE0810203 ends in 01 02 03, because the mask 0x7F clears the top bit of 0x81.
    if ((ip >> 28) == 0xE) {
        *mac = {0x01, 0x00, 0x5E, static_cast<uint8_t>((ip >> 16) & 0x7F), static_cast<uint8_t>(ip >> 8),
                static_cast<uint8_t>(ip)};
        return true;
    }
    // Stays 0 for an unknown prefix and for 31 and 32, which have no subnet broadcast; only the
    // all-ones address then counts as broadcast.
    const uint32_t hostBits = prefix >= 0 && prefix < 31 ? ~MaskOf(prefix) : 0;
    if (ip == 0xFFFFFFFFu || (hostBits != 0 && (ip & hostBits) == hostBits && (ip & ~hostBits) == (localIp & ~hostBits))) {
        mac->fill(0xFF);
        return true;
    }
    arpreq req{};
    auto* pa = reinterpret_cast<sockaddr_in*>(&req.arp_pa);
    pa->sin_family = AF_INET;
    pa->sin_addr.s_addr = htonl(ip);
    std::strncpy(req.arp_dev, ifname.c_str(), sizeof req.arp_dev - 1);
    // Reads the kernel's neighbour table and sends no ARP request itself, so an unresolved address
    // stays false until other traffic resolves it. Without ATF_COM the entry has no usable
    // hardware address yet.
    if (ioctl(fd, SIOCGARP, &req) != 0 || (req.arp_flags & ATF_COM) == 0) return false;
    std::memcpy(mac->data(), req.arp_ha.sa_data, 6);
    return true;
}

bool AddAddress(int ifindex, uint32_t ip, int prefix, std::string* error) {
    return AddressChange(RTM_NEWADDR, ifindex, ip, prefix, error);
}

bool RemoveAddress(int ifindex, uint32_t ip, int prefix, std::string* error) {
    return AddressChange(RTM_DELADDR, ifindex, ip, prefix, error);
}

bool PromoteSecondaries(const std::string& ifname) {
    // The name becomes one directory in the path, so names that would lead to another directory
    // are refused.
    if (ifname.find('/') != std::string::npos || ifname == "." || ifname == "..") return false;
    const std::string path = "/proc/sys/net/ipv4/conf/" + ifname + "/promote_secondaries";
    Fd f(open(path.c_str(), O_WRONLY | O_CLOEXEC));
    return f.Valid() && write(f.Get(), "1\n", 2) == 2;
}

bool InInitialNetworkNamespace() {
    // The kernel gives its initial network namespace this fixed inode number.
    constexpr ino_t kInitialNetInode = 0xEFFFFFF9u;
    struct stat self {}, init {};
    // A network namespace belongs to a thread, so the calling thread's own entry is read, not the
    // process's.
    if (stat("/proc/thread-self/ns/net", &self) != 0) return false;
    if (stat("/proc/1/ns/net", &init) != 0) return self.st_ino == kInitialNetInode;  // PID 1 out of reach
    // The inode number identifies a namespace only together with its device, so both must match.
    return self.st_dev == init.st_dev && self.st_ino == init.st_ino;
}

}  // namespace tess::gigesim::net
