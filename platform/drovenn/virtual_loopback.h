// The loopback of the virtual endpoints (KESTRUNE_VIRTUAL_LOOPBACK=1): the
// virtual input hears what the virtual output played, one output and one
// input latency (KESTRUNE_VIRTUAL_LATENCY_MS) late, as a cable from a sound
// card's output to its input would carry it.  Both endpoints run on ideal
// device clocks: the output's frame f plays at its start + f/(rate*speed),
// the input's frame j is captured at its own start + j/(rate*speed).
#pragma once

#include "drovenn.h"

#include <chrono>
#include <cstdint>

using EndpointClock = std::chrono::steady_clock;

// KESTRUNE_VIRTUAL_LOOPBACK is "1".
bool VirtualLoopbackOn();
// KESTRUNE_VIRTUAL_LATENCY_MS: "OUT" (both) or "OUT,IN" milliseconds; a
// value outside (0, 10000) counts as 0.
double VirtualLatencyMs(bool input);
DWORD VirtualLatencyFrames(bool input, DWORD freq);

// The virtual output's side (its device thread only).  CableStart restarts
// the record at the output clock's frame 0; CableStop silences the cable.
void CableStart(EndpointClock::time_point start, DWORD freq, double speed);
void CableStop();
// Stores `frames` frames (interleaved, `chans` channels, scaled by `gain`)
// that play from device frame `first` on; frames never written read as
// silence.
void CablePlayed(const float* samples, DWORD frames, DWORD chans, float gain, uint64_t first);
void CableSilence(uint64_t first, DWORD frames);

// The virtual input's side (its device thread only): fills `frames` frames of
// `chans` channels at `freq`, the first captured at `at` and the others each
// 1/(freq*speed) s later, with what the output played `delayMs` (device
// milliseconds) before each frame's instant.  Silence while no output plays.
void CableCapture(float* out, DWORD frames, DWORD chans, DWORD freq, double speed, EndpointClock::time_point at,
                  double delayMs);
