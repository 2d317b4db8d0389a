/*
 * Puts one bar of a count-in pattern in front of a song by parsing both MIDI files into tracks of
 * events with absolute ticks, shifting the song and writing a new file. The pattern's first bar
 * becomes an extra track, rescaled to the song's time division. Parsing expands running status, so
 * each stored event stands alone and can be moved or reordered before the writer turns ticks back
 * into deltas. PutCountInBefore applies this to a song plan and changes the plan only after every
 * step has succeeded.
 */
#include "count_in.h"

#include "smf_bytes.h"
#include "song_setup.h"

#include <algorithm>
#include <set>

namespace {

struct SmfEvent {
    uint64_t tick = 0;
    std::vector<uint8_t> bytes;  // status and data, without running status
};

struct SmfTrack {
    std::vector<SmfEvent> events;  // in file order
    uint64_t end = 0;              // the end-of-track tick
};

struct Smf {
    int division = 0;
    std::vector<SmfTrack> tracks;
};

// A cursor over one track's bytes. A failed read clears ok and yields 0, and ok is never set
// again, so callers may do several reads and test once.
struct Reader {
    const std::vector<uint8_t>& data;
    size_t at;
    size_t end;
    bool ok = true;
    uint8_t Byte() {
        if (at >= end) {
            ok = false;
            return 0;
        }
        return data[at++];
    }
    uint32_t VarLen() {
        uint32_t v = 0;
        if (ok && !ReadVarLen(data.data(), end, &at, &v)) ok = false;
        return ok ? v : 0;
    }
};

bool ReadTrack(Reader& r, SmfTrack* track) {
    uint64_t tick = 0;
    uint8_t running = 0;
    while (r.ok && r.at < r.end) {
        tick += r.VarLen();
        uint8_t status = r.Byte();
        SmfEvent e;
        e.tick = tick;
        if (status < 0x80) {
            if (!running) return false;
            // Stepping back lets the data loop below read this byte again as the message's first
            // data byte.
            --r.at;  // the byte is data under running status
            status = running;
        }
        e.bytes.push_back(status);
        if (status == 0xFF) {
            const uint8_t type = r.Byte();
            const uint32_t length = r.VarLen();
            // The length is compared with the bytes left, not added to the position, so a huge
            // value cannot wrap; the insert below relies on this.
            if (!r.ok || length > r.end - r.at) return false;
            // The end marker is not stored as an event; only its tick is kept, and WriteTrack
            // writes a new marker. Bytes after it in the chunk are ignored.
            if (type == 0x2F) {
                track->end = tick;
                return true;
            }
            e.bytes.push_back(type);
            PutVarLen(e.bytes, length);
            e.bytes.insert(e.bytes.end(), r.data.begin() + long(r.at), r.data.begin() + long(r.at + length));
            r.at += length;
        } else if (status == 0xF0 || status == 0xF7) {
            const uint32_t length = r.VarLen();
            if (!r.ok || length > r.end - r.at) return false;
            PutVarLen(e.bytes, length);
            e.bytes.insert(e.bytes.end(), r.data.begin() + long(r.at), r.data.begin() + long(r.at + length));
            r.at += length;
        } else if (status >= 0x80 && status < 0xF0) {
            running = status;
            // Program change (0xC0) and channel pressure (0xD0) carry one data byte, the other
            // channel messages two. IsNoteOn and IsNoteOff depend on this when they read b[2].
            const int count = (status & 0xF0) == 0xC0 || (status & 0xF0) == 0xD0 ? 1 : 2;
            for (int i = 0; i < count; ++i) e.bytes.push_back(r.Byte() & 0x7F);
        } else {
            return false;  // system common and real-time messages have no place in a file
        }
        track->events.push_back(std::move(e));
    }
    // A track without an end marker is accepted and ends at its last event.
    track->end = tick;
    return r.ok;
}

std::string ReadSmf(const std::vector<uint8_t>& data, Smf* smf) {
    if (data.size() < 14 || std::string(data.begin(), data.begin() + 4) != "MThd") return "not a standard MIDI file";
    const uint32_t headerSize = Be32(data.data() + 4);
    // The size test above guarantees at least 14 bytes, so the subtraction cannot wrap. A header
    // longer than 6 bytes is allowed, and its extra bytes are skipped.
    if (headerSize < 6 || headerSize > data.size() - 8) return "a damaged MIDI header";
    const int format = data[8] << 8 | data[9];
    const int division = data[12] << 8 | data[13];
    if (format > 1) return "a MIDI file of format 2, which the engine does not play";
    // A set top bit means SMPTE time rather than ticks per quarter note, and the bar arithmetic
    // needs the latter.
    if (division <= 0 || division >= 0x8000) return "a time division the engine does not play";
    smf->division = division;
    size_t at = 8 + headerSize;
    // Chunks of other types are stepped over by their size, and a tail too short for a chunk
    // header is ignored.
    while (at + 8 <= data.size()) {
        const uint32_t size = Be32(data.data() + at + 4);
        const size_t body = at + 8;
        if (size > data.size() - body) return "a MIDI track runs past the end of the file";
        if (std::string(data.begin() + long(at), data.begin() + long(at + 4)) == "MTrk") {
            Reader r{data, body, body + size};
            SmfTrack track;
            if (!ReadTrack(r, &track)) return "a damaged MIDI track";
            smf->tracks.push_back(std::move(track));
        }
        at = body + size;
    }
    if (smf->tracks.empty()) return "a MIDI file without a track";
    return {};
}

// The ticks to the next event.  A gap longer than one delta can hold (a
// file's longest, with the count-in's bar added) is bridged by empty text
// events: a longer quantity is no standard MIDI file.
void PutDelta(std::vector<uint8_t>& body, uint64_t delta) {
    constexpr uint32_t kLongestDelta = 0x0FFFFFFF;
    // A delta of 0x10000000 is written as 0x0FFFFFFF, an empty text event, then a delta of 1.
    for (; delta > kLongestDelta; delta -= kLongestDelta) {
        PutVarLen(body, kLongestDelta);
        body.insert(body.end(), {0xFF, 0x01, 0x00});
    }
    PutVarLen(body, uint32_t(delta));
}

void WriteTrack(const SmfTrack& track, std::vector<uint8_t>& out) {
    std::vector<SmfEvent> events = track.events;
    // Sorting is needed because AddCountIn can leave a tick-0 meta event behind a message it moved
    // a bar later, and it appends the pattern's tracks one after another. Out of order, the
    // unsigned subtraction below would wrap. A stable sort keeps file order within a tick.
    std::stable_sort(events.begin(), events.end(), [](const SmfEvent& a, const SmfEvent& b) { return a.tick < b.tick; });
    std::vector<uint8_t> body;
    uint64_t last = 0;
    for (const SmfEvent& e : events) {
        PutDelta(body, e.tick - last);
        body.insert(body.end(), e.bytes.begin(), e.bytes.end());
        last = e.tick;
    }
    // The larger of the two is taken so that an end tick before the last event gives a delta of 0
    // instead of wrapping.
    PutDelta(body, std::max(track.end, last) - last);
    body.insert(body.end(), {0xFF, 0x2F, 0x00});
    out.insert(out.end(), {'M', 'T', 'r', 'k'});
    // The chunk length, big-endian in four bytes, precedes the body, which is why the body is
    // built separately first.
    for (int s = 24; s >= 0; s -= 8) out.push_back(uint8_t(body.size() >> s));
    out.insert(out.end(), body.begin(), body.end());
}

bool IsNoteOn(const std::vector<uint8_t>& b) { return (b[0] & 0xF0) == 0x90 && b[2] > 0; }
// A note-on with velocity 0 counts as a note-off, as MIDI defines it.
bool IsNoteOff(const std::vector<uint8_t>& b) { return (b[0] & 0xF0) == 0x80 || ((b[0] & 0xF0) == 0x90 && b[2] == 0); }

}  // namespace

uint32_t BarTicks(int meter, int division) { return uint32_t(QuartersPerBar(meter) * division); }

std::string AddCountIn(const std::vector<uint8_t>& song, const std::vector<uint8_t>& pattern, int meter,
                       std::vector<uint8_t>* out) {
    Smf s, p;
    std::string error = ReadSmf(song, &s);
    if (!error.empty()) return "the song is " + error;
    error = ReadSmf(pattern, &p);
    if (!error.empty()) return "the count-in pattern is " + error;
    // The same bar is measured twice, since the two files may divide a quarter note differently.
    const uint64_t bar = BarTicks(meter, s.division);
    const uint64_t patternBar = BarTicks(meter, p.division);

    for (SmfTrack& track : s.tracks) {
        // Meta events at tick 0, such as the opening tempo, stay there so that they also govern
        // the count-in. Everything else moves by a bar, including channel messages at tick 0.
        for (SmfEvent& e : track.events)
            if (e.tick > 0 || e.bytes[0] != 0xFF) e.tick += bar;
        track.end += bar;
    }
    // The pattern's first bar, its channel messages only, in the song's
    // division; a note still sounding at the bar's end stops there.
    SmfTrack countIn;
    std::set<std::pair<int, int>> sounding;
    bool anyNote = false;
    for (const SmfTrack& track : p.tracks) {
        for (const SmfEvent& e : track.events) {
            if (e.tick >= patternBar || e.bytes[0] < 0x80 || e.bytes[0] >= 0xF0) continue;
            SmfEvent copy = e;
            // With divisions of 96 in the pattern and 480 in the song, tick 48 becomes 240.
            // Multiplying first keeps the precision; the division rounds down.
            copy.tick = e.tick * uint64_t(s.division) / uint64_t(p.division);
            if (IsNoteOn(e.bytes)) {
                sounding.insert({e.bytes[0] & 0x0F, e.bytes[1]});
                anyNote = true;
            } else if (IsNoteOff(e.bytes)) {
                sounding.erase({e.bytes[0] & 0x0F, e.bytes[1]});
            }
            countIn.events.push_back(std::move(copy));
        }
    }
    if (!anyNote) return "the count-in pattern has no note in its first bar";
    // The filter above drops a note-off at or after the bar's end, so one is supplied here for
    // each channel and key still held.
    for (const auto& [channel, key] : sounding)
        countIn.events.push_back({bar, {uint8_t(0x80 | channel), uint8_t(key), 0}});
    countIn.end = bar;
    s.tracks.push_back(std::move(countIn));
    // The header stores the track count in 16 bits.
    if (s.tracks.size() > 0xFFFF) return "the song has too many tracks for a count-in track";

    // Written as format 1 even when the song was format 0, because there is now more than one
    // track.
    out->assign({'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 1, uint8_t(s.tracks.size() >> 8), uint8_t(s.tracks.size()),
                 uint8_t(s.division >> 8), uint8_t(s.division)});
    for (const SmfTrack& track : s.tracks) WriteTrack(track, *out);
    return {};
}

std::string PutCountInBefore(const std::string& patternPath, SongPlan* plan) {
    std::string error;
    std::vector<uint8_t> pattern;
    if (!ReadFile(patternPath, &pattern, &error)) return patternPath + ": " + error;
    std::vector<uint8_t> image;
    error = AddCountIn(plan->image, pattern, plan->meter, &image);
    if (!error.empty()) return patternPath + ": " + error;
    SongTiming timing;
    // Timing is read again from the new image, since the added bar has moved the song's later
    // events.
    error = ReadSongTiming(image, &timing);
    if (!error.empty()) return patternPath + ": the song with its count-in is " + error;
    plan->image = std::move(image);
    plan->timing = timing;
    // Clip positions follow the song by the one bar that was inserted.
    for (ClipArg& clip : plan->clips) clip.bar += 1.0;
    return {};
}
