// KE_SaveMidi: a standard MIDI file the host holds in memory, stored as a
// file or rendered through one instrument of the registry into WAV or MP3.
// The rendering borrows the demo compose, so that the demo's forwarding of
// events to a plug-in instrument applies to it; the loaded demo is released.
// Runs to completion on the calling thread; a cancel comes from another one.
#pragma once

#include "core/platform.h"

#include <cstdint>

enum MidiSaveFormat : uint32_t { kMidiSaveMp3 = 1, kMidiSaveWav = 2, kMidiSaveImage = 3 };

// Messages to the export window: 0x506 progress, 0x505 with the status of a
// failure, 0x507 at the end of a rendering (as WriteMixToFile posts it).
// Results: 0; 0x80000000 + the run-time's error code when the rendering
// cannot start (an image that is not MIDI, null or of size 0 or less
// included); 0x8009 after a cancel; otherwise WriteMixToFile's or
// WriteMidiImage's status.
uint32_t SaveMidi(HWND window, const void* image, int32_t size, int32_t instrumentId, const char* path,
                  uint32_t format);
// Writes the image as a file in chunks of at most 88,200 bytes, posting 0x506
// after each with the share written (the last carries 100; no 0x507).
// Results: 0; the run-time's error code (also posted with 0x505) for an image
// that is not MIDI; the error number of a file that cannot be opened or
// written (EINVAL for a null path); 0x8009 after a cancel.  The file appears
// under the path only when complete.
uint32_t WriteMidiImage(const char* path, const void* image, int32_t size);
