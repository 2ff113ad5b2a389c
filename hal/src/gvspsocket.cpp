#include "hal/src/gvspsocket.h"

#include <arpa/inet.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <new>
#include <system_error>
#include <string>

#include "gentl/src/logging/Logger.h"
#include "hal/include/HalLog.h"
#include "hal/include/HalStatus.h"
#include "platform/Threads.h"

namespace {

constexpr uint32_t kMinReceiveBuffer = 8u << 20;
constexpr uint32_t kMaxReceiveBuffer = 64u << 20;
constexpr int kIdleTickMs = 20;         // how often an idle stream thread looks for stalled blocks
constexpr int kBatchesPerWake = 64;     // then the timers get their turn
// While a block arrives and the socket ran dry before a whole batch came, the thread waits this
// long before it looks again: the packets of the pause are then taken in one batch, not one
// wake-up each. The socket buffer holds far more than arrives meanwhile, even at 10 GbE. While
// resend requests are outstanding it waits less, so that their answers are taken soon and few
// requests are outstanding at a time.
constexpr long kCoalesceNs = 500000;
constexpr long kCoalesceResendNs = 100000;

void StreamLog(int32_t priority, const std::string& text)
{
    Log(GetLogger(0), priority, 0, text);
}

}  // namespace

// The acquisition's side of the assembler: the borrowed sink and sender, and the deadline timers
// on the channel's own timer service, all used on the stream thread only.
class GvspSocketReceiver::Host : public GvspAssemblerHost {
public:
    Host(GvspFrameSink& sink, GvspResendSender* sender, uint16_t channel)
        : sink_(sink), sender_(sender), channel_(channel), io_(1)
    {
    }

    bool TakeBuffer(GvspTarget* target) override { return sink_.TakeBuffer(target); }
    void BufferDone(const GvspTarget& target, const GvspFrameInfo& info) override { sink_.BufferDone(target, info); }

    uint32_t SendResend(uint16_t blockId, uint32_t first, uint32_t last) override
    {
        if (sender_ == nullptr)
            return HAL_NOT_INITIALIZED;
        return sender_->SendPacketResend(channel_, blockId, first, last);
    }

    void ArmTimer(uint64_t key, uint32_t ms) override
    {
        auto timer = std::make_unique<boost::asio::steady_timer>(io_, std::chrono::milliseconds(ms));
        timer->async_wait([this, key](const boost::system::error_code& error) {
            if (error)
                return;  // cancelled: its request ended some other way
            timers_.erase(key);
            if (assembler_ != nullptr)
                assembler_->OnResendTimeout(key);
        });
        timers_[key] = std::move(timer);
    }

    void ResentPacketTaken() override
    {
        if (sender_ != nullptr)
            sender_->ResentPacketTaken();
    }

    // Destroying the timer cancels its wait; a deadline that had already passed still calls its
    // handler, which the assembler ignores because the request is gone.
    void CancelTimer(uint64_t key) override { timers_.erase(key); }

    bool HasTimers() const { return !timers_.empty(); }

    // Milliseconds until the nearest deadline (0 when one has passed).
    int NearestDeadlineMs() const
    {
        const auto now = boost::asio::steady_timer::clock_type::now();
        auto nearest = boost::asio::steady_timer::clock_type::time_point::max();
        for (const auto& entry : timers_)
            nearest = std::min(nearest, entry.second->expiry());
        if (nearest <= now)
            return 0;
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(nearest - now).count() + 1;
        return static_cast<int>(std::min<int64_t>(ms, kIdleTickMs));
    }

    // Runs the handlers of the deadlines that have passed.
    void RunReady()
    {
        io_.restart();
        io_.poll();
    }

    void SetAssembler(GvspAssembler* assembler) { assembler_ = assembler; }

private:
    GvspFrameSink& sink_;
    GvspResendSender* sender_;
    uint16_t channel_;
    boost::asio::io_context io_;
    std::map<uint64_t, std::unique_ptr<boost::asio::steady_timer>> timers_;
    GvspAssembler* assembler_ = nullptr;
};

GvspSocketReceiver::GvspSocketReceiver() = default;

GvspSocketReceiver::~GvspSocketReceiver()
{
    Close();
}

uint32_t GvspSocketReceiver::PayloadPerPacket() const
{
    const uint32_t size = config_.assembly.packetSize;
    return size > GVSP_PACKET_OVERHEAD ? size - GVSP_PACKET_OVERHEAD : 0;
}

uint64_t GvspSocketReceiver::NowMs()
{
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

uint32_t GvspSocketReceiver::Open(const GvspSocketConfig& config)
{
    Close();
    if (config.assembly.packetSize <= GVSP_PACKET_OVERHEAD || config.assembly.packetSize > 65535 ||
        config.assembly.bufferCount == 0 || config.assembly.imageSize == 0 || config.batch == 0)
        return HAL_INVALID_ARGUMENT;
    config_ = config;

    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        HAL_LogErrorCode("InitIsoSocket()", errno, HAL_SOURCE, __LINE__);
        return HAL_INVALID_HANDLE;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = config.hostAddress;
    bool bound = false;
    for (uint32_t i = 0; i <= config.extraPorts && config.firstPort + i <= 65535; ++i) {
        address.sin_port = htons(static_cast<uint16_t>(config.firstPort + i));
        if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            bound = true;
            break;
        }
    }
    if (!bound) {
        HAL_LogErrorCode("InitIsoSocket()", errno, HAL_SOURCE, __LINE__);
        close(fd);
        return HAL_FAILED;
    }
    socklen_t length = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);

    // The socket buffer carries the stream while the stream thread is away: a few images' worth.
    uint64_t wanted = config.receiveBufferBytes;
    if (wanted == 0)
        wanted = std::clamp<uint64_t>(uint64_t{4} * config.assembly.imageSize, kMinReceiveBuffer, kMaxReceiveBuffer);
    const int ask = static_cast<int>(std::min<uint64_t>(wanted, 0x7FFFFFFF));
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &ask, sizeof ask) != 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &ask, sizeof ask);
    int granted = 0;
    length = sizeof granted;
    getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &length);
    // The system reports twice what it accounts for the data (it counts its own overhead too).
    receiveBuffer_ = static_cast<uint32_t>(granted / 2);
    StreamLog(700, "InitIsoSocket() - stream socket port " + std::to_string(port_) + ", receive buffer " +
                       std::to_string(receiveBuffer_) + " bytes (asked for " + std::to_string(ask) + ").");
    if (static_cast<uint64_t>(receiveBuffer_) < wanted / 2)
        StreamLog(400, "InitIsoSocket() - the system limits the stream receive buffer to " +
                           std::to_string(receiveBuffer_) + " bytes; packets may be lost at high rates "
                           "(raise net.core.rmem_max).");

    try {
        slotSize_ = config.assembly.packetSize - GVSP_IP_UDP_HEADERS;
        slots_.assign(static_cast<size_t>(config.batch) * slotSize_, 0);
        messages_.assign(config.batch, mmsghdr{});
        vectors_.assign(config.batch, iovec{});
        senders_.assign(config.batch, sockaddr_in{});
    } catch (const std::bad_alloc&) {
        close(fd);
        slots_.clear();
        return HAL_MEMORY_ALLOC_ERROR;
    }
    for (uint32_t i = 0; i < config.batch; ++i) {
        vectors_[i].iov_base = slots_.data() + static_cast<size_t>(i) * slotSize_;
        vectors_[i].iov_len = slotSize_;
        messages_[i].msg_hdr.msg_iov = &vectors_[i];
        messages_[i].msg_hdr.msg_iovlen = 1;
        messages_[i].msg_hdr.msg_name = &senders_[i];
    }
    socket_ = fd;
    return HAL_OK;
}

uint32_t GvspSocketReceiver::Start(GvspFrameSink& sink, GvspResendSender* sender, const GvspAssemblerConfig* assembly)
{
    if (socket_ < 0)
        return HAL_NOT_INITIALIZED;
    if (running_.load() || thread_.joinable())
        return HAL_DEVICE_BUSY;
    if (assembly != nullptr) {
        if (assembly->packetSize != config_.assembly.packetSize || assembly->bufferCount == 0 ||
            assembly->imageSize == 0)
            return HAL_INVALID_ARGUMENT;
        config_.assembly = *assembly;
    }
    // Counters start again with each acquisition.
    counters_.Reset();
    try {
        host_ = std::make_unique<Host>(sink, sender, config_.channel);
        assembler_ = std::make_unique<GvspAssembler>(config_.assembly, *host_, counters_);
    } catch (const std::bad_alloc&) {
        assembler_.reset();
        host_.reset();
        return HAL_MEMORY_ALLOC_ERROR;
    }
    host_->SetAssembler(assembler_.get());
    wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) {
        assembler_.reset();
        host_.reset();
        return HAL_THREAD_CREATE_FAILED;
    }
    stop_.store(false);
    std::promise<void> started;
    std::future<void> ready = started.get_future();
    try {
        thread_ = std::thread([this, &started] {
            tess::platform::RaiseCurrentThreadPriority();
            pthread_setname_np(pthread_self(), "gvsp-stream");
            running_.store(true);
            started.set_value();
            Run();
        });
    } catch (const std::system_error&) {
        close(wake_);
        wake_ = -1;
        assembler_.reset();
        host_.reset();
        return HAL_THREAD_CREATE_FAILED;
    }
    ready.wait();
    return HAL_OK;
}

void GvspSocketReceiver::Stop()
{
    if (!thread_.joinable())
        return;
    stop_.store(true);
    const uint64_t one = 1;
    if (write(wake_, &one, sizeof one) < 0) {
        // The flag alone ends the thread at its next tick.
    }
    thread_.join();
    running_.store(false);
    close(wake_);
    wake_ = -1;
    // The assembler goes first: its blocks end without a callback, its timers with the service.
    host_->SetAssembler(nullptr);
    assembler_.reset();
    host_.reset();
}

void GvspSocketReceiver::Close()
{
    Stop();
    if (socket_ >= 0) {
        shutdown(socket_, SHUT_RDWR);
        close(socket_);
        socket_ = -1;
    }
    slots_.clear();
    slots_.shrink_to_fit();
    messages_.clear();
    vectors_.clear();
    senders_.clear();
    port_ = 0;
}

int GvspSocketReceiver::PollTimeoutMs() const
{
    return host_->HasTimers() ? host_->NearestDeadlineMs() : kIdleTickMs;
}

void GvspSocketReceiver::Run()
{
    pollfd fds[2] = {{socket_, POLLIN, 0}, {wake_, POLLIN, 0}};
    while (!stop_.load(std::memory_order_relaxed)) {
        const int n = poll(fds, 2, PollTimeoutMs());
        if (n < 0 && errno != EINTR) {
            HAL_LogErrorCode("GigEVisionGrabLoop()", errno, HAL_SOURCE, __LINE__);
            break;
        }
        if (fds[1].revents != 0)
            break;
        uint32_t taken = 0;
        if (n > 0 && fds[0].revents != 0)
            taken = Drain();
        assembler_->SetNow(NowMs());
        RunTimers();
        assembler_->Tick();
        if (taken > 0 && taken < config_.batch && assembler_->InsideBlock()) {
            pollfd wake{wake_, POLLIN, 0};
            const timespec pause{0, assembler_->HasOutstandingRequests() ? kCoalesceResendNs : kCoalesceNs};
            ppoll(&wake, 1, &pause, nullptr);
        }
    }
}

void GvspSocketReceiver::RunTimers()
{
    if (host_->HasTimers())
        host_->RunReady();
}

uint32_t GvspSocketReceiver::Drain()
{
    const uint32_t batch = config_.batch;
    const uint32_t camera = config_.cameraAddress;
    for (int round = 0; round < kBatchesPerWake; ++round) {
        for (uint32_t i = 0; i < batch; ++i) {
            messages_[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
            messages_[i].msg_hdr.msg_flags = 0;
        }
        const int n = recvmmsg(socket_, messages_.data(), batch, MSG_DONTWAIT, nullptr);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                // A receive error (for example one queued by an ICMP message) is taken off the
                // socket by this call; the next one goes on.
                if (receiveErrors_++ == 0)
                    HAL_LogErrorCode("GigEVisionGrabLoop()", errno, HAL_SOURCE, __LINE__);
            }
            return 0;
        }
        assembler_->SetNow(NowMs());
        for (int i = 0; i < n; ++i) {
            const mmsghdr& m = messages_[i];
            const sockaddr_in& from = senders_[i];
            if (m.msg_hdr.msg_namelen < sizeof(sockaddr_in) || from.sin_family != AF_INET ||
                from.sin_addr.s_addr != camera) {
                counters_.Add(GVSP_COUNT_FOREIGN_SENDER);
                continue;
            }
            if ((m.msg_hdr.msg_flags & MSG_TRUNC) != 0) {
                counters_.Add(GVSP_COUNT_TRUNCATED);
                continue;
            }
            assembler_->OnPacket(static_cast<const uint8_t*>(vectors_[i].iov_base), m.msg_len);
        }
        if (static_cast<uint32_t>(n) < batch)
            return static_cast<uint32_t>(n);
        if (host_->HasTimers())
            RunTimers();
    }
    return batch;
}
