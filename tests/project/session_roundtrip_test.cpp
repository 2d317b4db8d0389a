// A session recorded on the virtual capture, saved, the engine torn down and
// started afresh in another working directory, loaded: every track holds the
// same samples, bit for bit, and the melody is the one recognised live.
#include "kestrune.h"
#include "kestrune_host.h"
#include "recording_fixtures.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

namespace {

constexpr double kSpeed = 4.0;  // the virtual clocks run this much faster

bool WaitFor(void* window, uint32_t id, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    uint32_t m = 0;
    uintptr_t w = 0;
    while (std::chrono::steady_clock::now() < end)
        if (kh_window_wait(window, 50, &m, &w, nullptr) && m == id) return true;
    return false;
}

// One take from bar `from` (counted from 0) up to bar `to` into `track`.
void RecordTake(Engine& e, int track, double from, double to) {
    ASSERT_EQ(KE_AudioRecord(e.window, track, 0, from, to, 0), 0u) << "track " << track;
    std::this_thread::sleep_for(std::chrono::duration<double>((to + 0.5) * 2.0 / kSpeed));
    KE_Stop();
    ASSERT_TRUE(WaitFor(e.window, 0x509, 15000)) << "the take into track " << track << " was not processed";
}

std::vector<std::pair<uint8_t, uint16_t>> Melody() {
    const int32_t n = KE_GetMelodyNotes(nullptr, nullptr, nullptr);
    if (n <= 0) return {};
    std::vector<uint8_t> p(static_cast<size_t>(n));
    std::vector<uint16_t> d(static_cast<size_t>(n));
    KE_GetMelodyNotes(p.data(), d.data(), nullptr);
    std::vector<std::pair<uint8_t, uint16_t>> out;
    for (int32_t i = 0; i < n; ++i) out.emplace_back(p[size_t(i)], d[size_t(i)]);
    return out;
}

void UseNormalDevices() {
    int32_t out = 1, outCh = -1, in = 0, inCh = -1;
    ASSERT_EQ(KE_SetIODevice(&out, &outCh, &in, &inCh), 0u);
}

TEST(SessionRoundTrip, TakesAndAMovedClipComeBackBitForBitWithTheirMelody) {
    TempDir scratch;
    // The singer starts at bar 3 (a bar is 2 s at 120): the vocal take punched in there.
    singer::TakeOptions options;
    options.seed = 7;
    options.bars = 4;
    options.tempo = 120;
    singer::Take sung;
    std::string error;
    ASSERT_TRUE(singer::MakeTake(options, sung, &error)) << error;
    std::vector<int16_t> capture(2 * 2 * 44100, 0);
    capture.insert(capture.end(), sung.pcm.begin(), sung.pcm.end());
    const std::vector<int16_t> noise = NoiseFrames(0, 30 * 44100);
    capture.insert(capture.end(), noise.begin(), noise.end());  // what the second take hears, past the singing
    const std::string wav = scratch.path + "capture.wav", project = scratch.path + "session.kpj";
    WriteWav(wav, capture, 1);
    setenv("KESTRUNE_CAPTURE_WAV", wav.c_str(), 1);
    setenv("KESTRUNE_VIRTUAL_SPEED", "4", 1);

    std::vector<std::vector<int16_t>> tracks;
    std::vector<std::pair<uint8_t, uint16_t>> melody;
    {
        auto e = std::make_unique<Engine>(12);
        ASSERT_TRUE(e->ready);
        UseNormalDevices();
        RecordTake(*e, 0, 2, 6);  // the vocal take, whose melody the analyser recognises
        ASSERT_EQ(KE_AudioNewTrack(), 0u);
        RecordTake(*e, 1, 7, 9);
        ASSERT_EQ(KE_AudioNewTrack(), 0u);
        // The second take's bars moved to a track of their own, two bars later.
        ASSERT_EQ(KE_AudioMove(2, 9, 1, 7, 9, 4), 0u);
        for (int t = 0; t < 3; ++t) tracks.push_back(e->RenderTrack(t));
        melody = Melody();
        ASSERT_GE(melody.size(), 3u) << "the vocal take's melody";
        ASSERT_GT(KE_SaveProject(1, e->window, project.c_str()), 0);
    }
    // The vocal take in bars 2-6, the moved take in bars 9-11 of track 2 and
    // nothing left where it was (bars count from 0).
    ASSERT_GT(Rms(tracks[0], 3 * kBarFrames, 5 * kBarFrames), 100.0);
    ASSERT_GT(Rms(tracks[2], 9 * kBarFrames + 2000, 11 * kBarFrames - 2000), 100.0);
    ASSERT_LT(Rms(tracks[2], 0, 9 * kBarFrames - 2000), 1.0);
    ASSERT_LT(Rms(tracks[1], 0, tracks[1].size()), 1.0);

    TempDir otherWork;  // nothing of the first engine's workspace is there
    auto e = std::make_unique<Engine>(12, otherWork.path);
    ASSERT_TRUE(e->ready);
    ASSERT_GT(KE_LoadProject(1, e->window, project.c_str(), 0, 0x50000), 0);
    // The load resets the song: the same one again, as a host does.
    const std::vector<uint8_t> song = SilentSong(12, 120);
    ASSERT_EQ(KE_LoadCompose(0, song.data(), int32_t(song.size()), 0, "/usr/share/sounds/sf2/TimGM6mb.sf2"), 0u);
    for (int t = 0; t < 3; ++t) {
        const std::vector<int16_t> back = e->RenderTrack(t);
        ASSERT_EQ(back.size(), tracks[size_t(t)].size()) << "track " << t;
        EXPECT_TRUE(back == tracks[size_t(t)]) << "track " << t << " differs";
    }
    EXPECT_EQ(Melody(), melody);
}

}  // namespace
