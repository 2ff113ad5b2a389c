// Starting programs. A program runs with exactly the arguments it is given, never through a shell;
// nothing here opens documents or addresses.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/Service.h"

namespace tess::platform {

// A started program. Destroying it waits for the program to end (it is never left unwaited).
class Process {
public:
    virtual ~Process() = default;
    // Waits up to timeoutMs (kInfinite: without limit) for the program to end; true with
    // *exitCode set when it has ended (a program ended by signal s gives 128 + s).
    virtual bool Wait(uint32_t timeoutMs, uint32_t* exitCode) = 0;
};

class Launcher : public Service<Launcher> {
public:
    static Launcher& Linux();
    virtual ~Launcher() = default;

    // Starts program (a path, or a name without "/" looked up on PATH) with args as its
    // arguments after the program name. 0 with *process set, or a Windows error
    // (kErrorFileNotFound when there is no such program).
    virtual uint32_t Start(const std::string& program, const std::vector<std::string>& args,
                           std::unique_ptr<Process>* process) = 0;
};

}  // namespace tess::platform
