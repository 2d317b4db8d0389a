// Fuzz entry for the engine part of project files (both layouts), after the
// analyser's part (which has a target of its own).  Any bytes must load or
// fail cleanly: at most 65 tracks, clips only of the two sources, never more
// bytes consumed than the file holds, and nothing left behind by a reset.
// The engine's model runs over the real core, mixer and FLAC plug-in.
#include "core/library_binding.h"
#include "core/lifecycle.h"
#include "core/module_state.h"
#include "core/runtime_api.h"
#include "core/workspace.h"
#include "project/project_file.h"
#include "tracks/track_model.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

void Check(bool ok) {
    if (!ok) std::abort();
}

std::string gDir, gPath;

bool Setup() {
    gDir = std::filesystem::temp_directory_path() / ("project_fuzz." + std::to_string(getpid())) / "";
    std::filesystem::create_directories(gDir);
    std::atexit([] {
        FreeAllTrackRecords();  // track 0 lives until the end, as in the engine
        std::error_code ec;
        std::filesystem::remove_all(gDir, ec);
    });
    const std::string& dir = gDir;
    for (RuntimeLibrary lib : {RuntimeLibrary::Core, RuntimeLibrary::Mixer})
        if (!LoadRuntimeLibrary(lib)) return false;
    if (CreateWorkspace(dir.c_str()) != 0) return false;
    BASS_Init(0, 44100, 0, nullptr, nullptr);
    BASS_PluginLoad(kFlacPluginFile, 0);
    SetStartValues();
    if (!CreateTrack()) return false;
    g.lifecycle = ModuleLifecycle::Ready;
    gPath = dir + "fuzz.kpj";
    return true;
}

void CheckModel(int64_t consumed, size_t size) {
    Check(consumed >= 0 && uint64_t(consumed) <= size);
    Check(!audioTracks.empty() && audioTracks.size() <= size_t(kMaxTracks));
    for (AudioTrack* t : audioTracks)
        for (AudioClip* c = t->clips; c; c = c->next) Check(c->source == 0 || c->source == 1);
    ClearProject(true);
    Check(audioTracks.size() == 1 && !audioTracks[0]->clips);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = Setup();
    if (!ready) return 0;
    std::FILE* f = std::fopen(gPath.c_str(), "wb");
    if (!f) return 0;
    const bool written = std::fwrite(data, 1, size, f) == size;
    if (std::fclose(f) != 0 || !written) return 0;
    for (int32_t mode : {1, 0}) CheckModel(LoadProjectData(mode, gPath.c_str(), 0), size);
    for (int32_t version : {0x20001, 0x40000}) CheckModel(LoadOldProject(gPath.c_str(), 0, version), size);
    return 0;
}
