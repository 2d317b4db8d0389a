#include "core/logging.h"

#include "core/module_state.h"

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace {

// Formats the stamp of `when` and then `text` into `line` (kLogBufferSize).
void StampedLine(std::time_t when, char* line, const char* format, va_list args) {
    std::tm now{};
    kp_localtime(static_cast<int64_t>(when), &now);
    size_t stamp = std::strftime(line, kLogBufferSize, "[%Y-%m-%d %H:%M:%S]", &now);
    int wanted = std::vsnprintf(line + stamp, kLogBufferSize - stamp, format, args);
    if (wanted >= 0 && static_cast<size_t>(wanted) >= kLogBufferSize - stamp) {
        // Cut: keep the line end so the next line still starts on its own.
        line[kLogBufferSize - 2] = '\n';
        line[kLogBufferSize - 1] = 0;
    }
}

void WriteStamped(std::time_t when, const char* format, ...) __attribute__((format(printf, 2, 3)));
void WriteStamped(std::time_t when, const char* format, ...) {
    char line[kLogBufferSize];
    va_list args;
    va_start(args, format);
    StampedLine(when, line, format, args);
    va_end(args);
    OutputDebugStringA(line);
}

// A bounded multi-producer queue (a sequence number per slot): producers
// claim a slot with one compare-exchange and publish it with a release store;
// the host side drains it under its own lock.  The real-time lines are short
// status lines, so a slot holds 256 bytes of text.
constexpr size_t kRealtimeSlots = 64;
constexpr size_t kRealtimeText = 256;
struct RealtimeSlot {
    std::atomic<uint64_t> sequence{0};
    std::time_t when = 0;
    char text[kRealtimeText] = {};
};
struct RealtimeQueue {
    RealtimeSlot slots[kRealtimeSlots];
    std::atomic<uint64_t> tail{0};  // next slot to claim
    uint64_t head = 0;              // next slot to drain (under drainLock)
    std::atomic<uint32_t> dropped{0};
    std::mutex drainLock;
    RealtimeQueue() {
        for (size_t i = 0; i < kRealtimeSlots; ++i) slots[i].sequence.store(i, std::memory_order_relaxed);
    }
};
RealtimeQueue gRealtimeLog;

}  // namespace

int LogLineRealtime(const char* format, ...) {
    RealtimeQueue& q = gRealtimeLog;
    uint64_t at = q.tail.load(std::memory_order_relaxed);
    RealtimeSlot* slot = nullptr;
    for (;;) {
        slot = &q.slots[at % kRealtimeSlots];
        const uint64_t sequence = slot->sequence.load(std::memory_order_acquire);
        if (sequence == at) {
            if (q.tail.compare_exchange_weak(at, at + 1, std::memory_order_relaxed)) break;
        } else if (sequence < at) {
            q.dropped.fetch_add(1, std::memory_order_relaxed);  // full: the host has not drained yet
            return 0;
        } else {
            at = q.tail.load(std::memory_order_relaxed);
        }
    }
    slot->when = std::time(nullptr);
    va_list args;
    va_start(args, format);
    int wanted = std::vsnprintf(slot->text, kRealtimeText, format, args);
    va_end(args);
    if (wanted >= 0 && static_cast<size_t>(wanted) >= kRealtimeText) slot->text[kRealtimeText - 2] = '\n';
    slot->sequence.store(at + 1, std::memory_order_release);
    return 1;
}

void FlushRealtimeLog() {
    RealtimeQueue& q = gRealtimeLog;
    std::lock_guard<std::mutex> hold(q.drainLock);
    for (;;) {
        RealtimeSlot& slot = q.slots[q.head % kRealtimeSlots];
        if (slot.sequence.load(std::memory_order_acquire) != q.head + 1) break;  // empty, or still being written
        WriteStamped(slot.when, "%s", slot.text);
        slot.sequence.store(q.head + kRealtimeSlots, std::memory_order_release);
        ++q.head;
    }
    if (uint32_t dropped = q.dropped.exchange(0, std::memory_order_relaxed))
        WriteStamped(std::time(nullptr), "Log: %u lines of real-time threads dropped (queue full)\n", dropped);
}

int LogLine(const char* format, ...) {
    FlushRealtimeLog();  // what the real-time threads logged before comes first
    // One line in a fixed buffer: the stamp, then the message cut to what fits.
    char line[kLogBufferSize];
    va_list args;
    va_start(args, format);
    StampedLine(std::time(nullptr), line, format, args);
    va_end(args);
    OutputDebugStringA(line);
    return 1;
}
