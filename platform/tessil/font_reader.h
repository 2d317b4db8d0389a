// The file reader through which the font registry's FluidSynth loader reads
// SF2 files.  The bytes it hands over are exactly the file's; it only makes
// fewer system calls than FluidSynth's stdio reader, whose every seek drops
// its buffer: the many small header reads come from one 64 KiB buffer (a
// seek inside it costs nothing), and the one large read of the sample chunk
// goes straight from the file into FluidSynth's block.  (Marking that block
// for huge pages halved the load on a quiet machine but stalled it for up to
// a second when the kernel had to find or clear 2 MiB pages: not done.)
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
