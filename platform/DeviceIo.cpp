// Linux device I/O: the maker's driver devices do not exist on Linux, so no path opens.
#include "platform/DeviceIo.h"

namespace tess::platform {

namespace {

class LinuxDeviceIo final : public DeviceIo {
public:
    uint32_t Open(const std::string&, const OpenParams&, std::unique_ptr<DeviceHandle>* handle) override {
        if (handle != nullptr) handle->reset();
        return Fail(kErrorFileNotFound);
    }
};

}  // namespace

DeviceIo& DeviceIo::Linux() {
    return Immortal<LinuxDeviceIo>();
}

}  // namespace tess::platform
