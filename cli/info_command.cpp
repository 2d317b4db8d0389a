// kestrune info: the engine version, where each run-time library was loaded
// from, which optional ones are missing, and the workspace directory.
#include "cli_habits.h"
#include "commands.h"
#include "engine_session.h"
#include "kestrune.h"
#include "kplatform.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <link.h>

namespace {

// The file name is handed to the dynamic loader as it stands. A missing library changes the exit
// code only if it is required; otherwise it is just reported.
struct LibraryRow {
    const char* file;
    const char* role;
    bool required;
};

constexpr LibraryRow kLibraries[] = {
    {"halvor.bin", "core audio", true},        {"tessil.bin", "MIDI synthesis", true},
    {"quamber.bin", "mixer", true},            {"drovenn.bin", "shared endpoints", false},
    {"saltrup.bin", "tempo effects", false},   {"vindeck.bin", "multichannel driver", false},
    {"yelbrin.bin", "FLAC decoding", false},   {"morrant.bin", "MP3 encoder", true},
    {"Nolvari.dll", "melody analyser", false}, {"Dastrel.dll", "melody files", false},
    {"Brakkel.dll", "plug-in host", false},    {"Zelpho.dll", "compression", false},
};

// The path a loaded library came from: the engine loads them itself, so ask
// the dynamic loader for the already-loaded object by its soname.
std::string LoadedPath(const char* file) {
    // RTLD_NOLOAD yields a handle only if the library is already in the process, so asking never
    // loads one and a null handle means it is absent. A successful call still adds a reference,
    // which the dlclose below gives back.
    void* h = dlopen(file, RTLD_NOW | RTLD_NOLOAD);
    if (!h) return {};
    std::string path;
    link_map* map = nullptr;
    if (dlinfo(h, RTLD_DI_LINKMAP, &map) == 0 && map && map->l_name) {
        char resolved[PATH_MAX];
        // Symbolic links are resolved to show the real file; if that fails, the loader's own name
        // is used. The text is copied into path before the handle is closed, since map belongs to
        // the loader.
        path = realpath(map->l_name, resolved) ? resolved : map->l_name;
    }
    dlclose(h);
    return path;
}

// The libraries are looked up between StartEngine and StopEngine, while those the engine loaded
// are still present. A failed start does not end the command: the report is printed anyway, as it
// may show which library is missing, and the result is then 1.
int RunInfo(const std::string& workdir, bool json) {
    uint32_t v = KE_GetVersion();
    EngineSession session;
    bool started = StartEngine(session, EngineWorkingDirectory(workdir));
    int missing_required = 0;
    std::string prose, rows;
    char line[1024];
    // The upper 16 bits are the major number and the lower 16 the minor: 0x00020005 prints as 2.5.
    std::snprintf(line, sizeof line, "engine version: %u.%u (0x%08X)\nlibraries:\n", v >> 16, v & 0xFFFF, v);
    prose += line;
    for (const LibraryRow& lib : kLibraries) {
        std::string path = LoadedPath(lib.file);
        if (!path.empty())
            std::snprintf(line, sizeof line, "  %-12s %-20s loaded from %s\n", lib.file, lib.role, path.c_str());
        else
            std::snprintf(line, sizeof line, "  %-12s %-20s missing%s\n", lib.file, lib.role,
                          lib.required ? " (required)" : " (optional)");
        prose += line;
        if (path.empty() && lib.required) ++missing_required;
        // Each row after the first brings its own leading comma, so the list needs no trimming at
        // the end. A missing library gets a bare null instead of a quoted text.
        rows += std::string(rows.empty() ? "" : ",") + "\n    {\"file\": " + JsonText(lib.file) +
                ", \"role\": " + JsonText(lib.role) + ", \"required\": " + (lib.required ? "true" : "false") +
                ", \"loaded_from\": " + (path.empty() ? "null" : JsonText(path)) + "}";
    }
    const std::string workspace = session.workingDir + "temp/";
    if (json) {
        char version[32];
        std::snprintf(version, sizeof version, "%u.%u", v >> 16, v & 0xFFFF);
        std::printf("{\n  \"engine_version\": %s,\n  \"engine_version_code\": %u,\n  \"libraries\": [%s\n  ],\n"
                    "  \"workspace\": %s\n}\n",
                    JsonText(version).c_str(), v, rows.c_str(), JsonText(workspace).c_str());
    } else {
        std::printf("%sworkspace: %s\n", prose.c_str(), workspace.c_str());
    }
    StopEngine(session);
    return started && missing_required == 0 ? 0 : 1;
}

}  // namespace

// The option values live in shared pointers because parsing writes to them after this function has
// returned; the copies in the callback keep them alive. The callback only stores the action, and
// RunInfo starts when that is called. As action is captured by reference, it must outlive the
// parsing.
void AddInfoCommand(CLI::App& app, CommandAction& action) {
    auto* cmd = app.add_subcommand("info", "Show the engine version, the run-time libraries and the workspace");
    auto workdir = std::make_shared<std::string>();
    cmd->add_option("--workdir", *workdir, "Working directory of the engine (default: a temporary one)");
    auto json = std::make_shared<bool>(false);
    AddJsonOption(cmd, json.get());
    cmd->callback([&action, workdir, json] { action = [workdir, json] { return RunInfo(*workdir, *json); }; });
}
