// Project files: the engine part after the analyser's part, saved and loaded
// through the exports over the real analyser, libFLAC and the FLAC plug-in;
// the used-range packing; files before 5.0; damaged files; and saves that
// fail or are killed without touching the previous file.
#include "project_fixture.h"
#include "kestrune.h"
#include "project/project_file.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Saves and loads real files through KE_SaveProject and KE_LoadProject and compares bytes, clip
// lists, melody and played samples before and after. SetUp writes the two source files, AddClip
// and MakeSession build tracks on them, and Clips, ClipAudio and Melody take copies that outlive a
// ClearProject. Whether a save encoded or only copied is read from the "encoding: succeeded" lines
// on stderr, which Occurrences counts. OldProjectFile composes files of earlier layouts byte by
// byte. Saves that must hit a size limit or be killed run in a forked child, so the test process
// keeps its own state.
int Occurrences(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// A copy of an AudioClip without its link, so that == compares contents. The source offsets are
// bytes into the WAV data, counted after the 44-byte header.
struct Clip {
    int32_t source;
    uint32_t startTick, endTick, sourceStart, sourceEnd;
    bool operator==(const Clip&) const = default;
};

class ProjectFile : public ProjectFixture {
protected:
    void SetUp() override {
        ProjectFixture::SetUp();
        mono = TestSamples(30000, 1);
        stereo = TestSamples(2 * 8000, 2);
        WriteBytes(g.monoSourceFile, WaveFileBytes(1, mono));
        WriteBytes(g.stereoSourceFile, WaveFileBytes(2, stereo));
    }
    void AddClip(int track, Clip c) {
        while (audioTracks.size() <= size_t(track)) ASSERT_NE(CreateTrack(), nullptr);
        // Walks to the null link at the end, so clips keep the order of the calls; the save writes
        // them in that order.
        AudioClip** link = &audioTracks[size_t(track)]->clips;
        while (*link) link = &(*link)->next;
        *link = new AudioClip{c.source, c.startTick, c.endTick, c.sourceStart, c.sourceEnd, nullptr};
    }
    std::vector<std::vector<Clip>> Clips() {
        std::vector<std::vector<Clip>> out;
        for (AudioTrack* t : audioTracks) {
            auto& list = out.emplace_back();
            for (AudioClip* c = t->clips; c; c = c->next)
                list.push_back({c->source, c->startTick, c->endTick, c->sourceStart, c->sourceEnd});
        }
        return out;
    }
    // The bytes every clip plays, from the source files as they stand.
    std::vector<std::vector<uint8_t>> ClipAudio() {
        // Read anew at each call: after a load the files hold packed audio and the clips have new
        // offsets, yet the bytes cut out must match those taken before.
        std::vector<uint8_t> files[2] = {ReadBytes(g.monoSourceFile), ReadBytes(g.stereoSourceFile)};
        std::vector<std::vector<uint8_t>> out;
        for (const auto& list : Clips())
            for (const Clip& c : list) {
                const auto& f = files[c.source];
                EXPECT_LE(44 + size_t(c.sourceEnd), f.size());
                out.emplace_back(f.begin() + 44 + c.sourceStart, f.begin() + 44 + std::min<size_t>(c.sourceEnd, f.size() - 44));
            }
        return out;
    }
    void SetMelody() {
        const uint8_t pitches[] = {0, 60, 62, 0, 64};
        const uint16_t durations[] = {192, 96, 96, 384, 192};
        ASSERT_EQ(NV_CreateAnalyser(120, 0, 0, 192), NV_OK);
        ASSERT_EQ(NV_MidiAnalysis(5, pitches, durations), NV_OK);
        ASSERT_EQ(NV_MergeMelody(0, 0), NV_OK);
        ASSERT_EQ(NV_DestroyAnalyser(), NV_OK);
    }
    std::vector<uint8_t> Melody() {
        // The call without buffers returns only the note count. The result is all pitches, then
        // all durations low byte first, 3 bytes a note; a negative count ends up as an empty
        // vector.
        int n = NV_GetMelodyNotes(nullptr, nullptr, nullptr);
        std::vector<uint8_t> p(size_t(std::max(n, 0)));
        std::vector<uint16_t> d(p.size());
        if (n > 0) NV_GetMelodyNotes(p.data(), d.data(), nullptr);
        for (uint16_t v : d) p.push_back(uint8_t(v)), p.push_back(uint8_t(v >> 8));
        return p;
    }
    // A session of two tracks: the mono clip of track 0 uses bytes 1,000 to 5,000.
    void MakeSession() {
        SetMelody();
        AddClip(0, {0, 0, 10, 1000, 5000});
        AddClip(1, {0, 768, 800, 20000, 30000});
        AddClip(1, {1, 1536, 1560, 4000, 12000});
        AddClip(1, {0, 3000, 3010, 2000, 4000});  // inside track 0's range
    }
    // Mode 1 saves audio and arrangement, 0 the arrangement alone, and 2 writes nothing and
    // returns 0.
    int32_t Save(int32_t mode = 1) { return KE_SaveProject(mode, window, path.c_str()); }
    // The version has the major number in the upper 16 bits and the minor in the lower: 0x50000 is
    // 5.0, 0x20001 is 2.1.
    int32_t Load(int32_t mode = 1, int32_t version = 0x50000, const std::string& from = "") {
        return KE_LoadProject(mode, window, (from.empty() ? path : from).c_str(), 0, version);
    }
    // The analyser's part states its own length at offset 8, and the engine's part starts right
    // behind it.
    size_t AnalyserPartSize(const std::vector<uint8_t>& file) { return U32At(file, 8); }

    std::vector<int16_t> mono, stereo;
    std::string path = dir.path + "song.kpj";
};

TEST_F(ProjectFile, FullSaveStoresOnlyUsedAudioAndLoadsItBackBitForBit) {
    MakeSession();
    const auto clips = Clips();
    const auto audio = ClipAudio();
    const auto melody = Melody();
    const int32_t saved = Save();
    ASSERT_GT(saved, 0);
    std::vector<uint8_t> file = ReadBytes(path);
    ASSERT_EQ(size_t(saved), file.size());
    EXPECT_EQ(Clips(), clips) << "the live clips keep their offsets";
    EXPECT_FALSE(fs::exists(path + ".saving"));

    // Mono ranges [1000, 5000) and [20000, 30000) pack to 14,000 bytes; stereo 8,000.
    size_t at = AnalyserPartSize(file);
    EXPECT_EQ(U32At(file, at), 14000u);
    EXPECT_EQ(U32At(file, at + 4), 8000u);
    at += 8;
    // Each step skips a block: its 4-byte count and the stream of that length, mono first, then
    // stereo.
    at += 4 + U32At(file, at);
    at += 4 + U32At(file, at);
    EXPECT_EQ(U32At(file, at), 2u) << "tracks";
    std::vector<uint32_t> records;
    for (size_t i = at + 4; i + 4 <= file.size(); i += 4) records.push_back(U32At(file, i));
    // After each track's clip count come five words a clip. Offsets are rebased to the packed
    // audio: [20000, 30000) lands behind the first 4,000 bytes at 4000 to 14000, and [2000, 4000)
    // lies 1,000 bytes into the first range, so 1000 to 3000.
    EXPECT_EQ(records, (std::vector<uint32_t>{1, 0, 0, 10, 0, 4000,  // track 0
                                              3, 0, 768, 800, 4000, 14000, 1, 1536, 1560, 0, 8000, 0, 3000, 3010,
                                              1000, 3000}));

    // A fresh engine: the workspace emptied, then the project loaded.
    ClearProject(true);
    ASSERT_EQ(Load(), saved);
    EXPECT_EQ(Melody(), melody);
    ASSERT_EQ(Clips().size(), 2u);
    EXPECT_EQ(ClipAudio(), audio) << "every clip plays the same samples";
    EXPECT_EQ(ReadBytes(g.monoSourceFile).size(), 44u + 14000) << "the source holds exactly the packed data";

    // Saved again without edits: no encoding, only image copies, the same bytes.
    testing::internal::CaptureStderr();
    // Decoding kept the FLAC images and the loaded source is already packed, so nothing needs the
    // encoder; empty stderr shows that it did not run.
    ASSERT_EQ(Save(), saved);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(ReadBytes(path), file);
}

TEST_F(ProjectFile, UnchangedSecondSaveCopiesImagesAndAnAppendEncodesAgain) {
    MakeSession();
    Messages();
    testing::internal::CaptureStderr();
    ASSERT_GT(Save(), 0);
    EXPECT_EQ(Occurrences(testing::internal::GetCapturedStderr(), "encoding: succeeded\n"), 2) << "mono and stereo";
    auto posted = Messages();
    EXPECT_GT(Count(posted, 0x506), 0);
    EXPECT_EQ(posted.back(), (std::pair<uint32_t, uintptr_t>{0x506, 100}));
    const auto file = ReadBytes(path);

    testing::internal::CaptureStderr();
    ASSERT_EQ(size_t(Save()), file.size());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(ReadBytes(path), file);

    DropSourceCache(kMonoSource);  // what an append to the mono source does
    testing::internal::CaptureStderr();
    ASSERT_EQ(size_t(Save()), file.size());
    EXPECT_EQ(Occurrences(testing::internal::GetCapturedStderr(), "encoding: succeeded\n"), 1) << "only mono";
    EXPECT_EQ(ReadBytes(path), file);
}

TEST_F(ProjectFile, UnchangedSaveLeavesTheFileAloneAndAnyChangeWritesItAgain) {
    MakeSession();
    // Names the file behind the path: a save that writes goes through a new file and a rename,
    // which changes the inode even when the bytes stay the same. A missing file gives 0.
    auto inode = [&] {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? st.st_ino : ino_t{0};
    };
    int32_t saved = Save();
    ASSERT_GT(saved, 0);
    std::vector<uint8_t> file = ReadBytes(path);
    ino_t written = inode();
    ASSERT_EQ(Save(), saved);
    EXPECT_EQ(inode(), written) << "a save renames a new file over the old one: this one was left alone";
    EXPECT_FALSE(fs::exists(path + ".saving"));
    EXPECT_EQ(ReadBytes(path), file);

    struct Change {
        const char* what;
        std::function<void()> make;
        bool sameBytes;  // the save writes what the file held before the change
    } changes[] = {
        {"the file replaced on disk by another of its size",
         [&] {
             std::vector<uint8_t> other = file;
             other.back() ^= 0xFF;
             WriteBytes(path + ".other", other);
             fs::rename(path + ".other", path);
         },
         true},
        {"a host's data appended after the engine's bytes",
         [&] {
             // The inode stays and the file grows; the next save writes a file without the host's
             // data.
             std::FILE* f = std::fopen(path.c_str(), "ab");
             std::fputs("host data", f);
             std::fclose(f);
         },
         true},
        {"a clip moved", [&] { audioTracks[1]->clips->startTick += 96; }, false},
        {"an arrangement-only save in between", [&] { ASSERT_GT(Save(0), 0); }, true},
        {"the mono image rewritten by a load", [&] { ASSERT_EQ(Load(), saved); }, true},
    };
    for (const Change& c : changes) {
        SCOPED_TRACE(c.what);
        c.make();
        // Taken after the change, since some changes replace the file themselves.
        const ino_t before = inode();
        ASSERT_EQ(Save(), saved);
        EXPECT_NE(inode(), before) << "written again";
        if (c.sameBytes) {
            EXPECT_EQ(ReadBytes(path), file);
        }
        // The moved clip changes the bytes for good, so the later rounds compare with the file as
        // it is now.
        file = ReadBytes(path);
        written = inode();
        ASSERT_EQ(Save(), saved);
        EXPECT_EQ(inode(), written) << "and then left alone again";
    }
}

TEST_F(ProjectFile, ArrangementOnlySaveHoldsTheClipListsAsTheyStand) {
    MakeSession();
    const int32_t saved = Save(0);
    std::vector<uint8_t> file = ReadBytes(path);
    const size_t part = AnalyserPartSize(file);
    // Track count, then a clip count and 20 bytes a clip for each track: 4 + 24 + 64 = 92 bytes
    // after the analyser's part, with no audio sizes or blocks.
    EXPECT_EQ(size_t(saved), part + 4 + (4 + 20 * 1) + (4 + 20 * 3));
    // Behind the track count, the clip count and the words for source, start and end tick stands
    // sourceStart, which a full save would have written as 0.
    EXPECT_EQ(U32At(file, part + 4 + 4 + 12), 1000u) << "workspace offsets";
    EXPECT_EQ(Save(2), 0);
    EXPECT_EQ(ReadBytes(path), file) << "mode 2 writes nothing";

    ClearProject(false);
    ASSERT_EQ(Load(0), saved);
    EXPECT_EQ(Clips()[1].size(), 3u);
    EXPECT_EQ(Load(2), 0);
    // The reset leaves one track without clips, not zero tracks.
    EXPECT_EQ(Clips(), (std::vector<std::vector<Clip>>{{}})) << "mode 2 only resets";
}

// An old file, written from its table: the analyser's part, then sizes,
// flags, blocks and the clip list.
class OldProjectFile : public ProjectFile {
protected:
    // A FLAC stream of the samples, as an old engine stored it.
    std::vector<uint8_t> FlacStream(int channels, const std::vector<int16_t>& samples) {
        // The mono path serves stereo streams as well, since the channel count goes into the
        // packed file's header.
        WriteBytes(g.monoPackedFile, WaveFileBytes(channels, samples));
        std::string scratch = dir.path + "scratch";
        WriteBytes(scratch, {});
        std::FILE* f = std::fopen(scratch.c_str(), "r+b");
        EncodeFlacBlock(f, kMonoSource);
        std::fclose(f);
        std::vector<uint8_t> b = ReadBytes(scratch);
        // Drops the encoder's byte count, because Write puts its own in front of each block.
        return {b.begin() + 4, b.end()};
    }
    // The order is the two audio sizes, the flags, the blocks that are not empty, then the clip
    // list if the flags contain 2. Nothing derives the flags from the blocks, so a caller has to
    // pass matching ones: 4 for block 1 alone, 7 for both blocks and a list.
    std::string Write(uint32_t size0, uint32_t size1, uint32_t flags, const std::vector<uint8_t>& block0,
                      const std::vector<uint8_t>& block1, const std::vector<Clip>& clips) {
        std::string old = dir.path + "old.kpj";
        NV_SaveProject(old.c_str());
        std::vector<uint8_t> b = ReadBytes(old);
        PutU32(b, size0);
        PutU32(b, size1);
        PutU32(b, flags);
        for (const auto* block : {&block0, &block1})
            if (!block->empty()) {
                PutU32(b, uint32_t(block->size()));
                b.insert(b.end(), block->begin(), block->end());
            }
        if (flags & 2) {
            PutU32(b, uint32_t(clips.size()));
            for (const Clip& c : clips)
                for (uint32_t v : {uint32_t(c.source), c.startTick, c.endTick, c.sourceStart, c.sourceEnd}) PutU32(b, v);
        }
        WriteBytes(old, b);
        return old;
    }
};

TEST_F(OldProjectFile, Version2_1WithOnlyBlock1LoadsAsTrack1FromTick0) {
    std::vector<int16_t> take = TestSamples(20000, 4);
    std::string old = Write(0, 40000, 4, {}, FlacStream(1, take), {});
    ClearProject(true);
    ASSERT_GT(Load(1, 0x20001, old), 0);
    auto clips = Clips();
    ASSERT_EQ(clips.size(), 2u);
    EXPECT_TRUE(clips[0].empty());
    // 40,000 bytes: the audio after the skipped 4,456 bytes, padded to the size.
    const uint32_t ticks = uint32_t(40000 / 88200.0 / g.secondsPerBar * g.ticksPerBar);
    EXPECT_EQ(clips[1], (std::vector<Clip>{{0, 0, ticks, 0, 40000}}));
    std::vector<int16_t> expected(take.begin() + 2228, take.end());
    expected.resize(20000, 0);
    EXPECT_EQ(ReadBytes(g.monoSourceFile), WaveFileBytes(1, expected));
    // The old decoder writes to the take file; once its audio is the mono source the file has to
    // be gone.
    EXPECT_FALSE(fs::exists(g.takeFile));

    EXPECT_EQ(Load(1, 0x20003, old), Load(1, 0x20001, old));
    EXPECT_EQ(Clips().size(), 1u) << "from 2.3 on no track is made without a clip list";
}

TEST_F(OldProjectFile, StereoBlock1ClipsAreHalvedAndPlacedAfterBlock0) {
    std::vector<int16_t> vocal = TestSamples(10000, 5), backing = TestSamples(2 * 10000, 6);
    std::string old = Write(20000, 40000, 7, FlacStream(1, vocal), FlacStream(2, backing),
                            {{1, 100, 0, 8000, 16000}, {0, 50, 0, 0, 2000}, {3, 10, 0, 4000, 8000}});
    ClearProject(true);
    ASSERT_GT(Load(1, 0x40002, old), 0);
    auto clips = Clips();
    ASSERT_EQ(clips.size(), 2u);
    const uint32_t l0 = 20000;  // 10,000 samples, 4,456 bytes skipped, padded to the size
    auto ticks = [](uint32_t bytes) { return uint32_t(bytes / 88200.0 / g.secondsPerBar * g.ticksPerBar); };
    EXPECT_EQ(clips[0], (std::vector<Clip>{{0, 0, ticks(l0), 0, l0}}));
    // Sources 1 and 3 both mean block 1. Its offsets are halved with the audio and moved behind
    // block 0: 8000 to 16000 becomes 4000 to 8000, then 24000 to 28000.
    EXPECT_EQ(clips[1], (std::vector<Clip>{{0, 100, 100 + ticks(4000), l0 + 4000, l0 + 8000},
                                           {0, 50, 50 + ticks(2000), 0, 2000},
                                           {0, 10, 10 + ticks(2000), l0 + 2000, l0 + 4000}}));
    EXPECT_EQ(ReadBytes(g.monoSourceFile).size(), 44u + l0 + 20000) << "block 1 mono, half its 40,000 bytes";
}

TEST_F(ProjectFile, DamagedFilesFailCleanlyAndLeaveAnEmptyProject) {
    WriteBytes(g.monoSourceFile, WaveFileBytes(1, TestSamples(1000, 7)));
    AddClip(0, {0, 0, 5, 0, 2000});
    AddClip(1, {0, 10, 15, 500, 1500});
    const int32_t saved = Save();
    ASSERT_GT(saved, 0);
    const std::vector<uint8_t> good = ReadBytes(path);
    const size_t part = AnalyserPartSize(good);
    const std::string bad = dir.path + "bad.kpj";
    auto expectEmpty = [&] {
        ASSERT_EQ(audioTracks.size(), 1u);
        EXPECT_EQ(audioTracks[0]->clips, nullptr);
    };
    // Starts with the analyser's part intact, so each cut falls in the engine's data; cut == part
    // leaves none of it.
    for (size_t cut = part; cut < good.size(); ++cut) {
        SCOPED_TRACE(cut);
        WriteBytes(bad, std::vector<uint8_t>(good.begin(), good.begin() + long(cut)));
        ASSERT_EQ(Load(1, 0x50000, bad), -1);
        expectEmpty();
    }
    const size_t monoBlock = part + 8;
    // The audio size of 0 for stereo means that no block follows, not even a byte count, so the
    // tracks come right after the mono block.
    const size_t tracksAt = monoBlock + 4 + U32At(good, monoBlock);
    struct Patch {
        const char* name;
        size_t at;
        uint32_t value;
    } patches[] = {
        {"negative mono size", part, 0x80000000u},
        {"negative byte count", monoBlock, 0xFFFFFFF0u},
        {"not FLAC", monoBlock + 4, 0x58585858u},
        {"huge track count", tracksAt, 0x7FFFFFFFu},
        {"negative track count", tracksAt, 0xFFFFFFFFu},
        {"huge clip count", tracksAt + 4, 0x10000000u},
    };
    for (const Patch& p : patches) {
        SCOPED_TRACE(p.name);
        std::vector<uint8_t> b = good;
        for (int i = 0; i < 4; ++i) b[p.at + size_t(i)] = uint8_t(p.value >> (8 * i));
        WriteBytes(bad, b);
        EXPECT_EQ(Load(1, 0x50000, bad), -1);
        expectEmpty();
    }
    WriteBytes(bad, std::vector<uint8_t>(good.begin(), good.begin() + long(part)));
    EXPECT_EQ(Load(1, 0x30000, bad), -1) << "an old layout cut after the analyser's part";
    EXPECT_EQ(Load(1, 0x50000, dir.path + "missing.kpj"), -1);
    ASSERT_EQ(Load(), saved) << "the good file still loads";
}

TEST_F(ProjectFile, RecordsPastTrack65AreReadAndDroppedAndStrangeSourcesSkipped) {
    std::vector<uint8_t> b = ReadBytes((NV_SaveProject((dir.path + "a").c_str()), dir.path + "a"));
    const size_t part = b.size();
    PutU32(b, 0);  // no mono block
    PutU32(b, 0);  // no stereo block
    PutU32(b, 70);
    for (uint32_t t = 0; t < 70; ++t) {
        PutU32(b, 2);
        for (uint32_t v : {7u, 0u, 10u, 0u, 100u}) PutU32(b, v);  // source 7: skipped
        for (uint32_t v : {0u, t, t + 10, 0u, 100u}) PutU32(b, v);
    }
    WriteBytes(path, b);
    // The skipped records and the tracks past the limit have to be read all the same, or the count
    // would fall short.
    ASSERT_EQ(Load(), int32_t(b.size())) << "every byte consumed";
    ASSERT_EQ(audioTracks.size(), size_t(kMaxTracks));
    auto clips = Clips();
    EXPECT_EQ(clips[64], (std::vector<Clip>{{0, 64, 74, 0, 100}}));
    EXPECT_GT(b.size(), part);
}

TEST_F(ProjectFile, FailedSavesKeepTheOldFileAndTheNextSaveEncodesAgain) {
    MakeSession();
    ASSERT_GT(Save(), 0);
    const std::vector<uint8_t> old = ReadBytes(path);
    auto expectOldKept = [&] {
        EXPECT_EQ(ReadBytes(path), old);
        EXPECT_FALSE(fs::exists(path + ".saving"));
    };

    // A full disk: a file size limit that the new file reaches in its last
    // block (stereo, encoded again), above the size of the packed file.
    const rlim_t limit = old.size() - 200;
    // The limit holds for each file the child writes. The packed file has to stay below it, or the
    // save would fail before it reaches the project file.
    ASSERT_GT(limit, 44u + 8000) << "the packed stereo file fits";
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Without this the signal would end the child at the limit; ignored, the write fails and
        // Save can report it.
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit fileSize{limit, limit};
        setrlimit(RLIMIT_FSIZE, &fileSize);
        // Dropped in the child's memory only, so the parent still takes both sources as unchanged.
        DropSourceCache(kStereoSource);
        _exit(Save() == -1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the save reported failure";
    expectOldKept();

    // An unchanged source whose image is gone: nothing to copy.
    std::remove(g.stereoFlacImage);
    // The cached ranges say that the audio is unchanged, so the save looks for the image and
    // fails. Dropping the caches makes a later save pack and encode again instead of failing the
    // same way.
    EXPECT_EQ(Save(), -1);
    expectOldKept();
    EXPECT_TRUE(monoSourceRanges.empty() && stereoSourceRanges.empty()) << "caches dropped";

    // A changed source whose packed file cannot be made.
    fs::create_directory(g.monoPackedFile);
    // A directory stands where the packed file should be written, so opening it for writing fails.
    EXPECT_EQ(Save(), -1);
    expectOldKept();
    fs::remove(g.monoPackedFile);

    // The analyser's part cannot be written.
    EXPECT_EQ(KE_SaveProject(1, window, (dir.path + "no/such/dir.kpj").c_str()), -1);

    testing::internal::CaptureStderr();
    ASSERT_EQ(size_t(Save()), old.size());
    EXPECT_NE(testing::internal::GetCapturedStderr().find("encoding: succeeded"), std::string::npos);
    EXPECT_EQ(ReadBytes(path), old);
}

TEST_F(ProjectFile, KilledSaveLeavesTheOldFileLoadable) {
    // Enough audio that a save takes a while: 20 s of mono.
    mono = TestSamples(44100 * 20, 8);
    WriteBytes(g.monoSourceFile, WaveFileBytes(1, mono));
    AddClip(0, {0, 0, 100, 0, uint32_t(mono.size() * 2)});
    ASSERT_GT(Save(), 0);
    const std::vector<uint8_t> old = ReadBytes(path);
    const std::string saving = path + ".saving";
    // Sizes of the unfinished file at which the child is killed, from its first byte to well into
    // the audio.
    for (uintmax_t point : {uintmax_t(1), uintmax_t(40), uintmax_t(100000), uintmax_t(600000)}) {
        SCOPED_TRACE(point);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            std::freopen("/dev/null", "w", stderr);
            // Saves until it is killed, so the parent can wait for any size without a race for one
            // particular save, and the child never returns into the tests.
            for (;;) {
                DropSourceCache(-1);  // every save encodes
                Save();
            }
        }
        std::error_code ec;
        int status = 0;
        bool ended = false;
        // The child may rename the file away between the two calls. file_size then sets ec and
        // returns the largest value, which passes the comparison, so !ec has to be tested last.
        while (!(fs::exists(saving, ec) && fs::file_size(saving, ec) >= point && !ec))
            if ((ended = waitpid(child, &status, WNOHANG) == child)) break;
        ASSERT_FALSE(ended) << "the saving child died on its own";
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        // Saves that the child completed replaced the file with the same bytes, so equality holds
        // at whichever moment the kill came.
        EXPECT_EQ(ReadBytes(path), old);
    }
    std::remove(saving.c_str());
    ClearProject(true);
    ASSERT_EQ(size_t(Load()), old.size());
    EXPECT_EQ(ReadBytes(g.monoSourceFile), WaveFileBytes(1, mono));
}

}  // namespace
