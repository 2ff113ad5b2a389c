// USB3 Vision acknowledges and event packets as the control and event channels read them:
// the common header, the data of READMEM, WRITEMEM and PENDING acknowledges, and the id and data
// that a device event reports.
//
// Invariants: the data of an acknowledge or event lies inside the packet and inside what its
// length fields allow; a parsed acknowledge rebuilt by the builders parses to the same fields.
#include <algorithm>
#include <vector>

#include "fuzz/fuzz.h"
#include "hal/include/HalStatus.h"
#include "hal/src/byteorder.h"
#include "hal/src/u3v.h"
#include "hal/src/u3vcodec.h"

namespace {

const uint8_t* End(const fuzz::Exact& packet) { return packet.data() + packet.size(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const fuzz::Exact packet(data, size);
    const uint8_t* p = packet.data();

    U3VAck ack;
    if (!u3v_parse_ack(p, size, &ack)) {
        FUZZ_CHECK(size < U3V_HEADER_SIZE);
    } else {
        FUZZ_CHECK(ack.data == p + U3V_HEADER_SIZE);
        FUZZ_CHECK(ack.data + ack.dataSize <= End(packet));
        FUZZ_CHECK(ack.dataSize <= ack.header.length);
        FUZZ_CHECK(ack.header.prefix == hal_load_le32(p) && ack.header.commandId == hal_load_le16(p + 6));
        uint16_t written = 0;
        uint16_t timeout = 0;
        const bool hasWritten = u3v_ack_bytes_written(ack, &written);
        const bool hasTimeout = u3v_ack_pending_timeout(ack, &timeout);
        FUZZ_CHECK(hasWritten == (ack.dataSize >= 4));
        FUZZ_CHECK(!hasTimeout || ack.dataSize >= 4);
        std::vector<uint8_t> rebuilt(U3V_HEADER_SIZE + 0x10000);
        size_t n = 0;
        if (hasWritten) {
            n = u3v_build_writemem_ack(rebuilt.data(), rebuilt.size(), ack.header.flagsOrStatus, ack.header.requestId,
                                       written);
            U3VAck again;
            uint16_t w = 0;
            FUZZ_CHECK(n == U3V_WRITEMEM_ACK_SIZE && u3v_parse_ack(rebuilt.data(), n, &again) &&
                       u3v_ack_bytes_written(again, &w) && w == written);
            FUZZ_CHECK(again.header.flagsOrStatus == ack.header.flagsOrStatus && again.header.requestId == ack.header.requestId);
        }
        if (hasTimeout) {
            n = u3v_build_pending_ack(rebuilt.data(), rebuilt.size(), ack.header.requestId, timeout);
            U3VAck again;
            uint16_t t = 0;
            FUZZ_CHECK(n == U3V_PENDING_ACK_SIZE && u3v_parse_ack(rebuilt.data(), n, &again) &&
                       u3v_ack_pending_timeout(again, &t) && t == timeout);
            FUZZ_CHECK(again.header.commandId == U3V_PENDING_ACK);
        }
        n = u3v_build_readmem_ack(rebuilt.data(), rebuilt.size(), ack.header.flagsOrStatus, ack.header.requestId,
                                  ack.data, static_cast<uint16_t>(ack.dataSize));
        U3VAck again;
        FUZZ_CHECK(n == u3v_readmem_ack_size(ack.dataSize) && u3v_parse_ack(rebuilt.data(), n, &again));
        FUZZ_CHECK(again.dataSize == ack.dataSize && std::equal(ack.data, ack.data + ack.dataSize, again.data));
        FUZZ_CHECK(again.header.commandId == U3V_READMEM_ACK && again.header.requestId == ack.header.requestId);
    }

    U3VEvent event;
    if (u3v_parse_event(p, size, &event)) {
        FUZZ_CHECK(size >= U3V_EVENT_HEADER_SIZE);
        FUZZ_CHECK(event.data == p + U3V_EVENT_HEADER_SIZE);
        FUZZ_CHECK(event.data + event.dataSize <= End(packet));
        FUZZ_CHECK(U3V_EVENT_HEADER_SIZE + event.dataSize <= std::max<size_t>(U3V_EVENT_HEADER_SIZE, U3V_HEADER_SIZE + event.header.length));
        FUZZ_CHECK(U3V_EVENT_HEADER_SIZE + event.dataSize <= std::max<size_t>(U3V_EVENT_HEADER_SIZE, U3V_HEADER_SIZE + event.eventSize));
    } else {
        FUZZ_CHECK(size < U3V_EVENT_HEADER_SIZE);
    }

    // What a device event reports of the packet.
    uint64_t id = 0;
    const void* eventData = nullptr;
    uint64_t eventSize = 0;
    const uint32_t a = U3VGetEventId(size != 0 ? p : nullptr, size, &id);
    const uint32_t b = U3VGetEventData(size != 0 ? p : nullptr, size, &eventData, &eventSize);
    FUZZ_CHECK((a == HAL_OK) == (size >= U3V_EVENT_HEADER_SIZE));
    FUZZ_CHECK((b == HAL_OK) == (size >= U3V_EVENT_HEADER_SIZE));
    if (a == HAL_OK)
        FUZZ_CHECK(id == hal_load_le16(p + 14));
    if (b == HAL_OK) {
        const uint8_t* d = static_cast<const uint8_t*>(eventData);
        FUZZ_CHECK(d == p + U3V_HEADER_SIZE && d + eventSize <= End(packet));
    }

    // A camera-side command parser over the same bytes (the simulated cameras use it): its data
    // lies inside the packet.
    U3VMemCommand cmd;
    if (u3v_parse_mem_cmd(p, size, &cmd) && cmd.data != nullptr)
        FUZZ_CHECK(cmd.data >= p && cmd.data + cmd.dataSize <= End(packet));
    return 0;
}
