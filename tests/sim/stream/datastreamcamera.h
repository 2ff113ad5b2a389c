// The GigE data stream of a HalCamera opened as a consumer opens it: through a data stream handle,
// with its buffers announced and queued and the new-buffer event registered.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "gentl/include/TessarineGenTL.h"
#include "gentl/src/gentl/datastreamgev.h"
#include "gentl/src/gentl/handles.h"
#include "tests/sim/stream/halcamera.h"

namespace streamsim {

// The library opened once for the whole program: a suite registers it as a global environment.
class GenTLLibrary : public ::testing::Environment {
public:
    void SetUp() override { ASSERT_EQ(GenTL::GCInitLib(), GenTL::GC_ERR_SUCCESS); }
    void TearDown() override { GenTL::GCCloseLib(); }
};

class DataStreamCamera : public HalCamera {
protected:
    // The camera found and controlled, its data stream opened through a handle with `count`
    // buffers of `size` bytes announced and queued and the new-buffer event registered.
    void OpenDataStream(const gs::CameraConfig& c, int count, size_t size)
    {
        Open(c);
        stream = std::make_shared<GenTL::DataStreamGev>(handle_, 0);
        ASSERT_EQ(stream->Open(), GenTL::GC_ERR_SUCCESS);
        auto h = GenTL::CreateHandle<GenTL::DataStreamHandle>();
        h->module = stream;
        ds = h;
        AnnounceQueueAndRegister(count, size);
    }
    void AnnounceQueueAndRegister(int count, size_t size)
    {
        for (int i = 0; i < count; ++i) {
            GenTL::BUFFER_HANDLE b = nullptr;
            ASSERT_EQ(GenTL::DSAllocAndAnnounceBuffer(ds, size, nullptr, &b), GenTL::GC_ERR_SUCCESS);
            ASSERT_EQ(GenTL::DSQueueBuffer(ds, b), GenTL::GC_ERR_SUCCESS);
            buffers.push_back(b);
        }
        ASSERT_EQ(GenTL::GCRegisterEvent(ds, GenTL::EVENT_NEW_BUFFER, &event), GenTL::GC_ERR_SUCCESS);
    }
    void TearDown() override
    {
        if (ds != nullptr) {
            EXPECT_EQ(GenTL::DSClose(ds), GenTL::GC_ERR_SUCCESS);  // stops, unregisters, revokes
            ds = nullptr;
        }
        stream.reset();
        HalCamera::TearDown();
    }
    uint64_t Info(GenTL::BUFFER_HANDLE b, GenTL::BUFFER_INFO_CMD command)
    {
        GenTL::INFO_DATATYPE type = 0;
        uint64_t value = 0;
        size_t size = sizeof value;
        EXPECT_EQ(GenTL::DSGetBufferInfo(ds, b, command, &type, &value, &size), GenTL::GC_ERR_SUCCESS) << command;
        return value;
    }

    std::shared_ptr<GenTL::DataStreamGev> stream;
    GenTL::DS_HANDLE ds = nullptr;
    GenTL::EVENT_HANDLE event = nullptr;
    std::vector<GenTL::BUFFER_HANDLE> buffers;
};

}  // namespace streamsim
