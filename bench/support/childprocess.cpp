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
    if (commands_ >= 0)
        close(commands_);
    if (answers_ >= 0)
        close(answers_);
    if (pid_ > 0) {
        while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}

bool ChildProcess::ReadAll(int fd, void* data, size_t size)
{
    auto* p = static_cast<char*>(data);
    while (size > 0) {
        const ssize_t n = read(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool ChildProcess::WriteAll(int fd, const void* data, size_t size)
{
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = write(fd, p, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace tess::bench
