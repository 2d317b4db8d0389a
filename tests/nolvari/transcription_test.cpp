// Generated sung takes through worker-exact frames: note-level F-measure
// (onset 50 ms, pitch 50 cents) per category over three short takes, each
// figure a little below what both these takes and the benchmark's larger set
// measure (bench/melody), so that a regression fails here.
#include "nolvari_test_support.h"
#include "note_score.h"
#include "singer.h"
#include "transcribe_take.h"
#include "voices.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace {

struct Category {
    const char* name;
    double min_f;
};

// A 4-bar take of the category and seed, and the analyser's notes of it.
void ShortTake(const char* category, uint32_t seed, singer::Take& take, singer::Transcription& t) {
    singer::TakeOptions o;
    o.category = category;
    o.seed = seed;
    o.bars = 4;
    std::string error;
    ASSERT_TRUE(singer::MakeTake(o, take, &error)) << error;
    t = singer::TranscribeTake(take.pcm, take.tempo, take.meter_code);
    ASSERT_EQ(t.result, 0);
}

// A note of D4 (62) with 40 cents of vibrato at 5.5 Hz.
singer::SungNote SwayingNote(double start, double end, int vowel) {
    singer::SungNote n{};
    n.pitch = 62;
    n.start = start;
    n.end = end;
    n.vibrato = 40;
    n.vibrato_rate = 5.5;
    n.vowel = vowel;
    n.level = 0.8;
    return n;
}

// The notes sung by one formant voice at half scale, every sample i times gain(i).
template <class Gain>
std::vector<int16_t> SungPcm(const std::vector<singer::SungNote>& sung, double seconds, Gain gain) {
    std::vector<float> voice;
    singer::FormantVoice(sung, seconds, 1.0, 7, voice);
    std::vector<int16_t> pcm(voice.size());
    for (size_t i = 0; i < voice.size(); ++i)
        pcm[i] = static_cast<int16_t>(std::clamp(voice[i] * 0.5f * static_cast<float>(gain(i)), -1.f, 1.f) * 32767);
    return pcm;
}

// The transcription holds `count` notes of `pitch`, each within 50 ms of its sung onset.
void ExpectNotesAtOnsets(const singer::Transcription& t, const std::vector<singer::SungNote>& sung, size_t count, int pitch) {
    ASSERT_EQ(t.result, 0);
    ASSERT_EQ(t.notes.size(), count);
    for (size_t i = 0; i < t.notes.size(); ++i) {
        EXPECT_EQ(t.notes[i].pitch, pitch);
        EXPECT_NEAR(t.notes[i].onset, sung[i].start, 0.05) << "note " << i;
    }
}

class NolvariTranscription : public ::testing::TestWithParam<Category> {
protected:
    void SetUp() override { ResetAnalyser(); }
};

TEST_P(NolvariTranscription, ScoresAtLeastItsFigure) {
    const Category c = GetParam();
    double f = 0;
    const int seeds[] = {11, 12, 13};
    for (int seed : seeds) {
        singer::Take take;
        singer::Transcription t;
        ASSERT_NO_FATAL_FAILURE(ShortTake(c.name, seed, take, t));
        f += singer::ScoreNotes(take.notes, t.notes, false).f;
    }
    f /= std::size(seeds);
    EXPECT_GE(f, c.min_f) << c.name;
    RecordProperty("f_measure", std::to_string(f));
}

INSTANTIATE_TEST_SUITE_P(Categories, NolvariTranscription,
                         ::testing::Values(Category{"clean", 0.90}, Category{"staccato", 0.88}, Category{"detuned", 0.92},
                                           Category{"breathy", 0.90}, Category{"bass", 0.90}, Category{"soprano", 0.90},
                                           Category{"vibrato", 0.85}, Category{"glide", 0.75}, Category{"choir", 0.65},
                                           Category{"reverb", 0.58}, Category{"bleed", 0.58}, Category{"mixed", 0.55},
                                           Category{"sung", 0.92}, Category{"sung-room", 0.77}, Category{"sung-band", 0.52},
                                           Category{"sampled", 0.72}, Category{"sampled-band", 0.60}),
                         [](const auto& info) {
                             std::string name = info.param.name;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

TEST(NolvariScorer, MatchesTheTolerances) {
    const std::vector<singer::TruthNote> ref = {{1.0, 2.0, 60}, {2.0, 3.0, 62}};
    EXPECT_DOUBLE_EQ(singer::ScoreNotes(ref, {{1.05, 2.0, 60}, {1.999, 3.0, 62}}, false).f, 1.0);
    EXPECT_DOUBLE_EQ(singer::ScoreNotes(ref, {{1.051, 2.0, 60}, {2.0, 3.0, 63}}, false).f, 0.0);
    // Offsets: within max(50 ms, 20% of the reference note).
    EXPECT_DOUBLE_EQ(singer::ScoreNotes(ref, {{1.0, 2.2, 60}, {2.0, 3.21, 62}}, true).f, 0.5);
    // One estimate can match only one reference note.
    EXPECT_DOUBLE_EQ(singer::ScoreNotes({{1.0, 1.5, 60}, {1.04, 1.5, 60}}, {{1.02, 1.5, 60}}, false).recall, 0.5);
}

}  // namespace

// A band under the voice (a General MIDI arrangement bleeding in at -20 dB):
// its bass, steady, quiet and far under the tune, is kept out of the melody
// in the rests: notes 10 or more semitones under the tune's median note are
// the bass (17 of them came out of these takes before it was told apart; the
// rest lie close to the voice's level and stay).
TEST(NolvariTranscription, LeavesTheBandsBassOut) {
    ResetAnalyser();
    int bass_notes = 0, notes = 0;
    for (uint32_t seed : {11u, 12u, 13u}) {
        singer::Take take;
        singer::Transcription t;
        ASSERT_NO_FATAL_FAILURE(ShortTake("sung-band", seed, take, t));
        std::vector<int> tune;
        for (const singer::TruthNote& n : take.notes) tune.push_back(n.pitch);
        std::nth_element(tune.begin(), tune.begin() + tune.size() / 2, tune.end());
        for (const singer::TruthNote& n : t.notes) bass_notes += n.pitch <= tune[tune.size() / 2] - 10;
        notes += static_cast<int>(t.notes.size());
    }
    EXPECT_GT(notes, 0);
    EXPECT_LE(bass_notes, 10) << "of " << notes << " notes";
}

// Touching notes of one pitch re-sung on new vowels (a level dip of 3 dB
// between them, vibrato throughout) are as many notes, at their onsets; the
// same pitch held on one vowel, with its vibrato running on through the same
// dips, stays one.
TEST(NolvariTranscription, ResungSyllablesSplitAHeldPitchAndAHeldVowelDoesNot) {
    struct Case {
        const char* name;
        int vowels[3];
        size_t notes;
    } cases[] = {{"new vowels", {0, 3, 4}, 3}, {"one vowel", {1, 1, 1}, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResetAnalyser();
        std::vector<singer::SungNote> sung;
        if (c.notes == 1) {
            sung.push_back(SwayingNote(0.6, 2.4, c.vowels[0]));
        } else {
            for (int i = 0; i < 3; ++i) {
                singer::SungNote n = SwayingNote(0.6 + 0.6 * i, 1.2 + 0.6 * i, c.vowels[i]);
                n.legato_next = i < 2;
                n.dip_db = i > 0 ? 3.0 : 0.0;
                sung.push_back(n);
            }
        }
        // The held vowel dips as the re-sung notes do: 3 dB, 40 ms down and up at 1.2 and 1.8 s.
        const bool held = c.notes == 1;
        const std::vector<int16_t> pcm = SungPcm(sung, 3.0, [held](size_t i) {
            const double t = static_cast<double>(i) / 44100.0;
            double depth = 0;
            for (double at : {1.2, 1.8}) depth = std::max(depth, 1.0 - std::fabs(t - at) / 0.04);
            return held ? std::pow(10.0, -3.0 * depth / 20.0) : 1.0;
        });
        ASSERT_NO_FATAL_FAILURE(ExpectNotesAtOnsets(singer::TranscribeTake(pcm, 100, 0), sung, c.notes, 62));
    }
}

// A held pitch whose level swells and sinks by 12 dB at 3.6 Hz (a sampled
// voice's chorus and loop motion, vibrato throughout) stays one note; the
// same swell with a breath of 150 ms between two notes of that pitch gives
// two, each at its onset.
TEST(NolvariTranscription, ASwellingSustainStaysOneNoteAndABreathSplitsIt) {
    struct Case {
        const char* name;
        bool breath;
        size_t notes;
    } cases[] = {{"swelling sustain", false, 1}, {"breath between repeats", true, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResetAnalyser();
        std::vector<singer::SungNote> sung;
        for (int i = 0; i < (c.breath ? 2 : 1); ++i)
            sung.push_back(SwayingNote(c.breath && i == 1 ? 1.77 : 0.5, c.breath && i == 0 ? 1.62 : 2.9, 1));
        const std::vector<int16_t> pcm = SungPcm(sung, 3.4, [](size_t i) {
            const double swell_db = 12.0 * 0.5 * (1 - std::cos(2 * M_PI * 3.6 * static_cast<double>(i) / 44100.0));
            return std::pow(10.0, -swell_db / 20.0);
        });
        ASSERT_NO_FATAL_FAILURE(ExpectNotesAtOnsets(singer::TranscribeTake(pcm, 100, 0), sung, c.notes, 62));
    }
}

// A chord tone of the band held still in a rest, 18 dB under a voice: under
// a voice that sways (vibrato) it is the accompaniment and stays out of the
// melody at any pitch, even within the tune's range, also when its frame
// pitch wavers a little (a chord read through 10.8 Hz bins beside its other
// tones).  A faint note that sways as a singer does stays; so does one that
// wavers as little but sounds alone (a quiet note of the singer), and under a
// plain voice without vibrato a still tone may be the singer's own and stays.
TEST(NolvariTranscription, LeavesAStillFaintToneOutOnlyUnderASwayingVoice) {
    struct Case {
        const char* name;
        double vibrato;
        double tone_vibrato;  // cents
        bool chord;           // a second, quieter tone of the band a fourth under it
        bool tone_kept;
    } cases[] = {{"swaying voice", 50, 0, false, false},
                 {"swaying voice, chord tone wavering by 12 cents", 50, 12, true, false},
                 {"swaying voice, lone tone wavering by 12 cents", 50, 12, false, true},
                 {"swaying voice, faint note with a sung vibrato", 50, 40, false, true},
                 {"plain voice", 0, 0, false, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResetAnalyser();
        const double seconds = 4.4;
        std::vector<singer::SungNote> sung;
        const int pitches[] = {62, 64, 65, 62};
        const double starts[] = {0.5, 1.1, 2.7, 3.3};
        for (int i = 0; i < 4; ++i) {
            singer::SungNote n{};
            n.pitch = pitches[i];
            n.start = starts[i];
            n.end = n.start + 0.6;
            n.vibrato = c.vibrato;
            n.vibrato_rate = 5.5;
            n.vowel = i % 5;
            n.level = 0.8;
            n.legato_next = i == 0 || i == 2;
            sung.push_back(n);
        }
        singer::SungNote tone{};
        tone.pitch = 57;
        tone.start = 1.85;
        tone.end = 2.55;
        tone.vowel = 3;
        tone.level = 0.1;
        tone.vibrato = c.tone_vibrato;
        tone.vibrato_rate = 5.5;
        singer::SungNote under = tone;
        under.pitch = 52;
        under.vowel = 1;
        under.level = 0.06;
        std::vector<float> voice, band, chord;
        singer::FormantVoice(sung, seconds, 1.0, 7, voice);
        singer::FormantVoice({tone}, seconds, 1.0, 8, band);
        if (c.chord) singer::FormantVoice({under}, seconds, 1.0, 9, chord);
        std::vector<int16_t> pcm(voice.size());
        for (size_t i = 0; i < voice.size(); ++i) {
            const float b = (i < band.size() ? band[i] : 0.f) + (i < chord.size() ? chord[i] : 0.f);
            pcm[i] = static_cast<int16_t>(std::clamp((voice[i] + b) * 0.5f, -1.f, 1.f) * 32767);
        }
        singer::Transcription t = singer::TranscribeTake(pcm, 100, 0);
        ASSERT_EQ(t.result, 0);
        int tone_notes = 0, tune_notes = 0;
        for (const singer::TruthNote& n : t.notes) {
            tone_notes += n.pitch == 57 || n.pitch == 52;
            tune_notes += n.pitch != 57 && n.pitch != 52;
        }
        EXPECT_EQ(tone_notes, c.tone_kept ? 1 : 0);
        EXPECT_EQ(tune_notes, 4);
    }
}

// A sampled voice re-attacked at the same pitch under its own release: the
// old note, 8 dB down, fades 40 dB a second while the new one rises over
// 150 ms to full level, with no dip between them.  On a beat of the take's
// grid (100 BPM) that is two notes, each at its onset; the same rise a
// quarter beat off the grid is a swell of the sustain and stays one note.
TEST(NolvariTranscription, ARepeatUnderItsOwnReleaseSplitsOnTheBeatOnly) {
    struct Case {
        const char* name;
        double attack;  // seconds
        size_t notes;
    } cases[] = {{"on the beat", 1.2, 2}, {"between beats", 1.35, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResetAnalyser();
        std::vector<singer::SungNote> sung = {SwayingNote(0.6, 2.4, 1)};
        if (c.notes == 2) sung.push_back(SwayingNote(c.attack, 2.4, 1));
        const double attack = c.attack;
        const std::vector<int16_t> pcm = SungPcm({SwayingNote(0.6, 2.4, 1)}, 3.0, [attack](size_t i) {
            const double t = static_cast<double>(i) / 44100.0;
            if (t < attack) return std::pow(10.0, -8.0 / 20.0);
            const double old_note = std::pow(10.0, -(8.0 + 40.0 * (t - attack)) / 20.0);
            return std::min(1.0, old_note + (t - attack) / 0.15);
        });
        ASSERT_NO_FATAL_FAILURE(ExpectNotesAtOnsets(singer::TranscribeTake(pcm, 100, 0), sung, c.notes, 62));
    }
}

// A repeat sung straight on from the old note at the same level (no dip, no
// rise, the same vowel) on a half beat of the take's grid: the vibrato that
// swayed the old note stops at the new attack and sets in again, which makes
// it two notes, each at its onset.  The same pitch swaying throughout is one
// note, and so is a still tail that fades after the note (a release or a
// room's reverberation, which holds still too), also one that fades too
// slowly to stop the split: a segment that only decays is the note's release.
TEST(NolvariTranscription, AVibratoThatSetsInAnewSplitsARepeatAndAFadingStillTailDoesNot) {
    struct Case {
        const char* name;
        bool second;       // a second note from 1.5 s
        double vibrato;    // its vibrato, cents
        double fade;       // dB a second from 1.5 s
        size_t notes;
    } cases[] = {{"vibrato sets in anew", true, 40, 0, 2},
                 {"vibrato throughout", false, 0, 0, 1},
                 {"still tail that fades", true, 0, 40, 1},
                 {"still tail that fades slowly", true, 0, 12, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResetAnalyser();
        std::vector<singer::SungNote> sung = {SwayingNote(0.6, c.second ? 1.5 : 2.7, 1)};
        if (c.second) {
            sung[0].legato_next = true;
            sung.push_back(SwayingNote(1.5, 2.7, 1));
            sung[1].vibrato = c.vibrato;
        }
        const double fade = c.fade;
        const std::vector<int16_t> pcm = SungPcm(sung, 3.2, [fade](size_t i) {
            const double t = static_cast<double>(i) / 44100.0;
            return t < 1.5 ? 1.0 : std::pow(10.0, -fade * (t - 1.5) / 20.0);
        });
        sung.resize(c.notes);
        ASSERT_NO_FATAL_FAILURE(ExpectNotesAtOnsets(singer::TranscribeTake(pcm, 100, 0), sung, c.notes, 62));
    }
}

// A steady tone two octaves under the tune, 6 dB over the voice, under one
// note of a swaying voice (a band's bass whose partials hold the voice's as
// every fourth of their own, which wins that note's frames): the note keeps
// the voice's register rather than the bass's, and the notes around it are
// untouched.
TEST(NolvariTranscription, KeepsANoteInTheTunesRegisterOverALoudBassUnderIt) {
    ResetAnalyser();
    const double seconds = 3.0;
    std::vector<singer::SungNote> sung;
    const int pitches[] = {64, 66, 67};
    for (int i = 0; i < 3; ++i) {
        singer::SungNote n = SwayingNote(0.5 + 0.7 * i, 1.1 + 0.7 * i, i);
        n.pitch = pitches[i];
        sung.push_back(n);
    }
    std::vector<float> voice, bass;
    singer::FormantVoice(sung, seconds, 1.0, 7, voice);
    singer::SungNote low{};
    low.pitch = 42;
    low.start = 1.2;
    low.end = 1.8;
    low.level = 0.8;
    singer::FormantVoice({low}, seconds, 1.0, 8, bass);
    std::vector<int16_t> pcm(voice.size());
    for (size_t i = 0; i < voice.size(); ++i)
        pcm[i] = static_cast<int16_t>(std::clamp((voice[i] + (i < bass.size() ? 2.f * bass[i] : 0.f)) * 0.4f, -1.f, 1.f) * 32767);
    const singer::Transcription t = singer::TranscribeTake(pcm, 100, 0);
    ASSERT_EQ(t.result, 0);
    std::vector<int> got;
    for (const singer::TruthNote& n : t.notes) got.push_back(n.pitch);
    EXPECT_EQ(got, std::vector<int>(std::begin(pitches), std::end(pitches)));
}

// A note after silence whose attack swells slowly (a sampled voice's doubled
// attack): the first frames that clear the silence come well after the note
// began, and its onset lies where the rise of its level began, within 50 ms.
TEST(NolvariTranscription, ASlowAttackAfterSilenceKeepsItsOnset) {
    const double swells[] = {0.03, 0.25, 0.4};  // seconds to full level
    for (double swell : swells) {
        SCOPED_TRACE(swell);
        ResetAnalyser();
        const std::vector<singer::SungNote> sung = {SwayingNote(0.6, 2.0, 1)};
        const std::vector<int16_t> pcm = SungPcm(sung, 2.6, [swell](size_t i) {
            const double t = static_cast<double>(i) / 44100.0 - 0.6;
            return std::clamp(t / swell, 0.0, 1.0);
        });
        const singer::Transcription t = singer::TranscribeTake(pcm, 100, 0);
        ASSERT_NO_FATAL_FAILURE(ExpectNotesAtOnsets(t, sung, 1, 62));
    }
}
