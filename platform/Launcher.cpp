// Starting programs on Linux with posix_spawn: the program and its arguments go to the system as
// they are; no shell sees them.
#include "platform/Launcher.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/Errors.h"

// Spawns a child and hands back an object that owns its pid. Wait reaps the child and caches the
// exit code, because a pid can be reaped only once; later calls answer from the cache. The
// destructor goes through the same Wait, so dropping a Process early blocks until its program
// ends.
extern char** environ;

namespace tess::platform {

namespace {

class LinuxProcess final : public Process {
public:
    explicit LinuxProcess(pid_t pid) : pid_(pid) {}
    ~LinuxProcess() override {
        uint32_t code = 0;
        Wait(kInfinite, &code);
    }

    bool Wait(uint32_t timeoutMs, uint32_t* exitCode) override {
        if (!ended_) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
            for (;;) {
                int status = 0;
                // With kInfinite this blocks and the deadline is not used; otherwise WNOHANG makes
                // it a poll, where 0 means the child is still running.
                const pid_t r = waitpid(pid_, &status, timeoutMs == kInfinite ? 0 : WNOHANG);
                if (r == pid_) {
                    ended_ = true;
                    // A program that exits with 3 gives 3; one killed by SIGKILL (9) gives 128 + 9
                    // = 137.
                    code_ = WIFEXITED(status) ? static_cast<uint32_t>(WEXITSTATUS(status))
                                              : 128u + static_cast<uint32_t>(WTERMSIG(status));
                    break;
                }
                if (r < 0 && errno != EINTR) {
                    // Not our child any more (reaped elsewhere): nothing left to wait for.
                    ended_ = true;
                    code_ = kErrorGenFailure;
                    break;
                }
                if (r == 0) {
                    // Checked after the poll, so a time-out of 0 still notices a child that has
                    // already ended.
                    if (std::chrono::steady_clock::now() >= deadline) return false;
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
            }
        }
        if (exitCode != nullptr) *exitCode = code_;
        return true;
    }

private:
    const pid_t pid_;
    bool ended_ = false;
    uint32_t code_ = 0;
};

class LinuxLauncher final : public Launcher {
public:
    uint32_t Start(const std::string& program, const std::vector<std::string>& args,
                   std::unique_ptr<Process>* process) override {
        if (process == nullptr || program.empty()) return Fail(kErrorInvalidParameter);
        process->reset();
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        // The spawn calls find the end of the argument list by this null pointer.
        argv.push_back(nullptr);
        pid_t pid = 0;
        const bool search = program.find('/') == std::string::npos;
        const int err = search ? posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ)
                               : posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
        // The spawn calls return the error number instead of setting errno, so err is translated
        // directly.
        if (err != 0) return Fail(ErrorFromErrno(err));
        *process = std::make_unique<LinuxProcess>(pid);
        return kErrorSuccess;
    }
};

}  // namespace

Launcher& Launcher::Linux() {
    return Immortal<LinuxLauncher>();
}

}  // namespace tess::platform
