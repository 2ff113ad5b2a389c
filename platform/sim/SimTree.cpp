// The simulated device tree that a test builds.
#include <algorithm>

#include <boost/algorithm/string/predicate.hpp>

#include "platform/sim/SimPlatform.h"

namespace tess::platform::sim {

namespace {
// Compares whole strings without regard to case. The lookups by setup class, enumerator, instance
// id and interface class go through it, so tests may spell these in either case.
bool Same(const std::string& a, const std::string& b) { return boost::algorithm::iequals(a, b); }
}  // namespace

DevNode SimDeviceTree::Add(DevNode parent, SimDeviceSpec spec) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Checked before an id is taken, so a refused Add changes nothing. The value 0 has two
    // meanings: as parent it asks for a root, as result it says that no device was added.
    if (parent != 0 && nodes_.count(parent) == 0) return 0;
    const DevNode id = next_++;
    Node& n = nodes_[id];
    n.spec = std::move(spec);
    n.parent = parent;
    // The link is kept in both directions, parent in the node and id in the parent's children or
    // roots_. Remove and NextSibling depend on the two agreeing. New ids go to the end, so
    // siblings keep the order in which they were added.
    if (parent != 0) {
        nodes_[parent].children.push_back(id);
    } else {
        roots_.push_back(id);
    }
    return id;
}

void SimDeviceTree::AddInterface(DevNode device, const std::string& classGuid, const std::string& path,
                                 uint32_t flags) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = nodes_.find(device);
    if (it == nodes_.end()) return;
    // The entry carries its device's id, so a caller of Interfaces can get back to the node. An
    // unknown device is ignored without a sign.
    it->second.interfaces.push_back(DeviceInterface{classGuid, path, flags, device});
}

// Removes the device and everything below it. With 1 above 2 and 2 above 3, Remove(2) erases 2 and
// 3 and leaves 1 without children.
void SimDeviceTree::Remove(DevNode device) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = nodes_.find(device);
    if (it == nodes_.end()) return;
    std::vector<DevNode> gone;
    // The subtree is collected before anything is erased, because the child links are stored in
    // the nodes themselves. The parent's id is read before the erase for the same reason.
    Walk(device, &gone);
    const DevNode parent = it->second.parent;
    auto& siblings = parent != 0 ? nodes_[parent].children : roots_;
    siblings.erase(std::remove(siblings.begin(), siblings.end(), device), siblings.end());
    for (DevNode d : gone) nodes_.erase(d);
}

// Changes this node alone; its children keep their own flag.
void SimDeviceTree::SetPresent(DevNode device, bool present) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = nodes_.find(device);
    if (it != nodes_.end()) it->second.spec.present = present;
}

// Appends the device and then each child's subtree, depth first: a root 1 with children 2 and 4,
// where 2 has child 3, gives 1, 2, 3, 4. It takes no lock, so the caller must hold mutex_.
void SimDeviceTree::Walk(DevNode device, std::vector<DevNode>* order) const {
    auto it = nodes_.find(device);
    if (it == nodes_.end()) return;
    order->push_back(device);
    for (DevNode child : it->second.children) Walk(child, order);
}

// Results come in the order of Walk, root by root, not in order of id. The caller holds mutex_ and
// match runs under it, so match must not call the tree's locking methods.
std::vector<DevNode> SimDeviceTree::Matching(bool presentOnly,
                                             const std::function<bool(const SimDeviceSpec&)>& match) const {
    std::vector<DevNode> all;
    for (DevNode root : roots_) Walk(root, &all);
    std::vector<DevNode> found;
    for (DevNode d : all) {
        const SimDeviceSpec& s = nodes_.at(d).spec;
        if ((!presentOnly || s.present) && match(s)) found.push_back(d);
    }
    return found;
}

std::vector<DevNode> SimDeviceTree::Devices(const std::string& setupClass, const std::string& enumerator,
                                            bool presentOnly) {
    std::lock_guard<std::mutex> lock(mutex_);
    return Matching(presentOnly, [&](const SimDeviceSpec& s) {
        // An empty filter accepts every device, so two empty strings list the whole tree.
        return (setupClass.empty() || Same(s.setupClass, setupClass)) &&
               (enumerator.empty() || Same(s.enumerator, enumerator));
    });
}

std::vector<DevNode> SimDeviceTree::DevicesWithInstanceId(const std::string& id) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Passing true limits the search to present devices; an absent one can still be read by its
    // DevNode.
    return Matching(true, [&](const SimDeviceSpec& s) { return Same(s.instanceId, id); });
}

bool SimDeviceTree::InstanceId(DevNode device, std::string* id) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = nodes_.find(device);
    if (it == nodes_.end() || id == nullptr) return false;
    *id = it->second.spec.instanceId;
    return true;
}

bool SimDeviceTree::Description(DevNode device, std::string* description) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = nodes_.find(device);
    if (it == nodes_.end() || description == nullptr) return false;
    *description = it->second.spec.description;
    return true;
}

bool SimDeviceTree::InstalledDriver(DevNode device, DriverInfo* driver) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = nodes_.find(device);
    // A device without a driver gives the same false as an unknown one, and the output stays
    // untouched.
    if (it == nodes_.end() || driver == nullptr || !it->second.spec.driver) return false;
    *driver = *it->second.spec.driver;
    return true;
}

// Together with NextSibling this lets a caller walk the tree one step at a time, with 0 as the end
// mark. Absent devices are not skipped.
DevNode SimDeviceTree::FirstChild(DevNode device) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = nodes_.find(device);
    if (it == nodes_.end() || it->second.children.empty()) return 0;
    return it->second.children.front();
}

DevNode SimDeviceTree::NextSibling(DevNode device) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = nodes_.find(device);
    if (it == nodes_.end()) return 0;
    // Roots count as siblings of one another, so starting at the first root and repeating this
    // call visits all of them.
    const auto& siblings = it->second.parent != 0 ? nodes_.at(it->second.parent).children : roots_;
    auto at = std::find(siblings.begin(), siblings.end(), device);
    if (at == siblings.end() || ++at == siblings.end()) return 0;
    return *at;
}

std::vector<DeviceInterface> SimDeviceTree::Interfaces(const std::string& classGuid, DevNode device,
                                                       bool presentOnly) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<DevNode> scope;
    // Device 0 searches the whole tree. Another value searches that device alone, without its
    // children, and an unknown one gives an empty list.
    if (device != 0) {
        if (nodes_.count(device) != 0) scope.push_back(device);
    } else {
        for (DevNode root : roots_) Walk(root, &scope);
    }
    std::vector<DeviceInterface> found;
    for (DevNode d : scope) {
        const Node& n = nodes_.at(d);
        if (presentOnly && !n.spec.present) continue;
        for (const DeviceInterface& i : n.interfaces) {
            // An empty classGuid is no wildcard here, unlike the filters of Devices: it matches
            // only interfaces whose own class is empty.
            if (Same(i.classGuid, classGuid)) found.push_back(i);
        }
    }
    return found;
}

}  // namespace tess::platform::sim
