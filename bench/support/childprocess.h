// A helper process of a benchmark (a simulated camera, say) whose threads and sockets must not be
// counted with the benchmark's own: forked before the benchmark starts threads of its own, and
// driven through two pipes with fixed-size commands and answers.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>

namespace tess::bench {

class ChildProcess {
public:
    // The child's side: reads commands from `commands` and writes answers to `answers` until
    // `commands` reaches its end; what it returns is its exit status.
    using Body = std::function<int(int commands, int answers)>;

    // Forks; the child runs `body` and exits without running the parent's clean-up.
    explicit ChildProcess(const Body& body);
    // Closes the command pipe (the child sees its end) and waits for the child.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool Started() const { return pid_ > 0; }

    // Sends one command and waits for its answer; false when the child is gone.
    template <class Command, class Answer>
    bool Ask(const Command& command, Answer* answer)
    {
        return WriteAll(commands_, &command, sizeof command) && ReadAll(answers_, answer, sizeof *answer);
    }

    // Whole-record pipe transfers for both sides; false at the end of the pipe or on an error.
    static bool ReadAll(int fd, void* data, size_t size);
    static bool WriteAll(int fd, const void* data, size_t size);

private:
    int commands_ = -1;  // the parent's writing end
    int answers_ = -1;   // the parent's reading end
    pid_t pid_ = -1;
};

}  // namespace tess::bench
