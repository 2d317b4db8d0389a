// The file reader through which the font registry's FluidSynth loader reads
// SF2 files.  The bytes it hands over are exactly the file's; it only reads
// them with fewer system calls and into fewer pages than FluidSynth's own
// stdio reader: its many small header reads come from one buffer (a seek
// inside it costs nothing), and the one large read of the sample chunk goes
// straight into FluidSynth's block, which is first marked for huge pages so
// that the kernel fills it in 2 MiB steps rather than 4 KiB faults.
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
