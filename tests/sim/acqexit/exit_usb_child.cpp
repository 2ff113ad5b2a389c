// A consumer that starts an acquisition on a simulated USB camera and returns from main with it
// running: no DSStopAcquisition, DSClose, DevClose, TLClose or GCCloseLib. The camera is a USB3
// Vision camera ("u3v") or one on the maker's protocol, served through its camera driver
// ("camdriver"); both sit below a host controller of the simulated device tree, which only a
// program linked with the producer's layers can install, so this one calls the GenTL exports it
// links. The folders, stores and the driver-handshake override come from the suite.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "platform/sim/SimPlatform.h"
#include "tests/sim/acqexit/exitcheck.h"
#include "tests/support/camdrvsim/CamDriverSim.h"
#include "tests/support/u3vsim/u3vsim.h"

using namespace GenTL;
namespace platform = tess::platform;
namespace sim = tess::platform::sim;

namespace {

constexpr const char* kUsbClass = "{36FC9E60-C465-11CF-8056-444553540000}";
constexpr const char* kCameraClass = "{ca3e7ab9-b4c3-4ae6-8251-579ef933890f}";
constexpr const char* kController = "PCI\\VEN_8086&DEV_A12F\\3&11583659&0&A0";
constexpr const char* kU3vPath = "\\\\?\\usb#vid_2f1c&pid_0301#20261227#{e0a56cdb-fbd5-491f-b514-ac6f1c9a9341}";
constexpr const char* kMakerPath = "\\\\?\\usb#vid_1e4e&pid_0101#7001#{cc881aae-9030-40c1-9cc3-2e515d68065e}";
constexpr uint32_t kMakerFrameBytes = 4096;

platform::DriverInfo Driver(const std::string& description)
{
    platform::DriverInfo driver;
    driver.description = description;
    driver.provider = "Quillory";
    driver.date = 132539328000000000ULL;
    driver.version = 0x000A00000B2C0001ULL;
    return driver;
}

// The exports this program links, under the names a loaded producer's table has.
struct LinkedExports {
    decltype(&GenTL::DevGetDataStreamID) DevGetDataStreamID = &GenTL::DevGetDataStreamID;
    decltype(&GenTL::DevOpenDataStream) DevOpenDataStream = &GenTL::DevOpenDataStream;
    decltype(&GenTL::DSAllocAndAnnounceBuffer) DSAllocAndAnnounceBuffer = &GenTL::DSAllocAndAnnounceBuffer;
    decltype(&GenTL::DSQueueBuffer) DSQueueBuffer = &GenTL::DSQueueBuffer;
    decltype(&GenTL::GCRegisterEvent) GCRegisterEvent = &GenTL::GCRegisterEvent;
    decltype(&GenTL::DSStartAcquisition) DSStartAcquisition = &GenTL::DSStartAcquisition;
    decltype(&GenTL::EventGetData) EventGetData = &GenTL::EventGetData;
};

}  // namespace

int main(int argc, char** argv)
{
    const std::string kind = argc == 2 ? argv[1] : "";
    if (kind != "u3v" && kind != "camdriver") {
        std::fprintf(stderr, "usage: %s u3v|camdriver\n", argv[0]);
        return 2;
    }
    // The simulated host and its cameras, never destroyed (exitcheck.h).
    static sim::SimPlatform* const host = new sim::SimPlatform;
    static sim::SimPlatform::Installed* const installed = new sim::SimPlatform::Installed(*host);
    (void)installed;
    const tess::u3vsim::Config config;
    static auto* const u3v = new std::shared_ptr<tess::u3vsim::Camera>(tess::u3vsim::Camera::Create(config));
    static auto* const maker =
        new std::shared_ptr<camdrvsim::CamDriverSim>(std::make_shared<camdrvsim::CamDriverSim>(0xFFFF));
    const platform::DevNode xhci =
        host->tree.Add(0, {kController, kUsbClass, "PCI", "xHCI", true, Driver("USB xHCI Host Controller")});
    const platform::DevNode hub =
        host->tree.Add(xhci, {"USB\\ROOT_HUB30\\4&1F2E3D&0&0", kUsbClass, "USB", "Hub", true, Driver("Hub")});
    const platform::DevNode u3vNode = host->tree.Add(
        hub, {"USB\\VID_2F1C&PID_0301\\20261227", kCameraClass, "USB", "Camera", true,
              Driver("Tessarine USB3 Vision Camera")});
    host->tree.AddInterface(u3vNode, "{E0A56CDB-FBD5-491F-B514-AC6F1C9A9341}", kU3vPath);
    (*u3v)->Attach(host->devices, kU3vPath);
    camdrvsim::RomIdentity identity;
    identity.vendorId = 0x00A1B2;
    identity.chipIdLow = 12345678;
    identity.vendor = "Quillory";
    identity.model = "QX-USB";
    (*maker)->SetIdentity(identity);
    (*maker)->SetChannel(9);
    (*maker)->SetFrameSize(kMakerFrameBytes);
    const platform::DevNode makerNode = host->tree.Add(
        hub, {"USB\\VID_1E4E&PID_0101\\7001", kCameraClass, "USB", "Camera", true, Driver("Quillory USB Camera")});
    host->tree.AddInterface(makerNode, "{CC881AAE-9030-40C1-9CC3-2E515D68065E}", kMakerPath);
    host->devices.Register(kMakerPath, *maker);
    acqexit::CheckAtExit();

    ACQEXIT_CALL(GCInitLib());
    TL_HANDLE system = nullptr;
    ACQEXIT_CALL(TLOpen(&system));
    bool8_t changed = 0;
    ACQEXIT_CALL(TLUpdateInterfaceList(system, &changed, 1000));
    IF_HANDLE iface = nullptr;
    ACQEXIT_CALL(TLOpenInterface(system, kController, &iface));
    ACQEXIT_CALL(IFUpdateDeviceList(iface, &changed, 1000));
    const char* const id = kind == "u3v" ? config.serial.c_str() : "12345678";
    DEV_HANDLE device = nullptr;
    ACQEXIT_CALL(IFOpenDevice(iface, id, DEVICE_ACCESS_CONTROL, &device));
    LinkedExports api;
    if (kind == "u3v") {
        acqexit::StreamFirstFrame(api, device, size_t{config.width} * config.height * config.bytesPerPixel, [] {});
    } else {
        acqexit::StreamFirstFrame(api, device, kMakerFrameBytes, [&] {
            if (!(*maker)->EmitFrame(10000))
                acqexit::Fail("the maker camera's first frame", -1);
        });
    }
    return 0;
}
