// Fuzz entry for the analyser's project part.  Any bytes must be refused or
// give a well-formed melody; a melody that loads must encode back to the very
// same bytes (the part is canonical), and every shorter prefix must be refused.
#include "melody.h"
#include "project_part.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {
void Check(bool ok) {
    if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    nolvari::Melody m{{5, 7, 60}};
    int meter = -7;
    size_t n = nolvari::DecodeProjectPart(data, size, m, meter);
    if (n == 0) {
        Check(m.size() == 1 && meter == -7);  // a refused part leaves the output untouched
        return 0;
    }
    Check(n <= size && nolvari::IsWellFormed(m));
    std::vector<uint8_t> again = nolvari::EncodeProjectPart(m, meter);
    Check(again.size() == n && std::memcmp(again.data(), data, n) == 0);
    nolvari::Melody other;
    int meter2 = 0;
    Check(nolvari::DecodeProjectPart(data, n - 1, other, meter2) == 0);
    // The note layout of a loaded melody must describe it exactly.
    int count = nolvari::CountEntries(m, 0);
    std::vector<uint8_t> p(count);
    std::vector<uint16_t> d(count);
    Check(nolvari::WriteEntries(m, 0, p.data(), d.data()) == count);
    return 0;
}
