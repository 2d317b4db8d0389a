// Writes the demo song: a format-1 standard MIDI file at 100 beats a minute
// in 4/4, 25 bars of music and a bar to ring out (62.4 s): melody, bass,
// piano chords and drums.  The melody rests in bars 9 to 16, where the demo
// vocal take sings.
//   make_demo_song OUT.mid
#include "demo_tune.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

struct Event {
    int tick;
    int order;  // note-offs before note-ons at the same tick
    std::vector<uint8_t> bytes;
};

struct Track {
    std::vector<Event> events;
    void Add(int tick, std::vector<uint8_t> bytes, int order = 1) { events.push_back({tick, order, std::move(bytes)}); }
    void Note(int channel, int key, int velocity, int start, int length) {
        Add(start, {uint8_t(0x90 | channel), uint8_t(key), uint8_t(velocity)});
        Add(start + length, {uint8_t(0x80 | channel), uint8_t(key), 0}, 0);
    }
    void Setup(int channel, int program, int volume, int pan) {
        if (program >= 0) Add(0, {uint8_t(0xC0 | channel), uint8_t(program)});
        Add(0, {uint8_t(0xB0 | channel), 7, uint8_t(volume)});
        Add(0, {uint8_t(0xB0 | channel), 10, uint8_t(pan)});
    }
};

void PutVarLen(std::vector<uint8_t>& out, uint32_t v) {
    uint8_t stack[5];
    int n = 0;
    do {
        stack[n++] = v & 0x7F;
        v >>= 7;
    } while (v);
    while (n--) out.push_back(stack[n] | (n ? 0x80 : 0));
}

void Put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(uint8_t(v >> s));
}

std::vector<uint8_t> Chunk(Track& t, int endTick) {
    std::stable_sort(t.events.begin(), t.events.end(),
                     [](const Event& a, const Event& b) { return a.tick != b.tick ? a.tick < b.tick : a.order < b.order; });
    std::vector<uint8_t> data;
    int now = 0;
    for (const Event& e : t.events) {
        PutVarLen(data, uint32_t(e.tick - now));
        now = e.tick;
        data.insert(data.end(), e.bytes.begin(), e.bytes.end());
    }
    PutVarLen(data, uint32_t(std::max(0, endTick - now)));
    data.insert(data.end(), {0xFF, 0x2F, 0x00});
    std::vector<uint8_t> chunk = {'M', 'T', 'r', 'k'};
    Put32(chunk, uint32_t(data.size()));
    chunk.insert(chunk.end(), data.begin(), data.end());
    return chunk;
}

std::vector<uint8_t> Name(const char* text) {
    std::vector<uint8_t> b = {0xFF, 0x03, uint8_t(std::string(text).size())};
    for (const char* p = text; *p; ++p) b.push_back(uint8_t(*p));
    return b;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace demo;
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_demo_song OUT.mid\n");
        return 2;
    }
    // One quiet bar after the closing chord: the song's end is where its
    // last notes have rung out, so a mixdown that stops there cuts nothing.
    const int end = (kBars + 1) * kTicksPerBar;
    const uint32_t usPerQuarter = 60000000u / kTempo;

    Track conductor;
    conductor.Add(0, Name("Kestrune demo"));
    conductor.Add(0, {0xFF, 0x58, 0x04, 4, 2, 24, 8});
    conductor.Add(0, {0xFF, 0x51, 0x03, uint8_t(usPerQuarter >> 16), uint8_t(usPerQuarter >> 8), uint8_t(usPerQuarter)});

    Track melody, bass, chords, drums;
    melody.Add(0, Name("Melody"));
    melody.Setup(0, 73, 100, 64);  // flute
    bass.Add(0, Name("Bass"));
    bass.Setup(1, 33, 105, 60);  // fingered bass
    chords.Add(0, Name("Chords"));
    chords.Setup(2, 0, 80, 70);  // piano
    drums.Add(0, Name("Drums"));
    drums.Setup(9, -1, 100, 64);

    for (int phrase = 0; phrase < 6; ++phrase) {
        const int base = phrase * kPhraseTicks;
        const int firstBar = phrase * 4;
        const bool voice = firstBar >= kVocalFirstBar && firstBar < kVocalFirstBar + kVocalBars;
        if (!voice) {
            const bool answer = phrase % 2 == 1;
            for (const Note& n : answer ? std::vector<Note>(std::begin(kPhraseB), std::end(kPhraseB))
                                        : std::vector<Note>(std::begin(kPhraseA), std::end(kPhraseA)))
                melody.Note(0, n.key + 12, 96, base + n.start, n.length - 8);
        }
    }
    for (int bar = 0; bar < kBars; ++bar) {
        const int at = bar * kTicksPerBar;
        const int chord = bar % 4;
        const int root = kChordRoots[chord];
        if (bar == kBars - 1) {  // the closing bar: a held C major chord and a cymbal
            bass.Note(1, 36, 100, at, kTicksPerBar - 24);
            for (int k : {60, 64, 67, 72}) chords.Note(2, k, 80, at, kTicksPerBar - 24);
            drums.Note(9, 36, 110, at, 96);
            drums.Note(9, 49, 100, at, 384);
            continue;
        }
        // Bass: root on 1 and 3, fifth on 2 and 4, an approach note at the end.
        for (int beat = 0; beat < 4; ++beat) {
            const int key = beat % 2 == 0 ? root : root + 7;
            bass.Note(1, key, beat == 0 ? 110 : 92, at + beat * 192, 168);
        }
        // Chords: on 1 and on the "and" of 2, held.
        const int third = kChordMinor[chord] ? 3 : 4;
        for (int k : {root + 12, root + 12 + third, root + 19}) {
            chords.Note(2, k, 76, at, 280);
            chords.Note(2, k, 70, at + 288, 456);
        }
        // Drums: kick 1 and 3 (and the "and" of 3), snare 2 and 4, eighth hi-hats.
        for (int k : {0, 384, 480}) drums.Note(9, 36, 108, at + k, 48);
        for (int k : {192, 576}) drums.Note(9, 38, 100, at + k, 48);
        for (int e = 0; e < 8; ++e) drums.Note(9, 42, e % 2 == 0 ? 90 : 64, at + e * 96, 40);
        if (bar % 8 == 7) drums.Note(9, 49, 96, at + 672, 96);  // crash into the next phrase
    }

    std::vector<uint8_t> file = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 1, 0, 5, uint8_t(kTicksPerQuarter >> 8),
                                 uint8_t(kTicksPerQuarter)};
    for (Track* t : {&conductor, &melody, &bass, &chords, &drums}) {
        std::vector<uint8_t> c = Chunk(*t, end);
        file.insert(file.end(), c.begin(), c.end());
    }
    std::FILE* f = std::fopen(argv[1], "wb");
    if (!f || std::fwrite(file.data(), 1, file.size(), f) != file.size() || std::fclose(f) != 0) {
        std::fprintf(stderr, "make_demo_song: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
