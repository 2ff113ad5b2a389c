// The GigE device module over a fake camera access: identity and streams from the camera record,
// the capability record, open and close with the control channel privilege, the remote port's
// register and memory paths, URLs and manifest table, and the event hooks.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <cstring>

#include "appdata.h"
#include "fakecamera.h"
#include "gentl/include/TessarineGenTL.h"
#include "gentl/src/gentl/errordata.h"
#include "gentl/src/gentl/handles.h"
#include "tests/unit/front/capture.h"

using namespace GenTL;
using devtest::FakeCamera;
using devtest::MakeCamera;
using devtest::MakeDevice;
using devtest::RecordScript;
using devtest::LastMessage;

namespace {

class GevDevice : public ::testing::Test {
protected:
    // The library is closed first, with its result ignored, so that one left open by an earlier
    // test cannot make GCInitLib fail. The script is reset before the camera is made, so no
    // answers changed by a previous test carry over.
    void SetUp() override {
        GCCloseLib();
        ASSERT_EQ(GCInitLib(), GC_ERR_SUCCESS);
        devtest::FreshProductFolder();
        RecordScript::Get().Reset();
        camera = MakeCamera();
    }
    void TearDown() override { GCCloseLib(); }

    // Shared with the devices, so a test can still read the counters, such as frees, after the
    // device itself has been destroyed.
    std::shared_ptr<FakeCamera> camera;
};

// Turns a failed query into the text "<failed>", so a comparison with the expected text fails and
// shows the reason. The longest text asked for here is 32 + 1 + 32 characters and a terminator,
// well within 256.
std::string Info(Device& device, DEVICE_INFO_CMD cmd) {
    char text[256] = {};
    size_t size = sizeof text;
    INFO_DATATYPE type = 0;
    return device.GetInfo(cmd, &type, text, &size) == 0 ? std::string(text) : std::string("<failed>");
}

// Starts from 99, a count that no test expects, so a call that reports success without writing its
// output is noticed.
uint32_t StreamCount(Device& device) {
    uint32_t count = 99;
    EXPECT_EQ(device.GetNumDataStreams(&count), 0);
    return count;
}

TEST_F(GevDevice, ConstructionTakesIdentityAddressesAndStreamsFromTheCamera) {
    auto device = MakeDevice(camera);
    EXPECT_EQ(Info(*device, DEVICE_INFO_ID), "40123");
    EXPECT_EQ(Info(*device, DEVICE_INFO_VENDOR), "Quillory");
    EXPECT_EQ(Info(*device, DEVICE_INFO_MODEL), "QX-1");
    EXPECT_EQ(Info(*device, DEVICE_INFO_TLTYPE), "GEV");
    EXPECT_EQ(Info(*device, DEVICE_INFO_DISPLAYNAME), "Quillory QX-1");
    EXPECT_STREQ(device->GetDriverName(), "KdxLwf.sys : 2.5.17.300");
    EXPECT_EQ(device->GetDeviceAccessStatus(), DEVICE_ACCESS_STATUS_READWRITE) << "nobody holds the CCP";
    EXPECT_EQ(device->GetIPAddress(), 0xC0A80A21u);
    EXPECT_EQ(device->GetSubnetMask(), 0xFFFFFF00u);
    EXPECT_EQ(device->GetGateway(), 0xC0A80A01u);
    // The six bytes are split unevenly: the first two are in the high word, the remaining four in
    // the low word.
    EXPECT_EQ(device->GetMACAddressHigh(), 0x0A1Bu);
    EXPECT_EQ(device->GetMACAddressLow(), 0x2C3D4E5Fu);
    EXPECT_EQ(device->GetControlPort(), 4202u) << "the port number, converted from the wire";
    EXPECT_EQ(device->GetPacketSize(), 576u);
    EXPECT_TRUE(device->GetCapabilityFlag());
    EXPECT_EQ(device->GetCapabilities().manifestTable, kGevCapabilityPresent);
    EXPECT_EQ(device->GetCapabilities().event, kGevCapabilityPresent);
    EXPECT_EQ(device->GetCapabilities().packetResend, kGevCapabilityAbsent);
    EXPECT_TRUE(device->GetIsDriverCompatible());
    EXPECT_FALSE(device->GetIsWrongSubnet());
    EXPECT_EQ(RecordScript::Get().streamsCreated, (std::vector<uint32_t>{0, 1}));
    // Stream IDs are the stream's index as decimal text, so index 1 gives "1" and four bytes leave
    // room for the terminator.
    char id[4];
    size_t size = sizeof id;
    ASSERT_EQ(device->GetDataStreamID(1, id, &size), 0);
    EXPECT_STREQ(id, "1");

    // Byte order of the remote port follows bit 31 of the device mode register.
    auto endianness = [](Device& d) {
        // Both flags start at 0 and are returned as two digits, big endian first. "10" is big
        // endian, "01" little endian, and "00" means that neither query gave a yes. The size is
        // set again before the second call because the first may have changed it.
        bool8_t big = 0, little = 0;
        size_t s = 1;
        INFO_DATATYPE t = 0;
        d.GetRemotePortInfo(PORT_INFO_BIG_ENDIAN, &t, &big, &s);
        s = 1;
        d.GetRemotePortInfo(PORT_INFO_LITTLE_ENDIAN, &t, &little, &s);
        return std::to_string(big) + std::to_string(little);
    };
    EXPECT_EQ(endianness(*device), "10");
    // Every bit except bit 31 is set, so the answer can turn to little endian only if bit 31 alone
    // decides. A new device is made for each register state.
    camera->SetWord(0x0004, 0x7FFFFFFF);
    EXPECT_EQ(endianness(*MakeDevice(camera)), "01");
    camera->Fail(0x0004);
    EXPECT_EQ(endianness(*MakeDevice(camera)), "00") << "unknown when the register cannot be read";
}

// The texts are fixed-width fields of the discovery acknowledge, which need not end in a zero
// byte. The cases cover one-character texts, texts that fill their fields, and an acknowledge
// whose status reports failure.
TEST_F(GevDevice, IdentityTextsFromShortFullAndMissingAcknowledges) {
    struct Case {
        std::string vendor, model, serial;
        uint32_t ackStatus;
        std::string id, display;
    };
    // In a GigE Vision acknowledge the manufacturer and model names have 32 bytes and the serial
    // number 16, so these strings leave no room for a terminator. A reader that relied on one
    // would run on into the next field.
    const std::string full32(32, 'V');
    const std::string full16(16, '9');
    const Case cases[] = {
        {"A", "B", "1", 0, "1", "A B"},
        {full32, full32, full16, 0, full16, full32 + " " + full32},
        {"Quillory", "QX-1", "40123", 1, "unknown", "unknown unknown"},
    };
    for (const Case& c : cases) {
        RecordScript::Get().Reset();
        HALDiscoveryAck& ack = RecordScript::Get().ack;
        // The fields are zeroed because memcpy below adds no terminator. Without this, writing "A"
        // over the default "Quillory" would leave "Auillory".
        std::memset(ack.manufacturerName, 0, sizeof ack.manufacturerName);
        std::memset(ack.modelName, 0, sizeof ack.modelName);
        std::memset(ack.serialNumber, 0, sizeof ack.serialNumber);
        std::memcpy(ack.manufacturerName, c.vendor.data(), c.vendor.size());
        std::memcpy(ack.modelName, c.model.data(), c.model.size());
        std::memcpy(ack.serialNumber, c.serial.data(), c.serial.size());
        // In the last case the fields hold good texts but the status is 1. The status wins: the
        // expected identity is "unknown", not what the buffer happens to contain.
        RecordScript::Get().ackStatus = c.ackStatus;
        auto device = MakeDevice(camera);
        EXPECT_EQ(Info(*device, DEVICE_INFO_ID), c.id);
        EXPECT_EQ(Info(*device, DEVICE_INFO_DISPLAYNAME), c.display);
        // A failed acknowledge gives zero addresses too, so nothing from the unread record is
        // shown as real.
        if (c.ackStatus != 0) {
            EXPECT_EQ(device->GetIPAddress(), 0u);
            EXPECT_EQ(device->GetMACAddressLow(), 0u);
        }
    }
}

TEST_F(GevDevice, DriverNameByFilterDriverKind) {
    struct Case {
        uint32_t kind, kindStatus, versionStatus;
        std::string name;
    };
    const Case cases[] = {
        {13, 0, 0, "KdxLwf.sys : 2.5.17.300"},
        {11, 0, 0, "KDXGigE.sys : 2.5.17.300"},
        {11, 0, 1, "KDXGigE.sys : 0.0.0.0"},
        {10, 0, 0, "none : 0.0.0.0"},
        {13, 1, 0, "unknown"},
    };
    for (const Case& c : cases) {
        RecordScript::Get().Reset();
        RecordScript::Get().driverKind = c.kind;
        RecordScript::Get().driverKindStatus = c.kindStatus;
        RecordScript::Get().versionStatus = c.versionStatus;
        // The temporary device lives until the end of the whole statement, so the text it returns
        // is still valid during the comparison.
        EXPECT_EQ(MakeDevice(camera)->GetDriverName(), c.name) << c.kind;
    }
}

TEST_F(GevDevice, StreamChannelCountIsBoundedAndFailuresGiveOneStream) {
    fronttest::LogCapture log;
    struct Case {
        uint32_t count, status, streams;
    };
    // Each row is count, status and expected streams. 512 is the largest count accepted; 513 and
    // 0xFFFFFFFF are out of range and fall back to one stream, as does a failed query, whose 5 is
    // ignored. Zero is a valid answer and stays zero.
    const Case cases[] = {{1, 0, 1}, {3, 0, 3}, {0, 0, 0}, {512, 0, 512}, {513, 0, 1}, {0xFFFFFFFF, 0, 1}, {5, 2, 1}};
    for (const Case& c : cases) {
        RecordScript::Get().Reset();
        RecordScript::Get().streamCount = c.count;
        RecordScript::Get().streamCountStatus = c.status;
        // Error record and log are emptied for every row, so a message left by the previous row
        // cannot satisfy the checks below.
        ClearLastError();
        log.Take();
        auto device = MakeDevice(camera);
        EXPECT_EQ(StreamCount(*device), c.streams) << c.count;
        const std::vector<std::string> lines = log.Messages(700);
        const auto has = [&lines](const std::string& text) {
            return std::find(lines.begin(), lines.end(), text) != lines.end();
        };
        if (c.status != 0) {
            EXPECT_TRUE(has("Error retrieving number of streams"));
        }
        // With no stream there is no valid ID either, so even "0", the first ID of an ordinary
        // device, must be refused on opening.
        if (c.count == 0 && c.status == 0) {
            EXPECT_TRUE(has("The camera has no stream channel."));
            DS_HANDLE stream = nullptr;
            EXPECT_EQ(device->OpenDataStream("0", &stream), GC_ERR_INVALID_ID);
        }
        // A count out of range also leaves an error record that names the count received, unlike
        // the log lines checked above.
        if (c.count > DeviceGev::kMaxStreamChannels) {
            EXPECT_EQ(LastMessage(), "Invalid parameter. Number of stream channels = " + std::to_string(c.count) +
                                         " Expected value  < 513.");
        }
    }
}

TEST_F(GevDevice, FailedCameraReadsLeaveStatusCapabilitiesAndByteOrderUnknown) {
    // Both registers fail before construction, because the device reads them while it is being
    // built. The construction itself must still succeed.
    camera->Fail(0x0A00);
    camera->Fail(0x0934);
    auto device = MakeDevice(camera);
    EXPECT_EQ(device->GetDeviceAccessStatus(), DEVICE_ACCESS_STATUS_UNKNOWN);
    EXPECT_EQ(device->GetCapabilities().manifestTable, kGevCapabilityUnread);
    EXPECT_FALSE(device->GetCapabilityFlag());
    // A record never read counts as having a manifest table.
    uint32_t urls = 0;
    // The manifest path is refused only for a capability known to be absent. An unread one lets
    // the call go on to the table, which here answers with two entries.
    EXPECT_EQ(device->GetRemoteNumPortURLs(&urls), 0);
    EXPECT_EQ(urls, 2u);

    camera->failing.clear();
    // The register can be read again, but a value other than 0 gives the same unknown status as a
    // failed read, since another application may hold the privilege.
    camera->SetWord(0x0A00, 2);
    EXPECT_EQ(MakeDevice(camera)->GetDeviceAccessStatus(), DEVICE_ACCESS_STATUS_UNKNOWN) << "held by someone";
}

// Needs no library or camera, as decoding works on a plain word; hence TEST rather than the
// fixture.
TEST(GevCapabilities, DecodesEachBitFromTheLeastSignificantEnd) {
    // Lists the fields in the same order as the bit table below, so entry n of one belongs to
    // entry n of the other. A new field has to be added to both at the same position.
    auto fields = [](const GevCapabilities& r) {
        return std::vector<uint32_t>{r.userDefinedName, r.serialNumber, r.heartbeatDisable, r.linkSpeed,
                                     r.ccpApplicationPort, r.manifestTable, r.testData, r.discoveryAckDelay,
                                     r.writableDiscoveryAckDelay, r.extendedStatusCodes,
                                     r.primaryApplicationSwitchover, r.standardBit24, r.pendingAck, r.eventData,
                                     r.event, r.packetResend, r.writeMem, r.concatenation};
    };
    // Positions count from the least significant bit, while the GigE Vision standard numbers bits
    // from the most significant. That is why standardBit24 is at 31 - 24 = 7.
    const uint32_t bits[18] = {31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 7, 5, 4, 3, 2, 1, 0};
    EXPECT_EQ(fields(GevCapabilities()), std::vector<uint32_t>(18, kGevCapabilityUnread));
    // Sets one bit at a time and compares the complete record, so a bit decoded into a second
    // field fails as surely as one that is missed. Field 5, manifestTable, is tried with 1 << 26.
    for (int field = 0; field < 18; ++field) {
        GevCapabilities record;
        std::vector<uint32_t> expected(18, kGevCapabilityAbsent);
        expected[field] = kGevCapabilityPresent;
        EXPECT_EQ(fields(DecodeGevCapabilities(record, 1u << bits[field])), expected) << "bit " << bits[field];
    }
    // One record goes through both decodes: fields found present in the first must come out absent
    // in the second. The second word is bit 6 together with 0x1FFF00, which is bits 8 to 20.
    GevCapabilities record;
    EXPECT_EQ(fields(DecodeGevCapabilities(record, 0xFFFFFFFF)), std::vector<uint32_t>(18, kGevCapabilityPresent));
    // Bits 6 and 8 to 20 are not kept.
    EXPECT_EQ(fields(DecodeGevCapabilities(record, (1u << 6) | 0x1FFF00u)),
              std::vector<uint32_t>(18, kGevCapabilityAbsent));
}

// The basic device takes its identity from the record alone, so it can describe a camera without
// reading a register. What would need a read stays at a default: no access, zero packet size and
// port, unread capabilities.
TEST_F(GevDevice, BasicDeviceShowsIdentityOnlyWithoutCameraTraffic) {
    auto device = std::make_shared<DeviceGevBasic>(0x1234, camera, RecordScript::Record());
    EXPECT_EQ(Info(*device, DEVICE_INFO_ID), "40123");
    EXPECT_EQ(Info(*device, DEVICE_INFO_DISPLAYNAME), "Quillory QX-1");
    EXPECT_STREQ(device->GetDriverName(), "KdxLwf.sys : 2.5.17.300");
    EXPECT_EQ(device->GetDeviceAccessStatus(), DEVICE_ACCESS_STATUS_NOACCESS);
    EXPECT_FALSE(device->GetIsDriverCompatible());
    // One stream is the default here; the full device built from the same script has two.
    EXPECT_EQ(StreamCount(*device), 1u);
    EXPECT_EQ(device->GetPacketSize(), 0u);
    EXPECT_EQ(device->GetControlPort(), 0u);
    EXPECT_EQ(device->GetCapabilities().manifestTable, kGevCapabilityUnread);
    // The streamed text is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(camera->calls.empty()) << camera->calls.front();

    // Released once, by the basic device's destructor, with its own message on failure.
    camera->freeResult = GC_ERR_INVALID_HANDLE;
    ClearLastError();
    // The test holds the only reference, so the destructor runs here and its error record is
    // available on the next lines.
    device.reset();
    EXPECT_EQ(camera->frees, 1);
    // Has to be an ASSERT: calling back() on an empty list below would be undefined.
    ASSERT_FALSE(GetLastErrors().empty());
    EXPECT_EQ(GetLastErrors().back().GetMessage(), "Error releasing device.");
    EXPECT_EQ(GetLastErrors().back().GetFile(), "devicegevbasic");
}

TEST_F(GevDevice, DestructionFreesTheCameraOnce) {
    camera->freeResult = GC_ERR_INVALID_HANDLE;
    // The temporary is the only owner, so reset destroys the device at once. One call is counted
    // although that call reports an error, so a failed release is recorded and not tried again.
    MakeDevice(camera).reset();
    EXPECT_EQ(camera->frees, 1);
    EXPECT_EQ(LastMessage(), "Error releasing GEV device");
}

// One row of the open and close table. Expected writes and reads are kept separately, because an
// open may look at the control register without changing it.
struct OpenCase {
    const char* name;
    DEVICE_ACCESS_FLAGS flags;
    // Content of the control register before the device is built: 0 is free, 2 is held with
    // control access.
    uint32_t ccpBefore;
    // The first two are states set on the device, and they refuse an open that asks for access.
    // The third makes the register itself fail.
    bool updater, wrongSubnet, refuseWrite;
    int32_t result;
    std::vector<uint32_t> ccpWrites;      // words written to 0x0A00 by Open
    size_t ccpReads;                      // reads of 0x0A00 by Open
    DEVICE_ACCESS_STATUS status;          // after a successful open
    bool heartbeat;
    std::vector<uint32_t> ccpWritesClose; // words written to 0x0A00 by Close
    std::string message;                  // newest record of a refused open ("" for none)
};

TEST_F(GevDevice, OpenAndCloseTakeAndGiveBackThePrivilegeByFlags) {
    // Control writes 2 and exclusive writes 1; both give back with 0. Read-only writes nothing
    // while control is held, but on a free camera it writes 0 and reads a second time. Updater
    // mode and a wrong subnet let only DEVICE_ACCESS_NONE through, and refuse the rest before
    // touching the register.
    const OpenCase cases[] = {
        {"control", DEVICE_ACCESS_CONTROL, 0, false, false, false, 0, {2}, 1, DEVICE_ACCESS_STATUS_READWRITE, true,
         {0}, ""},
        {"exclusive", DEVICE_ACCESS_EXCLUSIVE, 0, false, false, false, 0, {1}, 1, DEVICE_ACCESS_STATUS_READWRITE,
         true, {0}, ""},
        {"read-only, control held", DEVICE_ACCESS_READONLY, 2, false, false, false, 0, {}, 1,
         DEVICE_ACCESS_STATUS_READONLY, true, {}, ""},
        {"read-only, free", DEVICE_ACCESS_READONLY, 0, false, false, false, 0, {0}, 2, DEVICE_ACCESS_STATUS_READONLY,
         true, {}, ""},
        {"none, updater", DEVICE_ACCESS_NONE, 0, true, false, false, 0, {}, 0, DEVICE_ACCESS_STATUS_NOACCESS, false,
         {}, ""},
        {"none, wrong subnet", DEVICE_ACCESS_NONE, 0, false, true, false, 0, {}, 0, DEVICE_ACCESS_STATUS_NOACCESS,
         false, {}, ""},
        {"control, updater", DEVICE_ACCESS_CONTROL, 0, true, false, false, GC_ERR_ACCESS_DENIED, {}, 0,
         DEVICE_ACCESS_STATUS_READWRITE, false, {},
         "Unable to acquire read/write access when device is in updater mode."},
        {"read-only, wrong subnet", DEVICE_ACCESS_READONLY, 0, false, true, false, GC_ERR_ACCESS_DENIED, {}, 0,
         DEVICE_ACCESS_STATUS_READWRITE, false, {},
         "Unable to acquire read/write access when device is on the wrong subnet."},
        {"exclusive refused", DEVICE_ACCESS_EXCLUSIVE, 0, false, false, true, GC_ERR_ACCESS_DENIED, {}, 1,
         DEVICE_ACCESS_STATUS_READWRITE, false, {0}, ""},
    };
    for (const OpenCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The camera's heartbeat and timeout lists only grow, so each row gets its own camera and
        // the expected counts stay those of a single open.
        camera = MakeCamera();
        camera->SetWord(0x0A00, c.ccpBefore);
        auto device = MakeDevice(camera);
        device->SetIsUpdaterMode(c.updater);
        device->SetIsWrongSubnet(c.wrongSubnet);
        // Done after construction, so that the device first reads a free register and starts as
        // READWRITE. Failing it earlier would start it as UNKNOWN and spoil the check that a
        // refused open keeps the status.
        if (c.refuseWrite) {
            camera->Fail(0x0A00);
        }
        // Construction reads the control register too; clearing the call log leaves just the reads
        // made by Open.
        camera->calls.clear();
        ClearLastError();
        EXPECT_EQ(device->Open(c.flags), c.result);
        EXPECT_EQ(camera->WordsWritten(0x0A00), c.ccpWrites);
        EXPECT_EQ(camera->CallsTo("ReadRegSwapped 0xa00"), c.ccpReads);
        // Each entry is one request to the camera, so the expected list is a single true or
        // nothing at all.
        EXPECT_EQ(camera->heartbeat, c.heartbeat ? std::vector<bool>{true} : std::vector<bool>{});
        PORT_HANDLE port = nullptr;
        device->GetPort(&port);
        if (c.result != 0) {
            EXPECT_EQ(port, nullptr) << "a refused open leaves no remote port";
            EXPECT_EQ(device->GetDeviceAccessStatus(), DEVICE_ACCESS_STATUS_READWRITE) << "the status stays";
            EXPECT_EQ(LastMessage(), c.message);
            // Close gets a working register again, so that a word it sends can show up in the
            // write log. For the refused exclusive open that word is 0; the opens refused by mode
            // or subnet send none.
            camera->failing.clear();
            camera->writes.clear();
            EXPECT_EQ(device->Close(), 0);
            EXPECT_EQ(camera->WordsWritten(0x0A00), c.ccpWritesClose) << "a privilege written is given back";
            continue;
        }
        EXPECT_NE(port, nullptr);
        EXPECT_EQ(device->GetDeviceAccessStatus(), c.status);
        // The open applied the saved control-channel settings.
        ASSERT_EQ(camera->timeouts.size(), 1u);
        EXPECT_EQ(camera->timeouts[0], std::make_pair(100000u, 3u));
        size_t size = 4;
        uint32_t value = 0;
        // ReadPort addresses the device module's own registers, not the camera's. They are there
        // only between Open and Close, after which the same read gives GC_ERR_NOT_IMPLEMENTED.
        EXPECT_EQ(device->ReadPort(16384, &value, &size), 0) << "the register space exists while open";
        camera->writes.clear();
        EXPECT_EQ(device->Close(), 0);
        EXPECT_EQ(camera->WordsWritten(0x0A00), c.ccpWritesClose);
        EXPECT_EQ(device->ReadPort(16384, &value, &size), GC_ERR_NOT_IMPLEMENTED) << "and only while open";
        // port still holds the pointer from before closing, so the null found now was written by
        // GetPort.
        device->GetPort(&port);
        EXPECT_EQ(port, nullptr);
        EXPECT_EQ(camera->heartbeat.size(), c.heartbeat ? 1u : 0u) << "closing leaves the heartbeat alone";
    }
}

TEST_F(GevDevice, OpenSurvivesHeartbeatAndTimeoutFailuresAndCloseSurvivesAFailedRelease) {
    fronttest::LogCapture log;
    // Heartbeat and timeout are set up after access is gained, and a failure of either is only
    // logged: the open still returns 0.
    camera->heartbeatResult = GC_ERR_ERROR;
    camera->timeoutResult = GC_ERR_ERROR;
    auto device = MakeDevice(camera);
    log.Take();
    ASSERT_EQ(device->Open(DEVICE_ACCESS_CONTROL), 0);
    const std::vector<std::string> lines = log.Messages(700);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Failed to start heartbeat thread."), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Failed to set async timeout."), lines.end());

    // The release write now fails. Close records the error but returns 0 and drops the remote port
    // all the same, so the caller is not left with a half-open device.
    camera->Fail(0x0A00);
    ClearLastError();
    EXPECT_EQ(device->Close(), 0);
    EXPECT_EQ(LastMessage(), "Error accessing device register");
    PORT_HANDLE port = nullptr;
    device->GetPort(&port);
    EXPECT_EQ(port, nullptr);

    // A second open of an open device is refused and changes nothing on the camera.
    camera->failing.clear();
    // Opening again succeeds, so the failed release did not leave the device counted as open.
    ASSERT_EQ(device->Open(DEVICE_ACCESS_CONTROL), 0);
    camera->writes.clear();
    EXPECT_EQ(device->Open(DEVICE_ACCESS_EXCLUSIVE), GC_ERR_RESOURCE_IN_USE);
    EXPECT_TRUE(camera->writes.empty());
    EXPECT_EQ(device->Close(), 0);
}

// The access status can be changed on an open device, and the change goes to the control register:
// READWRITE writes 2 and READONLY writes 0. The stored status follows only when the write
// succeeds.
TEST_F(GevDevice, SetDeviceAccessStatusChangesThePrivilege) {
    auto device = MakeDevice(camera);
    ASSERT_EQ(device->Open(DEVICE_ACCESS_CONTROL), 0);
    camera->writes.clear();
    EXPECT_EQ(device->SetDeviceAccessStatus(DEVICE_ACCESS_STATUS_NOACCESS), 0);
    EXPECT_TRUE(camera->writes.empty()) << "status 3 sends nothing";
    EXPECT_EQ(device->GetDeviceAccessStatus(), DEVICE_ACCESS_STATUS_NOACCESS);
    EXPECT_EQ(device->SetDeviceAccessStatus(DEVICE_ACCESS_STATUS_READWRITE), 0);
    EXPECT_EQ(camera->WordsWritten(0x0A00), std::vector<uint32_t>{2});
    EXPECT_EQ(device->SetDeviceAccessStatus(DEVICE_ACCESS_STATUS_READONLY), 0);
    // The write log was not cleared in between, so the list shows both words in the order they
    // were sent.
    EXPECT_EQ(camera->WordsWritten(0x0A00), (std::vector<uint32_t>{2, 0}));
    camera->Fail(0x0A00);
    EXPECT_EQ(device->SetDeviceAccessStatus(DEVICE_ACCESS_STATUS_READWRITE), GC_ERR_ACCESS_DENIED);
    EXPECT_EQ(LastMessage(), "Error accessing device status");
    // The refused change leaves the status of the last successful one.
    EXPECT_EQ(device->GetDeviceAccessStatus(), DEVICE_ACCESS_STATUS_READONLY);
    camera->failing.clear();
    EXPECT_EQ(device->Close(), 0);
    EXPECT_EQ(camera->WordsWritten(0x0A00).back(), 0u) << "the privilege taken is given back";
}

// A device list update makes a second module of a camera while the first is open; both reach the
// camera through one control channel, so the camera cannot refuse the second. Control belongs to
// one module at a time, and no module writes the privilege of the other.
TEST_F(GevDevice, OneModuleOfACameraHoldsItsControlAtATime) {
    auto first = MakeDevice(camera);
    // Both modules are given the same camera object, which is what lets one find out that the
    // other has control.
    auto second = std::make_shared<DeviceGev>(0x5678, camera, RecordScript::Record());
    ASSERT_EQ(first->Open(DEVICE_ACCESS_CONTROL), 0);
    // Removes the word written by the first open. The log then stays untouched until the check
    // after the second module closes, so it covers the refused opens, the read-only open, both
    // status changes and the close.
    camera->writes.clear();
    for (const DEVICE_ACCESS_FLAGS flags : {DEVICE_ACCESS_CONTROL, DEVICE_ACCESS_EXCLUSIVE}) {
        SCOPED_TRACE(flags);
        ClearLastError();
        EXPECT_EQ(second->Open(flags), GC_ERR_ACCESS_DENIED);
        EXPECT_EQ(LastMessage(),
                  "Unable to acquire access: the device is open with control access through another device module.");
        PORT_HANDLE port = nullptr;
        second->GetPort(&port);
        EXPECT_EQ(port, nullptr);
    }
    // Read-only beside the control holder writes nothing; neither may its access status.
    ASSERT_EQ(second->Open(DEVICE_ACCESS_READONLY), 0);
    EXPECT_EQ(second->SetDeviceAccessStatus(DEVICE_ACCESS_STATUS_READWRITE), GC_ERR_ACCESS_DENIED);
    EXPECT_EQ(second->SetDeviceAccessStatus(DEVICE_ACCESS_STATUS_READONLY), GC_ERR_ACCESS_DENIED);
    EXPECT_EQ(second->Close(), 0);
    EXPECT_TRUE(camera->WordsWritten(0x0A00).empty()) << "the first module keeps its privilege";

    // Given back by the first, control can be taken by the second; and the first's is refused.
    EXPECT_EQ(first->Close(), 0);
    EXPECT_EQ(camera->WordsWritten(0x0A00), std::vector<uint32_t>{0});
    // Exclusive is stricter than control: a read-only open was accepted beside a control holder,
    // but is refused beside this one.
    ASSERT_EQ(second->Open(DEVICE_ACCESS_EXCLUSIVE), 0);
    EXPECT_EQ(first->Open(DEVICE_ACCESS_READONLY), GC_ERR_ACCESS_DENIED) << "its release would free the camera";
    EXPECT_EQ(second->Close(), 0);
    // A release written as access status 2 gives the claim back with the camera's privilege, and
    // the releasing module's close then leaves the new holder's privilege alone.
    ASSERT_EQ(first->Open(DEVICE_ACCESS_CONTROL), 0);
    ASSERT_EQ(first->SetDeviceAccessStatus(DEVICE_ACCESS_STATUS_READONLY), 0);
    // Clears the 0 written by the status change. What follows should add just the 2 of the second
    // open, so a further 0 from the first module's close would show at once.
    camera->writes.clear();
    ASSERT_EQ(second->Open(DEVICE_ACCESS_CONTROL), 0);
    EXPECT_EQ(first->Close(), 0);
    EXPECT_EQ(camera->WordsWritten(0x0A00), std::vector<uint32_t>{2}) << "only the second's control";
    EXPECT_EQ(first->Open(DEVICE_ACCESS_CONTROL), GC_ERR_ACCESS_DENIED);
    EXPECT_EQ(second->Close(), 0);
    // A release the camera refused keeps the claim: the camera still holds the privilege.
    ASSERT_EQ(first->Open(DEVICE_ACCESS_CONTROL), 0);
    camera->Fail(0x0A00);
    // The claim is dropped only after the camera has accepted the release. Dropping it here would
    // let the second module believe control was free while the register still held the privilege.
    EXPECT_EQ(first->SetDeviceAccessStatus(DEVICE_ACCESS_STATUS_READONLY), GC_ERR_ACCESS_DENIED);
    camera->failing.clear();
    EXPECT_EQ(second->Open(DEVICE_ACCESS_CONTROL), GC_ERR_ACCESS_DENIED);
    EXPECT_EQ(first->Close(), 0);
    // A module that goes away gives its claim back with it.
    ASSERT_EQ(first->Open(DEVICE_ACCESS_CONTROL), 0);
    first->Close();
    // The second module is closed at this point: a claim can be taken through the access status
    // without Open. Destroying the module then has to return it, since no Close will.
    ASSERT_EQ(second->SetDeviceAccessStatus(DEVICE_ACCESS_STATUS_READWRITE), 0);
    second.reset();
    EXPECT_EQ(first->Open(DEVICE_ACCESS_CONTROL), 0);
    EXPECT_EQ(first->Close(), 0);
}

// Transfers of exactly 4 or 8 bytes use the register commands and other sizes use the memory
// commands. Both count in 32-bit words, so a size that is no multiple of four is rounded up for
// the camera and cut back for the caller.
TEST_F(GevDevice, RemotePortChoosesRegisterOrMemoryBySizeAndMovesWireBytes) {
    auto device = MakeDevice(camera);
    camera->SetWord(0x1000, 0x11223344);
    camera->SetWord(0x1004, 0x55667788);
    camera->SetWord(0x1008, 0x99AABBCC);
    struct Case {
        size_t size;
        std::string call;
    };
    // 6 and 1 bytes become 2 and 1 words. 12 and 16 are whole words, but too long for the register
    // path, so they go to memory as well.
    const Case cases[] = {{4, "ReadRegBlock 0x1000 1"}, {8, "ReadRegBlock 0x1000 2"}, {6, "ReadMem 0x1000 2"},
                          {12, "ReadMem 0x1000 3"},     {1, "ReadMem 0x1000 1"},      {16, "ReadMem 0x1000 4"}};
    for (const Case& c : cases) {
        // 20 bytes hold the largest case: one byte of offset, 16 of data and the guard byte at
        // index 17. For the 6-byte read the camera delivers 8 bytes, and the guard shows that the
        // last two are not passed on.
        uint8_t buffer[20];
        std::memset(buffer, 0xEE, sizeof buffer);
        size_t size = c.size;
        camera->calls.clear();
        // One byte in, so that the register path cannot rely on an aligned buffer.
        ASSERT_EQ(device->ReadRemotePort(0x1000, buffer + 1, &size), 0) << c.size;
        EXPECT_EQ(camera->calls, std::vector<std::string>{c.call});
        EXPECT_EQ(size, c.size);
        // Compared with the camera's memory byte for byte: remote port data is handed over in wire
        // order, without swapping to the host's.
        EXPECT_EQ(0, std::memcmp(buffer + 1, &camera->memory[0x1000], c.size)) << c.size;
        EXPECT_EQ(buffer[1 + c.size], 0xEE) << "nothing past the size";
    }

    const uint8_t six[6] = {1, 2, 3, 4, 5, 6};
    size_t size = sizeof six;
    camera->calls.clear();
    ASSERT_EQ(device->WriteRemotePort(0x2000, six, &size), 0);
    EXPECT_EQ(camera->calls, std::vector<std::string>{"WriteMem 0x2000 2"});
    // The six bytes are padded with two zeros to fill the second word, so a write of odd length
    // also overwrites the bytes up to the next word boundary.
    EXPECT_EQ(camera->writes.back().second, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 0, 0}));
    size = 4;
    camera->calls.clear();
    // Starts at the second byte, so the source is not relied on to be aligned; the bytes 2, 3, 4,
    // 5 must arrive in that order.
    ASSERT_EQ(device->WriteRemotePort(0x2000, six + 1, &size), 0);
    EXPECT_EQ(camera->calls, std::vector<std::string>{"WriteRegBlock 0x2000 1"});
    EXPECT_EQ(camera->writes.back().second, (std::vector<uint8_t>{2, 3, 4, 5}));
    size = 12;
    uint8_t twelve[12] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2};
    ASSERT_EQ(device->WriteRemotePort(0x3000, twelve, &size), 0);
    EXPECT_EQ(camera->writes.back().second, std::vector<uint8_t>(twelve, twelve + 12));
    // The address goes on as its low 32 bits.
    size = 4;
    camera->calls.clear();
    uint32_t word = 0;
    // 0x100001000 has bit 32 set; without it the address is 0x1000, where the register was filled
    // above.
    ASSERT_EQ(device->ReadRemotePort(0x100001000ull, &word, &size), 0);
    EXPECT_EQ(camera->calls, std::vector<std::string>{"ReadRegBlock 0x1000 1"});
}

TEST_F(GevDevice, RemotePortFailuresAndRefusals) {
    auto device = MakeDevice(camera);
    camera->Fail(0x1000);
    uint8_t buffer[16];
    struct Case {
        bool write;
        size_t size;
        std::string message;  // "" for no record
    };
    // All four paths return GC_ERR_IO, but a failed register read leaves no error record while the
    // other three do. The 4 and 8 byte rows take the register path, the 6 byte rows the memory
    // path.
    const Case cases[] = {
        {false, 8, ""},
        {false, 6, "Error reading from remote port memory"},
        {true, 4, "Error writing to remote port register"},
        {true, 6, "Error writing to remote port memory"},
    };
    for (const Case& c : cases) {
        // A fresh size for each row, because a failed transfer sets it to 0 to say that nothing
        // was moved.
        size_t size = c.size;
        ClearLastError();
        const int32_t result =
            c.write ? device->WriteRemotePort(0x1000, buffer, &size) : device->ReadRemotePort(0x1000, buffer, &size);
        EXPECT_EQ(result, GC_ERR_IO) << c.size;
        EXPECT_EQ(size, 0u);
        EXPECT_EQ(LastMessage(), c.message);
    }

    // Arguments that no path can serve are refused before the camera is asked.
    camera->calls.clear();
    size_t size = 4;
    EXPECT_EQ(device->ReadRemotePort(0, buffer, nullptr), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(device->ReadRemotePort(0, nullptr, &size), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(device->WriteRemotePort(0, buffer, nullptr), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(device->WriteRemotePort(0, nullptr, &size), GC_ERR_INVALID_PARAMETER);
    size = 0;
    EXPECT_EQ(device->ReadRemotePort(0, buffer, &size), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(device->WriteRemotePort(0, buffer, &size), GC_ERR_INVALID_PARAMETER);
    // 2 to the power 33 does not fit in 32 bits, and its low 32 bits are zero. The full value has
    // to be checked before it is narrowed.
    size = size_t{1} << 33;
    EXPECT_EQ(device->ReadRemotePort(0, buffer, &size), GC_ERR_INVALID_PARAMETER);
    EXPECT_TRUE(camera->calls.empty());
}

TEST_F(GevDevice, RemoteUrlsComeFromTheUrlRegistersAndTheManifestTable) {
    auto device = MakeDevice(camera);
    const std::string first = "Local:qx1.xml;10000;2A3F";
    char url[600];
    // Filled with a known character, so the refused call below can be shown to have left the
    // buffer alone.
    std::memset(url, 'x', sizeof url);
    size_t size = 0;
    // A null buffer asks for the size needed, which includes the terminator: 24 characters give
    // 25. Offering 24 is therefore one byte short and is refused.
    EXPECT_EQ(device->GetRemotePortURL(nullptr, &size), 0);
    EXPECT_EQ(size, first.size() + 1);
    size = first.size();
    EXPECT_EQ(device->GetRemotePortURL(url, &size), GC_ERR_INVALID_BUFFER);
    EXPECT_EQ(url[0], 'x');
    size = sizeof url;
    EXPECT_EQ(device->GetRemotePortURL(url, &size), 0);
    EXPECT_EQ(std::string(url), first);
    EXPECT_EQ(size, first.size() + 1);
    EXPECT_EQ(device->GetRemotePortURL(url, nullptr), GC_ERR_INVALID_PARAMETER);

    // A register holding 512 characters without a terminator gives all 512.
    camera->SetText(0x0200, std::string(512, 'u'));
    size = sizeof url;
    EXPECT_EQ(device->GetRemotePortURL(url, &size), 0);
    EXPECT_EQ(size, 513u);
    // 0x0300 lies in the middle of the 512 bytes that start at 0x0200. A URL is given whole or not
    // at all, so one failed part fails the call.
    camera->Fail(0x0300);
    EXPECT_EQ(device->GetRemotePortURL(url, &size), GC_ERR_IO);
    EXPECT_EQ(LastMessage(), "Error reading remote port URL");
    camera->failing.clear();

    uint32_t count = 0;
    EXPECT_EQ(device->GetRemoteNumPortURLs(&count), 0);
    EXPECT_EQ(count, 2u) << "the low six bits of the header";
    EXPECT_EQ(device->GetRemoteNumPortURLs(nullptr), GC_ERR_INVALID_PARAMETER);
    // The header is read when the count is asked for, not kept from construction, so a failure set
    // now still reaches the caller.
    camera->Fail(0x9004);
    EXPECT_EQ(device->GetRemoteNumPortURLs(&count), GC_ERR_IO);
    camera->failing.clear();

    struct InfoCase {
        uint32_t index;
        URL_INFO_CMD cmd;
        int32_t result;
        int32_t value;
    };
    // Entry 0 has file version 5.6.7 and schema version 1.2; entry 1 has different numbers, so an
    // index that is ignored would show. Command 9 is not a known one and must fail.
    const InfoCase infos[] = {
        {0, URL_INFO_FILE_VER_MAJOR, 0, 5},   {0, URL_INFO_FILE_VER_MINOR, 0, 6},
        {0, URL_INFO_FILE_VER_SUBMINOR, 0, 7}, {0, URL_INFO_SCHEMA_VER_MAJOR, 0, 1},
        {0, URL_INFO_SCHEMA_VER_MINOR, 0, 2}, {1, URL_INFO_FILE_VER_MAJOR, 0, 15},
        {1, URL_INFO_SCHEMA_VER_MAJOR, 0, 0}, {0, 9, GC_ERR_INVALID_PARAMETER, 0},
    };
    for (const InfoCase& c : infos) {
        // Starts at -1, which no row expects, so an output left unwritten does not pass as a
        // result.
        int32_t value = -1;
        INFO_DATATYPE type = 0;
        size = sizeof value;
        EXPECT_EQ(device->GetRemotePortURLInfo(c.index, c.cmd, &type, &value, &size), c.result) << c.cmd;
        if (c.result == 0) {
            EXPECT_EQ(value, c.value) << c.index << "/" << c.cmd;
            EXPECT_EQ(type, INFO_DATATYPE_INT32);
        } else {
            EXPECT_EQ(LastMessage(), "Error reading remote manifest info");
        }
    }
    // A query for the size alone does not look at the command: even the unknown 9 gives 4 bytes.
    // The type keeps its marker -7, since no value was read.
    INFO_DATATYPE type = -7;
    size = 0;
    EXPECT_EQ(device->GetRemotePortURLInfo(0, 9, &type, nullptr, &size), 0);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(type, -7);
    int32_t value = 0;
    // Two bytes cannot hold the 32-bit value, so the call is refused rather than cut short.
    size = 2;
    EXPECT_EQ(device->GetRemotePortURLInfo(0, URL_INFO_FILE_VER_MAJOR, &type, &value, &size),
              GC_ERR_INVALID_PARAMETER);

    // The URL itself by index: only the two URL registers.
    camera->SetText(0x0200, first + std::string(600 - first.size() - 100, '\0'));
    size = sizeof url;
    EXPECT_EQ(device->GetRemotePortURLInfo(1, URL_INFO_URL, &type, url, &size), 0);
    EXPECT_EQ(std::string(url), "http://example.invalid/qx1.xml");
    EXPECT_EQ(type, INFO_DATATYPE_STRING);
    // Differs from GetRemotePortURL, which sets the size to the length of the text with its
    // terminator.
    EXPECT_EQ(size, sizeof url) << "the caller's size stays";
    size = 5;
    EXPECT_EQ(device->GetRemotePortURLInfo(0, URL_INFO_URL, &type, url, &size), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(device->GetRemotePortURLInfo(2, URL_INFO_URL, &type, url, &size), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(LastMessage(), "Error reading remote port URL");
    EXPECT_EQ(device->GetRemotePortURLInfo(0, URL_INFO_URL, nullptr, url, &size), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(device->GetRemotePortURLInfo(0, URL_INFO_URL, &type, url, nullptr), GC_ERR_INVALID_PARAMETER);

    // Without the manifest bit neither the count nor the manifest fields are offered.
    camera->SetWord(0x0934, 1u << 28);
    auto plain = MakeDevice(camera);
    EXPECT_EQ(plain->GetRemoteNumPortURLs(&count), GC_ERR_NOT_AVAILABLE);
    EXPECT_EQ(LastMessage(), "Unsupported URL");
    size = 4;
    EXPECT_EQ(plain->GetRemotePortURLInfo(0, URL_INFO_FILE_VER_MAJOR, &type, &value, &size), GC_ERR_NOT_AVAILABLE);
    EXPECT_EQ(LastMessage(), "Unsupported URL format");
    size = sizeof url;
    // The URL registers do not depend on the manifest table, so this query still works on the same
    // device.
    EXPECT_EQ(plain->GetRemotePortURLInfo(0, URL_INFO_URL, &type, url, &size), 0);
}

// Opens the device behind a device handle, as IFOpenDevice leaves it, and registers its event.
void OpenAndRegister(const std::shared_ptr<DeviceGev>& device, void** handle, EVENT_HANDLE* event) {
    // An ASSERT here leaves only this helper. The callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE, so that a test does not go on with null handles.
    ASSERT_EQ(device->Open(DEVICE_ACCESS_CONTROL), 0);
    auto* h = CreateHandle<DeviceHandle>();
    // The handle holds a shared reference of its own. The device therefore lives on until DevClose
    // has run and the test has let go of its pointer as well.
    h->module = device;
    *handle = h;
    ASSERT_EQ(GCRegisterEvent(h, EVENT_REMOTE_DEVICE, event), 0);
}

TEST_F(GevDevice, EventHooksReachTheCameraAndDestructionEndsARegistration) {
    auto device = MakeDevice(camera);
    void* handle = nullptr;
    EVENT_HANDLE event = nullptr;
    ASSERT_NO_FATAL_FAILURE(OpenAndRegister(device, &handle, &event));
    EXPECT_EQ(camera->eventRegistrations, 1);

    // A message-channel event: 8 bytes of GVCP header were removed by the HAL; id 0x9001.
    uint8_t data[24] = {0, 0, 0x90, 0x01};
    camera->pendingEvent.assign(reinterpret_cast<const char*>(data), sizeof data);
    uint8_t received[576];
    size_t size = sizeof received;
    ASSERT_EQ(EventGetData(event, received, &size, 250), 0);
    EXPECT_EQ(size, sizeof data);
    // The consumer's timeout is handed on to the camera's wait unchanged.
    EXPECT_EQ(camera->lastWaitTimeout, 250u);
    uint64_t id = 0;
    INFO_DATATYPE type = 0;
    size_t idSize = sizeof id;
    ASSERT_EQ(EventGetDataInfo(event, received, size, EVENT_DATA_NUMID, &type, &id, &idSize), 0);
    EXPECT_EQ(id, 0x9001u);
    idSize = sizeof id;
    EXPECT_EQ(EventGetDataInfo(event, received, 8, EVENT_DATA_NUMID, &type, &id, &idSize), GC_ERR_INVALID_PARAMETER)
        << "an event shorter than its header";
    uint64_t pointer = 0;
    size_t pointerSize = sizeof pointer;
    ASSERT_EQ(EventGetDataInfo(event, received, size, EVENT_DATA_VALUE, &type, &pointer, &pointerSize), 0);
    // The value is returned as an address inside the caller's own buffer, not as a copy, so it is
    // valid only as long as that buffer. It points at the start, header included.
    EXPECT_EQ(pointer, reinterpret_cast<uintptr_t>(received));
    void* message = nullptr;
    size_t messageSize = 0;
    // The hooks are also called directly here, to show that they refuse a null buffer themselves
    // and do not depend on the C functions to do it.
    EXPECT_EQ(device->GetDeviceEventMsg(nullptr, 4, &message, &messageSize), GC_ERR_INVALID_PARAMETER);
    EXPECT_EQ(device->GetDeviceEventId(nullptr, 16, &id), GC_ERR_INVALID_PARAMETER);
    uint64_t max = 0;
    size = sizeof max;
    ASSERT_EQ(EventGetInfo(event, EVENT_SIZE_MAX, &type, &max, &size), 0);
    EXPECT_EQ(max, 576u);

    // The device goes away with the event registered: the camera's event channel is stopped, the
    // consumer's event handle is refused from then on and the camera is freed once.
    EXPECT_EQ(DevClose(handle), 0);
    // The last reference goes here, after the handle's. The destructor has to end the registration
    // as well as free the camera, since the event was not unregistered by the consumer.
    device.reset();
    EXPECT_EQ(camera->eventUnregistrations, 1);
    EXPECT_EQ(camera->frees, 1);
    size = sizeof received;
    EXPECT_EQ(EventGetData(event, received, &size, 0), GC_ERR_INVALID_HANDLE);
}

// The device can be destroyed on the thread that is still returning from a wait. If that
// destruction needs the event's lock while the wait holds it, the thread blocks itself; this test
// turns such a hang into a failure.
TEST_F(GevDevice, AWaitHoldingTheLastReferenceEndsTheRegistrationWhenItReturns) {
    auto device = MakeDevice(camera);
    void* handle = nullptr;
    EVENT_HANDLE event = nullptr;
    ASSERT_NO_FATAL_FAILURE(OpenAndRegister(device, &handle, &event));
    camera->blockWaits = true;
    // The event handle is captured by value, and the wait runs on a thread of its own, so this
    // thread is free to drop the other references.
    auto waiter = std::async(std::launch::async, [event] {
        uint8_t data[576];
        size_t size = sizeof data;
        return EventGetData(event, data, &size, 5000);
    });
    // Continues only once the call is inside the camera's wait and so holds its reference.
    // Dropping the others earlier could destroy the device before the wait began, and a different
    // path would be tested.
    while (!camera->inWait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Closed and let go of everywhere else: the waiting call holds the device alone.
    ASSERT_EQ(DevClose(handle), 0);
    device.reset();
    // The wait is let go only after both other references are gone, so the last one is dropped on
    // the waiting thread and the destructor runs there.
    camera->releaseWaits = true;
    // Ten seconds is twice the 5000 ms given to the wait, so a slow machine is not taken for a
    // deadlock.
    if (waiter.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "the wait never returned: the device's destruction blocked on the event's lock";
        // The destructor of a future from std::async waits for its thread. Returning from the test
        // with that thread blocked would hang the whole run, so the process is ended instead.
        std::abort();
    }
    // No event was pending, so the wait ends with an ordinary timeout even though the device
    // disappears as the call returns. Once get() has returned, the counters below are final.
    EXPECT_EQ(waiter.get(), GC_ERR_TIMEOUT);
    EXPECT_EQ(camera->eventUnregistrations, 1);
    EXPECT_EQ(camera->frees, 1);
    uint8_t data[576];
    size_t size = sizeof data;
    EXPECT_EQ(EventGetData(event, data, &size, 0), GC_ERR_INVALID_HANDLE);
}

}  // namespace
