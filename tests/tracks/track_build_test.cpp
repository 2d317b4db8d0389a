// Track files rendered from clips: which audio is copied, how mono clips are
// widened, where the segments point, and the segment merging rules.  The
// engine's objects run in this program over the real run-time libraries.
#include "kestrune.h"

#include "core/module_state.h"
#include "core/workspace.h"
#include "playback/track_controls.h"
#include "tracks/track_model.h"
#include "../playback/model_fixture.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Builds the canonical 44-byte PCM header for 16-bit audio at 44,100 Hz. The tests compare it byte
// for byte with the start of a built track file, so every field has to match what the track writer
// puts there, including the RIFF size, which is the data bytes plus 36.
std::vector<uint8_t> WaveHeader(int channels, uint32_t dataBytes) {
    std::vector<uint8_t> h(44);
    auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) h[at + size_t(i)] = uint8_t(v >> (8 * i));
    };
    auto put16 = [&](size_t at, uint32_t v) {
        h[at] = uint8_t(v);
        h[at + 1] = uint8_t(v >> 8);
    };
    std::memcpy(&h[0], "RIFF", 4);
    put32(4, dataBytes + 36);
    std::memcpy(&h[8], "WAVEfmt ", 8);
    put32(16, 16);
    put16(20, 1);
    put16(22, uint32_t(channels));
    put32(24, 44100);
    put32(28, 88200u * uint32_t(channels));
    put16(32, 2u * uint32_t(channels));
    put16(34, 16);
    std::memcpy(&h[36], "data", 4);
    put32(40, dataBytes);
    return h;
}

// Sample i of the mono source is i; frame i of the stereo source is (i, -i).
void WriteSources(uint32_t monoBytes, uint32_t stereoBytes) {
    // Both files are written on each call, so a size of 0 still leaves a file holding a header and
    // no data. The sample values show where copied audio came from: mono byte offset 1000 holds
    // sample 500, and stereo byte offset 800 holds frame (200, -200). Sources up to 65,536 mono
    // bytes keep the ramp from wrapping below zero.
    std::vector<uint8_t> mono = WaveHeader(1, monoBytes);
    for (uint32_t i = 0; i < monoBytes / 2; ++i) {
        mono.push_back(uint8_t(i));
        mono.push_back(uint8_t(i >> 8));
    }
    std::ofstream(g.monoSourceFile, std::ios::binary).write(reinterpret_cast<const char*>(mono.data()), long(mono.size()));
    std::vector<uint8_t> stereo = WaveHeader(2, stereoBytes);
    for (uint32_t i = 0; i < stereoBytes / 4; ++i) {
        int16_t r = int16_t(-int32_t(i));
        stereo.insert(stereo.end(), {uint8_t(i), uint8_t(i >> 8), uint8_t(r), uint8_t(uint16_t(r) >> 8)});
    }
    std::ofstream(g.stereoSourceFile, std::ios::binary)
        .write(reinterpret_cast<const char*>(stereo.data()), long(stereo.size()));
}

// A file that cannot be opened gives an empty vector, so a missing track file shows up as a failed
// size check.
std::vector<uint8_t> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::vector<int16_t> Samples(const std::vector<uint8_t>& file) {
    std::vector<int16_t> s;
    // Starts behind the 44-byte header and joins the bytes low first; an odd byte at the end is
    // dropped.
    for (size_t i = 44; i + 1 < file.size(); i += 2) s.push_back(int16_t(file[i] | file[i + 1] << 8));
    return s;
}

std::string TrackFile(int i) {
    char path[kPathSize];
    TrackFilePath(i, path);
    return path;
}

class TrackBuild : public ModelFixture {
protected:

    // Appends a clip to a track's list (kept in start order by the caller).
    AudioClip* AddClip(int track, int source, uint32_t startTick, uint32_t sourceStart, uint32_t sourceEnd) {
        auto* c = new AudioClip;
        c->source = source;
        c->startTick = startTick;
        // Source 1 is stereo at 176,400 bytes a second, and the other source is mono at half that.
        // With 3.2 s and 768 ticks a bar this gives 735 and 367.5 bytes a tick.
        const double bytesPerTick = (source == 1 ? 176400.0 : 88200.0) * g.secondsPerBar / g.ticksPerBar;
        // Rounds to the nearest tick: 4000 mono bytes / 367.5 = 10.88, so the clip is 11 ticks
        // long.
        c->endTick = startTick + uint32_t((sourceEnd - sourceStart) / bytesPerTick + 0.5);
        c->sourceStart = sourceStart;
        c->sourceEnd = sourceEnd;
        // Following the address of each link lets an empty list and a filled one be appended to in
        // the same way.
        AudioClip** link = &audioTracks[size_t(track)]->clips;
        while (*link) link = &(*link)->next;
        *link = c;
        return c;
    }

    // Copies the segments so that a test can index them; each copy's next pointer still refers to
    // the track's own list.
    std::vector<PlaySegment> Segments(int track) {
        std::vector<PlaySegment> out;
        for (PlaySegment* s = audioTracks[size_t(track)]->segments; s; s = s->next) out.push_back(*s);
        return out;
    }
};

TEST_F(TrackBuild, TrackWithoutClipsWritesNothing) {
    // An empty track counts as a successful build, while a track that does not exist gives -1. The
    // lengths keep the two apart as well, with 0 against 0xFFFFFFFF.
    EXPECT_EQ(BuildTrackStream(0), 0);
    EXPECT_FALSE(fs::exists(TrackFile(0)));
    EXPECT_EQ(KE_AudioGetLength(0), 0u);
    EXPECT_EQ(KE_AudioGetLength(1), 0xFFFFFFFFu) << "no track 1";
    EXPECT_EQ(BuildTrackStream(5), -1);
}

TEST_F(TrackBuild, MonoClipsMakeAMonoFileAndSegmentsAtTheirTicks) {
    WriteSources(40000, 0);
    AddClip(0, 0, 0, 1000, 5000);
    AddClip(0, 0, 768, 20000, 26000);  // bar 1
    ASSERT_EQ(BuildTrackStream(0), 0);
    std::vector<uint8_t> file = ReadFile(TrackFile(0));
    // Asserted before the header is sliced off, because the slice needs at least 44 bytes.
    ASSERT_EQ(file.size(), 44u + 4000 + 6000);
    EXPECT_EQ(std::vector<uint8_t>(file.begin(), file.begin() + 44), WaveHeader(1, 10000));
    std::vector<int16_t> s = Samples(file);
    EXPECT_EQ(s[0], 500);
    EXPECT_EQ(s[1999], 2499);
    // The first clip fills samples 0 to 1999, so index 2000 is the first sample of the second
    // clip, from source byte 20000.
    EXPECT_EQ(s[2000], 10000);
    std::vector<PlaySegment> seg = Segments(0);
    ASSERT_EQ(seg.size(), 2u);
    EXPECT_EQ(seg[0].dwOn, 0u);
    EXPECT_EQ(seg[0].sourcePos, 0u);
    // Bar 1 at 75 bpm in 4/4 is 3.2 s: 141,120 frames of 4 output bytes.
    EXPECT_EQ(seg[1].dwOn, 141120u * 4);
    // sourcePos counts bytes of the track file's audio without its header, here the 4000 mono
    // bytes of the first clip. dwOn and dwOff count stereo output bytes even though the file is
    // mono.
    EXPECT_EQ(seg[1].sourcePos, 4000u);
    EXPECT_EQ(seg[1].dwOff, TicksToOutputBytes(audioTracks[0]->clips->next->endTick));
}

TEST_F(TrackBuild, OneStereoClipWidensEveryMonoClip) {
    WriteSources(20000, 20000);
    AddClip(0, 0, 0, 0, 400);       // 200 mono samples
    AddClip(0, 1, 768, 800, 1600);  // 200 stereo frames
    ASSERT_EQ(BuildTrackStream(0), 0);
    std::vector<uint8_t> file = ReadFile(TrackFile(0));
    // The 400 mono bytes double to 800 when each sample is written to both sides, and the stereo
    // clip adds its own 800.
    EXPECT_EQ(std::vector<uint8_t>(file.begin(), file.begin() + 44), WaveHeader(2, 800 + 800));
    std::vector<int16_t> s = Samples(file);
    ASSERT_EQ(s.size(), 800u);
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(s[size_t(2 * i)], i) << "left = mono sample";
        ASSERT_EQ(s[size_t(2 * i + 1)], i) << "right = the same sample";
    }
    // Output frame 200 is the first of the stereo clip. It comes from source byte 800, which is
    // frame 800 / 4 = 200.
    EXPECT_EQ(s[400], 200);
    EXPECT_EQ(s[401], -200);
    EXPECT_EQ(Segments(0)[1].sourcePos, 800u);
}

TEST_F(TrackBuild, ContainedClipsShareOneCopyAndOverlappingOnesAreCopiedWhole) {
    WriteSources(40000, 0);
    // Track 0: B lies inside A's source range (and comes first in time).
    AddClip(0, 0, 0, 4000, 6000);      // B
    AddClip(0, 0, 768, 2000, 12000);   // A contains B
    ASSERT_EQ(BuildTrackStream(0), 0);
    EXPECT_EQ(ReadFile(TrackFile(0)).size(), 44u + 10000) << "the shared audio is copied once";
    std::vector<PlaySegment> seg = Segments(0);
    ASSERT_EQ(seg.size(), 2u);
    EXPECT_EQ(seg[0].dwOn, 0u);
    // B starts at source byte 4000 and A's copy at 2000, so B begins 2000 bytes into the copy.
    EXPECT_EQ(seg[0].sourcePos, 2000u) << "B points into A's copy";
    EXPECT_EQ(seg[1].sourcePos, 0u);

    ASSERT_EQ(KE_AudioNewTrack(), 0u);
    AddClip(1, 0, 0, 0, 6000);
    AddClip(1, 0, 768, 4000, 10000);  // overlaps only
    ASSERT_EQ(BuildTrackStream(1), 0);
    // Bytes 4000 to 6000 belong to both clips and are written twice: 6000 + 6000 = 12000.
    EXPECT_EQ(ReadFile(TrackFile(1)).size(), 44u + 12000);
}

TEST_F(TrackBuild, ClipPastTheSourceEndIsShortenedWithItsContainedClips) {
    WriteSources(10000, 0);
    AudioClip* outer = AddClip(0, 0, 0, 2000, 30000);
    AudioClip* inner = AddClip(0, 0, 768, 6000, 30000);
    ASSERT_EQ(BuildTrackStream(0), 0);
    // The build writes the shortened ends back into the clips themselves, both in source bytes and
    // in ticks.
    EXPECT_EQ(outer->sourceEnd, 10000u);
    EXPECT_EQ(inner->sourceEnd, 10000u);
    // 8000 mono bytes = 4000 samples = 0.0907 s = 21.77 ticks at 240 ticks/s.
    EXPECT_EQ(outer->endTick, 22u);
    // From byte 6000 to the source's end are 4000 bytes, or 10.88 ticks, rounded to 11.
    EXPECT_EQ(inner->endTick, 768u + 11);
    EXPECT_EQ(ReadFile(TrackFile(0)).size(), 44u + 8000);
}

TEST_F(TrackBuild, MissingSourceFileFailsAndLeavesNoStream) {
    AddClip(0, 1, 0, 0, 4000);  // no stereo source written
    EXPECT_EQ(BuildTrackStream(0), -1);
    EXPECT_EQ(audioTracks[0]->stream, 0u);
}

struct MergeCase {
    uint32_t secondOn;        // dwOn of the second segment (first ends at 8000)
    int32_t sourceOffset;     // second sourcePos minus where a mono stream would be
    uint32_t secondLength;
    size_t segmentsLeft;
};

TEST_F(TrackBuild, AdjacentSegmentsMergeWithinAThousandBytes) {
    const MergeCase cases[] = {
        {8000, 999, 4000, 1},    // merges
        {8000, -999, 4000, 1},   // either way
        {8000, 1000, 4000, 2},   // stays apart
        {8004, 0, 4000, 2},      // not adjacent
        {8000, 5000, 8, 1},      // apart, and the second is under the minimum length
    };
    for (const MergeCase& c : cases) {
        auto* first = new PlaySegment{0, 0, 8000, 100, 0, 0, nullptr};
        // The first segment plays 8000 output bytes from source byte 100. A mono stream uses half
        // as many, so seamless audio would go on at 4100; an offset of -999 puts the second
        // segment at 3101.
        first->next = new PlaySegment{0, c.secondOn, c.secondOn + c.secondLength,
                                      uint32_t(100 + 4000 + c.sourceOffset), 0, 0, nullptr};
        PlaySegment* head = first;
        CoalesceSegments(&head);
        size_t n = 0;
        for (PlaySegment* s = head; s; s = s->next) ++n;
        EXPECT_EQ(n, c.segmentsLeft) << c.secondOn << " " << c.sourceOffset;
        // The 100 only tells the 4000-byte cases from the 8-byte one. Where two segments really
        // merge, the first must take over the second's end, 8000 + 4000.
        if (c.segmentsLeft == 1 && c.secondLength > 100) {
            EXPECT_EQ(head->dwOff, 12000u);
        }
        FreeSegmentList(&head);
    }
}

TEST_F(TrackBuild, SixtyFiveTracksAtMost) {
    ASSERT_EQ(audioTracks.size(), 1u) << "track 0 comes with initialisation";
    for (int i = 1; i < kMaxTracks; ++i) ASSERT_EQ(KE_AudioNewTrack(), 0u) << i;
    EXPECT_EQ(KE_AudioNewTrack(), 1u);
    EXPECT_EQ(KE_AudioDeleteTrack(65), 1u);
    EXPECT_EQ(KE_AudioDeleteTrack(-1), 1u);
    EXPECT_EQ(KE_AudioDeleteTrack(0), 0u);
    EXPECT_EQ(audioTracks.size(), 65u) << "track 0 is emptied, not removed";
}

TEST_F(TrackBuild, DeletingATrackRenamesTheLaterTrackFiles) {
    WriteSources(40000, 0);
    for (int i = 1; i <= 4; ++i) {
        ASSERT_EQ(KE_AudioNewTrack(), 0u);
        // Each track gets a different source range, so the contents of a file tell which track it
        // was built from.
        AddClip(i, 0, 0, uint32_t(i) * 1000, uint32_t(i) * 1000 + 2000);
    }
    for (int i : {3, 4}) {
        ASSERT_EQ(BuildTrackStream(i), 0);
        if (!audioTracks[size_t(i)]->stream) GTEST_SKIP() << "the core run-time opens no file streams yet";
    }
    // Read before the deletion, since track 4's file loses that name afterwards.
    std::vector<uint8_t> four = ReadFile(TrackFile(4));
    ASSERT_EQ(KE_AudioDeleteTrack(2), 0u);
    ASSERT_EQ(audioTracks.size(), 4u);
    EXPECT_FALSE(fs::exists(TrackFile(4)));
    EXPECT_EQ(ReadFile(TrackFile(3)), four) << "track 4's file now carries number 3";
    // Index 3 now holds the former track 4. Its segments store their track number, so they have to
    // be renumbered along with the file.
    EXPECT_EQ(audioTracks[3]->segments->track, 3u);
    EXPECT_EQ(audioTracks[2]->segments->track, 2u);
    EXPECT_NE(audioTracks[3]->stream, 0u);
}

TEST_F(TrackBuild, BuildingAnotherTrackUnbuildsTrackZero) {
    WriteSources(40000, 0);
    AddClip(0, 0, 0, 0, 4000);
    ASSERT_EQ(BuildTrackStream(0), 0);
    if (!audioTracks[0]->stream) GTEST_SKIP() << "the core run-time opens no file streams yet";
    ASSERT_EQ(KE_AudioNewTrack(), 0u);
    AddClip(1, 0, 0, 0, 4000);
    ASSERT_EQ(BuildTrackStream(1), 0);
    // Building track 1 drops track 0's stream, segments and file together. The deletion test above
    // relies on later tracks not doing this to each other: track 3 stays built while 4 is built.
    EXPECT_EQ(audioTracks[0]->stream, 0u);
    EXPECT_EQ(audioTracks[0]->segments, nullptr);
    EXPECT_FALSE(fs::exists(TrackFile(0)));
}

TEST_F(TrackBuild, LengthAndLevelComeFromTheBuiltStream) {
    WriteSources(40000, 0);  // a ramp: sample i is i
    AddClip(0, 0, 768, 30000, 40000);  // bar 1, samples 15000..19999
    EXPECT_EQ(KE_AudioGetLength(0), 10000u) << "built on demand: mono 16-bit bytes";
    if (!audioTracks[0]->stream) GTEST_SKIP() << "the core run-time opens no file streams yet";
    EXPECT_EQ(KE_GetAudioVolume(0, 0.5), 0u) << "no segment at bar 0.5";
    EXPECT_EQ(KE_GetAudioVolume(3, 1.0), 0u) << "no track 3";
    // 1 ms into the clip the ramp is near 15,044 of 32,768, on both sides.
    const DWORD level = KE_GetAudioVolume(0, 1.0 + 0.001 / g.secondsPerBar);
    // The accepted range starts at 15,300, above the ramp's value at the position itself, so the
    // level is expected to be a peak over the audio that follows. The ramp reaches 15,900 about 19
    // ms later.
    EXPECT_NEAR(double(level & 0xFFFF), 15900, 600);
    EXPECT_EQ(level & 0xFFFF, level >> 16);
}

TEST_F(TrackBuild, ATempoChangeRebuildsIdleTracksAtTheNewTempo) {
    WriteSources(40000, 0);
    AddClip(0, 0, 768, 0, 4000);  // bar 1
    ASSERT_EQ(BuildTrackStream(0), 0);
    if (!audioTracks[0]->stream) GTEST_SKIP() << "the core run-time opens no file streams yet";
    EXPECT_EQ(audioTracks[0]->segments->dwOn, 141120u * 4);
    ASSERT_EQ(SetTempo(150), 0u);
    // Changing the tempo only drops the build; the new positions appear with the next
    // BuildTrackStream. At 150 bpm a bar lasts 1.6 s, or 70,560 frames.
    EXPECT_EQ(audioTracks[0]->stream, 0u) << "its segments were output bytes at 75 bpm";
    EXPECT_FALSE(fs::exists(TrackFile(0)));
    ASSERT_EQ(BuildTrackStream(0), 0);
    EXPECT_EQ(audioTracks[0]->segments->dwOn, 70560u * 4) << "bar 1 now comes after 1.6 s";

    // Setting the flag directly is enough to make SetTempo put off dropping the stream; StopSong
    // then does it.
    g.songPlaying = 1;  // while the song plays the track keeps its stream...
    ASSERT_EQ(SetTempo(100), 0u);
    EXPECT_NE(audioTracks[0]->stream, 0u);
    StopSong();  // ...and is rebuilt after the stop
    EXPECT_EQ(audioTracks[0]->stream, 0u);
}

}  // namespace
