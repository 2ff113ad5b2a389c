// A consumer that loads and unloads a producer file without calling it, as consumers do that look
// at every .cti on their search path: `abi_load_cycles FILE CYCLES` prints "grew N", the bytes of
// heap that the cycles after the first one left allocated. It links nothing of the producer, so
// each unload really lets go of the file and what it loaded; under AddressSanitizer the leak check
// at exit also reports what the unloads lost.
#include <dlfcn.h>
#include <malloc.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: abi_load_cycles FILE CYCLES\n");
        return 2;
    }
    const long cycles = std::strtol(argv[2], nullptr, 10);
    size_t first = 0;
    for (long i = 0; i < cycles; ++i) {
        void* handle = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            std::fprintf(stderr, "abi_load_cycles: %s\n", dlerror());
            return 2;
        }
        dlclose(handle);
        if (i == 0)
            first = mallinfo2().uordblks;
    }
    const size_t now = mallinfo2().uordblks;
    std::printf("grew %zu\n", now > first ? now - first : 0);
    std::fflush(stdout);  // before the leak check at exit, which may end the process
    return 0;
}
