// CPU cost of playing a 16-channel song with two audio tracks, against
// rendering the same MIDI file with `fluidsynth -F`; and the allocations made
// on the mixing thread once it is warm (expected: none).
//
//   playback_bench [--smoke] [--font SF2] [--bars N]
//
// The song plays through the engine's transport (KE_Play with composes and
// tracks) into a decoding output mixer that this program pulls itself, so
// that the pulling thread is the mixing thread: the composes' event syncs and
// the tracks' segment syncs run on it, as they do on a device's thread.
// --smoke (CI): 4 bars.
#include "kestrune.h"

#include "core/library_binding.h"
#include "core/lifecycle.h"
#include "core/module_state.h"
#include "core/runtime_api.h"
#include "core/workspace.h"
#include "devices/device_state.h"
#include "playback/instruments.h"
#include "playback/transport.h"
#include "tracks/track_model.h"
#include "allocation_counter.h"
#include "singer.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>


namespace {

constexpr int kRate = 44100;

double ThreadCpu() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + t.tv_nsec * 1e-9;
}

double ChildrenCpu() {
    rusage u{};
    getrusage(RUSAGE_CHILDREN, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

std::string ExecutableDir() {
    char path[4096];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return ".";
    path[n] = 0;
    return std::filesystem::path(path).parent_path().string();
}

void PutVarLen(std::vector<uint8_t>& out, uint32_t v) {
    uint8_t b[5];
    int n = 0;
    b[n++] = v & 0x7F;
    while (v >>= 7) b[n++] = uint8_t((v & 0x7F) | 0x80);
    while (n) out.push_back(b[--n]);
}

// 16 channels over `bars` bars of 4/4 at 120 bpm: a note per channel on every
// beat (channel 10 plays drums), one track per channel.
std::vector<uint8_t> SixteenChannelSong(int bars) {
    std::vector<uint8_t> file = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 1, 0, 17, 0, 192};
    auto chunk = [&](const std::vector<uint8_t>& body) {
        file.insert(file.end(), {'M', 'T', 'r', 'k'});
        for (int s = 24; s >= 0; s -= 8) file.push_back(uint8_t(body.size() >> s));
        file.insert(file.end(), body.begin(), body.end());
    };
    chunk({0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20, 0x00, 0xFF, 0x2F, 0x00});  // 500,000 us: 120 bpm
    for (int c = 0; c < 16; ++c) {
        std::vector<uint8_t> t = {0x00, uint8_t(0xC0 | c), uint8_t(c * 8), 0x00, uint8_t(0xB0 | c), 7, 90};
        const int beats = bars * 4;
        for (int b = 0; b < beats; ++b) {
            int key = c == 9 ? (b % 2 ? 38 : 36) : 48 + (c * 5 + b * 7) % 24;
            PutVarLen(t, b == 0 ? 0 : 24);
            t.insert(t.end(), {uint8_t(0x90 | c), uint8_t(key), 80});
            PutVarLen(t, 168);
            t.insert(t.end(), {uint8_t(0x80 | c), uint8_t(key), 0});
        }
        t.insert(t.end(), {0x00, 0xFF, 0x2F, 0x00});
        chunk(t);
    }
    return file;
}

void WriteToneWav(const std::string& path, double seconds, double hz) { singer::WriteToneWav(path, seconds, hz, 8000); }

// The module state that initialisation leaves, with a decoding output mixer
// in place of a device.
bool StartEngine(const std::string& dir) {
    const std::string libs = ExecutableDir() + "/../lib/";
    for (const char* lib : {"halvor.bin", "tessil.bin", "quamber.bin"}) dlopen((libs + lib).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (CreateWorkspace(dir.c_str()) != 0) return false;
    for (RuntimeLibrary lib : {RuntimeLibrary::Core, RuntimeLibrary::Midi, RuntimeLibrary::Mixer})
        if (!LoadRuntimeLibrary(lib)) return false;
    BASS_Init(0, 44100, 0, nullptr, nullptr);
    SetStartValues();
    CreateTrack();
    g.trackEventSemaphore = CreateSemaphoreA(nullptr, 1, 1, nullptr);
    g.lifecycle = ModuleLifecycle::Ready;
    gDevices.outputMixer = BASS_Mixer_StreamCreate(44100, 2, BASS_STREAM_DECODE | BASS_MIXER_NONSTOP);
    return gDevices.outputMixer != 0;
}

}  // namespace

int main(int argc, char** argv) {
    bool smoke = false;
    std::string font = "/usr/share/sounds/sf2/TimGM6mb.sf2";
    int bars = 32;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--smoke")) smoke = true;
        else if (!std::strcmp(argv[i], "--font") && i + 1 < argc) font = argv[++i];
        else if (!std::strcmp(argv[i], "--bars") && i + 1 < argc) bars = std::atoi(argv[++i]);
    }
    if (smoke) bars = 4;
    const std::string dir = (std::filesystem::temp_directory_path() / ("kestrune-playback-bench-" + std::to_string(getpid()))).string() + "/";
    std::filesystem::create_directories(dir);
    if (!StartEngine(dir)) {
        std::fprintf(stderr, "playback_bench: the run-time libraries could not start\n");
        return 1;
    }
    const std::vector<uint8_t> song = SixteenChannelSong(bars);
    const double seconds = bars * 2.0;  // 4/4 at 120 bpm
    KE_SetTempo(120);
    if (KE_LoadCompose(1, song.data(), int32_t(song.size()), 0, font.c_str()) != 0) {
        std::fprintf(stderr, "playback_bench: the song did not load (font %s)\n", font.c_str());
        return 1;
    }
    // Two audio tracks: clips from bar 1 to the end, one per track.
    WriteToneWav(dir + "a.wav", seconds - 2.0, 440);
    WriteToneWav(dir + "b.wav", seconds - 2.0, 660);
    KE_AudioNewTrack();
    KE_AudioNewTrack();
    if (KE_AudioLoad(1, 1.0, 0.0, (dir + "a.wav").c_str()) <= 0 || KE_AudioLoad(2, 1.0, 0.0, (dir + "b.wav").c_str()) <= 0) {
        std::fprintf(stderr, "playback_bench: the clips did not load\n");
        return 1;
    }
    if (KE_Play(nullptr, 0.0, 0x02 | 0x08) != 0) return 1;

    // Pull the mix: the first second warms up (fonts' samples, first syncs).
    const DWORD block = 1024 * 4;
    std::vector<uint8_t> buffer(block);
    const uint64_t total = uint64_t(seconds * kRate) * 4, warm = uint64_t(kRate) * 4;
    uint64_t done = 0;
    double energy = 0;
    while (done < warm) done += BASS_ChannelGetData(gDevices.outputMixer, buffer.data(), block);
    const double cpu0 = ThreadCpu();
    CountAllocations(true);
    while (done < total) {
        DWORD n = BASS_ChannelGetData(gDevices.outputMixer, buffer.data(), block);
        if (n == 0 || n == 0xFFFFFFFFu) break;
        const int16_t* s = reinterpret_cast<const int16_t*>(buffer.data());
        for (DWORD i = 0; i < n / 2; ++i) energy += double(s[i]) * s[i];
        done += n;
    }
    CountAllocations(false);
    const double ours = ThreadCpu() - cpu0;
    const double measured = double(done - warm) / 4 / kRate;
    const double rms = std::sqrt(energy / std::max(1.0, double(done - warm) / 2)) / 32768.0;
    KE_Stop();

    // The peer renders the same file (its tempo is the engine's 120 bpm); a
    // one-bar render first gives its start-up cost (loading the font), which
    // is taken off, as the warm-up is on our side.
    auto peerCpu = [&](const std::vector<uint8_t>& midi, const std::string& name) {
        const std::string mid = dir + name + ".mid", wav = dir + name + ".wav";
        std::ofstream(mid, std::ios::binary).write(reinterpret_cast<const char*>(midi.data()), long(midi.size()));
        const double c0 = ChildrenCpu();
        const std::string command =
            "fluidsynth -ni -q -r 44100 -F '" + wav + "' '" + font + "' '" + mid + "' >/dev/null 2>&1";
        return std::system(command.c_str()) == 0 ? ChildrenCpu() - c0 : -1.0;
    };
    const double peerShort = peerCpu(SixteenChannelSong(1), "short");
    const double peerFull = peerCpu(song, "song");
    const double peer = peerFull - peerShort;
    const int status = peerShort < 0 || peerFull < 0 ? 1 : 0;
    const double peerSeconds = seconds - 2.0;

    std::printf("playback_bench: %d bars, 16 channels, 2 audio tracks, %.1f s measured after 1 s warm-up (rms %.3f)\n",
                bars, measured, rms);
    std::printf("  kestrune mixing thread: %.2f ms CPU per second of audio\n", 1000.0 * ours / measured);
    if (status == 0)
        std::printf("  fluidsynth -F:          %.2f ms CPU per second of audio\n  ratio kestrune / fluidsynth: %.2f\n",
                    1000.0 * peer / peerSeconds, (ours / measured) / (peer / peerSeconds));
    else
        std::printf("  fluidsynth -F: could not run\n");
    // Each segment start joins a track to the output mixer and arms its end:
    // what the run-times allocate for that counts here too.
    if (AllocationsCountable())
        std::printf("  allocations on the mixing thread after warm-up: %ld (%d segment starts)\n", CountedAllocations(), 2);
    else
        std::printf("  allocations on the mixing thread: not counted under the sanitizers\n");
    ClearProject(true);
    FreeInstrumentRegistry();
    FreeAllTrackRecords();
    std::filesystem::remove_all(dir);
    return measured > 0 ? 0 : 1;
}
