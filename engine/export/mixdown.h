// The mixdowns behind KE_Save: the accompaniment, the accompaniment with the
// audio tracks, the audio tracks alone, and (with the melody subsystem) a
// track's melody as a MIDI file.  Each runs to completion on the calling
// thread and returns 0 or a status (see WriteMixToFile for the writer's).
#pragma once

#include <cstdint>

// KE_Save's dispatch (window already stored as the export window).
uint32_t SaveExport(uint32_t kind, const char* path, uint32_t format);

// No compose: 0x505 (0) and 1.
uint32_t ExportComposeMix(uint32_t format, const char* path);
// No compose: 0x505 (0) and 1, as the accompaniment export.
uint32_t ExportFullMix(uint32_t format, const char* path);
// track -1 = tracks 1 to the last.  A format whose low byte is 0 asks for the
// melody MIDI file (second byte = option).  No compose (the timing stream):
// 0x505 (0) and 1.  No track with audio: 0x507 and 0.
uint32_t ExportTrackMix(int32_t track, uint32_t format, const char* path);
// The track's melody as a standard MIDI file (see track_melody_export.h).
uint32_t ExportTrackMelodyMidi(int32_t track, uint32_t option, const char* path);
