// The GigE control channel: UDP sockets, the request-and-acknowledge exchanges of GVCP and of the
// maker's private memory protocol, and the register and memory operations on a camera.
//
// One validation point: every datagram an exchange receives goes through AcceptAck (sender, whole
// header, id, kind, length) before anything is copied out of it; what it drops is counted in the
// record's reject counters. One request's total wait is bounded: stray and wrong-id datagrams do
// not extend it, and PENDING_ACKs extend it by at most GVCP_PENDING_WAIT_LIMIT_MS in all.
#include <arpa/inet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "hal/include/HalLog.h"
#include "hal/src/GigECamera.h"
#include "hal/src/byteorder.h"
#include "hal/src/gvcpcodec.h"
#include "platform/Clock.h"

namespace {

using SteadyClock = std::chrono::steady_clock;

// Largest piece of a read or memory write, 128 words. RunOperationOn sizes its local word arrays
// from it, so it must stay a multiple of 4 and no smaller than kWriteRegPieceBytes, whose 268
// bytes go through the same arrays.
constexpr uint32_t kPieceBytes = 512;
// A WRITEREG carries an address and a value per register: 67 of them are the most that fit the
// 540 payload bytes of a GVCP datagram, so register writes go in pieces of 67 registers.
constexpr uint32_t kWriteRegPieceBytes = 67 * 4;

std::string Hex(uint32_t v)
{
    char text[16];
    std::snprintf(text, sizeof text, "%x", v);
    return text;
}

// Milliseconds left, rounded up so that a wait does not end early: 300 microseconds left become
// 1299 and give 1 ms, where plain truncation would give 0 and ReceiveBefore would report a
// time-out too soon. A deadline already passed gives 0, never a wrapped unsigned value.
uint32_t MsUntil(SteadyClock::time_point deadline)
{
    const auto now = SteadyClock::now();
    if (now >= deadline)
        return 0;
    return static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now + std::chrono::microseconds(999))
            .count());
}

bool IsBroadcastRecord(const GigECameraInfo& record)
{
    return record.deviceAddress.sin_addr.s_addr == htonl(INADDR_BROADCAST);
}

// The sender check: a camera record takes answers only from the camera's control port.
bool FromDevice(const GigECameraInfo& record, const sockaddr_in& from)
{
    // Answers to a broadcast come from the cameras' own addresses, none of which equals the
    // record's, so the comparison below would drop them all.
    if (IsBroadcastRecord(record))
        return true;
    // Both sides are in network order as the socket calls deliver them, so they compare without
    // swapping.
    return from.sin_addr.s_addr == record.deviceAddress.sin_addr.s_addr &&
           from.sin_port == record.deviceAddress.sin_port;
}

// One received datagram: its bytes (zeroed before each receive), its length and its sender.
struct GvcpDatagram {
    uint8_t bytes[GVCP_ACK_BUFFER_SIZE];
    size_t length = 0;
    sockaddr_in from{};
};

// One datagram before the deadline: 0, 11 when the deadline passes, or the receive's failure,
// logged under the function's name.
uint32_t ReceiveBefore(GvcpLink& link, SteadyClock::time_point deadline, const char* function, GvcpDatagram* d)
{
    // A time-out from the link need not mean that the deadline has passed: ReceiveOne also reports
    // one for an interrupted poll or a datagram that vanished. The loop therefore asks the clock
    // again, and HAL_TIMEOUT leaves here only when no time is left.
    for (;;) {
        const uint32_t wait = MsUntil(deadline);
        if (wait == 0)
            return HAL_TIMEOUT;
        std::memset(d->bytes, 0, sizeof d->bytes);
        const uint32_t r = link.Receive(d->bytes, GVCP_ACK_BUFFER_SIZE, wait, &d->length, &d->from);
        if (r == HAL_TIMEOUT)
            continue;
        // A cancellation is a requested end, so it is passed on without an error line.
        if (r != HAL_OK && r != HAL_OPERATION_ABORTED)
            HAL_LogErrorCode(function, static_cast<int32_t>(r), HAL_SOURCE, __LINE__);
        return r;
    }
}

// What became of one received datagram in an exchange.
enum class Verdict { kAccept, kDrop, kFail };

// What one exchange accepts as its answer. The request id is the one put into the command, and the
// acknowledge is the kind that belongs to that command.
struct Expectation {
    uint16_t acknowledge;
    uint16_t requestId;
    bool readOperation;       // a PENDING_ACK with a nonzero status fails a read
    const char* logPrefix;    // the line for a wrong acknowledge; null: no line
    int32_t logPriority;
};

// The validation point. On kAccept the header is filled and the datagram is this request's
// acknowledge with status 0 (length checks of its payload are the caller's, through the codec).
// A PENDING_ACK is reported as kDrop after moving the deadline, within what is left of the
// request's allowance (*pendingUsedMs, shared by all its tries). *answered (when given) is set by
// any datagram of the camera that answers this request, whatever it says.
Verdict AcceptAck(GigECameraInfo& record, const Expectation& want, const uint8_t* buffer, size_t length,
                  const sockaddr_in& from, GvcpAckHeader* header, SteadyClock::time_point* deadline,
                  uint32_t* pendingUsedMs, uint32_t* status, bool* answered = nullptr)
{
    // The sender is checked before the bytes are looked at, so a foreign datagram counts as
    // foreign even when it is also malformed.
    if (!FromDevice(record, from)) {
        ++record.rejects.foreignSender;
        return Verdict::kDrop;
    }
    if (gvcp_parse_ack_header(buffer, length, header) != GVCP_PARSE_OK) {
        ++record.rejects.malformed;
        return Verdict::kDrop;
    }
    // A late answer to an earlier request ends here. The check stands before *answered is set, so
    // such an answer is not taken as a sign that the camera answered this request.
    if (header->ackId != want.requestId) {
        ++record.rejects.wrongId;
        return Verdict::kDrop;
    }
    if (answered != nullptr)
        *answered = true;
    // For a read, a PENDING_ACK with a nonzero status does not enter this branch. It falls through
    // to the kind check below, is counted as wrongKind and fails the exchange.
    if (header->acknowledge == GVCP_PENDING_ACK && (!want.readOperation || header->status == 0)) {
        uint16_t pendingMs = 0;
        if (gvcp_parse_pending_ack(buffer, length, &pendingMs) != GVCP_PARSE_OK) {
            ++record.rejects.malformed;
            return Verdict::kDrop;
        }
        // The inner minimum keeps the unsigned subtraction from wrapping should the used time ever
        // exceed the limit. With 300 ms left and a camera asking for 500, the grant is 300,
        // pendingCapped goes up by one, and the next PENDING_ACK is granted 0.
        const uint32_t left = GVCP_PENDING_WAIT_LIMIT_MS - std::min(*pendingUsedMs, GVCP_PENDING_WAIT_LIMIT_MS);
        const uint32_t grant = std::min<uint32_t>(pendingMs, left);
        if (grant < pendingMs)
            ++record.rejects.pendingCapped;
        *pendingUsedMs += grant;
        // With nothing left of the allowance the try ends here.
        *deadline = SteadyClock::now() + tess::platform::Clock::Current().RealDuration(std::chrono::milliseconds(grant));
        return Verdict::kDrop;
    }
    // The header belongs to this request by now, so a wrong kind or a bad status is the camera's
    // final word. It ends the exchange instead of letting it run into its time-out, and
    // WithRetries does not repeat it.
    if (header->acknowledge != want.acknowledge || header->status != GVCP_STATUS_SUCCESS) {
        if (header->acknowledge != want.acknowledge)
            ++record.rejects.wrongKind;
        else
            ++record.rejects.badStatus;
        // A register the camera does not have is reported as the caller's wrong argument, without
        // a log line. This holds for register reads alone; other refusals become HAL_INVALID_DATA.
        if (want.acknowledge == GVCP_READREG_ACK && header->acknowledge == GVCP_READREG_ACK &&
            header->status == GVCP_STATUS_INVALID_ADDRESS) {
            *status = HAL_INVALID_ARGUMENT;
            return Verdict::kFail;
        }
        if (want.logPrefix != nullptr)
            GigELogLine(want.logPriority, std::string(want.logPrefix) + Hex(header->acknowledge) +
                                              " , STATUS : " + Hex(header->status));
        *status = HAL_INVALID_DATA;
        return Verdict::kFail;
    }
    return Verdict::kAccept;
}

// Sends a built command and awaits its acknowledge into answer.
uint32_t Exchange(GigECameraInfo& record, GvcpLink& link, const uint8_t* command, size_t commandLength,
                  const Expectation& want, const char* function, bool logSend, GvcpDatagram* answer)
{
    // One call is one try: the command goes out once, and repeating it after HAL_TIMEOUT is left
    // to the caller, as RunOperationOn does through WithRetries.
    const uint32_t sent = link.Send(command, commandLength);
    if (sent != HAL_OK) {
        if (logSend)
            HAL_LogSocketError(function, HAL_SOURCE, __LINE__);
        return sent;
    }
    // The time-out starts after the send, and each try gets a full one. AcceptAck may replace this
    // deadline when a PENDING_ACK arrives.
    auto deadline = SteadyClock::now() + std::chrono::milliseconds(GigEHal_GetGvcpTimeout(record));
    // The PENDING_ACK allowance is the request's, over all its tries; an exchange outside a
    // request (an interface record's) has its own.
    GvcpRequest* request = GvcpRequestScope::Current(record);
    uint32_t ownPending = 0;
    // Pointing into the request makes the used allowance survive from one try to the next. With a
    // local count, every retry could be held up for the whole allowance again.
    uint32_t* pendingUsed = request != nullptr ? &request->pendingUsedMs : &ownPending;
    bool* answered = request != nullptr ? &request->answered : nullptr;
    for (;;) {
        const uint32_t r = ReceiveBefore(link, deadline, function, answer);
        // HAL_TIMEOUT and HAL_OPERATION_ABORTED both leave here. WithRetries repeats the first and
        // stops at the second, which is how a cancellation also ends the remaining tries.
        if (r != HAL_OK)
            return r;
        GvcpAckHeader header{};
        uint32_t status = HAL_OK;
        switch (AcceptAck(record, want, answer->bytes, answer->length, answer->from, &header, &deadline, pendingUsed,
                          &status, answered)) {
        case Verdict::kAccept:
            return HAL_OK;
        case Verdict::kFail:
            return status;
        case Verdict::kDrop:
            // This leaves the switch and not the loop: the next receive runs against the deadline
            // as it now stands, so a dropped datagram gains no extra time by itself.
            break;
        }
    }
}

}  // namespace

// ---- Sockets -------------------------------------------------------------------------------------

int GigEOpenSocket(uint32_t addressNet, uint16_t basePort, uint32_t tries, const std::string& bindDevice,
                   bool broadcast, sockaddr_in* bound)
{
    // Returns the bound socket, which the caller then owns and closes, or -1 with nothing left
    // open. SOCK_CLOEXEC keeps the descriptor out of programs the process starts.
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    // A refused adapter binding is fatal for a wildcard address alone. With a specific local
    // address the bind below already limits what the socket receives, so the socket is kept.
    if (!bindDevice.empty() &&
        ::setsockopt(s, SOL_SOCKET, SO_BINDTODEVICE, bindDevice.c_str(),
                     static_cast<socklen_t>(bindDevice.size())) != 0 &&
        addressNet == htonl(INADDR_ANY)) {
        // Without the adapter binding a wildcard socket would hear every adapter.
        ::close(s);
        return -1;
    }
    const int on = 1;
    // Linux refuses to send to a broadcast address from a socket without this option, so a
    // broadcast socket that cannot have it is of no use.
    if (broadcast && ::setsockopt(s, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
        ::close(s);
        return -1;
    }
    ::setsockopt(s, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    // Tries consecutive ports and takes the first that binds, whatever the reason the earlier ones
    // failed. The upper bound stops the cast from wrapping to low ports: from 65534 with 5 tries,
    // only 65534 and 65535 are tried.
    for (uint32_t i = 0; i < tries && basePort + i <= 0xFFFF; ++i) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = addressNet;
        a.sin_port = htons(static_cast<uint16_t>(basePort + i));
        if (::bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) {
            // The address is read back from the kernel, so the caller learns which port was taken,
            // also when port 0 left the choice to the system.
            socklen_t len = sizeof *bound;
            ::getsockname(s, reinterpret_cast<sockaddr*>(bound), &len);
            return s;
        }
    }
    ::close(s);
    return -1;
}

// Writes -1 back through the pointer, so a second call does nothing and cannot close a descriptor
// number that has been given out again in the meantime.
void GigECloseSocket(int* socket)
{
    if (*socket < 0)
        return;
    // An unconnected UDP socket answers shutdown with ENOTCONN. That is the ordinary case for the
    // sockets opened above, so it is not reported.
    if (::shutdown(*socket, SHUT_RDWR) != 0 && errno != ENOTCONN)
        HAL_DebugPrint("Failed to shutdown udp socket!  %d\n", errno);
    // A failed close is only logged. Linux has released the descriptor number even then, so the
    // field is cleared either way and the close is not repeated.
    if (::close(*socket) != 0)
        HAL_DebugPrint("Failed to close udp socket!  %d\n", errno);
    *socket = -1;
}

// Address and port are taken in network order and used as they are, so callers apply htons to a
// host-order port first. A datagram that went out short counts as a failure.
uint32_t SendDatagram(int socket, uint32_t addressNet, uint16_t portNet, const uint8_t* bytes, uint32_t length)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = addressNet;
    to.sin_port = portNet;
    const ssize_t n = ::sendto(socket, bytes, length, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    return n == static_cast<ssize_t>(length) ? HAL_OK : HAL_FAILED;
}

// Sends to the record's deviceAddress, the camera or the broadcast address. Closed socket, send
// error and short send all give HAL_INVALID_DATA; the log tells them apart.
uint32_t SocketSendMS(GigECameraInfo& record, const uint8_t* bytes, uint32_t length)
{
    if (record.controlSocket < 0) {
        HAL_LogError("SocketSendMS()", HAL_INVALID_DATA, HAL_SOURCE, __LINE__);
        return HAL_INVALID_DATA;
    }
    // A broadcast leaves from the record's own adapter and address, whatever the routes say.
    char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    // The cast drops const because iovec has no const form; sendmsg only reads the bytes.
    iovec iov{const_cast<uint8_t*>(bytes), length};
    msghdr msg{};
    msg.msg_name = &record.deviceAddress;
    msg.msg_namelen = sizeof record.deviceAddress;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    if (IsBroadcastRecord(record) && record.adapterIndex != 0) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = IPPROTO_IP;
        c->cmsg_type = IP_PKTINFO;
        c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
        in_pktinfo info{};
        info.ipi_ifindex = static_cast<int>(record.adapterIndex);
        // On a send, ipi_spec_dst is the source address of the datagram, so cameras reply to the
        // address of this record's adapter.
        info.ipi_spec_dst = record.localAddress.sin_addr;
        std::memcpy(CMSG_DATA(c), &info, sizeof info);
    }
    const ssize_t n = ::sendmsg(record.controlSocket, &msg, 0);
    if (n != static_cast<ssize_t>(length)) {
        HAL_LogSocketError("SocketSendMS()", HAL_SOURCE, __LINE__);
        return HAL_INVALID_DATA;
    }
    return HAL_OK;
}

namespace {

// One datagram within the time-out. A cancellation of the calling thread's request ends the wait
// with HAL_OPERATION_ABORTED; a wake-up meant for an earlier request is passed over.
uint32_t ReceiveOne(GigECameraInfo& record, uint8_t* buffer, size_t capacity, uint32_t timeoutMs,
                    size_t* length, sockaddr_in* from)
{
    if (record.controlSocket < 0)
        return HAL_FAILED;
    // Null when the calling thread has no request open on the record; the wait then cannot be
    // cancelled.
    const GvcpRequest* request = GvcpRequestScope::Current(record);
    int wake = -1;
    {
        // The descriptor is copied under the lock and the lock is released before polling.
        // HAL_GigECancelRequests needs the same mutex, so holding it through the wait would keep a
        // cancellation out until the wait was over.
        std::lock_guard<std::mutex> lock(record.requestMutex);
        wake = record.cancelWake;
    }
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // Checked before every poll, the first included: a cancellation that came between two
        // receives of the same request is seen here even if its wake-up has already been read.
        if (request != nullptr && request->cancelled)
            return HAL_OPERATION_ABORTED;
        pollfd p[2] = {{record.controlSocket, POLLIN, 0}, {wake, POLLIN, 0}};
        // Without a wake descriptor, only the socket is watched.
        const nfds_t watched = wake >= 0 ? 2 : 1;
        // The clamp matters because poll takes an int: a larger value would turn negative, which
        // poll treats as waiting without end.
        const int ready = ::poll(p, watched, static_cast<int>(std::min<uint32_t>(MsUntil(deadline), 0x7FFFFFFF)));
        if (ready == 0)
            return HAL_TIMEOUT;
        // A signal ends the wait as a time-out. ReceiveBefore then goes on with what is left of
        // its deadline, while AwaitPrivateAnswer counts it as one of its tries.
        if (ready < 0)
            return errno == EINTR ? HAL_TIMEOUT : HAL_FAILED;
        // Reading the eventfd sets its counter back to 0; left unread, it would make each
        // following poll return at once. EAGAIN means the counter was already 0. The loop then
        // looks at the cancelled flag again, which tells a wake-up for this request from a stale
        // one.
        if (watched == 2 && p[1].revents != 0) {
            uint64_t count = 0;
            if (::read(wake, &count, sizeof count) < 0 && errno != EAGAIN)
                return HAL_FAILED;
        }
        if (p[0].revents != 0)
            break;
    }
    socklen_t fromLength = sizeof *from;
    // Linux can report a socket readable and then discard the datagram, for instance over a bad
    // checksum. MSG_DONTWAIT keeps the thread from blocking past its deadline in that case, and
    // the resulting EAGAIN is reported as a time-out.
    const ssize_t n = ::recvfrom(record.controlSocket, buffer, capacity, MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(from), &fromLength);
    if (n < 0)
        return (errno == EAGAIN || errno == EINTR) ? HAL_TIMEOUT : HAL_FAILED;
    // Recorded for any datagram received, before a caller has checked its sender, so the address
    // may belong to another device.
    record.lastSourceAddress = *from;
    *length = static_cast<size_t>(n);
    return HAL_OK;
}

}  // namespace

// A bare receive with the record's time-out: the bytes come back as they arrived, without sender,
// id or header check, and the caller does its own parsing. *received is 0 on failure, and the
// buffer is zero beyond the datagram's end.
uint32_t ReceiveOverlapped(GigECameraInfo& record, uint8_t* buffer, uint32_t length, uint32_t* received)
{
    std::memset(buffer, 0, length);
    sockaddr_in from{};
    size_t n = 0;
    const uint32_t r = ReceiveOne(record, buffer, length, GigEHal_GetGvcpTimeout(record), &n, &from);
    if (received != nullptr)
        *received = static_cast<uint32_t>(n);
    return r;
}

uint32_t RecordLink::Send(const uint8_t* bytes, size_t length)
{
    return GigEHal_SocketSend(record_, bytes, static_cast<uint32_t>(length));
}

// ReceiveOne looks up the calling thread's request itself, so cancellation works through this link
// without the request being passed along.
uint32_t RecordLink::Receive(uint8_t* buffer, size_t capacity, uint32_t timeoutMs, size_t* length,
                             sockaddr_in* from)
{
    return ReceiveOne(record_, buffer, capacity, timeoutMs, length, from);
}

// ---- Requests in progress ------------------------------------------------------------------------

GvcpRequestScope::GvcpRequestScope(GigECameraInfo& record, uint64_t handle) : record_(record)
{
    // The owner lets Current tell this thread's request from one that another thread has open on
    // the same record.
    request_.owner = std::this_thread::get_id();
    request_.handle = handle;
    std::lock_guard<std::mutex> lock(record.requestMutex);
    // Only requests made through a handle can be cancelled: the wake-up is made for the first.
    if (handle != 0 && record.cancelWake < 0)
        record.cancelWake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // The former request is kept, so scopes can nest on one record. They must end in the reverse
    // order of their creation, as local objects do, or the record would be left pointing at a
    // request that no longer exists.
    previous_ = record.request;
    record.request = &request_;
}

// Taking the lock here means a request cannot disappear while HAL_GigECancelRequests is marking
// it.
GvcpRequestScope::~GvcpRequestScope()
{
    std::lock_guard<std::mutex> lock(record_.requestMutex);
    record_.request = previous_;
}

// The pointer stays valid after the lock is released because it is handed only to the thread that
// opened the scope, and that thread cannot leave the scope while it is still working below it.
GvcpRequest* GvcpRequestScope::Current(GigECameraInfo& record)
{
    std::lock_guard<std::mutex> lock(record.requestMutex);
    GvcpRequest* r = record.request;
    return r != nullptr && r->owner == std::this_thread::get_id() ? r : nullptr;
}

uint32_t HAL_GigECancelRequests(uint64_t camera)
{
    GigECameraInfo* record = GigERecord(camera);
    if (record == nullptr)
        return HAL_INVALID_HANDLE;
    std::lock_guard<std::mutex> lock(record->requestMutex);
    GvcpRequest* r = record->request;
    // No request, or one made through another handle or by the HAL itself (handle 0), leaves
    // nothing to cancel, and that is not an error.
    if (r == nullptr || r->handle != camera)
        return HAL_OK;
    // The flag is set before the wake-up is written, so the woken thread finds it when it goes
    // round its loop. In the other order it could wake, see no cancellation and go back to
    // waiting.
    r->cancelled = true;
    const uint64_t one = 1;
    if (record->cancelWake >= 0 && ::write(record->cancelWake, &one, sizeof one) != sizeof one)
        HAL_LogError("HAL_GigECancelRequests()", static_cast<uint32_t>(errno), HAL_SOURCE, __LINE__);
    return HAL_OK;
}

// ---- GVCP exchanges ------------------------------------------------------------------------------

uint32_t gvcp_read_reg(GigECameraInfo& record, GvcpLink& link, uint32_t address, uint32_t* valuesNet,
                       uint32_t count, uint16_t requestId)
{
    // Reads registers in one exchange and leaves them in valuesNet in network order. A null
    // valuesNet is allowed: the answer is then checked and thrown away.
    std::vector<uint8_t> command(gvcp_readreg_cmd_size(count));
    const size_t n = gvcp_build_readreg(command.data(), command.size(), requestId, address, count);
    if (n == 0)
        return HAL_INVALID_ARGUMENT;
    GvcpDatagram answer;
    const Expectation want{GVCP_READREG_ACK, requestId, true, "GVCP READ REG - ACK : ", 300};
    const uint32_t r = Exchange(record, link, command.data(), n, want, "gvcp_read_reg()", true, &answer);
    if (r != HAL_OK)
        return r;
    // The values are parsed into a local vector first, so a short answer leaves the caller's
    // buffer as it was.
    std::vector<uint32_t> values(count);
    if (gvcp_parse_readreg_ack(answer.bytes, answer.length, count, values.data()) != GVCP_PARSE_OK) {
        ++record.rejects.shortAnswer;
        return HAL_INVALID_DATA;
    }
    // The parser delivers host-order values, so htonl restores the wire form. A register holding 2
    // ends up in memory as the bytes 00 00 00 02, which the Swapped readers turn back into 2 with
    // ntohl.
    if (valuesNet != nullptr)
        for (uint32_t i = 0; i < count; ++i)
            valuesNet[i] = htonl(values[i]);
    return HAL_OK;
}

uint32_t gvcp_write_reg(GigECameraInfo& record, GvcpLink& link, uint32_t address, const uint32_t* valuesNet,
                        uint32_t count, uint16_t requestId)
{
    std::vector<uint32_t> values(count);
    // The counterpart of the read: callers hand over network-order words, while the command
    // builder takes host-order values.
    for (uint32_t i = 0; i < count; ++i)
        values[i] = ntohl(valuesNet[i]);
    std::vector<uint8_t> command(gvcp_writereg_cmd_size(count));
    const size_t n = gvcp_build_writereg(command.data(), command.size(), requestId, address, values.data(), count);
    if (n == 0)
        return HAL_INVALID_ARGUMENT;
    GvcpDatagram answer;
    // With readOperation false, a PENDING_ACK extends the wait whatever its status says.
    const Expectation want{GVCP_WRITEREG_ACK, requestId, false, "GVCP WRITE REG - ACK : ", 700};
    return Exchange(record, link, command.data(), n, want, "gvcp_write_reg()", true, &answer);
}

uint32_t gvcp_read_mem(GigECameraInfo& record, GvcpLink& link, uint32_t address, uint8_t* data, uint32_t count,
                       uint16_t requestId)
{
    // The command carries the count in 16 bits; without this check a count of 0x10000 would be cut
    // to 0 by the cast below.
    if (count > 0xFFFF)
        return HAL_INVALID_ARGUMENT;
    uint8_t command[GVCP_READMEM_CMD_SIZE];
    const size_t n = gvcp_build_readmem(command, sizeof command, requestId, address, static_cast<uint16_t>(count));
    if (n == 0)
        return HAL_INVALID_ARGUMENT;
    GvcpDatagram answer;
    const Expectation want{GVCP_READMEM_ACK, requestId, true, "GVCP READ MEM - ACK : ", 300};
    const uint32_t r = Exchange(record, link, command, n, want, "gvcp_read_mem()", false, &answer);
    if (r != HAL_OK)
        return r;
    uint32_t echoed = 0;
    // First pass without a destination: length and echoed address are checked before a byte
    // reaches the caller's buffer, and the copy is made by a second pass. An acknowledge for
    // another address counts as a short answer.
    if (gvcp_parse_readmem_ack(answer.bytes, answer.length, &echoed, nullptr, count) != GVCP_PARSE_OK ||
        echoed != address) {
        ++record.rejects.shortAnswer;
        return HAL_INVALID_DATA;
    }
    if (data != nullptr)
        gvcp_parse_readmem_ack(answer.bytes, answer.length, &echoed, data, count);
    return HAL_OK;
}

uint32_t gvcp_write_mem(GigECameraInfo& record, GvcpLink& link, uint32_t address, const uint8_t* data,
                        uint32_t count, uint16_t requestId)
{
    // The bytes go out in the order given, with no word swap here. A time-out is returned to the
    // caller, who may repeat the call with the same request id.
    std::vector<uint8_t> command(gvcp_writemem_cmd_size(count));
    const size_t n = gvcp_build_writemem(command.data(), command.size(), requestId, address, data, count);
    if (n == 0)
        return HAL_INVALID_ARGUMENT;
    GvcpDatagram answer;
    const Expectation want{GVCP_WRITEMEM_ACK, requestId, false, "GVCP BUILD PACKET - ACK : ", 300};
    return Exchange(record, link, command.data(), n, want, "gvcp_write_mem()", false, &answer);
}

// Hands the request id back because sending and receiving are separate steps: gvcp_discovery_recv
// must be given this id, or it drops the answers as belonging to another request.
uint32_t gvcp_discovery_send(GigECameraInfo& record, GvcpLink& link, uint16_t* requestId)
{
    *requestId = GigEHal_NextRequestId(record);
    uint8_t command[GVCP_DISCOVERY_CMD_SIZE];
    const size_t n = gvcp_build_discovery(command, sizeof command, *requestId);
    return link.Send(command, n);
}

namespace {

// Receives DISCOVERY_ACKs of one request until `deadline`: 0 with one acknowledge, 11 when none
// came; datagrams of other requests, foreign senders and malformed ones are dropped and counted.
uint32_t ReceiveDiscoveryAck(GigECameraInfo& record, GvcpLink& link, uint16_t requestId,
                             SteadyClock::time_point deadline, HALDiscoveryAck* ack)
{
    const Expectation want{GVCP_DISCOVERY_ACK, requestId, true, "GVCP Discovery - ACK : ", 300};
    for (;;) {
        GvcpDatagram d;
        const uint32_t r = ReceiveBefore(link, deadline, "gvcp_discovery()", &d);
        if (r != HAL_OK)
            return r;
        GvcpAckHeader header{};
        uint32_t status = HAL_OK;
        // AcceptAck moves the deadline it is given when a PENDING_ACK arrives. It gets a throwaway
        // copy, because one camera asking for time must not change the wait for the others.
        SteadyClock::time_point unused = deadline;
        // Starting with the whole allowance used leaves a grant of 0 for any PENDING_ACK.
        uint32_t pending = GVCP_PENDING_WAIT_LIMIT_MS;  // a discovery is never extended
        const Verdict v = AcceptAck(record, want, d.bytes, d.length, d.from, &header, &unused, &pending, &status);
        if (v == Verdict::kDrop)
            continue;
        if (v == Verdict::kFail)
            continue;  // another camera's refusal ends nothing for the others; counted above
        const std::string text = GigEFieldText(record.interfaceText.c_str(), record.interfaceText.size());
        // An acknowledge whose payload does not parse is skipped like a stray one, so a single bad
        // answer does not hide the cameras that answer after it.
        if (gvcp_parse_discovery_ack(d.bytes, d.length, text.c_str(), ack) != GVCP_PARSE_OK) {
            ++record.rejects.shortAnswer;
            continue;
        }
        return HAL_OK;
    }
}

}  // namespace

uint32_t gvcp_discovery_recv(GigECameraInfo& record, GvcpLink& link, uint16_t requestId, HALDiscoveryAck* ack)
{
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(GigEHal_GetGvcpTimeout(record));
    return ReceiveDiscoveryAck(record, link, requestId, deadline, ack);
}

uint32_t gvcp_discovery(GigECameraInfo& record, GvcpLink& link, HALDiscoveryAck* acks, uint32_t* count)
{
    // *count goes in as the capacity of acks and comes out as the number found, so it must be set
    // before every call.
    const uint32_t capacity = *count;
    *count = 0;
    uint16_t requestId = 0;
    if (gvcp_discovery_send(record, link, &requestId) != HAL_OK) {
        HAL_LogSocketError("gvcp_discovery()", HAL_SOURCE, __LINE__);
        return HAL_INVALID_DATA;
    }
    const auto timeout = std::chrono::milliseconds(GigEHal_GetGvcpTimeout(record));
    // Each acknowledge gives the next one a fresh time-out, within ten time-outs in all.
    const auto limit = SteadyClock::now() + 10 * timeout;
    for (;;) {
        HALDiscoveryAck ack{};
        // With a time-out of 200 ms the whole discovery is limited to 2000 ms: an acknowledge at
        // 1900 ms leaves 100 ms for the next one, not 200.
        const uint32_t r = ReceiveDiscoveryAck(record, link, requestId, std::min(limit, SteadyClock::now() + timeout), &ack);
        // Silence is the normal end of a discovery, so a time-out gives HAL_OK even when no camera
        // answered and *count is 0.
        if (r == HAL_TIMEOUT)
            return HAL_OK;
        if (r != HAL_OK)
            return r;
        // One acknowledge too many ends the search. With room for 4, the fifth sets *count to 5
        // and all four stored entries are valid; the 5 only says that there were more, not how
        // many.
        if (*count >= capacity) {
            *count = capacity + 1;
            return HAL_BUFFER_TOO_SMALL;
        }
        acks[(*count)++] = ack;
    }
}

uint32_t gvcp_forceip(GigECameraInfo& record, GvcpLink& link, uint16_t macHigh, uint32_t macLow, uint32_t address,
                      uint32_t mask, uint32_t gateway)
{
    const uint16_t requestId = GigEHal_NextRequestId(record);
    uint8_t command[GVCP_FORCEIP_CMD_SIZE];
    const size_t n = gvcp_build_forceip(command, sizeof command, requestId, macHigh, macLow, address, mask, gateway);
    GvcpDatagram answer;
    // The null prefix keeps a refusal out of the log; it still reaches the caller as
    // HAL_INVALID_DATA. The command is sent once, so any repetition is up to the caller.
    const Expectation want{GVCP_FORCEIP_ACK, requestId, false, nullptr, 0};
    return Exchange(record, link, command, n, want, "gvcp_discovery()", true, &answer);
}

uint32_t gvcp_action_cmd(GigECameraInfo& record, GvcpLink& link, uint32_t deviceKey, uint32_t groupKey,
                         uint32_t groupMask, uint64_t actionTime, uint32_t* count, GvcpActionResult* results)
{
    // With either pointer null, the capacity is 0 and no result is stored, but the acknowledges
    // are still awaited and counted.
    const uint32_t capacity = (count != nullptr && results != nullptr) ? *count : 0;
    if (count != nullptr)
        *count = 0;
    const uint16_t requestId = GigEHal_NextRequestId(record);
    uint8_t command[GVCP_ACTION_CMD_MAX_SIZE];
    const size_t n = gvcp_build_action(command, sizeof command, requestId, deviceKey, groupKey, groupMask, actionTime);
    if (link.Send(command, n) != HAL_OK) {
        HAL_LogSocketError("gvcp_action_cmd()", HAL_SOURCE, __LINE__);
        return HAL_INVALID_DATA;
    }
    const auto timeout = std::chrono::milliseconds(GigEHal_GetGvcpTimeout(record));
    // The hard limit of ten time-outs, against which the moving deadline is cut below, so a steady
    // flow of answers cannot hold the call for longer.
    const auto limit = SteadyClock::now() + 10 * timeout;
    auto deadline = SteadyClock::now() + timeout;
    uint32_t acks = 0;
    std::vector<uint64_t> senders;
    for (;;) {
        GvcpDatagram d;
        const uint32_t r = ReceiveBefore(link, std::min(deadline, limit), "gvcp_discovery()", &d);
        // The exchange ends when no further device answers in time. That is success, also with no
        // acknowledge at all, and the caller reads *count to know.
        if (r == HAL_TIMEOUT)
            break;
        if (r != HAL_OK)
            return r;
        GvcpAckHeader header{};
        // The header is checked here and not by AcceptAck, which would turn a nonzero status into
        // a failure. For an action, each device's status belongs in its own result.
        if (gvcp_parse_ack_header(d.bytes, d.length, &header) != GVCP_PARSE_OK) {
            ++record.rejects.malformed;
            continue;
        }
        if (header.ackId != requestId) {
            ++record.rejects.wrongId;
            continue;
        }
        if (header.acknowledge != GVCP_ACTION_ACK) {
            ++record.rejects.wrongKind;
            GigELogLine(300, "Action Command - ACK : " + Hex(header.acknowledge) + " , STATUS : " + Hex(header.status));
            continue;
        }
        // One result per device: a second acknowledge from the same sender is a duplicate.
        const uint64_t sender = (uint64_t{d.from.sin_addr.s_addr} << 16) | d.from.sin_port;
        // The key holds the address above the 16 bits of the port, so two devices never share one.
        // Duplicates are counted under wrongId.
        if (std::find(senders.begin(), senders.end(), sender) != senders.end()) {
            ++record.rejects.wrongId;
            continue;
        }
        senders.push_back(sender);
        // Devices beyond the capacity are counted but not stored: with room for 2 and three
        // answers, *count becomes 3 and two results are filled. A caller must not read *count
        // entries without comparing it with its capacity.
        if (acks < capacity)
            results[acks] = GvcpActionResult{d.from.sin_addr.s_addr, header.status};
        ++acks;
        // Moved by a new device's acknowledge alone; dropped and duplicate datagrams leave the
        // deadline where it was.
        deadline = SteadyClock::now() + timeout;
    }
    if (count != nullptr)
        *count = acks;
    return HAL_OK;
}

// ---- Private memory protocol ---------------------------------------------------------------------

namespace {

// Returns false for an unknown selector and leaves *op unset, so callers must look at the result
// before building a command.
bool OperationCode(uint16_t selector, uint16_t* op)
{
    switch (selector) {
    case GIGE_SELECTOR_WORDS0: *op = 0x0080; return true;
    case GIGE_SELECTOR_WORDS1: *op = 0x0081; return true;
    case GIGE_SELECTOR_BYTES: *op = 0x007F; return true;
    default: return false;
    }
}

// The data of a request or an answer: words swap to and from network order unless the selector
// carries bytes.
void ConvertWords(uint16_t selector, const uint8_t* from, uint8_t* to, uint32_t length, bool toWire)
{
    if (selector == GIGE_SELECTOR_BYTES) {
        std::memcpy(to, from, length);
        return;
    }
    // Words go through memcpy because the buffers need not be aligned. On a little-endian host,
    // 0x12345678 lies in memory as 78 56 34 12 and goes out as 12 34 56 78. A tail shorter than 4
    // bytes would not be converted, which is why callers refuse lengths that are not a multiple of
    // 4.
    for (uint32_t i = 0; i + 4 <= length; i += 4) {
        uint32_t host = 0;
        if (toWire) {
            std::memcpy(&host, from + i, 4);
            hal_store_be32(to + i, host);
        } else {
            host = hal_load_be32(from + i);
            std::memcpy(to + i, &host, 4);
        }
    }
}

// The answer check of the private protocol: sender, shape, the requested address, for a read the
// data asked for, and for a write the answer bit. The command word is not compared otherwise.
bool MatchPrivate(GigECameraInfo& record, const uint8_t* buffer, size_t length, const sockaddr_in& from,
                  bool read, uint32_t address, uint32_t dataLength, const uint8_t** data)
{
    if (!FromDevice(record, from)) {
        ++record.rejects.foreignSender;
        return false;
    }
    GigePrivateHeader header{};
    if (gige_parse_private_answer(buffer, length, &header, data) != GVCP_PARSE_OK) {
        ++record.rejects.malformed;
        return false;
    }
    // The address takes the place that the request id has in GVCP: it is what ties an answer to
    // its request, and a mismatch is counted under wrongId.
    if (header.address != address || (!read && (header.command & GIGE_PRIVATE_ANSWER) == 0)) {
        ++record.rejects.wrongId;
        return false;
    }
    // An answer longer than asked for is accepted, since gige_recv converts just the requested
    // length. A shorter one would make it read beyond the data received.
    if (read && header.length < dataLength) {
        ++record.rejects.shortAnswer;
        return false;
    }
    return true;
}

constexpr uint32_t kPrivateTries = 5;
// The most data that fits one buffer behind the private header. It bounds the length in all three
// private operations, whose local buffers rely on it.
constexpr uint32_t kPrivateMaxData = GVCP_ACK_BUFFER_SIZE - GIGE_PRIVATE_HEADER_SIZE;

// Up to five receives, each within the record's time-out, for the answer of a private request:
// 0 with *payload pointing into buffer, 11 after five tries without one, or a receive failure.
// Time-outs and non-matching answers count as tries.
uint32_t AwaitPrivateAnswer(GigECameraInfo& record, GvcpLink& link, const char* function, bool read,
                            uint32_t address, uint32_t length, uint8_t* buffer, const uint8_t** payload)
{
    // The request is not sent again between tries; these are repeated waits for the same answer.
    // With a time-out of 200 ms, a silent camera holds the caller for about one second.
    for (uint32_t tries = 0; tries < kPrivateTries; ++tries) {
        std::memset(buffer, 0, GVCP_ACK_BUFFER_SIZE);
        sockaddr_in from{};
        size_t received = 0;
        const uint32_t r = link.Receive(buffer, GVCP_ACK_BUFFER_SIZE, GigEHal_GetGvcpTimeout(record), &received, &from);
        if (r != HAL_OK)
            HAL_LogErrorCode(function, static_cast<int32_t>(r), HAL_SOURCE, __LINE__);
        // These two let the next try go ahead. Any other failure, a cancellation included, ends
        // the wait at once.
        if (r == HAL_TIMEOUT || r == HAL_DEVICE_BUSY)
            continue;
        if (r != HAL_OK)
            return r;
        if (MatchPrivate(record, buffer, received, from, read, address, length, payload))
            return HAL_OK;
    }
    return HAL_TIMEOUT;
}

}  // namespace

uint32_t gige_send(GigECameraInfo& record, GvcpLink& link, bool read, uint16_t selector, uint32_t address,
                   const uint8_t* data, uint32_t length)
{
    // gige_recv calls this function while it holds the same mutex, so cameraMutex has to allow a
    // second lock by the thread that owns it.
    ScopedMutexLock lock(record.cameraMutex);
    if (!lock.Locked())
        return HAL_STATUS_CAMERA_MUTEX_FAILED;
    uint16_t op = 0;
    // Checked before anything is sent. The length limit also keeps ConvertWords inside the wire
    // buffer below.
    if (!OperationCode(selector, &op) || length > kPrivateMaxData || length % 4 != 0)
        return HAL_FAILED;
    uint8_t request[GVCP_ACK_BUFFER_SIZE];
    const uint16_t command = static_cast<uint16_t>((read ? GIGE_PRIVATE_READ : GIGE_PRIVATE_WRITE) | op);
    uint8_t wire[kPrivateMaxData];
    if (!read)
        ConvertWords(selector, data, wire, length, true);
    const size_t n = gige_build_private(request, sizeof request, command, address, static_cast<uint16_t>(length),
                                        read ? nullptr : wire, read ? 0 : length);
    const uint32_t sent = link.Send(request, n);
    if (sent != HAL_OK) {
        HAL_LogSocketError("gige_send()", HAL_SOURCE, __LINE__);
        return sent;
    }
    // A read is complete here once it is sent; collecting its answer is the job of gige_recv. A
    // write goes on to wait for its confirmation.
    if (read)
        return HAL_OK;
    uint8_t buffer[GVCP_ACK_BUFFER_SIZE];
    return AwaitPrivateAnswer(record, link, "gige_send()", false, address, 0, buffer, nullptr);
}

uint32_t gige_recv(GigECameraInfo& record, GvcpLink& link, uint16_t selector, uint32_t address, uint8_t* data,
                   uint32_t length)
{
    // Held from the request to the end of the wait, so another thread that takes the camera's lock
    // cannot receive this answer from the shared socket.
    ScopedMutexLock lock(record.cameraMutex);
    if (!lock.Locked())
        return HAL_STATUS_CAMERA_MUTEX_FAILED;
    uint16_t op = 0;
    if (!OperationCode(selector, &op) || length > kPrivateMaxData || length % 4 != 0)
        return HAL_FAILED;
    gige_send(record, link, true, selector, address, nullptr, length);
    uint8_t buffer[GVCP_ACK_BUFFER_SIZE];
    const uint8_t* payload = nullptr;
    const uint32_t r = AwaitPrivateAnswer(record, link, "gige_recv()", true, address, length, buffer, &payload);
    // data is written after a matching answer alone; on failure the caller's buffer keeps its
    // contents.
    if (r == HAL_OK)
        ConvertWords(selector, payload, data, length, false);
    return r;
}

uint32_t gige_recv_poll(GigECameraInfo& record, GvcpLink& link, uint16_t, uint32_t address,
                        uint8_t* data, uint32_t length)
{
    ScopedMutexLock lock(record.cameraMutex);
    if (!lock.Locked())
        return HAL_STATUS_CAMERA_MUTEX_FAILED;
    if (length > kPrivateMaxData)
        return HAL_FAILED;
    // Sends nothing and waits for an answer to a request made elsewhere. One deadline covers the
    // whole call, so skipped datagrams do not lengthen it.
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(GigEHal_GetGvcpTimeout(record));
    for (;;) {
        GvcpDatagram d;
        const uint32_t r = ReceiveBefore(link, deadline, "gige_recv_poll()", &d);
        if (r != HAL_OK)
            return r;
        GigePrivateHeader header{};
        const uint8_t* payload = nullptr;
        // The poll listens on a broadcast record, which hears GVCP answers too; a datagram whose
        // command word has neither the answer bit nor a direction is no answer of this protocol.
        if (!FromDevice(record, d.from) ||
            gige_parse_private_answer(d.bytes, d.length, &header, &payload) != GVCP_PARSE_OK ||
            (header.command & (GIGE_PRIVATE_ANSWER | GIGE_PRIVATE_READ | GIGE_PRIVATE_WRITE)) == 0) {
            ++record.rejects.malformed;
            continue;
        }
        // Unlike MatchPrivate, which skips such an answer and waits on, a well-formed answer for
        // another address ends the poll.
        if (header.address != address)
            return HAL_INVALID_DATA;
        if (header.length < length) {
            ++record.rejects.shortAnswer;
            return HAL_INVALID_DATA;
        }
        // The bytes are handed over in wire order; the selector argument is unnamed and no words
        // are swapped.
        std::memcpy(data, payload, length);
        return HAL_OK;
    }
}

// ---- Register and memory operations ---------------------------------------------------------------

namespace {

// Repeats one request while it times out, at most `retries` more times.
template <class Attempt>
uint32_t WithRetries(uint32_t retries, Attempt attempt)
{
    // The first attempt is not a retry, so a count of 3 allows four attempts. Refusals and send
    // failures come back at once; only silence is worth repeating.
    uint32_t r = attempt();
    for (uint32_t i = 0; r == HAL_TIMEOUT && i < retries; ++i)
        r = attempt();
    return r;
}

// Runs `piece(offset, bytes)` over [0, total) in pieces of `pieceBytes`; the first failure ends it.
template <class Piece>
uint32_t InPieces(uint32_t total, uint32_t pieceBytes, Piece piece)
{
    if (total == 0)
        return HAL_OK;
    uint32_t offset = 0;
    // The strict comparison leaves the last piece to the return below, with between 1 and
    // pieceBytes bytes. A total of 1200 in pieces of 512 runs as 512, 512 and 176, while a total
    // of 512 is a single piece with no empty one after it.
    while (total - offset > pieceBytes) {
        const uint32_t r = piece(offset, pieceBytes);
        if (r != HAL_OK)
            return r;
        offset += pieceBytes;
    }
    return piece(offset, total - offset);
}

enum class RunKind { kReadReg, kWriteReg, kReadMem, kWriteMem };

// The operation on the record over the link, made through the handle (0: the HAL's own); each
// piece is one request. *answered (when given) tells whether the camera answered any of them.
uint32_t RunOperationOn(GigECameraInfo* record, GvcpLink* link, uint64_t handle, RunKind kind, uint32_t address,
                        uint8_t* bytes, uint32_t total, bool* answered = nullptr)
{
    if (record == nullptr)
        return HAL_INVALID_HANDLE;
    // A null buffer is accepted with a total of 0; InPieces then runs no piece and the result is
    // HAL_OK without a datagram.
    if (bytes == nullptr && total != 0)
        return HAL_INVALID_ARGUMENT;
    const uint32_t retries = GigEHal_GetGvcpRetryCount(*record);
    // Held over all pieces, so operations of other threads that take this lock cannot come between
    // them. A failing piece does not undo the earlier ones: registers already written stay
    // written.
    ScopedMutexLock lock(record->cameraMutex);
    if (!lock.Locked())
        return HAL_STATUS_CAMERA_MUTEX_FAILED;
    RecordLink recordLink(*record);
    GvcpLink& through = link != nullptr ? *link : recordLink;
    // Writing 100 registers from 0x0D00 makes two requests: 67 registers at 0x0D00, then 33 at
    // 0x0E0C, which is 268 bytes further on.
    const uint32_t pieceBytes = kind == RunKind::kWriteReg ? kWriteRegPieceBytes : kPieceBytes;
    return InPieces(total, pieceBytes, [&](uint32_t offset, uint32_t n) {
        // One scope per piece: each has its own PENDING_ACK allowance and cancelled flag. A
        // cancelled piece returns HAL_OPERATION_ABORTED, and InPieces then starts no further one.
        GvcpRequestScope scope(*record, handle);
        // Drawn once, outside the retries, so all tries of a piece carry the same id. A late
        // answer to the first try is then accepted during the second instead of being dropped as a
        // wrong id.
        const uint16_t id = GigEHal_NextRequestId(*record);
        uint8_t* p = bytes + offset;
        const uint32_t status = WithRetries(retries, [&] {
            switch (kind) {
            case RunKind::kReadReg: {
                // The caller's bytes may be unaligned, so the words pass through this array. It is
                // copied out on success alone, and a failed piece leaves its part of the buffer
                // untouched.
                uint32_t values[kPieceBytes / 4];
                const uint32_t r = gvcp_read_reg(*record, through, address + offset, values, n / 4, id);
                if (r == HAL_OK)
                    std::memcpy(p, values, n);
                return r;
            }
            case RunKind::kWriteReg: {
                uint32_t values[kPieceBytes / 4];
                std::memcpy(values, p, n);
                return gvcp_write_reg(*record, through, address + offset, values, n / 4, id);
            }
            case RunKind::kReadMem:
                return gvcp_read_mem(*record, through, address + offset, p, n, id);
            case RunKind::kWriteMem:
                return gvcp_write_mem(*record, through, address + offset, p, n, id);
            }
            return static_cast<uint32_t>(HAL_FAILED);
        });
        // Looked at on failure as well: this is how a caller tells a camera that refused the
        // request from one that stayed silent.
        if (answered != nullptr && scope.Request().answered)
            *answered = true;
        return status;
    });
}

// The operation over `words` 32-bit words of the caller's buffer.
uint32_t RunOperation(uint64_t handle, RunKind kind, uint32_t address, const void* buffer, uint32_t words)
{
    // The largest count gives 0xFFFFFFFC bytes; one word more would wrap to 0 and look like an
    // empty, successful operation.
    if (words > 0x3FFFFFFF)
        return HAL_INVALID_ARGUMENT;  // more bytes than one count can say
    // The cast drops const for the shared signature; the write kinds only read the buffer. An
    // unknown handle is expected to give a null record, which RunOperationOn turns into
    // HAL_INVALID_HANDLE.
    return RunOperationOn(GigERecord(handle), nullptr, handle, kind, address,
                          static_cast<uint8_t*>(const_cast<void*>(buffer)), words * 4);
}

}  // namespace

uint32_t GigEReadRegsOn(GigECameraInfo& record, GvcpLink& link, uint32_t address, uint32_t* valuesNet, uint32_t count,
                        bool* answered)
{
    *answered = false;
    if (count > 0x3FFFFFFF)
        return HAL_INVALID_ARGUMENT;
    // Handle 0 marks the request as the HAL's own, so HAL_GigECancelRequests with a camera's
    // handle does not match it. The values stay in network order.
    return RunOperationOn(&record, &link, 0, RunKind::kReadReg, address, reinterpret_cast<uint8_t*>(valuesNet),
                          count * 4, answered);
}

uint32_t GigEReadRegAnswered(GigECameraInfo& record, uint32_t address, uint32_t* value, bool* answered)
{
    RecordLink link(record);
    uint32_t raw = 0;
    // The status is passed through unchanged and, together with *answered, separates a refusal
    // from silence; GigEReadRegSwapped folds all failures into one.
    const uint32_t r = GigEReadRegsOn(record, link, address, &raw, 1, answered);
    if (r == HAL_OK)
        *value = ntohl(raw);
    return r;
}

uint32_t GigEReadRegSwapped(GigECameraInfo& record, uint32_t address, uint32_t* value)
{
    uint32_t raw = 0;
    // Every failure, a time-out included, becomes HAL_INVALID_ARGUMENT, and *value is not touched.
    // A caller that needs the cause uses GigEReadRegAnswered.
    if (RunOperationOn(&record, nullptr, 0, RunKind::kReadReg, address, reinterpret_cast<uint8_t*>(&raw), 4) != HAL_OK)
        return HAL_INVALID_ARGUMENT;
    *value = ntohl(raw);
    return HAL_OK;
}

uint32_t GigEWriteRegSwapped(GigECameraInfo& record, uint32_t address, uint32_t value)
{
    // The write path expects network-order bytes. Unlike the read above, this one returns the real
    // status.
    uint32_t raw = htonl(value);
    return RunOperationOn(&record, nullptr, 0, RunKind::kWriteReg, address, reinterpret_cast<uint8_t*>(&raw), 4);
}

uint32_t GigESendStreamTraversalPacket(GigECameraInfo& record, uint32_t channel, int streamSocket)
{
    constexpr uint32_t kSourcePortRegister = 0x0D1C;
    constexpr uint32_t kChannelStride = 0x40;
    if (channel > 3)
        return HAL_INVALID_ARGUMENT;
    uint32_t port = 0;
    // The camera tells which port its stream comes from. For channel 2 the register is 0x0D1C +
    // 0x80 = 0x0D9C.
    const uint32_t r = GigEReadRegSwapped(record, kSourcePortRegister + kChannelStride * channel, &port);
    if (r != HAL_OK)
        return r;
    // The port is in the low 16 bits; a camera that leaves it 0 gives no port to send to.
    if ((port & 0xFFFF) == 0)
        return HAL_NOT_SUPPORTED;
    const uint8_t zero[4] = {};
    // Sent from the stream socket itself, because a stateful firewall opens the way back for
    // exactly this pair of addresses and ports. A datagram from another socket would not let the
    // stream in.
    return SendDatagram(streamSocket, record.deviceAddress.sin_addr.s_addr, htons(static_cast<uint16_t>(port)), zero,
                        sizeof zero);
}

uint32_t HAL_GigESendStreamTraversalPacket(uint64_t camera, uint32_t channel)
{
    GigECameraInfo* record = GigERecord(camera);
    if (record == nullptr)
        return HAL_INVALID_HANDLE;
    // The datagram leaves from stream channel 0's socket, whatever the channel.
    return GigESendStreamTraversalPacket(*record, channel, record->streamChannels[0].streamSocket);
}

uint32_t HAL_GvcpReadReg(uint64_t camera, uint32_t address, uint32_t* value)
{
    if (value == nullptr)
        return HAL_INVALID_ARGUMENT;
    // The value is stored as it came from the wire, in network order; HAL_GvcpReadRegSwapped gives
    // the host-order form.
    return RunOperation(camera, RunKind::kReadReg, address, value, 1);
}

uint32_t HAL_GvcpWriteReg(uint64_t camera, uint32_t address, const uint32_t* value)
{
    if (value == nullptr)
        return HAL_INVALID_ARGUMENT;
    return RunOperation(camera, RunKind::kWriteReg, address, value, 1);
}

uint32_t HAL_GvcpReadRegSwapped(uint64_t camera, uint32_t address, uint32_t* value)
{
    if (value == nullptr)
        return HAL_INVALID_ARGUMENT;
    uint32_t raw = 0;
    // The cause is lost here: an unknown handle, a time-out and a refusal all come back as
    // HAL_INVALID_ARGUMENT, with *value unchanged.
    if (HAL_GvcpReadReg(camera, address, &raw) != HAL_OK)
        return HAL_INVALID_ARGUMENT;
    *value = ntohl(raw);
    return HAL_OK;
}

uint32_t HAL_GvcpWriteRegSwapped(uint64_t camera, uint32_t address, const uint32_t* value)
{
    if (value == nullptr)
        return HAL_INVALID_ARGUMENT;
    // Swapped into a local, so the caller's value stays as it is. The status of the write is
    // passed through.
    const uint32_t raw = htonl(*value);
    return HAL_GvcpWriteReg(camera, address, &raw);
}

uint32_t HAL_GvcpReadRegs(uint64_t camera, uint32_t address, uint32_t* values, uint32_t count)
{
    // A count of 0 on a valid handle succeeds without a datagram, and a null buffer with a nonzero
    // count is refused. The same holds for the three functions that follow.
    return RunOperation(camera, RunKind::kReadReg, address, values, count);
}

uint32_t HAL_GvcpWriteRegs(uint64_t camera, uint32_t address, const uint32_t* values, uint32_t count)
{
    return RunOperation(camera, RunKind::kWriteReg, address, values, count);
}

uint32_t HAL_GvcpReadMem(uint64_t camera, uint32_t address, void* buffer, uint32_t words)
{
    // The size is given in 32-bit words, not bytes: 300 words are 1200 bytes and go as three
    // requests. The bytes are stored in the order the camera sent them.
    return RunOperation(camera, RunKind::kReadMem, address, buffer, words);
}

uint32_t HAL_GvcpWriteMem(uint64_t camera, uint32_t address, const void* buffer, uint32_t words)
{
    return RunOperation(camera, RunKind::kWriteMem, address, buffer, words);
}

namespace {

// Common path of the four HAL_GigEMem functions. It cuts the transfer into pieces and leaves the
// transport of each to GigEHal_ReadMemory or GigEHal_WriteMemory, which get the selector.
uint32_t MemPieces(uint64_t camera, uint32_t address, uint16_t selector, const void* buffer, uint32_t words, bool read)
{
    if (words > 0x3FFFFFFF)
        return HAL_INVALID_ARGUMENT;
    uint8_t* bytes = static_cast<uint8_t*>(const_cast<void*>(buffer));
    const uint32_t total = words * 4;
    GigECameraInfo* record = GigERecord(camera);
    if (record == nullptr)
        return HAL_INVALID_HANDLE;
    if (bytes == nullptr && total != 0)
        return HAL_INVALID_ARGUMENT;
    // Taken around the whole loop, so the transfer keeps the camera to itself between pieces as
    // well.
    ScopedMutexLock lock(record->cameraMutex);
    if (!lock.Locked())
        return HAL_STATUS_CAMERA_MUTEX_FAILED;
    // Register writes carry an address with every value: they go in the pieces the GVCP path uses.
    const uint32_t pieceBytes = !read && GigEHal_IsGvcpRegisterSpace(address) ? kWriteRegPieceBytes : kPieceBytes;
    return InPieces(total, pieceBytes, [&](uint32_t offset, uint32_t n) {
        // Opened with the caller's handle, so HAL_GigECancelRequests can find the piece in
        // progress; a new piece starts with a clear cancelled flag.
        GvcpRequestScope scope(*record, camera);
        return read ? GigEHal_ReadMemory(*record, selector, address + offset, bytes + offset, n)
                    : GigEHal_WriteMemory(*record, selector, address + offset, bytes + offset, n);
    });
}

}  // namespace

uint32_t HAL_GigEMemReadReg(uint64_t camera, uint32_t address, uint16_t selector, uint32_t* value)
{
    if (value == nullptr)
        return HAL_INVALID_ARGUMENT;
    return MemPieces(camera, address, selector, value, 1, true);
}

uint32_t HAL_GigEMemWriteReg(uint64_t camera, uint32_t address, uint16_t selector, uint32_t value)
{
    // The address of the parameter is good for the whole call, since MemPieces returns only after
    // the write has ended.
    return MemPieces(camera, address, selector, &value, 1, false);
}

uint32_t HAL_GigEMemReadRegs(uint64_t camera, uint32_t address, uint16_t selector, uint32_t* values, uint32_t words)
{
    return MemPieces(camera, address, selector, values, words, true);
}

uint32_t HAL_GigEMemWriteRegs(uint64_t camera, uint32_t address, uint16_t selector, const uint32_t* values,
                              uint32_t words)
{
    return MemPieces(camera, address, selector, values, words, false);
}
