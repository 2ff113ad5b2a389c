// A data stream whose transport is a grab thread of its own: it holds the records that the stream
// hands it, fills one per allowed frame (never more than the record's own bufferSize bytes) and
// reports it through the buffer-done callback. It refuses, without harm, a record handed back after
// it stopped, and fails any transport operation on request.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "gentl/src/gentl/datastream.h"
#include "gentl/src/gentl/registers.h"
#include "gentl/src/logging/Logger.h"
#include "hal/include/HalStatus.h"

namespace tess_test {

// What a transport was asked to do; outlives the transport so that tests can read it after the
// stream is gone.
struct TransportLog {
    std::atomic<int> initCalls{0};
    std::atomic<int> startCalls{0};
    std::atomic<int> stopCalls{0};
    std::atomic<int> cleanupCalls{0};
    std::atomic<int> requeueCalls{0};
    std::atomic<int> refusedAfterStop{0};
};

class TestTransport : public GenTL::DataStream {
public:
    // Fills the record of one frame (1, 2, ...) after the transport wrote its bytes and defaults.
    using Decorate = std::function<void(HALBuffer& record, uint64_t frame)>;

    explicit TestTransport(bool bigEndianChunks = false, std::shared_ptr<TransportLog> log = nullptr)
        : bigEndian(bigEndianChunks), calls(log ? std::move(log) : std::make_shared<TransportLog>()) {
        SetID("test");
    }

    ~TestTransport() override {
        StopForShutdown();
        StopGrab();
    }

    // Failure injection: a non-zero value is returned by the operation.
    std::atomic<int32_t> initResult{0};
    std::atomic<int32_t> startResult{0};
    std::atomic<int32_t> stopResult{0};
    std::atomic<int32_t> requeueResult{0};
    // What the transport answers after a failed stop: whether it still uses the records.
    std::atomic<bool> holdsRecordsAfterFailedStop{true};
    // The status reported with every completion.
    std::atomic<uint32_t> completionStatus{HAL_OK};
    // Bytes an image has; bytesReceived falls short of them by shortBytes.
    std::atomic<uint32_t> imageBytes{64};
    std::atomic<uint32_t> shortBytes{0};
    // Logs a line "TestTransport <operation>" at 600 in every transport operation, as a transport
    // traces its HAL calls.
    std::atomic<bool> traceOperations{false};
    // Runs inside HalIsoInit, while DSStartAcquisition holds the stream between building the
    // records and handing them over: what calls through other handles do meanwhile.
    std::function<void()> onInit;
    // What the exit runs: the stop of every running acquisition of the process.
    using GenTL::DataStream::StopAllAcquisitions;
    // Runs first in HalIsoStop, on the thread that stops the acquisition.
    std::function<void()> onStop;

    // The register space a transport's Open installs.
    void InstallRegisters(std::shared_ptr<GenTL::Registers> space) { SetRegisters(std::move(space)); }

    TransportLog& Calls() { return *calls; }

    void SetDecorate(Decorate d) {
        std::lock_guard<std::mutex> lock(mutex);
        decorate = std::move(d);
    }

    // Allows n more frames; with freeRun every record is filled as soon as the transport holds it.
    void Produce(uint64_t n) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            budget += n;
        }
        cond.notify_all();
    }
    void FreeRun(bool on) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            freeRun = on;
        }
        cond.notify_all();
    }

    // Waits until n frames have been reported in total.
    bool WaitCompletions(uint64_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        std::unique_lock<std::mutex> lock(mutex);
        return cond.wait_for(lock, timeout, [&] { return completions >= n; });
    }
    uint64_t Completions() {
        std::lock_guard<std::mutex> lock(mutex);
        return completions;
    }
    // Records held for filling.
    size_t Held() {
        std::lock_guard<std::mutex> lock(mutex);
        return empty.size();
    }

    // What the stream handed over at the last start.
    IsoResources resourcesAtInit;
    uint32_t flagsAtStart = 0;
    std::vector<std::pair<uint32_t, uint32_t>> recordsAtStart; // bufferId, bufferSize

    HALBufferArray* Records() const { return GetHalBufferArray(); }

    int32_t HalIsoInit() override {
        ++calls->initCalls;
        Trace("HalIsoInit");
        resourcesAtInit = GetIsoResources();
        if (onInit)
            onInit();
        return initResult.load();
    }

    int32_t HalIsoStart(uint32_t flags) override {
        ++calls->startCalls;
        Trace("HalIsoStart");
        flagsAtStart = flags;
        if (startResult.load() != 0)
            return startResult.load();
        HALBufferArray* array = GetHalBufferArray();
        recordsAtStart.clear();
        std::unique_lock<std::mutex> lock(mutex);
        empty.clear();
        for (uint32_t i = 0; i < array->count; ++i) {
            empty.push_back(&array->records[i]);
            recordsAtStart.emplace_back(array->records[i].bufferId, array->records[i].bufferSize);
        }
        running = true;
        stopGrab = false;
        grabStarted = false;
        grab = std::thread(&TestTransport::GrabLoop, this);
        cond.wait(lock, [&] { return grabStarted; });
        return 0;
    }

    int32_t HalIsoRequeueBuffer(HALBuffer* record) override {
        ++calls->requeueCalls;
        Trace("HalIsoRequeueBuffer");
        if (requeueResult.load() != 0)
            return requeueResult.load();
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (!running) {
                ++calls->refusedAfterStop;
                return GenTL::GC_ERR_NOT_INITIALIZED;
            }
            empty.push_back(record);
        }
        cond.notify_all();
        return 0;
    }

    int32_t HalIsoStop(uint32_t) override {
        ++calls->stopCalls;
        Trace("HalIsoStop");
        if (onStop)
            onStop();
        if (stopResult.load() != 0)
            return stopResult.load();
        StopGrab();
        return 0;
    }

    bool HalIsoHoldsRecords() override { return holdsRecordsAfterFailedStop.load(); }

    // Ends every use of the records, whatever the stop answered: the grab thread is stopped too.
    int32_t HalIsoCleanup() override {
        ++calls->cleanupCalls;
        Trace("HalIsoCleanup");
        StopGrab();
        std::lock_guard<std::mutex> lock(mutex);
        empty.clear();
        running = false;
        return 0;
    }

    bool IsChunkDataBigEndian() override { return bigEndian; }
    int32_t Open() override { return 0; }
    int32_t Close() override { return CloseStream(); }

private:
    void Trace(const char* operation) {
        if (traceOperations.load())
            Log(GetLogger(0), 600, 0, std::string("TestTransport ") + operation);
    }

    static uint32_t BufferDone(HALBuffer* record, void* context, uint32_t status) {
        if (context == nullptr)
            return 0;
        static_cast<GenTL::DataStream*>(context)->OnHalBufferDone(record, status);
        return 0;
    }

    void StopGrab() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            running = false;
            stopGrab = true;
        }
        cond.notify_all();
        if (grab.joinable())
            grab.join();
    }

    void GrabLoop() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            grabStarted = true;
        }
        cond.notify_all();
        for (;;) {
            HALBuffer* record = nullptr;
            uint64_t frame = 0;
            Decorate decorateFrame;
            {
                std::unique_lock<std::mutex> lock(mutex);
                cond.wait(lock, [&] { return stopGrab || (!empty.empty() && (freeRun || budget > 0)); });
                if (stopGrab)
                    return;
                record = empty.front();
                empty.pop_front();
                if (!freeRun)
                    --budget;
                frame = ++frames;
                decorateFrame = decorate;
            }
            {
                std::lock_guard<std::mutex> recordLock(record->lock);
                const uint32_t written = std::min(imageBytes.load(), record->bufferSize);
                std::memset(record->memory, static_cast<int>(frame & 0xFF), written);
                record->blockId = frame;
                record->width = 8;
                record->height = written / 8;
                record->payloadSize = written;
                record->bytesReceived = written - std::min(shortBytes.load(), written);
                record->timestamp = frame * 1000;
                if (decorateFrame)
                    decorateFrame(*record, frame);
            }
            BufferDone(record, static_cast<GenTL::DataStream*>(this), completionStatus.load());
            {
                std::lock_guard<std::mutex> lock(mutex);
                ++completions;
            }
            cond.notify_all();
        }
    }

    const bool bigEndian;
    std::shared_ptr<TransportLog> calls;

    // Guards empty, budget, freeRun, running, stopGrab, grabStarted, frames, completions, decorate.
    std::mutex mutex;
    std::condition_variable cond;
    std::deque<HALBuffer*> empty; // records held for filling
    uint64_t budget = 0;
    bool freeRun = false;
    bool running = false;
    bool stopGrab = false;
    bool grabStarted = false;
    uint64_t frames = 0;
    uint64_t completions = 0;
    Decorate decorate;
    std::thread grab;
};

} // namespace tess_test
