// Message-channel event packets (EVENT and EVENTDATA commands from a camera): the command header,
// the walk over the event items of the payload, and the event id and payload a device event
// reports.
//
// Invariants: a header is accepted only with the key and a length inside the datagram; every
// item lies inside the payload the length field bounds; an accepted command rebuilt from its
// fields gives the same bytes; the payload the event channel hands on is at most what the length
// field and the datagram both hold.
#include <algorithm>
#include <vector>

#include "fuzz/fuzz.h"
#include "hal/include/HalGigE.h"
#include "hal/include/HalStatus.h"
#include "hal/src/byteorder.h"
#include "hal/src/gvcpcodec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const fuzz::Exact packet(data, size);
    const uint8_t* p = packet.data();
    GvcpCmdHeader header{};
    const GvcpParseResult r = gvcp_parse_cmd_header(p, size, &header);
    if (size >= GVCP_HEADER_SIZE)
        FUZZ_CHECK(r != GVCP_PARSE_SHORT);
    if (r != GVCP_PARSE_OK)
        return 0;
    FUZZ_CHECK(header.key == GVCP_KEY);
    FUZZ_CHECK(GVCP_HEADER_SIZE + header.length <= size);

    // The same command from the builder.
    std::vector<uint8_t> rebuilt(GVCP_HEADER_SIZE + header.length);
    FUZZ_CHECK(gvcp_build_cmd(rebuilt.data(), rebuilt.size(), header.command, header.flag, header.requestId,
                              p + GVCP_HEADER_SIZE, header.length) == rebuilt.size());
    FUZZ_CHECK(std::equal(rebuilt.begin(), rebuilt.end(), p));

    GvcpCmdHeader again{};
    GvcpEventItem first{};
    const GvcpParseResult e = gvcp_parse_event_cmd(p, size, &again, &first);
    const bool isEvent = header.command == GVCP_EVENT_CMD || header.command == GVCP_EVENTDATA_CMD;
    if (!isEvent)
        FUZZ_CHECK(e == GVCP_PARSE_KIND);

    // Every item of the payload, as a consumer walks them: an EVENT command carries items of 16
    // bytes, an EVENTDATA command one item and its data.
    const uint8_t* payload = p + GVCP_HEADER_SIZE;
    const uint8_t* end = payload + header.length;
    const uint8_t* at = payload;
    size_t items = 0;
    while (at < end) {
        GvcpEventItem item{};
        if (gvcp_parse_event_item(at, static_cast<size_t>(end - at), &item) != GVCP_PARSE_OK) {
            FUZZ_CHECK(static_cast<size_t>(end - at) < GVCP_EVENT_ITEM_SIZE);
            break;
        }
        FUZZ_CHECK(item.data == at + GVCP_EVENT_ITEM_SIZE);
        FUZZ_CHECK(item.data + item.dataLength == end);
        FUZZ_CHECK(item.eventId == hal_load_be16(at + 2));
        if (items == 0 && isEvent) {
            FUZZ_CHECK(e == GVCP_PARSE_OK);
            FUZZ_CHECK(first.eventId == item.eventId && first.timestamp == item.timestamp &&
                       first.data == item.data && first.dataLength == item.dataLength);
        }
        ++items;
        if (header.command == GVCP_EVENTDATA_CMD)
            break;
        at += GVCP_EVENT_ITEM_SIZE;
    }
    if (isEvent && header.length < GVCP_EVENT_ITEM_SIZE)
        FUZZ_CHECK(e == GVCP_PARSE_SHORT);

    // The event id a device event reports from the payload the channel hands on.
    const size_t handed = std::min<size_t>(header.length, size - GVCP_HEADER_SIZE);
    uint64_t id = 0;
    const uint32_t s = HAL_GigEGetEventId(handed != 0 ? payload : nullptr, handed, &id);
    if (handed >= GVCP_EVENT_ITEM_SIZE) {
        FUZZ_CHECK(s == HAL_OK);
        FUZZ_CHECK(id == hal_load_be16(payload + 2));
    } else {
        FUZZ_CHECK(s != HAL_OK);
    }
    return 0;
}
