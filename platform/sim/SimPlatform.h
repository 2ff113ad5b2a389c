// The simulated backend of the platform layer, for tests.
//
// A test builds a SimPlatform, fills it (devices at device paths, a device tree, adapters, a
// power-control library, programs), installs it with SimPlatform::Installed and runs the code under
// test, which then reaches only the simulation. Every request that reaches the simulation is kept
// in its RequestLog.
//
// Simulated devices follow one rule, and the simulation aborts the test loudly when it is broken:
// once OnCancel has returned for a request (it was cancelled, or its handle was closed, or the
// device was unregistered), the device never writes into it or completes it again. The code under
// test is held to the rules of overlapped I/O the same way: a request whose output overlaps the
// output of a request still pending is refused (a buffer handed to a device twice), and letting go
// of the last reference to a request that has not finished stops the test (nothing could wait for
// it any more, so its buffers could be freed while the device still writes into them).
//
// Cancels are carried out later, as overlapped I/O does: Cancel, CancelAll and Close return at once
// and a thread of the simulation ends the requests afterwards (a device that completes a request
// first gives it its own status). When a cancelled request ends, the simulation touches its output,
// so that code which freed the output before waiting is caught by AddressSanitizer. A test can hold
// the cancels back (SimDeviceIo::HoldCancels) to force the order.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/Adapters.h"
#include "platform/Clock.h"
#include "platform/DeviceIo.h"
#include "platform/DeviceTree.h"
#include "platform/FileVersion.h"
#include "platform/Launcher.h"
#include "platform/Notifications.h"
#include "platform/PowerControl.h"
#include "platform/Service.h"
#include "platform/SystemInfo.h"

namespace tess::platform::sim {

// ---- Request log ----------------------------------------------------------------------------

struct LogEntry {
    enum class Kind { kOpen, kControl, kSubmit, kComplete, kCancel, kClose, kPower, kLaunch };
    Kind kind = Kind::kOpen;
    std::string path;              // device path; power: the call's name; launch: the program
    uint64_t handle = 0;           // device entries: the handle's number (1, 2, ... per simulation)
    uint32_t code = 0;             // control code; open: the access value; power: the port
    std::vector<uint8_t> input;    // request input; power: the device record
    uint32_t outputSize = 0;       // request output capacity
    uint32_t result = 0;           // the Windows error the caller got (submit: 0 when the request
                                   // reached the device; its outcome is a complete or cancel entry);
                                   // power: the library's result
    uint32_t bytes = 0;            // bytes written to the output (control, complete)
    std::vector<std::string> args; // launch: the arguments
};

// Shared by every simulated service; safe to use from any thread.
class RequestLog {
public:
    void Add(LogEntry entry);
    std::vector<LogEntry> Entries() const;
    // The entries of one kind (and, when code is given, with that code).
    std::vector<LogEntry> Find(LogEntry::Kind kind, std::optional<uint32_t> code = std::nullopt) const;
    void Clear();

private:
    mutable std::mutex mutex_;  // guards entries_
    std::vector<LogEntry> entries_;
};

// ---- Devices --------------------------------------------------------------------------------

class SimDeviceIo;

// One overlapped request as a simulated device sees it.
class SimRequest : public IoRequest, public std::enable_shared_from_this<SimRequest> {
public:
    uint64_t Handle() const { return handle_; }
    const std::string& Path() const { return path_; }
    uint32_t Code() const { return code_; }
    const std::vector<uint8_t>& Input() const { return input_; }
    uint32_t OutputSize() const { return outputSize_; }
    // Where the submitter's output lies in its memory (a driver that maps a caller's buffer names
    // it by this address in its replies).
    uint64_t OutputAddress() const { return reinterpret_cast<uintptr_t>(output_); }
    // True until the request has finished (also while its cancel is on its way).
    bool Pending() const;
    // True once its submitter asked for its end; the device may still complete it.
    bool CancelRequested() const;
    // Threads waiting for it without a time limit right now.
    uint32_t UnlimitedWaiters() const;

    // Writes into the submitter's output while the request is pending (offset + size must fit).
    void WriteOutput(uint32_t offset, const void* data, uint32_t size);
    // Finishes the request with error and bytes as the byte count (at most OutputSize).
    void Finish(uint32_t error, uint32_t bytes);
    // Writes data at offset 0 and finishes with its size as the byte count; data larger than the
    // output writes nothing and finishes with kErrorInsufficientBuffer.
    void Complete(uint32_t error, const std::vector<uint8_t>& data);

    // IoRequest
    bool Wait(uint32_t timeoutMs) override;
    uint32_t Result(uint32_t* bytes) const override;
    uint64_t Tag() const override { return tag_; }

    struct Owner;  // the handle the request belongs to
    SimRequest(std::shared_ptr<Owner> owner, uint64_t handle, std::string path, uint32_t code,
               std::vector<uint8_t> input, uint8_t* output, uint32_t outputSize, uint64_t tag);

private:
    friend class SimDeviceIo;
    enum class State { kPending, kCompleted, kEnded };
    // Ends a pending request with error (cancel, close, unplug); false when it had finished already.
    // A cancel's end touches the output first (see the top of this file).
    bool End(uint32_t error, bool touchOutput = false);
    // Marks the request as asked to end; false when it had finished or was marked already.
    bool MarkCancelRequested();
    // Sets the final state, wakes waiters and tells the owning handle (after unlocking).
    void FinishLocked(std::unique_lock<std::mutex>& lock, State state, uint32_t error, uint32_t bytes);
    void CheckPendingLocked(const char* what) const;
    // Called by Submit once the device has seen the request: kErrorIoPending, or its final result.
    uint32_t EndSubmit();

    std::shared_ptr<Owner> owner_;
    const uint64_t handle_;
    const std::string path_;
    const uint32_t code_;
    const std::vector<uint8_t> input_;
    uint8_t* const output_;  // the submitter's buffer; written only while pending
    const uint32_t outputSize_;
    const uint64_t tag_;

    mutable std::mutex mutex_;  // guards state_, error_, bytes_ and writes into output_
    std::condition_variable finished_;
    State state_ = State::kPending;
    uint32_t error_ = kErrorIoIncomplete;
    uint32_t bytes_ = 0;
    bool submitting_ = true;  // Submit has not returned yet: a failure then is the caller's answer
    bool cancelRequested_ = false;
    uint32_t unlimitedWaiters_ = 0;
};

// A simulated driver device. Its operations run on the caller's thread; they may be called from
// several threads at once.
class SimDevice {
public:
    virtual ~SimDevice() = default;
    // An open: 0 to accept it, or the Windows error the open fails with.
    virtual uint32_t OnOpen(uint64_t handle, const OpenParams& params);
    // A synchronous request: fill *reply (the caller accepts at most outputSize bytes) and return
    // 0 or a Windows error. The default answers kErrorInvalidFunction.
    virtual uint32_t OnControl(uint64_t handle, uint32_t code, const std::vector<uint8_t>& input,
                               uint32_t outputSize, std::vector<uint8_t>* reply);
    // An overlapped request. The default answers it at once through OnControl. A device that
    // answers later keeps the request and writes or completes it from any thread, until OnCancel.
    virtual void OnSubmit(const std::shared_ptr<SimRequest>& request);
    // The request is being ended (cancel, close, unregister); after this returns the device must
    // not touch it again.
    virtual void OnCancel(const std::shared_ptr<SimRequest>& request);
    // The handle was closed (after OnCancel for each of its pending requests).
    virtual void OnClose(uint64_t handle);
};

// A device that answers from a table, for tests: fixed replies or handlers per control code, and
// overlapped requests of chosen codes held pending until the test completes them.
class ScriptedDevice : public SimDevice {
public:
    using Handler = std::function<uint32_t(const std::vector<uint8_t>& input, uint32_t outputSize,
                                           std::vector<uint8_t>* reply)>;
    void On(uint32_t code, Handler handler);
    void Reply(uint32_t code, std::vector<uint8_t> reply, uint32_t error = 0);
    void RefuseOpen(uint32_t error);
    // Overlapped requests of code stay pending until CompleteHeld.
    void Hold(uint32_t code);
    // The held requests of code still pending, oldest first.
    size_t HeldCount(uint32_t code) const;
    std::shared_ptr<SimRequest> OldestHeld(uint32_t code) const;
    // Completes the oldest held request of code; false when none is held.
    bool CompleteHeld(uint32_t code, uint32_t error, const std::vector<uint8_t>& data);
    // The parameters of the last accepted open.
    OpenParams LastOpen() const;

    uint32_t OnOpen(uint64_t handle, const OpenParams& params) override;
    uint32_t OnControl(uint64_t handle, uint32_t code, const std::vector<uint8_t>& input,
                       uint32_t outputSize, std::vector<uint8_t>* reply) override;
    void OnSubmit(const std::shared_ptr<SimRequest>& request) override;
    void OnCancel(const std::shared_ptr<SimRequest>& request) override;

private:
    mutable std::mutex mutex_;  // guards everything below, and every write into a held request
    std::map<uint32_t, Handler> handlers_;
    std::map<uint32_t, std::vector<std::shared_ptr<SimRequest>>> held_;  // codes that are held
    uint32_t openError_ = 0;
    OpenParams lastOpen_;
};

// The simulated device I/O: devices registered at device paths (letter case ignored).
class SimDeviceIo : public DeviceIo {
public:
    explicit SimDeviceIo(RequestLog& log);
    ~SimDeviceIo() override;

    void Register(const std::string& path, std::shared_ptr<SimDevice> device);
    // Unplugs the device: the pending requests of its open handles end with error (the drivers
    // answer ERROR_DEVICE_NOT_CONNECTED, 1167, or ERROR_DEV_NOT_EXIST, 55), and every later
    // request on those handles fails with it.
    void Unregister(const std::string& path, uint32_t error = kErrorDeviceNotConnected);
    // Handles opened and not yet closed.
    size_t OpenHandles() const;

    // While held, cancels (and the ends a Close asks for) wait and their requests stay pending;
    // ReleaseCancels lets them be carried out. The destructor releases them.
    void HoldCancels();
    void ReleaseCancels();
    // Lets the oldest count held cancels be carried out (the rest stay held) and waits until they
    // have been.
    void ReleaseCancels(size_t count);
    // Waits (real time) until at least count cancels wait behind the hold; false on time-out.
    bool WaitHeldCancels(size_t count, uint32_t timeoutMs) const;
    // True while a thread waits without a time limit for a request whose cancel is held.
    bool HeldRequestWaitedForWithoutLimit() const;
    // Waits (real time) until every cancel asked for so far has been carried out; false on time-out.
    bool WaitCancelsDone(uint32_t timeoutMs) const;

    uint32_t Open(const std::string& path, const OpenParams& params,
                  std::unique_ptr<DeviceHandle>* handle) override;

    struct State;

private:
    std::shared_ptr<State> state_;
    std::thread canceller_;  // carries out the cancels; started by the constructor, joined by the destructor
};

// ---- Device tree ----------------------------------------------------------------------------

struct SimDeviceSpec {
    std::string instanceId;
    std::string setupClass;
    std::string enumerator;  // "PCI", "USB", ...
    std::string description;
    bool present = true;
    std::optional<DriverInfo> driver;  // none: no installed driver
};

class SimDeviceTree : public DeviceTree {
public:
    // Adds a device below parent (0: at the top); children keep the order they were added in.
    DevNode Add(DevNode parent, SimDeviceSpec spec);
    void AddInterface(DevNode device, const std::string& classGuid, const std::string& path,
                      uint32_t flags = kInterfaceActive);
    // Removes the device with its children and interfaces.
    void Remove(DevNode device);
    void SetPresent(DevNode device, bool present);

    std::vector<DevNode> Devices(const std::string& setupClass, const std::string& enumerator,
                                 bool presentOnly) override;
    std::vector<DevNode> DevicesWithInstanceId(const std::string& id) override;
    bool InstanceId(DevNode device, std::string* id) override;
    bool Description(DevNode device, std::string* description) override;
    bool InstalledDriver(DevNode device, DriverInfo* driver) override;
    DevNode FirstChild(DevNode device) override;
    DevNode NextSibling(DevNode device) override;
    std::vector<DeviceInterface> Interfaces(const std::string& classGuid, DevNode device,
                                            bool presentOnly) override;

private:
    struct Node {
        SimDeviceSpec spec;
        DevNode parent = 0;
        std::vector<DevNode> children;
        std::vector<DeviceInterface> interfaces;
    };
    void Walk(DevNode device, std::vector<DevNode>* order) const;  // device and its subtree
    // The present (or all) devices that match, in tree order.
    std::vector<DevNode> Matching(bool presentOnly, const std::function<bool(const SimDeviceSpec&)>& match) const;

    mutable std::mutex mutex_;  // guards everything below
    std::map<DevNode, Node> nodes_;
    std::vector<DevNode> roots_;
    DevNode next_ = 1;
};

// ---- Other services -------------------------------------------------------------------------

class SimAdapters : public AdapterService {
public:
    void Set(std::vector<Adapter> adapters);
    // List fails with error from now on (0: works again).
    void FailWith(uint32_t error);
    uint32_t List(std::vector<Adapter>* adapters) override;

private:
    std::mutex mutex_;  // guards adapters_ and error_
    std::vector<Adapter> adapters_;
    uint32_t error_ = 0;
};

// A clock that runs speed times faster than real time: a sleep or wait of d lasts d / speed.
// Its wall clock starts at the given time (default: the real time when made).
class SimClock : public Clock {
public:
    explicit SimClock(double speed = 100.0);
    void SetUtc(std::chrono::system_clock::time_point now);
    // Sets the wall clock to noon UTC of that date.
    void SetUtcDate(int year, unsigned month, unsigned day);
    // Moves both clocks forward at once.
    void Advance(std::chrono::milliseconds d);

    std::chrono::steady_clock::time_point Now() override;
    std::chrono::system_clock::time_point UtcNow() override;
    void Sleep(std::chrono::milliseconds d) override;
    std::chrono::nanoseconds RealDuration(std::chrono::milliseconds d) override;

private:
    const double speed_;
    const std::chrono::steady_clock::time_point realStart_;
    std::mutex mutex_;  // guards offset_ and utcStart_
    std::chrono::nanoseconds offset_{0};
    std::chrono::system_clock::time_point utcStart_;
};

// The host power-control library with devices (each an adapter's hardware address and its ports).
class SimPowerControl : public PowerControl {
public:
    using Mac = std::array<uint8_t, 6>;
    explicit SimPowerControl(RequestLog& log);
    void SetPresent(bool present);
    // Adds a device with ports 0 to portCount - 1, all off.
    void AddDevice(const Mac& mac, uint32_t portCount);
    // The enumeration answers result from now on (0: works again).
    void FailEnumeration(int32_t result);
    // Calls on this port answer result from now on (0: work again).
    void FailPort(const Mac& mac, uint32_t port, int32_t result);
    bool PortOn(const Mac& mac, uint32_t port) const;

    // Results of calls that name no device or port of the library.
    static constexpr int32_t kUnknownDevice = 2;
    static constexpr int32_t kUnknownPort = 3;

    bool Present() override;
    int32_t EnumerateSupportedDevices(uint32_t* count, uint8_t* records, uint32_t capacity) override;
    int32_t ToggleHostPowerDeliveryOn(const uint8_t* record, uint32_t port) override;
    int32_t ToggleHostPowerDeliveryOff(const uint8_t* record, uint32_t port) override;
    int32_t GetHostPowerStatus(const uint8_t* record, uint8_t* on, uint32_t port) override;

private:
    struct Device {
        Mac mac;
        std::vector<bool> on;
        std::map<uint32_t, int32_t> failures;
    };
    std::array<uint8_t, kPowerDeviceRecordSize> RecordOf(size_t index) const;
    // The device a record names, or null.
    Device* Find(const uint8_t* record);
    // Checks the library, the record and the port, then acts on the port's state.
    int32_t PortCall(const char* call, const uint8_t* record, uint32_t port,
                     const std::function<void(std::vector<bool>::reference)>& act);
    void Log(const char* call, const uint8_t* record, uint32_t port, int32_t result);

    RequestLog& log_;
    mutable std::mutex mutex_;  // guards everything below
    bool present_ = true;
    int32_t enumerationResult_ = 0;
    std::vector<Device> devices_;
};

// Programs a test defines; Start runs one at once, on the caller's thread, and keeps its exit code.
class SimLauncher : public Launcher {
public:
    using Program = std::function<uint32_t(const std::vector<std::string>& args)>;
    explicit SimLauncher(RequestLog& log);
    void SetProgram(const std::string& program, Program run);
    uint32_t Start(const std::string& program, const std::vector<std::string>& args,
                   std::unique_ptr<Process>* process) override;

private:
    RequestLog& log_;
    std::mutex mutex_;  // guards programs_
    std::map<std::string, Program> programs_;
};

class SimSystemInfo : public SystemInfo {
public:
    SimSystemInfo();
    // nullopt: the query fails.
    void SetOsVersion(std::optional<OsVersion> version);
    void SetMemoryStatus(std::optional<MemoryStatus> status);
    void SetProcessors(uint32_t count, std::string name);

    bool GetOsVersion(OsVersion* version) override;
    bool GetMemoryStatus(MemoryStatus* status) override;
    uint32_t ProcessorCount() override;
    std::string ProcessorName() override;

private:
    std::mutex mutex_;  // guards everything below
    std::optional<OsVersion> os_;
    std::optional<MemoryStatus> memory_;
    uint32_t processors_ = 4;
    std::string processorName_ = "Simulated Processor";
};

// ---- The whole simulation -------------------------------------------------------------------

struct SimPlatform {
    SimPlatform();

    RequestLog log;
    SimDeviceIo devices{log};
    SimDeviceTree tree;
    NotificationHub notices;
    SimAdapters adapters;
    SimClock clock;
    SimPowerControl power{log};
    SimLauncher launcher{log};
    SimSystemInfo system;

    // While alive, every simulated service of sim is the current one.
    class Installed {
    public:
        explicit Installed(SimPlatform& sim);

    private:
        ScopedInstall<DeviceIo> devices_;
        ScopedInstall<DeviceTree> tree_;
        ScopedInstall<NotificationHub> notices_;
        ScopedInstall<AdapterService> adapters_;
        ScopedInstall<Clock> clock_;
        ScopedInstall<PowerControl> power_;
        ScopedInstall<Launcher> launcher_;
        ScopedInstall<SystemInfo> system_;
    };
};

// While alive, every folder, file and object-name prefix of the platform layer (Settings.h) points
// into a fresh temporary folder, which is removed afterwards; the environment is restored. Make it
// before the code under test starts threads.
class IsolatedSettings {
public:
    IsolatedSettings();
    ~IsolatedSettings();
    IsolatedSettings(const IsolatedSettings&) = delete;
    IsolatedSettings& operator=(const IsolatedSettings&) = delete;
    const std::string& Root() const { return root_; }

private:
    std::string root_;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Writes a file that ReadFileVersion reads as version (a stand-in for a driver file).
bool WriteVersionedFile(const std::string& path, const FileVersion& version);

}  // namespace tess::platform::sim
