// libFuzzer target: the count-in of kestrune render, which reads the song and
// a prebeat pattern as standard MIDI files and writes the song with the
// pattern's first bar before it.  An input is
//   METER SONG_LENGTH(2 bytes, big-endian) SONG... PATTERN...
// (METER modulo 4 is the engine meter; a length past the end takes the rest).
// Beyond not crashing, what the commands rely on: a song that the engine's
// own reader takes, given a count-in, stays a file that reader takes, one
// bar longer; and the result takes a count-in again.
#include "count_in.h"
#include "song_setup.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const int meter = data[0] % 4;
    const size_t songSize = std::min<size_t>(size_t(data[1]) << 8 | data[2], size - 3);
    const std::vector<uint8_t> song(data + 3, data + 3 + songSize);
    const std::vector<uint8_t> pattern(data + 3 + songSize, data + size);

    std::vector<uint8_t> out;
    if (!AddCountIn(song, pattern, meter, &out).empty()) return 0;
    SongTiming before, after;
    if (ReadSongTiming(song, &before).empty()) {
        if (!ReadSongTiming(out, &after).empty()) std::abort();  // a song that played no longer reads
        const uint64_t bar = BarTicks(meter, before.division);
        if (after.division != before.division) std::abort();
        if (before.lastTick < (1u << 31) && after.lastTick < before.lastTick + bar) std::abort();
    }
    std::vector<uint8_t> again;
    if (out.size() < 14 || (out[10] << 8 | out[11]) < 0xFFFF)
        if (!AddCountIn(out, pattern, meter, &again).empty()) std::abort();
    return 0;
}
