// The instrument registry over the real synthesis run-time and soundfont:
// which entry a ninth instrument evicts, lookups that refresh an entry, and
// the default fonts.
#include "model_fixture.h"
#include "sf2_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr const char* kFont = kTestFont;

// Packs the paths into the flat array that the font calls take: path i starts at i *
// kFontPathSlot. The zero fill and the limit of kFontPathSlot - 1 leave every slot terminated, so
// a longer path is cut short.
std::vector<char> Slots(const std::vector<std::string>& paths) {
    std::vector<char> slots(paths.size() * kFontPathSlot, 0);
    for (size_t i = 0; i < paths.size(); ++i) std::strncpy(&slots[i * kFontPathSlot], paths[i].c_str(), kFontPathSlot - 1);
    return slots;
}

// Lists the ids in container order. The cases below rely on that order running from the least
// recently used entry to the newest.
std::string RegistryIds() {
    std::string out;
    for (InstrumentEntry* e : g.instruments) {
        if (!out.empty()) out += ' ';
        out += std::to_string(e->instrumentId);
    }
    return out;
}

// Scans the container directly instead of calling FindOrCreateInstrument, because a lookup through
// that function refreshes the entry and would disturb the order under test. Returns null for an
// absent id.
InstrumentEntry* Entry(int id) {
    for (InstrumentEntry* e : g.instruments)
        if (e->instrumentId == id) return e;
    return nullptr;
}

// A skip raised in SetUp keeps the test body from running, so the tests can assume that kFont
// opens.
class Registry : public ModelFixture {
protected:
    void SetUp() override {
        ModelFixture::SetUp();
        if (!FontAvailable()) GTEST_SKIP() << "the synthesis run-time opens no soundfonts yet";
    }
    // One slot, to be passed with a count of 1.
    std::vector<char> font = Slots({kFont});
};

// Steps: "L<id>" loads with the font, "U<id>" marks the entry as used by a
// stream, "R<id>" frees it of streams, "F<id>" looks it up (count 0).
struct LoadOrder {
    const char* name;
    const char* steps;
    const char* registry;  // ids, least recently used first
};

TEST_F(Registry, NinthInstrumentEvictsTheLeastRecentlyUsedIdleOne) {
    // In the second case F0 moves 0 behind 7, so L8 finds 1 the oldest and evicts it. In the
    // third, 0 and 1 have streams, so 2 goes. In the fourth, L8 finds eight busy entries and makes
    // a ninth; L9 then adds a tenth although 0, 1 and 2 are idle again.
    const LoadOrder cases[] = {
        {"oldest idle goes", "L0 L1 L2 L3 L4 L5 L6 L7 L8", "1 2 3 4 5 6 7 8"},
        {"a lookup refreshes", "L0 L1 L2 L3 L4 L5 L6 L7 F0 L8", "2 3 4 5 6 7 0 8"},
        {"entries in use stay", "L0 U0 L1 U1 L2 L3 L4 L5 L6 L7 L8", "0 1 3 4 5 6 7 8"},
        {"all busy: grows, then never evicts", "L0 U0 L1 U1 L2 U2 L3 U3 L4 U4 L5 U5 L6 U6 L7 U7 L8 R0 R1 R2 L9",
         "0 1 2 3 4 5 6 7 8 9"},
        {"the default fonts are never evicted", "L255 L0 L1 L2 L3 L4 L5 L6 L7", "255 1 2 3 4 5 6 7"},
        {"an existing id is found, not reloaded", "L0 L1 L0", "1 0"},
        {"a lookup of a missing id makes nothing", "L0 F5", "0"},
    };
    for (const LoadOrder& c : cases) {
        SCOPED_TRACE(c.name);
        std::istringstream steps(c.steps);
        std::string step;
        while (steps >> step) {
            int id = std::stoi(step.substr(1));
            switch (step[0]) {
            case 'L': {
                // Taken before the load, since afterwards a new entry could not be told from one
                // that was already there.
                InstrumentEntry* before = Entry(id);
                InstrumentEntry* e = FindOrCreateInstrument(id, 1, font.data());
                ASSERT_NE(e, nullptr) << step;
                if (before) {
                    EXPECT_EQ(e, before) << "found, not made again";
                }
                // Holds for a repeated load too: finding the entry must not add a second handle.
                EXPECT_EQ(e->handles.size(), 1u);
                break;
            }
            // Any element in streams marks the entry as in use; the number is made up and differs
            // per id. U and R dereference the entry unchecked, so a step string must load an id
            // before naming it here.
            case 'U': Entry(id)->streams.push_back(0x7FFF0000u + uint32_t(id)); break;
            case 'R': Entry(id)->streams.clear(); break;
            case 'F': FindOrCreateInstrument(id, 0, nullptr); break;
            }
        }
        EXPECT_EQ(RegistryIds(), c.registry);
        // The made-up stream numbers are dropped before the registry is freed. Each case needs an
        // empty registry, because RegistryIds reports whatever an earlier case left behind.
        for (InstrumentEntry* e : g.instruments) e->streams.clear();
        FreeInstrumentRegistry();
    }
}

TEST_F(Registry, FontsThatDoNotOpenMakeNoEntry) {
    TempDir fonts;
    std::string notAFont = fonts.path + "not-a-font.sf2";
    std::FILE* f = std::fopen(notAFont.c_str(), "wb");
    std::fputs("RIFF....sfbk but not really", f);
    // Closing flushes the text to disk, so the load below reads the whole file and not an empty
    // one.
    std::fclose(f);
    for (const std::string& path : {notAFont, fonts.path + "missing.sf2"}) {
        std::vector<char> slot = Slots({path});
        EXPECT_EQ(FindOrCreateInstrument(3, 1, slot.data()), nullptr) << path;
    }
    // The font is good here, so only the id can be the reason for refusal. It must not wrap to its
    // low byte, 44.
    EXPECT_EQ(FindOrCreateInstrument(300, 1, font.data()), nullptr) << "ids are one byte";
    // One good font among bad ones is enough.
    std::vector<char> mixed = Slots({fonts.path + "missing.sf2", kFont});
    // Only the second slot opens, so the entry holds one handle for a count of two.
    InstrumentEntry* e = FindOrCreateInstrument(4, 2, mixed.data());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->handles.size(), 1u);
    // The failed loads of 3 and 300 left nothing behind.
    EXPECT_EQ(RegistryIds(), "4");
}

// The steps build on each other: a single font, the same font again, a group, a second group, a
// bad path and finally no fonts. Each expectation depends on the state left by the step before.
TEST_F(Registry, DefaultFontsAreSetOnceAndRefusedWhenNoneLoads) {
    LogCapture log;
    EXPECT_EQ(SetDefaultFont(1, font.data()), 0u);
    EXPECT_TRUE(log.HasLine("Use single font as defualt.\n"));
    InstrumentEntry* fonts255 = Entry(255);
    ASSERT_NE(fonts255, nullptr);
    // Kept to show that the second call leaves the loaded font in place; a reload could give
    // another handle.
    const DWORD handle = fonts255->handles.at(0);
    EXPECT_EQ(SetDefaultFont(1, font.data()), 0u);
    EXPECT_EQ(Entry(255)->handles.at(0), handle) << "the same path reloads nothing";

    // The same path twice still gives two handles, so a group is not reduced to its distinct
    // fonts.
    std::vector<char> two = Slots({kFont, kFont});
    EXPECT_EQ(SetDefaultFont(2, two.data()), 0u);
    EXPECT_TRUE(log.HasLine("Use group fonts as defualt.\n"));
    EXPECT_EQ(Entry(255)->handles.size(), 2u);
    EXPECT_STREQ(g.defaultFontName, "extend fonts");
    // None of these three names is a font that was set up, yet the call succeeds and the count
    // stays 2, neither 3 nor 0.
    EXPECT_EQ(SetDefaultFont(3, Slots({"a", "b", "c"}).data()), 0u) << "a group after a group changes nothing";
    EXPECT_EQ(Entry(255)->handles.size(), 2u);

    // Every byte of the slot is filled, leaving no terminator; reading it as a plain C string
    // would run past the vector.
    std::vector<char> unterminated(kFontPathSlot, 'x');
    EXPECT_EQ(SetDefaultFont(1, unterminated.data()), 1u) << "a path that does not fit is refused";
    EXPECT_EQ(Entry(255)->handles.size(), 2u) << "and the fonts stay";

    // The call returns E_FAIL and still has an effect: entry 255 stays in the registry with no
    // handles.
    EXPECT_EQ(SetDefaultFont(0, nullptr), 0x80004005u);
    EXPECT_TRUE(Entry(255)->handles.empty()) << "count 0 frees the default fonts";
}

TEST_F(Registry, FontInfoListsMelodicAndDrumPresets) {
    char name[256];
    std::vector<PresetInfo> melodic(128), drums(128);
    // Starting at -1 makes a count that was never written fail the checks.
    int32_t melodicCount = -1, drumCount = -1;
    ASSERT_EQ(GetFontInfo(kFont, name, &melodicCount, melodic.data(), &drumCount, drums.data()), 0u);
    EXPECT_EQ(melodicCount, 128) << "TimGM6mb has a full General MIDI bank";
    EXPECT_GE(drumCount, 1);
    EXPECT_LE(drumCount, 128);
    bool piano = false;
    // Looks for program 0 at any index, so the test does not depend on the order of the records.
    for (int i = 0; i < melodicCount; ++i) piano = piano || melodic[size_t(i)].preset == 0;
    EXPECT_TRUE(piano);
    for (int i = 0; i < melodicCount; ++i) EXPECT_LT(std::strlen(melodic[size_t(i)].name), 40u);
    // Set to a nonzero value so that the zeros expected after the failure must come from the call
    // itself.
    melodicCount = drumCount = 5;
    EXPECT_EQ(GetFontInfo("/nonexistent.sf2", name, &melodicCount, melodic.data(), &drumCount, drums.data()), 1u);
    EXPECT_EQ(melodicCount, 0);
    EXPECT_EQ(drumCount, 0);
}

TEST_F(Registry, FontInfoKeepsToTheHostsArraysAndNameBuffer) {
    // 150 melodic presets (numbers past 127 too), 3 in bank 1, 2 drums, and a
    // font name as long as the format allows (255 characters).
    std::vector<Sf2Preset> presets;
    // Presets 128 to 149 are the surplus that must not reach the host's array of 128.
    for (uint16_t i = 0; i < 150; ++i) presets.push_back({0, i, "melodic " + std::to_string(i)});
    for (uint16_t i = 0; i < 3; ++i) presets.push_back({1, i, "variation"});
    presets.push_back({128, 0, "Standard kit"});
    presets.push_back({128, 25, "Electronic kit"});
    const std::string longName(255, 'N');
    TempDir fonts;
    const std::string path = fonts.path + "wide.sf2";
    const std::vector<uint8_t> bytes = MakeSf2(longName, presets);
    // The temporary stream closes at the end of this statement, so the file is complete before
    // GetFontInfo opens it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), long(bytes.size()));

    // Each array is longer than the limit it tests, so an overrun lands in the spare elements,
    // where it can be seen, and not in a neighbouring member.
    struct Guarded {
        char name[kFontNameBuffer + 16];
        PresetInfo melodic[kMaxPresetsPerBank + 4];
        PresetInfo drums[kMaxPresetsPerBank + 4];
    } out;
    // The pattern is nonzero, so a stray terminator or zero fill shows up as well as stray text.
    // It also means the name ends only where GetFontInfo writes a terminator.
    std::memset(&out, 0x5A, sizeof out);
    int32_t melodicCount = -1, drumCount = -1;
    ASSERT_EQ(GetFontInfo(path.c_str(), out.name, &melodicCount, out.melodic, &drumCount, out.drums), 0u);
    EXPECT_EQ(std::string(out.name), longName);
    EXPECT_EQ(uint8_t(out.name[kFontNameBuffer]), 0x5A) << "nothing written past the name buffer";
    EXPECT_EQ(melodicCount, kMaxPresetsPerBank) << "150 listed by the font, 128 stored";
    EXPECT_STREQ(out.melodic[127].name, "melodic 127");
    // Samples the first name byte of each of the four spare records.
    for (int i = kMaxPresetsPerBank; i < kMaxPresetsPerBank + 4; ++i)
        EXPECT_EQ(uint8_t(out.melodic[i].name[0]), 0x5A) << "nothing written past 128 records";
    // The font holds 155 presets in all; counting the three of bank 1 as drums would give 5.
    EXPECT_EQ(drumCount, 2) << "bank 1 is ignored; bank 128 is drums";
    EXPECT_STREQ(out.drums[0].name, "Standard kit");
    // The record at index 1 keeps the font's own preset number, 25, so index and number must not
    // be confused.
    EXPECT_EQ(out.drums[1].preset, 25);
}

}  // namespace
