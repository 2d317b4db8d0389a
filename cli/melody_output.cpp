/*
 * Turns the engine's recognised melody into a list of timed notes and writes it out. A MIDI path
 * goes through the engine's own export; other paths get CSV made here from that list, whose ticks
 * the tempo turns into seconds and the meter into bars and beats.
 */
#include "melody_output.h"

#include "kestrune.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>

namespace {

// Only the path's letters are lowered, so `tail` must come in lower case.
bool EndsWith(const std::string& s, const std::string& tail) {
    if (s.size() < tail.size()) return false;
    return std::equal(tail.rbegin(), tail.rend(), s.rbegin(), [](char a, char b) { return std::tolower(a) == b; });
}

}  // namespace

int BeatsOfMeter(int meterCode) { return meterCode == 0 ? 4 : meterCode == 1 ? 3 : meterCode == 2 ? 2 : 3; }

std::vector<MelodyNote> ReadEngineMelody() {
    const int32_t asHeld = 0;
    const int n = KE_GetMelodyNotes(nullptr, nullptr, &asHeld);
    std::vector<MelodyNote> notes;
    if (n <= 0) return notes;
    std::vector<uint8_t> p(static_cast<size_t>(n));
    std::vector<uint16_t> d(static_cast<size_t>(n));
    // The call with null buffers gave the count that sized these; a different count now yields an
    // empty list.
    if (KE_GetMelodyNotes(p.data(), d.data(), &asHeld) != n) return notes;
    long tick = 0;
    for (int i = 0; i < n; ++i) {
        if (p[i]) notes.push_back({tick, d[i], p[i]});
        // Rests move the clock too: after a 192-tick note and a 96-tick rest, the next note starts
        // at 288.
        tick += d[i];
    }
    return notes;
}

std::string WriteMelody(const std::string& path, void* window, int tempo, int meterCode) {
    if (EndsWith(path, ".mid") || EndsWith(path, ".midi")) {
        const uint32_t r = KE_Save(window, 0x401, path.c_str(), 0);
        return r == 0 ? std::string() : "cannot write " + path + " (code " + std::to_string(r) + ")";
    }
    std::FILE* out = path == "-" ? stdout : std::fopen(path.c_str(), "w");
    if (!out) return "cannot write " + path;
    const double secPerTick = 60.0 / (tempo * 192.0);
    // In 4/4 a bar is 768 ticks, so tick 960 is bar 2, beat 2; at tempo 120 it falls at 2.5 s.
    const long ticksPerBar = 192L * BeatsOfMeter(meterCode);
    std::fprintf(out, "onset,offset,pitch,bar,beat\n");
    for (const MelodyNote& n : ReadEngineMelody())
        std::fprintf(out, "%.4f,%.4f,%d,%ld,%.3f\n", n.tick * secPerTick, (n.tick + n.length) * secPerTick, n.pitch,
                     n.tick / ticksPerBar + 1, double(n.tick % ticksPerBar) / 192.0 + 1);
    // Standard output is flushed but stays open; a file opened here is closed here.
    const bool written = out == stdout ? std::fflush(out) == 0 && !std::ferror(out) : std::fclose(out) == 0;
    return written ? std::string() : "cannot write " + path;
}
