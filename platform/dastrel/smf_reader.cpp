// Strict reading of a standard MIDI file image and the choice of its melody
// (rules in dastrel.h).  Every read goes through a bounded cursor; sizes
// from the file are checked against the bytes that remain before use.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string>

#include "dastrel.h"
#include "melody.h"

namespace dastrel {
namespace {

// 2^40 ticks times 192 stays below 2^48, so the product in To192 cannot overflow.
constexpr int64_t kMaxTrackTicks = int64_t(1) << 40;
constexpr int64_t kMaxMelodyTicks = int64_t(1) << 32;
constexpr int kSingLow = 45, kSingHigh = 84;
constexpr int kDrumChannel = 9;
constexpr double kMinMonophony = 0.5;  // below: chords, not a line

// Take either hands out n bytes and moves on, or changes nothing. The pointers lead into the
// caller's image, which must outlive them.
struct Cursor {
    const uint8_t* p;
    size_t left;
    bool Take(size_t n, const uint8_t** out) {
        if (n > left) return false;
        *out = p;
        p += n;
        left -= n;
        return true;
    }
};

uint32_t Be32(const uint8_t* p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]; }
uint16_t Be16(const uint8_t* p) { return uint16_t((p[0] << 8) | p[1]); }

// 0, or DS_ERROR_TRUNCATED / DS_ERROR_BAD_EVENT.
int ReadVlq(Cursor& c, uint32_t* value) {
    uint32_t v = 0;
    // Seven bits per byte, high part first: 0x81 0x48 gives 1 * 128 + 72 = 200. A fourth byte that
    // still has its top bit set is an error.
    for (int i = 0; i < 4; ++i) {
        const uint8_t* b;
        if (!c.Take(1, &b)) return DS_ERROR_TRUNCATED;
        v = (v << 7) | (*b & 0x7F);
        if (!(*b & 0x80)) {
            *value = v;
            return 0;
        }
    }
    return DS_ERROR_BAD_EVENT;
}

struct RawNote {
    int64_t on, off;  // file ticks
    uint8_t key, channel;
};

struct TimedValue {
    int64_t tick = -1;  // -1: none yet
    int value = 0;
};

struct Track {
    std::string name;  // track and instrument names, lower case, joined
    std::vector<RawNote> notes;
    std::array<int, 16> program;
    int64_t end_tick = 0;
};

struct FileInfo {
    int division = 0;
    std::vector<Track> tracks;
    TimedValue tempo;  // bpm
    TimedValue meter;  // meter code
};

int MeterCode(int numerator, int denominator_power) {
    if (denominator_power == 2) {
        if (numerator == 4) return 0;
        if (numerator == 3) return 1;
        if (numerator == 2) return 2;
    }
    if (numerator == 2 && denominator_power == 1) return 0;
    // 6/8 must be caught before the general rule, which would find 24 = 3 * 8 and return 1.
    if (numerator == 6 && denominator_power == 3) return 3;
    if (denominator_power > 7) return 0;
    // quarters per bar = numerator * 4 / 2^power, compared exactly
    const int64_t quarters_times_den = int64_t(numerator) * 4;
    // Example: 4/8 gives 16 against den 8, so it equals 2 * den and returns 2. Bars of other
    // lengths, such as 12/8, fall to 0.
    const int64_t den = int64_t(1) << denominator_power;
    if (quarters_times_den == 4 * den) return 0;
    if (quarters_times_den == 3 * den) return 1;
    if (quarters_times_den == 2 * den) return 2;
    return 0;
}

void Earliest(TimedValue& slot, int64_t tick, int value) {
    // Tracks are read one after another, so a later track can still bring an earlier tick. At
    // equal ticks the first value read stays.
    if (slot.tick < 0 || tick < slot.tick) slot = {tick, value};
}

std::string Lower(const uint8_t* p, size_t n) {
    std::string s(reinterpret_cast<const char*>(p), n);
    for (char& ch : s)
        if (ch >= 'A' && ch <= 'Z') ch = char(ch - 'A' + 'a');
    return s;
}

// Parses one chunk and appends a Track only on success. Tempo and meter go to `info`, shared by
// all tracks; total_notes runs over the whole file.
int ReadTrack(Cursor track, FileInfo& info, size_t& total_notes) {
    Track t;
    t.program.fill(-1);
    // Sounding notes per channel and key: index into t.notes, or -1.
    std::vector<int32_t> open(16 * 128, -1);
    int64_t tick = 0;
    uint8_t running = 0;
    // Ends the sounding note of a key at the current tick, if there is one. Slots hold indices
    // because t.notes may move in memory as it grows.
    auto close = [&](int ch, int key) {
        int32_t& slot = open[ch * 128 + key];
        if (slot >= 0) {
            t.notes[slot].off = tick;
            slot = -1;
        }
    };
    while (track.left > 0) {
        uint32_t delta;
        if (int r = ReadVlq(track, &delta)) return r;
        tick += delta;
        if (tick > kMaxTrackTicks) return DS_ERROR_TOO_LARGE;
        const uint8_t* b;
        if (!track.Take(1, &b)) return DS_ERROR_TRUNCATED;
        uint8_t status = *b;
        bool first_data_taken = false;
        if (!(status & 0x80)) {
            if (!running) return DS_ERROR_BAD_EVENT;
            status = running;
            first_data_taken = true;
        }
        if (status < 0xF0) {
            running = status;
            // 0xC0 and 0xD0 both give 0xC0 under the mask 0xE0; these two messages carry one data
            // byte, the others two.
            const int need = ((status & 0xE0) == 0xC0) ? 1 : 2;
            uint8_t data[2] = {0, 0};
            int have = 0;
            if (first_data_taken) data[have++] = *b;
            while (have < need) {
                const uint8_t* d;
                if (!track.Take(1, &d)) return DS_ERROR_TRUNCATED;
                if (*d & 0x80) return DS_ERROR_BAD_EVENT;
                data[have++] = *d;
            }
            const int ch = status & 0x0F;
            const int type = status & 0xF0;
            if (type == 0x90 && data[1] > 0) {
                // A key struck again while sounding ends its earlier note here; otherwise the slot
                // would be overwritten and that note would run to the track's end.
                close(ch, data[0]);
                if (++total_notes > DS_MAX_NOTES) return DS_ERROR_TOO_LARGE;
                open[ch * 128 + data[0]] = int32_t(t.notes.size());
                t.notes.push_back({tick, -1, data[0], uint8_t(ch)});
            } else if (type == 0x80 || type == 0x90) {
                close(ch, data[0]);
            } else if (type == 0xC0 && t.program[ch] < 0) {
                t.program[ch] = data[0];
            }
            continue;
        }
        if (status == 0xF0 || status == 0xF7) {
            uint32_t len;
            if (int r = ReadVlq(track, &len)) return r;
            const uint8_t* skip;
            if (!track.Take(len, &skip)) return DS_ERROR_TRUNCATED;
            continue;
        }
        if (status != 0xFF) return DS_ERROR_BAD_EVENT;
        const uint8_t* type;
        if (!track.Take(1, &type)) return DS_ERROR_TRUNCATED;
        uint32_t len;
        if (int r = ReadVlq(track, &len)) return r;
        const uint8_t* data;
        if (!track.Take(len, &data)) return DS_ERROR_TRUNCATED;
        if (*type == 0x2F) break;
        if (*type == 0x51 && len == 3) {
            const uint32_t usec = (uint32_t(data[0]) << 16) | (uint32_t(data[1]) << 8) | data[2];
            if (usec > 0) {
                const long bpm = std::lround(60000000.0 / usec);
                // 500000 microseconds give 120 bpm. A tempo outside 4..1000 is passed over, so a
                // later valid one can take its place.
                if (bpm >= 4 && bpm <= 1000) Earliest(info.tempo, tick, int(bpm));
            }
        } else if (*type == 0x58 && len >= 2) {
            Earliest(info.meter, tick, MeterCode(data[0], data[1]));
        } else if ((*type == 0x03 || *type == 0x04) && len > 0) {
            t.name += Lower(data, len);
            // The line break keeps the end of one name and the start of the next from forming a
            // keyword together.
            t.name += '\n';
        }
    }
    t.end_tick = tick;
    for (RawNote& n : t.notes)
        if (n.off < 0) n.off = tick;
    info.tracks.push_back(std::move(t));
    return 0;
}

int ReadFile(const uint8_t* image, size_t size, FileInfo& info) {
    Cursor c{image, size};
    const uint8_t* h;
    if (!c.Take(8, &h) || std::memcmp(h, "MThd", 4) != 0) {
        return (size >= 4 && std::memcmp(image, "MThd", 4) == 0) ? DS_ERROR_TRUNCATED : DS_ERROR_NOT_MIDI;
    }
    const uint32_t header_len = Be32(h + 4);
    if (header_len < 6) return DS_ERROR_BAD_HEADER;
    const uint8_t* body;
    if (!c.Take(header_len, &body)) return DS_ERROR_TRUNCATED;
    const int format = Be16(body);
    const int ntracks = Be16(body + 2);
    const int division = Be16(body + 4);
    if (format > 2 || ntracks == 0) return DS_ERROR_BAD_HEADER;
    // Bit 15 set means SMPTE time instead of ticks per quarter, which To192 cannot convert.
    if (division == 0 || (division & 0x8000)) return DS_ERROR_DIVISION;
    info.division = division;
    size_t total_notes = 0;
    int read = 0;
    while (read < ntracks) {
        const uint8_t* ch;
        if (!c.Take(8, &ch)) return DS_ERROR_TRUNCATED;
        const uint32_t len = Be32(ch + 4);
        const uint8_t* data;
        if (!c.Take(len, &data)) return DS_ERROR_TRUNCATED;
        // Not counted towards ntracks. Each pass uses up at least 8 bytes, so the loop ends even
        // if tracks are missing.
        if (std::memcmp(ch, "MTrk", 4) != 0) continue;  // alien chunk
        if (int r = ReadTrack(Cursor{data, len}, info, total_notes)) return r;
        ++read;
    }
    return 0;
}

// Adding half the division rounds to the nearest tick: at 480 per quarter, tick 2 is 0.8 and
// becomes (384 + 240) / 480 = 1.
int64_t To192(int64_t tick, int division) { return (tick * kTicksPerQuarter + division / 2) / division; }

int NameRank(const std::string& name) {
    static const char* const kMelody[] = {
        "melody", "melodie", "vocal", "voice", "vox", "sing",
        "\xD0\xFD\xC2\xC9", "\xC8\xCB\xC9\xF9", "\xD6\xF7\xB3\xAA", "\xB8\xE8",  // GBK
        "\xE6\x97\x8B\xE5\xBE\x8B", "\xE4\xBA\xBA\xE5\xA3\xB0", "\xE4\xB8\xBB\xE5\x94\xB1",
        "\xE6\xAD\x8C"};  // UTF-8
    static const char* const kLead[] = {"lead", "solo", "main"};
    // Melody words are tried first, so "lead vocal" ranks 2, not 1.
    for (const char* k : kMelody)
        if (name.find(k) != std::string::npos) return 2;
    for (const char* k : kLead)
        if (name.find(k) != std::string::npos) return 1;
    return 0;
}

struct Candidate {
    int track, channel, rank;
    double score, mean_pitch, monophony;
    std::vector<LineNote> notes;  // 192 grid, sorted by start then key descending
};

bool Better(const Candidate& a, const Candidate& b) {
    if (a.rank != b.rank) return a.rank > b.rank;
    if (a.score != b.score) return a.score > b.score;
    if (a.mean_pitch != b.mean_pitch) return a.mean_pitch > b.mean_pitch;
    return false;  // the earlier one stays
}

// Needs at least one note, sorted by start. With 10 notes, 8 in the singing range and 2
// overlapping, monophony is 0.8 and the score 8 * 0.64 = 5.12.
void Score(Candidate& c) {
    int in_range = 0, overlapped = 0;
    double pitch_sum = 0;
    int64_t latest_end = INT64_MIN;
    const int64_t tolerance = kTicksPerQuarter / 8;
    for (const LineNote& n : c.notes) {
        if (n.pitch >= kSingLow && n.pitch <= kSingHigh) ++in_range;
        // Overlaps of up to 24 ticks, as in legato playing, are not counted. The INT64_MIN test
        // also keeps the subtraction from overflowing on the first note.
        if (latest_end != INT64_MIN && n.start < latest_end - tolerance) ++overlapped;
        latest_end = std::max(latest_end, n.end);
        pitch_sum += n.pitch;
    }
    const double count = double(c.notes.size());
    const double mono = 1.0 - overlapped / count;
    c.monophony = mono;
    c.score = in_range * mono * mono;
    c.mean_pitch = pitch_sum / count;
}

std::vector<LineNote> Monophonic(const std::vector<LineNote>& sorted) {
    std::vector<LineNote> line;
    line.reserve(sorted.size());
    for (const LineNote& n : sorted) {
        if (!line.empty()) {
            LineNote& prev = line.back();
            if (n.start == prev.start) continue;  // equal start: the higher key came first
            // Starts are strictly increasing here, so the cut note keeps a positive length. Notes
            // at 0..100 and 50..60 become 0..50 and 50..60; the first does not resume.
            if (n.start < prev.end) prev.end = n.start;
        }
        line.push_back(n);
    }
    return line;
}

}  // namespace

// Treats each pair of track and channel as a candidate line, scores them and reduces the best one
// to a single voice. `out` changes only on success.
int ReadMelody(const uint8_t* image, size_t size, Melody& out) {
    FileInfo info;
    if (int r = ReadFile(image, size, info)) return r;

    bool have_best = false;
    Candidate best{};
    for (size_t ti = 0; ti < info.tracks.size(); ++ti) {
        const Track& t = info.tracks[ti];
        const int rank = NameRank(t.name);
        for (int ch = 0; ch < 16; ++ch) {
            if (ch == kDrumChannel) continue;
            Candidate c{int(ti), ch, rank, 0, 0, 0, {}};
            for (const RawNote& n : t.notes) {
                if (n.channel != ch || n.key == 0) continue;
                const int64_t s = To192(n.on, info.division), e = To192(n.off, info.division);
                // Short notes can round to nothing: at 960 per quarter, ticks 0 and 2 both become
                // 0 and the note is dropped.
                if (e > s) c.notes.push_back({s, e, n.key});
            }
            if (c.notes.empty()) continue;
            // Monophonic relies on this order: at equal starts it keeps the first note, which is
            // the highest.
            std::sort(c.notes.begin(), c.notes.end(), [](const LineNote& a, const LineNote& b) {
                return a.start != b.start ? a.start < b.start : a.pitch > b.pitch;
            });
            Score(c);
            // A track with a telling name skips this test, so chords there do not rule it out.
            if (c.rank == 0 && (c.score <= 0 || c.monophony < kMinMonophony)) continue;
            if (!have_best || Better(c, best)) {
                best = std::move(c);
                have_best = true;
            }
        }
    }
    if (!have_best) return DS_ERROR_NO_MELODY;

    Melody m;
    m.notes = Monophonic(best.notes);
    const Track& t = info.tracks[best.track];
    // The best candidate has at least one note and Monophonic keeps the first, so back() is valid.
    // A track end past the last note leaves a trailing rest.
    m.end_tick = std::max(To192(t.end_tick, info.division), m.notes.back().end);
    if (m.end_tick > kMaxMelodyTicks) return DS_ERROR_TOO_LARGE;
    // Tempo and meter may come from any track, not just the chosen one.
    m.tempo = info.tempo.tick >= 0 ? info.tempo.value : 120;
    m.meter_code = info.meter.tick >= 0 ? info.meter.value : 0;
    m.program = t.program[best.channel] >= 0 ? t.program[best.channel] : 0;
    out = std::move(m);
    return 0;
}

}  // namespace dastrel
