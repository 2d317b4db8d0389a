// The demo and the prebeat: short MIDI material the host plays besides the
// song.  The demo is one MIDI file auditioned on its own through a chosen
// instrument, at its own file's tempo, optionally with one program forced on
// every channel and one channel every forwarded event goes to (for a plug-in
// instrument).  The prebeat is a MIDI file that replaces the built-in pattern
// of the beat stream for count-ins and beat-only playback.  Host thread only.
#pragma once

#include "core/platform.h"

#include <cstdint>

// Stops the song and releases the old demo first, so a failed call leaves no
// demo.  0; 0x80004005 for null data or a length of 0 or less; the MIDI
// run-time's error code for an image it does not accept.
uint32_t LoadDemo(const void* data, int32_t length);
// position in bars (negative: switch looping on and go on from where the
// demo stands); instrumentId < 0 means the default fonts (255); a soundfont
// path of at most 255 characters makes a missing entry.  0; 0x80004005
// without a demo; 1 for a path too long for its slot (nothing changed).
uint32_t PlayDemo(HWND window, double position, int32_t channel, int32_t program, int32_t instrumentId,
                  const char* path);
// Values of 0 or more replace the forced channel or program; always 1.
uint32_t ChangeDemoParam(int32_t channel, int32_t program);
// Replaces the prebeat with a copy of the data; null data or a length of 0
// or less only clears it.  Always 0.
uint32_t LoadPrebeat(const void* data, int32_t length);
// Frees the prebeat (meter change, melody load, tear-down).
void ClearPrebeat();
