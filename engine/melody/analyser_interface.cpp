/*
 * Guards each call into the analyser's bound entry points, so an unbound one turns into a fixed
 * result instead of a jump through an empty pointer. Most wrappers differ only in that result and
 * in whether they log: Check writes a line, AnalyserBound alone stays silent. AnalyserReadMelody
 * does more, sizing the caller's vectors from a first call and filling them with a second.
 */
#include "melody/analyser_interface.h"

#include "core/logging.h"
#include "core/runtime_api.h"

namespace {

bool Check() {
    if (AnalyserBound()) return true;
    LogLine("melody analyser not loaded\n");
    return false;
}

}  // namespace

bool AnalyserBound() {
    // The loader binds all entry points or none; checking each keeps a
    // half-cleared set from being called.
#define KE_ANALYSER_BOUND(ret, name, params) &&IsBound(name)
    // The leading true gives the first && its left operand; the chain then stops at the first
    // unbound name.
    return true NOLVARI_ENTRY_POINTS(KE_ANALYSER_BOUND);
#undef KE_ANALYSER_BOUND
}

// Fewer frames per beat offset a faster beat: 124 BPM gives 124 x 48 / 60 = 99.2 frames a second,
// 125 gives 50. Zero and negative tempos also return 72, so rejecting them is left to
// MakeAnalysisGrid.
int AnalysisFramesPerBeat(int tempo) {
    if (tempo > 124) return 24;
    if (tempo >= 83) return 48;
    return 72;
}

int AnalyserCreate(int tempo, int meter_code, int fft_size, int frames_per_beat) {
    return Check() ? NV_CreateAnalyser(tempo, meter_code, fft_size, frames_per_beat) : kAnalyserUnavailable;
}

int AnalyserFrame(int frame_index, const float* spectrum) {
    // Tested without Check, so a run over many frames does not log a line for each one.
    return AnalyserBound() ? NV_FrameAnalysis(frame_index, spectrum) : kAnalyserUnavailable;
}

int AnalyserMidi(int count, const uint8_t* pitches, const uint16_t* durations) {
    return Check() ? NV_MidiAnalysis(count, pitches, durations) : kAnalyserUnavailable;
}

int AnalyserMerge(double start_bar, double end_bar) {
    return Check() ? NV_MergeMelody(start_bar, end_bar) : kAnalyserUnavailable;
}

int AnalyserDestroy() { return AnalyserBound() ? NV_DestroyAnalyser() : kAnalyserUnavailable; }

int AnalyserBars(int* first_bar, int* last_bar) {
    // Comes before the binding test, so a null pointer returns 1 with nothing logged, bound or
    // not.
    if (!first_bar || !last_bar) return 1;
    return Check() ? NV_GetMelodyBars(first_bar, last_bar) : kAnalyserUnavailable;
}

int AnalyserNotes(uint8_t* pitches, uint16_t* durations, const int* option) {
    return Check() ? NV_GetMelodyNotes(pitches, durations, option) : -1;
}

int AnalyserInfo(int what, void* buffer, int size) { return Check() ? NV_GetMelodyInfo(what, buffer, size) : -1; }

int AnalyserReadMelody(int option, std::vector<uint8_t>& pitches, std::vector<uint16_t>& durations, int limit) {
    pitches.clear();
    durations.clear();
    if (!Check()) return kAnalyserUnavailable;
    int n = NV_GetMelodyNotes(nullptr, nullptr, &option);
    // Must precede the resize: a negative count converted to size_t would ask for an enormous
    // vector.
    if (n < 0 || n > limit) {
        LogLine("melody notes refused: count %d\n", n);
        return 1;
    }
    pitches.resize(n);
    durations.resize(n);
    // An empty melody is a success. Stopping here also matters because data() of an empty vector
    // may be null, and null arrays are what the counting call passes.
    if (n == 0) return 0;
    int m = NV_GetMelodyNotes(pitches.data(), durations.data(), &option);
    if (m != n) {
        // The melody changed between the two calls: what was written may be cut short.
        LogLine("melody notes changed while read: %d then %d\n", n, m);
        pitches.clear();
        durations.clear();
        return 1;
    }
    return 0;
}

int AnalyserSaveProject(const char* path) { return Check() ? NV_SaveProject(path) : -1; }

int AnalyserLoadProject(const char* path, int offset, int version) {
    return Check() ? NV_LoadProject(path, offset, version) : -1;
}

int AnalyserMove(double src_start, double src_end, double dst_pos, int mode) {
    return AnalyserBound() ? NV_MoveMelody(src_start, src_end, dst_pos, mode) : 0;
}

int AnalyserClear() { return AnalyserBound() ? NV_ClearMelody() : 0; }
int AnalyserAddUndo() { return AnalyserBound() ? NV_AddUndo() : 0; }
int AnalyserUndo(int direction) { return AnalyserBound() ? NV_Undo(direction) : 0; }
int AnalyserResetUndo() { return AnalyserBound() ? NV_ResetUndo() : 0; }
