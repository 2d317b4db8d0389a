// The workspace WAV files never pass what their 32-bit size fields can tell:
// a load into a source file and a take merged into one are refused before
// they would, and leave the files and clips as they were.  The limit is
// lowered through the internal setting so that small files reach it on the
// real paths.
#include "melody/take_merge.h"
#include "playback/transport_links.h"
#include "recording/take_state.h"
#include "tracks/clip_loading.h"
#include "tracks/wave_file.h"
#include "../playback/model_fixture.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::vector<uint8_t> ReadBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A 44,100 Hz mono 16-bit WAV of `samples` samples of a ramp.
void WriteMonoWav(const std::string& path, uint32_t samples) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_TRUE(WriteWaveHeader(f, 1, samples * 2 + 36, samples * 2));
    for (uint32_t i = 0; i < samples; ++i) {
        const int16_t v = int16_t(i * 7);
        std::fwrite(&v, 2, 1, f);
    }
    std::fclose(f);
}

uint32_t ClipCount(int track) {
    uint32_t n = 0;
    for (const AudioClip* c = audioTracks[size_t(track)]->clips; c; c = c->next) ++n;
    return n;
}

class WaveLimit : public ModelFixture {
protected:
    void TearDown() override {
        SetWaveDataLimit(0);
        ModelFixture::TearDown();
    }
};

TEST_F(WaveLimit, ALoadThatWouldPassItIsRefusedAndTheSourceFileKept) {
    const std::string clip = dir.path + "clip.wav";
    WriteMonoWav(clip, 44100);  // 88,200 bytes
    ASSERT_GT(AudioLoad(0, 0.0, 0, clip.c_str()), 0);
    const std::vector<uint8_t> before = ReadBytes(g.monoSourceFile);
    ASSERT_EQ(before.size(), 44u + 88200);

    SetWaveDataLimit(88200 + 50000);
    EXPECT_EQ(AudioLoad(0, 2.0, 0, clip.c_str()), -1.0);
    EXPECT_EQ(ReadBytes(g.monoSourceFile), before) << "nothing past the limit, nothing of the failed load";
    EXPECT_EQ(ClipCount(0), 1u);

    SetWaveDataLimit(2 * 88200);  // exactly room for it
    EXPECT_GT(AudioLoad(0, 2.0, 0, clip.c_str()), 0);
    EXPECT_EQ(ClipCount(0), 2u);
}

TEST_F(WaveLimit, ATakeThatWouldPassItIsNotMergedAndStaysInItsFile) {
    WriteMonoWav(g.monoSourceFile, 30000);  // 60,000 bytes of earlier audio
    const std::vector<uint8_t> source = ReadBytes(g.monoSourceFile);
    auto writeTake = [] {
        WriteMonoWav(g.takeFile, 25000);  // 50,000 bytes
        gTake.takePeak.store(20000);
        links.recordingTrack = 0;
    };
    writeTake();
    const std::vector<uint8_t> take = ReadBytes(g.takeFile);

    SetWaveDataLimit(100000);
    EXPECT_EQ(MergerecordData(true), uint32_t(EFBIG));
    EXPECT_EQ(ReadBytes(g.monoSourceFile), source);
    EXPECT_EQ(ReadBytes(g.takeFile), take) << "the take is kept";
    EXPECT_EQ(ClipCount(0), 0u);

    SetWaveDataLimit(110000);  // exactly room for it
    writeTake();
    EXPECT_EQ(MergerecordData(true), 0u);
    EXPECT_EQ(ReadBytes(g.monoSourceFile).size(), 44u + 110000);
    EXPECT_FALSE(fs::exists(g.takeFile));
    ASSERT_EQ(ClipCount(0), 1u);
    EXPECT_EQ(audioTracks[0]->clips->sourceStart, 60000u);
    EXPECT_EQ(audioTracks[0]->clips->sourceEnd, 110000u);
}

}  // namespace
