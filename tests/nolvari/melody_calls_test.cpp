// The analyser's melody calls: note arrays in and out, merge between bars,
// moves with the clips, undo, options, bars and the project part.
#include "nolvari_test_support.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

namespace {

// Drives the analyser through whole runs and compares the melody it holds afterwards, as pitch and
// duration pairs, with lists worked out by hand. A run is opened, fed notes and merged into a
// melody that outlives it; moves, undo steps and project loads then act on that same melody. Since
// the calls take no handle, all tests share one state, and the fixture resets it around each of
// them. Times are in ticks, 192 to a quarter, while merges and moves are addressed in bars.
std::vector<uint8_t> FileBytes(const std::string& path) {
    // A file that can't be opened yields an empty vector, not an error.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteBytes(const std::string& path, const std::vector<uint8_t>& b) {
    // The stream is a temporary, so the file is flushed and closed when this statement ends and
    // can be loaded at once.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

Entries Quarters(std::initializer_list<int> pitches) {
    Entries e;
    for (int p : pitches) e.push_back({p, 192});
    return e;
}

class NolvariMelody : public ::testing::Test {
protected:
    // Melody, open run and undo steps would otherwise carry over from one test into the next.
    void SetUp() override { ResetAnalyser(); }
    void TearDown() override { ResetAnalyser(); }
};

TEST_F(NolvariMelody, NoteArraysRoundTripExactly) {
    std::mt19937 rng(5);
    Entries big;
    // Rests fall on every seventh entry, so two never touch, and durations start at 1. Adjacent
    // rests would be joined and zero durations dropped, and the list could not come back
    // unchanged.
    for (int i = 0; i < 20000; ++i) big.push_back({i % 7 == 3 ? 0 : 40 + static_cast<int>(rng() % 40), 1 + static_cast<int>(rng() % 400)});
    big.back().first = 60;  // no trailing rest
    const std::vector<Entries> cases = {
        Quarters({60, 62, 64}),
        {{0, 384}, {67, 96}, {0, 48}, {69, 1}, {127, 65535}},
        {{60, 192}, {0, 65535}, {0, 100}, {62, 192}},  // a long gap is carried as full rests
        big,
    };
    for (const Entries& e : cases) {
        ASSERT_EQ(RunNotes(e), NV_OK);
        EXPECT_EQ(NV_GetMelodyNotes(nullptr, nullptr, nullptr), static_cast<int>(e.size()));
        EXPECT_EQ(ReadEntries(), e);
    }
}

// A take's melody grows between the call that asks for the count and the one
// that fills the arrays made with it: the fill keeps to that count (it ran
// past the arrays, which the sanitizer build caught in a live take).
TEST_F(NolvariMelody, NoteArraysFilledAfterTheMelodyGrewKeepToTheCount) {
    ASSERT_EQ(RunNotes(Quarters({60, 62})), NV_OK);
    const int n = NV_GetMelodyNotes(nullptr, nullptr, nullptr);
    ASSERT_EQ(n, 2);
    // This second run replaces the two notes with five after the count of 2 was handed out, while
    // the arrays below still have room for two.
    ASSERT_EQ(RunNotes(Quarters({60, 62, 64, 65, 67})), NV_OK);
    std::vector<BYTE> p(n);
    std::vector<WORD> d(n);
    EXPECT_EQ(NV_GetMelodyNotes(p.data(), d.data(), nullptr), n);
    EXPECT_EQ(p, (std::vector<BYTE>{60, 62}));
    // Without a count asked first the whole melody is written, as before.
    std::vector<BYTE> p5(5);
    std::vector<WORD> d5(5);
    // The fill above used up the remembered count, so this one returns all five notes.
    EXPECT_EQ(NV_GetMelodyNotes(p5.data(), d5.data(), nullptr), 5);
}

TEST_F(NolvariMelody, NoteArraysAreNormalised) {
    // Adjacent rests join, zero durations vanish, a trailing rest is not a note.
    ASSERT_EQ(RunNotes({{0, 100}, {0, 92}, {60, 0}, {60, 192}, {0, 96}}), NV_OK);
    EXPECT_EQ(ReadEntries(), (Entries{{0, 192}, {60, 192}}));
}

TEST_F(NolvariMelody, MergeReplacesExactlyTheBars) {
    Entries held;
    for (int i = 0; i < 32; ++i) held.push_back({60, 192});  // eight bars of 4/4
    ASSERT_EQ(RunNotes(held), NV_OK);
    // A take of three bars of eighths merged over bars 2..4: its third bar is cut away.
    Entries take;
    for (int i = 0; i < 24; ++i) take.push_back({70, 96});
    // The end bar is exclusive: bars 2 and 3 are 1536 ticks and take 16 of the 24 eighths.
    ASSERT_EQ(RunNotes(take, 2, 4), NV_OK);
    Entries want;
    for (int i = 0; i < 8; ++i) want.push_back({60, 192});
    for (int i = 0; i < 16; ++i) want.push_back({70, 96});
    for (int i = 0; i < 16; ++i) want.push_back({60, 192});
    EXPECT_EQ(ReadEntries(), want);

    // A merge without an end covers what the run holds; one that found nothing empties its bars.
    ASSERT_EQ(RunNotes({{0, 768}, {72, 192}}, 6, 0), NV_OK);
    // It sang nothing in bar 6, so bar 6 is emptied too.
    Entries open_end(want.begin(), want.begin() + 32);
    // The first 32 entries are bars 0 to 5: 8 quarters, 16 eighths, 8 quarters. The run holds 768
    // + 192 = 960 ticks, so it empties bar 6 and replaces only the first quarter of bar 7; the
    // other three stay.
    open_end.push_back({0, 768});
    for (int p : {72, 60, 60, 60}) open_end.push_back({p, 192});
    EXPECT_EQ(ReadEntries(), open_end);
    // A third argument of 0 opens a run that takes note arrays, where 4096 opens one that takes
    // spectra. This run is given no notes, so its merge leaves bars 1 to 7 empty and the rest they
    // form is dropped as trailing.
    ASSERT_EQ(NV_CreateAnalyser(120, 0, 0, 192), NV_OK);
    ASSERT_EQ(NV_MidiAnalysis(0, nullptr, nullptr), NV_OK);
    ASSERT_EQ(NV_MergeMelody(1, 8), NV_OK);
    NV_DestroyAnalyser();
    EXPECT_EQ(ReadEntries(), Quarters({60, 60, 60, 60}));
}

TEST_F(NolvariMelody, MergePlacesTheTakeAtItsStartBarInItsMeter) {
    ASSERT_EQ(RunNotes({{64, 192}}, 2, 3, 1), NV_OK);  // 3/4: a bar is 576 ticks
    EXPECT_EQ(ReadEntries(), (Entries{{0, 1152}, {64, 192}}));
    int first = -1, last = -1;
    ASSERT_EQ(NV_GetMelodyBars(&first, &last), NV_OK);
    // The note starts at tick 1152, which is bar 2 exactly, and ends at 1344. The last bar is an
    // exclusive end rounded up: 1344 / 576 gives 3.
    EXPECT_EQ(first, 2);
    EXPECT_EQ(last, 3);
    EXPECT_EQ(NV_GetMelodyBars(nullptr, &last), NV_ERROR_ARGUMENT);
    NV_ClearMelody();
    ASSERT_EQ(NV_GetMelodyBars(&first, &last), NV_OK);
    // The variables still held 2 and 3, so a sum of 0 also shows that the call wrote to them for
    // an empty melody.
    EXPECT_EQ(first + last, 0);
}

TEST_F(NolvariMelody, MovesFollowTheClipModes) {
    const Entries bars = {{60, 768}, {62, 768}, {64, 768}, {65, 768}};  // one note per bar
    struct Case {
        double start, end, dst;
        int mode;
        Entries want;
    };
    // As the wanted lists show, mode 3 cuts the range and closes the gap, 6 leaves a rest in its
    // place, 2 inserts a copy at the destination, 5 overwrites with a copy, and 4 overwrites and
    // leaves a rest at the source. An end of -1 reaches to the end of the melody. Fractions split
    // notes: cutting 0.5 to 1.5 removes ticks 384 to 1152 and leaves half of each note. Modes 0
    // and 7 succeed without changing anything.
    const Case cases[] = {
        {1, 2, 0, 3, {{60, 768}, {64, 768}, {65, 768}}},
        {1, 2, 0, 6, {{60, 768}, {0, 768}, {64, 768}, {65, 768}}},
        {0, 1, 2, 2, {{60, 768}, {62, 768}, {60, 768}, {64, 768}, {65, 768}}},
        {0, 1, 2, 5, {{60, 768}, {62, 768}, {60, 768}, {65, 768}}},
        {0, 1, 2, 4, {{0, 768}, {62, 768}, {60, 768}, {65, 768}}},
        {0.5, 1.5, 0, 3, {{60, 384}, {62, 384}, {64, 768}, {65, 768}}},
        {2, -1, 0, 6, {{60, 768}, {62, 768}}},
        {0, 1, 2, 0, bars},
        {0, 1, 2, 7, bars},
    };
    for (const Case& c : cases) {
        // Every case starts from the same four bars, free of what the previous move left behind.
        ResetAnalyser();
        ASSERT_EQ(RunNotes(bars), NV_OK);
        EXPECT_EQ(NV_MoveMelody(c.start, c.end, c.dst, c.mode), NV_OK);
        EXPECT_EQ(ReadEntries(), c.want) << "mode " << c.mode << " [" << c.start << ", " << c.end << ") -> " << c.dst;
    }
}

TEST_F(NolvariMelody, UndoAndRedoWalkTheSteps) {
    const Entries a = Quarters({60, 62, 64, 65});
    ASSERT_EQ(RunNotes(a), NV_OK);
    // The reset makes the current melody the base step, the one that undo can go back to but not
    // past.
    NV_ResetUndo();
    // A quarter of a 4/4 bar is 192 ticks, exactly one note. The step is recorded after the edit,
    // so each step holds the result of a change.
    NV_MoveMelody(0, 0.25, 0, 3);  // b: first note gone
    NV_AddUndo();
    const Entries b = ReadEntries();
    NV_MoveMelody(0, 0.25, 0, 3);  // c
    NV_AddUndo();
    const Entries c = ReadEntries();
    ASSERT_EQ(c, Quarters({64, 65}));
    EXPECT_EQ(NV_Undo(1), NV_OK);
    EXPECT_EQ(ReadEntries(), b);
    EXPECT_EQ(NV_Undo(1), NV_OK);
    EXPECT_EQ(ReadEntries(), a);
    EXPECT_EQ(NV_Undo(1), NV_ERROR_NO_STEP);
    // An argument of 0 redoes and 1 undoes.
    EXPECT_EQ(NV_Undo(0), NV_OK);
    EXPECT_EQ(ReadEntries(), b);
    // A new step discards the redo tail.
    NV_ClearMelody();
    NV_AddUndo();
    EXPECT_EQ(NV_Undo(0), NV_ERROR_NO_STEP);
    EXPECT_EQ(NV_Undo(1), NV_OK);
    EXPECT_EQ(ReadEntries(), b);
    NV_ResetUndo();
    EXPECT_EQ(NV_Undo(1), NV_ERROR_NO_STEP);
}

TEST_F(NolvariMelody, OptionSnapsInEitherForm) {
    ASSERT_EQ(RunNotes({{0, 50}, {60, 100}, {62, 10}, {64, 200}}), NV_OK);
    const int sixteenths = 16;
    // A sixteenth is 48 ticks, and it is the note edges that snap, not the durations. The edges
    // 50, 150, 160 and 360 go to 48, 144, 144 and 384, so the third note has no length left and
    // the last one gets 240.
    const Entries snapped = {{0, 48}, {60, 96}, {64, 240}};  // the 10-tick note vanishes
    EXPECT_EQ(ReadEntries(&sixteenths), snapped);
    // Here the pointer's own value is the option, where the line above passes the address of an
    // int.
    EXPECT_EQ(ReadEntries(reinterpret_cast<const int*>(uintptr_t{16})), snapped);
    EXPECT_EQ(ReadEntries(nullptr).size(), 4u);
    // Dividing the bar evenly isn't enough to be accepted: 256 would give 3 ticks and is refused
    // as well.
    for (int bad : {5, 7, 256, -1}) {
        EXPECT_EQ(NV_GetMelodyNotes(nullptr, nullptr, &bad), -1) << bad;
        if (bad > 0) {
            EXPECT_EQ(NV_GetMelodyNotes(nullptr, nullptr, reinterpret_cast<const int*>(uintptr_t(bad))), -1);
        }
    }
}

TEST_F(NolvariMelody, ProjectPartRoundTripsAtAnOffset) {
    TempDir dir;
    const std::string path = dir.path + "song.prj";
    // The gap of 70000 ticks exceeds what a 16-bit duration can hold, so it is passed as two
    // rests. The last argument selects 3/4.
    ASSERT_EQ(RunNotes({{0, 96}, {60, 192}, {0, 65535}, {0, 70000 - 65535}, {72, 384}}, 0, 0, 1), NV_OK);
    const Entries before = ReadEntries();
    int n = NV_SaveProject(path.c_str());
    ASSERT_GT(n, 0);
    std::vector<uint8_t> part = FileBytes(path);
    ASSERT_EQ(part.size(), static_cast<size_t>(n));

    // The engine's part follows; the part may also sit behind a prefix.
    std::vector<uint8_t> file(37, 0xAB);
    file.insert(file.end(), part.begin(), part.end());
    file.insert(file.end(), 100, 0xCD);
    WriteBytes(path, file);
    // Clearing first means the notes compared below can only have come from the file.
    NV_ClearMelody();
    // The result is the size of the part alone, without the 37 bytes before it or the 100 after
    // it.
    EXPECT_EQ(NV_LoadProject(path.c_str(), 37, 0x50000), n);
    EXPECT_EQ(ReadEntries(), before);
    int first, last;
    NV_GetMelodyBars(&first, &last);
    // The melody ends at tick 70672, which rounds up to 123 bars of 576; in 4/4 it would be 93.
    EXPECT_EQ(last, (96 + 192 + 70000 + 384 + 575) / 576);  // the meter came back with the melody
}

TEST_F(NolvariMelody, DamagedProjectPartsAreRefusedAndChangeNothing) {
    TempDir dir;
    const std::string good = dir.path + "good.prj", bad = dir.path + "bad.prj";
    ASSERT_EQ(RunNotes(Quarters({60, 62, 64})), NV_OK);
    ASSERT_GT(NV_SaveProject(good.c_str()), 0);
    const std::vector<uint8_t> part = FileBytes(good);
    // Gives a copy of the valid part with one byte replaced, so that each case damages a single
    // place.
    auto with = [&](size_t at, uint8_t value) {
        std::vector<uint8_t> b = part;
        b[at] = value;
        return b;
    };
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    const Case cases[] = {
        {"empty file", {}},
        {"header only", std::vector<uint8_t>(part.begin(), part.begin() + 24)},
        {"one byte short", std::vector<uint8_t>(part.begin(), part.end() - 1)},
        {"bad magic", with(0, 'X')},
        {"newer version", with(4, 2)},
        {"size larger than the file", with(9, 0x7F)},
        {"count lies", with(16, 4)},
        {"count huge", with(19, 0xFF)},
        {"checksum", with(20, part[20] ^ 1)},
        {"note data", with(24 + 8, 0)},
    };
    // A melody unlike the saved one is held during the loads, so a refused load that cleared or
    // partly replaced it would show.
    ASSERT_EQ(RunNotes(Quarters({70})), NV_OK);
    for (const Case& c : cases) {
        WriteBytes(bad, c.bytes);
        EXPECT_EQ(NV_LoadProject(bad.c_str(), 0, 0), -1) << c.what;
        EXPECT_EQ(ReadEntries(), Quarters({70})) << c.what;
    }
    EXPECT_EQ(NV_LoadProject((dir.path + "missing.prj").c_str(), 0, 0), -1);
    // This offset lies one byte beyond the end of the file.
    EXPECT_EQ(NV_LoadProject(good.c_str(), static_cast<int>(part.size()) + 1, 0), -1);
    EXPECT_EQ(NV_LoadProject(good.c_str(), -1, 0), -1);
    EXPECT_EQ(NV_LoadProject(nullptr, 0, 0), -1);
    EXPECT_EQ(NV_SaveProject((dir.path + "no/such/dir.prj").c_str()), -1);
}

TEST_F(NolvariMelody, CallsOutOfTurnGetTheirCodes) {
    const float spectrum[2048] = {};
    const BYTE p[1] = {200};
    const WORD d[1] = {10};
    EXPECT_EQ(NV_FrameAnalysis(-1, spectrum), NV_ERROR_NO_RUN);
    EXPECT_EQ(NV_MidiAnalysis(0, nullptr, nullptr), NV_ERROR_NO_RUN);
    EXPECT_EQ(NV_MergeMelody(0, 0), NV_ERROR_NO_RUN);
    EXPECT_EQ(NV_DestroyAnalyser(), NV_ERROR_NO_RUN);
    // Each row departs in one argument from the accepted 120, 0, 4096, 48. The last value may go
    // up to 192, so 193 is just outside.
    for (auto args : {std::array<int, 4>{0, 0, 4096, 48}, {2000, 0, 4096, 48}, {120, -1, 4096, 48}, {120, 0, 2048, 48},
                      {120, 0, 4096, 0}, {120, 0, 4096, 193}})
        EXPECT_EQ(NV_CreateAnalyser(args[0], args[1], args[2], args[3]), NV_ERROR_ARGUMENT);
    ASSERT_EQ(NV_CreateAnalyser(120, 0, 0, 192), NV_OK);
    EXPECT_EQ(NV_FrameAnalysis(-1, spectrum), NV_ERROR_WRONG_RUN);
    EXPECT_EQ(NV_MidiAnalysis(1, p, d), NV_ERROR_ARGUMENT);
    EXPECT_EQ(NV_MidiAnalysis(-1, p, d), NV_ERROR_ARGUMENT);
    // The arrays hold one element, so this count has to be refused before they are read.
    EXPECT_EQ(NV_MidiAnalysis(200001, p, d), NV_ERROR_ARGUMENT);
    EXPECT_EQ(NV_MidiAnalysis(1, nullptr, d), NV_ERROR_ARGUMENT);
    EXPECT_EQ(NV_MergeMelody(std::nan(""), 1), NV_ERROR_ARGUMENT);
    EXPECT_EQ(NV_MergeMelody(-1, 1), NV_ERROR_ARGUMENT);
    ASSERT_EQ(NV_CreateAnalyser(120, 0, 4096, 48), NV_OK);  // replaces the open run
    EXPECT_EQ(NV_MidiAnalysis(0, nullptr, nullptr), NV_ERROR_WRONG_RUN);
    // An index of -1 is accepted elsewhere, so -2 is the first negative one refused; an index too
    // large gets its own code below.
    EXPECT_EQ(NV_FrameAnalysis(-2, spectrum), NV_ERROR_ARGUMENT);
    EXPECT_EQ(NV_FrameAnalysis(1 << 26, spectrum), NV_ERROR_FULL);
    EXPECT_EQ(NV_FrameAnalysis(-1, nullptr), NV_ERROR_ARGUMENT);
    EXPECT_EQ(NV_DestroyAnalyser(), NV_OK);
    // Replacing the open run did not stack a second one, so a single destroy ends it.
    EXPECT_EQ(NV_DestroyAnalyser(), NV_ERROR_NO_RUN);
    NV_MelodyInfo info{};
    EXPECT_EQ(NV_GetMelodyInfo(NV_INFO_SUMMARY, &info, sizeof info), static_cast<int>(sizeof info));
    EXPECT_EQ(info.version, NV_INFO_VERSION);
    // A buffer too small for the structure is refused outright, not filled in part.
    EXPECT_EQ(NV_GetMelodyInfo(NV_INFO_SUMMARY, &info, 4), -1);
    EXPECT_EQ(NV_GetMelodyInfo(99, &info, sizeof info), -1);
}

}  // namespace
