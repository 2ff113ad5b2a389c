// The simulated 1394 installation. Its request layouts are written here from the drivers'
// descriptions, independently of the producer's code.
#include "tests/support/sim1394/Sim1394.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace tess::sim1394 {

namespace {

namespace pf = tess::platform;

// The Windows code ERROR_IO_DEVICE, returned here when a request names a node or an address that
// does not answer.
constexpr uint32_t kErrorIoDevice = 1117;

// These are the low 32 bits of a 48-bit bus address; the requests carry the upper 16 bits, 0xFFFF,
// in a field of their own.
constexpr uint32_t kRomBase = 0xF0000400;
constexpr uint32_t kTopologyMap = 0xF0001000;
constexpr uint32_t kTopologyMapLength = 1040;
constexpr const char* kVirtualDeviceId = "1394_KDX_VIRTUAL_DEVICE";
constexpr uint32_t kBusValue = 0x5A5A0001;

// The little-endian helpers do not check bounds, so Serve tests a request's length before it reads
// a field. Bytes 78 56 34 12 give 0x12345678.
uint32_t Le32(const std::vector<uint8_t>& b, size_t at)
{
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
uint16_t Le16(const std::vector<uint8_t>& b, size_t at)
{
    return uint16_t(b[at] | b[at + 1] << 8);
}
uint64_t Le64(const std::vector<uint8_t>& b, size_t at)
{
    return uint64_t(Le32(b, at)) | uint64_t(Le32(b, at + 4)) << 32;
}
void PutLe32(std::vector<uint8_t>& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = uint8_t(v >> (8 * i));
}
void PutLe16(std::vector<uint8_t>& b, size_t at, uint16_t v)
{
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
}
void PutLe64(std::vector<uint8_t>& b, size_t at, uint64_t v)
{
    PutLe32(b, at, uint32_t(v));
    PutLe32(b, at + 4, uint32_t(v >> 32));
}
// Quadlets that travel on the bus are big-endian, unlike the request fields around them:
// 0x31333934 is stored as 31 33 39 34, the text "1394".
void PutBe32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}
uint32_t Be32(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

std::string Lower(std::string s)
{
    // The unsigned char parameter matters: std::tolower is undefined for negative values, which a
    // plain char above 127 may have.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

// "\\?\" + the instance id with "\" turned into "#" + "#" + the class in lower case.
std::string InterfacePath(const std::string& instanceId, const std::string& classGuid)
{
    // Instance "KDX1394\BUS\0" becomes "\\?\kdx1394#bus#0#" followed by the class. AddHost and
    // BusDriverPath both depend on getting the same string for the same input.
    std::string id = instanceId;
    std::replace(id.begin(), id.end(), '\\', '#');
    return "\\\\?\\" + Lower(id) + "#" + Lower(classGuid);
}

// A textual leaf: header, two zero quadlets, the text packed most significant byte first.
std::vector<uint32_t> TextLeaf(const std::string& text)
{
    // Rounds up to whole quadlets, and the unused bytes stay zero: "Quillory" needs 2, a text of 9
    // characters needs 3.
    const size_t quads = (text.size() + 3) / 4;
    std::vector<uint32_t> leaf(3 + quads, 0);
    // The upper half counts the quadlets after this one: 4 for "Quillory", whose leaf has 5 in
    // all. The lower half stays zero.
    leaf[0] = uint32_t(2 + quads) << 16;
    // The first character goes to bits 31 to 24, so "Quil" becomes 0x5175696C.
    for (size_t i = 0; i < text.size(); ++i)
        leaf[3 + i / 4] |= uint32_t(uint8_t(text[i])) << (24 - 8 * (i % 4));
    return leaf;
}

}  // namespace

// Give cameras on one host different chipIdLow values: AddCameraDriver forms the instance id, and
// from it the device path, from vendorId, chipIdHigh and chipIdLow.
NodeSpec CameraNode(uint32_t chipIdLow, uint32_t vendorId)
{
    NodeSpec n;
    n.vendorId = vendorId;
    n.chipIdHigh = 0x21;
    n.chipIdLow = chipIdLow;
    n.moduleVendorId = 0x00A0B1;
    n.vendor = "Quillory";
    n.model = "TX 1394 Mono";
    return n;
}

// Entries that point to a leaf or directory hold a distance in quadlets, counted from the entry
// itself. The one at 0x424 holds 4 and so leads to 0x424 + 16 = 0x434, the unit directory.
// Inserting or removing a quadlet therefore means correcting each distance that spans it, and the
// fixed addresses used by kIoctlConfigInfo as well.
std::vector<uint32_t> BuildRom(const NodeSpec& n)
{
    // 0x400 bus-info block, 0x414 root directory (4 entries), 0x428 unique-id leaf, 0x434 unit
    // directory (3 entries), 0x444 unit-dependent directory (4 entries), 0x458 vendor leaf, then the
    // model leaf.
    std::vector<uint32_t> rom = {
        0x0404A5C3, 0x31333934, 0xE0FF8112, (n.vendorId & 0xFFFFFF) << 8 | n.chipIdHigh, n.chipIdLow,
        4u << 16, 0x03u << 24 | (n.moduleVendorId & 0xFFFFFF), 0x0Cu << 24 | 0x0083C0, 0x8Du << 24 | 2,
        0xD1u << 24 | 4,
        2u << 16, (n.vendorId & 0xFFFFFF) << 8 | n.chipIdHigh, n.chipIdLow,
        3u << 16, 0x12u << 24 | 0x00A02D, 0x13u << 24 | (n.unitSwVersion & 0xFFFFFF), 0xD4u << 24 | 1,
        4u << 16, 0x40u << 24 | ((n.commandRegsBase - 0xF0000000u) / 4 & 0xFFFFFF), 0x81u << 24 | 3, 0,
        0x38u << 24 | (n.unitDependentValue & 0xFFFFFF),
    };
    const std::vector<uint32_t> vendor = TextLeaf(n.vendor);
    const std::vector<uint32_t> model = TextLeaf(n.model);
    // The model entry at 0x450 points behind the vendor leaf.
    rom[20] = 0x82u << 24 | uint32_t((0x458 + 4 * vendor.size() - 0x450) / 4);
    rom.insert(rom.end(), vendor.begin(), vendor.end());
    rom.insert(rom.end(), model.begin(), model.end());
    return rom;
}

// ---- Devices --------------------------------------------------------------------------------

struct Sim1394::Device : pf::sim::SimDevice {
    // The kind decides how Serve treats a request. kWindowsBus accepts just the request that adds
    // or removes the virtual device, kCameraDriver uses its own node instead of the node id in
    // most requests, and kVirtual has a stricter block size rule for transfers.
    enum class Kind { kWindowsBus, kBusDriver, kVirtual, kCameraDriver };
    Device(Sim1394* owner, Kind kind, uint32_t host, uint32_t node, uint32_t handshake)
        : owner(owner), kind(kind), host(host), node(node), handshake(handshake) {}

    // Devices keep no changing state. Everything a request reads or alters lives in the owner, and
    // Serve takes the owner's lock.
    uint32_t OnControl(uint64_t, uint32_t code, const std::vector<uint8_t>& input, uint32_t outputSize,
                       std::vector<uint8_t>* reply) override
    {
        return owner->Serve(*this, code, input, outputSize, reply);
    }

    Sim1394* const owner;
    const Kind kind;
    const uint32_t host;
    const uint32_t node;  // camera drivers: the node they serve
    const uint32_t handshake;
};

Sim1394::Sim1394(pf::sim::SimPlatform& sim) : sim_(sim) {}

// Registered devices hold a plain pointer to this object, so their paths are withdrawn before it
// goes. The list is copied first so that Unregister is called here without holding mutex_.
Sim1394::~Sim1394()
{
    std::vector<std::string> paths;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        paths = registered_;
    }
    for (const std::string& p : paths)
        sim_.devices.Unregister(p);
}

uint32_t Sim1394::AddHost(const HostSpec& spec)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const uint32_t index = static_cast<uint32_t>(hosts_.size());
    Host host;
    host.spec = spec;
    pf::sim::SimDeviceSpec dev;
    // The index at the end keeps the instance ids, and so the interface paths, of several hosts
    // apart.
    dev.instanceId = "PCI\\VEN_104C&DEV_8025&SUBSYS_00000000\\4&2A3B&0&00E" + std::to_string(index);
    dev.setupClass = kHostControllerClass;
    dev.enumerator = "PCI";
    dev.description = "1394 OHCI Compliant Host Controller";
    dev.driver = pf::DriverInfo{"1394 OHCI Compliant Host Controller", "Microsoft", 0, 0};
    host.device = sim_.tree.Add(0, dev);
    // An inactive host is still in the device tree and still gets its Windows bus device; just the
    // interface lacks the active flag.
    sim_.tree.AddInterface(host.device, kHostControllerClass, InterfacePath(dev.instanceId, kHostControllerClass),
                           spec.active ? uint32_t{pf::kInterfaceActive} : 0u);
    // The host is a node on its own bus too, with a ROM that can be read like a camera's. NodeOf
    // gives it the number after the last camera.
    host.self.spec.vendorId = 0x00105A;
    host.self.spec.chipIdLow = 0x0000F000 + index;
    host.self.spec.makerCamera = false;
    host.self.rom = BuildRom(host.self.spec);
    // host has been moved from after this line, so the code below reaches the stored copy through
    // hosts_.back().
    hosts_.push_back(std::move(host));

    const std::string windowsBus = WindowsBusPath(index);
    sim_.devices.Register(windowsBus, std::make_shared<Device>(this, Device::Kind::kWindowsBus, index, 0, 0));
    registered_.push_back(windowsBus);
    if (spec.busDriver) {
        pf::sim::SimDeviceSpec bus;
        bus.instanceId = "KDX1394\\BUS\\" + std::to_string(index);
        bus.setupClass = kHostControllerClass;
        bus.enumerator = "KDX1394";
        bus.description = "Quillory 1394 Bus";
        bus.driver = pf::DriverInfo{"Quillory 1394 Bus Driver", "Quillory, Inc.", 0, 0};
        const pf::DevNode node = sim_.tree.Add(hosts_.back().device, bus);
        const std::string path = InterfacePath(bus.instanceId, kBusDriverClass);
        sim_.tree.AddInterface(node, kBusDriverClass, path);
        // The node argument 0 is a filler: requests to the bus driver name their node by id.
        sim_.devices.Register(path, std::make_shared<Device>(this, Device::Kind::kBusDriver, index, 0,
                                                             spec.busDriverHandshake));
        registered_.push_back(path);
    }
    return index;
}

// The returned index is also the camera's node number on the bus. Each added camera moves the
// host's own number up by one, yet the generation stays the same until BusReset is called.
uint32_t Sim1394::AddNode(uint32_t host, const NodeSpec& node)
{
    std::lock_guard<std::mutex> lock(mutex_);
    Node n;
    n.spec = node;
    n.rom = node.rom ? *node.rom : BuildRom(node);
    // at() throws for an unknown host, which makes the unchecked index on the next line valid.
    // push_back may move the nodes, so a Node pointer must not be kept beyond the lock.
    hosts_.at(host).nodes.push_back(std::move(n));
    return static_cast<uint32_t>(hosts_[host].nodes.size() - 1);
}

void Sim1394::SetHostNode(uint32_t host, const NodeSpec& node)
{
    std::lock_guard<std::mutex> lock(mutex_);
    Node& self = hosts_.at(host).self;
    // Just the description and the ROM are replaced; register values written earlier stay.
    self.spec = node;
    self.rom = node.rom ? *node.rom : BuildRom(node);
}

std::string Sim1394::AddCameraDriver(uint32_t host, uint32_t node, const std::string& classGuid, uint32_t handshake)
{
    std::lock_guard<std::mutex> lock(mutex_);
    Host& h = hosts_.at(host);
    const NodeSpec& spec = h.nodes.at(node).spec;
    char unique[32];
    // Vendor 0x00A0B1, high part 0x21 and low part 1 give "00A0B12100000001".
    std::snprintf(unique, sizeof unique, "%06X%02X%08X", spec.vendorId, spec.chipIdHigh, spec.chipIdLow);
    pf::sim::SimDeviceSpec dev;
    dev.instanceId = "1394\\QUILLORY&CAMERA\\" + std::string(unique);
    dev.setupClass = "{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}";
    dev.enumerator = "1394";
    dev.description = spec.model;
    dev.driver = pf::DriverInfo{"Quillory 1394 Camera", "Quillory, Inc.", 0, 0};
    const pf::DevNode device = sim_.tree.Add(h.device, dev);
    const std::string path = InterfacePath(dev.instanceId, classGuid);
    sim_.tree.AddInterface(device, classGuid, path);
    // The device stores indices rather than pointers, so it still finds its node after AddNode has
    // made the vector grow.
    sim_.devices.Register(path, std::make_shared<Device>(this, Device::Kind::kCameraDriver, host, node, handshake));
    registered_.push_back(path);
    return path;
}

std::string Sim1394::BusDriverPath(uint32_t host) const
{
    // Computed from the same parts as in AddHost, not looked up, so it needs no lock and does not
    // tell whether the host has a bus driver.
    return InterfacePath("KDX1394\\BUS\\" + std::to_string(host), kBusDriverClass);
}

std::string Sim1394::VirtualDevicePath(uint32_t host) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return hosts_.at(host).virtualPath;
}

std::string Sim1394::WindowsBusPath(uint32_t host)
{
    return "\\\\.\\1394BUS" + std::to_string(host);
}

void Sim1394::BusReset(uint32_t host)
{
    std::lock_guard<std::mutex> lock(mutex_);
    ++hosts_.at(host).generation;
}

void Sim1394::ResetDuringNextAccess(uint32_t host)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Arms a single reset. AfterAccess uses it up at the end of the next successful register
    // transfer or bus value request; requests that fail leave it armed.
    hosts_.at(host).resetOnAccess = true;
}

uint32_t Sim1394::Generation(uint32_t host) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return hosts_.at(host).generation;
}

void Sim1394::SetGenerationSupported(bool supported)
{
    std::lock_guard<std::mutex> lock(mutex_);
    generationSupported_ = supported;
}

void Sim1394::SetEnableNonMakerSupported(bool supported)
{
    std::lock_guard<std::mutex> lock(mutex_);
    enableNonMakerSupported_ = supported;
}

void Sim1394::FailVirtualAdds(uint32_t host, uint32_t count)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The count goes down with each failed add, so with 2 the first two attempts fail and the
    // third goes on to the normal checks.
    hosts_.at(host).failAdds = count;
}

bool Sim1394::HasVirtualDevice(uint32_t host) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return hosts_.at(host).virtualDevice != 0;
}

uint32_t Sim1394::Register(uint32_t host, uint32_t node, uint32_t address) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto& regs = hosts_.at(host).nodes.at(node).registers;
    auto it = regs.find(address);
    // A register that was never written reads as 0, as it does over the bus. ROM contents are not
    // visible here, since they are kept apart from the registers.
    return it == regs.end() ? 0 : it->second;
}

void Sim1394::SetRegister(uint32_t host, uint32_t node, uint32_t address, uint32_t value)
{
    std::lock_guard<std::mutex> lock(mutex_);
    hosts_.at(host).nodes.at(node).registers[address] = value;
}

void Sim1394::LimitNodeInfo(uint32_t host, uint32_t limit)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Affects kIoctlNodeInfo alone: a node at or above the limit is reported as not found there
    // but still answers transfers.
    hosts_.at(host).nodeInfoLimit = limit;
}

uint32_t Sim1394::LayoutErrors() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return layoutErrors_;
}

// ---- Requests -------------------------------------------------------------------------------

uint32_t Sim1394::Refuse()
{
    // Counting lets a test tell a badly formed request from a failure the simulation was told to
    // produce. The caller already holds mutex_.
    ++layoutErrors_;
    return pf::kErrorInvalidParameter;
}

// Only the low six bits, the node number, count; the bus number above them is ignored. With two
// cameras, 0xFFC0 and 0xFFC1 are the cameras, 0xFFC2 is the host and 0xFFC3 is nobody.
Sim1394::Node* Sim1394::NodeOf(Host& host, uint16_t nodeId)
{
    const uint32_t number = nodeId & 0x3F;
    if (number < host.nodes.size())
        return &host.nodes[number];
    if (number == host.nodes.size())
        return &host.self;
    return nullptr;
}

bool Sim1394::ReadQuadlet(Node& node, uint16_t offsetHigh, uint32_t address, uint32_t* value)
{
    if (offsetHigh != 0xFFFF)
        return false;
    // The ROM ends with its last stored quadlet. An address behind it is looked up as a register
    // and reads as 0 unless it was written, so a reader that runs past the end gets no error.
    if (address >= kRomBase && address < kRomBase + 4 * node.rom.size()) {
        *value = node.rom[(address - kRomBase) / 4];
        return true;
    }
    auto it = node.registers.find(address);
    *value = it == node.registers.end() ? 0 : it->second;
    return true;
}

void Sim1394::AfterAccess(Host& host)
{
    // Called after the reply has been filled, so the access that triggers the reset still reports
    // the old generation.
    if (host.resetOnAccess) {
        host.resetOnAccess = false;
        ++host.generation;
    }
}

// Runs under the lock Serve holds. mutex_ is not recursive, so calling a public method such as
// HasVirtualDevice from here would deadlock.
uint32_t Sim1394::AddVirtual(uint32_t index)
{
    Host& host = hosts_.at(index);
    // Comes before the check for an existing device, so a planned failure is used up even when the
    // device is already there.
    if (host.failAdds > 0) {
        --host.failAdds;
        return pf::kErrorGenFailure;
    }
    if (host.virtualDevice != 0)
        return pf::kErrorAlreadyExists;
    pf::sim::SimDeviceSpec dev;
    dev.instanceId = std::string("1394\\") + kVirtualDeviceId + "\\" + std::to_string(index);
    dev.setupClass = "{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}";
    dev.enumerator = "1394";
    dev.description = "Quillory 1394 Virtual Device";
    dev.driver = pf::DriverInfo{"Quillory 1394 Virtual Device", "Quillory, Inc.", 0, 0};
    host.virtualDevice = sim_.tree.Add(host.device, dev);
    host.virtualPath = InterfacePath(dev.instanceId, kVirtualDriverClass);
    sim_.tree.AddInterface(host.virtualDevice, kVirtualDriverClass, host.virtualPath);
    sim_.devices.Register(host.virtualPath,
                          std::make_shared<Device>(this, Device::Kind::kVirtual, index, 0, kHandshakeCameraDriver));
    registered_.push_back(host.virtualPath);
    return 0;
}

uint32_t Sim1394::RemoveVirtual(uint32_t index)
{
    Host& host = hosts_.at(index);
    if (host.virtualDevice == 0)
        return pf::kErrorNotFound;
    sim_.devices.Unregister(host.virtualPath);
    // Taken off the list as well, so that the destructor does not unregister the path a second
    // time. The path is cleared last because these steps still need it.
    registered_.erase(std::remove(registered_.begin(), registered_.end(), host.virtualPath), registered_.end());
    sim_.tree.Remove(host.virtualDevice);
    host.virtualDevice = 0;
    host.virtualPath.clear();
    return 0;
}

uint32_t Sim1394::Serve(const Device& device, uint32_t code, const std::vector<uint8_t>& in, uint32_t outSize,
                        std::vector<uint8_t>* reply)
{
    // One lock covers the whole request, so the data and the generation in a reply belong to the
    // same moment. The result is a Windows error code, with 0 for success.
    std::lock_guard<std::mutex> lock(mutex_);
    Host& host = hosts_.at(device.host);

    if (device.kind == Device::Kind::kWindowsBus) {
        // Request number, flags, then the virtual-device part and the device id with its zero.
        const size_t idLength = std::strlen(kVirtualDeviceId);
        if (code != kIoctlApiRequest)
            return pf::kErrorInvalidFunction;
        // The id has 23 characters, so the request is 55 bytes long: 24 bytes of fields, the id,
        // and 8 zero bytes behind it.
        if (in.size() != 32 + idLength || outSize != 0)
            return Refuse();
        const uint32_t request = Le32(in, 0);
        // 1 adds the virtual device and 2 removes it. The 64-bit field at 16 must repeat the index
        // of the host whose bus device was opened.
        if ((request != 1 && request != 2) || Le32(in, 4) != 0 || Le32(in, 8) != 0 || Le32(in, 12) != 0 ||
            Le64(in, 16) != device.host)
            return Refuse();
        // Comparing idLength + 1 bytes includes the terminating zero, so a longer id that merely
        // starts the same is refused.
        if (std::memcmp(in.data() + 24, kVirtualDeviceId, idLength + 1) != 0 ||
            std::any_of(in.begin() + 24 + idLength, in.end(), [](uint8_t b) { return b != 0; }))
            return Refuse();
        return request == 1 ? AddVirtual(device.host) : RemoveVirtual(device.host);
    }

    // The node a camera driver serves, or the one a node id names.
    auto nodeFor = [&](uint16_t nodeId) -> Node* {
        // A camera driver is bound to one node and disregards the id in the request; the other
        // devices look the id up.
        if (device.kind == Device::Kind::kCameraDriver)
            return &host.nodes.at(device.node);
        return NodeOf(host, nodeId);
    };

    switch (code) {
    case kIoctlHandshake: {
        // The second field must state the structure's own size, 12. The reply repeats the request
        // with the third field replaced by the version this device was created with.
        if (in.size() != 12 || outSize < 12 || Le32(in, 0) != 0x4B444852 || Le32(in, 4) != 12)
            return Refuse();
        *reply = in;
        PutLe32(*reply, 8, device.handshake);
        return 0;
    }
    case kIoctlAsyncRead:
    case kIoctlAsyncWrite: {
        // 44 is the smallest possible transfer, 40 bytes plus one quadlet. This check has to come
        // first because the field reads below do not test the length.
        if (in.size() < 44)
            return Refuse();
        const uint32_t raw = Le32(in, 0);
        const uint32_t bytes = Le32(in, 20);
        const uint32_t blockSize = Le32(in, 24);
        const bool virtualDevice = device.kind == Device::Kind::kVirtual;
        // Data starts at 36 although the total is 40 plus the data, so 4 bytes follow it: a
        // transfer of 8 bytes takes 48, with data in 36 to 43. The virtual device wants the block
        // size equal to the byte count; the other drivers want 0, or the byte count if the first
        // field is 1.
        if (raw > 1 || Le32(in, 4) != 1 || bytes == 0 || bytes % 4 != 0 || in.size() != 40 + size_t(bytes) ||
            outSize < in.size() || Le16(in, 10) != 0 || Le16(in, 14) != 0 ||
            (virtualDevice ? blockSize != bytes : (blockSize != 0 && !(raw == 1 && blockSize == bytes))))
            return Refuse();
        const uint32_t flags = Le32(in, 28);
        // The value 8 is accepted for writes alone; a read must have no flags.
        if (flags != 0 && !(code == kIoctlAsyncWrite && flags == 8))
            return Refuse();
        Node* node = nodeFor(Le16(in, 8));
        if (node == nullptr)
            return kErrorIoDevice;
        const uint16_t offsetHigh = Le16(in, 12);
        const uint32_t address = Le32(in, 16);
        *reply = in;
        for (uint32_t i = 0; i < bytes / 4; ++i) {
            const uint32_t at = address + 4 * i;
            if (code == kIoctlAsyncRead) {
                uint32_t value = 0;
                if (!ReadQuadlet(*node, offsetHigh, at, &value))
                    return kErrorIoDevice;
                PutBe32(reply->data() + 36 + 4 * i, value);
            } else {
                // The ROM is read-only, and nothing outside the 0xFFFF range can be written.
                // Registers need no setup: the first write creates the entry.
                if (offsetHigh != 0xFFFF || (at >= kRomBase && at < kRomBase + 4 * node->rom.size()))
                    return pf::kErrorAccessDenied;
                node->registers[at] = Be32(in.data() + 36 + 4 * i);
            }
        }
        // The generation is stored before AfterAccess may raise it. With a reset armed at
        // generation 5, this reply says 5 and the next one 6.
        PutLe32(*reply, 32, host.generation);
        AfterAccess(host);
        return 0;
    }
    case kIoctlGeneration:
        // Checked before the layout, so that asking a driver without this request does not count
        // as a layout error.
        if (!generationSupported_)
            return pf::kErrorInvalidFunction;
        if (in.size() != 4 || outSize < 4)
            return Refuse();
        reply->assign(4, 0);
        PutLe32(*reply, 0, host.generation);
        return 0;
    case kIoctlBusValue:
        if (!in.empty() || outSize < 4)
            return Refuse();
        reply->assign(4, 0);
        PutLe32(*reply, 0, kBusValue);
        // This request counts as an access too, so it can set off an armed reset.
        AfterAccess(host);
        return 0;
    case kIoctlHostInfo: {
        // A 16-byte header is followed by as many bytes as the field at 8 states, and both must
        // add up to the input size. The first field of the reply is a status of its own, separate
        // from the returned error code.
        if (in.size() < 16 || in.size() != 16 + size_t(Le32(in, 8)) || outSize < in.size())
            return Refuse();
        const uint32_t level = Le32(in, 4);
        *reply = in;
        if (level == 7) {
            if (Le32(in, 8) != 16)
                return Refuse();
            PutLe64(*reply, 20, host.spec.hostValue);
            PutLe32(*reply, 0, 0);
            return 0;
        }
        // Level 6 reads a register of the host itself. The field at 12 is the upper address part,
        // 16 the lower part and 20 the length.
        if (level != 6 || Le32(in, 8) < 12 || Le16(in, 12) != 0xFFFF)
            return Refuse();
        const uint32_t address = Le32(in, 16);
        const uint32_t length = Le32(in, 20);
        // The 12 bytes of address and length precede the data, so the topology map needs a stated
        // size of at least 12 + 1040 = 1052.
        if (12 + size_t(length) > Le32(in, 8))
            return Refuse();
        if (address != kTopologyMap || length != kTopologyMapLength) {
            PutLe32(*reply, 0, 0xC0000001u);  // no such host register: the status word says so
            return 0;
        }
        // The host counts as a node. With two cameras count is 3 and the length word is 5:
        // generation, the two counts in one quadlet, and three node entries. Each entry carries
        // its node number from bit 24 upwards, so node 2 is 0x82400000. These words are
        // little-endian, unlike ROM data.
        const uint16_t count = static_cast<uint16_t>(host.nodes.size() + 1);
        PutLe32(*reply, 24, count + 2u);
        PutLe32(*reply, 28, host.generation);
        PutLe16(*reply, 32, count);
        PutLe16(*reply, 34, count);
        for (uint32_t i = 0; i < count; ++i)
            PutLe32(*reply, 36 + 4 * i, 0x80000000u | i << 24 | 0x00400000u);
        PutLe32(*reply, 0, 0);
        return 0;
    }
    case kIoctlNodeAddress:
        if (in.size() != 8 || outSize < 8 || Le32(in, 0) > 1)
            return Refuse();
        *reply = in;
        // The host's number follows the last camera, by the same rule as in NodeOf: 0xFFC2 with
        // two cameras.
        PutLe32(*reply, 4, 0xFFC0u | static_cast<uint32_t>(host.nodes.size()));
        return 0;
    case kIoctlNodeInfo: {
        if (in.size() != 8 || outSize < 8 || Le32(in, 0) > 1 || Le16(in, 6) != 0)
            return Refuse();
        const uint32_t index = Le16(in, 4) & 0x3F;
        // An index equal to the number of cameras is valid, as it is the host. With two cameras 0
        // to 2 are found; a limit of 1 leaves just 0.
        if (index > host.nodes.size() || index >= host.nodeInfoLimit)
            return pf::kErrorNotFound;
        *reply = in;
        PutLe16(*reply, 4, static_cast<uint16_t>(0xFFC0u | index));
        return 0;
    }
    case kIoctlPhy: {
        if (in.size() != 20 || outSize < 20)
            return Refuse();
        // Uses NodeOf directly, so here even a camera driver has to be given the id of an existing
        // node.
        if (NodeOf(host, static_cast<uint16_t>(Le32(in, 16))) == nullptr)
            return kErrorIoDevice;
        *reply = in;
        PutLe32(*reply, 12, 0x3F000000u | (Le32(in, 16) & 0x3F));
        return 0;
    }
    case kIoctlBusInfo:
        // Any input of up to 12 bytes is accepted and not looked at.
        if (in.size() > 12 || outSize < 12)
            return Refuse();
        reply->assign(12, 0);
        PutLe32(*reply, 0, host.spec.busFirst);
        PutLe32(*reply, 4, host.spec.busSecond);
        return 0;
    case kIoctlBusOption:
        // Just the option value 2 is accepted, and it changes nothing in the simulation.
        if (in.size() != 4 || Le32(in, 0) != 2 || outSize != 0)
            return Refuse();
        return 0;
    case kIoctlEnableNonMaker:
        if (!enableNonMakerSupported_)
            return pf::kErrorInvalidFunction;
        if (in.size() != 4 || outSize < 4)
            return Refuse();
        *reply = in;
        return 0;
    case kIoctlIsMakerCamera: {
        if (in.size() != 8 || outSize < 8)
            return Refuse();
        Node* node = nodeFor(static_cast<uint16_t>(Le32(in, 0)));
        if (node == nullptr)
            return kErrorIoDevice;
        *reply = in;
        // The answer comes from the node's description, not from its ROM, so a test can set the
        // two independently.
        PutLe32(*reply, 4, node->spec.makerCamera ? 1 : 0);
        return 0;
    }
    case kIoctlConfigInfo: {
        // Buffer addresses in the caller's memory (this simulation runs in the caller's process).
        if (in.size() != 88 || outSize < 88)
            return Refuse();
        Node* node = nodeFor(Le16(in, 24));
        if (node == nullptr)
            return kErrorIoDevice;
        const std::vector<uint32_t>& rom = node->rom;
        // Directory and leaf locations by the same offsets the layout of BuildRom uses.
        auto at = [&](uint32_t address) -> uint32_t {
            // An address below the ROM wraps to a very large index, so it reads as 0 like one
            // behind the end. A short custom ROM therefore gives zeros, not an access out of
            // bounds.
            const size_t i = (address - kRomBase) / 4;
            return i < rom.size() ? rom[i] : 0;
        };
        // Follows a directory entry: its low 24 bits are a distance in quadlets from the entry
        // itself.
        auto target = [&](uint32_t entryAddress) { return entryAddress + 4 * (at(entryAddress) & 0xFFFFFF); };
        // For a ROM from BuildRom with vendor "Quillory" the chain is 0x424 to 0x434, 0x440 to
        // 0x444, 0x44C to 0x458 and 0x450 to 0x46C. A custom ROM must keep its entries at the same
        // positions within their directories to be followed correctly.
        const uint32_t unitDir = target(0xF0000424);
        const uint32_t unitDepDir = target(unitDir + 12);
        const uint32_t vendorLeaf = target(unitDepDir + 8);
        const uint32_t modelLeaf = target(unitDepDir + 12);
        // Offsets of one buffer's size field and 64-bit address field within the 88-byte request,
        // and the ROM address its contents come from.
        struct Region {
            size_t sizeAt, addressAt;
            uint32_t start;
        };
        const Region regions[] = {{8, 16, unitDir}, {36, 40, unitDepDir}, {60, 64, vendorLeaf}, {72, 80, modelLeaf}};
        *reply = in;
        const uint64_t header = Le64(in, 0);
        // This buffer has no size field, so a caller that passes an address must provide 24 bytes:
        // the bus-info block and the first quadlet of the root directory.
        if (header != 0) {
            uint8_t* p = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(header));
            for (uint32_t i = 0; i < 6; ++i)
                PutBe32(p + 4 * i, at(kRomBase + 4 * i));
        }
        for (const Region& r : regions) {
            // The upper half of the first quadlet counts those after it, so the unit directory
            // with 3 entries takes 4 * (3 + 1) = 16 bytes.
            const uint32_t size = 4 * ((at(r.start) >> 16) + 1);
            const uint32_t given = Le32(in, r.sizeAt);
            const uint64_t address = Le64(in, r.addressAt);
            // A buffer that is missing or too small is skipped without an error, and its needed
            // size is still written below. A caller can thus ask with sizes of 0, allocate, and
            // ask again.
            if (given != 0 && address != 0 && given >= size) {
                uint8_t* p = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(address));
                for (uint32_t i = 0; i < size / 4; ++i)
                    PutBe32(p + 4 * i, at(r.start + 4 * i));
            }
            PutLe32(*reply, r.sizeAt, size);
        }
        return 0;
    }
    default:
        // An unknown code is refused without being counted as a layout error, because its layout
        // was never examined.
        return pf::kErrorInvalidFunction;
    }
}

}  // namespace tess::sim1394
