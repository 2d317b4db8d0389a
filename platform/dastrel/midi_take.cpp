// The MIDI take: raw input bytes become a monophonic line (rules in
// dastrel.h).  FeedTake runs on the MIDI input thread: it works on a fixed
// static store and atomics only, so it never allocates or locks.  A reader
// on another thread copies a consistent snapshot by a sequence counter: each
// FeedTake call changes the line (count, open note, latest tick) while the
// counter is odd, and a reader retries until it has read all three between
// two equal even values.  The reader waits (spins, then yields, then sleeps)
// but never gives up with a torn copy; the feeder never waits for it.
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

#include "dastrel.h"
#include "melody.h"

namespace dastrel {
namespace {

constexpr int64_t kMaxTick = int64_t(1) << 40;
constexpr int64_t kHeldMinimum = kTicksPerQuarter;  // a note held at the end lasts a beat at least

struct TakeNote {
    int64_t on, off;
    uint8_t key;
};

// Open note packed into one word: bit 63 set when a note sounds, bits 56..59
// its channel, 48..55 its key, 0..47 its start tick.
constexpr uint64_t kOpenFlag = uint64_t(1) << 63;
uint64_t PackOpen(int ch, int key, int64_t tick) {
    return kOpenFlag | (uint64_t(ch) << 56) | (uint64_t(key) << 48) | uint64_t(tick);
}
int OpenChannel(uint64_t v) { return int((v >> 56) & 0x0F); }
int OpenKey(uint64_t v) { return int((v >> 48) & 0xFF); }
int64_t OpenTick(uint64_t v) { return int64_t(v & ((uint64_t(1) << 48) - 1)); }

struct Take {
    std::atomic<bool> active{false};
    std::atomic<uint32_t> sequence{0};
    std::atomic<uint32_t> count{0};
    std::atomic<uint64_t> open{0};
    std::atomic<int64_t> latest{0};
    std::atomic<uint32_t> dropped{0};
    double ticks_per_second = 0;
    // Parser state of the byte stream, only touched by the feeder.
    uint8_t running = 0;
    uint8_t data[2] = {0, 0};
    int have = 0;
    bool in_sysex = false;
    TakeNote notes[DS_TAKE_CAPACITY];
};

Take g_take;

int64_t TimeToTick(double time) {
    const int64_t latest = g_take.latest.load(std::memory_order_relaxed);
    if (!std::isfinite(time)) return latest;
    double t = time * g_take.ticks_per_second;
    if (t < 0) t = 0;
    if (t > double(kMaxTick)) t = double(kMaxTick);
    const int64_t tick = std::llround(t);
    return tick < latest ? latest : tick;
}

// Appends a finished note; false when the store is full.
bool Store(int key, int64_t on, int64_t off) {
    if (off <= on) return true;  // nothing to keep
    const uint32_t n = g_take.count.load(std::memory_order_relaxed);
    if (n >= DS_TAKE_CAPACITY) {
        g_take.dropped.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    g_take.notes[n] = {on, off, uint8_t(key)};
    g_take.count.store(n + 1, std::memory_order_release);
    return true;
}

// The feeder's changes of the line happen between two increments of the
// sequence.  The release fence keeps the changes after the odd value for a
// reader that sees any of them; the feeder is the only writer, so a plain
// load and store suffice.
struct Change {
    Change() {
        g_take.sequence.store(g_take.sequence.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
    }
    ~Change() {
        g_take.sequence.store(g_take.sequence.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    }
    Change(const Change&) = delete;
    Change& operator=(const Change&) = delete;
};

// The reader's wait while the feeder is inside a change: a change takes
// nanoseconds unless the feeder was preempted, and then only giving up the
// processor lets it finish.
void WaitForFeeder(unsigned attempt) {
    if (attempt < 64) return;
    if (attempt < 1024)
        std::this_thread::yield();
    else
        std::this_thread::sleep_for(std::chrono::microseconds(50));
}

bool NoteOn(int ch, int key, int64_t tick) {
    if (key == 0) return true;  // key 0 cannot be told from a rest
    const uint64_t open = g_take.open.load(std::memory_order_relaxed);
    bool ok = true;
    if (open & kOpenFlag) {
        const int64_t start = OpenTick(open);
        if (start == tick && OpenKey(open) > key) return true;  // chord: the higher key stays
        ok = Store(OpenKey(open), start, tick);
    }
    g_take.open.store(PackOpen(ch, key, tick), std::memory_order_release);
    return ok;
}

bool NoteOff(int ch, int key, int64_t tick) {
    const uint64_t open = g_take.open.load(std::memory_order_relaxed);
    if (!(open & kOpenFlag) || OpenKey(open) != key || OpenChannel(open) != ch) return true;
    const bool ok = Store(key, OpenTick(open), tick);
    g_take.open.store(0, std::memory_order_release);
    return ok;
}

}  // namespace

void BeginTake(int tempo) {
    g_take.active.store(false, std::memory_order_release);
    g_take.count.store(0, std::memory_order_relaxed);
    g_take.open.store(0, std::memory_order_relaxed);
    g_take.latest.store(0, std::memory_order_relaxed);
    g_take.dropped.store(0, std::memory_order_relaxed);
    g_take.ticks_per_second = tempo * double(kTicksPerQuarter) / 60.0;
    g_take.running = 0;
    g_take.have = 0;
    g_take.in_sysex = false;
    g_take.active.store(true, std::memory_order_release);
}

bool TakeActive() { return g_take.active.load(std::memory_order_acquire); }

int FeedTake(const uint8_t* bytes, size_t length, double time) {
    const int64_t tick = TimeToTick(time);
    // One change for the whole call: a snapshot sees the take between two
    // calls, the latest tick included.
    Change change;
    g_take.latest.store(tick, std::memory_order_relaxed);
    bool ok = true;
    for (size_t i = 0; i < length; ++i) {
        const uint8_t b = bytes[i];
        if (b >= 0xF8) continue;  // real-time bytes may come anywhere
        if (b == 0xF0) {
            g_take.in_sysex = true;
            g_take.running = 0;
            continue;
        }
        if (b == 0xF7) {
            g_take.in_sysex = false;
            continue;
        }
        if (b & 0x80) {
            g_take.in_sysex = false;
            g_take.have = 0;
            // System common messages end running status; their data bytes are then ignored.
            g_take.running = b < 0xF0 ? b : 0;
            continue;
        }
        if (g_take.in_sysex || !g_take.running) continue;
        g_take.data[g_take.have++] = b;
        const int type = g_take.running & 0xF0;
        const int need = (type == 0xC0 || type == 0xD0) ? 1 : 2;
        if (g_take.have < need) continue;
        g_take.have = 0;
        const int ch = g_take.running & 0x0F;
        if (type == 0x90 && g_take.data[1] > 0)
            ok = NoteOn(ch, g_take.data[0], tick) && ok;
        else if (type == 0x80 || type == 0x90)
            ok = NoteOff(ch, g_take.data[0], tick) && ok;
    }
    return ok ? 0 : DS_ERROR_CAPACITY;
}

void SnapshotTake(Melody& out) {
    out.notes.clear();
    out.end_tick = 0;
    if (!TakeActive()) return;
    uint32_t count = 0;
    uint64_t open = 0;
    int64_t latest = 0;
    for (unsigned attempt = 0;; ++attempt) {
        const uint32_t s1 = g_take.sequence.load(std::memory_order_acquire);
        if (!(s1 & 1)) {
            // Acquire on the count: the notes below it were stored before it.
            count = g_take.count.load(std::memory_order_acquire);
            open = g_take.open.load(std::memory_order_relaxed);
            latest = g_take.latest.load(std::memory_order_relaxed);
            std::atomic_thread_fence(std::memory_order_acquire);
            if (g_take.sequence.load(std::memory_order_relaxed) == s1) break;
        }
        WaitForFeeder(attempt);
    }
    out.notes.reserve(count + 1);
    for (uint32_t i = 0; i < count; ++i) {
        const TakeNote& n = g_take.notes[i];
        out.notes.push_back({n.on, n.off, n.key});
    }
    if (open & kOpenFlag) {
        const int64_t start = OpenTick(open);
        int64_t end = latest > start ? latest : start;
        if (end - start < kHeldMinimum) end = start + kHeldMinimum;
        out.notes.push_back({start, end, uint8_t(OpenKey(open))});
    }
    out.end_tick = out.notes.empty() ? 0 : out.notes.back().end;
}

}  // namespace dastrel
