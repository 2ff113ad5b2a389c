// A simulated IEEE 1394 installation behind the simulated platform: host controllers in the device
// tree, the system's bus driver of each bus ("\\.\1394BUS<n>", adding and removing the virtual
// device), the maker's bus driver, camera drivers and virtual devices, and the nodes on each bus
// with their configuration ROMs and registers.
//
// Every device answers the drivers' request blocks byte for byte with layout code of its own: a
// block of the wrong size or with a field out of range is refused with kErrorInvalidParameter and
// counted (LayoutErrors), so a test that sees no layout error knows the blocks were well formed.
//
// Nodes of a bus are numbered 0, 1, ... in the order they were added; the host's own node comes
// after them (its number is the node count). Node ids address a node by their low 6 bits.
//
// Ownership: the Sim1394 holds its hosts and nodes; the devices it registers with the simulated
// platform hold a pointer to it, so it must outlive every request (make it after the SimPlatform
// and before installing it; it unregisters its devices when it dies). Safe to use from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/sim/SimPlatform.h"

namespace tess::sim1394 {

// Interface classes and identifiers as the installation has them (written here, not taken from
// the producer).
inline constexpr const char* kHostControllerClass = "{6BDD1FC1-810F-11D0-BEC7-08002BE2092F}";
inline constexpr const char* kImagingClass = "{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}";
inline constexpr const char* kCameraDriverClass0 = "{0B098CA3-DBBA-4F77-B74C-D2775F88012D}";
inline constexpr const char* kCameraDriverClass2 = "{D1C9EDD7-476B-4ABE-8A72-D376F9893998}";
inline constexpr const char* kBusDriverClass = "{CBC2C42D-DB58-4407-AD0C-D35DB31000DA}";
inline constexpr const char* kVirtualDriverClass = "{1E727681-C5E7-4007-9971-8B10B396B75E}";

// The bus driver's custom events.
inline constexpr const char* kEventArrival = "{08023CBC-1963-4359-A9D8-07C147CEDE86}";
inline constexpr const char* kEventRemoval = "{AAC449EC-9E57-4621-B3AD-246545FAE806}";
inline constexpr const char* kEventBusError = "{AF7D31F2-56F0-461A-84DB-74035B9702A1}";

// Request codes the devices answer.
enum : uint32_t {
    kIoctlApiRequest = 0x220400,
    kIoctlAsyncRead = 0x222008,
    kIoctlAsyncWrite = 0x22200C,
    kIoctlBusValue = 0x222038,
    kIoctlHostInfo = 0x22204C,
    kIoctlNodeAddress = 0x222050,
    kIoctlMaxSpeed = 0x222058,
    kIoctlConfigInfo = 0x222060,
    kIoctlBusOption = 0x222064,
    kIoctlGeneration = 0x222068,
    kIoctlNodeInfo = 0x222130,
    kIoctlPhy = 0x222138,
    kIoctlBusInfo = 0x22213C,
    kIoctlEnableNonMaker = 0x222170,
    kIoctlIsMakerCamera = 0x222174,
    kIoctlHandshake = 0x22218C,
};

// Handshake answers the maker's drivers give (interface versions).
inline constexpr uint32_t kHandshakeCameraDriver = 0x00010004;
inline constexpr uint32_t kHandshakeBusDriver = 0x00020003;

// A node on a bus: a camera, or the host's own node.
struct NodeSpec {
    uint32_t vendorId = 0;        // 24-bit company id of the bus-info block
    uint8_t chipIdHigh = 0;
    uint32_t chipIdLow = 0;
    uint32_t moduleVendorId = 0;  // the root directory's module vendor id (key 0x03)
    std::string vendor;
    std::string model;
    uint32_t commandRegsBase = 0xF0F00000;  // byte address of the command registers
    uint32_t unitSwVersion = 0x000102;
    uint32_t unitDependentValue = 0x000010;
    bool makerCamera = true;      // the maker's bus driver calls it the maker's camera
    // Set: the configuration ROM from 0xF0000400 on, quadlet by quadlet (host order), in place of
    // the one built from the fields above.
    std::optional<std::vector<uint32_t>> rom;
};

// The maker's company id as the cameras carry it.
inline constexpr uint32_t kMakerCompanyId = 0x00B5A2;

// A camera node with vendor "Quillory", model "TX 1394 Mono", chip id high 0x21 and module vendor
// id 0x00A0B1.
NodeSpec CameraNode(uint32_t chipIdLow, uint32_t vendorId = kMakerCompanyId);

// The configuration ROM of a node as this simulation lays it out, from 0xF0000400 on.
std::vector<uint32_t> BuildRom(const NodeSpec& node);

struct HostSpec {
    bool active = true;          // its host-controller interface is active
    uint32_t busFirst = 0;       // the two identifiers of the bus information
    uint32_t busSecond = 0;
    bool busDriver = true;       // the maker's bus driver serves this bus
    uint32_t busDriverHandshake = kHandshakeBusDriver;
    uint64_t hostValue = 0;      // the 64-bit value of the level-7 host information
};

class Sim1394 {
public:
    explicit Sim1394(platform::sim::SimPlatform& sim);
    ~Sim1394();
    Sim1394(const Sim1394&) = delete;
    Sim1394& operator=(const Sim1394&) = delete;

    // Adds a host controller with its bus (bus numbers 0, 1, ... in order); returns its index.
    uint32_t AddHost(const HostSpec& spec = {});
    // Adds a node to a host's bus; returns its node number.
    uint32_t AddNode(uint32_t host, const NodeSpec& node);
    // The host's own node (its configuration ROM answers like a camera's).
    void SetHostNode(uint32_t host, const NodeSpec& node);

    // Adds a camera-driver device for a node: an interface of classGuid below the host controller,
    // answering for that node only. Returns its device path.
    std::string AddCameraDriver(uint32_t host, uint32_t node, const std::string& classGuid,
                                uint32_t handshake = kHandshakeCameraDriver);

    // Device paths.
    std::string BusDriverPath(uint32_t host) const;
    std::string VirtualDevicePath(uint32_t host) const;  // empty while there is none
    static std::string WindowsBusPath(uint32_t host);

    // Bus resets: the generation count goes up now, or right after the next register access or
    // bus-value request.
    void BusReset(uint32_t host);
    void ResetDuringNextAccess(uint32_t host);
    uint32_t Generation(uint32_t host) const;
    // The drivers answer the generation request with kErrorInvalidFunction.
    void SetGenerationSupported(bool supported);
    // The bus driver answers the accept request (0x222170) with kErrorInvalidFunction.
    void SetEnableNonMakerSupported(bool supported);

    // The next count adds of a virtual device on that host fail.
    void FailVirtualAdds(uint32_t host, uint32_t count);
    bool HasVirtualDevice(uint32_t host) const;

    // Register contents of a node (by byte address of offset-high 0xFFFF).
    uint32_t Register(uint32_t host, uint32_t node, uint32_t address) const;
    void SetRegister(uint32_t host, uint32_t node, uint32_t address, uint32_t value);

    // Node-information requests answer only for node indexes below limit (default: every node).
    void LimitNodeInfo(uint32_t host, uint32_t limit);

    uint32_t LayoutErrors() const;

    struct Device;

private:
    struct Node {
        NodeSpec spec;
        std::vector<uint32_t> rom;                 // from 0xF0000400
        std::map<uint32_t, uint32_t> registers;    // by byte address
    };
    struct Host {
        HostSpec spec;
        platform::DevNode device = 0;
        std::vector<Node> nodes;  // cameras; the host's node is `self`
        Node self;
        uint32_t generation = 1;
        bool resetOnAccess = false;
        uint32_t failAdds = 0;
        uint32_t nodeInfoLimit = 0xFFFFFFFFu;
        platform::DevNode virtualDevice = 0;
        std::string virtualPath;
    };
    friend struct Device;

    // Serves one request on a device of kind/host/node; the reply goes to *reply.
    uint32_t Serve(const Device& device, uint32_t code, const std::vector<uint8_t>& in, uint32_t outSize,
                   std::vector<uint8_t>* reply);
    uint32_t Refuse();
    // The node a node id names on the host (null when none); lock held.
    Node* NodeOf(Host& host, uint16_t nodeId);
    bool ReadQuadlet(Node& node, uint16_t offsetHigh, uint32_t address, uint32_t* value);
    void AfterAccess(Host& host);
    uint32_t AddVirtual(uint32_t host);
    uint32_t RemoveVirtual(uint32_t host);

    platform::sim::SimPlatform& sim_;
    mutable std::mutex mutex_;  // guards everything below
    std::vector<Host> hosts_;
    std::vector<std::string> registered_;  // device paths to unregister
    bool generationSupported_ = true;
    bool enableNonMakerSupported_ = true;
    uint32_t layoutErrors_ = 0;
};

}  // namespace tess::sim1394
