// Builds standard MIDI file images in memory for the tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace fixture {

// Assembles MIDI file bytes by hand, so a test can write valid files as well as deliberately
// broken ones. Events are appended to a track in file order, each led by its delta time, and Smf
// then wraps the finished tracks in a header and length-prefixed chunks. Event bytes are not
// checked, and a track has an end-of-track event only if the test adds one.
struct Track {
    std::vector<uint8_t> data;
};

// Collects 7-bit groups lowest first, then emits them reversed, with the high bit set on all but
// the last: 480 becomes 0x83 0x60.
inline void VarLen(std::vector<uint8_t>& out, uint32_t v) {
    uint8_t tmp[5];
    int n = 0;
    tmp[n++] = v & 0x7F;
    while (v >>= 7) tmp[n++] = uint8_t(0x80 | (v & 0x7F));
    while (n) out.push_back(tmp[--n]);
}

// An event: its delta time, then its bytes exactly as given (running status allowed).
inline void Ev(Track& t, uint32_t delta, std::initializer_list<uint8_t> bytes) {
    VarLen(t.data, delta);
    t.data.insert(t.data.end(), bytes);
}

inline void Tempo(Track& t, uint32_t delta, uint32_t us) {
    Ev(t, delta, {0xFF, 0x51, 0x03, uint8_t(us >> 16), uint8_t(us >> 8), uint8_t(us)});
}

inline void End(Track& t, uint32_t delta) { Ev(t, delta, {0xFF, 0x2F, 0x00}); }

inline void Be32(std::vector<uint8_t>& out, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(uint8_t(v >> s));
}

inline std::vector<uint8_t> Smf(uint16_t format, uint16_t division, const std::vector<Track>& tracks,
                                int header_tracks = -1) {
    std::vector<uint8_t> out = {'M', 'T', 'h', 'd', 0, 0, 0, 6};
    // A negative header_tracks writes the real count; any other value lets the header disagree
    // with the chunks.
    uint16_t n = header_tracks < 0 ? uint16_t(tracks.size()) : uint16_t(header_tracks);
    for (uint16_t v : {format, n, division}) {
        out.push_back(uint8_t(v >> 8));
        out.push_back(uint8_t(v));
    }
    for (const Track& t : tracks) {
        out.insert(out.end(), {'M', 'T', 'r', 'k'});
        Be32(out, uint32_t(t.data.size()));
        out.insert(out.end(), t.data.begin(), t.data.end());
    }
    return out;
}

}  // namespace fixture
