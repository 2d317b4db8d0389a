// Fixtures for the core run-time's tests: signals, real files written by
// libsndfile, libFLAC and LAME, and helpers that drain channels.
#pragma once

#include "halvor.h"

#include <cstdint>
#include <string>
#include <vector>

// Device 0 initialised (once per process; a second call is harmless).
void EnsureNoSound();
// The FLAC plug-in loaded from the build's library directory.
HPLUGIN EnsureFlacPlugin();

// Interleaved sine, the same in every channel.
std::vector<float> Sine(double hz, DWORD rate, DWORD chans, size_t frames, float amp = 0.5f);
// Interleaved 16-bit ramp: sample i of channel c is ((i * 7 + c * 1000) % 20000) - 10000.
std::vector<int16_t> Ramp16(DWORD chans, size_t frames);
std::vector<int16_t> ToS16(const std::vector<float>& f);

bool WriteWav16(const std::string& path, const std::vector<int16_t>& samples, DWORD rate, DWORD chans);
bool WriteAiff16(const std::string& path, const std::vector<int16_t>& samples, DWORD rate, DWORD chans);
bool WriteFlac16(const std::string& path, const std::vector<int16_t>& samples, DWORD rate, DWORD chans);
bool WriteMp3(const std::string& path, const std::vector<int16_t>& samples, DWORD rate, DWORD chans);
std::vector<unsigned char> ReadFileBytes(const std::string& path);

// Everything a decoding channel gives, read in pieces of `piece` bytes.
std::vector<int16_t> DrainS16(DWORD handle, DWORD piece = 4096);
std::vector<float> DrainFloat(DWORD handle, DWORD piece = 8192);

// Power of the strongest frequency and the THD+N (dB) of a mono signal, by a
// windowed DFT scan around `hz` and the residual after removing the best-fit sine.
double ThdPlusNoiseDb(const std::vector<float>& mono, double rate, double hz);
// Frequency of the best-fitting sine near `hz` (golden-section search).
double FitFrequency(const std::vector<float>& mono, double rate, double hz);
