// Standard MIDI file reader: a memory image in, absolute-tick event lists out.
//
// Format 0 and 1 are read; format 2 (independent sequences) is refused, since
// a stream plays one timeline.  Reading is strict: every malformed image
// (see SmfError) is refused as a whole, and nothing is kept of it.  The
// reader allocates in proportion to the image only (events <= image bytes /
// 2), never from a count or length written inside the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tessil {

enum class SmfError {
    None,
    NotMidi,          // no "MThd" chunk at the start, or a header shorter than 6 bytes
    Truncated,        // the image ends inside a chunk header, an event or a track
    TrackPastEnd,     // a track chunk's length runs past the end of the image
    LongVarLen,       // a variable-length quantity longer than 4 bytes
    NoRunningStatus,  // a data byte where a status byte is needed and none came before
    BadFormat,        // format 2 or above, or format 0 with other than one track
    NoTracks,         // the header names zero tracks
    BadDivision,      // division 0, or SMPTE timing
    ZeroTempo,        // a tempo meta event of 0 microseconds per quarter note
    MetaPastTrack,    // a meta or sysex length that runs past the end of its track
    TooManyTracks,    // more than kSmfMaxTracks, or more track chunks than the header names
    BadEvent,         // a system message that a file cannot hold, or a data byte >= 0x80
    TooLong,          // ticks past 2^31 - 1, or an image larger than kSmfMaxImage
};

const char* SmfErrorText(SmfError error);

constexpr size_t kSmfMaxTracks = 4096;
constexpr size_t kSmfMaxImage = size_t(64) << 20;
constexpr uint32_t kSmfMaxTick = 0x7FFFFFFF;

// Event kinds: channel messages keep their status byte (0x80..0xEF).
constexpr uint8_t kSmfSysex = 0xF0;  // payload at data_offset (F0 and F7 forms alike)
constexpr uint8_t kSmfMeta = 0xFF;   // meta type in a, payload at data_offset

constexpr uint8_t kMetaText = 0x01;
constexpr uint8_t kMetaMarker = 0x06;
constexpr uint8_t kMetaEndOfTrack = 0x2F;
constexpr uint8_t kMetaTempo = 0x51;
constexpr uint8_t kMetaTimeSignature = 0x58;

struct SmfEvent {
    uint32_t tick = 0;
    uint16_t track = 0;
    uint8_t status = 0;  // 0x80..0xEF, kSmfSysex or kSmfMeta
    uint8_t a = 0;       // first data byte, or the meta type
    uint8_t b = 0;       // second data byte
    uint32_t value = 0;  // tempo in microseconds per quarter note (meta 0x51)
    uint32_t data_offset = 0;  // sysex or meta payload inside SmfSong::image
    uint32_t data_length = 0;
};

struct SmfSong {
    uint16_t format = 0;
    uint16_t division = 0;               // ticks per quarter note
    std::vector<uint8_t> image;          // the file, kept for sysex and text payloads
    std::vector<std::vector<SmfEvent>> tracks;  // each in file order (so in tick order)
    std::vector<uint32_t> track_end;     // tick of each track's end (end-of-track event or last event)
    uint32_t end_tick = 0;               // the latest track end
    uint32_t last_event_tick = 0;        // the latest event other than an end of track
};

// Reads `size` bytes at `data` into `song`.  On failure `song` is left empty
// and the error says why.
SmfError ReadSmf(const uint8_t* data, size_t size, SmfSong* song);

// Every event of every track in playing order: by tick, then track, then file order.
std::vector<SmfEvent> MergeTracks(const SmfSong& song);

}  // namespace tessil
