/*
 * Expands the entry-point lists twice: once to define the function pointers as null, once to build
 * tables pairing each name with its pointer's address. g_libraries joins those tables to a file
 * name and a module handle, indexed by RuntimeLibrary. Loading walks a table to fill the pointers,
 * unloading walks it again to null them. Nothing here locks, so a load or unload must not overlap
 * another one or a call through the pointers.
 */
#include "core/library_binding.h"

#include "core/logging.h"
#include "core/runtime_api.h"

#include <cstddef>

// The function-pointer globals, one per entry point, named as the libraries
// name them.  They are hidden inside libkestrune.so so they never interpose
// on the libraries' own symbols.
#define KE_DEFINE_POINTER(ret, name, params) name##_fn name = nullptr;
HALVOR_ENTRY_POINTS(KE_DEFINE_POINTER)
TESSIL_ENTRY_POINTS(KE_DEFINE_POINTER)
QUAMBER_ENTRY_POINTS(KE_DEFINE_POINTER)
DROVENN_ENTRY_POINTS(KE_DEFINE_POINTER)
DROVENN_OPTIONAL_ENTRY_POINTS(KE_DEFINE_POINTER)
SALTRUP_ENTRY_POINTS(KE_DEFINE_POINTER)
VINDECK_ENTRY_POINTS(KE_DEFINE_POINTER)
VINDECK_OPTIONAL_ENTRY_POINTS(KE_DEFINE_POINTER)
MORRANT_ENTRY_POINTS(KE_DEFINE_POINTER)
NOLVARI_ENTRY_POINTS(KE_DEFINE_POINTER)
DASTREL_ENTRY_POINTS(KE_DEFINE_POINTER)
BRAKKEL_ENTRY_POINTS(KE_DEFINE_POINTER)
ZELPHO_ENTRY_POINTS(KE_DEFINE_POINTER)

namespace {

struct EntryPoint {
    const char* name;
    void** slot;
};

// #name yields the string that GetProcAddress looks up and &name the global to fill; the cast lets
// one table hold pointers of different function types.
#define KE_ENTRY(ret, name, params) {#name, reinterpret_cast<void**>(&name)},
const EntryPoint kCore[] = {HALVOR_ENTRY_POINTS(KE_ENTRY)};
const EntryPoint kMidi[] = {TESSIL_ENTRY_POINTS(KE_ENTRY)};
const EntryPoint kMixer[] = {QUAMBER_ENTRY_POINTS(KE_ENTRY)};
const EntryPoint kWasapi[] = {DROVENN_ENTRY_POINTS(KE_ENTRY)};
// Bound when present; the library counts as present without them.
const EntryPoint kWasapiOptional[] = {DROVENN_OPTIONAL_ENTRY_POINTS(KE_ENTRY)};
const EntryPoint kTempoFx[] = {SALTRUP_ENTRY_POINTS(KE_ENTRY)};
const EntryPoint kAsio[] = {VINDECK_ENTRY_POINTS(KE_ENTRY)};
const EntryPoint kAsioOptional[] = {VINDECK_OPTIONAL_ENTRY_POINTS(KE_ENTRY)};
const EntryPoint kVst[] = {BRAKKEL_ENTRY_POINTS(KE_ENTRY)};
const EntryPoint kMp3[] = {MORRANT_ENTRY_POINTS(KE_ENTRY)};
const EntryPoint kAnalyser[] = {NOLVARI_ENTRY_POINTS(KE_ENTRY)};
const EntryPoint kMelody[] = {DASTREL_ENTRY_POINTS(KE_ENTRY)};
const EntryPoint kZip[] = {ZELPHO_ENTRY_POINTS(KE_ENTRY)};

struct LibraryBinding {
    const char* file;
    const EntryPoint* entries;
    size_t count;
    // Set once LoadLibraryA succeeds, and kept when an entry point turns out to be missing, so
    // that the library can still be freed.
    HMODULE module;
    const EntryPoint* optional = nullptr;
    size_t optionalCount = 0;
};

#define KE_BINDING(file, table) {file, table, sizeof(table) / sizeof(table[0]), nullptr}
#define KE_BINDING_OPTIONAL(file, table, extra) \
    {file, table, sizeof(table) / sizeof(table[0]), nullptr, extra, sizeof(extra) / sizeof(extra[0])}
// Rows must follow the order of RuntimeLibrary, because Binding indexes by enum value: Core is 0
// and finds halvor.bin, Zip is 10 and finds Zelpho.dll. A surplus row fails to compile, but a
// forgotten one leaves a zeroed row at the end.
LibraryBinding g_libraries[static_cast<int>(RuntimeLibrary::Count)] = {
    KE_BINDING("halvor.bin", kCore),
    KE_BINDING("tessil.bin", kMidi),
    KE_BINDING("quamber.bin", kMixer),
    KE_BINDING_OPTIONAL("drovenn.bin", kWasapi, kWasapiOptional),
    KE_BINDING("saltrup.bin", kTempoFx),
    KE_BINDING_OPTIONAL("vindeck.bin", kAsio, kAsioOptional),
    KE_BINDING("Brakkel.dll", kVst),
    KE_BINDING("morrant.bin", kMp3),
    KE_BINDING("Nolvari.dll", kAnalyser),
    KE_BINDING("Dastrel.dll", kMelody),
    KE_BINDING("Zelpho.dll", kZip),
};

LibraryBinding& Binding(RuntimeLibrary lib) { return g_libraries[static_cast<int>(lib)]; }

void ClearPointers(const LibraryBinding& b) {
    for (size_t i = 0; i < b.count; ++i) *b.entries[i].slot = nullptr;
    for (size_t i = 0; i < b.optionalCount; ++i) *b.optional[i].slot = nullptr;
}

}  // namespace

const char* RuntimeLibraryFile(RuntimeLibrary lib) { return Binding(lib).file; }

// Also true after a load that failed on a missing entry point, when the pointers are null;
// DestroyModule therefore tests BASS_GetVersion as well.
bool IsRuntimeLibraryLoaded(RuntimeLibrary lib) { return Binding(lib).module != nullptr; }

bool LoadRuntimeLibrary(RuntimeLibrary lib) {
    LibraryBinding& b = Binding(lib);
    // A repeated call keeps the handle and only binds again, so a single FreeLibrary balances the
    // single LoadLibraryA.
    if (!b.module) {
        b.module = LoadLibraryA(b.file);
        if (!b.module) {
            LogLine("Load %s error! errcode=%d\n", b.file, static_cast<int>(GetLastError()));
            return false;
        }
    }
    bool complete = true;
    for (size_t i = 0; i < b.count; ++i) {
        FARPROC p = GetProcAddress(b.module, b.entries[i].name);
        *b.entries[i].slot = reinterpret_cast<void*>(p);
        if (!p) {
            LogLine("%s has no entry point %s\n", b.file, b.entries[i].name);
            // The loop goes on after a miss, so one run logs all the missing names.
            complete = false;
        }
    }
    // A library with a missing entry point counts as absent: no half-bound set.
    if (!complete) {
        ClearPointers(b);
        return false;
    }
    // An absent optional name just leaves its pointer null, without a log line or a failure.
    for (size_t i = 0; i < b.optionalCount; ++i)
        *b.optional[i].slot = reinterpret_cast<void*>(GetProcAddress(b.module, b.optional[i].name));
    return true;
}

void UnloadRuntimeLibrary(RuntimeLibrary lib) {
    LibraryBinding& b = Binding(lib);
    if (!b.module) return;
    FreeLibrary(b.module);
    b.module = nullptr;
    ClearPointers(b);
}
