#include "engine_session.h"

#include "cli_habits.h"
#include "interrupts.h"
#include "kestrune.h"
#include "kestrune_host.h"
#include "kplatform.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace {
// A private working directory made for this run (no --workdir and no
// KESTRUNE_WORKDIR): removed when the engine stops, so runs side by side never
// share a workspace and nothing is left behind.
std::string g_private_dir;

void CollectLine(const char* text, void* user) {
    EngineLog& log = static_cast<EngineSession*>(user)->log;
    std::string line(text);  // made before the lock, so the lock covers one append
    std::lock_guard<std::mutex> lock(log.mutex);
    log.arrived.push_back(std::move(line));
}

// A private workspace is named kestrune-PID-XXXXXX after the process that
// made it; 0 when `name` is not such a name.
long PrivateWorkspaceOwner(const std::string& name) {
    constexpr size_t kPrefix = sizeof "kestrune-" - 1, kSuffix = 6;
    if (name.compare(0, kPrefix, "kestrune-") != 0 || name.size() < kPrefix + 2 + kSuffix) return 0;
    const size_t dash = name.size() - kSuffix - 1;
    if (name[dash] != '-' || dash == kPrefix) return 0;
    long pid = 0;
    for (size_t i = kPrefix; i < dash; ++i) {
        if (name[i] < '0' || name[i] > '9' || pid > 100000000L) return 0;
        pid = pid * 10 + (name[i] - '0');
    }
    return pid;
}

// True when an engine holds the workspace lock of `dir` (a live host that
// was given the directory as its own --workdir).
bool WorkspaceLocked(const std::filesystem::path& dir) {
    const std::string lock = (dir / "temp" / "kestrune.lock").string();
    const int fd = open(lock.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    const bool held = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(fd);
    return held;
}

// A run killed with kill -9 (or a second Ctrl-C) leaves its private
// workspace behind; the next run removes those whose process is gone.  Never
// one of another user, one whose process lives (or whose pid a live process
// has taken since), or one an engine still holds.
void RemoveStalePrivateWorkspaces(const std::filesystem::path& base) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(base, ec)) {
        const std::string name = entry.path().filename().string();
        const long pid = PrivateWorkspaceOwner(name);
        if (pid <= 0 || pid == long(getpid())) continue;
        struct stat st;
        if (lstat(entry.path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid()) continue;
        if (kill(pid_t(pid), 0) == 0 || errno != ESRCH) continue;  // alive, or not ours to probe
        if (WorkspaceLocked(entry.path())) continue;
        std::error_code removeError;
        std::filesystem::remove_all(entry.path(), removeError);
    }
}

std::string MakePrivateWorkspace() {
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    RemoveStalePrivateWorkspaces(base);
    std::string pattern = (base / ("kestrune-" + std::to_string(getpid()) + "-XXXXXX")).string();
    return mkdtemp(pattern.data()) ? pattern : std::string();
}
}  // namespace

const std::vector<std::string>& TakeLog(EngineSession& session) {
    EngineLog& log = session.log;
    std::vector<std::string> arrived;
    {
        std::lock_guard<std::mutex> lock(log.mutex);
        arrived.swap(log.arrived);
    }
    for (std::string& line : arrived) log.lines.push_back(std::move(line));
    return log.lines;
}

void ShowVerboseLog(EngineSession& session) { ShowEngineLog(TakeLog(session), &session.logShown); }

std::string EngineWorkingDirectory(const std::string& requested) {
    std::string dir = requested;
    if (dir.empty()) {
        const char* base = std::getenv("KESTRUNE_WORKDIR");
        if (base && *base) {
            dir = base;
        } else {
            std::string pattern = MakePrivateWorkspace();
            if (!pattern.empty()) {
                dir = pattern;
                g_private_dir = dir;
            } else {
                dir = (std::filesystem::temp_directory_path() / "kestrune").string();
            }
        }
    }
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (!dir.empty() && dir.back() != '/') dir += '/';
    return dir;
}

bool StartEngine(EngineSession& session, const std::string& workingDir) {
    session.workingDir = workingDir;
    session.window = kh_window_create();
    kh_set_debug_listener(CollectLine, &session);
    CatchInterrupts();
    session.initResult = KE_InitialObjects(session.window, session.workingDir.c_str());
    if (session.initResult != 0) {
        for (const auto& line : TakeLog(session))
            if (line.find("is in use by another engine") != std::string::npos)
                std::fprintf(stderr,
                             "kestrune: the working directory %s is in use by another engine; wait for it to end "
                             "or choose another --workdir\n",
                             session.workingDir.c_str());
        std::fprintf(stderr, "kestrune: the engine could not start (KE_InitialObjects returned %u)\n",
                     session.initResult);
        for (const auto& line : TakeLog(session)) std::fprintf(stderr, "  %s", line.c_str());
        session.logShown = session.log.lines.size();
        StopEngine(session);
        return false;
    }
    return true;
}

bool StartOfflineEngine(EngineSession& session, const std::string& workingDir) {
    // Nothing here plays or records: the device lists need no sound server,
    // whose connection (and JACK's probe of its shared memory) is most of the
    // engine's start.  An explicit setting stays.
    setenv("KESTRUNE_SOUND_SERVERS", "0", 0);
    if (!StartEngine(session, workingDir)) return false;
    // The engine opens the default output (a WASAPI endpoint when there is
    // one), whose device thread pulls the output mixer every period and,
    // being real-time, makes the export's calls stand back for it whenever
    // it finds the core busy.  A command that never plays moves to the
    // normal family's device 1, the platform's null output, whose update
    // thread queues for the core like any host.  Exports render decoding
    // streams of the no-sound device, apart from the output mixer, in the
    // float format that both outputs give: the files do not change.  Where
    // the move fails, the default output stays and only the speed differs.
    OpenOutputDevice(kNullOutputDevice);
    return true;
}

void StopEngine(EngineSession& session) {
    StopCancelling();
    KE_DestroyObjects();
    kh_set_debug_listener(nullptr, nullptr);
    ShowVerboseLog(session);
    if (session.window) kh_window_destroy(session.window);
    session.window = nullptr;
    if (!g_private_dir.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(g_private_dir, ec);
        g_private_dir.clear();
    }
    ReleaseInterrupts();
}

void WakeWindow(void* window) { PostMessageA(window, 0, 0, 0); }

bool WaitMessage(const EngineSession& session, unsigned id, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    uint32_t m = 0;
    while (std::chrono::steady_clock::now() < end)
        if (kh_window_wait(session.window, 50, &m, nullptr, nullptr) && m == id) return true;
    return false;
}

double VirtualClockSpeed() {
    const char* text = std::getenv("KESTRUNE_VIRTUAL_SPEED");
    const double speed = text ? std::atof(text) : 1.0;
    return speed > 0.0 && speed <= 1000.0 ? speed : 1.0;
}

int OutputForInput(int input) {
    if (input >= 0 && (uint32_t(input) & 0xF0000) == 0) return 1;
    if (input >= 0 && (uint32_t(input) & 0xF0000) == 0x20000) return input;
    return -1;
}

std::string OpenOutputDevice(int code) {
    if (code == -1) return "";
    int32_t out = code, outCh = -1, in = -1, inCh = -1;
    const uint32_t r = KE_SetIODevice(&out, &outCh, &in, &inCh);
    if (out != code)
        return "output " + std::to_string(code) + " could not be opened (code " + std::to_string(r >> 16) + ")";
    return "";
}
