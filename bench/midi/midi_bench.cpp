// MIDI rendering against FluidSynth's own command line on the same song and
// soundfont: real-time factor of each and their ratio; then peak memory of
// one decoding MIDI stream and of eight streams sharing one soundfont.
//
//   midi_bench [--smoke] [--song FILE] [--font SF2] [--memory-font SF2]
//
// --smoke (CI): TimGM6mb for everything, memory with 1 and 2 streams.
// Memory is measured in child processes (this program with --memory N FONT),
// each reporting its peak resident size (VmHWM).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

#include "halvor.h"
#include "tessil.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// A path that cannot be opened gives an empty vector, not an error. WavRms then returns 0, and
// main checks for empty before it renders.
std::vector<uint8_t> ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Peak resident size of this process in kB as the Linux kernel reports it, or -1 when the line is
// absent. The mark covers the whole life of the process and does not fall when memory is freed, so
// each stream count needs a process of its own.
long PeakRssKb() {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line)) {
        // rfind from position 0 is a prefix test. The 6 skips "VmHWM:"; atol passes over the
        // blanks and stops at the unit.
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    }
    return -1;
}

// Times are wall seconds; rms is relative to a 16-bit full scale of 1.0.
struct Render {
    double seconds_of_audio = 0, load = 0, render = 0, rms = 0;
};

// RMS of the 16-bit samples of a WAV file's data chunk (0 when unreadable).
double WavRms(const std::string& path) {
    std::vector<uint8_t> w = ReadFile(path);
    // Chunks start after the 12-byte RIFF header, and the bound keeps the 8-byte chunk header
    // readable.
    for (size_t pos = 12; pos + 8 <= w.size();) {
        uint32_t len = uint32_t(w[pos + 4]) | uint32_t(w[pos + 5]) << 8 | uint32_t(w[pos + 6]) << 16 | uint32_t(w[pos + 7]) << 24;
        if (std::memcmp(&w[pos], "data", 4) == 0) {
            // The stored length is cut to the bytes really present, so a truncated file or an
            // oversized length cannot push the loop past the buffer.
            size_t n = std::min<size_t>(len, w.size() - pos - 8) / 2;
            double sum = 0;
            for (size_t i = 0; i < n; ++i) {
                // Low byte first; the cast restores the sign: FF FF is 65535, which becomes -1.
                int16_t v = int16_t(w[pos + 8 + 2 * i] | w[pos + 9 + 2 * i] << 8);
                sum += double(v) * v;
            }
            return n ? std::sqrt(sum / double(n)) / 32768.0 : 0;
        }
        // RIFF pads odd chunks to an even size: a 5-byte chunk moves pos by 8 + 5 + 1 = 14.
        pos += 8 + len + (len & 1);
    }
    return 0;
}

// Loads the font, makes a decoding stream of the song and renders all of it.
bool RenderOurs(const std::vector<uint8_t>& song, const char* font_path, Render* r) {
    auto t0 = Clock::now();
    HSOUNDFONT font = BASS_MIDI_FontInit(font_path, 0);
    if (!font) return false;
    HSTREAM s = BASS_MIDI_StreamCreateFile(TRUE, song.data(), 0, song.size(), BASS_STREAM_DECODE, 0);
    if (!s) return false;
    BASS_MIDI_FONT f = {font, -1, 0};
    BASS_MIDI_StreamSetFonts(s, &f, 1);
    auto t1 = Clock::now();
    std::vector<int16_t> buf(2 * 4096);
    QWORD bytes = 0;
    double sum = 0;
    DWORD got;
    // Both the end of the song (0) and an error (-1) end the loop, so a render that fails midway
    // counts only what it delivered.
    while ((got = BASS_ChannelGetData(s, buf.data(), DWORD(buf.size() * 2))) != DWORD(-1) && got > 0) {
        bytes += got;
        for (DWORD i = 0; i < got / 2; ++i) sum += double(buf[i]) * buf[i];
    }
    auto t2 = Clock::now();
    r->rms = bytes ? std::sqrt(sum / double(bytes / 2)) / 32768.0 : 0;
    // A stereo 16-bit frame is 4 bytes, so 176400 bytes make one second.
    r->seconds_of_audio = double(bytes) / (44100.0 * 4);
    r->load = Seconds(t0, t1);
    r->render = Seconds(t1, t2);
    BASS_StreamFree(s);
    BASS_MIDI_FontFree(font);
    return true;
}

// Wall seconds of the whole command: process start, font load, rendering and writing the file.
// Returns -1 when it exits with a failure, which main prints as not run.
double RenderPeer(const std::string& song, const char* font, const std::string& out) {
    std::string cmd = "fluidsynth -ni -q -F '" + out + "' -r 44100 '" + font + "' '" + song + "' >/dev/null 2>&1";
    auto t0 = Clock::now();
    int rc = std::system(cmd.c_str());
    auto t1 = Clock::now();
    return rc == 0 ? Seconds(t0, t1) : -1;
}

// Child mode: `streams` decoding streams of the song, all on one font, each rendering 2 s.
int MemoryChild(const char* song_path, const char* font_path, int streams) {
    if (!BASS_Init(0, 44100, 0, nullptr, nullptr)) return 1;
    std::vector<uint8_t> song = ReadFile(song_path);
    HSOUNDFONT font = BASS_MIDI_FontInit(font_path, 0);
    if (!font) return 1;
    BASS_MIDI_FONT f = {font, -1, 0};
    std::vector<HSTREAM> list;
    // 88200 stereo frames, 2 s at 44100 Hz.
    std::vector<int16_t> buf(2 * 88200);
    for (int i = 0; i < streams; ++i) {
        HSTREAM s = BASS_MIDI_StreamCreateFile(TRUE, song.data(), 0, song.size(), BASS_STREAM_DECODE, 0);
        if (!s) return 1;
        BASS_MIDI_StreamSetFonts(s, &f, 1);
        BASS_ChannelGetData(s, buf.data(), DWORD(buf.size() * 2));
        // The streams are never freed here, so all of them are alive together when the peak is
        // read.
        list.push_back(s);
    }
    // MeasureChild parses this number from stdout, so nothing else may be printed before it.
    std::printf("%ld\n", PeakRssKb());
    return 0;
}

// Runs this program again in child mode and reads the one number it prints. A child that fails
// gives -1, even if it had printed a figure.
long MeasureChild(const char* self, const std::string& song, const char* font, int streams) {
    std::string cmd = std::string("'") + self + "' --memory " + std::to_string(streams) + " '" + song + "' '" + font + "'";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return -1;
    long kb = -1;
    if (std::fscanf(p, "%ld", &kb) != 1) kb = -1;
    return pclose(p) == 0 ? kb : -1;
}

}  // namespace

int main(int argc, char** argv) {
    // Must come before the option loop, which would reject --memory. The order is count, song,
    // font, as MeasureChild writes it.
    if (argc == 5 && std::strcmp(argv[1], "--memory") == 0) return MemoryChild(argv[3], argv[4], std::atoi(argv[2]));
    bool smoke = false;
    std::string song_path = KESTRUNE_DEMO_SONG;
    std::string font = "/usr/share/sounds/sf2/FluidR3_GM.sf2";
    std::string memory_font = font;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--smoke") smoke = true;
        else if (a == "--song" && i + 1 < argc) song_path = argv[++i];
        else if (a == "--font" && i + 1 < argc) font = argv[++i];
        else if (a == "--memory-font" && i + 1 < argc) memory_font = argv[++i];
        else {
            std::fprintf(stderr, "usage: %s [--smoke] [--song FILE] [--font SF2] [--memory-font SF2]\n", argv[0]);
            return 2;
        }
    }
    // Applied after parsing, so --smoke overrides --font and --memory-font wherever they stand.
    if (smoke) font = memory_font = "/usr/share/sounds/sf2/TimGM6mb.sf2";
    std::vector<uint8_t> song = ReadFile(song_path);
    if (song.empty() || !BASS_Init(0, 44100, 0, nullptr, nullptr)) {
        std::fprintf(stderr, "cannot read %s or start the core\n", song_path.c_str());
        return 1;
    }
    std::printf("song %s (%zu bytes), font %s\n", song_path.c_str(), song.size(), font.c_str());

    Render ours;
    if (!RenderOurs(song, font.c_str(), &ours)) {
        std::fprintf(stderr, "tessil render failed: %d\n", BASS_ErrorGetCode());
        return 1;
    }
    char out[] = "/tmp/midi_bench_XXXXXX";
    // Only the unique name is needed; the descriptor is closed and fluidsynth writes to the path.
    int fd = mkstemp(out);
    if (fd >= 0) close(fd);
    double peer = RenderPeer(song_path, font.c_str(), out);
    double peer_rms = WavRms(out);
    unlink(out);
    double ours_total = ours.load + ours.render;
    std::printf("audio: %.2f s\n", ours.seconds_of_audio);
    std::printf("tessil decoding stream: load %.3f s + render %.3f s = %.3f s, real-time factor %.1f (render only %.1f)\n",
                ours.load, ours.render, ours_total, ours.seconds_of_audio / ours_total,
                ours.seconds_of_audio / ours.render);
    if (peer > 0) {
        std::printf("fluidsynth -ni -F (load + render): %.3f s, real-time factor %.1f\n", peer, ours.seconds_of_audio / peer);
        // Load time counts on both sides: 3.0 s for the peer against 1.5 s here prints 2.00.
        std::printf("speed ratio tessil / fluidsynth: %.2f (above 1 = faster than the peer)\n", peer / ours_total);
        std::printf("output level (RMS): tessil %.4f, fluidsynth %.4f\n", ours.rms, peer_rms);
    } else {
        std::printf("fluidsynth: not run\n");
    }

    int many = smoke ? 2 : 8;
    long one = MeasureChild(argv[0], song_path, memory_font.c_str(), 1);
    // Holds the figure for `many` streams, which is 2 in a smoke run.
    long eight = MeasureChild(argv[0], song_path, memory_font.c_str(), many);
    if (one <= 0 || eight <= 0) {
        std::fprintf(stderr, "memory runs failed\n");
        return 1;
    }
    // The growth is spread over the added streams only: 40960 kB for one and 55296 kB for eight is
    // 14 MiB over 7, or 2.00 MiB each, with a ratio of 1.35.
    std::printf("peak memory, font %s: 1 stream %.1f MiB, %d streams %.1f MiB, ratio %.2f, %.2f MiB per extra stream\n",
                memory_font.c_str(), one / 1024.0, many, eight / 1024.0, double(eight) / double(one),
                (eight - one) / 1024.0 / (many - 1));
    return 0;
}
