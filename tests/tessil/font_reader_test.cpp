// The registry's SF2 reader against FluidSynth's own: the same file must give
// the same presets and, note for note, the same samples; a damaged file must
// fail to load, never be read past its end.
#include <gtest/gtest.h>

#include <fluidsynth.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "font_reader.h"

using namespace tessil;

namespace {

const char* kFont = "/usr/share/sounds/sf2/TimGM6mb.sf2";

struct Synth {
    fluid_settings_t* settings = nullptr;
    fluid_synth_t* synth = nullptr;
    explicit Synth(bool our_reader) {
        fluid_set_log_function(FLUID_ERR, nullptr, nullptr);
        fluid_set_log_function(FLUID_WARN, nullptr, nullptr);
        settings = new_fluid_settings();
        fluid_settings_setint(settings, "synth.reverb.active", 0);
        fluid_settings_setint(settings, "synth.chorus.active", 0);
        fluid_settings_setint(settings, "synth.lock-memory", 0);
        synth = new_fluid_synth(settings);
        if (our_reader) {
            EXPECT_TRUE(UseFontReader(synth, settings));
        }
    }
    ~Synth() {
        delete_fluid_synth(synth);
        delete_fluid_settings(settings);
    }
};

// bank << 16 | program of every preset, in the font's order.
std::vector<int> Presets(fluid_synth_t* synth, int id) {
    std::vector<int> out;
    fluid_sfont_t* font = fluid_synth_get_sfont_by_id(synth, id);
    fluid_sfont_iteration_start(font);
    while (fluid_preset_t* p = fluid_sfont_iteration_next(font))
        out.push_back(fluid_preset_get_banknum(p) << 16 | fluid_preset_get_num(p));
    return out;
}

// One low and one high note of a preset, held and released.
std::vector<float> PlayPreset(fluid_synth_t* synth, int id, int preset) {
    const int bank = preset >> 16, program = preset & 0xFFFF;
    const int channel = bank == 128 ? 9 : 0;
    fluid_synth_all_sounds_off(synth, -1);
    fluid_synth_program_select(synth, channel, unsigned(id), unsigned(bank), unsigned(program));
    std::vector<float> out(2 * 2048);
    fluid_synth_noteon(synth, channel, 40, 100);
    fluid_synth_noteon(synth, channel, 76, 100);
    fluid_synth_write_float(synth, 1024, out.data(), 0, 2, out.data(), 1, 2);
    fluid_synth_noteoff(synth, channel, 40);
    fluid_synth_noteoff(synth, channel, 76);
    fluid_synth_write_float(synth, 1024, out.data() + 2048, 0, 2, out.data() + 2048, 1, 2);
    return out;
}

// Renders every preset of the font as loaded by one reader or the other.
// One load at a time: FluidSynth shares the samples of a file loaded twice.
std::vector<std::vector<float>> PlayEveryPreset(bool our_reader, std::vector<int>* presets, long long* bytes) {
    Synth s(our_reader);
    const long long before = FontReaderBytes();
    const int id = fluid_synth_sfload(s.synth, kFont, 0);
    *bytes = FontReaderBytes() - before;
    std::vector<std::vector<float>> out;
    if (id == FLUID_FAILED) return out;
    *presets = Presets(s.synth, id);
    for (int preset : *presets) out.push_back(PlayPreset(s.synth, id, preset));
    return out;
}

TEST(FontReaderTest, EveryPresetSoundsAsThroughFluidSynthsOwnReader) {
    ASSERT_EQ(access(kFont, R_OK), 0) << "TimGM6mb soundfont missing";
    std::vector<int> own_presets, our_presets;
    long long own_bytes = 0, our_bytes = 0;
    const auto own = PlayEveryPreset(false, &own_presets, &own_bytes);
    const auto ours = PlayEveryPreset(true, &our_presets, &our_bytes);
    EXPECT_EQ(own_bytes, 0);
    // The whole file, samples and all, came through the reader.
    EXPECT_GT(our_bytes, 5000000);
    ASSERT_GT(own_presets.size(), 100u);
    ASSERT_EQ(our_presets, own_presets);
    for (size_t i = 0; i < own.size(); ++i)
        ASSERT_EQ(ours[i], own[i]) << "bank " << (own_presets[i] >> 16) << " program " << (own_presets[i] & 0xFFFF);
}

TEST(FontReaderTest, CutFilesFailToLoad) {
    ASSERT_EQ(access(kFont, R_OK), 0) << "TimGM6mb soundfont missing";
    std::FILE* in = std::fopen(kFont, "rb");
    ASSERT_NE(in, nullptr);
    std::vector<char> image(size_t(6) << 20);
    image.resize(std::fread(image.data(), 1, image.size(), in));
    std::fclose(in);
    ASSERT_GT(image.size(), size_t(1) << 20);
    char dir[] = "/tmp/font-reader-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/cut.sf2";
    // In the header chunks, in the sample chunk (the one large read), and the
    // last bytes of the preset chunks that follow it.
    for (size_t keep : {size_t(0), size_t(200), image.size() / 2, image.size() - 10}) {
        std::FILE* out = std::fopen(path.c_str(), "wb");
        ASSERT_NE(out, nullptr);
        std::fwrite(image.data(), 1, keep, out);
        std::fclose(out);
        Synth ours(true);
        EXPECT_EQ(fluid_synth_sfload(ours.synth, path.c_str(), 0), FLUID_FAILED) << keep << " bytes kept";
    }
    unlink(path.c_str());
    rmdir(dir);
}

}  // namespace
