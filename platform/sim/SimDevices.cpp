// Simulated device I/O: devices registered at device paths, handles, synchronous and overlapped
// requests, cancelling, completion queues, unplugging, and the checks on simulated devices.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>

#include <boost/algorithm/string/case_conv.hpp>

#include "platform/Clock.h"
#include "platform/sim/SimPlatform.h"

namespace tess::platform::sim {

namespace {

// A simulated device or the code under test broke a rule of the simulation: stop the test loudly.
[[noreturn]] void SimFault(const std::string& what) {
    std::fprintf(stderr, "platform simulation fault: %s\n", what.c_str());
    std::fflush(stderr);
    std::abort();
}

// Names a request in fault messages. A text longer than the buffer, as with a long path, is cut
// off by snprintf and stays terminated.
std::string Describe(const SimRequest& r) {
    char text[160];
    std::snprintf(text, sizeof text, "request 0x%X on handle %llu (%s)", r.Code(),
                  static_cast<unsigned long long>(r.Handle()), r.Path().c_str());
    return text;
}

// Converts a caller's time-out through the current clock, so waits by the code under test follow a
// clock that a test has installed.
std::chrono::nanoseconds RealWait(uint32_t timeoutMs) {
    return Clock::Current().RealDuration(std::chrono::milliseconds(timeoutMs));
}

}  // namespace

// One end that a cancel or a close asked for: the request to end, or (request null) the device to
// be told that the handle was closed.
struct CancelItem {
    // Holding the owner and the request by shared pointer keeps both alive while the item waits,
    // even if the handle object is destroyed first.
    std::shared_ptr<SimRequest::Owner> owner;
    std::shared_ptr<SimRequest> request;
};

// The state that SimDeviceIo shares with its handles. Submit claims the output in outputs and
// gives the request to the device, which completes it at once or later. A cancel or close instead
// puts items in cancels, and the canceller thread ends those requests in queue order. Handles keep
// this object alive through Owner::io, so a handle may be closed after the SimDeviceIo has gone.
struct SimDeviceIo::State {
    explicit State(RequestLog& l) : log(l) {}
    // Held by reference, so the log must outlive every handle that still shares this state, not
    // just the SimDeviceIo.
    RequestLog& log;

    std::mutex mutex;  // guards everything below up to the cancel queue
    std::map<std::string, std::shared_ptr<SimDevice>> devices;  // by lower-case path
    // Weak, so that the table does not keep a handle's owner alive; Unregister and OpenHandles
    // skip or ignore entries whose owner has gone.
    std::map<uint64_t, std::weak_ptr<SimRequest::Owner>> handles;
    uint64_t nextHandle = 1;
    // The outputs of pending requests: start address -> {end address, request}.
    std::map<uintptr_t, std::pair<uintptr_t, const SimRequest*>> outputs;

    // Not held while device code runs. HeldRequestWaitedForWithoutLimit takes a request's mutex
    // under it, so code that holds a request's mutex must not take this one.
    mutable std::mutex cancelMutex;  // guards the cancel queue and the fields after it
    mutable std::condition_variable cancelChanged;  // queued, carried out, held, released, stopping
    std::deque<CancelItem> cancels;  // oldest first
    bool holding = false;
    size_t passing = 0;     // held cancels let through before the hold applies again
    uint64_t carriedOut = 0;  // items carried out so far
    bool running = false;   // the canceller runs; once it stopped, cancels are carried out at once
    bool stopping = false;
    size_t inProgress = 0;  // items taken off the queue and not yet carried out

    // Queues the ends (carried out later by the canceller, in order).
    void Queue(std::vector<CancelItem> items);
    // Runs on the canceller thread, or on the caller's thread once running is false. It must be
    // called without cancelMutex or an owner's mutex, because it calls the device and finishes
    // requests.
    static void CarryOut(const CancelItem& item);
    void RunCanceller();
};

// One open handle: what its requests report back to.
struct SimRequest::Owner {
    std::shared_ptr<SimDeviceIo::State> io;
    std::shared_ptr<SimDevice> device;
    uint64_t id = 0;
    std::string path;
    OpenParams params;

    // Lock order: this mutex, then a request's mutex, then io->mutex. Submit asks Pending() under
    // this one, and a finishing request releases its output under its own.
    std::mutex mutex;  // guards everything below
    std::condition_variable queued;
    // These references keep a request alive while it is unfinished, and each request refers back
    // to this owner. Finished removes the entry and so breaks that cycle.
    std::vector<std::shared_ptr<SimRequest>> pending;
    bool queueAttached = false;
    // Holds finished requests only, oldest first, until WaitCompletion takes them or Close drops
    // them.
    std::deque<std::shared_ptr<SimRequest>> completions;
    bool closed = false;
    bool deviceReleased = false;  // the device was told OnClose (close or unplug)
    uint32_t gone = 0;            // nonzero after unplugging: the error every request gets

    // Records the output of a new request; two pending requests never share memory.
    void Claim(const SimRequest& r) {
        if (r.outputSize_ == 0) return;
        const uintptr_t start = reinterpret_cast<uintptr_t>(r.output_);
        const uintptr_t end = start + r.outputSize_;
        std::lock_guard<std::mutex> lock(io->mutex);
        auto& outputs = io->outputs;
        // Recorded ranges never overlap, so checking the two neighbours is enough. With 100 to 200
        // pending (end excluded), a new 50 to 101 hits the next range, a new 150 to 160 hits the
        // previous one, and a new 200 to 210 is accepted.
        auto next = outputs.lower_bound(start);
        if (next != outputs.end() && next->first < end) {
            SimFault("output of " + Describe(r) + " overlaps the output of pending " + Describe(*next->second.second));
        }
        if (next != outputs.begin() && std::prev(next)->second.first > start) {
            SimFault("output of " + Describe(r) + " overlaps the output of pending " +
                     Describe(*std::prev(next)->second.second));
        }
        outputs.emplace(start, std::make_pair(end, &r));
    }

    uint32_t EndSubmit(SimRequest& r) { return r.EndSubmit(); }

    // A request of this handle finished.
    // Frees the request's output for new requests (a no-op once freed).
    void ReleaseOutput(const SimRequest& r) {
        if (r.outputSize_ == 0) return;
        std::lock_guard<std::mutex> lock(io->mutex);
        auto it = io->outputs.find(reinterpret_cast<uintptr_t>(r.output_));
        // The request is compared as well as the address. FinishLocked has already released the
        // output before Finished does it again, and by then a new request may have claimed the
        // same memory; its record must stay.
        if (it != io->outputs.end() && it->second.second == &r) io->outputs.erase(it);
    }

    void Finished(const std::shared_ptr<SimRequest>& r, bool queueIt) {
        ReleaseOutput(*r);
        std::lock_guard<std::mutex> lock(mutex);
        // A request that finished inside the device's OnSubmit was never added, and the erase then
        // does nothing.
        pending.erase(std::remove(pending.begin(), pending.end(), r), pending.end());
        // Tested under the same mutex that Close and AttachCompletionQueue use, so nothing enters
        // the queue after Close has cleared it. Requests that finish before a queue is attached
        // are not queued later.
        if (queueIt && queueAttached && !closed) {
            completions.push_back(r);
            queued.notify_all();
        }
    }

    void Log(LogEntry::Kind kind, const SimRequest* r, uint32_t result, uint32_t bytes) {
        LogEntry e;
        e.kind = kind;
        e.path = path;
        e.handle = id;
        if (r != nullptr) {
            e.code = r->Code();
            e.input = r->Input();
            e.outputSize = r->OutputSize();
        }
        e.result = result;
        e.bytes = bytes;
        io->log.Add(std::move(e));
    }

    // Ends the given pending requests with error at once (an unplug, or a request that reached a
    // closed handle): the device lets go of each first.
    void EndRequests(const std::vector<std::shared_ptr<SimRequest>>& requests, uint32_t error) {
        for (const auto& r : requests) {
            // OnCancel comes before End: a device that still held the request could complete it
            // after its end, which is a simulation fault.
            device->OnCancel(r);
            // End is false when the device completed the request first; that result stands and no
            // cancel is logged.
            if (r->End(error)) Log(LogEntry::Kind::kCancel, r.get(), error, 0);
        }
    }

    // Asks for the end of the given requests (those not asked already); with tellDevice the device
    // learns of the close once they ended. Returns how many requests were asked.
    size_t AskToEnd(std::shared_ptr<Owner> self, const std::vector<std::shared_ptr<SimRequest>>& requests,
                    bool tellDevice) {
        std::vector<CancelItem> items;
        for (const auto& r : requests) {
            // A request asked for twice, say by Cancel and then Close, gets a single item.
            if (r->MarkCancelRequested()) items.push_back({self, r});
        }
        const size_t asked = items.size();
        // Placed last, so the device hears of the close after the cancels of this batch have been
        // carried out.
        if (tellDevice) items.push_back({self, nullptr});
        if (!items.empty()) io->Queue(std::move(items));
        return asked;
    }
};

void SimDeviceIo::State::Queue(std::vector<CancelItem> items) {
    {
        std::lock_guard<std::mutex> lock(cancelMutex);
        if (running) {
            for (auto& item : items) cancels.push_back(std::move(item));
            cancelChanged.notify_all();
            return;
        }
    }
    // No canceller is left to do the work, so it is done here, outside cancelMutex. The caller
    // must not hold an owner's mutex, which Finished takes.
    for (const CancelItem& item : items) CarryOut(item);
}

void SimDeviceIo::State::CarryOut(const CancelItem& item) {
    SimRequest::Owner& owner = *item.owner;
    if (!item.request) {
        owner.device->OnClose(owner.id);
        return;
    }
    // The device lets go first, then the request ends. If the device completed it in the meantime,
    // End returns false, the completion stands and no cancel is logged.
    owner.device->OnCancel(item.request);
    if (item.request->End(kErrorOperationAborted, true)) {
        owner.Log(LogEntry::Kind::kCancel, item.request.get(), kErrorOperationAborted, 0);
    }
}

void SimDeviceIo::State::RunCanceller() {
    std::unique_lock<std::mutex> lock(cancelMutex);
    for (;;) {
        // While cancels are held, an item passes only against a permit in passing. Stopping wakes
        // the thread too, but it returns only once the queue is empty, so queued requests still
        // get their end.
        cancelChanged.wait(lock, [&] { return stopping || ((!holding || passing > 0) && !cancels.empty()); });
        if (cancels.empty()) {
            if (stopping) return;
            continue;
        }
        if (holding && passing > 0) --passing;
        CancelItem item = std::move(cancels.front());
        cancels.pop_front();
        // Counted while the lock is off, so that WaitCancelsDone does not take an empty queue for
        // finished work.
        ++inProgress;
        // CarryOut runs device code and takes other mutexes; under cancelMutex, a device that
        // closed or cancelled something from there would deadlock.
        lock.unlock();
        CarryOut(item);
        // Drops the references while the lock is off and before the item counts as carried out, so
        // any destructor they set off has run by the time a waiter is told.
        item = CancelItem{};
        lock.lock();
        --inProgress;
        ++carriedOut;
        cancelChanged.notify_all();
    }
}

// ---- SimRequest -----------------------------------------------------------------------------

SimRequest::SimRequest(std::shared_ptr<Owner> owner, uint64_t handle, std::string path, uint32_t code,
                       std::vector<uint8_t> input, uint8_t* output, uint32_t outputSize, uint64_t tag)
    : owner_(std::move(owner)),
      handle_(handle),
      path_(std::move(path)),
      code_(code),
      input_(std::move(input)),
      output_(output),
      outputSize_(outputSize),
      tag_(tag) {}

bool SimRequest::Pending() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_ == State::kPending;
}

bool SimRequest::CancelRequested() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return cancelRequested_;
}

uint32_t SimRequest::UnlimitedWaiters() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return unlimitedWaiters_;
}

// Answers true to the first asker only, and only while the request is pending; that is what limits
// the queue to one item for each request.
bool SimRequest::MarkCancelRequested() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ != State::kPending || cancelRequested_) return false;
    cancelRequested_ = true;
    return true;
}

// The caller holds mutex_. It tells apart a request ended from outside (cancel, close or unplug)
// and one the device completed itself; either way the test process aborts.
void SimRequest::CheckPendingLocked(const char* what) const {
    if (state_ == State::kEnded) {
        SimFault(std::string(what) + " after the request was cancelled or its handle closed: " + Describe(*this));
    }
    if (state_ == State::kCompleted) SimFault(std::string(what) + " after the request completed: " + Describe(*this));
}

void SimRequest::WriteOutput(uint32_t offset, const void* data, uint32_t size) {
    std::unique_lock<std::mutex> lock(mutex_);
    CheckPendingLocked("write into the output");
    // Written as a subtraction so that a large size cannot wrap round. With an output of 16 bytes,
    // offset 12 leaves 4, so size 8 faults; the offset test comes first to keep the subtraction
    // from going below zero.
    if (offset > outputSize_ || size > outputSize_ - offset) {
        SimFault("write beyond the output of " + Describe(*this));
    }
    if (size > 0) std::memcpy(output_ + offset, data, size);
}

// For a device that has already filled the output through WriteOutput; it sets the result and byte
// count without copying anything.
void SimRequest::Finish(uint32_t error, uint32_t bytes) {
    std::unique_lock<std::mutex> lock(mutex_);
    CheckPendingLocked("completion");
    if (bytes > outputSize_) SimFault("byte count beyond the output of " + Describe(*this));
    FinishLocked(lock, State::kCompleted, error, bytes);
}

void SimRequest::Complete(uint32_t error, const std::vector<uint8_t>& data) {
    std::unique_lock<std::mutex> lock(mutex_);
    CheckPendingLocked("completion");
    // A reply too long for the output is not cut: nothing is copied, the byte count is 0, and
    // kErrorInsufficientBuffer replaces the device's own error.
    if (data.size() > outputSize_) {
        FinishLocked(lock, State::kCompleted, kErrorInsufficientBuffer, 0);
        return;
    }
    if (!data.empty()) std::memcpy(output_, data.data(), data.size());
    FinishLocked(lock, State::kCompleted, error, static_cast<uint32_t>(data.size()));
}

bool SimRequest::End(uint32_t error, bool touchOutput) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Losing the race against a completion is normal here, so it returns false where Finish and
    // Complete would fault.
    if (state_ != State::kPending) return false;
    if (touchOutput && outputSize_ > 0) {
        // The output still belongs to the request: a submitter that freed it early is caught here.
        volatile uint8_t* out = output_;
        // Writes the first and last byte back unchanged; volatile keeps the compiler from dropping
        // the accesses. A memory checker, or an unmapped page, then reports a buffer released too
        // early.
        out[0] = out[0];
        out[outputSize_ - 1] = out[outputSize_ - 1];
    }
    FinishLocked(lock, State::kEnded, error, 0);
    return true;
}

// Common end of Finish, Complete and End. It is entered with mutex_ held through lock and returns
// with it released, so callers must not touch guarded fields afterwards.
void SimRequest::FinishLocked(std::unique_lock<std::mutex>& lock, State state, uint32_t error, uint32_t bytes) {
    state_ = state;
    error_ = error;
    bytes_ = bytes;
    // The output is free again before a waiter can learn that the request finished, so that the
    // waiter may hand the same memory to a new request at once.
    owner_->ReleaseOutput(*this);
    // A request that fails before Submit returns is answered by Submit alone, as on Windows: no
    // completion is queued for it.
    const bool queueIt = !(submitting_ && error != kErrorSuccess);
    // A waiter woken here can run before the log entry and the queued completion below exist; a
    // test that reads the log straight after Wait has to allow for that.
    finished_.notify_all();
    // Must come before Finished, which takes the owner's mutex. Submit takes that mutex first and
    // then this one, so keeping this lock could deadlock.
    lock.unlock();
    // Only the device's own completions are logged here; ends are logged as cancels by whoever
    // called End.
    if (state == State::kCompleted) owner_->Log(LogEntry::Kind::kComplete, this, error, bytes);
    owner_->Finished(shared_from_this(), queueIt);
}

uint32_t SimRequest::EndSubmit() {
    std::lock_guard<std::mutex> lock(mutex_);
    // From here on a failure is queued like a success, because Submit can no longer report it.
    submitting_ = false;
    return state_ == State::kPending ? kErrorIoPending : error_;
}

bool SimRequest::Wait(uint32_t timeoutMs) {
    std::unique_lock<std::mutex> lock(mutex_);
    auto done = [&] { return state_ != State::kPending; };
    if (timeoutMs == kInfinite) {
        // Counted under mutex_ so that HeldRequestWaitedForWithoutLimit can see a thread stuck on
        // a held cancel. Waits with a time-out are not counted, as they end by themselves.
        ++unlimitedWaiters_;
        finished_.wait(lock, done);
        --unlimitedWaiters_;
        return true;
    }
    return finished_.wait_for(lock, RealWait(timeoutMs), done);
}

uint32_t SimRequest::Result(uint32_t* bytes) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // *bytes is left untouched while the request is pending.
    if (state_ == State::kPending) return kErrorIoIncomplete;
    if (bytes != nullptr) *bytes = bytes_;
    return error_;
}

// ---- SimDevice defaults ---------------------------------------------------------------------

uint32_t SimDevice::OnOpen(uint64_t, const OpenParams&) { return kErrorSuccess; }

uint32_t SimDevice::OnControl(uint64_t, uint32_t, const std::vector<uint8_t>&, uint32_t, std::vector<uint8_t>*) {
    return kErrorInvalidFunction;
}

// Answers through OnControl and completes before Submit returns, so a device that implements
// OnControl alone serves both kinds of call. One that keeps requests pending overrides this.
void SimDevice::OnSubmit(const std::shared_ptr<SimRequest>& request) {
    std::vector<uint8_t> reply;
    const uint32_t error = OnControl(request->Handle(), request->Code(), request->Input(), request->OutputSize(), &reply);
    request->Complete(error, reply);
}

// Enough for devices that keep no requests. A device that does must drop the request here, since
// completing it after its end is a fault.
void SimDevice::OnCancel(const std::shared_ptr<SimRequest>&) {}

void SimDevice::OnClose(uint64_t) {}

// ---- ScriptedDevice -------------------------------------------------------------------------

void ScriptedDevice::On(uint32_t code, Handler handler) {
    std::lock_guard<std::mutex> lock(mutex_);
    handlers_[code] = std::move(handler);
}

void ScriptedDevice::Reply(uint32_t code, std::vector<uint8_t> reply, uint32_t error) {
    // The same reply goes out on each call, whatever the input. If it is longer than the caller's
    // output, Control and Complete turn the call into kErrorInsufficientBuffer.
    On(code, [reply = std::move(reply), error](const std::vector<uint8_t>&, uint32_t, std::vector<uint8_t>* out) {
        *out = reply;
        return error;
    });
}

void ScriptedDevice::RefuseOpen(uint32_t error) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Lasts until it is set again; kErrorSuccess lets opens through.
    openError_ = error;
}

void ScriptedDevice::Hold(uint32_t code) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Creating the empty list is the whole effect: a code with an entry in held_ has its submitted
    // requests kept. Control calls do not look here and are answered as before.
    held_[code];
}

size_t ScriptedDevice::HeldCount(uint32_t code) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = held_.find(code);
    return it == held_.end() ? 0 : it->second.size();
}

std::shared_ptr<SimRequest> ScriptedDevice::OldestHeld(uint32_t code) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = held_.find(code);
    // The request stays in the list, so a later CompleteHeld still completes it.
    return it == held_.end() || it->second.empty() ? nullptr : it->second.front();
}

bool ScriptedDevice::CompleteHeld(uint32_t code, uint32_t error, const std::vector<uint8_t>& data) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = held_.find(code);
    if (it == held_.end() || it->second.empty()) return false;
    std::shared_ptr<SimRequest> r = it->second.front();
    it->second.erase(it->second.begin());
    // Completed with mutex_ held on purpose. A cancel has to get through OnCancel, which needs
    // this mutex, before it ends the request, so a request found in the list cannot be ended in
    // between. The emptied list stays, and the code remains held.
    r->Complete(error, data);
    return true;
}

OpenParams ScriptedDevice::LastOpen() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lastOpen_;
}

uint32_t ScriptedDevice::OnOpen(uint64_t, const OpenParams& params) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A refused open leaves lastOpen_ as the last successful open set it.
    if (openError_ != kErrorSuccess) return openError_;
    lastOpen_ = params;
    return kErrorSuccess;
}

uint32_t ScriptedDevice::OnControl(uint64_t, uint32_t code, const std::vector<uint8_t>& input, uint32_t outputSize,
                                   std::vector<uint8_t>* reply) {
    Handler handler;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = handlers_.find(code);
        if (it == handlers_.end()) return kErrorInvalidFunction;
        // Copied out so that the handler runs without mutex_ and may itself call On, Hold or
        // CompleteHeld on this device.
        handler = it->second;
    }
    return handler(input, outputSize, reply);
}

void ScriptedDevice::OnSubmit(const std::shared_ptr<SimRequest>& request) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = held_.find(request->Code());
        if (it != held_.end()) {
            // Submit then finds the request pending and answers kErrorIoPending; the request stays
            // here until CompleteHeld or OnCancel removes it.
            it->second.push_back(request);
            return;
        }
    }
    SimDevice::OnSubmit(request);
}

void ScriptedDevice::OnCancel(const std::shared_ptr<SimRequest>& request) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = held_.find(request->Code());
    if (it == held_.end()) return;
    auto& list = it->second;
    list.erase(std::remove(list.begin(), list.end(), request), list.end());
}

// ---- Handles --------------------------------------------------------------------------------

namespace {

// What a submitter holds of its request: the last of its references must not go before the
// request has finished.
struct SubmitterView {
    std::shared_ptr<SimRequest> request;
    ~SubmitterView() {
        if (request->Pending()) {
            SimFault("the submitter let go of " + Describe(*request) +
                     " before it finished: nothing can wait for it any more, and the device may still write "
                     "into its buffers");
        }
    }
};

std::shared_ptr<IoRequest> ViewOf(const std::shared_ptr<SimRequest>& r) {
    auto view = std::make_shared<SubmitterView>();
    view->request = r;
    // An aliasing pointer: it points at the request but owns the SubmitterView. When the
    // submitter's last copy goes, the view's destructor runs its check, even though the device or
    // the owner still holds the request itself.
    return std::shared_ptr<IoRequest>(view, r.get());
}

class SimHandle final : public DeviceHandle {
public:
    explicit SimHandle(std::shared_ptr<SimRequest::Owner> owner) : owner_(std::move(owner)) {}
    ~SimHandle() override { Close(); }

    const std::string& Path() const override { return owner_->path; }

    uint32_t Control(uint32_t code, const void* in, uint32_t inSize, void* out, uint32_t outSize,
                     uint32_t* returned) override {
        if (returned != nullptr) *returned = 0;
        if ((in == nullptr && inSize > 0) || (out == nullptr && outSize > 0)) return Fail(kErrorInvalidParameter);
        std::vector<uint8_t> input(static_cast<const uint8_t*>(in), static_cast<const uint8_t*>(in) + inSize);
        uint32_t error = Usable();
        uint32_t bytes = 0;
        if (error == kErrorSuccess) {
            std::vector<uint8_t> reply;
            error = owner_->device->OnControl(owner_->id, code, input, outSize, &reply);
            // An oversized reply copies nothing and reports 0 bytes. A reply that fits is copied
            // even when the device also returns an error.
            if (reply.size() > outSize) {
                error = kErrorInsufficientBuffer;
            } else {
                if (!reply.empty()) std::memcpy(out, reply.data(), reply.size());
                bytes = static_cast<uint32_t>(reply.size());
            }
        }
        // Calls refused for a closed or unplugged handle are logged too; those with bad pointers
        // returned earlier and are not.
        LogEntry e;
        e.kind = LogEntry::Kind::kControl;
        e.path = owner_->path;
        e.handle = owner_->id;
        e.code = code;
        e.input = std::move(input);
        e.outputSize = outSize;
        e.result = error;
        e.bytes = bytes;
        owner_->io->log.Add(std::move(e));
        if (returned != nullptr) *returned = bytes;
        return error == kErrorSuccess ? error : Fail(error);
    }

    uint32_t Submit(uint32_t code, const void* in, uint32_t inSize, void* out, uint32_t outSize, uint64_t tag,
                    std::shared_ptr<IoRequest>* request) override {
        if (request != nullptr) request->reset();
        if (request == nullptr || (in == nullptr && inSize > 0) || (out == nullptr && outSize > 0)) {
            return Fail(kErrorInvalidParameter);
        }
        std::vector<uint8_t> input(static_cast<const uint8_t*>(in), static_cast<const uint8_t*>(in) + inSize);
        auto r = std::make_shared<SimRequest>(owner_, owner_->id, owner_->path, code, std::move(input),
                                              static_cast<uint8_t*>(out), outSize, tag);
        // Only handles opened as overlapped take Submit; others get kErrorInvalidParameter, which
        // is logged as well.
        uint32_t error = owner_->params.overlapped ? Usable() : kErrorInvalidParameter;
        owner_->Log(LogEntry::Kind::kSubmit, r.get(), error, 0);
        if (error != kErrorSuccess) return Fail(error);

        // Must precede OnSubmit, since the device may finish the request in there and its output
        // has to be on record to be released.
        owner_->Claim(*r);
        owner_->device->OnSubmit(r);
        // Still pending: it joins the handle's pending requests, unless the handle was closed or
        // unplugged while the device took the request; then it ends here.
        uint32_t endError = kErrorSuccess;
        {
            std::lock_guard<std::mutex> lock(owner_->mutex);
            // Checked and added under the owner's mutex. If the request finishes just after the
            // check, Finished waits for this mutex and then removes it; if it finished before, it
            // is never added. Either way no finished request stays in pending.
            if (r->Pending()) {
                if (owner_->closed) endError = kErrorOperationAborted;
                else if (owner_->gone != 0) endError = owner_->gone;
                else owner_->pending.push_back(r);
            }
        }
        if (endError != kErrorSuccess) owner_->EndRequests({r}, endError);
        const uint32_t result = owner_->EndSubmit(*r);
        // A failure during submission is reported here alone: *request stays null and no
        // completion was queued.
        if (result != kErrorSuccess && result != kErrorIoPending) return Fail(result);
        *request = ViewOf(r);
        if (result == kErrorIoPending) SetLastError(kErrorIoPending);
        return result;
    }

    uint32_t Cancel(const IoRequest& request) override {
        std::shared_ptr<SimRequest> found;
        {
            std::lock_guard<std::mutex> lock(owner_->mutex);
            for (const auto& r : owner_->pending) {
                // Matched by address, which works because the pointer Submit handed out points at
                // the request itself, not at the view.
                if (static_cast<const IoRequest*>(r.get()) == &request) found = r;
            }
        }
        if (!found || !found->Pending()) return Fail(kErrorNotFound);
        // Only asks: the request may still be pending on return, so the submitter has to wait for
        // it before letting go. Asking again for a request already asked also succeeds.
        owner_->AskToEnd(owner_, {found}, false);
        return kErrorSuccess;
    }

    uint32_t CancelAll() override {
        std::vector<std::shared_ptr<SimRequest>> all;
        {
            std::lock_guard<std::mutex> lock(owner_->mutex);
            // Copied because ending requests removes them from pending, and because AskToEnd must
            // run without this mutex.
            all = owner_->pending;
        }
        if (all.empty()) return Fail(kErrorNotFound);
        owner_->AskToEnd(owner_, all, false);
        return kErrorSuccess;
    }

    uint32_t AttachCompletionQueue() override {
        std::lock_guard<std::mutex> lock(owner_->mutex);
        if (owner_->closed) return Fail(kErrorInvalidHandle);
        owner_->queueAttached = true;
        return kErrorSuccess;
    }

    uint32_t WaitCompletion(uint32_t timeoutMs, std::shared_ptr<IoRequest>* request) override {
        if (request != nullptr) request->reset();
        std::unique_lock<std::mutex> lock(owner_->mutex);
        if (owner_->closed || !owner_->queueAttached) return Fail(kErrorInvalidHandle);
        auto ready = [&] { return owner_->closed || !owner_->completions.empty(); };
        if (timeoutMs == kInfinite) {
            owner_->queued.wait(lock, ready);
        } else if (!owner_->queued.wait_for(lock, RealWait(timeoutMs), ready)) {
            return Fail(kErrorWaitTimeout);
        }
        // Tested before the queue is read, because Close wakes waiters and empties the queue.
        if (owner_->closed) return Fail(kErrorInvalidHandle);
        std::shared_ptr<SimRequest> r = owner_->completions.front();
        owner_->completions.pop_front();
        // Handed out without a SubmitterView, as a queued request has already finished.
        if (request != nullptr) *request = r;
        return kErrorSuccess;
    }

    void Close() override {
        std::vector<std::shared_ptr<SimRequest>> all;
        bool tellDevice = false;
        {
            std::lock_guard<std::mutex> lock(owner_->mutex);
            // A second Close does nothing, so the destructor may follow an explicit Close.
            if (owner_->closed) return;
            owner_->closed = true;
            all = owner_->pending;
            // deviceReleased is shared with Unregister: whichever of the two comes first tells the
            // device, so OnClose comes once for a handle.
            tellDevice = !owner_->deviceReleased;
            owner_->deviceReleased = true;
            owner_->completions.clear();
            owner_->queued.notify_all();
        }
        // Close does not wait for the pending requests to end; their submitters must keep the
        // buffers until each has finished.
        owner_->AskToEnd(owner_, all, tellDevice);
        {
            std::lock_guard<std::mutex> lock(owner_->io->mutex);
            owner_->io->handles.erase(owner_->id);
        }
        owner_->Log(LogEntry::Kind::kClose, nullptr, kErrorSuccess, 0);
    }

private:
    uint32_t Usable() {
        std::lock_guard<std::mutex> lock(owner_->mutex);
        if (owner_->closed) return kErrorInvalidHandle;
        // Zero, which is success, until an unplug stores its error.
        return owner_->gone;
    }

    std::shared_ptr<SimRequest::Owner> owner_;
};

}  // namespace

// ---- SimDeviceIo ----------------------------------------------------------------------------

SimDeviceIo::SimDeviceIo(RequestLog& log) : state_(std::make_shared<State>(log)) {
    // Set before the thread starts, so that cancels queued early wait for it instead of being
    // carried out on the caller's thread.
    state_->running = true;
    canceller_ = std::thread([state = state_] { state->RunCanceller(); });
}

SimDeviceIo::~SimDeviceIo() {
    {
        std::lock_guard<std::mutex> lock(state_->cancelMutex);
        state_->stopping = true;
        // A hold still in force is lifted so that the queue drains; otherwise held requests would
        // block the canceller and the join below.
        state_->holding = false;
        state_->cancelChanged.notify_all();
    }
    canceller_.join();
    std::lock_guard<std::mutex> lock(state_->cancelMutex);
    state_->running = false;
}

void SimDeviceIo::HoldCancels() {
    std::lock_guard<std::mutex> lock(state_->cancelMutex);
    state_->holding = true;
    // Clears permits left over from an earlier release, which would let new cancels slip through
    // this hold.
    state_->passing = 0;
}

void SimDeviceIo::ReleaseCancels() {
    std::lock_guard<std::mutex> lock(state_->cancelMutex);
    state_->holding = false;
    state_->passing = 0;
    state_->cancelChanged.notify_all();
}

void SimDeviceIo::ReleaseCancels(size_t count) {
    std::unique_lock<std::mutex> lock(state_->cancelMutex);
    // Grants no more permits than there are queued items without one, so none are left for later
    // cancels. With 5 queued, 2 already permitted and a count of 10, it lets 3 more through.
    const size_t let = std::min(count, state_->cancels.size() - std::min(state_->passing, state_->cancels.size()));
    // With 4 carried out, 1 in progress, 2 permitted and 3 added, the target is 10. Work already
    // under way is counted in, so the wait covers the newly released items too.
    const uint64_t target = state_->carriedOut + state_->inProgress + state_->passing + let;
    state_->passing += let;
    state_->cancelChanged.notify_all();
    // The canceller has to make this progress, so the call must not come from a device's OnCancel
    // or OnClose on that thread. Lifting the hold also ends the wait.
    state_->cancelChanged.wait(lock, [&] { return state_->carriedOut >= target || !state_->holding; });
}

bool SimDeviceIo::WaitHeldCancels(size_t count, uint32_t timeoutMs) const {
    std::unique_lock<std::mutex> lock(state_->cancelMutex);
    // Real milliseconds, not the current clock's. Close notices count as items beside the cancels,
    // so closing a handle with one pending request can queue two.
    return state_->cancelChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                          [&] { return state_->cancels.size() >= count; });
}

bool SimDeviceIo::HeldRequestWaitedForWithoutLimit() const {
    std::lock_guard<std::mutex> lock(state_->cancelMutex);
    for (const CancelItem& item : state_->cancels) {
        // Close notices carry no request and are passed over.
        if (item.request && item.request->UnlimitedWaiters() > 0) return true;
    }
    return false;
}

bool SimDeviceIo::WaitCancelsDone(uint32_t timeoutMs) const {
    std::unique_lock<std::mutex> lock(state_->cancelMutex);
    return state_->cancelChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        // Both tests are needed: the last item leaves the queue before it has been carried out.
        // Under a hold with items queued, this runs into its time-out.
        return state_->cancels.empty() && state_->inProgress == 0;
    });
}

void SimDeviceIo::Register(const std::string& path, std::shared_ptr<SimDevice> device) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // Replaces a device already at the path for later opens; handles opened before keep the device
    // they were opened on.
    state_->devices[boost::algorithm::to_lower_copy(path)] = std::move(device);
}

void SimDeviceIo::Unregister(const std::string& path, uint32_t error) {
    const std::string key = boost::algorithm::to_lower_copy(path);
    std::shared_ptr<SimDevice> device;
    std::vector<std::shared_ptr<SimRequest::Owner>> owners;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        auto it = state_->devices.find(key);
        if (it == state_->devices.end()) return;
        device = it->second;
        state_->devices.erase(it);
        for (auto& [id, weak] : state_->handles) {
            auto owner = weak.lock();
            // Compared by device, not by path, so handles that reached the same device through
            // another registered path are unplugged too.
            if (owner && owner->device == device) owners.push_back(owner);
        }
    }
    // Runs after io->mutex has been released, because finishing a request takes that mutex to free
    // its output. The collected pointers keep the owners alive meanwhile.
    for (auto& owner : owners) {
        std::vector<std::shared_ptr<SimRequest>> all;
        bool tellDevice = false;
        {
            std::lock_guard<std::mutex> lock(owner->mutex);
            // Set under the mutex under which pending is copied: a request being submitted is
            // either in the copy or sees gone and ends itself in Submit.
            owner->gone = error;
            all = owner->pending;
            tellDevice = !owner->deviceReleased;
            owner->deviceReleased = true;
        }
        // Done at once on this thread, past the cancel queue, so HoldCancels does not delay an
        // unplug.
        owner->EndRequests(all, error);
        if (tellDevice) device->OnClose(owner->id);
    }
}

size_t SimDeviceIo::OpenHandles() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    size_t n = 0;
    for (auto& [id, weak] : state_->handles) n += weak.expired() ? 0 : 1;
    return n;
}

uint32_t SimDeviceIo::Open(const std::string& path, const OpenParams& params, std::unique_ptr<DeviceHandle>* handle) {
    if (handle != nullptr) handle->reset();
    auto owner = std::make_shared<SimRequest::Owner>();
    owner->io = state_;
    owner->path = path;
    owner->params = params;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        // Failed opens use up a number too, so each attempt has its own handle number in the log.
        owner->id = state_->nextHandle++;
        auto it = state_->devices.find(boost::algorithm::to_lower_copy(path));
        if (it != state_->devices.end()) owner->device = it->second;
    }
    uint32_t error = kErrorFileNotFound;
    if (handle == nullptr) error = kErrorInvalidParameter;
    else if (owner->device) error = owner->device->OnOpen(owner->id, params);
    LogEntry e;
    e.kind = LogEntry::Kind::kOpen;
    e.path = path;
    e.handle = owner->id;
    // For an open, the code field carries the requested access.
    e.code = params.access;
    e.result = error;
    state_->log.Add(std::move(e));
    if (error != kErrorSuccess) return Fail(error);
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->handles[owner->id] = owner;
    }
    *handle = std::make_unique<SimHandle>(owner);
    return kErrorSuccess;
}

}  // namespace tess::platform::sim
