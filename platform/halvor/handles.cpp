// The core lock and the one handle table that every kind of object shares.
#include "core.h"

#include <atomic>
#include <condition_variable>
#include <utility>

namespace halvor {
namespace {

// A recursive lock whose depth can be handed back and taken again, so that a
// thread can wait for another thread while it is inside a render.  Whoever
// holds it is g_owner, taken with one compare-exchange from "nobody".
//
// Host threads queue for it in the order they asked (a ticket each, under
// g_mutex), so that a thread that takes it again and again, such as a worker
// reading frames in a loop, can never starve another.  The host whose ticket
// is served takes g_owner when it is free.
//
// Real-time threads (marked with halvor_realtime_thread: the device
// callbacks of the endpoint and multichannel drivers) never wait and never
// touch g_mutex: TryLockRealtime takes g_owner only when it is free at that
// instant, and their release is a store.  When it fails they raise
// g_realtime_wants and count a miss; every turn they get clears the misses
// and advances g_realtime_turns.  One miss is chance (a host was inside for
// a moment); kStarvedMisses in a row mean a looping host keeps the device
// out, and only then does a host entering the core afresh stand back,
// polling, until a real-time thread has had its turn (the count moved) or
// kRealtimeTurn has passed.  A stand-back that ran out clears the misses, so
// a device that stopped asking costs the hosts one stand-back, not one per
// call.  A looping host (an export) thus pays only while a device really is
// kept from its mix, and then only until the device's turn.
//
// A thread taking back the levels it gave up (Relock: the null output's
// update thread between its blocks and sleeps, a joiner) does not stand
// back: it is a render resuming, and its blocks must not wait for a device's
// next period.  A host waiting for a real-time holder polls, since the
// holder never signals.
//
// The holder takes it again, and gives back all but its last level, with no
// lock at all: only the holder changes g_depth while it is 1 or more, and
// only the holder ever writes its own id into g_owner, so no other thread's
// view of either changes.
std::mutex g_mutex;
std::condition_variable g_free;
std::atomic<std::thread::id> g_owner;
std::atomic<int> g_depth{0};
std::atomic<bool> g_realtime_wants{false};
std::atomic<int> g_realtime_misses{0};      // failed tries since a real-time thread's last turn
std::atomic<uint64_t> g_realtime_turns{0};  // turns real-time threads have had
uint64_t g_next_ticket = 0;  // the ticket the next waiter draws (under g_mutex)
uint64_t g_serving = 0;      // the ticket whose holder may take the lock (under g_mutex)
thread_local bool t_realtime_thread = false;
thread_local bool t_held_as_realtime = false;  // this thread's hold came from TryLockRealtime
thread_local bool t_refused = false;           // this thread's last TryLockRealtime found the lock taken
constexpr auto kRealtimePoll = std::chrono::microseconds(50);
constexpr auto kRealtimeTurn = std::chrono::milliseconds(2);
constexpr int kStarvedMisses = 2;

constexpr DWORD kSlots = 65536;  // slot 0 is never used, so no handle is 0
struct Slot {
    Kind kind = Kind::None;
    uint16_t generation = 1;
    void* object = nullptr;
    DWORD next_free = 0;
};
Slot g_slots[kSlots];
DWORD g_free_head = 0, g_free_tail = 0;  // FIFO of released slots
DWORD g_unused = 1;                       // slots never handed out start here

bool HeldByMe() { return g_owner.load() == std::this_thread::get_id() && g_depth.load() > 0; }

bool TakeOwner() {
    std::thread::id nobody;
    return g_owner.compare_exchange_strong(nobody, std::this_thread::get_id());
}

// The last level goes: the owner is cleared; a host's release serves the
// next ticket (with g_mutex held by the caller).
void ReleaseOwner() {
    g_depth = 0;
    g_owner = std::thread::id();
}

void TakeAsHost(bool standBack) {
    std::unique_lock<std::mutex> lock(g_mutex);
    const uint64_t ticket = g_next_ticket++;
    g_free.wait(lock, [ticket] { return g_serving == ticket; });
    // Our turn among the hosts: a real-time thread may hold the lock, or be
    // starved of it; neither will signal, so poll.
    if (standBack && g_realtime_misses.load() >= kStarvedMisses) {
        const uint64_t turns = g_realtime_turns.load();
        const auto since = std::chrono::steady_clock::now();
        while (g_realtime_turns.load() == turns) {
            if (std::chrono::steady_clock::now() - since >= kRealtimeTurn) {
                g_realtime_misses = 0;  // it did not come back in time: the next stand-back waits for new misses
                break;
            }
            g_free.wait_for(lock, kRealtimePoll);
        }
    }
    while (!TakeOwner()) g_free.wait_for(lock, kRealtimePoll);
    g_depth = 1;
}

}  // namespace

void Lock() {
    if (HeldByMe()) {
        ++g_depth;
        return;
    }
    TakeAsHost(true);
}

bool TryLockRealtime() {
    if (HeldByMe()) {
        ++g_depth;
        return true;
    }
    if (!TakeOwner()) {
        g_realtime_wants = true;
        g_realtime_misses.fetch_add(1);
        t_refused = true;
        return false;
    }
    g_realtime_wants = false;
    g_realtime_misses = 0;
    g_realtime_turns.fetch_add(1);
    t_refused = false;
    g_depth = 1;
    t_held_as_realtime = true;
    return true;
}

bool RealtimeWaiting() { return g_realtime_wants.load(); }
bool TakeRealtimeRefused() { return std::exchange(t_refused, false); }
bool RealtimeThread() { return t_realtime_thread; }
void SetRealtimeThread(bool on) { t_realtime_thread = on; }

void Unlock() {
    if (!HeldByMe()) return;
    if (g_depth.load() > 1) {
        --g_depth;
        return;
    }
    if (t_held_as_realtime) {
        t_held_as_realtime = false;
        ReleaseOwner();
        return;
    }
    std::lock_guard<std::mutex> lock(g_mutex);
    ReleaseOwner();
    ++g_serving;
    g_free.notify_all();
}

int UnlockAll() {
    if (!HeldByMe()) return 0;
    const int depth = g_depth;
    g_depth = 1;
    Unlock();
    return depth;
}

void Relock(int depth) {
    if (depth <= 0) return;
    if (HeldByMe()) ++g_depth;
    else TakeAsHost(false);
    g_depth += depth - 1;
}

bool LockedByMe() { return HeldByMe(); }

DWORD NewHandle(Kind kind, void* object) {
    Guard guard;
    DWORD index = 0;
    if (g_unused < kSlots) {
        index = g_unused++;
    } else if (g_free_head) {
        index = g_free_head;
        g_free_head = g_slots[index].next_free;
        if (!g_free_head) g_free_tail = 0;
    } else {
        return 0;
    }
    Slot& s = g_slots[index];
    s.kind = kind;
    s.object = object;
    s.next_free = 0;
    return (static_cast<DWORD>(s.generation) << 16) | index;
}

void* Lookup(DWORD handle, Kind kind) {
    DWORD index = handle & 0xFFFF;
    if (index == 0) return nullptr;
    Guard guard;
    const Slot& s = g_slots[index];
    if (s.kind != kind || s.generation != (handle >> 16)) return nullptr;
    return s.object;
}

void ReleaseHandle(DWORD handle) {
    DWORD index = handle & 0xFFFF;
    if (index == 0) return;
    Guard guard;
    Slot& s = g_slots[index];
    if (s.kind == Kind::None || s.generation != (handle >> 16)) return;
    s.kind = Kind::None;
    s.object = nullptr;
    s.generation = static_cast<uint16_t>(s.generation + 1);
    if (s.generation == 0) s.generation = 1;
    s.next_free = 0;
    if (g_free_tail) g_slots[g_free_tail].next_free = index;
    else g_free_head = index;
    g_free_tail = index;
}

}  // namespace halvor
