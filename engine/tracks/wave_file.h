// The canonical 44-byte PCM WAV header of every workspace audio file
// (44,100 Hz, 16 bits), written with zero sizes and patched after the data.
#pragma once

#include <cstdint>
#include <cstdio>

bool WriteWaveHeader(std::FILE* file, int channels, uint32_t riffSize, uint32_t dataBytes);
// Writes RIFF size = dataBytes + 36 at offset 4 and dataBytes at offset 40.
bool PatchWaveSizes(std::FILE* file, uint32_t dataBytes);
