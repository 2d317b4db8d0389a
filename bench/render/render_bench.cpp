// Song rendering against the peer: `kestrune render` of the demo song (with
// and without its vocal take on a track) against `fluidsynth -ni -F out.wav
// -r 44100` on the same song and soundfont, and to MP3 against the peer's WAV
// encoded by `lame --preset insane`.  Prints wall time, real-time factor
// (seconds of audio per second of work), peak memory of each process, and
// the ratios, in one run.
//   render_bench [--smoke] [--font FILE.sf2] [--runs N]
// --smoke: one run each with the small TimGM6mb font (for CI).
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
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
    const RunResult accWav = Best({kestrune, "render", song, "-o", kWav, "--font", font, "--accompaniment-only",
                                   "--workdir", work},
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
    fs::remove_all(dir);
    return 0;
}
