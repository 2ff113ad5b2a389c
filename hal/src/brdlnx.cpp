// The GigE filter driver's stream object, as far as the presence probes need it: open the first
// driver device that opens, remember whether it was the lightweight filter, close.
#include "hal/src/brdlnx.h"

#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "hal/src/halstart.h"
#include "platform/DeviceIo.h"

namespace {

// Per-thread last error of the function interface; guarded by the HAL lock.
std::map<std::thread::id, uint32_t>& LastErrors()
{
    static std::map<std::thread::id, uint32_t> errors;
    return errors;
}

// A short-lived driver stream opened without a configuration block.
class BRDLNXStream {
public:
    // 0, or BRDLNX_ERROR_NO_DEVICE when neither device opens.
    uint32_t Open()
    {
        tess::platform::OpenParams params;
        params.access = tess::platform::kAccessSynchronize | tess::platform::kAccessReadAttributes;
        params.share = tess::platform::kShareRead | tess::platform::kShareWrite;
        params.overlapped = true;
        auto& io = tess::platform::DeviceIo::Current();
        if (io.Open(BRDLNX_LWF_PATH, params, &device_) == 0)
            return 0;
        lwf_ = false;
        if (io.Open(BRDLNX_GIGE_PATH, params, &device_) == 0)
            return 0;
        return BRDLNX_ERROR_NO_DEVICE;
    }
    void Close()
    {
        if (device_)
            device_->Close();
        device_.reset();
    }
    bool IsLwf() const { return lwf_; }

private:
    std::unique_ptr<tess::platform::DeviceHandle> device_;
    bool lwf_ = true;
};

}  // namespace

void BRDLNXSetLastError(uint32_t code)
{
    std::lock_guard<std::mutex> lock(HAL_GetLock());
    LastErrors()[std::this_thread::get_id()] = code;
}

uint32_t BRDLNXGetLastError()
{
    std::lock_guard<std::mutex> lock(HAL_GetLock());
    const auto it = LastErrors().find(std::this_thread::get_id());
    return it == LastErrors().end() ? 0 : it->second;
}

uint32_t BRDLNXIsDriverPresent()
{
    BRDLNXSetLastError(0);
    BRDLNXStream stream;
    const uint32_t code = stream.Open();
    stream.Close();
    if (code != 0) {
        BRDLNXSetLastError(code);
        return 0;
    }
    return 1;
}

uint32_t BRDLNXIsLwf()
{
    BRDLNXSetLastError(0);
    BRDLNXStream stream;
    const uint32_t code = stream.Open();
    const bool lwf = stream.IsLwf();
    stream.Close();
    if (code != 0) {
        BRDLNXSetLastError(code);
        return 0;
    }
    return lwf ? 1 : 0;
}
