// The standard-MIDI-file reader: what a good file gives, and every kind of
// malformed image it must refuse.
#include <gtest/gtest.h>

#include <string>

#include "smf.h"
#include "smf_fixture.h"

using namespace tessil;
using namespace fixture;

namespace {

// Feeds in-memory images to ReadSmf and compares the resulting SmfSong, or the error code, with
// values worked out by hand. GoodSong supplies a two-track image whose music events are checked
// one by one before both tracks are merged into playing order. The refusal table alters or cuts a
// small valid image and adds others built from raw track bytes, so that a case points at one kind
// of damage. The tests share no state, since each builds its own images and songs.
std::vector<uint8_t> GoodSong() {
    Track conductor;
    Tempo(conductor, 0, 600000);
    Ev(conductor, 0, {0xFF, 0x58, 0x04, 0x03, 0x02, 0x18, 0x08});
    Ev(conductor, 96, {0xFF, 0x06, 0x05, 'V', 'e', 'r', 's', 'e'});
    Tempo(conductor, 96, 400000);
    End(conductor, 0);
    Track music;
    Ev(music, 0, {0xC3, 0x05});
    Ev(music, 0, {0x93, 0x3C, 0x64});
    Ev(music, 0, {0x3E, 0x50});                    // running status
    Ev(music, 10, {0xF0, 0x03, 0x7E, 0x7F, 0xF7});  // sysex keeps running status
    // Still running status 0x93 from before the sysex, now at tick 10 + 86 = 96. The velocity is
    // 0, and the test expects the event to stay a 0x93 rather than become a 0x83.
    Ev(music, 86, {0x3C, 0x00});
    Ev(music, 0, {0x83, 0x3E, 0x40});
    Ev(music, 0, {0xE3, 0x00, 0x50});
    End(music, 192);
    std::vector<uint8_t> image = Smf(1, 96, {conductor});
    // An unknown chunk between the tracks is skipped.
    image.insert(image.end(), {'X', 'Y', 'Z', 'W', 0, 0, 0, 3, 1, 2, 3});
    std::vector<uint8_t> second = Smf(1, 96, {music});
    // Drops the second image's 14-byte header so that only its track chunk is appended.
    image.insert(image.end(), second.begin() + 14, second.end());
    // Low byte of the header's track count, which Smf wrote as 1 because it was given the
    // conductor alone.
    image[11] = 2;  // two tracks
    return image;
}

TEST(SmfReader, ReadsTracksEventsMetaAndSysex) {
    std::vector<uint8_t> image = GoodSong();
    SmfSong song;
    ASSERT_EQ(ReadSmf(image.data(), image.size(), &song), SmfError::None);
    EXPECT_EQ(song.format, 1);
    EXPECT_EQ(song.division, 96);
    ASSERT_EQ(song.tracks.size(), 2u);
    // The music track's end of track is the latest, at 10 + 86 + 192 = 288. The last event other
    // than an end of track is the conductor's second tempo, at 96 + 96 = 192.
    EXPECT_EQ(song.end_tick, 288u);
    EXPECT_EQ(song.last_event_tick, 192u);

    const auto& c = song.tracks[0];
    ASSERT_EQ(c.size(), 5u);
    EXPECT_EQ(c[0].value, 600000u);
    EXPECT_EQ(c[2].a, kMetaMarker);
    // Offsets index the song's own image, and the text has no terminating zero, so the length must
    // go with it.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(song.image.data()) + c[2].data_offset, c[2].data_length), "Verse");
    EXPECT_EQ(c[3].tick, 192u);
    EXPECT_EQ(c[3].value, 400000u);

    const auto& m = song.tracks[1];
    ASSERT_EQ(m.size(), 8u);
    struct Want {
        uint32_t tick;
        uint8_t status, a, b;
    } want[] = {{0, 0xC3, 5, 0}, {0, 0x93, 0x3C, 0x64}, {0, 0x93, 0x3E, 0x50}, {10, kSmfSysex, 0, 0},
                {96, 0x93, 0x3C, 0}, {96, 0x83, 0x3E, 0x40}, {96, 0xE3, 0, 0x50}, {288, kSmfMeta, kMetaEndOfTrack, 0}};
    for (size_t i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(m[i].tick, want[i].tick);
        EXPECT_EQ(m[i].status, want[i].status);
        // A sysex carries its content through data_offset and data_length, checked after the loop,
        // so a and b are not compared for it.
        if (want[i].status != kSmfSysex) {
            EXPECT_EQ(m[i].a, want[i].a);
            EXPECT_EQ(m[i].b, want[i].b);
        }
    }
    // The length counts the closing 0xF7 but not the leading 0xF0 or the length byte.
    EXPECT_EQ(m[3].data_length, 3u);
    EXPECT_EQ(song.image[m[3].data_offset], 0x7E);

    // Playing order: by tick, the lower track first within a tick.
    std::vector<SmfEvent> merged = MergeTracks(song);
    // Both end-of-track events are kept: 5 from the conductor and 8 from the music.
    ASSERT_EQ(merged.size(), 13u);
    for (size_t i = 1; i < merged.size(); ++i) {
        EXPECT_TRUE(merged[i - 1].tick < merged[i].tick ||
                    (merged[i - 1].tick == merged[i].tick && merged[i - 1].track <= merged[i].track));
    }
}

TEST(SmfReader, FormatZeroWithoutEndOfTrackEndsAtItsLastEvent) {
    Track t;
    Ev(t, 0, {0x90, 60, 100});
    Ev(t, 500, {0x80, 60, 0});
    std::vector<uint8_t> image = Smf(0, 480, {t});
    SmfSong song;
    ASSERT_EQ(ReadSmf(image.data(), image.size(), &song), SmfError::None);
    EXPECT_EQ(song.end_tick, 500u);
}

// The header count is separate from the real one so that the two can disagree. It must fit 16
// bits: for 100,000 tracks the caller passes 100000 & 0xFFFF = 34464.
std::vector<uint8_t> ManyEmptyTracks(int count, int header_count) {
    Track t;
    End(t, 0);
    return Smf(1, 96, std::vector<Track>(size_t(count), t), header_count);
}

TEST(SmfReader, RefusesMalformedImages) {
    // Takes raw track bytes, delta times included, and lets Smf write a matching chunk length, so
    // the damage lies inside the track and not in its framing.
    auto one = [](std::initializer_list<uint8_t> bytes) {
        Track t;
        t.data = bytes;
        return Smf(0, 96, {t});
    };
    // These 12 track bytes follow a 14-byte file header and an 8-byte chunk header, 34 bytes in
    // all. The fixed indexes and cut points below rely on that layout.
    std::vector<uint8_t> good = one({0x00, 0x90, 60, 100, 0x60, 0x80, 60, 0, 0x00, 0xFF, 0x2F, 0x00});
    std::vector<uint8_t> past_end = good;
    // Raises the length from 12 to 16 while only 12 bytes remain.
    past_end[21] += 4;  // the track's length byte now runs past the image
    std::vector<uint8_t> smpte = good;
    // A set high bit in the division marks SMPTE timing: 0xE7 is -25 as a signed byte, for 25
    // frames a second, and 0x28 gives 40 ticks a frame.
    smpte[12] = 0xE7, smpte[13] = 0x28;
    std::vector<uint8_t> zero_division = good;
    zero_division[12] = zero_division[13] = 0;
    std::vector<uint8_t> format2 = good;
    format2[9] = 2;

    // The cuts of good stop at chosen places: 12 bytes lose the division, 18 end after the MTrk
    // tag before its length, and 26 leave 4 of the 12 track bytes.
    struct Case {
        const char* name;
        std::vector<uint8_t> image;
        SmfError error;
    } cases[] = {
        {"empty", {}, SmfError::NotMidi},
        {"not a MIDI file", {'R', 'I', 'F', 'F', 0, 0, 0, 4, 'W', 'A', 'V', 'E'}, SmfError::NotMidi},
        {"header cut short", std::vector<uint8_t>(good.begin(), good.begin() + 12), SmfError::Truncated},
        {"image cut inside the track", std::vector<uint8_t>(good.begin(), good.begin() + 26), SmfError::TrackPastEnd},
        {"chunk header cut short", std::vector<uint8_t>(good.begin(), good.begin() + 18), SmfError::Truncated},
        {"event cut inside the track", one({0x00, 0x90, 60}), SmfError::Truncated},
        {"track length past the end", past_end, SmfError::TrackPastEnd},
        {"variable length of 5 bytes", one({0x81, 0x80, 0x80, 0x80, 0x00, 0x90, 60, 100}), SmfError::LongVarLen},
        {"running status first", one({0x00, 60, 100, 0x00, 0xFF, 0x2F, 0x00}), SmfError::NoRunningStatus},
        {"zero tracks", Smf(1, 96, {}), SmfError::NoTracks},
        {"zero division", zero_division, SmfError::BadDivision},
        {"SMPTE division", smpte, SmfError::BadDivision},
        {"format 2", format2, SmfError::BadFormat},
        {"tempo 0", one({0x00, 0xFF, 0x51, 0x03, 0, 0, 0}), SmfError::ZeroTempo},
        {"meta length past the track", one({0x00, 0xFF, 0x01, 0x20, 'a', 'b'}), SmfError::MetaPastTrack},
        {"sysex length past the track", one({0x00, 0xF0, 0x7F, 0x01}), SmfError::MetaPastTrack},
        {"data byte with its high bit set", one({0x00, 0x90, 60, 0xC0}), SmfError::BadEvent},
        {"system real-time byte in a track", one({0x00, 0xF8}), SmfError::BadEvent},
        {"100,000 tracks", ManyEmptyTracks(100000, 100000 & 0xFFFF), SmfError::TooManyTracks},
        {"more track chunks than the header names", ManyEmptyTracks(3, 2), SmfError::TooManyTracks},
        {"fewer track chunks than the header names", ManyEmptyTracks(2, 3), SmfError::Truncated},
        {"format 0 with two tracks", [] { auto v = ManyEmptyTracks(2, 2); v[9] = 0; return v; }(), SmfError::BadFormat},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SmfSong song;
        song.division = 1;  // whatever the record held before, a refused image leaves it empty
        SmfError got = ReadSmf(c.image.data(), c.image.size(), &song);
        EXPECT_EQ(got, c.error) << SmfErrorText(got);
        EXPECT_TRUE(song.tracks.empty());
        EXPECT_TRUE(song.image.empty());
        EXPECT_EQ(song.division, 0);
    }
    // The unaltered image must still read, which shows that the refusals of its edited copies come
    // from the edits.
    SmfSong song;
    EXPECT_EQ(ReadSmf(good.data(), good.size(), &song), SmfError::None);
}

}  // namespace
