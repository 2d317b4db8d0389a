// The canonical 44-byte PCM WAV header of every workspace audio file
// (44,100 Hz, 16 bits), written with zero sizes and patched after the data.
#pragma once

#include <cstdint>
#include <cstdio>

// The most sample data a WAV file with a 44-byte header can describe: its
// RIFF size (data + 36) is a 32-bit field.  Every writer of a workspace WAV
// (take, source files) and the WAV export check it before they write, so no
// size field ever wraps.
constexpr uint64_t kWaveDataLimit = 0xFFFFFFFFull - 36;

// The limit in force: kWaveDataLimit unless an internal setting lowered it.
uint64_t WaveDataLimit();
// Internal setting for the tests, which cannot write 4 GiB to reach the
// real limit: every check then refuses at `bytes`; 0 (or a figure above
// kWaveDataLimit) restores kWaveDataLimit.  Not exported.
void SetWaveDataLimit(uint64_t bytes);
// True when a WAV file may hold `dataBytes` bytes of samples.
inline bool WaveDataFits(uint64_t dataBytes) { return dataBytes <= WaveDataLimit(); }

bool WriteWaveHeader(std::FILE* file, int channels, uint32_t riffSize, uint32_t dataBytes);
// Writes RIFF size = dataBytes + 36 at offset 4 and dataBytes at offset 40.
bool PatchWaveSizes(std::FILE* file, uint32_t dataBytes);
