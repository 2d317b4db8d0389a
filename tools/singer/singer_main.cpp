// singer: writes one generated sung take (WAV) and its note truth (CSV).
#include "singer.h"

#include <CLI/CLI.hpp>

#include <cstdio>

int main(int argc, char** argv) {
    CLI::App app{"singer: generate a sung take with its exact note truth"};
    singer::TakeOptions o;
    std::string wav, truth;
    bool list = false;
    app.add_option("--category", o.category, "Take category (--list shows them)");
    app.add_option("--seed", o.seed, "Seed: the same seed gives the same take");
    app.add_option("--bars", o.bars, "Length in bars")->check(CLI::Range(1, 200));
    // The range applies only to a tempo given on the command line; the default of 0 stays and lets
    // MakeTake choose from the seed.
    app.add_option("--tempo", o.tempo, "Tempo in BPM (default: from the seed, 60..160)")->check(CLI::Range(20, 300));
    app.add_option("--soundfont", o.soundfont, "Soundfont for the choir category");
    app.add_option("-o,--output", wav, "WAV file to write");
    app.add_option("--truth", truth, "CSV file of the notes (onset,offset,pitch)");
    app.add_flag("--list", list, "List the categories");
    // Returns from main with CLI11's exit code on a parse error or a help request.
    CLI11_PARSE(app, argc, argv);
    // Handled before the output check, so that --list works without -o; the parser itself does not
    // demand -o.
    if (list) {
        for (const std::string& c : singer::Categories()) std::printf("%s\n", c.c_str());
        for (const std::string& c : singer::DevelopmentCategories()) std::printf("%s (development set)\n", c.c_str());
        return 0;
    }
    if (wav.empty()) {
        std::fprintf(stderr, "singer: -o TAKE.wav is required\n");
        return 2;
    }
    singer::Take take;
    std::string error;
    // The take is made in full before the files are written, so an unknown category ends here with
    // no output.
    if (!singer::MakeTake(o, take, &error)) {
        std::fprintf(stderr, "singer: %s\n", error.c_str());
        return 1;
    }
    // The CSV is optional and tried only once the WAV is written; if the CSV fails, the WAV stays.
    if (!singer::WriteWav(wav, take.pcm) || (!truth.empty() && !singer::WriteTruthCsv(truth, take))) {
        std::fprintf(stderr, "singer: cannot write the output files\n");
        return 1;
    }
    std::printf("%s: %s, %s voice, tempo %d, meter code %d, %zu notes, %.2f s\n", wav.c_str(), take.category.c_str(),
                take.voice.c_str(), take.tempo, take.meter_code, take.notes.size(), take.pcm.size() / 44100.0);
    return 0;
}
