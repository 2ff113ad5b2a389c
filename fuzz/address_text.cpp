// Address texts: IPv4 and IPv6 address texts as the GigE back end reads them (the first word of
// the IP-configuration file, addresses given as text), and the words of the fixed files they
// come from.
//
// Input: a family byte, then the text (for the words: the file's bytes).
//
// Invariants: only the first 65 characters of a text count; an address that parses, written as
// text and parsed again, is the same address; the file's words are at most as many as asked
// for, at most 49 characters each, with no blank inside, and in the file's order.
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz/fuzz.h"
#include "hal/src/GigECamera.h"
#include "platform/Settings.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    const std::string folder = fuzz::ScratchFolder("files");
    setenv(tess::platform::kEnvFixedFilesDir, folder.c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input in(data, size);
    const uint8_t selector = in.U8();
    size_t n = 0;
    const uint8_t* rest = in.Rest(&n);

    if (selector & 0x80) {
        // The words of a fixed file.
        const std::string path = tess::platform::FixedFilePath("C:\\om2IpConfig.ini");
        {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(rest), static_cast<std::streamsize>(n));
        }
        const size_t count = selector % 4 + 1;
        std::vector<std::string> words;
        FUZZ_CHECK(GigEReadFixedFileWords("C:\\om2IpConfig.ini", count, &words));
        FUZZ_CHECK(words.size() <= count);
        const std::string text(reinterpret_cast<const char*>(rest), n);
        size_t from = 0;
        for (const std::string& w : words) {
            FUZZ_CHECK(!w.empty() && w.size() <= 49);
            for (char c : w)
                FUZZ_CHECK(!std::isspace(static_cast<unsigned char>(c)));
            const size_t at = text.find(w, from);
            FUZZ_CHECK(at != std::string::npos);
            from = at + w.size();
        }
        return 0;
    }

    std::string text(reinterpret_cast<const char*>(rest), n);
    const uint32_t family = (selector & 1) ? 23 : 2;
    uint8_t address[16] = {};
    const uint32_t ok = ParseAddressText(family, text.c_str(), address);
    FUZZ_CHECK(ok == 0 || ok == 1);
    // What lies past the 65th character changes nothing.
    std::string cut = text.substr(0, std::min<size_t>(strnlen(text.c_str(), text.size()), 65));
    uint8_t same[16] = {};
    FUZZ_CHECK(ParseAddressText(family, (cut + "garbage").c_str(), same) == ok || cut.size() < 65);
    if (ok != 1)
        return 0;
    char written[INET6_ADDRSTRLEN] = {};
    FUZZ_CHECK(inet_ntop(family == 2 ? AF_INET : AF_INET6, address, written, sizeof written) != nullptr);
    uint8_t again[16] = {};
    FUZZ_CHECK(ParseAddressText(family, written, again) == 1);
    FUZZ_CHECK(std::memcmp(address, again, family == 2 ? 4 : 16) == 0);
    return 0;
}
