// What playback and the track model read from the device layer: the output
// mixer that every song source joins, the sample format of that mixer, the
// accompaniment volume and the MIDI-input synth stream.  One seam, so that the
// rest of playback never names the device layer's globals directly.
#pragma once

#include "core/platform.h"

// Handle of the output mixer (0 while no output is open).
DWORD OutputMixer();
// 0 or BASS_SAMPLE_FLOAT: the sample format of the output mixer and of every
// stream made for it.
DWORD SampleFormatFlag();
// BASS_ATTRIB_VOL of every compose stream while the song plays.
float AccompanimentVolume();
// The synth stream of a MIDI input device, 0 when there is none.
DWORD MidiInputSynthStream();
// Bytes of one output frame: 4 for 16-bit stereo, 8 for float stereo.
DWORD OutputFrameBytes();
