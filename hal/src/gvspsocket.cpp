#include "hal/src/gvspsocket.h"

#include <arpa/inet.h>
#include <linux/sock_diag.h>
#include <net/if.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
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
#include "platform/Adapters.h"
#include "platform/Threads.h"

namespace {

constexpr uint32_t kMinReceiveBuffer = 8u << 20;
constexpr uint32_t kMaxReceiveBuffer = 64u << 20;
constexpr int kIdleTickMs = 20;         // how often an idle stream thread looks for stalled blocks
constexpr int kBatchesPerWake = 64;     // then the timers get their turn
constexpr uint32_t kRingPacketsPerTurn = 4096;  // likewise on the packet ring
constexpr uint32_t kRingPacketsPerWake = 16 * kRingPacketsPerTurn;  // then the thread looks for a stop
// While a block arrives and the socket (or the ring) ran dry, the thread waits up to this long
// before it looks again: the packets of the pause are then taken in one go, not one wake-up each.
// It waits only as long as half the granted receive buffer (or the ring) holds at the rate the
// packets arrive, and not at all for a while after the system dropped packets. While resend
// requests are outstanding it waits less, so that their answers are taken soon and few requests
// are outstanding at a time.
constexpr long kCoalesceResendNs = 100000;
constexpr long kMinPauseNs = 20000;     // a shorter pause saves nothing
constexpr uint64_t kRateWindowNs = 2000000;
constexpr uint64_t kNoPauseAfterDropsNs = 1000000000;
constexpr uint64_t kDropReadNs = 1000000;  // how often a busy socket's drop count is read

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
    return NowNs() / 1000000;
}

uint64_t GvspSocketReceiver::NowNs()
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

void GvspApplyEnvironment(GvspSocketConfig* config)
{
    if (const char* path = std::getenv("TESS_GVSP_RECEIVE")) {
        const std::string p(path);
        config->path = p == "socket" ? GvspReceivePath::kSocket
                       : p == "ring" ? GvspReceivePath::kRing
                                     : GvspReceivePath::kAuto;
    }
    if (const char* limit = std::getenv("TESS_GVSP_RCVBUF_LIMIT")) {
        const unsigned long long v = std::strtoull(limit, nullptr, 10);
        config->receiveBufferLimit = static_cast<uint32_t>(std::min<unsigned long long>(v, 0x7FFFFFFF));
    }
}

namespace {

std::string DottedAddress(uint32_t addressNet)
{
    char text[INET_ADDRSTRLEN] = {};
    in_addr a{};
    a.s_addr = addressNet;
    inet_ntop(AF_INET, &a, text, sizeof text);
    return text;
}

bool IsMulticast(uint32_t addressNet)
{
    return (ntohl(addressNet) >> 28) == 0xE;
}

}  // namespace

uint32_t GvspSocketReceiver::Open(const GvspSocketConfig& config)
{
    Close();
    if (config.assembly.packetSize <= GVSP_PACKET_OVERHEAD || config.assembly.packetSize > 65535 ||
        config.assembly.bufferCount == 0 || config.assembly.imageSize == 0 || config.batch == 0)
        return HAL_INVALID_ARGUMENT;
    config_ = config;
    const uint32_t opened = OpenSocket(config);
    if (opened != HAL_OK)
        return opened;

    if (config.path != GvspReceivePath::kSocket)
        OpenRing(config);
    if (config.path == GvspReceivePath::kRing && !ring_.IsOpen()) {
        StreamLog(400, "InitIsoSocket() - stream port " + std::to_string(port_) + ": no packet ring: " + ringRefusal_ + ".");
        Close();
        return HAL_NOT_SUPPORTED;
    }
    if (ring_.IsOpen()) {
        // Everything arrives through the ring: the socket only holds the port and drops what
        // reaches it, before it is queued.
        sock_filter none = BPF_STMT(BPF_RET | BPF_K, 0);
        sock_fprog dropAll{1, &none};
        if (setsockopt(socket_, SOL_SOCKET, SO_ATTACH_FILTER, &dropAll, sizeof dropAll) != 0) {
            ringRefusal_ = std::string("the socket filter: ") + std::strerror(errno);
            ring_.Close();
        }
    }
    if (ring_.IsOpen()) {
        StreamLog(600, "InitIsoSocket() - stream port " + std::to_string(port_) + " receives on a packet ring on " +
                           interfaceName_ + " (" + std::to_string(ring_.BlockCount()) + " blocks of " +
                           std::to_string(ring_.BlockBytes() >> 10) + " KiB).");
    } else {
        SizeReceiveBuffer(config);
    }

    try {
        slotSize_ = config.assembly.packetSize - GVSP_IP_UDP_HEADERS;
        if (!ring_.IsOpen()) {
            slots_.assign(static_cast<size_t>(config.batch) * slotSize_, 0);
            messages_.assign(config.batch, mmsghdr{});
            vectors_.assign(config.batch, iovec{});
        }
    } catch (const std::bad_alloc&) {
        Close();
        return HAL_MEMORY_ALLOC_ERROR;
    }
    for (uint32_t i = 0; i < messages_.size(); ++i) {
        vectors_[i].iov_base = slots_.data() + static_cast<size_t>(i) * slotSize_;
        vectors_[i].iov_len = slotSize_;
        messages_[i].msg_hdr.msg_iov = &vectors_[i];
        messages_[i].msg_hdr.msg_iovlen = 1;
    }
    return HAL_OK;
}

uint32_t GvspSocketReceiver::OpenSocket(const GvspSocketConfig& config)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        HAL_LogErrorCode("InitIsoSocket()", errno, HAL_SOURCE, __LINE__);
        return HAL_INVALID_HANDLE;
    }
    const uint32_t destination = config.destinationAddress != 0 ? config.destinationAddress : config.hostAddress;
    const bool group = IsMulticast(destination);
    const int one = 1;
    // Resend requests and the traversal datagram leave through the camera's adapter, not through
    // the first adapter of the subnet in the routes. Without the right to bind (before Linux 5.7)
    // the routes choose.
    if (!config.adapterName.empty())
        setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, config.adapterName.c_str(),
                   static_cast<socklen_t>(config.adapterName.size()));
    if (config.sharePort)
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = destination;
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
    if (group) {
        // Only this group's datagrams, received on the host interface of the camera.
        const int none = 0;
        setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &none, sizeof none);
        ip_mreq membership{};
        membership.imr_multiaddr.s_addr = destination;
        membership.imr_interface.s_addr = config.hostAddress;
        if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership) != 0) {
            StreamLog(400, "InitIsoSocket() - cannot join the multicast group " + DottedAddress(destination) + " on " +
                               DottedAddress(config.hostAddress) + ": " + std::strerror(errno) + ".");
            close(fd);
            return HAL_FAILED;
        }
    }
    // Connected to the camera's address (any port): the system drops datagrams of other senders
    // before they are queued, and no receive needs to ask who sent a datagram.
    sockaddr_in camera{};
    camera.sin_family = AF_INET;
    camera.sin_addr.s_addr = config.cameraAddress;
    camera.sin_port = 0;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&camera), sizeof camera) != 0) {
        HAL_LogErrorCode("InitIsoSocket()", errno, HAL_SOURCE, __LINE__);
        close(fd);
        return HAL_FAILED;
    }
    socket_ = fd;
    return HAL_OK;
}

void GvspSocketReceiver::OpenRing(const GvspSocketConfig& config)
{
    ringRefusal_.clear();
    uint32_t index = config.adapterIndex;
    char name[IF_NAMESIZE] = {};
    if (index != 0 && if_indextoname(index, name) != nullptr)
        interfaceName_ = name;
    else
        index = tess::platform::RouteInterfaceIndex(ntohl(config.cameraAddress), &interfaceName_);
    GvspRingFilter filter;
    filter.interfaceIndex = index;
    filter.sourceAddress = config.cameraAddress;
    filter.destinationAddress = config.destinationAddress != 0 ? config.destinationAddress : config.hostAddress;
    filter.destinationPort = port_;
    if (index == 0) {
        ringRefusal_ = "no route to the camera";
        return;
    }
    ring_.Open(filter, GvspRingSizeFor(config.assembly.imageSize, config.assembly.packetSize), &ringRefusal_);
}

void GvspSocketReceiver::SizeReceiveBuffer(const GvspSocketConfig& config)
{
    // The socket buffer carries the stream while the stream thread is away: a few images' worth.
    uint64_t wanted = config.receiveBufferBytes;
    if (wanted == 0)
        wanted = std::clamp<uint64_t>(uint64_t{4} * config.assembly.imageSize, kMinReceiveBuffer, kMaxReceiveBuffer);
    uint64_t asked = wanted;
    if (config.receiveBufferLimit != 0)
        asked = std::min<uint64_t>(asked, config.receiveBufferLimit);
    const int ask = static_cast<int>(std::min<uint64_t>(asked, 0x7FFFFFFF));
    if (config.receiveBufferLimit != 0 || setsockopt(socket_, SOL_SOCKET, SO_RCVBUFFORCE, &ask, sizeof ask) != 0)
        setsockopt(socket_, SOL_SOCKET, SO_RCVBUF, &ask, sizeof ask);
    int granted = 0;
    socklen_t length = sizeof granted;
    getsockopt(socket_, SOL_SOCKET, SO_RCVBUF, &granted, &length);
    // The system reports twice what it accounts for the data (it counts its own overhead too).
    granted_ = static_cast<uint32_t>(std::max(granted, 0));
    receiveBuffer_ = granted_ / 2;
    std::string line = "InitIsoSocket() - stream port " + std::to_string(port_) + " receives on its socket, receive buffer " +
                       std::to_string(receiveBuffer_) + " bytes (asked for " + std::to_string(ask) + ")";
    if (!ringRefusal_.empty())
        line += "; no packet ring: " + ringRefusal_;
    StreamLog(600, line + ".");
    if (receiveBuffer_ < config.assembly.imageSize)
        StreamLog(400, "InitIsoSocket() - the stream receive buffer of " + std::to_string(receiveBuffer_) +
                           " bytes holds less than one image (" + std::to_string(config.assembly.imageSize) +
                           " bytes): images may be lost at high rates. Raise the limit net.core.rmem_max to at least " +
                           std::to_string(wanted) + " (sysctl -w net.core.rmem_max=" + std::to_string(wanted) + ").");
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
    charge_ = GvspDatagramCharge(config_.assembly.packetSize);
    // Counters start again with each acquisition.
    counters_.Reset();
    if (!ReadSocketDrops(&socketDrops_))
        socketDrops_ = 0;
    ring_.TakeDrops();
    rateWindowNs_ = 0;
    rateWindowBytes_ = 0;
    bytesPerNs_ = 0;
    noPauseUntilNs_ = 0;
    nextDropReadNs_ = 0;
    paused_ = false;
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
            // The pauses of the socket path are a few tens of microseconds: the default slack of
            // timed waits (50 us) would double them.
            prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);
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
    // What the system dropped up to the stop.
    if (ring_.IsOpen()) {
        counters_.Add(GVSP_COUNT_KERNEL_DROPS, ring_.TakeDrops());
    } else {
        uint32_t drops = 0;
        if (ReadSocketDrops(&drops))
            NoteSocketDrops(drops);
    }
    // The assembler goes first: its blocks end without a callback, its timers with the service.
    host_->SetAssembler(nullptr);
    assembler_.reset();
    host_.reset();
}

void GvspSocketReceiver::Close()
{
    Stop();
    ring_.Close();
    if (socket_ >= 0) {
        shutdown(socket_, SHUT_RDWR);
        close(socket_);
        socket_ = -1;
    }
    slots_.clear();
    slots_.shrink_to_fit();
    messages_.clear();
    vectors_.clear();
    port_ = 0;
    receiveBuffer_ = 0;
    granted_ = 0;
}

int GvspSocketReceiver::PollTimeoutMs() const
{
    return host_->HasTimers() ? host_->NearestDeadlineMs() : kIdleTickMs;
}

bool GvspSocketReceiver::ReadSocketDrops(uint32_t* drops) const
{
    if (socket_ < 0)
        return false;
    uint32_t info[SK_MEMINFO_VARS] = {};
    socklen_t length = sizeof info;
    if (getsockopt(socket_, SOL_SOCKET, SO_MEMINFO, info, &length) != 0 ||
        length < (SK_MEMINFO_DROPS + 1) * sizeof(uint32_t))
        return false;
    *drops = info[SK_MEMINFO_DROPS];
    return true;
}

void GvspSocketReceiver::NoteSocketDrops(uint32_t drops)
{
    // The system's count wraps at 2^32; the difference does not.
    const uint32_t added = drops - socketDrops_;
    if (added == 0 || added > 0x80000000u)
        return;
    socketDrops_ = drops;
    counters_.Add(GVSP_COUNT_KERNEL_DROPS, added);
    // The buffer did not carry the pauses: none for a while.
    if (paused_)
        noPauseUntilNs_ = NowNs() + kNoPauseAfterDropsNs;
}

void GvspSocketReceiver::NoteRate(uint64_t nowNs, uint64_t bytes)
{
    if (rateWindowNs_ == 0)
        rateWindowNs_ = nowNs;
    rateWindowBytes_ += bytes;
    const uint64_t elapsed = nowNs - rateWindowNs_;
    if (elapsed >= kRateWindowNs) {
        bytesPerNs_ = static_cast<double>(rateWindowBytes_) / static_cast<double>(elapsed);
        rateWindowNs_ = nowNs;
        rateWindowBytes_ = 0;
    }
}

long GvspShortBatchPauseNs(uint64_t receiveBufferBytes, double bytesPerNs, bool resendOutstanding, long longestNs,
                           uint64_t blockBytesLeft)
{
    if (bytesPerNs <= 0)
        return 0;
    const long wanted = resendOutstanding ? std::min(kCoalesceResendNs, longestNs) : longestNs;
    // Half the buffer for what arrives meanwhile: the system charges each datagram more than its
    // payload, and a burst may come on top.
    double allowed = static_cast<double>(receiveBufferBytes) / 2 / bytesPerNs;
    // The block's end is taken when it is due, not a whole wait later.
    if (blockBytesLeft != UINT64_MAX)
        allowed = std::min(allowed, static_cast<double>(blockBytesLeft) / bytesPerNs);
    const long pause = static_cast<long>(std::min<double>(static_cast<double>(wanted), allowed));
    return pause >= kMinPauseNs ? pause : 0;
}

double GvspBlockPace::Look(uint64_t nowNs, uint64_t left, uint64_t blockId)
{
    if (left == UINT64_MAX) {
        lastLeft_ = UINT64_MAX;
        return 0;
    }
    // Another block, or the same id begun again (its rest grew): a first look.
    if (lastLeft_ == UINT64_MAX || blockId != blockId_ || left > lastLeft_) {
        firstNs_ = nowNs;
        firstLeft_ = left;
        blockId_ = blockId;
    }
    lastLeft_ = left;
    if (nowNs <= firstNs_ || left >= firstLeft_)
        return 0;
    return static_cast<double>(firstLeft_ - left) / static_cast<double>(nowNs - firstNs_);
}

uint32_t GvspDatagramCharge(uint32_t packetSize)
{
    constexpr uint32_t kRecord = 256;  // the socket buffer's record of a datagram, and headroom
    uint32_t allocation = 1;
    while (allocation < packetSize + kRecord)
        allocation <<= 1;
    return allocation + kRecord;
}

GvspSocketRoom GvspSocketRoomFor(uint32_t grantedBytes, uint32_t charge, uint32_t packetSize)
{
    GvspSocketRoom room;
    if (charge == 0 || packetSize <= GVSP_IP_UDP_HEADERS)
        return room;
    const uint64_t datagrams = grantedBytes / charge;
    room.dataBytes = static_cast<uint32_t>(std::min<uint64_t>(datagrams * (packetSize - GVSP_IP_UDP_HEADERS), 0xFFFFFFFFu));
    return room;
}

long GvspSocketReceiver::PauseNs(uint64_t nowNs)
{
    if (nowNs < noPauseUntilNs_)
        return 0;
    const bool resend = assembler_->HasOutstandingRequests();
    uint64_t room = 0;
    if (ring_.IsOpen()) {
        room = uint64_t{ring_.BlockBytes()} * ring_.BlockCount();
    } else {
        // What the buffer holds of the stream's data, as the system charges it: the pause takes at
        // most a quarter of it, the rest carries a wake-up that comes late on a busy host; while
        // requests are outstanding, half of that again, for their answers.
        room = GvspSocketRoomFor(granted_, charge_, config_.assembly.packetSize).dataBytes / 2;
        if (resend)
            room /= 2;
    }
    uint64_t left = UINT64_MAX, blockId = 0;  // left as they are outside a block
    assembler_->CurrentBlockBytesLeft(&left, &blockId);
    // Inside a block whose pace is known, the ring waits longer: its end is foreseen from that
    // pace (or the average, where that is higher).
    const double inBlock = blockPace_.Look(nowNs, left, blockId);
    const long longest = !ring_.IsOpen() ? kGvspSocketPauseNs : inBlock > 0 ? kGvspRingPacedPauseNs : kGvspRingPauseNs;
    long pause = GvspShortBatchPauseNs(room, std::max(bytesPerNs_, inBlock), resend, longest, left);
    // A resend deadline is kept.
    if (pause > 0 && host_->HasTimers())
        pause = std::min<long>(pause, static_cast<long>(host_->NearestDeadlineMs()) * 1000000);
    return pause;
}

void GvspSocketReceiver::Run()
{
    const bool ring = ring_.IsOpen();
    pollfd fds[2] = {{ring ? ring_.Fd() : socket_, POLLIN, 0}, {wake_, POLLIN, 0}};
    while (!stop_.load(std::memory_order_relaxed)) {
        const int n = poll(fds, 2, PollTimeoutMs());
        if (n < 0 && errno != EINTR) {
            HAL_LogErrorCode("GigEVisionGrabLoop()", errno, HAL_SOURCE, __LINE__);
            break;
        }
        if (fds[1].revents != 0)
            break;
        uint32_t taken = 0;
        if (n > 0 && fds[0].revents != 0) {
            taken = ring ? DrainRing() : Drain(paused_);
        }
        if (!ring && (n == 0 || NowNs() >= nextDropReadNs_)) {
            // The socket's drop count, asked for now and then (after a pause it came with the
            // receive): stamping it on every datagram would cost each one.
            uint32_t drops = 0;
            if (ReadSocketDrops(&drops))
                NoteSocketDrops(drops);
            nextDropReadNs_ = NowNs() + kDropReadNs;
        }
        assembler_->SetNow(NowMs());
        RunTimers();
        assembler_->Tick();
        paused_ = false;
        const bool ranDry = ring ? taken < kRingPacketsPerWake : taken < config_.batch;
        if (taken > 0 && ranDry && assembler_->InsideBlock()) {
            const long pause = PauseNs(NowNs());
            if (pause > 0) {
                pollfd wake{wake_, POLLIN, 0};
                const timespec wait{0, pause};
                ppoll(&wake, 1, &wait, nullptr);
                paused_ = true;
            }
        }
    }
}

void GvspSocketReceiver::RunTimers()
{
    if (host_->HasTimers())
        host_->RunReady();
}

uint32_t GvspSocketReceiver::Drain(bool measure)
{
    const uint32_t batch = config_.batch;
    // After a pause: what the waiting datagrams are charged (for the next pauses), and what the
    // pause let the system drop (which counts against pausing).
    uint32_t charged = 0;
    if (measure) {
        uint32_t info[SK_MEMINFO_VARS] = {};
        socklen_t length = sizeof info;
        if (getsockopt(socket_, SOL_SOCKET, SO_MEMINFO, info, &length) == 0 &&
            length >= (SK_MEMINFO_DROPS + 1) * sizeof(uint32_t)) {
            charged = info[SK_MEMINFO_RMEM_ALLOC];
            NoteSocketDrops(info[SK_MEMINFO_DROPS]);
        }
    }
    for (int round = 0; round < kBatchesPerWake; ++round) {
        const int n = recvmmsg(socket_, messages_.data(), batch, MSG_DONTWAIT, nullptr);
        if (round == 0 && charged != 0 && n > 0 && static_cast<uint32_t>(n) < batch)
            charge_ = std::max(charge_, charged / static_cast<uint32_t>(n));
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
        const uint64_t now = NowNs();
        assembler_->SetNow(now / 1000000);
        uint64_t bytes = 0;
        for (int i = 0; i < n; ++i) {
            const mmsghdr& m = messages_[i];
            bytes += m.msg_len;
            if ((m.msg_hdr.msg_flags & MSG_TRUNC) != 0) {
                counters_.Add(GVSP_COUNT_TRUNCATED);
                continue;
            }
            assembler_->OnPacket(static_cast<const uint8_t*>(vectors_[i].iov_base), m.msg_len);
        }
        NoteRate(now, bytes);
        if (static_cast<uint32_t>(n) < batch)
            return static_cast<uint32_t>(n);
        if (host_->HasTimers())
            RunTimers();
    }
    return batch;
}

uint32_t GvspSocketReceiver::DrainRing()
{
    uint32_t taken = 0;
    uint64_t bytes = 0;
    GvspRingDatagram d;
    assembler_->SetNow(NowMs());
    while (taken < kRingPacketsPerWake && ring_.Next(&d)) {
        ++taken;
        switch (d.kind) {
        case GvspRingDatagram::kDatagram:
            bytes += d.length;
            // Longer than a packet of the channel's size: what the socket's slot would have cut.
            if (d.length > slotSize_)
                counters_.Add(GVSP_COUNT_TRUNCATED);
            else
                assembler_->OnPacket(d.data, d.length);
            break;
        case GvspRingDatagram::kTruncated:
            counters_.Add(GVSP_COUNT_TRUNCATED);
            break;
        default:
            counters_.Add(GVSP_COUNT_SHORT_PACKET);
            break;
        }
        if (taken % kRingPacketsPerTurn == 0) {
            assembler_->SetNow(NowMs());
            if (host_->HasTimers())
                RunTimers();
        }
    }
    NoteRate(NowNs(), bytes);
    const uint64_t drops = ring_.TakeDrops();
    counters_.Add(GVSP_COUNT_KERNEL_DROPS, drops);
    if (drops > 0 && paused_)
        noPauseUntilNs_ = NowNs() + kNoPauseAfterDropsNs;
    return taken;
}
