// Rendering keeps its memory bounded by what it holds, not by the song's
// length: `kestrune render` of a thirty-minute song peaks below 1.2 times
// the resident memory of a one-minute song (peak RSS of the child process).
#include "export_fixtures.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr const char* kFont = "/usr/share/sounds/sf2/TimGM6mb.sf2";

// 120 quarter notes a minute in 4/4 (a bar = 2 s), a piano note on every
// beat, so that the song's events grow with its length too.
std::vector<uint8_t> BeatSong(int bars) {
    std::vector<uint8_t> t = {0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20, 0x00, 0xFF, 0x58, 0x04, 4, 2, 24, 8,
                              0x00, 0xC0, 0x00};
    for (int beat = 0; beat < bars * 4; ++beat) {
        const uint8_t key = uint8_t(48 + beat % 24);
        AppendVarLen(&t, beat == 0 ? 0 : 32);
        t.insert(t.end(), {0x90, key, 90});
        AppendVarLen(&t, 160);
        t.insert(t.end(), {0x80, key, 0});
    }
    t.insert(t.end(), {32, 0xFF, 0x2F, 0x00});
    std::vector<uint8_t> f = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0, 192, 'M', 'T', 'r', 'k'};
    for (int s = 24; s >= 0; s -= 8) f.push_back(uint8_t(t.size() >> s));
    f.insert(f.end(), t.begin(), t.end());
    return f;
}

struct RenderRun {
    int status = -1;
    long peakKb = 0;
    uintmax_t outputBytes = 0;
};

// Runs `kestrune render SONG -o OUT` as a child and takes its peak resident
// memory from wait4; the output is measured and removed.
RenderRun Render(const TempDir& dir, int bars) {
    const std::string song = dir.path + "song" + std::to_string(bars) + ".mid";
    const std::vector<uint8_t> image = BeatSong(bars);
    std::ofstream(song, std::ios::binary).write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
    const std::string out = dir.path + "out.wav", work = dir.path + "work", cli = BuildBinDir() + "/kestrune";
    RenderRun run;
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execl(cli.c_str(), cli.c_str(), "render", song.c_str(), "-o", out.c_str(), "--workdir", work.c_str(), "--font",
              kFont, static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) return run;
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.peakKb = usage.ru_maxrss;
    std::error_code ec;
    run.outputBytes = fs::file_size(out, ec);
    fs::remove(out, ec);
    return run;
}

TEST(RenderMemory, AThirtyMinuteSongPeaksBelowOnePointTwoTimesAOneMinuteSong) {
#ifdef KESTRUNE_SANITIZED_BUILD
    GTEST_SKIP() << "peak memory is measured on the plain build (the sanitizers' shadow and quarantine grow with work)";
#endif
    if (!fs::exists(kFont)) GTEST_SKIP() << "no " << kFont;
    TempDir dir;
    const RenderRun minute = Render(dir, 30), halfHour = Render(dir, 900);
    ASSERT_EQ(minute.status, 0);
    ASSERT_EQ(halfHour.status, 0);
    // Each rendered its whole song: 44,100 stereo 16-bit frames a second.
    EXPECT_GE(minute.outputBytes, 60u * 44100 * 4);
    EXPECT_GE(halfHour.outputBytes, 1800u * 44100 * 4);
    EXPECT_LT(double(halfHour.peakKb), 1.2 * double(minute.peakKb))
        << "one minute: " << minute.peakKb << " kB, thirty minutes: " << halfHour.peakKb << " kB";
}

}  // namespace
