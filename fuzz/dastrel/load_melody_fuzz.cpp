// Fuzz entry for the melody library's reader.  Any image must be refused with
// a code or loaded; a loaded melody must give its notes within the caller's
// room and write a file that loads back to the same notes, tempo and meter.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "dastrel.h"

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

std::vector<uint16_t> Notes(int count, int* result) {
    std::vector<BYTE> p(size_t(count) + 1, 0xEE);
    std::vector<WORD> d(size_t(count) + 1, 0xEEEE);
    int n = count;
    *result = DS_GetMelodyNotes(p.data(), d.data(), &n);
    Check(n >= 0 && n <= count && p[size_t(count)] == 0xEE && d[size_t(count)] == 0xEEEE);
    std::vector<uint16_t> out;
    for (int i = 0; i < n; ++i) {
        Check(p[i] <= 127 && d[i] > 0);
        out.push_back(p[i]);
        out.push_back(d[i]);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > INT_MAX) return 0;
    int meter = -1, tempo = -1;
    if (DS_LoadMelody(size ? data : nullptr, int(size), &meter, &tempo) != 0) return 0;
    Check(meter >= 0 && meter <= 3 && tempo >= 4 && tempo <= 1000);

    int total = 0;
    Check(DS_GetMelodyNotes(nullptr, nullptr, &total) == 0 && total > 0);
    int r;
    const std::vector<uint16_t> notes = Notes(total, &r);
    Check(r == 0 && int(notes.size()) == 2 * total);
    const std::vector<uint16_t> part = Notes(total / 2, &r);
    Check(r == DS_ERROR_CAPACITY && std::equal(part.begin(), part.end(), notes.begin()));

    int image_size = 0;
    if (DS_GetMelodyFile(nullptr, &image_size) != 0) return 0;  // too large to write
    std::vector<uint8_t> image(static_cast<size_t>(image_size));
    Check(DS_GetMelodyFile(image.data(), &image_size) == 0 && size_t(image_size) == image.size());
    int meter2 = -1, tempo2 = -1;
    Check(DS_LoadMelody(image.data(), image_size, &meter2, &tempo2) == 0);
    Check(meter2 == meter && tempo2 == tempo);
    const std::vector<uint16_t> again = Notes(total, &r);
    Check(r == 0 && again == notes);
    return 0;
}
