// The soundfont registry (see fonts.h).
#include "fonts.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "font_reader.h"
#include "openmp_team.h"
#include "player.h"

namespace tessil {

namespace {

// Lock order: the stream lock (the core's, held by the caller wherever a
// rendered player changes), then g_lock.  g_lock guards the tables below and
// is held only for short work (no file is read under it), so that a caller
// holding the stream lock, and with it every render, never waits for a font
// to load.  g_load_lock serialises the loads themselves; it is taken before
// g_lock and never under the stream lock.  The loader synth's own lock (held
// by FluidSynth through a whole load) comes last, and is not waited for
// under the stream lock: the unload of a font runs after it (RetireFont).
std::mutex g_lock;
std::mutex g_load_lock;
fluid_settings_t* g_loader_settings = nullptr;
fluid_synth_t* g_loader = nullptr;  // owns every loaded fluid_sfont; never renders
std::vector<SharedFont*> g_shared;
std::map<HSOUNDFONT, SharedFont*> g_handles;
HSOUNDFONT g_next_handle = 1;
std::vector<HSOUNDFONT> g_defaults;
std::vector<Player*> g_players;
int g_load_count = 0;

uint32_t Le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// Reads the RIFF layout of an SF2 file: its INFO texts and the sample data
// size.  False when the file is not an SF2 file.
bool ReadSf2Info(FILE* f, SharedFont* font) {
    uint8_t head[12];
    if (fread(head, 1, 12, f) != 12 || memcmp(head, "RIFF", 4) != 0 || memcmp(head + 8, "sfbk", 4) != 0) return false;
    long file_end = long(Le32(head + 4)) + 8;
    long pos = 12;
    bool saw_info = false;
    while (pos + 12 <= file_end) {
        uint8_t chunk[12];
        if (fseek(f, pos, SEEK_SET) != 0 || fread(chunk, 1, 12, f) != 12) break;
        uint32_t size = Le32(chunk + 4);
        if (memcmp(chunk, "LIST", 4) == 0) {
            long sub = pos + 12, sub_end = pos + 8 + long(size);
            bool info = memcmp(chunk + 8, "INFO", 4) == 0;
            bool sdta = memcmp(chunk + 8, "sdta", 4) == 0;
            saw_info |= info;
            while ((info || sdta) && sub + 8 <= sub_end) {
                uint8_t sh[8];
                if (fseek(f, sub, SEEK_SET) != 0 || fread(sh, 1, 8, f) != 8) break;
                uint32_t len = Le32(sh + 4);
                std::string* text = nullptr;
                if (info && memcmp(sh, "INAM", 4) == 0) text = &font->name;
                if (info && memcmp(sh, "ICOP", 4) == 0) text = &font->copyright;
                if (info && memcmp(sh, "ICMT", 4) == 0) text = &font->comment;
                if (sdta && memcmp(sh, "smpl", 4) == 0) font->sample_bytes = len;
                if (text && len < 65536) {
                    std::string s(len, '\0');
                    if (fread(s.data(), 1, len, f) == len) *text = s.c_str();  // up to the first zero
                }
                sub += 8 + long(len) + (len & 1);
            }
        }
        pos += 8 + long(size) + (size & 1);
    }
    return saw_info;
}

void EnsureLoader() {
    if (g_loader) return;
    QuietFluidSynth();
    g_loader_settings = new_fluid_settings();
    // Loads and unloads run outside the registry lock, possibly at once:
    // the loader keeps FluidSynth's own API lock (it never renders).
    fluid_settings_setint(g_loader_settings, "synth.threadsafe-api", 1);
    fluid_settings_setint(g_loader_settings, "synth.polyphony", 1);
    fluid_settings_setint(g_loader_settings, "synth.dynamic-sample-loading", 0);
    fluid_settings_setint(g_loader_settings, "synth.reverb.active", 0);
    fluid_settings_setint(g_loader_settings, "synth.chorus.active", 0);
    g_loader = new_fluid_synth(g_loader_settings);
    if (g_loader) UseFontReader(g_loader, g_loader_settings);
}

// A load on one thread: see openmp_team.cpp.
int LoadOnOneThread(fluid_synth_t* loader, const char* path) {
    OneOpenMpThread team;
    return fluid_synth_sfload(loader, path, 0);
}

std::vector<SharedFont*> Resolve(const std::vector<HSOUNDFONT>& handles) {
    std::vector<SharedFont*> out;
    for (HSOUNDFONT h : handles) {
        auto it = g_handles.find(h);
        if (it == g_handles.end()) continue;
        bool seen = false;
        for (SharedFont* f : out) seen |= f == it->second;
        if (!seen) out.push_back(it->second);
    }
    return out;
}

// Each synth holds its own small wrapper fluid_sfont per font: the wrapper
// has the synth's own id and hands out the presets of the one shared font,
// which stays in the loader synth alone (so its id there stays valid for
// fluid_synth_sfunload, which also defers the deletion while voices play).
const char* WrapperName(fluid_sfont_t* w) { return static_cast<SharedFont*>(fluid_sfont_get_data(w))->path.c_str(); }
fluid_preset_t* WrapperPreset(fluid_sfont_t* w, int bank, int prenum) {
    return fluid_sfont_get_preset(static_cast<SharedFont*>(fluid_sfont_get_data(w))->sfont, bank, prenum);
}
void WrapperIterStart(fluid_sfont_t*) {}
fluid_preset_t* WrapperIterNext(fluid_sfont_t*) { return nullptr; }  // iteration state would be shared: none
int WrapperFree(fluid_sfont_t* w) { return delete_fluid_sfont(w); }

void RemoveFontWrappers(fluid_synth_t* synth, std::vector<fluid_sfont_t*>* wrappers) {
    for (fluid_sfont_t* w : *wrappers) {
        fluid_synth_remove_sfont(synth, w);
        delete_fluid_sfont(w);
    }
    wrappers->clear();
}

void AddFontWrappers(fluid_synth_t* synth, const std::vector<SharedFont*>& fonts, std::vector<fluid_sfont_t*>* wrappers) {
    // fluid_synth_add_sfont puts a font on top of the stack: add the last first.
    for (auto it = fonts.rbegin(); it != fonts.rend(); ++it) {
        fluid_sfont_t* w = new_fluid_sfont(WrapperName, WrapperPreset, WrapperIterStart, WrapperIterNext, WrapperFree);
        if (!w) continue;
        fluid_sfont_set_data(w, *it);
        if (fluid_synth_add_sfont(synth, w) == FLUID_FAILED) {
            delete_fluid_sfont(w);
            continue;
        }
        wrappers->push_back(w);
    }
}

void RemoveWrappers(Player* p) {
    RemoveFontWrappers(p->synth, &p->font_wrappers);
    p->fonts.clear();
}

// Puts a player's synth on its font set (under the registry lock, and under
// the stream lock once the player can render: no render runs meanwhile, so
// none can be inside a preset of a font that leaves its synth).
void Apply(Player* p) {
    std::vector<SharedFont*> want = Resolve(p->uses_defaults ? g_defaults : p->font_handles);
    if (want == p->fonts) return;
    // Voices may hold samples of a font that leaves; they stop now.
    if (!p->fonts.empty()) fluid_synth_all_sounds_off(p->synth, -1);
    RemoveWrappers(p);
    AddFontWrappers(p->synth, want, &p->font_wrappers);
    p->fonts = want;
    PlayerReselectPrograms(p);
}

// A new handle on a font (under g_lock).
HSOUNDFONT NewHandle(SharedFont* font) {
    ++font->handles;
    HSOUNDFONT handle = g_next_handle++;
    g_handles[handle] = font;
    return handle;
}

SharedFont* Find(HSOUNDFONT handle, int* error) {
    auto it = g_handles.find(handle);
    if (it == g_handles.end()) {
        *error = BASS_ERROR_HANDLE;
        return nullptr;
    }
    return it->second;
}

}  // namespace

void QuietFluidSynth() {
    // FluidSynth's warnings ("no preset found", ...) would go to stderr of the
    // host; errors are reported through our own codes instead.
    static std::once_flag once;
    std::call_once(once, [] {
        fluid_set_log_function(FLUID_WARN, nullptr, nullptr);
        fluid_set_log_function(FLUID_INFO, nullptr, nullptr);
        fluid_set_log_function(FLUID_DBG, nullptr, nullptr);
    });
}

HSOUNDFONT FontInit(const char* path, int* error) {
    if (!path || !*path) {
        *error = BASS_ERROR_ILLPARAM;
        return 0;
    }
    char canonical[PATH_MAX];
    if (!realpath(path, canonical)) {
        *error = BASS_ERROR_FILEOPEN;
        return 0;
    }
    std::lock_guard<std::mutex> load(g_load_lock);  // no other load of this path runs meanwhile
    {
        std::lock_guard<std::mutex> guard(g_lock);
        for (SharedFont* f : g_shared) {
            if (f->path == canonical) return NewHandle(f);
        }
    }
    // Read and loaded outside g_lock: other fonts' frees and the font sets of
    // playing streams go on meanwhile.  The loader synth has FluidSynth's own lock.
    FILE* file = kp_open_regular_file(canonical);  // before FluidSynth opens it: never a FIFO
    if (!file) {
        *error = BASS_ERROR_FILEOPEN;
        return 0;
    }
    auto* fresh = new SharedFont;
    fresh->path = canonical;
    bool sf2 = ReadSf2Info(file, fresh);
    fclose(file);
    if (!sf2) {
        delete fresh;
        *error = BASS_ERROR_FILEFORM;
        return 0;
    }
    EnsureLoader();
    int id = g_loader ? LoadOnOneThread(g_loader, canonical) : FLUID_FAILED;
    fresh->sfont = id == FLUID_FAILED ? nullptr : fluid_synth_get_sfont_by_id(g_loader, id);
    fresh->loader_id = id;
    if (!fresh->sfont) {
        delete fresh;
        *error = BASS_ERROR_FILEFORM;
        return 0;
    }
    fluid_sfont_iteration_start(fresh->sfont);
    while (fluid_preset_t* preset = fluid_sfont_iteration_next(fresh->sfont)) {
        fresh->presets.push_back(DWORD(fluid_preset_get_banknum(preset)) << 16 | DWORD(fluid_preset_get_num(preset)));
    }
    std::lock_guard<std::mutex> guard(g_lock);
    ++g_load_count;
    g_shared.push_back(fresh);
    return NewHandle(fresh);
}

bool FontRelease(HSOUNDFONT handle, SharedFont** retired, int* error) {
    *retired = nullptr;
    std::lock_guard<std::mutex> guard(g_lock);
    SharedFont* font = Find(handle, error);
    if (!font) return false;
    g_handles.erase(handle);
    std::erase(g_defaults, handle);
    for (Player* p : g_players) {
        std::erase(p->font_handles, handle);
        Apply(p);
    }
    if (--font->handles == 0) {
        // The last handle: no synth holds the font any more, and no lookup finds it.
        std::erase(g_shared, font);
        *retired = font;
    }
    return true;
}

void RetireFont(SharedFont* font) {
    if (!font) return;
    // FluidSynth defers the deletion while voices still hold its samples.
    fluid_synth_sfunload(g_loader, font->loader_id, 0);
    delete font;
}

bool FontFree(HSOUNDFONT handle, int* error) {
    SharedFont* retired = nullptr;
    bool ok = FontRelease(handle, &retired, error);
    RetireFont(retired);
    return ok;
}

bool FontCheck(HSOUNDFONT handle, int* error) {
    std::lock_guard<std::mutex> guard(g_lock);
    return Find(handle, error) != nullptr;
}

bool FontGetInfo(HSOUNDFONT handle, BASS_MIDI_FONTINFO* info, int* error) {
    std::lock_guard<std::mutex> guard(g_lock);
    SharedFont* font = Find(handle, error);
    if (!font) return false;
    if (!info) {
        *error = BASS_ERROR_ILLPARAM;
        return false;
    }
    info->name = font->name.c_str();
    info->copyright = font->copyright.c_str();
    info->comment = font->comment.c_str();
    info->presets = DWORD(font->presets.size());
    info->samsize = font->sample_bytes;
    info->samload = font->sample_bytes;  // every sample is loaded with the font
    info->samtype = 0;                   // 16-bit PCM
    return true;
}

bool FontGetPresets(HSOUNDFONT handle, DWORD* presets, int* error) {
    std::lock_guard<std::mutex> guard(g_lock);
    SharedFont* font = Find(handle, error);
    if (!font) return false;
    if (!presets) {
        *error = BASS_ERROR_ILLPARAM;
        return false;
    }
    std::memcpy(presets, font->presets.data(), font->presets.size() * sizeof(DWORD));
    return true;
}

const char* FontGetPreset(HSOUNDFONT handle, int preset, int bank, int* error) {
    std::lock_guard<std::mutex> guard(g_lock);
    SharedFont* font = Find(handle, error);
    if (!font) return nullptr;
    fluid_preset_t* p = fluid_sfont_get_preset(font->sfont, bank, preset);
    if (!p) {
        *error = BASS_ERROR_ILLPARAM;
        return nullptr;
    }
    return fluid_preset_get_name(p);
}

bool SetFonts(Player* player, const BASS_MIDI_FONT* fonts, DWORD count, int* error) {
    if (count && !fonts) {
        *error = BASS_ERROR_ILLPARAM;
        return false;
    }
    std::lock_guard<std::mutex> guard(g_lock);
    std::vector<HSOUNDFONT> list;
    for (DWORD i = 0; i < count; ++i) {
        if (!g_handles.count(fonts[i].font)) {
            *error = BASS_ERROR_HANDLE;
            return false;
        }
        if (fonts[i].preset != -1) {  // only whole fonts are mapped
            *error = BASS_ERROR_ILLPARAM;
            return false;
        }
        list.push_back(fonts[i].font);
    }
    if (player) {
        player->font_handles = list;
        player->uses_defaults = false;
        Apply(player);
    } else {
        g_defaults = list;
        for (Player* p : g_players) {
            if (p->uses_defaults) Apply(p);
        }
    }
    return true;
}

void AttachPlayerFonts(Player* player) {
    std::lock_guard<std::mutex> guard(g_lock);
    g_players.push_back(player);
    Apply(player);
}

void DetachPlayerFonts(Player* player) {
    std::lock_guard<std::mutex> guard(g_lock);
    auto it = std::find(g_players.begin(), g_players.end(), player);
    if (it == g_players.end()) return;
    g_players.erase(it);
    RemoveWrappers(player);
}

bool ReplacePlayerSynth(Player* player, int cores) {
    std::lock_guard<std::mutex> guard(g_lock);
    // The old synth goes before the new one is made, so that the new one
    // takes its memory: both at once were a render's peak (2 MB of 36).
    RemoveFontWrappers(player->synth, &player->font_wrappers);
    delete_fluid_synth(player->synth);
    delete_fluid_settings(player->settings);
    player->synth = nullptr;
    player->settings = nullptr;
    fluid_settings_t* settings = nullptr;
    fluid_synth_t* synth = nullptr;
    cores = MixerThreadsWorthRunning(player, cores);
    bool fresh = NewSynth(player, cores, &settings, &synth);
    // Refused: the stream goes on with a synth of one thread, as it was made;
    // without even that it renders silence.
    if (!fresh && (cores == 1 || !NewSynth(player, 1, &settings, &synth))) return false;
    if (fresh) PrimeMixerThreads(synth, cores, !(player->flags & BASS_MIDI_NOFX));
    player->synth = synth;
    player->jobs_thread = std::this_thread::get_id();
    player->settings = settings;
    AddFontWrappers(synth, player->fonts, &player->font_wrappers);
    ReplayChannelState(player, synth);
    return fresh;
}

int FontLoadCount() {
    std::lock_guard<std::mutex> guard(g_lock);
    return g_load_count;
}

}  // namespace tessil
