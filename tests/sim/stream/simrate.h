// The frame rate of the simulated cameras of the stream suites. TESS_SIM_FRAME_RATE (frames per
// second) slows them for builds that receive far slower than a release build, such as one under
// ThreadSanitizer: TESS_SIM_FRAME_RATE=50 ctest -R stream
#pragma once

#include <cstdlib>

namespace streamsim {

inline double SimFrameRate(double normal)
{
    const char* text = std::getenv("TESS_SIM_FRAME_RATE");
    if (text == nullptr || *text == '\0')
        return normal;
    const double rate = std::atof(text);
    return rate > 0 ? rate : normal;
}

}  // namespace streamsim
