// The fixed wording of every parameter, enumeration, time-out, HAL and allocation message of the
// GenTL layer. Each builder returns the text; none logs. Put the text into an error record:
//     return GENTL_ERROR(GenTL::GC_ERR_INVALID_PARAMETER, MsgInvalidParameterNull("size_t *piSize"), kFunction);
// Names are passed as the GenTL interface declares the parameter; numbers print in unsigned
// decimal (a negative 32-bit value prints its unsigned reading). The leading fixed text of each
// builder passes through the Boost.Locale message lookup of the global locale (unchanged without
// a catalogue). Use Translate() for a fixed message of your own.
#pragma once

#include <cstdint>
#include <string>

// The message lookup of a fixed text.
std::string Translate(const char* text);

std::string MsgInvalidParameterNull(const std::string& name);
std::string MsgInvalidParameterNullExpected(const std::string& name, uint32_t value);
std::string MsgInvalidParameterNullRange(const std::string& name, uint32_t low, uint32_t high);
std::string MsgParameterShouldBeNull(const std::string& name);
std::string MsgInvalidParameterName(const std::string& name);
std::string MsgInvalidParameterValue(const std::string& name, uint32_t value);
std::string MsgInvalidParameterExpectedEqual(const std::string& name, uint32_t value, uint32_t expected);
std::string MsgInvalidParameterExpectedGreater(const std::string& name, uint32_t value, uint32_t limit);
std::string MsgInvalidParameterExpectedLess(const std::string& name, uint32_t value, uint32_t limit);
std::string MsgInvalidParameterRange(const std::string& name, uint32_t value, uint32_t low, uint32_t high);
std::string MsgInvalidEnumExpectedEqual(const std::string& name, uint32_t value, uint32_t expected);
std::string MsgInvalidEnumRange(const std::string& name, uint32_t value, uint32_t low, uint32_t high);
std::string MsgTimeout(const std::string& name, uint64_t value);
std::string MsgNeedsOverload();
std::string MsgNotImplemented();
std::string MsgInterfaceFromId(const std::string& id);
std::string MsgHalErrorTranslation();
std::string MsgHalStreamStatistics();
std::string MsgHalCallFailed(const std::string& name);
std::string MsgHalErrorCode(const std::string& text, const std::string& codeName);
std::string MsgNotInitialized();
std::string MsgInvalidDeviceHandle();
std::string MsgInvalidPortHandle();
std::string MsgReleaseDevice();
std::string MsgBufferUnderrun(uint64_t count);
std::string MsgFailedBuffer(uint64_t count);
std::string MsgHeartbeatThreadStart();
std::string MsgAsyncTimeoutSet();
std::string MsgAllocateMemory(const std::string& what);
std::string MsgDeleteMemory(const std::string& what);
std::string MsgFrameTrace(uint64_t frameId, uint64_t timestamp);
