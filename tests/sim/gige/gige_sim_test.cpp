// The GigE back end against simulated cameras over real UDP: each camera lives in a namespace of
// its own, reached over a veth whose host end is in the suite's namespace.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TessarineGenTL.h"
#include "hal/include/Hal.h"
#include "hal/include/HalGigE.h"
#include "hal/include/HalUtilities.h"
#include "hal/src/GigECamera.h"
#include "platform/ConfigStore.h"
#include "platform/Settings.h"
#include "platform/sim/SimPlatform.h"
#include "tests/support/netns.h"
#include "tools/gigesim/Camera.h"
#include "tools/gigesim/Registers.h"

using namespace std::chrono_literals;
using tess::gigesim::Camera;
using tess::gigesim::CameraConfig;
using tess::gigesim::FaultRule;
using tess::test::MakeVeth;
using tess::test::NetNamespace;

namespace {

constexpr const char* kMacA = "02:00:00:31:00:01";
constexpr const char* kMacB = "02:00:00:31:00:02";
constexpr const char* kTextA = "MAC_020000310001";
constexpr const char* kTextB = "MAC_020000310002";

uint32_t Ip(const std::string& text)
{
    in_addr a{};
    inet_pton(AF_INET, text.c_str(), &a);
    return ntohl(a.s_addr);
}

// Arrival and removal events as an interface module receives them.
struct BusEvents {
    std::mutex mutex;  // guards events
    std::condition_variable changed;
    std::vector<std::pair<HALBusEvent, uint64_t>> events;

    static void Callback(HALBusEvent event, void* context, HALInterfaceType, uint64_t serial, uint32_t, uint32_t,
                         uint32_t, const char*)
    {
        auto* self = static_cast<BusEvents*>(context);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->events.emplace_back(event, serial);
        self->changed.notify_all();
    }
    bool WaitFor(HALBusEvent event, uint64_t serial, std::chrono::milliseconds limit)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, limit, [&] {
            for (const auto& e : events)
                if (e.first == event && e.second == serial)
                    return true;
            return false;
        });
    }
    size_t Count(HALBusEvent event, uint64_t serial)
    {
        std::lock_guard<std::mutex> lock(mutex);
        return static_cast<size_t>(std::count(events.begin(), events.end(), std::make_pair(event, serial)));
    }
};

class GigESim : public ::testing::Test {
protected:
    void SetUp() override
    {
        nsA_ = std::make_unique<NetNamespace>();
        nsB_ = std::make_unique<NetNamespace>();
        MakeVeth({nullptr, "tgh0", "10.31.1.1/24", kMacA}, {nsA_.get(), "tgc0", "10.31.1.100/24", ""});
        MakeVeth({nullptr, "tgh1", "10.31.2.1/24", kMacB}, {nsB_.get(), "tgc1", "10.31.2.100/24", ""});
    }
    void TearDown() override
    {
        if (halStarted_)
            HAL_Deinit();
        HAL_GigECleanupSockets();
        cameras_.clear();
        tess::test::Run({"ip", "link", "del", "tgh0"});
        tess::test::Run({"ip", "link", "del", "tgh1"});
        tess::test::Run({"ip", "link", "del", "tgh2"});
    }

    // A camera on link A (ns A) or B; the first camera of a link takes the veth's own address.
    Camera& AddCamera(char link, const std::string& address, const std::string& serial,
                      void (*tune)(CameraConfig&) = nullptr)
    {
        CameraConfig c;
        c.address = address;
        c.netns = "/run/netns/" + (link == 'A' ? nsA_ : nsB_)->Name();
        c.interface = link == 'A' ? "tgc0" : "tgc1";
        c.addAddress = address != "10.31.1.100" && address != "10.31.2.100";
        c.prefixLength = 24;
        c.serial = serial;
        c.model = "SimCam";
        c.heartbeatTimeoutMs = 600;
        c.requireControlForWrites = false;
        char mac[32];
        std::snprintf(mac, sizeof mac, "02:00:00:55:00:%02x", static_cast<unsigned>(cameras_.size() + 1));
        c.mac = mac;
        if (tune != nullptr)
            tune(c);
        cameras_.push_back(std::make_unique<Camera>(c));
        return *cameras_.back();
    }

    void StartHal()
    {
        HAL_Init();
        halStarted_ = true;
    }
    // Starts the HAL and waits until link A lists its one camera: a handle of the camera at that
    // address, 0 when none is listed in time.
    uint64_t StartWithCameraOnA(const std::string& address)
    {
        StartHal();
        return WaitListed(kTextA, 1) ? HandleOf(address) : 0;
    }

    void OverrideHandshake()
    {
        ASSERT_TRUE(tess::platform::config::WriteDword(tess::platform::Hive::LocalMachine, HAL_HANDSHAKE_OVERRIDE_KEY,
                                                       HAL_HANDSHAKE_OVERRIDE_VALUE, 20991231));
    }

    // Handles of the listed cameras of one interface (all for null); the caller frees them.
    static std::vector<uint64_t> Listed(const char* text)
    {
        std::vector<uint64_t> handles(100);
        uint32_t n = 100, n2 = 0;
        if (HAL_GigEGetCamerasFromInterface(handles.data(), &n, nullptr, &n2, text) != HAL_OK)
            return {};
        handles.resize(n);
        return handles;
    }
    static void Free(const std::vector<uint64_t>& handles)
    {
        for (uint64_t h : handles)
            HAL_GigEFreeCamera(h);
    }
    // Waits until the interface lists `count` cameras (all for null).
    static bool WaitListed(const char* text, size_t count, std::chrono::milliseconds limit = 5000ms)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            const auto h = Listed(text);
            Free(h);
            if (h.size() == count)
                return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    // A handle of the listed camera at that address, or 0.
    static uint64_t HandleOf(const std::string& address)
    {
        uint64_t found = 0;
        for (uint64_t h : Listed(nullptr)) {
            if (found == 0 && GigERecord(h)->ack.currentIpAddress == Ip(address))
                found = h;
            else
                HAL_GigEFreeCamera(h);
        }
        return found;
    }

    tess::platform::sim::IsolatedSettings settings_;
    std::unique_ptr<NetNamespace> nsA_, nsB_;
    std::vector<std::unique_ptr<Camera>> cameras_;
    bool halStarted_ = false;
};

}  // namespace

TEST_F(GigESim, MonitorFindsEveryCameraOnEveryAdapterWithItsFlags)
{
    AddCamera('A', "10.31.1.100", "1001");
    AddCamera('A', "10.99.0.5", "1002");  // a wrong subnet on link A
    AddCamera('B', "10.31.2.100", "4000000123");
    Camera& updater = AddCamera('B', "10.31.2.50", "1004", [](CameraConfig& c) {
        c.privateMode = tess::gigesim::PrivateMode::kUpdater;
        c.updaterMarker = 0xDEAFBEEF;
        c.privateSerial = 777;
    });
    BusEvents events;
    GigEBusInfo* registration = nullptr;
    ASSERT_EQ(HAL_GigEOpenInterface(&registration, BusEvents::Callback, &events), HAL_OK);
    StartHal();
    ASSERT_TRUE(WaitListed(kTextA, 2));
    ASSERT_TRUE(WaitListed(kTextB, 2));
    EXPECT_TRUE(events.WaitFor(HAL_BUS_EVENT_ARRIVAL, 4000000123ull, 2000ms));
    EXPECT_TRUE(events.WaitFor(HAL_BUS_EVENT_ARRIVAL, 777, 2000ms));

    struct Expect {
        const char* address;
        uint8_t wrongSubnet, updaterMode;
        const char* text;
    } expected[] = {{"10.31.1.100", 0, 0, kTextA}, {"10.99.0.5", 1, 0, kTextA},
                    {"10.31.2.100", 0, 0, kTextB}, {"10.31.2.50", 0, 1, kTextB}};
    for (const auto& e : expected) {
        SCOPED_TRACE(e.address);
        const uint64_t h = HandleOf(e.address);
        ASSERT_NE(h, 0u);
        uint8_t flag = 9;
        EXPECT_EQ(HAL_GigEGetSubnetFlag(h, &flag), HAL_OK);
        EXPECT_EQ(flag, e.wrongSubnet);
        EXPECT_EQ(HAL_GigEGetUpdaterFlag(h, &flag), HAL_OK);
        EXPECT_EQ(flag, e.updaterMode);
        std::string text;
        EXPECT_EQ(HAL_GigEGetCameraInterfaceText(h, &text), HAL_OK);
        EXPECT_EQ(text, e.text);
        // No filter driver on this host and no override: only the basic device module serves it.
        EXPECT_EQ(HAL_GigECheckCameraDriver(h, &text), HAL_STATUS_DRIVER_INCOMPATIBLE);
        uint32_t port = 0;
        EXPECT_EQ(HAL_GigEGetControlPort(h, &port), HAL_OK);
        EXPECT_GE(ntohs(static_cast<uint16_t>(port)), 4210);
        HAL_GigEFreeCamera(h);
    }
    const uint64_t u = HandleOf("10.31.2.50");
    HALDiscoveryAck ack;
    HAL_GigEGetDiscoveryAck(u, &ack);
    EXPECT_STREQ(ack.serialNumber, "777");
    EXPECT_STREQ(ack.modelName, "Updater");
    HAL_GigEFreeCamera(u);

    // Heartbeats run for the cameras on their subnet, not for the others.
    std::this_thread::sleep_for(700ms);
    EXPECT_GT(cameras_[0]->GetCounters().heartbeatReads, 1u);
    EXPECT_GT(cameras_[2]->GetCounters().heartbeatReads, 1u);
    EXPECT_EQ(cameras_[1]->GetCounters().heartbeatReads, 0u);
    EXPECT_EQ(updater.GetCounters().heartbeatReads, 0u);
    // Further cycles list nobody twice.
    EXPECT_TRUE(WaitListed(nullptr, 4, 100ms));
    EXPECT_EQ(events.Count(HAL_BUS_EVENT_ARRIVAL, 1001), 1u);

    // An updater camera that stops answering is removed with the updater line.
    updater.SetSilent(true);
    EXPECT_TRUE(events.WaitFor(HAL_BUS_EVENT_REMOVAL, 777, 3000ms));
    EXPECT_TRUE(WaitListed(kTextB, 1));
    HAL_Deinit();
    halStarted_ = false;
    EXPECT_TRUE(WaitListed(nullptr, 0, 10ms));
    EXPECT_EQ(HAL_GigECloseInterface(registration), HAL_OK);
}

TEST_F(GigESim, OverriddenHandshakeAndSharedHardwareAddressesKeepTheListsApart)
{
    OverrideHandshake();
    // A third adapter with the hardware address of the first, on a subnet of its own.
    auto nsC = std::make_unique<NetNamespace>();
    MakeVeth({nullptr, "tgh2", "10.31.3.1/24", kMacA}, {nsC.get(), "tgc2", "10.31.3.100/24", ""});
    AddCamera('A', "10.31.1.100", "2001");
    CameraConfig c;
    c.address = "10.31.3.100";
    c.netns = "/run/netns/" + nsC->Name();
    c.serial = "2003";
    c.mac = "02:00:00:55:00:33";
    cameras_.push_back(std::make_unique<Camera>(c));

    GigEInterfaceEntry* entries[8] = {};
    uint32_t count = 8;
    ASSERT_EQ(HAL_GigEGetInterfaces(entries, &count), HAL_OK);
    std::vector<std::string> texts;
    for (uint32_t i = 0; i < count; ++i) {
        std::string t;
        HAL_GigEGetInterfaceName(entries[i], &t);
        texts.push_back(t);
        HAL_GigEFreeInterface(entries[i]);
    }
    const std::string second = std::string(kTextA) + "1";
    ASSERT_EQ(std::count(texts.begin(), texts.end(), kTextA), 1);
    ASSERT_EQ(std::count(texts.begin(), texts.end(), second), 1);

    StartHal();
    ASSERT_TRUE(WaitListed(kTextA, 1));
    ASSERT_TRUE(WaitListed(second.c_str(), 1));
    const auto a = Listed(kTextA);
    const auto c3 = Listed(second.c_str());
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(c3.size(), 1u);
    EXPECT_EQ(GigERecord(a[0])->ack.currentIpAddress, Ip("10.31.1.100"));
    EXPECT_EQ(GigERecord(c3[0])->ack.currentIpAddress, Ip("10.31.3.100"));
    std::string text;
    EXPECT_EQ(HAL_GigECheckCameraDriver(a[0], &text), HAL_OK);  // the override is in force
    Free(a);
    Free(c3);
}

TEST_F(GigESim, RegisterAndMemoryOperationsOfAnySizeFromSeveralThreads)
{
    Camera& cam = AddCamera('A', "10.31.1.100", "3001", [](CameraConfig& c) { c.linkSpeedMbps = 1000; });
    const uint64_t h = StartWithCameraOnA("10.31.1.100");
    ASSERT_NE(h, 0u);

    uint32_t channels = 0;
    EXPECT_EQ(HAL_GigEGetNumStreamChannels(h, &channels), HAL_OK);
    EXPECT_EQ(channels, 1u);
    // 1000 packets of 1500 + 14 bytes at 1000 Mbit/s, no packet delay: 12 ms.
    uint32_t ms = 0;
    EXPECT_EQ(GetImageTxTimeAndPacketDelay(h, 1500, 1464000, &ms), HAL_OK);
    EXPECT_EQ(ms, 12u);
    EXPECT_EQ(GetImageTxTimeAndPacketDelay(h, 36, 1464000, &ms), HAL_INVALID_DATA);  // no room for data
    uint32_t packetSize = 0;
    EXPECT_EQ(GigEHal_GetStreamPacketSize(h, &packetSize), HAL_OK);
    EXPECT_EQ(packetSize, 1500u);
    // The first URL register and a memory read across three pieces (512 + 512 + 16 bytes).
    std::vector<uint8_t> url(512);
    ASSERT_EQ(HAL_GvcpReadMem(h, tess::gigesim::reg::kFirstUrl, url.data(), 128), HAL_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(url.data()), 6), "Local:");
    cam.ClearRequests();
    std::vector<uint8_t> xml(1040);
    ASSERT_EQ(HAL_GvcpReadMem(h, tess::gigesim::reg::kXmlAddress, xml.data(), 260), HAL_OK);
    EXPECT_NE(std::string(xml.begin(), xml.end()).find("<?xml"), std::string::npos);
    {
        const auto requests = cam.Requests();
        std::vector<uint32_t> sizes;
        std::vector<uint16_t> ids;
        for (const auto& r : requests)
            if (r.command == 0x0084) {
                sizes.push_back(r.count);
                ids.push_back(r.id);
            }
        EXPECT_EQ(sizes, (std::vector<uint32_t>{512, 512, 16}));
        ASSERT_EQ(ids.size(), 3u);
        EXPECT_NE(ids[0], ids[1]);
        EXPECT_NE(ids[1], ids[2]);
    }
    // Runs of registers, written and read back through the swapped and the raw forms.
    const uint32_t value = 0x00C0FFEE;
    EXPECT_EQ(HAL_GvcpWriteRegSwapped(h, tess::gigesim::reg::kUserName, &value), HAL_OK);
    uint32_t raw = 0, host = 0;
    EXPECT_EQ(HAL_GvcpReadReg(h, tess::gigesim::reg::kUserName, &raw), HAL_OK);
    EXPECT_EQ(raw, htonl(value));
    EXPECT_EQ(HAL_GvcpReadRegSwapped(h, tess::gigesim::reg::kUserName, &host), HAL_OK);
    EXPECT_EQ(host, value);
    std::vector<uint32_t> run(4), back(4);
    for (uint32_t i = 0; i < run.size(); ++i)
        run[i] = htonl(0x41424300u + i);
    EXPECT_EQ(HAL_GvcpWriteRegs(h, tess::gigesim::reg::kUserName, run.data(), 4), HAL_OK);
    EXPECT_EQ(HAL_GvcpReadRegs(h, tess::gigesim::reg::kUserName, back.data(), 4), HAL_OK);
    EXPECT_EQ(back, run);
    // A long run of register writes goes in datagrams a camera takes: at most 67 registers each.
    cam.ClearRequests();
    std::vector<uint32_t> longRun(150, htonl(0x5A5A5A5Au));
    EXPECT_NE(HAL_GvcpWriteRegs(h, tess::gigesim::reg::kUserName, longRun.data(), 150), HAL_OK);  // past the name
    {
        std::vector<uint32_t> counts;
        for (const auto& r : cam.Requests())
            if (r.command == 0x0082) counts.push_back(r.count);
        ASSERT_FALSE(counts.empty());
        for (uint32_t c : counts) EXPECT_LE(c, 67u);
    }
    EXPECT_EQ(HAL_GvcpWriteRegs(h, tess::gigesim::reg::kUserName, run.data(), 4), HAL_OK);
    // A run of 200 registers (pieces of 128 and 72) reads what memory reads give.
    std::vector<uint32_t> regs(200);
    EXPECT_EQ(HAL_GvcpReadRegs(h, tess::gigesim::reg::kXmlAddress, regs.data(), 200), HAL_OK);
    EXPECT_EQ(std::memcmp(regs.data(), xml.data(), 800), 0);
    const uint8_t name[8] = {'t', 'e', 's', 's', 'c', 'a', 'm', 0};
    EXPECT_EQ(HAL_GvcpWriteMem(h, tess::gigesim::reg::kUserName, name, 2), HAL_OK);
    uint8_t readName[8] = {};
    EXPECT_EQ(HAL_GvcpReadMem(h, tess::gigesim::reg::kUserName, readName, 2), HAL_OK);
    EXPECT_EQ(std::memcmp(name, readName, 8), 0);

    // Several threads at once, each with its own expectation: every answer reaches its asker.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 40; ++i) {
                const uint32_t address = tess::gigesim::reg::kUserName + 4 * static_cast<uint32_t>(t);
                const uint32_t v = static_cast<uint32_t>(t * 1000 + i);
                uint32_t got = 0;
                if (HAL_GvcpWriteRegSwapped(h, address, &v) != HAL_OK ||
                    HAL_GvcpReadRegSwapped(h, address, &got) != HAL_OK || got != v)
                    ++failures;
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(GigERecord(h)->rejects.wrongId.load(), 0u);
    HAL_GigEFreeCamera(h);
}

TEST_F(GigESim, RetriesPendingAcksAndFaultyAnswersOnTheControlChannel)
{
    Camera& cam = AddCamera('A', "10.31.1.100", "4001");
    const uint64_t h = StartWithCameraOnA("10.31.1.100");
    ASSERT_NE(h, 0u);
    HAL_GigEHeartbeatCtrl(h, 0);  // only this test's requests on the wire
    // Room for a slow machine: every answer that is sent arrives within the time-out.
    ASSERT_EQ(HAL_GigESetGvcpTimeout(h, 200000, 3), HAL_OK);
    GigECameraInfo& record = *GigERecord(h);
    const uint32_t address = tess::gigesim::reg::kUserName;

    auto rule = [&](auto set) {
        FaultRule r;
        r.command = 0x0080;
        r.matchAddress = true;
        r.address = address;
        set(r);
        cam.ClearFaults();
        cam.AddFault(r);
        cam.ClearRequests();
    };
    auto sentIds = [&] {
        std::vector<uint16_t> ids;
        for (const auto& r : cam.Requests())
            if (r.command == 0x0080 && r.address == address)
                ids.push_back(r.id);
        return ids;
    };
    uint32_t v = 0;
    // Two lost answers: the third try, with the same request id, succeeds.
    rule([](FaultRule& r) {
        r.count = 2;
        r.action.loss = tess::gigesim::FaultAction::Loss::kAnswer;
    });
    EXPECT_EQ(HAL_GvcpReadRegSwapped(h, address, &v), HAL_OK);
    auto ids = sentIds();
    ASSERT_EQ(ids.size(), 3u);
    EXPECT_EQ(ids[0], ids[2]);
    // Every answer lost: four requests, then the time-out (reported as 2 by the swapped read).
    rule([](FaultRule& r) {
        r.count = tess::gigesim::kForever;
        r.action.loss = tess::gigesim::FaultAction::Loss::kAnswer;
    });
    EXPECT_EQ(HAL_GvcpReadReg(h, address, &v), HAL_TIMEOUT);
    EXPECT_EQ(sentIds().size(), 4u);
    EXPECT_EQ(HAL_GvcpReadRegSwapped(h, address, &v), HAL_INVALID_ARGUMENT);
    // PENDING_ACKs carry the request past its 200 ms time-out.
    rule([](FaultRule& r) {
        r.action.pendingCount = 3;
        r.action.pendingMs = 300;
        r.action.pendingGapMs = 150;
    });
    EXPECT_EQ(HAL_GvcpReadReg(h, address, &v), HAL_OK);
    EXPECT_EQ(sentIds().size(), 1u);
    // A wrong id followed by the right answer, a stray datagram, an answer from another port:
    // each dropped and counted, the right answer taken.
    const uint64_t wrongIdBefore = record.rejects.wrongId.load();
    rule([](FaultRule& r) {
        r.action.idOffset = 5;
        r.action.thenCorrect = true;
    });
    EXPECT_EQ(HAL_GvcpReadReg(h, address, &v), HAL_OK);
    EXPECT_EQ(record.rejects.wrongId.load(), wrongIdBefore + 1);
    const uint64_t foreignBefore = record.rejects.foreignSender.load();
    rule([](FaultRule& r) {
        r.count = tess::gigesim::kForever;
        r.action.sender = tess::gigesim::Sender::kOtherPort;
    });
    EXPECT_EQ(HAL_GvcpReadReg(h, address, &v), HAL_TIMEOUT);
    EXPECT_GT(record.rejects.foreignSender.load(), foreignBefore);
    // A truncated answer is a failure, never zeros with success.
    const uint64_t malformedBefore = record.rejects.malformed.load();
    rule([](FaultRule& r) {
        r.count = tess::gigesim::kForever;
        r.action.truncateTo = 10;
    });
    v = 0xABCDABCD;
    EXPECT_NE(HAL_GvcpReadReg(h, address, &v), HAL_OK);
    EXPECT_EQ(v, 0xABCDABCDu);
    EXPECT_EQ(record.rejects.malformed.load(), malformedBefore + 4);
    // Duplicated answers of one request do not disturb the next request.
    rule([](FaultRule& r) { r.action.duplicates = 3; });
    EXPECT_EQ(HAL_GvcpReadReg(h, address, &v), HAL_OK);
    cam.ClearFaults();
    const uint32_t expect = 0x5A5A0001;
    EXPECT_EQ(HAL_GvcpWriteRegSwapped(h, address, &expect), HAL_OK);
    EXPECT_EQ(HAL_GvcpReadRegSwapped(h, address, &v), HAL_OK);
    EXPECT_EQ(v, expect);
    HAL_GigEFreeCamera(h);
}

TEST_F(GigESim, ASilentCameraLeavesTheListAndIsFoundAgainWhenItAnswers)
{
    Camera& cam = AddCamera('A', "10.31.1.100", "5001");
    BusEvents events;
    GigEBusInfo* registration = nullptr;
    ASSERT_EQ(HAL_GigEOpenInterface(&registration, BusEvents::Callback, &events), HAL_OK);
    StartHal();
    ASSERT_TRUE(events.WaitFor(HAL_BUS_EVENT_ARRIVAL, 5001, 3000ms));
    cam.SetSilent(true);
    ASSERT_TRUE(events.WaitFor(HAL_BUS_EVENT_REMOVAL, 5001, 4000ms));
    EXPECT_TRUE(WaitListed(kTextA, 0, 100ms));
    cam.SetSilent(false);
    ASSERT_TRUE(WaitListed(kTextA, 1, 3000ms));
    EXPECT_EQ(events.Count(HAL_BUS_EVENT_ARRIVAL, 5001), 2u);
    const uint64_t h = HandleOf("10.31.1.100");
    uint32_t v = 0;
    EXPECT_EQ(HAL_GvcpReadRegSwapped(h, 0x0904, &v), HAL_OK);  // the new record works
    HAL_GigEFreeCamera(h);
    EXPECT_EQ(HAL_GigECloseInterface(registration), HAL_OK);
}

size_t CountEntries(const char* folder)
{
    size_t n = 0;
    if (DIR* d = opendir(folder)) {
        while (const dirent* e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

// A host that answers every discovery with 200 acknowledges under new serials, for its own
// address or for ever new addresses of the subnet, gets at most one listed camera per address
// and at most the interface module's hundred per adapter, each with its socket and heartbeat
// thread; once the flood ends, a camera that comes later is listed with a control port.
TEST_F(GigESim, ADiscoveryFloodIsBoundedAndTheListRecovers)
{
    struct Case {
        bool newAddresses;
        size_t mostListed;
    };
    for (const Case& c : {Case{false, 1}, Case{true, HAL_GIGE_MAX_CAMERAS_PER_INTERFACE}}) {
        SCOPED_TRACE(c.newAddresses ? "new addresses" : "one address");
        const size_t threadsBefore = CountEntries("/proc/self/task");
        const size_t filesBefore = CountEntries("/proc/self/fd");
        Camera& flood = AddCamera('A', "10.31.1.100", "5003");
        flood.SetDiscoveryFlood(200, c.newAddresses);
        StartHal();
        size_t most = 0, mostThreads = 0, mostFiles = 0;
        const auto floodEnd = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < floodEnd) {
            const auto listed = Listed(kTextA);
            most = std::max(most, listed.size());
            Free(listed);
            mostThreads = std::max(mostThreads, CountEntries("/proc/self/task"));
            mostFiles = std::max(mostFiles, CountEntries("/proc/self/fd"));
            std::this_thread::sleep_for(100ms);
        }
        EXPECT_GE(flood.GetCounters().discovery, 4u);
        EXPECT_GE(most, 1u);
        EXPECT_LE(most, c.mostListed);
        // A heartbeat thread and a control socket for each listed camera, and a few of the back end.
        EXPECT_LE(mostThreads, threadsBefore + c.mostListed + 20);
        EXPECT_LE(mostFiles, filesBefore + c.mostListed + 30);
        if (!c.newAddresses) {
            const uint64_t h = HandleOf("10.31.1.100");
            ASSERT_NE(h, 0u);
            EXPECT_EQ(GigEFieldText(GigERecord(h)->ack.serialNumber, sizeof GigERecord(h)->ack.serialNumber), "5003");
            HAL_GigEFreeCamera(h);
        }

        flood.SetDiscoveryFlood(0, false);
        Camera& later = AddCamera('A', "10.31.1.101", "5004");
        (void)later;
        uint64_t h = 0;
        const auto limit = std::chrono::steady_clock::now() + 20s;
        while (h == 0 && std::chrono::steady_clock::now() < limit) {
            // The flood may have claimed that address too: wait for the camera's own serial.
            h = HandleOf("10.31.1.101");
            if (h != 0 && GigEFieldText(GigERecord(h)->ack.serialNumber, sizeof GigERecord(h)->ack.serialNumber) != "5004") {
                HAL_GigEFreeCamera(h);
                h = 0;
            }
            if (h == 0)
                std::this_thread::sleep_for(100ms);
        }
        ASSERT_NE(h, 0u) << "the camera that came after the flood was never listed";
        uint32_t port = 0;
        EXPECT_EQ(HAL_GigEGetControlPort(h, &port), HAL_OK);
        uint32_t v = 0;
        EXPECT_EQ(HAL_GvcpReadRegSwapped(h, 0x0904, &v), HAL_OK);
        HAL_GigEFreeCamera(h);
        HAL_Deinit();
        halStarted_ = false;
        cameras_.clear();
    }
}

// A camera whose heartbeat time-out reads 1 ms, far below the smallest a camera may have, is
// renewed at the pace of that smallest time-out (a third of 500 ms), not thousands of times a
// second, although nobody opened it.
TEST_F(GigESim, AHeartbeatTimeOutBelowTheSmallestIsRenewedAtItsPace)
{
    Camera& cam = AddCamera('A', "10.31.1.100", "5002", [](CameraConfig& c) { c.heartbeatTimeoutMs = 1; });
    StartHal();
    ASSERT_TRUE(WaitListed(kTextA, 1));
    // The first renewal comes a few seconds after the camera was found.
    const auto limit = std::chrono::steady_clock::now() + 8000ms;
    while (cam.GetCounters().heartbeatReads == 0 && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(10ms);
    const uint64_t first = cam.GetCounters().heartbeatReads;
    ASSERT_GT(first, 0u);
    std::this_thread::sleep_for(1000ms);
    // Six renewals fit in a second at that pace; a slow host renews less often, never more.
    EXPECT_LE(cam.GetCounters().heartbeatReads - first, 8u);
}

TEST_F(GigESim, MessageChannelEventsAreAcknowledgedQueuedKilledAndFlushed)
{
    Camera& cam = AddCamera('A', "10.31.1.120", "6001",
                            [](CameraConfig& c) { c.alternateAddress = "10.31.1.150"; });
    const uint64_t h = StartWithCameraOnA("10.31.1.120");
    ASSERT_NE(h, 0u);
    uint64_t ev = 0;
    ASSERT_EQ(HAL_GigERegisterEvent(h, &ev), HAL_OK);
    uint64_t max = 0;
    EXPECT_EQ(HAL_GigEGetEventMaxSize(ev, &max), HAL_OK);
    EXPECT_EQ(max, 576u);
    uint8_t buffer[576];
    uint64_t size = sizeof buffer;
    EXPECT_EQ(HAL_GigEWaitForEvent(ev, buffer, &size, 0), HAL_TIMEOUT);

    tess::gigesim::EventSpec spec;
    spec.eventId = 0x9123;
    spec.timestamp = 0x0102030405060708ull;
    spec.data = {0xAA, 0xBB, 0xCC, 0xDD};
    const auto result = cam.SendEvent(spec);
    EXPECT_TRUE(result.acknowledged);
    size = sizeof buffer;
    ASSERT_EQ(HAL_GigEWaitForEvent(ev, buffer, &size, 2000), HAL_OK);
    ASSERT_EQ(size, 20u);
    uint64_t id = 0;
    EXPECT_EQ(HAL_GigEGetEventId(buffer, size, &id), HAL_OK);
    EXPECT_EQ(id, 0x9123u);
    EXPECT_EQ(buffer[16], 0xAA);
    EXPECT_EQ(HAL_GigEGetEventId(buffer, 12, &id), HAL_INVALID_ARGUMENT);

    // Too small a buffer leaves the event queued.
    cam.SendEvent(spec);
    size = 500;
    const auto start = std::chrono::steady_clock::now();
    uint32_t r = HAL_GigEWaitForEvent(ev, buffer, &size, 2000);
    EXPECT_EQ(r, HAL_BUFFER_INVALID);
    size = sizeof buffer;
    EXPECT_EQ(HAL_GigEWaitForEvent(ev, buffer, &size, 0), HAL_OK);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);

    // A kill ends a wait without limit; a kill with no waiter changes nothing.
    EXPECT_EQ(HAL_GigEKillEvent(ev), HAL_OK);
    size = sizeof buffer;
    EXPECT_EQ(HAL_GigEWaitForEvent(ev, buffer, &size, 0), HAL_TIMEOUT);
    for (int round = 0; round < 20; ++round) {
        std::atomic<uint32_t> waited{0xFFFF};
        std::thread waiter([&] {
            uint64_t s = sizeof buffer;
            uint8_t b[576];
            waited = HAL_GigEWaitForEvent(ev, b, &s, HAL_GIGE_WAIT_INFINITE);
        });
        // Keep killing until the waiter is inside its wait and leaves it.
        while (waited.load() == 0xFFFF) {
            HAL_GigEKillEvent(ev);
            std::this_thread::sleep_for(1ms);
        }
        waiter.join();
        EXPECT_EQ(waited.load(), HAL_OPERATION_ABORTED);
    }

    {
        // One kill for a waiter that is already blocked ends its wait.
        std::atomic<uint32_t> waited{0xFFFF};
        std::thread waiter([&] {
            uint64_t s = sizeof buffer;
            uint8_t b[576];
            waited = HAL_GigEWaitForEvent(ev, b, &s, 10000);
        });
        std::this_thread::sleep_for(100ms);
        const auto killed = std::chrono::steady_clock::now();
        EXPECT_EQ(HAL_GigEKillEvent(ev), HAL_OK);
        waiter.join();
        EXPECT_EQ(waited.load(), HAL_OPERATION_ABORTED);
        EXPECT_LT(std::chrono::steady_clock::now() - killed, 2000ms);
    }

    // Flushing drops what is queued.
    for (int i = 0; i < 3; ++i)
        cam.SendEvent(spec);
    EXPECT_EQ(HAL_GigERequeueEvents(ev), HAL_OK);
    size = sizeof buffer;
    EXPECT_EQ(HAL_GigEWaitForEvent(ev, buffer, &size, 0), HAL_TIMEOUT);

    // A datagram from another sender never reaches the queue.
    uint32_t eventPort = 0;
    ASSERT_EQ(cam.ReadRegister(0x0B00, &eventPort), 0);
    cam.SendRaw("10.31.1.1", static_cast<uint16_t>(eventPort), tess::gigesim::BuildEventCommand(spec, 77),
                tess::gigesim::Sender::kAlternateAddress);
    size = sizeof buffer;
    EXPECT_EQ(HAL_GigEWaitForEvent(ev, buffer, &size, 300), HAL_TIMEOUT);
    // A packet that is not an event never reaches the queue either.
    cam.SendRaw("10.31.1.1", static_cast<uint16_t>(eventPort), {0x42, 0x01, 0x00, 0x80, 0x00, 0x00, 0x00, 0x09});
    size = sizeof buffer;
    EXPECT_EQ(HAL_GigEWaitForEvent(ev, buffer, &size, 300), HAL_TIMEOUT);
    // An event that asks for no acknowledge is queued all the same.
    spec.flag = 0x11;
    cam.SendEvent(spec);
    size = sizeof buffer;
    EXPECT_EQ(HAL_GigEWaitForEvent(ev, buffer, &size, 2000), HAL_OK);
    EXPECT_EQ(HAL_GigEUnregisterEvent(h, ev), HAL_OK);
    uint32_t port = 1;
    EXPECT_EQ(cam.ReadRegister(0x0B00, &port), 0);
    EXPECT_EQ(port, 0u);
    HAL_GigEFreeCamera(h);
}

TEST_F(GigESim, ActionCommandsReturnOneResultPerAcknowledgingCamera)
{
    auto keys = [](CameraConfig& c) { (void)c; };
    AddCamera('A', "10.31.1.100", "7001", keys);
    AddCamera('A', "10.31.1.101", "7002", keys);
    for (auto& cam : cameras_) {
        cam->WriteRegister(tess::gigesim::reg::kActionDeviceKey, 0x11);
        cam->WriteRegister(tess::gigesim::reg::kActionGroupKey, 0x22);
        cam->WriteRegister(tess::gigesim::reg::kActionGroupMask, 0xFF);
    }
    GenTL::GCActionCommandResult results[4];
    uint32_t count = 4;
    EXPECT_EQ(HAL_GigEActionCommand(kTextA, 0x11, 0x22, 0x01, 0, &count, results), HAL_OK);
    ASSERT_EQ(count, 2u);
    std::vector<uint32_t> from = {ntohl(results[0].DeviceAddress), ntohl(results[1].DeviceAddress)};
    std::sort(from.begin(), from.end());
    EXPECT_EQ(from, (std::vector<uint32_t>{Ip("10.31.1.100"), Ip("10.31.1.101")}));
    EXPECT_EQ(results[0].Status, 0u);
    count = 0;
    EXPECT_EQ(HAL_GigEActionCommand(kTextA, 0x11, 0x22, 0x01, 0, &count, results), HAL_OK);
    EXPECT_EQ(count, 0u);
    count = 4;
    EXPECT_EQ(HAL_GigEActionCommand(kTextA, 0x12, 0x22, 0x01, 0, &count, results), HAL_OK);  // wrong key
    EXPECT_EQ(count, 0u);
    count = 4;
    EXPECT_EQ(HAL_GigEActionCommand("MAC_nowhere", 0x11, 0x22, 0x01, 0, &count, results), HAL_FAILED);
    EXPECT_EQ(count, 0u);
}

TEST_F(GigESim, AddressCorrectionMovesACameraIntoTheAdapterSubnet)
{
    Camera& inside = AddCamera('A', "10.31.1.100", "8001");
    Camera& outside = AddCamera('A', "10.99.0.5", "4000000124");
    EXPECT_EQ(HAL_GigEAutoForceIp(4000000124u), HAL_OK);
    EXPECT_EQ(outside.Address(), "10.31.1.2");  // host number 1 is the adapter's
    EXPECT_EQ(inside.Address(), "10.31.1.100");
    // A FORCEIP that the camera refuses is reported.
    FaultRule refuse;
    refuse.command = 0x0004;
    refuse.count = tess::gigesim::kForever;
    refuse.action.overrideStatus = true;
    refuse.action.status = 0x8001;
    outside.AddFault(refuse);
    EXPECT_NE(HAL_GigEForceIp(0x0200, 0x00550002, Ip("10.31.1.77"), 0xFFFFFF00, 0), HAL_OK);
}

TEST_F(GigESim, AnAddressCorrectionWhoseDiscoveriesFailIsReportedAsAFailure)
{
    Camera& outside = AddCamera('A', "10.99.0.5", "4000000125");
    // The host's only adapter has an index the system does not know: the interface record binds
    // to its address, but nothing can be sent out of it, so its discovery fails.
    tess::platform::sim::SimAdapters adapters;
    tess::platform::Adapter a;
    a.name = "tessnone0";
    a.index = 0x7FFF0001;
    a.hardwareAddress = {0x02, 0, 0, 0x31, 0, 0x09};
    a.ipv4 = {{Ip("10.31.1.1"), 0xFFFFFF00}};
    adapters.Set({a});
    tess::platform::ScopedInstall<tess::platform::AdapterService> installed(adapters);
    std::vector<GigECameraPtr> records;
    ASSERT_EQ(HAL_GigEListLocalInterfaces(&records, 10), HAL_OK);
    ASSERT_EQ(records.size(), 1u);
    records.clear();
    EXPECT_NE(HAL_GigEAutoForceIp(4000000125u), HAL_OK);
    EXPECT_NE(HAL_GigEAutoForceIpAll(), HAL_OK);
    EXPECT_EQ(outside.Address(), "10.99.0.5");
}

TEST_F(GigESim, MoreThanTenLocalAddressesLoseNoCamera)
{
    // Eleven more addresses on link A come before link B in the adapter order.
    for (int i = 0; i < 11; ++i)
        tess::test::Ip({"addr", "add", "10.31.1." + std::to_string(200 + i) + "/24", "dev", "tgh0"});
    AddCamera('B', "10.31.2.100", "9001");
    std::vector<GigECameraPtr> records;
    EXPECT_EQ(HAL_GigEListLocalInterfaces(&records, 10), HAL_BUFFER_TOO_SMALL);
    EXPECT_EQ(records.size(), 10u);  // the first ten stay listed
    records.clear();
    EXPECT_EQ(HAL_GigEListLocalInterfaces(&records, 20), HAL_OK);
    EXPECT_EQ(records.size(), 13u);
    records.clear();
    StartHal();
    EXPECT_TRUE(WaitListed(kTextB, 1, 10000ms));
}

TEST_F(GigESim, OlderEnumerationsAndCameraFactsAnswerLikeTheCameraList)
{
    AddCamera('A', "10.31.1.100", "9101", [](CameraConfig& c) {
        c.privateMode = tess::gigesim::PrivateMode::kNormal;
        c.manufacturer = "Tessarine";
    });
    AddCamera('B', "10.31.2.100", "9102");
    HALDiscoveryAck acks[8];
    uint32_t n = 8;
    EXPECT_EQ(HAL_GigEEnumerateCameras(acks, &n), HAL_OK);
    EXPECT_EQ(n, 2u);
    uint64_t handles[8];
    n = 8;
    ASSERT_EQ(HAL_GigEGetCameras(handles, &n), HAL_OK);
    ASSERT_EQ(n, 2u);
    uint32_t channels = 0;
    EXPECT_EQ(HAL_GigEGetNumStreamChannels(handles[0], &channels), HAL_OK);  // each has a working socket
    EXPECT_EQ(channels, 1u);
    for (uint32_t i = 0; i < n; ++i)
        HAL_GigEFreeCamera(handles[i]);
    n = 1;
    EXPECT_EQ(HAL_GigEGetCameras(handles, &n), HAL_BUFFER_TOO_SMALL);
    for (uint32_t i = 0; i < n; ++i)
        HAL_GigEFreeCamera(handles[i]);

    StartHal();
    ASSERT_TRUE(WaitListed(nullptr, 2));
    {
        // The camera without the private protocol answers nothing: keep its wait short.
        const uint64_t silent = HandleOf("10.31.2.100");
        HAL_GigESetGvcpTimeout(silent, 20000, 0);
        HAL_GigEFreeCamera(silent);
    }
    uint32_t count = 0;
    EXPECT_EQ(HAL_GigECountPrivateProtocolCameras(&count), HAL_OK);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(HAL_GigECountCameras(&count, &n), HAL_OK);
    EXPECT_EQ(count, 2u);

    const uint64_t h = HandleOf("10.31.1.100");
    uint32_t bus = 0, vendor = 0, serial = 0, v1 = 0, v2 = 0, vl = 32, ml = 32;
    char vendorText[32], modelText[32];
    ASSERT_EQ(HAL_GigEGetCameraInfo(h, &bus, &vendor, &serial, &v1, &v2, vendorText, &vl, modelText, &ml), HAL_OK);
    EXPECT_EQ(bus, 0xF00000u);
    EXPECT_EQ(serial, 9101u);
    EXPECT_EQ(v1, 2u);
    EXPECT_STREQ(vendorText, "Tessarine");
    EXPECT_STREQ(modelText, "SimCam");
    vl = 16;
    EXPECT_EQ(HAL_GigEGetCameraInfo(h, &bus, &vendor, &serial, &v1, &v2, vendorText, &vl, modelText, &ml),
              HAL_INVALID_ARGUMENT);
    uint64_t resent = 1;
    EXPECT_EQ(HAL_GigEGetResendCount(h, &resent), HAL_OK);
    EXPECT_EQ(resent, 0u);  // cleared by discovery
    HALGigEPktResendInfo info;
    info.maxPackets = 33;
    EXPECT_EQ(HAL_GigESetPktResendConfig(h, &info), HAL_OK);
    HAL_GigEFreeCamera(h);
    // Cameras reached through one host interface share its packet-resend settings.
    AddCamera('A', "10.31.1.101", "9103");
    ASSERT_TRUE(WaitListed(kTextA, 2));
    const uint64_t other = HandleOf("10.31.1.101");
    HALGigEPktResendInfo read;
    EXPECT_EQ(HAL_GigEGetPktResendConfig(other, &read), HAL_OK);
    EXPECT_EQ(read.maxPackets, 33u);
    const uint64_t b = HandleOf("10.31.2.100");
    HAL_GigESetGvcpTimeout(b, 100000, 3);
    EXPECT_EQ(HAL_GigEGetPktResendConfig(b, &read), HAL_OK);
    EXPECT_EQ(read.maxPackets, 10u);  // another interface: the defaults
    HAL_GigEFreeCamera(other);
    HAL_GigEFreeCamera(b);
}

TEST_F(GigESim, ACameraLostOrMovedWhileNoInterfaceListensLeavesTheList)
{
    Camera& cam = AddCamera('A', "10.31.1.120", "5101");
    uint64_t h = StartWithCameraOnA("10.31.1.120");
    ASSERT_NE(h, 0u);
    cam.SetSilent(true);
    // The heartbeat gives up; with no interface listening for removals the camera leaves the list
    // all the same, and its old record fails at once from now on.
    ASSERT_TRUE(WaitListed(kTextA, 0, 5000ms));
    uint32_t us = 1, retries = 1;
    EXPECT_EQ(HAL_GigEGetGvcpTimeout(h, &us, &retries), HAL_OK);
    EXPECT_EQ(us, 0u);
    HAL_GigEFreeCamera(h);
    // Answering again, it is listed anew as a working record.
    cam.SetSilent(false);
    ASSERT_TRUE(WaitListed(kTextA, 1, 3000ms));
    h = HandleOf("10.31.1.120");
    EXPECT_EQ(HAL_GigEGetGvcpTimeout(h, &us, &retries), HAL_OK);
    EXPECT_EQ(us, 100000u);
    uint32_t v = 0;
    EXPECT_EQ(HAL_GvcpReadRegSwapped(h, 0x0904, &v), HAL_OK);
    HAL_GigEFreeCamera(h);

    // A camera that moves is listed once, under its new address, and nothing piles up for the
    // listener that is not there.
    ASSERT_EQ(HAL_GigEForceIp(0x0200, 0x00550001, Ip("10.31.1.77"), 0xFFFFFF00, 0), HAL_OK);
    ASSERT_EQ(cam.Address(), "10.31.1.77");
    auto movedOnly = [&] {
        const auto listed = Listed(kTextA);
        const bool only = listed.size() == 1 && GigERecord(listed[0])->ack.currentIpAddress == Ip("10.31.1.77");
        Free(listed);
        return only;
    };
    const auto end = std::chrono::steady_clock::now() + 3000ms;
    while (!movedOnly() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(movedOnly());
    std::this_thread::sleep_for(800ms);  // one more cycle
    EXPECT_TRUE(movedOnly());
    {
        GigEState& g = GigEGlobal();
        std::lock_guard<std::mutex> lock(g.queueMutex);
        EXPECT_LE(g.queue.size(), 2u);
    }

    // An interface that opens now hears of what happens from then on.
    BusEvents events;
    GigEBusInfo* registration = nullptr;
    ASSERT_EQ(HAL_GigEOpenInterface(&registration, BusEvents::Callback, &events), HAL_OK);
    cam.SetSilent(true);
    EXPECT_TRUE(events.WaitFor(HAL_BUS_EVENT_REMOVAL, 5101, 5000ms));
    EXPECT_TRUE(WaitListed(kTextA, 0, 1000ms));
    EXPECT_EQ(HAL_GigECloseInterface(registration), HAL_OK);
}

TEST_F(GigESim, TheIpConfigurationFileKeepsOneLocalAddress)
{
    const std::string path = tess::platform::FixedFilePath("C:\\om2IpConfig.ini");
    auto listed = [] {
        std::vector<GigECameraPtr> records;
        EXPECT_EQ(HAL_GigEListLocalInterfaces(&records, 10), HAL_OK);
        std::vector<uint32_t> addresses;
        for (const auto& r : records)
            addresses.push_back(ntohl(r->localAddress.sin_addr.s_addr));
        return addresses;
    };
    EXPECT_EQ(listed(), (std::vector<uint32_t>{Ip("10.31.1.1"), Ip("10.31.2.1")}));  // no file: every address
    struct Case {
        const char* text;
        std::vector<uint32_t> addresses;
    } cases[] = {
        {"10.31.2.1\n", {Ip("10.31.2.1")}},
        {"  10.31.1.1   10.31.2.1", {Ip("10.31.1.1")}},  // the first word only
        {"10.77.0.1", {}},                                // an address this host does not have
        {"adapter-b", {}},                                // no address at all
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        {
            std::ofstream file(path, std::ios::trunc);
            file << c.text;
        }
        EXPECT_EQ(listed(), c.addresses);
    }
}

TEST_F(GigESim, TheTraversalDatagramGoesToTheChannelsSourcePort)
{
    Camera& cam = AddCamera('A', "10.31.1.100", "9201", [](CameraConfig& c) { c.numStreamChannels = 2; });
    const uint64_t h = StartWithCameraOnA("10.31.1.100");
    ASSERT_NE(h, 0u);
    GigECameraInfo& record = *GigERecord(h);
    sockaddr_in bound{};
    int stream = GigEOpenSocket(htonl(Ip("10.31.1.1")), 8881, 100, "", false, &bound);
    ASSERT_GE(stream, 0);
    // Channel 1 names no source port; channel 4 does not exist; no handle, no record.
    EXPECT_EQ(GigESendStreamTraversalPacket(record, 1, stream), HAL_NOT_SUPPORTED);
    EXPECT_EQ(GigESendStreamTraversalPacket(record, 4, stream), HAL_INVALID_ARGUMENT);
    EXPECT_EQ(HAL_GigESendStreamTraversalPacket(0, 0), HAL_INVALID_HANDLE);
    record.streamChannels[0].streamSocket = stream;
    EXPECT_EQ(HAL_GigESendStreamTraversalPacket(h, 0), HAL_OK);
    record.streamChannels[0].streamSocket = -1;
    // The camera's stream socket reads what arrived once it has something to do.
    const auto end = std::chrono::steady_clock::now() + 2000ms;
    while (cam.GetCounters().streamPacketsReceived == 0 && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(20ms);
        cam.SendStreamRaw({0x00});
    }
    EXPECT_EQ(cam.GetCounters().streamPacketsReceived, 1u);
    GigECloseSocket(&stream);
    HAL_GigEFreeCamera(h);
}
