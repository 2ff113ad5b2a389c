// The Linux device tree: empty, since the maker's USB and 1394 drivers do not exist on Linux.
#include "platform/DeviceTree.h"

namespace tess::platform {

namespace {

class LinuxDeviceTree final : public DeviceTree {
public:
    std::vector<DevNode> Devices(const std::string&, const std::string&, bool) override { return {}; }
    std::vector<DevNode> DevicesWithInstanceId(const std::string&) override { return {}; }
    bool InstanceId(DevNode, std::string*) override { return false; }
    bool Description(DevNode, std::string*) override { return false; }
    bool InstalledDriver(DevNode, DriverInfo*) override { return false; }
    DevNode FirstChild(DevNode) override { return 0; }
    DevNode NextSibling(DevNode) override { return 0; }
    std::vector<DeviceInterface> Interfaces(const std::string&, DevNode, bool) override { return {}; }
};

}  // namespace

DeviceTree& DeviceTree::Linux() {
    return Immortal<LinuxDeviceTree>();
}

}  // namespace tess::platform
