// Shared test fixtures: a fresh temporary directory, the engine's log lines,
// and the build's directories.
#pragma once

#include "kplatform.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

// A directory under the system's temporary directory, removed at the end.
struct TempDir {
    TempDir();
    ~TempDir();
    std::string path;  // ends with '/'
};

// Collects every debug line while alive (through kh_set_debug_listener).
struct LogCapture {
    LogCapture();
    ~LogCapture();
    std::vector<std::string> Lines() const;
    // True when some line, after its "[date time]" stamp, equals `text`.
    bool HasLine(const std::string& text) const;
    // Number of lines whose message starts with `prefix`.
    int CountStartingWith(const std::string& prefix) const;

    mutable std::mutex mutex;
    std::vector<std::string> lines;
};

// A user stream (a STREAMPROC of the run-time) of silence whose third call
// sleeps `ms`: played on the null output, it stalls the output's mix once,
// longer than the output's buffer when `ms` is, so the device runs dry.
struct MixStall {
    std::atomic<int> calls{0};
    std::atomic<bool> armed{true};    // stall on the first call from the third on while armed
    std::atomic<bool> stalled{false};
    std::atomic<bool> done{false};  // the stall is over
    int ms = 400;
};
DWORD WINAPI StallOnceProc(DWORD handle, void* buffer, DWORD length, void* user);  // user: MixStall*

// The message part of a log line: what follows the "[%Y-%m-%d %H:%M:%S]" stamp.
std::string LogMessage(const std::string& line);

std::string BuildLibDir();   // build/lib
std::string BuildBinDir();   // build/bin
std::string BuildTestDir();  // build/tests
std::string SourceDir();

// The engine binds its run-time libraries by bare file name, looked for beside
// the calling module and then on the search path.  Under the sanitizers the
// loader call comes from the sanitizer's interceptor, whose search path does
// not hold build/lib; loading each library once by its path first lets the
// bare names resolve to the loaded objects.  Loads them with RTLD_NOW |
// RTLD_LOCAL | `extraFlags`, on the first call only.
void LoadRuntimeLibrariesByPath(int extraFlags = 0);

// One saved input of a fuzz target's corpus.
struct CorpusFile {
    std::string name;  // file name, without the directory
    std::vector<uint8_t> bytes;
};
// Every file of the corpus directory `dir`, in the directory's order; the
// replay tests run each through the fuzz entry function.
std::vector<CorpusFile> ReadCorpus(const std::string& dir);

// A standard MIDI file (96 ticks a quarter, no tempo event) of two notes
// `gapTicks` apart: a few bytes that last as long as the gap says.
std::vector<uint8_t> TwoNoteSong(uint32_t gapTicks);
// TwoNoteSong with 2^21 ticks: about three hours at 120 (six at 60),
// within the engine's bound, so that a command that
// renders or plays it is still at work when a test stops it.
void WriteLongSong(const std::string& path);

// Starts build/bin/kestrune ARGS with TMPDIR=tmpdir and the `env` entries
// (NAME=value, replacing the inherited ones) in its environment, standard
// output and error into `log`; the child's pid, or -1.
int SpawnCli(const std::vector<std::string>& args, const std::string& tmpdir, const std::string& log,
             const std::vector<std::string>& env = {});

// Runs a command line, returns its exit status and fills `output` with its
// standard output and error.
int RunCommand(const std::string& command, std::string* output);

// An LV2 path holding only the packaged bundles the plug-in tests use (mda
// instruments and effects, the swh amplifier), so that loading the plug-in
// world does not parse every installed bundle; set as LV2_PATH for this
// process and the commands it runs.  Empty (and LV2_PATH left) when the
// bundles are not installed.
std::string UseTestPluginPath();

// The processing order of a channel's effects and DSPs in the core run-time
// (halvor_channel_fx_list of the loaded halvor.bin; empty when not loaded).
std::vector<uint32_t> RuntimeFxOrder(uint32_t channel);

// The 16-bit samples of a WAV file with the engine's 44-byte header.
std::vector<int16_t> ReadWavSamples16(const std::string& path);

// A 44.1 kHz stereo 16-bit WAV: 0.4 s of noise at a third of full scale, then
// 1.6 s of silence (a burst whose effects are easy to tell apart from it).
void WriteNoiseBurstWav(const std::string& path);
