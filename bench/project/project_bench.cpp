// Project files against the peer: a full save of 10 minutes of mono takes and
// 3 minutes of stereo audio (every byte used, so the packed files are the
// source files) against `flac -8 --verify` of the same two WAV files; the
// load against `flac -d`; the second, unchanged save (image copies) against
// the first; and the memory a save and a load take above the engine's idle
// size.  Prints times, sizes and ratios in one run.
//   project_bench [--smoke] [--mono-minutes M] [--stereo-minutes S]
// --smoke: 10 s of each (for CI).
#include "core/library_binding.h"
#include "core/lifecycle.h"
#include "core/module_state.h"
#include "core/runtime_api.h"
#include "core/workspace.h"
#include "project/project_file.h"
#include "tracks/track_model.h"
#include "tracks/wave_file.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

long PeakKb() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

// A sung-like signal: a vibrato tone with harmonics, phrases and breath noise,
// written in pieces so that the bench holds no whole file in memory.
void WriteTake(const std::string& path, int channels, double seconds, uint32_t seed) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    const uint32_t frames = uint32_t(seconds * 44100);
    const uint32_t data = frames * 2 * uint32_t(channels);
    WriteWaveHeader(f, channels, data + 36, data);
    std::vector<int16_t> piece;
    uint32_t x = seed;
    double phase = 0;
    for (uint32_t i = 0; i < frames; ++i) {
        const double t = i / 44100.0;
        const double note = 220.0 * std::pow(2.0, std::floor(std::fmod(t * 2 + seed, 12.0)) / 12.0);
        phase += 2 * M_PI * note * (1 + 0.01 * std::sin(2 * M_PI * 5.5 * t)) / 44100.0;
        const double phrase = std::fmod(t, 4.0) < 3.4 ? 1.0 : 0.0;
        x = x * 1664525u + 1013904223u;
        const double noise = (double(x >> 8) / 16777216.0 - 0.5) * 0.02;
        const double v = phrase * (0.5 * std::sin(phase) + 0.2 * std::sin(2 * phase) + 0.1 * std::sin(3 * phase)) + noise;
        for (int c = 0; c < channels; ++c) piece.push_back(int16_t(std::lrint(v * (c ? 0.8 : 1.0) * 20000)));
        if (piece.size() >= 65536) {
            std::fwrite(piece.data(), 2, piece.size(), f);
            piece.clear();
        }
    }
    std::fwrite(piece.data(), 2, piece.size(), f);
    std::fclose(f);
}

double RunPeer(const std::string& command) {
    const double start = Now();
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) return -1;
    return Now() - start;
}

void AddClip(int source, uint32_t bytes) {
    auto* c = new AudioClip{source, 0, 100, 0, bytes, nullptr};
    AudioClip** link = &audioTracks[0]->clips;
    while (*link) link = &(*link)->next;
    *link = c;
}

}  // namespace

int main(int argc, char** argv) {
    double monoMinutes = 10, stereoMinutes = 3;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--smoke") monoMinutes = stereoMinutes = 10.0 / 60;
        else if (a == "--mono-minutes" && i + 1 < argc) monoMinutes = std::atof(argv[++i]);
        else if (a == "--stereo-minutes" && i + 1 < argc) stereoMinutes = std::atof(argv[++i]);
    }
    const std::string dir = fs::temp_directory_path() / ("project_bench." + std::to_string(getpid())) / "";
    fs::create_directories(dir);
    for (RuntimeLibrary lib : {RuntimeLibrary::Core, RuntimeLibrary::Mixer, RuntimeLibrary::Analyser})
        if (!LoadRuntimeLibrary(lib)) {
            std::fprintf(stderr, "cannot load %s\n", RuntimeLibraryFile(lib));
            return 1;
        }
    if (CreateWorkspace(dir.c_str()) != 0) return 1;
    BASS_Init(0, 44100, 0, nullptr, nullptr);
    BASS_PluginLoad(kFlacPluginFile, 0);
    SetStartValues();
    CreateTrack();
    g.lifecycle = ModuleLifecycle::Ready;

    const std::string monoWav = dir + "mono.wav", stereoWav = dir + "stereo.wav", project = dir + "bench.kpj";
    WriteTake(monoWav, 1, monoMinutes * 60, 1);
    WriteTake(stereoWav, 2, stereoMinutes * 60, 2);
    fs::copy_file(monoWav, g.monoSourceFile, fs::copy_options::overwrite_existing);
    fs::copy_file(stereoWav, g.stereoSourceFile, fs::copy_options::overwrite_existing);
    AddClip(0, uint32_t(fs::file_size(monoWav) - 44));
    AddClip(1, uint32_t(fs::file_size(stereoWav) - 44));

    // libFLAC's own messages go to the standard error stream: keep them out.
    std::freopen("/dev/null", "w", stderr);
    const long idleKb = PeakKb();
    double t0 = Now();
    const int32_t saved = SaveProject(1, nullptr, project.c_str());
    const double save = Now() - t0;
    const long saveKb = PeakKb();
    t0 = Now();
    const int32_t again = SaveProject(1, nullptr, project.c_str());
    const double copy = Now() - t0;
    ClearProject(true);
    t0 = Now();
    const int32_t loaded = LoadProject(1, nullptr, project.c_str(), 0, 0x50000);
    const double load = Now() - t0;
    const long loadKb = PeakKb();
    const bool same = fs::file_size(g.monoSourceFile) == fs::file_size(monoWav);

    const double peerSave = RunPeer("flac -8 --verify -f -o " + dir + "m.flac " + monoWav) +
                            RunPeer("flac -8 --verify -f -o " + dir + "s.flac " + stereoWav);
    const double peerLoad = RunPeer("flac -d -f -o " + dir + "m.wav " + dir + "m.flac") +
                            RunPeer("flac -d -f -o " + dir + "s.wav " + dir + "s.flac");
    const double peerBytes = double(fs::file_size(dir + "m.flac") + fs::file_size(dir + "s.flac"));

    std::printf("project bench: %.1f min mono + %.1f min stereo (%.1f MB of PCM)\n", monoMinutes, stereoMinutes,
                double(fs::file_size(monoWav) + fs::file_size(stereoWav) - 88) / 1e6);
    std::printf("save:   %.3f s, %d bytes; flac -8 --verify %.3f s, %.0f bytes; time ratio %.3f, size ratio %.4f\n",
                save, saved, peerSave, peerBytes, save / peerSave, saved / peerBytes);
    std::printf("second save (no edits): %.4f s, %d bytes; %.0fx faster than the first\n", copy, again, save / copy);
    std::printf("load:   %.3f s, %d bytes%s; flac -d %.3f s; time ratio %.3f\n", load, loaded,
                same ? "" : " (SIZE MISMATCH)", peerLoad, load / peerLoad);
    std::printf("memory above idle: save %.1f MiB, load %.1f MiB (peak resident)\n", (saveKb - idleKb) / 1024.0,
                (loadKb - idleKb) / 1024.0);
    ClearProject(true);
    fs::remove_all(dir);
    return saved > 0 && again == saved && loaded == saved && same ? 0 : 1;
}
