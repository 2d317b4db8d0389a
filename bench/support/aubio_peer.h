// The peer of the melody benchmarks: aubio's command-line tools
// (aubionotes, aubiopitch) run on a WAV file, their output read back.
#pragma once

#include "note_score.h"

#include <string>
#include <utility>
#include <vector>

// True when aubionotes is on the search path.
bool HaveAubio();
// aubionotes' notes of the file (onset, offset in seconds, MIDI key).
std::vector<singer::TruthNote> AubioNotes(const std::string& wav);
// aubiopitch's frame pitches (time, MIDI pitch; 0 where it reports none).
std::vector<std::pair<double, double>> AubioPitch(const std::string& wav);
// The peer's best case: its notes moved earlier by their median onset lag
// against the truth (nearest reference onset within 150 ms), since
// aubionotes reports onsets late.
std::vector<singer::TruthNote> LagCorrected(const std::vector<singer::TruthNote>& truth, std::vector<singer::TruthNote> est);
