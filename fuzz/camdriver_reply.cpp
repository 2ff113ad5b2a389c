// The maker's camera drivers' answer blocks: asynchronous register reads, configuration
// information, speeds, USB descriptor, PCI configuration space (a capability-list walk), bus and
// node information, isochronous resources and grab blocks.
//
// Invariants: a parser accepts only a block long enough for what it reads; the capability walk
// stays inside the configuration space; what a parser read, rebuilt by the block's builder and
// parsed again, gives the same fields.
#include <vector>

#include "fuzz/fuzz.h"
#include "hal/src/camdrivercodec.h"

using namespace camdrv;

namespace {

// Gives the builders' fixed arrays the vector form that BuildAsyncBlock already returns; N is
// deduced, so one helper serves blocks of every size.
template <size_t N>
std::vector<uint8_t> Bytes(const std::array<uint8_t, N>& block)
{
    return std::vector<uint8_t>(block.begin(), block.end());
}

}  // namespace

// No byte of the input selects a parser: each block is offered to all of them in turn, and a
// refusal by one doesn't stop the next. Long inputs therefore exercise several layouts at once.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const fuzz::Exact block(data, size);
    const uint8_t* p = block.data();

    AsyncHeader header;
    if (ParseAsyncHeader(p, size, &header)) {
        FUZZ_CHECK(size >= kAsyncHeaderSize);
        // Counts the whole quadlets after the header; the check above keeps this unsigned
        // subtraction from wrapping. With 10 bytes after the header the count is 2 and the last 2
        // bytes are ignored, so reading 2 quadlets must succeed and reading 3 must fail.
        const uint32_t count = static_cast<uint32_t>((size - kAsyncHeaderSize) / 4);
        // The extra element keeps the pointer valid when the count is 0 and leaves room for the
        // larger request that has to be refused.
        std::vector<uint32_t> quadlets(count + 1);
        FUZZ_CHECK(ParseAsyncData(p, size, count, quadlets.data()));
        FUZZ_CHECK(!ParseAsyncData(p, size, count + 1, quadlets.data()));
        const std::vector<uint8_t> rebuilt = BuildAsyncBlock(header, quadlets.data(), count);
        FUZZ_CHECK(rebuilt.size() == AsyncBlockSize(count));
        AsyncHeader again;
        std::vector<uint32_t> data2(count + 1);
        FUZZ_CHECK(ParseAsyncHeader(rebuilt.data(), rebuilt.size(), &again));
        FUZZ_CHECK(ParseAsyncData(rebuilt.data(), rebuilt.size(), count, data2.data()));
        // The header's own length fields are compared as carried. They are not held against
        // `count`, which comes from the input's size alone, so arbitrary values in them must
        // survive the round trip too.
        FUZZ_CHECK(again.rawMode == header.rawMode && again.getGeneration == header.getGeneration &&
                   again.nodeId == header.nodeId && again.offsetHigh == header.offsetHigh &&
                   again.offsetLow == header.offsetLow && again.byteCount == header.byteCount &&
                   again.blockSize == header.blockSize && again.flags == header.flags &&
                   again.generation == header.generation);
        for (uint32_t i = 0; i < count; ++i)
            FUZZ_CHECK(data2[i] == quadlets[i]);
    } else {
        // Length is the only permitted reason to refuse a header, and without a complete header
        // even a request for no quadlets must fail.
        FUZZ_CHECK(size < kAsyncHeaderSize);
        uint32_t q = 0;
        FUZZ_CHECK(!ParseAsyncData(p, size, 0, &q));
    }

    fuzz::CheckLayout<ConfigInfoBlock>(
        p, size, kConfigInfoSize, ParseConfigInfo, [](const ConfigInfoBlock& b) { return Bytes(BuildConfigInfo(b)); },
        [](const ConfigInfoBlock& a, const ConfigInfoBlock& b) {
            // A field added to ConfigInfoBlock has to be added here as well, or its loss in the
            // round trip goes unnoticed. The same holds for the other comparisons below.
            return a.headerAddress == b.headerAddress && a.unitDirSize == b.unitDirSize &&
                   a.unitDirAddress == b.unitDirAddress && a.nodeId == b.nodeId && a.unitDirLocation == b.unitDirLocation &&
                   a.unitDepDirSize == b.unitDepDirSize && a.unitDepDirAddress == b.unitDepDirAddress &&
                   a.unitDepDirLocation == b.unitDepDirLocation && a.vendorLeafSize == b.vendorLeafSize &&
                   a.vendorLeafAddress == b.vendorLeafAddress && a.modelLeafSize == b.modelLeafSize &&
                   a.modelLeafAddress == b.modelLeafAddress;
        });

    uint32_t mask = 0;
    // The equality works both ways: a short block must be refused and a long enough one accepted,
    // whatever its bytes are. The values read are not checked, since any bit pattern is allowed.
    FUZZ_CHECK(ParseMaxSpeed(p, size, &mask) == (size >= kMaxSpeedSize));
    uint16_t bcd = 0;
    FUZZ_CHECK(ParseUsbDescriptor(p, size, &bcd) == (size >= kUsbDescriptorSize));
    uint32_t first = 0, second = 0, third = 0;
    FUZZ_CHECK(ParseBusInfo(p, size, &first, &second, &third) == (size >= kBusInfoSize));

    // ParseNodeInfo returns its two values through separate pointers, so this local struct and the
    // lambdas below give it the single-object form the layout check works with.
    struct Node {
        uint32_t flags;
        uint16_t field;
    };
    fuzz::CheckLayout<Node>(
        p, size, kNodeInfoSize, [](const uint8_t* b, size_t n, Node* node) { return ParseNodeInfo(b, n, &node->flags, &node->field); },
        [](const Node& node) { return Bytes(BuildNodeInfo(node.flags, node.field)); },
        [](const Node& a, const Node& b) { return a.flags == b.flags && a.field == b.field; });

    // The link-speed walk over the capability list of a PCI configuration space.
    uint32_t speed = 0xFFFFFFFFu;
    // The preset value lies outside the range 0 to 15 that a successful walk may give. Finding it
    // intact after a refusal proves that the parser left the output alone.
    if (ParsePcieLinkSpeed(p, size, &speed))
        FUZZ_CHECK(speed <= 0xF);
    else
        FUZZ_CHECK(speed == 0xFFFFFFFFu);

    fuzz::CheckLayout<IsoRequest>(
        p, size, kIsoRequestSize, ParseIsoRequestBlock, [](const IsoRequest& r) { return Bytes(BuildIsoRequestBlock(r)); },
        [](const IsoRequest& a, const IsoRequest& b) {
            return a.word0 == b.word0 && a.channel == b.channel && a.speedMask == b.speedMask &&
                   a.speedMask2 == b.speedMask2 && a.bytesPerTransfer == b.bytesPerTransfer &&
                   a.packetSize == b.packetSize && a.refused == b.refused && a.transfersInFlight == b.transfersInFlight &&
                   a.nodeField == b.nodeField && a.option == b.option;
        });

    fuzz::CheckLayout<GrabBlock>(
        p, size, kGrabBlockSize, ParseGrabBlock, [](const GrabBlock& g) { return Bytes(BuildGrabBlock(g)); },
        [](const GrabBlock& a, const GrabBlock& b) {
            return a.timestamp == b.timestamp && a.address == b.address && a.perTransfer == b.perTransfer &&
                   a.flags == b.flags && a.length == b.length && a.nodeField == b.nodeField && a.channel == b.channel &&
                   a.status == b.status && a.bytesFilled == b.bytesFilled;
        });
    // Failures are reported through FUZZ_CHECK, not through this value; zero lets libFuzzer keep
    // the input in its corpus, even one that the parsers refused.
    return 0;
}
