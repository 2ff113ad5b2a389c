// A consumer that starts an acquisition on a camera served through a simulated driver and returns
// from main with it running: no DSStopAcquisition, DSClose, DevClose, TLClose or GCCloseLib. Only a
// program linked with the producer's layers can install simulated drivers, so this one calls the
// GenTL exports it links. The folders, stores and the driver-handshake override come from the
// suite. Modes:
//   u3v                  a USB3 Vision camera below a host controller of the simulated device tree;
//   u3v-unplugged        the same, unplugged before the exit;
//   camdriver            a camera on the maker's protocol there, streamed through its camera driver;
//   lwf INTERFACE SERIAL the USB3 Vision camera's acquisition first, then one on the suite's GigE
//                        camera, its stream served by the simulated filter driver.
#include <cstdio>
#include <memory>
#include <string>

#include "hal/src/brdlnx.h"
#include "platform/sim/SimPlatform.h"
#include "tests/support/driverinfo.h"
#include "tests/sim/acqexit/exitcheck.h"
#include "tests/support/camdrvsim/CamDriverSim.h"
#include "tests/support/lwfsim/LwfDriver.h"
#include "tests/support/u3vsim/u3vsim.h"

using namespace GenTL;
namespace platform = tess::platform;
using tess::test::SimDriverInfo;
namespace sim = tess::platform::sim;

namespace {

constexpr const char* kUsbClass = "{36FC9E60-C465-11CF-8056-444553540000}";
constexpr const char* kCameraClass = "{ca3e7ab9-b4c3-4ae6-8251-579ef933890f}";
constexpr const char* kController = "PCI\\VEN_8086&DEV_A12F\\3&11583659&0&A0";
constexpr const char* kU3vPath = "\\\\?\\usb#vid_2f1c&pid_0301#20261227#{e0a56cdb-fbd5-491f-b514-ac6f1c9a9341}";
constexpr const char* kMakerPath = "\\\\?\\usb#vid_1e4e&pid_0101#7001#{cc881aae-9030-40c1-9cc3-2e515d68065e}";
constexpr const char* kMakerId = "12345678";
constexpr uint32_t kMakerFrameBytes = 4096;

// The exports this program links, under the names a loaded producer's table has.
struct LinkedExports {
#define ACQEXIT_LINKED(name) decltype(&GenTL::name) name = &GenTL::name;
    ACQEXIT_LINKED(GCInitLib) ACQEXIT_LINKED(TLOpen) ACQEXIT_LINKED(TLUpdateInterfaceList)
    ACQEXIT_LINKED(TLOpenInterface) ACQEXIT_LINKED(IFUpdateDeviceList) ACQEXIT_LINKED(IFGetNumDevices)
    ACQEXIT_LINKED(IFOpenDevice) ACQEXIT_LINKED(DevGetPort) ACQEXIT_LINKED(GCWritePort)
    ACQEXIT_LINKED(DevGetDataStreamID) ACQEXIT_LINKED(DevOpenDataStream) ACQEXIT_LINKED(DSAllocAndAnnounceBuffer)
    ACQEXIT_LINKED(DSQueueBuffer) ACQEXIT_LINKED(GCRegisterEvent) ACQEXIT_LINKED(DSStartAcquisition)
    ACQEXIT_LINKED(EventGetData)
#undef ACQEXIT_LINKED
};

// The simulated host, never destroyed (exitcheck.h).
sim::SimPlatform& Host()
{
    static sim::SimPlatform* const host = new sim::SimPlatform;
    return *host;
}

// Both USB cameras below one host controller of the simulated device tree and device I/O.
void UsbHost(std::shared_ptr<tess::u3vsim::Camera>* u3v, std::shared_ptr<camdrvsim::CamDriverSim>* maker)
{
    sim::SimPlatform& host = Host();
    const platform::DevNode xhci =
        host.tree.Add(0, {kController, kUsbClass, "PCI", "xHCI", true, SimDriverInfo("USB xHCI Host Controller")});
    const platform::DevNode hub =
        host.tree.Add(xhci, {"USB\\ROOT_HUB30\\4&1F2E3D&0&0", kUsbClass, "USB", "Hub", true, SimDriverInfo("Hub")});
    const platform::DevNode u3vNode =
        host.tree.Add(hub, {"USB\\VID_2F1C&PID_0301\\20261227", kCameraClass, "USB", "Camera", true,
                            SimDriverInfo("Tessarine USB3 Vision Camera")});
    host.tree.AddInterface(u3vNode, "{E0A56CDB-FBD5-491F-B514-AC6F1C9A9341}", kU3vPath);
    (*u3v)->Attach(host.devices, kU3vPath);
    camdrvsim::RomIdentity identity;
    identity.vendorId = 0x00A1B2;
    identity.chipIdLow = 12345678;
    identity.vendor = "Quillory";
    identity.model = "QX-USB";
    (*maker)->SetIdentity(identity);
    (*maker)->SetChannel(9);
    (*maker)->SetFrameSize(kMakerFrameBytes);
    const platform::DevNode makerNode = host.tree.Add(
        hub, {"USB\\VID_1E4E&PID_0101\\7001", kCameraClass, "USB", "Camera", true, SimDriverInfo("Quillory USB Camera")});
    host.tree.AddInterface(makerNode, "{CC881AAE-9030-40C1-9CC3-2E515D68065E}", kMakerPath);
    host.devices.Register(kMakerPath, *maker);
}

void OpenUsbCamera(TL_HANDLE system, const char* id, DEV_HANDLE* device)
{
    bool8_t changed = 0;
    ACQEXIT_CALL(TLUpdateInterfaceList(system, &changed, 1000));
    IF_HANDLE iface = nullptr;
    ACQEXIT_CALL(TLOpenInterface(system, kController, &iface));
    ACQEXIT_CALL(IFUpdateDeviceList(iface, &changed, 1000));
    ACQEXIT_CALL(IFOpenDevice(iface, id, DEVICE_ACCESS_CONTROL, device));
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc >= 2 ? argv[1] : "";
    if (!((mode == "u3v" || mode == "u3v-unplugged" || mode == "camdriver") && argc == 2) &&
        !(mode == "lwf" && argc == 4)) {
        std::fprintf(stderr, "usage: %s u3v|u3v-unplugged|camdriver|lwf INTERFACE-ID SERIAL\n", argv[0]);
        return 2;
    }
    // The simulated drivers and cameras, never destroyed (exitcheck.h). The GigE network is the
    // suite's: only the device tree and the device I/O are simulated.
    static auto* const tree = new platform::ScopedInstall<platform::DeviceTree>(Host().tree);
    static auto* const io = new platform::ScopedInstall<platform::DeviceIo>(Host().devices);
    (void)tree;
    (void)io;
    const tess::u3vsim::Config config;
    static auto* const u3v = new std::shared_ptr<tess::u3vsim::Camera>(tess::u3vsim::Camera::Create(config));
    static auto* const maker =
        new std::shared_ptr<camdrvsim::CamDriverSim>(std::make_shared<camdrvsim::CamDriverSim>(0xFFFF));
    static auto* const driver = new std::shared_ptr<tess::lwfsim::LwfDriver>(std::make_shared<tess::lwfsim::LwfDriver>());
    UsbHost(u3v, maker);
    if (mode == "lwf")
        Host().devices.Register(BRDLNX_LWF_PATH, *driver);
    acqexit::CheckAtExit();

    LinkedExports api;
    TL_HANDLE system = nullptr;
    DEV_HANDLE device = nullptr;
    if (mode == "camdriver") {
        ACQEXIT_CALL(GCInitLib());
        ACQEXIT_CALL(TLOpen(&system));
        OpenUsbCamera(system, kMakerId, &device);
        acqexit::StreamFirstFrame(api, device, kMakerFrameBytes, [&] {
            if (!(*maker)->EmitFrame(10000))
                acqexit::Fail("the maker camera's first frame", -1);
        });
        return 0;
    }
    if (mode == "lwf") {
        // The filter driver's stream starts after another acquisition: what it brings into being
        // comes after the first acquisition's, and must still be there when its stop at exit runs.
        PORT_HANDLE port = nullptr;
        acqexit::OpenGigECamera(api, argv[2], argv[3], &device, &port, &system);
        DEV_HANDLE usb = nullptr;
        OpenUsbCamera(system, config.serial.c_str(), &usb);
        acqexit::StreamFirstFrame(api, usb, size_t{config.width} * config.height * config.bytesPerPixel, [] {});
        acqexit::StreamFirstFrame(api, device, size_t{acqexit::kGigEWidth} * acqexit::kGigEHeight, [&] {
            tess::lwfsim::Frame frame;
            frame.width = acqexit::kGigEWidth;
            frame.height = acqexit::kGigEHeight;
            if (!(*driver)->Deliver(frame, std::chrono::seconds(10)))
                acqexit::Fail("the filter driver's first frame", -1);
        });
        return 0;
    }
    ACQEXIT_CALL(GCInitLib());
    ACQEXIT_CALL(TLOpen(&system));
    OpenUsbCamera(system, config.serial.c_str(), &device);
    acqexit::StreamFirstFrame(api, device, size_t{config.width} * config.height * config.bytesPerPixel, [] {});
    if (mode == "u3v-unplugged") {
        // The stop at exit cannot reach the camera and fails; the acquisition ends all the same.
        Host().devices.Unregister(kU3vPath, platform::kErrorDevNotExist);
    }
    return 0;
}
