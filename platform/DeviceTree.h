// The device tree (in place of SetupAPI and the configuration manager): devices with their setup
// class, enumerator, instance id, installed driver, children and device interfaces.
//
// Class and interface-class GUIDs are texts in braces ("{36FC9E60-C465-11CF-8056-444553540000}");
// GUIDs and instance ids compare without regard to letter case. A device is named by a DevNode,
// valid while the tree holds the device; 0 names none. On a Linux host the tree is empty: the
// maker's USB and 1394 drivers do not exist there.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/Service.h"

namespace tess::platform {

using DevNode = uint32_t;

struct DriverInfo {
    std::string description;
    std::string provider;
    uint64_t date = 0;     // Windows file time (100 ns since 1601-01-01 UTC)
    uint64_t version = 0;  // four 16-bit parts, most significant first
};

// Flags of a device interface, as Windows numbers them.
enum : uint32_t {
    kInterfaceActive = 1,
    kInterfaceDefault = 2,
    kInterfaceRemoved = 4,
};

struct DeviceInterface {
    std::string classGuid;
    std::string path;  // the device path that DeviceIo opens
    uint32_t flags = 0;
    DevNode device = 0;
};

class DeviceTree : public Service<DeviceTree> {
public:
    static DeviceTree& Linux();
    virtual ~DeviceTree() = default;

    // The devices whose setup class and enumerator ("PCI", "USB") match, in tree order (parents
    // before children). An empty class or enumerator matches every device; presentOnly leaves out
    // devices that are not present.
    virtual std::vector<DevNode> Devices(const std::string& setupClass, const std::string& enumerator,
                                         bool presentOnly) = 0;
    // The present devices whose instance id equals id.
    virtual std::vector<DevNode> DevicesWithInstanceId(const std::string& id) = 0;

    // False when the device is not in the tree (or, for the driver, has no installed driver).
    virtual bool InstanceId(DevNode device, std::string* id) = 0;
    virtual bool Description(DevNode device, std::string* description) = 0;
    virtual bool InstalledDriver(DevNode device, DriverInfo* driver) = 0;

    // The device's first child and the next sibling of a device; 0 when there is none.
    virtual DevNode FirstChild(DevNode device) = 0;
    virtual DevNode NextSibling(DevNode device) = 0;

    // The device interfaces of a class: of every device when device is 0, else of that device.
    // presentOnly leaves out interfaces of devices that are not present.
    virtual std::vector<DeviceInterface> Interfaces(const std::string& classGuid, DevNode device,
                                                    bool presentOnly) = 0;
};

}  // namespace tess::platform
