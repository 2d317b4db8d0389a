// Helpers for the analyser's tests: a fresh analyser state and note arrays
// as (pitch, duration) pairs.
#pragma once

#include "nolvari.h"

#include <utility>
#include <vector>

using Entries = std::vector<std::pair<int, int>>;  // (pitch or 0 for a rest, ticks)

inline void ResetAnalyser() {
    NV_DestroyAnalyser();
    NV_ClearMelody();
    NV_ResetUndo();
}

inline Entries ReadEntries(const int* option = nullptr) {
    int n = NV_GetMelodyNotes(nullptr, nullptr, option);
    if (n <= 0) return {};
    std::vector<BYTE> p(n);
    std::vector<WORD> d(n);
    int m = NV_GetMelodyNotes(p.data(), d.data(), option);
    Entries e;
    for (int i = 0; i < m; ++i) e.push_back({p[i], d[i]});
    return e;
}

// One note run: create, NV_MidiAnalysis, merge over [start, end), destroy.
inline int RunNotes(const Entries& e, double start = 0, double end = 0, int meter = 0) {
    std::vector<BYTE> p;
    std::vector<WORD> d;
    for (auto [pitch, dur] : e) p.push_back(static_cast<BYTE>(pitch)), d.push_back(static_cast<WORD>(dur));
    int r = NV_CreateAnalyser(120, meter, 0, 192);
    if (r) return r;
    r = NV_MidiAnalysis(static_cast<int>(e.size()), p.data(), d.data());
    if (!r) r = NV_MergeMelody(start, end);
    NV_DestroyAnalyser();
    return r;
}
