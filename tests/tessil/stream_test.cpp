// MIDI streams as core streams: creation and refusal through the exports,
// output formats, positions and lengths in bytes and ticks, event and tick
// syncs fired at their sample by the core, callbacks that change their own
// stream, and a transport that imposes its own tempo.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <fstream>
#include <string>

#include "halvor.h"
#include "test_support.h"
#include "smf_fixture.h"
#include "tessil.h"

using namespace fixture;

namespace {

const char* kFont = "/usr/share/sounds/sf2/TimGM6mb.sf2";

class StreamTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(BASS_Init(0, 44100, 0, nullptr, nullptr) || BASS_ErrorGetCode() == BASS_ERROR_ALREADY);
        ASSERT_EQ(access(kFont, R_OK), 0);
        font_ = BASS_MIDI_FontInit(kFont, 0);
        ASSERT_NE(font_, 0u);
        BASS_MIDI_FONT f = {font_, -1, 0};
        ASSERT_TRUE(BASS_MIDI_StreamSetFonts(0, &f, 1));  // the default fonts
    }
    static void TearDownTestSuite() {
        BASS_MIDI_StreamSetFonts(0, nullptr, 0);
        BASS_MIDI_FontFree(font_);
    }
    void TearDown() override {
        for (HSTREAM s : streams_) BASS_StreamFree(s);
    }
    HSTREAM Create(const std::vector<uint8_t>& image, DWORD flags) {
        HSTREAM s = BASS_MIDI_StreamCreateFile(TRUE, image.data(), 0, image.size(), flags | BASS_STREAM_DECODE, 0);
        EXPECT_NE(s, 0u) << BASS_ErrorGetCode();
        if (s) streams_.push_back(s);
        return s;
    }
    static inline HSOUNDFONT font_ = 0;
    std::vector<HSTREAM> streams_;
};

// 480 ticks per quarter; 120 bpm, from tick 960 at 60 bpm; volume events on channel 2.
std::vector<uint8_t> Song() {
    Track conductor;
    Tempo(conductor, 0, 500000);
    Tempo(conductor, 960, 1000000);
    End(conductor, 960);
    Track music;
    Ev(music, 0, {0xC2, 0});
    Ev(music, 0, {0xB2, 7, 100});
    Ev(music, 0, {0x92, 60, 100});
    Ev(music, 480, {0xB2, 7, 80});
    Ev(music, 480, {0x82, 60, 0});
    Ev(music, 0, {0xB2, 7, 60});
    End(music, 960);
    return Smf(1, 480, {conductor, music});
}

TEST_F(StreamTest, RefusesMalformedImagesAndLeavesOtherStreamsAlone) {
    HSTREAM good = Create(Song(), BASS_MIDI_NOCROP);
    ASSERT_TRUE(BASS_ChannelSetPosition(good, 480, BASS_POS_MIDI_TICK));
    std::vector<uint8_t> image = Song();
    std::vector<uint8_t> zero_tracks = image;
    zero_tracks[10] = zero_tracks[11] = 0;
    std::vector<uint8_t> format2 = image;
    format2[9] = 2;
    std::vector<uint8_t> bad_running = Smf(0, 96, {[] { Track t; Ev(t, 0, {60, 100}); return t; }()});
    std::vector<uint8_t> truncated(image.begin(), image.begin() + long(image.size() / 2));
    for (const auto* bad : {&zero_tracks, &format2, &bad_running, &truncated}) {
        EXPECT_EQ(BASS_MIDI_StreamCreateFile(TRUE, bad->data(), 0, bad->size(), BASS_STREAM_DECODE, 0), 0u);
        EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_FILEFORM);
    }
    EXPECT_EQ(BASS_MIDI_StreamCreateFile(TRUE, image.data(), 0, 0, BASS_STREAM_DECODE, 0), 0u);
    // No regular file under the name: refused at once (a FIFO would block the open).
    TempDir dir;
    ASSERT_EQ(mkfifo((dir.path + "fifo.mid").c_str(), 0600), 0);
    for (const std::string& path : {std::string("/nonexistent.mid"), dir.path + "fifo.mid", dir.path}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(BASS_MIDI_StreamCreateFile(FALSE, path.c_str(), 0, 0, BASS_STREAM_DECODE, 0), 0u);
        EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_FILEOPEN);
    }
    EXPECT_EQ(BASS_ChannelGetPosition(good, BASS_POS_MIDI_TICK), 480u);
    EXPECT_EQ(BASS_MIDI_StreamGetEvent(good, 2, MIDI_EVENT_VOLUME), 100u);
    float buf[256];
    EXPECT_EQ(BASS_ChannelGetData(good, buf, sizeof buf | BASS_DATA_FLOAT), sizeof buf);
    EXPECT_EQ(BASS_MIDI_StreamEvent(0xDEAD, 0, MIDI_EVENT_VOLUME, 1), FALSE);
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
}

TEST_F(StreamTest, FormatsLengthsAndPositionsInBytesAndTicks) {
    struct Case {
        DWORD flags, bytes_per_frame;
    } cases[] = {{0, 4}, {BASS_SAMPLE_FLOAT, 8}, {BASS_SAMPLE_MONO, 2}, {BASS_SAMPLE_MONO | BASS_SAMPLE_FLOAT, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        HSTREAM s = Create(Song(), c.flags | BASS_MIDI_NOCROP);
        BASS_CHANNELINFO info{};
        ASSERT_TRUE(BASS_ChannelGetInfo(s, &info));
        EXPECT_EQ(info.freq, 44100u);
        EXPECT_EQ(info.ctype, DWORD(BASS_CTYPE_STREAM_MIDI));
        EXPECT_EQ(info.chans, (c.flags & BASS_SAMPLE_MONO) ? 1u : 2u);
        // 960 ticks at 120, then 960 at 60: 1 s + 2 s.
        EXPECT_EQ(BASS_ChannelGetLength(s, BASS_POS_MIDI_TICK), 1920u);
        EXPECT_EQ(BASS_ChannelGetLength(s, BASS_POS_BYTE), 3u * 44100 * c.bytes_per_frame);
        ASSERT_TRUE(BASS_ChannelSetPosition(s, 1440, BASS_POS_MIDI_TICK));
        EXPECT_EQ(BASS_ChannelGetPosition(s, BASS_POS_BYTE), 2u * 44100 * c.bytes_per_frame);
        ASSERT_TRUE(BASS_ChannelSetPosition(s, QWORD(44100) / 2 * c.bytes_per_frame, BASS_POS_BYTE));
        EXPECT_EQ(BASS_ChannelGetPosition(s, BASS_POS_MIDI_TICK), 480u);
        std::vector<uint8_t> data(44100 * 8);
        DWORD got = BASS_ChannelGetData(s, data.data(), 44100 * c.bytes_per_frame);
        EXPECT_EQ(got, 44100u * c.bytes_per_frame);
        EXPECT_EQ(BASS_ChannelGetPosition(s, BASS_POS_MIDI_TICK), 1200u);  // 480 ticks at 120, 240 at 60
        EXPECT_FALSE(BASS_ChannelSetPosition(s, 1921, BASS_POS_MIDI_TICK));
    }
    // From a file, with an offset: the same stream.
    TempDir dir;
    std::vector<uint8_t> image = Song();
    image.insert(image.begin(), {'j', 'u', 'n', 'k'});
    std::string path = dir.path + "song.bin";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(image.data()), long(image.size()));
    HSTREAM from_file = BASS_MIDI_StreamCreateFile(FALSE, path.c_str(), 4, 0, BASS_STREAM_DECODE | BASS_MIDI_NOCROP, 0);
    ASSERT_NE(from_file, 0u);
    streams_.push_back(from_file);
    EXPECT_EQ(BASS_ChannelGetLength(from_file, BASS_POS_MIDI_TICK), 1920u);
    // Without NOCROP the stream ends at its last event (tick 960), not at the end of track.
    HSTREAM cropped = Create(Song(), 0);
    EXPECT_EQ(BASS_ChannelGetLength(cropped, BASS_POS_MIDI_TICK), 960u);
}

struct SyncLog {
    HSTREAM stream;
    std::vector<std::pair<QWORD, DWORD>> at;  // byte position, data
};

void WINAPI RecordSync(HSYNC, DWORD channel, DWORD data, void* user) {
    auto* log = static_cast<SyncLog*>(user);
    log->at.push_back({BASS_ChannelGetPosition(channel, BASS_POS_BYTE), data});
}

TEST_F(StreamTest, EventSyncFiresAtTheSampleOfItsEventWithParamAndChannel) {
    HSTREAM s = Create(Song(), BASS_MIDI_NOCROP | BASS_SAMPLE_FLOAT);
    SyncLog log{s, {}};
    ASSERT_NE(BASS_ChannelSetSync(s, BASS_SYNC_MIXTIME | BASS_SYNC_MIDI_EVENT, MIDI_EVENT_VOLUME, RecordSync, &log), 0u);
    std::vector<float> buf(2 * 4000);
    while (BASS_ChannelGetData(s, buf.data(), DWORD(buf.size() * 4) | BASS_DATA_FLOAT) == buf.size() * 4) {
    }
    ASSERT_EQ(log.at.size(), 3u);
    EXPECT_EQ(log.at[0], (std::pair<QWORD, DWORD>{0, 100u | 2u << 16}));
    EXPECT_EQ(log.at[1], (std::pair<QWORD, DWORD>{22050 * 8, 80u | 2u << 16}));
    EXPECT_EQ(log.at[2], (std::pair<QWORD, DWORD>{44100 * 8, 60u | 2u << 16}));
    // The note sounds between the first two.
    EXPECT_EQ(BASS_ChannelGetPosition(s, BASS_POS_BYTE), 3u * 44100 * 8);
}

// The engine's way: a mix-time sync on every tempo event imposes its own
// tempo (75 bpm = 800000 us) from inside the callback.
struct Transport {
    HSTREAM stream;
    DWORD tempo = 800000;
    std::vector<QWORD> tick_sync_bytes;
};

void WINAPI ImposeTempo(HSYNC, DWORD channel, DWORD, void* user) {
    BASS_MIDI_StreamEvent(channel, 0, MIDI_EVENT_TEMPO, static_cast<Transport*>(user)->tempo);
}

void WINAPI PunchSync(HSYNC, DWORD channel, DWORD, void* user) {
    static_cast<Transport*>(user)->tick_sync_bytes.push_back(BASS_ChannelGetPosition(channel, BASS_POS_BYTE));
}

TEST_F(StreamTest, ImposedTempoKeepsTicksBytesAndTickSyncsOnTheTransportTimeline) {
    HSTREAM s = Create(Song(), BASS_MIDI_NOCROP);
    Transport t{s, 800000, {}};
    ASSERT_NE(BASS_ChannelSetSync(s, BASS_SYNC_MIXTIME | BASS_SYNC_MIDI_EVENT, MIDI_EVENT_TEMPO, ImposeTempo, &t), 0u);
    const double bytes_per_tick = 800000.0 * 44100 / (480 * 1e6) * 4;  // 294 at 75 bpm, 16-bit stereo

    // Play from tick 0: the file's first tempo event is replaced at once.
    std::vector<int16_t> buf(2 * 1000);
    ASSERT_EQ(BASS_ChannelGetData(s, buf.data(), 4000), 4000u);
    EXPECT_EQ(BASS_MIDI_StreamGetEvent(s, 0, MIDI_EVENT_TEMPO), 800000u);
    // Stop (rewind), then play from bar 2 as a transport does: seek, read bytes, send tempo.
    ASSERT_TRUE(BASS_ChannelSetPosition(s, 0, BASS_POS_BYTE));
    ASSERT_TRUE(BASS_ChannelSetPosition(s, 768, BASS_POS_MIDI_TICK));
    EXPECT_EQ(BASS_ChannelGetPosition(s, BASS_POS_BYTE), QWORD(768 * bytes_per_tick));
    ASSERT_TRUE(BASS_MIDI_StreamEvent(s, 0, MIDI_EVENT_TEMPO, 800000));
    EXPECT_EQ(BASS_ChannelGetPosition(s, BASS_POS_BYTE), QWORD(768 * bytes_per_tick));
    EXPECT_EQ(BASS_ChannelGetLength(s, BASS_POS_BYTE), QWORD(1920 * bytes_per_tick));

    // A punch at tick 1500 (past the file's own change to 60 bpm at 960) and
    // a position sync at its byte fire at the same sample.
    ASSERT_NE(BASS_ChannelSetSync(s, BASS_SYNC_ONETIME | BASS_SYNC_MIDI_TICK, 1500, PunchSync, &t), 0u);
    ASSERT_NE(BASS_ChannelSetSync(s, BASS_SYNC_ONETIME | BASS_SYNC_POS, QWORD(std::ceil(1500 * bytes_per_tick / 4)) * 4,
                                  PunchSync, &t),
              0u);
    std::vector<int16_t> big(2 * 44100);
    while (BASS_ChannelGetData(s, big.data(), DWORD(big.size() * 2)) > 0 && t.tick_sync_bytes.size() < 2) {
    }
    ASSERT_EQ(t.tick_sync_bytes.size(), 2u);
    EXPECT_EQ(t.tick_sync_bytes[0], t.tick_sync_bytes[1]);
    EXPECT_EQ(t.tick_sync_bytes[0], QWORD(std::ceil(1500 * bytes_per_tick / 4)) * 4);
}

TEST_F(StreamTest, FirstPlayFromTheMiddleMovesToTheImposedTimelineWhenTheTempoArrives) {
    HSTREAM s = Create(Song(), BASS_MIDI_NOCROP);
    ASSERT_TRUE(BASS_ChannelSetPosition(s, 768, BASS_POS_MIDI_TICK));
    EXPECT_EQ(BASS_ChannelGetPosition(s, BASS_POS_BYTE), QWORD(768) * 4 * 44100 / 960);  // the file's 120 bpm
    ASSERT_TRUE(BASS_MIDI_StreamEvent(s, 0, MIDI_EVENT_TEMPO, 800000));
    EXPECT_EQ(BASS_ChannelGetPosition(s, BASS_POS_BYTE), QWORD(768 * 294));
    EXPECT_EQ(BASS_ChannelGetPosition(s, BASS_POS_MIDI_TICK), 768u);

    // A faster imposed tempo moves the position back; a position sync between
    // the new place and the file's place still fires, at its byte.
    HSTREAM fast = Create(Song(), BASS_MIDI_NOCROP);
    ASSERT_TRUE(BASS_ChannelSetPosition(fast, 768, BASS_POS_MIDI_TICK));
    ASSERT_TRUE(BASS_MIDI_StreamEvent(fast, 2, MIDI_EVENT_PROGRAM, 40));  // sent between seek and tempo: it stays
    ASSERT_TRUE(BASS_MIDI_StreamEvent(fast, 0, MIDI_EVENT_TEMPO, 250000));
    EXPECT_EQ(BASS_MIDI_StreamGetEvent(fast, 2, MIDI_EVENT_PROGRAM), 40u);
    EXPECT_EQ(BASS_ChannelGetPosition(fast, BASS_POS_BYTE), QWORD(17640) * 4);
    SyncLog log{fast, {}};
    ASSERT_NE(BASS_ChannelSetSync(fast, BASS_SYNC_ONETIME | BASS_SYNC_POS, 20000 * 4, RecordSync, &log), 0u);
    std::vector<int16_t> buf(2 * 8192);
    BASS_ChannelGetData(fast, buf.data(), DWORD(buf.size() * 2));
    ASSERT_EQ(log.at.size(), 1u);
    EXPECT_EQ(log.at[0].first, 20000u * 4);
}

// Where a stream's end, a position sync on its last frame and its last
// note-off land, against the figures read from it.
struct EndLog {
    std::vector<QWORD> end, last_frame, note_off;
};

void WINAPI LogEnd(HSYNC, DWORD channel, DWORD, void* user) {
    static_cast<EndLog*>(user)->end.push_back(BASS_ChannelGetPosition(channel, BASS_POS_BYTE));
}
void WINAPI LogLastFrame(HSYNC, DWORD channel, DWORD, void* user) {
    static_cast<EndLog*>(user)->last_frame.push_back(BASS_ChannelGetPosition(channel, BASS_POS_BYTE));
}
void WINAPI LogNoteOff(HSYNC, DWORD channel, DWORD data, void* user) {
    if ((data >> 8 & 0xFF) == 0) static_cast<EndLog*>(user)->note_off.push_back(BASS_ChannelGetPosition(channel, BASS_POS_BYTE));
}

TEST_F(StreamTest, LengthBeforeAndAfterATempoEventIsWhereTheStreamEnds) {
    // The worked example of the header: 1920 ticks, 120 bpm then 60 bpm from
    // tick 960 (the last note-off), 16-bit stereo.
    enum When { kNone, kAfterSeek, kWhilePlaying, kInRender };
    struct Case {
        const char* name;
        When when;
        int64_t seek_tick;  // -1: none
        DWORD tempo;
        bool rewind_after;  // a seek to byte 0 once the tempo is in
        QWORD bytes;        // BASS_ChannelGetLength after the event
    } cases[] = {
        {"the file's map", kNone, -1, 0, false, 529200},
        {"75 bpm straight after creation", kAfterSeek, -1, 800000, false, 564480},
        {"75 bpm straight after a seek to tick 768", kAfterSeek, 768, 800000, false, 564480},
        {"75 bpm at tick 480 while playing", kWhilePlaying, -1, 800000, false, 511560},
        {"75 bpm while playing, then a rewind", kWhilePlaying, -1, 800000, true, 564480},
        {"75 bpm from a sync at the first sample", kInRender, 0, 800000, false, 564480},
        // The file's 120 bpm up to tick 960 (frame 44100), then 960 ticks at 240 bpm.
        {"240 bpm from a sync at the seek tick 960", kInRender, 960, 250000, false, 264600},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HSTREAM s = Create(Song(), BASS_MIDI_NOCROP);
        EXPECT_EQ(BASS_ChannelGetLength(s, BASS_POS_MIDI_TICK), 1920u);
        EXPECT_EQ(BASS_ChannelGetLength(s, BASS_POS_BYTE), 529200u) << "before any tempo event";
        Transport t{s, c.tempo, {}};
        if (c.when == kInRender) {
            ASSERT_NE(BASS_ChannelSetSync(s, BASS_SYNC_MIXTIME | BASS_SYNC_MIDI_EVENT, MIDI_EVENT_TEMPO, ImposeTempo, &t), 0u);
        }
        if (c.seek_tick >= 0) {
            ASSERT_TRUE(BASS_ChannelSetPosition(s, QWORD(c.seek_tick), BASS_POS_MIDI_TICK));
        }
        std::vector<int16_t> buf(2 * 22050);
        if (c.when == kWhilePlaying) {
            ASSERT_EQ(BASS_ChannelGetData(s, buf.data(), 22050 * 4), 22050u * 4);
        }
        if (c.when == kAfterSeek || c.when == kWhilePlaying) {
            ASSERT_TRUE(BASS_MIDI_StreamEvent(s, 0, MIDI_EVENT_TEMPO, c.tempo));
        }
        if (c.when == kInRender) {
            ASSERT_EQ(BASS_ChannelGetData(s, buf.data(), 400), 400u);
        }
        if (c.rewind_after) {
            ASSERT_TRUE(BASS_ChannelSetPosition(s, 0, BASS_POS_BYTE));
        }

        const QWORD length = BASS_ChannelGetLength(s, BASS_POS_BYTE);
        EXPECT_EQ(length, c.bytes);
        EXPECT_EQ(BASS_ChannelGetLength(s, BASS_POS_MIDI_TICK), 1920u);
        // The last note-off's record, read now, is where it sounds.
        BASS_MIDI_EVENT notes[2];
        ASSERT_EQ(BASS_MIDI_StreamGetEvents(s, 1, MIDI_EVENT_NOTE, notes), 2u);
        const bool note_off_ahead = BASS_ChannelGetPosition(s, BASS_POS_MIDI_TICK) <= notes[1].tick;

        EndLog log;
        ASSERT_NE(BASS_ChannelSetSync(s, BASS_SYNC_END, 0, LogEnd, &log), 0u);
        ASSERT_NE(BASS_ChannelSetSync(s, BASS_SYNC_POS, length - 4, LogLastFrame, &log), 0u);
        ASSERT_NE(BASS_ChannelSetSync(s, BASS_SYNC_MIDI_EVENT, MIDI_EVENT_NOTE, LogNoteOff, &log), 0u);
        while (BASS_ChannelGetData(s, buf.data(), DWORD(buf.size() * 2)) == buf.size() * 2) {
        }
        ASSERT_EQ(log.end.size(), 1u);
        EXPECT_EQ(log.end[0], length) << "the stream ends where its length said";
        ASSERT_EQ(log.last_frame.size(), 1u) << "a sync on the last frame fires";
        EXPECT_EQ(log.last_frame[0], length - 4);
        if (note_off_ahead) {
            ASSERT_EQ(log.note_off.size(), 1u);
            EXPECT_EQ(log.note_off[0], notes[1].pos);
        }
        EXPECT_EQ(BASS_ChannelGetPosition(s, BASS_POS_MIDI_TICK), 1920u);
        EXPECT_EQ(BASS_ChannelGetLength(s, BASS_POS_BYTE), length);
    }
}

// A tempo imposed while playing leaves a length made of the played past and
// the rest at the new tempo, but a seek starts a time line uniform at that
// tempo: a byte seek is valid or not by the length the stream has once it is
// positioned, and a refused seek leaves the stream as it was.  The song of
// the length table: 120 bpm to tick 960, then 60 bpm, 1920 ticks.
TEST_F(StreamTest, ByteSeekAfterATempoImposedWhilePlayingCountsTheLengthAfterTheSeek) {
    struct Case {
        const char* name;
        DWORD tempo;       // imposed at tick 480 (frame 22050) while playing
        QWORD before;      // the length in bytes then
        QWORD after;       // the length once a seek has started the uniform time line
        QWORD seek;        // a byte seek between the two
        bool accepted;
        QWORD tick;        // where an accepted seek lands
    } cases[] = {
        // 75 bpm: 73.5 frames a tick from the seek on; frame 135000 is tick 1836.
        {"slower: past the old length, within the new", 800000, 511560, 564480, 540000, true, 1836},
        // 240 bpm: 22.96875 frames a tick, the whole song 44100 frames.
        {"faster: within the old length, past the new", 250000, 220500, 176400, 200000, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HSTREAM s = Create(Song(), BASS_MIDI_NOCROP);
        std::vector<int16_t> buf(2 * 22050);
        ASSERT_EQ(BASS_ChannelGetData(s, buf.data(), 22050 * 4), 22050u * 4);
        ASSERT_TRUE(BASS_MIDI_StreamEvent(s, 0, MIDI_EVENT_TEMPO, c.tempo));
        ASSERT_EQ(BASS_ChannelGetLength(s, BASS_POS_BYTE), c.before);
        const QWORD tick = BASS_ChannelGetPosition(s, BASS_POS_MIDI_TICK);
        EXPECT_EQ(tick, 480u);
        EXPECT_EQ(BASS_ChannelSetPosition(s, c.seek, BASS_POS_BYTE), c.accepted ? TRUE : FALSE);
        if (c.accepted) {
            EXPECT_EQ(BASS_ChannelGetPosition(s, BASS_POS_BYTE), c.seek);
            EXPECT_EQ(BASS_ChannelGetPosition(s, BASS_POS_MIDI_TICK), c.tick);
            EXPECT_EQ(BASS_ChannelGetLength(s, BASS_POS_BYTE), c.after);
            // It plays on from there to the new length's end.
            QWORD played = c.seek;
            DWORD got;
            while ((got = BASS_ChannelGetData(s, buf.data(), DWORD(buf.size() * 2))) != DWORD(-1) && got > 0) played += got;
            EXPECT_EQ(played, c.after);
        } else {
            EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_POSITION);
            EXPECT_EQ(BASS_ChannelGetPosition(s, BASS_POS_BYTE), 22050u * 4);
            EXPECT_EQ(BASS_ChannelGetPosition(s, BASS_POS_MIDI_TICK), tick) << "the refused seek moved the stream";
            EXPECT_EQ(BASS_ChannelGetLength(s, BASS_POS_BYTE), c.before) << "the refused seek changed the length";
        }
        // The new length itself is a valid target; a byte past it is not.
        EXPECT_FALSE(BASS_ChannelSetPosition(s, c.after + 4, BASS_POS_BYTE));
        EXPECT_TRUE(BASS_ChannelSetPosition(s, c.after, BASS_POS_BYTE));
        EXPECT_EQ(BASS_ChannelGetLength(s, BASS_POS_BYTE), c.after);
    }
}

void WINAPI FreeOwnStream(HSYNC, DWORD channel, DWORD, void*) { BASS_StreamFree(channel); }

TEST_F(StreamTest, CallbackMayFreeItsStreamAndLoopingRestartsAtTickZero) {
    std::vector<uint8_t> image = Song();
    HSTREAM s = BASS_MIDI_StreamCreateFile(TRUE, image.data(), 0, image.size(), BASS_STREAM_DECODE | BASS_MIDI_NOCROP, 0);
    ASSERT_NE(s, 0u);
    ASSERT_NE(BASS_ChannelSetSync(s, BASS_SYNC_MIXTIME | BASS_SYNC_MIDI_EVENT, MIDI_EVENT_VOLUME, FreeOwnStream, nullptr), 0u);
    std::vector<int16_t> buf(2 * 1000);
    BASS_ChannelGetData(s, buf.data(), 4000);
    EXPECT_EQ(BASS_MIDI_StreamGetEvent(s, 0, MIDI_EVENT_VOLUME), DWORD(-1));
    EXPECT_EQ(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);

    HSTREAM loop = Create(image, BASS_MIDI_NOCROP | BASS_SAMPLE_LOOP);
    std::vector<int16_t> big(2 * 44100 * 4);
    EXPECT_EQ(BASS_ChannelGetData(loop, big.data(), DWORD(big.size() * 2)), big.size() * 2);  // 4 s of a 3 s song
    EXPECT_EQ(BASS_ChannelGetPosition(loop, BASS_POS_BYTE), QWORD(44100) * 4);
    EXPECT_EQ(BASS_ChannelGetPosition(loop, BASS_POS_MIDI_TICK), 960u);
}

TEST_F(StreamTest, DecayEndRendersTheReleasePastTheLastEvent) {
    Track t;
    Ev(t, 0, {0xC0, 48});  // strings: a long release
    Ev(t, 0, {0x90, 60, 120});
    Ev(t, 480, {0x80, 60, 0});
    End(t, 0);
    std::vector<uint8_t> image = Smf(0, 480, {t});
    HSTREAM plain = Create(image, 0);
    HSTREAM decay = Create(image, BASS_MIDI_DECAYEND);
    EXPECT_EQ(BASS_ChannelGetLength(decay, BASS_POS_BYTE), QWORD(22050) * 4);
    auto total = [](HSTREAM s) {
        std::vector<int16_t> buf(2 * 4096);
        QWORD bytes = 0;
        DWORD got;
        while ((got = BASS_ChannelGetData(s, buf.data(), DWORD(buf.size() * 2))) != DWORD(-1) && got) bytes += got;
        return bytes;
    };
    EXPECT_EQ(total(plain), QWORD(22050) * 4);
    QWORD with_tail = total(decay);
    EXPECT_GT(with_tail, QWORD(22050) * 4 + 4000);
    EXPECT_LE(with_tail, QWORD(22050 + 441000 + 1024) * 4);
}

TEST_F(StreamTest, LiveSynthStreamTakesEventsAndRawBytes) {
    HSTREAM live = BASS_MIDI_StreamCreate(16, BASS_STREAM_DECODE | BASS_MIDI_NOFX | BASS_SAMPLE_MONO, 0);
    ASSERT_NE(live, 0u);
    streams_.push_back(live);
    EXPECT_EQ(BASS_MIDI_StreamCreate(0, BASS_STREAM_DECODE, 0), 0u);
    const BYTE raw[] = {0xC0, 73, 0x90, 69, 100};
    EXPECT_EQ(BASS_MIDI_StreamEvents(live, BASS_MIDI_EVENTS_RAW | BASS_MIDI_EVENTS_SYNC, raw, sizeof raw), 2u);
    EXPECT_EQ(BASS_MIDI_StreamGetEvent(live, 0, MIDI_EVENT_PROGRAM), 73u);
    BASS_MIDI_EVENT ev[] = {{MIDI_EVENT_VOLUME, 90, 3, 0, 0}, {MIDI_EVENT_PAN, 20, 3, 0, 0}};
    EXPECT_EQ(BASS_MIDI_StreamEvents(live, BASS_MIDI_EVENTS_STRUCT, ev, 2), 2u);
    EXPECT_EQ(BASS_MIDI_StreamGetEvent(live, 3, MIDI_EVENT_PAN), 20u);
    std::vector<int16_t> out(22050);
    ASSERT_EQ(BASS_ChannelGetData(live, out.data(), 44100), 44100u);
    int peak = 0;
    for (int16_t v : out) peak = std::max(peak, std::abs(int(v)));
    EXPECT_GT(peak, 300);
    EXPECT_EQ(BASS_ChannelGetLength(live, BASS_POS_MIDI_TICK), QWORD(-1));
}

void WINAPI CountSync(HSYNC, DWORD channel, DWORD, void* user) {
    BASS_ChannelGetPosition(channel, BASS_POS_BYTE);
    static_cast<std::atomic<int>*>(user)->fetch_add(1);
}

TEST_F(StreamTest, InputThreadEventsWithSyncsWhileAnotherThreadRenders) {
    // The MIDI-input path: raw events with their syncs from one thread, the
    // synth rendered on another, a host thread seeking a file stream: no
    // lock is taken in an order that can deadlock, and nothing is lost.
    HSTREAM live = BASS_MIDI_StreamCreate(16, BASS_STREAM_DECODE | BASS_MIDI_NOFX, 0);
    ASSERT_NE(live, 0u);
    streams_.push_back(live);
    HSTREAM song = Create(Song(), BASS_MIDI_NOCROP | BASS_SAMPLE_LOOP);
    std::atomic<int> fired{0};
    ASSERT_NE(BASS_ChannelSetSync(live, BASS_SYNC_MIXTIME | BASS_SYNC_MIDI_EVENT, MIDI_EVENT_NOTE, CountSync, &fired), 0u);
    std::atomic<bool> stop{false};
    auto render = std::async(std::launch::async, [&] {
        std::vector<float> buf(2 * 256);
        while (!stop) {
            BASS_ChannelGetData(live, buf.data(), DWORD(buf.size() * 4) | BASS_DATA_FLOAT);
            BASS_ChannelGetData(song, buf.data(), DWORD(buf.size() * 4) | BASS_DATA_FLOAT);
        }
    });
    auto input = std::async(std::launch::async, [&] {
        for (int i = 0; i < 2000; ++i) {
            const BYTE on[] = {0x90, BYTE(40 + i % 40), 100, 0x80, BYTE(40 + i % 40), 0};
            BASS_MIDI_StreamEvents(live, BASS_MIDI_EVENTS_RAW | BASS_MIDI_EVENTS_SYNC, on, sizeof on);
        }
    });
    for (int i = 0; i < 200; ++i) {
        BASS_ChannelSetPosition(song, QWORD(i * 7 % 1900), BASS_POS_MIDI_TICK);
        BASS_MIDI_StreamEvent(song, 2, MIDI_EVENT_VOLUME, DWORD(i % 128));
        BASS_MIDI_StreamGetEvent(song, 2, MIDI_EVENT_PROGRAM);
    }
    ASSERT_EQ(input.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "input thread stuck";
    stop = true;
    ASSERT_EQ(render.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "render thread stuck";
    EXPECT_EQ(fired.load(), 4000);
}

struct PairCheck {
    std::atomic<int> checked{0}, torn{0};
};

// On every note of the file, inside the render: channels 4 and 5 always
// have the volume of the same event list.
void WINAPI CheckPairSync(HSYNC, DWORD channel, DWORD, void* user) {
    auto* check = static_cast<PairCheck*>(user);
    if (BASS_MIDI_StreamGetEvent(channel, 4, MIDI_EVENT_VOLUME) != BASS_MIDI_StreamGetEvent(channel, 5, MIDI_EVENT_VOLUME))
        check->torn.fetch_add(1);
    check->checked.fetch_add(1);
}

// Four quarters (480 ticks each) of notes on channel 0, one every 40 ticks.
std::vector<uint8_t> DenseSong() {
    Track t;
    for (int i = 0; i < 48; ++i) {
        Ev(t, 0, {0x90, uint8_t(48 + i % 24), 90});
        Ev(t, 40, {0x80, uint8_t(48 + i % 24), 0});
    }
    End(t, 0);
    return Smf(0, 480, {t});
}

TEST_F(StreamTest, HostChangesTempoPositionEventsAndFontsWhileAnotherThreadRenders) {
    // A host thread imposes tempos with a volume pair in one event list and
    // seeks; a second host thread changes the stream's fonts, and loads and
    // frees a font of its own the stream plays from; a third renders.  Every
    // list takes effect whole between two samples (the render never sees
    // half of one), and no render touches a font after it left the synth
    // (the sanitizer builds see any use after free or race).
    TempDir dir;
    const std::string copy = dir.path + "copy.sf2";
    {
        std::ifstream in(kFont, std::ios::binary);
        std::ofstream out(copy, std::ios::binary);
        out << in.rdbuf();
    }
    HSTREAM s = Create(DenseSong(), BASS_SAMPLE_LOOP | BASS_SAMPLE_FLOAT | BASS_MIDI_NOFX);
    PairCheck check;
    ASSERT_NE(BASS_ChannelSetSync(s, BASS_SYNC_MIXTIME | BASS_SYNC_MIDI_EVENT, MIDI_EVENT_NOTE, CheckPairSync, &check), 0u);
    auto list = [&](DWORD v) {
        const BASS_MIDI_EVENT events[] = {{MIDI_EVENT_TEMPO, 300000 + v * 3000, 0, 0, 0},
                                          {MIDI_EVENT_VOLUME, v, 4, 0, 0},
                                          {MIDI_EVENT_VOLUME, v, 5, 0, 0}};
        return BASS_MIDI_StreamEvents(s, BASS_MIDI_EVENTS_STRUCT, events, 3);
    };
    std::atomic<bool> stop{false};
    std::atomic<long> frames{0};
    auto render = std::async(std::launch::async, [&] {
        std::vector<float> buf(2 * 512);
        while (!stop) {
            DWORD got = BASS_ChannelGetData(s, buf.data(), DWORD(buf.size() * 4) | BASS_DATA_FLOAT);
            if (got != DWORD(-1)) frames += long(got / 8);
        }
    });
    auto fonts = std::async(std::launch::async, [&] {
        const BASS_MIDI_FONT shared = {font_, -1, 0};
        // A font of its own (another file): its last handle goes while the stream plays it.
        HSOUNDFONT own = BASS_MIDI_FontInit(copy.c_str(), 0);
        if (!own) return false;
        const BASS_MIDI_FONT mine = {own, -1, 0};
        for (int i = 0; i < 30; ++i) {
            if (!BASS_MIDI_StreamSetFonts(s, i % 3 ? &mine : &shared, 1)) return false;
            BASS_MIDI_StreamEvent(s, 4, MIDI_EVENT_PROGRAM, DWORD(i % 8));
            const long at = frames;
            while (frames < at + 512) std::this_thread::yield();
            if (i == 20) BASS_MIDI_StreamSetFonts(s, nullptr, 0);  // none: silence, then fonts again
        }
        return BASS_MIDI_FontFree(own) && BASS_MIDI_StreamSetFonts(s, &shared, 1);
    });
    for (DWORD i = 0; i < 300; ++i) {
        list(i % 128);
        if (i % 8 == 0) BASS_ChannelSetPosition(s, QWORD(i * 37 % 1900), BASS_POS_MIDI_TICK);
        if (i % 16 == 4) BASS_ChannelSetPosition(s, QWORD(i * 997 % 80000) * 8, BASS_POS_BYTE);
        const long at = frames;
        while (frames < at + 256) std::this_thread::yield();
    }
    const bool fonts_done = fonts.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    // A loop's restart is a seek, which chases the file's state and so puts
    // every channel's volume back to the default: the render, still running
    // when the last list comes, stops looping first, so that what stays is
    // that list whenever the render reaches the song's end.
    BASS_ChannelFlags(s, 0, BASS_SAMPLE_LOOP);
    list(77);
    stop = true;
    ASSERT_TRUE(fonts_done) << "font thread stuck";
    EXPECT_TRUE(fonts.get());
    ASSERT_EQ(render.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "render thread stuck";
    EXPECT_GT(check.checked.load(), 20);
    EXPECT_EQ(check.torn.load(), 0) << "of " << check.checked.load() << " notes";
    EXPECT_EQ(BASS_MIDI_StreamGetEvent(s, 0, MIDI_EVENT_TEMPO), 300000u + 77 * 3000);
    EXPECT_EQ(BASS_MIDI_StreamGetEvent(s, 5, MIDI_EVENT_VOLUME), 77u);
}

}  // namespace

// Eight channels of two-note chords with chorus and a program each, drums on
// channel 10, a pitch bend and a controller sent from an event sync: the
// render on four and on eight threads gives the samples of the one on one
// thread (within -90 dBFS), in stereo and mono, with and without effects, and
// rings out as long; a stream played before it gets a fresh synth for it.
// Eight threads are more than a test machine has free cores: without the
// priming round a late mixer thread lost a round of voices (-15 to -40 dB) in
// most such renders.
TEST_F(StreamTest, RenderOnSeveralThreadsGivesTheSamplesOfOne) {
    Track t;
    for (uint8_t ch = 0; ch < 8; ++ch) {
        const uint8_t c = ch == 7 ? 9 : ch;
        Ev(t, 0, {uint8_t(0xC0 | c), uint8_t(ch * 9)});
        Ev(t, 0, {uint8_t(0xB0 | c), 93, 60});
    }
    auto key = [](uint8_t ch, int beat) { return uint8_t(ch == 7 ? 36 + beat % 3 * 2 : 48 + ch * 3 + beat); };
    auto chan = [](uint8_t ch) { return uint8_t(ch == 7 ? 9 : ch); };
    // Chords of a beat each: voices stay well under the polyphony.
    for (int beat = 0; beat <= 8; ++beat) {
        for (uint8_t ch = 0; ch < 8 && beat > 0; ++ch) {
            Ev(t, ch == 0 ? 240 : 0, {uint8_t(0x80 | chan(ch)), key(ch, beat - 1), 0});
            Ev(t, 0, {uint8_t(0x80 | chan(ch)), uint8_t(key(ch, beat - 1) + 4), 0});
        }
        for (uint8_t ch = 0; ch < 8 && beat < 8; ++ch) {
            Ev(t, 0, {uint8_t(0x90 | chan(ch)), key(ch, beat), 100});
            Ev(t, 0, {uint8_t(0x90 | chan(ch)), uint8_t(key(ch, beat) + 4), 90});
            if (ch == 3) Ev(t, 0, {uint8_t(0xE0 | chan(ch)), 0, uint8_t(64 + beat * 4)});
        }
    }
    End(t, 0);
    const std::vector<uint8_t> image = Smf(0, 480, {t});
    auto render = [&](DWORD flags, int jobs) {
        HSTREAM s = Create(image, flags | BASS_SAMPLE_FLOAT);
        if (jobs > 1) {  // played for a second first, as a song is before its export
            std::vector<float> played(44100 * 2);
            BASS_ChannelGetData(s, played.data(), DWORD(played.size() * 4) | BASS_DATA_FLOAT);
        }
        EXPECT_TRUE(BASS_ChannelSetAttribute(s, BASS_ATTRIB_MIDI_JOBS, float(jobs))) << BASS_ErrorGetCode();
        EXPECT_TRUE(BASS_ChannelSetAttribute(s, BASS_ATTRIB_MIDI_DECAYEND, 1));
        EXPECT_TRUE(BASS_ChannelSetPosition(s, 0, BASS_POS_MIDI_TICK));
        // A mix-time sync that changes a channel from inside the render.
        BASS_ChannelSetSync(s, BASS_SYNC_MIDI_EVENT | BASS_SYNC_MIXTIME, MIDI_EVENT_PITCH,
                            [](HSYNC, DWORD handle, DWORD, void*) { BASS_MIDI_StreamEvent(handle, 2, MIDI_EVENT_VOLUME, 70); },
                            nullptr);
        std::vector<float> all, block(3000);
        DWORD got;
        while ((got = BASS_ChannelGetData(s, block.data(), DWORD(block.size() * 4) | BASS_DATA_FLOAT)) != DWORD(-1) && got)
            all.insert(all.end(), block.begin(), block.begin() + got / 4);
        return all;
    };
    const float bound = std::pow(10.0f, -90.0f / 20);
    for (DWORD flags : {DWORD(BASS_MIDI_NOFX), DWORD(0), DWORD(BASS_SAMPLE_MONO)}) {
        SCOPED_TRACE(flags);
        const std::vector<float> one = render(flags, 1);
        const size_t second = 44100 * (flags & BASS_SAMPLE_MONO ? 1 : 2);
        ASSERT_GT(one.size(), 2 * second) << "rings out past the last event";
        for (int jobs : {4, 8}) {
            SCOPED_TRACE(jobs);
            const std::vector<float> many = render(flags, jobs);
            ASSERT_EQ(many.size(), one.size()) << "rings out as long";
            float worst = 0;
            size_t at = 0;
            for (size_t i = 0; i < one.size(); ++i) {
                const float d = std::fabs(many[i] - one[i]);
                if (d > worst) worst = d, at = i;
            }
            EXPECT_LE(worst, bound) << 20 * std::log10(worst) << " dBFS at sample " << at;
        }
    }
    // Read in pieces of any size, the render gives the same samples: every
    // event lands on its sample however the calls fall.  Odd small pieces on
    // one thread against the core's largest read (one synth call from event
    // to event) on four.
    auto pieces = [&](size_t frames, int jobs) {
        HSTREAM s = Create(image, BASS_SAMPLE_FLOAT);
        EXPECT_TRUE(BASS_ChannelSetAttribute(s, BASS_ATTRIB_MIDI_JOBS, float(jobs)));
        EXPECT_TRUE(BASS_ChannelSetPosition(s, 0, BASS_POS_MIDI_TICK));
        std::vector<float> all, block(frames * 2);
        DWORD got;
        while ((got = BASS_ChannelGetData(s, block.data(), DWORD(block.size() * 4) | BASS_DATA_FLOAT)) != DWORD(-1) && got)
            all.insert(all.end(), block.begin(), block.begin() + got / 4);
        return all;
    };
    const std::vector<float> small = pieces(333, 1), large = pieces(20000, 4);
    ASSERT_GT(small.size(), size_t(44100 * 2));
    ASSERT_EQ(small.size(), large.size());
    float worst = 0;
    for (size_t i = 0; i < small.size(); ++i) worst = std::max(worst, std::fabs(small[i] - large[i]));
    EXPECT_LE(worst, bound) << 20 * std::log10(worst) << " dBFS";
    // A live stream renders in real time on one synthesizer.
    HSTREAM live = BASS_MIDI_StreamCreate(16, BASS_STREAM_DECODE, 0);
    ASSERT_NE(live, 0u);
    streams_.push_back(live);
    EXPECT_FALSE(BASS_ChannelSetAttribute(live, BASS_ATTRIB_MIDI_JOBS, 2));
    EXPECT_TRUE(BASS_ChannelSetAttribute(live, BASS_ATTRIB_MIDI_JOBS, 1));
}
