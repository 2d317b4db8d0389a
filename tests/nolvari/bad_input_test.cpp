// Frames that are not a sung take: broken numbers, silence, noise, a
// whistle, odd frame orders.  Clear codes, no crash, sensible melodies.
#include "nolvari_test_support.h"
#include "singer.h"
#include "transcribe_take.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace {

class NolvariBadInput : public ::testing::Test {
protected:
    void SetUp() override { ResetAnalyser(); }
    void TearDown() override { ResetAnalyser(); }
};

std::vector<int16_t> Tone(double hz, double seconds, double level) {
    std::vector<int16_t> pcm(static_cast<size_t>(seconds * 44100));
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<int16_t>(level * 32767 * std::sin(2 * M_PI * hz * i / 44100.0));
    return pcm;
}

TEST_F(NolvariBadInput, BrokenSpectraAreCountedAsUnvoiced) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    ASSERT_EQ(NV_CreateAnalyser(120, 0, 4096, 48), NV_OK);
    std::vector<float> s(2048, 0.f);
    for (float bad : {nan, inf, -inf, -1.0f}) {
        s[100] = bad;
        EXPECT_EQ(NV_FrameAnalysis(-1, s.data()), NV_ERROR_SPECTRUM);
    }
    s.assign(2048, 1e30f);  // huge but finite
    EXPECT_EQ(NV_FrameAnalysis(-1, s.data()), NV_OK);
    s.assign(2048, 0.f);
    for (int i = 0; i < 500; ++i) EXPECT_EQ(NV_FrameAnalysis(-1, s.data()), NV_OK);
    EXPECT_EQ(NV_GetMelodyNotes(nullptr, nullptr, nullptr), 0);
    // A take that held nothing still merges, so its audio is not lost.
    EXPECT_EQ(NV_MergeMelody(0, 0), NV_OK);
    EXPECT_EQ(NV_DestroyAnalyser(), NV_OK);
}

TEST_F(NolvariBadInput, NoiseGivesNoNotesAndAWhistleOneNote) {
    std::mt19937 rng(3);
    std::normal_distribution<double> g(0, 0.2);
    std::vector<int16_t> noise(44100 * 4);
    for (int16_t& v : noise) v = static_cast<int16_t>(std::clamp(g(rng), -1.0, 1.0) * 32767);
    EXPECT_TRUE(singer::TranscribeTake(noise, 100, 0).notes.empty());

    // 1 kHz lies in the sung range (B5, 21 cents sharp): a held whistle is one held note.
    std::vector<int16_t> whistle(44100, 0);
    std::vector<int16_t> tone = Tone(1000, 2.0, 0.3);
    whistle.insert(whistle.end(), tone.begin(), tone.end());
    whistle.resize(whistle.size() + 44100, 0);
    singer::Transcription t = singer::TranscribeTake(whistle, 100, 0);
    ASSERT_EQ(t.notes.size(), 1u);
    EXPECT_EQ(t.notes[0].pitch, 83);
    EXPECT_NEAR(t.notes[0].onset, 1.0, 0.05);
    EXPECT_NEAR(t.notes[0].offset, 3.0, 0.05);
}

TEST_F(NolvariBadInput, FrameOrderAndGapsDoNotChangeTheNotes) {
    singer::Take take;
    singer::TakeOptions o;
    o.seed = 7;
    o.bars = 2;
    o.tempo = 100;
    ASSERT_TRUE(singer::MakeTake(o, take, nullptr));
    std::vector<std::vector<float>> frames;
    singer::ForEachFrame(take.pcm.data(), take.pcm.size(), take.tempo, take.meter_code,
                         [&](const float* s) { frames.emplace_back(s, s + 2048); });
    auto notes_of = [&](bool reversed, int offset) {
        NV_CreateAnalyser(take.tempo, take.meter_code, 4096, 48);
        for (size_t k = 0; k < frames.size(); ++k) {
            size_t i = reversed ? frames.size() - 1 - k : k;
            NV_FrameAnalysis(static_cast<int>(i) + offset, frames[i].data());
        }
        Entries e = ReadEntries();
        NV_DestroyAnalyser();
        return e;
    };
    Entries forward = notes_of(false, 0);
    ASSERT_GE(forward.size(), 3u);
    EXPECT_EQ(notes_of(true, 0), forward);
    // Frames handed over with song indices (a track export): the notes move by whole beats.
    Entries shifted = notes_of(false, 48 * 4);
    ASSERT_FALSE(shifted.empty());
    EXPECT_EQ(shifted[0].first, 0);
    EXPECT_EQ(shifted[0].second, forward[0].first == 0 ? forward[0].second + 768 : 768);
}

}  // namespace
