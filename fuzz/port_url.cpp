// The remote-port URLs of a GigE camera: the texts of its two URL registers and the fields of its
// manifest table, read through the device module as a consumer asks for them.
//
// Input: the first URL register (512 bytes), the second, the manifest header word and entries,
// then the size a consumer offers.
//
// Invariants: a URL is the register's text up to its first zero byte (all 512 bytes when it has
// none), answered with its terminator; the size asked for is that length plus one; a smaller
// buffer is refused with nothing written; nothing is written past the size given; the URL count
// and every information field are six-bit numbers.
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz.h"
#include "gentl/include/TessarineGenTL.h"
#include "tests/unit/devices/fakecamera.h"

namespace {

void CheckUrl(const std::string& expected, int32_t queried, size_t asked, int32_t answered, const std::vector<char>& out,
              size_t offered)
{
    FUZZ_CHECK(queried == GenTL::GC_ERR_SUCCESS);
    FUZZ_CHECK(asked == expected.size() + 1);
    FUZZ_CHECK(out[offered] == 'Z');  // nothing past the size given
    if (offered < asked) {
        FUZZ_CHECK(answered != GenTL::GC_ERR_SUCCESS);
        FUZZ_CHECK(out[0] == 'Z');
        return;
    }
    FUZZ_CHECK(answered == GenTL::GC_ERR_SUCCESS);
    FUZZ_CHECK(std::memcmp(out.data(), expected.data(), expected.size()) == 0 && out[expected.size()] == '\0');
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    GenTL::GCInitLib();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Input in(data, size);
    static std::shared_ptr<devtest::FakeCamera> camera = devtest::MakeCamera();
    static std::shared_ptr<GenTL::DeviceGev> device = devtest::MakeDevice(camera);
    std::string urls[2];
    for (uint32_t r = 0; r < 2; ++r) {
        size_t n = 0;
        const uint8_t* text = in.Take(512, &n);
        std::vector<uint8_t> reg(512, 0);
        std::memcpy(reg.data(), text, n);
        std::memcpy(&camera->memory[r == 0 ? 0x0200 : 0x0400], reg.data(), reg.size());
        urls[r].assign(reinterpret_cast<const char*>(reg.data()), strnlen(reinterpret_cast<const char*>(reg.data()), 512));
    }
    camera->SetWord(0x9000, in.U32());
    for (uint32_t a = 0x9008; a < 0x9008 + 8 * 64; a += 4)
        camera->SetWord(a, in.U32());
    const size_t offered = in.U16() % 600;

    size_t asked = 0;
    std::vector<char> out(offered + 1, 'Z');
    const int32_t queried = device->GetRemotePortURL(nullptr, &asked);
    size_t given = offered;
    const int32_t answered = device->GetRemotePortURL(out.data(), &given);
    CheckUrl(urls[0], queried, asked, answered, out, offered);

    for (uint32_t index = 0; index < 2; ++index) {
        GenTL::INFO_DATATYPE type = 0;
        asked = 0;
        const int32_t q = device->GetRemotePortURLInfo(index, GenTL::URL_INFO_URL, &type, nullptr, &asked);
        std::fill(out.begin(), out.end(), 'Z');
        given = offered;
        const int32_t a = device->GetRemotePortURLInfo(index, GenTL::URL_INFO_URL, &type, out.data(), &given);
        CheckUrl(urls[index], q, asked, a, out, offered);
    }

    uint32_t count = 99;
    if (device->GetRemoteNumPortURLs(&count) == GenTL::GC_ERR_SUCCESS)
        FUZZ_CHECK(count <= 63);
    for (uint32_t cmd = GenTL::URL_INFO_SCHEMA_VER_MAJOR; cmd <= GenTL::URL_INFO_FILE_VER_SUBMINOR; ++cmd) {
        int32_t value = -1;
        GenTL::INFO_DATATYPE type = 0;
        size_t s = sizeof value;
        if (device->GetRemotePortURLInfo(offered % 64, cmd, &type, &value, &s) == GenTL::GC_ERR_SUCCESS)
            FUZZ_CHECK(value >= 0 && value <= 63 && s == sizeof value);
    }
    return 0;
}
