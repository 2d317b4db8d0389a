// kestrune transcribe end to end: a generated take in, the CSV that outside
// checkers read, the melody MIDI file and the plot out; bad requests refused.
#include "note_score.h"
#include "singer.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

// LeakSanitizer's exit scan can crash on the dynamic TLS of run-time
// libraries that the engine has already unloaded (a stale DTLS entry, seen
// when the CLI runs under this test program); the CLI's children therefore
// run without the leak scan, and the engine's own tests keep it.
std::string Kestrune() {
    const char* asan = std::getenv("ASAN_OPTIONS");
    return "ASAN_OPTIONS='" + std::string(asan ? asan : "") + ":detect_leaks=0' " + BuildBinDir() + "/kestrune";
}

std::string Head(const std::string& path, size_t n) {
    std::ifstream in(path, std::ios::binary);
    std::string s(n, '\0');
    in.read(s.data(), static_cast<std::streamsize>(n));
    return s.substr(0, static_cast<size_t>(in.gcount()));
}

TEST(TranscribeCli, WritesScoredCsvMidiAndPlot) {
    TempDir dir;
    singer::Take take;
    singer::TakeOptions o;
    o.seed = 21;
    o.bars = 4;
    o.tempo = 96;
    ASSERT_TRUE(singer::MakeTake(o, take, nullptr));
    const std::string wav = dir.path + "take.wav", csv = dir.path + "notes.csv";
    ASSERT_TRUE(singer::WriteWav(wav, take.pcm));
    std::string out;
    const std::string common = " --tempo 96 --meter 3/4 --workdir " + dir.path + "work";
    ASSERT_EQ(RunCommand(Kestrune() + " transcribe " + wav + common + " -o " + csv + " --plot " + dir.path + "roll.png", &out), 0)
        << out;

    std::ifstream in(csv);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "onset,offset,pitch,bar,beat");
    std::vector<singer::TruthNote> notes;
    while (std::getline(in, line)) {
        double on, off, beat;
        int pitch, bar;
        ASSERT_EQ(std::sscanf(line.c_str(), "%lf,%lf,%d,%d,%lf", &on, &off, &pitch, &bar, &beat), 5) << line;
        // Bar and beat count from 1 in 3/4 at 96 BPM.
        EXPECT_NEAR((bar - 1) * 3 + (beat - 1), on * 96 / 60, 0.01) << line;
        notes.push_back({on, off, pitch});
    }
    EXPECT_GE(singer::ScoreNotes(take.notes, notes, false).f, 0.85);
    EXPECT_EQ(Head(dir.path + "roll.png", 8), "\x89PNG\r\n\x1a\n");

    ASSERT_EQ(RunCommand(Kestrune() + " transcribe " + wav + common + " -o " + dir.path + "melody.mid", &out), 0) << out;
    EXPECT_EQ(Head(dir.path + "melody.mid", 4), "MThd");
    // The direct path frames the take as the engine's worker does: the same CSV.
    std::string engine_csv, direct_csv;
    ASSERT_EQ(RunCommand(Kestrune() + " transcribe " + wav + common, &engine_csv), 0);
    ASSERT_EQ(RunCommand(Kestrune() + " transcribe " + wav + common + " --direct", &direct_csv), 0);
    EXPECT_EQ(engine_csv, direct_csv);
}

TEST(TranscribeCli, RefusesBadRequests) {
    TempDir dir;
    const std::string wav = dir.path + "take.wav";
    ASSERT_TRUE(singer::WriteWav(wav, std::vector<int16_t>(44100, 0)));
    const std::string work = " --workdir " + dir.path + "work";
    const std::pair<std::string, std::string> cases[] = {
        {dir.path + "missing.wav --tempo 100", "missing.wav: no such file"},
        {wav + " --tempo 100 --meter 5/4", "meter"},
        {wav + " --tempo 100 -o notes.txt", "NOTES.csv"},
        {wav + " --tempo 100 --plot roll.jpg", ".png"},
        {wav, "--tempo"},
    };
    for (const auto& [args, message] : cases) {
        std::string out;
        EXPECT_NE(RunCommand(Kestrune() + " transcribe " + args + work, &out), 0) << args;
        EXPECT_NE(out.find(message), std::string::npos) << args << ": " << out;
    }
    // Silence is a take without notes: a header and nothing else.
    std::string out;
    ASSERT_EQ(RunCommand(Kestrune() + " transcribe " + wav + " --tempo 100" + work, &out), 0) << out;
    EXPECT_EQ(out, "onset,offset,pitch,bar,beat\n");
}

std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Several takes in one run, framed on parallel threads through one analyser:
// each file's CSV is the one a run of that file alone gives, and a bad file
// fails the run without costing the others their output.
TEST(TranscribeCli, SeveralTakesInParallelMatchOneAtATime) {
    TempDir dir;
    std::vector<std::string> wavs;
    for (uint32_t seed : {31u, 32u, 33u}) {
        singer::Take take;
        singer::TakeOptions o;
        o.seed = seed;
        o.bars = 3;
        o.tempo = 100;
        o.category = seed == 32 ? "sung-band" : seed == 33 ? "sampled" : "clean";
        ASSERT_TRUE(singer::MakeTake(o, take, nullptr));
        wavs.push_back(dir.path + "take" + std::to_string(seed) + ".wav");
        ASSERT_TRUE(singer::WriteWav(wavs.back(), take.pcm));
    }
    const std::string all = " " + wavs[0] + " " + wavs[1] + " " + wavs[2] + " --tempo 100 --meter 3/4";
    std::string out;
    ASSERT_EQ(RunCommand(Kestrune() + " transcribe" + all + " --jobs 3 -o " + dir.path + "notes/", &out), 0) << out;
    for (uint32_t seed : {31u, 32u, 33u}) {
        const std::string name = "take" + std::to_string(seed);
        std::string alone;
        ASSERT_EQ(RunCommand(Kestrune() + " transcribe " + dir.path + name + ".wav --tempo 100 --meter 3/4 --direct", &alone), 0);
        EXPECT_EQ(Slurp(dir.path + "notes/" + name + ".csv"), alone) << name;
        EXPECT_GT(alone.size(), 40u) << name;  // notes, not just the header
    }

    const std::pair<std::string, std::string> refused[] = {
        {wavs[0] + " " + wavs[1] + " --tempo 100", "-o DIR/"},
        {wavs[0] + " " + wavs[0] + " --tempo 100 -o " + dir.path + "twice/", "both write"},
        {wavs[0] + " " + wavs[1] + " --tempo 100 --jobs 0 -o " + dir.path + "zero/", "--jobs"},
        {wavs[0] + " " + wavs[1] + " --tempo 100 --plot r.png -o " + dir.path + "plot/", "one take"},
    };
    for (const auto& [args, message] : refused) {
        EXPECT_NE(RunCommand(Kestrune() + " transcribe " + args, &out), 0) << args;
        EXPECT_NE(out.find(message), std::string::npos) << args << ": " << out;
    }
    EXPECT_NE(RunCommand(Kestrune() + " transcribe " + dir.path + "missing.wav " + wavs[2] + " --tempo 100 --meter 3/4 -o " +
                             dir.path + "partial/", &out), 0);
    EXPECT_NE(out.find("missing.wav"), std::string::npos) << out;
    EXPECT_EQ(Slurp(dir.path + "partial/take33.csv"), Slurp(dir.path + "notes/take33.csv"));
}

}  // namespace
