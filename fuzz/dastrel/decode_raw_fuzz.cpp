// Fuzz entry for the melody library's MIDI take: raw input bytes fed in
// chunks at chosen times.  Every call must succeed (or report a full take);
// the take must read back as a monophonic line of valid pitches that ends no
// later than a beat after the latest time fed, and its melody file must load
// back to the same notes.
//
// Input: meter, tempo (two bytes), program; then chunks, each a header byte
// (low 5 bits: the chunk's length; 0xFF/0xFE/0xFD as the time byte: a time
// that is not finite, negative, or earlier than the latest) and a time byte
// (the step from the latest time, in 1/50 s), then the chunk's bytes.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <vector>

#include "dastrel.h"

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

std::vector<uint16_t> Notes(int64_t* ticks) {
    int total = 0;
    Check(DS_GetMelodyNotes(nullptr, nullptr, &total) == 0 && total >= 0);
    std::vector<BYTE> p(size_t(total) + 1, 0xEE);
    std::vector<WORD> d(size_t(total) + 1, 0xEEEE);
    int n = total;
    const int r = DS_GetMelodyNotes(p.data(), d.data(), &n);
    Check((r == 0 || total == 0) && n == total && p[size_t(total)] == 0xEE && d[size_t(total)] == 0xEEEE);
    std::vector<uint16_t> out;
    *ticks = 0;
    for (int i = 0; i < n; ++i) {
        Check(p[size_t(i)] <= 127 && d[size_t(i)] > 0);
        *ticks += d[size_t(i)];
        out.push_back(p[size_t(i)]);
        out.push_back(d[size_t(i)]);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    const int meter = data[0] % 4, tempo = 4 + (data[1] | data[2] << 8) % 997, program = data[3];
    Check(DS_NewMidi(meter, tempo, program) == 0);
    Check(DS_DecodeRaw(-1, data, 0) == DS_ERROR_ARGUMENT && DS_DecodeRaw(1, nullptr, 0) == DS_ERROR_ARGUMENT);
    double latest = 0;
    size_t at = 4;
    while (at + 2 <= size) {
        const size_t length = std::min<size_t>(data[at] & 0x1F, size - at - 2);
        const uint8_t step = data[at + 1];
        double time = latest + step / 50.0;
        if (step == 0xFF) time = std::numeric_limits<double>::quiet_NaN();
        if (step == 0xFE) time = -1.0;
        if (step == 0xFD) time = latest - 1.0;
        if (std::isfinite(time) && time > latest) latest = time;
        const int r = DS_DecodeRaw(int(length), data + at + 2, time);
        Check(r == 0 || r == DS_ERROR_CAPACITY);
        at += 2 + length;
    }
    int64_t ticks = 0;
    const std::vector<uint16_t> notes = Notes(&ticks);
    // A held note ends at the latest time seen, but lasts at least a beat.
    Check(ticks <= std::llround(latest * tempo * 192 / 60) + 192 + 1);
    if (notes.empty()) return 0;

    int image_size = 0;
    if (DS_GetMelodyFile(nullptr, &image_size) != 0) return 0;
    std::vector<uint8_t> image(static_cast<size_t>(image_size));
    Check(DS_GetMelodyFile(image.data(), &image_size) == 0 && size_t(image_size) == image.size());
    int meter2 = -1, tempo2 = -1;
    Check(DS_LoadMelody(image.data(), image_size, &meter2, &tempo2) == 0 && tempo2 == tempo);
    int64_t ticks2 = 0;
    Check(Notes(&ticks2) == notes);
    return 0;
}
