// Fixtures of the export tests, made by code: small standard MIDI files, WAV
// clips of known samples, and readers for what the exports write.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

std::vector<uint8_t> ReadAll(const std::string& path);
uint32_t U32(const std::vector<uint8_t>& b, size_t at);
uint16_t U16(const std::vector<uint8_t>& b, size_t at);

// Appends `value` as a MIDI variable-length quantity.
void AppendVarLen(std::vector<uint8_t>* bytes, uint32_t value);
// A format-0 file at `bpm` quarter notes a minute in 4/4 (at 120 a bar = 2 s)
// that plays a C major chord on the piano for the first beat and lasts
// `bars`; with closingChord, the chord again on the first beat of the last bar.
std::vector<uint8_t> ChordSong(int bars, int bpm = 120, bool closingChord = false);
// A 44,100 Hz mono 16-bit WAV of a sine at `hz`, amplitude `level`.
void WriteSineWav(const std::string& path, double hz, double seconds, int16_t level);
// The sample of that sine at frame i.
int16_t SineSample(double hz, int16_t level, uint64_t i);

// A message posted to a test's message window.
struct Message {
    uint32_t id;
    uintptr_t wparam;
};
// Every message already waiting in `window`, in posting order.
std::vector<Message> PendingMessages(void* window);

// The ID3 version 2 text frames (id -> printable text) at the head of an MP3.
std::map<std::string, std::string> Id3Frames(const std::vector<uint8_t>& mp3);

// Best normalised correlation of x against y shifted by 0..maxLag frames
// (y[i + lag] against x[i]) over x's frames [from, to); lag found in *bestLag.
double BestCorrelation(const std::vector<int16_t>& x, const std::vector<int16_t>& y, size_t from, size_t to, int maxLag,
                       int* bestLag = nullptr);
