// The piano roll that `kestrune transcribe --plot` and `kestrune record
// --plot` draw: notes (and, where known, the frame pitch) on the bar grid,
// a pitch axis of note names, time in seconds and bars below, a legend above.
// One drawing for both commands, written as PNG or SVG by the file's name.
#pragma once

#include "melody_output.h"
#include "plot_canvas.h"

#include <string>
#include <vector>

// The roll over `seconds` seconds of a song at `tempo` in the engine's meter
// `meter` (0 4/4, 1 3/4, 2 2/4, 3 6/8); notes count 192 ticks a quarter from
// the song's start.  `frame_pitch` holds the analyser's pitch of each frame
// of the worker's grid (MIDI key, 0 unvoiced); empty draws no pitch dots and
// no legend entry for them.
PlotCanvas PianoRollPlot(const std::vector<MelodyNote>& notes, const std::vector<float>& frame_pitch, int tempo,
                         int meter, double seconds);
// True when `path` names a file the plot can be written as (.png or .svg).
bool IsPlotPath(const std::string& path);
