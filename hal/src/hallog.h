// One finished line to the process-wide logger, module 0; for the HAL's own sources.
#pragma once

#include <cstdint>
#include <string>

void HalLogLine(int32_t priority, const std::string& text);
