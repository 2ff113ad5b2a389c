// The socket path of one GigE stream channel: the receiver of the channel's GVSP packets, fed with
// the stream's HALBuffer records and reporting them through the stream's buffer-done callback;
// PACKETRESEND commands leave on the camera's control socket.
//
// Ownership: held by its channel record (IsoPrivateGigEInfo::socketStream) from the first set-up
// of the channel until the camera record dies; it borrows the record (which outlives it) and, from
// start to stop, the stream's records and callback.
#pragma once

#include <cstdint>

#include "hal/src/GigECamera.h"
#include "hal/src/gvspsocket.h"

class GigESocketStream : public GvspFrameSink, public GvspResendSender {
public:
    GigESocketStream(GigECameraInfo& record, uint32_t channel);
    ~GigESocketStream() override;

    GvspSocketReceiver& Receiver() { return receiver_; }

    bool TakeBuffer(GvspTarget* target) override;
    void BufferDone(const GvspTarget& target, const GvspFrameInfo& info) override;
    uint32_t SendPacketResend(uint16_t channel, uint16_t blockId, uint32_t first, uint32_t last) override;
    void ResentPacketTaken() override;

private:
    GigECameraInfo& record_;
    IsoPrivateGigEInfo& channel_;
    GvspSocketReceiver receiver_;
};
