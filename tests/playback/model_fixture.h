// The engine's module state without devices: the workspace, the core, MIDI
// and mixer run-times bound, song defaults and track 0, as initialisation
// leaves them.  FontAvailable() tells whether the synthesis run-time opens
// the test soundfont.  For tests of the song and track model that need no output.
#pragma once

#include "core/library_binding.h"
#include "core/lifecycle.h"
#include "core/module_state.h"
#include "core/runtime_api.h"
#include "core/workspace.h"
#include "playback/instruments.h"
#include "playback/transport.h"
#include "tracks/track_model.h"
#include "test_support.h"

#include <gtest/gtest.h>

constexpr const char* kTestFont = "/usr/share/sounds/sf2/TimGM6mb.sf2";

inline bool FontAvailable() {
    HSOUNDFONT font = BASS_MIDI_FontInit(kTestFont, 0);
    if (font) BASS_MIDI_FontFree(font);
    return font != 0;
}

class ModelFixture : public ::testing::Test {
protected:
    void SetUp() override {
        LoadRuntimeLibrariesByPath();
        ASSERT_EQ(CreateWorkspace(dir.path.c_str()), 0);
        for (RuntimeLibrary lib : {RuntimeLibrary::Core, RuntimeLibrary::Midi, RuntimeLibrary::Mixer})
            ASSERT_TRUE(LoadRuntimeLibrary(lib)) << RuntimeLibraryFile(lib);
        BASS_Init(0, 44100, 0, nullptr, nullptr);
        SetStartValues();
        ASSERT_NE(CreateTrack(), nullptr);
        g.trackEventSemaphore = CreateSemaphoreA(nullptr, 1, 1, nullptr);
        g.lifecycle = ModuleLifecycle::Ready;
    }
    void TearDown() override {
        if (g.lifecycle != ModuleLifecycle::Ready) return;  // SetUp stopped early
        StopSong();
        ClearProject(true);
        FreeInstrumentRegistry();
        BASS_Free();
        CloseHandle(g.trackEventSemaphore);
        g.trackEventSemaphore = nullptr;
        // The run-times stay loaded for the next test: their threads may
        // still be winding down.
        FreeAllTrackRecords();
        g.lifecycle = ModuleLifecycle::Destroyed;
    }
    TempDir dir;
};
