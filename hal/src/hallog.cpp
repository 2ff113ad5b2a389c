// The HAL's error lines on the process-wide logger.
#include "hal/include/HalLog.h"

#include <cerrno>

#include "gentl/src/gentl/gentlcommon.h"
#include "gentl/src/logging/Logger.h"
#include "hal/src/hallog.h"
#include "platform/Errors.h"

void HalLogLine(int32_t priority, const std::string& text)
{
    Log(GetLogger(0), priority, 0, text);
}

// The source text goes straight after the code with no separator, so any bracket or space between
// them must come with source itself.
void HAL_LogError(std::string_view function, uint32_t code, std::string_view source, uint32_t line)
{
    std::string text(function);
    text.append(" error: ").append(std::to_string(code)).append(source);
    text.append(" line: ").append(std::to_string(line));
    HalLogLine(700, text);
}

void HAL_LogErrorCode(std::string_view function, int32_t code, std::string_view source, uint32_t line)
{
    std::string text(function);
    text.append(" error: ").append(std::to_string(code)).append("(").append(source);
    text.append(" [").append(std::to_string(line)).append("])");
    HalLogLine(700, text);
}

void HAL_LogSocketError(std::string_view function, std::string_view source, uint32_t line)
{
    // Socket calls report their failure in errno.
    HAL_LogErrorCode(function, errno, source, line);
}

void HAL_LogLastError(std::string_view function, std::string_view source, uint32_t line)
{
    // The last error is read before any text is built or logged, so logging cannot replace it.
    // Callers must log before making another call that may set it.
    HAL_LogError(function, tess::platform::LastError(), source, line);
}

void HAL_Trace(std::string_view, std::string_view, std::string_view, uint32_t) {}

std::string HalSourceText(std::string_view path)
{
    std::string text("src\\");
    text.append(BareSourceName(path));
    return text;
}
