// The frame rate and the line rate of the simulated cameras of the stream suites.
// TESS_SIM_FRAME_RATE (frames per second) and TESS_SIM_LINE_RATE (bits per second on the wire) slow
// them for builds that receive far slower than a release build, such as one under ThreadSanitizer:
//     TESS_SIM_FRAME_RATE=50 TESS_SIM_LINE_RATE=200000000 ctest -R stream
#pragma once

#include <cstdint>
#include <cstdlib>

namespace streamsim {

inline double SimRate(const char* variable, double normal)
{
    const char* text = std::getenv(variable);
    if (text == nullptr || *text == '\0')
        return normal;
    const double rate = std::atof(text);
    return rate > 0 ? rate : normal;
}

inline double SimFrameRate(double normal)
{
    return SimRate("TESS_SIM_FRAME_RATE", normal);
}

inline uint64_t SimLineRate(uint64_t normal)
{
    return static_cast<uint64_t>(SimRate("TESS_SIM_LINE_RATE", static_cast<double>(normal)));
}

}  // namespace streamsim
