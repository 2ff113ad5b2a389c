// The USB3 Vision control channel: memory transactions, the register-map caches, the device
// identity, and every way an acknowledge can go wrong.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include <unistd.h>

#include <cstdio>

#include "hal/include/HalByteOrder.h"
#include "hal/include/HalUtilities.h"
#include "hal/src/usbcameramutex.h"
#include "platform/ConfigStore.h"
#include "tests/sim/u3v/u3vfixture.h"
#include "tests/unit/front/capture.h"

namespace {

using tess::u3vsim::AckStep;
using Kind = tess::u3vsim::AckStep::Kind;
using u3vtest::U3VFixture;

class U3VControl : public U3VFixture {};

TEST_F(U3VControl, WriteThenReadBackAdvancesTheRequestId)
{
    const std::vector<uint8_t> data = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA};
    record_->requestId = 0xFFFF;  // wraps
    ASSERT_EQ(U3VWriteMem(record_.get(), 0x8000, data.data(), static_cast<uint32_t>(data.size())), HAL_OK);
    EXPECT_EQ(camera_->Memory(0x8000, 10), data);
    EXPECT_EQ(camera_->GetStats().lastRequestId, 0xFFFF);
    EXPECT_EQ(record_->requestId, 0);

    std::vector<uint8_t> back(10, 0);
    ASSERT_EQ(U3VReadMem(record_.get(), 0x8000, back.data(), 10), HAL_OK);
    EXPECT_EQ(back, data);
    EXPECT_EQ(camera_->GetStats().lastRequestId, 0);
    EXPECT_EQ(record_->requestId, 1);
    EXPECT_EQ(sim_.devices.OpenHandles(), 0u);  // every transaction closes its handle
}

TEST_F(U3VControl, MapAddressesAreReadOnceAndCached)
{
    uint64_t sbrm = 0;
    uint32_t sirm = 0;
    uint64_t eirm = 0;
    ASSERT_EQ(U3VGetSbrmAddress(record_.get(), &sbrm), HAL_OK);
    ASSERT_EQ(U3VGetSirmAddress(record_.get(), &sirm), HAL_OK);
    ASSERT_EQ(U3VGetEirmAddress(record_.get(), &eirm), HAL_OK);
    EXPECT_EQ(sbrm, config_.sbrmAddress);
    EXPECT_EQ(sirm, config_.sirmAddress);
    EXPECT_EQ(eirm, config_.eirmAddress);
    const uint64_t commands = camera_->GetStats().commands;
    EXPECT_EQ(commands, 3u);
    ASSERT_EQ(U3VGetSirmAddress(record_.get(), &sirm), HAL_OK);
    ASSERT_EQ(U3VGetEirmAddress(record_.get(), &eirm), HAL_OK);
    EXPECT_EQ(camera_->GetStats().commands, commands);
    EXPECT_TRUE(U3VIsEventChannelSupported(record_.get()));

    // A copy of the record carries the caches along.
    UsbCameraInfo copy(*record_);
    EXPECT_EQ(copy.sirmAddress, config_.sirmAddress);
}

TEST_F(U3VControl, FailedSbrmReadIsTriedAgain)
{
    camera_->ScriptTransaction({AckStep{Kind::kSilent}});
    uint32_t sirm = 0;
    EXPECT_EQ(U3VGetSirmAddress(record_.get(), &sirm), HAL_TIMEOUT);
    EXPECT_EQ(record_->sbrmAddress, 0u);
    EXPECT_EQ(record_->sirmAddress, 0u);
    ASSERT_EQ(U3VGetSirmAddress(record_.get(), &sirm), HAL_OK);
    EXPECT_EQ(sirm, config_.sirmAddress);
}

TEST_F(U3VControl, DeviceInfo)
{
    // The vendor id is the configured maker's USB vendor id; without one it is 0, no vendor's.
    uint32_t base = 0, vendor = 7, serial = 0, sw = 0, dep = 0;
    char text[256];
    uint32_t textSize = sizeof text;
    uint32_t otherSize = sizeof text;
    ASSERT_EQ(U3VReadDeviceInfo(record_.get(), &base, &vendor, &serial, &sw, &dep, text, text, &textSize, &otherSize),
              HAL_OK);
    EXPECT_EQ(vendor, 0u);
    ASSERT_TRUE(tess::platform::config::WriteDword(tess::platform::Hive::LocalMachine, HAL_HANDSHAKE_OVERRIDE_KEY,
                                                   "UsbVendorId", 0x1E4E));
    char vendorText[256] = {};
    char modelText[256] = {};
    uint32_t vendorSize = sizeof vendorText;
    uint32_t modelSize = sizeof modelText;
    ASSERT_EQ(U3VReadDeviceInfo(record_.get(), &base, &vendor, &serial, &sw, &dep, vendorText, modelText,
                                &vendorSize, &modelSize),
              HAL_OK);
    EXPECT_EQ(base, 0xF00000u);
    EXPECT_EQ(sw, 0x102u);
    EXPECT_EQ(dep, 0x20u);
    EXPECT_EQ(vendor, 0x1E4Eu);
    EXPECT_EQ(serial, 20261227u);
    EXPECT_STREQ(vendorText, config_.manufacturer.c_str());
    EXPECT_STREQ(modelText, config_.model.c_str());
    EXPECT_EQ(vendorSize, config_.manufacturer.size());
    EXPECT_EQ(modelSize, config_.model.size());

    uint32_t small = 63;
    EXPECT_EQ(U3VReadDeviceInfo(record_.get(), &base, &vendor, &serial, &sw, &dep, vendorText, modelText, &small,
                                &modelSize),
              HAL_INVALID_ARGUMENT);
    EXPECT_EQ(U3VReadDeviceInfo(record_.get(), &base, nullptr, &serial, &sw, &dep, vendorText, modelText,
                                &vendorSize, &modelSize),
              HAL_INVALID_ARGUMENT);
}

TEST_F(U3VControl, SerialNumberTexts)
{
    const struct {
        const char* text;
        uint32_t value;
    } cases[] = {{"  -42", static_cast<uint32_t>(-42)}, {"no number", 0}, {"123abc", 123}, {"+7", 7}};
    camera_->SetMemory(0x004, std::vector<uint8_t>(64, 'M'));  // a manufacturer name without terminator
    for (const auto& c : cases) {
        std::vector<uint8_t> bytes(64, 0);
        std::memcpy(bytes.data(), c.text, std::strlen(c.text));
        camera_->SetMemory(0x144, bytes);
        uint32_t base, vendor, serial = 0xDEAD, sw, dep, vs = 64, ms = 64;
        char v[64], m[64];
        ASSERT_EQ(U3VReadDeviceInfo(record_.get(), &base, &vendor, &serial, &sw, &dep, v, m, &vs, &ms), HAL_OK);
        EXPECT_EQ(serial, c.value) << c.text;
        EXPECT_EQ(vs, 63u) << "a 64-byte buffer holds at most 63 characters and the terminator";
        EXPECT_EQ(std::string(v), std::string(63, 'M'));
    }
}

// Every acknowledge fault, for reads and writes: the status, the caller's buffer untouched on
// failure, and the request id advanced once.
TEST_F(U3VControl, AcknowledgeFaults)
{
    struct Case {
        const char* name;
        bool write;
        std::vector<AckStep> steps;
        uint32_t status;
    };
    const std::vector<Case> cases = {
        {"wrong request id", false, {{Kind::kWrongRequestId}}, HAL_READ_INCOMPLETE},
        {"wrong request id", true, {{Kind::kWrongRequestId}}, HAL_WRITE_FAILED},
        {"wrong command", false, {{Kind::kWrongCommand}}, HAL_READ_INCOMPLETE},
        {"wrong command", true, {{Kind::kWrongCommand}}, HAL_WRITE_FAILED},
        {"wrong length", false, {{Kind::kWrongLength}}, HAL_READ_INCOMPLETE},
        {"wrong length", true, {{Kind::kWrongLength}}, HAL_WRITE_FAILED},
        {"error status", false, {{Kind::kErrorStatus}}, HAL_INVALID_DATA},
        {"error status", true, {{Kind::kErrorStatus}}, HAL_INVALID_DATA},
        {"short acknowledge", false, {{Kind::kShortAck}}, HAL_DRIVER_IO_FAILED},
        {"short acknowledge", true, {{Kind::kShortAck}}, HAL_DRIVER_IO_FAILED},
        {"silence", false, {{Kind::kSilent}}, HAL_TIMEOUT},
        {"silence", true, {}, HAL_TIMEOUT},
        {"pending then answer", false, {{Kind::kPending, 200}, {Kind::kAnswer}}, HAL_OK},
        {"pending then answer", true, {{Kind::kPending, 200}, {Kind::kAnswer}}, HAL_OK},
        {"pending twice", false, {{Kind::kPending, 10}, {Kind::kPending, 10}, {Kind::kAnswer}}, HAL_OK},
        // 3500 ms pending: three silent reads are within it, the fourth is not.
        {"pending 3500, 3 silent",
         false,
         {{Kind::kPending, 3500}, {Kind::kSilent}, {Kind::kSilent}, {Kind::kSilent}, {Kind::kAnswer}},
         HAL_OK},
        {"pending 3500, 4 silent",
         false,
         {{Kind::kPending, 3500}, {Kind::kSilent}, {Kind::kSilent}, {Kind::kSilent}, {Kind::kSilent}, {Kind::kAnswer}},
         HAL_TIMEOUT},
        {"pending then silence", true, {{Kind::kPending, 1000}, {Kind::kSilent}}, HAL_TIMEOUT},
    };
    const std::vector<uint8_t> stored = {0xA1, 0xB2, 0xC3, 0xD4};
    camera_->SetMemory(0x9000, stored);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.write ? " (write)" : " (read)"));
        camera_->ScriptTransaction(c.steps);
        const uint16_t id = record_->requestId;
        if (c.write) {
            EXPECT_EQ(U3VWriteMem(record_.get(), 0x9000, stored.data(), 4), c.status);
        } else {
            std::vector<uint8_t> buffer(4, 0xCD);
            EXPECT_EQ(U3VReadMem(record_.get(), 0x9000, buffer.data(), 4), c.status);
            EXPECT_EQ(buffer, c.status == HAL_OK ? stored : std::vector<uint8_t>(4, 0xCD));
        }
        EXPECT_EQ(record_->requestId, static_cast<uint16_t>(id + 1));
    }
}

// Whatever a read or write moves, a PENDING_ACK (16 bytes) extends its wait, and a camera's error
// acknowledge, which carries no data, gives the camera's status.
TEST_F(U3VControl, PendingAndErrorAcknowledgesOfEverySize)
{
    for (const uint32_t size : {1u, 2u, 3u, 8u, 64u, 1000u}) {
        for (const bool write : {false, true}) {
            SCOPED_TRACE(std::to_string(size) + (write ? " bytes written" : " bytes read"));
            std::vector<uint8_t> data(size);
            for (uint32_t i = 0; i < size; ++i)
                data[i] = static_cast<uint8_t>(i * 13 + size + (write ? 1 : 0));
            const uint64_t address = 0x9000;
            if (!write)
                camera_->SetMemory(address, data);
            auto transact = [&](std::vector<uint8_t>* out) {
                return write ? U3VWriteMem(record_.get(), address, data.data(), size)
                             : U3VReadMem(record_.get(), address, out->data(), size);
            };
            std::vector<uint8_t> buffer(size, 0xCD);
            camera_->ScriptTransaction({{Kind::kPending, 1500}, {Kind::kSilent}, {Kind::kAnswer}});
            ASSERT_EQ(transact(&buffer), HAL_OK);
            EXPECT_EQ(write ? camera_->Memory(address, size) : buffer, data);

            std::fill(buffer.begin(), buffer.end(), 0xCD);
            camera_->ScriptTransaction({{Kind::kErrorStatus}});
            EXPECT_EQ(transact(&buffer), HAL_INVALID_DATA);
            EXPECT_EQ(buffer, std::vector<uint8_t>(size, 0xCD));
        }
    }
    // The camera's own refusals carry no data either.
    uint8_t four[4] = {};
    camera_->FailAddress(0x7000);
    EXPECT_EQ(U3VReadMem(record_.get(), 0x7000, four, 4), HAL_INVALID_DATA);
    EXPECT_EQ(U3VWriteMem(record_.get(), 0x7000, four, 4), HAL_INVALID_DATA);
}

TEST_F(U3VControl, DeviceAndMutexFailures)
{
    auto missing = MakeRecord("\\\\?\\usb#vid_1e4e&pid_0100#gone#{a4b2c3d1-0000-4000-8000-000000000001}");
    uint8_t buffer[4];
    EXPECT_EQ(U3VReadMem(missing.get(), 0, buffer, 4), HAL_INVALID_DEVICE);
    EXPECT_EQ(missing->requestId, 0) << "nothing was sent";
    EXPECT_EQ(U3VReadMem(nullptr, 0, buffer, 4), HAL_INVALID_ARGUMENT);
    EXPECT_EQ(U3VWriteMem(record_.get(), 0x8000, nullptr, 4), HAL_INVALID_ARGUMENT);

    // A record made while the HAL has no camera mutex (it could not be made, or the HAL is
    // stopped) has none to fall back on. One made before keeps its share (see below).
    U3VCloseCameraMutex();
    const auto withoutMutex = MakeRecord(u3vtest::kPath);
    EXPECT_EQ(U3VReadMem(withoutMutex.get(), 0, buffer, 4), HAL_STATUS_CAMERA_MUTEX_FAILED);
    EXPECT_EQ(camera_->GetStats().commands, 0u);
}

// A write whose data length field (size + 8) cannot hold its size is refused before anything goes
// out; the largest one that fits is sent (and refused by this camera's transfer limit).
TEST_F(U3VControl, AWriteTooLongForItsLengthFieldIsNotSent)
{
    std::vector<uint8_t> data(0xFFFF, 0x3C);
    EXPECT_EQ(U3VWriteMem(record_.get(), 0x9000, data.data(), 0xFFF8), HAL_INVALID_ARGUMENT);
    EXPECT_EQ(U3VWriteMem(record_.get(), 0x9000, data.data(), 0xFFFF), HAL_INVALID_ARGUMENT);
    EXPECT_EQ(camera_->GetStats().commands + camera_->GetStats().badCommands, 0u);
    EXPECT_EQ(record_->requestId, 0) << "nothing was sent";
    EXPECT_EQ(U3VWriteMem(record_.get(), 0x9000, data.data(), 0xFFF7), HAL_INVALID_DATA);
    EXPECT_EQ(camera_->GetStats().oversizeCommands, 1u);
    EXPECT_EQ(camera_->GetStats().largestWrite, 0xFFF7u);
}

// A transaction still running when the HAL stops (a register read racing the system's close, an
// arrival probe of a notification thread left behind) keeps the camera mutex until it has
// released it.
TEST_F(U3VControl, ATransactionKeepsTheCameraMutexPastTheHalStop)
{
    camera_->HoldAcknowledges(true);
    uint8_t buffer[4] = {};
    std::thread reader([&] { EXPECT_EQ(U3VReadMem(record_.get(), 0x1D8, buffer, 4), HAL_OK); });
    ASSERT_TRUE(camera_->WaitAcknowledgeHeld(5000));
    U3VCloseCameraMutex();  // the HAL stops while the read waits for its acknowledge
    EXPECT_EQ(U3VCameraMutex(), nullptr);
    camera_->HoldAcknowledges(false);
    reader.join();
    EXPECT_EQ(hal_load_le32(buffer), static_cast<uint32_t>(config_.sbrmAddress));
    // The record made while the HAL ran still reaches its camera with the HAL stopped (a device
    // left open after the system closed), under the mutex it has kept a share of.
    EXPECT_EQ(U3VReadMem(record_.get(), 0x1D8, buffer, 4), HAL_OK);
    // The HAL starts again with a mutex of its own, free to take.
    ASSERT_EQ(U3VCreateCameraMutex(), HAL_OK);
    EXPECT_EQ(U3VReadMem(record_.get(), 0x1D8, buffer, 4), HAL_OK);
}

TEST_F(U3VControl, CameraErrorsForAddressAndProtection)
{
    uint8_t buffer[4] = {};
    camera_->FailAddress(0x7000);
    EXPECT_EQ(U3VReadMem(record_.get(), 0x7000, buffer, 4), HAL_INVALID_DATA);
    EXPECT_EQ(U3VWriteMem(record_.get(), 0x004, buffer, 4), HAL_INVALID_DATA);  // the ABRM texts are read-only
    EXPECT_EQ(U3VReadMem(record_.get(), 0x7FFFFFFFFFull, buffer, 4), HAL_INVALID_DATA);
}

// Transactions of many threads (each with its own record of the same camera) never interleave.
TEST_F(U3VControl, TransactionsOfThreadsTakeTurns)
{
    std::vector<std::thread> threads;
    std::vector<uint32_t> failures(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            auto record = MakeRecord(u3vtest::kPath);
            for (int i = 0; i < 50; ++i) {
                uint8_t value[4] = {static_cast<uint8_t>(t), static_cast<uint8_t>(i), 0x5A, 0xA5};
                uint8_t back[4] = {};
                const uint64_t address = 0x8000 + 4 * t;
                if (U3VWriteMem(record.get(), address, value, 4) != HAL_OK ||
                    U3VReadMem(record.get(), address, back, 4) != HAL_OK || std::memcmp(value, back, 4) != 0)
                    ++failures[t];
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(failures, std::vector<uint32_t>(4, 0));
    EXPECT_EQ(camera_->GetStats().interleaved, 0u);
    EXPECT_EQ(camera_->GetStats().commands, 400u);
}

// The read transaction traces every step at 700 under its process and thread; a write traces nothing.
TEST_F(U3VControl, ReadTraceLines)
{
    fronttest::LogCapture capture;
    record_->requestId = 0x2AB;
    camera_->ScriptTransaction({{Kind::kPending, 10}, {Kind::kSilent}, {Kind::kSilent}});
    uint8_t buffer[4];
    EXPECT_EQ(U3VReadMem(record_.get(), 0x100, buffer, 4), HAL_TIMEOUT);
    EXPECT_EQ(U3VWriteMem(record_.get(), 0x8000, buffer, 4), HAL_OK);
    char prefix[64];
    std::snprintf(prefix, sizeof prefix, "U3VReadMem(P%x - T%x): ", static_cast<unsigned>(getpid()),
                  static_cast<unsigned>(gettid()));
    std::vector<std::string> expected;
    for (const char* m : {"Enter.", "camMutex Lock acquired.", "Doing BulkOut - reqID: 0x2ab.", "err = HAL_OK1.",
                          "Doing BulkIn - reqID: 0x2ab.", "readAck->common_data.command == U3V_PENDING_ACK.",
                          "Doing BulkIn - reqID: 0x2ab.", "dwRet == ERROR_CRC.", "err = HAL_TIMEOUT.", "Exit."})
        expected.push_back(prefix + std::string(m));
    EXPECT_EQ(capture.Messages(700), expected);
}

TEST(U3VHelpers, PrefixAndPieceCount)
{
    const char* texts[] = {"U3VC", "U3VL", "U3VT"};
    for (const char* t : texts) {
        const uint32_t prefix = U3VMakePrefix(t);
        uint8_t bytes[4];
        std::memcpy(bytes, &prefix, 4);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), 4), t);
    }
    EXPECT_EQ(U3VMakePrefix("U3VCX"), U3VMakePrefix("U3VC"));
    EXPECT_EQ(U3VMakePrefix("AB"), 0x42410000u);  // 'A' << 8 | 'B', in network order
    EXPECT_EQ(U3VMakePrefix(nullptr), 0u);

    EXPECT_EQ(U3VPieceCount(10u << 20, 4u << 20), 3u);
    EXPECT_EQ(U3VPieceCount(8u << 20, 4u << 20), 2u);
    EXPECT_EQ(U3VPieceCount(1, 4u << 20), 1u);
    EXPECT_EQ(U3VPieceCount(5, 0), 0u);
}

}  // namespace
