/*
 * Lays out a piano roll as rectangles and labels on a PlotCanvas. PianoRollPlot first finds the
 * key range and time scale, sizes the canvas from them, and then turns times and keys into pixels
 * with two small helpers. Shapes are appended from back to front: grid, notes, pitch dots, axes,
 * legend. IsPlotPath is a separate check on a file's name.
 */
#include "piano_roll.h"

#include "singer.h"
#include "song_setup.h"

#include <algorithm>
#include <cctype>
#include <cmath>

namespace {

const char* const kNoteNames[12] = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};

// Key 60 gives C4 and key 0 gives C-1. The key must not be negative, or the remainder would index
// before the table.
std::string NoteName(int key) { return kNoteNames[key % 12] + std::to_string(key / 12 - 1); }

}  // namespace

PlotCanvas PianoRollPlot(const std::vector<MelodyNote>& notes, const std::vector<float>& frame_pitch, int tempo,
                         int meter, double seconds) {
    const int bpb = singer::BeatsPerBar(meter);
    // Starts inverted so that the first pitch sets both ends; if lo is still above hi after the
    // loops, nothing was found.
    int lo = 127, hi = 0;
    for (const MelodyNote& n : notes) lo = std::min(lo, n.pitch), hi = std::max(hi, n.pitch);
    // Unvoiced frames are skipped, as their 0 would stretch the range down to key 0. A pitch of
    // 60.4 widens it to 60..61.
    for (float p : frame_pitch)
        if (p > 0) lo = std::min(lo, static_cast<int>(p)), hi = std::max(hi, static_cast<int>(p) + 1);
    if (lo > hi) lo = 57, hi = 69;
    lo = std::max(0, lo - 3), hi = std::min(127, hi + 3);
    const int row = 10, left = 44, top = 26, right = 12, bottom = 40;
    const int plotHeight = (hi - lo + 1) * row;
    // Aims at 4000 pixels within 20 to 150 per second: 10 s are held to 150, 60 s get about 67,
    // 300 s are raised to 20. The inner max keeps a zero length from dividing by zero.
    const double px_per_sec = std::clamp(4000.0 / std::max(seconds, 1.0), 20.0, 150.0);
    const int plotWidth = std::max(200, static_cast<int>(seconds * px_per_sec) + 1);
    PlotCanvas c;
    c.width = left + plotWidth + right;
    c.height = top + plotHeight + bottom;
    const PlotColor text{40, 40, 40}, noteFill{90, 140, 230}, noteEdge{20, 60, 160}, pitchDot{200, 30, 30},
        barLine{120, 120, 120}, beatLine{215, 215, 215};
    auto xOf = [&](double t) { return left + static_cast<int>(t * px_per_sec); };
    // Pixels count downward, so the highest key gets the top row: with hi = 72, key 60 starts at
    // 26 + 120 = 146.
    auto rowTop = [&](double key) { return top + static_cast<int>((hi - key) * row); };
    // Rows of the black keys shaded, every C marked: the grid a piano roll reads by.
    for (int k = lo; k <= hi; ++k) {
        const int pc = k % 12;
        if (pc == 1 || pc == 3 || pc == 6 || pc == 8 || pc == 10)
            c.rects.push_back({left, rowTop(k), plotWidth, row, {238, 238, 238}});
        if (pc == 0) c.rects.push_back({left, rowTop(k) + row - 1, plotWidth, 1, {190, 190, 190}});
        c.labels.push_back({left - 4, rowTop(k) + row / 2, NoteName(k), pc == 0 ? text : PlotColor{110, 110, 110}, true});
    }
    const double beat = 60.0 / tempo;
    const double barSeconds = beat * bpb;
    // Keeps bar numbers at least 18 pixels apart. Bars 10 pixels wide give ceil(1.8) = 2, so bars
    // 1, 3, 5 and so on are labelled.
    const int barLabelEvery = std::max(1, static_cast<int>(std::ceil(18.0 / (barSeconds * px_per_sec))));
    for (int b = 0; b * beat < seconds; ++b) {
        const bool barStart = b % bpb == 0;
        c.rects.push_back({xOf(b * beat), top, 1, plotHeight, barStart ? barLine : beatLine});
        const int bar = b / bpb;
        if (barStart && bar % barLabelEvery == 0)
            c.labels.push_back({xOf(b * beat) + 2, top + plotHeight + 28, std::to_string(bar + 1), text, false});
    }
    const double sec_per_tick = 60.0 / (tempo * 192.0);
    for (const MelodyNote& n : notes) {
        // Both ends are computed from ticks, not from a scaled length, so a note starting where
        // another ends shares its pixel column.
        const int x0 = xOf(n.tick * sec_per_tick), x1 = xOf((n.tick + n.length) * sec_per_tick);
        const int y0 = rowTop(n.pitch) + 1;
        c.rects.push_back({x0, y0, std::max(1, x1 - x0 + 1), row - 1, noteEdge});
        // The fill leaves a one-pixel border of the edge colour; narrower notes have no room for
        // it and stay all edge.
        if (x1 - x0 > 1) c.rects.push_back({x0 + 1, y0 + 1, x1 - x0 - 1, row - 3, noteFill});
    }
    for (size_t i = 0; i < frame_pitch.size(); ++i) {
        if (frame_pitch[i] <= 0) continue;
        const double t = singer::FrameStartSeconds(i, tempo, meter) + 2048 / 44100.0;
        // The half centres whole keys in their rows: with hi = 72, pitch 60.0 lands at 26 + 125 =
        // 151, in the row from 146 to 155.
        c.rects.push_back({xOf(t), top + static_cast<int>((hi + 0.5 - frame_pitch[i]) * row), 2, 2, pitchDot});
    }
    // Axes: the frame of the plot, second ticks and their labels, the bar numbers.
    c.rects.push_back({left - 1, top, 1, plotHeight + 1, text});
    c.rects.push_back({left - 1, top + plotHeight, plotWidth + 1, 1, text});
    double step = 1;
    for (double s : {1.0, 2.0, 5.0, 10.0, 15.0, 30.0, 60.0, 120.0, 300.0})
        if ((step = s) * px_per_sec >= 36) break;
    // The small tolerance keeps a last tick that falls exactly on the end.
    for (double t = 0; t <= seconds + 1e-9; t += step) {
        c.rects.push_back({xOf(t), top + plotHeight, 1, 4, text});
        const std::string label = std::to_string(static_cast<int>(t)) + "s";
        c.labels.push_back({xOf(t) - LabelWidth(label) / 2, top + plotHeight + 12, label, text, false});
    }
    c.labels.push_back({2, top + plotHeight + 12, "time", text, false});
    c.labels.push_back({2, top + plotHeight + 28, "bar", text, false});
    // The legend.
    int x = left;
    c.rects.push_back({x, 7, 12, 7, noteEdge});
    c.rects.push_back({x + 1, 8, 10, 5, noteFill});
    c.labels.push_back({x + 16, 10, "notes", text, false});
    x += 16 + LabelWidth("notes") + 14;
    // x advances only when this entry is drawn, so the bar and beat entries close up without it.
    if (!frame_pitch.empty()) {
        c.rects.push_back({x + 4, 9, 3, 3, pitchDot});
        c.labels.push_back({x + 12, 10, "frame pitch", text, false});
        x += 12 + LabelWidth("frame pitch") + 14;
    }
    c.rects.push_back({x + 5, 4, 1, 13, barLine});
    c.labels.push_back({x + 10, 10, "bar", text, false});
    x += 10 + LabelWidth("bar") + 10;
    c.rects.push_back({x + 5, 4, 1, 13, beatLine});
    c.labels.push_back({x + 10, 10, "beat", text, false});
    c.labels.push_back({c.width - right, 10, "tempo " + std::to_string(tempo) + ", " + MeterName(meter), text, true});
    return c;
}

bool IsPlotPath(const std::string& path) {
    auto endsWith = [&](const std::string& tail) {
        // The size test must come first: std::equal does not know where the path begins and would
        // read past its front.
        return path.size() >= tail.size() && std::equal(tail.rbegin(), tail.rend(), path.rbegin(),
                                                        [](char a, char b) { return std::tolower(a) == b; });
    };
    return endsWith(".png") || endsWith(".svg");
}
