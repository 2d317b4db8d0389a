#include "engine_session.h"

#include "kestrune.h"
#include "kestrune_host.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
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

std::string EngineWorkingDirectory(const std::string& requested) {
    std::string dir = requested;
    if (dir.empty()) {
        const char* base = std::getenv("KESTRUNE_WORKDIR");
        if (base && *base) {
            dir = base;
        } else {
            std::string pattern = (std::filesystem::temp_directory_path() / "kestrune-XXXXXX").string();
            if (mkdtemp(pattern.data())) {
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
    session.initResult = KE_InitialObjects(session.window, session.workingDir.c_str());
    if (session.initResult != 0) {
        std::fprintf(stderr, "kestrune: the engine could not start (KE_InitialObjects returned %u)\n",
                     session.initResult);
        for (const auto& line : TakeLog(session)) std::fprintf(stderr, "  %s", line.c_str());
        return false;
    }
    return true;
}

void StopEngine(EngineSession& session) {
    KE_DestroyObjects();
    kh_set_debug_listener(nullptr, nullptr);
    if (session.window) kh_window_destroy(session.window);
    session.window = nullptr;
    if (!g_private_dir.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(g_private_dir, ec);
        g_private_dir.clear();
    }
}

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
