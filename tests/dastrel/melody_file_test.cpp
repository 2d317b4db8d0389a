// The melody library: reading the melody out of MIDI files, writing melodies,
// strict refusal of malformed images, capacities, and the MIDI take.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <utility>

#include "dastrel.h"
#include "smf_builder.h"
#include "test_support.h"

namespace {

using Notes = std::vector<std::pair<int, int>>;  // pitch (0 = rest), duration at 192 per quarter

// Asks for the count with null arrays first, then fetches into arrays of that size. The one extra
// element keeps data() pointing at real storage even when there are no notes.
Notes CurrentNotes() {
    int n = 0;
    EXPECT_EQ(DS_GetMelodyNotes(nullptr, nullptr, &n), 0);
    std::vector<BYTE> p(size_t(n) + 1);
    std::vector<WORD> d(size_t(n) + 1);
    // Goes in as the capacity of both arrays and comes back as the number of notes written.
    int count = n;
    EXPECT_EQ(DS_GetMelodyNotes(p.data(), d.data(), &count), 0);
    EXPECT_EQ(count, n);
    Notes out;
    for (int i = 0; i < count; ++i) out.push_back({p[i], d[i]});
    return out;
}

// Passes its own variables to the library, which refuses null outputs, so callers may leave out
// what they don't need. A refused image leaves them untouched, and the caller then sees -1.
int Load(const std::vector<uint8_t>& image, int* meter = nullptr, int* tempo = nullptr) {
    int m = -1, t = -1;
    const int r = DS_LoadMelody(image.data(), int(image.size()), &m, &t);
    if (meter) *meter = m;
    if (tempo) *tempo = t;
    return r;
}

// A file that cannot be opened gives an empty vector, not an error.
std::vector<uint8_t> ReadBytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Splits the pairs into the two parallel arrays the library takes. The casts narrow without a
// check, so a pitch must fit 8 bits and a duration must not exceed 65535; longer notes have to be
// given in pieces.
int Generate(const std::string& path, const Notes& notes, int flags = 0, int meter = 0, int tempo = 120,
             int tpq = 192) {
    std::vector<BYTE> p;
    std::vector<WORD> d;
    for (auto [pitch, dur] : notes) p.push_back(BYTE(pitch)), d.push_back(WORD(dur));
    return DS_GenerateMidiFile(path.c_str(), flags, meter, tempo, tpq, p.data(), d.data(), int(notes.size()));
}

// A song: a conductor track, drums, piano chords, a low bass line and an
// unnamed monophonic line in the singing range (with a small legato overlap).
std::vector<SmfTrack> Song() {
    SmfTrack conductor;
    // 600000 microseconds per quarter is 60,000,000 / 600,000 = 100 beats per minute, and the
    // power 2 makes the signature 3/2^2 = 3/4.
    conductor.Name("Song").Tempo(0, 600000).TimeSignature(0, 3, 2);
    SmfTrack drums;
    drums.Name("Drums");
    SmfTrack chords;
    chords.Name("Piano");
    SmfTrack bass;
    bass.Name("Bass");
    SmfTrack line;
    // 24 steps of 96 ticks make 2304 ticks. The chords start at every third step and last 288, so
    // they follow each other without a gap.
    for (int i = 0; i < 24; ++i) {
        drums.Note(i * 96, 48, 9, i % 2 ? 38 : 36);
        if (i % 3 == 0)
            for (int k : {60, 64, 67}) chords.Note(i * 96, 288, 0, k);
        bass.Note(i * 96, 96, 1, 36 + i % 8);
    }
    // Program 73 on channel 2; the round-trip test looks for it again in the file written for the
    // melody.
    line.Add(0, {0xC2, 73});
    const int keys[] = {64, 66, 67, 69, 71, 69, 67, 66};
    // The fourth note, key 69, starts at 768 and lasts 204 ticks, so it ends at 972, 12 ticks
    // after the next one begins at 960. The last note ends at 1728, before the other tracks do.
    for (int i = 0; i < 8; ++i) line.Note(192 + i * 192, 192 + (i == 3 ? 12 : 0), 2, keys[i]);
    return {conductor, drums, chords, bass, line};
}

// The line of Song(): a leading rest, the overlap cut at the next start.
Notes SongLine() {
    return {{0, 192}, {64, 192}, {66, 192}, {67, 192}, {69, 192}, {71, 192}, {69, 192}, {67, 192}, {66, 192}};
}

}  // namespace

// Defined first: a library that has done nothing has no melody and no take.
TEST(Dastrel, FreshLibraryHasNoMelodyAndNoTake) {
    // A value other than 0, so that the reset to 0 on failure is visible.
    int n = 5;
    EXPECT_EQ(DS_GetMelodyNotes(nullptr, nullptr, &n), DS_ERROR_NO_MELODY);
    EXPECT_EQ(n, 0);
    int size = 100;
    EXPECT_EQ(DS_GetMelodyFile(nullptr, &size), DS_ERROR_NO_MELODY);
    // A complete three-byte note-on, so the refusal comes from the missing take and not from the
    // message.
    const BYTE on[] = {0x90, 60, 100};
    EXPECT_EQ(DS_DecodeRaw(3, on, 0.0), DS_ERROR_NO_TAKE);
}

TEST(DastrelChoice, PicksTheMelodyTrack) {
    struct Case {
        const char* what;
        std::vector<SmfTrack> tracks;
        int format;
        Notes expected;
    };
    std::vector<Case> cases;
    cases.push_back({"format 1: drums, chords and bass are passed over", Song(), 1, SongLine()});
    {
        // A named vocal track wins over a longer unnamed line.
        auto tracks = Song();
        SmfTrack vocal;
        // Two notes of 384 ticks, 768 in all, against 1536 for the unnamed line: the name has to
        // outweigh the length.
        vocal.Name("Lead Vocal").Note(0, 384, 3, 62).Note(384, 384, 3, 65);
        tracks.push_back(vocal);
        cases.push_back({"a track named vocal", tracks, 1, {{62, 384}, {65, 384}}});
    }
    {
        // Format 0: one track, the channels are the candidates.
        SmfTrack all;
        for (const SmfTrack& t : Song())
            for (const auto& e : t.events)
                if (e.bytes[0] != 0xFF) all.events.push_back(e);
        // Puts back the tempo and signature that the filter above removed; the shared checks below
        // expect them in every case.
        all.Tempo(0, 600000).TimeSignature(0, 3, 2);
        // The line's channel shares the track, so its trailing rest reaches the song's end.
        Notes line = SongLine();
        // The line's last note ends at 1728 and the song at 2304, which leaves 576 ticks.
        line.push_back({0, 576});
        cases.push_back({"format 0 split by channel", {all}, 0, line});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int meter = -1, tempo = -1;
        ASSERT_EQ(Load(BuildSmf(c.tracks, 192, c.format), &meter, &tempo), 0);
        EXPECT_EQ(tempo, 100);
        EXPECT_EQ(meter, 1);
        EXPECT_EQ(CurrentNotes(), c.expected);
    }
}

TEST(DastrelChoice, OverlapsBecomeAMonophonicLineAtAnyDivision) {
    // A cut by the next start, a chord whose top note stays, a long note and
    // a long rest split at 65535 ticks, a trailing rest to the end of track.
    for (int division : {192, 480, 96}) {
        SCOPED_TRACE(division);
        // Converts ticks at 192 per quarter to the division under test, multiplying before
        // dividing. The values used here all convert exactly: 70000 becomes 175000 at 480 and
        // 35000 at 96.
        auto at = [division](int64_t t192) { return t192 * division / 192; };
        SmfTrack t;
        t.Name("melody");
        // The first note would last until 384 but is cut to 192 where the second starts. The
        // second ends at 576, which leaves a rest of 192 before the chord at 768.
        t.Note(at(0), at(384), 0, 60).Note(at(192), at(384), 0, 62);
        for (int k : {64, 67, 72}) t.Note(at(768), at(192), 0, k);
        t.Note(at(1152), at(70000), 0, 65);
        t.Note(at(1152 + 70000 + 66000), at(96), 0, 67);
        // The track ends 48 ticks after the last note, and that becomes the trailing rest.
        t.end = at(1152 + 70000 + 66000 + 96 + 48);
        ASSERT_EQ(Load(BuildSmf({t}, division)), 0);
        // The 70000-tick note comes out as 65535 + 4465 and the 66000-tick rest as 65535 + 465,
        // since a duration is held in a 16-bit WORD.
        const Notes expected = {{60, 192}, {62, 384}, {0, 192}, {72, 192}, {0, 192}, {65, 65535},
                                {65, 4465}, {0, 65535}, {0, 465}, {67, 96}, {0, 48}};
        EXPECT_EQ(CurrentNotes(), expected);
    }
}

TEST(DastrelChoice, TempoAndMeterOut) {
    struct Case {
        const char* what;
        std::vector<std::pair<int64_t, uint32_t>> tempos;  // tick, microseconds (first track)
        std::vector<std::pair<int, int>> signatures;       // numerator, power
        int tempo, meter;
    };
    // The meter codes are 0 for 4/4, 1 for 3/4, 2 for 2/4 and 3 for 6/8; other signatures, 2/2
    // among them, read as 0. The earliest tempo is found by tick and not by place in the list:
    // 750000 at tick 0 gives 80 although 400000 at tick 960 is listed first.
    const Case cases[] = {
        {"none: 120 and 4/4", {}, {}, 120, 0},
        {"120, 3/4", {{0, 500000}}, {{3, 2}}, 120, 1},
        {"tempo 0 is not applied", {{0, 0}, {0, 600000}}, {{6, 3}}, 100, 3},
        {"earliest tempo wins", {{960, 400000}, {0, 750000}}, {{2, 2}}, 80, 2},
        {"rounded", {{0, 461538}}, {{2, 1}}, 130, 0},
        {"7/8 reads as 4/4", {}, {{7, 3}}, 120, 0},
        {"12/8 reads as 4/4", {}, {{12, 3}}, 120, 0},
        {"implausible tempo skipped", {{0, 10}}, {{4, 2}}, 120, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SmfTrack t;
        for (auto [tick, usec] : c.tempos) t.Tempo(tick, usec);
        for (auto [num, pow] : c.signatures) t.TimeSignature(0, num, pow);
        // One note is needed, because an image without notes is refused with DS_ERROR_NO_MELODY.
        t.Note(0, 192, 0, 60);
        int meter = -1, tempo = -1;
        ASSERT_EQ(Load(BuildSmf({t}), &meter, &tempo), 0);
        EXPECT_EQ(tempo, c.tempo);
        EXPECT_EQ(meter, c.meter);
    }
}

TEST(DastrelRoundTrip, GeneratedFilesLoadBackExactly) {
    TempDir dir;
    // The two equal notes in a row must not merge into one. Durations of 70000 ticks are given as
    // 65535 + 4465, the same split the loader makes, or they could not compare equal afterwards.
    const Notes notes = {{0, 100},    {60, 192},  {60, 192}, {0, 65535}, {0, 4465}, {72, 65535},
                         {72, 4465}, {1, 7},     {127, 1},  {64, 3},    {0, 50}};
    // The durations are at 192 per quarter whatever the file's division. At 480 the 7-tick note is
    // 17.5 file ticks, so the scaling both ways has to come back to exactly 7.
    for (int flags : {0, DS_FLAG_FORMAT1})
        for (int tpq : {192, 480, 960})
            for (int meter : {0, 1, 2, 3}) {
                SCOPED_TRACE(testing::Message() << "flags " << flags << " tpq " << tpq << " meter " << meter);
                const std::string path = dir.path + "melody.mid";
                ASSERT_EQ(Generate(path, notes, flags, meter, 137, tpq), 0);
                int m = -1, t = -1;
                ASSERT_EQ(Load(ReadBytes(path), &m, &t), 0);
                EXPECT_EQ(m, meter);
                EXPECT_EQ(t, 137);
                EXPECT_EQ(CurrentNotes(), notes);
            }
    // Only the file is left in the directory: no temporary names.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), {}), 1);
}

TEST(DastrelRoundTrip, LoadNotesGenerateLoad) {
    TempDir dir;
    int meter = -1, tempo = -1;
    ASSERT_EQ(Load(BuildSmf(Song())), 0);
    const Notes first = CurrentNotes();
    ASSERT_EQ(first, SongLine());
    ASSERT_EQ(Generate(dir.path + "m.mid", first, DS_FLAG_FORMAT1, 1, 100), 0);
    ASSERT_EQ(Load(ReadBytes(dir.path + "m.mid"), &meter, &tempo), 0);
    EXPECT_EQ(CurrentNotes(), first);
    EXPECT_EQ(meter, 1);
    EXPECT_EQ(tempo, 100);

    // The current melody's own file carries the same notes, tempo, meter and program.
    ASSERT_EQ(Load(BuildSmf(Song())), 0);
    int size = 0;
    ASSERT_EQ(DS_GetMelodyFile(nullptr, &size), 0);
    std::vector<uint8_t> image(static_cast<size_t>(size));
    ASSERT_EQ(DS_GetMelodyFile(image.data(), &size), 0);
    ASSERT_EQ(size_t(size), image.size());
    // Song() sets this program on channel 2 (0xC2); the library's own file carries it on channel
    // 0.
    const std::vector<uint8_t> program = {0xC0, 73};
    EXPECT_NE(std::search(image.begin(), image.end(), program.begin(), program.end()), image.end());
    // Replaces the current melody with the one read from its own file, so the checks below are
    // about the file and not about the earlier load.
    ASSERT_EQ(Load(image, &meter, &tempo), 0);
    EXPECT_EQ(CurrentNotes(), SongLine());
    EXPECT_EQ(meter, 1);
    EXPECT_EQ(tempo, 100);
}

TEST(DastrelRead, MalformedImagesAreRefusedAndTheMelodyKept) {
    // Wraps raw event bytes in a valid header and track chunk. A claimed length of 0 means the
    // true size; any other value is written in its place, as in the case that claims 1000 bytes
    // for four.
    auto track = [](std::vector<uint8_t> body, uint32_t claimed = 0) {
        std::vector<uint8_t> out = Header(0, 1, 192);
        out.insert(out.end(), {'M', 'T', 'r', 'k'});
        PutBe32(out, claimed ? claimed : uint32_t(body.size()));
        out.insert(out.end(), body.begin(), body.end());
        return out;
    };
    auto header = [](int format, int tracks, int division) {
        std::vector<uint8_t> out = Header(format, tracks, division);
        // A well-formed track with one note of 0x60 = 96 ticks, so a refusal can only come from
        // the header fields.
        PutChunk(out, "MTrk", {0x00, 0x90, 60, 90, 0x60, 0x80, 60, 0, 0x00, 0xFF, 0x2F, 0x00});
        return out;
    };
    SmfTrack drums_only;
    drums_only.Note(0, 96, 9, 36).Note(96, 96, 9, 38);
    SmfTrack no_notes;
    no_notes.Tempo(0, 500000);
    // Three notes sound at every start, and no name marks the track as a melody.
    SmfTrack chords_only;
    for (int i = 0; i < 4; ++i)
        for (int k : {60, 64, 67}) chords_only.Note(i * 192, 192, 0, k);
    // Claims 65535 tracks but holds a single one.
    std::vector<uint8_t> huge_count = header(1, 65535, 192);
    std::vector<uint8_t> cut_header = {'M', 'T', 'h', 'd', 0, 0};

    struct Case {
        const char* what;
        std::vector<uint8_t> image;
        int code;
    };
    // DS_ERROR_TRUNCATED is for data that ends too early, DS_ERROR_BAD_EVENT for bytes that are
    // present but not allowed. A number with its continuation bit set in four bytes is therefore a
    // bad event, while one that stops at the track's end is truncated. 0xE728 has the top bit set,
    // which marks an SMPTE division.
    const Case cases[] = {
        {"empty", {}, DS_ERROR_NOT_MIDI},
        {"not a MIDI file", {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'}, DS_ERROR_NOT_MIDI},
        {"header cut short", cut_header, DS_ERROR_TRUNCATED},
        {"header length 4", {'M', 'T', 'h', 'd', 0, 0, 0, 4, 0, 0, 0, 1}, DS_ERROR_BAD_HEADER},
        {"header body past the image", {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0}, DS_ERROR_TRUNCATED},
        {"format 3", header(3, 1, 192), DS_ERROR_BAD_HEADER},
        {"zero tracks", header(0, 0, 192), DS_ERROR_BAD_HEADER},
        {"division 0", header(0, 1, 0), DS_ERROR_DIVISION},
        {"SMPTE division", header(0, 1, 0xE728), DS_ERROR_DIVISION},
        {"more tracks claimed than present", huge_count, DS_ERROR_TRUNCATED},
        {"track length past the end", track({0x00, 0x90, 60, 90}, 1000), DS_ERROR_TRUNCATED},
        {"number longer than 4 bytes", track({0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x90, 60, 90}), DS_ERROR_BAD_EVENT},
        {"number cut by the track end", track({0x81, 0x82}), DS_ERROR_TRUNCATED},
        {"running status before any status", track({0x00, 60, 90, 0x60, 60, 0}), DS_ERROR_BAD_EVENT},
        {"meta length past the track", track({0x00, 0xFF, 0x03, 0x10, 'a', 'b'}), DS_ERROR_TRUNCATED},
        {"event cut off", track({0x00, 0x90, 60}), DS_ERROR_TRUNCATED},
        {"status byte as data", track({0x00, 0x90, 60, 0x90, 0x00, 0xFF, 0x2F, 0x00}), DS_ERROR_BAD_EVENT},
        {"system common status in a track", track({0x00, 0xF2, 0x00, 0x00}), DS_ERROR_BAD_EVENT},
        {"sysex length past the track", track({0x00, 0xF0, 0x20, 0x01}), DS_ERROR_TRUNCATED},
        {"only drums", BuildSmf({drums_only}), DS_ERROR_NO_MELODY},
        {"no notes", BuildSmf({no_notes}), DS_ERROR_NO_MELODY},
        {"only chords, unnamed", BuildSmf({chords_only}), DS_ERROR_NO_MELODY},
    };
    // Gives the library a melody to lose; each refusal below must leave it in place.
    ASSERT_EQ(Load(BuildSmf(Song())), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // 77 is neither a meter code nor Song()'s tempo, so any write to the outputs shows.
        int meter = 77, tempo = 77;
        // A null pointer with size 0 counts as an empty image and gives DS_ERROR_NOT_MIDI, whereas
        // null with a size of 10 is a bad argument.
        EXPECT_EQ(DS_LoadMelody(c.image.empty() ? nullptr : c.image.data(), int(c.image.size()), &meter, &tempo),
                  c.code);
        EXPECT_EQ(meter, 77);
        EXPECT_EQ(tempo, 77);
        EXPECT_EQ(CurrentNotes(), SongLine());
    }
    // Bad arguments.
    int m, t;
    const uint8_t byte = 0;
    EXPECT_EQ(DS_LoadMelody(nullptr, 10, &m, &t), DS_ERROR_ARGUMENT);
    EXPECT_EQ(DS_LoadMelody(&byte, -1, &m, &t), DS_ERROR_ARGUMENT);
    EXPECT_EQ(DS_LoadMelody(&byte, 1, nullptr, &t), DS_ERROR_ARGUMENT);

    // The well-formed variants these are cut from load: alien chunks are
    // skipped, running status may follow a meta event.
    std::vector<uint8_t> alien = Header(0, 1, 192);
    PutChunk(alien, "XFIH", {1, 2, 3});
    // After the text event the note-off uses running status: the bytes 60, 0 are a note-on with
    // velocity 0, which ends the note after 0x60 = 96 ticks.
    PutChunk(alien, "MTrk", {0x00, 0x90, 60, 90, 0x00, 0xFF, 0x01, 0x01, 'x', 0x60, 60, 0, 0x00, 0xFF, 0x2F, 0x00});
    EXPECT_EQ(Load(alien), 0);
    EXPECT_EQ(CurrentNotes(), (Notes{{60, 96}}));
}

TEST(DastrelCapacity, NotesAndFilesHonourTheCallersRoom) {
    // 25,000 legato notes: more than the engine's 20,000-note arrays.
    SmfTrack t;
    t.Name("Melody");
    for (int i = 0; i < 25000; ++i) t.Note(i * 48, 48, 0, 60 + i % 12);
    ASSERT_EQ(Load(BuildSmf({t})), 0);
    int n = 0;
    ASSERT_EQ(DS_GetMelodyNotes(nullptr, nullptr, &n), 0);
    EXPECT_EQ(n, 25000);
    // One element more than the capacity passed below; the fill value in the last one shows
    // whether the library wrote too far.
    std::vector<BYTE> p(20001, 0xEE);
    std::vector<WORD> d(20001, 0xEEEE);
    int count = 20000;
    // The call reports the shortage but still fills the room it was given, so the first 20000
    // notes are usable. The last of them has pitch 60 + 19999 % 12 = 67.
    EXPECT_EQ(DS_GetMelodyNotes(p.data(), d.data(), &count), DS_ERROR_CAPACITY);
    EXPECT_EQ(count, 20000);
    EXPECT_EQ(p[19999], 60 + 19999 % 12);
    EXPECT_EQ(d[19999], 48);
    EXPECT_EQ(p[20000], 0xEE);  // nothing past the capacity
    EXPECT_EQ(d[20000], 0xEEEE);

    // The file image: asked size, refused when one byte short, written when it fits.
    int size = 0;
    ASSERT_EQ(DS_GetMelodyFile(nullptr, &size), 0);
    ASSERT_GT(size, 100000);  // does not fit the engine's render buffer
    std::vector<uint8_t> image(size_t(size) + 1, 0xAB);
    int room = size - 1;
    // Unlike the notes, a file image is not delivered in part: the size comes back as 0 and the
    // buffer keeps its fill, all size + 1 bytes of it.
    EXPECT_EQ(DS_GetMelodyFile(image.data(), &room), DS_ERROR_CAPACITY);
    EXPECT_EQ(room, 0);
    EXPECT_EQ(std::count(image.begin(), image.end(), 0xAB), size + 1);
    room = size + 1;
    EXPECT_EQ(DS_GetMelodyFile(image.data(), &room), 0);
    // The room passed in was one byte larger, so the value must have been replaced by the number
    // of bytes written.
    EXPECT_EQ(room, size);
    EXPECT_EQ(image[size_t(size)], 0xAB);

    // Bad arguments.
    EXPECT_EQ(DS_GetMelodyNotes(p.data(), d.data(), nullptr), DS_ERROR_ARGUMENT);
    count = -1;
    EXPECT_EQ(DS_GetMelodyNotes(p.data(), d.data(), &count), DS_ERROR_ARGUMENT);
    count = 5;
    EXPECT_EQ(DS_GetMelodyNotes(p.data(), nullptr, &count), DS_ERROR_ARGUMENT);
    EXPECT_EQ(DS_GetMelodyFile(image.data(), nullptr), DS_ERROR_ARGUMENT);

    // More notes than a file may hold.
    std::vector<uint8_t> big = Header(0, 1, 192);
    std::vector<uint8_t> body = {0x00, 0x90};
    for (int i = 0; i < DS_MAX_NOTES + 1; ++i) body.insert(body.end(), {0x00, 60, 90, 0x01, 60, 0});
    body.insert(body.end(), {0x00, 0xFF, 0x2F, 0x00});
    PutChunk(big, "MTrk", body);
    EXPECT_EQ(Load(big), DS_ERROR_TOO_LARGE);
}

TEST(DastrelWrite, RefusalsLeaveTheTargetAsItWas) {
    TempDir dir;
    const std::string path = dir.path + "keep.mid";
    { std::ofstream(path) << "old"; }
    // Cases with a count of 1 see only the valid 60; the case with a count of 2 reaches 128, which
    // is above the highest MIDI pitch, 127.
    const BYTE p[] = {60, 128};
    const WORD d[] = {192, 192};
    struct Case {
        const char* what;
        const char* path;
        int flags, tempo, tpq, count;
        const BYTE* pitches;
        int code;
    };
    // At tempo 3 a quarter lasts 20,000,000 microseconds, more than the three bytes of a MIDI
    // tempo event can hold (16,777,215). The row with too many notes passes arrays of two entries,
    // so the count has to be refused before the notes are read.
    const Case cases[] = {
        {"null path", nullptr, 0, 120, 192, 1, p, DS_ERROR_ARGUMENT},
        {"empty path", "", 0, 120, 192, 1, p, DS_ERROR_ARGUMENT},
        {"unknown flag", path.c_str(), 2, 120, 192, 1, p, DS_ERROR_ARGUMENT},
        {"tempo 0", path.c_str(), 0, 0, 192, 1, p, DS_ERROR_ARGUMENT},
        {"tempo 3", path.c_str(), 0, 3, 192, 1, p, DS_ERROR_ARGUMENT},
        {"negative division", path.c_str(), 0, 120, -1, 1, p, DS_ERROR_ARGUMENT},
        {"division too large", path.c_str(), 0, 120, 40000, 1, p, DS_ERROR_ARGUMENT},
        {"negative count", path.c_str(), 0, 120, 192, -1, p, DS_ERROR_ARGUMENT},
        {"null notes", path.c_str(), 0, 120, 192, 1, nullptr, DS_ERROR_ARGUMENT},
        {"pitch 128", path.c_str(), 0, 120, 192, 2, p, DS_ERROR_ARGUMENT},
        {"too many notes", path.c_str(), 0, 120, 192, DS_MAX_NOTES + 1, p, DS_ERROR_TOO_LARGE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(DS_GenerateMidiFile(c.path, c.flags, 0, c.tempo, c.tpq, c.pitches, d, c.count), c.code);
        // Read again after each case, so the case that touched the file is the one reported.
        const auto bytes = ReadBytes(path);
        EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "old");
    }
    // A directory that does not exist: the system's error number, nothing made.
    EXPECT_EQ(Generate(dir.path + "missing/m.mid", {{60, 192}}), ENOENT);
    // Only keep.mid may be in the directory: neither "missing" nor a temporary file was left by
    // the failed calls.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), {}), 1);
    // No notes: a valid file with tempo and meter only, which holds no melody.
    ASSERT_EQ(Generate(path, {}), 0);
    EXPECT_EQ(Load(ReadBytes(path)), DS_ERROR_NO_MELODY);
}
