// The GigE camera access over the HAL without a camera: refusals that never reach the HAL, the
// HAL's own answers for a null camera, and one trace line at 600 per operation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "fakedevice.h"
#include "gentl/include/TessarineGenTL.h"
#include "gentl/src/gentl/haldevicegige.h"
#include "tests/unit/front/capture.h"

using namespace GenTL;
using devtest::LastMessage;

namespace {

// Calls a camera object built on handle 0 through a table of operations and compares each returned
// code, so the answers come from argument checks or from the HAL refusing the null camera. A
// shared log capture is drained before and after each row, which isolates the lines of that one
// call. The event operations that need a registered record and HaltEndpoint follow outside the
// table, because their message text or their silence is what matters there.
TEST(HalDeviceGigE, EachOperationTracesOnceAndAnswersTheTranslatedStatus) {
    fronttest::LogCapture log;
    HalDeviceGigE camera(0);
    uint32_t word = 0x11223344;
    uint32_t words[2] = {1, 2};
    uint8_t ack[228];
    uint64_t size = 576, id = 0;
    bool8_t flag = 0;
    uint32_t a = 0, b = 0;
    // Bytes 2 and 3, 0x90 0x07, hold the event identifier in big-endian order; EventGetId must
    // turn them into 0x9007, checked after the loop.
    uint8_t event[16] = {0, 0, 0x90, 0x07};
    struct Case {
        const char* name;
        // The lambdas capture the locals by reference, so a value reset in the loop is the one the
        // call sees.
        std::function<int32_t()> call;
        int32_t result;
    };
    const Case cases[] = {
        {"ReadMem", [&] { return camera.ReadMem(0, words, 2); }, GC_ERR_INVALID_HANDLE},
        {"WriteMem", [&] { return camera.WriteMem(0, words, 2); }, GC_ERR_INVALID_HANDLE},
        {"WriteRegSwapped", [&] { return camera.WriteRegSwapped(0x0A00, &word); }, GC_ERR_INVALID_HANDLE},
        {"ReadRegSwapped", [&] { return camera.ReadRegSwapped(0x0A00, &word); }, GC_ERR_INVALID_HANDLE},
        {"WriteRegBlock", [&] { return camera.WriteRegBlock(0, words, 2); }, GC_ERR_INVALID_HANDLE},
        {"ReadRegBlock", [&] { return camera.ReadRegBlock(0, words, 2); }, GC_ERR_INVALID_HANDLE},
        {"WriteRegBlockSwapped", [&] { return camera.WriteRegBlockSwapped(0, words, 2); }, GC_ERR_INVALID_HANDLE},
        {"ReadRegBlockSwapped", [&] { return camera.ReadRegBlockSwapped(0, words, 2); }, GC_ERR_INVALID_HANDLE},
        {"WriteReg", [&] { return camera.WriteReg(0, &word); }, GC_ERR_INVALID_HANDLE},
        {"ReadReg", [&] { return camera.ReadReg(0, &word); }, GC_ERR_INVALID_HANDLE},
        {"GetDiscoveryAckFromDevice", [&] { return camera.GetDiscoveryAckFromDevice(ack); }, GC_ERR_INVALID_HANDLE},
        {"EventGetId", [&] { return camera.EventGetId(event, sizeof event, &id); }, GC_ERR_SUCCESS},
        {"EventKill", [&] { return camera.EventKill(); }, GC_ERR_INVALID_PARAMETER},
        {"EventMaxSize", [&] { return camera.EventMaxSize(&size); }, GC_ERR_INVALID_PARAMETER},
        {"SetIsMulticastReceiver", [&] { return camera.SetIsMulticastReceiver(1); }, GC_ERR_INVALID_PARAMETER},
        {"GetIsMulticastReceiver", [&] { return camera.GetIsMulticastReceiver(&flag); }, GC_ERR_INVALID_PARAMETER},
        {"GetAsyncTimeout", [&] { return camera.GetAsyncTimeout(&a, &b); }, GC_ERR_INVALID_HANDLE},
        {"RegisterEvent", [&] { return camera.RegisterEvent(); }, GC_ERR_INVALID_PARAMETER},
        {"DiscoverMaxPacketSize", [&] { return camera.DiscoverMaxPacketSize(&a); }, GC_ERR_INVALID_HANDLE},
        {"FreeCamera", [&] { return camera.FreeCamera(); }, GC_ERR_SUCCESS},
    };
    for (const Case& c : cases) {
        log.Take();
        word = 0x11223344;
        EXPECT_EQ(c.call(), c.result) << c.name;
        const std::vector<std::string> traces = log.Messages(600);
        const std::string function = std::string("GenTL::HalDeviceGigE::") + c.name;
        // Matching the function name at the end of the line keeps a ReadReg row from counting a
        // line for ReadRegSwapped, which a plain search for the name would accept.
        const auto mine = std::count_if(traces.begin(), traces.end(), [&](const std::string& line) {
            return line.find("haldevicegigeline ") != std::string::npos &&
                   line.compare(line.size() - function.size(), function.size(), function) == 0;
        });
        EXPECT_EQ(mine, 1) << c.name;
        EXPECT_EQ(word, 0x11223344u) << c.name << ": a failed read leaves the word as it was";
    }
    // Set by the EventGetId row, so this check has to stay behind the loop.
    EXPECT_EQ(id, 0x9007u);
    // The full 16 bytes were accepted in the table; one byte less is refused.
    EXPECT_EQ(camera.EventGetId(event, 15, &id), GC_ERR_INVALID_PARAMETER) << "shorter than an event record";

    // Without a registered event record the event operations refuse before the HAL.
    for (auto call : {std::function<int32_t()>([&] { return camera.UnregisterEvent(); }),
                      std::function<int32_t()>([&] { return camera.EventFlush(); }),
                      std::function<int32_t()>([&] {
                          uint8_t data[576];
                          return camera.EventWait(data, &size, 0);
                      })}) {
        EXPECT_EQ(call(), GC_ERR_INVALID_PARAMETER);
        // EventKill gave the same code from the table, so only the text shows that the missing
        // registration caused this refusal.
        EXPECT_EQ(LastMessage(), "No event channel is registered on the camera.");
    }

    // Empties the capture, so the check for no lines at 600 covers HaltEndpoint alone.
    log.Take();
    EXPECT_EQ(camera.HaltEndpoint(), GC_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(LastMessage(), "Error function has not been implemented.");
    EXPECT_TRUE(log.Messages(600).empty()) << "nothing is sent";
}

}  // namespace
