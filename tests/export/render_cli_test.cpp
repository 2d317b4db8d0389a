// kestrune render as a user runs it: a real song to WAV and MP3 with a clip,
// the plain percentages when not on a terminal, one-line errors for bad
// input, and Ctrl-C ending in a clean cancel.
#include "export_fixtures.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr const char* kFont = "/usr/share/sounds/sf2/TimGM6mb.sf2";

std::string Kestrune() { return BuildBinDir() + "/kestrune"; }

void WriteBytes(const std::string& path, const std::vector<uint8_t>& b) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

class RenderCli : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(kFont)) GTEST_SKIP() << "no " << kFont;
        song = dir.path + "song.mid";
        WriteBytes(song, ChordSong(3));
        clip = dir.path + "clip.wav";
        WriteSineWav(clip, 1000.0, 1.0, 12000);
        tenMs = dir.path + "ten_ms.wav";
        WriteSineWav(tenMs, 440.0, 0.01, 12000);
    }
    std::string Render(const std::string& args, int* status, const std::string& font = kFont) {
        std::string out;
        *status = RunCommand(Kestrune() + " render " + args + " --workdir " + dir.path + "work --font " + font, &out);
        return out;
    }
    TempDir dir;
    std::string song, clip, tenMs;
};

TEST_F(RenderCli, WritesWavAndMp3WithPlainPercentages) {
    for (const char* name : {"out.wav", "out.mp3"}) {
        const std::string out = dir.path + name;
        int status = -1;
        // The 10 ms clip is shorter than the minimum length: the load drops it.
        const std::string text = Render(song + " -o " + out + " --track " + clip + "@2 --track " + tenMs + "@2", &status);
        ASSERT_EQ(status, 0) << text;
        EXPECT_TRUE(fs::exists(out));
        EXPECT_FALSE(fs::exists(out + ".part"));
        int last = -1, count = 0;
        for (const std::string& l : Lines(text)) {
            if (l.empty() || l.back() != '%') continue;
            const int p = std::stoi(l);
            EXPECT_GT(p, last) << "each percentage once, rising";
            last = p;
            ++count;
        }
        EXPECT_EQ(last, 100) << text;
        // Into a pipe: one line as each quarter passes, the end included.
        EXPECT_GE(count, 1) << text;
        EXPECT_LE(count, 4) << text;
        EXPECT_NE(text.find("wrote " + out), std::string::npos) << text;
    }
    // The WAV holds the song: 3 bars at the song's own 120 a minute (6 s),
    // where the song and the clip have both ended.
    EXPECT_EQ(fs::file_size(dir.path + "out.wav"), 44u + 6u * 176400u);
}

// The song on four threads and on the default count (the cores this process
// may use) gives the file of one thread: the same length and every sample
// within one 16-bit step (-90 dBFS).
TEST_F(RenderCli, JobsGiveTheSamplesOfOneThread) {
    auto render = [&](const std::string& name, const std::string& jobs) {
        int status = -1;
        const std::string out = dir.path + name;
        const std::string text = Render(song + " -o " + out + " --accompaniment-only" + jobs, &status);
        EXPECT_EQ(status, 0) << text;
        return ReadWavSamples16(out);
    };
    const std::vector<int16_t> one = render("one.wav", " --jobs 1");
    ASSERT_GT(one.size(), 44100u * 2 * 5);
    for (const char* jobs : {" --jobs 4", ""}) {
        SCOPED_TRACE(jobs);
        const std::vector<int16_t> many = render("many.wav", jobs);
        ASSERT_EQ(many.size(), one.size());
        int worst = 0;
        for (size_t i = 0; i < one.size(); ++i) worst = std::max(worst, std::abs(int(many[i]) - int(one[i])));
        EXPECT_LE(worst, 1);
    }
}

TEST_F(RenderCli, BadInputGetsOneLineError) {
    std::ofstream(dir.path + "text.mid") << "this is not a MIDI file\n";
    std::vector<uint8_t> cut = ChordSong(3);
    cut.resize(30);
    WriteBytes(dir.path + "cut.mid", cut);
    std::vector<uint8_t> slow = ChordSong(3);
    slow[26] = slow[27] = slow[28] = 0xFF;  // the tempo event: 16,777,215 us a quarter
    WriteBytes(dir.path + "slow.mid", slow);
    ASSERT_EQ(mkfifo((dir.path + "pipe.wav").c_str(), 0600), 0);
    std::ofstream(dir.path + "font.sf2") << "not a soundfont";
    struct Case {
        std::string args;
        std::string message;
        std::string font = kFont;
        int code = 1;  // 3: an input file is missing
    } cases[] = {
        {dir.path + "text.mid -o x.wav", "not a standard MIDI file"},
        {dir.path + "cut.mid -o x.wav", "a track runs past the end of the file"},
        {dir.path + "absent.mid -o x.wav", "absent.mid: no such file", kFont, 3},
        {song + " -o " + dir.path + "x.wav --meter 5/4", "meter must be"},
        {song + " -o " + dir.path + "x.wav --track " + clip + "@0", "--track wants FILE@BAR"},
        {song + " -o " + dir.path + "x.wav --track " + dir.path + "none.wav@1", "none.wav: no such file", kFont, 3},
        {song + " -o " + dir.path + "no/dir/x.wav", "export to"},
        {dir.path + "slow.mid -o " + dir.path + "x.wav", "tempo event of 16777215 microseconds"},
        {song + " -o " + dir.path + "x.wav --track " + dir.path + "pipe.wav@1", "pipe.wav: a named pipe (FIFO), not a regular file"},
        {song + " -o " + dir.path + "x.wav", "font.sf2: not a soundfont the engine can load", dir.path + "font.sf2"},
    };
    for (const Case& c : cases) {
        int status = -1;
        const std::string text = Render(c.args, &status, c.font);
        EXPECT_EQ(status, c.code) << c.args << "\n" << text;
        std::vector<std::string> errors;
        for (const std::string& l : Lines(text))
            if (l.rfind("kestrune: ", 0) == 0) errors.push_back(l);
        ASSERT_EQ(errors.size(), 1u) << text;
        EXPECT_NE(errors[0].find(c.message), std::string::npos) << errors[0];
        EXPECT_FALSE(fs::exists(dir.path + "x.wav"));
    }
}

// A named pipe under the output name is written in place: the WAV streams
// whole, with the sizes of a stream, as a reader on the pipe takes it.
TEST_F(RenderCli, WritesIntoANamedPipeInPlace) {
    const std::string pipe = dir.path + "pipe.wav";
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    std::vector<uint8_t> piped;
    std::thread reader([&] { piped = ReadAll(pipe); });
    int status = -1;
    const std::string text = Render(song + " -o " + pipe, &status);
    // A command that never opened the pipe would leave the reader waiting.
    if (int fd = open(pipe.c_str(), O_WRONLY | O_NONBLOCK); fd >= 0) close(fd);
    reader.join();
    EXPECT_EQ(status, 0) << text;
    EXPECT_NE(text.find("wrote " + pipe + " (written in place"), std::string::npos) << text;
    ASSERT_EQ(piped.size(), 44u + 6u * 176400u);
    EXPECT_EQ(U32(piped, 4), 0xFFFFFFFFu);
    EXPECT_EQ(U32(piped, 40), 0xFFFFFFFFu);
    EXPECT_TRUE(fs::is_fifo(pipe));
}

// A song without a note or event after its start mixes down to a header
// alone: the file is written as the engine writes it, but the command says so
// and fails instead of reporting a render.
TEST_F(RenderCli, AnEmptySongIsToldAndFails) {
    const std::vector<uint8_t> empty = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0, 192,
                                        'M', 'T', 'r', 'k', 0, 0, 0, 4, 0x00, 0xFF, 0x2F, 0x00};
    WriteBytes(dir.path + "empty.mid", empty);
    const std::string out = dir.path + "empty.wav";
    int status = -1;
    const std::string text = Render(dir.path + "empty.mid -o " + out, &status);
    EXPECT_EQ(status, 1) << text;
    EXPECT_NE(text.find("kestrune: " + dir.path + "empty.mid holds nothing to play"), std::string::npos) << text;
    EXPECT_EQ(text.find("wrote "), std::string::npos) << text;
    EXPECT_EQ(fs::file_size(out), 44u);
}

TEST_F(RenderCli, InterruptCancelsAndLeavesNoFile) {
    const std::string longSong = dir.path + "long.mid";
    WriteBytes(longSong, ChordSong(60));  // two minutes
    const std::string out = dir.path + "long.mp3";
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(pipeFds[1], STDERR_FILENO);
        close(pipeFds[0]);
        const std::string work = dir.path + "work";
        execl(Kestrune().c_str(), "kestrune", "render", longSong.c_str(), "-o", out.c_str(), "--font", kFont, "--workdir",
              work.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(pipeFds[1]);
    FILE* err = fdopen(pipeFds[0], "r");
    char line[256];
    bool sent = false;
    std::string seen;
    while (std::fgets(line, sizeof line, err)) {
        seen += line;
        if (!sent && std::atoi(line) >= 20) {
            kill(pid, SIGINT);
            sent = true;
        }
    }
    std::fclose(err);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(sent) << seen;
    ASSERT_TRUE(WIFEXITED(status)) << seen;
    EXPECT_EQ(WEXITSTATUS(status), 130) << seen;
    EXPECT_NE(seen.find("cancelled"), std::string::npos) << seen;
    EXPECT_FALSE(fs::exists(out));
    EXPECT_FALSE(fs::exists(out + ".part"));
}

}  // namespace
