/*
 * Builds and checks the audio the recording tests rely on. Noise gives each frame index a fixed
 * sample, so a test can write the signal to a WAV, let the engine record or play it, and later
 * work out from the samples alone which frame it is looking at. Engine brings the engine up with a
 * window and a loaded silent song, and RenderTrack goes through a real export and ReadWav to get a
 * track back as samples. MaxMismatch and Rms then judge those samples.
 */
#include "recording_fixtures.h"

#include "kestrune.h"
#include "kestrune_host.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

namespace {
// The synthesizer's library starts OpenMP worker threads; when the engine's
// tear-down unloads it those threads may still wake into unmapped code.  The
// tests keep it resident so that a test may go on after KE_DestroyObjects.
const bool kSynthResident = dlopen("libfluidsynth.so.3", RTLD_NOW | RTLD_NODELETE) != nullptr;
}  // namespace

// A multiply and xor-shift hash of the index, reduced to -8000..8000. The + 1 keeps index 0 from
// hashing to zero. No state is carried, so frames can be computed in any order.
int16_t Noise(uint64_t i) {
    uint64_t x = (i + 1) * 0x9E3779B97F4A7C15ull;
    x ^= x >> 31;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 29;
    return static_cast<int16_t>(static_cast<int>(x % 16001) - 8000);
}

std::vector<int16_t> NoiseFrames(uint64_t from, uint64_t count) {
    std::vector<int16_t> v(count);
    for (uint64_t k = 0; k < count; ++k) v[k] = Noise(from + k);
    return v;
}

// The first position whose two leading samples match decides the result: if the run breaks there,
// later positions are not tried. The lower limit on n also keeps s[from + 1] in range.
bool Contiguous(const std::vector<int16_t>& s, size_t from, size_t n) {
    if (s.size() < from + n || n < 64) return false;
    for (uint64_t p = 0; p < 60 * 44100; ++p) {
        if (s[from] != Noise(p) || s[from + 1] != Noise(p + 1)) continue;
        for (size_t k = 0; k < n; ++k)
            if (s[from + k] != Noise(p + k)) return false;
        return true;
    }
    return false;
}

void WriteWav(const std::string& path, const std::vector<int16_t>& samples, int channels, int rate) {
    const uint32_t data = uint32_t(samples.size() * 2);
    auto u32 = [](std::vector<uint8_t>& b, uint32_t v) {
        for (int k = 0; k < 4; ++k) b.push_back(uint8_t(v >> (8 * k)));
    };
    std::vector<uint8_t> b = {'R', 'I', 'F', 'F'};
    // The RIFF size leaves out its own first 8 bytes: 100 samples give 200 data bytes, a size of
    // 236 and a file of 244.
    u32(b, data + 36);
    b.insert(b.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0, 1, 0, uint8_t(channels), 0});
    u32(b, uint32_t(rate));
    u32(b, uint32_t(rate * channels * 2));
    b.insert(b.end(), {uint8_t(channels * 2), 0, 16, 0, 'd', 'a', 't', 'a'});
    u32(b, data);
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
    f.write(reinterpret_cast<const char*>(samples.data()), std::streamsize(data));
}

// Walks the chunks until "data". On an empty result the outputs are left untouched, which
// RenderTrack relies on.
std::vector<int16_t> ReadWav(const std::string& path, int* channels, int* rate) {
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> b{std::istreambuf_iterator<char>(in), {}};
    if (b.size() < 44 || std::memcmp(b.data(), "RIFF", 4) != 0) return {};
    size_t at = 12;
    int ch = 0, hz = 0, bits = 0;
    while (at + 8 <= b.size()) {
        const uint32_t len = b[at + 4] | b[at + 5] << 8 | b[at + 6] << 16 | uint32_t(b[at + 7]) << 24;
        if (std::memcmp(&b[at], "fmt ", 4) == 0 && at + 24 <= b.size()) {
            ch = b[at + 10] | b[at + 11] << 8;
            hz = int(b[at + 12] | b[at + 13] << 8 | b[at + 14] << 16 | uint32_t(b[at + 15]) << 24);
            bits = b[at + 22] | b[at + 23] << 8;
        } else if (std::memcmp(&b[at], "data", 4) == 0) {
            // A length beyond the end of the file is cut to the bytes present, and an odd last
            // byte is dropped.
            const size_t n = std::min<size_t>(len, b.size() - at - 8) / 2;
            // Also refuses a "data" chunk that comes before any "fmt ", since bits is then still
            // 0.
            if (bits != 16) return {};
            std::vector<int16_t> s(n);
            std::memcpy(s.data(), &b[at + 8], n * 2);
            if (channels) *channels = ch;
            if (rate) *rate = hz;
            return s;
        }
        // Chunks are padded to an even length: one of 5 bytes advances by 14.
        at += 8 + len + (len & 1);
    }
    return {};
}


// The engine binds its libraries by bare name beside the calling module and
// on the search path; a test program that links the engine's objects (and a
// sanitizer build, whose loader calls come from the interceptor) finds them
// only once they are loaded by path.
void PreloadRuntimeLibraries() {
    static bool done = false;
    if (done) return;
    done = true;
    // The handles are never closed, so what loads stays loaded for the whole process.
    for (const char* lib : {"halvor.bin", "tessil.bin", "quamber.bin", "drovenn.bin", "saltrup.bin", "vindeck.bin",
                            "yelbrin.bin", "morrant.bin", "Nolvari.dll", "Dastrel.dll", "Brakkel.dll", "Zelpho.dll"})
        dlopen((BuildLibDir() + "/" + lib).c_str(), RTLD_NOW | RTLD_LOCAL);
}

// Any failure leaves ready false, so tests must check it before going on. The default for work
// reads dir, which must stay declared before it.
Engine::Engine(int bars, const std::string& workDir) : work(workDir.empty() ? dir.path : workDir) {
    PreloadRuntimeLibraries();
    window = kh_window_create();
    if (KE_InitialObjects(nullptr, work.c_str()) != 0) return;
    KE_SetTempo(120);
    const std::vector<uint8_t> song = SilentSong(bars, 120);
    ready = KE_LoadCompose(0, song.data(), int32_t(song.size()), 0, "/usr/share/sounds/sf2/TimGM6mb.sf2") == 0;
}

Engine::~Engine() {
    // The engine goes before the window it was used with; dir is destroyed only after both.
    KE_DestroyObjects();
    kh_window_destroy(window);
}

std::vector<int16_t> Engine::RenderTrack(int track) {
    const std::string out = dir.path + "track" + std::to_string(track) + ".wav";
    // Without this, a failed export could pass off an earlier render as its result.
    std::remove(out.c_str());
    const uint32_t r = KE_Save(window, 0x400u + uint32_t(track) + 1, out.c_str(), 2);
    EXPECT_EQ(r, 0u) << "track export";
    int channels = 0;
    std::vector<int16_t> s = ReadWav(out, &channels);
    // Still 0 when the export wrote no readable WAV.
    if (channels != 2) return {};
    std::vector<int16_t> left(s.size() / 2);
    for (size_t i = 0; i < left.size(); ++i) left[i] = s[2 * i];
    return left;
}

double MaxMismatch(const std::vector<int16_t>& a, uint64_t from, uint64_t to, const std::vector<int16_t>& b,
                   uint64_t bFrom, double* gain) {
    if (to > a.size()) return 1e9;
    double ab = 0, bb = 0;
    for (uint64_t i = from; i < to; ++i) {
        if (bFrom + (i - from) >= b.size()) return 1e9;
        const double x = a[i], y = b[bFrom + (i - from)];
        ab += x * y;
        bb += y * y;
    }
    // Least-squares gain: a = {50, 100} against b = {100, 200} gives 25000 / 50000 = 0.5 and a
    // mismatch of 0. If b is silent the gain is 0, and the result is the peak of a.
    const double s = bb > 0 ? ab / bb : 0;
    double worst = 0;
    for (uint64_t i = from; i < to; ++i) worst = std::max(worst, std::fabs(a[i] - s * b[bFrom + (i - from)]));
    if (gain) *gain = s;
    return worst;
}

// An empty range, or one starting past the end, gives 0 just like silence, so check the length
// separately.
double Rms(const std::vector<int16_t>& a, uint64_t from, uint64_t to) {
    double sum = 0;
    to = std::min<uint64_t>(to, a.size());
    for (uint64_t i = from; i < to; ++i) sum += double(a[i]) * a[i];
    return to > from ? std::sqrt(sum / double(to - from)) : 0;
}
