#include "hal/src/gvspring.h"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "hal/include/HalStatus.h"

namespace {

// Blocks of 128 KiB to 1 MiB, at least 64 of them: while packets arrive slowly, the kernel hands a
// block over after the retire time however little it holds, so the number of blocks (times that
// time) is how long the stream thread may be away before the ring overflows.
constexpr uint32_t kMinBlockBytes = 128u << 10;
constexpr uint32_t kMaxBlockBytes = 1u << 20;
constexpr uint32_t kMinBlocks = 64;
constexpr uint32_t kMinRingBytes = 8u << 20;
constexpr uint32_t kMaxRingBytes = 64u << 20;
// Ring bytes a packet takes beyond its IP datagram: the packet header, the link address, the
// Ethernet header and the alignment.
constexpr uint32_t kPerPacketOverhead = 128;
// A block that is not full is handed over after this many milliseconds, so that the end of an image
// is not held back when the stream pauses.
constexpr uint32_t kRetireMs = 4;
constexpr uint32_t kFrameBytes = 2048;  // nominal frame size of the layout; frames are packed in blocks
constexpr uint32_t kEthernetHeader = 14;
constexpr uint32_t kSnapLength = 0x40000;

std::string SystemError(const char* what)
{
    return std::string(what) + ": " + std::strerror(errno);
}

// A small assembler for classic BPF: conditional jumps name their targets (the next instruction,
// accept or drop) and are resolved once the program is whole.
class Program {
public:
    enum Target : int { kNext = -1, kAccept = -2, kDrop = -3 };
    void Op(uint16_t code, uint32_t k = 0) { items_.push_back({code, k, kNext, kNext}); }
    // Jumps on A compared with k (or with X for BPF_X): to `yes` when true, else to `no`.
    void Jump(uint16_t code, uint32_t k, Target yes, Target no) { items_.push_back({code, k, yes, no}); }
    std::vector<sock_filter> Finish() const
    {
        std::vector<sock_filter> out;
        const int accept = static_cast<int>(items_.size());
        const int drop = accept + 1;
        for (size_t i = 0; i < items_.size(); ++i) {
            const Item& it = items_[i];
            auto offset = [&](int target) {
                const int to = target == kAccept ? accept : target == kDrop ? drop : static_cast<int>(i) + 1;
                return static_cast<uint8_t>(to - static_cast<int>(i) - 1);
            };
            out.push_back(BPF_JUMP(it.code, it.k, offset(it.yes), offset(it.no)));
        }
        out.push_back(BPF_STMT(BPF_RET | BPF_K, kSnapLength));
        out.push_back(BPF_STMT(BPF_RET | BPF_K, 0));
        return out;
    }

private:
    struct Item {
        uint16_t code;
        uint32_t k;
        int yes, no;
    };
    std::vector<Item> items_;
};

uint16_t Load16(const uint8_t* p)
{
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

}  // namespace

std::vector<sock_filter> GvspRingFilterProgram(const GvspRingFilter& filter)
{
    using P = Program;
    P p;
    // Offsets are those of an Ethernet frame: the IPv4 header at 14.
    p.Op(BPF_LD | BPF_H | BPF_ABS, 12);                                  // EtherType
    p.Jump(BPF_JMP | BPF_JEQ | BPF_K, ETH_P_IP, P::kNext, P::kDrop);
    p.Op(BPF_LD | BPF_B | BPF_ABS, 14);                                  // version
    p.Op(BPF_ALU | BPF_RSH | BPF_K, 4);
    p.Jump(BPF_JMP | BPF_JEQ | BPF_K, 4, P::kNext, P::kDrop);
    p.Op(BPF_LD | BPF_B | BPF_ABS, 23);                                  // protocol
    p.Jump(BPF_JMP | BPF_JEQ | BPF_K, IPPROTO_UDP, P::kNext, P::kDrop);
    p.Op(BPF_LD | BPF_H | BPF_ABS, 20);                                  // more fragments, fragment offset
    p.Jump(BPF_JMP | BPF_JSET | BPF_K, 0x3FFF, P::kDrop, P::kNext);
    p.Op(BPF_LD | BPF_W | BPF_ABS, 26);                                  // source
    p.Jump(BPF_JMP | BPF_JEQ | BPF_K, ntohl(filter.sourceAddress), P::kNext, P::kDrop);
    p.Op(BPF_LD | BPF_W | BPF_ABS, 30);                                  // destination
    p.Jump(BPF_JMP | BPF_JEQ | BPF_K, ntohl(filter.destinationAddress), P::kNext, P::kDrop);
    p.Op(BPF_LDX | BPF_B | BPF_MSH, 14);                                 // X = header length
    p.Op(BPF_MISC | BPF_TXA);
    p.Jump(BPF_JMP | BPF_JGE | BPF_K, 20, P::kNext, P::kDrop);
    p.Op(BPF_LD | BPF_H | BPF_IND, kEthernetHeader + 2);                 // UDP destination port
    p.Jump(BPF_JMP | BPF_JEQ | BPF_K, filter.destinationPort, P::kNext, P::kDrop);
    p.Op(BPF_LD | BPF_H | BPF_IND, kEthernetHeader + 4);                 // UDP length
    p.Jump(BPF_JMP | BPF_JGE | BPF_K, 8, P::kNext, P::kDrop);
    p.Op(BPF_LDX | BPF_B | BPF_MSH, 14);                                 // X = header length (A kept)
    p.Op(BPF_ALU | BPF_ADD | BPF_X);                                     // A = header + UDP length
    p.Op(BPF_MISC | BPF_TAX);
    p.Op(BPF_LD | BPF_H | BPF_ABS, 16);                                  // IPv4 total length
    p.Jump(BPF_JMP | BPF_JEQ | BPF_X, 0, P::kNext, P::kDrop);
    p.Op(BPF_ALU | BPF_ADD | BPF_K, kEthernetHeader);                    // the frame the datagram needs
    p.Op(BPF_MISC | BPF_TAX);
    p.Op(BPF_LD | BPF_W | BPF_LEN);
    p.Jump(BPF_JMP | BPF_JGE | BPF_X, 0, P::kAccept, P::kDrop);
    return p.Finish();
}

GvspRingSize GvspRingSizeFor(uint32_t imageSize, uint32_t packetSize)
{
    uint64_t bytes = kMinRingBytes;
    if (packetSize > 36) {
        const uint64_t perPacket = packetSize - 36;
        const uint64_t packets = (static_cast<uint64_t>(imageSize) + perPacket - 1) / perPacket + 2;
        bytes = std::clamp<uint64_t>(4 * packets * (packetSize + kPerPacketOverhead), kMinRingBytes, kMaxRingBytes);
    }
    GvspRingSize size;
    size.blockBytes = kMaxBlockBytes;
    while (size.blockBytes > kMinBlockBytes && bytes / size.blockBytes < kMinBlocks)
        size.blockBytes /= 2;
    size.blockCount = static_cast<uint32_t>((bytes + size.blockBytes - 1) / size.blockBytes);
    return size;
}

uint32_t GvspPacketRing::Open(const GvspRingFilter& filter, const GvspRingSize& size, std::string* why)
{
    Close();
    std::string ignored;
    if (why == nullptr)
        why = &ignored;
    if (filter.interfaceIndex == 0 || size.blockBytes == 0 || size.blockCount == 0) {
        *why = "no interface towards the camera";
        return HAL_INVALID_ARGUMENT;
    }
    // Protocol 0: nothing arrives before the filter and the ring are in place and the socket is bound.
    const int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        const bool denied = errno == EPERM || errno == EACCES;
        *why = denied ? "the process may not open packet sockets (CAP_NET_RAW)" : SystemError("packet socket");
        return denied ? HAL_NOT_SUPPORTED : HAL_FAILED;
    }
    auto fail = [&](const std::string& text) {
        *why = text;
        close(fd);
        return HAL_FAILED;
    };
    ifreq request{};
    if (if_indextoname(filter.interfaceIndex, request.ifr_name) == nullptr)
        return fail(SystemError("interface name"));
    if (ioctl(fd, SIOCGIFHWADDR, &request) != 0)
        return fail(SystemError("interface type"));
    if (request.ifr_hwaddr.sa_family != ARPHRD_ETHER)
        return fail(std::string("interface ") + request.ifr_name + " is not Ethernet");
    const int version = TPACKET_V3;
    if (setsockopt(fd, SOL_PACKET, PACKET_VERSION, &version, sizeof version) != 0)
        return fail(SystemError("TPACKET_V3"));
    const std::vector<sock_filter> program = GvspRingFilterProgram(filter);
    sock_fprog fprog{static_cast<unsigned short>(program.size()), const_cast<sock_filter*>(program.data())};
    if (setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &fprog, sizeof fprog) != 0)
        return fail(SystemError("ring filter"));
    // Frames this host sends are never the camera's.
    const int one = 1;
    setsockopt(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof one);
    tpacket_req3 req{};
    req.tp_block_size = size.blockBytes;
    req.tp_block_nr = size.blockCount;
    req.tp_frame_size = kFrameBytes;
    req.tp_frame_nr = size.blockBytes / kFrameBytes * size.blockCount;
    req.tp_retire_blk_tov = kRetireMs;
    if (setsockopt(fd, SOL_PACKET, PACKET_RX_RING, &req, sizeof req) != 0)
        return fail(SystemError("receive ring"));
    const size_t bytes = static_cast<size_t>(size.blockBytes) * size.blockCount;
    void* map = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED)
        return fail(SystemError("ring mapping"));
    sockaddr_ll link{};
    link.sll_family = AF_PACKET;
    link.sll_protocol = htons(ETH_P_IP);
    link.sll_ifindex = static_cast<int>(filter.interfaceIndex);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&link), sizeof link) != 0) {
        munmap(map, bytes);
        return fail(SystemError("binding the ring"));
    }
    fd_ = fd;
    map_ = static_cast<uint8_t*>(map);
    mapBytes_ = bytes;
    size_ = size;
    block_ = 0;
    walking_ = false;
    left_ = 0;
    packet_ = nullptr;
    TakeDrops();
    return HAL_OK;
}

void GvspPacketRing::Close()
{
    if (map_ != nullptr)
        munmap(map_, mapBytes_);
    map_ = nullptr;
    mapBytes_ = 0;
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
    walking_ = false;
    left_ = 0;
}

bool GvspPacketRing::OpenBlock()
{
    auto* desc = reinterpret_cast<tpacket_block_desc*>(map_ + static_cast<size_t>(block_) * size_.blockBytes);
    const uint32_t status = __atomic_load_n(&desc->hdr.bh1.block_status, __ATOMIC_ACQUIRE);
    if ((status & TP_STATUS_USER) == 0)
        return false;
    walking_ = true;
    left_ = desc->hdr.bh1.num_pkts;
    const uint32_t first = desc->hdr.bh1.offset_to_first_pkt;
    packet_ = first < size_.blockBytes ? reinterpret_cast<const uint8_t*>(desc) + first : nullptr;
    if (packet_ == nullptr)
        left_ = 0;
    return true;
}

void GvspPacketRing::ReleaseBlock()
{
    auto* desc = reinterpret_cast<tpacket_block_desc*>(map_ + static_cast<size_t>(block_) * size_.blockBytes);
    __atomic_store_n(&desc->hdr.bh1.block_status, static_cast<uint32_t>(TP_STATUS_KERNEL), __ATOMIC_RELEASE);
    block_ = (block_ + 1) % size_.blockCount;
    walking_ = false;
    left_ = 0;
    packet_ = nullptr;
}

bool GvspPacketRing::Next(GvspRingDatagram* d)
{
    if (fd_ < 0)
        return false;
    for (;;) {
        if (!walking_ && !OpenBlock())
            return false;
        if (left_ == 0) {
            ReleaseBlock();
            continue;
        }
        const uint8_t* block = map_ + static_cast<size_t>(block_) * size_.blockBytes;
        const uint8_t* end = block + size_.blockBytes;
        // The kernel wrote the layout; it is still kept within the block.
        if (packet_ == nullptr || end - packet_ < static_cast<ptrdiff_t>(sizeof(tpacket3_hdr))) {
            ReleaseBlock();
            continue;
        }
        tpacket3_hdr h;
        std::memcpy(&h, packet_, sizeof h);
        const uint8_t* header = packet_;
        --left_;
        packet_ = h.tp_next_offset != 0 && h.tp_next_offset < static_cast<uint32_t>(end - packet_)
                      ? packet_ + h.tp_next_offset
                      : nullptr;
        if (packet_ == nullptr)
            left_ = 0;
        *d = GvspRingDatagram{};
        const uint8_t* frame = header + h.tp_mac;
        const uint8_t* ip = header + h.tp_net;
        if (h.tp_mac >= static_cast<uint32_t>(end - header) || h.tp_snaplen > static_cast<uint32_t>(end - frame) ||
            ip < frame) {
            d->kind = GvspRingDatagram::kMalformed;
            return true;
        }
        if (h.tp_snaplen < h.tp_len) {
            d->kind = GvspRingDatagram::kTruncated;
            return true;
        }
        const uint8_t* stop = frame + h.tp_snaplen;
        // The filter checked these already; the lengths are still checked before they are used.
        const size_t available = ip < stop ? static_cast<size_t>(stop - ip) : 0;
        const size_t ihl = available >= 20 ? static_cast<size_t>(ip[0] & 0x0F) * 4 : 0;
        if (ihl < 20 || available < ihl + 8) {
            d->kind = GvspRingDatagram::kMalformed;
            return true;
        }
        const size_t udpLength = Load16(ip + ihl + 4);
        if (udpLength < 8 || ihl + udpLength > available) {
            d->kind = GvspRingDatagram::kMalformed;
            return true;
        }
        d->data = ip + ihl + 8;
        d->length = udpLength - 8;
        return true;
    }
}

uint64_t GvspPacketRing::TakeDrops()
{
    if (fd_ < 0)
        return 0;
    tpacket_stats_v3 stats{};
    socklen_t length = sizeof stats;
    if (getsockopt(fd_, SOL_PACKET, PACKET_STATISTICS, &stats, &length) != 0)
        return 0;
    return stats.tp_drops;
}
