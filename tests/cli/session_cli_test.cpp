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
#include <sys/file.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr const char* kTakeName = "~0FCBC24501511d1AFC700C04FB99436";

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
        const pid_t pid = SpawnCli({"melody", song, "-o", dir.path + "melody.mid"}, dir.path, log);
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
    const pid_t first = SpawnCli({"melody", song, "-o", dir.path + "melody.mid", "--workdir", work}, dir.path,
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
    const pid_t pid = SpawnCli({"info"}, dir.path, log);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(ExitCode(pid), 0) << Slurp(log);
    EXPECT_FALSE(fs::exists(stale)) << "the dead run's workspace is removed";
    EXPECT_TRUE(fs::exists(alive));
    EXPECT_TRUE(fs::exists(foreign));
    EXPECT_TRUE(fs::exists(file));
    EXPECT_EQ(PrivateWorkspaces(dir.path).size(), 3u) << "info's own workspace is gone too";
}

}  // namespace
