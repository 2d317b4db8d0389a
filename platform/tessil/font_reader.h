// The file reader through which the font registry's FluidSynth loader reads
// SF2 files.  The bytes it hands over are exactly the file's (so every
// rendered sample is the same); it reads them faster than FluidSynth's stdio
// reader: the one large read, of the sample chunk, goes straight from the
// file into FluidSynth's block in up to four slices on threads of their own
// (the load of FluidR3_GM's 141 MB drops from about 0.2 s to about 0.13 s);
// the many small header reads come from one 64 KiB buffer, where FluidSynth's
// reader drops its buffer at every seek.  Host threads only: a load is never
// on a render path.
// A path that is not a regular file does not open (never waits on a FIFO).
#pragma once

#include <fluidsynth.h>

namespace tessil {

// Makes `synth` load SF2 files through the reader; false (FluidSynth's own
// reader kept) when the loader cannot be made.  Call before its first load.
bool UseFontReader(fluid_synth_t* synth, fluid_settings_t* settings);

// Bytes the reader has handed to FluidSynth in this process.  FluidSynth
// falls back on its own reader when a load through this one fails, so the
// count is how a test knows which reader did the work.
long long FontReaderBytes();

}  // namespace tessil
