// The basic GigE device module: the camera's identity, no access, one data stream.
#include "gentl/src/gentl/devicegevbasic.h"

#include "gentl/src/gentl/errordata.h"
#include "gentl/src/gentl/messages.h"

namespace GenTL {

DeviceGevBasic::DeviceGevBasic(uint64_t halCamera)
    : DeviceGevBasic(halCamera, std::make_shared<HalDeviceGigE>(halCamera), GevCameraRecord::Hal()) {}

DeviceGevBasic::DeviceGevBasic(uint64_t halCamera, std::shared_ptr<IHalDevice> halDevice,
                               const GevCameraRecord& record)
    : DeviceGev(BasicTag{}, halCamera, std::move(halDevice), record) {}

DeviceGevBasic::~DeviceGevBasic() {
    const int32_t result = ReleaseCamera();
    if (result != GC_ERR_SUCCESS) {
        GENTL_ERROR(result, MsgReleaseDevice(), "GenTL::DeviceGevBasic::~DeviceGevBasic");
    }
}

}  // namespace GenTL
