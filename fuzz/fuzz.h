// What every fuzz target shares: the invariant check and a reader that splits one input into the
// fields a target needs.
#pragma once

#include <unistd.h>

#include <boost/filesystem.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

// An invariant of the code under test: a failure names the check and aborts, which libFuzzer
// reports with the input, and which fails a corpus replay.
#define FUZZ_CHECK(condition)                                                                  \
    do {                                                                                       \
        if (!(condition)) {                                                                    \
            std::fprintf(stderr, "%s:%d: invariant failed: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                      \
        }                                                                                      \
    } while (0)

namespace fuzz {

// Takes fields off the front of an input; past its end every field reads 0 and every run of
// bytes is empty.
class Input {
public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    uint8_t U8() { return size_ > 0 ? (--size_, *data_++) : 0; }
    uint16_t U16() { return static_cast<uint16_t>(U8() | (U8() << 8)); }
    uint32_t U32() { return U16() | (static_cast<uint32_t>(U16()) << 16); }
    bool Bool() { return (U8() & 1) != 0; }

    // The next n bytes (fewer when the input ends), advanced past.
    const uint8_t* Take(size_t n, size_t* got)
    {
        *got = n < size_ ? n : size_;
        const uint8_t* p = data_;
        data_ += *got;
        size_ -= *got;
        return p;
    }
    // A run of bytes whose length is the next 16-bit field.
    const uint8_t* Chunk(size_t* got) { return Take(U16(), got); }

    const uint8_t* Rest(size_t* got) { return Take(size_, got); }
    size_t Left() const { return size_; }

private:
    const uint8_t* data_;
    size_t size_;
};

// A copy of bytes in memory of exactly their size, so that AddressSanitizer catches any read past
// the end (libFuzzer's own input buffer is exact too; a replayed file may not be).
class Exact {
public:
    Exact(const uint8_t* data, size_t size) : size_(size), data_(static_cast<uint8_t*>(std::calloc(size ? size : 1, 1)))
    {
        if (size != 0)
            std::memcpy(data_, data, size);
    }
    ~Exact() { std::free(data_); }
    Exact(const Exact&) = delete;
    Exact& operator=(const Exact&) = delete;
    uint8_t* data() const { return data_; }
    size_t size() const { return size_; }

private:
    size_t size_;
    uint8_t* data_;
};

// A parser of a fixed layout and its builder: the parser accepts exactly the inputs of at least
// `minimum` bytes, and what it read, written again by the builder and parsed once more, gives the
// same fields. parse(bytes, length, Fields*) -> bool; build(const Fields&) -> std::vector<uint8_t>;
// same(const Fields&, const Fields&) -> bool.
template <class Fields, class Parse, class Build, class Same>
void CheckLayout(const uint8_t* bytes, size_t size, size_t minimum, Parse parse, Build build, Same same)
{
    Fields fields{};
    const bool parsed = parse(bytes, size, &fields);
    FUZZ_CHECK(parsed == (size >= minimum));
    if (!parsed)
        return;
    const std::vector<uint8_t> rebuilt = build(fields);
    Fields again{};
    FUZZ_CHECK(parse(rebuilt.data(), rebuilt.size(), &again));
    FUZZ_CHECK(same(fields, again));
}

// A folder of its own under /tmp for a target that reads files; made once per process and removed
// with what it holds when the process ends.
inline std::string ScratchFolder(const char* name)
{
    std::string pattern = std::string("/tmp/tess-fuzz-") + name + "-XXXXXX";
    std::vector<char> path(pattern.begin(), pattern.end());
    path.push_back('\0');
    if (mkdtemp(path.data()) == nullptr)
        std::abort();
    static std::string made;
    made = path.data();
    std::atexit([] {
        boost::system::error_code ignored;
        boost::filesystem::remove_all(made, ignored);
    });
    return made;
}

}  // namespace fuzz
