// kestrune melody end to end: a song's melody found and written back as a
// melody MIDI file, snapped on request; files it cannot use are refused.
#include "recognition_fixture.h"

#include <cstdio>
#include <filesystem>
#include <sstream>

namespace {

struct CsvNote {
    double onset;
    int pitch;
};

// The notes of a melody CSV (onset,offset,pitch,bar,beat).
std::vector<CsvNote> CsvNotes(const std::string& path) {
    const std::vector<uint8_t> text = ReadFile(path);
    std::istringstream in(std::string(text.begin(), text.end()));
    std::string line;
    std::vector<CsvNote> notes;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
        double onset = 0, offset = 0;
        int pitch = 0;
        if (std::sscanf(line.c_str(), "%lf,%lf,%d", &onset, &offset, &pitch) == 3) notes.push_back({onset, pitch});
    }
    return notes;
}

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
    // As SVG the roll is the one `kestrune transcribe` draws: a pitch axis
    // with the sung note's name, seconds and bars below, a legend, the tempo
    // and meter; no frame-pitch entry, as the take gives no frame pitch here.
    const std::string svg = dir.path + "melody.svg";
    ASSERT_EQ(RunCommand("KESTRUNE_VIRTUAL_SPEED=4 " + cli + " --plot " + svg, &output), 0) << output;
    const std::vector<uint8_t> drawn = ReadFile(svg);
    const std::string roll(drawn.begin(), drawn.end());
    const std::vector<CsvNote> sung = CsvNotes(csv);
    ASSERT_FALSE(sung.empty());
    const char* const names[12] = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};
    const std::string first = ">" + std::string(names[sung[0].pitch % 12]) + std::to_string(sung[0].pitch / 12 - 1) + "</text>";
    for (const std::string& part : {std::string("<svg "), first, std::string(">0s</text>"), std::string(">1s</text>"),
                                    std::string(">time</text>"), std::string(">bar</text>"), std::string(">2</text>"),
                                    std::string(">notes</text>"), std::string(">tempo 240, 4/4</text>"), std::string("</svg>")})
        EXPECT_NE(roll.find(part), std::string::npos) << part;
    EXPECT_EQ(roll.find("frame pitch"), std::string::npos);
    EXPECT_EQ(RunCommand(cli + " --plot " + dir.path + "melody.jpg", &output), 1);
    EXPECT_NE(output.find(".png or .svg"), std::string::npos) << output;
    // The melody belongs to the vocal track only.
    EXPECT_EQ(RunCommand("KESTRUNE_CAPTURE_WAV=" + capture + " " + BuildBinDir() + "/kestrune record " + song +
                             " --from-bar 1 --punch-in 1 --punch-out 2 --track 1 -o " + wav + " --melody " + csv,
                         &output),
              1);
    EXPECT_NE(output.find("--track 0"), std::string::npos) << output;
}

// A take into the vocal track punched in at bar 3: the sung bars are in the
// take, and the melody recognised live is the one `kestrune transcribe`
// finds in that take, two bars later.
TEST_F(MelodyCommand, RecordPunchedInLaterKeepsTheSungBarsAndTheirMelody) {
    const singer::Take take = MakeTake("clean", 7, 4, 120);  // a bar is 2 s
    std::vector<int16_t> capture(2 * 2 * 44100, 0);            // the singer starts at bar 3
    capture.insert(capture.end(), take.pcm.begin(), take.pcm.end());
    const std::string wav = dir.path + "capture.wav", song = dir.path + "song.mid", out = dir.path + "take.wav",
                      live = dir.path + "live.csv", offline = dir.path + "offline.csv";
    ASSERT_TRUE(singer::WriteWav(wav, capture));
    WriteFile(song, singer::SilentSong(8, 120));
    std::string output;
    ASSERT_EQ(RunCommand("KESTRUNE_VIRTUAL_SPEED=4 KESTRUNE_CAPTURE_WAV=" + wav + " " + BuildBinDir() +
                             "/kestrune record " + song + " --from-bar 1 --punch-in 3 --punch-out 5 --track 0 --input 0 -o " +
                             out + " --melody " + live + " --workdir " + dir.path + "work",
                         &output),
              0)
        << output;
    std::vector<int16_t> pcm;
    int rate = 0;
    ASSERT_TRUE(singer::ReadWav(out, pcm, &rate));
    EXPECT_EQ(pcm.size(), 2u * 2 * 44100);
    int peak = 0;
    for (int16_t v : pcm) peak = std::max(peak, std::abs(int(v)));
    EXPECT_GT(peak, 2000) << "the take is silent";

    ASSERT_EQ(RunCommand(BuildBinDir() + "/kestrune transcribe " + out + " --tempo 120 -o " + offline, &output), 0) << output;
    const std::vector<CsvNote> sung = CsvNotes(live), found = CsvNotes(offline);
    EXPECT_GE(sung.size(), 3u);
    ASSERT_EQ(sung.size(), found.size());
    const double frame = 60.0 / 120 / 48;  // the analysis frame step at 120
    for (size_t i = 0; i < sung.size(); ++i) {
        EXPECT_EQ(sung[i].pitch, found[i].pitch) << "note " << i;
        // The CSV's four decimals round each onset once more.
        EXPECT_NEAR(sung[i].onset - 4.0, found[i].onset, frame + 1e-4) << "note " << i;
    }
}

// A take that comes back empty fails the command when the input carried
// signal (here the capture device is pulled out before the free take's
// punch-in, half a bar = 2 s in at 60, so that the meter sees it a few
// times first) and leaves no take file; a silent input gives a silent take,
// said on standard error.
TEST_F(MelodyCommand, RecordSaysWhenTheTakeIsEmpty) {
    struct Case {
        const char* what;
        const char* env;
        bool signal;
        int exit;
        const char* message;
    } cases[] = {
        {"the capture lost before the punch-in", "KESTRUNE_CAPTURE_UNPLUG_MS=1800 ", true, 1, "although the input carried signal"},
        {"a silent input", "", false, 0, "the input carried no signal"},
    };
    const std::string song = dir.path + "song.mid";
    WriteFile(song, singer::SilentSong(4, 60));
    const singer::Take take = MakeTake("clean", 7, 2, 60);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string wav = dir.path + "capture.wav", out = dir.path + "take.wav";
        ASSERT_TRUE(singer::WriteWav(wav, c.signal ? take.pcm : std::vector<int16_t>(take.pcm.size(), 0)));
        std::filesystem::remove(out);
        std::string output;
        EXPECT_EQ(RunCommand(std::string(c.env) + "KESTRUNE_VIRTUAL_SPEED=4 KESTRUNE_CAPTURE_WAV=" + wav + " " +
                                 BuildBinDir() + "/kestrune record " + song +
                                 " --from-bar 1 --punch-in 1 --punch-out 3 --track 0 --input 0 -o " + out,
                             &output),
                  c.exit)
            << output;
        EXPECT_NE(output.find(c.message), std::string::npos) << output;
        EXPECT_EQ(std::filesystem::exists(out), c.exit == 0);
    }
}

}  // namespace
