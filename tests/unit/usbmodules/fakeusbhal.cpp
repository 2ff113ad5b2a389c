/*
 * Simulates the USB HAL in memory: kFakeHal, a table of free functions, is handed to ScopedUsbHal,
 * and the functions find the current test's state through g_state. Reset has to run first, because
 * g_state is null until then. A test adds cameras and sets their registers, failing ranges and
 * statuses; NewRecord ties a record to its camera, and the register functions go from the record
 * through CameraOf to that camera's contents. Records stay in owning maps until they are freed, so
 * LiveRecords reveals leaks, and call logs let a test check what reached the HAL.
 */
#include "tests/unit/usbmodules/fakeusbhal.h"

#include <cstring>
#include <vector>

#include "hal/include/HalStatus.h"

namespace usbtest {
namespace {

// Points to the state owned inside Reset and changes with each call to it.
FakeUsbHal* g_state = nullptr;
FakeUsbHal& S() { return *g_state; }

// Makes a distinct handle that points to no object, so it may be compared and passed around but
// never dereferenced. Tokens 1 and 2 give 0x10 and 0x20; the value must not be 0, or the handle
// would be null.
template <class T>
T* Token(uint64_t value) {
    return reinterpret_cast<T*>(static_cast<uintptr_t>(value * 16));
}

// Finds the first failing range that overlaps the access; both are half-open, and an empty access
// counts as one byte. With {0x200, 0x204}, four bytes at 0x1FE end at 0x202 and fail, while an
// access at 0x204 passes.
uint32_t Failure(const FakeUsbCamera& camera, uint64_t address, uint64_t size) {
    for (const auto& failure : camera.failures) {
        const uint64_t end = address + (size == 0 ? 1 : size);
        if (address < failure.first.second && failure.first.first < end) {
            return failure.second;
        }
    }
    return HAL_OK;
}

// ---- Host controllers --------------------------------------------------------------------------

uint32_t GetInterfaces(UsbInterfaceInfo** entries, uint32_t* count) {
    // HAL_BUFFER_TOO_SMALL is let through on purpose: the list is filled first and the status
    // returned at the end, so a test can present a list that is filled and yet reported as cut
    // short.
    if (S().listStatus != HAL_OK && S().listStatus != HAL_BUFFER_TOO_SMALL) {
        return S().listStatus;
    }
    uint32_t filled = 0;
    for (const std::string& name : S().controllers) {
        // On entry the count is the capacity. When it is used up the count stays as it was, and
        // the entries already handed out remain owned by the state until they are freed.
        if (filled == *count) {
            return HAL_BUFFER_TOO_SMALL;
        }
        auto entry = std::make_unique<UsbInterfaceInfo>();
        entry->name = name;
        entries[filled++] = entry.get();
        // std::move is only a cast here. The key is read from the pointer before emplace takes the
        // object over, so it is not null.
        S().entries.emplace(entry.get(), std::move(entry));
    }
    *count = filled;
    return S().listStatus;
}

uint32_t FreeInterface(UsbInterfaceInfo* entry) {
    S().entries.erase(entry);
    return HAL_OK;
}

uint32_t GetInterfaceName(UsbInterfaceInfo* entry, std::string* name) {
    if (entry == nullptr) {
        return HAL_INVALID_HANDLE;
    }
    *name = entry->name;
    return HAL_OK;
}

uint32_t GetCameraList(UsbInterfaceInfo*) { return S().refreshStatus; }

// Capacity is checked before any record is made, so a refusal leaves nothing to free. On success
// each match is a new record that the caller must free; the second list is reported empty.
uint32_t GetCamerasFromInterface(UsbInterfaceInfo* entry, UsbCameraInfo** cameras, uint32_t* count,
                                 UsbCameraInfo**, uint32_t* secondCount) {
    if (S().camerasStatus != HAL_OK) {
        return S().camerasStatus;
    }
    std::vector<FakeUsbCamera*> found;
    for (FakeUsbCamera& camera : S().cameras) {
        if (camera.controller == entry->name) {
            found.push_back(&camera);
        }
    }
    if (found.size() > *count) {
        return HAL_BUFFER_TOO_SMALL;
    }
    for (size_t i = 0; i < found.size(); ++i) {
        cameras[i] = S().NewRecord(*found[i]);
    }
    *count = static_cast<uint32_t>(found.size());
    *secondCount = 0;
    return HAL_OK;
}

uint32_t CheckDriver(UsbCameraInfo* camera, std::string* advice) {
    const uint32_t status = S().CameraOf(camera)->driverCheck;
    if (status != HAL_OK) {
        *advice = "Please install an updated driver.";
    }
    return status;
}

uint32_t ReadRegisterZero(UsbCameraInfo* camera, uint8_t* answers) {
    const uint32_t status = S().CameraOf(camera)->registerZero;
    *answers = status == HAL_OK ? 1 : 0;
    return status;
}

uint32_t OpenInterface(UsbBusEventHandle** registration, UsbBusEventCallback callback, void* context) {
    if (S().openStatus != HAL_OK) {
        return S().openStatus;
    }
    // Deliver holds the same mutex while it walks the registrations, so the map cannot change
    // under it.
    std::lock_guard<std::mutex> lock(S().deliveryMutex);
    UsbBusEventHandle* handle = Token<UsbBusEventHandle>(S().nextToken++);
    S().registrations.emplace(handle, FakeUsbHal::Registration{callback, context});
    *registration = handle;
    return HAL_OK;
}

// Waits for a delivery in progress, so once this succeeds the callback is not run again. A set
// failure status leaves the registration in place, where LiveRecords still counts it.
uint32_t CloseInterface(UsbBusEventHandle* registration) {
    if (S().closeStatus != HAL_OK) {
        return S().closeStatus;
    }
    std::lock_guard<std::mutex> lock(S().deliveryMutex);
    S().registrations.erase(registration);
    return HAL_OK;
}

// ---- Camera records ----------------------------------------------------------------------------

uint32_t ReadRegister(UsbCameraInfo* record, uint64_t address, void* buffer, uint16_t size) {
    FakeUsbCamera& camera = *S().CameraOf(record);
    // Logged before the failure check, so a test can count refused attempts too.
    S().memoryCalls.push_back({false, true, address, size});
    if (const uint32_t failure = Failure(camera, address, size)) {
        return failure;
    }
    const std::vector<uint8_t> bytes = camera.Bytes(address, size);
    std::memcpy(buffer, bytes.data(), size);
    return HAL_OK;
}

uint32_t WriteRegister(UsbCameraInfo* record, uint64_t address, const void* buffer, uint16_t size) {
    FakeUsbCamera& camera = *S().CameraOf(record);
    S().memoryCalls.push_back({true, true, address, size});
    if (const uint32_t failure = Failure(camera, address, size)) {
        return failure;
    }
    const auto* bytes = static_cast<const uint8_t*>(buffer);
    camera.SetBytes(address, std::vector<uint8_t>(bytes, bytes + size));
    return HAL_OK;
}

uint32_t ReadMem(UsbCameraInfo* record, uint32_t low, uint16_t high, void* buffer, uint32_t words) {
    FakeUsbCamera& camera = *S().CameraOf(record);
    // Joins the upper 16 and lower 32 bits: high 0xFFFF and low 0x00000830 give 0xFFFF00000830.
    // The count is in quadlets, so the failure check below multiplies it by 4.
    const uint64_t address = (uint64_t{high} << 32) | low;
    S().memoryCalls.push_back({false, false, address, words});
    if (const uint32_t failure = Failure(camera, address, uint64_t{words} * 4)) {
        return failure;
    }
    auto* out = static_cast<uint8_t*>(buffer);
    for (uint32_t i = 0; i < words; ++i) {
        // A quadlet that was never set is created here with the value 0.
        const uint32_t value = camera.quadlets[address + 4ull * i];
        std::memcpy(out + 4 * i, &value, 4);
    }
    return HAL_OK;
}

uint32_t WriteMem(UsbCameraInfo* record, uint32_t low, uint16_t high, const void* buffer, uint32_t words) {
    FakeUsbCamera& camera = *S().CameraOf(record);
    const uint64_t address = (uint64_t{high} << 32) | low;
    S().memoryCalls.push_back({true, false, address, words});
    if (const uint32_t failure = Failure(camera, address, uint64_t{words} * 4)) {
        return failure;
    }
    const auto* in = static_cast<const uint8_t*>(buffer);
    for (uint32_t i = 0; i < words; ++i) {
        uint32_t value = 0;
        std::memcpy(&value, in + 4 * i, 4);
        camera.quadlets[address + 4ull * i] = value;
    }
    return HAL_OK;
}

uint32_t ReadStatusRegister(UsbCameraInfo* record, uint8_t* updater) {
    *updater = S().CameraOf(record)->updater;
    return HAL_OK;
}

// The mark is kept in the record as well, because RegisterEvent refuses records without it.
uint32_t SetFlag(UsbCameraInfo* record, uint8_t u3v) {
    record->isU3V = u3v;
    S().lastSetFlag = u3v;
    return HAL_OK;
}

uint32_t GetSpeed(UsbCameraInfo* record, uint32_t* kind) {
    const FakeUsbCamera& camera = *S().CameraOf(record);
    if (camera.speedStatus != HAL_OK) {
        return camera.speedStatus;
    }
    *kind = camera.driverKind;
    return HAL_OK;
}

uint32_t GetDriverFileInfo(uint32_t kind, uint32_t version[4]) {
    if (kind != 8) {
        return HAL_FAILED;
    }
    version[0] = 2;
    version[1] = 3;
    version[2] = 10;
    version[3] = 0;
    return HAL_OK;
}

uint32_t ReadDeviceInfo(UsbCameraInfo* record, uint32_t numbers[5], char* vendor, char* model, uint32_t* vendorSize,
                        uint32_t* modelSize) {
    const FakeUsbCamera& camera = *S().CameraOf(record);
    if (camera.deviceInfoStatus != HAL_OK) {
        return camera.deviceInfoStatus;
    }
    numbers[0] = 0x11;
    numbers[1] = 0x22;
    numbers[2] = camera.serial;
    numbers[3] = 0x44;
    numbers[4] = 0x55;
    // At most size minus one characters are copied and the last byte is left alone, so a text that
    // fills the space relies on the caller's buffer having been zeroed. Both sizes must be at
    // least 1.
    std::strncpy(vendor, camera.vendor.c_str(), *vendorSize - 1);
    std::strncpy(model, camera.model.c_str(), *modelSize - 1);
    return HAL_OK;
}

uint32_t GetDeviceInstanceId(UsbCameraInfo* record, std::string* id) {
    *id = record->deviceInstanceId;
    return HAL_OK;
}

uint32_t FreeCamera(UsbCameraInfo* record) {
    // A null, unknown or already freed record changes nothing. After the erase the pointer is used
    // only as a map key, since the object behind it is gone.
    if (record != nullptr && S().records.erase(record) != 0) {
        S().recordCamera.erase(record);
        ++S().freedCameras;
    }
    return S().freeStatus;
}

// ---- Events ------------------------------------------------------------------------------------

// What an event record holds while it is registered.
struct FakeEventRecord {
    // The constant may be declared below because default member initialisers are compiled once the
    // whole class is known.
    uint64_t magic = kLiveRecord;
    static constexpr uint64_t kLiveRecord = 0x5EC0DE5EC0DEull;
};

uint32_t RegisterEvent(UsbCameraInfo* record, U3VEventInfo** event) {
    std::lock_guard<std::mutex> lock(S().eventMutex);
    S().eventCalls.push_back("register");
    // The attempt is logged even when it is refused. A record marked as not USB3 Vision gets no
    // event channel.
    if (record->isU3V == 0) {
        return HAL_NOT_SUPPORTED;
    }
    if (S().registerEventStatus != HAL_OK) {
        return S().registerEventStatus;
    }
    *event = reinterpret_cast<U3VEventInfo*>(new FakeEventRecord);
    S().eventRecords.insert(*event);
    return HAL_OK;
}

uint32_t UnregisterEvent(UsbCameraInfo*, U3VEventInfo* event) {
    std::lock_guard<std::mutex> lock(S().eventMutex);
    S().eventCalls.push_back("unregister");
    // Membership is settled before the delete, so a second unregistration gets an error instead of
    // freeing the record twice. The cast back restores the type that was allocated.
    if (S().eventRecords.erase(event) == 0) {
        return HAL_INVALID_ARGUMENT;
    }
    delete reinterpret_cast<FakeEventRecord*>(event);
    return HAL_OK;
}

// Never waits for an event: an empty queue reports a timeout at once, and the timeout value is
// only noted for the test.
uint32_t WaitForEvent(U3VEventInfo* event, void* buffer, uint64_t* size, uint64_t timeoutMs) {
    std::lock_guard<std::mutex> lock(S().eventMutex);
    S().eventCalls.push_back("wait");
    S().lastWaitTimeout = timeoutMs;
    if (S().eventRecords.count(event) == 0) {
        return HAL_INVALID_ARGUMENT;
    }
    if (S().events.empty()) {
        return HAL_TIMEOUT;
    }
    const std::vector<uint8_t>& next = S().events.front();
    // Refused before anything is copied or removed, so the caller can try again with a larger
    // buffer and get the same event.
    if (*size < next.size()) {
        return HAL_BUFFER_INVALID;
    }
    std::memcpy(buffer, next.data(), next.size());
    *size = next.size();
    // Has to come last, because next refers to the element that is removed here.
    S().events.pop_front();
    return HAL_OK;
}

uint32_t KillEvent(U3VEventInfo* event) {
    {
        // The lock covers only the log entry. It is released before the hook runs, so the hook may
        // register or unregister events, which take the same mutex, without deadlocking.
        std::lock_guard<std::mutex> lock(S().eventMutex);
        S().eventCalls.push_back("kill");
    }
    if (S().onKill) {
        S().onKill();
    }
    std::lock_guard<std::mutex> lock(S().eventMutex);
    // The HAL's kill works on the record: one freed meanwhile is a use after free.
    const bool live = S().eventRecords.count(event) != 0;
    const bool intact = reinterpret_cast<const FakeEventRecord*>(event)->magic == FakeEventRecord::kLiveRecord;
    if (!live || !intact) {
        ++S().killsOfFreedRecords;
    }
    return HAL_OK;
}

uint32_t FlushEvent(U3VEventInfo*) {
    S().eventCalls.push_back("flush");
    S().events.clear();
    return HAL_OK;
}

// The shift binds tighter than the or, so the bytes 0xbc, 0x9a give 0x9abc on any host.
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

uint32_t GetEventId(const void* event, uint64_t size, uint64_t* id) {
    if (event == nullptr || size < 24) {
        return HAL_INVALID_ARGUMENT;
    }
    *id = Le16(static_cast<const uint8_t*>(event) + 14);
    return HAL_OK;
}

uint32_t GetEventMaxSize(U3VEventInfo* event, uint64_t* size) {
    if (event == nullptr) {
        return HAL_INVALID_ARGUMENT;
    }
    *size = S().eventMaxSize;
    return HAL_OK;
}

uint32_t GetEventData(const void* event, uint64_t size, uint64_t* data, uint64_t* dataSize) {
    // 24 bytes is the length of the head that precedes the data, so anything shorter is refused
    // before its fields are read.
    if (event == nullptr || size < 24) {
        return HAL_INVALID_ARGUMENT;
    }
    *data = reinterpret_cast<uintptr_t>(event) + 12;
    *dataSize = Le16(static_cast<const uint8_t*>(event) + 8);
    return HAL_OK;
}

// ---- Streaming ---------------------------------------------------------------------------------

uint32_t IsoInit(UsbCameraInfo*, IsoResources*) {
    S().streamCalls.push_back("init");
    return S().isoStatus;
}
uint32_t IsoStart(UsbCameraInfo*, HALBufferArray* buffers, HalBufferCallback callback, void* context) {
    S().streamCalls.push_back("start");
    // The buffers, callback and context are kept even when the status reports failure, so a test
    // can play the HAL and call back by itself.
    S().startedBuffers = buffers;
    S().startedCallback = callback;
    S().startedContext = context;
    return S().isoStatus;
}
uint32_t IsoRequeueBuffer(UsbCameraInfo*, HALBuffer*) {
    S().streamCalls.push_back("requeue");
    return S().isoStatus;
}
uint32_t IsoStop(UsbCameraInfo*) {
    S().streamCalls.push_back("stop");
    return S().isoStatus;
}
uint32_t IsoCleanup(UsbCameraInfo*, IsoResources) {
    S().streamCalls.push_back("cleanup");
    return S().isoStatus;
}
bool IsoHoldsRecords(UsbCameraInfo*) {
    S().streamCalls.push_back("holds");
    return S().isoHoldsRecords;
}

uint32_t SetStreamValue(UsbCameraInfo* record, uint32_t value) {
    if (record == nullptr) {
        return HAL_INVALID_HANDLE;
    }
    record->transferSize = value;
    return HAL_OK;
}

uint32_t GetStreamValue(UsbCameraInfo* record, uint32_t* value) {
    if (record == nullptr) {
        return HAL_INVALID_HANDLE;
    }
    *value = record->transferSize;
    return HAL_OK;
}

// The entries are matched to the table's fields by position. A swap between functions of the same
// signature, such as KillEvent and FlushEvent, would still compile, so the order must follow
// GenTL::UsbHal.
const GenTL::UsbHal kFakeHal = {
    &GetInterfaces,   &FreeInterface,   &GetInterfaceName, &GetCameraList,   &GetCamerasFromInterface,
    &CheckDriver,     &ReadRegisterZero, &OpenInterface,   &CloseInterface,  &ReadRegister,
    &WriteRegister,   &ReadMem,         &WriteMem,         &ReadStatusRegister, &SetFlag,
    &GetSpeed,        &GetDriverFileInfo, &ReadDeviceInfo, &GetDeviceInstanceId, &FreeCamera,
    &RegisterEvent,   &UnregisterEvent, &WaitForEvent,     &KillEvent,       &FlushEvent,
    &GetEventId,      &GetEventMaxSize, &GetEventData,     &IsoInit,         &IsoStart,
    &IsoRequeueBuffer, &IsoStop,        &IsoCleanup,       &SetStreamValue,  &GetStreamValue,
    &IsoHoldsRecords,
};

}  // namespace

// ---- The camera's memory -----------------------------------------------------------------------

void FakeUsbCamera::SetBytes(uint64_t address, const std::vector<uint8_t>& bytes) {
    // Replaces only the bytes given. A shorter text written over a longer one leaves the old tail
    // in place.
    for (size_t i = 0; i < bytes.size(); ++i) {
        memory[address + i] = bytes[i];
    }
}

// No terminator is stored. A text still ends properly when the byte behind it was never written,
// because Bytes reads such bytes as 0.
void FakeUsbCamera::SetText(uint64_t address, const std::string& text) {
    SetBytes(address, std::vector<uint8_t>(text.begin(), text.end()));
}

void FakeUsbCamera::SetLe32(uint64_t address, uint32_t value) {
    SetBytes(address, {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
                       static_cast<uint8_t>(value >> 24)});
}

void FakeUsbCamera::SetLe64(uint64_t address, uint64_t value) {
    // The low half goes first: 0x1234567890 puts 0x34567890 at the address and 0x12 four bytes on.
    SetLe32(address, static_cast<uint32_t>(value));
    SetLe32(address + 4, static_cast<uint32_t>(value >> 32));
}

std::vector<uint8_t> FakeUsbCamera::Bytes(uint64_t address, size_t size) const {
    std::vector<uint8_t> out(size, 0);
    for (size_t i = 0; i < size; ++i) {
        const auto found = memory.find(address + i);
        if (found != memory.end()) {
            out[i] = found->second;
        }
    }
    return out;
}

void FakeUsbCamera::SetManifest(uint64_t table, const std::vector<ManifestFile>& files) {
    // The table starts with an 8-byte count, followed by entries of 64 bytes each. For a table at
    // 0x10000 the entries start at 0x10008 and 0x10048.
    SetLe64(table, files.size());
    for (size_t i = 0; i < files.size(); ++i) {
        const uint64_t entry = table + 8 + 64 * i;
        SetLe32(entry, files[i].version);
        SetLe32(entry + 4, files[i].info);
        SetLe64(entry + 8, files[i].address);
        SetLe64(entry + 16, files[i].size);
        SetBytes(entry + 24, std::vector<uint8_t>(40, 0xA5));  // the part that is not read
    }
    // The device code finds the table through this register, so calling this again with another
    // address redirects it.
    SetLe64(0x01D0, table);
}

// ---- The state ---------------------------------------------------------------------------------

FakeUsbHal& FakeUsbHal::Reset() {
    static FakeUsbHal* instance = nullptr;
    static std::unique_ptr<GenTL::ScopedUsbHal> installed;
    static std::unique_ptr<FakeUsbHal> storage;
    // Destroys the previous state, so references to its cameras and records end here. g_state has
    // to be set again before anything uses it.
    storage = std::make_unique<FakeUsbHal>();
    instance = storage.get();
    g_state = instance;
    // Installed once for the whole run: the functions look up g_state on each call, so a later
    // Reset needs no new installation.
    if (!installed) {
        installed = std::make_unique<GenTL::ScopedUsbHal>(kFakeHal);
    }
    return *instance;
}

FakeUsbHal& FakeUsbHal::Get() { return *g_state; }

FakeUsbCamera& FakeUsbHal::AddCamera(const std::string& controller, const std::string& instanceId) {
    cameras.emplace_back();
    // Tests and recordCamera keep the address of this element, so the container must not move its
    // elements when it grows.
    FakeUsbCamera& camera = cameras.back();
    camera.controller = controller;
    camera.instanceId = instanceId;
    return camera;
}

UsbCameraInfo* FakeUsbHal::NewRecord(FakeUsbCamera& camera) {
    auto record = std::make_unique<UsbCameraInfo>();
    std::strncpy(record->deviceInstanceId, camera.instanceId.c_str(), sizeof record->deviceInstanceId - 1);
    record->isU3V = 1;
    record->driverKind = DRIVER_KDXUSBCAM_GEN3;
    // Taken before the move, which leaves the smart pointer empty. The map owns the record until
    // FreeCamera erases it.
    UsbCameraInfo* raw = record.get();
    records.emplace(raw, std::move(record));
    recordCamera[raw] = &camera;
    return raw;
}

// Gives null for a record that is unknown or already freed. The register functions use the result
// directly, so they need a live record from NewRecord.
FakeUsbCamera* FakeUsbHal::CameraOf(const UsbCameraInfo* record) {
    const auto found = recordCamera.find(record);
    return found != recordCamera.end() ? found->second : nullptr;
}

int FakeUsbHal::LiveRecords() const {
    return static_cast<int>(records.size() + entries.size() + registrations.size() + eventRecords.size());
}

uint32_t FakeUsbHal::StreamValue(const UsbCameraInfo* record) const { return record->transferSize; }

void FakeUsbHal::Deliver(HALBusEvent event, uint64_t c, const std::string& instanceId,
                         const std::string& controllerId) {
    // Held while the callbacks run, so a callback must not open or close a registration: both take
    // this mutex, which cannot be locked twice by one thread.
    std::lock_guard<std::mutex> lock(deliveryMutex);
    for (const auto& registration : registrations) {
        registration.second.callback(event, registration.second.context, HAL_INTERFACE_USB, 0, 0, c, 0, instanceId,
                                     controllerId);
    }
}

}  // namespace usbtest
