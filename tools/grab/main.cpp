// tess-grab: a small GenTL consumer. It loads a GenTL producer (.cti) with dlopen, lists its
// interfaces and devices, reads and writes device registers, and grabs images, reaching camera
// features through the camera's own GenICam description (fetched over the remote port).
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tools/grab/LostFrames.h"
#include "tools/grab/NodeMap.h"
#include "tools/grab/Producer.h"

using namespace GenTL;
using Clock = std::chrono::steady_clock;

namespace grab {
namespace {

const char kUsage[] =
    "usage: tess-grab [--cti PATH] [--device ID] COMMAND [ARGUMENTS]\n"
    "  list [--json]              the interfaces and the devices on them\n"
    "  read ADDRESS [LENGTH]      read LENGTH bytes (default 4) of the device's registers\n"
    "  write ADDRESS VALUE        write a 32-bit value to a device register\n"
    "  grab [-n FRAMES] [--buffers N] [--save FILE.pgm] [--packet-size N]\n"
    "                             acquire FRAMES images (without -n: until Ctrl-C)\n"
    "ADDRESS, LENGTH and VALUE are hexadecimal. The producer is --cti PATH, else the first .cti\n"
    "file in the folders of GENICAM_GENTL64_PATH. --device picks a device by its ID (default: the\n"
    "first one found). --save writes the last complete Mono8 image as a PGM file (other pixel\n"
    "formats: the raw bytes). Exit status: 0 done, 1 a failure or a lost or incomplete frame,\n"
    "2 no device.\n";

// The one format whose pixels Keep trims to width x height and WriteImage stores with a PGM
// header.
constexpr uint64_t kPixelFormatMono8 = 0x01080001;
// List waits this long in full, since it cannot know whether another camera will still answer;
// kFindWait is only an upper limit, as that search ends at the first match.
constexpr auto kListWait = std::chrono::milliseconds(1500);   // two discovery rounds of the producer
constexpr auto kFindWait = std::chrono::milliseconds(3000);
constexpr auto kStallLimit = std::chrono::seconds(5);         // -n: no frame for this long ends the run

// The handler does nothing but set this flag, because little else is allowed inside a signal
// handler. Discover and the loop in Grab poll it and then leave by their normal paths, so the
// destructors still stop the camera and close the handles.
volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

struct Options {
    std::string cti;
    std::string device;
    std::vector<std::string> args;  // the command and its positional arguments
    bool json = false;
    // Counts incomplete frames too: with -n 10 and two incomplete frames the run ends with eight
    // complete ones.
    uint64_t frames = 0;  // 0: until Ctrl-C
    // With --save and more than one buffer, one of these is held back from the queue, so one fewer
    // circulates.
    uint32_t buffers = 16;
    std::string save;
    // 0 leaves the camera's own setting untouched.
    uint32_t packetSize = 0;
    uint64_t address = 0, length = 4, value = 0;  // read and write
};

// Accepts the text only if the whole of it is a number: "12g" in base 16 stops after two of three
// characters and is refused. A leading minus is refused up front because stoull would wrap it to a
// huge positive value. Overflow and text without digits make stoull throw, which ends in the same
// Failure through used == 0.
uint64_t ParseNumber(const std::string& text, int base, const std::string& what)
{
    std::string t = text;
    // A lone "0x" is not stripped; stoull then reads just its "0", one character of two, and the
    // check below refuses it.
    if (base == 16 && t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X'))
        t = t.substr(2);
    size_t used = 0;
    uint64_t v = 0;
    try {
        if (!t.empty() && t[0] != '-')
            v = std::stoull(t, &used, base);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used == 0 || used != t.size())
        throw Failure(what + " wants a " + (base == 16 ? "hexadecimal" : "decimal") + " number, not '" + text + "'");
    return v;
}

// Options may stand before or after the command, since whatever is not an option goes to args in
// order. The caller can rely on args[0] being one of the four commands, and on address, length and
// value being in range for read and write.
Options ParseOptions(int argc, char** argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Takes the next argument and moves i past it, so the loop does not see the value as an
        // option of its own. Call it once per option.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                throw Failure(a + " needs a value\n" + kUsage);
            return argv[++i];
        };
        if (a == "-h" || a == "--help") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        } else if (a == "--cti") {
            o.cti = value();
        } else if (a == "--device") {
            o.device = value();
        } else if (a == "--json") {
            o.json = true;
        } else if (a == "-n") {
            o.frames = ParseNumber(value(), 10, "-n");
        } else if (a == "--buffers") {
            o.buffers = static_cast<uint32_t>(ParseNumber(value(), 10, "--buffers"));
            if (o.buffers == 0 || o.buffers > 1024)
                throw Failure("--buffers wants 1 to 1024");
        } else if (a == "--save") {
            o.save = value();
        } else if (a == "--packet-size") {
            // Given in decimal, unlike the register arguments of read and write.
            o.packetSize = static_cast<uint32_t>(ParseNumber(value(), 10, "--packet-size"));
        } else if (a.size() > 1 && a[0] == '-') {
            throw Failure("unknown option " + a + "\n" + kUsage);
        } else {
            o.args.push_back(a);
        }
    }
    if (o.args.empty())
        throw Failure(kUsage);
    // The commands' own arguments are checked before any producer is loaded.
    const std::string& command = o.args[0];
    if (command == "read") {
        if (o.args.size() < 2 || o.args.size() > 3)
            throw Failure("usage: tess-grab read ADDRESS [LENGTH]");
        o.address = ParseNumber(o.args[1], 16, "ADDRESS");
        if (o.args.size() == 3)
            o.length = ParseNumber(o.args[2], 16, "LENGTH");
        // The limit bounds the buffer that Read allocates. LENGTH is hexadecimal, so "10" asks for
        // 16 bytes.
        if (o.length == 0 || o.length > 0x10000)
            throw Failure("LENGTH wants 1 to 0x10000 bytes");
    } else if (command == "write") {
        if (o.args.size() != 3)
            throw Failure("usage: tess-grab write ADDRESS VALUE");
        o.address = ParseNumber(o.args[1], 16, "ADDRESS");
        o.value = ParseNumber(o.args[2], 16, "VALUE");
        if (o.value > 0xFFFFFFFFu)
            throw Failure("VALUE wants 32 bits");
    } else if (command != "list" && command != "grab") {
        throw Failure("unknown command " + command + "\n" + kUsage);
    }
    return o;
}

// The counterpart of Producer::Check for teardown: it reports and goes on, because a failed close
// must not keep the remaining steps from running and must not throw out of a destructor.
void Warn(const Producer& gt, const char* call, GC_ERROR code)
{
    if (code != GC_ERR_SUCCESS)
        std::fprintf(stderr, "tess-grab: warning: %s\n", gt.Describe(call, code).c_str());
}

// Steps that undo what was set up, run in reverse order when the object goes, also on failure.
class Undo {
public:
    Undo() = default;
    Undo(const Undo&) = delete;
    Undo& operator=(const Undo&) = delete;
    ~Undo() { RunAll(); }
    // Add a step right after the action it undoes has succeeded, so that a failure in between does
    // not undo something that never happened. Whatever a step captures by reference must outlive
    // the moment the steps run.
    void Add(std::function<void()> step) { steps_.push_back(std::move(step)); }
    void RunAll()
    {
        while (!steps_.empty()) {
            // The step leaves the list before it runs, so one that throws is not run again, and a
            // second RunAll finds nothing to do.
            auto step = std::move(steps_.back());
            steps_.pop_back();
            // A failing step is reported and the earlier ones still run. The catch also matters
            // because RunAll is called from destructors, where an escaping exception would end the
            // program.
            try {
                step();
            } catch (const std::exception& e) {
                std::fprintf(stderr, "tess-grab: warning: %s\n", e.what());
            }
        }
    }

private:
    std::vector<std::function<void()>> steps_;
};

// A text answer of one of the info functions; empty when it fails.
template <class Query>
std::string InfoText(Query query)
{
    // Offers the query 511 of the 512 zeroed bytes, so the last one stays a terminator even if the
    // answer comes without one.
    char text[512] = {};
    size_t size = sizeof text - 1;
    INFO_DATATYPE type = 0;
    if (query(&type, text, &size) != GC_ERR_SUCCESS)
        return "";
    return std::string(text, strnlen(text, sizeof text));
}

// The names go into both the table and the JSON, so changing one changes what scripts reading the
// JSON see.
const char* AccessStatusName(int32_t status)
{
    switch (status) {
    case DEVICE_ACCESS_STATUS_READWRITE: return "ReadWrite";
    case DEVICE_ACCESS_STATUS_READONLY: return "ReadOnly";
    case DEVICE_ACCESS_STATUS_NOACCESS: return "NoAccess";
    case DEVICE_ACCESS_STATUS_BUSY: return "Busy";
    case DEVICE_ACCESS_STATUS_OPEN_READWRITE: return "OpenReadWrite";
    case DEVICE_ACCESS_STATUS_OPEN_READONLY: return "OpenReadOnly";
    default: return "Unknown";
    }
}

// The library, the system and every interface, opened; closed again in reverse order.
class Session {
public:
    struct Interface {
        std::string id;
        IF_HANDLE handle = nullptr;
    };

    // Each step is followed at once by its undo, so a failure halfway closes just what was opened.
    // The interface list has to be updated before it is counted, and the interfaces opened here
    // are the ones used for the session's whole life.
    explicit Session(const Producer& gt) : gt_(gt)
    {
        gt_.Check("GCInitLib", gt_.GCInitLib());
        undo_.Add([this] { Warn(gt_, "GCCloseLib", gt_.GCCloseLib()); });
        gt_.Check("TLOpen", gt_.TLOpen(&system_));
        undo_.Add([this] { Warn(gt_, "TLClose", gt_.TLClose(system_)); });
        bool8_t changed = 0;
        gt_.Check("TLUpdateInterfaceList", gt_.TLUpdateInterfaceList(system_, &changed, 1000));
        uint32_t count = 0;
        gt_.Check("TLGetNumInterfaces", gt_.TLGetNumInterfaces(system_, &count));
        for (uint32_t i = 0; i < count; ++i) {
            char id[512] = {};
            size_t size = sizeof id - 1;
            gt_.Check("TLGetInterfaceID", gt_.TLGetInterfaceID(system_, i, id, &size));
            Interface iface{id, nullptr};
            gt_.Check("TLOpenInterface", gt_.TLOpenInterface(system_, id, &iface.handle));
            interfaces_.push_back(iface);
            // The handle is captured by value because iface is a local of this loop pass.
            undo_.Add([this, h = iface.handle] { Warn(gt_, "IFClose", gt_.IFClose(h)); });
        }
    }

    // Run here, while system_ is still alive, because the TLClose step reads it and members
    // declared after undo_ are destroyed before it.
    ~Session() { undo_.RunAll(); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    const std::vector<Interface>& Interfaces() const { return interfaces_; }

    // Reads the list as the last IFUpdateDeviceList left it, so call Discover first. The index is
    // only good for this one pass; the IDs are what is kept.
    std::vector<std::string> DeviceIds(const Interface& iface) const
    {
        std::vector<std::string> ids;
        uint32_t count = 0;
        gt_.Check("IFGetNumDevices", gt_.IFGetNumDevices(iface.handle, &count));
        for (uint32_t i = 0; i < count; ++i) {
            char id[512] = {};
            size_t size = sizeof id - 1;
            gt_.Check("IFGetDeviceID", gt_.IFGetDeviceID(iface.handle, i, id, &size));
            ids.emplace_back(id);
        }
        return ids;
    }

    // Updates the device lists while the producer's discovery finds cameras: until `wanted` (any
    // device when empty) is listed, or the time is up. Returns its interface, or null.
    const Interface* Discover(const std::string& wanted, std::chrono::milliseconds limit, std::string* found)
    {
        const auto end = Clock::now() + limit;
        for (;;) {
            // Every interface is refreshed before any is searched. Each update may take up to 250
            // ms, so a round with several interfaces can run past the limit.
            for (const Interface& iface : interfaces_) {
                bool8_t changed = 0;
                gt_.Check("IFUpdateDeviceList", gt_.IFUpdateDeviceList(iface.handle, &changed, 250));
            }
            // Without `found` there is no search: the loop just keeps the lists fresh until the
            // time is up, which is how List uses it.
            if (found != nullptr) {
                for (const Interface& iface : interfaces_) {
                    for (const std::string& id : DeviceIds(iface)) {
                        if (wanted.empty() || id == wanted) {
                            *found = id;
                            // Points into interfaces_, which does not change after the
                            // constructor, so it stays valid as long as the session.
                            return &iface;
                        }
                    }
                }
            }
            // Checked after the search, so there is at least one full round and a device listed by
            // the last update is still found.
            if (Clock::now() >= end || g_stop)
                return nullptr;
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
    }

    // The interface and ID of the device to use; Failure with exit code 2 when there is none.
    const Interface& FindDevice(const std::string& wanted, std::string* id)
    {
        // Reaching the lines below means no match. They tell three cases apart: the user stopped
        // the search, nothing was found at all, or other devices were found but not the wanted
        // one.
        if (const Interface* iface = Discover(wanted, kFindWait, id))
            return *iface;
        // 130 is the shell's usual status for a program ended by Ctrl-C: 128 plus the number of
        // SIGINT, 2.
        if (g_stop)
            throw Failure("stopped by Ctrl-C", 130);
        std::vector<std::string> all;
        for (const Interface& iface : interfaces_) {
            for (const std::string& d : DeviceIds(iface))
                all.push_back(d);
        }
        if (all.empty()) {
            throw Failure("no device found: " + std::to_string(interfaces_.size()) +
                              " interface(s) searched for " + std::to_string(kFindWait.count() / 1000) +
                              " s; is the camera connected, powered and on this host's subnet?",
                          2);
        }
        std::string list;
        for (const std::string& d : all)
            list += (list.empty() ? "" : ", ") + d;
        throw Failure("no device " + wanted + "; the devices found are: " + list, 2);
    }

private:
    const Producer& gt_;
    Undo undo_;  // closes the interfaces, the system and the library
    TL_HANDLE system_ = nullptr;
    std::vector<Interface> interfaces_;
};

// ---- list --------------------------------------------------------------------------------------

std::string JsonString(const std::string& s)
{
    std::string o = "\"";
    for (const char c : s) {
        if (c == '"' || c == '\\') {
            o += '\\';
            o += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char b[8];
            std::snprintf(b, sizeof b, "\\u%04x", c);
            o += b;
        } else {
            o += c;
        }
    }
    return o + "\"";
}

void PrintTable(const std::vector<std::vector<std::string>>& rows)
{
    // The first pass finds the widest cell of each column and lets the list grow with the longest
    // row; the second prints. Widths count bytes, not characters.
    std::vector<size_t> widths;
    for (const auto& row : rows) {
        widths.resize(std::max(widths.size(), row.size()));
        for (size_t c = 0; c < row.size(); ++c)
            widths[c] = std::max(widths[c], row[c].size());
    }
    for (const auto& row : rows) {
        std::string line;
        for (size_t c = 0; c < row.size(); ++c) {
            // Pads to the column's width plus two spaces: "ab" in a column of width 4 is followed
            // by 4 - 2 + 2 = 4 spaces. The last cell gets none, so lines have no trailing blanks.
            line += row[c];
            if (c + 1 < row.size())
                line += std::string(widths[c] - row[c].size() + 2, ' ');
        }
        std::puts(line.c_str());
    }
}

// The interface's IPv4 address from its own description, or "-" when it has none.
std::string InterfaceAddress(const Producer& gt, IF_HANDLE iface)
{
    // The address is an extra in the listing, so an interface whose description cannot be fetched
    // or read shows "-" instead of ending the command.
    try {
        const NodeMap map(gt, iface, "interface");
        if (!map.Has("GevInterfaceSubnetIPAddress"))
            return "-";
        // The register value holds the four parts in one number with the first part in the top
        // byte, hence the shifts 24, 16, 8 and 0.
        const uint64_t a = map.Read("GevInterfaceSubnetIPAddress");
        return std::to_string((a >> 24) & 0xFF) + "." + std::to_string((a >> 16) & 0xFF) + "." +
               std::to_string((a >> 8) & 0xFF) + "." + std::to_string(a & 0xFF);
    } catch (const Failure&) {
        return "-";
    }
}

// Collects the table rows and the JSON text in the same pass and prints one of them at the end, so
// both forms report the same facts. No device is opened; what is shown comes from the interfaces'
// own queries.
int List(const Producer& gt, const Options& o)
{
    Session session(gt);
    session.Discover("", kListWait, nullptr);
    std::vector<std::vector<std::string>> ifaceRows{{"INTERFACE", "NAME", "TYPE", "ADDRESS"}};
    std::vector<std::vector<std::string>> deviceRows{{"DEVICE", "INTERFACE", "VENDOR", "MODEL", "SERIAL", "ACCESS"}};
    std::string json = "{\"producer\": " + JsonString(gt.Path()) + ", \"interfaces\": [";
    size_t devices = 0;
    for (const Session::Interface& iface : session.Interfaces()) {
        auto ifInfo = [&](INTERFACE_INFO_CMD cmd) {
            return InfoText([&](INFO_DATATYPE* t, void* b, size_t* s) { return gt.IFGetInfo(iface.handle, cmd, t, b, s); });
        };
        const std::string name = ifInfo(INTERFACE_INFO_DISPLAYNAME), type = ifInfo(INTERFACE_INFO_TLTYPE);
        const std::string address = InterfaceAddress(gt, iface.handle);
        ifaceRows.push_back({iface.id, name, type, address});
        // A comma goes before each element but the first, which is recognised by its address. That
        // works because the loop variable is a reference into the list, not a copy.
        if (&iface != &session.Interfaces().front())
            json += ", ";
        json += "{\"id\": " + JsonString(iface.id) + ", \"displayName\": " + JsonString(name) +
                ", \"tlType\": " + JsonString(type) + ", \"address\": " + JsonString(address) + ", \"devices\": [";
        const std::vector<std::string> ids = session.DeviceIds(iface);
        for (const std::string& id : ids) {
            auto devInfo = [&](DEVICE_INFO_CMD cmd) {
                return InfoText([&](INFO_DATATYPE* t, void* b, size_t* s) {
                    return gt.IFGetDeviceInfo(iface.handle, id.c_str(), cmd, t, b, s);
                });
            };
            int32_t status = DEVICE_ACCESS_STATUS_UNKNOWN;
            size_t size = sizeof status;
            INFO_DATATYPE t = 0;
            // Set again on failure because the call may have written to status before it failed.
            // InfoText cannot serve here, as this answer is a number and not text.
            if (gt.IFGetDeviceInfo(iface.handle, id.c_str(), DEVICE_INFO_ACCESS_STATUS, &t, &status, &size) != 0)
                status = DEVICE_ACCESS_STATUS_UNKNOWN;
            // A producer that does not answer the serial number identifies its devices by it.
            std::string serial = devInfo(DEVICE_INFO_SERIAL_NUMBER);
            if (serial.empty())
                serial = id;
            const std::string vendor = devInfo(DEVICE_INFO_VENDOR), model = devInfo(DEVICE_INFO_MODEL);
            deviceRows.push_back({id, iface.id, vendor, model, serial, AccessStatusName(status)});
            json += std::string(&id != &ids.front() ? ", " : "") + "{\"id\": " + JsonString(id) +
                    ", \"vendor\": " + JsonString(vendor) + ", \"model\": " + JsonString(model) +
                    ", \"serial\": " + JsonString(serial) +
                    ", \"accessStatus\": " + JsonString(AccessStatusName(status)) + "}";
            ++devices;
        }
        json += "]}";
    }
    json += "]}";
    if (o.json) {
        std::puts(json.c_str());
    } else {
        PrintTable(ifaceRows);
        std::puts("");
        if (devices > 0)
            PrintTable(deviceRows);
    }
    // Pushes the listing out before the message on stderr, so the two keep their order when both
    // go to the same place.
    std::fflush(stdout);
    if (devices == 0) {
        // The wait is rounded to whole seconds: 1500 ms gives 1.5 + 0.5 = 2, printed as 2 s. With
        // --json the stdout text is still a complete document, with empty device lists.
        std::fprintf(stderr, "tess-grab: no device found on %zu interface(s) within %lld s\n",
                     session.Interfaces().size(), static_cast<long long>(kListWait.count() / 1000.0 + 0.5));
        return 2;
    }
    return 0;
}

// ---- read and write ----------------------------------------------------------------------------

// The device opened with the given access; closed when the object goes.
class Device {
public:
    // Declare it after the Session it uses: locals go in reverse order, so the device is closed
    // before its interface.
    Device(const Producer& gt, Session& session, const std::string& wanted, DEVICE_ACCESS_FLAGS access) : gt_(gt)
    {
        const Session::Interface& iface = session.FindDevice(wanted, &id_);
        gt_.Check("IFOpenDevice", gt_.IFOpenDevice(iface.handle, id_.c_str(), access, &handle_));
        // A throwing constructor skips the destructor, so the device that was just opened has to
        // be closed here.
        try {
            gt_.Check("DevGetPort", gt_.DevGetPort(handle_, &port_));
        } catch (...) {
            Warn(gt_, "DevClose", gt_.DevClose(handle_));
            throw;
        }
    }
    ~Device() { Warn(gt_, "DevClose", gt_.DevClose(handle_)); }
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    DEV_HANDLE Handle() const { return handle_; }
    PORT_HANDLE Port() const { return port_; }
    const std::string& Id() const { return id_; }
    // Register values cross the port in its byte order; GigE Vision's is big-endian.
    bool LittleEndian() const
    {
        bool8_t flag = 0;
        size_t size = sizeof flag;
        INFO_DATATYPE type = 0;
        return gt_.GCGetPortInfo(port_, PORT_INFO_LITTLE_ENDIAN, &type, &flag, &size) == GC_ERR_SUCCESS && flag != 0;
    }

private:
    const Producer& gt_;
    std::string id_;
    DEV_HANDLE handle_ = nullptr;
    PORT_HANDLE port_ = nullptr;
};

int Read(const Producer& gt, const Options& o)
{
    const uint64_t address = o.address;
    Session session(gt);
    // Read-only access is enough here; Write and Grab open the device with DEVICE_ACCESS_CONTROL.
    const Device device(gt, session, o.device, DEVICE_ACCESS_READONLY);
    std::vector<uint8_t> bytes(o.length);
    size_t size = bytes.size();
    gt.Check("GCReadPort", gt.GCReadPort(device.Port(), address, bytes.data(), &size));
    // The port reports how many bytes it delivered. The buffer is cut to that number, so the dump
    // shows no bytes that were never read, and min keeps it from growing.
    bytes.resize(std::min<size_t>(size, bytes.size()));
    // Four bytes, the default length, are shown as one register value. Bytes 12 34 56 78 give
    // 0x12345678 on a big-endian port, where the first is shifted by 24, and 0x78563412 on a
    // little-endian one. The loop does not depend on the host's own order.
    if (bytes.size() == 4) {
        const bool le = device.LittleEndian();
        uint32_t v = 0;
        for (size_t i = 0; i < 4; ++i)
            v |= uint32_t{bytes[i]} << (8 * (le ? i : 3 - i));
        std::printf("0x%08llx: 0x%08x\n", static_cast<unsigned long long>(address), v);
        return 0;
    }
    for (size_t row = 0; row < bytes.size(); row += 16) {
        std::string hex, text;
        // Runs to 16 even in a short last row: missing bytes add three blanks to the hex part, so
        // the text column stays aligned.
        for (size_t i = row; i < row + 16; ++i) {
            char b[4] = "   ";
            if (i < bytes.size())
                std::snprintf(b, sizeof b, "%02x ", bytes[i]);
            hex += b;
            // Bytes outside printable ASCII, 0x20 to 0x7E, appear as a dot, so they cannot disturb
            // the terminal.
            if (i < bytes.size())
                text += (bytes[i] >= 0x20 && bytes[i] < 0x7F) ? static_cast<char>(bytes[i]) : '.';
        }
        std::printf("0x%08llx: %s |%s|\n", static_cast<unsigned long long>(address + row), hex.c_str(), text.c_str());
    }
    return 0;
}

int Write(const Producer& gt, const Options& o)
{
    const uint64_t address = o.address, value = o.value;
    Session session(gt);
    const Device device(gt, session, o.device, DEVICE_ACCESS_CONTROL);
    const bool le = device.LittleEndian();
    uint8_t bytes[4];
    // The reverse of the loop in Read: for 0x12345678 a big-endian port gets 12 first (shift 24),
    // a little-endian one 78 (shift 0).
    for (size_t i = 0; i < 4; ++i)
        bytes[i] = static_cast<uint8_t>(value >> (8 * (le ? i : 3 - i)));
    size_t size = sizeof bytes;
    gt.Check("GCWritePort", gt.GCWritePort(device.Port(), address, bytes, &size));
    std::printf("0x%08llx <- 0x%08llx\n", static_cast<unsigned long long>(address),
                static_cast<unsigned long long>(value));
    return 0;
}

// ---- grab --------------------------------------------------------------------------------------

uint64_t BufferInfo(const Producer& gt, DS_HANDLE ds, BUFFER_HANDLE b, BUFFER_INFO_CMD cmd, const char* what)
{
    // Starting from zero matters: an answer shorter than eight bytes fills just the low ones on a
    // little-endian host, and the rest must read as 0. Addresses pass through here as well, as the
    // buffer's base does in Keep.
    uint64_t value = 0;  // the widest answer; a bool8 fills the low byte
    size_t size = sizeof value;
    INFO_DATATYPE type = 0;
    gt.Check(what, gt.DSGetBufferInfo(ds, b, cmd, &type, &value, &size));
    return size == 1 ? value & 0xFF : value;
}

struct Totals {
    // frames includes the incomplete ones, and bytes sums what was filled in both kinds. resent
    // stays 0 when the stream offers no such statistic.
    uint64_t frames = 0, incomplete = 0, lost = 0, bytes = 0, resent = 0;
    double seconds = 0;  // from the first frame to the last
};

// "N frames in S s, R frames/s, M MB/s, ...": the rates over the intervals between the frames.
std::string Figures(const Totals& t)
{
    // N frames span N - 1 intervals: 11 frames in 2 s make 10 / 2 = 5 frames/s. With 22 MB in all,
    // a frame averages 2 MB and the rate is 10 MB/s. A single frame has no interval, so both rates
    // are 0.
    const double rate = t.frames > 1 && t.seconds > 0 ? (t.frames - 1) / t.seconds : 0;
    const double megabytes = t.frames > 0 ? rate * (static_cast<double>(t.bytes) / t.frames) / 1e6 : 0;
    char line[256];
    std::snprintf(line, sizeof line,
                  "%llu frames in %.2f s, %.1f frames/s, %.1f MB/s, %llu incomplete, %llu resent packets",
                  static_cast<unsigned long long>(t.frames), t.seconds, rate, megabytes,
                  static_cast<unsigned long long>(t.incomplete), static_cast<unsigned long long>(t.resent));
    return line;
}

// A frame copied out of its buffer.
struct Image {
    // Stays empty until Keep fills it, which is how Grab knows that there is no complete frame to
    // save.
    uint64_t id = 0, width = 0, height = 0, format = 0;
    std::vector<uint8_t> pixels;  // Mono8: width x height bytes; other formats: the bytes filled
};

// Call it while the buffer is out of the input queue and not yet revoked; otherwise the stream may
// overwrite or free the memory during the copy. It replaces what the image held before.
void Keep(const Producer& gt, DS_HANDLE ds, BUFFER_HANDLE b, uint64_t id, Image* image)
{
    const auto* base = reinterpret_cast<const uint8_t*>(BufferInfo(gt, ds, b, BUFFER_INFO_BASE, "DSGetBufferInfo (base)"));
    image->id = id;
    image->width = BufferInfo(gt, ds, b, BUFFER_INFO_WIDTH, "DSGetBufferInfo (width)");
    image->height = BufferInfo(gt, ds, b, BUFFER_INFO_HEIGHT, "DSGetBufferInfo (height)");
    image->format = BufferInfo(gt, ds, b, BUFFER_INFO_PIXELFORMAT, "DSGetBufferInfo (pixel format)");
    const uint64_t filled = BufferInfo(gt, ds, b, BUFFER_INFO_SIZE_FILLED, "DSGetBufferInfo (size filled)");
    // Mono8 takes one byte per pixel, so 640 x 480 keeps 307200 bytes and drops anything that
    // follows. The size filled is the upper bound in either case, so bytes that this frame did not
    // write are not copied.
    const uint64_t bytes = image->format == kPixelFormatMono8 ? image->width * image->height : filled;
    image->pixels.assign(base, base + std::min(bytes, filled));
}

bool WriteImage(const std::string& path, const Image& image, bool pgm)
{
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr)
        return false;
    bool ok = true;
    if (pgm)
        ok = std::fprintf(f, "P5\n%llu %llu\n255\n", static_cast<unsigned long long>(image.width),
                          static_cast<unsigned long long>(image.height)) > 0;
    ok = ok && std::fwrite(image.pixels.data(), 1, image.pixels.size(), f) == image.pixels.size();
    // fclose comes first in the condition so that the file is closed even after a failed write.
    // Its result counts too, because buffered data may reach the disk only then and a full disk
    // can first show up here.
    return std::fclose(f) == 0 && ok;
}

int Grab(const Producer& gt, const Options& o)
{
    Session session(gt);
    const Device device(gt, session, o.device, DEVICE_ACCESS_CONTROL);
    const NodeMap remote(gt, device.Port(), "device");
    if (o.packetSize != 0) {
        // Set before the payload size is read and the stream is opened, so both see the new value.
        // The number printed is read back from the camera, which need not have taken the one asked
        // for.
        remote.Write("GevSCPSPacketSize", o.packetSize);
        std::printf("packet size %llu bytes\n", static_cast<unsigned long long>(remote.Read("GevSCPSPacketSize")));
    }
    // This becomes the size of each announced buffer.
    const uint64_t payload = remote.Read("PayloadSize");
    if (payload == 0)
        throw Failure("the device reports a payload size of 0");

    Totals t;
    Image image;  // the frame to save
    bool stalled = false;
    {
        std::vector<BUFFER_HANDLE> buffers;  // outlives the steps that revoke them
        // Steps run in reverse: AcquisitionStop, DSStopAcquisition, unlocking TLParamsLocked,
        // unregistering the event, flushing and revoking the buffers, DSClose. The enclosing block
        // makes this happen before the summary is printed, and while device and remote, which the
        // steps use, still exist.
        Undo undo;
        uint32_t streams = 0;
        gt.Check("DevGetNumDataStreams", gt.DevGetNumDataStreams(device.Handle(), &streams));
        if (streams == 0)
            throw Failure("device " + device.Id() + " has no data stream");
        char streamId[512] = {};
        size_t size = sizeof streamId - 1;
        gt.Check("DevGetDataStreamID", gt.DevGetDataStreamID(device.Handle(), 0, streamId, &size));
        DS_HANDLE ds = nullptr;
        gt.Check("DevOpenDataStream", gt.DevOpenDataStream(device.Handle(), streamId, &ds));
        undo.Add([&gt, ds] { Warn(gt, "DSClose", gt.DSClose(ds)); });
        // The stream's statistics, where its description offers them.
        std::unique_ptr<NodeMap> stream;
        // Statistics are optional: without a description, or without this feature in it, stream
        // ends up null and the count of resent packets stays 0.
        try {
            stream = std::make_unique<NodeMap>(gt, ds, "data stream");
            if (!stream->Has("StreamResentPacketReceivedCount"))
                stream.reset();
        } catch (const Failure& f) {
            std::fprintf(stderr, "tess-grab: note: no stream statistics: %s\n", f.what());
        }

        // Added before the first buffer is announced, and with buffers by reference, so a failure
        // midway through the loop below still revokes those already made. The flush takes them out
        // of the queues before they are revoked.
        undo.Add([&gt, ds, &buffers] {
            Warn(gt, "DSFlushQueue", gt.DSFlushQueue(ds, ACQ_QUEUE_ALL_DISCARD));
            for (BUFFER_HANDLE b : buffers)
                Warn(gt, "DSRevokeBuffer", gt.DSRevokeBuffer(ds, b, nullptr, nullptr));
        });
        for (uint32_t i = 0; i < o.buffers; ++i) {
            BUFFER_HANDLE b = nullptr;
            gt.Check("DSAllocAndAnnounceBuffer", gt.DSAllocAndAnnounceBuffer(ds, payload, nullptr, &b));
            // Recorded before it is queued, so it is revoked even when DSQueueBuffer fails.
            buffers.push_back(b);
            gt.Check("DSQueueBuffer", gt.DSQueueBuffer(ds, b));
        }
        EVENT_HANDLE event = nullptr;
        // Registered before anything starts, so the first frames are not missed.
        gt.Check("GCRegisterEvent", gt.GCRegisterEvent(ds, EVENT_NEW_BUFFER, &event));
        undo.Add([&gt, ds] { Warn(gt, "GCUnregisterEvent", gt.GCUnregisterEvent(ds, EVENT_NEW_BUFFER)); });
        // Some cameras have no such feature. Where it exists it is held at 1 for the whole
        // acquisition and goes back to 0 only after camera and stream have stopped.
        if (remote.Has("TLParamsLocked")) {
            remote.Write("TLParamsLocked", 1);
            undo.Add([&remote] { remote.Write("TLParamsLocked", 0); });
        }
        // The count is the largest that fits, so the loop below decides when to stop and not the
        // stream. The host side starts before the camera does, so it is ready for the first
        // packet.
        gt.Check("DSStartAcquisition", gt.DSStartAcquisition(ds, ACQ_START_FLAGS_DEFAULT, 0xFFFFFFFFFFFFFFFFull));
        undo.Add([&gt, ds] { Warn(gt, "DSStopAcquisition", gt.DSStopAcquisition(ds, ACQ_STOP_FLAGS_DEFAULT)); });
        remote.Execute("AcquisitionStart");
        undo.Add([&remote] { remote.Execute("AcquisitionStop"); });

        const bool tty = isatty(STDOUT_FILENO) != 0;
        const auto start = Clock::now();
        // All three begin at the start time: lastFrame so that the stall limit also covers a
        // camera that never sends a first frame, lastProgress so that the first line comes after
        // one second.
        auto firstFrame = start, lastFrame = start, lastProgress = start;
        Totals shown;  // the figures of the last progress line
        LostFrames lost;
        // While set, this buffer belongs to the loop and is not in the stream's queue. Of N
        // buffers, N - 1 then go round.
        BUFFER_HANDLE kept = nullptr;  // the newest complete frame, for --save
        uint64_t keptId = 0;
        while (!g_stop && (o.frames == 0 || t.frames < o.frames)) {
            struct {
                BUFFER_HANDLE buffer;
                void* user;
            } data{};
            size = sizeof data;
            // The wait is limited to 100 ms so that Ctrl-C, the stall limit and the progress line
            // get their turn when no frames arrive.
            const GC_ERROR r = gt.EventGetData(event, &data, &size, 100);
            const auto now = Clock::now();
            if (r == GC_ERR_SUCCESS) {
                const BUFFER_HANDLE b = data.buffer;
                const bool incomplete = BufferInfo(gt, ds, b, BUFFER_INFO_IS_INCOMPLETE, "DSGetBufferInfo (incomplete)");
                const uint64_t id = BufferInfo(gt, ds, b, BUFFER_INFO_FRAMEID, "DSGetBufferInfo (frame id)");
                ++t.frames;
                t.incomplete += incomplete;
                t.bytes += BufferInfo(gt, ds, b, BUFFER_INFO_SIZE_FILLED, "DSGetBufferInfo (size filled)");
                lost.Add(id);
                t.lost = lost.Count();
                if (t.frames == 1)
                    firstFrame = now;
                lastFrame = now;
                // Say A is complete, B incomplete and C complete. A is held back; B is queued
                // again at once and A stays; C sends A back to the queue and takes its place.
                if (!incomplete && !o.save.empty()) {
                    // The newest complete frame stays out of the queue until a newer one comes (with a
                    // single buffer it is copied instead).
                    if (kept != nullptr)
                        gt.Check("DSQueueBuffer", gt.DSQueueBuffer(ds, kept));
                    kept = b;
                    keptId = id;
                    // Holding the only buffer would leave the stream nothing to fill. The copy is
                    // made now, and clearing kept lets the check below queue the buffer again.
                    if (o.buffers == 1) {
                        Keep(gt, ds, kept, keptId, &image);
                        kept = nullptr;
                    }
                }
                // A buffer that is not held back must return to the queue, or the stream runs out
                // of buffers after a few frames.
                if (b != kept)
                    gt.Check("DSQueueBuffer", gt.DSQueueBuffer(ds, b));
            } else if (r != GC_ERR_TIMEOUT) {
                // Check throws here, since r is neither success nor a timeout; the undo steps then
                // stop the camera.
                gt.Check("EventGetData", r);
            } else if (o.frames != 0 && now - lastFrame >= kStallLimit) {
                stalled = true;
                break;
            }
            // Reached after a frame as well as after a timeout, so the line keeps coming while the
            // camera is silent.
            if (now - lastProgress >= std::chrono::seconds(1)) {
                if (stream)
                    t.resent = stream->Read("StreamResentPacketReceivedCount");
                // The rates cover just the time since the previous line, by difference with shown.
                // The real interval is used because it is seldom exactly one second: 33 frames in
                // 1.1 s are 30 frames/s.
                const double seconds = std::chrono::duration<double>(now - lastProgress).count();
                char line[320];
                std::snprintf(line, sizeof line, "%llu frames | %.1f frames/s | %.1f MB/s | %llu incomplete | %llu resent",
                              static_cast<unsigned long long>(t.frames), (t.frames - shown.frames) / seconds,
                              (t.bytes - shown.bytes) / seconds / 1e6, static_cast<unsigned long long>(t.incomplete),
                              static_cast<unsigned long long>(t.resent));
                // On a terminal the line is rewritten in place: \r returns to its start and \033[K
                // clears what a longer one left behind. In a file or pipe each becomes a line of
                // its own.
                std::printf(tty ? "\r%s\033[K" : "%s\n", line);
                std::fflush(stdout);
                shown = t;
                lastProgress = now;
            }
        }
        // The held frame is copied once, at the end, rather than for every frame. It has to happen
        // inside this block, because leaving it revokes the buffer.
        if (kept != nullptr)
            Keep(gt, ds, kept, keptId, &image);
        // Read once more, as the last progress line may be almost a second old or may never have
        // come. It must come before DSClose, since the description reads through the stream's
        // handle.
        if (stream)
            t.resent = stream->Read("StreamResentPacketReceivedCount");
        // Measured between frames, so neither the camera's start-up time nor a final wait lowers
        // the rates.
        t.seconds = std::chrono::duration<double>(lastFrame - firstFrame).count();
        // Ends the line that was being rewritten, but only if one was printed.
        if (tty && lastProgress != start)
            std::puts("");
    }  // stops the camera and the stream, revokes the buffers, closes the stream

    // Ctrl-C is not a failure in itself: a run stopped that way still counts as good if no frame
    // was lost or incomplete.
    const bool good = t.incomplete == 0 && t.lost == 0 && !stalled;
    std::printf("%s: %s, %llu lost%s\n", good ? "done" : "FAILED", Figures(t).c_str(),
                static_cast<unsigned long long>(t.lost), g_stop ? " (stopped by Ctrl-C)" : "");
    if (stalled)
        std::printf("no frame came for %lld s; stopped after %llu of %llu frames\n",
                    static_cast<long long>(kStallLimit.count()), static_cast<unsigned long long>(t.frames),
                    static_cast<unsigned long long>(o.frames));
    if (!o.save.empty()) {
        // Returns 1 even after a good run, for instance when Ctrl-C came before the first frame,
        // because the file that was asked for does not exist.
        if (image.pixels.empty()) {
            std::printf("no complete frame to save\n");
            return 1;
        }
        const bool mono8 = image.format == kPixelFormatMono8;
        std::string path = o.save;
        if (!mono8) {
            // Only a .pgm ending is replaced: "out.pgm" becomes "out.raw", while "out.dat" becomes
            // "out.dat.raw" and "out" becomes "out.raw".
            const size_t dot = path.rfind('.');
            path = (dot != std::string::npos && path.substr(dot) == ".pgm" ? path.substr(0, dot) : path) + ".raw";
        }
        if (!WriteImage(path, image, mono8))
            throw Failure("cannot write " + path + ": " + std::strerror(errno));
        if (mono8) {
            std::printf("saved frame %llu (%llu x %llu Mono8) to %s\n", static_cast<unsigned long long>(image.id),
                        static_cast<unsigned long long>(image.width), static_cast<unsigned long long>(image.height),
                        path.c_str());
        } else {
            std::printf("note: frame %llu has pixel format 0x%08llx, not Mono8: its %zu raw bytes are in %s\n",
                        static_cast<unsigned long long>(image.id), static_cast<unsigned long long>(image.format),
                        image.pixels.size(), path.c_str());
        }
    }
    return good ? 0 : 1;
}

}  // namespace
}  // namespace grab

int main(int argc, char** argv)
{
    using namespace grab;
    struct sigaction sa {};
    // Installed before the options are read and a producer is loaded, so a signal during the
    // search for devices is seen as well.
    sa.sa_handler = OnSignal;
    sa.sa_flags = SA_RESETHAND;  // a second Ctrl-C ends the program at once
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    try {
        const Options o = ParseOptions(argc, argv);
        const std::string& command = o.args[0];
        // Grab serves as the default because ParseOptions has already refused any command other
        // than the four.
        int (*run)(const Producer&, const Options&) = Grab;
        if (command == "list")
            run = List;
        else if (command == "read")
            run = Read;
        else if (command == "write")
            run = Write;
        // Lives inside the try block and outside run, so the library is unloaded only after the
        // command's session, device and stream have been closed, also when run throws.
        const Producer gt(FindProducer(o.cti));
        return run(gt, o);
    } catch (const Failure& f) {
        // Sends pending output ahead of the error message. Failure has to be caught before
        // std::exception, its base, or its own exit code would be lost.
        std::fflush(stdout);
        std::fprintf(stderr, "tess-grab: %s\n", f.what());
        return f.code;
    } catch (const std::exception& e) {
        std::fflush(stdout);
        std::fprintf(stderr, "tess-grab: %s\n", e.what());
        return 1;
    }
}
