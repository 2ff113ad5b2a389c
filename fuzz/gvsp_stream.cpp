// A GVSP packet stream into the block assembler of a socket stream channel: leaders, payload
// packets, trailers, resent packets and raw datagrams in any order, with resend time-outs and the
// passing of time, into a few stream buffers.
//
// Input: the channel (data bytes per packet, buffer size, buffer count, resend settings), then
// one operation per byte (see the switch below).
//
// Invariants, for every buffer the assembler hands back: it is a buffer it was given and had not
// handed back yet; its status is complete or incomplete and says the same as the incomplete
// flag; it never reports more bytes placed than the buffer holds, nor a geometry (size, pixel
// format, padding) that describes more bytes than the buffer holds. A complete frame had its
// leader and its trailer, no fault flag, and exactly its image size placed: as many bytes as the
// geometry it reports describes (an image) or as its leader announces (raw data), every one of
// them written for this frame (the buffers start filled with a byte that no packet carries).
#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include "fuzz/fuzz.h"
#include "hal/include/HalStatus.h"
#include "hal/src/gvspassembler.h"
#include "hal/src/gvspcodec.h"

namespace {

constexpr uint8_t kUnwritten = 0xA5;  // what a buffer holds before the assembler writes it

// The bytes the leader's geometry describes; 0 when its pixel format names no size.
uint64_t GeometryBytes(uint32_t pixelFormat, uint64_t width, uint64_t height, uint64_t paddingX, uint64_t paddingY)
{
    const uint64_t bits = gvsp_pixel_bits(pixelFormat);
    if (bits == 0)
        return 0;
    return ((width * bits + 7) / 8 + paddingX) * height + paddingY;
}

class Host : public GvspAssemblerHost {
public:
    Host(uint32_t count, uint32_t capacity) : memory_(count)
    {
        for (auto& m : memory_)
            m.assign(capacity, kUnwritten);
        for (uint32_t i = 0; i < count; ++i)
            free_.push_back(i);
    }

    bool TakeBuffer(GvspTarget* target) override
    {
        if (free_.empty())
            return false;
        const uint32_t i = free_.front();
        free_.erase(free_.begin());
        std::fill(memory_[i].begin(), memory_[i].end(), kUnwritten);
        target->memory = memory_[i].data();
        target->capacity = static_cast<uint32_t>(memory_[i].size());
        target->cookie = &memory_[i];
        taken_.insert(i);
        return true;
    }

    void BufferDone(const GvspTarget& target, const GvspFrameInfo& info) override
    {
        uint32_t i = 0;
        while (i < memory_.size() && &memory_[i] != target.cookie)
            ++i;
        FUZZ_CHECK(i < memory_.size());
        FUZZ_CHECK(taken_.erase(i) == 1);  // handed out, and not handed back yet
        FUZZ_CHECK(target.memory == memory_[i].data() && target.capacity == memory_[i].size());
        const uint64_t capacity = target.capacity;

        FUZZ_CHECK(info.status == HAL_OK || info.status == HAL_IMAGE_CONSISTENCY_ERROR);
        FUZZ_CHECK(info.incomplete == (info.status != HAL_OK));
        FUZZ_CHECK(info.bytesReceived <= capacity);
        FUZZ_CHECK(GeometryBytes(info.pixelFormat, info.width, info.height, info.paddingX, info.paddingY) <= capacity);

        if (info.status == HAL_OK) {
            FUZZ_CHECK(info.leaderSeen && info.trailerSeen);
            for (uint8_t flag : info.statusFlags)
                FUZZ_CHECK(flag == 0);
            FUZZ_CHECK(info.payloadSize == info.bytesReceived);
            const uint64_t image = GeometryBytes(info.pixelFormat, info.width, info.height, info.paddingX, info.paddingY);
            if ((info.payloadType & GVSP_PAYLOAD_TYPE_MASK) == GVSP_PAYLOAD_IMAGE && image != 0)
                FUZZ_CHECK(info.bytesReceived == image);
            // The leader the frame took is known by its timestamp.
            const auto raw = rawLeaders_.find(info.timestamp);
            if (raw != rawLeaders_.end() && (info.payloadType & GVSP_PAYLOAD_TYPE_MASK) != GVSP_PAYLOAD_IMAGE)
                FUZZ_CHECK(info.bytesReceived == raw->second);
            const auto& m = memory_[i];
            FUZZ_CHECK(std::find(m.begin(), m.begin() + info.bytesReceived, kUnwritten) == m.begin() + info.bytesReceived);
        }
        ++done;
        free_.push_back(i);
    }

    uint32_t SendResend(uint16_t, uint32_t first, uint32_t last) override
    {
        FUZZ_CHECK(first <= last);
        return refuse ? HAL_FAILED : HAL_OK;
    }
    void ArmTimer(uint64_t key, uint32_t) override
    {
        FUZZ_CHECK(armed.insert(key).second);  // a key is never armed twice
    }
    void CancelTimer(uint64_t key) override { armed.erase(key); }

    // A raw-data leader sent with a timestamp of its own, and the payload size it announces (a
    // chunk-data leader announces none).
    void AnnounceRaw(uint64_t timestamp, uint64_t bytes) { rawLeaders_[timestamp] = bytes; }

    std::set<uint64_t> armed;
    bool refuse = false;
    uint64_t done = 0;

private:
    std::vector<std::vector<uint8_t>> memory_;
    std::vector<uint32_t> free_;
    std::set<uint32_t> taken_;
    std::map<uint64_t, uint64_t> rawLeaders_;
};

// Data bytes that never hold the unwritten marker.
void Fill(std::vector<uint8_t>& data, size_t n, uint32_t seed)
{
    data.resize(n);
    for (size_t k = 0; k < n; ++k)
        data[k] = static_cast<uint8_t>((seed * 31 + k) & 0x7F);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size)
{
    fuzz::Input in(bytes, size);
    GvspAssemblerConfig config;
    const uint32_t perPacket = in.U8() % 64 + 1;
    config.packetSize = GVSP_PACKET_OVERHEAD + perPacket;
    const uint32_t capacity = in.U16();
    config.imageSize = capacity;
    config.bufferCount = in.U8() % 4 + 1;
    const uint8_t resend = in.U8();
    config.resend.enabled = (resend & 1) != 0;
    config.resend.maxPackets = (resend >> 1) % 8 + 1;
    config.resend.timeoutMs = 100;
    config.resend.staleBlocks = (resend >> 4) % 4 + 1;
    config.stallTimeoutMs = 250;

    Host host(config.bufferCount, capacity);
    host.refuse = (resend & 0x80) != 0;
    GvspCounters counters;
    GvspAssembler assembler(config, host, counters);
    uint64_t now = 1000;
    assembler.SetNow(now);

    std::vector<uint8_t> packet(GVSP_EXTENDED_HEADER_SIZE + 128);
    std::vector<uint8_t> data;
    uint16_t base = static_cast<uint16_t>(in.U16() | 1);
    uint64_t leaders = 0;
    uint32_t steps = 0;
    while (in.Left() > 0 && ++steps < 2000) {
        const uint8_t op = in.U8();
        // Block ids near the running base (older, current and newer ones), now and then far off.
        const uint8_t sel = in.U8();
        uint16_t block = static_cast<uint16_t>(base + (sel % 8) - 2);
        if (block == 0)
            block = 1;
        if ((sel & 0xF8) == 0xF8)
            base = static_cast<uint16_t>(base + 1 == 0 ? 1 : base + 1);
        const uint16_t status = (op & 0x80) ? GVSP_STATUS_RESEND : GVSP_STATUS_SUCCESS;
        size_t n = 0;
        switch (op & 0x07) {
        case 0: {  // an image, raw-data or chunk leader
            GvspLeader leader{};
            static const uint32_t formats[] = {0x01080001, 0x01100003, 0x02180014, 0x01000000, 0x010C0006};
            const uint8_t kind = in.U8();
            leader.payloadType = (kind & 3) == 0 ? GVSP_PAYLOAD_IMAGE : (kind & 3) == 1 ? GVSP_PAYLOAD_RAW
                                 : (kind & 3) == 2 ? GVSP_PAYLOAD_CHUNK : 0x0020;
            leader.timestamp = (uint64_t{1} << 63) | ++leaders;  // names the leader a frame took
            leader.pixelFormat = formats[(kind >> 2) % 5];
            leader.width = (kind & 0x40) ? in.U32() : in.U8();
            leader.height = (kind & 0x80) ? in.U32() : in.U8();
            leader.paddingX = in.U8() % 4;
            leader.paddingY = 0;
            leader.payloadSize = in.U16();
            n = gvsp_build_image_leader(packet.data(), packet.size(), status, block, false, leader);
            if (leader.payloadType != GVSP_PAYLOAD_IMAGE) {
                // The same header with the raw-data fields: payload type, timestamp, payload size.
                hal_store_be16(packet.data() + 10, leader.payloadType);
                hal_store_be64(packet.data() + 20, leader.payloadSize);
                n = GVSP_HEADER_SIZE + GVSP_LEADER_RAW_SIZE;
            }
            if (leader.payloadType == GVSP_PAYLOAD_RAW)
                host.AnnounceRaw(leader.timestamp, leader.payloadSize);
            break;
        }
        case 1:
        case 2: {  // payload packets, full or short
            const uint32_t id = in.U16() % 1100;
            const uint32_t length = (op & 0x08) ? in.U8() % (perPacket + 2) : perPacket;
            Fill(data, length, id);
            n = gvsp_build_payload(packet.data(), packet.size(), status, block, id, false, data.data(), data.size());
            break;
        }
        case 3: {  // a trailer
            GvspTrailer trailer{};
            trailer.payloadType = (op & 0x08) ? GVSP_PAYLOAD_RAW : GVSP_PAYLOAD_IMAGE;
            trailer.sizeY = in.U8();
            const uint32_t id = in.U16() % 1100 + 1;
            n = gvsp_build_image_trailer(packet.data(), packet.size(), status, block, id, false, trailer);
            break;
        }
        case 4: {  // a run of consecutive full payload packets
            const uint32_t first = in.U16() % 1100;
            const uint32_t count = in.U8();
            for (uint32_t id = first; id < first + count; ++id) {
                Fill(data, perPacket, id);
                const size_t m = gvsp_build_payload(packet.data(), packet.size(), status, block, id, false, data.data(), perPacket);
                assembler.OnPacket(packet.data(), m);
            }
            break;
        }
        case 5: {  // any datagram (bytes that could be the unwritten marker are changed)
            size_t got = 0;
            const uint8_t* raw = in.Take(in.U8(), &got);
            std::vector<uint8_t> copy(raw, raw + got);
            for (size_t k = GVSP_HEADER_SIZE; k < copy.size(); ++k)
                if (copy[k] == kUnwritten)
                    copy[k] = 0x25;
            const fuzz::Exact exact(copy.data(), copy.size());
            assembler.OnPacket(exact.data(), exact.size());
            break;
        }
        case 6: {  // a resend request's deadline passes
            if (!host.armed.empty()) {
                auto it = host.armed.begin();
                std::advance(it, in.U8() % host.armed.size());
                const uint64_t key = *it;
                host.armed.erase(it);
                assembler.OnResendTimeout(key);
            } else {
                assembler.OnResendTimeout(in.U8());
            }
            break;
        }
        case 7:  // time passes
            now += in.U8() * 4;
            assembler.SetNow(now);
            assembler.Tick();
            break;
        }
        if (n != 0)
            assembler.OnPacket(packet.data(), n);
    }
    return 0;
}
