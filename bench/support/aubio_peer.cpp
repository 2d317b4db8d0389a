/*
 * Runs aubio's command-line tools through the shell, captures their standard output and parses the
 * text into notes or a pitch track. A tool that cannot run leaves the output empty, which gives an
 * empty result rather than an error. LagCorrected works on notes already parsed and shifts them
 * all by one amount.
 */
#include "aubio_peer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace {

std::string Output(const std::string& command) {
    std::string out;
    // The deleter closes the pipe and waits for the command on return; its exit status is dropped.
    std::unique_ptr<FILE, int (*)(FILE*)> p(popen(command.c_str(), "r"), pclose);
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p.get())) > 0) out.append(buf, n);
    return out;
}

// The file name quoted for the shell (the benchmarks make their own names).
std::string Quoted(const std::string& path) { return "'" + path + "'"; }

}  // namespace

bool HaveAubio() { return std::system("command -v aubionotes >/dev/null 2>&1") == 0; }

std::vector<singer::TruthNote> AubioNotes(const std::string& wav) {
    std::vector<singer::TruthNote> notes;
    const std::string out = Output("aubionotes -i " + Quoted(wav) + " 2>/dev/null");
    size_t at = 0;
    while (at < out.size()) {
        size_t eol = out.find('\n', at);
        if (eol == std::string::npos) eol = out.size();
        double pitch, on, off;
        // Lines that do not start with three numbers are skipped.
        if (std::sscanf(out.substr(at, eol - at).c_str(), "%lf %lf %lf", &pitch, &on, &off) == 3)
            notes.push_back({on, off, int(std::lround(pitch))});
        at = eol + 1;
    }
    return notes;
}

std::vector<std::pair<double, double>> AubioPitch(const std::string& wav) {
    std::vector<std::pair<double, double>> track;
    const std::string out = Output("aubiopitch -i " + Quoted(wav) + " 2>/dev/null");
    const char* s = out.c_str();
    double t, hz;
    int used;
    while (std::sscanf(s, "%lf %lf%n", &t, &hz, &used) == 2) {
        // 440 Hz gives 69 and 880 Hz gives 81; the test keeps zero and negative values out of
        // log2.
        track.push_back({t, hz > 0 ? 69 + 12 * std::log2(hz / 440) : 0});
        s += used;
    }
    return track;
}

std::vector<singer::TruthNote> LagCorrected(const std::vector<singer::TruthNote>& truth, std::vector<singer::TruthNote> est) {
    std::vector<double> lags;
    for (const auto& e : est) {
        double best = 1e9;
        for (const auto& r : truth)
            if (std::fabs(e.onset - r.onset) < std::fabs(best)) best = e.onset - r.onset;
        if (std::fabs(best) < 0.15) lags.push_back(best);
    }
    if (lags.empty()) return est;
    // Lags of 0.04, 0.05 and 0.12 give 0.05 (index 1), so one stray match does not pull the shift;
    // an even count takes the upper of the middle two.
    std::nth_element(lags.begin(), lags.begin() + lags.size() / 2, lags.end());
    const double lag = lags[lags.size() / 2];
    for (auto& e : est) e.onset -= lag, e.offset -= lag;
    return est;
}
