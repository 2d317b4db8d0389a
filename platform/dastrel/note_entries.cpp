// From a line of notes to the two note arrays.
#include "melody.h"

namespace dastrel {
namespace {

// Splits a length into pieces that fit 16 bits: 70000 becomes 65535 and 4465. A length of 0 or
// less adds nothing.
void Append(std::vector<NoteEntry>& out, uint8_t pitch, int64_t length) {
    while (length > 0) {
        const int64_t piece = length > 65535 ? 65535 : length;
        out.push_back({pitch, static_cast<uint16_t>(piece)});
        length -= piece;
    }
}

}  // namespace

std::vector<NoteEntry> ToEntries(const Melody& melody, int64_t absorb_gap) {
    std::vector<NoteEntry> out;
    out.reserve(melody.notes.size() * 2 + 1);
    // End of what has been written so far; the gap from here to the next start becomes a rest.
    int64_t cursor = 0;
    for (size_t i = 0; i < melody.notes.size(); ++i) {
        const LineNote& n = melody.notes[i];
        if (n.start > cursor) Append(out, 0, n.start - cursor);
        int64_t end = n.end;
        if (i + 1 < melody.notes.size()) {
            const int64_t next = melody.notes[i + 1].start;
            // With absorb_gap 24, a note ending at 180 before one at 192 is extended to 192; an
            // absorb_gap of 0 changes nothing.
            if (next > end && next - end < absorb_gap) end = next;
        }
        Append(out, n.pitch, end - n.start);
        cursor = end;
    }
    if (melody.end_tick > cursor) Append(out, 0, melody.end_tick - cursor);
    return out;
}

}  // namespace dastrel
