// Test doubles for the GigE device modules: a camera access object over a byte-addressed camera
// memory (registers are its big-endian words), and a scripted camera record.
#pragma once

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fakedevice.h"
#include "gentl/src/gentl/devicegev.h"
#include "gentl/src/gentl/devicegevbasic.h"
#include "hal/include/HalDiscoveryAck.h"
#include "hal/include/HalStatus.h"

namespace devtest {

// The camera's memory holds what travels on the wire. Every access is logged as
// "<operation> <hex address> <count>"; an access that touches a failing address answers failCode.
struct FakeCamera : GenTL::IHalDevice {
    // Valid byte addresses run from 0 to 0xFFFF. All registers start at zero, so a register that
    // no test sets reads as 0 without an error.
    FakeCamera() : memory(0x10000, 0) {}

    // Test setup goes straight to memory: no entry in calls or writes, no check against failing,
    // and no range check, so address + 4 must not exceed 0x10000.
    void SetWord(uint32_t address, uint32_t hostValue) {
        const uint32_t wire = htonl(hostValue);
        std::memcpy(&memory[address], &wire, 4);
    }
    uint32_t Word(uint32_t address) const {
        uint32_t wire = 0;
        std::memcpy(&wire, &memory[address], 4);
        return ntohl(wire);
    }
    // Copies the characters without a terminating zero. The end of the text comes from the zeroed
    // memory behind it, so a shorter text set over a longer one keeps the old tail.
    void SetText(uint32_t address, const std::string& text) { std::memcpy(&memory[address], text.data(), text.size()); }
    // Marks a single byte, which is enough to fail a wider access: after Fail(0x0A02), a 4-byte
    // read at 0x0A00 fails too.
    void Fail(uint32_t address) { failing.insert(address); }
    // The writes of one address, as host-order words.
    std::vector<uint32_t> WordsWritten(uint32_t address) const {
        std::vector<uint32_t> out;
        for (const auto& w : writes) {
            // Matches the start address of a write and yields its first word only. A block write
            // of two words at 0x0A00 gives one entry for 0x0A00 and none for 0x0A04.
            if (w.first == address && w.second.size() >= 4) {
                uint32_t wire = 0;
                std::memcpy(&wire, w.second.data(), 4);
                out.push_back(ntohl(wire));
            }
        }
        return out;
    }
    size_t CallsTo(const std::string& prefix) const {
        size_t n = 0;
        for (const std::string& c : calls) {
            // A plain prefix match, so "ReadReg" also counts ReadRegSwapped and ReadRegBlock.
            // Ending the prefix with a space, as in "ReadReg ", limits it to one operation.
            n += c.compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
        }
        return n;
    }

    int32_t Access(const char* op, uint32_t address, size_t bytes, uint32_t count) {
        char line[64];
        std::snprintf(line, sizeof line, "%s 0x%x %u", op, address, count);
        // Logged before the checks below, so refused accesses count as calls too. The number is
        // the caller's count in words: ReadMem of 4 words at 0x0A00 gives "ReadMem 0xa00 4"
        // although it covers 16 bytes.
        calls.push_back(line);
        // The sum is taken in 64 bits because 0xFFFFFFFC + 4 would wrap to 0 in 32 bits and pass
        // as in range.
        if (uint64_t{address} + bytes > memory.size()) {
            return failCode;
        }
        for (uint32_t a : failing) {
            // The range is half open: a 4-byte access at 0x0A00 touches 0x0A00 to 0x0A03, and a
            // failing 0x0A04 leaves it alone.
            if (a >= address && a < address + bytes) {
                return failCode;
            }
        }
        return 0;
    }
    int32_t Read(const char* op, uint32_t address, void* buffer, size_t bytes, uint32_t count) {
        const int32_t r = Access(op, address, bytes, count);
        // On failure the caller's buffer keeps its old content, which lets a test see whether the
        // code under test ignores the status.
        if (r == 0) {
            std::memcpy(buffer, &memory[address], bytes);
        }
        return r;
    }
    int32_t Write(const char* op, uint32_t address, const void* buffer, size_t bytes, uint32_t count) {
        const int32_t r = Access(op, address, bytes, count);
        // Memory and the writes list change only on success. A refused write therefore appears in
        // calls but not in WordsWritten().
        if (r == 0) {
            std::memcpy(&memory[address], buffer, bytes);
            const auto* b = static_cast<const uint8_t*>(buffer);
            writes.emplace_back(address, std::vector<uint8_t>(b, b + bytes));
        }
        return r;
    }

    int32_t ReadMem(uint32_t address, void* buffer, uint32_t words) override {
        return Read("ReadMem", address, buffer, words * 4u, words);
    }
    int32_t WriteMem(uint32_t address, void* buffer, uint32_t words) override {
        return Write("WriteMem", address, buffer, words * 4u, words);
    }
    // The Swapped calls take and return host-order values and convert here; the calls without that
    // suffix move bytes as they are, so their callers deal in wire order.
    int32_t WriteRegSwapped(uint32_t address, const uint32_t* value) override {
        const uint32_t wire = htonl(*value);
        return Write("WriteRegSwapped", address, &wire, 4, 1);
    }
    int32_t ReadRegSwapped(uint32_t address, uint32_t* value) override {
        uint32_t wire = 0;
        const int32_t r = Read("ReadRegSwapped", address, &wire, 4, 1);
        if (r == 0) {
            *value = ntohl(wire);
        }
        return r;
    }
    int32_t WriteRegBlock(uint32_t address, uint32_t* values, uint32_t count) override {
        return Write("WriteRegBlock", address, values, count * 4u, count);
    }
    int32_t ReadRegBlock(uint32_t address, uint32_t* values, uint32_t count) override {
        return Read("ReadRegBlock", address, values, count * 4u, count);
    }
    int32_t WriteRegBlockSwapped(uint32_t address, uint32_t* values, uint32_t count) override {
        // Converts a copy, so the caller's array is still in host order after the call.
        std::vector<uint32_t> wire(values, values + count);
        for (uint32_t& w : wire) {
            w = htonl(w);
        }
        return Write("WriteRegBlockSwapped", address, wire.data(), count * 4u, count);
    }
    int32_t ReadRegBlockSwapped(uint32_t address, uint32_t* values, uint32_t count) override {
        const int32_t r = Read("ReadRegBlockSwapped", address, values, count * 4u, count);
        // The words were read in place in wire order. They are converted only on success, since
        // after a failure the array still holds the caller's own values.
        if (r == 0) {
            for (uint32_t i = 0; i < count; ++i) {
                values[i] = ntohl(values[i]);
            }
        }
        return r;
    }
    int32_t GetDiscoveryAckFromDevice(void*) override { return GenTL::GC_ERR_NOT_IMPLEMENTED; }
    int32_t FreeCamera() override {
        ++frees;
        return freeResult;
    }
    // No byte swap: on a little-endian host, writing 1 here makes Word() return 0x01000000.
    int32_t WriteReg(uint32_t address, const uint32_t* value) override { return Write("WriteReg", address, value, 4, 1); }
    int32_t ReadReg(uint32_t address, uint32_t* value) override { return Read("ReadReg", address, value, 4, 1); }
    int32_t RegisterEvent() override {
        ++eventRegistrations;
        eventRegistered = true;
        return 0;
    }
    int32_t UnregisterEvent() override {
        ++eventUnregistrations;
        eventRegistered = false;
        return 0;
    }
    // Without blockWaits this never sleeps: it hands out the pending event or reports a time-out
    // at once, whatever timeoutMs says.
    int32_t EventWait(void* buffer, uint64_t* size, uint64_t timeoutMs) override {
        lastWaitTimeout = timeoutMs;
        if (blockWaits) {
            inWait = true;
            // Ends only through releaseWaits; neither timeoutMs nor EventKill() stops it. The
            // result is a time-out even if an event is pending. releaseWaits is not reset here, so
            // later waits return immediately until the test clears it.
            while (!releaseWaits) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            inWait = false;
            return GenTL::GC_ERR_TIMEOUT;
        }
        if (pendingEvent.empty()) {
            return GenTL::GC_ERR_TIMEOUT;
        }
        // Leaves the event pending and the size unchanged, so the caller can try again with a
        // larger buffer.
        if (*size < pendingEvent.size()) {
            return GenTL::GC_ERR_INVALID_BUFFER;
        }
        std::memcpy(buffer, pendingEvent.data(), pendingEvent.size());
        *size = pendingEvent.size();
        pendingEvent.clear();
        return 0;
    }
    // Only counts the call; a wait held by blockWaits goes on.
    int32_t EventKill() override {
        ++eventKills;
        return 0;
    }
    int32_t EventFlush() override {
        pendingEvent.clear();
        return 0;
    }
    int32_t EventGetId(const void* data, uint64_t size, uint64_t* id) override {
        // The ID sits in bytes 2 and 3, high byte first: 0x90 0x01 gives 0x9001. Anything shorter
        // than 16 bytes is refused before those bytes are read.
        if (size < 16) {
            return GenTL::GC_ERR_INVALID_PARAMETER;
        }
        const auto* b = static_cast<const uint8_t*>(data);
        *id = (uint64_t{b[2]} << 8) | b[3];
        return 0;
    }
    int32_t EventMaxSize(uint64_t* size) override {
        *size = 576;
        return 0;
    }
    int32_t HeartbeatCtrl(GenTL::bool8_t on) override {
        // Recorded before the scripted result is returned, so a request that is answered with a
        // failure is in the list as well.
        heartbeat.push_back(on != 0);
        return heartbeatResult;
    }
    int32_t SetIsMulticastReceiver(GenTL::bool8_t receiver) override {
        // The value is stored even when receiverResult is a failure, and the getter shares that
        // same result.
        multicastReceiver = receiver;
        return receiverResult;
    }
    int32_t GetIsMulticastReceiver(GenTL::bool8_t* receiver) override {
        *receiver = multicastReceiver;
        return receiverResult;
    }
    int32_t HaltEndpoint() override { return GenTL::GC_ERR_NOT_IMPLEMENTED; }
    int32_t SetAsyncTimeout(uint32_t timeoutUs, uint32_t retries) override {
        // Kept even when timeoutResult reports a failure, so GetAsyncTimeout() then returns the
        // refused pair. Before the first call it returns 100000 microseconds and 3 retries.
        timeouts.emplace_back(timeoutUs, retries);
        return timeoutResult;
    }
    int32_t GetAsyncTimeout(uint32_t* timeoutUs, uint32_t* retries) override {
        *timeoutUs = timeouts.empty() ? 100000 : timeouts.back().first;
        *retries = timeouts.empty() ? 3 : timeouts.back().second;
        return 0;
    }
    int32_t DiscoverMaxPacketSize(uint32_t* packetSize) override {
        if (probeResult == 0) {
            *packetSize = probedSize;
        }
        return probeResult;
    }

    std::vector<uint8_t> memory;
    std::set<uint32_t> failing;
    // Also the answer to an access past the end of memory, not just to the addresses given to
    // Fail().
    int32_t failCode = GenTL::GC_ERR_TIMEOUT;
    std::vector<std::string> calls;
    // Successful writes in order, each with its start address and the bytes in wire order.
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> writes;
    int frees = 0;
    int32_t freeResult = 0;
    int eventRegistrations = 0;
    int eventUnregistrations = 0;
    int eventKills = 0;
    bool eventRegistered = false;
    std::string pendingEvent;
    // Atomic, like the three flags below, because a waiting thread and the test thread use them at
    // the same time.
    std::atomic<uint64_t> lastWaitTimeout{0};
    // With blockWaits set, a wait lasts until releaseWaits is set.
    std::atomic<bool> blockWaits{false};
    // Tells the test that another thread has really entered the blocked wait, so it can act at
    // that moment instead of guessing with a delay.
    std::atomic<bool> inWait{false};
    std::atomic<bool> releaseWaits{false};
    std::vector<bool> heartbeat;
    int32_t heartbeatResult = 0;
    GenTL::bool8_t multicastReceiver = 0;
    int32_t receiverResult = 0;
    std::vector<std::pair<uint32_t, uint32_t>> timeouts;
    int32_t timeoutResult = 0;
    uint32_t probedSize = 9000;
    int32_t probeResult = 0;
};

// What the scripted camera record answers; Reset() gives a camera with full identity and two
// stream channels.
struct RecordScript {
    HALDiscoveryAck ack;
    uint32_t ackStatus;
    uint32_t ackWord;
    uint32_t ackWordStatus;
    uint32_t streamCount;
    uint32_t streamCountStatus;
    uint32_t driverKind;
    uint32_t driverKindStatus;
    uint32_t version[4];
    uint32_t versionStatus;
    std::vector<uint32_t> streamsCreated;  // stream indexes in creation order
    // Zero means that nobody holds control, so a camera handle of 0 cannot be told apart from a
    // free camera.
    uint64_t controlHolder;                // the handle holding control, as the HAL record keeps it
    std::vector<uint64_t> cancelled;       // handles whose requests in progress were ended, in order
    std::function<void()> onCancel;        // runs at each of them

    // The script is one object for the whole process. A test that skips this call inherits the
    // statuses, control holder and lists left by the test before it.
    void Reset() {
        // Must come before the name copies, which leave out the terminating zero and rely on the
        // cleared bytes behind them.
        std::memset(&ack, 0, sizeof ack);
        ack.macAddressHigh = 0x0A1B;
        ack.macAddressLow = 0x2C3D4E5F;
        ack.currentIpAddress = 0xC0A80A21;
        ack.currentSubnetMask = 0xFFFFFF00;
        ack.defaultGateway = 0xC0A80A01;
        std::memcpy(ack.manufacturerName, "Quillory", 8);
        std::memcpy(ack.modelName, "QX-1", 4);
        std::memcpy(ack.serialNumber, "40123", 5);
        ackStatus = 0;
        ackWord = 0x6A10;  // port 4202 as it travels: 0x106A
        ackWordStatus = 0;
        streamCount = 2;
        streamCountStatus = 0;
        driverKind = 13;
        driverKindStatus = 0;
        version[0] = 2;
        version[1] = 5;
        version[2] = 17;
        version[3] = 300;
        versionStatus = 0;
        streamsCreated.clear();
        controlHolder = 0;
        cancelled.clear();
        // Drops the callback of the previous test, whose captured references may no longer be
        // valid.
        onCancel = nullptr;
    }

    static RecordScript& Get() {
        static RecordScript script;
        return script;
    }

    static const GenTL::GevCameraRecord& Record() {
        // Built once and shared by all users. The functions capture nothing and look up Get() when
        // called, so a change to the script also reaches devices that already exist.
        static const GenTL::GevCameraRecord record{
            [](uint64_t, void* out) {
                // The acknowledge is copied whatever ackStatus says; a failing status comes with
                // filled data.
                std::memcpy(out, &Get().ack, sizeof(HALDiscoveryAck));
                return Get().ackStatus;
            },
            [](uint64_t, uint32_t* port) {
                *port = Get().ackWord;
                return Get().ackWordStatus;
            },
            [](uint64_t, uint32_t* count) {
                *count = Get().streamCountStatus == 0 ? Get().streamCount : 0;
                // Here a failing status comes with a count of 0, unlike the port and the driver
                // kind, which are handed out as scripted in either case.
                return Get().streamCountStatus;
            },
            [](uint64_t, uint32_t* kind) {
                *kind = Get().driverKind;
                return Get().driverKindStatus;
            },
            [](uint32_t, uint32_t version[4]) {
                for (int i = 0; i < 4; ++i) {
                    version[i] = Get().versionStatus == 0 ? Get().version[i] : 0;
                }
                return Get().versionStatus;
            },
            [](uint64_t, uint32_t index) -> std::shared_ptr<GenTL::DataStream> {
                Get().streamsCreated.push_back(index);
                // Each call makes a new stream, even for an index asked for before, with the index
                // in decimal as its ID.
                return std::make_shared<FakeStream>(std::to_string(index));
            },
            [](uint64_t camera, uint8_t claim) -> uint32_t {
                uint64_t& holder = Get().controlHolder;
                if (claim == 0) {
                    // A release by a handle that does not hold control changes nothing but still
                    // answers HAL_OK.
                    holder = holder == camera ? 0 : holder;
                    return HAL_OK;
                }
                // Claiming again with the holder's own handle succeeds. With 0x1234 holding
                // control, a claim by 0x5678 is answered busy until 0x1234 releases it.
                if (holder != 0 && holder != camera) {
                    return HAL_DEVICE_BUSY;
                }
                holder = camera;
                return HAL_OK;
            },
            [](uint64_t camera) -> uint32_t {
                // Recorded before the callback runs, so onCancel already finds this handle at the
                // end of the list.
                Get().cancelled.push_back(camera);
                // Calling an empty std::function would throw, and Reset() leaves it empty.
                if (Get().onCancel) {
                    Get().onCancel();
                }
                return HAL_OK;
            },
        };
        return record;
    }
};

// A camera with the usual bootstrap registers: device mode big-endian, capability with manifest
// table and link speed, CCP free, a first and a second URL, a manifest of two entries.
inline std::shared_ptr<FakeCamera> MakeCamera() {
    // All setup below bypasses the access log, so a test starts with empty calls and writes.
    auto camera = std::make_shared<FakeCamera>();
    camera->SetWord(0x0000, 0x00020001);                    // GigE Vision 2.1
    camera->SetWord(0x0004, 0x80000000);                    // big-endian device
    camera->SetText(0x0088, "1.4.2 build 77");              // device version
    camera->SetText(0x00D8, "40123");                       // serial number
    camera->SetText(0x00E8, "line 3");                      // user-defined name
    camera->SetText(0x0200, "Local:qx1.xml;10000;2A3F");    // first URL
    camera->SetText(0x0400, "http://example.invalid/qx1.xml");
    camera->SetWord(0x0670, 1000);                          // link speed
    camera->SetWord(0x0934, (1u << 28) | (1u << 26) | (1u << 3));
    camera->SetWord(0x0A00, 0);
    // The word is 0x42, so code that takes it as the count without masking gets 66 entries instead
    // of 2.
    camera->SetWord(0x9000, 0x40 | 2);                      // two URLs (bit 6 is not part of the count)
    // Packs to 0x02047185. The five fields hold different values, so mixing up two of them changes
    // the result. The entries lie 8 bytes apart, the second at 0x9010.
    camera->SetWord(0x9008, 5 | (6u << 6) | (7u << 12) | (1u << 18) | (2u << 24));
    camera->SetWord(0x9010, 15);
    return camera;
}

inline std::shared_ptr<GenTL::DeviceGev> MakeDevice(const std::shared_ptr<FakeCamera>& camera) {
    // The caller keeps its own pointer to the camera and can inspect calls and memory while the
    // device uses it. Every device made here shares the one script, so Reset() belongs before this
    // call.
    return std::make_shared<GenTL::DeviceGev>(0x1234, camera, RecordScript::Record());
}

}  // namespace devtest
