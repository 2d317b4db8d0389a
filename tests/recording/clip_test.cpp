// Clips loaded, moved, copied, inserted and cut, checked on the audio that
// the engine renders for the tracks: each output range must hold the expected
// range of the loaded signal (or silence) at the expected song position.
#include "kestrune.h"
#include "recording_fixtures.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace fs = std::filesystem;

namespace {

// Out-bars [from, to) of a track hold source bars from `src` on (-1: silence).
struct Span {
    double from, to, src;
};

// Some frames at each edge are left out: the track mix may ramp there.
constexpr uint64_t kEdge = 256;

// Only the listed spans are checked; bars between them may hold anything. The edge is skipped on
// both sides of the comparison, so alignment is kept: {1.5, 2.5, 2} compares the output from bar
// 1.5 plus 256 frames with the source from bar 2 plus 256 frames. A span must be longer than two
// edges.
void ExpectTrack(const std::vector<int16_t>& out, const std::vector<int16_t>& source, const std::vector<Span>& spans,
                 const std::string& what) {
    ASSERT_FALSE(out.empty()) << what;
    for (const Span& s : spans) {
        const uint64_t a = uint64_t(s.from * kBarFrames) + kEdge, b = uint64_t(s.to * kBarFrames) - kEdge;
        if (s.src < 0) {
            EXPECT_LT(Rms(out, a, b), 30.0) << what << ": silence expected in bars " << s.from << "-" << s.to;
            continue;
        }
        double gain = 0;
        const double worst = MaxMismatch(out, a, b, source, uint64_t(s.src * kBarFrames) + kEdge, &gain);
        EXPECT_GT(gain, 0.3) << what << ": bars " << s.from << "-" << s.to << " should hold source bar " << s.src;
        EXPECT_LT(worst, 300.0) << what << ": bars " << s.from << "-" << s.to << " should hold source bar " << s.src;
    }
}

// Each test starts with empty tracks 1 and 2 beside track 0, and a four-bar file of noise. Noise
// does not repeat from bar to bar, so audio taken from the wrong place shows up as a mismatch.
class Clips : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(engine.ready);
        ASSERT_EQ(KE_AudioNewTrack(), 0u);
        ASSERT_EQ(KE_AudioNewTrack(), 0u);
        source = NoiseFrames(0, 4 * kBarFrames);
        wav = engine.dir.path + "noise.wav";
        WriteWav(wav, source, 1);
    }
    Engine engine{8};
    std::vector<int16_t> source;
    std::string wav;
};

// A missing file reads as empty, so a file that held data and was deleted also compares as
// changed.
std::vector<uint8_t> Bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

TEST_F(Clips, LoadPlacesTheDecodedAudioAtItsBarAndKeepsFormats) {
    // The load answers the clip's length in bars, not its end position: 4 here, though the clip
    // ends at bar 5.
    EXPECT_DOUBLE_EQ(KE_AudioLoad(1, 1.0, 0, wav.c_str()), 4.0 * kBarFrames / 88200.0);
    ExpectTrack(engine.RenderTrack(1), source, {{0, 1, -1}, {1, 5, 0}, {5, 6, -1}}, "mono file at bar 1");

    // Stereo into track 0 is stored mono; a 22,050 Hz file is resampled.
    std::vector<int16_t> stereo(2 * kBarFrames);
    // Both channels carry the same sample, so averaging them or taking either one gives the first
    // bar of `source` again.
    for (uint64_t i = 0; i < kBarFrames; ++i) stereo[2 * i] = stereo[2 * i + 1] = Noise(i);
    WriteWav(engine.dir.path + "stereo.wav", stereo, 2);
    EXPECT_NEAR(KE_AudioLoad(0, 2.0, 0, (engine.dir.path + "stereo.wav").c_str()), 1.0, 1e-9);
    // Half a bar's frames at half the rate last a full bar. Played without resampling they would
    // end at half a bar, and the level check over the whole bar together with the silence check
    // after it pins the length.
    const std::vector<int16_t> half(kBarFrames / 2, 1000);
    WriteWav(engine.dir.path + "slow.wav", half, 1, 22050);
    EXPECT_NEAR(KE_AudioLoad(2, 0.0, 0, (engine.dir.path + "slow.wav").c_str()), 1.0, 1e-3);
    const std::vector<int16_t> slow = engine.RenderTrack(2);
    ASSERT_GT(slow.size(), kBarFrames);
    EXPECT_GT(Rms(slow, 1000, kBarFrames - 1000), 300.0);
    EXPECT_LT(Rms(slow, kBarFrames + 1000, kBarFrames + 20000), 30.0);
    ExpectTrack(engine.RenderTrack(0), source, {{2, 3, 0}}, "stereo file into track 0");
}

TEST_F(Clips, LoadWithAnEndLoadsThatManyBars) {
    // The end is given in bars, and 0, as in the other loads, means the whole file. The length is
    // held to 0.01 bar, so the spans below leave out the audio around the cut, from 1.49 to 1.55.
    EXPECT_NEAR(KE_AudioLoad(1, 0.0, 1.5, wav.c_str()), 1.5, 0.01);
    ExpectTrack(engine.RenderTrack(1), source, {{0, 1.49, 0}, {1.55, 3, -1}}, "one and a half bars");
}

// The new clip can vanish in the load's own clean-up: merged into the clip it
// continues, or dropped as shorter than the minimum length.  The load must
// still answer its length and leave the list as the clean-up made it.
TEST_F(Clips, LoadsWhoseClipMergesOrVanishes) {
    const std::vector<int16_t> first(source.begin(), source.begin() + 2 * kBarFrames);
    const std::vector<int16_t> second(source.begin() + 2 * kBarFrames, source.end());
    WriteWav(engine.dir.path + "first.wav", first, 1);
    WriteWav(engine.dir.path + "second.wav", second, 1);
    // The returned length is the start of the second load, so the two clips touch exactly, with no
    // gap or overlap to keep them apart.
    const double length = KE_AudioLoad(1, 0.0, 0, (engine.dir.path + "first.wav").c_str());
    ASSERT_NEAR(length, 2.0, 1e-9);
    // Straight after the first clip, in the source file too: one clip.
    EXPECT_NEAR(KE_AudioLoad(1, length, 0, (engine.dir.path + "second.wav").c_str()), 2.0, 1e-9);
    ExpectTrack(engine.RenderTrack(1), source, {{0, 2, 0}, {2, 4, 2}, {4, 5, -1}}, "two loads back to back");

    // 10 ms is below the minimum length (19 ticks, about 50 ms at tempo 120).
    WriteWav(engine.dir.path + "ten_ms.wav", std::vector<int16_t>(source.begin(), source.begin() + 441), 1);
    // 441 frames are 0.005 bar, under 4 ticks at 768 a bar. The load still answers that length
    // although the track ends up empty.
    EXPECT_NEAR(KE_AudioLoad(2, 1.0, 0, (engine.dir.path + "ten_ms.wav").c_str()), 441.0 / 88200, 1e-9);
    EXPECT_EQ(KE_AudioGetLength(2), 0u) << "the short clip is gone";
    EXPECT_GT(KE_AudioLoad(0, 1.0, 0, (engine.dir.path + "ten_ms.wav").c_str()), 0) << "and on the vocal track";
}

TEST_F(Clips, FailedLoadsChangeNoClipAndNoSourceFile) {
    ASSERT_GT(KE_AudioLoad(1, 0.0, 0, wav.c_str()), 0);
    const fs::path dir = fs::path(engine.dir.path) / "temp";
    // Taken after a good load, so there is a clip and stored audio to damage. Only files present
    // now are compared later; extra files left by a failed load are not noticed.
    std::map<std::string, std::vector<uint8_t>> before;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().find("source") != std::string::npos || e.path().extension() == ".wav")
            before[e.path().string()] = Bytes(e.path().string());
    const uint32_t length = KE_AudioGetLength(1);

    std::ofstream(engine.dir.path + "text.wav") << "this is not audio at all, only words";
    std::vector<uint8_t> cut = Bytes(wav);
    // Thirty bytes end inside the header, which takes at least 44 bytes in a plain PCM WAV file,
    // so no sample is left.
    cut.resize(30);
    std::ofstream(engine.dir.path + "short.wav", std::ios::binary).write(reinterpret_cast<char*>(cut.data()), 30);
    // Three unusable files, two track numbers that do not exist, and an end before the start. Each
    // must answer exactly -1 and leave track 1 as it was.
    struct Case {
        int track;
        double start, end;
        std::string file;
    } cases[] = {{1, 0, 0, engine.dir.path + "text.wav"},
                 {1, 0, 0, engine.dir.path + "short.wav"},
                 {1, 0, 0, engine.dir.path + "missing.wav"},
                 {7, 0, 0, wav},
                 {-1, 0, 0, wav},
                 {1, 3, 2, wav}};
    for (const Case& c : cases) {
        EXPECT_EQ(KE_AudioLoad(c.track, c.start, c.end, c.file.c_str()), -1.0) << c.file << " into " << c.track;
        EXPECT_EQ(KE_AudioGetLength(1), length);
        for (const auto& [path, bytes] : before) EXPECT_EQ(Bytes(path), bytes) << path << " changed by " << c.file;
    }
    ExpectTrack(engine.RenderTrack(1), source, {{0, 4, 0}}, "after the failed loads");
}

TEST_F(Clips, MovesCopiesInsertsAndCutsAsTheModesSay) {
    // The rows show the modes: 2 copies and inserts, pushing later audio right; 3 deletes and
    // closes the gap; 4 moves, leaving silence behind; 5 copies over what is there; 6 deletes and
    // leaves the gap. Deletes take -1 as destination. In the inserting row, bars 2-3 go in at 1.5,
    // so the clip's remainder from source bar 1.5 now starts at 2.5 and the track grows to five
    // bars.
    struct Case {
        const char* what;
        int dst;
        double dstPos;
        int src;
        double srcStart, srcEnd;
        int mode;
        // In the short move right, bar 1-2 lands on 1.5-2.5: silence stays only at 1-1.5, where
        // the moved piece no longer lies, and the old audio resumes at 2.5. An empty `track2`
        // means that track is not checked.
        std::vector<Span> track1, track2;
    } cases[] = {
        {"paste overwriting within a track", 1, 0, 1, 2, 3, 5, {{0, 1, 2}, {1, 4, 1}}, {}},
        {"paste inserting splits the clip", 1, 1.5, 1, 2, 3, 2, {{0, 1.5, 0}, {1.5, 2.5, 2}, {2.5, 5, 1.5}}, {}},
        {"delete closing the gap", -1, 0, 1, 1, 2, 3, {{0, 1, 0}, {1, 3, 2}, {3, 4, -1}}, {}},
        {"delete leaving a gap", -1, 0, 1, 1, 2, 6, {{0, 1, 0}, {1, 2, -1}, {2, 4, 2}}, {}},
        {"move right by less than the length", 1, 1.5, 1, 1, 2, 4, {{0, 1, 0}, {1, 1.5, -1}, {1.5, 2.5, 1}, {2.5, 4, 2.5}}, {}},
        {"move to another track", 2, 0.5, 1, 1, 2, 4, {{0, 1, 0}, {1, 2, -1}, {2, 4, 2}}, {{0, 0.5, -1}, {0.5, 1.5, 1}, {1.5, 3, -1}}},
        {"copy to another track", 2, 3, 1, 0, 1, 5, {{0, 4, 0}}, {{0, 3, -1}, {3, 4, 0}}},
        {"copy of a range past the end pastes silence over", 1, 1, 1, 6, 7, 5, {{0, 1, 0}, {1, 2, -1}, {2, 4, 2}}, {}},
        {"paste inserting from a gap inserts silence first", 2, 0, 1, 3.5, 5, 5, {{0, 4, 0}}, {{0, 0.5, 3.5}, {0.5, 2, -1}}},
        {"mode 7 changes nothing", 2, 0, 1, 0, 1, 7, {{0, 4, 0}}, {{0, 2, -1}}},
        {"a copy without a destination changes nothing", -1, 0, 1, 0, 1, 5, {{0, 4, 0}}, {}},
        {"an empty range changes nothing", 1, 0, 1, 2, 2, 3, {{0, 4, 0}}, {}},
    };
    for (const Case& c : cases) {
        // Fresh tracks for every row, so no clip carries over. The higher number goes first, so
        // deleting it cannot affect which track the number 1 means.
        KE_AudioDeleteTrack(2);
        KE_AudioDeleteTrack(1);
        ASSERT_EQ(KE_AudioNewTrack(), 0u);
        ASSERT_EQ(KE_AudioNewTrack(), 0u);
        ASSERT_GT(KE_AudioLoad(1, 0.0, 0, wav.c_str()), 0);
        EXPECT_EQ(KE_AudioMove(c.dst, c.dstPos, c.src, c.srcStart, c.srcEnd, c.mode), 0u) << c.what;
        ExpectTrack(engine.RenderTrack(1), source, c.track1, std::string(c.what) + ", track 1");
        if (!c.track2.empty()) {
            // A track expected to be silent throughout has no clips and so length 0; ExpectTrack
            // would fail on an empty render, so the length is checked instead.
            if (c.track2.size() == 1 && c.track2[0].src < 0) EXPECT_EQ(KE_AudioGetLength(2), 0u) << c.what;
            else ExpectTrack(engine.RenderTrack(2), source, c.track2, std::string(c.what) + ", track 2");
        }
    }
}

TEST_F(Clips, BadTrackNumbersAreRefusedWithoutChange) {
    ASSERT_GT(KE_AudioLoad(1, 0.0, 0, wav.c_str()), 0);
    // Tracks 0 to 2 exist here. The calls try a bad destination, a bad source, and a bad source in
    // a delete, where -1 is a valid destination and the refusal must come from track 9.
    EXPECT_EQ(KE_AudioMove(5, 0, 1, 0, 1, 5), 1u);
    EXPECT_EQ(KE_AudioMove(1, 0, 5, 0, 1, 5), 1u);
    EXPECT_EQ(KE_AudioMove(-1, 0, 9, 0, 1, 3), 1u);
    ExpectTrack(engine.RenderTrack(1), source, {{0, 4, 0}}, "after refused moves");
}

TEST_F(Clips, TouchingClipsOfOneSourceMergeAndShortOnesGo) {
    ASSERT_GT(KE_AudioLoad(1, 0.0, 0, wav.c_str()), 0);
    // Cut a bar out and paste it back where it was: one clip again, and the
    // audio is continuous.
    EXPECT_EQ(KE_AudioMove(2, 0, 1, 1, 2, 5), 0u);
    // Mode 6 keeps bars 2-4 in place, so the hole is exactly the bar saved on track 2. Closing the
    // gap with mode 3 would make the paste below overwrite source bar 2.
    EXPECT_EQ(KE_AudioMove(-1, 0, 1, 1, 2, 6), 0u);
    EXPECT_EQ(KE_AudioMove(1, 1, 2, 0, 1, 5), 0u);
    ExpectTrack(engine.RenderTrack(1), source, {{0, 4, 0}}, "bar put back");
    // A piece shorter than the minimum length (12 ticks at tempo 75; 19 at 120) disappears.
    ASSERT_EQ(KE_AudioNewTrack(), 0u);
    // With 768 ticks a bar this copies 10 ticks, below both minimum lengths named above, to the
    // track just added.
    EXPECT_EQ(KE_AudioMove(3, 2, 1, 0, 10.0 / 768, 5), 0u);
    EXPECT_EQ(KE_AudioGetLength(3), 0u);
}
