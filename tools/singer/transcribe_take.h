// Runs a take through the analyser the way the recognition worker does
// (worker-exact frames, one run, notes read back) for the tests and the
// benchmark.  Header-only: include it where Nolvari.dll is linked.
#pragma once

#include "nolvari.h"
#include "singer.h"

#include <vector>

namespace singer {

struct Transcription {
    int result = 0;  // first failing NV_* result, 0 when all went well
    std::vector<TruthNote> notes;
    std::vector<float> frame_pitch;  // MIDI or 0 per frame
    size_t frames = 0;
};

// Leaves the run's notes unmerged and destroys the run afterwards.
inline Transcription TranscribeTake(const std::vector<int16_t>& pcm, int tempo, int meter_code) {
    Transcription t;
    int fpb = FramesPerBeat(tempo);
    t.result = NV_CreateAnalyser(tempo, meter_code, 4096, fpb);
    if (t.result != 0) return t;
    t.frames = ForEachFrame(pcm.data(), pcm.size(), tempo, meter_code, [](const float* s) { NV_FrameAnalysis(-1, s); });
    int n = NV_GetMelodyNotes(nullptr, nullptr, nullptr);
    std::vector<BYTE> p(n > 0 ? n : 0);
    std::vector<WORD> d(n > 0 ? n : 0);
    if (n > 0) NV_GetMelodyNotes(p.data(), d.data(), nullptr);
    int frames = NV_GetMelodyInfo(NV_INFO_FRAME_PITCH, nullptr, 0);
    if (frames > 0) {
        t.frame_pitch.resize(frames);
        NV_GetMelodyInfo(NV_INFO_FRAME_PITCH, t.frame_pitch.data(), frames * 4);
    }
    NV_DestroyAnalyser();
    const double sec_per_tick = 60.0 / (tempo * 192.0);
    long tick = 0;
    for (int i = 0; i < n; ++i) {
        if (p[i]) t.notes.push_back({tick * sec_per_tick, (tick + d[i]) * sec_per_tick, p[i]});
        tick += d[i];
    }
    return t;
}

}  // namespace singer
