// Real sound servers for the device tests: a JACK server on the dummy
// backend and a PulseAudio server with a null sink, each private to the
// test process (own server name or socket) and stopped by the destructor.
#pragma once

#include <string>
#include <sys/types.h>

// Points JACK and PulseAudio clients of this process at servers that do not
// exist, unless a server of the test's own already set them, so that a sound
// server of the machine's user never shows up in a test's catalogue.
void IsolateFromSystemServers();

struct JackServer {
    // Starts `jackd -n <unique> -r -d dummy -r <rate> -p <period>` and points
    // JACK_DEFAULT_SERVER at it; running() tells whether clients can connect.
    explicit JackServer(int rate = 44100, int period = 256);
    ~JackServer();
    bool running() const { return up; }
    // Stops the server under its clients (SIGTERM) and waits for it to end.
    void Kill();
    std::string name;
    pid_t pid = -1;
    bool up = false;
};

struct PulseServer {
    // Starts a PulseAudio daemon with a native socket in a fresh directory and
    // one null sink named `sink` at `rate`; PULSE_SERVER points at it.
    explicit PulseServer(const std::string& sink = "kestrune_null", int rate = 48000);
    ~PulseServer();
    bool running() const { return up; }
    std::string dir, socket;
    pid_t pid = -1;
    bool up = false;
};
