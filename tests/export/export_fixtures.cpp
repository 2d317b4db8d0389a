/*
 * Builds small MIDI and WAV inputs for the export tests and takes apart what an export leaves
 * behind: window messages, file bytes, ID3 tags and samples. Inputs are put together byte by byte,
 * so a test knows exactly what they hold. On the way back, ReadAll loads a file whole, and the
 * integer readers and the tag parser work on those bytes. BestCorrelation then tells how closely
 * two recordings agree when one starts late.
 */
#include "export_fixtures.h"

#include "kestrune_host.h"
#include "test_support.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

// Waits 0 ms each time, so it takes what is queued now and does not wait for messages still to
// come.
std::vector<Message> PendingMessages(void* window) {
    std::vector<Message> out;
    uint32_t id;
    uintptr_t w;
    while (kh_window_wait(window, 0, &id, &w, nullptr)) out.push_back({id, w});
    return out;
}

// A file that cannot be opened gives an empty vector, not an error.
std::vector<uint8_t> ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Little-endian, with no bounds check: the caller makes sure that at + 3 is inside. The top byte
// is widened first so that the shift does not reach an int's sign bit.
uint32_t U32(const std::vector<uint8_t>& b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24;
}
uint16_t U16(const std::vector<uint8_t>& b, size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }

// Collects 7-bit groups from the lowest up, then writes them in reverse with the top bit set on
// all but the last: 192 becomes 0x81 0x40. Zero still gives one byte, and five groups hold 32
// bits.
void AppendVarLen(std::vector<uint8_t>* bytes, uint32_t value) {
    uint8_t var[5];
    int n = 0;
    do {
        var[n++] = value & 0x7F;
        value >>= 7;
    } while (value);
    while (n--) bytes->push_back(uint8_t(var[n] | (n ? 0x80 : 0)));
}

namespace {

// The chord for a beat (192 ticks) from `delta` ticks after the last event.
void PutChord(std::vector<uint8_t>& t, uint32_t delta) {
    AppendVarLen(&t, delta);
    t.insert(t.end(), {0x90, 60, 100, 0x00, 0x90, 64, 100, 0x00, 0x90, 67, 100});
    AppendVarLen(&t, 192);
    t.insert(t.end(), {0x80, 60, 0, 0x00, 0x80, 64, 0, 0x00, 0x80, 67, 0});
}

}  // namespace

std::vector<uint8_t> ChordSong(int bars, int bpm, bool closingChord) {
    // The tempo event has three bytes, so bpm must be at least 4. At 120 the value is 500000.
    const uint32_t us = uint32_t(60000000 / bpm);
    std::vector<uint8_t> t = {
        0x00, 0xFF, 0x51, 0x03, uint8_t(us >> 16), uint8_t(us >> 8), uint8_t(us),  // microseconds a quarter
        0x00, 0xFF, 0x58, 0x04, 4, 2, 24, 8,                                        // 4/4
        0x00, 0xC0, 0x00,                                                           // piano
        0x00, 0xB0, 0x07, 100,                                                      // volume
    };
    PutChord(t, 0);
    // The tick where the last event ended. A bar is 4 * 192 = 768 ticks, so in 4 bars the closing
    // chord starts at 2304, a delta of 2112, and the track ends 576 ticks after it.
    uint32_t at = 192;
    if (closingChord && bars > 1) {
        PutChord(t, uint32_t(bars - 1) * 768 - at);
        at = uint32_t(bars - 1) * 768 + 192;
    }
    // End of track at the end of the last bar.
    AppendVarLen(&t, uint32_t(bars) * 768 - at);
    t.insert(t.end(), {0xFF, 0x2F, 0x00});
    std::vector<uint8_t> f = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0, 192, 'M', 'T', 'r', 'k'};
    for (int s = 24; s >= 0; s -= 8) f.push_back(uint8_t(t.size() >> s));
    f.insert(f.end(), t.begin(), t.end());
    return f;
}

int16_t SineSample(double hz, int16_t level, uint64_t i) {
    return int16_t(std::lrint(level * std::sin(2 * M_PI * hz * double(i) / 44100.0)));
}

void WriteSineWav(const std::string& path, double hz, double seconds, int16_t level) {
    const uint32_t frames = uint32_t(seconds * 44100);
    std::vector<uint8_t> b = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0, 1, 0, 1, 0,
                              0x44, 0xAC, 0, 0, 0x88, 0x58, 0x01, 0, 2, 0, 16, 0, 'd', 'a', 't', 'a', 0, 0, 0, 0};
    const uint32_t data = frames * 2;
    // The RIFF size leaves out its own first 8 bytes, hence 44 - 8 = 36 on top of the data.
    for (int k = 0; k < 4; ++k) b[4 + k] = uint8_t((data + 36) >> (8 * k)), b[40 + k] = uint8_t(data >> (8 * k));
    for (uint32_t i = 0; i < frames; ++i) {
        const uint16_t v = uint16_t(SineSample(hz, level, i));
        b.push_back(uint8_t(v));
        b.push_back(uint8_t(v >> 8));
    }
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

std::map<std::string, std::string> Id3Frames(const std::vector<uint8_t>& b) {
    std::map<std::string, std::string> frames;
    if (b.size() < 10 || std::memcmp(b.data(), "ID3", 3) != 0) return frames;
    auto syncsafe = [&](size_t at) {
        return size_t(b[at] & 0x7F) << 21 | size_t(b[at + 1] & 0x7F) << 14 | size_t(b[at + 2] & 0x7F) << 7 | (b[at + 3] & 0x7F);
    };
    const size_t end = 10 + syncsafe(6);
    const bool v4 = b[3] == 4;
    size_t at = 10;
    while (at + 10 <= end && at + 10 <= b.size() && b[at] != 0) {
        const std::string id(reinterpret_cast<const char*>(&b[at]), 4);
        // Version 4 stores frame lengths in 7-bit bytes, version 3 as plain big-endian numbers.
        const size_t len = v4 ? syncsafe(at + 4) : (size_t(b[at + 4]) << 24 | size_t(b[at + 5]) << 16 | size_t(b[at + 6]) << 8 | b[at + 7]);
        if (at + 10 + len > b.size()) break;
        std::string text;
        // Starts one byte late to skip the text encoding byte. Keeping printable ASCII alone also
        // drops the zero bytes of UTF-16 text.
        for (size_t k = at + 11; k < at + 10 + len; ++k)
            if (b[k] >= 0x20 && b[k] < 0x7F) text += char(b[k]);
        frames[id] = text;
        at += 10 + len;
    }
    return frames;
}

double BestCorrelation(const std::vector<int16_t>& x, const std::vector<int16_t>& y, size_t from, size_t to, int maxLag,
                       int* bestLag) {
    double best = -1;
    for (int lag = 0; lag <= maxLag; ++lag) {
        double xy = 0, xx = 0, yy = 0;
        for (size_t i = from; i < to && i + size_t(lag) < y.size() && i < x.size(); ++i) {
            const double a = x[i], c = y[i + size_t(lag)];
            xy += a * c, xx += a * a, yy += c * c;
        }
        // Dividing by both energies makes the result independent of volume; silence counts as 0
        // instead of dividing by zero. On a tie the smaller lag stays.
        const double r = xx > 0 && yy > 0 ? xy / std::sqrt(xx * yy) : 0;
        if (r > best) {
            best = r;
            if (bestLag) *bestLag = lag;
        }
    }
    return best;
}
