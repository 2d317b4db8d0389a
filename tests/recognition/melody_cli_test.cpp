// kestrune melody end to end: a song's melody found and written back as a
// melody MIDI file, snapped on request; files it cannot use are refused.
#include "recognition_fixture.h"

namespace {

class MelodyCommand : public EngineTest {};

TEST_F(MelodyCommand, WritesTheSongsMelodyAndRefusesWhatItCannotUse) {
    // A song whose melody track is named as a lead.
    const Entries melody = {{0, 384}, {67, 192}, {69, 96}, {71, 96}, {72, 576}, {0, 192}, {71, 288}, {67, 96}};
    const std::string song = dir.path + "song.mid", out = dir.path + "melody.mid", snapped = dir.path + "snapped.mid";
    WriteFile(song, MelodyFile(110, 4, 2, melody, 192, "Lead vocal"));
    const std::string cli = BuildBinDir() + "/kestrune melody ";
    std::string output;
    ASSERT_EQ(RunCommand(cli + song + " -o " + out + " --workdir " + dir.path + "work", &output), 0) << output;
    EXPECT_NE(output.find("6 notes written to"), std::string::npos) << output;
    EXPECT_EQ(FileEntries(out), melody);
    // Snapped to half notes: every start and end on a multiple of 384 ticks.
    ASSERT_EQ(RunCommand(cli + song + " -o " + snapped + " --snap 2", &output), 0) << output;
    long tick = 0;
    for (auto [p, d] : FileEntries(snapped)) {
        EXPECT_EQ(tick % 384, 0) << p;
        tick += d;
    }

    const std::string text = dir.path + "notes.mid";
    WriteFile(text, std::vector<uint8_t>(64, 'x'));
    EXPECT_EQ(RunCommand(cli + text + " -o " + out, &output), 1);
    EXPECT_NE(output.find("not a usable melody"), std::string::npos) << output;
    // A tempo event of 0xFFFFFF microseconds: 4 a minute, slower than the
    // analyser counts; told as such, not as a file that cannot be read.
    std::vector<uint8_t> slow = MelodyFile(110, 4, 2, melody, 192, "Lead vocal");
    slow[26] = slow[27] = slow[28] = 0xFF;
    WriteFile(dir.path + "slow.mid", slow);
    EXPECT_EQ(RunCommand(cli + dir.path + "slow.mid -o " + out, &output), 1);
    EXPECT_NE(output.find("tempo event of 16777215 microseconds"), std::string::npos) << output;
    EXPECT_EQ(output.find("No such file"), std::string::npos) << output;
    EXPECT_EQ(RunCommand(cli + song + " -o " + out + " --snap 7", &output), 1);
    EXPECT_NE(output.find("snapped"), std::string::npos) << output;
}

TEST_F(MelodyCommand, RecordWritesTheMelodySungIntoTrackZeroAndItsPlot) {
    // A two-bar take over a song at 240 (a bar a second): the sung notes
    // come back in the CSV, on the song's bars.
    const singer::Take take = MakeTake("clean", 51, 2, 240);
    const std::string capture = dir.path + "capture.wav", song = dir.path + "song.mid";
    ASSERT_TRUE(singer::WriteWav(capture, take.pcm));
    WriteFile(song, MelodyFile(240, 4, 2, {{0, 768 * 4}}, 0, "Piano"));
    const std::string csv = dir.path + "notes.csv", png = dir.path + "melody.png", wav = dir.path + "take.wav";
    std::string output;
    const std::string cli = "KESTRUNE_CAPTURE_WAV=" + capture + " " + BuildBinDir() + "/kestrune record " + song +
                            " --from-bar 1 --punch-in 1 --punch-out 3 --track 0 -o " + wav;
    ASSERT_EQ(RunCommand(cli + " --melody " + csv + " --plot " + png, &output), 0) << output;
    const std::vector<uint8_t> text = ReadFile(csv);
    const std::string rows(text.begin(), text.end());
    ASSERT_EQ(rows.rfind("onset,offset,pitch,bar,beat\n", 0), 0u) << rows;
    int notes = 0;
    for (char c : rows) notes += c == '\n';
    EXPECT_GE(notes - 1, 1) << rows << output;
    const std::vector<uint8_t> image = ReadFile(png);
    ASSERT_GE(image.size(), 8u);
    EXPECT_EQ(std::string(image.begin() + 1, image.begin() + 4), "PNG");
    // The melody belongs to the vocal track only.
    EXPECT_EQ(RunCommand("KESTRUNE_CAPTURE_WAV=" + capture + " " + BuildBinDir() + "/kestrune record " + song +
                             " --from-bar 1 --punch-in 1 --punch-out 2 --track 1 -o " + wav + " --melody " + csv,
                         &output),
              1);
    EXPECT_NE(output.find("--track 0"), std::string::npos) << output;
}

}  // namespace
