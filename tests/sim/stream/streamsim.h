// A simulated camera in a namespace of its own behind a veth, and the pieces that drive a socket
// stream channel against it: the camera's registers for the stream code, PACKETRESEND commands
// over UDP, and a pool of stream buffers that checks every delivered pixel.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hal/include/HalStatus.h"
#include "hal/src/gigestreamcamera.h"
#include "hal/src/gvcpcodec.h"
#include "hal/src/gvspsocket.h"
#include "tests/support/netns.h"
#include "tools/gigesim/Camera.h"
#include "tools/gigesim/Gvsp.h"

namespace streamsim {

constexpr const char* kHostIp = "10.71.0.1";
constexpr const char* kCamIp = "10.71.0.2";
constexpr const char* kHostIf = "gsth0";

inline uint32_t NetAddress(const char* dotted)
{
    in_addr a{};
    inet_pton(AF_INET, dotted, &a);
    return a.s_addr;
}

// The camera's namespace, the veth to it (host end in the caller's namespace) and the camera.
class SimLink {
public:
    explicit SimLink(int mtu = 1500)
    {
        ns_ = std::make_unique<tess::test::NetNamespace>();
        tess::test::MakeVeth({nullptr, kHostIf, std::string(kHostIp) + "/24", "02:00:00:71:00:01"},
                             {ns_.get(), "gstc0", std::string(kCamIp) + "/24", "02:00:00:71:00:02"}, mtu);
    }
    ~SimLink()
    {
        camera.reset();
        tess::test::Run({"ip", "link", "del", kHostIf});
    }
    tess::gigesim::CameraConfig Config() const
    {
        tess::gigesim::CameraConfig c;
        c.address = kCamIp;
        c.netns = "/run/netns/" + ns_->Name();
        c.serial = "71000001";
        return c;
    }
    tess::gigesim::Camera& Start(const tess::gigesim::CameraConfig& c)
    {
        camera = std::make_unique<tess::gigesim::Camera>(c);
        return *camera;
    }

    const tess::test::NetNamespace& Namespace() const { return *ns_; }

    std::unique_ptr<tess::gigesim::Camera> camera;

private:
    std::unique_ptr<tess::test::NetNamespace> ns_;
};

// The camera's registers as its firmware sees them (no privilege checks).
class SimStreamCamera : public GigEStreamCamera {
public:
    explicit SimStreamCamera(tess::gigesim::Camera& camera) : camera_(camera) {}
    uint32_t ReadRegister(uint32_t address, uint32_t* value) override
    {
        return camera_.ReadRegister(address, value) == 0 ? HAL_OK : HAL_INVALID_ARGUMENT;
    }
    uint32_t WriteRegister(uint32_t address, uint32_t value) override
    {
        writes.push_back({address, value});
        return camera_.WriteRegister(address, value) == 0 ? HAL_OK : HAL_FAILED;
    }
    void SendTraversalPacket(uint32_t, int) override {}

    std::vector<std::pair<uint32_t, uint32_t>> writes;

private:
    tess::gigesim::Camera& camera_;
};

// PACKETRESEND commands from a UDP socket of the host to the camera's control port.
class UdpResendSender : public GvspResendSender {
public:
    UdpResendSender()
    {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        to_.sin_family = AF_INET;
        to_.sin_port = htons(GVCP_PORT);
        to_.sin_addr.s_addr = NetAddress(kCamIp);
    }
    ~UdpResendSender() override { close(fd_); }
    uint32_t SendPacketResend(uint16_t channel, uint16_t blockId, uint32_t first, uint32_t last) override
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            longest_ = std::max(longest_, last - first + 1);
        }
        uint8_t cmd[GVCP_PACKETRESEND_CMD_SIZE];
        const size_t n = gvcp_build_packetresend(cmd, sizeof cmd, ++id_, channel, blockId, first, last);
        const ssize_t sent = sendto(fd_, cmd, n, 0, reinterpret_cast<const sockaddr*>(&to_), sizeof to_);
        return sent == static_cast<ssize_t>(n) ? HAL_OK : HAL_INVALID_DATA;
    }

    // The most packets one request asked for.
    uint32_t Longest() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return longest_;
    }

private:
    int fd_ = -1;
    sockaddr_in to_{};
    uint16_t id_ = 0;
    mutable std::mutex mutex_;  // guards longest_ (read by the test thread)
    uint32_t longest_ = 0;
};

struct Frame {
    uint64_t blockId;
    GvspFrameInfo info;
    bool pixelsMatch;
};

// Stream buffers handed out one per block; each finished buffer is checked pixel by pixel against
// the camera's pattern (when checkPixels) and goes straight back to the pool.
class BufferPool : public GvspFrameSink {
public:
    BufferPool(size_t count, uint32_t size, bool checkPixels = true) : size_(size), check_(checkPixels)
    {
        for (size_t i = 0; i < count; ++i) {
            memory_.emplace_back(size);
            free_.push_back(i);
        }
    }
    bool TakeBuffer(GvspTarget* target) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (free_.empty())
            return false;
        const size_t i = free_.front();
        free_.pop_front();
        target->memory = memory_[i].data();
        target->capacity = size_;
        target->cookie = reinterpret_cast<void*>(i);
        return true;
    }
    // Runs on the stream thread for every finished buffer, before the pool takes it back (a test
    // holds the thread there to force an order).
    void OnDone(std::function<void(const GvspFrameInfo&)> hook) { hook_ = std::move(hook); }
    void BufferDone(const GvspTarget& target, const GvspFrameInfo& info) override
    {
        if (hook_)
            hook_(info);
        bool match = false;
        if (check_ && info.status == HAL_OK && info.width > 0 &&
            static_cast<uint64_t>(info.width) * info.height <= target.capacity)
            match = tess::gigesim::FindPatternMismatch(target.memory, info.width, info.height, info.blockId) < 0;
        std::lock_guard<std::mutex> lock(mutex_);
        frames_.push_back({info.blockId, info, match});
        free_.push_back(reinterpret_cast<size_t>(target.cookie));
        done_.notify_all();
    }
    bool WaitFrames(size_t n, std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return done_.wait_for(lock, timeout, [&] { return frames_.size() >= n; });
    }
    std::vector<Frame> Frames() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return frames_;
    }
    size_t FreeCount() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return free_.size();
    }
    // Every buffer is free again (what a stream does after stopping its channel).
    void ReclaimAll()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        free_.clear();
        for (size_t i = 0; i < memory_.size(); ++i)
            free_.push_back(i);
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        frames_.clear();
    }

private:
    uint32_t size_;
    bool check_;
    std::function<void(const GvspFrameInfo&)> hook_;  // set before the stream starts
    mutable std::mutex mutex_;  // guards free_ and frames_
    std::condition_variable done_;
    std::vector<std::vector<uint8_t>> memory_;
    std::deque<size_t> free_;
    std::vector<Frame> frames_;
};

// Points channel 0 of the camera at the receiver's socket with the packet size.
inline void ProgramChannel(GigEStreamCamera& camera, uint16_t port, uint32_t packetSize)
{
    camera.WriteRegister(GevStreamRegister(0, GEV_REG_SCDA), ntohl(NetAddress(kHostIp)));
    camera.WriteRegister(GevStreamRegister(0, GEV_REG_SCP), port);
    uint32_t scps = 0;
    camera.ReadRegister(GevStreamRegister(0, GEV_REG_SCPS), &scps);
    camera.WriteRegister(GevStreamRegister(0, GEV_REG_SCPS), (scps & 0xFFFF0000u) | packetSize);
}

inline GvspSocketConfig ReceiverConfig(uint32_t packetSize, uint32_t imageSize, uint32_t buffers, bool resend)
{
    GvspSocketConfig c;
    c.hostAddress = NetAddress(kHostIp);
    c.cameraAddress = NetAddress(kCamIp);
    c.assembly.packetSize = packetSize;
    c.assembly.imageSize = imageSize;
    c.assembly.bufferCount = buffers;
    c.assembly.resend.enabled = resend;
    return c;
}

}  // namespace streamsim
