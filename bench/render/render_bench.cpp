// Song rendering against the peer: `kestrune render` of the demo song (with
// and without its vocal take on a track) against `fluidsynth -ni -F out.wav
// -r 44100` on the same song and soundfont, and to MP3 against the peer's WAV
// encoded by `lame --preset insane`.  Prints wall time, real-time factor
// (seconds of audio per second of work), peak memory of each process, and
// the ratios, in one run.
// Then the render on several threads (`--jobs`): the demo song and a
// 16-channel 3-minute song made here, with --jobs 1 and --jobs 4 against
// `fluidsynth -ni -F`, every process under `taskset -c` on four cores: real-time
// factors, their ratios and peak memory (the first four cores of this
// program's own affinity: `taskset -c 8-14 render_bench` keeps off 0-7).
// The --jobs 4 render is checked to give the samples of --jobs 1 (peak
// difference at most -90 dBFS).
//   render_bench [--smoke] [--font FILE.sf2] [--runs N]
// --smoke: one run each with the small TimGM6mb font, the 16-channel song
// left out and the accompaniment-only render on 4 threads (for CI).
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

struct RunResult {
    bool ok = false;
    double seconds = 0;
    double cpu = 0;   // user + system seconds of the process tree
    long peakKb = 0;  // largest resident set of the process tree
};

// Runs argv, output to /dev/null; wall time and the peak resident memory of
// the child and whatever it waited for.
RunResult Run(const std::vector<std::string>& argv) {
    RunResult r;
    std::fflush(stdout);  // or the child's freopen writes the parent's buffered lines again
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        std::freopen("/dev/null", "w", stdout);
        std::freopen("/dev/null", "w", stderr);
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) return r;
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.peakKb = usage.ru_maxrss;
    r.cpu = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
            double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return r;
}

// The best of n runs (wall and CPU time each), with the largest peak seen.
RunResult Best(const std::vector<std::string>& argv, int n) {
    RunResult best;
    for (int i = 0; i < n; ++i) {
        RunResult r = Run(argv);
        if (!r.ok) return r;
        if (!best.ok) {
            best = r;
            continue;
        }
        best.seconds = std::min(best.seconds, r.seconds);
        best.cpu = std::min(best.cpu, r.cpu);
        best.peakKb = std::max(best.peakKb, r.peakKb);
    }
    return best;
}

// Seconds of audio in a 16-bit WAV (from its data size).
double WavSeconds(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return 0;
    unsigned char h[44] = {};
    const size_t n = std::fread(h, 1, 44, f);
    std::fclose(f);
    if (n != 44) return 0;
    auto u32 = [&](int at) { return h[at] | h[at + 1] << 8 | h[at + 2] << 16 | uint32_t(h[at + 3]) << 24; };
    const uint32_t byteRate = u32(28);
    if (byteRate == 0) return 0;
    // fluidsynth leaves the sizes of a file it streams unpatched at times:
    // count from the file size then.
    const double fromHeader = double(u32(40)) / byteRate;
    const double fromSize = double(fs::file_size(path) - 44) / byteRate;
    return fromHeader > 0 ? std::min(fromHeader, fromSize) : fromSize;
}

// A format-0 song on all 16 channels at 120 a minute, `bars` bars of 4/4:
// melodic channels in eighths, quarters, halves and sixteenths on a scale
// (every fifth channel in triads, every third one legato), drums on
// channel 10 in sixteenths.
std::vector<uint8_t> SixteenChannelSong(int bars) {
    struct Event {
        uint32_t tick;
        int order;  // note-offs before note-ons at one tick
        std::vector<uint8_t> bytes;
    };
    std::vector<Event> ev;
    ev.push_back({0, 0, {0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20}});
    const uint8_t programs[16] = {0, 4, 19, 24, 32, 40, 48, 52, 56, 61, 65, 73, 80, 88, 89, 0};
    for (uint8_t ch = 0; ch < 16; ++ch) {
        if (ch != 9) ev.push_back({0, 1, {uint8_t(0xC0 | ch), programs[ch]}});
        ev.push_back({0, 1, {uint8_t(0xB0 | ch), 7, 80}});
        ev.push_back({0, 1, {uint8_t(0xB0 | ch), 10, uint8_t(ch * 8 % 128)}});
    }
    const int scale[7] = {0, 2, 4, 5, 7, 9, 11};
    auto note = [&](uint32_t at, uint32_t length, uint8_t ch, int key, int velocity) {
        ev.push_back({at, 2, {uint8_t(0x90 | ch), uint8_t(key), uint8_t(velocity)}});
        ev.push_back({at + length, 1, {uint8_t(0x80 | ch), uint8_t(key), 0}});
    };
    for (int bar = 0; bar < bars; ++bar) {
        const uint32_t t0 = uint32_t(bar) * 768;
        for (uint8_t ch = 0; ch < 16; ++ch) {
            if (ch == 9) {
                for (uint32_t s = 0; s < 16; ++s) {
                    if (s % 4 == 0) note(t0 + s * 48, 24, 9, 36, 100);
                    if (s % 8 == 4) note(t0 + s * 48, 24, 9, 38, 100);
                    note(t0 + s * 48, 24, 9, 42, 100);
                }
                continue;
            }
            const uint32_t step = uint32_t(std::vector<int>{96, 192, 384, 48}[ch % 4]);
            for (uint32_t i = 0; i < 768 / step; ++i) {
                const int key = 48 + ch % 6 * 6 + scale[(bar + int(i) + ch) % 7];
                const int velocity = 70 + int(i * 7 + ch) % 40;
                const uint32_t length = ch % 3 ? step - 8 : step * 2;
                note(t0 + i * step, length, ch, key, velocity);
                if (ch % 5 == 0) note(t0 + i * step, length, ch, key + 4, velocity), note(t0 + i * step, length, ch, key + 7, velocity);
            }
        }
    }
    std::stable_sort(ev.begin(), ev.end(),
                     [](const Event& a, const Event& b) { return a.tick != b.tick ? a.tick < b.tick : a.order < b.order; });
    std::vector<uint8_t> track;
    auto varLen = [&](uint32_t v) {
        uint8_t tmp[5];
        int n = 0;
        tmp[n++] = v & 0x7F;
        while (v >>= 7) tmp[n++] = uint8_t(0x80 | (v & 0x7F));
        while (n) track.push_back(tmp[--n]);
    };
    uint32_t last = 0;
    for (const Event& e : ev) {
        varLen(e.tick - last);
        track.insert(track.end(), e.bytes.begin(), e.bytes.end());
        last = e.tick;
    }
    varLen(uint32_t(bars) * 768 + 384 - last);
    track.insert(track.end(), {0xFF, 0x2F, 0x00});
    std::vector<uint8_t> file = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0, 192, 'M', 'T', 'r', 'k'};
    for (int shift = 24; shift >= 0; shift -= 8) file.push_back(uint8_t(track.size() >> shift));
    file.insert(file.end(), track.begin(), track.end());
    return file;
}

// The first four cores this program may run on ("0-3" when it is not
// confined; under `taskset -c 8-14` it takes "8,9,10,11").
std::string FourCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return "0-3";
    std::string list;
    int taken = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && taken < 4; ++cpu) {
        if (!CPU_ISSET(cpu, &set)) continue;
        if (taken++) list += ',';
        list += std::to_string(cpu);
    }
    return list.empty() ? "0-3" : list;
}

// Prefixes a command with `taskset -c` on four cores where taskset exists.
std::vector<std::string> OnFourCores(std::vector<std::string> argv) {
    static const bool have = std::system("command -v taskset >/dev/null 2>&1") == 0;
    static const std::string cores = FourCores();
    if (have) argv.insert(argv.begin(), {"taskset", "-c", cores});
    return argv;
}

void Row(const char* name, const RunResult& r, double audioSeconds);

// The largest difference between two 16-bit WAV files of ours (44-byte
// header), in dBFS; 0 when their lengths differ or one is unreadable.
double PeakDifferenceDb(const std::string& a, const std::string& b) {
    auto samples = [](const std::string& path) {
        std::vector<int16_t> v;
        std::FILE* f = std::fopen(path.c_str(), "rb");
        if (!f) return v;
        std::fseek(f, 0, SEEK_END);
        const long size = std::ftell(f);
        if (size > 44) {
            v.resize(size_t(size - 44) / 2);
            std::fseek(f, 44, SEEK_SET);
            if (std::fread(v.data(), 2, v.size(), f) != v.size()) v.clear();
        }
        std::fclose(f);
        return v;
    };
    const std::vector<int16_t> x = samples(a), y = samples(b);
    if (x.empty() || x.size() != y.size()) return 0;
    int worst = 0;
    for (size_t i = 0; i < x.size(); ++i) worst = std::max(worst, std::abs(int(x[i]) - int(y[i])));
    return worst ? 20 * std::log10(worst / 32768.0) : -200;
}

// kestrune with --jobs 1 and --jobs 4 against fluidsynth on one song.
bool CompareJobs(const char* title, const std::string& kestrune, const std::string& song, const std::string& font,
                 const std::string& dir, int runs) {
    const std::string k1 = dir + "/jobs1.wav", k4 = dir + "/jobs4.wav", f = dir + "/peer.wav", work = dir + "/work";
    auto render = [&](const std::string& out, const char* jobs) {
        return Best(OnFourCores({kestrune, "render", song, "-o", out, "--font", font, "--accompaniment-only", "--jobs",
                                 jobs, "--workdir", work}),
                    runs);
    };
    const RunResult one = render(k1, "1"), four = render(k4, "4");
    const RunResult peer = Best(OnFourCores({"fluidsynth", "-ni", "-F", f, "-r", "44100", font, song}), runs);
    if (!one.ok || !four.ok || !peer.ok) {
        std::fprintf(stderr, "render_bench: a run on %s failed\n", title);
        return false;
    }
    const double kSeconds = WavSeconds(k1), fSeconds = WavSeconds(f);
    std::printf("render_bench: %s (%.1f s of audio from kestrune, %.1f s from fluidsynth), font %s, best of %d, "
                "taskset -c %s\n",
                title, kSeconds, fSeconds, fs::path(font).filename().c_str(), runs, FourCores().c_str());
    Row("kestrune render --jobs 1", one, kSeconds);
    Row("kestrune render --jobs 4", four, WavSeconds(k4));
    Row("fluidsynth -ni -F out.wav -r 44100", peer, fSeconds);
    const double rtfPeer = fSeconds / peer.seconds;
    std::printf("ratio real-time factor --jobs 1 / fluidsynth: %.2f (goal 1.2)\n", kSeconds / one.seconds / rtfPeer);
    // On a shared machine a one-thread process may wait for its core for a
    // third of its wall time: the work itself, apart from those waits.
    std::printf("ratio by CPU time --jobs 1 (per second of audio, fluidsynth / kestrune): %.2f\n",
                (peer.cpu / fSeconds) / (one.cpu / kSeconds));
    std::printf("ratio real-time factor --jobs 4 / fluidsynth: %.2f (goal 2.5)\n",
                WavSeconds(k4) / four.seconds / rtfPeer);
    std::printf("ratio peak memory --jobs 4 / fluidsynth: %.2f (goal 1.2 at most)\n",
                double(four.peakKb) / peer.peakKb);
    std::printf("peak difference --jobs 4 / --jobs 1: %.1f dBFS (goal -90 at most; -200: the same samples)\n",
                PeakDifferenceDb(k1, k4));
    return true;
}

bool Have(const char* tool) {
    const std::string cmd = std::string("command -v ") + tool + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

void Row(const char* name, const RunResult& r, double audioSeconds) {
    std::printf("  %-44s %7.3f s wall %7.3f s CPU  %6.1fx real time  %7.1f MiB peak\n", name, r.seconds, r.cpu,
                r.seconds > 0 ? audioSeconds / r.seconds : 0, r.peakKb / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
    bool smoke = false;
    std::string font;
    int runs = 3;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--smoke") smoke = true;
        else if (a == "--font" && i + 1 < argc) font = argv[++i];
        else if (a == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
        else {
            std::fprintf(stderr, "usage: render_bench [--smoke] [--font FILE.sf2] [--runs N]\n");
            return 2;
        }
    }
    if (smoke) runs = 1;
    if (font.empty())
        font = smoke ? "/usr/share/sounds/sf2/TimGM6mb.sf2" : "/usr/share/sounds/sf2/FluidR3_GM.sf2";

    // This program lives in build/bench/; the CLI and the demo beside it.
    const fs::path build = fs::canonical("/proc/self/exe").parent_path().parent_path();
    const std::string kestrune = (build / "bin/kestrune").string();
    const std::string song = (build / "demo/demo_song.mid").string();
    const std::string take = (build / "demo/demo_take.wav").string();
    for (const std::string& f : {kestrune, song, take, font})
        if (!fs::exists(f)) {
            std::fprintf(stderr, "render_bench: missing %s\n", f.c_str());
            return 1;
        }
    if (!Have("fluidsynth") || !Have("lame")) {
        std::printf("render_bench: fluidsynth or lame not installed; skipped\n");
        return 0;
    }
    char tmpl[] = "/tmp/render-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const std::string dir = tmpl;
    const std::string work = dir + "/work";

    const std::string kWav = dir + "/kestrune.wav", kTrackWav = dir + "/kestrune-take.wav";
    const std::string kMp3 = dir + "/kestrune.mp3", fWav = dir + "/fluidsynth.wav", fMp3 = dir + "/fluidsynth.mp3";
    // The smoke run puts the accompaniment on four threads, so that CI runs that path.
    const RunResult accWav = Best({kestrune, "render", song, "-o", kWav, "--font", font, "--accompaniment-only",
                                   "--jobs", smoke ? "4" : "1", "--workdir", work},
                                  runs);
    const RunResult takeWav = Best({kestrune, "render", song, "-o", kTrackWav, "--font", font, "--track", take + "@9",
                                    "--workdir", work},
                                   runs);
    const RunResult peerWav = Best({"fluidsynth", "-ni", "-F", fWav, "-r", "44100", font, song}, runs);
    const RunResult takeMp3 = Best({kestrune, "render", song, "-o", kMp3, "--font", font, "--track", take + "@9",
                                    "--workdir", work},
                                   runs);
    const RunResult peerLame = Best({"lame", "--quiet", "--preset", "insane", fWav, fMp3}, runs);
    int failed = 0;
    for (const RunResult* r : {&accWav, &takeWav, &peerWav, &takeMp3, &peerLame}) failed += r->ok ? 0 : 1;
    if (failed) {
        std::fprintf(stderr, "render_bench: %d of the runs failed\n", failed);
        fs::remove_all(dir);
        return 1;
    }
    const double kSeconds = WavSeconds(kWav), fSeconds = WavSeconds(fWav);
    RunResult peerMp3 = peerWav;
    peerMp3.seconds += peerLame.seconds;
    peerMp3.cpu += peerLame.cpu;
    peerMp3.peakKb = std::max(peerWav.peakKb, peerLame.peakKb);

    std::printf("render_bench: demo song (%.1f s of audio from kestrune, %.1f s from fluidsynth), font %s, best of %d\n",
                kSeconds, fSeconds, fs::path(font).filename().c_str(), runs);
    Row("kestrune render, WAV, accompaniment only", accWav, kSeconds);
    Row("kestrune render, WAV, with the vocal track", takeWav, kSeconds);
    Row("fluidsynth -ni -F out.wav -r 44100", peerWav, fSeconds);
    Row("kestrune render, MP3, with the vocal track", takeMp3, kSeconds);
    Row("fluidsynth WAV + lame --preset insane", peerMp3, fSeconds);
    const double rtfK = kSeconds / takeWav.seconds, rtfF = fSeconds / peerWav.seconds;
    std::printf("ratio WAV (real-time factor kestrune with track / fluidsynth): %.2f\n", rtfK / rtfF);
    std::printf("ratio WAV (real-time factor kestrune accompaniment / fluidsynth): %.2f\n",
                (kSeconds / accWav.seconds) / rtfF);
    std::printf("ratio WAV by CPU time (per second of audio, fluidsynth / kestrune with track): %.2f\n",
                (peerWav.cpu / fSeconds) / (takeWav.cpu / kSeconds));
    std::printf("ratio MP3 (time fluidsynth+lame / kestrune): wall %.2f, CPU %.2f\n", peerMp3.seconds / takeMp3.seconds,
                peerMp3.cpu / takeMp3.cpu);
    std::printf("ratio peak memory (kestrune WAV / fluidsynth): %.2f\n", double(takeWav.peakKb) / peerWav.peakKb);
    bool ok = true;
    if (!smoke) {
        ok = CompareJobs("demo song", kestrune, song, font, dir, runs);
        const std::string sixteen = dir + "/sixteen.mid";
        const std::vector<uint8_t> image = SixteenChannelSong(90);  // 3 minutes at 120
        std::FILE* f = std::fopen(sixteen.c_str(), "wb");
        ok = ok && f && std::fwrite(image.data(), 1, image.size(), f) == image.size();
        if (f) std::fclose(f);
        ok = ok && CompareJobs("16-channel 3-minute song", kestrune, sixteen, font, dir, runs);
    }
    fs::remove_all(dir);
    return ok ? 0 : 1;
}
