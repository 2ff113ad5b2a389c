// The GigE stream channels: set-up, start, buffer hand-back, stop and close of a channel, the
// programming of the camera's stream channel registers, the firewall-traversal datagram, the
// channel statistics and the packet-size probe on a camera record.
//
// Each channel of a camera record is served on its own socket with its own stream thread; the
// resend requests of channel c name channel c.
// When the filter driver is present the channel is served through it instead (GigEDriverStream.h).
#include "hal/src/GigEStream.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "hal/include/HalGigEStream.h"
#include "hal/include/HalLog.h"
#include "hal/src/GigEDriverStream.h"
#include "hal/src/brdlnx.h"
#include "hal/src/gigeprobe.h"
#include "hal/src/gigestreamcamera.h"
#include "hal/src/gvcpcodec.h"

namespace {

IsoPrivateGigEInfo* Channel(GigECameraInfo* record, uint32_t channel)
{
    if (record == nullptr || channel >= HAL_GIGE_STREAM_CHANNELS)
        return nullptr;
    return &record->streamChannels[channel];
}

// The record and channel of an entry point: HAL_INVALID_HANDLE without a record,
// HAL_INVALID_ARGUMENT for a channel without one.
uint32_t Lookup(uint64_t camera, uint32_t channel, GigECameraInfo** record, IsoPrivateGigEInfo** c)
{
    *record = GigERecord(camera);
    if (*record == nullptr)
        return HAL_INVALID_HANDLE;
    *c = Channel(*record, channel);
    return *c == nullptr ? HAL_INVALID_ARGUMENT : HAL_OK;
}

// The camera's registers through its control channel, for the stream code.
class RecordStreamCamera : public GigEStreamCamera {
public:
    explicit RecordStreamCamera(GigECameraInfo& record) : record_(record) {}
    uint32_t ReadRegister(uint32_t address, uint32_t* value) override
    {
        return GigEReadRegSwapped(record_, address, value);
    }
    uint32_t WriteRegister(uint32_t address, uint32_t value) override
    {
        return GigEWriteRegSwapped(record_, address, value);
    }
    void SendTraversalPacket(uint32_t channel, int streamSocket) override
    {
        GigESendStreamTraversalPacket(record_, channel, streamSocket);
    }

private:
    GigECameraInfo& record_;
};

// Reads a register, then writes it; a failure of either is the result.
uint32_t ReadThenWrite(GigEStreamCamera& camera, uint32_t address, uint32_t value)
{
    uint32_t old = 0;
    const uint32_t r = camera.ReadRegister(address, &old);
    if (r != HAL_OK)
        return r;
    return camera.WriteRegister(address, value);
}

// Points the camera's channel at the stream socket: destination address, port (host order, upper
// 16 bits 0), packet size (upper 16 bits kept), and, when the channel offers it, its configuration.
uint32_t ProgramChannel(GigEStreamCamera& camera, uint32_t channel, uint32_t hostAddressHost, uint16_t port,
                        uint32_t packetSize)
{
    uint32_t r = ReadThenWrite(camera, GevStreamRegister(channel, GEV_REG_SCDA), hostAddressHost);
    if (r == HAL_OK)
        r = ReadThenWrite(camera, GevStreamRegister(channel, GEV_REG_SCP), port);
    if (r != HAL_OK)
        return r;
    uint32_t scps = 0;
    r = camera.ReadRegister(GevStreamRegister(channel, GEV_REG_SCPS), &scps);
    if (r == HAL_OK)
        r = camera.WriteRegister(GevStreamRegister(channel, GEV_REG_SCPS), (scps & 0xFFFF0000u) | (packetSize & 0xFFFF));
    if (r != HAL_OK)
        return r;
    uint32_t scc = 0;
    if (camera.ReadRegister(GevStreamRegister(channel, GEV_REG_SCC), &scc) == HAL_OK && (scc & 1) != 0)
        return camera.WriteRegister(GevStreamRegister(channel, GEV_REG_SCCFG), 1);
    return HAL_OK;
}

// Stops the channel's stream, closes the camera's side of the channel and the socket, and lets go
// of the stream's records. The caller holds the channel's setupLock.
void CleanupChannel(GigECameraInfo& record, uint32_t channel, IsoPrivateGigEInfo& c)
{
    c.running = 0;
    const bool driver = record.filterDriverStream.load() != 0;
    // Joined here: once this returns, no callback comes and nothing uses the records.
    if (driver)
        GigEDriverStop(c);
    else if (c.socketStream)
        c.socketStream->Receiver().Stop();
    // A multicast receiver leaves the channel to the application that controls it.
    if (record.multicastReceiver.load() == 0) {
        uint32_t zero = 0;
        GigEWriteRegSwapped(record, GevStreamRegister(channel, GEV_REG_SCP), zero);
    }
    if (driver)
        GigEDriverCloseSocket(c);
    else if (c.socketStream)
        c.socketStream->Receiver().Close();
    c.streamSocket = -1;
    std::lock_guard<std::mutex> lock(c.freeBufferLock);
    c.freeBuffers.clear();
    c.halBuffers = nullptr;
    c.halBufferCount = 0;
    c.bufferDone = nullptr;
    c.bufferDoneContext = nullptr;
}

// The start on the filter path: every buffer handed to the driver, the camera's channel pointed at
// the port the driver receives on, the grab loop started. A failed start leaves nothing running.
uint32_t StartDriverChannel(GigECameraInfo& record, uint32_t channel, IsoPrivateGigEInfo& c)
{
    if (c.driverStream == nullptr)
        return HAL_NOT_INITIALIZED;
    uint32_t r = HAL_OK;
    for (uint32_t i = 0; i < c.halBufferCount && r == HAL_OK; ++i) {
        HALBuffer& b = c.halBuffers[i];
        if (b.memory == nullptr) {
            GigELogLine(400, "HAL_GigEIsoStart() Buffer data is NULL");
            r = HAL_FAILED;
        } else {
            r = GigEDriverHandOver(c, b);
        }
    }
    if (r == HAL_OK && record.multicastReceiver.load() == 0) {
        RecordStreamCamera control(record);
        r = ProgramChannel(control, channel, ntohl(record.localAddress.sin_addr.s_addr), GigEDriverStreamPort(c),
                           c.packetSize);
    }
    if (r == HAL_OK) {
        c.running = 1;
        GigELogLine(700, "HAL_GigEIsoStart() - Using filter driver grab loop");
        r = GigEDriverStartGrab(c);
    }
    if (r != HAL_OK) {
        CleanupChannel(record, channel, c);
        return r;
    }
    GigELogLine(700, "HAL_GigEIsoStart() - Exit");
    return HAL_OK;
}

// The statistics of a socket channel in the fields the filter driver fills: packets taken, packets
// the system dropped, malformed or refused packets, resent packets taken, incomplete images, images
// lost (never delivered: no buffer waited for them, or not one of their packets came), packets
// asked for again, and packets the camera could not send again.
void FillSocketStats(const GvspCounters& counters, StreamStats* stats)
{
    stats->field1 = counters.Get(GVSP_COUNT_PACKETS);
    stats->field2 = counters.Get(GVSP_COUNT_KERNEL_DROPS);
    stats->field3 = counters.Rejected();
    stats->field4 = counters.Get(GVSP_COUNT_RESEND_RECEIVED);
    stats->field8 = counters.Get(GVSP_COUNT_BLOCKS_INCOMPLETE);
    stats->field9 = counters.Get(GVSP_COUNT_BLOCKS_NO_BUFFER) + counters.Get(GVSP_COUNT_BLOCKS_LOST);
    stats->field12 = counters.Get(GVSP_COUNT_RESEND_REQUESTED);
    stats->field13 = counters.Get(GVSP_COUNT_UNAVAILABLE);
}

std::string Dotted(uint32_t addressHost)
{
    return std::to_string(addressHost >> 24) + "." + std::to_string((addressHost >> 16) & 0xFF) + "." +
           std::to_string((addressHost >> 8) & 0xFF) + "." + std::to_string(addressHost & 0xFF);
}

// A camera opened as a multicast receiver streams where its controller pointed the channel: the
// stream receives on that destination address and port (joining the group when it is one), or the
// set-up is refused with the reason.
uint32_t MulticastReceiverDestination(GigECameraInfo& record, uint32_t channel, GvspSocketConfig* cfg)
{
    uint32_t destination = 0, port = 0;
    uint32_t r = GigEReadRegSwapped(record, GevStreamRegister(channel, GEV_REG_SCDA), &destination);
    if (r == HAL_OK)
        r = GigEReadRegSwapped(record, GevStreamRegister(channel, GEV_REG_SCP), &port);
    if (r != HAL_OK) {
        GigELogLine(400, "GigEIsoInit() - multicast receiver: the stream channel's destination cannot be read (error " +
                             std::to_string(r) + ").");
        return r;
    }
    port &= 0xFFFF;
    const uint32_t host = ntohl(record.localAddress.sin_addr.s_addr);
    const bool group = (destination >> 28) == 0xE;
    if (port == 0) {
        GigELogLine(400, "GigEIsoInit() - multicast receiver: the controlling application has not opened stream channel " +
                             std::to_string(channel) + " (its port is 0).");
        return HAL_NOT_INITIALIZED;
    }
    if (!group && destination != host) {
        GigELogLine(400, "GigEIsoInit() - multicast receiver: the camera streams to " + Dotted(destination) +
                             ", which is neither a multicast group nor this host's address " + Dotted(host) + ".");
        return HAL_INVALID_ARGUMENT;
    }
    cfg->destinationAddress = htonl(destination);
    cfg->firstPort = static_cast<uint16_t>(port);
    cfg->extraPorts = 0;
    cfg->sharePort = group;
    GigELogLine(600, "GigEIsoInit() - multicast receiver: receives on " + Dotted(destination) + ":" + std::to_string(port) +
                         (group ? " (group joined)." : "."));
    return HAL_OK;
}

// Packet resend is asked only of a camera that offers it. One whose GVCP capability register
// denies PACKETRESEND answers no request, and every block kept aside for its answers would hold a
// buffer until the requests' deadlines passed while newer blocks, whole ones too, found none; its
// blocks with missing packets are delivered incomplete at once instead. A register that cannot be
// read leaves the settings as they are. True when resend was switched off.
bool ResendAsTheCameraOffers(GigECameraInfo& record, HALGigEPktResendInfo* settings)
{
    uint32_t capability = 0;
    if (settings->enabled == 0 || GigEReadRegSwapped(record, GEV_REG_GVCP_CAPABILITY, &capability) != HAL_OK ||
        (capability & GEV_GVCP_CAP_PACKET_RESEND) != 0)
        return false;
    settings->enabled = 0;
    return true;
}

GvspResendSettings ToSettings(const HALGigEPktResendInfo& info)
{
    GvspResendSettings s;
    s.enabled = info.enabled != 0;
    s.maxPackets = info.maxPackets;
    s.timeoutMs = info.timeoutMs;
    s.staleBlocks = info.staleBlocks;
    return s;
}

}  // namespace

// ---- The socket path ----------------------------------------------------------------------------

GigESocketStream::GigESocketStream(GigECameraInfo& record, uint32_t channel)
    : record_(record), channel_(record.streamChannels[channel])
{
}

GigESocketStream::~GigESocketStream()
{
    receiver_.Close();
}

bool GigESocketStream::TakeBuffer(GvspTarget* target)
{
    HALBuffer* buffer = nullptr;
    {
        std::lock_guard<std::mutex> lock(channel_.freeBufferLock);
        if (channel_.freeBuffers.empty())
            return false;
        buffer = channel_.freeBuffers.front();
        channel_.freeBuffers.pop_front();
    }
    {
        std::lock_guard<std::mutex> lock(buffer->lock);
        buffer->resendPending = 0;
        buffer->bytesReceived = 0;
    }
    target->memory = static_cast<uint8_t*>(buffer->memory);
    target->capacity = buffer->bufferSize;
    target->cookie = buffer;
    return true;
}

void GigESocketStream::BufferDone(const GvspTarget& target, const GvspFrameInfo& info)
{
    HALBuffer* buffer = static_cast<HALBuffer*>(target.cookie);
    {
        std::lock_guard<std::mutex> lock(buffer->lock);
        buffer->width = info.width;
        buffer->height = info.height;
        buffer->offsetX = info.offsetX;
        buffer->offsetY = info.offsetY;
        buffer->paddingX = info.paddingX;
        buffer->paddingY = info.paddingY;
        buffer->blockId = info.blockId;
        buffer->pixelFormat = info.pixelFormat;
        buffer->payloadType = info.payloadType;
        buffer->incomplete = info.incomplete ? 1 : 0;
        std::memcpy(buffer->statusFlags, info.statusFlags, sizeof buffer->statusFlags);
        buffer->timestamp = info.timestamp;
        buffer->payloadSize = info.payloadSize;
        buffer->chunkLayoutId = info.chunkLayoutId;
        buffer->chunkDataSize = info.chunkDataSize;
        buffer->hasChunkDataSize = info.hasChunkDataSize ? 1 : 0;
        buffer->bytesReceived = info.bytesReceived;
        buffer->frameTag = static_cast<uint32_t>(info.blockId);
    }
    if (channel_.bufferDone != nullptr)
        channel_.bufferDone(buffer, channel_.bufferDoneContext, info.status);
}

uint32_t GigESocketStream::SendPacketResend(uint16_t channel, uint16_t blockId, uint32_t first, uint32_t last)
{
    uint8_t command[GVCP_PACKETRESEND_CMD_SIZE];
    const size_t n = gvcp_build_packetresend(command, sizeof command, GigEHal_NextRequestId(record_), channel, blockId,
                                             first, last);
    if (n == 0 || record_.controlSocket < 0)
        return HAL_INVALID_DATA;
    if (SendDatagram(record_.controlSocket, record_.deviceAddress.sin_addr.s_addr, htons(GVCP_PORT), command,
                     static_cast<uint32_t>(n)) != HAL_OK)
        return HAL_INVALID_DATA;
    std::lock_guard<std::mutex> lock(channel_.statsLock);
    channel_.resendRequestedCount += last - first + 1;
    return HAL_OK;
}

void GigESocketStream::ResentPacketTaken()
{
    std::lock_guard<std::mutex> lock(channel_.statsLock);
    ++channel_.resendReceivedCount;
}

// ---- Channel operations -------------------------------------------------------------------------

uint32_t HAL_GigEIsoInit(uint64_t camera, uint32_t channel, const IsoResources* resources)
{
    GigELogLine(700, "HAL_GigEIsoInit() - Enter");
    GigECameraInfo* record = nullptr;
    IsoPrivateGigEInfo* c = nullptr;
    const uint32_t found = Lookup(camera, channel, &record, &c);
    if (found != HAL_OK)
        return found;
    if (resources == nullptr)
        return HAL_INVALID_ARGUMENT;
    std::lock_guard<std::mutex> setup(c->setupLock);
    if (c->running.load())
        return HAL_DEVICE_BUSY;

    uint32_t scps = 0;
    uint32_t r = GigEReadRegSwapped(*record, GevStreamRegister(channel, GEV_REG_SCPS), &scps);
    if (r != HAL_OK) {
        GigELogLine(700, "GigEIsoInit() - Failed GetPacketSizeFromCamera().");
        return r;
    }
    const uint32_t packetSize = scps & 0xFFFF;
    const uint32_t imageSize = resources->words[3];
    c->packetSize = packetSize;
    c->imageSize = imageSize;
    c->bufferCount = resources->words[4];
    c->packetsPerImage = GetPacketsPerImage(packetSize, imageSize);

    HALGigEPktResendInfo settings;
    r = GigEHal_GetPacketResendInfo(*record, &settings);
    if (r != HAL_OK) {
        GigELogLine(700, "GigEIsoInit() - Failed to get packet resend info.");
        return r;
    }
    if (ResendAsTheCameraOffers(*record, &settings))
        GigELogLine(600, "GigEIsoInit() - the camera does not offer packet resend: none is asked for.");

    record->filterDriverStream = BRDLNXIsDriverPresent() == 1 ? 1 : 0;
    if (record->filterDriverStream.load() != 0) {
        GigELogLine(700, "HAL_GigEIsoInit() - Using Filter driver setup");
        return GigEDriverIsoInit(*record, camera, channel, settings);
    }

    // A driver stream of an earlier set-up through the filter driver is done with.
    if (c->driverStream != nullptr) {
        GigEDriverCloseSocket(*c);
        GigEDriverClose(*c);
    }
    // A packet size that carries no image data would make every image need infinitely many packets.
    if (packetSize <= GVSP_PACKET_OVERHEAD || c->bufferCount == 0 || imageSize == 0) {
        GigELogLine(400, "GigEIsoInit() - InitBuffers failed with error " + std::to_string(HAL_INVALID_DATA) + ".");
        return HAL_INVALID_DATA;
    }
    if (!c->socketStream)
        c->socketStream = std::make_shared<GigESocketStream>(*record, channel);
    GvspSocketConfig cfg;
    cfg.hostAddress = record->localAddress.sin_addr.s_addr;
    cfg.cameraAddress = record->deviceAddress.sin_addr.s_addr;
    cfg.adapterIndex = record->adapterIndex;
    cfg.adapterName = record->adapterName;
    cfg.channel = static_cast<uint16_t>(channel);
    cfg.assembly.packetSize = packetSize;
    cfg.assembly.imageSize = imageSize;
    cfg.assembly.bufferCount = c->bufferCount;
    cfg.assembly.resend = ToSettings(settings);
    GvspApplyEnvironment(&cfg);
    if (record->multicastReceiver.load() != 0) {
        r = MulticastReceiverDestination(*record, channel, &cfg);
        if (r != HAL_OK)
            return r;
    }
    GvspSocketReceiver& receiver = c->socketStream->Receiver();
    r = receiver.Open(cfg);
    if (r != HAL_OK) {
        GigELogLine(400, "GigEIsoInit() - InitIsoSocket failed with error " + std::to_string(r) + ".");
        return r;
    }
    c->streamSocket = receiver.Socket();
    c->hostAddress.sin_family = AF_INET;
    c->hostAddress.sin_addr.s_addr = cfg.hostAddress;
    c->hostAddress.sin_port = htons(receiver.Port());
    c->receiveSlotCount = cfg.batch;
    return HAL_OK;
}

uint32_t HAL_GigEIsoStart(uint64_t camera, uint32_t channel, HALBufferArray* buffers, HalBufferCallback bufferDone,
                          void* context)
{
    GigECameraInfo* record = nullptr;
    IsoPrivateGigEInfo* c = nullptr;
    const uint32_t found = Lookup(camera, channel, &record, &c);
    if (found != HAL_OK)
        return found;
    if (buffers == nullptr || (buffers->count > 0 && buffers->records == nullptr))
        return HAL_INVALID_ARGUMENT;
    std::lock_guard<std::mutex> setup(c->setupLock);
    if (c->running.load())
        return HAL_DEVICE_BUSY;
    if (record->filterDriverStream.load() != 0) {
        if (buffers->count == 0)
            return HAL_FAILED;
        c->halBufferCount = buffers->count;
        c->halBuffers = buffers->records;
        c->bufferDone = bufferDone;
        c->bufferDoneContext = context;
        return StartDriverChannel(*record, channel, *c);
    }
    // A start without its set-up has no socket to receive on.
    if (!c->socketStream || !c->socketStream->Receiver().IsOpen())
        return HAL_NOT_INITIALIZED;

    c->halBufferCount = buffers->count;
    c->halBuffers = buffers->records;
    c->bufferDone = bufferDone;
    c->bufferDoneContext = context;
    uint32_t largest = 0;
    {
        std::lock_guard<std::mutex> lock(c->freeBufferLock);
        c->freeBuffers.clear();
        for (uint32_t i = 0; i < buffers->count; ++i) {
            HALBuffer& b = buffers->records[i];
            if (b.memory == nullptr) {
                GigELogLine(400, "HAL_GigEIsoStart() Buffer data is NULL");
                c->freeBuffers.clear();
                break;
            }
            c->freeBuffers.push_back(&b);
            largest = std::max(largest, b.bufferSize);
        }
    }
    if (buffers->count == 0 || c->freeBuffers.size() != buffers->count) {
        CleanupChannel(*record, channel, *c);
        return HAL_FAILED;
    }
    GigELogLine(700, "HAL_GigEIsoStart() - Preparing buffer chain");

    GvspSocketReceiver& receiver = c->socketStream->Receiver();
    RecordStreamCamera control(*record);
    if (record->multicastReceiver.load() == 0) {
        const uint32_t r = ProgramChannel(control, channel, ntohl(record->localAddress.sin_addr.s_addr),
                                          receiver.Port(), c->packetSize);
        if (r != HAL_OK) {
            CleanupChannel(*record, channel, *c);
            return r;
        }
    }

    // The settings in force for this acquisition, whatever is written to them meanwhile.
    c->resendInfo = HALGigEPktResendInfo{};
    GigEHal_GetPacketResendInfo(*record, &c->resendInfo);
    ResendAsTheCameraOffers(*record, &c->resendInfo);
    {
        std::lock_guard<std::mutex> lock(c->statsLock);
        c->resendRequestedCount = 0;
        c->resendReceivedCount = 0;
    }
    // A receiver of a multicast group opens no way back through a firewall: its controller does.
    if (record->multicastReceiver.load() == 0)
        control.SendTraversalPacket(channel, receiver.Socket());
    GigELogLine(700, "HAL_GigEIsoStart() - Using GEV grab loop");
    GvspAssemblerConfig assembly;
    assembly.packetSize = c->packetSize;
    assembly.imageSize = largest;
    assembly.bufferCount = buffers->count;
    assembly.resend = ToSettings(c->resendInfo);
    c->running = 1;
    const uint32_t r = receiver.Start(*c->socketStream, c->socketStream.get(), &assembly);
    if (r != HAL_OK) {
        CleanupChannel(*record, channel, *c);
        return r;
    }
    GigELogLine(700, "HAL_GigEIsoStart() - Exit");
    return HAL_OK;
}

uint32_t HAL_GigEIsoRequeueBuffer(uint64_t camera, uint32_t channel, HALBuffer* buffer)
{
    GigECameraInfo* record = nullptr;
    IsoPrivateGigEInfo* c = nullptr;
    const uint32_t found = Lookup(camera, channel, &record, &c);
    if (found != HAL_OK)
        return found;
    if (buffer == nullptr)
        return HAL_INVALID_ARGUMENT;
    std::lock_guard<std::mutex> lock(c->freeBufferLock);
    // Only a record of this acquisition can be filled.
    bool ours = false;
    for (uint32_t i = 0; i < c->halBufferCount && !ours; ++i)
        ours = &c->halBuffers[i] == buffer;
    if (!ours)
        return HAL_INVALID_ARGUMENT;
    if (record->filterDriverStream.load() != 0)
        return GigEDriverGiveBack(*c, *buffer);
    if (std::find(c->freeBuffers.begin(), c->freeBuffers.end(), buffer) == c->freeBuffers.end())
        c->freeBuffers.push_back(buffer);
    return HAL_OK;
}

uint32_t HAL_GigEIsoCleanup(uint64_t camera, uint32_t channel)
{
    GigECameraInfo* record = GigERecord(camera);
    IsoPrivateGigEInfo* c = Channel(record, channel);
    if (c == nullptr)
        return HAL_OK;
    std::lock_guard<std::mutex> setup(c->setupLock);
    CleanupChannel(*record, channel, *c);
    return HAL_OK;
}

uint32_t HAL_GigEIsoCloseDriverStream(uint64_t camera, uint32_t channel)
{
    GigECameraInfo* record = GigERecord(camera);
    IsoPrivateGigEInfo* c = Channel(record, channel);
    if (c == nullptr || record->filterDriverStream.load() == 0)
        return HAL_OK;
    // A channel still streaming is stopped first: its grab loop uses the driver stream.
    if (c->running.load() != 0 || c->workerThread.joinable())
        HAL_GigEIsoCleanup(camera, channel);
    GigEDriverClose(*c);
    return HAL_OK;
}

uint32_t HAL_GigEIsoInitStream(uint64_t camera, uint32_t channel, const IsoResources* resources)
{
    return HAL_GigEIsoInit(camera, channel, resources);
}

uint32_t HAL_GigEIsoStartStream(uint64_t camera, uint32_t channel, HALBufferArray* buffers,
                                HalBufferCallback bufferDone, void* context)
{
    return HAL_GigEIsoStart(camera, channel, buffers, bufferDone, context);
}

uint32_t HAL_GigEIsoRequeueStreamBuffer(uint64_t camera, uint32_t channel, HALBuffer* buffer)
{
    return HAL_GigEIsoRequeueBuffer(camera, channel, buffer);
}

uint32_t HAL_GigEIsoStopStream(uint64_t camera, uint32_t channel)
{
    return HAL_GigEIsoCleanup(camera, channel);
}

uint32_t HAL_GigEIsoCleanupStream(uint64_t camera, uint32_t channel)
{
    // A set-up whose start never came (the stream's worker could not be made) or ended before the
    // channel ran still holds its socket: freed here. A running channel is left to its stop.
    GigECameraInfo* record = GigERecord(camera);
    if (IsoPrivateGigEInfo* c = Channel(record, channel)) {
        std::lock_guard<std::mutex> setup(c->setupLock);
        if (c->running.load() == 0 && c->socketStream) {
            c->socketStream->Receiver().Close();
            c->streamSocket = -1;
        }
    }
    return HAL_GigEIsoCloseDriverStream(camera, channel);
}

uint32_t HAL_GigEGetStreamStats(uint64_t camera, uint32_t channel, StreamStats* stats)
{
    GigECameraInfo* record = nullptr;
    IsoPrivateGigEInfo* c = nullptr;
    const uint32_t found = Lookup(camera, channel, &record, &c);
    if (found != HAL_OK)
        return found;
    if (stats == nullptr)
        return HAL_INVALID_ARGUMENT;
    if (record->filterDriverStream.load() == 0) {
        // The socket path serves what its receiver counted in the last acquisition.
        *stats = StreamStats{};
        if (c->socketStream)
            FillSocketStats(c->socketStream->Receiver().Counters(), stats);
        return HAL_OK;
    }
    std::lock_guard<std::mutex> lock(c->statsLock);
    const uint8_t* d = c->driverStats.data();
    auto u64 = [d](size_t at) {
        uint64_t v;
        std::memcpy(&v, d + at, sizeof v);
        return v;
    };
    auto u32 = [d](size_t at) {
        uint32_t v;
        std::memcpy(&v, d + at, sizeof v);
        return v;
    };
    stats->field1 = u64(20);
    stats->field2 = u64(28);
    stats->field3 = u64(36);
    stats->field4 = u64(44);
    stats->field5 = u32(52);
    stats->field6 = u64(56);
    stats->field7 = u32(64);
    stats->field8 = u64(68);
    stats->field9 = u64(76);
    stats->field10 = u64(84);
    stats->field11 = u32(92);
    stats->field12 = u64(233);
    stats->field13 = u64(241);
    return HAL_OK;
}

uint32_t HAL_GigEGetStreamCounters(uint64_t camera, uint32_t channel, uint64_t* values, uint32_t count)
{
    GigECameraInfo* record = nullptr;
    IsoPrivateGigEInfo* c = nullptr;
    const uint32_t found = Lookup(camera, channel, &record, &c);
    if (found != HAL_OK)
        return found;
    if (values == nullptr && count > 0)
        return HAL_INVALID_ARGUMENT;
    for (uint32_t k = 0; k < count; ++k)
        values[k] = (c->socketStream && k < GVSP_COUNT_KINDS)
                        ? c->socketStream->Receiver().Counters().Get(static_cast<GvspCount>(k))
                        : 0;
    return HAL_OK;
}

uint32_t HAL_GigEProbePacketSize(uint64_t camera, uint32_t* size)
{
    GigECameraInfo* record = GigERecord(camera);
    if (record == nullptr)
        return HAL_INVALID_HANDLE;
    if (size == nullptr)
        return HAL_INVALID_ARGUMENT;
    RecordStreamCamera control(*record);
    GigEProbeTarget target;
    target.hostAddress = record->localAddress.sin_addr.s_addr;
    target.cameraAddress = record->deviceAddress.sin_addr.s_addr;
    target.adapterName = record->adapterName;
    target.updaterMode = record->updaterMode.load() != 0;
    // Channel 0 is the probe's for the whole probe; while the stream sets it up, starts, streams
    // or stops, the probe refuses.
    IsoPrivateGigEInfo& channel = record->streamChannels[0];
    std::unique_lock<std::mutex> setup(channel.setupLock, std::try_to_lock);
    target.channelRunning = !setup.owns_lock() || channel.running.load() != 0;
    return GigEProbePacketSize(control, target, size);
}
