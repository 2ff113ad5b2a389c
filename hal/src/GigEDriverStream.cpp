/*
 * Receives camera images through the filter driver: set-up reserves a UDP port, describes the
 * stream to the driver in one parameter block and opens it, and a grab thread then turns the
 * driver's reports into callbacks. Control runs from GigEDriverIsoInit through GigEDriverHandOver
 * for the buffers and GigEDriverStartGrab to GigEDriverStop, then the two close functions. A
 * buffer is known to the driver by its memory address, which comes back in the report and is
 * looked up in the channel's buffer list. The grab thread and other threads share the channel
 * record: statsLock guards the statistics, and a lock in each buffer guards its image description.
 */
#include "hal/src/GigEDriverStream.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "hal/include/HalBuffer.h"
#include "hal/include/HalByteOrder.h"
#include "hal/include/HalLog.h"
#include "hal/include/HalStatus.h"
#include "hal/src/brdlnx.h"
#include "hal/src/brdlnxcodec.h"
#include "hal/src/gigeprobe.h"
#include "hal/src/gvcpcodec.h"
#include "platform/Clock.h"
#include "platform/Threads.h"

namespace {

constexpr int kStreamReceiveBuffer = 1024 * 1024;
// Bounds one wait in BRDLNXReceive, so the grab loop comes back to test the running flag even when
// no image arrives.
constexpr uint32_t kReceiveTimeoutMs = 2000;
constexpr uint32_t kPacketHeaders = 36;  // IP, UDP and GVSP headers of a stream packet
constexpr uint32_t kPayloadTypeJpeg = 6;

// The stream socket: bound like every stream socket, it only holds the port the driver receives
// on. HAL_OK with *fd and *port (host order), HAL_INVALID_HANDLE or HAL_FAILED.
uint32_t HoldStreamPort(uint32_t hostAddressNet, int* fd, uint16_t* port)
{
    const uint32_t r = GigEBindStreamPort(hostAddressNet, fd, port);
    if (r != HAL_OK)
        return r;
    // On failure the descriptor is closed and set to -1, so a later GigEDriverCloseSocket finds
    // nothing to close.
    if (setsockopt(*fd, SOL_SOCKET, SO_RCVBUF, &kStreamReceiveBuffer, sizeof kStreamReceiveBuffer) != 0) {
        close(*fd);
        *fd = -1;
        return HAL_FAILED;
    }
    return HAL_OK;
}

// The counters sit at packed offsets such as 233 and 241, which are not multiples of 8, so they go
// through the little-endian loader and not a pointer cast. The offset plus 8 must stay within the
// 257 bytes.
uint64_t Stat64(const std::array<uint8_t, 257>& block, size_t at)
{
    return hal_load_le64(block.data() + at);
}

// Logs every counter of the new statistics block that differs from the previous one.
void LogChangedStats(const std::array<uint8_t, 257>& now, const uint8_t* previous)
{
    static const struct {
        size_t at;
        const char* text;
    } counters[] = {
        {68, "Image missing leader/trailer reported from driver. Incomplete image count = "},
        {36, "Corrupted packets reported from driver. Corrupted packets count = "},
        {76, "Dropped images caused by driver running out of buffers. Drop count = "},
        {28, "Missed packets reported from driver. Missed packets count = "},
        {241, "Retransmit failure from camera with packet status GEV_STATUS_PACKET_UNAVAILABLE. Retransmit "
              "failures count = "},
        {233, "Retransmit packets from driver. Retransmit packets count = "},
    };
    for (const auto& counter : counters) {
        const uint64_t value = Stat64(now, counter.at);
        // Any difference counts, and the text carries the running total, not the increase: a
        // counter going from 3 to 5 logs 5.
        if (value != hal_load_le64(previous + counter.at))
            GigELogLine(400, counter.text + std::to_string(value) + ".");
    }
}

// Body of the worker thread. It ends once running is zero, which is tested before each receive, so
// whoever joins the thread must clear that flag first.
void GrabLoop(IsoPrivateGigEInfo& c, std::promise<void>& started)
{
    tess::platform::RaiseCurrentThreadPriority();
    // Starts at zero, so the first image logs every listed counter that is already non-zero.
    // GigEDriverDeliver overwrites it with each new statistics block.
    uint8_t previous[BRDLNX_INFO_SIZE] = {};
    {
        std::lock_guard<std::mutex> lock(c.statsLock);
        c.resendRequestedCount = 0;
        c.resendReceivedCount = 0;
        c.driverStats.fill(0);
    }
    // Signalled after the counters are cleared, so when GigEDriverStartGrab returns, no figures of
    // the previous acquisition are left.
    started.set_value();
    while (c.running.load() != 0) {
        uint64_t address = 0;
        uint32_t status = 0;
        uint8_t info[BRDLNX_IMAGE_INFO_SIZE] = {};
        if (BRDLNXReceive(c.driverStream, kReceiveTimeoutMs, &address, &status, info) == 0) {
            GigELogLine(700, "Image timeout received from driver.");
            // A driver that fails at once would otherwise keep this thread spinning.
            if (BRDLNXGetLastError() != BRDLNX_ERROR_TIMEOUT && c.running.load() != 0)
                tess::platform::Clock::Current().Sleep(std::chrono::milliseconds(20));
            continue;
        }
        // The result is ignored on purpose of the loop: a report whose address matches no buffer
        // is passed over and the next one is awaited.
        GigEDriverDeliver(c, address, status, info, previous);
    }
    // One entry per acquisition would otherwise pile up in the last-error table.
    BRDLNXForgetThread();
}

}  // namespace

uint32_t GigEDriverIsoInit(GigECameraInfo& record, uint64_t camera, uint32_t channel,
                           const HALGigEPktResendInfo& settings)
{
    IsoPrivateGigEInfo& c = record.streamChannels[channel];
    // The old driver stream goes before the socket that reserves its port. Neither call joins the
    // grab thread, so a running acquisition must be stopped before set-up is repeated.
    GigEDriverClose(c);
    GigEDriverCloseSocket(c);
    // Packets that carry no image data leave the packets per image undefined.
    if (c.packetSize <= kPacketHeaders || c.imageSize == 0) {
        GigELogLine(400, "GigEIsoInit() - InitBuffers failed with error " + std::to_string(HAL_INVALID_DATA) + ".");
        return HAL_INVALID_DATA;
    }
    uint16_t port = 0;
    uint32_t r = HoldStreamPort(record.localAddress.sin_addr.s_addr, &c.streamSocket, &port);
    if (r != HAL_OK) {
        GigELogLine(400, "HAL_GigEIsoInit() - InitIsoSocket failed with error " + std::to_string(r) + ".");
        return r;
    }
    c.hostAddress.sin_family = AF_INET;
    c.hostAddress.sin_addr.s_addr = record.localAddress.sin_addr.s_addr;
    c.hostAddress.sin_port = htons(port);
    // An unconnected datagram socket reports ENOTCONN and is shut down all the same.
    if (shutdown(c.streamSocket, SHUT_RDWR) != 0 && errno != ENOTCONN) {
        // Saved at once, because the logging calls below may change errno.
        const int error = errno;
        HAL_LogErrorCode("Cleanup()", error, HAL_SOURCE, __LINE__);
        GigELogLine(700, "GigEIsoInit() - shutdown() failed with error " + std::to_string(error) + ".");
        GigEDriverCloseSocket(c);
        return HAL_FAILED;
    }

    // A failed estimate is logged but does not end set-up; with a time of 0 the lower limit below
    // still yields a usable timeout.
    uint32_t txMs = 0;
    if (GetImageTxTimeAndPacketDelay(camera, c.packetSize, c.imageSize, &txMs) != HAL_OK || txMs == 0)
        GigELogLine(700, "GigEIsoInit() - GetImageTxTimeAndPacketDelay() failed.");
    // The transmission time plus a fifth, plus the resend timeout if resending is on, and at least
    // 200 ms. With 500 ms and a resend timeout of 50 the result is 650; with 100 ms and 50 it is
    // 170, raised to 200.
    uint64_t imageTimeout = static_cast<uint64_t>(txMs * 1.2);
    if (settings.enabled != 0)
        imageTimeout += settings.timeoutMs;
    imageTimeout = std::max<uint64_t>(imageTimeout, 200);

    uint8_t hostMac[8] = {};
    r = GigEHal_GetInterfaceMacAddress(record, hostMac);
    if (r != HAL_OK) {
        GigELogLine(700, "GigEIsoInit() - GetDeviceMac() failed with error " + std::to_string(r) + ".");
        GigEDriverCloseSocket(c);
        // Callers get the driver error here, not the code in r, which appears only in the log. The
        // register reads below return their own code.
        return HAL_DRIVER_IO_FAILED;
    }
    uint32_t macHigh = 0;
    uint32_t macLow = 0;
    r = GigEReadRegSwapped(record, 0x0008, &macHigh);
    if (r != HAL_OK) {
        GigELogLine(700, "GigEIsoInit() - reading destination mac high failed with error " + std::to_string(r) + ".");
        GigEDriverCloseSocket(c);
        return r;
    }
    r = GigEReadRegSwapped(record, 0x000C, &macLow);
    if (r != HAL_OK) {
        GigELogLine(700, "GigEIsoInit() - reading destination mac low failed with error " + std::to_string(r) + ".");
        GigEDriverCloseSocket(c);
        return r;
    }
    uint8_t cameraMac[6];
    // The low 16 bits of the high register are the first two bytes, the low register the other
    // four: 0x00000011 and 0x22334455 give 00 11 22 33 44 55.
    hal_store_be16(cameraMac, static_cast<uint16_t>(macHigh));
    hal_store_be32(cameraMac + 2, macLow);

    BrdlnxStreamParams params;
    params.cameraAddress = ntohl(record.deviceAddress.sin_addr.s_addr);
    params.hostPort = port;
    params.frameSize = c.packetSize + 14;
    // The check at the top guarantees at least 1 here, so the subtraction cannot wrap and the
    // division below cannot be by zero.
    const uint32_t payload = c.packetSize - kPacketHeaders;
    // Rounds to the nearest whole packet. A packet size of 1500 leaves 1464 payload bytes, so an
    // image of 1000000 bytes, 683.06 packets, counts as 683. The sum is done in 64 bits so that a
    // large image size cannot overflow it.
    params.packetsPerImage = static_cast<uint32_t>((uint64_t{c.imageSize} + payload / 2) / payload);
    // Built from both hardware addresses, both IP addresses and the channel number. The port is
    // that of the camera record's local address, not the stream port reserved above.
    gvcp_build_resend_frame(params.resendFrame.data(), params.resendFrame.size(), cameraMac, hostMac,
                            params.cameraAddress, ntohl(record.localAddress.sin_addr.s_addr),
                            ntohs(record.localAddress.sin_port), static_cast<uint16_t>(channel));
    // Limited before the cast, since a plain narrowing would turn a very long timeout into a short
    // one.
    params.imageTimeoutMs = static_cast<uint32_t>(std::min<uint64_t>(imageTimeout, 0xFFFFFFFFu));
    params.resendTimeoutMs = settings.timeoutMs;
    params.resendEnabled = settings.enabled;
    params.resendMaxPackets = settings.maxPackets;
    brdlnx_build_stream_params(c.driverParams.data(), c.driverParams.size(), params);

    if (BRDLNXOpenStream(c.driverParams.data(), &c.driverStream) == 0) {
        GigELogLine(400, "GigEIsoInit() - BRDLNXOpenStream() failed.");
        GigEDriverCloseSocket(c);
        return HAL_DRIVER_IO_FAILED;
    }
    return HAL_OK;
}

uint16_t GigEDriverStreamPort(const IsoPrivateGigEInfo& c)
{
    // Read back from the parameter block, so it means something only after GigEDriverIsoInit has
    // built that block.
    return hal_load_be16(c.driverParams.data() + 4);
}

uint32_t GigEDriverHandOver(IsoPrivateGigEInfo& c, HALBuffer& buffer)
{
    // The driver is told the smaller of the image size and the record's own size: it never fills
    // past either.
    const uint32_t size = std::min(c.imageSize, buffer.bufferSize);
    // The address passed here identifies the buffer from now on: GigEDriverDeliver searches for it
    // and GigEDriverGiveBack sends it again. The memory must therefore stay allocated and in place
    // until the stop.
    if (BRDLNXSend(c.driverStream, buffer.memory, size) == 0) {
        GigELogLine(400, "HAL_GigEIsoStart() Error allocating image buffers. Not enough memory to allocate");
        return HAL_MEMORY_ALLOC_ERROR;
    }
    return HAL_OK;
}

uint32_t GigEDriverStartGrab(IsoPrivateGigEInfo& c)
{
    // The thread holds the promise too: it may still be inside set_value when the wait returns.
    auto started = std::make_shared<std::promise<void>>();
    std::future<void> running = started->get_future();
    try {
        // The thread refers to the channel record itself, not a copy, so the record must outlive
        // it; GigEDriverStop does the join.
        c.workerThread = std::thread([&c, started] { GrabLoop(c, *started); });
    } catch (const std::system_error&) {
        return HAL_THREAD_CREATE_FAILED;
    }
    running.wait();
    return HAL_OK;
}

uint32_t GigEDriverGiveBack(IsoPrivateGigEInfo& c, HALBuffer& buffer)
{
    // Only the address is sent, without a size. The driver call returns 0 on failure, which is
    // turned into a HAL code here.
    return BRDLNXSetParam(c.driverStream, reinterpret_cast<uintptr_t>(buffer.memory)) == 0 ? HAL_MEMORY_ALLOC_ERROR
                                                                                           : HAL_OK;
}

void GigEDriverStop(IsoPrivateGigEInfo& c)
{
    // The cancel must precede the join, as the thread may be waiting inside BRDLNXReceive. Because
    // bufferDone runs on that same thread, the callback must not call this function: a thread
    // cannot join itself. The stream stays open until GigEDriverClose.
    if (c.driverStream != nullptr) {
        BRDLNXIoctl(c.driverStream, BRDLNX_IOCTL_STOP);
        // Ends the grab loop's wait and takes every buffer back from the driver.
        BRDLNXCancel(c.driverStream);
    }
    if (c.workerThread.joinable())
        c.workerThread.join();
}

void GigEDriverCloseSocket(IsoPrivateGigEInfo& c)
{
    if (c.streamSocket >= 0 && close(c.streamSocket) != 0)
        HAL_LogErrorCode("Cleanup()", errno, HAL_SOURCE, __LINE__);
    // Reset even when close reports an error: Linux has normally released the descriptor by then,
    // and a second close could hit an unrelated file that got the same number.
    c.streamSocket = -1;
}

void GigEDriverClose(IsoPrivateGigEInfo& c)
{
    if (c.driverStream != nullptr)
        BRDLNXCloseStream(c.driverStream);
    // Cleared so that a repeated close, or a stop after the close, skips the driver calls.
    c.driverStream = nullptr;
}

bool GigEDriverDeliver(IsoPrivateGigEInfo& c, uint64_t bufferAddress, uint32_t status, const uint8_t* imageInfo,
                       uint8_t* previous)
{
    HALBuffer* buffer = nullptr;
    // Address 0 is ruled out, otherwise it would match a record that has no memory.
    for (uint32_t i = 0; i < c.halBufferCount && buffer == nullptr && bufferAddress != 0; ++i)
        if (reinterpret_cast<uintptr_t>(c.halBuffers[i].memory) == bufferAddress)
            buffer = &c.halBuffers[i];
    // Leaves before anything is changed: no statistics are read and no callback is made.
    if (buffer == nullptr)
        return false;
    BrdlnxImageInfo info;
    brdlnx_parse_image_info(imageInfo, BRDLNX_IMAGE_INFO_SIZE, &info);
    // A payload larger than the record would have consumers read past the buffer: what fits is
    // delivered, as an image of insufficient size.
    if (info.payloadSize > buffer->bufferSize) {
        // A payload of 5000 bytes in a 4096-byte buffer is reported as 4096. A status that already
        // names another fault is kept.
        info.payloadSize = buffer->bufferSize;
        if (status == BRDLNX_IMAGE_OK)
            status = BRDLNX_IMAGE_INSUFFICIENT_SIZE;
    }
    {
        std::lock_guard<std::mutex> lock(buffer->lock);
        buffer->blockId = info.blockId;
        buffer->timestamp = info.timestamp;
        buffer->payloadType = info.payloadType;
        buffer->pixelFormat = info.pixelFormat;
        buffer->width = info.width;
        buffer->height = info.height;
        buffer->offsetX = info.offsetX;
        buffer->offsetY = info.offsetY;
        buffer->paddingX = info.paddingX;
        buffer->paddingY = info.paddingY;
        buffer->bytesReceived = info.payloadSize;
        buffer->payloadSize = info.payloadSize;
        buffer->hasChunkDataSize = info.hasChunkDataSize;
        buffer->chunkDataSize = info.chunkDataSize;
        // Buffers are used again and again, so the marks of the previous image are cleared here,
        // before the fault table sets new ones. The seven flags match indexes 0 to 6 of that
        // table.
        buffer->incomplete = 0;
        std::memset(buffer->statusFlags, 0, 7);
        // A JPEG image names its size in its own header.
        const auto* memory = static_cast<const uint8_t*>(buffer->memory);
        // The last byte read is at offset 161, hence the minimum of 162. The height comes first,
        // and both values replace those from the driver's description: bytes 04 38 at offset 158
        // give a height of 1080.
        if (info.payloadType == kPayloadTypeJpeg && buffer->bufferSize >= 162) {
            buffer->height = hal_load_be16(memory + 158);
            buffer->width = hal_load_be16(memory + 160);
        }
    }

    std::array<uint8_t, 257> stats{};
    // If the query fails, the channel's counters and the previous block keep their last values,
    // and the image is delivered all the same.
    if (BRDLNXGetInfo(c.driverStream, stats.data()) != 0) {
        std::lock_guard<std::mutex> lock(c.statsLock);
        c.driverStats = stats;
        c.resendRequestedCount = Stat64(stats, 233);
        c.resendReceivedCount = Stat64(stats, 44);
        // Must come before the copy below; afterwards both blocks would be equal and no change
        // would ever be logged.
        LogChangedStats(stats, previous);
        std::memcpy(previous, stats.data(), stats.size());
    } else {
        GigELogLine(400, "Could not get kdx Stats from filter driver.");
    }

    static const struct {
        uint32_t status;
        int flag;  // statusFlags index, -1 none
        const char* text;
    } faults[] = {
        {BRDLNX_IMAGE_INSUFFICIENT_SIZE, 0, "Image received from driver has insufficient size."},
        {BRDLNX_IMAGE_MISSING_PACKETS, 1, "Image received from driver has missing packets."},
        {BRDLNX_IMAGE_BAD_LEADER_SIZE, 2, "Image received from driver has inconsistent leader buffer size."},
        {BRDLNX_IMAGE_BAD_TRAILER, 3, "Image received from driver has inconsistent trailer buffer."},
        {BRDLNX_IMAGE_BAD_PACKET_ID, 4, "Image received from driver has inconsistent packet id."},
        {BRDLNX_IMAGE_NO_LEADER, 5, "Image received from driver has no leader."},
        {BRDLNX_IMAGE_NO_TRAILER, 6, "Image received from driver has no trailer."},
        {BRDLNX_IMAGE_UNSUPPORTED_PAYLOAD, -1, "Image received from driver has unsupported payload type."},
    };
    uint32_t result = HAL_OK;
    if (status != BRDLNX_IMAGE_OK) {
        // A status missing from the table still gives this result, with the general text and
        // without setting a mark on the buffer.
        result = HAL_IMAGE_CONSISTENCY_ERROR;
        const char* text = "Image received from driver has unknown error.";
        for (const auto& fault : faults) {
            if (fault.status != status)
                continue;
            text = fault.text;
            // Taken anew, because the lock that covered the description was released before the
            // statistics were read.
            std::lock_guard<std::mutex> lock(buffer->lock);
            buffer->incomplete = 1;
            if (fault.flag >= 0)
                buffer->statusFlags[fault.flag] = 1;
        }
        GigELogLine(400, text);
    }
    // Called on the grab thread after both locks are released, so the callback may lock the buffer
    // itself. Faulty images are delivered too, told apart by the result; a slow callback delays
    // the next receive.
    if (c.bufferDone != nullptr)
        c.bufferDone(buffer, c.bufferDoneContext, result);
    return true;
}
