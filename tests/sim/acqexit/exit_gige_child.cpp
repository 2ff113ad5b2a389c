// A consumer that loads TessarineGenTL.cti, starts an acquisition on the GigE camera the suite
// runs, and returns from main with it running: no DSStopAcquisition, DSClose, DevClose, TLClose or
// GCCloseLib. Arguments: the interface id and the camera's serial number. The receive path follows
// TESS_GVSP_RECEIVE as the suite sets it.
#include <cstdio>

#include "tests/e2e/gige/producer.h"
#include "tests/sim/acqexit/exitcheck.h"

using namespace GenTL;
namespace reg = tess::gigesim::reg;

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
    DEV_HANDLE device = nullptr;
    PORT_HANDLE port = nullptr;
    acqexit::OpenGigECamera(*gt, argv[1], argv[2], &device, &port);
    acqexit::StreamFirstFrame(*gt, device, size_t{acqexit::kGigEWidth} * acqexit::kGigEHeight, [&] {
        acqexit::WriteRemote(*gt, port, reg::kTLParamsLocked, 1);
        acqexit::WriteRemote(*gt, port, reg::kAcquisitionStart, 1);
    });
    return 0;
}
