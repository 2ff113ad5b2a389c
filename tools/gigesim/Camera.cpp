/*
 * Runs a simulated GigE Vision camera on two threads. The control thread sets up addresses and
 * sockets in the chosen network namespace, passes control datagrams to the CameraModel, sends its
 * answers and repeats unacknowledged events. The stream thread builds, paces and sends image
 * blocks and serves resends from a ring of sent blocks. Public methods run on the caller's thread:
 * they change shared state under mutex_ and, where a thread has to react at once, wake it through
 * the eventfd or streamCv_. Control setup must end before the stream thread starts, because it
 * creates the model and the first stream socket.
 */
#include "tools/gigesim/Camera.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <future>
#include <map>
#include <stdexcept>

#include "tools/gigesim/Gvsp.h"
#include "tools/gigesim/NetIo.h"
#include "tools/gigesim/Registers.h"

namespace tess::gigesim {
namespace {

constexpr size_t kBatch = 64;          // packet ids one batch covers
// A duplicated packet takes two message slots that point at the same buffer, so a batch of 64
// packets needs at most 128 messages but only 64 buffers.
constexpr size_t kBatchMessages = 2 * kBatch;  // with every packet of a batch duplicated
// A sender that fell behind its line rate catches up for at most this long: longer idle times bank
// no credit, so that no burst longer than this goes out to make up for them.
constexpr auto kPaceCredit = std::chrono::microseconds(50);
// Receive buffer for one control datagram. Drain counts a longer one as malformed instead of
// parsing the part that fits.
constexpr size_t kMaxDatagram = 4096;
constexpr uint32_t kEthernetOverhead = 38;  // header 14, FCS 4, preamble 8, gap 12

// Takes address and port in host byte order, as they are held elsewhere here, and converts them
// for the socket calls.
sockaddr_in SockAddr(uint32_t ip, uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(ip);
    return sa;
}

// Sends one datagram and repeats only when a signal interrupted the call. Other errors are
// dropped, so to the receiver they look like a lost datagram. A negative descriptor means there is
// no socket, and nothing is sent.
void SendTo(int fd, const std::vector<uint8_t>& bytes, const Endpoint& to) {
    if (fd < 0) return;
    const sockaddr_in sa = SockAddr(to.ip, to.port);
    while (sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) < 0 &&
           errno == EINTR) {
    }
}

}  // namespace

// State of the control thread: its sockets and the answers scheduled for later. Lives on that
// thread only; shared state goes through Camera::mutex_.
class Camera::Control {
public:
    explicit Control(Camera& cam) : cam_(cam) {}

    void Setup();
    void Run();
    void Cleanup();

private:
    void Drain(int fd, bool broadcastSocket);
    void DrainMessages();
    void DrainDiscard(int fd);
    void Process(ControlOutput& out);
    void Send(const Outgoing& o);
    bool ApplyAddressChange(const AddressChange& c);
    void ServiceEvents(Clock::time_point now);
    int SocketFor(Sender s) const;

    Camera& cam_;
    // The control thread's own copy of the address and prefix, usable without the lock.
    // ApplyAddressChange updates it together with the model's.
    uint32_t ip_ = 0;
    int prefix_ = 24;
    uint32_t altIp_ = 0;
    // ucast_ takes requests to the camera's address and sends the normal answers, bcast_ takes
    // broadcasts on the same port. alt_ (optional) and other_ exist to answer from a wrong address
    // or port, so what arrives there is only counted. msg_ sends events and receives their
    // acknowledgements.
    net::Fd ucast_, bcast_, alt_, other_, msg_;
    // Delayed answers ordered by due time. A multimap, because several can be due at the same
    // moment; those keep the order in which they were added.
    std::multimap<Clock::time_point, Outgoing> schedule_;
    std::vector<std::pair<uint32_t, int>> owned_;  // addresses this camera put on its interface
};

// Checks the configuration, finds or adds the addresses, opens the sockets and hands model, ports
// and stream socket to the Camera as its last step. It throws on failure, and ControlMain passes
// the text on to the constructor. It must run on a thread that has already entered the camera's
// namespace, since interfaces are looked up and sockets created there.
void Camera::Control::Setup() {
    const CameraConfig& cfg = cam_.cfg_;
    if (!ParseIpv4(cfg.address, &ip_)) throw std::runtime_error("not an IPv4 address: '" + cfg.address + "'");
    if ((ip_ >> 24) == 127) throw std::runtime_error("refusing loopback address " + cfg.address);
    net::InterfaceInfo info;
    // -1 stands for unknown. A configured length wins over the one found on the interface, and 24
    // is used when neither gives one.
    int prefix = -1;
    if (!cfg.interface.empty() && !net::GetInterface(cfg.interface, &info)) {
        throw std::runtime_error("no interface '" + cfg.interface + "' in this network namespace");
    }
    if (cfg.addAddress) {
        if (cfg.interface.empty()) throw std::runtime_error("adding an address needs the interface name");
        net::PromoteSecondaries(cfg.interface);
        prefix = cfg.prefixLength >= 0 ? cfg.prefixLength : 24;
        // An address that is already present is used but not recorded in owned_, so Cleanup leaves
        // it on the interface.
        if (!net::InterfaceHasAddress(cfg.interface, ip_, nullptr)) {
            std::string err;
            if (!net::AddAddress(info.index, ip_, prefix, &err)) throw std::runtime_error("cannot add " + cfg.address + ": " + err);
            owned_.emplace_back(ip_, prefix);
        }
    } else if (!cfg.interface.empty()) {
        if (!net::InterfaceHasAddress(cfg.interface, ip_, &prefix)) {
            throw std::runtime_error("address " + cfg.address + " is not on interface " + cfg.interface);
        }
    } else if (!net::FindInterfaceForAddress(ip_, &info, &prefix)) {
        throw std::runtime_error("no interface in this network namespace holds " + cfg.address);
    }
    if (info.loopback) throw std::runtime_error("refusing loopback interface " + info.name);
    if (cfg.prefixLength >= 0) prefix = cfg.prefixLength;
    prefix_ = prefix < 0 ? 24 : prefix;
    cam_.ifname_ = info.name;
    cam_.ifindex_ = info.index;
    net::PromoteSecondaries(info.name);  // FORCEIP removes the old address, not its neighbours

    if (!cfg.alternateAddress.empty()) {
        if (!ParseIpv4(cfg.alternateAddress, &altIp_) || (altIp_ >> 24) == 127) {
            throw std::runtime_error("bad alternate address '" + cfg.alternateAddress + "'");
        }
        // The alternate address follows the same rule as the main one: it must be present already,
        // or addAddress must allow adding it, and only an added one is recorded for removal.
        if (!net::InterfaceHasAddress(info.name, altIp_, nullptr)) {
            std::string err;
            if (!cfg.addAddress) throw std::runtime_error("alternate address " + cfg.alternateAddress + " is not on " + info.name);
            if (!net::AddAddress(info.index, altIp_, prefix_, &err)) {
                throw std::runtime_error("cannot add " + cfg.alternateAddress + ": " + err);
            }
            owned_.emplace_back(altIp_, prefix_);
        }
    }
    std::array<uint8_t, 6> mac = info.mac;
    if (!cfg.mac.empty() && !ParseMac(cfg.mac, &mac)) throw std::runtime_error("bad MAC address '" + cfg.mac + "'");

    const std::string& dev = info.name;
    ucast_ = net::UdpSocket(ip_, kGvcpPort, dev, true, true, false);
    bcast_ = net::UdpSocket(0, kGvcpPort, dev, true, true, true);
    if (altIp_ != 0) alt_ = net::UdpSocket(altIp_, kGvcpPort, dev, true, true, false);
    other_ = net::UdpSocket(ip_, 0, dev, false, true, false);
    msg_ = net::UdpSocket(ip_, cfg.messageSourcePort, dev, false, false, false);
    // Held locally until everything else has succeeded. Release then passes the descriptor to
    // nextStreamFd_, where the stream thread picks it up.
    net::Fd stream = net::UdpSocket(ip_, cfg.streamSourcePort, dev, false, false, false);

    auto model = std::make_unique<CameraModel>(cfg, mac, ip_, net::MaskOf(prefix_), Clock::now());
    // The ports are read back from the sockets because the configuration may leave the choice to
    // the system. The model reports these numbers, and ApplyAddressChange binds its new sockets to
    // the same ones.
    const uint16_t streamPort = net::LocalPort(stream.Get());
    const uint16_t messagePort = net::LocalPort(msg_.Get());
    model->SetSourcePorts(streamPort, messagePort);
    std::lock_guard<std::mutex> lk(cam_.mutex_);
    cam_.model_ = std::move(model);
    cam_.streamPort_ = streamPort;
    cam_.messagePort_ = messagePort;
    cam_.nextStreamFd_ = stream.Release();
}

// Takes back the addresses this camera added, including one that came with an address change.
void Camera::Control::Cleanup() {
    std::string err;
    for (const auto& a : owned_) net::RemoveAddress(cam_.ifindex_, a.first, a.second, &err);
    owned_.clear();
}

// Without an alternate address, an answer meant to come from there goes out through the normal
// socket.
int Camera::Control::SocketFor(Sender s) const {
    switch (s) {
        case Sender::kAlternateAddress: return alt_.Valid() ? alt_.Get() : ucast_.Get();
        case Sender::kOtherPort: return other_.Get();
        case Sender::kCamera: break;
    }
    return ucast_.Get();
}

void Camera::Control::Send(const Outgoing& o) { SendTo(SocketFor(o.via), o.bytes, o.to); }

// One pass works out the next moment something is due, polls until then, reads the sockets that
// have data, and then does the timed work: model tick, raw datagrams, delayed answers, events. The
// sockets belong to this thread, so the lock is held only for the shared state and not during the
// poll.
void Camera::Control::Run() {
    while (!cam_.stop_.load()) {
        Clock::time_point now = Clock::now();
        // Upper limit for one wait. Each deadline found below can only bring it forward.
        Clock::time_point wakeAt = now + std::chrono::milliseconds(100);
        {
            std::lock_guard<std::mutex> lk(cam_.mutex_);
            if (auto d = cam_.model_->NextDeadline()) wakeAt = std::min(wakeAt, *d);
            for (const auto& ev : cam_.events_) {
                // An event that has not been sent yet, like a raw datagram in the queue, makes the
                // poll return at once.
                if (!ev->started) wakeAt = now;
                if (ev->started && !ev->done) wakeAt = std::min(wakeAt, ev->deadline);
            }
            if (!cam_.rawControl_.empty()) wakeAt = now;
        }
        if (!schedule_.empty()) wakeAt = std::min(wakeAt, schedule_.begin()->first);
        const auto waitMs = std::chrono::duration_cast<std::chrono::milliseconds>(wakeAt - now).count();
        pollfd fds[6];
        int n = 0;
        fds[n++] = {cam_.wakeFd_, POLLIN, 0};
        fds[n++] = {ucast_.Get(), POLLIN, 0};
        fds[n++] = {bcast_.Get(), POLLIN, 0};
        fds[n++] = {msg_.Get(), POLLIN, 0};
        fds[n++] = {other_.Get(), POLLIN, 0};
        if (alt_.Valid()) fds[n++] = {alt_.Get(), POLLIN, 0};
        // The cast to milliseconds rounds down, so one is added: with 2.7 ms left, waitMs is 2 and
        // the poll lasts 3 ms, past the deadline instead of just short of it. With less than a
        // millisecond left the poll does not wait.
        const int rc = poll(fds, static_cast<nfds_t>(n), waitMs <= 0 ? 0 : static_cast<int>(waitMs + 1));
        if (rc < 0 && errno != EINTR) break;
        if ((fds[0].revents & POLLIN) != 0) {
            uint64_t v;
            // Reading sets the eventfd's counter back to zero, so several Wake calls collapse into
            // one pass. Left unread, it would keep every later poll from waiting.
            while (read(cam_.wakeFd_, &v, sizeof v) < 0 && errno == EINTR) {
            }
        }
        if ((fds[1].revents & POLLIN) != 0) Drain(ucast_.Get(), false);
        if ((fds[2].revents & POLLIN) != 0) Drain(bcast_.Get(), true);
        if ((fds[3].revents & POLLIN) != 0) DrainMessages();
        if ((fds[4].revents & POLLIN) != 0) DrainDiscard(other_.Get());
        // The alternate socket is only in the array when it exists, so the count has to be checked
        // before entry 5 is looked at.
        if (n > 5 && (fds[5].revents & POLLIN) != 0) DrainDiscard(alt_.Get());

        now = Clock::now();
        std::deque<Outgoing> raw;
        bool expired = false;
        {
            std::lock_guard<std::mutex> lk(cam_.mutex_);
            expired = cam_.model_->Tick(now);
            // The queue is emptied under the lock and sent without it, so that callers of the
            // public methods do not wait for socket calls.
            raw.swap(cam_.rawControl_);
        }
        if (expired) cam_.NotifyStream();
        for (const auto& o : raw) Send(o);
        while (!schedule_.empty() && schedule_.begin()->first <= now) {
            Send(schedule_.begin()->second);
            schedule_.erase(schedule_.begin());
        }
        ServiceEvents(now);
    }
}

// Reads waiting requests, lets the model answer each one under the lock, and carries out the
// result through Process without it. Process takes the lock itself, so it must not be called while
// the lock is held.
void Camera::Control::Drain(int fd, bool broadcastSocket) {
    uint8_t buf[kMaxDatagram];
    // At most 64 datagrams per call, so that a flood on one socket does not keep the other sockets
    // and the timed work waiting.
    for (int i = 0; i < 64; ++i) {
        sockaddr_in from{};
        iovec iov{buf, sizeof buf};
        alignas(cmsghdr) char ctrl[128];
        msghdr mh{};
        mh.msg_name = &from;
        mh.msg_namelen = sizeof from;
        mh.msg_iov = &iov;
        mh.msg_iovlen = 1;
        mh.msg_control = ctrl;
        mh.msg_controllen = sizeof ctrl;
        const ssize_t n = recvmsg(fd, &mh, MSG_DONTWAIT);
        if (n < 0) return;
        bool broadcast = false;
        if (broadcastSocket) {
            uint32_t dst = 0;
            // The broadcast socket is bound to no particular address, so the datagram's real
            // destination has to come from the packet information the kernel attaches.
            for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c != nullptr; c = CMSG_NXTHDR(&mh, c)) {
                if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                    in_pktinfo pi;
                    std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
                    dst = ntohl(pi.ipi_addr.s_addr);
                }
            }
            const uint32_t subnetBroadcast = ip_ | ~net::MaskOf(prefix_);
            broadcast = dst == 0xFFFFFFFFu || dst == subnetBroadcast;
            if (!broadcast) {
                std::lock_guard<std::mutex> lk(cam_.mutex_);
                ++cam_.model_->MutableCounters().ignored;
                continue;
            }
        }
        const Endpoint ep{ntohl(from.sin_addr.s_addr), ntohs(from.sin_port)};
        ControlOutput out;
        {
            std::lock_guard<std::mutex> lk(cam_.mutex_);
            // The flag says that the datagram was longer than the buffer, so its end is missing
            // and the model must not see it.
            if ((mh.msg_flags & MSG_TRUNC) != 0) {
                ++cam_.model_->MutableCounters().malformed;
                continue;
            }
            out = cam_.model_->HandleControl(buf, static_cast<size_t>(n), ep, broadcast, Clock::now());
        }
        Process(out);
    }
}

// Empties a socket that only sends. Unread datagrams would otherwise keep poll returning at once.
void Camera::Control::DrainDiscard(int fd) {
    uint8_t buf[kMaxDatagram];
    while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) >= 0) {
        std::lock_guard<std::mutex> lk(cam_.mutex_);
        ++cam_.model_->MutableCounters().ignored;
    }
}

// Matches acknowledgements to events by request id. One that comes after its event was given up
// finds no match and changes nothing. Finished events stay in the list here, and ServiceEvents
// removes them later in the same pass.
void Camera::Control::DrainMessages() {
    uint8_t buf[kMaxDatagram];
    ssize_t n;
    while ((n = recv(msg_.Get(), buf, sizeof buf, MSG_DONTWAIT)) >= 0) {
        uint16_t st = 0, code = 0, id = 0;
        if (!ParseAckHeader(buf, static_cast<size_t>(n), &st, &code, &id)) continue;
        if (code != gvcp::kEventAck && code != gvcp::kEventDataAck) continue;
        std::lock_guard<std::mutex> lk(cam_.mutex_);
        for (auto& ev : cam_.events_) {
            if (ev->started && !ev->done && ev->wantsAck && ev->id == id) {
                ev->done = true;
                ev->result.acknowledged = true;
                ++cam_.model_->MutableCounters().eventAcks;
            }
        }
        cam_.progressCv_.notify_all();
    }
}

// Sends new events, repeats those whose deadline has passed and drops the finished ones. With 2
// retries and no answer an event goes out 3 times, and it counts as unacknowledged once the third
// deadline passes.
void Camera::Control::ServiceEvents(Clock::time_point now) {
    std::lock_guard<std::mutex> lk(cam_.mutex_);
    Counters& c = cam_.model_->MutableCounters();
    bool changed = false;
    for (auto& ev : cam_.events_) {
        if (ev->done) continue;
        if (!ev->started) {
            SendTo(msg_.Get(), ev->bytes, ev->to);
            ev->started = true;
            ev->attempts = 1;
            ev->result.sent = true;
            ++c.eventsSent;
            ev->deadline = now + std::chrono::milliseconds(ev->timeoutMs);
            // An event that asks for no acknowledgement is finished as soon as it is sent, which
            // also ends the wait in SendEvent.
            if (!ev->wantsAck) ev->done = true;
            changed = true;
        } else if (now >= ev->deadline) {
            if (ev->retriesLeft > 0) {
                --ev->retriesLeft;
                ++ev->attempts;
                ++c.eventRetries;
                SendTo(msg_.Get(), ev->bytes, ev->to);
                ev->deadline = now + std::chrono::milliseconds(ev->timeoutMs);
            } else {
                ev->done = true;
                ++c.eventsUnacknowledged;
                changed = true;
            }
        }
    }
    // The attempt count is copied before the list lets go of the event. A caller in SendEvent
    // shares ownership, so it can still read the result afterwards.
    for (auto it = cam_.events_.begin(); it != cam_.events_.end();) {
        (*it)->result.attempts = (*it)->attempts;
        it = (*it)->done ? cam_.events_.erase(it) : std::next(it);
    }
    if (changed) cam_.progressCv_.notify_all();
}

// Carries out what the model decided about one request, in a fixed order: address change, answers,
// work for the stream thread, test event.
void Camera::Control::Process(ControlOutput& out) {
    // The change comes first so that the answers leave from the new address. If it fails, the
    // answers are discarded and the requester hears nothing.
    if (out.addressChange && !ApplyAddressChange(*out.addressChange)) {
        std::lock_guard<std::mutex> lk(cam_.mutex_);
        ++cam_.model_->MutableCounters().addressChangeFailures;
        out.answers.clear();
    }
    const Clock::time_point now = Clock::now();
    for (auto& o : out.answers) {
        if (o.delayMs == 0) {
            Send(o);
        } else {
            // The answer is sent later through whichever socket is current by then, which after an
            // address change is the new one.
            schedule_.emplace(now + std::chrono::milliseconds(o.delayMs), std::move(o));
        }
    }
    bool notify = out.streamChanged;
    {
        std::lock_guard<std::mutex> lk(cam_.mutex_);
        for (const auto& r : out.resends) cam_.resends_.push_back(r);
        if (out.testPacketSize) cam_.testPackets_.push_back(*out.testPacketSize);
        notify = notify || !out.resends.empty() || out.testPacketSize.has_value();
    }
    if (notify) cam_.NotifyStream();
    if (out.sendTestEvent) {
        EventSpec ev;
        ev.eventId = cam_.cfg_.testEventId;
        ev.flag = gvcp::kFlagAckRequired;
        // QueueEvent takes the mutex itself, so this call stays outside the locked block above.
        // With no message channel open it returns null and no event is sent.
        cam_.QueueEvent(ev);
    }
}

// Moves the camera to another address: add it, open the new sockets, and only then remove the old
// address and swap. A failure before that point leaves the old sockets and the old address in use.
// When only the mask differs, the sockets stay and just the prefix and the model are updated.
bool Camera::Control::ApplyAddressChange(const AddressChange& c) {
    const int prefix = net::PrefixLength(c.mask);
    if (prefix <= 0 || (c.ip >> 24) == 127 || c.ip == 0xFFFFFFFFu) return false;
    if (c.ip != ip_) {
        std::string err;
        const bool hadIt = net::InterfaceHasAddress(cam_.ifname_, c.ip, nullptr);
        if (!net::AddAddress(cam_.ifindex_, c.ip, prefix, &err)) return false;
        net::Fd u, o, m, s;
        // All four sockets go into local variables first, so a failed bind in the middle does not
        // leave a mix of old and new ones. Message and stream sockets keep their port numbers,
        // which the model has already reported.
        try {
            u = net::UdpSocket(c.ip, kGvcpPort, cam_.ifname_, true, true, false);
            o = net::UdpSocket(c.ip, 0, cam_.ifname_, false, true, false);
            m = net::UdpSocket(c.ip, cam_.messagePort_, cam_.ifname_, false, false, false);
            s = net::UdpSocket(c.ip, cam_.streamPort_, cam_.ifname_, false, false, false);
        } catch (const std::exception&) {
            // Undoes only this call's own addition. An address that was on the interface before
            // stays there.
            if (!hadIt) net::RemoveAddress(cam_.ifindex_, c.ip, prefix, &err);
            return false;
        }
        net::RemoveAddress(cam_.ifindex_, ip_, prefix_, &err);
        owned_.erase(std::remove_if(owned_.begin(), owned_.end(), [&](const auto& a) { return a.first == ip_; }),
                     owned_.end());
        if (!hadIt) owned_.emplace_back(c.ip, prefix);
        ucast_ = std::move(u);
        other_ = std::move(o);
        msg_ = std::move(m);
        std::lock_guard<std::mutex> lk(cam_.mutex_);
        // A socket still waiting here was never taken by the stream thread, so this is its only
        // owner and has to close it before the slot is reused.
        if (cam_.nextStreamFd_ >= 0) close(cam_.nextStreamFd_);
        cam_.nextStreamFd_ = s.Release();
    }
    ip_ = c.ip;
    prefix_ = prefix;
    {
        std::lock_guard<std::mutex> lk(cam_.mutex_);
        cam_.model_->CommitAddress(c);
        ++cam_.model_->MutableCounters().addressChanges;
    }
    // The stream thread may be waiting for its next frame. It has to wake to take the new socket,
    // and BetweenBatches abandons a block in progress for the same reason.
    cam_.NotifyStream();
    return true;
}

// State of the stream thread: the stream socket, packet buffers, the ring of sent blocks.
class Camera::Stream {
public:
    // Without the camera's namespace the packet socket is marked as already tried, since it would
    // be opened in the wrong namespace; sending then stays on the UDP socket. slot_ has to be
    // declared before buffers_, whose size is computed from it.
    Stream(Camera& cam, bool inNamespace)
        : cam_(cam),
          ring_(cam.cfg_.resendRingBlocks),
          injector_(cam.cfg_.streamFaults),
          ramp_(MakeRamp(cam.cfg_.widthMax)),
          slot_(std::max<uint32_t>(cam.cfg_.maxPacketSize, 1500)),
          buffers_(kBatch * slot_),
          frameSocketTried_(!inNamespace) {
        if (cam.cfg_.sendHelpers > 0) pipeline_ = std::make_unique<Pipeline>(cam.cfg_.sendHelpers, slot_, ramp_);
    }
    ~Stream();
    void Run();

private:
    // Counts collected by the stream thread without the lock. Publish adds them to the model's
    // counters and starts again from zero.
    struct Delta {
        uint64_t packetsSent = 0, bytesSent = 0, packetsResent = 0, lost = 0, duplicated = 0, reordered = 0;
        uint64_t sendErrors = 0, testSent = 0, testRefused = 0, resendRequested = 0, resendUnavailable = 0;
        uint64_t received = 0, blocks = 0, begun = 0, framesSent = 0, framesRefused = 0;
    };
    void TakeSocket(int fd);
    void Connect(const StreamState& st);
    void SetDontFragment(bool on);
    class Pipeline;
    void SendBatch(size_t first, size_t count, bool frames);
    // Frame sending for the block about to go out: true when its packets go as whole frames.
    bool PrepareFrames(const StreamState& st);
    void SendOne(const uint8_t* data, size_t len, bool resend);
    void ServeResend(const ResendRequest& r, bool extended);
    void SendBlock(const BlockInfo& b, const StreamState& st);
    bool BetweenBatches(const StreamState& st);
    void Pace(size_t wireBytes, size_t packets, const StreamState& st);
    void Publish();  // caller holds cam_.mutex_
    void DrainIncoming();

    Camera& cam_;
    int fd_ = -1;
    // The destination fd_ is connected to, 0 for none, so that Connect can skip the system call
    // for each further block.
    uint32_t connectedIp_ = 0;
    uint16_t connectedPort_ = 0;
    // The do-not-fragment setting last given to fd_: 0, 1, or -1 when it is not known for this
    // socket.
    int dontFragment_ = -1;
    BlockRing ring_;
    StreamInjector injector_;
    std::vector<uint8_t> ramp_;
    size_t slot_;
    std::vector<uint8_t> buffers_;
    std::unique_ptr<Pipeline> pipeline_;
    bool frameSocketTried_;  // before the packet socket: true when it is not to be tried
    mmsghdr msgs_[kBatchMessages]{};
    iovec iovs_[kBatchMessages]{};
    // Frame sending: the packet socket, the addresses of the frames, and per message its headers
    // and the two pieces (headers, GVSP packet) it is sent from.
    net::Fd frameFd_;
    FrameAddresses frameAddresses_;
    uint16_t ipId_ = 1;
    uint8_t frameHeaders_[kBatchMessages][kFrameHeaders]{};
    iovec frameIovs_[2 * kBatchMessages]{};
    Delta delta_;
    uint64_t lineRate_ = 0;
    // The moment at which the simulated line has finished what was sent so far. Pace moves it
    // forward and waits for it.
    Clock::time_point wireFree_{};
};

// The helper threads of fast sending: they build the batches of the block being sent into a ring
// of batch buffers, ahead of the sending thread, which takes them in order.
class Camera::Stream::Pipeline {
public:
    // The ring has four buffers per helper, and at least four. Buffers and ready marks are
    // complete before the first thread starts, because the threads use them at once.
    Pipeline(uint32_t helpers, size_t slot, const std::vector<uint8_t>& ramp)
        : slot_(slot), ramp_(ramp), depth_(std::max<size_t>(4, 4 * static_cast<size_t>(helpers))) {
        for (size_t i = 0; i < depth_; ++i) {
            buffers_.emplace_back(kBatch * slot_);
            ready_.push_back(-1);
        }
        for (uint32_t i = 0; i < helpers; ++i) threads_.emplace_back([this] { Run(); });
    }
    ~Pipeline() {
        {
            std::lock_guard<std::mutex> lk(mutex_);
            stop_ = true;
        }
        cv_.notify_all();
        for (auto& t : threads_) t.join();
    }
    // The block whose batches the next calls take.
    void Begin(const BlockInfo& b) {
        std::unique_lock<std::mutex> lk(mutex_);
        // No helper may still be working from the previous block when block_ and the ready marks
        // are replaced.
        cv_.wait(lk, [&] { return building_ == 0; });
        block_ = b;
        ++generation_;
        // Rounds up to whole batches, the trailer being the last packet: with trailer id 130 there
        // are 131 packets, and (131 + 63) / 64 gives 3 batches.
        batches_ = static_cast<uint32_t>((static_cast<size_t>(b.TrailerId()) + 1 + kBatch - 1) / kBatch);
        nextClaim_ = 0;
        released_ = 0;
        std::fill(ready_.begin(), ready_.end(), -1);
        active_ = true;
        cv_.notify_all();
    }
    // Packet id first + i of batch k is at i * slot bytes of the result.
    const uint8_t* Wait(uint32_t k) {
        std::unique_lock<std::mutex> lk(mutex_);
        // The mark holds the batch number and not just a flag, because batches share buffers: with
        // a depth of 4, batches 1 and 5 both use buffer 1.
        cv_.wait(lk, [&] { return ready_[k % depth_] == static_cast<int64_t>(k); });
        return buffers_[k % depth_].data();
    }
    // Gives the buffer back for batch k + depth_. Until this call the messages still point into
    // it, so it must come after the whole batch has been sent.
    void Release(uint32_t k) {
        {
            std::lock_guard<std::mutex> lk(mutex_);
            ready_[k % depth_] = -1;
            released_ = k + 1;
        }
        cv_.notify_all();
    }
    // The block is sent or abandoned: nothing more is built for it.
    void End() {
        std::unique_lock<std::mutex> lk(mutex_);
        active_ = false;
        // A helper still building notices the new number and leaves its batch unmarked. The wait
        // then makes sure that nobody is using the buffers when this returns.
        ++generation_;
        cv_.wait(lk, [&] { return building_ == 0; });
    }

private:
    // Each helper claims the next batch under the lock and builds it without the lock, so several
    // batches are built at once and may finish out of order. Wait puts them back in order.
    void Run() {
        std::unique_lock<std::mutex> lk(mutex_);
        for (;;) {
            // A claim may run at most depth_ batches ahead of what was released: with depth 4 and
            // two batches released, batch 5 can be claimed, but batch 6 would overwrite batch 2.
            cv_.wait(lk, [&] { return stop_ || (active_ && nextClaim_ < batches_ && nextClaim_ < released_ + depth_); });
            if (stop_) return;
            const uint32_t k = nextClaim_++;
            const uint64_t generation = generation_;
            const BlockInfo b = block_;
            uint8_t* out = buffers_[k % depth_].data();
            ++building_;
            lk.unlock();
            const uint32_t last = b.TrailerId();
            // The last batch ends at the trailer and is usually shorter than 64 packets. Each
            // packet has its own slot, so packets dropped by the fault injection leave the other
            // positions unchanged.
            for (uint32_t id = k * kBatch, i = 0; i < kBatch && id <= last; ++id, ++i)
                BuildBlockPacket(b, id, 0, ramp_.data(), out + i * slot_, slot_);
            lk.lock();
            --building_;
            if (generation == generation_) ready_[k % depth_] = k;
            cv_.notify_all();
        }
    }

    const size_t slot_;
    const std::vector<uint8_t>& ramp_;
    const size_t depth_;
    std::mutex mutex_;  // guards everything below
    std::condition_variable cv_;
    std::vector<std::vector<uint8_t>> buffers_;
    std::vector<int64_t> ready_;  // per buffer: the batch built in it, or -1
    BlockInfo block_;
    uint64_t generation_ = 0;
    bool active_ = false;
    bool stop_ = false;
    uint32_t batches_ = 0;
    uint32_t nextClaim_ = 0;
    uint32_t released_ = 0;
    uint32_t building_ = 0;
    std::vector<std::thread> threads_;
};

Camera::Stream::~Stream() {
    // The helpers read ramp_ by reference, so they are joined before anything else of the stream
    // goes away.
    pipeline_.reset();
    if (fd_ >= 0) close(fd_);
}

// Takes ownership of a new stream socket and closes the old one. What was remembered about the old
// socket is cleared, so that the next Connect and SetDontFragment really act on the new one.
void Camera::Stream::TakeSocket(int fd) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
    connectedIp_ = 0;
    connectedPort_ = 0;
    dontFragment_ = -1;
    const int flags = fcntl(fd_, F_GETFL);
    // Sending may block: when the send buffer is full, the thread waits instead of losing packets.
    if (flags >= 0) fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
    const int size = 8 << 20;
    // The forced variant may exceed the system's limit but needs a privilege. Without it the
    // normal option is used, which the kernel caps.
    if (setsockopt(fd_, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0) {
        setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    }
}

// Connecting lets packets go out without an address each time, and it makes the kernel report ICMP
// errors on this socket. The remembered destination changes only on success, so a failed connect
// is tried again at the next call.
void Camera::Stream::Connect(const StreamState& st) {
    if (st.destIp == connectedIp_ && st.destPort == connectedPort_) return;
    const sockaddr_in sa = SockAddr(st.destIp, st.destPort);
    if (connect(fd_, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) {
        connectedIp_ = st.destIp;
        connectedPort_ = st.destPort;
    }
}

void Camera::Stream::SetDontFragment(bool on) {
    if (dontFragment_ == (on ? 1 : 0)) return;
    const int v = on ? IP_PMTUDISC_DO : IP_PMTUDISC_DONT;
    setsockopt(fd_, IPPROTO_IP, IP_MTU_DISCOVER, &v, sizeof v);
    dontFragment_ = on ? 1 : 0;
}

// Sends count prepared messages starting at first. sendmmsg may accept fewer than asked and
// reports an error only when the first of them fails, so after an error the message at first +
// done is the one to deal with, and the loop goes on behind it.
void Camera::Stream::SendBatch(size_t first, size_t count, bool frames) {
    size_t done = 0;
    const int fd = frames ? frameFd_.Get() : fd_;
    while (done < count) {
        const int n = sendmmsg(fd, msgs_ + first + done, static_cast<unsigned>(count - done), 0);
        if (n > 0) {
            // Counted from iovs_ for frames as well, so bytesSent covers the GVSP packets without
            // the frame headers and means the same on both paths.
            for (size_t i = first + done; i < first + done + static_cast<size_t>(n); ++i) delta_.bytesSent += iovs_[i].iov_len;
            delta_.packetsSent += static_cast<uint64_t>(n);
            if (frames) delta_.framesSent += static_cast<uint64_t>(n);
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == ECONNREFUSED) continue;  // an ICMP error reported late; the next try goes out
        if (frames && n < 0 && errno == ENOBUFS) {
            // The link took the frame and dropped it: the receiving side's queue was full.
            ++delta_.framesRefused;
        } else if (frames && n < 0 && errno == EMSGSIZE) {
            // Larger than the interface carries: the UDP socket decides (it fragments, or refuses
            // with the do-not-fragment bit).
            SendOne(static_cast<const uint8_t*>(iovs_[first + done].iov_base), iovs_[first + done].iov_len, false);
        } else {
            ++delta_.sendErrors;  // this datagram cannot go (too large for the path, no route): skip it
        }
        ++done;
    }
}

// Opens the packet socket at most once and refreshes the frame addresses for each block. False
// sends the block through the UDP socket, as when frame sending is off, the socket could not be
// opened or the link address is not known.
bool Camera::Stream::PrepareFrames(const StreamState& st) {
    if (!cam_.cfg_.frameSending) return false;
    if (!frameSocketTried_) {
        frameSocketTried_ = true;
        frameFd_ = net::FrameSocket(cam_.ifindex_);
        net::InterfaceInfo info;
        if (frameFd_.Valid() && net::GetInterface(cam_.ifname_, &info)) {
            frameAddresses_.sourceMac = info.mac;
        } else {
            frameFd_.Reset();
        }
    }
    if (!frameFd_.Valid()) return false;
    // The stream socket's address and port (FORCEIP may have moved it) and the receiver's.
    FrameAddresses& a = frameAddresses_;
    a.sourceIp = net::LocalAddress(fd_);
    a.sourcePort = net::LocalPort(fd_);
    a.destinationIp = st.destIp;
    a.destinationPort = st.destPort;
    a.dontFragment = st.doNotFragment;
    int prefix = -1;
    net::InterfaceHasAddress(cam_.ifname_, a.sourceIp, &prefix);
    // Without a known link address the UDP socket sends, which has the system find it.
    return a.sourceIp != 0 && net::LinkAddressFor(fd_, cam_.ifname_, st.destIp, prefix, a.sourceIp, &a.destinationMac);
}

// Tries a second time after an interruption or a late ICMP error, which belongs to an earlier
// packet. A second failure, or another error, counts as one send error.
void Camera::Stream::SendOne(const uint8_t* data, size_t len, bool resend) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (send(fd_, data, len, 0) >= 0) {
            ++delta_.packetsSent;
            delta_.bytesSent += len;
            if (resend) ++delta_.packetsResent;
            return;
        }
        if (errno != ECONNREFUSED && errno != EINTR) break;
    }
    ++delta_.sendErrors;
}

// Sends the requested packets again, rebuilt from the block's description, since the ring is asked
// for a BlockInfo and not for stored packets. A block no longer in the ring is answered with one
// status packet, however many packets were asked for.
void Camera::Stream::ServeResend(const ResendRequest& r, bool extended) {
    std::vector<uint8_t> pkt(slot_);
    const BlockInfo* b = ring_.Find(r.blockId);
    if (b == nullptr) {
        ++delta_.resendUnavailable;
        const size_t len = BuildStatusPacket(r.blockId, r.firstPacket, extended, status::kPacketUnavailable, pkt.data(),
                                             pkt.size());
        SendOne(pkt.data(), len, false);
        return;
    }
    // The range may reach past the block: asking for 5 to 1000 with trailer id 130 resends 5 to
    // 130, which is 126 packets. A range that starts behind the trailer is ignored.
    const uint32_t last = std::min(r.lastPacket, b->TrailerId());
    if (r.firstPacket > last) return;
    delta_.resendRequested += last - r.firstPacket + 1;
    for (uint32_t id = r.firstPacket; id <= last; ++id) {
        // Resent packets go through the fault injection too, so a resend can itself be lost or
        // duplicated. The last argument marks them as resends.
        const auto fate = injector_.Decide(static_cast<uint16_t>(b->blockId), id, true);
        if (fate.lost) {
            ++delta_.lost;
            continue;
        }
        const size_t len = BuildBlockPacket(*b, id, status::kPacketResend, ramp_.data(), pkt.data(), pkt.size());
        if (len == 0) continue;
        SendOne(pkt.data(), len, true);
        if (fate.duplicate) {
            ++delta_.duplicated;
            SendOne(pkt.data(), len, true);
        }
    }
}

// Holds the thread back until the simulated line has carried the group just sent. Line time and
// packet delay add up: 15380 bytes at 1 Gbit/s take about 123 microseconds, and a delay of 1000
// ticks at 1 GHz adds 10 more for 10 packets. With neither set it returns at once.
void Camera::Stream::Pace(size_t wireBytes, size_t packets, const StreamState& st) {
    double seconds = 0;
    if (lineRate_ > 0) seconds += static_cast<double>(wireBytes) * 8.0 / static_cast<double>(lineRate_);
    if (st.packetDelayTicks > 0 && cam_.cfg_.tickFrequency > 0) {
        seconds += static_cast<double>(packets) * st.packetDelayTicks / static_cast<double>(cam_.cfg_.tickFrequency);
    }
    if (seconds <= 0) return;
    const Clock::time_point now = Clock::now();
    const auto span = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    // A wait that ended late is made up for with the next group at most (SendBlock sends groups of
    // half the burst bound, so no more than the bound goes out back to back): the rate offered
    // stays the line rate while wake-ups come late by less than a group's time.
    const auto credit = std::max<Clock::duration>(kPaceCredit, span);
    // After a long idle time the line counts as free since one credit ago. With a span of 123
    // microseconds the first group then ends exactly now and does not wait, while the next one
    // waits its full time.
    if (wireFree_ < now - credit) wireFree_ = now - credit;
    wireFree_ += span;
    // Sleeps most of the wait, and spins the last stretch, which a sleep would overshoot.
    constexpr auto kSpin = std::chrono::microseconds(20);
    if (wireFree_ - now > kSpin) std::this_thread::sleep_until(wireFree_ - kSpin);
    while (Clock::now() < wireFree_) {
    }
}

// Between two batches of a block: serve resends, publish counters. False when the block must be
// abandoned (camera stopping, stream closed or redirected, camera silent).
bool Camera::Stream::BetweenBatches(const StreamState& st) {
    std::deque<ResendRequest> resends;
    bool keepGoing = true;
    {
        std::lock_guard<std::mutex> lk(cam_.mutex_);
        // Taken between batches so that a resend request waits for one batch at most, not for the
        // rest of a large block.
        resends.swap(cam_.resends_);
        Publish();
        const StreamState now = cam_.model_->Stream();
        if (cam_.stop_.load() || now.destIp != st.destIp || now.destPort != st.destPort || now.packetSize != st.packetSize ||
            cam_.model_->Silent(Clock::now()) || cam_.nextStreamFd_ >= 0) {
            keepGoing = false;
        }
        // Picks up a rate set by SetLineRate, so a change takes effect within the block.
        lineRate_ = cam_.lineRate_;
    }
    for (const auto& r : resends) ServeResend(r, st.extendedIds);
    return keepGoing;
}

// Sends one block in batches of 64 packet ids. Each batch is built or taken from the helpers,
// passed through the fault injection, turned into messages, sent in paced groups, and followed by
// the checks in BetweenBatches. An abandoned block is not counted in blocks, although Run has
// counted it as begun.
void Camera::Stream::SendBlock(const BlockInfo& b, const StreamState& st) {
    Connect(st);
    SetDontFragment(st.doNotFragment);
    // Added before the first packet goes out, because a resend for this block can be asked for
    // while it is still being sent.
    ring_.Add(b);
    const bool frames = PrepareFrames(st);
    const uint32_t last = b.TrailerId();
    if (pipeline_) pipeline_->Begin(b);
    // Paced, at most burstBytes of the wire go out back to back.
    const size_t perPacketWire = static_cast<size_t>(st.packetSize) + kEthernetOverhead;
    for (uint32_t first = 0, k = 0; first <= last; first += kBatch, ++k) {
        const uint8_t* built = pipeline_ ? pipeline_->Wait(k) : nullptr;
        size_t m = 0;
        std::vector<size_t> swaps;
        for (uint32_t id = first; id <= last && id < first + kBatch; ++id) {
            const auto fate = injector_.Decide(static_cast<uint16_t>(b.blockId), id, false);
            if (fate.lost) {
                ++delta_.lost;
                continue;
            }
            uint8_t* buf = nullptr;
            size_t len = 0;
            if (built != nullptr) {
                buf = const_cast<uint8_t*>(built) + (id - first) * slot_;
                // The helpers pass on no lengths, so the length is worked out again here. A packet
                // that does not fit its slot gets 0 and is skipped, as on the other path.
                len = b.PacketLength(id) <= slot_ ? b.PacketLength(id) : 0;
            } else {
                buf = buffers_.data() + (id - first) * slot_;
                len = BuildBlockPacket(b, id, 0, ramp_.data(), buf, slot_);
            }
            if (len == 0) continue;
            iovs_[m] = {buf, len};
            // Remembers the position in the message list, not the packet id. The two differ as
            // soon as a packet was lost or duplicated.
            if (fate.reorder) swaps.push_back(m);
            ++m;
            if (fate.duplicate) {
                iovs_[m] = {buf, len};
                ++delta_.duplicated;
                ++m;
            }
        }
        // Exchanges each marked message with the one behind it. Marks in a row carry a packet
        // further: with A B C and marks on the first two, the result is B C A. The last message of
        // a batch has no successor and stays where it is.
        for (size_t s : swaps) {
            if (s + 1 < m) {
                std::swap(iovs_[s], iovs_[s + 1]);
                ++delta_.reordered;
            }
        }
        for (size_t i = 0; i < m; ++i) {
            msgs_[i].msg_hdr = {};
            if (frames) {
                BuildFrameHeaders(frameAddresses_, ipId_++, iovs_[i].iov_len, frameHeaders_[i]);
                // Two pieces per message let the packet stay in its buffer, with only the headers
                // built separately. A duplicate gets its own headers and its own IP id.
                frameIovs_[2 * i] = {frameHeaders_[i], kFrameHeaders};
                frameIovs_[2 * i + 1] = iovs_[i];
                msgs_[i].msg_hdr.msg_iov = &frameIovs_[2 * i];
                msgs_[i].msg_hdr.msg_iovlen = 2;
            } else {
                msgs_[i].msg_hdr.msg_iov = &iovs_[i];
                msgs_[i].msg_hdr.msg_iovlen = 1;
            }
        }
        // Groups of half the burst bound: a late group and the one that makes up for it together
        // stay within the bound.
        const size_t burst =
            lineRate_ > 0 ? std::max<size_t>(1, cam_.cfg_.burstBytes / 2 / std::max<size_t>(perPacketWire, 1)) : m;
        // With burstBytes 31000 and 1538 bytes per packet, half the bound is 15500 and a group
        // holds 10 packets. Without a line rate the whole batch is one group. If every packet of
        // the batch was lost, m is 0 and the loop does not run.
        for (size_t at = 0; at < m; at += burst) {
            const size_t n = std::min(burst, m - at);
            size_t wire = 0;
            for (size_t i = at; i < at + n; ++i) wire += iovs_[i].iov_len + kIpUdpHeaders + kEthernetOverhead;
            SendBatch(at, n, frames);
            Pace(wire, n, st);
        }
        if (pipeline_) pipeline_->Release(k);
        if (!BetweenBatches(st)) {
            // Every way out after Begin has to pass End, or the helpers would go on building a
            // block that nobody takes.
            if (pipeline_) pipeline_->End();
            return;
        }
    }
    if (pipeline_) pipeline_->End();
    ++delta_.blocks;
}

// Must be called with the mutex held, as the model's counters are shared. Setting delta_ back to
// zero keeps anything from being added twice.
void Camera::Stream::Publish() {
    Counters& c = cam_.model_->MutableCounters();
    c.packetsSent += delta_.packetsSent;
    c.bytesSent += delta_.bytesSent;
    c.packetsResent += delta_.packetsResent;
    c.packetsLost += delta_.lost;
    c.packetsDuplicated += delta_.duplicated;
    c.packetsReordered += delta_.reordered;
    c.sendErrors += delta_.sendErrors;
    c.testPacketsSent += delta_.testSent;
    c.testPacketsRefused += delta_.testRefused;
    c.resendPacketsRequested += delta_.resendRequested;
    c.resendUnavailable += delta_.resendUnavailable;
    c.streamPacketsReceived += delta_.received;
    c.blocksSent += delta_.blocks;
    c.blocksBegun += delta_.begun;
    c.framesSent += delta_.framesSent;
    c.framesRefused += delta_.framesRefused;
    delta_ = Delta{};
}

// Counts and discards what the receiver sends to the stream port, without waiting for more.
void Camera::Stream::DrainIncoming() {
    uint8_t buf[256];
    while (fd_ >= 0 && recv(fd_, buf, sizeof buf, MSG_DONTWAIT) >= 0) ++delta_.received;
}

// Holds the mutex while it looks for work and waits, and gives it up while sending. Each pass
// publishes the counters, takes all queued work at once, and sends in this order: test packets,
// raw packets, resends, then a block if one is due.
void Camera::Stream::Run() {
    Clock::time_point nextFrame = Clock::now();
    bool wasActive = false;
    std::unique_lock<std::mutex> lk(cam_.mutex_);
    while (!cam_.stop_.load()) {
        Publish();
        // Cleared before the notification, so that WaitStreamIdle sees the end of the work
        // together with the counters just published.
        cam_.streamBusy_ = false;
        cam_.progressCv_.notify_all();
        const Clock::time_point now = Clock::now();
        auto work = [&] {
            return cam_.stop_.load() || cam_.nextStreamFd_ >= 0 || !cam_.resends_.empty() || !cam_.testPackets_.empty() ||
                   !cam_.rawStream_.empty() || cam_.faultsChanged_;
        };
        const StreamState st = cam_.model_->Stream();
        const bool active = st.Active() && fd_ >= 0 && !cam_.model_->Silent(now) && st.packetSize > 64;
        const double fps = cam_.frameRate_;
        // A stream that starts (or resumes) sends its first frame now and the next one a frame
        // period later, as a sensor does: the time it stood idle is no backlog to catch up on.
        if (active && !wasActive) nextFrame = now;
        wasActive = active;
        // Queued work is handled at once, even with no stream active or before the next frame is
        // due. A frame rate of 0 or less means no frame period, so blocks then follow one another
        // directly.
        if (!work() && (!active || (fps > 0 && now < nextFrame))) {
            if (active) {
                cam_.streamCv_.wait_until(lk, nextFrame);
            } else {
                // Not every change notifies this thread, for instance the end of a SilenceFor
                // period, so the state is looked at again every 50 ms.
                cam_.streamCv_.wait_for(lk, std::chrono::milliseconds(50));
            }
            continue;
        }
        cam_.streamBusy_ = true;
        if (cam_.nextStreamFd_ >= 0) {
            TakeSocket(cam_.nextStreamFd_);
            cam_.nextStreamFd_ = -1;
        }
        if (cam_.faultsChanged_) {
            // The injector belongs to this thread and is changed only here, between blocks. A
            // block in progress keeps the faults it started with.
            injector_.Reset(cam_.streamFaults_);
            cam_.faultsChanged_ = false;
        }
        std::deque<ResendRequest> resends;
        std::deque<uint32_t> tests;
        std::deque<RawStream> raw;
        resends.swap(cam_.resends_);
        tests.swap(cam_.testPackets_);
        raw.swap(cam_.rawStream_);
        lineRate_ = cam_.lineRate_;
        BlockInfo block;
        bool due = active && (fps <= 0 || now >= nextFrame);
        if (due) {
            // The id is taken under the lock together with the stream state read above, so that
            // the block matches one consistent set of settings.
            block.blockId = cam_.model_->TakeBlockId();
            block.timestamp = cam_.model_->Timestamp(now);
            block.width = st.width;
            block.height = st.height;
            block.pixelFormat = st.pixelFormat;
            block.packetSize = st.packetSize;
            block.extended = st.extendedIds;
            block.chunkDataBytes = cam_.cfg_.chunkDataBytes;
            block.chunkLayoutId = cam_.cfg_.chunkLayoutId;
            if (fps > 0) {
                const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / fps));
                // A late frame leaves no backlog: at 10 frames per second, a frame due at 0 ms but
                // reached at 250 ms sets the next to max(100, 250), so one follows directly
                // instead of two.
                nextFrame = std::max(nextFrame + period, now);
            }
        }
        const bool silent = cam_.model_->Silent(now);
        lk.unlock();

        if (fd_ >= 0 && st.destIp != 0 && st.destPort != 0) {
            Connect(st);
            for (uint32_t size : tests) {
                // With fragmentation forbidden, a test packet too large for the path is refused
                // instead of being split, which is what makes it a test of the packet size.
                SetDontFragment(true);
                const std::vector<uint8_t> pkt = BuildTestPacket(size);
                if (send(fd_, pkt.data(), pkt.size(), 0) >= 0) {
                    ++delta_.testSent;
                } else {
                    ++delta_.testRefused;
                }
            }
            if (!silent) {
                for (const auto& r : raw) SendOne(r.bytes.data(), r.bytes.size(), false);
                for (const auto& r : resends) ServeResend(r, st.extendedIds);
            }
        } else {
            // Without a socket or a destination the test packets count as refused. The resends and
            // raw packets taken above are dropped.
            delta_.testRefused += tests.size();
        }
        if (due) {
            ++delta_.begun;
            SendBlock(block, st);
        }
        DrainIncoming();
        lk.lock();
        cam_.progressCv_.notify_all();
    }
    // Counts gathered since the last publication would otherwise be lost when the thread ends.
    Publish();
    cam_.streamBusy_ = false;
    cam_.progressCv_.notify_all();
}

// Returns only once the control thread has finished its setup, and throws the setup's error text
// if that failed. On failure the descriptors are closed here and the thread is joined, because no
// destructor runs for an object whose constructor throws.
Camera::Camera(const CameraConfig& cfg) : cfg_(cfg) {
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) throw std::runtime_error(std::string("eventfd: ") + std::strerror(errno));
    const std::string nsPath = cfg.netns.empty() ? "/proc/thread-self/ns/net" : cfg.netns;
    netnsFd_ = open(nsPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (netnsFd_ < 0) {
        const int e = errno;
        close(wakeFd_);
        throw std::runtime_error("cannot open network namespace " + nsPath + ": " + std::strerror(e));
    }
    // Shared with the control thread, so the promise lives until both sides are done with it.
    auto started = std::make_shared<std::promise<std::string>>();
    std::future<std::string> result = started->get_future();
    control_ = std::thread(&Camera::ControlMain, this, started);
    const std::string error = result.get();
    if (!error.empty()) {
        control_.join();
        close(netnsFd_);
        close(wakeFd_);
        throw std::runtime_error("camera " + cfg.address + ": " + error);
    }
    {
        // The control thread is already running at this point, so even these first values are
        // written under the lock.
        std::lock_guard<std::mutex> lk(mutex_);
        frameRate_ = cfg.frameRate;
        lineRate_ = cfg.lineRateBps;
        streamFaults_ = cfg.streamFaults;
    }
    std::promise<void> streamStarted;
    std::future<void> streamReady = streamStarted.get_future();
    // Started only after the setup succeeded, because the stream thread uses the model from its
    // first pass on without checking for null.
    stream_ = std::thread([this, &streamStarted] {
        streamStarted.set_value();
        StreamMain();
    });
    streamReady.wait();
}

Camera::~Camera() {
    {
        std::lock_guard<std::mutex> lk(mutex_);
        // Set under the mutex: a thread that has just tested its condition and is about to wait
        // holds that mutex, so it cannot miss the notification that follows.
        stop_.store(true);
    }
    streamCv_.notify_all();
    progressCv_.notify_all();
    Wake();
    if (stream_.joinable()) stream_.join();
    if (control_.joinable()) control_.join();
    // A socket that was handed over but never taken by the stream thread is still owned by the
    // camera.
    if (nextStreamFd_ >= 0) close(nextStreamFd_);
    close(netnsFd_);
    close(wakeFd_);
}

void Camera::ControlMain(std::shared_ptr<std::promise<std::string>> started) {
    // Changes the namespace of the calling thread only, so the thread that creates the camera
    // stays in its own.
    if (setns(netnsFd_, CLONE_NEWNET) != 0) {
        started->set_value(std::string("cannot enter the network namespace: ") + std::strerror(errno));
        return;
    }
    Control control(*this);
    try {
        control.Setup();
    } catch (const std::exception& e) {
        // The setup may fail after it has added an address, for example when a port cannot be
        // bound, so the cleanup runs on this path as well.
        control.Cleanup();
        started->set_value(e.what());
        return;
    }
    started->set_value(std::string());
    control.Run();
    control.Cleanup();
}

void Camera::StreamMain() {
    // Paced bursts are a few tens of microseconds apart: the default slack of timed waits would
    // stretch them.
    prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);
    // In the camera's namespace, as the control thread: the packet socket of frame sending and the
    // interface look-ups are made here.
    const bool inNamespace = setns(netnsFd_, CLONE_NEWNET) == 0;
    // Failing to enter the namespace does not stop the stream: the UDP socket was opened by the
    // control thread and stays in the namespace it was created in. Only frame sending is given up.
    Stream stream(*this, inNamespace);
    stream.Run();
}

void Camera::NotifyStream() { streamCv_.notify_all(); }

// Makes the eventfd readable, which ends the control thread's poll. The count stays until it is
// read, so a wake between two polls is not lost.
void Camera::Wake() const {
    const uint64_t one = 1;
    while (write(wakeFd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

// Builds the event under the lock and leaves the sending to the control thread, which owns the
// message socket. It returns null when no message channel is open or the camera is silent. The
// caller must not hold the mutex.
std::shared_ptr<Camera::PendingEvent> Camera::QueueEvent(const EventSpec& ev) {
    auto p = std::make_shared<PendingEvent>();
    {
        std::lock_guard<std::mutex> lk(mutex_);
        if (!model_->MessageChannelOpen() || model_->Silent(Clock::now())) return nullptr;
        p->id = model_->NextEventRequestId();
        p->bytes = BuildEventCommand(ev, p->id);
        p->to = model_->MessageDestination();
        p->wantsAck = (ev.flag & gvcp::kFlagAckRequired) != 0;
        p->retriesLeft = model_->MessageRetries();
        // At least 1 ms, so that a timeout of 0 does not use up the retries without any wait
        // between them.
        p->timeoutMs = std::max<uint32_t>(model_->MessageTimeoutMs(), 1);
        p->result.requestId = p->id;
        events_.push_back(p);
    }
    Wake();
    return p;
}

// Waits until the event is acknowledged, given up, or, if it needs no acknowledgement, sent. A
// result with nothing set means it was not queued. It must not be called on the control thread,
// which does the sending it waits for.
EventResult Camera::SendEvent(const EventSpec& ev) {
    std::shared_ptr<PendingEvent> p = QueueEvent(ev);
    if (!p) return EventResult{};
    std::unique_lock<std::mutex> lk(mutex_);
    // Time for every attempt plus 2 seconds of reserve: 200 ms with 3 retries gives 200 * 4 + 2000
    // = 2800 ms. The cast makes the product 64 bits wide.
    const auto limit = std::chrono::milliseconds(static_cast<uint64_t>(p->timeoutMs) * (p->retriesLeft + 1) + 2000);
    progressCv_.wait_for(lk, limit, [&] { return p->done || stop_.load(); });
    EventResult r = p->result;
    r.attempts = p->attempts;
    return r;
}

std::string Camera::Address() const {
    std::lock_guard<std::mutex> lk(mutex_);
    return FormatIpv4(model_->Ip());
}

std::array<uint8_t, 6> Camera::Mac() const {
    std::lock_guard<std::mutex> lk(mutex_);
    return model_->Mac();
}

uint16_t Camera::StreamSourcePort() const {
    std::lock_guard<std::mutex> lk(mutex_);
    return streamPort_;
}

uint16_t Camera::MessageSourcePort() const {
    std::lock_guard<std::mutex> lk(mutex_);
    return messagePort_;
}

Counters Camera::GetCounters() const {
    std::lock_guard<std::mutex> lk(mutex_);
    return model_->GetCounters();
}

// Copies the records under the lock, so the caller can go through them while new requests arrive.
std::vector<RequestRecord> Camera::Requests() const {
    std::lock_guard<std::mutex> lk(mutex_);
    return {model_->Requests().begin(), model_->Requests().end()};
}

void Camera::ClearRequests() {
    std::lock_guard<std::mutex> lk(mutex_);
    model_->ClearRequests();
}

PrivilegeInfo Camera::Privilege() const {
    std::lock_guard<std::mutex> lk(mutex_);
    return model_->Privilege();
}

void Camera::AddFault(const FaultRule& rule) {
    std::lock_guard<std::mutex> lk(mutex_);
    model_->AddFault(rule);
}

void Camera::ClearFaults() {
    std::lock_guard<std::mutex> lk(mutex_);
    model_->ClearFaults();
}

void Camera::SetSilent(bool silent) {
    {
        std::lock_guard<std::mutex> lk(mutex_);
        // Silence is stored as its end time: max() lasts until it is cleared again, while
        // SilenceFor sets a moment in the near future.
        model_->SetSilentUntil(silent ? Clock::time_point::max() : Clock::time_point{});
    }
    NotifyStream();
}

void Camera::SetDiscoveryFlood(uint32_t acks, bool newAddresses) {
    std::lock_guard<std::mutex> lk(mutex_);
    model_->SetDiscoveryFlood(acks, newAddresses);
}

void Camera::SilenceFor(std::chrono::milliseconds d) {
    std::lock_guard<std::mutex> lk(mutex_);
    model_->SetSilentUntil(Clock::now() + d);
}

uint16_t Camera::ReadRegister(uint32_t address, uint32_t* value) const {
    std::lock_guard<std::mutex> lk(mutex_);
    return model_->ReadRegister(address, value, Clock::now());
}

// Performs the write on the caller's thread, without a datagram, and passes on a test packet or
// test event that it triggers. The event is queued after the lock is released, because QueueEvent
// takes it again.
uint16_t Camera::WriteRegister(uint32_t address, uint32_t value) {
    ControlOutput out;
    uint16_t st;
    {
        std::lock_guard<std::mutex> lk(mutex_);
        st = model_->WriteRegister(address, value, Clock::now(), &out);
        if (out.testPacketSize) testPackets_.push_back(*out.testPacketSize);
    }
    NotifyStream();
    if (out.sendTestEvent) {
        EventSpec ev;
        ev.eventId = cfg_.testEventId;
        QueueEvent(ev);
    }
    return st;
}

void Camera::SetImageSize(uint32_t width, uint32_t height) {
    std::lock_guard<std::mutex> lk(mutex_);
    model_->SetImageSize(width, height);
}

// The time already planned for the next frame stays and the new period counts from there. A rate
// of 0 or less makes the next block due at once.
void Camera::SetFrameRate(double blocksPerSecond) {
    {
        std::lock_guard<std::mutex> lk(mutex_);
        frameRate_ = blocksPerSecond;
    }
    NotifyStream();
}

void Camera::SetLineRate(uint64_t bitsPerSecond) {
    std::lock_guard<std::mutex> lk(mutex_);
    lineRate_ = bitsPerSecond;
}

void Camera::SetStreamFaults(const StreamFaults& faults) {
    {
        std::lock_guard<std::mutex> lk(mutex_);
        streamFaults_ = faults;
        faultsChanged_ = true;
    }
    NotifyStream();
}

void Camera::SetNextBlockId(uint64_t id) {
    std::lock_guard<std::mutex> lk(mutex_);
    model_->SetNextBlockId(id);
}

void Camera::SetFrameLimit(uint64_t blocks) {
    std::lock_guard<std::mutex> lk(mutex_);
    model_->SetFrameLimit(blocks);
}

void Camera::StartAcquisition() {
    {
        std::lock_guard<std::mutex> lk(mutex_);
        model_->SetAcquiring(true);
    }
    NotifyStream();
}

void Camera::StopAcquisition() {
    std::lock_guard<std::mutex> lk(mutex_);
    model_->SetAcquiring(false);
}

bool Camera::WaitForBlocks(uint64_t blocks, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lk(mutex_);
    // blocksSent is a running total of completely sent blocks, not a count from this call, so for
    // further blocks the caller adds to the current value.
    return progressCv_.wait_for(lk, timeout, [&] { return model_->GetCounters().blocksSent >= blocks; });
}

// Idle means that nothing is queued, nothing is being sent and the stream is not active. While
// acquisition keeps the stream active, this runs into the timeout.
bool Camera::WaitStreamIdle(std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lk(mutex_);
    return progressCv_.wait_for(lk, timeout, [&] {
        return !streamBusy_ && resends_.empty() && testPackets_.empty() && rawStream_.empty() &&
               !model_->Stream().Active();
    });
}

void Camera::SendRaw(const std::string& ip, uint16_t port, const std::vector<uint8_t>& bytes, Sender from) {
    uint32_t addr = 0;
    if (!ParseIpv4(ip, &addr)) throw std::invalid_argument("not an IPv4 address: " + ip);
    {
        std::lock_guard<std::mutex> lk(mutex_);
        // Only queued here. The control thread sends it, since the sockets that from chooses
        // between belong to that thread.
        rawControl_.push_back({bytes, {addr, port}, from, 0});
    }
    Wake();
}

void Camera::SendStreamRaw(const std::vector<uint8_t>& bytes, Sender from) {
    {
        std::lock_guard<std::mutex> lk(mutex_);
        // The camera's own stream port belongs to the stream thread. The other senders are sockets
        // of the control thread, so those packets go into its queue with the current stream
        // destination, and both threads are woken below.
        if (from == Sender::kCamera) {
            rawStream_.push_back({bytes});
        } else {
            const StreamState st = model_->Stream();
            rawControl_.push_back({bytes, {st.destIp, st.destPort}, from, 0});
        }
    }
    NotifyStream();
    Wake();
}

}  // namespace tess::gigesim
