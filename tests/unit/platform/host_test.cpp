// The Linux backends of the host services on this machine: file versions, host facts, starting
// programs, and the services that find nothing on Linux.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/Adapters.h"
#include "platform/Clock.h"
#include "platform/DeviceIo.h"
#include "platform/DeviceTree.h"
#include "platform/Errors.h"
#include "platform/FileVersion.h"
#include "platform/Launcher.h"
#include "platform/PowerControl.h"
#include "platform/SystemInfo.h"
#include "platform/Threads.h"
#include "platform/sim/SimPlatform.h"

namespace tp = tess::platform;

TEST(FileVersion, ReadsTheFixedVersionBlock) {
    tp::sim::IsolatedSettings iso;
    const std::string driver = iso.Root() + "/system32/drivers/KdxLwf.sys";
    // 300 and 4000 do not fit in one byte, so a reader that took only the low byte of a part would
    // fail here.
    ASSERT_TRUE(tp::sim::WriteVersionedFile(driver, {10, 20, 300, 4000}));
    tp::FileVersion v;
    ASSERT_EQ(tp::ReadFileVersion(driver, &v), 0u);
    EXPECT_EQ(v.major, 10);
    EXPECT_EQ(v.minor, 20);
    EXPECT_EQ(v.build, 300);
    EXPECT_EQ(v.revision, 4000);

    // Filled with nonzero parts first, so the zeros checked below must come from the failed call
    // and not from the initial state.
    v = {1, 2, 3, 4};
    EXPECT_EQ(tp::ReadFileVersion(iso.Root() + "/system32/drivers/KDXGigE.sys", &v), tp::kErrorFileNotFound);
    EXPECT_EQ(v.major + v.minor + v.build + v.revision, 0) << "nothing found gives zeros";
}

TEST(FileVersion, FilesWithoutAWholeBlockHaveNoVersion) {
    tp::sim::IsolatedSettings iso;
    const std::string path = iso.Root() + "/f.sys";
    // Puts the lowest byte first whatever the host's byte order: 0x00050006 becomes the bytes 06
    // 00 05 00.
    const auto le32 = [](uint32_t x) {
        return std::string{static_cast<char>(x), static_cast<char>(x >> 8), static_cast<char>(x >> 16),
                           static_cast<char>(x >> 24)};
    };
    const std::string sig = le32(0xFEEF04BDu);
    // Signature, structure version, then two words with two version parts each, high half first:
    // 0x00050006 is major 5 and minor 6, 0x00070008 is build 7 and revision 8. The 36 zero bytes
    // bring the block to 52.
    const std::string whole = sig + le32(0x00010000u) + le32(0x00050006u) + le32(0x00070008u) + std::string(36, '\0');
    // A block counts only if it is complete, has the expected structure version and starts at a
    // multiple of four bytes. "cut short" keeps 40 of the 52 bytes; "unaligned" and "aligned" hold
    // the same block at offsets 6 and 12, and only the second is found.
    const struct {
        const char* what;
        std::string bytes;
        uint32_t error;
    } cases[] = {
        {"empty", "", tp::kErrorResourceTypeNotFound},
        {"no block", std::string(200, 'x'), tp::kErrorResourceTypeNotFound},
        {"cut short", std::string(8, '\0') + whole.substr(0, 40), tp::kErrorResourceTypeNotFound},
        {"wrong structure version", std::string(8, '\0') + sig + le32(0x00020000u) + whole.substr(8),
         tp::kErrorResourceTypeNotFound},
        {"unaligned", std::string(6, '\0') + whole, tp::kErrorResourceTypeNotFound},
        {"aligned", std::string(12, '\0') + whole, 0},
    };
    for (const auto& c : cases) {
        // The file is truncated and closed in this statement, so no bytes of the previous case
        // remain when it is read.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << c.bytes;
        tp::FileVersion v;
        EXPECT_EQ(tp::ReadFileVersion(path, &v), c.error) << c.what;
        if (c.error == 0) {
            EXPECT_EQ(v.major, 5);
            EXPECT_EQ(v.minor, 6);
            EXPECT_EQ(v.build, 7);
            EXPECT_EQ(v.revision, 8);
        }
    }
}

TEST(SystemInfo, LinuxReportsThisHost) {
    tp::SystemInfo& info = tp::SystemInfo::Linux();
    tp::OsVersion v;
    ASSERT_TRUE(info.GetOsVersion(&v));
    utsname u{};
    ASSERT_EQ(uname(&u), 0);
    EXPECT_EQ(v.systemName, u.sysname);
    EXPECT_EQ(v.release, u.release);
    EXPECT_FALSE(v.windowsNt);
    // Cuts the release before its second dot: "6.8.0-45" gives "6.8". With no second dot the
    // search finds nothing and the whole string is compared.
    EXPECT_EQ(std::to_string(v.major) + "." + std::to_string(v.minor),
              std::string(u.release).substr(0, std::string(u.release).find('.', std::string(u.release).find('.') + 1)));
    // The architecture is checked on this machine type only; on others the test makes no statement
    // about it.
    if (std::string(u.machine) == "x86_64") {
        EXPECT_EQ(v.architecture, tp::kArchitectureX64);
    }

    tp::MemoryStatus m;
    ASSERT_TRUE(info.GetMemoryStatus(&m));
    // The floor of 16 MiB also catches a wrong unit: 8 GiB counted in KiB would be 8388608, below
    // the 16777216 required.
    EXPECT_GT(m.totalPhysical, 16ull << 20);
    EXPECT_GT(m.availablePhysical, 0u);
    EXPECT_LE(m.availablePhysical, m.totalPhysical);
    EXPECT_EQ(info.ProcessorCount(), static_cast<uint32_t>(sysconf(_SC_NPROCESSORS_ONLN)));
}

TEST(Launcher, RunsExactlyTheProgramAndArgumentsGiven) {
    tp::sim::IsolatedSettings iso;
    tp::Launcher& launcher = tp::Launcher::Linux();
    const std::string out = iso.Root() + "/args.txt";
    // Shell metacharacters in the arguments reach the program unchanged.
    const std::vector<std::string> args = {"-c", "printf '%s|' \"$@\" > \"$0\"", out, "$HOME", "; rm -rf x", "`id`",
                                           "a b"};
    std::unique_ptr<tp::Process> p;
    ASSERT_EQ(launcher.Start("/bin/sh", args, &p), 0u);
    // Starts at a value the program does not return, so a Wait that left it alone would be
    // noticed.
    uint32_t code = 99;
    // The program writes the file, so it must have ended before the file is read.
    ASSERT_TRUE(p->Wait(tp::kInfinite, &code));
    EXPECT_EQ(code, 0u);
    std::ifstream in(out);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "$HOME|; rm -rf x|`id`|a b|");

    const struct {
        const char* program;
        std::vector<std::string> args;
        uint32_t exit;
    } runs[] = {{"/bin/sh", {"-c", "exit 7"}, 7}, {"true", {}, 0}, {"/bin/sh", {"-c", "kill -9 $$"}, 128 + 9}};
    for (const auto& r : runs) {
        ASSERT_EQ(launcher.Start(r.program, r.args, &p), 0u) << r.program;
        ASSERT_TRUE(p->Wait(tp::kInfinite, &code));
        EXPECT_EQ(code, r.exit) << r.program;
    }
    // A program that cannot be found is reported by Start itself, not as an exit code from a
    // child, both for a full path and for a bare name.
    EXPECT_EQ(launcher.Start(iso.Root() + "/no-such-program", {}, &p), tp::kErrorFileNotFound);
    EXPECT_EQ(launcher.Start("DriverInstallUtility", {"/p"}, &p), tp::kErrorFileNotFound);
    // p still held the last run's process before these two calls, so a failed start also clears
    // the caller's pointer.
    EXPECT_FALSE(p);
}

TEST(Launcher, WaitWithATimeOut) {
    std::unique_ptr<tp::Process> p;
    ASSERT_EQ(tp::Launcher::Linux().Start("/bin/sh", {"-c", "sleep 0.3; exit 4"}, &p), 0u);
    uint32_t code = 0;
    // The program sleeps 300 ms, so 20 ms must run out first. A time-out leaves the program
    // running and a later Wait can still collect its code.
    EXPECT_FALSE(p->Wait(20, &code));
    EXPECT_TRUE(p->Wait(5000, &code));
    EXPECT_EQ(code, 4u);
    // The system hands out a child's exit status once, so the Process has to keep it for this
    // second successful Wait.
    EXPECT_TRUE(p->Wait(0, &code)) << "an ended program stays ended";
    EXPECT_EQ(code, 4u);
}

TEST(AbsentServices, LinuxHasNoMakersDriversTreeOrPowerLibrary) {
    std::unique_ptr<tp::DeviceHandle> h;
    // Clears the error first, so the value checked after the loop must have been set by Open.
    tp::SetLastError(0);
    // The last path exists on Linux, but is refused like the others: Open does not fall back to
    // opening ordinary device files.
    for (const char* path : {"\\\\.\\KdxLwf", "\\\\.\\KDXGIGE", "\\\\.\\1394BUS0",
                             "\\\\?\\usb#vid_1234&pid_5678#sn#{cc881aae-9030-40c1-9cc3-2e515d68065e}", "/dev/null"}) {
        EXPECT_EQ(tp::DeviceIo::Current().Open(path, tp::OpenParams{}, &h), tp::kErrorFileNotFound) << path;
        EXPECT_FALSE(h);
    }
    EXPECT_EQ(tp::LastError(), tp::kErrorFileNotFound);

    tp::DeviceTree& tree = tp::DeviceTree::Current();
    EXPECT_TRUE(tree.Devices("", "", false).empty());
    EXPECT_TRUE(tree.Devices("{36FC9E60-C465-11CF-8056-444553540000}", "PCI", true).empty());
    EXPECT_TRUE(tree.Interfaces("{CC881AAE-9030-40C1-9CC3-2E515D68065E}", 0, false).empty());
    EXPECT_EQ(tree.FirstChild(1), 0u);

    tp::PowerControl& power = tp::PowerControl::Current();
    EXPECT_FALSE(power.Present());
    // Set to 5 so that the 0 below shows the failing call resets the count; the 1 in "on" serves
    // the same way for the power status.
    uint32_t count = 5;
    uint8_t records[tp::kPowerDeviceRecordSize * 10] = {};
    EXPECT_NE(power.EnumerateSupportedDevices(&count, records, 10), 0);
    EXPECT_EQ(count, 0u);
    uint8_t on = 1;
    EXPECT_NE(power.GetHostPowerStatus(records, &on, 0), 0);
    EXPECT_EQ(on, 0);
    EXPECT_NE(power.ToggleHostPowerDeliveryOn(records, 0), 0);
}

TEST(Services, InstallingReplacesAndRestoresTheCurrentInstance) {
    EXPECT_EQ(&tp::Clock::Current(), &tp::Clock::Linux());
    // Each simulated clock is declared before the guard that installs it, so it is destroyed after
    // the guard and Current never refers to a dead object.
    tp::sim::SimClock outer(10);
    {
        tp::ScopedInstall<tp::Clock> a(outer);
        EXPECT_EQ(&tp::Clock::Current(), &outer);
        tp::sim::SimClock inner(20);
        {
            tp::ScopedInstall<tp::Clock> b(inner);
            EXPECT_EQ(&tp::Clock::Current(), &inner);
        }
        // The inner guard puts back what it replaced, the outer clock, and not the default one.
        EXPECT_EQ(&tp::Clock::Current(), &outer);
    }
    EXPECT_EQ(&tp::Clock::Current(), &tp::Clock::Linux());
    EXPECT_EQ(tp::Clock::Linux().RealDuration(std::chrono::milliseconds(1500)), std::chrono::milliseconds(1500));
}

// The scheduling attributes the system reports for the calling thread (the first 48 bytes).
struct ThreadScheduling {
    // The kernel fills this by position, so order and widths must stay: two 4-byte fields, 8, two
    // of 4 and three of 8 make 48 bytes without padding.
    uint32_t size = 0, policy = 0;
    uint64_t flags = 0;
    int32_t nice = 0;
    uint32_t priority = 0;
    uint64_t slice = 0, deadline = 0, period = 0;
};

ThreadScheduling CurrentThreadScheduling() {
    ThreadScheduling a;
    // Thread id 0 means the caller. A failure is recorded without stopping, and the zeros returned
    // then read as "no slice reported".
    if (syscall(SYS_sched_getattr, 0, &a, sizeof a, 0) != 0) ADD_FAILURE() << "sched_getattr: " << errno;
    return a;
}

// Takes CAP_SYS_NICE out of the calling thread's effective capabilities, as a user without
// privileges runs.
void DropTheRightToRaisePriorities() {
    // This version of the interface passes 64 capability bits in two elements, so data needs both;
    // CAP_SYS_NICE lies in the first. Process id 0 again means the calling thread.
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    ASSERT_EQ(syscall(SYS_capget, &header, data), 0);
    // The sets are read before one bit is cleared, so the thread's other capabilities stay as they
    // were.
    data[0].effective &= ~(1u << CAP_SYS_NICE);
    ASSERT_EQ(syscall(SYS_capset, &header, data), 0);
}

TEST(Threads, RaisingAThreadsPriorityChangesOnlyThatThread) {
    errno = 0;
    const int process = getpriority(PRIO_PROCESS, 0);
    // The kernel reports the slice of a thread under the ordinary policy where it lets a thread
    // ask for its own.
    const bool slices = CurrentThreadScheduling().slice != 0;
    for (const bool privileged : {true, false}) {
        SCOPED_TRACE(privileged ? "as this process may" : "without the right to raise priorities");
        int raised = 0;
        bool ok = false;
        ThreadScheduling after;
        // Runs in a thread of its own because neither the raised priority nor the dropped
        // capability should outlast the round. Its attributes are read inside the thread, since
        // they are gone once it ends.
        std::thread([&] {
            if (!privileged) DropTheRightToRaisePriorities();
            ok = tp::RaiseCurrentThreadPriority();
            raised = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
            after = CurrentThreadScheduling();
        }).join();
        EXPECT_EQ(getpriority(PRIO_PROCESS, static_cast<id_t>(gettid())), process)
            << "the calling thread of the test is untouched";
        EXPECT_NE(CurrentThreadScheduling().slice, tp::kAboveNormalSliceNs) << "and keeps its turns";
        EXPECT_EQ(after.policy, static_cast<uint32_t>(SCHED_OTHER));
        if (slices) {
            EXPECT_EQ(after.slice, tp::kAboveNormalSliceNs) << "short turns need no privilege";
        }
        // Without the right the call reports failure and the nice value stays, although the
        // shorter slice checked above still takes effect.
        if (!privileged) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(raised, process);
        } else if (ok) {
            // A lower nice value means a higher priority and -20 is the floor, so a process
            // already at -20 stays there.
            EXPECT_EQ(raised, std::max(-20, process - tp::kAboveNormalNiceSteps));
        } else {
            EXPECT_NE(geteuid(), 0u) << "root may raise priorities";
        }
    }
    // Comes last so that a kernel without slices still runs every priority check before the test
    // is marked as skipped.
    if (!slices) GTEST_SKIP() << "this kernel does not let a thread ask for its own slice";
}

TEST(Threads, RaisingAThreadsPriorityLeavesAnotherPolicyAlone) {
    ThreadScheduling after;
    std::thread([&] {
        const sched_param none{};
        // An assertion inside the lambda leaves only the lambda. The default policy in "after"
        // then differs from SCHED_IDLE, so the check after the join fails too.
        ASSERT_EQ(sched_setscheduler(0, SCHED_IDLE, &none), 0);
        // The result is ignored: what matters is that neither policy nor slice changed.
        tp::RaiseCurrentThreadPriority();
        after = CurrentThreadScheduling();
    }).join();
    EXPECT_EQ(after.policy, static_cast<uint32_t>(SCHED_IDLE));
    EXPECT_NE(after.slice, tp::kAboveNormalSliceNs);
}
