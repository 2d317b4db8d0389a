// kestrune play on the virtual null output, through the CLI as a user runs it:
// the captured sound, the bar display and the errors for bad input.
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

struct Capture {
    int rate = 0, channels = 0, bits = 0, format = 0;
    std::vector<float> samples;  // interleaved
};

// Reads the PCM or float WAV that the null output wrote.
bool ReadCapture(const std::string& path, Capture* c) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    if (bytes.size() < 44 || std::memcmp(bytes.data(), "RIFF", 4) != 0) return false;
    size_t pos = 12;
    while (pos + 8 <= bytes.size()) {
        uint32_t size;
        std::memcpy(&size, &bytes[pos + 4], 4);
        const char* id = &bytes[pos];
        const size_t body = pos + 8;
        if (std::memcmp(id, "fmt ", 4) == 0 && body + 16 <= bytes.size()) {
            uint16_t format, channels, bits;
            uint32_t rate;
            std::memcpy(&format, &bytes[body], 2);
            std::memcpy(&channels, &bytes[body + 2], 2);
            std::memcpy(&rate, &bytes[body + 4], 4);
            std::memcpy(&bits, &bytes[body + 14], 2);
            c->format = format, c->channels = channels, c->rate = int(rate), c->bits = bits;
        } else if (std::memcmp(id, "data", 4) == 0) {
            const size_t end = std::min(bytes.size(), body + size_t(size == 0 ? bytes.size() : size));
            for (size_t i = body; i + c->bits / 8 <= end; i += c->bits / 8) {
                if (c->bits == 32) {
                    float f;
                    std::memcpy(&f, &bytes[i], 4);
                    c->samples.push_back(f);
                } else if (c->bits == 16) {
                    int16_t s;
                    std::memcpy(&s, &bytes[i], 2);
                    c->samples.push_back(s / 32768.0f);
                }
            }
            return c->channels > 0 && c->rate > 0;
        }
        pos = body + size + (size & 1);
    }
    return false;
}

double Rms(const Capture& c, double from, double to) {
    const size_t a = size_t(from * c.rate) * c.channels, b = std::min(c.samples.size(), size_t(to * c.rate) * c.channels);
    double sum = 0;
    for (size_t i = a; i < b; ++i) sum += double(c.samples[i]) * c.samples[i];
    return b > a ? std::sqrt(sum / double(b - a)) : 0.0;
}

TEST(PlayCli, PlaysTheSongFromABarWithAClipOnTheNullOutput) {
    TempDir dir;
    const std::string demo = BuildBinDir() + "/../demo/";
    const std::string wav = dir.path + "played.wav";
    std::string output;
    // The demo is 26 bars at 100 quarter notes a minute (2.4 s a bar); from
    // bar 17 the rest is 24 s, played on a clock eight times as fast.
    const int rc = RunCommand("KESTRUNE_VIRTUAL_SPEED=8 KESTRUNE_NULL_OUTPUT_WAV=" + wav + " " + BuildBinDir() +
                                  "/kestrune play " + demo + "demo_song.mid --font /usr/share/sounds/sf2/TimGM6mb.sf2" +
                                  " --from-bar 17 --track " + demo + "demo_take.wav@9 --workdir " + dir.path,
                              &output);
    ASSERT_EQ(rc, 0) << output;
    EXPECT_NE(output.find("soundfont: /usr/share/sounds/sf2/TimGM6mb.sf2"), std::string::npos) << output;
    EXPECT_NE(output.find("bar 17\n"), std::string::npos) << output;
    EXPECT_NE(output.find("end of song\n"), std::string::npos) << output;
    Capture c;
    ASSERT_TRUE(ReadCapture(wav, &c));
    EXPECT_EQ(c.rate, 44100);
    // The output runs (silent) from the engine's start; the song sounds from
    // KE_Play until the CLI's stop at the song's end.  After the stop the
    // output plays digital silence until the tear-down frees it, for as long
    // as the tear-down takes (seconds of the fast clock on a busy machine):
    // the song is what lies before that silence.
    size_t first = 0;
    while (first < c.samples.size() && std::fabs(c.samples[first]) < 1e-3f) ++first;
    ASSERT_LT(first, c.samples.size()) << "the song sounds";
    size_t last = c.samples.size();
    while (last > first && c.samples[last - 1] == 0.0f) --last;
    const double start = double(first / c.channels) / c.rate;
    const double sounding = double(last / c.channels) / c.rate - start;
    EXPECT_NEAR(sounding, 24.0, 1.5);
    EXPECT_GT(Rms(c, start + 1.0, start + 8.0), 0.005) << "the song sounds";
}

// --fx puts the effect on the clip's track in playback: an echo of 700 ms
// at half wet repeats the noise burst 0.7 s after it, over a song that is
// nearly silent in its last bars.
TEST(PlayCli, PlaysTheClipThroughItsTrackEffect) {
    TempDir dir;
    WriteNoiseBurstWav(dir.path + "burst.wav");
    const std::string demo = BuildBinDir() + "/../demo/demo_song.mid";
    const std::string wav = dir.path + "played.wav";
    std::string output;
    const int rc = RunCommand("KESTRUNE_VIRTUAL_SPEED=8 KESTRUNE_NULL_OUTPUT_WAV=" + wav + " " + BuildBinDir() +
                                  "/kestrune play " + demo + " --font /usr/share/sounds/sf2/TimGM6mb.sf2 --from-bar 25" +
                                  " --track " + dir.path + "burst.wav@25 --fx 1:echo:50,0,700,700 --workdir " + dir.path,
                              &output);
    ASSERT_EQ(rc, 0) << output;
    Capture c;
    ASSERT_TRUE(ReadCapture(wav, &c));
    size_t first = 0;
    while (first < c.samples.size() && std::fabs(c.samples[first]) < 0.02f) ++first;
    ASSERT_LT(first, c.samples.size()) << "the burst sounds";
    const double at = double(first / c.channels) / c.rate;
    const double burst = Rms(c, at + 0.05, at + 0.35), gap = Rms(c, at + 0.45, at + 0.65);
    const double echo = Rms(c, at + 0.75, at + 1.05), after = Rms(c, at + 1.2, at + 1.5);
    EXPECT_GT(burst, 0.05) << "the dry half of the burst";
    EXPECT_NEAR(echo / burst, 1.0, 0.25) << "the echo repeats the burst at the same level";
    EXPECT_GT(echo, 4 * gap) << "with the song's quiet end between them";
    EXPECT_GT(echo, 4 * after) << "and once: no feedback";
}

TEST(PlayCli, BadInputGetsAOneLineError) {
    TempDir dir;
    std::ofstream(dir.path + "not.mid") << "this is not a MIDI file";
    const std::string demo = BuildBinDir() + "/../demo/demo_song.mid";
    const std::string cli = BuildBinDir() + "/kestrune play ";
    struct Case {
        std::string args, message;
        int code = 1;  // 3: an input file is missing
    };
    const Case cases[] = {
        {dir.path + "missing.mid", "missing.mid: no such file", 3},
        {dir.path + "not.mid", "not a standard MIDI file"},
        {demo + " --tempo 0", "tempo must lie between"},
        {demo + " --meter 5/4", "meter must be"},
        {demo + " --from-bar 500", "past the end of the song"},
        {demo + " --font " + dir.path + "none.sf2", "none.sf2: no such file", 3},
        {demo + " --output 99", "output 99 could not be opened"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        std::string output;
        EXPECT_EQ(RunCommand(cli + c.args + " --workdir " + dir.path, &output), c.code);
        EXPECT_NE(output.find("kestrune: "), std::string::npos) << output;
        EXPECT_NE(output.find(c.message), std::string::npos) << output;
    }
}

// --output CODE plays on the device named, as kestrune devices lists it:
// the endpoint (the default here) runs at the mix format it is given, the
// null output (normal device 1) at the engine's 44.1 kHz.
TEST(PlayCli, PlaysOnTheOutputDeviceItNames) {
    const std::string demo = BuildBinDir() + "/../demo/demo_song.mid";
    struct Case {
        const char* output;
        int rate;
    } cases[] = {{"", 48000}, {" --output 1", 44100}, {" --output 0x10000", 48000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        TempDir dir;
        const std::string wav = dir.path + "played.wav";
        std::string output;
        ASSERT_EQ(RunCommand("KESTRUNE_WASAPI_FORMAT=48000x2 KESTRUNE_VIRTUAL_SPEED=16 KESTRUNE_NULL_OUTPUT_WAV=" + wav + " " +
                                 BuildBinDir() + "/kestrune play " + demo + " --from-bar 25 --font " +
                                 "/usr/share/sounds/sf2/TimGM6mb.sf2 --workdir " + dir.path + c.output,
                             &output),
                  0)
            << output;
        Capture capture;
        ASSERT_TRUE(ReadCapture(wav, &capture));
        EXPECT_EQ(capture.rate, c.rate);
        EXPECT_GT(Rms(capture, 0, double(capture.samples.size()) / capture.channels / capture.rate), 1e-3) << "the song sounds";
    }
}

// The frequency between lo and hi Hz (1 Hz steps) with the strongest DFT
// magnitude over `seconds` of the capture's first channel from `from`.
double PeakFrequency(const Capture& c, double from, double seconds, double lo, double hi) {
    const size_t a = size_t(from * c.rate), n = size_t(seconds * c.rate);
    double best = 0, bestF = 0;
    for (double f = lo; f <= hi; f += 1.0) {
        double re = 0, im = 0;
        for (size_t i = 0; i < n && (a + i) * c.channels < c.samples.size(); ++i) {
            const double x = c.samples[(a + i) * c.channels], w = 2 * M_PI * f * double(i) / c.rate;
            re += x * std::cos(w);
            im += x * std::sin(w);
        }
        if (re * re + im * im > best) best = re * re + im * im, bestF = f;
    }
    return bestF;
}

// kestrune keys reading its keys from a pipe: each letter is a step of
// --step ms, '.' a rest.  The capture sounds C4 first and A4 last (a loaded
// machine may only lengthen the steps, or drop a moment of sound, which
// splits a note into two stretches of the same pitch).
TEST(KeysCli, PlaysTheLettersOfStandardInputInTurn) {
    TempDir dir;
    const std::string wav = dir.path + "keys.wav";
    std::string output;
    ASSERT_EQ(RunCommand("printf 'a.h' | KESTRUNE_VIRTUAL_SPEED=4 KESTRUNE_NULL_OUTPUT_WAV=" + wav + " " + BuildBinDir() +
                             "/kestrune keys --step 250 --font /usr/share/sounds/sf2/TimGM6mb.sf2 --workdir " + dir.path,
                         &output),
              0)
        << output;
    EXPECT_NE(output.find("played 2 notes"), std::string::npos) << output;
    Capture c;
    ASSERT_TRUE(ReadCapture(wav, &c));
    // The pitch at the start of each sounding stretch (50 ms windows).
    std::vector<double> pitches;
    bool sounding = false;
    const double length = double(c.samples.size()) / c.channels / c.rate;
    for (double t = 0; t + 0.05 < length; t += 0.05) {
        const bool now = Rms(c, t, t + 0.05) > 2e-3;
        if (now && !sounding) pitches.push_back(PeakFrequency(c, t + 0.05, 0.1, 200, 500));
        sounding = now;
    }
    ASSERT_GE(pitches.size(), 2u) << "two notes with a rest between them";
    EXPECT_NEAR(pitches.front(), 261.6, 4.0);
    EXPECT_NEAR(pitches.back(), 440.0, 4.0);
}

TEST(KeysCli, RefusesABadStepOrOutput) {
    TempDir dir;
    const std::string cli = "printf '' | " + BuildBinDir() + "/kestrune keys --font /usr/share/sounds/sf2/TimGM6mb.sf2 --workdir " + dir.path;
    struct Case {
        const char* args;
        const char* message;
    } cases[] = {{" --step 0", "--step must be 1 to 10000 ms"}, {" --output 99", "output 99 could not be opened"}};
    for (const Case& c : cases) {
        std::string output;
        EXPECT_EQ(RunCommand(cli + c.args, &output), 1) << c.args;
        EXPECT_NE(output.find(c.message), std::string::npos) << c.args << ": " << output;
    }
}

// Reads what the child wrote to the terminal until `text` shows or `seconds` pass.
bool ReadUntil(int master, std::string* seen, const std::string& text, double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (seen->find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > end) return false;
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        char buf[512];
        const ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) return seen->find(text) != std::string::npos;
        seen->append(buf, size_t(n));
    }
    return true;
}

// On a terminal kestrune keys reads keys in raw mode and gives the terminal
// back as it found it, whether it ends with q (0) or Ctrl-C (130).
TEST(KeysCli, GivesTheTerminalBackAfterQuitAndCtrlC) {
    struct Case {
        const char* keys;
        int code;
    } cases[] = {{"aq", 0}, {"a\x03", 130}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        TempDir dir;
        int master = -1, slave = -1;
        if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) GTEST_SKIP() << "no pseudo-terminal here";
        termios before{};
        ASSERT_EQ(tcgetattr(slave, &before), 0);
        ASSERT_NE(before.c_lflag & ICANON, 0u) << "a fresh terminal is in line mode";
        const std::string cli = BuildBinDir() + "/kestrune";
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            setsid();
            ioctl(slave, TIOCSCTTY, 0);
            dup2(slave, 0), dup2(slave, 1), dup2(slave, 2);
            close(master);
            setenv("KESTRUNE_VIRTUAL_SPEED", "8", 1);
            execl(cli.c_str(), "kestrune", "keys", "--font", "/usr/share/sounds/sf2/TimGM6mb.sf2", "--workdir",
                  dir.path.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        std::string seen;
        EXPECT_TRUE(ReadUntil(master, &seen, "q ends", 20)) << seen;
        termios during{};
        ASSERT_EQ(tcgetattr(slave, &during), 0);
        EXPECT_EQ(during.c_lflag & (ICANON | ECHO | ISIG), 0u) << "raw while it runs";
        const std::string keys = c.keys;
        ASSERT_EQ(write(master, keys.data(), keys.size()), ssize_t(keys.size()));
        EXPECT_TRUE(ReadUntil(master, &seen, "played 1 note", 20)) << seen;
        int status = 0;
        pid_t done = 0;
        for (int i = 0; i < 400 && done == 0; ++i) {
            done = waitpid(pid, &status, WNOHANG);
            if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (done == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            ADD_FAILURE() << "kestrune keys did not end: " << seen;
        }
        EXPECT_TRUE(WIFEXITED(status)) << seen;
        EXPECT_EQ(WEXITSTATUS(status), c.code) << seen;
        termios after{};
        ASSERT_EQ(tcgetattr(slave, &after), 0);
        EXPECT_EQ(after.c_lflag, before.c_lflag) << "the terminal's modes are back";
        EXPECT_EQ(after.c_iflag, before.c_iflag);
        close(master);
        close(slave);
    }
}

}  // namespace
