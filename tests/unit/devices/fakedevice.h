// Test doubles for the device base: a device whose transport hooks are scripted, and a data
// stream that only has an ID and counts its opens.
#pragma once

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "gentl/src/gentl/datastream.h"
#include "gentl/src/gentl/device.h"
#include "gentl/src/gentl/errordata.h"
#include "gentl/src/gentl/registers.h"

namespace devtest {

// The message of the newest error record, or the empty text.
inline std::string LastMessage() {
    const std::vector<GenTL::ErrorData> records = GenTL::GetLastErrors();
    return records.empty() ? std::string() : records.back().GetMessage();
}

struct FakeStream : GenTL::DataStream {
    explicit FakeStream(const std::string& id, int32_t openResult = 0) : openResult(openResult) {
        SetID(id);
    }
    int32_t Open() override {
        ++opens;
        return openResult;
    }
    int32_t Close() override { return 0; }
    int32_t openResult;
    int opens = 0;
};

// A register space that answers every read with its address's low byte and records writes.
struct FakeRegisters : GenTL::Registers {
    int32_t Read(uint64_t iAddress, void* pBuffer, size_t* piSize) override {
        std::memset(pBuffer, static_cast<int>(iAddress & 0xFF), *piSize);
        return 0;
    }
    int32_t Write(uint64_t iAddress, const void*, size_t* piSize) override {
        written.push_back(iAddress);
        return *piSize == 4 ? 0 : -1009;
    }
    std::vector<uint64_t> written;
};

// Event delivery: HalEventWait hands out queued events and otherwise waits, until the time-out or
// a kill. Every hook counts its calls.
struct FakeDevice : GenTL::Device {
    FakeDevice() {
        std::strcpy(deviceId_, "12345678");
        std::strcpy(vendorName_, "Quillory");
        std::strcpy(modelName_, "QX-1");
        std::strcpy(tlType_, "GEV");
        std::strcpy(displayName_, "Quillory QX-1");
        accessStatus_ = GenTL::DEVICE_ACCESS_STATUS_READWRITE;
    }
    void SetEndianness(uint32_t value) { remotePortEndianness_ = value; }
    void SetAccess(GenTL::DEVICE_ACCESS_STATUS value) { accessStatus_ = value; }
    void SetId(const char* id) { std::strcpy(deviceId_, id); }
    void SetXml(const GenTL::XmlData& xml) { xmlData_ = xml; }
    void AddStream(std::shared_ptr<GenTL::DataStream> stream) { dataStreams_.push_back(std::move(stream)); }
    void SetRegisters(std::shared_ptr<GenTL::Registers> registers) { registers_ = std::move(registers); }

    int32_t HalRegisterEvent() override {
        ++registerCalls;
        return registerResult;
    }
    int32_t HalUnregisterEvent() override {
        ++unregisters;
        return unregisterResult;
    }
    int32_t HalEventWait(void* pBuffer, size_t* piSize, uint64_t iTimeout) override {
        std::unique_lock<std::mutex> lock(mutex);
        waiting = true;
        changed.notify_all();
        const bool ready = changed.wait_for(lock, std::chrono::milliseconds(iTimeout == ~0ull ? 60000 : iTimeout),
                                            [this] { return killed || !queue.empty(); });
        waiting = false;
        if (killed) {
            killed = false;
            return GenTL::GC_ERR_ABORT;
        }
        if (!ready) {
            return GenTL::GC_ERR_TIMEOUT;
        }
        const std::string event = queue.front();
        if (*piSize < event.size()) {
            return GenTL::GC_ERR_INVALID_BUFFER;
        }
        queue.pop_front();
        std::memcpy(pBuffer, event.data(), event.size());
        *piSize = event.size();
        return 0;
    }
    int32_t HalEventKill() override {
        std::lock_guard<std::mutex> lock(mutex);
        ++kills;
        killed = waiting;
        changed.notify_all();
        return 0;
    }
    int32_t HalEventFlush() override {
        std::lock_guard<std::mutex> lock(mutex);
        queue.clear();
        return 0;
    }
    int32_t HalEventMaxSize(size_t* piMaxSize) override {
        *piMaxSize = 576;
        return maxSizeResult;
    }
    // The ID is the first byte of the event.
    int32_t GetDeviceEventId(const void* pInBuffer, size_t iInSize, uint64_t* piEventId) override {
        if (iInSize < 1) {
            return GenTL::GC_ERR_INVALID_PARAMETER;
        }
        *piEventId = *static_cast<const uint8_t*>(pInBuffer);
        return 0;
    }
    int32_t GetDeviceEventMsg(const void* pInBuffer, size_t iInSize, void** ppMsg, size_t* piMsgSize) override {
        *ppMsg = const_cast<void*>(pInBuffer);
        *piMsgSize = iInSize;
        return 0;
    }
    // Blocks while `blockReads` is set, so a test can close the device under a running read.
    int32_t ReadRemotePort(uint64_t, void* pBuffer, size_t* piSize) override {
        std::unique_lock<std::mutex> lock(mutex);
        reading = true;
        changed.notify_all();
        changed.wait(lock, [this] { return !blockReads; });
        reading = false;
        std::memset(pBuffer, 0xAB, *piSize);
        return 0;
    }

    void Push(const std::string& event) {
        std::lock_guard<std::mutex> lock(mutex);
        queue.push_back(event);
        changed.notify_all();
    }
    template <class Pred>
    void WaitFor(Pred pred) {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, pred);
    }
    void Release() {
        std::lock_guard<std::mutex> lock(mutex);
        blockReads = false;
        changed.notify_all();
    }

    int32_t registerResult = 0;
    int32_t unregisterResult = 0;
    int32_t maxSizeResult = 0;
    int registerCalls = 0;
    int unregisters = 0;
    int kills = 0;

    std::mutex mutex;  // guards queue, waiting, killed, reading, blockReads
    std::condition_variable changed;
    std::deque<std::string> queue;
    bool waiting = false;
    bool killed = false;
    bool reading = false;
    bool blockReads = false;
};

}  // namespace devtest
