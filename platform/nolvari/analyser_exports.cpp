// The NV_* entry points over the one analyser run and the one held melody.
// A mutex guards the state: the recognition worker feeds frames on its own
// thread while the host may read the melody.  No entry point throws.
#include "melody.h"
#include "nolvari.h"
#include "note_tracker.h"
#include "project_part.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

using namespace nolvari;

namespace {

constexpr int kMaxFrames = 1 << 22;       // about 11 hours at 100 frames a second
constexpr int kMaxFrameIndex = 1 << 26;

struct UndoStep {
    Melody before, after;
    int meter_before, meter_after;
};

struct Run {
    bool open = false;
    bool audio = false;  // frames (true) or one note analysis (false)
    int tempo = 0, meter_code = 0, frames_per_beat = 0;
    int32_t next_index = 0;
    bool sorted = true;
    std::vector<FramePitch> frames;
    FrameTracker tracker;
    bool notes_ready = false;
    Melody notes;  // run ticks: frame 0 / the first note array entry is tick 0
    bool merged = false;
};

// The count the calling thread's last call of NV_GetMelodyNotes with null
// arrays answered, which is the room its arrays were made with (-1: none
// asked since its last fill).  A take's melody grows between the two calls,
// and another thread may ask in between: the room is the thread's own.
thread_local int tEntriesAnswered = -1;

struct State {
    std::mutex mutex;
    Run run;
    Melody melody;
    int meter_code = 0;
    std::vector<float> frame_pitch;  // of the last audio run, for NV_INFO_FRAME_PITCH
    std::vector<UndoStep> undo;
    size_t cursor = 0;
    bool pending = false;  // the melody changed since the last undo mark
    Melody pending_before;
    int pending_meter = 0;
};

State& S() {
    static State s;
    return s;
}

// Called before every change of the held melody: remembers the state that
// an undo step recorded later will go back to.
void BeforeChange(State& s) {
    if (s.pending) return;
    s.pending = true;
    s.pending_before = s.melody;
    s.pending_meter = s.meter_code;
}

void ComputeRunNotes(State& s) {
    Run& r = s.run;
    if (!r.audio || r.notes_ready) return;
    if (!r.sorted) {
        std::stable_sort(r.frames.begin(), r.frames.end(), [](const FramePitch& a, const FramePitch& b) { return a.index < b.index; });
        // A frame index given twice keeps the later spectrum.
        std::vector<FramePitch> unique;
        unique.reserve(r.frames.size());
        for (const FramePitch& f : r.frames) {
            if (!unique.empty() && unique.back().index == f.index) unique.back() = f;
            else unique.push_back(f);
        }
        r.frames.swap(unique);
        r.sorted = true;
    }
    std::vector<RunNote> rn = TrackNotes(r.frames, {r.tempo, r.frames_per_beat}, &s.frame_pitch);
    r.notes.clear();
    int64_t prev_end = 0;
    for (const RunNote& n : rn) {
        int64_t a = std::max<int64_t>(prev_end, std::llround(std::max(0.0, n.start)));
        int64_t b = std::min<int64_t>(kMaxTick, std::llround(n.end));
        if (b <= a) continue;
        r.notes.push_back({a, b - a, static_cast<uint8_t>(n.pitch)});
        prev_end = b;
    }
    r.notes_ready = true;
}

// The option of NV_GetMelodyNotes in either of its two forms.
int OptionValue(const int* option) {
    uintptr_t raw = reinterpret_cast<uintptr_t>(option);
    if (raw < NV_OPTION_PLAIN_LIMIT) return static_cast<int>(raw);
    return *option;
}

// Snap grid in ticks for an option value, or -1 when the value is not one.
int OptionGrid(int option) {
    int division = option & 0xFF;
    if (option & ~0xFF) return -1;
    if (division == 0) return 0;
    int bar_of_four = 4 * kTicksPerQuarter;
    if (bar_of_four % division) return -1;
    return bar_of_four / division;
}

bool ReadFile(const char* path, long offset, std::vector<uint8_t>& out) {
    FILE* f = std::fopen(path, "rb");
    if (!f) return false;
    bool ok = std::fseek(f, 0, SEEK_END) == 0;
    long size = ok ? std::ftell(f) : -1;
    ok = ok && size >= 0 && offset <= size && std::fseek(f, offset, SEEK_SET) == 0;
    if (ok) {
        // Only the bytes a part can hold are read: the header says how many follow.
        size_t want = static_cast<size_t>(std::min<long>(size - offset, static_cast<long>(kPartHeaderSize + size_t{kMaxNotes} * kPartNoteSize)));
        out.resize(want);
        ok = std::fread(out.data(), 1, want, f) == want;
    }
    std::fclose(f);
    return ok;
}

template <class F>
auto Guarded(int failure, F&& f) -> int {
    try {
        return f();
    } catch (...) {
        return failure;  // out of memory: nothing crosses the C boundary
    }
}

}  // namespace

extern "C" KP_EXPORT int WINAPI NV_CreateAnalyser(int tempo, int meter_code, int fft_size, int frames_per_beat) {
    return Guarded(NV_ERROR_MEMORY, [&] {
        if (tempo < NV_MIN_TEMPO || tempo > NV_MAX_TEMPO || meter_code < 0 || meter_code > 255) return NV_ERROR_ARGUMENT;
        bool audio = fft_size == 4096;
        if (!audio && fft_size != 0) return NV_ERROR_ARGUMENT;
        if (audio && (frames_per_beat < 1 || frames_per_beat > 192)) return NV_ERROR_ARGUMENT;
        State& s = S();
        std::lock_guard lock(s.mutex);
        // A run left open by a caller is replaced, never allowed to block the next one.
        s.run = Run{};
        s.run.open = true;
        s.run.audio = audio;
        s.run.tempo = tempo;
        s.run.meter_code = meter_code;
        s.run.frames_per_beat = audio ? frames_per_beat : kTicksPerQuarter;
        if (audio) s.frame_pitch.clear();
        return NV_OK;
    });
}

extern "C" KP_EXPORT int WINAPI NV_FrameAnalysis(int frame_index, const float* spectrum) {
    return Guarded(NV_ERROR_MEMORY, [&] {
        State& s = S();
        std::lock_guard lock(s.mutex);
        Run& r = s.run;
        if (!r.open) return NV_ERROR_NO_RUN;
        if (!r.audio) return NV_ERROR_WRONG_RUN;
        if (!spectrum || frame_index < -1) return NV_ERROR_ARGUMENT;
        if (r.frames.size() >= static_cast<size_t>(kMaxFrames)) return NV_ERROR_FULL;
        int32_t index = frame_index < 0 ? r.next_index : frame_index;
        if (index >= kMaxFrameIndex) return NV_ERROR_FULL;
        if (!r.frames.empty() && index <= r.frames.back().index) r.sorted = false;
        r.frames.emplace_back();
        AnalyseFrame(r.tracker, index, spectrum, r.frames.back());
        r.next_index = index + 1;
        r.notes_ready = false;
        return r.frames.back().valid ? NV_OK : NV_ERROR_SPECTRUM;
    });
}

extern "C" KP_EXPORT int WINAPI NV_MidiAnalysis(int count, const BYTE* pitches, const WORD* durations) {
    return Guarded(NV_ERROR_MEMORY, [&] {
        State& s = S();
        std::lock_guard lock(s.mutex);
        Run& r = s.run;
        if (!r.open) return NV_ERROR_NO_RUN;
        if (r.audio) return NV_ERROR_WRONG_RUN;
        if (count < 0 || count > kMaxNotes || (count > 0 && (!pitches || !durations))) return NV_ERROR_ARGUMENT;
        Melody m;
        if (!ReadEntries(count, pitches, durations, 0, m)) return NV_ERROR_ARGUMENT;
        r.notes.swap(m);
        r.notes_ready = true;
        return NV_OK;
    });
}

extern "C" KP_EXPORT int WINAPI NV_MergeMelody(double start_bar, double end_bar) {
    return Guarded(NV_ERROR_MEMORY, [&] {
        State& s = S();
        std::lock_guard lock(s.mutex);
        Run& r = s.run;
        if (!r.open) return NV_ERROR_NO_RUN;
        if (!std::isfinite(start_bar) || !std::isfinite(end_bar) || start_bar < 0) return NV_ERROR_ARGUMENT;
        ComputeRunNotes(s);
        BeforeChange(s);
        int64_t from = BarsToTicks(start_bar, r.meter_code);
        int64_t run_end = r.notes.empty() ? 0 : r.notes.back().start + r.notes.back().length;
        // Without an end bar the take covers what it holds; a whole file (0, 0)
        // replaces the melody entirely.
        int64_t to = end_bar > start_bar ? BarsToTicks(end_bar, r.meter_code) : from + run_end;
        if (start_bar == 0 && end_bar == 0) {
            s.melody.clear();
            to = from + run_end;
        }
        Melody piece = ExtractRange(r.notes, 0, to - from);
        Overwrite(s.melody, piece, from, to - from);
        // Bars of the held melody are counted in the meter of the last run merged
        // into it, which is the song's meter at that time.
        s.meter_code = r.meter_code;
        r.merged = true;
        return NV_OK;
    });
}

extern "C" KP_EXPORT int WINAPI NV_DestroyAnalyser(void) {
    State& s = S();
    std::lock_guard lock(s.mutex);
    if (!s.run.open) return NV_ERROR_NO_RUN;
    if (s.run.audio && !s.run.notes_ready) {
        try {
            ComputeRunNotes(s);  // keeps the frame pitch of the run for the info query
        } catch (...) {
        }
    }
    s.run.frames = {};
    s.run.notes = {};
    s.run.open = false;
    return NV_OK;
}

extern "C" KP_EXPORT int WINAPI NV_GetMelodyBars(int* first_bar, int* last_bar) {
    if (!first_bar || !last_bar) return NV_ERROR_ARGUMENT;
    State& s = S();
    std::lock_guard lock(s.mutex);
    MelodyBars(s.melody, s.meter_code, first_bar, last_bar);
    return NV_OK;
}

extern "C" KP_EXPORT int WINAPI NV_GetMelodyNotes(BYTE* pitches, WORD* durations, const int* option) {
    return Guarded(-1, [&] {
        int grid = OptionGrid(OptionValue(option));
        if (grid < 0) return -1;
        State& s = S();
        std::lock_guard lock(s.mutex);
        // An open, unmerged run that has material answers with its own notes
        // (the track-melody export reads them so); otherwise the held melody.
        const Melody* m = &s.melody;
        Run& r = s.run;
        if (r.open && !r.merged && (r.audio ? !r.frames.empty() : r.notes_ready)) {
            ComputeRunNotes(s);
            m = &r.notes;
        }
        if (!pitches || !durations) return tEntriesAnswered = CountEntries(*m, grid);
        // A melody that grew since the count (the worker went on with a live
        // take) must not run past the arrays sized by it.
        const int room = tEntriesAnswered;
        tEntriesAnswered = -1;
        return WriteEntries(*m, grid, pitches, durations, room);
    });
}

extern "C" KP_EXPORT int WINAPI NV_GetMelodyInfo(int what, void* buffer, int size) {
    return Guarded(-1, [&] {
        State& s = S();
        std::lock_guard lock(s.mutex);
        if (size < 0) return -1;
        if (what == NV_INFO_SUMMARY) {
            if (!buffer || size < static_cast<int>(sizeof(NV_MelodyInfo))) return -1;
            NV_MelodyInfo info{};
            info.version = NV_INFO_VERSION;
            info.notes = static_cast<int>(s.melody.size());
            MelodyBars(s.melody, s.meter_code, &info.first_bar, &info.last_bar);
            info.meter_code = s.meter_code;
            info.run_open = s.run.open ? 1 : 0;
            info.run_frames = static_cast<int>(s.run.frames.size());
            info.undo_steps = static_cast<int>(s.undo.size());
            info.undo_cursor = static_cast<int>(s.cursor);
            std::memcpy(buffer, &info, sizeof info);
            return static_cast<int>(sizeof info);
        }
        if (what == NV_INFO_FRAME_PITCH) {
            if (s.run.open && s.run.audio) ComputeRunNotes(s);
            int count = static_cast<int>(s.frame_pitch.size());
            if (!buffer) return count;
            int n = std::min(count, size / static_cast<int>(sizeof(float)));
            std::memcpy(buffer, s.frame_pitch.data(), sizeof(float) * n);
            return n;
        }
        return -1;
    });
}

extern "C" KP_EXPORT int WINAPI NV_SaveProject(const char* path) {
    return Guarded(-1, [&] {
        if (!path) return -1;
        State& s = S();
        std::lock_guard lock(s.mutex);
        std::vector<uint8_t> part = EncodeProjectPart(s.melody, s.meter_code);
        FILE* f = std::fopen(path, "wb");
        if (!f) return -1;
        bool ok = std::fwrite(part.data(), 1, part.size(), f) == part.size();
        ok = std::fclose(f) == 0 && ok;
        return ok ? static_cast<int>(part.size()) : -1;
    });
}

extern "C" KP_EXPORT int WINAPI NV_LoadProject(const char* path, int offset, int /*version*/) {
    return Guarded(-1, [&] {
        if (!path || offset < 0) return -1;
        std::vector<uint8_t> bytes;
        if (!ReadFile(path, offset, bytes)) return -1;
        Melody m;
        int meter = 0;
        size_t n = DecodeProjectPart(bytes.data(), bytes.size(), m, meter);
        if (n == 0) return -1;
        State& s = S();
        std::lock_guard lock(s.mutex);
        BeforeChange(s);
        s.melody.swap(m);
        s.meter_code = meter;
        return static_cast<int>(n);
    });
}

extern "C" KP_EXPORT int WINAPI NV_MoveMelody(double src_start, double src_end, double dst_pos, int mode) {
    return Guarded(NV_ERROR_MEMORY, [&] {
        if (!std::isfinite(src_start) || !std::isfinite(src_end) || !std::isfinite(dst_pos)) return NV_ERROR_ARGUMENT;
        State& s = S();
        std::lock_guard lock(s.mutex);
        if (mode < 2 || mode > 6) return NV_OK;  // modes that change no clip change no note
        Melody& m = s.melody;
        int64_t a = BarsToTicks(src_start, s.meter_code);
        int64_t end_of_melody = m.empty() ? 0 : m.back().start + m.back().length;
        int64_t b = src_end < 0 ? std::max(a, end_of_melody) : BarsToTicks(src_end, s.meter_code);
        int64_t d = BarsToTicks(dst_pos, s.meter_code);
        if (b <= a) return NV_OK;
        BeforeChange(s);
        Melody piece = ExtractRange(m, a, b);
        switch (mode) {
        case 2:  // paste inserting
            OpenGap(m, d, b - a);
            Overwrite(m, piece, d, b - a);
            break;
        case 3:  // delete and close the gap
            CutRange(m, a, b, true);
            break;
        case 4:  // move: over the destination, leaving a gap at the source
            CutRange(m, a, b, false);
            Overwrite(m, piece, d, b - a);
            break;
        case 5:  // paste overwriting
            Overwrite(m, piece, d, b - a);
            break;
        case 6:  // delete leaving a gap
            CutRange(m, a, b, false);
            break;
        }
        return NV_OK;
    });
}

extern "C" KP_EXPORT int WINAPI NV_ClearMelody(void) {
    State& s = S();
    std::lock_guard lock(s.mutex);
    try {
        BeforeChange(s);
    } catch (...) {
        s.pending = false;
    }
    s.melody.clear();
    return NV_OK;
}

extern "C" KP_EXPORT int WINAPI NV_AddUndo(void) {
    return Guarded(NV_ERROR_MEMORY, [&] {
        State& s = S();
        std::lock_guard lock(s.mutex);
        UndoStep step{s.pending ? s.pending_before : s.melody, s.melody, s.pending ? s.pending_meter : s.meter_code, s.meter_code};
        s.undo.resize(s.cursor);  // a new step discards what could have been redone
        s.undo.push_back(std::move(step));
        s.cursor = s.undo.size();
        s.pending = false;
        return NV_OK;
    });
}

extern "C" KP_EXPORT int WINAPI NV_Undo(int direction) {
    return Guarded(NV_ERROR_MEMORY, [&] {
        State& s = S();
        std::lock_guard lock(s.mutex);
        if (direction) {
            if (s.cursor == 0) return NV_ERROR_NO_STEP;
            --s.cursor;
            s.melody = s.undo[s.cursor].before;
            s.meter_code = s.undo[s.cursor].meter_before;
        } else {
            if (s.cursor >= s.undo.size()) return NV_ERROR_NO_STEP;
            s.melody = s.undo[s.cursor].after;
            s.meter_code = s.undo[s.cursor].meter_after;
            ++s.cursor;
        }
        s.pending = false;
        return NV_OK;
    });
}

extern "C" KP_EXPORT int WINAPI NV_ResetUndo(void) {
    State& s = S();
    std::lock_guard lock(s.mutex);
    s.undo.clear();
    s.undo.shrink_to_fit();
    s.cursor = 0;
    s.pending = false;
    return NV_OK;
}

extern "C" KP_EXPORT int WINAPI NV_GetPitchRevise(void) { return 0; }
