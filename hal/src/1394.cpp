// The IEEE 1394 transport: enumeration, configuration ROM, register access that detects bus
// resets, host and bus information, and the operations forwarded to the camera-driver path.
#include "hal/include/Hal1394.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include <boost/algorithm/string/predicate.hpp>

#include "hal/include/HalByteOrder.h"
#include "hal/include/HalLog.h"
#include "hal/include/HalUtilities.h"
#include "hal/src/1394codec.h"
#include "hal/src/camdriver.h"
#include "hal/src/camdrivercodec.h"
#include "hal/src/recordfield.h"
#include "platform/DeviceIo.h"
#include "platform/DeviceTree.h"
#include "platform/Errors.h"

namespace platform = tess::platform;

namespace {

// The driver table: the device-interface class under which each driver's devices appear, in key
// order. Constant for the library's lifetime.
struct DriverClass {
    // HAL_1394GetCameras compares this with HAL_1394_DRIVER_BUS to choose between one record per
    // interface and a walk over the nodes of a bus.
    uint32_t key;
    const char* interfaceClass;
};
// HAL_1394GetCameras walks the rows from top to bottom, so their order also fixes the order of the
// records in the caller's array.
constexpr DriverClass kDriverTable[] = {
    {0, HAL_1394_CAMERA_DRIVER_CLASS},
    {1, HAL_1394_IMAGING_CLASS},
    {2, HAL_1394_CAMERA_DRIVER2_CLASS},
    {3, HAL_1394_BUS_DRIVER_CLASS},
};

// Module vendor ids of the root directory that HAL_1394FindVendorNode looks for.
constexpr uint32_t kVendorNodeIds[] = {0x0050F2, 0x000199, 0x081443};

// Node numbers of a bus: 0 to 62 (63 addresses every node).
constexpr uint32_t kMaxNodes = 63;
// The upper ten bits of a node address name the bus, and all ones there mean the local bus. The
// low six bits are the node: 0xFFC0 | 5 = 0xFFC5.
constexpr uint16_t kLocalBus = 0xFFC0;
// Camera-driver cameras beyond this many are not kept.
constexpr uint32_t kMaxDriverCameras = 99;
// Stands in for the second bus number when GetDeviceBusInfo fails. With the first number still 0,
// busNumber comes to 0 * 100 + 1023 = 1023.
constexpr uint32_t kBusSecondUnknown = 1023;
// What HAL_1394GetHostValue64 reports, together with HAL_OK, when the host gives no usable answer.
constexpr uint64_t kHostValueDefault = 0xFC000;
// Room for the counting functions. A camera enumeration that would need a 257th slot fails, and
// the count is then reported as 0 with HAL_FAILED.
constexpr uint32_t kEnumerationCapacity = 256;
constexpr uint32_t kMinMemoryMB = 3500;
// The result of a host-information answer whose status word is not 0.
constexpr uint32_t kHostInfoRefused = 122;

using Record = std::unique_ptr<UsbCameraInfo>;

// The starting point for records made from a path. A path longer than devicePath is cut but stays
// terminated. Address, bus number and instance id are left to the caller, which must set those it
// relies on.
Record NewRecord(uint32_t driverKind, const std::string& path)
{
    Record r = std::make_unique<UsbCameraInfo>();
    r->driverKind = static_cast<CameraDriver>(driverKind);
    std::snprintf(r->devicePath, sizeof r->devicePath, "%s", path.c_str());
    r->driverOptionFlag = 1;
    return r;
}

// Cuts the text to size - 1 characters and terminates it. The "%s" format matters: a percent sign
// inside the text would otherwise be read as a format directive.
void SetText(char* destination, size_t size, const std::string& text)
{
    std::snprintf(destination, size, "%s", text.c_str());
}

// One buffered request on an open handle; the Windows error (0 for success).
uint32_t Control(platform::DeviceHandle& device, uint32_t code, const void* in, uint32_t inSize, void* out,
                 uint32_t outSize, uint32_t* returned = nullptr)
{
    uint32_t bytes = 0;
    const uint32_t error = device.Control(code, in, inSize, out, outSize, &bytes);
    // Written whether or not the request succeeded, so callers test the error first and then
    // compare the byte count with the answer they expect.
    if (returned != nullptr)
        *returned = bytes;
    return error;
}

// Reads the generation count: its status, with *count 0 when the driver lacks the request.
bool GenerationUsable(uint32_t status)
{
    // Accepting HAL_NOT_IMPLEMENTED keeps register access working on drivers that have no
    // generation request; such accesses then run without reset detection.
    return status == HAL_OK || status == HAL_NOT_IMPLEMENTED;
}

// Runs access() between two generation counts of a path: a count read's status unless it is
// usable, then access()'s failure, HAL_GENERATION_ERROR where the counts differ, else HAL_OK, or
// with keepSecondStatus the second count read's status (HAL_NOT_IMPLEMENTED where the driver lacks
// the request).
template <typename Access>
uint32_t BetweenGenerations(const char* devicePath, Access access, bool keepSecondStatus)
{
    uint32_t before = 0;
    uint32_t status = HAL_1394GetGenerationCount(devicePath, &before);
    if (!GenerationUsable(status))
        return status;
    // A driver without the request gets 0 on both sides, so the comparison below finds 0 == 0 and
    // lets the access through.
    if (status != HAL_OK)
        before = 0;
    // A failure of the access itself is returned as it is. The second count is not read then, so a
    // reset that caused the failure shows up as the access's own status.
    status = access();
    if (status != HAL_OK)
        return status;
    uint32_t after = 0;
    status = HAL_1394GetGenerationCount(devicePath, &after);
    if (!GenerationUsable(status))
        return status;
    if (status != HAL_OK)
        after = 0;
    // A bus reset can renumber the nodes, so a transfer that itself succeeded may have reached a
    // different device. Counts of 7 before and 8 after give HAL_GENERATION_ERROR, although
    // access() has already filled its outputs. There is no retry here; that is left to the caller.
    if (before != after)
        return HAL_GENERATION_ERROR;
    // At this point status can only be HAL_OK or HAL_NOT_IMPLEMENTED, since every other result has
    // returned above.
    return keepSecondStatus ? status : HAL_OK;
}

// The camera-driver access between two generation counts of the camera's path.
template <typename Access>
uint32_t ResetChecked(UsbCameraInfo* camera, Access access)
{
    // Must come before devicePath is read. It also means that the access lambdas of the four
    // register functions run with a camera that is not null.
    if (camera == nullptr)
        return HAL_INVALID_ARGUMENT;
    return BetweenGenerations(camera->devicePath, access, false);
}

// The configuration ROM of a camera record, read through the reset-detecting block read.
class CameraRom : public Fw1394RomSource {
public:
    // Borrows the record without owning it, so the camera must outlive this object.
    explicit CameraRom(UsbCameraInfo* camera) : camera_(camera) {}
    uint32_t Read(uint32_t address, uint32_t count, uint32_t* quadlets) override
    {
        // 0xFFFF is the upper 16 bits of the 48-bit address, which selects the register space that
        // holds the ROM. Each call is bracketed by its own pair of generation counts, and its
        // status is passed straight to the ROM parser.
        return HAL_1394ReadBulk(camera_, address, 0xFFFF, quadlets, count);
    }

private:
    UsbCameraInfo* camera_;
};

// Works in two modes. With either text pointer null it reports the two text sizes and nothing
// else; otherwise it reads both texts into the caller's buffers, whose capacities come in through
// vendorSize and modelSize.
uint32_t GetVirtualCameraInfo(UsbCameraInfo* camera, uint32_t* commandRegsBase, uint32_t* vendorId,
                              uint32_t* chipIdLow, char* vendorText, char* modelText, uint32_t* vendorSize,
                              uint32_t* modelSize)
{
    if (camera == nullptr)
        return HAL_INVALID_ARGUMENT;
    // Nothing below uses this handle. Opening it turns a path that cannot be opened into
    // HAL_INVALID_HANDLE before any ROM access is tried.
    std::unique_ptr<platform::DeviceHandle> device = OpenDeviceHandle(camera->devicePath);
    if (!device)
        return HAL_INVALID_HANDLE;
    CameraRom rom(camera);
    Fw1394RomIdentity id;
    uint32_t status = Fw1394LocateRomTexts(rom, &id);
    if (status != HAL_OK)
        return status;
    // The ROM gives text lengths in quadlets, so a length of 5 is reported as 20 bytes. The base
    // address and the ids are not written in this mode, even when their pointers are given.
    if (vendorText == nullptr || modelText == nullptr) {
        if (vendorSize != nullptr)
            *vendorSize = 4 * id.vendorLength;
        if (modelSize != nullptr)
            *modelSize = 4 * id.modelLength;
        return HAL_OK;
    }
    uint32_t base = 0;
    if ((status = Fw1394RomCommandBase(id, &base)) != HAL_OK)
        return status;
    // The sizes are optional in a size query but required here, because they bound the two text
    // reads that follow.
    if (vendorSize == nullptr || modelSize == nullptr)
        return HAL_INVALID_ARGUMENT;
    if ((status = Fw1394ReadRomText(rom, id.vendorLeaf, id.vendorLength, vendorText, *vendorSize)) != HAL_OK)
        return status;
    if ((status = Fw1394ReadRomText(rom, id.modelLeaf, id.modelLength, modelText, *modelSize)) != HAL_OK)
        return status;
    // The numeric results are stored after both texts have been read, so a failed call leaves them
    // untouched. The text buffers may already have been written by then.
    if (commandRegsBase != nullptr)
        *commandRegsBase = base;
    // The quadlet holds the 24-bit vendor id above the top 8 bits of the chip id: 0x12345678 gives
    // vendor 0x123456. The rest of the chip id is the next quadlet.
    if (vendorId != nullptr)
        *vendorId = id.busInfo[3] >> 8;
    if (chipIdLow != nullptr)
        *chipIdLow = id.busInfo[4];
    return HAL_OK;
}

// Whether the bus driver accepts the node as a camera of ours: 0, or HAL_NONKDX_CAMERA.
uint32_t AcceptBusDriverCamera(UsbCameraInfo* camera, uint16_t nodeId, uint32_t vendorId)
{
    // Required by the call, but only the status matters here.
    uint32_t value = 0;
    uint32_t status = EnableNonKDXCamera(camera, &value);
    // A failed driver request is not taken as a refusal: the vendor id decides instead. A camera
    // with the maker's id goes on to the second question, and another vendor's camera is turned
    // away. Any other failure rejects the camera whatever its vendor.
    if (status == HAL_DRIVER_IO_FAILED) {
        if (vendorId != HAL_1394_MAKER_COMPANY_ID)
            return HAL_NONKDX_CAMERA;
    } else if (status != HAL_OK) {
        return HAL_NONKDX_CAMERA;
    }
    // The first word carries the node to ask about and the second receives the answer, where 1
    // means accepted.
    uint32_t block[2] = {nodeId, 0};
    status = Is1394KDXCamera(camera, block);
    // The same fallback as above: where the request fails at the driver, the vendor id alone
    // settles the matter.
    if (status == HAL_DRIVER_IO_FAILED)
        return vendorId == HAL_1394_MAKER_COMPANY_ID ? HAL_OK : HAL_NONKDX_CAMERA;
    if (status != HAL_OK || block[1] != 1)
        return HAL_NONKDX_CAMERA;
    return HAL_OK;
}

// The camera at a node index of a bus-driver interface, or none with *status (32: no such node).
Record GetProDriverCamera(uint32_t interfaceNumber, uint32_t nodeIndex, const std::string& path, uint32_t* status)
{
    *status = HAL_OK;
    uint16_t nodeId = 0;
    // HAL_NODEADDRESS_ERROR is the one status that HAL_1394GetCameras treats as the end of the
    // node list, so it must not be used for a node that is merely unsuitable.
    if (GetBusNodeInfo(nodeIndex, path.c_str(), &nodeId, 0) != 0) {
        *status = HAL_NODEADDRESS_ERROR;
        return nullptr;
    }
    char vendor[HAL_1394_TEXT_SIZE] = {};
    char model[HAL_1394_TEXT_SIZE] = {};
    uint32_t vendorId = 0, chipIdLow = 0, base = 0;
    // The status stays HAL_OK although no record is returned. The caller then moves on to the next
    // node, so a device whose identity cannot be read does not hide the cameras after it.
    if (!GetVendorModelStrings(path.c_str(), nodeId, vendor, model, &vendorId, &chipIdLow, &base, HAL_1394_DRIVER_BUS))
        return nullptr;
    Record camera = NewRecord(HAL_1394_DRIVER_BUS, path);
    // The caller counts interfaces from 1 and the record from 0, so interfaceNumber must be at
    // least 1; 0 would wrap around.
    camera->interfaceIndex = interfaceNumber - 1;
    // The record has no nodeId yet, which is why the node is passed as a separate argument.
    if (AcceptBusDriverCamera(camera.get(), nodeId, vendorId) != HAL_OK) {
        *status = HAL_NONKDX_CAMERA;
        return nullptr;
    }
    camera->nodeId = nodeId;
    uint32_t first = 0, second = 0, third = 0;
    if (GetDeviceBusInfo(path.c_str(), nullptr, &first, &second, &third) != 0)
        second = kBusSecondUnknown;
    // Packs both numbers into one: first 2 and second 3 give 203.
    camera->busNumber = first * 100 + second;
    // Several cameras can sit behind one bus-driver interface, so the id is built from the
    // camera's own texts and numbers and not from the device instance.
    HAL_1394MakeUniqueId(camera->deviceInstanceId, sizeof camera->deviceInstanceId, vendor, model, vendorId,
                         chipIdLow);
    return camera;
}

// The camera under a camera driver of the table, or none with *status.
Record GetCamDriverCamera(const platform::DeviceInterface& device, uint32_t* status)
{
    // Here an interface stands for one camera, so there is no node to search for and nodeId stays
    // 0.
    Record camera = NewRecord(HAL_1394_DRIVER_CAMERA, device.path);
    camera->nodeId = 0;
    uint32_t block[2] = {0, 0};
    *status = Is1394KDXCamera(camera.get(), block);
    // A failed driver request counts as acceptance here, with no look at the vendor. A null result
    // can come with HAL_OK in *status, when the driver answers something other than 1, so callers
    // must test the record and not the status.
    if (*status != HAL_DRIVER_IO_FAILED && (*status != HAL_OK || block[1] != 1))
        return nullptr;
    *status = HAL_OK;
    // The instance id must be stored first, because the bus number is looked up with it on the
    // next line.
    SetText(camera->deviceInstanceId, sizeof camera->deviceInstanceId, GetDeviceInstanceId(device.device));
    camera->busNumber = Get1394BusNumber(HAL_1394_DRIVER_CAMERA, camera->deviceInstanceId);
    // UINT32_MAX means no bus number was found, and the camera is dropped. GetVirtualDriverCamera,
    // by contrast, keeps its record in that case.
    if (camera->busNumber == UINT32_MAX) {
        *status = HAL_INVALID_BUSNUMBER;
        return nullptr;
    }
    return camera;
}

// The index of the host controller that holds the virtual device of a path: its first child or
// one of that child's siblings has an instance id that, with "\" as "#", begins the path from its
// fifth character on (letter case ignored). UINT32_MAX when none does.
uint32_t VirtualBusNumber(const std::string& path)
{
    platform::DeviceTree& tree = platform::DeviceTree::Current();
    // The result is a position in this list, so it holds only as long as the host controllers are
    // enumerated in the same order.
    const std::vector<platform::DevNode> hosts = tree.Devices(HAL_1394_HOST_CONTROLLER_CLASS, "", true);
    for (size_t i = 0; i < hosts.size(); ++i) {
        for (platform::DevNode child = tree.FirstChild(hosts[i]); child != 0; child = tree.NextSibling(child)) {
            std::string id = GetDeviceInstanceId(child);
            // An empty id is a prefix of every path and would match the first host controller
            // regardless of the device.
            if (id.empty())
                continue;
            // Interface paths use "#" where instance ids use "\". The id PCI\DEV_1\2 becomes
            // PCI#DEV_1#2 and then matches a path that reads \\?\pci#dev_1#2#{...}, whose first
            // four characters are skipped.
            std::replace(id.begin(), id.end(), '\\', '#');
            // The length test comes first because substr throws when its start lies beyond the end
            // of the string. The first match ends the search.
            if (path.size() >= 4 + id.size() && boost::algorithm::iequals(path.substr(4, id.size()), id))
                return static_cast<uint32_t>(i);
        }
    }
    return UINT32_MAX;
}

// The camera behind the virtual-device driver at a node, or none with *status.
Record GetVirtualDriverCamera(const platform::DeviceInterface& device, uint32_t node, uint32_t* status)
{
    Record camera = NewRecord(HAL_1394_DRIVER_VIRTUAL, device.path);
    camera->nodeId = static_cast<uint16_t>(node);
    uint32_t vendor = 0;
    *status = HAL_1394ReadQuad(camera.get(), FW1394_ROM_VENDOR_ID, 0xFFFF, &vendor);
    if (*status != HAL_OK)
        return nullptr;
    // The vendor id is the upper 24 bits of the quadlet. A foreign camera gets the same status as
    // a missing bus number, so the status alone does not tell the two apart.
    if ((vendor >> 8) != HAL_1394_MAKER_COMPANY_ID) {
        *status = HAL_INVALID_BUSNUMBER;
        return nullptr;
    }
    SetText(camera->deviceInstanceId, sizeof camera->deviceInstanceId, GetDeviceInstanceId(device.device));
    // UINT32_MAX from a failed lookup is stored as it is; the camera is still returned.
    camera->busNumber = VirtualBusNumber(device.path);
    return camera;
}

// The present interfaces of a class, in enumeration order.
std::vector<platform::DeviceInterface> PresentInterfaces(const char* interfaceClass)
{
    return platform::DeviceTree::Current().Interfaces(interfaceClass, 0, true);
}

// When the driver information cannot be read, both texts stay as they were. HAL_1394CheckDriver
// allows for that by passing null for a missing second text.
void FillDriverTexts(UsbCameraInfo* camera, platform::DevNode device)
{
    std::string description, provider;
    if (GetDriverInfo(device, &description, &provider) == HAL_OK) {
        camera->SetFirstText(description);
        camera->SetSecondText(provider);
    }
}

// Runs an enumeration into an array of 256 and frees what it found.
template <typename Enumerate>
uint32_t CountOnly(uint32_t* count, Enumerate enumerate)
{
    // A null count gives HAL_FAILED here, not the HAL_INVALID_ARGUMENT of the enumeration
    // functions.
    if (count == nullptr)
        return HAL_FAILED;
    // The slots must start as null, because the loop below frees every slot up to the reported
    // number, including slots that an early failure never filled.
    std::vector<UsbCameraInfo*> records(kEnumerationCapacity, nullptr);
    uint32_t found = kEnumerationCapacity;
    const uint32_t status = enumerate(records.data(), &found);
    // Runs before the status is examined, since a failed enumeration can still have handed over
    // records. The upper bound matters because found is set by the callee:
    // HAL_1394GetNumVirtualCameras puts its skip count there, which may exceed 256.
    for (uint32_t i = 0; i < std::min(found, kEnumerationCapacity); ++i)
        std::unique_ptr<UsbCameraInfo>(records[i]).reset();
    if (status != HAL_OK) {
        *count = 0;
        return HAL_FAILED;
    }
    *count = found;
    return HAL_OK;
}

// Reads the topology map into block; the host-information status.
uint32_t ReadTopologyMap(const char* devicePath, std::vector<uint8_t>* block)
{
    *block = Fw1394BuildHostCsrRead(0xFFFF, FW1394_TOPOLOGY_MAP, FW1394_TOPOLOGY_MAP_LENGTH,
                                    FW1394_TOPOLOGY_INFO_SIZE);
    // The request block is also the answer buffer. On success the map starts at
    // FW1394_HOST_CSR_DATA within it, which is where the two topology readers look.
    return HAL_1394GetLocalHostInfo(devicePath, block->data(), static_cast<uint32_t>(block->size()));
}

}  // namespace

// ---- Enumeration ----------------------------------------------------------------------------

uint32_t HAL_1394GetCameras(UsbCameraInfo** cameras, uint32_t* count)
{
    if (cameras == nullptr || count == nullptr) {
        if (count != nullptr)
            *count = 0;
        return HAL_INVALID_ARGUMENT;
    }
    // *count carries the array's capacity in and the number of records out, so the capacity is
    // saved before anything overwrites it.
    const uint32_t capacity = *count;
    uint32_t found = 0;
    // The exits below go through here, so *count matches the records stored even after
    // HAL_BUFFER_TOO_SMALL. The caller owns those records and must free them in that case too.
    auto finish = [&](uint32_t status) {
        *count = found;
        return status;
    };
    for (const DriverClass& entry : kDriverTable) {
        const std::vector<platform::DeviceInterface> interfaces = PresentInterfaces(entry.interfaceClass);
        for (size_t index = 0; index < interfaces.size(); ++index) {
            const platform::DeviceInterface& device = interfaces[index];
            if (!IsKnownCameraDevicePath(device.path.c_str()))
                continue;
            if (entry.key != HAL_1394_DRIVER_BUS) {
                Record camera;
                // A device whose driver fails the handshake is still listed, but as an
                // incompatible record, so that HAL_1394CheckDriver can report it later.
                if (CheckDriverHandshake(device.path.c_str(), HAL_DRIVER_KDXCAM)) {
                    uint32_t status = HAL_OK;
                    camera = GetCamDriverCamera(device, &status);
                    if (!camera)
                        continue;
                    // Tested after the probe, so an interface without a camera cannot fill the
                    // array. With capacity 2, two cameras succeed and a third gives
                    // HAL_BUFFER_TOO_SMALL with *count 2. The limit of 99 counts all records found
                    // so far, whatever their driver; the record in hand is freed on return.
                    if (found >= kMaxDriverCameras || found >= capacity)
                        return finish(HAL_BUFFER_TOO_SMALL);
                } else {
                    if (found >= capacity)
                        return finish(HAL_BUFFER_TOO_SMALL);
                    camera = NewRecord(HAL_1394_DRIVER_INCOMPATIBLE, device.path);
                    // Such a record has no usable address. HAL_1394GetBusInfo reports its node as
                    // 63, and HAL_1394GetCameraIndex reports its index as 0xFFFF.
                    camera->nodeId = 0xFFFF;
                    camera->interfaceIndex = 0;
                    camera->busNumber = UINT32_MAX;
                }
                FillDriverTexts(camera.get(), device.device);
                // Ownership passes to the caller here; each record is later returned through
                // HAL_1394FreeCamera.
                cameras[found++] = camera.release();
                continue;
            }
            // Asked once per interface. A failed handshake does not stop the node walk; it changes
            // how the cameras found are labelled.
            const bool compatible = CheckDriverHandshake(device.path.c_str(), HAL_DRIVER_KDX1394);
            for (uint32_t node = 0; node < kMaxNodes; ++node) {
                uint32_t status = HAL_OK;
                Record camera = GetProDriverCamera(static_cast<uint32_t>(index) + 1, node, device.path, &status);
                if (!camera) {
                    // No node at this index means none at higher ones, so the walk ends. Any other
                    // failure concerns this node alone.
                    if (status == HAL_NODEADDRESS_ERROR)
                        break;
                    continue;
                }
                if (found >= capacity)
                    return finish(HAL_BUFFER_TOO_SMALL);
                // The node and bus numbers and the unique id stay valid in the record; the driver
                // kind, the interface index and the first text are replaced.
                if (!compatible) {
                    camera->driverKind = static_cast<CameraDriver>(HAL_1394_DRIVER_INCOMPATIBLE);
                    camera->interfaceIndex = 1;
                    camera->SetFirstText("FireWire Camera");
                }
                cameras[found++] = camera.release();
            }
        }
    }
    return finish(HAL_OK);
}

// On entry *count is the number of chip ids in skip, not the capacity, which has its own
// parameter. A null skip is accepted only with a count of 0.
uint32_t HAL_1394GetVirtualCameras(UsbCameraInfo** cameras, uint32_t capacity, const uint32_t* skip,
                                   uint32_t* count)
{
    if (cameras == nullptr || count == nullptr || (skip == nullptr && *count != 0))
        return HAL_INVALID_ARGUMENT;
    // Saved because *count is also the output.
    const uint32_t skipCount = *count;
    uint32_t found = 0;
    for (const platform::DeviceInterface& device : PresentInterfaces(HAL_1394_VIRTUAL_DRIVER_CLASS)) {
        for (uint32_t node = 0; node < kMaxNodes; ++node) {
            Record probe = NewRecord(HAL_1394_DRIVER_VIRTUAL, device.path);
            HAL_1394GetLocalNodeId(probe.get(), 0);
            probe->nodeId = static_cast<uint16_t>(node);
            uint32_t chipIdLow = 0;
            // The first node that cannot be read ends the walk for this interface, so nodes are
            // expected to be numbered from 0 without gaps. A bus reset during the read ends it as
            // well.
            if (HAL_1394ReadQuad(probe.get(), FW1394_ROM_CHIP_ID_LOW, 0xFFFF, &chipIdLow) != HAL_OK)
                break;
            // Cameras the caller already knows are passed over before the fuller probe. With a
            // null skip and a count of 0 the range is empty, so nothing matches.
            if (std::find(skip, skip + skipCount, chipIdLow) != skip + skipCount)
                continue;
            uint32_t status = HAL_OK;
            Record camera = GetVirtualDriverCamera(device, node, &status);
            if (!camera)
                continue;
            // The records stored so far remain the caller's, and *count tells how many there are.
            // The one that did not fit is freed on return.
            if (found >= capacity) {
                *count = found;
                return HAL_BUFFER_TOO_SMALL;
            }
            cameras[found++] = camera.release();
        }
    }
    *count = found;
    return HAL_OK;
}

// For each bus this lists the host first and then the node numbers that lie in gaps between known
// nodes. Nodes the bus driver already reports get no record of their own.
uint32_t HAL_1394GetBusNodes(UsbCameraInfo** nodes, uint32_t* count)
{
    if (nodes == nullptr || count == nullptr)
        return HAL_INVALID_ARGUMENT;
    const uint32_t capacity = *count;
    uint32_t written = 0;
    for (const char* interfaceClass : {HAL_1394_VIRTUAL_DRIVER_CLASS, HAL_1394_BUS_DRIVER_CLASS}) {
        const std::vector<platform::DeviceInterface> interfaces = PresentInterfaces(interfaceClass);
        for (size_t index = 0; index < interfaces.size(); ++index) {
            const std::string& path = interfaces[index].path;
            // Node numbers known to be in use on this bus; the gaps between them are what gets
            // reported further down.
            std::vector<uint32_t> noted;
            for (uint32_t i = 0; i < kMaxNodes; ++i) {
                uint16_t nodeId = 0;
                if (GetBusNodeInfo(i, path.c_str(), &nodeId, 0) != 0)
                    break;
                // Drops the bus bits, so that 0xFFC2 is noted as 2 and can be compared with the
                // host's number.
                noted.push_back(nodeId & 0x3F);
            }
            Record host = NewRecord(HAL_1394_DRIVER_BUS, path);
            host->interfaceIndex = static_cast<uint32_t>(index);
            uint32_t answered = 0;
            // Asks nodes 0, 1, 2 and so on until one fails. The highest node that answered is
            // taken as the host: with answers from 0 to 3, answered ends at 4 and hostNode is 3.
            for (; answered < kMaxNodes; ++answered) {
                host->nodeId = static_cast<uint16_t>(answered);
                uint32_t value = 0;
                if (HAL_1394ReadPhyRegister(host.get(), 0, 0, 0, &value) != HAL_OK)
                    break;
            }
            // No node answered: no bus behind this interface.
            if (answered == 0)
                continue;
            const uint32_t hostNode = answered - 1;
            noted.push_back(hostNode);
            host->nodeId = static_cast<uint16_t>(kLocalBus | hostNode);
            uint32_t first = 0, second = 0, third = 0;
            if (GetDeviceBusInfo(path.c_str(), nullptr, &first, &second, &third) != 0)
                second = kBusSecondUnknown;
            // Replaces the position in the enumeration set above with the second bus number, which
            // the gap records then inherit.
            host->interfaceIndex = second;
            host->busNumber = first * 100 + second;
            // Unlike the camera enumerations, a full array is no error here: the surplus is
            // dropped, *count equals the capacity and the result is HAL_OK.
            if (written >= capacity)
                break;
            // The reference must be taken before release() empties host. It stays valid afterwards
            // because the record lives on in the caller's array.
            const UsbCameraInfo& hostRecord = *host;
            nodes[written++] = host.release();

            // The host's number may be in the list twice, and std::unique removes only
            // neighbouring duplicates, so the sort has to come first.
            std::sort(noted.begin(), noted.end());
            noted.erase(std::unique(noted.begin(), noted.end()), noted.end());
            // Visits neighbouring pairs from the top down. For {0, 3, 5} it reports 4, then 2 and
            // 1. It stops at k = 1 so that noted[k - 1] exists; numbers below the lowest noted one
            // are not reported.
            for (size_t k = noted.size(); k-- > 1 && written < capacity;) {
                // The list is strictly ascending, so noted[k] is at least 1 and the subtraction
                // cannot wrap.
                for (uint32_t missing = noted[k] - 1; missing > noted[k - 1] && written < capacity; --missing) {
                    Record gap = std::make_unique<UsbCameraInfo>(hostRecord);
                    // Puts the first bus number into the upper ten bits, where the host record has
                    // the local-bus bits: first 1 and node 4 give 0x44.
                    gap->nodeId = static_cast<uint16_t>((first << 6) | missing);
                    nodes[written++] = gap.release();
                }
            }
        }
    }
    *count = written;
    return HAL_OK;
}

uint32_t HAL_1394GetNumCameras(uint32_t* count)
{
    // Counting is a complete enumeration, with the same device traffic and record creation as
    // HAL_1394GetCameras, so it costs about as much as fetching the list.
    return CountOnly(count, [](UsbCameraInfo** records, uint32_t* n) { return HAL_1394GetCameras(records, n); });
}

uint32_t HAL_1394GetNumBusNodes(uint32_t* count)
{
    return CountOnly(count, [](UsbCameraInfo** records, uint32_t* n) { return HAL_1394GetBusNodes(records, n); });
}

uint32_t HAL_1394GetNumVirtualCameras(const uint32_t* skip, uint32_t* count)
{
    if (count == nullptr)
        return HAL_FAILED;
    // *count is the skip count on entry and the camera count on return, so the input is kept
    // apart.
    const uint32_t skipCount = *count;
    // CountOnly presets its counter to 256, but the enumeration reads that variable as the number
    // of ids to skip, so the lambda replaces it before the call.
    return CountOnly(count, [&](UsbCameraInfo** records, uint32_t* n) {
        *n = skipCount;
        return HAL_1394GetVirtualCameras(records, kEnumerationCapacity, skip, n);
    });
}

uint32_t HAL_1394FreeCamera(UsbCameraInfo* camera)
{
    // Null is accepted and does nothing. The record must be one that an enumeration handed out,
    // and no pointer to it may be used afterwards.
    std::unique_ptr<UsbCameraInfo>(camera).reset();
    return HAL_OK;
}

uint32_t HAL_1394FreeBusNode(UsbCameraInfo* node)
{
    return HAL_1394FreeCamera(node);
}

uint32_t HAL_1394FreeVirtualCamera(UsbCameraInfo* camera)
{
    return HAL_1394FreeCamera(camera);
}

// ---- Record accessors -----------------------------------------------------------------------

uint32_t HAL_1394GetCameraIndex(UsbCameraInfo* camera, uint32_t* index)
{
    if (camera == nullptr || index == nullptr)
        return HAL_INVALID_ARGUMENT;
    *index = camera->busNumber & 0xFFFF;
    return HAL_OK;
}

uint32_t HAL_1394GetNodeId(UsbCameraInfo* camera, uint16_t* nodeId)
{
    return ReadRecordField(camera, &UsbCameraInfo::nodeId, nodeId, HAL_INVALID_ARGUMENT);
}

uint32_t HAL_1394SetNodeId(UsbCameraInfo* camera, uint16_t nodeId)
{
    // The stored node is the one HAL_1394ReadPhyRegister addresses next, so this redirects later
    // calls on the record.
    return WriteRecordField(camera, &UsbCameraInfo::nodeId, nodeId, HAL_INVALID_ARGUMENT);
}

uint32_t HAL_1394GetFlag(UsbCameraInfo* camera, uint8_t* flag)
{
    return ReadRecordField(camera, &UsbCameraInfo::driverOptionFlag, flag, HAL_INVALID_ARGUMENT);
}

uint32_t HAL_1394SetFlag(UsbCameraInfo* camera, uint8_t flag)
{
    // NewRecord starts the flag at 1, which is what a record holds until this is called.
    return WriteRecordField(camera, &UsbCameraInfo::driverOptionFlag, flag, HAL_INVALID_ARGUMENT);
}

uint32_t HAL_1394GetBusInfo(UsbCameraInfo* camera, uint32_t* interfaceIndex, uint32_t* busNumber,
                            uint32_t* nodeNumber)
{
    // All pointers are checked before anything is written, so a refused call changes no output.
    // The node is reported without its bus bits: 0xFFC5 gives 5.
    if (camera == nullptr || interfaceIndex == nullptr || busNumber == nullptr || nodeNumber == nullptr)
        return HAL_INVALID_ARGUMENT;
    *interfaceIndex = camera->interfaceIndex;
    *busNumber = camera->busNumber;
    *nodeNumber = camera->nodeId & 0x3F;
    return HAL_OK;
}

// Accepts any arguments, null included, and changes nothing.
uint32_t HAL_1394SetIndexStub(UsbCameraInfo*, uint32_t)
{
    return HAL_OK;
}

// ---- Identity -------------------------------------------------------------------------------

uint32_t HAL_1394GetCameraInfo(UsbCameraInfo* camera, uint32_t* commandRegsBase, uint32_t* vendorId,
                               uint32_t* chipIdLow, uint32_t* unitSwVersion, uint32_t* unitDependentValue,
                               char* vendorText, char* modelText, uint32_t* vendorSize, uint32_t* modelSize)
{
    if (camera == nullptr)
        return HAL_INVALID_ARGUMENT;
    // Cameras behind the virtual driver are identified by parsing the ROM here. On this path
    // unitSwVersion and unitDependentValue are never written, so the caller must not expect values
    // in them.
    if (camera->driverKind == HAL_1394_DRIVER_VIRTUAL)
        return GetVirtualCameraInfo(camera, commandRegsBase, vendorId, chipIdLow, vendorText, modelText, vendorSize,
                                    modelSize);
    return ReadCameraInfo(camera, commandRegsBase, vendorId, chipIdLow, unitSwVersion, unitDependentValue,
                          vendorText, modelText, vendorSize, modelSize);
}

bool GetVendorModelStrings(const char* devicePath, uint16_t nodeId, char* vendorText, char* modelText, uint32_t* vendorId,
                           uint32_t* chipIdLow, uint32_t* commandRegsBase, uint32_t driverKind)
{
    // Reports success without writing any output, so for this kind the caller's buffers keep their
    // contents.
    if (driverKind == 7)
        return true;
    if (devicePath == nullptr || vendorText == nullptr || modelText == nullptr)
        return false;
    // A temporary record gives the identity functions an address to work with; it is freed on
    // every return.
    Record probe = NewRecord(driverKind, devicePath);
    probe->nodeId = nodeId;
    uint32_t vendorSize = 0, modelSize = 0;
    // The first pass passes null texts to learn the sizes. HAL_BUFFER_TOO_SMALL is also accepted
    // from it, because the sizes are what matters here.
    const uint32_t status = HAL_1394GetCameraInfo(probe.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                                  nullptr, &vendorSize, &modelSize);
    if (status != HAL_OK && status != HAL_BUFFER_TOO_SMALL)
        return false;
    // Equality is refused too, which leaves room for a terminator in the caller's fixed-size
    // buffers.
    if (vendorSize >= HAL_1394_TEXT_SIZE || modelSize >= HAL_1394_TEXT_SIZE)
        return false;
    uint32_t unitSw = 0, unitDependent = 0;
    // The same variables now carry the buffer capacities into the second pass. Both text buffers
    // must therefore really hold HAL_1394_TEXT_SIZE characters.
    vendorSize = HAL_1394_TEXT_SIZE;
    modelSize = HAL_1394_TEXT_SIZE;
    return HAL_1394GetCameraInfo(probe.get(), commandRegsBase, vendorId, chipIdLow, &unitSw, &unitDependent,
                                 vendorText, modelText, &vendorSize, &modelSize) == HAL_OK;
}

uint32_t HAL_1394MakeUniqueId(char* destination, size_t size, const char* vendor, const char* model,
                              uint32_t vendorId, uint32_t chipIdLow)
{
    if (destination == nullptr || size == 0 || vendor == nullptr || model == nullptr)
        return HAL_INVALID_ARGUMENT;
    // Both numbers are padded to eight digits. Vendor "Acme Co", model "X 1", 0x1234 and 0x56 end
    // up as ACME_CO&X_1&0000123400000056. An id too long for the buffer is cut, and the result is
    // still HAL_OK.
    std::snprintf(destination, size, "%s&%s&%08x%08x", vendor, model, vendorId, chipIdLow);
    // The cast to unsigned char is needed because toupper is undefined for negative values, which
    // a plain char can hold for letters outside ASCII.
    for (char* c = destination; *c != '\0'; ++c)
        *c = *c == ' ' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(*c)));
    return HAL_OK;
}

uint32_t HAL_1394CheckDriver(UsbCameraInfo* camera, std::string* text)
{
    if (camera == nullptr)
        return HAL_INVALID_ARGUMENT;
    if (camera->driverKind != HAL_1394_DRIVER_INCOMPATIBLE)
        return HAL_OK;
    // The text is optional; the status is the same with or without it.
    if (text != nullptr)
        ReportIncompatibleDriver(text, camera->secondText ? camera->secondText.get() : nullptr);
    return HAL_STATUS_DRIVER_INCOMPATIBLE;
}

// ---- Register access ------------------------------------------------------------------------

uint32_t HAL_1394ReadQuad(UsbCameraInfo* camera, uint32_t offsetLow, uint16_t offsetHigh, uint32_t* value)
{
    // On HAL_GENERATION_ERROR *value may already hold a quadlet from the wrong node, so callers
    // must use it only after HAL_OK.
    return ResetChecked(camera, [&] { return ReadQuad(camera, offsetLow, offsetHigh, value); });
}

uint32_t HAL_1394WriteQuad(UsbCameraInfo* camera, uint32_t offsetLow, uint16_t offsetHigh, uint32_t value,
                           uint8_t option)
{
    // HAL_GENERATION_ERROR does not mean that nothing was written: the write had already succeeded
    // when the reset was noticed. Repeating it may apply it twice.
    return ResetChecked(camera, [&] { return WriteQuad(camera, offsetLow, offsetHigh, value, option); });
}

uint32_t HAL_1394ReadBulk(UsbCameraInfo* camera, uint32_t offsetLow, uint16_t offsetHigh, uint32_t* quadlets,
                          uint32_t count)
{
    // count is in quadlets. One pair of generation counts covers the whole block, so a reset at
    // any point during the transfer rejects all of it.
    return ResetChecked(camera, [&] { return ReadBulk(camera, offsetLow, offsetHigh, quadlets, count); });
}

uint32_t HAL_1394WriteBulk(UsbCameraInfo* camera, uint32_t offsetLow, uint16_t offsetHigh,
                           const uint32_t* quadlets, uint32_t count)
{
    return ResetChecked(camera, [&] { return WriteBulk(camera, offsetLow, offsetHigh, quadlets, count); });
}

// ---- Bus and host ---------------------------------------------------------------------------

uint32_t HAL_1394GetGenerationCount(const char* devicePath, uint32_t* count)
{
    if (devicePath == nullptr || count == nullptr)
        return HAL_INVALID_ARGUMENT;
    std::unique_ptr<platform::DeviceHandle> device = OpenDeviceHandle(devicePath);
    // Register accesses count generations first, so for a path that cannot be opened they return
    // this HAL_INVALID_ARGUMENT and never reach their own open.
    if (!device)
        return HAL_INVALID_ARGUMENT;
    uint8_t block[4] = {};
    uint32_t returned = 0;
    const uint32_t error = Control(*device, FW1394_IOCTL_GENERATION, block, sizeof block, block, sizeof block,
                                   &returned);
    device->Close();
    // Kept apart from other errors because BetweenGenerations goes on after HAL_NOT_IMPLEMENTED
    // but gives up after HAL_DRIVER_IO_FAILED.
    if (error == platform::kErrorInvalidFunction)
        return HAL_NOT_IMPLEMENTED;
    // A short answer counts as a failure, so *count is never loaded from a partly filled block.
    if (error != 0 || returned < sizeof block)
        return HAL_DRIVER_IO_FAILED;
    *count = hal_load_le32(block);
    return HAL_OK;
}

uint32_t HAL_1394GetBusResetChecked(UsbCameraInfo* camera, uint32_t* value)
{
    if (camera == nullptr || value == nullptr)
        return HAL_INVALID_ARGUMENT;
    // Opens its own handle for the request, separate from those used by the generation reads
    // before and after it.
    const auto readValue = [&]() -> uint32_t {
        std::unique_ptr<platform::DeviceHandle> device = OpenDeviceHandle(camera->devicePath);
        if (!device)
            return HAL_INVALID_HANDLE;
        uint8_t answer[4] = {};
        uint32_t returned = 0;
        const uint32_t error =
            Control(*device, FW1394_IOCTL_BUS_VALUE, nullptr, 0, answer, sizeof answer, &returned);
        device->Close();
        if (error != 0 || returned < sizeof answer)
            return HAL_FAILED;
        *value = hal_load_le32(answer);
        return HAL_OK;
    };
    // Keeping the second status means that a driver without the generation request yields
    // HAL_NOT_IMPLEMENTED even though *value has been filled.
    return BetweenGenerations(camera->devicePath, readValue, true);
}

uint32_t HAL_1394GetLocalHostInfo(const char* devicePath, uint8_t* block, uint32_t size)
{
    // The block states its own data length at byte 8. The size test must come first: it keeps the
    // subtraction from wrapping, and subtracting from size avoids the overflow that adding to a
    // huge stated length could cause.
    if (devicePath == nullptr || block == nullptr || size < FW1394_HOST_INFO_HEADER + 4 ||
        hal_load_le32(block + 8) > size - FW1394_HOST_INFO_HEADER - 4)
        return HAL_INVALID_ARGUMENT;
    platform::OpenParams params;
    std::unique_ptr<platform::DeviceHandle> device;
    const uint32_t openError = platform::DeviceIo::Current().Open(devicePath, params, &device);
    // Open and request failures are returned as Windows error codes, not as HAL statuses, so
    // callers should compare with HAL_OK and not look for particular HAL values.
    if (openError != 0)
        return openError;
    // Header, four more bytes and the stated data length. A larger buffer is allowed, but only
    // this much is exchanged with the driver.
    const uint32_t length = static_cast<uint32_t>(FW1394_HOST_INFO_HEADER + 4) + hal_load_le32(block + 8);
    const uint32_t error = Control(*device, FW1394_IOCTL_HOST_INFO, block, length, block, length);
    device->Close();
    if (error != 0)
        return error;
    // The request can succeed while the host refuses it; the first word of the answer tells, and
    // any nonzero value gives the same result.
    return hal_load_le32(block) != 0 ? kHostInfoRefused : HAL_OK;
}

uint32_t HAL_1394GetHostValue64(UsbCameraInfo* camera, uint64_t* value)
{
    if (camera == nullptr || value == nullptr)
        return HAL_INVALID_ARGUMENT;
    // The handle is dropped at once. The test exists because failures of the request further down
    // are hidden by the default value, and an unreachable device should still be reported.
    if (!OpenDeviceHandle(camera->devicePath))
        return HAL_INVALID_HANDLE;
    std::vector<uint8_t> block = Fw1394BuildHostInfo(FW1394_HOST_LEVEL_VALUE, 16);
    // A refused request and an answer that cannot be parsed both end in the default with HAL_OK,
    // so the caller cannot tell a default from a reading.
    if (HAL_1394GetLocalHostInfo(camera->devicePath, block.data(), static_cast<uint32_t>(block.size())) != HAL_OK ||
        !Fw1394ParseHostValue(block.data(), block.size(), value))
        *value = kHostValueDefault;
    return HAL_OK;
}

bool HAL_1394GetNodeCount(const char* devicePath, uint32_t* count)
{
    if (count == nullptr)
        return false;
    std::vector<uint8_t> block;
    // Also covers a null devicePath, which HAL_1394GetLocalHostInfo rejects. *count is left
    // untouched on failure.
    if (ReadTopologyMap(devicePath, &block) != HAL_OK)
        return false;
    *count = hal_load_le16(block.data() + FW1394_HOST_CSR_DATA + FW1394_TOPOLOGY_NODE_COUNT);
    return true;
}

uint32_t HAL_1394GetNodeList(UsbCameraInfo* camera, uint32_t* nodeNumber, uint32_t* busNumber, uint32_t* count,
                             uint32_t* quadlets)
{
    if (camera == nullptr || nodeNumber == nullptr || busNumber == nullptr || count == nullptr)
        return HAL_INVALID_ARGUMENT;
    *nodeNumber = camera->nodeId & 0x3F;
    *busNumber = camera->busNumber;
    // The node and bus numbers come from the record and are already written at this point, so they
    // are set even when the topology read fails.
    std::vector<uint8_t> block;
    const uint32_t status = ReadTopologyMap(camera->devicePath, &block);
    if (status != HAL_OK)
        return status;
    const uint8_t* map = block.data() + FW1394_HOST_CSR_DATA;
    const uint32_t listed = hal_load_le16(map + FW1394_TOPOLOGY_LIST_COUNT);
    // The count comes from the device and steers the copy below, so it is bounded before it is
    // used as an index limit.
    if (listed > FW1394_TOPOLOGY_MAX_LIST)
        return HAL_INVALID_DATA;
    if (quadlets == nullptr) {
        *count = listed;
        return HAL_OK;
    }
    // Reports the size needed and copies nothing: a capacity of 3 with 5 entries listed returns
    // *count 5.
    if (*count < listed) {
        *count = listed;
        return HAL_BUFFER_TOO_SMALL;
    }
    for (uint32_t i = 0; i < listed; ++i)
        quadlets[i] = hal_load_le32(map + FW1394_TOPOLOGY_LIST + 4 * i);
    *count = listed;
    return HAL_OK;
}

// Fills list[i] with the low chip id of node i. A node that does not answer leaves its entry as
// the caller had it, so the list should be preset to a recognisable value.
uint32_t HAL_1394ReadNodeGuids(UsbCameraInfo* camera, uint32_t* list, uint32_t count)
{
    if (camera == nullptr || list == nullptr)
        return HAL_INVALID_ARGUMENT;
    bool failed = false;
    for (uint32_t i = 0; i < count; ++i) {
        // A count above 63 still gets its first 63 nodes read, but the overall result is
        // HAL_FAILED.
        if (i >= kMaxNodes) {
            failed = true;
            break;
        }
        std::unique_ptr<platform::DeviceHandle> device = OpenDeviceHandle(camera->devicePath);
        // A path that cannot be opened ends the call at once, unlike a node that fails, since no
        // other node could be reached either.
        if (!device)
            return HAL_FAILED;
        camdrv::AsyncHeader header;
        header.rawMode = 1;
        header.getGeneration = 1;
        // Ten bits of bus number above six bits of node number: bus 1023 and node 5 give 0xFFC5.
        header.nodeId = static_cast<uint16_t>(((camera->busNumber & 0x3FF) << 6) | i);
        header.offsetHigh = 0xFFFF;
        header.offsetLow = FW1394_ROM_CHIP_ID_LOW;
        header.byteCount = 4;
        std::vector<uint8_t> block = camdrv::BuildAsyncBlock(header, nullptr, 1);
        uint32_t returned = 0;
        const uint32_t error = Control(*device, camdrv::kIoctlAsyncRead, block.data(),
                                       static_cast<uint32_t>(block.size()), block.data(),
                                       static_cast<uint32_t>(block.size()), &returned);
        device->Close();
        uint32_t chipIdLow = 0;
        // One silent node does not stop the scan; it only turns the final result into HAL_FAILED.
        if (error != 0 || !camdrv::ParseAsyncData(block.data(), returned, 1, &chipIdLow)) {
            failed = true;
            continue;
        }
        list[i] = chipIdLow;
    }
    return failed ? HAL_FAILED : HAL_OK;
}

uint32_t HAL_1394FindVendorNode(UsbCameraInfo* camera, uint32_t* found)
{
    if (camera == nullptr || found == nullptr)
        return HAL_INVALID_ARGUMENT;
    *found = 0;
    // This overwrites nodeId in the caller's record with the host's own node number. If it fails,
    // the node already stored there is the one skipped below.
    HAL_1394GetLocalNodeId(camera, 0);
    const uint32_t own = camera->nodeId & 0x3F;
    uint32_t nodes = 0;
    // An unknown node count means nothing is searched: the call returns HAL_OK with *found 0, the
    // same as a search without a match.
    if (!HAL_1394GetNodeCount(camera->devicePath, &nodes))
        nodes = 0;
    nodes = std::min(nodes, kMaxNodes);
    // The loop readdresses a copy, so the caller's record does not end up pointing at the last
    // node tried.
    UsbCameraInfo probe(*camera);
    for (uint32_t n = 0; n < nodes; ++n) {
        if (n == own)
            continue;
        probe.nodeId = static_cast<uint16_t>(kLocalBus + n);
        uint32_t header = 0;
        if (HAL_1394ReadQuad(&probe, FW1394_ROM_ROOT_HEADER, 0xFFFF, &header) != HAL_OK)
            continue;
        const uint32_t entries = Fw1394RomLength(header);
        // An entry that cannot be read ends the search of this node, and the next node is tried.
        for (uint32_t e = 0; e < entries; ++e) {
            uint32_t entry = 0;
            if (HAL_1394ReadQuad(&probe, FW1394_ROM_ROOT_ENTRIES + 4 * e, 0xFFFF, &entry) != HAL_OK)
                break;
            const uint8_t key = Fw1394RomKey(entry);
            // The top two key bits are the entry type, and 0 means the value is in the entry
            // itself. Key 0x03 passes, while 0x83 refers to a leaf elsewhere and is skipped.
            if ((key >> 6) != 0 || (key & 0x0F) != 3)
                continue;
            const uint32_t vendor = Fw1394RomValue(entry);
            if (std::find(std::begin(kVendorNodeIds), std::end(kVendorNodeIds), vendor) != std::end(kVendorNodeIds)) {
                *found = 1;
                return HAL_OK;
            }
            // The first vendor entry decides for the node; later entries are not examined.
            break;
        }
    }
    return HAL_OK;
}

uint32_t HAL_1394GetLocalNodeId(UsbCameraInfo* camera, uint32_t flag)
{
    if (camera == nullptr)
        return HAL_INVALID_ARGUMENT;
    uint16_t address = 0;
    const uint32_t status = HAL_1394SendDriverControl(camera->devicePath, &address, flag);
    if (status != HAL_OK)
        return status;
    // Keeps the node bits alone, so 0xFFC2 is stored as 2. The record is unchanged when the
    // request fails.
    camera->nodeId = address & 0x3F;
    return HAL_OK;
}

uint32_t HAL_1394SendDriverControl(const char* devicePath, uint16_t* value, uint32_t flag)
{
    if (devicePath == nullptr || value == nullptr)
        return HAL_INVALID_ARGUMENT;
    std::unique_ptr<platform::DeviceHandle> device = OpenDeviceHandle(devicePath);
    if (!device)
        return HAL_INVALID_HANDLE;
    uint8_t block[8];
    // Only the lowest bit of flag reaches the driver, so 2 acts like 0 and 3 like 1.
    hal_store_le32(block, flag & 1);
    hal_store_le32(block + 4, 0);
    uint32_t returned = 0;
    const uint32_t error = Control(*device, FW1394_IOCTL_NODE_ADDRESS, block, sizeof block, block, sizeof block,
                                   &returned);
    device->Close();
    // The answer is the second word, of which the low 16 bits are the node address. Requiring all
    // eight bytes prevents the zero stored there beforehand from passing as an address.
    if (error != 0 || returned < sizeof block)
        return HAL_FAILED;
    *value = static_cast<uint16_t>(hal_load_le32(block + 4));
    return HAL_OK;
}

uint32_t HAL_1394ReadPhyRegister(UsbCameraInfo* camera, uint32_t a, uint32_t b, uint32_t c, uint32_t* value)
{
    if (camera == nullptr || value == nullptr)
        return HAL_INVALID_ARGUMENT;
    std::unique_ptr<platform::DeviceHandle> device = OpenDeviceHandle(camera->devicePath);
    if (!device) {
        HAL_LogLastError("HAL_1394ReadPhyRegister", HAL_SOURCE, __LINE__);
        return HAL_FAILED;
    }
    uint8_t block[FW1394_PHY_BLOCK_SIZE];
    // The node comes from the record, which is how HAL_1394GetBusNodes steps through a bus: it
    // changes nodeId and calls again.
    Fw1394BuildPhyBlock(block, a, b, c, camera->nodeId);
    uint32_t returned = 0;
    const uint32_t error = Control(*device, FW1394_IOCTL_PHY, block, sizeof block, block, sizeof block, &returned);
    device->Close();
    // For HAL_1394GetBusNodes a failure here is the usual end of its scan, so log entries from
    // this place do not by themselves mean a broken device.
    if (error != 0 || returned < sizeof block) {
        HAL_LogLastError("HAL_1394ReadPhyRegister()", HAL_SOURCE, __LINE__);
        return HAL_FAILED;
    }
    *value = hal_load_le32(block + FW1394_PHY_VALUE);
    return HAL_OK;
}

uint32_t HAL_1394SetBusOption(UsbCameraInfo* camera)
{
    if (camera == nullptr)
        return HAL_INVALID_ARGUMENT;
    std::unique_ptr<platform::DeviceHandle> device = OpenDeviceHandle(camera->devicePath);
    if (!device)
        return HAL_INVALID_HANDLE;
    uint8_t block[4];
    hal_store_le32(block, FW1394_BUS_OPTION_VALUE);
    // The driver returns no data, so the request's error code is the only sign of success.
    const uint32_t error = Control(*device, FW1394_IOCTL_BUS_OPTION, block, sizeof block, nullptr, 0);
    device->Close();
    return error == 0 ? HAL_OK : HAL_FAILED;
}

uint32_t HAL_1394CheckSystemVersion(uint32_t, uint32_t* flag)
{
    if (flag == nullptr)
        return HAL_INVALID_ARGUMENT;
    uint32_t index = 0;
    const HALError os = GetOsDescription(&index, nullptr, nullptr);
    if (os != HAL_OK)
        return os;
    // *flag is written after both queries have succeeded; a failure of either returns its own
    // status and leaves the flag alone.
    uint64_t megabytes = 0;
    const HALError memory = GetPhysicalMemoryMB(&megabytes);
    if (memory != HAL_OK)
        return memory;
    // Both conditions must hold: index 3 with 4096 MB gives 1, index 3 with 2048 MB gives 0, and
    // index 2 gives 0 whatever the memory. Exactly 3500 MB is enough.
    const bool wide = index == 1 || index == 3 || index == 5 || index == 7 || index == 9;
    *flag = wide && megabytes >= kMinMemoryMB ? 1 : 0;
    return HAL_OK;
}

// ---- Forwarders -----------------------------------------------------------------------------

uint32_t HAL_1394GetMaxSpeed(UsbCameraInfo* camera, uint32_t* speedCode)
{
    // Like the forwarders after it, this passes its arguments on unchanged and returns the
    // callee's result. No generation counts are taken at this level, unlike in the register
    // functions above.
    return GetMaxSpeed(camera, speedCode);
}

uint32_t HAL_1394SharedForward2(UsbCameraInfo* camera, uint32_t speedCode)
{
    return SetAsyncBusSpeed(camera, speedCode);
}

uint32_t HAL_1394SharedForward3()
{
    return SharedReturnFive();
}

uint32_t HAL_1394EnableNonKDXCamera(UsbCameraInfo* camera, uint32_t* value)
{
    return EnableNonKDXCamera(camera, value);
}

uint32_t HAL_1394GetPCIeBusSpeed(UsbCameraInfo* camera, uint32_t* linkSpeed)
{
    return GetPCIeBusSpeed(camera, linkSpeed);
}

uint32_t HAL_1394GetDriverFileKind(UsbCameraInfo* camera, uint32_t* kind)
{
    return GetDriverFileKind(camera, kind);
}

uint32_t HAL_1394IsoInit(UsbCameraInfo* camera, IsoResources* resources)
{
    return IsoInit(camera, resources);
}

uint32_t HAL_1394IsoStart(UsbCameraInfo* camera, HALBufferArray* buffers, HalBufferCallback callback, void* context)
{
    return IsoStart(camera, buffers, callback, context);
}

uint32_t HAL_1394IsoRequeueBuffer(UsbCameraInfo* camera, HALBuffer* buffer)
{
    return IsoRequeueBuffer(camera, buffer);
}

uint32_t HAL_1394IsoStop(UsbCameraInfo* camera)
{
    return IsoStop(camera);
}

uint32_t HAL_1394IsoCleanup(UsbCameraInfo* camera, IsoResources resources)
{
    // The resources arrive by value, whereas HAL_1394IsoInit takes a pointer, so the caller's own
    // structure is not reset by this call.
    return IsoCleanup(camera, resources);
}

uint32_t HAL_1394Stub2()
{
    return HAL_OK;
}

uint32_t HAL_1394Stub3()
{
    return HAL_OK;
}

uint32_t HAL_1394NotSupported()
{
    // A fixed answer that reaches no device, in contrast to the two stubs above, which report
    // success.
    return HAL_NOT_IMPLEMENTED;
}
