// The USB camera record: construction, the copy rule and the free operations.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "hal/include/HalUsb.h"

namespace {

// Pins down the life of a USB camera record: its defaults, what a copy takes over, who frees it,
// and how the small accessors treat missing arguments. Records are built directly, without a
// driver, and their fields are set by hand before the HAL functions run on them. Ownership rests
// on ownedByEntry, which decides whether a free call deletes a record or leaves it. The last test
// also changes a support switch that lies outside the record, so it has to be turned on again.
TEST(UsbCameraRecord, StartsEmptyWithItsFixedDefaults)
{
    UsbCameraInfo record;
    EXPECT_EQ(0u, static_cast<uint32_t>(record.driverKind));
    EXPECT_STREQ("", record.devicePath);
    EXPECT_STREQ("", record.deviceInstanceId);
    EXPECT_EQ(0u, record.firstTextSize);
    EXPECT_EQ(0u, record.secondTextSize);
    // The texts are allocated even while their sizes are 0, so a reader can use the pointers
    // without a null check.
    ASSERT_TRUE(record.firstText);
    ASSERT_TRUE(record.secondText);
    EXPECT_EQ(1u, record.driverOptionFlag);
    EXPECT_EQ(10u, record.pieceCount);
    EXPECT_EQ(0u, record.transferSize);
    EXPECT_EQ(0u, record.requestId);
    EXPECT_EQ(0u, record.isU3V);
    // One sum stands for three checks: the addresses are unsigned, so small stray values cannot
    // cancel out.
    EXPECT_EQ(0u, record.sbrmAddress + record.eirmAddress + record.sirmAddress);
    EXPECT_EQ(nullptr, record.grab);
    EXPECT_EQ(nullptr, record.driverStreamRecord);
    EXPECT_EQ(0u, record.ownedByEntry);
}

TEST(UsbCameraRecord, CopyCarriesEveryFieldButTheRunningStream)
{
    UsbCameraInfo record;
    record.driverKind = DRIVER_KDXUSBCAM_GEN3;
    std::strcpy(record.devicePath, "\\\\?\\usb#vid_1a2b&pid_3c4d#5001#{e0a56cdb-fbd5-491f-b514-ac6f1c9a9341}");
    std::strcpy(record.deviceInstanceId, "USB\\VID_1A2B&PID_3C4D\\5001");
    record.interfaceIndex = 7;
    record.nodeId = 0x0123;
    record.busNumber = 3;
    // The stored sizes count the terminator: "USB Camera" has 10 characters and gives 11,
    // "Quillory" has 8 and gives 9.
    record.SetFirstText("USB Camera");
    record.SetSecondText("Quillory");
    record.driverStreamValue = 11;
    record.driverOptionFlag = 2;
    record.payloadSize = 4096;
    record.driverStreamValue2 = 512;
    record.transferSize = 0x100000;
    record.pieceCount = 5;
    record.requestId = 0xFFFE;
    record.isU3V = 1;
    record.sbrmAddress = 0x10000;
    record.eirmAddress = 0x20000;
    record.sirmAddress = 0x30000;
    record.controllerId = "PCI\\VEN_8086&DEV_1E31\\3&11583659&0&A0";
    record.ownedByEntry = 1;
    // Its address serves as a non-null value for both stream pointers, so null in the copy proves
    // they were dropped. The record is destroyed with them still set, so its destructor must not
    // free either one.
    int grabStandIn = 0;
    record.grab = reinterpret_cast<CameraInfo*>(&grabStandIn);
    record.driverStreamRecord = &grabStandIn;

    const UsbCameraInfo copy(record);
    EXPECT_EQ(DRIVER_KDXUSBCAM_GEN3, copy.driverKind);
    EXPECT_STREQ(record.devicePath, copy.devicePath);
    EXPECT_STREQ(record.deviceInstanceId, copy.deviceInstanceId);
    EXPECT_EQ(7u, copy.interfaceIndex);
    EXPECT_EQ(0x0123u, copy.nodeId);
    EXPECT_EQ(3u, copy.busNumber);
    EXPECT_EQ(11u, copy.firstTextSize);
    EXPECT_STREQ("USB Camera", copy.firstText.get());
    // Equal text at a different address shows a deep copy: changing or destroying one record
    // leaves the other's text intact.
    EXPECT_NE(record.firstText.get(), copy.firstText.get());
    EXPECT_EQ(9u, copy.secondTextSize);
    EXPECT_STREQ("Quillory", copy.secondText.get());
    EXPECT_NE(record.secondText.get(), copy.secondText.get());
    EXPECT_EQ(11u, copy.driverStreamValue);
    EXPECT_EQ(2u, copy.driverOptionFlag);
    EXPECT_EQ(4096u, copy.payloadSize);
    EXPECT_EQ(512u, copy.driverStreamValue2);
    EXPECT_EQ(0x100000u, copy.transferSize);
    EXPECT_EQ(5u, copy.pieceCount);
    EXPECT_EQ(0xFFFEu, copy.requestId);
    EXPECT_EQ(1u, copy.isU3V);
    EXPECT_EQ(0x10000u, copy.sbrmAddress);
    EXPECT_EQ(0x20000u, copy.eirmAddress);
    EXPECT_EQ(0x30000u, copy.sirmAddress);
    EXPECT_EQ(record.controllerId, copy.controllerId);
    EXPECT_EQ(1u, copy.ownedByEntry);
    EXPECT_EQ(nullptr, copy.grab);
    EXPECT_EQ(nullptr, copy.driverStreamRecord);
}

// An entry frees the cameras it owns and leaves free-standing ones to their holder; the copy
// variant of the camera free leaves owned records alone. Run under the sanitizer build, a record
// freed twice or never fails the suite.
TEST(UsbCameraRecord, FreeOperationsFollowOwnership)
{
    auto* entry = new UsbInterfaceInfo;
    auto* owned = new UsbCameraInfo;
    // Both cameras go into the entry's array, so only this flag tells them apart when the entry is
    // freed.
    owned->ownedByEntry = 1;
    auto* loose = new UsbCameraInfo;
    std::strcpy(loose->deviceInstanceId, "USB\\VID_1A2B&PID_3C4D\\77");
    entry->cameras[0] = owned;
    entry->cameras[1] = loose;
    entry->cameraCount = 2;

    // The order matters: this call has to come while the entry still exists, because freeing the
    // entry deletes the owned camera. The read that follows touches the record to show it is still
    // alive.
    EXPECT_EQ(HAL_OK, HAL_UsbFreeCameraCopy(owned));  // owned: stays
    EXPECT_EQ(0u, owned->isU3V);
    EXPECT_EQ(HAL_OK, HAL_UsbFreeInterface(entry));
    std::string id;
    // The entry is gone by now, so reading the id proves the loose camera outlived it. Its flag
    // was never set, so the copy variant below does delete it.
    ASSERT_EQ(HAL_OK, HAL_UsbGetDeviceInstanceId(loose, &id));
    EXPECT_EQ("USB\\VID_1A2B&PID_3C4D\\77", id);
    EXPECT_EQ(HAL_OK, HAL_UsbFreeCameraCopy(loose));

    EXPECT_EQ(HAL_OK, HAL_UsbFreeInterface(nullptr));
    EXPECT_EQ(HAL_OK, HAL_UsbFreeCamera(nullptr));
    EXPECT_EQ(HAL_OK, HAL_UsbFreeCameraCopy(nullptr));
}

TEST(UsbCameraRecord, DriverKindOfEachCameraDriver)
{
    struct Case {
        uint32_t driver;
        uint32_t status;
        uint32_t kind;
    };
    // Drivers 1 and 2 succeed with kind 0, so a caller must look at the status and not take 0 for
    // a failure. Unlisted drivers such as 0, 7 and 10 fail.
    const Case cases[] = {
        {DRIVER_KDXUSBCAM, HAL_OK, 7}, {DRIVER_KDXUSBCAM_GEN3, HAL_OK, 8}, {DRIVER_KDXUSB, HAL_OK, 9},
        {1, HAL_OK, 0}, {2, HAL_OK, 0}, {3, HAL_OK, 1}, {9, HAL_OK, 5},
        {0, HAL_FAILED, 0xAAAA}, {10, HAL_FAILED, 0xAAAA}, {7, HAL_FAILED, 0xAAAA},
    };
    for (const Case& c : cases) {
        UsbCameraInfo record;
        record.driverKind = static_cast<CameraDriver>(c.driver);
        // A marker that no driver maps to: finding it unchanged shows that a failed call leaves
        // the output alone.
        uint32_t kind = 0xAAAA;
        EXPECT_EQ(c.status, HAL_UsbGetSpeed(&record, &kind)) << c.driver;
        EXPECT_EQ(c.kind, kind) << c.driver;
    }
    uint32_t kind = 0;
    UsbCameraInfo record;
    EXPECT_EQ(HAL_INVALID_ARGUMENT, HAL_UsbGetSpeed(nullptr, &kind));
    EXPECT_EQ(HAL_INVALID_ARGUMENT, HAL_UsbGetSpeed(&record, nullptr));
}

TEST(UsbCameraRecord, StreamValueAndNamesNeedARecord)
{
    UsbCameraInfo record;
    uint32_t value = 0;
    // The value set here must come back unchanged through the getter, which ties the two calls to
    // the same field.
    EXPECT_EQ(HAL_OK, HAL_UsbSetStreamValue(&record, 0x100000));
    EXPECT_EQ(HAL_OK, HAL_UsbGetStreamValue(&record, &value));
    EXPECT_EQ(0x100000u, value);
    EXPECT_EQ(HAL_INVALID_HANDLE, HAL_UsbSetStreamValue(nullptr, 1));
    EXPECT_EQ(HAL_INVALID_HANDLE, HAL_UsbGetStreamValue(nullptr, &value));

    // The old text must survive the failed call, so the destination is written only on success.
    std::string name = "before";
    EXPECT_EQ(HAL_INVALID_HANDLE, HAL_UsbGetInterfaceName(nullptr, &name));
    EXPECT_EQ("before", name);
    UsbInterfaceInfo entry;
    entry.name = "PCI\\VEN_1B21&DEV_1042\\4&2A3B&0&00E5";
    EXPECT_EQ(HAL_OK, HAL_UsbGetInterfaceName(&entry, &name));
    EXPECT_EQ(entry.name, name);
}

TEST(UsbCameraRecord, IdsNeedARecordAndADestination)
{
    UsbCameraInfo record;
    std::strcpy(record.deviceInstanceId, "USB\\VID_1A2B&PID_3C4D\\9");
    record.controllerId = "PCI\\VEN_8086&DEV_A36D\\3&11583659&0&A0";
    std::string id = "before";
    EXPECT_EQ(HAL_INVALID_HANDLE, HAL_UsbGetDeviceInstanceId(nullptr, &id));
    EXPECT_EQ(HAL_INVALID_HANDLE, HAL_UsbGetControllerId(nullptr, &id));
    EXPECT_EQ("before", id);
    // A null destination is reported as an invalid handle too, whereas HAL_UsbGetSpeed answers
    // HAL_INVALID_ARGUMENT for either missing pointer.
    EXPECT_EQ(HAL_INVALID_HANDLE, HAL_UsbGetDeviceInstanceId(&record, nullptr));
    EXPECT_EQ(HAL_INVALID_HANDLE, HAL_UsbGetControllerId(&record, nullptr));
    EXPECT_EQ(HAL_INVALID_HANDLE, HAL_UsbGetStreamValue(&record, nullptr));
    EXPECT_EQ(HAL_INVALID_HANDLE, HAL_UsbGetInterfaceName(nullptr, nullptr));

    ASSERT_EQ(HAL_OK, HAL_UsbGetDeviceInstanceId(&record, &id));
    EXPECT_EQ("USB\\VID_1A2B&PID_3C4D\\9", id);
    ASSERT_EQ(HAL_OK, HAL_UsbGetControllerId(&record, &id));
    EXPECT_EQ(record.controllerId, id);
}

TEST(UsbCameraRecord, DispatchNeedsBothFlagAndSwitch)
{
    UsbCameraInfo record;
    // A new record has isU3V 0, so it is turned down even with the switch on. The expectations
    // below rely on the switch being on when the test begins.
    EXPECT_FALSE(U3VIsSupportedDevice(&record));
    EXPECT_EQ(HAL_OK, HAL_UsbSetFlag(&record, 1));
    EXPECT_TRUE(U3VIsSupportedDevice(&record));
    // The switch takes no record, so it affects all records in the process. Leaving it at 0 would
    // make later tests in the same program see USB3 Vision cameras as unsupported.
    U3VSetSupportEnabled(0);
    EXPECT_FALSE(U3VIsSupportedDevice(&record));
    U3VSetSupportEnabled(1);
    EXPECT_TRUE(U3VIsSupportedDevice(&record));
    EXPECT_FALSE(U3VIsSupportedDevice(nullptr));
}

}  // namespace
