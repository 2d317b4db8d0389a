// Ctrl-C and SIGTERM for every command that runs the engine.  While a session
// runs (StartEngine to StopEngine) the first signal raises a flag and cancels
// what the engine is exporting or loading; the command sees Interrupted(),
// ends its work and leaves through StopEngine, which tears the engine down
// and removes a private workspace.  A second signal ends the process at once
// (a stale private workspace is then removed by the next run).
#pragma once

bool Interrupted();
// For a command that stops on the interrupt and then finishes what it keeps
// (the take of kestrune record): from now on no cancel is sent to the engine.
void KeepWorkingAfterInterrupt();
// From the start of main: a signal outside an engine session only raises
// the flag (a command without the engine checks Interrupted() itself, and
// main turns any result into 130), so every command exits with 130.
void InstallInterruptHandlers();
// Installs the handlers and the thread that passes the flag to the engine.
void CatchInterrupts();
// Stops that thread: before the engine's tear-down, which no cancel call may
// race with.  The handlers stay, so a signal cannot cut the tear-down short.
void StopCancelling();
// Stops the thread if needed and puts back the actions from before
// CatchInterrupts (the flag-only handlers once main installed them).
void ReleaseInterrupts();
// The line every command prints when a signal ended it; returns the exit code 130.
int ReportInterrupted(const char* what);
