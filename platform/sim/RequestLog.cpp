// The request log of the simulated backend.
#include "platform/sim/SimPlatform.h"

namespace tess::platform::sim {

// Keeps the simulation's log entries in the order they were added, under one mutex, and hands out
// copies, so a test can read while device threads go on logging.
void RequestLog::Add(LogEntry entry) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back(std::move(entry));
}

std::vector<LogEntry> RequestLog::Entries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
}

// Without a code, entries of the kind match whatever their code.
std::vector<LogEntry> RequestLog::Find(LogEntry::Kind kind, std::optional<uint32_t> code) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<LogEntry> found;
    for (const LogEntry& e : entries_) {
        if (e.kind == kind && (!code || e.code == *code)) found.push_back(e);
    }
    return found;
}

void RequestLog::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.clear();
}

}  // namespace tess::platform::sim
