// The engine's module state without devices: the workspace, the core, MIDI
// and mixer run-times bound, song defaults and track 0, as initialisation
// leaves them.  For tests of the song and track model that need no output.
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

class ModelFixture : public ::testing::Test {
protected:
    void SetUp() override {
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
        StopSong();
        ClearProject(true);
        FreeInstrumentRegistry();
        BASS_Free();
        CloseHandle(g.trackEventSemaphore);
        g.trackEventSemaphore = nullptr;
        for (RuntimeLibrary lib : {RuntimeLibrary::Mixer, RuntimeLibrary::Midi, RuntimeLibrary::Core})
            UnloadRuntimeLibrary(lib);
        FreeAllTrackRecords();
        g.lifecycle = ModuleLifecycle::Destroyed;
    }
    TempDir dir;
};
