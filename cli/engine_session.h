// Runs the engine for one command: initialise with a working directory and a
// message window, collect the debug output, tear down at the end.
#pragma once

#include <mutex>
#include <string>
#include <vector>

// The engine's debug lines come from any of its threads, the audio and
// capture threads included: the listener appends to `arrived` under a lock
// held only for one append or one swap, and the command's thread takes the
// lines over into `lines` (its own) with TakeLog.
struct EngineLog {
    std::mutex mutex;
    std::vector<std::string> arrived;  // under mutex
    std::vector<std::string> lines;    // the command's thread only
};

struct EngineSession {
    void* window = nullptr;
    std::string workingDir;
    EngineLog log;
    unsigned initResult = 1;
    size_t logShown = 0;  // lines already shown under --verbose
};

// Every debug line of the engine so far, in order (call on the command's thread).
const std::vector<std::string>& TakeLog(EngineSession& session);
// Under --verbose: the lines not yet shown, on standard error.
void ShowVerboseLog(EngineSession& session);

// Starts the engine; prints a one-line error and returns false on failure.
bool StartEngine(EngineSession& session, const std::string& workingDir);
// For commands that never play (render, export-midi, fx, melody,
// transcribe): starts the engine as StartEngine does, then moves its output
// to the null output, so no device thread competes with the export for the
// engine's core.
bool StartOfflineEngine(EngineSession& session, const std::string& workingDir);
void StopEngine(EngineSession& session);

// The output to open with an input code when none is asked for: a normal
// input pairs with a normal output only (the first, 1), an ASIO input's
// channels belong to its driver, which is then the output too; -1 keeps the
// engine's choice.
int OutputForInput(int input);

// How much faster than real time the virtual devices' clocks run
// (KESTRUNE_VIRTUAL_SPEED, 1 when unset or out of range): what a command
// shows and waits for in song time follows the same clock.
double VirtualClockSpeed();
// Opens output device `code` (-1: keeps the engine's default output, "") as
// --output CODE asks; the one-line error when it does not open.
std::string OpenOutputDevice(int code);
// The normal output device 1: the platform's clock-paced null output.
constexpr int kNullOutputDevice = 1;
// Wakes a thread waiting on `window` (an empty message, which no pump acts
// on): a worker that ends without a last message of the engine posts it, so
// that the waiting loop sees the end at once instead of at its time-out.
void WakeWindow(void* window);
// Waits up to `ms` for message `id` on the session's window; false on time-out.
bool WaitMessage(const EngineSession& session, unsigned id, int ms);

// Stops a started engine when the command's scope ends, whichever way it ends.
struct EngineStopper {
    EngineSession& session;
    ~EngineStopper() { StopEngine(session); }
};
