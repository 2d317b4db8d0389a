// The eight built-in standard MIDI files of the beat stream: a click set and a
// drum set for each meter code (0 = 4/4, 1 = 3/4, 2 = 2/4, 3 = 6/8; any other
// code uses the 6/8 files, as its three beats per bar do).  Format 1, two
// tracks, 192 ticks per quarter note: track 0 holds the meter, C major and
// 750,000 us per quarter at tick 0; track 1 four bars of drum notes on
// channel 10 in running status, a note ended by the same note at velocity 0,
// note-offs before note-ons on the same tick, the end of track at the end of
// bar 4.  Each file is at most 384 bytes.
#pragma once

#include <cstdint>

struct BeatTemplate {
    const uint8_t* data;
    uint32_t size;
};

constexpr uint32_t kMaxBeatTemplateBytes = 384;

BeatTemplate ClickTemplate(int meterCode);
BeatTemplate DrumTemplate(int meterCode);
