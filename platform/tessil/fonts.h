// The soundfont registry: every SF2 file is loaded once (one fluid_sfont,
// held by a hidden loader synth) however many handles name it and however
// many streams play it.  Each stream's synth gets, through
// fluid_synth_add_sfont, a wrapper fluid_sfont whose presets are those of the
// one shared font, so the samples are in memory once, whatever the number of
// streams.
//
// Threads: host threads only.  The registry lock is taken before a player's
// lock, never after, and no render path takes it.
#pragma once

#include <fluidsynth.h>

#include <string>
#include <vector>

#include "tessil.h"

namespace tessil {

struct Player;

struct SharedFont {
    std::string path;  // canonical
    fluid_sfont_t* sfont = nullptr;  // held by the loader synth
    int loader_id = -1;
    int handles = 0;   // live handles naming it
    std::string name, copyright, comment;
    DWORD sample_bytes = 0;
    std::vector<DWORD> presets;  // bank << 16 | preset, in the font's order
};

HSOUNDFONT FontInit(const char* path, int* error);
bool FontFree(HSOUNDFONT handle, int* error);
bool FontGetInfo(HSOUNDFONT handle, BASS_MIDI_FONTINFO* info, int* error);
bool FontGetPresets(HSOUNDFONT handle, DWORD* presets, int* error);
const char* FontGetPreset(HSOUNDFONT handle, int preset, int bank, int* error);
bool FontCheck(HSOUNDFONT handle, int* error);

// Font sets: player == nullptr sets the default fonts (for streams created
// later and for streams that were never given fonts of their own).
bool SetFonts(Player* player, const BASS_MIDI_FONT* fonts, DWORD count, int* error);
// Gives a new player the default fonts and enters it in the registry.
void AttachPlayerFonts(Player* player);
// Takes a player's fonts out of its synth and leaves the registry.
void DetachPlayerFonts(Player* player);

// Gives a player a fresh synth whose voices render on `cores` threads, on the
// same fonts and channel state; sounding notes stop.  False (the old synth
// kept) without memory.
bool ReplacePlayerSynth(Player* player, int cores);

// Silences FluidSynth's own warning lines (once per process).
void QuietFluidSynth();

// How many times an SF2 file has been read from disk (for tests and benchmarks).
int FontLoadCount();

}  // namespace tessil
