// Each effect kind on a stereo sung-like take (a voice of harmonics with
// vibrato, a new note every half second, breaths between phrases) against
// the nearest sox effect on the same file: CPU seconds of each and the ratio
// sox/ours (above 1: ours is faster).  Both read the same 16-bit WAV and
// deliver float.  Then the whole chain of nine as a share of one core, and
// the allocations of the rendering path while effects are added, changed and
// removed between its blocks.
// Every figure is the best of five runs (the machine is shared), and the
// program pins itself and so every sox it starts to the core it began on,
// so that both sides run on the same core.
//   effects_bench [--smoke] [--seconds N]      (default 60 s of audio; --smoke: 2 s, one run)
#include "allocation_counter.h"
#include "cpu_time.h"
#include "halvor.h"
#include "saltrup.h"

#include <sched.h>
#include <sndfile.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool WriteTake(const std::string& path, double seconds) {
    SF_INFO info{};
    info.samplerate = 44100;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* sf = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!sf) return false;
    const double notes[] = {220, 247, 262, 294, 330, 294, 262, 247};
    const long total = long(seconds * 44100);
    std::vector<float> block(2 * 44100);
    double phase = 0;
    for (long at = 0; at < total;) {
        const long n = std::min<long>(44100, total - at);
        for (long i = 0; i < n; ++i) {
            const double t = double(at + i) / 44100;
            const double f0 = notes[long(t * 2) % 8] * (1 + 0.006 * std::sin(2 * M_PI * 5.5 * t));
            phase += 2 * M_PI * f0 / 44100;
            double v = 0;
            for (int h = 1; h <= 8; ++h) v += std::sin(h * phase) / (h * h * 0.5 + 0.5);
            const double phrase = std::fmod(t, 4.0) < 3.6 ? 1.0 : 0.02;  // a breath every four seconds
            const float s = float(0.25 * phrase * v);
            block[2 * size_t(i)] = s;
            block[2 * size_t(i) + 1] = 0.9f * s;
        }
        sf_writef_float(sf, block.data(), n);
        at += n;
    }
    sf_close(sf);
    return true;
}


struct Fx {
    DWORD type;
    float params[8];  // the record as floats (its int fields as their bit patterns where set)
};

// A record with the kind's defaults, then the benchmark's values over its leading floats.
bool Apply(HFX fx, const std::vector<float>& values, int skip_at = -1) {
    float record[16];
    if (!BASS_FXGetParameters(fx, record)) return false;
    for (size_t i = 0, slot = 0; i < values.size(); ++i, ++slot) {
        if (int(slot) == skip_at) ++slot;
        record[slot] = values[i];
    }
    return BASS_FXSetParameters(fx, record);
}

struct Kind {
    const char* name;
    DWORD type;
    std::vector<float> values;
    int skip;  // a record field the values step over (the chorus's lWaveform)
    const char* sox;
};

const Kind kKinds[] = {
    {"echo", BASS_FX_DX8_ECHO, {35, 40, 300, 450}, -1, "echo 0.8 0.9 300 0.4 450 0.3"},
    {"distortion", BASS_FX_DX8_DISTORTION, {-18, 15, 2400, 2400, 8000}, -1, "overdrive 15 20"},
    {"rotate", BASS_FX_BFX_ROTATE, {0.5f}, -1, "tremolo 0.5 50"},
    {"reverb", BASS_FX_DX8_REVERB, {0, -4, 1800, 0.5f}, -1, "reverb 50 50 100"},
    {"compressor", BASS_FX_BFX_COMPRESSOR2, {5, -15, 3, 20, 200}, -1, "compand 0.02,0.2 6:-60,-60,-15,-15,0,-10 5"},
    {"autowah", BASS_FX_BFX_AUTOWAH, {0.5f, 1.5f, 0.5f, 2, 4, 50}, -1, "bandpass 1000 2q"},
    {"chorus", BASS_FX_DX8_CHORUS, {50, 10, 25, 1.1f, 16}, 4, "chorus 0.5 0.9 25 0.4 0.25 2 -s"},
    {"eq", BASS_FX_DX8_PARAMEQ, {1000, 12, 6}, -1, "equalizer 1000 1o 6"},
    {"phaser", BASS_FX_BFX_PHASER, {0.999f, -0.999f, 0.6f, 1, 4, 100}, -1, "phaser 0.8 0.74 3 0.4 0.5 -t"},
};

// Drains a decoding stream in 100 ms blocks; the audio seconds read.
double Drain(DWORD stream, std::vector<float>& buf, bool count_allocations) {
    double audio = 0;
    for (;;) {
        if (count_allocations) CountAllocations(true);
        const DWORD n = BASS_ChannelGetData(stream, buf.data(), DWORD(buf.size() * 4) | BASS_DATA_FLOAT);
        if (count_allocations) CountAllocations(false);
        if (n == 0 || n == DWORD(-1)) break;
        audio += n / 8.0 / 44100;
    }
    return audio;
}

// Each figure is the best of this many runs: the machine is shared.
int g_runs = 5;

double SoxCpu(const std::string& file, const std::string& effect, const std::string& log) {
    double best = 1e9;
    for (int r = 0; r < g_runs; ++r) {
        const double before = CpuSeconds(RUSAGE_CHILDREN);
        const std::string cmd = "sox " + file + " -t raw -e floating-point -b 32 - " + effect + " > /dev/null 2>>" + log;
        if (std::system(cmd.c_str()) != 0) return -1;
        best = std::min(best, CpuSeconds(RUSAGE_CHILDREN) - before);
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 60;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--smoke")) seconds = 2, g_runs = 1;
        else if (!std::strcmp(argv[i], "--seconds") && i + 1 < argc) seconds = std::atof(argv[++i]);
    }
    if (const int cpu = sched_getcpu(); cpu >= 0) {  // children inherit the mask
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        sched_setaffinity(0, sizeof one, &one);
    }
    char tmpl[] = "/tmp/effects_bench_XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const std::string dir = std::string(tmpl) + "/", take = dir + "take.wav", log = dir + "sox.log";
    if (!WriteTake(take, seconds)) return 1;
    BASS_Init(0, 44100, 0, nullptr, nullptr);
    if (BASS_FX_GetVersion() == 0) return 1;
    std::vector<float> buf(2 * 4410);
    auto open = [&] { return BASS_StreamCreateFile(FALSE, take.c_str(), 0, 0, BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT); };

    // what reading and converting the file costs each side without an effect
    double base_ours = 1e9;
    for (int r = 0; r < g_runs; ++r) {
        HSTREAM s = open();
        const double c0 = CpuSeconds(RUSAGE_SELF);
        Drain(s, buf, false);
        base_ours = std::min(base_ours, CpuSeconds(RUSAGE_SELF) - c0);
        BASS_StreamFree(s);
    }
    const double base_sox = SoxCpu(take, "", log);
    std::printf("%.0f s of a stereo 44.1 kHz sung take; CPU seconds; ratio = sox / ours (above 1: ours is faster),\n"
                "whole runs and the effect alone (each side's run without an effect taken off: ours %.3f s, sox %.3f s)\n",
                seconds, base_ours, base_sox);
    std::printf("%-12s %8s %8s %7s %12s  %s\n", "kind", "ours", "sox", "ratio", "effect ratio", "sox peer");
    auto row = [&](const char* name, double ours, double sox, const char* peer, const char* note) {
        const double effect = std::max(sox - base_sox, 1e-6) / std::max(ours - base_ours, 1e-6);
        std::printf("%-12s %8.3f %8.3f %7.2f %12.2f  %s%s\n", name, ours, sox, sox / std::max(ours, 1e-6), effect, peer, note);
        return effect;
    };
    bool all_fast = true;
    for (const Kind& k : kKinds) {
        double ours = 1e9;
        for (int r = 0; r < g_runs; ++r) {
            HSTREAM s = open();
            HFX fx = BASS_ChannelSetFX(s, k.type, 0);
            if (!fx || !Apply(fx, k.values, k.skip)) {
                std::fprintf(stderr, "%s: cannot set up (%d)\n", k.name, BASS_ErrorGetCode());
                return 1;
            }
            const double c0 = CpuSeconds(RUSAGE_SELF);
            Drain(s, buf, false);
            ours = std::min(ours, CpuSeconds(RUSAGE_SELF) - c0);
            BASS_StreamFree(s);
        }
        const double sox = SoxCpu(take, k.sox, log);
        const double ratio = row(k.name, ours, sox, k.sox,
                                 std::strcmp(k.name, "autowah") == 0 ? " (sox has no wah: a static band-pass)" : "");
        all_fast = all_fast && ratio >= 2;
    }
    // the tempo stream: pitch +2 semitones and tempo +25 %
    const struct {
        const char* name;
        DWORD attrib;
        float value;
        const char* sox;
    } tempos[] = {{"pitch +2", BASS_ATTRIB_TEMPO_PITCH, 2, "pitch 200"}, {"tempo x1.25", BASS_ATTRIB_TEMPO, 25, "tempo 1.25"}};
    for (const auto& t : tempos) {
        double ours = 1e9;
        for (int r = 0; r < g_runs; ++r) {
            HSTREAM tempo = BASS_FX_TempoCreate(open(), BASS_STREAM_DECODE | BASS_SAMPLE_FLOAT | BASS_FX_FREESOURCE);
            if (!tempo || !BASS_ChannelSetAttribute(tempo, t.attrib, t.value)) return 1;
            const double c0 = CpuSeconds(RUSAGE_SELF);
            Drain(tempo, buf, false);
            ours = std::min(ours, CpuSeconds(RUSAGE_SELF) - c0);
            BASS_StreamFree(tempo);
        }
        const double sox = SoxCpu(take, t.sox, log);
        row(t.name, ours, sox, t.sox, "");
    }

    // the chain of nine on one stream
    {
        HSTREAM s = open();
        for (const Kind& k : kKinds) Apply(BASS_ChannelSetFX(s, k.type, 0), k.values, k.skip);
        const double c0 = CpuSeconds(RUSAGE_SELF);
        const double audio = Drain(s, buf, false);
        const double cpu = CpuSeconds(RUSAGE_SELF) - c0;
        BASS_StreamFree(s);
        std::printf("chain of nine: %.3f s CPU for %.1f s of audio = %.2f %% of one core\n", cpu, audio,
                    100 * cpu / std::max(audio, 1e-9));
    }

    // allocations of the rendering path while the chain changes between blocks
    {
        HSTREAM s = open();
        std::vector<HFX> live;
        long blocks = 0;
        if (AllocationsCountable()) CountedAllocations();
        const long before = CountedAllocations();
        for (;; ++blocks) {
            const Kind& k = kKinds[size_t(blocks) % 9];
            if (blocks % 3 == 0) live.push_back(BASS_ChannelSetFX(s, k.type, int(blocks % 7)));  // add
            if (blocks % 3 == 1 && !live.empty()) Apply(live.back(), k.type == BASS_FX_DX8_ECHO ? k.values : std::vector<float>{});
            if (blocks % 3 == 1 && !live.empty()) BASS_FXSetPriority(live.front(), int(blocks % 5));  // move
            if (blocks % 3 == 2 && live.size() > 6) {  // remove
                BASS_ChannelRemoveFX(s, live.front());
                live.erase(live.begin());
            }
            CountAllocations(true);
            const DWORD n = BASS_ChannelGetData(s, buf.data(), DWORD(buf.size() * 4) | BASS_DATA_FLOAT);
            CountAllocations(false);
            if (n == 0 || n == DWORD(-1)) break;
        }
        BASS_StreamFree(s);
        if (AllocationsCountable())
            std::printf("allocations while rendering %ld blocks with effects added, changed and removed between them: %ld\n",
                        blocks, CountedAllocations() - before);
        else
            std::printf("allocations not counted in a sanitizer build\n");
    }
    std::printf("every built-in kind's effect at least 2x faster than its sox peer's: %s\n", all_fast ? "yes" : "no");
    BASS_Free();
    std::string rm = "rm -rf " + dir;
    return std::system(rm.c_str()) == 0 ? 0 : 1;
}
