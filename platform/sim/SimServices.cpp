// The smaller simulated services: adapters, clock, power-control library, launcher, host facts;
// the whole simulation; isolated settings; versioned files.
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <thread>

#include <boost/filesystem.hpp>

#include "platform/Settings.h"
#include "platform/sim/SimPlatform.h"

namespace tess::platform::sim {

// ---- Adapters -------------------------------------------------------------------------------

void SimAdapters::Set(std::vector<Adapter> adapters) {
    std::lock_guard<std::mutex> lock(mutex_);
    adapters_ = std::move(adapters);
}

// The error stays in force for later List calls until FailWith(kErrorSuccess) lifts it. The
// adapters given to Set are kept meanwhile and come back once it is lifted.
void SimAdapters::FailWith(uint32_t error) {
    std::lock_guard<std::mutex> lock(mutex_);
    error_ = error;
}

uint32_t SimAdapters::List(std::vector<Adapter>* adapters) {
    if (adapters == nullptr) return Fail(kErrorInvalidParameter);
    std::lock_guard<std::mutex> lock(mutex_);
    // Cleared before the error check, so a failing call leaves an empty list and not the caller's
    // old entries.
    adapters->clear();
    if (error_ != kErrorSuccess) return Fail(error_);
    *adapters = adapters_;
    return kErrorSuccess;
}

// ---- Clock ----------------------------------------------------------------------------------

SimClock::SimClock(double speed)
    : speed_(speed > 0 ? speed : 1.0), realStart_(std::chrono::steady_clock::now()),
      utcStart_(std::chrono::system_clock::now()) {}

// Simulated time is the real time since construction multiplied by speed_, plus what Advance has
// added. At speed 10, two real seconds and an Advance of 500 ms give realStart_ + 20.5 s. The
// offset is added after scaling, so an Advance counts in simulated time whatever the speed.
std::chrono::steady_clock::time_point SimClock::Now() {
    const auto real = std::chrono::steady_clock::now() - realStart_;
    const auto scaled = std::chrono::nanoseconds(static_cast<int64_t>(
        static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(real).count()) * speed_));
    std::lock_guard<std::mutex> lock(mutex_);
    return realStart_ + scaled + offset_;
}

std::chrono::system_clock::time_point SimClock::UtcNow() {
    // Now takes mutex_ itself and a std::mutex can't be locked twice by one thread, so it has to
    // be called before the lock below. SetUtc keeps the same order.
    const auto elapsed = Now() - realStart_;
    std::lock_guard<std::mutex> lock(mutex_);
    return utcStart_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(elapsed);
}

// Moves the UTC starting point back by the simulated time already elapsed, so that UtcNow gives
// the wanted time at once and runs on from there. With 30 s elapsed, setting 12:00:00 stores
// 11:59:30. The steady time from Now does not jump.
void SimClock::SetUtc(std::chrono::system_clock::time_point now) {
    const auto elapsed = Now() - realStart_;
    std::lock_guard<std::mutex> lock(mutex_);
    utcStart_ = now - std::chrono::duration_cast<std::chrono::system_clock::duration>(elapsed);
}

void SimClock::SetUtcDate(int year, unsigned month, unsigned day) {
    // std::tm counts years from 1900 and months from 0, so March 2024 becomes 124 and 2. timegm
    // reads the fields as UTC, so the host's time zone has no effect; the hour is noon, twelve
    // hours from a change of date on either side.
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = static_cast<int>(month) - 1;
    t.tm_mday = static_cast<int>(day);
    t.tm_hour = 12;
    SetUtc(std::chrono::system_clock::from_time_t(timegm(&t)));
}

void SimClock::Advance(std::chrono::milliseconds d) {
    std::lock_guard<std::mutex> lock(mutex_);
    offset_ += d;
}

// Blocks for the real time that d simulated milliseconds take: 500 ms at speed 10 sleeps 50 ms.
// The real length is fixed at the start, so an Advance from another thread does not end a sleep
// early.
void SimClock::Sleep(std::chrono::milliseconds d) {
    const auto real = RealDuration(d);
    if (real.count() > 0) std::this_thread::sleep_for(real);
}

// The inverse of the scaling in Now. Zero and negative durations give zero. The division relies on
// a positive speed_, which the constructor ensures by replacing a speed of zero or less with 1.
std::chrono::nanoseconds SimClock::RealDuration(std::chrono::milliseconds d) {
    if (d.count() <= 0) return std::chrono::nanoseconds(0);
    return std::chrono::nanoseconds(static_cast<int64_t>(
        static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) / speed_));
}

// ---- Power control --------------------------------------------------------------------------

SimPowerControl::SimPowerControl(RequestLog& log) : log_(log) {}

void SimPowerControl::SetPresent(bool present) {
    std::lock_guard<std::mutex> lock(mutex_);
    present_ = present;
}

// Appends the device with its ports switched off. Its position determines the number in its
// record, so the order of AddDevice calls decides what the records contain.
void SimPowerControl::AddDevice(const Mac& mac, uint32_t portCount) {
    std::lock_guard<std::mutex> lock(mutex_);
    devices_.push_back(Device{mac, std::vector<bool>(portCount, false), {}});
}

void SimPowerControl::FailEnumeration(int32_t result) {
    std::lock_guard<std::mutex> lock(mutex_);
    enumerationResult_ = result;
}

void SimPowerControl::FailPort(const Mac& mac, uint32_t port, int32_t result) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Device& d : devices_) {
        // A result of 0 lifts an earlier failure, because PortCall ignores a stored zero. An
        // address that matches no device changes nothing.
        if (d.mac == mac) d.failures[port] = result;
    }
}

bool SimPowerControl::PortOn(const Mac& mac, uint32_t port) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Device& d : devices_) {
        if (d.mac == mac && port < d.on.size()) return d.on[port];
    }
    // An unknown address or port reads as off. Unlike GetHostPowerStatus, this query writes no log
    // entry and ignores both SetPresent and FailPort.
    return false;
}

// Record layout: bytes 0-3 the device's number (1, 2, ...; little-endian), 4-9 "SIMPOE", 32-37 the
// hardware address; the rest zero.
std::array<uint8_t, kPowerDeviceRecordSize> SimPowerControl::RecordOf(size_t index) const {
    std::array<uint8_t, kPowerDeviceRecordSize> r{};
    const uint32_t number = static_cast<uint32_t>(index + 1);
    // Takes the lowest byte first: number 258 (0x102) is stored as 02 01 00 00.
    for (int i = 0; i < 4; ++i) r[static_cast<size_t>(i)] = static_cast<uint8_t>(number >> (8 * i));
    // Six bytes copy the letters without the string's terminating zero.
    std::memcpy(&r[4], "SIMPOE", 6);
    std::memcpy(&r[kPowerHardwareAddressOffset], devices_[index].mac.data(), 6);
    return r;
}

// Recognises a device by rebuilding its record and comparing the whole of it, so a caller has to
// hand back a record unchanged, zero bytes included. The caller must hold mutex_ and use the
// pointer only while it does.
SimPowerControl::Device* SimPowerControl::Find(const uint8_t* record) {
    if (record == nullptr) return nullptr;
    for (size_t i = 0; i < devices_.size(); ++i) {
        if (std::memcmp(RecordOf(i).data(), record, kPowerDeviceRecordSize) == 0) return &devices_[i];
    }
    return nullptr;
}

// Writes one power entry to the request log. The port goes into code, except that
// EnumerateSupportedDevices passes its capacity there. The signed result is stored as unsigned, so
// -1 would appear as 0xFFFFFFFF. A null record leaves input unset.
void SimPowerControl::Log(const char* call, const uint8_t* record, uint32_t port, int32_t result) {
    LogEntry e;
    e.kind = LogEntry::Kind::kPower;
    e.path = call;
    e.code = port;
    if (record != nullptr) e.input.assign(record, record + kPowerDeviceRecordSize);
    e.result = static_cast<uint32_t>(result);
    log_.Add(std::move(e));
}

bool SimPowerControl::Present() {
    std::lock_guard<std::mutex> lock(mutex_);
    return present_;
}

// Fills in at most capacity records and sets count to the number written, not to the number of
// devices: with three devices and a capacity of 2, count is 2, and with a capacity of 0 it is 0.
// An absent library is reported ahead of a result set by FailEnumeration, and that ahead of bad
// arguments.
int32_t SimPowerControl::EnumerateSupportedDevices(uint32_t* count, uint8_t* records, uint32_t capacity) {
    int32_t result = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set to zero first, so that each failing path below leaves a count of 0.
        if (count != nullptr) *count = 0;
        if (!present_) {
            result = kPowerNotPresent;
        } else if (enumerationResult_ != 0) {
            result = enumerationResult_;
        } else if (count == nullptr || (records == nullptr && capacity > 0)) {
            result = kUnknownDevice;
        } else {
            const size_t n = std::min<size_t>(capacity, devices_.size());
            for (size_t i = 0; i < n; ++i) {
                std::memcpy(records + i * kPowerDeviceRecordSize, RecordOf(i).data(), kPowerDeviceRecordSize);
            }
            *count = static_cast<uint32_t>(n);
        }
    }
    Log("EnumerateSupportedDevices", nullptr, capacity, result);
    return result;
}

// The common path of the three port calls: checks in a fixed order, runs act on the port's state
// if they pass, then logs the outcome. The order decides which error wins: absent library, unknown
// record, port out of range, then a failure set by FailPort. A failure set for a port the device
// lacks is thus never returned. act takes a std::vector<bool>::reference because the elements of
// that vector are not ordinary bool objects.
int32_t SimPowerControl::PortCall(const char* call, const uint8_t* record, uint32_t port,
                                  const std::function<void(std::vector<bool>::reference)>& act) {
    int32_t result = 0;
    {
        // Held while act runs, so act must not call back into this object. The inner block
        // releases it before the log entry is written.
        std::lock_guard<std::mutex> lock(mutex_);
        Device* d = present_ ? Find(record) : nullptr;
        if (!present_) {
            result = kPowerNotPresent;
        } else if (d == nullptr) {
            result = kUnknownDevice;
        } else if (port >= d->on.size()) {
            result = kUnknownPort;
        } else if (d->failures.count(port) != 0 && d->failures[port] != 0) {
            result = d->failures[port];
        } else {
            act(d->on[port]);
        }
    }
    Log(call, record, port, result);
    return result;
}

int32_t SimPowerControl::ToggleHostPowerDeliveryOn(const uint8_t* record, uint32_t port) {
    return PortCall("ToggleHostPowerDeliveryOn", record, port, [](std::vector<bool>::reference p) { p = true; });
}

int32_t SimPowerControl::ToggleHostPowerDeliveryOff(const uint8_t* record, uint32_t port) {
    return PortCall("ToggleHostPowerDeliveryOff", record, port, [](std::vector<bool>::reference p) { p = false; });
}

int32_t SimPowerControl::GetHostPowerStatus(const uint8_t* record, uint8_t* on, uint32_t port) {
    // Checked before PortCall because the lambda writes through the pointer. This path logs its
    // own entry, so the refused call still shows in the request log.
    if (on == nullptr) {
        Log("GetHostPowerStatus", record, port, kUnknownDevice);
        return kUnknownDevice;
    }
    return PortCall("GetHostPowerStatus", record, port, [on](std::vector<bool>::reference p) { *on = p ? 1 : 0; });
}

// ---- Launcher -------------------------------------------------------------------------------

namespace {

// A process that has already finished: Start runs the program to its end before making this
// object, so Wait ignores its first argument and returns true at once with the exit code.
class EndedProcess final : public Process {
public:
    explicit EndedProcess(uint32_t code) : code_(code) {}
    bool Wait(uint32_t, uint32_t* exitCode) override {
        if (exitCode != nullptr) *exitCode = code_;
        return true;
    }

private:
    uint32_t code_;
};

}  // namespace

SimLauncher::SimLauncher(RequestLog& log) : log_(log) {}

void SimLauncher::SetProgram(const std::string& program, Program run) {
    std::lock_guard<std::mutex> lock(mutex_);
    programs_[program] = std::move(run);
}

uint32_t SimLauncher::Start(const std::string& program, const std::vector<std::string>& args,
                            std::unique_ptr<Process>* process) {
    Program run;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = programs_.find(program);
        // Copied out so that the program can run without the lock; it may then call SetProgram or
        // Start on the same launcher without a deadlock.
        if (it != programs_.end()) run = it->second;
    }
    LogEntry e;
    e.kind = LogEntry::Kind::kLaunch;
    e.path = program;
    e.args = args;
    e.result = run && process != nullptr ? kErrorSuccess : kErrorFileNotFound;
    // Added before the program runs, so entries that the program causes on the same thread come
    // after its launch.
    log_.Add(e);
    if (process == nullptr) return Fail(kErrorInvalidParameter);
    // Drops a process the caller still held, so that a failed start leaves a null pointer. An
    // empty Program is treated like an unknown one.
    process->reset();
    if (!run) return Fail(kErrorFileNotFound);
    *process = std::make_unique<EndedProcess>(run(args));
    return kErrorSuccess;
}

// ---- Host facts -----------------------------------------------------------------------------

SimSystemInfo::SimSystemInfo() {
    OsVersion v;
    v.systemName = "Linux";
    v.release = "6.1.0-sim";
    v.machine = "x86_64";
    v.major = 6;
    v.minor = 1;
    v.architecture = kArchitectureX64;
    os_ = v;
    // The ull suffix makes the shift 64 bits wide; 8 << 30 is 8 GiB and would not fit a 32-bit
    // int.
    memory_ = MemoryStatus{8ull << 30, 4ull << 30};
}

// An empty optional makes GetOsVersion return false, which lets a test play a host that can't tell
// its version. SetMemoryStatus works the same way.
void SimSystemInfo::SetOsVersion(std::optional<OsVersion> version) {
    std::lock_guard<std::mutex> lock(mutex_);
    os_ = std::move(version);
}

void SimSystemInfo::SetMemoryStatus(std::optional<MemoryStatus> status) {
    std::lock_guard<std::mutex> lock(mutex_);
    memory_ = status;
}

void SimSystemInfo::SetProcessors(uint32_t count, std::string name) {
    std::lock_guard<std::mutex> lock(mutex_);
    processors_ = count;
    processorName_ = std::move(name);
}

bool SimSystemInfo::GetOsVersion(OsVersion* version) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!os_ || version == nullptr) return false;
    *version = *os_;
    return true;
}

bool SimSystemInfo::GetMemoryStatus(MemoryStatus* status) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!memory_ || status == nullptr) return false;
    *status = *memory_;
    return true;
}

uint32_t SimSystemInfo::ProcessorCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return processors_;
}

std::string SimSystemInfo::ProcessorName() {
    std::lock_guard<std::mutex> lock(mutex_);
    return processorName_;
}

// ---- The whole simulation -------------------------------------------------------------------

SimPlatform::SimPlatform() = default;

// Builds one member from each of eight services of the given simulation. C++ constructs members in
// the order of their declaration in the class and destroys them in reverse, whatever the order of
// this list.
SimPlatform::Installed::Installed(SimPlatform& sim)
    : devices_(sim.devices),
      tree_(sim.tree),
      notices_(sim.notices),
      adapters_(sim.adapters),
      clock_(sim.clock),
      power_(sim.power),
      launcher_(sim.launcher),
      system_(sim.system) {}

// ---- Isolated settings ----------------------------------------------------------------------

IsolatedSettings::IsolatedSettings() {
    // Shared by all instances in the process. Together with the process id it keeps object
    // prefixes apart: the second instance in process 4321 gets "tesstest4321.1.".
    static std::atomic<unsigned> counter{0};
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tess-platform-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable, zero-terminated copy of
    // the pattern.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) != nullptr) root_ = buffer.data();
    const unsigned n = counter++;
    const std::pair<const char*, std::string> settings[] = {
        {kEnvCommonAppDataDir, root_ + "/appdata"},
        {kEnvFixedFilesDir, root_ + "/fixed"},
        {kEnvSystemDir, root_ + "/system32"},
        {kEnvRegistryFile, root_ + "/registry.ini"},
        {kEnvObjectPrefix, "tesstest" + std::to_string(getpid()) + "." + std::to_string(n) + "."},
    };
    // The error_code overloads report a failure through ec instead of throwing. The appdata
    // directory and the registry file are only named here, not created.
    boost::system::error_code ec;
    boost::filesystem::create_directories(root_ + "/fixed", ec);
    boost::filesystem::create_directories(root_ + "/system32/drivers", ec);
    for (const auto& [name, value] : settings) {
        // The old value is copied before setenv, which may invalidate the pointer from getenv. An
        // unset variable is saved as nullopt and not as an empty string, so the destructor can
        // tell whether to restore or unset it.
        const char* old = std::getenv(name);
        saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
        setenv(name, value.c_str(), 1);
    }
}

// Puts the environment back and then deletes the directory tree. The environment belongs to the
// whole process, so nested instances have to end in reverse order; otherwise the outer values are
// restored too early and then overwritten by the inner ones.
IsolatedSettings::~IsolatedSettings() {
    for (const auto& [name, value] : saved_) {
        if (value) {
            setenv(name.c_str(), value->c_str(), 1);
        } else {
            unsetenv(name.c_str());
        }
    }
    if (!root_.empty()) {
        boost::system::error_code ec;
        boost::filesystem::remove_all(root_, ec);
    }
}

// ---- Versioned files ------------------------------------------------------------------------

bool WriteVersionedFile(const std::string& path, const FileVersion& version) {
    std::vector<uint8_t> bytes(64, 0);
    bytes[0] = 'M';
    bytes[1] = 'Z';
    // Appends a value with its lowest byte first, whatever the host's byte order: 0xFEEF04BD is
    // written as BD 04 EF FE.
    auto put32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    // The version resource's header: length, value length, type, "VS_VERSION_INFO" in UTF-16.
    put32(0x00340000u | 0x5Cu);
    for (char c : std::string("VS_VERSION_INFO")) {
        bytes.push_back(static_cast<uint8_t>(c));
        bytes.push_back(0);
    }
    while (bytes.size() % 4 != 0) bytes.push_back(0);
    // Packs two version parts into one word, the first in the upper half: major 2 and minor 5 give
    // 0x00020005.
    const uint32_t ms = (static_cast<uint32_t>(version.major) << 16) | version.minor;
    const uint32_t ls = (static_cast<uint32_t>(version.build) << 16) | version.revision;
    put32(0xFEEF04BDu);  // signature
    put32(0x00010000u);  // structure version
    put32(ms);           // file version
    put32(ls);
    put32(ms);           // product version
    put32(ls);
    // These seven words and the six above make 13 words, or 52 bytes (0x34), the value length
    // given in the header.
    for (int i = 0; i < 7; ++i) put32(0);  // flags, system, type, date
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // A path that can't be opened leaves the stream in a failed state, so the result is false.
    return static_cast<bool>(out);
}

}  // namespace tess::platform::sim
