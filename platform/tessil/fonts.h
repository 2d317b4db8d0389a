// The soundfont registry: every SF2 file is loaded once (one fluid_sfont,
// held by a hidden loader synth) however many handles name it and however
// many streams play it.  Each stream's synth gets, through
// fluid_synth_add_sfont, a wrapper fluid_sfont whose presets are those of the
// one shared font, so the samples are in memory once, whatever the number of
// streams.
//
// Threads: host threads only; no render path takes the registry's locks.
// Whatever changes a player that may be rendering (SetFonts on a stream or on
// the defaults, FontRelease, DetachPlayerFonts, ReplacePlayerSynth) is called
// with the stream lock held (see player.h), and takes the registry lock
// inside it: the stream lock first, never the other way round.  FontInit
// reads and loads its file outside both, and RetireFont unloads outside the
// stream lock, so that no holder of the stream lock waits for a load.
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
// FontFree in two steps, for a caller that holds the stream lock: the handle
// leaves the registry and every synth, and the font its last handle named
// comes back in *retired (else nullptr), to be unloaded by RetireFont after
// the stream lock is released (an unload waits for FluidSynth's loader lock,
// which a load in progress holds).
bool FontRelease(HSOUNDFONT handle, SharedFont** retired, int* error);
void RetireFont(SharedFont* font);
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
// same fonts and channel state; sounding notes stop.  The old synth goes
// first (its memory serves the new one); false without memory for the fresh
// synth, the player then on a new one-thread synth (or, without memory even
// for that, on none: it renders silence).
bool ReplacePlayerSynth(Player* player, int cores);

// Silences FluidSynth's own warning lines (once per process).
void QuietFluidSynth();

// How many times an SF2 file has been read from disk (for tests and benchmarks).
int FontLoadCount();

}  // namespace tessil
