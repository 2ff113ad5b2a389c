// The Linux adapter list: getifaddrs for the adapters and their IPv4 addresses, SIOCGIFHWADDR for
// their hardware addresses; a netlink route query for the interface towards an address.
#include "platform/Adapters.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/Errors.h"

namespace tess::platform {

namespace {

// The adapter an address label belongs to: "eth0:1" names an address of "eth0".
std::string BaseName(const char* label) {
    std::string name(label);
    const size_t colon = name.find(':');
    if (colon != std::string::npos) name.resize(colon);
    return name;
}

// The hardware address through SIOCGIFHWADDR; its length from the link-layer entry when known.
std::vector<uint8_t> HardwareAddress(int fd, const std::string& name, int linkLength) {
    ifreq request{};
    // A name of exactly the field's size is refused too, since the zeroed request must keep a
    // terminating zero after the copied bytes. A negative descriptor also ends here, with an empty
    // address.
    if (fd < 0 || name.size() >= sizeof request.ifr_name) return {};
    std::memcpy(request.ifr_name, name.data(), name.size());
    if (ioctl(fd, SIOCGIFHWADDR, &request) != 0) return {};
    int length = linkLength;
    // These two families have six-byte addresses, so the address is found even when no link-layer
    // entry gave a length and linkLength is still 0.
    if (request.ifr_hwaddr.sa_family == ARPHRD_ETHER || request.ifr_hwaddr.sa_family == ARPHRD_IEEE802) {
        length = 6;
    }
    // Other families use the reported length, cut to 8 so that the copy stays inside sa_data: a
    // 20-byte address gives its first 8 bytes, and an unknown length of 0 gives an empty vector.
    length = std::clamp(length, 0, 8);
    const auto* bytes = reinterpret_cast<const uint8_t*>(request.ifr_hwaddr.sa_data);
    return std::vector<uint8_t>(bytes, bytes + length);
}

class LinuxAdapters final : public AdapterService {
public:
    uint32_t List(std::vector<Adapter>* adapters) override {
        if (adapters == nullptr) return Fail(kErrorInvalidParameter);
        // Cleared before the query, so a failed call leaves an empty list and not an earlier
        // result.
        adapters->clear();
        ifaddrs* list = nullptr;
        if (getifaddrs(&list) != 0) return Fail(ErrorFromErrno(errno));

        // The link length waits here until the hardware addresses are read, after the whole list
        // has been walked.
        struct Found {
            Adapter adapter;
            int linkLength = 0;
        };
        std::vector<Found> found;
        // Finds the adapter's record or appends one. The reference holds only until the next
        // append, which may move the vector's elements, so the loop below takes a new one for each
        // entry.
        auto entryOf = [&](const std::string& name) -> Found& {
            for (Found& f : found) {
                if (f.adapter.name == name) return f;
            }
            found.push_back(Found{});
            found.back().adapter.name = name;
            found.back().adapter.index = if_nametoindex(name.c_str());
            return found.back();
        };
        // getifaddrs gives one entry per address: a link-layer entry for "eth0" and IPv4 entries
        // for "eth0" and "eth0:1" merge into one adapter with two addresses.
        for (const ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
            if (a->ifa_name == nullptr) continue;
            if ((a->ifa_flags & IFF_LOOPBACK) != 0 || (a->ifa_flags & IFF_UP) == 0) continue;
            // The record is made before the address is looked at, so an adapter that is up but has
            // no IPv4 address is still listed.
            Found& f = entryOf(BaseName(a->ifa_name));
            if (a->ifa_addr == nullptr) continue;
            if (a->ifa_addr->sa_family == AF_PACKET) {
                const auto* link = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
                f.linkLength = link->sll_halen;
            } else if (a->ifa_addr->sa_family == AF_INET) {
                AdapterAddress address;
                address.address = ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr);
                if (a->ifa_netmask != nullptr && a->ifa_netmask->sa_family == AF_INET) {
                    address.mask = ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr);
                }
                f.adapter.ipv4.push_back(address);
            }
        }
        freeifaddrs(list);

        // A datagram socket only to ask for hardware addresses; nothing is sent on it.
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        for (Found& f : found) {
            // Without a socket the adapters are still listed, with empty hardware addresses.
            f.adapter.hardwareAddress = HardwareAddress(fd, f.adapter.name, f.linkLength);
        }
        if (fd >= 0) close(fd);

        // Ordered by interface index; adapters with equal indices keep the order in which they
        // were found.
        std::stable_sort(found.begin(), found.end(),
                         [](const Found& a, const Found& b) { return a.adapter.index < b.adapter.index; });
        for (Found& f : found) adapters->push_back(std::move(f.adapter));
        return kErrorSuccess;
    }
};

}  // namespace

AdapterService& AdapterService::Linux() {
    return Immortal<LinuxAdapters>();
}

}  // namespace tess::platform

// ---- Routing -----------------------------------------------------------------------------------

namespace tess::platform {

// Takes the address in host byte order. Returns 0 when the request fails, times out or finds no
// route, and then leaves name untouched.
uint32_t RouteInterfaceIndex(uint32_t addressHost, std::string* name)
{
    // One RTM_GETROUTE request for the address: the kernel answers with the route it would use.
    const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0)
        return 0;
    struct {
        nlmsghdr header;
        rtmsg route;
        char attributes[64];
    } request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    request.header.nlmsg_type = RTM_GETROUTE;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.header.nlmsg_seq = 1;
    request.route.rtm_family = AF_INET;
    request.route.rtm_dst_len = 32;
    // The attribute starts right after the route header, at offset 28 (16 + 12). The length is
    // raised to 36 only after this position is taken from it.
    rtattr* destination = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&request) + NLMSG_ALIGN(request.header.nlmsg_len));
    destination->rta_type = RTA_DST;
    destination->rta_len = RTA_LENGTH(4);
    const uint32_t addressNet = htonl(addressHost);
    std::memcpy(RTA_DATA(destination), &addressNet, 4);
    request.header.nlmsg_len = NLMSG_ALIGN(request.header.nlmsg_len) + RTA_LENGTH(4);

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    uint32_t index = 0;
    timeval timeout{1, 0};
    // Limits the wait for the answer to one second.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    if (sendto(fd, &request, request.header.nlmsg_len, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) ==
        static_cast<ssize_t>(request.header.nlmsg_len)) {
        alignas(nlmsghdr) char answer[4096];
        const ssize_t n = recv(fd, answer, sizeof answer, 0);
        // The first message is the route (or an error); every length is checked against what
        // arrived before it is followed.
        const nlmsghdr* h = reinterpret_cast<const nlmsghdr*>(answer);
        // An error answer has another message type, so index stays 0.
        if (n > 0 && NLMSG_OK(h, static_cast<size_t>(n)) && h->nlmsg_type == RTM_NEWROUTE &&
            h->nlmsg_len >= NLMSG_LENGTH(sizeof(rtmsg))) {
            const rtmsg* route = static_cast<const rtmsg*>(NLMSG_DATA(h));
            // RTA_NEXT takes each attribute's aligned length off left, and RTA_OK ends the walk
            // when the next one would not fit.
            int left = static_cast<int>(RTM_PAYLOAD(h));
            for (const rtattr* a = RTM_RTA(route); RTA_OK(a, left); a = RTA_NEXT(a, left)) {
                if (a->rta_type == RTA_OIF && RTA_PAYLOAD(a) >= sizeof(uint32_t))
                    std::memcpy(&index, RTA_DATA(a), sizeof index);
            }
        }
    }
    close(fd);
    if (index != 0 && name != nullptr) {
        char text[IF_NAMESIZE] = {};
        *name = if_indextoname(index, text) != nullptr ? text : "";
    }
    return index;
}

}  // namespace tess::platform
