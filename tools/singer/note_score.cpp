/*
 * Scores estimated notes, or a pitch curve, against reference notes. ScoreNotes lists the close
 * enough estimates for each reference note, lets Augment pair them one to one, and turns the
 * number of pairs into precision, recall and their harmonic mean. RawPitchAccuracy stands apart
 * and samples the curve at instants inside the reference notes.
 */
#include "note_score.h"

#include <cmath>
#include <functional>

namespace singer {

namespace {

// Without rounding, onsets at 1.0 and 1.05 s would differ by slightly more than 0.05 and miss the
// limit.
double Round4(double x) { return std::round(x * 1e4) / 1e4; }

// Finds reference note r an estimate, moving earlier owners to another where needed. `seen` stops
// a search from trying an estimate twice, so the recursion ends.
bool Augment(int r, const std::vector<std::vector<int>>& adj, std::vector<int>& owner, std::vector<char>& seen) {
    for (int e : adj[r]) {
        if (seen[e]) continue;
        seen[e] = 1;
        if (owner[e] < 0 || Augment(owner[e], adj, owner, seen)) {
            owner[e] = r;
            return true;
        }
    }
    return false;
}

}  // namespace

NoteScore ScoreNotes(const std::vector<TruthNote>& ref, const std::vector<TruthNote>& est, bool with_offsets) {
    NoteScore s;
    s.reference = static_cast<int>(ref.size());
    s.estimated = static_cast<int>(est.size());
    std::vector<std::vector<int>> adj(ref.size());
    for (size_t i = 0; i < ref.size(); ++i)
        for (size_t j = 0; j < est.size(); ++j) {
            if (Round4(std::fabs(ref[i].onset - est[j].onset)) > 0.05) continue;
            // Pitches are whole keys, so only equal keys pass: one key apart is already 100 cents.
            if (Round4(std::fabs(100.0 * (ref[i].pitch - est[j].pitch))) > 50) continue;
            if (with_offsets) {
                double tol = std::max(0.05, 0.2 * (ref[i].offset - ref[i].onset));
                if (Round4(std::fabs(ref[i].offset - est[j].offset)) > tol) continue;
            }
            adj[i].push_back(static_cast<int>(j));
        }
    std::vector<int> owner(est.size(), -1);
    for (size_t i = 0; i < ref.size(); ++i) {
        std::vector<char> seen(est.size(), 0);
        if (Augment(static_cast<int>(i), adj, owner, seen)) ++s.matched;
    }
    s.precision = est.empty() ? 0 : static_cast<double>(s.matched) / est.size();
    s.recall = ref.empty() ? 0 : static_cast<double>(s.matched) / ref.size();
    s.f = s.precision + s.recall > 0 ? 2 * s.precision * s.recall / (s.precision + s.recall) : 0;
    return s;
}

double RawPitchAccuracy(const std::vector<TruthNote>& ref, const std::function<double(double)>& pitch_at) {
    int voiced = 0, hit = 0;
    for (const TruthNote& n : ref)
        for (double t = std::ceil(n.onset * 100) / 100; t < n.offset; t += 0.01) {
            ++voiced;
            // A pitch of 0 has already counted as voiced, so gaps in the estimate lower the
            // result.
            double p = pitch_at(t);
            if (p > 0 && std::fabs(p - n.pitch) <= 0.5) ++hit;
        }
    return voiced ? static_cast<double>(hit) / voiced : 0;
}

}  // namespace singer
