// Note-level scoring as mir_eval's transcription metrics compute it: a
// reference note and an estimate match when their onsets are within 50 ms
// and their pitches within 50 cents (and, with offsets, the offsets within
// max(50 ms, 20% of the reference note's length)); matches are a maximum
// bipartite matching; distances are rounded to 4 decimals before comparing.
#pragma once

#include "singer.h"

#include <vector>

namespace singer {

struct NoteScore {
    double precision = 0, recall = 0, f = 0;
    int matched = 0, reference = 0, estimated = 0;
};

NoteScore ScoreNotes(const std::vector<TruthNote>& reference, const std::vector<TruthNote>& estimate, bool with_offsets);

// Raw pitch accuracy on a 10 ms grid over the reference's voiced time: the
// share of those instants where the estimate's pitch (`pitch_at`, MIDI, 0 =
// none) is within 50 cents of the reference note.
double RawPitchAccuracy(const std::vector<TruthNote>& reference, const std::function<double(double)>& pitch_at);

}  // namespace singer
