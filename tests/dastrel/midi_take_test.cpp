// The MIDI take: raw input bytes with their times become notes and rests on
// the 192-ticks-per-quarter grid at the take's tempo.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <utility>
#include <vector>

#include "dastrel.h"

namespace {

using Notes = std::vector<std::pair<int, int>>;

Notes TakeNotes() {
    std::vector<BYTE> p(256);
    std::vector<WORD> d(256);
    int count = 256;
    EXPECT_EQ(DS_GetMelodyNotes(p.data(), d.data(), &count), 0);
    Notes out;
    for (int i = 0; i < count; ++i) out.push_back({p[i], d[i]});
    return out;
}

int Feed(double time, std::vector<BYTE> bytes) { return DS_DecodeRaw(int(bytes.size()), bytes.data(), time); }

}  // namespace

TEST(DastrelTake, RawInputBecomesNotesAndRests) {
    ASSERT_EQ(DS_NewMidi(1, 120, 5), 0);  // 120 per minute: 384 ticks a second
    const std::pair<double, std::vector<BYTE>> input[] = {
        {0.1, {0x3C, 0x64}},                          // data before any status: ignored
        {0.5, {0x90, 0x3C, 0x64}},                    // C4 on at 192
        {1.0, {0x80, 0x3C, 0x40, 0x90, 0x3E, 0x64}},  // C4 off, D4 on at 384
        {1.5, {0x3E, 0xF8, 0x00}},                    // running status, a clock byte inside, velocity 0
        {2.0, {0x40, 0x64}},                          // running status across calls: E4 on at 768
        {2.25, {0x90, 0x41, 0x64}},                   // F4 cuts E4 at 864
        {2.5, {0x80, 0x40, 0x00}},                    // off for a key no longer sounding
        {2.75, {0x41, 0x00}},                         // F4 off at 1056 (running note-off)
        {2.8, {0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7}},  // system exclusive
        {3.0, {0x91, 0x43, 0x64}},                    // G4 at 1152 on another channel
        {3.05, {0x81, 0x43, 0x00}},                   // off at 1171: a 19-tick gap follows
        {3.1, {0x91, 0x45, 0x64}},                    // A4 at 1190
        {3.5, {0x80, 0x45, 0x00, 0x81, 0x45, 0x00}},  // wrong channel first, then the right one
        {3.75, {0x90, 0x48, 0x64, 0x90, 0x4A, 0x64, 0x90, 0x47, 0x64}},  // a chord: the top note stays
        {3.9, {0x80, 0x4A, 0x00}},                    // at 1498
        {4.0, {0x90, 0x47, 0x64}},                    // B4 at 1536, still held at the end
        {4.2, {0xFE}},                                // active sensing: the latest time seen
    };
    for (const auto& [time, bytes] : input) EXPECT_EQ(Feed(time, bytes), 0) << time;
    const Notes expected = {{0, 192}, {60, 192}, {62, 192}, {0, 192}, {64, 96}, {65, 192}, {0, 96},
                            {67, 38}, {69, 154}, {0, 96}, {74, 58}, {0, 38}, {71, 192}};
    EXPECT_EQ(TakeNotes(), expected);

    // The take's file: its tempo, meter and the input's program, the same notes.
    int size = 4096;
    std::vector<BYTE> image(static_cast<size_t>(size));
    ASSERT_EQ(DS_GetMelodyFile(image.data(), &size), 0);
    image.resize(size_t(size));
    const std::vector<BYTE> program = {0xC0, 5};
    EXPECT_NE(std::search(image.begin(), image.end(), program.begin(), program.end()), image.end());
    int meter = -1, tempo = -1;
    ASSERT_EQ(DS_LoadMelody(image.data(), size, &meter, &tempo), 0);
    EXPECT_EQ(meter, 1);
    EXPECT_EQ(tempo, 120);
    EXPECT_EQ(TakeNotes(), expected);
}

TEST(DastrelTake, TimesArgumentsAndCapacity) {
    ASSERT_EQ(DS_NewMidi(0, 60, -1), 0);  // 192 ticks a second
    EXPECT_EQ(Feed(-3.0, {0x90, 60, 100}), 0);           // before the start: tick 0
    EXPECT_EQ(Feed(1.0, {0x80, 60, 0}), 0);              // 0..192
    EXPECT_EQ(Feed(2.0, {0x90, 62, 100}), 0);            // 384
    EXPECT_EQ(Feed(1.5, {0x80, 62, 0}), 0);              // earlier than seen: at 384, nothing kept
    EXPECT_EQ(Feed(3.0, {0x90, 64, 100}), 0);            // 576
    EXPECT_EQ(Feed(std::nan(""), {0x80, 64, 0}), 0);     // not finite: the latest time, nothing kept
    EXPECT_EQ(Feed(4.0, {0x90, 65, 100, 0x80, 65, 0}), 0);  // on and off at once: nothing kept
    EXPECT_EQ(Feed(5.0, {0x90, 67, 100}), 0);
    EXPECT_EQ(Feed(5.5, {0x80, 67, 0}), 0);
    EXPECT_EQ(TakeNotes(), (Notes{{60, 192}, {0, 768}, {67, 96}}));

    // Refused calls change nothing.
    EXPECT_EQ(DS_NewMidi(0, 0, 0), DS_ERROR_ARGUMENT);
    EXPECT_EQ(DS_DecodeRaw(3, nullptr, 6.0), DS_ERROR_ARGUMENT);
    EXPECT_EQ(DS_DecodeRaw(-1, nullptr, 6.0), DS_ERROR_ARGUMENT);
    EXPECT_EQ(DS_DecodeRaw(0, nullptr, 6.0), 0);
    EXPECT_EQ(TakeNotes(), (Notes{{60, 192}, {0, 768}, {67, 96}}));

    // A new take starts empty; a full take keeps what it holds and says so.
    ASSERT_EQ(DS_NewMidi(0, 120, 0), 0);
    int count = 4;
    BYTE p[4];
    WORD d[4];
    EXPECT_EQ(DS_GetMelodyNotes(p, d, &count), 0);
    EXPECT_EQ(count, 0);
    int refused = 0;
    for (int i = 0; i < DS_TAKE_CAPACITY + 2; ++i) {
        const double t = i * 0.25;
        if (Feed(t, {0x90, BYTE(60 + i % 2), 100}) != 0) ++refused;
        if (Feed(t + 0.125, {0x80, BYTE(60 + i % 2), 0}) != 0) ++refused;
    }
    EXPECT_EQ(refused, 2);
    int n = 0;
    ASSERT_EQ(DS_GetMelodyNotes(nullptr, nullptr, &n), 0);
    EXPECT_EQ(n, 2 * DS_TAKE_CAPACITY - 1);  // the notes and the rests between them
}

TEST(DastrelTake, ReadingWhileTheInputPlaysGivesConsistentSnapshots) {
    // Notes alternating C4 and C#4, each cut by the next: every snapshot must
    // alternate without a lost or doubled note, and the note still held ends
    // at the latest time seen, which is its start, so it lasts the one-beat
    // minimum.  Legato notes (48 ticks) are shorter than that minimum; notes
    // of two beats are longer, so a snapshot whose latest tick ran ahead of
    // the line would show the held note longer.
    constexpr int kNotes = 20000;
    for (const int spacing : {48, 384}) {
        SCOPED_TRACE(spacing);
        ASSERT_EQ(DS_NewMidi(0, 120, 0), 0);  // 384 ticks a second
        std::atomic<bool> done{false};
        std::thread input([&] {
            for (int i = 0; i < kNotes; ++i) Feed(i * spacing / 384.0, {0x90, BYTE(60 + i % 2), 100});
            done = true;
        });
        std::vector<BYTE> p(kNotes + 1);
        std::vector<WORD> d(kNotes + 1);
        int bad = 0, snapshots = 0, count = 0;
        do {
            const bool last = done;
            count = kNotes + 1;
            ASSERT_EQ(DS_GetMelodyNotes(p.data(), d.data(), &count), 0);
            for (int i = 0; i < count; ++i)
                if (p[i] != 60 + i % 2 || d[i] != (i + 1 < count ? spacing : 192)) ++bad;
            ++snapshots;
            if (last) break;
        } while (true);
        input.join();
        EXPECT_EQ(bad, 0);
        EXPECT_EQ(count, kNotes);
        EXPECT_GE(snapshots, 1);
    }
}
