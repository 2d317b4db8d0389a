// What every command shares through its engine session: the signals that
// stop it cleanly, the workspace another engine holds, and the private
// workspaces that runs killed outright leave behind.
#include "test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <sys/file.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;

namespace {

constexpr const char* kTakeName = "~0FCBC24501511d1AFC700C04FB99436";

// A standard MIDI file of two notes 2^22 ticks apart at 96 ticks a quarter:
// about six hours at 120, within the engine's bound, so its melody renders
// until something stops it.
void WriteLongSong(const std::string& path) {
    const std::vector<uint8_t> track = {0, 0x90, 60, 100, 0x81, 0x80, 0x80, 0x00, 0x80, 60, 0, 0, 0xFF, 0x2F, 0};
    std::vector<uint8_t> file = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 0, 0, 1, 0, 96, 'M', 'T', 'r', 'k', 0, 0, 0,
                                 uint8_t(track.size())};
    file.insert(file.end(), track.begin(), track.end());
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()), std::streamsize(file.size()));
}

// Starts `kestrune ARGS` with TMPDIR set, its output into `log`.
pid_t StartCli(const std::vector<std::string>& args, const std::string& tmpdir, const std::string& log) {
    std::vector<std::string> words = {BuildBinDir() + "/kestrune"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::vector<std::string> env = {"TMPDIR=" + tmpdir};
    for (char** e = environ; *e; ++e)
        if (std::string(*e).rfind("TMPDIR=", 0) != 0) env.emplace_back(*e);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&files, 1, 2);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &files, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&files);
    return pid;
}

std::string Slurp(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Waits (up to a minute, for a loaded machine) until `ready` holds.
template <typename F>
bool WaitFor(F ready) {
    for (int i = 0; i < 3000; ++i) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// The private workspaces under `base`: kestrune-PID-XXXXXX.
std::vector<fs::path> PrivateWorkspaces(const std::string& base) {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(base))
        if (e.path().filename().string().rfind("kestrune-", 0) == 0) found.push_back(e.path());
    return found;
}

int ExitCode(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
}

// Ctrl-C or SIGTERM in the middle of a long render: the command cancels it,
// says so, exits with 130 and removes its private workspace.
TEST(CliSession, SignalsStopALongRenderAndClearItsWorkspace) {
    for (int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        TempDir dir;
        const std::string song = dir.path + "long.mid", log = dir.path + "log.txt";
        WriteLongSong(song);
        const pid_t pid = StartCli({"melody", song, "-o", dir.path + "melody.mid"}, dir.path, log);
        ASSERT_GT(pid, 0);
        // The melody is rendering once the take grows in the private workspace.
        const bool rendering = WaitFor([&] {
            for (const fs::path& w : PrivateWorkspaces(dir.path)) {
                std::error_code ec;
                if (fs::file_size(w / "temp" / (std::string(kTakeName) + ".part"), ec) > 0 && !ec) return true;
            }
            return false;
        });
        kill(pid, sig);
        EXPECT_EQ(ExitCode(pid), 130) << Slurp(log);
        ASSERT_TRUE(rendering) << Slurp(log);
        EXPECT_NE(Slurp(log).find("interrupted"), std::string::npos) << Slurp(log);
        EXPECT_TRUE(PrivateWorkspaces(dir.path).empty()) << "the workspace is removed";
        EXPECT_FALSE(fs::exists(dir.path + "melody.mid"));
    }
}

// A second command on a working directory that a running one holds is
// refused with a message that names the directory; the first goes on.
TEST(CliSession, AWorkspaceInUseIsRefused) {
    TempDir dir;
    const std::string song = dir.path + "long.mid", work = dir.path + "work/";
    WriteLongSong(song);
    const pid_t first = StartCli({"melody", song, "-o", dir.path + "melody.mid", "--workdir", work}, dir.path,
                                 dir.path + "first.txt");
    ASSERT_GT(first, 0);
    const bool locked = WaitFor([&] {
        const int fd = open((work + "temp/kestrune.lock").c_str(), O_RDONLY | O_CLOEXEC);
        const bool held = fd >= 0 && flock(fd, LOCK_SH | LOCK_NB) != 0;
        if (fd >= 0) close(fd);
        return held;
    });
    std::string output;
    const int second = locked ? RunCommand(BuildBinDir() + "/kestrune info --workdir " + work, &output) : -1;
    kill(first, SIGINT);
    EXPECT_EQ(ExitCode(first), 130) << Slurp(dir.path + "first.txt");
    ASSERT_TRUE(locked) << Slurp(dir.path + "first.txt");
    EXPECT_EQ(second, 1) << output;
    EXPECT_NE(output.find("the working directory " + work + " is in use by another engine"), std::string::npos)
        << output;
}

// Private workspaces of runs killed outright (kill -9) are removed by the
// next run; a live process's, a foreign name and a plain file stay.
TEST(CliSession, StaleWorkspacesOfDeadRunsAreRemovedAtStart) {
    TempDir dir;
    // A pid that no process has: a child that has ended and been reaped.
    const pid_t dead = fork();
    if (dead == 0) _exit(0);
    ASSERT_GT(dead, 0);
    ASSERT_EQ(ExitCode(dead), 0);
    const std::string stale = dir.path + "kestrune-" + std::to_string(dead) + "-Ab12Cd";
    const std::string alive = dir.path + "kestrune-" + std::to_string(getpid()) + "-Ef34Gh";
    const std::string foreign = dir.path + "kestrune-pulse-1";
    const std::string file = dir.path + "kestrune-" + std::to_string(dead) + "-Zz99Yy";
    for (const std::string& d : {stale, alive, foreign}) fs::create_directories(d + "/temp");
    std::ofstream(stale + "/temp/" + kTakeName) << "left behind";
    std::ofstream(file) << "not a workspace";
    const std::string log = dir.path + "log.txt";
    const pid_t pid = StartCli({"info"}, dir.path, log);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(ExitCode(pid), 0) << Slurp(log);
    EXPECT_FALSE(fs::exists(stale)) << "the dead run's workspace is removed";
    EXPECT_TRUE(fs::exists(alive));
    EXPECT_TRUE(fs::exists(foreign));
    EXPECT_TRUE(fs::exists(file));
    EXPECT_EQ(PrivateWorkspaces(dir.path).size(), 3u) << "info's own workspace is gone too";
}

}  // namespace
