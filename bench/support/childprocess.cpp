/*
 * Forks a helper that runs a given function and exchanges whole records with its parent over two
 * pipes, one for each direction. Each side keeps just the ends it uses, so the parent's closing of
 * its writing end tells the child to finish. The destructor relies on this before it waits.
 */
#include "bench/support/childprocess.h"

#include <errno.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tess::bench {

ChildProcess::ChildProcess(const Body& body)
{
    int down[2] = {-1, -1}, up[2] = {-1, -1};
    if (pipe(down) != 0)
        return;
    if (pipe(up) != 0) {
        close(down[0]);
        close(down[1]);
        return;
    }
    pid_ = fork();
    if (pid_ == 0) {
        // If the child kept this copy of the writing end, its reads would block for ever instead
        // of seeing the end of the pipe.
        close(down[1]);
        close(up[0]);
        const int status = body(down[0], up[1]);
        _exit(status);
    }
    close(down[0]);
    close(up[1]);
    if (pid_ < 0) {
        close(down[1]);
        close(up[0]);
        return;
    }
    commands_ = down[1];
    answers_ = up[0];
}

ChildProcess::~ChildProcess()
{
    // Must come before the wait: a child blocked in a read ends only on this close.
    if (commands_ >= 0)
        close(commands_);
    if (answers_ >= 0)
        close(answers_);
    if (pid_ > 0) {
        while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}

namespace {

// Moves the whole record with `op` (read or write), resuming after interruptions and short moves.
template <class Byte, class Op>
bool Whole(int fd, Byte* p, size_t size, Op op)
{
    while (size > 0) {
        const ssize_t n = op(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

bool ChildProcess::ReadAll(int fd, void* data, size_t size)
{
    return Whole(fd, static_cast<char*>(data), size, [](int f, char* p, size_t n) { return read(f, p, n); });
}

bool ChildProcess::WriteAll(int fd, const void* data, size_t size)
{
    return Whole(fd, static_cast<const char*>(data), size, [](int f, const char* p, size_t n) { return write(f, p, n); });
}

}  // namespace tess::bench
