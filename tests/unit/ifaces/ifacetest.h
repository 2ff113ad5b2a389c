// Test doubles for the interface modules: an interface whose HAL notification is scripted, a
// device with a fixed identity, and a settings folder of its own for every test.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/filesystem.hpp>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "gentl/src/gentl/device.h"
#include "gentl/src/gentl/errordata.h"
#include "platform/Settings.h"
#include "gentl/src/gentl/interface.h"
#include "gentl/src/gentl/registers.h"

namespace ifacetest {

// A device of the interface's device list: its identity, and an Open that answers openResult.
struct FakeDevice : GenTL::Device {
    explicit FakeDevice(const std::string& id, const std::string& vendor = "Quillory",
                        const std::string& model = "QX-1",
                        GenTL::DEVICE_ACCESS_STATUS access = GenTL::DEVICE_ACCESS_STATUS_READWRITE) {
        std::strncpy(deviceId_, id.c_str(), sizeof deviceId_ - 1);
        std::strncpy(vendorName_, vendor.c_str(), sizeof vendorName_ - 1);
        std::strncpy(modelName_, model.c_str(), sizeof modelName_ - 1);
        accessStatus_ = access;
    }
    int32_t HalRegisterEvent() override { return 0; }
    int32_t HalUnregisterEvent() override { return 0; }
    int32_t HalEventWait(void*, size_t*, uint64_t) override { return 0; }
    int32_t HalEventKill() override { return 0; }
    int32_t HalEventFlush() override { return 0; }
    int32_t HalEventMaxSize(size_t*) override { return 0; }
    int32_t Open(GenTL::DEVICE_ACCESS_FLAGS flags) override {
        lastOpenFlags = flags;
        return openResult;
    }
    // Answers DEVICE_INFO_ID with the ID as a 32-bit marker of its own: the test sees that the
    // call reached this device with its arguments.
    int32_t GetInfo(GenTL::DEVICE_INFO_CMD cmd, GenTL::INFO_DATATYPE* piType, void* pBuffer, size_t* piSize) override {
        lastInfoCmd = cmd;
        *piType = GenTL::INFO_DATATYPE_STRING;
        std::strncpy(static_cast<char*>(pBuffer), deviceId_, *piSize);
        return infoResult;
    }
    int32_t openResult = 0;
    int32_t infoResult = 0;
    GenTL::DEVICE_ACCESS_FLAGS lastOpenFlags = -1;
    GenTL::DEVICE_INFO_CMD lastInfoCmd = -1;
};

// An interface whose HAL notification start and stop answer scripted codes and are counted.
struct TestInterface : GenTL::Interface {
    TestInterface(const std::string& id = "MAC_0a1b2c3d4e5f", const std::string& name = "GEV Interface 3",
                  const std::string& type = "GEV")
        : GenTL::Interface(id, name, type) {}
    ~TestInterface() override { ShutdownEvents(); }

    int32_t RegisterHalEvents() override {
        ++registers;
        return registerResult;
    }
    int32_t DeRegisterHalEvents() override {
        ++deregisters;
        return deregisterResult;
    }

    void SetDevices(std::vector<std::shared_ptr<GenTL::Device>> devices) {
        std::vector<std::shared_ptr<GenTL::Device>> none;
        ReplaceDeviceLists(devices, none);
    }
    void SetRegisters(std::shared_ptr<GenTL::Registers> registers) { ReplaceRegisters(std::move(registers)); }
    void SetXml(const GenTL::XmlData& xml) { xmlData_ = xml; }

    int32_t registerResult = 0;
    int32_t deregisterResult = 0;
    int registers = 0;
    int deregisters = 0;
};

// Points the settings folder at a fresh folder (with its "Tessarine" product folder) for the life
// of the object and restores the earlier setting afterwards.
class ScopedAppData {
public:
    ScopedAppData() {
        root_ = boost::filesystem::temp_directory_path() /
                boost::filesystem::unique_path("tess-ifaces-%%%%-%%%%-%%%%");
        boost::filesystem::create_directories(root_ / "Tessarine");
        const char* old = getenv(tess::platform::kEnvCommonAppDataDir);
        hadOld_ = old != nullptr;
        if (hadOld_) {
            old_ = old;
        }
        setenv(tess::platform::kEnvCommonAppDataDir, root_.string().c_str(), 1);
    }
    ~ScopedAppData() {
        if (hadOld_) {
            setenv(tess::platform::kEnvCommonAppDataDir, old_.c_str(), 1);
        } else {
            unsetenv(tess::platform::kEnvCommonAppDataDir);
        }
        boost::system::error_code error;
        boost::filesystem::remove_all(root_, error);
    }
    ScopedAppData(const ScopedAppData&) = delete;
    ScopedAppData& operator=(const ScopedAppData&) = delete;

    std::string File(const std::string& name) const { return (root_ / "Tessarine" / name).string(); }

private:
    boost::filesystem::path root_;
    bool hadOld_ = false;
    std::string old_;
};

// The newest error record's message, or "" when the list is empty.
inline std::string LastErrorMessage() {
    const std::vector<GenTL::ErrorData> errors = GenTL::GetLastErrors();
    return errors.empty() ? std::string() : errors.back().GetMessage();
}

}  // namespace ifacetest
