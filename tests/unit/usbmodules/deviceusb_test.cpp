// The USB device modules over a simulated USB HAL: identity, driver name, open and close, the
// remote port on both protocols and its refusals, the manifest URLs, the USB3 Vision event
// channel, the device register space, and the camera record's lifetime.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "gentl/src/gentl/datastream.h"
#include "gentl/src/gentl/deviceusb.h"
#include "gentl/src/gentl/devicekdxusb.h"
#include "gentl/src/gentl/deviceusbbasic.h"
#include "gentl/src/gentl/errordata.h"
#include "gentl/src/gentl/handles.h"
#include "gentl/src/gentl/regdev.h"
#include "hal/include/HalStatus.h"
#include "tests/unit/ifaces/ifacetest.h"
#include "tests/unit/usbmodules/fakeusbhal.h"

using namespace GenTL;
using usbtest::FakeUsbCamera;
using usbtest::FakeUsbHal;

namespace {

// The fake compares this ID only when cameras are listed per controller. The tests here make
// records directly with NewRecord, so the device under test does not depend on its value.
constexpr const char* kController = "PCI\\VEN_8086&DEV_A36D&SUBSYS_00000000&REV_10\\3&11583659&0&A0";

// Fixture with one simulated camera. Members are initialised in declaration order, so hal has to
// stand before camera: Reset replaces the whole state, and a camera added earlier would be
// destroyed with the old one. Both references are good for a single test.
struct UsbDevice : ::testing::Test {
    ifacetest::ScopedAppData appData;
    FakeUsbHal& hal = FakeUsbHal::Reset();
    FakeUsbCamera& camera = hal.AddCamera(kController, "USB\\VID_1E4E&PID_0101\\00D3A5F1");

    // These addresses hold the serial number, vendor and model texts, which the device reports as
    // ID, vendor and model. The error list is emptied so that a test sees only its own errors.
    void SetUp() override {
        camera.SetText(0x0144, "SN4711");
        camera.SetText(0x0004, "Quillory");
        camera.SetText(0x0044, "QU-3000");
        ClearLastError();
    }
    // Runs after the test body has destroyed its local devices, so a record, interface entry, bus
    // registration or event record still counted here was leaked.
    void TearDown() override { EXPECT_EQ(hal.LiveRecords(), 0); }

    // Each call takes a fresh record for the same camera, and the device has to free it when it is
    // destroyed. The template argument picks the protocol module; several devices may share the
    // one camera.
    template <class T = DeviceUsb>
    std::shared_ptr<T> Make() {
        return std::make_shared<T>(hal.NewRecord(camera));
    }
    static std::string Text(Device& device, uint64_t address) {
        // Zero-filled, so a text shorter than the buffer ends properly even where the register
        // copy brings no terminator.
        char text[256] = {};
        size_t size = sizeof text;
        EXPECT_EQ(device.ReadPort(address, text, &size), GC_ERR_SUCCESS);
        return text;
    }
};

TEST_F(UsbDevice, IdentityComesFromTheBootstrapRegisters) {
    camera.updater = 1;
    auto device = Make();
    EXPECT_STREQ(device->GetID(), "SN4711");
    EXPECT_STREQ(device->GetVendor(), "Quillory");
    EXPECT_STREQ(device->GetModel(), "QU-3000");
    EXPECT_STREQ(device->GetDisplayName(), "Quillory QU-3000");
    EXPECT_STREQ(device->GetTLType(), "U3V");
    // The version digits are those the fake's GetDriverFileInfo gives for driver kind 8, so this
    // also checks their order and formatting.
    EXPECT_STREQ(device->GetDriverName(), "KDXUSBCam3.sys : 2.3.10.0");
    EXPECT_EQ(device->GetDeviceAccessStatus(), DEVICE_ACCESS_STATUS_READWRITE);
    EXPECT_EQ(device->GetIsUpdaterMode(), 1);
    EXPECT_EQ(device->GetIsU3V(), 1);
    EXPECT_EQ(device->GetDeviceInstanceId(), "USB\\VID_1E4E&PID_0101\\00D3A5F1");
    uint32_t streams = 0;
    ASSERT_EQ(device->GetNumDataStreams(&streams), GC_ERR_SUCCESS);
    EXPECT_EQ(streams, 1u);
    // Little-endian remote port.
    INFO_DATATYPE type = INFO_DATATYPE_UNKNOWN;
    bool8_t little = 0;
    size_t size = sizeof little;
    ASSERT_EQ(device->GetRemotePortInfo(PORT_INFO_LITTLE_ENDIAN, &type, &little, &size), GC_ERR_SUCCESS);
    EXPECT_EQ(little, 1);
}

TEST_F(UsbDevice, UnreadableOrFullTextRegisters) {
    // The failing range is half-open and spans 0x0000 to 0x01FF, which covers the vendor at
    // 0x0004, the model at 0x0044 and the serial number at 0x0144 in one entry.
    camera.failures[{0x0000, 0x0200}] = HAL_TIMEOUT;
    auto unreadable = Make();
    EXPECT_STREQ(unreadable->GetID(), "unknown");
    EXPECT_STREQ(unreadable->GetVendor(), "unknown");
    EXPECT_STREQ(unreadable->GetModel(), "unknown");
    EXPECT_STREQ(unreadable->GetDisplayName(), "unknown unknown");
    unreadable.reset();

    camera.failures.clear();
    const std::string full(64, 'V');  // fills the register: no terminator in the camera
    // The 64 bytes from 0x0004 end exactly where the model register starts at 0x0044. A reader
    // that looked for a terminator beyond its register would run on into the 'M' bytes, so the
    // exact comparison below catches it.
    camera.SetText(0x0004, full);
    camera.SetText(0x0044, std::string(64, 'M'));
    auto filled = Make();
    EXPECT_EQ(filled->GetVendor(), full);
    EXPECT_EQ(std::string(filled->GetModel()), std::string(64, 'M'));
}

TEST_F(UsbDevice, DriverNameByDriverKind) {
    struct Case {
        uint32_t kind;
        uint32_t status;
        const char* name;
    };
    // The fake knows a file version only for kind 8; for the other kinds its version query fails
    // and the name falls back to 0.0.0.0. Kind 3 has no driver file name, and when the kind itself
    // cannot be read the whole text becomes "unknown".
    for (const Case& c : {Case{8, HAL_OK, "KDXUSBCam3.sys : 2.3.10.0"}, Case{7, HAL_OK, "KDXUSBCam.sys : 0.0.0.0"},
                          Case{9, HAL_OK, "KDXXHCI.sys : 0.0.0.0"}, Case{3, HAL_OK, "none : 0.0.0.0"},
                          Case{8, HAL_FAILED, "unknown"}}) {
        camera.driverKind = c.kind;
        camera.speedStatus = c.status;
        // The device is a temporary, so its record is freed at the end of this statement, before
        // the next case changes the camera.
        EXPECT_STREQ(Make()->GetDriverName(), c.name) << c.kind;
    }
}

TEST_F(UsbDevice, OpenAndCloseKeepReadWriteAccessAndTheRegisterSpace) {
    auto device = Make();
    // The requested flag makes no difference here: even DEVICE_ACCESS_NONE opens with read and
    // write access. Going round three times also shows that a closed device can be opened again.
    for (const DEVICE_ACCESS_FLAGS flags : {DEVICE_ACCESS_READONLY, DEVICE_ACCESS_EXCLUSIVE, DEVICE_ACCESS_NONE}) {
        ASSERT_EQ(device->Open(flags), GC_ERR_SUCCESS);
        EXPECT_EQ(device->GetDeviceAccessStatus(), DEVICE_ACCESS_STATUS_READWRITE);
        uint32_t tlType = 0;
        size_t size = sizeof tlType;
        ASSERT_EQ(device->ReadPort(kDevRegDeviceType, &tlType, &size), GC_ERR_SUCCESS);
        EXPECT_EQ(tlType, 8u);  // U3V
        ASSERT_EQ(device->Close(), GC_ERR_SUCCESS);
        EXPECT_EQ(device->GetDeviceAccessStatus(), DEVICE_ACCESS_STATUS_READWRITE);
        size = sizeof tlType;
        // Closing takes the register space away although the access status stays at read and
        // write, so the status is no sign that ReadPort will work.
        EXPECT_NE(device->ReadPort(kDevRegDeviceType, &tlType, &size), GC_ERR_SUCCESS);
    }
}

TEST_F(UsbDevice, RemotePortMovesBytesThroughTheRegisterPath) {
    camera.SetLe32(0x0000, 0x00010001);
    auto device = Make();
    // Empties the log so that reads made while the device was set up are not counted with the
    // accesses below.
    hal.memoryCalls.clear();
    uint32_t value = 0;
    size_t size = sizeof value;
    ASSERT_EQ(device->ReadRemotePort(0, &value, &size), GC_ERR_SUCCESS);
    EXPECT_EQ(value, 0x00010001u);
    EXPECT_EQ(size, 4u);

    // Above the HAL's 16-bit count: several calls at ascending addresses, one result.
    std::vector<uint8_t> big(70000);
    // Neighbouring bytes differ, and the pattern does not repeat across the seam between the
    // pieces: byte 65535 is 250 and byte 65536 is 1. A second piece shifted by one byte would
    // therefore fail the comparison.
    for (size_t i = 0; i < big.size(); ++i) {
        big[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    hal.memoryCalls.clear();
    size = big.size();
    ASSERT_EQ(device->WriteRemotePort(0x100000, big.data(), &size), GC_ERR_SUCCESS);
    // 70000 bytes split into 65535, the largest 16-bit count, and the remaining 4465. The second
    // address has to advance by the bytes already moved, not by 65536.
    ASSERT_EQ(hal.memoryCalls.size(), 2u);
    EXPECT_EQ(hal.memoryCalls[0].address, 0x100000u);
    EXPECT_EQ(hal.memoryCalls[0].count, 65535u);
    EXPECT_EQ(hal.memoryCalls[1].address, 0x100000u + 65535u);
    EXPECT_EQ(hal.memoryCalls[1].count, 70000u - 65535u);
    std::vector<uint8_t> back(big.size(), 0);
    ASSERT_EQ(device->ReadRemotePort(0x100000, back.data(), &size), GC_ERR_SUCCESS);
    EXPECT_EQ(back, big);
    EXPECT_EQ(size, big.size());

    // A failing piece ends the access with its translated status; the size stays.
    camera.failures[{0x100000 + 65535, 0x100000 + 65536}] = HAL_TIMEOUT;
    // Only the first byte of the second piece is set to fail, so the first piece still succeeds.
    // The fake logs a call before it checks for failure, which is why two calls are expected.
    hal.memoryCalls.clear();
    EXPECT_EQ(device->ReadRemotePort(0x100000, back.data(), &size), GC_ERR_TIMEOUT);
    EXPECT_EQ(hal.memoryCalls.size(), 2u);
    EXPECT_EQ(size, big.size());
    camera.failures[{0x200, 0x204}] = HAL_DRIVER_IO_FAILED;
    size = 4;
    EXPECT_EQ(device->WriteRemotePort(0x200, &value, &size), GC_ERR_IO);
    // The range at 0x200 is still set to fail with an I/O error. Getting GC_ERR_INVALID_PARAMETER
    // instead shows that null pointers are refused before the HAL is asked.
    EXPECT_EQ(device->ReadRemotePort(0x200, nullptr, &size), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(device->ReadRemotePort(0x200, &value, nullptr), GC_ERR_INVALID_PARAMETER);
}

// ---- Manifest URLs ------------------------------------------------------------------------------

constexpr uint32_t kVersion123 = (1u << 24) | (2u << 16) | 3u;
// Packs an entry's info word: schema major from bit 24, schema minor from bit 16, file type from
// bit 10. Info(2, 3, 1) gives 0x02030400. Type 0 leads to the extension .xml and type 1 to .zip.
constexpr uint32_t Info(uint32_t schemaMajor, uint32_t schemaMinor, uint32_t type) {
    return (schemaMajor << 24) | (schemaMinor << 16) | (type << 10);
}

TEST_F(UsbDevice, ManifestEntryGivesUrlAndVersions) {
    // The two entries differ in every field, so a lookup that used the wrong index would show. The
    // second file address needs more than 32 bits, which proves that both halves of it are used.
    camera.SetManifest(0x10000, {{kVersion123, Info(1, 1, 0), 0x20000, 0x3fe5},
                                 {(4u << 24) | (5u << 16) | 6u, Info(2, 3, 1), 0x1234567890ull, 0xabcdef}});
    auto device = Make();
    uint32_t count = 0;
    ASSERT_EQ(device->GetRemoteNumPortURLs(&count), GC_ERR_SUCCESS);
    EXPECT_EQ(count, 2u);

    // Address and size are written in lower-case hexadecimal without a prefix. The text has 35
    // characters, so the size query below has to answer 36 with the terminator.
    const std::string url = "local:KDX_U3V_Camera.xml;20000;3fe5";
    size_t size = 0;
    ASSERT_EQ(device->GetRemotePortURL(nullptr, &size), GC_ERR_SUCCESS);
    EXPECT_EQ(size, 36u);
    char text[64];
    // The filler makes the zeroing visible: without it, the last byte could not show whether the
    // call had touched the space behind the URL.
    std::memset(text, 'x', sizeof text);
    size = sizeof text;
    ASSERT_EQ(device->GetRemotePortURL(text, &size), GC_ERR_SUCCESS);
    EXPECT_EQ(text, url);
    EXPECT_EQ(text[sizeof text - 1], 0);  // the whole given size is zeroed
    EXPECT_EQ(size, sizeof text);

    struct Case {
        uint32_t index;
        URL_INFO_CMD command;
        uint32_t value;
    };
    // The version word splits into major, minor and subminor, 1.2.3 for the first entry and 4.5.6
    // for the second. Command 9 is still answered with success, as an integer of value 0.
    for (const Case& c : {Case{0, URL_INFO_SCHEMA_VER_MAJOR, 1}, Case{0, URL_INFO_SCHEMA_VER_MINOR, 1},
                          Case{0, URL_INFO_FILE_VER_MAJOR, 1}, Case{0, URL_INFO_FILE_VER_MINOR, 2},
                          Case{0, URL_INFO_FILE_VER_SUBMINOR, 3}, Case{0, 9, 0}, Case{1, URL_INFO_SCHEMA_VER_MAJOR, 2},
                          Case{1, URL_INFO_SCHEMA_VER_MINOR, 3}, Case{1, URL_INFO_FILE_VER_MAJOR, 4},
                          Case{1, URL_INFO_FILE_VER_MINOR, 5}, Case{1, URL_INFO_FILE_VER_SUBMINOR, 6}}) {
        SCOPED_TRACE(std::to_string(c.index) + "/" + std::to_string(c.command));
        INFO_DATATYPE type = INFO_DATATYPE_UNKNOWN;
        // Starts as all ones so that the case expecting 0 passes only if the call really writes
        // the value.
        uint32_t value = 0xFFFFFFFF;
        // The size query has to raise this from 0 to 4, and the read that follows passes that
        // answer on as its buffer size.
        size = 0;
        ASSERT_EQ(device->GetRemotePortURLInfo(c.index, c.command, &type, nullptr, &size), GC_ERR_SUCCESS);
        EXPECT_EQ(size, 4u);
        EXPECT_EQ(type, INFO_DATATYPE_UNKNOWN);  // not written on a size query
        ASSERT_EQ(device->GetRemotePortURLInfo(c.index, c.command, &type, &value, &size), GC_ERR_SUCCESS);
        EXPECT_EQ(value, c.value);
        EXPECT_EQ(type, INFO_DATATYPE_INT32);
    }
    INFO_DATATYPE type = INFO_DATATYPE_UNKNOWN;
    size = sizeof text;
    ASSERT_EQ(device->GetRemotePortURLInfo(0, URL_INFO_URL, &type, text, &size), GC_ERR_SUCCESS);
    EXPECT_EQ(text, url);
    EXPECT_EQ(type, INFO_DATATYPE_STRING);
    size = sizeof text;
    ASSERT_EQ(device->GetRemotePortURLInfo(1, URL_INFO_URL, &type, text, &size), GC_ERR_SUCCESS);
    EXPECT_STREQ(text, "local:KDX_U3V_Camera.zip;1234567890;abcdef");
    // Index past the table.
    EXPECT_EQ(device->GetRemotePortURLInfo(2, URL_INFO_URL, &type, text, &size), GC_ERR_INVALID_PARAMETER);
}

TEST_F(UsbDevice, ManifestRefusals) {
    camera.SetManifest(0x10000, {{kVersion123, Info(1, 1, 2), 0x20000, 0x3fe5}});
    auto device = Make();
    char text[64];
    size_t size = sizeof text;
    ASSERT_EQ(device->GetRemotePortURL(text, &size), GC_ERR_SUCCESS);
    EXPECT_STREQ(text, "local:KDX_U3V_Camera;20000;3fe5");  // an unknown file type has no extension

    // One short of the terminator: refused, nothing written.
    std::memset(text, 'x', sizeof text);
    // strlen leaves out the terminator: 31 bytes are offered where 32 are needed. This is the
    // largest buffer that still has to be refused.
    size = std::strlen("local:KDX_U3V_Camera;20000;3fe5");
    EXPECT_EQ(device->GetRemotePortURL(text, &size), GC_ERR_INVALID_BUFFER);
    EXPECT_EQ(text[0], 'x');
    EXPECT_EQ(device->GetRemotePortURL(text, nullptr), GC_ERR_INVALID_PARAMETER);
    INFO_DATATYPE type;
    EXPECT_EQ(device->GetRemotePortURLInfo(0, URL_INFO_URL, nullptr, text, &size), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(device->GetRemotePortURLInfo(0, URL_INFO_URL, &type, text, nullptr), GC_ERR_INVALID_PARAMETER);
    uint32_t value = 0;
    // Version numbers are four bytes, so a two-byte buffer is refused instead of receiving a
    // shortened number.
    size = 2;
    EXPECT_EQ(device->GetRemotePortURLInfo(0, URL_INFO_FILE_VER_MAJOR, &type, &value, &size), GC_ERR_INVALID_BUFFER);

    // An empty table: no first URL, and zero URLs.
    camera.SetLe64(0x10000, 0);
    // The table's count is now 0 while the entry behind it is unchanged, so the refusal must come
    // from the count. Clearing the list makes the error found below belong to this call.
    ClearLastError();
    size = sizeof text;
    EXPECT_EQ(device->GetRemotePortURL(text, &size), GC_ERR_INVALID_PARAMETER);
    ASSERT_FALSE(GetLastErrors().empty());
    EXPECT_EQ(GetLastErrors().back().GetMessage(), "Error accessing HAL ReadRemoteManifest");
    // Starts at a value other than 0 so that the zero below must have been written by the call.
    uint32_t count = 7;
    ASSERT_EQ(device->GetRemoteNumPortURLs(&count), GC_ERR_SUCCESS);
    EXPECT_EQ(count, 0u);

    // An unreadable table address gives the read's translated status.
    camera.failures[{0x01D0, 0x01D8}] = HAL_TIMEOUT;
    // SetManifest puts the table's address at 0x01D0, so this read fails before any entry is
    // looked at. The URL and the count both depend on it and give the same status.
    EXPECT_EQ(device->GetRemotePortURL(text, &size), GC_ERR_TIMEOUT);
    EXPECT_EQ(device->GetRemoteNumPortURLs(&count), GC_ERR_TIMEOUT);
    EXPECT_EQ(GetLastErrors().back().GetMessage(), "Error accessing HAL GetManifestTableAddress");
}

// ---- Events -------------------------------------------------------------------------------------

std::vector<uint8_t> EventPacket(uint16_t id, std::vector<uint8_t> data) {
    // Builds a 24-byte head followed by the data. The data length is little-endian at bytes 8 and
    // 9, the event ID at bytes 14 and 15. For ID 0x9abc with three data bytes, byte 8 is 3, byte
    // 14 is 0xbc, byte 15 is 0x9a, and the packet is 27 bytes long.
    std::vector<uint8_t> packet(12, 0);
    packet[8] = static_cast<uint8_t>(data.size());
    packet[9] = static_cast<uint8_t>(data.size() >> 8);
    packet.resize(24, 0);
    packet[14] = static_cast<uint8_t>(id);
    packet[15] = static_cast<uint8_t>(id >> 8);
    packet.insert(packet.begin() + 12 + 12, data.begin(), data.end());
    return packet;
}

TEST_F(UsbDevice, EventChannelThroughTheDeviceEventFunctions) {
    auto device = Make();
    EVENT_HANDLE event = nullptr;
    ASSERT_EQ(device->RegisterEvent(EVENT_REMOTE_DEVICE, &event), GC_ERR_SUCCESS);
    // A device holds one registration per event type; the second attempt is refused while the
    // first stays usable for the calls below.
    EXPECT_EQ(device->RegisterEvent(EVENT_REMOTE_DEVICE, &event), GC_ERR_RESOURCE_IN_USE);

    uint8_t buffer[64] = {};
    size_t size = sizeof buffer;
    // The fake's queue is empty, so its wait reports a timeout at once. The zero timeout has to
    // reach the HAL unchanged.
    EXPECT_EQ(device->DeviceEventGetData(buffer, &size, 0), GC_ERR_TIMEOUT);
    EXPECT_EQ(hal.lastWaitTimeout, 0u);

    hal.events.push_back(EventPacket(0x9abc, {0x11, 0x22, 0x33}));
    size = 8;  // smaller than the event: refused, the event stays
    EXPECT_EQ(device->DeviceEventGetData(buffer, &size, 500), GC_ERR_INVALID_BUFFER);
    size = sizeof buffer;
    ASSERT_EQ(device->DeviceEventGetData(buffer, &size, 500), GC_ERR_SUCCESS);
    // 24 bytes of head and 3 of data. On success the size shrinks from the buffer's 64 to the
    // bytes delivered, and the parsing calls below need that figure.
    EXPECT_EQ(size, 27u);
    uint64_t id = 0;
    ASSERT_EQ(device->GetDeviceEventId(buffer, size, &id), GC_ERR_SUCCESS);
    EXPECT_EQ(id, 0x9abcu);
    void* data = nullptr;
    size_t dataSize = 0;
    ASSERT_EQ(device->GetDeviceEventMsg(buffer, size, &data, &dataSize), GC_ERR_SUCCESS);
    // The result points into the caller's buffer, 12 bytes from its start, with nothing copied, so
    // the buffer has to outlive any use of it.
    EXPECT_EQ(data, buffer + 12);
    EXPECT_EQ(dataSize, 3u);
    // 20 bytes do not hold the full 24-byte head, so no ID is taken from them.
    EXPECT_EQ(device->GetDeviceEventId(buffer, 20, &id), GC_ERR_INVALID_PARAMETER);
    // A null buffer is refused without an entry in the error list; clearing it first is what makes
    // the empty list below mean something.
    ClearLastError();
    EXPECT_EQ(device->GetDeviceEventId(nullptr, size, &id), GC_ERR_INVALID_PARAMETER);
    EXPECT_TRUE(GetLastErrors().empty());
    size_t maxSize = 0;
    ASSERT_EQ(device->HalEventMaxSize(&maxSize), GC_ERR_SUCCESS);
    EXPECT_EQ(maxSize, 256u);
    EXPECT_EQ(device->DeviceEventKill(), GC_ERR_SUCCESS);
    EXPECT_EQ(device->DeviceEventFlush(), GC_ERR_SUCCESS);

    ASSERT_EQ(device->UnregisterEvent(EVENT_REMOTE_DEVICE), GC_ERR_SUCCESS);
    EXPECT_EQ(hal.eventRecords.size(), 0u);
    // Without a registration the hooks do not reach the HAL.
    size = sizeof buffer;
    // The status alone would not tell whether the module or the HAL refused the wait. The emptied
    // call log shows that the request stopped in the module.
    hal.eventCalls.clear();
    EXPECT_EQ(device->HalEventWait(buffer, &size, 0), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(device->HalEventMaxSize(&maxSize), GC_ERR_INVALID_PARAMETER);
    EXPECT_TRUE(hal.eventCalls.empty());
}

TEST_F(UsbDevice, DestroyingADeviceEndsItsEventChannelAndFreesTheRecordOnce) {
    auto device = Make();
    EVENT_HANDLE event = nullptr;
    ASSERT_EQ(device->RegisterEvent(EVENT_REMOTE_DEVICE, &event), GC_ERR_SUCCESS);
    device.reset();
    EXPECT_EQ(hal.eventRecords.size(), 0u);  // the HAL's event thread is gone with the device
    // The fake counts a record only when it was live at the time of the call, so a second free
    // would not raise this number.
    EXPECT_EQ(hal.freedCameras, 1);

    // A stream handle that outlives its device keeps the shared record until the stream goes.
    device = Make();
    uint32_t streams = 0;
    device->GetNumDataStreams(&streams);
    DS_HANDLE handle = nullptr;
    ASSERT_EQ(device->OpenDataStream("0", &handle), GC_ERR_SUCCESS);
    device.reset();
    // Still 1 from the first device: the open stream shares ownership of the second record, so
    // destroying the device must not free it.
    EXPECT_EQ(hal.freedCameras, 1);
    // The handle still leads to its module after the device is gone. The cast gives an empty
    // pointer for a module of another type, hence the assertion before the stream is used.
    const std::shared_ptr<DataStream> stream = std::dynamic_pointer_cast<DataStream>(FindHandle(handle)->module);
    ASSERT_TRUE(stream);
    uint64_t blockSize = 0;
    size_t size = sizeof blockSize;
    EXPECT_EQ(stream->ReadPort(0x4018, &blockSize, &size), GC_ERR_SUCCESS);  // the record is still there
    EXPECT_EQ(blockSize, 0x100000u);
    // The local pointer keeps the stream alive until the body ends. The shared record is released
    // then, still before TearDown counts what is left.
    stream->Close();
    DeleteHandle(handle);
}

// ---- Maker's protocol and basic devices --------------------------------------------------------

TEST_F(UsbDevice, MakerProtocolIdentityAndQuadletPort) {
    // This protocol takes its identity from the HAL's device information, not from the text
    // registers filled in SetUp. The serial number arrives as an integer and becomes the decimal
    // ID text.
    camera.serial = 12345678;
    camera.vendor = "V";
    camera.model = "M";
    auto device = Make<DeviceKdxUsb>();
    EXPECT_STREQ(device->GetID(), "12345678");
    EXPECT_STREQ(device->GetVendor(), "V");
    EXPECT_STREQ(device->GetModel(), "M");
    EXPECT_STREQ(device->GetTLType(), "Custom");
    EXPECT_STREQ(device->GetDisplayName(), "KDX Protocol Usb3 Camera");
    EXPECT_EQ(device->GetIsU3V(), 0);
    // A new record starts out marked as USB3 Vision, so a zero here shows that making the device
    // switched the mark off in the HAL.
    EXPECT_EQ(hal.lastSetFlag, 0u);
    EXPECT_EQ(device->GetDeviceAccessStatus(), DEVICE_ACCESS_STATUS_READWRITE);

    // Quadlets are keyed by byte address, so consecutive ones lie 4 apart.
    camera.quadlets[0xFFFF00000830ull] = 0x01020304;
    camera.quadlets[0xFFFF00000834ull] = 0x0A0B0C0D;
    struct Case {
        uint64_t address;
        size_t size;
        uint64_t halAddress;
        uint32_t quadlets;
    };
    // The HAL takes a 48-bit address, so the top 16 bits 0xABCD of the second case are dropped.
    // Its 8 bytes become a count of 2, since this path counts quadlets, not bytes.
    for (const Case& c : {Case{0xFFFF00000830ull, 4, 0xFFFF00000830ull, 1},
                          Case{0xABCDFFFF00000830ull, 8, 0xFFFF00000830ull, 2}}) {
        hal.memoryCalls.clear();
        // The last word is a guard that has to survive both reads. The middle one stays 0 when a
        // single quadlet is read, which shows that no more is written than was asked for.
        uint32_t words[3] = {0, 0, 0xDEADBEEF};
        size_t size = c.size;
        ASSERT_EQ(device->ReadRemotePort(c.address, words, &size), GC_ERR_SUCCESS);
        ASSERT_EQ(hal.memoryCalls.size(), 1u);
        EXPECT_FALSE(hal.memoryCalls[0].u3v);
        EXPECT_EQ(hal.memoryCalls[0].address, c.halAddress);
        EXPECT_EQ(hal.memoryCalls[0].count, c.quadlets);
        EXPECT_EQ(words[0], 0x01020304u);
        EXPECT_EQ(words[1], c.quadlets == 2 ? 0x0A0B0C0Du : 0u);
        EXPECT_EQ(words[2], 0xDEADBEEFu);
        EXPECT_EQ(size, c.size);
    }
    const uint32_t value = 0x55667788;
    size_t size = 4;
    ASSERT_EQ(device->WriteRemotePort(0x840, &value, &size), GC_ERR_SUCCESS);
    EXPECT_EQ(camera.quadlets[0x840], value);
    size = 6;
    EXPECT_EQ(device->ReadRemotePort(0x840, nullptr, &size), GC_ERR_INVALID_PARAMETER);
    uint32_t words[2] = {};
    EXPECT_EQ(device->ReadRemotePort(0x840, words, &size), GC_ERR_INVALID_PARAMETER);  // not whole quadlets
    camera.failures[{0x840, 0x844}] = HAL_DRIVER_IO_FAILED;
    size = 4;
    EXPECT_EQ(device->ReadRemotePort(0x840, words, &size), GC_ERR_IO);

    EVENT_HANDLE event = nullptr;
    ClearLastError();
    EXPECT_EQ(device->RegisterEvent(EVENT_REMOTE_DEVICE, &event), GC_ERR_NOT_IMPLEMENTED);
    const std::vector<ErrorData> errors = GetLastErrors();
    // The refusal is recorded first and the caller's context second, so the list runs from the
    // cause outwards and its last entry is the general one.
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0].GetMessage(), "Error function has not been implemented.");
    EXPECT_EQ(errors[1].GetMessage(), "Error registering HAL event");
}

TEST_F(UsbDevice, MakerProtocolWithoutConfigurationIsUnknown) {
    camera.deviceInfoStatus = HAL_DRIVER_IO_FAILED;
    auto device = Make<DeviceKdxUsb>();
    EXPECT_STREQ(device->GetID(), "unknown");
    EXPECT_STREQ(device->GetVendor(), "unknown");
    EXPECT_STREQ(device->GetModel(), "unknown");
}

TEST_F(UsbDevice, BasicDeviceIsListedAndRefusesEverything) {
    auto device = Make<DeviceUsbBasic>();
    EXPECT_STREQ(device->GetID(), "USB\\VID_1E4E&PID_0101\\00D3A5F1");
    EXPECT_STREQ(device->GetDisplayName(), "DISPLAYNAME_INCOMPATIBLE_DRIVER");
    EXPECT_STREQ(device->GetTLType(), "Custom");
    EXPECT_STREQ(device->GetVendor(), "unknown");
    EXPECT_EQ(device->GetIsDriverCompatible(), 0);
    EXPECT_EQ(device->GetIsU3V(), 0);
    EXPECT_EQ(device->GetDeviceAccessStatus(), DEVICE_ACCESS_STATUS_NOACCESS);
    // Opening succeeds and lifts the status from no access to read and write, yet the port and
    // event calls below are still refused without reaching the HAL.
    ASSERT_EQ(device->Open(DEVICE_ACCESS_CONTROL), GC_ERR_SUCCESS);
    EXPECT_EQ(device->GetDeviceAccessStatus(), DEVICE_ACCESS_STATUS_READWRITE);
    hal.memoryCalls.clear();
    uint32_t value = 0;
    size_t size = 4;
    EXPECT_EQ(device->ReadRemotePort(0, &value, &size), GC_ERR_NOT_IMPLEMENTED);
    EXPECT_EQ(device->WriteRemotePort(0, &value, &size), GC_ERR_NOT_IMPLEMENTED);
    EXPECT_TRUE(hal.memoryCalls.empty());
    EVENT_HANDLE event = nullptr;
    EXPECT_EQ(device->RegisterEvent(EVENT_REMOTE_DEVICE, &event), GC_ERR_NOT_IMPLEMENTED);
    EXPECT_TRUE(hal.eventCalls.empty());
    ASSERT_EQ(device->Close(), GC_ERR_SUCCESS);
}

// ---- The device register space -----------------------------------------------------------------

TEST_F(UsbDevice, RegisterSpaceReadsLiveRegistersAndKeepsItsSettings) {
    camera.SetText(0x00C4, "1.4.2");
    camera.SetText(0x0184, "line-3 left");
    // The link speed is reached in two steps: 0x01D8 holds the address 0x30000 of a second
    // register map, and the speed lies 0x40 into it. A failure of the first step is tried further
    // down.
    camera.SetLe64(0x01D8, 0x30000);
    camera.SetLe32(0x30040, 0x8);  // super speed
    auto device = Make();
    ASSERT_EQ(device->Open(DEVICE_ACCESS_CONTROL), GC_ERR_SUCCESS);
    EXPECT_EQ(Text(*device, 16384), "USB\\VID_1E4E&PID_0101\\00D3A5F1");
    EXPECT_EQ(Text(*device, 8200), "1.4.2");
    EXPECT_EQ(Text(*device, 8328), "line-3 left");
    uint32_t speed = 0;
    size_t size = sizeof speed;
    ASSERT_EQ(device->ReadPort(16896, &speed, &size), GC_ERR_SUCCESS);
    EXPECT_EQ(speed, 8u);
    bool8_t u3v = 0;
    size = 1;
    ASSERT_EQ(device->ReadPort(17132, &u3v, &size), GC_ERR_SUCCESS);
    EXPECT_EQ(u3v, 1);
    char small[8];
    size = sizeof small;  // shorter than the instance ID
    EXPECT_EQ(device->ReadPort(16384, small, &size), GC_ERR_INVALID_PARAMETER);

    // An unreadable bootstrap map address.
    camera.failures[{0x01D8, 0x01E0}] = HAL_TIMEOUT;
    size = sizeof speed;
    // The same register was readable a moment ago, so the failure shows that the speed is fetched
    // afresh on each read instead of being remembered.
    EXPECT_EQ(device->ReadPort(16896, &speed, &size), GC_ERR_TIMEOUT);
    EXPECT_EQ(GetLastErrors().back().GetMessage(), "Error reading from remote port for DeviceLinkSpeed");

    // Saved settings: the low four bytes of an 8-byte write; texts up to their zero.
    const uint64_t written = 0x1234567800000005ull;
    // All 8 bytes are accepted, but the upper half 0x12345678 is dropped, so the 8-byte read after
    // reopening gives 5.
    size = sizeof written;
    ASSERT_EQ(device->WritePort(16488, &written, &size), GC_ERR_SUCCESS);
    size = 2;
    EXPECT_EQ(device->WritePort(16502, &written, &size), GC_ERR_INVALID_PARAMETER);
    const char text[] = "alpha\0beta";
    // The size is 11: five letters, a zero, four letters and the closing zero. Storing stops at
    // the first zero, so "beta" does not come back.
    size = sizeof text;
    ASSERT_EQ(device->WritePort(16516, text, &size), GC_ERR_SUCCESS);
    ASSERT_EQ(device->Close(), GC_ERR_SUCCESS);  // saves the archive
    ASSERT_EQ(device->Open(DEVICE_ACCESS_CONTROL), GC_ERR_SUCCESS);
    uint64_t stored = 0;
    size = sizeof stored;
    ASSERT_EQ(device->ReadPort(16488, &stored, &size), GC_ERR_SUCCESS);
    EXPECT_EQ(stored, 5u);
    EXPECT_EQ(size, 8u);
    EXPECT_EQ(Text(*device, 16516), "alpha");
    // Nothing has been written to this register yet, so this is its initial text.
    EXPECT_EQ(Text(*device, 16530), "Input.xml");

    // Texts written to the full length their registers declare (no terminator) read back at it.
    const std::string full0(14, 'a'), full1(110, 'b');
    // 16516 plus 14 is 16530, so the first text ends right where the second register begins.
    // Writing both to their full length would show either one spilling into the other.
    for (const auto& full : {std::make_pair(uint64_t{16516}, full0), std::make_pair(uint64_t{16530}, full1)}) {
        size = full.second.size();
        ASSERT_EQ(device->WritePort(full.first, full.second.data(), &size), GC_ERR_SUCCESS);
    }
    ASSERT_EQ(device->Close(), GC_ERR_SUCCESS);
    ASSERT_EQ(device->Open(DEVICE_ACCESS_CONTROL), GC_ERR_SUCCESS);
    for (const auto& full : {std::make_pair(uint64_t{16516}, full0), std::make_pair(uint64_t{16530}, full1)}) {
        // The buffer has exactly the register's length and no room for a terminator, so the read
        // has to succeed without asking for one more byte.
        std::string read(full.second.size(), '\0');
        size = read.size();
        EXPECT_EQ(device->ReadPort(full.first, &read[0], &size), GC_ERR_SUCCESS) << full.first;
        EXPECT_EQ(read, full.second);
    }
    ASSERT_EQ(device->Close(), GC_ERR_SUCCESS);

    // The maker's protocol answers type "Custom" and no USB3 Vision flag.
    auto kdx = Make<DeviceKdxUsb>();
    ASSERT_EQ(kdx->Open(DEVICE_ACCESS_CONTROL), GC_ERR_SUCCESS);
    uint32_t tlType = 0;
    size = sizeof tlType;
    ASSERT_EQ(kdx->ReadPort(kDevRegDeviceType, &tlType, &size), GC_ERR_SUCCESS);
    EXPECT_EQ(tlType, 1u);
    // The flag still holds 1 from the earlier read, so the 0 expected below has to be written by
    // this device.
    size = 1;
    ASSERT_EQ(kdx->ReadPort(17132, &u3v, &size), GC_ERR_SUCCESS);
    EXPECT_EQ(u3v, 0);
    ASSERT_EQ(kdx->Close(), GC_ERR_SUCCESS);
}

}  // namespace
