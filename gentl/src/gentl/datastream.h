// The data stream module: announced buffers and their lists, acquisition with its worker thread,
// delivery of finished buffers by buffer-handling mode, the new-buffer event, buffer information
// and chunk data.
//
// Ownership: a DataStream is held through shared pointers (its device's stream list, a data
// stream handle, its register space while one exists). It owns its buffers (through its lists and
// its buffer handles, which it creates at announce and deletes at revoke, close and destruction),
// its new-buffer event handle, the HAL buffer array of a running acquisition and its worker.
//
// Transport subclasses (GigE, USB, test transports) override the five transport operations:
//   HalIsoInit()                 on the DSStartAcquisition thread, once the HAL buffer array and
//                                the resources are ready: set up the transport's stream with
//                                GetIsoResources().
//   HalIsoStart(flags)           on the worker, once per acquisition: start the stream with
//                                GetHalBufferArray() and a buffer-done callback whose context is
//                                this stream; the callback calls OnHalBufferDone(record, status).
//                                From this call on every record is an empty buffer to fill.
//   HalIsoRequeueBuffer(record)  on the worker, for a buffer the consumer queued again: take the
//                                record back as an empty buffer. May be called once more after
//                                HalIsoStop returned (the worker stops afterwards), so it must be
//                                safe, and may refuse, then.
//   HalIsoStop(flags)            on the DSStopAcquisition thread: after a 0 result the transport
//                                calls the buffer-done callback no more.
//   HalIsoHoldsRecords()         after a failed HalIsoStop: whether the transport may still use
//                                the records. A transport that holds none any more (its stream
//                                ended by itself, for example because its camera is gone) lets
//                                the stop end the acquisition all the same.
//   HalIsoCleanup()              on the worker as it ends: release the transport's stream, and
//                                with it every use of the records, whatever HalIsoStop answered
//                                (also when it failed, or was never called): once it returns
//                                nothing writes into a record or its memory and no buffer-done
//                                callback comes, because the records are freed next.
// A transport writes at most a record's own bufferSize bytes into its memory. It reports each
// finished record once, with status HAL_OK or HAL_IMAGE_CONSISTENCY_ERROR (the buffer is then
// reported incomplete). A subclass calls StopForShutdown() first thing in its destructor and
// CloseStream() from its Close().
//
// Threads and locks: consumer calls run under the mutex of the data stream handle they came
// through (a stream may have several handles); EventGetData runs under the event handle's mutex and
// may run beside them; the worker and the transport's threads use the lists under the locks below,
// always taken in the order control, announced, output, input.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/thread/thread.hpp>

#include "gentl/include/TessarineGenTL.h"
#include "gentl/src/gentl/buffer.h"
#include "gentl/src/gentl/gentlmodule.h"
#include "gentl/src/gentl/xmldata.h"
#include "hal/include/HalBuffer.h"

namespace GenTL {

class BaseHandle;
class EventHandle;
class Registers;

class DataStream : public std::enable_shared_from_this<DataStream>, public GenTLModule {
public:
    DataStream();
    ~DataStream() override;

    DataStream(const DataStream&) = delete;
    DataStream& operator=(const DataStream&) = delete;

    // Port operations of the stream's port.
    int32_t GetPortURL(char* sURL, size_t* piSize) override;
    int32_t GetNumPortURLs(uint32_t* piNumURLs) override;
    int32_t GetPortURLInfo(uint32_t iURLIndex, URL_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer,
                           size_t* piSize) override;
    int32_t ReadPort(uint64_t iAddress, void* pBuffer, size_t* piSize) override;
    int32_t WritePort(uint64_t iAddress, const void* pBuffer, size_t* piSize) override;
    int32_t GetPortInfo(PORT_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer, size_t* piSize) override;

    // Transport operations (see the top of this file); the base answers GC_ERR_NOT_IMPLEMENTED.
    virtual int32_t HalIsoInit();
    virtual int32_t HalIsoCleanup();
    virtual int32_t HalIsoStart(uint32_t flags);
    virtual int32_t HalIsoStop(uint32_t flags);
    virtual int32_t HalIsoRequeueBuffer(HALBuffer* record);
    // The base answers true: a failed stop leaves the acquisition running.
    virtual bool HalIsoHoldsRecords();

    // Whether the chunk trailers of this stream's payloads are in network byte order.
    virtual bool IsChunkDataBigEndian();

    // The stream id text: "unknown" in the base, the stream index in decimal in the transports.
    virtual const char* GetID();

    // Buffer-handling mode 0 to 4, effective at the next delivery.
    virtual int32_t SetGrabMode(uint32_t mode);
    virtual uint32_t GetGrabMode();
    // Buffer count mode 0 or 1, stored and reported only.
    virtual int32_t SetBufferCountMode(uint32_t mode);
    virtual uint32_t GetBufferCountMode();

    virtual int32_t QueueBuffer(BUFFER_HANDLE hBuffer);
    virtual int32_t RevokeBuffer(BUFFER_HANDLE hBuffer, void** pBuffer, void** pPrivate);
    virtual int32_t FlushQueue(ACQ_QUEUE_TYPE iOperation);
    virtual int32_t GetBufferInfo(BUFFER_HANDLE hBuffer, BUFFER_INFO_CMD iInfoCmd, INFO_DATATYPE* piType, void* pBuffer,
                                  size_t* piSize);
    virtual int32_t StartAcquisition(ACQ_START_FLAGS iStartFlags, uint64_t iNumToAcquire);
    virtual int32_t StopAcquisition(ACQ_STOP_FLAGS iStopFlags);
    virtual int32_t GetBufferChunkData(BUFFER_HANDLE hBuffer, SINGLE_CHUNK_DATA* pChunkData, size_t* piNumChunks);

    // The new-buffer event (type 1), at most one per stream.
    virtual int32_t RegisterEvent(EVENT_TYPE iEventID, EVENT_HANDLE* phEvent);
    virtual int32_t UnregisterEvent(EVENT_TYPE iEventID);
    virtual int32_t NewBufferEventGetData(void* pBuffer, size_t* piSize, uint64_t iTimeout);
    virtual int32_t NewBufferEventFlush();
    virtual int32_t NewBufferEventKill();

    virtual int32_t AnnounceBuffer(void* pBuffer, size_t iSize, void* pPrivate, BUFFER_HANDLE* phBuffer);
    virtual int32_t AllocAndAnnounceBuffer(size_t iBufferSize, void* pPrivate, BUFFER_HANDLE* phBuffer);

    // The base answers GC_ERR_NOT_IMPLEMENTED; the transports make and drop the register space.
    virtual int32_t Open();
    virtual int32_t Close();

    // Statistics: the transport kind's completion count (0 in the base), and the process-wide
    // failed-buffer and buffer-underrun counts (zeroed by any stream's start).
    virtual uint32_t GetCallbackCount();
    virtual uint64_t GetFailedBufferCount();
    virtual uint64_t GetBufferUnderrunCount();

    // The stream's XML description; the stream register space reads its text through it.
    const XmlData& GetXmlData() const { return xmlData; }

    // The completion handler behind a transport's buffer-done callback: copies the record into its
    // buffer and delivers the buffer by the grab mode. Runs on the transport's threads.
    void OnHalBufferDone(HALBuffer* record, uint32_t status);

    // Copies a finished record into its buffer (image fields, counts a short payload as failed).
    void UpdateBufferFromHal(Buffer& buffer, const HALBuffer& record);

    // Finds the chunks of the buffer's payload, walking back from the end of its chunk region;
    // count holds the room in entries on entry and the chunks found on success.
    static int32_t GetChunks(const Buffer& buffer, S_SINGLE_CHUNK_DATA* entries, size_t& count, bool bigEndian);

    // True between a successful StartAcquisition and the matching StopAcquisition.
    bool IsAcquiring() const { return acquiring.load(std::memory_order_acquire); }

protected:
    // The record handed to the transport's stream set-up; filled at every acquisition start.
    IsoResources& GetIsoResources() { return resources; }
    // The running acquisition's records (null while idle).
    HALBufferArray* GetHalBufferArray() const { return halBufferArray.get(); }

    // Writes the stream id text (at most 19 characters are kept).
    void SetID(const std::string& id);
    void SetXmlData(const XmlData& xml) { xmlData = xml; }

    // Sets (Open) or drops (Close, with null) the stream's register space, under the control lock:
    // port calls through another handle of the stream read it meanwhile. The space it replaces
    // dies outside the lock (it holds this stream).
    void SetRegisters(std::shared_ptr<Registers> space);

    // What a transport's Close does besides dropping its register space: stops a running
    // acquisition, unregisters the new-buffer event (ending any wait on it) and revokes every
    // buffer (library memory is freed). Returns 0, or the transport's stop failure.
    int32_t CloseStream();

    // The shared parts of a transport's Open and Close. OpenRegisters installs the space make()
    // builds; false where building it threw (the caller reports that as out of memory).
    // CloseRegisters is CloseStream() followed, once that succeeded, by dropping the space; its
    // result is CloseStream()'s. The caller logs under its own name.
    bool OpenRegisters(const std::function<std::shared_ptr<Registers>()>& make);
    int32_t CloseRegisters();

    // Stops a running acquisition through the subclass's transport operations; a subclass calls it
    // first thing in its destructor, while its overrides still exist.
    void StopForShutdown();

    // Stops every running acquisition of the process, as the exit does (see datastream.cpp): one
    // that another thread is destroying meanwhile is waited for.
    static void StopAllAcquisitions();

private:
    struct ListLocks;
    struct AcquisitionReaper;

    // The running acquisitions of the process, which the exit stops: listed by a successful start,
    // unlisted when the acquisition ends.
    void ListAsRunning();
    void UnlistAsRunning();

    std::shared_ptr<Buffer> FindOwnBuffer(BUFFER_HANDLE hBuffer);
    int32_t Announce(const std::function<std::shared_ptr<Buffer>(uint32_t id)>& make, const char* handleName,
                     const char* bufferName, const char* function, BUFFER_HANDLE* phBuffer);
    void DeliverBuffer(const std::shared_ptr<Buffer>& buffer, uint32_t grabMode);
    std::shared_ptr<Buffer> PopOutputBuffer(uint32_t grabMode);
    void RecycleToInput(const std::shared_ptr<Buffer>& buffer);
    void ClearInputList();
    void Park(const std::shared_ptr<Buffer>& buffer);
    int32_t StartBufferManagerThread(uint32_t flags);
    int32_t StopBufferManagerThread();
    void ReleaseFromTransport();
    void EndAcquisition();
    void BufferManagerThread(uint32_t flags);
    void HandBufferToHal(const std::shared_ptr<Buffer>& buffer);
    int32_t WaitForNewBuffer(void* pBuffer, size_t* piSize, uint64_t iTimeout, uint32_t eventEpoch);
    void DropEvent();
    void RevokeAll();

    char idText[20] = "unknown";
    IsoResources resources;
    XmlData xmlData;
    std::atomic<uint32_t> grabMode{0};
    std::atomic<uint32_t> bufferCountMode{1};

    // Guards announced, handleMap. Taken before outputLock and inputLock.
    std::mutex announcedLock;
    BufferList announced;
    std::map<uint32_t, BUFFER_HANDLE> handleMap; // buffer id -> the consumer's handle

    // Guards output, deliveredCount, handingOver, waiter bookkeeping (eventEpoch, registeredEpoch).
    // Taken after announcedLock and before inputLock.
    std::mutex outputLock;
    std::condition_variable newBufferCondition; // a delivery, a kill, an unregistered event
    BufferList output;
    uint64_t deliveredCount = 0; // grab mode 1: buffers delivered and not yet taken, this stream
    // From the start's hand-over to the transport until the acquisition ends: a buffer waiting in
    // the output list counts as queued.
    bool handingOver = false;
    uint32_t registeredEpoch = 0; // the epoch of the registered event, 0 when none
    uint32_t eventEpoch = 0;      // counts registrations
    // Low 32 bits: threads inside the new-buffer wait; high 32 bits: kill generation.
    std::atomic<uint64_t> waitState{0};

    // Guards input, parkedCount, stopFlag. Taken last.
    std::mutex inputLock;
    std::condition_variable queuedBufferCondition; // a buffer queued, or the stop flag set
    BufferList input;
    size_t parkedCount = 0;
    bool stopFlag = false;

    // Guards startResult, startReported (the worker's start handshake); never held with the
    // list locks.
    std::mutex startLock;
    std::condition_variable startCondition;
    int32_t startResult = 0;
    bool startReported = false;

    // Guards the consumer-thread state below (the acquisition's records, the worker and its lines,
    // the change of the acquiring flag, the registered event, the register space and the calls
    // into it). A device hands out a new data stream handle on every open, so consumer calls
    // through two handles of one stream run at the same time. Taken by the start, the stop, the
    // event registration, the port calls and the close, before every other lock of the stream;
    // never by the worker, the transport's threads or the new-buffer wait.
    // Recursive: the close stops a running acquisition.
    std::recursive_mutex controlLock;
    std::shared_ptr<HALBufferArray> halBufferArray;
    boost::thread worker;
    std::atomic<bool> acquiring{false};
    EVENT_HANDLE newBufferEvent = nullptr;
    // The stream's register space, from the transport's Open to its Close; the port operations
    // use it under the lock, one at a time.
    std::shared_ptr<Registers> registers;
};

} // namespace GenTL
