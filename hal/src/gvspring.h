// A packet ring for one GVSP stream channel: an AF_PACKET socket with a TPACKET_V3 receive ring on
// the interface towards the camera, and a classic BPF filter in the kernel that passes only the
// channel's datagrams (IPv4 UDP, from the camera, to the channel's address and port, unfragmented,
// with header lengths that agree with the frame). The kernel copies each passing frame into the
// ring's blocks; the stream thread walks the blocks the kernel has handed over, with no system call
// per packet, and gives each block back once it has taken its datagrams.
//
//     GvspPacketRing ring;
//     std::string why;
//     if (ring.Open(filter, ringBytes, &why) == HAL_OK) {   // why: the reason otherwise
//         GvspRingDatagram d;
//         while (ring.Next(&d)) ... d.data, d.length: one UDP payload, valid until the next Next()
//     }
//
// Only a process that may open packet sockets (CAP_NET_RAW) gets a ring. Ownership: the ring owns
// its socket and its mapping; Close (or the destructor) frees both. One thread uses it.
#pragma once

#include <linux/filter.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Which datagrams the ring takes.
struct GvspRingFilter {
    uint32_t interfaceIndex = 0;       // the interface the ring listens on (never 0: all of them)
    uint32_t sourceAddress = 0;        // network order: the camera
    uint32_t destinationAddress = 0;   // network order: this host's address, or the multicast group
    uint16_t destinationPort = 0;      // host order: the channel's port
};

// The classic BPF program of a filter (also the one a test can run over frames of its own): accepts
// a whole frame, or 0 bytes.
std::vector<sock_filter> GvspRingFilterProgram(const GvspRingFilter& filter);

// One datagram taken from the ring.
struct GvspRingDatagram {
    enum Kind { kDatagram, kTruncated, kMalformed } kind = kDatagram;
    const uint8_t* data = nullptr;  // the UDP payload (kDatagram)
    size_t length = 0;
};

// How the ring's memory is laid out: blocks of blockBytes, ringBytes in all.
struct GvspRingSize {
    uint32_t blockBytes = 0;
    uint32_t blockCount = 0;
};
// The ring a stream needs: room for four images at the channel's packet size, at least 8 and at
// most 64 MiB, in at least 64 blocks of 128 KiB to 1 MiB.
GvspRingSize GvspRingSizeFor(uint32_t imageSize, uint32_t packetSize);

class GvspPacketRing {
public:
    GvspPacketRing() = default;
    ~GvspPacketRing() { Close(); }
    GvspPacketRing(const GvspPacketRing&) = delete;
    GvspPacketRing& operator=(const GvspPacketRing&) = delete;

    // Opens the socket with the filter, maps the ring and binds it to the interface. HAL_OK;
    // HAL_NOT_SUPPORTED when the process may not open packet sockets; HAL_INVALID_ARGUMENT without an
    // interface; HAL_FAILED otherwise. *why says what failed. A failed Open leaves nothing open.
    uint32_t Open(const GvspRingFilter& filter, const GvspRingSize& size, std::string* why);
    void Close();
    bool IsOpen() const { return fd_ >= 0; }
    // Readable (poll) when the kernel has handed over a block.
    int Fd() const { return fd_; }
    uint32_t BlockBytes() const { return size_.blockBytes; }
    uint32_t BlockCount() const { return size_.blockCount; }

    // The next datagram of the blocks handed over; false when none is ready (poll Fd() then). The
    // previous datagram's memory may go back to the kernel on this call.
    bool Next(GvspRingDatagram* datagram);
    // Frames the kernel could not place because the ring was full, since the last call.
    uint64_t TakeDrops();

private:
    bool OpenBlock();
    void ReleaseBlock();

    int fd_ = -1;
    uint8_t* map_ = nullptr;
    size_t mapBytes_ = 0;
    GvspRingSize size_;
    uint32_t block_ = 0;         // the block being walked, or the next one to wait for
    bool walking_ = false;       // block_ is handed over and being walked
    uint32_t left_ = 0;          // packets of the block not walked yet
    const uint8_t* packet_ = nullptr;  // the next packet header of the block
};
