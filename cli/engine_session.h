// Runs the engine for one command: initialise with a working directory and a
// message window, collect the debug output, tear down at the end.
#pragma once

#include <string>
#include <vector>

struct EngineSession {
    void* window = nullptr;
    std::string workingDir;
    std::vector<std::string> log;  // every debug line of the engine, in order
    unsigned initResult = 1;
};

// Starts the engine; prints a one-line error and returns false on failure.
bool StartEngine(EngineSession& session, const std::string& workingDir);
void StopEngine(EngineSession& session);

// The output to open with an input code when none is asked for: a normal
// input pairs with a normal output only (the first, 1), an ASIO input's
// channels belong to its driver, which is then the output too; -1 keeps the
// engine's choice.
int OutputForInput(int input);

// An error text when `path` exists but is no regular file (a FIFO, socket,
// device or directory: an input the engine refuses, and a FIFO would block
// the reader); empty otherwise, also for a missing file.
std::string NotARegularFile(const std::string& path);

// Waits up to `ms` for message `id` on the session's window; false on time-out.
bool WaitMessage(const EngineSession& session, unsigned id, int ms);

// Stops a started engine when the command's scope ends, whichever way it ends.
struct EngineStopper {
    EngineSession& session;
    ~EngineStopper() { StopEngine(session); }
};
