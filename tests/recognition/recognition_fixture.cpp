/*
 * Brings an engine up and down around each test and converts a melody between the forms the tests
 * compare: entries read from the engine or a MIDI file, notes in seconds for scoring, and MIDI
 * bytes built by hand. Entries lie end to end, so a note's position exists only as the sum of the
 * ticks before it, and rests must be kept until that sum is taken. The helpers that read the
 * engine's melody work on whatever the last load left there, so they are called between SetUp and
 * TearDown.
 */
#include "recognition_fixture.h"

#include "kplatform.h"
#include "transcribe_take.h"

#include <cstdio>
#include <dlfcn.h>
#include <fstream>
#include <iterator>

namespace {

// The run-time libraries are loaded by their paths (see
// LoadRuntimeLibrariesByPath) and kept resident, with FluidSynth: their
// thread-local data must not be unmapped by the engine's tear-down while the
// leak checker still walks the threads at exit.
void PreloadRuntimeLibraries() {
    // SetUp runs for every test, while the libraries need pinning once per process.
    static bool done = false;
    if (done) return;
    done = true;
    dlopen("libfluidsynth.so.3", RTLD_NOW | RTLD_NODELETE);
    LoadRuntimeLibrariesByPath(RTLD_NODELETE);
}

}  // namespace

// The window comes first, so it exists before the engine starts. A failed assertion here skips the
// test body, but TearDown still runs.
void EngineTest::SetUp() {
    PreloadRuntimeLibraries();
    window = kh_window_create();
    ASSERT_EQ(KE_InitialObjects(nullptr, dir.path.c_str()), 0u);
    // The beat and the melody renders need a font; the small one is enough.
    char slot[256] = {};  // the call reads whole 256-byte slots
    std::snprintf(slot, sizeof slot, "%s", "/usr/share/sounds/sf2/TimGM6mb.sf2");
    KE_SetDefaultFont(1, slot);
}

// The engine goes before the window, so it never outlives the window it was given to post to.
void EngineTest::TearDown() {
    KE_DestroyObjects();
    if (window) kh_window_destroy(window);
}

// Only the first wait uses `ms`; once one message is in, the rest are taken with a zero wait, so
// the call drains the queue and returns.
std::vector<Message> EngineTest::Messages(int ms) {
    std::vector<Message> out;
    uint32_t id;
    uintptr_t w;
    while (kh_window_wait(window, out.empty() ? ms : 0, &id, &w, nullptr)) out.push_back({id, w});
    return out;
}

// The wait starts afresh after every message, so `ms` limits the gap between messages. Messages
// passed over are consumed; `seen` keeps them, the matching one included.
bool EngineTest::WaitFor(uint32_t id, int ms, std::vector<Message>* seen) {
    uint32_t m;
    uintptr_t w;
    while (kh_window_wait(window, ms, &m, &w, nullptr)) {
        if (seen) seen->push_back({m, w});
        if (m == id) return true;
    }
    return false;
}

// The call without buffers gives the count that sizes them; the second call's own count limits the
// copy. Zero or a negative count gives an empty melody.
Entries MelodyEntries(int option) {
    const int n = KE_GetMelodyNotes(nullptr, nullptr, &option);
    if (n <= 0) return {};
    std::vector<uint8_t> p(n);
    std::vector<uint16_t> d(n);
    const int m = KE_GetMelodyNotes(p.data(), d.data(), &option);
    Entries e;
    for (int i = 0; i < m; ++i) e.push_back({p[i], d[i]});
    return e;
}

// Rests add no note but still move the position. At tempo 120 a tick is 1/384 s, so {60,192},
// {0,96}, {62,192} gives notes at 0-0.5 s and 0.75-1.25 s. `tempo` must not be 0.
std::vector<singer::TruthNote> NotesOf(const Entries& e, int tempo) {
    std::vector<singer::TruthNote> out;
    const double secPerTick = 60.0 / (tempo * 192.0);
    long tick = 0;
    for (auto [pitch, ticks] : e) {
        if (pitch) out.push_back({tick * secPerTick, (tick + ticks) * secPerTick, pitch});
        tick += ticks;
    }
    return out;
}

// Failure is an EXPECT because ASSERT cannot be used in a function that returns a value; the test
// goes on with the take as it stands.
singer::Take MakeTake(const std::string& category, uint32_t seed, int bars, int tempo) {
    singer::Take take;
    singer::TakeOptions o;
    o.category = category;
    o.seed = seed;
    o.bars = bars;
    o.tempo = tempo;
    std::string error;
    EXPECT_TRUE(singer::MakeTake(o, take, &error)) << error;
    return take;
}

std::vector<singer::TruthNote> AnalyserAlone(const singer::Take& take) {
    singer::Transcription t = singer::TranscribeTake(take.pcm, take.tempo, take.meter_code);
    EXPECT_EQ(t.result, 0);
    return t.notes;
}

namespace {

// MIDI variable-length number: seven bits a byte, collected lowest first and written out reversed,
// with the top bit on all but the last byte. 200 becomes 81 48 hex; 0 still writes one byte.
void Var(std::vector<uint8_t>& out, uint32_t v) {
    uint8_t b[5];
    int n = 0;
    b[n++] = v & 0x7F;
    while (v >>= 7) b[n++] = 0x80 | (v & 0x7F);
    while (n) out.push_back(b[--n]);
}

// The length is big-endian and taken from `body`, so the body must be complete, end-of-track event
// included, before this is called.
void Chunk(std::vector<uint8_t>& file, const char* id, const std::vector<uint8_t>& body) {
    file.insert(file.end(), id, id + 4);
    const uint32_t n = uint32_t(body.size());
    for (int s = 24; s >= 0; s -= 8) file.push_back(uint8_t(n >> s));
    file.insert(file.end(), body.begin(), body.end());
}

}  // namespace

std::vector<uint8_t> MelodyFile(int tempo, int num, int denPow, const Entries& e, int tailTicks, const char* name,
                                int channel) {
    std::vector<uint8_t> file = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 1, 0, 2, 0, 192};
    std::vector<uint8_t> t0;
    // Microseconds a quarter, stored in three bytes: tempo 120 gives 500000, or 07 A1 20 hex.
    // Tempos under 4 would not fit.
    const uint32_t us = 60000000u / uint32_t(tempo);
    t0.insert(t0.end(), {0, 0xFF, 0x51, 3, uint8_t(us >> 16), uint8_t(us >> 8), uint8_t(us)});
    t0.insert(t0.end(), {0, 0xFF, 0x58, 4, uint8_t(num), uint8_t(denPow), 24, 8});
    t0.insert(t0.end(), {0, 0xFF, 0x2F, 0});
    Chunk(file, "MTrk", t0);
    // The name's length is written as a single byte, which holds as a variable-length number only
    // below 128.
    std::vector<uint8_t> t1 = {0, 0xFF, 0x03, uint8_t(std::char_traits<char>::length(name))};
    t1.insert(t1.end(), name, name + std::char_traits<char>::length(name));
    // MIDI has no rest event, so rests add up here and become the delta time of the next note-on,
    // or of the track's end.
    uint32_t wait = 0;
    for (auto [pitch, ticks] : e) {
        if (!pitch) {
            wait += uint32_t(ticks);
            continue;
        }
        Var(t1, wait);
        t1.insert(t1.end(), {uint8_t(0x90 | channel), uint8_t(pitch), 100});
        Var(t1, uint32_t(ticks));
        t1.insert(t1.end(), {uint8_t(0x80 | channel), uint8_t(pitch), 0});
        wait = 0;
    }
    Var(t1, wait + uint32_t(tailTicks));
    t1.insert(t1.end(), {0xFF, 0x2F, 0});
    Chunk(file, "MTrk", t1);
    return file;
}

// The assertion leaves only this function; the calling test carries on after a failed open.
void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_TRUE(f);
    if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

// A file that cannot be opened reads as empty.
std::vector<uint8_t> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Little-endian, unlike the big-endian lengths in MIDI chunks; `at + 3` must lie inside `b`.
uint32_t U32At(const std::vector<uint8_t>& b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

// Here the count comes back through the last argument, not as the result. A file the library
// refuses gives an empty list, the same as one without notes.
Entries FileEntries(const std::string& path) {
    const std::vector<uint8_t> image = ReadFile(path);
    int meter = 0, tempo = 0;
    if (DS_LoadMelody(image.data(), int(image.size()), &meter, &tempo) != 0) return {};
    int n = 0;
    DS_GetMelodyNotes(nullptr, nullptr, &n);
    std::vector<BYTE> p(n);
    std::vector<WORD> d(n);
    DS_GetMelodyNotes(p.data(), d.data(), &n);
    Entries e;
    for (int i = 0; i < n; ++i) e.push_back({p[i], d[i]});
    return e;
}
