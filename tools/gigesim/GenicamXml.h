// The simulated camera's own GenICam description of its feature registers.
#pragma once

#include <string>

#include "tools/gigesim/CameraConfig.h"

namespace tess::gigesim {

// The XML text (GenApi schema 1.1) for a camera with these settings.
std::string BuildGenicamXml(const CameraConfig& cfg);
// The file name the first URL names.
std::string GenicamXmlFileName(const CameraConfig& cfg);

}  // namespace tess::gigesim
