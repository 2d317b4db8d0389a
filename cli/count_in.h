// The count-in of kestrune render: one bar of a prebeat pattern (a standard
// MIDI file such as a host hands to KE_LoadPrebeat) played before the song.
// A mixdown has no beat stream, so the bar is put into the song itself: the
// song's events move one bar later (its tempo, meter and other meta events
// at the start stay there) and the pattern's first bar becomes a track of
// its own in the song's division.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct SongPlan;

// Ticks of one bar of the engine meter `meter` in a file of `division`.
uint32_t BarTicks(int meter, int division);
// The song with the count-in bar before it, as a format-1 file.  An error
// text (empty on success) for a song or pattern that does not read as a
// standard MIDI file, or a pattern without a note in its first bar.
std::string AddCountIn(const std::vector<uint8_t>& song, const std::vector<uint8_t>& pattern, int meter,
                       std::vector<uint8_t>* out);
// Reads the pattern file and puts its first bar before the plan's song; the
// clips of the plan move one bar later with the song.  An error text for the
// user, empty on success.
std::string PutCountInBefore(const std::string& patternPath, SongPlan* plan);
