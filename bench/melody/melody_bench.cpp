// Melody recognition benchmark: generated sung takes per category, our
// analyser (worker-exact frames through Nolvari.dll) against aubionotes and
// aubiopitch on the same audio, scored at note level (onset 50 ms, pitch 50
// cents, with and without offsets) and by raw pitch accuracy; and speed in
// seconds of audio per second, FFTs included, on one core.
//
//   melody_bench [--takes N] [--bars B] [--smoke] [--dump DIR] [--no-peer] [--set old|development|all]
//                [--part tuning|held-out|both]
//
// The development set (categories that stack the treatments) is split by
// seed: the tuning part (seeds 2000 + k) is the one to tune the analyser on,
// the held-out part (seeds 7000 + k) is only ever measured.  The old
// categories use seeds 1000 + k.
// --speed times `kestrune transcribe A.wav B.wav ... -o DIR/ --jobs N` (one
// run, N = the cores this process may use: run it under taskset -c 0-3)
// against aubionotes run on every take in turn, both in wall time, over both
// parts of the development set.  The takes have tempos of their own; the
// timed run uses 100 BPM for all (80 frames a second, the set's middle).
//
// --dump writes every take, its truth and both transcriptions as files that
// bench/melody/mir_eval_check.py scores with mir_eval for comparison.
// Columns: F and F+off are note F-measures without and with offsets, RPA the
// raw pitch accuracy; aubio's F-lag is its F after its median onset lag is
// taken off (its best case: aubionotes reports onsets some 60 ms late here);
// aubiopitch's RPA is taken at its best shift within +-100 ms.
#include "aubio_peer.h"
#include "note_score.h"
#include "singer.h"
#include "transcribe_take.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <sched.h>
#include <string>
#include <unistd.h>

namespace {

struct Sums {
    double f = 0, f_off = 0, rpa = 0, peer_f = 0, peer_f_off = 0, peer_rpa = 0, peer_f_lag = 0;
    int takes = 0;
};




double Nearest(const std::vector<std::pair<double, double>>& track, double t) {
    if (track.empty()) return 0;
    auto it = std::lower_bound(track.begin(), track.end(), std::make_pair(t, -1e9));
    if (it == track.end()) return track.back().second;
    if (it != track.begin() && t - (it - 1)->first < it->first - t) --it;
    return it->second;
}


void WriteNotes(const std::string& path, const std::vector<singer::TruthNote>& notes) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return;
    for (const auto& n : notes) std::fprintf(f, "%.6f,%.6f,%d\n", n.onset, n.offset, n.pitch);
    std::fclose(f);
}

struct Run {
    int takes, bars;
    bool peer;
    std::string dir, dump;
    double audio_seconds = 0, analysis_seconds = 0;
};

// One table: every category of `categories` with seeds from `seed_base`.
bool Table(Run& run, const std::vector<std::string>& categories, uint32_t seed_base, const char* title) {
    std::printf("\n%s\n", title);
    std::printf("%-12s %5s %8s %8s %8s | %8s %8s %8s %8s\n", "category", "takes", "F", "F+off", "RPA", "aubio F", "F+off", "RPA",
                "F-lag");
    Sums all;
    for (const std::string& category : categories) {
        Sums s;
        for (int k = 0; k < run.takes; ++k) {
            singer::Take take;
            std::string error;
            singer::TakeOptions o;
            o.category = category;
            o.seed = seed_base + k;
            o.bars = run.bars;
            if (!singer::MakeTake(o, take, &error)) {
                std::fprintf(stderr, "take %s/%d: %s\n", category.c_str(), k, error.c_str());
                return false;
            }
            auto t0 = std::chrono::steady_clock::now();
            singer::Transcription tr = singer::TranscribeTake(take.pcm, take.tempo, take.meter_code);
            run.analysis_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            run.audio_seconds += take.pcm.size() / 44100.0;
            s.f += singer::ScoreNotes(take.notes, tr.notes, false).f;
            s.f_off += singer::ScoreNotes(take.notes, tr.notes, true).f;
            std::vector<std::pair<double, double>> ours;  // a frame's pitch describes its window's centre
            for (size_t i = 0; i < tr.frame_pitch.size(); ++i)
                ours.push_back({singer::FrameStartSeconds(i, take.tempo, take.meter_code) + 2048 / 44100.0, tr.frame_pitch[i]});
            s.rpa += singer::RawPitchAccuracy(take.notes, [&](double t) { return Nearest(ours, t); });
            std::string base = run.dir + "/" + category + "_" + std::to_string(o.seed);
            if (run.peer || !run.dump.empty()) singer::WriteWav(base + ".wav", take.pcm);
            if (!run.dump.empty()) {
                singer::WriteTruthCsv(base + ".truth.csv", take);
                WriteNotes(base + ".ours.csv", tr.notes);
            }
            if (run.peer) {
                auto pn = AubioNotes(base + ".wav");
                auto pp = AubioPitch(base + ".wav");
                if (!run.dump.empty()) WriteNotes(base + ".aubio.csv", pn);
                s.peer_f += singer::ScoreNotes(take.notes, pn, false).f;
                s.peer_f_off += singer::ScoreNotes(take.notes, pn, true).f;
                s.peer_f_lag += singer::ScoreNotes(take.notes, LagCorrected(take.notes, pn), false).f;
                double best = 0;
                for (int shift = -10; shift <= 10; ++shift)
                    best = std::max(best, singer::RawPitchAccuracy(take.notes, [&](double t) { return Nearest(pp, t + shift * 0.01); }));
                s.peer_rpa += best;
                if (run.dump.empty()) std::remove((base + ".wav").c_str());
            }
            ++s.takes;
        }
        auto avg = [&](double v) { return v / std::max(1, s.takes); };
        if (run.peer)
            std::printf("%-12s %5d %8.3f %8.3f %8.3f | %8.3f %8.3f %8.3f %8.3f\n", category.c_str(), s.takes, avg(s.f), avg(s.f_off),
                        avg(s.rpa), avg(s.peer_f), avg(s.peer_f_off), avg(s.peer_rpa), avg(s.peer_f_lag));
        else
            std::printf("%-12s %5d %8.3f %8.3f %8.3f |\n", category.c_str(), s.takes, avg(s.f), avg(s.f_off), avg(s.rpa));
        std::fflush(stdout);
        all.f += s.f, all.f_off += s.f_off, all.rpa += s.rpa, all.peer_f += s.peer_f, all.peer_f_off += s.peer_f_off,
            all.peer_rpa += s.peer_rpa, all.peer_f_lag += s.peer_f_lag, all.takes += s.takes;
    }
    auto avg = [&](double v) { return v / std::max(1, all.takes); };
    std::printf("%-12s %5d %8.3f %8.3f %8.3f | %8.3f %8.3f %8.3f %8.3f\n", "overall", all.takes, avg(all.f), avg(all.f_off),
                avg(all.rpa), avg(all.peer_f), avg(all.peer_f_off), avg(all.peer_rpa), avg(all.peer_f_lag));
    return true;
}

double WallSeconds(const std::string& command) {
    auto t0 = std::chrono::steady_clock::now();
    int r = std::system(command.c_str());
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return r == 0 ? s : -1;
}

bool Speed(const Run& run) {
    std::vector<std::string> files;
    double audio = 0;
    for (uint32_t base : {2000u, 7000u})
        for (const std::string& category : singer::DevelopmentCategories())
            for (int k = 0; k < run.takes; ++k) {
                singer::Take take;
                singer::TakeOptions o;
                o.category = category, o.seed = base + k, o.bars = run.bars;
                if (!singer::MakeTake(o, take, nullptr)) return false;
                files.push_back(run.dir + "/speed_" + category + "_" + std::to_string(o.seed) + ".wav");
                if (!singer::WriteWav(files.back(), take.pcm)) return false;
                audio += take.pcm.size() / 44100.0;
            }
    cpu_set_t cpus;
    int cores = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
    std::string list;
    for (const std::string& f : files) list += " '" + f + "'";
    const std::string out = run.dir + "/speed_out/";
    const double ours = WallSeconds(std::string(KESTRUNE_CLI) + " transcribe" + list + " --tempo 100 -o '" + out +
                                    "' --jobs " + std::to_string(cores) + " 2>/dev/null");
    double peer = 0;
    for (const std::string& f : files) {
        double s = WallSeconds("aubionotes -i '" + f + "' >/dev/null 2>&1");
        if (s < 0) return false;
        peer += s;
    }
    std::printf("\nspeed over %zu takes (%.0f s of audio), %d cores: kestrune transcribe --jobs %d %.2f s, aubionotes %.2f s: %.1fx\n",
                files.size(), audio, cores, cores, ours, peer, ours > 0 ? peer / ours : 0.0);
    for (const std::string& f : files) std::remove(f.c_str());
    std::filesystem::remove_all(out);
    return ours > 0;
}

}  // namespace

int main(int argc, char** argv) {
    int takes = 6, bars = 8;
    bool smoke = false, peer = true, speed = false;
    std::string dump, set = "all", part = "both";
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--takes" && i + 1 < argc) takes = std::atoi(argv[++i]);
        else if (a == "--bars" && i + 1 < argc) bars = std::atoi(argv[++i]);
        else if (a == "--dump" && i + 1 < argc) dump = argv[++i];
        else if (a == "--set" && i + 1 < argc) set = argv[++i];
        else if (a == "--part" && i + 1 < argc) part = argv[++i];
        else if (a == "--smoke") smoke = true;
        else if (a == "--no-peer") peer = false;
        else if (a == "--speed") speed = true;
        else {
            std::fprintf(stderr, "usage: melody_bench [--takes N] [--bars B] [--smoke] [--dump DIR] [--no-peer] [--speed] "
                                 "[--set old|development|all] [--part tuning|held-out|both]\n");
            return 2;
        }
    }
    if ((set != "old" && set != "development" && set != "all") || (part != "tuning" && part != "held-out" && part != "both")) {
        std::fprintf(stderr, "melody_bench: --set takes old, development or all; --part tuning, held-out or both\n");
        return 2;
    }
    if (smoke) takes = 1, bars = 2;
    if (peer && std::system("command -v aubionotes >/dev/null 2>&1") != 0) {
        std::printf("aubionotes not found: peer columns skipped\n");
        peer = false;
    }
    char tmpl[] = "/tmp/melody_bench_XXXXXX";
    Run run{takes, bars, peer, dump.empty() ? (mkdtemp(tmpl) ? tmpl : "/tmp") : dump, dump};
    bool ok = true;
    if (speed) {
        if (!peer) return 1;
        ok = Speed(run);
        if (dump.empty()) rmdir(run.dir.c_str());
        return ok ? 0 : 1;
    }
    if (set != "development") ok = ok && Table(run, singer::Categories(), 1000, "old categories (seeds 1000+)");
    if (set != "old" && part != "held-out")
        ok = ok && Table(run, singer::DevelopmentCategories(), 2000, "development set, tuning part (seeds 2000+)");
    if (set != "old" && part != "tuning")
        ok = ok && Table(run, singer::DevelopmentCategories(), 7000, "development set, held-out part (seeds 7000+, never tuned on)");
    std::printf("speed: %.1f s of audio in %.3f s = %.0fx real time (FFTs included, one thread)\n", run.audio_seconds,
                run.analysis_seconds, run.audio_seconds / std::max(1e-9, run.analysis_seconds));
    if (dump.empty()) rmdir(run.dir.c_str());
    return ok ? 0 : 1;
}
