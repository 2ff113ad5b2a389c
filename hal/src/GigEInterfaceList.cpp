// The host's network adapters as the GenTL system module lists them, and the per-interface copies
// of the camera list that the GigE interface modules build their device lists from.
#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>

#include "hal/include/HalGigE.h"
#include "hal/src/GigECamera.h"
#include "hal/include/HalUtilities.h"
#include "platform/Adapters.h"

// One host adapter: a copy of the adapter's facts and its interface text.
struct GigEInterfaceEntry {
    // Both members are copies, so an entry stays valid after the adapter vectors of the listing
    // call are gone.
    tess::platform::Adapter adapter;
    std::string text;
};

// On entry count holds the room in entries, on return the number filled. A too-small result still
// hands over that many entries: with 3 adapters and room for 2, count becomes 2, and the caller
// has to free both even though the call did not return HAL_OK.
uint32_t HAL_GigEGetInterfaces(GigEInterfaceEntry** entries, uint32_t* count)
{
    if (entries == nullptr || count == nullptr)
        return HAL_INVALID_ARGUMENT;
    const uint32_t capacity = *count;
    *count = 0;
    std::vector<tess::platform::Adapter> adapters;
    std::vector<std::string> texts;
    if (!GigEListAdapters(&adapters, &texts))
        return HAL_FAILED;
    for (size_t i = 0; i < adapters.size() && *count < capacity; ++i) {
        // The unique_ptr holds the entry while the copies below can still throw; ownership passes
        // to the array only once the entry is complete.
        auto entry = std::make_unique<GigEInterfaceEntry>();
        entry->adapter = adapters[i];
        entry->text = texts[i];
        entries[(*count)++] = entry.release();  // the caller frees it with HAL_GigEFreeInterface
    }
    // A host with more adapters than the room is told, so that the caller can ask again with more.
    return adapters.size() > capacity ? HAL_BUFFER_TOO_SMALL : HAL_OK;
}

uint32_t HAL_GigEFreeInterface(GigEInterfaceEntry* entry)
{
    delete entry;
    return HAL_OK;
}

uint32_t HAL_GigEGetInterfaceName(GigEInterfaceEntry* entry, std::string* name)
{
    if (entry == nullptr)
        return HAL_INVALID_HANDLE;
    if (name == nullptr)
        return HAL_INVALID_ARGUMENT;
    *name = entry->text;
    return HAL_OK;
}

// The hardware address is written before the IPv4 check, so on an adapter without IPv4 the call
// fails with mac valid and address and mask untouched. With several IPv4 addresses the first one
// is given.
uint32_t HAL_GigEGetInterfaceAddress(GigEInterfaceEntry* entry, uint32_t* address, uint32_t* mask, uint64_t* mac)
{
    if (entry == nullptr)
        return HAL_INVALID_HANDLE;
    if (address == nullptr || mask == nullptr || mac == nullptr)
        return HAL_INVALID_ARGUMENT;
    *mac = 0;
    const auto& hw = entry->adapter.hardwareAddress;
    // The first byte lands in the lowest 8 bits: 00:11:22:33:44:55 becomes 0x554433221100. Bytes
    // past the eighth are ignored, as they would not fit in 64 bits.
    for (size_t i = 0; i < hw.size() && i < 8; ++i)
        *mac |= uint64_t{hw[i]} << (8 * i);
    if (entry->adapter.ipv4.empty())
        return HAL_FAILED;  // no IPv4 address to give
    *address = entry->adapter.ipv4[0].address;
    *mask = entry->adapter.ipv4[0].mask;
    return HAL_OK;
}

// Gives the caller a new handle for each listed camera whose interface text matches; a null text
// matches every camera. On failure count keeps the room passed in and cameras is not written.
uint32_t HAL_GigEGetCamerasFromInterface(uint64_t* cameras, uint32_t* count, uint64_t*, uint32_t* secondCount,
                                         const char* interfaceText)
{
    if (count == nullptr || secondCount == nullptr)
        return HAL_INVALID_ARGUMENT;
    const uint32_t capacity = *count;
    // Widened before adding, since two large 32-bit counts could wrap and make ample room look too
    // small.
    const uint64_t total = uint64_t{capacity} + *secondCount;
    GigEState& g = GigEGlobal();
    // Held to the end, so the cameras counted and the cameras copied come from the same list.
    std::lock_guard<std::mutex> lock(g.cameraListMutex);
    // Only the cameras of the interface asked for count against the room: cameras on other
    // adapters do not make this one's listing fail.
    const auto wanted = [interfaceText](const GigECameraPtr& c) {
        return interfaceText == nullptr || c->interfaceText == interfaceText;
    };
    if (total < static_cast<uint64_t>(std::count_if(g.cameras.begin(), g.cameras.end(), wanted)))
        return HAL_BUFFER_TOO_SMALL;
    std::vector<uint64_t> made;
    for (const auto& c : g.cameras) {
        if (!wanted(c))
            continue;
        // The check above admits by the sum of both counts, but handles go only into the first
        // array. With room 2 and 3 and four matching cameras, 5 passes that check, then the third
        // camera ends up here and the two handles already made are released.
        if (made.size() >= capacity || cameras == nullptr) {
            for (uint64_t h : made)
                HAL_GigEFreeCameraHandle(h);
            return HAL_BUFFER_TOO_SMALL;
        }
        made.push_back(GigEMakeHandle(c));
    }
    for (size_t i = 0; i < made.size(); ++i)
        cameras[i] = made[i];
    *count = static_cast<uint32_t>(made.size());
    *secondCount = 0;
    return HAL_OK;
}

uint32_t HAL_GigECountCameras(uint32_t* count, uint32_t* secondCount)
{
    if (count == nullptr || secondCount == nullptr)
        return HAL_INVALID_ARGUMENT;
    // A null text lists the cameras of all interfaces. More than 100 do not fit, and the count is
    // then 0 with HAL_FAILED instead of a partial number.
    uint64_t handles[100];
    uint32_t n = 100, n2 = 100;
    if (HAL_GigEGetCamerasFromInterface(handles, &n, nullptr, &n2, nullptr) != HAL_OK) {
        *count = 0;
        return HAL_FAILED;
    }
    for (uint32_t i = 0; i < n; ++i)
        HAL_GigEFreeCamera(handles[i]);
    *count = n;
    *secondCount = n2;
    return HAL_OK;
}

uint32_t HAL_GigECountInterfaces(uint32_t* count)
{
    if (count == nullptr)
        return HAL_INVALID_ARGUMENT;
    GigEInterfaceEntry* entries[100];
    uint32_t n = 100;
    const uint32_t listed = HAL_GigEGetInterfaces(entries, &n);
    if (listed != HAL_OK) {
        // After HAL_BUFFER_TOO_SMALL the first n entries are filled and owned here, so they are
        // freed before the failure is reported.
        for (uint32_t i = 0; listed == HAL_BUFFER_TOO_SMALL && i < n; ++i)
            HAL_GigEFreeInterface(entries[i]);
        *count = 0;
        return HAL_FAILED;
    }
    for (uint32_t i = 0; i < n; ++i)
        HAL_GigEFreeInterface(entries[i]);
    *count = n;
    return HAL_OK;
}

// Keeps the cameras on which one register read succeeds; the value read is not looked at.
uint32_t HAL_GigEListPrivateProtocolCameras(uint64_t* cameras, uint32_t* count)
{
    if (count == nullptr)
        return HAL_INVALID_ARGUMENT;
    const uint32_t capacity = *count;
    GigEState& g = GigEGlobal();
    std::lock_guard<std::mutex> lock(g.cameraListMutex);
    // Room is needed for the whole camera list, not just for the cameras that will answer: 101
    // listed cameras fail a room of 100 even if two would be kept. Count is left unchanged then.
    if (capacity < g.cameras.size() || (cameras == nullptr && !g.cameras.empty()))
        return HAL_BUFFER_TOO_SMALL;
    *count = 0;
    for (const auto& c : g.cameras) {
        // The register read goes through a handle, so each camera gets one first, and it is
        // released again if the read fails.
        const uint64_t h = GigEMakeHandle(c);
        uint32_t mode = 0;
        if (HAL_GigEMemReadRegs(h, 0xF3000000, GIGE_SELECTOR_BYTES, &mode, 1) == HAL_OK)
            cameras[(*count)++] = h;
        else
            HAL_GigEFreeCameraHandle(h);
    }
    return HAL_OK;
}

uint32_t HAL_GigEFreeListedCamera(uint64_t camera)
{
    HAL_GigEFreeCameraHandle(camera);
    return HAL_OK;
}

uint32_t HAL_GigECountPrivateProtocolCameras(uint32_t* count)
{
    if (count == nullptr)
        return HAL_INVALID_ARGUMENT;
    uint64_t handles[100];
    uint32_t n = 100;
    const uint32_t r = HAL_GigEListPrivateProtocolCameras(handles, &n);
    *count = r == HAL_OK ? n : 0;
    // After a failure n may still be 100 while handles was never filled, so both the count and
    // this loop depend on r.
    for (uint32_t i = 0; r == HAL_OK && i < n; ++i)
        HAL_GigEFreeListedCamera(handles[i]);
    return r;
}

uint32_t HAL_GigEEnumerateCameras(HALDiscoveryAck* acks, uint32_t* count)
{
    if (acks == nullptr || count == nullptr)
        return HAL_INVALID_ARGUMENT;
    // Disabled enumeration counts as success with no cameras, so callers need no special case.
    if (IsEnumerationDisabled(2)) {
        *count = 0;
        return HAL_OK;
    }
    return GigEHal_EnumerateCameras(acks, count);
}

// Broadcasts of discovery run per interface, and each answer becomes a new camera record with its
// own socket. Count is kept current throughout, so after an early error return the first count
// handles are still the caller's to free.
uint32_t HAL_GigEGetCameras(uint64_t* cameras, uint32_t* count)
{
    if (cameras == nullptr || count == nullptr)
        return HAL_INVALID_ARGUMENT;
    const uint32_t capacity = *count;
    *count = 0;
    std::vector<GigECameraPtr> interfaces;
    const uint32_t listed = GigEHal_ListInterfaces(&interfaces, 10);
    // A host with more than 10 interfaces is still searched through those that were listed.
    if (listed != HAL_OK && listed != HAL_BUFFER_TOO_SMALL)
        return listed;
    std::vector<HALDiscoveryAck> acks(256);
    for (const auto& iface : interfaces) {
        // Reset for each interface, because discovery overwrites it with the number of answers.
        uint32_t n = static_cast<uint32_t>(acks.size());
        RecordLink link(*iface);
        // An interface whose discovery fails is skipped, so the others are still searched.
        if (gvcp_discovery(*iface, link, acks.data(), &n) != HAL_OK)
            continue;
        for (uint32_t i = 0; i < n; ++i) {
            GigECameraPtr camera = GigEMakeRecord();
            camera->driverStatus = 1;
            camera->ack = acks[i];
            camera->interfaceText = iface->interfaceText;
            const uint32_t opened = GigEOpenCameraSocket(*camera, *iface);
            if (opened != HAL_OK)
                return opened;
            camera->deviceAddress.sin_family = AF_INET;
            camera->deviceAddress.sin_addr.s_addr = htonl(acks[i].currentIpAddress);
            camera->deviceAddress.sin_port = htons(3956);
            // A camera found again through another address of the host replaces its earlier handle.
            for (uint32_t k = 0; k < *count; ++k)
                if (GigERecord(cameras[k])->deviceAddress.sin_addr.s_addr == camera->deviceAddress.sin_addr.s_addr) {
                    HAL_GigEFreeCameraHandle(cameras[k]);
                    // The last handle fills the gap, so order is not kept: removing index 0 of
                    // three moves index 2 there and leaves two. As this comes before the room
                    // check, a camera found again fits even in a full array.
                    cameras[k] = cameras[--*count];
                    break;
                }
            if (*count >= capacity)
                return HAL_BUFFER_TOO_SMALL;
            camera->updaterMode = IsUpdaterModel(acks[i]) ? 1 : 0;
            GigEApplyDriverCheck(*camera);
            cameras[(*count)++] = GigEMakeHandle(camera);
        }
    }
    return HAL_OK;
}

uint32_t ParseAddressText(uint32_t family, const char* text, void* address)
{
    if (text == nullptr || address == nullptr)
        return 0;
    int af = 0;
    // The caller's family numbers are translated to the host's constants, since AF_INET6 is not 23
    // on every platform.
    if (family == 2)
        af = AF_INET;
    else if (family == 23)
        af = AF_INET6;
    else
        return 0;
    char copy[66] = {};
    // At most 65 of the 66 zeroed bytes are filled, so the copy always ends in a null as inet_pton
    // requires.
    std::memcpy(copy, text, strnlen(text, 65));
    return inet_pton(af, copy, address) == 1 ? 1 : 0;
}

uint32_t ReadHalConfigFile(uint8_t* flag)
{
    if (flag == nullptr)
        return HAL_INVALID_ARGUMENT;
    *flag = 0;
    std::vector<std::string> words;
    if (!GigEReadFixedFileWords("C:\\halConfig.ini", 2, &words))
        return HAL_FILE_OPEN_FAILED;
    // Only the second word decides, in any letter case: "false" gives 0, while any other word, or
    // none, gives 1. A file that cannot be read leaves the flag at 0.
    std::string value = words.size() > 1 ? words[1] : std::string();
    std::transform(value.begin(), value.end(), value.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    *flag = value == "FALSE" ? 0 : 1;
    return HAL_OK;
}
