// Loaders of the run-time libraries: one per library, each binding exactly
// the entry points the engine calls, by name.
#pragma once

#include "core/platform.h"

enum class RuntimeLibrary {
    Core,      // halvor.bin
    Midi,      // tessil.bin
    Mixer,     // quamber.bin
    Wasapi,    // drovenn.bin
    TempoFx,   // saltrup.bin
    Asio,      // vindeck.bin
    Vst,       // Brakkel.dll
    Mp3,       // morrant.bin
    Analyser,  // Nolvari.dll
    Melody,    // Dastrel.dll
    Zip,       // Zelpho.dll
    Count
};

// File name of the FLAC decoding plug-in given to BASS_PluginLoad.
constexpr const char* kFlacPluginFile = "yelbrin.bin";

const char* RuntimeLibraryFile(RuntimeLibrary lib);
// Loads the library and binds its entry points; false (with a log line) when
// the file cannot be loaded or an entry point is missing.  The library stays
// loaded either way until UnloadRuntimeLibrary.
bool LoadRuntimeLibrary(RuntimeLibrary lib);
bool IsRuntimeLibraryLoaded(RuntimeLibrary lib);
// Frees the library if loaded and clears its pointers.
void UnloadRuntimeLibrary(RuntimeLibrary lib);
