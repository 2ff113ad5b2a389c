#include "hal/src/gigeprobe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "hal/include/HalLog.h"
#include "hal/include/HalStatus.h"
#include "hal/src/gvspcodec.h"

namespace {

constexpr uint16_t kFirstPort = 8881;
constexpr uint32_t kExtraPorts = 5000;

// Opens the probe socket bound to the host interface, from port 8881 upward; with an adapter
// named, its traversal datagram leaves through that adapter (where binding to it is allowed).
uint32_t OpenProbeSocket(uint32_t hostAddress, int* fd, uint16_t* port, const std::string& adapterName = "")
{
    *fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (*fd < 0) {
        HAL_LogErrorCode("InitIsoSocket()", errno, HAL_SOURCE, __LINE__);
        return HAL_INVALID_HANDLE;
    }
    if (!adapterName.empty())
        setsockopt(*fd, SOL_SOCKET, SO_BINDTODEVICE, adapterName.c_str(), static_cast<socklen_t>(adapterName.size()));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = hostAddress;
    for (uint32_t i = 0; i <= kExtraPorts; ++i) {
        address.sin_port = htons(static_cast<uint16_t>(kFirstPort + i));
        if (bind(*fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            *port = static_cast<uint16_t>(kFirstPort + i);
            return HAL_OK;
        }
    }
    close(*fd);
    *fd = -1;
    return HAL_FAILED;
}

// Throws away whatever waits on the socket (a late test packet of an earlier size).
void DrainSocket(int fd, std::vector<uint8_t>& buffer)
{
    while (recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT) >= 0) {
    }
}

// Waits up to the receive time-out for the test packet of this size: a datagram from the camera
// carrying exactly size - 28 bytes. Anything else (a stray datagram, a packet of another size) is
// passed over. HAL_OK, HAL_TIMEOUT, or HAL_INVALID_DATA after a socket error.
uint32_t ReceiveTestPacket(int fd, uint32_t cameraAddress, uint32_t size, std::vector<uint8_t>& buffer)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGigEProbeReceiveTimeoutMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return HAL_TIMEOUT;
        pollfd p{fd, POLLIN, 0};
        const int n = poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0 && errno != EINTR) {
            HAL_LogErrorCode("gige_recv_poll()", errno, HAL_SOURCE, __LINE__);
            return HAL_INVALID_DATA;
        }
        if (n <= 0)
            continue;
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        const ssize_t got = recvfrom(fd, buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC,
                                     reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (got < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                continue;
            HAL_LogErrorCode("gige_recv_poll()", errno, HAL_SOURCE, __LINE__);
            return HAL_INVALID_DATA;
        }
        if (from.sin_addr.s_addr == cameraAddress && static_cast<uint64_t>(got) + GVSP_IP_UDP_HEADERS == size)
            return HAL_OK;
    }
}

}  // namespace

uint32_t GigEProbePacketSize(GigEStreamCamera& camera, const GigEProbeTarget& target, uint32_t* size)
{
    if (size == nullptr)
        return HAL_INVALID_ARGUMENT;
    *size = 0;
    if (target.updaterMode)
        return HAL_INVALID_DEVICE;
    if (target.channelRunning)
        return HAL_DEVICE_BUSY;

    // Control access for the probe; given back afterwards when this host did not hold it.
    uint32_t ccp = 0;
    const bool ccpRead = camera.ReadRegister(GEV_REG_CCP, &ccp) == HAL_OK;
    const bool hadControl = ccpRead && ccp == GEV_CCP_CONTROL;
    if (!hadControl && camera.WriteRegister(GEV_REG_CCP, GEV_CCP_CONTROL) != HAL_OK)
        return HAL_STATUS_PRIVILEGE_FAILED;
    auto restoreCcp = [&](uint32_t status) -> uint32_t {
        if (hadControl)
            return status;
        return camera.WriteRegister(GEV_REG_CCP, ccpRead ? ccp : 0) == HAL_OK ? status : HAL_STATUS_PRIVILEGE_FAILED;
    };

    const uint32_t scps = GevStreamRegister(0, GEV_REG_SCPS);
    const uint32_t scda = GevStreamRegister(0, GEV_REG_SCDA);
    const uint32_t scp = GevStreamRegister(0, GEV_REG_SCP);
    uint32_t kept = 0;
    uint32_t status = camera.ReadRegister(scps, &kept);
    if (status != HAL_OK)
        return restoreCcp(status);
    // The channel's destination, given back afterwards: the probe's socket is gone then, and a
    // channel that was off (port 0) or sent elsewhere must not be left sending to it.
    uint32_t keptAddress = 0;
    uint32_t keptPort = 0;
    status = camera.ReadRegister(scda, &keptAddress);
    if (status == HAL_OK)
        status = camera.ReadRegister(scp, &keptPort);
    if (status != HAL_OK)
        return restoreCcp(status);
    // Port first: a channel switched off again sends nothing while its address changes back.
    auto restoreDestination = [&]() -> uint32_t {
        const uint32_t portWritten = camera.WriteRegister(scp, keptPort);
        const uint32_t addressWritten = camera.WriteRegister(scda, keptAddress);
        return portWritten != HAL_OK ? portWritten : addressWritten;
    };

    int fd = -1;
    uint16_t port = 0;
    status = OpenProbeSocket(target.hostAddress, &fd, &port, target.adapterName);
    if (status != HAL_OK)
        return restoreCcp(status);
    status = camera.WriteRegister(scda, ntohl(target.hostAddress));
    if (status == HAL_OK)
        status = camera.WriteRegister(scp, port);
    if (status != HAL_OK) {
        close(fd);
        restoreDestination();
        return restoreCcp(status);
    }
    camera.SendTraversalPacket(0, fd);

    std::vector<uint8_t> buffer(65536);
    for (const uint32_t candidate : kGigEProbeSizes) {
        DrainSocket(fd, buffer);
        if (camera.WriteRegister(scps, (kept & 0xFFFF0000u) | GEV_SCPS_FIRE_TEST_PACKET | candidate) != HAL_OK)
            continue;
        if (ReceiveTestPacket(fd, target.cameraAddress, candidate, buffer) == HAL_OK) {
            *size = candidate;
            break;
        }
    }
    close(fd);
    uint32_t restore = camera.WriteRegister(scps, kept);
    const uint32_t destination = restoreDestination();
    if (restore == HAL_OK)
        restore = destination;
    if (restore != HAL_OK)
        return restoreCcp(restore);
    return restoreCcp(*size != 0 ? HAL_OK : HAL_FAILED);
}

uint32_t GigEBindStreamPort(uint32_t hostAddress, int* fd, uint16_t* port)
{
    return OpenProbeSocket(hostAddress, fd, port);
}
