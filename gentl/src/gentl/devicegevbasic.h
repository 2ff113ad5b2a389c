// The GigE device module of a camera that cannot be controlled from this host: its driver path is
// not compatible, it lies outside its adapter's subnet or it runs its firmware updater. It shows
// the camera's identity with access status "no access" and one data stream, and reads nothing
// else from the camera. Made by the GigE interface as DeviceGev is (see devicegev.h).
#pragma once

#include <cstdint>
#include <memory>

#include "gentl/src/gentl/devicegev.h"

namespace GenTL {

class DeviceGevBasic : public DeviceGev {
public:
    explicit DeviceGevBasic(uint64_t halCamera);
    DeviceGevBasic(uint64_t halCamera, std::shared_ptr<IHalDevice> halDevice, const GevCameraRecord& record);
    ~DeviceGevBasic() override;
};

}  // namespace GenTL
