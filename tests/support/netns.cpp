/*
 * Builds throwaway networks by running the `ip` tool as a child process and by moving single
 * threads between network namespaces with setns. Each command goes through one spawn-and-capture
 * function; a thin layer above it turns a non-zero exit into an exception, and the namespace and
 * veth code is built on that layer. Creating a namespace first checks for isolation, then clears
 * leftovers of dead processes. Namespace membership and capabilities belong to a thread, not to
 * the process, so a scoped object must be destroyed on the thread that created it.
 */
#include "tests/support/netns.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace tess::test {
namespace {

// Two /proc namespace links name the same namespace when device and inode both agree. *known tells
// "different" apart from "could not be looked up", which also returns false.
bool SameInode(const char* a, const char* b, bool* known) {
    struct stat sa {}, sb {};
    if (stat(a, &sa) != 0 || stat(b, &sb) != 0) {
        *known = false;
        return false;
    }
    *known = true;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

std::string Joined(const std::vector<std::string>& argv) {
    std::string s;
    for (const auto& a : argv) {
        if (!s.empty()) s += ' ';
        s += a;
    }
    return s;
}

void RemoveStaleNamespaces() {
    DIR* d = opendir("/run/netns");
    if (d == nullptr) return;
    std::vector<std::string> stale;
    while (dirent* e = readdir(d)) {
        unsigned long pid = 0;
        if (std::strncmp(e->d_name, "tess", 4) != 0) continue;
        char* end = nullptr;
        // "tess4711n0" gives pid 4711 and leaves end at the 'n'. "tessn0" has no digits and
        // "tess4711" has no 'n', so both are left alone.
        pid = std::strtoul(e->d_name + 4, &end, 10);
        if (end == e->d_name + 4 || *end != 'n' || pid == 0) continue;
        // Signal 0 only probes for the process. EPERM means that it exists under another user, so
        // its namespace is still in use.
        if (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM) continue;
        stale.emplace_back(e->d_name);
    }
    closedir(d);
    // Deleting waits until the directory is closed, so the listing does not change while it is
    // read. The exit code is ignored: another process may have removed the name first.
    for (const auto& n : stale) Run({"ip", "netns", "del", n});
}

}  // namespace

bool InIsolatedNetwork() {
    bool known = false;
    // thread-self, not self: setns moves one thread, so the main thread's entry could name a
    // different namespace.
    bool same = SameInode("/proc/thread-self/ns/net", "/proc/1/ns/net", &known);
    if (known) return !same;
    // Without access to PID 1 (a user namespace), trust the marker the wrapper sets.
    const char* marker = std::getenv("TESS_IN_TEST_NETNS");
    return marker != nullptr && std::strcmp(marker, "1") == 0;
}

int Run(const std::vector<std::string>& argv, std::string* output) {
    if (argv.empty()) return -1;
    int pipefd[2] = {-1, -1};
    // With O_CLOEXEC the child keeps just the dup2 copies on descriptors 1 and 2, which do not
    // inherit the flag.
    if (pipe2(pipefd, O_CLOEXEC) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipefd[1], 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end has to go before the read loop, or read would never report the end of
    // the output.
    close(pipefd[1]);
    std::string out;
    if (rc == 0) {
        char buf[4096];
        ssize_t n;
        // The pipe is drained before waitpid, because a child that fills it would block and never
        // exit.
        while ((n = read(pipefd[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
            if (n > 0) out.append(buf, static_cast<size_t>(n));
        }
    }
    close(pipefd[0]);
    if (output != nullptr) *output = out;
    if (rc != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal has no exit code and gives -1, like one that never started.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void Ip(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    if (Run(argv, &out) != 0) throw std::runtime_error("'" + Joined(argv) + "' failed: " + out);
}

NetNamespace::NetNamespace() {
    if (!InIsolatedNetwork()) {
        throw std::runtime_error("refusing to build a test network outside an isolated namespace");
    }
    static std::atomic<unsigned> counter{0};
    // A static initializer runs once per process, so the cleanup happens before the first name is
    // made and is not repeated for later namespaces.
    static const bool cleaned = (RemoveStaleNamespaces(), true);
    (void)cleaned;
    name_ = "tess" + std::to_string(getpid()) + "n" + std::to_string(counter++);
    // Qualified because the member Ip would add `-n` with a namespace that does not exist yet. The
    // next line wants the member: loopback starts down in a new namespace.
    tess::test::Ip({"netns", "add", name_});
    Ip({"link", "set", "lo", "up"});
}

// Run reports failure by its result, where Ip would throw out of a destructor.
NetNamespace::~NetNamespace() { tess::test::Run({"ip", "netns", "del", name_}); }

void NetNamespace::Ip(const std::vector<std::string>& args) const {
    std::vector<std::string> a{"-n", name_};
    a.insert(a.end(), args.begin(), args.end());
    tess::test::Ip(a);
}

void NetNamespace::Run(const std::function<void()>& fn) const {
    std::exception_ptr error;
    std::thread t([&] {
        try {
            // Entering sits inside the try block, so a failed setns reaches the caller in the same
            // way as an exception from fn. An exception leaving the thread function would end the
            // process.
            ScopedNetns enter(*this);
            fn();
        } catch (...) {
            error = std::current_exception();
        }
    });
    t.join();
    if (error) std::rethrow_exception(error);
}

namespace {

// The calling thread's capabilities (the system call works per thread).
bool ThreadCapabilities(__user_cap_data_struct data[2], bool set) {
    // Pid 0 means the calling thread. Version 3 splits the 64 capability bits over two structures,
    // hence data[2].
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    return syscall(set ? SYS_capset : SYS_capget, &header, data) == 0;
}

// What a user without privileges lacks: the network capabilities, and the right to raise a
// thread's priority.
constexpr uint32_t kPrivilegedCapabilities = (1u << CAP_NET_ADMIN) | (1u << CAP_NET_RAW) | (1u << CAP_SYS_NICE);

}  // namespace

bool UnprivilegedRun() {
    const char* v = std::getenv("TESS_TEST_UNPRIVILEGED");
    return v != nullptr && std::strcmp(v, "1") == 0;
}

ScopedUnprivileged::ScopedUnprivileged() {
    if (!UnprivilegedRun()) return;
    __user_cap_data_struct data[2] = {};
    if (!ThreadCapabilities(data, false)) throw std::runtime_error("cannot read this thread's capabilities");
    // All three capabilities have numbers below 32, so data[0] holds them. The permitted set stays
    // as it is, which lets the destructor raise them again.
    data[0].effective &= ~kPrivilegedCapabilities;
    if (!ThreadCapabilities(data, true)) throw std::runtime_error("cannot drop the privileged capabilities");
    dropped_ = true;
}

ScopedUnprivileged::~ScopedUnprivileged() {
    if (!dropped_) return;
    __user_cap_data_struct data[2] = {};
    if (ThreadCapabilities(data, false)) {
        // The kernel refuses an effective bit that is not permitted, so the mask keeps one missing
        // capability from failing the whole call.
        data[0].effective |= data[0].permitted & kPrivilegedCapabilities;
        ThreadCapabilities(data, true);
    }
}

bool PrivateSysfs() {
    if (unshare(CLONE_NEWNS) != 0) return false;
    // Without private propagation the new /sys mount could spread to the mount namespace this one
    // was copied from.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    // A sysfs mount shows the network devices of the namespace it was mounted from, so the
    // inherited one will not do.
    return mount("sysfs", "/sys", "sysfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0;
}

bool SteerReceive(const std::string& ifname, uint64_t cpuMask) {
    const std::string path = "/sys/class/net/" + ifname + "/queues/rx-0/rps_cpus";
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char text[32];
    // The file takes bare hexadecimal: CPUs 2 and 3 are mask 12, written as "c".
    const int n = snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(cpuMask));
    const bool ok = write(fd, text, static_cast<size_t>(n)) == n;
    close(fd);
    return ok;
}

ScopedNetns::ScopedNetns(const NetNamespace& ns) {
    // Opened before setns, since afterwards the same path names the new namespace.
    saved_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (saved_ < 0) throw std::runtime_error("cannot open this thread's network namespace");
    std::string path = "/run/netns/" + ns.Name();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
        // errno is saved before close can overwrite it. saved_ is closed by hand because a
        // constructor that throws gets no destructor call.
        int e = errno;
        if (fd >= 0) close(fd);
        close(saved_);
        throw std::runtime_error("cannot enter " + path + ": " + std::strerror(e));
    }
    close(fd);
}

ScopedNetns::~ScopedNetns() {
    if (saved_ >= 0) {
        if (setns(saved_, CLONE_NEWNET) != 0) std::abort();  // a thread left in the wrong network is worse
        close(saved_);
    }
}

// Builds one command, such as `link add v0 mtu 1500 type veth peer name v1 mtu 1500 netns
// tess4711n1`. Options before `type` belong to end a and those after `peer` to end b, which is why
// address and mtu are added twice.
void MakeVeth(const VethEnd& a, const VethEnd& b, int mtu) {
    std::vector<std::string> add{"link", "add", a.ifname};
    if (!a.mac.empty()) add.insert(add.end(), {"address", a.mac});
    add.insert(add.end(), {"mtu", std::to_string(mtu), "type", "veth", "peer", "name", b.ifname});
    if (!b.mac.empty()) add.insert(add.end(), {"address", b.mac});
    add.insert(add.end(), {"mtu", std::to_string(mtu)});
    if (b.ns != nullptr) add.insert(add.end(), {"netns", b.ns->Name()});
    if (a.ns != nullptr) {
        a.ns->Ip(add);
    } else {
        Ip(add);
    }
    // Addresses and link state are set once the pair exists, each end from inside the namespace it
    // lives in.
    for (const VethEnd* e : {&a, &b}) {
        auto ip = [&](const std::vector<std::string>& args) {
            if (e->ns != nullptr) {
                e->ns->Ip(args);
            } else {
                Ip(args);
            }
        };
        if (!e->cidr.empty()) ip({"addr", "add", e->cidr, "dev", e->ifname});
        ip({"link", "set", e->ifname, "up"});
    }
}

}  // namespace tess::test
