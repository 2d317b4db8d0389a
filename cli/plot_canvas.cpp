/*
 * Writes one canvas of rectangles and labels to disk, choosing the format by the path's ending.
 * The PNG side paints into a white RGB buffer, rectangles first and labels over them, with glyphs
 * from a built-in bitmap font, and hands the buffer to WriteRgbPng. The SVG side prints the same
 * shapes in the same order as elements and leaves the letter shapes to the viewer. Pixel text
 * advances 6 pixels a character, and LabelWidth has to agree with that step, or right-aligned
 * labels would miss their anchor.
 */
#include "plot_canvas.h"

#include "png_image.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace {

// One character's bitmap, rows from top to bottom, with '#' for a painted pixel and any other mark
// for none. The painting loop reads 7 rows of 5 columns without looking at string lengths, so a
// new entry needs all 7 rows, each at least 5 characters long.
struct Glyph {
    char c;
    const char* rows[7];
};

// 5 x 7 pixels a character: the digits, the note names and the lower-case
// letters of the axis titles and the legend.
constexpr Glyph kFont[] = {
    {'0', {".###.", "#...#", "#..##", "#.#.#", "##..#", "#...#", ".###."}},
    {'1', {"..#..", ".##..", "..#..", "..#..", "..#..", "..#..", ".###."}},
    {'2', {".###.", "#...#", "....#", "...#.", "..#..", ".#...", "#####"}},
    {'3', {"#####", "...#.", "..#..", "...#.", "....#", "#...#", ".###."}},
    {'4', {"...#.", "..##.", ".#.#.", "#..#.", "#####", "...#.", "...#."}},
    {'5', {"#####", "#....", "####.", "....#", "....#", "#...#", ".###."}},
    {'6', {"..##.", ".#...", "#....", "####.", "#...#", "#...#", ".###."}},
    {'7', {"#####", "....#", "...#.", "..#..", ".#...", ".#...", ".#..."}},
    {'8', {".###.", "#...#", "#...#", ".###.", "#...#", "#...#", ".###."}},
    {'9', {".###.", "#...#", "#...#", ".####", "....#", "...#.", ".##.."}},
    {'A', {".###.", "#...#", "#...#", "#####", "#...#", "#...#", "#...#"}},
    {'B', {"####.", "#...#", "#...#", "####.", "#...#", "#...#", "####."}},
    {'C', {".###.", "#...#", "#....", "#....", "#....", "#...#", ".###."}},
    {'D', {"####.", "#...#", "#...#", "#...#", "#...#", "#...#", "####."}},
    {'E', {"#####", "#....", "#....", "####.", "#....", "#....", "#####"}},
    {'F', {"#####", "#....", "#....", "####.", "#....", "#....", "#...."}},
    {'G', {".###.", "#...#", "#....", "#.###", "#...#", "#...#", ".####"}},
    {'#', {".#.#.", ".#.#.", "#####", ".#.#.", "#####", ".#.#.", ".#.#."}},
    {'-', {".....", ".....", ".....", "#####", ".....", ".....", "....."}},
    {'.', {".....", ".....", ".....", ".....", ".....", ".##..", ".##.."}},
    {'/', {".....", "....#", "...#.", "..#..", ".#...", "#....", "....."}},
    {',', {".....", ".....", ".....", ".....", ".##..", "..#..", ".#..."}},
    {'(', {"...#.", "..#..", ".#...", ".#...", ".#...", "..#..", "...#."}},
    {')', {".#...", "..#..", "...#.", "...#.", "...#.", "..#..", ".#..."}},
    {':', {".....", ".##..", ".##..", ".....", ".##..", ".##..", "....."}},
    {'=', {".....", ".....", "#####", ".....", "#####", ".....", "....."}},
    {'a', {".....", ".....", ".###.", "....#", ".####", "#...#", ".####"}},
    {'b', {"#....", "#....", "#.##.", "##..#", "#...#", "#...#", "####."}},
    {'c', {".....", ".....", ".###.", "#....", "#....", "#...#", ".###."}},
    {'d', {"....#", "....#", ".##.#", "#..##", "#...#", "#...#", ".####"}},
    {'e', {".....", ".....", ".###.", "#...#", "#####", "#....", ".###."}},
    {'f', {"..##.", ".#..#", ".#...", "###..", ".#...", ".#...", ".#..."}},
    {'g', {".....", ".####", "#...#", "#...#", ".####", "....#", ".###."}},
    {'h', {"#....", "#....", "#.##.", "##..#", "#...#", "#...#", "#...#"}},
    {'i', {"..#..", ".....", ".##..", "..#..", "..#..", "..#..", ".###."}},
    {'j', {"...#.", ".....", "..##.", "...#.", "...#.", "#..#.", ".##.."}},
    {'k', {"#....", "#....", "#..#.", "#.#..", "##...", "#.#..", "#..#."}},
    {'l', {".##..", "..#..", "..#..", "..#..", "..#..", "..#..", ".###."}},
    {'m', {".....", ".....", "##.#.", "#.#.#", "#.#.#", "#...#", "#...#"}},
    {'n', {".....", ".....", "#.##.", "##..#", "#...#", "#...#", "#...#"}},
    {'o', {".....", ".....", ".###.", "#...#", "#...#", "#...#", ".###."}},
    {'p', {".....", ".....", "####.", "#...#", "####.", "#....", "#...."}},
    {'q', {".....", ".....", ".##.#", "#..##", ".####", "....#", "....#"}},
    {'r', {".....", ".....", "#.##.", "##..#", "#....", "#....", "#...."}},
    {'s', {".....", ".....", ".###.", "#....", ".###.", "....#", "####."}},
    {'t', {".#...", ".#...", "###..", ".#...", ".#...", ".#..#", "..##."}},
    {'u', {".....", ".....", "#...#", "#...#", "#...#", "#..##", ".##.#"}},
    {'v', {".....", ".....", "#...#", "#...#", "#...#", ".#.#.", "..#.."}},
    {'w', {".....", ".....", "#...#", "#...#", "#.#.#", "#.#.#", ".#.#."}},
    {'x', {".....", ".....", "#...#", ".#.#.", "..#..", ".#.#.", "#...#"}},
    {'y', {".....", ".....", "#...#", "#...#", ".####", "....#", ".###."}},
    {'z', {".....", ".....", "#####", "...#.", "..#..", ".#...", "#####"}},
};

// Linear search by exact character, so case matters: an upper-case letter without its own entry is
// not replaced by the lower-case one.
const Glyph* FindGlyph(char c) {
    for (const Glyph& g : kFont)
        if (g.c == c) return &g;
    return nullptr;  // a space, or a character the font lacks: left blank
}

bool EndsWithSvg(const std::string& path) {
    // Without this check the subtraction below would wrap around for a path shorter than the
    // ending.
    if (path.size() < 4) return false;
    std::string tail = path.substr(path.size() - 4);
    // The cast matters: tolower is undefined for a negative char, which bytes above 127 can be.
    // Lowering the tail makes "plot.SVG" count as SVG too.
    for (char& c : tail) c = char(std::tolower(static_cast<unsigned char>(c)));
    return tail == ".svg";
}

bool WritePng(const std::string& path, const PlotCanvas& canvas) {
    const int w = canvas.width, h = canvas.height;
    // Filling with 255 gives the white background. The sizes are widened before multiplying, so
    // the product is not computed in int.
    std::vector<uint8_t> rgb(size_t(w) * size_t(h) * 3, 255);
    // Drops pixels outside the canvas, so a label that runs over an edge is cut off instead of
    // writing outside the buffer.
    auto put = [&](int x, int y, PlotColor c) {
        if (x < 0 || y < 0 || x >= w || y >= h) return;
        uint8_t* p = &rgb[(size_t(y) * size_t(w) + size_t(x)) * 3];
        p[0] = c.r, p[1] = c.g, p[2] = c.b;
    };
    for (const PlotRect& r : canvas.rects) {
        // Clips the rectangle to the canvas: x = -5 with w = 10 paints columns 0 to 4. A rectangle
        // wholly outside, or with no width or height, leaves an empty range and paints nothing.
        const int x0 = std::max(0, r.x), x1 = std::min(w, r.x + r.w), y0 = std::max(0, r.y), y1 = std::min(h, r.y + r.h);
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x) put(x, y, r.color);
    }
    for (const PlotLabel& l : canvas.labels) {
        // A right-aligned label ends just before l.x: three characters are 17 wide, so with l.x =
        // 100 they start at 83, 89 and 95, and the last column painted is 99.
        int x = l.alignRight ? l.x - LabelWidth(l.text) : l.x;
        // Puts the fourth of the seven rows on l.y, which makes l.y the vertical middle.
        const int top = l.y - 3;
        for (char c : l.text) {
            if (const Glyph* g = FindGlyph(c))
                for (int row = 0; row < 7; ++row)
                    for (int col = 0; col < 5; ++col)
                        if (g->rows[row][col] == '#') put(x + col, top + row, l.color);
            // Advances for characters without a glyph too, so a space keeps its room and the text
            // stays as wide as LabelWidth says.
            x += 6;
        }
    }
    return WriteRgbPng(path, w, h, rgb);
}

// Hex notation for a fill attribute: 255, 128, 0 becomes "#ff8000". That is 7 characters and the
// terminator, well within the buffer.
std::string SvgColor(PlotColor c) {
    char text[16];
    std::snprintf(text, sizeof text, "#%02x%02x%02x", c.r, c.g, c.b);
    return text;
}

// Escapes what would be read as markup inside a text element. Quotes stay as they are, so the
// result does not suit an attribute value. Working character by character keeps the '&' of an
// inserted entity from being escaped again.
std::string SvgEscape(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else if (c == '&') out += "&amp;";
        else out += c;
    }
    return out;
}

bool WriteSvg(const std::string& path, const PlotCanvas& canvas) {
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return false;
    // An SVG has no background of its own, so a full-size white rectangle comes first to match the
    // white PNG buffer.
    std::fprintf(f,
                 "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                 "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" viewBox=\"0 0 %d %d\">\n"
                 "<rect x=\"0\" y=\"0\" width=\"%d\" height=\"%d\" fill=\"#ffffff\"/>\n",
                 canvas.width, canvas.height, canvas.width, canvas.height, canvas.width, canvas.height);
    for (const PlotRect& r : canvas.rects)
        std::fprintf(f, "<rect x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" fill=\"%s\"/>\n", r.x, r.y, r.w, r.h,
                     SvgColor(r.color).c_str());
    // Labels follow all rectangles because SVG paints in document order. The "end" anchor and the
    // middle baseline give x and y the same meaning as in the PNG.
    for (const PlotLabel& l : canvas.labels)
        std::fprintf(f,
                     "<text x=\"%d\" y=\"%d\" font-family=\"monospace\" font-size=\"9\" dominant-baseline=\"middle\" "
                     "text-anchor=\"%s\" fill=\"%s\">%s</text>\n",
                     l.x, l.y, l.alignRight ? "end" : "start", SvgColor(l.color).c_str(), SvgEscape(l.text).c_str());
    std::fprintf(f, "</svg>\n");
    // Asked before closing, as the stream is gone afterwards. The fclose below stands first in its
    // condition so that the file is closed even after a write error, and its own result counts
    // because buffered data may only be written then.
    const bool ok = !std::ferror(f);
    return std::fclose(f) == 0 && ok;
}

}  // namespace

// Five pixels a glyph and one of gap, with no gap after the last: 3 characters give 3 * 6 - 1 =
// 17, and empty text gives 0. It counts bytes, as the drawing loop does.
int LabelWidth(const std::string& text) { return int(text.size()) * 6 - (text.empty() ? 0 : 1); }

// Any ending other than .svg, or none at all, gives a PNG.
bool WritePlotFile(const std::string& path, const PlotCanvas& canvas) {
    return EndsWithSvg(path) ? WriteSvg(path, canvas) : WritePng(path, canvas);
}
