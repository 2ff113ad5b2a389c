/*
 * Simulates in memory the HAL beneath the GigE interface module: the functions here fill a table
 * of function pointers that InstallFakeHal installs. They share one process-wide FakeHal, whose
 * adapters, cameras and status values a test sets and whose logs it reads afterwards. Adapter
 * records, camera handles, registrations and power records stay in lists until they are given
 * back, so a return that matches nothing on its list fails the test. Reset has to come before a
 * test fills in its state, since it installs the table and replaces what was there.
 */
#include "tests/unit/ifaces/fakehal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "gentl/src/gentl/datastream.h"
#include "gentl/src/gentl/devicegev.h"
#include "gentl/src/gentl/devicegevbasic.h"
#include "gentl/src/gentl/haldevicegige.h"
#include "hal/include/HalDiscoveryAck.h"

namespace ifacetest {
namespace {

// The table holds plain function pointers without a context argument, so its functions need one
// shared object. As a local static it is built on first use, independent of the order in which
// other statics start.
FakeHal& The() {
    static FakeHal hal;
    return hal;
}

std::mutex& StateMutex() {  // guards the state against the bus-event thread of a test
    static std::mutex m;
    return m;
}

// These functions append to one log, so a test can check the order of start and stop as well as
// the calls themselves.
void Init() { The().calls.push_back("init"); }
void Deinit() { The().calls.push_back("deinit"); }
uint32_t InitSockets() {
    The().calls.push_back("sockets");
    return The().socketStatus;
}
void CleanupSockets() { The().calls.push_back("cleanup"); }

// On entry count is the capacity, on return the number of records written. With capacity 1 and two
// adapters, one record is written, count is 1 and the answer is HAL_BUFFER_TOO_SMALL; that one
// record still has to be freed.
uint32_t GetInterfaces(GigEInterfaceEntry** entries, uint32_t* count) {
    FakeHal& hal = The();
    // Other failures hand out nothing. HAL_BUFFER_TOO_SMALL is let through, so a test can have
    // that status returned together with filled records.
    if (hal.listStatus != HAL_OK && hal.listStatus != HAL_BUFFER_TOO_SMALL) {
        *count = 0;
        return hal.listStatus;
    }
    const uint32_t capacity = *count;
    *count = 0;
    for (const FakeAdapter& adapter : hal.adapters) {
        if (*count == capacity) {
            return HAL_BUFFER_TOO_SMALL;
        }
        // Each listing makes new records, even for the same adapter. They are allocated singly, so
        // their addresses stay valid when the list grows.
        hal.entries.push_back(std::make_unique<FakeHal::Entry>(FakeHal::Entry{adapter}));
        // The module sees the address only as an opaque record; here it is cast the same way again
        // and compared.
        entries[(*count)++] = reinterpret_cast<GigEInterfaceEntry*>(hal.entries.back().get());
    }
    return hal.listStatus;
}

// Looks the pointer up by address without following it, so a record already freed gives null and
// its user answers HAL_INVALID_HANDLE.
FakeHal::Entry* EntryOf(GigEInterfaceEntry* record) {
    FakeHal& hal = The();
    for (const auto& entry : hal.entries) {
        if (reinterpret_cast<GigEInterfaceEntry*>(entry.get()) == record) {
            return entry.get();
        }
    }
    return nullptr;
}

// Finding the record is the check: a second return finds nothing and fails the test, but HAL_OK is
// still answered so that the module carries on.
uint32_t FreeInterface(GigEInterfaceEntry* record) {
    auto& entries = The().entries;
    const auto it = std::find_if(entries.begin(), entries.end(), [&](const std::unique_ptr<FakeHal::Entry>& e) {
        return reinterpret_cast<GigEInterfaceEntry*>(e.get()) == record;
    });
    EXPECT_TRUE(it != entries.end()) << "an adapter record freed twice or never handed out";
    if (it != entries.end()) {
        entries.erase(it);
    }
    return HAL_OK;
}

uint32_t GetInterfaceName(GigEInterfaceEntry* record, std::string* name) {
    const FakeHal::Entry* entry = EntryOf(record);
    if (entry == nullptr) {
        return HAL_INVALID_HANDLE;
    }
    *name = entry->adapter.name;
    return HAL_OK;
}

// An adapter without an address still delivers its hardware address before HAL_FAILED is returned;
// address and mask are then left untouched.
uint32_t GetInterfaceAddress(GigEInterfaceEntry* record, uint32_t* address, uint32_t* mask, uint64_t* mac) {
    const FakeHal::Entry* entry = EntryOf(record);
    if (entry == nullptr) {
        return HAL_INVALID_HANDLE;
    }
    *mac = entry->adapter.mac;
    if (!entry->adapter.hasAddress) {
        return HAL_FAILED;
    }
    *address = entry->adapter.address;
    *mask = entry->adapter.mask;
    return HAL_OK;
}

// A null interface text lists the cameras of all interfaces; otherwise the name must match
// exactly. The second list is reported as empty.
uint32_t GetCamerasFromInterface(uint64_t* cameras, uint32_t* count, uint64_t*, uint32_t* secondCount,
                                 const char* interfaceText) {
    FakeHal& hal = The();
    std::lock_guard<std::mutex> lock(StateMutex());
    if (hal.cameraListStatus != HAL_OK) {
        return hal.cameraListStatus;
    }
    uint32_t n = 0;
    for (size_t i = 0; i < hal.cameras.size(); ++i) {
        if (interfaceText != nullptr && hal.cameras[i].interfaceName != interfaceText) {
            continue;
        }
        if (n == *count) {
            return HAL_BUFFER_TOO_SMALL;
        }
        // Listing the same camera twice gives two handles, and each must be freed by itself. The
        // number only counts up, so a freed handle does not come to mean another camera later in
        // the test.
        const uint64_t handle = hal.nextHandle++;
        hal.handles.emplace_back(handle, i);
        ++hal.liveCameraHandles;
        cameras[n++] = handle;
    }
    *count = n;
    *secondCount = 0;
    return HAL_OK;
}

// The list entry and the live counter change together under the lock, so the counter equals the
// number of handles not yet returned.
uint32_t FreeCamera(uint64_t handle) {
    FakeHal& hal = The();
    std::lock_guard<std::mutex> lock(StateMutex());
    const auto it = std::find_if(hal.handles.begin(), hal.handles.end(),
                                 [&](const std::pair<uint64_t, size_t>& h) { return h.first == handle; });
    EXPECT_TRUE(it != hal.handles.end()) << "camera handle " << handle << " freed twice or never handed out";
    if (it != hal.handles.end()) {
        hal.handles.erase(it);
        --hal.liveCameraHandles;
    }
    return HAL_OK;
}

// The text argument is left as it was; only the status set on the camera is reported.
uint32_t CheckCameraDriver(uint64_t handle, std::string*) {
    const FakeCamera* camera = The().CameraOf(handle);
    return camera != nullptr ? camera->driverStatus : HAL_INVALID_HANDLE;
}

uint32_t GetSubnetFlag(uint64_t handle, uint8_t* flag) {
    const FakeCamera* camera = The().CameraOf(handle);
    if (camera == nullptr) {
        return HAL_INVALID_HANDLE;
    }
    *flag = camera->wrongSubnet;
    return HAL_OK;
}

uint32_t GetUpdaterFlag(uint64_t handle, uint8_t* flag) {
    const FakeCamera* camera = The().CameraOf(handle);
    if (camera == nullptr) {
        return HAL_INVALID_HANDLE;
    }
    *flag = camera->updater;
    // The flag is written even when the camera is set to report a failure, so a test can combine
    // either flag with either status.
    return camera->updaterStatus;
}

// The camera access of the device modules: every camera register read fails; the camera handle
// goes back to the simulated HAL when the device releases it.
struct FakeCameraAccess : GenTL::IHalDevice {
    explicit FakeCameraAccess(uint64_t handle) : handle(handle) {}
    int32_t ReadMem(uint32_t, void*, uint32_t) override { return GenTL::GC_ERR_IO; }
    int32_t WriteMem(uint32_t, void*, uint32_t) override { return GenTL::GC_ERR_IO; }
    int32_t WriteRegSwapped(uint32_t, const uint32_t*) override { return GenTL::GC_ERR_IO; }
    int32_t ReadRegSwapped(uint32_t, uint32_t*) override { return GenTL::GC_ERR_IO; }
    int32_t WriteRegBlock(uint32_t, uint32_t*, uint32_t) override { return GenTL::GC_ERR_IO; }
    int32_t ReadRegBlock(uint32_t, uint32_t*, uint32_t) override { return GenTL::GC_ERR_IO; }
    int32_t WriteRegBlockSwapped(uint32_t, uint32_t*, uint32_t) override { return GenTL::GC_ERR_IO; }
    int32_t ReadRegBlockSwapped(uint32_t, uint32_t*, uint32_t) override { return GenTL::GC_ERR_IO; }
    int32_t GetDiscoveryAckFromDevice(void*) override { return GenTL::GC_ERR_IO; }
    int32_t FreeCamera() override {
        // The qualified name is needed: inside this class a plain FreeCamera would find this
        // method and call itself. A second release of the same handle fails the check in that
        // function.
        ifacetest::FreeCamera(handle);
        return 0;
    }
    int32_t WriteReg(uint32_t, const uint32_t*) override { return GenTL::GC_ERR_IO; }
    int32_t ReadReg(uint32_t, uint32_t*) override { return GenTL::GC_ERR_IO; }
    int32_t RegisterEvent() override { return GenTL::GC_ERR_NOT_IMPLEMENTED; }
    int32_t UnregisterEvent() override { return GenTL::GC_ERR_NOT_IMPLEMENTED; }
    int32_t EventWait(void*, uint64_t*, uint64_t) override { return GenTL::GC_ERR_NOT_IMPLEMENTED; }
    int32_t EventKill() override { return GenTL::GC_ERR_NOT_IMPLEMENTED; }
    int32_t EventFlush() override { return GenTL::GC_ERR_NOT_IMPLEMENTED; }
    int32_t EventGetId(const void*, uint64_t, uint64_t*) override { return GenTL::GC_ERR_NOT_IMPLEMENTED; }
    int32_t EventMaxSize(uint64_t*) override { return GenTL::GC_ERR_NOT_IMPLEMENTED; }
    // From here on the settings calls report success without storing anything, so the devices can
    // go through their usual steps.
    int32_t HeartbeatCtrl(GenTL::bool8_t) override { return 0; }
    int32_t SetIsMulticastReceiver(GenTL::bool8_t) override { return 0; }
    int32_t GetIsMulticastReceiver(GenTL::bool8_t*) override { return 0; }
    int32_t HaltEndpoint() override { return 0; }
    int32_t SetAsyncTimeout(uint32_t, uint32_t) override { return 0; }
    int32_t GetAsyncTimeout(uint32_t*, uint32_t*) override { return 0; }
    int32_t DiscoverMaxPacketSize(uint32_t*) override { return GenTL::GC_ERR_NOT_IMPLEMENTED; }
    const uint64_t handle;
};

// N is taken from the array itself. The field is zeroed first, so "901" in a field of 16 is
// followed by 13 zeros; a longer text is cut at N, and one that fills the field has no closing
// zero.
template <size_t N>
void PutText(char (&field)[N], const std::string& text) {
    std::memset(field, 0, N);
    std::memcpy(field, text.data(), std::min(text.size(), N));
}

// Builds the answer in a local structure and copies its bytes out, so the target needs room for a
// whole HALDiscoveryAck but no particular alignment. The model name follows from the serial
// number: 901 gives QX-901.
uint32_t GetDiscoveryAck(uint64_t handle, void* out) {
    const FakeCamera* camera = The().CameraOf(handle);
    if (camera == nullptr) {
        return HAL_INVALID_HANDLE;
    }
    HALDiscoveryAck ack;
    std::memset(&ack, 0, sizeof ack);
    ack.macAddressHigh = camera->macHigh;
    ack.macAddressLow = camera->macLow;
    ack.currentIpAddress = camera->address;
    ack.currentSubnetMask = camera->mask;
    ack.defaultGateway = camera->gateway;
    PutText(ack.manufacturerName, "Quillory");
    PutText(ack.modelName, "QX-" + camera->serial);
    PutText(ack.serialNumber, camera->serial);
    PutText(ack.interfaceName, camera->interfaceName);
    std::memcpy(out, &ack, sizeof ack);
    return HAL_OK;
}

uint32_t GetAckWord(uint64_t handle, uint32_t* port) {
    const FakeCamera* camera = The().CameraOf(handle);
    if (camera == nullptr) {
        return HAL_INVALID_HANDLE;
    }
    *port = camera->controlPort;
    return HAL_OK;
}

uint32_t ReadStreamCount(uint64_t, uint32_t* count) {
    *count = 1;
    return HAL_OK;
}

uint32_t GetFilterDriverKind(uint64_t, uint32_t* kind) {
    *kind = 10;
    return HAL_OK;
}

uint32_t GetDriverFileInfo(uint32_t, uint32_t version[4]) {
    // An array parameter is really a pointer, so the size is written out as four words; sizeof
    // version would give the size of a pointer.
    std::memset(version, 0, 4 * sizeof(uint32_t));
    return HAL_NOT_SUPPORTED;
}

std::shared_ptr<GenTL::DataStream> CreateStream(uint64_t, uint32_t) { return std::make_shared<GenTL::DataStream>(); }

// Control is always granted: these suites open one module of a camera at a time.
uint32_t ClaimControl(uint64_t, uint8_t) { return HAL_OK; }

// The entries are matched by position, so their order must follow the members of GevCameraRecord.
const GenTL::GevCameraRecord kCameraRecord = {&GetDiscoveryAck,     &GetAckWord,        &ReadStreamCount,
                                              &GetFilterDriverKind, &GetDriverFileInfo, &CreateStream,
                                              &ClaimControl,        nullptr};

// Both device classes get the same kind of access object and the same record; basic only chooses
// the class. The camera handle passes to the access object and is returned through its FreeCamera.
std::shared_ptr<GenTL::Device> CreateDevice(uint64_t handle, bool basic) {
    auto access = std::make_shared<FakeCameraAccess>(handle);
    if (basic) {
        return std::make_shared<GenTL::DeviceGevBasic>(handle, access, kCameraRecord);
    }
    return std::make_shared<GenTL::DeviceGev>(handle, access, kCameraRecord);
}

// A set failure returns before anything is stored, so no registration exists that would have to be
// closed.
uint32_t OpenInterface(GigEBusInfo** registration, GigEBusEventCallback callback, void* context) {
    FakeHal& hal = The();
    if (hal.openStatus != HAL_OK) {
        return hal.openStatus;
    }
    // Keeps the list from changing while DeliverBusEvent walks through it on another thread.
    std::lock_guard<std::mutex> lock(hal.deliveryMutex);
    hal.registrations.push_back(std::make_unique<FakeHal::Registration>(FakeHal::Registration{callback, context}));
    *registration = reinterpret_cast<GigEBusInfo*>(hal.registrations.back().get());
    return HAL_OK;
}

// Waits on the delivery lock until a running delivery is over, so once it returns the callback is
// no longer called for this registration. The lock is not recursive, so a callback must not open
// or close an interface itself.
uint32_t CloseInterface(GigEBusInfo* registration) {
    FakeHal& hal = The();
    hal.calls.push_back("close");
    std::lock_guard<std::mutex> lock(hal.deliveryMutex);
    const auto it = std::find_if(hal.registrations.begin(), hal.registrations.end(),
                                 [&](const std::unique_ptr<FakeHal::Registration>& r) {
                                     return reinterpret_cast<GigEBusInfo*>(r.get()) == registration;
                                 });
    EXPECT_TRUE(it != hal.registrations.end()) << "a registration closed twice or never opened";
    if (it != hal.registrations.end()) {
        hal.registrations.erase(it);
    }
    // The registration is gone by now even if a failure is reported, so it must not be closed
    // again.
    return hal.closeStatus;
}

// The caller gets bare pointers, while the records stay owned by poeRecords until
// FreeHostControlDevice. After a failure the list is empty, whatever it held before.
uint32_t GetHostControlDevices(std::vector<HALPoeAdapter_Data_t*>* adapters) {
    FakeHal& hal = The();
    adapters->clear();
    if (hal.poeListStatus != HAL_OK) {
        return hal.poeListStatus;
    }
    for (const FakePoeAdapter& poe : hal.poeAdapters) {
        auto record = std::make_unique<HALPoeAdapter_Data_t>();
        std::memset(record.get(), 0, sizeof *record);
        std::memcpy(record->macAddress, poe.mac, sizeof poe.mac);
        // The pointer is taken before the move below empties record; moving the owner does not
        // change the address.
        adapters->push_back(record.get());
        hal.poeRecords.push_back(std::move(record));
    }
    return HAL_OK;
}

uint32_t FreeHostControlDevice(HALPoeAdapter_Data_t* record) {
    auto& records = The().poeRecords;
    const auto it = std::find_if(records.begin(), records.end(),
                                 [&](const std::unique_ptr<HALPoeAdapter_Data_t>& r) { return r.get() == record; });
    // Null is accepted: it matches no entry, so nothing is erased and the test does not fail.
    EXPECT_TRUE(record == nullptr || it != records.end()) << "a power record freed twice or never handed out";
    if (it != records.end()) {
        records.erase(it);
    }
    return HAL_OK;
}

// A record is only a copy with the hardware address, while the power state lives in poeAdapters.
// Matching by address leads back to the one state shared by all records of an adapter.
FakePoeAdapter* PoeOf(HALPoeAdapter_Data_t* record) {
    if (record == nullptr) {
        return nullptr;
    }
    for (FakePoeAdapter& poe : The().poeAdapters) {
        if (std::memcmp(poe.mac, record->macAddress, sizeof poe.mac) == 0) {
            return &poe;
        }
    }
    return nullptr;
}

// Null is refused before anything is logged. Any other attempt is logged before the set status is
// looked at, so a failed switch appears in powerSwitches while the adapter keeps its state.
uint32_t Power(HALPoeAdapter_Data_t* record, bool on) {
    FakeHal& hal = The();
    if (record == nullptr) {
        return HAL_INVALID_ARGUMENT;
    }
    hal.powerSwitches.push_back(on);
    if (hal.powerStatus != HAL_OK) {
        return hal.powerStatus;
    }
    if (FakePoeAdapter* poe = PoeOf(record)) {
        poe->powered = on;
    }
    return HAL_OK;
}

uint32_t PowerOn(HALPoeAdapter_Data_t* record, uint32_t) { return Power(record, true); }
uint32_t PowerOff(HALPoeAdapter_Data_t* record, uint32_t) { return Power(record, false); }

// Shows what Power last did or what the test set at the start; null or an unknown adapter reads as
// off.
bool GetPowerStatus(HALPoeAdapter_Data_t* record, uint32_t) {
    const FakePoeAdapter* poe = PoeOf(record);
    return poe != nullptr && poe->powered;
}

uint32_t ActionCommand(const char* interfaceText, uint32_t deviceKey, uint32_t groupKey, uint32_t groupMask,
                       uint64_t actionTime, uint32_t* count, GenTL::GCActionCommandResult* results) {
    FakeHal& hal = The();
    // Only the presence of the two output pointers is noted, as their targets may be gone when the
    // test looks at the log.
    hal.actions.push_back(ActionCall{interfaceText, deviceKey, groupKey, groupMask, actionTime, count != nullptr,
                                     results != nullptr});
    if (count != nullptr) {
        // Without a result array the capacity is 0, so nothing is written through the null pointer
        // and count comes back as 0. With room for 2 and three prepared answers, the first two are
        // copied and count is 2.
        const uint32_t capacity = results != nullptr ? *count : 0;
        uint32_t written = 0;
        for (const auto& ack : hal.actionAcks) {
            if (written == capacity) {
                break;
            }
            results[written++] = ack;
        }
        *count = written;
    }
    // Returned whatever was written, so a test can pair a failure with partial answers.
    return hal.actionStatus;
}

uint32_t AutoForceIp(uint32_t serial) {
    // The attempt is logged before the status is returned, so failed ones are seen too.
    The().forcedSerials.push_back(serial);
    return The().forceIpStatus;
}

}  // namespace

// Gives the shared object as it stands, without the clearing that Reset does.
FakeHal& FakeHal::Get() { return The(); }

// The static runs its initialiser on the first call only, so later calls change nothing and Reset
// can call this for every test.
void InstallFakeHal() {
    static const GenTL::ScopedInterfaceHal installed([] {
        // The braces zero the table, so an entry not set below is a null pointer.
        GenTL::InterfaceHal table{};
        table.init = &Init;
        table.deinit = &Deinit;
        table.initSockets = &InitSockets;
        table.cleanupSockets = &CleanupSockets;
        table.getInterfaces = &GetInterfaces;
        table.freeInterface = &FreeInterface;
        table.getInterfaceName = &GetInterfaceName;
        table.getInterfaceAddress = &GetInterfaceAddress;
        table.getCamerasFromInterface = &GetCamerasFromInterface;
        table.checkCameraDriver = &CheckCameraDriver;
        table.getSubnetFlag = &GetSubnetFlag;
        table.getUpdaterFlag = &GetUpdaterFlag;
        table.freeCamera = &FreeCamera;
        table.createDevice = &CreateDevice;
        table.openInterface = &OpenInterface;
        table.closeInterface = &CloseInterface;
        table.getHostControlDevices = &GetHostControlDevices;
        table.freeHostControlDevice = &FreeHostControlDevice;
        table.powerOn = &PowerOn;
        table.powerOff = &PowerOff;
        table.getPowerStatus = &GetPowerStatus;
        table.actionCommand = &ActionCommand;
        table.autoForceIp = &AutoForceIp;
        // std::cref keeps just a reference, and the local table ends with the lambda; the static
        // copy is what the reference can go on pointing to.
        static const GenTL::InterfaceHal kTable = table;
        return std::cref(kTable);
    }());
}

FakeHal& FakeHal::Reset() {
    InstallFakeHal();
    FakeHal& hal = The();
    // Checked before the lists are cleared, as afterwards there would be nothing left to count.
    // The check does not stop the function, so the new test still starts from empty lists.
    EXPECT_EQ(hal.LiveRecords(), 0) << "a record of the previous test was never returned";
    std::lock_guard<std::mutex> lock(StateMutex());
    // Assigns only the base part, which holds plain settings and logs. The lists of owned records
    // are cleared by hand below.
    static_cast<FakeHalState&>(hal) = FakeHalState{};
    hal.registrations.clear();
    hal.entries.clear();
    hal.poeRecords.clear();
    return hal;
}

// A handle stands for an index into cameras, so a test that edits the list changes what its
// handles see: index 1 in a list cut to one camera gives null. The pointer is valid only until the
// list changes.
const FakeCamera* FakeHal::CameraOf(uint64_t handle) const {
    for (const auto& h : handles) {
        if (h.first == handle) {
            return h.second < cameras.size() ? &cameras[h.second] : nullptr;
        }
    }
    return nullptr;
}

// Needs exactly one adapter and a list status of HAL_OK: with two, GetInterfaces answers
// HAL_BUFFER_TOO_SMALL, and with none the count is 0 and at(0) throws. The adapter record goes to
// the new interface, which has to return it.
std::shared_ptr<GenTL::InterfaceGev> FakeHal::MakeInterface() {
    GigEInterfaceEntry* records[1] = {};
    uint32_t count = 1;
    EXPECT_EQ(GetInterfaces(records, &count), HAL_OK);
    EXPECT_EQ(count, 1u);
    return std::make_shared<GenTL::InterfaceGev>(adapters.at(0).name, "GEV Interface 0", "GEV", records[0]);
}

// Calls the callbacks on the caller's thread with the delivery lock held. Every registration gets
// the event, not just that of the named interface, and the text is valid only while the callback
// runs.
void FakeHal::DeliverBusEvent(uint32_t event, uint64_t serial, const std::string& interfaceText) {
    std::lock_guard<std::mutex> lock(deliveryMutex);
    for (const auto& r : registrations) {
        r->callback(static_cast<HALBusEvent>(event), r->context, HAL_INTERFACE_GIGE, serial, 0, 0, 0,
                    interfaceText.c_str());
    }
}

}  // namespace ifacetest
