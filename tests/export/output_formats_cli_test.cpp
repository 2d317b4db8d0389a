// kestrune render's output options as a user runs them on a two-bar song:
// every format and sample format reads back through libsndfile at the asked
// rate, channels and length and holds the engine's mix; 48 kHz is the mix
// resampled; --normalize and --gain land where asked under the true-peak
// ceiling; the MP3 tag carries the fields given; bad values are usage errors.
#include "export_fixtures.h"
#include "test_support.h"

#include <ebur128.h>
#include <gtest/gtest.h>
#include <mpg123.h>
#include <sndfile.h>

#include <cmath>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

constexpr const char* kFont = "/usr/share/sounds/sf2/TimGM6mb.sf2";
constexpr long kMixFrames = 4 * 44100;  // two bars at 120 a minute

struct Audio {
    int rate = 0, channels = 0, format = 0;
    std::vector<float> samples;  // interleaved, full scale 1.0
    long Frames() const { return channels ? long(samples.size()) / channels : 0; }
};

Audio ReadAudio(const std::string& path) {
    Audio a;
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) return a;
    a.rate = info.samplerate, a.channels = info.channels, a.format = info.format;
    a.samples.resize(size_t(info.frames) * size_t(info.channels));
    a.samples.resize(size_t(sf_readf_float(f, a.samples.data(), info.frames)) * size_t(info.channels));
    sf_close(f);
    return a;
}

double Db(double ratio) { return 20 * std::log10(ratio); }

double Rms(const std::vector<float>& s) {
    double e = 0;
    for (float v : s) e += double(v) * v;
    return std::sqrt(e / double(std::max<size_t>(1, s.size())));
}

void Loudness(const Audio& a, double* lufs, double* truePeakDb) {
    ebur128_state* st = ebur128_init(unsigned(a.channels), unsigned(a.rate), EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK);
    ebur128_add_frames_float(st, a.samples.data(), size_t(a.Frames()));
    ebur128_loudness_global(st, lufs);
    double peak = 0;
    for (int c = 0; c < a.channels; ++c) {
        double p = 0;
        ebur128_true_peak(st, unsigned(c), &p);
        peak = std::max(peak, p);
    }
    *truePeakDb = Db(peak);
    ebur128_destroy(&st);
}

// The mix at `rate` by direct band-limited interpolation (a Blackman-windowed
// sinc, 64 frames to each side, cut off at 20 kHz): a reference made apart
// from the resampler under test.  44,100 to 48,000 is 147 to 160, so 160
// phases of taps serve every output frame.
std::vector<float> SincResample(const Audio& a, int rate) {
    const int half = 64;
    const long up = 160, down = 147;  // rate / a.rate in lowest terms
    EXPECT_EQ(long(rate) * down, long(a.rate) * up);
    const double cutoff = 20000.0 / (a.rate / 2.0);
    std::vector<double> taps(size_t(up) * 2 * half);
    for (long p = 0; p < up; ++p)
        for (int j = 0; j < 2 * half; ++j) {
            const double u = double(p) / up - double(j - half + 1), x = M_PI * cutoff * u;
            const double sinc = std::fabs(x) < 1e-9 ? 1.0 : std::sin(x) / x;
            const double w = 0.42 + 0.5 * std::cos(M_PI * u / half) + 0.08 * std::cos(2 * M_PI * u / half);
            taps[size_t(p * 2 * half + j)] = cutoff * sinc * w;
        }
    const long frames = a.Frames() * up / down;
    std::vector<float> out(size_t(frames) * size_t(a.channels));
    for (long n = 0; n < frames; ++n) {
        const long centre = n * down / up, phase = n * down % up;
        const double* h = &taps[size_t(phase * 2 * half)];
        for (int c = 0; c < a.channels; ++c) {
            double acc = 0;
            for (int j = 0; j < 2 * half; ++j) {
                const long k = centre + j - half + 1;
                if (k >= 0 && k < a.Frames()) acc += h[j] * a.samples[size_t(k * a.channels + c)];
            }
            out[size_t(n * a.channels + c)] = float(acc);
        }
    }
    return out;
}

struct FormatCase {
    std::string name, args;
    int format, rate;
    double maxError;  // largest sample difference from the mix (44.1 kHz cases); < 0: not compared
    std::string note;
};

struct LoudnessCase {
    std::string args;
    double lufs;  // expected integrated loudness; NaN: louder than the mix by 15 LU or more
    std::string note;
    bool limited;
};

// The song and the engine's own 16-bit 44.1 kHz mix of it are made once for
// the suite; each test renders into a directory of its own.
class OutputFormatsCli : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (!fs::exists(kFont)) return;
        shared = new TempDir;
        const std::vector<uint8_t> bytes = ChordSong(2);
        std::ofstream(shared->path + "song.mid", std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), long(bytes.size()));
        std::string text;
        RunCommand(BuildBinDir() + "/kestrune render " + shared->path + "song.mid -o " + shared->path + "mix.wav --font " +
                       kFont + " --workdir " + shared->path + "work",
                   &text);
        mix = new Audio(ReadAudio(shared->path + "mix.wav"));
    }
    static void TearDownTestSuite() {
        delete mix;
        delete shared;
        mix = nullptr, shared = nullptr;
    }
    void SetUp() override {
        if (!fs::exists(kFont)) GTEST_SKIP() << "no " << kFont;
        song = shared->path + "song.mid";
        ASSERT_EQ(mix->Frames(), kMixFrames);
        ASSERT_EQ(mix->channels, 2);
    }
    std::string Render(const std::string& args, int* status) {
        std::string out;
        *status = RunCommand("cd " + dir.path + " && " + BuildBinDir() + "/kestrune render " + song + " --font " + kFont +
                                 " --workdir " + dir.path + "work " + args,
                             &out);
        return out;
    }
    void ExpectFormats(const std::vector<FormatCase>& cases);
    void ExpectLoudness(const std::vector<LoudnessCase>& cases);
    static TempDir* shared;
    static Audio* mix;
    TempDir dir;
    std::string song;
};
TempDir* OutputFormatsCli::shared = nullptr;
Audio* OutputFormatsCli::mix = nullptr;

// Renders each case and reads it back: format, rate, channels and length, and
// at 44.1 kHz the samples against the engine's mix.
void OutputFormatsCli::ExpectFormats(const std::vector<FormatCase>& cases) {
    for (const FormatCase& c : cases) {
        SCOPED_TRACE(c.name);
        int status = -1;
        const std::string out = dir.path + c.name;
        const std::string text = Render("-o " + out + " " + c.args, &status);
        ASSERT_EQ(status, 0) << text;
        EXPECT_NE(text.find("wrote " + out + " ("), std::string::npos) << text;
        EXPECT_NE(text.find(c.note), std::string::npos) << text;
        EXPECT_FALSE(fs::exists(out + ".part"));
        const Audio a = ReadAudio(out);
        EXPECT_EQ(a.format, c.format);
        EXPECT_EQ(a.rate, c.rate);
        EXPECT_EQ(a.channels, 2);
        EXPECT_EQ(a.Frames(), std::lround(double(kMixFrames) * c.rate / 44100));
        if (c.maxError < 0 || a.samples.size() != mix->samples.size()) continue;
        float worst = 0;
        for (size_t i = 0; i < a.samples.size(); ++i) worst = std::max(worst, std::fabs(a.samples[i] - mix->samples[i]));
        EXPECT_LE(worst, c.maxError);
    }
    EXPECT_FALSE(fs::exists(dir.path + "work/cli-mix.wav")) << "the engine's mix is removed after the conversion";
}

TEST_F(OutputFormatsCli, LosslessFormatsHoldTheMixAtEachBitDepth) {
    ExpectFormats({
        {"w24.wav", "--bits 24", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 44100, 0, "WAV 24-bit, 44100 Hz"},
        {"w32.wav", "--bits 32f", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 44100, 0, "WAV 32-bit float, 44100 Hz"},
        {"f16.flac", "", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 44100, 0, "FLAC 16-bit, 44100 Hz"},
        {"f24.flac", "--bits 24 --rate 96000", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 96000, -1, "FLAC 24-bit, 96000 Hz"},
    });
}

TEST_F(OutputFormatsCli, LossyFormatsReadBackAtTheirRateAndLength) {
    ExpectFormats({
        {"v.ogg", "", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 44100, 0.05, "Ogg Vorbis, 44100 Hz"},
        {"v48.ogg", "--rate 48000", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 48000, -1, "Ogg Vorbis, 48000 Hz"},
        // LAME's info frame gives the decoder the exact length
        {"m48.mp3", "--rate 48000", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 48000, -1, "MP3, 48000 Hz"},
    });
}

TEST_F(OutputFormatsCli, FortyEightKilohertzIsTheMixResampled) {
    int status = -1;
    const std::string text = Render("-o " + dir.path + "r48.wav --rate 48000 --bits 32f", &status);
    ASSERT_EQ(status, 0) << text;
    const Audio r = ReadAudio(dir.path + "r48.wav");
    const std::vector<float> reference = SincResample(*mix, 48000);
    ASSERT_EQ(r.samples.size(), reference.size());
    std::vector<float> diff(reference.size());
    for (size_t i = 0; i < diff.size(); ++i) diff[i] = r.samples[i] - reference[i];
    EXPECT_LT(Db(Rms(diff) / Rms(reference)), -60.0);
}

// Renders each case to WAV and measures it: the loudness asked, the true peak
// under -1 dBTP, and the output line saying what was done.
void OutputFormatsCli::ExpectLoudness(const std::vector<LoudnessCase>& cases) {
    double mixLufs = 0, mixPeak = 0;
    Loudness(*mix, &mixLufs, &mixPeak);
    for (const LoudnessCase& c : cases) {
        SCOPED_TRACE(c.args);
        int status = -1;
        const std::string out = dir.path + "loud.wav";
        const std::string text = Render("-o " + out + " " + c.args, &status);
        ASSERT_EQ(status, 0) << text;
        EXPECT_NE(text.find(c.note), std::string::npos) << text;
        EXPECT_EQ(text.find(", true peak limited to -1.0 dBTP") != std::string::npos, c.limited) << text;
        double lufs = 0, peak = 0;
        Loudness(ReadAudio(out), &lufs, &peak);
        if (!std::isnan(c.lufs)) EXPECT_NEAR(lufs, c.lufs, 0.5);
        else EXPECT_GT(lufs, mixLufs + 15);
        EXPECT_LE(peak, -1.0 + 0.05) << "true peak in dBTP";
    }
}

TEST_F(OutputFormatsCli, NormalizeLandsOnTheTargetUnderTheTruePeakCeiling) {
    ExpectLoudness({
        {"--normalize -16", -16.0, "normalized to -16.0 LUFS (gain +", false},
        {"--normalize -23 --rate 48000 --bits 32f", -23.0, "normalized to -23.0 LUFS (gain +", false},
        // loud enough that the limiter works, and the loudness still lands
        {"--normalize -8", -8.0, "normalized to -8.0 LUFS (gain +", true},
    });
}

TEST_F(OutputFormatsCli, GainIsAppliedAndLimitedInsteadOfClipped) {
    double mixLufs = 0, mixPeak = 0;
    Loudness(*mix, &mixLufs, &mixPeak);
    ExpectLoudness({
        {"--gain 6", mixLufs + 6, "gain +6.0 dB", false},
        // far past full scale: limited instead of clipped, so quieter than the gain
        {"--gain 40", NAN, "gain +40.0 dB", true},
    });
}

TEST_F(OutputFormatsCli, Mp3TagHoldsTheFieldsGivenAndTheEngineDefaults) {
    struct Case {
        std::string name, args;
        std::string title, artist, album, comment;
    } cases[] = {
        {"given.mp3", "--title 'Tést' --artist 'Björk & the Band' --album 'First' --comment 'take 3'", "Tést",
         "Björk & the Band", "First", "take 3"},
        {"defaults.mp3", "--artist Anon --rate 48000", "defaults", "Anon", "Pelluma",
         "Made with Orvashi - https://www.orvashi.com/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int status = -1;
        const std::string out = dir.path + c.name;
        const std::string text = Render("-o " + out + " " + c.args, &status);
        ASSERT_EQ(status, 0) << text;
        mpg123_handle* h = mpg123_new(nullptr, nullptr);
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(mpg123_open(h, out.c_str()), MPG123_OK);
        mpg123_scan(h);
        mpg123_id3v1* v1 = nullptr;
        mpg123_id3v2* v2 = nullptr;
        ASSERT_EQ(mpg123_id3(h, &v1, &v2), MPG123_OK);
        ASSERT_NE(v2, nullptr);
        EXPECT_EQ(v1, nullptr) << "a version 2 tag only, as the engine writes";
        auto text_of = [](const mpg123_string* s) { return s && s->fill ? std::string(s->p) : std::string(); };
        EXPECT_EQ(text_of(v2->title), c.title);
        EXPECT_EQ(text_of(v2->artist), c.artist);
        EXPECT_EQ(text_of(v2->album), c.album);
        EXPECT_EQ(text_of(v2->comment), c.comment);
        mpg123_close(h);
        mpg123_delete(h);
    }
}

TEST_F(OutputFormatsCli, BadValuesAreUsageErrors) {
    struct Case {
        std::string args, message;
    } cases[] = {
        {"-o x.wav --bits 12", "--bits 12: WAV takes 16, 24 or 32f (32-bit float)"},
        {"-o x.flac --bits 32f", "--bits 32f: FLAC takes 16 or 24"},
        {"-o x.ogg --bits 24", "--bits applies to WAV and FLAC output, not to Ogg Vorbis"},
        {"-o x.wav --rate 22050", "--rate 22050: the rate must be 44100 (the engine's own), 48000 or 96000"},
        {"-o x.mp3 --rate 96000", "--rate 96000: MP3 takes 44100 or 48000"},
        {"-o x.aiff", "the output must end in .wav, .flac, .ogg or .mp3: x.aiff"},
        {"-o x", "the output must end in .wav, .flac, .ogg or .mp3: x"},
        {"-o x.wav --gain 3 --normalize -16", "--gain and --normalize exclude each other"},
        {"-o x.wav --normalize -2", "--normalize -2: the loudness must be from -70 to -5 LUFS"},
        {"-o x.wav --gain 61", "--gain 61: the gain must be from -60 to 60 dB"},
    };
    for (const Case& c : cases) {
        int status = -1;
        const std::string text = Render(c.args, &status);
        EXPECT_EQ(status, 2) << c.args << "\n" << text;
        EXPECT_NE(text.find("kestrune: " + c.message), std::string::npos) << c.args << "\n" << text;
    }
    // the fx command takes the same options
    std::string text;
    EXPECT_EQ(RunCommand(BuildBinDir() + "/kestrune fx " + song + " -o " + dir.path + "x.wav reverb --bits 20", &text), 2)
        << text;
    EXPECT_NE(text.find("--bits 20: WAV takes 16, 24 or 32f"), std::string::npos) << text;
    for (const char* name : {"x.wav", "x.flac", "x.ogg", "x.mp3", "x.aiff", "x"}) EXPECT_FALSE(fs::exists(dir.path + name));
}

}  // namespace
