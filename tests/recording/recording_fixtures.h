// Fixtures of the recording and clip tests, made by code: WAV files of a
// known pseudo-random signal, a silent song that only keeps time, an engine
// on the virtual devices, and the rendering of one track through the engine's
// own track export, so that tests compare the audio that is in a track.
#pragma once

#include "singer.h"
#include "test_support.h"

#include <cstdint>
#include <string>
#include <vector>

// Frame i of the reference signal: deterministic noise of amplitude ~8000,
// so that any misplacement by one frame shows.
int16_t Noise(uint64_t i);
std::vector<int16_t> NoiseFrames(uint64_t from, uint64_t count);

// True when samples [from, from + n) of `s` are one unbroken stretch of the
// reference signal (found anywhere in its first minute); false for n < 64.
bool Contiguous(const std::vector<int16_t>& s, size_t from, size_t n);

void WriteWav(const std::string& path, const std::vector<int16_t>& samples, int channels, int rate = 44100);
// Interleaved samples of a 16-bit PCM WAV; empty when it is not one.
std::vector<int16_t> ReadWav(const std::string& path, int* channels = nullptr, int* rate = nullptr);

// A format-0 MIDI file at `tempo` with no notes, `bars` long (4/4 unless said).
using singer::SilentSong;

// The engine on the virtual devices with a silent song of `bars` bars at
// 120 quarter notes a minute (a bar = 2 s = 88,200 frames) as compose 0.
struct Engine {
    // workDir: where the engine works (ends with '/'); empty = `dir`.
    explicit Engine(int bars = 12, const std::string& workDir = "");
    ~Engine();
    // The track rendered by KE_Save into a WAV under `dir`: the left channel,
    // one sample a frame from song frame 0.
    std::vector<int16_t> RenderTrack(int track);
    TempDir dir;
    std::string work;  // the engine's working directory
    void* window = nullptr;
    bool ready = false;
};

constexpr uint64_t kBarFrames = 88200;  // at 120 BPM in 4/4

// Largest |a[i] - s * b[i]| over [from, to) of a, with b read from bFrom, for
// the gain s that fits best (the track mix may scale); also the gain.
double MaxMismatch(const std::vector<int16_t>& a, uint64_t from, uint64_t to, const std::vector<int16_t>& b,
                   uint64_t bFrom, double* gain = nullptr);
double Rms(const std::vector<int16_t>& a, uint64_t from, uint64_t to);
