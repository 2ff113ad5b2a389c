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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const fuzz::Exact block(data, size);
    const uint8_t* p = block.data();

    AsyncHeader header;
    if (ParseAsyncHeader(p, size, &header)) {
        FUZZ_CHECK(size >= kAsyncHeaderSize);
        const uint32_t count = static_cast<uint32_t>((size - kAsyncHeaderSize) / 4);
        std::vector<uint32_t> quadlets(count + 1);
        FUZZ_CHECK(ParseAsyncData(p, size, count, quadlets.data()));
        FUZZ_CHECK(!ParseAsyncData(p, size, count + 1, quadlets.data()));
        const std::vector<uint8_t> rebuilt = BuildAsyncBlock(header, quadlets.data(), count);
        FUZZ_CHECK(rebuilt.size() == AsyncBlockSize(count));
        AsyncHeader again;
        std::vector<uint32_t> data2(count + 1);
        FUZZ_CHECK(ParseAsyncHeader(rebuilt.data(), rebuilt.size(), &again));
        FUZZ_CHECK(ParseAsyncData(rebuilt.data(), rebuilt.size(), count, data2.data()));
        FUZZ_CHECK(again.rawMode == header.rawMode && again.getGeneration == header.getGeneration &&
                   again.nodeId == header.nodeId && again.offsetHigh == header.offsetHigh &&
                   again.offsetLow == header.offsetLow && again.byteCount == header.byteCount &&
                   again.blockSize == header.blockSize && again.flags == header.flags &&
                   again.generation == header.generation);
        for (uint32_t i = 0; i < count; ++i)
            FUZZ_CHECK(data2[i] == quadlets[i]);
    } else {
        FUZZ_CHECK(size < kAsyncHeaderSize);
        uint32_t q = 0;
        FUZZ_CHECK(!ParseAsyncData(p, size, 0, &q));
    }

    ConfigInfoBlock config;
    if (ParseConfigInfo(p, size, &config)) {
        const auto rebuilt = BuildConfigInfo(config);
        ConfigInfoBlock again;
        FUZZ_CHECK(ParseConfigInfo(rebuilt.data(), rebuilt.size(), &again));
        FUZZ_CHECK(again.headerAddress == config.headerAddress && again.unitDirSize == config.unitDirSize &&
                   again.unitDirAddress == config.unitDirAddress && again.nodeId == config.nodeId &&
                   again.unitDirLocation == config.unitDirLocation && again.unitDepDirSize == config.unitDepDirSize &&
                   again.unitDepDirAddress == config.unitDepDirAddress &&
                   again.unitDepDirLocation == config.unitDepDirLocation &&
                   again.vendorLeafSize == config.vendorLeafSize && again.vendorLeafAddress == config.vendorLeafAddress &&
                   again.modelLeafSize == config.modelLeafSize && again.modelLeafAddress == config.modelLeafAddress);
    } else {
        FUZZ_CHECK(size < kConfigInfoSize);
    }

    uint32_t mask = 0;
    FUZZ_CHECK(ParseMaxSpeed(p, size, &mask) == (size >= kMaxSpeedSize));
    uint16_t bcd = 0;
    FUZZ_CHECK(ParseUsbDescriptor(p, size, &bcd) == (size >= kUsbDescriptorSize));
    uint32_t first = 0, second = 0, third = 0;
    FUZZ_CHECK(ParseBusInfo(p, size, &first, &second, &third) == (size >= kBusInfoSize));

    uint32_t flags = 0;
    uint16_t node = 0;
    if (ParseNodeInfo(p, size, &flags, &node)) {
        const auto rebuilt = BuildNodeInfo(flags, node);
        uint32_t f2 = 0;
        uint16_t n2 = 0;
        FUZZ_CHECK(ParseNodeInfo(rebuilt.data(), rebuilt.size(), &f2, &n2) && f2 == flags && n2 == node);
    } else {
        FUZZ_CHECK(size < kNodeInfoSize);
    }

    // The link-speed walk over the capability list of a PCI configuration space.
    uint32_t speed = 0xFFFFFFFFu;
    if (ParsePcieLinkSpeed(p, size, &speed))
        FUZZ_CHECK(speed <= 0xF);
    else
        FUZZ_CHECK(speed == 0xFFFFFFFFu);

    IsoRequest iso;
    if (ParseIsoRequestBlock(p, size, &iso)) {
        const auto rebuilt = BuildIsoRequestBlock(iso);
        IsoRequest again;
        FUZZ_CHECK(ParseIsoRequestBlock(rebuilt.data(), rebuilt.size(), &again));
        FUZZ_CHECK(again.word0 == iso.word0 && again.channel == iso.channel && again.speedMask == iso.speedMask &&
                   again.speedMask2 == iso.speedMask2 && again.bytesPerTransfer == iso.bytesPerTransfer &&
                   again.packetSize == iso.packetSize && again.refused == iso.refused &&
                   again.transfersInFlight == iso.transfersInFlight && again.nodeField == iso.nodeField &&
                   again.option == iso.option);
    } else {
        FUZZ_CHECK(size < kIsoRequestSize);
    }

    GrabBlock grab;
    if (ParseGrabBlock(p, size, &grab)) {
        const auto rebuilt = BuildGrabBlock(grab);
        GrabBlock again;
        FUZZ_CHECK(ParseGrabBlock(rebuilt.data(), rebuilt.size(), &again));
        FUZZ_CHECK(again.timestamp == grab.timestamp && again.address == grab.address &&
                   again.perTransfer == grab.perTransfer && again.flags == grab.flags && again.length == grab.length &&
                   again.nodeField == grab.nodeField && again.channel == grab.channel && again.status == grab.status &&
                   again.bytesFilled == grab.bytesFilled);
    } else {
        FUZZ_CHECK(size < kGrabBlockSize);
    }
    return 0;
}
