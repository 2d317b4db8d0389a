// The engine's analyser interface with no analyser bound: documented
// results, and the notifications of track edits are harmless no-ops.
#include "melody/analyser_interface.h"

#include <gtest/gtest.h>

// Runs each analyser call with nothing bound and checks the value it falls back to, then checks
// the tempo steps of the frame grid, which need no analyser.
TEST(AnalyserInterface, UnboundCallsFailWithTheirDocumentedResults) {
    ASSERT_FALSE(AnalyserBound());
    const float spectrum[2048] = {};
    int first = 0, last = 0;
    EXPECT_EQ(AnalyserCreate(120, 0, 4096, 48), kAnalyserUnavailable);
    EXPECT_EQ(AnalyserFrame(-1, spectrum), kAnalyserUnavailable);
    EXPECT_EQ(AnalyserMidi(0, nullptr, nullptr), kAnalyserUnavailable);
    EXPECT_EQ(AnalyserMerge(0, 0), kAnalyserUnavailable);
    EXPECT_EQ(AnalyserDestroy(), kAnalyserUnavailable);
    EXPECT_EQ(AnalyserBars(&first, &last), kAnalyserUnavailable);
    // The null pointer has its own result, 1, even with nothing bound.
    EXPECT_EQ(AnalyserBars(nullptr, &last), 1);
    EXPECT_EQ(AnalyserNotes(nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(AnalyserInfo(0, nullptr, 0), -1);
    EXPECT_EQ(AnalyserSaveProject("x"), -1);
    EXPECT_EQ(AnalyserLoadProject("x", 0, 0), -1);
    std::vector<uint8_t> p{1};
    std::vector<uint16_t> d{1};
    // Both vectors start with one element, so finding them empty proves the failed call cleared
    // them.
    EXPECT_EQ(AnalyserReadMelody(0, p, d), kAnalyserUnavailable);
    EXPECT_TRUE(p.empty() && d.empty());
    EXPECT_EQ(AnalyserMove(0, 1, 2, 4), 0);
    EXPECT_EQ(AnalyserClear(), 0);
    EXPECT_EQ(AnalyserAddUndo(), 0);
    EXPECT_EQ(AnalyserUndo(1), 0);
    EXPECT_EQ(AnalyserResetUndo(), 0);
}

TEST(AnalyserInterface, FramesPerBeatFollowTheTempo) {
    // Pairs straddle each step: at 125 a beat of 480 ms gives 20 ms frames, at 124 about 10 ms.
    const std::pair<int, int> cases[] = {{160, 24}, {125, 24}, {124, 48}, {83, 48}, {82, 72}, {60, 72}};
    for (auto [tempo, fpb] : cases) EXPECT_EQ(AnalysisFramesPerBeat(tempo), fpb) << tempo;
}
