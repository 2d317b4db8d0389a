// Standard MIDI file reader (see smf.h for the rules it enforces).
#include "smf.h"

#include <algorithm>
#include <cstring>

namespace tessil {

namespace {

// Built byte by byte, so neither alignment nor the host's byte order matters. The caller must have
// checked that four bytes are there.
uint32_t Be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint16_t Be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

// Reads one variable-length quantity at *pos (below end); at most 4 bytes.
SmfError ReadVarLen(const uint8_t* data, size_t end, size_t* pos, uint32_t* value) {
    // Seven bits per byte, highest first, with the top bit set on all but the last: 83 60 gives 3
    // << 7 | 0x60 = 480. Four bytes hold 28 bits, so v cannot overflow, and *value is written only
    // on success.
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
        if (*pos >= end) return SmfError::Truncated;
        uint8_t byte = data[(*pos)++];
        v = v << 7 | (byte & 0x7F);
        if (!(byte & 0x80)) {
            *value = v;
            return SmfError::None;
        }
    }
    return SmfError::LongVarLen;
}

// Expects a channel status, 0x80 to 0xEF: program change and channel pressure carry one data byte,
// the rest two.
int ChannelDataBytes(uint8_t status) {
    uint8_t kind = status & 0xF0;
    return (kind == 0xC0 || kind == 0xD0) ? 1 : 2;
}

SmfError ReadTrack(const uint8_t* data, size_t begin, size_t end, uint16_t index, SmfSong* song) {
    // Collected locally and moved into the song at the end, so a track that fails adds nothing to
    // it.
    std::vector<SmfEvent> events;
    size_t pos = begin;
    uint64_t tick = 0;
    uint8_t running = 0;
    bool ended = false;
    uint32_t end_tick = 0;
    // Bytes after the end-of-track event are not parsed; ReadImage steps over them by the chunk's
    // length.
    while (pos < end && !ended) {
        uint32_t delta = 0;
        if (SmfError e = ReadVarLen(data, end, &pos, &delta); e != SmfError::None) return e;
        // Summed in 64 bits, so a long run of deltas meets the limit below instead of wrapping to
        // an early tick.
        tick += delta;
        if (tick > kSmfMaxTick) return SmfError::TooLong;
        if (pos >= end) return SmfError::Truncated;
        SmfEvent ev;
        ev.tick = uint32_t(tick);
        ev.track = index;
        uint8_t first = data[pos];
        if (first == 0xFF) {
            if (pos + 2 > end) return SmfError::Truncated;
            ev.status = kSmfMeta;
            ev.a = data[pos + 1];
            pos += 2;
            uint32_t length = 0;
            if (SmfError e = ReadVarLen(data, end, &pos, &length); e != SmfError::None) return e;
            // Compared with the bytes left rather than as pos + length, which cannot overflow
            // because pos is never past end here.
            if (length > end - pos) return SmfError::MetaPastTrack;
            // Counted from the start of the whole image, not of the track, so it also holds in the
            // copy that ReadSmf keeps in the song.
            ev.data_offset = uint32_t(pos);
            ev.data_length = length;
            if (ev.a == kMetaTempo) {
                if (length < 3) return SmfError::MetaPastTrack;
                // Microseconds per quarter note: 07 A1 20 is 500000, or 120 beats a minute. Bytes
                // past the third are ignored.
                ev.value = uint32_t(data[pos]) << 16 | uint32_t(data[pos + 1]) << 8 | data[pos + 2];
                if (ev.value == 0) return SmfError::ZeroTempo;
            }
            if (ev.a == kMetaEndOfTrack) {
                ended = true;
                end_tick = ev.tick;
            }
            pos += length;
        } else if (first == 0xF0 || first == 0xF7) {
            // Both forms get the same status, and the payload starts after the length, so the
            // leading F0 or F7 is not part of it.
            ev.status = kSmfSysex;
            ++pos;
            uint32_t length = 0;
            if (SmfError e = ReadVarLen(data, end, &pos, &length); e != SmfError::None) return e;
            if (length > end - pos) return SmfError::MetaPastTrack;
            ev.data_offset = uint32_t(pos);
            ev.data_length = length;
            pos += length;
        } else if (first >= 0xF1) {
            return SmfError::BadEvent;  // real-time and system-common messages have no place in a file
        } else {
            // pos moves only over a real status byte. After 90 3C 40, a delta followed by 3E 40 is
            // another note-on for channel 0, with pos still on its first data byte. Meta and sysex
            // events leave running as it was.
            if (first & 0x80) {
                running = first;
                ++pos;
            } else if (running == 0) {
                return SmfError::NoRunningStatus;
            }
            int count = ChannelDataBytes(running);
            if (pos + size_t(count) > end) return SmfError::Truncated;
            ev.status = running;
            ev.a = data[pos];
            ev.b = count == 2 ? data[pos + 1] : 0;
            // Data bytes are 7-bit, so a set top bit means a status byte stands where data
            // belongs. For one-byte messages b is 0 and cannot trip this.
            if ((ev.a | ev.b) & 0x80) return SmfError::BadEvent;
            pos += size_t(count);
        }
        events.push_back(ev);
    }
    // Without an end-of-track event the track ends at its last event, or at 0 when it is empty.
    if (!ended) end_tick = events.empty() ? 0 : events.back().tick;
    for (const SmfEvent& ev : events) {
        // The end marker is left out so that trailing silence can be told apart: a last note-off
        // at 1900 and a marker at 1920 give last_event_tick 1900 and end_tick 1920.
        if (!(ev.status == kSmfMeta && ev.a == kMetaEndOfTrack)) song->last_event_tick = std::max(song->last_event_tick, ev.tick);
    }
    song->end_tick = std::max(song->end_tick, end_tick);
    // Pushed together with the events, so track_end and tracks share an index.
    song->track_end.push_back(end_tick);
    song->tracks.push_back(std::move(events));
    return SmfError::None;
}

SmfError ReadImage(const uint8_t* data, size_t size, SmfSong* song) {
    if (size > kSmfMaxImage) return SmfError::TooLong;
    if (size < 8 || std::memcmp(data, "MThd", 4) != 0) return SmfError::NotMidi;
    uint32_t header_length = Be32(data + 4);
    if (header_length < 6) return SmfError::NotMidi;
    if (header_length > size - 8) return SmfError::Truncated;
    const uint8_t* header = data + 8;
    uint16_t format = Be16(header);
    uint16_t ntracks = Be16(header + 2);
    uint16_t division = Be16(header + 4);
    if (format >= 2) return SmfError::BadFormat;
    if (ntracks == 0) return SmfError::NoTracks;
    if (format == 0 && ntracks != 1) return SmfError::BadFormat;
    if (ntracks > kSmfMaxTracks) return SmfError::TooManyTracks;
    if (division == 0 || (division & 0x8000)) return SmfError::BadDivision;
    song->format = format;
    song->division = division;
    song->tracks.reserve(ntracks);

    // Uses the stated header length, so extra header bytes are skipped: a length of 10 puts the
    // first chunk at 18.
    size_t pos = 8 + size_t(header_length);
    while (pos < size) {
        // One to seven stray bytes after the last chunk also fail here, since they cannot hold a
        // chunk header.
        if (size - pos < 8) return SmfError::Truncated;
        uint32_t length = Be32(data + pos + 4);
        bool is_track = std::memcmp(data + pos, "MTrk", 4) == 0;
        pos += 8;
        if (length > size - pos) return is_track ? SmfError::TrackPastEnd : SmfError::Truncated;
        if (is_track) {
            // Tested before parsing, so a surplus track is refused unread; too few tracks are
            // caught after the loop.
            if (song->tracks.size() >= ntracks) return SmfError::TooManyTracks;
            if (SmfError e = ReadTrack(data, pos, pos + length, uint16_t(song->tracks.size()), song); e != SmfError::None)
                return e;
        }  // any other chunk is skipped
        pos += length;
    }
    if (song->tracks.size() != ntracks) return SmfError::Truncated;
    return SmfError::None;
}

}  // namespace

// Returns string literals, so the caller frees nothing. The last return serves values outside the
// enumeration.
const char* SmfErrorText(SmfError error) {
    switch (error) {
        case SmfError::None: return "no error";
        case SmfError::NotMidi: return "not a standard MIDI file";
        case SmfError::Truncated: return "truncated image";
        case SmfError::TrackPastEnd: return "track length past the end of the image";
        case SmfError::LongVarLen: return "variable-length quantity longer than 4 bytes";
        case SmfError::NoRunningStatus: return "running status before any status byte";
        case SmfError::BadFormat: return "unsupported format";
        case SmfError::NoTracks: return "no tracks";
        case SmfError::BadDivision: return "zero or SMPTE division";
        case SmfError::ZeroTempo: return "tempo of 0";
        case SmfError::MetaPastTrack: return "meta or sysex length past the end of its track";
        case SmfError::TooManyTracks: return "too many tracks";
        case SmfError::BadEvent: return "invalid event";
        case SmfError::TooLong: return "image or timeline too long";
    }
    return "unknown";
}

SmfError ReadSmf(const uint8_t* data, size_t size, SmfSong* song) {
    *song = SmfSong{};
    if (data == nullptr) return SmfError::NotMidi;
    SmfError e = ReadImage(data, size, song);
    if (e != SmfError::None) {
        *song = SmfSong{};
        return e;
    }
    // Copied only after a full parse, so the caller's buffer may go afterwards. On failure the
    // song is left empty, never half filled.
    song->image.assign(data, data + size);
    return SmfError::None;
}

// The merged events still refer to their text and sysex bytes by offset, so song.image must be
// kept for as long as those are read.
std::vector<SmfEvent> MergeTracks(const SmfSong& song) {
    size_t total = 0;
    for (const auto& t : song.tracks) total += t.size();
    std::vector<SmfEvent> merged;
    merged.reserve(total);
    for (const auto& t : song.tracks) merged.insert(merged.end(), t.begin(), t.end());
    // Stable: within a tick, lower tracks first, each track in file order.
    std::stable_sort(merged.begin(), merged.end(), [](const SmfEvent& x, const SmfEvent& y) {
        // A tempo in track 0 and a note in track 1, both at tick 480, come out tempo first.
        return x.tick != y.tick ? x.tick < y.tick : x.track < y.track;
    });
    return merged;
}

}  // namespace tessil
