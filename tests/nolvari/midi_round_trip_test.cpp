// A melody MIDI file round-trips through both libraries: Dastrel.dll reads
// it, the analyser takes its notes and gives them back, Dastrel.dll writes
// them as a file that reads back to the same notes, tempo and meter.
#include "dastrel.h"
#include "nolvari_test_support.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace {

// Any nonzero result from the library yields an empty list, so a failed load reaches the caller as
// a mismatch with the expected notes.
Entries LoadWithDastrel(const std::string& path, int* meter, int* tempo) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (DS_LoadMelody(image.data(), static_cast<int>(image.size()), meter, tempo) != 0) return {};
    int count = 0;
    // With null arrays this call only fetches the count, which sizes the buffers for the second
    // call.
    if (DS_GetMelodyNotes(nullptr, nullptr, &count) != 0) return {};
    std::vector<BYTE> p(count);
    std::vector<WORD> d(count);
    if (DS_GetMelodyNotes(p.data(), d.data(), &count) != 0) return {};
    Entries e;
    for (int i = 0; i < count; ++i) e.push_back({p[i], d[i]});
    return e;
}

// A failed ASSERT_EQ leaves only this helper, not the calling test, and needs its void return
// type.
void WriteWithDastrel(const std::string& path, const Entries& e, int meter, int tempo) {
    std::vector<BYTE> p;
    std::vector<WORD> d;
    for (auto [pitch, dur] : e) p.push_back(static_cast<BYTE>(pitch)), d.push_back(static_cast<WORD>(dur));
    ASSERT_EQ(DS_GenerateMidiFile(path.c_str(), 0, meter, tempo, 192, p.data(), d.data(), static_cast<int>(e.size())), 0);
}

TEST(MelodyMidiRoundTrip, ThroughBothLibraries) {
    ResetAnalyser();
    TempDir dir;
    const Entries melody = {{0, 576}, {67, 192}, {69, 96}, {0, 96}, {71, 288}, {72, 96}, {0, 192}, {74, 768}};
    WriteWithDastrel(dir.path + "in.mid", melody, 1, 88);
    // Starting at -1 keeps an output that was never written from passing as 1 or 88.
    int meter = -1, tempo = -1;
    const Entries read = LoadWithDastrel(dir.path + "in.mid", &meter, &tempo);
    ASSERT_EQ(read, melody);
    ASSERT_EQ(meter, 1);
    ASSERT_EQ(tempo, 88);

    ASSERT_EQ(RunNotes(read, 0, 0, meter), NV_OK);
    // RunNotes has already destroyed the analyser, so this read relies on the merged melody
    // outliving it.
    const Entries held = ReadEntries();
    EXPECT_EQ(held, melody);
    // The tempo comes from the first load, since RunNotes creates its analyser with 120, not 88.
    WriteWithDastrel(dir.path + "out.mid", held, meter, tempo);
    int meter2 = -1, tempo2 = -1;
    EXPECT_EQ(LoadWithDastrel(dir.path + "out.mid", &meter2, &tempo2), melody);
    EXPECT_EQ(meter2, 1);
    EXPECT_EQ(tempo2, 88);
    ResetAnalyser();
}

}  // namespace
