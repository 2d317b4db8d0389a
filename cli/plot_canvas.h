// A plot as a list of filled rectangles and labels, written as PNG (drawn
// here, labels in a small built-in pixel font) or as SVG (the same shapes,
// labels as text): one drawing, two file formats that show the same thing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct PlotColor {
    uint8_t r = 0, g = 0, b = 0;
};

struct PlotRect {
    int x = 0, y = 0, w = 0, h = 0;
    PlotColor color;
};

struct PlotLabel {
    int x = 0, y = 0;  // the text's left end (right end when alignRight), its vertical middle
    std::string text;
    PlotColor color;
    bool alignRight = false;
};

struct PlotCanvas {
    int width = 0, height = 0;
    std::vector<PlotRect> rects;  // drawn in order, later ones over earlier ones
    std::vector<PlotLabel> labels;  // drawn over every rectangle
};

// Width in pixels of a label in the pixel font (6 a character).
int LabelWidth(const std::string& text);
// Writes the canvas as PNG, or as SVG when the path ends in .svg; false when
// the file cannot be written.
bool WritePlotFile(const std::string& path, const PlotCanvas& canvas);
