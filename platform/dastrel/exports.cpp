// The library's entry points: argument checks, the current melody, and the
// file writing of DS_GenerateMidiFile.  Host-thread calls are serialised by
// one mutex; DS_DecodeRaw never takes it.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <new>
#include <string>

#include "dastrel.h"
#include "melody.h"

using namespace dastrel;

namespace {

// Says which melody the getters return: none until a load or DS_NewMidi succeeds, then whichever
// of the two came last.
enum class Source { None, File, Take };

struct State {
    std::mutex mutex;
    Source source = Source::None;
    Melody file;  // the loaded melody
    int take_tempo = 120, take_meter = 0, take_program = 0;
};

State g_state;

// 192 / 8 = 24 ticks: in a take, a gap of 23 ticks between two notes lengthens the earlier note,
// while a gap of 24 stays a rest.
constexpr int64_t kTakeAbsorbGap = kTicksPerQuarter / 8;

// The current melody, or false when there is none.
bool CurrentMelody(Melody& out, int64_t* absorb) {
    *absorb = 0;
    // Reads g_state without locking, so the caller must hold the mutex.
    if (g_state.source == Source::File) {
        out = g_state.file;
        return true;
    }
    // A take that has no notes yet still counts as a melody: the getters then work on an empty
    // line instead of returning DS_ERROR_NO_MELODY.
    if (g_state.source == Source::Take) {
        SnapshotTake(out);
        out.tempo = g_state.take_tempo;
        out.meter_code = g_state.take_meter;
        out.program = g_state.take_program;
        *absorb = kTakeAbsorbGap;
        return true;
    }
    return false;
}

// errno is only meaningful here if the caller set it to 0 before the failing call; otherwise an
// older error could be returned.
int ErrnoOr(int fallback) { return errno > 0 ? errno : fallback; }

// Writes the image to a new file beside `path` and renames it over `path`.
int WriteFileAtomically(const std::string& path, const std::vector<uint8_t>& image) {
    // DS_GenerateMidiFile gets here without the mutex, so the counter is atomic and two calls at
    // the same clock stamp still get different names.
    static std::atomic<unsigned> serial{0};
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    std::string temp;
    std::FILE* f = nullptr;
    for (int attempt = 0; attempt < 16 && !f; ++attempt) {
        temp = path + ".tmp" + std::to_string(stamp % 1000000007) + "_" + std::to_string(serial++);
        errno = 0;
        f = std::fopen(temp.c_str(), "wbx");  // exclusive: never reuse a file someone else made
        if (!f && errno != EEXIST) return ErrnoOr(DS_ERROR_IO);
    }
    if (!f) return ErrnoOr(DS_ERROR_IO);
    errno = 0;
    const size_t written = image.empty() ? 0 : std::fwrite(image.data(), 1, image.size(), f);
    int r = 0;
    if (written != image.size()) r = ErrnoOr(DS_ERROR_IO);
    errno = 0;
    // fclose writes out what is still buffered, so a full disk may show up only here. An earlier
    // write error keeps priority.
    if (std::fclose(f) != 0 && r == 0) r = ErrnoOr(DS_ERROR_IO);
    if (r == 0) {
        std::error_code ec;
        // The rename comes after the close, so `path` gets the new content only once it is
        // complete; on failure an old file there stays as it was.
        std::filesystem::rename(temp, path, ec);
        if (ec) r = ec.value() > 0 ? ec.value() : DS_ERROR_IO;
    }
    if (r != 0) std::remove(temp.c_str());
    return r;
}

}  // namespace

extern "C" KP_EXPORT int WINAPI DS_LoadMelody(const void* image, int size, int* meter_code, int* tempo) try {
    if (size < 0 || (size > 0 && !image) || !meter_code || !tempo) return DS_ERROR_ARGUMENT;
    Melody m;
    // Parsing runs on a local melody before the lock is taken: a bad image leaves the current
    // melody and both outputs untouched.
    const int r = ReadMelody(static_cast<const uint8_t*>(image), size_t(size), m);
    if (r != 0) return r;
    std::lock_guard<std::mutex> lock(g_state.mutex);
    *meter_code = m.meter_code;
    *tempo = m.tempo;
    g_state.file = std::move(m);
    g_state.source = Source::File;
    return 0;
} catch (const std::bad_alloc&) {
    return DS_ERROR_TOO_LARGE;
} catch (...) {
    return DS_ERROR_ARGUMENT;
}

extern "C" KP_EXPORT int WINAPI DS_GetMelodyNotes(BYTE* pitches, WORD* durations, int* count) try {
    if (!count || *count < 0 || (!pitches) != (!durations)) return DS_ERROR_ARGUMENT;
    std::lock_guard<std::mutex> lock(g_state.mutex);
    Melody m;
    int64_t absorb;
    if (!CurrentMelody(m, &absorb)) {
        *count = 0;
        return DS_ERROR_NO_MELODY;
    }
    const std::vector<NoteEntry> entries = ToEntries(m, absorb);
    if (!pitches) {
        *count = int(entries.size());
        return 0;
    }
    // A take may grow between the size query and this call. The entries that fit are copied, and
    // DS_ERROR_CAPACITY tells that more exist.
    const size_t n = entries.size() < size_t(*count) ? entries.size() : size_t(*count);
    for (size_t i = 0; i < n; ++i) {
        pitches[i] = entries[i].pitch;
        durations[i] = entries[i].duration;
    }
    *count = int(n);
    return n < entries.size() ? DS_ERROR_CAPACITY : 0;
} catch (const std::bad_alloc&) {
    return DS_ERROR_TOO_LARGE;
} catch (...) {
    return DS_ERROR_ARGUMENT;
}

extern "C" KP_EXPORT int WINAPI DS_GetMelodyFile(void* buffer, int* size) try {
    if (!size || *size < 0) return DS_ERROR_ARGUMENT;
    std::lock_guard<std::mutex> lock(g_state.mutex);
    // The capacity is saved before the size is zeroed, so failures past this point report 0 bytes.
    const int capacity = *size;
    *size = 0;
    Melody m;
    int64_t absorb;
    if (!CurrentMelody(m, &absorb)) return DS_ERROR_NO_MELODY;
    const std::vector<NoteEntry> entries = ToEntries(m, absorb);
    std::vector<uint8_t> image;
    if (int r = WriteMidiImage(entries.data(), entries.size(), m.tempo, m.meter_code, m.program,
                               kTicksPerQuarter, false, image))
        return r;
    if (image.size() > 0x7FFFFFFF) return DS_ERROR_TOO_LARGE;
    if (!buffer) {
        *size = int(image.size());
        return 0;
    }
    // Unlike DS_GetMelodyNotes, nothing is copied in part; the needed size comes from a call with
    // a null buffer.
    if (image.size() > size_t(capacity)) return DS_ERROR_CAPACITY;
    std::memcpy(buffer, image.data(), image.size());
    *size = int(image.size());
    return 0;
} catch (const std::bad_alloc&) {
    return DS_ERROR_TOO_LARGE;
} catch (...) {
    return DS_ERROR_ARGUMENT;
}

extern "C" KP_EXPORT int WINAPI DS_GenerateMidiFile(const char* path, int flags, int meter_code, int tempo,
                                                    int ticks_per_quarter, const BYTE* pitches,
                                                    const WORD* durations, int count) try {
    // MIDI stores tempo as microseconds per quarter in 24 bits: 4 bpm gives 15,000,000, which
    // fits, while 3 bpm would give 20,000,000, which does not.
    if (!path || !*path || (flags & ~DS_FLAG_FORMAT1) || tempo < 4 || tempo > 60000) return DS_ERROR_ARGUMENT;
    if (ticks_per_quarter == 0) ticks_per_quarter = kTicksPerQuarter;
    if (ticks_per_quarter < 0 || ticks_per_quarter > 0x7FFF) return DS_ERROR_ARGUMENT;
    if (count < 0 || (count > 0 && (!pitches || !durations))) return DS_ERROR_ARGUMENT;
    if (count > DS_MAX_NOTES) return DS_ERROR_TOO_LARGE;
    std::vector<NoteEntry> entries(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        if (pitches[i] > 127) return DS_ERROR_ARGUMENT;
        entries[i] = {pitches[i], durations[i]};
    }
    std::vector<uint8_t> image;
    if (int r = WriteMidiImage(entries.data(), entries.size(), tempo, meter_code, -1, ticks_per_quarter,
                               (flags & DS_FLAG_FORMAT1) != 0, image))
        return r;
    return WriteFileAtomically(path, image);
} catch (const std::bad_alloc&) {
    return DS_ERROR_TOO_LARGE;
} catch (...) {
    return DS_ERROR_IO;
}

extern "C" KP_EXPORT int WINAPI DS_NewMidi(int meter_code, int tempo, int input_channel) try {
    if (tempo < 4 || tempo > 1000) return DS_ERROR_ARGUMENT;
    std::lock_guard<std::mutex> lock(g_state.mutex);
    // BeginTake clears the notes, so an earlier take cannot be resumed after this. The mutex keeps
    // the getters from reading a half-reset take.
    BeginTake(tempo);
    g_state.take_tempo = tempo;
    g_state.take_meter = meter_code;
    // The value is used as the take's program number; anything outside 0..127 becomes 0.
    g_state.take_program = (input_channel >= 0 && input_channel <= 127) ? input_channel : 0;
    g_state.source = Source::Take;
    return 0;
} catch (...) {
    return DS_ERROR_ARGUMENT;
}

extern "C" KP_EXPORT int WINAPI DS_DecodeRaw(int length, const BYTE* buffer, double time) {
    if (length < 0 || (length > 0 && !buffer)) return DS_ERROR_ARGUMENT;
    // Loading a file does not end the take: input is still stored, but the getters show the file
    // until the next DS_NewMidi, which clears the take.
    if (!TakeActive()) return DS_ERROR_NO_TAKE;
    return FeedTake(buffer, size_t(length), time);
}
