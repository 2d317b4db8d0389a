// The byte forms of standard MIDI files that the CLI's song edits read and
// write (a count-in bar put before a song, a song split by channel): big-
// endian lengths and variable-length quantities.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

inline uint32_t Be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// Appends v as a variable-length quantity (7 bits a byte, most significant first).
inline void PutVarLen(std::vector<uint8_t>& out, uint32_t v) {
    uint8_t bytes[5];
    int n = 0;
    do {
        bytes[n++] = uint8_t(v & 0x7F);
        v >>= 7;
    } while (v);
    while (n--) out.push_back(uint8_t(bytes[n] | (n ? 0x80 : 0)));
}

// Reads a variable-length quantity of at most four bytes at *at (before
// end); false when it runs past end or is longer.
inline bool ReadVarLen(const uint8_t* data, size_t end, size_t* at, uint32_t* v) {
    *v = 0;
    for (int i = 0; i < 4; ++i) {
        if (*at >= end) return false;
        const uint8_t b = data[(*at)++];
        *v = (*v << 7) | (b & 0x7F);
        if (!(b & 0x80)) return true;
    }
    return false;
}
