// Delivery through a data stream: a transport thread fills buffers as fast as it holds them, the
// consumer takes each with EventGetData and queues it again. Measures buffers per second through
// completion, delivery, the new-buffer wait and the hand-back to the transport.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

#include "gentl/include/TessarineGenTL.h"
#include "gentl/src/gentl/handles.h"
#include "tests/unit/datastream/test_transport.h"

using namespace GenTL;

static void DeliveryRoundTrip(benchmark::State& state) {
    GCInitLib();
    auto stream = std::make_shared<tess_test::TestTransport>();
    auto ds = CreateHandle<DataStreamHandle>();
    ds->module = stream;
    EVENT_HANDLE event = nullptr;
    GCRegisterEvent(ds, EVENT_NEW_BUFFER, &event);
    stream->SetGrabMode(static_cast<uint32_t>(state.range(1)));
    stream->imageBytes = 64;
    for (int64_t i = 0; i < state.range(0); ++i) {
        BUFFER_HANDLE buffer = nullptr;
        DSAllocAndAnnounceBuffer(ds, 4096, nullptr, &buffer);
        DSQueueBuffer(ds, buffer);
    }
    DSStartAcquisition(ds, 0, 0);
    stream->FreeRun(true);
    uint8_t record[16];
    for (auto _ : state) {
        size_t size = sizeof(record);
        if (EventGetData(event, record, &size, 1000) != GC_ERR_SUCCESS) {
            state.SkipWithError("no buffer delivered");
            break;
        }
        BUFFER_HANDLE buffer;
        std::memcpy(&buffer, record, sizeof(buffer));
        DSQueueBuffer(ds, buffer);
    }
    state.SetItemsProcessed(state.iterations());
    DSStopAcquisition(ds, 0);
    DSClose(ds);
    GCCloseLib();
}
// Buffers announced, grab mode.
BENCHMARK(DeliveryRoundTrip)->Args({4, 0})->Args({16, 0})->Args({16, 1})->Args({16, 3})->UseRealTime();

BENCHMARK_MAIN();
