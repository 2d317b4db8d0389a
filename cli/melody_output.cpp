#include "melody_output.h"

#include "kestrune.h"
#include "png_image.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>

namespace {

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
    if (KE_GetMelodyNotes(p.data(), d.data(), &asHeld) != n) return notes;
    long tick = 0;
    for (int i = 0; i < n; ++i) {
        if (p[i]) notes.push_back({tick, d[i], p[i]});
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
    const long ticksPerBar = 192L * BeatsOfMeter(meterCode);
    std::fprintf(out, "onset,offset,pitch,bar,beat\n");
    for (const MelodyNote& n : ReadEngineMelody())
        std::fprintf(out, "%.4f,%.4f,%d,%ld,%.3f\n", n.tick * secPerTick, (n.tick + n.length) * secPerTick, n.pitch,
                     n.tick / ticksPerBar + 1, double(n.tick % ticksPerBar) / 192.0 + 1);
    const bool written = out == stdout ? std::fflush(out) == 0 && !std::ferror(out) : std::fclose(out) == 0;
    return written ? std::string() : "cannot write " + path;
}

bool WriteMelodyPlot(const std::string& path, const std::vector<MelodyNote>& notes, int meterCode, double bars) {
    const int beatsPerBar = BeatsOfMeter(meterCode);
    const long ticksPerBar = 192L * beatsPerBar;
    long end = 0;
    int lo = 127, hi = 0;
    for (const MelodyNote& n : notes) end = std::max(end, n.tick + n.length), lo = std::min(lo, n.pitch), hi = std::max(hi, n.pitch);
    if (lo > hi) lo = 57, hi = 69;
    lo = std::max(0, lo - 3), hi = std::min(127, hi + 3);
    const int barCount = std::max(1, static_cast<int>(std::max(bars, double(end) / ticksPerBar) + 0.999));
    const int row = 10, barWidth = 24 * beatsPerBar, width = barCount * barWidth + 1, height = (hi - lo + 1) * row;
    std::vector<uint8_t> img(static_cast<size_t>(width) * height * 3, 255);
    auto put = [&](int x, int y, uint8_t r, uint8_t g, uint8_t b) {
        if (x < 0 || y < 0 || x >= width || y >= height) return;
        uint8_t* p = &img[(static_cast<size_t>(y) * width + x) * 3];
        p[0] = r, p[1] = g, p[2] = b;
    };
    auto top = [&](int key) { return (hi - key) * row; };
    for (int k = lo; k <= hi; ++k) {
        const int pc = k % 12;
        if (pc == 1 || pc == 3 || pc == 6 || pc == 8 || pc == 10)
            for (int y = top(k); y < top(k) + row; ++y)
                for (int x = 0; x < width; ++x) put(x, y, 238, 238, 238);
        if (pc == 0)
            for (int x = 0; x < width; ++x) put(x, top(k) + row - 1, 190, 190, 190);
    }
    for (int beat = 0; beat <= barCount * beatsPerBar; ++beat) {
        const uint8_t shade = beat % beatsPerBar == 0 ? 110 : 215;
        for (int y = 0; y < height; ++y) put(beat * 24, y, shade, shade, shade);
    }
    auto xOf = [&](long tick) { return static_cast<int>(tick * barWidth / ticksPerBar); };
    for (const MelodyNote& n : notes) {
        const int x0 = xOf(n.tick), x1 = std::max(x0 + 1, xOf(n.tick + n.length) - 1);
        for (int y = top(n.pitch) + 1; y < top(n.pitch) + row - 1; ++y)
            for (int x = x0; x <= x1; ++x) {
                const bool edge = x == x0 || x == x1 || y == top(n.pitch) + 1 || y == top(n.pitch) + row - 2;
                put(x, y, edge ? 20 : 90, edge ? 60 : 140, edge ? 160 : 230);
            }
    }
    return WriteRgbPng(path, width, height, img);
}
