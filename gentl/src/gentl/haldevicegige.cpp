// The GigE camera access: each operation is one GigE HAL call with the camera's handle, a trace
// line at 600 and the translated status.
#include "gentl/src/gentl/haldevicegige.h"

#include <arpa/inet.h>

#include <vector>

#include "gentl/src/gentl/errordata.h"
#include "gentl/src/gentl/messages.h"
#include "gentl/src/gentl/translater.h"
#include "gentl/src/logging/Logger.h"
#include "hal/include/HalGigE.h"
#include "hal/include/HalGigEStream.h"

namespace GenTL {
namespace {

// The trace line that goes with every HAL call of this class.
#define TESS_HALDEVICE_TRACE(function) GENTL_LOG_TRACE(LogPriority::Info, function)

}  // namespace

// The buffer must hold 4 * words bytes: a call with 128 words moves 512 bytes.
int32_t HalDeviceGigE::ReadMem(uint32_t address, void* buffer, uint32_t words) {
    TESS_HALDEVICE_TRACE("GenTL::HalDeviceGigE::ReadMem");
    return TranslateHalError(HAL_GvcpReadMem(halCamera, address, buffer, words));
}

int32_t HalDeviceGigE::WriteMem(uint32_t address, void* buffer, uint32_t words) {
    TESS_HALDEVICE_TRACE("GenTL::HalDeviceGigE::WriteMem");
    return TranslateHalError(HAL_GvcpWriteMem(halCamera, address, buffer, words));
}

int32_t HalDeviceGigE::WriteRegSwapped(uint32_t address, const uint32_t* value) {
    TESS_HALDEVICE_TRACE("GenTL::HalDeviceGigE::WriteRegSwapped");
    // The value is dereferenced here, before the HAL sees the pointer, so null is refused first,
    // with the code that the HAL's own invalid-argument status translates to.
    if (value == nullptr) {
        return TranslateHalError(HAL_INVALID_ARGUMENT);
    }
    // The conversion goes into a local, so the caller's number stays as it was. On a little-endian
    // host 0x12345678 is stored as 0x78563412, which puts the bytes 12 34 56 78 on the wire.
    const uint32_t wire = htonl(*value);
    return TranslateHalError(HAL_GvcpWriteReg(halCamera, address, &wire));
}

int32_t HalDeviceGigE::ReadRegSwapped(uint32_t address, uint32_t* value) {
    const int32_t result = TranslateHalError(HAL_GvcpReadReg(halCamera, address, value));
    // Only a successful read is converted; after a failure *value stays as the HAL left it and
    // must not be used as a number.
    if (result == GC_ERR_SUCCESS) {
        *value = ntohl(*value);
    }
    // Logged after the call and whatever its result, so when a read fails, this line follows the
    // record that the status translation logs.
    TESS_HALDEVICE_TRACE("GenTL::HalDeviceGigE::ReadRegSwapped");
    return result;
}

int32_t HalDeviceGigE::WriteRegBlock(uint32_t address, uint32_t* values, uint32_t count) {
    TESS_HALDEVICE_TRACE("GenTL::HalDeviceGigE::WriteRegBlock");
    return TranslateHalError(HAL_GvcpWriteRegs(halCamera, address, values, count));
}

int32_t HalDeviceGigE::ReadRegBlock(uint32_t address, uint32_t* values, uint32_t count) {
    TESS_HALDEVICE_TRACE("GenTL::HalDeviceGigE::ReadRegBlock");
    return TranslateHalError(HAL_GvcpReadRegs(halCamera, address, values, count));
}

// Converts into a separate block rather than in place, because values belongs to the caller and
// would otherwise come back in wire order. A count of 0 still reaches the HAL, with an empty
// block.
int32_t HalDeviceGigE::WriteRegBlockSwapped(uint32_t address, uint32_t* values, uint32_t count) {
    std::vector<uint32_t> wire;
    if (values != nullptr) {
        wire.reserve(count);
        for (uint32_t i = 0; i < count; ++i) {
            wire.push_back(htonl(values[i]));
        }
    }
    // A null block is passed on as null, so the HAL judges the caller's pointer; data() of an
    // empty vector need not be null and would hide the mistake.
    const int32_t result =
        TranslateHalError(HAL_GvcpWriteRegs(halCamera, address, values == nullptr ? nullptr : wire.data(), count));
    TESS_HALDEVICE_TRACE("GenTL::HalDeviceGigE::WriteRegBlockSwapped");
    return result;
}

// Unlike the block write, this converts in place: the HAL fills the caller's array with wire words
// and each is then turned to host order. If the read fails, no element is converted, even if some
// were filled.
int32_t HalDeviceGigE::ReadRegBlockSwapped(uint32_t address, uint32_t* values, uint32_t count) {
    const int32_t result = TranslateHalError(HAL_GvcpReadRegs(halCamera, address, values, count));
    if (result == GC_ERR_SUCCESS) {
        for (uint32_t i = 0; i < count; ++i) {
            values[i] = ntohl(values[i]);
        }
    }
    TESS_HALDEVICE_TRACE("GenTL::HalDeviceGigE::ReadRegBlockSwapped");
    return result;
}

int32_t HalDeviceGigE::GetDiscoveryAckFromDevice(void* ack) {
    TESS_HALDEVICE_TRACE("GenTL::HalDeviceGigE::GetDiscoveryAckFromDevice");
    return TranslateHalError(HAL_GigEGetDiscoveryAck(halCamera, ack));
}

// Nothing here records the release: halCamera is const and keeps its value. The call therefore has
// to come after every other operation that passes the handle, UnregisterEvent included.
int32_t HalDeviceGigE::FreeCamera() {
    TESS_HALDEVICE_TRACE("GenTL::HalDeviceGigE::FreeCamera");
    return TranslateHalError(HAL_GigEFreeCamera(halCamera));
}

int32_t HalDeviceGigE::WriteReg(uint32_t address, const uint32_t* value) {
    TESS_HALDEVICE_TRACE("GenTL::HalDeviceGigE::WriteReg");
    return TranslateHalError(HAL_GvcpWriteReg(halCamera, address, value));
}

// The word is handed over unconverted: a register holding 0x12345678 reads as 0x78563412 on a
// little-endian host. Use ReadRegSwapped where the number matters.
int32_t HalDeviceGigE::ReadReg(uint32_t address, uint32_t* value) {
    TESS_HALDEVICE_TRACE("GenTL::HalDeviceGigE::ReadReg");
    return TranslateHalError(HAL_GvcpReadReg(halCamera, address, value));
}

int32_t HalDeviceGigE::RegisterEvent() {
    TESS_HALDEVICE_TRACE("GenTL::HalDeviceGigE::RegisterEvent");
    // The HAL writes the new record handle straight into eventHandle, so the lock spans the call.
    // Translating under it is allowed, since the last-error mutex is the innermost lock.
    std::lock_guard<std::mutex> lock(eventMutex);
    return TranslateHalError(HAL_GigERegisterEvent(halCamera, &eventHandle));
}

int32_t HalDeviceGigE::UnregisterEvent() {
    TESS_HALDEVICE_TRACE("GenTL::HalDeviceGigE::UnregisterEvent");
    bool registered = false;
    uint32_t status = HAL_OK;
    {
        // Check, free and reset form one step under the lock: a concurrent EventKill either
        // finishes with the live record before it is freed or finds 0 afterwards, never a freed
        // handle.
        std::lock_guard<std::mutex> lock(eventMutex);
        registered = eventHandle != 0;
        if (registered) {
            status = HAL_GigEUnregisterEvent(halCamera, eventHandle);
            // The HAL has freed the record whatever it reports.
            eventHandle = 0;
        }
    }
    // Decided from the saved flag, since eventHandle is 0 by now on both paths. A second
    // unregistration ends here with GC_ERR_INVALID_PARAMETER; the error is reported outside the
    // lock.
    if (!registered) {
        return RefuseWithoutEvent("GenTL::HalDeviceGigE::UnregisterEvent");
    }
    return TranslateHalError(status);
}

int32_t HalDeviceGigE::EventWait(void* buffer, uint64_t* size, uint64_t timeoutMs) {
    TESS_HALDEVICE_TRACE("GenTL::HalDeviceGigE::EventWait");
    // Read without eventMutex on purpose: a wait that held it would block EventKill, the call
    // meant to wake it, until the time-out. The caller's event handle lock keeps the record from
    // being freed meanwhile.
    if (eventHandle == 0) {
        return RefuseWithoutEvent("GenTL::HalDeviceGigE::EventWait");
    }
    return TranslateHalError(HAL_GigEWaitForEvent(eventHandle, buffer, size, timeoutMs));
}

int32_t HalDeviceGigE::EventKill() {
    TESS_HALDEVICE_TRACE("GenTL::HalDeviceGigE::EventKill");
    // Held across the HAL call, so that UnregisterEvent cannot free the record while the kill is
    // using it.
    std::lock_guard<std::mutex> lock(eventMutex);
    return TranslateHalError(HAL_GigEKillEvent(eventHandle));
}

int32_t HalDeviceGigE::EventFlush() {
    TESS_HALDEVICE_TRACE("GenTL::HalDeviceGigE::EventFlush");
    if (eventHandle == 0) {
        return RefuseWithoutEvent("GenTL::HalDeviceGigE::EventFlush");
    }
    return TranslateHalError(HAL_GigERequeueEvents(eventHandle));
}

// Works on the delivered event data alone and uses neither the camera nor the event record, so it
// needs no registration check.
int32_t HalDeviceGigE::EventGetId(const void* eventData, uint64_t size, uint64_t* id) {
    TESS_HALDEVICE_TRACE("GenTL::HalDeviceGigE::EventGetId");
    return TranslateHalError(HAL_GigEGetEventId(eventData, size, id));
}

int32_t HalDeviceGigE::EventMaxSize(uint64_t* size) {
    TESS_HALDEVICE_TRACE("GenTL::HalDeviceGigE::EventMaxSize");
    return TranslateHalError(HAL_GigEGetEventMaxSize(eventHandle, size));
}

int32_t HalDeviceGigE::HeartbeatCtrl(bool8_t on) {
    TESS_HALDEVICE_TRACE("GenTL::HalDeviceGigE::HeartbeatCtrl");
    return TranslateHalError(HAL_GigEHeartbeatCtrl(halCamera, on));
}

int32_t HalDeviceGigE::SetIsMulticastReceiver(bool8_t receiver) {
    TESS_HALDEVICE_TRACE("GenTL::HalDeviceGigE::SetIsMulticastReceiver");
    return TranslateHalError(HAL_GigESetIsMulticastReceiver(halCamera, receiver));
}

int32_t HalDeviceGigE::GetIsMulticastReceiver(bool8_t* receiver) {
    TESS_HALDEVICE_TRACE("GenTL::HalDeviceGigE::GetIsMulticastReceiver");
    return TranslateHalError(HAL_GigEGetIsMulticastReceiver(halCamera, receiver));
}

// Makes no HAL call and so logs no trace at 600; the refusal itself is logged at 400.
int32_t HalDeviceGigE::HaltEndpoint() {
    return GENTL_ERROR(GC_ERR_NOT_IMPLEMENTED, MsgNotImplemented(), "GenTL::HalDeviceGigE::HaltEndpoint");
}

int32_t HalDeviceGigE::SetAsyncTimeout(uint32_t timeoutUs, uint32_t retries) {
    TESS_HALDEVICE_TRACE("GenTL::HalDeviceGigE::SetAsyncTimeout");
    return TranslateHalError(HAL_GigESetGvcpTimeout(halCamera, timeoutUs, retries));
}

int32_t HalDeviceGigE::GetAsyncTimeout(uint32_t* timeoutUs, uint32_t* retries) {
    TESS_HALDEVICE_TRACE("GenTL::HalDeviceGigE::GetAsyncTimeout");
    return TranslateHalError(HAL_GigEGetGvcpTimeout(halCamera, timeoutUs, retries));
}

int32_t HalDeviceGigE::DiscoverMaxPacketSize(uint32_t* packetSize) {
    TESS_HALDEVICE_TRACE("GenTL::HalDeviceGigE::DiscoverMaxPacketSize");
    if (packetSize == nullptr)
        return TranslateHalError(HAL_INVALID_ARGUMENT);
    // The probe fills a local, so the caller's packet size changes only on success and a previous
    // value survives a failed probe.
    uint32_t size = 0;
    const uint32_t status = HAL_GigEProbePacketSize(halCamera, &size);
    if (status == HAL_OK)
        *packetSize = size;
    return TranslateHalError(status);
}

// The caller passes its own name because __LINE__ expands here: each refusal carries this same
// line, and only the function text tells which operation refused.
int32_t HalDeviceGigE::RefuseWithoutEvent(const char* function) {
    return GENTL_ERROR(GC_ERR_INVALID_PARAMETER, Translate("No event channel is registered on the camera."),
                       function);
}

}  // namespace GenTL
