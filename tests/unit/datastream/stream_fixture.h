// The fixture of the data-stream suites: a test transport behind a data stream handle, with its
// new-buffer event registered, and helpers that go through the exports.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "gentl/include/TessarineGenTL.h"
#include "gentl/src/gentl/handles.h"
#include "tests/unit/datastream/test_transport.h"

namespace tess_test {

using namespace GenTL;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Used both as the wait time without end and as the frame count of an acquisition without limit.
constexpr uint64_t kInfinite = 0xFFFFFFFFFFFFFFFFull;

// Puts a handle straight onto a stream, with no device involved. The handle shares ownership, so
// the stream lives on while either the handle or the fixture holds it.
inline DS_HANDLE OpenHandle(const std::shared_ptr<DataStream>& stream) {
    auto handle = CreateHandle<DataStreamHandle>();
    handle->module = stream;
    return handle;
}

struct NewBuffer {
    BUFFER_HANDLE buffer = nullptr;
    void* privateData = nullptr;
};

inline int32_t Wait(EVENT_HANDLE event, NewBuffer& out, uint64_t timeout) {
    // Zeroed so that a wait which writes nothing leaves both fields of `out` null. An earlier
    // result in `out` is overwritten even when the wait fails.
    uint8_t raw[16] = {};
    size_t size = sizeof(raw);
    const int32_t result = EventGetData(event, raw, &size, timeout);
    std::memcpy(&out.buffer, raw, 8);
    std::memcpy(&out.privateData, raw + 8, 8);
    return result;
}

class Stream : public ::testing::Test {
protected:
    void SetUp() override { Make(false); }
    void TearDown() override {
        // A test that closes the stream itself must set `ds` to null, or the second close fails
        // here.
        if (ds != nullptr) {
            EXPECT_EQ(DSClose(ds), GC_ERR_SUCCESS);
        }
    }

    // Replaces `stream`, `ds` and `event`. A test that calls it again for big-endian chunks has to
    // close the old handle first, since TearDown closes only the current one.
    void Make(bool bigEndian) {
        stream = std::make_shared<TestTransport>(bigEndian, calls);
        ds = OpenHandle(stream);
        ASSERT_EQ(GCRegisterEvent(ds, EVENT_NEW_BUFFER, &event), GC_ERR_SUCCESS);
    }

    // The buffer is announced but not queued, so the transport cannot fill it until DSQueueBuffer
    // is called.
    BUFFER_HANDLE Alloc(size_t size = 4096, void* privateData = nullptr) {
        BUFFER_HANDLE buffer = nullptr;
        EXPECT_EQ(DSAllocAndAnnounceBuffer(ds, size, privateData, &buffer), GC_ERR_SUCCESS);
        return buffer;
    }
    std::vector<BUFFER_HANDLE> AllocQueued(int n, size_t size = 4096) {
        std::vector<BUFFER_HANDLE> buffers;
        for (int i = 0; i < n; ++i) {
            // The private pointers are mere tags that tell the buffers apart: the third one gets
            // 0x1002. They point to nothing and must not be dereferenced.
            buffers.push_back(Alloc(size, reinterpret_cast<void*>(uintptr_t(0x1000 + i))));
            EXPECT_EQ(DSQueueBuffer(ds, buffers.back()), GC_ERR_SUCCESS);
        }
        return buffers;
    }
    uint64_t Info(BUFFER_HANDLE buffer, int32_t command) {
        INFO_DATATYPE type = 0;
        // Starts at zero so that an answer shorter than eight bytes reads correctly on a
        // little-endian machine. Not meant for text answers.
        uint64_t value = 0;
        size_t size = sizeof(value);
        EXPECT_EQ(DSGetBufferInfo(ds, buffer, command, &type, &value, &size), GC_ERR_SUCCESS);
        return value;
    }
    // The buffers waiting for the consumer, taken one by one, as frame ids.
    std::vector<uint64_t> TakeAll() {
        std::vector<uint64_t> frames;
        NewBuffer taken;
        // A time-out of 0 ends the loop at the first empty poll, so frames still on their way are
        // missed. The buffers taken are not queued again.
        while (Wait(event, taken, 0) == GC_ERR_SUCCESS)
            frames.push_back(Info(taken.buffer, BUFFER_INFO_FRAMEID));
        return frames;
    }
    // Blocks until the condition holds (polled), at most a few seconds.
    template <class Condition>
    bool Eventually(Condition condition) {
        const auto end = Clock::now() + std::chrono::seconds(5);
        // The condition is tested before the clock, so one that already holds succeeds without a
        // sleep. It runs on the calling thread and must do its own locking.
        while (!condition()) {
            if (Clock::now() > end)
                return false;
            std::this_thread::sleep_for(milliseconds(1));
        }
        return true;
    }

    // Shared with the transport, so the counts can still be read after the stream is gone.
    std::shared_ptr<TransportLog> calls = std::make_shared<TransportLog>();
    std::shared_ptr<TestTransport> stream;
    DS_HANDLE ds = nullptr;
    EVENT_HANDLE event = nullptr;
};

} // namespace tess_test
