/*
 * Makes the built-in beat patterns as complete MIDI files in memory and hands out pointers into
 * them. ClickNotes and DrumNotes list four bars of notes in ticks; BuildFile splits each note into
 * a start and an end event, sorts them and writes the bytes. The first request builds the whole
 * set, which is constant afterwards, so a returned view stays valid until the program ends and
 * callers free nothing.
 */
#include "playback/beat_templates.h"

#include <algorithm>
#include <array>
#include <vector>

namespace {

constexpr int kHiHat = 42;
constexpr int kOpenHiHat = 46;
constexpr int kBassDrum = 36;
constexpr int kSnare = 38;

struct Note {
    uint32_t tick;
    uint8_t key;
    uint8_t velocity;
    uint32_t length;
};

// The four bytes are the data of a MIDI time signature event: numerator, denominator as a power of
// two, MIDI clocks per metronome click, 32nd notes per quarter. For 6/8 they start 6, 3 (2^3 = 8),
// and the bar is 6 x 96 = 576 ticks.
struct Meter {
    uint8_t timeSignature[4];
    uint32_t ticksPerBar;
};

constexpr Meter kMeters[4] = {
    {{0x04, 0x02, 0x18, 0x08}, 768},
    {{0x03, 0x02, 0x18, 0x08}, 576},
    {{0x02, 0x02, 0x18, 0x08}, 384},
    {{0x06, 0x03, 0x0C, 0x08}, 576},
};

// Folds negative codes and codes above 2 into 3, so the result can index the four-element arrays
// without a further check.
int Bucket(int meterCode) { return meterCode >= 0 && meterCode <= 2 ? meterCode : 3; }

std::vector<Note> ClickNotes(int code) {
    static const std::vector<uint8_t> kVelocities[4] = {
        {100, 61, 80, 62}, {100, 68, 71}, {100, 68}, {100, 55, 60, 88, 47, 55}};
    // A quarter note is 192 ticks and an eighth 96, so the clicks fill the bar exactly: 4 x 192 =
    // 768 in 4/4, 6 x 96 = 576 in 6/8.
    const uint32_t spacing = code == 3 ? 96 : 192;
    const uint32_t bar = kMeters[code].ticksPerBar;
    const auto& velocities = kVelocities[code];
    std::vector<Note> notes;
    for (uint32_t b = 0; b < 4; ++b)
        for (size_t i = 0; i < velocities.size(); ++i) {
            uint32_t tick = b * bar + static_cast<uint32_t>(i) * spacing;
            uint32_t length = (code == 0 && i == 0) ? 42 : 48;
            // The last click of bar 4 is held to the end of the bar, so the track's last event
            // falls on its end. In 4/4 it starts at 2304 + 576 = 2880, lasts 768 - 576 = 192 and
            // ends at 3072 = 4 x 768.
            if (b == 3 && i + 1 == velocities.size()) length = bar - static_cast<uint32_t>(i) * spacing;
            notes.push_back({tick, kHiHat, velocities[i], length});
        }
    return notes;
}

// One bar of drums: hi-hats first, then bass drums, then snares, so that
// notes on the same tick start in that order.
std::vector<Note> DrumNotes(int code) {
    std::vector<Note> notes;
    const uint32_t bar = kMeters[code].ticksPerBar;
    for (uint32_t b = 0; b < 4; ++b) {
        const uint32_t at = b * bar;
        const bool lastBar = b == 3;
        std::vector<uint8_t> hatVelocities;
        std::vector<uint32_t> bass;
        std::vector<uint32_t> snares;
        switch (code) {
        case 0:
            hatVelocities = {100, 77, 100, 60, 100, 72, 100, 64};
            bass = {0, 288, 384};
            snares = {192, 576};
            break;
        case 1:
            hatVelocities = {100, 70, 100, 65, 100, 70};
            bass = {0};
            if (b == 1 || b == 3) bass.push_back(288);
            snares = {192, 384};
            break;
        case 2:
            // Two bars of 2/4 spell one bar of the 4/4 pattern: the even bar has its first four
            // hats and the bass at 0 and 288, the odd bar the other four hats and the bass at 384.
            hatVelocities = (b % 2 == 0) ? std::vector<uint8_t>{100, 77, 100, 60} : std::vector<uint8_t>{100, 72, 100, 64};
            bass = {0};
            if (b % 2 == 0) bass.push_back(288);
            snares = {192};
            break;
        default:
            hatVelocities = {100, 58, 57, 102, 71, 76};
            bass = {0, 480};
            snares = {288};
            break;
        }
        for (size_t i = 0; i < hatVelocities.size(); ++i) {
            uint32_t pos = static_cast<uint32_t>(i) * 96;
            Note hat{at + pos, kHiHat, hatVelocities[i], 48};
            const bool lastHat = i + 1 == hatVelocities.size();
            // The closing hat lasts 96 instead of 48 so that it reaches the bar line, as the last
            // click does: 672 + 96 = 768 in 4/4.
            if (lastBar && lastHat) {
                if (code == 0) hat = {at + pos, kOpenHiHat, 64, 96};
                if (code == 1) hat = {at + pos, kOpenHiHat, 67, 96};
                if (code == 2 || code == 3) hat.length = 96;
            }
            // An extra hat halfway between those at 384 and 480. It ends at 480, the tick where
            // the next hat starts on the same key, so it depends on note-offs being sorted first:
            // otherwise its end would cut the new note.
            if (code == 3 && lastBar && pos == 480) notes.push_back({at + 432, kHiHat, 71, 48});
            notes.push_back(hat);
        }
        for (uint32_t pos : bass) notes.push_back({at + pos, kBassDrum, 100, 48});
        for (uint32_t pos : snares) notes.push_back({at + pos, kSnare, 100, 48});
    }
    return notes;
}

// Writes a MIDI variable-length number: groups of seven bits, highest first, with the top bit set
// on all but the last. The loop collects them lowest first and the second one reverses them. 192
// becomes 0x81 0x40. Five bytes hold any 32-bit value.
void PutVarLen(std::vector<uint8_t>& out, uint32_t value) {
    uint8_t bytes[5];
    int n = 0;
    bytes[n++] = value & 0x7F;
    while (value >>= 7) bytes[n++] = static_cast<uint8_t>((value & 0x7F) | 0x80);
    while (n) out.push_back(bytes[--n]);
}

// Appends the id, the body length as four big-endian bytes, and the body. The id must have at
// least four characters, as exactly four are copied.
void PutChunk(std::vector<uint8_t>& file, const char* id, const std::vector<uint8_t>& body) {
    file.insert(file.end(), id, id + 4);
    const auto n = static_cast<uint32_t>(body.size());
    for (int shift = 24; shift >= 0; shift -= 8) file.push_back(static_cast<uint8_t>(n >> shift));
    file.insert(file.end(), body.begin(), body.end());
}

std::vector<uint8_t> BuildFile(int code, const std::vector<Note>& notes) {
    // The last two bytes are the ticks per quarter note, 192; the note positions and bar lengths
    // above are counted in that unit and must change with it.
    std::vector<uint8_t> file = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 1, 0, 2, 0, 192};
    const Meter& m = kMeters[code];
    std::vector<uint8_t> conductor = {0x00, 0xFF, 0x58, 0x04};
    conductor.insert(conductor.end(), m.timeSignature, m.timeSignature + 4);
    const uint8_t rest[] = {0x00, 0xFF, 0x59, 0x02, 0x00, 0x00,                // C major
                            0x00, 0xFF, 0x51, 0x03, 0x0B, 0x71, 0xB0,          // 750,000 us per quarter
                            0x00, 0xFF, 0x2F, 0x00};
    conductor.insert(conductor.end(), rest, rest + sizeof rest);
    PutChunk(file, "MTrk", conductor);

    struct Event {
        uint32_t tick;
        int on;  // note-offs (0) before note-ons (1) on a tick
        size_t order;
        uint8_t key;
        uint8_t velocity;
    };
    std::vector<Event> events;
    for (size_t i = 0; i < notes.size(); ++i) {
        events.push_back({notes[i].tick, 1, i, notes[i].key, notes[i].velocity});
        // The end is written as a note-on with velocity 0 rather than a true note-off, so one
        // status byte can serve the whole track.
        events.push_back({notes[i].tick + notes[i].length, 0, i, notes[i].key, 0});
    }
    std::stable_sort(events.begin(), events.end(), [](const Event& a, const Event& b) {
        if (a.tick != b.tick) return a.tick < b.tick;
        if (a.on != b.on) return a.on < b.on;
        return a.order < b.order;
    });
    std::vector<uint8_t> drums;
    uint32_t last = 0;
    for (size_t i = 0; i < events.size(); ++i) {
        // Times are stored as distances from the previous event. The sort guarantees that the
        // unsigned subtraction cannot wrap.
        PutVarLen(drums, events[i].tick - last);
        if (i == 0) drums.push_back(0x99);  // note-on, channel 10; running status after
        drums.push_back(events[i].key);
        drums.push_back(events[i].velocity);
        last = events[i].tick;
    }
    // No note may end after bar 4, or this distance would wrap to a huge value.
    PutVarLen(drums, 4 * m.ticksPerBar - last);
    drums.insert(drums.end(), {0xFF, 0x2F, 0x00});
    PutChunk(file, "MTrk", drums);
    return file;
}

struct TemplateSet {
    std::array<std::vector<uint8_t>, 4> clicks;
    std::array<std::vector<uint8_t>, 4> drums;
    TemplateSet() {
        for (int code = 0; code < 4; ++code) {
            clicks[static_cast<size_t>(code)] = BuildFile(code, ClickNotes(code));
            drums[static_cast<size_t>(code)] = BuildFile(code, DrumNotes(code));
        }
    }
};

const TemplateSet& Templates() {
    // Built by the first caller; the language makes this initialisation happen once even when
    // threads race for it.
    static const TemplateSet set;
    return set;
}

// The view borrows the vector's storage, so it must be given a vector that outlives it, such as
// those of the static set.
BeatTemplate View(const std::vector<uint8_t>& file) { return {file.data(), static_cast<uint32_t>(file.size())}; }

}  // namespace

BeatTemplate ClickTemplate(int meterCode) { return View(Templates().clicks[static_cast<size_t>(Bucket(meterCode))]); }
BeatTemplate DrumTemplate(int meterCode) { return View(Templates().drums[static_cast<size_t>(Bucket(meterCode))]); }
