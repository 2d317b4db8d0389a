#include "core/lifecycle.h"

#include "core/library_binding.h"
#include "core/logging.h"
#include "core/module_state.h"
#include "core/runtime_api.h"
#include "core/workspace.h"
#include "devices/device_catalogue.h"
#include "devices/device_setup.h"
#include "melody/recognition.h"
#include "playback/compose.h"
#include "playback/demo.h"
#include "playback/instruments.h"
#include "playback/realtime_stream.h"
#include "playback/transport.h"
#include "playback/transport_links.h"
#include "tracks/track_model.h"
#include "tracks/undo.h"

#include <cstdlib>

namespace {

struct LoaderStep {
    RuntimeLibrary lib;
    const char* failureLine;
    bool required;
};

// The binding order and which failures stop initialisation.
constexpr LoaderStep kLoaderSteps[] = {
    {RuntimeLibrary::Core, "Get BASS function error!\n", true},
    {RuntimeLibrary::Midi, "Get BASSMIDI function error!\n", true},
    {RuntimeLibrary::Mixer, "Get BASSMIX function error!\n", true},
    {RuntimeLibrary::Wasapi, "Get BASSWASAPI function error!\n", false},
    {RuntimeLibrary::TempoFx, "Get BASSFX function error!\n", false},
    {RuntimeLibrary::Asio, "Get BASSASIO function error!\n", false},
    {RuntimeLibrary::Vst, "Get BASSVST function error!\n", false},
    {RuntimeLibrary::Mp3, "Get Encode function error!\n", true},
    {RuntimeLibrary::Analyser, "Get NOLVARI function error!\n", false},
    {RuntimeLibrary::Melody, "Get DASTREL function error!\n", false},
    {RuntimeLibrary::Zip, "Get ZELPHO function error!\n", false},
};

// Unload order: the audio family, then the side libraries.
constexpr RuntimeLibrary kAudioUnloadOrder[] = {RuntimeLibrary::Vst,    RuntimeLibrary::Mixer,   RuntimeLibrary::Asio,
                                                RuntimeLibrary::Wasapi, RuntimeLibrary::TempoFx, RuntimeLibrary::Midi,
                                                RuntimeLibrary::Core};
constexpr RuntimeLibrary kSideUnloadOrder[] = {RuntimeLibrary::Mp3, RuntimeLibrary::Analyser, RuntimeLibrary::Melody,
                                               RuntimeLibrary::Zip};

bool BindLibraries() {
    for (const LoaderStep& step : kLoaderSteps) {
        if (LoadRuntimeLibrary(step.lib)) continue;
        LogLine("%s", step.failureLine);
        if (step.required) return false;
    }
    return true;
}

}  // namespace

bool ModuleReady() { return g.lifecycle == ModuleLifecycle::Ready; }

uint32_t InitialiseModule(HWND mainWindow, const char* workingDir) {
    if (ModuleReady()) {
        LogLine("KE_InitialObjects: already initialised; call KE_DestroyObjects first\n");
        return 1;
    }
    g.mainWindow = mainWindow;
    if (CreateWorkspace(workingDir) != 0) return 1;
    // A failed start holds nothing: the workspace is free for the next engine.
    if (!BindLibraries()) {
        ReleaseWorkspace();
        return 1;
    }

    g.fileStreamFlag = BASS_ASYNCFILE;
    if (!BASS_PluginLoad(kFlacPluginFile, 0))
        LogLine("Can't load plugin %s, errcode=%d.\n", kFlacPluginFile, BASS_ErrorGetCode());
    LogLine("BM version: 0x%X.\n", BASS_GetVersion());
    BASS_Init(0, 44100, 0, g.mainWindow, nullptr);  // the no-sound device of every decoding stream
    if (EnumerateDevices() != 0) {  // opens the default devices and the output mixer
        LogLine("Can't initialize device\n");
        ReleaseWorkspace();
        return 1;
    }

    SetStartValues();
    if (IsBound(BASS_FX_GetVersion)) LogLine("FX version: 0x%X.\n", BASS_FX_GetVersion());
    FillEffectTypeTable();
    CreateTrack();  // track 0, the vocal track
    g.trackEventSemaphore = CreateSemaphoreA(nullptr, 1, 1, nullptr);
    g.lifecycle = ModuleLifecycle::Ready;
    return 0;
}

void ClearProject(bool deleteFiles) {
    FreeComposes();
    ReleaseCompose(&demoCompose);  // also drops ranges set before a demo was loaded
    CompactDefaultFonts();
    for (int i = static_cast<int>(audioTracks.size()) - 1; i >= 0; --i) DeleteTrack(i);
    links.recordingTrack = 0;
    monoSourceRanges.clear();
    stereoSourceRanges.clear();
    ClearUndo();
    if (deleteFiles) DeleteWorkspaceFiles();
}

uint32_t DestroyModule() {
    if (!IsRuntimeLibraryLoaded(RuntimeLibrary::Core) || !BASS_GetVersion) {
        UnlockWorkspace();
        g.lifecycle = ModuleLifecycle::Destroyed;
        return 0;
    }
    StopSong();
    FreeRealTimeStream();  // a handle kept past tear-down would name a stream of the next engine
    WaitForRecognition();  // a take's worker may still merge it
    ClearProject(true);
    FreeInstrumentRegistry();
    ClearPrebeat();
    ReleaseDevices();  // every device, the output mixer, then the no-sound device
    BASS_PluginFree(0);
    if (g.trackEventSemaphore) {
        CloseHandle(g.trackEventSemaphore);
        g.trackEventSemaphore = nullptr;
    }
    for (RuntimeLibrary lib : kAudioUnloadOrder) UnloadRuntimeLibrary(lib);
    LogLine("BASS library free.\n");
    for (RuntimeLibrary lib : kSideUnloadOrder) UnloadRuntimeLibrary(lib);
    FreeAllTrackRecords();  // records only: the libraries are gone
    DeleteWorkspaceFiles();
    UnlockWorkspace();
    g.lifecycle = ModuleLifecycle::Destroyed;
    LogLine("Kestrune destroy.\n");
    return 0;
}
