// Runs files through a fuzz target without libFuzzer: each argument is a file or a folder of
// files (one input each). Used by the corpus tests and for looking at one input under a debugger.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/fuzz.h"

// Expands the command-line paths into one flat list, then feeds each file's bytes to the linked
// target in turn, all in this process. A crash therefore ends the whole run, and the last name on
// stderr is the input that caused it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
// Weak, so a target that doesn't define it still links; its address is then null, which main tests
// before calling.
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

void Collect(const std::string& path, std::vector<std::string>& files)
{
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        std::fprintf(stderr, "replay: cannot read %s\n", path.c_str());
        std::exit(2);
    }
    if (!S_ISDIR(st.st_mode)) {
        files.push_back(path);
        return;
    }
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) {
        std::fprintf(stderr, "replay: cannot list %s\n", path.c_str());
        std::exit(2);
    }
    std::vector<std::string> names;
    while (const dirent* entry = readdir(dir)) {
        // Skipping "." and ".." keeps the recursion from looping; other dot names are left out
        // too.
        if (entry->d_name[0] != '.')
            names.push_back(entry->d_name);
    }
    closedir(dir);
    // readdir gives no fixed order; sorting makes runs repeatable.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names)
        Collect(path + "/" + name, files);
}

}  // namespace

int main(int argc, char** argv)
{
    if (LLVMFuzzerInitialize != nullptr)
        LLVMFuzzerInitialize(&argc, &argv);
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i)
        Collect(argv[i], files);
    // An empty folder also ends here, so a run that tested nothing doesn't report success.
    if (files.empty()) {
        std::fprintf(stderr, "replay: no input\n");
        return 2;
    }
    for (const std::string& file : files) {
        std::ifstream in(file, std::ios::binary);
        const std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const fuzz::Exact exact(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        // Printed before the call, so the name is out if the target crashes.
        std::fprintf(stderr, "replay: %s (%zu bytes)\n", file.c_str(), exact.size());
        LLVMFuzzerTestOneInput(exact.data(), exact.size());
    }
    std::printf("replayed %zu inputs\n", files.size());
    return 0;
}
