// A consumer that loads TessarineGenTL.cti, starts an acquisition on the GigE camera the suite
// runs, and returns from main with it running: no DSStopAcquisition, DSClose, DevClose, TLClose or
// GCCloseLib. Arguments: the interface id and the camera's serial number. The receive path follows
// TESS_GVSP_RECEIVE as the suite sets it.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "tests/e2e/gige/producer.h"
#include "tests/sim/acqexit/exitcheck.h"
#include "tools/gigesim/Registers.h"

using namespace GenTL;
namespace reg = tess::gigesim::reg;

namespace {

void WriteRemote(e2e::Producer& gt, PORT_HANDLE port, uint64_t address, uint32_t value)
{
    const uint8_t bytes[4] = {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                              static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
    size_t size = sizeof bytes;
    ACQEXIT_CALL(gt.GCWritePort(port, address, bytes, &size));
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s INTERFACE-ID SERIAL\n", argv[0]);
        return 2;
    }
    acqexit::CheckAtExit();
    // Never unloaded, as a consumer that ends without closing leaves it.
    static e2e::Producer* const gt = new e2e::Producer(TESS_CTI_PATH);
    if (!gt->Error().empty()) {
        std::fprintf(stderr, "%s\n", gt->Error().c_str());
        return 2;
    }
    ACQEXIT_CALL(gt->GCInitLib());
    TL_HANDLE system = nullptr;
    ACQEXIT_CALL(gt->TLOpen(&system));
    bool8_t changed = 0;
    ACQEXIT_CALL(gt->TLUpdateInterfaceList(system, &changed, 1000));
    IF_HANDLE iface = nullptr;
    ACQEXIT_CALL(gt->TLOpenInterface(system, argv[1], &iface));
    // Discovery finds the camera within a few passes.
    uint32_t count = 0;
    for (int tries = 0; count == 0 && tries < 100; ++tries) {
        if (tries > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ACQEXIT_CALL(gt->IFUpdateDeviceList(iface, &changed, 200));
        ACQEXIT_CALL(gt->IFGetNumDevices(iface, &count));
    }
    if (count == 0)
        acqexit::Fail("finding the camera", -1);
    DEV_HANDLE device = nullptr;
    ACQEXIT_CALL(gt->IFOpenDevice(iface, argv[2], DEVICE_ACCESS_CONTROL, &device));
    PORT_HANDLE port = nullptr;
    ACQEXIT_CALL(gt->DevGetPort(device, &port));
    constexpr uint32_t kWidth = 320, kHeight = 240;
    WriteRemote(*gt, port, reg::kWidth, kWidth);
    WriteRemote(*gt, port, reg::kHeight, kHeight);
    acqexit::StreamFirstFrame(*gt, device, size_t{kWidth} * kHeight, [&] {
        WriteRemote(*gt, port, reg::kTLParamsLocked, 1);
        WriteRemote(*gt, port, reg::kAcquisitionStart, 1);
    });
    return 0;
}
