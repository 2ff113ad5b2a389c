// Test modules: subclasses of the module classes whose operations record that they were reached
// and answer kReached, so the export frame can be tested without the real modules.
#pragma once

#include <string>

#include "gentl/src/gentl/datastream.h"
#include "gentl/src/gentl/device.h"
#include "gentl/src/gentl/errordata.h"
#include "gentl/src/gentl/handles.h"
#include "gentl/src/gentl/interface.h"
#include "gentl/src/gentl/system.h"
#include "tests/unit/ifaces/fakehal.h"

namespace fronttest {

// Test systems run over the simulated HAL, so none of them starts GigE discovery.
inline const bool kSimulatedHal = (ifacetest::InstallFakeHal(), true);

// The answer of an operation whose result a test has not changed. TestSystem::GetNumInterfaces
// also compares with it to decide between plain success and recording errors.
constexpr int32_t kReached = 4242;

// Defines one override that stores its own name as text and returns the shared result. The
// parameters are types without names, so arguments are ignored and output pointers stay unwritten.
// It is variadic because a parameter list contains commas, and TESS_TEST_OP(Open) gives an empty
// list. The class using it must have members named last and result, and override makes the
// compiler refuse a signature that no longer matches the base.
#define TESS_TEST_OP(name, ...)              \
    int32_t name(__VA_ARGS__) override {     \
        last = #name;                        \
        return result;                       \
    }

// Close answers closeResult, so a test can make it fail or succeed.
#define TESS_TEST_CLOSE                  \
    int32_t closeResult = kReached;      \
    int32_t Close() override {           \
        last = "Close";                  \
        return closeResult;              \
    }

// The port operations that all four test modules share, so a changed port signature is corrected
// here once. It expands to TESS_TEST_OP, which therefore has to be defined wherever this macro is
// used.
#define TESS_TEST_PORT_OPS                                                              \
    TESS_TEST_OP(GetPortURL, char*, size_t*)                                           \
    TESS_TEST_OP(GetNumPortURLs, uint32_t*)                                            \
    TESS_TEST_OP(GetPortURLInfo, uint32_t, GenTL::URL_INFO_CMD, GenTL::INFO_DATATYPE*, void*, size_t*) \
    TESS_TEST_OP(ReadPort, uint64_t, void*, size_t*)                                   \
    TESS_TEST_OP(WritePort, uint64_t, const void*, size_t*)                            \
    TESS_TEST_OP(GetPortInfo, GenTL::PORT_INFO_CMD, GenTL::INFO_DATATYPE*, void*, size_t*)

// Stands in for a system. Its plain operations come from the macros, while GetNumInterfaces is
// written out because it can also leave error records behind.
struct TestSystem : GenTL::System {
    // Name of the operation reached most recently, empty until there has been one. A second call
    // overwrites it, so a test checks it after each call.
    std::string last;
    // Shared by the operations made with TESS_TEST_OP, so setting it changes the answer of them
    // all. Close is separate and answers closeResult.
    int32_t result = kReached;
    TESS_TEST_PORT_OPS
    TESS_TEST_OP(Open)
    TESS_TEST_CLOSE
    TESS_TEST_OP(GetInterfaceID, uint32_t, char*, size_t*)
    TESS_TEST_OP(GetInterfaceInfo, const char*, GenTL::INTERFACE_INFO_CMD, GenTL::INFO_DATATYPE*, void*, size_t*)
    TESS_TEST_OP(OpenInterface, const char*, GenTL::IF_HANDLE*)
    TESS_TEST_OP(UpdateInterfaceList, GenTL::bool8_t*, uint64_t)
    // Fails with two records, the second newer.
    int32_t GetNumInterfaces(uint32_t*) override {
        last = "GetNumInterfaces";
        // With the default result the call counts as reached and records no error. A test that
        // sets result to, say, -1009 gets that code back together with two records.
        if (result == kReached) {
            return result;
        }
        // The order of the two records matters: -1001 goes in first, so the record that carries
        // the returned code is the newer one.
        GENTL_ERROR(-1001, "older", "GenTL::TestSystem::GetNumInterfaces");
        return GENTL_ERROR(result, "newer", "GenTL::TestSystem::GetNumInterfaces");
    }
};

struct TestInterface : GenTL::Interface {
    // The base class is given its three identity texts here, so a test can create the interface
    // without arguments.
    TestInterface() : GenTL::Interface("MAC_000102030405", "GEV Interface 0", "GEV") {}
    std::string last;
    int32_t result = kReached;
    TESS_TEST_PORT_OPS
    TESS_TEST_OP(RegisterHalEvents)
    TESS_TEST_OP(DeRegisterHalEvents)
    TESS_TEST_CLOSE
    TESS_TEST_OP(Open)
    TESS_TEST_OP(UpdateDeviceList, GenTL::bool8_t*, uint64_t)
    TESS_TEST_OP(GetInfo, GenTL::INTERFACE_INFO_CMD, GenTL::INFO_DATATYPE*, void*, size_t*)
    TESS_TEST_OP(SendActionCommand, uint32_t, uint32_t, uint32_t, uint64_t, uint32_t*, GenTL::GCActionCommandResult*)
    TESS_TEST_OP(GetNumDevices, uint32_t*)
    TESS_TEST_OP(GetDeviceID, uint32_t, char*, size_t*)
    TESS_TEST_OP(GetDeviceInfo, const char*, GenTL::DEVICE_INFO_CMD, GenTL::INFO_DATATYPE*, void*, size_t*)
    TESS_TEST_OP(OpenDevice, const char*, GenTL::DEVICE_ACCESS_FLAGS, GenTL::DEV_HANDLE*)
    TESS_TEST_OP(RegisterEvent, GenTL::EVENT_TYPE, GenTL::EVENT_HANDLE*)
    TESS_TEST_OP(UnregisterEvent, GenTL::EVENT_TYPE)
};

// The HAL event operations are overridden as well, so HalEventWait returns at once whatever
// time-out it is given. ReadRemotePort and ReadPort leave different names in last, which shows
// which of the two reads was taken.
struct TestDevice : GenTL::Device {
    std::string last;
    int32_t result = kReached;
    TESS_TEST_PORT_OPS
    TESS_TEST_OP(HalRegisterEvent)
    TESS_TEST_OP(HalUnregisterEvent)
    TESS_TEST_OP(HalEventWait, void*, size_t*, uint64_t)
    TESS_TEST_OP(HalEventKill)
    TESS_TEST_OP(HalEventFlush)
    TESS_TEST_OP(HalEventMaxSize, size_t*)
    TESS_TEST_OP(GetInfo, GenTL::DEVICE_INFO_CMD, GenTL::INFO_DATATYPE*, void*, size_t*)
    TESS_TEST_OP(GetPort, GenTL::PORT_HANDLE*)
    TESS_TEST_OP(GetNumDataStreams, uint32_t*)
    TESS_TEST_OP(GetDataStreamID, uint32_t, char*, size_t*)
    TESS_TEST_OP(OpenDataStream, const char*, GenTL::DS_HANDLE*)
    TESS_TEST_CLOSE
    TESS_TEST_OP(ReadRemotePort, uint64_t, void*, size_t*)
};

// No buffer is announced, allocated or queued by these operations: handles are not looked at and
// the output handle stays as the caller set it. NewBufferEventGetData returns without waiting.
struct TestStream : GenTL::DataStream {
    std::string last;
    int32_t result = kReached;
    TESS_TEST_PORT_OPS
    TESS_TEST_OP(QueueBuffer, GenTL::BUFFER_HANDLE)
    TESS_TEST_OP(RevokeBuffer, GenTL::BUFFER_HANDLE, void**, void**)
    TESS_TEST_OP(FlushQueue, GenTL::ACQ_QUEUE_TYPE)
    TESS_TEST_OP(GetBufferInfo, GenTL::BUFFER_HANDLE, GenTL::BUFFER_INFO_CMD, GenTL::INFO_DATATYPE*, void*, size_t*)
    TESS_TEST_OP(StartAcquisition, GenTL::ACQ_START_FLAGS, uint64_t)
    TESS_TEST_OP(StopAcquisition, GenTL::ACQ_STOP_FLAGS)
    TESS_TEST_OP(GetBufferChunkData, GenTL::BUFFER_HANDLE, GenTL::SINGLE_CHUNK_DATA*, size_t*)
    TESS_TEST_OP(RegisterEvent, GenTL::EVENT_TYPE, GenTL::EVENT_HANDLE*)
    TESS_TEST_OP(UnregisterEvent, GenTL::EVENT_TYPE)
    TESS_TEST_OP(NewBufferEventGetData, void*, size_t*, uint64_t)
    TESS_TEST_OP(NewBufferEventFlush)
    TESS_TEST_OP(NewBufferEventKill)
    TESS_TEST_OP(AnnounceBuffer, void*, size_t, void*, GenTL::BUFFER_HANDLE*)
    TESS_TEST_OP(AllocAndAnnounceBuffer, size_t, void*, GenTL::BUFFER_HANDLE*)
    TESS_TEST_CLOSE
};

#undef TESS_TEST_OP
#undef TESS_TEST_PORT_OPS
#undef TESS_TEST_CLOSE

}  // namespace fronttest
