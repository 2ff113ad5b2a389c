// Test helper: the producer opened with dlopen and its exports looked up with dlsym.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "gentl/include/TessarineGenTL.h"

namespace abitest {

// Loads the producer for the lifetime of one object and hands out its exports as typed function
// pointers, while a separate static store gathers log lines from the callback until a test takes
// them.
class Cti {
public:
    Cti() : handle_(dlopen(TESS_CTI_PATH, RTLD_NOW | RTLD_LOCAL)) {}
    ~Cti() {
        // Pointers got from Get must not be called after this, as dlclose may unmap their code.
        if (handle_ != nullptr) {
            dlclose(handle_);
        }
    }
    bool Loaded() const { return handle_ != nullptr; }
    // Check Loaded() first: with glibc a null handle is RTLD_DEFAULT, which searches the whole
    // process instead of the producer.
    void* Symbol(const char* name) const { return dlsym(handle_, name); }
    template <class F>
    F Get(const char* name) const {
        return reinterpret_cast<F>(Symbol(name));
    }

private:
    void* handle_;
};

// Lines the logging callback received.
struct Received {
    static std::mutex& Mutex() {
        static std::mutex m;
        return m;
    }
    // Takes no lock itself; callers hold Mutex() while they use the reference.
    static std::vector<std::pair<int32_t, std::string>>& Lines() {
        static std::vector<std::pair<int32_t, std::string>> lines;
        return lines;
    }
    static void Callback(GenTL::GCLoggingEvent& event) {
        std::lock_guard<std::mutex> lock(Mutex());
        Lines().emplace_back(event.GetPriority(), event.GetLogMessage());
    }
    static std::vector<std::pair<int32_t, std::string>> Take() {
        std::lock_guard<std::mutex> lock(Mutex());
        std::vector<std::pair<int32_t, std::string>> out;
        // Swapping with an empty vector clears the store under the lock, so a second Take returns
        // only lines logged since the first.
        out.swap(Lines());
        return out;
    }
};

}  // namespace abitest
