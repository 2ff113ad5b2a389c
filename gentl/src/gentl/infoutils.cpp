// Info answers for one value.
#include "gentl/src/gentl/infoutils.h"

#include <cstring>

#include "gentl/src/gentl/errordata.h"
#include "gentl/src/gentl/messages.h"
#include "gentl/src/logging/Logger.h"

namespace GenTL {
namespace {

// Turns one value into an answer of the GenTL info protocol: the caller either asks how many bytes
// are needed or gets the bytes and their data type. The typed overloads only work out address,
// size and type tag, then hand over to one shared routine that checks the pointers, handles the
// size query and copies. The forms without a type supply a throwaway type and take the same path.
// Port questions are first reduced to a name or a yes/no byte and then answered the same way.
// Nothing is kept between calls, so the result depends on the arguments alone.
constexpr const char* kSetInfoBuffer = "GenTL::InfoUtils::SetInfoBuffer";
constexpr const char* kGetPortInfo = "GenTL::InfoUtils::GetPortInfo";
constexpr const char* kGetPortInfoAccess = "GenTL::InfoUtils::GetPortInfoAccess";

// Checks run in a fixed order: piType, piSize, then the buffer. A null piType is therefore refused
// even for a pure size query. The bytes pointer only has to stay valid during the call, because
// the copy is finished before it returns.
int32_t Answer(const void* bytes, size_t needed, INFO_DATATYPE type, INFO_DATATYPE* piType, void* pBuffer,
               size_t* piSize) {
    if (piType == nullptr) {
        return GENTL_ERROR(GC_ERR_INVALID_PARAMETER, MsgInvalidParameterNull("INFO_DATATYPE * piType"), kSetInfoBuffer);
    }
    if (piSize == nullptr) {
        return GENTL_ERROR(GC_ERR_INVALID_PARAMETER, MsgInvalidParameterNull("size_t* piSize"), kSetInfoBuffer);
    }
    if (pBuffer == nullptr) {
        *piSize = needed;
        GENTL_LOG_TRACE(LogPriority::Debug, kSetInfoBuffer);
        return GC_ERR_SUCCESS;
    }
    // The capacity must be checked before the copy, since *piSize is all that is known about the
    // buffer. A four-byte value with *piSize == 3 fails here and leaves buffer, size and type as
    // they were; 4 or more passes, and *piSize then comes back as 4.
    if (*piSize < needed) {
        return GENTL_ERROR(GC_ERR_INVALID_BUFFER,
                           MsgInvalidParameterExpectedGreater("*piSize", static_cast<uint32_t>(*piSize),
                                                              static_cast<uint32_t>(needed)),
                           kSetInfoBuffer);
    }
    std::memcpy(pBuffer, bytes, needed);
    *piSize = needed;
    *piType = type;
    GENTL_LOG_TRACE(LogPriority::Debug, kSetInfoBuffer);
    return GC_ERR_SUCCESS;
}

template <class T>
int32_t AnswerWithoutType(const T& value, void* pBuffer, size_t* piSize) {
    // The local type gives the shared path a non-null piType, so its null check cannot fail on
    // behalf of a caller who never passed one. Whatever is written to it is dropped.
    INFO_DATATYPE type = INFO_DATATYPE_UNKNOWN;
    return InfoUtils::SetInfoBuffer(value, &type, pBuffer, piSize);
}

}  // namespace

int32_t InfoUtils::SetInfoBuffer(const std::string& value, INFO_DATATYPE* piType, void* pBuffer, size_t* piSize) {
    // The size counts the closing zero, so "Device" needs 7 bytes and an empty text still needs 1.
    // It comes from size(), so a zero inside the text does not shorten the answer.
    return Answer(value.c_str(), value.size() + 1, INFO_DATATYPE_STRING, piType, pBuffer, piSize);
}

int32_t InfoUtils::SetInfoBuffer(bool8_t value, INFO_DATATYPE* piType, void* pBuffer, size_t* piSize) {
    // The address is that of the by-value parameter, which lives until this call returns, long
    // enough for the copy.
    return Answer(&value, sizeof value, INFO_DATATYPE_BOOL8, piType, pBuffer, piSize);
}

int32_t InfoUtils::SetInfoBuffer(uint32_t value, INFO_DATATYPE* piType, void* pBuffer, size_t* piSize) {
    return Answer(&value, sizeof value, INFO_DATATYPE_UINT32, piType, pBuffer, piSize);
}

int32_t InfoUtils::SetInfoBuffer(int32_t value, INFO_DATATYPE* piType, void* pBuffer, size_t* piSize) {
    return Answer(&value, sizeof value, INFO_DATATYPE_UINT32, piType, pBuffer, piSize);
}

int32_t InfoUtils::SetInfoBuffer(uint64_t value, INFO_DATATYPE* piType, void* pBuffer, size_t* piSize) {
    return Answer(&value, sizeof value, INFO_DATATYPE_UINT64, piType, pBuffer, piSize);
}

int32_t InfoUtils::SetInfoBuffer(const std::string& value, void* pBuffer, size_t* piSize) {
    return AnswerWithoutType(value, pBuffer, piSize);
}

int32_t InfoUtils::SetInfoBuffer(bool8_t value, void* pBuffer, size_t* piSize) {
    return AnswerWithoutType(value, pBuffer, piSize);
}

int32_t InfoUtils::SetInfoBuffer(uint32_t value, void* pBuffer, size_t* piSize) {
    return AnswerWithoutType(value, pBuffer, piSize);
}

int32_t InfoUtils::SetInfoBuffer(int32_t value, void* pBuffer, size_t* piSize) {
    return AnswerWithoutType(value, pBuffer, piSize);
}

int32_t InfoUtils::SetInfoBuffer(uint64_t value, void* pBuffer, size_t* piSize) {
    return AnswerWithoutType(value, pBuffer, piSize);
}

int32_t InfoUtils::GetPortInfo(const std::string& portName, PORT_INFO_CMD iInfoCmd, INFO_DATATYPE* piType,
                               void* pBuffer, size_t* piSize) {
    if (iInfoCmd == PORT_INFO_MODULE) {
        return SetInfoBuffer(portName, piType, pBuffer, piSize);
    }
    // This range test relies on the four access commands having consecutive values. A command
    // added between them would pass here and then be refused by the switch in GetPortInfoAccess.
    if (iInfoCmd >= PORT_INFO_ACCESS_READ && iInfoCmd <= PORT_INFO_ACCESS_NI) {
        return GetPortInfoAccess(iInfoCmd, piType, pBuffer, piSize);
    }
    return GENTL_ERROR(GC_ERR_NOT_IMPLEMENTED,
                       MsgInvalidEnumRange("PORT_INFO_CMD iInfoCmd", static_cast<uint32_t>(iInfoCmd),
                                           PORT_INFO_ACCESS_READ, PORT_INFO_ACCESS_NI),
                       kGetPortInfo);
}

int32_t InfoUtils::GetPortInfoAccess(PORT_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer, size_t* piSize) {
    switch (iInfoCmd) {
        case PORT_INFO_ACCESS_READ:
        case PORT_INFO_ACCESS_WRITE:
            return SetInfoBuffer(static_cast<bool8_t>(1), piType, pBuffer, piSize);
        case PORT_INFO_ACCESS_NA:
        case PORT_INFO_ACCESS_NI:
            return SetInfoBuffer(static_cast<bool8_t>(0), piType, pBuffer, piSize);
        default:
            return GENTL_ERROR(GC_ERR_NOT_IMPLEMENTED,
                               MsgInvalidEnumRange("PORT_INFO_CMD iInfoCmd", static_cast<uint32_t>(iInfoCmd),
                                                   PORT_INFO_ACCESS_READ, PORT_INFO_ACCESS_NI),
                               kGetPortInfoAccess);
    }
}

// Works in two steps: the status sets which of the four answers are true, then the command picks
// one of them. With READONLY, READ answers 1 while WRITE, NA and NI answer 0.
int32_t InfoUtils::GetPortInfoAccess(DEVICE_ACCESS_STATUS accessStatus, PORT_INFO_CMD iInfoCmd, INFO_DATATYPE* piType,
                                     void* pBuffer, size_t* piSize) {
    // Answers of READ, WRITE, NA, NI by access status.
    bool read = false, write = false, na = false, ni = false;
    // The name only feeds the error text, so a refused command is reported together with the
    // status it was asked under.
    const char* name = "PORT_INFO_CMD iInfoCmd";
    switch (accessStatus) {
        case DEVICE_ACCESS_STATUS_READWRITE:
            read = write = true;
            name = "accessStatus == DEVICE_ACCESS_STATUS_READWRITE PORT_INFO_CMD iInfoCmd";
            break;
        case DEVICE_ACCESS_STATUS_READONLY:
            read = true;
            name = "accessStatus == DEVICE_ACCESS_STATUS_READONLY PORT_INFO_CMD iInfoCmd";
            break;
        case DEVICE_ACCESS_STATUS_NOACCESS:
            na = true;
            name = "accessStatus == DEVICE_ACCESS_STATUS_NOACCESS PORT_INFO_CMD iInfoCmd";
            break;
        // Every status not listed above lands here and makes NI the one command answered with 1.
        default:
            ni = true;
            break;
    }
    bool answer = false;
    switch (iInfoCmd) {
        case PORT_INFO_ACCESS_READ: answer = read; break;
        case PORT_INFO_ACCESS_WRITE: answer = write; break;
        case PORT_INFO_ACCESS_NA: answer = na; break;
        case PORT_INFO_ACCESS_NI: answer = ni; break;
        // The command is judged after the status, so an unknown command fails under every status
        // and no answer is written.
        default:
            return GENTL_ERROR(GC_ERR_NOT_IMPLEMENTED,
                               MsgInvalidEnumRange(name, static_cast<uint32_t>(iInfoCmd), PORT_INFO_ACCESS_READ,
                                                   PORT_INFO_ACCESS_NI),
                               kGetPortInfoAccess);
    }
    return SetInfoBuffer(static_cast<bool8_t>(answer ? 1 : 0), piType, pBuffer, piSize);
}

// The modulo keeps the shift below 32, as shifting a 32-bit value by its full width or more is
// undefined in C++. Bit 34 therefore tests bit 2: for value 4 the result is true.
bool IsBitSet(uint32_t value, uint8_t bit) { return ((value >> (bit % 32u)) & 1u) != 0; }

}  // namespace GenTL
