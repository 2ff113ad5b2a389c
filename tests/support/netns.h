// Network namespaces for the test harness.
//
// Every suite that opens the system or sends to a camera address runs inside a namespace that
// tests/run-in-netns made for it (only a loopback device). Inside it a suite builds the network it
// needs: named namespaces for simulated cameras and veth pairs whose both ends live in namespaces
// the suite made. Nothing here ever touches the machine's own interfaces.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace tess::test {

// True when the calling thread's network namespace is not the machine's initial one.
bool InIsolatedNetwork();

// Runs a program (looked up on PATH, never through a shell) and waits for it. Returns its exit
// code, or -1 when it could not be started. Standard output and error go to *output when given.
int Run(const std::vector<std::string>& argv, std::string* output = nullptr);

// Runs `ip` with the arguments; throws std::runtime_error with ip's output when it fails.
void Ip(const std::vector<std::string>& args);

// A named network namespace (ip netns), removed again when the object dies. Names are unique to
// the process ("tess<pid>n<k>"); namespaces left behind by dead test processes are removed.
class NetNamespace {
public:
    NetNamespace();
    ~NetNamespace();
    NetNamespace(const NetNamespace&) = delete;
    NetNamespace& operator=(const NetNamespace&) = delete;

    const std::string& Name() const { return name_; }
    // Runs `ip -n <name> args...`; throws on failure.
    void Ip(const std::vector<std::string>& args) const;
    // Runs fn on a short-lived thread that has entered this namespace, and waits for it. Sockets
    // that fn creates stay in this namespace for their whole life.
    void Run(const std::function<void()>& fn) const;

private:
    std::string name_;
};

// While alive, the calling thread is inside the namespace; the previous one is restored after.
class ScopedNetns {
public:
    explicit ScopedNetns(const NetNamespace& ns);
    ~ScopedNetns();
    ScopedNetns(const ScopedNetns&) = delete;
    ScopedNetns& operator=(const ScopedNetns&) = delete;

private:
    int saved_ = -1;
};

// One end of a veth pair.
struct VethEnd {
    const NetNamespace* ns = nullptr;  // null: the suite's own namespace
    std::string ifname;
    std::string cidr;  // "10.1.0.1/24"; empty: no address
    std::string mac;   // "02:00:00:00:00:01"; empty: kernel's choice
};

// Runs of the suites as on a host where the user has no privileges: with TESS_TEST_UNPRIVILEGED=1 in
// the environment, a ScopedUnprivileged takes CAP_NET_ADMIN, CAP_NET_RAW and CAP_SYS_NICE (no thread
// may raise its priority) out of the calling thread's effective capabilities while it lives, and
// every thread started meanwhile inherits that (a suite makes its network first, then starts the
// code under test inside the scope). Nothing happens without the variable.
bool UnprivilegedRun();
class ScopedUnprivileged {
public:
    ScopedUnprivileged();
    ~ScopedUnprivileged();
    ScopedUnprivileged(const ScopedUnprivileged&) = delete;
    ScopedUnprivileged& operator=(const ScopedUnprivileged&) = delete;

private:
    bool dropped_ = false;
};

// For benchmarks that steer the kernel's receive work to CPUs of its own (as a network card's
// interrupt does): gives this process a mount namespace of its own in which /sys shows the devices
// of its network namespace. Call it while the process has one thread. False when it cannot.
bool PrivateSysfs();
// Sets the receive packet steering of a device of this network namespace (queue rx-0) to the CPUs of
// the mask; needs PrivateSysfs. False when it cannot be written.
bool SteerReceive(const std::string& ifname, uint64_t cpuMask);

// Creates a veth pair between two ends, gives them their addresses and MAC addresses, sets the
// MTU on both and brings both up.
void MakeVeth(const VethEnd& a, const VethEnd& b, int mtu = 1500);

}  // namespace tess::test
