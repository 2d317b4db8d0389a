/* A sleep that a stop cuts short.  A thread that keeps time by sleeping (a
 * device's clock, a watcher's poll) would otherwise keep whoever stops it
 * waiting in join() for the rest of its period: up to 30 ms for each device
 * a short offline command opens and closes.  The wait is one futex word, no
 * lock, so a device thread may use it; the stopping side raises the signal
 * after setting its own stop flag and before the join.
 *
 *   StopSignal wake;                       // Reset() before a thread restarts
 *   thread: while (!stop) { SleepUnlessRaised(wake, next); ... }
 *   owner:  stop = true; Raise(wake); thread.join();
 */
#ifndef STOP_SIGNAL_H
#define STOP_SIGNAL_H

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>

namespace stop_signal {

struct StopSignal {
    std::atomic<uint32_t> raised{0};
};
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "a futex word");

inline void Reset(StopSignal& s) { s.raised.store(0); }

inline void Raise(StopSignal& s) {
    s.raised.store(1);
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&s.raised), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

inline bool Raised(const StopSignal& s) { return s.raised.load() != 0; }

// Sleeps until `deadline` on CLOCK_MONOTONIC, or less once the signal is
// raised (at once when it already is).  Signals and spurious wake-ups sleep on.
inline void SleepUnlessRaised(StopSignal& s, const timespec& deadline) {
    while (!Raised(s)) {
        const long r = syscall(SYS_futex, reinterpret_cast<uint32_t*>(&s.raised), FUTEX_WAIT_BITSET_PRIVATE, 0,
                               &deadline, nullptr, FUTEX_BITSET_MATCH_ANY);
        if (r != 0 && errno == ETIMEDOUT) return;
        if (r != 0 && errno != EINTR && errno != EAGAIN) {  // no futex: sleep the plain way
            while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
            }
            return;
        }
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec > deadline.tv_sec || (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec)) return;
    }
}

// The same for a steady-clock instant (the steady clock is CLOCK_MONOTONIC here).
inline void SleepUnlessRaised(StopSignal& s, std::chrono::steady_clock::time_point deadline) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
    const timespec at{static_cast<time_t>(ns / 1000000000LL), static_cast<long>(ns % 1000000000LL)};
    SleepUnlessRaised(s, at);
}

}  // namespace stop_signal

#endif
