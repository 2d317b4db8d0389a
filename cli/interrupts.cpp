#include "interrupts.h"

#include "kestrune.h"
#include "stop_signal.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>

namespace {

std::atomic<int> g_signals{0};
static_assert(std::atomic<int>::is_always_lock_free, "the flag is set in a signal handler");
std::atomic<bool> g_watching{false};
std::atomic<bool> g_keep_working{false};
bool g_installed_by_main = false;
std::thread g_watcher;
stop_signal::StopSignal g_watcher_stop;  // ends the watcher's poll at once, not a poll later

void OnSignal(int sig) {
    if (g_signals.fetch_add(1) > 0) {
        // The second one: the user no longer waits for a clean end.
        std::signal(sig, SIG_DFL);
        std::raise(sig);
    }
}

// A signal handler may not call into the engine: this thread does.  The
// cancel is repeated while the flag stands, since one that arrives between
// two of the command's engine calls is dropped by the engine.
void Watch() {
    while (g_watching.load()) {
        if (g_signals.load() > 0 && !g_keep_working.load()) KE_UserCanceled();
        const auto poll = std::chrono::milliseconds(g_signals.load() > 0 ? 100 : 20);
        stop_signal::SleepUnlessRaised(g_watcher_stop, std::chrono::steady_clock::now() + poll);
    }
}

}  // namespace

bool Interrupted() { return g_signals.load() > 0; }

void KeepWorkingAfterInterrupt() { g_keep_working.store(true); }

namespace {
void SetHandlers() {
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}
}  // namespace

void InstallInterruptHandlers() {
    g_installed_by_main = true;
    SetHandlers();
}

void CatchInterrupts() {
    if (g_watcher.joinable()) return;
    g_watching.store(true);
    stop_signal::Reset(g_watcher_stop);
    SetHandlers();
    g_watcher = std::thread(Watch);
}

void StopCancelling() {
    g_watching.store(false);
    stop_signal::Raise(g_watcher_stop);
    if (g_watcher.joinable()) g_watcher.join();
}

void ReleaseInterrupts() {
    StopCancelling();
    if (g_installed_by_main) return;
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
}

int ReportInterrupted(const char* what) {
    std::fprintf(stderr, "kestrune: interrupted; %s\n", what);
    return 130;
}
