// The melody of an audio track as a standard MIDI file (KE_Save with a track
// kind and format low byte 0).  Track 0 writes the analyser's melody as it
// is; any other track is analysed from its track file, segment by segment,
// in a run that is read but never merged, so the vocal melody stays as it
// was.  Host thread, inside KE_Save; KE_UserCanceled may cancel from another.
#pragma once

#include <cstdint>

// option: NV_GetMelodyNotes's option (0 = as held, d = snap to 1/d notes).
// Results: DS_GenerateMidiFile's (0, or its error; 0x507 goes to the export
// window either way); 1 for a track that does not exist or a refused
// analyser; 0 for a track without audio (nothing written or posted); the
// core's error code when the track file cannot be opened; 0x8009 after a
// cancel (also posted with 0x505); the analyser's error when its notes
// cannot be read (also posted with 0x505).
uint32_t ExportTrackMelody(int32_t track, uint32_t option, const char* path);
