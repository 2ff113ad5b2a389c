// The Linux adapter list on this machine, inside the suite's own network namespace: loopback is
// not an adapter, adapters come in index order with their hardware address and every IPv4 address
// in order, address labels belong to their adapter, and adapters that are down are left out.
#include <gtest/gtest.h>
#include <net/if.h>

#include "platform/Adapters.h"
#include "tests/support/netns.h"

namespace tp = tess::platform;
using tess::test::Ip;

namespace {

uint32_t V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    return (uint32_t{a} << 24) | (uint32_t{b} << 16) | (uint32_t{c} << 8) | d;
}

const tp::Adapter* Named(const std::vector<tp::Adapter>& list, const std::string& name) {
    for (const auto& a : list) {
        if (a.name == name) return &a;
    }
    return nullptr;
}

}  // namespace

TEST(LinuxAdapters, ListsTheLinksOfThisNamespace) {
    ASSERT_TRUE(tess::test::InIsolatedNetwork());
    std::vector<tp::Adapter> list;
    ASSERT_EQ(tp::AdapterService::Linux().List(&list), 0u);
    EXPECT_TRUE(list.empty()) << "only loopback exists, and loopback is not an adapter";

    // Every link is one end of a veth pair whose other end lives in a namespace of the suite.
    tess::test::NetNamespace peer;
    tess::test::MakeVeth({nullptr, "tpd0", "10.1.0.1/24", "02:10:20:30:40:51"}, {&peer, "tpp0", "", ""});
    Ip({"addr", "add", "10.1.0.77/16", "dev", "tpd0", "label", "tpd0:1"});
    Ip({"addr", "add", "192.168.77.5/30", "dev", "tpd0"});
    tess::test::MakeVeth({nullptr, "tpd1", "", "02:10:20:30:40:52"}, {&peer, "tpp1", "", ""});
    tess::test::MakeVeth({nullptr, "tpd2", "10.2.0.1/24", ""}, {&peer, "tpp2", "", ""});
    Ip({"link", "set", "tpd2", "down"});
    tess::test::MakeVeth({nullptr, "tpv0", "10.3.0.1/24", "02:10:20:30:40:53"},
                         {&peer, "tpv1", "10.3.0.2/24", "02:10:20:30:40:54"});

    ASSERT_EQ(tp::AdapterService::Linux().List(&list), 0u);
    ASSERT_EQ(list.size(), 3u);  // tpd0, tpd1, tpv0
    for (size_t i = 1; i < list.size(); ++i) EXPECT_LT(list[i - 1].index, list[i].index);
    EXPECT_EQ(Named(list, "tpd2"), nullptr) << "an adapter that is down is not listed";
    EXPECT_EQ(Named(list, "tpd0:1"), nullptr) << "a label is not an adapter";

    const tp::Adapter* d0 = Named(list, "tpd0");
    ASSERT_NE(d0, nullptr);
    EXPECT_EQ(d0->index, if_nametoindex("tpd0"));
    EXPECT_EQ(d0->hardwareAddress, (std::vector<uint8_t>{0x02, 0x10, 0x20, 0x30, 0x40, 0x51}));
    ASSERT_EQ(d0->ipv4.size(), 3u);
    EXPECT_EQ(d0->ipv4[0].address, V4(10, 1, 0, 1));
    EXPECT_EQ(d0->ipv4[0].mask, V4(255, 255, 255, 0));
    // The kernel reports the other addresses after the first; their order among themselves is its own.
    bool labelled = false, second = false;
    for (size_t i = 1; i < 3; ++i) {
        labelled = labelled || (d0->ipv4[i].address == V4(10, 1, 0, 77) && d0->ipv4[i].mask == V4(255, 255, 0, 0));
        second = second || (d0->ipv4[i].address == V4(192, 168, 77, 5) && d0->ipv4[i].mask == V4(255, 255, 255, 252));
    }
    EXPECT_TRUE(labelled);
    EXPECT_TRUE(second);

    const tp::Adapter* d1 = Named(list, "tpd1");
    ASSERT_NE(d1, nullptr);
    EXPECT_TRUE(d1->ipv4.empty()) << "an adapter without an address is listed with none";
    EXPECT_EQ(d1->hardwareAddress, (std::vector<uint8_t>{0x02, 0x10, 0x20, 0x30, 0x40, 0x52}));

    const tp::Adapter* v0 = Named(list, "tpv0");
    ASSERT_NE(v0, nullptr);
    EXPECT_EQ(v0->hardwareAddress, (std::vector<uint8_t>{0x02, 0x10, 0x20, 0x30, 0x40, 0x53}));
    ASSERT_EQ(v0->ipv4.size(), 1u);
    EXPECT_EQ(v0->ipv4[0].address, V4(10, 3, 0, 1));

    Ip({"link", "set", "tpd0", "down"});
    ASSERT_EQ(tp::AdapterService::Linux().List(&list), 0u);
    EXPECT_EQ(Named(list, "tpd0"), nullptr);
    for (const char* link : {"tpd0", "tpd1", "tpd2", "tpv0"}) Ip({"link", "del", link});
}
