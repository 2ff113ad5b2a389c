// The remote-port URLs of a camera, read through its device module as a consumer asks for them:
// of a GigE camera the texts of its two URL registers and the fields of its manifest table; of a
// USB3 Vision camera the entries of its manifest table, from which the URLs are made.
//
// Input: the first URL register (512 bytes), the second, the GigE manifest header word and
// entries, the size a consumer offers; then the USB manifest table's place, its entry count and
// its first entries (64 bytes each).
//
// Invariants: a GigE URL is the register's text up to its first zero byte (all 512 bytes when it
// has none); every URL is answered with its terminator, the size asked for being its length plus
// one; a smaller buffer is refused with nothing written; nothing is written past the size given;
// the GigE URL count and information fields are six-bit numbers; a USB URL names the file's kind
// and gives back the entry's file address and size (lower-case hexadecimal, no leading zeros),
// and the URL count is the table's.
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz.h"
#include "gentl/src/gentl/errordata.h"
#include "gentl/include/TessarineGenTL.h"
#include "gentl/src/gentl/deviceusb.h"
#include "hal/src/byteorder.h"
#include "tests/unit/devices/fakecamera.h"
#include "tests/unit/usbmodules/fakeusbhal.h"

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

// "local:KDX_U3V_Camera" + extension + ";" + address + ";" + size, both lower-case hexadecimal.
bool ReadUsbUrl(const std::string& url, std::string* extension, uint64_t* address, uint64_t* size)
{
    const std::string prefix = "local:KDX_U3V_Camera";
    if (url.compare(0, prefix.size(), prefix) != 0)
        return false;
    const size_t first = url.find(';', prefix.size());
    const size_t second = first == std::string::npos ? first : url.find(';', first + 1);
    if (second == std::string::npos)
        return false;
    *extension = url.substr(prefix.size(), first - prefix.size());
    const auto hex = [](const std::string& text, uint64_t* value) {
        if (text.empty() || text.size() > 16 || (text.size() > 1 && text[0] == '0'))
            return false;
        *value = 0;
        for (char c : text) {
            const int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
            if (d < 0)
                return false;
            *value = *value << 4 | static_cast<uint64_t>(d);
        }
        return true;
    };
    return hex(url.substr(first + 1, second - first - 1), address) && hex(url.substr(second + 1), size);
}

void CheckUsbManifest(fuzz::Input& in, std::vector<char>& out, size_t offered)
{
    static usbtest::FakeUsbHal& hal = usbtest::FakeUsbHal::Reset();
    static usbtest::FakeUsbCamera& camera = hal.AddCamera("PCI\\VEN_8086&DEV_A36D\\3&11583659&0&A0");
    camera.memory.clear();
    hal.memoryCalls.clear();
    const uint64_t table = 0x10000 + (in.U16() & ~7u);
    const uint8_t countByte = in.U8();
    const uint64_t count = (countByte & 0x80) ? in.U32() : countByte % 5;
    camera.SetLe64(0x01D0, table);
    camera.SetLe64(table, count);
    std::vector<std::vector<uint8_t>> entries;
    for (uint64_t i = 0; i < count && i < 4; ++i) {
        size_t n = 0;
        const uint8_t* raw = in.Take(64, &n);
        std::vector<uint8_t> entry(64, 0);
        std::memcpy(entry.data(), raw, n);
        camera.SetBytes(table + 8 + 64 * i, entry);
        entries.push_back(entry);
    }
    static auto device = std::make_shared<GenTL::DeviceUsb>(hal.NewRecord(camera));
    uint32_t urls = 0;
    FUZZ_CHECK(device->GetRemoteNumPortURLs(&urls) == GenTL::GC_ERR_SUCCESS);
    FUZZ_CHECK(urls == static_cast<uint32_t>(count));
    for (uint32_t i = 0; i < 5; ++i) {
        GenTL::INFO_DATATYPE type = 0;
        size_t asked = 0;
        const int32_t q = device->GetRemotePortURLInfo(i, GenTL::URL_INFO_URL, &type, nullptr, &asked);
        if (i >= count) {
            FUZZ_CHECK(q != GenTL::GC_ERR_SUCCESS);
            continue;
        }
        if (i >= entries.size())
            break;
        FUZZ_CHECK(q == GenTL::GC_ERR_SUCCESS);
        std::fill(out.begin(), out.end(), 'Z');
        size_t given = offered;
        const int32_t a = device->GetRemotePortURLInfo(i, GenTL::URL_INFO_URL, &type, out.data(), &given);
        FUZZ_CHECK(out[offered] == 'Z');
        if (offered < asked) {
            FUZZ_CHECK(a != GenTL::GC_ERR_SUCCESS && out[0] == 'Z');
            continue;
        }
        FUZZ_CHECK(a == GenTL::GC_ERR_SUCCESS);
        const std::string url(out.data(), strnlen(out.data(), offered));
        FUZZ_CHECK(url.size() + 1 == asked);
        std::string extension;
        uint64_t address = 0;
        uint64_t fileSize = 0;
        FUZZ_CHECK(ReadUsbUrl(url, &extension, &address, &fileSize));
        const uint32_t kind = (hal_load_le32(entries[i].data() + 4) >> 10) & 0x3F;
        FUZZ_CHECK(extension == (kind == 0 ? ".xml" : kind == 1 ? ".zip" : ""));
        FUZZ_CHECK(address == hal_load_le64(entries[i].data() + 8));
        FUZZ_CHECK(fileSize == hal_load_le64(entries[i].data() + 16));
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    GenTL::GCInitLib();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The error records of the calls before go, as each export clears them.
    GenTL::ClearLastError();
    fuzz::Input in(data, size);
    static std::shared_ptr<devtest::FakeCamera> camera = devtest::MakeCamera();
    static std::shared_ptr<GenTL::DeviceGev> device = devtest::MakeDevice(camera);
    camera->calls.clear();  // the double's call log would grow with every input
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

    std::vector<char> usbOut(offered + 1, 'Z');
    CheckUsbManifest(in, usbOut, offered);
    return 0;
}
