// The module state: the process-wide settings, handles and lists that more
// than one subsystem uses.  Exports run on the host's thread one at a time;
// audio-thread callbacks read these values without locks (see each field).
#pragma once

#include "core/platform.h"

#include <atomic>
#include <cstdint>
#include <vector>

struct Compose;          // playback/compose.h
struct InstrumentEntry;  // playback/instruments.h

constexpr int kPathSize = 512;
// The longest path formed is the workspace directory plus a 32-character
// name, so the working directory may hold at most this many characters.
constexpr int kMaxWorkingDirLength = 474;
constexpr int kLogBufferSize = 10240;
constexpr int kTicksPerQuarter = 192;
constexpr int kEffectTypeCount = 10;

enum class ModuleLifecycle { NotInitialised, Ready, Destroyed };

struct ModuleState {
    ModuleLifecycle lifecycle = ModuleLifecycle::NotInitialised;

    // Windows (0 = none).  The main window is only ever passed to BASS_Init.
    HWND mainWindow = nullptr;
    HWND playWindow = nullptr;
    HWND exportWindow = nullptr;

    // Paths; empty when the working directory was null.
    char workingDir[kPathSize] = {};
    char workspaceDir[kPathSize] = {};
    char takeFile[kPathSize] = {};
    char monoSourceFile[kPathSize] = {};
    char stereoSourceFile[kPathSize] = {};
    char monoFlacImage[kPathSize] = {};
    char stereoFlacImage[kPathSize] = {};
    char monoPackedFile[kPathSize] = {};
    char stereoPackedFile[kPathSize] = {};

    // Song timing, kept consistent by the tempo and meter controls.  The
    // tempo is atomic: the MIDI-event syncs on the mixing thread re-impose
    // it while KE_SetTempo changes it.
    std::atomic<uint32_t> tempo{75};
    int32_t meterCode = 0;
    int32_t beatsPerBar = 4;
    uint32_t ticksPerBar = 768;
    double secondsPerBar = 3.2;
    uint32_t minimumLength = 12;

    // Playback state.
    int32_t songPlaying = 0;
    DWORD songSyncStream = 0;
    DWORD beatStream = 0;
    DWORD realTimeMidiStream = 0;
    // Read by the demo's event sync on the mixing thread while
    // KE_ChangeDemoParam changes them.
    std::atomic<int32_t> demoProgram{-1};
    std::atomic<int32_t> demoChannel{-1};
    uint8_t* prebeatData = nullptr;  // std::malloc'ed; freed with std::free
    uint32_t prebeatSize = 0;
    int32_t speakerFlag = 0;
    std::vector<Compose*> composes;
    std::vector<InstrumentEntry*> instruments;
    char defaultFontName[256] = {};
    HANDLE trackEventSemaphore = nullptr;

    // Other settings.
    DWORD fileStreamFlag = 0x40000000;  // BASS_ASYNCFILE
    int32_t aprFlag = 1;
    int32_t effectTypeTable[kEffectTypeCount] = {};
};

extern ModuleState g;

// The start values of song timing and playback settings.
void SetStartValues();
// Fills the table mapping the engine's effect numbers 0..9 to effect types.
void FillEffectTypeTable();
