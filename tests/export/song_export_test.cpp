// KE_Save on a real song: a small MIDI file through the TimGM6mb soundfont
// with a sine clip on track 1, exported as WAV and MP3 through the exports a
// host calls, and the export's answers to requests it cannot serve.
#include "core/runtime_api.h"
#include "engine_window_fixture.h"
#include "export_fixtures.h"
#include "kestrune.h"
#include "kestrune_host.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <thread>

namespace fs = std::filesystem;

namespace {

constexpr const char* kFont = "/usr/share/sounds/sf2/TimGM6mb.sf2";
constexpr int kSongBars = 3;            // 6 s at 120 a minute
constexpr uint64_t kSongFrames = 6 * 44100;
constexpr uint64_t kTailFrames = 5 * 44100;
constexpr double kClipBar = 1.0;        // from the song start: 2 s in
constexpr uint64_t kClipFrame = 2 * 44100;
constexpr double kClipHz = 1000.0;
constexpr int16_t kClipLevel = 12000;

class SongExport : public EngineWindowTest {
protected:
    void SetUp() override {
        if (!fs::exists(kFont)) GTEST_SKIP() << "no " << kFont;
        EngineWindowTest::SetUp();
        song = ChordSong(kSongBars);
    }
    void LoadSong() {
        KE_SetTempo(120);
        KE_SetTimeSignature(0);
        ASSERT_EQ(KE_LoadCompose(1, song.data(), int32_t(song.size()), 0, kFont), 0u);
    }
    void LoadClip(int track) {
        const std::string clip = dir.path + "clip.wav";
        WriteSineWav(clip, kClipHz, 1.0, kClipLevel);
        ASSERT_EQ(KE_AudioNewTrack(), 0u);
        ASSERT_NEAR(KE_AudioLoad(track, kClipBar, 0, clip.c_str()), 0.5, 0.01);
    }
    // Left channel of a 16-bit stereo WAV's data.
    static std::vector<int16_t> LeftOf(const std::vector<uint8_t>& wav) {
        std::vector<int16_t> left;
        for (size_t at = 44; at + 4 <= wav.size(); at += 4) left.push_back(int16_t(U16(wav, at)));
        return left;
    }

    std::vector<uint8_t> song;
};

TEST_F(SongExport, WavHoldsTheSongAndTheClipAtItsBarAndMp3DecodesToIt) {
    LoadSong();
    LoadClip(1);
    const std::string path = dir.path + "mix.wav";
    ASSERT_EQ(KE_Save(window, 0, path.c_str(), 2), 0u);

    const std::vector<uint8_t> b = ReadAll(path);
    ASSERT_GE(b.size(), 44u);
    EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "RIFF");
    EXPECT_EQ(U32(b, 4), b.size() - 8);
    EXPECT_EQ(std::string(b.begin() + 8, b.begin() + 16), "WAVEfmt ");
    EXPECT_EQ(U32(b, 16), 16u);
    EXPECT_EQ(U16(b, 20), 1);
    EXPECT_EQ(U16(b, 22), 2);
    EXPECT_EQ(U32(b, 24), 44100u);
    EXPECT_EQ(U32(b, 28), 176400u);
    EXPECT_EQ(U16(b, 32), 4);
    EXPECT_EQ(U16(b, 34), 16);
    EXPECT_EQ(std::string(b.begin() + 36, b.begin() + 40), "data");
    EXPECT_EQ(U32(b, 40), b.size() - 44);
    // Every source has ended with the song (the clip ends at 3 s): the mix
    // ends there, before the tail.
    EXPECT_EQ(b.size() - 44, kSongFrames * 4);

    // The clip: the sine from 2 s on, at no lag; the chord of the first
    // beat has died away by then.
    const std::vector<int16_t> left = LeftOf(b);
    std::vector<int16_t> sine(kClipFrame + 44100);
    for (uint64_t i = 0; i < 44100; ++i) sine[kClipFrame + i] = SineSample(kClipHz, kClipLevel, i);
    int lag = -1;
    EXPECT_GT(BestCorrelation(sine, left, kClipFrame + 441, kClipFrame + 44100 - 441, 40, &lag), 0.98);
    EXPECT_LE(lag, 1) << "the clip starts at its bar";
    double before = 0;
    for (uint64_t i = kClipFrame - 22050; i < kClipFrame; ++i) before = std::max(before, std::fabs(double(left[i])));
    EXPECT_LT(before, kClipLevel / 4.0) << "the clip does not sound before its bar";

    std::vector<Message> m = Messages();
    ASSERT_GE(m.size(), 3u);
    EXPECT_EQ(m.back().id, 0x507u);
    int last = -1;
    for (size_t i = 0; i + 1 < m.size(); ++i) {
        ASSERT_EQ(m[i].id, 0x506u);
        EXPECT_GT(int(m[i].wparam), last);
        last = int(m[i].wparam);
    }
    EXPECT_EQ(last, 100);

    // The same song as MP3 decodes to the same audio.
    const std::string mp3 = dir.path + "mix.mp3";
    ASSERT_EQ(KE_Save(window, 0, mp3.c_str(), 1), 0u);
    auto tag = Id3Frames(ReadAll(mp3));
    EXPECT_EQ(tag["TIT2"], "mix");
    EXPECT_EQ(tag["TALB"], "Pelluma");
    EXPECT_NE(tag["COMM"].find("Orvashi"), std::string::npos);
    DWORD dec = BASS_StreamCreateFile(FALSE, mp3.c_str(), 0, 0, BASS_STREAM_DECODE);
    ASSERT_NE(dec, 0u) << BASS_ErrorGetCode();
    std::vector<int16_t> pcm((kSongFrames + kTailFrames + 8192) * 2);
    size_t got = 0;
    for (DWORD n; got < pcm.size() * 2 && (n = BASS_ChannelGetData(dec, reinterpret_cast<char*>(pcm.data()) + got,
                                                                   DWORD(std::min<size_t>(65536, pcm.size() * 2 - got)))) != 0 &&
                  n != 0xFFFFFFFFu;)
        got += n;
    BASS_StreamFree(dec);
    std::vector<int16_t> decodedLeft;
    for (size_t i = 0; i + 1 < got / 2; i += 2) decodedLeft.push_back(pcm[i]);
    // Half a second of the chord and half a second of the clip, each against
    // every lag the encoder's delay may take.
    EXPECT_GT(BestCorrelation(left, decodedLeft, 4410, 4410 + 22050, 2400), 0.95);
    EXPECT_GT(BestCorrelation(left, decodedLeft, kClipFrame + 4410, kClipFrame + 4410 + 22050, 2400), 0.95);
}

// The tail: up to five seconds beyond the song while a source still plays.
TEST_F(SongExport, TheMixRunsIntoTheTailWhileAClipPlays) {
    LoadSong();
    ASSERT_EQ(KE_AudioNewTrack(), 0u);
    struct Case {
        double seconds;   // clip from bar 2 (4 s)
        uint64_t frames;  // expected length of the export
    } cases[] = {
        {5.0, 9 * 44100},                       // ends inside the tail
        {9.0, kSongFrames + kTailFrames},       // cut at the song's end plus five seconds
    };
    for (const Case& c : cases) {
        const std::string clip = dir.path + "long.wav";
        WriteSineWav(clip, 440.0, c.seconds, 8000);
        // Each load overwrites the clip before it at the same bar.
        ASSERT_GT(KE_AudioLoad(1, 2.0, 0, clip.c_str()), 0.0);
        const std::string path = dir.path + "tail.wav";
        ASSERT_EQ(KE_Save(window, 0, path.c_str(), 2), 0u);
        EXPECT_EQ(fs::file_size(path), 44 + c.frames * 4) << c.seconds;
    }
}

// A song whose own tempo (100) is not the engine's: every export runs on the
// tempo the song plays at, the engine's.  The accompaniment ends with the
// song (its closing chord heard, nothing cut while it sounds); with a clip
// sounding past the song, the mix and the track export run exactly the
// song's length at that tempo plus the tail.
TEST_F(SongExport, EveryExportRunsTheSongsLengthAtTheEngineTempo) {
    constexpr int kBars = 8;
    song = ChordSong(kBars, 100, true);
    ASSERT_EQ(KE_AudioNewTrack(), 0u);
    const std::string clip = dir.path + "past.wav";
    WriteSineWav(clip, 440.0, 8.0, 8000);
    struct Kind {
        uint32_t kind;
        bool tail;  // a source sounds past the song's end
    } kinds[] = {{0x200, false}, {0, true}, {0x400, true}};
    for (int tempo : {75, 100}) {
        ASSERT_EQ(KE_SetTempo(tempo), 0u);
        KE_SetTimeSignature(0);
        ASSERT_GT(KE_AudioLoad(1, kBars - 0.5, 0, clip.c_str()), 0.0);  // 8 s from the middle of the last bar
        const uint64_t bar = uint64_t(4 * 60.0 / tempo * 44100);        // frames
        for (const Kind& k : kinds) {
            SCOPED_TRACE("tempo " + std::to_string(tempo) + ", kind " + std::to_string(k.kind));
            // Loaded afresh, as a host does before it exports: nothing has played it yet.
            KE_FreeComposes();
            ASSERT_EQ(KE_LoadCompose(1, song.data(), int32_t(song.size()), 0, kFont), 0u);
            const std::string path = dir.path + "tempo.wav";
            ASSERT_EQ(KE_Save(window, k.kind, path.c_str(), 2), 0u);
            const std::vector<int16_t> left = LeftOf(ReadAll(path));
            EXPECT_EQ(left.size(), kBars * bar + (k.tail ? kTailFrames : 0));
            if (k.tail || left.size() < kBars * bar) continue;
            auto rms = [&](uint64_t from, uint64_t count) {
                double sum = 0;
                for (uint64_t i = from; i < from + count; ++i) sum += double(left[i]) * left[i];
                return std::sqrt(sum / double(count));
            };
            EXPECT_GT(rms((kBars - 1) * bar, bar / 4), 300.0) << "the closing chord sounds";
            EXPECT_LT(rms(kBars * bar - 22050, 22050), 10.0) << "nothing sounds when the song ends";
        }
    }
}

// A few bytes of MIDI with a huge gap between two notes: refused at load by
// its length at the engine's tempo, with the song already loaded kept.
TEST_F(SongExport, ASongLongerThanTheRenderBoundIsRefusedAtLoad) {
    struct Case {
        const char* what;
        uint32_t gap;  // ticks between the two notes, 96 a quarter
        int tempo;
        uint32_t result;
    } cases[] = {
        {"2^21 ticks at 60: 6.1 hours", 1u << 21, 60, 0},
        {"2^21 ticks at 40: 9.1 hours", 1u << 21, 40, uint32_t(EFBIG)},
        {"2^23 ticks at 120: 12.1 hours", 1u << 23, 120, uint32_t(EFBIG)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KE_FreeComposes();
        LoadSong();
        ASSERT_EQ(KE_SetTempo(c.tempo), 0u);
        const std::vector<uint8_t> gap = TwoNoteSong(c.gap);
        EXPECT_EQ(KE_LoadCompose(2, gap.data(), int32_t(gap.size()), 0, kFont), c.result);
        if (c.result == 0) continue;
        // The song loaded before is the accompaniment still, alone.
        ASSERT_EQ(KE_SetTempo(120), 0u);
        const std::string path = dir.path + "kept.wav";
        ASSERT_EQ(KE_Save(window, 0x200, path.c_str(), 2), 0u);
        EXPECT_EQ(LeftOf(ReadAll(path)).size(), kSongFrames);
    }
}

TEST_F(SongExport, AccompanimentOnlyLeavesTheClipOut) {
    LoadSong();
    LoadClip(1);
    const std::string path = dir.path + "acc.wav";
    ASSERT_EQ(KE_Save(window, 0x200, path.c_str(), 2), 0u);
    const std::vector<int16_t> left = LeftOf(ReadAll(path));
    ASSERT_GT(left.size(), kClipFrame + 44100);
    double peak = 0;
    for (uint64_t i = kClipFrame + 4410; i < kClipFrame + 44100; ++i) peak = std::max(peak, std::fabs(double(left[i])));
    EXPECT_LT(peak, kClipLevel / 4.0);
}

TEST_F(SongExport, TrackExportWritesTrackOneAloneAndNothingWithoutIt) {
    LoadSong();
    // One track (track 0, empty): nothing to write, finished at once.
    const std::string none = dir.path + "none.wav";
    EXPECT_EQ(KE_Save(window, 0x400, none.c_str(), 2), 0u);
    EXPECT_FALSE(fs::exists(none));
    std::vector<Message> m = Messages();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].id, 0x507u);

    LoadClip(1);
    const std::string one = dir.path + "one.wav";
    ASSERT_EQ(KE_Save(window, 0x400, one.c_str(), 2), 0u);
    const std::vector<int16_t> left = LeftOf(ReadAll(one));
    ASSERT_GT(left.size(), kClipFrame + 44100);
    double outside = 0;
    for (uint64_t i = 0; i < kClipFrame; ++i) outside = std::max(outside, std::fabs(double(left[i])));
    EXPECT_LE(outside, 2.0) << "the accompaniment is silent in a track export";
    std::vector<int16_t> sine(kClipFrame + 44100);
    for (uint64_t i = 0; i < 44100; ++i) sine[kClipFrame + i] = SineSample(kClipHz, kClipLevel, i);
    EXPECT_GT(BestCorrelation(sine, left, kClipFrame + 441, kClipFrame + 44100 - 441, 2), 0.99);
}

// A stream plays through one mixer at a time: an export while the song plays
// must still get the composes.
TEST_F(SongExport, ExportWhileTheSongPlaysHoldsTheSong) {
    LoadSong();
    ASSERT_EQ(KE_Play(window, 0, 0x02), 0u);
    const std::string path = dir.path + "playing.wav";
    ASSERT_EQ(KE_Save(window, 0x200, path.c_str(), 2), 0u);
    const std::vector<int16_t> left = LeftOf(ReadAll(path));
    EXPECT_EQ(left.size(), kSongFrames);
    double peak = 0;
    for (size_t i = 0; i < std::min<size_t>(left.size(), 22050); ++i) peak = std::max(peak, std::fabs(double(left[i])));
    EXPECT_GT(peak, 1000.0) << "the chord of the first beat is in the file";
    KE_Stop();
}

TEST_F(SongExport, CancelFromAnotherThreadDeletesTheFile) {
    LoadSong();
    const std::string path = dir.path + "cancel.mp3";
    std::thread canceller([&] {
        uint32_t id;
        uintptr_t w;
        while (kh_window_wait(window, 5000, &id, &w, nullptr))
            if (id == 0x506 && w >= 30) {
                KE_UserCanceled();
                return;
            }
    });
    EXPECT_EQ(KE_Save(window, 0x200, path.c_str(), 1), 0x8009u);
    canceller.join();
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(fs::exists(path + ".part"));
    EXPECT_TRUE(log.HasLine("User canceled, delete file.\n"));
}

// Requests the export cannot serve: the result, the 0x505 status (or none),
// and no file.
TEST_F(SongExport, RequestsWithoutAnythingToMix) {
    struct Case {
        const char* name;
        uint32_t kind, format;
        uint32_t result;
        int64_t status;  // wParam of a 0x505, -1 = no 0x505
    } cases[] = {
        {"accompaniment without a compose", 0x200, 2, 1, 0},
        {"full mix without a compose", 0, 1, 1, 0},
        {"track mix without a compose", 0x402, 2, 1, 0},
        {"melody of no track", 0x400, 0, 1, -1},
        {"melody of a track that does not exist", 0x402, 0x0300, 1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.path + "x.wav";
        EXPECT_EQ(KE_Save(window, c.kind, path.c_str(), c.format), c.result);
        EXPECT_FALSE(fs::exists(path));
        std::vector<Message> m = Messages();
        if (c.status < 0) {
            EXPECT_TRUE(m.empty());
        } else {
            ASSERT_EQ(m.size(), 1u);
            EXPECT_EQ(m[0].id, 0x505u);
            EXPECT_EQ(m[0].wparam, uintptr_t(uint32_t(c.status)));
        }
    }
}

TEST_F(SongExport, UnwritableOutputAndUnknownFormat) {
    LoadSong();
    EXPECT_EQ(KE_Save(window, 0x200, (dir.path + "missing/x.wav").c_str(), 2), 1u);
    std::vector<Message> m = Messages();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].id, 0x505u);
    EXPECT_EQ(m[0].wparam, uintptr_t(ENOENT));

    const std::string odd = dir.path + "odd.ogg";
    EXPECT_EQ(KE_Save(window, 0x200, odd.c_str(), 3), 0u);
    EXPECT_EQ(fs::file_size(odd), 0u) << "an unknown format code writes an empty file";
    EXPECT_EQ(Messages().back().id, 0x507u);
}

}  // namespace

// The ring-out: a song that ends on a held chord (released on its last tick)
// goes on until the chord's release and reverb have died away, within the
// tail, decaying without a cut; a song that ends in silence keeps its length.
// The progress climbs to 100 without a jump at the end.
TEST_F(SongExport, ASongEndingOnAChordRingsOutAndOneEndingInSilenceKeepsItsLength) {
    struct Case {
        const char* name;
        uint8_t program;
        uint32_t heldTicks;  // the chord from tick 0; the song ends at tick 768 (2 s)
    } cases[] = {{"strings held to the end", 48, 768}, {"a piano beat, then silence", 0, 192}};
    constexpr uint64_t kEnd = 2 * 44100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> t = {0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20,  // 120 a minute
                                  0x00, 0xC0, c.program, 0x00, 0xB0, 0x07, 110,
                                  0x00, 0x90, 60, 100, 0x00, 64, 100, 0x00, 67, 100};
        AppendVarLen(&t, c.heldTicks);
        t.insert(t.end(), {0x80, 60, 0, 0x00, 64, 0, 0x00, 67, 0});
        AppendVarLen(&t, 768 - c.heldTicks);
        t.insert(t.end(), {0xFF, 0x2F, 0x00});
        song = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0, 192, 'M', 'T', 'r', 'k', 0, 0, 0, uint8_t(t.size())};
        song.insert(song.end(), t.begin(), t.end());
        KE_FreeComposes();
        LoadSong();
        Messages();
        const std::string path = dir.path + "ring.wav";
        ASSERT_EQ(KE_Save(window, 0x200, path.c_str(), 2), 0u);
        const std::vector<int16_t> left = LeftOf(ReadAll(path));
        int before = 0, last = -1;
        for (const Message& m : Messages())
            if (m.id == 0x506) before = last, last = int(m.wparam);
        EXPECT_EQ(last, 100);
        EXPECT_GE(before, 98) << "no jump to 100 at the end";
        if (c.heldTicks < 768) {
            EXPECT_EQ(left.size(), kEnd);
            continue;
        }
        ASSERT_GT(left.size(), kEnd + 44100 / 4) << "the release is heard past the song's end";
        ASSERT_LE(left.size(), kEnd + kTailFrames);
        auto rms = [&](uint64_t from, uint64_t count) {
            double sum = 0;
            for (uint64_t i = from; i < from + count; ++i) sum += double(left[i]) * left[i];
            return std::sqrt(sum / double(count));
        };
        const double atEnd = rms(kEnd - 4410, 4410);
        ASSERT_GT(atEnd, 300.0) << "the chord still sounds when the song ends";
        // 50 ms windows from the song's end: the level falls, never jumps up.
        constexpr uint64_t kWindow = 2205;
        double previous = atEnd;
        for (uint64_t at = kEnd; at + kWindow <= left.size(); at += kWindow) {
            const double now = rms(at, kWindow);
            EXPECT_LT(now, previous * 1.5 + 2.0) << "at frame " << at;
            previous = now;
        }
        EXPECT_LT(rms(left.size() - 4410, 4410), atEnd / 100) << "silent in the last 100 ms: nothing cut";
    }
}
