// The real-time MIDI stream: one live MIDI channel for single notes that the
// host sounds at once (a key of an on-screen keyboard, a note of the melody),
// through the default fonts (instrument 255), in the output mixer whether or
// not the song plays.  Host thread only; the mixing thread renders the stream.
#pragma once

#include <cstdint>

// Replaces any real-time stream with a new one (channel 0 a drum channel when
// `drums`).  0, or 1 when the stream cannot be made (none is left then).
uint32_t CreateRealTimeStream(bool drums);
// Frees the stream if there is one (also at tear-down).
void FreeRealTimeStream();
// Key 0..127 at velocity 110.  0 when the event was accepted, 1 otherwise
// (no stream).
uint32_t RealTimeNoteOn(uint8_t key);
// Releases every sounding note of the channel, whichever key was named.
uint32_t RealTimeNotesOff();
