// Writing a melody as a standard MIDI file image (layout in dastrel.h).
#include "dastrel.h"
#include "melody.h"

namespace dastrel {
namespace {

// Builds the whole file image in memory: WriteMidiImage writes the header, then gathers each
// track's events in a separate buffer, because a chunk states its byte length before its data.
// Tempo and meter come first, either in a track of their own (format 1) or ahead of the notes in
// the single track. PutNotes turns running time into gaps between events, and this limit on a gap
// keeps PutVlq within its four bytes.
constexpr int64_t kMaxDelta = 0x0FFFFFFF;

// Seven-bit groups are collected lowest first and emitted in reverse, with the top bit set on all
// but the last: 480 becomes 83 60. v must not exceed kMaxDelta, or bytes overflows.
void PutVlq(std::vector<uint8_t>& out, uint32_t v) {
    uint8_t bytes[4];
    int n = 0;
    bytes[n++] = v & 0x7F;
    while (v >>= 7) bytes[n++] = uint8_t(0x80 | (v & 0x7F));
    while (n > 0) out.push_back(bytes[--n]);
}

void Put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(uint8_t(v >> s));
}

void PutTempoAndMeter(std::vector<uint8_t>& t, int tempo, int meter_code) {
    // Microseconds per quarter note: tempo 120 gives 500000, stored as 07 A1 20. The tempo must be
    // at least 4 for the result to fit three bytes.
    const uint32_t usec = 60000000u / uint32_t(tempo);
    t.insert(t.end(), {0x00, 0xFF, 0x51, 0x03, uint8_t(usec >> 16), uint8_t(usec >> 8), uint8_t(usec)});
    // numerator, power of two of the denominator, MIDI clocks per click
    uint8_t num = 6, den = 3, clocks = 36;
    if (meter_code == 0) num = 4, den = 2, clocks = 24;
    if (meter_code == 1) num = 3, den = 2, clocks = 24;
    if (meter_code == 2) num = 2, den = 2, clocks = 24;
    t.insert(t.end(), {0x00, 0xFF, 0x58, 0x04, num, den, clocks, 0x08});
}

void PutEndOfTrack(std::vector<uint8_t>& t, uint32_t delta) {
    PutVlq(t, delta);
    t.insert(t.end(), {0xFF, 0x2F, 0x00});
}

void PutChunk(std::vector<uint8_t>& out, const std::vector<uint8_t>& track) {
    out.insert(out.end(), {'M', 'T', 'r', 'k'});
    Put32(out, uint32_t(track.size()));
    out.insert(out.end(), track.begin(), track.end());
}

// The melody's events; 0 or DS_ERROR_TOO_LARGE for a gap the file cannot hold.
int PutNotes(std::vector<uint8_t>& t, const NoteEntry* entries, size_t count, int program, int tpq) {
    static const char kName[] = "Melody";
    t.insert(t.end(), {0x00, 0xFF, 0x03, uint8_t(sizeof kName - 1)});
    t.insert(t.end(), kName, kName + sizeof kName - 1);
    if (program >= 0) t.insert(t.end(), {0x00, 0xC0, uint8_t(program)});
    // Rounds absolute times, not durations, so errors never add up: at 480 per quarter, grid ticks
    // 1 and 2 land on 3 and 5.
    auto scaled = [tpq](int64_t tick192) { return (tick192 * tpq + kTicksPerQuarter / 2) / kTicksPerQuarter; };
    int64_t at192 = 0, written = 0;  // time in the 192 grid, time of the last event in file ticks
    bool note_status = false;
    auto delta_to = [&](int64_t file_tick, uint32_t* delta) {
        const int64_t d = file_tick - written;
        if (d > kMaxDelta) return false;
        *delta = uint32_t(d);
        written = file_tick;
        return true;
    };
    for (size_t i = 0; i < count; ++i) {
        const NoteEntry& e = entries[i];
        if (e.duration == 0) continue;
        const int64_t start = at192, end = at192 + e.duration;
        at192 = end;
        // A rest writes nothing; its time goes into the next event's delta.
        if (e.pitch == 0) continue;
        uint32_t delta;
        if (!delta_to(scaled(start), &delta)) return DS_ERROR_TOO_LARGE;
        PutVlq(t, delta);
        // Running status: one 0x90 serves all the notes, since each note ends as a note-on with
        // velocity 0.
        if (!note_status) t.push_back(0x90);
        note_status = true;
        t.insert(t.end(), {e.pitch, 100});
        if (!delta_to(scaled(end), &delta)) return DS_ERROR_TOO_LARGE;
        PutVlq(t, delta);
        t.insert(t.end(), {e.pitch, 0});
    }
    uint32_t delta;
    // Trailing rests are kept as the delta of the end marker.
    if (!delta_to(scaled(at192), &delta)) return DS_ERROR_TOO_LARGE;
    PutEndOfTrack(t, delta);
    return 0;
}

}  // namespace

int WriteMidiImage(const NoteEntry* entries, size_t count, int tempo, int meter_code, int program,
                   int ticks_per_quarter, bool format1, std::vector<uint8_t>& out) {
    out.clear();
    out.reserve(64 + count * 8);
    out.insert(out.end(), {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, uint8_t(format1 ? 1 : 0), 0, uint8_t(format1 ? 2 : 1),
                           uint8_t(ticks_per_quarter >> 8), uint8_t(ticks_per_quarter)});
    std::vector<uint8_t> track;
    track.reserve(48 + count * 8);
    PutTempoAndMeter(track, tempo, meter_code);
    if (format1) {
        PutEndOfTrack(track, 0);
        PutChunk(out, track);
        track.clear();
    }
    // On failure out already holds the header, so its contents are not a complete file.
    if (int r = PutNotes(track, entries, count, program, ticks_per_quarter)) return r;
    PutChunk(out, track);
    return 0;
}

}  // namespace dastrel
