// FLAC audio blocks: written from a packed file through libFLAC, read back
// through the core's FLAC plug-in, bit for bit; the FLAC images; the blocks
// of old project files; the progress and diagnostics around them.
#include "project_fixture.h"
#include "tracks/wave_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

namespace fs = std::filesystem;

namespace {

// Encodes samples into a block of a scratch project file, decodes it again and compares the
// resulting WAV files, images, return values and posted messages. EncodeBlock leaves the encoder's
// result in encodeResult and the block on disk, where Decode finds it by offset; tests of damaged
// or copied blocks write the file themselves. gBlockProgress, gOldBlockChannels and the file paths
// in g are state shared with the code under test. Messages() empties the queue and is called
// before a step whose messages are counted.
class FlacBlocks : public ProjectFixture {
protected:
    // Encodes a packed file of the samples behind `lead` bytes of other data;
    // returns the project file's bytes.
    std::vector<uint8_t> EncodeBlock(int source, int channels, const std::vector<int16_t>& samples,
                                     size_t lead = 7) {
        WriteBytes(source == kStereoSource ? g.stereoPackedFile : g.monoPackedFile, WaveFileBytes(channels, samples));
        WriteBytes(projectPath, std::vector<uint8_t>(lead, 0xAB));
        // "r+b" opens at offset 0 and nothing here seeks, yet the round trip finds the block
        // behind the lead bytes: the encoder has to go to the file's end itself.
        std::FILE* f = std::fopen(projectPath.c_str(), "r+b");
        encodeResult = EncodeFlacBlock(f, source);
        std::fclose(f);
        return ReadBytes(projectPath);
    }
    // Decodes the block at `at` of the project file.
    int64_t Decode(size_t at, uint32_t expected, int source, bool old = false, int block = 0) {
        std::FILE* f = std::fopen(projectPath.c_str(), "rb");
        std::fseek(f, long(at), SEEK_SET);
        // The old decoder takes a block index in place of the source, so `source` has no effect
        // when `old` is set.
        int64_t r = old ? DecodeOldFlacBlock(f, expected, block) : DecodeFlacBlock(f, expected, source);
        std::fclose(f);
        return r;
    }
    std::string projectPath = dir.path + "p.kpj";
    int64_t encodeResult = 0;
};

TEST_F(FlacBlocks, BlocksRoundTripBitForBitAndKeepTheirImage) {
    struct Case {
        int source, channels;
        size_t samples;
    } cases[] = {{kMonoSource, 1, 20001}, {kStereoSource, 2, 2 * 9000}, {kMonoSource, 1, 1}};
    // 20,001 samples are four feeds of 4,096 frames and a rest of 3,617; a single sample is the
    // shortest block.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.samples);
        std::vector<int16_t> samples = TestSamples(c.samples, uint32_t(c.samples));
        testing::internal::CaptureStderr();
        std::vector<uint8_t> project = EncodeBlock(c.source, c.channels, samples);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("encoding: succeeded\n   state: "), std::string::npos) << err;
        // The byte count follows the 7 lead bytes and leaves itself out; the return value adds its
        // 4 bytes, and the stream starts at 7 + 4 = 11.
        const uint32_t n = U32At(project, 7);
        ASSERT_EQ(encodeResult, int64_t(n) + 4);
        ASSERT_EQ(project.size(), 7 + 4 + n);
        EXPECT_EQ(std::memcmp(&project[11], "fLaC", 4), 0);
        EXPECT_EQ(ReadBytes(c.source ? g.stereoFlacImage : g.monoFlacImage),
                  std::vector<uint8_t>(project.begin() + 11, project.end()));
        EXPECT_FALSE(fs::exists(c.source ? g.stereoPackedFile : g.monoPackedFile)) << "deleted after encoding";

        // The encoder left this image; removing it makes the last check show that decoding wrote
        // one.
        std::remove(c.source ? g.stereoFlacImage : g.monoFlacImage);
        ASSERT_EQ(Decode(7, uint32_t(samples.size() * 2), c.source), int64_t(n) + 4);
        EXPECT_EQ(ReadBytes(c.source ? g.stereoSourceFile : g.monoSourceFile), WaveFileBytes(c.channels, samples));
        EXPECT_TRUE(fs::exists(c.source ? g.stereoFlacImage : g.monoFlacImage)) << "reading keeps the image too";
    }
}

TEST_F(FlacBlocks, FeedsOf4096FramesPostOneProgressEach) {
    Messages();
    // The fields are total and base, in bytes. After the first 4,096 frames (8,192 bytes) that is
    // (16,384 + 8,192) / 32,768 = 75 percent.
    gBlockProgress = {8192 * 2 * 2, 8192 * 2};  // the second of two equal blocks
    EncodeBlock(kMonoSource, 1, TestSamples(8192, 3));
    auto posted = Messages();
    ASSERT_EQ(Count(posted, 0x506), 2);
    EXPECT_EQ(posted[0].second, 75u);
    EXPECT_EQ(posted[1].second, 100u);
    EXPECT_EQ(Count(posted, 0x505), 0);

    gBlockProgress = {0xFFFFFFFFull, 0};  // a product past 32 bits
    EXPECT_EQ(BlockPercent(0x80000000ull), 50u);
    gBlockProgress = {};
    EXPECT_EQ(BlockPercent(100), 0u) << "no total: no division";
}

TEST_F(FlacBlocks, ShortDecodedBlockIsPaddedWithSilence) {
    std::vector<int16_t> samples = TestSamples(3000, 5);
    std::vector<uint8_t> project = EncodeBlock(kMonoSource, 1, samples, 0);
    ASSERT_GT(Decode(0, 10000, kMonoSource), 4);
    std::vector<int16_t> padded = samples;
    padded.resize(5000, 0);
    EXPECT_EQ(ReadBytes(g.monoSourceFile), WaveFileBytes(1, padded));
    // The base moves on by the expected size, not by the 6,000 bytes decoded, so the next block's
    // progress starts in the right place.
    EXPECT_EQ(gBlockProgress.base, 10000u);
}

// A block of a few bytes that claims gigabytes: the padding is refused
// before it is written (here against a lowered WAV limit; the free space is
// checked the same way), and the load fails with the reason.
TEST_F(FlacBlocks, PaddingPastTheWavLimitIsRefusedBeforeItIsWritten) {
    EncodeBlock(kMonoSource, 1, TestSamples(3000, 5), 0);
    // 8,000 lies between the 6,000 bytes decoded and the 10,000 expected, so the audio itself fits
    // and only the padding crosses the limit.
    SetWaveDataLimit(8000);
    Messages();
    const int64_t result = Decode(0, 10000, kMonoSource);
    SetWaveDataLimit(0);
    EXPECT_EQ(result, -1);
    auto posted = Messages();
    ASSERT_EQ(Count(posted, 0x505), 1);
    EXPECT_EQ(posted.back().second, uint32_t(EFBIG));
    EXPECT_LE(fs::file_size(g.monoSourceFile), 44u + 6000u) << "no silence written";
}

TEST_F(FlacBlocks, BadBlocksFailWithTheirMessages) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        // Bytes consumed, with the count's own 4 added: a count of 0 gives 4 and a count of -4
        // gives 0, neither of which is a failure.
        int64_t result;
        bool posted;
    } cases[] = {
        {"byte count 0 (a failed save of an older engine)", {0, 0, 0, 0, 1, 2}, 4, false},
        {"negative byte count", {0xFC, 0xFF, 0xFF, 0xFF}, 0, false},
        {"not FLAC", {8, 0, 0, 0, 'R', 'I', 'F', 'X', 1, 2, 3, 4}, -1, true},
        {"block past the file's end", {100, 0, 0, 0, 'f', 'L', 'a', 'C'}, -1, true},
        {"no byte count", {1, 0}, -1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteBytes(projectPath, c.bytes);
        Messages();
        EXPECT_EQ(Decode(0, 1000, kMonoSource), c.result);
        EXPECT_EQ(Count(Messages(), 0x505), c.posted ? 1 : 0);
        // Runs after the count above, and the next round's Messages() discards whatever it posts.
        EXPECT_EQ(Decode(0, 1000, kMonoSource, true), c.result) << "old block";
    }
}

TEST_F(FlacBlocks, OldBlocksSkipTheirStartAndStereoKeepsTheLargerSample) {
    // Mono: 4,456 bytes (2,228 samples) are skipped.
    std::vector<int16_t> mono = TestSamples(6000, 9);
    EncodeBlock(kMonoSource, 1, mono, 0);
    // Both start at 1, so the 2 checked at the end has to come from the stereo block.
    gOldBlockChannels[0] = gOldBlockChannels[1] = 1;
    ASSERT_GT(Decode(0, 12000, kMonoSource, true, 0), 4);
    std::vector<int16_t> kept(mono.begin() + 2228, mono.end());
    kept.resize(kept.size() + 4456 / 2, 0);  // expected minus decoded stream bytes
    EXPECT_EQ(ReadBytes(g.takeFile), WaveFileBytes(1, kept));
    EXPECT_EQ(gOldBlockChannels[0], 1);
    // EncodeBlock left a mono image, so decoding the old block has to remove it.
    EXPECT_FALSE(fs::exists(g.monoFlacImage)) << "an old block keeps no image";

    // Stereo: 9,028 bytes (2,257 frames) skipped, then half the bytes.
    std::vector<int16_t> stereo = TestSamples(2 * 5000, 11);
    EncodeBlock(kStereoSource, 2, stereo, 0);
    ASSERT_GT(Decode(0, 20000, kStereoSource, true, 1), 4);
    std::vector<int16_t> larger;
    for (size_t i = 2257; i < 5000; ++i) larger.push_back(std::max(stereo[2 * i], stereo[2 * i + 1]));
    // 2,743 frames remain after the skip, 10,972 bytes; half of the missing 9,028 is 4,514 bytes,
    // or 2,257 samples, which brings the file to 5,000.
    larger.resize(larger.size() + 9028 / 4, 0);  // (expected - decoded) / 2 bytes of silence
    EXPECT_EQ(ReadBytes(g.takeFile), WaveFileBytes(1, larger));
    EXPECT_EQ(gOldBlockChannels[1], 2);
}

TEST_F(FlacBlocks, ImagesAreCopiedAsBlocksAndMissingOnesWriteNothing) {
    std::vector<uint8_t> image = {'f', 'L', 'a', 'C', 1, 2, 3};
    WriteBytes(g.monoFlacImage, image);
    WriteBytes(projectPath, {});
    std::FILE* f = std::fopen(projectPath.c_str(), "r+b");
    EXPECT_EQ(CopyFlacImage(f, kMonoSource), 7 + 4);
    EXPECT_EQ(CopyFlacImage(f, kStereoSource), 0) << "no stereo image";
    std::fclose(f);
    std::vector<uint8_t> expected = {7, 0, 0, 0};
    expected.insert(expected.end(), image.begin(), image.end());
    EXPECT_EQ(ReadBytes(projectPath), expected);
}

TEST_F(FlacBlocks, MissingPackedFileEncodesNothing) {
    WriteBytes(projectPath, {});
    std::FILE* f = std::fopen(projectPath.c_str(), "r+b");
    // The result is 4 although not even the byte count is written.
    EXPECT_EQ(EncodeFlacBlock(f, kMonoSource), 4);
    std::fclose(f);
    EXPECT_TRUE(ReadBytes(projectPath).empty());
}

}  // namespace
