/*
 * Builds a one-track MIDI file in memory from a tempo, a time signature and an end-of-track event
 * whose delay alone gives the song its length.
 */
#include "singer.h"

namespace singer {

std::vector<uint8_t> SilentSong(int bars, int tempo, int numerator, int denominator) {
    const uint32_t us = 60000000u / uint32_t(tempo > 0 ? tempo : 120);
    std::vector<uint8_t> t = {0x00, 0xFF, 0x51, 0x03, uint8_t(us >> 16), uint8_t(us >> 8), uint8_t(us),
                              0x00, 0xFF, 0x58, 0x04, uint8_t(numerator), 2, 24, 8};
    // The file stores the denominator as a power of two, so 8 becomes 3; t[12] is that byte.
    if (denominator == 8) t[12] = 3;
    if (denominator == 2) t[12] = 1;
    // The end of track lies `bars` bars later (192 ticks a quarter note).
    const uint32_t barTicks = uint32_t(768 * numerator / (denominator > 0 ? denominator : 4));
    uint32_t rest = uint32_t(bars > 0 ? bars : 0) * barTicks;
    uint8_t var[5];
    int n = 0;
    // Seven bits a byte, lowest group first, written out reversed below: two 4/4 bars are 1536
    // ticks, stored as 8C 00.
    do {
        var[n++] = rest & 0x7F;
        rest >>= 7;
    } while (rest);
    while (n--) t.push_back(uint8_t(var[n] | (n ? 0x80 : 0)));
    t.insert(t.end(), {0xFF, 0x2F, 0x00});
    std::vector<uint8_t> f = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0, 192, 'M', 'T', 'r', 'k'};
    for (int s = 24; s >= 0; s -= 8) f.push_back(uint8_t(t.size() >> s));
    f.insert(f.end(), t.begin(), t.end());
    return f;
}

}  // namespace singer
