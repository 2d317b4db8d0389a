// The demo song's tune, shared by the song and the vocal-take generators so
// that the take sings exactly the notes the song leaves to the voice.
#pragma once

#include <cstdint>

namespace demo {

constexpr int kTempo = 100;           // beats per minute, 4/4
constexpr int kTicksPerQuarter = 192;
constexpr int kTicksPerBar = 4 * kTicksPerQuarter;
constexpr int kBars = 25;             // 24 bars of tune and a closing bar (60 s)
constexpr int kVocalFirstBar = 8;     // 0-based: the voice sings bars 9 to 16
constexpr int kVocalBars = 8;

struct Note {
    int key;    // MIDI key
    int start;  // ticks from the start of its phrase
    int length; // ticks
};

// A four-bar phrase over C - Am - F - G, in quarters and eighths.
constexpr Note kPhraseA[] = {
    {64, 0, 192},    {67, 192, 192},  {72, 384, 288},  {71, 672, 96},
    {69, 768, 192},  {67, 960, 192},  {64, 1152, 384},
    {65, 1536, 192}, {69, 1728, 192}, {72, 1920, 192}, {69, 2112, 192},
    {67, 2304, 288}, {65, 2592, 96},  {62, 2688, 384},
};
// The answering phrase, ending on the tonic.
constexpr Note kPhraseB[] = {
    {64, 0, 192},    {65, 192, 96},   {67, 288, 96},   {72, 384, 384},
    {71, 768, 192},  {69, 960, 192},  {71, 1152, 192}, {72, 1344, 192},
    {69, 1536, 288}, {67, 1824, 96},  {65, 1920, 192}, {64, 2112, 192},
    {62, 2304, 192}, {67, 2496, 192}, {60, 2688, 384},
};
constexpr int kPhraseTicks = 4 * kTicksPerBar;

// Root keys of the chords, one a bar: C, Am, F, G.
constexpr int kChordRoots[4] = {48, 45, 41, 43};
// Chord tones above the root: major or minor triads.
constexpr bool kChordMinor[4] = {false, true, false, false};

}  // namespace demo
