// The message builders of the GenTL layer.
#include "gentl/src/gentl/messages.h"

#include <boost/lexical_cast.hpp>
#include <boost/locale/message.hpp>
#include <locale>

namespace {

// Builds the fixed English wording of the GenTL layer's messages and returns it as a string,
// without logging or keeping state. A builder first turns its numbers into text with Num, then
// looks up its fixed text with Translate and appends names, numbers and connecting words. Those
// connecting words, such as " is NULL." or " Expected range from ", are not looked up and stay
// English under a translated opening.
std::string Num(uint32_t value) { return boost::lexical_cast<std::string>(value); }
// Num has exactly these two widths. A call with a plain int would be ambiguous, so each builder
// declares its number as uint32_t or uint64_t and lets the conversion happen at its own caller.
std::string Num(uint64_t value) { return boost::lexical_cast<std::string>(value); }

}  // namespace

// The locale is taken afresh on each call, so a change of the global locale shows in the next
// message. The text itself is the lookup key: a catalogue entry has to match it exactly, trailing
// space included, and rewording a literal here drops its translation.
std::string Translate(const char* text) { return boost::locale::gettext(text, std::locale()); }

std::string MsgInvalidParameterNull(const std::string& name) {
    return Translate("Invalid parameter. ") + name + " is NULL.";
}

// The name appears twice. With "p" and 4 the text reads "Invalid parameter. p is NULL." followed
// by "Expected p = 4."
std::string MsgInvalidParameterNullExpected(const std::string& name, uint32_t value) {
    const std::string v = Num(value);
    return Translate("Invalid parameter. ") + name + " is NULL. " + " Expected " + name + " = " + v + ".";
}

// Nothing checks that low is at most high; both bounds are printed as given.
std::string MsgInvalidParameterNullRange(const std::string& name, uint32_t low, uint32_t high) {
    const std::string l = Num(low), h = Num(high);
    return Translate("Invalid parameter. ") + name + " is NULL. " + " Expected range from " + l + " to " + h + ".";
}

std::string MsgParameterShouldBeNull(const std::string& name) {
    return Translate("Invalid parameter. ") + name + " should be NULL.";
}

// The key here has no period after "parameter", so it needs its own catalogue entry beside
// "Invalid parameter. ", which the neighbouring builders share.
std::string MsgInvalidParameterName(const std::string& name) { return Translate("Invalid parameter ") + name + "."; }

// A wider value has to be narrowed before the call and then prints its low 32 bits only.
std::string MsgInvalidParameterValue(const std::string& name, uint32_t value) {
    const std::string v = Num(value);
    return Translate("Invalid parameter. ") + name + " = " + v + ".";
}

std::string MsgInvalidParameterExpectedEqual(const std::string& name, uint32_t value, uint32_t expected) {
    const std::string v = Num(value), e = Num(expected);
    return Translate("Invalid parameter. ") + name + " = " + v + " Expected value = " + e + ".";
}

// The limit is printed after a strict ">", so the wording excludes the limit itself. The builder
// compares nothing; the caller has already decided that the value fails.
std::string MsgInvalidParameterExpectedGreater(const std::string& name, uint32_t value, uint32_t limit) {
    const std::string v = Num(value), l = Num(limit);
    return Translate("Invalid parameter. ") + name + " = " + v + " Expected value " + " > " + l + ".";
}

std::string MsgInvalidParameterExpectedLess(const std::string& name, uint32_t value, uint32_t limit) {
    const std::string v = Num(value), l = Num(limit);
    return Translate("Invalid parameter. ") + name + " = " + v + " Expected value " + " < " + l + ".";
}

// Value 9 with bounds 1 and 4 for "n" gives "Invalid parameter. n = 9 Expected range from 1 to 4."
std::string MsgInvalidParameterRange(const std::string& name, uint32_t value, uint32_t low, uint32_t high) {
    const std::string v = Num(value), l = Num(low), h = Num(high);
    return Translate("Invalid parameter. ") + name + " = " + v + " Expected range from " + l + " to " + h + ".";
}

std::string MsgInvalidEnumExpectedEqual(const std::string& name, uint32_t value, uint32_t expected) {
    const std::string v = Num(value), e = Num(expected);
    return Translate("Invalid enum. ") + name + " = " + v + " Expected value = " + e + ".";
}

// Differs from MsgInvalidParameterRange in its opening words alone, which form a separate lookup
// key.
std::string MsgInvalidEnumRange(const std::string& name, uint32_t value, uint32_t low, uint32_t high) {
    const std::string v = Num(value), l = Num(low), h = Num(high);
    return Translate("Invalid enum. ") + name + " = " + v + " Expected range from " + l + " to " + h + ".";
}

// Takes 64 bits, so a wait of all ones prints as 18446744073709551615 instead of being cut to 32
// bits.
std::string MsgTimeout(const std::string& name, uint64_t value) {
    const std::string v = Num(value);
    return Translate("Timeout error ") + name + " = " + v + ".";
}

std::string MsgNeedsOverload() { return Translate("Error function needs to be overloaded for specific interface type."); }

std::string MsgNotImplemented() { return Translate("Error function has not been implemented."); }

// The text ends with the ID itself, with no closing period that could be read as part of it.
std::string MsgInterfaceFromId(const std::string& id) {
    return Translate("Error fetching interface based on interface ID ") + id;
}

std::string MsgHalErrorTranslation() { return Translate("Error translating from HAL error code to GenTL error code."); }

std::string MsgHalStreamStatistics() { return Translate("Error getting stream statistics from HAL"); }

std::string MsgHalCallFailed(const std::string& name) { return Translate("Error calling HAL function ") + name + "."; }

// The caller's text comes first and is not looked up again, so it can be the finished result of
// another builder. With MsgHalCallFailed("F") and "E" it gives "Error calling HAL function F.
// Error reported by HAL. Failed with error code E."
std::string MsgHalErrorCode(const std::string& text, const std::string& codeName) {
    return text + " " + Translate("Error reported by HAL. Failed with error code") + " " + codeName + ".";
}

std::string MsgNotInitialized() { return Translate("Error GenTL library is not initialized."); }

std::string MsgInvalidDeviceHandle() { return Translate("Error invalid device handle."); }

std::string MsgInvalidPortHandle() { return Translate("Error invalid port handle."); }

std::string MsgReleaseDevice() { return Translate("Error releasing device."); }

std::string MsgBufferUnderrun(uint64_t count) {
    const std::string c = Num(count);
    return Translate("Buffer Underrun Detected. Buffer Underrun Count = ") + c + ".";
}

std::string MsgFailedBuffer(uint64_t count) {
    const std::string c = Num(count);
    return Translate("Failed Buffer Detected. Failed Buffer Count = ") + c + ".";
}

std::string MsgHeartbeatThreadStart() { return Translate("Failed to start heartbeat thread."); }

std::string MsgAsyncTimeoutSet() { return Translate("Failed to set async timeout."); }

std::string MsgAllocateMemory(const std::string& what) { return Translate("Failed to Allocate Memory for ") + what + "."; }

std::string MsgDeleteMemory(const std::string& what) { return Translate("Failed to Delete Memory for ") + what + "."; }

// Both numbers print as raw 64-bit counts; no unit is added to the timestamp.
std::string MsgFrameTrace(uint64_t frameId, uint64_t timestamp) {
    const std::string f = Num(frameId), t = Num(timestamp);
    return Translate("GenTL Trace: Frame ID = ") + f + ", Timestamp = " + t + ".";
}
